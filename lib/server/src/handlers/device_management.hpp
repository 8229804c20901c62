// DeviceCommunicationControl and ReinitializeDevice: the two services the
// device still serves while its communication is disabled.
#pragma once

#include "bacnet/server/communication_control.hpp"
#include "bacnet/types/error.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace bacnet {

struct ServerConfig;

/// The state a DeviceCommunicationControl set, and how long it lasts.
struct CommunicationChange {
    CommunicationState state = CommunicationState::Enable;
    /// Minutes until ENABLE comes back; absent: until told otherwise.
    std::optional<std::uint16_t> duration_minutes;
    /// The generation the change opened, for its duration timer.
    CommunicationControl::Ticket ticket = 0;
};

/// True when `given` is the configured password, or none is configured.
/// Every octet up to the longer of the two is compared, whatever differs
/// first, so the time taken does not tell how much of a guess was right.
bool password_accepted(const std::optional<std::string>& configured, const std::optional<std::string>& given) noexcept;

/// Checks the password and sets the communication state; a refused request
/// leaves it as it was.
Result<CommunicationChange> handle_device_communication_control(std::span<const std::uint8_t> data,
                                                                CommunicationControl& communication,
                                                                const ServerConfig& config);

/// Checks the password; the device is not restarted and nothing is reset.
Result<void> handle_reinitialize_device(std::span<const std::uint8_t> data, const ServerConfig& config);

}  // namespace bacnet
