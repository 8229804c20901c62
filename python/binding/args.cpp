/*
 * Turns the arguments of a Python call into C++ values and back, for functions bound through the
 * CPython API. bind_arguments first sorts positional and keyword arguments into one slot per
 * parameter, and the to_ converters then take a slot's object each. A failure is an empty optional
 * or false with a Python exception pending, so the caller must return to the interpreter without
 * further conversions. Converters first raise an error without the argument's name, and
 * name_argument_error then adds it, as a message prefix or, inside a NotedArgumentErrors scope, as
 * a note.
 */
#include "args.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace varno::py {
namespace {

std::string type_name(PyObject* object) { return Py_TYPE(object)->tp_name; }

std::string plural(std::size_t n, std::string_view word) {
    return fmt::format("{} {}{}", n, word, n == 1 ? "" : "s");
}

// The depth of `NotedArgumentErrors` on this thread; conversions run with
// the interpreter lock held, on the thread of the call.
thread_local int noted_depth = 0;

/// Puts "{label}: " before the message of the pending TypeError or
/// OverflowError; other errors pass unchanged.
void prefix_error(const std::string& label) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_OverflowError)) return;
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    // Fetching clears the pending error and hands over its references. Normalising then makes
    // value a real exception object, so that str() yields its message.
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    // These own the fetched references until the function returns, which keeps type alive for the
    // PyErr_Format below.
    const PyRef type_ref = PyRef::steal(type), value_ref = PyRef::steal(value), tb_ref = PyRef::steal(traceback);
    const PyRef text = PyRef::steal(PyObject_Str(value));
    const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    if (!utf8) return;  // the error of the failed conversion is set
    // Raises a new exception of the same type; the old object and its traceback are released.
    PyErr_Format(type, "%s: %s", label.c_str(), utf8);
}

/// Attaches `note` to the pending exception; where that fails the exception
/// stays as it was.
void add_note(const std::string& note) {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (!type) return;
    PyErr_NormalizeException(&type, &value, &traceback);
    // Fetch keeps the traceback apart from the exception object, so it is attached before Python
    // code gets to see the object.
    if (traceback) PyException_SetTraceback(value, traceback);
    // Created once and kept for the life of the process.
    static PyObject* const add_note_name = PyUnicode_InternFromString("add_note");
    const PyRef text = PyRef::steal(PyUnicode_FromStringAndSize(note.data(), static_cast<Py_ssize_t>(note.size())));
    const PyRef added =
        PyRef::steal(text && add_note_name ? PyObject_CallMethodOneArg(value, add_note_name, text.get()) : nullptr);
    // Exceptions have add_note only from Python 3.11 on. On an older one the call fails, and its
    // error must be cleared before the original is put back.
    if (!added) PyErr_Clear();
    // Takes over the three references, which is why they are not wrapped in PyRef here.
    PyErr_Restore(type, value, traceback);
}

/// An integer 0 to `max`; an unnamed conversion error otherwise.
std::optional<std::uint64_t> unsigned_from(PyObject* object, std::uint64_t max) {
    // Accepts int and whatever offers __index__, so True counts as 1, while a float such as 1.0 is
    // a TypeError.
    const PyRef index = PyRef::steal(PyNumber_Index(object));
    if (!index) return std::nullopt;
    const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
    // The error return is also the legal value 2^64 - 1, so only PyErr_Occurred tells them apart.
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return std::nullopt;
        // A negative number or one above 64 bits lands here. Its error is replaced by the same
        // range message that a value above max gets: 256 with max 255 gives "256 is outside
        // 0..=255".
        PyErr_Clear();
    } else if (value <= max) {
        return value;
    }
    const PyRef text = PyRef::steal(PyObject_Str(index.get()));
    if (!text) return std::nullopt;
    PyErr_Format(PyExc_OverflowError, "%U is outside 0..=%llu", text.get(), static_cast<unsigned long long>(max));
    return std::nullopt;
}

}  // namespace

// Fills out in the order of p.names, so it needs a slot for each name. The references are borrowed
// from args and kwargs and hold only as long as those do. An optional parameter that was not given
// stays null. On false an exception is set and out may be partly filled.
bool bind_arguments(const Parameters& p, PyObject* args, PyObject* kwargs, std::span<PyObject*> out) {
    const std::size_t given = args ? static_cast<std::size_t>(PyTuple_GET_SIZE(args)) : 0;
    std::ranges::fill(out, nullptr);
    if (given > p.positional) {
        const std::string takes =
            p.required == p.positional ? plural(p.positional, "positional argument")
                                       : fmt::format("from {} to {} positional arguments", p.required, p.positional);
        PyErr_Format(PyExc_TypeError, "%s() takes %s but %zu %s given", std::string(p.function).c_str(),
                     takes.c_str(), given, given == 1 ? "was" : "were");
        return false;
    }
    for (std::size_t i = 0; i < given; ++i) out[i] = PyTuple_GET_ITEM(args, static_cast<Py_ssize_t>(i));
    if (kwargs) {
        PyObject *key = nullptr, *value = nullptr;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            if (!PyUnicode_Check(key)) {
                PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", std::string(p.function).c_str());
                return false;
            }
            std::size_t i = 0;
            while (i < p.names.size() && PyUnicode_CompareWithASCIIString(key, p.names[i]) != 0) ++i;
            if (i == p.names.size()) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                             std::string(p.function).c_str(), key);
                return false;
            }
            // Dictionary keys are unique, so a filled slot means the argument was already passed
            // by position.
            if (out[i]) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'",
                             std::string(p.function).c_str(), p.names[i]);
                return false;
            }
            out[i] = value;
        }
    }
    std::vector<const char*> missing;
    // Required parameters come first in names, so checking the first p.required slots is enough.
    for (std::size_t i = 0; i < p.required; ++i) {
        if (!out[i]) missing.push_back(p.names[i]);
    }
    if (!missing.empty()) {
        std::string list;
        for (std::size_t i = 0; i < missing.size(); ++i) {
            // Two names give "'a' and 'b'"; three give "'a', 'b', and 'c'", with a comma before
            // the last.
            if (i != 0) list += i + 1 == missing.size() ? (missing.size() > 2 ? ", and " : " and ") : ", ";
            list += fmt::format("'{}'", missing[i]);
        }
        PyErr_Format(PyExc_TypeError, "%s() missing %s: %s", std::string(p.function).c_str(),
                     plural(missing.size(), "required argument").c_str(), list.c_str());
        return false;
    }
    return true;
}

std::optional<std::uint64_t> to_unsigned(PyObject* object, const char* name, std::uint64_t max) {
    auto value = unsigned_from(object, max);
    if (!value) name_argument_error(name);
    return value;
}

std::optional<std::int32_t> to_i32(PyObject* object, const char* name) {
    const PyRef index = PyRef::steal(PyNumber_Index(object));
    if (!index) {
        name_argument_error(name);
        return std::nullopt;
    }
    int overflow = 0;
    // A number too big for long long returns -1 with overflow set but no exception, so it passes
    // the error check below and gets the range message at the end.
    const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (value == -1 && PyErr_Occurred()) {
        name_argument_error(name);
        return std::nullopt;
    }
    if (overflow == 0 && value >= std::numeric_limits<std::int32_t>::min() &&
        value <= std::numeric_limits<std::int32_t>::max()) {
        return static_cast<std::int32_t>(value);
    }
    const PyRef text = PyRef::steal(PyObject_Str(index.get()));
    if (!text) return std::nullopt;
    PyErr_Format(PyExc_OverflowError, "%U is outside -2147483648..=2147483647", text.get());
    name_argument_error(name);
    return std::nullopt;
}

std::optional<double> to_double(PyObject* object, const char* name) {
    const double value = PyFloat_AsDouble(object);
    // -1.0 is also a valid result, so the pending error decides.
    if (value == -1.0 && PyErr_Occurred()) {
        name_argument_error(name);
        return std::nullopt;
    }
    return value;
}

std::optional<bool> to_bool(PyObject* object, const char* name) {
    // Only True and False themselves pass; 0, 1 and other truthy objects are refused. Both are
    // singletons, so comparing addresses gives the value.
    if (!PyBool_Check(object)) {
        raise_wrong_type(name, "bool", object);
        return std::nullopt;
    }
    return object == Py_True;
}

std::optional<std::string> to_utf8(PyObject* object, const char* name) {
    if (!PyUnicode_Check(object)) {
        raise_wrong_type(name, "str", object);
        return std::nullopt;
    }
    Py_ssize_t size = 0;
    // Fails for a str with lone surrogates, which have no UTF-8 form. The buffer belongs to the
    // str object, so the result is a copy, and the explicit size keeps embedded zero characters.
    const char* data = PyUnicode_AsUTF8AndSize(object, &size);
    if (!data) {
        name_argument_error(name);
        return std::nullopt;
    }
    return std::string(data, static_cast<std::size_t>(size));
}

std::optional<std::vector<std::uint8_t>> to_octets(PyObject* object, const char* name) {
    if (PyBytes_Check(object)) {
        const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(object));
        return std::vector<std::uint8_t>(data, data + PyBytes_GET_SIZE(object));
    }
    if (PyByteArray_Check(object)) {
        const auto* data = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(object));
        return std::vector<std::uint8_t>(data, data + PyByteArray_GET_SIZE(object));
    }
    // A str is a sequence too and must be ruled out by name; otherwise its characters would fail
    // one by one with a misleading item error.
    if (PyUnicode_Check(object) || !PySequence_Check(object)) {
        raise_wrong_type(name, "bytes, bytearray or a sequence of ints 0..=255", object);
        return std::nullopt;
    }
    const PyRef items = PyRef::steal(PySequence_Fast(object, "expected a sequence"));
    if (!items) {
        name_argument_error(name);
        return std::nullopt;
    }
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
    std::vector<std::uint8_t> octets;
    octets.reserve(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        const auto octet = unsigned_from(PySequence_Fast_GET_ITEM(items.get(), i), 0xFF);
        if (!octet) {
            // Passes the index so the message can point at the item: [1, 300] for data gives
            // "argument 'data', item 1: 300 is outside 0..=255".
            name_argument_error(name, static_cast<std::size_t>(i));
            return std::nullopt;
        }
        octets.push_back(static_cast<std::uint8_t>(*octet));
    }
    return octets;
}

PyObject* octets_to_py(std::span<const std::uint8_t> octets) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(octets.data()),
                                     static_cast<Py_ssize_t>(octets.size()));
}

PyObject* text_to_py(std::string_view text) {
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// The error must be raised before it is named, since name_argument_error only edits the pending
// one.
void raise_wrong_type(const char* name, std::string_view expected, PyObject* object) {
    PyErr_Format(PyExc_TypeError, "expected %s, not '%s'", std::string(expected).c_str(), type_name(object).c_str());
    name_argument_error(name);
}

// Expects a pending exception. In noted mode the item index goes into the message and the argument
// name into a note, which also reaches errors other than TypeError and OverflowError. Outside it
// both go into the prefix, and other errors keep their text.
void name_argument_error(const char* name, std::optional<std::size_t> item) {
    if (noted_depth > 0) {
        if (item) prefix_error(fmt::format("item {}", *item));
        add_note(fmt::format("while processing '{}'", name));
        return;
    }
    prefix_error(item ? fmt::format("argument '{}', item {}", name, *item) : fmt::format("argument '{}'", name));
}

// A counter rather than a flag: when a nested scope ends, the outer one still has its notes.
NotedArgumentErrors::NotedArgumentErrors() noexcept { ++noted_depth; }
NotedArgumentErrors::~NotedArgumentErrors() { --noted_depth; }

}  // namespace varno::py
