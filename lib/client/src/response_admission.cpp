/*
 * Receives segmented ComplexAck responses and settles terminal responses against the Tsm shared
 * through the client handles. A segment is first admitted under the Tsm lock, then matched to a
 * reassembly by peer key and invoke ID, checked for order, stored and acknowledged; the last one
 * joins the segments and completes the transaction. An owner token ties a reassembly to one
 * transaction, so state left by an earlier user of the same invoke ID is dropped rather than mixed
 * in. The Tsm lock is released before a PDU is sent or a final request segment is waited for.
 */
#include "bacnet/client/response_admission.hpp"

#include "bacnet/client/dispatch.hpp"
#include "bacnet/log.hpp"
#include "bacnet/types/enumerations.hpp"

#include <utility>

namespace bacnet {
namespace {

using boost::asio::awaitable;

constexpr std::string_view target = "bacnet_client::response_admission";
constexpr std::uint8_t buffer_overflow = AbortReason::BUFFER_OVERFLOW.value;
constexpr std::uint8_t invalid_apdu_in_this_state = AbortReason::INVALID_APDU_IN_THIS_STATE.value;
constexpr std::uint8_t window_size_out_of_range = AbortReason::WINDOW_SIZE_OUT_OF_RANGE.value;

// A Segment-ACK or an Abort: four octets.
Result<Bytes> encode_short_pdu(const Apdu& apdu) {
    ByteBuffer buffer(4);
    if (auto encoded = encode_apdu(buffer, apdu); !encoded) return fail(std::move(encoded.error()));
    return std::move(buffer).freeze();
}

// Replies to the address and with the window size kept in the state. Encoding and sending failures
// are logged and go no further, so callers carry on as if the acknowledgment had been sent.
awaitable<void> send_segment_ack(const ClientHandles& handles, const SegmentedReceiveState& state,
                                 std::uint8_t invoke_id, std::uint8_t sequence, bool negative) {
    const auto octets = encode_short_pdu(SegmentAck{negative, false, invoke_id, sequence, state.window_size});
    if (!octets) {
        BACNET_LOG(warn, target, negative ? "Failed to encode negative SegmentAck" : "Failed to encode SegmentAck",
                   ("error", octets.error()));
        co_return;
    }
    const auto sent = co_await send_reply_apdu(*handles.network, *octets, state.source_mac, state.routed_source);
    if (!sent) BACNET_LOG(warn, target, "Failed to send SegmentAck", ("error", sent.error()));
}

// Removes the state under `key` and hands it over.
SegmentedReceiveState take(ReassemblyMap& reassemblies, ReassemblyMap::iterator it) {
    SegmentedReceiveState state = std::move(it->second);
    reassemblies.erase(it);
    return state;
}

// The last segment is in: join the segments and complete the transaction.
awaitable<void> complete_reassembly(const ClientHandles& handles, const TsmKey& key, SegmentedReceiveState state,
                                    std::uint8_t service_choice) {
    // A failed join does not complete the transaction: the segmented state in the Tsm is reset for
    // this owner, and the collected segments go with the local state.
    auto joined = state.segments.reassemble(state.received);
    if (!joined) {
        {
            auto tsm = co_await handles.tsm->lock();
            tsm->reset_segmented_response(key.peer, key.invoke_id, state.owner);
        }
        BACNET_LOG(warn, target, "Failed to reassemble segmented ComplexAck", ("error", joined.error()));
        co_return;
    }
    BACNET_LOG(debug, target, "Reassembled segmented ComplexAck", ("invoke_id", key.invoke_id),
               ("segments", state.received), ("bytes", joined->size()));
    CompletionResult result;
    {
        // A mismatch is handled under the same lock as the completion, so no other task can change
        // the transaction between the verdict and the reset.
        auto tsm = co_await handles.tsm->lock();
        result = tsm->complete_admitted_transaction_for_owner(key.peer, key.invoke_id, state.owner, true,
                                                              service_choice,
                                                              TsmResponse{TsmResponse::ComplexAck{std::move(*joined)}});
        if (result.kind == CompletionResult::Kind::ServiceMismatch) {
            tsm->reset_segmented_response(key.peer, key.invoke_id, state.owner);
        }
    }
    if (result.kind == CompletionResult::Kind::ServiceMismatch) {
        BACNET_LOG(warn, target, "Discarding reassembled ComplexAck labelled for a different service",
                   ("invoke_id", key.invoke_id), ("expected", result.expected_service),
                   ("observed", result.observed_service));
    }
}

// A segment other than the one expected next: a gap, or a copy of one
// already accepted in the current window. Running out of the duplicate
// allowance leaves the window where it is.
awaitable<void> out_of_order_segment(const ClientHandles& handles, SegmentedReceiveState& state,
                                     std::uint8_t invoke_id, std::uint8_t sequence) {
    using OutOfOrder = SegmentReceiveWindow::OutOfOrder;
    // A duplicate ends here without a reply; a gap and an exhausted allowance both go on to the
    // negative Segment-ACK below.
    switch (state.accept_out_of_order(sequence, DuplicateNak::keeps_window)) {
    case OutOfOrder::gap:
        BACNET_LOG(warn, target, "Segment gap detected, sending negative SegmentAck", ("invoke_id", invoke_id),
                   ("expected", state.expected_sequence), ("received", sequence));
        break;
    case OutOfOrder::duplicate:
        BACNET_LOG(debug, target, "Silently discarding duplicate segment", ("invoke_id", invoke_id),
                   ("seq", sequence), ("duplicate_count", state.duplicate_count));
        co_return;
    case OutOfOrder::duplicates_exhausted:
        BACNET_LOG(warn, target, "Duplicate allowance exhausted, sending negative SegmentAck",
                   ("invoke_id", invoke_id), ("seq", sequence));
        break;
    }
    // Names state.last_received rather than the segment that arrived. With 4 as the last received,
    // a segment 7 is answered by a negative acknowledgment of 4.
    co_await send_segment_ack(handles, state, invoke_id, state.last_received, true);
}

}  // namespace

// Expects an Apdu that holds a ComplexAck. An outcome that ends the transaction removes the map
// entry before the next suspension, so no later segment meets half-finished state.
awaitable<void> handle_segmented_complex_ack(const ClientHandles& handles, const ResponseLimits& limits,
                                             ReassemblyMap& reassemblies, const TransactionPeer& peer,
                                             const Apdu& apdu, std::span<const std::uint8_t> source_mac,
                                             const std::optional<RoutedSource>& routed_source) {
    const auto& ack = std::get<ComplexAck>(apdu);
    const TsmKey key{peer.peer_key, ack.invoke_id};
    const std::uint8_t sequence = ack.sequence_number.value_or(0);

    // Admission: wait out a final request segment being sent, then ask again
    // for the same owner.
    OwnerToken owner;
    // Empty on the first pass. After a wait it names the transaction first asked about, so that
    // one which has since taken over the same invoke ID cannot be admitted in its place.
    std::optional<OwnerToken> learned;
    for (;;) {
        SegmentedResponseAdmission admission;
        {
            auto tsm = co_await handles.tsm->lock();
            admission = learned ? tsm->coordinated_admit_segmented_complex_ack_for_owner(
                                      peer, ack, limits.segmented_responses_accepted, *learned)
                                : tsm->coordinated_admit_segmented_complex_ack(peer, ack,
                                                                               limits.segmented_responses_accepted);
        }
        using Kind = SegmentedResponseAdmission::Kind;
        switch (admission.kind) {
        case Kind::AwaitFinalSegment:
            co_await admission.issue->wait_until_polled();
            learned = std::move(admission.owner);
            continue;
        case Kind::Abort:
            reassemblies.erase(key);
            co_await send_client_abort(handles, source_mac, routed_source, ack.invoke_id, admission.abort_reason);
            co_return;
        case Kind::NotPending:
            reassemblies.erase(key);
            co_await send_client_abort(handles, source_mac, routed_source, ack.invoke_id,
                                       invalid_apdu_in_this_state);
            co_return;
        // Dropped without a reply, and an open reassembly under this key stays as it is.
        case Kind::Refused: co_return;
        case Kind::Admitted: owner = std::move(admission.owner); break;
        }
        break;
    }

    BACNET_LOG(debug, target, "Received segmented ComplexAck", ("invoke_id", ack.invoke_id), ("seq", sequence),
               ("more", ack.more_follows));

    auto it = reassemblies.find(key);
    if (it != reassemblies.end() && it->second.owner != owner) {
        reassemblies.erase(it);  // an earlier transaction's
        it = reassemblies.end();
    }
    if (it == reassemblies.end()) {
        // No Segment-ACK can carry a window outside 1..=127: refuse the
        // response rather than open a reassembly that could never be
        // acknowledged.
        const std::uint8_t window = ack.proposed_window_size.value_or(1);
        // A response that proposes no window gets 1, which passes; 0 and 128 are refused here.
        if (!valid_window_size(window)) {
            BACNET_LOG(warn, target, "Rejecting segmented ComplexAck with invalid proposed window size",
                       ("invoke_id", ack.invoke_id), ("window_size", window));
            co_await abort_reassembly(handles, key, source_mac, routed_source, owner, window_size_out_of_range);
            co_return;
        }
        // The limit applies to newcomers only. Reassemblies already open have been found above and
        // carry on when the map is full.
        if (reassemblies.size() >= max_concurrent_reassemblies) {
            BACNET_LOG(warn, target, "Max concurrent segmented sessions reached, aborting newcomer",
                       ("invoke_id", ack.invoke_id), ("sessions", reassemblies.size()));
            co_await abort_reassembly(handles, key, source_mac, routed_source, owner, buffer_overflow);
            co_return;
        }
        SegmentedReceiveState fresh;
        fresh.window_size = window;
        fresh.routed_source = routed_source;
        fresh.owner = owner;
        // Copied because the state outlives this call, while source_mac only views the caller's
        // octets.
        fresh.source_mac = SmallOctets(source_mac.begin(), source_mac.end());
        it = reassemblies.emplace(key, std::move(fresh)).first;
    }
    // Only this task touches the map, so the entry stays put across the
    // suspensions below.
    SegmentedReceiveState& state = it->second;

    // Every segment of an open reassembly, in order or not, is activity.
    if (state.received > 0) {
        // The first segment skips this, since the Tsm is told of the segmented response only once
        // that segment has been stored, by begin_segmented_response below.
        bool receiving = false;
        {
            auto tsm = co_await handles.tsm->lock();
            receiving = tsm->record_segmented_response_activity(key.peer, key.invoke_id, owner).has_value();
        }
        // The Tsm no longer knows this owner as receiving, so the entry is stale and the server is
        // sent an Abort.
        if (!receiving) {
            reassemblies.erase(it);
            co_await send_client_abort(handles, source_mac, routed_source, ack.invoke_id,
                                       invalid_apdu_in_this_state);
            co_return;
        }
    }

    if (!state.is_next(sequence)) {
        co_await out_of_order_segment(handles, state, ack.invoke_id, sequence);
        co_return;
    }

    // Tested before storing, so the count cannot pass the limit: with max_segments 4, the fifth
    // in-order segment finds received at 4 and aborts. Segments out of order have already returned
    // above and never get this far.
    if (state.received >= limits.max_segments) {
        BACNET_LOG(warn, target, "Segmented response exceeds reassembly capacity, aborting",
                   ("invoke_id", ack.invoke_id), ("accepted", state.received), ("limit", limits.max_segments));
        // Taken out of the map so that the address and owner stay valid in this frame while the
        // abort suspends.
        const SegmentedReceiveState taken = take(reassemblies, it);
        co_await abort_reassembly(handles, key, taken, buffer_overflow);
        co_return;
    }

    // The first segment: the transaction must stay current from the check
    // until it is marked as receiving, so the lock is held throughout.
    const bool first = state.received == 0;
    // An optional guard lets one lock span the check, the store and the marking for the first
    // segment, while later segments are stored without the lock.
    std::optional<runtime::AsyncLocked<Tsm>::Guard> tsm;
    if (first) {
        tsm.emplace(co_await handles.tsm->lock());
        if (!(*tsm)->owner_is_current(key.peer, key.invoke_id, owner)) {
            tsm.reset();
            reassemblies.erase(it);
            co_await send_client_abort(handles, source_mac, routed_source, ack.invoke_id,
                                       invalid_apdu_in_this_state);
            co_return;
        }
    }
    if (auto stored = state.segments.receive(sequence, ack.service_ack); !stored) {
        // abort_reassembly takes this lock itself, so a guard still held from the first segment
        // must go first.
        tsm.reset();
        BACNET_LOG(warn, target, "Rejecting oversized segment", ("error", stored.error()));
        const SegmentedReceiveState taken = take(reassemblies, it);
        co_await abort_reassembly(handles, key, taken, buffer_overflow);
        co_return;
    }
    if (first) {
        (*tsm)->begin_segmented_response(key.peer, key.invoke_id, owner);
        tsm.reset();
    }

    // Counted only once stored, since reassemble is later given this number as the segments to
    // join.
    ++state.received;
    // The first segment is acknowledged at once: that Segment-ACK tells the
    // server the window the rest of the response may use.
    if (state.accept_next(sequence, ack.more_follows, first)) {
        co_await send_segment_ack(handles, state, ack.invoke_id, sequence, false);
    }
    // A response whose only segment is also its last takes both paths: it is acknowledged above,
    // then completed here.
    if (!ack.more_follows) {
        // Named before the co_await: g++ 12 may destroy a temporary argument
        // of a co_await twice.
        SegmentedReceiveState done = take(reassemblies, it);
        co_await complete_reassembly(handles, key, std::move(done), ack.service_choice);
    }
}

// The state is held by reference across suspensions, so it must outlast the call; the callers here
// pass one they have already taken out of the map.
awaitable<void> abort_reassembly(const ClientHandles& handles, const TsmKey& key, const SegmentedReceiveState& state,
                                 std::uint8_t reason) {
    co_await abort_reassembly(handles, key, state.source_mac, state.routed_source, state.owner, reason);
}

// Tells the peer first, then completes the local transaction with the same abort reason. A failed
// send is only logged, so the local side is completed either way. Must be called without the Tsm
// lock, which it takes itself.
awaitable<void> abort_reassembly(const ClientHandles& handles, const TsmKey& key,
                                 std::span<const std::uint8_t> source_mac,
                                 const std::optional<RoutedSource>& routed_source, const OwnerToken& owner,
                                 std::uint8_t reason) {
    co_await send_client_abort(handles, source_mac, routed_source, key.invoke_id, reason);
    auto tsm = co_await handles.tsm->lock();
    tsm->complete_transaction_for_owner(key.peer, key.invoke_id, owner, false, 0,
                                        TsmResponse{TsmResponse::Abort{reason}});
}

awaitable<void> send_client_abort(const ClientHandles& handles, std::span<const std::uint8_t> source_mac,
                                  const std::optional<RoutedSource>& routed_source, std::uint8_t invoke_id,
                                  std::uint8_t reason) {
    const auto octets = encode_short_pdu(Abort{false, invoke_id, reason});
    if (!octets) {
        BACNET_LOG(warn, target, "Failed to encode Abort", ("error", octets.error()), ("reason", reason));
        co_return;
    }
    const auto sent = co_await send_reply_apdu(*handles.network, *octets, source_mac, routed_source);
    if (!sent) BACNET_LOG(warn, target, "Failed to send Abort", ("error", sent.error()), ("reason", reason));
}

// Removes the entry before asking the Tsm, so it is gone from the map whether or not its owner
// turns out to be current. The caller gets the state only if the owner is current, and then owns
// it.
awaitable<std::optional<SegmentedReceiveState>> take_current_reassembly(const ClientHandles& handles,
                                                                       ReassemblyMap& reassemblies,
                                                                       const TsmKey& key) {
    auto it = reassemblies.find(key);
    if (it == reassemblies.end()) co_return std::nullopt;
    SegmentedReceiveState state = take(reassemblies, it);
    bool current = false;
    {
        auto tsm = co_await handles.tsm->lock();
        current = tsm->owner_is_current(key.peer, key.invoke_id, state.owner);
    }
    if (current) co_return std::move(state);
    BACNET_LOG(debug, target, "Reclaimed stale segmented receive state", ("invoke_id", key.invoke_id));
    co_return std::nullopt;
}

// Unlike take_current_reassembly, this leaves a current entry in the map and returns just its
// owner; a stale one is erased.
awaitable<std::optional<OwnerToken>> current_reassembly_owner(const ClientHandles& handles,
                                                             ReassemblyMap& reassemblies, const TsmKey& key) {
    auto it = reassemblies.find(key);
    if (it == reassemblies.end()) co_return std::nullopt;
    OwnerToken owner = it->second.owner;
    bool current = false;
    {
        auto tsm = co_await handles.tsm->lock();
        current = tsm->owner_is_current(key.peer, key.invoke_id, owner);
    }
    if (current) co_return owner;
    // The iterator was found before the lock was awaited. It is still valid only because no other
    // task changes the map meanwhile.
    reassemblies.erase(it);
    BACNET_LOG(debug, target, "Reclaimed stale segmented receive state", ("invoke_id", key.invoke_id));
    co_return std::nullopt;
}

// Does nothing unless a reassembly with a current owner is open. The lock is released between that
// check and the claim, so the claim names the owner again.
awaitable<void> admit_terminal_during_reassembly(const ClientHandles& handles, ReassemblyMap& reassemblies,
                                                 const TsmKey& key, const TransactionPeer& peer, const Apdu& apdu) {
    const auto owner = co_await current_reassembly_owner(handles, reassemblies, key);
    if (!owner) co_return;
    auto tsm = co_await handles.tsm->lock();
    tsm->try_claim_coordinated_terminal(peer, *owner, apdu);
}

// Looks up how far the request has got, then completes it, ends it as invalid, reports it as not
// pending, or waits and asks again. With coordinated set, the Tsm decides the phase. Without it, a
// given owner that is still current, or else the present holder of the invoke ID, is completed at
// once.
awaitable<TerminalResult> complete_terminal_response(const ClientHandles& handles, const TransactionPeer& peer,
                                                     std::uint8_t invoke_id, std::optional<OwnerToken> owner,
                                                     bool coordinated, const Apdu& apdu, TsmResponse response) {
    using Kind = TerminalPhase::Kind;
    for (;;) {
        std::shared_ptr<FinalSegmentIssue> in_flight;
        {
            auto tsm = co_await handles.tsm->lock();
            TerminalPhase phase;
            if (coordinated) {
                phase = tsm->coordinated_terminal_phase(peer.peer_key, invoke_id, owner);
            } else if (owner) {
                // Reject and Abort end a transaction in any phase.
                if (tsm->owner_is_current(peer.peer_key, invoke_id, *owner)) phase = {Kind::Ready, *owner};
            } else if (auto current = tsm->current_owner(peer.peer_key, invoke_id)) {
                phase = {Kind::Ready, std::move(*current)};
            }
            switch (phase.kind) {
            case Kind::Ready:
                // The response is moved only on this returning path, so it is still whole after
                // passes that had to wait.
                co_return TerminalResult{
                    tsm->complete_coordinated_terminal_response(peer, phase.owner, apdu, std::move(response))};
            // The peer answered before the request's last segment was issued. The claim is made
            // first, then the transaction is completed with a local Abort, and the flag tells the
            // caller why the completion is left unfilled.
            case Kind::FinalSegmentNotIssued:
                tsm->try_claim_coordinated_terminal(peer, phase.owner, apdu);
                tsm->complete_transaction_for_owner(peer.peer_key, invoke_id, phase.owner, false, 0,
                                                    TsmResponse{TsmResponse::Abort{invalid_apdu_in_this_state}});
                co_return TerminalResult{.ended_invalid_state = true};
            case Kind::NotPending: co_return TerminalResult{};
            case Kind::FinalSegmentInFlight:
                // Both are carried out of the locked block: the issue to be waited on without the
                // lock, the owner so that the next pass asks about this same transaction.
                in_flight = std::move(phase.issue);
                owner = std::move(phase.owner);
                break;
            }
        }
        co_await in_flight->wait_until_polled();
    }
}

void log_coordinated_mismatch(const TerminalResult& result, std::uint8_t invoke_id, std::string_view pdu) {
    using Kind = CompletionResult::Kind;
    if (result.ended_invalid_state) return;
    if (result.completion.kind != Kind::ServiceMismatch && result.completion.kind != Kind::CoordinatorServiceMismatch) {
        return;
    }
    BACNET_LOG(warn, target, "Ignoring acknowledgment labelled for a different confirmed service",
               ("invoke_id", invoke_id), ("pdu", pdu), ("expected", result.completion.expected_service),
               ("observed", result.completion.observed_service));
}

}  // namespace bacnet
