// The File configuration methods: a registered File object filled, read
// back and limited before the server starts. They reach the object in the
// pending list under the list's mutex; once the server runs the objects
// belong to it and only peers reach their contents.
#include "binding/method.hpp"
#include "server/server_state.hpp"

#include "bacnet/objects/file.hpp"

#include <fmt/format.h>

#include <array>
#include <expected>
#include <ranges>

namespace varno::py {
namespace {

// The error travels as a C++ value, so code that runs under the pending mutex can fail without
// touching Python's error state; the caller raises it once the lock is gone.
template <class T>
using Configured = std::expected<T, PyErr>;

// Runs `operation` on the File object registered last as (FILE, instance),
// the pending mutex held; it builds no Python object. An entry that a
// failed start handed back without its object gets a new one first.
template <class Operation>
auto with_pending_file(PyObject* self, bacnet::ObjectIdentifier identifier, Operation operation)
    -> decltype(operation(std::declval<bacnet::BACnetObject&>())) {
    PyBACnetServer& server = server_of(self);
    PendingList& pending = *server.pending;
    // Held until the operation returns, so lookup, making and change form one step. start() swaps
    // the list out under the same mutex and therefore takes an entry either before the change or
    // after it, not halfway through.
    const std::lock_guard lock(pending.mutex);
    // The flag turns true only when a start stores its server. While a start is still under way
    // this test passes, but the entries it took have left the list, so looking one of them up ends
    // in the ValueError below.
    if (server.started->load()) {
        return std::unexpected(
            PyErr(PyErr::Class::Runtime, "cannot configure files after start() \u2014 server is already running"));
    }
    // Walked from the back, so that of two entries for FILE 1 the one nearer the end is chosen. A
    // failed start puts its entries back at the front, which keeps those registered meanwhile
    // behind them and first in this search.
    auto entries = pending.entries | std::views::reverse;
    const auto found = std::ranges::find_if(
        entries, [identifier](const PendingEntry& entry) { return entry.identifier == identifier; });
    if (found == entries.end()) {
        return std::unexpected(
            PyErr(PyErr::Class::Value, fmt::format("no pending File object with instance {}", identifier.instance)));
    }
    // A reference into the list, not a copy: an object made below must stay in the entry.
    PendingEntry& entry = *found;
    // Keeping the new object in the entry lets the change last: start makes an object only for an
    // entry that has none, so it adds this configured one. If making fails, the entry stays as it
    // was and a later call tries again.
    if (!entry.object) {
        auto made = entry.make();
        if (!made) return std::unexpected(to_py_err(std::move(made.error())));
        entry.object = std::move(*made);
    }
    return operation(*entry.object);
}

// For an object found under the identifier that offers no FileConfiguration. This gives a
// TypeError, apart from the ValueError for an instance that is not pending.
PyErr missing_configuration(const bacnet::BACnetObject& object) {
    return PyErr(PyErr::Class::Type,
                 fmt::format("pending File object with instance {} does not support built-in File configuration",
                             object.object_identifier().instance));
}

// The shared view for the readers.
template <class Read>
auto reading(Read read) {
    // The return type is spelled out because the two return statements have different types, the
    // unexpected error and the reader's own result, and could not be deduced together.
    // with_pending_file takes its return type from this one in turn.
    return [read](bacnet::BACnetObject& object) -> decltype(read(std::declval<const bacnet::FileConfiguration&>())) {
        // as_const selects the const form of the lookup, so a reader cannot change the File
        // through the view.
        const bacnet::FileConfiguration* file = std::as_const(object).as<bacnet::FileConfiguration>();
        if (!file) return std::unexpected(missing_configuration(object));
        return read(*file);
    };
}

// The exclusive view for the setters.
template <class Change>
auto changing(Change change) {
    // The callback runs only after the entry was found and the view obtained, so a setter may move
    // its argument away inside it: on an earlier failure nothing has been moved.
    return [change](bacnet::BACnetObject& object) -> decltype(change(std::declval<bacnet::FileConfiguration&>())) {
        bacnet::FileConfiguration* file = object.as<bacnet::FileConfiguration>();
        if (!file) return std::unexpected(missing_configuration(object));
        return change(*file);
    };
}

// Turns the stack's result into one that carries a PyErr. It is called inside the callbacks, with
// the mutex held, so it only converts the error and leaves raising to the caller.
template <class T>
Configured<T> checked(bacnet::Result<T> result) {
    if (!result) return std::unexpected(to_py_err(std::move(result.error())));
    // A void result has no value to move out, so success is returned as an empty Configured.
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}

// (FILE, instance); nullopt with the Python error set.
std::optional<bacnet::ObjectIdentifier> file_identifier(std::uint32_t instance) {
    // The argument is a full 32-bit integer, while a BACnet instance number has 22 bits, so
    // creation can fail. The error is raised directly, since callers do this before they take the
    // pending mutex.
    auto identifier = bacnet::ObjectIdentifier::create(bacnet::ObjectType::FILE, instance);
    if (!identifier) {
        to_py_err(std::move(identifier.error())).raise();
        return std::nullopt;
    }
    return *identifier;
}

// Shared ending of the setters that return None. The outcome is complete by then and the mutex
// released, so Python calls are fine here.
PyObject* done(const Configured<void>& outcome) {
    if (!outcome) return outcome.error().raise();
    Py_RETURN_NONE;
}

// Base of the other argument structs, so that the single instance_param below serves all the
// methods of the table.
struct InstanceCall {
    std::uint32_t instance = 0;
};

constexpr auto instance_param = arg<&InstanceCall::instance>("instance");

PyObject* get_file_data(PyObject* self, InstanceCall& a) {
    const auto identifier = file_identifier(a.instance);
    if (!identifier) return nullptr;
    const auto octets = with_pending_file(self, *identifier, reading([](const bacnet::FileConfiguration& file) {
                                              return checked(file.stream_data());
                                          }));
    // Error or bytes object, both are made after with_pending_file has returned and released the
    // mutex.
    if (!octets) return octets.error().raise();
    return octets_to_py(*octets);
}

constexpr auto get_file_data_method =
    noted_method("get_file_data", &get_file_data,
                 "Return a fresh bytes copy from a pending stream-access File before start().", instance_param);

// bytes only, copied.
std::optional<std::vector<std::uint8_t>> bytes_of(PyObject* data, const char* name) {
    // Accepts bytes and its subclasses; a bytearray or memoryview is refused.
    if (!PyBytes_Check(data)) {
        raise_wrong_type(name, "bytes", data);
        return std::nullopt;
    }
    const auto* first = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(data));
    // The length comes from the object, not from a terminator, so zero octets inside the data are
    // kept, and empty bytes give an empty vector.
    return std::vector<std::uint8_t>(first, first + PyBytes_GET_SIZE(data));
}

struct DataCall : InstanceCall {
    std::vector<std::uint8_t> data;
};

PyObject* set_file_data(PyObject* self, DataCall& a) {
    const auto identifier = file_identifier(a.instance);
    if (!identifier) return nullptr;
    // The converted octets are already a private copy, so they are moved on rather than copied
    // again.
    return done(with_pending_file(self, *identifier, changing([&a](bacnet::FileConfiguration& file) {
                                      return checked(file.set_stream_data(std::move(a.data)));
                                  })));
}

constexpr auto set_file_data_method =
    noted_method("set_file_data", &set_file_data,
                 "Copy bytes into a pending stream-access built-in File before start().", instance_param,
                 arg<&DataCall::data, bytes_of>("data"));

PyObject* get_file_records(PyObject* self, InstanceCall& a) {
    const auto identifier = file_identifier(a.instance);
    if (!identifier) return nullptr;
    const auto records = with_pending_file(self, *identifier, reading([](const bacnet::FileConfiguration& file) {
                                               return checked(file.record_data());
                                           }));
    if (!records) return records.error().raise();
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list) return nullptr;
    // PyList_Append takes its own reference, so the item's is dropped on each round. On a failure
    // the half-built list is freed by its PyRef and the error already set reaches the caller. No
    // records give an empty list.
    for (const bacnet::FileRecord& record : *records) {
        const PyRef item = PyRef::steal(octets_to_py(record));
        if (!item || PyList_Append(list.get(), item.get()) != 0) return nullptr;
    }
    return list.release();
}

constexpr auto get_file_records_method =
    noted_method("get_file_records", &get_file_records,
                 "Return a fresh list with fresh bytes values from a pending record File before start().",
                 instance_param);

// A list of bytes, each copied.
std::optional<std::vector<bacnet::FileRecord>> records_of(PyObject* list, const char* name) {
    if (!PyList_Check(list)) {
        raise_wrong_type(name, "list", list);
        return std::nullopt;
    }
    std::vector<bacnet::FileRecord> records;
    // The item is a borrowed reference, so its octets are copied at once and no pointer into the
    // list is kept.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        PyObject* item = PyList_GET_ITEM(list, i);
        // One wrong item refuses the whole list. For [b"ab", 5] the first record is copied as two
        // octets, then 5 raises a TypeError naming 'int'; the copies are dropped and the File is
        // not touched, as conversion ends before the method body runs.
        if (!PyBytes_Check(item)) {
            PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'bytes'", Py_TYPE(item)->tp_name);
            return std::nullopt;
        }
        const auto* first = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(item));
        records.emplace_back(first, first + PyBytes_GET_SIZE(item));
    }
    return records;
}

struct RecordsCall : InstanceCall {
    std::vector<bacnet::FileRecord> records;
};

PyObject* set_file_records(PyObject* self, RecordsCall& a) {
    const auto identifier = file_identifier(a.instance);
    if (!identifier) return nullptr;
    return done(with_pending_file(self, *identifier, changing([&a](bacnet::FileConfiguration& file) {
                                      return checked(file.set_record_data(std::move(a.records)));
                                  })));
}

constexpr auto set_file_records_method =
    noted_method("set_file_records", &set_file_records,
                 "Copy a list of bytes records into a pending record-access File before start().", instance_param,
                 arg<&RecordsCall::records, records_of>("records"));

// The two caps: the value the File object kept, as an integer.
struct CapCall : InstanceCall {
    std::uint64_t requested = 0;
};

// The setter is a template argument, so each cap gets a plain function of its own with the same
// body.
template <std::uint64_t (bacnet::FileConfiguration::*Set)(std::uint64_t)>
PyObject* set_cap(PyObject* self, CapCall& a) {
    const auto identifier = file_identifier(a.instance);
    if (!identifier) return nullptr;
    // The setter returns the cap now in force, which can differ from the one requested, so Python
    // is given that value and not an echo of its argument.
    const auto kept = with_pending_file(self, *identifier, changing([&](bacnet::FileConfiguration& file) {
                                            return Configured<std::uint64_t>((file.*Set)(a.requested));
                                        }));
    if (!kept) return kept.error().raise();
    return PyLong_FromUnsignedLongLong(*kept);
}

// Only the setter, the names and the text differ between the caps; the parameter name passed here
// labels the requested value.
template <std::uint64_t (bacnet::FileConfiguration::*Set)(std::uint64_t)>
constexpr auto cap_method(const char* name, const char* parameter, const char* doc) {
    return noted_method(name, &set_cap<Set>, doc, instance_param, arg<&CapCall::requested>(parameter));
}

constexpr auto set_max_file_size_method = cap_method<&bacnet::FileConfiguration::set_max_file_size>(
    "set_max_file_size", "max_octets",
    "Set and return a pending File's effective octet growth cap before start().\n\n"
    "The cap is clamped by FileObject and does not truncate preloaded content.");

constexpr auto set_max_record_count_method = cap_method<&bacnet::FileConfiguration::set_max_record_count>(
    "set_max_record_count", "max_records",
    "Set and return a pending File's effective record growth cap before start().\n\n"
    "The cap is clamped by FileObject and does not truncate preloaded records.");

struct AccessMethodCall : InstanceCall {
    std::string access_method;
};

PyObject* set_file_access_method(PyObject* self, AccessMethodCall& a) {
    bacnet::FileAccessMethod method{};
    // The match is exact, so "Stream" is refused. It comes before the instance is looked at: a
    // wrong word gives this ValueError whatever the instance.
    if (a.access_method == "stream") {
        method = bacnet::FileAccessMethod::StreamAccess;
    } else if (a.access_method == "record") {
        method = bacnet::FileAccessMethod::RecordAccess;
    } else {
        PyErr_SetString(PyExc_ValueError, "access_method must be 'stream' or 'record'");
        return nullptr;
    }
    const auto identifier = file_identifier(a.instance);
    if (!identifier) return nullptr;
    // Once the view is obtained the outcome is success, so errors come only from the lookup, from
    // making the object or from a File without this configuration.
    return done(with_pending_file(self, *identifier, changing([method](bacnet::FileConfiguration& file) {
                                      file.set_access_method(method);
                                      return Configured<void>();
                                  })));
}

constexpr auto set_file_access_method_method =
    noted_method("set_file_access_method", &set_file_access_method,
                 "Select a pending built-in File's access method before start().\n\n"
                 "Choose the access method before loading the corresponding payload;\n"
                 "changing it does not convert stream data to records or vice versa.",
                 instance_param, arg<&AccessMethodCall::access_method>("access_method"));

// A method defined above reaches the server class only through its entry here.
const PyMethodDef file_configuration_table[] = {
    def<get_file_data_method>(),     def<set_file_data_method>(),
    def<get_file_records_method>(),  def<set_file_records_method>(),
    def<set_max_file_size_method>(), def<set_max_record_count_method>(),
    def<set_file_access_method_method>(),
};

}  // namespace

// The array has static storage, so the table returned may refer to it for the life of the process.
ServerMethodTable server_file_methods() { return file_configuration_table; }

}  // namespace varno::py
