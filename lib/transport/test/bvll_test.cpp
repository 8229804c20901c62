/*
 * Checks the BVLL codec for IPv4 on octets in memory, without sockets. Tables of datagrams go
 * through decode_bvll(), which must yield the listed fields or refuse with the listed offset and
 * message. The encoders must append to a buffer, respect the 16-bit length limit and leave the
 * buffer untouched when they refuse; decoded messages must encode back to the same octets. The
 * remaining tests cover the six-octet MAC and the reading of BVLC-Result codes.
 */
#include "bacnet/transport/bvll.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace bacnet::bvll_test {
namespace {

using test::is_decoding_error;
using test::is_error;
using test::Octets;

Octets payload_of(const BvllMessage& m) { return m.payload.to_vector(); }

// Neighbouring octets differ and the pattern repeats only after 256, so a lost or shifted octet is
// noticed. The cast drops the high bits: index 37 gives 259 and is stored as 3.
Octets filled(std::size_t n) {
    Octets v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7);
    return v;
}

struct DecodeCase {
    const char* name;
    Octets datagram;
    std::uint8_t function;
    Octets payload;
    // Address and port are set only for a Forwarded-NPDU; the other functions must leave both
    // empty.
    std::optional<Ipv4Octets> address;
    std::optional<std::uint16_t> port;
};

TEST(BvllDecode, Frames) {
    // The stated length decides where a frame ends, not the datagram: a length of 6 in 14 octets
    // leaves two octets of payload. In a forwarded frame the six octets after the header are the
    // originator, so length 12 leaves two octets of NPDU and the final FF is dropped.
    const DecodeCase cases[] = {
        {"unicast, empty payload", {0x81, 0x0A, 0x00, 0x04}, 0x0A, {}, {}, {}},
        {"unicast NPDU", {0x81, 0x0A, 0x00, 0x08, 0x01, 0x00, 0x10, 0x08}, 0x0A, {0x01, 0x00, 0x10, 0x08}, {}, {}},
        {"octets after the length are dropped",
         {0x81, 0x0B, 0x00, 0x06, 0x01, 0x00, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE},
         0x0B,
         {0x01, 0x00},
         {},
         {}},
        {"result", {0x81, 0x00, 0x00, 0x06, 0x00, 0x30}, 0x00, {0x00, 0x30}, {}, {}},
        {"forwarded, empty NPDU",
         {0x81, 0x04, 0x00, 0x0A, 0x0A, 0x00, 0x00, 0x05, 0xBA, 0xC0},
         0x04,
         {},
         Ipv4Octets{10, 0, 0, 5},
         47808},
        {"forwarded NPDU",
         {0x81, 0x04, 0x00, 0x0C, 0xC0, 0xA8, 0x01, 0x02, 0x00, 0x2A, 0x01, 0x00, 0xFF},
         0x04,
         {0x01, 0x00},
         Ipv4Octets{192, 168, 1, 2},
         42},
        {"function without a name", {0x81, 0x20, 0x00, 0x05, 0x99}, 0x20, {0x99}, {}, {}},
        {"secure BVLL is just a function", {0x81, 0x0C, 0x00, 0x04}, 0x0C, {}, {}, {}},
    };
    for (const auto& c : cases) {
        auto m = decode_bvll(c.datagram);
        ASSERT_TRUE(m) << c.name << ": " << m.error().message();
        EXPECT_EQ(m->function, BvlcFunction{c.function}) << c.name;
        EXPECT_EQ(payload_of(*m), c.payload) << c.name;
        EXPECT_EQ(m->originating_address, c.address) << c.name;
        EXPECT_EQ(m->originating_port, c.port) << c.name;
    }
}

TEST(BvllDecode, PayloadIsCopiedOutOfTheDatagram) {
    Octets datagram{0x81, 0x0A, 0x00, 0x06, 0x01, 0x00};
    auto m = decode_bvll(datagram);
    ASSERT_TRUE(m);
    // Index 4 is the first payload octet. Had the message kept a view of the datagram, the payload
    // would now begin with 77.
    datagram[4] = 0x77;
    EXPECT_EQ(payload_of(*m), (Octets{0x01, 0x00}));
}

struct RefusalCase {
    const char* name;
    Octets datagram;
    // 0 for a frame that is too short or of the wrong type, 2 for anything wrong with the length.
    std::size_t offset;
    const char* message;
};

TEST(BvllDecode, Refusals) {
    // Some cases fix the order of the checks. A wrong type together with length 0 is reported as a
    // wrong type. A forwarded frame of stated length 10 is long enough for its originator, but has
    // only 8 octets and is refused for that. Length 9 is one short of the 4 + 6 octets a forwarded
    // frame needs.
    const RefusalCase cases[] = {
        {"empty", {}, 0, "BVLL frame too short"},
        {"three octets", {0x81, 0x0A, 0x00}, 0, "BVLL frame too short"},
        {"type 82", {0x82, 0x0A, 0x00, 0x04}, 0, "BVLL expected type 0x81, got 0x82"},
        {"type with leading zero", {0x05, 0x0A, 0x00, 0x04}, 0, "BVLL expected type 0x81, got 0x05"},
        {"type in upper case", {0xAB, 0x0A, 0x00, 0x04}, 0, "BVLL expected type 0x81, got 0xAB"},
        {"type before length", {0x82, 0x0A, 0x00, 0x00}, 0, "BVLL expected type 0x81, got 0x82"},
        {"length 3", {0x81, 0x0A, 0x00, 0x03}, 2, "BVLL length less than header size"},
        {"length 0", {0x81, 0x0A, 0x00, 0x00, 0x01}, 2, "BVLL length less than header size"},
        {"length beyond the datagram",
         {0x81, 0x0A, 0x00, 0x08, 0x01, 0x02, 0x03},
         2,
         "BVLL length 8 exceeds data length 7"},
        {"length 65535 in a short datagram", {0x81, 0x0A, 0xFF, 0xFF}, 2, "BVLL length 65535 exceeds data length 4"},
        {"forwarded length 9",
         {0x81, 0x04, 0x00, 0x09, 0x0A, 0x00, 0x00, 0x05, 0xBA},
         2,
         "BVLL Forwarded-NPDU too short for originating address"},
        {"forwarded, header only", {0x81, 0x04, 0x00, 0x04}, 2, "BVLL Forwarded-NPDU too short for originating address"},
        {"forwarded length beyond the datagram",
         {0x81, 0x04, 0x00, 0x0A, 0x0A, 0x00, 0x00, 0x05},
         2,
         "BVLL length 10 exceeds data length 8"},
    };
    for (const auto& c : cases) EXPECT_TRUE(is_decoding_error(decode_bvll(c.datagram), c.offset, c.message)) << c.name;
}

TEST(BvllEncode, AppendsFrames) {
    ByteBuffer buffer;
    buffer.put_u8(0xEE);  // earlier content stays in front
    ASSERT_TRUE(encode_bvll(buffer, BvlcFunction::ORIGINAL_UNICAST_NPDU, Octets{0x01, 0x00, 0x10, 0x08}));
    ASSERT_TRUE(encode_bvll(buffer, BvlcFunction::READ_BROADCAST_DISTRIBUTION_TABLE, {}));
    ASSERT_TRUE(encode_bvll_forwarded(buffer, Ipv4Octets{10, 0, 0, 5}, 47808, Octets{0x01, 0x00}));
    // Three frames one behind the other, after the octet that was already there. The forwarded one
    // has length 0C: 4 for the header, 6 for the originator and 2 for the NPDU.
    EXPECT_EQ(test::octets_of(buffer), (Octets{0xEE, 0x81, 0x0A, 0x00, 0x08, 0x01, 0x00, 0x10, 0x08,  //
                                               0x81, 0x02, 0x00, 0x04,                                //
                                               0x81, 0x04, 0x00, 0x0C, 0x0A, 0x00, 0x00, 0x05, 0xBA, 0xC0, 0x01,
                                               0x00}));
}

TEST(BvllEncode, LengthLimits) {
    {
        ByteBuffer buffer;
        // The largest payload that fits: 4 + 65531 is 65535, so both length octets are FF.
        ASSERT_TRUE(encode_bvll(buffer, BvlcFunction::ORIGINAL_BROADCAST_NPDU, filled(65531)));
        ASSERT_EQ(buffer.size(), 65535u);
        EXPECT_EQ(buffer[2], 0xFF);
        EXPECT_EQ(buffer[3], 0xFF);
        auto back = decode_bvll(buffer.span());
        ASSERT_TRUE(back);
        EXPECT_EQ(payload_of(*back), filled(65531));
    }
    {
        ByteBuffer buffer;
        // The originator takes six octets more, which lowers the limit to 65525.
        ASSERT_TRUE(encode_bvll_forwarded(buffer, Ipv4Octets{1, 2, 3, 4}, 5, filled(65525)));
        ASSERT_EQ(buffer.size(), 65535u);
        EXPECT_EQ(buffer[2], 0xFF);
        EXPECT_EQ(buffer[3], 0xFF);
    }
    ByteBuffer buffer;
    buffer.put_u8(0xEE);
    // One octet above each limit gives 65536, which would be written as length 0 if it were not
    // refused.
    EXPECT_TRUE(is_error<Error::Encoding>(encode_bvll(buffer, BvlcFunction::ORIGINAL_UNICAST_NPDU, filled(65532)),
                                          "BVLL frame length 65536 exceeds 16-bit BVLC length field"));
    EXPECT_TRUE(is_error<Error::Encoding>(encode_bvll_forwarded(buffer, Ipv4Octets{1, 2, 3, 4}, 5, filled(65526)),
                                          "BVLL Forwarded-NPDU length 65536 exceeds 16-bit BVLC length field"));
    EXPECT_EQ(test::octets_of(buffer), (Octets{0xEE})) << "a refused frame wrote something";
}

TEST(Bvll, DecodedMessagesEncodeBackToTheSameFrame) {
    // None of the frames has octets behind its stated length, since decoding would drop them and
    // the result could not be equal. The forwarded ones show that the message form of
    // encode_bvll() also writes the originator back.
    const Octets frames[] = {
        {0x81, 0x0A, 0x00, 0x04},
        {0x81, 0x0B, 0x00, 0x07, 0x01, 0x20, 0xFF},
        {0x81, 0x04, 0x00, 0x0A, 0x0A, 0x00, 0x00, 0x05, 0xBA, 0xC0},
        {0x81, 0x04, 0x00, 0x0C, 0xC0, 0xA8, 0x01, 0x02, 0x00, 0x2A, 0x01, 0x00},
        {0x81, 0x05, 0x00, 0x06, 0x00, 0x3C},
        {0x81, 0x20, 0x00, 0x05, 0x99},
    };
    for (const auto& frame : frames) {
        auto m = decode_bvll(frame);
        ASSERT_TRUE(m);
        ByteBuffer again;
        ASSERT_TRUE(encode_bvll(again, *m));
        EXPECT_EQ(test::octets_of(again), frame);
    }
}

TEST(BipMac, AddressAndPort) {
    const Octets mac{0x0A, 0x00, 0x00, 0x05, 0xBA, 0xC0};
    auto address = decode_bip_mac(mac);
    ASSERT_TRUE(address);
    EXPECT_EQ(*address, (BipAddress{Ipv4Octets{10, 0, 0, 5}, 47808}));
    const auto encoded = encode_bip_mac(*address);
    EXPECT_EQ(Octets(encoded.begin(), encoded.end()), mac);

    // 18 octets is the size of an IPv6 MAC; the length must be exactly 6, with neither longer nor
    // empty input accepted.
    EXPECT_TRUE(is_decoding_error(decode_bip_mac(filled(18)), 0, "BIP MAC must be 6 bytes, got 18"));
    EXPECT_TRUE(is_decoding_error(decode_bip_mac(filled(5)), 0, "BIP MAC must be 6 bytes, got 5"));
    EXPECT_TRUE(is_decoding_error(decode_bip_mac({}), 0, "BIP MAC must be 6 bytes, got 0"));
}

// Builds the message directly, without going through decode_bvll(), so a test can pair a function
// with a payload of the wrong size.
BvllMessage message(std::uint8_t function, const Octets& payload) {
    return BvllMessage{.function = BvlcFunction{function},
                       .payload = Bytes::copy_from(payload),
                       .originating_address = {},
                       .originating_port = {}};
}

TEST(BvlcResult, Codes) {
    EXPECT_EQ(decode_bvlc_result_code(message(0x00, {0x00, 0x00})), BvlcResultCode::SUCCESSFUL_COMPLETION);
    EXPECT_EQ(decode_bvlc_result_code(message(0x00, {0x00, 0x30})), BvlcResultCode::REGISTER_FOREIGN_DEVICE_NAK);
    // A code without a name is kept as its number, read high octet first: 12 34 gives 0x1234.
    EXPECT_EQ(decode_bvlc_result_code(message(0x00, {0x12, 0x34})), BvlcResultCode{0x1234});

    // These refusals are Encoding errors although the function decodes, so is_decoding_error()
    // would not match them.
    EXPECT_TRUE(is_error<Error::Encoding>(decode_bvlc_result_code(message(0x00, {0x00, 0x30, 0x00})),
                                          "BVLC-Result payload must be 2 bytes, got 3"));
    EXPECT_TRUE(is_error<Error::Encoding>(decode_bvlc_result_code(message(0x00, {})),
                                          "BVLC-Result payload must be 2 bytes, got 0"));
    // The payload has the right size, so only the function can be the reason. The message gives
    // the name of a known function and the decimal number of an unknown one: 0x20 appears as 32.
    EXPECT_TRUE(is_error<Error::Encoding>(
        decode_bvlc_result_code(message(0x0A, {0x00, 0x00})),
        "expected BVLC response BvlcFunction::BVLC_RESULT, got BvlcFunction::ORIGINAL_UNICAST_NPDU"));
    EXPECT_TRUE(is_error<Error::Encoding>(decode_bvlc_result_code(message(0x20, {0x00, 0x00})),
                                          "expected BVLC response BvlcFunction::BVLC_RESULT, got BvlcFunction(32)"));
}

}  // namespace
}  // namespace bacnet::bvll_test
