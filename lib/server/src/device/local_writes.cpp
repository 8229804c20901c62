/*
 * Writes one object on behalf of the application and carries out what follows from the write.
 * After a successful write come event evaluation, COV notifications and finally the target writes
 * of any staging plan the write produced. The BACnetServer members run the same steps through
 * on_strand. Coroutines here look objects up again after suspending, since the database may have
 * changed in the meantime.
 */
#include "bacnet/server/local_writes.hpp"

#include "bacnet/objects/application_input.hpp"
#include "cov/cov_notifications.hpp"
#include "handlers/property_access.hpp"
#include "events/intrinsic_reporting.hpp"
#include "bacnet/server/life_safety_cov.hpp"
#include "bacnet/server/server.hpp"
#include "server_state.hpp"

#include <utility>

namespace bacnet {

namespace {

using boost::asio::awaitable;

/// The binary ACTIVE or INACTIVE a plan writes.
PropertyValue binary_present_value(bool active) { return PropertyValue::Enumerated{active ? 1U : 0U}; }

/// Runs one plan's target writes, each written target's event evaluation
/// and then its subscribers' notifications (which so carry the Status_Flags
/// of a transition it made), as after any other write; false once any
/// failed.
awaitable<bool> write_plan_targets(ServerState& state, const StagingWritePlan& plan) {
    bool all_succeeded = true;
    for (const StagingTargetWrite& write : plan.writes) {
        // Looked up for each write because the notifications below suspend. If the source is gone
        // or its generation has moved on, the plan is out of date and its remaining writes are
        // dropped.
        const BACnetObject* source = state.database.get(plan.source);
        const StagedWrites* staged = source != nullptr ? source->as<StagedWrites>() : nullptr;
        if (staged == nullptr || staged->staging_generation() != plan.generation) break;
        BACnetObject* target = state.database.get_mut(write.target);
        if (target == nullptr ||
            !target->write_property(PropertyIdentifier::PRESENT_VALUE, std::nullopt, binary_present_value(write.value),
                                    plan.priority)) {
            // A missing target or a refused write does not stop the plan; later targets are still
            // written and the failure shows in the result.
            all_succeeded = false;
            continue;
        }
        co_await fire_event_notifications_with_bindings(state, write.target);
        co_await fire_cov_notifications(state, write.target);
    }
    co_return all_succeeded;
}

/// The application's Present_Value, for an input object that takes one.
Result<void> update_input(BACnetObject& object, PropertyValue value) {
    auto* input = object.as<ApplicationInput>();
    // Objects that do not offer ApplicationInput get an error and are left untouched.
    if (input == nullptr) return fail(optional_functionality_not_supported());
    return input->update_present_value(std::move(value));
}

}  // namespace

awaitable<void> fire_write_notifications(ServerState& state, std::vector<ObjectIdentifier> written,
                                         std::vector<LifeSafetyCovChange> changes) {
    // Events are evaluated for the whole list before the first COV notification goes out, so that
    // a notification carries the Status_Flags left by any transition. Merging the two loops would
    // let an early notification miss a transition in a later object.
    for (const ObjectIdentifier object : written) co_await fire_event_notifications_with_bindings(state, object);
    co_await fire_post_write_cov_notifications(state, std::move(written), std::move(changes));
}

// Objects that are missing, are not staged or have no plan waiting are skipped, so the result may
// be shorter than the list passed in.
std::vector<StagingWritePlan> take_staging_plans(ObjectDatabase& database, std::span<const ObjectIdentifier> objects) {
    std::vector<StagingWritePlan> plans;
    for (const ObjectIdentifier identifier : objects) {
        BACnetObject* object = database.get_mut(identifier);
        StagedWrites* staged = object != nullptr ? object->as<StagedWrites>() : nullptr;
        if (staged == nullptr) continue;
        if (auto plan = staged->take_staging_write_plan()) plans.push_back(std::move(*plan));
    }
    return plans;
}

awaitable<void> execute_staging_plans(ServerState& state, std::vector<StagingWritePlan> plans) {
    for (const StagingWritePlan& plan : plans) {
        const bool all_succeeded = co_await write_plan_targets(state, plan);
        // The source is fetched again because the target writes suspended, and a pointer from
        // before them could dangle. The plan's generation goes along with the outcome, to tell
        // which staging it belongs to.
        BACnetObject* source = state.database.get_mut(plan.source);
        StagedWrites* staged = source != nullptr ? source->as<StagedWrites>() : nullptr;
        const bool reliability_changed =
            staged != nullptr && staged->complete_staging_write_plan(plan.generation, all_succeeded);
        // Finishing a plan can change the source's own reliability, which then needs its own event
        // evaluation and notifications, in the same order as for a target.
        if (reliability_changed) {
            co_await fire_event_notifications_with_bindings(state, plan.source);
            co_await fire_cov_notifications(state, plan.source);
        }
    }
}

awaitable<Result<void>> write_local_as(ServerState& state, ObjectIdentifier identifier, LocalWrite write,
                                       PropertyValue value) {
    // Must be taken before the write, as it holds the old values that changes compares against.
    const auto snapshots = LifeSafetyCovSnapshots::capture_oid(state.database, identifier);
    BACnetObject* object = state.database.get_mut(identifier);
    if (object == nullptr) co_return fail(object_error(ErrorCode::UNKNOWN_OBJECT));
    const auto* property_write = std::get_if<LocalPropertyWrite>(&write);
    // Just one arm of the conditional runs, so value is moved once. Anything other than a
    // LocalPropertyWrite goes to the object as its input value.
    auto written = property_write != nullptr
                       ? write_property_keeping_names(state.database, identifier, property_write->property,
                                                      property_write->array_index, std::move(value),
                                                      property_write->priority)
                       : update_input(*object, std::move(value));
    // A failed write returns here, before any notification is sent or plan taken.
    if (!written) co_return written;
    // Plans and changes are gathered before the first co_await, so they describe this write and
    // not another one made while the notifications are suspended.
    auto plans = take_staging_plans(state.database, std::span(&identifier, 1));
    auto changes = snapshots.changes(state.database, std::span(&identifier, 1));
    std::vector<ObjectIdentifier> written_objects(1, identifier);
    co_await fire_write_notifications(state, std::move(written_objects), std::move(changes));
    // Runs last, so subscribers hear of the staging object's own change before those of its
    // targets. Target failures do not alter the result of this write.
    co_await execute_staging_plans(state, std::move(plans));
    co_return Result<void>{};
}

namespace {

// The state is held for as long as the posted work runs.
awaitable<Result<void>> write_local_on_strand(std::shared_ptr<ServerState> state, ObjectIdentifier object,
                                              LocalWrite write, PropertyValue value) {
    co_return co_await write_local_as(*state, object, std::move(write), std::move(value));
}

awaitable<void> execute_staging_plans_on_strand(std::shared_ptr<ServerState> state,
                                                std::vector<StagingWritePlan> plans) {
    co_await execute_staging_plans(*state, std::move(plans));
}

}  // namespace

// Returns the free function's result unchanged, including UNKNOWN_OBJECT when the identifier is
// not in the database.
awaitable<Result<void>> BACnetServer::write_local_as(ObjectIdentifier object, LocalWrite write, PropertyValue value) {
    co_return co_await on_strand(*state_, write_local_on_strand(state_, object, std::move(write), std::move(value)));
}

awaitable<void> BACnetServer::execute_staging_plans(std::vector<StagingWritePlan> plans) {
    co_await on_strand(*state_, execute_staging_plans_on_strand(state_, std::move(plans)));
}

}  // namespace bacnet
