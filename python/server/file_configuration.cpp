// The File configuration methods: a registered File object filled, read
// back and limited before the server starts. They reach the object in the
// pending list under the list's mutex; once the server runs the objects
// belong to it and only peers reach their contents.
#include "binding/args.hpp"
#include "server/server_state.hpp"

#include "bacnet/objects/file.hpp"

#include <fmt/format.h>

#include <array>
#include <expected>
#include <ranges>

namespace varno::py {
namespace {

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
    const std::lock_guard lock(pending.mutex);
    if (server.started->load()) {
        return std::unexpected(
            PyErr(PyErr::Class::Runtime, "cannot configure files after start() \u2014 server is already running"));
    }
    auto entries = pending.entries | std::views::reverse;
    const auto found = std::ranges::find_if(
        entries, [identifier](const PendingEntry& entry) { return entry.identifier == identifier; });
    if (found == entries.end()) {
        return std::unexpected(
            PyErr(PyErr::Class::Value, fmt::format("no pending File object with instance {}", identifier.instance)));
    }
    PendingEntry& entry = *found;
    if (!entry.object) {
        auto made = entry.make();
        if (!made) return std::unexpected(to_py_err(std::move(made.error())));
        entry.object = std::move(*made);
    }
    return operation(*entry.object);
}

PyErr missing_configuration(const bacnet::BACnetObject& object) {
    return PyErr(PyErr::Class::Type,
                 fmt::format("pending File object with instance {} does not support built-in File configuration",
                             object.object_identifier().instance));
}

// The shared view for the readers.
template <class Read>
auto reading(Read read) {
    return [read](bacnet::BACnetObject& object) -> decltype(read(std::declval<const bacnet::FileConfiguration&>())) {
        const bacnet::FileConfiguration* file = std::as_const(object).as<bacnet::FileConfiguration>();
        if (!file) return std::unexpected(missing_configuration(object));
        return read(*file);
    };
}

// The exclusive view for the setters.
template <class Change>
auto changing(Change change) {
    return [change](bacnet::BACnetObject& object) -> decltype(change(std::declval<bacnet::FileConfiguration&>())) {
        bacnet::FileConfiguration* file = object.as<bacnet::FileConfiguration>();
        if (!file) return std::unexpected(missing_configuration(object));
        return change(*file);
    };
}

template <class T>
Configured<T> checked(bacnet::Result<T> result) {
    if (!result) return std::unexpected(to_py_err(std::move(result.error())));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}

// (FILE, instance); nullopt with the Python error set.
std::optional<bacnet::ObjectIdentifier> file_identifier(std::uint32_t instance) {
    auto identifier = bacnet::ObjectIdentifier::create(bacnet::ObjectType::FILE, instance);
    if (!identifier) {
        to_py_err(std::move(identifier.error())).raise();
        return std::nullopt;
    }
    return *identifier;
}

PyObject* done(const Configured<void>& outcome) {
    if (!outcome) return outcome.error().raise();
    Py_RETURN_NONE;
}

PyObject* get_file_data(PyObject* self, PyObject* args, PyObject* kwargs) {
    return noted_boundary([&]() -> PyObject* {
        static constexpr std::array<const char*, 1> names{"instance"};
        const auto a = bind_args("get_file_data", names, args, kwargs);
        if (!a) return nullptr;
        const auto instance = to_unsigned<std::uint32_t>((*a)[0], "instance");
        if (!instance) return nullptr;
        const auto identifier = file_identifier(*instance);
        if (!identifier) return nullptr;
        const auto octets = with_pending_file(self, *identifier, reading([](const bacnet::FileConfiguration& file) {
                                                  return checked(file.stream_data());
                                              }));
        if (!octets) return octets.error().raise();
        return octets_to_py(*octets);
    });
}

PyObject* set_file_data(PyObject* self, PyObject* args, PyObject* kwargs) {
    return noted_boundary([&]() -> PyObject* {
        static constexpr std::array<const char*, 2> names{"instance", "data"};
        const auto a = bind_args("set_file_data", names, args, kwargs);
        if (!a) return nullptr;
        const auto instance = to_unsigned<std::uint32_t>((*a)[0], "instance");
        if (!instance) return nullptr;
        PyObject* data = (*a)[1];
        if (!PyBytes_Check(data)) {
            raise_wrong_type("data", "bytes", data);
            return nullptr;
        }
        const auto* first = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(data));
        std::vector<std::uint8_t> octets(first, first + PyBytes_GET_SIZE(data));
        const auto identifier = file_identifier(*instance);
        if (!identifier) return nullptr;
        return done(with_pending_file(self, *identifier, changing([&octets](bacnet::FileConfiguration& file) {
                                          return checked(file.set_stream_data(std::move(octets)));
                                      })));
    });
}

PyObject* get_file_records(PyObject* self, PyObject* args, PyObject* kwargs) {
    return noted_boundary([&]() -> PyObject* {
        static constexpr std::array<const char*, 1> names{"instance"};
        const auto a = bind_args("get_file_records", names, args, kwargs);
        if (!a) return nullptr;
        const auto instance = to_unsigned<std::uint32_t>((*a)[0], "instance");
        if (!instance) return nullptr;
        const auto identifier = file_identifier(*instance);
        if (!identifier) return nullptr;
        const auto records = with_pending_file(self, *identifier, reading([](const bacnet::FileConfiguration& file) {
                                                   return checked(file.record_data());
                                               }));
        if (!records) return records.error().raise();
        PyRef list = PyRef::steal(PyList_New(0));
        if (!list) return nullptr;
        for (const bacnet::FileRecord& record : *records) {
            const PyRef item = PyRef::steal(octets_to_py(record));
            if (!item || PyList_Append(list.get(), item.get()) != 0) return nullptr;
        }
        return list.release();
    });
}

PyObject* set_file_records(PyObject* self, PyObject* args, PyObject* kwargs) {
    return noted_boundary([&]() -> PyObject* {
        static constexpr std::array<const char*, 2> names{"instance", "records"};
        const auto a = bind_args("set_file_records", names, args, kwargs);
        if (!a) return nullptr;
        const auto instance = to_unsigned<std::uint32_t>((*a)[0], "instance");
        if (!instance) return nullptr;
        PyObject* list = (*a)[1];
        if (!PyList_Check(list)) {
            raise_wrong_type("records", "list", list);
            return nullptr;
        }
        std::vector<bacnet::FileRecord> records;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
            PyObject* item = PyList_GET_ITEM(list, i);
            if (!PyBytes_Check(item)) {
                PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'bytes'", Py_TYPE(item)->tp_name);
                return nullptr;
            }
            const auto* first = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(item));
            records.emplace_back(first, first + PyBytes_GET_SIZE(item));
        }
        const auto identifier = file_identifier(*instance);
        if (!identifier) return nullptr;
        return done(with_pending_file(self, *identifier, changing([&records](bacnet::FileConfiguration& file) {
                                          return checked(file.set_record_data(std::move(records)));
                                      })));
    });
}

// The two caps: the value the File object kept, as an integer.
template <std::uint64_t (bacnet::FileConfiguration::*Set)(std::uint64_t)>
PyObject* set_cap(PyObject* self, PyObject* args, PyObject* kwargs, const char* function, const char* parameter) {
    const std::array<const char*, 2> names{"instance", parameter};
    const auto a = bind_args(function, names, args, kwargs);
    if (!a) return nullptr;
    const auto instance = to_unsigned<std::uint32_t>((*a)[0], "instance");
    if (!instance) return nullptr;
    const auto requested = to_unsigned<std::uint64_t>((*a)[1], parameter);
    if (!requested) return nullptr;
    const auto identifier = file_identifier(*instance);
    if (!identifier) return nullptr;
    const auto kept = with_pending_file(self, *identifier, changing([&](bacnet::FileConfiguration& file) {
                                            return Configured<std::uint64_t>((file.*Set)(*requested));
                                        }));
    if (!kept) return kept.error().raise();
    return PyLong_FromUnsignedLongLong(*kept);
}

PyObject* set_max_file_size(PyObject* self, PyObject* args, PyObject* kwargs) {
    return noted_boundary([&]() -> PyObject* {
        return set_cap<&bacnet::FileConfiguration::set_max_file_size>(self, args, kwargs, "set_max_file_size",
                                                                      "max_octets");
    });
}

PyObject* set_max_record_count(PyObject* self, PyObject* args, PyObject* kwargs) {
    return noted_boundary([&]() -> PyObject* {
        return set_cap<&bacnet::FileConfiguration::set_max_record_count>(self, args, kwargs, "set_max_record_count",
                                                                         "max_records");
    });
}

PyObject* set_file_access_method(PyObject* self, PyObject* args, PyObject* kwargs) {
    return noted_boundary([&]() -> PyObject* {
        static constexpr std::array<const char*, 2> names{"instance", "access_method"};
        const auto a = bind_args("set_file_access_method", names, args, kwargs);
        if (!a) return nullptr;
        const auto instance = to_unsigned<std::uint32_t>((*a)[0], "instance");
        if (!instance) return nullptr;
        const auto text = to_utf8((*a)[1], "access_method");
        if (!text) return nullptr;
        bacnet::FileAccessMethod method{};
        if (*text == "stream") {
            method = bacnet::FileAccessMethod::StreamAccess;
        } else if (*text == "record") {
            method = bacnet::FileAccessMethod::RecordAccess;
        } else {
            PyErr_SetString(PyExc_ValueError, "access_method must be 'stream' or 'record'");
            return nullptr;
        }
        const auto identifier = file_identifier(*instance);
        if (!identifier) return nullptr;
        return done(with_pending_file(self, *identifier, changing([method](bacnet::FileConfiguration& file) {
                                          file.set_access_method(method);
                                          return Configured<void>();
                                      })));
    });
}

template <auto F>
PyCFunction method() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(F));
}

constexpr int call = METH_VARARGS | METH_KEYWORDS;

const PyMethodDef table[] = {
    {"get_file_data", method<&get_file_data>(), call,
     "get_file_data($self, instance)\n--\n\n"
     "Return a fresh bytes copy from a pending stream-access File before start()."},
    {"set_file_data", method<&set_file_data>(), call,
     "set_file_data($self, instance, data)\n--\n\n"
     "Copy bytes into a pending stream-access built-in File before start()."},
    {"get_file_records", method<&get_file_records>(), call,
     "get_file_records($self, instance)\n--\n\n"
     "Return a fresh list with fresh bytes values from a pending record File before start()."},
    {"set_file_records", method<&set_file_records>(), call,
     "set_file_records($self, instance, records)\n--\n\n"
     "Copy a list of bytes records into a pending record-access File before start()."},
    {"set_max_file_size", method<&set_max_file_size>(), call,
     "set_max_file_size($self, instance, max_octets)\n--\n\n"
     "Set and return a pending File's effective octet growth cap before start().\n\n"
     "The cap is clamped by FileObject and does not truncate preloaded content."},
    {"set_max_record_count", method<&set_max_record_count>(), call,
     "set_max_record_count($self, instance, max_records)\n--\n\n"
     "Set and return a pending File's effective record growth cap before start().\n\n"
     "The cap is clamped by FileObject and does not truncate preloaded records."},
    {"set_file_access_method", method<&set_file_access_method>(), call,
     "set_file_access_method($self, instance, access_method)\n--\n\n"
     "Select a pending built-in File's access method before start().\n\n"
     "Choose the access method before loading the corresponding payload;\n"
     "changing it does not convert stream data to records or vice versa."},
};

}  // namespace

ServerMethodTable server_file_methods() { return table; }

}  // namespace varno::py
