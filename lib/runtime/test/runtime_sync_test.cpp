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
                if (inside.exchange(true)) ++overlaps;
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
        throw std::runtime_error("inside the lock");
    }(mutex));
    task.join_blocking();
    EXPECT_NE(task.exception(), nullptr);
    EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, CancelledLockLeavesItFree) {
    AsyncMutex mutex;
    std::optional<AsyncMutex::Guard> held = mutex.try_lock();
    ASSERT_TRUE(held);

    // Aborted while waiting.
    std::atomic<bool> asking{false};
    TaskHandle waiter = spawn([](AsyncMutex& mutex, std::atomic<bool>& asking) -> awaitable<void> {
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
    EXPECT_FALSE(got.load());
    held.reset();
    waiter.join_blocking();
    EXPECT_TRUE(got.load());
}

TEST(AsyncRwLock, ReadersShareWriterExcludes) {
    AsyncRwLock lock;
    auto r1 = lock.try_read();
    auto r2 = lock.try_read();
    ASSERT_TRUE(r1 && r2);
    // An awaited read also joins the readers at once.
    auto r3 = block_on(lock.read());
    EXPECT_EQ(lock.readers(), 3u);
    EXPECT_FALSE(lock.try_write());

    std::atomic<bool> written{false};
    TaskHandle writer = spawn([](AsyncRwLock& lock, std::atomic<bool>& written) -> awaitable<void> {
        AsyncRwLock::WriteGuard guard = co_await lock.write();
        co_await pause(2ms);
        written = true;
    }(lock, written));
    // Once the writer waits, new readers are kept out.
    ASSERT_TRUE(eventually([&] { return !lock.try_read().has_value(); }));
    std::atomic<bool> read_after_write{false};
    TaskHandle late_reader = spawn([](AsyncRwLock& lock, std::atomic<bool>& written,
                                      std::atomic<bool>& read_after_write) -> awaitable<void> {
        AsyncRwLock::ReadGuard guard = co_await lock.read();
        read_after_write = written.load();
    }(lock, written, read_after_write));
    std::this_thread::sleep_for(2ms);
    EXPECT_FALSE(written.load());

    r1.reset();
    r2.reset();
    r3.unlock();
    writer.join_blocking();
    late_reader.join_blocking();
    EXPECT_TRUE(read_after_write.load());
    EXPECT_EQ(lock.readers(), 0u);
    EXPECT_TRUE(lock.try_write());
}

TEST(AsyncRwLock, WriterSeesNoReaderInside) {
    constexpr int readers = 6;
    constexpr int rounds = 30;
    AsyncRwLock lock;
    std::atomic<int> reading{0};
    std::atomic<int> violations{0};
    std::vector<TaskHandle> tasks;
    for (int r = 0; r < readers; ++r) {
        tasks.push_back(spawn([](AsyncRwLock& lock, std::atomic<int>& reading) -> awaitable<void> {
            for (int i = 0; i < rounds; ++i) {
                AsyncRwLock::ReadGuard guard = co_await lock.read();
                ++reading;
                co_await pause(0ms);
                --reading;
            }
        }(lock, reading)));
    }
    for (int w = 0; w < 2; ++w) {
        tasks.push_back(spawn([](AsyncRwLock& lock, std::atomic<int>& reading,
                                 std::atomic<int>& violations) -> awaitable<void> {
            for (int i = 0; i < rounds; ++i) {
                AsyncRwLock::WriteGuard guard = co_await lock.write();
                if (reading.load() != 0) ++violations;
                co_await pause(0ms);
                if (reading.load() != 0) ++violations;
            }
        }(lock, reading, violations)));
    }
    for (auto& t : tasks) {
        t.join_blocking();
        EXPECT_EQ(t.exception(), nullptr);
    }
    EXPECT_EQ(violations.load(), 0);
    EXPECT_TRUE(lock.try_write());
}

TEST(AsyncRwLock, CancelledWriterLetsReadersBackIn) {
    AsyncRwLock lock;
    auto reader = lock.try_read();
    ASSERT_TRUE(reader);
    TaskHandle writer = spawn([](AsyncRwLock& lock) -> awaitable<void> {
        AsyncRwLock::WriteGuard guard = co_await lock.write();
        ADD_FAILURE() << "write granted to an aborted task";
    }(lock));
    ASSERT_TRUE(eventually([&] { return !lock.try_read().has_value(); }));  // the writer holds the turnstile
    writer.abort();
    writer.join_blocking();
    EXPECT_TRUE(writer.cancelled());
    EXPECT_TRUE(lock.try_read());
    reader.reset();
    EXPECT_TRUE(lock.try_write());
}

}  // namespace
}  // namespace bacnet::runtime
