// One Complex-ACK sent in segments. The payload is cut here and each segment
// encoded on demand; the windows, Segment-ACKs, time-outs and retries are the
// shared `SegmentSender`'s, under the responding role's policy
// (`complex_ack_sender_options`). The task around it sends what the sender
// says and arms its deadline.
#pragma once

#include "bacnet/encoding/apdu.hpp"
#include "bacnet/encoding/segmentation.hpp"
#include "bacnet/network/confirmed_transaction.hpp"
#include "bacnet/types/bytes.hpp"
#include "bacnet/types/error.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace bacnet {

/// The client aborted the transaction this sender serves.
struct ClientAbort {
    std::uint8_t invoke_id = 0;
    AbortReason reason{};
};
/// A newer segmented response under the same key took this sender's place.
struct CancelledByNewerTransaction {};
using SegmentedSendControlEvent = std::variant<ClientAbort, CancelledByNewerTransaction>;

/// The five header octets of a segmented Complex-ACK.
inline constexpr std::size_t segmented_complex_ack_header_octets = 5;

/// The window this device proposes in a segmented Complex-ACK. The first
/// window is one segment; later ones are the size the client's Segment-ACKs
/// state, 1 to 127.
inline constexpr std::uint8_t complex_ack_proposed_window = 1;

/// The responding role's sending policy: 5 s for each Segment-ACK, three
/// retransmissions of a window, a negative Segment-ACK for the segment
/// before the window sends it again, three times in a row at most, and one
/// outside the window does not extend the wait.
SegmentSenderOptions complex_ack_sender_options() noexcept;

/// The window test of a sender whose current window is `window`: a client's
/// Segment-ACK for a segment in it, negative or not, or a negative one for
/// the segment before it. Anything else would be ignored by the sender, so
/// it is not queued for it either.
bool segment_ack_in_window(SegmentSendWindow window, const SegmentAck& ack) noexcept;

/// The segments of one Complex-ACK.
class ComplexAckSegments {
public:
    /// Cuts `service_ack` for `max_apdu_length`; refuses (the caller answers
    /// Abort BUFFER_OVERFLOW) when it cannot be cut or needs more segments
    /// than `max_segments` (absent: 256) allows.
    static Result<ComplexAckSegments> create(std::span<const std::uint8_t> service_ack, std::uint8_t invoke_id,
                                             ConfirmedServiceChoice service_choice, std::uint16_t max_apdu_length,
                                             std::optional<std::uint8_t> max_segments);

    std::size_t size() const noexcept { return segments_.size(); }
    /// Segment `index` as a whole APDU.
    Bytes encode(std::size_t index) const;

private:
    ComplexAckSegments(std::vector<Bytes> segments, std::uint8_t invoke_id, ConfirmedServiceChoice service_choice,
                       std::uint16_t max_apdu_length)
        : segments_(std::move(segments)),
          invoke_id_(invoke_id),
          service_choice_(service_choice),
          max_apdu_length_(max_apdu_length) {}

    std::vector<Bytes> segments_;
    std::uint8_t invoke_id_;
    ConfirmedServiceChoice service_choice_;
    std::uint16_t max_apdu_length_;
};

}  // namespace bacnet
