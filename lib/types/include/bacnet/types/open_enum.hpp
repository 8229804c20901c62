// The open enumeration: a thin wrapper around an unsigned number that keeps
// every value of its width, named or not, and carries it unchanged.
//
// An enumeration is declared from an X-macro list of its named values:
//
//     #define BACNET_EVENT_STATE_NAMES(X, T) X(T, NORMAL, 0) X(T, FAULT, 1) ...
//     BACNET_NAMED_ENUM(EventState, std::uint32_t, BACNET_EVENT_STATE_NAMES)
//
// and its name lookup is defined once in a source file with
// BACNET_NAMED_ENUM_NAMES(EventState, BACNET_EVENT_STATE_NAMES), a switch the
// compiler turns into a jump table. The list is the only place the names live.
#pragma once

#include "bacnet/types/text_form.hpp"

#include <compare>
#include <concepts>
#include <cstdint>
#include <functional>
#include <string_view>

#define BACNET_OPEN_ENUM_BODY_(Type, Int)                                  \
public:                                                                    \
    using underlying_type = Int;                                           \
    static constexpr std::string_view type_name = #Type;                   \
    Int value{};                                                           \
    constexpr Type() noexcept = default;                                   \
    constexpr explicit Type(Int v) noexcept : value(v) {}                  \
    friend constexpr bool operator==(Type, Type) noexcept = default;       \
    friend constexpr auto operator<=>(Type, Type) noexcept = default;

#define BACNET_ENUM_DECLARE_(T, NAME, VALUE) static const T NAME;
#define BACNET_ENUM_DEFINE_(T, NAME, VALUE) inline constexpr T T::NAME{VALUE};
#define BACNET_ENUM_CASE_(T, NAME, VALUE) \
    case VALUE:                           \
        return #NAME;

/// An open enumeration with named constants and both text forms.
#define BACNET_NAMED_ENUM(Type, Int, LIST)                                 \
    struct Type {                                                          \
        BACNET_OPEN_ENUM_BODY_(Type, Int)                                  \
        LIST(BACNET_ENUM_DECLARE_, Type)                                   \
        /** The standard name, or an empty view when the value has none. */ \
        std::string_view name() const noexcept;                            \
    };                                                                     \
    LIST(BACNET_ENUM_DEFINE_, Type)

/// An open enumeration with named constants and no text form.
#define BACNET_UNNAMED_ENUM(Type, Int, LIST) \
    struct Type {                            \
        BACNET_OPEN_ENUM_BODY_(Type, Int)    \
        LIST(BACNET_ENUM_DECLARE_, Type)     \
    };                                       \
    LIST(BACNET_ENUM_DEFINE_, Type)

/// The name lookup of a BACNET_NAMED_ENUM, placed in one source file.
#define BACNET_NAMED_ENUM_NAMES(Type, LIST)                  \
    std::string_view Type::name() const noexcept {           \
        switch (value) {                                     \
            LIST(BACNET_ENUM_CASE_, Type)                    \
            default:                                         \
                return {};                                   \
        }                                                    \
    }

namespace bacnet {

template <class E>
concept OpenEnumeration = requires(E e) {
    typename E::underlying_type;
    { e.value } -> std::convertible_to<typename E::underlying_type>;
};

template <class E>
concept NamedEnumeration = OpenEnumeration<E> && requires(E e) {
    { e.name() } -> std::same_as<std::string_view>;
    { E::type_name } -> std::convertible_to<std::string_view>;
};

}  // namespace bacnet

template <bacnet::OpenEnumeration E>
struct std::hash<E> {
    std::size_t operator()(E e) const noexcept {
        return std::hash<typename E::underlying_type>{}(e.value);
    }
};

/// Display: the name, or the bare decimal number. Debug: `Type::NAME`, or
/// `Type(number)`.
template <bacnet::NamedEnumeration E>
struct fmt::formatter<E> : bacnet::detail::TextFormParser {
    template <class Context>
    auto format(E e, Context& ctx) const {
        const std::string_view name = e.name();
        const auto number = static_cast<std::uint64_t>(e.value);
        if (!debug) {
            return name.empty() ? fmt::format_to(ctx.out(), "{}", number)
                                : fmt::format_to(ctx.out(), "{}", name);
        }
        return name.empty() ? fmt::format_to(ctx.out(), "{}({})", E::type_name, number)
                            : fmt::format_to(ctx.out(), "{}::{}", E::type_name, name);
    }
};
