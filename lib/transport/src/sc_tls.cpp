// The TLS WebSocket of BACnet/SC, node side and hub side. The only
// translation unit that pulls in Boost.Beast and asio::ssl.
//
// Every stream operation runs on the connection's strand: `send` and `recv`
// take their half's lock on the caller's executor, then run the Beast
// operation in a coroutine spawned on the strand, so that a read and a write
// in flight together never touch the stream from two threads at once.
#include "bacnet/transport/sc_tls.hpp"

#include "bacnet/log.hpp"
#include "bacnet/runtime/async_mutex.hpp"
#include "bacnet/runtime/deadline.hpp"
#include "bacnet/runtime/oneshot.hpp"
#include "bacnet/runtime/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <optional>
#include <utility>
#include <vector>

namespace bacnet {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

using SslStream = asio::ssl::stream<beast::tcp_stream>;
using WsStream = websocket::stream<SslStream>;

Error websocket_error(ScWebSocketErrorKind kind, std::string message) {
    return into_bacnet_error(ScConnectError::websocket(kind, std::move(message)));
}

Error websocket_error(ScWebSocketErrorKind kind, std::string message, std::error_code io_kind) {
    return into_bacnet_error_with_io_kind(ScConnectError::websocket(kind, std::move(message)), io_kind);
}

bool is_timeout(const error_code& ec) { return ec == beast::error::timeout; }

// An operating-system error as the portable condition callers compare with
// (std::errc), other categories (the resolver's) as they are.
std::error_code io_kind_of(const error_code& ec) {
    if (ec.category() == boost::system::system_category()) return {ec.value(), std::generic_category()};
    return ec;
}

std::string timed_out_text(std::uint64_t ms) { return fmt::format("timed out after {} ms", ms); }

// The TLS library's reason, with the certificate check's verdict when that
// is what failed (a name mismatch, an unknown issuer ...).
std::string tls_error_text(const error_code& ec, SSL* ssl) {
    std::string text = ec.message();
    if (ssl != nullptr) {
        const long verdict = SSL_get_verify_result(ssl);
        if (verdict != X509_V_OK) text += fmt::format(": {}", X509_verify_cert_error_string(verdict));
    }
    return text;
}

bool is_scheme_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

bool is_reg_name_char(char c) {
    // Unreserved, percent-encoded and sub-delimiters, as a URI host allows.
    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           std::string_view("-._~%!$&'()*+,;=").find(c) != std::string_view::npos;
}

bool is_uri_char(char c) { return c > 0x20 && c < 0x7F && c != '"' && c != '<' && c != '>' && c != '\\'; }

std::optional<std::string_view> uri_scheme(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const std::string_view scheme = text.substr(0, colon);
    if (std::isalpha(static_cast<unsigned char>(scheme.front())) == 0) return std::nullopt;
    if (!std::ranges::all_of(scheme, is_scheme_char)) return std::nullopt;
    return scheme;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

Error missing_host() {
    return websocket_error(ScWebSocketErrorKind::MissingHubHost, "BACnet/SC WebSocket URI must include a hub host");
}

Error invalid_url(std::string_view why) {
    return websocket_error(ScWebSocketErrorKind::InvalidUrl, fmt::format("Invalid WebSocket URL: {}", why));
}

bool valid_dns_name(std::string_view name) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name.empty() || name.size() > 253) return false;
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t end = std::min(name.find('.', start), name.size());
        const std::string_view label = name.substr(start, end - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (const char c : label) {
            if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '-' && c != '_') return false;
        }
        start = end + 1;
    }
    return true;
}

std::string unbracketed(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        return std::string(host.substr(1, host.size() - 2));
    }
    return std::string(host);
}

std::optional<asio::ip::address> ip_address(std::string_view text) {
    error_code ec;
    const auto address = asio::ip::make_address(std::string(text), ec);
    if (ec) return std::nullopt;
    return address;
}

// The first value of a Sec-WebSocket-Protocol header, blanks around it trimmed.
std::string_view first_protocol_value(std::string_view header) {
    header = header.substr(0, header.find(','));
    while (!header.empty() && (header.front() == ' ' || header.front() == '\t')) header.remove_prefix(1);
    while (!header.empty() && (header.back() == ' ' || header.back() == '\t')) header.remove_suffix(1);
    return header;
}

bool is_visible_or_tab(char c) { return c == '\t' || (c >= 0x20 && c < 0x7F); }

// Whether the request's first Sec-WebSocket-Protocol value lists the hub
// subprotocol; a value with any octet that is neither a tab nor visible
// ASCII offers nothing.
bool offers_hub_subprotocol(std::string_view header) {
    if (!std::ranges::all_of(header, is_visible_or_tab)) return false;
    std::size_t start = 0;
    while (start <= header.size()) {
        const std::size_t end = std::min(header.find(',', start), header.size());
        if (first_protocol_value(header.substr(start, end - start)) == sc_hub_subprotocol) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Configurations

std::shared_ptr<const TlsClientConfig> TlsClientConfig::adopt(ssl_ctx_st* context) {
    return std::shared_ptr<const TlsClientConfig>(new TlsClientConfig(context));
}

TlsClientConfig::~TlsClientConfig() { SSL_CTX_free(context_); }

std::shared_ptr<const TlsServerConfig> TlsServerConfig::adopt(ssl_ctx_st* context) {
    return std::shared_ptr<const TlsServerConfig>(new TlsServerConfig(context));
}

TlsServerConfig::~TlsServerConfig() { SSL_CTX_free(context_); }

// ---------------------------------------------------------------------------
// URL helpers

Result<WssUri> parse_wss_uri(std::string_view text) {
    if (text.empty()) return fail(invalid_url("empty string"));
    if (auto bad = std::ranges::find_if_not(text, is_uri_char); bad != text.end()) {
        return fail(invalid_url(fmt::format("invalid character at position {}", bad - text.begin())));
    }
    const auto scheme = uri_scheme(text);
    if (!scheme || !equals_ignoring_case(*scheme, "wss")) {
        return fail(websocket_error(ScWebSocketErrorKind::UnsupportedScheme,
                                    "BACnet/SC WebSocket URI must use wss scheme"));
    }
    std::string_view rest = text.substr(scheme->size() + 1);
    if (!rest.starts_with("//")) return fail(missing_host());
    rest.remove_prefix(2);
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    const std::size_t authority_end = std::min(rest.find_first_of("/?"), rest.size());
    std::string_view authority = rest.substr(0, authority_end);
    WssUri uri;
    if (authority_end < rest.size()) {
        uri.target = std::string(rest.substr(authority_end));
        if (uri.target.front() == '?') uri.target.insert(0, "/");
    }
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

    std::string_view host;
    std::string_view port_text;
    if (authority.starts_with("[")) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return fail(invalid_url("invalid IPv6 address"));
        host = authority.substr(0, close + 1);
        const std::string_view inner = host.substr(1, host.size() - 2);
        error_code ec;
        (void)asio::ip::make_address_v6(std::string(inner), ec);
        if (ec) return fail(invalid_url("invalid IPv6 address"));
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return fail(invalid_url("invalid authority"));
            port_text = after.substr(1);
        }
    } else {
        const auto colon = authority.rfind(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
        if (!std::ranges::all_of(host, is_reg_name_char)) return fail(invalid_url("invalid domain character"));
    }
    if (!port_text.empty()) {
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
        if (ec != std::errc() || end != port_text.data() + port_text.size() || value > 65535) {
            return fail(invalid_url("invalid port number"));
        }
        uri.port = static_cast<std::uint16_t>(value);
    }
    if (host.empty()) return fail(missing_host());
    uri.host = std::string(host);
    return uri;
}

Result<std::string> tcp_addr_from_uri(const WssUri& uri) {
    if (uri.host.empty()) return fail(missing_host());
    if (uri.host.find(':') != std::string::npos && !uri.host.starts_with("[")) {
        return fmt::format("[{}]:{}", uri.host, uri.port);
    }
    return fmt::format("{}:{}", uri.host, uri.port);
}

Result<std::string> tls_server_name_from_uri(const WssUri& uri) {
    if (uri.host.empty()) return fail(missing_host());
    std::string name = unbracketed(uri.host);
    if (ip_address(name) || valid_dns_name(name)) return name;
    return fail(websocket_error(ScWebSocketErrorKind::InvalidUrl,
                                fmt::format("Invalid WebSocket TLS server name: invalid dns name: {}", name)));
}

Result<void> verify_hub_subprotocol(const std::string* protocol_header) {
    if (protocol_header != nullptr) {
        const std::string_view first = first_protocol_value(*protocol_header);
        if (std::ranges::all_of(first, is_visible_or_tab) && first == sc_hub_subprotocol) return {};
    }
    return fail(websocket_error(
        ScWebSocketErrorKind::HubSubprotocol,
        fmt::format("BACnet/SC hub WebSocket subprotocol {} was not accepted", sc_hub_subprotocol)));
}

// ---------------------------------------------------------------------------
// The stream

namespace {
struct ReadOutcome {
    error_code ec;
    bool text = false;
    std::vector<std::uint8_t> payload;
};
}  // namespace

struct TlsWebSocket::Shared {
    Shared(asio::strand<runtime::Executor> on, beast::tcp_stream tcp, SSL* ssl)
        : strand(std::move(on)), ws(std::move(tcp), ssl) {
        error_code ec;
        const auto endpoint = beast::get_lowest_layer(ws).socket().remote_endpoint(ec);
        if (!ec) peer = fmt::format("{}", fmt::streamed(endpoint));
    }

    asio::strand<runtime::Executor> strand;
    WsStream ws;
    runtime::AsyncMutex write_lock;
    runtime::AsyncMutex read_lock;
    beast::flat_buffer read_buffer;
    /// The read in flight, under the read lock. A `recv` that is cancelled
    /// leaves it running; the next `recv` takes its outcome, so cancelling a
    /// wait for a message neither loses one nor breaks the stream.
    std::optional<runtime::OneshotReceiver<ReadOutcome>> pending_read;
    std::string peer;
    /// The kind of the last failed `recv`, -1 before any.
    std::atomic<int> recv_failure{-1};
};

namespace {

using Shared = TlsWebSocket::Shared;

// Runs `body` on the connection's strand and waits for it. A cancellation of
// the waiting coroutine reaches the body through a signal both sides share,
// emitted on the strand: co_spawn's own forwarding keeps a pointer into the
// waiter's slot, which the body's completion may free before the emit runs.
template <class T>
asio::awaitable<T> on_strand(const asio::strand<runtime::Executor>& strand, asio::awaitable<T> body) {
    auto signal = std::make_shared<asio::cancellation_signal>();
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    asio::cancellation_slot waiter = state.slot();
    if (waiter.is_connected()) {
        waiter.assign([signal, strand](asio::cancellation_type type) {
            asio::dispatch(strand, [signal, type] { signal->emit(type); });
        });
    }
    struct ClearSlot {
        asio::cancellation_slot slot;
        ~ClearSlot() {
            if (slot.is_connected()) slot.clear();
        }
    } clear{waiter};
    co_return co_await asio::co_spawn(strand, std::move(body),
                                      asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
}

asio::awaitable<error_code> write_on_strand(std::shared_ptr<Shared> s, std::vector<std::uint8_t> octets) {
    s->ws.binary(true);
    auto [ec, written] = co_await s->ws.async_write(asio::buffer(octets), tuple_awaitable);
    (void)written;
    co_return ec;
}

asio::awaitable<ReadOutcome> read_on_strand(std::shared_ptr<Shared> s) {
    ReadOutcome outcome;
    s->read_buffer.clear();
    auto [ec, size] = co_await s->ws.async_read(s->read_buffer, tuple_awaitable);
    outcome.ec = ec;
    if (!ec) {
        outcome.text = s->ws.got_text();
        const auto data = s->read_buffer.cdata();
        const auto* first = static_cast<const std::uint8_t*>(data.data());
        outcome.payload.assign(first, first + size);
        s->read_buffer.consume(size);
    }
    co_return outcome;
}

asio::awaitable<void> read_and_deliver(std::shared_ptr<Shared> s, runtime::OneshotSender<ReadOutcome> tx) {
    tx.send(co_await read_on_strand(std::move(s)));
}

asio::awaitable<error_code> close_on_strand(std::shared_ptr<Shared> s, websocket::close_reason reason) {
    auto [ec] = co_await s->ws.async_close(reason, tuple_awaitable);
    co_return ec;
}

// Each message goes out as it is written: a message that waits for the
// acknowledgement of the one before it (Nagle's rule against the peer's
// delayed acknowledgement) stalls an exchange by tens of milliseconds.
void send_without_delay(tcp::socket& socket) {
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
}

void apply_limits(WsStream& ws, std::size_t max_message) {
    ws.read_message_max(max_message);
    ws.write_buffer_bytes(4096);
    ws.auto_fragment(false);
    ws.binary(true);
}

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

asio::awaitable<Result<std::shared_ptr<Shared>>> dial_on_strand(asio::strand<runtime::Executor> strand,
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

    beast::tcp_stream tcp(strand);
    if (deadline != Clock::time_point::max()) tcp.expires_at(deadline);
    auto [connect_ec, endpoint] = co_await tcp.async_connect(endpoints, tuple_awaitable);
    (void)endpoint;
    if (is_timeout(connect_ec)) co_return fail(dial_failed(timed_out_text(request.timeout_ms), timed_out));
    if (connect_ec) co_return fail(dial_failed(connect_ec.message(), io_kind_of(connect_ec)));
    send_without_delay(tcp.socket());

    SSL* ssl = SSL_new(request.config->native_handle());
    if (ssl == nullptr) {
        co_return fail(websocket_error(ScWebSocketErrorKind::TlsHandshake,
                                       fmt::format("WebSocket TLS handshake with {} failed: {}", request.address,
                                                   ERR_reason_error_string(ERR_get_error()))));
    }
    auto shared = std::make_shared<Shared>(strand, std::move(tcp), ssl);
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

    auto [tls_ec] = co_await shared->ws.next_layer().async_handshake(asio::ssl::stream_base::client, tuple_awaitable);
    if (tls_ec) {
        const std::string reason =
            is_timeout(tls_ec) ? timed_out_text(request.timeout_ms) : tls_error_text(tls_ec, ssl);
        const std::string message = fmt::format("WebSocket TLS handshake with {} failed: {}", request.address, reason);
        if (is_timeout(tls_ec)) co_return fail(websocket_error(ScWebSocketErrorKind::TlsHandshake, message, timed_out));
        co_return fail(websocket_error(ScWebSocketErrorKind::TlsHandshake, message));
    }

    apply_limits(shared->ws, TlsWebSocket::node_max_message_size);
    shared->ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
        req.set(http::field::sec_websocket_protocol, sc_hub_subprotocol);
    }));
    websocket::response_type response;
    auto [ws_ec] = co_await shared->ws.async_handshake(response, request.address, request.uri.target, tuple_awaitable);
    if (ws_ec) {
        const std::string reason = is_timeout(ws_ec) ? timed_out_text(request.timeout_ms) : ws_ec.message();
        const std::string message = fmt::format("WebSocket upgrade failed: {}", reason);
        if (is_timeout(ws_ec)) {
            co_return fail(websocket_error(ScWebSocketErrorKind::WebSocketHandshake, message, timed_out));
        }
        co_return fail(websocket_error(ScWebSocketErrorKind::WebSocketHandshake, message));
    }
    const auto protocol = response.find(http::field::sec_websocket_protocol);
    const std::string protocol_value = protocol == response.end() ? std::string() : std::string(protocol->value());
    if (auto checked = verify_hub_subprotocol(protocol == response.end() ? nullptr : &protocol_value); !checked) {
        co_return fail(checked.error());
    }
    beast::get_lowest_layer(shared->ws).expires_never();
    co_return shared;
}

asio::awaitable<std::expected<std::shared_ptr<Shared>, ScAcceptError>> accept_on_strand(
    asio::strand<runtime::Executor> strand, tcp::socket accepted, std::shared_ptr<const TlsServerConfig> config,
    ScAcceptSettings settings) {
    using Failure = ScAcceptFailure;
    const auto refuse = [](Failure failure, std::string message) {
        return std::unexpected(ScAcceptError{failure, std::move(message)});
    };
    error_code ec;
    const auto protocol = accepted.local_endpoint(ec).protocol();
    const auto handle = accepted.release(ec);
    if (ec) co_return refuse(Failure::TlsHandshake, ec.message());
    tcp::socket socket(strand, protocol, handle);
    send_without_delay(socket);

    SSL* ssl = SSL_new(config->native_handle());
    if (ssl == nullptr) co_return refuse(Failure::TlsHandshake, ERR_reason_error_string(ERR_get_error()));
    auto shared = std::make_shared<Shared>(strand, beast::tcp_stream(std::move(socket)), ssl);
    SSL_set_min_proto_version(ssl, TLS1_3_VERSION);
    SSL_set_max_proto_version(ssl, TLS1_3_VERSION);
    auto& tcp = beast::get_lowest_layer(shared->ws);

    tcp.expires_after(settings.tls_handshake_timeout);
    auto [tls_ec] = co_await shared->ws.next_layer().async_handshake(asio::ssl::stream_base::server, tuple_awaitable);
    if (is_timeout(tls_ec)) co_return refuse(Failure::TlsHandshakeTimeout, "TLS handshake timed out");
    if (tls_ec) co_return refuse(Failure::TlsHandshake, tls_error_text(tls_ec, ssl));

    tcp.expires_after(settings.websocket_upgrade_timeout);
    beast::flat_buffer buffer;
    http::request<http::string_body> upgrade;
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
        answer.prepare_payload();
        auto [write_ec, written] = co_await http::async_write(shared->ws.next_layer(), answer, tuple_awaitable);
        (void)written;
        (void)write_ec;
        tcp.close();
        co_return refuse(Failure::UpgradeRefused, hub_offered ? "not a WebSocket upgrade request"
                                                              : "hub-connection subprotocol not offered");
    }

    apply_limits(shared->ws, settings.max_message_size);
    shared->ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
        res.set(http::field::sec_websocket_protocol, sc_hub_subprotocol);
    }));
    auto [accept_ec] = co_await shared->ws.async_accept(upgrade, tuple_awaitable);
    if (is_timeout(accept_ec)) co_return refuse(Failure::UpgradeTimeout, "WebSocket upgrade timed out");
    if (accept_ec) co_return refuse(Failure::UpgradeWrite, accept_ec.message());
    tcp.expires_never();
    co_return shared;
}

}  // namespace

TlsWebSocket::TlsWebSocket(std::shared_ptr<Shared> shared) noexcept : shared_(std::move(shared)) {}

TlsWebSocket::~TlsWebSocket() {
    // Operations still running hold their own handle on the stream; closing
    // the socket on the strand makes them end.
    auto strand = shared_->strand;
    asio::post(strand, [shared = std::move(shared_)] {
        error_code ignored;
        beast::get_lowest_layer(shared->ws).socket().close(ignored);
    });
}

asio::awaitable<Result<std::shared_ptr<TlsWebSocket>>> TlsWebSocket::connect(
    std::string_view url, std::shared_ptr<const TlsClientConfig> config, std::uint64_t connect_timeout_ms) {
    auto uri = parse_wss_uri(url);
    if (!uri) co_return fail(uri.error());
    auto address = tcp_addr_from_uri(*uri);
    if (!address) co_return fail(address.error());
    auto server_name = tls_server_name_from_uri(*uri);
    if (!server_name) co_return fail(server_name.error());

    const auto ex = runtime::base_executor(co_await asio::this_coro::executor);
    auto strand = asio::make_strand(ex);
    DialRequest request{std::move(*uri), std::move(*address), std::move(*server_name), std::move(config),
                        connect_timeout_ms};
    auto shared = co_await on_strand(strand, dial_on_strand(strand, std::move(request)));
    if (!shared) co_return fail(shared.error());
    co_return std::shared_ptr<TlsWebSocket>(new TlsWebSocket(std::move(*shared)));
}

asio::awaitable<std::expected<std::shared_ptr<TlsWebSocket>, ScAcceptError>> TlsWebSocket::accept(
    tcp::socket socket, std::shared_ptr<const TlsServerConfig> config, ScAcceptSettings settings) {
    const auto ex = runtime::base_executor(co_await asio::this_coro::executor);
    co_return co_await accept(std::move(socket), std::move(config), settings, asio::make_strand(ex));
}

asio::awaitable<std::expected<std::shared_ptr<TlsWebSocket>, ScAcceptError>> TlsWebSocket::accept(
    tcp::socket socket, std::shared_ptr<const TlsServerConfig> config, ScAcceptSettings settings,
    asio::strand<runtime::Executor> strand) {
    auto shared = co_await on_strand(strand, accept_on_strand(strand, std::move(socket), std::move(config), settings));
    if (!shared) co_return std::unexpected(std::move(shared.error()));
    co_return std::shared_ptr<TlsWebSocket>(new TlsWebSocket(std::move(*shared)));
}

asio::awaitable<Result<void>> TlsWebSocket::send(std::span<const std::uint8_t> octets) {
    std::vector<std::uint8_t> copy(octets.begin(), octets.end());
    auto guard = co_await shared_->write_lock.lock();
    const error_code ec =
        co_await on_strand(shared_->strand, write_on_strand(shared_, std::move(copy)));
    if (ec) {
        co_return fail(
            websocket_error(ScWebSocketErrorKind::Send, fmt::format("WebSocket send failed: {}", ec.message())));
    }
    co_return Result<void>{};
}

asio::awaitable<Result<Bytes>> TlsWebSocket::recv() {
    for (;;) {
        ReadOutcome outcome;
        {
            auto guard = co_await shared_->read_lock.lock();
            if (!shared_->pending_read) {
                auto [tx, rx] = runtime::make_oneshot<ReadOutcome>();
                asio::co_spawn(shared_->strand, read_and_deliver(shared_, std::move(tx)), asio::detached);
                shared_->pending_read.emplace(std::move(rx));
            }
            std::optional<ReadOutcome> delivered = co_await shared_->pending_read->receive();
            shared_->pending_read.reset();
            if (!delivered) delivered.emplace(ReadOutcome{asio::error::operation_aborted, false, {}});
            outcome = std::move(*delivered);
        }
        const auto failed = [this](ScWebSocketErrorKind kind, std::string message) {
            shared_->recv_failure.store(static_cast<int>(kind));
            return fail(websocket_error(kind, std::move(message)));
        };
        if (outcome.ec == websocket::error::closed) {
            co_return failed(ScWebSocketErrorKind::Closed, "WebSocket closed");
        }
        if (outcome.ec == asio::error::eof || outcome.ec == asio::ssl::error::stream_truncated) {
            co_return failed(ScWebSocketErrorKind::StreamEnded, "WebSocket stream ended");
        }
        if (outcome.ec) {
            co_return failed(ScWebSocketErrorKind::Receive,
                             fmt::format("WebSocket recv error: {}", outcome.ec.message()));
        }
        if (outcome.text) {
            {
                auto guard = co_await shared_->write_lock.lock();
                (void)co_await on_strand(
                    shared_->strand,
                    close_on_strand(shared_, websocket::close_reason(websocket::close_code::unknown_data,
                                                                      "BACnet/SC requires binary frames")));
            }
            co_return failed(ScWebSocketErrorKind::NonBinaryFrame, "non-binary WebSocket frame received");
        }
        co_return Bytes::from_vector(std::move(outcome.payload));
    }
}

asio::awaitable<void> TlsWebSocket::close() {
    auto guard = co_await shared_->write_lock.lock();
    // A Close frame without a status code.
    (void)co_await on_strand(shared_->strand, close_on_strand(shared_, websocket::close_reason()));
}

std::string TlsWebSocket::remote_endpoint() const { return shared_->peer; }

std::optional<ScWebSocketErrorKind> TlsWebSocket::last_recv_failure() const noexcept {
    const int kind = shared_->recv_failure.load();
    if (kind < 0) return std::nullopt;
    return static_cast<ScWebSocketErrorKind>(kind);
}

}  // namespace bacnet
