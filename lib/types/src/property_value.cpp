/*
 * Compares property values and writes their debug text. Both functions visit the variant and
 * choose a branch at compile time by the type of the alternative held. A List holds further
 * PropertyValues, so either function calls itself for the elements, as deep as the lists are
 * nested. Neither changes the value it is given.
 */
#include "bacnet/types/property_value.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

namespace bacnet {

// Kinds are not converted into one another: Unsigned 5 and Signed 5 are unequal, and so are Real 1
// and Double 1.
bool operator==(const PropertyValue& a, const PropertyValue& b) noexcept {
    using PV = PropertyValue;
    if (a.kind() != b.kind()) return false;
    return std::visit(
        [&]<class A>(const A& x) -> bool {
            // Not null, because both values were just found to be of the same kind.
            const A& y = *b.as<A>();
            if constexpr (std::is_same_v<A, PV::Null>) {
                return true;
            } else if constexpr (std::is_same_v<A, PV::Boolean> || std::is_same_v<A, PV::Unsigned> ||
                                 std::is_same_v<A, PV::Signed> || std::is_same_v<A, PV::Real> ||
                                 std::is_same_v<A, PV::Double> || std::is_same_v<A, PV::OctetString> ||
                                 std::is_same_v<A, PV::CharacterString> || std::is_same_v<A, PV::Enumerated>) {
                return x.value == y.value;  // reals: IEEE 754 equality
            } else if constexpr (std::is_same_v<A, PV::BitString>) {
                // Whole octets are compared, including the bits that unused_bits declares to be
                // padding: with three unused bits, 0xA0 and 0xA1 are unequal.
                return x.unused_bits == y.unused_bits && x.data == y.data;
            } else if constexpr (std::is_same_v<A, PV::List>) {
                // Lists of different length are unequal. Elements are compared with this same
                // operator, so a NaN inside a list makes the list unequal even to itself.
                return std::ranges::equal(x.items, y.items);
            } else if constexpr (std::is_same_v<A, PV::ApplicationData>) {
                return x.octets == y.octets;
            } else {
                return x == y;  // Date, Time, ObjectIdentifier
            }
        },
        a.storage());
}

}  // namespace bacnet

// The debug flag is not consulted, which is why "{}" and "{:?}" print the same text.
fmt::format_context::iterator fmt::formatter<bacnet::PropertyValue>::format(
    const bacnet::PropertyValue& value, fmt::format_context& ctx) const {
    using PV = bacnet::PropertyValue;
    auto out = ctx.out();
    return std::visit(
        [&]<class A>(const A& x) {
            if constexpr (std::is_same_v<A, PV::Null>) {
                return fmt::format_to(out, "Null");
            } else if constexpr (std::is_same_v<A, PV::Boolean>) {
                return fmt::format_to(out, "Boolean({})", x.value);
            } else if constexpr (std::is_same_v<A, PV::Unsigned>) {
                return fmt::format_to(out, "Unsigned({})", x.value);
            } else if constexpr (std::is_same_v<A, PV::Signed>) {
                return fmt::format_to(out, "Signed({})", x.value);
            } else if constexpr (std::is_same_v<A, PV::Real>) {
                return fmt::format_to(out, "Real({})", x.value);
            } else if constexpr (std::is_same_v<A, PV::Double>) {
                return fmt::format_to(out, "Double({})", x.value);
            } else if constexpr (std::is_same_v<A, PV::OctetString>) {
                // The range support of fmt writes the octets as decimal numbers in brackets, as in
                // OctetString([1, 255]).
                return fmt::format_to(out, "OctetString({})", x.value);
            } else if constexpr (std::is_same_v<A, PV::CharacterString>) {
                // Quoted and escaped, so that text containing a bracket or comma cannot be
                // mistaken for the structure around it.
                return fmt::format_to(out, "CharacterString({:?})", x.value);
            } else if constexpr (std::is_same_v<A, PV::BitString>) {
                return fmt::format_to(out, "BitString {{ unused_bits: {}, data: {} }}", x.unused_bits, x.data);
            } else if constexpr (std::is_same_v<A, PV::Enumerated>) {
                return fmt::format_to(out, "Enumerated({})", x.value);
            } else if constexpr (std::is_same_v<A, bacnet::Date>) {
                return fmt::format_to(out, "Date({})", x);
            } else if constexpr (std::is_same_v<A, bacnet::Time>) {
                return fmt::format_to(out, "Time({})", x);
            } else if constexpr (std::is_same_v<A, bacnet::ObjectIdentifier>) {
                // The identifier is asked for its debug form whichever form the caller wanted,
                // while Date and Time above use their display form.
                return fmt::format_to(out, "ObjectIdentifier({:?})", x);
            } else if constexpr (std::is_same_v<A, PV::List>) {
                // Elements go through this formatter again, so a list of Unsigned 1 and Null reads
                // "List([Unsigned(1), Null])" and an empty one "List([])".
                out = fmt::format_to(out, "List([");
                for (std::size_t i = 0; i < x.items.size(); ++i) {
                    // The separator is written before each element but the first, which leaves no
                    // comma at the end.
                    if (i != 0) out = fmt::format_to(out, ", ");
                    out = fmt::format_to(out, "{}", x.items[i]);
                }
                return fmt::format_to(out, "])");
            } else {
                // Reached only by ApplicationData. The octets are shown as encoded, tags included,
                // without being parsed.
                return fmt::format_to(out, "ApplicationData({})", x.octets);
            }
        },
        value.storage());
}
