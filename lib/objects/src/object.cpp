/*
 * Answers fixed questions about BACnet properties, namely whether one is writable by default, is
 * an array or supports change-of-value reporting, and turns event state changes and commit errors
 * into text. The three predicates depend on nothing but the object type and property identifier
 * passed in. The error text gets the name of its coordinate from transition_name.
 */
#include "bacnet/objects/object.hpp"

#include <fmt/format.h>

namespace bacnet {

bool historical_writable_default(ObjectType type, PropertyIdentifier property) noexcept {
    using P = PropertyIdentifier;
    switch (property.value) {
        case P::NOTIFICATION_CLASS.value:
        case P::COV_INCREMENT.value:
        case P::DEADBAND.value:
        case P::DESCRIPTION.value:
        case P::HIGH_LIMIT.value:
        case P::LOW_LIMIT.value:
        case P::OBJECT_NAME.value:
        case P::OUT_OF_SERVICE.value:
            return true;
        // The mask 0x1FF6 has bits 0, 3 and 13 clear: type 4 gives (0x1FF6 >> 4) & 1 = 1, type 3
        // gives 0. Types from 14 up are accepted before the shift, which would be undefined for a
        // count of 32 or more.
        case P::PRESENT_VALUE.value:
            // Every type but the three inputs (0, 3 and 13).
            return type.value >= 14 || ((0x1FF6u >> type.value) & 1u) != 0;
        default:
            return false;
    }
}

bool is_standard_array_property(ObjectType type, PropertyIdentifier property) noexcept {
    using P = PropertyIdentifier;
    switch (property.value) {
        case P::ACTION.value:
        case P::EXCEPTION_SCHEDULE.value:
        case P::OBJECT_LIST.value:
        case P::PRIORITY.value:
        case P::PRIORITY_ARRAY.value:
        case P::STATE_TEXT.value:
        case P::WEEKLY_SCHEDULE.value:
        case P::EVENT_TIME_STAMPS.value:
        case P::SUBORDINATE_ANNOTATIONS.value:
        case P::SUBORDINATE_LIST.value:
        case P::GROUP_MEMBERS.value:
        case P::GROUP_MEMBER_NAMES.value:
        case P::EVENT_MESSAGE_TEXTS.value:
        case P::PROPERTY_LIST.value:
        case P::TAGS.value:
        case P::STAGES.value:
        case P::STAGE_NAMES.value:
        case P::TARGET_REFERENCES.value:
            return true;
        // The same identifier can be an array in one object type and not in another, so from here
        // on the type decides.
        case P::ALARM_VALUES.value:
        case P::FAULT_VALUES.value:
            return type == ObjectType::BITSTRING_VALUE || type == ObjectType::CHARACTERSTRING_VALUE;
        case P::LIST_OF_OBJECT_PROPERTY_REFERENCES.value:
            return type == ObjectType::CHANNEL;
        case P::PRESENT_VALUE.value:
            return type == ObjectType::GLOBAL_GROUP;
        default:
            return false;
    }
}

bool standard_supports_cov_property(ObjectType type, PropertyIdentifier property) noexcept {
    // For types other than these two the answer is true for any property, so it does not tell
    // whether the object has that property.
    if (type != ObjectType::LIFE_SAFETY_POINT && type != ObjectType::LIFE_SAFETY_ZONE) return true;
    using P = PropertyIdentifier;
    switch (property.value) {
        case P::PRESENT_VALUE.value:
        case P::STATUS_FLAGS.value:
        case P::OPERATION_EXPECTED.value:
        case P::SILENCED.value:
            return true;
        case P::TRACKING_VALUE.value:
            return type == ObjectType::LIFE_SAFETY_POINT;
        default:
            return false;
    }
}

std::string_view transition_name(EventTransition transition) noexcept {
    switch (transition) {
        case EventTransition::ToOffnormal:
            return "ToOffnormal";
        case EventTransition::ToFault:
            return "ToFault";
        case EventTransition::ToNormal:
            return "ToNormal";
    }
    // Reached only when the enum holds a value outside the enumerators handled above, for instance
    // after a cast.
    return "ToOffnormal";
}

// Doubled braces are fmt's escape for one literal brace.
std::string EventStateChange::text() const { return fmt::format("EventStateChange {{ from: {}, to: {} }}", from, to); }

std::string EventTransitionCommitError::text() const {
    // std::visit must be able to call the visitor with whichever alternative reason holds, so a
    // new alternative needs its own overload here.
    struct Visitor {
        std::string operator()(Unsupported) const { return "Unsupported"; }
        std::string operator()(CoordinateTargetMismatch e) const {
            return fmt::format("CoordinateTargetMismatch {{ coordinate: {}, target: {} }}",
                               transition_name(e.coordinate), e.target);
        }
        std::string operator()(CurrentStateMismatch e) const {
            return fmt::format("CurrentStateMismatch {{ expected: {}, actual: {} }}", e.expected, e.actual);
        }
    };
    return std::visit(Visitor{}, reason);
}

}  // namespace bacnet
