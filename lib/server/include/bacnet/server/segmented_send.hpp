// Sending one Complex-ACK in segments, as a machine fed Segment-ACKs, control
// events and the time. The window is one segment: each segment waits for its
// Segment-ACK until a deadline and is sent again after a time-out or a
// negative Segment-ACK, at most 1 + max_retries times. The task around it
// sends what it says and arms its deadline.
#pragma once

#include "bacnet/encoding/apdu.hpp"
#include "bacnet/types/bytes.hpp"
#include "bacnet/types/enumerations.hpp"
#include "bacnet/types/error.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

namespace bacnet {

struct SegmentedSendOptions {
    std::chrono::steady_clock::duration segment_timeout = std::chrono::seconds{5};
    std::uint8_t max_retries = 3;
};

/// The client aborted the transaction this sender serves.
struct ClientAbort {
    std::uint8_t invoke_id = 0;
    std::uint8_t reason = 0;
};
/// A newer segmented response under the same key took this sender's place.
struct CancelledByNewerTransaction {};
using SegmentedSendControlEvent = std::variant<ClientAbort, CancelledByNewerTransaction>;

/// The five header octets of a segmented Complex-ACK.
inline constexpr std::size_t segmented_complex_ack_header_octets = 5;

/// The window test of a sender awaiting the Segment-ACK of segment
/// `current_sequence` (0xFFFF before the first send) of `total_segments`:
/// a client's Segment-ACK for that segment, negative or not, or a negative
/// one for the segment before it. Anything else would be ignored by the
/// sender, so it is not queued for it either.
bool segment_ack_in_window(std::uint16_t current_sequence, std::size_t total_segments,
                           const SegmentAck& ack) noexcept;

class SegmentedComplexAckSender {
public:
    using Instant = std::chrono::steady_clock::time_point;

    /// What to do after an event. `send` goes out with data-expecting-reply
    /// set and the deadline re-armed; `abort` is an Abort with the invoke
    /// identifier; once `finished`, nothing more is sent.
    struct Step {
        std::optional<Bytes> send;
        std::optional<AbortReason> abort;
        bool finished = false;
    };

    /// Cuts `service_ack` for `max_apdu_length`; refuses (the caller answers
    /// Abort BUFFER_OVERFLOW) when it cannot be cut or needs more segments
    /// than `max_segments` (absent: 256) allows.
    static Result<SegmentedComplexAckSender> create(std::span<const std::uint8_t> service_ack, std::uint8_t invoke_id,
                                                    std::uint8_t service_choice, std::uint16_t max_apdu_length,
                                                    std::optional<std::uint8_t> max_segments,
                                                    SegmentedSendOptions options = {});

    /// Sends segment 0.
    Step start(Instant now);
    Step on_segment_ack(const SegmentAck& ack, Instant now);
    /// The deadline has passed.
    Step on_deadline(Instant now);
    Step on_control(const SegmentedSendControlEvent& event);

    Instant deadline() const noexcept { return deadline_; }
    /// The segment whose Segment-ACK is awaited; 0xFFFF before the first send.
    std::uint16_t current_sequence() const noexcept { return current_sequence_; }
    std::size_t total_segments() const noexcept { return segments_.size(); }
    std::uint8_t invoke_id() const noexcept { return invoke_id_; }
    bool finished() const noexcept { return finished_; }

private:
    SegmentedComplexAckSender(std::vector<Bytes> segments, std::uint8_t invoke_id, std::uint8_t service_choice,
                              std::uint16_t max_apdu_length, SegmentedSendOptions options);

    Step send_current(Instant now);
    Step end(std::optional<AbortReason> abort = std::nullopt);

    std::vector<Bytes> segments_;
    std::uint8_t invoke_id_;
    std::uint8_t service_choice_;
    std::uint16_t max_apdu_length_;
    SegmentedSendOptions options_;
    std::size_t index_ = 0;
    std::uint8_t retries_ = 0;
    std::uint16_t current_sequence_ = 0xFFFF;
    Instant deadline_{};
    bool finished_ = false;
};

}  // namespace bacnet
