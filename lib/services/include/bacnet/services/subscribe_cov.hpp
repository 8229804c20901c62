// SubscribeCOV (confirmed service 5) and SubscribeCOVProperty (confirmed
// service 28): change-of-value subscriptions to one object.
#pragma once

#include "bacnet/services/common.hpp"
#include "bacnet/types/bytes.hpp"
#include "bacnet/types/error.hpp"
#include "bacnet/types/object_identifier.hpp"

#include <cstdint>
#include <optional>
#include <span>

namespace bacnet {

/// [0] process, [1] object, [2] optional confirmation flag, [3] optional
/// lifetime in seconds. Neither option present is a cancellation; the codec
/// gives the combinations no meaning.
struct SubscribeCOVRequest {
    std::uint32_t subscriber_process_identifier = 0;
    ObjectIdentifier monitored_object_identifier;
    std::optional<bool> issue_confirmed_notifications;
    std::optional<std::uint32_t> lifetime;

    /// Refuses an object identifier that `check_object_identifier` refuses,
    /// appending nothing.
    [[nodiscard]] static Result<void> encode(const SubscribeCOVRequest& request, ByteBuffer& buffer);
    /// The whole service data; refuses trailing octets.
    static Result<SubscribeCOVRequest> decode(std::span<const std::uint8_t> data);

    friend bool operator==(const SubscribeCOVRequest&, const SubscribeCOVRequest&) noexcept = default;
};

/// As SubscribeCOVRequest, then [4] the monitored property and [5] an
/// optional REAL increment. Only ever decoded: we never send it.
struct SubscribeCOVPropertyRequest {
    std::uint32_t subscriber_process_identifier = 0;
    ObjectIdentifier monitored_object_identifier;
    std::optional<bool> issue_confirmed_notifications;
    std::optional<std::uint32_t> lifetime;
    PropertyReference monitored_property;
    std::optional<float> cov_increment;

    /// The whole service data; refuses trailing octets.
    static Result<SubscribeCOVPropertyRequest> decode(std::span<const std::uint8_t> data);

    friend bool operator==(const SubscribeCOVPropertyRequest&, const SubscribeCOVPropertyRequest&) noexcept = default;
};

}  // namespace bacnet
