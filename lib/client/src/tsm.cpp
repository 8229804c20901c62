/*
 * Keeps the table of confirmed requests awaiting an answer, keyed by peer and invoke ID, and
 * decides what a PDU or an expired timer may do to an entry. Registration reserves a lease from
 * the coordinator, stores it with the sending ends of two channels and gives the receiving ends to
 * the caller. A segmented request goes from SendingSegments through FinalSegmentIssued to
 * AwaitingResponse, where an unsegmented one starts; a segmented answer leads to
 * ReceivingSegments. Taking an entry out also ends its lease. The table does no locking itself:
 * wait_for_confirmed_response locks it for each call, while FinalSegmentIssue is atomic and can be
 * awaited apart from it.
 */
#include "bacnet/client/tsm.hpp"

#include "bacnet/types/enumerations.hpp"

#include <type_traits>
#include <utility>
#include <vector>

namespace bacnet {

namespace {

constexpr std::uint8_t invalid_apdu_in_this_state = AbortReason::INVALID_APDU_IN_THIS_STATE.value;
constexpr std::uint8_t segmentation_not_supported = AbortReason::SEGMENTATION_NOT_SUPPORTED.value;

// The invoke identifier a response PDU answers; nothing for an unconfirmed
// request, which answers nothing.
std::optional<std::uint8_t> answered_invoke_id(const Apdu& pdu) {
    return std::visit(
        [](const auto& p) -> std::optional<std::uint8_t> {
            // Chosen at compile time by whether the PDU type has an invoke_id member, so a type
            // added to the variant is handled without a change here.
            if constexpr (requires { p.invoke_id; }) {
                return p.invoke_id;
            } else {
                return std::nullopt;
            }
        },
        pdu);
}

// An answer that must not come before the final request segment went out.
bool is_answer(const TsmResponse& response) {
    // Abort and RoutedPathTooLong are left out on purpose: complete() lets them end a request
    // whose segments are still being sent, with their own outcome instead of an invalid-state
    // abort.
    return response.is<TsmResponse::SimpleAck>() || response.is<TsmResponse::ComplexAck>() ||
           response.is<TsmResponse::Error>();
}

TsmResponse abort_response(std::uint8_t reason) { return {TsmResponse::Abort{reason}}; }

}  // namespace

std::string_view to_string(TransactionPhase phase) noexcept {
    switch (phase) {
        case TransactionPhase::SendingSegments:
            return "SendingSegments";
        case TransactionPhase::FinalSegmentIssued:
            return "FinalSegmentIssued";
        case TransactionPhase::AwaitingResponse:
            return "AwaitingResponse";
        case TransactionPhase::ReceivingSegments:
            return "ReceivingSegments";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so a compiler
    // can warn when a new phase is not named here.
    return {};
}

// --- the final segment ---------------------------------------------------------

boost::asio::awaitable<void> FinalSegmentIssue::wait_until_polled() { return wait_while_sending(shared_from_this()); }

// Takes the shared pointer by value so that the coroutine frame keeps the issue alive even if the
// table entry goes while it waits. Returning means only that the send settled, as issued or as
// abandoned; the caller has to ask the table again which it was.
boost::asio::awaitable<void> FinalSegmentIssue::wait_while_sending(std::shared_ptr<FinalSegmentIssue> issue) {
    for (;;) {
        // The ticket is taken before the state is read. In the other order a settle falling
        // between the check and the wait would notify nobody, and this coroutine could sleep on.
        const runtime::Notify::Ticket ticket = issue->settled_.prepare();
        if (!issue->is_polling()) co_return;
        co_await ticket.wait();
    }
}

// Only the move from Idle to Sending succeeds, so of several callers one gets to send the final
// segment, and an issue that was abandoned cannot be started again.
bool FinalSegmentIssue::try_start() noexcept {
    State expected = State::Idle;
    return state_.compare_exchange_strong(expected, State::Sending, std::memory_order_acq_rel);
}

bool FinalSegmentIssue::try_mark_issued() noexcept {
    State expected = State::Sending;
    // Fails when abandon() came first: an abandoned issue stays abandoned, and its waiters were
    // already woken by that call.
    if (!state_.compare_exchange_strong(expected, State::Issued, std::memory_order_acq_rel)) return false;
    settled_.notify_waiters();
    return true;
}

// Stores without looking at the old state, unlike the two transitions above, so it also overrides
// a send in progress; that sender's later try_mark_issued then fails.
void FinalSegmentIssue::abandon() noexcept {
    state_.store(State::Abandoned, std::memory_order_release);
    settled_.notify_waiters();
}

FinalSegmentSendToken& FinalSegmentSendToken::operator=(FinalSegmentSendToken&& other) noexcept {
    // Settling on self-assignment would abandon the very send the token stands for. Otherwise the
    // old issue is settled before the new one is taken over, so that its waiters are not left
    // hanging. The moved-from token holds no issue any more, which makes its own settle() do
    // nothing.
    if (this != &other) {
        settle();
        issue_ = std::move(other.issue_);
        done_ = other.done_;
    }
    return *this;
}

void FinalSegmentSendToken::settle() noexcept {
    // A token given up before mark_final_segment_issued set done_ means the send did not complete.
    // Abandoning the issue wakes whoever waits for the final segment; the reset makes a second
    // call harmless.
    if (issue_ && !done_) issue_->abandon();
    issue_.reset();
}

// --- registration errors -------------------------------------------------------

std::string CoordinatedRegistrationError::message() const {
    switch (kind_) {
        case Kind::CoordinatorUnavailable:
            return "coordinator is unavailable for client transaction";
        case Kind::Reserve:
            // Running out of invoke IDs gets its own wording, since it concerns the destination
            // and not a failure of the coordinator. Other reserve errors carry their own text
            // behind the prefix, or nothing if no error was stored.
            if (reserve_error_ && reserve_error_->kind() == ReserveError::Kind::AllLeased) {
                return "all invoke IDs exhausted for destination";
            }
            return fmt::format("invoke ID coordinator failed: {}",
                               reserve_error_ ? reserve_error_->message() : std::string_view{});
        case Kind::AlreadyPending:
            return "coordinator reserved an invoke ID already pending in the TSM";
    }
    return {};
}

// --- the table -----------------------------------------------------------------

Tsm::Tsm(TsmConfig config, std::shared_ptr<OutboundTransactionCoordinator> coordinator)
    : config_(config), coordinator_(std::move(coordinator)) {}

Tsm::Tsm(Tsm&& other)
    : pending_(std::move(other.pending_)), config_(other.config_), coordinator_(std::move(other.coordinator_)) {
    // A moved-from map is only guaranteed to be valid, not empty. Clearing it makes sure the
    // leases belong to the new table alone and the old one has no entries left to end.
    other.pending_.clear();
}

// Releases the lease of each remaining entry and then erases that entry, which drops its response
// sender; a waiter still holding the receiver sees the channel closed.
Tsm::~Tsm() {
    Pending taken = std::move(pending_);
    pending_.clear();
    for (auto it = taken.begin(); it != taken.end(); it = taken.erase(it)) {
        end_lease(it->second.lease, LeaseEnd::Release);
    }
}

// With an owner given, an entry held by someone else counts as absent. Invoke IDs are reused, so a
// caller left over from an earlier transaction under the same key must not reach the later one. A
// null owner accepts whichever entry is there, for PDUs that carry only the invoke ID.
Tsm::Pending::iterator Tsm::find(const TsmPeerKey& peer_key, std::uint8_t invoke_id, const OwnerToken* owner) {
    auto it = pending_.find(TsmKey{peer_key, invoke_id});
    if (it == pending_.end() || (owner && it->second.owner != *owner)) return pending_.end();
    return it;
}

Tsm::Pending::const_iterator Tsm::find(const TsmPeerKey& peer_key, std::uint8_t invoke_id,
                                       const OwnerToken* owner) const {
    auto it = pending_.find(TsmKey{peer_key, invoke_id});
    if (it == pending_.end() || (owner && it->second.owner != *owner)) return pending_.end();
    return it;
}

void Tsm::end_lease(LeaseToken lease, LeaseEnd how) {
    // Without a coordinator no entry can have been registered, and a table that was moved from has
    // given its coordinator away; in both cases there is no lease to end.
    if (!coordinator_) return;
    switch (how) {
        case LeaseEnd::Complete:
            coordinator_->complete(lease);
            return;
        case LeaseEnd::Release:
            coordinator_->release_token(lease);
            return;
        case LeaseEnd::Cancel:
            coordinator_->cancel(lease);
            return;
    }
}

// The one way a single live entry leaves the table. The transaction is moved out before the erase
// because the iterator is dead afterwards, and it is returned so that the caller can still send on
// response_tx. A caller that ignores the result drops the sender, which closes the waiter's
// channel without an outcome.
Tsm::PendingTransaction Tsm::end(Pending::iterator it, LeaseEnd how) {
    PendingTransaction transaction = std::move(it->second);
    pending_.erase(it);
    end_lease(transaction.lease, how);
    return transaction;
}

// The waiter gets an abort as its outcome, not a closed channel, so it can tell a protocol
// violation from a cancelled transaction.
void Tsm::end_invalid_state(Pending::iterator it) {
    PendingTransaction transaction = end(it, LeaseEnd::Release);
    transaction.response_tx.send(abort_response(invalid_apdu_in_this_state));
}

std::expected<TransactionRegistration, CoordinatedRegistrationError>
Tsm::register_coordinated_transaction_with_progress(const TsmPeerKey& peer_key, const CanonicalPeer& peer,
                                                    std::uint8_t service_choice, bool segmented_request) {
    // The invoke ID comes from the lease, so without a coordinator there is no ID to register
    // under, and the request is refused before any channel is made.
    if (!coordinator_) return std::unexpected(CoordinatedRegistrationError::coordinator_unavailable());
    auto lease = coordinator_->reserve_guarded(LeaseMetadata{
        .peer = peer,
        .local_server = false,
        .segmented_request = segmented_request,
        .service_choice = service_choice,
        .accepts_any_ack = true,
    });
    if (!lease) return std::unexpected(CoordinatedRegistrationError::reserve(lease.error()));
    const LeaseToken token = lease->token();

    auto [progress_tx, progress_rx] = runtime::make_watch(TransactionProgress::waiting());
    auto [response_tx, response_rx] = runtime::make_oneshot<TsmResponse>();
    OwnerToken owner = make_owner_token();
    // The phase and the final segment issue are chosen together: a segmented request starts in
    // SendingSegments with an issue, an unsegmented one in AwaitingResponse with a null pointer.
    // The functions dealing with the final segment therefore check the pointer before using it.
    PendingTransaction transaction{
        .lease = token,
        .progress_tx = std::move(progress_tx),
        .owner = owner,
        .response_tx = std::move(response_tx),
        .final_segment = segmented_request ? FinalSegmentIssue::create() : nullptr,
        .activity = 0,
        .phase = segmented_request ? TransactionPhase::SendingSegments : TransactionPhase::AwaitingResponse,
        .service_choice = service_choice,
    };
    // try_emplace leaves its argument alone when the key is taken, so a collision neither
    // overwrites the pending transaction nor disturbs its waiter.
    auto [it, inserted] = pending_.try_emplace(TsmKey{peer_key, token.invoke_id}, std::move(transaction));
    if (!inserted) {
        // The existing transaction stays; the new lease goes (the guard) and
        // with it the new transaction.
        coordinator_->cancel(lease->dismiss());
        return std::unexpected(CoordinatedRegistrationError::already_pending());
    }
    // From here the table entry answers for the lease, and end(), the destructor or
    // cancel_all_transactions() ends it. The guard has to let go first, or both would hold the
    // same lease.
    lease->dismiss();
    return TransactionRegistration{
        .invoke_id = token.invoke_id,
        .response_rx = std::move(response_rx),
        .progress_rx = std::move(progress_rx),
        .owner = std::move(owner),
    };
}

// Answers the waiter's expired APDU timer; the waiter sets final when it has no retransmission
// left. With 3 retries and a stored APDU, expiries at attempt 0, 1 and 2 return Retry and leave
// the entry as it is; the one at attempt 3 is final and ends it.
RequestTimerOutcome Tsm::expire_request_timer(const TsmPeerKey& peer_key, std::uint8_t invoke_id,
                                              const OwnerToken& owner, bool final) {
    using Kind = RequestTimerOutcome::Kind;
    auto it = find(peer_key, invoke_id, &owner);
    if (it == pending_.end()) return {Kind::NotCurrent};
    // Checked before final: once segments are arriving, even the last APDU timeout must not end
    // the transaction. The waiter gets the current activity number and goes over to the segment
    // timer.
    if (it->second.phase == TransactionPhase::ReceivingSegments) return {Kind::SegmentedResponse, it->second.activity};
    if (!final) return {Kind::Retry};
    end(it, LeaseEnd::Release);
    return {Kind::Expired};
}

// Answers the waiter's expired segment timer by comparing activity numbers, since a segment can be
// recorded just as the timer runs out. If the waiter last saw 4 and the entry stands at 5, it gets
// StillArriving with 5 and waits anew; if the next expiry still finds 5, nothing came in between
// and the transaction ends.
SegmentTimerOutcome Tsm::expire_segment_timer(const TsmPeerKey& peer_key, std::uint8_t invoke_id,
                                              const OwnerToken& owner, std::uint64_t last_seen_activity) {
    using Kind = SegmentTimerOutcome::Kind;
    auto it = find(peer_key, invoke_id, &owner);
    if (it == pending_.end()) return {Kind::NotCurrent};
    // The segmented response was reset while the waiter still ran the segment timer; it returns to
    // the APDU timer and the entry stays.
    if (it->second.phase == TransactionPhase::AwaitingResponse) return {Kind::NoSegmentedResponse};
    if (it->second.activity != last_seen_activity) return {Kind::StillArriving, it->second.activity};
    end(it, LeaseEnd::Release);
    return {Kind::Expired};
}

// Ends the transaction and hands the response to its waiter. The waiter's channel receives exactly
// one outcome, because the entry is gone before the send and a second call finds NotPending.
CompletionResult Tsm::complete(const TsmPeerKey& peer_key, std::uint8_t invoke_id, const OwnerToken& owner,
                               bool check_service, std::uint8_t service_choice, TsmResponse response, LeaseEnd how) {
    using Kind = CompletionResult::Kind;
    auto it = find(peer_key, invoke_id, &owner);
    if (it == pending_.end()) return {Kind::NotPending};
    // An answer to a request not yet fully sent breaks the protocol, so the waiter gets an abort
    // in place of the response and the lease is released whatever how says. This comes before the
    // service check, so such an answer ends the transaction even with the wrong service. The
    // result is still Completed, because the entry is gone.
    if (it->second.phase == TransactionPhase::SendingSegments && is_answer(response)) {
        end_invalid_state(it);
        return {Kind::Completed};
    }
    // A wrong service leaves the transaction pending, so the right answer or the timer can still
    // end it. The result carries the expected service first, then the observed one.
    if (check_service && service_choice != it->second.service_choice) {
        return {Kind::ServiceMismatch, it->second.service_choice, service_choice};
    }
    PendingTransaction transaction = end(it, how);
    transaction.response_tx.send(std::move(response));  // a waiter gone away is no failure
    return {Kind::Completed};
}

CompletionResult Tsm::complete_transaction_for_owner(const TsmPeerKey& peer_key, std::uint8_t invoke_id,
                                                     const OwnerToken& owner, bool check_service,
                                                     std::uint8_t service_choice, TsmResponse response) {
    return complete(peer_key, invoke_id, owner, check_service, service_choice, std::move(response),
                    LeaseEnd::Release);
}

// Differs from complete_transaction_for_owner only in ending the lease as completed instead of
// released, as complete_coordinated_terminal_response does once the coordinator has admitted the
// PDU.
CompletionResult Tsm::complete_admitted_transaction_for_owner(const TsmPeerKey& peer_key, std::uint8_t invoke_id,
                                                              const OwnerToken& owner, bool check_service,
                                                              std::uint8_t service_choice, TsmResponse response) {
    return complete(peer_key, invoke_id, owner, check_service, service_choice, std::move(response),
                    LeaseEnd::Complete);
}

CompletionResult Tsm::complete_network_path_too_long_for_owner(const TsmPeerKey& peer_key, std::uint8_t invoke_id,
                                                               const OwnerToken& owner, std::uint16_t network) {
    // There is no service to compare, so the check is off and the 0 is not looked at.
    return complete(peer_key, invoke_id, owner, false, 0, {TsmResponse::RoutedPathTooLong{network}},
                    LeaseEnd::Complete);
}

bool Tsm::cancel_transaction_for_owner(const TsmPeerKey& peer_key, std::uint8_t invoke_id, const OwnerToken& owner) {
    auto it = find(peer_key, invoke_id, &owner);
    if (it == pending_.end()) return false;
    // The returned transaction is dropped at once and its sender with it, so a waiter ends with
    // the closed-channel error, not with a response.
    end(it, LeaseEnd::Cancel);
    return true;
}

// Empties the table first, then closes the channels, then cancels the leases. The leases are
// copied out beforehand because clearing the entries destroys them, and no waiter's channel is
// still open when the coordinator is called.
void Tsm::cancel_all_transactions() {
    Pending taken = std::move(pending_);
    pending_.clear();
    std::vector<LeaseToken> leases;
    leases.reserve(taken.size());
    for (const auto& [key, transaction] : taken) leases.push_back(transaction.lease);
    taken.clear();  // every waiter's channel closes
    for (const LeaseToken& lease : leases) end_lease(lease, LeaseEnd::Cancel);
}

bool Tsm::owner_is_current(const TsmPeerKey& peer_key, std::uint8_t invoke_id, const OwnerToken& owner) const {
    return find(peer_key, invoke_id, &owner) != pending_.end();
}

std::optional<OwnerToken> Tsm::current_owner(const TsmPeerKey& peer_key, std::uint8_t invoke_id) const {
    auto it = find(peer_key, invoke_id, nullptr);
    if (it == pending_.end()) return std::nullopt;
    return it->second.owner;
}

// Gives out the token that covers sending the last segment. While it is held, an early answer is
// told to wait for the send instead of being treated as a violation.
std::optional<FinalSegmentSendToken> Tsm::begin_final_segment_send(const TsmPeerKey& peer_key,
                                                                   std::uint8_t invoke_id, const OwnerToken& owner) {
    auto it = find(peer_key, invoke_id, &owner);
    if (it == pending_.end() || it->second.phase != TransactionPhase::SendingSegments || !it->second.final_segment) {
        return std::nullopt;
    }
    const std::shared_ptr<FinalSegmentIssue>& issue = it->second.final_segment;
    if (issue->try_start()) return FinalSegmentSendToken(issue);
    // The issue had already been started or abandoned. Abandoning it wakes its waiters and makes
    // an earlier token's attempt to mark it issued fail, so neither send counts as the final one.
    issue->abandon();
    return std::nullopt;
}

// Records that the final segment went out, which makes answers acceptable. The token must come
// from this transaction's own issue; a second call with the same token returns false, as the issue
// has left Sending by then.
bool Tsm::mark_final_segment_issued(const TsmPeerKey& peer_key, std::uint8_t invoke_id, const OwnerToken& owner,
                                    FinalSegmentSendToken& token) {
    auto it = find(peer_key, invoke_id, &owner);
    if (it == pending_.end()) return false;
    PendingTransaction& transaction = it->second;
    if (transaction.phase != TransactionPhase::SendingSegments &&
        transaction.phase != TransactionPhase::FinalSegmentIssued) {
        return false;
    }
    if (!transaction.final_segment || transaction.final_segment != token.issue_) return false;
    if (!transaction.final_segment->try_mark_issued()) return false;
    transaction.phase = TransactionPhase::FinalSegmentIssued;
    // Tells settle() that the send succeeded; otherwise the token's end would turn the issued
    // state into an abandoned one.
    token.done_ = true;
    return true;
}

// Works only from FinalSegmentIssued. If a segmented response has already begun, the phase is
// ReceivingSegments and the call returns false, so the waiter is not sent back to the APDU timer.
bool Tsm::finish_segmented_request(const TsmPeerKey& peer_key, std::uint8_t invoke_id, const OwnerToken& owner) {
    auto it = find(peer_key, invoke_id, &owner);
    if (it == pending_.end() || it->second.phase != TransactionPhase::FinalSegmentIssued) return false;
    it->second.phase = TransactionPhase::AwaitingResponse;
    it->second.progress_tx.send(TransactionProgress::waiting());
    return true;
}

std::optional<std::uint64_t> Tsm::begin_segmented_response(const TsmPeerKey& peer_key, std::uint8_t invoke_id,
                                                           const OwnerToken& owner) {
    auto it = find(peer_key, invoke_id, &owner);
    if (it == pending_.end() || it->second.phase == TransactionPhase::SendingSegments) return std::nullopt;
    PendingTransaction& transaction = it->second;
    // The counter is raised before it is published and is not reset between responses. After a
    // reset at 5 the next response begins with 6, so a waiter that remembers 5 sees the difference
    // when its segment timer expires.
    ++transaction.activity;
    transaction.phase = TransactionPhase::ReceivingSegments;
    transaction.progress_tx.send(TransactionProgress::segmented_response(transaction.activity));
    return transaction.activity;
}

std::optional<std::uint64_t> Tsm::record_segmented_response_activity(const TsmPeerKey& peer_key,
                                                                     std::uint8_t invoke_id,
                                                                     const OwnerToken& owner) {
    auto it = find(peer_key, invoke_id, &owner);
    // Unlike begin_segmented_response this does not start a response: a segment recorded after a
    // reset changes nothing and returns nothing.
    if (it == pending_.end() || it->second.phase != TransactionPhase::ReceivingSegments) return std::nullopt;
    PendingTransaction& transaction = it->second;
    ++transaction.activity;
    transaction.progress_tx.send(TransactionProgress::segmented_response(transaction.activity));
    return transaction.activity;
}

// Gives up the partial response but keeps the transaction, its lease and its activity count. The
// published waiting state puts the waiter back on the shorter APDU timing or whatever timeout is
// configured there.
bool Tsm::reset_segmented_response(const TsmPeerKey& peer_key, std::uint8_t invoke_id, const OwnerToken& owner) {
    auto it = find(peer_key, invoke_id, &owner);
    if (it == pending_.end() || it->second.phase != TransactionPhase::ReceivingSegments) return false;
    it->second.phase = TransactionPhase::AwaitingResponse;
    it->second.progress_tx.send(TransactionProgress::waiting());
    return true;
}

// True if the coordinator admits the PDU as one that does not finish the transaction, and under
// this entry's own lease. Comparing the tokens keeps a PDU that matched another lease from being
// credited to this transaction.
bool Tsm::coordinated_nonterminal_admitted(const TransactionPeer& from, const Apdu& pdu,
                                           const PendingTransaction& transaction) {
    if (!coordinator_) return false;
    const AdmitResult result = coordinator_->admit(from.canonical, pdu);
    const AdmitResult::Admitted* admitted = result.admitted();
    return admitted && !admitted->terminal && admitted->token == transaction.lease;
}

// Decides whether one segment of a response may be taken in. Admission does not change the phase;
// the move to ReceivingSegments is left to begin_segmented_response. Once that has happened, the
// checks for a first segment are skipped and only the coordinator is asked.
SegmentedResponseAdmission Tsm::admit_segmented(const TransactionPeer& from, const ComplexAck& ack,
                                                bool segmented_responses_accepted, const OwnerToken* owner) {
    using Kind = SegmentedResponseAdmission::Kind;
    auto it = find(from.peer_key, ack.invoke_id, owner);
    if (it == pending_.end()) return {Kind::NotPending};
    PendingTransaction& transaction = it->second;
    const std::uint8_t sequence = ack.sequence_number.value_or(0);

    if (transaction.phase != TransactionPhase::ReceivingSegments) {
        // A response has to open with sequence 0, and a missing number counts as 0. Sequence 0 can
        // get here only because segmented responses are not accepted, hence that abort reason;
        // sequence 3 with no response begun is out of place whether they are accepted or not.
        if (!segmented_responses_accepted || sequence != 0) {
            end_invalid_state(it);
            return {.kind = Kind::Abort,
                    .abort_reason = sequence == 0 ? segmentation_not_supported : invalid_apdu_in_this_state};
        }
        if (transaction.phase == TransactionPhase::SendingSegments) {
            // The peer can answer before the local send has reported completion. Nothing is
            // changed here: the caller gets the issue to wait on and the owner, with which it can
            // ask again about the same transaction.
            if (transaction.final_segment && transaction.final_segment->is_polling()) {
                return {.kind = Kind::AwaitFinalSegment,
                        .owner = transaction.owner,
                        .issue = transaction.final_segment};
            }
            end_invalid_state(it);
            return {.kind = Kind::Abort, .abort_reason = invalid_apdu_in_this_state};
        }
    }
    if (!coordinated_nonterminal_admitted(from, Apdu{ack}, transaction)) return {Kind::Refused};
    return {.kind = Kind::Admitted, .owner = transaction.owner};
}

SegmentedResponseAdmission Tsm::coordinated_admit_segmented_complex_ack_for_owner(const TransactionPeer& from,
                                                                                  const ComplexAck& ack,
                                                                                  bool segmented_responses_accepted,
                                                                                  const OwnerToken& owner) {
    return admit_segmented(from, ack, segmented_responses_accepted, &owner);
}

SegmentedResponseAdmission Tsm::coordinated_admit_segmented_complex_ack(const TransactionPeer& from,
                                                                        const ComplexAck& ack,
                                                                        bool segmented_responses_accepted) {
    return admit_segmented(from, ack, segmented_responses_accepted, nullptr);
}

// Sorts a segment acknowledgement by the state of the request. After the sending phases, or for a
// request sent unsegmented, it is a Duplicate and the coordinator is not asked. Route names the
// owner, so the acknowledgement can be delivered to the transaction it was checked against.
SegmentAckPhase Tsm::coordinated_segment_ack_phase(const TransactionPeer& from, const SegmentAck& ack) {
    using Kind = SegmentAckPhase::Kind;
    auto it = find(from.peer_key, ack.invoke_id, nullptr);
    if (it == pending_.end()) return {Kind::Idle};
    const PendingTransaction& transaction = it->second;
    if (transaction.phase != TransactionPhase::SendingSegments &&
        transaction.phase != TransactionPhase::FinalSegmentIssued) {
        return {Kind::Duplicate};
    }
    if (!coordinated_nonterminal_admitted(from, Apdu{ack}, transaction)) return {Kind::Ignore};
    return {Kind::Route, transaction.owner};
}

// Tells, without changing anything, whether a final answer can be processed now.
// FinalSegmentInFlight carries the issue to wait on; FinalSegmentNotIssued means no send is in
// progress that could still make the answer valid.
TerminalPhase Tsm::coordinated_terminal_phase(const TsmPeerKey& peer_key, std::uint8_t invoke_id,
                                              const std::optional<OwnerToken>& owner) const {
    using Kind = TerminalPhase::Kind;
    auto it = find(peer_key, invoke_id, owner ? &*owner : nullptr);
    if (it == pending_.end()) return {Kind::NotPending};
    const PendingTransaction& transaction = it->second;
    if (transaction.phase != TransactionPhase::SendingSegments) return {Kind::Ready, transaction.owner};
    if (transaction.final_segment && transaction.final_segment->is_polling()) {
        return {Kind::FinalSegmentInFlight, transaction.owner, transaction.final_segment};
    }
    return {Kind::FinalSegmentNotIssued, transaction.owner};
}

// Asks the coordinator to admit a PDU that finishes the transaction, but leaves the table entry in
// place; completing it is a separate step. The entry is looked up first, so the coordinator is not
// asked about a PDU that has no transaction here.
Tsm::ClaimResult Tsm::claim_coordinated_terminal(const TransactionPeer& from, const OwnerToken& owner,
                                                 const Apdu& pdu) {
    const std::optional<std::uint8_t> invoke_id = answered_invoke_id(pdu);
    if (!invoke_id || !coordinator_) return {Claim::Refused};
    auto it = find(from.peer_key, *invoke_id, &owner);
    if (it == pending_.end()) return {Claim::Refused};
    const AdmitResult result = coordinator_->admit(from.canonical, pdu);
    if (const auto* mismatch = result.as<AdmitResult::ServiceMismatch>()) {
        return {Claim::ServiceMismatch, mismatch->lease_service, mismatch->pdu_service};
    }
    const AdmitResult::Admitted* admitted = result.admitted();
    // All three must hold: admitted, final, and under the lease of this very entry.
    if (!admitted || !admitted->terminal || admitted->token != it->second.lease) return {Claim::Refused};
    return {Claim::Claimed};
}

bool Tsm::try_claim_coordinated_terminal(const TransactionPeer& from, const OwnerToken& owner, const Apdu& pdu) {
    return claim_coordinated_terminal(from, owner, pdu).claim == Claim::Claimed;
}

CompletionResult Tsm::complete_coordinated_terminal_response(const TransactionPeer& from,
                                                             const std::optional<OwnerToken>& owner, const Apdu& pdu,
                                                             TsmResponse response) {
    using Kind = CompletionResult::Kind;
    const std::optional<std::uint8_t> invoke_id = answered_invoke_id(pdu);
    if (!invoke_id) return {Kind::NotAdmitted};
    auto it = find(from.peer_key, *invoke_id, owner ? &*owner : nullptr);
    if (it == pending_.end()) return {Kind::NotAdmitted};
    // A copy, since complete() erases the entry while it still holds a reference to the owner
    // passed in. It also ties the steps below to the transaction found here when the caller named
    // no owner.
    const OwnerToken current = it->second.owner;

    const ClaimResult claim = claim_coordinated_terminal(from, current, pdu);
    if (claim.claim == Claim::ServiceMismatch) {
        return {Kind::CoordinatorServiceMismatch, claim.expected_service, claim.observed_service};
    }
    if (claim.claim != Claim::Claimed) return {Kind::NotAdmitted};

    return std::visit(
        [&](const auto& p) -> CompletionResult {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, SimpleAck>) {
                return complete(from.peer_key, *invoke_id, current, true, p.service_choice, std::move(response),
                                LeaseEnd::Complete);
            } else if constexpr (std::is_same_v<P, ComplexAck>) {
                // One segment is not the whole answer, so it cannot finish the transaction;
                // segments go through admit_segmented instead.
                if (p.segmented) return {Kind::NotAdmitted};
                return complete(from.peer_key, *invoke_id, current, true, p.service_choice, std::move(response),
                                LeaseEnd::Complete);
            } else if constexpr (std::is_same_v<P, ErrorPdu> || std::is_same_v<P, Reject> ||
                                 std::is_same_v<P, Abort>) {
                // These end the request whatever its service, so the comparison is off and 0 only
                // fills the parameter.
                return complete(from.peer_key, *invoke_id, current, false, 0, std::move(response),
                                LeaseEnd::Complete);
            } else {
                return {Kind::NotAdmitted};
            }
        },
        pdu);
}

}  // namespace bacnet
