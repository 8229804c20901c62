// Building the module's classes: class objects made once per process from a
// PyType_Spec, instances holding one C++ value, the module's add
// operation, and the boundary that keeps C++ exceptions out of the
// interpreter.
#pragma once

#include "py_ref.hpp"

#include <atomic>
#include <memory>
#include <new>
#include <string_view>
#include <utility>

namespace varno::py {

/// The class object of one Python class, created from its PyType_Spec on first
/// use and then shared by every module object of the process. Its name is
/// "builtins.Name": the class's type name is the bare "Name" and its
/// `__module__` is "builtins", so nothing qualifies it.
class ClassSlot {
public:
    explicit ClassSlot(PyType_Spec& type_spec) noexcept : type_spec_(type_spec) {}
    ClassSlot(const ClassSlot&) = delete;
    ClassSlot& operator=(const ClassSlot&) = delete;

    /// The class (a borrowed reference), created if need be; null with the
    /// Python error set when creation fails. Needs the interpreter lock.
    PyTypeObject* get(PyObject* module = nullptr);
    /// The bare Python name.
    const char* name() const noexcept;

private:
    PyType_Spec& type_spec_;
    std::atomic<PyTypeObject*> type_{nullptr};
};

/// The conversion of a Python argument to a T, where T has one: a static
/// `std::optional<T> convert(PyObject* object, const char* name)` that
/// names the parameter in its error. Specialised next to T's class (the
/// builtin types in binding/method.hpp).
template <class T>
struct Converter;

/// A Python object holding one C++ value.
template <class T>
struct Boxed {
    PyObject_HEAD
    T value;
};

template <class T>
T& unbox(PyObject* object) noexcept {
    return reinterpret_cast<Boxed<T>*>(object)->value;
}

/// A new instance of `type` holding `value`, made without calling the class.
template <class T>
PyObject* box(PyTypeObject* type, T value) {
    if (!type) return nullptr;
    PyObject* object = type->tp_alloc(type, 0);
    if (!object) return nullptr;
    std::construct_at(&unbox<T>(object), std::move(value));
    return object;
}

/// tp_dealloc of a class made with `box<T>`.
template <class T>
void boxed_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    std::destroy_at(&unbox<T>(self));
    type->tp_free(self);
    Py_DECREF(type);
}

/// Appends `name` to the module's `__all__` (made first if missing), then sets
/// the attribute. False with the Python error set on failure.
bool module_add(PyObject* module, const char* name, PyObject* object);

/// `module_add` of the class in `slot`, creating it on first use.
bool add_class(PyObject* module, ClassSlot& slot);

/// The rich comparison of value classes: `==` compares with `equal` when
/// `other` is of the same class and is NotImplemented otherwise; `!=` negates
/// a full Python `==`; ordering is NotImplemented.
PyObject* compare_values(PyObject* self, PyObject* other, int op, bool (*equal)(PyObject*, PyObject*));

/// Raises the module's panic exception (a BaseException) with `message`.
void raise_panic(std::string_view message);

/// Raises the Python form of the C++ exception being handled.
void raise_current_exception() noexcept;

/// Runs `body` and turns a C++ exception it throws into a Python one,
/// returning `on_error` then. Every callback the interpreter makes into the
/// module goes through it.
template <class R, class F>
R boundary(R on_error, F&& body) noexcept {
    try {
        return std::forward<F>(body)();
    } catch (...) {
        raise_current_exception();
        return on_error;
    }
}

}  // namespace varno::py
