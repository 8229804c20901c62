// A context whose handlers run on the thread of an event loop that drives it,
// and on the run time's I/O thread whenever that loop is not there to.
//
//     DrivenContext& here = DrivenContext::of_this_thread();
//     loop.add_reader(here.descriptor(), [&] { here.poll(); });
//     here.call([&] { spawn_on(here.executor(), request()); });  // runs now
//
// `descriptor()` turns readable whenever the context has something to do:
// work was posted to it from another thread, a descriptor it watches may
// have turned readable or writable, or a turn is wanted. `poll()` runs what
// is ready and returns without waiting; `call` runs a call's own work and
// what that work makes ready, without reading the descriptors. The bell
// rings once until a turn takes its ring: posts that a call ran meanwhile
// leave the descriptor readable for one turn that finds nothing to do.
//
// Everything comes from public interfaces. The context keeps its own queue
// of handlers and its own epoll set (`descriptor()` is that set): the bell
// of the posts, and the descriptors of the I/O objects its tasks watch
// (`watch`). Timers and other I/O objects made with its executor belong to
// the I/O thread's reactor, which completes their waits by posting here.
// The datagram sockets of a datalink, whose every wake-up counts, are made
// on `descriptor_home()` instead, a reactor nobody runs, and are waited on
// through `watch`: a reply then costs the loop's thread one wake-up.
//
// One thread drives the context at a time. Its owner's loops drive it while
// they run; when the descriptor stays readable and the owner takes no turn
// (it sleeps, waits in a join, runs a long computation, or runs no loop at
// all), the I/O thread drives it until the owner drives again, so that what
// the context's tasks owe the network (acknowledgements, time-outs, requests
// from other threads) never waits for the owner. When the owner thread
// ends, the I/O thread drives the context for good.
//
// A thread's context is made on first use and lives while anything holds
// it: its thread until it ends, each copy of its executor (the tasks,
// timers and objects placed on it keep one), each handler queued and each
// drive under way. Once the thread has ended and the last of them is gone,
// the I/O thread frees it, its descriptors and its reactor. An object of
// the descriptor home keeps a copy of the context's executor for as long
// as it lives.
//
// Work may wait for the next turn (`at_next_turn`): a writer that lets the
// messages of the rest of the turn gather behind the one it just wrote, say,
// and sends them together when the loop comes round.
//
// The context takes a share of each turn of its owner's loop, a few
// milliseconds (`default_turn_share`), and leaves the rest of the turn to
// the loop's other work: a drive stops once the drives since the turn began
// have taken that long, and what is left waits, in order, for the next
// turn, the descriptor staying readable. A caller whose turn is spent
// (`turn_spent`) posts its work behind what waits instead of calling it.
// Ten thousand replies that come together, or ten thousand calls in one
// turn, thus take many short turns of the loop rather than one long one.
// The I/O thread's drives take the same share each, and one ends after the
// handler under way as soon as the owner waits to drive.
#pragma once

#include "bacnet/runtime/runtime.hpp"
#include "bacnet/runtime/wait_signal.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace bacnet::runtime {

class DrivenContext;

namespace detail {

// One queued handler.
struct DrivenOp {
    DrivenOp* next = nullptr;
    // Runs the handler (or only destroys it) and frees the op.
    void (*complete)(DrivenOp* op, bool run) = nullptr;
};

template <class F>
struct DrivenOpOf final : DrivenOp {
    explicit DrivenOpOf(F&& handler) : f(std::move(handler)) { complete = &finish; }
    static void finish(DrivenOp* base, bool run) {
        auto* self = static_cast<DrivenOpOf*>(base);
        F handler(std::move(self->f));
        delete self;
        if (run) handler();
    }
    F f;
};

// A queue of handlers in the order they were posted.
class DrivenOps {
public:
    DrivenOps() = default;
    DrivenOps(const DrivenOps&) = delete;
    DrivenOps& operator=(const DrivenOps&) = delete;
    ~DrivenOps() { (void)destroy(); }

    bool empty() const noexcept { return head_ == nullptr; }
    void push(DrivenOp* op) noexcept {
        op->next = nullptr;
        (tail_ ? tail_->next : head_) = op;
        tail_ = op;
    }
    void append(DrivenOps& other) noexcept {
        if (other.empty()) return;
        (tail_ ? tail_->next : head_) = other.head_;
        tail_ = other.tail_;
        other.head_ = other.tail_ = nullptr;
    }
    DrivenOp* pop() noexcept {
        DrivenOp* op = head_;
        if (op) {
            head_ = op->next;
            if (!head_) tail_ = nullptr;
        }
        return op;
    }
    // The number of handlers destroyed.
    std::size_t destroy() noexcept {
        std::size_t destroyed = 0;
        for (; DrivenOp* op = pop(); ++destroyed) op->complete(op, false);
        return destroyed;
    }

private:
    DrivenOp* head_ = nullptr;
    DrivenOp* tail_ = nullptr;
};

}  // namespace detail

/// The executor of a driven context. Its handlers run on the thread that
/// drives the context, one at a time. As an I/O context's executor, it may
/// run a handler at once when executed from inside a drive of its context
/// (blocking possibly, as `dispatch` asks), and never does once blocking is
/// required never (as `post` asks). I/O objects made with it belong to the
/// I/O thread's reactor.
///
/// Each copy holds its context (see above); a moved-from one holds none and
/// may only be destroyed or assigned.
class DrivenExecutor {
public:
    explicit DrivenExecutor(DrivenContext& context, bool possibly = true) noexcept;
    DrivenExecutor(const DrivenExecutor& other) noexcept;
    DrivenExecutor(DrivenExecutor&& other) noexcept
        : context_(std::exchange(other.context_, nullptr)), possibly_(other.possibly_) {}
    DrivenExecutor& operator=(const DrivenExecutor& other) noexcept;
    DrivenExecutor& operator=(DrivenExecutor&& other) noexcept;
    ~DrivenExecutor();

    DrivenContext& context() const noexcept { return *context_; }

    boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept;
    // Asked, so that a preference for "possibly" reaches `require` (an
    // executor that does not answer counts as "possibly" already).
    boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) const noexcept {
        if (possibly_) return boost::asio::execution::blocking.possibly;
        return boost::asio::execution::blocking.never;
    }
    DrivenExecutor require(boost::asio::execution::blocking_t::never_t) const noexcept {
        return DrivenExecutor(*context_, false);
    }
    DrivenExecutor require(boost::asio::execution::blocking_t::possibly_t) const noexcept {
        return DrivenExecutor(*context_, true);
    }

    template <class F>
    void execute(F&& f) const;

    // One context, whatever the blocking property asked.
    friend bool operator==(const DrivenExecutor& a, const DrivenExecutor& b) noexcept {
        return a.context_ == b.context_;
    }
    friend bool operator!=(const DrivenExecutor& a, const DrivenExecutor& b) noexcept { return !(a == b); }

private:
    DrivenContext* context_;
    bool possibly_;
};

/// A descriptor a driven context watches: its wait completes once the
/// descriptor may have turned readable since the last one. Several
/// descriptors that one task reads may share one watch.
class WatchedDescriptor {
public:
    explicit WatchedDescriptor(const Executor& executor) : readable_(executor) {}

    /// True once rung; false when the waiting coroutine was cancelled. One
    /// waiter at a time.
    boost::asio::awaitable<bool> readable() { return readable_.wait(); }

    /// From the driver.
    void ring() noexcept { readable_.notify(); }

private:
    detail::WaitSignal readable_;
};

class DrivenContext {
public:
    /// A context its creator drives with `poll` and `call`, and destroys;
    /// unless `carried` is false, the I/O thread drives it whenever the
    /// creator does not (see above).
    explicit DrivenContext(bool carried_when_idle = true);
    DrivenContext(const DrivenContext&) = delete;
    DrivenContext& operator=(const DrivenContext&) = delete;
    /// Only a context no thread drives any more, and whose objects its
    /// creator has destroyed, may go. It waits for the copies of its
    /// executor that other threads still hold on their way out (the I/O
    /// thread's, of a completion it has just posted here).
    ~DrivenContext();

    /// The calling thread's context, made on first use; a reference kept
    /// beyond the call needs a copy of its executor beside it. Throws
    /// std::system_error when the system refuses its descriptors.
    static DrivenContext& of_this_thread();
    /// The same, or null with `failed` set when the system refuses them
    /// (they have run out, say); the next call tries again.
    static DrivenContext* of_this_thread(std::error_code& failed);

    Executor executor() noexcept { return DrivenExecutor(*this); }

    /// The executor of the I/O objects whose descriptors this context
    /// watches: its own reactor, which nobody runs unless `watch_reactor`
    /// asked for it. An object waited on through `watch` uses only its
    /// synchronous (non-blocking) operations; one given to `watch_reactor`
    /// uses its asynchronous ones, always from work the context runs, which
    /// every turn then polls, and every drive whose work asks for it
    /// (`reactor_wanted`).
    Executor descriptor_home() noexcept { return descriptors_home_->get_executor(); }
    /// From now on every turn polls the descriptor home's reactor, and `fd`
    /// (an object of it with asynchronous operations) wakes the driver.
    std::error_code watch_reactor(int fd);
    /// An object `watch_reactor` serves tells this whenever work the context
    /// runs starts one of its operations, or closes it (its completions may
    /// be ready at once): the drive under way, a call's too, polls the
    /// reactor until it runs dry, which covers what the completions start in
    /// turn. From work the context runs.
    void reactor_wanted() noexcept { reactor_due_ = true; }
    /// The driven context whose descriptor home `executor` is, else null.
    static DrivenContext* of_descriptor_home(const Executor& executor) noexcept;
    /// The watch of `fd`, else null.
    std::shared_ptr<WatchedDescriptor> watch_of(int fd);

    /// Rings the returned watch (or `into`) whenever `fd` may have turned
    /// readable; `unwatch` before the descriptor closes (a descriptor closed
    /// first is forgotten by the system, and its number may serve another
    /// watch). From any thread.
    std::expected<std::shared_ptr<WatchedDescriptor>, std::error_code> watch(
        int fd, std::shared_ptr<WatchedDescriptor> into = nullptr);
    void unwatch(int fd, const WatchedDescriptor& watch) noexcept;

    /// Readable while the context has work; never read it, only poll.
    int descriptor() const noexcept { return epoll_; }

    /// A turn of the owner's loop: the work that waited for it, then what
    /// the watched descriptors tell, then every handler that is ready and
    /// those they post, to the end or until the turn's share is spent. On
    /// the owner's thread, never nested.
    std::size_t poll();

    /// A call on the owner's thread, which drives the context before it
    /// returns: `work` runs as the driver, then every handler it makes
    /// ready, to the end or until the turn's share is spent. What the
    /// descriptors tell, and what waits for the next turn, wait for the
    /// loop's poll.
    template <class Work>
    std::size_t call(Work&& work) {
        Drive drive(*this, Drive::Kind::call);
        std::forward<Work>(work)();
        return drive.run();
    }

    using TurnClock = std::chrono::steady_clock;
    /// A turn's share, by default; a drive looks at the clock after each
    /// handler while more waits.
    static constexpr std::chrono::milliseconds default_turn_share{4};
    /// From the owner's thread, between drives; `clock` is the steady
    /// clock's `now` but for a test's own (read from the I/O thread's drives
    /// too).
    static TurnClock::time_point steady_now() noexcept { return TurnClock::now(); }
    void set_turn_share(TurnClock::duration share, TurnClock::time_point (*clock)() = &steady_now) noexcept {
        turn_share_ = share;
        turn_clock_ = clock;
    }
    /// Whether the owner's drives since the last `poll` began have taken the
    /// turn's share. On the owner's thread.
    bool turn_spent() const noexcept { return spent_ >= turn_share_; }

    /// Runs `work` at the start of the next turn (the next `poll`). The turn
    /// comes when the context has something to do, or as soon as the drive
    /// under way ends after `want_turn`. From work the context runs.
    void at_next_turn(std::move_only_function<void()> work) { next_turn_.push_back(std::move(work)); }
    void want_turn() noexcept { turn_wanted_ = true; }

    /// True inside a drive of this context, on the driving thread.
    bool running_in_this_thread() const noexcept;

    /// For the executor: queues `op`, which holds the context until it has
    /// run.
    void enqueue(detail::DrivenOp* op) noexcept;

    /// Drives counted so far by the owner (for the I/O thread's watch).
    std::uint64_t owner_turns() const noexcept { return turns_.load(std::memory_order_relaxed); }
    /// Whether the I/O thread drives the context now.
    bool carried() const noexcept { return carried_.load(std::memory_order_acquire); }

    /// The owner thread has ended: the I/O thread drives the context for
    /// good, from now on.
    void orphan();

private:
    friend class CarriedDrive;
    friend class DrivenExecutor;
    struct ThreadHold;

    // The epoll set and its bell, as a context starts.
    struct Opened {
        int epoll = -1;
        int bell = -1;
    };
    static std::expected<Opened, std::error_code> open() noexcept;
    static Opened opened_or_thrown();
    DrivenContext(Opened opened, bool carried_when_idle);

    // The holds (see above). Only a holder makes another, except the I/O
    // thread's drive, which holds only a context something else holds.
    void hold() noexcept { holds_.fetch_add(1, std::memory_order_relaxed); }
    bool try_hold() noexcept;
    void release(std::size_t count = 1) noexcept {
        if (holds_.fetch_sub(count, std::memory_order_acq_rel) == count) released();
    }
    // The last hold is gone: a thread's context is freed by the I/O thread.
    void released() noexcept;

    // The drive right and the bookkeeping of one drive.
    class Drive {
    public:
        // The owner's loop turn or call; the I/O thread taking the
        // context from an owner that is away, or driving it on.
        enum class Kind { turn, call, take_over, carried };
        Drive(DrivenContext& context, Kind kind);
        ~Drive();
        Drive(const Drive&) = delete;
        Drive& operator=(const Drive&) = delete;
        // Runs what is ready (nothing when the drive right was not held).
        std::size_t run();
        bool held() const noexcept { return held_; }

    private:
        bool owners() const noexcept { return kind_ == Kind::turn || kind_ == Kind::call; }

        DrivenContext& context_;
        Kind kind_;
        bool held_ = false;
        DrivenContext* outer_ = nullptr;
        TurnClock::time_point began_{};
        // When the drive's share of the turn is spent.
        TurnClock::time_point due_{};
    };

    // The I/O thread's drive while the owner is away (taking the context
    // over when `take_over`); false when the owner drives it or took it back.
    bool drive_carried(bool take_over);
    // The watched descriptors' events, rung.
    void harvest();
    // Rings the bell once per batch of posts from other threads.
    void signal() noexcept;
    // Runs every queued handler and those they post, with the reactor's
    // turns that are due (one at least when `reactor_due`), to the end or
    // until `due`: what is left then waits for the next drive, rung for.
    std::size_t run_ready(bool reactor_due, TurnClock::time_point due);

    struct Watch {
        std::uint64_t generation = 0;
        std::shared_ptr<WatchedDescriptor> watch;
    };

    // The creator's hold, and the others (first: the handlers the members
    // destroy may hold the context too).
    std::atomic<std::size_t> holds_{1};
    // A thread's context, freed once nothing holds it.
    bool freed_when_released_ = false;
    // Gone first when a creator's context goes (see the destructor).
    std::optional<boost::asio::io_context> descriptors_home_{std::in_place, 1};
    int epoll_ = -1;
    int bell_ = -1;
    std::mutex drive_right_;
    // The owner waits for the drive right, which the I/O thread holds.
    std::atomic<bool> owner_waiting_{false};
    // Posted from other threads, under the mutex; `signalled_` while the
    // bell rang and no harvest has taken its ring yet.
    std::mutex posted_mutex_;
    detail::DrivenOps posted_;
    bool signalled_ = false;
    // Posted by the driver during a drive.
    detail::DrivenOps local_;
    std::vector<std::move_only_function<void()>> next_turn_;
    bool turn_wanted_ = false;
    std::mutex watches_mutex_;
    std::unordered_map<int, Watch> watches_;
    std::uint64_t next_generation_ = 1;
    // The descriptor home's reactor is polled in every turn, kept from
    // stopping for want of work.
    std::atomic<bool> reactor_in_use_{false};
    // The reactor may have completions ready (under the drive right).
    bool reactor_due_ = false;
    // Completions of the descriptor home run per round, and per drive.
    static constexpr std::size_t reactor_batch = 64;
    static constexpr std::size_t max_reactor_completions = 256;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> reactor_work_;
    // The share of a turn, and what the owner's drives have taken of the
    // turn under way (the owner's alone).
    TurnClock::duration turn_share_ = default_turn_share;
    TurnClock::time_point (*turn_clock_)() = &steady_now;
    TurnClock::duration spent_{};
    std::atomic<std::uint64_t> turns_{0};
    std::atomic<bool> carried_{false};
    // The owner thread has ended (under the drive right).
    bool orphaned_ = false;
    bool watched_by_io_thread_;
    std::size_t carry_id_ = 0;
};

inline DrivenExecutor::DrivenExecutor(DrivenContext& context, bool possibly) noexcept
    : context_(&context), possibly_(possibly) {
    context_->hold();
}

inline DrivenExecutor::DrivenExecutor(const DrivenExecutor& other) noexcept
    : context_(other.context_), possibly_(other.possibly_) {
    if (context_) context_->hold();
}

inline DrivenExecutor& DrivenExecutor::operator=(const DrivenExecutor& other) noexcept {
    if (other.context_) other.context_->hold();
    if (context_) context_->release();
    context_ = other.context_;
    possibly_ = other.possibly_;
    return *this;
}

inline DrivenExecutor& DrivenExecutor::operator=(DrivenExecutor&& other) noexcept {
    if (this != &other) {
        if (context_) context_->release();
        context_ = std::exchange(other.context_, nullptr);
        possibly_ = other.possibly_;
    }
    return *this;
}

inline DrivenExecutor::~DrivenExecutor() {
    if (context_) context_->release();
}

template <class F>
void DrivenExecutor::execute(F&& f) const {
    using Handler = std::decay_t<F>;
    if (possibly_ && context_->running_in_this_thread()) {
        Handler handler(std::forward<F>(f));
        handler();
        return;
    }
    context_->enqueue(new detail::DrivenOpOf<Handler>(Handler(std::forward<F>(f))));
}

/// The driven context whose handlers `executor` runs, null for any other
/// executor (the pool's, the I/O thread's, a strand of them).
DrivenContext* driven_context_of(const Executor& executor) noexcept;

/// True for the executor of a context that one thread runs at a time: the
/// I/O thread's or a driven context's (not a strand of them).
bool is_single_threaded(const Executor& executor) noexcept;

/// That one-thread context, as an identity to compare two executors by;
/// null for any other executor (the pool's, a strand's).
const void* single_threaded_context(const Executor& executor) noexcept;

/// The executor a timer of an I/O object made on `executor` belongs on: the
/// driven context's own for an object of its descriptor home (so that the I/O
/// thread keeps the timer), else `executor`.
Executor timer_home(const Executor& executor) noexcept;

/// Whether the calling thread runs the handlers of `executor` now: it is
/// inside a drive of that driven context, or inside a handler of that
/// I/O context. False for any other executor.
bool running_in_this_thread(const Executor& executor) noexcept;

}  // namespace bacnet::runtime
