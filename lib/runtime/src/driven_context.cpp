#include "bacnet/runtime/driven_context.hpp"

#include "carry_watch.hpp"

#include "bacnet/log.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <system_error>
#include <thread>

namespace bacnet::runtime {

namespace asio = boost::asio;

namespace {

constexpr std::string_view runtime_target = "bacnet_transport::runtime";

// The drive under way on this thread, if any.
thread_local DrivenContext* current_driver = nullptr;

// The event key of the bell; a watched descriptor's key is its generation
// and its number.
constexpr std::uint64_t bell_key = 0;
std::uint64_t key_of(std::uint64_t generation, int fd) noexcept {
    return (generation << 32) | static_cast<std::uint32_t>(fd);
}

// Adds `fd` to `epoll` under its key. A descriptor closed without `unwatch`
// may have left its number to this one: its entry is taken over.
std::error_code add_watched(int epoll, int fd, std::uint32_t events, std::uint64_t generation) noexcept {
    epoll_event event{};
    event.events = events;
    event.data.u64 = key_of(generation, fd);
    if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) == 0) return {};
    if (errno == EEXIST && ::epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &event) == 0) return {};
    return std::error_code(errno, std::system_category());
}

bool readable_now(int fd) noexcept {
    pollfd probe{fd, POLLIN, 0};
    return ::poll(&probe, 1, 0) == 1;
}

void ring(int bell) noexcept {
    const std::uint64_t one = 1;
    ssize_t written;
    do {
        written = ::write(bell, &one, sizeof one);
    } while (written < 0 && errno == EINTR);
}

}  // namespace

// The I/O thread's side: it watches the descriptor of every context that
// asked for it, tells the carry watch what it sees and does what it says.
// Everything but `add` and the posts runs on the I/O thread.
class CarriedDrive {
public:
    static CarriedDrive& instance() {
        static auto* carrier = new CarriedDrive();  // never destroyed, like the I/O thread
        return *carrier;
    }

    CarryWatch::Id add(DrivenContext* context) {
        CarryWatch::Id id;
        {
            std::lock_guard lock(mutex_);
            if (free_ids_.empty()) {
                id = contexts_.size();
                contexts_.push_back(context);
            } else {
                id = free_ids_.back();
                free_ids_.pop_back();
                contexts_[id] = context;
            }
        }
        asio::post(io_, [this, id] { apply(id_watch_.add(id)); });
        return id;
    }

    // Returns once the I/O thread has forgotten the context: at once on
    // it, else when it has.
    void remove(CarryWatch::Id id) {
        if (on_io_thread()) {
            forget(id);
            return;
        }
        std::promise<void> done;
        asio::post(io_, [this, id, &done] {
            forget(id);
            done.set_value();
        });
        done.get_future().wait();
    }

    void reclaimed(CarryWatch::Id id) {
        asio::post(io_, [this, id] { apply(id_watch_.on_reclaimed(id)); });
    }

    void orphaned(CarryWatch::Id id) {
        asio::post(io_, [this, id] { apply(id_watch_.on_orphaned(id)); });
    }

private:
    CarriedDrive() : io_(io_executor()), readiness_(io_), timer_(io_) {
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        if (epoll_ < 0) {
            BACNET_LOG(error, runtime_target, "cannot watch driven contexts", ("errno", errno));
            return;
        }
        readiness_.assign(epoll_);
        asio::post(io_, [this] { wait_readiness(); });
    }

    // On the I/O thread. The context's number serves the next one made.
    void forget(CarryWatch::Id id) {
        DrivenContext* context = context_of(id);
        if (context != nullptr) (void)::epoll_ctl(epoll_, EPOLL_CTL_DEL, context->descriptor(), nullptr);
        apply(id_watch_.remove(id));
        std::lock_guard lock(mutex_);
        contexts_[id] = nullptr;
        free_ids_.push_back(id);
    }

    DrivenContext* context_of(CarryWatch::Id id) {
        std::lock_guard lock(mutex_);
        return id < contexts_.size() ? contexts_[id] : nullptr;
    }

    void wait_readiness() {
        readiness_.async_wait(asio::posix::descriptor_base::wait_read, [this](const boost::system::error_code& ec) {
            if (ec) return;
            std::array<epoll_event, 32> events;
            int ready;
            do {
                ready = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 0);
                for (int i = 0; i < ready; ++i) {
                    const auto id = static_cast<CarryWatch::Id>(events[static_cast<std::size_t>(i)].data.u64);
                    DrivenContext* context = context_of(id);
                    if (context == nullptr) continue;
                    apply(id_watch_.on_readable(id, CarryWatch::Clock::now(), context->owner_turns()));
                }
            } while (ready == static_cast<int>(events.size()));
            wait_readiness();
        });
    }

    void apply(CarryWatch::Step step) {
        // A carried drive's end is a step of its own, which may carry more.
        while (!step.take_over.empty() || !step.carry.empty() || !step.arm.empty()) {
            for (const CarryWatch::Id id : std::exchange(step.arm, {})) arm(id);
            const auto drive_each = [&](std::vector<CarryWatch::Id> ids, bool take_over) {
                for (const CarryWatch::Id id : ids) {
                    DrivenContext* context = context_of(id);
                    const bool held = context != nullptr && context->drive_carried(take_over);
                    CarryWatch::Step after = id_watch_.carried_drive_ended(id, held);
                    step.arm.insert(step.arm.end(), after.arm.begin(), after.arm.end());
                    step.wake_at = after.wake_at;
                }
            };
            drive_each(std::exchange(step.take_over, {}), true);
            drive_each(std::exchange(step.carry, {}), false);
        }
        if (step.wake_at && (!armed_at_ || *step.wake_at != *armed_at_)) {
            armed_at_ = step.wake_at;
            timer_.expires_at(*step.wake_at);
            timer_.async_wait([this](const boost::system::error_code& ec) {
                if (ec) return;
                armed_at_.reset();
                apply(id_watch_.on_time(CarryWatch::Clock::now(), [this](CarryWatch::Id id) {
                    DrivenContext* context = context_of(id);
                    if (context == nullptr) return CarryWatch::Probe{};
                    return CarryWatch::Probe{context->owner_turns(), readable_now(context->descriptor())};
                }));
            });
        }
    }

    void arm(CarryWatch::Id id) {
        DrivenContext* context = context_of(id);
        if (context == nullptr || epoll_ < 0) return;
        epoll_event event{};
        event.events = EPOLLIN | EPOLLONESHOT;
        event.data.u64 = id;
        if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, context->descriptor(), &event) != 0 && errno == ENOENT) {
            (void)::epoll_ctl(epoll_, EPOLL_CTL_ADD, context->descriptor(), &event);
        }
    }

    Executor io_;
    int epoll_ = -1;
    asio::posix::stream_descriptor readiness_;
    asio::steady_timer timer_;
    std::optional<CarryWatch::Instant> armed_at_;
    CarryWatch id_watch_;
    std::mutex mutex_;
    std::vector<DrivenContext*> contexts_;
    // The numbers of contexts freed, for the next ones made.
    std::vector<CarryWatch::Id> free_ids_;
};

namespace {

// Marks a driven context's descriptor home, for `of_descriptor_home`.
struct DescriptorHomeMark : asio::execution_context::service {
    static asio::execution_context::id id;
    explicit DescriptorHomeMark(asio::execution_context& owner, DrivenContext* driven = nullptr)
        : service(owner), context(driven) {}
    void shutdown() override {}
    DrivenContext* context;
};
asio::execution_context::id DescriptorHomeMark::id;

}  // namespace

DrivenContext* DrivenContext::of_descriptor_home(const Executor& executor) noexcept {
    const auto* inner = executor.target<asio::io_context::executor_type>();
    if (inner == nullptr || !asio::has_service<DescriptorHomeMark>(inner->context())) return nullptr;
    return asio::use_service<DescriptorHomeMark>(inner->context()).context;
}

asio::execution_context& DrivenExecutor::query(asio::execution::context_t) const noexcept {
    return io_thread_context();
}

std::expected<DrivenContext::Opened, std::error_code> DrivenContext::open() noexcept {
    // What a refusal leaves open is closed before it is told.
    Opened opened;
    const auto refused = [&opened] {
        const std::error_code error(errno, std::system_category());
        if (opened.bell >= 0) ::close(opened.bell);
        if (opened.epoll >= 0) ::close(opened.epoll);
        return std::unexpected(error);
    };
    opened.epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (opened.epoll < 0) return refused();
    opened.bell = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (opened.bell < 0) return refused();
    epoll_event event{};
    event.events = EPOLLIN | EPOLLET;
    event.data.u64 = bell_key;
    if (::epoll_ctl(opened.epoll, EPOLL_CTL_ADD, opened.bell, &event) != 0) return refused();
    return opened;
}

DrivenContext::Opened DrivenContext::opened_or_thrown() {
    auto opened = open();
    if (!opened) throw std::system_error(opened.error(), "driven context");
    return *opened;
}

DrivenContext::DrivenContext(bool carried_when_idle) : DrivenContext(opened_or_thrown(), carried_when_idle) {}

DrivenContext::DrivenContext(Opened opened, bool carried_when_idle)
    : epoll_(opened.epoll), bell_(opened.bell), watched_by_io_thread_(carried_when_idle) {
    asio::make_service<DescriptorHomeMark>(*descriptors_home_, this);
    if (watched_by_io_thread_) carry_id_ = CarriedDrive::instance().add(this);
}

DrivenContext::~DrivenContext() {
    if (watched_by_io_thread_) CarriedDrive::instance().remove(carry_id_);
    // The handlers still queued hold the context; so may those of the
    // descriptor home, which go first.
    reactor_work_.reset();
    descriptors_home_.reset();
    const auto drop_queued = [this] {
        std::size_t dropped = local_.destroy();
        {
            std::unique_lock lock(posted_mutex_);
            detail::DrivenOps posted;
            posted.append(posted_);
            lock.unlock();
            dropped += posted.destroy();
        }
        if (dropped != 0) release(dropped);
    };
    drop_queued();
    if (!freed_when_released_) {
        // A creator's context: another thread may still hold a copy of its
        // executor for a moment (the I/O thread completing a timer's wait
        // posts here, then drops its copy), and may post once more before.
        // The creator's own hold is the last to go.
        while (holds_.load(std::memory_order_acquire) != 1) {
            std::this_thread::yield();
            drop_queued();
        }
    }
    ::close(bell_);
    ::close(epoll_);
}

// The thread's hold of its context: when the thread ends, the context goes
// to the I/O thread, and is freed once nothing else holds it. The process's
// first thread keeps its own: it ends with the process.
struct DrivenContext::ThreadHold {
    DrivenContext* context = nullptr;
    ThreadHold() = default;
    ThreadHold(const ThreadHold&) = delete;
    ThreadHold& operator=(const ThreadHold&) = delete;
    ~ThreadHold() {
        if (context == nullptr || ::syscall(SYS_gettid) == ::getpid()) return;
        context->orphan();
        context->release();
    }
};

DrivenContext* DrivenContext::of_this_thread(std::error_code& failed) {
    thread_local ThreadHold mine;
    if (mine.context == nullptr) {
        auto opened = open();
        if (!opened) {
            failed = opened.error();
            return nullptr;
        }
        mine.context = new DrivenContext(*opened, true);
        mine.context->freed_when_released_ = true;
    }
    return mine.context;
}

DrivenContext& DrivenContext::of_this_thread() {
    std::error_code failed;
    if (DrivenContext* mine = of_this_thread(failed)) return *mine;
    throw std::system_error(failed, "driven context");
}

bool DrivenContext::try_hold() noexcept {
    std::size_t holds = holds_.load(std::memory_order_relaxed);
    do {
        if (holds == 0) return false;
    } while (!holds_.compare_exchange_weak(holds, holds + 1, std::memory_order_relaxed));
    return true;
}

void DrivenContext::released() noexcept {
    if (!freed_when_released_) return;
    // Off any drive, on the thread that forgets the context's watch: the
    // one that released it may be inside a drive of another context, or in
    // this context's own handler, destroying it.
    asio::post(io_executor(), [this] { delete this; });
}

bool DrivenContext::running_in_this_thread() const noexcept { return current_driver == this; }

void DrivenContext::enqueue(detail::DrivenOp* op) noexcept {
    hold();
    if (running_in_this_thread()) {
        local_.push(op);
        return;
    }
    bool wake = false;
    {
        std::lock_guard lock(posted_mutex_);
        posted_.push(op);
        wake = !signalled_;
        signalled_ = true;
    }
    if (wake) ring(bell_);
}

void DrivenContext::signal() noexcept {
    bool wake = false;
    {
        std::lock_guard lock(posted_mutex_);
        wake = !signalled_;
        signalled_ = true;
    }
    if (wake) ring(bell_);
}

std::expected<std::shared_ptr<WatchedDescriptor>, std::error_code> DrivenContext::watch(
    int fd, std::shared_ptr<WatchedDescriptor> into) {
    if (!into) into = std::make_shared<WatchedDescriptor>(executor());
    std::lock_guard lock(watches_mutex_);
    const std::uint64_t generation = next_generation_++;
    if (const std::error_code failed = add_watched(epoll_, fd, EPOLLIN | EPOLLRDHUP | EPOLLET, generation)) {
        return std::unexpected(failed);
    }
    watches_[fd] = Watch{generation, into};
    // What came before the watch is told by the first wait's own try.
    return into;
}

std::error_code DrivenContext::watch_reactor(int fd) {
    // Called from a drive of this context too: the drive right is not taken.
    std::lock_guard lock(watches_mutex_);
    if (!reactor_work_) reactor_work_.emplace(descriptors_home_->get_executor());
    reactor_in_use_.store(true, std::memory_order_release);
    const std::uint64_t generation = next_generation_++;
    if (const std::error_code failed = add_watched(epoll_, fd, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, generation)) {
        return failed;
    }
    // No watch to ring: the reactor's poll in the drive takes the events.
    watches_[fd] = Watch{generation, nullptr};
    return {};
}

std::shared_ptr<WatchedDescriptor> DrivenContext::watch_of(int fd) {
    std::lock_guard lock(watches_mutex_);
    const auto found = watches_.find(fd);
    return found == watches_.end() ? nullptr : found->second.watch;
}

void DrivenContext::unwatch(int fd, const WatchedDescriptor& watch) noexcept {
    std::lock_guard lock(watches_mutex_);
    const auto found = watches_.find(fd);
    if (found == watches_.end() || found->second.watch.get() != &watch) return;
    (void)::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    watches_.erase(found);
}

void DrivenContext::harvest() {
    std::array<epoll_event, 64> events;
    int ready;
    do {
        ready = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 0);
        for (int i = 0; i < ready; ++i) {
            const epoll_event& event = events[static_cast<std::size_t>(i)];
            if (event.data.u64 == bell_key) continue;  // the posts are taken by the drive
            const int fd = static_cast<int>(static_cast<std::uint32_t>(event.data.u64));
            std::shared_ptr<WatchedDescriptor> watched;
            {
                std::lock_guard lock(watches_mutex_);
                const auto found = watches_.find(fd);
                if (found == watches_.end() || key_of(found->second.generation, fd) != event.data.u64) continue;
                watched = found->second.watch;
            }
            if (watched) watched->ring();
        }
    } while (ready == static_cast<int>(events.size()));
    // The bell's rings are taken: a post from now on rings it again. Not
    // before the wait, which could take a ring that comes in between while
    // leaving it counted as pending, so that no later post would ring.
    // What was posted until now, the drive's run takes.
    std::lock_guard lock(posted_mutex_);
    signalled_ = false;
}

std::size_t DrivenContext::run_ready(bool reactor_due, TurnClock::time_point due) {
    reactor_due_ = reactor_due_ || reactor_due;
    std::size_t ran = 0;
    std::size_t from_reactor = 0;
    // With more to run: whether the drive has had its share, or the owner
    // waits for the I/O thread's drive to end.
    const auto spent = [&] {
        return !local_.empty() && (turn_clock_() >= due || owner_waiting_.load(std::memory_order_relaxed));
    };
    for (;;) {
        {
            // The bell stays rung until the next harvest: the posts after
            // these need no ring of their own meanwhile.
            std::lock_guard lock(posted_mutex_);
            local_.append(posted_);
        }
        std::size_t round = 0;
        // A drive runs one handler at least; posts from other threads that
        // keep coming end it at a round's start.
        bool stopped = ran != 0 && spent();
        while (!stopped) {
            detail::DrivenOp* op = local_.pop();
            if (!op) break;
            op->complete(op, true);
            ++round;
            stopped = spent();
        }
        // The handlers' holds; the drive's own keeps the context.
        if (round != 0) release(round);
        if (stopped) {
            // The rest, the reactor's completions too, waits for the next
            // drive, which the bell brings.
            signal();
            return ran + round;
        }
        // The reactor's turn, and what its operations completed, when
        // objects of the descriptor home use it and may have something for
        // it: every turn looks once, and a drive looks again whenever they
        // started an operation since the reactor last ran dry. A connection
        // that never stops delivering holds one drive for a bounded number
        // of completions: the bell brings the rest back at the next turn.
        if (reactor_due_ && reactor_in_use_.load(std::memory_order_acquire)) {
            std::size_t polled = 0;
            bool dry = false;
            while (polled < reactor_batch && !dry) {
                if (descriptors_home_->poll_one() == 0) {
                    dry = true;
                } else {
                    ++polled;
                }
            }
            // What the handlers started before it ran dry was run with them.
            if (dry) reactor_due_ = false;
            round += polled;
            from_reactor += polled;
            if (from_reactor >= max_reactor_completions) {
                signal();
                return ran + round;
            }
        }
        if (round == 0) return ran;
        ran += round;
    }
}

DrivenContext::Drive::Drive(DrivenContext& context, Kind kind) : context_(context), kind_(kind) {
    if (current_driver == &context) return;  // nested in one of its own handlers: the outer drive runs it all
    if (kind == Kind::take_over || kind == Kind::carried) {
        // A context nothing holds waits for the I/O thread to free it.
        if (!context.try_hold()) return;
        if (!context.drive_right_.try_lock()) {
            context.release();
            return;  // the owner drives
        }
        if (context.owner_waiting_.load(std::memory_order_relaxed)) {
            context.drive_right_.unlock();
            context.release();
            return;  // the owner is about to drive
        }
        if (kind == Kind::take_over || context.orphaned_) {
            context.carried_.store(true, std::memory_order_release);
        } else if (!context.carried_.load(std::memory_order_acquire)) {
            context.drive_right_.unlock();
            context.release();
            return;  // the owner took it back
        }
    } else {
        context.hold();  // the owner holds it already
        if (!context.drive_right_.try_lock()) {
            // The I/O thread drives it: its drive ends after the handler
            // under way, and it takes no other until the owner has driven.
            context.owner_waiting_.store(true, std::memory_order_relaxed);
            context.drive_right_.lock();
            context.owner_waiting_.store(false, std::memory_order_relaxed);
        }
        if (!context.orphaned_ && context.carried_.exchange(false, std::memory_order_acq_rel) &&
            context.watched_by_io_thread_) {
            CarriedDrive::instance().reclaimed(context.carry_id_);
        }
    }
    held_ = true;
    outer_ = std::exchange(current_driver, &context);
    began_ = context.turn_clock_();
    // The owner's turn begins with its poll; its calls and that poll share
    // the turn. The I/O thread's drives take a share each.
    if (kind == Kind::turn) context.spent_ = {};
    due_ = began_ + context.turn_share_ - (owners() ? context.spent_ : TurnClock::duration{});
}

DrivenContext::Drive::~Drive() {
    if (!held_) return;
    current_driver = outer_;
    if (owners()) {
        context_.turns_.fetch_add(1, std::memory_order_relaxed);
        context_.spent_ += context_.turn_clock_() - began_;
    }
    const bool turn_due = context_.turn_wanted_ && !context_.next_turn_.empty();
    context_.drive_right_.unlock();
    if (turn_due) context_.signal();
    context_.release();
}

std::size_t DrivenContext::Drive::run() {
    if (!held_) return 0;
    std::size_t ran = 0;
    if (kind_ != Kind::call) {
        // What waited for this turn goes first; what it defers waits for the next.
        context_.turn_wanted_ = false;
        for (auto& work : std::exchange(context_.next_turn_, {})) {
            work();
            ++ran;
        }
        context_.harvest();
    }
    // A turn looks at the reactor at least once; a call only when its work
    // asked for it.
    return ran + context_.run_ready(kind_ != Kind::call, due_);
}

std::size_t DrivenContext::poll() {
    Drive drive(*this, Drive::Kind::turn);
    return drive.run();
}

bool DrivenContext::drive_carried(bool take_over) {
    Drive drive(*this, take_over ? Drive::Kind::take_over : Drive::Kind::carried);
    if (!drive.held()) return false;
    (void)drive.run();
    return true;
}

void DrivenContext::orphan() {
    {
        std::lock_guard lock(drive_right_);
        orphaned_ = true;
    }
    if (watched_by_io_thread_) CarriedDrive::instance().orphaned(carry_id_);
}

DrivenContext* driven_context_of(const Executor& executor) noexcept {
    const auto* driven = executor.target<DrivenExecutor>();
    return driven ? &driven->context() : nullptr;
}

bool is_single_threaded(const Executor& executor) noexcept { return single_threaded_context(executor) != nullptr; }

const void* single_threaded_context(const Executor& executor) noexcept {
    if (const auto* driven = executor.target<DrivenExecutor>()) return &driven->context();
    if (is_io_executor(executor)) return &io_thread_context();
    return nullptr;
}

Executor timer_home(const Executor& executor) noexcept {
    if (DrivenContext* driven = DrivenContext::of_descriptor_home(executor)) return driven->executor();
    return executor;
}

bool running_in_this_thread(const Executor& executor) noexcept {
    if (const auto* driven = executor.target<DrivenExecutor>()) return driven->context().running_in_this_thread();
    if (const auto* context = executor.target<asio::io_context::executor_type>()) {
        return context->running_in_this_thread();
    }
    return false;
}

}  // namespace bacnet::runtime
