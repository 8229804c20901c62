/*
 * Checks how object and property references are decoded and encoded, from the bare member sequence
 * up to the forms that wrap or restrict it. The octet constants for the single members are joined
 * into inputs, and their sizes give the expected offsets. The body decoder stops at the first tag
 * it does not take and reports where, whereas the object-property and setpoint decoders must use
 * up their whole input. Error tables pin offset and text together.
 */
#include "bacnet/encoding/references.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace bacnet {

// GoogleTest finds this through argument-dependent lookup when EXPECT_EQ fails. That lookup does
// not reach into the unnamed namespace below, so the function has to stay outside it; without it a
// failure would show raw bytes. Absent members print as "-".
inline void PrintTo(const BACnetDeviceObjectPropertyReference& r, std::ostream* os) {
    *os << to_debug(r.object_identifier) << " " << r.property_identifier.value << " index "
        << (r.property_array_index ? std::to_string(*r.property_array_index) : "-") << " device "
        << (r.device_identifier ? to_debug(*r.device_identifier) : "-");
}

namespace {

using test::fails_with;
using test::Octets;
using test::octets_of;

Error at(std::size_t offset, std::string message) { return Error::decoding(offset, std::move(message)); }

Octets concat(std::initializer_list<Octets> parts) {
    Octets out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const ObjectIdentifier analog_input_1{ObjectType{0}, 1};
const ObjectIdentifier device_5{ObjectType{8}, 5};
const PropertyIdentifier present_value{85};

// The number in each of these four names is the context tag, not the value: index_2 is tag [2]
// holding index 3. The sizes are 5, 2, 2 and 5 octets, so members in order end at 5, 7, 9 and 14.
const Octets object_0{0x0C, 0x00, 0x00, 0x00, 0x01};  // [0] analog-input 1
const Octets property_1{0x19, 0x55};                  // [1] present-value
const Octets index_2{0x29, 0x03};                     // [2] 3
const Octets device_3{0x3C, 0x02, 0x00, 0x00, 0x05};  // [3] device 5

TEST(ReferenceBody, DecodesMembersAndStopsAtOtherTags) {
    struct Case {
        const char* what;
        Octets data;
        BACnetDeviceObjectPropertyReference reference;
        // Where reading stopped. It can lie before the end of the data, because the body has no
        // closing tag of its own and leaves what follows to the caller.
        std::size_t next;
    };
    // Optional members are taken in tag order only: with [3] ahead of [2], decoding ends at 5 + 2
    // + 5 = 12 and the index stays unread. An opening tag 0x2E has the number 2 but is not a
    // primitive member, so it ends the body too. In the wide row a fifth, leading zero octet is
    // accepted, since the limit applies to the value 4294967295 and not to its length.
    const std::vector<Case> cases = {
        {"object and property", concat({object_0, property_1}), {analog_input_1, present_value, {}, {}}, 7},
        {"with index", concat({object_0, property_1, index_2}), {analog_input_1, present_value, 3, {}}, 9},
        {"with device", concat({object_0, property_1, device_3}), {analog_input_1, present_value, {}, device_5}, 12},
        {"all members", concat({object_0, property_1, index_2, device_3}),
         {analog_input_1, present_value, 3, device_5}, 14},
        {"opening [2] is not an index", concat({object_0, property_1, {0x2E, 0x2F}}),
         {analog_input_1, present_value, {}, {}}, 7},
        {"enclosing closing tag", concat({object_0, property_1, {0x0F}}), {analog_input_1, present_value, {}, {}}, 7},
        {"[3] before [2] leaves [2]", concat({object_0, property_1, device_3, index_2}),
         {analog_input_1, present_value, {}, device_5}, 12},
        {"wide members", concat({object_0, {0x1D, 0x05, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}, {0x2A, 0x01, 0x00}}),
         {analog_input_1, PropertyIdentifier{4294967295U}, 256, {}}, 15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The last argument is the name that the decoder puts in front of its own messages, which
        // is why the errors below begin with "Ref: ".
        const auto decoded = test::read_at(c.data, 0, decode_dopr_body, "Ref");
        ASSERT_TRUE(decoded.has_value()) << to_debug(decoded.error());
        EXPECT_EQ(decoded.value(), c.reference);
        EXPECT_EQ(decoded.next, c.next);
    }
}

TEST(ReferenceBody, RefusesMalformedMembers) {
    struct Case {
        const char* what;
        Octets data;
        Error error;
    };
    // A member with a wrong tag or too large a value is reported at its own tag, 5 for [1] and 7
    // for the next one. The zero-length index gives 0 instead, as that message does not count from
    // the start of the input. In 0xF9 the tag number bits are all set, which means that the number
    // follows in another octet; the error names the place of that absent octet, 7 + 1 = 8 or 9 + 1
    // = 10.
    const std::vector<Case> cases = {
        {"[0] of three octets", {0x0B, 0x00, 0x00, 0x01}, at(0, "Ref: expected [0] object-identifier (4 octets)")},
        {"[0] as [1]", {0x1C, 0x00, 0x00, 0x00, 0x01}, at(0, "Ref: expected [0] object-identifier (4 octets)")},
        {"[0] truncated", {0x0C, 0x00, 0x00}, Error::buffer_too_short(5, 3)},
        {"no [1]", object_0, at(5, "tag decode: offset beyond buffer length")},
        {"[1] as [2]", concat({object_0, {0x29, 0x55}}), at(5, "Ref: expected context tag [1]")},
        {"[1] above 32 bits", concat({object_0, {0x1D, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00}}),
         at(5, "Ref: property-identifier exceeds u32")},
        {"[2] above 32 bits", concat({object_0, property_1, {0x2D, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00}}),
         at(7, "Ref: property-array-index exceeds u32")},
        {"[2] of no octets", concat({object_0, property_1, {0x28}}), at(0, "unsigned requires 1-8 bytes, got 0")},
        {"[3] of two octets", concat({object_0, property_1, {0x3A, 0x00, 0x01}}),
         at(7, "Ref: expected [3] device-identifier (4 octets)")},
        // The optional members still need a readable header after the body.
        {"lone extended tag octet", concat({object_0, property_1, {0xF9}}), at(8, "truncated extended tag number")},
        {"lone octet after [2]", concat({object_0, property_1, index_2, {0xF9}}),
         at(10, "truncated extended tag number")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(fails_with(test::read_at(c.data, 0, decode_dopr_body, "Ref"), c.error));
    }
}

// The second reference uses the largest object type and instance, which together fill all 32 bits.
// 65536 needs three octets (0x1B 0x01 0x00 0x00) and 256 needs two, with no leading zeros.
TEST(ReferenceBody, EncodesInFewestOctets) {
    ByteBuffer buffer;
    ASSERT_TRUE(encode_dopr_body(buffer, {analog_input_1, present_value, 3, device_5}).has_value());
    EXPECT_EQ(octets_of(buffer), concat({object_0, property_1, index_2, device_3}));

    buffer.clear();
    ASSERT_TRUE(
        encode_dopr_body(buffer, {ObjectIdentifier{ObjectType{1023}, 4194303}, PropertyIdentifier{65536}, 256, {}})
            .has_value());
    EXPECT_EQ(octets_of(buffer),
              (Octets{0x0C, 0xFF, 0xFF, 0xFF, 0xFF, 0x1B, 0x01, 0x00, 0x00, 0x2A, 0x01, 0x00}));
}

TEST(ObjectPropertyReference, DecodesWholeInputAndRoundTrips) {
    // These two inputs cover the optional index being absent and present; the comparison with the
    // input after encoding is what checks the index itself.
    for (const auto& data : {concat({object_0, property_1}), concat({object_0, property_1, index_2})}) {
        SCOPED_TRACE(testing::PrintToString(data));
        const auto decoded = decode_object_property_reference(data);
        ASSERT_TRUE(decoded.has_value()) << to_debug(decoded.error());
        EXPECT_EQ(decoded->object_identifier, analog_input_1);
        EXPECT_EQ(decoded->property_identifier, present_value);
        ByteBuffer buffer;
        ASSERT_TRUE(encode_object_property_reference(buffer, *decoded).has_value());
        EXPECT_EQ(octets_of(buffer), data);
    }
}

TEST(ObjectPropertyReference, RefusesDeviceAndTrailingContent) {
    const std::string name = "BACnetObjectPropertyReference";
    struct Case {
        const char* what;
        Octets data;
        Error error;
    };
    // The third of these inputs breaks two rules at once, a device member and a trailing octet,
    // and expects the trailing-content error at 12. This fixes the order of the checks: leftover
    // octets first, then the device member, which is reported at 0.
    const std::vector<Case> cases = {
        {"device member", concat({object_0, property_1, device_3}),
         at(0, name + ": [3] device-identifier is not part of this production")},
        {"trailing octet", concat({object_0, property_1, {0x00}}),
         at(7, name + ": trailing content after the reference members")},
        {"trailing octet after a device", concat({object_0, property_1, device_3, {0x00}}),
         at(12, name + ": trailing content after the reference members")},
        {"empty", {}, at(0, "tag decode: offset beyond buffer length")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(fails_with(decode_object_property_reference(c.data), c.error));
    }
}

TEST(SetpointReference, DecodesEnclosedReference) {
    // An opening tag directly followed by its closing tag is the valid form of a setpoint
    // reference that refers to nothing, and it must not be confused with empty input.
    const auto empty = decode_setpoint_reference(Octets{0x0E, 0x0F});
    ASSERT_TRUE(empty.has_value()) << to_debug(empty.error());
    EXPECT_FALSE(empty->reference.has_value());

    const auto full = decode_setpoint_reference(concat({{0x0E}, object_0, property_1, index_2, {0x0F}}));
    ASSERT_TRUE(full.has_value()) << to_debug(full.error());
    EXPECT_EQ(full->reference, (BACnetObjectPropertyReference{analog_input_1, present_value, 3}));
}

TEST(SetpointReference, RefusesOtherShapes) {
    const std::string name = "BACnetSetpointReference";
    struct Case {
        const char* what;
        Octets data;
        Error error;
    };
    // An unclosed reference is reported at 1, just after the opening tag, even though the members
    // inside are complete. The bad property shows the shift of the inner offsets: its tag is octet
    // 6 of the whole input but is reported as 5.
    const std::vector<Case> cases = {
        {"trailing octet", {0x0E, 0x0F, 0x00}, at(2, name + ": trailing content after the closing tag")},
        {"no opening tag", {0x09, 0x01}, at(0, name + ": expected opening tag [0]")},
        {"opening tag 1", {0x1E, 0x1F}, at(0, name + ": expected opening tag [0]")},
        {"not closed", concat({{0x0E}, object_0, property_1}), at(1, "missing closing tag 0")},
        // Offsets inside count from the enclosed contents.
        {"device inside", concat({{0x0E}, object_0, property_1, device_3, {0x0F}}),
         at(0, "BACnetObjectPropertyReference: [3] device-identifier is not part of this production")},
        {"bad property inside", concat({{0x0E}, object_0, {0x29, 0x55}, {0x0F}}),
         at(5, "BACnetObjectPropertyReference: expected context tag [1]")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(fails_with(decode_setpoint_reference(c.data), c.error));
    }
}

TEST(DeviceObjectReference, DecodesAndRoundTrips) {
    struct Case {
        Octets data;
        BACnetDeviceObjectReference reference;
    };
    // The device is optional and comes first, so the decoder has to tell from the first tag, [0]
    // or [1], whether it is there.
    const std::vector<Case> cases = {
        {{0x1C, 0x00, 0x00, 0x00, 0x01}, {std::nullopt, analog_input_1}},
        {{0x0C, 0x02, 0x00, 0x00, 0x05, 0x1C, 0x00, 0x00, 0x00, 0x01}, {device_5, analog_input_1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.data));
        // With the filler octet in front, a decoder that returned the count of octets read instead
        // of an absolute end offset would give 5 or 10 where 6 or 11 is expected.
        Octets data{0x55};  // read from a non-zero offset
        data.insert(data.end(), c.data.begin(), c.data.end());
        const auto decoded = test::read_at(data, 1, decode_device_object_reference);
        ASSERT_TRUE(decoded.has_value()) << to_debug(decoded.error());
        EXPECT_EQ(decoded.value(), c.reference);
        EXPECT_EQ(decoded.next, data.size());
        ByteBuffer buffer;
        ASSERT_TRUE(encode_device_object_reference(buffer, decoded.value()).has_value());
        // The encoder writes the reference alone, so this compares with the row's octets and not
        // with the copy that has the filler in front.
        EXPECT_EQ(octets_of(buffer), c.data);
    }
}

TEST(DeviceObjectReference, RefusesMalformedMembers) {
    struct Case {
        const char* what;
        Octets data;
        Error error;
    };
    // Once a device has been read the object is mandatory, so its absence is an error at 5, where
    // its tag should start. With no [0] in front the same check runs at 0, which is why an
    // application-tagged identifier gets the message about [1]. A truncated object needs 1 + 4 = 5
    // octets.
    const std::vector<Case> cases = {
        {"device of three octets", {0x0B, 0x02, 0x00, 0x05},
         at(0, "device-object reference [0] must contain a 4-octet object identifier")},
        {"device truncated", {0x0C, 0x02, 0x00}, Error::buffer_too_short(5, 3)},
        {"device alone", {0x0C, 0x02, 0x00, 0x00, 0x05}, at(5, "tag decode: offset beyond buffer length")},
        {"object as [2]", {0x0C, 0x02, 0x00, 0x00, 0x05, 0x2C, 0x00, 0x00, 0x00, 0x01},
         at(5, "device-object reference requires object-identifier [1]")},
        {"object of three octets", {0x1B, 0x00, 0x00, 0x01},
         at(0, "device-object reference requires object-identifier [1]")},
        {"object application-tagged", {0xC4, 0x00, 0x00, 0x00, 0x01},
         at(0, "device-object reference requires object-identifier [1]")},
        {"object truncated", {0x1C, 0x00}, Error::buffer_too_short(5, 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(fails_with(test::read_at(c.data, 0, decode_device_object_reference), c.error));
    }
}

}  // namespace
}  // namespace bacnet
