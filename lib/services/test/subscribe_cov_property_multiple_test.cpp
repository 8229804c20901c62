/*
 * Checks how a request that subscribes to several properties at once is encoded, validated and
 * decoded. Small octet constants are joined into whole requests, so a case differs from a valid
 * one only in the part it tests. The encoder is held to rules on timing, property choice, list
 * size and object type, and must leave the buffer empty when it refuses. The decoder shares the
 * property and size rules but reports them as rejects, and it accepts timing combinations that the
 * encoder refuses.
 */
#include "bacnet/services/subscribe_cov_property_multiple.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace bacnet::subscribe_cov_property_multiple_test {
namespace {

using test::Octets;

// Takes the first operand by value and appends to that copy, so the shared constants stay
// unchanged and calls can be nested.
Octets concat(Octets a, const Octets& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const ObjectIdentifier analog_input_7{ObjectType::ANALOG_INPUT, 7};
// This reference and the next are complementary: one has an increment, no array index and a true
// flag, the other an index, no increment and a false flag. Together they cover both forms of each
// optional field.
const COVReference present_value{{PropertyIdentifier::PRESENT_VALUE, std::nullopt}, 0.5f, true};
const COVReference status_flags{{PropertyIdentifier::STATUS_FLAGS, 2u}, std::nullopt, false};

// Process 18, confirmed; the list opens at 4 (or 8 with the timing fields).
const Octets head = {0x09, 0x12, 0x19, 0x01};
// Context tag 2 carries the lifetime, 0x3C = 60, and context tag 3 the maximum delay, 0x0A = 10.
// They match request_with(60u, 10u).
const Octets timing = {0x29, 0x3C, 0x39, 0x0A};
// Tags 0x0E and 0x0F enclose the property, 0x55 = 85. The increment follows as context tag 1 with
// four octets, 0x3F000000 being 0.5 as a 32-bit float, and then the timestamped flag as context
// tag 2.
const Octets present_value_ref = {0x0E, 0x09, 0x55, 0x0F, 0x1C, 0x3F, 0x00, 0x00, 0x00, 0x29, 0x01};
// The index 2 sits inside the enclosing tags as context tag 1. The same tag number after 0x0F
// would be the increment, which is left out here, so the flag follows directly.
const Octets status_flags_ref = {0x0E, 0x09, 0x6F, 0x19, 0x02, 0x0F, 0x29, 0x00};

// Wraps the references in one specification for analog input 7. The head fills offsets 0 to 3,
// 0x4E is at 4, the object at 5 to 9 and 0x1E at 10, so the references start at offset 11;
// expected error offsets below rely on this.
Octets with_references(const Octets& references) {
    return concat(concat(concat(head, {0x4E, 0x0C, 0x00, 0x00, 0x00, 0x07, 0x1E}), references), {0x1F, 0x4F});
}

// Takes the two timing values separately so that tests can build half-set or out-of-range pairs.
// The remaining fields are valid and agree with head and the two reference constants.
SubscribeCOVPropertyMultipleRequest request_with(std::optional<std::uint32_t> lifetime,
                                                 std::optional<std::uint32_t> delay) {
    return {18, true, lifetime, delay, {{analog_input_7, {present_value, status_flags}}}};
}

TEST(SubscribeCOVPropertyMultipleRequest, EncodesAndRoundTrips) {
    const auto request = request_with(60u, 10u);
    ByteBuffer buffer;
    ASSERT_TRUE(SubscribeCOVPropertyMultipleRequest::try_encode(request, buffer).has_value());
    EXPECT_EQ(test::octets_of(buffer),
              concat(concat(concat(head, timing), {0x4E, 0x0C, 0x00, 0x00, 0x00, 0x07, 0x1E}),
                     concat(concat(present_value_ref, status_flags_ref), {0x1F, 0x4F})));
    auto decoded = SubscribeCOVPropertyMultipleRequest::decode(buffer.span());
    ASSERT_TRUE(decoded) << to_debug(decoded.error());
    EXPECT_EQ(*decoded, request);

    // The cancellation of the whole context: no timing, no specifications.
    const SubscribeCOVPropertyMultipleRequest cancel{18, true, std::nullopt, std::nullopt, {}};
    ByteBuffer cancel_buffer;
    ASSERT_TRUE(SubscribeCOVPropertyMultipleRequest::try_encode(cancel, cancel_buffer).has_value());
    // An empty specification list is still written as an opening and a closing tag 4; dropping the
    // pair would produce the data that the decoder refuses under "no list".
    EXPECT_EQ(test::octets_of(cancel_buffer), concat(head, {0x4E, 0x4F}));
    auto decoded_cancel = SubscribeCOVPropertyMultipleRequest::decode(cancel_buffer.span());
    ASSERT_TRUE(decoded_cancel) << to_debug(decoded_cancel.error());
    EXPECT_EQ(*decoded_cancel, cancel);
}

TEST(SubscribeCOVPropertyMultipleRequest, TryEncodeRefusesBadRequestsAndAppendsNothing) {
    const std::string both =
        "SubscribeCOVPropertyMultiple lifetime and max-notification-delay must both be present or absent";
    const std::string range = "SubscribeCOVPropertyMultiple timing values are out of range";
    struct Case {
        const char* name;
        SubscribeCOVPropertyMultipleRequest request;
        std::string message;  // empty: accepted
    };
    // Each altered request starts from a valid one without timing, so the single change is what
    // causes the refusal.
    auto forbidden = request_with(std::nullopt, std::nullopt);
    // The change is made to the second reference, so a check that looks only at the first one
    // would miss it.
    forbidden.specs[0].cov_references[1].monitored_property.property_id = PropertyIdentifier{80};
    auto empty_references = request_with(std::nullopt, std::nullopt);
    // The empty list comes after a valid specification, which shows that the rule applies per
    // specification and not just to the first.
    empty_references.specs.push_back({analog_input_7, {}});
    auto bad_object = request_with(std::nullopt, std::nullopt);
    // An object identifier packs the type into 10 bits beside a 22-bit instance, so 1024 is the
    // first type that does not fit.
    bad_object.specs[0].monitored_object_identifier = ObjectIdentifier{ObjectType{1024}, 7};
    // The delay must be strictly below the lifetime, hence 59 passes against 60 and 60 fails. It
    // may also not exceed 3600; a lifetime of 7200 keeps the first rule satisfied, so 3600 and
    // 3601 test the cap alone.
    const Case cases[] = {
        {"delay just below the lifetime", request_with(60u, 59u), ""},
        {"delay equal to the lifetime", request_with(60u, 60u), range},
        {"lifetime 0", request_with(0u, 0u), range},
        {"delay above an hour", request_with(7200u, 3601u), range},
        {"delay of an hour", request_with(7200u, 3600u), ""},
        {"lifetime without delay", request_with(60u, std::nullopt), both},
        {"delay without lifetime", request_with(std::nullopt, 10u), both},
        {"REQUIRED", forbidden, "SubscribeCOVPropertyMultiple monitored property cannot be ALL, OPTIONAL, or REQUIRED"},
        {"empty reference list", empty_references, "SubscribeCOVPropertyMultiple COV-reference list must not be empty"},
        {"object type 1024", bad_object, "object type 1024 exceeds the 10-bit maximum 1023"},
    };
    for (const Case& c : cases) {
        ByteBuffer buffer;
        const auto written = SubscribeCOVPropertyMultipleRequest::try_encode(c.request, buffer);
        if (c.message.empty()) {
            EXPECT_TRUE(written.has_value()) << c.name << ": " << to_debug(written.error());
        } else {
            EXPECT_TRUE(test::is_error<Error::Encoding>(written, c.message)) << c.name;
            // The process identifier and flag precede the faulty value on the wire, so an empty
            // buffer proves that no partial request is left behind.
            EXPECT_EQ(buffer.size(), 0u) << c.name;
        }
    }
}

TEST(SubscribeCOVPropertyMultipleRequest, TryEncodeCountsReferencesOverAllSpecifications) {
    auto spec_of = [](std::size_t count) {
        // The parentheses select the vector constructor that makes count copies of one reference.
        return COVSubscriptionSpecification{analog_input_7, std::vector<COVReference>(count, status_flags)};
    };
    ByteBuffer buffer;
    // Neither list passes 10000 alone, but 6000 + 6000 = 12000 does, so a limit applied per
    // specification would let this through.
    const SubscribeCOVPropertyMultipleRequest over{
        1, false, std::nullopt, std::nullopt, {spec_of(6000), spec_of(6000)}};
    EXPECT_TRUE(test::is_error<Error::Encoding>(SubscribeCOVPropertyMultipleRequest::try_encode(over, buffer),
                                                "SubscribeCOVPropertyMultiple exceeds 10000 COV references"));
    // The same buffer is used for the next request and decoded from its start, so leftovers here
    // would also spoil the rest of the test.
    EXPECT_EQ(buffer.size(), 0u);

    // 6000 + 4000 = 10000 is exactly the limit and must pass both the encoder and the decoder.
    const SubscribeCOVPropertyMultipleRequest limit{
        1, false, std::nullopt, std::nullopt, {spec_of(6000), spec_of(4000)}};
    ASSERT_TRUE(SubscribeCOVPropertyMultipleRequest::try_encode(limit, buffer).has_value());
    auto decoded = SubscribeCOVPropertyMultipleRequest::decode(buffer.span());
    ASSERT_TRUE(decoded) << to_debug(decoded.error());
    EXPECT_EQ(*decoded, limit);

    // One more reference, just before the last specification's closing tag
    // 1, is refused by the decoder as an overflow.
    Octets wire = test::octets_of(buffer);
    // The wire ends in 0x1F 0x4F, so two octets before the end is still inside the last reference
    // list. The eight inserted octets form a complete reference, number 10001, which leaves the
    // count as the only fault.
    wire.insert(wire.end() - 2, status_flags_ref.begin(), status_flags_ref.end());
    EXPECT_TRUE(test::fails_with(SubscribeCOVPropertyMultipleRequest::decode(wire), Error::reject(RejectReason::BUFFER_OVERFLOW)));
}

TEST(SubscribeCOVPropertyMultipleRequest, DecoderRefusesMalformedServiceData) {
    struct Case {
        const char* name;
        Octets data;
        Error error;
    };
    // Offsets follow from the four octets of head: a list tag is at 4, its content at 5, and a
    // reference at 11. In "reference not closed" the reference opens at 11, the property takes 12
    // and 13, and the closing tag is missing at 14. The three-octet increment reports offset 0,
    // not its place in the request. A truncated flag is a reject, whereas a truncated lifetime is
    // a decoding error. Properties 0x50 = 80 and 0x08 = 8 are REQUIRED and ALL.
    const Case cases[] = {
        {"process above u32", {0x0D, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00, 0x19, 0x01, 0x4E, 0x4F},
         Error::decoding(0, "SubscribeCOVPropertyMultiple process-id exceeds u32")},
        {"no confirmation flag", {0x09, 0x12, 0x4E, 0x4F}, Error::reject(RejectReason::MISSING_REQUIRED_PARAMETER)},
        {"ends before the flag", {0x09, 0x12}, Error::reject(RejectReason::MISSING_REQUIRED_PARAMETER)},
        {"flag of value 2", {0x09, 0x12, 0x19, 0x02, 0x4E, 0x4F}, Error::reject(RejectReason::INVALID_DATA_ENCODING)},
        {"flag of two octets", {0x09, 0x12, 0x1A, 0x00, 0x01, 0x4E, 0x4F}, Error::reject(RejectReason::INVALID_DATA_ENCODING)},
        {"flag truncated", {0x09, 0x12, 0x19}, Error::reject(RejectReason::INVALID_DATA_ENCODING)},
        {"lifetime truncated", concat(head, {0x2A, 0x01}),
         Error::decoding(5, "SubscribeCOVPropertyMultiple lifetime truncated")},
        {"no list", head, Error::decoding(4, "tag decode: offset beyond buffer length")},
        {"primitive tag 4", concat(head, {0x49, 0x01}),
         Error::decoding(4, "SubscribeCOVPropertyMultiple expected opening tag 4")},
        {"unclosed list", concat(head, {0x4E}),
         Error::decoding(5, "SubscribeCOVPropertyMultiple missing closing tag 4")},
        {"trailing data", concat(head, {0x4E, 0x4F, 0x00}),
         Error::reject(RejectReason::TOO_MANY_ARGUMENTS)},
        {"object as tag 1", concat(head, {0x4E, 0x1C, 0x00, 0x00, 0x00, 0x07}),
         Error::decoding(5, "SubscribeCOVPropertyMultiple object-id expected context tag 0")},
        {"references without opening tag 1", concat(head, {0x4E, 0x0C, 0x00, 0x00, 0x00, 0x07, 0x0E}),
         Error::decoding(10, "SubscribeCOVPropertyMultiple expected opening tag 1")},
        {"unclosed references", concat(head, {0x4E, 0x0C, 0x00, 0x00, 0x00, 0x07, 0x1E}),
         Error::decoding(11, "SubscribeCOVPropertyMultiple missing closing tag 1")},
        {"empty reference list", with_references({}), Error::reject(RejectReason::PARAMETER_OUT_OF_RANGE)},
        {"reference without opening tag 0", with_references({0x09, 0x55, 0x29, 0x01}),
         Error::decoding(11, "SubscribeCOVPropertyMultiple expected opening tag 0 for property ref")},
        {"REQUIRED", with_references({0x0E, 0x09, 0x50, 0x0F, 0x29, 0x01}), Error::reject(RejectReason::PARAMETER_OUT_OF_RANGE)},
        {"ALL", with_references({0x0E, 0x09, 0x08, 0x0F, 0x29, 0x01}), Error::reject(RejectReason::PARAMETER_OUT_OF_RANGE)},
        {"reference not closed", with_references({0x0E, 0x09, 0x55, 0x29, 0x01}),
         Error::decoding(14, "SubscribeCOVPropertyMultiple expected closing tag 0")},
        {"increment of three octets", with_references({0x0E, 0x09, 0x55, 0x0F, 0x1B, 0x3F, 0x00, 0x00, 0x29, 0x01}),
         Error::decoding(0, "Real expects exactly 4 bytes, got 3")},
        {"no timestamped flag", with_references({0x0E, 0x09, 0x55, 0x0F}), Error::reject(RejectReason::MISSING_REQUIRED_PARAMETER)},
        {"timestamped of value 3", with_references({0x0E, 0x09, 0x55, 0x0F, 0x29, 0x03}), Error::reject(RejectReason::INVALID_DATA_ENCODING)},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(test::fails_with(SubscribeCOVPropertyMultipleRequest::decode(c.data), c.error)) << c.name;
    }
}

// Both pairs would be refused by try_encode: the first is half-set, the second has a delay of 60
// against a lifetime of 10. A caller of decode must therefore check timing itself.
TEST(SubscribeCOVPropertyMultipleRequest, DecoderLeavesTimingToTheServer) {
    // A lifetime without a delay, and a delay longer than the lifetime.
    for (const Octets& fields : {Octets{0x29, 0x3C}, Octets{0x29, 0x0A, 0x39, 0x3C}}) {
        // The empty list 0x4E 0x4F completes the request, so nothing but the timing could cause a
        // failure.
        auto decoded = SubscribeCOVPropertyMultipleRequest::decode(concat(concat(head, fields), {0x4E, 0x4F}));
        ASSERT_TRUE(decoded) << to_debug(decoded.error());
        EXPECT_TRUE(decoded->specs.empty());
    }
}

}  // namespace
}  // namespace bacnet::subscribe_cov_property_multiple_test
