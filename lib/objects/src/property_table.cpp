#include "bacnet/objects/property_table.hpp"

#include "bacnet/objects/common.hpp"

#include <cassert>

namespace bacnet {

namespace {

// Reliability: the standard values but 11, and the proprietary range.
bool is_acceptable_reliability(std::uint32_t value) {
    return (value <= 25 && value != 11) || (value >= 64 && value <= 65535);
}

}  // namespace

TableObject::TableObject(ObjectIdentifier identifier, std::string name, PropertyTable table, TableOptions options)
    : identifier_(identifier), table_(table), options_(options), values_(table.size()) {
    const auto store_if_row = [&](PropertyIdentifier property, PropertyValue value) {
        const auto row = row_of(property);
        if (row && !table_[*row].is_computed()) values_[*row] = std::move(value);
    };
    store_if_row(PropertyIdentifier::OBJECT_IDENTIFIER, identifier);
    store_if_row(PropertyIdentifier::OBJECT_NAME, PropertyValue::CharacterString{std::move(name)});
    store_if_row(PropertyIdentifier::OBJECT_TYPE, PropertyValue::Enumerated{identifier.object_type.value});
}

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

bool TableObject::present(const PropertySpec& spec, std::size_t row) const {
    return spec.is_computed() ? computed_present(spec) : values_[row].has_value();
}

const PropertyValue* TableObject::stored(PropertyIdentifier property) const noexcept {
    const auto row = row_of(property);
    return row && values_[*row] ? &*values_[*row] : nullptr;
}

void TableObject::store(PropertyIdentifier property, PropertyValue value) {
    const auto row = row_of(property);
    assert(row && !table_[*row].is_computed());
    values_[*row] = std::move(value);
}

void TableObject::unstore(PropertyIdentifier property) {
    if (const auto row = row_of(property)) values_[*row].reset();
}

std::string TableObject::object_name() const {
    const auto* value = stored(PropertyIdentifier::OBJECT_NAME);
    const auto* text = value != nullptr ? value->as<PropertyValue::CharacterString>() : nullptr;
    return text != nullptr ? text->value : std::string("Unknown");
}

bool TableObject::out_of_service() const {
    const auto* value = stored(PropertyIdentifier::OUT_OF_SERVICE);
    const auto* flag = value != nullptr ? value->as<PropertyValue::Boolean>() : nullptr;
    return flag != nullptr && flag->value;
}

PropertyValue status_flags_value(bool in_alarm, bool fault, bool overridden, bool out_of_service) {
    std::uint8_t octet = 0;
    if (in_alarm) octet |= 0x80u;
    if (fault) octet |= 0x40u;
    if (overridden) octet |= 0x20u;
    if (out_of_service) octet |= 0x10u;
    return PropertyValue::BitString{4, {octet}};
}

PropertyValue TableObject::passive_status_flags(bool overridden) const {
    const PropertyValue* reliability = stored(PropertyIdentifier::RELIABILITY);
    const auto* code = reliability != nullptr ? reliability->as<PropertyValue::Enumerated>() : nullptr;
    const bool fault = code != nullptr && code->value != Reliability::NO_FAULT_DETECTED.value;
    return status_flags_value(false, fault, overridden, out_of_service());
}

Result<PropertyValue> TableObject::read_computed(const PropertySpec& spec, ArrayIndex index) const {
    (void)spec;
    (void)index;
    return fail(property_error(ErrorCode::UNKNOWN_PROPERTY));
}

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
    if (property == PropertyIdentifier::PROPERTY_LIST) return read_property_list_property(property_list(), index);
    if (spec.is_computed()) return read_computed(spec, index);
    const PropertyValue& value = *values_[*row];
    if (spec.shape != PropertyShape::Array) return value;
    const auto* list = value.as<PropertyValue::List>();
    if (list == nullptr) return value;
    return read_array(list->items.size(), index, [&](std::size_t i) { return list->items[i]; });
}

Result<void> TableObject::check_kind(const PropertySpec& spec, ArrayIndex index, const PropertyValue& value) const {
    const bool whole_collection = spec.shape == PropertyShape::List || (spec.shape == PropertyShape::Array && !index);
    if (!whole_collection) {
        if (value.kind() != spec.kind) return fail(property_error(ErrorCode::INVALID_DATA_TYPE));
        return {};
    }
    const auto* list = value.as<PropertyValue::List>();
    if (list == nullptr) return fail(property_error(ErrorCode::INVALID_DATA_TYPE));
    for (const auto& item : list->items) {
        if (item.kind() != spec.kind) return fail(property_error(ErrorCode::INVALID_DATA_TYPE));
    }
    return {};
}

Result<void> TableObject::write_property(PropertyIdentifier property, ArrayIndex index, PropertyValue value,
                                         Priority priority) {
    const auto row = row_of(property);
    if (!row || !present(table_[*row], *row)) return fail(property_error(ErrorCode::WRITE_ACCESS_DENIED));
    const PropertySpec& spec = table_[*row];
    const bool writable = spec.access == PropertyMetadata::writable ||
                          (spec.access == PropertyMetadata::writable_out_of_service && out_of_service());
    if (!writable) return fail(property_error(ErrorCode::WRITE_ACCESS_DENIED));
    if (priority && (*priority == 0 || *priority > 16)) return fail(property_error(ErrorCode::VALUE_OUT_OF_RANGE));

    if (spec.shape != PropertyShape::Array && index) {
        if (options_.scalar_index == ScalarIndexRule::Refuse) {
            return fail(property_error(ErrorCode::PROPERTY_IS_NOT_AN_ARRAY));
        }
        index.reset();
    }
    if (spec.shape == PropertyShape::Array && index && !spec.is_computed()) {
        const auto* list = values_[*row]->as<PropertyValue::List>();
        if (*index == 0 || list == nullptr || *index > list->items.size()) {
            return fail(property_error(ErrorCode::INVALID_ARRAY_INDEX));
        }
    }
    if (auto kind = check_kind(spec, index, value); !kind) return kind;

    if (const auto* name = value.as<PropertyValue::CharacterString>();
        name != nullptr && property == PropertyIdentifier::OBJECT_NAME && name->value.empty()) {
        return fail(property_error(ErrorCode::VALUE_OUT_OF_RANGE));
    }
    if (const auto* reliability = value.as<PropertyValue::Enumerated>();
        reliability != nullptr && property == PropertyIdentifier::RELIABILITY &&
        !is_acceptable_reliability(reliability->value)) {
        return fail(property_error(ErrorCode::VALUE_OUT_OF_RANGE));
    }
    if (auto range = check_value(spec, index, value); !range) return range;

    if (spec.is_computed()) return write_computed(spec, index, std::move(value), priority);
    if (spec.shape == PropertyShape::Array && index) {
        std::get<PropertyValue::List>(values_[*row]->storage()).items[*index - 1] = std::move(value);
    } else {
        values_[*row] = std::move(value);
    }
    return {};
}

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
        if (options_.publish_metadata && spec.property == PropertyIdentifier::PROPERTY_LIST) continue;
        properties.push_back(spec.property);
    }
    return properties;
}

std::vector<PropertyIdentifier> TableObject::required_properties() const {
    if (!options_.publish_metadata) return BACnetObject::required_properties();
    return required_properties_from_metadata(property_metadata());
}

}  // namespace bacnet
