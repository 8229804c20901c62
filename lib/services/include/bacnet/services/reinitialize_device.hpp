// ReinitializeDevice request (confirmed service 20), answered by a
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

struct ReinitializeDeviceRequest {
    ReinitializedState reinitialized_state;
    /// At most 20 characters when decoded. Never log or display it.
    std::optional<std::string> password;

    /// [0] state, [1] password when present. Fails only for a password too
    /// long for a CharacterString, with the state already appended.
    static Result<void> encode(const ReinitializeDeviceRequest& request, ByteBuffer& buffer);
    /// Ignores octets after the password.
    static Result<ReinitializeDeviceRequest> decode(std::span<const std::uint8_t> data);

    friend bool operator==(const ReinitializeDeviceRequest&, const ReinitializeDeviceRequest&) = default;
};

}  // namespace bacnet
