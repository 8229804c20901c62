// PropertyValue: one BACnet application value, the currency of property
// reads and writes throughout the stack.
#pragma once

#include "bacnet/types/date_time.hpp"
#include "bacnet/types/object_identifier.hpp"
#include "bacnet/types/variant_alternative.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace bacnet {

class PropertyValue {
public:
    // Kinds 0 to 12 are numbered as their application tags.
    enum class Kind : std::uint8_t {
        Null,
        Boolean,
        Unsigned,
        Signed,
        Real,
        Double,
        OctetString,
        CharacterString,
        BitString,
        Enumerated,
        Date,
        Time,
        ObjectIdentifier,
        List,
        ApplicationData,
    };

    struct Null {};
    struct Boolean {
        bool value;
    };
    struct Unsigned {
        std::uint64_t value;
    };
    struct Signed {
        std::int32_t value;
    };
    struct Real {
        float value;
    };
    struct Double {
        double value;
    };
    struct OctetString {
        std::vector<std::uint8_t> value;
    };
    /// UTF-8 text.
    struct CharacterString {
        std::string value;
    };
    /// `data` holds the bits most significant first; the last `unused_bits`
    /// (0 to 7) bits of its last octet are not part of the value.
    struct BitString {
        std::uint8_t unused_bits;
        std::vector<std::uint8_t> data;
    };
    struct Enumerated {
        std::uint32_t value;
    };
    /// Values that travel one after the other: an array or list read whole,
    /// the elements of a constructed value.
    struct List {
        std::vector<PropertyValue> items;
    };
    /// Already encoded data, tags included, written back verbatim: a
    /// context-tagged primitive or a whole constructed element.
    struct ApplicationData {
        std::vector<std::uint8_t> octets;
    };

    // Alternatives in the order of Kind.
    using Storage = std::variant<Null, Boolean, Unsigned, Signed, Real, Double, OctetString,
                                 CharacterString, BitString, Enumerated, bacnet::Date,
                                 bacnet::Time, bacnet::ObjectIdentifier, List, ApplicationData>;

    PropertyValue() = default;
    /// Any alternative converts to a `PropertyValue`.
    template <detail::AlternativeOf<Storage> Alternative>
    PropertyValue(Alternative&& value)  // NOLINT(google-explicit-constructor)
        : storage_(std::in_place_type<std::remove_cvref_t<Alternative>>, std::forward<Alternative>(value)) {}

    Kind kind() const noexcept { return static_cast<Kind>(storage_.index()); }
    const Storage& storage() const noexcept { return storage_; }
    Storage& storage() noexcept { return storage_; }

    /// The alternative `A`, or null when the value is of another kind.
    template <class A>
    const A* as() const noexcept {
        return std::get_if<A>(&storage_);
    }

    /// Same kind and equal contents; reals compare as IEEE 754 numbers (a NaN
    /// equals nothing, +0 equals -0), bit strings include their unused bits,
    /// lists compare element by element in order.
    friend bool operator==(const PropertyValue& a, const PropertyValue& b) noexcept;

private:
    Storage storage_;
};

}  // namespace bacnet

/// The debug form: the kind's name with its value, `Null` alone, and
/// `BitString { unused_bits: 3, data: [...] }`. The display form is the same.
template <>
struct fmt::formatter<bacnet::PropertyValue> : bacnet::detail::TextFormParser {
    fmt::format_context::iterator format(const bacnet::PropertyValue& value,
                                         fmt::format_context& ctx) const;
};
