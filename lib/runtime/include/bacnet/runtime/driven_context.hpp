// An I/O context that no thread of the run time runs: the thread that owns
// it drives it from its own event loop, so that the sockets, timers and
// tasks placed on it run on that thread and a round trip costs that thread
// one wake-up.
//
//     DrivenContext& here = DrivenContext::of_this_thread();
//     loop.add_reader(here.descriptor(), [&] { here.poll(); });
//     spawn_on(here.executor(), request());   // runs at the next poll
//
// `descriptor()` turns readable whenever the context has something to do: a
// socket or timer of its reactor is ready, or work was posted to it from
// any thread while nobody was polling it. `poll()` runs what is ready and
// returns without waiting. Work posted between polls wakes the descriptor,
// exactly as it would wake a thread that waits in `run()`.
//
// A thread's context is made on first use and is never destroyed: objects
// placed on it may outlive the thread. When its thread ends, the I/O
// thread drives it from then on.
//
// A `poll` is a turn of the loop; a call that drives the context before it
// returns (so that its request is on the wire) uses `poll_call`, which is
// none. Work may wait for the next turn (`at_next_turn`): a writer that
// lets the messages of the rest of the turn gather behind the one it just
// wrote, say, and sends them together when the loop comes round.
#pragma once

#include "bacnet/runtime/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <functional>
#include <vector>

namespace bacnet::runtime {

class DrivenContext {
public:
    DrivenContext();
    DrivenContext(const DrivenContext&) = delete;
    DrivenContext& operator=(const DrivenContext&) = delete;

    /// The calling thread's context, made on first use.
    static DrivenContext& of_this_thread();

    Executor executor() { return context_.get_executor(); }
    boost::asio::io_context& context() noexcept { return context_; }

    /// Readable while the context has work; never read it, only poll.
    int descriptor() const noexcept { return descriptor_; }

    /// Runs every handler that is ready, without waiting, and arms the
    /// descriptor for what comes next. On the owning thread (or the I/O
    /// thread once the owner has ended), never nested in a handler.
    std::size_t poll();

    /// As `poll`, on behalf of a call that drives the context before it
    /// returns: no turn of the loop, so what waits for the next turn waits
    /// on. After `hold_wakes` it runs the handlers only: what sockets and
    /// timers have ready waits for the loop's poll, which the descriptor
    /// asks for.
    std::size_t poll_call();

    /// Work posted from here to the next `poll` does not wake the
    /// descriptor: the caller polls right after.
    void hold_wakes();

    /// Runs `work` at the start of the next turn (the next `poll`). The
    /// turn comes when the context has something to do, or as soon as the
    /// poll under way ends after `want_turn`. From work the context runs.
    void at_next_turn(std::move_only_function<void()> work);
    /// The next turn comes once the poll under way has ended: the
    /// descriptor turns readable then, when work waits for it.
    void want_turn() noexcept { turn_wanted_ = true; }

private:
    // Arms the descriptor for what comes after the poll that just ran.
    void arm();
    // One turn of the reactor, then the handlers to the end.
    std::size_t poll_with_one_turn();
    // Whether the scheduler's flag, as it stands, tells of work posted
    // since `arm` that interrupted the reactor (not of `arm`'s own
    // interrupt, nor of `hold_wakes`).
    bool posted_wake(bool interrupted) const noexcept { return interrupted && !held_ && !interrupt_pending_; }

    boost::asio::io_context context_{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{context_.get_executor()};
    int descriptor_ = -1;
    std::vector<std::move_only_function<void()>> next_turn_;
    bool turn_wanted_ = false;
    // `hold_wakes` since the last poll.
    bool held_ = false;
    // Work posted before `hold_wakes` woke the descriptor.
    bool posted_wake_ = false;
    // `arm` interrupted the reactor, and it has had no turn since: the
    // descriptor is readable already.
    bool interrupt_pending_ = false;
};

/// The driven context whose thread runs `executor` (or the strand it is),
/// null for any other executor.
DrivenContext* driven_context_of(const Executor& executor);

/// True for the executor of a context that one thread runs at a time: the
/// I/O thread's or a driven context's (not a strand of them).
bool is_single_threaded(const Executor& executor) noexcept;

/// The context behind such an executor; null for any other executor (the
/// pool's, a strand's).
boost::asio::io_context* single_threaded_context(const Executor& executor) noexcept;

}  // namespace bacnet::runtime
