/*
 * Checks one-shot wake-ups through Notify tickets and latest-value delivery through make_watch,
 * first step by step with block_on, then with spawned coroutines. The tests with a waiting
 * coroutine let it suspend, act on it from the test thread by notifying, sending, closing or
 * aborting, and join it before the final checks. Those joins also keep the test's locals alive for
 * as long as a coroutine holds references to them.
 */
#include "bacnet/runtime/notify.hpp"
#include "bacnet/runtime/task.hpp"
#include "bacnet/runtime/watch.hpp"

#include "runtime_test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace bacnet::runtime::watch_test {
namespace {

using boost::asio::awaitable;
using test::eventually;

TEST(Notify, TicketCountsOnlyNotificationsAfterPrepare) {
    Notify notify;
    notify.notify_waiters();  // before prepare: not counted
    const Notify::Ticket ticket = notify.prepare();
    EXPECT_FALSE(ticket.notified());
    notify.notify_waiters();  // between the check and the wait: kept
    EXPECT_TRUE(ticket.notified());
    block_on(ticket.wait());  // returns at once, and again
    block_on(ticket.wait());
    // A new ticket counts from its own prepare, so the two earlier notifications don't show in it.
    EXPECT_FALSE(notify.prepare().notified());
}

TEST(Notify, WakesEveryCurrentWaiterAtOnce) {
    Notify notify;
    std::atomic<int> woken{0};
    std::vector<TaskHandle> waiters;
    for (int i = 0; i < 4; ++i) {
        // The lambda captures nothing and takes its data as parameters, which live in the
        // coroutine frame. Captures would sit in the temporary closure, gone before the coroutine
        // finishes.
        waiters.push_back(spawn([](Notify::Ticket ticket, std::atomic<int>& woken) -> awaitable<void> {
            co_await ticket.wait();
            ++woken;
        }(notify.prepare(), woken)));
    }
    // Without this wait the zero below would prove little, since the coroutines might not have
    // started.
    ASSERT_TRUE(eventually([&] { return notify.waiting() == 4; }));
    EXPECT_EQ(woken.load(), 0);
    notify.notify_waiters();
    for (auto& w : waiters) w.join_blocking();
    EXPECT_EQ(woken.load(), 4);
    EXPECT_EQ(notify.waiting(), 0u);
}

TEST(Notify, CancelledWaitLeavesNoWaiterBehind) {
    Notify notify;
    TaskHandle waiter = spawn([](Notify::Ticket ticket) -> awaitable<void> {
        co_await ticket.wait();
        // Reached only if the wait returns normally. No notification is sent here, so the abort
        // has to end the coroutine at the co_await.
        ADD_FAILURE() << "wait completed";
    }(notify.prepare()));
    ASSERT_TRUE(eventually([&] { return notify.waiting() == 1; }));
    waiter.abort();
    waiter.join_blocking();
    EXPECT_TRUE(waiter.cancelled());
    EXPECT_EQ(notify.waiting(), 0u);
}

TEST(Watch, VersionsSeenAndClosing) {
    auto [tx, rx] = make_watch<int>(1);
    EXPECT_FALSE(rx.has_changed());  // the initial value counts as seen
    EXPECT_EQ(rx.get(), 1);

    EXPECT_TRUE(tx.send(2));
    EXPECT_TRUE(tx.send(3));
    EXPECT_TRUE(rx.has_changed());
    WatchReceiver<int> copy = rx;  // starts where rx stands, then goes its own way
    // changed() also marks the value as seen, but for rx alone: the copy keeps its own mark and
    // still reports 3 as new.
    EXPECT_TRUE(block_on(rx.changed()));  // two sends, one change: the newest
    EXPECT_EQ(rx.get(), 3);
    EXPECT_FALSE(rx.has_changed());
    EXPECT_TRUE(copy.has_changed());
    EXPECT_EQ(copy.get_and_mark_seen(), 3);
    EXPECT_FALSE(copy.has_changed());

    {
        auto [lone_tx, lone_rx] = make_watch<int>(0);
        { WatchReceiver<int> gone = std::move(lone_rx); }
        // The moved-from lone_rx is still in scope, yet it doesn't count as a receiver.
        EXPECT_TRUE(lone_tx.is_closed());
        EXPECT_FALSE(lone_tx.send(7));  // nobody listens, but the value is kept
        EXPECT_EQ(lone_tx.get(), 7);
    }

    // A value sent just before the sender went is still reported, then the end.
    tx.send(4);
    { WatchSender<int> gone = std::move(tx); }
    EXPECT_TRUE(rx.is_closed());
    EXPECT_TRUE(block_on(rx.changed()));
    EXPECT_EQ(rx.get(), 4);
    EXPECT_FALSE(block_on(rx.changed()));
    EXPECT_TRUE(block_on(copy.changed()));
    EXPECT_FALSE(block_on(copy.changed()));
}

TEST(Watch, WaitingReceiverWakesOnSendAndOnClose) {
    auto [tx, rx] = make_watch<int>(0);
    // The optional lets the test destroy the sender at a chosen moment with reset().
    auto sender = std::make_optional(std::move(tx));
    std::atomic<int> phase{0};
    TaskHandle waiter = spawn([](WatchReceiver<int> rx, std::atomic<int>& phase) -> awaitable<void> {
        // EXPECT rather than ASSERT, because a failing ASSERT uses a plain return, which a
        // coroutine doesn't allow.
        EXPECT_TRUE(co_await rx.changed());
        EXPECT_EQ(rx.get(), 5);
        phase = 1;
        EXPECT_FALSE(co_await rx.changed());
        phase = 2;
    }(rx, phase));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // let it start waiting
    EXPECT_EQ(phase.load(), 0);
    sender->send(5);
    // Closing only after phase 1 makes the send and the close two separate wake-ups.
    ASSERT_TRUE(eventually([&] { return phase == 1; }));
    sender.reset();
    waiter.join_blocking();
    EXPECT_EQ(phase.load(), 2);
}

TEST(Watch, CancelledWaitLosesNothing) {
    auto [tx, rx] = make_watch<int>(0);
    std::atomic<bool> started{false};
    // The receiver is passed by reference so that the cancelled wait acts on the very one checked
    // afterwards; a copy would hide a lost change.
    TaskHandle waiter = spawn([](WatchReceiver<int>& rx, std::atomic<bool>& started) -> awaitable<void> {
        started = true;
        (void)co_await rx.changed();
        ADD_FAILURE() << "changed completed";
    }(rx, started));
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // let it suspend
    waiter.abort();
    waiter.join_blocking();
    EXPECT_TRUE(waiter.cancelled());
    tx.send(9);
    EXPECT_TRUE(rx.has_changed());
    EXPECT_TRUE(block_on(rx.changed()));
    EXPECT_EQ(rx.get(), 9);
}

TEST(Watch, ProducerOnAnotherThreadIsSeenInOrderToTheEnd) {
    constexpr int last = 2000;
    auto [tx, rx] = make_watch<int>(0);
    // The coroutine owns the sender, so its end closes the channel and lets the reading loop
    // finish.
    TaskHandle producer = spawn([](WatchSender<int> tx) -> awaitable<void> {
        for (int i = 1; i <= last; ++i) {
            tx.send(i);
            if (i % 64 == 0) co_await test::pause(std::chrono::milliseconds(0));
        }
    }(std::move(tx)));
    int seen = 0;
    int changes = 0;
    block_on([](WatchReceiver<int> rx, int& seen, int& changes) -> awaitable<void> {
        while (co_await rx.changed()) {
            // The value may be newer than the one changed() reported. With a plain get() it would
            // stay unseen, come round again and fail the strict comparison below.
            const int v = rx.get_and_mark_seen();  // a value sent since is reported next time
            EXPECT_GT(v, seen);
            seen = v;
            ++changes;
        }
    }(std::move(rx), seen, changes));
    producer.join_blocking();
    EXPECT_EQ(seen, last);
    // Sends may merge: if 1 to 64 go out before the first read, the reader sees 64 as one change.
    EXPECT_LE(changes, last);
}

}  // namespace
}  // namespace bacnet::runtime::watch_test
