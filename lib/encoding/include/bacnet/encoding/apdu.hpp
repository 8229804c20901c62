// The application-layer PDU: the header of each of the eight PDU types, with
// the service data carried as opaque octets.
#pragma once

#include "bacnet/types/bytes.hpp"
#include "bacnet/types/enumerations.hpp"
#include "bacnet/types/error.hpp"

#include <cstdint>
#include <optional>
#include <variant>

namespace bacnet {

/// The largest APDU a device can accept and advertise (max-APDU code 5).
inline constexpr std::uint16_t largest_max_apdu_length = 1476;

/// The high nibble of the first octet.
enum class PduType : std::uint8_t {
    ConfirmedRequest = 0,
    UnconfirmedRequest = 1,
    SimpleAck = 2,
    ComplexAck = 3,
    SegmentAck = 4,
    Error = 5,
    Reject = 6,
    Abort = 7,
};

// In decoded APDUs the octet fields are slices of the received buffer.

struct ConfirmedRequest {
    bool segmented = false;
    bool more_follows = false;
    bool segmented_response_accepted = false;
    /// Absent is "unspecified"; 255 stands for "more than 64".
    std::optional<std::uint8_t> max_segments;
    std::uint16_t max_apdu_length = 1476;
    std::uint8_t invoke_id = 0;
    /// Present on the wire only when `segmented`.
    std::optional<std::uint8_t> sequence_number;
    std::optional<std::uint8_t> proposed_window_size;
    ConfirmedServiceChoice service_choice{};
    Bytes service_request;

    friend bool operator==(const ConfirmedRequest&, const ConfirmedRequest&) noexcept = default;
};

struct UnconfirmedRequest {
    UnconfirmedServiceChoice service_choice{};
    Bytes service_request;

    friend bool operator==(const UnconfirmedRequest&, const UnconfirmedRequest&) noexcept = default;
};

struct SimpleAck {
    std::uint8_t invoke_id = 0;
    ConfirmedServiceChoice service_choice{};

    friend bool operator==(const SimpleAck&, const SimpleAck&) noexcept = default;
};

struct ComplexAck {
    bool segmented = false;
    bool more_follows = false;
    std::uint8_t invoke_id = 0;
    /// Present on the wire only when `segmented`.
    std::optional<std::uint8_t> sequence_number;
    std::optional<std::uint8_t> proposed_window_size;
    ConfirmedServiceChoice service_choice{};
    Bytes service_ack;

    friend bool operator==(const ComplexAck&, const ComplexAck&) noexcept = default;
};

struct SegmentAck {
    bool negative_ack = false;
    bool sent_by_server = false;
    std::uint8_t invoke_id = 0;
    std::uint8_t sequence_number = 0;
    std::uint8_t actual_window_size = 1;

    friend bool operator==(const SegmentAck&, const SegmentAck&) noexcept = default;
};

struct ErrorPdu {
    std::uint8_t invoke_id = 0;
    ConfirmedServiceChoice service_choice{};
    ErrorClass error_class{};
    ErrorCode error_code{};
    /// What follows the error code; for an error in the formal form of its
    /// service (AddListElement, RemoveListElement, CreateObject,
    /// WritePropertyMultiple, ConfirmedPrivateTransfer, VT-Close and
    /// SubscribeCOVPropertyMultiple), the whole formal body, class and code
    /// included.
    Bytes error_data;

    friend bool operator==(const ErrorPdu&, const ErrorPdu&) noexcept = default;
};

struct Reject {
    std::uint8_t invoke_id = 0;
    RejectReason reject_reason{};

    friend bool operator==(const Reject&, const Reject&) noexcept = default;
};

struct Abort {
    bool sent_by_server = false;
    std::uint8_t invoke_id = 0;
    AbortReason abort_reason{};

    friend bool operator==(const Abort&, const Abort&) noexcept = default;
};

/// Alternatives in PduType order.
using Apdu =
    std::variant<ConfirmedRequest, UnconfirmedRequest, SimpleAck, ComplexAck, SegmentAck, ErrorPdu, Reject, Abort>;

inline PduType pdu_type(const Apdu& apdu) noexcept { return static_cast<PduType>(apdu.index()); }

/// `octets` is the whole APDU; the octet fields of the result share it.
Result<Apdu> decode_apdu(const Bytes& octets);
/// Appends the APDU. A refused window size leaves the octets written before
/// it in the buffer; every other refusal appends nothing.
Result<void> encode_apdu(ByteBuffer& buffer, const Apdu& apdu);

/// Refuses a count below 2; absent (unspecified) is accepted.
Result<void> validate_max_segments(std::optional<std::uint8_t> max_segments);
/// Accepts 50, 128, 206, 480, 1024 and 1476 only.
Result<void> validate_max_apdu_length(std::uint16_t length);
/// The count the wire can express for a configured count: rounded down to
/// 2, 4, 8, 16, 32 or 64; absent when absent, below 2 or above 64.
std::optional<std::uint8_t> advertised_max_segments(std::optional<std::uint8_t> max_segments);

/// The length of a max-APDU code 0 to 5; nothing for the reserved codes.
std::optional<std::uint16_t> max_apdu_length_from_code(std::uint8_t code) noexcept;
/// The code of one of the six lengths; nothing for any other length.
std::optional<std::uint8_t> max_apdu_length_code(std::uint16_t length) noexcept;
/// The count of a max-segments code 0 to 7: nothing for 0, 255 for 7.
std::optional<std::uint8_t> max_segments_from_code(std::uint8_t code) noexcept;
/// The largest code whose count does not exceed `count`; 0 when absent or
/// below 2.
std::uint8_t max_segments_code(std::optional<std::uint8_t> count) noexcept;

}  // namespace bacnet
