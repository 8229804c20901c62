// create_object, delete_object, add_list_element and remove_list_element:
// the structure of one device named by its address.
#include "binding/args.hpp"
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

awaitable<Outcome> send_create(SlotHandle slot, std::string address, bacnet::CreateObjectRequest request) {
    return ask(
        std::move(slot), std::move(address),
        [request = std::move(request)](auto& client, const auto& mac) {
            return bacnet::create_object(client, mac, request);
        },
        octets_of);
}

awaitable<Outcome> send_delete(SlotHandle slot, std::string address, bacnet::ObjectIdentifier object) {
    return ask(std::move(slot), std::move(address),
               [object](auto& client, const auto& mac) { return bacnet::delete_object(client, mac, object); });
}

awaitable<Outcome> send_list_change(SlotHandle slot, std::string address, bool add, bacnet::ListElementRequest request) {
    return ask(std::move(slot), std::move(address), [add, request = std::move(request)](auto& client, const auto& mac) {
        return add ? bacnet::add_list_element(client, mac, request) : bacnet::remove_list_element(client, mac, request);
    });
}

// One entry of `initial_values` before its value is encoded.
struct InitialValue {
    bacnet::PropertyIdentifier property;
    bacnet::PropertyValue value;
    std::optional<std::uint8_t> priority;
    std::optional<std::uint32_t> index;
};

// None (or left out) is no value; otherwise a sequence, not a str, of
// (property_id, value, priority, array_index) tuples.
std::optional<std::vector<InitialValue>> initial_values_of(PyObject* object) {
    std::vector<InitialValue> values;
    if (!object || object == Py_None) return values;
    if (PyUnicode_Check(object) || PyBytes_Check(object) || PyByteArray_Check(object) || !PySequence_Check(object)) {
        raise_wrong_type("initial_values", "a sequence of (property_id, value, priority, array_index) tuples", object);
        return std::nullopt;
    }
    const PyRef items = PyRef::steal(PySequence_Fast(object, "initial_values must be a sequence"));
    if (!items) return std::nullopt;
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
    values.reserve(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
        const std::string name = fmt::format("initial_values[{}]", i);
        if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 4) {
            raise_wrong_type(name.c_str(), "a tuple (property_id, value, priority, array_index)", item);
            return std::nullopt;
        }
        const std::string property_name = name + ".property_id";
        const auto property = enum_from_py<bacnet::PropertyIdentifier>(PyTuple_GET_ITEM(item, 0), property_name.c_str());
        if (!property) return std::nullopt;
        const std::string value_name = name + ".value";
        const bacnet::PropertyValue* value = property_value_from_py(PyTuple_GET_ITEM(item, 1), value_name.c_str());
        if (!value) return std::nullopt;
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
    if (const auto type = enum_from_py<bacnet::ObjectType>(object, "object_specifier")) {
        out.choice = bacnet::ObjectSpecifier::ByType{*type};
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
    PyErr_Clear();
    if (const auto id = object_identifier_from_py(object, "object_specifier")) {
        out.choice = bacnet::ObjectSpecifier::ByIdentifier{*id};
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
    PyErr_Clear();
    PyErr_SetString(PyExc_ValueError, "object_specifier must be ObjectType or ObjectIdentifier");
    return false;
}

PyObject* create_object(PyObject* self, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        static constexpr std::array<const char*, 3> names{"address", "object_specifier", "initial_values"};
        const auto a = bind_args("create_object", names, args, kwargs, 2);
        if (!a) return nullptr;
        auto address = to_utf8((*a)[0], "address");
        if (!address) return nullptr;
        auto initial = initial_values_of((*a)[2]);
        if (!initial) return nullptr;
        bacnet::CreateObjectRequest request;
        if (!specifier_of((*a)[1], request.object_specifier)) return nullptr;
        request.initial_values.reserve(initial->size());
        for (const InitialValue& entry : *initial) {
            // A value that cannot be encoded is refused here, before anything
            // is sent.
            auto octets = bacnet::encoded_property_value(entry.value);
            if (!octets) return to_py_err(std::move(octets.error())).raise();
            request.initial_values.push_back(
                bacnet::BACnetPropertyValue{entry.property, entry.index, std::move(*octets), entry.priority});
        }
        return start_operation(send_create(slot_of(self), std::move(*address), std::move(request)));
    });
}

PyObject* delete_object(PyObject* self, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        static constexpr std::array<const char*, 2> names{"address", "object_id"};
        const auto a = bind_args("delete_object", names, args, kwargs);
        if (!a) return nullptr;
        auto address = to_utf8((*a)[0], "address");
        if (!address) return nullptr;
        const auto object = object_identifier_from_py((*a)[1], "object_id");
        if (!object) return nullptr;
        return start_operation(send_delete(slot_of(self), std::move(*address), *object));
    });
}

// add_list_element and remove_list_element: the same arguments and request,
// told apart by the service choice.
PyObject* change_list(PyObject* self, PyObject* args, PyObject* kwargs, const char* function, bool add) {
    static constexpr std::array<const char*, 5> names{"address", "object_id", "property_id", "list_of_elements",
                                                      "array_index"};
    const auto a = bind_args(function, names, args, kwargs, 4);
    if (!a) return nullptr;
    auto address = to_utf8((*a)[0], "address");
    if (!address) return nullptr;
    const auto named = property_target_of((*a)[1], (*a)[2]);
    if (!named) return nullptr;
    auto elements = to_octets((*a)[3], "list_of_elements");
    if (!elements) return nullptr;
    std::optional<std::uint32_t> index;
    if (!to_optional_unsigned((*a)[4], "array_index", index)) return nullptr;
    bacnet::ListElementRequest request{named->object, named->property, index, std::move(*elements)};
    return start_operation(send_list_change(slot_of(self), std::move(*address), add, std::move(request)));
}

PyObject* add_list_element(PyObject* self, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&] { return change_list(self, args, kwargs, "add_list_element", true); });
}

PyObject* remove_list_element(PyObject* self, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr,
                               [&] { return change_list(self, args, kwargs, "remove_list_element", false); });
}

constexpr int call = method_call;

const PyMethodDef table[] = {
    {"create_object", method<&create_object>(), call,
     "create_object($self, address, object_specifier, initial_values=None)\n--\n\n"
     "Create an object on a remote device.\n\n"
     "`object_specifier` accepts either an `ObjectType` (server picks instance)\n"
     "or an `ObjectIdentifier` (specific instance).\n"
     "`initial_values` is an optional list of `(PropertyIdentifier, PropertyValue, priority, array_index)` tuples."},
    {"delete_object", method<&delete_object>(), call,
     "delete_object($self, address, object_id)\n--\n\n"
     "Delete an object on a remote device."},
    {"add_list_element", method<&add_list_element>(), call,
     "add_list_element($self, address, object_id, property_id, list_of_elements, array_index=None)\n--\n\n"
     "Add elements to a list property."},
    {"remove_list_element", method<&remove_list_element>(), call,
     "remove_list_element($self, address, object_id, property_id, list_of_elements, array_index=None)\n--\n\n"
     "Remove elements from a list property."},
};

}  // namespace

MethodTable object_methods() { return table; }

}  // namespace varno::py
