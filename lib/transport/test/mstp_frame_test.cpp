/*
 * Checks the MS/TP frame encoder and the stream decoder against octets written out by hand and
 * against each other. The CRC examples come first because `header` builds its frames with the
 * library's own CRC function, which those examples tie to fixed values. The encoder either appends
 * a complete frame or leaves the buffer as it was. The decoder looks only at the front of its
 * input and answers with a frame, a number of octets to skip, or a call for more.
 */
#include "bacnet/transport/mstp_frame.hpp"

#include "mstp_test_support.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace bacnet::mstp_frame_test {
namespace {

using test::frame_of;
using test::is_error;
using test::Octets;
using test::octets_of;

// The check inside does not end the test; a refused frame comes back as an empty vector and fails
// the caller's comparison too.
Octets encoded(const MstpFrame& frame) {
    ByteBuffer buffer;
    EXPECT_TRUE(encode_frame(buffer, frame).has_value());
    return octets_of(buffer);
}

// The values run 1, 14, 27 and so on modulo 256. As 13 is odd they repeat only after 256 octets,
// so shifted or swapped data would show.
Octets filled(std::size_t n) {
    Octets v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 13 + 1);
    return v;
}

/// A header with a sound CRC, for fields the encoder refuses to produce.
Octets header(std::uint8_t type, std::uint8_t destination, std::uint8_t source, std::uint16_t length) {
    const Octets fields{type, destination, source, static_cast<std::uint8_t>(length >> 8),
                        static_cast<std::uint8_t>(length & 0xFF)};
    Octets out{0x55, 0xFF};
    out.insert(out.end(), fields.begin(), fields.end());
    // The CRC covers the five fields but not the preamble. The length goes high octet first: 502
    // is 0x01F6, sent as 0x01, 0xF6.
    out.push_back(mstp_header_crc(fields));
    return out;
}

// Worked CRC examples: the final register values are 0x73 (header) and
// 0x42EF (data); the octets sent are their ones' complements.
TEST(MstpCrc, WorkedExamples) {
    // `~` works on a promoted `int`, so the cast is needed to cut the result back to one octet:
    // ~0x73 becomes 0x8C.
    EXPECT_EQ(mstp_header_crc(Octets{0x00, 0x10, 0x05, 0x00, 0x00}), static_cast<std::uint8_t>(~0x73));
    EXPECT_EQ(mstp_data_crc(Octets{0x01, 0x22, 0x30}), static_cast<std::uint16_t>(~0x42EF));
    // The data CRC goes out low octet first, unlike the length: ~0x42EF is 0xBD10, sent as 0x10,
    // 0xBD.
    EXPECT_EQ(encoded(frame_of(MstpFrameType::BacnetDataNotExpectingReply, 0x10, 0x05, {0x01, 0x22, 0x30})),
              (Octets{0x55, 0xFF, 0x06, 0x10, 0x05, 0x00, 0x03, 0x9C, 0x01, 0x22, 0x30, 0x10, 0xBD}));
}

TEST(MstpEncode, Frames) {
    struct Case {
        const char* name;
        MstpFrame frame;
        Octets wire;
    };
    // Frames without data end after the header's eight octets and carry no data CRC. Codes 31 and
    // 128 are the nearest neighbours of the refused range 32 to 127.
    const Case cases[] = {
        {"token 0 -> 1", frame_of(MstpFrameType::Token, 1, 0), {0x55, 0xFF, 0x00, 0x01, 0x00, 0x00, 0x00, 0x73}},
        {"token 5 -> 0x10", frame_of(MstpFrameType::Token, 0x10, 5), {0x55, 0xFF, 0x00, 0x10, 0x05, 0x00, 0x00, 0x8C}},
        {"broadcast data from 3",
         frame_of(MstpFrameType::BacnetDataNotExpectingReply, 0xFF, 3, {0x01, 0x00}),
         {0x55, 0xFF, 0x06, 0xFF, 0x03, 0x00, 0x02, 0xB0, 0x01, 0x00, 0x9F, 0x16}},
        {"other code 8", frame_of(mstp_other_frame_type(8), 1, 0), header(8, 1, 0, 0)},
        {"other code 31", frame_of(mstp_other_frame_type(31), 1, 0), header(31, 1, 0, 0)},
        {"other code 128", frame_of(mstp_other_frame_type(128), 1, 0), header(128, 1, 0, 0)},
    };
    for (const auto& c : cases) EXPECT_EQ(encoded(c.frame), c.wire) << c.name;

    const Octets wire = encoded(frame_of(MstpFrameType::BacnetDataExpectingReply, 9, 2, filled(mstp_max_data_length)));
    // Eight header octets, 501 of data and two of CRC make 511. The length field holds 501 as
    // 0x01F5.
    ASSERT_EQ(wire.size(), 511u);
    EXPECT_EQ(wire[5], 0x01);
    EXPECT_EQ(wire[6], 0xF5);
}

TEST(MstpEncode, RefusalsLeaveTheBufferUnchanged) {
    struct Case {
        MstpFrame frame;
        const char* message;
    };
    // One octet above the largest data length, then both ends of the refused type range.
    const Case cases[] = {
        {frame_of(MstpFrameType::BacnetDataNotExpectingReply, 1, 0, filled(502)),
         "MS/TP data length 502 exceeds maximum 501"},
        {frame_of(mstp_other_frame_type(32), 1, 0), "MS/TP COBS-encoded frame type 32 is unsupported"},
        {frame_of(mstp_other_frame_type(127), 1, 0), "MS/TP COBS-encoded frame type 127 is unsupported"},
    };
    for (const auto& c : cases) {
        ByteBuffer buffer;
        // An octet already in the buffer shows that a refusal neither clears earlier content nor
        // leaves part of a frame behind it.
        buffer.put_u8(0xAA);
        EXPECT_TRUE(is_error<Error::Encoding>(encode_frame(buffer, c.frame), c.message));
        EXPECT_EQ(octets_of(buffer), Octets{0xAA}) << c.message;
    }
}

TEST(MstpDecode, RoundTripsAndConsumesOnlyItsOwnOctets) {
    // The last frame carries the preamble 0x55, 0xFF as data, so the decoder has to go by the
    // length field and not look for the next preamble.
    const MstpFrame frames[] = {
        frame_of(MstpFrameType::Token, 1, 0),
        frame_of(MstpFrameType::BacnetDataNotExpectingReply, 0xFF, 3, {0x01, 0x00}),
        frame_of(MstpFrameType::TestRequest, 0x7F, 0x7F, {0x00}),
        frame_of(MstpFrameType::BacnetDataExpectingReply, 4, 127, filled(mstp_max_data_length)),
        frame_of(mstp_other_frame_type(200), 0xFE, 1, {0x55, 0xFF}),
    };
    for (const auto& frame : frames) {
        Octets wire = encoded(frame);
        const std::size_t size = wire.size();
        // The added octets look like the start of another frame; `consumed` must stop short of
        // them so that the caller can decode them next.
        wire.insert(wire.end(), {0x55, 0xFF, 0x00});
        const MstpDecodeOutcome outcome = decode_frame_stream(wire);
        ASSERT_NE(outcome.frame(), nullptr) << size;
        EXPECT_EQ(outcome.frame()->frame, frame);
        EXPECT_EQ(outcome.frame()->consumed, size);
    }
}

TEST(MstpDecode, OutcomesAtTheFrontOfTheBuffer) {
    using Outcome = MstpDecodeOutcome;
    Octets bad_header_crc = header(0x00, 1, 0, 0);
    // Index 7 is the header CRC, after two preamble octets and five fields.
    bad_header_crc[7] ^= 0x01;
    Octets bad_data_crc = header(0x06, 1, 0, 2);
    // The right CRC for this data is 0x9F, 0x16, as in the encoding test above; the last octet
    // differs in one bit.
    bad_data_crc.insert(bad_data_crc.end(), {0x01, 0x00, 0x9F, 0x17});
    Octets data_short = header(0x06, 1, 0, 2);
    data_short.insert(data_short.end(), {0x01, 0x00, 0x9F});

    struct Case {
        const char* name;
        Octets octets;
        Outcome want;
    };
    // A faulty header gives up one octet, since a real preamble may begin at the very next one.
    // With a sound header the length can be relied on, so a wrong data CRC drops the whole frame:
    // 8 + 2 + 2 = 12. Length 502 is refused on the header alone, while 501 waits for its data.
    const Case cases[] = {
        {"nothing", {}, {Outcome::Incomplete{}}},
        {"lone preamble octet", {0x55}, {Outcome::Incomplete{}}},
        {"second preamble octet wrong", {0x55, 0x00}, {Outcome::Skip{1}}},
        {"not at a preamble", {0x00, 0x55, 0xFF}, {Outcome::Skip{1}}},
        {"seven header octets", {0x55, 0xFF, 0x00, 0x01, 0x00, 0x00, 0x00}, {Outcome::Incomplete{}}},
        {"header CRC wrong", bad_header_crc, {Outcome::Skip{1}}},
        {"COBS type 0x20", header(0x20, 1, 0, 0), {Outcome::Skip{1}}},
        {"COBS type 0x7F", header(0x7F, 1, 0, 0), {Outcome::Skip{1}}},
        {"source 0x80 is not a master", header(0x00, 1, 0x80, 0), {Outcome::Skip{1}}},
        {"data length 502", header(0x06, 1, 0, 502), {Outcome::Skip{1}}},
        {"data CRC wrong drops the whole frame", bad_data_crc, {Outcome::Skip{12}}},
        {"data CRC not yet here", data_short, {Outcome::Incomplete{}}},
        {"header of a long frame only", header(0x06, 1, 0, 501), {Outcome::Incomplete{}}},
        {"other type 0x80 without data",
         header(0x80, 2, 1, 0),
         {Outcome::Frame{frame_of(mstp_other_frame_type(128), 2, 1), 8}}},
    };
    // Compares the whole outcome, so the skip count and the consumed size must match as well as
    // the kind.
    for (const auto& c : cases) EXPECT_EQ(decode_frame_stream(c.octets), c.want) << c.name;
}

}  // namespace
}  // namespace bacnet::mstp_frame_test
