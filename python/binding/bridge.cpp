#include "binding/bridge.hpp"

#include "binding/classes.hpp"
#include "binding/py_ref.hpp"

#include "bacnet/runtime/runtime.hpp"
#include "bacnet/runtime/task.hpp"
#include "bacnet/runtime/wait_signal.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace varno::py {
namespace {

std::atomic<bool> exiting{false};
// Deliveries between their check of `exiting` and the release of the lock.
std::atomic<int> holding_or_waiting{0};

// The thread that takes the interpreter lock for deliveries and releases, so
// that no worker of the run time ever waits for it. Never joined: at exit a
// thread blocked on the lock must not hold the process up.
boost::asio::thread_pool& delivery_pool() {
    static auto* pool = new boost::asio::thread_pool(1);
    return *pool;
}

// Runs `work` with the lock held on the delivery thread, unless the
// interpreter is going away (then the references are leaked on purpose).
// The shutdown hook waits until no delivery holds or waits for the lock, so
// that no thread is blocked on it when the interpreter finalises (it would
// be ended there, in the middle of C++ frames).
//
// The delivery thread keeps one thread state for its whole life, so that a
// delivery costs one take and one release of the lock, nothing more.
class DeliveryLock {
public:
    void take() {
        if (!state_) {
            (void)PyGILState_Ensure();  // never released: the state stays
            state_ = PyThreadState_Get();
        } else {
            PyEval_RestoreThread(state_);
        }
    }
    void give_back() { state_ = PyEval_SaveThread(); }

private:
    PyThreadState* state_ = nullptr;
};

template <class F>
void with_lock_later(F work) {
    boost::asio::post(delivery_pool(), [work = std::move(work)]() mutable {
        static DeliveryLock lock;  // used by the one delivery thread only
        holding_or_waiting.fetch_add(1);
        if (!interpreter_exiting()) {
            lock.take();
            work();
            lock.give_back();
        }
        holding_or_waiting.fetch_sub(1);
    });
}

// The future and what delivering to it needs. Its references are dropped on
// the delivery thread.
struct Target {
    PyObject* loop = nullptr;
    PyObject* future = nullptr;
    PyObject* context = nullptr;
    std::mutex mutex;
    std::optional<bacnet::runtime::TaskHandle> task;

    Target(PyObject* l, PyObject* f, PyObject* c) : loop(l), future(f), context(c) {}
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;

    // With the lock held: the references go now, not later on their own.
    void release_references() {
        Py_CLEAR(loop);
        Py_CLEAR(future);
        Py_CLEAR(context);
    }

    ~Target() {
        if (!loop && !future && !context) return;
        with_lock_later([loop = loop, future = future, context = context] {
            Py_XDECREF(loop);
            Py_XDECREF(future);
            Py_XDECREF(context);
        });
    }
};

// Called on the loop: sets the outcome unless the future is already done
// (cancelled meanwhile).
PyObject* settle(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 3) {
        PyErr_SetString(PyExc_TypeError, "settle expects three arguments");
        return nullptr;
    }
    PyObject* future = args[0];
    PyRef done = PyRef::steal(PyObject_CallMethod(future, "done", nullptr));
    if (!done) return nullptr;
    if (PyObject_IsTrue(done.get())) Py_RETURN_NONE;
    const char* method = PyObject_IsTrue(args[1]) ? "set_exception" : "set_result";
    PyRef set = PyRef::steal(PyObject_CallMethod(future, method, "O", args[2]));
    if (!set) return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef settle_def{"_varno_settle", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&settle)),
                       METH_FASTCALL, nullptr};

PyObject* settle_function() {
    static PyObject* function = PyCFunction_New(&settle_def, nullptr);  // lives as long as the process
    return function;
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

void deliver(const std::shared_ptr<Target>& target, Outcome outcome) {
    with_lock_later([target, outcome = std::move(outcome)] {
        PyRef cancelled = PyRef::steal(PyObject_CallMethod(target->future, "cancelled", nullptr));
        if (!cancelled || PyObject_IsTrue(cancelled.get())) {
            PyErr_Clear();
            target->release_references();
            return;
        }
        PyRef value = PyRef::steal(outcome ? outcome() : (Py_INCREF(Py_None), Py_None));
        const bool failed = !value;
        if (failed) value = take_raised();
        PyRef call_soon = PyRef::steal(PyObject_GetAttrString(target->loop, "call_soon_threadsafe"));
        PyRef args = PyRef::steal(Py_BuildValue("(OOOO)", settle_function(), target->future,
                                                failed ? Py_True : Py_False, value.get()));
        PyRef kwargs = PyRef::steal(Py_BuildValue("{sO}", "context", target->context));
        if (call_soon && args && kwargs) {
            PyRef scheduled = PyRef::steal(PyObject_Call(call_soon.get(), args.get(), kwargs.get()));
            if (!scheduled) PyErr_Clear();  // the loop is closed: nobody waits any more
        } else {
            PyErr_Clear();
        }
        target->release_references();
    });
}

boost::asio::awaitable<void> run(boost::asio::awaitable<Outcome> operation, std::shared_ptr<Target> target) {
    Outcome outcome;
    try {
        outcome = co_await std::move(operation);
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        if (bacnet::runtime::detail::is_cancellation(failure)) co_return;  // the future was cancelled
        std::string message = "operation failed";
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            message = e.what();
        } catch (...) {
        }
        outcome = [message] {
            raise_panic(message);
            return static_cast<PyObject*>(nullptr);
        };
    }
    deliver(target, std::move(outcome));
}

// The future's done callback: a cancelled future aborts its operation.
PyObject* on_done(PyObject* capsule, PyObject*) {
    auto* target = static_cast<std::shared_ptr<Target>*>(PyCapsule_GetPointer(capsule, nullptr));
    if (!target) return nullptr;
    std::lock_guard lock((*target)->mutex);
    if ((*target)->task) (*target)->task->abort();
    Py_RETURN_NONE;
}

PyMethodDef on_done_def{"_varno_on_done", &on_done, METH_O, nullptr};

void free_capsule(PyObject* capsule) {
    delete static_cast<std::shared_ptr<Target>*>(PyCapsule_GetPointer(capsule, nullptr));
}

PyObject* note_exit(PyObject*, PyObject*) {
    exiting.store(true);
    // Let the deliveries already past their check finish, for a bounded time.
    Py_BEGIN_ALLOW_THREADS
    for (int i = 0; i < 2000 && holding_or_waiting.load() > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

PyMethodDef note_exit_def{"_varno_note_exit", &note_exit, METH_NOARGS, nullptr};

// A function of a standard module, looked up once and kept for the life of
// the process (the lock held); null with the Python error set.
PyObject* module_function(const char* module, const char* name) {
    PyRef imported = PyRef::steal(PyImport_ImportModule(module));
    if (!imported) return nullptr;
    return PyObject_GetAttrString(imported.get(), name);
}

}  // namespace

HeldRef::~HeldRef() {
    if (!object_) return;
    with_lock_later([object = object_] { Py_DECREF(object); });
}

Outcome none() {
    return [] { Py_RETURN_NONE; };
}

Outcome raise(PyErr error) {
    return [error = std::move(error)] { return error.raise(); };
}

bool interpreter_exiting() noexcept { return exiting.load() || _Py_IsFinalizing(); }

PyObject* start_operation(boost::asio::awaitable<Outcome> operation) {
    static PyObject* const get_running_loop = module_function("asyncio", "get_running_loop");
    static PyObject* const copy_context = module_function("contextvars", "copy_context");
    if (!get_running_loop || !copy_context) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "asyncio is not available");
        return nullptr;
    }
    PyRef loop = PyRef::steal(PyObject_CallNoArgs(get_running_loop));
    if (!loop) return nullptr;
    PyRef future = PyRef::steal(PyObject_CallMethod(loop.get(), "create_future", nullptr));
    if (!future) return nullptr;
    PyRef context = PyRef::steal(PyObject_CallNoArgs(copy_context));
    if (!context) return nullptr;

    auto target = std::make_shared<Target>(PyRef(loop).release(), PyRef(future).release(), context.release());
    auto* held = new std::shared_ptr<Target>(target);
    PyRef capsule = PyRef::steal(PyCapsule_New(held, nullptr, &free_capsule));
    if (!capsule) {
        delete held;
        return nullptr;
    }
    PyRef callback = PyRef::steal(PyCFunction_New(&on_done_def, capsule.get()));
    if (!callback) return nullptr;
    PyRef added = PyRef::steal(PyObject_CallMethod(future.get(), "add_done_callback", "O", callback.get()));
    if (!added) return nullptr;

    std::lock_guard lock(target->mutex);
    target->task.emplace(bacnet::runtime::spawn(run(std::move(operation), target)));
    return future.release();
}

bool register_bridge(PyObject*) {
    PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
    if (!atexit) return false;
    PyRef hook = PyRef::steal(PyCFunction_New(&note_exit_def, nullptr));
    if (!hook) return false;
    PyRef registered = PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
    return static_cast<bool>(registered);
}

}  // namespace varno::py
