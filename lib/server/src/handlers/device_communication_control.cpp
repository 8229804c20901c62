/*
 * Switches the device's communication state at a peer's request and, when a duration is given,
 * arranges the return to ENABLE. `handle_device_communication_control` checks the request and sets
 * the state, which yields a ticket for that change. `serve_device_communication_control` then
 * replaces the running timer with one carrying the new ticket. Both the change and its expiry end
 * by resuming held events.
 */
#include "handlers/device_management.hpp"

#include "bacnet/log.hpp"
#include "cov/cov_notifications.hpp"
#include "bacnet/runtime/runtime.hpp"
#include "bacnet/server/server.hpp"
#include "server_state.hpp"
#include "bacnet/services/device_communication_control.hpp"
#include "handlers.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace bacnet {
namespace {

constexpr std::string_view device_communication_control_target = "bacnet_server::handlers::device_mgmt";

// The expiry is the dispatch's to tell.
constexpr std::string_view timer_target = "bacnet_server::requests";

Error password_failure() { return Error::protocol(ErrorClass::SECURITY, ErrorCode::PASSWORD_FAILURE); }

// Back to ENABLE after the duration, unless a later change came first.
boost::asio::awaitable<void> run_dcc_timer(std::shared_ptr<CommunicationControl> communication,
                                           std::weak_ptr<ServerState> server, CommunicationControl::Ticket ticket,
                                           std::uint16_t minutes) {
    // The communication state is held by a shared pointer and so stays valid through the wait,
    // whereas the server is held weakly and may be gone when it ends.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::minutes(minutes));
    co_await timer.async_wait(boost::asio::use_awaitable);
    // The ticket ties this timer to the change that started it. When `expire` turns it down,
    // nothing is logged or resumed.
    if (communication->expire(ticket)) {
        BACNET_LOG(debug, timer_target, fmt::format("DCC timer expired after {} min, state reverted to ENABLE", minutes));
        if (auto state = server.lock()) resume_held_events(*state);
    }
}

}  // namespace

bool password_accepted(const std::optional<std::string>& configured, const std::optional<std::string>& given) noexcept {
    if (!configured) return true;
    if (!given) return false;
    const std::string_view expected = *configured;
    const std::string_view offered = *given;
    const std::size_t length = std::max(expected.size(), offered.size());
    // A difference in length counts from the start. The loop pads the shorter text with zeros, so
    // without this "abc" and "abc" followed by a zero octet would compare equal.
    unsigned difference = expected.size() == offered.size() ? 0u : 1u;
    for (std::size_t i = 0; i < length; ++i) {
        const auto a = i < expected.size() ? static_cast<unsigned char>(expected[i]) : 0u;
        const auto b = i < offered.size() ? static_cast<unsigned char>(offered[i]) : 0u;
        // Differing bits are gathered with OR and never cleared, so a later match cannot hide an
        // earlier mismatch: 'a' against 'b' leaves 3 set to the end.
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
    // Only 0, 1 and 2 get past this point, which keeps the cast below within the known states. The
    // password was checked first, so a wrong one is reported even when this value is bad too.
    if (request->enable_disable.value > 2) return fail(Error::encoding("unknown EnableDisable value"));
    const auto state = static_cast<CommunicationState>(request->enable_disable.value);
    // `set` changes the state at once and returns the ticket. It must stay behind all the checks,
    // because a refused request may not alter the state.
    CommunicationChange change{state, request->time_duration, communication.set(state)};
    BACNET_LOG(debug, device_communication_control_target,
               fmt::format("DeviceCommunicationControl: state set to {} ({}), duration={} min",
                           request->enable_disable, request->enable_disable.value,
                           request->time_duration ? fmt::to_string(*request->time_duration) : "none"));
    return change;
}

boost::asio::awaitable<Apdu> serve_device_communication_control(ConfirmedServiceCall& call) {
    ServerState& state = call.state;
    auto change = handle_device_communication_control(call.data(), *state.communication, state.config);
    // Returns before the timer is touched, so a refused request leaves an earlier duration
    // running.
    if (!change) co_return call.refusal(change.error());
    // The new request's timer replaces the old one before the reply; the
    // DCC timer outlives stop, so it holds the state alone.
    std::exchange(state.dcc_timer, runtime::TaskHandle{}).abort();
    // Without a duration no timer is started, and the state holds until another change.
    if (change->duration_minutes) {
        state.dcc_timer = runtime::spawn_on(state.strand, run_dcc_timer(state.communication, state.weak_from_this(),
                                                                        change->ticket, *change->duration_minutes));
    }
    // Called after each accepted change, not just after one to ENABLE.
    resume_held_events(state);
    co_return call.success();
}

}  // namespace bacnet
