// A confirmed request sent in segments: window by window, each window
// acknowledged by a Segment-ACK of the peer, retransmitted on time-out,
// restarted where a negative acknowledgement says, and its final segment
// coordinated with responses that may arrive right behind it.
#include "segmented_request.hpp"

#include "bacnet/encoding/segmentation.hpp"
#include "bacnet/log.hpp"
#include "bacnet/runtime/task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace bacnet {
namespace {

using boost::asio::awaitable;
using Clock = std::chrono::steady_clock;

// Carries one confirmed request to the peer in numbered pieces and returns the peer's answer.
// segmented_confirmed_request registers the transaction and its Segment-ACK route, then lets
// send_segment_windows drive the windows; that calls send_outgoing_segment per segment and
// next_ack_wait_event between windows. Both share the receivers in SegmentedTransaction and look
// at the outcome first, then at progress, and only then at their own event. How each stage ended
// travels up as a variant, which decides between going on, the final wait and an immediate result.
// Route and registration must exist before the first segment leaves.
constexpr std::string_view target = "bacnet_client::segmented_request";
// Counts negative acknowledgements in a row, as a positive one resets the counter: ten are
// answered with a resend, the eleventh ends the request. The limit is needed because an accepted
// negative acknowledgement also starts a new attempt count, so the retry limit alone would not
// stop such a loop.
constexpr std::uint32_t max_negative_acks = 10;

// A target whose octets the request does not own, copied for a send that
// may outlive the request's frame.
struct OwnedTarget {
    // Decides in view() which kind of target is rebuilt; empty means local, and router_mac is then
    // empty too.
    std::optional<std::uint16_t> dnet;
    SmallOctets mac;
    SmallOctets router_mac;

    // For a routed target, mac holds the destination address behind the router (dadr), not the
    // router's own. Whatever is not routed is taken to be Local; std::get would throw on another
    // alternative.
    static OwnedTarget of(const ConfirmedTarget& target) {
        if (const auto* routed = target.as_routed()) {
            return {routed->dnet, SmallOctets(routed->dadr.begin(), routed->dadr.end()),
                    SmallOctets(routed->router_mac.begin(), routed->router_mac.end())};
        }
        const auto mac = std::get<ConfirmedTarget::Local>(target.destination).mac;
        return {std::nullopt, SmallOctets(mac.begin(), mac.end()), {}};
    }
    // Use the result only while this object lives, since a ConfirmedTarget does not own its
    // octets. The send task meets this by keeping the OwnedTarget in its own frame across the
    // send.
    ConfirmedTarget view() const {
        return dnet ? ConfirmedTarget::routed(*dnet, router_mac, mac) : ConfirmedTarget::local(mac);
    }
};

// A segment on its way out, in a task of its own so that it can go on
// while the sender watches the transaction; dropped, it is aborted.
struct SegmentSend {
    // Declared before the task, so it is destroyed after it: the task is dropped while its
    // receiver still exists.
    runtime::OneshotReceiver<Result<void>> done;
    runtime::ScopedTask task;
};

// The destination is copied before the task is spawned, so the caller's octets need to last only
// for this call. The shared pointer keeps the client alive for as long as the task runs.
SegmentSend start_segment_send(const runtime::Executor& home, std::shared_ptr<BACnetClient> client,
                               const ConfirmedTarget& destination, Bytes apdu) {
    auto [tx, rx] = runtime::make_oneshot<Result<void>>();
    // Takes all it needs as parameters and captures nothing: a coroutine copies its parameters
    // into its frame, whereas captures would stay in the lambda object, which is gone once this
    // function returns.
    auto body = [](std::shared_ptr<BACnetClient> client, OwnedTarget destination, Bytes apdu,
                   runtime::OneshotSender<Result<void>> tx) -> awaitable<void> {
        tx.send(co_await client->send_confirmed_target_apdu(destination.view(), apdu));
    };
    auto task = runtime::spawn(home, body(std::move(client), OwnedTarget::of(destination), std::move(apdu), std::move(tx)));
    return {std::move(rx), runtime::ScopedTask(std::move(task))};
}

// The send's result once it has one.
std::optional<Result<void>> poll_send(const runtime::OneshotReceiver<Result<void>>& done) {
    // A closed channel means that the sender is finished, with or without a value; try_receive
    // then tells the two apart. Taking the result empties the channel, so callers must keep what
    // they get.
    if (!done.is_closed()) return std::nullopt;
    if (auto result = done.try_receive()) return std::move(*result);
    return Result<void>(fail(Error::encoding("segment send ended without a result")));
}

// Waiting is a change without segmented activity, which leaves the callers waiting as before.
// Closed is reported only when no unseen change is left.
enum class ProgressChange : std::uint8_t { None, Closed, Waiting, SegmentedResponse };

// A change of the progress channel; `signalled` when a wait has already
// consumed the notification of one.
ProgressChange poll_progress(runtime::WatchReceiver<TransactionProgress>& progress, bool& signalled) {
    if (signalled || progress.has_changed()) {
        // Cleared so that one notification gives one look. Left set, it would report Waiting on
        // each call, and the loop in send_outgoing_segment would spin without ever reaching its
        // wait.
        signalled = false;
        return progress.get_and_mark_seen().segmented_activity() ? ProgressChange::SegmentedResponse
                                                                 : ProgressChange::Waiting;
    }
    // Tested after the pending change, so that segmented activity published just before the close
    // is still seen.
    return progress.is_closed() ? ProgressChange::Closed : ProgressChange::None;
}

// The next Segment-ACK, or the closed queue (an empty optional inside).
std::optional<std::optional<SegmentAck>> poll_ack(const runtime::Receiver<SegmentAck>& acks,
                                                  std::optional<SegmentAck>& stashed) {
    // The stashed acknowledgement left the queue earlier than those still in it, so taking it
    // first keeps the order of arrival.
    if (stashed) return std::exchange(stashed, std::nullopt);
    if (auto ack = acks.try_receive()) return ack;
    // The outer optional is empty only here: nothing is queued, but an acknowledgement may still
    // come.
    if (!acks.is_closed()) return std::nullopt;
    // Closed: whatever was queued before the close is still taken.
    if (auto ack = acks.try_receive()) return ack;
    // An engaged optional around an empty one. Returning std::nullopt would instead tell the
    // caller that the queue is still open.
    return std::optional<SegmentAck>{};
}

// An error of the transaction takes the same alternative as a failed send, so the window loop ends
// the request in both cases.
SegmentSendOutcome from_outcome(Result<TsmResponse> outcome) {
    if (!outcome) return {std::move(outcome.error())};
    return {SegmentSendOutcome::Response{std::move(*outcome)}};
}

// The choice matters to segmented_confirmed_request: Outcome completes the transaction guard,
// while Error leaves it armed.
SegmentWindowsEnd windows_end(Result<TsmResponse> outcome) {
    if (!outcome) return {std::move(outcome.error())};
    return {SegmentWindowsEnd::Outcome{std::move(*outcome)}};
}

// One event of the Segment-ACK wait, in its order of preference.
struct AckWait {
    struct Outcome {
        Result<TsmResponse> outcome;
    };
    struct Progress {
        ProgressChange change;
    };
    struct Ack {
        std::optional<SegmentAck> ack;  // empty: the queue closed
    };
    struct Timer {};
    using Event = std::variant<Outcome, Progress, Ack, Timer>;
};

// The deadline comes last, so an acknowledgement that is already queued when the time runs out is
// used and does not cause a retransmission.
std::optional<AckWait::Event> poll_ack_wait(SegmentedTransaction& t, bool& progress_signalled,
                                            std::optional<SegmentAck>& stashed, Clock::time_point deadline) {
    if (auto outcome = poll_outcome(t.response)) return AckWait::Outcome{std::move(*outcome)};
    if (auto change = poll_progress(t.progress, progress_signalled); change != ProgressChange::None) {
        return AckWait::Progress{change};
    }
    if (auto ack = poll_ack(t.acks, stashed)) return AckWait::Ack{*ack};
    if (Clock::now() >= deadline) return AckWait::Timer{};
    return std::nullopt;
}

// The first of the four events, preferring them in their order when several
// are ready. A parallel group hands over every result, so what a losing wait
// took is kept for the next look.
awaitable<AckWait::Event> next_ack_wait_event(SegmentedTransaction& t, std::optional<SegmentAck>& stashed,
                                              Clock::time_point deadline) {
    // May be local, because only an outcome is preferred to progress and an outcome ends the
    // request. The stash belongs to the caller: a progress event can be returned while an
    // acknowledgement is in hand, and the next call must still find it.
    bool progress_signalled = false;
    for (;;) {
        if (auto event = poll_ack_wait(t, progress_signalled, stashed, deadline)) co_return std::move(*event);
        namespace asio = boost::asio;
        const auto ex = co_await asio::this_coro::executor;
        // Built from the absolute deadline, so going round the loop again does not lengthen the
        // wait.
        asio::steady_timer timer(ex, deadline);
        // Once one wait completes, the group cancels the others and reports all four results. The
        // completion order is ignored, as the poll at the top of the loop applies the preference.
        auto [order, response_error, outcome, progress_error, changed, ack_error, ack, timer_error] =
            co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, t.response.receive(), asio::deferred),
                                                             asio::co_spawn(ex, t.progress.changed(), asio::deferred),
                                                             asio::co_spawn(ex, t.acks.receive(), asio::deferred),
                                                             timer.async_wait(asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::deferred);
        (void)order;
        // Returned directly, because receive() has already taken the value out of the channel and
        // poll_outcome could not find it again.
        if (!response_error) {
            if (!outcome) co_return AckWait::Outcome{fail(response_channel_closed())};
            co_return AckWait::Outcome{std::move(*outcome)};
        }
        if (!progress_error) progress_signalled = changed;
        // An empty result is not stashed; poll_ack recognises the closed queue by itself.
        if (!ack_error && ack) stashed = *ack;
        // No wait completed normally, as when the whole coroutine is cancelled. Without the
        // rethrow the loop would start the same waits again.
        if (progress_error && ack_error && timer_error) std::rethrow_exception(response_error);
    }
}

// The index must be below the number of segments; it is not checked. With three segments, indexes
// 0 and 1 set more_follows and index 2 clears it. The sequence number is the low eight bits of the
// index, so segment 256 goes out as number 0.
Result<Bytes> encode_segment(const SegmentedRequestInputs& inputs, const ClientConfig& config,
                             std::uint8_t invoke_id, std::size_t index) {
    const Bytes& segment = inputs.segments[index];
    ByteBuffer buffer(segment.size() + 6);
    auto encoded = encode_apdu(
        buffer, Apdu{ConfirmedRequest{
                    .segmented = true,
                    .more_follows = index + 1 < inputs.segments.size(),
                    .segmented_response_accepted = config.segmented_responses_accepted,
                    .max_segments = config.max_segments,
                    .max_apdu_length = inputs.advertised_max_apdu,
                    .invoke_id = invoke_id,
                    .sequence_number = static_cast<std::uint8_t>(index),
                    .proposed_window_size = std::max<std::uint8_t>(config.proposed_window_size, 1),
                    .service_choice = inputs.service_choice,
                    .service_request = segment,
                }});
    if (!encoded) return fail(std::move(encoded.error()));
    return std::move(buffer).freeze();
}

}  // namespace

// Takes the inputs by value, so they live in this frame; peer_key and the transaction refer to
// them until the end.
awaitable<Result<Bytes>> BACnetClient::segmented_confirmed_request(SegmentedRequestInputs inputs) {
    BACNET_LOG(debug, target, "Starting segmented confirmed request", ("total_segments", inputs.segments.size()),
               ("max_seg_size", inputs.max_segment_size), ("service_data_len", inputs.service_data_len));
    auto [ack_tx, ack_rx] = runtime::make_channel<SegmentAck>(SegmentAckRoute::queue_capacity);
    const TsmPeerKey& peer_key = inputs.peer.peer_key;

    auto registered = co_await register_transaction(handles_, inputs.peer, inputs.service_choice, true);
    if (!registered) co_return fail(std::move(registered.error()));
    const std::uint8_t invoke_id = registered->invoke_id;
    const OwnerToken owner = registered->owner;
    // Needs the invoke ID and owner from the registration, and must precede the first segment
    // because send_outgoing_segment asks these limits to authorize each attempt.
    if (inputs.target.as_routed() != nullptr) {
        handles_.routed_path_limits->install_active(inputs.target, peer_key, invoke_id, owner,
                                                    inputs.forwarded_npci_len.value_or(0),
                                                    handles_.network->ingress_sequence());
    }
    // Armed from here until mark_completed, which also covers this coroutine being destroyed while
    // suspended. Nothing suspends between the registration and this line, so there is no gap in
    // which a registered transaction has no guard.
    TransactionGuard guard(handles_.tsm, cleanup_tx_, TransactionCleanup{peer_key, ack_tx, owner, invoke_id, true});
    const TsmKey key{peer_key, invoke_id};
    {
        auto routes = co_await handles_.segment_ack_routes->lock();
        // Replaces an entry that is still stored under the same peer and invoke ID. The owner and
        // channel stored here are what the removal below compares.
        routes->insert_or_assign(key, SegmentAckRoute{owner, ack_tx});
    }

    SegmentedTransaction transaction{inputs, invoke_id, owner, std::move(registered->response_rx),
                                     std::move(registered->progress_rx), std::move(ack_rx)};
    SegmentWindowsEnd end = co_await send_segment_windows(transaction);

    Result<TsmResponse> outcome = fail(Error::encoding("segmented request did not finish"));
    if (const auto* finish = std::get_if<SegmentWindowsEnd::Finish>(&end.value)) {
        // Skipped when the peer has already begun its segmented response; the wait below then
        // simply continues with that response.
        if (!finish->response_started) {
            auto tsm = co_await handles_.tsm->lock();
            tsm->finish_segmented_request(peer_key, invoke_id, owner);
        }
        // Takes over the receivers from the transaction, which must not be used for waiting
        // afterwards. There is no retry APDU, since the request went out as segments and not as a
        // single APDU.
        ConfirmedWait wait{
            .target = inputs.target,
            .peer_key = peer_key,
            .owner = owner,
            .response = std::move(transaction.response),
            .progress = std::move(transaction.progress),
            .invoke_id = invoke_id,
            .retry_apdu = std::nullopt,
        };
        outcome = co_await wait_for_confirmed_response(std::move(wait));
    } else if (auto* ended = std::get_if<SegmentWindowsEnd::Outcome>(&end.value)) {
        outcome = std::move(ended->response);
    } else {
        outcome = fail(std::move(std::get<Error>(end.value)));
    }

    {
        auto routes = co_await handles_.segment_ack_routes->lock();
        // The key alone is not enough: a later request may have replaced the entry under the same
        // key, and erasing it would take away that request's route.
        if (auto it = routes->find(key);
            it != routes->end() && it->second.owner == owner && it->second.tx.channel() == ack_tx.channel()) {
            routes->erase(it);
        }
    }
    // Tests how the windows ended, not the outcome: an error from the final wait still goes on to
    // complete the guard. Moving the error out above did not change which alternative the variant
    // holds.
    if (std::holds_alternative<Error>(end.value)) {
        // The transaction may still be registered: the guard, dropped armed,
        // has the receive task cancel it.
        co_return fail(std::move(outcome.error()));
    }
    // An outcome here is a terminal response of whatever kind; confirmed_result may still turn it
    // into an error.
    if (outcome && inputs.lease != nullptr) inputs.lease->mark_terminal_observed();
    guard.mark_completed();
    co_return confirmed_result(std::move(outcome));
}

// Windows are half-open ranges of absolute indexes. With 10 segments and a window of 4, segments 0
// to 3 go out; if the acknowledgement gives 4 as the next start and a window of 2, segments 4 and
// 5 follow.
awaitable<SegmentWindowsEnd> BACnetClient::send_segment_windows(SegmentedTransaction& transaction) {
    const std::size_t total = transaction.inputs.segments.size();
    std::size_t window_start = 0;
    // At least 1, since an empty window would send nothing and never advance.
    std::size_t window_size = std::max<std::uint8_t>(config_.proposed_window_size, 1);
    std::uint32_t negative_count = 0;
    const std::uint64_t segment_wait_ms = config_.apdu_timeout_ms;
    // Outlives the single wait, so an acknowledgement taken early is judged against whichever
    // window is current when it is looked at.
    std::optional<SegmentAck> stashed;

    // Sends segments [from, to); nothing when all went out, else how the
    // request ends.
    const auto send_range = [&](std::size_t from, std::size_t to,
                                std::string_view event) -> awaitable<std::optional<SegmentWindowsEnd>> {
        for (std::size_t index = from; index < to; ++index) {
            SegmentSendOutcome sent = co_await send_outgoing_segment(transaction, index);
            if (std::holds_alternative<SegmentSendOutcome::Sent>(sent.value)) {
                BACNET_LOG(debug, target, event, ("seq", index), ("is_last", index + 1 == total));
                continue;
            }
            // The peer is already answering, so the remaining segments are not sent.
            if (std::holds_alternative<SegmentSendOutcome::SegmentedResponseStarted>(sent.value)) {
                co_return SegmentWindowsEnd{SegmentWindowsEnd::Finish{true}};
            }
            if (auto* response = std::get_if<SegmentSendOutcome::Response>(&sent.value)) {
                co_return SegmentWindowsEnd{SegmentWindowsEnd::Outcome{std::move(response->response)}};
            }
            co_return SegmentWindowsEnd{std::move(std::get<Error>(sent.value))};
        }
        co_return std::nullopt;
    };

    while (window_start < total) {
        const std::size_t window_end = std::min(window_start + window_size, total);
        // Starts afresh after each accepted acknowledgement, a negative one included.
        std::uint8_t attempt = 0;
        if (auto ended = co_await send_range(window_start, window_end, "Sent segment")) co_return std::move(*ended);

        bool acknowledged = false;
        while (!acknowledged) {
            // Computed anew on each pass, so after an ignored acknowledgement or a plain progress
            // change the full wait begins again without counting as an attempt.
            const auto deadline = deadline_after(Clock::now(), segment_wait_ms);
            AckWait::Event event = co_await next_ack_wait_event(transaction, stashed, deadline);
            if (auto* outcome = std::get_if<AckWait::Outcome>(&event)) co_return windows_end(std::move(outcome->outcome));
            if (const auto* progress = std::get_if<AckWait::Progress>(&event)) {
                switch (progress->change) {
                // No more progress can come, so only the outcome, or the closing of its channel,
                // is left to wait for.
                case ProgressChange::Closed: co_return windows_end(co_await receive_outcome(transaction.response));
                case ProgressChange::SegmentedResponse: co_return SegmentWindowsEnd{SegmentWindowsEnd::Finish{true}};
                case ProgressChange::Waiting:
                // Continues the inner while loop, not the switch: the same window is still waiting
                // for its acknowledgement.
                case ProgressChange::None: continue;
                }
            }
            if (const auto* received = std::get_if<AckWait::Ack>(&event)) {
                if (!received->ack) co_return SegmentWindowsEnd{Error::encoding("SegmentAck channel closed")};
                const SegmentAck& ack = *received->ack;
                // The acknowledgement carries only eight bits of the index, so it has meaning only
                // relative to the window. In a window of segments 254 to 257, number 1 stands for
                // segment 257.
                const auto next_start = SegmentSendWindow{window_start, window_end}.next_start(
                    ack.sequence_number, ack.negative_ack, NakBeforeWindow::ignored);
                if (!next_start) {
                    BACNET_LOG(debug, target, "Ignoring SegmentAck outside current send window",
                               ("seq", ack.sequence_number), ("negative", ack.negative_ack),
                               ("window_start", window_start), ("window_end", window_end));
                    continue;
                }
                BACNET_LOG(debug, target, "Received SegmentAck", ("seq", ack.sequence_number),
                           ("negative", ack.negative_ack), ("window", ack.actual_window_size));
                // The peer may change the window with each acknowledgement; a size of 0 is raised
                // to 1 so that the loop still advances.
                window_size = std::max<std::uint8_t>(ack.actual_window_size, 1);
                if (ack.negative_ack) {
                    if (++negative_count > max_negative_acks) {
                        co_return SegmentWindowsEnd{
                            Error::segmentation("too many negative SegmentAck retransmissions")};
                    }
                } else {
                    negative_count = 0;
                }
                // Serves both cases: the start of the next window, or the place from which a
                // negative acknowledgement wants the segments again.
                window_start = *next_start;
                acknowledged = true;
                continue;
            }

            // No Segment-ACK in time: the same window again.
            if (++attempt > config_.apdu_retries) {
                co_return SegmentWindowsEnd{Error::abort(abort_reason_tsm_timeout)};
            }
            BACNET_LOG(warn, target, "Retransmitting segmented request window", ("attempt", attempt));
            if (auto ended = co_await send_range(window_start, window_end, "Retransmitted segment")) {
                co_return std::move(*ended);
            }
        }
    }
    co_return SegmentWindowsEnd{SegmentWindowsEnd::Finish{false}};
}

// Returns Sent only after the send has completed without error. On an earlier return the local
// SegmentSend is dropped, which aborts a send still under way.
awaitable<SegmentSendOutcome> BACnetClient::send_outgoing_segment(SegmentedTransaction& transaction,
                                                                  std::size_t index) {
    const SegmentedRequestInputs& inputs = transaction.inputs;
    const TsmPeerKey& peer_key = inputs.peer.peer_key;
    const bool final = index + 1 == inputs.segments.size();
    auto apdu = encode_segment(inputs, config_, transaction.invoke_id, index);
    if (!apdu) co_return SegmentSendOutcome{std::move(apdu.error())};
    // A refused attempt sends nothing; the result is whatever outcome the transaction reaches,
    // awaited without a timer.
    if (!handles_.routed_path_limits->authorize_attempt(inputs.target, peer_key, transaction.invoke_id,
                                                        transaction.owner, apdu->size())) {
        co_return from_outcome(co_await receive_outcome(transaction.response));
    }

    std::optional<FinalSegmentSendToken> token;
    if (final) {
        {
            auto tsm = co_await handles_.tsm->lock();
            // Taken before the send and handed back in mark_final_segment_issued, so both steps
            // concern the same attempt; a retransmitted final segment gets a new token. The lock
            // is released in between, so it is not held during the send.
            token = tsm->begin_final_segment_send(peer_key, transaction.invoke_id, transaction.owner);
        }
        if (!token) co_return from_outcome(co_await receive_outcome(transaction.response));
    }
    const runtime::Executor home = runtime::base_executor(co_await boost::asio::this_coro::executor);
    SegmentSend send = start_segment_send(home, shared_from_this(), inputs.target, std::move(*apdu));
    std::optional<Result<void>> sent;
    if (final) {
        // Issued as soon as the send has started, so that a response right
        // behind the final segment is admitted.
        sent = poll_send(send.done);
        // A send that has already failed must not be recorded as issued.
        if (sent && !*sent) co_return SegmentSendOutcome{std::move(sent->error())};
        bool recorded = false;
        {
            auto tsm = co_await handles_.tsm->lock();
            recorded = tsm->mark_final_segment_issued(peer_key, transaction.invoke_id, transaction.owner, *token);
        }
        // The TSM did not accept the mark, so the transaction's outcome decides and not the state
        // of the send.
        if (!recorded) co_return from_outcome(co_await receive_outcome(transaction.response));
        if (sent) co_return SegmentSendOutcome{SegmentSendOutcome::Sent{}};
    }

    // Watch the transaction until the send completes, preferring an outcome,
    // then a change of progress, then the completion.
    bool progress_signalled = false;
    for (;;) {
        if (auto outcome = poll_outcome(transaction.response)) co_return from_outcome(std::move(*outcome));
        switch (poll_progress(transaction.progress, progress_signalled)) {
        case ProgressChange::Closed: co_return from_outcome(co_await receive_outcome(transaction.response));
        case ProgressChange::SegmentedResponse:
            co_return SegmentSendOutcome{SegmentSendOutcome::SegmentedResponseStarted{}};
        // Looks again from the top; the change is now marked as seen, so it is not reported twice.
        case ProgressChange::Waiting: continue;
        case ProgressChange::None: break;
        }
        // The result can be read from the channel only once, so one taken earlier, by the
        // final-segment check or by the wait below, is kept and not polled for.
        if (!sent) sent = poll_send(send.done);
        if (sent) {
            if (!*sent) co_return SegmentSendOutcome{std::move(sent->error())};
            co_return SegmentSendOutcome{SegmentSendOutcome::Sent{}};
        }
        namespace asio = boost::asio;
        const auto ex = co_await asio::this_coro::executor;
        auto [order, response_error, outcome, progress_error, changed, send_error, result] =
            co_await asio::experimental::make_parallel_group(
                asio::co_spawn(ex, transaction.response.receive(), asio::deferred),
                asio::co_spawn(ex, transaction.progress.changed(), asio::deferred),
                asio::co_spawn(ex, send.done.receive(), asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::deferred);
        (void)order;
        if (!response_error) {
            if (!outcome) co_return SegmentSendOutcome{response_channel_closed()};
            co_return SegmentSendOutcome{SegmentSendOutcome::Response{std::move(*outcome)}};
        }
        if (!progress_error) progress_signalled = changed;
        // Kept for the next pass and not returned here, so that an outcome or progress change that
        // became ready at the same time still comes first.
        if (!send_error && result) sent = std::move(*result);
        // Reached only when the response wait failed as well, so no wait in the group completed.
        if (progress_error && send_error) std::rethrow_exception(response_error);
    }
}

}  // namespace bacnet
