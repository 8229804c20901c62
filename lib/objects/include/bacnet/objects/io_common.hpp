// What the nine I/O object types (analog, binary and multi-state Input,
// Output and Value) share beyond the intrinsic-reporting block and the
// commandable present value: Out_Of_Service with the Reliability saved while
// out of service, the Reliability written during simulation,
// Reliability_Evaluation_Inhibit, Status_Flags, and the write-rollback token
// `IntrinsicWriteRollback` with its capture and restore.
//
// A type file holds an `IoServiceState`, places the `io_rows` it has in its
// table (computed rows), answers them through `read_property` and
// `write_property`, and returns `service_.out_of_service` from
// `TableObject::out_of_service` so that rows writable only out of service
// (Reliability, an input's Present_Value) follow it:
//
//     bool out_of_service() const override { return service_.out_of_service; }
//     Result<PropertyValue> read_computed(const PropertySpec& spec, ArrayIndex index) const override {
//         if (auto answer = service_.read_property(spec.property, reporting_.in_alarm())) return *answer;
//         ...
//     }
//     Result<void> write_computed(const PropertySpec& spec, ...) override {
//         if (auto answer = service_.write_property(spec.property, value)) return *answer;
//         ...
//     }
//     std::unique_ptr<WritePropertyRollback> capture_write_property_rollback(PropertyIdentifier property,
//                                                                          ArrayIndex) const override {
//         return capture_intrinsic_rollback(property, service_, reporting_.detector, reporting_.reporting);
//     }
//     Result<void> restore_write_property_rollback(std::unique_ptr<WritePropertyRollback> token) override {
//         return restore_intrinsic_rollback(std::move(token), service_, reporting_.detector, reporting_.reporting);
//     }
#pragma once

#include "bacnet/objects/event_detection.hpp"
#include "bacnet/objects/event_history.hpp"
#include "bacnet/objects/intrinsic_reporting.hpp"
#include "bacnet/objects/object.hpp"
#include "bacnet/objects/property_table.hpp"
#include "bacnet/types/enumerations.hpp"
#include "bacnet/types/error.hpp"
#include "bacnet/types/property_value.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace bacnet {

/// The Reliability values a write or `update_reliability` accepts: the
/// standard values 0 to 25 except 11, and the proprietary range 64 to 65535.
constexpr bool is_accepted_reliability(std::uint64_t value) noexcept {
    return (value <= 25 && value != 11) || (value >= 64 && value <= 65535);
}

/// Whether a multi-state object's own reliability evaluation set the current
/// Reliability, and which fault it set.
enum class ReliabilityEvaluator : std::uint8_t { NotOwned, OwnsConfigurationError, OwnsOutOfRange };

/// Which fault limit of an analog Input or Value set the current Reliability.
enum class FaultLimitLatch : std::uint8_t { Low = 0, High = 1, None = 2 };

/// The type-specific ownership of the current Reliability that a
/// `ReliabilityState` token carries: none (binary types, Analog Output), the
/// fault-limit latch (Analog Input and Value) or the reliability evaluator
/// (multi-state types).
using ReliabilityOwnership = std::variant<std::monostate, FaultLimitLatch, ReliabilityEvaluator>;

/// Out_Of_Service, Reliability and the state kept around them.
struct IoServiceState {
    Reliability reliability = Reliability::NO_FAULT_DETECTED;
    /// The Reliability in force when Out_Of_Service last became true; absent
    /// while in service.
    std::optional<Reliability> saved_reliability;
    /// Reliability was written over the network while out of service.
    bool reliability_written = false;
    bool out_of_service = false;
    bool reliability_evaluation_inhibit = false;
    /// Status_Flags' overridden bit; nothing in this system sets it.
    bool overridden = false;

    /// Status_Flags' fault bit: Reliability is not NO_FAULT_DETECTED.
    bool fault() const noexcept { return reliability != Reliability::NO_FAULT_DETECTED; }
    /// Status_Flags: in-alarm (from the caller's Event_State), fault,
    /// overridden, out-of-service, in one octet with 4 unused bits.
    PropertyValue status_flags(bool in_alarm) const;

    /// Out_Of_Service to `value`. Becoming true saves Reliability, clears the
    /// written flag and, under Reliability_Evaluation_Inhibit, sets
    /// NO_FAULT_DETECTED. Becoming false clears the written flag and puts
    /// back the saved Reliability (NO_FAULT_DETECTED when none was saved or
    /// evaluation is inhibited), forgetting it. The same value changes nothing.
    void set_out_of_service(bool value) noexcept;

    // Writes of a value of any kind, checked in the order access, kind,
    // range; a refusal changes nothing.
    /// A Boolean, then `set_out_of_service`.
    Result<void> write_out_of_service(const PropertyValue& value);
    /// Only while out of service (else WRITE_ACCESS_DENIED); an Enumerated
    /// that `is_accepted_reliability` holds (else VALUE_OUT_OF_RANGE); sets
    /// Reliability and the written flag.
    Result<void> write_reliability(const PropertyValue& value);
    /// A Boolean. Becoming or staying true sets NO_FAULT_DETECTED, except
    /// when out of service with a written Reliability.
    Result<void> write_reliability_evaluation_inhibit(const PropertyValue& value);

    /// The writes above for Out_Of_Service, Reliability and
    /// Reliability_Evaluation_Inhibit; absent for any other property.
    std::optional<Result<void>> write_property(PropertyIdentifier property, const PropertyValue& value);
    /// Reads of Status_Flags, Out_Of_Service, Reliability and
    /// Reliability_Evaluation_Inhibit; absent for any other property.
    std::optional<Result<PropertyValue>> read_property(PropertyIdentifier property, bool in_alarm) const;

    /// The host's (or an evaluation's) setting of Reliability: refused with
    /// WRITE_ACCESS_DENIED while out of service or while evaluation is
    /// inhibited, VALUE_OUT_OF_RANGE outside the accepted values. The type
    /// updates its ownership (latch, evaluator) on success.
    Result<void> update_reliability(Reliability value);

    friend bool operator==(const IoServiceState&, const IoServiceState&) = default;
};

namespace io_rows {
using Kind = PropertyValue::Kind;
inline constexpr PropertySpec status_flags{PropertyIdentifier::STATUS_FLAGS,
                                           Kind::BitString,
                                           PropertyMetadata::read_only,
                                           PropertyShape::Scalar,
                                           PropertyMetadata::required,
                                           PropertyMetadata::no_group,
                                           PropertySpec::computed};
inline constexpr PropertySpec out_of_service{PropertyIdentifier::OUT_OF_SERVICE,
                                             Kind::Boolean,
                                             PropertyMetadata::writable,
                                             PropertyShape::Scalar,
                                             PropertyMetadata::required,
                                             PropertyMetadata::no_group,
                                             PropertySpec::computed};
/// Writable only while out of service.
inline constexpr PropertySpec reliability{PropertyIdentifier::RELIABILITY,
                                          Kind::Enumerated,
                                          PropertyMetadata::writable_out_of_service,
                                          PropertyShape::Scalar,
                                          PropertyMetadata::optional,
                                          PropertyMetadata::no_group,
                                          PropertySpec::computed};
inline constexpr PropertySpec reliability_evaluation_inhibit{PropertyIdentifier::RELIABILITY_EVALUATION_INHIBIT,
                                                             Kind::Boolean,
                                                             PropertyMetadata::writable,
                                                             PropertyShape::Scalar,
                                                             PropertyMetadata::optional,
                                                             PropertyMetadata::no_group,
                                                             PropertySpec::computed};
/// An input's Present_Value of `kind`: written over the network only while
/// out of service; computed, answered by the type.
inline constexpr PropertySpec input_present_value(Kind kind) {
    return {PropertyIdentifier::PRESENT_VALUE, kind, PropertyMetadata::writable_out_of_service,
            PropertyShape::Scalar, PropertyMetadata::required, PropertyMetadata::no_group, PropertySpec::computed};
}
}  // namespace io_rows

/// The write-rollback token of the nine I/O types: a copy of exactly the
/// state one write can change.
class IntrinsicWriteRollback final : public WritePropertyRollbackOf<IntrinsicWriteRollback> {
public:
    /// Time_Delay_Normal.
    struct TimeDelayNormal {
        std::optional<std::uint32_t> time_delay_normal;
        friend bool operator==(const TimeDelayNormal&, const TimeDelayNormal&) = default;
    };
    /// Out_Of_Service, Reliability and Reliability_Evaluation_Inhibit.
    struct ReliabilityState {
        Reliability reliability;
        std::optional<Reliability> saved_reliability;
        bool reliability_written = false;
        bool out_of_service = false;
        bool reliability_evaluation_inhibit = false;
        ReliabilityOwnership ownership;
        friend bool operator==(const ReliabilityState&, const ReliabilityState&) = default;
    };
    /// Event_Detection_Enable.
    struct EventDetection {
        bool event_detection_enable = true;
        EventState event_state;
        std::uint8_t acked_transitions = all_transition_bits;
        PendingTransition pending;
        ReportedFault reported_fault;
        EventHistory history;
        friend bool operator==(const EventDetection&, const EventDetection&) = default;
    };
    /// Priority_Array and Relinquish_Default of a Multi-state Value or Output.
    struct MultiStateCommand {
        std::array<std::optional<std::uint32_t>, 16> priority_array{};
        std::uint32_t relinquish_default = 1;
        std::uint32_t present_value = 1;
        Reliability reliability;
        ReliabilityEvaluator evaluator = ReliabilityEvaluator::NotOwned;
        friend bool operator==(const MultiStateCommand&, const MultiStateCommand&) = default;
    };
    using Content = std::variant<TimeDelayNormal, ReliabilityState, EventDetection, MultiStateCommand>;

    explicit IntrinsicWriteRollback(Content content) : content(std::move(content)) {}

    Content content;
};

/// The refusal of a `MultiStateCommand` token by a type that makes none.
Error incompatible_multi_state_command_token();

/// The token for a write of `property` in the kinds every I/O type captures:
/// Out_Of_Service, Reliability and Reliability_Evaluation_Inhibit give
/// `ReliabilityState` (carrying `ownership`), Time_Delay_Normal
/// `TimeDelayNormal`, Event_Detection_Enable `EventDetection`; every other
/// property gives none (null).
std::unique_ptr<WritePropertyRollback> capture_intrinsic_rollback(PropertyIdentifier property,
                                                                  const IoServiceState& service,
                                                                  const DetectorState& detector,
                                                                  const EventReporting& reporting,
                                                                  ReliabilityOwnership ownership = {});

/// How a type treats the type-specific parts of a token it restores.
struct IntrinsicRollbackHooks {
    /// Called with a `ReliabilityState` token's ownership before anything is
    /// put back: refuses a token that lacks the ownership the type keeps
    /// (nothing changes then), or puts it back. Absent: the field is ignored.
    std::function<Result<void>(const ReliabilityOwnership&)> restore_ownership;
    /// Puts back a `MultiStateCommand` token. Absent: such a token is refused
    /// with `incompatible_multi_state_command_token`.
    std::function<Result<void>(IntrinsicWriteRollback::MultiStateCommand&&)> restore_command;
};

/// Restores a token made by `capture_intrinsic_rollback` (or a type's own
/// `MultiStateCommand`): a token of another type is refused with the
/// downcast's `Encoding` error; otherwise exactly the fields of its content
/// are put back, the event history whole. Nothing is recomputed.
Result<void> restore_intrinsic_rollback(std::unique_ptr<WritePropertyRollback> token, IoServiceState& service,
                                        DetectorState& detector, EventReporting& reporting,
                                        const IntrinsicRollbackHooks& hooks = {});

}  // namespace bacnet
