/*
 * Makes each Python class and the panic exception once per process, registers names in a module,
 * compares values and turns C++ exceptions into Python errors. Class and exception sit in atomic
 * pointers: the first thread to publish wins, and the others drop their copy and share that
 * object. raise_current_exception falls back to raise_panic for what has no closer Python form.
 * Failures are left as the pending Python error.
 */
#include "classes.hpp"

#include <cstring>
#include <exception>
#include <string>
#include <system_error>

namespace varno::py {

PyTypeObject* ClassSlot::get(PyObject* module) {
    if (PyTypeObject* existing = type_.load(std::memory_order_acquire)) return existing;
    PyObject* made = PyType_FromModuleAndSpec(module, &type_spec_, nullptr);
    if (!made) return nullptr;
    auto* type = reinterpret_cast<PyTypeObject*>(made);
    // This points into the spec's own string, which must therefore live as long as the class.
    type->tp_name = name();
    // Another thread may have won while the lock was let go during creation:
    // keep its class and drop this one.
    PyTypeObject* expected = nullptr;
    if (!type_.compare_exchange_strong(expected, type, std::memory_order_acq_rel)) {
        Py_DECREF(made);
        return expected;
    }
    return type;  // the slot keeps this reference for the life of the process
}

const char* ClassSlot::name() const noexcept {
    // "builtins.Name" gives "Name"; a name without a dot comes back whole.
    const char* dot = std::strrchr(type_spec_.name, '.');
    return dot ? dot + 1 : type_spec_.name;
}

bool module_add(PyObject* module, const char* name, PyObject* object) {
    PyObject* dict = PyModule_GetDict(module);
    if (!dict) return false;
    const PyRef key = PyRef::steal(PyUnicode_FromString("__all__"));
    if (!key) return false;
    PyObject* all = PyDict_GetItemWithError(dict, key.get());
    // Null means a missing key or a failed lookup; only the pending error tells them apart.
    if (!all && PyErr_Occurred()) return false;
    PyRef made;
    if (!all) {
        made = PyRef::steal(PyList_New(0));
        if (!made || PyDict_SetItem(dict, key.get(), made.get()) < 0) return false;
        all = made.get();
    }
    if (!PyList_Check(all)) {
        PyErr_SetString(PyExc_TypeError, "`__all__` must be a list");
        return false;
    }
    const PyRef text = PyRef::steal(PyUnicode_FromString(name));
    if (!text || PyList_Append(all, text.get()) < 0) return false;
    return PyModule_AddObjectRef(module, name, object) == 0;
}

bool add_class(PyObject* module, ClassSlot& slot) {
    PyTypeObject* type = slot.get(module);
    return type && module_add(module, slot.name(), reinterpret_cast<PyObject*>(type));
}

PyObject* compare_values(PyObject* self, PyObject* other, int op, bool (*equal)(PyObject*, PyObject*)) {
    if (op == Py_EQ) {
        if (!Py_IS_TYPE(other, Py_TYPE(self))) Py_RETURN_NOTIMPLEMENTED;
        return PyBool_FromLong(equal(self, other));
    }
    if (op == Py_NE) {
        // The full `==` includes the reflected call and the identity fallback: when the other
        // class declines too, `==` is False and `!=` is True.
        const PyRef same = PyRef::steal(PyObject_RichCompare(self, other, Py_EQ));
        if (!same) return nullptr;
        const int truth = PyObject_IsTrue(same.get());
        if (truth < 0) return nullptr;
        return PyBool_FromLong(!truth);
    }
    Py_RETURN_NOTIMPLEMENTED;
}

namespace {

std::atomic<PyObject*> panic_type{nullptr};

PyObject* panic_exception() {
    if (PyObject* existing = panic_type.load(std::memory_order_acquire)) return existing;
    PyObject* made = PyErr_NewException("varno_bacnet.PanicException", PyExc_BaseException, nullptr);
    if (!made) return nullptr;
    PyObject* expected = nullptr;
    if (!panic_type.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
        Py_DECREF(made);
        return expected;
    }
    return made;
}

}  // namespace

void raise_panic(std::string_view message) {
    PyObject* type = panic_exception();
    if (!type) {
        // The failed creation left an error pending; it gives way to a SystemError that carries
        // the message.
        PyErr_Clear();
        type = PyExc_SystemError;
    }
    const PyRef text = PyRef::steal(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
    // When the message is not valid UTF-8, the decoding error stays pending instead.
    if (text) PyErr_SetObject(type, text.get());
}

void raise_current_exception() noexcept {
    try {
        // Rethrowing sorts the exception by type, so this must run while one is being handled:
        // otherwise `throw;` terminates. The handlers for bad_alloc and system_error must precede
        // that of their base, std::exception.
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::system_error& e) {
        // What the system refused (descriptors run out, say): OSError with
        // its errno, and the message naming what asked.
        if (e.code().category() != std::system_category() && e.code().category() != std::generic_category()) {
            raise_panic(e.what());
            return;
        }
        // The tuple becomes OSError's arguments, so Python picks the subclass by errno: EACCES
        // gives PermissionError.
        const PyRef error = PyRef::steal(Py_BuildValue("(is)", e.code().value(), e.what()));
        if (error) PyErr_SetObject(PyExc_OSError, error.get());
    } catch (const std::exception& e) {
        raise_panic(e.what());
    } catch (...) {
        raise_panic("unknown C++ exception");
    }
}

}  // namespace varno::py
