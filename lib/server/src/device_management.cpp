/*
 * Answers two remote device-management requests, one that changes the communication state and one
 * that asks for reinitialization. Both handlers decode the request, check its password against the
 * configured one and return an error at the first step that fails. Only the communication handler
 * then changes state; the other just reports that the request passed.
 */
#include "bacnet/server/handlers/device_management.hpp"

#include "bacnet/log.hpp"
#include "bacnet/server/server.hpp"
#include "bacnet/services/device_communication_control.hpp"
#include "bacnet/services/reinitialize_device.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace bacnet {
namespace {

constexpr std::string_view target = "bacnet_server::handlers::device_mgmt";

Error password_failure() { return Error::protocol(ErrorClass::SECURITY.value, ErrorCode::PASSWORD_FAILURE.value); }

}  // namespace

bool password_accepted(const std::optional<std::string>& configured, const std::optional<std::string>& given) noexcept {
    if (!configured) return true;
    if (!given) return false;
    const std::string_view expected = *configured;
    const std::string_view offered = *given;
    const std::size_t length = std::max(expected.size(), offered.size());
    // The loop runs to the longer length without an early exit, so the position of a mismatch does
    // not shorten it. Octets past an end count as 0, which is why unequal lengths mark a
    // difference up front.
    unsigned difference = expected.size() == offered.size() ? 0u : 1u;
    for (std::size_t i = 0; i < length; ++i) {
        const auto a = i < expected.size() ? static_cast<unsigned char>(expected[i]) : 0u;
        const auto b = i < offered.size() ? static_cast<unsigned char>(offered[i]) : 0u;
        difference |= a ^ b;
    }
    return difference == 0;
}

Result<CommunicationChange> handle_device_communication_control(std::span<const std::uint8_t> data,
                                                                CommunicationControl& communication,
                                                                const ServerConfig& config) {
    auto request = DeviceCommunicationControlRequest::decode(data);
    if (!request) return fail(request.error());
    if (!password_accepted(config.dcc_password, request->password)) return fail(password_failure());
    // Checked before the cast, so only 0 to 2 can reach communication.set().
    if (request->enable_disable.value > 2) return fail(Error::encoding("unknown EnableDisable value"));
    const auto state = static_cast<CommunicationState>(request->enable_disable.value);
    // set() runs after all the checks, so a refused request leaves the communication state
    // untouched.
    CommunicationChange change{state, request->time_duration, communication.set(state)};
    BACNET_LOG(debug, target,
               fmt::format("DeviceCommunicationControl: state set to {} ({}), duration={} min",
                           request->enable_disable, request->enable_disable.value,
                           request->time_duration ? fmt::to_string(*request->time_duration) : "none"));
    return change;
}

Result<void> handle_reinitialize_device(std::span<const std::uint8_t> data, const ServerConfig& config) {
    auto request = ReinitializeDeviceRequest::decode(data);
    if (!request) return fail(request.error());
    if (!password_accepted(config.reinit_password, request->password)) return fail(password_failure());
    return {};
}

}  // namespace bacnet
