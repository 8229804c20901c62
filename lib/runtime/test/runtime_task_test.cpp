/*
 * Covers how tasks end and what builds on them: aborts, joins, exceptions, timeouts, strand steps
 * and the worker count setting. An abort surfaces as an exception at a wait point, and a join
 * returns once the task has ended in whatever way. A join does not rethrow, so the outcome is read
 * afterwards from cancelled() and exception(). Several tests use an empty channel as a wait that
 * ends only by an abort or a sent value, which is why they keep the sender in scope.
 */
#include "bacnet/runtime/channel.hpp"
#include "bacnet/runtime/oneshot.hpp"
#include "bacnet/runtime/runtime.hpp"
#include "bacnet/runtime/strand.hpp"
#include "bacnet/runtime/task.hpp"
#include "bacnet/runtime/timeout.hpp"

#include "runtime_test_support.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace bacnet::runtime::runtime_task_test {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using test::eventually;
using test::pause;

// Two coroutine levels lie between the task's body and the wait, so the cancellation has to reach
// down to it and unwind through both.
awaitable<std::optional<int>> innermost(Receiver<int> rx, std::atomic<bool>& waiting) {
    waiting = true;
    co_return co_await rx.receive();
}
awaitable<std::optional<int>> middle(Receiver<int> rx, std::atomic<bool>& waiting) {
    co_return co_await innermost(rx, waiting);
}

TEST(Task, AbortReachesANestedWaitAndJoinSeesTheEnd) {
    auto [tx, rx] = make_channel<int>(1);
    std::atomic<bool> waiting{false};
    std::atomic<bool> after_wait{false};
    TaskHandle task = spawn([](Receiver<int> rx, std::atomic<bool>& waiting,
                               std::atomic<bool>& after) -> awaitable<void> {
        (void)co_await middle(rx, waiting);
        after = true;
    }(rx, waiting, after_wait));
    ASSERT_TRUE(eventually([&] { return rx.channel()->waiting_receivers() == 1; }));
    EXPECT_FALSE(task.finished());
    task.abort();
    // Joins from a coroutine instead of blocking the thread directly; the checks after it rely on
    // the task having ended.
    block_on(task.join());
    EXPECT_TRUE(task.finished());
    EXPECT_TRUE(task.cancelled());
    EXPECT_FALSE(after_wait.load());
    task.abort();  // no effect once finished
}

TEST(Task, AbortWhileBusyIsSeenAtTheNextWait) {
    auto [tx, rx] = make_channel<int>(1);
    std::atomic<bool> go{false};
    std::atomic<bool> after_wait{false};
    TaskHandle task = spawn([](Receiver<int> rx, std::atomic<bool>& go, std::atomic<bool>& after) -> awaitable<void> {
        while (!go.load()) std::this_thread::yield();  // busy, not at a wait point
        // An operation that completes anyway may finish normally; the
        // cancellation is kept and the next wait throws.
        co_await pause(0ms);
        (void)co_await rx.receive();
        after = true;
    }(rx, go, after_wait));
    // Issued before go is set, so the task is spinning or has not started, and there is no wait to
    // interrupt.
    task.abort();
    std::this_thread::sleep_for(2ms);
    go = true;
    task.join_blocking();
    EXPECT_TRUE(task.cancelled());
    EXPECT_FALSE(after_wait.load());
}

TEST(Task, EndsAndExceptions) {
    TaskHandle returned = spawn([]() -> awaitable<void> { co_return; }());
    returned.join_blocking();
    EXPECT_EQ(returned.exception(), nullptr);
    EXPECT_FALSE(returned.cancelled());

    TaskHandle threw = spawn([]() -> awaitable<void> {
        // The throw comes after a suspension, so the exception belongs to the running task and is
        // kept in its handle.
        co_await pause(0ms);
        throw std::runtime_error("boom");
    }());
    threw.join_blocking();
    ASSERT_NE(threw.exception(), nullptr);
    // An exception of the task's own is not reported as a cancellation.
    EXPECT_FALSE(threw.cancelled());
    EXPECT_THROW(std::rethrow_exception(threw.exception()), std::runtime_error);

    // A handle without a task counts as finished: abort does nothing and join returns.
    TaskHandle none;
    EXPECT_TRUE(none.finished());
    none.abort();
    block_on(none.join());
}

TEST(Task, DroppingTheHandleDoesNotCancel) {
    auto [go_tx, go_rx] = make_oneshot<int>();
    auto [done_tx, done_rx] = make_oneshot<int>();
    {
        // The task owns both oneshot ends it uses, so nothing it needs goes away with this scope.
        TaskHandle dropped = spawn([](OneshotReceiver<int> go, OneshotSender<int> done) -> awaitable<void> {
            auto v = co_await go.receive();
            done.send(v.value_or(-1) + 1);
        }(std::move(go_rx), std::move(done_tx)));
    }
    EXPECT_TRUE(go_tx.send(41));
    // 41 + 1 = 42. A cancelled task would have dropped its sender, giving nullopt, and a lost
    // input would have given -1 + 1 = 0.
    EXPECT_EQ(block_on(done_rx.receive()), 42);
}

TEST(Task, ScopedTaskAbortsOnDestruction) {
    auto [tx, rx] = make_channel<int>(1);
    TaskHandle handle;
    {
        ScopedTask scoped(spawn([](Receiver<int> rx) -> awaitable<void> { (void)co_await rx.receive(); }(rx)));
        // A second handle to the same task, so that its end can still be observed after the scoped
        // owner is gone.
        handle = scoped.handle();
        ASSERT_TRUE(eventually([&] { return rx.channel()->waiting_receivers() == 1; }));
    }
    // Joining first makes the check hold whether or not the destructor waits for the task to end.
    handle.join_blocking();
    EXPECT_TRUE(handle.cancelled());
}

TEST(Task, CancelledJoinThrowsButLeavesTheTask) {
    auto [tx, rx] = make_channel<int>(1);
    TaskHandle target = spawn([](Receiver<int> rx) -> awaitable<void> { (void)co_await rx.receive(); }(rx));
    TaskHandle joiner = spawn([](TaskHandle target) -> awaitable<void> { co_await target.join(); }(target));
    std::this_thread::sleep_for(2ms);
    // Ends only the wait inside joiner. The target is a task of its own and stays in its receive
    // until the value below arrives.
    joiner.abort();
    joiner.join_blocking();
    EXPECT_TRUE(joiner.cancelled());
    EXPECT_FALSE(target.finished());
    EXPECT_TRUE(tx.try_send(1));
    target.join_blocking();
    EXPECT_EQ(target.exception(), nullptr);
}

TEST(WithTimeout, Outcomes) {
    auto [tx, rx] = make_channel<int>(1);
    // Nothing arrives: timed out, and the cancelled receive took nothing.
    EXPECT_EQ(block_on(with_timeout(rx.receive(), 2ms)), std::nullopt);
    EXPECT_EQ(rx.channel()->waiting_receivers(), 0u);
    ASSERT_TRUE(tx.try_send(3));
    // A timed-out receive still in line could have taken the 3; here the new receive gets it.
    EXPECT_EQ(block_on(with_timeout(rx.receive(), 10s)), 3);
    // An awaitable without a value yields a bool: true when it finished in time, false when it
    // timed out.
    EXPECT_TRUE(block_on(with_timeout(pause(0ms), 10s)));
    EXPECT_FALSE(block_on(with_timeout(pause(1h), 2ms)));
    EXPECT_THROW(block_on(with_timeout([]() -> awaitable<int> {
                     throw std::logic_error("inner");
                     // Not reached, but it makes the lambda a coroutine. Without it the throw
                     // would happen while the argument is evaluated, before with_timeout is
                     // involved.
                     co_return 0;
                 }(),
                                       10s)),
                 std::logic_error);
}

TEST(WithTimeout, CancellingTheCallerCancelsBoth) {
    auto [tx, rx] = make_channel<int>(1);
    TaskHandle task = spawn([](Receiver<int> rx) -> awaitable<void> {
        (void)co_await with_timeout(rx.receive(), std::chrono::hours(1));
        ADD_FAILURE() << "the wait ended as if timed out";
    }(rx));
    ASSERT_TRUE(eventually([&] { return rx.channel()->waiting_receivers() == 1; }));
    // Cancelling the caller must not look like an expired timer: a nullopt here would let the body
    // run on to the failure line.
    task.abort();
    task.join_blocking();
    EXPECT_TRUE(task.cancelled());
    EXPECT_EQ(rx.channel()->waiting_receivers(), 0u);
}

using PoolStrand = boost::asio::strand<Executor>;

TEST(Strand, StepsRunOnTheStrandOneAtATimeAndAnswerTheCaller) {
    const Executor strand = new_strand(executor());
    // Looks through the type-erased executor at the strand inside, which can tell whether the
    // current thread runs on it. The pointer refers into strand and is valid only as long as that
    // lives.
    const auto* inner = strand.target<PoolStrand>();
    ASSERT_NE(inner, nullptr);
    EXPECT_TRUE(is_io_executor(new_strand(io_executor())));

    // Owned by the strand: a plain count, stepped from tasks all over the pool.
    int count = 0;
    std::atomic<int> off_strand{0};
    constexpr int tasks = 8;
    constexpr int steps = 200;
    std::vector<TaskHandle> handles;
    for (int t = 0; t < tasks; ++t) {
        handles.push_back(spawn([](const Executor& strand, const PoolStrand* inner, int& count,
                                   std::atomic<int>& off) -> awaitable<void> {
            for (int i = 0; i < steps; ++i) {
                // Captures by reference, which holds because this coroutine stays suspended in
                // run_on until the step has run.
                auto step = [&] {
                    if (!inner->running_in_this_thread()) ++off;
                    // An unsynchronised increment that relies on the strand running one step at a
                    // time. The new count travels back as the result of run_on.
                    return ++count;
                };
                const int seen = co_await run_on(strand, std::move(step));
                EXPECT_GT(seen, 0);
            }
        }(strand, inner, count, off_strand)));
    }
    for (const TaskHandle& handle : handles) {
        handle.join_blocking();
        EXPECT_EQ(handle.exception(), nullptr);
    }
    // Read through the strand as well, after the joins: 8 * 200 = 1600, so no increment was lost.
    EXPECT_EQ(block_on(run_on(strand, [&] { return count; })), tasks * steps);
    EXPECT_EQ(off_strand.load(), 0);

    // An exception thrown by a step reaches the caller awaiting it.
    EXPECT_THROW(block_on(run_on(strand, []() -> int { throw std::runtime_error("step failed"); })),
                 std::runtime_error);
    block_on(run_on(strand, [&] { count = 0; }));
    // A direct read is fine here: the step has completed and no other is pending.
    EXPECT_EQ(count, 0);
}

TEST(Runtime, WorkerThreadsVariable) {
    struct Case {
        const char* text;
        std::optional<std::size_t> want;
    };
    // Accepted are plain digits from 1 to 1024. The whole text must fit, so "3x" and " 3" fail, as
    // does a number too large for the type.
    const Case cases[] = {
        {"1", 1}, {"4", 4}, {"1024", 1024}, {"0", std::nullopt}, {"-2", std::nullopt},
        {"+2", std::nullopt}, {"", std::nullopt}, {"3x", std::nullopt}, {" 3", std::nullopt},
        {"1025", std::nullopt}, {"99999999999999999999999", std::nullopt}, {"two", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_worker_threads(c.text), c.want) << '"' << c.text << '"';

    const char* saved = std::getenv("VARNO_BACNET_WORKER_THREADS");
    // Copied before the first setenv, because changing the variable can invalidate the pointer
    // that getenv returned.
    const std::string restore = saved ? saved : "";
    ::setenv("VARNO_BACNET_WORKER_THREADS", "3", 1);
    // The three results differ within one process, so the variable is read on each call and not
    // cached.
    EXPECT_EQ(configured_worker_count(), 3u);
    ::setenv("VARNO_BACNET_WORKER_THREADS", "lots", 1);
    // Text that does not parse gives the same fallback as an unset variable.
    EXPECT_EQ(configured_worker_count(), available_processors());
    ::unsetenv("VARNO_BACNET_WORKER_THREADS");
    EXPECT_EQ(configured_worker_count(), available_processors());
    // If the variable was not set at the start, the unset above has already restored that state.
    if (saved) ::setenv("VARNO_BACNET_WORKER_THREADS", restore.c_str(), 1);

    EXPECT_GE(worker_count(), 1u);
    EXPECT_GE(available_processors(), 1u);
}

}  // namespace
}  // namespace bacnet::runtime::runtime_task_test
