// BACnetPropertyStates: the value of a discrete property as it travels in
// change-of-state event and fault parameters, notifications and event
// enrollment evaluation.
#pragma once

#include "bacnet/encoding/tag.hpp"
#include "bacnet/types/bytes.hpp"
#include "bacnet/types/error.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

namespace bacnet {

/// The context tag of each kind of BACnetPropertyStates. Tags 26, 29, 35, 61,
/// 62 and 255 are reserved; 64 to 254 are proprietary.
enum class PropertyStateTag : std::uint8_t {
    boolean_value = 0,
    binary_value = 1,
    event_type = 2,
    polarity = 3,
    program_change = 4,
    program_state = 5,
    reason_for_halt = 6,
    reliability = 7,
    state = 8,
    system_status = 9,
    units = 10,
    unsigned_value = 11,
    life_safety_mode = 12,
    life_safety_state = 13,
    restart_reason = 14,
    door_alarm_state = 15,
    action = 16,
    door_secured_status = 17,
    door_status = 18,
    door_value = 19,
    file_access_method = 20,
    lock_status = 21,
    life_safety_operation = 22,
    maintenance = 23,
    node_type = 24,
    notify_type = 25,
    shed_state = 27,
    silenced_state = 28,
    access_event = 30,
    zone_occupancy_state = 31,
    access_credential_disable_reason = 32,
    access_credential_disable = 33,
    authentication_status = 34,
    backup_state = 36,
    write_status = 37,
    lighting_in_progress = 38,
    lighting_operation = 39,
    lighting_transition = 40,
    integer_value = 41,
    binary_lighting_value = 42,
    timer_state = 43,
    timer_transition = 44,
    bacnet_ip_mode = 45,
    network_port_command = 46,
    network_type = 47,
    network_number_quality = 48,
    escalator_operation_direction = 49,
    escalator_fault = 50,
    escalator_mode = 51,
    lift_car_direction = 52,
    lift_car_door_command = 53,
    lift_car_drive_status = 54,
    lift_car_mode = 55,
    lift_group_mode = 56,
    lift_fault = 57,
    protocol_level = 58,
    audit_level = 59,
    audit_operation = 60,
    extended_value = 63,
};

/// Whether `tag` is one of the kinds that carry an unsigned or enumeration
/// value: 1 to 60 except 26, 29, 35 and 41.
bool is_enumerated_property_state_tag(std::uint8_t tag) noexcept;

/// The extended-value kind (context tag 63): a tag above 254 and a value
/// below 100000, travelling as tag × 100000 + value.
class BACnetExtendedPropertyState {
public:
    /// Refuses, in this order and each at offset 0, a tag of 254 or less, a
    /// value of 100000 or more, and an encoded number beyond 32 bits.
    static Result<BACnetExtendedPropertyState> create(std::uint32_t tag, std::uint32_t value);
    /// Splits `number` into tag (number / 100000) and value (the remainder).
    static Result<BACnetExtendedPropertyState> from_encoded(std::uint32_t number);

    std::uint32_t tag() const noexcept { return tag_; }
    std::uint32_t value() const noexcept { return value_; }
    /// tag × 100000 + value, the number that travels.
    std::uint32_t encoded() const noexcept { return tag_ * 100000U + value_; }

    friend bool operator==(const BACnetExtendedPropertyState&, const BACnetExtendedPropertyState&) noexcept = default;

private:
    BACnetExtendedPropertyState(std::uint32_t tag, std::uint32_t value) noexcept : tag_(tag), value_(value) {}

    std::uint32_t tag_;
    std::uint32_t value_;
};

/// A proprietary kind (context tags 64 to 254): its octets as they travel,
/// either the contents of one primitive tag or a sequence of tagged items
/// between an opening and a closing tag.
class BACnetProprietaryPropertyState {
public:
    /// Refuses a tag outside 64 to 254 (at offset 0).
    static Result<BACnetProprietaryPropertyState> create(std::uint8_t tag, std::vector<std::uint8_t> contents,
                                                         bool constructed);
    static Result<BACnetProprietaryPropertyState> primitive(std::uint8_t tag, std::vector<std::uint8_t> contents) {
        return create(tag, std::move(contents), false);
    }
    static Result<BACnetProprietaryPropertyState> constructed(std::uint8_t tag, std::vector<std::uint8_t> contents) {
        return create(tag, std::move(contents), true);
    }

    std::uint8_t tag() const noexcept { return tag_; }
    std::span<const std::uint8_t> contents() const noexcept { return contents_; }
    bool is_constructed() const noexcept { return constructed_; }

    friend bool operator==(const BACnetProprietaryPropertyState&,
                           const BACnetProprietaryPropertyState&) noexcept = default;

private:
    BACnetProprietaryPropertyState(std::uint8_t tag, std::vector<std::uint8_t> contents, bool constructed) noexcept
        : tag_(tag), contents_(std::move(contents)), constructed_(constructed) {}

    std::uint8_t tag_;
    std::vector<std::uint8_t> contents_;
    bool constructed_;
};

struct BACnetPropertyStates {
    /// boolean-value, tag 0.
    struct Boolean {
        bool value = false;
        friend bool operator==(const Boolean&, const Boolean&) noexcept = default;
    };
    /// The unsigned-value kind and the enumerated kinds: `tag` is one for
    /// which is_enumerated_property_state_tag holds.
    struct Enumerated {
        PropertyStateTag tag = PropertyStateTag::binary_value;
        std::uint32_t value = 0;
        friend bool operator==(const Enumerated&, const Enumerated&) noexcept = default;
    };
    /// integer-value, tag 41.
    struct Integer {
        std::int32_t value = 0;
        friend bool operator==(const Integer&, const Integer&) noexcept = default;
    };
    using Extended = BACnetExtendedPropertyState;
    using Proprietary = BACnetProprietaryPropertyState;

    std::variant<Boolean, Enumerated, Integer, Extended, Proprietary> choice;

    template <class A>
    const A* as() const noexcept {
        return std::get_if<A>(&choice);
    }

    friend bool operator==(const BACnetPropertyStates&, const BACnetPropertyStates&) noexcept = default;
};

/// One context-tagged property state at the reader.
Result<BACnetPropertyStates> decode_property_state(TagReader& reader);

/// Appends `state`; numbers in their fewest octets. Only a constructed
/// proprietary state can be refused (its contents are not a well-formed
/// tagged sequence), and then nothing is appended.
Result<void> encode_property_state(ByteBuffer& buffer, const BACnetPropertyStates& state);

/// The state as a number, for comparing a monitored value with listed
/// states: booleans as 0 and 1, enumerated and unsigned kinds as they are,
/// non-negative integers, the value part of an extended state, and the
/// contents of a primitive proprietary state when they fit 32 bits.
std::optional<std::uint32_t> as_u32(const BACnetPropertyStates& state);

}  // namespace bacnet
