/*
 * Checks how Who-Is and I-Am are encoded and decoded, and what the Who-Is decoder logs. Who-Is
 * limits count just as a pair: a lone one is dropped in both directions, and when decoding, a
 * warning is logged as well. A sink installed around each lenient decode collects those warnings
 * for comparison. The two decoders treat surplus octets differently: Who-Is rejects them as too
 * many arguments, I-Am ignores them. Refused input is listed in tables with the exact error
 * expected.
 */
#include "bacnet/services/who_is.hpp"

#include "bacnet/log.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace bacnet::who_is_test {
namespace {

const Error too_many_arguments = Error::reject(RejectReason::TOO_MANY_ARGUMENTS);

using test::Octets;

// Records the messages of warning events while installed.
class WarningSink : public log::Sink {
public:
    // The logger is given this object's address, so the sink has to stay where it is while
    // installed. A copy's destructor would remove the sink while the original was still in use,
    // which is why copying is deleted.
    WarningSink() { log::set_sink(this); }
    // Resets to no sink and does not restore an earlier one, so two of these must not overlap.
    ~WarningSink() override { log::set_sink(nullptr); }
    WarningSink(const WarningSink&) = delete;
    WarningSink& operator=(const WarningSink&) = delete;

    // Lets through warnings and anything more severe, so an unexpected error event would also show
    // up in messages.
    bool enabled(log::Level level, std::string_view) const noexcept override { return level >= log::Level::warn; }
    // Builds an owned string from the event's text, so the messages can still be compared after
    // the logging call has returned.
    void write(const log::Event& event) noexcept override { messages.emplace_back(event.message); }

    std::vector<std::string> messages;
};

// Compared as a whole, dash included, so a change to the decoder's wording has to be made here
// too.
constexpr std::string_view single_limit_warning =
    "WhoIs: only one of low/high limit present — treating as unbounded per lenient decode policy";

TEST(WhoIsRequest, DecodesLeniently) {
    struct Case {
        const char* name;
        Octets data;
        WhoIsRequest expected;
        bool warns;
    };
    // Equal limits are a valid range of one device. 0x1B 0x3F 0xFF 0xFF is 4194303, the top
    // instance number. A lone limit decodes to the same request as empty data, and the warning is
    // the one thing that tells the two apart.
    const Case cases[] = {
        {"empty", {}, {}, false},
        {"both limits", {0x09, 0x05, 0x19, 0x05}, {5u, 5u}, false},
        {"full range", {0x09, 0x00, 0x1B, 0x3F, 0xFF, 0xFF}, {0u, 4194303u}, false},
        {"low limit only", {0x09, 0x05}, {}, true},
        {"high limit only", {0x19, 0x05}, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Must be installed before decoding. A new one for each case starts with no messages and
        // is removed at the end of the loop body.
        WarningSink sink;
        auto decoded = WhoIsRequest::decode(c.data);
        ASSERT_TRUE(decoded) << to_debug(decoded.error());
        EXPECT_EQ(*decoded, c.expected);
        // Comparing the whole list also catches a warning logged twice or one logged for a valid
        // request.
        EXPECT_EQ(sink.messages, c.warns ? std::vector<std::string>{std::string(single_limit_warning)}
                                         : std::vector<std::string>{});
    }
}

TEST(WhoIsRequest, OctetsBesideTheLimitsAreArgumentsTooMany) {
    // What counts is that octets are left over once the limits are read. In the second case a lone
    // low limit would be tolerated, but the context tag 2 after it makes the request a reject.
    // 0x1E has the tag number of the high limit, yet as an opening tag it is not taken for one.
    const Octets cases[] = {
        {0x09, 0x00, 0x1B, 0x3F, 0xFF, 0xFF, 0x00, 0x21, 0x01},  // after both limits
        {0x09, 0x05, 0x29, 0x06},                                // after the low limit
        {0x21, 0x05},                                            // an application Unsigned
        {0x1E, 0x1F},                                            // an opening tag 1
    };
    for (const Octets& data : cases) EXPECT_TRUE(test::fails_with(WhoIsRequest::decode(data), too_many_arguments));
}

TEST(WhoIsRequest, RefusesBadLimits) {
    struct Case {
        const char* name;
        Octets data;
        Error error;
    };
    // Contents start one octet after a plain tag and two after a tag with an extended length, so a
    // cut-off low limit is reported at 1 and one of 2^32 at 2. The high limit is range-checked
    // even when it stands alone and would otherwise be dropped. 0xFE puts the tag number in the
    // next octet: 255 there is invalid, and a missing octet is reported at 3, the end of the data.
    const Case cases[] = {
        {"low above high", {0x09, 0x0A, 0x19, 0x05}, Error::decoding(0, "WhoIs low_limit exceeds high_limit")},
        {"low truncated", {0x0A, 0x00}, Error::decoding(1, "WhoIs truncated at low-limit")},
        {"high truncated", {0x09, 0x05, 0x1A, 0x00}, Error::decoding(3, "WhoIs truncated at high-limit")},
        {"low above u32", {0x0D, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00, 0x19, 0x05},
         Error::decoding(2, "WhoIs low-limit 4294967296 exceeds u32")},
        {"high alone above u32", {0x1D, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00},
         Error::decoding(2, "WhoIs high-limit 4294967296 exceeds u32")},
        {"low without contents", {0x08, 0x19, 0x05}, Error::decoding(0, "unsigned requires 1-8 bytes, got 0")},
        {"undecodable first tag", {0xFE, 0xFF}, Error::decoding(1, "invalid extended tag number 255")},
        {"undecodable tag after low", {0x09, 0x05, 0xFE}, Error::decoding(3, "truncated extended tag number")},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(test::fails_with(WhoIsRequest::decode(c.data), c.error)) << c.name;
    }
}

TEST(WhoIsRequest, EncodesLimitsOnlyInPairs) {
    struct Case {
        WhoIsRequest request;
        Octets octets;
    };
    // A lone limit leaves the buffer empty, so what goes out is a Who-Is to all devices and not a
    // half-open range.
    const Case cases[] = {
        {{}, {}},
        {{5u, std::nullopt}, {}},
        {{std::nullopt, 5u}, {}},
        {{0u, 4194303u}, {0x09, 0x00, 0x1B, 0x3F, 0xFF, 0xFF}},
    };
    for (const auto& c : cases) {
        ByteBuffer buffer;
        WhoIsRequest::encode(c.request, buffer);
        EXPECT_EQ(test::octets_of(buffer), c.octets);
    }
}

// Device 1, 1476 octets, segmentation 0, vendor 5.
const Octets i_am = {0xC4, 0x02, 0x00, 0x00, 0x01, 0x22, 0x05, 0xC4, 0x91, 0x00, 0x21, 0x05};

// The literal above splits into 0xC4 for the device, 0x22 0x05 0xC4 for 1476, 0x91 0x00 for the
// segmentation and 0x21 0x05 for the vendor. The encoder must produce it exactly, and the decoder
// must read it back.
TEST(IAmRequest, RoundTripsAndIgnoresSurplusOctets) {
    const IAmRequest expected{ObjectIdentifier{ObjectType::DEVICE, 1}, 1476, Segmentation{0}, 5};
    ByteBuffer buffer;
    EXPECT_TRUE(IAmRequest::encode(expected, buffer).has_value());
    EXPECT_EQ(test::octets_of(buffer), i_am);

    auto decoded = IAmRequest::decode(i_am);
    ASSERT_TRUE(decoded) << to_debug(decoded.error());
    EXPECT_EQ(*decoded, expected);

    // The addition is a well-formed Unsigned, 254, and the result must equal the request without
    // it.
    Octets surplus = i_am;
    surplus.insert(surplus.end(), {0x21, 0xFE});
    auto lenient = IAmRequest::decode(surplus);
    ASSERT_TRUE(lenient) << to_debug(lenient.error());
    EXPECT_EQ(*lenient, expected);

    // Values outside the standard's sets are taken as sent.
    const IAmRequest odd{ObjectIdentifier{ObjectType::DEVICE, 4194303}, 4294967295u, Segmentation{255}, 65535};
    // Each number is the largest its field can hold: 22 bits of instance, then u32, u8 and u16. A
    // narrower type anywhere on the way would change the value. The separate buffer keeps the
    // first encoding out of this one.
    ByteBuffer out;
    EXPECT_TRUE(IAmRequest::encode(odd, out).has_value());
    // Reads the encoder's own output here, so this part proves that the two directions agree, not
    // which octets are used.
    auto back = IAmRequest::decode(out.span());
    ASSERT_TRUE(back) << to_debug(back.error());
    EXPECT_EQ(*back, odd);
}

TEST(IAmRequest, RefusesBadFields) {
    struct Case {
        const char* name;
        Octets data;
        Error error;
    };
    // A valid five-octet first field, so offsets for the fields after it count from 5.
    const Octets device = {0xC4, 0x02, 0x00, 0x00, 0x01};
    // Copies the prefix for each case and appends the rest, leaving device itself unchanged.
    const auto with = [&](const Octets& rest) {
        Octets data = device;
        data.insert(data.end(), rest.begin(), rest.end());
        return data;
    };
    // Fields are read in a fixed order, so a case needs valid octets up to the field it breaks.
    // With 0x22 0x05 0xC4 in place, the segmentation tag is at 8 and its contents at 9; the
    // vendor's are at 10 and 11. The values just have to exceed the field: 0x01 0x2C is 300
    // against a u8, and 0x01 0x11 0x70 is 70000 against a u16. A missing vendor is reported at 10,
    // the end of the data.
    const Case cases[] = {
        {"empty", {}, Error::decoding(0, "tag decode: offset beyond buffer length")},
        {"context object identifier", {0x0C, 0x02, 0x00, 0x00, 0x01},
         Error::decoding(0, "IAm object identifier: expected application-tagged object identifier")},
        {"object identifier truncated", {0xC4, 0x02, 0x00}, Error::decoding(1, "IAm truncated at object-identifier")},
        {"object identifier of 3 octets", {0xC3, 0x02, 0x00, 0x00},
         Error::decoding(0, "ObjectIdentifier expects exactly 4 bytes, got 3")},
        {"context max APDU", with({0x19, 0x05}),
         Error::decoding(5, "IAm max APDU length: expected application-tagged unsigned")},
        {"max APDU truncated", with({0x22, 0x05}), Error::decoding(6, "IAm truncated at max-apdu-length")},
        {"max APDU above u32", with({0x25, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00}),
         Error::decoding(7, "IAm max APDU length 4294967296 exceeds u32")},
        {"segmentation as Unsigned", with({0x22, 0x05, 0xC4, 0x21, 0x00}),
         Error::decoding(8, "IAm segmentation: expected application-tagged enumerated")},
        {"segmentation truncated", with({0x22, 0x05, 0xC4, 0x92, 0x00}),
         Error::decoding(9, "IAm truncated at segmentation")},
        {"segmentation above u8", with({0x22, 0x05, 0xC4, 0x92, 0x01, 0x2C, 0x21, 0x05}),
         Error::decoding(9, "IAm segmentation 300 exceeds u8")},
        {"no vendor", with({0x22, 0x05, 0xC4, 0x91, 0x00}),
         Error::decoding(10, "tag decode: offset beyond buffer length")},
        {"vendor as Enumerated", with({0x22, 0x05, 0xC4, 0x91, 0x00, 0x91, 0x05}),
         Error::decoding(10, "IAm vendor ID: expected application-tagged unsigned")},
        {"vendor truncated", with({0x22, 0x05, 0xC4, 0x91, 0x00, 0x22, 0x05}),
         Error::decoding(11, "IAm truncated at vendor-id")},
        {"vendor above u16", with({0x22, 0x05, 0xC4, 0x91, 0x00, 0x23, 0x01, 0x11, 0x70}),
         Error::decoding(11, "IAm vendor ID 70000 exceeds u16")},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(test::fails_with(IAmRequest::decode(c.data), c.error)) << c.name;
    }
}

}  // namespace
}  // namespace bacnet::who_is_test
