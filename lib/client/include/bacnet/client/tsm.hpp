// The client's table of outstanding confirmed requests.
//
// Every confirmed request registers here before its first APDU goes out and
// gets an invoke identifier leased from the shared coordinator, a one-shot
// channel for its terminal outcome, a latest-value channel reporting the
// progress of a segmented response, and an owner token naming this
// registration. The receive task completes transactions here, the waiting
// request asks what an expired timer means, and the segmented-request sender
// coordinates its final segment with early responses.
//
// The Tsm is plain and synchronous: the client keeps it behind its
// asynchronous mutex, and no operation waits. Only
// `FinalSegmentIssue::wait_until_polled` is awaited, with that lock released.
// The Tsm calls the coordinator (which has its own plain mutex) while the
// client holds the Tsm lock, always in that order.
//
// Owners: operations that take an owner act only on a transaction registered
// under that very token (compared by identity), so a stale caller never
// touches a newer transaction under the same key. Where the owner is
// optional, an absent one matches whichever transaction is under the key.
#pragma once

#include "bacnet/client/peer_key.hpp"
#include "bacnet/encoding/apdu.hpp"
#include "bacnet/network/outbound_transaction_coordinator.hpp"
#include "bacnet/runtime/notify.hpp"
#include "bacnet/runtime/oneshot.hpp"
#include "bacnet/runtime/watch.hpp"
#include "bacnet/types/bytes.hpp"
#include "bacnet/types/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

namespace bacnet {

/// The timing the waiting request reads; the Tsm runs no timers itself.
struct TsmConfig {
    std::uint64_t apdu_timeout_ms = 6000;
    std::uint64_t segment_timeout_ms = 6000;
    /// Retransmissions of an unsegmented request.
    std::uint8_t apdu_retries = 3;

    friend bool operator==(const TsmConfig&, const TsmConfig&) noexcept = default;
};

/// The terminal outcome of a confirmed request.
struct TsmResponse {
    struct SimpleAck {
        friend bool operator==(const SimpleAck&, const SimpleAck&) noexcept = default;
    };
    /// The service-ACK octets; for a segmented response, the reassembled ones.
    struct ComplexAck {
        Bytes service_ack;
        friend bool operator==(const ComplexAck&, const ComplexAck&) noexcept = default;
    };
    struct Error {
        std::uint32_t error_class = 0;
        std::uint32_t error_code = 0;
        friend bool operator==(const Error&, const Error&) noexcept = default;
    };
    struct Reject {
        std::uint8_t reason = 0;
        friend bool operator==(const Reject&, const Reject&) noexcept = default;
    };
    struct Abort {
        std::uint8_t reason = 0;
        friend bool operator==(const Abort&, const Abort&) noexcept = default;
    };
    /// A router reported the message too long for the path to `network`.
    struct RoutedPathTooLong {
        std::uint16_t network = 0;
        friend bool operator==(const RoutedPathTooLong&, const RoutedPathTooLong&) noexcept = default;
    };

    using Outcome = std::variant<SimpleAck, ComplexAck, Error, Reject, Abort, RoutedPathTooLong>;

    Outcome outcome;

    template <class A>
    bool is() const noexcept {
        return std::holds_alternative<A>(outcome);
    }
    template <class A>
    const A* as() const noexcept {
        return std::get_if<A>(&outcome);
    }

    friend bool operator==(const TsmResponse&, const TsmResponse&) noexcept = default;
};

/// What the waiting request reads to choose its timer.
struct TransactionProgress {
    /// No segmented response is in progress: the APDU timer runs.
    struct Waiting {
        friend bool operator==(const Waiting&, const Waiting&) noexcept = default;
    };
    /// A segmented response is arriving; `activity` moves on with every
    /// segment, and the segment wait restarts whenever it does.
    struct SegmentedResponse {
        std::uint64_t activity = 0;
        friend bool operator==(const SegmentedResponse&, const SegmentedResponse&) noexcept = default;
    };

    std::variant<Waiting, SegmentedResponse> state;

    static TransactionProgress waiting() noexcept { return {Waiting{}}; }
    static TransactionProgress segmented_response(std::uint64_t activity) noexcept {
        return {SegmentedResponse{activity}};
    }

    /// The activity of a segmented response in progress, if one is.
    std::optional<std::uint64_t> segmented_activity() const noexcept {
        if (const auto* s = std::get_if<SegmentedResponse>(&state)) return s->activity;
        return std::nullopt;
    }

    friend bool operator==(const TransactionProgress&, const TransactionProgress&) noexcept = default;
};

/// Where a transaction stands.
enum class TransactionPhase : std::uint8_t {
    /// A segmented request whose final segment has not been issued yet.
    SendingSegments,
    /// The final request segment has been handed to the network.
    FinalSegmentIssued,
    /// The whole request is out; the response is awaited.
    AwaitingResponse,
    /// A segmented ComplexAck is being reassembled for this transaction.
    ReceivingSegments,
};

std::string_view to_string(TransactionPhase phase) noexcept;

/// The state of a segmented request's final segment, shared between the
/// Tsm, the sender's token and anyone waiting for the send to settle. Every
/// change away from `Sending` wakes all waiters.
class FinalSegmentIssue : public std::enable_shared_from_this<FinalSegmentIssue> {
public:
    enum class State : std::uint8_t {
        /// The final segment has not been started.
        Idle,
        /// The sender holds a FinalSegmentSendToken and is sending it.
        Sending,
        /// The final segment went out.
        Issued,
        /// The send was given up, or the issue was found already in use.
        Abandoned,
    };

    /// Always held by a shared_ptr (the wait relies on it).
    static std::shared_ptr<FinalSegmentIssue> create() { return std::make_shared<FinalSegmentIssue>(Passkey{}); }

    struct Passkey {
        explicit Passkey() = default;
    };
    explicit FinalSegmentIssue(Passkey) noexcept {}
    FinalSegmentIssue(const FinalSegmentIssue&) = delete;
    FinalSegmentIssue& operator=(const FinalSegmentIssue&) = delete;

    State state() const noexcept { return state_.load(std::memory_order_acquire); }

    /// True while the final segment is being sent.
    bool is_polling() const noexcept { return state() == State::Sending; }

    /// Returns once the issue is no longer `Sending` (at once when it is
    /// not). Throws operation_aborted when cancelled. Await it without the
    /// Tsm lock, and ask the Tsm again afterwards.
    boost::asio::awaitable<void> wait_until_polled();

private:
    friend class Tsm;
    friend class FinalSegmentSendToken;

    // Idle -> Sending; false when the issue was not idle.
    bool try_start() noexcept;
    // Sending -> Issued and wake; false when the issue was not being sent.
    bool try_mark_issued() noexcept;
    // -> Abandoned and wake, from any state.
    void abandon() noexcept;
    static boost::asio::awaitable<void> wait_while_sending(std::shared_ptr<FinalSegmentIssue> issue);

    std::atomic<State> state_{State::Idle};
    runtime::Notify settled_;
};

/// The right to send a segmented request's final segment. Dropping it
/// before `Tsm::mark_final_segment_issued` recorded the send (the send
/// failed or was cancelled) abandons the issue and wakes its waiters.
class FinalSegmentSendToken {
public:
    FinalSegmentSendToken(FinalSegmentSendToken&& other) noexcept
        : issue_(std::move(other.issue_)), done_(other.done_) {}
    FinalSegmentSendToken& operator=(FinalSegmentSendToken&& other) noexcept;
    FinalSegmentSendToken(const FinalSegmentSendToken&) = delete;
    FinalSegmentSendToken& operator=(const FinalSegmentSendToken&) = delete;
    ~FinalSegmentSendToken() { settle(); }

    const std::shared_ptr<FinalSegmentIssue>& issue() const noexcept { return issue_; }
    /// True once the issue was marked issued through this token.
    bool done() const noexcept { return done_; }

private:
    friend class Tsm;
    explicit FinalSegmentSendToken(std::shared_ptr<FinalSegmentIssue> issue) noexcept : issue_(std::move(issue)) {}
    void settle() noexcept;

    std::shared_ptr<FinalSegmentIssue> issue_;
    bool done_ = false;
};

/// What a registration hands the request.
struct TransactionRegistration {
    std::uint8_t invoke_id = 0;
    /// Receives the terminal outcome; closes empty when the transaction
    /// ends without one (time-out, cancel, stop).
    runtime::OneshotReceiver<TsmResponse> response_rx;
    runtime::WatchReceiver<TransactionProgress> progress_rx;
    OwnerToken owner{};
};

/// A refused registration.
class CoordinatedRegistrationError {
public:
    enum class Kind : std::uint8_t { CoordinatorUnavailable, Reserve, AlreadyPending };

    static CoordinatedRegistrationError coordinator_unavailable() noexcept {
        return CoordinatedRegistrationError(Kind::CoordinatorUnavailable, std::nullopt);
    }
    static CoordinatedRegistrationError reserve(ReserveError error) noexcept {
        return CoordinatedRegistrationError(Kind::Reserve, error);
    }
    static CoordinatedRegistrationError already_pending() noexcept {
        return CoordinatedRegistrationError(Kind::AlreadyPending, std::nullopt);
    }

    Kind kind() const noexcept { return kind_; }
    /// The coordinator's refusal, for `Reserve`.
    std::optional<ReserveError> reserve_error() const noexcept { return reserve_error_; }

    std::string message() const;
    /// The error a request ends with: an encoding error with the message.
    Error to_error() const { return Error::encoding(message()); }

    friend bool operator==(const CoordinatedRegistrationError&, const CoordinatedRegistrationError&) noexcept =
        default;

private:
    CoordinatedRegistrationError(Kind kind, std::optional<ReserveError> error) noexcept
        : kind_(kind), reserve_error_(error) {}

    Kind kind_;
    std::optional<ReserveError> reserve_error_;
};

/// The answer of `expire_request_timer`.
struct RequestTimerOutcome {
    enum class Kind : std::uint8_t {
        /// Retransmit; nothing changed.
        Retry,
        /// A segmented response is arriving (`activity` is its current
        /// value); nothing changed.
        SegmentedResponse,
        /// The transaction was removed; its channel closed.
        Expired,
        /// No such transaction, or another owner's.
        NotCurrent,
    };
    Kind kind = Kind::NotCurrent;
    std::uint64_t activity = 0;

    friend bool operator==(const RequestTimerOutcome&, const RequestTimerOutcome&) noexcept = default;
};

/// The answer of `expire_segment_timer`.
struct SegmentTimerOutcome {
    enum class Kind : std::uint8_t {
        /// Activity since the value last seen; `activity` is the new value.
        StillArriving,
        /// The transaction is back to awaiting the response.
        NoSegmentedResponse,
        /// Nothing arrived during the wait: the transaction was removed.
        Expired,
        /// No such transaction, or another owner's.
        NotCurrent,
    };
    Kind kind = Kind::NotCurrent;
    std::uint64_t activity = 0;

    friend bool operator==(const SegmentTimerOutcome&, const SegmentTimerOutcome&) noexcept = default;
};

/// The answer of the completion operations. The last two kinds come only
/// from `complete_coordinated_terminal_response`.
struct CompletionResult {
    enum class Kind : std::uint8_t {
        Completed,
        /// No such transaction, or another owner's; the response was dropped.
        NotPending,
        /// The response names another service than the transaction's; the
        /// transaction keeps waiting. `expected` is the transaction's.
        ServiceMismatch,
        /// The coordinator found the service mismatched, as it reports it.
        CoordinatorServiceMismatch,
        /// The coordinator did not admit the PDU as this transaction's
        /// terminal response (or no current owner, or a segmented ComplexAck).
        NotAdmitted,
    };
    Kind kind = Kind::NotPending;
    std::uint8_t expected_service = 0;
    std::uint8_t observed_service = 0;

    friend bool operator==(const CompletionResult&, const CompletionResult&) noexcept = default;
};

/// The answer to a segmented ComplexAck.
struct SegmentedResponseAdmission {
    enum class Kind : std::uint8_t {
        /// Reassembly may proceed for `owner`.
        Admitted,
        /// The final request segment is being sent right now: wait on `issue`
        /// until it is no longer being sent, then ask again for `owner`.
        AwaitFinalSegment,
        /// The transaction was ended locally; send an Abort-PDU with
        /// `abort_reason` to the peer.
        Abort,
        /// The coordinator did not admit the PDU; drop it.
        Refused,
        /// No transaction of this owner under that key.
        NotPending,
    };
    Kind kind = Kind::NotPending;
    OwnerToken owner{};
    std::shared_ptr<FinalSegmentIssue> issue{};
    std::uint8_t abort_reason = 0;
};

/// What a received SegmentAck is for.
struct SegmentAckPhase {
    enum class Kind : std::uint8_t {
        /// Hand it to the sender of the request registered as `owner`.
        Route,
        /// The request is no longer sending segments.
        Duplicate,
        /// The coordinator did not admit it.
        Ignore,
        /// No transaction under the key.
        Idle,
    };
    Kind kind = Kind::Idle;
    OwnerToken owner{};
};

/// Whether a terminal response may be completed now.
struct TerminalPhase {
    enum class Kind : std::uint8_t {
        /// Complete it for `owner`.
        Ready,
        /// The final request segment is being sent: wait on `issue`, then
        /// ask again for `owner`.
        FinalSegmentInFlight,
        /// The request's final segment was not issued: the response came
        /// too early.
        FinalSegmentNotIssued,
        NotPending,
    };
    Kind kind = Kind::NotPending;
    OwnerToken owner{};
    std::shared_ptr<FinalSegmentIssue> issue{};
};

class Tsm {
public:
    /// A table with no transactions. Without a coordinator nothing can be
    /// registered.
    Tsm(TsmConfig config, std::shared_ptr<OutboundTransactionCoordinator> coordinator);
    /// Teardown: every transaction is removed (its waiter's channel closes)
    /// and its lease released.
    ~Tsm();
    /// Takes the transactions over; the source is left empty, without a
    /// coordinator.
    Tsm(Tsm&& other);
    Tsm& operator=(Tsm&&) = delete;
    Tsm(const Tsm&) = delete;
    Tsm& operator=(const Tsm&) = delete;

    std::uint64_t apdu_timeout_ms() const noexcept { return config_.apdu_timeout_ms; }
    std::uint64_t segment_timeout_ms() const noexcept { return config_.segment_timeout_ms; }
    std::uint8_t apdu_retries() const noexcept { return config_.apdu_retries; }
    /// Transactions outstanding now.
    std::size_t pending_count() const noexcept { return pending_.size(); }

    /// Leases an invoke identifier for a request to `peer` (coordinator key)
    /// known as `peer_key` here, and registers the transaction.
    std::expected<TransactionRegistration, CoordinatedRegistrationError>
    register_coordinated_transaction_with_progress(const TsmPeerKey& peer_key, const CanonicalPeer& peer,
                                                   std::uint8_t service_choice, bool segmented_request);

    /// The APDU timer expired; `final` when no retransmission will follow.
    RequestTimerOutcome expire_request_timer(const TsmPeerKey& peer_key, std::uint8_t invoke_id,
                                             const OwnerToken& owner, bool final);

    /// The segment wait expired; `last_seen_activity` is the value the
    /// waiter last saw.
    SegmentTimerOutcome expire_segment_timer(const TsmPeerKey& peer_key, std::uint8_t invoke_id,
                                             const OwnerToken& owner, std::uint64_t last_seen_activity);

    /// Completes with `response` (lease released). With `check_service`, a
    /// `service_choice` other than the transaction's leaves it waiting.
    CompletionResult complete_transaction_for_owner(const TsmPeerKey& peer_key, std::uint8_t invoke_id,
                                                    const OwnerToken& owner, bool check_service,
                                                    std::uint8_t service_choice, TsmResponse response);

    /// As `complete_transaction_for_owner`, for a response the coordinator
    /// admitted (lease completed).
    CompletionResult complete_admitted_transaction_for_owner(const TsmPeerKey& peer_key, std::uint8_t invoke_id,
                                                             const OwnerToken& owner, bool check_service,
                                                             std::uint8_t service_choice, TsmResponse response);

    /// Completes with RoutedPathTooLong for `network`, without service check.
    CompletionResult complete_network_path_too_long_for_owner(const TsmPeerKey& peer_key, std::uint8_t invoke_id,
                                                              const OwnerToken& owner, std::uint16_t network);

    /// Removes the transaction (lease cancelled); true when one was removed.
    bool cancel_transaction_for_owner(const TsmPeerKey& peer_key, std::uint8_t invoke_id, const OwnerToken& owner);

    /// Removes every transaction (every waiter's channel closes), then
    /// cancels their leases.
    void cancel_all_transactions();

    bool owner_is_current(const TsmPeerKey& peer_key, std::uint8_t invoke_id, const OwnerToken& owner) const;
    std::optional<OwnerToken> current_owner(const TsmPeerKey& peer_key, std::uint8_t invoke_id) const;

    /// The right to send the final segment, for a segmented request still
    /// sending segments. Nothing otherwise; when the issue was already in
    /// use, it is abandoned.
    std::optional<FinalSegmentSendToken> begin_final_segment_send(const TsmPeerKey& peer_key,
                                                                  std::uint8_t invoke_id, const OwnerToken& owner);

    /// Records that the final segment went out; true when recorded (the
    /// token is then done).
    bool mark_final_segment_issued(const TsmPeerKey& peer_key, std::uint8_t invoke_id, const OwnerToken& owner,
                                   FinalSegmentSendToken& token);

    /// After the last SegmentAck: back to awaiting the response. True when
    /// the phase changed.
    bool finish_segmented_request(const TsmPeerKey& peer_key, std::uint8_t invoke_id, const OwnerToken& owner);

    /// A segmented response begins; the new activity value, if it began.
    std::optional<std::uint64_t> begin_segmented_response(const TsmPeerKey& peer_key, std::uint8_t invoke_id,
                                                          const OwnerToken& owner);

    /// A segment of the response arrived; the new activity value, if recorded.
    std::optional<std::uint64_t> record_segmented_response_activity(const TsmPeerKey& peer_key,
                                                                    std::uint8_t invoke_id, const OwnerToken& owner);

    /// The reassembly was given up: back to awaiting the response. True when
    /// the phase changed.
    bool reset_segmented_response(const TsmPeerKey& peer_key, std::uint8_t invoke_id, const OwnerToken& owner);

    /// Admission of a segmented ComplexAck from `from`, for `owner`. The
    /// sequence number counts as 0 when the PDU carries none.
    SegmentedResponseAdmission coordinated_admit_segmented_complex_ack_for_owner(
        const TransactionPeer& from, const ComplexAck& ack, bool segmented_responses_accepted,
        const OwnerToken& owner);

    /// As the above for whichever transaction is under the key.
    SegmentedResponseAdmission coordinated_admit_segmented_complex_ack(const TransactionPeer& from,
                                                                       const ComplexAck& ack,
                                                                       bool segmented_responses_accepted);

    /// What a SegmentAck from `from` is for.
    SegmentAckPhase coordinated_segment_ack_phase(const TransactionPeer& from, const SegmentAck& ack);

    /// Whether a terminal response may be completed now.
    TerminalPhase coordinated_terminal_phase(const TsmPeerKey& peer_key, std::uint8_t invoke_id,
                                             const std::optional<OwnerToken>& owner) const;

    /// Asks the coordinator to admit `pdu` as the terminal response of
    /// `owner`'s transaction; true when it did.
    bool try_claim_coordinated_terminal(const TransactionPeer& from, const OwnerToken& owner, const Apdu& pdu);

    /// Claims the terminal with the coordinator, then completes with
    /// `response` (lease completed). SimpleAck and unsegmented ComplexAck
    /// are service-checked; Error, Reject and Abort are not.
    CompletionResult complete_coordinated_terminal_response(const TransactionPeer& from,
                                                            const std::optional<OwnerToken>& owner, const Apdu& pdu,
                                                            TsmResponse response);

private:
    struct PendingTransaction {
        LeaseToken lease;
        runtime::WatchSender<TransactionProgress> progress_tx;
        OwnerToken owner;
        // Dropping it unsent closes the waiter's channel.
        runtime::OneshotSender<TsmResponse> response_tx;
        // Present for a segmented request only.
        std::shared_ptr<FinalSegmentIssue> final_segment;
        // Moves on whenever a segmented response begins or records activity.
        std::uint64_t activity = 0;
        TransactionPhase phase = TransactionPhase::AwaitingResponse;
        std::uint8_t service_choice = 0;
    };
    enum class LeaseEnd : std::uint8_t { Complete, Release, Cancel };
    enum class Claim : std::uint8_t { Claimed, ServiceMismatch, Refused };
    struct ClaimResult {
        Claim claim = Claim::Refused;
        std::uint8_t expected_service = 0;
        std::uint8_t observed_service = 0;
    };
    using Pending = std::unordered_map<TsmKey, PendingTransaction>;

    // The transaction under the key when it belongs to `owner` (any owner
    // when null), else end().
    Pending::iterator find(const TsmPeerKey& peer_key, std::uint8_t invoke_id, const OwnerToken* owner);
    Pending::const_iterator find(const TsmPeerKey& peer_key, std::uint8_t invoke_id, const OwnerToken* owner) const;
    // Removes the transaction and ends its lease; the rest is the caller's.
    PendingTransaction end(Pending::iterator it, LeaseEnd how);
    void end_lease(LeaseToken lease, LeaseEnd how);
    CompletionResult complete(const TsmPeerKey& peer_key, std::uint8_t invoke_id, const OwnerToken& owner,
                              bool check_service, std::uint8_t service_choice, TsmResponse response, LeaseEnd how);
    // Ends the transaction (lease released), delivering Abort with reason
    // invalid-APDU-in-this-state to its waiter.
    void end_invalid_state(Pending::iterator it);
    SegmentedResponseAdmission admit_segmented(const TransactionPeer& from, const ComplexAck& ack,
                                               bool segmented_responses_accepted, const OwnerToken* owner);
    // Whether the coordinator admits `pdu` as a non-terminal part of the lease.
    bool coordinated_nonterminal_admitted(const TransactionPeer& from, const Apdu& pdu,
                                          const PendingTransaction& transaction);
    ClaimResult claim_coordinated_terminal(const TransactionPeer& from, const OwnerToken& owner, const Apdu& pdu);

    Pending pending_;
    TsmConfig config_;
    std::shared_ptr<OutboundTransactionCoordinator> coordinator_;
};

}  // namespace bacnet

template <>
struct fmt::formatter<bacnet::CoordinatedRegistrationError> : fmt::formatter<std::string_view> {
    auto format(const bacnet::CoordinatedRegistrationError& error, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(error.message(), ctx);
    }
};
