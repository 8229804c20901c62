// The schedule task: once a minute every Schedule object is evaluated at the
// device clock's day and time, and each changed value is written to the
// properties the schedule controls.
//
//     co_await tick_schedules_with_life_safety_cov(state);   // the 60 s task
//
// Evaluation and every write of one tick happen with no wait in between;
// the writes go the way any other write goes (the Object_Name index kept in
// step), and what they set off (intrinsic reporting, change-of-value
// notifications, Staging plans) follows after.
#pragma once

#include "bacnet/objects/clock.hpp"
#include "bacnet/objects/database.hpp"
#include "bacnet/objects/staging_plan.hpp"
#include "bacnet/server/life_safety_cov.hpp"
#include "bacnet/types/error.hpp"
#include "bacnet/types/object_identifier.hpp"
#include "bacnet/types/property_value.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <vector>

namespace bacnet {

struct ServerState;

/// The value a Schedule's change writes. The value of a time-value entry
/// comes as the OctetString of its encoding and is decoded (it must be one
/// whole application element, else INVALID_DATA_ENCODING); Schedule_Default
/// is written as it is held.
Result<PropertyValue> scheduled_write_value(const PropertyValue& evaluated, const PropertyValue& schedule_default);

/// What one evaluation pass wrote and what it owes after.
struct ScheduleTickOutcome {
    /// The objects whose write succeeded, each once, in first-success order.
    std::vector<ObjectIdentifier> written;
    std::vector<LifeSafetyCovChange> life_safety_changes;
    std::vector<StagingWritePlan> staging_plans;
};

/// Evaluates every Schedule at `frame` (day of week 1 to 7 required; the
/// date decides the exception schedule, and Calendar objects of the database
/// answer for the exceptions that name them) and carries out the writes of
/// those that changed. A missing target is passed over; a refused write is
/// logged and the others go on. The caller holds the database exclusively.
ScheduleTickOutcome evaluate_and_write_schedules(ObjectDatabase& database, const ClockFrame& frame);

/// One tick of the schedule task: skipped (logged) without a valid clock
/// reading, else an evaluation pass and then what the
/// writes owe (`fire_write_notifications`: the written objects' events and
/// change-of-value notifications, then the life-safety ones of what
/// changed), then the Staging plans the writes produced.
boost::asio::awaitable<void> tick_schedules_with_life_safety_cov(ServerState& state);

}  // namespace bacnet
