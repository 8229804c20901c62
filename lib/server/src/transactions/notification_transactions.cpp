/*
 * Carries the device's confirmed notifications from start to their end. Calls to start, incoming
 * answers, cancellations and expired timers each make the requester produce a Step, which
 * carry_out applies: waiting notifications move from waiting_ to outstanding_, ended ones are
 * reported and erased, and a spawned task transmits the rest. That task reports each attempt back
 * to the requester and wakes the single timer task, whose expiries yield further steps. The maps,
 * the COV count and the flags have no lock, so these calls must stay on the strand.
 */
#include "transactions/notification_transactions.hpp"

#include "bacnet/log.hpp"
#include "bacnet/runtime/task.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>
#include <utility>

namespace bacnet {
namespace {

using boost::asio::awaitable;

constexpr std::string_view notification_transactions_target = "bacnet_server::notification_transactions";

// The wait in the requester's clock; one past the clock's range never ends.
TransactionClock::duration wait_of(std::uint64_t ms) {
    using std::chrono::milliseconds;
    // The cap is taken in milliseconds, before the conversion to the clock's finer unit could
    // overflow. With a 64-bit nanosecond clock it is about 9.2e12 ms.
    const auto longest = std::chrono::duration_cast<milliseconds>(TransactionClock::duration::max()).count();
    return std::chrono::duration_cast<TransactionClock::duration>(
        milliseconds(static_cast<milliseconds::rep>(std::min<std::uint64_t>(ms, static_cast<std::uint64_t>(longest)))));
}

// A late answer to a notification comes within an APDU time-out of its
// last transmission, so a use holds its identifier that long after it ends;
// a destination seen answering late or twice is remembered as one for ten
// of those. A destination not heard yet is taken for one that answers once.
ReuseGuard reuse_guard(const NotificationOptions& options) {
    const TransactionClock::duration hold = wait_of(options.apdu_timeout_ms);
    const auto most = TransactionClock::duration::max();
    // Compared by division because hold * 10 could itself overflow. The default 3000 ms gives a
    // hold of 3 s and a memory of 30 s.
    return ReuseGuard{.hold = hold, .memory = hold > most / 10 ? most : hold * 10, .holds_new_peers = false};
}

RequesterOptions requester_options(const NotificationOptions& options) {
    // timer_from_sent goes with the on_sent call in transmit, which reports the time at which each
    // attempt finished.
    return RequesterOptions{
        .apdu_timeout = wait_of(options.apdu_timeout_ms),
        .retries = options.retries,
        .segmented_responses_accepted = false,
        .server_notifications = true,
        .timer_from_sent = true,
    };
}

// What answers a notification: the acknowledgement and the refusals. The
// rest (a Complex-ACK, segments) is no answer and is not fed on.
bool answers_notifications(const Apdu& apdu) {
    return std::holds_alternative<SimpleAck>(apdu) || std::holds_alternative<ErrorPdu>(apdu) ||
           std::holds_alternative<Reject>(apdu) || std::holds_alternative<Abort>(apdu);
}

}  // namespace

CanonicalPeer canonical_direct_peer(std::span<const std::uint8_t> mac) { return CanonicalPeer::direct(mac); }

CanonicalPeer canonical_routed_peer(std::uint16_t network, std::span<const std::uint8_t> mac) {
    return CanonicalPeer::routed(network, mac);
}

// Members are initialised in declaration order, and these initialisers depend on it: options_
// feeds the coordinator and the requester, the requester needs coordinator_, and the bell uses
// strand_ because the parameter has been moved from.
NotificationTransactions::NotificationTransactions(Passkey, runtime::Executor strand, NotificationOptions options)
    : strand_(std::move(strand)),
      options_(std::move(options)),
      coordinator_(OutboundTransactionCoordinator::create(reuse_guard(options_))),
      requester_(requester_options(options_), coordinator_),
      bell_(std::make_shared<runtime::Doorbell>(strand_)) {}

std::shared_ptr<NotificationTransactions> NotificationTransactions::create(runtime::Executor strand,
                                                                           NotificationOptions options) {
    // The tasks call shared_from_this, so the object must be owned by a shared_ptr. The private
    // Passkey keeps outside code from constructing it any other way.
    return std::make_shared<NotificationTransactions>(Passkey{}, std::move(strand), std::move(options));
}

NotificationTransactions::Outstanding* NotificationTransactions::outstanding(ConfirmedRequester::Id id) {
    const auto it = outstanding_.find(id.generation);
    // The whole identifier is compared as well as the generation, so an entry that merely shares
    // the key is not returned. The pointer survives other insertions but not the erasure of its
    // own entry.
    return it != outstanding_.end() && it->second.id == id ? &it->second : nullptr;
}

Result<std::optional<std::uint8_t>> NotificationTransactions::start(ConfirmedNotification notification) {
    if (closed_) return fail(Error::encoding("notification transactions are closed"));
    std::vector<Bytes> segments;
    segments.push_back(std::move(notification.service_request));
    // Copied before the request takes the original, because the entry needs the peer later for
    // matching late acknowledgements.
    CanonicalPeer peer = notification.peer;
    const std::uint64_t tag = ++tags_;
    ConfirmedRequester::Step step;
    auto id = requester_.start_when_safe(RequestSpec{.peer = std::move(notification.peer),
                                                     .service_choice = notification.service_choice,
                                                     .max_apdu_accepted = notification.max_apdu_accepted,
                                                     .segments = std::move(segments)},
                                         tag, options_.now(), step);
    // Nothing has been stored or counted yet, so a refused start has no permit to give back, and
    // none of its callbacks run.
    if (!id) return fail(std::move(id.error()));
    // Filled by position in the order of Outstanding's fields, where on_retry comes before
    // on_late_ack, unlike in ConfirmedNotification. Both have the same type, so swapping them
    // would still compile.
    Outstanding entry{{},
                      std::move(notification.transmit),
                      notification.texts,
                      notification.cov,
                      std::move(notification.on_end),
                      std::move(notification.on_retry),
                      std::move(notification.on_late_ack),
                      std::move(notification.on_started),
                      std::move(peer),
                      notification.service_choice};
    // Counted even if the notification has to wait, so cov_limit_reached includes waiting ones.
    // Every way out (deliver, begin_waited's give-up, cancel, close) must return the permit
    // exactly once.
    if (notification.cov) ++cov_in_flight_;
    if (!*id) {
        BACNET_LOG(debug, notification_transactions_target, "Confirmed notification waits for an invoke ID",
                   ("tag", tag));
        waiting_.insert_or_assign(tag, std::move(entry));
        // Waiting has a time limit too, so the timer must learn of the new deadline.
        wake_timer();
        return std::optional<std::uint8_t>();
    }
    entry.id = **id;
    // Stored before carry_out, because transmit looks the entry up and skips a send whose
    // notification it cannot find.
    Outstanding& started = outstanding_.insert_or_assign((*id)->generation, std::move(entry)).first->second;
    if (started.on_started) started.on_started((*id)->invoke_id);
    carry_out(std::move(step));
    return std::optional<std::uint8_t>((*id)->invoke_id);
}

bool NotificationTransactions::admit_terminal(std::span<const std::uint8_t> source_mac,
                                              const std::optional<NpduAddress>& routed_source, const Apdu& apdu) {
    if (!answers_notifications(apdu)) return false;
    // The key must equal the one given to start. A routed source with an empty MAC names no
    // station, so the datalink sender is used instead.
    const CanonicalPeer peer = routed_source && !routed_source->mac.empty()
                                   ? CanonicalPeer::routed(routed_source->network, routed_source->mac)
                                   : CanonicalPeer::direct(source_mac);
    ConfirmedRequester::Step step = requester_.on_apdu(peer, apdu, options_.now());
    // Read before the step is moved away. Only when the requester matched nothing is the answer
    // tried against the cancelled notifications.
    const bool answered = !step.deliver.empty();
    carry_out(std::move(step));
    return answered || admit_late(peer, apdu);
}

bool NotificationTransactions::admit_late(const CanonicalPeer& peer, const Apdu& apdu) {
    const auto* ack = std::get_if<SimpleAck>(&apdu);
    if (ack == nullptr || late_answers_.empty()) return false;
    // Invoke identifiers are reused and are separate for each destination, so peer and service
    // must match as well. Entries are appended at the back, so the oldest match wins.
    const auto found = std::ranges::find_if(late_answers_, [&](const LateAnswer& late) {
        return late.invoke_id == ack->invoke_id && late.service_choice == ack->service_choice && late.peer == peer;
    });
    if (found == late_answers_.end()) return false;
    // Moved out and the entry erased before the call, so the callback may start or cancel
    // notifications without disturbing the deque, and a second copy of the acknowledgement does
    // not match this entry again.
    const std::function<void()> on_late_ack = std::move(found->on_late_ack);
    late_answers_.erase(found);
    BACNET_LOG(debug, notification_transactions_target, "Acknowledgement of a notification that gave its place up",
               ("invoke_id", unsigned{ack->invoke_id}));
    if (on_late_ack) on_late_ack();
    return true;
}

void NotificationTransactions::on_deadline() { carry_out(requester_.on_deadline(options_.now())); }

bool NotificationTransactions::cancel(const CanonicalPeer& peer, std::uint8_t invoke_id, bool answer_counts) {
    const auto id = requester_.transaction_of(peer, invoke_id);
    Outstanding* slot = id ? outstanding(*id) : nullptr;
    if (!slot) return false;
    // The peer and callback are taken from the slot here, before the erase below destroys it.
    // Without a callback there is nothing to remember.
    if (answer_counts && slot->on_late_ack) {
        // The oldest entry makes room, so the deque never exceeds late_answers_kept.
        if (late_answers_.size() == late_answers_kept) late_answers_.pop_front();
        late_answers_.push_back({slot->peer, invoke_id, slot->service_choice, std::move(slot->on_late_ack)});
    }
    // The permit is returned and the entry erased before the requester's step runs, since that
    // step may start a waiting notification and call its on_started from inside this call.
    if (slot->cov) --cov_in_flight_;
    outstanding_.erase(id->generation);
    // The identifier may let a waiting notification go.
    if (auto step = requester_.cancel(*id, options_.now())) carry_out(std::move(*step));
    return true;
}

// Outcomes at once, so a permit goes back in the same turn; transmissions in
// a task of their own.
void NotificationTransactions::carry_out(ConfirmedRequester::Step step) {
    // Comes first because deliver and transmit look only in outstanding_, where this puts the
    // notifications that have just received an identifier.
    begin_waited(step);
    deliver(step);
    // Only segmented answers, which a notification has none of, go back to
    // the source.
    if (std::ranges::none_of(step.send, [](const ConfirmedRequester::Send& send) { return !send.to_source; })) return;
    // The task may run after callbacks or other calls have ended some of these notifications, so
    // it looks each one up again. A step without sends starts no task, and a running timer
    // recomputes when it next wakes.
    runtime::spawn_on(strand_, transmit(shared_from_this(), std::move(step)));
}

void NotificationTransactions::begin_waited(ConfirmedRequester::Step& step) {
    for (const ConfirmedRequester::Started& started : step.started) {
        // Extraction moves the entry without copying its callbacks. The tag can be gone, for
        // instance when an earlier callback in this step closed the adapter.
        auto node = waiting_.extract(started.tag);
        if (node.empty()) continue;
        // Must be set before anything looks the entry up, since outstanding() compares the stored
        // identifier.
        node.mapped().id = started.transaction;
        Outstanding& now_out =
            outstanding_.insert_or_assign(started.transaction.generation, std::move(node.mapped())).first->second;
        // Told before its first transmission, which the step carries.
        if (now_out.on_started) now_out.on_started(started.transaction.invoke_id);
    }
    for (ConfirmedRequester::GaveUp& gave_up : step.gave_up) {
        auto node = waiting_.extract(gave_up.tag);
        if (node.empty()) continue;
        BACNET_LOG(warn, notification_transactions_target, "Confirmed notification given up unsent",
                   ("error", gave_up.error));
        // The permit goes back before on_end, so the callback can start a replacement under the
        // cap. The extracted node owns the entry, so changes to waiting_ do not affect it.
        if (node.mapped().cov) --cov_in_flight_;
        if (node.mapped().on_end) node.mapped().on_end(NotificationEnd::GivenUp);
    }
}

void NotificationTransactions::deliver(ConfirmedRequester::Step& step) {
    for (ConfirmedRequester::Delivery& delivery : step.deliver) {
        Outstanding* ended = outstanding(delivery.transaction);
        if (ended == nullptr) continue;
        // Refers into the entry, so all logging must come before the erase below. The outcome
        // belongs to the step and stays readable afterwards.
        const NotificationTexts& texts = ended->texts;
        const unsigned invoke_id = delivery.transaction.invoke_id;
        const RequestOutcome& outcome = delivery.outcome;
        if (!outcome) {
            // Unanswered after every retransmission.
            BACNET_LOG(warn, notification_transactions_target,
                       fmt::format(fmt::runtime(texts.failed), unsigned{options_.retries}),
                       ("invoke_id", invoke_id));
        } else if (outcome->as<ConfirmedResponse::SimpleAck>() != nullptr) {
            BACNET_LOG(debug, notification_transactions_target, texts.acknowledged, ("invoke_id", invoke_id));
        } else {
            BACNET_LOG(warn, notification_transactions_target, texts.rejected, ("invoke_id", invoke_id));
        }
        if (ended->cov) --cov_in_flight_;
        // With the permit returned, the callback moved out and the entry erased, on_end may call
        // start, cancel or close without touching an entry still in use here.
        const std::function<void(NotificationEnd)> on_end = std::move(ended->on_end);
        outstanding_.erase(delivery.transaction.generation);
        if (on_end) {
            on_end(!outcome                                                     ? NotificationEnd::GivenUp
                   : outcome->as<ConfirmedResponse::SimpleAck>() != nullptr ? NotificationEnd::Acknowledged
                                                                                : NotificationEnd::Refused);
        }
    }
}

// `self` keeps the adapter for as long as the task runs.
awaitable<void> NotificationTransactions::transmit([[maybe_unused]] std::shared_ptr<NotificationTransactions> self,
                                                   ConfirmedRequester::Step step) {
    for (const ConfirmedRequester::Send& send : step.send) {
        // Looked up anew for each send, because other work on the strand can run while an earlier
        // attempt is suspended.
        const Outstanding* sending = send.to_source ? nullptr : outstanding(send.transaction);
        if (sending == nullptr) continue;  // answered or closed meanwhile
        // Copies: the notification may end while its transmission is under way.
        const NotificationAttemptTransmit attempt = sending->transmit;
        const NotificationTexts texts = sending->texts;
        const unsigned number = send.attempt;
        // Attempt 0 is the first transmission, so only later ones count as retries. This is the
        // last use of `sending`: the callback or the await below may lead to the entry being
        // erased.
        if (send.attempt > 0 && sending->on_retry) sending->on_retry();
        auto sent = co_await attempt(send.apdu.span(), send.attempt);
        if (!sent) {
            BACNET_LOG(warn, notification_transactions_target,
                       texts.send_failed, ("error", sent.error()), ("attempt", number));
        } else if (*sent == NotificationAttemptOutcome::Sent) {
            BACNET_LOG(debug, notification_transactions_target,
                       texts.sent, ("invoke_id", unsigned{send.transaction.invoke_id}),
                       ("attempt", number));
        }
        // Reported for failed and withheld attempts too, so that their wait for an answer also
        // runs. If the notification ended during the await, the requester is still told.
        requester_.on_sent(send.transaction, options_.now());
        // The report can change the next deadline, and the timer task may be asleep on an older
        // one or not running at all.
        wake_timer();
    }
}

void NotificationTransactions::wake_timer() {
    if (closed_) return;
    if (timer_running_) {
        // One task serves all notifications: ringing makes it recompute its deadline instead of
        // starting a second one.
        bell_->ring();
        return;
    }
    // Set before the spawn, so another call made before the task first runs does not start a
    // second timer.
    timer_running_ = true;
    runtime::spawn_on(strand_, run_timer(shared_from_this()));
}

// Runs while a timer is armed; a wake-up recomputes the next one.
awaitable<void> NotificationTransactions::run_timer([[maybe_unused]] std::shared_ptr<NotificationTransactions> self) {
    while (!closed_) {
        const auto next = requester_.next_deadline();
        // With no deadline left the task ends instead of sleeping, and the next wake_timer starts
        // a fresh one.
        if (!next) break;
        // A deadline equal to now is already due. The loop then asks again, so several expired
        // deadlines are handled before it sleeps.
        if (options_.now() >= *next) {
            on_deadline();
            continue;
        }
        bell_->ring_at(*next);
        if (!co_await bell_->wait()) break;
    }
    // Nothing suspends between leaving the loop and this line, so on the strand no wake_timer call
    // can ring for a task that has already stopped.
    timer_running_ = false;
}

void NotificationTransactions::close() {
    if (closed_) return;
    // Set first, so that start refuses new work and wake_timer does nothing from here on.
    closed_ = true;
    requester_.cancel_all();
    // The callbacks are destroyed without being called. A transmission still under way works on
    // its own copies, and its task finds no entry for the remaining sends.
    outstanding_.clear();
    waiting_.clear();
    late_answers_.clear();
    cov_in_flight_ = 0;
    // Wakes a sleeping timer task so that it sees closed_ and ends, releasing the shared pointer
    // that keeps this object alive.
    bell_->ring();
}

}  // namespace bacnet
