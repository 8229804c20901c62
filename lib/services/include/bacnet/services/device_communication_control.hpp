// DeviceCommunicationControl request (confirmed service 17), answered by a
// Simple-ACK.
#pragma once

#include "bacnet/types/bytes.hpp"
#include "bacnet/types/enumerations.hpp"
#include "bacnet/types/error.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace bacnet {

struct DeviceCommunicationControlRequest {
    /// Minutes; absent means until told otherwise.
    std::optional<std::uint16_t> time_duration;
    EnableDisable enable_disable;
    /// At most 20 characters when decoded. Never log or display it.
    std::optional<std::string> password;

    /// [0] duration when present, [1] enable-disable, [2] password when
    /// present. Fails only for a password too long for a CharacterString,
    /// with the fields before it already appended.
    static Result<void> encode(const DeviceCommunicationControlRequest& request, ByteBuffer& buffer);
    /// Ignores octets after the password.
    static Result<DeviceCommunicationControlRequest> decode(std::span<const std::uint8_t> data);

    friend bool operator==(const DeviceCommunicationControlRequest&,
                           const DeviceCommunicationControlRequest&) = default;
};

}  // namespace bacnet
