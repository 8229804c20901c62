#include "bacnet/runtime/driven_context.hpp"

#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/scheduler.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/version.hpp>

#include <sys/syscall.h>
#include <unistd.h>

#include <memory>
#include <type_traits>
#include <utility>

namespace bacnet::runtime {

namespace asio = boost::asio;

// Asio lets a context be waited on only by a thread inside `run()`; a loop
// that waits on its own selector needs the two things that wait is made
// of: the reactor's epoll descriptor (readable while a socket or timer is
// ready, or the reactor was interrupted), and the scheduler's "interrupt the
// reactor when work is posted" flag, which `run()` clears before it blocks
// and which `poll()` leaves set. Neither is public, so they are reached the
// one way C++ allows: through the explicit instantiation of a template
// named with the members' addresses, where access is not checked. The
// members are those of the Boost versions below; another version must be
// read again before it is allowed here.
static_assert(BOOST_VERSION >= 108100 && BOOST_VERSION < 108700,
              "driven contexts reach into Asio's scheduler: check its members for this Boost version");
static_assert(std::is_same_v<asio::detail::reactor, asio::detail::epoll_reactor>,
              "driven contexts need the epoll reactor");

namespace {

template <class Tag, typename Tag::type Member>
struct Expose {
    friend typename Tag::type member(Tag) { return Member; }
};

using Scheduler = asio::detail::scheduler;
using Operation = Scheduler::operation;

struct SchedulerMutex {
    using type = asio::detail::conditionally_enabled_mutex Scheduler::*;
    friend type member(SchedulerMutex);
};
struct SchedulerInterrupted {
    using type = bool Scheduler::*;
    friend type member(SchedulerInterrupted);
};
struct SchedulerQueue {
    using type = asio::detail::op_queue<Operation> Scheduler::*;
    friend type member(SchedulerQueue);
};
struct SchedulerTask {
    using type = asio::detail::scheduler_task* Scheduler::*;
    friend type member(SchedulerTask);
};
struct ReactorDescriptor {
    using type = int asio::detail::epoll_reactor::*;
    friend type member(ReactorDescriptor);
};
// The operation that stands for the reactor's turn in the queue (its type
// is private too, so the member's type is deduced).
struct SchedulerTaskOperation {
    friend auto member(SchedulerTaskOperation);
};

template <class Tag, auto Member>
struct ExposeDeduced {
    friend auto member(Tag) { return Member; }
};

}  // namespace

template struct Expose<SchedulerMutex, &Scheduler::mutex_>;
template struct Expose<SchedulerInterrupted, &Scheduler::task_interrupted_>;
template struct Expose<SchedulerQueue, &Scheduler::op_queue_>;
template struct Expose<SchedulerTask, &Scheduler::task_>;
template struct Expose<ReactorDescriptor, &asio::detail::epoll_reactor::epoll_fd_>;
template struct ExposeDeduced<SchedulerTaskOperation, &Scheduler::task_operation_>;

namespace {

// Takes the reactor's turn out of the scheduler's queue, or puts it back
// first or last. The reactor's turn is in the queue whenever nobody polls.
class ReactorTurn {
public:
    explicit ReactorTurn(asio::io_context& context)
        : scheduler_(asio::use_service<Scheduler>(context)), turn_(&(scheduler_.*member(SchedulerTaskOperation{}))) {}

    /// False when the turn was not in the queue.
    bool take_out() {
        Lock lock(scheduler_.*member(SchedulerMutex{}));
        auto& queue = scheduler_.*member(SchedulerQueue{});
        asio::detail::op_queue<Operation> rest;
        bool found = false;
        while (Operation* op = queue.front()) {
            queue.pop();
            if (op == turn_) {
                found = true;
            } else {
                rest.push(op);
            }
        }
        queue.push(rest);
        return found;
    }

    void put_back_last() {
        Lock lock(scheduler_.*member(SchedulerMutex{}));
        (scheduler_.*member(SchedulerQueue{})).push(turn_);
    }

    void put_back_first() {
        Lock lock(scheduler_.*member(SchedulerMutex{}));
        auto& queue = scheduler_.*member(SchedulerQueue{});
        asio::detail::op_queue<Operation> rest;
        rest.push(queue);
        queue.push(turn_);
        queue.push(rest);
    }

private:
    using Lock = asio::detail::conditionally_enabled_mutex::scoped_lock;
    Scheduler& scheduler_;
    Operation* turn_;
};

// Runs the handlers that are ready and the ones they post, to the end,
// without a turn of the reactor between one round of them and the next:
// `io_context::poll` gives the reactor a turn (an epoll_wait) before every
// round, which a chain of handlers that post one another pays on each link.
std::size_t poll_handlers(asio::io_context& context, ReactorTurn& turn) {
    if (!turn.take_out()) return context.poll();
    struct PutBack {
        ReactorTurn& turn;
        ~PutBack() { turn.put_back_last(); }
    } put_back{turn};
    return context.poll();
}

}  // namespace

namespace {

// Marks the contexts that are driven, for `is_single_threaded` and
// `driven_context_of`.
struct DrivenMark : asio::detail::execution_context_service_base<DrivenMark> {
    explicit DrivenMark(asio::execution_context& owner, DrivenContext* driven = nullptr)
        : execution_context_service_base(owner), context(driven) {}
    void shutdown() override {}
    DrivenContext* context;
};

// From here on the I/O thread polls `context` whenever its descriptor turns
// readable.
void watch(std::shared_ptr<asio::posix::stream_descriptor> descriptor, DrivenContext* context) {
    auto& watched = *descriptor;
    watched.async_wait(asio::posix::descriptor_base::wait_read,
                       [descriptor = std::move(descriptor), context](const boost::system::error_code& ec) mutable {
                           if (ec) return;
                           context->poll();
                           watch(std::move(descriptor), context);
                       });
}

void adopt(DrivenContext* context) {
    asio::post(io_executor(), [context] {
        const int copy = ::dup(context->descriptor());
        if (copy < 0) return;  // the context's objects stay where they are, undriven
        watch(std::make_shared<asio::posix::stream_descriptor>(io_executor(), copy), context);
    });
}

// The thread's context, handed to the I/O thread when the thread ends. The
// process's first thread keeps its own: it ends with the process.
struct ThreadContext {
    DrivenContext* context = new DrivenContext();
    ~ThreadContext() {
        if (::syscall(SYS_gettid) != ::getpid()) adopt(context);
    }
};

}  // namespace

DrivenContext::DrivenContext() {
    asio::make_service<DrivenMark>(context_, this);
    auto& reactor = asio::use_service<asio::detail::epoll_reactor>(context_);
    // The reactor takes its turn in every poll from the start, as it does
    // once a socket or timer is made.
    reactor.init_task();
    descriptor_ = reactor.*member(ReactorDescriptor{});
}

DrivenContext& DrivenContext::of_this_thread() {
    thread_local ThreadContext mine;
    return *mine.context;
}

std::size_t DrivenContext::poll() {
    // What waited for this turn goes first; what it defers waits for the next.
    turn_wanted_ = false;
    for (auto& work : std::exchange(next_turn_, {})) work();
    const std::size_t ran = poll_with_one_turn();
    arm();
    return ran;
}

std::size_t DrivenContext::poll_call() {
    // Work posted without `hold_wakes` has woken the descriptor: the
    // reactor's turn takes that wake down again.
    auto& scheduler = asio::use_service<Scheduler>(context_);
    bool woken = false;
    {
        asio::detail::conditionally_enabled_mutex::scoped_lock lock(scheduler.*member(SchedulerMutex{}));
        woken = posted_wake_ || posted_wake(scheduler.*member(SchedulerInterrupted{}));
    }
    std::size_t ran = 0;
    if (woken) {
        ran = poll_with_one_turn();
    } else {
        ReactorTurn turn(context_);
        ran = poll_handlers(context_, turn);
    }
    arm();
    return ran;
}

// What the reactor has ready after its turn waits for the next poll, which
// the descriptor asks for.
std::size_t DrivenContext::poll_with_one_turn() {
    interrupt_pending_ = false;
    ReactorTurn turn(context_);
    if (!turn.take_out()) return context_.poll();
    turn.put_back_first();
    const std::size_t ran = context_.poll_one();
    return ran + poll_handlers(context_, turn);
}

void DrivenContext::arm() {
    // As `run()` does before it waits: work posted from now on interrupts
    // the reactor, which makes the descriptor readable. Work that came in
    // since the last handler ran, or waits for a turn wanted now, does so
    // at once.
    auto& scheduler = asio::use_service<Scheduler>(context_);
    asio::detail::conditionally_enabled_mutex::scoped_lock lock(scheduler.*member(SchedulerMutex{}));
    auto& queue = scheduler.*member(SchedulerQueue{});
    bool pending = turn_wanted_ && !next_turn_.empty();
    if (Operation* front = queue.front()) {
        queue.pop();
        pending = pending || !queue.empty();
        queue.push(front);
    }
    held_ = false;
    posted_wake_ = false;
    if (pending) {
        scheduler.*member(SchedulerInterrupted{}) = true;
        // An interrupt the reactor has not taken yet keeps the descriptor
        // readable: another one would be a system call for nothing.
        if (!interrupt_pending_) (scheduler.*member(SchedulerTask{}))->interrupt();
        interrupt_pending_ = true;
    } else {
        scheduler.*member(SchedulerInterrupted{}) = false;
    }
}

void DrivenContext::at_next_turn(std::move_only_function<void()> work) { next_turn_.push_back(std::move(work)); }

void DrivenContext::hold_wakes() {
    auto& scheduler = asio::use_service<Scheduler>(context_);
    asio::detail::conditionally_enabled_mutex::scoped_lock lock(scheduler.*member(SchedulerMutex{}));
    bool& interrupted = scheduler.*member(SchedulerInterrupted{});
    posted_wake_ = posted_wake_ || posted_wake(interrupted);
    interrupted = true;
    held_ = true;
}

bool is_single_threaded(const Executor& executor) noexcept { return single_threaded_context(executor) != nullptr; }

asio::io_context* single_threaded_context(const Executor& executor) noexcept {
    const auto* inner = executor.target<asio::io_context::executor_type>();
    if (inner == nullptr) return nullptr;
    if (!is_io_executor(executor) && !asio::has_service<DrivenMark>(inner->context())) return nullptr;
    return &inner->context();
}

DrivenContext* driven_context_of(const Executor& executor) {
    const Executor base = base_executor(executor);
    const auto* inner = base.target<asio::io_context::executor_type>();
    if (inner == nullptr || !asio::has_service<DrivenMark>(inner->context())) return nullptr;
    return asio::use_service<DrivenMark>(inner->context()).context;
}

}  // namespace bacnet::runtime
