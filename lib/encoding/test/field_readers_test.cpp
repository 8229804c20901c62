/*
 * Checks the readers that take one tagged BACnet field from an octet string, and the validators
 * that walk a whole run of such fields. The reader tests put a TagReader over literal octets, call
 * a reader, and compare the value and often the offset where it stopped. Refusals sit in tables
 * that pair input octets with the exact expected Error, so message text and offset are part of
 * what is checked. The helpers repeated and concat build the long inputs that land exactly on
 * max_list_items or one past it.
 */
#include "bacnet/encoding/field_readers.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace bacnet::field_readers_test {
namespace {

using test::fails_with;
using test::Octets;

Error at(std::size_t offset, std::string message) { return Error::decoding(offset, std::move(message)); }

// Drops the value so that readers of every type fit one table.
template <class T>
Result<void> dropped(const Result<T>& result) {
    // The error is handed on unchanged, because the tables compare it with the exact one expected.
    if (!result) return fail(result.error());
    return {};
}

// A tag octet holds the tag number in its high four bits, the class in bit 3 (set for context) and
// a length or type in its low three bits. For example, 0x1C is context tag 1 with length 4. A
// successful read must also leave the reader just past the field, since the next read starts
// there.
TEST(FieldReaders, ReadTheirFields) {
    // Reading starts at offset 1, past the leading 0x00. One tag octet and four value octets then
    // end at 1 + 1 + 4 = 6, so offsets count from the start of the buffer, not from where reading
    // began.
    const Octets real{0x00, 0x1C, 0x3F, 0x80, 0x00, 0x00};
    TagReader at_real(real, 1);
    EXPECT_EQ(decode_ctx_real(at_real, 1, "T"), 1.0F);
    EXPECT_EQ(at_real.offset(), 6U);

    // The low bits of 0x2D are 5, which means that the length has its own octet, here 8. The field
    // ends at 2 + 8 = 10. Eight octets is the widest Unsigned accepted; the refusal table below
    // has the case of nine.
    const Octets unsigned_value{0x2D, 0x08, 0, 0, 0, 0, 0, 0, 0x01, 0x00};
    TagReader at_unsigned(unsigned_value);
    EXPECT_EQ(decode_ctx_unsigned(at_unsigned, 2, "T"), 256U);
    EXPECT_EQ(at_unsigned.offset(), 10U);

    const Octets app_unsigned{0x22, 0xFF, 0xFF};
    TagReader at_app_unsigned(app_unsigned);
    EXPECT_EQ(decode_app_unsigned(at_app_unsigned, "T"), 65535U);

    // The first contents octet is the count of unused bits, not data. With 5 unused, 0xA0 carries
    // the three bits 101, and the count octet must not turn up in the data.
    const Octets ctx_bits{0x0A, 0x05, 0xA0};
    TagReader at_ctx_bits(ctx_bits);
    const auto cb = decode_ctx_bit_string(at_ctx_bits, 0, "T");
    ASSERT_TRUE(cb.has_value()) << to_debug(cb.error());
    EXPECT_EQ(cb->unused_bits, 5);
    EXPECT_EQ(cb->data, Octets{0xA0});
    EXPECT_EQ(at_ctx_bits.offset(), 3U);

    const Octets app_bits{0x82, 0x05, 0xA0};
    TagReader at_app_bits(app_bits);
    EXPECT_EQ(decode_app_bit_string(at_app_bits, "T")->data, Octets{0xA0});

    // Leading zero octets are accepted as long as the value fits.
    const Octets enumerated{0x95, 0x05, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
    // The five contents octets hold 0x00FFFFFFFF, the largest 32-bit value, so a limit on the
    // octet count alone would wrongly refuse this input.
    TagReader at_enumerated(enumerated);
    EXPECT_EQ(decode_app_enumerated(at_enumerated, "T"), 4294967295U);
    EXPECT_EQ(at_enumerated.offset(), 7U);

    // Character set 4 is UCS-2, two octets per character with the high one first. 0x0041 and
    // 0x00E9 come back as UTF-8, where the second character takes the two octets C3 A9.
    const Octets text{0x75, 0x05, 0x04, 0x00, 0x41, 0x00, 0xE9};
    TagReader at_text(text);
    EXPECT_EQ(decode_app_character_string(at_text, "T"), "A\xC3\xA9");
    EXPECT_EQ(at_text.offset(), 7U);

    // 0x3E opens tag 3 in one octet. Tag numbers above 14 do not fit the high four bits, so 0xFF
    // marks an extended closing tag and the next octet, 0x20, gives the number 32. That closing
    // tag therefore moves the reader by two.
    const Octets tags{0x3E, 0xFF, 0x20};
    TagReader at_tags(tags);
    EXPECT_TRUE(expect_opening(at_tags, 3, "T"));
    EXPECT_EQ(at_tags.offset(), 1U);
    EXPECT_TRUE(expect_closing(at_tags, 32, "T"));
    EXPECT_EQ(at_tags.offset(), 3U);
}

TEST(FieldReaders, RefuseWrongTagsAndContents) {
    struct Case {
        const char* what;
        Octets data;
        std::function<Result<void>(TagReader&)> read;
        Error error;
        // Where the reader starts; a nonzero value shows that error offsets are also counted from
        // the start of the buffer.
        std::size_t offset = 0;
    };
    // A wrong tag is reported at the tag's own position with the caller's label "T", while errors
    // from the layers below keep their own text without it. Truncation gives the octets needed and
    // those present: 0x1C wants 1 + 4 = 5 but has 3. The oversized ENUMERATED is reported at 2,
    // where its contents begin after the tag and length octets.
    const std::vector<Case> cases = {
        {"opening of another number", {0x2E}, [](TagReader& r) { return expect_opening(r, 3, "T"); },
         at(0, "T: expected opening tag [3]")},
        {"closing for opening", {0x3E}, [](TagReader& r) { return expect_closing(r, 3, "T"); },
         at(0, "T: expected closing tag [3]")},
        {"header error passes through", {}, [](TagReader& r) { return expect_opening(r, 0, "T"); },
         at(0, "tag decode: offset beyond buffer length")},
        {"real of two octets", {0x1A, 0x00, 0x00}, [](TagReader& r) { return dropped(decode_ctx_real(r, 1, "T")); },
         at(0, "T: expected context tag [1] REAL (4 octets)")},
        {"real as application tag", {0x44, 0, 0, 0, 0},
         [](TagReader& r) { return dropped(decode_ctx_real(r, 4, "T")); },
         at(0, "T: expected context tag [4] REAL (4 octets)")},
        {"real truncated", {0x1C, 0x00, 0x00}, [](TagReader& r) { return dropped(decode_ctx_real(r, 1, "T")); },
         Error::buffer_too_short(5, 3)},
        {"unsigned of another number", {0xAA, 0x39, 0x01},
         [](TagReader& r) { return dropped(decode_ctx_unsigned(r, 2, "T")); }, at(1, "T: expected context tag [2]"), 1},
        {"unsigned as opening tag", {0x2E}, [](TagReader& r) { return dropped(decode_ctx_unsigned(r, 2, "T")); },
         at(0, "T: expected context tag [2]")},
        {"unsigned of nine octets", {0x2D, 0x09, 0, 0, 0, 0, 0, 0, 0, 0, 1},
         [](TagReader& r) { return dropped(decode_ctx_unsigned(r, 2, "T")); },
         at(0, "unsigned requires 1-8 bytes, got 9")},
        {"unsigned of no octets", {0x28}, [](TagReader& r) { return dropped(decode_ctx_unsigned(r, 2, "T")); },
         at(0, "unsigned requires 1-8 bytes, got 0")},
        {"unsigned truncated", {0x2A, 0x01}, [](TagReader& r) { return dropped(decode_ctx_unsigned(r, 2, "T")); },
         Error::buffer_too_short(3, 2)},
        {"application Unsigned as context", {0x29, 0x01},
         [](TagReader& r) { return dropped(decode_app_unsigned(r, "T")); },
         at(0, "T: expected application-tagged Unsigned")},
        {"context bit string as application", {0x82, 0x05, 0xA0},
         [](TagReader& r) { return dropped(decode_ctx_bit_string(r, 0, "T")); },
         at(0, "T: expected context tag [0] BIT STRING")},
        {"context bit string without unused count", {0x08},
         [](TagReader& r) { return dropped(decode_ctx_bit_string(r, 0, "T")); },
         at(0, "BitString requires at least 1 byte for unused-bits count")},
        {"application bit string as context", {0x8A, 0x05, 0xA0},
         [](TagReader& r) { return dropped(decode_app_bit_string(r, "T")); },
         at(0, "T: expected application-tagged BIT STRING")},
        {"enumerated as unsigned", {0x21, 0x01}, [](TagReader& r) { return dropped(decode_app_enumerated(r, "T")); },
         at(0, "T: expected application-tagged ENUMERATED")},
        {"enumerated above 32 bits", {0x95, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00},
         [](TagReader& r) { return dropped(decode_app_enumerated(r, "T")); }, at(2, "T: ENUMERATED exceeds u32")},
        {"character string as octet string", {0x61, 0x41},
         [](TagReader& r) { return dropped(decode_app_character_string(r, "T")); },
         at(0, "T: expected application-tagged CharacterString")},
        {"character string of an unsupported set", {0x72, 0x01, 0x41},
         [](TagReader& r) { return dropped(decode_app_character_string(r, "T")); }, at(0, "unsupported charset: 1")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TagReader reader(c.data, c.offset);
        EXPECT_TRUE(fails_with(c.read(reader), c.error));
    }
}

// `count` copies of `item` one after another.
Octets repeated(const Octets& item, std::size_t count) {
    Octets out;
    out.reserve(item.size() * count);
    for (std::size_t i = 0; i < count; ++i) out.insert(out.end(), item.begin(), item.end());
    return out;
}

Octets concat(std::initializer_list<Octets> parts) {
    Octets out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Covers the empty sequence, Booleans that keep their value in the tag octet, extended tag numbers
// and nesting. In the last case the constructed item counts as one in the outer level, so
// max_list_items - 1 further items bring that level exactly to its limit.
TEST(ValidateTlvSequence, AcceptsWellFormedSequences) {
    const std::vector<Octets> cases = {
        {},
        {0x21, 0x05, 0x10, 0x73, 0x01, 0x03, 0xA4},
        {0x09, 0x05, 0xF9, 0x20, 0x00},
        {0x0E, 0x1E, 0x21, 0x01, 0x1F, 0x0F, 0x19, 0x55},
        {0x0E, 0x0F},
        repeated({0x10}, max_list_items),
        // Each level counts its own items.
        concat({{0x0E}, repeated({0x10}, max_list_items), {0x0F}, repeated({0x11}, max_list_items - 1)}),
    };
    for (const auto& data : cases) {
        // Long inputs are traced by size only, so that a failure does not print thousands of
        // octets.
        SCOPED_TRACE(data.size() < 16 ? testing::PrintToString(data) : std::to_string(data.size()) + " octets");
        const auto valid = validate_tlv_sequence(data, "Seq");
        EXPECT_TRUE(valid.has_value()) << to_debug(valid.error());
    }
}

TEST(ValidateTlvSequence, RefusesMalformedSequences) {
    struct Case {
        const char* what;
        Octets data;
        Error error;
    };
    // An unclosed item is reported at its contents: the opening tag at 2 gives offset 3. The
    // mismatched closing tag 0x3F is reported at 2, its index in the whole input. In the item
    // limit cases 0x10 is a complete one-octet Boolean, so the first item too many sits at offset
    // max_list_items.
    const std::vector<Case> cases = {
        {"stray closing tag", {0x21, 0x01, 0x1F}, at(2, "unexpected closing tag")},
        {"missing closing tag", {0x21, 0x01, 0x0E, 0x21, 0x01}, at(3, "missing closing tag 0")},
        {"context primitive truncated", {0x0A, 0x01}, Error::buffer_too_short(3, 2)},
        {"non-canonical signed", {0x32, 0x00, 0x05}, at(0, "signed contains a redundant sign octet")},
        // Inside a constructed item, offsets count from its contents.
        {"nested DBCS without code page", {0x10, 0x0E, 0x11, 0x72, 0x01, 0x03, 0x0F},
         at(3, "DBCS CharacterString requires a two-octet code page")},
        {"mismatched nested closing tag", {0x0E, 0x1E, 0x3F, 0x1F, 0x0F},
         at(2, "closing tag 3 does not match opening tag 1")},
        {"too many items", repeated({0x10}, max_list_items + 1),
         at(max_list_items, "Seq: sequence exceeds item limit")},
        {"too many nested items", concat({{0x0E}, repeated({0x10}, max_list_items + 1), {0x0F}}),
         at(max_list_items, "Seq: sequence exceeds item limit")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(fails_with(validate_tlv_sequence(c.data, "Seq"), c.error));
    }
}

// [0] analog-input 1, [1] present-value: a reference body of 7 octets.
const Octets body{0x0C, 0x00, 0x00, 0x00, 0x01, 0x19, 0x55};

// Application-tagged values and references wrapped in context tag 0 may be mixed in one list. The
// third input adds the optional parts to the reference: 0x29 0x02 is array index 2, and 0x3C
// starts an object identifier whose 0x02000005 splits into type 8 (0x02000005 >> 22), a device,
// and instance 5.
TEST(ValidateExtendedParameters, AcceptsValuesAndReferences) {
    const std::vector<Octets> cases = {
        {},
        concat({{0x21, 0x05}, {0x0E}, body, {0x0F}, {0x44, 0x3F, 0x80, 0x00, 0x00}}),
        concat({{0x0E}, body, {0x29, 0x02, 0x3C, 0x02, 0x00, 0x00, 0x05}, {0x0F}}),
        repeated({0x10}, max_list_items),
    };
    for (const auto& data : cases) {
        SCOPED_TRACE(data.size());
        const auto valid = validate_extended_parameters(data, "Ext");
        EXPECT_TRUE(valid.has_value()) << to_debug(valid.error());
    }
}

TEST(ValidateExtendedParameters, RefusesOtherShapes) {
    struct Case {
        const char* what;
        Octets data;
        Error error;
    };
    // Anything that is not application-tagged has to be opening tag 0, so a context primitive,
    // another opening tag and a stray closing tag share one message. After an opening tag and the
    // 7-octet body, the closing tag is due at 1 + 7 = 8. Another tag there gives the labelled
    // error, and the end of input gives the tag decoder's own.
    const std::vector<Case> cases = {
        {"context primitive", {0x21, 0x01, 0x09, 0x01}, at(2, "Ext: expected reference opening tag [0]")},
        {"opening tag 1", {0x1E, 0x1F}, at(0, "Ext: expected reference opening tag [0]")},
        {"closing tag", {0x0F}, at(0, "Ext: expected reference opening tag [0]")},
        {"reference not closed", concat({{0x0E}, body, {0x21, 0x01}}), at(8, "Ext: expected closing tag [0]")},
        {"reference at the end", concat({{0x0E}, body}), at(8, "tag decode: offset beyond buffer length")},
        {"bad reference body", {0x0E, 0x19, 0x55, 0x0F}, at(1, "Ext: expected [0] object-identifier (4 octets)")},
        {"non-canonical signed", {0x10, 0x32, 0x00, 0x05}, at(0, "signed contains a redundant sign octet")},
        {"too many items", repeated({0x10}, max_list_items + 1),
         at(max_list_items, "Ext: parameters exceed item limit")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(fails_with(validate_extended_parameters(c.data, "Ext"), c.error));
    }
}

}  // namespace
}  // namespace bacnet::field_readers_test
