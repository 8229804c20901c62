// The hub's side of a TLS WebSocket: the accept of a node's connection.
#include "sc_tls_stream.hpp"

#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <fmt/format.h>

namespace bacnet {
namespace sc_tls {
namespace {

namespace http = beast::http;

// Turns an accepted TCP socket into a WebSocket the strand owns, in stages: TLS handshake, reading
// the HTTP upgrade, checking the subprotocol, sending the answer. A stage that fails ends the
// accept with its own ScAcceptFailure, so the caller can tell a timeout from a refusal. The public
// overloads below pick the strand, run this on it and wrap the result in a handle only on success.
asio::awaitable<std::expected<std::shared_ptr<Shared>, ScAcceptError>> accept_on_strand(
    runtime::Executor strand, tcp::socket accepted, std::shared_ptr<const TlsServerConfig> config,
    ScAcceptSettings settings) {
    using Failure = ScAcceptFailure;
    const auto refuse = [](Failure failure, std::string message) {
        return std::unexpected(ScAcceptError{failure, std::move(message)});
    };
    error_code ec;
    // Read before the release: afterwards the socket has no descriptor to ask.
    const auto protocol = accepted.local_endpoint(ec).protocol();
    const auto handle = accepted.release(ec);
    if (ec) co_return refuse(Failure::TlsHandshake, ec.message());
    // A socket keeps the executor it was made with, so the descriptor is wrapped anew for
    // completions to run on the strand.
    tcp::socket socket(strand, protocol, handle);
    send_without_delay(socket);

    SSL* ssl = SSL_new(config->native_handle());
    if (ssl == nullptr) co_return refuse(Failure::TlsHandshake, ERR_reason_error_string(ERR_get_error()));
    auto shared = std::make_shared<Shared>(strand, beast::tcp_stream(std::move(socket)), ssl);
    // Equal bounds leave TLS 1.3 as the one version; they are set on this connection, not on the
    // shared config.
    SSL_set_min_proto_version(ssl, TLS1_3_VERSION);
    SSL_set_max_proto_version(ssl, TLS1_3_VERSION);
    auto& tcp = beast::get_lowest_layer(shared->ws);

    tcp.expires_after(settings.tls_handshake_timeout);
    auto [tls_ec] = co_await shared->ws.next_layer().next_layer().async_handshake(asio::ssl::stream_base::server,
                                                                                   tuple_awaitable);
    if (is_timeout(tls_ec)) co_return refuse(Failure::TlsHandshakeTimeout, "TLS handshake timed out");
    if (tls_ec) co_return refuse(Failure::TlsHandshake, tls_error_text(tls_ec, ssl));

    // One budget for reading the request and writing the answer: with 5 s allowed and 4 s spent
    // reading, 1 s is left for async_accept below.
    tcp.expires_after(settings.websocket_upgrade_timeout);
    beast::flat_buffer buffer;
    http::request<http::string_body> upgrade;
    // Read here rather than by async_accept, so that the subprotocol is checked before any 101
    // goes out.
    auto [read_ec, read_size] = co_await http::async_read(shared->ws.next_layer(), buffer, upgrade, tuple_awaitable);
    (void)read_size;
    if (is_timeout(read_ec)) co_return refuse(Failure::UpgradeTimeout, "WebSocket upgrade timed out");
    if (read_ec) co_return refuse(Failure::UpgradeRead, read_ec.message());

    const auto offered = upgrade.find(http::field::sec_websocket_protocol);
    const bool hub_offered = offered != upgrade.end() && offers_hub_subprotocol(offered->value());
    if (!websocket::is_upgrade(upgrade) || !hub_offered) {
        http::response<http::string_body> answer{http::status::bad_request, upgrade.version()};
        answer.set(http::field::connection, "close");
        answer.body() = fmt::format("BACnet/SC hub requires WebSocket subprotocol {}", sc_hub_subprotocol);
        // Derives Content-Length from the body, so it must follow the body's assignment.
        answer.prepare_payload();
        auto [write_ec, written] = co_await http::async_write(shared->ws.next_layer(), answer, tuple_awaitable);
        (void)written;
        (void)write_ec;
        tcp.close();
        // A plain GET without the header fails both tests and is reported as the missing
        // subprotocol.
        co_return refuse(Failure::UpgradeRefused, hub_offered ? "not a WebSocket upgrade request"
                                                              : "hub-connection subprotocol not offered");
    }

    apply_limits(shared->ws, settings.max_message_size);
    shared->ws.next_layer().set_teardown_limit(settings.teardown_timeout);
    // Must be set before async_accept, which builds the response; the dialling side checks this
    // header and fails without it.
    shared->ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
        res.set(http::field::sec_websocket_protocol, sc_hub_subprotocol);
    }));
    auto [accept_ec] = co_await shared->ws.async_accept(upgrade, tuple_awaitable);
    if (is_timeout(accept_ec)) co_return refuse(Failure::UpgradeTimeout, "WebSocket upgrade timed out");
    if (accept_ec) co_return refuse(Failure::UpgradeWrite, accept_ec.message());
    // The upgrade deadline would otherwise still be armed and cut off the established connection.
    tcp.expires_never();
    co_return shared;
}

}  // namespace
}  // namespace sc_tls

using namespace sc_tls;

asio::awaitable<std::expected<std::shared_ptr<TlsWebSocket>, ScAcceptError>> TlsWebSocket::accept(
    tcp::socket socket, std::shared_ptr<const TlsServerConfig> config, ScAcceptSettings settings) {
    // Unwraps the caller's executor, so that the new strand is built on the base and not on
    // another strand.
    const auto ex = runtime::base_executor(co_await asio::this_coro::executor);
    co_return co_await accept(std::move(socket), std::move(config), settings, runtime::new_strand(ex));
}

asio::awaitable<std::expected<std::shared_ptr<TlsWebSocket>, ScAcceptError>> TlsWebSocket::accept(
    tcp::socket socket, std::shared_ptr<const TlsServerConfig> config, ScAcceptSettings settings,
    runtime::Executor strand) {
    auto shared = co_await on_strand(strand, accept_on_strand(strand, std::move(socket), std::move(config), settings));
    if (!shared) co_return std::unexpected(std::move(shared.error()));
    co_return std::shared_ptr<TlsWebSocket>(new TlsWebSocket(std::move(*shared)));
}

}  // namespace bacnet
