// Objects described by a table of their properties.
//
// An object type lists its properties once, in the order it presents them,
// each with the kind its values have, its access rule, its shape (scalar,
// array or list) and its conformance. `TableObject` answers reads,
// Property_List and the write checks from that table: a type adds only what
// its properties compute or check beyond the table.
//
//     constexpr PropertySpec widget_properties[] = {
//         {P::OBJECT_IDENTIFIER, Kind::ObjectIdentifier},
//         {P::OBJECT_NAME, Kind::CharacterString, PropertyMetadata::writable},
//         {P::DESCRIPTION, Kind::CharacterString, PropertyMetadata::writable, PropertyShape::Scalar,
//          PropertyMetadata::optional},
//         {P::STATE_TEXT, Kind::CharacterString, PropertyMetadata::writable, PropertyShape::Array},
//         constructed(P::SCALE, productions::scale, W),
//         ...
//     };
//
// A row of a constructed datatype (a `Production`: BACnetScale, a
// reference, a time stamp...) holds its value as the encoding, an
// ApplicationData (a List of them for an array or list); a written value is
// taken when its encoding is exactly one value of the production (one per
// element for a whole array or list) and stored as that encoding.
#pragma once

#include "bacnet/encoding/tag.hpp"
#include "bacnet/objects/object.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bacnet {

enum class PropertyShape : std::uint8_t { Scalar, Array, List };

/// A constructed datatype of the standard, known by its decoder.
struct Production {
    std::string_view name;
    /// Moves the reader past the one value at its position; an error when no
    /// whole value of the production is there.
    Result<void> (*skip)(TagReader& reader);
};

namespace productions {
/// [0] REAL or [1] INTEGER.
extern const Production scale;
/// [0] multiplier, [1] modulo divide (Unsigned).
extern const Production prescale;
/// [0] percent, [1] level (Unsigned) or [2] amount (REAL).
extern const Production shed_level;
/// [0] object, [1] property, [2] optional array index.
extern const Production object_property_reference;
/// The same, with [3] an optional device.
extern const Production device_object_property_reference;
/// [0] optional device, [1] object.
extern const Production device_object_reference;
/// [0] an object property reference, or nothing at all.
extern const Production setpoint_reference;
/// [0] Time, [1] sequence number or [2] Date and Time.
extern const Production timestamp;
/// Date, Date (application tagged).
extern const Production date_range;
/// Date, Time (application tagged).
extern const Production date_time;
/// [0] format type (Enumerated), [1] format class (Unsigned), [2] value (Octet String).
extern const Production authentication_factor;
/// [0] none (NULL), [1] a device object reference or [2] a BACnetAddress.
extern const Production value_source;
/// [0] operation (Enumerated), then optional [1] target level, [2] ramp
/// rate, [3] step increment (REAL), [4] fade time, [5] priority (Unsigned).
extern const Production lighting_command;
/// [0] floor number (Unsigned8), [1] direction (Enumerated) or [2]
/// destination (Unsigned8), optional [3] floor text (CharacterString).
extern const Production landing_call_status;
/// [0] time range specifier, [1] optional time range (a device object
/// property reference), [2] location specifier, [3] optional location (a
/// device object reference), [4] enable (BOOLEAN).
extern const Production access_rule;
/// [0] the access rights (a device object reference), [1] enable (BOOLEAN).
extern const Production assigned_access_rights;
/// [0] disable (Enumerated), [1] an authentication factor.
extern const Production credential_authentication_factor;
/// [0] format type (Enumerated), [1] optional vendor id, [2] optional vendor format (Unsigned).
extern const Production authentication_factor_format;
}  // namespace productions

struct PropertySpec {
    enum Flags : std::uint8_t {
        none = 0,
        /// Answered by `read_computed` (and `write_computed`), not stored.
        computed = 1u << 0,
        /// Readable, but left out of Property_List and the metadata.
        unlisted = 1u << 1,
    };

    PropertyIdentifier property;
    /// The kind of the value, or of each element of an array or list.
    PropertyValue::Kind kind;
    std::uint8_t access = PropertyMetadata::read_only;
    PropertyShape shape = PropertyShape::Scalar;
    std::uint8_t conformance = PropertyMetadata::required;
    std::uint8_t group = PropertyMetadata::no_group;
    std::uint8_t flags = none;
    /// The constructed datatype of the value (or of each element), with
    /// `kind` ApplicationData; null for the application-tagged kinds.
    const Production* production = nullptr;

    constexpr bool is_computed() const noexcept { return (flags & computed) != 0; }
    constexpr bool is_listed() const noexcept { return (flags & unlisted) == 0; }
    constexpr PropertyMetadata metadata() const noexcept { return {property, group, conformance, access}; }
};

using PropertyTable = std::span<const PropertySpec>;

/// Short names for writing a type's table: a type file says
/// `using namespace table_notation;` in its unnamed namespace.
namespace table_notation {
using P = PropertyIdentifier;
using Kind = PropertyValue::Kind;
using Shape = PropertyShape;
using V = PropertyValue;
inline constexpr auto R = PropertyMetadata::read_only;
inline constexpr auto W = PropertyMetadata::writable;
inline constexpr auto Q = PropertyMetadata::required;
inline constexpr auto O = PropertyMetadata::optional;
inline constexpr auto no_group = PropertyMetadata::no_group;
inline constexpr auto computed = PropertySpec::computed;
inline constexpr auto unlisted = PropertySpec::unlisted;

/// The rows most types share: a computed Status_Flags, and Property_List
/// read from the table itself.
inline constexpr PropertySpec status_flags_row{P::STATUS_FLAGS, Kind::BitString, R, Shape::Scalar, Q, no_group,
                                               computed};
inline constexpr PropertySpec property_list_row{P::PROPERTY_LIST, Kind::Enumerated, R, Shape::Array, Q, no_group,
                                                computed | unlisted};

/// `row` as the standard marks it for the type at hand: a shared row is
/// required of some types and optional in others.
constexpr PropertySpec as_required(PropertySpec row) {
    row.conformance = PropertyMetadata::required;
    return row;
}
constexpr PropertySpec as_optional(PropertySpec row) {
    row.conformance = PropertyMetadata::optional;
    return row;
}

/// A row of a constructed datatype.
constexpr PropertySpec constructed(P property, const Production& production, std::uint8_t access = R,
                                   Shape shape = Shape::Scalar, std::uint8_t conformance = Q,
                                   std::uint8_t flags = PropertySpec::none) {
    return {property, Kind::ApplicationData, access, shape, conformance, no_group, flags, &production};
}
}  // namespace table_notation

/// Status_Flags as its four bits: IN_ALARM, FAULT, OVERRIDDEN, OUT_OF_SERVICE.
PropertyValue status_flags_value(bool in_alarm, bool fault, bool overridden, bool out_of_service);

/// How a type treats an array index written with a property that is no array.
enum class ScalarIndexRule : std::uint8_t {
    Ignore,  // the index is not used
    Refuse,  // (PROPERTY, PROPERTY_IS_NOT_AN_ARRAY)
};

struct TableOptions {
    /// `property_metadata` returns the table's rows, and `property_list` and
    /// `required_properties` follow from them.
    bool publish_metadata = false;
    ScalarIndexRule scalar_index = ScalarIndexRule::Ignore;
};

class TableObject : public BACnetObject {
public:
    ObjectIdentifier object_identifier() const override { return identifier_; }
    /// The stored Object_Name, or "Unknown" when it holds no text.
    std::string object_name() const override;
    Result<PropertyValue> read_property(PropertyIdentifier property, ArrayIndex index) const override;
    /// Checks in this order: the property and its access rule, the priority
    /// (0 or above 16 refused), the array index, the kind, the range
    /// (`check_value`); then stores.
    Result<void> write_property(PropertyIdentifier property, ArrayIndex index, PropertyValue value,
                                Priority priority) override;
    std::vector<PropertyMetadata> property_metadata() const override;
    /// The listed rows that are present, in table order; with published
    /// metadata Property_List itself is left out.
    std::vector<PropertyIdentifier> property_list() const override;
    /// The present rows the table marks required, in table order, with the
    /// four every object has; with published metadata, its required rows.
    std::vector<PropertyIdentifier> required_properties() const override;

    PropertyTable table() const noexcept { return table_; }
    const PropertySpec* find_spec(PropertyIdentifier property) const noexcept;

protected:
    /// Stores Object_Identifier, Object_Name and Object_Type when the table
    /// has them as stored rows.
    TableObject(ObjectIdentifier identifier, std::string name, PropertyTable table, TableOptions options = {});

    /// The stored value, or null when the row is absent or has no value.
    const PropertyValue* stored(PropertyIdentifier property) const noexcept;
    /// Sets a stored row; `property` must be a stored row of the table.
    void store(PropertyIdentifier property, PropertyValue value);
    /// Takes a stored row's value away: the property reads as unknown.
    void unstore(PropertyIdentifier property);

    /// Whether Out_Of_Service holds true (rows writable only out of service).
    virtual bool out_of_service() const;
    /// Status_Flags of a type that detects no events: FAULT while the stored
    /// Reliability is not NO_FAULT_DETECTED, OUT_OF_SERVICE from
    /// `out_of_service()`.
    PropertyValue passive_status_flags(bool overridden = false) const;

    // Hooks for computed rows.
    virtual bool computed_present(const PropertySpec& spec) const {
        (void)spec;
        return true;
    }
    virtual Result<PropertyValue> read_computed(const PropertySpec& spec, ArrayIndex index) const;
    virtual Result<void> write_computed(const PropertySpec& spec, ArrayIndex index, PropertyValue value,
                                        Priority priority);
    /// The range check of a written value of the right kind, after the
    /// common rules (a non-empty Object_Name, a Reliability the standard
    /// or the proprietary range holds).
    virtual Result<void> check_value(const PropertySpec& spec, ArrayIndex index, const PropertyValue& value) const {
        (void)spec;
        (void)index;
        (void)value;
        return {};
    }

private:
    bool present(const PropertySpec& spec, std::size_t row) const;
    std::optional<std::size_t> row_of(PropertyIdentifier property) const noexcept;
    Result<void> check_kind(const PropertySpec& spec, ArrayIndex index, const PropertyValue& value) const;
    /// The written value as the encoding of the row's production.
    Result<PropertyValue> as_production(const PropertySpec& spec, ArrayIndex index, const PropertyValue& value) const;

    ObjectIdentifier identifier_;
    PropertyTable table_;
    TableOptions options_;
    std::vector<std::optional<PropertyValue>> values_;  // one per row
};

}  // namespace bacnet
