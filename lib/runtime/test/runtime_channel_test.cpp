/*
 * Exercises channels and oneshots between the test thread and spawned coroutines: bounded
 * queueing, waiting, closing, cancellation and direct hand-over. Tests that need a waiter park a
 * coroutine in send or receive, act on the other end from the test thread, then join the task.
 * Results come back through references to locals of the test body, so the join has to precede the
 * reads. The coroutine lambdas capture nothing and take their state as parameters, because a
 * coroutine frame keeps its parameters but not the captures of a temporary lambda.
 */
#include "bacnet/runtime/channel.hpp"
#include "bacnet/runtime/oneshot.hpp"
#include "bacnet/runtime/task.hpp"

#include "runtime_test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

namespace bacnet::runtime::runtime_channel_test {
namespace {

using boost::asio::awaitable;
using test::eventually;

// Ends at the first nullopt, which comes once the channel is both closed and empty. On a channel
// that stays open it would keep waiting, so callers close it first.
template <class T>
awaitable<std::vector<T>> drain(Receiver<T> rx) {
    std::vector<T> out;
    while (auto v = co_await rx.receive()) out.push_back(*v);
    co_return out;
}

TEST(Channel, TrySendDropsWhenFullOrClosed) {
    auto [tx, rx] = make_channel<int>(2);
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_TRUE(tx.try_send(2));
    EXPECT_FALSE(tx.try_send(3));
    // Taking 1 frees one of the two slots, so 4 fits behind 2. The send of 5 comes after the close
    // and is refused, which leaves 2 and 4 to drain.
    EXPECT_EQ(rx.try_receive(), 1);
    EXPECT_TRUE(tx.try_send(4));
    tx.close();
    EXPECT_FALSE(tx.try_send(5));
    EXPECT_EQ(block_on(drain(rx)), (std::vector<int>{2, 4}));
}

TEST(Channel, ZeroCapacityHoldsOne) {
    auto [tx, rx] = make_channel<int>(0);
    // A requested capacity of 0 is raised to 1, so one try_send succeeds even with nobody
    // receiving.
    EXPECT_EQ(tx.channel()->capacity(), 1u);
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_FALSE(tx.try_send(2));
}

TEST(Channel, SendWaitsForRoomInArrivalOrder) {
    auto [tx, rx] = make_channel<int>(1);
    ASSERT_TRUE(tx.try_send(1));
    // Counts sends that have completed, so it stays 0 while both tasks wait for room.
    std::atomic<int> done{0};
    auto sender = [](Sender<int> tx, int v, std::atomic<int>& done) -> awaitable<void> {
        EXPECT_TRUE(co_await tx.send(v));
        ++done;
    };
    TaskHandle second = spawn(sender(tx, 2, done));
    // The next task is spawned only after this one is registered as waiting. Two tasks spawned
    // back to back could reach the channel in either order.
    ASSERT_TRUE(eventually([&] { return tx.channel()->waiting_senders() == 1; }));
    TaskHandle third = spawn(sender(tx, 3, done));
    ASSERT_TRUE(eventually([&] { return tx.channel()->waiting_senders() == 2; }));
    EXPECT_EQ(done.load(), 0);

    EXPECT_EQ(rx.try_receive(), 1);  // room for 2; 3 keeps waiting
    // The receive above admits the oldest waiter: 2 moves into the single slot and its send
    // completes, while 3 is still counted as waiting.
    second.join_blocking();
    EXPECT_EQ(tx.channel()->waiting_senders(), 1u);
    EXPECT_EQ(block_on(rx.receive()), 2);
    // Taking 2 freed the slot for 3, so this sender can finish before anyone receives 3.
    third.join_blocking();
    EXPECT_EQ(rx.try_receive(), 3);
    EXPECT_EQ(done.load(), 2);
}

TEST(Channel, ReceiveTakesValueSentWhileWaiting) {
    auto [tx, rx] = make_channel<int>(4);
    std::optional<int> got;
    TaskHandle receiver = spawn([](Receiver<int> rx, std::optional<int>& got) -> awaitable<void> {
        got = co_await rx.receive();
    }(rx, got));
    // Without this wait the value could be queued before the receive begins, and the waiting path
    // would go untested.
    ASSERT_TRUE(eventually([&] { return rx.channel()->waiting_receivers() == 1; }));
    EXPECT_TRUE(tx.try_send(7));
    receiver.join_blocking();
    EXPECT_EQ(got, 7);
    // The value went to the waiting receive and left nothing in the queue.
    EXPECT_EQ(rx.channel()->size(), 0u);
}

TEST(Channel, CloseWakesWaitersAndKeepsQueuedItems) {
    {
        auto [tx, rx] = make_channel<int>(1);
        // Starts at 99 so that a nullopt seen later must have been written by the receive.
        std::optional<int> got = 99;
        TaskHandle receiver = spawn([](Receiver<int> rx, std::optional<int>& got) -> awaitable<void> {
            got = co_await rx.receive();
        }(rx, got));
        ASSERT_TRUE(eventually([&] { return rx.channel()->waiting_receivers() == 1; }));
        tx.close();
        receiver.join_blocking();
        EXPECT_EQ(got, std::nullopt);
    }
    {
        auto [tx, rx] = make_channel<int>(1);
        ASSERT_TRUE(tx.try_send(1));
        // Empty means the send has not returned; comparing with false later proves that it
        // returned and was refused.
        std::optional<bool> sent;
        TaskHandle sender = spawn([](Sender<int> tx, std::optional<bool>& sent) -> awaitable<void> {
            sent = co_await tx.send(2);
        }(tx, sent));
        ASSERT_TRUE(eventually([&] { return tx.channel()->waiting_senders() == 1; }));
        rx.close();
        sender.join_blocking();
        EXPECT_EQ(sent, false);
        // The item queued before the close is still delivered, the refused one never.
        EXPECT_EQ(block_on(drain(rx)), (std::vector<int>{1}));
    }
}

TEST(Channel, DroppingLastSenderEndsTheStreamAfterDraining) {
    auto [tx, rx] = make_channel<int>(4);
    // Sender handles are counted, so this copy keeps the channel open after tx is reset.
    Sender<int> copy = tx;
    ASSERT_TRUE(tx.try_send(1));
    tx.reset();
    ASSERT_TRUE(copy.try_send(2));  // one copy left: still open
    copy.reset();
    // Closed is reported although 1 and 2 are still queued: closing stops new sends, not the
    // delivery of what is there.
    EXPECT_TRUE(rx.is_closed());
    EXPECT_EQ(block_on(drain(rx)), (std::vector<int>{1, 2}));
}

TEST(Channel, DroppingLastReceiverClosesAndDestroysQueuedItems) {
    // The items are oneshot senders because their destruction can be seen from outside: the
    // matching receiver then ends with nullopt.
    auto [tx, rx] = make_channel<OneshotSender<int>>(4);
    auto [reply_tx, reply_rx] = make_oneshot<int>();
    ASSERT_TRUE(tx.try_send(std::move(reply_tx)));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx.try_send(OneshotSender<int>{}));  // full
    std::optional<bool> sent;
    TaskHandle waiting = spawn([](Sender<OneshotSender<int>> tx, std::optional<bool>& sent) -> awaitable<void> {
        sent = co_await tx.send(OneshotSender<int>{});
    }(tx, sent));
    ASSERT_TRUE(eventually([&] { return tx.channel()->waiting_senders() == 1; }));

    Receiver<OneshotSender<int>> copy = rx;
    // With the copy alive one receiver remains, so the channel stays open until that one is reset
    // too.
    rx.reset();
    EXPECT_FALSE(tx.is_closed());
    copy.reset();
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.try_send(OneshotSender<int>{}));
    waiting.join_blocking();
    EXPECT_EQ(sent, false);
    // tx still refers to the channel, so an empty queue shows the items went with the last
    // receiver and not with the channel itself.
    EXPECT_EQ(tx.channel()->size(), 0u);
    // The queued reply sender was destroyed unanswered.
    EXPECT_EQ(block_on(reply_rx.receive()), std::nullopt);
}

TEST(Channel, CancelledReceiveTakesNothing) {
    auto [tx, rx] = make_channel<int>(2);
    TaskHandle receiver = spawn([](Receiver<int> rx) -> awaitable<void> {
        (void)co_await rx.receive();
        ADD_FAILURE() << "receive completed";
    }(rx));
    ASSERT_TRUE(eventually([&] { return rx.channel()->waiting_receivers() == 1; }));
    // The abort makes the waiting receive throw, so the line after it is not reached.
    receiver.abort();
    receiver.join_blocking();
    EXPECT_TRUE(receiver.cancelled());
    EXPECT_EQ(rx.channel()->waiting_receivers(), 0u);
    // A waiter entry left behind by the cancelled receive could swallow this value; getting 5 back
    // shows that none was.
    ASSERT_TRUE(tx.try_send(5));
    EXPECT_EQ(rx.try_receive(), 5);
}

TEST(Channel, CancelledSendQueuesNothing) {
    auto [tx, rx] = make_channel<int>(1);
    ASSERT_TRUE(tx.try_send(1));
    TaskHandle sender = spawn([](Sender<int> tx) -> awaitable<void> {
        (void)co_await tx.send(9);
        ADD_FAILURE() << "send completed";
    }(tx));
    ASSERT_TRUE(eventually([&] { return tx.channel()->waiting_senders() == 1; }));
    sender.abort();
    sender.join_blocking();
    EXPECT_TRUE(sender.cancelled());
    EXPECT_EQ(tx.channel()->waiting_senders(), 0u);
    // Taking 1 frees the slot. If the cancelled send were still in line, 9 would move in and the
    // next try_receive would return it.
    EXPECT_EQ(rx.try_receive(), 1);
    EXPECT_EQ(rx.try_receive(), std::nullopt);
    EXPECT_TRUE(tx.try_send(2));  // the slot is not held by the cancelled send
}

TEST(Channel, ManyProducersKeepTheirOwnOrder) {
    constexpr int producers = 8;
    constexpr int per_producer = 200;
    // Four slots for 8 * 200 = 1600 items, so producers that run ahead of the consumer have to
    // wait for room.
    auto [tx, rx] = make_channel<std::pair<int, int>>(4);
    std::vector<TaskHandle> tasks;
    for (int p = 0; p < producers; ++p) {
        tasks.push_back(spawn([](Sender<std::pair<int, int>> tx, int p) -> awaitable<void> {
            for (int i = 0; i < per_producer; ++i) EXPECT_TRUE(co_await tx.send({p, i}));
        }(tx, p)));
    }
    // Each task owns a sender copy, so the stream ends when the last producer finishes. Keeping
    // this handle would leave the receive loop below waiting forever.
    tx.reset();
    // Holds the index expected next from each producer. Items of different producers may
    // interleave, but a producer awaits one send before the next, so its own must arrive as 0, 1,
    // 2 up to 199.
    std::vector<int> next(producers, 0);
    int total = 0;
    block_on([](Receiver<std::pair<int, int>> rx, std::vector<int>& next, int& total) -> awaitable<void> {
        while (auto item = co_await rx.receive()) {
            EXPECT_EQ(item->second, next[item->first]);
            next[item->first] = item->second + 1;
            ++total;
        }
    }(rx, next, total));
    for (auto& t : tasks) t.join_blocking();
    EXPECT_EQ(total, producers * per_producer);
}

TEST(Oneshot, Outcomes) {
    {
        auto [tx, rx] = make_oneshot<int>();
        EXPECT_TRUE(tx.send(4));
        EXPECT_FALSE(tx.send(5));  // spent
        EXPECT_EQ(block_on(rx.receive()), 4);
        // A second receive ends with nullopt at once, since a oneshot has nothing more to deliver.
        EXPECT_EQ(block_on(rx.receive()), std::nullopt);
    }
    {
        auto [tx, rx] = make_oneshot<int>();
        { OneshotSender<int> dropped = std::move(tx); }
        // The sender was moved into a scope that has ended, so it was destroyed without sending.
        EXPECT_EQ(block_on(rx.receive()), std::nullopt);
    }
    {
        auto [tx, rx] = make_oneshot<int>();
        EXPECT_FALSE(tx.is_closed());
        { OneshotReceiver<int> dropped = std::move(rx); }
        EXPECT_TRUE(tx.is_closed());
        EXPECT_FALSE(tx.send(4));
    }
}

TEST(Oneshot, WaitingReceiverLearnsOfDroppedSender) {
    auto [tx, rx] = make_oneshot<int>();
    // The optional lets the test destroy the sender at a chosen moment.
    auto holder = std::make_shared<std::optional<OneshotSender<int>>>(std::move(tx));
    std::optional<int> got = 1;
    TaskHandle receiver = spawn([](OneshotReceiver<int> rx, std::optional<int>& got) -> awaitable<void> {
        got = co_await rx.receive();
    }(std::move(rx), got));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // let it start waiting
    EXPECT_FALSE(receiver.finished());
    holder->reset();
    receiver.join_blocking();
    EXPECT_EQ(got, std::nullopt);
}

// A receive cancelled while it waits can still take the value sent later;
// a value sent to a waiting receive wakes it and rings its bell; a receiver
// that goes destroys what was sent to it and not taken.
TEST(Oneshot, CancelledWaitsDoorbellsAndUnreadValues) {
    {
        auto [tx, rx] = make_oneshot<int>();
        // The outer optional says whether the receive returned, the inner one what it returned.
        // After the abort the outer one must still be empty.
        std::optional<std::optional<int>> got;
        TaskHandle waiting = spawn([](OneshotReceiver<int>& rx, std::optional<std::optional<int>>& got) -> awaitable<void> {
            got = co_await rx.receive();
        }(rx, got));
        waiting.abort();
        waiting.join_blocking();
        EXPECT_TRUE(waiting.cancelled());
        EXPECT_EQ(got, std::nullopt);
        EXPECT_FALSE(rx.is_closed());
        EXPECT_TRUE(tx.send(7));
        // Both ends report closed after the send, yet the 7 is still there to take, so closed does
        // not mean empty.
        EXPECT_TRUE(rx.is_closed());
        EXPECT_TRUE(tx.is_closed()) << "spent";
        EXPECT_FALSE(tx.send(8));
        EXPECT_EQ(block_on(rx.receive()), std::optional<int>(7));
        EXPECT_EQ(rx.try_receive(), std::nullopt) << "taken once";
    }
    {
        auto [tx, rx] = make_oneshot<int>();
        std::optional<std::optional<int>> got;
        TaskHandle waiting = spawn([](OneshotReceiver<int>& rx, std::optional<std::optional<int>>& got) -> awaitable<void> {
            got = co_await rx.receive();
        }(rx, got));
        auto bell = std::make_shared<Doorbell>(executor());
        // Whether the task is already waiting or not, the send has to serve both the receive and
        // the bell.
        rx.set_doorbell(bell);
        EXPECT_TRUE(tx.send(3));
        waiting.join_blocking();
        EXPECT_EQ(got, std::optional<std::optional<int>>(std::optional<int>(3)));
        // The send is over before this wait starts, so it passes only if a ring is kept for a
        // later waiter.
        EXPECT_TRUE(block_on([](std::shared_ptr<Doorbell> bell) -> awaitable<bool> { co_return co_await bell->wait(); }(bell)))
            << "the bell rang";
    }
    {
        auto [reply_tx, reply_rx] = make_oneshot<OneshotSender<int>>();
        auto [inner_tx, inner_rx] = make_oneshot<int>();
        // The value carried is itself a sender, so inner_rx shows whether it is still alive.
        ASSERT_TRUE(reply_tx.send(std::move(inner_tx)));
        EXPECT_FALSE(inner_rx.is_closed());
        { OneshotReceiver<OneshotSender<int>> gone = std::move(reply_rx); }
        EXPECT_TRUE(inner_rx.is_closed()) << "the unread value was destroyed";
        EXPECT_EQ(block_on(inner_rx.receive()), std::nullopt);
    }
}

// A direct taker is asked only while nothing is queued, so items keep their
// order; what it declines is queued; a closed channel asks it nothing.
TEST(Channel, ADirectTakerTakesOnlyWhatWouldBeNextInLine) {
    auto [tx, rx] = make_channel<int>(4);
    std::vector<int> taken;
    bool accepting = true;
    // Returning true takes the value; returning false leaves it to the queue.
    rx.channel()->set_direct_taker([&](int& value) {
        if (!accepting) return false;
        taken.push_back(value);
        return true;
    });
    EXPECT_TRUE(tx.try_send(1));
    accepting = false;
    EXPECT_TRUE(tx.try_send(2));  // declined: queued
    accepting = true;
    // The taker would accept 3 now, but handing it over ahead of the queued 2 would break the
    // order.
    EXPECT_TRUE(tx.try_send(3));  // behind 2: queued, not asked
    EXPECT_EQ(taken, (std::vector<int>{1}));
    EXPECT_EQ(rx.try_receive(), 2);
    EXPECT_EQ(rx.try_receive(), 3);
    // The queue is empty again, so 4 goes straight to the taker.
    EXPECT_TRUE(tx.try_send(4));
    EXPECT_EQ(taken, (std::vector<int>{1, 4}));
    rx.close();
    EXPECT_FALSE(tx.try_send(5));
    EXPECT_EQ(taken, (std::vector<int>{1, 4}));
}

}  // namespace
}  // namespace bacnet::runtime::runtime_channel_test
