/*
 * Runs a coroutine as a task that can be aborted, joined and asked for its outcome. Spawning picks
 * a serial executor and starts the body there, with a completion handler that records the result
 * in a state shared with the handle. The completion sets done under the mutex and then wakes
 * blocked threads and waiting coroutines, so a joiner either sees done or is already in the list
 * to be woken.
 */
#include "bacnet/runtime/task.hpp"
#include "bacnet/runtime/driven_context.hpp"
#include "bacnet/runtime/strand.hpp"
#include "bacnet/runtime/wait_signal.hpp"

#include "bacnet/log.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace bacnet::runtime {

namespace asio = boost::asio;

namespace detail {

struct TaskState {
    explicit TaskState(Executor s) : strand(std::move(s)) {}

    // The task's own strand (or the I/O thread): the body, its completion
    // and every emit of `signal` run on it, which is what makes emitting
    // from abort() safe.
    Executor strand;
    asio::cancellation_signal signal;

    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::exception_ptr error;
    std::vector<std::shared_ptr<WaitSignal>> joiners;
    std::atomic<bool> finished{false};
};

namespace {
void finish(const std::shared_ptr<TaskState>& state, std::exception_ptr error) {
    // A cancelled task is not logged, but its error is still stored below, which is what
    // cancelled() reads.
    if (error && !is_cancellation(error)) {
        std::string what = "unknown exception";
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        BACNET_LOG(error, "bacnet_transport::runtime", "task ended with an exception", ("what", what));
    }
    std::vector<std::shared_ptr<WaitSignal>> joiners;
    {
        std::lock_guard lock(state->mutex);
        state->done = true;
        state->error = std::move(error);
        joiners.swap(state->joiners);
        // Set along with done so that finished() can answer without taking the mutex.
        state->finished.store(true, std::memory_order_release);
    }
    state->ended.notify_all();
    for (auto& j : joiners) j->notify();
}
}  // namespace

}  // namespace detail

// The I/O thread and a driven context are one thread already: their tasks
// need no strand.
Executor new_strand(const Executor& executor) {
    // A strand passed in is reduced to what it wraps, so a task spawned from inside another gets a
    // strand of its own and does not have to take turns with it.
    Executor base = base_executor(executor);
    if (is_single_threaded(base)) return base;
    return asio::make_strand(base);
}

TaskHandle spawn(const Executor& executor, asio::awaitable<void> body) {
    return spawn_on(new_strand(executor), std::move(body));
}

TaskHandle spawn_on(const Executor& strand, asio::awaitable<void> body) {
    auto state = std::make_shared<detail::TaskState>(strand);
    // The completion is bound to the strand as well, so it cannot run at the same time as the emit
    // that abort() posts.
    asio::co_spawn(state->strand, std::move(body),
                   asio::bind_cancellation_slot(
                       state->signal.slot(),
                       asio::bind_executor(state->strand, [state](std::exception_ptr error) {
                           detail::finish(state, std::move(error));
                       })));
    return TaskHandle(std::move(state));
}

void TaskHandle::abort() const {
    // Saves a post when the task is already over. It may still end before the posted handler runs,
    // which is why done is read again there.
    if (!state_ || finished()) return;
    asio::post(state_->strand, [state = state_] {
        // On the strand; once the completion has run the signal's handler
        // is gone, so check before emitting.
        bool done;
        {
            std::lock_guard lock(state->mutex);
            done = state->done;
        }
        if (!done) state->signal.emit(asio::cancellation_type::all);
    });
}

asio::awaitable<void> TaskHandle::join() const {
    if (!state_) co_return;
    // The coroutine may outlive the handle it was called on, so from here on it uses its own
    // reference.
    const std::shared_ptr<detail::TaskState> state = state_;
    const Executor ex = co_await asio::this_coro::executor;
    auto waiter = std::make_shared<detail::WaitSignal>(ex);
    {
        std::lock_guard lock(state->mutex);
        if (state->done) co_return;
        state->joiners.push_back(waiter);
    }
    co_await waiter->wait();
    {
        std::lock_guard lock(state->mutex);
        // An ended task wins over a cancellation of the joiner that arrives with it. The task's
        // own error is not rethrown; exception() returns it.
        if (state->done) co_return;
        auto it = std::find(state->joiners.begin(), state->joiners.end(), waiter);
        if (it != state->joiners.end()) state->joiners.erase(it);
    }
    detail::throw_cancelled();
}

void TaskHandle::join_blocking() const {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    // The predicate covers spurious wake-ups and a task that ended before the call. Calling this
    // on the task's own strand would block the very completion it waits for.
    state_->ended.wait(lock, [this] { return state_->done; });
}

bool TaskHandle::finished() const noexcept {
    return !state_ || state_->finished.load(std::memory_order_acquire);
}

std::exception_ptr TaskHandle::exception() const {
    if (!state_) return nullptr;
    std::lock_guard lock(state_->mutex);
    // Null while the task still runs as well as after a normal end; finished() tells the two
    // apart.
    return state_->error;
}

bool TaskHandle::cancelled() const { return detail::is_cancellation(exception()); }

}  // namespace bacnet::runtime
