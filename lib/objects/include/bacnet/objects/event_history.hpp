// The event history of an event-reporting object: the time stamps and
// message texts of its three transitions, the states each last transition
// went from and to, and the commit and acknowledgement rules over them.
#pragma once

#include "bacnet/objects/event_reporter.hpp"
#include "bacnet/objects/event_transition.hpp"
#include "bacnet/objects/object.hpp"
#include "bacnet/types/error.hpp"
#include "bacnet/types/property_value.hpp"
#include "bacnet/types/timestamp.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace bacnet {

/// Event_Time_Stamps and its fellows, one entry per `EventTransition`.
struct EventHistory {
    static constexpr std::uint8_t no_transition = EnrollmentSummaryCapability::no_transition;

    std::array<std::string, 3> message_texts{};
    std::array<std::optional<EventState>, 3> from_states{};
    std::array<std::optional<EventState>, 3> to_states{};
    std::array<BACnetTimeStamp, 3> timestamps = initial_timestamps();
    /// The last committed transition, `no_transition` when none.
    std::uint8_t last_transition = no_transition;

    /// Event_Message_Texts and Event_Time_Stamps (each stamp as
    /// `timestamp_value`); absent for any other property.
    std::optional<Result<PropertyValue>> read(PropertyIdentifier property, std::optional<std::uint32_t> index) const;
    /// Back to the initial history.
    void reset();
    /// Acknowledges the transition that ends in `acknowledged_state` when
    /// its recorded state and `timestamp` match, setting its bit in
    /// `acked_transitions`; (SERVICES, INVALID_TIME_STAMP) or
    /// (SERVICES, INVALID_EVENT_STATE) otherwise.
    Result<AlarmAcknowledgement> acknowledge_correlated_detailed(std::uint8_t& acked_transitions,
                                                                 EventState acknowledged_state,
                                                                 const BACnetTimeStamp& timestamp);

    friend bool operator==(const EventHistory&, const EventHistory&) = default;

private:
    static std::array<BACnetTimeStamp, 3> initial_timestamps() {
        return {BACnetTimeStamp(std::uint16_t{0}), BACnetTimeStamp(std::uint16_t{0}),
                BACnetTimeStamp(std::uint16_t{0})};
    }
};

/// The commit of a transition into an object's event state, acknowledgement
/// bits and history.
struct EventTransitionState {
    /// The record's transition must be the one of its target and the event
    /// state the record's expected state; then all three are updated
    /// together. A refused record changes nothing.
    static EventCommitResult commit(EventState& event_state, std::uint8_t& acked_transitions, EventHistory& history,
                                    EventTransitionCommit record);
};

/// A time stamp as Event_Time_Stamps answers it: ApplicationData holding
/// the encoded CHOICE.
PropertyValue timestamp_value(const BACnetTimeStamp& timestamp);

/// A three-bit transition set (Event_Enable, Acked_Transitions, Ack_Required)
/// as a one-octet BitString, to-offnormal first.
PropertyValue transition_bits_value(std::uint8_t bits);

}  // namespace bacnet
