/*
 * Tests the broadcast channel, in which each subscriber has its own bounded queue and a send
 * reports how many receivers took the value. The cases cover what a full receiver loses and how it
 * learns of it, all-or-nothing sends, closing, cancelled and held receives, and concurrent use.
 * Tests with waiting receivers first poll the channel until the receives are registered, so that
 * the next send or reset meets a real waiter. Spawned coroutines refer to locals of the test, so
 * they are joined before those go out of scope.
 */
#include "bacnet/runtime/broadcast.hpp"
#include "bacnet/runtime/task.hpp"

#include "runtime_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace bacnet::runtime::broadcast_test {
namespace {

using boost::asio::awaitable;
using test::eventually;

using Got = BroadcastResult<int>;

// Chooses the value by its index in the result variant, whose other outcomes here are Lagged and
// Closed.
Got value(int v) { return Got(std::in_place_index<0>, v); }

// Receives `count` results, each awaited.
awaitable<std::vector<Got>> receive_n(const BroadcastReceiver<int>& rx, int count) {
    std::vector<Got> out;
    for (int i = 0; i < count; ++i) out.push_back(co_await rx.receive());
    co_return out;
}

TEST(Broadcast, SendWithoutReceiverIsDroppedAndNotReplayed) {
    auto tx = make_broadcast<int>(4);
    EXPECT_EQ(tx.send(1), 0u);
    auto rx = tx.subscribe();
    EXPECT_EQ(rx.try_receive(), std::nullopt);
    EXPECT_EQ(tx.send(2), 1u);
    auto late = tx.subscribe();
    EXPECT_EQ(tx.send(3), 2u);
    // 1 was sent before the subscription and is gone for good; 2 and 3 were queued for this
    // receiver.
    EXPECT_EQ(block_on(receive_n(rx, 2)), (std::vector<Got>{value(2), value(3)}));
    EXPECT_EQ(late.try_receive(), value(3));  // nothing from before it subscribed
    EXPECT_EQ(late.try_receive(), std::nullopt);
    rx.reset();
    EXPECT_EQ(tx.receiver_count(), 1u);
}

TEST(Broadcast, EveryReceiverSeesEveryValue) {
    auto tx = make_broadcast<std::string>(8);
    auto a = tx.subscribe();
    auto b = tx.subscribe();
    tx.send("one");
    tx.send("two");
    for (auto* rx : {&a, &b}) {
        EXPECT_EQ(rx->try_receive(), BroadcastResult<std::string>("one"));
        EXPECT_EQ(rx->try_receive(), BroadcastResult<std::string>("two"));
        EXPECT_EQ(rx->try_receive(), std::nullopt);
    }
    // Values taken are released.
    EXPECT_EQ(tx.channel()->size(), 0u);
}

TEST(Broadcast, AReceiverWithoutRoomLosesTheNewValuesAndLearnsWhere) {
    auto tx = make_broadcast<int>(3);
    auto slow = tx.subscribe();
    auto fast = tx.subscribe();
    for (int v = 1; v <= 5; ++v) {
        // The slow receiver takes nothing and has room for three, so 1 to 3 reach both receivers,
        // while 4 and 5 reach just the fast one.
        EXPECT_EQ(tx.send(v), v <= 3 ? 2u : 1u);
        EXPECT_EQ(fast.try_receive(), value(v));
    }
    EXPECT_EQ(slow.try_receive(), value(1));
    tx.send(6);  // room for one again
    tx.send(7);
    // After 1 was taken the queue held 2 and 3, with 4 and 5 lost. The 6 fills the third place and
    // the 7 is lost. Each gap is reported where it happened, so Lagged{2} comes before 6 and
    // Lagged{1} after it, and the markers take up no room: otherwise 6 would not have fitted.
    EXPECT_EQ(block_on(receive_n(slow, 5)),
              (std::vector<Got>{value(2), value(3), Got(Lagged{2}), value(6), Got(Lagged{1})}));
    EXPECT_EQ(slow.try_receive(), std::nullopt);
    EXPECT_EQ(block_on(receive_n(fast, 2)), (std::vector<Got>{value(6), value(7)}));
}

TEST(Broadcast, TrySendQueuesForEveryReceiverOrForNone) {
    std::vector<Overflow> reports;
    // The callback writes to the vector by reference, so the vector is declared first and outlives
    // the channel.
    auto tx = make_broadcast<int>(2, [&reports](const Overflow& o) { reports.push_back(o); });
    EXPECT_TRUE(tx.try_send(0));  // no receiver: nobody is left without it
    auto full = tx.subscribe();
    auto idle = tx.subscribe();
    // Receivers are numbered from 1 in the order they subscribe; the reports below name the full
    // one by this number.
    EXPECT_EQ((std::pair{full.number(), idle.number()}), (std::pair{std::uint64_t{1}, std::uint64_t{2}}));
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_TRUE(tx.try_send(2));
    EXPECT_EQ(idle.try_receive(), value(1));
    EXPECT_EQ(idle.try_receive(), value(2));

    // `full` holds two: the value reaches neither, and can be sent again.
    EXPECT_FALSE(tx.try_send(3));
    // A second refusal adds to the count of values held back but makes no new report.
    EXPECT_FALSE(tx.try_send(3));
    EXPECT_EQ(idle.try_receive(), std::nullopt);
    EXPECT_EQ(full.try_receive(), value(1));  // down to half: room again
    EXPECT_TRUE(tx.try_send(3));
    EXPECT_EQ(block_on(receive_n(full, 2)), (std::vector<Got>{value(2), value(3)}));
    EXPECT_EQ(idle.try_receive(), value(3));
    EXPECT_EQ(idle.try_receive(), std::nullopt);

    // One report when it became full and one when it had room again, however
    // many were held back or lost in between.
    idle.reset();
    // The receiver is empty again here, so 4 and 5 fill it and the plain sends of 6 to 9 are lost,
    // four in all.
    tx.send(4);
    tx.send(5);
    for (int v = 6; v <= 9; ++v) tx.send(v);
    EXPECT_EQ(full.try_receive(), value(4));
    using P = Overflow::Phase;
    // The last two figures count values lost and values held back. The first Full has 0 and 1, for
    // the first refused 3, and its Drained has 0 and 2 after the second refusal. The second Full
    // has 1 and 0, for the lost 6, and its Drained has 4 and 0. So a Full report comes with the
    // first value that finds no room, and the counts start afresh for each episode.
    EXPECT_EQ(reports, (std::vector<Overflow>{{P::Full, 1, 2, 0, 1}, {P::Drained, 1, 2, 0, 2},
                                              {P::Full, 1, 2, 1, 0}, {P::Drained, 1, 2, 4, 0}}));
    EXPECT_TRUE(tx.try_send(10));
}

TEST(Broadcast, ClosedOnlyAfterTheLastSenderAndTheLastValue) {
    auto tx = make_broadcast<int>(0);  // holds one
    EXPECT_EQ(tx.capacity(), 1u);
    auto rx = tx.subscribe();
    auto copy = tx;
    tx.send(1);
    // There is room for one value, so this one is lost and shows up below as Lagged{1}.
    tx.send(2);
    tx.reset();
    EXPECT_EQ(rx.try_receive(), value(1));
    EXPECT_EQ(rx.try_receive(), Got(Lagged{1}));
    EXPECT_EQ(rx.try_receive(), std::nullopt);  // a copy of the sender remains
    copy.send(3);
    copy.reset();
    // The 3 was queued before the last sender went and is still delivered. Closed is not used up
    // by being received: asking again gives it again.
    EXPECT_EQ(block_on(receive_n(rx, 3)), (std::vector<Got>{value(3), Got(Closed{}), Got(Closed{})}));
}

TEST(Broadcast, WaitingReceiversWakeForValueAndForClose) {
    auto tx = make_broadcast<int>(4);
    auto a = tx.subscribe();
    auto b = tx.subscribe();
    std::vector<Got> got_a;
    std::vector<Got> got_b;
    auto receiver = [](const BroadcastReceiver<int>& rx, std::vector<Got>& out) -> awaitable<void> {
        out = co_await receive_n(rx, 2);
    };
    TaskHandle task_a = spawn(receiver(a, got_a));
    TaskHandle task_b = spawn(receiver(b, got_b));
    // Without this the send could come before the receives, and would then test queued values
    // instead of waking.
    ASSERT_TRUE(eventually([&] { return tx.channel()->waiting_receivers() == 2; }));
    tx.send(7);
    ASSERT_TRUE(eventually([&] { return tx.channel()->waiting_receivers() == 2; }));
    tx.reset();
    task_a.join_blocking();
    task_b.join_blocking();
    EXPECT_EQ(got_a, (std::vector<Got>{value(7), Got(Closed{})}));
    EXPECT_EQ(got_b, got_a);
}

TEST(Broadcast, CancelledReceiveTakesNothing) {
    auto tx = make_broadcast<int>(4);
    auto rx = tx.subscribe();
    // The receiver is passed as an argument and not captured: the lambda is a temporary that is
    // gone after this statement, while the coroutine runs on and would be left with dangling
    // captures.
    TaskHandle receiver = spawn([](const BroadcastReceiver<int>& rx) -> awaitable<void> {
        co_await rx.receive();
        ADD_FAILURE() << "the receive was not cancelled";
    }(rx));
    ASSERT_TRUE(eventually([&] { return tx.channel()->waiting_receivers() == 1; }));
    receiver.abort();
    receiver.join_blocking();
    EXPECT_TRUE(receiver.cancelled());
    EXPECT_EQ(tx.channel()->waiting_receivers(), 0u);
    tx.send(5);
    // The cancelled receive has left the waiting list, so it cannot swallow this value.
    EXPECT_EQ(block_on(rx.receive()), value(5));

    // While a value taken is held, nothing more is given; released unused,
    // it comes first.
    tx.send(6);
    tx.send(7);
    const Got held = block_on(rx.receive_held());
    EXPECT_EQ(held, value(6));
    // The 7 is queued, but the held 6 blocks it.
    EXPECT_EQ(rx.try_receive(), std::nullopt);
    std::optional<Got> got;
    TaskHandle waiter = spawn([](const BroadcastReceiver<int>& rx, std::optional<Got>& out) -> awaitable<void> {
        out = co_await rx.receive_held();
    }(rx, got));
    ASSERT_TRUE(eventually([&] { return tx.channel()->waiting_receivers() == 1; }));
    // Giving the value back puts 6 ahead of 7 and wakes the waiter, which then holds 6 itself. The
    // release without a value further down ends that hold for good, and 7 becomes available.
    rx.release(std::get<int>(held));
    waiter.join_blocking();
    EXPECT_EQ(got, value(6));
    rx.release();
    EXPECT_EQ(rx.try_receive(), value(7));
}


TEST(Broadcast, ConcurrentReceivesOnOneReceiverShareItsValues) {
    auto tx = make_broadcast<int>(8);
    auto rx = tx.subscribe();
    std::vector<Got> got_a;
    std::vector<Got> got_b;
    auto receiver = [](const BroadcastReceiver<int>& rx, std::vector<Got>& out) -> awaitable<void> {
        out.push_back(co_await rx.receive());
    };
    TaskHandle task_a = spawn(receiver(rx, got_a));
    TaskHandle task_b = spawn(receiver(rx, got_b));
    // With both receives waiting, each of the two sends has a waiter to serve.
    ASSERT_TRUE(eventually([&] { return tx.channel()->waiting_receivers() == 2; }));
    tx.send(1);
    tx.send(2);
    task_a.join_blocking();
    task_b.join_blocking();
    ASSERT_EQ(got_a.size(), 1u);
    ASSERT_EQ(got_b.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<int>(got_a[0]) && std::holds_alternative<int>(got_b[0]));
    // One each, whichever woke first.
    std::vector<int> got{std::get<int>(got_a[0]), std::get<int>(got_b[0])};
    std::ranges::sort(got);
    EXPECT_EQ(got, (std::vector<int>{1, 2}));
    EXPECT_EQ(rx.try_receive(), std::nullopt);
}
TEST(Broadcast, DroppedReceiverWhileWaitingStillEndsCleanly) {
    auto tx = make_broadcast<int>(2);
    auto rx = tx.subscribe();
    std::optional<Got> got;
    // The receive is created before the reset below and handed over as an awaitable, so the
    // coroutine never touches the receiver object itself.
    TaskHandle receiver = spawn([](awaitable<Got> op, std::optional<Got>& out) -> awaitable<void> {
        out = co_await std::move(op);
    }(rx.receive(), got));
    ASSERT_TRUE(eventually([&] { return tx.channel()->waiting_receivers() == 1; }));
    rx.reset();  // the pending receive keeps the subscription
    EXPECT_EQ(tx.receiver_count(), 1u);
    EXPECT_EQ(tx.send(9), 1u);
    receiver.join_blocking();
    EXPECT_EQ(got, value(9));
    // The finished receive held the last reference to the subscription.
    EXPECT_EQ(tx.receiver_count(), 0u);
}

TEST(Broadcast, CrossThreadSendersAndReceiversKeepOrderAndCount) {
    constexpr int per_sender = 2000;
    auto tx = make_broadcast<int>(64);
    auto rx = tx.subscribe();
    auto collect = [](BroadcastReceiver<int> rx, std::vector<int>& values, std::uint64_t& lost) -> awaitable<void> {
        // The bound just keeps a failing test from looping forever. The senders produce 4000
        // values, and each result before Closed accounts for at least one of them, received or
        // lost, so Closed arrives well before 8000 rounds.
        for (int i = 0; i < 4 * per_sender; ++i) {
            const Got got = co_await rx.receive();
            if (const auto* v = std::get_if<int>(&got)) {
                values.push_back(*v);
            } else if (const auto* lag = std::get_if<Lagged>(&got)) {
                lost += lag->count;
            } else {
                co_return;
            }
        }
    };
    std::vector<int> values;
    std::uint64_t lost = 0;
    TaskHandle receiver = spawn(collect(std::move(rx), values, lost));

    std::vector<std::thread> senders;
    for (int s = 0; s < 2; ++s) {
        // Each thread has its own copy of the sender. The copies are gone once the threads are
        // joined, so the reset after that drops the last sender and lets the receiver see Closed.
        senders.emplace_back([tx, s] {
            for (int i = 0; i < per_sender; ++i) tx.send(s * per_sender + i);
        });
    }
    for (auto& t : senders) t.join();
    tx.reset();
    receiver.join_blocking();

    // Nothing vanishes without being counted, and each sender's values keep
    // their order.
    EXPECT_EQ(values.size() + lost, std::size_t{2 * per_sender});
    // One entry per sender, starting below the smallest value, 0.
    int last[2] = {-1, -1};
    for (int v : values) {
        // Sender 0 sends 0 to 1999 and sender 1 sends 2000 to 3999, so the division recovers the
        // sender: 2500 / 2000 is 1. Gaps are allowed, but within one sender the values must rise.
        const int s = v / per_sender;
        EXPECT_LT(last[s], v);
        last[s] = v;
    }
}

}  // namespace
}  // namespace bacnet::runtime::broadcast_test
