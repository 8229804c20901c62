/*
 * Runs the requesting side of confirmed transactions as a state machine without I/O: the owner
 * passes in received APDUs, send reports and the current time, and gets back a Step of octets to
 * send and outcomes to hand on. A request leases an invoke identifier from the coordinator,
 * becomes a transaction in `open`, and leaves through `end`, which returns the lease and marks
 * peers whose waiting requests may now start. Segmented requests go through SegmentSender and
 * segmented answers through SegmentReassembly; `carry_out` turns their steps into PDUs and
 * outcomes. The transaction tables, the timer sets, the waiting queues and the count of reassembly
 * octets change together, and no lock is taken here, so calls must not overlap. Operations that
 * end transactions and return a Step finish with `serve_freed`, once no handler holds a pointer
 * into the tables.
 */
#include "bacnet/network/confirmed_transaction.hpp"

#include "bacnet/log.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

namespace bacnet {
namespace {

constexpr std::string_view log_target = "bacnet::transactions";

// A window of 0 becomes 1: with 0, `send_window` would set its end equal to its start and send
// nothing, so no acknowledgment could ever move it on. Values above max_window_size are cut to it.
std::uint8_t clamp_window(std::uint8_t window) noexcept {
    return std::clamp<std::uint8_t>(window, 1, max_window_size);
}

// A Segment-ACK, an Abort: a few octets.
Bytes encode_small(const Apdu& apdu) {
    ByteBuffer buffer(8);
    [[maybe_unused]] auto encoded = encode_apdu(buffer, apdu);
    assert(encoded);  // every field is in range
    return std::move(buffer).freeze();
}

ConfirmedResponse::Abort abort_of(AbortReason reason) { return {reason}; }

// The deadline of a request whose transmission is not over yet.
constexpr TransactionClock::time_point unarmed = TransactionClock::time_point::max();

// `times` waits of `wait`, at most the longest duration there is.
TransactionClock::duration times(TransactionClock::duration wait, TransactionClock::rep count) noexcept {
    // The limit is divided rather than the wait multiplied, so the test itself cannot overflow.
    // Were the longest duration 100 ticks, 4 waits of 30 would give 30 > 25 and so the limit,
    // while 4 waits of 20 give 80. A count of zero skips the division and gives no wait.
    const auto most = TransactionClock::duration::max();
    return count > 0 && wait > most / count ? most : wait * count;
}

// `wait` after `now`; one past the clock's range never comes.
TransactionClock::time_point later(TransactionClock::time_point now, TransactionClock::duration wait) {
    // Compared by subtraction because `now + wait` could overflow before it was tested. The result
    // for a wait that is too long equals `unarmed`, so `arm` then keeps the request out of the
    // timer set.
    return wait >= TransactionClock::time_point::max() - now ? TransactionClock::time_point::max() : now + wait;
}

}  // namespace

// --- SegmentSender --------------------------------------------------------------

SegmentSender::SegmentSender(std::size_t total, SegmentSenderOptions options) noexcept
    : total_(std::max<std::size_t>(total, 1)), options_(options), window_size_(clamp_window(options.window_size)) {}

// Goes back to segment 0 and sends the first window with the size clamped in the constructor.
// Later windows take their size from the receiver's acknowledgments.
SegmentSender::Step SegmentSender::start(Instant now) {
    started_ = true;
    ended_ = false;
    window_ = {0, 0};
    return send_window(now);
}

// Serves for a new window and for repeating one: the start is left alone, and the end and the
// deadline are worked out afresh. With 10 segments, a start of 8 and a window of 4, the end is
// min(12, 10) = 10, so segments 8 and 9 go out; `send_to` is one past the last.
SegmentSender::Step SegmentSender::send_window(Instant now) {
    window_.end = std::min(window_.start + window_size_, total_);
    deadline_ = now + options_.segment_timeout;
    return Step{.send_from = window_.start, .send_to = window_.end};
}

// No failure means that all segments were acknowledged. Either way `ended_` stays set until
// `start` is called again.
SegmentSender::Step SegmentSender::end(std::optional<Failure> failure) {
    ended_ = true;
    return Step{.done = !failure, .failed = failure};
}

SegmentSender::Step SegmentSender::on_segment_ack(std::uint8_t sequence, bool negative, std::uint8_t actual_window,
                                                  Instant now) {
    if (!active()) return {};
    // Nothing comes back for an acknowledgment that does not fit the window as it stands. Such a
    // one changes neither the window nor the counts of attempts and negative acknowledgments; at
    // most it puts off the deadline.
    const auto next = window_.next_start(sequence, negative, options_.nak_before_window);
    if (!next) {
        BACNET_LOG(debug, log_target, "Ignoring SegmentAck outside current send window", ("seq", sequence),
                   ("negative", negative), ("window_start", window_.start), ("window_end", window_.end));
        // The peer is there, still answering an earlier window.
        if (options_.stray_ack_restarts_wait) deadline_ = now + options_.segment_timeout;
        return {};
    }
    // Taken only from an acknowledgment that fitted the window, so a stray one cannot alter the
    // size. It applies from the next window sent.
    window_size_ = clamp_window(actual_window);
    // A negative acknowledgment that still moves the start forward is progress and clears the
    // count. With a limit of 3, three repeats of an unmoved window are sent, and the fourth such
    // acknowledgment in a row ends the sender.
    if (negative && *next == window_.start) {
        // Nothing of the window arrived: it goes again, as often as allowed.
        if (++negative_in_row_ > options_.max_negative_acks) return end(Failure::TooManyNegativeAcks);
    } else {
        negative_in_row_ = 0;
    }
    window_.start = *next;
    // Any acknowledgment that fits shows the receiver is there, so the count of time-outs starts
    // again, even when the same window has to be repeated. Those repeats are bounded by
    // `negative_in_row_` instead.
    attempt_ = 0;
    if (window_.start >= total_) return end(std::nullopt);
    return send_window(now);
}

// A call before the deadline does nothing and costs no attempt, so waking early is harmless. With
// 3 retries a window goes out four times: once when it is opened and three times from here; the
// fourth expiry ends the sender with TimedOut.
SegmentSender::Step SegmentSender::on_deadline(Instant now) {
    if (!active() || now < deadline_) return {};
    if (++attempt_ > options_.retries) return end(Failure::TimedOut);
    BACNET_LOG(warn, log_target, "Retransmitting segmented request window", ("attempt", attempt_));
    return send_window(now);
}

// --- SegmentReassembly ----------------------------------------------------------

std::expected<SegmentReassembly, AbortReason> SegmentReassembly::open(std::uint8_t window,
                                                                      SegmentReassemblyOptions options, Instant now) {
    // The window is the peer's proposal and is refused when out of range, not clamped as the
    // sender does with its own. No reassembly exists then, and the caller sends the returned
    // reason in an Abort.
    if (!valid_window_size(window)) return std::unexpected(AbortReason::WINDOW_SIZE_OUT_OF_RANGE);
    return SegmentReassembly(window, options, now);
}

SegmentReassembly::SegmentReassembly(std::uint8_t window, SegmentReassemblyOptions options, Instant now)
    : window_{.window_size = window}, options_(options), deadline_(now + options.segment_wait) {}

// After this, further segments and deadlines are ignored; the reason goes to the device and `why`
// to the requester.
SegmentReassembly::Step SegmentReassembly::end_with(AbortReason reason, std::string_view why) {
    ended_ = true;
    return Step{.abort = reason, .why = why};
}

// Called in place of `on_segment` when there is no room for the expected segment. Nothing is
// stored and the expected sequence does not move, so the same segment is taken when the device
// sends it again. The deadline is put off because the device has just shown that it is still
// sending.
void SegmentReassembly::hold_back(Instant now) {
    if (ended_) return;
    deadline_ = now + options_.segment_wait;
    held_back_ = true;
}

SegmentReassembly::Step SegmentReassembly::on_segment(std::uint8_t sequence, bool more_follows, Bytes octets,
                                                      Instant now) {
    if (ended_) return {};
    // Put off by every segment that arrives, duplicates and gaps included: the time-out measures
    // silence from the device, not lack of progress.
    deadline_ = now + options_.segment_wait;
    if (!window_.is_next(sequence)) {
        using OutOfOrder = SegmentReceiveWindow::OutOfOrder;
        // The distance wraps at eight bits. With 254 expected, sequence 1 is 3 ahead and is
        // dropped quietly, while sequence 250 gives 252, which is behind, and goes on to the
        // duplicate check. A negative acknowledgment here would only bring the segments back
        // before there is room.
        if (held_back_ && static_cast<std::uint8_t>(sequence - window_.expected_sequence) <= max_window_size) {
            // Beyond the segment left for want of room, within a window:
            // the sender brings the window again when its time-out runs out.
            BACNET_LOG(debug, log_target, "Discarding a segment beyond one held back", ("seq", sequence));
            return {};
        }
        switch (window_.accept_out_of_order(sequence, options_.duplicate_policy)) {
        case OutOfOrder::duplicate:
            BACNET_LOG(debug, log_target, "Silently discarding duplicate segment", ("seq", sequence),
                       ("duplicate_count", window_.duplicate_count));
            return {};
        case OutOfOrder::gap:
            BACNET_LOG(warn, log_target, "Segment gap detected, sending negative SegmentAck",
                       ("expected", window_.expected_sequence), ("received", sequence));
            break;
        case OutOfOrder::duplicates_exhausted:
            BACNET_LOG(warn, log_target, "Duplicate allowance exhausted, sending negative SegmentAck",
                       ("seq", sequence));
            break;
        }
        // A gap and used-up duplicates get the same reply: a negative acknowledgment naming the
        // last segment received in order, so that the sender resumes with the one after it.
        return Step{.ack = Ack{window_.last_received, true, window_.window_size}};
    }
    // Tested before storing, and only for the segment that is next in order. With a limit of 64,
    // the 64th segment is stored because 63 were counted before it, and a 65th ends the
    // reassembly.
    if (received_ >= options_.max_segments) {
        BACNET_LOG(warn, log_target, "Segmented message exceeds reassembly capacity, aborting",
                   ("accepted", received_), ("limit", options_.max_segments));
        return end_with(AbortReason::BUFFER_OVERFLOW, "more segments than are accepted");
    }
    // Read before the octets are moved into the store, when their size can still be relied on.
    const std::size_t size = octets.size();
    if (auto stored = segments_.receive(sequence, std::move(octets)); !stored) {
        BACNET_LOG(warn, log_target, "Rejecting oversized segment", ("error", stored.error()));
        return end_with(AbortReason::BUFFER_OVERFLOW, "a segment longer than an APDU");
    }
    stored_ += size;
    // The segment that had been left for want of room, or the one expected, is now stored, so a
    // segment out of order is judged by the window again and may draw a negative acknowledgment.
    held_back_ = false;
    // Must be read before the count goes up. With `acknowledge_first` set, the opening segment is
    // acknowledged at once, without waiting for the end of a window.
    const bool first = received_ == 0;
    ++received_;
    Step step;
    if (window_.accept_next(sequence, more_follows, first && options_.acknowledge_first)) {
        step.ack = Ack{sequence, false, window_.window_size};
    }
    // The last segment can leave a step with both an acknowledgment and the whole message;
    // `carry_out` sends the first before it delivers the second.
    if (!more_follows) {
        auto joined = segments_.reassemble(received_);
        // In-order acceptance leaves no hole.
        if (!joined) return end_with(AbortReason::BUFFER_OVERFLOW, "a segment missing");
        ended_ = true;
        step.complete = std::move(*joined);
    }
    return step;
}

// Reported as a time-out and not as an abort, so `carry_out` fails the request without sending the
// device anything. `why` tells a device that fell silent from one whose segments found no room.
SegmentReassembly::Step SegmentReassembly::on_deadline(Instant now) {
    if (ended_ || now < deadline_) return {};
    ended_ = true;
    return Step{.timed_out = true,
                .why = held_back_ ? "no room to take its next segment came while its device sent it"
                                  : "its next segment did not come in time"};
}

// --- ConfirmedRequester ---------------------------------------------------------

struct ConfirmedRequester::Transaction {
    // ReceivingSegments is also the phase while the first segment is held back and no reassembly
    // exists. `on_timer` therefore goes by the sender, the reassembly and the held-back flag, not
    // by the phase.
    enum class Phase : std::uint8_t { SendingSegments, AwaitingResponse, ReceivingSegments };

    // The lease token itself: its generation is the key in `transactions_`, its invoke identifier
    // the key in the peer's table.
    Id id;
    // Kept to the end: its segments are encoded again when a window is repeated, and its octets
    // are compared with an answer that names its request.
    RequestSpec spec;
    // Points at the peer's entry, which `drop_if_idle` keeps for as long as this transaction is in
    // its table.
    Peer* peer = nullptr;
    // The unsegmented request as it went out, for its retransmissions.
    Bytes request{};
    Phase phase = Phase::AwaitingResponse;
    // Present from `open` until the last segment is acknowledged or a segmented response begins.
    // While it is present, the deadline is the sender's.
    std::optional<SegmentSender> sender{};
    // Held apart: a reassembly keeps room for every segment of a message,
    // which an unsegmented answer, the usual one, never needs.
    std::unique_ptr<SegmentReassembly> reassembly{};
    // When it began, among the open reassemblies.
    std::uint64_t reassembly_order = 0;
    // The first segment of the response found no room: nothing is open
    // yet, and the device is to send it again.
    bool first_segment_held_back = false;
    // Counts retransmissions of an unsegmented request; a segmented one is counted inside its
    // sender. Above zero, even an answered request ends as Uncertain, since each copy sent may
    // draw an answer of its own.
    std::uint8_t attempt = 0;
    // Retransmissions allowed: fewer for a request that waited for its
    // invoke identifier, whose time-out counts from its call.
    std::uint8_t retries = 0;
    // Armed in `deadlines_` unless `unarmed`.
    Instant deadline = unarmed;
    // What an answer that named another request named, when one came.
    std::string answered_for{};

    bool segmented_request() const noexcept { return spec.segments.size() > 1; }
    // A segmented request whose last segment has not gone out: nothing may
    // answer it yet.
    bool before_final_segment() const noexcept {
        // A sender that is absent in this phase counts as not finished, which errs towards
        // refusing an early answer.
        return phase == Phase::SendingSegments && !(sender && sender->final_segment_sent());
    }
};

// A null coordinator is accepted here; `start` and `start_when_safe` then fail each request.
ConfirmedRequester::ConfirmedRequester(RequesterOptions options,
                                       std::shared_ptr<OutboundTransactionCoordinator> coordinator)
    : options_(options), coordinator_(std::move(coordinator)) {}

// The coordinator is shared and may outlive this object, so leases still held have to be returned.
// No outcome is delivered for the requests dropped.
ConfirmedRequester::~ConfirmedRequester() { cancel_all(); }

// For received PDUs, which carry just an invoke identifier. The same identifier may be in use with
// several peers at once, so the source is part of the key.
ConfirmedRequester::Transaction* ConfirmedRequester::find(std::uint8_t invoke_id, const CanonicalPeer& from) {
    const auto p = peers_.find(from);
    if (p == peers_.end()) return nullptr;
    const auto t = p->second.transactions.find(invoke_id);
    return t == p->second.transactions.end() ? nullptr : t->second;
}

// The whole token is compared, so an Id with the right generation but another invoke identifier
// finds nothing.
ConfirmedRequester::Transaction* ConfirmedRequester::find(Id id) {
    const auto it = transactions_.find(id.generation);
    return it != transactions_.end() && it->second->id == id ? it->second.get() : nullptr;
}

bool ConfirmedRequester::is_pending(Id transaction) const noexcept { return peer_of(transaction) != nullptr; }

// The pointer leads into the transaction and must not be kept past its end.
const CanonicalPeer* ConfirmedRequester::peer_of(Id transaction) const noexcept {
    const auto it = transactions_.find(transaction.generation);
    return it != transactions_.end() && it->second->id == transaction ? &it->second->spec.peer : nullptr;
}

std::optional<ConfirmedRequester::Id> ConfirmedRequester::transaction_of(const CanonicalPeer& peer,
                                                                         std::uint8_t invoke_id) const {
    const auto p = peers_.find(peer);
    if (p == peers_.end()) return std::nullopt;
    const auto t = p->second.transactions.find(invoke_id);
    if (t == p->second.transactions.end()) return std::nullopt;
    return t->second->id;
}

// Both sets are ordered by time, so the earlier of their first entries is the next moment to call
// `on_deadline`. A request still waiting for `on_sent` is in neither set, and does not count here.
std::optional<ConfirmedRequester::Instant> ConfirmedRequester::next_deadline() const noexcept {
    std::optional<Instant> next;
    if (!deadlines_.empty()) next = deadlines_.begin()->first;
    if (!queue_timers_.empty() && (!next || queue_timers_.begin()->first < *next)) {
        next = queue_timers_.begin()->first;
    }
    return next;
}

ConfirmedRequester::Peer& ConfirmedRequester::peer(const CanonicalPeer& key) {
    auto [it, made] = peers_.try_emplace(key);
    // The entry knows its own key, so a peer reached through a transaction, a queue or `freed_`
    // can be found in the map again.
    if (made) it->second.key = &it->first;
    return it->second;
}

void ConfirmedRequester::drop_if_idle(Peer& p) {
    // A peer marked freed is held by address in `freed_`, so it has to stay until `serve_freed`
    // has taken it out, even with nothing left in it.
    if (p.freed || !p.transactions.empty() || !p.queues.empty()) return;
    // Erased by iterator, because the key used for the search lives inside the entry being
    // destroyed.
    if (const auto it = peers_.find(*p.key); it != peers_.end()) peers_.erase(it);
}

// The set entry is found by the old deadline, so it is erased before the field changes. Setting
// the field anywhere else would leave an entry behind, and `on_deadline` would look up a
// transaction that may be gone.
void ConfirmedRequester::arm(Transaction& t, Instant deadline) {
    if (t.deadline == deadline) return;
    if (t.deadline != unarmed) deadlines_.erase({t.deadline, t.id.generation});
    t.deadline = deadline;
    if (deadline != unarmed) deadlines_.emplace(deadline, t.id.generation);
}

// Erased under the old time first, for the same reason as above. An empty queue is left without a
// timer.
void ConfirmedRequester::arm(Queue& q) {
    queue_timers_.erase({q.timer, &q});
    if (q.waiting.empty()) return;
    const Instant give_up_at = q.waiting.front().give_up_at;
    // A guarded queue wakes when an identifier comes free or its head gives up, whichever is
    // sooner: free at 5 s and giving up at 3 s, it wakes at 3 s. Without `ready_at` there is no
    // moment to wait for, and until the give-up time only the end of another request can wake it.
    q.timer = q.ready_at ? std::min(*q.ready_at, give_up_at) : give_up_at;
    queue_timers_.emplace(q.timer, &q);
}

// Removes a transaction from every table and returns its lease. An unsegmented request answered at
// its first transmission ends as Answered; one answered after a single retransmission ends as
// Uncertain, because the second copy may be answered too. Nobody is notified here: `deliver` does
// that.
void ConfirmedRequester::end(Transaction& t, LeaseEnd how, Instant now) {
    // Copied, because `t` is destroyed before the lease is released.
    const LeaseToken lease = t.id;
    // Answered at the first transmission, nothing more can come; any other
    // end may still draw an answer.
    const LeaseEnding ending = how == LeaseEnd::Complete && t.attempt == 0 && !t.segmented_request()
                                   ? LeaseEnding::Answered
                                   : LeaseEnding::Uncertain;
    close_reassembly(t);
    arm(t, unarmed);
    // Needs the request's addresses, so it comes before `t` is erased.
    if (!shared_waits_.empty()) freed_address(t.spec);
    Peer& p = *t.peer;
    p.transactions.erase(lease.invoke_id);
    transactions_.erase(lease.generation);  // `t` is gone from here on
    if (coordinator_) coordinator_->release_token(lease, ending, now);
    // Waiting requests are not started here, as callers may be in the middle of a pass over the
    // tables. The peer is put in `freed_` once, the flag keeping it from being added again when
    // `freed_address` has already done so.
    if (!p.queues.empty()) {
        if (!p.freed) freed_.push_back(&p);
        p.freed = true;
    } else {
        drop_if_idle(p);
    }
}

void ConfirmedRequester::deliver(Step& step, Transaction& t, RequestOutcome outcome, LeaseEnd how, Instant now,
                                 std::string_view gave_up) {
    // Copied before `end` destroys the transaction; callers must not touch `t` after this method
    // returns.
    const Id id = t.id;
    end(t, how, now);
    step.deliver.push_back(Delivery{id, std::move(outcome), gave_up});
}

// The total and the order set are corrected while the reassembly can still say how much it holds.
// Dropping it by any other way would leave its octets counted for good and shrink the room for
// later answers.
void ConfirmedRequester::close_reassembly(Transaction& t) {
    if (!t.reassembly) return;
    reassembly_octets_ -= t.reassembly->held();
    reassembly_order_.erase({t.reassembly_order, t.id.generation});
    t.reassembly.reset();
}

// The first test keeps the subtraction from wrapping: with a limit of 100, a need of 120 is
// refused at once, and a need of 30 fits while at most 70 are held.
bool ConfirmedRequester::fits(std::size_t octets) const noexcept {
    return octets <= options_.max_reassembly_octets && reassembly_octets_ <= options_.max_reassembly_octets - octets;
}

// A response not yet open displaces none: it gets in if it fits or if nothing else is open. An
// open one may end those begun after it, latest first. With orders 3, 5 and 8 open and 5 in need,
// 8 is ended and 3 is left alone; if that is not enough, 5 is held back. A reassembly that is the
// only one open goes on past the limit, so that a large answer can still finish.
bool ConfirmedRequester::make_room(Step& step, const Transaction& t, std::size_t octets, Instant now) {
    if (fits(octets)) return true;
    if (!t.reassembly) return reassembly_order_.empty();
    // The set contains the reassembly of `t` itself, so it is not empty here and the loop stops at
    // `t` at the latest.
    while (!fits(octets) && std::prev(reassembly_order_.end())->first > t.reassembly_order) {
        Transaction& latest = *transactions_.at(std::prev(reassembly_order_.end())->second);
        BACNET_LOG(debug, log_target, "Ending a reassembly begun later to make room", ("invoke_id", latest.id.invoke_id),
                   ("for", t.id.invoke_id));
        // Its device learns of it from the Abort its next segment draws.
        deliver(step, latest, ConfirmedResponse{abort_of(AbortReason::BUFFER_OVERFLOW)}, LeaseEnd::Release, now,
                "no room for it: answers begun earlier needed the room");
    }
    return fits(octets) || reassembly_order_.size() == 1;
}

// Waiting requests go first, so that ending the transactions finds no queue to serve and each peer
// can be dropped along with its last one.
void ConfirmedRequester::cancel_all() {
    while (!waiting_.empty()) (void)cancel_waiting(waiting_.begin()->first);
    const Instant now = TransactionClock::now();
    while (!transactions_.empty()) end(*transactions_.begin()->second, LeaseEnd::Release, now);
}

std::optional<ConfirmedRequester::Step> ConfirmedRequester::cancel(Id transaction) {
    return cancel(transaction, TransactionClock::now());
}

// Nothing is returned for an Id that is unknown or already over. Otherwise the device is sent no
// Abort, but the step may still hold octets to send, because the freed identifier can let waiting
// requests start.
std::optional<ConfirmedRequester::Step> ConfirmedRequester::cancel(Id transaction, Instant now) {
    Transaction* t = find(transaction);
    if (!t) return std::nullopt;
    end(*t, LeaseEnd::Release, now);
    Step step;
    serve_freed(step, now);
    return step;
}

// The tag leads to the queue and the position in it, so a request can be taken out of the middle
// without a search.
bool ConfirmedRequester::cancel_waiting(std::uint64_t tag) {
    const auto it = waiting_.find(tag);
    if (it == waiting_.end()) return false;
    Queue& q = *it->second.first;
    q.waiting.erase(it->second.second);
    waiting_.erase(it);
    // An empty queue has to go: `start_when_safe` takes an existing queue as a sign that others
    // are ahead and would make the next request wait behind nobody. If the head was removed, the
    // timer has to follow the new one.
    if (q.waiting.empty()) {
        // Taken now, because `remove_queue` destroys `q`.
        Peer& p = *q.peer;
        remove_queue(q);
        drop_if_idle(p);
    } else {
        arm(q);
    }
    return true;
}

void ConfirmedRequester::remove_queue(Queue& q) {
    // The timer set holds the queue's address and must lose it before the queue is freed.
    queue_timers_.erase({q.timer, &q});
    auto& queues = q.peer->queues;
    const auto it = std::ranges::find_if(queues, [&q](const auto& owned) { return owned.get() == &q; });
    if (it != queues.end()) queues.erase(it);  // `q` is gone from here on
}

ConfirmedRequester::Step ConfirmedRequester::end_with_error(Id transaction, Error error) {
    return end_with_error(transaction, std::move(error), TransactionClock::now());
}

// Ends the lease as Complete, so an unsegmented request sent once gives its identifier back as
// answered. An unknown Id delivers nothing, but peers already freed are still served.
ConfirmedRequester::Step ConfirmedRequester::end_with_error(Id transaction, Error error, Instant now) {
    Step step;
    if (Transaction* t = find(transaction)) {
        deliver(step, *t, bacnet::fail(std::move(error)), LeaseEnd::Complete, now);
    }
    serve_freed(step, now);
    return step;
}

ConfirmedRequester::Step ConfirmedRequester::on_send_failed(Id transaction, Error error) {
    return on_send_failed(transaction, std::move(error), TransactionClock::now());
}

// Ends the lease as Release, unlike `end_with_error`: the reuse guard then reckons that an answer
// may still come.
ConfirmedRequester::Step ConfirmedRequester::on_send_failed(Id transaction, Error error, Instant now) {
    Step step;
    if (Transaction* t = find(transaction)) deliver(step, *t, bacnet::fail(std::move(error)), LeaseEnd::Release, now);
    serve_freed(step, now);
    return step;
}

// Starts the wait for an answer when the owner reports the octets as sent. A request that already
// has a deadline, such as one timed by its segment sender, is left as it is, so a repeated report
// does not lengthen the wait.
void ConfirmedRequester::on_sent(Id transaction, Instant now) {
    Transaction* t = find(transaction);
    if (t && t->deadline == unarmed) arm(*t, later(now, options_.apdu_timeout));
}

// With `timer_from_sent` set, the request has no time-out until the owner calls `on_sent`; an
// owner that omits the call leaves it pending without limit.
ConfirmedRequester::Instant ConfirmedRequester::await_answer(Instant now) const noexcept {
    return options_.timer_from_sent ? unarmed : later(now, options_.apdu_timeout);
}

// Encodes one segment, or the whole request when there is just one. Of three segments, 0 and 1 say
// that more follows and 2 does not. The sequence number is the index cut to eight bits, so segment
// 256 goes out as 0. The window proposed is clamped just as the sender's own, so that both start
// from the same size.
void ConfirmedRequester::send_to_peer(Step& step, Transaction& t, std::size_t segment) {
    const RequestSpec& spec = t.spec;
    const bool segmented = t.segmented_request();
    const Bytes& data = spec.segments[segment];
    ByteBuffer buffer(data.size() + 6);
    [[maybe_unused]] auto encoded = encode_apdu(
        buffer, Apdu{ConfirmedRequest{
                    .segmented = segmented,
                    .more_follows = segmented && segment + 1 < spec.segments.size(),
                    .segmented_response_accepted = options_.segmented_responses_accepted,
                    .max_segments = spec.max_segments_accepted,
                    .max_apdu_length = spec.max_apdu_accepted,
                    .invoke_id = t.id.invoke_id,
                    .sequence_number =
                        segmented ? std::optional<std::uint8_t>(static_cast<std::uint8_t>(segment)) : std::nullopt,
                    .proposed_window_size =
                        segmented ? std::optional<std::uint8_t>(clamp_window(options_.proposed_window_size))
                                  : std::nullopt,
                    .service_choice = spec.service_choice,
                    .service_request = data,
                }});
    assert(encoded);
    step.send.push_back(Send{t.id, std::move(buffer).freeze(), false});
}

// The Send carries generation 0, which belongs to no transaction, as leases are numbered from 1.
// The Abort can therefore go out for an identifier that is not pending, and a later report about
// it finds nothing.
void ConfirmedRequester::abort_to_source(Step& step, std::uint8_t invoke_id, AbortReason reason) {
    step.send.push_back(Send{LeaseToken{0, invoke_id}, encode_small(Apdu{Abort{false, invoke_id, reason}}), true});
}

namespace {

// A request that waited `allowed` for an invoke identifier and got none:
// every one of its device's was leased to its other requests (`all_leased`),
// some to requests to the same MAC (`shared`), or could still get a late
// answer from the device.
Error never_sent(TransactionClock::duration allowed, bool all_leased, bool shared) {
    if (all_leased && shared) {
        return Error::timeout(allowed, "it was never sent: all 256 invoke IDs for the device stayed in use by its "
                                       "other requests and those to the same MAC (a router's own device and the "
                                       "devices routed through it)");
    }
    if (all_leased) {
        return Error::timeout(allowed, "it was never sent: all 256 invoke IDs for the device stayed in use by its "
                                       "other requests");
    }
    return Error::timeout(allowed,
                          "it was never sent: every invoke ID free for the device could still get a late answer "
                          "to an earlier request, which this one would have taken for its own");
}

// These refusals pass with time or when another lease ends. A used-up generation counter or a
// poisoned coordinator does not, so such a request fails at once.
bool waits_for(const ReserveError& error) noexcept {
    return error.kind() == ReserveError::Kind::Guarded || error.kind() == ReserveError::Kind::AllLeased ||
           error.kind() == ReserveError::Kind::SharedRouter;
}

// The MAC a request goes to, as a peer on the local network: the shared
// address of a router and the devices routed through it.
std::optional<CanonicalPeer> address_of(const RequestSpec& spec) {
    // A local peer is its own address. A router's own device and the devices routed through it
    // thus come out under one key, which is how the end of one's request wakes the other's.
    // Without a router the shared address is unknown.
    if (!spec.peer.is_routed()) return spec.peer;
    if (spec.router.empty()) return std::nullopt;
    return CanonicalPeer::direct(spec.router);
}

Error refused_lease(const ReserveError& error) {
    if (error.kind() == ReserveError::Kind::AllLeased) {
        return Error::encoding("all invoke IDs exhausted for destination");
    }
    return Error::encoding(fmt::format("invoke ID coordinator failed: {}", error.message()));
}

}  // namespace

// Does not wait: any refusal of a lease is returned as an error. Queued requests are not looked
// at, so this one may overtake them.
Result<ConfirmedRequester::Id> ConfirmedRequester::start(RequestSpec spec, Instant now, Step& step) {
    if (!coordinator_) return bacnet::fail(Error::encoding("coordinator is unavailable for client transaction"));
    // A request without parameters still goes out as one empty segment; `send_to_peer` reads
    // segment 0 without asking.
    if (spec.segments.empty()) spec.segments.emplace_back();
    auto lease = reserve_for(spec, now);
    if (!lease) return bacnet::fail(refused_lease(lease.error()));
    // Made after the lease is granted, so a refused request leaves no empty peer entry behind.
    Peer& p = peer(spec.peer);
    return open(p, std::move(spec), *lease, now, step, options_.retries);
}

// Returns an Id when the request started, an empty optional when it waits under `tag`, and an
// error when waiting cannot help. Each peer has one queue per service, because the reuse guard
// judges by service: a request held back for one service need not hold up another, while those of
// the same service keep their order.
Result<std::optional<ConfirmedRequester::Id>> ConfirmedRequester::start_when_safe(RequestSpec spec, std::uint64_t tag,
                                                                                 Instant now, Step& step) {
    if (!coordinator_) return bacnet::fail(Error::encoding("coordinator is unavailable for client transaction"));
    if (spec.segments.empty()) spec.segments.emplace_back();
    Peer& p = peer(spec.peer);
    const auto of_service = [&](const auto& q) { return q->service == spec.service_choice; };
    auto queue = std::ranges::find_if(p.queues, of_service);
    if (queue == p.queues.end()) {
        // Nothing of its service waits for the peer: it may go now.
        auto lease = reserve_for(spec, now);
        if (lease) {
            auto id = open(p, std::move(spec), *lease, now, step, options_.retries);
            if (!id) return bacnet::fail(std::move(id.error()));
            return std::optional<Id>(*id);
        }
        if (!waits_for(lease.error())) {
            // The entry may have been made just above for this request alone.
            drop_if_idle(p);
            return bacnet::fail(refused_lease(lease.error()));
        }
        // Allocated on its own because `waiting_` and the timer set keep its address while the
        // peer's list of queues grows and shrinks.
        auto made = std::make_unique<Queue>();
        made->peer = &p;
        made->service = spec.service_choice;
        // Reads the request's addresses, so it must come before the request is moved into the
        // queue.
        refused(*made, spec, lease.error());
        p.queues.push_back(std::move(made));
        queue = p.queues.end() - 1;
    }
    Queue& q = **queue;
    // Its own time-out: as long as its transmissions would wait for answers.
    const auto allowed = time_out(options_.retries);
    BACNET_LOG(debug, log_target, "Waiting for an invoke ID", ("tag", tag), ("all_leased", q.all_leased));
    q.waiting.push_back(Waiting{tag, arrivals_++, std::move(spec), later(now, allowed), allowed});
    // `cancel_waiting` erases through this iterator, so the list has to keep iterators valid while
    // other entries come and go.
    waiting_[tag] = {&q, std::prev(q.waiting.end())};
    // A later arrival leaves the head, and so the timer, as it was.
    if (q.waiting.size() == 1) arm(q);
    return std::optional<Id>();
}

// The first transmission counts too: with an APDU time-out of 3 s and 3 retries, 4 waits make 12
// s.
TransactionClock::duration ConfirmedRequester::time_out(std::uint8_t retries) const noexcept {
    return times(options_.apdu_timeout, static_cast<TransactionClock::rep>(retries) + 1);
}

// Without such a function the answer is no, and the guard then holds identifiers against late
// Complex-ACKs of the same service.
bool ConfirmedRequester::names_request(const RequestSpec& spec) const {
    return options_.answer_matcher.names_request && options_.answer_matcher.names_request(spec.service_choice);
}

// Only reads the request, so a refused one can be queued whole and tried again later. Server
// notifications accept just a SimpleAck, since `expects_complex_ack` stays false; client requests
// accept either kind.
std::expected<LeaseToken, ReserveError> ConfirmedRequester::reserve_for(const RequestSpec& spec, Instant now) {
    return coordinator_->reserve(
        LeaseMetadata{
            .peer = spec.peer,
            .local_server = options_.server_notifications,
            .segmented_request = spec.segments.size() > 1,
            .service_choice = spec.service_choice,
            .accepts_any_ack = !options_.server_notifications,
            .answer_names_request = names_request(spec),
            .router = spec.router,
        },
        now);
}

// Takes over the lease: it either passes to the new transaction or is given back here. `retries`
// is a parameter because a request that waited may have fewer left than the options allow.
Result<ConfirmedRequester::Id> ConfirmedRequester::open(Peer& p, RequestSpec spec, LeaseToken lease, Instant now,
                                                       Step& step, std::uint8_t retries) {
    // `free` tells whether the identifier was absent from the peer's table. The slot is claimed
    // empty and filled a few lines on, before anything can look it up.
    auto [slot, free] = p.transactions.try_emplace(lease.invoke_id, nullptr);
    if (!free) {
        // The coordinator leased an identifier this table still holds: keep
        // the transaction that has it.
        coordinator_->cancel(lease);
        drop_if_idle(p);
        return bacnet::fail(Error::encoding("coordinator reserved an invoke ID already pending"));
    }
    auto owned = std::make_unique<Transaction>(
        Transaction{.id = lease, .spec = std::move(spec), .peer = &p, .retries = retries});
    Transaction& t = *owned;
    slot->second = &t;
    transactions_.emplace(lease.generation, std::move(owned));

    if (t.segmented_request()) {
        t.phase = Transaction::Phase::SendingSegments;
        t.sender.emplace(t.spec.segments.size(), SegmentSenderOptions{
                                                     .segment_timeout = options_.segment_timeout,
                                                     .retries = retries,
                                                     .window_size = options_.proposed_window_size,
                                                 });
        carry_out(step, t, t.sender->start(now), now);
    } else {
        send_to_peer(step, t, 0);
        // A retransmission sends these same octets, with the same invoke identifier, without
        // encoding the request again.
        t.request = step.send.back().apdu;
        arm(t, await_answer(now));
    }
    return lease;
}

// Stops at the first head with time left, since later arrivals give up later. The reason given
// comes from the queue's latest refusal.
void ConfirmedRequester::give_up_due(Queue& q, Step& step, Instant now) {
    while (!q.waiting.empty() && now >= q.waiting.front().give_up_at) {
        Waiting& w = q.waiting.front();
        BACNET_LOG(debug, log_target, "No safe invoke ID came within the request's time-out", ("tag", w.tag));
        step.gave_up.push_back(GaveUp{w.tag, never_sent(w.allowed, q.all_leased, q.shared)});
        // Done while `w` still exists; the next line destroys it.
        waiting_.erase(w.tag);
        q.waiting.pop_front();
    }
}

// Records why the head could not start. SharedRouter counts as all leased: there is no moment to
// wait for, just the end of some request.
void ConfirmedRequester::refused(Queue& q, const RequestSpec& spec, const ReserveError& error) {
    q.all_leased = error.kind() != ReserveError::Kind::Guarded;
    q.ready_at = q.all_leased ? std::nullopt : std::optional<Instant>(error.ready_at());
    q.shared = error.shared();
    if (!q.shared) return;
    const auto address = address_of(spec);
    if (!address) return;
    std::vector<CanonicalPeer>& peers = shared_waits_[*address];
    // Listed once per address, however many of the peer's queues were refused. `freed_address`
    // looks here to find whom to wake.
    if (std::ranges::find(peers, spec.peer) == peers.end()) peers.push_back(spec.peer);
}

// The end of a request to one MAC may free an identifier for other peers sharing it, so all peers
// refused on that account are marked for serving.
void ConfirmedRequester::freed_address(const RequestSpec& spec) {
    const auto address = address_of(spec);
    if (!address) return;
    const auto it = shared_waits_.find(*address);
    if (it == shared_waits_.end()) return;
    for (const CanonicalPeer& key : it->second) {
        // Peers are kept by key, not by address, as one may have been dropped since it was
        // refused.
        const auto p = peers_.find(key);
        if (p == peers_.end() || p->second.queues.empty() || p->second.freed) continue;
        p->second.freed = true;
        freed_.push_back(&p->second);
    }
    // The whole entry goes; a peer that is refused again on its next try is listed anew by
    // `refused`.
    shared_waits_.erase(it);
}

// With `only` set, a timer woke one queue and no other is touched; with null, an identifier came
// free and all queues of the peer are tried. First the overdue requests give up, then the heads
// are tried, and last the queues are removed or given a new timer.
void ConfirmedRequester::serve(Peer& p, Queue* only, Step& step, Instant now) {
    // The queues looked at, and of them those still open: one whose head
    // may not start leaves the pass.
    boost::container::small_vector<Queue*, 4> looked;
    if (only) {
        looked.push_back(only);
    } else {
        for (const auto& q : p.queues) looked.push_back(q.get());
    }
    boost::container::small_vector<Queue*, 4> candidates;
    for (Queue* q : looked) {
        give_up_due(*q, step, now);
        // Woken by its timer before the held identifier comes free, nothing
        // has changed for it.
        if (!only || !q->ready_at || now >= *q->ready_at) candidates.push_back(q);
    }
    while (!candidates.empty()) {
        // The head that came first, of the queues still open.
        auto next = candidates.end();
        // Heads are compared across services, so identifiers go to the longest waiting. With heads
        // 4 and 2, the one numbered 2 is tried first; if it is guarded its queue leaves the pass
        // and 4 still gets its turn.
        for (auto it = candidates.begin(); it != candidates.end(); ++it) {
            if ((*it)->waiting.empty()) continue;
            if (next == candidates.end() || (*it)->waiting.front().order < (*next)->waiting.front().order) next = it;
        }
        if (next == candidates.end()) break;
        Queue& q = **next;
        Waiting& w = q.waiting.front();
        ++waiting_attempts_;
        auto lease = reserve_for(w.spec, now);
        if (!lease && waits_for(lease.error())) {
            refused(q, w.spec, lease.error());
            // Every identifier of the peer leased: nothing else can start.
            if (q.all_leased) break;
            // Only this service is guarded, so the other queues stay in the pass.
            candidates.erase(next);
            continue;
        }
        const std::uint64_t tag = w.tag;
        // Moved out before `pop_front` destroys the entry.
        RequestSpec spec = std::move(w.spec);
        // What is left of its time-out: as many transmissions as fit, one at
        // least, each with the whole APDU time-out for its answer.
        const auto left = w.give_up_at - now;
        const auto timeout = options_.apdu_timeout;
        // A part of a time-out counts as a whole transmission: with 7 s left and a time-out of 3
        // s, 2 and a remainder make 3 transmissions, hence 2 retries; exactly 6 s make 2, hence 1
        // retry. A zero time-out would divide by zero and is counted as one transmission.
        const auto fit = timeout > TransactionClock::duration::zero()
                             ? left / timeout + (left % timeout != TransactionClock::duration::zero() ? 1 : 0)
                             : TransactionClock::rep{1};
        // Clamped in the wide type before it is narrowed to eight bits, so a very long time left
        // cannot wrap to a small number.
        const auto retries = static_cast<std::uint8_t>(
            std::clamp<TransactionClock::rep>(fit - 1, 0, static_cast<TransactionClock::rep>(options_.retries)));
        waiting_.erase(tag);
        q.waiting.pop_front();
        // That moment belonged to the request that has just left; the new head is tried without
        // it.
        q.ready_at.reset();
        if (!lease) {
            step.gave_up.push_back(GaveUp{tag, refused_lease(lease.error())});
            continue;
        }
        // Should `open` fail, it may try to drop the peer, but the queue just popped is still in
        // the peer's list, so `p` survives the pass.
        auto id = open(p, std::move(spec), *lease, now, step, retries);
        if (id) {
            step.started.push_back(Started{tag, *id});
        } else {
            step.gave_up.push_back(GaveUp{tag, std::move(id.error())});
        }
    }
    // Left until the pass is over, because both lists hold plain pointers that removing a queue
    // would leave dangling.
    for (Queue* q : looked) {
        if (q->waiting.empty()) {
            remove_queue(*q);
        } else {
            arm(*q);
        }
    }
    // Comes last, as it may destroy `p`.
    drop_if_idle(p);
}

void ConfirmedRequester::serve_freed(Step& step, Instant now) {
    // Serving one peer frees nothing of another's.
    while (!freed_.empty()) {
        Peer& p = *freed_.back();
        freed_.pop_back();
        // Cleared before serving: while it is set, `drop_if_idle` would refuse to drop the peer,
        // and a later end could not put it in the list again.
        p.freed = false;
        serve(p, nullptr, step, now);
    }
}

// Sends the segments named by the step, none when the range is empty, then follows the sender's
// state into the timer. A failure is handled last because `deliver` destroys `t`.
void ConfirmedRequester::carry_out(Step& step, Transaction& t, const SegmentSender::Step& sent, Instant now) {
    for (std::size_t i = sent.send_from; i < sent.send_to; ++i) send_to_peer(step, t, i);
    // A new window, or the same one waited for afresh.
    if (t.sender->active()) arm(t, t.sender->deadline());
    if (sent.done) {
        // Every segment is acknowledged: the answer is awaited, with no
        // retransmission.
        t.phase = Transaction::Phase::AwaitingResponse;
        t.sender.reset();
        // Set directly and not through `await_answer`: nothing is sent at this point, so no
        // `on_sent` would come to start the wait.
        arm(t, later(now, options_.apdu_timeout));
    } else if (sent.failed) {
        deliver(step, t,
                *sent.failed == SegmentSender::Failure::TimedOut
                    ? bacnet::fail(Error::abort(AbortReason::TSM_TIMEOUT))
                    : bacnet::fail(Error::segmentation("too many negative SegmentAck retransmissions")),
                LeaseEnd::Release, now);
    }
}

void ConfirmedRequester::carry_out(Step& step, Transaction& t, SegmentReassembly::Step assembled, Instant now) {
    const std::uint8_t invoke_id = t.id.invoke_id;
    // Sent before the outcome is delivered, so the device learns that its last segment arrived.
    if (assembled.ack) {
        const auto& ack = *assembled.ack;
        step.send.push_back(
            Send{t.id, encode_small(Apdu{SegmentAck{ack.negative, false, invoke_id, ack.sequence, ack.window}}), true});
    }
    // The device and the requester get the same reason.
    if (assembled.abort) {
        abort_to_source(step, invoke_id, *assembled.abort);
        deliver(step, t, ConfirmedResponse{abort_of(*assembled.abort)}, LeaseEnd::Release, now, assembled.why);
    } else if (assembled.timed_out) {
        deliver(step, t, bacnet::fail(Error::abort(AbortReason::TSM_TIMEOUT)), LeaseEnd::Release, now,
                assembled.why);
    } else if (assembled.complete) {
        BACNET_LOG(debug, log_target, "Reassembled segmented ComplexAck", ("invoke_id", invoke_id),
                   ("segments", t.reassembly->received()), ("bytes", assembled.complete->size()));
        // The joined message is held in the step, apart from the reassembly, so it outlives the
        // transaction that `deliver` destroys.
        deliver(step, t, ConfirmedResponse{ConfirmedResponse::ComplexAck{std::move(*assembled.complete)}},
                LeaseEnd::Complete, now);
    }
}

// Besides being admitted, the PDU must end the lease or not, as the caller expects, and the lease
// must be this transaction's: the coordinator is shared, and its view of the identifier could
// differ from this table's.
bool ConfirmedRequester::admitted(const CanonicalPeer& from, const Apdu& apdu, const Transaction& t, bool terminal) {
    if (!coordinator_) return false;
    const AdmitResult result = coordinator_->admit(from, apdu);
    const AdmitResult::Admitted* admitted = result.admitted();
    return admitted && admitted->terminal == terminal && admitted->token == t.id;
}

ConfirmedRequester::Step ConfirmedRequester::on_apdu(const CanonicalPeer& from, const Apdu& apdu, Instant now) {
    Step step;
    // Requests fall through all the branches and change nothing.
    std::visit(
        [&](const auto& p) {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, SimpleAck>) {
                on_terminal(step, from, apdu, p.invoke_id, ConfirmedResponse{ConfirmedResponse::SimpleAck{}}, now);
            } else if constexpr (std::is_same_v<P, ComplexAck>) {
                if (p.segmented) {
                    on_segmented_ack(step, from, p, apdu, now);
                } else {
                    on_terminal(step, from, apdu, p.invoke_id,
                                ConfirmedResponse{ConfirmedResponse::ComplexAck{p.service_ack}}, now);
                }
            } else if constexpr (std::is_same_v<P, ErrorPdu>) {
                on_terminal(step, from, apdu, p.invoke_id,
                            ConfirmedResponse{ConfirmedResponse::Error{p.error_class, p.error_code}}, now);
            } else if constexpr (std::is_same_v<P, Reject>) {
                on_terminal(step, from, apdu, p.invoke_id, ConfirmedResponse{ConfirmedResponse::Reject{p.reject_reason}},
                            now);
            } else if constexpr (std::is_same_v<P, Abort>) {
                on_abort(step, from, p, apdu, now);
            } else if constexpr (std::is_same_v<P, SegmentAck>) {
                on_segment_ack(step, from, p, apdu, now);
            }
        },
        apdu);
    // Waiting requests start only after the handler has returned, because starting them changes
    // the tables it was working on.
    serve_freed(step, now);
    return step;
}

// Without a matcher the answer is no, and an acknowledgment is judged by its identifier and
// service alone.
bool ConfirmedRequester::answers_another(const Transaction& t, std::span<const std::uint8_t> ack) const {
    if (!options_.answer_matcher.answers) return false;
    if (t.spec.segments.size() == 1) {
        return !options_.answer_matcher.answers(t.spec.service_choice, t.spec.segments.front().span(), ack);
    }
    // The matcher needs the request in one piece, so a segmented one is joined first; the usual
    // single segment is passed without a copy.
    std::vector<std::uint8_t> request;
    for (const Bytes& segment : t.spec.segments) request.insert(request.end(), segment.begin(), segment.end());
    return !options_.answer_matcher.answers(t.spec.service_choice, request, ack);
}

void ConfirmedRequester::note_late(const CanonicalPeer& from, std::uint8_t invoke_id, Instant now) {
    if (coordinator_) coordinator_->note_late_answer(from, invoke_id, now);
}

void ConfirmedRequester::answered_another(Transaction& t, const CanonicalPeer& from, std::span<const std::uint8_t> ack,
                                          Instant now) {
    note_late(from, t.id.invoke_id, now);
    if (options_.answer_matcher.describe) t.answered_for = options_.answer_matcher.describe(t.spec.service_choice, ack);
    // Must not stay empty: `on_timer` reads an empty text as no such answer having come, and would
    // report a plain time-out.
    if (t.answered_for.empty()) t.answered_for = "an answer that names something else";
}

void ConfirmedRequester::on_terminal(Step& step, const CanonicalPeer& from, const Apdu& apdu, std::uint8_t invoke_id,
                                     ConfirmedResponse response, Instant now) {
    Transaction* t = find(invoke_id, from);
    // With nothing pending the PDU gets no reply; the coordinator is told, since it may show a
    // peer that answers late or twice.
    if (!t) {
        note_late(from, invoke_id, now);
        return;
    }
    // Comes before the check for an open reassembly, so a stray acknowledgment cannot break an
    // answer that is arriving. Another service's acknowledgment is left to the checks below.
    if (const auto* ack = std::get_if<ComplexAck>(&apdu);
        ack && ack->service_choice == t->spec.service_choice && answers_another(*t, ack->service_ack.span())) {
        // A late answer to an earlier request on this invoke identifier:
        // this one goes on waiting for its own.
        BACNET_LOG(debug, log_target, "Ignoring an acknowledgment that answers another request",
                   ("invoke_id", invoke_id));
        answered_another(*t, from, ack->service_ack.span(), now);
        step.note = Note::AnswersAnotherRequest;
        return;
    }
    const bool is_reject = std::holds_alternative<ConfirmedResponse::Reject>(response.value);
    if (t->reassembly) {
        // The terminal is claimed, so no later one is admitted, and the
        // reassembly it broke into is aborted.
        if (coordinator_) (void)coordinator_->admit(from, apdu);
        BACNET_LOG(debug, log_target, "Aborting reassembly on a terminal response", ("invoke_id", invoke_id));
        abort_to_source(step, invoke_id, AbortReason::INVALID_APDU_IN_THIS_STATE);
        deliver(step, *t, ConfirmedResponse{abort_of(AbortReason::INVALID_APDU_IN_THIS_STATE)}, LeaseEnd::Release, now);
        return;
    }
    // A Reject is let through, as a device may turn a request down before it has all of it.
    // Acknowledgments and errors cannot rightly come before the last segment has gone.
    if (!is_reject && t->before_final_segment()) {
        // An answer before the request was whole.
        if (coordinator_) (void)coordinator_->admit(from, apdu);
        abort_to_source(step, invoke_id, AbortReason::INVALID_APDU_IN_THIS_STATE);
        deliver(step, *t, ConfirmedResponse{abort_of(AbortReason::INVALID_APDU_IN_THIS_STATE)}, LeaseEnd::Release, now);
        return;
    }
    if (!coordinator_) return;
    const AdmitResult result = coordinator_->admit(from, apdu);
    // The transaction and its timer are left untouched, so the right answer can still arrive.
    if (const auto* mismatch = result.as<AdmitResult::ServiceMismatch>()) {
        BACNET_LOG(warn, log_target, "Ignoring acknowledgment labelled for a different confirmed service",
                   ("invoke_id", invoke_id), ("expected", mismatch->lease_service.value),
                   ("observed", mismatch->pdu_service.value));
        step.note = Note::ServiceMismatch;
        return;
    }
    const AdmitResult::Admitted* admitted = result.admitted();
    // Anything the coordinator does not admit as the end of this very lease is dropped without a
    // reply, and the request goes on waiting.
    if (!admitted || !admitted->terminal || admitted->token != t->id) return;
    deliver(step, *t, std::move(response), LeaseEnd::Complete, now);
}

void ConfirmedRequester::on_abort(Step& step, const CanonicalPeer& from, const Abort& abort, const Apdu& apdu,
                                  Instant now) {
    if (!abort.sent_by_server) {
        BACNET_LOG(debug, log_target, "Ignoring Abort PDU with server=FALSE", ("invoke_id", abort.invoke_id));
        return;
    }
    Transaction* t = find(abort.invoke_id, from);
    if (!t) {
        note_late(from, abort.invoke_id, now);
        return;
    }
    // No phase is checked: an Abort from the device ends a request that is still being sent,
    // waiting, or receiving its answer.
    if (!admitted(from, apdu, *t, true)) return;
    deliver(step, *t, ConfirmedResponse{ConfirmedResponse::Abort{abort.abort_reason}}, LeaseEnd::Complete, now);
}

// The checks run from the least to the most costly for the transaction: unknown identifier, other
// service, the rest of a held-back window, a segment that cannot open a response, then admission.
// Only after those is any room claimed.
void ConfirmedRequester::on_segmented_ack(Step& step, const CanonicalPeer& from, const ComplexAck& ack,
                                          const Apdu& apdu, Instant now) {
    Transaction* t = find(ack.invoke_id, from);
    if (!t) {
        note_late(from, ack.invoke_id, now);
        abort_to_source(step, ack.invoke_id, AbortReason::INVALID_APDU_IN_THIS_STATE);
        return;
    }
    if (ack.service_choice != t->spec.service_choice) {
        // Each segment names the service it answers: this one answers
        // another request, which has no say in this one.
        BACNET_LOG(debug, log_target, "Ignoring a segment of a ComplexAck labelled for a different service",
                   ("invoke_id", ack.invoke_id), ("expected", t->spec.service_choice.value),
                   ("observed", ack.service_choice.value));
        step.note = Note::ServiceMismatch;
        return;
    }
    // A segment without a sequence number is taken as the first.
    const std::uint8_t sequence = ack.sequence_number.value_or(0);
    if (!t->reassembly && t->first_segment_held_back && sequence != 0) {
        // The rest of the window whose first segment found no room.
        BACNET_LOG(debug, log_target, "Discarding a segment beyond one held back", ("invoke_id", ack.invoke_id),
                   ("seq", sequence));
        return;
    }
    if (!t->reassembly) {
        // A response can be opened by segment 0 alone, and only once the request is whole; a later
        // segment with nothing open has no beginning to be joined to.
        if (!options_.segmented_responses_accepted || sequence != 0 || t->before_final_segment()) {
            const AbortReason reason = sequence == 0 && !options_.segmented_responses_accepted
                                           ? AbortReason::SEGMENTATION_NOT_SUPPORTED
                                           : AbortReason::INVALID_APDU_IN_THIS_STATE;
            abort_to_source(step, ack.invoke_id, reason);
            deliver(step, *t, ConfirmedResponse{abort_of(AbortReason::INVALID_APDU_IN_THIS_STATE)},
                    LeaseEnd::Release, now);
            return;
        }
    }
    if (!admitted(from, apdu, *t, false)) return;
    // Four segment time-outs without a segment end the reassembly: 8 s for a time-out of 2 s.
    const auto segment_wait = times(options_.segment_timeout, 4);
    if (!t->reassembly) {
        auto opened = SegmentReassembly::open(ack.proposed_window_size.value_or(1),
                                              SegmentReassemblyOptions{
                                                  .duplicate_policy = DuplicateNak::keeps_window,
                                                  .acknowledge_first = true,
                                                  .max_segments = options_.max_response_segments,
                                                  .segment_wait = segment_wait,
                                              },
                                              now);
        if (!opened) {
            BACNET_LOG(warn, log_target, "Rejecting segmented ComplexAck with invalid proposed window size",
                       ("invoke_id", ack.invoke_id), ("window_size", ack.proposed_window_size.value_or(1)));
            abort_to_source(step, ack.invoke_id, opened.error());
            deliver(step, *t, ConfirmedResponse{abort_of(opened.error())}, LeaseEnd::Release, now);
            return;
        }
        // The response has begun: the request's segments are over.
        t->sender.reset();
        // Set even when the segment finds no room below. With the sender gone, `on_timer` then
        // falls through to the held-back case.
        t->phase = Transaction::Phase::ReceivingSegments;
        // The need is what an empty reassembly takes at once plus what this segment adds to it.
        if (!make_room(step, *t, opened->held() + opened->growth(sequence, ack.service_ack.size()), now)) {
            // Nothing of it is kept: its device sends it again, by when
            // the reassemblies under way may have made room.
            BACNET_LOG(debug, log_target, "Holding back a segmented ComplexAck until there is room for it",
                       ("invoke_id", ack.invoke_id), ("held", reassembly_octets_));
            t->first_segment_held_back = true;
            // The same wait as for an open reassembly. The one just opened is thrown away, and a
            // repeated first segment runs through all of this again.
            arm(*t, later(now, segment_wait));
            return;
        }
        t->first_segment_held_back = false;
        t->reassembly = std::make_unique<SegmentReassembly>(std::move(*opened));
        // Numbers rise with each reassembly, so the last in the set is the latest begun, which
        // `make_room` relies on.
        t->reassembly_order = reassemblies_begun_++;
        reassembly_order_.emplace(t->reassembly_order, t->id.generation);
        reassembly_octets_ += t->reassembly->held();
    } else if (t->reassembly->expects(sequence) && !make_room(step, *t, t->reassembly->growth(sequence, ack.service_ack.size()), now)) {
        // Reached only for the segment that is next in order; duplicates and segments after a gap
        // are not stored and need no room.
        BACNET_LOG(debug, log_target, "Holding back a segment until there is room for it",
                   ("invoke_id", ack.invoke_id), ("seq", sequence), ("held", reassembly_octets_));
        t->reassembly->hold_back(now);
        arm(*t, t->reassembly->deadline());
        return;
    }
    // The growth has to be added after each segment, because `close_reassembly` takes off all that
    // is held by then.
    const std::size_t before = t->reassembly->held();
    SegmentReassembly::Step assembled = t->reassembly->on_segment(sequence, ack.more_follows, ack.service_ack, now);
    reassembly_octets_ += t->reassembly->held() - before;
    arm(*t, t->reassembly->deadline());
    // Can be told only now, since the matcher needs the whole acknowledgment.
    if (assembled.complete && answers_another(*t, assembled.complete->span())) {
        // Naming another request: dropped, and the answer is awaited afresh.
        BACNET_LOG(debug, log_target, "Discarding reassembled ComplexAck that answers another request",
                   ("invoke_id", ack.invoke_id));
        answered_another(*t, from, assembled.complete->span(), now);
        // Only the acknowledgment is passed on, so the device counts its message as delivered
        // while the request does not end.
        if (assembled.ack) carry_out(step, *t, SegmentReassembly::Step{.ack = assembled.ack}, now);
        close_reassembly(*t);
        t->phase = Transaction::Phase::AwaitingResponse;
        // Nothing is sent at once; when this wait runs out, an unsegmented request with retries
        // left goes out again.
        arm(*t, later(now, options_.apdu_timeout));
        step.note = Note::AnswersAnotherRequest;
        return;
    }
    carry_out(step, *t, std::move(assembled), now);
}

void ConfirmedRequester::on_segment_ack(Step& step, const CanonicalPeer& from, const SegmentAck& ack,
                                        const Apdu& apdu, Instant now) {
    if (!ack.sent_by_server) {
        BACNET_LOG(debug, log_target, "Ignoring SegmentAck with server=FALSE", ("invoke_id", ack.invoke_id));
        return;
    }
    Transaction* t = find(ack.invoke_id, from);
    if (!t) {
        note_late(from, ack.invoke_id, now);
        BACNET_LOG(debug, log_target, "Aborting SegmentAck received while idle", ("invoke_id", ack.invoke_id));
        abort_to_source(step, ack.invoke_id, AbortReason::INVALID_APDU_IN_THIS_STATE);
        return;
    }
    // A device that is already sending its answer has no request segments left to acknowledge, so
    // the exchange is broken off on both sides.
    if (t->reassembly) {
        BACNET_LOG(debug, log_target, "Aborting reassembly on an unexpected SegmentAck", ("invoke_id", ack.invoke_id));
        abort_to_source(step, ack.invoke_id, AbortReason::INVALID_APDU_IN_THIS_STATE);
        deliver(step, *t, ConfirmedResponse{abort_of(AbortReason::INVALID_APDU_IN_THIS_STATE)}, LeaseEnd::Release, now);
        return;
    }
    // The sender is finished, or the request was never segmented: a repeated acknowledgment must
    // not end a request that still waits for its answer.
    if (!t->sender || !t->sender->active()) {
        BACNET_LOG(debug, log_target, "Discarding duplicate SegmentAck for an outstanding transaction",
                   ("invoke_id", ack.invoke_id));
        return;
    }
    if (!admitted(from, apdu, *t, false)) return;
    carry_out(step, *t, t->sender->on_segment_ack(ack.sequence_number, ack.negative_ack, ack.actual_window_size, now),
              now);
}

// The order matters: a sender or an open reassembly owns the deadline, and only when neither
// exists does the expiry concern the answer itself.
void ConfirmedRequester::on_timer(Step& step, Transaction& t, Instant now) {
    if (t.sender) {
        carry_out(step, t, t.sender->on_deadline(now), now);
        return;
    }
    if (t.reassembly) {
        carry_out(step, t, t.reassembly->on_deadline(now), now);
        return;
    }
    if (t.first_segment_held_back) {
        deliver(step, t, bacnet::fail(Error::abort(AbortReason::TSM_TIMEOUT)), LeaseEnd::Release, now,
                "no room to take its first segment came while its device sent it");
        return;
    }
    // With 3 retries an unsegmented request goes out four times in all. A segmented one is not
    // repeated once all its segments are acknowledged, and its first expiry here ends it.
    if (!t.segmented_request() && t.attempt < t.retries) {
        ++t.attempt;
        BACNET_LOG(debug, log_target, "APDU timeout, retrying confirmed request", ("invoke_id", t.id.invoke_id),
                   ("attempt", t.attempt), ("max_retries", t.retries));
        step.send.push_back(Send{t.id, t.request, false, t.attempt});
        arm(t, await_answer(now));
        return;
    }
    // The error states the time really spent: after 2 retransmissions with a time-out of 3 s,
    // `time_out(2)` gives 9 s.
    if (!t.answered_for.empty()) {
        // The device did answer, every time for something else.
        Error error = Error::timeout(time_out(t.attempt),
                                     fmt::format("the device answered only for another request ({})", t.answered_for));
        deliver(step, t, bacnet::fail(std::move(error)), LeaseEnd::Release, now);
        return;
    }
    deliver(step, t, bacnet::fail(Error::abort(AbortReason::TSM_TIMEOUT)), LeaseEnd::Release, now);
}

ConfirmedRequester::Step ConfirmedRequester::on_deadline(Instant now) {
    Step step;
    // Collected first: a timer's step may end its transaction, or arm
    // another timer.
    boost::container::small_vector<Id, 8> due;
    // A timer armed again for a moment already past waits for the next call, so even a zero
    // time-out cannot keep this one from returning.
    for (auto it = deadlines_.begin(); it != deadlines_.end() && it->first <= now; ++it) {
        due.push_back(transactions_.at(it->second)->id);
    }
    for (const Id id : due) {
        // Looked up by Id, so one that has ended since it was collected is passed over.
        if (Transaction* t = find(id)) on_timer(step, *t, now);
    }
    // Collected after the transactions' timers have run; those only mark peers as freed, so no
    // queue has been removed in between.
    boost::container::small_vector<Queue*, 8> queues;
    for (auto it = queue_timers_.begin(); it != queue_timers_.end() && it->first <= now; ++it) {
        queues.push_back(it->second);
    }
    // Serving a queue may remove that queue, never another.
    for (Queue* q : queues) serve(*q->peer, q, step, now);
    // Comes after the due queues, since serving a freed peer may remove queues whose addresses
    // were collected above.
    serve_freed(step, now);
    return step;
}

}  // namespace bacnet
