/*
 * Hands local and UTC time synchronization requests to apply_time_sync_request, together with the
 * server's clock and the configured notice. Both services share one routine and differ only in
 * is_utc.
 */
#include "bacnet/server/time_synchronization.hpp"

#include "bacnet/log.hpp"
#include "bacnet/server/server.hpp"
#include "server_state.hpp"
#include "handlers.hpp"

namespace bacnet {

namespace {

constexpr std::string_view time_synchronization_target = "bacnet_server::requests::unconfirmed";

}  // namespace

void apply_time_synchronization(ServerState& state, const Bytes& data, bool is_utc) {
    BACNET_LOG(debug, time_synchronization_target, "Received time synchronization request");
    // The service is unconfirmed, so an error has no reply to travel in: it is logged and dropped.
    if (auto applied = apply_time_sync_request(state.clock, state.config.time_sync_notice, data, is_utc); !applied) {
        BACNET_LOG(debug, time_synchronization_target,
                   "Ignoring time synchronization request", ("error", applied.error()),
                   ("is_utc", is_utc));
    }
}

boost::asio::awaitable<void> serve_time_synchronization(ServerState& state, const Requester&, const Bytes& data) {
    apply_time_synchronization(state, data, false);
    co_return;
}

}  // namespace bacnet
