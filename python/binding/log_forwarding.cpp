#include "binding/log_forwarding.hpp"

#include "binding/bridge.hpp"
#include "binding/py_ref.hpp"

#include "bacnet/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varno::py {
namespace {

using bacnet::log::Level;

// The loggers: a child per subsystem, chosen by the crate an event's target
// starts with, and "varno_bacnet" itself for every other target.
struct Child {
    std::string_view crate;
    const char* logger;
};
constexpr std::array<Child, 6> children{{
    {"bacnet_encoding", "varno_bacnet.encoding"},
    {"bacnet_services", "varno_bacnet.services"},
    {"bacnet_transport", "varno_bacnet.transport"},
    {"bacnet_network", "varno_bacnet.network"},
    {"bacnet_client", "varno_bacnet.client"},
    {"bacnet_server", "varno_bacnet.server"},
}};
constexpr std::size_t root_logger = children.size();
constexpr std::size_t logger_count = children.size() + 1;
constexpr const char* root_logger_name = "varno_bacnet";

std::size_t logger_of(std::string_view target) noexcept {
    const std::string_view crate = target.substr(0, target.find("::"));
    for (std::size_t i = 0; i < children.size(); ++i) {
        if (children[i].crate == crate) return i;
    }
    return root_logger;
}

constexpr std::array<Level, 5> levels{Level::trace, Level::debug, Level::info, Level::warn, Level::error};

/// Python's number for a level; trace, which Python has no name for, is 5.
int python_level(Level level) noexcept {
    switch (level) {
        case Level::trace: return 5;
        case Level::debug: return 10;
        case Level::info: return 20;
        case Level::warn: return 30;
        case Level::error: return 40;
    }
    return 40;
}

/// The least level whose events a logger accepting `least` Python levels
/// and above takes, or none.
std::optional<Level> least_taken(long least) noexcept {
    for (Level level : levels) {
        if (python_level(level) >= least) return level;
    }
    return std::nullopt;
}

constexpr unsigned char none_taken = bacnet::log::detail::no_level;

unsigned char code(std::optional<Level> level) noexcept {
    return level ? static_cast<unsigned char>(*level) : none_taken;
}

struct Record {
    std::size_t logger;
    Level level;
    std::string target;
    std::string text;  // the message, then the fields as "(name=value, ...)"
    std::vector<std::pair<std::string, std::string>> fields;
    double created;  // seconds since the epoch
};

PyObject* interned(const char* text) { return PyUnicode_InternFromString(text); }

PyRef text_object(std::string_view text) {
    return PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

// Never destroyed: the run time's threads may log while the process exits.
class Forwarder final : public bacnet::log::Sink {
public:
    Forwarder() {
        for (auto& least : least_) least.store(none_taken, std::memory_order_relaxed);
    }

    // On any thread, without the interpreter lock.
    bool enabled(Level level, std::string_view target) const noexcept override {
        return static_cast<unsigned char>(level) >= least_[logger_of(target)].load(std::memory_order_relaxed);
    }

    void write(const bacnet::log::Event& event) noexcept override {
        bool wake = false;
        try {
            Record record{logger_of(event.target), event.level, std::string(event.target),
                          std::string(event.message), {}, seconds_now()};
            if (!event.fields.empty()) {
                record.text += " (";
                for (std::size_t i = 0; i < event.fields.size(); ++i) {
                    const auto& field = event.fields[i];
                    record.text += fmt::format("{}{}={}", i == 0 ? "" : ", ", field.name, field.value);
                    record.fields.emplace_back(std::string(field.name), field.value);
                }
                record.text += ")";
            }
            const std::lock_guard lock(mutex_);
            if (records_.size() >= log_queue_capacity) {
                ++dropped_;
                return;
            }
            wake = records_.empty() && listening_.load(std::memory_order_relaxed);
            records_.push_back(std::move(record));
            pending_.store(true, std::memory_order_release);
        } catch (...) {
            return;  // out of memory: this record is lost
        }
        if (wake) wake_last_loop();
    }

    // The rest with the interpreter lock held.

    bool installed() const noexcept { return installed_; }

    bool install() {
        PyRef logging = PyRef::steal(PyImport_ImportModule("logging"));
        if (!logging) return false;
        PyRef get_logger = PyRef::steal(PyObject_GetAttrString(logging.get(), "getLogger"));
        if (!get_logger) return false;
        for (std::size_t i = 0; i < logger_count; ++i) {
            const char* name = i == root_logger ? root_logger_name : children[i].logger;
            loggers_[i] = PyObject_CallFunction(get_logger.get(), "s", name);  // kept for the process
            if (!loggers_[i]) return false;
        }
        // Silent until the application configures logging.
        null_handler_class_ = PyObject_GetAttrString(logging.get(), "NullHandler");  // kept for the process
        if (!null_handler_class_) return false;
        PyRef null_handler = PyRef::steal(PyObject_CallNoArgs(null_handler_class_));
        if (!null_handler) return false;
        PyRef added = PyRef::steal(PyObject_CallMethod(loggers_[root_logger], "addHandler", "O", null_handler.get()));
        if (!added) return false;
        // Every handler made is listed there: a change of its length is the
        // sign to look for listeners again.
        handler_list_ = PyObject_GetAttrString(logging.get(), "_handlerList");  // kept for the process
        if (!handler_list_ || !PyList_Check(handler_list_)) {
            PyErr_Clear();
            Py_CLEAR(handler_list_);
        }
        if (!observe_level_changes() || !deliver_at_exit()) return false;
        installed_ = true;
        refresh_levels();
        bacnet::log::set_sink(this);
        bacnet::log::set_threshold(least_overall());
        return true;
    }

    void deliver() noexcept {
        if (!installed_) return;
        if (!pending_.load(std::memory_order_acquire)) {
            if (!observing_) {
                refresh_levels();
            } else if (handlers_changed()) {
                (void)listeners();
            }
            return;
        }
        std::vector<Record> records;
        std::size_t dropped = 0;
        {
            const std::lock_guard lock(mutex_);
            records.swap(records_);
            dropped = std::exchange(dropped_, 0);
            pending_.store(false, std::memory_order_relaxed);
        }
        // Handlers may raise; what was pending before stays.
        PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
        PyErr_Fetch(&type, &value, &traceback);
        if (!observing_) refresh_levels();
        const std::array<bool, logger_count> heard = listeners();
        for (const Record& record : records) {
            if (heard[record.logger]) hand_over(record);
        }
        if (dropped > 0 && heard[root_logger]) {
            hand_over(Record{root_logger, Level::warn, "varno_bacnet",
                             fmt::format("{} log records were dropped: more than {} waited for delivery", dropped,
                                         log_queue_capacity),
                             {}, seconds_now()});
        }
        records.clear();
        PyErr_Restore(type, value, traceback);
    }

    /// Mirrors each logger's effective level (and `logging.disable`) into
    /// the atomics the sink reads.
    void refresh_levels() noexcept {
        if (!installed_) return;
        for (std::size_t i = 0; i < logger_count; ++i) {
            least_[i].store(code(least_taken(accepted_from(loggers_[i]))), std::memory_order_relaxed);
        }
        bacnet::log::set_threshold(least_overall());
        (void)listeners();
    }

private:
    static double seconds_now() noexcept {
        const auto since = std::chrono::system_clock::now().time_since_epoch();
        return std::chrono::duration<double>(since).count();
    }

    std::optional<Level> least_overall() const noexcept {
        unsigned char least = none_taken;
        for (const auto& each : least_) least = std::min(least, each.load(std::memory_order_relaxed));
        if (least == none_taken) return std::nullopt;
        return static_cast<Level>(least);
    }

    /// The least Python level `logger` accepts now: its effective level, and
    /// above what `logging.disable` switched off. Where it cannot be read,
    /// every level, and Python decides at delivery.
    static long accepted_from(PyObject* logger) noexcept {
        PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
        PyErr_Fetch(&type, &value, &traceback);
        long least = 0;
        PyRef effective = PyRef::steal(PyObject_CallMethod(logger, "getEffectiveLevel", nullptr));
        PyRef manager = PyRef::steal(PyObject_GetAttrString(logger, "manager"));
        PyRef disabled = PyRef::steal(manager ? PyObject_GetAttrString(manager.get(), "disable") : nullptr);
        if (effective && disabled) {
            const long level = PyLong_AsLong(effective.get());
            const long off = PyLong_AsLong(disabled.get());
            if (!PyErr_Occurred()) least = std::max(level, off + 1);
        }
        PyErr_Clear();
        PyErr_Restore(type, value, traceback);
        return least;
    }

    /// For each logger, whether a handler other than a NullHandler hears its
    /// records (Python's own search: up the parents while they propagate).
    /// Records nobody hears are dropped at delivery, and while nobody hears
    /// any the loop is not woken for them: they wait for the next delivery,
    /// which looks again.
    std::array<bool, logger_count> listeners() noexcept {
        if (handler_list_) handler_count_ = PyList_GET_SIZE(handler_list_);
        std::array<bool, logger_count> heard{};
        PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
        PyErr_Fetch(&type, &value, &traceback);
        for (std::size_t i = 0; i < logger_count; ++i) heard[i] = heard_from(loggers_[i]);
        PyErr_Clear();
        PyErr_Restore(type, value, traceback);
        listening_.store(std::ranges::any_of(heard, [](bool b) { return b; }), std::memory_order_relaxed);
        return heard;
    }

    bool handlers_changed() const noexcept {
        return !handler_list_ || PyList_GET_SIZE(handler_list_) != handler_count_;
    }

    bool heard_from(PyObject* logger) const noexcept {
        PyRef current = PyRef::borrow(logger);
        // The hierarchy is a tree of a few levels; the bound only guards
        // against a parent chain someone made circular.
        for (int depth = 0; depth < 64 && current && current.get() != Py_None; ++depth) {
            PyRef handlers = PyRef::steal(PyObject_GetAttrString(current.get(), "handlers"));
            if (!handlers || !PyList_Check(handlers.get())) return true;  // unreadable: let Python decide
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(handlers.get()); ++i) {
                const int null = PyObject_IsInstance(PyList_GET_ITEM(handlers.get(), i), null_handler_class_);
                if (null != 1) return true;
            }
            PyRef propagate = PyRef::steal(PyObject_GetAttrString(current.get(), "propagate"));
            if (!propagate) return true;
            if (!PyObject_IsTrue(propagate.get())) return false;
            current = PyRef::steal(PyObject_GetAttrString(current.get(), "parent"));
        }
        return current.get() == Py_None ? false : true;
    }

    /// Every level change clears the loggers' caches of `isEnabledFor`
    /// answers: a setLevel on any logger, `logging.disable`. The cache of
    /// "varno_bacnet" becomes a dict that refreshes the mirror as it is
    /// cleared. A logging without that cache is read at each delivery and
    /// each awaitable made instead.
    bool observe_level_changes() {
        PyRef cache = PyRef::steal(PyObject_GetAttrString(loggers_[root_logger], "_cache"));
        if (!cache || !PyDict_CheckExact(cache.get())) {
            PyErr_Clear();
            return true;
        }
        static PyObject* const type = observed_cache_type();
        if (!type) return false;
        PyRef observed = PyRef::steal(PyObject_CallNoArgs(type));
        if (!observed || PyObject_SetAttrString(loggers_[root_logger], "_cache", observed.get()) != 0) return false;
        observing_ = true;
        return true;
    }

    static PyObject* observed_cache_type();

    /// What is still waiting when the interpreter exits is handed over then.
    static bool deliver_at_exit() {
        static PyMethodDef at_exit{"_varno_deliver_log_records",
                                   [](PyObject*, PyObject*) -> PyObject* {
                                       deliver_log_records();
                                       Py_RETURN_NONE;
                                   },
                                   METH_NOARGS, nullptr};
        PyRef function = PyRef::steal(PyCFunction_New(&at_exit, nullptr));
        if (!function) return false;
        PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
        if (!atexit) return false;
        PyRef registered = PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", function.get()));
        return static_cast<bool>(registered);
    }

    /// One record to its logger, as the logger's own call would make it,
    /// with the event's target as its path and its time as its creation.
    void hand_over(const Record& record) noexcept {
        static PyObject* const is_enabled_for = interned("isEnabledFor");
        static PyObject* const make_record = interned("makeRecord");
        static PyObject* const handle = interned("handle");
        PyObject* logger = loggers_[record.logger];
        const int level = python_level(record.level);
        PyRef level_object = PyRef::steal(PyLong_FromLong(level));
        if (!level_object) return fail(logger);
        PyRef wanted = PyRef::steal(PyObject_CallMethodOneArg(logger, is_enabled_for, level_object.get()));
        if (!wanted) return fail(logger);
        if (!PyObject_IsTrue(wanted.get())) return;

        PyRef fields = PyRef::steal(PyDict_New());
        if (!fields) return fail(logger);
        for (const auto& [name, value] : record.fields) {
            PyRef v = text_object(value);
            if (!v || PyDict_SetItemString(fields.get(), name.c_str(), v.get()) != 0) return fail(logger);
        }
        PyRef target = text_object(record.target);
        PyRef extra = PyRef::steal(PyDict_New());
        if (!target || !extra || PyDict_SetItemString(extra.get(), "bacnet_target", target.get()) != 0 ||
            PyDict_SetItemString(extra.get(), "bacnet_fields", fields.get()) != 0) {
            return fail(logger);
        }
        PyRef name = PyRef::steal(PyObject_GetAttrString(logger, "name"));
        PyRef text = text_object(record.text);
        PyRef line = PyRef::steal(PyLong_FromLong(0));
        PyRef no_args = PyRef::steal(PyTuple_New(0));
        PyRef made;
        if (name && text && line && no_args) {
            // makeRecord(name, level, pathname, lineno, msg, args, exc_info, func, extra)
            made = PyRef::steal(PyObject_CallMethodObjArgs(logger, make_record, name.get(), level_object.get(),
                                                           target.get(), line.get(), text.get(), no_args.get(),
                                                           Py_None, Py_None, extra.get(), nullptr));
        }
        if (!made) return fail(logger);
        if (!set_created(made.get(), record.created)) return fail(logger);
        PyRef handled = PyRef::steal(PyObject_CallMethodOneArg(logger, handle, made.get()));
        if (!handled) return fail(logger);
    }

    /// Moves the record's times back to when the event happened.
    static bool set_created(PyObject* record, double created) {
        PyRef was = PyRef::steal(PyObject_GetAttrString(record, "created"));
        PyRef relative = PyRef::steal(PyObject_GetAttrString(record, "relativeCreated"));
        if (!was || !relative) return false;
        const double earlier_ms = (PyFloat_AsDouble(was.get()) - created) * 1000.0;
        const double relative_ms = PyFloat_AsDouble(relative.get()) - earlier_ms;
        if (PyErr_Occurred()) return false;
        double whole = 0;
        const double msecs = std::floor(std::modf(created, &whole) * 1000.0);
        PyRef created_object = PyRef::steal(PyFloat_FromDouble(created));
        PyRef msecs_object = PyRef::steal(PyFloat_FromDouble(msecs));
        PyRef relative_object = PyRef::steal(PyFloat_FromDouble(relative_ms));
        return created_object && msecs_object && relative_object &&
               PyObject_SetAttrString(record, "created", created_object.get()) == 0 &&
               PyObject_SetAttrString(record, "msecs", msecs_object.get()) == 0 &&
               PyObject_SetAttrString(record, "relativeCreated", relative_object.get()) == 0;
    }

    /// A filter or a handler that raised: reported as Python reports what
    /// it cannot raise, and the next record goes on.
    static void fail(PyObject* logger) noexcept {
        if (PyErr_Occurred()) PyErr_WriteUnraisable(logger);
    }

    std::array<std::atomic<unsigned char>, logger_count> least_;
    std::mutex mutex_;
    std::vector<Record> records_;
    std::size_t dropped_ = 0;
    std::atomic<bool> pending_{false};
    std::array<PyObject*, logger_count> loggers_{};  // strong, for the life of the process
    PyObject* null_handler_class_ = nullptr;           // strong, likewise
    PyObject* handler_list_ = nullptr;                 // logging's list of every handler, likewise
    Py_ssize_t handler_count_ = -1;
    std::atomic<bool> listening_{false};
    bool installed_ = false;
    bool observing_ = false;
};

Forwarder& forwarder() {
    static auto* instance = new Forwarder();
    return *instance;
}

// `clear` of the observed cache: Python's own, then the mirror.
PyObject* observed_clear(PyObject* self, PyObject*) {
    PyDict_Clear(self);
    forwarder().refresh_levels();
    Py_RETURN_NONE;
}

PyMethodDef observed_methods[] = {
    {"clear", &observed_clear, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot observed_slots[] = {
    {Py_tp_methods, observed_methods},
    {0, nullptr},
};

PyType_Spec observed_spec = {"varno_bacnet._LevelCache", 0, 0, Py_TPFLAGS_DEFAULT, observed_slots};

PyObject* Forwarder::observed_cache_type() {
    return PyType_FromSpecWithBases(&observed_spec, reinterpret_cast<PyObject*>(&PyDict_Type));
}

}  // namespace

bool install_log_forwarding() { return forwarder().installed() || forwarder().install(); }

void deliver_log_records() noexcept { forwarder().deliver(); }

}  // namespace varno::py
