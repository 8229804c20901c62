/*
 * Tests the codec for property states, which works on whole tagged elements and not on bare
 * contents. The small builders at the top make the expected states, and read_at runs
 * decode_property_state from a chosen offset and returns the value with the position behind it.
 * Accepted elements are decoded, compared and encoded again, while refused ones are matched
 * against an expected Error. The remaining tests cover the limits kept by the extended and
 * proprietary state factories and the number that as_u32 draws from a state.
 */
#include "bacnet/encoding/property_states.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace bacnet::property_states_test {
namespace {

using test::fails_with;
using test::is_decoding_error;
using test::Octets;
using test::octets_of;
using States = BACnetPropertyStates;

Error at(std::size_t offset, std::string message) { return Error::decoding(offset, std::move(message)); }

States enumerated(PropertyStateTag tag, std::uint32_t value) { return States{States::Enumerated{tag, value}}; }

// Goes through create, so the pair must be one that it accepts: a refusal is recorded by EXPECT,
// but the result is still dereferenced.
States extended(std::uint32_t tag, std::uint32_t value) {
    auto state = BACnetExtendedPropertyState::create(tag, value);
    EXPECT_TRUE(state.has_value());
    return States{*state};
}

// For the constructed form, contents is the body alone; the opening and closing tags are added
// when encoding. The test of refused bodies relies on create accepting a malformed body.
States proprietary(std::uint8_t tag, Octets contents, bool constructed) {
    auto state = BACnetProprietaryPropertyState::create(tag, std::move(contents), constructed);
    EXPECT_TRUE(state.has_value());
    return States{*state};
}

TEST(PropertyStates, DecodesEveryKindAndEncodesItBack) {
    struct Case {
        const char* what;
        Octets data;
        States state;
        Octets encoded;  // empty: the same as `data`
    };
    // Extended states pack two numbers as tag * 100000 + value: 255 and 0 give 25500000, which is
    // 0x01851960, and 42949 with 67295 gives exactly 0xFFFFFFFF. Numbers with leading zeros are
    // accepted but encoded again in the fewest octets, so 0x1A 0x00 0x00 comes back as 0x19 0x00;
    // such rows fill encoded.
    const std::vector<Case> cases = {
        {"boolean true", {0x09, 0x01}, States{States::Boolean{true}}, {}},
        {"boolean false", {0x09, 0x00}, States{States::Boolean{false}}, {}},
        {"binary-value 0", {0x19, 0x00}, enumerated(PropertyStateTag::binary_value, 0), {}},
        {"binary-value with a leading zero", {0x1A, 0x00, 0x00}, enumerated(PropertyStateTag::binary_value, 0),
         {0x19, 0x00}},
        {"unsigned-value", {0xB9, 0x05}, enumerated(PropertyStateTag::unsigned_value, 5), {}},
        {"restart-reason, last one-octet tag number", {0xEA, 0x01, 0x00},
         enumerated(PropertyStateTag::restart_reason, 256), {}},
        {"audit-operation, extended tag number", {0xF9, 0x3C, 0x02}, enumerated(PropertyStateTag::audit_operation, 2),
         {}},
        {"u32 maximum", {0xAC, 0xFF, 0xFF, 0xFF, 0xFF}, enumerated(PropertyStateTag::units, 0xFFFFFFFF), {}},
        {"u32 in eight octets", {0xAD, 0x08, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF},
         enumerated(PropertyStateTag::units, 0xFFFFFFFF), {0xAC, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"integer -1", {0xF9, 0x29, 0xFF}, States{States::Integer{-1}}, {}},
        {"integer -32768", {0xFA, 0x29, 0x80, 0x00}, States{States::Integer{-32768}}, {}},
        {"integer 128", {0xFA, 0x29, 0x00, 0x80}, States{States::Integer{128}}, {}},
        {"extended, smallest number", {0xFC, 0x3F, 0x01, 0x85, 0x19, 0x60}, extended(255, 0), {}},
        {"extended, largest number", {0xFC, 0x3F, 0xFF, 0xFF, 0xFF, 0xFF}, extended(42949, 67295), {}},
        {"proprietary, empty", {0xF8, 0x40}, proprietary(64, {}, false), {}},
        {"proprietary 254", {0xFA, 0xFE, 0xAB, 0xCD}, proprietary(254, {0xAB, 0xCD}, false), {}},
        {"proprietary, constructed", {0xFE, 0x40, 0x21, 0x05, 0xFF, 0x40}, proprietary(64, {0x21, 0x05}, true), {}},
        {"proprietary, constructed and nested", {0xFE, 0x41, 0x0E, 0x19, 0x01, 0x0F, 0xFF, 0x41},
         proprietary(65, {0x0E, 0x19, 0x01, 0x0F}, true), {}},
        {"proprietary, constructed and empty", {0xFE, 0x40, 0xFF, 0x40}, proprietary(64, {}, true), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Behind a prefix and followed by another element.
        Octets data{0x00};
        data.insert(data.end(), c.data.begin(), c.data.end());
        // 0x21 announces a contents octet that is not there, so a decoder that went on to read
        // this element would fail.
        data.push_back(0x21);
        const auto decoded = test::read_at(data, 1, decode_property_state);
        ASSERT_TRUE(decoded.has_value()) << to_debug(decoded.error());
        EXPECT_EQ(decoded.value(), c.state);
        // The position counts from the start of data, hence the 1 for the prefix; for constructed
        // states it lies behind the closing tag.
        EXPECT_EQ(decoded.next, 1 + c.data.size());

        ByteBuffer buffer;
        ASSERT_TRUE(encode_property_state(buffer, c.state).has_value());
        EXPECT_EQ(octets_of(buffer), c.encoded.empty() ? c.data : c.encoded);
    }
}

TEST(PropertyStates, RefusesMalformedStates) {
    struct Case {
        const char* what;
        Octets data;
        Error error;
    };
    // The rows fix the order of the checks too. Length comes before the reserved tags: 0xF9 0x1A
    // needs 3 octets and has 2, so it is too short and not reserved. A number beyond 32 bits is
    // reported at its first contents octet, offset 2 behind 0x1D 0x05 and 3 behind 0xFD 0x3F 0x05.
    // 0x0185195F is 25499999, one below 255 * 100000, so its tag part is 254.
    const std::vector<Case> cases = {
        {"boolean 2", {0x09, 0x02}, at(1, "BACnetPropertyStates boolean-value must be 0 or 1, got 2")},
        {"boolean of two octets", {0x0A, 0x00, 0x01},
         at(0, "BACnetPropertyStates boolean-value: expected 1 contents octet, got 2")},
        {"boolean of no octets", {0x08}, at(0, "BACnetPropertyStates boolean-value: expected 1 contents octet, got 0")},
        {"reserved 26", {0xF9, 0x1A, 0x00}, at(0, "BACnetPropertyStates context tag 26 is reserved")},
        {"reserved 29, empty", {0xF8, 0x1D}, at(0, "BACnetPropertyStates context tag 29 is reserved")},
        {"reserved 35", {0xF9, 0x23, 0x01}, at(0, "BACnetPropertyStates context tag 35 is reserved")},
        {"reserved 61", {0xFA, 0x3D, 0x01, 0x02}, at(0, "BACnetPropertyStates context tag 61 is reserved")},
        {"reserved 62", {0xF9, 0x3E, 0x00}, at(0, "BACnetPropertyStates context tag 62 is reserved")},
        {"tag 255, refused by the header decoder", {0xF9, 0xFF, 0x00}, at(1, "invalid extended tag number 255")},
        {"application tag", {0x21, 0x05}, at(0, "BACnetPropertyStates: expected a context tag")},
        {"closing tag", {0x1F}, at(0, "BACnetPropertyStates: expected a context tag")},
        {"opening tag 5", {0x5E, 0x21, 0x05, 0x5F},
         at(0, "BACnetPropertyStates: constructed form requires a proprietary tag")},
        {"opening tag 63", {0xFE, 0x3F, 0xFF, 0x3F},
         at(0, "BACnetPropertyStates: constructed form requires a proprietary tag")},
        {"extended below 255 x 100000", {0xFC, 0x3F, 0x01, 0x85, 0x19, 0x5F},
         at(0, "extended property-state tag must exceed 254")},
        {"enumerated beyond u32", {0x1D, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00},
         at(2, "BACnetPropertyStates: contents exceed u32")},
        {"extended beyond u32", {0xFD, 0x3F, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00},
         at(3, "BACnetPropertyStates: contents exceed u32")},
        {"enumerated of no octets", {0x18}, at(0, "unsigned requires 1-8 bytes, got 0")},
        {"integer with a redundant sign octet", {0xFA, 0x29, 0xFF, 0x80},
         at(0, "signed contains a redundant sign octet")},
        {"integer of five octets", {0xFD, 0x29, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00},
         at(0, "signed requires 1-4 bytes, got 5")},
        {"contents beyond the data", {0x1A, 0x00}, Error::buffer_too_short(3, 2)},
        {"reserved tag checked after length", {0xF9, 0x1A}, Error::buffer_too_short(3, 2)},
        {"constructed, malformed body", {0xFE, 0x40, 0x12, 0xFF, 0x40},
         at(0, "application BOOLEAN L/V/T must be 0 or 1")},
        {"constructed, no closing tag", {0xFE, 0x40, 0x21, 0x05}, at(2, "missing closing tag 64")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(fails_with(test::read_at(c.data, 0, decode_property_state), c.error));
    }
}

TEST(PropertyStates, RefusesAConstructedBodyBeforeAppending) {
    // Bodies that would break the nesting: 0x21 lacks its contents octet, 0x4F is a closing tag
    // with no opening one, and 0x0E opens tag 0 without closing it.
    for (const Octets& body : {Octets{0x21}, Octets{0x4F}, Octets{0x0E, 0x19, 0x01}}) {
        SCOPED_TRACE(testing::PrintToString(body));
        ByteBuffer buffer;
        buffer.put_u8(0xAA);
        EXPECT_FALSE(encode_property_state(buffer, proprietary(64, body, true)).has_value());
        // The body has to be checked before the opening tag is written, or a half-finished element
        // would stay in the buffer.
        EXPECT_EQ(octets_of(buffer), Octets{0xAA});
    }
    // The same octets as a primitive proprietary state travel as they are.
    ByteBuffer buffer;
    ASSERT_TRUE(encode_property_state(buffer, proprietary(64, {0x4F}, false)).has_value());
    EXPECT_EQ(octets_of(buffer), (Octets{0xF9, 0x40, 0x4F}));
}

TEST(PropertyStates, ExtendedStateLimits) {
    struct Case {
        std::uint32_t tag;
        std::uint32_t value;
        const char* refusal;  // null: accepted
    };
    // The value must stay below 100000, or 255 with 100000 would encode to the same number as 256
    // with 0. The sum must fit 32 bits: 42949 * 100000 + 67296 is 2^32, one too many. The tag's
    // lower limit is checked first, as 254 with 100000 shows, and the huge tag 0xFFFFFFFF must be
    // refused and not wrap around to a small product.
    const std::vector<Case> cases = {
        {255, 0, nullptr},
        {42949, 67295, nullptr},
        {254, 0, "extended property-state tag must exceed 254"},
        {254, 100000, "extended property-state tag must exceed 254"},
        {255, 100000, "extended property-state value must be below 100000"},
        {42949, 67296, "extended property-state value exceeds u32"},
        {42950, 0, "extended property-state value exceeds u32"},
        {0xFFFFFFFF, 99999, "extended property-state value exceeds u32"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.tag << ", " << c.value);
        const auto state = BACnetExtendedPropertyState::create(c.tag, c.value);
        if (c.refusal != nullptr) {
            EXPECT_TRUE(is_decoding_error(state, 0, c.refusal));
            continue;
        }
        ASSERT_TRUE(state.has_value());
        EXPECT_EQ(state->tag(), c.tag);
        EXPECT_EQ(state->value(), c.value);
        EXPECT_EQ(BACnetExtendedPropertyState::from_encoded(state->encoded()), state);
    }
    // 30000007 / 100000 is 300 with remainder 7.
    const auto split = BACnetExtendedPropertyState::from_encoded(30000007);
    ASSERT_TRUE(split.has_value());
    EXPECT_EQ(split->tag(), 300U);
    EXPECT_EQ(split->value(), 7U);
    // 254 * 100000 + 99999, the largest packed number whose tag part is still too small.
    EXPECT_TRUE(is_decoding_error(BACnetExtendedPropertyState::from_encoded(25499999), 0,
                                  "extended property-state tag must exceed 254"));
}

TEST(PropertyStates, ProprietaryTagRange) {
    // 63 and 255 lie just outside the range 64 to 254, and both factories must refuse them.
    for (const std::uint8_t tag : {0, 63, 255}) {
        // Widened so that the trace prints a number; a uint8_t would be streamed as a character.
        SCOPED_TRACE(int{tag});
        EXPECT_TRUE(is_decoding_error(BACnetProprietaryPropertyState::primitive(tag, {0x01}), 0,
                                      "proprietary property-state tag must be in 64..=254"));
        EXPECT_TRUE(is_decoding_error(BACnetProprietaryPropertyState::constructed(tag, {}), 0,
                                      "proprietary property-state tag must be in 64..=254"));
    }
    const auto state = BACnetProprietaryPropertyState::constructed(254, {0x21, 0x05});
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->tag(), 254);
    EXPECT_TRUE(state->is_constructed());
    EXPECT_EQ(Octets(state->contents().begin(), state->contents().end()), (Octets{0x21, 0x05}));
}

TEST(PropertyStates, AsU32) {
    struct Case {
        const char* what;
        States state;
        std::optional<std::uint32_t> number;
    };
    // An extended state yields its value part, 7, and not the packed 30000007. Primitive
    // proprietary contents are read as a big-endian number whose size decides, not the octet
    // count: five octets ending in 1 give 1, while 0x01 and four zeros is 2^32 and gives nothing.
    // Negative integers, empty contents and constructed bodies have no number, so a missing value
    // stays distinct from 0.
    const std::vector<Case> cases = {
        {"true", States{States::Boolean{true}}, 1},
        {"false", States{States::Boolean{false}}, 0},
        {"enumerated", enumerated(PropertyStateTag::life_safety_state, 7), 7},
        {"integer 5", States{States::Integer{5}}, 5},
        {"integer -1", States{States::Integer{-1}}, std::nullopt},
        {"extended: the value part", extended(300, 7), 7},
        {"proprietary with leading zeros", proprietary(64, {0x00, 0x00, 0x00, 0x00, 0x01}, false), 1},
        {"proprietary of four octets", proprietary(64, {0xFF, 0xFF, 0xFF, 0xFF}, false), 0xFFFFFFFF},
        {"proprietary beyond 32 bits", proprietary(64, {0x01, 0x00, 0x00, 0x00, 0x00}, false), std::nullopt},
        {"proprietary, empty", proprietary(64, {}, false), std::nullopt},
        {"proprietary, constructed", proprietary(64, {0x21, 0x05}, true), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(as_u32(c.state), c.number);
    }
}

}  // namespace
}  // namespace bacnet::property_states_test
