// A context driven from its owner's own wait: its descriptor wakes that wait
// for everything the context has to do, and stays quiet otherwise.
#include "bacnet/runtime/channel.hpp"
#include "bacnet/runtime/driven_context.hpp"
#include "bacnet/runtime/strand.hpp"
#include "bacnet/runtime/task.hpp"

#include "runtime_test_support.hpp"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <poll.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace bacnet::runtime::driven_context_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Whether the descriptor turns readable within `timeout`.
bool wakes(const DrivenContext& context, std::chrono::milliseconds timeout) {
    pollfd waited{context.descriptor(), POLLIN, 0};
    return ::poll(&waited, 1, static_cast<int>(timeout.count())) == 1;
}

// Polls until `done` or nothing more wakes the descriptor, at most 100 times.
template <class Done>
bool drive_until(DrivenContext& context, Done done) {
    for (int round = 0; round < 100 && !done(); ++round) {
        if (!wakes(context, 2s)) break;
        context.poll();
    }
    return done();
}

TEST(DrivenContext, EachKindOfWorkWakesTheDescriptorAndNothingElseDoes) {
    DrivenContext context;
    context.poll();  // what making the reactor left ready
    EXPECT_FALSE(wakes(context, 0ms));

    // Posted from another thread.
    bool posted = false;
    std::thread([&] { asio::post(context.executor(), [&] { posted = true; }); }).join();
    EXPECT_TRUE(drive_until(context, [&] { return posted; }));
    EXPECT_FALSE(wakes(context, 0ms));

    // A timer, long enough that a loaded machine still polls before it is due.
    bool expired = false;
    asio::steady_timer timer(context.executor(), 250ms);
    timer.async_wait([&](const boost::system::error_code& ec) { expired = !ec; });
    context.poll();
    EXPECT_FALSE(expired);
    EXPECT_TRUE(drive_until(context, [&] { return expired; }));

    // A datagram on a socket.
    asio::ip::udp::socket socket(context.executor(), asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    std::array<std::uint8_t, 8> buffer{};
    std::size_t received = 0;
    socket.async_receive(asio::buffer(buffer), [&](const boost::system::error_code& ec, std::size_t n) {
        if (!ec) received = n;
    });
    context.poll();
    EXPECT_FALSE(wakes(context, 0ms));
    asio::io_context sender_context;
    asio::ip::udp::socket sender(sender_context, asio::ip::udp::v4());
    sender.send_to(asio::buffer("ping", 4), socket.local_endpoint());
    EXPECT_TRUE(drive_until(context, [&] { return received == 4; }));

    // Posted from the owner between polls: the owner's own post wakes it
    // too, unless it holds the wakes because it polls next.
    bool mine = false;
    asio::post(context.executor(), [&] { mine = true; });
    EXPECT_TRUE(wakes(context, 0ms));
    context.poll();
    EXPECT_TRUE(mine);
    context.poll();
    context.hold_wakes();
    bool held = false;
    asio::post(context.executor(), [&] { held = true; });
    EXPECT_FALSE(wakes(context, 0ms));
    context.poll();
    EXPECT_TRUE(held);
    EXPECT_FALSE(wakes(context, 0ms));
}

// A chain of handlers that post one another runs to its end in one poll, a
// call's or the loop's; a datagram that waits meanwhile, or comes in the
// middle of a chain, wakes the descriptor and is taken by the loop's poll.
TEST(DrivenContext, ChainsOfHandlersRunToTheirEndAndSocketsStillGetTheirTurn) {
    DrivenContext context;
    context.poll();
    asio::ip::udp::socket socket(context.executor(), asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    std::array<std::uint8_t, 8> buffer{};
    int received = 0;
    std::function<void()> receive = [&] {
        socket.async_receive(asio::buffer(buffer), [&](const boost::system::error_code& ec, std::size_t) {
            if (ec) return;
            ++received;
            receive();
        });
    };
    receive();
    context.poll();
    asio::io_context sender_context;
    asio::ip::udp::socket sender(sender_context, asio::ip::udp::v4());
    const auto send = [&] { sender.send_to(asio::buffer("ping", 4), socket.local_endpoint()); };

    int links = 0;
    std::function<void()> link = [&] {
        if (++links == 13) send();
        if (links % 10 != 0) asio::post(context.executor(), link);
    };
    send();
    ASSERT_TRUE(wakes(context, 2s));
    asio::post(context.executor(), link);
    context.hold_wakes();
    context.poll_call();
    EXPECT_EQ(links, 10);
    EXPECT_TRUE(drive_until(context, [&] { return received == 1; }));

    asio::post(context.executor(), link);
    EXPECT_TRUE(drive_until(context, [&] { return links == 20 && received == 2; }));
    EXPECT_FALSE(wakes(context, 0ms));
}

// Work for the next turn waits through the polls of calls and runs at the
// next turn; the descriptor wakes the loop for it only once that turn is
// wanted, and its own deferrals wait for the turn after.
TEST(DrivenContext, WorkForTheNextTurnWaitsThroughCallsAndRunsWhenTheLoopComesRound) {
    DrivenContext context;
    context.poll();
    std::vector<int> ran;
    asio::post(context.executor(), [&] {
        context.at_next_turn([&] {
            ran.push_back(1);
            context.at_next_turn([&] { ran.push_back(2); });
        });
    });
    context.hold_wakes();
    context.poll_call();
    EXPECT_TRUE(ran.empty());
    EXPECT_FALSE(wakes(context, 0ms));  // no turn wanted: it waits for other work
    context.poll_call();
    EXPECT_TRUE(ran.empty());

    asio::post(context.executor(), [&] { context.want_turn(); });
    context.hold_wakes();
    context.poll_call();
    EXPECT_TRUE(ran.empty());
    EXPECT_TRUE(wakes(context, 0ms));
    context.poll();
    EXPECT_EQ(ran, std::vector<int>{1});
    EXPECT_FALSE(wakes(context, 0ms));
    context.poll();
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));

    EXPECT_EQ(driven_context_of(context.executor()), &context);
    EXPECT_EQ(driven_context_of(new_strand(executor())), nullptr);
    EXPECT_EQ(driven_context_of(io_executor()), nullptr);
}

// A call's own drive runs its work, and the work that work posts, without
// reading the sockets: a datagram that came meanwhile keeps the descriptor
// readable and is read at the next turn, with the handlers it starts.
TEST(DrivenContext, ACallsDriveLeavesArrivalsForTheNextTurn) {
    DrivenContext context;
    context.poll();
    asio::ip::udp::socket socket(context.executor(), asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    std::array<std::uint8_t, 8> buffer{};
    std::vector<int> ran;
    socket.async_receive(asio::buffer(buffer), [&](const boost::system::error_code& ec, std::size_t n) {
        if (ec) return;
        ran.push_back(static_cast<int>(n));
        asio::post(context.executor(), [&] { ran.push_back(-1); });
    });
    context.poll();
    asio::io_context sender_context;
    asio::ip::udp::socket sender(sender_context, asio::ip::udp::v4());
    sender.send_to(asio::buffer("ping", 4), socket.local_endpoint());
    ASSERT_TRUE(wakes(context, 2s));

    context.hold_wakes();
    asio::post(context.executor(), [&] {
        ran.push_back(1);
        asio::post(context.executor(), [&] { ran.push_back(2); });
    });
    context.poll_call();
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    EXPECT_TRUE(wakes(context, 0ms));
    context.poll();
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 4, -1}));
    EXPECT_FALSE(wakes(context, 0ms));
}

// Tasks and channels work across threads: a task of the context receives
// what a pool task sends, and is aborted from the test thread.
TEST(DrivenContext, TasksOnItTalkToOtherThreads) {
    DrivenContext context;
    EXPECT_TRUE(is_single_threaded(context.executor()));
    EXPECT_FALSE(is_single_threaded(executor()));
    EXPECT_EQ(new_strand(context.executor()), context.executor());

    auto [tx, rx] = make_channel<int>(4);
    std::atomic<int> got{0};
    TaskHandle reader = spawn(context.executor(), [](Receiver<int> rx, std::atomic<int>& got) -> asio::awaitable<void> {
        for (;;) {
            auto value = co_await rx.receive();
            if (!value) co_return;
            got += *value;
        }
    }(std::move(rx), got));
    TaskHandle writer = spawn([](Sender<int> tx) -> asio::awaitable<void> {
        for (int i = 1; i <= 3; ++i) (void)co_await tx.send(i);
    }(tx));
    EXPECT_TRUE(drive_until(context, [&] { return got.load() == 6; }));
    writer.join_blocking();
    reader.abort();
    EXPECT_TRUE(drive_until(context, [&] { return reader.finished(); }));
    EXPECT_TRUE(reader.cancelled());
}

// What a thread placed on its context goes on once the thread has ended.
TEST(DrivenContext, TheIoThreadDrivesTheContextOfAnEndedThread) {
    DrivenContext* left = nullptr;
    auto [tx, rx] = make_channel<int>(1);
    std::atomic<bool> received{false};
    std::thread([&] {
        left = &DrivenContext::of_this_thread();
        EXPECT_EQ(&DrivenContext::of_this_thread(), left);
        (void)spawn_on(left->executor(), [](Receiver<int> rx, std::atomic<bool>& received) -> asio::awaitable<void> {
            if (co_await rx.receive()) received = true;
        }(std::move(rx), received));
        left->poll();
    }).join();
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_TRUE(test::eventually([&] { return received.load(); }));
}

}  // namespace
}  // namespace bacnet::runtime::driven_context_test
