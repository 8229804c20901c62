/*
 * Fixes the octets, stopping points and errors of the property value and property reference
 * codecs, of the boundary test and of the context field readers. Decoding tests hand octets, a
 * start offset and a decoder to test::read_at, which yields either a value with the offset where
 * reading stopped or an error. Property values also take boundaries that say what may follow an
 * element, since a list element carries no length of its own and the tag behind it must be left
 * for the next read. Tables compare whole errors, so a changed message or offset fails a case just
 * as a changed outcome does.
 */
#include "bacnet/services/common.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace bacnet::common_test {
namespace {

using test::Octets;
using B = PropertyValueBoundary;
using Stage = PropertyValueDecodeStage;

// Lets read_at call the field reader: read_at supplies the reader, and the tag number and label
// come from the arguments after the callable. The label opens the messages that concern the field
// as a whole.
constexpr auto context = [](TagReader& reader, std::uint8_t tag, std::string_view label) {
    return decode_context(reader, tag, label);
};
constexpr auto context_u32 = [](TagReader& reader, std::uint8_t tag, std::string_view label) {
    return decode_context_u32(reader, tag, label);
};
constexpr auto context_bool = [](TagReader& reader, std::uint8_t tag, std::string_view label) {
    return decode_context_bool(reader, tag, label);
};

// Takes the first operand by value, so shared constants such as present_value_real stay unchanged
// and calls can be nested.
Octets concat(Octets a, const Octets& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Property 85 holding REAL 72.0.
const Octets present_value_real = {0x09, 0x55, 0x2E, 0x44, 0x42, 0x90, 0x00, 0x00, 0x2F};
// The octets between 0x2E and 0x2F above. A decoded value keeps its own application tag (0x44) but
// loses the enclosing tags 2.
const Octets real_72 = {0x44, 0x42, 0x90, 0x00, 0x00};

// Accepts closing tag 1 and nothing else after an element; the repeats fill the three slots. A
// priority is still read under these boundaries, as the case "end of data after priority" shows.
constexpr PropertyValueBoundaries closing_1_only{B::closing_tag(1), B::closing_tag(1), B::closing_tag(1)};
// Covers what can follow a value inside a list: its priority (context tag 3), another element
// (context tag 0) or the end of the list (closing tag 1).
constexpr PropertyValueBoundaries list_closed_by_1{B::context_tag(3), B::context_tag(0), B::closing_tag(1)};

TEST(BACnetPropertyValue, EncodesEveryFieldAndRoundTripsInAList) {
    const BACnetPropertyValue value{PropertyIdentifier{85}, 3u, real_72, std::uint8_t{8}};
    ByteBuffer buffer;
    BACnetPropertyValue::encode(value, buffer);
    // In order: property 85 under tag 0, index 3 under tag 1, the raw value between tags 2,
    // priority 8 under tag 3.
    EXPECT_EQ(test::octets_of(buffer),
              (Octets{0x09, 0x55, 0x19, 0x03, 0x2E, 0x44, 0x42, 0x90, 0x00, 0x00, 0x2F, 0x39, 0x08}));

    // Two elements then the list's closing tag, as CreateObject sends them.
    const BACnetPropertyValue second{PropertyIdentifier{77}, std::nullopt, {0x73, 0x00, 0x41, 0x42}, std::nullopt};
    // Appends to the 13 octets of the first element, so both lie in one buffer as in a list.
    BACnetPropertyValue::encode(second, buffer);
    buffer.put_u8(0x1F);
    const Octets data = test::octets_of(buffer);

    auto first = test::read_at(data, 0, BACnetPropertyValue::decode_in_list, 1);
    ASSERT_TRUE(first) << to_debug(first.error());
    EXPECT_EQ(first.value(), value);
    // Starts where the first read stopped, at 13. The first element carried a priority, so its end
    // is marked by the second one's context tag 0.
    auto next = test::read_at(data, first.next, BACnetPropertyValue::decode_in_list, 1);
    ASSERT_TRUE(next) << to_debug(next.error());
    EXPECT_EQ(next.value(), second);
    // The list's closing tag stays unread for whoever reads the list: 13 + 8 = 21 of 22 octets are
    // used.
    EXPECT_EQ(next.next, data.size() - 1);
}

// The encoder does not check the range: 200 goes out as 0xC8, though the decoder accepts 1 to 16
// alone. An empty value becomes the bare pair 0x2E 0x2F.
TEST(BACnetPropertyValue, WritesAnyPriorityAsHeld) {
    ByteBuffer buffer;
    BACnetPropertyValue::encode({PropertyIdentifier{85}, std::nullopt, {}, std::uint8_t{200}}, buffer);
    EXPECT_EQ(test::octets_of(buffer), (Octets{0x09, 0x55, 0x2E, 0x2F, 0x39, 0xC8}));
}

TEST(BACnetPropertyValue, DecodesUpToTheMatchingBoundary) {
    struct Case {
        const char* name;
        Octets data;
        PropertyValueBoundaries boundaries;
        Octets value;
        std::optional<std::uint8_t> priority;
        std::size_t next;
    };
    // The expected stop is the boundary itself, which is not consumed. Property (2), opening tag
    // (1), REAL (5) and closing tag (1) give 9, and a priority adds 2 to make 11. In the nested
    // case the inner 0x2F at 6 ends the inner group, and the one at 7 ends the value.
    const Case cases[] = {
        {"end of the list", concat(present_value_real, {0x1F}), list_closed_by_1, real_72, std::nullopt, 9},
        {"next element", concat(present_value_real, {0x09, 0x4D}), list_closed_by_1, real_72, std::nullopt, 9},
        {"priority then end", concat(present_value_real, {0x39, 0x08, 0x1F}), list_closed_by_1, real_72, 8, 11},
        {"end of data", present_value_real, {B::end_of_data(), B::closing_tag(4), B::closing_tag(4)}, real_72,
         std::nullopt, 9},
        // A nested opening tag 2 belongs to the value.
        {"nested same tag", {0x09, 0x55, 0x2E, 0x2E, 0x21, 0x01, 0x2F, 0x2F, 0x1F}, list_closed_by_1,
         {0x2E, 0x21, 0x01, 0x2F}, std::nullopt, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = test::read_at(c.data, 0, BACnetPropertyValue::decode_with_boundaries_detailed, c.boundaries);
        ASSERT_TRUE(decoded) << to_debug(decoded.error().error);
        EXPECT_EQ(decoded.value().property_id, PropertyIdentifier{85});
        EXPECT_FALSE(decoded.value().array_index);
        EXPECT_EQ(decoded.value().value, c.value);
        EXPECT_EQ(decoded.value().priority, c.priority);
        EXPECT_EQ(decoded.next, c.next);
    }
}

// Checks the detailed failure that decode_with_boundaries_detailed returns: besides the error it
// tells which field was being read, where, and how much of the reference was already known.
TEST(BACnetPropertyValue, ReportsWhereAndWhyDecodingFailed) {
    struct Case {
        const char* name;
        Octets data;
        PropertyValueBoundaries boundaries;
        Error error;
        // Position of the failing field or of its contents in the whole data. It can differ from
        // the offset inside the error, so both are checked.
        std::size_t offset;
        Stage stage;
        // Follows the kind of fault in these cases: 3 for an application tag where a context tag
        // was due, 4 for a wrong context tag, 5 for something absent, 6 for a number out of range,
        // 10 for octets that cannot be decoded.
        std::uint8_t reason;
        // Empty as long as the property itself has not been read; a failure in a later field still
        // reports 85.
        std::optional<std::uint32_t> property_id;
        std::optional<std::uint32_t> array_index;
        // True from the value stage on, when the property and its optional index are settled. An
        // undecodable tag right after the property leaves it false, because that tag might have
        // been the index.
        bool reference_complete;
    };
    const auto at = [](std::size_t offset, const char* message) { return Error::decoding(offset, message); };
    // Two cases show why both offsets exist. With 0x38 the priority has no contents, and the error
    // says 0 while the failure's offset says 10, the place in the data. With 0x22 0x01 as the
    // value, the value starts at 3, but the error points to 4, where two octets were needed and
    // one was left.
    const Case cases[] = {
        {"nothing at all", {}, list_closed_by_1, at(0, "tag decode: offset beyond buffer length"), 0,
         Stage::PropertyId, 5, std::nullopt, std::nullopt, false},
        {"property as application tag", {0x21, 0x55}, list_closed_by_1,
         at(0, "BACnetPropertyValue property-id expected context tag 0"), 0, Stage::PropertyId, 3, std::nullopt,
         std::nullopt, false},
        {"property as context tag 1", {0x19, 0x55}, list_closed_by_1,
         at(0, "BACnetPropertyValue property-id expected context tag 0"), 0, Stage::PropertyId, 4, std::nullopt,
         std::nullopt, false},
        {"property truncated", {0x0A, 0x00}, list_closed_by_1, at(1, "BACnetPropertyValue property-id truncated"),
         1, Stage::PropertyId, 10, std::nullopt, std::nullopt, false},
        {"property above u32", {0x0D, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00}, list_closed_by_1,
         at(0, "BACnetPropertyValue property-id exceeds u32"), 0, Stage::PropertyId, 6, std::nullopt, std::nullopt,
         false},
        {"property with no contents", {0x08}, list_closed_by_1, at(0, "unsigned requires 1-8 bytes, got 0"), 1,
         Stage::PropertyId, 10, std::nullopt, std::nullopt, false},
        {"array index above u32", {0x09, 0x55, 0x1D, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00}, list_closed_by_1,
         at(2, "BACnetPropertyValue array-index exceeds u32"), 2, Stage::ArrayIndex, 6, 85, std::nullopt, false},
        {"array index truncated", {0x09, 0x55, 0x1A, 0x00}, list_closed_by_1,
         at(3, "BACnetPropertyValue array-index truncated"), 3, Stage::ArrayIndex, 10, 85, std::nullopt, false},
        {"undecodable tag after property", {0x09, 0x55, 0xFE, 0xFF}, list_closed_by_1,
         at(3, "invalid extended tag number 255"), 2, Stage::ArrayIndex, 10, 85, std::nullopt, false},
        {"ends after the property", {0x09, 0x55}, list_closed_by_1, at(2, "tag decode: offset beyond buffer length"),
         2, Stage::Value, 5, 85, std::nullopt, true},
        {"ends after the index", {0x09, 0x55, 0x19, 0x02}, list_closed_by_1,
         at(4, "tag decode: offset beyond buffer length"), 4, Stage::Value, 5, 85, 2, true},
        {"opening tag 3 for the value", {0x09, 0x55, 0x3E, 0x3F}, list_closed_by_1,
         at(2, "BACnetPropertyValue expected opening tag 2"), 2, Stage::Value, 4, 85, std::nullopt, true},
        {"application value without tag 2", {0x09, 0x55, 0x21, 0x01}, list_closed_by_1,
         at(2, "BACnetPropertyValue expected opening tag 2"), 2, Stage::Value, 3, 85, std::nullopt, true},
        {"value without closing tag", {0x09, 0x55, 0x2E, 0x44, 0x42, 0x90, 0x00, 0x00}, list_closed_by_1,
         at(3, "missing closing tag 2"), 3, Stage::Value, 5, 85, std::nullopt, true},
        {"value closed by tag 3", {0x09, 0x55, 0x2E, 0x21, 0x01, 0x3F}, list_closed_by_1,
         at(5, "closing tag 3 does not match opening tag 2"), 3, Stage::Value, 4, 85, std::nullopt, true},
        {"value contents overrun", {0x09, 0x55, 0x2E, 0x22, 0x01}, list_closed_by_1,
         at(4, "tag data overflows buffer: need 2 bytes at offset 4"), 3, Stage::Value, 10, 85, std::nullopt,
         true},
        {"priority 0", concat(present_value_real, {0x39, 0x00, 0x1F}), list_closed_by_1,
         at(10, "BACnetPropertyValue priority 0 out of range 1-16"), 10, Stage::Priority, 6, 85, std::nullopt,
         true},
        {"priority 17", concat(present_value_real, {0x39, 0x11, 0x1F}), list_closed_by_1,
         at(10, "BACnetPropertyValue priority 17 out of range 1-16"), 10, Stage::Priority, 6, 85, std::nullopt,
         true},
        {"priority truncated", concat(present_value_real, {0x3A, 0x00}), list_closed_by_1,
         at(10, "BACnetPropertyValue truncated at priority"), 10, Stage::Priority, 10, 85, std::nullopt, true},
        {"priority with no contents", concat(present_value_real, {0x38, 0x1F}), list_closed_by_1,
         at(0, "unsigned requires 1-8 bytes, got 0"), 10, Stage::Priority, 10, 85, std::nullopt, true},
        {"closing tag of another list", concat(present_value_real, {0x4F}), closing_1_only,
         at(9, "BACnetPropertyValue has an unexpected trailing tag"), 9, Stage::Priority, 4, 85, std::nullopt,
         true},
        {"application tag after the value", concat(present_value_real, {0x21, 0x01}), closing_1_only,
         at(9, "BACnetPropertyValue has an unexpected trailing tag"), 9, Stage::Priority, 3, 85, std::nullopt,
         true},
        {"end of data not allowed", present_value_real, closing_1_only,
         at(9, "BACnetPropertyValue is missing its list boundary"), 9, Stage::Priority, 5, 85, std::nullopt, true},
        {"end of data after priority", concat(present_value_real, {0x39, 0x08}), closing_1_only,
         at(11, "BACnetPropertyValue is missing its list boundary"), 11, Stage::Priority, 5, 85, std::nullopt,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = test::read_at(c.data, 0, BACnetPropertyValue::decode_with_boundaries_detailed, c.boundaries);
        // Returns from the test if a bad input decodes, so error() below is not called on a
        // success.
        ASSERT_FALSE(decoded);
        const PropertyValueDecodeFailure& failure = decoded.error();
        EXPECT_EQ(failure.error, c.error) << to_debug(failure.error);
        EXPECT_EQ(failure.offset, c.offset);
        EXPECT_EQ(failure.stage, c.stage);
        EXPECT_EQ(failure.reject_reason, RejectReason{c.reason});
        EXPECT_EQ(failure.property_id, c.property_id);
        EXPECT_EQ(failure.array_index, c.array_index);
        EXPECT_EQ(failure.reference_complete, c.reference_complete);
    }
}

TEST(BACnetPropertyValue, DecodesFromAnOffsetInsideTheData) {
    // The element sits between a list's opening tag and its closing tag: 1 octet, 9 octets, 1
    // octet.
    const Octets data = concat({0x0E}, concat(present_value_real, {0x1F}));
    auto decoded = test::read_at(data, 1, BACnetPropertyValue::decode_in_list, 1);
    ASSERT_TRUE(decoded) << to_debug(decoded.error());
    EXPECT_EQ(decoded.value().value, real_72);
    // Offsets count from the start of the data, not of the element: 1 + 9 = 10, the position of
    // 0x1F.
    EXPECT_EQ(decoded.next, 10u);

    // The in-list form hands back the failure's error alone.
    EXPECT_TRUE(test::is_decoding_error(test::read_at(data, 1, BACnetPropertyValue::decode_in_list, 4), 10,
                                        "BACnetPropertyValue has an unexpected trailing tag"));
}

// Event_Parameters (83) in the FE FF ... FF FF form some devices write.
TEST(BACnetPropertyValue, DelimitsLegacyEventParametersByScanning) {
    // 0xFE announces an extended tag number and 0xFF is not a valid one, so the value cannot be
    // walked tag by tag. Its end is instead the sequence FF FF 2F with an allowed boundary behind
    // it.
    const Octets body = {0xFE, 0xFF, 0x0E, 0x21, 0x01, 0x0F, 0xFF, 0xFF};
    const Octets element = concat(concat({0x09, 0x53, 0x2E}, body), {0x2F});

    // The next element's context tag 0 confirms the closing sequence. The result keeps the FE FF
    // and FF FF markers and drops the 0x2F.
    auto single = test::read_at(concat(element, {0x09, 0x55, 0x2E, 0x2F, 0x1F}), 0, BACnetPropertyValue::decode_in_list, 1);
    ASSERT_TRUE(single) << to_debug(single.error());
    EXPECT_EQ(single.value().value, body);
    EXPECT_EQ(single.next, element.size());

    // A closing sequence inside the value followed by a plausible next
    // element cannot be told apart from the real end.
    const Octets twice = {0x09, 0x53, 0x2E, 0xFE, 0xFF, 0x21, 0x01, 0xFF,
                          0xFF, 0x2F, 0x09, 0x00, 0xFF, 0xFF, 0x2F, 0x1F};
    auto ambiguous = test::read_at(twice, 0, BACnetPropertyValue::decode_with_boundaries_detailed, list_closed_by_1);
    ASSERT_FALSE(ambiguous);
    EXPECT_EQ(ambiguous.error().error, Error::decoding(3, "legacy EventParameters value has ambiguous closing tags"));
    EXPECT_EQ(ambiguous.error().reject_reason, RejectReason::INVALID_TAG);
    EXPECT_EQ(ambiguous.error().stage, Stage::Value);

    // FF FF 2F is present, but the application tag 0x21 behind it is no allowed boundary, so it
    // does not count as the end.
    const Octets unclosed = {0x09, 0x53, 0x2E, 0xFE, 0xFF, 0x21, 0x01, 0xFF, 0xFF, 0x2F, 0x21, 0x01};
    auto missing = test::read_at(unclosed, 0, BACnetPropertyValue::decode_with_boundaries_detailed, list_closed_by_1);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().error,
              Error::decoding(3, "legacy EventParameters value is missing its closing tags"));
    EXPECT_EQ(missing.error().reject_reason, RejectReason::INVALID_DATA_ENCODING);

    // Only Event_Parameters gets the scan; elsewhere FE FF is a bad tag.
    const Octets other = {0x09, 0x55, 0x2E, 0xFE, 0xFF, 0x21, 0x01, 0xFF, 0xFF, 0x2F, 0x1F};
    auto refused = test::read_at(other, 0, BACnetPropertyValue::decode_with_boundaries_detailed, list_closed_by_1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().error, Error::decoding(4, "invalid extended tag number 255"));
}

TEST(ExtractPropertyValue, LegacyScanNeedsRoomForItsClosingSequence) {
    // FE FF FF 2F: the closing sequence would overlap the opening one.
    const Octets data = {0xFE, 0xFF, 0xFF, 0x2F};
    // A plain array behind a span: this function takes a list of boundaries of any length, while
    // the property value decoder uses a fixed three. The array has to outlive the span.
    constexpr B end[] = {B::end_of_data()};
    const std::span<const B> at_end(end);
    EXPECT_TRUE(test::is_decoding_error(test::read_at(data, 0, extract_property_value, 2, PropertyIdentifier{83}, at_end),
                                        0,
                                        "legacy EventParameters value is missing its closing tags"));

    // The smallest legacy value, two markers with nothing between them. The closing octet depends
    // on the tag number passed in: with 3 it is 0x3F, and 0x2F would not end the value.
    const Octets shortest = {0xFE, 0xFF, 0xFF, 0xFF, 0x3F};
    auto value = test::read_at(shortest, 0, extract_property_value, 3, PropertyIdentifier{83}, at_end);
    ASSERT_TRUE(value) << to_debug(value.error());
    EXPECT_EQ(Octets(value.value().begin(), value.value().end()), (Octets{0xFE, 0xFF, 0xFF, 0xFF}));
    // One past the closing tag, although the returned value has four octets.
    EXPECT_EQ(value.next, 5u);
}

// The boundary test answers yes or no and reports no error, so octets that cannot be decoded, or
// an offset at the end of the data, count as no match.
TEST(MatchesPropertyBoundary, TestsTheTagAtTheOffset) {
    struct Case {
        const char* name;
        Octets data;
        std::size_t offset;
        B boundary;
        bool matches;
    };
    // Number, class and kind of tag must all agree: 0x01 and 0x0E carry number 0 too but are an
    // application tag and an opening tag. The last context tag must also use up the data exactly:
    // 0x09 0x55 does, a further octet spoils it, and 0x0A 0x55 announces two octets with one
    // present.
    const Case cases[] = {
        {"end at end", {0x1F}, 1, B::end_of_data(), true},
        {"end before end", {0x1F}, 0, B::end_of_data(), false},
        {"context tag", {0x09, 0x55, 0x00}, 0, B::context_tag(0), true},
        {"context tag of another number", {0x19, 0x55}, 0, B::context_tag(0), false},
        {"opening tag is not a context tag", {0x0E}, 0, B::context_tag(0), false},
        {"application tag of the number", {0x01}, 0, B::context_tag(0), false},
        {"last context tag ending the data", {0x09, 0x55}, 0, B::last_context_tag(0), true},
        {"last context tag followed by more", {0x09, 0x55, 0x00}, 0, B::last_context_tag(0), false},
        {"last context tag overrunning", {0x0A, 0x55}, 0, B::last_context_tag(0), false},
        {"closing tag", {0x1F}, 0, B::closing_tag(1), true},
        {"closing tag of another number", {0x2F}, 0, B::closing_tag(1), false},
        {"opening tag of the number", {0x1E}, 0, B::closing_tag(1), false},
        {"undecodable tag", {0xFF, 0xFF}, 0, B::closing_tag(15), false},
        {"past the end", {0x1F}, 1, B::closing_tag(1), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(matches_property_boundary(c.data, c.offset, c.boundary), c.matches) << c.name;
    }
}

TEST(PropertyReference, RoundTripsAndLeavesOtherTagsUnread) {
    // Covers a reference without index, one with index, and large numbers, the index being the
    // greatest that fits 32 bits. The first also shows that data ending right after the property
    // is a complete reference.
    for (const PropertyReference& reference :
         {PropertyReference{PropertyIdentifier{85}, std::nullopt}, PropertyReference{PropertyIdentifier{87}, 16u},
          PropertyReference{PropertyIdentifier{4194303}, 4294967295u}}) {
        ByteBuffer buffer;
        PropertyReference::encode(reference, buffer);
        auto decoded = test::read_at(buffer.span(), 0, PropertyReference::decode);
        ASSERT_TRUE(decoded) << to_debug(decoded.error());
        EXPECT_EQ(decoded.value(), reference);
        EXPECT_EQ(decoded.next, buffer.size());
    }

    // Context tag 2 is not the index, so it is taken as the absence of one and left unread at
    // offset 2 for the caller.
    const Octets followed = {0x09, 0x55, 0x29, 0x01};
    auto decoded = test::read_at(followed, 0, PropertyReference::decode);
    ASSERT_TRUE(decoded);
    EXPECT_FALSE(decoded.value().array_index);
    EXPECT_EQ(decoded.next, 2u);
}

TEST(PropertyReference, RefusesBadFields) {
    struct Case {
        const char* name;
        Octets data;
        Error error;
    };
    // A length octet of 5 with contents 01 00 00 00 00 is 4294967296, one more than 32 bits hold,
    // and is reported at the field's tag. Truncation is reported where the contents begin. The
    // index may be absent, yet a tag that cannot be decoded in its place is an error: 0xFE at 2
    // lacks its number octet, due at 3.
    const Case cases[] = {
        {"wrong tag", {0x19, 0x55}, Error::decoding(0, "PropertyReference property-id expected context tag 0")},
        {"property above u32", {0x0D, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00},
         Error::decoding(0, "PropertyReference property-id exceeds u32")},
        {"property truncated", {0x0A, 0x00}, Error::decoding(1, "PropertyReference property-id truncated")},
        {"index above u32", {0x09, 0x55, 0x1D, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00},
         Error::decoding(2, "PropertyReference array-index exceeds u32")},
        {"undecodable tag after property", {0x09, 0x55, 0xFE}, Error::decoding(3, "truncated extended tag number")},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(test::fails_with(test::read_at(c.data, 0, PropertyReference::decode), c.error)) << c.name;
    }
}

TEST(ContextFieldReaders, ReadOnePrimitiveOrSayWhatIsWrong) {
    // The two leading octets are skipped by starting at 2. Tag 0x1C carries four octets of
    // contents, so reading stops at 2 + 1 + 4 = 7.
    const Octets u32 = {0x00, 0x2A, 0x1C, 0xFF, 0xFF, 0xFF, 0xFF};
    auto number = test::read_at(u32, 2, context_u32, 1, "X max");
    ASSERT_TRUE(number);
    EXPECT_EQ(number.value(), 4294967295u);
    EXPECT_EQ(number.next, 7u);

    // The raw reader returns the contents without the tag octet.
    const Octets contents = {0x3A, 0x01, 0x02};
    auto raw = test::read_at(contents, 0, context, 3, "X raw");
    ASSERT_TRUE(raw);
    EXPECT_EQ(Octets(raw.value().begin(), raw.value().end()), (Octets{0x01, 0x02}));

    const Octets boolean = {0x29, 0x01};
    auto flag = test::read_at(boolean, 0, context_bool, 2, "X flag");
    ASSERT_TRUE(flag);
    EXPECT_TRUE(flag.value());

    // Opening tag 3 has the expected number but is not a primitive field.
    EXPECT_TRUE(
        test::is_decoding_error(test::read_at(Octets{0x3E}, 0, context, 3, "X raw"), 0, "X raw expected context tag 3"));
    // The number 2 agrees, but 0x21 is an application tag.
    EXPECT_TRUE(test::is_decoding_error(test::read_at(Octets{0x21, 0x01}, 0, context, 2, "X raw"), 0,
                                        "X raw expected context tag 2"));
    // Eight octets are announced and one is present. The offset is 2 because the extended length
    // takes an octet of its own after the tag.
    EXPECT_TRUE(test::is_decoding_error(test::read_at(Octets{0x0D, 0x08, 0x01}, 0, context, 0, "X raw"), 2, "X raw truncated"));
    const Octets above_u32 = {0x0D, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00};
    EXPECT_TRUE(test::is_decoding_error(test::read_at(above_u32, 0, context_u32, 0, "X n"), 0, "X n exceeds u32"));
    // An empty field is refused with the general message for unsigned numbers, which lacks the
    // label.
    EXPECT_TRUE(test::is_decoding_error(test::read_at(Octets{0x08}, 0, context_u32, 0, "X n"), 0,
                                        "unsigned requires 1-8 bytes, got 0"));
    // A Boolean is exactly one octet of 0 or 1: refused are the value 2, a two-octet 1 and a field
    // without contents. The three share one message.
    for (const Octets& bad : {Octets{0x29, 0x02}, Octets{0x2A, 0x00, 0x01}, Octets{0x28}}) {
        EXPECT_TRUE(test::is_decoding_error(test::read_at(bad, 0, context_bool, 2, "X flag"), 0,
                                            "X flag expected Boolean 0 or 1"));
    }
    EXPECT_TRUE(test::is_decoding_error(test::read_at(Octets{}, 0, context, 0, "X raw"), 0,
                                        "tag decode: offset beyond buffer length"));
}

}  // namespace
}  // namespace bacnet::common_test
