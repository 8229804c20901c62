/*
 * Makes the core object identifier usable from Python as an immutable, hashable value. Python code
 * builds one through object_identifier_make, which binds the arguments and lets the core's
 * create() judge them, while C++ code boxes an existing identifier with object_identifier_to_py.
 * object_identifier_from_py goes the other way and copies the value out. One constructor signature
 * serves both the argument binding and the class documentation, so the two agree.
 */
#include "types/object_identifier.hpp"

#include "binding/method.hpp"
#include "types/enums.hpp"

#include <fmt/format.h>


namespace varno::py {
namespace {

using bacnet::ObjectIdentifier;

constexpr auto object_identifier_constructor =
    signature<ObjectIdentifier>("ObjectIdentifier", arg<&ObjectIdentifier::object_type>("object_type"),
                                arg<&ObjectIdentifier::instance>("instance"));

PyObject* object_identifier_make(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // The explicit return type is needed because the returns mix nullptr with a PyObject*.
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        ObjectIdentifier given;
        if (!object_identifier_constructor.bind(args, kwargs, given)) return nullptr;
        // `given` holds the arguments as bound; create() checks the pair and may refuse it, and
        // its message then becomes a ValueError.
        const auto id = ObjectIdentifier::create(given.object_type, given.instance);
        if (!id) {
            PyErr_SetString(PyExc_ValueError, id.error().message().c_str());
            return nullptr;
        }
        // `type` is the class Python was asked to instantiate; without Py_TPFLAGS_BASETYPE there
        // is no subclass it could be.
        return box(type, *id);
    });
}

PyObject* get_object_type(PyObject* self, void*) { return enum_to_py(unbox<ObjectIdentifier>(self).object_type); }

PyObject* get_instance(PyObject* self, void*) { return PyLong_FromUnsignedLong(unbox<ObjectIdentifier>(self).instance); }

PyObject* object_identifier_repr(PyObject* self) {
    return boundary<PyObject*>(nullptr, [&] {
        const ObjectIdentifier& id = unbox<ObjectIdentifier>(self);
        const std::string text = fmt::format("ObjectIdentifier({}, {})", id.object_type, id.instance);
        return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    });
}

// Instance in the low 22 bits, the whole object type above them: at most 54
// bits, so never negative and never -1.
Py_hash_t hash(PyObject* self) {
    const ObjectIdentifier& id = unbox<ObjectIdentifier>(self);
    // Type 8 with instance 5 gives 5 | (8 << 22) = 33554437. The type is widened to 64 bits before
    // the shift so that its high bits are kept.
    return static_cast<Py_hash_t>(std::uint64_t{id.instance} | (std::uint64_t{id.object_type.value} << 22));
}

// Expects two ObjectIdentifier objects; the types are not tested here.
bool equal(PyObject* a, PyObject* b) { return unbox<ObjectIdentifier>(a) == unbox<ObjectIdentifier>(b); }

PyObject* richcompare(PyObject* self, PyObject* other, int op) { return compare_values(self, other, op, &equal); }

PyGetSetDef object_identifier_getset[] = {
    {"object_type", &get_object_type, nullptr, "The object type.", nullptr},
    {"instance", &get_instance, nullptr, "The instance number.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot object_identifier_slots[] = {
    {Py_tp_doc, nullptr},  // filled in by object_identifier_class()
    {Py_tp_new, reinterpret_cast<void*>(&object_identifier_make)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&boxed_dealloc<ObjectIdentifier>)},
    {Py_tp_repr, reinterpret_cast<void*>(&object_identifier_repr)},
    {Py_tp_hash, reinterpret_cast<void*>(&hash)},
    {Py_tp_richcompare, reinterpret_cast<void*>(&richcompare)},
    {Py_tp_getset, object_identifier_getset},
    {0, nullptr},
};

constexpr const char* object_identifier_doc =
    "BACnet Object Identifier (type + instance).\n"
    "\n"
    "Usage: `ObjectIdentifier(ObjectType.ANALOG_INPUT, 1)`";

// Unlike the enumeration classes, this one can be called from Python, so it omits the flag against
// instantiation and has a Py_tp_new slot.
PyType_Spec object_identifier_type_spec = {
    "builtins.ObjectIdentifier", sizeof(PyObjectIdentifier), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, object_identifier_slots,
};

}  // namespace

ClassSlot& object_identifier_class() {
    static ClassSlot slot = [] {
        // The documentation slot starts out null and has to be filled before the ClassSlot is made
        // from the spec. The initializer of a local static runs once, so the table is filled a
        // single time.
        fill_slots(object_identifier_slots, class_doc(object_identifier_constructor, object_identifier_doc));
        return ClassSlot{object_identifier_type_spec};
    }();
    return slot;
}

PyObject* object_identifier_to_py(const bacnet::ObjectIdentifier& id) {
    return box(object_identifier_class().get(), id);
}

std::optional<bacnet::ObjectIdentifier> object_identifier_from_py(PyObject* object, const char* name) {
    PyTypeObject* type = object_identifier_class().get();
    if (!type) return std::nullopt;
    if (!Py_IS_TYPE(object, type)) {
        raise_wrong_type(name, "ObjectIdentifier", object);
        return std::nullopt;
    }
    // Returns a copy, so the result stays valid after `object` is gone.
    return unbox<ObjectIdentifier>(object);
}

}  // namespace varno::py
