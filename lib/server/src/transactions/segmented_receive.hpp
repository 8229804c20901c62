// Reassembly of segmented Confirmed-Requests: a table of the shared
// `SegmentReassembly` machines, one per transaction key, under the responding
// role's policies (a copy past the allowance restarts the window, segment 0
// is not acknowledged at once) and the server's limits on how many
// reassemblies run and how much they hold. It says what to send back (a
// Segment-ACK or an Abort) and hands out the joined request once its last
// segment arrived; the receive task does the sending. Owned by one task, so
// not synchronised.
#pragma once

#include "bacnet/encoding/apdu.hpp"
#include "bacnet/network/confirmed_transaction.hpp"
#include "bacnet/server/transaction_key.hpp"
#include "bacnet/types/enumerations.hpp"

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

/// The responding role's reassembly policy.
SegmentReassemblyOptions request_reassembly_options() noexcept;

/// One request being received: its reassembly, the header of its first
/// segment and what it holds.
struct SegmentedRequestState {
    using Instant = TransactionClock::time_point;

    SegmentReassembly reassembly;
    /// The first segment's header without its segment octets or
    /// segmentation fields.
    ConfirmedRequest header;
    Instant last_progress;
    std::uint64_t saved_octets = 0;
};

class SegmentedRequestReassembly {
public:
    using Instant = TransactionClock::time_point;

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
    Outcome on_first_segment(const SegmentedTransactionKey& key, const ConfirmedRequest& segment,
                             std::uint8_t sequence, std::optional<std::uint64_t> saved, Instant now);
    Outcome feed(const SegmentedTransactionKey& key, SegmentedRequestState& state, const ConfirmedRequest& segment,
                 std::uint8_t sequence, std::optional<std::uint64_t> saved, Instant now);

    bool accepts_segmented_requests_;
    std::unordered_map<SegmentedTransactionKey, SegmentedRequestState, SegmentedTransactionKeyHash> table_;
};

}  // namespace bacnet
