/*
 * Answers a confirmed text message: the outcome of `handle_text_message` becomes either a success
 * or a refusal reply.
 */
#include "handlers/text_message.hpp"
#include "handlers.hpp"

namespace bacnet {

boost::asio::awaitable<Apdu> serve_confirmed_text_message(ConfirmedServiceCall& call) {
    if (auto message = handle_text_message(call.data()); !message) co_return call.refusal(message.error());
    co_return call.success();
}

}  // namespace bacnet
