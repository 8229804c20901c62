/*
 * Carries out WritePropertyMultiple one property at a time, in request order; writes made before a
 * failure stand. A cursor walks the encoded request while write_one performs each write, so
 * decoding and writing alternate. The outcome is Success, Failed with a property reference, or
 * Rejected when decoding broke off before any write. The serving coroutine fills the follow-ups
 * from the objects written and only then chooses the reply.
 */
#include "handlers/property_access.hpp"
#include "bacnet/server/life_safety_cov.hpp"
#include "bacnet/server/local_writes.hpp"
#include "bacnet/server/server.hpp"
#include "server_state.hpp"
#include "bacnet/services/write_property_multiple.hpp"
#include "handlers.hpp"
#include "transactions/confirmed_response.hpp"

#include <algorithm>
#include <utility>
#include <variant>
#include <vector>

namespace bacnet {
namespace {

Apdu write_property_multiple_error(const ConfirmedRequest& request, const WritePropertyMultipleFailed& failed) {
    const auto [error_class, error_code] = error_pdu_class_and_code(failed.error);
    auto pdu = WritePropertyMultipleError::to_error_pdu(
        WritePropertyMultipleError{failed.reference, error_class, error_code}, request.invoke_id);
    // If the detailed error cannot be encoded, the requester still gets a plain error reply for
    // the same invoke id.
    if (!pdu) return error_reply(failed.error, request.invoke_id, request.service_choice);
    return *pdu;
}

// The span points into the outcome, which must outlive it. A rejected outcome wrote nothing and
// gives an empty span.
std::span<const ObjectIdentifier> written_objects(const WritePropertyMultipleOutcome& outcome) {
    if (const auto* success = std::get_if<WritePropertyMultipleSuccess>(&outcome)) return success->written;
    if (const auto* failed = std::get_if<WritePropertyMultipleFailed>(&outcome)) return failed->written;
    return {};
}

}  // namespace

WritePropertyMultipleOutcome handle_write_property_multiple_detailed(ObjectDatabase& database,
                                                                      std::span<const std::uint8_t> request,
                                                                      const CaptureBeforeWrite& capture_before_write) {
    WritePropertyMultipleCursor cursor(request);
    std::vector<ObjectIdentifier> written;
    bool any_written = false;
    for (;;) {
        auto step = WritePropertyMultipleCursor::next_event(cursor);
        if (!step) {
            // Undecodable data is a Reject only while nothing has been written. After one good
            // write the same fault gives Failed, which can carry the written objects.
            if (!any_written) return WritePropertyMultipleRejected{step.error().reject_reason};
            // If the cursor has no reference for the place where decoding stopped, the wildcard
            // Device with property ALL fills the field.
            return WritePropertyMultipleFailed{
                std::move(written), Error::protocol(ErrorClass::SERVICES, ErrorCode::INVALID_TAG),
                step.error().reference.value_or(BACnetObjectPropertyReference{
                    ObjectIdentifier{ObjectType::DEVICE, device_wildcard_instance}, PropertyIdentifier::ALL,
                    std::nullopt})};
        }
        // An empty event, unlike an error, marks the regular end of the request.
        if (!*step) return WritePropertyMultipleSuccess{std::move(written)};
        const auto* property = std::get_if<WritePropertyMultipleProperty>(&**step);
        if (property == nullptr) continue;  // start or end of an object's list
        const BACnetPropertyValue& value = property->value;
        auto result = write_one(database, property->object_id, value.property_id, value.array_index, value.value,
                                value.priority, &capture_before_write);
        // A refused write gives Failed even when it is the first one; only undecodable data leads
        // to Rejected.
        if (!result) {
            return WritePropertyMultipleFailed{
                std::move(written), std::move(result.error()),
                BACnetObjectPropertyReference{property->object_id, value.property_id, value.array_index}};
        }
        any_written = true;
        // Each object is listed once, in order of its first write: writes to A, B and A again
        // leave A, B.
        if (std::ranges::find(written, property->object_id) == written.end()) written.push_back(property->object_id);
    }
}

boost::asio::awaitable<Apdu> serve_write_property_multiple(ConfirmedServiceCall& call) {
    ObjectDatabase& database = call.state.database;
    // Each Life Safety object is photographed before its first write.
    LifeSafetyCovSnapshots snapshots;
    auto outcome = handle_write_property_multiple_detailed(
        database, call.data(), [&snapshots](const ObjectDatabase& database, ObjectIdentifier object) {
            snapshots.capture_before_write(database, object);
        });
    // The follow-ups come before the look at the outcome because a failed request may have changed
    // objects too: if the third write fails, the first two still need theirs.
    call.follow_ups.staging_plans = take_staging_plans(database, written_objects(outcome));
    call.follow_ups.written.assign(written_objects(outcome).begin(), written_objects(outcome).end());
    call.follow_ups.life_safety_changes = snapshots.changes(database, written_objects(outcome));
    if (const auto* rejected = std::get_if<WritePropertyMultipleRejected>(&outcome)) {
        co_return Reject{call.request.invoke_id, rejected->reason};
    }
    if (const auto* failed = std::get_if<WritePropertyMultipleFailed>(&outcome)) {
        co_return write_property_multiple_error(call.request, *failed);
    }
    co_return call.success();
}

}  // namespace bacnet
