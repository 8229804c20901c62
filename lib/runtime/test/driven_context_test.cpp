// A context driven from its owner's own wait: its descriptor wakes that wait
// for everything the context has to do, and stays quiet otherwise; when the
// owner is away, the I/O thread drives it.
#include "bacnet/runtime/channel.hpp"
#include "bacnet/runtime/driven_context.hpp"
#include "bacnet/runtime/strand.hpp"
#include "bacnet/runtime/task.hpp"

#include "runtime_test_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <poll.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <memory>
#include <numeric>
#include <functional>
#include <string>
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

// A datagram socket of the context, watched, and a sender to it.
struct WatchedSocket {
    explicit WatchedSocket(DrivenContext& on)
        : context(on),
          socket(on.descriptor_home(), asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)),
          sender(sender_context, asio::ip::udp::v4()) {
        socket.non_blocking(true);
        watch = *on.watch(socket.native_handle());
    }
    ~WatchedSocket() {
        context.unwatch(socket.native_handle(), *watch);
        socket.close();
    }
    void send() { sender.send_to(asio::buffer("ping", 4), socket.local_endpoint()); }
    // The datagrams queued now.
    int take() {
        int taken = 0;
        std::array<std::uint8_t, 8> buffer{};
        boost::system::error_code ec;
        while (socket.receive(asio::buffer(buffer), 0, ec) > 0 && !ec) ++taken;
        return taken;
    }

    DrivenContext& context;
    asio::ip::udp::socket socket;
    asio::io_context sender_context;
    asio::ip::udp::socket sender;
    std::shared_ptr<WatchedDescriptor> watch;
};

// Waits on `watched` and takes what came, `rounds` times.
asio::awaitable<void> read_rounds(WatchedSocket& watched, int rounds, int& received) {
    for (int i = 0; i < rounds; ++i) {
        while (watched.take() == 0) {
            if (!co_await watched.watch->readable()) co_return;
        }
        ++received;
    }
}

TEST(DrivenContext, EachKindOfWorkWakesTheDescriptorAndNothingElseDoes) {
    DrivenContext context(false);
    EXPECT_FALSE(wakes(context, 0ms));

    // Posted from another thread.
    bool posted = false;
    std::thread([&] { asio::post(context.executor(), [&] { posted = true; }); }).join();
    EXPECT_TRUE(drive_until(context, [&] { return posted; }));
    EXPECT_FALSE(wakes(context, 0ms));

    // A timer: the I/O thread keeps it and completes its wait here.
    bool expired = false;
    asio::steady_timer timer(context.executor(), 50ms);
    timer.async_wait([&](const boost::system::error_code& ec) { expired = !ec; });
    EXPECT_FALSE(expired);
    EXPECT_TRUE(drive_until(context, [&] { return expired; }));

    // A datagram on a watched socket rings its watch.
    WatchedSocket watched(context);
    int received = 0;
    asio::co_spawn(context.executor(), read_rounds(watched, 1, received), asio::detached);
    context.poll();
    EXPECT_FALSE(wakes(context, 0ms));
    watched.send();
    EXPECT_TRUE(drive_until(context, [&] { return received == 1; }));
    EXPECT_FALSE(wakes(context, 0ms));

    // Posted from the owner between drives: the owner's own post wakes it
    // too, unless it is posted within a call, which runs it before it ends.
    bool mine = false;
    asio::post(context.executor(), [&] { mine = true; });
    EXPECT_TRUE(wakes(context, 0ms));
    context.poll();
    EXPECT_TRUE(mine);
    bool in_call = false;
    context.call([&] { asio::post(context.executor(), [&] { in_call = true; }); });
    EXPECT_TRUE(in_call);
    EXPECT_FALSE(wakes(context, 0ms));
}

// A creator's context may go as soon as the last of its work has run: the
// I/O thread, which completed a timer's wait by posting here, drops its copy
// of the executor only after the post, and the context waits for it.
TEST(DrivenContext, ACreatorsContextGoesAsSoonAsItsTimersHandlerRan) {
    for (int round = 0; round < 2000; ++round) {
        auto context = std::make_unique<DrivenContext>(false);
        bool expired = false;
        {
            asio::steady_timer timer(context->executor(), 0ms);
            timer.async_wait([&](const boost::system::error_code& ec) { expired = !ec; });
            ASSERT_TRUE(drive_until(*context, [&] { return expired; })) << "round " << round;
        }
        context.reset();
    }
}

// Posts from other threads, while the owner drives turn after turn, each
// wake the descriptor: one thread posts without pause, another posts and
// waits for its handler to have run before it posts the next. A ring taken
// in a harvest must leave the next post free to ring again.
TEST(DrivenContext, PostsFromOtherThreadsAmidTheTurnsAlwaysWakeTheDescriptor) {
    DrivenContext context(false);
    constexpr int pings = 50000;
    std::atomic<int> answered{0};
    std::atomic<bool> stop{false};
    std::atomic<int> noise{0};
    std::thread noisy([&] {
        while (!stop.load()) {
            asio::post(context.executor(), [&] { noise.fetch_add(1); });
            std::this_thread::yield();
        }
    });
    bool lost = false;
    std::thread pinger([&] {
        for (int i = 1; i <= pings && !lost; ++i) {
            asio::post(context.executor(), [&answered, i] { answered.store(i); });
            const auto deadline = std::chrono::steady_clock::now() + 5s;
            while (answered.load() != i && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
            if (answered.load() != i) lost = true;
        }
        stop.store(true);
    });
    // The owner's loop: a turn whenever the descriptor wakes. A post that
    // does not wake it is lost until something else does.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!stop.load() && std::chrono::steady_clock::now() < deadline) {
        if (wakes(context, 50ms)) context.poll();
    }
    stop.store(true);
    pinger.join();
    noisy.join();
    EXPECT_FALSE(lost) << "a post that woke nothing, after " << answered.load() << " pings";
    EXPECT_EQ(answered.load(), pings);
    while (wakes(context, 0ms)) context.poll();
}

// A clock the test moves, for the share of a turn a drive takes.
std::atomic<std::int64_t> moved_ns{0};
DrivenContext::TurnClock::time_point moved_now() noexcept {
    return DrivenContext::TurnClock::time_point(std::chrono::nanoseconds(moved_ns.load()));
}
void move_clock(std::chrono::nanoseconds by) { moved_ns.fetch_add(by.count()); }

// A chain of handlers that post one another runs to its end in one drive, a
// call's or the loop's, while the turn's share lasts (the clock stands
// still here); a datagram that comes in the middle of a chain wakes the
// descriptor and is taken at the loop's next turn.
TEST(DrivenContext, ChainsOfHandlersRunToTheirEndAndDescriptorsWaitForTheTurn) {
    DrivenContext context(false);
    context.set_turn_share(DrivenContext::default_turn_share, &moved_now);
    WatchedSocket watched(context);
    int received = 0;
    asio::co_spawn(context.executor(), read_rounds(watched, 2, received), asio::detached);
    context.poll();

    int links = 0;
    std::function<void()> link = [&] {
        if (++links == 13) watched.send();
        if (links % 10 != 0) asio::post(context.executor(), link);
    };
    watched.send();
    ASSERT_TRUE(wakes(context, 2s));
    context.call([&] { asio::post(context.executor(), link); });
    EXPECT_EQ(links, 10);
    EXPECT_EQ(received, 0);  // a call reads no descriptor
    EXPECT_TRUE(drive_until(context, [&] { return received == 1; }));

    asio::post(context.executor(), link);
    EXPECT_TRUE(drive_until(context, [&] { return links == 20 && received == 2; }));
    EXPECT_FALSE(wakes(context, 0ms));
}

// A drive stops once the drives of its turn have taken the turn's share;
// what is left runs at the next turns, in order, the descriptor readable
// until it has. The calls of a turn share it with its poll: once they have
// taken it, a call's work waits behind what is queued, for the next turn.
TEST(DrivenContext, EachTurnTakesItsShareAndLeavesTheRestInOrderToTheNext) {
    DrivenContext context(false);
    context.set_turn_share(4ms, &moved_now);
    std::vector<int> ran;
    // Thirty handlers of 1 ms each, and a chain of ten more posted by the
    // fifth, which go behind them.
    std::function<void(int)> link = [&](int i) {
        ran.push_back(i);
        move_clock(1ms);
        if (i >= 100 && i < 109) asio::post(context.executor(), [&link, i] { link(i + 1); });
    };
    for (int i = 0; i < 30; ++i) {
        asio::post(context.executor(), [&context, &link, i] {
            link(i);
            if (i == 4) asio::post(context.executor(), [&link] { link(100); });
        });
    }
    std::vector<std::size_t> per_turn;
    while (wakes(context, 0ms) && per_turn.size() < 30) {
        const std::size_t before = ran.size();
        context.poll();
        per_turn.push_back(ran.size() - before);
    }
    std::vector<int> expected(30);
    std::iota(expected.begin(), expected.end(), 0);
    for (int i = 100; i < 110; ++i) expected.push_back(i);
    EXPECT_EQ(ran, expected);
    EXPECT_EQ(per_turn, (std::vector<std::size_t>{4, 4, 4, 4, 4, 4, 4, 4, 4, 4}));
    EXPECT_FALSE(wakes(context, 0ms));

    context.poll();  // a turn begins
    std::vector<int> called;
    // A call whose turn is spent posts its work, as the module's calls do.
    const auto call_in_turn = [&context](std::function<void()> work) {
        if (context.turn_spent()) {
            asio::post(context.executor(), std::move(work));
        } else {
            context.call(work);
        }
    };
    for (int i = 0; i < 6; ++i) {
        call_in_turn([&called, i] {
            called.push_back(i);
            move_clock(1ms);
        });
    }
    EXPECT_EQ(called, (std::vector<int>{0, 1, 2, 3}));  // the rest waits for the next turn
    EXPECT_TRUE(context.turn_spent());
    EXPECT_TRUE(wakes(context, 0ms));
    context.poll();
    EXPECT_EQ(called, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_FALSE(context.turn_spent());
    call_in_turn([&called] { called.push_back(6); });
    EXPECT_EQ(called.back(), 6);  // the new turn has room: it runs at the call
}

// The owner's turn takes the context back from the I/O thread's drive at
// the handler under way: the owner does not wait for that drive to end.
TEST(DrivenContext, TheOwnersTurnTakesTheContextFromTheIoThreadsDriveAtOnce) {
    DrivenContext context(true);
    // Unbounded, the I/O thread's one drive would run the whole chain.
    context.set_turn_share(std::chrono::hours(1));
    constexpr int links = 1000;
    std::atomic<int> carried{0};
    std::atomic<int> here{0};
    std::function<void()> link = [&] {
        (on_io_thread() ? carried : here).fetch_add(1);
        std::this_thread::sleep_for(1ms);
        if (carried.load() + here.load() < links) asio::post(context.executor(), link);
    };
    std::thread([&] { asio::post(context.executor(), link); }).join();
    ASSERT_TRUE(test::eventually([&] { return carried.load() >= 3; }));
    context.poll();
    EXPECT_EQ(carried.load() + here.load(), links);
    // Were it to wait for the I/O thread's drive, it would run none (how
    // many ran on the I/O thread before the poll is the machine's).
    EXPECT_GT(here.load(), 0) << carried.load() << " ran on the I/O thread";
}

// Work for the next turn waits through calls and runs at the next turn; the
// descriptor wakes the loop for it only once that turn is wanted, and its
// own deferrals wait for the turn after.
TEST(DrivenContext, WorkForTheNextTurnWaitsThroughCallsAndRunsWhenTheLoopComesRound) {
    DrivenContext context(false);
    std::vector<int> ran;
    context.call([&] {
        asio::post(context.executor(), [&] {
            context.at_next_turn([&] {
                ran.push_back(1);
                context.at_next_turn([&] { ran.push_back(2); });
            });
        });
    });
    EXPECT_TRUE(ran.empty());
    EXPECT_FALSE(wakes(context, 0ms));  // no turn wanted: it waits for other work
    context.call([] {});
    EXPECT_TRUE(ran.empty());

    context.call([&] { asio::post(context.executor(), [&] { context.want_turn(); }); });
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

// A socket of the descriptor home given to `watch_reactor` uses its
// asynchronous operations: its arrival wakes the descriptor, the turn
// completes the read, and a timer made for it through `timer_home` is kept
// by the I/O thread and wakes the descriptor when it expires.
TEST(DrivenContext, ASocketOnTheWatchedReactorIsReadInTheDrive) {
    DrivenContext context(false);
    const asio::ip::udp::endpoint any_port(asio::ip::make_address("127.0.0.1"), 0);
    asio::ip::udp::socket socket(context.descriptor_home(), any_port);
    ASSERT_FALSE(context.watch_reactor(socket.native_handle()));
    asio::ip::udp::socket sender(io_executor(), any_port);

    std::array<char, 16> buffer{};
    std::size_t read = 0;
    context.call([&] {
        socket.async_receive(asio::buffer(buffer), [&](const boost::system::error_code& ec, std::size_t n) {
            if (!ec) read = n;
        });
    });
    EXPECT_EQ(read, 0u);
    context.poll();  // the socket was writable when it came
    EXPECT_EQ(read, 0u);
    EXPECT_FALSE(wakes(context, 0ms));
    sender.send_to(asio::buffer("ping", 4), socket.local_endpoint());
    EXPECT_TRUE(drive_until(context, [&] { return read == 4; }));
    EXPECT_FALSE(wakes(context, 0ms));

    EXPECT_EQ(timer_home(socket.get_executor()), context.executor());
    EXPECT_EQ(timer_home(io_executor()), io_executor());
    bool expired = false;
    asio::steady_timer timer(timer_home(socket.get_executor()), 30ms);
    timer.async_wait([&](const boost::system::error_code& ec) { expired = !ec; });
    EXPECT_TRUE(drive_until(context, [&] { return expired; }));
    socket.close();

    // A call whose work says it started an operation runs the completions
    // too; a connection that never runs dry holds one drive for a bounded
    // number of them, and the bell brings the rest back at the next turns.
    asio::local::stream_protocol::socket reader(context.descriptor_home());
    asio::local::stream_protocol::socket writer(io_executor());
    asio::local::connect_pair(reader, writer);
    ASSERT_FALSE(context.watch_reactor(reader.native_handle()));
    const std::string octets(600, 'x');
    asio::write(writer, asio::buffer(octets));
    char octet = 0;
    std::size_t octets_read = 0;
    std::function<void()> read_on = [&] {
        context.reactor_wanted();
        reader.async_read_some(asio::buffer(&octet, 1), [&](const boost::system::error_code& ec, std::size_t) {
            if (ec) return;
            if (++octets_read < octets.size()) read_on();
        });
    };
    context.call(read_on);
    EXPECT_GT(octets_read, 0u);
    EXPECT_LT(octets_read, octets.size());
    EXPECT_TRUE(wakes(context, 0ms));
    EXPECT_TRUE(drive_until(context, [&] { return octets_read == octets.size(); }));
}

// Tasks and channels work across threads: a task of the context receives
// what a pool task sends, and is aborted from the test thread.
TEST(DrivenContext, TasksOnItTalkToOtherThreads) {
    DrivenContext context(false);
    EXPECT_TRUE(is_single_threaded(context.executor()));
    EXPECT_FALSE(is_single_threaded(executor()));
    EXPECT_EQ(new_strand(context.executor()), context.executor());
    EXPECT_NE(single_threaded_context(context.executor()), single_threaded_context(io_executor()));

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

std::size_t open_descriptors() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                  std::filesystem::directory_iterator()));
}

// What a thread placed on its context goes on once the thread has ended,
// for as long as it holds the context; a context nothing holds any more is
// freed with its descriptors, whether its thread used it a moment or left
// work on it.
TEST(DrivenContext, TheIoThreadDrivesTheContextOfAnEndedThreadWhileAnythingHoldsIt) {
    const auto use_and_end = [] {
        std::thread([] {
            DrivenContext& here = DrivenContext::of_this_thread();
            bool ran = false;
            here.call([&] { asio::post(here.executor(), [&] { ran = true; }); });
            EXPECT_TRUE(ran);
        }).join();
    };
    use_and_end();  // the I/O thread's own descriptors are made by now
    const std::size_t before = open_descriptors();
    for (int i = 0; i < 300; ++i) use_and_end();
    EXPECT_TRUE(test::eventually([&] { return open_descriptors() <= before; })) << open_descriptors();

    DrivenContext* left = nullptr;
    auto [tx, rx] = make_channel<int>(1);
    std::atomic<bool> received{false};
    std::thread([&] {
        left = &DrivenContext::of_this_thread();
        EXPECT_EQ(&DrivenContext::of_this_thread(), left);
        (void)spawn_on(left->executor(), [](Receiver<int> rx, std::atomic<bool>& received) -> asio::awaitable<void> {
            if (co_await rx.receive()) received = true;
            // A timer of the context, kept by the I/O thread, holds it too.
            asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
            co_await timer.async_wait(asio::use_awaitable);
        }(std::move(rx), received));
        left->poll();
    }).join();
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_TRUE(test::eventually([&] { return received.load(); }));
    EXPECT_TRUE(test::eventually([&] { return open_descriptors() <= before; })) << open_descriptors();
}

// Threads started and ended as fast as they can, each leaving a task on its
// context that another thread's send completes around the thread's end (a
// post amid its last turns, or once the I/O thread has it): every task ends
// and every context is freed once its last hold goes.
TEST(DrivenContext, ContextsOfThreadsEndedAsTheirWorkCompletesAreAllFreed) {
    constexpr int rounds = 2000;
    constexpr int width = 8;
    const auto round_of = [](std::atomic<int>& ended) {
        auto [tx, rx] = make_channel<int>(1);
        std::thread owner([rx = std::move(rx), &ended]() mutable {
            DrivenContext& here = DrivenContext::of_this_thread();
            here.call([&] {
                (void)spawn_on(here.executor(),
                               [](Receiver<int> rx, std::atomic<int>& ended) -> asio::awaitable<void> {
                                   (void)co_await rx.receive();
                                   ended.fetch_add(1);
                               }(std::move(rx), ended));
            });
            here.poll();
        });
        std::thread sender([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.try_send(1)); });
        return std::pair{std::move(owner), std::move(sender)};
    };
    std::atomic<int> warmed{0};
    auto warming = round_of(warmed);  // the I/O thread's own descriptors are made by now
    warming.first.join();
    warming.second.join();
    ASSERT_TRUE(test::eventually([&] { return warmed.load() == 1; }));
    const std::size_t before = open_descriptors();

    std::atomic<int> ended{0};
    for (int first = 0; first < rounds; first += width) {
        std::vector<std::pair<std::thread, std::thread>> batch;
        for (int i = 0; i < width; ++i) batch.push_back(round_of(ended));
        for (auto& [owner, sender] : batch) {
            owner.join();
            sender.join();
        }
    }
    EXPECT_TRUE(test::eventually([&] { return ended.load() == rounds; })) << ended.load();
    EXPECT_TRUE(test::eventually([&] { return open_descriptors() <= before; })) << open_descriptors() << " > " << before;
}

// A thread whose context finds the descriptors run out is told so, keeps
// nothing the refusal opened, and gets its context once they are back.
TEST(DrivenContext, AThreadRefusedItsDescriptorsIsToldAndTriesAgain) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlimit lowered{open_descriptors() + 32, limit.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    // Takes every descriptor left.
    const auto fill = [](std::vector<int>& taken) {
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
    };
    const auto free_now = [&] {
        std::vector<int> taken;
        fill(taken);
        for (const int fd : taken) ::close(fd);
        return taken.size();
    };
    for (const std::size_t left : {0u, 1u}) {  // neither its epoll set nor its bell, or only the set
        SCOPED_TRACE(left);
        std::error_code refused;
        DrivenContext* first = nullptr;
        DrivenContext* again = nullptr;
        std::size_t kept = 0;
        // A context of an earlier thread that the I/O thread frees in the
        // meantime hands its descriptors to this one: the round is tried
        // again until nothing else let descriptors go during it.
        for (int round = 0; round < 50; ++round) {
            std::vector<int> taken;
            // The thread starts before the descriptors run out: the
            // sanitizers' check of a dynamic type needs descriptors of its
            // own.
            std::atomic<bool> go{false};
            refused = {};
            std::thread refused_one([&] {
                while (!go.load()) std::this_thread::yield();
                first = DrivenContext::of_this_thread(refused);
                kept = free_now();
                for (const int fd : taken) ::close(fd);
                std::error_code unused;
                again = DrivenContext::of_this_thread(unused);
            });
            fill(taken);
            for (std::size_t i = 0; i < left; ++i) {
                ::close(taken.back());
                taken.pop_back();
            }
            go.store(true);
            refused_one.join();
            if (first == nullptr) break;
        }
        EXPECT_EQ(first, nullptr);
        EXPECT_EQ(kept, left);
        EXPECT_EQ(refused, std::errc::too_many_files_open);
        EXPECT_NE(again, nullptr);
    }
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
}

// An owner that does not take its turn (here: the test thread, which does
// not poll) leaves its context to the I/O thread, which runs the work and
// reads the watched descriptors until the owner drives again.
TEST(DrivenContext, TheIoThreadCarriesTheContextWhileItsOwnerIsAwayAndGivesItBack) {
    DrivenContext context(true);
    std::atomic<bool> ran_on_io_thread{false};
    std::thread([&] {
        asio::post(context.executor(), [&] { ran_on_io_thread = on_io_thread(); });
    }).join();
    EXPECT_TRUE(test::eventually([&] { return ran_on_io_thread.load(); }));
    EXPECT_TRUE(context.carried());

    // Carried, a datagram is read at once.
    WatchedSocket watched(context);
    std::atomic<int> received{0};
    TaskHandle reader = spawn_on(context.executor(),
                                 [](WatchedSocket& watched, std::atomic<int>& received) -> asio::awaitable<void> {
                                     for (;;) {
                                         while (watched.take() > 0) ++received;
                                         if (!co_await watched.watch->readable()) detail::throw_cancelled();
                                     }
                                 }(watched, received));
    watched.send();
    EXPECT_TRUE(test::eventually([&] { return received.load() == 1; }));

    // The owner's drive takes the context back: work posted while it drives
    // runs here again. An owner that a crowded machine keeps from its turn
    // for longer than the I/O thread's grace is carried again: it takes the
    // context back and tries again.
    const std::thread::id owner = std::this_thread::get_id();
    bool ran_here = false;
    for (int attempt = 0; attempt < 20 && !ran_here; ++attempt) {
        context.poll();
        EXPECT_FALSE(context.carried());
        std::atomic<bool> here{false};
        std::atomic<bool> ran{false};
        std::thread poster([&] {
            asio::post(context.executor(), [&] {
                here = std::this_thread::get_id() == owner;
                ran = true;
            });
        });
        EXPECT_TRUE(drive_until(context, [&] { return ran.load(); }));
        poster.join();
        ran_here = here.load();
    }
    EXPECT_TRUE(ran_here);
    reader.abort();
    EXPECT_TRUE(drive_until(context, [&] { return reader.finished(); }));
}

}  // namespace
}  // namespace bacnet::runtime::driven_context_test
