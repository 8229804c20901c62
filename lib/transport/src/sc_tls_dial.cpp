// The node's side of a TLS WebSocket: the dial to the hub.
#include "sc_tls_stream.hpp"

#include "bacnet/runtime/deadline.hpp"

#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

namespace bacnet {
namespace sc_tls {
namespace {

namespace http = beast::http;

// Resolves `host` for `port`, giving up at `deadline`.
asio::awaitable<std::pair<error_code, tcp::resolver::results_type>> resolve(std::string host, std::uint16_t port,
                                                                           Clock::time_point deadline) {
    const auto ex = co_await asio::this_coro::executor;
    auto resolver = std::make_shared<tcp::resolver>(ex);
    asio::steady_timer timer(ex, deadline);
    if (deadline != Clock::time_point::max()) {
        timer.async_wait([resolver](const error_code& ec) {
            if (!ec) resolver->cancel();
        });
    }
    auto [ec, results] = co_await resolver->async_resolve(host, std::to_string(port),
                                                          tcp::resolver::numeric_service, tuple_awaitable);
    timer.cancel();
    if (ec == asio::error::operation_aborted && Clock::now() >= deadline) ec = beast::error::timeout;
    co_return std::pair{ec, std::move(results)};
}

struct DialRequest {
    WssUri uri;
    std::string address;
    std::string server_name;
    std::shared_ptr<const TlsClientConfig> config;
    std::uint64_t timeout_ms;
};

// The bound of a dial: past the deadline the socket is closed, which ends
// the stage under way. Armed and ended on the dialling strand, where its
// handler runs too, so that nothing of it touches the connection once the
// dial has handed it over.
class DialWatch {
public:
    DialWatch(const runtime::Executor& on, Clock::time_point deadline)
        : state_(std::make_shared<State>(on)) {
        if (deadline == Clock::time_point::max()) return;
        state_->timer.expires_at(deadline);
        state_->timer.async_wait([state = state_](const error_code& ec) {
            if (ec || state->ended || state->socket == nullptr) return;
            state->expired = true;
            error_code ignored;
            state->socket->close(ignored);
        });
    }
    DialWatch(const DialWatch&) = delete;
    DialWatch& operator=(const DialWatch&) = delete;
    ~DialWatch() {
        state_->ended = true;
        state_->socket = nullptr;
        state_->timer.cancel();
    }

    /// The socket to close at the deadline from now on.
    void watch(tcp::socket& socket) noexcept { state_->socket = &socket; }
    /// True once the deadline has closed the socket: what failed then timed out.
    bool expired() const noexcept { return state_->expired; }

private:
    struct State {
        explicit State(const runtime::Executor& on) : timer(on) {}
        asio::steady_timer timer;
        tcp::socket* socket = nullptr;
        bool ended = false;
        bool expired = false;
    };
    std::shared_ptr<State> state_;
};

// The dial, on a strand of the pool, of a connection that lives on `home`:
// its socket is served by home's reactor, and every stage's completion
// comes back here, so that the TLS handshake's key exchange, signature and
// certificate checks never run on the caller's thread (an event loop's,
// say). The caller's strand takes the connection over once this returns.
asio::awaitable<Result<std::shared_ptr<Shared>>> dial_on_strand(runtime::Executor home,
                                                                DialRequest request) {
    const Clock::time_point deadline = runtime::deadline_after(Clock::now(), request.timeout_ms);
    const auto dial_failed = [&](std::string reason, std::error_code io_kind) {
        return websocket_error(ScWebSocketErrorKind::TcpDial,
                               fmt::format("WebSocket TCP dial to {} failed: {}", request.address, reason), io_kind);
    };
    const auto timed_out = std::make_error_code(std::errc::timed_out);

    auto [resolve_ec, endpoints] = co_await resolve(unbracketed(request.uri.host), request.uri.port, deadline);
    if (is_timeout(resolve_ec)) co_return fail(dial_failed(timed_out_text(request.timeout_ms), timed_out));
    if (resolve_ec) co_return fail(dial_failed(resolve_ec.message(), io_kind_of(resolve_ec)));
    if (endpoints.empty()) {
        co_return fail(dial_failed("could not resolve to any address",
                                   std::make_error_code(std::errc::invalid_argument)));
    }

    DialWatch watch(co_await asio::this_coro::executor, deadline);
    tcp::socket socket(home);
    watch.watch(socket);
    auto [connect_ec, endpoint] = co_await asio::async_connect(socket, endpoints, tuple_awaitable);
    (void)endpoint;
    if (watch.expired()) co_return fail(dial_failed(timed_out_text(request.timeout_ms), timed_out));
    if (connect_ec) co_return fail(dial_failed(connect_ec.message(), io_kind_of(connect_ec)));
    send_without_delay(socket);

    SSL* ssl = SSL_new(request.config->native_handle());
    if (ssl == nullptr) {
        co_return fail(websocket_error(ScWebSocketErrorKind::TlsHandshake,
                                       fmt::format("WebSocket TLS handshake with {} failed: {}", request.address,
                                                   ERR_reason_error_string(ERR_get_error()))));
    }
    auto shared = std::make_shared<Shared>(home, beast::tcp_stream(std::move(socket)), ssl);
    watch.watch(beast::get_lowest_layer(shared->ws).socket());
    SSL_set_min_proto_version(ssl, TLS1_3_VERSION);
    SSL_set_max_proto_version(ssl, TLS1_3_VERSION);
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    const bool is_ip = ip_address(request.server_name).has_value();
    // Server name indication carries DNS names only.
    if (!is_ip) SSL_set_tlsext_host_name(ssl, request.server_name.c_str());
    // The certificate must name the host of the URL, whichever roots vouch for it.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const int name_set = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), request.server_name.c_str())
                               : SSL_set1_host(ssl, request.server_name.c_str());
    if (name_set != 1) {
        co_return fail(websocket_error(ScWebSocketErrorKind::TlsHandshake,
                                       fmt::format("WebSocket TLS handshake with {} failed: cannot check the name {}",
                                                   request.address, request.server_name)));
    }

    auto [tls_ec] = co_await shared->ws.next_layer().next_layer().async_handshake(asio::ssl::stream_base::client,
                                                                                   tuple_awaitable);
    if (tls_ec) {
        const std::string reason = watch.expired() ? timed_out_text(request.timeout_ms) : tls_error_text(tls_ec, ssl);
        const std::string message = fmt::format("WebSocket TLS handshake with {} failed: {}", request.address, reason);
        if (watch.expired()) co_return fail(websocket_error(ScWebSocketErrorKind::TlsHandshake, message, timed_out));
        co_return fail(websocket_error(ScWebSocketErrorKind::TlsHandshake, message));
    }

    apply_limits(shared->ws, TlsWebSocket::node_max_message_size);
    shared->ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
        req.set(http::field::sec_websocket_protocol, sc_hub_subprotocol);
    }));
    websocket::response_type response;
    auto [ws_ec] = co_await shared->ws.async_handshake(response, request.address, request.uri.target, tuple_awaitable);
    if (ws_ec) {
        const std::string reason = watch.expired() ? timed_out_text(request.timeout_ms) : ws_ec.message();
        const std::string message = fmt::format("WebSocket upgrade failed: {}", reason);
        if (watch.expired()) {
            co_return fail(websocket_error(ScWebSocketErrorKind::WebSocketHandshake, message, timed_out));
        }
        co_return fail(websocket_error(ScWebSocketErrorKind::WebSocketHandshake, message));
    }
    const auto protocol = response.find(http::field::sec_websocket_protocol);
    const std::string protocol_value = protocol == response.end() ? std::string() : std::string(protocol->value());
    if (auto checked = verify_hub_subprotocol(protocol == response.end() ? nullptr : &protocol_value); !checked) {
        co_return fail(checked.error());
    }
    co_return shared;
}

}  // namespace
}  // namespace sc_tls

using namespace sc_tls;

asio::awaitable<Result<std::shared_ptr<TlsWebSocket>>> TlsWebSocket::connect(
    std::string_view url, std::shared_ptr<const TlsClientConfig> config, std::uint64_t connect_timeout_ms) {
    auto uri = parse_wss_uri(url);
    if (!uri) co_return fail(uri.error());
    auto address = tcp_addr_from_uri(*uri);
    if (!address) co_return fail(address.error());
    auto server_name = tls_server_name_from_uri(*uri);
    if (!server_name) co_return fail(server_name.error());

    // The connection lives where its caller runs; the dial runs on the pool.
    runtime::Executor home = runtime::new_strand(co_await asio::this_coro::executor);
    const runtime::Executor dialling = asio::make_strand(runtime::executor());
    DialRequest request{std::move(*uri), std::move(*address), std::move(*server_name), std::move(config),
                        connect_timeout_ms};
    auto shared = co_await on_strand(dialling, dial_on_strand(home, std::move(request)));
    if (!shared) co_return fail(shared.error());
    // Dialled through the I/O thread's reactor; on an event loop's context,
    // the loop's own thread reads and writes the connection from now on.
    if (runtime::DrivenContext* driven = runtime::driven_context_of(home)) (*shared)->move_to(*driven);
    co_return std::shared_ptr<TlsWebSocket>(new TlsWebSocket(std::move(*shared)));
}

}  // namespace bacnet
