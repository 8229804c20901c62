/*
 * Exercises the private transfer messages: a vendor number under context tag 0, a service number
 * under tag 1, and an optional block of raw octets between opening and closing tag 2. The encoder
 * is tested through the request and the decoder through the acknowledgement, which works because
 * both use the same layout. The remaining tables fix how lenient the decoder is after the two
 * numbers and which offset it reports when the numbers or the block are broken.
 */
#include "bacnet/services/private_transfer.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace bacnet::private_transfer_test {
namespace {

using test::Octets;

TEST(PrivateTransferRequest, EncodesWithAndWithoutParameters) {
    struct Case {
        const char* name;
        PrivateTransferRequest request;
        Octets octets;
    };
    // An absent block writes nothing, while an empty one writes 0x2E 0x2F, so the two must stay
    // distinct. Numbers take the fewest octets that hold them: 0x10000 needs three, giving tag
    // octet 0x1B. The verbatim row contains its own 0x2E 0x2F pair, which must not end the block
    // early.
    const Case cases[] = {
        {"no parameters", {7, 1, std::nullopt}, {0x09, 0x07, 0x19, 0x01}},
        {"empty parameters", {7, 1, Octets{}}, {0x09, 0x07, 0x19, 0x01, 0x2E, 0x2F}},
        {"parameters verbatim", {7, 1, Octets{0x21, 0x05, 0x0E, 0x2E, 0x2F, 0x0F}},
         {0x09, 0x07, 0x19, 0x01, 0x2E, 0x21, 0x05, 0x0E, 0x2E, 0x2F, 0x0F, 0x2F}},
        {"largest numbers", {0xFFFFFFFF, 0x10000, std::nullopt},
         {0x0C, 0xFF, 0xFF, 0xFF, 0xFF, 0x1B, 0x01, 0x00, 0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ByteBuffer buffer;
        PrivateTransferRequest::encode(c.request, buffer);
        EXPECT_EQ(test::octets_of(buffer), c.octets);
        // The acknowledgement shares the request's form.
        auto ack = PrivateTransferAck::decode(c.octets);
        // ASSERT leaves the test at the first failed decode, because the next line dereferences
        // the result.
        ASSERT_TRUE(ack) << to_debug(ack.error());
        EXPECT_EQ(*ack, (PrivateTransferAck{c.request.vendor_id, c.request.service_number,
                                            c.request.service_parameters}));
    }
}

TEST(PrivateTransferAck, IgnoresWhatFollowsTheNumbersUnlessItIsABlock) {
    struct Case {
        const char* name;
        Octets data;
        std::optional<Octets> block;
    };
    // The block counts only when opening tag 2 comes directly after the numbers. Another
    // well-formed tag there leaves it absent and is not an error, and octets after a closed block
    // are ignored. For nested tag 2, the inner pair is content and only the outer pair is
    // stripped.
    const Case cases[] = {
        {"numbers only", {0x09, 0x07, 0x19, 0x01}, std::nullopt},
        {"block", {0x09, 0x07, 0x19, 0x01, 0x2E, 0x21, 0x05, 0x2F}, Octets{0x21, 0x05}},
        {"primitive context tag 2", {0x09, 0x07, 0x19, 0x01, 0x29, 0x05}, std::nullopt},
        {"opening tag 3", {0x09, 0x07, 0x19, 0x01, 0x3E, 0x3F}, std::nullopt},
        {"nested tag 2 kept whole", {0x09, 0x07, 0x19, 0x01, 0x2E, 0x2E, 0x21, 0x05, 0x2F, 0x2F},
         Octets{0x2E, 0x21, 0x05, 0x2F}},
        {"octets after the block", {0x09, 0x07, 0x19, 0x01, 0x2E, 0x2F, 0x49, 0x01, 0xFF}, Octets{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ack = PrivateTransferAck::decode(c.data);
        ASSERT_TRUE(ack) << to_debug(ack.error());
        EXPECT_EQ(ack->vendor_id, 7u);
        EXPECT_EQ(ack->service_number, 1u);
        EXPECT_EQ(ack->result_block, c.block);
    }
}

TEST(PrivateTransferAck, RefusesBadNumbersAndBrokenBlocks) {
    struct Case {
        const char* name;
        Octets data;
        Error error;
    };
    // A wrong tag is reported at its first octet, but truncated or oversized contents at the first
    // content octet. For the oversized vendor, 0x0D 0x05 is a tag with an extended length, so its
    // contents start at 2. The last row limits the leniency after the numbers: 0x25 announces an
    // extended length that is absent, so the tag cannot be parsed and the message is refused.
    const Case cases[] = {
        {"empty", {}, Error::decoding(0, "tag decode: offset beyond buffer length")},
        {"service number first", {0x19, 0x01},
         Error::decoding(0, "PrivateTransferAck expected context tag 0 for vendorID")},
        {"application vendor", {0x21, 0x07, 0x19, 0x01},
         Error::decoding(0, "PrivateTransferAck expected context tag 0 for vendorID")},
        {"vendor truncated", {0x0A, 0x07}, Error::decoding(1, "PrivateTransferAck truncated at vendorID")},
        {"vendor above u32", {0x0D, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00, 0x19, 0x01},
         Error::decoding(2, "PrivateTransferAck vendorID 4294967296 exceeds u32")},
        {"vendor without contents", {0x08, 0x19, 0x01}, Error::decoding(0, "unsigned requires 1-8 bytes, got 0")},
        {"no service number", {0x09, 0x07}, Error::decoding(2, "tag decode: offset beyond buffer length")},
        {"service number as tag 2", {0x09, 0x07, 0x29, 0x01},
         Error::decoding(2, "PrivateTransferAck expected context tag 1 for serviceNumber")},
        {"service number truncated", {0x09, 0x07, 0x1A, 0x01},
         Error::decoding(3, "PrivateTransferAck truncated at serviceNumber")},
        {"service number above u32", {0x09, 0x07, 0x1D, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00},
         Error::decoding(4, "PrivateTransferAck serviceNumber 4294967296 exceeds u32")},
        {"block without closing tag", {0x09, 0x07, 0x19, 0x01, 0x2E, 0x21, 0x05},
         Error::decoding(5, "missing closing tag 2")},
        {"block closed by tag 1", {0x09, 0x07, 0x19, 0x01, 0x2E, 0x1F},
         Error::decoding(5, "closing tag 1 does not match opening tag 2")},
        {"malformed tag after the numbers", {0x09, 0x07, 0x19, 0x01, 0x25},
         Error::decoding(5, "truncated extended length")},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(test::fails_with(PrivateTransferAck::decode(c.data), c.error)) << c.name;
    }
}

}  // namespace
}  // namespace bacnet::private_transfer_test
