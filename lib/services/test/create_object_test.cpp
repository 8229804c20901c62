/*
 * Checks how create-object requests are read and written, against literal octets. A request is an
 * object specifier inside tag 0, giving either a type or a full identifier, optionally followed by
 * a list of initial values inside tag 1. The tests go from accepted forms through refusals and the
 * limit on the list to encoding, where each result is decoded again. Both small builders serve to
 * append a list to one fixed specifier.
 */
#include "bacnet/services/create_object.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace bacnet::create_object_test {
namespace {

using test::Octets;

// The head is a copy, so the constant specifier can be extended again in each case.
Octets concat(Octets head, const Octets& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// Opening tag 0, context tag 0 holding type 3, closing tag 0. It is four octets long, so in the
// cases built on it the list begins at offset 4 and its first value at 5.
const Octets by_type_binary_input = {0x0E, 0x09, 0x03, 0x0F};

// `count` values of property 85 with an empty value, inside [1].
Octets value_list(std::size_t count) {
    // A count of 0 gives 1E 1F, a list that is present but empty.
    Octets list = {0x1E};
    for (std::size_t i = 0; i < count; ++i) list.insert(list.end(), {0x09, 0x55, 0x2E, 0x2F});
    list.push_back(0x1F);
    return list;
}

TEST(CreateObject, DecodesSpecifierAndInitialValues) {
    struct Case {
        const char* name;
        Octets wire;
        CreateObjectRequest want;
    };
    // The inner tag picks the form: 09 holds a type, 1C a four-octet identifier. A request that
    // stops after the specifier and one with an empty list both decode to no initial values. A
    // value keeps its application tag, so the character string starts with 74 and its charset
    // octet 00. The index (19 02) stands before the value and the priority (39 08) after it, and a
    // value with neither may follow directly. An empty 2E 2F yields an empty value, not an error.
    const std::vector<Case> cases = {
        {"by type", {0x0E, 0x09, 0x00, 0x0F}, {{ObjectSpecifier::ByType{ObjectType::ANALOG_INPUT}}, {}}},
        {"by identifier, empty list", {0x0E, 0x1C, 0x00, 0x00, 0x00, 0x05, 0x0F, 0x1E, 0x1F},
         {{ObjectSpecifier::ByIdentifier{{ObjectType::ANALOG_INPUT, 5}}}, {}}},
        {"one character-string value",
         concat(by_type_binary_input, {0x1E, 0x09, 0x4D, 0x2E, 0x74, 0x00, 'a', 'b', 'c', 0x2F, 0x1F}),
         {{ObjectSpecifier::ByType{ObjectType::BINARY_INPUT}},
          {{PropertyIdentifier{77}, std::nullopt, {0x74, 0x00, 'a', 'b', 'c'}, std::nullopt}}}},
        {"index, priority and a second value",
         concat(by_type_binary_input,
                {0x1E, 0x09, 0x55, 0x19, 0x02, 0x2E, 0x91, 0x01, 0x2F, 0x39, 0x08, 0x09, 0x1C, 0x2E, 0x2F, 0x1F}),
         {{ObjectSpecifier::ByType{ObjectType::BINARY_INPUT}},
          {{PropertyIdentifier::PRESENT_VALUE, 2, {0x91, 0x01}, 8},
           {PropertyIdentifier{28}, std::nullopt, {}, std::nullopt}}}},
    };
    for (const Case& c : cases) {
        const auto decoded = CreateObjectRequest::decode(c.wire);
        // Ends the test on a refusal, since the next line dereferences the result.
        ASSERT_TRUE(decoded.has_value()) << c.name << ": " << to_debug(decoded.error());
        EXPECT_EQ(*decoded, c.want) << c.name;
    }
}

TEST(CreateObject, RefusesMalformedRequests) {
    struct Case {
        const char* name;
        Octets wire;
        Error want;
    };
    // Offsets show where reading stopped. A cut-off identifier is reported at 2, where its
    // contents begin, but a type that is too large at 1, where its tag is. The unclosed list gives
    // 5, the end of the input. An octet after the list is the one case answered with a reject
    // reason instead of a decoding error, so it carries no offset.
    const std::vector<Case> cases = {
        {"specifier in context tag 2", {0x0E, 0x29, 0x00, 0x0F},
         Error::decoding(1, "CreateObject expected context tag 0 or 1 inside object-specifier")},
        {"specifier as application tag", {0x0E, 0x91, 0x00, 0x0F},
         Error::decoding(1, "CreateObject expected context tag 0 or 1 inside object-specifier")},
        {"no opening tag 0", {0x09, 0x00}, Error::decoding(0, "CreateObject expected opening tag 0")},
        {"specifier cut off", {0x0E, 0x1C, 0x00, 0x00},
         Error::decoding(2, "CreateObject truncated at object-specifier")},
        {"object type above u32", {0x0E, 0x0D, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00, 0x0F},
         Error::decoding(1, "CreateObject object-type exceeds u32")},
        {"identifier of 3 octets", {0x0E, 0x1B, 0x00, 0x00, 0x05, 0x0F},
         Error::decoding(0, "ObjectIdentifier expects exactly 4 bytes, got 3")},
        {"closing tag 1 for 0", {0x0E, 0x09, 0x00, 0x1F}, Error::decoding(3, "CreateObject expected closing tag 0")},
        {"list in tag 2", concat(by_type_binary_input, {0x2E, 0x2F}),
         Error::decoding(4, "CreateObject expected opening tag 1")},
        {"list never closed", concat(by_type_binary_input, {0x1E}),
         Error::decoding(5, "CreateObject missing closing tag 1")},
        {"octet after the list", concat(by_type_binary_input, {0x1E, 0x1F, 0x00}),
         Error::reject(RejectReason::TOO_MANY_ARGUMENTS)},
        {"value without property", concat(by_type_binary_input, {0x1E, 0x2E, 0x2F, 0x1F}),
         Error::decoding(5, "BACnetPropertyValue property-id expected context tag 0")},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(test::fails_with(CreateObjectRequest::decode(c.wire), c.want)) << c.name;
    }
}

TEST(CreateObject, ReadsAtMostTenThousandValues) {
    // Exactly 10000 is still accepted, which fixes the limit as inclusive.
    const auto full = CreateObjectRequest::decode(concat(by_type_binary_input, value_list(10000)));
    ASSERT_TRUE(full.has_value()) << to_debug(full.error());
    EXPECT_EQ(full->initial_values.size(), 10000u);

    // The 10001st value starts after the specifier, the opening tag and 10000 values of 4 octets.
    EXPECT_TRUE(test::is_decoding_error(CreateObjectRequest::decode(concat(by_type_binary_input, value_list(10001))),
                                        4 + 1 + 4 * 10000, "CreateObject values exceeds max"));
}

TEST(CreateObject, EncodesWhatDecodesBack) {
    struct Case {
        const char* name;
        CreateObjectRequest request;
        Octets wire;
    };
    // Without values the encoder leaves out list 1 altogether, so a request that arrived with an
    // empty list is written back in a shorter form. In the identifier, type 2 sits above the 22
    // instance bits: 2 x 4194304 + 9 is 00 80 00 09.
    const std::vector<Case> cases = {
        {"no values: no list", {{ObjectSpecifier::ByType{ObjectType::ANALOG_VALUE}}, {}}, {0x0E, 0x09, 0x02, 0x0F}},
        {"identifier and a prioritised value",
         {{ObjectSpecifier::ByIdentifier{{ObjectType::ANALOG_VALUE, 9}}},
          {{PropertyIdentifier::PRESENT_VALUE, std::nullopt, {0x44, 0x42, 0x90, 0x00, 0x00}, 8}}},
         {0x0E, 0x1C, 0x00, 0x80, 0x00, 0x09, 0x0F, 0x1E, 0x09, 0x55, 0x2E, 0x44, 0x42, 0x90, 0x00, 0x00, 0x2F, 0x39,
          0x08, 0x1F}},
    };
    for (const Case& c : cases) {
        // A new buffer for each case, because the whole contents are compared with the expected
        // octets.
        ByteBuffer buffer;
        EXPECT_TRUE(CreateObjectRequest::encode(c.request, buffer).has_value());
        EXPECT_EQ(test::octets_of(buffer), c.wire) << c.name;
        // Compares the result itself with the request, so a failed decode counts as a mismatch.
        EXPECT_EQ(CreateObjectRequest::decode(buffer.span()), c.request) << c.name;
    }
}

}  // namespace
}  // namespace bacnet::create_object_test
