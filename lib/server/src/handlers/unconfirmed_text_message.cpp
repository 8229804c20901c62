/*
 * Decodes an UnconfirmedTextMessage and writes its text to the debug log, with source device and
 * priority as fields. One that does not decode is logged with its error instead, and neither case
 * sends anything back.
 */
#include "server_state.hpp"
#include "bacnet/log.hpp"
#include "handlers/text_message.hpp"
#include "handlers.hpp"

#include <fmt/format.h>

namespace bacnet {

namespace {

constexpr std::string_view unconfirmed_text_message_target = "bacnet_server::requests::unconfirmed";

}  // namespace

// Decoded and logged; the message reaches no object.
boost::asio::awaitable<void> serve_unconfirmed_text_message(ServerState&, const Requester&, const Bytes& data) {
    const auto message = handle_text_message(data);
    if (!message) {
        BACNET_LOG(debug, unconfirmed_text_message_target,
                   "UnconfirmedTextMessage decode failed", ("error", message.error()));
        co_return;
    }
    // The text is an argument and not the format string, so fmt does not read braces in it as
    // placeholders.
    BACNET_LOG(debug, unconfirmed_text_message_target, fmt::format("UnconfirmedTextMessage: {}", message->message),
               ("source", message->source_device), ("priority", message->message_priority));
    co_return;
}

}  // namespace bacnet
