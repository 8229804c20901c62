/*
 * Sends confirmed notifications and matches the answers that come back to the workers waiting for
 * them. A reservation takes a token from the coordinator and files a oneshot sender under it in
 * pending_; a terminal APDU is matched to that token, and its result travels through the sender to
 * the worker holding the receiver. NotificationRetry decides the next step without any I/O, and
 * run_notification_worker() carries the step out and reports back to it. The pending map and the
 * closed and poisoned flags share one mutex, which is not held during calls into the coordinator.
 */
#include "bacnet/server/notification_transactions.hpp"

#include "bacnet/log.hpp"
#include "bacnet/runtime/deadline.hpp"
#include "bacnet/runtime/doorbell.hpp"

#include <boost/asio/this_coro.hpp>

#include <exception>
#include <random>
#include <type_traits>
#include <vector>

namespace bacnet {
namespace {

using boost::asio::awaitable;

constexpr std::string_view target = "bacnet_server::notification_transactions";

// One draw is widened before the shift, because shifting a 32-bit value by 32 is undefined. It
// fills the upper half and the other draw the lower half.
std::uint64_t random_seed() {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

}  // namespace

std::string_view NotificationReserveError::message() const noexcept {
    switch (kind_) {
        case Kind::Closed:
            return "notification transaction adapter is closed";
        case Kind::Coordinator:
            // A Coordinator error without a stored cause gives an empty text instead of
            // dereferencing nothing.
            return coordinator_ ? coordinator_->message() : std::string_view{};
        case Kind::Poisoned:
            return "notification transaction state is poisoned";
    }
    return {};
}

CanonicalPeer canonical_direct_peer(std::span<const std::uint8_t> mac) { return CanonicalPeer::direct(mac); }

CanonicalPeer canonical_routed_peer(std::uint16_t network, std::span<const std::uint8_t> mac) {
    return CanonicalPeer::routed(network, mac);
}

// Holds the state mutex; a section left by an exception leaves the state
// poisoned for good.
class NotificationTransactions::Section {
public:
    // Records how many exceptions are already in flight, so that a section opened during unwinding
    // is not mistaken for a failed one. Opened with one in flight and left normally, it compares 1
    // > 1 and poisons nothing; a throw inside it makes that 2 > 1.
    explicit Section(const NotificationTransactions& t)
        : lock_(t.mutex_), poisoned_(t.poisoned_), exceptions_(std::uncaught_exceptions()) {}
    Section(const Section&) = delete;
    Section& operator=(const Section&) = delete;
    ~Section() {
        if (std::uncaught_exceptions() > exceptions_) poisoned_ = true;
    }

    bool poisoned() const noexcept { return poisoned_; }

private:
    // Declared first, so it is destroyed last. The destructor body therefore writes the poisoned
    // flag with the mutex still held.
    std::lock_guard<std::mutex> lock_;
    bool& poisoned_;
    int exceptions_;
};

// Mixes the seed of this instance into the generation before hashing, so tokens spread over the
// buckets differently in each instance. Only the hash input changes, not the token kept as the
// key.
std::size_t NotificationTransactions::SeededHash::operator()(const LeaseToken& token) const noexcept {
    return std::hash<LeaseToken>{}(LeaseToken{token.generation ^ seed, token.invoke_id});
}

NotificationTransactions::NotificationTransactions(Passkey)
    : coordinator_(OutboundTransactionCoordinator::create()), pending_(0, SeededHash{random_seed()}) {}

// reserve() calls shared_from_this(), which throws unless a shared_ptr owns the object, so
// instances are made under one here.
std::shared_ptr<NotificationTransactions> NotificationTransactions::create() {
    return std::make_shared<NotificationTransactions>(Passkey{});
}

// Takes the lease first and files the sender second, which keeps the coordinator call outside the
// mutex. The closed and poisoned checks thus come after the lease exists, and a refusal has to
// hand the token back; otherwise it would stay taken with no operation to end it.
std::expected<std::pair<NotificationOperation, NotificationReplyReceiver>, NotificationReserveError>
NotificationTransactions::reserve(const CanonicalPeer& peer, std::uint8_t service_choice) {
    // admit_terminal() reads two of these fields back: local_server marks the lease as belonging
    // here, and service_choice must match that of a SimpleAck.
    auto token = coordinator_->reserve(LeaseMetadata{.peer = peer,
                                                     .local_server = true,
                                                     .segmented_request = false,
                                                     .expects_complex_ack = false,
                                                     .service_choice = service_choice});
    if (!token) return std::unexpected(NotificationReserveError::coordinator(token.error()));
    auto [reply_tx, reply_rx] = runtime::make_oneshot<CovAckResult>();
    std::optional<NotificationReserveError> refused;
    {
        Section section(*this);
        if (section.poisoned()) {
            refused = NotificationReserveError::poisoned();
        } else if (closed_) {
            refused = NotificationReserveError::closed();
        } else {
            pending_.insert_or_assign(*token, std::move(reply_tx));
        }
    }
    if (refused) {
        coordinator_->release_token(*token);
        return std::unexpected(*refused);
    }
    // The operation shares ownership of the adapter, so the adapter is still there when the
    // operation ends its token.
    return std::pair{NotificationOperation(shared_from_this(), *token), std::move(reply_rx)};
}

// Puts a new sender under the same token, so a retry keeps its lease and invoke id but waits on a
// fresh channel. An entry already taken by an answer, end() or close() is reported as closed, and
// nothing is filed again for it.
std::expected<NotificationReplyReceiver, NotificationReserveError> NotificationTransactions::rearm(LeaseToken token) {
    auto [reply_tx, reply_rx] = runtime::make_oneshot<CovAckResult>();
    Section section(*this);
    if (section.poisoned()) return std::unexpected(NotificationReserveError::poisoned());
    if (closed_) return std::unexpected(NotificationReserveError::closed());
    const auto entry = pending_.find(token);
    if (entry == pending_.end()) return std::unexpected(NotificationReserveError::closed());
    entry->second = std::move(reply_tx);
    // A structured binding is not moved implicitly on return, so the move has to be written out.
    return std::move(reply_rx);
}

// The sender is moved into a local declared outside the locked block, so it is destroyed after the
// mutex is free. The token is released even if the state is poisoned or the entry is gone, as when
// a worker cancels after its answer was delivered.
void NotificationTransactions::end(LeaseToken token) {
    runtime::OneshotSender<CovAckResult> dropped;
    {
        Section section(*this);
        if (!section.poisoned()) {
            if (auto entry = pending_.find(token); entry != pending_.end()) {
                dropped = std::move(entry->second);
                pending_.erase(entry);
            }
        }
    }
    coordinator_->release_token(token);
}

// Returns true only when a result was handed to a waiting sender. On the earlier exits the pending
// entry, if there is one, is left in place and its worker goes on waiting.
bool NotificationTransactions::admit_terminal(std::span<const std::uint8_t> source_mac,
                                              const std::optional<NpduAddress>& routed_source, const Apdu& apdu) {
    // A routed source with an empty MAC cannot name the sender, so the peer falls back to the
    // direct address. The peer built here has to match the one given to reserve() for the
    // coordinator to find the lease.
    const CanonicalPeer peer = routed_source && !routed_source->mac.empty()
                                   ? CanonicalPeer::routed(routed_source->network, routed_source->mac)
                                   : CanonicalPeer::direct(source_mac);
    const AdmitResult admission = coordinator_->admit(peer, apdu);
    const AdmitResult::Admitted* admitted = admission.admitted();
    if (admitted == nullptr || !admitted->terminal || !admitted->metadata.local_server) return false;
    const LeaseToken token = admitted->token;
    // A SimpleAck must match both invoke id and service choice, while an error, reject or abort
    // needs the invoke id alone. For a lease with invoke id 7 and service 1, SimpleAck 7/1 is
    // Acknowledged, SimpleAck 7/2 gives nothing, and Reject 7 is Rejected. Other PDU types give
    // nothing.
    const std::optional<CovAckResult> result = std::visit(
        [&](const auto& pdu) -> std::optional<CovAckResult> {
            using P = std::decay_t<decltype(pdu)>;
            if constexpr (std::is_same_v<P, SimpleAck>) {
                if (pdu.invoke_id == token.invoke_id && pdu.service_choice == admitted->metadata.service_choice) {
                    return CovAckResult::Acknowledged;
                }
            } else if constexpr (std::is_same_v<P, ErrorPdu> || std::is_same_v<P, Reject> ||
                                 std::is_same_v<P, Abort>) {
                if (pdu.invoke_id == token.invoke_id) return CovAckResult::Rejected;
            }
            return std::nullopt;
        },
        apdu);
    if (!result) return false;

    // Removing the entry under the mutex settles who answers: a second answer, or one that loses
    // the race against end() or close(), finds no entry and is not delivered.
    std::optional<runtime::OneshotSender<CovAckResult>> waiting;
    {
        Section section(*this);
        if (section.poisoned()) return false;
        if (auto entry = pending_.find(token); entry != pending_.end()) {
            waiting = std::move(entry->second);
            pending_.erase(entry);
        }
    }
    if (!waiting) return false;
    // The token is released before the send, so a worker woken by the result finds the lease
    // already given back.
    coordinator_->release_token(token);
    waiting->send(*result);
    return true;
}

// Sets the flag and empties the map in one section. A reserve() that filed its sender earlier is
// swept up here, and a later one is refused, so no sender is left behind. A second call returns
// early.
void NotificationTransactions::close() {
    std::vector<std::pair<LeaseToken, runtime::OneshotSender<CovAckResult>>> taken;
    {
        Section section(*this);
        if (section.poisoned() || closed_) return;
        closed_ = true;
        // Makes the room before the loop, so a failed allocation throws while the senders are
        // still in the map, not halfway through moving them.
        taken.reserve(pending_.size());
        for (auto& [token, sender] : pending_) taken.emplace_back(token, std::move(sender));
        pending_.clear();
    }
    for (auto& [token, sender] : taken) {
        // Overwriting the sender drops it, which its worker sees as a closed channel. The rearm()
        // that may follow is refused because closed_ is set, and the worker then finishes as
        // Ended.
        sender = runtime::OneshotSender<CovAckResult>{};
        coordinator_->release_token(token);
    }
}

bool NotificationTransactions::is_closed() const {
    Section section(*this);
    return closed_;
}

// Ends the operation held so far before taking over the other, or its lease would stay taken.
// Clearing active_ in the source leaves one object in charge of the token, and the self check
// stops an operation from cancelling itself.
NotificationOperation& NotificationOperation::operator=(NotificationOperation&& other) noexcept {
    if (this != &other) {
        cancel();
        adapter_ = std::move(other.adapter_);
        token_ = other.token_;
        active_ = std::exchange(other.active_, false);
    }
    return *this;
}

std::expected<NotificationReplyReceiver, NotificationReserveError> NotificationOperation::rearm() {
    // A moved-from operation has no adapter left and reports closed.
    if (!adapter_) return std::unexpected(NotificationReserveError::closed());
    return adapter_->rearm(token_);
}

// The flag is cleared before end() is called, so a repeated cancel() does nothing.
void NotificationOperation::cancel() {
    if (!active_) return;
    active_ = false;
    adapter_->end(token_);
}

// A failed send still waits for the full timeout, which spaces the attempts evenly. The failure is
// remembered for timed_out(), which picks the ending by it.
NotificationRetry::Step NotificationRetry::transmitted(bool sent, Clock::time_point now) noexcept {
    last_send_failed_ = !sent;
    return AwaitReply{runtime::deadline_after(now, apdu_timeout_ms_)};
}

NotificationRetry::Step NotificationRetry::answered(CovAckResult result) const noexcept {
    return Finish{result == CovAckResult::Acknowledged ? Outcome::Acknowledged : Outcome::Rejected, Ending::Cancel};
}

// With retries_ 2, a timeout at attempt_ 1 gives Rearm and then attempt 2; a timeout there
// finishes as Failed. The ending depends on the last send alone, so earlier failed sends do not
// count.
NotificationRetry::Step NotificationRetry::timed_out() const noexcept {
    if (attempt_ < retries_) return Rearm{};
    return Finish{Outcome::Failed, last_send_failed_ ? Ending::Cancel : Ending::Release};
}

// A lost channel uses up retries like a timeout does, but finishes as Ended, which the worker does
// not log.
NotificationRetry::Step NotificationRetry::channel_closed() const noexcept {
    if (attempt_ < retries_) return Rearm{};
    return Finish{Outcome::Ended, Ending::Cancel};
}

NotificationRetry::Step NotificationRetry::rearmed(bool renewed) noexcept {
    if (!renewed) return Finish{Outcome::Ended, Ending::Cancel};
    return Transmit{++attempt_};
}

namespace {

enum class ReplyEvent : std::uint8_t { Acknowledged, Rejected, Closed, TimedOut };

// The answer on `reply`, its closing, or the deadline, whichever comes first;
// an answer that is there at the deadline still counts.
awaitable<ReplyEvent> wait_for_reply(const NotificationReplyReceiver& reply, runtime::Doorbell& bell,
                                     NotificationRetry::Clock::time_point deadline) {
    for (;;) {
        // The receiver reads as closed both after an answer and after its sender was dropped, and
        // try_receive() tells the two apart. Testing this before the clock is what lets an answer
        // win at the deadline.
        if (reply.is_closed()) {
            const auto answer = reply.try_receive();
            if (!answer) co_return ReplyEvent::Closed;
            co_return *answer == CovAckResult::Acknowledged ? ReplyEvent::Acknowledged : ReplyEvent::Rejected;
        }
        if (NotificationRetry::Clock::now() >= deadline) co_return ReplyEvent::TimedOut;
        // The loop tests the reply and the clock again after each ring, so an early ring costs one
        // more turn and nothing else.
        bell.ring_at(deadline);
        if (!co_await bell.wait()) runtime::detail::throw_cancelled();
    }
}

}  // namespace

// Adapts a plain transmit to the form with attempt numbers: the number is ignored, and a send
// without error counts as Sent. The callable is moved out of the inputs first, so the other
// overload must not use inputs.transmit.
awaitable<void> run_notification_worker(NotificationWorkerInputs inputs) {
    // A named value, not a temporary converted inside the co_await
    // expression: g++ 12 destroys such a temporary twice.
    NotificationAttemptTransmit every_attempt =
        [transmit = std::move(inputs.transmit)](std::span<const std::uint8_t> apdu,
                                                std::uint8_t) -> awaitable<Result<NotificationAttemptOutcome>> {
        auto sent = co_await transmit(apdu);
        if (!sent) co_return fail(sent.error());
        co_return NotificationAttemptOutcome::Sent;
    };
    co_await run_notification_worker(std::move(inputs), std::move(every_attempt));
}

// Each turn carries out one Step and replaces it with the one NotificationRetry returns. The usual
// path is Transmit, AwaitReply, then either Finish or Rearm and Transmit again.
awaitable<void> run_notification_worker(NotificationWorkerInputs inputs, NotificationAttemptTransmit transmit) {
    NotificationRetry retry(inputs.apdu_timeout_ms, inputs.retries);
    auto bell = std::make_shared<runtime::Doorbell>(co_await boost::asio::this_coro::executor);
    // The inputs are a by-value parameter and live in the coroutine frame, so this reference stays
    // valid across suspensions.
    const NotificationTexts& texts = inputs.texts;
    NotificationRetry::Step step = retry.start();
    for (;;) {
        if (const auto* next = std::get_if<NotificationRetry::Transmit>(&step)) {
            const unsigned attempt = next->attempt;
            auto sent = co_await transmit(inputs.apdu.span(), next->attempt);
            if (!sent) {
                BACNET_LOG(warn, target, texts.send_failed, ("error", sent.error()), ("attempt", attempt));
            } else if (*sent == NotificationAttemptOutcome::Sent) {
                BACNET_LOG(debug, target, texts.sent, ("invoke_id", inputs.invoke_id), ("attempt", attempt));
            }
            // An outcome other than Sent is not logged, but counts as a failed send for the retry
            // logic.
            const bool transmitted = sent && *sent == NotificationAttemptOutcome::Sent;
            step = retry.transmitted(transmitted, NotificationRetry::Clock::now());
        } else if (const auto* wait = std::get_if<NotificationRetry::AwaitReply>(&step)) {
            // Set before each wait, because a rearm replaces the receiver and the new one does not
            // know the bell yet. Without it, an answer would not wake the worker before the
            // deadline.
            inputs.reply.set_doorbell(bell);
            switch (co_await wait_for_reply(inputs.reply, *bell, wait->deadline)) {
                case ReplyEvent::Acknowledged: step = retry.answered(CovAckResult::Acknowledged); break;
                case ReplyEvent::Rejected: step = retry.answered(CovAckResult::Rejected); break;
                case ReplyEvent::Closed: step = retry.channel_closed(); break;
                case ReplyEvent::TimedOut: step = retry.timed_out(); break;
            }
        } else if (std::holds_alternative<NotificationRetry::Rearm>(step)) {
            // The new channel is in place before the resend, so a quick answer finds a sender
            // waiting. If it is refused, the old receiver stays but is not awaited again, since
            // rearmed(false) finishes.
            auto renewed = inputs.operation.rearm();
            if (renewed) inputs.reply = std::move(*renewed);
            step = retry.rearmed(renewed.has_value());
        } else {
            const auto& finish = std::get<NotificationRetry::Finish>(step);
            if (finish.ending == NotificationRetry::Ending::Release) {
                inputs.operation.release();
            } else {
                inputs.operation.cancel();
            }
            switch (finish.outcome) {
                case NotificationRetry::Outcome::Acknowledged:
                    BACNET_LOG(debug, target, texts.acknowledged, ("invoke_id", inputs.invoke_id));
                    break;
                case NotificationRetry::Outcome::Rejected:
                    BACNET_LOG(warn, target, texts.rejected, ("invoke_id", inputs.invoke_id));
                    break;
                case NotificationRetry::Outcome::Failed:
                    // The text is a format string known only at run time, so it skips the
                    // compile-time check. A placeholder that the one argument cannot fill throws
                    // here.
                    BACNET_LOG(warn, target, fmt::format(fmt::runtime(texts.failed), unsigned{inputs.retries}),
                               ("invoke_id", inputs.invoke_id));
                    break;
                case NotificationRetry::Outcome::Ended: break;
            }
            // Given back last, once the operation has been cancelled or released.
            inputs.permit.reset();
            co_return;
        }
    }
}

}  // namespace bacnet
