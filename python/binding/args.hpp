// Argument binding and conversion for every callable of the module. Each
// failure sets the Python error and names the parameter: TypeError for a
// missing, duplicated or unknown argument and for a value of the wrong type,
// OverflowError for an integer outside its parameter's width.
//
// A conversion error names its parameter in one of two ways. By default its
// message starts with "argument '{name}': ". Within `noted_boundary` (the
// methods of BACnetServer and ScHub) the conversion's own exception is raised
// with its message unchanged and the note "while processing '{name}'".
#pragma once

#include "classes.hpp"
#include "py_ref.hpp"

#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varno::py {

/// The parameter list of one callable: `names` in order, the first `required`
/// of them without a default, the first `positional` of them also accepted by
/// position (the rest are keyword-only).
struct Parameters {
    std::string_view function;
    std::span<const char* const> names;
    std::size_t required;
    std::size_t positional;
};

/// Matches a call's arguments to `parameters`: `out[i]` is the borrowed
/// argument of parameter i, or null when an optional one was left out.
/// (binding/method.hpp binds the named parameter lists of the callables.)
bool bind_arguments(const Parameters& parameters, PyObject* args, PyObject* kwargs, std::span<PyObject*> out);

/// An integer 0 to `max` (anything Python can use as an integer).
std::optional<std::uint64_t> to_unsigned(PyObject* object, const char* name, std::uint64_t max);

template <std::unsigned_integral T>
std::optional<T> to_unsigned(PyObject* object, const char* name) {
    const auto value = to_unsigned(object, name, std::numeric_limits<T>::max());
    if (!value) return std::nullopt;
    return static_cast<T>(*value);
}

/// None (or an omitted argument, null) as nothing, else an integer 0 to the
/// width of T; false with the Python error set.
template <std::unsigned_integral T>
bool to_optional_unsigned(PyObject* object, const char* name, std::optional<T>& out) {
    out.reset();
    if (!object || object == Py_None) return true;
    const auto value = to_unsigned<T>(object, name);
    if (!value) return false;
    out = *value;
    return true;
}

std::optional<std::int32_t> to_i32(PyObject* object, const char* name);
/// A float, or anything Python converts to one (an int included).
std::optional<double> to_double(PyObject* object, const char* name);
/// True or False only.
std::optional<bool> to_bool(PyObject* object, const char* name);
/// A str, as UTF-8.
std::optional<std::string> to_utf8(PyObject* object, const char* name);
/// bytes or bytearray (copied), or any other sequence of ints 0 to 255; a str
/// is refused.
std::optional<std::vector<std::uint8_t>> to_octets(PyObject* object, const char* name);

/// A new bytes object holding `octets`; null with the Python error set.
PyObject* octets_to_py(std::span<const std::uint8_t> octets);
/// A new str of UTF-8 `text`; null with the Python error set.
PyObject* text_to_py(std::string_view text);

/// TypeError "expected {expected}, not '{type of object}'", named after
/// the parameter `name`.
void raise_wrong_type(const char* name, std::string_view expected, PyObject* object);

/// Names the parameter `name` (and the `item` of a sequence) in the pending
/// conversion error: the one place where that is done.
void name_argument_error(const char* name, std::optional<std::size_t> item = std::nullopt);

/// While one lives on this thread, conversion errors keep their message and
/// carry the note "while processing '{name}'".
class NotedArgumentErrors {
public:
    NotedArgumentErrors() noexcept;
    ~NotedArgumentErrors();
    NotedArgumentErrors(const NotedArgumentErrors&) = delete;
    NotedArgumentErrors& operator=(const NotedArgumentErrors&) = delete;
};

/// `boundary` for a callable whose argument errors carry notes.
template <class F>
PyObject* noted_boundary(F&& body) noexcept {
    const NotedArgumentErrors noted;
    return boundary<PyObject*>(nullptr, std::forward<F>(body));
}

}  // namespace varno::py
