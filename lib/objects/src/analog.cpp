/*
 * Implements analog input, output and value objects on one shared base, told apart by their
 * property table and two flags: whether they take commands and whether they have fault limits. A
 * read or write is offered in turn to the command part, the service state and the reporting part,
 * and what none of them claims ends in the base's own switch or the table. Reliability can be set
 * from outside or derived from the fault limits, and a latch remembers which limit raised the
 * present fault. Rollback tokens carry that latch along with the service and reporting state.
 */
#include "bacnet/objects/analog.hpp"

#include <cmath>
#include <utility>

namespace bacnet {

namespace {

using namespace table_notation;

// These rows are named constants because several tables splice them in; the value itself is held
// in a member, hence computed.
constexpr PropertySpec cov_increment_row{P::COV_INCREMENT, Kind::Real, W, Shape::Scalar, O, no_group, computed};
constexpr PropertySpec units_row{P::UNITS, Kind::Enumerated};
// The fault limit rows exist only while limits are set; computed_present decides that, and
// read_computed dereferences the optional on the strength of it.
constexpr PropertySpec fault_high_limit_row{P::FAULT_HIGH_LIMIT, Kind::Real, R, Shape::Scalar, O, no_group, computed};
constexpr PropertySpec fault_low_limit_row{P::FAULT_LOW_LIMIT, Kind::Real, R, Shape::Scalar, O, no_group, computed};
// Present only when the member holds a value, and kept out of Property_List by unlisted.
constexpr PropertySpec min_pres_value_row{P::MIN_PRES_VALUE, Kind::Real, R, Shape::Scalar, O, no_group,
                                          computed | unlisted};
constexpr PropertySpec max_pres_value_row{P::MAX_PRES_VALUE, Kind::Real, R, Shape::Scalar, O, no_group,
                                          computed | unlisted};

// The rows every analog type has after Units (and the command rows).
#define BACNET_ANALOG_REPORTING_ROWS                                                                           \
    cov_increment_row, intrinsic_rows::high_limit, intrinsic_rows::low_limit, intrinsic_rows::deadband,       \
        intrinsic_rows::limit_enable, intrinsic_rows::event_enable, intrinsic_rows::notify_type,              \
        intrinsic_rows::notification_class, intrinsic_rows::time_delay, intrinsic_rows::time_delay_normal,    \
        io_rows::reliability, io_rows::reliability_evaluation_inhibit, intrinsic_rows::acked_transitions,     \
        intrinsic_rows::event_time_stamps, intrinsic_rows::event_message_texts

// The present value row is a parameter because the input's differs from the commandable one. A
// macro is used so that the rows expand straight into each array's initializer.
#define BACNET_ANALOG_HEAD_ROWS(PRESENT_VALUE_ROW)                                                              \
    {P::OBJECT_IDENTIFIER, Kind::ObjectIdentifier}, {P::OBJECT_NAME, Kind::CharacterString, W},                 \
        {P::DESCRIPTION, Kind::CharacterString, W, Shape::Scalar, O}, {P::OBJECT_TYPE, Kind::Enumerated},      \
        PRESENT_VALUE_ROW, io_rows::status_flags, intrinsic_rows::event_state,                                  \
        intrinsic_rows::event_detection_enable, io_rows::out_of_service, units_row

// In the order of Property_List.
constexpr PropertySpec analog_input_properties[] = {
    BACNET_ANALOG_HEAD_ROWS(io_rows::input_present_value(Kind::Real)),
    BACNET_ANALOG_REPORTING_ROWS,
    fault_high_limit_row,
    fault_low_limit_row,
    min_pres_value_row,
    max_pres_value_row,
    property_list_row,
};

// Has command rows but no fault limit rows. This must agree with the flags the AnalogOutputObject
// constructor passes, since those decide whether command_ and the limits exist behind the rows.
constexpr PropertySpec analog_output_properties[] = {
    BACNET_ANALOG_HEAD_ROWS(commandable_rows::present_value(Kind::Real)),
    // An output's command rows are required, a value's optional.
    as_required(commandable_rows::priority_array(Kind::Real)),
    as_required(commandable_rows::relinquish_default(Kind::Real)),
    as_required(commandable_rows::current_command_priority),
    BACNET_ANALOG_REPORTING_ROWS,
    min_pres_value_row,
    max_pres_value_row,
    commandable_rows::value_source,
    commandable_rows::last_command_time,
    property_list_row,
};

// Carries both the command rows and the fault limit rows, so its constructor passes true for both
// flags.
constexpr PropertySpec analog_value_properties[] = {
    BACNET_ANALOG_HEAD_ROWS(commandable_rows::present_value(Kind::Real)),
    commandable_rows::priority_array(Kind::Real),
    commandable_rows::relinquish_default(Kind::Real),
    commandable_rows::current_command_priority,
    BACNET_ANALOG_REPORTING_ROWS,
    fault_high_limit_row,
    fault_low_limit_row,
    min_pres_value_row,
    max_pres_value_row,
    commandable_rows::value_source,
    commandable_rows::last_command_time,
    property_list_row,
};

#undef BACNET_ANALOG_HEAD_ROWS
#undef BACNET_ANALOG_REPORTING_ROWS

// Separates a wrong type from a bad number: a non-Real gives INVALID_DATA_TYPE, while NaN or an
// infinity gives VALUE_OUT_OF_RANGE. A stored NaN would compare false against both fault limits
// and so look in range.
Result<float> expect_finite_real(const PropertyValue& value) {
    const auto* real = value.as<V::Real>();
    if (real == nullptr) return fail(property_error(ErrorCode::INVALID_DATA_TYPE));
    if (!std::isfinite(real->value)) return fail(property_error(ErrorCode::VALUE_OUT_OF_RANGE));
    return real->value;
}

PropertyValue real_value(float value) { return V::Real{value}; }

}  // namespace

AnalogObject::AnalogObject(ObjectIdentifier identifier, std::string name, std::uint32_t units, PropertyTable table,
                           bool commandable, bool has_fault_limits)
    : TableObject(identifier, std::move(name), table), has_fault_limits_(has_fault_limits) {
    // Without command_, reads and writes of the present value fall through to present_value_,
    // which is how the input works.
    if (commandable) command_.emplace(0.0f);
    store(P::DESCRIPTION, V::CharacterString{});
    store(P::UNITS, V::Enumerated{units});
}

// Ignored without an error for a type that has no fault limits. The latch and current reliability
// are left alone; the next evaluate_reliability judges by the new pair.
void AnalogObject::set_fault_limits(std::optional<FaultLimits> limits) {
    if (has_fault_limits_) fault_limits_ = limits;
}

// Any access other than read_only counts, so a row that is writable only under some condition is
// reported as writable too.
bool AnalogObject::is_writable_property(PropertyIdentifier property) const {
    const PropertySpec* spec = find_spec(property);
    return spec != nullptr && spec->access != PropertyMetadata::read_only;
}

// Guards the optional members: a row reported absent here must not reach read_computed, which
// dereferences them without a test.
bool AnalogObject::computed_present(const PropertySpec& spec) const {
    switch (spec.property.value) {
        case P::FAULT_HIGH_LIMIT.value:
        case P::FAULT_LOW_LIMIT.value:
            return fault_limits_.has_value();
        case P::MIN_PRES_VALUE.value:
            return min_pres_value_.has_value();
        case P::MAX_PRES_VALUE.value:
            return max_pres_value_.has_value();
        default:
            return true;
    }
}

Result<PropertyValue> AnalogObject::read_computed(const PropertySpec& spec, ArrayIndex index) const {
    // Each part returns an empty answer for a property that is not its own, and the first answer
    // wins. The command part must stay ahead of the switch, or a commandable object could answer
    // from present_value_, which its commands do not set here.
    if (command_) {
        if (auto answer = command_->read_property(spec.property, index)) return *answer;
    }
    // The alarm state belongs to reporting_, so it is handed to service_ for this read.
    if (auto answer = service_.read_property(spec.property, reporting_.in_alarm())) return *answer;
    if (auto answer = reporting_.read_property(spec.property, index)) return *answer;
    switch (spec.property.value) {
        case P::PRESENT_VALUE.value:
            return real_value(present_value_);
        case P::COV_INCREMENT.value:
            return real_value(cov_increment_);
        case P::FAULT_HIGH_LIMIT.value:
            return real_value(fault_limits_->high);
        case P::FAULT_LOW_LIMIT.value:
            return real_value(fault_limits_->low);
        case P::MIN_PRES_VALUE.value:
            return real_value(*min_pres_value_);
        case P::MAX_PRES_VALUE.value:
            return real_value(*max_pres_value_);
        default:
            return TableObject::read_computed(spec, index);
    }
}

Result<void> AnalogObject::write_property(PropertyIdentifier property, ArrayIndex index, PropertyValue value,
                                          Priority priority) {
    // Commands go first: a Null relinquishes, which the table's kind check
    // would refuse.
    if (command_) {
        // The value is passed without a move because, when the command part declines the property,
        // the same value still goes on to the table.
        if (auto written = command_->write_property(property, index, value, priority)) return *written;
    }
    return TableObject::write_property(property, index, std::move(value), priority);
}

Result<void> AnalogObject::write_computed(const PropertySpec& spec, ArrayIndex index, PropertyValue value,
                                          Priority priority) {
    // Neither call moves the value, since the switch below may still need it. An engaged answer
    // may be an error, and it is returned as it stands instead of trying the next part.
    if (auto answer = service_.write_property(spec.property, value)) return *answer;
    if (auto answer = reporting_.write_property(spec.property, value)) return *answer;
    switch (spec.property.value) {
        case P::PRESENT_VALUE.value: {  // the Input, out of service
            auto accepted = expect_finite_real(value);
            if (!accepted) return fail(accepted.error());
            present_value_ = *accepted;
            return {};
        }
        case P::COV_INCREMENT.value: {
            auto accepted = expect_finite_real(value);
            if (!accepted) return fail(accepted.error());
            // NaN was refused above; it would slip past this comparison, as NaN < 0.0f is false.
            if (*accepted < 0.0f) return fail(property_error(ErrorCode::VALUE_OUT_OF_RANGE));  // -0.0 passes
            cov_increment_ = *accepted;
            return {};
        }
        default:
            return TableObject::write_computed(spec, index, std::move(value), priority);
    }
}

// Sets a reliability from outside the limit check. The latch is cleared only after service_
// accepts the value, so a refused update leaves both unchanged. With the latch at None,
// evaluate_reliability then treats a fault as not its own and will not clear it.
Result<void> AnalogObject::update_reliability(Reliability reliability) {
    if (auto set = service_.update_reliability(reliability); !set) return set;
    latch_ = FaultLimitLatch::None;
    return {};
}

// Compares the present value with the fault limits and applies the outcome itself. An empty result
// means nothing changed; otherwise the returned pair holds the old and the new reliability.
Result<std::optional<ReliabilityChange>> AnalogObject::evaluate_reliability() {
    // While any of these holds, both the latch and the reliability stay frozen as they are.
    if (service_.out_of_service || service_.reliability_evaluation_inhibit || !fault_limits_) return std::nullopt;
    const float x = present_value();
    if (!std::isfinite(x)) return fail(property_error(ErrorCode::VALUE_OUT_OF_RANGE));

    // A copy taken before change_to overwrites the member, so the reported change keeps the old
    // value.
    const Reliability r = service_.reliability;
    const auto change_to = [&](Reliability next, FaultLimitLatch latch) -> std::optional<ReliabilityChange> {
        latch_ = latch;
        service_.reliability = next;
        return ReliabilityChange{r, next};
    };
    // Outside a limit: a fault the limits did not set stays, unless the other
    // limit is latched.
    const auto outside = [&](Reliability fault, FaultLimitLatch latch) -> std::optional<ReliabilityChange> {
        // With limits 0 and 100, -5 gives UNDER_RANGE and latches Low; a jump to 120 then moves
        // straight to OVER_RANGE, as the latch shows the old fault came from a limit. A repeated
        // 120 reports nothing. A fault set through update_reliability has latch None and survives
        // 120 unchanged.
        if (latch_ == FaultLimitLatch::None || r == fault) {
            if (r != Reliability::NO_FAULT_DETECTED) return std::nullopt;
        }
        return change_to(fault, latch);
    };
    // The comparisons are strict, so a value equal to a limit is in range.
    if (x < fault_limits_->low) return outside(Reliability::UNDER_RANGE, FaultLimitLatch::Low);
    if (x > fault_limits_->high) return outside(Reliability::OVER_RANGE, FaultLimitLatch::High);
    // Back in range, only a fault the limits raised is cleared.
    if (latch_ == FaultLimitLatch::None || r == Reliability::NO_FAULT_DETECTED) return std::nullopt;
    return change_to(Reliability::NO_FAULT_DETECTED, FaultLimitLatch::None);
}

std::unique_ptr<WritePropertyRollback> AnalogObject::capture_write_property_rollback(PropertyIdentifier property,
                                                                                    ArrayIndex index) const {
    (void)index;
    ReliabilityOwnership ownership;
    // Types without fault limits leave the ownership at its default, and the restore side installs
    // no hook for it.
    if (has_fault_limits_) ownership = latch_;
    return capture_intrinsic_rollback(property, service_, reporting_.detector, reporting_.reporting, ownership);
}

Result<void> AnalogObject::restore_write_property_rollback(std::unique_ptr<WritePropertyRollback> token) {
    IntrinsicRollbackHooks hooks;
    if (has_fault_limits_) {
        // The shared restore code does not know the latch, so this hook puts it back. Restoring a
        // limit fault without its latch would leave a fault that evaluate_reliability never
        // clears.
        hooks.restore_ownership = [this](const ReliabilityOwnership& ownership) -> Result<void> {
            const auto* latch = std::get_if<FaultLimitLatch>(&ownership);
            // A token holding some other kind of ownership is an error, not a reason to assume
            // None.
            if (latch == nullptr) {
                return fail(Error::encoding("analog rollback token omitted fault_out_of_range ownership"));
            }
            latch_ = *latch;
            return {};
        };
    }
    return restore_intrinsic_rollback(std::move(token), service_, reporting_.detector, reporting_.reporting, hooks);
}

// Not commandable but with fault limits, matching the rows of its table.
AnalogInputObject::AnalogInputObject(ObjectIdentifier identifier, std::string name, std::uint32_t units)
    : AnalogObject(identifier, std::move(name), units, analog_input_properties, false, true) {}

Result<AnalogInputObject> AnalogInputObject::create(std::uint32_t instance, std::string name, std::uint32_t units,
                                                    float present_value) {
    auto identifier = ObjectIdentifier::create(ObjectType::ANALOG_INPUT, instance);
    if (!identifier) return fail(identifier.error());
    AnalogInputObject object(*identifier, std::move(name), units);
    object.present_value_ = present_value;
    return object;
}

Result<void> AnalogInputObject::update_present_value(PropertyValue value) {
    // Out of service, the present value is written through the property instead, so a fresh
    // reading must not overwrite it. This test comes first: even a value of the wrong type gets
    // WRITE_ACCESS_DENIED then.
    if (service().out_of_service) return fail(property_error(ErrorCode::WRITE_ACCESS_DENIED));
    auto accepted = expect_finite_real(value);
    if (!accepted) return fail(accepted.error());
    present_value_ = *accepted;
    return {};
}

// Commandable and without fault limits, so set_fault_limits has no effect and evaluate_reliability
// reports no change.
AnalogOutputObject::AnalogOutputObject(ObjectIdentifier identifier, std::string name, std::uint32_t units)
    : AnalogObject(identifier, std::move(name), units, analog_output_properties, true, false) {}

Result<AnalogOutputObject> AnalogOutputObject::create(std::uint32_t instance, std::string name,
                                                      std::uint32_t units) {
    auto identifier = ObjectIdentifier::create(ObjectType::ANALOG_OUTPUT, instance);
    if (!identifier) return fail(identifier.error());
    return AnalogOutputObject(*identifier, std::move(name), units);
}

AnalogValueObject::AnalogValueObject(ObjectIdentifier identifier, std::string name, std::uint32_t units)
    : AnalogObject(identifier, std::move(name), units, analog_value_properties, true, true) {}

Result<AnalogValueObject> AnalogValueObject::create(std::uint32_t instance, std::string name,
                                                    std::uint32_t units) {
    auto identifier = ObjectIdentifier::create(ObjectType::ANALOG_VALUE, instance);
    if (!identifier) return fail(identifier.error());
    return AnalogValueObject(*identifier, std::move(name), units);
}

}  // namespace bacnet
