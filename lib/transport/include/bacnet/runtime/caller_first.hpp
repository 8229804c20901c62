// An executor that lets a task take its first steps on the thread that
// starts it, then carries it on the I/O thread.
//
//     {
//         CallerFirst::Scope here;                  // this thread, for now
//         spawn(CallerFirst::executor(), operation());
//     }   // the operation has run up to its first real wait
//
// Inside a Scope, work dispatched to the executor runs at once on the
// calling thread: a request is encoded and sent at the call, without a hop
// to the I/O thread and back. Work posted to it, and everything once the
// task first waits (a reply, a timer, a contended lock), runs on the I/O
// thread. What a task touches before its first wait must therefore be safe
// from any thread: the run time's locks and channels are.
#pragma once

#include "bacnet/runtime/runtime.hpp"

#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>

#include <utility>

namespace bacnet::runtime {

class CallerFirst {
public:
    using Inner = boost::asio::io_context::executor_type;

    /// Work dispatched to the executor on this thread runs here while the
    /// scope lasts.
    class Scope {
    public:
        Scope() noexcept : previous_(std::exchange(active(), true)) {}
        ~Scope() { active() = previous_; }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        bool previous_;
    };

    /// The executor over the I/O thread.
    static Executor executor();

    CallerFirst(Inner inner, bool never_here) noexcept : inner_(std::move(inner)), never_here_(never_here) {}

    const Inner& inner() const noexcept { return inner_; }

    boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept { return inner_.context(); }
    boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) const noexcept {
        return never_here_ ? boost::asio::execution::blocking_t(boost::asio::execution::blocking.never)
                           : boost::asio::execution::blocking_t(boost::asio::execution::blocking.possibly);
    }

    CallerFirst require(boost::asio::execution::blocking_t::never_t) const noexcept { return {inner_, true}; }
    CallerFirst require(boost::asio::execution::blocking_t::possibly_t) const noexcept { return {inner_, false}; }

    template <class F>
    void execute(F&& f) const {
        if (!never_here_ && active()) {
            std::forward<F>(f)();
        } else if (never_here_) {
            boost::asio::require(inner_, boost::asio::execution::blocking.never).execute(std::forward<F>(f));
        } else {
            inner_.execute(std::forward<F>(f));
        }
    }

    friend bool operator==(const CallerFirst& a, const CallerFirst& b) noexcept {
        return a.inner_ == b.inner_ && a.never_here_ == b.never_here_;
    }
    friend bool operator!=(const CallerFirst& a, const CallerFirst& b) noexcept { return !(a == b); }

private:
    static bool& active() noexcept {
        thread_local bool here = false;
        return here;
    }

    Inner inner_;
    bool never_here_;
};

}  // namespace bacnet::runtime
