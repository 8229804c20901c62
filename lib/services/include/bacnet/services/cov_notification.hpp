// ConfirmedCOVNotification (confirmed service 1) and
// UnconfirmedCOVNotification (unconfirmed service 2): one record for both.
// The detailed decoder also classifies a failure by the reject reason the
// client answers a malformed confirmed notification with.
#pragma once

#include "bacnet/encoding/tag.hpp"
#include "bacnet/services/common.hpp"
#include "bacnet/types/bytes.hpp"
#include "bacnet/types/error.hpp"
#include "bacnet/types/object_identifier.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

namespace bacnet {

/// A decode failure and the BACnet reject reason that fits it: 0 other,
/// 1 buffer-overflow, 4 invalid-tag, 5 missing-required-parameter,
/// 6 parameter-out-of-range, 7 too-many-arguments, 10 invalid-data-encoding.
struct RejectableError {
    Error error;
    RejectReason reject_reason = RejectReason::OTHER;

    friend bool operator==(const RejectableError&, const RejectableError&) noexcept = default;
};

template <class T>
using RejectableResult = std::expected<T, RejectableError>;

/// [0] process, [1] initiating device, [2] monitored object, [3] time
/// remaining in seconds, [4] the list of values.
struct COVNotificationRequest {
    std::uint32_t subscriber_process_identifier = 0;
    ObjectIdentifier initiating_device_identifier;
    ObjectIdentifier monitored_object_identifier;
    std::uint32_t time_remaining = 0;
    std::vector<BACnetPropertyValue> values;

    /// Writes the list as held, an empty one included. Refuses an object
    /// identifier that `check_object_identifier` refuses, appending nothing.
    [[nodiscard]] static Result<void> encode(const COVNotificationRequest& request, ByteBuffer& buffer);
    /// The whole service data: 1 to 10000 values, integers in front of the
    /// list minimally encoded, nothing after the list.
    static RejectableResult<COVNotificationRequest> decode_detailed(std::span<const std::uint8_t> data);
    /// `decode_detailed` without the reject reason.
    static Result<COVNotificationRequest> decode(std::span<const std::uint8_t> data);

    friend bool operator==(const COVNotificationRequest&, const COVNotificationRequest&) = default;
};

/// The contents of the primitive context tag `tag` required at the reader.
/// "{label} is missing" (5) at the end of the data; a tag decoder error (4);
/// "{label} expected context tag {tag}" (4); "{label} has invalid data
/// encoding" (10) at the contents.
RejectableResult<std::span<const std::uint8_t>> decode_required_context(TagReader& reader, std::uint8_t tag,
                                                                        std::string_view label);

/// A required minimally encoded Unsigned that fits 32 bits: beyond the
/// readings of `decode_required_context`, "{label} is not minimally encoded"
/// (10), an Unsigned decoder error (10) and "{label} exceeds u32" (6).
RejectableResult<std::uint32_t> decode_required_u32(TagReader& reader, std::uint8_t tag, std::string_view label);

/// The reject reason for an error of the property value decoder.
RejectReason property_value_reject_reason(const Error& error);

}  // namespace bacnet
