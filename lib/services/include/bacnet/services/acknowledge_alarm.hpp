// AcknowledgeAlarm (confirmed service 0): the request.
#pragma once

#include "bacnet/types/bytes.hpp"
#include "bacnet/types/enumerations.hpp"
#include "bacnet/types/error.hpp"
#include "bacnet/types/object_identifier.hpp"
#include "bacnet/types/timestamp.hpp"

#include <cstdint>
#include <span>
#include <string>

namespace bacnet {

/// [0] process, [1] event object, [2] state acknowledged, [3] time stamp of
/// the transition, [4] source, [5] time of acknowledgment.
struct AcknowledgeAlarmRequest {
    std::uint32_t acknowledging_process_identifier = 0;
    ObjectIdentifier event_object_identifier;
    EventState event_state_acknowledged;
    BACnetTimeStamp timestamp;
    std::string acknowledgment_source;
    BACnetTimeStamp time_of_acknowledgment;

    /// Refuses a bad object identifier before appending anything; a source
    /// the character string encoder refuses fails after the fields before it
    /// were appended.
    [[nodiscard]] static Result<void> encode(const AcknowledgeAlarmRequest& request, ByteBuffer& buffer);
    /// The whole service data; refuses trailing octets.
    static Result<AcknowledgeAlarmRequest> decode(std::span<const std::uint8_t> data);

    friend bool operator==(const AcknowledgeAlarmRequest&, const AcknowledgeAlarmRequest&) = default;
};

/// The source text from the contents of its CharacterString: empty contents
/// fail with the character string decoder's error; contents that decoder
/// refuses otherwise give an empty text.
Result<std::string> decode_acknowledgment_source(std::span<const std::uint8_t> contents);

}  // namespace bacnet
