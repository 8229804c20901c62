// The schedule task: evaluation and writes with no wait in between, what
// the writes set off after.
#include "tasks/schedule_task.hpp"

#include "bacnet/encoding/application_value.hpp"
#include "bacnet/encoding/tag.hpp"
#include "bacnet/log.hpp"
#include "bacnet/objects/schedule.hpp"
#include "handlers/property_access.hpp"
#include "events/intrinsic_reporting.hpp"
#include "bacnet/server/local_writes.hpp"
#include "bacnet/server/server.hpp"
#include "server_state.hpp"

#include <algorithm>
#include <span>
#include <string_view>
#include <utility>

namespace bacnet {
namespace {

using boost::asio::awaitable;

constexpr std::string_view schedule_task_target = "bacnet_server::schedule";

/// One write owed to a controlled property: the value, or why it could not
/// be made.
struct PendingWrite {
    ObjectIdentifier object;
    PropertyIdentifier property;
    Result<PropertyValue> value;
};

/// The Calendar objects of the database, asked about `date`.
CalendarLookup calendars_of(const ObjectDatabase& database, const Date& date) {
    // The lookup keeps a reference to the database and must not outlive it; the date is copied. No
    // value means there is no such Calendar, which differs from false, a Calendar that does not
    // cover the date.
    return [&database, date](const ObjectIdentifier& calendar) -> std::optional<bool> {
        const auto* object = dynamic_cast<const CalendarObject*>(database.get(calendar));
        if (object == nullptr) return std::nullopt;
        return object->covers(date);
    };
}

/// The writes of every Schedule whose value changed at `instant`, in
/// Schedule order and, within one, in target order.
std::vector<PendingWrite> tick_every_schedule(ObjectDatabase& database, const ScheduleInstant& instant) {
    // Writes are only collected here and carried out once all Schedules are evaluated, so a write
    // of this tick cannot alter the evaluation of a later Schedule in the same tick.
    std::vector<PendingWrite> pending;
    const CalendarLookup calendars = calendars_of(database, instant.date.value_or(Date{}));
    for (const ObjectIdentifier identifier : database.find_by_type(ObjectType::SCHEDULE)) {
        auto* schedule = dynamic_cast<ScheduleObject*>(database.get_mut(identifier));
        if (schedule == nullptr) continue;
        auto tick = schedule->tick_schedule(instant, calendars);
        if (!tick) continue;
        BACNET_LOG(debug, schedule_task_target,
                   "Schedule value changed, writing to controlled properties", ("schedule", identifier),
                   ("refs", tick->targets.size()));
        // Null stands in for a default that cannot be read. No OctetString equals it, so an octet
        // value is then decoded.
        const auto schedule_default = schedule->read_property(PropertyIdentifier::SCHEDULE_DEFAULT, std::nullopt);
        // Made once and copied to each target. A failed decoding is copied as well, so each target
        // gets its own warning later.
        const Result<PropertyValue> value =
            scheduled_write_value(tick->value, schedule_default.value_or(PropertyValue::Null{}));
        for (const ScheduleTarget& controlled : tick->targets) {
            pending.push_back({controlled.object_identifier, controlled.property_identifier, value});
        }
    }
    return pending;
}

}  // namespace

Result<PropertyValue> scheduled_write_value(const PropertyValue& evaluated, const PropertyValue& schedule_default) {
    // Hex octets 21 05 decode to Unsigned 5, while 21 05 00 holds a second element and fails. A
    // value of another type has no encoding to undo and passes through.
    const auto* octets = evaluated.as<PropertyValue::OctetString>();
    // The default is held decoded, whatever its type.
    if (octets == nullptr || evaluated == schedule_default) return evaluated;
    auto decoded = decode_exactly(octets->value, [](TagReader& reader) { return reader.application_value(); });
    if (!decoded) return fail(Error::protocol(ErrorClass::PROPERTY, ErrorCode::INVALID_DATA_ENCODING));
    return std::move(*decoded);
}

ScheduleTickOutcome evaluate_and_write_schedules(ObjectDatabase& database, const ClockFrame& frame) {
    // Day 1 to 7 becomes 0 to 6. A day of 0 would wrap to 255, so callers must check the range
    // first.
    const ScheduleInstant instant{static_cast<std::uint8_t>(frame.day_of_week - 1), frame.hour, frame.minute,
                                  frame.date()};
    std::vector<PendingWrite> pending = tick_every_schedule(database, instant);

    std::vector<ObjectIdentifier> targets;
    targets.reserve(pending.size());
    for (const PendingWrite& write : pending) targets.push_back(write.object);
    // Has to come before the first write, because the changes are found later by comparing the
    // objects with this state.
    const auto snapshots = LifeSafetyCovSnapshots::capture_oids(database, targets);

    ScheduleTickOutcome outcome;
    for (PendingWrite& write : pending) {
        if (database.get(write.object) == nullptr) continue;
        // A value that could not be made takes the path of a refused write, so both end in the one
        // warning below and the loop goes on.
        Result<void> written = write.value ? write_property_keeping_names(database, write.object, write.property,
                                                                          std::nullopt, std::move(*write.value),
                                                                          std::nullopt)
                                           : Result<void>(fail(write.value.error()));
        if (!written) {
            BACNET_LOG(warn, schedule_task_target,
                       "Schedule failed to write to controlled property", ("target", write.object),
                       ("property", write.property), ("error", written.error()));
            continue;
        }
        // Two Schedules may write the same object. The linear search keeps it once without losing
        // the order of first success.
        if (std::ranges::find(outcome.written, write.object) == outcome.written.end()) {
            outcome.written.push_back(write.object);
        }
    }
    // Both calls look only at objects with a successful write, and run after the last one so that
    // they see the final state of the tick.
    outcome.staging_plans = take_staging_plans(database, outcome.written);
    outcome.life_safety_changes = snapshots.changes(database, outcome.written);
    return outcome;
}

awaitable<void> tick_schedules_with_life_safety_cov(ServerState& state) {
    const std::optional<ClockFrame> frame = state.database.clock_frame();
    // Guards the subtraction in evaluate_and_write_schedules, which relies on a day from 1 to 7.
    if (!frame || frame->day_of_week < 1 || frame->day_of_week > 7) {
        BACNET_LOG(debug, schedule_task_target, "Skipping Schedule evaluation without a valid Device clock");
        co_return;
    }

    // Nothing suspends between the clock reading and the end of this call. What follows may
    // suspend, and by then `outcome` owns all it needs.
    ScheduleTickOutcome outcome = evaluate_and_write_schedules(state.database, *frame);

    // Only these two members are moved from; staging_plans is still intact for the next step.
    co_await fire_write_notifications(state, std::move(outcome.written), std::move(outcome.life_safety_changes));
    if (!outcome.staging_plans.empty()) co_await execute_staging_plans(state, std::move(outcome.staging_plans));
}

}  // namespace bacnet
