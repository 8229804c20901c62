// GetAlarmSummary (confirmed service 3): the acknowledgement. The request has
// no service data.
#pragma once

#include "bacnet/types/bytes.hpp"
#include "bacnet/types/enumerations.hpp"
#include "bacnet/types/error.hpp"
#include "bacnet/types/object_identifier.hpp"
#include "bacnet/types/property_value.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace bacnet {

/// Three application values with no enclosing tags.
struct AlarmSummaryEntry {
    ObjectIdentifier object_id;
    EventState alarm_state;
    /// Written as held; decoded only as 5 unused bits and one octet.
    PropertyValue::BitString acknowledged_transitions{5, {0x00}};

    friend bool operator==(const AlarmSummaryEntry& a, const AlarmSummaryEntry& b) {
        return a.object_id == b.object_id && a.alarm_state == b.alarm_state &&
               a.acknowledged_transitions.unused_bits == b.acknowledged_transitions.unused_bits &&
               a.acknowledged_transitions.data == b.acknowledged_transitions.data;
    }
};

struct GetAlarmSummaryAck {
    std::vector<AlarmSummaryEntry> entries;

    /// Refuses a bad object identifier in any entry before appending
    /// anything; an empty list writes nothing.
    [[nodiscard]] static Result<void> encode(const GetAlarmSummaryAck& ack, ByteBuffer& buffer);
    /// The whole service data, at most 10000 entries; empty data is an empty
    /// list.
    static Result<GetAlarmSummaryAck> decode(std::span<const std::uint8_t> data);

    friend bool operator==(const GetAlarmSummaryAck&, const GetAlarmSummaryAck&) = default;
};

}  // namespace bacnet
