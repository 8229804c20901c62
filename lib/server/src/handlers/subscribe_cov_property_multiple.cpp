/*
 * Serves SubscribeCOVPropertyMultiple. Unlike the single-property service, it decodes the request
 * here, so a malformed one is refused before the subscriptions are touched; the handler then gets
 * the decoded request with the requester's address and the current time.
 */
#include "handlers/cov.hpp"
#include "bacnet/server/server.hpp"
#include "server_state.hpp"
#include "server_requests.hpp"
#include "bacnet/services/subscribe_cov_property_multiple.hpp"
#include "handlers.hpp"

#include <chrono>
#include <utility>

namespace bacnet {

boost::asio::awaitable<Apdu> serve_subscribe_cov_property_multiple(ConfirmedServiceCall& call) {
    auto request = SubscribeCOVPropertyMultipleRequest::decode(call.data());
    if (!request) co_return call.refusal(request.error());
    ServerState& state = call.state;
    auto subscribed = handle_subscribe_cov_property_multiple_request_endpoint(
        state.cov_subscriptions, state.database, call.requester.mac, call.requester.routed_source, *request,
        std::chrono::steady_clock::now());
    co_return subscribed_reply(call, std::move(subscribed), true);
}

}  // namespace bacnet
