#include "bacnet/server/handlers/alarm_queries.hpp"
#include "bacnet/server/server.hpp"
#include "handlers.hpp"

namespace bacnet {
namespace {

constexpr std::size_t ack_buffer_capacity = 512;

}  // namespace

// Trimmed to one unsegmented Complex-ACK when the reply may not be
// segmented.
boost::asio::awaitable<Apdu> serve_get_event_information(ConfirmedServiceCall& call) {
    const ServerConfig& config = call.state.config;
    const auto budget =
        get_event_information_budget(config.segmentation_supported, config.max_apdu_length, call.request);
    ByteBuffer ack(ack_buffer_capacity);
    if (auto result = handle_get_event_information_with_budget(call.state.database, call.data(), ack, budget);
        !result) {
        co_return call.refusal(result.error());
    }
    co_return call.success(ack);
}

}  // namespace bacnet
