// The commandable present value: sixteen priority slots and
// Relinquish_Default, with Present_Value the command at the best occupied
// priority or, when none is occupied, Relinquish_Default.
//
// A type file holds a `CommandablePresentValue<Command>`, where `Command`
// names the value kind and its range check (`RealCommand`, `BinaryCommand`,
// or one of its own with the same members), and routes Present_Value,
// Priority_Array, Relinquish_Default, Current_Command_Priority, Value_Source
// and Last_Command_Time through `read_property` and `write_property` before
// its table: a Null relinquishes, which a table's kind check would refuse.
#pragma once

#include "bacnet/objects/common.hpp"
#include "bacnet/objects/object.hpp"
#include "bacnet/objects/property_table.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>

namespace bacnet {

/// Analog commands: finite Reals.
struct RealCommand {
    using Value = float;
    Result<Value> accept(const PropertyValue& value) const {
        const auto* real = value.as<PropertyValue::Real>();
        if (real == nullptr) return fail(property_error(ErrorCode::INVALID_DATA_TYPE));
        if (!std::isfinite(real->value)) return fail(property_error(ErrorCode::VALUE_OUT_OF_RANGE));
        return real->value;
    }
    PropertyValue value_of(Value value) const { return PropertyValue::Real{value}; }
};

/// Two-state commands: Enumerated 0 (inactive) or 1 (active).
struct BinaryCommand {
    using Value = std::uint32_t;
    Result<Value> accept(const PropertyValue& value) const {
        const auto* state = value.as<PropertyValue::Enumerated>();
        if (state == nullptr) return fail(property_error(ErrorCode::INVALID_DATA_TYPE));
        if (state->value > 1) return fail(property_error(ErrorCode::VALUE_OUT_OF_RANGE));
        return state->value;
    }
    PropertyValue value_of(Value value) const { return PropertyValue::Enumerated{value}; }
};

namespace commandable_rows {
using Kind = PropertyValue::Kind;
/// Rows for a command of `kind`; computed, answered by the holder.
inline constexpr PropertySpec present_value(Kind kind) {
    return {PropertyIdentifier::PRESENT_VALUE, kind, PropertyMetadata::writable, PropertyShape::Scalar,
            PropertyMetadata::required, PropertyMetadata::no_group, PropertySpec::computed};
}
inline constexpr PropertySpec priority_array(Kind kind) {
    return {PropertyIdentifier::PRIORITY_ARRAY, kind, PropertyMetadata::writable, PropertyShape::Array,
            PropertyMetadata::optional, PropertyMetadata::commandable, PropertySpec::computed};
}
inline constexpr PropertySpec relinquish_default(Kind kind) {
    return {PropertyIdentifier::RELINQUISH_DEFAULT, kind, PropertyMetadata::writable, PropertyShape::Scalar,
            PropertyMetadata::optional, PropertyMetadata::commandable, PropertySpec::computed};
}
inline constexpr PropertySpec current_command_priority{PropertyIdentifier::CURRENT_COMMAND_PRIORITY,
                                                       Kind::Unsigned,
                                                       PropertyMetadata::read_only,
                                                       PropertyShape::Scalar,
                                                       PropertyMetadata::optional,
                                                       PropertyMetadata::no_group,
                                                       PropertySpec::computed};
/// BACnetValueSource: none ([0] NULL) while nothing records a source.
inline constexpr PropertySpec value_source =
    table_notation::constructed(PropertyIdentifier::VALUE_SOURCE, productions::value_source, PropertyMetadata::read_only,
                                PropertyShape::Scalar, PropertyMetadata::optional, PropertySpec::computed);
/// BACnetTimeStamp.
inline constexpr PropertySpec last_command_time =
    table_notation::constructed(PropertyIdentifier::LAST_COMMAND_TIME, productions::timestamp,
                                PropertyMetadata::read_only, PropertyShape::Scalar, PropertyMetadata::optional,
                                PropertySpec::computed);
}  // namespace commandable_rows

template <class Command>
class CommandablePresentValue {
public:
    using Value = typename Command::Value;
    using Slots = std::array<std::optional<Value>, 16>;
    static constexpr std::uint8_t lowest_priority = 16;

    explicit CommandablePresentValue(Value relinquish_default, Command command = {})
        : command_(std::move(command)), relinquish_default_(relinquish_default), present_value_(relinquish_default) {}

    const Value& present_value() const noexcept { return present_value_; }
    const Value& relinquish_default() const noexcept { return relinquish_default_; }
    const Slots& priority_array() const noexcept { return slots_; }
    /// The best occupied priority, absent when every slot is empty.
    std::optional<std::uint8_t> current_priority() const noexcept {
        for (std::size_t slot = 0; slot < slots_.size(); ++slot) {
            if (slots_[slot]) return static_cast<std::uint8_t>(slot + 1);
        }
        return std::nullopt;
    }
    const ValueSourceTracking& tracking() const noexcept { return tracking_; }
    /// The range check, for types whose range can change (the number of
    /// states of a multi-state object).
    Command& command() noexcept { return command_; }
    const Command& command() const noexcept { return command_; }

    /// Present_Value written at `priority` (16 when absent); a Null
    /// relinquishes. Priority 0 or above 16 is refused before the value is
    /// looked at.
    Result<void> write_present_value(const PropertyValue& value, BACnetObject::Priority priority) {
        const std::uint8_t level = priority.value_or(lowest_priority);
        if (level == 0 || level > lowest_priority) return fail(property_error(ErrorCode::VALUE_OUT_OF_RANGE));
        return command_slot(level, value);
    }
    /// Priority_Array written at `index` (1 to 16).
    Result<void> write_priority_array(BACnetObject::ArrayIndex index, const PropertyValue& value) {
        if (!index) return fail(property_error(ErrorCode::WRITE_ACCESS_DENIED));
        if (*index == 0 || *index > lowest_priority) return fail(property_error(ErrorCode::INVALID_ARRAY_INDEX));
        return command_slot(static_cast<std::uint8_t>(*index), value);
    }
    Result<void> write_relinquish_default(const PropertyValue& value) {
        auto accepted = command_.accept(value);
        if (!accepted) return fail(accepted.error());
        relinquish_default_ = *accepted;
        recompute();
        return {};
    }

    /// Each slot one element: Null when empty, else the command as the
    /// command kind shows a slot (`slot_value_of`, where a kind whose value
    /// is several elements wraps them), else as `value_of`.
    Result<PropertyValue> read_priority_array(BACnetObject::ArrayIndex index) const {
        return read_array(slots_.size(), index, [&](std::size_t slot) {
            if (!slots_[slot]) return PropertyValue(PropertyValue::Null{});
            if constexpr (requires { command_.slot_value_of(*slots_[slot]); }) {
                return command_.slot_value_of(*slots_[slot]);
            } else {
                return command_.value_of(*slots_[slot]);
            }
        });
    }
    PropertyValue current_command_priority_value() const {
        const auto priority = current_priority();
        return priority ? PropertyValue(PropertyValue::Unsigned{*priority}) : PropertyValue(PropertyValue::Null{});
    }

    /// Present_Value, Priority_Array, Relinquish_Default,
    /// Current_Command_Priority, Value_Source and Last_Command_Time; absent
    /// for any other property.
    std::optional<Result<PropertyValue>> read_property(PropertyIdentifier property,
                                                       BACnetObject::ArrayIndex index) const {
        using P = PropertyIdentifier;
        switch (property.value) {
            case P::PRESENT_VALUE.value:
                return command_.value_of(present_value_);
            case P::PRIORITY_ARRAY.value:
                return read_priority_array(index);
            case P::RELINQUISH_DEFAULT.value:
                return command_.value_of(relinquish_default_);
            case P::CURRENT_COMMAND_PRIORITY.value:
                return current_command_priority_value();
            case P::VALUE_SOURCE.value:
                return tracking_.value_source_value();
            case P::LAST_COMMAND_TIME.value:
                return tracking_.last_command_time_value();
            default:
                return std::nullopt;
        }
    }
    /// Writes of the same properties; the last three are read-only. A
    /// refused write changes nothing.
    std::optional<Result<void>> write_property(PropertyIdentifier property, BACnetObject::ArrayIndex index,
                                               const PropertyValue& value, BACnetObject::Priority priority) {
        using P = PropertyIdentifier;
        switch (property.value) {
            case P::PRESENT_VALUE.value:
                return write_present_value(value, priority);
            case P::PRIORITY_ARRAY.value:
                return write_priority_array(index, value);
            case P::RELINQUISH_DEFAULT.value:
                return write_relinquish_default(value);
            case P::CURRENT_COMMAND_PRIORITY.value:
            case P::VALUE_SOURCE.value:
            case P::LAST_COMMAND_TIME.value:
                return Result<void>(fail(property_error(ErrorCode::WRITE_ACCESS_DENIED)));
            default:
                return std::nullopt;
        }
    }

private:
    Result<void> command_slot(std::uint8_t priority, const PropertyValue& value) {
        auto& slot = slots_[priority - 1u];
        if (value.kind() == PropertyValue::Kind::Null) {
            slot.reset();
        } else {
            auto accepted = command_.accept(value);
            if (!accepted) return fail(accepted.error());
            slot = *accepted;
        }
        recompute();
        return {};
    }

    void recompute() {
        for (const auto& slot : slots_) {
            if (slot) {
                present_value_ = *slot;
                return;
            }
        }
        present_value_ = relinquish_default_;
    }

    Command command_;
    Slots slots_{};
    Value relinquish_default_;
    Value present_value_;
    ValueSourceTracking tracking_;
};

}  // namespace bacnet
