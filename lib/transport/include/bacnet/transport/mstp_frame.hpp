// The MS/TP frame in its standard format: two preamble octets, frame type,
// destination, source, a big-endian data length and the header CRC-8, then
// for a frame with data the data and its CRC-16 (low octet first).
//
//     55 FF | type | dest | src | len hi | len lo | hdr crc | data... | crc lo | crc hi
//
// COBS-encoded extended frames (type codes 32 to 127) are refused on sending
// and skipped on reception, so the data field never exceeds 501 octets.
// Free functions without state; finding a frame start in a stream of octets
// and keeping partial frames between reads is the port's work.
#pragma once

#include "bacnet/types/bytes.hpp"
#include "bacnet/types/error.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

namespace bacnet {

/// The frame types the master node knows. The type holds any octet: a code
/// without a name here (8 to 31, 128 to 255) is an `Other` frame type that
/// keeps its code (see `is_other_frame_type`).
enum class MstpFrameType : std::uint8_t {
    Token = 0,
    PollForMaster = 1,
    ReplyToPollForMaster = 2,
    TestRequest = 3,
    TestResponse = 4,
    BacnetDataExpectingReply = 5,
    BacnetDataNotExpectingReply = 6,
    ReplyPostponed = 7,
};

constexpr std::uint8_t mstp_frame_type_code(MstpFrameType type) noexcept { return static_cast<std::uint8_t>(type); }

/// The `Other` frame type carrying `code`.
constexpr MstpFrameType mstp_other_frame_type(std::uint8_t code) noexcept { return static_cast<MstpFrameType>(code); }

/// True for every code without a name of its own.
constexpr bool is_other_frame_type(MstpFrameType type) noexcept {
    return mstp_frame_type_code(type) > mstp_frame_type_code(MstpFrameType::ReplyPostponed);
}

/// The codes of the COBS-encoded extended frames, which this node never sends
/// and skips on reception.
constexpr bool is_cobs_frame_type_code(std::uint8_t code) noexcept { return code >= 32 && code <= 127; }

inline constexpr std::uint8_t mstp_preamble_1 = 0x55;
inline constexpr std::uint8_t mstp_preamble_2 = 0xFF;
inline constexpr std::size_t mstp_header_size = 8;
/// Data CRC octets behind a non-empty data field.
inline constexpr std::size_t mstp_data_crc_size = 2;
/// The largest data field of a standard frame.
inline constexpr std::size_t mstp_max_data_length = 501;
/// The largest standard frame: header, 501 data octets and the data CRC.
inline constexpr std::size_t mstp_max_frame_size = mstp_header_size + mstp_max_data_length + mstp_data_crc_size;
inline constexpr std::uint8_t mstp_broadcast_station = 0xFF;
/// Sources at or above this are not master stations.
inline constexpr std::uint8_t mstp_first_non_master_station = 128;

struct MstpFrame {
    MstpFrameType frame_type = MstpFrameType::Token;
    /// 255 for a broadcast.
    std::uint8_t destination = 0;
    std::uint8_t source = 0;
    /// Empty for frames without data.
    Bytes data;

    friend bool operator==(const MstpFrame&, const MstpFrame&) noexcept = default;
};

/// What `decode_frame_stream` made of the front of a buffer.
struct MstpDecodeOutcome {
    /// A whole frame, its data copied out, and the octets it took (8, or the
    /// data length plus 10).
    struct Frame {
        MstpFrame frame;
        std::size_t consumed = 0;
        friend bool operator==(const Frame&, const Frame&) noexcept = default;
    };
    /// The front may be the start of a valid frame; more octets are needed.
    struct Incomplete {
        friend bool operator==(const Incomplete&, const Incomplete&) noexcept = default;
    };
    /// The front is not a usable frame: drop `count` octets and try again.
    struct Skip {
        std::size_t count = 0;
        friend bool operator==(const Skip&, const Skip&) noexcept = default;
    };

    std::variant<Frame, Incomplete, Skip> value;

    const Frame* frame() const noexcept { return std::get_if<Frame>(&value); }
    bool incomplete() const noexcept { return std::holds_alternative<Incomplete>(value); }
    const Skip* skip() const noexcept { return std::get_if<Skip>(&value); }

    friend bool operator==(const MstpDecodeOutcome&, const MstpDecodeOutcome&) noexcept = default;
};

/// The header CRC octet as sent: the ones' complement of the CRC-8
/// (x^8 + x^7 + 1, least significant bit first, initial 0xFF) of the five
/// octets from frame type to data length.
std::uint8_t mstp_header_crc(std::span<const std::uint8_t> header_fields) noexcept;

/// The data CRC as sent: the ones' complement of the CRC-16 (x^16 + x^12 +
/// x^5 + 1, least significant bit first, initial 0xFFFF) of the data. It goes
/// on the line low octet first.
std::uint16_t mstp_data_crc(std::span<const std::uint8_t> data) noexcept;

/// Appends one frame. Refuses a COBS frame type (codes 32 to 127) and data
/// over 501 octets with `Encoding` errors, and then appends nothing.
[[nodiscard]] Result<void> encode_frame(ByteBuffer& buffer, const MstpFrame& frame);

/// Tries to take one frame from the front of `octets`, which must begin where
/// a frame is expected; no other position is looked at. Never fails: every
/// defect is a `Skip`.
MstpDecodeOutcome decode_frame_stream(std::span<const std::uint8_t> octets);

}  // namespace bacnet
