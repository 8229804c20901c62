// The bridge between the run time's coroutines and asyncio.
//
//     return start_operation([](Args args) -> boost::asio::awaitable<Outcome> {
//         auto ack = co_await ...;                  // on the I/O thread
//         if (!ack) co_return raise(to_py_err(ack.error()));
//         co_return [value = *ack] { return convert(value); };   // under the lock
//     }(std::move(args)));
//
// `start_operation` runs at the call, on the caller's thread with the
// interpreter lock held: it makes a future on the running event loop and
// starts the operation at once on the run time's I/O thread, so the
// operation runs even if the future is never awaited. Outcomes reach the
// loop through one completion queue per loop: the thread that finishes an
// operation appends it and, when the queue was empty, wakes the loop with
// one eventfd write; the loop drains the queue on its own thread, from a
// reader registered once, building the Python objects and settling the
// futures in a batch. No thread of the run time ever takes the interpreter
// lock. Cancelling the future aborts the operation at its wait point, and
// nothing is delivered. Python references dropped off the loop's thread are
// released by the next thread that holds the lock.
//
// `start_on_loop` runs the operation on the loop's own thread instead, in
// the run time's context of that thread (a DrivenContext), which every loop
// of the thread drives from a second reader: the context's descriptor wakes
// the loop when a socket it watches is readable or work is posted to it.
// The call itself drives it too, so the operation has sent its request when
// the call returns; an operation that ends inside a drive settles its future
// right after it, with no queue and no eventfd. A round trip then costs the
// loop one wake-up. While the thread runs no loop, or its loop is held up,
// the I/O thread drives the context, and what ends there is delivered
// through the loop's completion queue.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "errors.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>

namespace varno::py {

/// What an operation delivers: called on the loop's thread with the lock
/// held, it returns the result (a new reference) or null with the Python
/// error set, which becomes the future's exception. It must capture no
/// Python object.
using Outcome = std::function<PyObject*()>;

/// The outcome None.
Outcome none();
/// The outcome that raises `error`.
Outcome raise(PyErr error);

/// A strong reference that an operation may carry: released with the lock
/// held by the next drain or call, wherever the last holder drops it.
class HeldRef {
public:
    /// Takes a new reference to `object` (the lock held).
    explicit HeldRef(PyObject* object) noexcept : object_(object) { Py_XINCREF(object_); }
    HeldRef(const HeldRef&) = delete;
    HeldRef& operator=(const HeldRef&) = delete;
    ~HeldRef();

    /// A new reference (the lock held).
    PyObject* get() const noexcept {
        Py_XINCREF(object_);
        return object_;
    }

private:
    PyObject* object_;
};

/// A new future of the running loop, with `operation` started on the run
/// time; null with RuntimeError set when no loop is running (nothing starts).
PyObject* start_operation(boost::asio::awaitable<Outcome> operation);

/// A new future of the running loop, already settled with the outcome that
/// `ready` gives (called once, when a loop runs): its awaiting task goes on
/// without waiting for the loop. Null with no Python error when `ready`
/// gives none; null with the error set when no loop is running.
PyObject* settled_future(const std::function<std::optional<Outcome>()>& ready);

/// As `start_operation`, with `operation` run on the caller's thread, in
/// the run time's context of that thread, which the thread's loops drive: it
/// runs up to its first wait before the call returns, what it places there
/// (sockets, timers, tasks) stays there, and its outcome settles the future
/// straight from the drive that ends it.
PyObject* start_on_loop(boost::asio::awaitable<Outcome> operation);

/// Wakes the loop that made the last awaitable, whose drain then hands the
/// stack's log records to Python; nothing while no loop is open. On any
/// thread, without the lock.
void wake_last_loop() noexcept;

}  // namespace varno::py
