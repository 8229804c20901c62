/*
 * Turns Python sequences of tuples into read and write specifications, and the results of an
 * acknowledgement back into lists and dicts. Both request kinds run through convert, which walks
 * the nested sequences and checks their shape, while a lambda from each entry point converts the
 * inner tuples. The first fault ends the walk with no partial result. Finished specifications hold
 * C++ values alone, with written values already encoded. On the way back, a value that fails to
 * decode is handed over as its octets, so one odd element does not cost the caller the others.
 */
#include "types/rpm_wpm.hpp"

#include "binding/args.hpp"
#include "errors.hpp"
#include "types/enums.hpp"
#include "types/object_identifier.hpp"
#include "types/property_value.hpp"

#include "bacnet/encoding/application_value.hpp"

namespace varno::py {
namespace {

constexpr const char* read_shape = "a sequence of (ObjectIdentifier, [(PropertyIdentifier, int | None)]) tuples";
constexpr const char* write_shape =
    "a sequence of (ObjectIdentifier, [(PropertyIdentifier, PropertyValue, int | None, int | None)]) tuples";

// The items of a sequence that is not a str, or null with TypeError set.
PyRef items_of(PyObject* sequence, const char* name, const char* shape) {
    // str and bytes both pass PySequence_Check, so they are turned away by hand; sets, dicts and
    // generators fail that check.
    if (PyUnicode_Check(sequence) || PyBytes_Check(sequence) || !PySequence_Check(sequence)) {
        raise_wrong_type(name, shape, sequence);
        return {};
    }
    // A list or tuple comes back as itself and another sequence as a new list, which is what lets
    // callers use the unchecked GET_SIZE and GET_ITEM macros. An error raised while copying is
    // replaced by the TypeError that states the shape.
    PyRef fast = PyRef::steal(PySequence_Fast(sequence, "expected a sequence"));
    if (!fast) {
        PyErr_Clear();
        raise_wrong_type(name, shape, sequence);
    }
    return fast;
}

bool is_tuple_of(PyObject* item, Py_ssize_t size) { return PyTuple_Check(item) && PyTuple_GET_SIZE(item) == size; }

// Walks the outer sequence: `inner(object_id, item)` converts each inner
// tuple of one object's sequence.
template <class Spec, class Inner>
std::optional<std::vector<Spec>> convert(PyObject* specs, const char* name, const char* shape, Py_ssize_t arity,
                                         Inner inner) {
    // With arity 2, [(oid, [(p, None), (q, 3)])] gives one Spec for oid after two calls of inner.
    // An empty outer sequence gives an empty vector rather than an error, and an empty inner
    // sequence still gives a Spec for its object.
    PyRef outer = items_of(specs, name, shape);
    if (!outer) return std::nullopt;
    std::vector<Spec> converted;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(outer.get()); ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(outer.get(), i);
        if (!is_tuple_of(item, 2)) {
            // The error is raised for the whole argument, not the item at fault, because the shape
            // text describes the whole argument.
            raise_wrong_type(name, shape, specs);
            return std::nullopt;
        }
        // Tested ahead of the conversion so that a wrong class is reported with the full shape;
        // subclasses pass.
        if (!PyObject_TypeCheck(PyTuple_GET_ITEM(item, 0), object_identifier_class().get())) {
            raise_wrong_type(name, shape, specs);
            return std::nullopt;
        }
        auto object = object_identifier_from_py(PyTuple_GET_ITEM(item, 0), name);
        if (!object) return std::nullopt;
        PyRef elements = items_of(PyTuple_GET_ITEM(item, 1), name, shape);
        if (!elements) return std::nullopt;
        Spec spec{*object, {}};
        for (Py_ssize_t j = 0; j < PySequence_Fast_GET_SIZE(elements.get()); ++j) {
            PyObject* element = PySequence_Fast_GET_ITEM(elements.get(), j);
            if (!is_tuple_of(element, arity)) {
                raise_wrong_type(name, shape, specs);
                return std::nullopt;
            }
            if (!inner(spec, element)) return std::nullopt;
        }
        converted.push_back(std::move(spec));
    }
    return converted;
}

// Converts one enumeration member, replacing whatever error enum_from_py left with the one that
// states the expected shape.
std::optional<bacnet::PropertyIdentifier> property_of(PyObject* object, const char* name, const char* shape,
                                                      PyObject* specs) {
    auto property = enum_from_py<bacnet::PropertyIdentifier>(object, name);
    if (!property) {
        PyErr_Clear();
        raise_wrong_type(name, shape, specs);
    }
    return property;
}

}  // namespace

std::optional<std::vector<bacnet::ReadAccessSpecification>> py_to_rpm_specs(PyObject* specs, const char* name) {
    return convert<bacnet::ReadAccessSpecification>(
        specs, name, read_shape, 2, [&](bacnet::ReadAccessSpecification& spec, PyObject* element) {
            auto property = property_of(PyTuple_GET_ITEM(element, 0), name, read_shape, specs);
            if (!property) return false;
            // The index starts out empty and is filled in place by to_optional_unsigned, which
            // reports failure through its return value.
            bacnet::PropertyReference reference{*property, std::nullopt};
            if (!to_optional_unsigned(PyTuple_GET_ITEM(element, 1), name, reference.array_index)) return false;
            spec.property_references.push_back(reference);
            return true;
        });
}

std::optional<std::vector<bacnet::WriteAccessSpecification>> py_to_wpm_specs(PyObject* specs, const char* name) {
    return convert<bacnet::WriteAccessSpecification>(
        specs, name, write_shape, 4, [&](bacnet::WriteAccessSpecification& spec, PyObject* element) {
            auto property = property_of(PyTuple_GET_ITEM(element, 0), name, write_shape, specs);
            if (!property) return false;
            // A bare Python value such as 21.5 is refused: the caller has to wrap it in a
            // PropertyValue, which fixes its application type.
            if (!PyObject_TypeCheck(PyTuple_GET_ITEM(element, 1), property_value_class().get())) {
                raise_wrong_type(name, write_shape, specs);
                return false;
            }
            const bacnet::PropertyValue* value = property_value_from_py(PyTuple_GET_ITEM(element, 1), name);
            if (!value) return false;
            bacnet::BACnetPropertyValue written{*property, std::nullopt, {}, std::nullopt};
            // Priority comes before the array index in the tuple. Both are an int or None, so a
            // swap here would pass the shape checks and go unnoticed.
            if (!to_optional_unsigned(PyTuple_GET_ITEM(element, 2), name, written.priority)) return false;
            if (!to_optional_unsigned(PyTuple_GET_ITEM(element, 3), name, written.array_index)) return false;
            // A value that cannot be encoded is refused here rather than sent cut short.
            auto octets = bacnet::encoded_property_value(*value);
            if (!octets) {
                to_py_err(std::move(octets.error())).raise();
                return false;
            }
            // The specification owns these octets, so it no longer depends on the PropertyValue
            // object.
            written.value = std::move(*octets);
            spec.property_values.push_back(std::move(written));
            return true;
        });
}

bacnet::Result<bacnet::PropertyValue> whole_value(std::span<const std::uint8_t> octets) {
    return bacnet::decode_whole_property_value(octets);
}

PyObject* rpm_ack_to_py(const std::vector<bacnet::ReadAccessResult>& results) {
    // Every early return below relies on PyRef to drop what has been built so far.
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const auto& result : results) {
        PyRef object = PyRef::steal(PyDict_New());
        PyRef object_id = PyRef::steal(object_identifier_to_py(result.object_id));
        PyRef elements = PyRef::steal(PyList_New(0));
        if (!object || !object_id || !elements) return nullptr;
        for (const auto& element : result.results) {
            PyRef entry = PyRef::steal(PyDict_New());
            PyRef property = PyRef::steal(enum_to_py(element.property_id));
            PyRef index = element.array_index ? PyRef::steal(PyLong_FromUnsignedLong(*element.array_index))
                                              : PyRef::borrow(Py_None);
            // Value and error both start as None, so each entry has all four keys whichever of the
            // two the result carries.
            PyRef value = PyRef::borrow(Py_None);
            PyRef error = PyRef::borrow(Py_None);
            if (element.value) {
                auto decoded = whole_value(*element.value);
                value = decoded ? PyRef::steal(property_value_wrap(std::move(*decoded)))
                                : PyRef::steal(octets_to_py(*element.value));
            } else if (element.error) {
                PyRef error_class = PyRef::steal(enum_to_py(element.error->error_class));
                PyRef error_code = PyRef::steal(enum_to_py(element.error->error_code));
                // Tested before the pack, since PyTuple_Pack needs real objects for both items.
                if (!error_class || !error_code) return nullptr;
                error = PyRef::steal(PyTuple_Pack(2, error_class.get(), error_code.get()));
            }
            // One test covers every conversion above, including a failed wrap, a failed
            // octets_to_py and a failed pack.
            if (!entry || !property || !index || !value || !error) return nullptr;
            // Neither the dict nor the list steals a reference; each takes its own, and the PyRefs
            // drop theirs at the end of the pass.
            if (PyDict_SetItemString(entry.get(), "property_id", property.get()) < 0 ||
                PyDict_SetItemString(entry.get(), "array_index", index.get()) < 0 ||
                PyDict_SetItemString(entry.get(), "value", value.get()) < 0 ||
                PyDict_SetItemString(entry.get(), "error", error.get()) < 0 ||
                PyList_Append(elements.get(), entry.get()) < 0) {
                return nullptr;
            }
        }
        if (PyDict_SetItemString(object.get(), "object_id", object_id.get()) < 0 ||
            PyDict_SetItemString(object.get(), "results", elements.get()) < 0 ||
            PyList_Append(list.get(), object.get()) < 0) {
            return nullptr;
        }
    }
    return list.release();
}

}  // namespace varno::py
