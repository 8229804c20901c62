/*
 * Turns MS/TP frames into line octets and back. encode_frame() writes the preamble, five header
 * fields, the header CRC and, when there is data, the data and its CRC; decode_frame_stream()
 * reads that layout from the front of a buffer and answers with a frame, a count to skip, or
 * Incomplete. Nothing is kept between calls, so after Incomplete the caller has to offer the same
 * octets again with more behind them.
 */
#include "bacnet/transport/mstp_frame.hpp"

#include "bacnet/encoding/octet_cursor.hpp"

#include <boost/crc.hpp>
#include <fmt/format.h>

namespace bacnet {

namespace {

// CRC-8 over x^8 + x^7 + 1 and CRC-16 over x^16 + x^12 + x^5 + 1, both
// shifted out least significant bit first, with all-ones initial value and
// the ones' complement sent.
using HeaderCrc = boost::crc_optimal<8, 0x81, 0xFF, 0xFF, true, true>;
using DataCrc = boost::crc_optimal<16, 0x1021, 0xFFFF, 0xFFFF, true, true>;

constexpr std::size_t type_offset = 2;
constexpr std::size_t header_fields_size = 5;

}  // namespace

std::uint8_t mstp_header_crc(std::span<const std::uint8_t> header_fields) noexcept {
    HeaderCrc crc;
    crc.process_bytes(header_fields.data(), header_fields.size());
    return crc.checksum();
}

std::uint16_t mstp_data_crc(std::span<const std::uint8_t> data) noexcept {
    DataCrc crc;
    crc.process_bytes(data.data(), data.size());
    return crc.checksum();
}

Result<void> encode_frame(ByteBuffer& buffer, const MstpFrame& frame) {
    // Refusals come before the first write, so a failed call leaves the buffer as it was.
    // MstpLink::encode() relies on this to keep the frames already in its batch intact.
    const std::uint8_t code = mstp_frame_type_code(frame.frame_type);
    if (is_cobs_frame_type_code(code)) {
        return fail(Error::encoding(fmt::format("MS/TP COBS-encoded frame type {} is unsupported", code)));
    }
    const std::size_t length = frame.data.size();
    if (length > mstp_max_data_length) {
        return fail(Error::encoding(
            fmt::format("MS/TP data length {} exceeds maximum {}", length, mstp_max_data_length)));
    }
    buffer.reserve(buffer.size() + mstp_header_size + (length == 0 ? 0 : length + mstp_data_crc_size));
    // The length goes high octet first: 300 octets is 0x012C, sent as 0x01, 0x2C. The data CRC
    // below goes the other way round.
    const std::uint8_t fields[header_fields_size] = {code, frame.destination, frame.source,
                                                     static_cast<std::uint8_t>(length >> 8),
                                                     static_cast<std::uint8_t>(length & 0xFF)};
    buffer.put_u8(mstp_preamble_1);
    buffer.put_u8(mstp_preamble_2);
    buffer.append(fields);
    buffer.put_u8(mstp_header_crc(fields));
    if (length != 0) {
        buffer.append(frame.data);
        const std::uint16_t crc = mstp_data_crc(frame.data);
        buffer.put_u8(static_cast<std::uint8_t>(crc & 0xFF));
        buffer.put_u8(static_cast<std::uint8_t>(crc >> 8));
    }
    return {};
}

MstpDecodeOutcome decode_frame_stream(std::span<const std::uint8_t> octets) {
    using Outcome = MstpDecodeOutcome;
    OctetCursor cursor(octets);
    if (!cursor.has(1)) return {Outcome::Incomplete{}};
    if (cursor.u8() != mstp_preamble_1) return {Outcome::Skip{1}};
    if (!cursor.has(1)) return {Outcome::Incomplete{}};
    // One octet is skipped, not two, because the second may itself begin a real preamble.
    if (cursor.u8() != mstp_preamble_2) return {Outcome::Skip{1}};
    if (!cursor.has(header_fields_size + 1)) return {Outcome::Incomplete{}};

    // The header CRC covers the five fields that follow the preamble.
    const auto fields = cursor.take(header_fields_size);
    // On a mismatch the length means nothing, so the search resumes one octet on instead of past
    // the supposed frame.
    if (mstp_header_crc(fields) != cursor.u8()) return {Outcome::Skip{1}};
    OctetCursor header(octets, type_offset);
    const std::uint8_t code = header.u8();
    if (is_cobs_frame_type_code(code)) return {Outcome::Skip{1}};
    const std::uint8_t destination = header.u8();
    const std::uint8_t source = header.u8();
    if (source >= mstp_first_non_master_station) return {Outcome::Skip{1}};
    const std::size_t length = header.u16();
    if (length > mstp_max_data_length) return {Outcome::Skip{1}};

    MstpFrame frame{.frame_type = static_cast<MstpFrameType>(code),
                    .destination = destination,
                    .source = source,
                    .data = {}};
    if (length == 0) return {Outcome::Frame{std::move(frame), mstp_header_size}};

    // Data of 3 octets gives 8 + 3 + 2 = 13. The cursor is already past the header, so the check
    // below asks for the remaining 5.
    const std::size_t total = mstp_header_size + length + mstp_data_crc_size;
    if (!cursor.has(length + mstp_data_crc_size)) return {Outcome::Incomplete{}};
    const auto data = cursor.take(length);
    // The data CRC goes least significant octet first.
    const std::uint16_t crc = mstp_data_crc(data);
    const std::uint8_t crc_low = cursor.u8();
    const std::uint8_t crc_high = cursor.u8();
    // The header CRC matched, so the length is taken at its word and the whole frame goes in one
    // skip.
    if (crc_low != (crc & 0xFF) || crc_high != (crc >> 8)) return {Outcome::Skip{total}};
    // Copied because the caller erases its input octets before it stores the frame.
    frame.data = Bytes::copy_from(data);
    return {Outcome::Frame{std::move(frame), total}};
}

}  // namespace bacnet
