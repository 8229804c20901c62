// Reassembly of segmented Confirmed-Requests, as a machine fed segments and
// the time. It says what to send back (a Segment-ACK or an Abort) and hands
// out the joined request once its last segment arrived; the receive task
// does the sending. Owned by one task, so not synchronised.
#pragma once

#include "bacnet/encoding/apdu.hpp"
#include "bacnet/encoding/segmentation.hpp"
#include "bacnet/server/transaction_key.hpp"
#include "bacnet/types/enumerations.hpp"
#include "bacnet/types/error.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>

namespace bacnet {

namespace segmented_request_limits {
inline constexpr std::size_t max_in_progress = 128;
inline constexpr std::size_t max_in_progress_per_peer = 16;
inline constexpr std::uint64_t max_segments = 256;
inline constexpr std::uint64_t max_saved_octets = 4 * 1024 * 1024;
/// A reassembly goes when more whole seconds than this passed since its last
/// segment of any kind...
inline constexpr std::chrono::seconds max_idle{3};
/// ...or at least this many since its last segment taken in order.
inline constexpr std::chrono::seconds max_without_progress{16};
}  // namespace segmented_request_limits

/// The saved segments of one request and the header of its first segment.
class RequestPayload {
public:
    /// Keeps the header of `first` without its segment octets.
    explicit RequestPayload(const ConfirmedRequest& first);

    /// Copies `octets` in as segment `sequence`, which must be the next one;
    /// `saved_by_all` is what every reassembly holds so far (absent when that
    /// sum overflowed).
    Result<void> save_new(std::uint8_t sequence, std::span<const std::uint8_t> octets,
                          std::optional<std::uint64_t> saved_by_all);
    /// The first segment's header with the joined service data and no
    /// segmentation fields.
    Result<ConfirmedRequest> complete(std::uint64_t segment_count) const;

    std::uint64_t saved_octets() const noexcept { return saved_octets_; }

private:
    SegmentReceiver segments_;
    ConfirmedRequest header_;
    std::uint64_t saved_octets_ = 0;
    std::uint64_t next_segment_ = 0;
};

/// One request being received. The window counters are those of the base;
/// its window size is the proposed window size of the first segment.
struct SegmentedRequestState : SegmentReceiveWindow {
    using Instant = std::chrono::steady_clock::time_point;

    SegmentedRequestState(Instant now, RequestPayload first, std::uint8_t window)
        : SegmentReceiveWindow{.window_size = window},
          last_activity(now),
          last_progress(now),
          payload(std::move(first)) {}

    Instant last_activity;
    Instant last_progress;
    RequestPayload payload;
    std::uint64_t segments_received = 0;
};

/// Discard a segment that is not the next one (nothing), or the negative
/// Segment-ACK to answer it with; updates the state's acknowledgement fields.
std::optional<SegmentAck> classify_non_next_segment(SegmentedRequestState& state, std::uint8_t invoke_id,
                                                    std::uint8_t sequence);

class SegmentedRequestReassembly {
public:
    using Instant = std::chrono::steady_clock::time_point;

    /// What one received segment asks of the receive task, in this order:
    /// send the Segment-ACK or the Abort (with the segment's invoke
    /// identifier), then dispatch the completed request.
    struct Outcome {
        std::optional<SegmentAck> segment_ack;
        std::optional<AbortReason> abort;
        std::optional<ConfirmedRequest> complete;
    };

    explicit SegmentedRequestReassembly(Segmentation segmentation_supported);

    /// One segment (a Confirmed-Request with the segmented-message flag set).
    Outcome on_segment(const SegmentedTransactionKey& key, const ConfirmedRequest& segment, Instant now);
    /// The client aborted its request: forget its reassembly.
    void on_client_abort(const SegmentedTransactionKey& key);

    void expire_segmented_requests(Instant now);
    /// The octets saved by every reassembly; absent if the sum overflows.
    std::optional<std::uint64_t> saved_request_payload_bytes() const;
    /// Why a new reassembly under `key` is refused, if it is.
    std::optional<AbortReason> segmented_request_admission_error(const SegmentedTransactionKey& key) const;

    std::size_t size() const noexcept { return table_.size(); }
    const SegmentedRequestState* find(const SegmentedTransactionKey& key) const;

private:
    Outcome on_next_segment(const SegmentedTransactionKey& key, SegmentedRequestState& state,
                            const ConfirmedRequest& segment, std::uint8_t sequence,
                            std::optional<std::uint64_t> saved, Instant now);
    Outcome on_first_segment(const SegmentedTransactionKey& key, const ConfirmedRequest& segment,
                             std::uint8_t sequence, std::optional<std::uint64_t> saved, Instant now);
    Outcome finish(const SegmentedTransactionKey& key, std::optional<SegmentAck> ack);

    bool accepts_segmented_requests_;
    std::unordered_map<SegmentedTransactionKey, SegmentedRequestState, SegmentedTransactionKeyHash> table_;
};

}  // namespace bacnet
