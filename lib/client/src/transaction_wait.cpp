// The wait of a sent confirmed request for its outcome: the APDU timer with
// its retransmissions, the longer segment wait while a segmented response
// arrives, and the final expiry.
#include "bacnet/client/client.hpp"
#include "bacnet/log.hpp"
#include "segmented_request.hpp"

#include "bacnet/runtime/doorbell.hpp"

#include <boost/asio/this_coro.hpp>

#include <limits>
#include <random>

namespace bacnet {
namespace {

using boost::asio::awaitable;
using Clock = std::chrono::steady_clock;

// The waiter's view of the transaction's progress.
struct Phase {
    bool segmented_response = false;
    std::uint64_t activity = 0;

    static Phase of(const TransactionProgress& progress) {
        const auto activity = progress.segmented_activity();
        return Phase{activity.has_value(), activity.value_or(0)};
    }
};

// One of the three events a wait takes.
struct OutcomeEvent {
    Result<TsmResponse> outcome;
};
struct ProgressEvent {
    bool closed = false;
};
struct TimerEvent {};
using WaitEvent = std::variant<OutcomeEvent, ProgressEvent, TimerEvent>;

struct Watched {
    const runtime::OneshotReceiver<TsmResponse>& response;
    runtime::WatchReceiver<TransactionProgress>& progress;
    runtime::Doorbell& bell;
    Clock::time_point deadline;
};

std::optional<WaitEvent> poll_one(Watched& w, unsigned which) {
    switch (which) {
    case 0:
        if (auto outcome = poll_outcome(w.response)) return OutcomeEvent{std::move(*outcome)};
        break;
    case 1:
        if (w.progress.has_changed()) return ProgressEvent{false};
        if (w.progress.is_closed()) return ProgressEvent{true};
        break;
    default:
        if (Clock::now() >= w.deadline) return TimerEvent{};
        break;
    }
    return std::nullopt;
}

// A starting point drawn afresh for each wait, from one generator per thread
// (seeding one per request would cost more than the draw).
unsigned random_start(unsigned sources) {
    thread_local std::minstd_rand random(std::random_device{}());
    return static_cast<unsigned>(random() % sources);
}

// The first ready event, looking at the three from a freshly drawn start so
// that none of them can starve the others; waits for the doorbell that the
// outcome, the progress and the deadline ring when none is ready.
awaitable<WaitEvent> next_event(Watched w) {
    const unsigned start = random_start(3);
    for (;;) {
        for (unsigned i = 0; i < 3; ++i) {
            if (auto event = poll_one(w, (start + i) % 3)) co_return std::move(*event);
        }
        w.bell.ring_at(w.deadline);
        if (!co_await w.bell.wait()) runtime::detail::throw_cancelled();  // the wait itself was cancelled
    }
}

}  // namespace

std::optional<Result<TsmResponse>> poll_outcome(const runtime::OneshotReceiver<TsmResponse>& response) {
    // Closed once the outcome was sent or the sender dropped: only then is
    // the answer of try_receive final.
    if (!response.is_closed()) return std::nullopt;
    if (auto outcome = response.try_receive()) return Result<TsmResponse>(std::move(*outcome));
    return Result<TsmResponse>(fail(response_channel_closed()));
}

awaitable<Result<TsmResponse>> receive_outcome(const runtime::OneshotReceiver<TsmResponse>& response) {
    auto outcome = co_await response.receive();
    if (!outcome) co_return fail(response_channel_closed());
    co_return std::move(*outcome);
}

awaitable<Result<TsmResponse>> BACnetClient::wait_for_confirmed_response(ConfirmedWait wait) {
    std::uint64_t apdu_timeout_ms = 0;
    std::uint64_t segment_timeout_ms = 0;
    std::uint8_t retries = 0;
    {
        auto tsm = co_await handles_.tsm->lock();
        apdu_timeout_ms = tsm->apdu_timeout_ms();
        segment_timeout_ms = tsm->segment_timeout_ms();
        retries = tsm->apdu_retries();
    }
    const std::uint64_t segment_wait_ms = segment_timeout_ms > std::numeric_limits<std::uint64_t>::max() / 4
                                              ? std::numeric_limits<std::uint64_t>::max()
                                              : segment_timeout_ms * 4;
    std::uint16_t attempt = 0;
    Phase phase = Phase::of(wait.progress.get_and_mark_seen());
    auto bell = std::make_shared<runtime::Doorbell>(co_await boost::asio::this_coro::executor);
    wait.response.set_doorbell(bell);
    wait.progress.set_doorbell(bell);

    const auto cleanup_after_expiry = [&] {
        enqueue_transaction_cleanup(wait.peer_key, wait.invoke_id, wait.owner, false);
    };

    // Every event but the outcome leads back here: the timer starts again at
    // its full length.
    for (;;) {
        Watched watched{wait.response, wait.progress, *bell,
                        deadline_after(Clock::now(), phase.segmented_response ? segment_wait_ms : apdu_timeout_ms)};
        WaitEvent event = co_await next_event(watched);
        if (auto* outcome = std::get_if<OutcomeEvent>(&event)) co_return std::move(outcome->outcome);
        if (auto* progress = std::get_if<ProgressEvent>(&event)) {
            if (progress->closed) co_return co_await receive_outcome(wait.response);
            phase = Phase::of(wait.progress.get_and_mark_seen());
            continue;
        }

        if (phase.segmented_response) {
            SegmentTimerOutcome expiry;
            {
                auto tsm = co_await handles_.tsm->lock();
                expiry = tsm->expire_segment_timer(wait.peer_key, wait.invoke_id, wait.owner, phase.activity);
            }
            switch (expiry.kind) {
            case SegmentTimerOutcome::Kind::StillArriving: phase = Phase{true, expiry.activity}; continue;
            case SegmentTimerOutcome::Kind::NoSegmentedResponse: phase = Phase{}; continue;
            case SegmentTimerOutcome::Kind::Expired:
                cleanup_after_expiry();
                co_return fail(Error::abort(abort_reason_tsm_timeout));
            case SegmentTimerOutcome::Kind::NotCurrent: break;
            }
            co_return co_await receive_outcome(wait.response);
        }

        const bool can_retry = wait.retry_apdu.has_value() && attempt < retries;
        RequestTimerOutcome expiry;
        {
            auto tsm = co_await handles_.tsm->lock();
            expiry = tsm->expire_request_timer(wait.peer_key, wait.invoke_id, wait.owner, !can_retry);
        }
        switch (expiry.kind) {
        case RequestTimerOutcome::Kind::Retry: break;
        case RequestTimerOutcome::Kind::SegmentedResponse: phase = Phase{true, expiry.activity}; continue;
        case RequestTimerOutcome::Kind::Expired:
            cleanup_after_expiry();
            co_return fail(Error::abort(abort_reason_tsm_timeout));
        case RequestTimerOutcome::Kind::NotCurrent: co_return co_await receive_outcome(wait.response);
        }

        ++attempt;
        if (!handles_.routed_path_limits->authorize_attempt(wait.target, wait.peer_key, wait.invoke_id, wait.owner,
                                                            wait.retry_apdu->size())) {
            co_return co_await receive_outcome(wait.response);
        }
        auto sent = co_await send_confirmed_target_apdu(wait.target, *wait.retry_apdu);
        if (sent) {
            BACNET_LOG(debug, requests_log_target, "APDU timeout, retrying confirmed request",
                       ("invoke_id", wait.invoke_id), ("attempt", attempt), ("max_retries", retries));
            continue;
        }
        {
            auto tsm = co_await handles_.tsm->lock();
            expiry = tsm->expire_request_timer(wait.peer_key, wait.invoke_id, wait.owner, true);
        }
        switch (expiry.kind) {
        case RequestTimerOutcome::Kind::SegmentedResponse: phase = Phase{true, expiry.activity}; continue;
        case RequestTimerOutcome::Kind::Expired:
            cleanup_after_expiry();
            co_return fail(std::move(sent.error()));
        case RequestTimerOutcome::Kind::Retry:
        case RequestTimerOutcome::Kind::NotCurrent: break;
        }
        co_return co_await receive_outcome(wait.response);
    }
}

}  // namespace bacnet
