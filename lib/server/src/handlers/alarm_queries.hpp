// The alarm and event queries over the object database: GetEventInformation
// (with its continuation and the trimming of an answer that must fit one
// unsegmented Complex-ACK), GetAlarmSummary and GetEnrollmentSummary.
//
// Each handler walks the objects, reads their event properties (and those of
// their Notification Class) through `read_property` and encodes the whole
// acknowledgement. Inconsistent data in an object that takes part fails the
// request with (DEVICE, OPERATIONAL_PROBLEM) and a warning naming the object
// and the reason; no partial list is ever answered. The caller holds the
// database's shared lock and turns errors into reply PDUs.
#pragma once

#include "bacnet/encoding/apdu.hpp"
#include "bacnet/objects/database.hpp"
#include "bacnet/types/bytes.hpp"
#include "bacnet/types/enumerations.hpp"
#include "bacnet/types/error.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace bacnet {

/// What the service data of an unsegmented Complex-ACK for `invoke_id` and
/// `service_choice` may occupy within `limit` octets: the limit less the
/// encoded header, 0 when the limit is smaller.
std::size_t unsegmented_complex_ack_service_budget(std::uint8_t invoke_id, ConfirmedServiceChoice service_choice,
                                                   std::uint16_t limit);

/// The budget of a GetEventInformation answer to `request`: none when the
/// reply may be segmented (this device transmits segments and the requester
/// accepts them), else what one unsegmented Complex-ACK leaves within the
/// smaller of the requester's and this device's maximum APDU length.
std::optional<std::size_t> get_event_information_budget(Segmentation configured, std::uint32_t configured_max_apdu,
                                                        const ConfirmedRequest& request);

/// GetEventInformation: the objects that are not normal or not fully
/// acknowledged, by identifier order, after the request's last-received
/// identifier. With a `budget`, the acknowledgement is trimmed to at most
/// that many octets (never below one summary) and more-events set when
/// summaries were left out. On success the acknowledgement is appended to
/// `ack`; on failure nothing is.
Result<void> handle_get_event_information_with_budget(const ObjectDatabase& database,
                                                      std::span<const std::uint8_t> request, ByteBuffer& ack,
                                                      std::optional<std::size_t> budget);

/// GetAlarmSummary: the objects in an alarm state that report by alarm, in
/// the database's iteration order. The service has no request data.
Result<void> handle_get_alarm_summary(const ObjectDatabase& database, ByteBuffer& ack);

/// GetEnrollmentSummary: the objects taking part in enrollment summaries
/// that pass every filter of the request, in the database's iteration order.
Result<void> handle_get_enrollment_summary(const ObjectDatabase& database, std::span<const std::uint8_t> request,
                                           ByteBuffer& ack);

}  // namespace bacnet
