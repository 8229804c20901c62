/*
 * Splits payloads into numbered segments, stores and rejoins received ones, and tracks the windows
 * that decide when to acknowledge or resend. Sequence numbers are 8-bit, so window distances are
 * taken modulo 256 and a message has at most 256 segments. The receive window only does the
 * bookkeeping and returns a verdict; storing the segment is a separate call.
 */
#include "bacnet/encoding/segmentation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace bacnet {

namespace {
// Room reserved per expected segment: the common maximum APDU length.
constexpr std::size_t typical_segment_octets = 480;
}  // namespace

// Segments may arrive in any order: slots skipped over stay empty until filled, and a repeated
// number replaces what was stored.
Result<void> SegmentReceiver::receive(std::uint8_t sequence_number, Bytes segment) {
    if (segment.size() > max_segment_octets) {
        return fail(Error::segmentation(
            fmt::format("segment size {} exceeds maximum {}", segment.size(), max_segment_octets)));
    }
    const std::size_t slots = std::size_t{sequence_number} + 1;
    if (slots > segments_.size()) {
        // Reserving first makes growth follow capacity_for, which record_growth relies on for its
        // forecast; resize alone could pick another capacity.
        segments_.reserve(capacity_for(slots, segments_.capacity()));
        segments_.resize(slots);
    }
    segments_[sequence_number] = std::move(segment);
    return {};
}

// Doubles the capacity, with a floor of 4 and a cap of max_segments: 6 slots at capacity 4 give 8,
// and 200 slots at capacity 128 give 256.
std::size_t SegmentReceiver::capacity_for(std::size_t slots, std::size_t capacity) noexcept {
    if (slots <= capacity) return capacity;
    return std::min(max_segments, std::max({slots, 2 * capacity, std::size_t{4}}));
}

// Forecasts the extra bytes of slot storage that receiving this number would need, without the
// segment's own octets; zero if the slot already fits.
std::size_t SegmentReceiver::record_growth(std::uint8_t sequence_number) const noexcept {
    const std::size_t capacity = segments_.capacity();
    return (capacity_for(std::size_t{sequence_number} + 1, capacity) - capacity) * sizeof(Slot);
}

Result<Bytes> SegmentReceiver::reassemble(std::size_t total_segments) const {
    if (total_segments > max_segments) {
        return fail(Error::segmentation(
            fmt::format("total_segments {} exceeds maximum BACnet value (256)", total_segments)));
    }
    if (total_segments == 0) return Bytes{};
    ByteBuffer joined(total_segments * typical_segment_octets);
    for (std::size_t n = 0; n < total_segments; ++n) {
        // A number past the stored slots counts as missing just like an empty slot. Segments
        // beyond total_segments are ignored.
        if (n >= segments_.size() || !segments_[n]) return fail(Error::segmentation(fmt::format("missing segment {} of {}", n, total_segments)));
        joined.append(*segments_[n]);
    }
    return std::move(joined).freeze();
}

Result<std::vector<Bytes>> split_payload(std::span<const std::uint8_t> payload, std::size_t max_segment_size) {
    if (max_segment_size == 0) {
        return fail(Error::segmentation("payload cannot be segmented with max segment size 0"));
    }
    // An empty payload still produces one empty segment, so a successful result is never an empty
    // list.
    if (payload.empty()) return std::vector<Bytes>{Bytes{}};
    // Rounds up without adding to the size first, which could overflow: 1000 octets at 480 each
    // give 2 + 1 = 3 segments, the last holding 40.
    const std::size_t count = payload.size() / max_segment_size + (payload.size() % max_segment_size != 0);
    if (count > max_segments) {
        return fail(Error::segmentation(fmt::format("payload requires {} segments, maximum is 256", count)));
    }
    std::vector<Bytes> segments;
    segments.reserve(count);
    for (std::size_t at = 0; at < payload.size(); at += max_segment_size) {
        segments.push_back(Bytes::copy_from(payload.subspan(at, std::min(max_segment_size, payload.size() - at))));
    }
    return segments;
}

// Returns true when an acknowledgement is due: the window is full, the message has ended or the
// caller asks for one. The sequence is not compared with expected_sequence here, so the caller
// must do that first.
bool SegmentReceiveWindow::accept_next(std::uint8_t sequence, bool more_follows, bool acknowledge_now) noexcept {
    expected_sequence = static_cast<std::uint8_t>(sequence + 1);
    last_received = sequence;
    ++in_window;
    if (more_follows && in_window < window_size && !acknowledge_now) return false;
    in_window = 0;
    last_acknowledged = sequence;
    duplicate_count = 0;
    return true;
}

SegmentReceiveWindow::OutOfOrder SegmentReceiveWindow::accept_out_of_order(std::uint8_t sequence,
                                                                           DuplicateNak on_exhausted) noexcept {
    // Distances from the window start, modulo 256.
    const auto span = static_cast<std::uint8_t>(last_received - last_acknowledged);
    const auto offset = static_cast<std::uint8_t>(sequence - last_acknowledged);
    // With last_acknowledged 250 and last_received 3 the span is 9: sequence 1 has offset 7 and is
    // a duplicate, while 5 has offset 11 and is a gap. If nothing has arrived since the last
    // acknowledgement, everything is a gap.
    if (last_received != last_acknowledged && offset <= span) {
        // With a window size of 4, four duplicates are tolerated and the fifth reports exhaustion
        // and restarts the count.
        if (duplicate_count < window_size) {
            ++duplicate_count;
            return OutOfOrder::duplicate;
        }
        duplicate_count = 0;
        if (on_exhausted == DuplicateNak::restarts_window) last_acknowledged = last_received;
        return OutOfOrder::duplicates_exhausted;
    }
    last_acknowledged = last_received;
    duplicate_count = 0;
    return OutOfOrder::gap;
}

// Gives the index of the next segment to send, or nothing if the acknowledgement does not apply.
// The end is exclusive and a partial acknowledgement counts: for window 4 to 8, sequence 5 gives
// 6.
std::optional<std::size_t> SegmentSendWindow::next_start(std::uint8_t sequence, bool negative,
                                                         NakBeforeWindow before_window) const noexcept {
    if (sequence >= start && sequence < end) return std::size_t{sequence} + 1;
    // A negative acknowledgement naming the segment just before the window means none of the
    // window was accepted, so it can be resent from its start.
    if (negative && before_window == NakBeforeWindow::resends_window && start >= 1 && sequence == start - 1) {
        return start;
    }
    return std::nullopt;
}

}  // namespace bacnet
