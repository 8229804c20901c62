#pragma once

#include <type_traits>
#include <variant>

namespace bacnet::detail {

template <class A, class Variant>
struct is_alternative_of : std::false_type {};

template <class A, class... Ts>
struct is_alternative_of<A, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<A, Ts> || ...)> {};

/// `A` (after dropping references and cv) is exactly one of `Variant`'s alternatives.
template <class A, class Variant>
concept AlternativeOf = is_alternative_of<std::remove_cvref_t<A>, Variant>::value;

}  // namespace bacnet::detail
