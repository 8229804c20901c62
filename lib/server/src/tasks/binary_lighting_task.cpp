/*
 * Moves every object in the database forward along a monotonic clock and sends change-of-value
 * notifications for those that changed. An endless coroutine sleeps until the sooner of the next
 * regular tick and the earliest deadline an object reported, then runs one pass over the database.
 * The pass has no suspension point; the notifications, which do suspend, work from the snapshots
 * it took.
 */
#include "bacnet/server/binary_lighting_task.hpp"

#include "cov/cov_notifications.hpp"
#include "bacnet/server/server.hpp"
#include "server_state.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace bacnet {
namespace {

using std::chrono::nanoseconds;

class SteadyMonotonicTime final : public MonotonicTimeSource {
public:
    explicit SteadyMonotonicTime(std::chrono::steady_clock::time_point start) : start_(start) {}

    nanoseconds now() const override {
        // The clamp gives zero while start_ still lies ahead.
        return std::max(std::chrono::duration_cast<nanoseconds>(std::chrono::steady_clock::now() - start_),
                        nanoseconds::zero());
    }
    boost::asio::awaitable<void> wait_until(nanoseconds at) override {
        // The task waits at most one period ahead, so the sum stays small.
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        // `at` counts from start_, the same origin as now(), so a reading of now() plus a delay
        // can be passed in as it is. An instant already past ends the wait at once.
        timer.expires_at(start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(at));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }

private:
    std::chrono::steady_clock::time_point start_;
};

}  // namespace

std::shared_ptr<MonotonicTimeSource> steady_monotonic_time(std::chrono::steady_clock::time_point start) {
    return std::make_shared<SteadyMonotonicTime>(start);
}

BinaryLightingPass advance_binary_lighting(ObjectDatabase& database, nanoseconds now) {
    BinaryLightingPass pass;
    database.for_each_object_mut([&](ObjectIdentifier identifier, BACnetObject& object) {
        if (object.advance_monotonic_time_internal(now)) {
            if (auto snapshot = object.cov_snapshot_internal()) {
                pass.changed.emplace_back(identifier, std::move(snapshot));
            }
        }
        // Asked after the advance, and of unchanged objects too, so the earliest deadline reflects
        // the state this pass leaves.
        if (auto deadline = object.next_monotonic_deadline_internal()) {
            if (!pass.next_deadline || *deadline < *pass.next_deadline) pass.next_deadline = deadline;
        }
    });
    return pass;
}

nanoseconds binary_lighting_wake(nanoseconds next_tick, std::optional<nanoseconds> deadline) {
    return deadline ? std::min(next_tick, *deadline) : next_tick;
}

boost::asio::awaitable<void> run_binary_lighting_task(std::shared_ptr<ServerState> state,
                                                      std::chrono::milliseconds period) {
    MonotonicTimeSource& time = *state->monotonic_time;
    // The first tick is at once; a late tick is followed by the next one a
    // full period later, not by a burst.
    nanoseconds next_tick = time.now();
    std::optional<nanoseconds> deadline;
    for (;;) {
        co_await time.wait_until(binary_lighting_wake(next_tick, deadline));
        const nanoseconds now = time.now();
        // With a 1 s period and next_tick at 5.0 s, a wake at 5.3 s moves it to 6.3 s, while a
        // wake at 4.2 s for a deadline leaves it at 5.0 s.
        if (now >= next_tick) next_tick = now + period;
        BinaryLightingPass pass;
        {
            pass = advance_binary_lighting(state->database, now);
        }
        // A deadline the pass left behind would only spin the loop; the
        // next tick looks at it again.
        deadline = pass.next_deadline;
        if (deadline && *deadline <= now) deadline.reset();
        // The snapshots stay owned by `pass`, which lives in the coroutine frame, so the raw
        // pointer holds across the suspension.
        for (auto& [identifier, snapshot] : pass.changed) {
            co_await fire_cov_notifications_inner(*state, snapshot.get(), identifier);
        }
    }
}

}  // namespace bacnet
