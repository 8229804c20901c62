/*
 * Checks life safety operation requests against exact octets, with and without the optional object
 * at the end. Further tests cover an object that cannot be encoded, a source text in a character
 * set that is passed over, and malformed input, where the decoder must report either an offset and
 * message or a reject for surplus octets.
 */
#include "bacnet/services/life_safety_operation.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace bacnet::life_safety_operation_test {
namespace {

using test::Octets;

TEST(LifeSafetyOperationRequest, EncodesAndDecodesWithAndWithoutObject) {
    struct Case {
        const char* name;
        LifeSafetyOperationRequest request;
        Octets octets;
    };
    // The source starts with a character set octet, so "op" takes three content octets, 00 6F 70,
    // and an empty text still takes one, 19 00. Type 21, instance 3 packs to 21 << 22 | 3 =
    // 0x05400003. Without an object the request simply ends after the operation.
    const Case cases[] = {
        {"with object",
         {18, "op", LifeSafetyOperation{4}, ObjectIdentifier{ObjectType{21}, 3}},
         {0x09, 0x12, 0x1B, 0x00, 0x6F, 0x70, 0x29, 0x04, 0x3C, 0x05, 0x40, 0x00, 0x03}},
        {"without object", {18, "", LifeSafetyOperation{1}, std::nullopt}, {0x09, 0x12, 0x19, 0x00, 0x29, 0x01}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ByteBuffer buffer;
        ASSERT_TRUE(LifeSafetyOperationRequest::encode(c.request, buffer));
        EXPECT_EQ(test::octets_of(buffer), c.octets);
        auto decoded = LifeSafetyOperationRequest::decode(c.octets);
        ASSERT_TRUE(decoded) << to_debug(decoded.error());
        EXPECT_EQ(*decoded, c.request);
    }
}

TEST(LifeSafetyOperationRequest, EncoderRefusesABadObjectBeforeWriting) {
    ByteBuffer buffer;
    EXPECT_FALSE(LifeSafetyOperationRequest::encode(
        {1, "x", LifeSafetyOperation{1}, ObjectIdentifier{ObjectType{21}, 4194304}}, buffer));
    EXPECT_EQ(buffer.size(), 0u);
}

TEST(LifeSafetyOperationRequest, SourceInCharacterSetsOneToThreeIsSkipped) {
    for (const std::uint8_t set : {1, 2, 3}) {
        // The text 41 42 is dropped but its length is still honoured, so decoding goes on at 29
        // 04. The source then equals an empty one, and the caller cannot tell the two apart.
        const Octets octets{0x09, 0x12, 0x1B, set, 0x41, 0x42, 0x29, 0x04};
        auto decoded = LifeSafetyOperationRequest::decode(octets);
        ASSERT_TRUE(decoded) << to_debug(decoded.error());
        EXPECT_EQ(decoded->requesting_source, "");
        EXPECT_EQ(decoded->request, LifeSafetyOperation{4});
    }
}

TEST(LifeSafetyOperationRequest, DecoderRefusals) {
    struct Case {
        const char* name;
        Octets octets;
        std::size_t offset;
        const char* message;
    };
    // The two source cases expect offset 0 although the source's tag is at 2, so that offset is
    // not a position in the whole request. Values above u32 are reported at their tag, 0 for the
    // process and 4 for the operation, not at their contents. Once the operation is read,
    // remaining octets must start with context tag 3, so 49 is refused at 6.
    const Case cases[] = {
        {"character set 6", {0x09, 0x12, 0x1A, 0x06, 0x41, 0x29, 0x04}, 0, "unknown charset: 6"},
        {"empty source", {0x09, 0x12, 0x18, 0x29, 0x04}, 0, "CharacterString requires at least 1 byte for charset"},
        {"process above u32", {0x0D, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00}, 0,
         "LifeSafetyOp processIdentifier exceeds u32"},
        {"request above u32", {0x09, 0x12, 0x19, 0x00, 0x2D, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00}, 4,
         "LifeSafetyOp request exceeds u32"},
        {"context tag 4 after the request", {0x09, 0x12, 0x19, 0x00, 0x29, 0x04, 0x49, 0x01}, 6,
         "LifeSafetyOp objectIdentifier expected context tag 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(test::is_decoding_error(LifeSafetyOperationRequest::decode(c.octets), c.offset, c.message));
    }
    // An octet after the object is an argument too many.
    const Octets after_the_object{0x09, 0x12, 0x19, 0x00, 0x29, 0x04, 0x3C, 0x05, 0x40, 0x00, 0x03, 0x00};
    EXPECT_TRUE(test::fails_with(LifeSafetyOperationRequest::decode(after_the_object),
        Error::reject(RejectReason::TOO_MANY_ARGUMENTS)));
}

}  // namespace
}  // namespace bacnet::life_safety_operation_test
