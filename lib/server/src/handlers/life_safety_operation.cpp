/*
 * Carries out a LifeSafetyOperation on one named object or on every object it applies to. The
 * serving coroutine decodes and checks the request, asks the host for authorization, and only then
 * lets the operation touch the database. Named and unnamed requests part ways there: a named
 * object's refusal becomes the reply, while refusals in a sweep are counted and logged. The
 * changed properties are handed to the call's follow-ups, from which their notifications are owed
 * after the reply.
 */
#include "handlers/life_safety_operation.hpp"

#include "bacnet/log.hpp"
#include "bacnet/objects/life_safety.hpp"
#include "bacnet/server/authorization.hpp"
#include "transactions/confirmed_response.hpp"
#include "bacnet/server/server.hpp"
#include "server_state.hpp"
#include "server_requests.hpp"
#include "handlers.hpp"

#include <algorithm>
#include <utility>

namespace bacnet {
namespace {

constexpr std::string_view life_safety_operation_target = "bacnet_server::handlers::life_safety_operation";

Error request_denied() {
    return Error::protocol(ErrorClass::SERVICES, ErrorCode::SERVICE_REQUEST_DENIED);
}

// The candidates of an operation without an object, in identifier order.
std::vector<ObjectIdentifier> applicable_objects(const ObjectDatabase& database, LifeSafetyOperation operation) {
    std::vector<ObjectIdentifier> objects = database.list_objects();
    // For resets the list is narrowed to the types that can carry them out. Silence and unsilence
    // keep every object, and those that cannot take the operation are counted as failed later.
    if (is_life_safety_reset(operation)) {
        std::erase_if(objects, [](ObjectIdentifier object) { return !is_life_safety_type(object.object_type); });
    }
    std::ranges::sort(objects, {}, [](ObjectIdentifier object) {
        // Widened to 64 bits before the shift, so that the type cannot be shifted out. A Life
        // Safety Point (type 21) with instance 3 gives 88080387, below any Life Safety Zone (type
        // 22), which starts at 92274688.
        return (std::uint64_t{object.object_type.value} << 22) + object.instance;
    });
    return objects;
}

void record_applied(LifeSafetyOperationServiceOutcome& outcome, ObjectIdentifier object,
                    LifeSafetyOperationOutcome applied) {
    outcome.applied.push_back(object);
    // An object may take the operation without changing a watched property. It is then listed as
    // applied but gets no change entry, so no empty notification is owed for it.
    if (!applied.changed_properties.empty()) {
        outcome.changes.push_back({object, std::move(applied.changed_properties)});
    }
}

Result<LifeSafetyOperationServiceOutcome> apply_to_named(ObjectDatabase& database, ObjectIdentifier identifier,
                                                         LifeSafetyOperation operation) {
    BACnetObject* object = database.get_mut(identifier);
    if (object == nullptr) return fail(object_error(ErrorCode::UNKNOWN_OBJECT));
    // Tested on the identifier's type before the cast, so a reset is refused for other types even
    // if their object is a LifeSafetyObject.
    if (is_life_safety_reset(operation) && !is_life_safety_type(identifier.object_type)) {
        return fail(optional_functionality_not_supported());
    }
    LifeSafetyObject* life_safety = object->as<LifeSafetyObject>();
    if (life_safety == nullptr) return fail(optional_functionality_not_supported());
    auto applied = life_safety->apply_life_safety_operation_detailed(operation);
    if (!applied) return fail(applied.error());
    LifeSafetyOperationServiceOutcome outcome;
    // An object already in the requested state is a success with an empty outcome: nothing is
    // recorded and no notification follows.
    if (!applied->already_applied) record_applied(outcome, identifier, std::move(*applied));
    return outcome;
}

LifeSafetyOperationServiceOutcome apply_to_all(ObjectDatabase& database, LifeSafetyOperation operation) {
    // The identifiers are copied out first, so the loop does not iterate over the database while
    // changing its objects.
    const std::vector<ObjectIdentifier> candidates = applicable_objects(database, operation);
    LifeSafetyOperationServiceOutcome outcome;
    std::size_t already_applied = 0;
    std::size_t failed = 0;
    for (const ObjectIdentifier identifier : candidates) {
        BACnetObject* object = database.get_mut(identifier);
        // Skipped without being counted, so the totals logged below may add up to less than
        // `attempted`.
        if (object == nullptr) continue;
        LifeSafetyObject* life_safety = object->as<LifeSafetyObject>();
        // An object without life-safety behaviour becomes a refusal here, so one branch below
        // counts it together with objects that refuse by themselves. With four candidates, two
        // changed, one already silenced and one refusing, the log shows applied 2, already_applied
        // 1 and failed 1.
        auto applied = life_safety != nullptr ? life_safety->apply_life_safety_operation_detailed(operation)
                                              : fail(optional_functionality_not_supported());
        if (!applied) {
            ++failed;
        } else if (applied->already_applied) {
            ++already_applied;
        } else {
            record_applied(outcome, identifier, std::move(*applied));
        }
    }
    BACNET_LOG(debug, life_safety_operation_target,
               "completed all-applicable LifeSafetyOperation", ("operation", operation),
               ("attempted", candidates.size()), ("applied", outcome.applied.size()),
               ("already_applied", already_applied), ("failed", failed));
    return outcome;
}

}  // namespace

Result<void> validate_life_safety_operation(LifeSafetyOperation operation) {
    if (operation.value < LifeSafetyOperation::SILENCE.value ||
        operation.value > LifeSafetyOperation::UNSILENCE_VISUAL.value) {
        return fail(object_error(ErrorCode::VALUE_OUT_OF_RANGE));
    }
    return {};
}

Result<LifeSafetyOperationServiceOutcome> handle_life_safety_operation_detailed(
    ObjectDatabase& database, const LifeSafetyOperationRequest& request) {
    // Repeated here because this function can be called without the coroutine, which makes the
    // same check before it asks for authorization.
    if (auto valid = validate_life_safety_operation(request.request); !valid) return fail(valid.error());
    if (request.object_identifier) return apply_to_named(database, *request.object_identifier, request.request);
    return apply_to_all(database, request.request);
}

boost::asio::awaitable<Apdu> serve_life_safety_operation(ConfirmedServiceCall& call) {
    ServerState& state = call.state;
    const Requester& requester = call.requester;
    const ConfirmedRequest& request = call.request;
    const auto refuse = [&call](const Error& error) { return call.refusal(error); };
    auto decoded = LifeSafetyOperationRequest::decode(call.data());
    if (!decoded) co_return refuse(decoded.error());
    if (auto valid = validate_life_safety_operation(decoded->request); !valid) co_return refuse(valid.error());
    if (decoded->object_identifier) {
        // The host is not asked about an object that does not exist. This comes ahead of
        // authorization, so an unknown object is answered with UNKNOWN_OBJECT whatever the host
        // would decide.
        if (state.database.get(*decoded->object_identifier) == nullptr) {
            co_return refuse(object_error(ErrorCode::UNKNOWN_OBJECT));
        }
    }

    // The host decides between the checks and the operation.
    const LifeSafetyOperationAuthorizationContext context{requester.mac,
                                                          requester.routed_source,
                                                          request.invoke_id,
                                                          decoded->requesting_source,
                                                          decoded->object_identifier,
                                                          decoded->requesting_process_identifier,
                                                          decoded->request};
    if (!fail_closed_authorize(state.config.life_safety_operation_authorization, context)) {
        co_return refuse(request_denied());
    }

    Result<LifeSafetyOperationServiceOutcome> outcome;
    {
        outcome = handle_life_safety_operation_detailed(state.database, *decoded);
    }
    // A refusal returns before the follow-ups are touched, so a failed operation owes no
    // notifications.
    if (!outcome) co_return refuse(outcome.error());
    std::vector<LifeSafetyCovChange>& changes = call.follow_ups.life_safety_changes;
    // Added at the end, keeping any changes the call already holds; the entries are moved, as the
    // outcome is not used again.
    changes.insert(changes.end(), std::make_move_iterator(outcome->changes.begin()),
                   std::make_move_iterator(outcome->changes.end()));
    co_return call.success();
}

}  // namespace bacnet
