#include "binding/bridge.hpp"

#include "binding/classes.hpp"
#include "binding/log_forwarding.hpp"
#include "binding/py_ref.hpp"

#include "bacnet/runtime/driven_context.hpp"
#include "bacnet/runtime/runtime.hpp"
#include "bacnet/runtime/task.hpp"
#include "bacnet/runtime/wait_signal.hpp"

#include <boost/asio/post.hpp>

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace varno::py {
namespace {

// References dropped by threads without the interpreter lock, released by
// the next thread that holds it (a drain or a call). Never destroyed: a
// thread of the run time may still add to it while the process exits.
struct Orphans {
    std::mutex mutex;
    std::vector<PyObject*> objects;
    std::atomic<bool> pending{false};
};

Orphans& orphans() {
    static auto* instance = new Orphans();
    return *instance;
}

void orphan(PyObject* object) {
    if (!object) return;
    Orphans& o = orphans();
    std::lock_guard lock(o.mutex);
    o.objects.push_back(object);
    o.pending.store(true, std::memory_order_release);
}

// With the lock held.
void release_orphans() {
    Orphans& o = orphans();
    if (!o.pending.load(std::memory_order_acquire)) return;
    std::vector<PyObject*> objects;
    {
        std::lock_guard lock(o.mutex);
        objects.swap(o.objects);
        o.pending.store(false, std::memory_order_relaxed);
    }
    for (PyObject* object : objects) Py_DECREF(object);
}

struct LoopQueue;

// One awaited operation: its future and its task. The future's reference
// is released on the loop's thread by the drain that settles it, or handed
// to the orphans when the operation ends without an outcome, or with one
// its closed loop no longer takes.
struct Target {
    PyObject* future;  // strong
    // The future's done callback (strong), which aborts the operation when
    // the future is cancelled: taken off the future by the settling, which
    // spares the loop a call of it.
    PyObject* on_done = nullptr;
    std::shared_ptr<LoopQueue> queue;
    std::mutex mutex;
    // Until the operation ends: the handle keeps the task's executor, and
    // with it the thread's context the task ran on.
    std::optional<bacnet::runtime::TaskHandle> task;
    bool ended = false;
    // The future was cancelled: an operation not started yet never starts.
    bool cancelled = false;

    Target(PyObject* f, std::shared_ptr<LoopQueue> q) : future(f), queue(std::move(q)) {}
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;
    ~Target() {
        orphan(future);
        orphan(on_done);
    }

    // The task just spawned, kept for a cancellation unless it has ended
    // already (an operation may end within its start).
    void keep(bacnet::runtime::TaskHandle spawned) {
        std::lock_guard lock(mutex);
        if (!ended) task.emplace(std::move(spawned));
    }

    // From the operation, as it ends.
    void end() {
        std::optional<bacnet::runtime::TaskHandle> finished;
        std::lock_guard lock(mutex);
        ended = true;
        finished.swap(task);
    }

    // The outcome will never be settled (the loop has closed): the future
    // and its callback, which holds this target, are let go, so that
    // neither keeps the other. Once its loop has closed, nothing else
    // touches them.
    void let_go() {
        orphan(std::exchange(future, nullptr));
        orphan(std::exchange(on_done, nullptr));
    }
};

struct Delivery {
    std::shared_ptr<Target> target;
    Outcome outcome;
};

// Deliveries a closed loop will never settle.
void let_go(std::vector<Delivery>& dropped) {
    for (Delivery& delivery : dropped) delivery.target->let_go();
    dropped.clear();
}

// The completion queue of one event loop. Threads of the run time append to
// it and wake the loop with one write to an eventfd when it turns
// non-empty; the loop drains it in a batch, on its own thread, from the
// reader it registered once.
struct LoopQueue {
    PyObject* loop;   // borrowed: the entry leaves the registry before the loop goes
    PyObject* watch;  // a weak reference to the loop, or a strong one to a loop without them
    int fd;
    // The loop makes its futures as asyncio's base loop does, so that they
    // are made here without the call of its method.
    bool plain_futures = false;
    std::mutex mutex;
    std::vector<Delivery> ready;
    bool closed = false;
    // Taken from `ready` by a drain and not settled yet, from `next` on:
    // a drain settles for a share of the loop's turn and leaves the rest to
    // the next (the interpreter lock guards them).
    std::vector<Delivery> taken;
    std::size_t next = 0;

    LoopQueue(PyObject* l, int f) : loop(l), watch(nullptr), fd(f) {}

    void push(Delivery delivery) {
        std::unique_lock lock(mutex);
        if (closed) {
            lock.unlock();
            delivery.target->let_go();
            return;
        }
        const bool was_empty = ready.empty();
        ready.push_back(std::move(delivery));
        if (was_empty) signal();
    }

    // A drain with nothing to settle; none is added while one is due.
    void wake() {
        const std::lock_guard lock(mutex);
        if (!closed && ready.empty()) signal();
    }

    // With the mutex held.
    void signal() const {
        const std::uint64_t one = 1;
        ssize_t written;
        do {
            written = ::write(fd, &one, sizeof one);
        } while (written < 0 && errno == EINTR);
    }

    bool gone() {
        const std::lock_guard lock(mutex);
        return closed;
    }

    // With the lock held: nothing more reaches this loop.
    void close() {
        std::vector<Delivery> dropped;
        {
            std::lock_guard lock(mutex);
            if (closed) return;
            closed = true;
            dropped.swap(ready);
            ::close(fd);
            fd = -1;
        }
        let_go(dropped);
        for (; next < taken.size(); ++next) taken[next].target->let_go();
        taken.clear();
        next = 0;
        release_orphans();
    }
};

// The loops seen so far and the one used last, touched only with the lock
// held. Never destroyed.
struct Registry {
    std::vector<std::shared_ptr<LoopQueue>> loops;
    std::shared_ptr<LoopQueue> last;
};

Registry& registry() {
    static auto* instance = new Registry();
    return *instance;
}

// The loop used last, for wakes from threads that cannot touch the registry.
struct LastLoop {
    std::mutex mutex;
    std::weak_ptr<LoopQueue> queue;
};

LastLoop& last_loop() {
    static auto* instance = new LastLoop();
    return *instance;
}

// With the lock held, where the registry's last loop changes.
void use_last(Registry& r, const std::shared_ptr<LoopQueue>& queue) {
    r.last = queue;
    LastLoop& last = last_loop();
    const std::lock_guard lock(last.mutex);
    last.queue = queue;
}

void forget(LoopQueue* queue) {
    Registry& r = registry();
    if (r.last.get() == queue) r.last.reset();
    for (auto it = r.loops.begin(); it != r.loops.end(); ++it) {
        if (it->get() == queue) {
            std::shared_ptr<LoopQueue> kept = *it;
            r.loops.erase(it);
            kept->close();
            // Possibly the weak reference whose callback is running now.
            orphan(std::exchange(kept->watch, nullptr));
            return;
        }
    }
}

PyObject* module_function(const char* module, const char* function);

PyObject* name(const char* text) {
    PyObject* interned = PyUnicode_InternFromString(text);  // kept for the life of the process
    return interned;
}

// The exception being raised, normalised, as an object; the error is cleared.
PyRef take_raised() {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (!type) {
        PyErr_SetString(PyExc_SystemError, "operation failed without an exception");
        PyErr_Fetch(&type, &value, &traceback);
    }
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return PyRef::steal(value);
}

// Sets `future`'s result, or its exception when the outcome raises; an
// empty outcome is None. False with the Python error set when the future
// refuses it.
bool set_outcome(PyObject* future, const Outcome& outcome) {
    static PyObject* const set_result_name = name("set_result");
    static PyObject* const set_exception_name = name("set_exception");
    PyRef value = PyRef::steal(outcome ? outcome() : (Py_INCREF(Py_None), Py_None));
    const bool failed = !value;
    if (failed) value = take_raised();
    PyRef set =
        PyRef::steal(PyObject_CallMethodOneArg(future, failed ? set_exception_name : set_result_name, value.get()));
    return static_cast<bool>(set);
}

// Settles one future unless it is done already (cancelled meanwhile).
void settle(Delivery& delivery) {
    static PyObject* const done_name = name("done");
    PyObject* future = delivery.target->future;
    PyRef done = PyRef::steal(PyObject_CallMethodNoArgs(future, done_name));
    if (!done || PyObject_IsTrue(done.get())) {
        PyErr_Clear();
        return;
    }
    if (PyObject* callback = std::exchange(delivery.target->on_done, nullptr)) {
        static PyObject* const remove_done_callback_name = name("remove_done_callback");
        PyRef removed = PyRef::steal(PyObject_CallMethodOneArg(future, remove_done_callback_name, callback));
        if (!removed) PyErr_Clear();
        Py_DECREF(callback);
    }
    if (!set_outcome(future, delivery.outcome)) PyErr_Clear();
}

// The loop's reader: the deliveries that have arrived, settled in batches
// for at most the share of a turn the driven context takes (ten thousand
// answers carried by the I/O thread while the loop was held up, say): what
// is left waits for the next turn, in order, the eventfd rung again.
PyObject* drain(PyObject* capsule, PyObject*) {
    auto* held = static_cast<std::shared_ptr<LoopQueue>*>(PyCapsule_GetPointer(capsule, nullptr));
    if (!held) return nullptr;
    LoopQueue& queue = **held;
    {
        std::lock_guard lock(queue.mutex);
        if (queue.fd >= 0) {
            std::uint64_t count;
            (void)::read(queue.fd, &count, sizeof count);
        }
    }
    release_orphans();
    using Clock = bacnet::runtime::DrivenContext::TurnClock;
    const Clock::time_point due = Clock::now() + bacnet::runtime::DrivenContext::default_turn_share;
    for (;;) {
        if (queue.next == queue.taken.size()) {
            queue.taken.clear();
            queue.next = 0;
            std::lock_guard lock(queue.mutex);
            queue.taken.swap(queue.ready);
            if (queue.taken.empty()) break;
        }
        if (Clock::now() >= due) {
            std::lock_guard lock(queue.mutex);
            if (!queue.closed) queue.signal();
            break;
        }
        // Settling runs Python code, under which a sweep of closed loops
        // may close this one: what is left of `taken` is then let go.
        Delivery delivery = std::move(queue.taken[queue.next++]);
        settle(delivery);
        Py_CLEAR(delivery.target->future);
    }
    deliver_log_records();
    Py_RETURN_NONE;
}

PyMethodDef drain_def{"_varno_drain", &drain, METH_NOARGS, nullptr};

// Where the operations that end inside a drive of this thread's context put
// their outcome; null outside one.
thread_local std::vector<Delivery>* settling_here = nullptr;

// Runs `drive` (a drive of this thread's context) without the lock, then
// settles the futures of the operations that ended meanwhile (the lock
// held). Never nested: the drive runs no Python code.
template <class Drive>
void drive_here(Drive drive) {
    std::vector<Delivery> batch;
    settling_here = &batch;
    Py_BEGIN_ALLOW_THREADS
    drive();
    Py_END_ALLOW_THREADS
    settling_here = nullptr;
    release_orphans();
    for (Delivery& delivery : batch) {
        settle(delivery);
        Py_CLEAR(delivery.target->future);
    }
}

// The loop's reader of its thread's context.
PyObject* drive_reader(PyObject*, PyObject*) {
    auto& here = bacnet::runtime::DrivenContext::of_this_thread();
    drive_here([&] { here.poll(); });
    Py_RETURN_NONE;
}

PyMethodDef drive_def{"_varno_drive", &drive_reader, METH_NOARGS, nullptr};

void free_queue_capsule(PyObject* capsule) {
    delete static_cast<std::shared_ptr<LoopQueue>*>(PyCapsule_GetPointer(capsule, nullptr));
}

// The weak reference's callback: the loop is going away.
PyObject* loop_gone(PyObject* capsule, PyObject*) {
    auto* held = static_cast<std::shared_ptr<LoopQueue>*>(PyCapsule_GetPointer(capsule, nullptr));
    if (!held) return nullptr;
    forget(held->get());
    Py_RETURN_NONE;
}

PyMethodDef loop_gone_def{"_varno_loop_gone", &loop_gone, METH_O, nullptr};

PyObject* capsule_of(const std::shared_ptr<LoopQueue>& queue) {
    auto* held = new std::shared_ptr<LoopQueue>(queue);
    PyObject* capsule = PyCapsule_New(held, nullptr, &free_queue_capsule);
    if (!capsule) delete held;
    return capsule;
}

// Loops that were closed stop receiving: their eventfds close and what was
// queued for them is released. Asking a loop runs Python code, which lets
// other threads take the lock meanwhile (their loops join the registry) and
// may run a loop's weak-reference callback (its loop leaves): the loops are
// asked from a copy.
void sweep_closed_loops() {
    static PyObject* const is_closed_name = name("is_closed");
    const std::vector<std::shared_ptr<LoopQueue>> loops = registry().loops;
    std::vector<LoopQueue*> closed;
    for (const auto& queue : loops) {
        if (queue->gone()) continue;  // its loop went meanwhile
        PyRef answer = PyRef::steal(PyObject_CallMethodNoArgs(queue->loop, is_closed_name));
        if (!answer) {
            PyErr_Clear();
            continue;
        }
        if (PyObject_IsTrue(answer.get())) closed.push_back(queue.get());
    }
    for (LoopQueue* queue : closed) forget(queue);
}

// Whether `loop`'s class keeps asyncio's own create_future, which is
// `asyncio.Future(loop=loop)`. The Python error is cleared.
bool makes_plain_futures(PyObject* loop) {
    static PyObject* const base_loop = module_function("asyncio.base_events", "BaseEventLoop");
    if (!base_loop) {
        PyErr_Clear();
        return false;
    }
    static PyObject* const create_future_name = name("create_future");
    PyRef base = PyRef::steal(PyObject_GetAttr(base_loop, create_future_name));
    PyRef own = PyRef::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(loop)), create_future_name));
    PyErr_Clear();
    return base && own && base.get() == own.get();
}

// The queue of `loop`, registered with it on first use; null with the
// Python error set.
std::shared_ptr<LoopQueue> queue_of(PyObject* loop) {
    Registry& r = registry();
    if (r.last && r.last->loop == loop) return r.last;
    for (const auto& queue : r.loops) {
        if (queue->loop == loop) {
            use_last(r, queue);
            return queue;
        }
    }
    sweep_closed_loops();

    // The thread's context first: made on first use, it may find the
    // descriptors run out, and nothing is left half registered then.
    std::error_code refused;
    const auto* here = bacnet::runtime::DrivenContext::of_this_thread(refused);
    if (!here) {
        // OSError with the errno and its text.
        const std::string text = std::string("driven context: ") + std::strerror(refused.value());
        PyRef error = PyRef::steal(Py_BuildValue("(is)", refused.value(), text.c_str()));
        if (error) PyErr_SetObject(PyExc_OSError, error.get());
        return nullptr;
    }
    const int driven = here->descriptor();
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        return nullptr;
    }
    auto queue = std::make_shared<LoopQueue>(loop, fd);
    queue->plain_futures = makes_plain_futures(loop);
    PyRef capsule = PyRef::steal(capsule_of(queue));
    if (!capsule) {
        ::close(fd);
        return nullptr;
    }
    PyRef reader = PyRef::steal(PyCFunction_New(&drain_def, capsule.get()));
    if (!reader) {
        ::close(fd);
        return nullptr;
    }
    static PyObject* const add_reader_name = name("add_reader");
    PyRef fd_object = PyRef::steal(PyLong_FromLong(fd));
    if (!fd_object) {
        ::close(fd);
        return nullptr;
    }
    PyObject* args[] = {loop, fd_object.get(), reader.get()};
    PyRef added = PyRef::steal(
        PyObject_VectorcallMethod(add_reader_name, args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!added) {
        ::close(fd);
        return nullptr;
    }
    // The loop drives the context of its thread, where operations started
    // by `start_on_loop` run.
    PyRef driver = PyRef::steal(PyCFunction_New(&drive_def, nullptr));
    PyRef driven_fd = PyRef::steal(PyLong_FromLong(driven));
    if (!driver || !driven_fd) {
        ::close(fd);
        return nullptr;
    }
    PyObject* drive_args[] = {loop, driven_fd.get(), driver.get()};
    added = PyRef::steal(
        PyObject_VectorcallMethod(add_reader_name, drive_args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!added) {
        ::close(fd);
        return nullptr;
    }
    PyRef gone = PyRef::steal(PyCFunction_New(&loop_gone_def, capsule.get()));
    if (!gone) return nullptr;
    queue->watch = PyWeakref_NewRef(loop, gone.get());
    if (!queue->watch) {
        // A loop without weak references is kept alive; closing it ends
        // its queue at the next sweep.
        PyErr_Clear();
        Py_INCREF(loop);
        queue->watch = loop;
    }
    r.loops.push_back(queue);
    use_last(r, queue);
    return queue;
}

boost::asio::awaitable<void> run(boost::asio::awaitable<Outcome> operation, std::shared_ptr<Target> target) {
    Outcome outcome;
    try {
        outcome = co_await std::move(operation);
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        if (bacnet::runtime::detail::is_cancellation(failure)) {
            target->end();
            co_return;  // the future was cancelled
        }
        outcome = [failure] {
            try {
                std::rethrow_exception(failure);
            } catch (...) {
                raise_current_exception();
            }
            return static_cast<PyObject*>(nullptr);
        };
    }
    target->end();
    if (settling_here) {
        settling_here->push_back(Delivery{std::move(target), std::move(outcome)});
        co_return;
    }
    std::shared_ptr<LoopQueue> queue = target->queue;
    queue->push(Delivery{std::move(target), std::move(outcome)});
}

// The future's done callback: a cancelled future aborts its operation.
PyObject* on_done(PyObject* capsule, PyObject* future) {
    auto* target = static_cast<std::shared_ptr<Target>*>(PyCapsule_GetPointer(capsule, nullptr));
    if (!target) return nullptr;
    Py_CLEAR((*target)->on_done);  // the call holds its own reference
    static PyObject* const cancelled_name = name("cancelled");
    PyRef cancelled = PyRef::steal(PyObject_CallMethodNoArgs(future, cancelled_name));
    if (!cancelled) return nullptr;
    if (!PyObject_IsTrue(cancelled.get())) Py_RETURN_NONE;
    std::lock_guard lock((*target)->mutex);
    (*target)->cancelled = true;
    if ((*target)->task) (*target)->task->abort();
    Py_RETURN_NONE;
}

PyMethodDef on_done_def{"_varno_on_done", &on_done, METH_O, nullptr};

void free_target_capsule(PyObject* capsule) {
    delete static_cast<std::shared_ptr<Target>*>(PyCapsule_GetPointer(capsule, nullptr));
}

// A function of a standard module, looked up once and kept for the life of
// the process (the lock held); null with the Python error set.
PyObject* module_function(const char* module, const char* function) {
    PyRef imported = PyRef::steal(PyImport_ImportModule(module));
    if (!imported) return nullptr;
    return PyObject_GetAttrString(imported.get(), function);
}

}  // namespace

void wake_last_loop() noexcept {
    std::shared_ptr<LoopQueue> queue;
    {
        LastLoop& last = last_loop();
        const std::lock_guard lock(last.mutex);
        queue = last.queue.lock();
    }
    if (queue) queue->wake();
}

HeldRef::~HeldRef() { orphan(object_); }

Outcome none() {
    return [] { Py_RETURN_NONE; };
}

Outcome raise(PyErr error) {
    return [error = std::move(error)] { return error.raise(); };
}

namespace {

// The running loop and its queue; a null loop with the Python error set
// when there is none.
std::pair<PyRef, std::shared_ptr<LoopQueue>> running_loop() {
    static PyObject* const get_running_loop = module_function("asyncio", "get_running_loop");
    if (!get_running_loop) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "asyncio is not available");
        return {};
    }
    release_orphans();
    deliver_log_records();
    PyRef loop = PyRef::steal(PyObject_CallNoArgs(get_running_loop));
    if (!loop) return {};
    std::shared_ptr<LoopQueue> queue = queue_of(loop.get());
    if (!queue) return {};
    return {std::move(loop), std::move(queue)};
}

// A new future of `loop`; null with the Python error set.
PyRef new_future(PyObject* loop, const LoopQueue& queue) {
    PyRef future;
    static PyObject* const future_type = [] {
        PyObject* type = module_function("asyncio", "Future");
        if (!type) PyErr_Clear();
        return type;
    }();
    static PyObject* const loop_keyword = [] {
        PyObject* keywords = PyTuple_Pack(1, name("loop"));
        if (!keywords) PyErr_Clear();
        return keywords;
    }();
    if (queue.plain_futures && future_type && loop_keyword) {
        PyObject* args[] = {loop};
        future = PyRef::steal(PyObject_Vectorcall(future_type, args, 0, loop_keyword));
    } else {
        static PyObject* const create_future_name = name("create_future");
        future = PyRef::steal(PyObject_CallMethodNoArgs(loop, create_future_name));
    }
    return future;
}

// The future of an operation about to start on the running loop, and its
// target; a null future with the Python error set when there is no loop.
std::pair<PyRef, std::shared_ptr<Target>> prepare() {
    auto [loop, queue] = running_loop();
    if (!loop) return {};
    PyRef future = new_future(loop.get(), *queue);
    if (!future) return {};

    auto target = std::make_shared<Target>(PyRef(future).release(), std::move(queue));
    auto* held = new std::shared_ptr<Target>(target);
    PyRef capsule = PyRef::steal(PyCapsule_New(held, nullptr, &free_target_capsule));
    if (!capsule) {
        delete held;
        return {};
    }
    PyRef callback = PyRef::steal(PyCFunction_New(&on_done_def, capsule.get()));
    if (!callback) return {};
    // The callback reads no context variable: it runs in one empty context
    // rather than a copy of the caller's made for each future.
    static PyObject* const add_done_callback_name = name("add_done_callback");
    static PyObject* const context_keyword = PyTuple_Pack(1, name("context"));
    static PyObject* const empty_context = PyContext_New();
    if (!context_keyword || !empty_context) return {};
    PyObject* add_args[] = {future.get(), callback.get(), empty_context};
    PyRef added = PyRef::steal(PyObject_VectorcallMethod(add_done_callback_name, add_args,
                                                         2 | PY_VECTORCALL_ARGUMENTS_OFFSET, context_keyword));
    if (!added) return {};
    target->on_done = callback.release();
    return {std::move(future), std::move(target)};
}

}  // namespace

PyObject* start_operation(boost::asio::awaitable<Outcome> operation) {
    auto [future, target] = prepare();
    if (!future) return nullptr;
    // Everything of the operation runs on the I/O thread: started there,
    // its allocations and their release stay on one thread, which measured
    // faster than sending at the call with many operations in flight.
    target->keep(bacnet::runtime::spawn(bacnet::runtime::io_executor(), run(std::move(operation), target)));
    return future.release();
}

PyObject* settled_future(const std::function<std::optional<Outcome>()>& ready) {
    auto [loop, queue] = running_loop();
    if (!loop) return nullptr;
    // The future first: what `ready` takes is not lost to a future that
    // could not be made.
    PyRef future = new_future(loop.get(), *queue);
    if (!future) return nullptr;
    const std::optional<Outcome> outcome = ready();
    if (!outcome) return nullptr;
    if (!set_outcome(future.get(), *outcome)) return nullptr;
    return future.release();
}

PyObject* start_on_loop(boost::asio::awaitable<Outcome> operation) {
    auto [future, target] = prepare();
    if (!future) return nullptr;
    auto& here = bacnet::runtime::DrivenContext::of_this_thread();
    const auto start = [&here, target](boost::asio::awaitable<Outcome>& operation) {
        target->keep(bacnet::runtime::spawn_on(here.executor(), run(std::move(operation), target)));
    };
    if (here.turn_spent()) {
        // This turn of the loop has given the context its share (a burst of
        // calls, say): the operation starts in the next turn, behind those
        // queued before it, unless its future is cancelled by then.
        boost::asio::post(here.executor(), [start, target, operation = std::move(operation)]() mutable {
            {
                std::lock_guard lock(target->mutex);
                if (target->cancelled) return;
            }
            start(operation);
        });
        return future.release();
    }
    // The operation runs up to its first wait now: a request is on the
    // wire when the call returns.
    drive_here([&] { here.call([&] { start(operation); }); });
    return future.release();
}

}  // namespace varno::py
