// The I/O thread and the doorbell.
#include "bacnet/runtime/channel.hpp"
#include "bacnet/runtime/doorbell.hpp"
#include "bacnet/runtime/oneshot.hpp"
#include "bacnet/runtime/task.hpp"
#include "bacnet/runtime/watch.hpp"

#include "runtime_test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace bacnet::runtime::runtime_io_thread_test {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using test::eventually;

TEST(IoThread, TasksRunThereAndAbortFromAnyThread) {
    auto [tx, rx] = make_channel<int>(1);
    // Set from inside the task, so the test knows that the body has started and that it runs on
    // the I/O thread.
    std::atomic<bool> there{false};
    TaskHandle task = spawn(io_executor(), [](Receiver<int> rx, std::atomic<bool>& there) -> awaitable<void> {
        there = on_io_thread();
        (void)co_await rx.receive();
    }(rx, there));
    ASSERT_TRUE(eventually([&] { return there.load(); }));
    // The test thread is a different one, so the abort below crosses threads.
    EXPECT_FALSE(on_io_thread());
    task.abort();
    task.join_blocking();
    EXPECT_TRUE(task.cancelled());
}

// A consumer of several sources through one bell: what each source did, in
// the order the polls saw it.
struct Polled {
    int values = 0;
    bool closed = false;
    bool progressed = false;
    // Set only when the deadline ends the polling, so it separates that end from a closed oneshot.
    bool timed_out = false;
};

// Polls all three sources, then sleeps on the bell until something may have changed. It ends when
// the oneshot is closed, by a sent value or a dropped sender, or at the deadline. The oneshot is
// checked first, so it wins if both hold in the same round.
awaitable<Polled> poll_until_done(Receiver<int> rx, OneshotReceiver<int> one, WatchReceiver<int> progress,
                                  std::chrono::steady_clock::time_point deadline) {
    // Built on the executor the coroutine runs on, so the same code serves the pool and the I/O
    // thread.
    auto bell = std::make_shared<Doorbell>(co_await boost::asio::this_coro::executor);
    // The bell is attached before the first poll. Something that arrives between a poll and the
    // wait then still rings it; attached later, it could be missed.
    rx.set_doorbell(bell);
    one.set_doorbell(bell);
    progress.set_doorbell(bell);
    Polled seen;
    // A ring does not say which source caused it, so each round looks at all of them. The bound
    // stops a bell that keeps ringing from looping forever.
    for (int round = 0; round < 1000; ++round) {
        while (rx.try_receive()) ++seen.values;
        if (rx.is_closed() && !seen.closed) seen.closed = true;
        if (progress.has_changed()) {
            (void)progress.get_and_mark_seen();
            // Marking the value as seen clears has_changed, so later rounds react only to a newer
            // one.
            seen.progressed = true;
        }
        if (one.is_closed()) co_return seen;
        if (std::chrono::steady_clock::now() >= deadline) {
            seen.timed_out = true;
            co_return seen;
        }
        // The clock is one more ringer: the wait ends at the deadline and the next round's check
        // turns that into timed_out.
        bell->ring_at(deadline);
        // A false result means the wait was cancelled. Throwing passes that on, so the task ends
        // as cancelled and not with a partial result.
        if (!co_await bell->wait()) detail::throw_cancelled();
    }
    co_return seen;
}

TEST(Doorbell, EverySourceAndTheClockWakeTheOneWaiter) {
    for (const bool on_io : {false, true}) {
        SCOPED_TRACE(on_io ? "on the I/O thread" : "on the pool");
        auto [tx, rx] = make_channel<int>(8);
        auto [one_tx, one_rx] = make_oneshot<int>();
        auto [progress_tx, progress_rx] = make_watch<int>(0);
        std::optional<Polled> result;
        auto body = [](Receiver<int> rx, OneshotReceiver<int> one, WatchReceiver<int> progress,
                       std::optional<Polled>& result) -> awaitable<void> {
            // The 30 seconds are only a ceiling; the oneshot should end the polling long before,
            // which the timed_out check confirms.
            result = co_await poll_until_done(std::move(rx), std::move(one), std::move(progress),
                                              std::chrono::steady_clock::now() + 30s);
        };
        TaskHandle task = spawn(on_io ? io_executor() : executor(),
                                body(rx, std::move(one_rx), std::move(progress_rx), result));
        // The coroutine got its own copy when body was called, so the channel stays open for the
        // sends below.
        rx.reset();
        // Rung before and while the consumer waits, from this thread.
        ASSERT_TRUE(tx.try_send(1));
        ASSERT_TRUE(tx.try_send(2));
        std::this_thread::sleep_for(5ms);
        // After the pause the consumer has probably reached its wait, while the first two values
        // may have come before it.
        ASSERT_TRUE(tx.try_send(3));
        progress_tx.send(1);
        tx.close();
        std::this_thread::sleep_for(5ms);
        // Sent last, because the consumer stops at the first round that sees the oneshot closed.
        // The pause before it gives time to notice the third value, the progress and the close.
        ASSERT_TRUE(one_tx.send(9));
        task.join_blocking();
        // The join does not rethrow, so a failure inside the task has to be looked for here.
        ASSERT_EQ(task.exception(), nullptr);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->values, 3);
        EXPECT_TRUE(result->closed);
        EXPECT_TRUE(result->progressed);
        EXPECT_FALSE(result->timed_out);
    }
}

TEST(Doorbell, TheDeadlineRingsWhenNothingElseDoes) {
    // The sending ends stay in scope and unused until the test ends, so no source closes and only
    // the clock can ring.
    auto [tx, rx] = make_channel<int>(1);
    auto [one_tx, one_rx] = make_oneshot<int>();
    auto [progress_tx, progress_rx] = make_watch<int>(0);
    std::optional<Polled> result;
    TaskHandle task = spawn(io_executor(), [](Receiver<int> rx, OneshotReceiver<int> one, WatchReceiver<int> progress,
                                              std::optional<Polled>& result) -> awaitable<void> {
        result = co_await poll_until_done(std::move(rx), std::move(one), std::move(progress),
                                          std::chrono::steady_clock::now() + 20ms);
    }(rx, std::move(one_rx), std::move(progress_rx), result));
    // Checks finished() instead of joining, since a join would block for as long as the task runs.
    ASSERT_TRUE(eventually([&] { return task.finished(); }));
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->timed_out);
    EXPECT_EQ(result->values, 0);
}

TEST(Doorbell, AnAbortedWaiterStopsWaiting) {
    auto [tx, rx] = make_channel<int>(1);
    auto [one_tx, one_rx] = make_oneshot<int>();
    auto [progress_tx, progress_rx] = make_watch<int>(0);
    TaskHandle task = spawn(io_executor(), [](Receiver<int> rx, OneshotReceiver<int> one,
                                              WatchReceiver<int> progress) -> awaitable<void> {
        (void)co_await poll_until_done(std::move(rx), std::move(one), std::move(progress),
                                       std::chrono::steady_clock::now() + 30s);
    }(rx, std::move(one_rx), std::move(progress_rx)));
    std::this_thread::sleep_for(5ms);
    // The wait returns false, poll_until_done throws, and the exception leaves this task's body,
    // so it ends as cancelled well before the 30 seconds.
    task.abort();
    task.join_blocking();
    EXPECT_TRUE(task.cancelled());
}

}  // namespace
}  // namespace bacnet::runtime::runtime_io_thread_test
