// The halves of segmented transfer shared by client and server: cutting
// service data into segments, collecting received segments by sequence number
// until they can be joined, and the window rules of both ends (which segment
// comes next, when a Segment-ACK is due, what one acknowledges). Time-outs,
// retries and the sending of PDUs belong to the transaction logic.
#pragma once

#include "bacnet/types/bytes.hpp"
#include "bacnet/types/error.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace bacnet {

/// The largest segment a receiver stores: the largest maximum APDU length.
inline constexpr std::size_t max_segment_octets = 1476;
/// Sequence numbers are 8-bit.
inline constexpr std::size_t max_segments = 256;
/// The largest proposed or actual window size.
inline constexpr std::uint8_t max_window_size = 127;

/// A proposed or actual window size is 1 to 127.
constexpr bool valid_window_size(std::uint8_t size) noexcept { return size >= 1 && size <= max_window_size; }

/// Segments of one message by sequence number, sharing the received octets.
/// It does not know how many segments to expect. Not synchronised.
class SegmentReceiver {
public:
    SegmentReceiver() = default;

    /// Stores `segment` under `sequence_number`, replacing an earlier one.
    /// A segment longer than `max_segment_octets` is refused and not stored.
    Result<void> receive(std::uint8_t sequence_number, Bytes segment);

    /// Segments 0 to `total_segments` - 1 joined in order; later numbers are
    /// ignored. Leaves the receiver as it was, so a failure can be retried
    /// after more segments arrive.
    Result<Bytes> reassemble(std::size_t total_segments) const;

    /// The octets of its own record of the segments, beside theirs: it
    /// grows with the highest sequence number received.
    std::size_t record_octets() const noexcept { return segments_.capacity() * sizeof(Slot); }
    /// What `record_octets()` grows by when `sequence_number` is received.
    std::size_t record_growth(std::uint8_t sequence_number) const noexcept;

private:
    using Slot = std::optional<Bytes>;
    // The room for sequence numbers below `slots`, given that of `capacity`.
    static std::size_t capacity_for(std::size_t slots, std::size_t capacity) noexcept;

    std::vector<Slot> segments_;
};

/// `payload` in consecutive pieces of `max_segment_size` octets, the last one
/// holding the rest; an empty payload is one empty piece. Each piece owns its
/// octets.
Result<std::vector<Bytes>> split_payload(std::span<const std::uint8_t> payload, std::size_t max_segment_size);

/// What a negative Segment-ACK sent because the duplicate allowance ran out
/// does to the receiving window.
enum class DuplicateNak : std::uint8_t {
    /// The window starts again at the last segment received: a further copy
    /// is a gap and draws another negative Segment-ACK.
    restarts_window,
    /// The window stays: further copies are duplicates with a new allowance.
    keeps_window,
};

/// The receiving end of one segmented message: the sequence number expected
/// next, the one the last Segment-ACK reported, and when the next Segment-ACK
/// is due. Sequence numbers count modulo 256. Fed one segment at a time by
/// its owner, which sends the Segment-ACKs; not synchronised.
struct SegmentReceiveWindow {
    /// How an out-of-order segment is answered.
    enum class OutOfOrder : std::uint8_t {
        /// A copy of a segment accepted since the last Segment-ACK, within
        /// the allowance: dropped silently.
        duplicate,
        /// A copy beyond the allowance: negative Segment-ACK.
        duplicates_exhausted,
        /// Not a copy, or nothing was accepted since the last Segment-ACK:
        /// negative Segment-ACK.
        gap,
    };

    /// The actual window size: segments accepted before a Segment-ACK is due,
    /// and copies dropped silently between two Segment-ACKs.
    std::uint8_t window_size = 1;
    std::uint8_t expected_sequence = 0;
    /// The sequence number the last Segment-ACK (positive or negative)
    /// reported: the start of the current window.
    std::uint8_t last_acknowledged = 0;
    /// The last segment accepted in order.
    std::uint8_t last_received = 0;
    /// Copies dropped silently since the last Segment-ACK.
    std::uint8_t duplicate_count = 0;
    /// Segments accepted since the last positive Segment-ACK.
    std::uint8_t in_window = 0;

    bool is_next(std::uint8_t sequence) const noexcept { return sequence == expected_sequence; }

    /// Takes the next segment, `sequence` being `expected_sequence`. True
    /// when a positive Segment-ACK for it is due now: no more segments
    /// follow, the window is full, or `acknowledge_now`; the window then
    /// starts again at `sequence`.
    bool accept_next(std::uint8_t sequence, bool more_follows, bool acknowledge_now = false) noexcept;

    /// Classifies a segment other than the next one. A copy is a sequence
    /// number from `last_acknowledged` to `last_received` (both included,
    /// modulo 256) while these differ. For a negative Segment-ACK, which
    /// reports `last_received`, the duplicate count starts again; a gap moves
    /// the window start to `last_received`, and so does running out of the
    /// allowance under `DuplicateNak::restarts_window`.
    OutOfOrder accept_out_of_order(std::uint8_t sequence, DuplicateNak on_exhausted) noexcept;
};

/// What a negative Segment-ACK for the segment just before the send window
/// (none of the window arrived) does.
enum class NakBeforeWindow : std::uint8_t {
    /// Outside the window: ignored.
    ignored,
    /// The whole window is sent again.
    resends_window,
};

/// The sending end: segments `start` to `end` - 1 went out and await their
/// Segment-ACK. A segment's sequence number is its index, as a message has
/// at most 256 segments.
struct SegmentSendWindow {
    std::size_t start = 0;
    std::size_t end = 0;

    /// The first segment of the next window after a Segment-ACK for
    /// `sequence`, which acknowledges every segment up to it, negative or
    /// not: `sequence` + 1. Absent when the Segment-ACK lies outside the
    /// window; a negative one for `start` - 1 counts as `before_window` says.
    std::optional<std::size_t> next_start(std::uint8_t sequence, bool negative,
                                          NakBeforeWindow before_window) const noexcept;
};

}  // namespace bacnet
