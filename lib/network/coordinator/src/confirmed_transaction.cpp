#include "bacnet/network/confirmed_transaction.hpp"

#include "bacnet/log.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

namespace bacnet {
namespace {

constexpr std::string_view log_target = "bacnet::transactions";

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

// `wait` after `now`; one past the clock's range never comes.
TransactionClock::time_point later(TransactionClock::time_point now, TransactionClock::duration wait) {
    return wait >= TransactionClock::time_point::max() - now ? TransactionClock::time_point::max() : now + wait;
}

}  // namespace

// --- SegmentSender --------------------------------------------------------------

SegmentSender::SegmentSender(std::size_t total, SegmentSenderOptions options) noexcept
    : total_(std::max<std::size_t>(total, 1)), options_(options), window_size_(clamp_window(options.window_size)) {}

SegmentSender::Step SegmentSender::start(Instant now) {
    started_ = true;
    ended_ = false;
    window_ = {0, 0};
    return send_window(now);
}

SegmentSender::Step SegmentSender::send_window(Instant now) {
    window_.end = std::min(window_.start + window_size_, total_);
    deadline_ = now + options_.segment_timeout;
    return Step{.send_from = window_.start, .send_to = window_.end};
}

SegmentSender::Step SegmentSender::end(std::optional<Failure> failure) {
    ended_ = true;
    return Step{.done = !failure, .failed = failure};
}

SegmentSender::Step SegmentSender::on_segment_ack(std::uint8_t sequence, bool negative, std::uint8_t actual_window,
                                                  Instant now) {
    if (!active()) return {};
    const auto next = window_.next_start(sequence, negative, options_.nak_before_window);
    if (!next) {
        BACNET_LOG(debug, log_target, "Ignoring SegmentAck outside current send window", ("seq", sequence),
                   ("negative", negative), ("window_start", window_.start), ("window_end", window_.end));
        // The peer is there, still answering an earlier window.
        if (options_.stray_ack_restarts_wait) deadline_ = now + options_.segment_timeout;
        return {};
    }
    window_size_ = clamp_window(actual_window);
    if (negative && *next == window_.start) {
        // Nothing of the window arrived: it goes again, as often as allowed.
        if (++negative_in_row_ > options_.max_negative_acks) return end(Failure::TooManyNegativeAcks);
    } else {
        negative_in_row_ = 0;
    }
    window_.start = *next;
    attempt_ = 0;
    if (window_.start >= total_) return end(std::nullopt);
    return send_window(now);
}

SegmentSender::Step SegmentSender::on_deadline(Instant now) {
    if (!active() || now < deadline_) return {};
    if (++attempt_ > options_.retries) return end(Failure::TimedOut);
    BACNET_LOG(warn, log_target, "Retransmitting segmented request window", ("attempt", attempt_));
    return send_window(now);
}

// --- SegmentReassembly ----------------------------------------------------------

std::expected<SegmentReassembly, AbortReason> SegmentReassembly::open(std::uint8_t window,
                                                                      SegmentReassemblyOptions options, Instant now) {
    if (!valid_window_size(window)) return std::unexpected(AbortReason::WINDOW_SIZE_OUT_OF_RANGE);
    return SegmentReassembly(window, options, now);
}

SegmentReassembly::SegmentReassembly(std::uint8_t window, SegmentReassemblyOptions options, Instant now)
    : window_{.window_size = window}, options_(options), deadline_(now + options.segment_wait) {}

SegmentReassembly::Step SegmentReassembly::end_with(AbortReason reason) {
    ended_ = true;
    return Step{.abort = reason};
}

SegmentReassembly::Step SegmentReassembly::on_segment(std::uint8_t sequence, bool more_follows, Bytes octets,
                                                      Instant now) {
    if (ended_) return {};
    deadline_ = now + options_.segment_wait;
    if (!window_.is_next(sequence)) {
        using OutOfOrder = SegmentReceiveWindow::OutOfOrder;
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
        return Step{.ack = Ack{window_.last_received, true, window_.window_size}};
    }
    if (received_ >= options_.max_segments) {
        BACNET_LOG(warn, log_target, "Segmented message exceeds reassembly capacity, aborting",
                   ("accepted", received_), ("limit", options_.max_segments));
        return end_with(AbortReason::BUFFER_OVERFLOW);
    }
    if (auto stored = segments_.receive(sequence, std::move(octets)); !stored) {
        BACNET_LOG(warn, log_target, "Rejecting oversized segment", ("error", stored.error()));
        return end_with(AbortReason::BUFFER_OVERFLOW);
    }
    const bool first = received_ == 0;
    ++received_;
    Step step;
    if (window_.accept_next(sequence, more_follows, first && options_.acknowledge_first)) {
        step.ack = Ack{sequence, false, window_.window_size};
    }
    if (!more_follows) {
        auto joined = segments_.reassemble(received_);
        if (!joined) return end_with(AbortReason::BUFFER_OVERFLOW);  // in-order acceptance leaves no hole
        ended_ = true;
        step.complete = std::move(*joined);
    }
    return step;
}

SegmentReassembly::Step SegmentReassembly::on_deadline(Instant now) {
    if (ended_ || now < deadline_) return {};
    ended_ = true;
    return Step{.timed_out = true};
}

// --- ConfirmedRequester ---------------------------------------------------------

struct ConfirmedRequester::Transaction {
    enum class Phase : std::uint8_t { SendingSegments, AwaitingResponse, ReceivingSegments };

    Id id;
    RequestSpec spec;
    // The unsegmented request as it went out, for its retransmissions.
    Bytes request{};
    Phase phase = Phase::AwaitingResponse;
    std::optional<SegmentSender> sender{};
    // Held apart: a reassembly keeps room for every segment of a message,
    // which an unsegmented answer, the usual one, never needs.
    std::unique_ptr<SegmentReassembly> reassembly{};
    std::uint8_t attempt = 0;
    Instant deadline{};

    bool segmented_request() const noexcept { return spec.segments.size() > 1; }
    // A segmented request whose last segment has not gone out: nothing may
    // answer it yet.
    bool before_final_segment() const noexcept {
        return phase == Phase::SendingSegments && !(sender && sender->final_segment_sent());
    }
};

ConfirmedRequester::ConfirmedRequester(RequesterOptions options,
                                       std::shared_ptr<OutboundTransactionCoordinator> coordinator)
    : options_(options), coordinator_(std::move(coordinator)) {
    active_.reserve(16);
}

ConfirmedRequester::~ConfirmedRequester() { cancel_all(); }

ConfirmedRequester::Transaction* ConfirmedRequester::find(std::uint8_t invoke_id, const CanonicalPeer& from) {
    Transaction* t = slots_[invoke_id].get();
    return t && t->spec.peer == from ? t : nullptr;
}

ConfirmedRequester::Transaction* ConfirmedRequester::find(Id id) {
    Transaction* t = slots_[id.invoke_id].get();
    return t && t->id == id ? t : nullptr;
}

bool ConfirmedRequester::is_pending(Id transaction) const noexcept {
    const Transaction* t = slots_[transaction.invoke_id].get();
    return t && t->id == transaction;
}

const CanonicalPeer* ConfirmedRequester::peer_of(Id transaction) const noexcept {
    const Transaction* t = slots_[transaction.invoke_id].get();
    return t && t->id == transaction ? &t->spec.peer : nullptr;
}

std::optional<ConfirmedRequester::Instant> ConfirmedRequester::next_deadline() const noexcept {
    std::optional<Instant> next;
    for (const std::uint8_t id : active_) {
        const Instant at = slots_[id]->deadline;
        if (at == unarmed) continue;
        if (!next || at < *next) next = at;
    }
    return next;
}

void ConfirmedRequester::end(Transaction& t, LeaseEnd how) {
    const std::uint8_t invoke_id = t.id.invoke_id;
    const LeaseToken lease = t.id;
    if (t.reassembly) --reassemblies_;
    std::erase(active_, invoke_id);
    slots_[invoke_id].reset();  // `t` is gone from here on
    if (!coordinator_) return;
    if (how == LeaseEnd::Complete) {
        coordinator_->complete(lease);
    } else {
        coordinator_->release_token(lease);
    }
}

void ConfirmedRequester::deliver(Step& step, Transaction& t, RequestOutcome outcome, LeaseEnd how) {
    const Id id = t.id;
    end(t, how);
    step.deliver.push_back(Delivery{id, std::move(outcome)});
}

void ConfirmedRequester::cancel_all() {
    while (!active_.empty()) end(*slots_[active_.back()], LeaseEnd::Release);
}

bool ConfirmedRequester::cancel(Id transaction) {
    Transaction* t = find(transaction);
    if (!t) return false;
    end(*t, LeaseEnd::Release);
    return true;
}

ConfirmedRequester::Step ConfirmedRequester::end_with_error(Id transaction, Error error) {
    Step step;
    if (Transaction* t = find(transaction)) deliver(step, *t, bacnet::fail(std::move(error)), LeaseEnd::Complete);
    return step;
}

ConfirmedRequester::Step ConfirmedRequester::on_send_failed(Id transaction, Error error) {
    Step step;
    if (Transaction* t = find(transaction)) deliver(step, *t, bacnet::fail(std::move(error)), LeaseEnd::Release);
    return step;
}

void ConfirmedRequester::on_sent(Id transaction, Instant now) {
    Transaction* t = find(transaction);
    if (t && t->deadline == unarmed) t->deadline = later(now, options_.apdu_timeout);
}

ConfirmedRequester::Instant ConfirmedRequester::await_answer(Instant now) const noexcept {
    return options_.timer_from_sent ? unarmed : later(now, options_.apdu_timeout);
}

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

void ConfirmedRequester::abort_to_source(Step& step, std::uint8_t invoke_id, AbortReason reason) {
    step.send.push_back(Send{LeaseToken{0, invoke_id}, encode_small(Apdu{Abort{false, invoke_id, reason}}), true});
}

Result<ConfirmedRequester::Id> ConfirmedRequester::start(RequestSpec spec, Instant now, Step& step) {
    if (!coordinator_) return bacnet::fail(Error::encoding("coordinator is unavailable for client transaction"));
    if (spec.segments.empty()) spec.segments.emplace_back();
    auto lease = coordinator_->reserve(LeaseMetadata{
        .peer = spec.peer,
        .local_server = options_.server_notifications,
        .segmented_request = spec.segments.size() > 1,
        .service_choice = spec.service_choice,
        .accepts_any_ack = !options_.server_notifications,
    });
    if (!lease) {
        if (lease.error().kind() == ReserveError::Kind::AllLeased) {
            return bacnet::fail(Error::encoding("all invoke IDs exhausted for destination"));
        }
        return bacnet::fail(Error::encoding(fmt::format("invoke ID coordinator failed: {}", lease.error().message())));
    }
    auto& slot = slots_[lease->invoke_id];
    if (slot) {
        // The coordinator leased an identifier this table still holds: keep
        // the transaction that has it.
        coordinator_->cancel(*lease);
        return bacnet::fail(Error::encoding("coordinator reserved an invoke ID already pending"));
    }
    slot = std::make_unique<Transaction>(Transaction{.id = *lease, .spec = std::move(spec)});
    active_.push_back(lease->invoke_id);
    Transaction& t = *slot;

    if (t.segmented_request()) {
        t.phase = Transaction::Phase::SendingSegments;
        t.sender.emplace(t.spec.segments.size(), SegmentSenderOptions{
                                                     .segment_timeout = options_.segment_timeout,
                                                     .retries = options_.retries,
                                                     .window_size = options_.proposed_window_size,
                                                 });
        carry_out(step, t, t.sender->start(now), now);
    } else {
        send_to_peer(step, t, 0);
        t.request = step.send.back().apdu;
        t.deadline = await_answer(now);
    }
    return *lease;
}

void ConfirmedRequester::carry_out(Step& step, Transaction& t, const SegmentSender::Step& sent, Instant now) {
    for (std::size_t i = sent.send_from; i < sent.send_to; ++i) send_to_peer(step, t, i);
    // A new window, or the same one waited for afresh.
    if (t.sender->active()) t.deadline = t.sender->deadline();
    if (sent.done) {
        // Every segment is acknowledged: the answer is awaited, with no
        // retransmission.
        t.phase = Transaction::Phase::AwaitingResponse;
        t.sender.reset();
        t.deadline = later(now, options_.apdu_timeout);
    } else if (sent.failed) {
        deliver(step, t,
                *sent.failed == SegmentSender::Failure::TimedOut
                    ? bacnet::fail(Error::abort(AbortReason::TSM_TIMEOUT))
                    : bacnet::fail(Error::segmentation("too many negative SegmentAck retransmissions")),
                LeaseEnd::Release);
    }
}

void ConfirmedRequester::carry_out(Step& step, Transaction& t, SegmentReassembly::Step assembled) {
    const std::uint8_t invoke_id = t.id.invoke_id;
    if (assembled.ack) {
        const auto& ack = *assembled.ack;
        step.send.push_back(
            Send{t.id, encode_small(Apdu{SegmentAck{ack.negative, false, invoke_id, ack.sequence, ack.window}}), true});
    }
    if (assembled.abort) {
        abort_to_source(step, invoke_id, *assembled.abort);
        deliver(step, t, ConfirmedResponse{abort_of(*assembled.abort)}, LeaseEnd::Release);
    } else if (assembled.timed_out) {
        deliver(step, t, bacnet::fail(Error::abort(AbortReason::TSM_TIMEOUT)), LeaseEnd::Release);
    } else if (assembled.complete) {
        BACNET_LOG(debug, log_target, "Reassembled segmented ComplexAck", ("invoke_id", invoke_id),
                   ("segments", t.reassembly->received()), ("bytes", assembled.complete->size()));
        deliver(step, t, ConfirmedResponse{ConfirmedResponse::ComplexAck{std::move(*assembled.complete)}},
                LeaseEnd::Complete);
    }
}

bool ConfirmedRequester::admitted(const CanonicalPeer& from, const Apdu& apdu, const Transaction& t, bool terminal) {
    if (!coordinator_) return false;
    const AdmitResult result = coordinator_->admit(from, apdu);
    const AdmitResult::Admitted* admitted = result.admitted();
    return admitted && admitted->terminal == terminal && admitted->token == t.id;
}

ConfirmedRequester::Step ConfirmedRequester::on_apdu(const CanonicalPeer& from, const Apdu& apdu, Instant now) {
    Step step;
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
                on_abort(step, from, p, apdu);
            } else if constexpr (std::is_same_v<P, SegmentAck>) {
                on_segment_ack(step, from, p, apdu, now);
            }
        },
        apdu);
    return step;
}

void ConfirmedRequester::on_terminal(Step& step, const CanonicalPeer& from, const Apdu& apdu, std::uint8_t invoke_id,
                                     ConfirmedResponse response, Instant) {
    Transaction* t = find(invoke_id, from);
    if (!t) return;
    const bool is_reject = std::holds_alternative<ConfirmedResponse::Reject>(response.value);
    if (t->reassembly) {
        // The terminal is claimed, so no later one is admitted, and the
        // reassembly it broke into is aborted.
        if (coordinator_) (void)coordinator_->admit(from, apdu);
        BACNET_LOG(debug, log_target, "Aborting reassembly on a terminal response", ("invoke_id", invoke_id));
        abort_to_source(step, invoke_id, AbortReason::INVALID_APDU_IN_THIS_STATE);
        deliver(step, *t, ConfirmedResponse{abort_of(AbortReason::INVALID_APDU_IN_THIS_STATE)}, LeaseEnd::Release);
        return;
    }
    if (!is_reject && t->before_final_segment()) {
        // An answer before the request was whole.
        if (coordinator_) (void)coordinator_->admit(from, apdu);
        abort_to_source(step, invoke_id, AbortReason::INVALID_APDU_IN_THIS_STATE);
        deliver(step, *t, ConfirmedResponse{abort_of(AbortReason::INVALID_APDU_IN_THIS_STATE)}, LeaseEnd::Release);
        return;
    }
    if (!coordinator_) return;
    const AdmitResult result = coordinator_->admit(from, apdu);
    if (const auto* mismatch = result.as<AdmitResult::ServiceMismatch>()) {
        BACNET_LOG(warn, log_target, "Ignoring acknowledgment labelled for a different confirmed service",
                   ("invoke_id", invoke_id), ("expected", mismatch->lease_service.value),
                   ("observed", mismatch->pdu_service.value));
        step.note = Note::ServiceMismatch;
        return;
    }
    const AdmitResult::Admitted* admitted = result.admitted();
    if (!admitted || !admitted->terminal || admitted->token != t->id) return;
    deliver(step, *t, std::move(response), LeaseEnd::Complete);
}

void ConfirmedRequester::on_abort(Step& step, const CanonicalPeer& from, const Abort& abort, const Apdu& apdu) {
    if (!abort.sent_by_server) {
        BACNET_LOG(debug, log_target, "Ignoring Abort PDU with server=FALSE", ("invoke_id", abort.invoke_id));
        return;
    }
    Transaction* t = find(abort.invoke_id, from);
    if (!t || !admitted(from, apdu, *t, true)) return;
    deliver(step, *t, ConfirmedResponse{ConfirmedResponse::Abort{abort.abort_reason}}, LeaseEnd::Complete);
}

void ConfirmedRequester::on_segmented_ack(Step& step, const CanonicalPeer& from, const ComplexAck& ack,
                                          const Apdu& apdu, Instant now) {
    Transaction* t = find(ack.invoke_id, from);
    if (!t) {
        abort_to_source(step, ack.invoke_id, AbortReason::INVALID_APDU_IN_THIS_STATE);
        return;
    }
    const std::uint8_t sequence = ack.sequence_number.value_or(0);
    if (!t->reassembly) {
        if (!options_.segmented_responses_accepted || sequence != 0 || t->before_final_segment()) {
            const AbortReason reason = sequence == 0 && !options_.segmented_responses_accepted
                                           ? AbortReason::SEGMENTATION_NOT_SUPPORTED
                                           : AbortReason::INVALID_APDU_IN_THIS_STATE;
            abort_to_source(step, ack.invoke_id, reason);
            deliver(step, *t, ConfirmedResponse{abort_of(AbortReason::INVALID_APDU_IN_THIS_STATE)},
                    LeaseEnd::Release);
            return;
        }
    }
    if (!admitted(from, apdu, *t, false)) return;
    if (!t->reassembly) {
        auto opened = SegmentReassembly::open(ack.proposed_window_size.value_or(1),
                                              SegmentReassemblyOptions{
                                                  .duplicate_policy = DuplicateNak::keeps_window,
                                                  .acknowledge_first = true,
                                                  .max_segments = options_.max_response_segments,
                                                  .segment_wait = options_.segment_timeout * 4,
                                              },
                                              now);
        std::optional<AbortReason> refused;
        if (!opened) {
            BACNET_LOG(warn, log_target, "Rejecting segmented ComplexAck with invalid proposed window size",
                       ("invoke_id", ack.invoke_id), ("window_size", ack.proposed_window_size.value_or(1)));
            refused = opened.error();
        } else if (reassemblies_ >= options_.max_reassemblies) {
            BACNET_LOG(warn, log_target, "Max concurrent segmented sessions reached, aborting newcomer",
                       ("invoke_id", ack.invoke_id), ("sessions", reassemblies_));
            refused = AbortReason::BUFFER_OVERFLOW;
        }
        if (refused) {
            abort_to_source(step, ack.invoke_id, *refused);
            deliver(step, *t, ConfirmedResponse{abort_of(*refused)}, LeaseEnd::Release);
            return;
        }
        // The response has begun: the request's segments are over.
        t->sender.reset();
        t->phase = Transaction::Phase::ReceivingSegments;
        t->reassembly = std::make_unique<SegmentReassembly>(std::move(*opened));
        ++reassemblies_;
    }
    SegmentReassembly::Step assembled = t->reassembly->on_segment(sequence, ack.more_follows, ack.service_ack, now);
    t->deadline = t->reassembly->deadline();
    if (assembled.complete && ack.service_choice != t->spec.service_choice) {
        // Labelled for another service: dropped, and the answer is awaited
        // afresh.
        BACNET_LOG(warn, log_target, "Discarding reassembled ComplexAck labelled for a different service",
                   ("invoke_id", ack.invoke_id), ("expected", t->spec.service_choice.value),
                   ("observed", ack.service_choice.value));
        if (assembled.ack) carry_out(step, *t, SegmentReassembly::Step{.ack = assembled.ack});
        t->reassembly.reset();
        --reassemblies_;
        t->phase = Transaction::Phase::AwaitingResponse;
        t->deadline = later(now, options_.apdu_timeout);
        step.note = Note::ServiceMismatch;
        return;
    }
    carry_out(step, *t, std::move(assembled));
}

void ConfirmedRequester::on_segment_ack(Step& step, const CanonicalPeer& from, const SegmentAck& ack,
                                        const Apdu& apdu, Instant now) {
    if (!ack.sent_by_server) {
        BACNET_LOG(debug, log_target, "Ignoring SegmentAck with server=FALSE", ("invoke_id", ack.invoke_id));
        return;
    }
    Transaction* t = find(ack.invoke_id, from);
    if (!t) {
        BACNET_LOG(debug, log_target, "Aborting SegmentAck received while idle", ("invoke_id", ack.invoke_id));
        abort_to_source(step, ack.invoke_id, AbortReason::INVALID_APDU_IN_THIS_STATE);
        return;
    }
    if (t->reassembly) {
        BACNET_LOG(debug, log_target, "Aborting reassembly on an unexpected SegmentAck", ("invoke_id", ack.invoke_id));
        abort_to_source(step, ack.invoke_id, AbortReason::INVALID_APDU_IN_THIS_STATE);
        deliver(step, *t, ConfirmedResponse{abort_of(AbortReason::INVALID_APDU_IN_THIS_STATE)}, LeaseEnd::Release);
        return;
    }
    if (!t->sender || !t->sender->active()) {
        BACNET_LOG(debug, log_target, "Discarding duplicate SegmentAck for an outstanding transaction",
                   ("invoke_id", ack.invoke_id));
        return;
    }
    if (!admitted(from, apdu, *t, false)) return;
    carry_out(step, *t, t->sender->on_segment_ack(ack.sequence_number, ack.negative_ack, ack.actual_window_size, now),
              now);
}

void ConfirmedRequester::on_timer(Step& step, Transaction& t, Instant now) {
    if (t.sender) {
        carry_out(step, t, t.sender->on_deadline(now), now);
        return;
    }
    if (t.reassembly) {
        carry_out(step, t, t.reassembly->on_deadline(now));
        return;
    }
    if (!t.segmented_request() && t.attempt < options_.retries) {
        ++t.attempt;
        BACNET_LOG(debug, log_target, "APDU timeout, retrying confirmed request", ("invoke_id", t.id.invoke_id),
                   ("attempt", t.attempt), ("max_retries", options_.retries));
        step.send.push_back(Send{t.id, t.request, false, t.attempt});
        t.deadline = await_answer(now);
        return;
    }
    deliver(step, t, bacnet::fail(Error::abort(AbortReason::TSM_TIMEOUT)), LeaseEnd::Release);
}

ConfirmedRequester::Step ConfirmedRequester::on_deadline(Instant now) {
    Step step;
    // Collected first: a timer's step may end its transaction.
    boost::container::small_vector<Id, 8> due;
    for (const std::uint8_t id : active_) {
        if (slots_[id]->deadline <= now) due.push_back(slots_[id]->id);
    }
    for (const Id id : due) {
        if (Transaction* t = find(id)) on_timer(step, *t, now);
    }
    return step;
}

}  // namespace bacnet
