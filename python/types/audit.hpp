// Audit requests from Python mappings, and audit results to Python.
//
// The request mappings follow one strict grammar: every value has a path
// (request.notifications[0].source_device.object_identifier), every mapping
// accepts only its own keys, and the first value that does not fit raises
// TypeError or ValueError naming that path. The result dicts have the same
// shapes, so a notification read back from an Audit Log can be sent again as
// it is.
#pragma once

#include "binding/py_ref.hpp"

#include "bacnet/encoding/recipients.hpp"
#include "bacnet/services/audit_log_query.hpp"
#include "bacnet/services/audit_notification_service.hpp"

#include <optional>

namespace varno::py {

/// {"notifications": [notification mapping, ...]} with 1 to 10000
/// notifications; nothing with the Python error set. Exceptions raised by the
/// caller's mappings pass through unchanged. The interpreter lock held.
std::optional<bacnet::AuditNotificationRequest> audit_notification_request_from_py(PyObject* request);

/// {"audit_log", "query_parameters" (by_target or by_source),
/// "start_at_sequence_number", "requested_count"}; nothing with the Python
/// error set. The interpreter lock held.
std::optional<bacnet::AuditLogQueryRequest> audit_log_query_request_from_py(PyObject* request);

/// {"audit_log", "records", "no_more_items"}, every optional field present as
/// None when absent (the lock held); null with the Python error set.
PyObject* audit_log_query_ack_to_py(const bacnet::AuditLogQueryAck& ack);

/// {"kind": "device", "object_identifier"} or {"kind": "address",
/// "network_number", "mac_address"} (the lock held); null with the Python
/// error set.
PyObject* recipient_to_py(const bacnet::BACnetRecipient& recipient);

}  // namespace varno::py
