// create_object, delete_object, add_list_element and remove_list_element:
// the structure of one device named by its address.
#include "binding/method.hpp"
#include "client/client_state.hpp"
#include "types/enums.hpp"
#include "types/object_identifier.hpp"
#include "types/property_value.hpp"

#include "bacnet/client/services.hpp"
#include "bacnet/encoding/application_value.hpp"

#include <fmt/format.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace varno::py {
namespace {

using boost::asio::awaitable;

// A plain function, not a coroutine: it returns the awaitable that ask makes, so address and
// request are moved out before anything is awaited. octets_of is the extra argument that turns the
// acknowledgement into the result; send_delete and send_list_change pass none.
awaitable<Outcome> send_create(SlotHandle slot, std::string address, bacnet::CreateObjectRequest request) {
    return ask(
        std::move(slot), std::move(address),
        [request = std::move(request)](auto& client, const auto& mac) {
            // The lambda is not mutable, so request is const here and the closure keeps owning it
            // while the call runs.
            return bacnet::create_object(client, mac, request);
        },
        octets_of);
}

// The identifier is captured by copy, so nothing refers back to the Python call's arguments.
awaitable<Outcome> send_delete(SlotHandle slot, std::string address, bacnet::ObjectIdentifier object) {
    return ask(std::move(slot), std::move(address),
               [object](auto& client, const auto& mac) { return bacnet::delete_object(client, mac, object); });
}

// One sender for both list services; `add` arrives as a run-time flag from change_list's template
// argument.
awaitable<Outcome> send_list_change(SlotHandle slot, std::string address, bool add, bacnet::ListElementRequest request) {
    return ask(std::move(slot), std::move(address), [add, request = std::move(request)](auto& client, const auto& mac) {
        // Both calls must yield the same type for the conditional to compile. Only the chosen one
        // is evaluated.
        return add ? bacnet::add_list_element(client, mac, request) : bacnet::remove_list_element(client, mac, request);
    });
}

// One entry of `initial_values` before its value is encoded.
struct InitialValue {
    bacnet::PropertyIdentifier property;
    bacnet::PropertyValue value;
    // Empty when the tuple holds None in that place; the same goes for index.
    std::optional<std::uint8_t> priority;
    std::optional<std::uint32_t> index;
};

// None (or left out) is no value; otherwise a sequence, not a str, of
// (property_id, value, priority, array_index) tuples.
std::optional<std::vector<InitialValue>> initial_values_of(PyObject* object, const char*) {
    // Two kinds of empty leave this function: an empty vector means no initial values, while
    // nullopt means failure with the Python error set.
    std::vector<InitialValue> values;
    if (!object || object == Py_None) return values;
    // str, bytes and bytearray all pass PySequence_Check, so they are named first; otherwise "abc"
    // would be taken as three entries. A set or a generator fails the last test and is refused as
    // well.
    if (PyUnicode_Check(object) || PyBytes_Check(object) || PyByteArray_Check(object) || !PySequence_Check(object)) {
        raise_wrong_type("initial_values", "a sequence of (property_id, value, priority, array_index) tuples", object);
        return std::nullopt;
    }
    // Gives back the object itself when it is a list or tuple, else a new list of its items.
    // `items` owns that reference, and the item pointers below are borrowed from it.
    const PyRef items = PyRef::steal(PySequence_Fast(object, "initial_values must be a sequence"));
    if (!items) return std::nullopt;
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
    values.reserve(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
        // Every message names the entry at fault: a bad priority in the third tuple is reported as
        // initial_values[2].priority.
        const std::string name = fmt::format("initial_values[{}]", i);
        // The type test must come first, because PyTuple_GET_SIZE does not check what it is given.
        // A list of four, or a tuple of three, is refused; None has to be written out for an
        // unused priority or index.
        if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 4) {
            raise_wrong_type(name.c_str(), "a tuple (property_id, value, priority, array_index)", item);
            return std::nullopt;
        }
        const std::string property_name = name + ".property_id";
        const auto property = enum_from_py<bacnet::PropertyIdentifier>(PyTuple_GET_ITEM(item, 0), property_name.c_str());
        if (!property) return std::nullopt;
        const std::string value_name = name + ".value";
        // The result is a pointer, null on failure; the value is copied into the entry below, so
        // the entry does not depend on the Python object.
        const bacnet::PropertyValue* value = property_value_from_py(PyTuple_GET_ITEM(item, 1), value_name.c_str());
        if (!value) return std::nullopt;
        // Priority and index start empty and are filled in place by the two conversions that
        // follow.
        InitialValue entry{*property, *value, std::nullopt, std::nullopt};
        const std::string priority_name = name + ".priority";
        if (!to_optional_unsigned(PyTuple_GET_ITEM(item, 2), priority_name.c_str(), entry.priority)) return std::nullopt;
        const std::string index_name = name + ".array_index";
        if (!to_optional_unsigned(PyTuple_GET_ITEM(item, 3), index_name.c_str(), entry.index)) return std::nullopt;
        values.push_back(std::move(entry));
    }
    return values;
}

// The object type form for an ObjectType, the identifier form for an
// ObjectIdentifier; anything else is refused with ValueError. False with the
// Python error set.
bool specifier_of(PyObject* object, bacnet::ObjectSpecifier& out) {
    // The two conversions are tried in turn, and a TypeError from one means only that the object
    // is of another kind.
    if (const auto type = enum_from_py<bacnet::ObjectType>(object, "object_specifier")) {
        out.choice = bacnet::ObjectSpecifier::ByType{*type};
        return true;
    }
    // Any error other than TypeError is a real failure of the conversion and is left set for the
    // caller.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
    // The error must be cleared before the next conversion: Python code must not run, nor a
    // success be returned, with an exception pending.
    PyErr_Clear();
    if (const auto id = object_identifier_from_py(object, "object_specifier")) {
        out.choice = bacnet::ObjectSpecifier::ByIdentifier{*id};
        return true;
    }
    // The same rule for the second attempt; only when both end in TypeError is the combined
    // ValueError raised.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
    PyErr_Clear();
    PyErr_SetString(PyExc_ValueError, "object_specifier must be ObjectType or ObjectIdentifier");
    return false;
}

// object_specifier is kept as a raw pointer and converted only in create_object, while the initial
// values have a converter at binding. A call with both wrong therefore reports initial_values.
struct CreateCall {
    std::string address;
    PyObject* object_specifier = nullptr;  // read after the initial values
    std::vector<InitialValue> initial_values;
};

// Builds the complete request before any coroutine is made, so a bad specifier or value raises
// from the call itself and not from the awaited result.
PyObject* create_object(PyObject* self, CreateCall& a) {
    bacnet::CreateObjectRequest request;
    if (!specifier_of(a.object_specifier, request.object_specifier)) return nullptr;
    request.initial_values.reserve(a.initial_values.size());
    for (const InitialValue& entry : a.initial_values) {
        // A value that cannot be encoded is refused here, before anything
        // is sent.
        auto octets = bacnet::encoded_property_value(entry.value);
        // raise sets the Python error and returns null, which is what this function must return on
        // failure.
        if (!octets) return to_py_err(std::move(octets.error())).raise();
        // The field order here is property, index, octets, priority, unlike InitialValue, which
        // holds the priority before the index.
        request.initial_values.push_back(
            bacnet::BACnetPropertyValue{entry.property, entry.index, std::move(*octets), entry.priority});
    }
    return start_on_loop(send_create(slot_of(self), std::move(a.address), std::move(request)));
}

constexpr auto create_object_method =
    method("create_object", &create_object,
           "Create an object on a remote device.\n\n"
           "`object_specifier` accepts either an `ObjectType` (server picks instance)\n"
           "or an `ObjectIdentifier` (specific instance).\n"
           "`initial_values` is an optional list of `(PropertyIdentifier, PropertyValue, priority, array_index)` "
           "tuples.",
           arg<&CreateCall::address>("address"), arg<&CreateCall::object_specifier>("object_specifier"),
           opt<&CreateCall::initial_values, initial_values_of>("initial_values", "None"));

struct DeleteCall {
    std::string address;
    bacnet::ObjectIdentifier object_id;
};

// Both arguments are already converted at binding, so nothing can be refused here before the
// operation starts.
PyObject* delete_object(PyObject* self, DeleteCall& a) {
    return start_on_loop(send_delete(slot_of(self), std::move(a.address), a.object_id));
}

constexpr auto delete_object_method =
    method("delete_object", &delete_object, "Delete an object on a remote device.",
           arg<&DeleteCall::address>("address"), arg<&DeleteCall::object_id>("object_id"));

// add_list_element and remove_list_element: the same arguments and request,
// told apart by the service choice.
struct ListCall {
    std::string address;
    bacnet::ObjectIdentifier object_id;
    bacnet::PropertyIdentifier property_id{};
    // These octets go into the request as given; unlike the values of create_object, they are not
    // encoded here.
    std::vector<std::uint8_t> list_of_elements;
    std::optional<std::uint32_t> array_index;
};

// The flag is a template argument because a method is bound to a plain function address, which has
// no room for extra state. Each instantiation passes its flag on to send_list_change.
template <bool Add>
PyObject* change_list(PyObject* self, ListCall& a) {
    bacnet::ListElementRequest request{a.object_id, a.property_id, a.array_index, std::move(a.list_of_elements)};
    return start_on_loop(send_list_change(slot_of(self), std::move(a.address), Add, std::move(request)));
}

// Keeps the argument names and their order in one place, so that the two list methods cannot drift
// apart.
template <bool Add>
constexpr auto change_list_method(const char* name, const char* doc) {
    return method(name, &change_list<Add>, doc, arg<&ListCall::address>("address"),
                  arg<&ListCall::object_id>("object_id"), arg<&ListCall::property_id>("property_id"),
                  arg<&ListCall::list_of_elements>("list_of_elements"), opt<&ListCall::array_index>("array_index"));
}

constexpr auto add_list_element_method = change_list_method<true>("add_list_element", "Add elements to a list property.");
constexpr auto remove_list_element_method =
    change_list_method<false>("remove_list_element", "Remove elements from a list property.");

// Has static storage, so it lasts as long as the process; a new method in this file needs an entry
// here to be reachable from Python.
const PyMethodDef object_methods_table[] = {
    def<create_object_method>(),
    def<delete_object_method>(),
    def<add_list_element_method>(),
    def<remove_list_element_method>(),
};

}  // namespace

MethodTable object_methods() { return object_methods_table; }

}  // namespace varno::py
