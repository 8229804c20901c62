/*
 * Holds helpers that object types share: building Property_List, writing a name or description,
 * finding the commanding priority, and giving values for unknown times and for value sources. The
 * two write helpers return an empty optional when the property is not theirs, so a caller can try
 * one after another and stop at the first that holds a result, be it success or an error.
 */
#include "bacnet/objects/common.hpp"

#include "bacnet/encoding/timestamp.hpp"
#include "bacnet/objects/object.hpp"

#include <algorithm>
#include <vector>

namespace bacnet {

namespace {

bool is_universal(PropertyIdentifier property) {
    return std::ranges::find(required_properties::UNIVERSAL, property) != required_properties::UNIVERSAL.end();
}

}  // namespace

Result<PropertyValue> read_property_list_property(std::span<const PropertyIdentifier> properties,
                                                  std::optional<std::uint32_t> index) {
    // Filtering comes before the array read, so that size and indexes count only what is left: of
    // five properties with two universal ones, the size is 3.
    std::vector<PropertyIdentifier> listed;
    listed.reserve(properties.size());
    for (auto property : properties) {
        if (!is_universal(property)) listed.push_back(property);
    }
    return read_array(listed.size(), index,
                      [&](std::size_t i) { return PropertyValue(PropertyValue::Enumerated{listed[i].value}); });
}

std::optional<Result<void>> write_object_name(PropertyIdentifier property, const PropertyValue& value,
                                              std::string& name) {
    if (property != PropertyIdentifier::OBJECT_NAME) return std::nullopt;
    const auto* text = value.as<PropertyValue::CharacterString>();
    if (text == nullptr) return Result<void>(fail(property_error(ErrorCode::INVALID_DATA_TYPE)));
    // The name is assigned only past both checks, so a refused write keeps the old one. Unlike a
    // description, a name may not be empty.
    if (text->value.empty()) return Result<void>(fail(property_error(ErrorCode::VALUE_OUT_OF_RANGE)));
    name = text->value;
    return Result<void>();
}

std::optional<Result<void>> write_description(PropertyIdentifier property, const PropertyValue& value,
                                              std::string& description) {
    if (property != PropertyIdentifier::DESCRIPTION) return std::nullopt;
    const auto* text = value.as<PropertyValue::CharacterString>();
    if (text == nullptr) return Result<void>(fail(property_error(ErrorCode::INVALID_DATA_TYPE)));
    description = text->value;
    return Result<void>();
}

PropertyValue current_command_priority(const std::array<std::optional<PropertyValue>, 16>& priority_array) {
    // Slots count from 0 but priorities from 1: with slots 7 and 15 filled, the loop stops at 7
    // and returns 8. Null means that no slot is filled.
    for (std::size_t slot = 0; slot < priority_array.size(); ++slot) {
        if (priority_array[slot]) return PropertyValue::Unsigned{slot + 1};
    }
    return PropertyValue::Null{};
}

PropertyValue unspecified_date_time() {
    return PropertyValue::List{{PropertyValue(Date{}), PropertyValue(Time{})}};
}

PropertyValue ValueSourceTracking::value_source_value() const {
    // A Null source is replaced by a context-tagged one, because a plain Null would carry an
    // application tag and not name a choice.
    if (value_source.kind() != PropertyValue::Kind::Null) return value_source;
    return PropertyValue::ApplicationData{{0x08}};  // [0] NULL
}

PropertyValue ValueSourceTracking::last_command_time_value() const {
    ByteBuffer buffer;
    encode_timestamp_choice(buffer, last_command_time);
    return PropertyValue::ApplicationData{std::move(buffer).take()};
}

// Out of line: inlined into a constructor, g++ 12 at -O3 takes the fill of
// variants for an overflow of the first alternative's first field.
std::array<BACnetTimeStamp, 16> ValueSourceTracking::initial_command_times() {
    std::array<BACnetTimeStamp, 16> times;
    // The std::uint16_t picks which alternative of the timestamp is filled in, so each slot starts
    // as a 16-bit 0.
    times.fill(BACnetTimeStamp(std::uint16_t{0}));
    return times;
}

}  // namespace bacnet
