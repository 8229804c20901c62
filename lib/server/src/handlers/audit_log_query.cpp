/*
 * Answers AuditLogQuery by finding the named Audit Log, running the query on its AuditLogStorage
 * and encoding the records found. The database is only read.
 */
#include "bacnet/objects/audit_log.hpp"
#include "handlers/audit.hpp"
#include "bacnet/services/audit_log_query.hpp"

#include <utility>

namespace bacnet {
namespace {

Error services_error(ErrorCode code) { return Error::protocol(ErrorClass::SERVICES, code); }

}  // namespace

Result<void> handle_audit_log_query(const ObjectDatabase& database, std::span<const std::uint8_t> data,
                                    ByteBuffer& ack) {
    auto request = AuditLogQueryRequest::decode(data);
    if (!request) return fail(request.error());
    // An identifier of another object type is never looked up, so it gets the same UNKNOWN_OBJECT
    // as an absent Audit Log.
    const BACnetObject* object =
        request->audit_log.object_type == ObjectType::AUDIT_LOG ? database.get(request->audit_log) : nullptr;
    if (object == nullptr) return fail(object_error(ErrorCode::UNKNOWN_OBJECT));
    const AuditLogStorage* storage = object->as<AuditLogStorage>();
    if (storage == nullptr) return fail(services_error(ErrorCode::OPTIONAL_FUNCTIONALITY_NOT_SUPPORTED));
    auto found = storage->query(request->query_parameters, request->start_at_sequence_number,
                                request->requested_count);
    if (!found) return fail(found.error());
    // Encoding can fail as well, and its error becomes the result of the handler.
    return AuditLogQueryAck::try_encode({request->audit_log, std::move(found->records), found->no_more_items}, ack);
}

}  // namespace bacnet
