// The device's own confirmed notifications (ConfirmedCOVNotification,
// ConfirmedCOVNotificationMultiple, ConfirmedEventNotification): here the
// device is the requester and the subscriber or recipient answers.
//
//     auto started = state.notification_transactions->start(ConfirmedNotification{
//         .peer = canonical_direct_peer(mac), .service_choice = ..., .service_request = ...,
//         .transmit = ..., .texts = cov_notification_texts, .cov = true,
//         .on_started = [](std::uint8_t invoke_id) { ... }});
//
// Every notification is a transaction of one `ConfirmedRequester` that
// belongs to the notifications alone, over a coordinator of their own: its
// invoke identifier, its retransmissions of the same octets under the same
// identifier, and the admission of the answer are the requester's. So is the
// rule the client's requests keep: an identifier is not used again with a
// destination while a late answer to its last use there could be taken for
// the new notification's own (`ReuseGuard`, held for an APDU time-out). A
// use holds only when it was sent again or ended unanswered, or while its
// destination is one seen answering late or twice (a copy of an
// acknowledgement that comes after its notification ended), so on a clean
// link identifiers go round as they always do; a notification that finds
// every identifier of its destination held waits for the first to come
// free, behind its destination's earlier ones. This adapter carries the
// requester's steps out on the server's strand (the transmissions through
// each notification's own transmitter, one timer for them all) and logs
// each notification's outcome. Everything but `leased` runs on that strand.
#pragma once

#include "bacnet/encoding/apdu.hpp"
#include "bacnet/encoding/npdu.hpp"
#include "bacnet/network/confirmed_transaction.hpp"
#include "bacnet/network/outbound_transaction_coordinator.hpp"
#include "bacnet/runtime/doorbell.hpp"
#include "bacnet/runtime/runtime.hpp"
#include "bacnet/types/bytes.hpp"
#include "bacnet/types/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <unordered_map>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace bacnet {

/// The places confirmed notifications of every kind share, beside each
/// destination's own (`CovPlaces`); a notification that finds none waits.
inline constexpr std::size_t cov_notification_permits = 255;

/// Retransmissions of a confirmed notification after its first transmission.
inline constexpr std::uint8_t notification_retries = 3;

/// The peer key of a subscriber or recipient on the local network.
CanonicalPeer canonical_direct_peer(std::span<const std::uint8_t> mac);
/// The peer key of one behind a router: its network number and MAC there.
CanonicalPeer canonical_routed_peer(std::uint16_t network, std::span<const std::uint8_t> mac);

/// The log texts of one kind of notification; `failed` holds {} for the
/// retry count.
struct NotificationTexts {
    std::string_view sent;
    std::string_view send_failed;
    std::string_view acknowledged;
    std::string_view rejected;
    std::string_view failed;
};

inline constexpr NotificationTexts cov_notification_texts{
    "Confirmed COV notification sent", "COV notification send failed", "COV notification acknowledged",
    "COV notification rejected by subscriber", "COV notification failed after {} retries"};
inline constexpr NotificationTexts cov_notification_multiple_texts{
    "Confirmed COVNotificationMultiple sent", "COVNotificationMultiple send failed",
    "COVNotificationMultiple acknowledged", "COVNotificationMultiple rejected by subscriber",
    "COVNotificationMultiple failed after {} retries"};
inline constexpr NotificationTexts event_notification_texts{
    "Confirmed EventNotification sent", "Confirmed EventNotification send failed", "EventNotification acknowledged",
    "EventNotification rejected by recipient", "EventNotification failed after {} retries"};

/// What a transmitter did with one attempt.
enum class NotificationAttemptOutcome : std::uint8_t {
    Sent,
    /// Not transmitted, for a reason the transmitter logged itself.
    Withheld,
};

/// Sends the notification's APDU for attempt `attempt` (0 first) to its
/// destination with the expecting-reply flag set, or withholds it. A failed
/// or withheld attempt is waited for in full like any other.
using NotificationAttemptTransmit = std::function<boost::asio::awaitable<Result<NotificationAttemptOutcome>>(
    std::span<const std::uint8_t> apdu, std::uint8_t attempt)>;

/// How a notification ended with an outcome.
enum class NotificationEnd : std::uint8_t {
    Acknowledged,
    /// Answered with an Error, a Reject or an Abort.
    Refused,
    /// Unanswered after every retransmission.
    GivenUp,
};

/// One confirmed notification as its sender hands it over.
struct ConfirmedNotification {
    CanonicalPeer peer = CanonicalPeer::direct({});
    ConfirmedServiceChoice service_choice{};
    /// The Max-APDU-Length-Accepted the request states.
    std::uint16_t max_apdu_accepted = 1476;
    Bytes service_request{};
    NotificationAttemptTransmit transmit{};
    NotificationTexts texts = cov_notification_texts;
    /// Counted against `cov_notification_permits`.
    bool cov = false;
    /// Called on the strand once the notification has ended with an
    /// outcome, its permit back; not when the adapter closes or the
    /// notification is cancelled.
    std::function<void(NotificationEnd)> on_end{};
    /// Called on the strand when the notification's acknowledgement comes
    /// after `cancel` ended it with the answer still counting.
    std::function<void()> on_late_ack{};
    /// Called on the strand as each retransmission goes (or is withheld).
    std::function<void()> on_retry{};
    /// Called on the strand with the notification's invoke identifier once
    /// it has one, before its first transmission: within `start`, or later
    /// when it waited for one.
    std::function<void(std::uint8_t)> on_started{};
};

struct NotificationOptions {
    /// The wait for an answer after each transmission.
    std::uint64_t apdu_timeout_ms = 3000;
    std::uint8_t retries = notification_retries;
    /// The time of the timers; tests move it by hand.
    std::function<TransactionClock::time_point()> now = [] { return TransactionClock::now(); };
};

class NotificationTransactions : public std::enable_shared_from_this<NotificationTransactions> {
    struct Passkey {};

public:
    NotificationTransactions(Passkey, runtime::Executor strand, NotificationOptions options);
    NotificationTransactions(const NotificationTransactions&) = delete;
    NotificationTransactions& operator=(const NotificationTransactions&) = delete;

    /// Open, nothing pending; its tasks run on `strand`.
    static std::shared_ptr<NotificationTransactions> create(runtime::Executor strand, NotificationOptions options);

    /// Leases an invoke identifier for the notification (`on_started` is
    /// told it) and hands its first transmission to a task of its own; the
    /// identifier. Nothing: every identifier of the destination is leased or
    /// could still get a late answer, and the notification waits for one
    /// (for at most its own time-out, then it ends given up, unsent). An
    /// error: the adapter is closed.
    Result<std::optional<std::uint8_t>> start(ConfirmedNotification notification);

    /// Whether a further COV notification would pass the cap.
    bool cov_limit_reached() const noexcept { return cov_in_flight_ >= cov_notification_permits; }

    /// Completes the notification that `apdu` answers, if one does: true when
    /// it did. `source_mac` is the datalink sender, `routed_source` the
    /// NPDU's source address.
    bool admit_terminal(std::span<const std::uint8_t> source_mac, const std::optional<NpduAddress>& routed_source,
                        const Apdu& apdu);

    /// Carries out every timer due now: retransmissions and failures.
    void on_deadline();

    /// Ends the outstanding notification to `peer` that was started under
    /// `invoke_id` without an outcome, superseded by a newer one: no further
    /// transmission, no `on_end`. With `answer_counts`, an acknowledgement
    /// that comes for it later still reaches its `on_late_ack` (the last
    /// `late_answers_kept` such notifications are remembered). False when
    /// none is outstanding under it.
    bool cancel(const CanonicalPeer& peer, std::uint8_t invoke_id, bool answer_counts = false);

    static constexpr std::size_t late_answers_kept = OutboundTransactionCoordinator::slot_count;

    /// Ends every outstanding notification without an outcome and refuses
    /// new ones; a second call does nothing.
    void close();

    bool is_closed() const noexcept { return closed_; }
    /// Notifications outstanding with their invoke identifiers.
    std::size_t pending() const noexcept { return requester_.pending(); }
    /// Notifications waiting for an invoke identifier.
    std::size_t waiting() const noexcept { return waiting_.size(); }
    /// COV notifications outstanding.
    std::size_t cov_in_flight() const noexcept { return cov_in_flight_; }
    /// Invoke identifiers leased now; from any thread.
    std::size_t leased() const { return coordinator_->leased(); }

private:
    struct Outstanding {
        ConfirmedRequester::Id id;
        NotificationAttemptTransmit transmit;
        NotificationTexts texts;
        bool cov = false;
        std::function<void(NotificationEnd)> on_end;
        std::function<void()> on_retry;
        std::function<void()> on_late_ack;
        std::function<void(std::uint8_t)> on_started;
        CanonicalPeer peer;
        ConfirmedServiceChoice service_choice;
    };
    // A cancelled notification whose acknowledgement still counts.
    struct LateAnswer {
        CanonicalPeer peer;
        std::uint8_t invoke_id = 0;
        ConfirmedServiceChoice service_choice;
        std::function<void()> on_late_ack;
    };
    bool admit_late(const CanonicalPeer& peer, const Apdu& apdu);

    Outstanding* outstanding(ConfirmedRequester::Id id);
    // The waiting notifications the step started or gave up.
    void begin_waited(ConfirmedRequester::Step& step);
    void deliver(ConfirmedRequester::Step& step);
    void carry_out(ConfirmedRequester::Step step);
    boost::asio::awaitable<void> transmit(std::shared_ptr<NotificationTransactions> self,
                                          ConfirmedRequester::Step step);
    void wake_timer();
    boost::asio::awaitable<void> run_timer(std::shared_ptr<NotificationTransactions> self);

    runtime::Executor strand_;
    NotificationOptions options_;
    const std::shared_ptr<OutboundTransactionCoordinator> coordinator_;
    ConfirmedRequester requester_;
    // By generation: each destination has invoke identifiers of its own.
    std::unordered_map<std::uint64_t, Outstanding> outstanding_;
    // By the tag each was given: those waiting for an invoke identifier.
    std::unordered_map<std::uint64_t, Outstanding> waiting_;
    std::uint64_t tags_ = 0;
    std::size_t cov_in_flight_ = 0;
    std::deque<LateAnswer> late_answers_;
    std::shared_ptr<runtime::Doorbell> bell_;
    bool timer_running_ = false;
    bool closed_ = false;
};

}  // namespace bacnet
