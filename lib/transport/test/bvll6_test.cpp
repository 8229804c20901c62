/*
 * Checks the BVLC6 codec on octets in memory, without sockets. Malformed frames must be refused
 * with an exact offset and message, and valid ones must split into function, source, optional
 * destination and payload. The encoders are compared with octets written out by hand or decoded
 * again, and are pushed to the limit of the 16-bit length field. Further tests cover the function
 * names, the 18-octet MAC and the payload of a forwarded NPDU.
 */
#include "bacnet/transport/bvll6.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bacnet::bvll6_test {
namespace {

using Octets = std::vector<std::uint8_t>;
namespace ip = boost::asio::ip;

// The source in every header that frame() builds, so the decoded source_vmac can always be
// compared with it.
const Vmac src{0x41, 0x02, 0x03};
const Vmac dst{0x00, 0x04, 0xD2};

// The length is passed in and not computed, so that a case can state a wrong one: frame(0x05, 10,
// ...) with five more octets has 12 octets but claims 10. A correct value is 7 for the header plus
// the size of the rest.
Octets frame(std::uint8_t function, std::uint16_t length, Octets rest) {
    Octets out{0x82, function, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), src[0],
               src[1], src[2]};
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

struct DecodeFailure {
    const char* name;
    Octets data;
    // Points at the field to blame: 0 for a short frame or a wrong type, 2 for the length, 7 for
    // the place where the destination should begin.
    std::size_t offset;
    std::string message;
};

TEST(Bvlc6Decode, RefusesMalformedFramesInOrder) {
    // Each case is correct up to the check it aims at. The result of 10, for instance, really has
    // 7 + 3 octets, so only the fixed length for its function can refuse it. Unlike the IPv4
    // codec, this one refuses trailing octets: the length must equal the datagram size.
    const std::vector<DecodeFailure> cases{
        {"short", {0x82, 0x02, 0x00}, 0, "BVLC6 frame too short: need 7 bytes, have 3"},
        {"ipv4 type", Octets{0x81, 0x02, 0x00, 0x07, 1, 2, 3}, 0,
         "BVLC6 expected type 0x82, got 0x81"},
        {"small type", Octets{0x05, 0x02, 0x00, 0x07, 1, 2, 3}, 0, "BVLC6 expected type 0x82, got 0x05"},
        {"length below header", frame(0x02, 6, {}), 2, "BVLC6 length less than header size"},
        {"trailing octets", frame(0x05, 10, {1, 2, 3, 4, 5}), 2, "BVLC6 length 10 does not match datagram length 12"},
        {"length beyond datagram", frame(0x02, 9, {}), 2, "BVLC6 length 9 does not match datagram length 7"},
        {"result of 10", frame(0x00, 10, {0, 0, 0}), 2, "BVLC6 function has invalid fixed length 10"},
        {"forwarded AR short", frame(0x04, 10, {1, 2, 3}), 2, "BVLC6 function has invalid fixed length 10"},
        {"unicast without destination", frame(0x01, 9, {1, 2}), 7, "BVLC6 frame too short for destination VMAC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decoded = decode_bvlc6(c.data);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error(), Error::decoding(c.offset, c.message));
    }
}

struct DecodeCase {
    Octets data;
    Bvlc6Function function;
    // Empty for functions whose frame carries no destination; the octets after the source then all
    // belong to the payload.
    std::optional<Vmac> destination;
    Octets payload;
};

TEST(Bvlc6Decode, SplitsHeaderDestinationAndPayload) {
    // For functions 01 and 03 the three octets after the header are the destination and only what
    // follows is payload. Codes without a name, such as 0B and FF, are decoded and not refused.
    const std::vector<DecodeCase> cases{
        {frame(0x02, 7, {}), Bvlc6Function::OriginalBroadcast, std::nullopt, {}},
        {frame(0x02, 9, {0x01, 0x00}), Bvlc6Function::OriginalBroadcast, std::nullopt, {0x01, 0x00}},
        {frame(0x01, 10, {0x00, 0x04, 0xD2}), Bvlc6Function::OriginalUnicast, dst, {}},
        {frame(0x01, 12, {0x00, 0x04, 0xD2, 0x01, 0x04}), Bvlc6Function::OriginalUnicast, dst, {0x01, 0x04}},
        {frame(0x00, 9, {0x00, 0x30}), Bvlc6Function::Result, std::nullopt, {0x00, 0x30}},
        {frame(0x03, 10, {0x00, 0x04, 0xD2}), Bvlc6Function::AddressResolution, dst, {}},
        {frame(0x06, 7, {}), Bvlc6Function::VirtualAddressResolution, std::nullopt, {}},
        {frame(0x0B, 8, {0xAA}), Bvlc6Function::from_code(0x0B), std::nullopt, {0xAA}},
        {frame(0x0C, 8, {0xAA}), Bvlc6Function::DistributeBroadcastToNetwork, std::nullopt, {0xAA}},
        {frame(0xFF, 7, {}), Bvlc6Function::from_code(0xFF), std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}", c.function));
        const auto decoded = decode_bvlc6(c.data);
        ASSERT_TRUE(decoded) << fmt::format("{}", decoded.error());
        EXPECT_EQ(decoded->function, c.function);
        // The code is taken straight from the frame, so it is kept even where the function has no
        // name.
        EXPECT_EQ(decoded->function_code, c.data[1]);
        EXPECT_EQ(decoded->source_vmac, src);
        EXPECT_EQ(decoded->destination_vmac, c.destination);
        EXPECT_EQ(decoded->payload.to_vector(), c.payload);
    }
}

TEST(Bvlc6Function, NamesCodesAndDebugForm) {
    // All unnamed codes share the name Unknown; code() tells them apart, and the text form shows
    // the number in decimal.
    EXPECT_EQ(Bvlc6Function::from_code(0x0B).name(), Bvlc6Function::Unknown);
    EXPECT_EQ(Bvlc6Function::from_code(0x0B).code(), 11);
    EXPECT_EQ(Bvlc6Function::from_code(0x0C).name(), Bvlc6Function::DistributeBroadcastToNetwork);
    EXPECT_EQ(fmt::format("{}", Bvlc6Function::from_code(11)), "Unknown(11)");
    EXPECT_EQ(fmt::format("{:?}", Bvlc6Function::from_code(255)), "Unknown(255)");
    EXPECT_EQ(fmt::format("{}", Bvlc6Function(Bvlc6Function::AddressResolutionAck)), "AddressResolutionAck");
    EXPECT_EQ(fmt::format("{}", Bvlc6Function::from_code(0)), "Result");
    // Every named code maps back to itself.
    for (unsigned code = 0; code < 0x0D; ++code) {
        // 0x0B lies in this range without having a name; it passes because an unknown function
        // keeps its code.
        EXPECT_EQ(Bvlc6Function::from_code(static_cast<std::uint8_t>(code)).code(), code);
    }
}

TEST(Bvlc6Encode, FramesRoundTripAndLimits) {
    ByteBuffer buffer;
    const Octets npdu{0x01, 0x20, 0xFF, 0xFF};
    ASSERT_TRUE(encode_bvlc6_original_broadcast(buffer, src, npdu));
    // 7 header octets and 4 of the NPDU.
    EXPECT_EQ(buffer.span().size(), 11u);
    EXPECT_EQ(Octets(buffer.span().begin(), buffer.span().end()), frame(0x02, 11, npdu));

    // The encoders append to the buffer, so it has to be emptied before the next frame is decoded
    // from its start.
    buffer.clear();
    ASSERT_TRUE(encode_bvlc6_original_unicast(buffer, src, dst, npdu));
    const auto unicast = decode_bvlc6(buffer.span());
    ASSERT_TRUE(unicast);
    EXPECT_EQ(unicast->destination_vmac, dst);
    EXPECT_EQ(unicast->payload.to_vector(), npdu);

    // An unnamed function writes its kept code.
    buffer.clear();
    ASSERT_TRUE(encode_bvlc6(buffer, Bvlc6Function::from_code(0x0B), src, Octets{0x01}));
    EXPECT_EQ(buffer[1], 0x0B);

    // 65528 payload octets fill the length field; one more is refused and
    // leaves the buffer as it was.
    buffer.clear();
    // The extra octet in front shifts the frame by one, so the length field is at indexes 3 and 4
    // instead of 2 and 3.
    buffer.put_u8(0xEE);
    ASSERT_TRUE(encode_bvlc6(buffer, Bvlc6Function::OriginalBroadcast, src, Octets(65528, 0)));
    EXPECT_EQ(buffer[3], 0xFF);
    EXPECT_EQ(buffer[4], 0xFF);
    buffer.clear();
    buffer.put_u8(0xEE);
    // 7 + 65529 is 65536, which would wrap to 0 in the length field.
    const auto too_long = encode_bvlc6(buffer, Bvlc6Function::OriginalBroadcast, src, Octets(65529, 0));
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error(), Error::encoding("BVLC6 frame length 65536 exceeds 16-bit BVLC length field"));
    EXPECT_EQ(buffer.size(), 1u);
    // A unicast has three more octets for the destination, so its limit is lower by three: 10 +
    // 65525 is 65535.
    ASSERT_TRUE(encode_bvlc6_original_unicast(buffer, src, dst, Octets(65525, 0)));
    buffer.clear();
    const auto unicast_too_long = encode_bvlc6_original_unicast(buffer, src, dst, Octets(65526, 0));
    ASSERT_FALSE(unicast_too_long);
    EXPECT_EQ(unicast_too_long.error(),
              Error::encoding("BVLC6 Original-Unicast-NPDU length 65536 exceeds 16-bit BVLC length field"));
    EXPECT_TRUE(buffer.empty());
}

TEST(Bvlc6Encode, TenOctetResolutionFrames) {
    const Vmac a{0x41, 0x42, 0x43};
    const Vmac b{0x51, 0x52, 0x53};
    // The three frames differ only in the function octet: length 10, then the first address, then
    // the second. Swapped arguments would show up because the two addresses have no octet in
    // common.
    const auto check = [&](std::array<std::uint8_t, 10> encoded, std::uint8_t function) {
        EXPECT_EQ(Octets(encoded.begin(), encoded.end()),
                  (Octets{0x82, function, 0x00, 0x0A, 0x41, 0x42, 0x43, 0x51, 0x52, 0x53}));
        EXPECT_TRUE(decode_bvlc6(encoded));
    };
    check(encode_address_resolution(a, b), 0x03);
    check(encode_address_resolution_ack(a, b), 0x05);
    check(encode_virtual_address_resolution_ack(a, b), 0x07);
}

TEST(Bip6Mac, EncodesAndDecodesAddressAndPort) {
    const auto address = ip::make_address_v6("2001:db8::5");
    // 16 address octets and then the port, high octet first: 47808 is BA C0.
    const Bip6Mac mac = encode_bip6_mac(address, 47808);
    EXPECT_EQ(Octets(mac.begin(), mac.end()),
              (Octets{0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x05, 0xBA, 0xC0}));
    const auto decoded = decode_bip6_mac(mac);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->first, address);
    EXPECT_EQ(decoded->second, 47808);
    // Six octets are a valid IPv4 MAC, but must not pass as an IPv6 one.
    const auto short_mac = decode_bip6_mac(Octets(6, 0));
    ASSERT_FALSE(short_mac);
    EXPECT_EQ(short_mac.error(), Error::decoding(0, "BIP6 MAC must be 18 bytes, got 6"));
}

TEST(Bvlc6Forwarded, PayloadNeedsAddressAndTwoNpduOctets) {
    // One octet short of the minimum: 18 for the originator's address and 2 of the NPDU make 20.
    Octets payload(19, 0);
    const auto too_short = decode_forwarded_npdu_payload(Bytes::copy_from(payload));
    ASSERT_FALSE(too_short);
    // The error of this function is compared with plain text; it carries no offset as the errors
    // of decode_bvlc6() do.
    EXPECT_EQ(too_short.error(),
              "ForwardedNpdu payload too short: need an 18-byte address and BACnet NPDU, have 19 bytes");

    // Exactly 20 octets, the smallest payload that is accepted.
    const Bip6Mac origin = encode_bip6_mac(ip::make_address_v6("2001:db8::7"), 47809);
    payload.assign(origin.begin(), origin.end());
    payload.insert(payload.end(), {0x01, 0x00});
    const auto decoded = decode_forwarded_npdu_payload(Bytes::copy_from(payload));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->original_source.address(), ip::make_address_v6("2001:db8::7"));
    EXPECT_EQ(decoded->original_source.port(), 47809);
    EXPECT_EQ(decoded->npdu.to_vector(), (Octets{0x01, 0x00}));
}

}  // namespace
}  // namespace bacnet::bvll6_test
