// read_property_from_devices, write_property_to_devices and
// read_property_multiple_from_devices: one property service against many
// devices of the device table in one call. A device's failure is reported in
// its own result dict and never fails the call.
#include "binding/method.hpp"
#include "client/client_state.hpp"
#include "types/enums.hpp"
#include "types/object_identifier.hpp"
#include "types/property_value.hpp"
#include "types/rpm_wpm.hpp"

#include "bacnet/client/services.hpp"
#include "bacnet/encoding/application_value.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace varno::py {
namespace {

using boost::asio::awaitable;

// Runs one property service against many devices and returns a list with one dict per result. The
// `requests` argument is fully converted into core request structs first, so one malformed entry
// raises before anything is sent. A coroutine then passes the batch and the optional concurrency
// bound to the core client. An error of the batch as a whole is raised, while a device's own error
// becomes text in its dict. The shape strings here serve the TypeErrors raised during conversion.
constexpr const char* read_shape = "a sequence of (device_instance, ObjectIdentifier, PropertyIdentifier, "
                                   "int | None) tuples";
constexpr const char* rpm_shape = "a sequence of (device_instance, [(ObjectIdentifier, [(PropertyIdentifier, "
                                  "int | None)])]) tuples";
// Value and priority sit between the property and the index, which puts the index at position 5
// here and at 3 in a read entry.
constexpr const char* write_shape = "a sequence of (device_instance, ObjectIdentifier, PropertyIdentifier, "
                                    "PropertyValue, int | None, int | None) tuples";

// The entries of `requests`, each a tuple of `arity` items, converted in
// order by `convert(tuple)`; TypeError naming `requests` for any other shape.
template <class Request, class Convert>
std::optional<std::vector<Request>> entries_of(PyObject* requests, const char* shape, Py_ssize_t arity,
                                               Convert convert) {
    // str and bytes pass PySequence_Check, so they are turned away by name. A generator fails the
    // sequence check and is refused too.
    if (PyUnicode_Check(requests) || PyBytes_Check(requests) || !PySequence_Check(requests)) {
        raise_wrong_type("requests", shape, requests);
        return std::nullopt;
    }
    // Returns the same object for a list or tuple and a new list for any other sequence. `items`
    // holds the reference that keeps the borrowed entries reachable during the loop.
    PyRef items = PyRef::steal(PySequence_Fast(requests, "expected a sequence"));
    if (!items) {
        // Drops whatever error the iteration raised, so that the caller sees the one TypeError
        // that describes the expected shape.
        PyErr_Clear();
        raise_wrong_type("requests", shape, requests);
        return std::nullopt;
    }
    std::vector<Request> converted;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
        PyObject* entry = PySequence_Fast_GET_ITEM(items.get(), i);
        // Must come before `convert`, which reads items by position with no bounds check. A list
        // in place of the inner tuple is refused as well.
        if (!PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) != arity) {
            raise_wrong_type("requests", shape, requests);
            return std::nullopt;
        }
        auto request = convert(entry);
        // The converter has already set the Python error, so it is left as it is. Entries
        // converted earlier are discarded with the vector.
        if (!request) return std::nullopt;
        converted.push_back(std::move(*request));
    }
    // An empty sequence is valid and gives an empty vector.
    return converted;
}

// Gives a borrowed reference and checks neither type nor bounds; entries_of has compared the tuple
// with its arity beforehand.
PyObject* item(PyObject* entry, Py_ssize_t i) { return PyTuple_GET_ITEM(entry, i); }

// The object, property and index of a read or write entry, at 1, 2 and
// `index_at`.
struct Target {
    std::uint32_t instance = 0;
    bacnet::ObjectIdentifier object;
    // Has no initializer, so it holds no usable value until target_of assigns it; a Target is
    // returned only after that.
    bacnet::PropertyIdentifier property;
    std::optional<std::uint32_t> index;
};

// Reads positions 0 to 2 and the index, stopping at the first item that fails. `index_at` must be
// below the arity given to entries_of: 3 of 4 for a read, 5 of 6 for a write.
std::optional<Target> target_of(PyObject* entry, Py_ssize_t index_at) {
    Target target;
    auto instance = to_unsigned<std::uint32_t>(item(entry, 0), "requests");
    if (!instance) return std::nullopt;
    target.instance = *instance;
    auto object = object_identifier_from_py(item(entry, 1), "requests");
    if (!object) return std::nullopt;
    target.object = *object;
    auto property = enum_from_py<bacnet::PropertyIdentifier>(item(entry, 2), "requests");
    if (!property) return std::nullopt;
    target.property = *property;
    // Success is reported apart from the value, because an index of None is valid and has to be
    // told from a failed conversion.
    if (!to_optional_unsigned(item(entry, index_at), "requests", target.index)) return std::nullopt;
    return target;
}

// The unnamed parameter is the argument name that the binding passes to a converter. It is not
// needed, as the errors here name `requests` themselves.
std::optional<std::vector<bacnet::DeviceReadRequest>> read_requests(PyObject* requests, const char*) {
    return entries_of<bacnet::DeviceReadRequest>(
        requests, read_shape, 4, [](PyObject* entry) -> std::optional<bacnet::DeviceReadRequest> {
            auto target = target_of(entry, 3);
            if (!target) return std::nullopt;
            return bacnet::DeviceReadRequest{target->instance, target->object, target->property, target->index};
        });
}

// An entry has two items, the instance and a nested list. py_to_rpm_specs checks that list, the
// same converter that the single-device method uses.
std::optional<std::vector<bacnet::DeviceRpmRequest>> rpm_requests(PyObject* requests, const char*) {
    return entries_of<bacnet::DeviceRpmRequest>(
        requests, rpm_shape, 2, [](PyObject* entry) -> std::optional<bacnet::DeviceRpmRequest> {
            auto instance = to_unsigned<std::uint32_t>(item(entry, 0), "requests");
            if (!instance) return std::nullopt;
            auto specs = py_to_rpm_specs(item(entry, 1), "requests");
            if (!specs) return std::nullopt;
            return bacnet::DeviceRpmRequest{*instance, std::move(*specs)};
        });
}

// Every value is encoded here: one that cannot be encoded fails the call and
// nothing goes to any device.
std::optional<std::vector<bacnet::DeviceWriteRequest>> write_requests(PyObject* requests, const char*) {
    return entries_of<bacnet::DeviceWriteRequest>(
        requests, write_shape, 6, [](PyObject* entry) -> std::optional<bacnet::DeviceWriteRequest> {
            auto target = target_of(entry, 5);
            if (!target) return std::nullopt;
            // Borrowed from the entry and used only until the encoding below. The request stores
            // the octets, so it keeps no tie to the Python object.
            const bacnet::PropertyValue* value = property_value_from_py(item(entry, 3), "requests");
            if (!value) return std::nullopt;
            std::optional<std::uint8_t> priority;
            if (!to_optional_unsigned(item(entry, 4), "requests", priority)) return std::nullopt;
            auto octets = bacnet::encoded_property_value(*value);
            if (!octets) {
                // Turns the core error into the pending Python error, which is what an empty
                // result from a converter has to leave behind.
                to_py_err(std::move(octets.error())).raise();
                return std::nullopt;
            }
            return bacnet::DeviceWriteRequest{target->instance, target->object, target->property,
                                              std::move(*octets), priority, target->index};
        });
}

// `max_concurrent`: None for the default, else at least 1.
std::optional<std::size_t> bound_of(PyObject* object, const char* name) {
    const auto given = to_unsigned<std::uint64_t>(object, name);
    // Zero is a valid unsigned number, so to_unsigned lets it through and it needs this check of
    // its own.
    if (given && *given == 0) {
        PyErr_SetString(PyExc_ValueError, "max_concurrent must be at least 1");
        return std::nullopt;
    }
    // The conversion failed and its Python error is still pending.
    if (!given) return std::nullopt;
    return static_cast<std::size_t>(*given);
}

// ---------------------------------------------------------------------------
// The result dicts.

PyObject* text_or_none(const std::optional<std::string>& text) {
    // None is returned as a new reference, so that the caller can steal the result in either case.
    if (!text) return Py_NewRef(Py_None);
    // With "replace", octets that are not valid UTF-8 become U+FFFD. An odd message from a device
    // therefore cannot raise a decoding error here.
    return PyUnicode_DecodeUTF8(text->data(), static_cast<Py_ssize_t>(text->size()), "replace");
}

// A new dict of `keys` and their new references `values`; null (the Python
// error set) when any of them is null.
template <std::size_t N>
PyObject* dict_of(const std::array<const char*, N>& keys, std::array<PyRef, N> values) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    for (std::size_t i = 0; i < N; ++i) {
        // A null value means that making it failed with the error already set, so it is caught
        // before it reaches the dict. PyDict_SetItemString takes its own reference, and the PyRef
        // array gives up the others on return.
        if (!values[i] || PyDict_SetItemString(dict.get(), keys[i], values[i].get()) < 0) return nullptr;
    }
    return dict.release();
}

// Keeps the order of `results`. `to_dict` must return a new reference or null; a null ends the
// loop, frees the partial list and passes the error on.
template <class Result, class ToDict>
PyObject* list_of(const std::vector<Result>& results, ToDict to_dict) {
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const auto& result : results) {
        // PyList_Append adds a reference of its own, so the one from `to_dict` has to be released,
        // which this PyRef does.
        PyRef dict = PyRef::steal(to_dict(result));
        if (!dict || PyList_Append(list.get(), dict.get()) < 0) return nullptr;
    }
    return list.release();
}

// Fills in either the value or the error and leaves the other None. There are two sources of error
// text: the request itself failed, or a reply came whose value could not be decoded.
PyObject* read_result_to_py(const bacnet::DeviceReadResult& result) {
    static constexpr std::array<const char*, 3> keys{"device_instance", "value", "error"};
    // Starts as None so that both error branches only need to set `error`.
    PyRef value = PyRef::borrow(Py_None);
    std::optional<std::string> error;
    if (!result.result) {
        error = result.result.error().message();
    } else if (auto decoded = whole_value(result.result->value); !decoded) {
        error = decoded.error().message();
    } else {
        value = PyRef::steal(property_value_wrap(std::move(*decoded)));
    }
    return dict_of(keys, {PyRef::steal(PyLong_FromUnsignedLong(result.device_instance)), std::move(value),
                          PyRef::steal(text_or_none(error))});
}

// "{qualified class name}: {message}" of the pending Python error, which is
// cleared; null with a new error set when even that cannot be made.
PyObject* pending_error_text() {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    // Takes the pending error and clears it, which also allows the attribute lookups below to run
    // with no error set.
    PyErr_Fetch(&type, &value, &traceback);
    // The fetched value may be null or a bare argument; normalizing makes it an exception
    // instance. It can replace all three pointers, so ownership is taken only afterwards.
    PyErr_NormalizeException(&type, &value, &traceback);
    PyRef owned_type = PyRef::steal(type);
    PyRef owned_value = PyRef::steal(value);
    PyRef owned_traceback = PyRef::steal(traceback);
    // Without a type there was no pending error to describe.
    if (!owned_type) return PyUnicode_FromString("unknown error");
    PyRef module = PyRef::steal(PyObject_GetAttrString(owned_type.get(), "__module__"));
    PyRef name = PyRef::steal(PyObject_GetAttrString(owned_type.get(), "__qualname__"));
    PyRef message = PyRef::steal(owned_value ? PyObject_Str(owned_value.get()) : PyUnicode_FromString(""));
    // One of the lookups failed and has set a new error, which the null passes on.
    if (!module || !name || !message) return nullptr;
    // Built-in exceptions are shown without their module: a ValueError gives "ValueError: bad
    // length", while a class Fault in module pkg gives "pkg.Fault: bad length". A `__module__`
    // that is not a string is left out in the same way.
    if (PyUnicode_Check(module.get()) && PyUnicode_CompareWithASCIIString(module.get(), "builtins") != 0) {
        return PyUnicode_FromFormat("%S.%S: %S", module.get(), name.get(), message.get());
    }
    return PyUnicode_FromFormat("%S: %S", name.get(), message.get());
}

// Differs from a plain read in that the conversion happens in Python terms: rpm_ack_to_py signals
// failure with a pending exception. That exception is turned into text for this device's dict, so
// the other results are still returned.
PyObject* rpm_result_to_py(const bacnet::DeviceRpmResult& result) {
    static constexpr std::array<const char*, 3> keys{"device_instance", "results", "error"};
    PyRef results = PyRef::borrow(Py_None);
    PyRef error = PyRef::borrow(Py_None);
    if (!result.result) {
        error = PyRef::steal(text_or_none(result.result.error().message()));
    } else if (PyRef converted = PyRef::steal(rpm_ack_to_py(result.result->read_access_results)); converted) {
        results = std::move(converted);
    } else {
        // Must run while the exception is pending, and it clears it. Building the dict below with
        // an error still set would upset the calls that follow.
        error = PyRef::steal(pending_error_text());
    }
    return dict_of(keys, {PyRef::steal(PyLong_FromUnsignedLong(result.device_instance)), std::move(results),
                          std::move(error)});
}

// A write has no value to return, so an `error` of None is the sign of success.
PyObject* write_result_to_py(const bacnet::DeviceWriteResult& result) {
    static constexpr std::array<const char*, 2> keys{"device_instance", "error"};
    std::optional<std::string> error;
    if (!result.result) error = result.result.error().message();
    return dict_of(keys, {PyRef::steal(PyLong_FromUnsignedLong(result.device_instance)),
                          PyRef::steal(text_or_none(error))});
}

// ---------------------------------------------------------------------------
// The operations.

awaitable<Outcome> read_all(SlotHandle slot, std::vector<bacnet::DeviceReadRequest> requests,
                            std::optional<std::size_t> bound) {
    // A client that is not available fails the whole call, since there is no device result to
    // attach the error to.
    auto client = started_client(slot);
    if (!client) co_return raise(std::move(client.error()));
    auto fan_out = bacnet::read_property_from_devices(**client, std::move(requests), bound);
    auto results = co_await std::move(fan_out);
    // Covers failure of the batch as a whole. Errors of single devices are inside `results` and
    // are handled by read_result_to_py.
    if (!results) co_return raise(to_py_err(std::move(results.error())));
    // The callable owns the results, and the Python list and dicts are built only when it runs.
    co_return [results = std::move(*results)] { return list_of(results, &read_result_to_py); };
}

// Takes the same steps as read_all, with a list of specs per device in place of one property.
awaitable<Outcome> read_many_all(SlotHandle slot, std::vector<bacnet::DeviceRpmRequest> requests,
                                 std::optional<std::size_t> bound) {
    auto client = started_client(slot);
    if (!client) co_return raise(std::move(client.error()));
    auto fan_out = bacnet::read_property_multiple_from_devices(**client, std::move(requests), bound);
    auto results = co_await std::move(fan_out);
    if (!results) co_return raise(to_py_err(std::move(results.error())));
    co_return [results = std::move(*results)] { return list_of(results, &rpm_result_to_py); };
}

// The values were encoded by write_requests, so a failure from here on concerns the client, the
// batch or a device, not the caller's values.
awaitable<Outcome> write_all(SlotHandle slot, std::vector<bacnet::DeviceWriteRequest> requests,
                             std::optional<std::size_t> bound) {
    auto client = started_client(slot);
    if (!client) co_return raise(std::move(client.error()));
    auto fan_out = bacnet::write_property_to_devices(**client, std::move(requests), bound);
    auto results = co_await std::move(fan_out);
    if (!results) co_return raise(to_py_err(std::move(results.error())));
    co_return [results = std::move(*results)] { return list_of(results, &write_result_to_py); };
}

// Shared by the three methods, which differ only in the request type.
template <class Request>
struct FanOutCall {
    std::vector<Request> requests;
    // Empty leaves the choice of bound to the core client; when set through bound_of it is at
    // least 1.
    std::optional<std::size_t> max_concurrent;
};

// `Requests` is the converter for the `requests` argument, given as a template argument so that it
// becomes part of the descriptor's type. It has to produce a vector of the same `Request` that
// `body` takes.
template <class Request, auto Requests>
constexpr auto fan_out_method(const char* name, PyObject* (*body)(PyObject*, FanOutCall<Request>&), const char* doc) {
    using C = FanOutCall<Request>;
    return method(name, body, doc, arg<&C::requests, Requests>("requests"),
                  opt<&C::max_concurrent, bound_of>("max_concurrent"));
}

PyObject* read_property_from_devices(PyObject* self, FanOutCall<bacnet::DeviceReadRequest>& a) {
    // The vector is moved, so a large batch is not copied on its way into the coroutine.
    return start_on_loop(read_all(slot_of(self), std::move(a.requests), a.max_concurrent));
}

PyObject* read_property_multiple_from_devices(PyObject* self, FanOutCall<bacnet::DeviceRpmRequest>& a) {
    return start_on_loop(read_many_all(slot_of(self), std::move(a.requests), a.max_concurrent));
}

PyObject* write_property_to_devices(PyObject* self, FanOutCall<bacnet::DeviceWriteRequest>& a) {
    return start_on_loop(write_all(slot_of(self), std::move(a.requests), a.max_concurrent));
}

constexpr auto read_property_from_devices_method = fan_out_method<bacnet::DeviceReadRequest, read_requests>(
    "read_property_from_devices", &read_property_from_devices,
    "Read a property from multiple discovered devices concurrently.\n\n"
    "Args:\n"
    "    requests: List of (device_instance, object_id, property_id, array_index) tuples\n"
    "    max_concurrent: Max concurrent requests (default 32)\n\n"
    "Returns: List of dicts with 'device_instance', 'value' (PropertyValue or None),\n"
    "         'error' (str or None)");

constexpr auto write_property_to_devices_method = fan_out_method<bacnet::DeviceWriteRequest, write_requests>(
    "write_property_to_devices", &write_property_to_devices,
    "Write a property on multiple devices concurrently.\n\n"
    "Args:\n"
    "    requests: List of (device_instance, object_id, property_id, value, priority, array_index)\n"
    "    max_concurrent: Max concurrent requests (default 32)\n\n"
    "Returns: List of dicts with 'device_instance', 'error' (str or None)");

constexpr auto read_property_multiple_from_devices_method = fan_out_method<bacnet::DeviceRpmRequest, rpm_requests>(
    "read_property_multiple_from_devices", &read_property_multiple_from_devices,
    "Read multiple properties from multiple devices concurrently (RPM batch).\n\n"
    "Args:\n"
    "    requests: List of (device_instance, [(object_id, [(property_id, array_index)])]) tuples\n"
    "    max_concurrent: Max concurrent requests (default 32)\n\n"
    "Returns: List of dicts with 'device_instance', 'results' (list or None), 'error' (str or None)");

// Only the methods are listed; the converters are reached through their descriptors.
const PyMethodDef fan_out_methods_table[] = {
    def<read_property_from_devices_method>(),
    def<write_property_to_devices_method>(),
    def<read_property_multiple_from_devices_method>(),
};

}  // namespace

MethodTable fan_out_methods() { return fan_out_methods_table; }

}  // namespace varno::py
