/*
 * Turns failures of the BACnet stack into Python exceptions in two steps. to_py_err describes an
 * error as a plain PyErr without touching Python, and PyErr::raise later builds the instance and
 * sets it, with the interpreter lock held. Both raise and register_errors get the module's own
 * classes from one table of slots, filled on first use, so the class that is raised is the same
 * object that the module exports. The order of that table must match the first five values of
 * PyErr::Class.
 */
#include "errors.hpp"

#include "binding/classes.hpp"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cstring>

namespace varno::py {
namespace {

// A class's dotted name and the class itself once made; the slot keeps that reference for good.
struct ExceptionSlot {
    const char* qualified_name;
    std::atomic<PyObject*> type{nullptr};
};

// Indexed by PyErr::Class; each made once per process and kept.
std::array<ExceptionSlot, 5> exception_slots{{
    {"varno_bacnet.BacnetError"},
    {"varno_bacnet.BacnetProtocolError"},
    {"varno_bacnet.BacnetTimeoutError"},
    {"varno_bacnet.BacnetRejectError"},
    {"varno_bacnet.BacnetAbortError"},
}};

PyObject* module_exception(std::size_t index) {
    ExceptionSlot& slot = exception_slots[index];
    // The acquire load pairs with the exchange below, so a class seen here is fully built.
    if (PyObject* existing = slot.type.load(std::memory_order_acquire)) return existing;
    // Slot 0 derives from Exception and the others from slot 0, so the recursion is one level deep
    // and `except BacnetError` catches all five.
    PyObject* base = index == 0 ? PyExc_Exception : module_exception(0);
    if (!base) return nullptr;
    PyObject* made = PyErr_NewException(slot.qualified_name, base, nullptr);
    if (!made) {
        // The original error is dropped and replaced by the one that raise_panic sets.
        PyErr_Clear();
        raise_panic("Failed to initialize new exception type.");
        return nullptr;
    }
    PyObject* expected = nullptr;
    // Creating a class can let another thread run and fill the slot first. Then `expected` holds
    // that thread's class, and the one made here is released.
    if (!slot.type.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
        Py_DECREF(made);
        return expected;
    }
    return made;
}

void set_attribute(PyObject* instance, const char* name, std::uint32_t value) {
    const PyRef number = PyRef::steal(PyLong_FromUnsignedLong(value));
    // A failure is cleared, so the exception is still raised, only without this attribute.
    if (!number || PyObject_SetAttrString(instance, name, number.get()) < 0) PyErr_Clear();
}

}  // namespace

PyObject* exception_type(PyErr::Class exception_class) {
    switch (exception_class) {
        case PyErr::Class::Value: return PyExc_ValueError;
        case PyErr::Class::Type: return PyExc_TypeError;
        case PyErr::Class::Runtime: return PyExc_RuntimeError;
        // Only the first five enumerators get here, with values 0 to 4 that index the slots
        // directly.
        default: return module_exception(static_cast<std::size_t>(exception_class));
    }
}

PyObject* PyErr::raise() const {
    PyObject* type = exception_type(class_);
    if (!type) return nullptr;
    // The message is decoded as UTF-8; if that fails, the decoding error stays set and is what the
    // caller sees.
    const PyRef text =
        PyRef::steal(PyUnicode_FromStringAndSize(message_.data(), static_cast<Py_ssize_t>(message_.size())));
    if (!text) return nullptr;
    const PyRef instance = PyRef::steal(PyObject_CallOneArg(type, text.get()));
    if (!instance) return nullptr;
    switch (class_) {
        case Class::Protocol:
            set_attribute(instance.get(), "error_class", first_);
            set_attribute(instance.get(), "error_code", second_);
            break;
        case Class::Reject:
        case Class::Abort: set_attribute(instance.get(), "reason", first_); break;
        default: break;
    }
    // Takes its own references, so the instance may be released on return.
    PyErr_SetObject(type, instance.get());
    return nullptr;
}

PyErr to_py_err(bacnet::Error error) {
    using E = bacnet::Error;
    // Class 2 with code 31 gives "BACnet error: class=2 code=31", and the same two numbers become
    // error_class and error_code.
    if (const auto* p = error.as<E::Protocol>()) {
        return {PyErr::Class::Protocol, fmt::format("BACnet error: class={} code={}", p->error_class, p->error_code),
                p->error_class, p->error_code};
    }
    if (const auto* r = error.as<E::Reject>()) {
        return {PyErr::Class::Reject, fmt::format("BACnet reject: reason={}", r->reason.value), r->reason.value};
    }
    if (const auto* a = error.as<E::Abort>()) {
        return {PyErr::Class::Abort, fmt::format("BACnet abort: reason={}", a->reason.value), a->reason.value};
    }
    // Timeout has no numbers to carry, so it is told by its kind and keeps the error's own text.
    if (error.kind() == bacnet::ErrorKind::Timeout) return {PyErr::Class::Timeout, error.message()};
    return {PyErr::Class::Bacnet, error.message()};
}

bool register_errors(PyObject* module) {
    // BacnetError, BacnetProtocolError, BacnetTimeoutError, BacnetRejectError,
    // BacnetAbortError: the order of the slots.
    for (std::size_t i = 0; i < exception_slots.size(); ++i) {
        PyObject* type = module_exception(i);
        if (!type) return false;
        // Skips to just after the dot, so "varno_bacnet.BacnetError" is added as "BacnetError".
        // Each name in the table must contain a dot.
        const char* name = std::strchr(exception_slots[i].qualified_name, '.') + 1;
        if (!module_add(module, name, type)) return false;
    }
    return true;
}

}  // namespace varno::py
