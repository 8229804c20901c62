/*
 * Gives the core enumerations their Python classes from one template. EnumClass<E> builds the
 * class in slot(), and add() puts it in the module and then writes the named constants into its
 * dictionary. enum_to_py and enum_from_py carry values between the core and Python through that
 * same slot, so a class has a single type object for both directions. The macro lists tie each
 * enumeration to its names and to its template instantiations.
 */
#include "types/enums.hpp"

#include "binding/method.hpp"
#include "binding/classes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

namespace varno::py {
namespace {

// One named value. The number is held in 32 bits whatever the enumeration's own width, and
// register_constants narrows it back to Raw.
struct Constant {
    const char* name;
    std::uint32_t value;
};

// Turns one entry of a core name list into an initializer: ANALOG_INPUT with the value 0 becomes
// Constant{"ANALOG_INPUT", 0}. The trailing comma lets the entries follow one another in the
// array, and T is ignored.
#define VARNO_PY_CONSTANT(T, NAME, VALUE) Constant{#NAME, VALUE},

// The named values of each class, straight from the core enumeration's list.
template <class E>
struct Constants;
// LIST is itself a macro that applies its first argument to its entries; the `_` fills the
// parameter T, which VARNO_PY_CONSTANT does not use.
#define VARNO_PY_CONSTANTS(Type, LIST)                                 \
    template <>                                                        \
    struct Constants<bacnet::Type> {                                   \
        static constexpr Constant rows[] = {LIST(VARNO_PY_CONSTANT, _)}; \
    };
// An enumeration missing here fails to compile once its register_constants is instantiated,
// because the primary Constants template has no definition.
VARNO_PY_CONSTANTS(ObjectType, BACNET_OBJECT_TYPE_NAMES)
VARNO_PY_CONSTANTS(PropertyIdentifier, BACNET_PROPERTY_IDENTIFIER_NAMES)
VARNO_PY_CONSTANTS(ErrorClass, BACNET_ERROR_CLASS_NAMES)
VARNO_PY_CONSTANTS(ErrorCode, BACNET_ERROR_CODE_NAMES)
VARNO_PY_CONSTANTS(AuditOperation, BACNET_AUDIT_OPERATION_NAMES)
VARNO_PY_CONSTANTS(EnableDisable, BACNET_ENABLE_DISABLE_NAMES)
VARNO_PY_CONSTANTS(ReinitializedState, BACNET_REINITIALIZED_STATE_NAMES)
VARNO_PY_CONSTANTS(Segmentation, BACNET_SEGMENTATION_NAMES)
VARNO_PY_CONSTANTS(LifeSafetyOperation, BACNET_LIFE_SAFETY_OPERATION_NAMES)
VARNO_PY_CONSTANTS(EventState, BACNET_EVENT_STATE_NAMES)
VARNO_PY_CONSTANTS(EnrollmentSummaryEventStateFilter, BACNET_ENROLLMENT_SUMMARY_EVENT_STATE_FILTER_NAMES)
VARNO_PY_CONSTANTS(EventType, BACNET_EVENT_TYPE_NAMES)
VARNO_PY_CONSTANTS(MessagePriority, BACNET_MESSAGE_PRIORITY_NAMES)
#undef VARNO_PY_CONSTANTS
#undef VARNO_PY_CONSTANT

/// "builtins.ObjectType" and the like, made at compile time.
template <class E>
constexpr auto builtins_name = [] {
    constexpr std::string_view prefix = "builtins.";
    // The extra element stays zero and ends the C string: for ObjectType that is 9 + 10 + 1 = 20
    // characters. As a variable template the array has static storage, so the type spec can keep a
    // pointer to it.
    std::array<char, prefix.size() + E::type_name.size() + 1> text{};
    std::ranges::copy(prefix, text.begin());
    std::ranges::copy(E::type_name, text.begin() + prefix.size());
    return text;
}();

/// The Python class of one enumeration.
template <class E>
struct EnumClass {
    using Raw = typename E::underlying_type;

    // There is one flag for each E, since this is a static member of a template.
    static inline bool constants_registered = false;

    struct RawArg {
        Raw value = 0;
    };

    // The number is not looked up among the named constants, so an unnamed one is accepted too.
    // The result is a new instance, so Python code has to compare it with `==` and not with `is`.
    static PyObject* from_raw(PyObject*, RawArg& a) { return box(slot().get(), E{a.value}); }

    static constexpr auto from_raw_method =
        method("from_raw", &from_raw, "Create from a raw integer value.", arg<&RawArg::value>("value"));

    static PyObject* to_raw(PyObject* self, PyObject*) { return PyLong_FromUnsignedLong(unbox<E>(self).value); }

    static PyObject* repr(PyObject* self) {
        return boundary<PyObject*>(nullptr, [&] {
            const std::string text = fmt::format("{}.{}", E::type_name, unbox<E>(self));
            return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
        });
    }

    // Built from the same number that equal() compares, so equal instances share a hash.
    static Py_hash_t hash(PyObject* self) { return static_cast<Py_hash_t>(unbox<E>(self).value); }

    // Unboxes both sides without testing their types; the caller must have made sure that both are
    // instances of this class.
    static bool equal(PyObject* a, PyObject* b) { return unbox<E>(a) == unbox<E>(b); }

    static PyObject* richcompare(PyObject* self, PyObject* other, int op) {
        return compare_values(self, other, op, &equal);
    }

    // The type spec points to the slots and these to the method table, so the three are static and
    // outlive the call. Later calls return the same class_slot.
    static ClassSlot& slot() {
        static PyMethodDef methods[] = {
            static_def<from_raw_method>(),
            {"to_raw", &to_raw, METH_NOARGS, "to_raw($self)\n--\n\nGet the raw integer value."},
            {nullptr, nullptr, 0, nullptr},
        };
        static PyType_Slot slots[] = {
            {Py_tp_repr, reinterpret_cast<void*>(&repr)},
            {Py_tp_hash, reinterpret_cast<void*>(&hash)},
            {Py_tp_richcompare, reinterpret_cast<void*>(&richcompare)},
            {Py_tp_methods, methods},
            {0, nullptr},
        };
        static PyType_Spec type_spec = {
            builtins_name<E>.data(),
            sizeof(PyEnumeration<E>),
            0,
            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
            slots,
        };
        static ClassSlot class_slot{type_spec};
        return class_slot;
    }

    /// Sets the class constants, once per process: each named value becomes a
    /// class attribute holding an instance made at this point. The class is
    /// immutable to Python, so they go straight into its dictionary.
    static bool register_constants(PyObject* cls) {
        // A repeated module initialization finds the same class with its constants in place and
        // leaves it alone.
        if (constants_registered) return true;
        auto* type = reinterpret_cast<PyTypeObject*>(cls);
        for (const Constant& row : Constants<E>::rows) {
            const PyRef instance = PyRef::steal(box(type, E{static_cast<Raw>(row.value)}));
            // PyDict_SetItemString takes its own reference, so `instance` may drop its one at the
            // end of the pass.
            if (!instance || PyDict_SetItemString(type->tp_dict, row.name, instance.get()) < 0) {
                // Some rows may already be in the dictionary, so the type's cached lookups are
                // invalidated on failure too. The flag stays false, and another attempt starts
                // again from the first row.
                PyType_Modified(type);
                return false;
            }
        }
        // Writing to tp_dict directly bypasses the type's attribute cache; without this call a
        // lookup could still miss the new names.
        PyType_Modified(type);
        constants_registered = true;
        return true;
    }

    /// Adds the class, reads it back from the module and registers its
    /// constants on it.
    static bool add(PyObject* module) {
        if (!add_class(module, slot())) return false;
        const PyRef cls = PyRef::steal(PyObject_GetAttrString(module, slot().name()));
        if (!cls) return false;
        // register_constants casts the object to a type and writes to its dictionary, so the
        // attribute must be this very class and not something else stored under its name.
        if (cls.get() != reinterpret_cast<PyObject*>(slot().get())) {
            PyErr_Format(PyExc_TypeError, "module attribute '%s' is not the enumeration class", slot().name());
            return false;
        }
        return register_constants(cls.get());
    }
};

}  // namespace

template <PythonEnumeration E>
PyObject* enum_to_py(E value) {
    return boundary<PyObject*>(nullptr, [&] { return box(EnumClass<E>::slot().get(), value); });
}

template <PythonEnumeration E>
std::optional<E> enum_from_py(PyObject* object, const char* name) {
    PyTypeObject* type = EnumClass<E>::slot().get();
    if (!type) return std::nullopt;
    // An exact type test is enough, as the class lacks Py_TPFLAGS_BASETYPE and cannot be
    // subclassed.
    if (!Py_IS_TYPE(object, type)) {
        raise_wrong_type(name, EnumClass<E>::slot().name(), object);
        return std::nullopt;
    }
    return unbox<E>(object);
}

// The two function templates are defined in this source file, so other files can link against them
// just for the types instantiated here.
#define VARNO_PY_INSTANTIATE(Type)                                       \
    template PyObject* enum_to_py<bacnet::Type>(bacnet::Type);           \
    template std::optional<bacnet::Type> enum_from_py<bacnet::Type>(PyObject*, const char*);
VARNO_PY_INSTANTIATE(ObjectType)
VARNO_PY_INSTANTIATE(PropertyIdentifier)
VARNO_PY_INSTANTIATE(ErrorClass)
VARNO_PY_INSTANTIATE(ErrorCode)
VARNO_PY_INSTANTIATE(AuditOperation)
VARNO_PY_INSTANTIATE(EnableDisable)
VARNO_PY_INSTANTIATE(ReinitializedState)
VARNO_PY_INSTANTIATE(Segmentation)
VARNO_PY_INSTANTIATE(LifeSafetyOperation)
VARNO_PY_INSTANTIATE(EventState)
VARNO_PY_INSTANTIATE(EnrollmentSummaryEventStateFilter)
VARNO_PY_INSTANTIATE(EventType)
VARNO_PY_INSTANTIATE(MessagePriority)
#undef VARNO_PY_INSTANTIATE

bool register_enums(PyObject* module) {
    // The chain stops at the first failure and leaves the classes before it in the module. A new
    // enumeration needs an entry here, in the constants and instantiation lists above, and in the
    // PythonEnumeration concept.
    return EnumClass<bacnet::ObjectType>::add(module) && EnumClass<bacnet::PropertyIdentifier>::add(module) &&
           EnumClass<bacnet::ErrorClass>::add(module) && EnumClass<bacnet::ErrorCode>::add(module) &&
           EnumClass<bacnet::AuditOperation>::add(module) && EnumClass<bacnet::EnableDisable>::add(module) &&
           EnumClass<bacnet::ReinitializedState>::add(module) && EnumClass<bacnet::Segmentation>::add(module) &&
           EnumClass<bacnet::LifeSafetyOperation>::add(module) && EnumClass<bacnet::EventState>::add(module) &&
           EnumClass<bacnet::EnrollmentSummaryEventStateFilter>::add(module) &&
           EnumClass<bacnet::EventType>::add(module) && EnumClass<bacnet::MessagePriority>::add(module);
}

}  // namespace varno::py
