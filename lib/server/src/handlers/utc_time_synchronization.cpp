/*
 * Serves UTCTimeSynchronization through the routine shared with the local-time service, with
 * is_utc set.
 */
#include "server_state.hpp"
#include "handlers.hpp"

namespace bacnet {

boost::asio::awaitable<void> serve_utc_time_synchronization(ServerState& state, const Requester&, const Bytes& data) {
    apply_time_synchronization(state, data, true);
    co_return;
}

}  // namespace bacnet
