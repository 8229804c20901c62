// What the alarm and event queries (GetAlarmSummary, GetEnrollmentSummary,
// GetEventInformation) read alike from an event-reporting object.
#include "handlers/handlers.hpp"

#include "bacnet/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>

namespace bacnet {
namespace {

using P = PropertyIdentifier;
using V = PropertyValue;

constexpr std::string_view alarm_queries_target = "bacnet_server::alarm_queries";

std::string property_label(PropertyIdentifier property) {
    const std::string_view name = property.name();
    return name.empty() ? std::to_string(property.value) : std::string(name);
}

}  // namespace

/// The warning of a failed projection, and the error the request gets.
Error operational_problem(std::string_view message, ObjectIdentifier object, std::string_view reason) {
    BACNET_LOG(warn, alarm_queries_target, message, ("object_identifier", object), ("reason", reason));
    return Error::protocol(ErrorClass::DEVICE, ErrorCode::OPERATIONAL_PROBLEM);
}

bool lists(const std::vector<PropertyIdentifier>& properties, PropertyIdentifier property) {
    return std::ranges::find(properties, property) != properties.end();
}

// The whole property; a refused read is a projection failure.
Projected<V> read_required(const BACnetObject& object, PropertyIdentifier property) {
    auto value = object.read_property(property, std::nullopt);
    if (!value) {
        return std::unexpected(
            fmt::format("required property {} is unreadable: {}", property_label(property), value.error()));
    }
    return std::move(*value);
}

Projected<std::uint32_t> read_enumerated(const BACnetObject& object, PropertyIdentifier property) {
    auto value = read_required(object, property);
    if (!value) return std::unexpected(std::move(value.error()));
    const auto* enumerated = value->as<V::Enumerated>();
    if (enumerated == nullptr) {
        return std::unexpected(fmt::format("required property {} is not Enumerated", property_label(property)));
    }
    return enumerated->value;
}

Projected<std::uint32_t> read_unsigned_u32(const BACnetObject& object, PropertyIdentifier property) {
    auto value = read_required(object, property);
    if (!value) return std::unexpected(std::move(value.error()));
    const auto* number = value->as<V::Unsigned>();
    if (number == nullptr) {
        return std::unexpected(fmt::format("required property {} is not Unsigned", property_label(property)));
    }
    if (number->value > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(fmt::format("required property {} exceeds Unsigned32", property_label(property)));
    }
    return static_cast<std::uint32_t>(number->value);
}

// One data octet, five unused bits, and those bits zero: the three flags as
// a transition set (bit 0 to-offnormal, bit 1 to-fault, bit 2 to-normal),
// read from the octet's most significant bit down.
std::optional<std::uint8_t> canonical_transition_set(const V& value) {
    const auto* bits = value.as<V::BitString>();
    if (bits == nullptr || bits->unused_bits != 5 || bits->data.size() != 1 || (bits->data[0] & 0x1F) != 0) {
        return std::nullopt;
    }
    const std::uint8_t octet = bits->data[0];
    std::uint8_t set = 0;
    if ((octet & 0x80) != 0) set |= transition_bit(EventTransition::ToOffnormal);
    if ((octet & 0x40) != 0) set |= transition_bit(EventTransition::ToFault);
    if ((octet & 0x20) != 0) set |= transition_bit(EventTransition::ToNormal);
    return set;
}

Projected<std::uint8_t> read_transition_bits(const BACnetObject& object, PropertyIdentifier property) {
    auto value = read_required(object, property);
    if (!value) return std::unexpected(std::move(value.error()));
    if (auto set = canonical_transition_set(*value)) return *set;
    return std::unexpected(
        fmt::format("required property {} is not a canonical three-bit BitString", property_label(property)));
}

// Whether the object takes part: true unless it has an Event_Detection_Enable
// that reads false.
Projected<bool> event_detection_enabled(const BACnetObject& object, const std::vector<PropertyIdentifier>& listed) {
    if (!lists(listed, P::EVENT_DETECTION_ENABLE)) return true;
    auto value = read_required(object, P::EVENT_DETECTION_ENABLE);
    if (!value) return std::unexpected(std::move(value.error()));
    const auto* enabled = value->as<V::Boolean>();
    if (enabled == nullptr) return std::unexpected(ProjectionReason("Event_Detection_Enable is not Boolean"));
    return enabled->value;
}

}  // namespace bacnet
