/*
 * Answers ReinitializeDevice: the request is decoded, its password is checked against the
 * configured one, and the outcome becomes either the call's success reply or a refusal that
 * carries the error.
 */
#include "handlers/device_management.hpp"
#include "bacnet/server/server.hpp"
#include "server_state.hpp"
#include "bacnet/services/reinitialize_device.hpp"
#include "handlers.hpp"

namespace bacnet {
namespace {

Error password_failure() { return Error::protocol(ErrorClass::SECURITY, ErrorCode::PASSWORD_FAILURE); }

}  // namespace

Result<void> handle_reinitialize_device(std::span<const std::uint8_t> data, const ServerConfig& config) {
    auto request = ReinitializeDeviceRequest::decode(data);
    if (!request) return fail(request.error());
    // Decoding comes first, so a malformed request gets the decoder's error whatever password it
    // holds.
    if (!password_accepted(config.reinit_password, request->password)) return fail(password_failure());
    return {};
}

boost::asio::awaitable<Apdu> serve_reinitialize_device(ConfirmedServiceCall& call) {
    if (auto done = handle_reinitialize_device(call.data(), call.state.config); !done) {
        co_return call.refusal(done.error());
    }
    co_return call.success();
}

}  // namespace bacnet
