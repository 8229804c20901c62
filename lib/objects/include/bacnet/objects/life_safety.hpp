// The life-safety object types: Life Safety Point and Life Safety Zone.
//
// They hold the state of a fire or security point and of a zone of points,
// and carry out the LifeSafetyOperation service on themselves: the silence
// and unsilence operations change Silenced, the reset operations go to a
// reset hook that the host may hand to the object and that decides the new
// state. An operation is taken only when it is the one Operation_Expected
// names, and a taken operation sets Operation_Expected back to NONE.
#pragma once

#include "bacnet/objects/property_table.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bacnet {

/// Why a reset hook refused a reset.
enum class LifeSafetyResetError : std::uint8_t {
    ValueOutOfRange,              // (OBJECT, VALUE_OUT_OF_RANGE)
    InvalidOperationInThisState,  // (OBJECT, INVALID_OPERATION_IN_THIS_STATE)
    ServiceRequestDenied,         // (SERVICES, SERVICE_REQUEST_DENIED)
};

/// What a point's reset hook is told.
struct LifeSafetyPointResetContext {
    ObjectIdentifier object_identifier;
    LifeSafetyOperation operation;
    std::uint32_t present_value = 0;
    std::uint32_t tracking_value = 0;
    std::uint32_t silenced = 0;
    /// The operation again: only the expected operation reaches the hook.
    LifeSafetyOperation operation_expected;
};

struct LifeSafetyZoneResetContext {
    ObjectIdentifier object_identifier;
    LifeSafetyOperation operation;
    std::uint32_t present_value = 0;
    std::uint32_t silenced = 0;
    LifeSafetyOperation operation_expected;
};

/// The values a reset replaces; an absent one stays as it is.
struct LifeSafetyPointResetCommit {
    std::optional<std::uint32_t> present_value;
    std::optional<std::uint32_t> tracking_value;
    std::optional<std::uint32_t> silenced;
};

struct LifeSafetyZoneResetCommit {
    std::optional<std::uint32_t> present_value;
    std::optional<std::uint32_t> silenced;
};

using LifeSafetyPointResetHook = std::shared_ptr<
    const std::function<std::expected<LifeSafetyPointResetCommit, LifeSafetyResetError>(
        const LifeSafetyPointResetContext&)>>;
using LifeSafetyZoneResetHook = std::shared_ptr<
    const std::function<std::expected<LifeSafetyZoneResetCommit, LifeSafetyResetError>(
        const LifeSafetyZoneResetContext&)>>;

/// A life-safety state the standard defines (0 to 34) or a proprietary one
/// (256 to 65535).
constexpr bool is_life_safety_state(std::uint64_t value) noexcept {
    return value <= 34 || (value >= 256 && value <= 65535);
}

/// The state both types hold and the operations change.
struct LifeSafetyOperationState {
    /// Silenced: bit 0 audible, bit 1 visible.
    static constexpr std::uint32_t audible = 1;
    static constexpr std::uint32_t visible = 2;
    static constexpr std::uint32_t all_silenced = 3;

    std::uint32_t present_value = 0;
    std::uint32_t silenced = 0;
    LifeSafetyOperation operation_expected = LifeSafetyOperation::NONE;

    /// A silence or unsilence operation; resets are the type's to carry out.
    /// Refused: Silenced above 3 or another operation than the expected one
    /// (INVALID_OPERATION_IN_THIS_STATE), an operation of 0 or above 9
    /// (VALUE_OUT_OF_RANGE). A refusal changes nothing.
    Result<void> apply_silencing(LifeSafetyOperation operation);
};

/// What a life-safety operation did to an object: the properties it watches
/// whose value changed, in the type's order, and whether the operation was
/// already in effect.
struct LifeSafetyOperationOutcome {
    std::vector<PropertyIdentifier> changed_properties;
    bool already_applied = false;
    friend bool operator==(const LifeSafetyOperationOutcome&, const LifeSafetyOperationOutcome&) = default;
};

/// Description, Mode, Event_State, Out_Of_Service, Reliability and the
/// operations, which both types hold alike. The life-safety operations are
/// asked of an object as `as<LifeSafetyObject>()`.
class LifeSafetyObject : public TableObject, public CovReporter {
public:
    /// The priority plays no part.
    Result<void> write_property(PropertyIdentifier property, ArrayIndex index, PropertyValue value,
                                Priority priority) override;
    bool is_writable_property(PropertyIdentifier property) const override;
    /// The standard's list for the type: Present_Value, Status_Flags,
    /// Operation_Expected, Silenced, and a point's Tracking_Value.
    bool supports_cov_property(PropertyIdentifier property) const override;

    Result<void> apply_life_safety_operation(LifeSafetyOperation operation);
    /// The operation, with the properties of `watched_properties` it changed.
    Result<LifeSafetyOperationOutcome> apply_life_safety_operation_detailed(LifeSafetyOperation operation);
    Result<void> set_life_safety_operation_expected(LifeSafetyOperation operation) {
        state_.operation_expected = operation;
        return {};
    }

    const LifeSafetyOperationState& operation_state() const noexcept { return state_; }

protected:
    LifeSafetyObject(ObjectIdentifier identifier, std::string name, PropertyTable table);

    /// The properties whose changes an operation reports, in order.
    virtual std::vector<PropertyIdentifier> watched_properties() const = 0;
    /// A reset (RESET, RESET_ALARM or RESET_FAULT) that is the expected one.
    virtual Result<void> apply_reset(LifeSafetyOperation operation) = 0;

    Result<PropertyValue> read_computed(const PropertySpec& spec, ArrayIndex index) const override;

    LifeSafetyOperationState state_;

private:
    bool overridden_ = false;  // nothing sets it
};

class LifeSafetyPointObject final : public LifeSafetyObject {
public:
    /// Fails only for an instance above 4194303; without a hook every reset
    /// is refused.
    static Result<LifeSafetyPointObject> create(std::uint32_t instance, std::string name,
                                                LifeSafetyPointResetHook reset_hook = nullptr);

protected:
    std::vector<PropertyIdentifier> watched_properties() const override;
    Result<void> apply_reset(LifeSafetyOperation operation) override;
    Result<PropertyValue> read_computed(const PropertySpec& spec, ArrayIndex index) const override;
    /// Direct_Reading finite.
    Result<void> check_value(const PropertySpec& spec, ArrayIndex index, const PropertyValue& value) const override;

private:
    LifeSafetyPointObject(ObjectIdentifier identifier, std::string name, LifeSafetyPointResetHook reset_hook);

    std::uint32_t tracking_value_ = 0;
    LifeSafetyPointResetHook reset_hook_;
};

class LifeSafetyZoneObject final : public LifeSafetyObject {
public:
    static Result<LifeSafetyZoneObject> create(std::uint32_t instance, std::string name,
                                               LifeSafetyZoneResetHook reset_hook = nullptr);

protected:
    std::vector<PropertyIdentifier> watched_properties() const override;
    Result<void> apply_reset(LifeSafetyOperation operation) override;

private:
    LifeSafetyZoneObject(ObjectIdentifier identifier, std::string name, LifeSafetyZoneResetHook reset_hook);

    LifeSafetyZoneResetHook reset_hook_;
};

}  // namespace bacnet
