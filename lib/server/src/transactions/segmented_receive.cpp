/*
 * Joins the segments of confirmed requests into whole requests, with one table entry per
 * transaction key. on_segment sums the octets already held, then feeds an existing entry or has
 * on_first_segment check the opening segment and create one, which takes the same path through
 * feed. There the shared machine judges the segment, its octets are charged to the common limit,
 * and the result becomes an Outcome. Entries leave on abort, completion or a client's abort;
 * stalled ones go when expire_segmented_requests is called, so that call has to be made regularly.
 */
#include "transactions/segmented_receive.hpp"

#include "bacnet/log.hpp"

#include <iterator>
#include <utility>

namespace bacnet {

namespace {
constexpr std::string_view segmented_receive_target = "bacnet_server::server::segmented_receive";

namespace limits = segmented_request_limits;

SegmentedRequestReassembly::Outcome abort_with(AbortReason reason) {
    SegmentedRequestReassembly::Outcome outcome;
    outcome.abort = reason;
    return outcome;
}

// Rounds down, so 15.9 s counts as 15 and stays below a limit of 16. A `to` that is not later than
// `from` gives zero rather than a negative span.
std::chrono::seconds whole_seconds(SegmentedRequestState::Instant from, SegmentedRequestState::Instant to) {
    if (to <= from) return std::chrono::seconds{0};
    return std::chrono::duration_cast<std::chrono::seconds>(to - from);
}

// Whether `octets` more fit beside what every reassembly holds (absent when
// that sum overflowed).
bool fits(std::size_t octets, std::optional<std::uint64_t> saved_by_all) {
    // The first comparison keeps the subtraction from wrapping below zero, and subtracting avoids
    // a sum that could overflow. With 4,194,304 octets allowed and 4,194,000 saved, 304 more fit
    // and 305 do not.
    return saved_by_all && *saved_by_all <= limits::max_saved_octets &&
           octets <= limits::max_saved_octets - *saved_by_all;
}

// The first segment's header, without its octets and segmentation fields.
ConfirmedRequest header_of(const ConfirmedRequest& first) {
    ConfirmedRequest header = first;
    header.segmented = false;
    header.more_follows = false;
    header.sequence_number.reset();
    header.proposed_window_size.reset();
    // Cleared so that the stored header does not keep the first segment's octets; feed puts the
    // joined payload here at the end.
    header.service_request = {};
    return header;
}
}  // namespace

SegmentReassemblyOptions request_reassembly_options() noexcept {
    return SegmentReassemblyOptions{
        .duplicate_policy = DuplicateNak::restarts_window,
        .acknowledge_first = false,
        .max_segments = static_cast<std::size_t>(limits::max_segments),
        // Idle for more than the whole seconds allowed.
        .segment_wait = limits::max_idle + std::chrono::seconds{1},
    };
}

// With any value other than these two, on_segment answers each segment with an Abort and the table
// stays empty.
SegmentedRequestReassembly::SegmentedRequestReassembly(Segmentation segmentation_supported)
    : accepts_segmented_requests_(segmentation_supported == Segmentation::BOTH ||
                                  segmentation_supported == Segmentation::RECEIVE) {}

// The pointer leads into the table and holds until that entry is erased; inserting other keys does
// not move it.
const SegmentedRequestState* SegmentedRequestReassembly::find(const SegmentedTransactionKey& key) const {
    auto it = table_.find(key);
    return it == table_.end() ? nullptr : &it->second;
}

void SegmentedRequestReassembly::on_client_abort(const SegmentedTransactionKey& key) { table_.erase(key); }

void SegmentedRequestReassembly::expire_segmented_requests(Instant now) {
    for (auto it = table_.begin(); it != table_.end();) {
        SegmentedRequestState& state = it->second;
        // The second test catches a peer whose segments keep the idle timer from running out but
        // never advance the request, such as repeated copies of one segment.
        const bool expired = state.reassembly.on_deadline(now).timed_out ||
                             whole_seconds(state.last_progress, now) >= limits::max_without_progress;
        it = expired ? table_.erase(it) : std::next(it);
    }
}

std::optional<std::uint64_t> SegmentedRequestReassembly::saved_request_payload_bytes() const {
    std::uint64_t total = 0;
    for (const auto& [key, state] : table_) {
        // Tested before adding, because the unsigned sum would wrap silently. The total is
        // recomputed from the table on each call, so erasing an entry needs no bookkeeping
        // elsewhere.
        if (state.saved_octets > UINT64_MAX - total) return std::nullopt;
        total += state.saved_octets;
    }
    return total;
}

std::optional<AbortReason> SegmentedRequestReassembly::segmented_request_admission_error(
    const SegmentedTransactionKey& key) const {
    // The table limit is tested first, so a peer that is also over its own share gets
    // BUFFER_OVERFLOW when 128 run. Otherwise a peer's seventeenth request gets OUT_OF_RESOURCES
    // while its first sixteen are still in progress.
    if (table_.size() >= limits::max_in_progress) return AbortReason::BUFFER_OVERFLOW;
    std::size_t same_peer = 0;
    for (const auto& [other, state] : table_) same_peer += other.same_peer(key) ? 1 : 0;
    if (same_peer >= limits::max_in_progress_per_peer) return AbortReason::OUT_OF_RESOURCES;
    return std::nullopt;
}

SegmentedRequestReassembly::Outcome SegmentedRequestReassembly::on_segment(const SegmentedTransactionKey& key,
                                                                           const ConfirmedRequest& segment,
                                                                           Instant now) {
    if (!accepts_segmented_requests_) return abort_with(AbortReason::SEGMENTATION_NOT_SUPPORTED);
    const std::uint8_t sequence = segment.sequence_number.value_or(0);
    // Summed before the segment is taken, so it covers this key's earlier octets but not the new
    // ones, and feed adds those exactly once.
    const auto saved = saved_request_payload_bytes();
    if (auto it = table_.find(key); it != table_.end()) return feed(key, it->second, segment, sequence, saved, now);
    return on_first_segment(key, segment, sequence, saved, now);
}

SegmentedRequestReassembly::Outcome SegmentedRequestReassembly::on_first_segment(
    const SegmentedTransactionKey& key, const ConfirmedRequest& segment, std::uint8_t sequence,
    std::optional<std::uint64_t> saved, Instant now) {
    // Without an entry there is nothing to append to. Later segments of a request whose entry was
    // already erased also end here.
    if (sequence != 0) {
        BACNET_LOG(warn, segmented_receive_target, "Received non-initial segment without prior segment 0, aborting",
                   ("invoke_id", segment.invoke_id), ("seq", sequence));
        return abort_with(AbortReason::INVALID_APDU_IN_THIS_STATE);
    }
    auto opened =
        SegmentReassembly::open(segment.proposed_window_size.value_or(0), request_reassembly_options(), now);
    if (!opened) {
        BACNET_LOG(warn, segmented_receive_target, "Rejecting segmented request with invalid proposed window size",
                   ("invoke_id", segment.invoke_id), ("window", segment.proposed_window_size.value_or(0)));
        return abort_with(opened.error());
    }
    // Asked after the window size was accepted, so an invalid window gets its own abort reason
    // even when the table is full.
    if (auto refusal = segmented_request_admission_error(key)) return abort_with(*refusal);
    // on_segment found no entry under this key, so this inserts. The new entry holds zero octets,
    // which keeps the sum in `saved` correct for the call to feed.
    auto [it, inserted] = table_.insert_or_assign(
        key, SegmentedRequestState{.reassembly = std::move(*opened), .header = header_of(segment), .last_progress = now});
    return feed(key, it->second, segment, sequence, saved, now);
}

SegmentedRequestReassembly::Outcome SegmentedRequestReassembly::feed(const SegmentedTransactionKey& key,
                                                                     SegmentedRequestState& state,
                                                                     const ConfirmedRequest& segment,
                                                                     std::uint8_t sequence,
                                                                     std::optional<std::uint64_t> saved,
                                                                     Instant now) {
    const std::size_t octets = segment.service_request.size();
    // Compared with the count after the call: growth means the segment was taken in order, while a
    // copy or an out-of-order segment leaves it unchanged.
    const std::size_t received = state.reassembly.received();
    // The copy lets the received datagram go.
    SegmentReassembly::Step step =
        state.reassembly.on_segment(sequence, segment.more_follows, Bytes::copy_from(segment.service_request), now);
    // `state` refers into the table, so erasing the entry destroys it; nothing may read it
    // afterwards.
    if (step.abort) {
        table_.erase(key);
        return abort_with(*step.abort);
    }
    if (state.reassembly.received() > received) {
        // Taken in order: it counts against what all reassemblies may hold.
        if (!fits(octets, saved)) {
            BACNET_LOG(warn, segmented_receive_target, "Segmented requests exceed the octets they may hold, aborting",
                       ("invoke_id", segment.invoke_id), ("saved", saved.value_or(UINT64_MAX)));
            table_.erase(key);
            return abort_with(AbortReason::BUFFER_OVERFLOW);
        }
        // Set for segments taken in order and not for copies, which is what lets
        // expire_segmented_requests notice a lack of progress.
        state.last_progress = now;
        state.saved_octets += octets;
    }
    Outcome outcome;
    if (step.ack) {
        outcome.segment_ack = SegmentAck{.negative_ack = step.ack->negative,
                                         .sent_by_server = true,
                                         .invoke_id = segment.invoke_id,
                                         .sequence_number = step.ack->sequence,
                                         .actual_window_size = step.ack->window};
    }
    // A last segment can yield both an acknowledgement and the joined request, so this adds to the
    // outcome rather than replacing it.
    if (step.complete) {
        ConfirmedRequest joined = std::move(state.header);
        joined.service_request = std::move(*step.complete);
        BACNET_LOG(debug, segmented_receive_target,
                   "Reassembled segmented ConfirmedRequest", ("invoke_id", joined.invoke_id),
                   ("segments", state.reassembly.received()), ("payload_len", joined.service_request.size()));
        // Comes after the header was moved out and the log read the segment count, since both live
        // in this entry.
        table_.erase(key);
        outcome.complete = std::move(joined);
    }
    return outcome;
}

}  // namespace bacnet
