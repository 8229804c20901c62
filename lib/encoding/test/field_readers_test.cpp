#include "bacnet/encoding/field_readers.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace bacnet {
namespace {

using test::fails_with;
using test::Octets;

Error at(std::size_t offset, std::string message) { return Error::decoding(offset, std::move(message)); }

// Drops the value so that readers of every type fit one table.
template <class T>
Result<std::size_t> next_of(const Result<Decoded<T>>& result) {
    if (!result) return fail(result.error());
    return result->next;
}

TEST(FieldReaders, ReadTheirFields) {
    const Octets real{0x00, 0x1C, 0x3F, 0x80, 0x00, 0x00};
    const auto r = decode_ctx_real(real, 1, 1, "T");
    ASSERT_TRUE(r.has_value()) << to_debug(r.error());
    EXPECT_EQ(r->value, 1.0F);
    EXPECT_EQ(r->next, 6U);

    const Octets unsigned_value{0x2D, 0x08, 0, 0, 0, 0, 0, 0, 0x01, 0x00};
    const auto u = decode_ctx_unsigned(unsigned_value, 0, 2, "T");
    ASSERT_TRUE(u.has_value()) << to_debug(u.error());
    EXPECT_EQ(u->value, 256U);
    EXPECT_EQ(u->next, 10U);

    const Octets app_unsigned{0x22, 0xFF, 0xFF};
    EXPECT_EQ(decode_app_unsigned(app_unsigned, 0, "T")->value, 65535U);

    const Octets ctx_bits{0x0A, 0x05, 0xA0};
    const auto cb = decode_ctx_bit_string(ctx_bits, 0, 0, "T");
    ASSERT_TRUE(cb.has_value()) << to_debug(cb.error());
    EXPECT_EQ(cb->value.unused_bits, 5);
    EXPECT_EQ(cb->value.data, Octets{0xA0});
    EXPECT_EQ(cb->next, 3U);

    const Octets app_bits{0x82, 0x05, 0xA0};
    EXPECT_EQ(decode_app_bit_string(app_bits, 0, "T")->value.data, Octets{0xA0});

    // Leading zero octets are accepted as long as the value fits.
    const Octets enumerated{0x95, 0x05, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
    const auto e = decode_app_enumerated(enumerated, 0, "T");
    ASSERT_TRUE(e.has_value()) << to_debug(e.error());
    EXPECT_EQ(e->value, 4294967295U);
    EXPECT_EQ(e->next, 7U);

    const Octets text{0x75, 0x05, 0x04, 0x00, 0x41, 0x00, 0xE9};
    const auto t = decode_app_character_string(text, 0, "T");
    ASSERT_TRUE(t.has_value()) << to_debug(t.error());
    EXPECT_EQ(t->value, "A\xC3\xA9");
    EXPECT_EQ(t->next, 7U);

    const Octets tags{0x3E, 0xFF, 0x20};
    EXPECT_EQ(expect_opening(tags, 0, 3, "T"), 1U);
    EXPECT_EQ(expect_closing(tags, 1, 32, "T"), 3U);
}

TEST(FieldReaders, RefuseWrongTagsAndContents) {
    struct Case {
        const char* what;
        Octets data;
        std::function<Result<std::size_t>(std::span<const std::uint8_t>)> read;
        Error error;
    };
    const std::vector<Case> cases = {
        {"opening of another number", {0x2E}, [](auto d) { return expect_opening(d, 0, 3, "T"); },
         at(0, "T: expected opening tag [3]")},
        {"closing for opening", {0x3E}, [](auto d) { return expect_closing(d, 0, 3, "T"); },
         at(0, "T: expected closing tag [3]")},
        {"header error passes through", {}, [](auto d) { return expect_opening(d, 0, 0, "T"); },
         at(0, "tag decode: offset beyond buffer length")},
        {"real of two octets", {0x1A, 0x00, 0x00}, [](auto d) { return next_of(decode_ctx_real(d, 0, 1, "T")); },
         at(0, "T: expected context tag [1] REAL (4 octets)")},
        {"real as application tag", {0x44, 0, 0, 0, 0},
         [](auto d) { return next_of(decode_ctx_real(d, 0, 4, "T")); },
         at(0, "T: expected context tag [4] REAL (4 octets)")},
        {"real truncated", {0x1C, 0x00, 0x00}, [](auto d) { return next_of(decode_ctx_real(d, 0, 1, "T")); },
         Error::buffer_too_short(5, 3)},
        {"unsigned of another number", {0xAA, 0x39, 0x01},
         [](auto d) { return next_of(decode_ctx_unsigned(d, 1, 2, "T")); }, at(1, "T: expected context tag [2]")},
        {"unsigned as opening tag", {0x2E}, [](auto d) { return next_of(decode_ctx_unsigned(d, 0, 2, "T")); },
         at(0, "T: expected context tag [2]")},
        {"unsigned of nine octets", {0x2D, 0x09, 0, 0, 0, 0, 0, 0, 0, 0, 1},
         [](auto d) { return next_of(decode_ctx_unsigned(d, 0, 2, "T")); },
         at(0, "unsigned requires 1-8 bytes, got 9")},
        {"unsigned of no octets", {0x28}, [](auto d) { return next_of(decode_ctx_unsigned(d, 0, 2, "T")); },
         at(0, "unsigned requires 1-8 bytes, got 0")},
        {"unsigned truncated", {0x2A, 0x01}, [](auto d) { return next_of(decode_ctx_unsigned(d, 0, 2, "T")); },
         Error::buffer_too_short(3, 2)},
        {"application Unsigned as context", {0x29, 0x01},
         [](auto d) { return next_of(decode_app_unsigned(d, 0, "T")); },
         at(0, "T: expected application-tagged Unsigned")},
        {"context bit string as application", {0x82, 0x05, 0xA0},
         [](auto d) { return next_of(decode_ctx_bit_string(d, 0, 0, "T")); },
         at(0, "T: expected context tag [0] BIT STRING")},
        {"context bit string without unused count", {0x08},
         [](auto d) { return next_of(decode_ctx_bit_string(d, 0, 0, "T")); },
         at(0, "BitString requires at least 1 byte for unused-bits count")},
        {"application bit string as context", {0x8A, 0x05, 0xA0},
         [](auto d) { return next_of(decode_app_bit_string(d, 0, "T")); },
         at(0, "T: expected application-tagged BIT STRING")},
        {"enumerated as unsigned", {0x21, 0x01}, [](auto d) { return next_of(decode_app_enumerated(d, 0, "T")); },
         at(0, "T: expected application-tagged ENUMERATED")},
        {"enumerated above 32 bits", {0x95, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00},
         [](auto d) { return next_of(decode_app_enumerated(d, 0, "T")); }, at(2, "T: ENUMERATED exceeds u32")},
        {"character string as octet string", {0x61, 0x41},
         [](auto d) { return next_of(decode_app_character_string(d, 0, "T")); },
         at(0, "T: expected application-tagged CharacterString")},
        {"character string of an unsupported set", {0x72, 0x01, 0x41},
         [](auto d) { return next_of(decode_app_character_string(d, 0, "T")); }, at(0, "unsupported charset: 1")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(fails_with(c.read(c.data), c.error));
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
}  // namespace bacnet
