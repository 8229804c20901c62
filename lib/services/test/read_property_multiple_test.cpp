/*
 * Tests ReadPropertyMultiple requests and acknowledgements as lists of per-object entries. In a
 * request, each object is followed by property references inside tag 1; in an acknowledgement, the
 * tag 1 list holds elements with a property, an optional index, and a value under tag 4 or an
 * error under tag 5. Round trips fix the octets, malformed tables fix the offset and message of
 * each refusal, and limit tests probe max_list_items at the boundary and one past it. The class
 * and code decoder used for errors is also tested alone.
 */
#include "bacnet/services/read_property_multiple.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bacnet::read_property_multiple_test {
namespace {

using test::is_decoding_error;
using test::Octets;

// Works on its own copy of head, so calls can be nested and constants reused as the start of
// several messages.
Octets concat(Octets head, const Octets& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// Builds inputs for the limit tests; zero times gives an empty result.
Octets repeat(const Octets& unit, std::size_t times) {
    Octets out;
    out.reserve(unit.size() * times);
    for (std::size_t i = 0; i < times; ++i) out.insert(out.end(), unit.begin(), unit.end());
    return out;
}

// Serves both record types through their static encode. EXPECT rather than ASSERT is needed
// because a fatal assertion cannot be used in a function that returns a value; after a failed
// encode the caller still gets whatever the buffer holds.
template <class Record>
Octets encoded(const Record& record) {
    ByteBuffer buffer;
    EXPECT_TRUE(Record::encode(record, buffer).has_value());
    return test::octets_of(buffer);
}

const ObjectIdentifier analog_input_1{ObjectType::ANALOG_INPUT, 1};
// The object type fills the upper 10 bits and the instance the lower 22, so type 0 with instance 1
// is simply 00 00 00 01 after the tag octet.
const Octets analog_input_1_wire = {0x0C, 0x00, 0x00, 0x00, 0x01};
// Application tag 4 with four octets; 0x42900000 is 72.0 in IEEE 754 single precision.
const Octets real_72 = {0x44, 0x42, 0x90, 0x00, 0x00};

TEST(ReadPropertyMultipleRequest, EncodesAndDecodesSpecifications) {
    const ReadPropertyMultipleRequest request{{
        {analog_input_1, {{PropertyIdentifier::PRESENT_VALUE, std::nullopt}, {PropertyIdentifier{87}, 3}}},
        {ObjectIdentifier{ObjectType::DEVICE, 5}, {}},
    }};
    // Inside the list, tag 0 is the property and tag 1 its index: 0x09 0x57 0x19 0x03 is property
    // 87, element 3. The closing 0x1F therefore differs from an index only in its low bits. The
    // device has no references but keeps its empty 0x1E 0x1F pair.
    const Octets wire = {0x0C, 0x00, 0x00, 0x00, 0x01, 0x1E, 0x09, 0x55, 0x09, 0x57, 0x19, 0x03, 0x1F,
                         0x0C, 0x02, 0x00, 0x00, 0x05, 0x1E, 0x1F};
    EXPECT_EQ(encoded(request), wire);
    EXPECT_EQ(ReadPropertyMultipleRequest::decode(wire), request);

    // No octets and no entries are equivalent in both directions; neither side treats emptiness as
    // an error.
    EXPECT_EQ(ReadPropertyMultipleRequest::decode(Octets{}), ReadPropertyMultipleRequest{});
    EXPECT_TRUE(encoded(ReadPropertyMultipleRequest{}).empty());
}

TEST(ReadPropertyMultiple, RefusesAnInvalidIdentifierInAnyEntryBeforeAppending) {
    // Instances have 22 bits, so the largest is 4194303 and this one is the first that does not
    // fit.
    const ObjectIdentifier too_large{ObjectType{8}, ObjectIdentifier::max_instance + 1};
    const std::string refusal = "instance number 4194304 exceeds max 4194303";
    ByteBuffer buffer;
    // The bad identifier comes second on purpose. An encoder that wrote entries while checking
    // them would already have left the first one's seven octets in the buffer, and the size check
    // would fail.
    const ReadPropertyMultipleRequest request{{{analog_input_1, {}}, {too_large, {}}}};
    EXPECT_TRUE(test::is_error<Error::Encoding>(ReadPropertyMultipleRequest::encode(request, buffer), refusal));
    EXPECT_EQ(buffer.size(), 0u);
    const ReadPropertyMultipleACK ack{{{analog_input_1, {}}, {too_large, {}}}};
    EXPECT_TRUE(test::is_error<Error::Encoding>(ReadPropertyMultipleACK::encode(ack, buffer), refusal));
    EXPECT_EQ(buffer.size(), 0u);
}

TEST(ReadPropertyMultipleRequest, RefusesMalformedSpecifications) {
    struct Case {
        const char* name;
        Octets wire;
        std::size_t offset;
        // The object takes offsets 0 to 4 and opening tag 1 sits at 5. In the row closed by
        // another tag, 0x2F at 8 does not end the list, so it is read as the next reference and
        // fails for lacking context tag 0. In the last row a complete first specification ends at
        // 6, which puts the error at 7.
        std::string message;
    } cases[] = {
        {"list first", {0x1E, 0x1F}, 0, "RPM request expected context tag 0"},
        {"object truncated", {0x0C, 0x00, 0x00, 0x00}, 1, "RPM request truncated at object-id"},
        {"object of 3 octets", {0x0B, 0x00, 0x00, 0x01, 0x1E, 0x1F}, 0,
         "ObjectIdentifier expects exactly 4 bytes, got 3"},
        {"no list", concat(analog_input_1_wire, {0x19, 0x55}), 5, "RPM request expected opening tag 1"},
        {"list not closed", concat(analog_input_1_wire, {0x1E, 0x09, 0x55}), 8, "RPM request missing closing tag 1"},
        {"list closed by another tag", concat(analog_input_1_wire, {0x1E, 0x09, 0x55, 0x2F}), 8,
         "PropertyReference property-id expected context tag 0"},
        {"second specification without object", concat(analog_input_1_wire, {0x1E, 0x1F, 0x19, 0x55}), 7,
         "RPM request expected context tag 0"},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(is_decoding_error(ReadPropertyMultipleRequest::decode(c.wire), c.offset, c.message)) << c.name;
    }
}

TEST(ReadPropertyMultipleRequest, LimitsSpecificationsAndReferences) {
    const Octets spec = concat(analog_input_1_wire, {0x1E, 0x1F});
    auto most = ReadPropertyMultipleRequest::decode(repeat(spec, max_list_items));
    ASSERT_TRUE(most.has_value());
    EXPECT_EQ(most->read_access_specs.size(), max_list_items);
    // The error points at the first octet of the first surplus specification, so the preceding
    // ones account for seven octets each.
    EXPECT_TRUE(is_decoding_error(ReadPropertyMultipleRequest::decode(repeat(spec, max_list_items + 1)),
                                  spec.size() * max_list_items, "RPM request exceeds max decoded items"));

    const Octets reference = {0x09, 0x55};
    const auto with_references = [&](std::size_t count) {
        return concat(concat(concat(analog_input_1_wire, {0x1E}), repeat(reference, count)), {0x1F});
    };
    auto full = ReadPropertyMultipleRequest::decode(with_references(max_list_items));
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->read_access_specs[0].property_references.size(), max_list_items);
    // Five object octets and the opening tag make 6, and each reference takes two, so the offset
    // is the start of the surplus reference.
    EXPECT_TRUE(is_decoding_error(ReadPropertyMultipleRequest::decode(with_references(max_list_items + 1)),
                                  6 + 2 * max_list_items, "RPM property refs exceeds max"));
}

TEST(ReadPropertyMultipleACK, EncodesAndDecodesValuesAndErrors) {
    // Covers the three shapes of an element: a value without index, a value with index, and an
    // error in place of a value. Value and error are separate optionals, and here each element
    // fills exactly one.
    const ReadPropertyMultipleACK ack{{{analog_input_1,
                                        {
                                            {PropertyIdentifier::PRESENT_VALUE, std::nullopt, real_72, std::nullopt},
                                            {PropertyIdentifier{87}, 2, Octets{0x91, 0x01}, std::nullopt},
                                            {PropertyIdentifier{9999}, std::nullopt, std::nullopt,
                                             PropertyAccessError{ErrorClass::PROPERTY, ErrorCode{32}}},
                                        }}}};
    // Acknowledgement elements use other tag numbers than request references: 2 for the property
    // and 3 for the index. Property 9999 is 0x270F and needs two octets, hence 0x2A. The error
    // body is two enumerated items, class 2 and code 32.
    const Octets wire = {0x0C, 0x00, 0x00, 0x00, 0x01, 0x1E,                    //
                         0x29, 0x55, 0x4E, 0x44, 0x42, 0x90, 0x00, 0x00, 0x4F,  //
                         0x29, 0x57, 0x39, 0x02, 0x4E, 0x91, 0x01, 0x4F,        //
                         0x2A, 0x27, 0x0F, 0x5E, 0x91, 0x02, 0x91, 0x20, 0x5F,  //
                         0x1F};
    EXPECT_EQ(encoded(ack), wire);
    EXPECT_EQ(ReadPropertyMultipleACK::decode(wire), ack);
    EXPECT_EQ(ReadPropertyMultipleACK::decode(Octets{}), ReadPropertyMultipleACK{});
}

TEST(ReadPropertyMultipleACK, KeepsConstructedValuesWhole) {
    // A value holding context tags 2 and 1 of its own, one nested in a 1.
    const Octets value = {0x1E, 0x29, 0x01, 0x2E, 0x21, 0x05, 0x2F, 0x1F, 0x29, 0x07};
    // The value contains 0x1F, which would end the result list if the decoder looked for a closing
    // tag without following nesting. Its own context tag 2 could likewise pass for the start of
    // another element.
    const Octets wire = concat(concat(concat(analog_input_1_wire, {0x1E, 0x29, 0x55, 0x4E}), value),
                               {0x4F, 0x29, 0x56, 0x4E, 0x4F, 0x1F});
    auto ack = ReadPropertyMultipleACK::decode(wire);
    ASSERT_TRUE(ack.has_value());
    const auto& results = ack->read_access_results.at(0).results;
    ASSERT_EQ(results.size(), 2U);
    EXPECT_EQ(results[0].value, value);
    // A value of 0x4E 0x4F is present but empty, which differs from an absent optional.
    EXPECT_EQ(results[1].value, Octets{});
}

TEST(ReadPropertyMultipleACK, WritesNothingForAnElementWithoutValueOrError) {
    const ReadPropertyMultipleACK ack{
        {{analog_input_1, {{PropertyIdentifier::PRESENT_VALUE, 4, std::nullopt, std::nullopt}}}}};
    // Property and index are written and nothing follows them before the list closes; encode still
    // reports success. Only the encoding is checked here.
    EXPECT_EQ(encoded(ack), concat(analog_input_1_wire, {0x1E, 0x29, 0x55, 0x39, 0x04, 0x1F}));
}

TEST(ReadPropertyMultipleACK, RefusesMalformedResults) {
    // Ends just after opening tag 1, so used alone it is also the row for a list that never
    // closes.
    const Octets open = concat(analog_input_1_wire, {0x1E});  // elements start at 6
    struct Case {
        const char* name;
        Octets wire;
        std::size_t offset;
        std::string message;
    } cases[] = {
        {"no object", {0x19, 0x55}, 0, "RPM ACK expected context tag 0"},
        {"object truncated", {0x0C, 0x00, 0x01}, 1, "RPM ACK truncated at object-id"},
        {"no list", concat(analog_input_1_wire, {0x29, 0x55}), 5, "RPM ACK expected opening tag 1"},
        {"list not closed", open, 6, "RPM ACK missing closing tag 1"},
        {"element without property", concat(open, {0x39, 0x01, 0x4E, 0x4F, 0x1F}), 6, "RPM ACK expected context tag 2"},
        {"element closed by another tag", concat(open, {0x0F}), 6, "RPM ACK expected context tag 2"},
        {"property truncated", concat(open, {0x2A, 0x55}), 7, "RPM ACK truncated at property-id"},
        {"property above u32", concat(open, {0x2D, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00, 0x4E, 0x4F, 0x1F}), 8,
         "RPM ACK property-id exceeds u32"},
        {"index truncated", concat(open, {0x29, 0x55, 0x3A, 0x01}), 9, "RPM ACK truncated at array-index"},
        {"index above u32", concat(open, {0x29, 0x55, 0x3D, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00, 0x4E, 0x4F, 0x1F}), 10,
         "RPM ACK array-index exceeds u32"},
        {"index then no value", concat(open, {0x29, 0x55, 0x39, 0x01, 0x29, 0x56}), 10, "RPM ACK expected tag 4 or 5"},
        {"neither index nor value", concat(open, {0x29, 0x55, 0x6E, 0x6F, 0x1F}), 8, "RPM ACK expected tag 3, 4, or 5"},
        {"value not closed", concat(open, {0x29, 0x55, 0x4E, 0x21, 0x01}), 9, "missing closing tag 4"},
        {"error not closed", concat(open, {0x29, 0x55, 0x5E, 0x91, 0x02, 0x91, 0x20, 0x59, 0x01}), 13,
         "RPM error expected closing tag 5"},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(is_decoding_error(ReadPropertyMultipleACK::decode(c.wire), c.offset, c.message)) << c.name;
    }
}

TEST(ReadPropertyMultipleACK, LimitsResultsAndElements) {
    const Octets result = concat(analog_input_1_wire, {0x1E, 0x1F});
    auto most = ReadPropertyMultipleACK::decode(repeat(result, max_list_items));
    ASSERT_TRUE(most.has_value());
    EXPECT_EQ(most->read_access_results.size(), max_list_items);
    // Each empty result has seven octets, so the expected offset is where the surplus one starts.
    EXPECT_TRUE(is_decoding_error(ReadPropertyMultipleACK::decode(repeat(result, max_list_items + 1)),
                                  result.size() * max_list_items, "RPM ACK exceeds max decoded items"));

    // Uses an error element of eight octets; the limit counts elements whether they carry a value
    // or an error.
    const Octets element = {0x29, 0x55, 0x5E, 0x91, 0x02, 0x91, 0x20, 0x5F};
    const auto with_elements = [&](std::size_t count) {
        return concat(concat(concat(analog_input_1_wire, {0x1E}), repeat(element, count)), {0x1F});
    };
    auto full = ReadPropertyMultipleACK::decode(with_elements(max_list_items));
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->read_access_results[0].results.size(), max_list_items);
    // The count is checked separately from the number of results: a single object with too many
    // elements is refused, at the start of the first one beyond the limit.
    EXPECT_TRUE(is_decoding_error(ReadPropertyMultipleACK::decode(with_elements(max_list_items + 1)),
                                  6 + element.size() * max_list_items, "RPM ACK results exceeds max"));
}

TEST(ReadPropertyMultipleErrorPair, DecodesClassAndCode) {
    // Reading starts at 1 because the caller is expected to have consumed opening tag 5. The
    // decoder itself consumes the closing tag at 5, so next is 6 and the trailing 0xAA remains for
    // whoever reads on.
    auto pair = test::read_at(Octets{0x5E, 0x91, 0x02, 0x91, 0x20, 0x5F, 0xAA}, 1, decode_error_pair);
    ASSERT_TRUE(pair.has_value());
    EXPECT_EQ(pair.value(), (PropertyAccessError{ErrorClass::PROPERTY, ErrorCode{32}}));
    EXPECT_EQ(pair.next, 6U);

    // The widest values that fit 16 bits.
    auto widest = test::read_at(Octets{0x92, 0xFF, 0xFF, 0x92, 0xFF, 0xFF, 0x5F}, 0, decode_error_pair);
    ASSERT_TRUE(widest.has_value());
    EXPECT_EQ(widest.value(), (PropertyAccessError{ErrorClass{0xFFFF}, ErrorCode{0xFFFF}}));
}

TEST(ReadPropertyMultipleErrorPair, RefusesMalformedPairs) {
    struct Case {
        Octets wire;
        std::size_t offset;
        std::string message;
    } cases[] = {
        {{0x21, 0x02, 0x91, 0x20, 0x5F}, 0, "RPM error class: expected application-tagged enumerated"},
        {{0x92, 0x02}, 1, "RPM error truncated at error-class"},
        {{0x93, 0x01, 0x00, 0x00, 0x91, 0x20, 0x5F}, 1, "RPM error class 65536 exceeds u16"},
        {{0x91, 0x02, 0x5E, 0x5F}, 2, "RPM error code: expected application-tagged enumerated"},
        {{0x91, 0x02, 0x92, 0x20}, 3, "RPM error truncated at error-code"},
        {{0x91, 0x02, 0x93, 0x01, 0x00, 0x00, 0x5F}, 3, "RPM error code 65536 exceeds u16"},
        {{0x91, 0x02, 0x91, 0x20, 0x4F}, 4, "RPM error expected closing tag 5"},
        {{0x91, 0x02, 0x91, 0x20, 0x91, 0x01, 0x5F}, 4, "RPM error expected closing tag 5"},
    };
    for (const Case& c : cases) EXPECT_TRUE(is_decoding_error(test::read_at(c.wire, 0, decode_error_pair), c.offset, c.message));
}

}  // namespace
}  // namespace bacnet::read_property_multiple_test
