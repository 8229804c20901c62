/*
 * Checks that the coroutine mutex admits one holder at a time and comes free after an unlock, a
 * destroyed guard, an exception, and a lock attempt that was aborted or timed out. Owning a Guard
 * is holding the lock, and the tests probe the state with try_lock, whose temporary guard releases
 * it again at the end of the statement. Tasks borrow the mutex by reference, so they are joined
 * before it goes out of scope.
 */
#include "bacnet/runtime/async_mutex.hpp"
#include "bacnet/runtime/task.hpp"
#include "bacnet/runtime/timeout.hpp"

#include "runtime_test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <vector>

namespace bacnet::runtime {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using test::eventually;
using test::pause;

TEST(AsyncMutex, ExcludesUnderContention) {
    constexpr int workers = 16;
    constexpr int rounds = 50;
    AsyncMutex mutex;
    std::atomic<bool> inside{false};
    std::atomic<int> overlaps{0};
    int counter = 0;  // guarded by `mutex` only
    std::vector<TaskHandle> tasks;
    for (int w = 0; w < workers; ++w) {
        tasks.push_back(spawn([](AsyncMutex& mutex, std::atomic<bool>& inside, std::atomic<int>& overlaps,
                                 int& counter) -> awaitable<void> {
            for (int i = 0; i < rounds; ++i) {
                AsyncMutex::Guard guard = co_await mutex.lock();
                // The exchange returns the old value, so true means another task is inside at the
                // same moment.
                if (inside.exchange(true)) ++overlaps;
                // Read here and written back after a possible suspension, so a second holder would
                // lose an update and the total would fall short of 16 * 50 = 800.
                const int seen = counter;
                if (i % 8 == 0) co_await pause(0ms);  // a suspension inside the critical section
                counter = seen + 1;
                inside.store(false);
            }
        }(mutex, inside, overlaps, counter)));
    }
    for (auto& t : tasks) {
        t.join_blocking();
        EXPECT_EQ(t.exception(), nullptr);
    }
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(counter, workers * rounds);
    EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncMutex, TryLockAndGuardMoves) {
    AsyncMutex mutex;
    std::optional<AsyncMutex::Guard> first = mutex.try_lock();
    ASSERT_TRUE(first);
    EXPECT_FALSE(mutex.try_lock());
    // Ownership moves with the guard, so the mutex stays locked and only the new guard can release
    // it.
    AsyncMutex::Guard moved = std::move(*first);
    first.reset();  // the moved-from guard releases nothing
    EXPECT_FALSE(mutex.try_lock());
    EXPECT_TRUE(moved.owns_lock());
    moved.unlock();
    EXPECT_FALSE(moved.owns_lock());
    EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, ReleasedWhenTheHolderThrows) {
    AsyncMutex mutex;
    TaskHandle task = spawn([](AsyncMutex& mutex) -> awaitable<void> {
        AsyncMutex::Guard guard = co_await mutex.lock();
        // Unwinding destroys the guard, which releases the mutex without an explicit unlock.
        throw std::runtime_error("inside the lock");
    }(mutex));
    task.join_blocking();
    EXPECT_NE(task.exception(), nullptr);
    EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, CancelledLockLeavesItFree) {
    AsyncMutex mutex;
    // Held by the test throughout, so both attempts below have to wait.
    std::optional<AsyncMutex::Guard> held = mutex.try_lock();
    ASSERT_TRUE(held);

    // Aborted while waiting.
    std::atomic<bool> asking{false};
    TaskHandle waiter = spawn([](AsyncMutex& mutex, std::atomic<bool>& asking) -> awaitable<void> {
        // Set just before the lock call, so it shows only that the task is about to wait; hence
        // the extra sleep below.
        asking = true;
        AsyncMutex::Guard guard = co_await mutex.lock();
        ADD_FAILURE() << "lock granted to an aborted task";
    }(mutex, asking));
    ASSERT_TRUE(eventually([&] { return asking.load(); }));
    std::this_thread::sleep_for(2ms);  // let it reach the wait
    waiter.abort();
    waiter.join_blocking();
    EXPECT_TRUE(waiter.cancelled());

    // Timed out while waiting.
    const bool got = block_on([](AsyncMutex& mutex) -> awaitable<bool> {
        auto guard = co_await with_timeout(mutex.lock(), 5ms);
        co_return guard.has_value();
    }(mutex));
    EXPECT_FALSE(got);

    // Had a cancelled waiter stayed in line, this release would hand it the lock and the try_lock
    // would fail.
    held.reset();
    EXPECT_TRUE(mutex.try_lock()) << "a cancelled waiter took the lock";
}

TEST(AsyncMutex, WaiterGetsTheLockOnRelease) {
    AsyncMutex mutex;
    std::optional<AsyncMutex::Guard> held = mutex.try_lock();
    std::atomic<bool> got{false};
    TaskHandle waiter = spawn([](AsyncMutex& mutex, std::atomic<bool>& got) -> awaitable<void> {
        AsyncMutex::Guard guard = co_await mutex.lock();
        got = true;
    }(mutex, got));
    std::this_thread::sleep_for(2ms);
    // Without the release the flag cannot be set, however slowly the task is scheduled, so timing
    // cannot make this check fail.
    EXPECT_FALSE(got.load());
    held.reset();
    waiter.join_blocking();
    EXPECT_TRUE(got.load());
}

}  // namespace
}  // namespace bacnet::runtime
