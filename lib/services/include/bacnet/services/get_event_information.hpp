// GetEventInformation (confirmed service 29): the request and its
// acknowledgement.
#pragma once

#include "bacnet/types/bytes.hpp"
#include "bacnet/types/enumerations.hpp"
#include "bacnet/types/error.hpp"
#include "bacnet/types/object_identifier.hpp"
#include "bacnet/types/timestamp.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace bacnet {

/// [0] optional last received object identifier; absent is empty data.
struct GetEventInformationRequest {
    std::optional<ObjectIdentifier> last_received_object_identifier;

    /// Refuses a bad object identifier, appending nothing.
    [[nodiscard]] static Result<void> encode(const GetEventInformationRequest& request, ByteBuffer& buffer);
    /// The whole service data; trailing octets are refused before the
    /// identifier is decoded.
    static Result<GetEventInformationRequest> decode(std::span<const std::uint8_t> data);

    friend bool operator==(const GetEventInformationRequest&, const GetEventInformationRequest&) noexcept = default;
};

/// One object's event state. The transition sets hold to-offnormal in bit 0,
/// to-fault in bit 1 and to-normal in bit 2 (see `event_transitions`).
struct EventSummary {
    ObjectIdentifier object_id;
    EventState event_state;
    std::uint8_t acknowledged_transitions = 0;
    /// To-offnormal, to-fault, to-normal.
    std::array<BACnetTimeStamp, 3> event_time_stamps;
    std::uint32_t notify_type = 0;
    std::uint8_t event_enable = 0;
    std::array<std::uint32_t, 3> event_priorities{};

    friend bool operator==(const EventSummary&, const EventSummary&) = default;
};

/// [0] the summaries, [1] whether more events follow.
struct GetEventInformationAck {
    std::vector<EventSummary> list_of_event_summaries;
    bool more_events = false;

    /// Refuses a bad object identifier in any summary before appending
    /// anything.
    [[nodiscard]] static Result<void> encode(const GetEventInformationAck& ack, ByteBuffer& buffer);

    friend bool operator==(const GetEventInformationAck&, const GetEventInformationAck&) = default;
};

}  // namespace bacnet
