/*
 * Exercises the event parameter codec along two independent routes into the same type: tagged
 * octets through decode_event_parameter and encode_event_parameter, and PropertyValue lists
 * through EP::decode. Accepted wire input goes through round_trip, which decodes, re-encodes and
 * compares octets; input whose encoding changes form is checked by hand. Refusal tests are tables
 * that pin both the reported position and the exact message text, so rewording an error or moving
 * where it is raised breaks them. Property states, which appear inside change-of-state lists, are
 * also tested alone through property_state_from_pv.
 */
#include "bacnet/encoding/event_parameters.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bacnet::event_parameters_test {
namespace {

using test::is_decoding_error;
using test::is_error;
using test::Octets;
using test::octets_of;
using EP = BACnetEventParameter;
using PV = PropertyValue;

// Decodes `wire` whole and checks that it re-encodes to the same octets.
EP round_trip(const Octets& wire) {
    // The checks here are EXPECT because gtest's ASSERT macros return without a value and so
    // cannot be used in a function that returns EP. A failed decode is recorded with its message,
    // then a default value is handed back to the caller.
    auto decoded = test::read_at(wire, 0, decode_event_parameter);
    EXPECT_TRUE(decoded) << (decoded ? "" : decoded.error().message());
    if (!decoded) return {};
    // The decoder must consume the whole input; stopping early would leave octets that belong to
    // the choice for whoever reads next.
    EXPECT_EQ(decoded.next, wire.size());
    ByteBuffer out;
    auto written = encode_event_parameter(out, decoded.value());
    EXPECT_TRUE(written) << (written ? "" : written.error().message());
    EXPECT_EQ(octets_of(out), wire);
    return decoded.value();
}

PV list(std::vector<PV> items) { return PV::List{std::move(items)}; }
PV u(std::uint64_t v) { return PV::Unsigned{v}; }
// Carries raw octets in list form: extended parameters, opaque bodies and the data half of a
// property state.
PV octets(Octets v) { return PV::OctetString{std::move(v)}; }

TEST(EventParameterWire, TypedAlgorithmsRoundTrip) {
    // out-of-range: 5 s, low 1.0, high 9.0, deadband 0.5
    const Octets out_of_range{0x5E, 0x09, 0x05, 0x1C, 0x3F, 0x80, 0x00, 0x00, 0x2C, 0x41, 0x10,
                              0x00, 0x00, 0x3C, 0x3F, 0x00, 0x00, 0x00, 0x5F};
    // 0x5E opens context tag 5. Inside, 0x09 is tag 0 with one octet, and 0x1C, 0x2C and 0x3C are
    // tags 1 to 3 with four octets each, so 0x41100000 under tag 2 becomes the high limit 9.0.
    // 0x5F closes the choice.
    const auto range = round_trip(out_of_range);
    // as returns null when another alternative is held, so the ASSERT has to come before the
    // dereferences below it.
    ASSERT_NE(range.as<EP::OutOfRange>(), nullptr);
    EXPECT_EQ(range.as<EP::OutOfRange>()->time_delay, 5u);
    EXPECT_EQ(range.as<EP::OutOfRange>()->high_limit, 9.0f);
    EXPECT_EQ(range.as<EP::OutOfRange>()->deadband, 0.5f);

    // change-of-bitstring: delay 300, bitmask, two values
    const auto bitstring = round_trip({0x0E, 0x0A, 0x01, 0x2C, 0x1A, 0x04, 0xF0, 0x2E, 0x82, 0x04, 0x80,
                                       0x82, 0x04, 0x40, 0x2F, 0x0F});
    // The delay is two octets, 0x012C = 300. A bit string starts with its count of unused bits, so
    // 0x1A 0x04 0xF0 is a four-bit mask; the listed values carry application tag 8 (0x82) instead
    // of a context tag.
    ASSERT_NE(bitstring.as<EP::ChangeOfBitstring>(), nullptr);
    EXPECT_EQ(bitstring.as<EP::ChangeOfBitstring>()->time_delay, 300u);
    ASSERT_EQ(bitstring.as<EP::ChangeOfBitstring>()->list_of_bitstring_values.size(), 2u);
    // The wire octets are 0x04 0x40, but data holds only 0x40: the unused-bit count is kept apart
    // from the bits.
    EXPECT_EQ(bitstring.as<EP::ChangeOfBitstring>()->list_of_bitstring_values[1].data, Octets{0x40});

    // change-of-state: binary-value active, then integer-value -2
    const auto state = round_trip({0x1E, 0x09, 0x00, 0x1E, 0x19, 0x01, 0xF9, 0x29, 0xFE, 0x1F, 0x1F});
    // Both the choice and its inner list use tag 1, so the input ends with 0x1F twice, the first
    // closing the list. Tag 41 does not fit in the high four bits, so it is written as 0xF9
    // followed by 0x29.
    ASSERT_NE(state.as<EP::ChangeOfState>(), nullptr);
    ASSERT_EQ(state.as<EP::ChangeOfState>()->list_of_values.size(), 2u);
    // The single octet 0xFE must be sign-extended; read as unsigned it would give 254.
    EXPECT_EQ(state.as<EP::ChangeOfState>()->list_of_values[1].as<BACnetPropertyStates::Integer>()->value, -2);

    // change-of-value with a bitmask and with an increment
    const auto cov_mask = round_trip({0x2E, 0x09, 0x01, 0x1E, 0x0A, 0x06, 0xC0, 0x1F, 0x2F});
    // The tag inside the criteria selects the variant member: 0x0A is tag 0, a bit string, while
    // the next input uses 0x1C, tag 1, a REAL.
    EXPECT_TRUE(std::holds_alternative<PV::BitString>(cov_mask.as<EP::ChangeOfValue>()->cov_criteria));
    const auto cov_real = round_trip({0x2E, 0x09, 0x01, 0x1E, 0x1C, 0x3F, 0x00, 0x00, 0x00, 0x1F, 0x2F});
    EXPECT_EQ(std::get<float>(cov_real.as<EP::ChangeOfValue>()->cov_criteria), 0.5f);

    // floating-limit: reference analog-value 1 present-value, then three REALs
    const auto floating = round_trip({0x4E, 0x09, 0x0A, 0x1E, 0x0C, 0x00, 0x80, 0x00, 0x01, 0x19, 0x55, 0x1F,
                                      0x2C, 0x3F, 0x80, 0x00, 0x00, 0x3C, 0x40, 0x00, 0x00, 0x00, 0x4C, 0x3F,
                                      0x00, 0x00, 0x00, 0x4F});
    // The reference is nested between 0x1E and 0x1F. Its object identifier packs a 10-bit type
    // above a 22-bit instance, so 0x00800001 is type 2, instance 1, and 0x55 is property 85.
    ASSERT_NE(floating.as<EP::FloatingLimit>(), nullptr);
    EXPECT_EQ(floating.as<EP::FloatingLimit>()->setpoint_reference.object_identifier.instance, 1u);
    EXPECT_EQ(floating.as<EP::FloatingLimit>()->high_diff_limit, 2.0f);

    // extended: vendor 260, type 7, parameters [an application Unsigned 5]
    const auto extended = round_trip({0x9E, 0x0A, 0x01, 0x04, 0x19, 0x07, 0x2E, 0x21, 0x05, 0x2F, 0x9F});
    // Only the octets between 0x2E and 0x2F are kept as parameters. The enclosing tags are not
    // stored, so the encoder has to write them again.
    ASSERT_NE(extended.as<EP::Extended>(), nullptr);
    EXPECT_EQ(extended.as<EP::Extended>()->vendor_id, 260);
    EXPECT_EQ(extended.as<EP::Extended>()->parameters, (Octets{0x21, 0x05}));
}

TEST(EventParameterWire, OpaqueFormsRoundTrip) {
    // 0xF8 is a context tag with length zero whose number follows in the next octet, 0x14 = 20.
    // There is no content, hence the empty body.
    const auto none = round_trip({0xF8, 0x14});
    EXPECT_EQ(none.as<EP::Opaque>()->tag, 20);
    EXPECT_TRUE(none.as<EP::Opaque>()->body.empty());

    // 0x63 is an application-tagged octet string of length 3. It has no context tag number, so the
    // decoder records it under 255, and the encoder must turn 255 back into this form for the
    // round trip to hold.
    const auto octet_string = round_trip({0x63, 0x01, 0x02, 0x03});
    EXPECT_EQ(octet_string.as<EP::Opaque>()->tag, 255);
    EXPECT_EQ(octet_string.as<EP::Opaque>()->body, (Octets{0x01, 0x02, 0x03}));

    // command-failure [3] and unsigned-out-of-range [16] (extended tag form)
    EXPECT_EQ(round_trip({0x3E, 0x09, 0x01, 0x3F}).as<EP::Opaque>()->body, (Octets{0x09, 0x01}));
    // Tag numbers above 14 need an extra octet, in the closing tag as well as the opening one:
    // 0xFE 0x10 and 0xFF 0x10.
    EXPECT_EQ(round_trip({0xFE, 0x10, 0x21, 0x05, 0xFF, 0x10}).as<EP::Opaque>()->tag, 16);

    // the [255]-wrapped form takes everything up to the end of the buffer
    const Octets wrapped{0x00, 0xFE, 0xFF, 0x01, 0x02, 0xFF, 0xFF};
    // Reading starts at offset 1, past an unrelated octet, so offsets inside the decoder must be
    // relative to the buffer and not to the value. round_trip does not fit here because this form
    // is not written back as it was read.
    auto legacy = test::read_at(wrapped, 1, decode_event_parameter);
    ASSERT_TRUE(legacy);
    EXPECT_EQ(legacy.next, wrapped.size());
    EXPECT_EQ(legacy.value().as<EP::Opaque>()->tag, 255);
    EXPECT_EQ(legacy.value().as<EP::Opaque>()->body, (Octets{0x01, 0x02}));
    ByteBuffer out;
    ASSERT_TRUE(encode_event_parameter(out, legacy.value()));
    // The wrapper is dropped on encoding: the two body octets come out as an application-tagged
    // octet string, 0x62 being tag 6 with length 2.
    EXPECT_EQ(octets_of(out), (Octets{0x62, 0x01, 0x02}));
}

TEST(EventParameterWire, Refusals) {
    struct Case {
        Octets wire;
        std::size_t offset;
        std::string message;
    };
    // The offset is that of the tag that caused the refusal. For the oversized delays this is 1,
    // just after the opening tag: 0x0D 0x05 announces five octets, and 0x0100000000 is one more
    // than 32 bits can hold. The legacy form needs 0xFF 0xFF as its last two octets, so a trailing
    // 0x00 after them is refused, as is an input with only one octet left after the opening tag.
    const std::vector<Case> cases{
        {{0xFE, 0xFF, 0x01, 0xFF, 0xFF, 0x00}, 0, "BACnetEventParameter: missing legacy closing tag"},
        {{0xFE, 0xFF, 0xFF}, 0, "BACnetEventParameter: missing legacy closing tag"},
        {{0x21, 0x05}, 0, "BACnetEventParameter: expected a context tag"},
        {{0x6E, 0x6F}, 0, "BACnetEventParameter: context tag [6] is omitted/deprecated/reserved in Clause 21"},
        {{0x79, 0x00}, 0, "BACnetEventParameter: context tag [7] is omitted/deprecated/reserved in Clause 21"},
        {{0xF9, 0x13, 0x00}, 0,
         "BACnetEventParameter: context tag [19] is omitted/deprecated/reserved in Clause 21"},
        {{0x5F}, 0, "BACnetEventParameter: unexpected closing tag"},
        {{0x59, 0x05}, 0, "BACnetEventParameter: invalid primitive alternative"},
        {{0xF9, 0x14, 0x00}, 0, "BACnetEventParameter: invalid primitive alternative"},
        {{0xFE, 0x14, 0xFF, 0x14}, 0, "BACnetEventParameter: none [20] must use primitive NULL form"},
        {{0x5E, 0x1C, 0, 0, 0, 0}, 1, "BACnetEventParameter: expected context tag [0]"},
        {{0x0E, 0x0D, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00}, 1, "change-of-bitstring: time-delay exceeds u32"},
        {{0x1E, 0x0D, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00}, 1, "change-of-state: time-delay exceeds u32"},
        {{0x2E, 0x0D, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00}, 1, "change-of-value: time-delay exceeds u32"},
        {{0x4E, 0x0D, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00}, 1, "floating-limit: time-delay exceeds u32"},
        {{0x5E, 0x0D, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00}, 1, "out-of-range: time-delay exceeds u32"},
        {{0x9E, 0x0B, 0x01, 0x00, 0x00}, 1, "extended: vendor-id exceeds u16"},
        {{0x9E, 0x09, 0x01, 0x1D, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00}, 3, "extended: extended-event-type exceeds u32"},
        {{0x2E, 0x09, 0x01, 0x1E, 0x29, 0x01, 0x1F, 0x2F}, 4, "change-of-value: unexpected cov-criteria tag [2]"},
        {{0x2E, 0x09, 0x01, 0x1E, 0x1F, 0x2F}, 4, "change-of-value: unexpected cov-criteria tag [1]"},
        {{0x1E, 0x09, 0x01, 0x2E}, 3, "BACnetEventParameter: expected opening tag [1]"},
    };
    // The message is streamed as well, since it is what identifies the failing row.
    for (const auto& c : cases) {
        EXPECT_TRUE(is_decoding_error(test::read_at(c.wire, 0, decode_event_parameter), c.offset, c.message)) << c.message;
    }
    // an OCTET STRING running past the end
    EXPECT_TRUE(test::fails_with(test::read_at(Octets{0x63, 0x01}, 0, decode_event_parameter), Error::buffer_too_short(4, 2)));
}

// A change-of-state list of `count` binary-value states.
Octets change_of_state_with(std::size_t count) {
    // The header is four octets and each state adds two, so the state with zero-based index n
    // starts at 4 + 2 * n. ListLimit relies on this to work out its error offset.
    Octets wire{0x1E, 0x09, 0x00, 0x1E};
    for (std::size_t i = 0; i < count; ++i) wire.insert(wire.end(), {0x19, 0x01});
    wire.insert(wire.end(), {0x1F, 0x1F});
    return wire;
}

TEST(EventParameterWire, ListLimit) {
    // 10000 entries is the largest accepted list, so both sides of the boundary are tested.
    auto full = test::read_at(change_of_state_with(10000), 0, decode_event_parameter);
    ASSERT_TRUE(full);
    EXPECT_EQ(full.value().as<EP::ChangeOfState>()->list_of_values.size(), 10000u);
    // The error points at the first state beyond the limit, index 10000, at offset 4 + 20000 =
    // 20004.
    EXPECT_TRUE(is_decoding_error(test::read_at(change_of_state_with(10001), 0, decode_event_parameter), 4 + 2 * 10000,
                                  "change-of-state: list-of-values exceeds limit"));
}

TEST(EventParameterEncode, RefusesAndAppendsNothing) {
    // All the refusals below share this buffer, which already holds one octet. An encoder that
    // cleared the buffer on failure would be caught just like one that left partial output behind.
    ByteBuffer out;
    out.put_u8(0xAA);
    const Octets before{0xAA};

    // An opaque value can be built with any tag number, so the encoder has to check it. Tag 12 is
    // refused here, and so is 5, which has its own typed alternative, OutOfRange.
    EXPECT_TRUE(is_error<Error::Encoding>(encode_event_parameter(out, EP{EP::Opaque{12, {0x21, 0x05}}}),
                                          "BACnetEventParameter: tag [12] cannot use an opaque constructed body"));
    EXPECT_TRUE(is_error<Error::Encoding>(encode_event_parameter(out, EP{EP::Opaque{5, {}}}),
                                          "BACnetEventParameter: tag [5] cannot use an opaque constructed body"));
    // a body that is not a whole TLV sequence
    EXPECT_TRUE(is_error<Error::Encoding>(encode_event_parameter(out, EP{EP::Opaque{16, {0x22, 0x05}}}),
                                          "buffer too short: need 3 bytes, have 2"));
    // extended parameters that do not pass validation
    auto bad_extended = encode_event_parameter(out, EP{EP::Extended{1, 2, {0x2E}}});
    // The parameters are a lone opening tag, 0x2E, with no closing tag to match.
    ASSERT_FALSE(bad_extended);
    EXPECT_EQ(bad_extended.error().kind(), ErrorKind::Encoding);
    // a reference whose object type exceeds 10 bits
    EP::FloatingLimit floating;
    // Type 2000 is above 1023, the largest value ten bits can hold. The time delay precedes the
    // reference on the wire, so this failure comes after a field that could already have been
    // written.
    floating.setpoint_reference.object_identifier = ObjectIdentifier{ObjectType{2000}, 1};
    EXPECT_FALSE(encode_event_parameter(out, EP{floating}));
    // A single comparison covers every refusal above, because nothing has been appended
    // successfully yet.
    EXPECT_EQ(octets_of(out), before);

    // The same buffer still works after the failures, and the encoding is added behind the
    // existing octet.
    ASSERT_TRUE(encode_event_parameter(out, EP{EP::Opaque{16, {0x21, 0x05}}}));
    EXPECT_EQ(octets_of(out), (Octets{0xAA, 0xFE, 0x10, 0x21, 0x05, 0xFF, 0x10}));
}

TEST(EventParameterList, TypedChoices) {
    // In list form the first item is the choice tag and the fields follow in order without tags of
    // their own. Real, Double and Unsigned are all accepted for the limits and the deadband, and
    // each ends up as a float.
    auto range = EP::decode(list({u(5), u(10), PV::Real{1}, PV::Double{9}, u(2)}));
    ASSERT_TRUE(range) << range.error().message();
    const auto* r = range->as<EP::OutOfRange>();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->time_delay, 10u);
    EXPECT_EQ(r->high_limit, 9.0f);
    EXPECT_EQ(r->deadband, 2.0f);

    // A reference is a nested list of exactly four values: object, property, array index, device.
    // Null holds the place of an absent array index or device, so the positions do not shift.
    const PV reference = list({ObjectIdentifier{ObjectType{2}, 7}, u(85), PV::Null{}, ObjectIdentifier{ObjectType{8}, 9}});
    auto floating = EP::decode(list({u(4), u(1), reference, PV::Real{1}, PV::Real{2}, PV::Real{3}}));
    ASSERT_TRUE(floating) << floating.error().message();
    EXPECT_FALSE(floating->as<EP::FloatingLimit>()->setpoint_reference.property_array_index);
    EXPECT_EQ(floating->as<EP::FloatingLimit>()->setpoint_reference.device_identifier->instance, 9u);

    // The mask and the listed values are separate arguments: the first BitString is the mask, and
    // the nested list holds the values to compare with.
    auto bitstring = EP::decode(list({u(0), u(3), PV::BitString{4, {0xF0}}, list({PV::BitString{0, {0x01}}})}));
    ASSERT_TRUE(bitstring);
    EXPECT_EQ(bitstring->as<EP::ChangeOfBitstring>()->list_of_bitstring_values.size(), 1u);

    // No tag marks the criteria in list form; the type of the value decides, so a Real becomes the
    // increment.
    auto cov = EP::decode(list({u(2), u(3), PV::Real{0.25f}}));
    ASSERT_TRUE(cov);
    EXPECT_EQ(std::get<float>(cov->as<EP::ChangeOfValue>()->cov_criteria), 0.25f);

    // A state is itself a list of tag and data, which is why three lists are nested here. Its data
    // is little-endian, so {1, 0, 0, 0} is 1.
    auto state = EP::decode(list({u(1), u(3), list({list({u(1), octets({1, 0, 0, 0})})})}));
    ASSERT_TRUE(state);
    EXPECT_EQ(state->as<EP::ChangeOfState>()->list_of_values[0].as<BACnetPropertyStates::Enumerated>()->value, 1u);

    auto extended = EP::decode(list({u(9), u(260), u(7), octets({0x2E})}));
    ASSERT_TRUE(extended);  // the parameters are examined only by the encoder
    EXPECT_EQ(extended->as<EP::Extended>()->vendor_id, 260);

    // A tag with nothing after it gives an opaque value with no body. This route also accepts 6,
    // which the wire decoder refuses, and 12, which the encoder refuses with a body.
    for (std::uint8_t tag : {6, 12, 20, 255}) {
        auto empty = EP::decode(list({u(tag)}));
        ASSERT_TRUE(empty);
        EXPECT_EQ(empty->as<EP::Opaque>()->tag, tag);
    }
    auto body = EP::decode(list({u(16), octets({0x21, 0x05})}));
    ASSERT_TRUE(body);
    EXPECT_EQ(body->as<EP::Opaque>()->body, (Octets{0x21, 0x05}));
}

TEST(EventParameterList, Refusals) {
    // A valid reference, needed to reach the checks on the fields that come after it.
    const PV good_reference = list({ObjectIdentifier{ObjectType{2}, 7}, u(85), PV::Null{}, PV::Null{}});
    struct Case {
        PV value;
        std::size_t position;
        std::string message;
    };
    // The position is not simply a list index. A Boolean at index 3 where a Real belongs reports
    // 2, the number of fields already read after the tag, while an Unsigned of 65536 at index 1
    // reports 1. Errors inside a reference give the index within that reference, 0 to 3. Trailing
    // values report the count of fields consumed, 4 for out-of-range.
    const std::vector<Case> cases{
        {u(5), 0, "Event_Parameters is not a List"},
        {list({}), 0, "Event_Parameters list is empty"},
        {list({PV::Real{5}}), 0, "Event_Parameters tag is not Unsigned"},
        {list({u(256)}), 0, "Event_Parameters tag exceeds 255"},
        {list({u(5), u(10), PV::Real{1}, PV::Real{9}, PV::Real{0.5f}, PV::Real{0}}), 4,
         "Event_Parameters has trailing values"},
        {list({u(5), u(10), PV::Real{1}, PV::Boolean{true}}), 2, "expected Real"},
        {list({u(5)}), 0, "expected Unsigned"},
        {list({u(5), u(0x100000000)}), 1, "Unsigned exceeds u32"},
        {list({u(9), u(65536), u(1), octets({})}), 1, "Unsigned exceeds u16"},
        {list({u(9), u(1), u(1)}), 2, "extended parameters not octets"},
        {list({u(2), u(1), PV::Double{1}}), 1, "invalid cov-criteria"},
        {list({u(2), u(1)}), 1, "invalid cov-criteria"},
        {list({u(16), u(1)}), 1, "opaque payload not octets"},
        {list({u(16), octets({}), octets({})}), 1, "Event_Parameters has trailing values"},
        {list({u(0), u(1), u(1)}), 1, "expected BitString"},
        {list({u(0), u(1), PV::BitString{0, {}}, u(1)}), 2, "expected list of bitstrings"},
        {list({u(0), u(1), PV::BitString{0, {}}, list({PV::BitString{0, {}}, u(1)})}), 0, "expected BitString"},
        {list({u(1), u(1), u(1)}), 1, "expected list of property states"},
        {list({u(4), u(1), u(1)}), 1, "expected device object property reference"},
        {list({u(4), u(1), list({u(1)})}), 2, "device object property reference must contain exactly four values"},
        {list({u(4), u(1), list({u(2), u(85), PV::Null{}, PV::Null{}})}), 0, "reference object id missing"},
        {list({u(4), u(1), list({ObjectIdentifier{}, PV::Null{}, PV::Null{}, PV::Null{}})}), 1,
         "reference property id missing"},
        {list({u(4), u(1), list({ObjectIdentifier{}, u(0x100000000), PV::Null{}, PV::Null{}})}), 1,
         "reference property id exceeds u32"},
        {list({u(4), u(1), list({ObjectIdentifier{}, u(85), PV::Real{1}, PV::Null{}})}), 2,
         "reference array index invalid"},
        {list({u(4), u(1), list({ObjectIdentifier{}, u(85), u(0x100000000), PV::Null{}})}), 2,
         "reference array index exceeds u32"},
        {list({u(4), u(1), list({ObjectIdentifier{}, u(85), PV::Null{}, u(1)})}), 3, "reference device id invalid"},
        {list({u(4), u(1), good_reference, PV::Real{1}, PV::Real{2}}), 4, "expected Real"},
        // a property-state error inside the list is returned unchanged
        {list({u(1), u(1), list({list({u(1), octets({1})})})}), 1, "property state data wrong length"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(is_decoding_error(EP::decode(c.value), c.position, c.message)) << c.message;
    }
}

TEST(EventParameterList, PropertyStates) {
    using States = BACnetPropertyStates;
    // Enumerated carries its tag with the number, so the same value under two different tags is
    // two different states.
    auto enumerated = [](PropertyStateTag tag, std::uint32_t value) { return States{States::Enumerated{tag, value}}; };
    struct Good {
        PV value;
        States want;
    };
    // Byte order depends on the tag and on the form. {0x02, 0x01, 0, 0} under tag 14 and {0x01,
    // 0x02} under tag 19 both mean 0x102. A third item of false marks a typed state with four
    // little-endian octets, while true marks a constructed proprietary one. Tag 41 is signed and
    // big-endian, so 0xFF7F is -129, and 0x0080 needs its leading zero to stay positive.
    const std::vector<Good> good{
        {list({u(0), octets({1})}), States{States::Boolean{true}}},
        // little-endian four octets: tags 1 to 18, 38 to 40, 42, and every three-item form
        {list({u(1), octets({1, 0, 0, 0})}), enumerated(PropertyStateTag::binary_value, 1)},
        {list({u(14), octets({0x02, 0x01, 0, 0})}), enumerated(PropertyStateTag::restart_reason, 0x102)},
        {list({u(18), octets({3, 0, 0, 0})}), enumerated(PropertyStateTag::door_status, 3)},
        {list({u(38), octets({1, 0, 0, 0})}), enumerated(PropertyStateTag::lighting_in_progress, 1)},
        {list({u(42), octets({2, 0, 0, 0})}), enumerated(PropertyStateTag::binary_lighting_value, 2)},
        {list({u(21), octets({3, 0, 0, 0}), PV::Boolean{false}}), enumerated(PropertyStateTag::lock_status, 3)},
        // big-endian one to four octets
        {list({u(19), octets({0x01, 0x02})}), enumerated(PropertyStateTag::door_value, 0x102)},
        {list({u(43), octets({4})}), enumerated(PropertyStateTag::timer_state, 4)},
        {list({u(41), octets({0xFF, 0x7F})}), States{States::Integer{-129}}},
        {list({u(41), octets({0x80})}), States{States::Integer{-128}}},
        {list({u(41), octets({0x00, 0x80})}), States{States::Integer{128}}},
        {list({u(63), octets({0x01, 0x85, 0x19, 0x65})}),
         States{*BACnetExtendedPropertyState::from_encoded(25500005)}},
        {list({u(64), octets({0xAB})}), States{*BACnetProprietaryPropertyState::primitive(64, {0xAB})}},
        {list({u(200), octets({0x21, 0x01}), PV::Boolean{true}}),
         States{*BACnetProprietaryPropertyState::constructed(200, {0x21, 0x01})}},
    };
    for (const auto& g : good) {
        auto state = property_state_from_pv(g.value);
        // The ASSERT protects the dereference on the next line and ends the test at the first row
        // that fails to decode.
        ASSERT_TRUE(state) << to_debug(g.value) << ": " << state.error().message();
        EXPECT_EQ(*state, g.want) << to_debug(g.value);
    }

    struct Bad {
        PV value;
        std::size_t position;
        std::string message;
    };
    // Position 0 blames the tag or the list as a whole, and 1 blames the data or marker. Order
    // matters where two faults meet: tag 300 with non-octet data reports the data first. Signed
    // data must use the fewest octets, so 0x007F is refused because 0x7F alone means 127. With a
    // false marker, tag 19 needs four octets although it takes one to four without it.
    const std::vector<Bad> bad{
        {u(1), 0, "property state is not a List"},
        {list({}), 0, "property state list empty"},
        {list({PV::Real{1}, octets({1})}), 0, "property state tag not Unsigned"},
        {list({u(1)}), 1, "property state data not octets"},
        {list({u(1), u(1)}), 1, "property state data not octets"},
        {list({u(1), octets({1, 0, 0, 0}), u(1)}), 1, "property state data not octets"},
        {list({u(300), u(1)}), 1, "property state data not octets"},
        {list({u(300), octets({1})}), 0, "property state tag exceeds u8"},
        {list({u(64), octets({1}), PV::Boolean{false}}), 1, "unexpected typed property state marker"},
        {list({u(5), octets({1, 0, 0, 0}), PV::Boolean{true}}), 0,
         "constructed property state requires a proprietary tag"},
        {list({u(255), octets({1}), PV::Boolean{true}}), 0, "constructed property state requires a proprietary tag"},
        {list({u(26), octets({1})}), 0, "property state tag 26 is reserved"},
        {list({u(255), octets({1})}), 0, "property state tag 255 is reserved"},
        {list({u(0), octets({2})}), 1, "property state Boolean must be 0 or 1"},
        {list({u(0), octets({0, 0})}), 1, "property state Boolean must be 0 or 1"},
        {list({u(41), octets({0x00, 0x7F})}), 1, "property state signed data is not canonical"},
        {list({u(41), octets({0xFF, 0x80})}), 1, "property state signed data is not canonical"},
        {list({u(14), octets({1})}), 1, "property state data wrong length"},
        {list({u(19), octets({})}), 1, "property state data wrong length"},
        {list({u(19), octets({1, 2, 3, 4, 5})}), 1, "property state data wrong length"},
        {list({u(19), octets({1}), PV::Boolean{false}}), 1, "property state data wrong length"},
    };
    for (const auto& b : bad) {
        EXPECT_TRUE(is_decoding_error(property_state_from_pv(b.value), b.position, b.message)) << b.message;
    }
}

}  // namespace
}  // namespace bacnet::event_parameters_test
