// Callables described once. A method's parameters are a list of `Param`s,
// each naming the Python parameter, the field of the method's argument
// struct it fills, its conversion and whether it has a default; from that
// list come the argument binding, the text signature and the method-table
// entry, so that a parameter is written in one place.
//
//     struct ReadCall {
//         std::string address;
//         std::optional<std::uint32_t> array_index;
//     };
//     PyObject* read(PyObject* self, ReadCall& call);
//     const auto read_method = method("read", &read, "Read one value.",
//                                     arg<&ReadCall::address>("address"),
//                                     opt<&ReadCall::array_index>("array_index"));
//     ... def<read_method>() in the method table.
//
// A field keeps its initial value when its parameter is left out, and that
// value is what the text signature shows (None for an empty optional or a
// null pointer), unless the parameter says otherwise. The conversions run in
// parameter order, stopping at the first that fails.
#pragma once

#include "binding/args.hpp"

#include <fmt/format.h>

#include <array>
#include <concepts>
#include <cstddef>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace varno::py {

// The conversion a field's type implies (see Converter in classes.hpp),
// used where its parameter names none: std::optional<T> takes None as empty
// and T otherwise; PyObject* takes the argument as it is (borrowed).

template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
struct Converter<T> {
    static std::optional<T> convert(PyObject* object, const char* name) { return to_unsigned<T>(object, name); }
};
template <>
struct Converter<bool> {
    static std::optional<bool> convert(PyObject* object, const char* name) { return to_bool(object, name); }
};
template <>
struct Converter<std::int32_t> {
    static std::optional<std::int32_t> convert(PyObject* object, const char* name) { return to_i32(object, name); }
};
template <>
struct Converter<double> {
    static std::optional<double> convert(PyObject* object, const char* name) { return to_double(object, name); }
};
template <>
struct Converter<float> {
    static std::optional<float> convert(PyObject* object, const char* name) {
        const auto value = to_double(object, name);
        if (!value) return std::nullopt;
        return static_cast<float>(*value);
    }
};
template <>
struct Converter<std::string> {
    static std::optional<std::string> convert(PyObject* object, const char* name) { return to_utf8(object, name); }
};
template <>
struct Converter<std::vector<std::uint8_t>> {
    static std::optional<std::vector<std::uint8_t>> convert(PyObject* object, const char* name) {
        return to_octets(object, name);
    }
};

/// Marks a parameter whose field's type picks the conversion.
inline constexpr std::nullptr_t by_type = nullptr;

namespace detail {

template <class T>
struct member_traits;
template <class T, class C>
struct member_traits<T C::*> {
    using type = T;
    using owner = C;
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

/// Stores the result of one conversion (an optional, or a pointer that is
/// null on failure) in `field`; false when the conversion failed.
template <class Field, class Result>
bool keep(Field& field, Result&& result) {
    if constexpr (std::is_pointer_v<std::remove_cvref_t<Result>>) {
        if (!result) return false;
        field = result;
    } else {
        if (!result) return false;
        field = std::move(*result);
    }
    return true;
}

template <class Field, auto Convert>
bool convert_into(PyObject* given, const char* name, Field& field) {
    if constexpr (std::is_same_v<Field, PyObject*>) {
        field = given;
        return true;
    } else if constexpr (is_optional<Field>::value) {
        if (given == Py_None) {
            field.reset();
            return true;
        }
        if constexpr (std::is_null_pointer_v<decltype(Convert)>) {
            return keep(field, Converter<typename Field::value_type>::convert(given, name));
        } else {
            return keep(field, Convert(given, name));
        }
    } else if constexpr (std::is_null_pointer_v<decltype(Convert)>) {
        return keep(field, Converter<Field>::convert(given, name));
    } else {
        return keep(field, Convert(given, name));
    }
}

/// The field types whose initial value the text signature can show.
template <class T>
concept shown_by_value = std::is_arithmetic_v<T> || std::is_same_v<T, std::string> || std::is_pointer_v<T> ||
                         is_optional<T>::value;

/// A default as Python writes it.
template <shown_by_value T>
std::string python_text(const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        return value ? "True" : "False";
    } else if constexpr (std::is_integral_v<T>) {
        return fmt::format("{}", value);
    } else if constexpr (std::is_floating_point_v<T>) {
        std::string text = fmt::format("{}", value);
        if (text.find_first_of(".en") == std::string::npos) text += ".0";
        return text;
    } else if constexpr (std::is_same_v<T, std::string>) {
        return fmt::format("\"{}\"", value);
    } else if constexpr (is_optional<T>::value) {
        if (!value) return "None";
        if constexpr (shown_by_value<typename T::value_type>) {
            return python_text(*value);
        } else {
            return "...";
        }
    } else {
        return "None";
    }
}

}  // namespace detail

/// One parameter of a callable taking its arguments into `Args`.
template <class Args>
struct Param {
    const char* name;
    /// Converts a given argument (never null) into its field; false with the
    /// Python error set.
    bool (*store)(PyObject* given, const char* name, Args& out);
    bool optional;
    /// The default as the text signature shows it: `shown_text` when set,
    /// else the field's initial value.
    std::string (*shown)();
    const char* shown_text;
    bool keyword_only;

    bool required() const { return !optional; }
    std::string signature() const {
        if (!optional) return name;
        return fmt::format("{}={}", name, shown_text ? std::string(shown_text) : shown ? shown() : "...");
    }
};

/// A parameter of field `Member`, not yet tied to the struct it is used with
/// (any struct that has the field, a derived one included).
template <auto Member, auto Convert, bool Optional>
struct ParamOf {
    using Field = typename detail::member_traits<decltype(Member)>::type;
    /// The struct that declares the field.
    using Owner = typename detail::member_traits<decltype(Member)>::owner;
    static constexpr auto member = Member;

    const char* name;
    const char* shown_text = nullptr;
    bool keyword_only = false;

    /// The same parameter, accepted by keyword only.
    constexpr ParamOf keyword() const {
        ParamOf copy = *this;
        copy.keyword_only = true;
        return copy;
    }

    template <class Args>
    static bool store(PyObject* given, const char* name, Args& out) {
        return detail::convert_into<Field, Convert>(given, name, out.*Member);
    }
    template <class Args>
    static std::string shown() {
        return detail::python_text(Args{}.*Member);
    }

    template <class Args>
    constexpr operator Param<Args>() const {
        std::string (*default_text)() = nullptr;
        if constexpr (Optional && detail::shown_by_value<Field>) default_text = &shown<Args>;
        return Param<Args>{name, &store<Args>, Optional, default_text, shown_text, keyword_only};
    }
};

/// A required parameter.
template <auto Member, auto Convert = by_type>
constexpr ParamOf<Member, Convert, false> arg(const char* name) {
    return {name};
}

/// A parameter with a default: the field's initial value, shown as
/// `shown_text` when given.
template <auto Member, auto Convert = by_type>
constexpr ParamOf<Member, Convert, true> opt(const char* name, const char* shown_text = nullptr) {
    return {name, shown_text};
}

/// How a callable's argument errors name their parameter (see args.hpp).
enum class Errors { Prefixed, Noted };

/// The argument struct of a callable without parameters.
struct NoArgs {};

/// A callable: its Python name, its parameters and its one-paragraph doc.
template <class Args, std::size_t N>
struct Signature {
    const char* name;
    std::array<Param<Args>, N> params;

    /// The parenthesised parameter list, "$self" first when `self`.
    std::string text(bool self) const {
        std::string out = self ? "($self" : "(";
        bool first = !self, keyword = false;
        for (const Param<Args>& p : params) {
            if (!first) out += ", ";
            first = false;
            if (p.keyword_only && !keyword) {
                out += "*, ";
                keyword = true;
            }
            out += p.signature();
        }
        return out + ")";
    }

    /// Binds the call's arguments and converts each given one into `out`;
    /// false with the Python error set.
    bool bind(PyObject* args, PyObject* kwargs, Args& out) const {
        std::array<const char*, N> names{};
        std::size_t required = 0, positional = 0;
        for (std::size_t i = 0; i < N; ++i) {
            names[i] = params[i].name;
            if (params[i].required() && required == i) ++required;
            if (!params[i].keyword_only && positional == i) ++positional;
        }
        std::array<PyObject*, N> given{};
        if (!bind_arguments({name, names, required, positional}, args, kwargs, given)) return false;
        for (std::size_t i = 0; i < N; ++i) {
            if (given[i] && !params[i].store(given[i], params[i].name, out)) return false;
        }
        return true;
    }
};

template <class Args, class... Ps>
constexpr Signature<Args, sizeof...(Ps)> signature(const char* name, Ps... params) {
    return {name, {Param<Args>(params)...}};
}

/// A method: its signature, its doc and its body, which gets the converted
/// arguments.
template <class Args, std::size_t N>
struct Method {
    Signature<Args, N> signature;
    const char* doc;
    PyObject* (*body)(PyObject* self, Args& args);
    Errors errors = Errors::Prefixed;

    PyObject* call(PyObject* self, PyObject* args, PyObject* kwargs) const {
        const auto run = [&]() -> PyObject* {
            Args bound{};
            if (!signature.bind(args, kwargs, bound)) return nullptr;
            return body(self, bound);
        };
        if (errors == Errors::Noted) return noted_boundary(run);
        return boundary<PyObject*>(nullptr, run);
    }
};

template <class Args, class... Ps>
constexpr Method<Args, sizeof...(Ps)> method(const char* name, PyObject* (*body)(PyObject*, Args&), const char* doc,
                                   Ps... params) {
    return {signature<Args>(name, params...), doc, body};
}

/// The same for a method whose argument errors carry notes.
template <class Args, class... Ps>
constexpr Method<Args, sizeof...(Ps)> noted_method(const char* name, PyObject* (*body)(PyObject*, Args&), const char* doc,
                                         Ps... params) {
    return {signature<Args>(name, params...), doc, body, Errors::Noted};
}

/// `text` kept for the life of the process (a docstring of a table).
inline const char* lasting(std::string text) {
    static std::deque<std::string> texts;
    return texts.emplace_back(std::move(text)).c_str();
}

/// The docstring of a class: its constructor's text signature, then `doc`.
template <class Args, std::size_t N>
const char* class_doc(const Signature<Args, N>& constructor, const char* doc) {
    return lasting(fmt::format("{}{}\n--\n\n{}", constructor.name, constructor.text(false), doc));
}

/// Sets the Py_tp_doc entry of a class's `slots` to `doc` and, when
/// `methods` is given, its Py_tp_methods entry to them.
inline void fill_slots(std::span<PyType_Slot> slots, const char* doc, PyMethodDef* methods = nullptr) {
    for (PyType_Slot& slot : slots) {
        if (slot.slot == Py_tp_doc) slot.pfunc = const_cast<char*>(doc);
        if (slot.slot == Py_tp_methods && methods) slot.pfunc = methods;
    }
}

namespace detail {

/// The method-table entry of `M` with the docstring `doc`.
template <const auto& M>
PyMethodDef entry(const char* doc) {
    constexpr auto function = [](PyObject* self, PyObject* args, PyObject* kwargs) -> PyObject* {
        return M.call(self, args, kwargs);
    };
    return {M.signature.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(+function)),
            METH_VARARGS | METH_KEYWORDS, doc};
}

/// A method's docstring: its text signature, then `doc`.
template <const auto& M>
const char* method_doc(std::string_view doc) {
    return lasting(fmt::format("{}{}\n--\n\n{}", M.signature.name, M.signature.text(true), doc));
}

}  // namespace detail

/// The method-table entry of `M` (a method of static storage): its docstring
/// is the text signature, then the doc.
template <const auto& M>
PyMethodDef def() {
    static const char* const doc = detail::method_doc<M>(M.doc);
    return detail::entry<M>(doc);
}

/// The same with `doc`, made at run time, in place of the method's own.
template <const auto& M>
PyMethodDef def(std::string_view doc) {
    return detail::entry<M>(detail::method_doc<M>(doc));
}

/// The entry of a static method (its body gets no self): the text signature
/// has no `$self`.
template <const auto& M>
PyMethodDef static_def() {
    static const char* const doc =
        lasting(fmt::format("{}{}\n--\n\n{}", M.signature.name, M.signature.text(false), M.doc));
    constexpr auto function = [](PyObject*, PyObject* args, PyObject* kwargs) -> PyObject* {
        return M.call(nullptr, args, kwargs);
    };
    return {M.signature.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(+function)),
            METH_VARARGS | METH_KEYWORDS | METH_STATIC, doc};
}

}  // namespace varno::py
