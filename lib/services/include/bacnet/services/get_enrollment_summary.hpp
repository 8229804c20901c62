// GetEnrollmentSummary (confirmed service 4): the request and its
// acknowledgement.
#pragma once

#include "bacnet/encoding/recipients.hpp"
#include "bacnet/types/bytes.hpp"
#include "bacnet/types/enumerations.hpp"
#include "bacnet/types/error.hpp"
#include "bacnet/types/object_identifier.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace bacnet {

/// [0] acknowledgment filter, [1] optional enrollment filter, [2] optional
/// event state filter, [3] optional event type filter, [4] optional
/// priority filter, [5] optional notification class filter.
struct GetEnrollmentSummaryRequest {
    struct EnrollmentFilter {
        BACnetRecipient recipient;
        std::uint32_t process_identifier = 0;
        friend bool operator==(const EnrollmentFilter&, const EnrollmentFilter&) = default;
    };
    struct PriorityFilter {
        std::uint8_t min_priority = 0;
        std::uint8_t max_priority = 0;
        friend bool operator==(const PriorityFilter&, const PriorityFilter&) noexcept = default;
    };

    /// 0 all, 1 acked, 2 not-acked.
    std::uint32_t acknowledgment_filter = 0;
    std::optional<EnrollmentFilter> enrollment_filter;
    std::optional<EnrollmentSummaryEventStateFilter> event_state_filter;
    std::optional<EventType> event_type_filter;
    std::optional<PriorityFilter> priority_filter;
    std::optional<std::uint32_t> notification_class_filter;

    /// Refuses an undefined acknowledgment or event state filter, a priority
    /// filter whose minimum exceeds its maximum and a bad recipient, each an
    /// `Encoding` error with nothing appended.
    [[nodiscard]] static Result<void> try_encode(const GetEnrollmentSummaryRequest& request, ByteBuffer& buffer);
    /// The whole service data. Undefined or malformed filter values and an
    /// inverted priority filter give the `Reject` errors a server sends back
    /// as they are.
    static Result<GetEnrollmentSummaryRequest> decode(std::span<const std::uint8_t> data);

    friend bool operator==(const GetEnrollmentSummaryRequest&, const GetEnrollmentSummaryRequest&) = default;
};

/// Four or five application values with no enclosing tags.
struct EnrollmentSummaryEntry {
    ObjectIdentifier object_id;
    EventType event_type;
    EventState event_state;
    std::uint8_t priority = 0;
    std::optional<std::uint32_t> notification_class;

    friend bool operator==(const EnrollmentSummaryEntry&, const EnrollmentSummaryEntry&) noexcept = default;
};

struct GetEnrollmentSummaryAck {
    std::vector<EnrollmentSummaryEntry> entries;

    /// Refuses a bad object identifier in any entry before appending
    /// anything.
    [[nodiscard]] static Result<void> encode(const GetEnrollmentSummaryAck& ack, ByteBuffer& buffer);
    /// The whole service data, at most 10000 entries; empty data is an empty
    /// list.
    static Result<GetEnrollmentSummaryAck> decode(std::span<const std::uint8_t> data);

    friend bool operator==(const GetEnrollmentSummaryAck&, const GetEnrollmentSummaryAck&) = default;
};

}  // namespace bacnet
