// Intrinsic reporting: the objects that detect their own event-state
// changes, driven once a second (where their time delays advance) and right
// after each write, each proposal committed into its object before its
// notification is sent.
//
//     co_await fire_event_notifications_with_bindings(state, object);   // after a write
//     co_await tick_intrinsic_reporting(state);                         // the 1 s task
//
// Both evaluate and commit between two waits, before anything is sent.
#pragma once

#include "bacnet/objects/database.hpp"
#include "bacnet/objects/event_transition.hpp"
#include "events/event_notifications.hpp"
#include "bacnet/types/object_identifier.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace bacnet {

struct ServerState;

/// "ANALOG_INPUT,1: NORMAL -> HIGH_LIMIT".
std::string intrinsic_event_message_text(ObjectIdentifier object, const EventStateChange& transition);

/// Commits `transition` into the object (state, acknowledgement bit, time
/// stamp, message text) and reads back what its notification carries; none
/// when the commit or the history read-back was refused (logged). The event
/// values are absent when their projection was rejected.
std::optional<ResolvedIntrinsicTransition> commit_intrinsic_transition(ObjectDatabase& database,
                                                                       ObjectIdentifier object,
                                                                       const EventStateChange& transition);

/// Evaluates `object` after a write; commits and delivers at most one
/// transition.
boost::asio::awaitable<void> fire_event_notifications_with_bindings(ServerState& state, ObjectIdentifier object);

/// One cycle of the intrinsic reporting task over every object.
boost::asio::awaitable<void> tick_intrinsic_reporting(ServerState& state);

}  // namespace bacnet
