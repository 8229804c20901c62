/*
 * Implements a BACnet object driven by a property table whose rows state the kind, shape, access
 * and conformance of a property. Values sit in a vector parallel to the table; computed rows are
 * read and written through read_computed and write_computed instead. A write passes checks of
 * presence, access, priority, index, type and value in that order, and nothing is stored before
 * the last one succeeds. Values of constructed types are checked by productions, small parsers
 * that walk the encoded octets and report whether they fit; the octets themselves are then stored.
 */
#include "bacnet/objects/property_table.hpp"

#include "bacnet/encoding/application_value.hpp"
#include "bacnet/encoding/field_readers.hpp"
#include "bacnet/encoding/references.hpp"
#include "bacnet/encoding/tag.hpp"
#include "bacnet/encoding/timestamp.hpp"
#include "bacnet/objects/common.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <functional>

namespace bacnet {

namespace {

// Reliability: the standard values but 11, and the proprietary range.
bool is_acceptable_reliability(std::uint32_t value) {
    // So 10, 12 and 25 pass, while 11, 26 to 63 and 65536 are refused.
    return (value <= 25 && value != 11) || (value >= 64 && value <= 65535);
}

using Octets = std::span<const std::uint8_t>;

// The error gives offset 0 wherever the reader stands, so the name is what tells failures apart.
Error not_this(std::string_view name) { return Error::decoding(0, fmt::format("not a {}", name)); }

/// The primitive at the position whose tag `is` accepts, with `min` to `max`
/// contents octets; the reader follows it.
Result<void> primitive(TagReader& reader, std::string_view name, const std::function<bool(const Tag&)>& is,
                       std::uint32_t min, std::uint32_t max) {
    // Unlike peek, this moves the reader past the tag. After a mismatch another alternative can no
    // longer be tried from the same position, which is why choices and optional fields are tested
    // with context_at or opening_at first.
    auto header = reader.tag();
    if (!header) return fail(std::move(header.error()));
    // The length is checked against the bounds before any contents are read.
    if (!is(*header) || header->lvt < min || header->lvt > max) return fail(not_this(name));
    if (auto contents = reader.contents(*header); !contents) return fail(std::move(contents.error()));
    return {};
}

// The default bounds of 1 to 8 octets suit an integer of up to 64 bits; fields with a narrower
// encoding pass their own limits.
Result<void> context(TagReader& reader, std::string_view name, std::uint8_t number, std::uint32_t min = 1,
                     std::uint32_t max = 8) {
    return primitive(reader, name, [number](const Tag& t) { return t.is_context(number); }, min, max);
}

// The length is exact here, passed as both minimum and maximum. The date and time productions use
// it with 4 octets.
Result<void> application(TagReader& reader, std::string_view name, std::uint8_t number, std::uint32_t length) {
    return primitive(reader, name, [number](const Tag& t) { return t.is_application(number); }, length, length);
}

/// What `decode(reader, args...)` reads, dropped: only whether it read.
template <class Decode, class... Args>
Result<void> skip_with(TagReader& reader, Decode decode, Args... args) {
    // The decoder moves the reader past the value, and that movement is what the caller needs; the
    // decoded result is discarded.
    if (auto decoded = decode(reader, args...); !decoded) return fail(std::move(decoded.error()));
    return {};
}

// Looks ahead without moving the reader. If no tag can be peeked the answer is false, so an
// optional field at the end of the data counts as absent.
bool context_at(const TagReader& reader, std::uint8_t number) {
    auto header = reader.peek();
    return header && header->is_context(number);
}

// The counterpart of context_at for constructed fields, which begin with an opening tag instead of
// a primitive one.
bool opening_at(const TagReader& reader, std::uint8_t number) {
    auto header = reader.peek();
    return header && header->is_opening_of(number);
}

/// A device object reference enclosed in context tag `number`.
Result<void> skip_enclosed_device_object_reference(TagReader& reader, std::uint8_t number, std::string_view name) {
    // Once next holds an error the later steps are skipped, so the first failure is the one
    // returned. Many readers below chain their steps in this way.
    auto next = expect_opening(reader, number, name);
    if (next) next = skip_with(reader, decode_device_object_reference);
    if (next) next = expect_closing(reader, number, name);
    return next;
}

/// [0] object, [1] property, [2] optional index.
Result<void> skip_object_property_reference(TagReader& reader) {
    constexpr std::string_view name = "BACnetObjectPropertyReference";
    auto next = context(reader, name, 0, 4, 4);
    if (next) next = context(reader, name, 1, 1, 4);
    // The index is read only when tag [2] comes next. Any other tag stays unread for the caller to
    // judge, such as the closing tag in setpoint_reference.
    if (next && context_at(reader, 2)) next = context(reader, name, 2, 1, 4);
    return next;
}

}  // namespace

namespace productions {

// A choice between two encodings: [0] with exactly 4 octets, or [1] with 1 to 4. The last
// alternative is demanded without a look ahead, so any other tag fails there.
const Production scale{"BACnetScale", [](TagReader& reader) -> Result<void> {
    if (context_at(reader, 0)) return context(reader, "BACnetScale", 0, 4, 4);
    return context(reader, "BACnetScale", 1, 1, 4);
}};

// Both fields are required and must come in this order; neither is looked ahead for.
const Production prescale{"BACnetPrescale", [](TagReader& reader) -> Result<void> {
    auto next = context(reader, "BACnetPrescale", 0);
    if (!next) return next;
    return context(reader, "BACnetPrescale", 1);
}};

// A choice of three. The look-ahead tests [2] and [1], and whatever remains must be [0].
const Production shed_level{"BACnetShedLevel", [](TagReader& reader) -> Result<void> {
    if (context_at(reader, 2)) return context(reader, "BACnetShedLevel", 2, 4, 4);
    if (context_at(reader, 1)) return context(reader, "BACnetShedLevel", 1);
    return context(reader, "BACnetShedLevel", 0);
}};

const Production object_property_reference{"BACnetObjectPropertyReference", &skip_object_property_reference};

// The name is passed along because access_rule uses the same decoder under its own name.
const Production device_object_property_reference{
    "BACnetDeviceObjectPropertyReference", [](TagReader& reader) -> Result<void> {
        return skip_with(reader, decode_dopr_body, "BACnetDeviceObjectPropertyReference");
    }};

const Production device_object_reference{"BACnetDeviceObjectReference", [](TagReader& reader) -> Result<void> {
    return skip_with(reader, decode_device_object_reference);
}};

// Empty input is accepted and stands for a reference that is not set. Otherwise the reference has
// to be enclosed in opening and closing tags [0].
const Production setpoint_reference{"BACnetSetpointReference", [](TagReader& reader) -> Result<void> {
    if (reader.at_end()) return {};
    auto next = expect_opening(reader, 0, "BACnetSetpointReference");
    if (next) next = skip_object_property_reference(reader);
    if (next) next = expect_closing(reader, 0, "BACnetSetpointReference");
    return next;
}};

const Production timestamp{"BACnetTimeStamp", [](TagReader& reader) -> Result<void> {
    return skip_with(reader, decode_timestamp_choice);
}};

// Application tag 10 is a date of 4 octets. With its tag octet a date takes 5, so an encoded range
// is 10 octets long.
const Production date_range{"BACnetDateRange", [](TagReader& reader) -> Result<void> {
    auto next = application(reader, "BACnetDateRange", 10, 4);
    if (!next) return next;
    return application(reader, "BACnetDateRange", 10, 4);
}};

// The order is fixed: the date under application tag 10, then the time under tag 11.
const Production date_time{"BACnetDateTime", [](TagReader& reader) -> Result<void> {
    auto next = application(reader, "BACnetDateTime", 10, 4);
    if (!next) return next;
    return application(reader, "BACnetDateTime", 11, 4);
}};

const Production authentication_factor{"BACnetAuthenticationFactor", [](TagReader& reader) -> Result<void> {
    constexpr std::string_view name = "BACnetAuthenticationFactor";
    auto next = context(reader, name, 0, 1, 4);
    if (next) next = context(reader, name, 1, 1, 4);
    // Contents of zero octets are allowed here, unlike in the two fields before it.
    if (next) next = primitive(reader, name, [](const Tag& t) { return t.is_context(2); }, 0, max_tag_length);
    return next;
}};

// A choice told apart by its first tag: [0] is a null and so has no contents, [1] encloses a
// device object reference, and anything else must open [2].
const Production value_source{"BACnetValueSource", [](TagReader& reader) -> Result<void> {
    constexpr std::string_view name = "BACnetValueSource";
    if (context_at(reader, 0)) return context(reader, name, 0, 0, 0);
    if (opening_at(reader, 1)) return skip_enclosed_device_object_reference(reader, 1, name);
    // [2] { network number (Unsigned16), MAC address (Octet String) }
    auto next = expect_opening(reader, 2, name);
    if (next) next = primitive(reader, name, [](const Tag& t) { return t.is_application(2); }, 1, 2);
    if (next) next = primitive(reader, name, [](const Tag& t) { return t.is_application(6); }, 0, max_tag_length);
    if (next) next = expect_closing(reader, 2, name);
    return next;
}};

// Field [0] is required and the other five are optional. They are looked for in ascending order,
// so a field that is out of order stays unread, and as_production then refuses the value.
const Production lighting_command{"BACnetLightingCommand", [](TagReader& reader) -> Result<void> {
    constexpr std::string_view name = "BACnetLightingCommand";
    auto next = context(reader, name, 0, 1, 4);
    // Testing next in the loop condition stops at the first malformed field, before a later
    // success could overwrite its error.
    for (std::uint8_t field = 1; next && field <= 3; ++field) {
        if (context_at(reader, field)) next = context(reader, name, field, 4, 4);
    }
    for (std::uint8_t field = 4; next && field <= 5; ++field) {
        if (context_at(reader, field)) next = context(reader, name, field, 1, 4);
    }
    return next;
}};

const Production landing_call_status{"BACnetLandingCallStatus", [](TagReader& reader) -> Result<void> {
    constexpr std::string_view name = "BACnetLandingCallStatus";
    auto next = context(reader, name, 0, 1, 1);
    if (!next) return next;
    // Exactly one of [1] and [2] is required: if [1] is not next, [2] is demanded.
    next = context_at(reader, 1) ? context(reader, name, 1, 1, 4) : context(reader, name, 2, 1, 1);
    if (next && context_at(reader, 3)) {
        // At least one octet is needed, since an encoded character string starts with its
        // character set.
        next = primitive(reader, name, [](const Tag& t) { return t.is_context(3); }, 1, max_tag_length);
    }
    return next;
}};

// The references in [1] and [3] are optional and are taken when their opening tag comes next,
// whatever values [0] and [2] hold.
const Production access_rule{"BACnetAccessRule", [](TagReader& reader) -> Result<void> {
    constexpr std::string_view name = "BACnetAccessRule";
    auto next = context(reader, name, 0, 1, 4);
    if (next && opening_at(reader, 1)) {
        next = expect_opening(reader, 1, name);
        if (next) next = skip_with(reader, decode_dopr_body, name);
        if (next) next = expect_closing(reader, 1, name);
    }
    if (next) next = context(reader, name, 2, 1, 4);
    if (next && opening_at(reader, 3)) next = skip_enclosed_device_object_reference(reader, 3, name);
    // A context-tagged Boolean carries its value in one contents octet, unlike an
    // application-tagged one, which keeps it in the tag itself.
    if (next) next = context(reader, name, 4, 1, 1);
    return next;
}};

// The reference enclosed in [0] and the one-octet field [1] are both required.
const Production assigned_access_rights{"BACnetAssignedAccessRights", [](TagReader& reader) -> Result<void> {
    constexpr std::string_view name = "BACnetAssignedAccessRights";
    auto next = skip_enclosed_device_object_reference(reader, 0, name);
    if (next) next = context(reader, name, 1, 1, 1);
    return next;
}};

const Production credential_authentication_factor{
    "BACnetCredentialAuthenticationFactor", [](TagReader& reader) -> Result<void> {
        constexpr std::string_view name = "BACnetCredentialAuthenticationFactor";
        auto next = context(reader, name, 0, 1, 4);
        if (next) next = expect_opening(reader, 1, name);
        // Reuses the production above for the fields between the tags of [1]. It stops after its
        // own last field, so the closing tag is still there to be checked.
        if (next) next = authentication_factor.skip(reader);
        if (next) next = expect_closing(reader, 1, name);
        return next;
    }};

// Fields [1] and [2] are optional independently of each other, so [2] may follow [0] directly.
const Production authentication_factor_format{
    "BACnetAuthenticationFactorFormat", [](TagReader& reader) -> Result<void> {
        constexpr std::string_view name = "BACnetAuthenticationFactorFormat";
        auto next = context(reader, name, 0, 1, 4);
        if (next && context_at(reader, 1)) next = context(reader, name, 1, 1, 2);
        if (next && context_at(reader, 2)) next = context(reader, name, 2, 1, 2);
        return next;
    }};

}  // namespace productions

// Slot n of values_ belongs to row n of table_, and the two must keep the same size. Slots start
// empty, which makes a stored property absent until it is given a value.
TableObject::TableObject(ObjectIdentifier identifier, std::string name, PropertyTable table, TableOptions options)
    : identifier_(identifier), table_(table), options_(options), values_(table.size()) {
    // Skips a property that has no row or is computed, where store would trip its assertion. A
    // table may therefore leave out any of these three.
    const auto store_if_row = [&](PropertyIdentifier property, PropertyValue value) {
        const auto row = row_of(property);
        if (row && !table_[*row].is_computed()) values_[*row] = std::move(value);
    };
    store_if_row(PropertyIdentifier::OBJECT_IDENTIFIER, identifier);
    store_if_row(PropertyIdentifier::OBJECT_NAME, PropertyValue::CharacterString{std::move(name)});
    store_if_row(PropertyIdentifier::OBJECT_TYPE, PropertyValue::Enumerated{identifier.object_type.value});
}

// A linear search in which the first match wins, so a second row for the same property would never
// be reached. The result indexes both table_ and values_.
std::optional<std::size_t> TableObject::row_of(PropertyIdentifier property) const noexcept {
    for (std::size_t row = 0; row < table_.size(); ++row) {
        if (table_[row].property == property) return row;
    }
    return std::nullopt;
}

const PropertySpec* TableObject::find_spec(PropertyIdentifier property) const noexcept {
    const auto row = row_of(property);
    return row ? &table_[*row] : nullptr;
}

// A stored property exists only while its slot is filled. Reading an empty slot gives
// UNKNOWN_PROPERTY and writing one gives WRITE_ACCESS_DENIED, so write_property cannot bring an
// absent property into being.
bool TableObject::present(const PropertySpec& spec, std::size_t row) const {
    return spec.is_computed() ? computed_present(spec) : values_[row].has_value();
}

// Null for an unknown property as well as an empty slot. The pointer refers into values_, so it
// must not be used after unstore has emptied the slot.
const PropertyValue* TableObject::stored(PropertyIdentifier property) const noexcept {
    const auto row = row_of(property);
    return row && values_[*row] ? &*values_[*row] : nullptr;
}

// Bypasses the access, type and range checks of write_property, so it can also set read-only
// properties and fill empty slots. The caller must name an existing row that is not computed; the
// assertion disappears under NDEBUG.
void TableObject::store(PropertyIdentifier property, PropertyValue value) {
    const auto row = row_of(property);
    assert(row && !table_[*row].is_computed());
    values_[*row] = std::move(value);
}

// Emptying the slot makes the property absent from reads and from property_list. An unknown
// property is ignored.
void TableObject::unstore(PropertyIdentifier property) {
    if (const auto row = row_of(property)) values_[*row].reset();
}

// Falls back to "Unknown" when no name is stored or the stored value is not a character string.
std::string TableObject::object_name() const {
    const auto* value = stored(PropertyIdentifier::OBJECT_NAME);
    const auto* text = value != nullptr ? value->as<PropertyValue::CharacterString>() : nullptr;
    return text != nullptr ? text->value : std::string("Unknown");
}

// A missing or non-Boolean value counts as in service. write_property relies on this to open the
// rows that are writable only while out of service.
bool TableObject::out_of_service() const {
    const auto* value = stored(PropertyIdentifier::OUT_OF_SERVICE);
    const auto* flag = value != nullptr ? value->as<PropertyValue::Boolean>() : nullptr;
    return flag != nullptr && flag->value;
}

// BACnet bit strings run from the most significant bit, so the four flags fill the upper half of
// the octet and 4 is the count of unused bits. Fault together with out of service gives 0x40 |
// 0x10 = 0x50.
PropertyValue status_flags_value(bool in_alarm, bool fault, bool overridden, bool out_of_service) {
    std::uint8_t octet = 0;
    if (in_alarm) octet |= 0x80u;
    if (fault) octet |= 0x40u;
    if (overridden) octet |= 0x20u;
    if (out_of_service) octet |= 0x10u;
    return PropertyValue::BitString{4, {octet}};
}

// Flags for an object without alarm detection: in_alarm stays false, and fault is set when a
// stored Reliability differs from NO_FAULT_DETECTED. Without a stored Reliability there is no
// fault.
PropertyValue TableObject::passive_status_flags(bool overridden) const {
    const PropertyValue* reliability = stored(PropertyIdentifier::RELIABILITY);
    const auto* code = reliability != nullptr ? reliability->as<PropertyValue::Enumerated>() : nullptr;
    const bool fault = code != nullptr && code->value != Reliability::NO_FAULT_DETECTED.value;
    return status_flags_value(false, fault, overridden, out_of_service());
}

// Fallback for computed rows: the property is reported as unknown whatever the row says.
Result<PropertyValue> TableObject::read_computed(const PropertySpec& spec, ArrayIndex index) const {
    (void)spec;
    (void)index;
    return fail(property_error(ErrorCode::UNKNOWN_PROPERTY));
}

// Fallback that refuses the write, even when the row's access let it come this far.
Result<void> TableObject::write_computed(const PropertySpec& spec, ArrayIndex index, PropertyValue value,
                                         Priority priority) {
    (void)spec;
    (void)index;
    (void)value;
    (void)priority;
    return fail(property_error(ErrorCode::WRITE_ACCESS_DENIED));
}

Result<PropertyValue> TableObject::read_property(PropertyIdentifier property, ArrayIndex index) const {
    const auto row = row_of(property);
    if (!row || !present(table_[*row], *row)) return fail(property_error(ErrorCode::UNKNOWN_PROPERTY));
    const PropertySpec& spec = table_[*row];
    // The list is built afresh from the table, whether or not the row is computed, but its row
    // must exist and be present to get here.
    if (property == PropertyIdentifier::PROPERTY_LIST) return read_property_list_property(property_list(), index);
    if (spec.is_computed()) return read_computed(spec, index);
    const PropertyValue& value = *values_[*row];
    // An index given for a scalar or list is ignored on reading, while write_property refuses or
    // drops it depending on the options.
    if (spec.shape != PropertyShape::Array) return value;
    const auto* list = value.as<PropertyValue::List>();
    if (list == nullptr) return value;
    return read_array(list->items.size(), index, [&](std::size_t i) { return list->items[i]; });
}

Result<void> TableObject::check_kind(const PropertySpec& spec, ArrayIndex index, const PropertyValue& value) const {
    // A list is always replaced as a whole, and an array only when no index is given. With an
    // index, the value is a single element and is compared with the row's kind directly.
    const bool whole_collection = spec.shape == PropertyShape::List || (spec.shape == PropertyShape::Array && !index);
    if (!whole_collection) {
        if (value.kind() != spec.kind) return fail(property_error(ErrorCode::INVALID_DATA_TYPE));
        return {};
    }
    const auto* list = value.as<PropertyValue::List>();
    if (list == nullptr) return fail(property_error(ErrorCode::INVALID_DATA_TYPE));
    // An empty collection passes, since no item can have the wrong kind.
    for (const auto& item : list->items) {
        if (item.kind() != spec.kind) return fail(property_error(ErrorCode::INVALID_DATA_TYPE));
    }
    return {};
}

// Encodes the value, lets the row's production walk the octets, and returns them as
// ApplicationData, or as a list with one entry per element. Whatever goes wrong on the way is
// reported as INVALID_DATA_TYPE.
Result<PropertyValue> TableObject::as_production(const PropertySpec& spec, ArrayIndex index,
                                                const PropertyValue& value) const {
    const auto wrong = [] { return fail(property_error(ErrorCode::INVALID_DATA_TYPE)); };
    auto octets = encoded_property_value(value);
    if (!octets) return wrong();
    const Octets data(*octets);
    const bool whole_collection = spec.shape == PropertyShape::List || (spec.shape == PropertyShape::Array && !index);
    TagReader reader(data);
    if (!whole_collection) {
        // The production must use up the octets, so trailing data after a valid value is refused.
        if (!spec.production->skip(reader) || !reader.at_end()) return wrong();
        return PropertyValue::ApplicationData{std::move(*octets)};
    }
    PropertyValue::List elements;
    while (!reader.at_end()) {
        const std::size_t at = reader.offset();
        // A production that succeeds without moving the reader would loop forever, so progress is
        // required. The size is tested before the append, which keeps the list at max_list_items
        // at most.
        if (!spec.production->skip(reader) || reader.offset() <= at || elements.items.size() == max_list_items) {
            return wrong();
        }
        // Elements are cut out by reader offsets: two date ranges of 10 octets give the slices 0
        // to 10 and 10 to 20, each copied into its own entry.
        const auto element = data.subspan(at, reader.offset() - at);
        elements.items.emplace_back(PropertyValue::ApplicationData{{element.begin(), element.end()}});
    }
    return elements;
}

// Checks run from cheap to specific, and a refused write leaves the stored value as it was. The
// order also decides which error is returned when several apply: a read-only property gives
// WRITE_ACCESS_DENIED even if the index is bad too.
Result<void> TableObject::write_property(PropertyIdentifier property, ArrayIndex index, PropertyValue value,
                                         Priority priority) {
    const auto row = row_of(property);
    if (!row || !present(table_[*row], *row)) return fail(property_error(ErrorCode::WRITE_ACCESS_DENIED));
    const PropertySpec& spec = table_[*row];
    const bool writable = spec.access == PropertyMetadata::writable ||
                          (spec.access == PropertyMetadata::writable_out_of_service && out_of_service());
    if (!writable) return fail(property_error(ErrorCode::WRITE_ACCESS_DENIED));
    // Priorities 1 to 16 or none are accepted, for any property. From here the priority matters
    // only to write_computed.
    if (priority && (*priority == 0 || *priority > 16)) return fail(property_error(ErrorCode::VALUE_OUT_OF_RANGE));

    // Depending on the options, an index on something that is not an array is an error or is
    // dropped, and the write then replaces the whole value.
    if (spec.shape != PropertyShape::Array && index) {
        if (options_.scalar_index == ScalarIndexRule::Refuse) {
            return fail(property_error(ErrorCode::PROPERTY_IS_NOT_AN_ARRAY));
        }
        index.reset();
    }
    // Indexes count from 1, so an array of 3 accepts 1 to 3; 0 is refused, and a write by index
    // never resizes the array. Computed arrays keep no list here, so write_computed has to check
    // the bounds itself.
    if (spec.shape == PropertyShape::Array && index && !spec.is_computed()) {
        const auto* list = values_[*row]->as<PropertyValue::List>();
        if (*index == 0 || list == nullptr || *index > list->items.size()) {
            return fail(property_error(ErrorCode::INVALID_ARRAY_INDEX));
        }
    }
    // A row with a production skips check_kind. The value is replaced by its encoded form, which
    // is what check_value and the store below then see.
    if (spec.production != nullptr) {
        auto encoded = as_production(spec, index, value);
        if (!encoded) return fail(std::move(encoded.error()));
        value = std::move(*encoded);
    } else if (auto kind = check_kind(spec, index, value); !kind) {
        return kind;
    }

    if (const auto* name = value.as<PropertyValue::CharacterString>();
        name != nullptr && property == PropertyIdentifier::OBJECT_NAME && name->value.empty()) {
        return fail(property_error(ErrorCode::VALUE_OUT_OF_RANGE));
    }
    if (const auto* reliability = value.as<PropertyValue::Enumerated>();
        reliability != nullptr && property == PropertyIdentifier::RELIABILITY &&
        !is_acceptable_reliability(reliability->value)) {
        return fail(property_error(ErrorCode::VALUE_OUT_OF_RANGE));
    }
    // Runs after the type check, so it can rely on the kind or production having been verified.
    if (auto range = check_value(spec, index, value); !range) return range;

    if (spec.is_computed()) return write_computed(spec, index, std::move(value), priority);
    if (spec.shape == PropertyShape::Array && index) {
        // The bounds check above guarantees that the slot holds a list and that index - 1 lies
        // inside it.
        std::get<PropertyValue::List>(values_[*row]->storage()).items[*index - 1] = std::move(value);
    } else {
        values_[*row] = std::move(value);
    }
    return {};
}

// Lists rows whether or not they are present, unlike property_list. With publish_metadata off the
// result is empty.
std::vector<PropertyMetadata> TableObject::property_metadata() const {
    std::vector<PropertyMetadata> rows;
    if (!options_.publish_metadata) return rows;
    rows.reserve(table_.size());
    for (const auto& spec : table_) {
        if (spec.is_listed()) rows.push_back(spec.metadata());
    }
    return rows;
}

std::vector<PropertyIdentifier> TableObject::property_list() const {
    std::vector<PropertyIdentifier> properties;
    properties.reserve(table_.size());
    for (std::size_t row = 0; row < table_.size(); ++row) {
        const PropertySpec& spec = table_[row];
        if (!spec.is_listed() || !present(spec, row)) continue;
        // Property_List leaves itself out only when metadata is published; otherwise a listed and
        // present row for it stays in.
        if (options_.publish_metadata && spec.property == PropertyIdentifier::PROPERTY_LIST) continue;
        properties.push_back(spec.property);
    }
    return properties;
}

// With metadata published, the answer comes from the listed rows regardless of presence. Otherwise
// a row must be present and not optional, and Property_List counts even when it is not marked as
// listed.
std::vector<PropertyIdentifier> TableObject::required_properties() const {
    if (options_.publish_metadata) return required_properties_from_metadata(property_metadata());
    std::vector<PropertyIdentifier> required;
    for (std::size_t row = 0; row < table_.size(); ++row) {
        const PropertySpec& spec = table_[row];
        if (spec.conformance == PropertyMetadata::optional || !present(spec, row)) continue;
        if (spec.is_listed() || spec.property == PropertyIdentifier::PROPERTY_LIST) required.push_back(spec.property);
    }
    // The universal properties are added even if the table has no row for them, and the search
    // keeps those already found from appearing twice.
    for (const PropertyIdentifier universal : required_properties::UNIVERSAL) {
        if (std::ranges::find(required, universal) == required.end()) required.push_back(universal);
    }
    return required;
}

}  // namespace bacnet
