/*
 * Checks the octet form of BACnet recipients, destinations and COV subscriptions against octets
 * written out by hand. Recipients and destinations go both ways: octets are decoded, compared with
 * an expected value and end offset, then encoded into a ByteBuffer that must hold the input again.
 * COV subscriptions are only encoded. Tables of malformed input pin the offset and text of the
 * error, so rewording a message or reordering a decoder's checks shows up here. The destination
 * tests share one sample, kept as octets in DestinationOctets and as a value in
 * sample_destination, and the two must stay in step.
 */
#include "bacnet/encoding/recipients.hpp"

#include "bacnet/encoding/field_readers.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>

namespace bacnet::recipients_test {
namespace {

using test::fails_with;
using test::Octets;
using test::octets_of;

Error at(std::size_t offset, std::string message) { return Error::decoding(offset, std::move(message)); }

// Joins the parts in argument order with nothing between them. An empty part adds nothing, which
// is how a case can leave a field out altogether.
Octets concat(std::initializer_list<Octets> parts) {
    Octets out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Type 8 sits above the 22 instance bits, so this identifier is 8 * 2^22 + 5 = 0x02000005, the
// contents octets 02 00 00 05 seen throughout the tables.
const ObjectIdentifier device_5{ObjectType{8}, 5};

// Builds the address choice of the recipient; an empty mac is allowed and is written as a
// zero-length OCTET STRING, 0x60.
BACnetRecipient address(std::uint16_t network, std::initializer_list<std::uint8_t> mac) {
    return {BACnetRecipient::Address{network, SmallOctets(mac)}};
}

// The final comparison is with the input itself, so a row has to use the shortest form of each
// length and number, or it would decode correctly and still fail.
TEST(Recipient, DecodesAndRoundTrips) {
    struct Case {
        Octets data;
        BACnetRecipient recipient;
    };
    // The rows sit on the edges of the length rules. Network 255 still fits one octet (0x21 0xFF),
    // while 65535 needs two (0x22 0xFF 0xFF). A tag octet can state lengths up to 4 by itself; for
    // a longer MAC it holds 5 and the real length follows, so six octets start with 0x65 0x06.
    const std::vector<Case> cases = {
        {{0x0C, 0x02, 0x00, 0x00, 0x05}, {BACnetRecipient::Device{device_5}}},
        {{0x1E, 0x21, 0x05, 0x60, 0x1F}, address(5, {})},
        {{0x1E, 0x21, 0xFF, 0x65, 0x06, 0xC0, 0xA8, 0x01, 0x02, 0xBA, 0xC0, 0x1F},
         address(255, {0xC0, 0xA8, 0x01, 0x02, 0xBA, 0xC0})},
        {{0x1E, 0x22, 0xFF, 0xFF, 0x65, 0x07, 1, 2, 3, 4, 5, 6, 7, 0x1F}, address(65535, {1, 2, 3, 4, 5, 6, 7})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.data));
        const auto decoded = test::read_at(c.data, 0, decode_recipient);
        ASSERT_TRUE(decoded.has_value()) << to_debug(decoded.error());
        EXPECT_TRUE(decoded.value() == c.recipient);
        // The end offset must pass the closing tag of an address as well, since a caller goes on
        // reading from there.
        EXPECT_EQ(decoded.next, c.data.size());
        ByteBuffer buffer;
        ASSERT_TRUE(encode_recipient(buffer, decoded.value()).has_value());
        EXPECT_EQ(octets_of(buffer), c.data);
    }
}

// Tests where the octets live, not their values: data() has to point into the bytes of the
// mac_address object itself. If a smaller inline capacity pushed six octets out to separate
// storage, the pointer would fall outside that range.
TEST(Recipient, HoldsSixOctetMacInline) {
    const auto recipient = address(1, {1, 2, 3, 4, 5, 6});
    const auto& mac = recipient.as<BACnetRecipient::Address>()->mac_address;
    const auto* begin = reinterpret_cast<const std::uint8_t*>(&mac);
    EXPECT_GE(mac.data(), begin);
    EXPECT_LE(mac.data() + mac.size(), begin + sizeof(mac));
}

TEST(Recipient, RefusesMalformedChoices) {
    const std::string name = "BACnetRecipient: ";
    struct Case {
        const char* what;
        Octets data;
        Error error;
    };
    // The offsets follow from how far the decoder got. For network 65536 the tag is at 1 and its
    // three contents octets end at 4, so the error names 5, just past the value. A truncated
    // device needs 1 + 4 = 5 octets and has 3, hence buffer_too_short(5, 3). The zero-length
    // network is reported at 0 although its tag is at 1, because that message does not count from
    // the start of the input.
    const std::vector<Case> cases = {
        {"device of three octets", {0x0B, 0x02, 0x00, 0x05},
         at(0, name + "device [0] expects 4 contents octets, got 3")},
        {"device truncated", {0x0C, 0x02, 0x00}, Error::buffer_too_short(5, 3)},
        {"network 65536", {0x1E, 0x23, 0x01, 0x00, 0x00, 0x60, 0x1F},
         at(5, name + "network-number exceeds Unsigned16")},
        {"network as enumerated", {0x1E, 0x91, 0x05, 0x60, 0x1F}, at(1, name + "expected application-tagged Unsigned")},
        {"network of no octets", {0x1E, 0x20, 0x60, 0x1F}, at(0, "unsigned requires 1-8 bytes, got 0")},
        {"MAC as Unsigned", {0x1E, 0x21, 0x05, 0x21, 0x01, 0x1F},
         at(3, name + "expected application-tagged OCTET STRING")},
        {"MAC truncated", {0x1E, 0x21, 0x05, 0x62, 0x01}, Error::buffer_too_short(6, 5)},
        {"wrong closing tag", {0x1E, 0x21, 0x05, 0x60, 0x2F},
         at(4, name + "missing closing tag [1] for BACnetAddress")},
        {"extra element before closing", {0x1E, 0x21, 0x05, 0x60, 0x10, 0x1F},
         at(4, name + "missing closing tag [1] for BACnetAddress")},
        {"address not closed", {0x1E, 0x21, 0x05, 0x60}, at(4, "tag decode: offset beyond buffer length")},
        {"application tag", {0x21, 0x01},
         at(0, name + "expected [0] (device) or [1] (address), got application tag 2")},
        {"opening [0]", {0x0E, 0x0F}, at(0, name + "expected [0] (device) or [1] (address), got opening tag [0]")},
        {"closing [1]", {0x1F}, at(0, name + "expected [0] (device) or [1] (address), got closing tag [1]")},
        {"primitive [1]", {0x19, 0x01},
         at(0, name + "expected [0] (device) or [1] (address), got primitive context tag [1]")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(fails_with(test::read_at(c.data, 0, decode_recipient), c.error));
    }
}

// A MAC that is a prefix of another is not equal to it: {1, 2} and {1, 2, 0} differ by length
// alone, so a comparison that padded with zeros would fail here.
TEST(Recipient, EqualityComparesKindNetworkAndMacOctets) {
    const BACnetRecipient device{BACnetRecipient::Device{device_5}};
    EXPECT_TRUE(device == (BACnetRecipient{BACnetRecipient::Device{device_5}}));
    EXPECT_FALSE(device == (BACnetRecipient{BACnetRecipient::Device{{ObjectType{8}, 6}}}));
    EXPECT_FALSE(device == address(5, {}));
    EXPECT_TRUE(address(5, {1, 2}) == address(5, {1, 2}));
    EXPECT_FALSE(address(5, {1, 2}) == address(6, {1, 2}));
    EXPECT_FALSE(address(5, {1, 2}) == address(5, {1, 2, 0}));
    EXPECT_FALSE(address(5, {1, 2}) == address(5, {1, 3}));
}

// A destination field by field, so that a case can replace one field.
struct DestinationOctets {
    // A BIT STRING starts with the count of unused low bits in its last octet: 1 here, which
    // leaves seven day bits, all set in 0xFE.
    Octets valid_days{0x82, 0x01, 0xFE};  // every day
    Octets from_time{0xB4, 0x00, 0x00, 0x00, 0x00};
    // One octet each for hour, minute, second and hundredths: 0x17 0x3B 0x3B 0x63 is 23:59:59.99.
    Octets to_time{0xB4, 0x17, 0x3B, 0x3B, 0x63};
    Octets recipient{0x0C, 0x02, 0x00, 0x00, 0x05};
    Octets process{0x21, 0x07};
    // An application-tagged BOOLEAN keeps its value in the length bits of the tag octet and has no
    // contents, so true is 0x11 and false is 0x10.
    Octets confirmed{0x11};
    Octets transitions{0x82, 0x05, 0xE0};  // all three

    // The order here is the order on the wire. The default sizes 3, 5, 5, 5, 2, 1 and 3 add up to
    // 24 octets, and the offsets expected in RefusesMalformedFields depend on both the order and
    // the sizes.
    Octets all() const {
        return concat({valid_days, from_time, to_time, recipient, process, confirmed, transitions});
    }
};

// The value that the default DestinationOctets must decode to. A change to one without the other
// breaks the round trip and the list tests.
BACnetDestination sample_destination() {
    return {days_of_week::all, Time{0, 0, 0, 0}, Time{23, 59, 59, 99}, {BACnetRecipient::Device{device_5}}, 7, true,
            event_transitions::all};
}

TEST(Destination, DecodesAndRoundTrips) {
    const Octets data = DestinationOctets{}.all();
    const auto decoded = test::read_at(data, 0, decode_destination);
    ASSERT_TRUE(decoded.has_value()) << to_debug(decoded.error());
    EXPECT_TRUE(decoded.value() == sample_destination());
    EXPECT_EQ(decoded.next, data.size());

    ByteBuffer buffer;
    ASSERT_TRUE(encode_destination(buffer, decoded.value()).has_value());
    EXPECT_EQ(octets_of(buffer), data);
}

// Bits are numbered from the most significant end on the wire and from the least significant end
// in the flag set. The days octet 0x40 is therefore bit 1 on the wire and becomes 1u << 1, that is
// 2.
TEST(Destination, MapsBitStringsToFlagSets) {
    struct Case {
        Octets valid_days;
        Octets transitions;
        std::uint8_t days;
        std::uint8_t transition_set;
        bool canonical;  // encodes back to the same octets
    };
    // Both fields change in each row, and the two sets run in opposite senses to the eye: 0x80 in
    // the transitions is to_offnormal and 0x20 is to_normal. The row of zeros shows that an empty
    // set is accepted and kept.
    const std::vector<Case> cases = {
        {{0x82, 0x01, 0x80}, {0x82, 0x05, 0x20}, days_of_week::monday, event_transitions::to_normal, true},
        {{0x82, 0x01, 0x02}, {0x82, 0x05, 0x80}, days_of_week::sunday, event_transitions::to_offnormal, true},
        {{0x82, 0x01, 0x40}, {0x82, 0x05, 0x40}, 1u << 1, event_transitions::to_fault, true},
        {{0x82, 0x01, 0x00}, {0x82, 0x05, 0x00}, 0, 0, true},
        // Set padding bits are dropped.
        {{0x82, 0x01, 0x03}, {0x82, 0x05, 0x3F}, days_of_week::sunday, event_transitions::to_normal, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.valid_days) + " " + testing::PrintToString(c.transitions));
        DestinationOctets fields;
        fields.valid_days = c.valid_days;
        fields.transitions = c.transitions;
        const Octets data = fields.all();
        const auto decoded = test::read_at(data, 0, decode_destination);
        ASSERT_TRUE(decoded.has_value()) << to_debug(decoded.error());
        EXPECT_EQ(decoded.value().valid_days, c.days);
        EXPECT_EQ(decoded.value().transitions, c.transition_set);
        // Dropped padding cannot come back. Days 0x03 decode to sunday alone, which encodes as
        // 0x02, so comparing that row with its input would fail.
        if (c.canonical) {
            ByteBuffer buffer;
            ASSERT_TRUE(encode_destination(buffer, decoded.value()).has_value());
            EXPECT_EQ(octets_of(buffer), data);
        }
    }
}

TEST(Destination, RefusesMalformedFields) {
    const std::string name = "BACnetDestination: ";
    const std::string days = "valid-days (BACnetDaysOfWeek: 7 bits): expected 1 content octet with unused_bits 1 ";
    const std::string transitions =
        "transitions (BACnetEventTransitionBits: 3 bits): expected 1 content octet with unused_bits 5 ";
    struct Case {
        const char* what;
        // A pointer to member picks the field to overwrite, so each row spoils one field and
        // leaves the others as in the sample.
        Octets DestinationOctets::*field;
        Octets replacement;
        Error error;
    };
    // The sample's fields start at 0, 3, 8, 13 (recipient), 18 (process), 20
    // (flag) and 21 (transitions).
    const std::vector<Case> cases = {
        {"two valid-days octets", &DestinationOctets::valid_days, {0x83, 0x01, 0xFE, 0x00},
         at(0, days + "(got 2 content octet(s), unused_bits 1)")},
        {"valid-days with 0 unused bits", &DestinationOctets::valid_days, {0x82, 0x00, 0xFE},
         at(0, days + "(got 1 content octet(s), unused_bits 0)")},
        {"valid-days as enumerated", &DestinationOctets::valid_days, {0x91, 0x7F},
         at(0, name + "expected application-tagged BIT STRING")},
        {"from-time as Date", &DestinationOctets::from_time, {0xA4, 0x00, 0x00, 0x00, 0x00},
         at(3, name + "expected application-tagged Time (4 octets)")},
        {"to-time of three octets", &DestinationOctets::to_time, {0xB3, 0x17, 0x3B, 0x3B},
         at(8, name + "expected application-tagged Time (4 octets)")},
        {"recipient error passes through", &DestinationOctets::recipient, {0x21, 0x01},
         at(13, "BACnetRecipient: expected [0] (device) or [1] (address), got application tag 2")},
        {"process as enumerated", &DestinationOctets::process, {0x91, 0x07},
         at(18, name + "expected application-tagged Unsigned")},
        {"process above 32 bits", &DestinationOctets::process, {0x25, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00},
         at(25, name + "process-identifier exceeds Unsigned32")},
        {"flag as Unsigned", &DestinationOctets::confirmed, {0x21, 0x01},
         at(21, name + "expected application-tagged BOOLEAN")},
        {"transitions with 4 unused bits", &DestinationOctets::transitions, {0x82, 0x04, 0xE0},
         at(0, transitions + "(got 1 content octet(s), unused_bits 4)")},
        {"transitions empty", &DestinationOctets::transitions, {0x81, 0x05},
         at(0, transitions + "(got 0 content octet(s), unused_bits 5)")},
        {"transitions missing", &DestinationOctets::transitions, {}, at(21, "tag decode: offset beyond buffer length")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DestinationOctets fields;
        fields.*c.field = c.replacement;
        EXPECT_TRUE(fails_with(test::read_at(fields.all(), 0, decode_destination), c.error));
    }
}

TEST(DestinationList, DecodesUpToTheItemLimit) {
    // No octets at all is a valid list without items, not a truncated one.
    EXPECT_TRUE(decode_destination_list({})->empty());

    const Octets one = DestinationOctets{}.all();
    Octets data;
    // Room for one item more than the limit, because the same buffer is extended below to go over
    // it.
    data.reserve(one.size() * (max_list_items + 1));
    for (std::size_t i = 0; i < max_list_items; ++i) data.insert(data.end(), one.begin(), one.end());

    const auto full = decode_destination_list(data);
    ASSERT_TRUE(full.has_value()) << to_debug(full.error());
    ASSERT_EQ(full->size(), max_list_items);
    EXPECT_TRUE(full->back() == sample_destination());

    data.insert(data.end(), one.begin(), one.end());
    // The surplus item is well formed, so the count alone causes the refusal. The error points to
    // where that item begins, after max_list_items whole destinations.
    EXPECT_TRUE(fails_with(decode_destination_list(data),
                           at(one.size() * max_list_items, "Recipient_List: destination count exceeds limit")));
}

TEST(DestinationList, StopsAtTheFirstBadDestination) {
    const Octets one = DestinationOctets{}.all();
    // The good destination in front does not rescue the result: the whole call fails, with the
    // offset counted from the start of the list (24, the size of one sample) and not from the
    // start of the bad item.
    EXPECT_TRUE(fails_with(decode_destination_list(concat({one, {0x21, 0x01}, one})),
                           at(one.size(), "BACnetDestination: expected application-tagged BIT STRING")));
}

TEST(DestinationList, EncodesInOrderAndRoundTrips) {
    BACnetDestination second = sample_destination();
    second.recipient = address(2, {0x0A, 0x00, 0x00, 0x01, 0xBA, 0xC0});
    second.valid_days = days_of_week::monday;
    second.issue_confirmed_notifications = false;
    // The largest 32-bit value, which takes all four contents octets (0x24 0xFF 0xFF 0xFF 0xFF)
    // and is the last one the decoder accepts.
    second.process_identifier = 4294967295U;
    const std::vector<BACnetDestination> list{sample_destination(), second};

    ByteBuffer buffer;
    ASSERT_TRUE(encode_destination_list(buffer, list).has_value());
    const Octets second_octets{0x82, 0x01, 0x80, 0xB4, 0x00, 0x00, 0x00, 0x00, 0xB4, 0x17, 0x3B, 0x3B, 0x63,
                               0x1E, 0x21, 0x02, 0x65, 0x06, 0x0A, 0x00, 0x00, 0x01, 0xBA, 0xC0, 0x1F,
                               0x24, 0xFF, 0xFF, 0xFF, 0xFF, 0x10, 0x82, 0x05, 0xE0};
    // The items follow each other directly, with no count or enclosing tags, so a decoder finds
    // the next item only by where the previous one ended.
    EXPECT_EQ(octets_of(buffer), concat({DestinationOctets{}.all(), second_octets}));

    const auto decoded = decode_destination_list(buffer.span());
    ASSERT_TRUE(decoded.has_value()) << to_debug(decoded.error());
    EXPECT_TRUE(*decoded == list);
}

TEST(DestinationList, ContainsComparesEveryField) {
    const std::vector<BACnetDestination> list{sample_destination()};
    EXPECT_TRUE(destination_list_contains(list, sample_destination()));
    EXPECT_FALSE(destination_list_contains({}, sample_destination()));

    // One change for each of the seven fields of a destination. A field added to the type needs a
    // row here, or leaving it out of the comparison would go unnoticed.
    const std::vector<void (*)(BACnetDestination&)> changes = {
        [](BACnetDestination& d) { d.valid_days = days_of_week::monday; },
        [](BACnetDestination& d) { d.from_time.hundredths = 1; },
        [](BACnetDestination& d) { d.to_time.hundredths = 98; },
        [](BACnetDestination& d) { d.recipient = address(0, {}); },
        [](BACnetDestination& d) { d.process_identifier = 8; },
        [](BACnetDestination& d) { d.issue_confirmed_notifications = false; },
        [](BACnetDestination& d) { d.transitions = event_transitions::to_fault; },
    };
    for (std::size_t i = 0; i < changes.size(); ++i) {
        SCOPED_TRACE(i);
        // A fresh copy for each change; otherwise an earlier difference would hide a field that
        // the comparison ignores.
        BACnetDestination changed = sample_destination();
        changes[i](changed);
        EXPECT_FALSE(destination_list_contains(list, changed));
    }
}

TEST(CovSubscription, EncodesRecipientProcessReferenceAndOptionalIncrement) {
    BACnetCOVSubscription subscription{
        {BACnetRecipient::Device{device_5}}, 7, {{ObjectType{0}, 1}, PropertyIdentifier{85}, std::nullopt}, true, 300,
        std::nullopt};
    // The first 0x0E opens the recipient-process pair and the second opens the recipient inside
    // it; the process identifier 0x19 0x07 follows before the pair closes. Context-tagged members
    // differ from application-tagged ones in the flag: true is 0x29 0x01, with a contents octet.
    // The number 300 is 0x012C and so takes two octets.
    const Octets without_increment{0x0E, 0x0E, 0x0C, 0x02, 0x00, 0x00, 0x05, 0x0F, 0x19, 0x07, 0x0F,
                                   0x1E, 0x0C, 0x00, 0x00, 0x00, 0x01, 0x19, 0x55, 0x1F,
                                   0x29, 0x01, 0x3A, 0x01, 0x2C};
    ByteBuffer buffer;
    ASSERT_TRUE(encode_cov_subscription(buffer, subscription).has_value());
    EXPECT_EQ(octets_of(buffer), without_increment);

    BACnetCOVSubscription with_increment = subscription;
    with_increment.recipient = address(1, {0x7F});
    with_increment.issue_confirmed_notifications = false;
    with_increment.monitored_property_reference.property_array_index = 2;
    with_increment.cov_increment = 0.5F;
    // The array index goes inside the [1] group, just before its closing 0x1F, while the increment
    // is a plain member at the very end: 0.5F as a four-octet float is 0x3F000000.
    const Octets second{0x0E, 0x0E, 0x1E, 0x21, 0x01, 0x61, 0x7F, 0x1F, 0x0F, 0x19, 0x07, 0x0F,
                        0x1E, 0x0C, 0x00, 0x00, 0x00, 0x01, 0x19, 0x55, 0x29, 0x02, 0x1F,
                        0x29, 0x00, 0x3A, 0x01, 0x2C, 0x4C, 0x3F, 0x00, 0x00, 0x00};

    // The list encoder appends, so the octets of the first check have to go before the buffer can
    // be compared again.
    buffer.clear();
    const std::vector<BACnetCOVSubscription> list{subscription, with_increment};
    ASSERT_TRUE(encode_cov_subscription_list(buffer, list).has_value());
    EXPECT_EQ(octets_of(buffer), concat({without_increment, second}));
}

// Encoders whose invalid identifier comes after other members or list
// elements refuse before appending any of them.
TEST(ConstructedEncoders, RefuseAnInvalidIdentifierBeforeAppendingAnything) {
    // One above the largest type that fits in ten bits, so the value can be built in memory but
    // has no encoding.
    const ObjectIdentifier too_large{ObjectType{1024}, 5};
    const BACnetRecipient bad_recipient{BACnetRecipient::Device{too_large}};
    BACnetDestination bad_destination = sample_destination();
    bad_destination.recipient = bad_recipient;
    const BACnetCOVSubscription good_subscription{
        {BACnetRecipient::Device{device_5}}, 7, {device_5, PropertyIdentifier{85}, std::nullopt}, true, 300, {}};
    BACnetCOVSubscription bad_monitored = good_subscription;
    bad_monitored.monitored_property_reference.object_identifier = too_large;

    // The bad identifier stands as late as possible in each case: after good members, or in the
    // second item of a list. An encoder that checked each part just before writing it would
    // already have appended the good ones.
    const std::vector<std::pair<const char*, std::function<Result<void>(ByteBuffer&)>>> cases = {
        {"reference body device [3]",
         [&](ByteBuffer& b) { return encode_dopr_body(b, {device_5, PropertyIdentifier{85}, 1, too_large}); }},
        {"device-object reference object [1]",
         [&](ByteBuffer& b) { return encode_device_object_reference(b, {device_5, too_large}); }},
        {"destination recipient", [&](ByteBuffer& b) { return encode_destination(b, bad_destination); }},
        {"second destination",
         [&](ByteBuffer& b) {
             const std::vector<BACnetDestination> list{sample_destination(), bad_destination};
             return encode_destination_list(b, list);
         }},
        {"subscription monitored object", [&](ByteBuffer& b) { return encode_cov_subscription(b, bad_monitored); }},
        {"second subscription",
         [&](ByteBuffer& b) {
             const std::vector<BACnetCOVSubscription> list{good_subscription, bad_monitored};
             return encode_cov_subscription_list(b, list);
         }},
    };
    for (const auto& [name, encode] : cases) {
        SCOPED_TRACE(name);
        ByteBuffer buffer;
        // Stands for octets a caller wrote earlier. Starting from an empty buffer would not tell
        // an encoder that leaves the buffer alone from one that clears it on failure.
        buffer.put_u8(0xEE);
        EXPECT_TRUE(
            test::is_error<Error::Encoding>(encode(buffer), "object type 1024 exceeds the 10-bit maximum 1023"));
        EXPECT_EQ(octets_of(buffer), Octets{0xEE});
    }
}

}  // namespace
}  // namespace bacnet::recipients_test
