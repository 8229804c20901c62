/*
 * Joins the segments of confirmed requests, with one table entry for each transaction in progress.
 * on_segment() passes a segment to the handling for a first, a next or an out-of-order one, and
 * the Outcome tells the caller what follows: an acknowledgement, an abort, the complete request,
 * or nothing. The caller supplies the time and does the sending. The limit on saved octets covers
 * the whole table, so the total is taken before a segment is stored. Entries leave the table on
 * completion, on a storage failure, on an abort by the client, or by expiry.
 */
#include "bacnet/server/segmented_receive.hpp"

#include "bacnet/log.hpp"

#include <utility>

namespace bacnet {

namespace {
constexpr std::string_view log_target = "bacnet_server::server::segmented_receive";

namespace limits = segmented_request_limits;

SegmentAck segment_ack(bool negative, std::uint8_t invoke_id, std::uint8_t sequence, std::uint8_t window) {
    return SegmentAck{.negative_ack = negative,
                      .sent_by_server = true,
                      .invoke_id = invoke_id,
                      .sequence_number = sequence,
                      .actual_window_size = window};
}

SegmentedRequestReassembly::Outcome abort_with(AbortReason reason) {
    SegmentedRequestReassembly::Outcome outcome;
    outcome.abort = reason;
    return outcome;
}

// An end that is not after the start counts as zero, so a state stamped later than now does not
// look old. Fractions are dropped: 4.9 s gives 4.
std::chrono::seconds whole_seconds(SegmentedRequestState::Instant from, SegmentedRequestState::Instant to) {
    if (to <= from) return std::chrono::seconds{0};
    return std::chrono::duration_cast<std::chrono::seconds>(to - from);
}
}  // namespace

// Keeps the first segment's header with the segmentation fields cleared, so complete() can return
// it as an ordinary unsegmented request. The service octets are kept apart, in segments_.
RequestPayload::RequestPayload(const ConfirmedRequest& first) : header_(first) {
    header_.segmented = false;
    header_.more_follows = false;
    header_.sequence_number.reset();
    header_.proposed_window_size.reset();
    header_.service_request = {};
}

// Stores the next segment in order, or fails and leaves the counters as they were. The sequence on
// the wire has eight bits, so the running count is cut to eight bits before comparing: a count of
// 257 would match sequence 1.
Result<void> RequestPayload::save_new(std::uint8_t sequence, std::span<const std::uint8_t> octets,
                                      std::optional<std::uint64_t> saved_by_all) {
    // The total must be known and within the limit before it is subtracted, or the unsigned
    // difference would wrap. With a limit of 1000 and 900 saved, 100 more octets fit and 101 do
    // not. An empty total means the sum overflowed, and is refused.
    if (next_segment_ >= limits::max_segments || sequence != static_cast<std::uint8_t>(next_segment_) ||
        !saved_by_all || *saved_by_all > limits::max_saved_octets ||
        octets.size() > limits::max_saved_octets - *saved_by_all) {
        return fail(Error::segmentation("request payload capacity exceeded"));
    }
    if (octets.size() > UINT64_MAX - saved_octets_) {
        return fail(Error::segmentation("request payload accounting overflow"));
    }
    // The copy lets the received datagram go.
    if (auto stored = segments_.receive(sequence, Bytes::copy_from(octets)); !stored) return stored;
    // Counted only once the segment is stored.
    saved_octets_ += octets.size();
    ++next_segment_;
    return {};
}

Result<ConfirmedRequest> RequestPayload::complete(std::uint64_t segment_count) const {
    auto joined = segments_.reassemble(static_cast<std::size_t>(segment_count));
    if (!joined) return fail(std::move(joined.error()));
    ConfirmedRequest request = header_;
    request.service_request = std::move(*joined);
    return request;
}

// Decides the reply to a segment that is not the next one. A tolerated duplicate gets none; a gap
// or a used-up duplicate allowance gets a negative acknowledgement.
std::optional<SegmentAck> classify_non_next_segment(SegmentedRequestState& state, std::uint8_t invoke_id,
                                                    std::uint8_t sequence) {
    using OutOfOrder = SegmentReceiveWindow::OutOfOrder;
    switch (state.accept_out_of_order(sequence, DuplicateNak::restarts_window)) {
    case OutOfOrder::duplicate:
        BACNET_LOG(debug, log_target, "Silently discarding duplicate segment", ("invoke_id", invoke_id),
                   ("seq", sequence));
        return std::nullopt;
    case OutOfOrder::duplicates_exhausted:
        BACNET_LOG(debug, log_target, "Duplicate allowance exhausted, sending negative SegmentAck",
                   ("invoke_id", invoke_id), ("seq", sequence));
        break;
    case OutOfOrder::gap:
        BACNET_LOG(debug, log_target, "Segment gap detected, sending negative SegmentAck", ("invoke_id", invoke_id),
                   ("seq", sequence));
        break;
    }
    // Names the last segment received in order, not the one that just came, so the client knows
    // where to resume. A gap at sequence 7 with last_received 4 answers with 4.
    return segment_ack(true, invoke_id, state.last_received, state.window_size);
}

SegmentedRequestReassembly::SegmentedRequestReassembly(Segmentation segmentation_supported)
    : accepts_segmented_requests_(segmentation_supported == Segmentation::BOTH ||
                                  segmentation_supported == Segmentation::RECEIVE) {}

// The pointer lasts no longer than the entry, which a later segment, abort or expiry can erase.
const SegmentedRequestState* SegmentedRequestReassembly::find(const SegmentedTransactionKey& key) const {
    auto it = table_.find(key);
    return it == table_.end() ? nullptr : &it->second;
}

void SegmentedRequestReassembly::on_client_abort(const SegmentedTransactionKey& key) { table_.erase(key); }

// Uses two ages: last_activity is renewed by any segment for the entry, last_progress only by a
// stored one. A client that keeps repeating old segments is therefore still dropped. Ages are in
// whole seconds, and the idle age must exceed its limit while the progress age need only reach it:
// against a limit of 10, 10.9 s is not yet idle but is already without progress.
void SegmentedRequestReassembly::expire_segmented_requests(Instant now) {
    std::erase_if(table_, [now](const auto& entry) {
        const SegmentedRequestState& state = entry.second;
        return whole_seconds(state.last_activity, now) > limits::max_idle ||
               whole_seconds(state.last_progress, now) >= limits::max_without_progress;
    });
}

std::optional<std::uint64_t> SegmentedRequestReassembly::saved_request_payload_bytes() const {
    std::uint64_t total = 0;
    for (const auto& [key, state] : table_) {
        const std::uint64_t saved = state.payload.saved_octets();
        // Tested before adding, so the sum cannot wrap. The empty result makes save_new() refuse
        // the segment.
        if (saved > UINT64_MAX - total) return std::nullopt;
        total += saved;
    }
    return total;
}

// Asked before a new entry is added, hence the >= tests: a limit of 4 admits the fourth entry
// while 3 are present, and refuses the fifth. The whole table is tested before the peer's share,
// so a full table reports BUFFER_OVERFLOW even for a peer with too many of its own.
std::optional<AbortReason> SegmentedRequestReassembly::segmented_request_admission_error(
    const SegmentedTransactionKey& key) const {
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
    // A missing sequence number counts as 0 and so can open a new transaction.
    const std::uint8_t sequence = segment.sequence_number.value_or(0);
    // Includes the octets this transaction has saved so far, but not those of the arriving
    // segment.
    const auto saved = saved_request_payload_bytes();
    if (auto it = table_.find(key); it != table_.end()) {
        SegmentedRequestState& state = it->second;
        // Renewed before the order is checked, so duplicates and gaps also count as activity.
        state.last_activity = now;
        if (!state.is_next(sequence)) {
            Outcome outcome;
            outcome.segment_ack = classify_non_next_segment(state, segment.invoke_id, sequence);
            return outcome;
        }
        return on_next_segment(key, state, segment, sequence, saved, now);
    }
    return on_first_segment(key, segment, sequence, saved, now);
}

SegmentedRequestReassembly::Outcome SegmentedRequestReassembly::on_next_segment(
    const SegmentedTransactionKey& key, SegmentedRequestState& state, const ConfirmedRequest& segment,
    std::uint8_t sequence, std::optional<std::uint64_t> saved, Instant now) {
    if (state.segments_received >= limits::max_segments) {
        BACNET_LOG(warn, log_target, "Segmented request exceeds reassembly capacity, aborting",
                   ("invoke_id", segment.invoke_id));
        // state refers into the table and is dangling after this erase, so nothing below may use
        // it.
        table_.erase(key);
        return abort_with(AbortReason::BUFFER_OVERFLOW);
    }
    if (auto stored = state.payload.save_new(sequence, segment.service_request, saved); !stored) {
        BACNET_LOG(warn, log_target, "Rejecting unsaveable segment", ("error", stored.error()));
        table_.erase(key);
        return abort_with(AbortReason::BUFFER_OVERFLOW);
    }
    state.last_progress = now;
    ++state.segments_received;
    // A false result means no acknowledgement is due yet, and the empty Outcome sends nothing.
    // finish() is reached only past this line, so accept_next() has to return true for the final
    // segment.
    if (!state.accept_next(sequence, segment.more_follows)) return {};
    auto ack = segment_ack(false, segment.invoke_id, sequence, state.window_size);
    if (segment.more_follows) {
        Outcome outcome;
        outcome.segment_ack = ack;
        return outcome;
    }
    return finish(key, ack);
}

// The checks and the first save come before the table is touched, so a refused request leaves no
// entry behind.
SegmentedRequestReassembly::Outcome SegmentedRequestReassembly::on_first_segment(
    const SegmentedTransactionKey& key, const ConfirmedRequest& segment, std::uint8_t sequence,
    std::optional<std::uint64_t> saved, Instant now) {
    if (sequence != 0) {
        BACNET_LOG(warn, log_target, "Received non-initial segment without prior segment 0, aborting",
                   ("invoke_id", segment.invoke_id), ("seq", sequence));
        return abort_with(AbortReason::INVALID_APDU_IN_THIS_STATE);
    }
    // A missing window size reads as 0 and is judged like a proposed one.
    const std::uint8_t window = segment.proposed_window_size.value_or(0);
    if (!valid_window_size(window)) {
        BACNET_LOG(warn, log_target, "Rejecting segmented request with invalid proposed window size",
                   ("invoke_id", segment.invoke_id), ("window", window));
        return abort_with(AbortReason::WINDOW_SIZE_OUT_OF_RANGE);
    }
    if (auto refusal = segmented_request_admission_error(key)) return abort_with(*refusal);
    RequestPayload payload(segment);
    if (auto stored = payload.save_new(0, segment.service_request, saved); !stored) {
        BACNET_LOG(warn, log_target, "Rejecting unsaveable segment", ("error", stored.error()));
        return abort_with(AbortReason::BUFFER_OVERFLOW);
    }
    SegmentedRequestState state(now, std::move(payload), window);
    state.segments_received = 1;
    std::optional<SegmentAck> ack;
    if (state.accept_next(0, segment.more_follows)) ack = segment_ack(false, segment.invoke_id, 0, window);
    // Stored even when no more segments follow, because finish() takes the state out of the table
    // by its key.
    table_.insert_or_assign(key, std::move(state));
    if (!segment.more_follows) return finish(key, ack);
    Outcome outcome;
    outcome.segment_ack = ack;
    return outcome;
}

// The key must be in the table, since mapped() on an empty node is undefined. The entry is taken
// out before joining, so the key is free again whether or not that succeeds, and the node keeps
// the state alive until return. If joining fails, the acknowledgement is still returned, without a
// request.
SegmentedRequestReassembly::Outcome SegmentedRequestReassembly::finish(const SegmentedTransactionKey& key,
                                                                       std::optional<SegmentAck> ack) {
    auto node = table_.extract(key);
    Outcome outcome;
    outcome.segment_ack = ack;
    auto joined = node.mapped().payload.complete(node.mapped().segments_received);
    if (!joined) {
        BACNET_LOG(warn, log_target, "Failed to reassemble segmented request", ("error", joined.error()));
        return outcome;
    }
    BACNET_LOG(debug, log_target, "Reassembled segmented ConfirmedRequest", ("invoke_id", joined->invoke_id),
               ("segments", node.mapped().segments_received), ("payload_len", joined->service_request.size()));
    outcome.complete = std::move(*joined);
    return outcome;
}

}  // namespace bacnet
