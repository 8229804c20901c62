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
// The queue entry that stands for the reactor: its type is private, so the
// member's address is deduced rather than named.
struct SchedulerTaskOperation {
    friend auto task_operation(SchedulerTaskOperation);
};
template <auto Member>
struct ExposeDeduced {
    friend auto task_operation(SchedulerTaskOperation) { return Member; }
};

}  // namespace

template struct Expose<SchedulerMutex, &Scheduler::mutex_>;
template struct Expose<SchedulerInterrupted, &Scheduler::task_interrupted_>;
template struct Expose<SchedulerQueue, &Scheduler::op_queue_>;
template struct Expose<SchedulerTask, &Scheduler::task_>;
template struct Expose<ReactorDescriptor, &asio::detail::epoll_reactor::epoll_fd_>;
template struct ExposeDeduced<&Scheduler::task_operation_>;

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

namespace {

// Asio's poll runs the reactor (an epoll_wait that returns at once) each
// time the reactor's entry comes round in the queue, and every handler that
// posts another puts it behind that entry: a turn would ask the kernel once
// per hop. A driven context asks once per turn, first, and a call's own
// drive never: what arrives meanwhile keeps the descriptor readable and is
// read at the next turn, together with whatever else has come by then.
class ReactorEntry {
public:
    explicit ReactorEntry(asio::io_context& context)
        : scheduler_(asio::use_service<Scheduler>(context)),
          entry_(&(scheduler_.*task_operation(SchedulerTaskOperation{}))) {}

    // Puts the reactor first in the queue, so that the next handler run is
    // the reactor's.
    void to_front() {
        Lock lock(scheduler_.*member(SchedulerMutex{}));
        auto& queue = scheduler_.*member(SchedulerQueue{});
        if (queue.front() == entry_) return;
        asio::detail::op_queue<Operation> rest;
        const bool found = take_out(rest);
        if (found) queue.push(entry_);
        queue.push(rest);
    }

    // Runs the handlers that are ready, and those they post, with the
    // reactor out of the queue.
    std::size_t run_handlers(asio::io_context& context) {
        bool taken;
        {
            Lock lock(scheduler_.*member(SchedulerMutex{}));
            asio::detail::op_queue<Operation> rest;
            taken = take_out(rest);
            (scheduler_.*member(SchedulerQueue{})).push(rest);
        }
        struct PutBack {
            ReactorEntry& self;
            bool taken;
            ~PutBack() {
                if (!taken) return;
                Lock lock(self.scheduler_.*member(SchedulerMutex{}));
                (self.scheduler_.*member(SchedulerQueue{})).push(self.entry_);
            }
        } put_back{*this, taken};
        return context.poll();
    }

private:
    using Lock = asio::detail::conditionally_enabled_mutex::scoped_lock;

    // With the mutex held: moves the queue, less the reactor's entry, to
    // `rest`; whether the entry was there.
    bool take_out(asio::detail::op_queue<Operation>& rest) {
        auto& queue = scheduler_.*member(SchedulerQueue{});
        bool found = false;
        while (Operation* op = queue.front()) {
            queue.pop();
            if (op == entry_) {
                found = true;
            } else {
                rest.push(op);
            }
        }
        return found;
    }

    Scheduler& scheduler_;
    Operation* entry_;
};

}  // namespace

std::size_t DrivenContext::poll() {
    // What waited for this turn goes first; what it defers waits for the next.
    turn_wanted_ = false;
    for (auto& work : std::exchange(next_turn_, {})) work();
    return run(true);
}

std::size_t DrivenContext::poll_call() {
    // The reactor is asked only when something woke it since the last
    // poll; a call's own work (its wakes held) does not need it.
    bool woken;
    {
        auto& scheduler = asio::use_service<Scheduler>(context_);
        asio::detail::conditionally_enabled_mutex::scoped_lock lock(scheduler.*member(SchedulerMutex{}));
        woken = scheduler.*member(SchedulerInterrupted{}) && !wakes_held_;
        wakes_held_ = false;
    }
    return run(woken);
}

std::size_t DrivenContext::run(bool ask_reactor) {
    ReactorEntry reactor(context_);
    std::size_t ran = 0;
    if (ask_reactor) {
        reactor.to_front();
        ran = context_.poll_one();
    }
    ran += reactor.run_handlers(context_);
    arm();
    return ran;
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
    wakes_held_ = false;
    if (pending) {
        scheduler.*member(SchedulerInterrupted{}) = true;
        (scheduler.*member(SchedulerTask{}))->interrupt();
    } else {
        scheduler.*member(SchedulerInterrupted{}) = false;
    }
}

void DrivenContext::at_next_turn(std::move_only_function<void()> work) { next_turn_.push_back(std::move(work)); }

void DrivenContext::hold_wakes() {
    auto& scheduler = asio::use_service<Scheduler>(context_);
    asio::detail::conditionally_enabled_mutex::scoped_lock lock(scheduler.*member(SchedulerMutex{}));
    bool& interrupted = scheduler.*member(SchedulerInterrupted{});
    // Already interrupted: something woke the reactor, and the next poll
    // asks it.
    if (interrupted) return;
    interrupted = true;
    wakes_held_ = true;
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
