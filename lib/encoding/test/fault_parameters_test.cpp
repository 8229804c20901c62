/*
 * Checks the fault parameter codec for the wire format and for PropertyValue lists, which share
 * one set of result types. Wire cases mostly go through round_trip, but out-of-range is handled
 * separately because its limits are widened to double and written back in that form. The list
 * tests feed some decoded values into encode_fault_parameters and expect the same octets as the
 * wire tests, which ties the two routes together. Refusals pin position and text, and encoder
 * failures must leave the output buffer as it was.
 */
#include "bacnet/encoding/fault_parameters.hpp"

#include "bacnet/encoding/field_readers.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bacnet::fault_parameters_test {
namespace {

using test::is_decoding_error;
using test::is_error;
using test::Octets;
using test::octets_of;
using FP = FaultParameters;
using PV = PropertyValue;

// Decodes `wire` whole and checks that it re-encodes to the same octets.
FP round_trip(const Octets& wire) {
    auto decoded = test::read_at(wire, 0, decode_fault_parameters);
    EXPECT_TRUE(decoded) << (decoded ? "" : decoded.error().message());
    // ASSERT cannot be used in a function with a return value, so a failed decode is recorded
    // above and a default value is returned here.
    if (!decoded) return {};
    EXPECT_EQ(decoded.next, wire.size());
    ByteBuffer out;
    auto written = encode_fault_parameters(out, decoded.value());
    EXPECT_TRUE(written) << (written ? "" : written.error().message());
    // Comparing octets rather than decoded values also catches a field that is lost in decoding,
    // because it would be missing from the output.
    EXPECT_EQ(octets_of(out), wire);
    return decoded.value();
}

PV list(std::vector<PV> items) { return PV::List{std::move(items)}; }
PV u(std::uint64_t v) { return PV::Unsigned{v}; }

// The expected result for the references in this file. Its wire form is 0x0C 0x00800001 0x19 0x55:
// type 2 shifted left by 22 bits plus instance 1, then property 85. The two nullopt members add no
// octets, and in list form they appear as Null.
const BACnetDeviceObjectPropertyReference kAnalogValue1{ObjectIdentifier{ObjectType{2}, 1}, PropertyIdentifier{85},
                                                        std::nullopt, std::nullopt};

TEST(FaultParameterWire, EveryKindRoundTrips) {
    // A single octet: context tag 0 with length zero, so there is neither content nor a closing
    // tag.
    EXPECT_NE(round_trip({0x08}).as<FaultNone>(), nullptr);

    // 0x72 is an application-tagged character string of length 2, and that length includes the
    // leading character set octet. The text is therefore one octet, "a", and 0x73 leaves two for
    // "bc".
    const auto strings = round_trip({0x1E, 0x0E, 0x72, 0x00, 0x61, 0x73, 0x00, 0x62, 0x63, 0x0F, 0x1F});
    ASSERT_NE(strings.as<FaultCharacterString>(), nullptr);
    EXPECT_EQ(strings.as<FaultCharacterString>()->list_of_fault_values, (std::vector<std::string>{"a", "bc"}));

    // vendor 260, type 7, parameters [an application Unsigned 5]
    const auto extended = round_trip({0x2E, 0x0A, 0x01, 0x04, 0x19, 0x07, 0x2E, 0x21, 0x05, 0x2F, 0x2F});
    ASSERT_NE(extended.as<FaultExtended>(), nullptr);
    EXPECT_EQ(extended.as<FaultExtended>()->vendor_id, 260);
    // The vendor takes two octets, 0x0104 = 260, and the type takes one, so the decoder must
    // follow each field's own length.
    EXPECT_EQ(extended.as<FaultExtended>()->extended_fault_type, 7u);
    EXPECT_EQ(extended.as<FaultExtended>()->parameters, (Octets{0x21, 0x05}));

    // The values are application-tagged enumerations (0x91), enclosed by tag 0, and the mode
    // reference follows under tag 1.
    const auto life_safety = round_trip({0x3E, 0x0E, 0x91, 0x03, 0x91, 0x05, 0x0F, 0x1E, 0x0C, 0x00, 0x80, 0x00,
                                         0x01, 0x19, 0x55, 0x1F, 0x3F});
    ASSERT_NE(life_safety.as<FaultLifeSafety>(), nullptr);
    EXPECT_EQ(life_safety.as<FaultLifeSafety>()->list_of_fault_values, (std::vector<std::uint32_t>{3, 5}));
    EXPECT_EQ(life_safety.as<FaultLifeSafety>()->mode_property_reference, kAnalogValue1);

    // List entries use the property state's own context tag: 0x19 is tag 1 with one octet.
    const auto state = round_trip({0x4E, 0x0E, 0x19, 0x01, 0x0F, 0x4F});
    ASSERT_NE(state.as<FaultState>(), nullptr);
    EXPECT_EQ(state.as<FaultState>()->list_of_fault_values.size(), 1u);

    // Status-flags and listed have identical contents, so only the outer tag, 5 here and 7 below,
    // decides which type results.
    const auto flags = round_trip({0x5E, 0x0E, 0x0C, 0x00, 0x80, 0x00, 0x01, 0x19, 0x55, 0x0F, 0x5F});
    ASSERT_NE(flags.as<FaultStatusFlags>(), nullptr);
    EXPECT_EQ(flags.as<FaultStatusFlags>()->status_flags_reference, kAnalogValue1);

    const auto listed = round_trip({0x7E, 0x0E, 0x0C, 0x00, 0x80, 0x00, 0x01, 0x19, 0x55, 0x0F, 0x7F});
    ASSERT_NE(listed.as<FaultListed>(), nullptr);
    EXPECT_EQ(listed.as<FaultListed>()->fault_list_reference, kAnalogValue1);
}

TEST(FaultParameterWire, OutOfRangeWidensAndReencodesAsDouble) {
    // min Unsigned 5, max REAL 2.5
    const Octets wire{0x6E, 0x0E, 0x21, 0x05, 0x0F, 0x1E, 0x44, 0x40, 0x20, 0x00, 0x00, 0x1F, 0x6F};
    // round_trip would fail on this input, since the limits are not written back in the type they
    // arrived in. The minimum is also larger than the maximum, which the decoder accepts without
    // comparing them.
    auto decoded = test::read_at(wire, 0, decode_fault_parameters);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(decoded.next, wire.size());
    const auto* range = decoded.value().as<FaultOutOfRange>();
    ASSERT_NE(range, nullptr);
    EXPECT_EQ(range->min_normal_value, 5.0);
    EXPECT_EQ(range->max_normal_value, 2.5);

    ByteBuffer out;
    ASSERT_TRUE(encode_fault_parameters(out, decoded.value()));
    // 0x55 0x08 is application tag 5 with its length in the following octet. 0x4014 followed by
    // zeros is 5.0 as a double, and 0x4004 followed by zeros is 2.5.
    const Octets doubles{0x6E, 0x0E, 0x55, 0x08, 0x40, 0x14, 0, 0, 0, 0, 0, 0, 0x0F,
                         0x1E, 0x55, 0x08, 0x40, 0x04, 0, 0, 0, 0, 0, 0, 0x1F, 0x6F};
    EXPECT_EQ(octets_of(out), doubles);
    // Doubles are the stable form: once a value has been encoded this way, decoding and encoding
    // it again changes nothing.
    round_trip(doubles);
}

TEST(FaultParameterWire, NormalValueForms) {
    struct Case {
        Octets wire;
        double value;
    };
    // Each accepted application type, Unsigned, Signed, REAL and Double, gives a double. 0xFE
    // under tag 3 is signed and reads as -2. These numbers have exact binary forms, so they can be
    // compared with ==.
    const Case accepted[] = {
        {{0x21, 0x07}, 7.0},
        {{0x31, 0xFE}, -2.0},
        {{0x44, 0x3F, 0xC0, 0x00, 0x00}, 1.5},
        {{0x55, 0x08, 0xC0, 0x24, 0, 0, 0, 0, 0, 0}, -10.0},
    };
    for (const auto& c : accepted) {
        auto decoded = test::read_at(c.wire, 0, decode_fault_normal_value);
        ASSERT_TRUE(decoded) << decoded.error().message();
        EXPECT_EQ(decoded.value(), c.value);
        EXPECT_EQ(decoded.next, c.wire.size());
    }
    // An application BOOLEAN keeps its value in the length bits of the tag, so 0x11 is complete in
    // one octet. It is refused for its type, with a message of its own, and not for being short.
    EXPECT_TRUE(is_decoding_error(test::read_at(Octets{0x11}, 0, decode_fault_normal_value), 0,
                                  "fault-out-of-range min/max-normal-value: BOOLEAN is not a valid alternative"));
    EXPECT_TRUE(is_decoding_error(test::read_at(Octets{0x00}, 0, decode_fault_normal_value), 0,
                                  "fault-out-of-range min/max-normal-value: unexpected application tag 0"));
    EXPECT_TRUE(is_decoding_error(test::read_at(Octets{0x72, 0x00, 0x61}, 0, decode_fault_normal_value), 0,
                                  "fault-out-of-range min/max-normal-value: unexpected application tag 7"));
    // 0x19 is a context tag and 0x0E an opening tag. Both are turned away before the tag number is
    // considered, hence the shared message.
    EXPECT_TRUE(is_decoding_error(test::read_at(Octets{0x19, 0x01}, 0, decode_fault_normal_value), 0,
                                  "fault-out-of-range: min/max-normal-value must be application-tagged"));
    EXPECT_TRUE(is_decoding_error(test::read_at(Octets{0x0E}, 0, decode_fault_normal_value), 0,
                                  "fault-out-of-range: min/max-normal-value must be application-tagged"));
    // The tag promises four octets and two follow. This must surface as a buffer error and not as
    // a wrong type, and only the kind of error is checked.
    auto short_real = test::read_at(Octets{0x44, 0x3F, 0xC0}, 0, decode_fault_normal_value);
    ASSERT_FALSE(short_real);
    EXPECT_NE(short_real.error().as<Error::BufferTooShort>(), nullptr);
}

TEST(FaultParameterWire, Refusals) {
    struct Case {
        Octets wire;
        std::size_t offset;
        std::string message;
    };
    // None is valid only as a primitive with no contents, so 0x09 fails on its length, while the
    // constructed 0x0E is an unknown choice. Errors from a nested limit keep their text but report
    // the offset in the whole input: 2, after the two opening tags. The vendor 0x010000 is 65536,
    // one above the 16-bit maximum.
    const Case cases[] = {
        {{0x09, 0x00}, 0, "BACnetFaultParameter: none [0] NULL must have no contents"},
        {{0x0E, 0x0F}, 0, "BACnetFaultParameter: unknown CHOICE tag [0]"},
        {{0x8E, 0x8F}, 0, "BACnetFaultParameter: unknown CHOICE tag [8]"},
        {{0x21, 0x05}, 0, "BACnetFaultParameter: expected an opening context tag or [0] NULL"},
        {{0x19, 0x05}, 0, "BACnetFaultParameter: expected an opening context tag or [0] NULL"},
        {{0x1F}, 0, "BACnetFaultParameter: expected an opening context tag or [0] NULL"},
        {{0x2E, 0x0B, 0x01, 0x00, 0x00, 0x19, 0x07, 0x2E, 0x2F, 0x2F}, 1, "fault-extended: vendor-id exceeds u16"},
        {{0x2E, 0x09, 0x01, 0x1D, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00, 0x2E, 0x2F, 0x2F},
         3,
         "fault-extended: extended-fault-type exceeds u32"},
        {{0x6E, 0x0E, 0x11, 0x0F}, 2,
         "fault-out-of-range min/max-normal-value: BOOLEAN is not a valid alternative"},
        {{0x6E, 0x0E, 0x00, 0x0F}, 2, "fault-out-of-range min/max-normal-value: unexpected application tag 0"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(is_decoding_error(test::read_at(c.wire, 0, decode_fault_parameters), c.offset, c.message)) << c.message;
    }
    // Truncated inside a choice: no partial record.
    EXPECT_FALSE(test::read_at(Octets{0x4E, 0x0E, 0x19, 0x01}, 0, decode_fault_parameters));
    // The reference and its inner closing tag are complete here; only the outer 0x5F is absent.
    EXPECT_FALSE(test::read_at(Octets{0x5E, 0x0E, 0x0C, 0x00, 0x80, 0x00, 0x01, 0x19, 0x55, 0x0F}, 0, decode_fault_parameters));
}

TEST(FaultParameterWire, ListLimits) {
    // Two opening octets precede the states and each state takes two, so the one past the limit
    // starts at 2 + 2 * 10000 = 20002.
    auto state_list = [](std::size_t count) {
        Octets wire{0x4E, 0x0E};
        for (std::size_t i = 0; i < count; ++i) wire.insert(wire.end(), {0x19, 0x01});
        wire.insert(wire.end(), {0x0F, 0x4F});
        return wire;
    };
    // Exactly 10000 states must still decode, which fixes the limit as inclusive.
    EXPECT_TRUE(test::read_at(state_list(10000), 0, decode_fault_parameters));
    EXPECT_TRUE(is_decoding_error(test::read_at(state_list(10001), 0, decode_fault_parameters), 2 + 2 * 10000,
                                  "fault-state: list-of-fault-values exceeds limit"));

    // No closing tags are added to this input or the next one. The limit error has to be raised on
    // reaching entry 10001, before the decoder looks for the end of the list.
    Octets life_safety{0x3E, 0x0E};
    for (std::size_t i = 0; i < 10001; ++i) life_safety.insert(life_safety.end(), {0x91, 0x01});
    EXPECT_TRUE(is_decoding_error(test::read_at(life_safety, 0, decode_fault_parameters), 2 + 2 * 10000,
                                  "fault-life-safety: list-of-fault-values exceeds limit"));

    Octets strings{0x1E, 0x0E};
    // 0x71 0x00 is a string holding only its character set octet, so the text is empty. Empty
    // strings still count toward the limit, and each entry stays two octets long.
    for (std::size_t i = 0; i < 10001; ++i) strings.insert(strings.end(), {0x71, 0x00});
    EXPECT_TRUE(is_decoding_error(test::read_at(strings, 0, decode_fault_parameters), 2 + 2 * 10000,
                                  "fault-characterstring: list-of-fault-values exceeds limit"));
}

TEST(FaultParameterEncode, RefusesAndAppendsNothing) {
    const Octets prefix{0xAA};
    // Each attempt gets a fresh buffer holding one octet, which must be all that remains
    // afterwards. The result is returned so that the caller can check the error itself.
    auto refused = [&](const FP& parameters) {
        ByteBuffer out;
        out.append(prefix);
        auto written = encode_fault_parameters(out, parameters);
        EXPECT_EQ(octets_of(out), prefix);
        return written;
    };

    // The Encoding error carries the validator's whole display text.
    const Octets unbalanced_parameters{0x0E};
    // Calling the validator directly supplies the expected text, so this test follows any change
    // in its wording. The requirement is that the encoder passes on the same message as an
    // Encoding error.
    auto validation = validate_extended_parameters(unbalanced_parameters, "fault-extended");
    ASSERT_FALSE(validation);
    EXPECT_TRUE(is_error<Error::Encoding>(refused(FP{FaultExtended{1, 2, unbalanced_parameters}}),
                                          validation.error().message()));

    auto bad_object = kAnalogValue1;
    // Ten bits hold object types up to 1023, so 2000 cannot be encoded.
    bad_object.object_identifier = ObjectIdentifier{ObjectType{2000}, 1};
    // The list of values comes before the reference on the wire, so this case would expose an
    // encoder that writes the list and then fails without undoing it.
    EXPECT_FALSE(refused(FP{FaultLifeSafety{{1}, bad_object}}));
    EXPECT_FALSE(refused(FP{FaultListed{bad_object}}));
}

TEST(FaultParameterList, EveryKind) {
    // List counterpart of kAnalogValue1: always four items, with Null in place of the array index
    // and the device.
    const PV reference = list({ObjectIdentifier{ObjectType{2}, 1}, u(85), PV::Null{}, PV::Null{}});

    auto none = FP::decode_property_value(list({u(0)}));
    ASSERT_TRUE(none);
    EXPECT_NE(none->as<FaultNone>(), nullptr);

    // The values form one nested list and are not spread over the outer one; Refusals shows a bare
    // string in that place being rejected.
    auto strings = FP::decode_property_value(list({u(1), list({PV::CharacterString{"a"}, PV::CharacterString{"bc"}})}));
    ASSERT_TRUE(strings) << strings.error().message();
    ByteBuffer out;
    ASSERT_TRUE(encode_fault_parameters(out, *strings));
    // These are the octets that the wire test decodes, so both routes must lead to the same value.
    EXPECT_EQ(octets_of(out), (Octets{0x1E, 0x0E, 0x72, 0x00, 0x61, 0x73, 0x00, 0x62, 0x63, 0x0F, 0x1F}));

    auto extended = FP::decode_property_value(list({u(2), u(260), u(7), PV::OctetString{{0x21, 0x05}}}));
    ASSERT_TRUE(extended) << extended.error().message();
    EXPECT_EQ(extended->as<FaultExtended>()->vendor_id, 260);
    EXPECT_EQ(extended->as<FaultExtended>()->parameters, (Octets{0x21, 0x05}));

    auto life_safety = FP::decode_property_value(list({u(3), list({u(3), u(5)}), reference}));
    ASSERT_TRUE(life_safety) << life_safety.error().message();
    EXPECT_EQ(life_safety->as<FaultLifeSafety>()->list_of_fault_values, (std::vector<std::uint32_t>{3, 5}));
    EXPECT_EQ(life_safety->as<FaultLifeSafety>()->mode_property_reference, kAnalogValue1);

    // Property states arrive as a tag and little-endian octets. {1, 0, 0, 0} is 1, which the
    // encoder shortens to one octet, 0x19 0x01.
    auto state = FP::decode_property_value(list({u(4), list({list({u(1), PV::OctetString{{1, 0, 0, 0}}})})}));
    ASSERT_TRUE(state) << state.error().message();
    // The encoder appends, so the buffer is replaced here; otherwise the string encoding from
    // above would still be in front.
    out = ByteBuffer{};
    ASSERT_TRUE(encode_fault_parameters(out, *state));
    EXPECT_EQ(octets_of(out), (Octets{0x4E, 0x0E, 0x19, 0x01, 0x0F, 0x4F}));

    auto flags = FP::decode_property_value(list({u(5), reference}));
    ASSERT_TRUE(flags) << flags.error().message();
    EXPECT_EQ(flags->as<FaultStatusFlags>()->status_flags_reference, kAnalogValue1);

    // Real and Double may be mixed, and the Real is widened. 1.5 is exact in both types, so the
    // comparison needs no tolerance.
    auto range = FP::decode_property_value(list({u(6), PV::Real{1.5f}, PV::Double{9.25}}));
    ASSERT_TRUE(range) << range.error().message();
    EXPECT_EQ(range->as<FaultOutOfRange>()->min_normal_value, 1.5);
    EXPECT_EQ(range->as<FaultOutOfRange>()->max_normal_value, 9.25);

    auto listed = FP::decode_property_value(list({u(7), reference}));
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_EQ(listed->as<FaultListed>()->fault_list_reference, kAnalogValue1);
}

TEST(FaultParameterList, Refusals) {
    const PV reference = list({ObjectIdentifier{ObjectType{2}, 1}, u(85), PV::Null{}, PV::Null{}});
    struct Case {
        PV value;
        std::size_t offset;
        std::string message;
    };
    // A missing value and a wrong one are told apart by position: without a minimum the offset is
    // 0, while an Unsigned in its place gives 1, its own index. That Unsigned is refused here
    // although the wire form accepts one. For trailing values the offset is the index of the first
    // extra item, such as 3 after both limits. A bad string inside the nested list reports its
    // index there.
    const Case cases[] = {
        {u(6), 0, "Fault_Parameters is not a List"},
        {list({}), 0, "Fault_Parameters list is empty"},
        {list({PV::Real{6}}), 0, "Fault_Parameters tag is not Unsigned"},
        {list({u(8)}), 0, "unknown fault tag 8"},
        {list({u(0), PV::Null{}}), 1, "Fault_Parameters has trailing values"},
        {list({u(1)}), 0, "fault characterstring values missing"},
        {list({u(1), PV::CharacterString{"a"}}), 0, "fault characterstring values missing"},
        {list({u(1), list({PV::CharacterString{"a"}, u(1)})}), 1, "fault value not a string"},
        {list({u(2), u(65536), u(7), PV::OctetString{}}), 1, "Unsigned exceeds u16"},
        {list({u(2), u(1), u(7)}), 2, "extended fault params not octets"},
        {list({u(2), u(1), u(7), PV::Null{}}), 2, "extended fault params not octets"},
        {list({u(3)}), 0, "life-safety fault values missing"},
        {list({u(3), list({PV::Null{}}), reference}), 1, "life-safety value not unsigned"},
        {list({u(3), list({u(4294967296)}), reference}), 1, "life-safety value exceeds u32"},
        {list({u(3), list({u(1)}), reference, PV::Null{}}), 3, "Fault_Parameters has trailing values"},
        {list({u(6)}), 0, "min_normal not a double"},
        {list({u(6), u(1)}), 1, "min_normal not a double"},
        {list({u(6), PV::Real{1}}), 1, "max_normal not a double"},
        {list({u(6), PV::Real{1}, PV::Null{}}), 2, "max_normal not a double"},
        {list({u(6), PV::Real{1}, PV::Double{9}, PV::Null{}}), 3, "Fault_Parameters has trailing values"},
        {list({u(7), reference, reference}), 2, "Fault_Parameters has trailing values"},
    };
    for (const auto& c : cases) {
        // The message is printed on failure because the rows have no other name.
        EXPECT_TRUE(is_decoding_error(FP::decode_property_value(c.value), c.offset, c.message)) << c.message;
    }
}

}  // namespace
}  // namespace bacnet::fault_parameters_test
