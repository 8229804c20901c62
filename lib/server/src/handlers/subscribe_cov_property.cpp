/*
 * Serves SubscribeCOVProperty by passing the undecoded request, the requester's address and the
 * current time to the subscription handler, whose result subscribed_reply turns into the reply.
 */
#include "handlers/cov.hpp"
#include "bacnet/server/server.hpp"
#include "server_state.hpp"
#include "server_requests.hpp"
#include "handlers.hpp"

#include <chrono>
#include <utility>

namespace bacnet {

boost::asio::awaitable<Apdu> serve_subscribe_cov_property(ConfirmedServiceCall& call) {
    ServerState& state = call.state;
    // The steady clock does not jump when the wall clock is set.
    auto subscribed = handle_subscribe_cov_property_with_initial_endpoint(
        state.cov_subscriptions, state.database, call.requester.mac, call.requester.routed_source, call.data(),
        std::chrono::steady_clock::now());
    co_return subscribed_reply(call, std::move(subscribed), false);
}

}  // namespace bacnet
