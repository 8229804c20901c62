/*
 * Pins down, octet by octet, how the primitive decoders and encoders behave. The decoding tests
 * walk tables that pair contents octets with an Expect, which carries a value or a Failure, and
 * check compares it with what the decoder returned. The encoding tests append to a buffer that
 * already holds a marker octet, so overwriting shows up and a refusal can be seen to leave the
 * buffer as it was. The round-trip tests join both halves: contents_of verifies the tag header of
 * an encoded element and hands the octets behind it to the matching decoder.
 */
#include "bacnet/encoding/primitives.hpp"

#include "bacnet/encoding/tag.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <limits>
#include <optional>
#include <string>

namespace bacnet::primitives_test {
namespace {

using test::is_decoding_error;
using test::Octets;
using test::octets_of;

struct Failure {
    std::string message;
    std::size_t offset = 0;
};
Failure fails(std::string message, std::size_t offset = 0) { return {std::move(message), offset}; }

// A decoded value, or a Decoding error.
template <class T>
struct Expect {
    // Both constructors convert implicitly so that a table row can hold a bare value such as {5u}
    // or a call to fails, without naming Expect.
    Expect(T v) : value(std::move(v)) {}         // NOLINT(google-explicit-constructor)
    Expect(Failure f) : failure(std::move(f)) {}  // NOLINT(google-explicit-constructor)
    // Decides which branch check takes: when set, failure keeps its defaults and is ignored; when
    // empty, the input must be refused.
    std::optional<T> value;
    Failure failure;
};

template <class T>
void check(const Result<T>& result, const Expect<T>& expect) {
    if (expect.value) {
        // The error is streamed only when the assertion fails, so error() is not called on a
        // success. A failing ASSERT returns from check alone, and the caller's loop goes on to the
        // next row.
        ASSERT_TRUE(result.has_value()) << to_debug(result.error());
        EXPECT_EQ(*result, *expect.value);
    } else {
        EXPECT_TRUE(is_decoding_error(result, expect.failure.offset, expect.failure.message));
    }
}

TEST(DecodeUnsigned, AcceptsOneToEightOctets) {
    // Octets are read big-endian, so 0x01 0x00 is 1 * 256 + 0 = 256, and leading zeros are
    // accepted: 0x00 0x05 is 5. The limit is on the octet count and not on the number, hence nine
    // zero octets are refused although their value would fit. Octets(8, 0xFF) needs parentheses;
    // braces would make a list of the two octets 8 and 0xFF.
    const std::vector<std::pair<Octets, Expect<std::uint64_t>>> cases = {
        {{0x00}, {0u}},
        {{0x00, 0x05}, {5u}},
        {{0xFF}, {255u}},
        {{0x01, 0x00}, {256u}},
        {{0x01, 0, 0, 0, 0, 0, 0, 0}, {std::uint64_t{1} << 56}},
        {Octets(8, 0xFF), {std::numeric_limits<std::uint64_t>::max()}},
        {{}, fails("unsigned requires 1-8 bytes, got 0")},
        {Octets(9, 0x00), fails("unsigned requires 1-8 bytes, got 9")},
    };
    for (const auto& [contents, expect] : cases) {
        SCOPED_TRACE(testing::PrintToString(contents));
        check(decode_unsigned(contents), expect);
    }
}

// Two's complement, big-endian, with the top bit of the first octet as the sign: 0x80 is -128,
// while 0x00 0x80 is 128. The canonical decoder also refuses a first octet that only repeats the
// sign of the second. In 0xFF 0x80 the 0xFF can go, as 0x80 alone is still -128; in 0xFF 0x7F it
// must stay, as 0x7F alone would be 127 and not -129.
TEST(DecodeSigned, SignExtendsAndOnlyTheCanonicalFormRefusesRedundantOctets) {
    struct Case {
        Octets contents;
        Expect<std::int32_t> plain;
        Expect<std::int32_t> canonical;
    };
    const std::string redundant = "signed contains a redundant sign octet";
    const std::vector<Case> cases = {
        {{0x00}, {0}, {0}},
        {{0xFF}, {-1}, {-1}},
        {{0x7F}, {127}, {127}},
        {{0x80}, {-128}, {-128}},
        {{0xFF, 0x80}, {-128}, fails(redundant)},
        {{0xFF, 0x7F}, {-129}, {-129}},
        {{0x00, 0x80}, {128}, {128}},
        {{0x00, 0x7F}, {127}, fails(redundant)},
        {{0xFF, 0xFF, 0xFF, 0xFF}, {-1}, fails(redundant)},
        {{0x00, 0x00, 0x00, 0x05}, {5}, fails(redundant)},
        {{0x80, 0x00, 0x00, 0x00}, {std::numeric_limits<std::int32_t>::min()},
         {std::numeric_limits<std::int32_t>::min()}},
        {{0x7F, 0xFF, 0xFF, 0xFF}, {std::numeric_limits<std::int32_t>::max()},
         {std::numeric_limits<std::int32_t>::max()}},
        {{0xFF, 0x7F, 0xFF, 0xFF}, {-8388609}, {-8388609}},
        {{}, fails("signed requires 1-4 bytes, got 0"), fails("signed requires 1-4 bytes, got 0")},
        {{0x01, 0, 0, 0, 0}, fails("signed requires 1-4 bytes, got 5"), fails("signed requires 1-4 bytes, got 5")},
        // The sign octets are looked at before the length.
        {{0x00, 0x00, 0, 0, 1}, fails("signed requires 1-4 bytes, got 5"), fails(redundant)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.contents));
        check(decode_signed(c.contents), c.plain);
        check(decode_signed_canonical(c.contents), c.canonical);
    }
}

// The 32 bits are taken as sign, exponent and fraction: 0xC0200000 has the sign set, exponent 128
// - 127 = 1 and significand 1.25, giving -1.25 * 2 = -2.5.
TEST(DecodeReal, ReadsBigEndianIeeeAndChecksLength) {
    const Octets one{0x3F, 0x80, 0x00, 0x00};
    EXPECT_EQ(*decode_real(one), 1.0f);
    const Octets minus{0xC0, 0x20, 0x00, 0x00};
    EXPECT_EQ(*decode_real(minus), -2.5f);
    const Octets nan{0x7F, 0xC0, 0x00, 0x01};
    // Compared as bits because a NaN is unequal to itself, and to show that the low payload bit
    // survives decoding.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(*decode_real(nan)), 0x7FC00001u);

    const Octets d_one{0x3F, 0xF0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(*decode_double(d_one), 1.0);
    const Octets d_min{0x00, 0x00, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(*decode_double(d_min), std::numeric_limits<double>::denorm_min());

    EXPECT_TRUE(is_decoding_error(decode_real(Octets(3, 0)), 0, "Real expects exactly 4 bytes, got 3"));
    EXPECT_TRUE(is_decoding_error(decode_real(Octets(8, 0)), 0, "Real expects exactly 4 bytes, got 8"));
    EXPECT_TRUE(is_decoding_error(decode_double(Octets(4, 0)), 0, "Double expects exactly 8 bytes, got 4"));
    EXPECT_TRUE(is_decoding_error(decode_double(Octets{}), 0, "Double expects exactly 8 bytes, got 0"));
}

TEST(DecodeBitString, SplitsUnusedCountFromBits) {
    // The first octet is the count of unused bits and the other two are data, so 16 - 3 = 13 bits
    // are in use. The count does not appear in data.
    const Octets bits{0x03, 0xA8, 0x10};
    const auto decoded = decode_bit_string(bits);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->unused_bits, 3);
    EXPECT_EQ(decoded->data, (Octets{0xA8, 0x10}));

    // A lone count octet is a valid bit string without bits; only a missing count octet is
    // refused.
    const auto empty = decode_bit_string(Octets{0x00});
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->data.empty());

    EXPECT_TRUE(is_decoding_error(decode_bit_string(Octets{}), 0,
                                  "BitString requires at least 1 byte for unused-bits count"));
    EXPECT_TRUE(is_decoding_error(decode_bit_string(Octets{0x08, 0xFF}), 0, "BitString unused_bits must be 0-7, got 8"));
}

// The first octet selects the charset: 0x00 is UTF-8, 0x04 is big-endian UCS-2 and 0x05 is ISO
// 8859-1, where an octet is its own code point, so 0xE9 becomes U+00E9. Charsets 1 to 3 are
// reported as unsupported, while 6 and 255 are unknown.
TEST(DecodeCharacterString, ConvertsSupportedCharsetsToUtf8) {
    // Offsets count the charset octet: in 0x04 0x00 0x41 0xDF 0xFF the surrogate 0xDFFF starts at
    // 1 + 2 = 3. Surrogates are refused, while their neighbours 0xD7FF and 0xE000 pass. Even
    // length is checked first, so 0xD8 0x00 0x00 is reported for its length and not as a bad code
    // point. One expected string is built with an explicit length of 3 because it contains a NUL,
    // where a plain literal would end.
    const std::vector<std::pair<Octets, Expect<std::string>>> cases = {
        {{0x00}, {""}},
        {{0x00, 'h', 'i'}, {"hi"}},
        {{0x00, 0xC3, 0xA9}, {"\u00E9"}},
        {{0x00, 0xF0, 0x9F, 0x98, 0x80}, {"\U0001F600"}},
        {{0x00, 0xF4, 0x8F, 0xBF, 0xBF}, {"\U0010FFFF"}},
        {{0x00, 0xED, 0x9F, 0xBF}, {"\uD7FF"}},
        {{0x04}, {""}},
        {{0x04, 0x00, 0x41, 0x00, 0xE9}, {"A\u00E9"}},
        {{0x04, 0x20, 0xAC, 0xFF, 0xFF}, {"\u20AC\uFFFF"}},
        {{0x04, 0xD7, 0xFF, 0xE0, 0x00}, {"\uD7FF\uE000"}},
        {{0x04, 0xD8, 0x00}, fails("invalid UCS-2 code point", 1)},
        {{0x04, 0x00, 0x41, 0xDF, 0xFF}, fails("invalid UCS-2 code point", 3)},
        {{0x04, 0x00}, fails("UCS-2 data must have even length", 1)},
        {{0x04, 0xD8, 0x00, 0x00}, fails("UCS-2 data must have even length", 1)},
        {{0x05, 0xE9}, {"\u00E9"}},
        {{0x05, 0x41, 0x00, 0x7F, 0x80, 0xFF}, {std::string("A\0\x7F", 3) + "\u0080\u00FF"}},
        {{}, fails("CharacterString requires at least 1 byte for charset")},
        {{0x01, 0x00, 0x00, 0x41}, fails("unsupported charset: 1")},
        {{0x02}, fails("unsupported charset: 2")},
        {{0x03, 0x00, 0x00, 0x00, 0x41}, fails("unsupported charset: 3")},
        {{0x06}, fails("unknown charset: 6")},
        {{0xFF, 0x41}, fails("unknown charset: 255")},
    };
    for (const auto& [contents, expect] : cases) {
        SCOPED_TRACE(testing::PrintToString(contents));
        check(decode_character_string(contents), expect);
    }
}

// The byte count in the description covers the octets that still formed a possible start of a
// character. In 0x61 0xF0 0x90 0x80 0x41 the sequence starts at index 1 and three octets fit
// before 0x41 breaks it. A second octet outside the range its lead allows leaves a count of 1:
// overlong forms (0xE0 0x80, 0xF0 0x8F), surrogates (0xED 0xA0) and values above U+10FFFF (0xF4
// 0x90). Data that ends while the sequence still fits is called incomplete.
TEST(DecodeCharacterString, DescribesTheFirstInvalidUtf8Sequence) {
    // Octets after the charset octet, and the description after "invalid UTF-8: ".
    const std::vector<std::pair<Octets, std::string>> cases = {
        {{0x80}, "invalid utf-8 sequence of 1 bytes from index 0"},
        {{0x41, 0xFF}, "invalid utf-8 sequence of 1 bytes from index 1"},
        {{0xC0, 0x80}, "invalid utf-8 sequence of 1 bytes from index 0"},
        {{0xC1, 0xBF}, "invalid utf-8 sequence of 1 bytes from index 0"},
        {{0xF5, 0x80, 0x80, 0x80}, "invalid utf-8 sequence of 1 bytes from index 0"},
        {{0xC3, 0x41}, "invalid utf-8 sequence of 1 bytes from index 0"},
        {{0xC3, 0xA9, 0x80}, "invalid utf-8 sequence of 1 bytes from index 2"},
        {{0xE0, 0x80, 0x80}, "invalid utf-8 sequence of 1 bytes from index 0"},
        {{0xED, 0xA0, 0x80}, "invalid utf-8 sequence of 1 bytes from index 0"},
        {{0xE2, 0x41, 0x82}, "invalid utf-8 sequence of 1 bytes from index 0"},
        {{0xE0, 0xA0, 0x41}, "invalid utf-8 sequence of 2 bytes from index 0"},
        {{0xF0, 0x8F, 0xBF, 0xBF}, "invalid utf-8 sequence of 1 bytes from index 0"},
        {{0xF4, 0x90, 0x80, 0x80}, "invalid utf-8 sequence of 1 bytes from index 0"},
        {{0xF0, 0x90, 0x41, 0x80}, "invalid utf-8 sequence of 2 bytes from index 0"},
        {{0x61, 0xF0, 0x90, 0x80, 0x41}, "invalid utf-8 sequence of 3 bytes from index 1"},
        {{0xC3}, "incomplete utf-8 byte sequence from index 0"},
        {{0xE0, 0xA0}, "incomplete utf-8 byte sequence from index 0"},
        {{0x61, 0x62, 0xE2, 0x82}, "incomplete utf-8 byte sequence from index 2"},
        {{0xF0, 0x90, 0x80}, "incomplete utf-8 byte sequence from index 0"},
        // A bad second octet wins over the end of the data.
        {{0xE0, 0x80}, "invalid utf-8 sequence of 1 bytes from index 0"},
    };
    for (const auto& [text, description] : cases) {
        SCOPED_TRACE(testing::PrintToString(text));
        // Charset 0x00 goes in front, so index 0 of the text is offset 1 of the contents. The
        // error offset stays 1, the start of the text, and the index inside the description
        // locates the bad sequence.
        Octets contents{0x00};
        contents.insert(contents.end(), text.begin(), text.end());
        EXPECT_TRUE(is_decoding_error(decode_character_string(contents), 1, "invalid UTF-8: " + description));
    }
}

// The first octet holds the tag number in its high four bits, the context class in bit 0x08 and
// the length in its low three bits. A low part of 5 moves the length to a further octet, as in
// 0x25 0x05, and a high part of 15 moves the tag number to one, as in 0xF9 0x14 for tag 20. An
// application boolean keeps its value in the length bits (0x11, 0x10), while a context boolean has
// a contents octet.
TEST(Encoders, WriteTheExpectedOctets) {
    const Date date{124, 5, 17, 5};
    const Time time{13, 45, 30, 99};
    // The type takes the upper 10 bits and the instance the lower 22: 3 << 22 is 0x00C00000, and
    // instance 1 makes it 0x00C00001. The highest pair fills the word with ones.
    const ObjectIdentifier binary_input{ObjectType{3}, 1};
    const ObjectIdentifier highest{ObjectType{1023}, ObjectIdentifier::max_instance};
    const Octets two{0x01, 0x02};
    const Octets five{1, 2, 3, 4, 5};
    const Octets bits{0xA8};

    struct Case {
        const char* name;
        // Some lambdas capture the locals above by reference, so these must outlive the table.
        // Encoders that can refuse are wrapped in ASSERT_TRUE, which leaves only the lambda; the
        // octets are still compared afterwards.
        std::function<void(ByteBuffer&)> encode;
        Octets expected;
    };
    // Integers use the fewest octets that keep the value, but at least one, so 0 is 0x00. For
    // signed values the sign bit counts: 128 needs 0x00 0x80 because 0x80 alone reads as -128, and
    // -129 needs 0xFF 0x7F.
    const std::vector<Case> cases = {
        {"unsigned 0", [](auto& b) { encode_unsigned(b, 0); }, {0x00}},
        {"unsigned 255", [](auto& b) { encode_unsigned(b, 255); }, {0xFF}},
        {"unsigned 256", [](auto& b) { encode_unsigned(b, 256); }, {0x01, 0x00}},
        {"unsigned 2^56-1", [](auto& b) { encode_unsigned(b, (std::uint64_t{1} << 56) - 1); }, Octets(7, 0xFF)},
        {"unsigned 2^56", [](auto& b) { encode_unsigned(b, std::uint64_t{1} << 56); }, {1, 0, 0, 0, 0, 0, 0, 0}},
        {"app boolean", [](auto& b) { encode_app_boolean(b, true);
             encode_app_boolean(b, false); }, {0x11, 0x10}},
        {"ctx boolean", [](auto& b) { encode_ctx_boolean(b, 2, true); }, {0x29, 0x01}},
        {"ctx boolean 20", [](auto& b) { encode_ctx_boolean(b, 20, false); }, {0xF9, 0x14, 0x00}},
        {"app unsigned 0", [](auto& b) { encode_app_unsigned(b, 0); }, {0x21, 0x00}},
        {"app unsigned 65535", [](auto& b) { encode_app_unsigned(b, 65535); }, {0x22, 0xFF, 0xFF}},
        {"app unsigned 65536", [](auto& b) { encode_app_unsigned(b, 65536); }, {0x23, 0x01, 0x00, 0x00}},
        {"app unsigned 2^32", [](auto& b) { encode_app_unsigned(b, std::uint64_t{1} << 32); },
         {0x25, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00}},
        {"ctx unsigned 15", [](auto& b) { encode_ctx_unsigned(b, 15, 1); }, {0xF9, 0x0F, 0x01}},
        {"app signed -1", [](auto& b) { encode_app_signed(b, -1); }, {0x31, 0xFF}},
        {"app signed 127", [](auto& b) { encode_app_signed(b, 127); }, {0x31, 0x7F}},
        {"app signed -128", [](auto& b) { encode_app_signed(b, -128); }, {0x31, 0x80}},
        {"app signed 128", [](auto& b) { encode_app_signed(b, 128); }, {0x32, 0x00, 0x80}},
        {"app signed -129", [](auto& b) { encode_app_signed(b, -129); }, {0x32, 0xFF, 0x7F}},
        {"app signed 32767", [](auto& b) { encode_app_signed(b, 32767); }, {0x32, 0x7F, 0xFF}},
        {"app signed 32768", [](auto& b) { encode_app_signed(b, 32768); }, {0x33, 0x00, 0x80, 0x00}},
        {"app signed -32769", [](auto& b) { encode_app_signed(b, -32769); }, {0x33, 0xFF, 0x7F, 0xFF}},
        {"app signed 8388607", [](auto& b) { encode_app_signed(b, 8388607); }, {0x33, 0x7F, 0xFF, 0xFF}},
        {"app signed -8388608", [](auto& b) { encode_app_signed(b, -8388608); }, {0x33, 0x80, 0x00, 0x00}},
        {"app signed -8388609", [](auto& b) { encode_app_signed(b, -8388609); }, {0x34, 0xFF, 0x7F, 0xFF, 0xFF}},
        {"app signed min", [](auto& b) { encode_app_signed(b, std::numeric_limits<std::int32_t>::min()); },
         {0x34, 0x80, 0x00, 0x00, 0x00}},
        {"ctx signed", [](auto& b) { encode_ctx_signed(b, 1, -1); }, {0x19, 0xFF}},
        {"ctx real", [](auto& b) { encode_ctx_real(b, 3, 1.0f); }, {0x3C, 0x3F, 0x80, 0x00, 0x00}},
        {"ctx double", [](auto& b) { encode_ctx_double(b, 1, 1.0); },
         {0x1D, 0x08, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}},
        {"app octet string", [&](auto& b) { encode_app_octet_string(b, two); }, {0x62, 0x01, 0x02}},
        {"app octet string empty", [](auto& b) { encode_app_octet_string(b, {}); }, {0x60}},
        {"ctx octet string", [&](auto& b) { encode_ctx_octet_string(b, 0, five); }, {0x0D, 0x05, 1, 2, 3, 4, 5}},
        {"app character string", [](auto& b) { ASSERT_TRUE(encode_app_character_string(b, "hi")); },
         {0x73, 0x00, 'h', 'i'}},
        {"app character string empty", [](auto& b) { ASSERT_TRUE(encode_app_character_string(b, "")); },
         {0x71, 0x00}},
        {"ctx character string", [](auto& b) { ASSERT_TRUE(encode_ctx_character_string(b, 4, "\u00E9")); },
         {0x4B, 0x00, 0xC3, 0xA9}},
        {"app bit string", [&](auto& b) { encode_app_bit_string(b, 3, bits); }, {0x82, 0x03, 0xA8}},
        {"ctx bit string empty", [](auto& b) { encode_ctx_bit_string(b, 1, 0, {}); }, {0x19, 0x00}},
        {"app enumerated 0", [](auto& b) { encode_app_enumerated(b, 0); }, {0x91, 0x00}},
        {"app enumerated max", [](auto& b) { encode_app_enumerated(b, 0xFFFFFFFF); },
         {0x94, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"ctx enumerated", [](auto& b) { encode_ctx_enumerated(b, 9, 256); }, {0x9A, 0x01, 0x00}},
        {"app date", [&](auto& b) { encode_app_date(b, date); }, {0xA4, 124, 5, 17, 5}},
        {"app time", [&](auto& b) { encode_app_time(b, time); }, {0xB4, 13, 45, 30, 99}},
        {"app object id", [&](auto& b) { ASSERT_TRUE(encode_app_object_id(b, binary_input)); },
         {0xC4, 0x00, 0xC0, 0x00, 0x01}},
        {"app object id max", [&](auto& b) { ASSERT_TRUE(encode_app_object_id(b, highest)); },
         {0xC4, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"ctx object id", [&](auto& b) { ASSERT_TRUE(encode_ctx_object_id(b, 0, binary_input)); },
         {0x0C, 0x00, 0xC0, 0x00, 0x01}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ByteBuffer buffer;
        buffer.put_u8(0xEE);  // encoders append, they do not overwrite
        c.encode(buffer);
        Octets expected{0xEE};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(octets_of(buffer), expected);
    }
}

// The contents of the single element in `buffer`, after checking its header.
std::span<const std::uint8_t> contents_of(const ByteBuffer& buffer, std::uint8_t number, TagClass tag_class) {
    const auto tag = test::read_at(buffer, 0, test::read_tag);
    EXPECT_TRUE(tag.has_value());
    // The function returns a value, so ASSERT cannot be used; the empty span keeps the lines below
    // from reading a missing tag.
    if (!tag) return {};
    EXPECT_EQ(tag.value().number, number);
    EXPECT_EQ(tag.value().tag_class, tag_class);
    // Header plus announced length must end exactly at the end of the buffer, which rules out a
    // second element or missing contents. This suits elements whose lvt is a length, so not an
    // application boolean, whose lvt is its value.
    EXPECT_EQ(tag.next + tag.value().lvt, buffer.size());
    // A view into the buffer, which must stay alive and unchanged while the result is in use.
    return buffer.span().subspan(tag.next);
}

TEST(Encoders, IntegersRoundTripInMinimalCanonicalForm) {
    struct UnsignedCase {
        std::uint64_t value;
        std::size_t length;
    };
    const std::vector<UnsignedCase> unsigned_cases = {
        {0, 1},          {1, 1},          {255, 1},        {256, 2},
        {65535, 2},      {65536, 3},      {0xFFFFFF, 3},   {0x1000000, 4},
        {0xFFFFFFFF, 4}, {1ULL << 32, 5}, {(1ULL << 56) - 1, 7}, {1ULL << 56, 8},
        {std::numeric_limits<std::uint64_t>::max(), 8},
    };
    for (const auto& [value, length] : unsigned_cases) {
        SCOPED_TRACE(value);
        ByteBuffer app;
        encode_app_unsigned(app, value);
        const auto contents = contents_of(app, 2, TagClass::Application);
        EXPECT_EQ(contents.size(), length);
        EXPECT_EQ(decode_unsigned(contents), value);

        ByteBuffer ctx;
        // Tag number 30 does not fit the four bits of the first octet, so this also covers a
        // header with a separate tag number octet.
        encode_ctx_unsigned(ctx, 30, value);
        EXPECT_EQ(decode_unsigned(contents_of(ctx, 30, TagClass::Context)), value);

        // Enumerated values are 32 bits wide. Without this guard the cast would turn 2^32 into 0
        // and the comparison with value would fail.
        if (value <= 0xFFFFFFFF) {
            ByteBuffer enumerated;
            encode_app_enumerated(enumerated, static_cast<std::uint32_t>(value));
            const auto enumerated_contents = contents_of(enumerated, 9, TagClass::Application);
            EXPECT_EQ(enumerated_contents.size(), length);
            EXPECT_EQ(decode_unsigned(enumerated_contents), value);
        }
    }

    const std::vector<std::int32_t> signed_values = {
        0,      -1,    127,      128,     -128,     -129,     32767,    32768,
        -32768, -32769, 8388607, 8388608, -8388608, -8388609, std::numeric_limits<std::int32_t>::max(),
        std::numeric_limits<std::int32_t>::min()};
    for (const auto value : signed_values) {
        SCOPED_TRACE(value);
        ByteBuffer app;
        encode_app_signed(app, value);
        // No length column is needed here: the canonical decoder refuses a redundant sign octet,
        // so a successful decode proves the encoding minimal.
        EXPECT_EQ(decode_signed_canonical(contents_of(app, 3, TagClass::Application)), value);

        ByteBuffer ctx;
        encode_ctx_signed(ctx, 7, value);
        EXPECT_EQ(decode_signed_canonical(contents_of(ctx, 7, TagClass::Context)), value);
    }
}

TEST(Encoders, OtherPrimitivesRoundTrip) {
    for (const float value : {0.0f, -0.0f, 3.25f, std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::denorm_min()}) {
        ByteBuffer buffer;
        encode_ctx_real(buffer, 2, value);
        // Bits are compared because -0.0f == 0.0f, so a lost sign would slip through a comparison
        // of values.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(*decode_real(contents_of(buffer, 2, TagClass::Context))),
                  std::bit_cast<std::uint32_t>(value));
    }
    for (const double value : {-0.0, 1e300, std::numeric_limits<double>::quiet_NaN()}) {
        ByteBuffer buffer;
        encode_ctx_double(buffer, 40, value);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(*decode_double(contents_of(buffer, 40, TagClass::Context))),
                  std::bit_cast<std::uint64_t>(value));
    }

    // Long enough for a two-octet extended length.
    std::string text;
    // One, two and three UTF-8 octets make 6 per round and 600 in total; the charset octet brings
    // the contents to 601.
    for (int i = 0; i < 100; ++i) text += "a\u00E9\u20AC";
    ByteBuffer app_text;
    ASSERT_TRUE(encode_app_character_string(app_text, text));
    EXPECT_EQ(decode_character_string(contents_of(app_text, 7, TagClass::Application)), text);
    ByteBuffer ctx_text;
    ASSERT_TRUE(encode_ctx_character_string(ctx_text, 200, text));
    EXPECT_EQ(decode_character_string(contents_of(ctx_text, 200, TagClass::Context)), text);

    const Octets bits(300, 0x5A);
    ByteBuffer app_bits;
    // The low seven bits of 0x5A are not zero, so the comparison with bits below also shows that
    // unused bits pass through unmasked.
    encode_app_bit_string(app_bits, 7, bits);
    const auto decoded_bits = decode_bit_string(contents_of(app_bits, 8, TagClass::Application));
    ASSERT_TRUE(decoded_bits.has_value());
    EXPECT_EQ(decoded_bits->unused_bits, 7);
    EXPECT_EQ(decoded_bits->data, bits);
    ByteBuffer ctx_bits;
    encode_ctx_bit_string(ctx_bits, 16, 0, bits);
    EXPECT_EQ(decode_bit_string(contents_of(ctx_bits, 16, TagClass::Context))->data, bits);

    // 70000 is above 65535, so a two-octet length no longer suffices and the four-octet form is
    // used.
    const Octets long_octets(70000, 0xC3);
    ByteBuffer octet_string;
    encode_ctx_octet_string(octet_string, 1, long_octets);
    const auto octet_contents = contents_of(octet_string, 1, TagClass::Context);
    EXPECT_TRUE(std::ranges::equal(octet_contents, long_octets));

    const ObjectIdentifier id{ObjectType{8}, 1234567};
    ByteBuffer object_id;
    ASSERT_TRUE(encode_ctx_object_id(object_id, 25, id));
    EXPECT_EQ(ObjectIdentifier::decode(contents_of(object_id, 25, TagClass::Context)), id);
}

TEST(Encoders, RefuseTooLongCharacterStringsBeforeWriting) {
    // A text of 2^32 - 1 octets, reserved but never touched.
    constexpr std::size_t length = 0xFFFFFFFF;
    // The charset octet makes the contents one octet longer than the text, 2^32 in total, which a
    // 32-bit length cannot state. An anonymous read-only mapping supplies a valid pointer of that
    // size without allocating 4 GiB, which works as long as the encoder refuses by size before it
    // reads the text.
    void* memory = mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (memory == MAP_FAILED) GTEST_SKIP() << "cannot reserve 4 GiB of address space";
    const std::string_view text(static_cast<const char*>(memory), length);

    ByteBuffer buffer;
    buffer.put_u8(0xEE);
    // Returns nothing, so ASSERT may be used, and a failing one leaves only the lambda: munmap
    // below is still reached. The pointer from as must be known to be non-null before message is
    // read.
    auto expect_refused = [](const Result<void>& result) {
        ASSERT_FALSE(result.has_value());
        const auto* encoding = result.error().as<Error::Encoding>();
        ASSERT_NE(encoding, nullptr) << to_debug(result.error());
        EXPECT_EQ(encoding->message, "CharacterString too long for BACnet encoding");
    };
    expect_refused(encode_app_character_string(buffer, text));
    expect_refused(encode_ctx_character_string(buffer, 3, text));
    EXPECT_EQ(octets_of(buffer), Octets{0xEE});
    // Comes after the last use of text, which points into the mapping.
    munmap(memory, length);
}

TEST(Encoders, RefuseObjectIdentifiersOutsideTheirFieldsBeforeWriting) {
    struct Case {
        ObjectIdentifier id;
        std::optional<std::string> refusal;  // none: accepted
    };
    const std::vector<Case> cases = {
        {{ObjectType{1023}, 0}, std::nullopt},
        {{ObjectType{1024}, 0}, "object type 1024 exceeds the 10-bit maximum 1023"},
        {{ObjectType{0xFFFFFFFF}, 1}, "object type 4294967295 exceeds the 10-bit maximum 1023"},
        {{ObjectType{8}, ObjectIdentifier::max_instance + 1}, "instance number 4194304 exceeds max 4194303"},
        // The type is named first when both are out of range.
        {{ObjectType{2048}, 0xFFFFFFFF}, "object type 2048 exceeds the 10-bit maximum 1023"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{:?}", c.id));
        // The bare check runs beside the encoders, so they must report identical messages. Tag
        // number 3 fits the first octet and 20 needs an extra one, so both header forms must stay
        // unwritten on refusal.
        const std::vector<std::function<Result<void>(ByteBuffer&)>> encoders = {
            [&](ByteBuffer&) { return check_object_identifier(c.id); },
            [&](ByteBuffer& b) { return encode_app_object_id(b, c.id); },
            [&](ByteBuffer& b) { return encode_ctx_object_id(b, 3, c.id); },
            [&](ByteBuffer& b) { return encode_ctx_object_id(b, 20, c.id); },
        };
        for (const auto& encode : encoders) {
            ByteBuffer buffer;
            buffer.put_u8(0xEE);
            const auto result = encode(buffer);
            if (!c.refusal) {
                EXPECT_TRUE(result.has_value()) << to_debug(result.error());
                continue;
            }
            EXPECT_TRUE(test::is_error<Error::Encoding>(result, *c.refusal));
            EXPECT_EQ(octets_of(buffer), Octets{0xEE});
        }
    }
}

}  // namespace
}  // namespace bacnet::primitives_test
