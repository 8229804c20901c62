// The device's own confirmed notifications (ConfirmedCOVNotification,
// ConfirmedCOVNotificationMultiple, ConfirmedEventNotification): here the
// device is the requester and the subscriber or recipient answers.
//
//     auto [operation, reply] = *transactions->reserve(canonical_direct_peer(mac), service_choice);
//     // encode the request with operation.invoke_id() ...
//     runtime::spawn(run_notification_worker({transmit, apdu, timeout_ms, notification_retries,
//                                             std::move(permit), std::move(operation), std::move(reply),
//                                             invoke_id, cov_notification_texts}));
//
// Each notification leases an invoke identifier from a coordinator that
// belongs to the transactions alone, and keeps a one-shot reply channel that
// the receive path completes with `admit_terminal`. The worker transmits,
// waits, retransmits the same octets under the same identifier, and logs
// the outcome; `NotificationRetry` is its plain rule, fed events and time.
#pragma once

#include "bacnet/encoding/apdu.hpp"
#include "bacnet/encoding/npdu.hpp"
#include "bacnet/network/outbound_transaction_coordinator.hpp"
#include "bacnet/runtime/oneshot.hpp"
#include "bacnet/runtime/semaphore.hpp"
#include "bacnet/types/bytes.hpp"
#include "bacnet/types/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

namespace bacnet {

/// Permits of `cov_notification_semaphore`: confirmed COV and
/// COVNotificationMultiple notifications in flight at once.
inline constexpr std::size_t cov_notification_permits = 255;

/// Retransmissions of a confirmed notification after its first transmission.
inline constexpr std::uint8_t notification_retries = 3;

/// How the peer answered.
enum class CovAckResult : std::uint8_t {
    /// A SimpleAck.
    Acknowledged,
    /// An Error, Reject or Abort.
    Rejected,
};

using NotificationReplyReceiver = runtime::OneshotReceiver<CovAckResult>;

class NotificationReserveError {
public:
    enum class Kind : std::uint8_t { Closed, Coordinator, Poisoned };

    static NotificationReserveError closed() noexcept { return NotificationReserveError(Kind::Closed); }
    static NotificationReserveError poisoned() noexcept { return NotificationReserveError(Kind::Poisoned); }
    static NotificationReserveError coordinator(ReserveError error) noexcept {
        return NotificationReserveError(Kind::Coordinator, error);
    }

    Kind kind() const noexcept { return kind_; }
    /// The coordinator's refusal, for `Kind::Coordinator`.
    std::optional<ReserveError> coordinator_error() const noexcept { return coordinator_; }
    std::string_view message() const noexcept;

    friend bool operator==(const NotificationReserveError&, const NotificationReserveError&) noexcept = default;

private:
    explicit NotificationReserveError(Kind kind, std::optional<ReserveError> coordinator = std::nullopt) noexcept
        : kind_(kind), coordinator_(coordinator) {}

    Kind kind_;
    std::optional<ReserveError> coordinator_;
};

/// The peer key of a subscriber or recipient on the local network.
CanonicalPeer canonical_direct_peer(std::span<const std::uint8_t> mac);
/// The peer key of one behind a router: its network number and MAC there.
CanonicalPeer canonical_routed_peer(std::uint16_t network, std::span<const std::uint8_t> mac);

class NotificationOperation;

class NotificationTransactions : public std::enable_shared_from_this<NotificationTransactions> {
    struct Passkey {};

public:
    explicit NotificationTransactions(Passkey);
    NotificationTransactions(const NotificationTransactions&) = delete;
    NotificationTransactions& operator=(const NotificationTransactions&) = delete;

    /// Open, nothing pending, over a coordinator of its own.
    static std::shared_ptr<NotificationTransactions> create();

    /// Leases an invoke identifier for one notification to `peer` and opens
    /// its reply channel.
    std::expected<std::pair<NotificationOperation, NotificationReplyReceiver>, NotificationReserveError> reserve(
        const CanonicalPeer& peer, std::uint8_t service_choice);

    /// Completes the notification that `apdu` answers, if one does: true when
    /// it did. `source_mac` is the datalink sender, `routed_source` the
    /// NPDU's source address.
    bool admit_terminal(std::span<const std::uint8_t> source_mac, const std::optional<NpduAddress>& routed_source,
                        const Apdu& apdu);

    /// Ends every outstanding notification without an answer and refuses new
    /// ones; a second call does nothing.
    void close();

    bool is_closed() const;
    /// Invoke identifiers leased now.
    std::size_t leased() const { return coordinator_->leased(); }

private:
    friend class NotificationOperation;

    // The pending map's hashing, seeded afresh for each instance.
    struct SeededHash {
        std::uint64_t seed = 0;
        std::size_t operator()(const LeaseToken& token) const noexcept;
    };
    class Section;

    std::expected<NotificationReplyReceiver, NotificationReserveError> rearm(LeaseToken token);
    void end(LeaseToken token);

    const std::shared_ptr<OutboundTransactionCoordinator> coordinator_;
    mutable std::mutex mutex_;
    std::unordered_map<LeaseToken, runtime::OneshotSender<CovAckResult>, SeededHash> pending_;
    bool closed_ = false;
    mutable bool poisoned_ = false;
};

/// One reserved notification, owned by its sender; going away cancels it.
class NotificationOperation {
public:
    NotificationOperation(NotificationOperation&& other) noexcept
        : adapter_(std::move(other.adapter_)), token_(other.token_), active_(std::exchange(other.active_, false)) {}
    NotificationOperation& operator=(NotificationOperation&& other) noexcept;
    NotificationOperation(const NotificationOperation&) = delete;
    NotificationOperation& operator=(const NotificationOperation&) = delete;
    ~NotificationOperation() { cancel(); }

    /// A fresh reply channel for a retransmission under the same lease;
    /// `Closed` once the notification is no longer pending.
    std::expected<NotificationReplyReceiver, NotificationReserveError> rearm();

    /// Ends the operation and frees its invoke identifier; later calls do
    /// nothing. `release` is the same, under the name of a notification that
    /// ran its course.
    void cancel();
    void release() { cancel(); }

    LeaseToken token() const noexcept { return token_; }
    std::uint8_t invoke_id() const noexcept { return token_.invoke_id; }
    bool active() const noexcept { return active_; }

private:
    friend class NotificationTransactions;
    NotificationOperation(std::shared_ptr<NotificationTransactions> adapter, LeaseToken token) noexcept
        : adapter_(std::move(adapter)), token_(token), active_(true) {}

    std::shared_ptr<NotificationTransactions> adapter_;
    LeaseToken token_;
    bool active_ = false;
};

/// The worker's rule for one notification: at most `retries` + 1
/// transmissions, each followed by a full reply wait measured from its end.
/// It runs no timers; the worker feeds it what happened and the time.
class NotificationRetry {
public:
    using Clock = std::chrono::steady_clock;

    enum class Outcome : std::uint8_t {
        Acknowledged,
        Rejected,
        /// No answer to the last transmission.
        Failed,
        /// The channel closed or could not be renewed: ended without a word.
        Ended,
    };
    /// How the lease ends.
    enum class Ending : std::uint8_t { Cancel, Release };

    struct Transmit {
        std::uint8_t attempt = 0;
        friend bool operator==(const Transmit&, const Transmit&) noexcept = default;
    };
    struct AwaitReply {
        Clock::time_point deadline;
        friend bool operator==(const AwaitReply&, const AwaitReply&) noexcept = default;
    };
    /// Renew the reply channel, then report with `rearmed`.
    struct Rearm {
        friend bool operator==(const Rearm&, const Rearm&) noexcept = default;
    };
    struct Finish {
        Outcome outcome = Outcome::Ended;
        Ending ending = Ending::Cancel;
        friend bool operator==(const Finish&, const Finish&) noexcept = default;
    };
    using Step = std::variant<Transmit, AwaitReply, Rearm, Finish>;

    NotificationRetry(std::uint64_t apdu_timeout_ms, std::uint8_t retries) noexcept
        : apdu_timeout_ms_(apdu_timeout_ms), retries_(retries) {}

    Step start() const noexcept { return Transmit{0}; }
    /// The transmission ended at `now`, sent or not.
    Step transmitted(bool sent, Clock::time_point now) noexcept;
    Step answered(CovAckResult result) const noexcept;
    Step timed_out() const noexcept;
    /// The reply channel closed without an answer.
    Step channel_closed() const noexcept;
    Step rearmed(bool renewed) noexcept;

    std::uint8_t attempt() const noexcept { return attempt_; }

private:
    std::uint64_t apdu_timeout_ms_;
    std::uint8_t retries_;
    std::uint8_t attempt_ = 0;
    bool last_send_failed_ = false;
};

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

/// Sends the notification's APDU once to its destination with the
/// expecting-reply flag set; the destination and the network layer are the
/// transmitter's own.
using NotificationTransmit = std::function<boost::asio::awaitable<Result<void>>(std::span<const std::uint8_t> apdu)>;

/// What one notification's worker is given.
struct NotificationWorkerInputs {
    NotificationTransmit transmit;
    /// Carries the leased invoke identifier already; sent unchanged each time.
    Bytes apdu;
    std::uint64_t apdu_timeout_ms = 3000;
    std::uint8_t retries = notification_retries;
    /// COV kinds: the permit that goes back when the worker ends.
    std::optional<runtime::OwnedPermit> permit;
    NotificationOperation operation;
    NotificationReplyReceiver reply;
    std::uint8_t invoke_id = 0;
    NotificationTexts texts = cov_notification_texts;
};

/// Transmits one confirmed notification until it is answered, retried out
/// or closed; reports only through the log. Spawned detached by the sender.
boost::asio::awaitable<void> run_notification_worker(NotificationWorkerInputs inputs);

/// What a transmitter that sees the attempt did with it.
enum class NotificationAttemptOutcome : std::uint8_t {
    Sent,
    /// Not transmitted, for a reason the transmitter logged itself.
    Withheld,
};

/// Sends the notification's APDU for attempt `attempt` (0 first), or
/// withholds it.
using NotificationAttemptTransmit = std::function<boost::asio::awaitable<Result<NotificationAttemptOutcome>>(
    std::span<const std::uint8_t> apdu, std::uint8_t attempt)>;

/// The same worker with a transmitter that is told the attempt number and
/// may withhold an attempt; `inputs.transmit` is not used. A withheld
/// attempt counts as a failed transmission, and its reply wait follows as
/// after any other.
boost::asio::awaitable<void> run_notification_worker(NotificationWorkerInputs inputs,
                                                     NotificationAttemptTransmit transmit);

}  // namespace bacnet

template <>
struct fmt::formatter<bacnet::NotificationReserveError> : fmt::formatter<std::string_view> {
    auto format(const bacnet::NotificationReserveError& error, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(error.message(), ctx);
    }
};
