// The BACnet/SC node's connection to its hub: TCP, TLS 1.3 over it and an
// RFC 6455 WebSocket over the TLS stream carrying the hub-connection
// subprotocol; one binary WebSocket message per BVLC-SC message. The same
// stream type serves the hub's side of a connection (`accept`).
//
// The TLS and WebSocket machinery stays in the library's sc_tls units; this
// header names no TLS or WebSocket library type, so including it costs
// little.
#pragma once

#include "bacnet/transport/sc_connection.hpp"
#include "bacnet/types/bytes.hpp"
#include "bacnet/types/error.hpp"

#include "bacnet/runtime/runtime.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace bacnet {

/// The WebSocket subprotocol of a node-to-hub connection.
inline constexpr std::string_view sc_hub_subprotocol = "hub.bsc.bacnet.org";

/// A shared, immutable TLS client configuration (TLS 1.3 only). It owns one
/// reference of an OpenSSL context that every connection made with it uses.
class TlsClientConfig {
public:
    /// Takes over the caller's reference of `context`. Whatever roots it
    /// trusts, every dial checks the hub certificate's name against the
    /// host of the hub URL.
    static std::shared_ptr<const TlsClientConfig> adopt(ssl_ctx_st* context);

    ~TlsClientConfig();
    TlsClientConfig(const TlsClientConfig&) = delete;
    TlsClientConfig& operator=(const TlsClientConfig&) = delete;

    ssl_ctx_st* native_handle() const noexcept { return context_; }

private:
    explicit TlsClientConfig(ssl_ctx_st* context) noexcept : context_(context) {}
    ssl_ctx_st* context_;
};

/// A shared, immutable TLS server configuration (TLS 1.3 only), for the hub.
class TlsServerConfig {
public:
    /// Takes over the caller's reference of `context`.
    static std::shared_ptr<const TlsServerConfig> adopt(ssl_ctx_st* context);

    ~TlsServerConfig();
    TlsServerConfig(const TlsServerConfig&) = delete;
    TlsServerConfig& operator=(const TlsServerConfig&) = delete;

    ssl_ctx_st* native_handle() const noexcept { return context_; }

private:
    explicit TlsServerConfig(ssl_ctx_st* context) noexcept : context_(context) {}
    ssl_ctx_st* context_;
};

/// The parts of a wss URL that a dial needs.
struct WssUri {
    /// As written in the URL; an IPv6 literal keeps its brackets.
    std::string host;
    std::uint16_t port = 443;
    /// Path and query for the upgrade request; "/" when the URL has none.
    std::string target = "/";
};

/// The URL, or the `Transport` error of kind invalid-url, unsupported-scheme
/// or missing-hub-host.
Result<WssUri> parse_wss_uri(std::string_view text);
/// "host:port", an unbracketed IPv6 host put inside brackets.
Result<std::string> tcp_addr_from_uri(const WssUri& uri);
/// The host without IPv6 brackets; a valid DNS name or IP address.
Result<std::string> tls_server_name_from_uri(const WssUri& uri);
/// Success when `protocol_header` (the response's Sec-WebSocket-Protocol
/// value, null when absent) names the hub-connection subprotocol first.
Result<void> verify_hub_subprotocol(const std::string* protocol_header);

/// Limits of the hub's side of a connection.
struct ScAcceptSettings {
    /// Largest message (and frame) accepted from the node.
    std::size_t max_message_size = 5705;
    /// Bounds the TLS handshake, measured from the call.
    std::chrono::milliseconds tls_handshake_timeout{10'000};
    /// Bounds the HTTP upgrade, measured from the end of the TLS handshake.
    std::chrono::milliseconds websocket_upgrade_timeout{10'000};
    /// Bounds the TLS close exchange after a Close or a failed receive; a
    /// peer that does not answer it within this has its socket closed.
    std::chrono::milliseconds teardown_timeout{5'000};
};

/// Why the hub's side of a connection did not come up.
enum class ScAcceptFailure : std::uint8_t {
    TlsHandshake,
    TlsHandshakeTimeout,
    UpgradeRead,
    UpgradeTimeout,
    /// The request was no WebSocket upgrade or did not offer the
    /// hub-connection subprotocol; it was answered with HTTP 400.
    UpgradeRefused,
    UpgradeWrite,
};

struct ScAcceptError {
    ScAcceptFailure failure;
    std::string message;
};

/// One TLS WebSocket, node side or hub side. Shared by the node's tasks
/// through a shared handle; dropping the last handle closes the connection
/// (operations still running then fail).
///
/// `send` and `recv` may run at the same time. Concurrent sends go out one
/// whole message after the other, in the order they were made; messages
/// that wait while another is written go out together, in one TLS record.
/// Concurrent receives each get a different message; messages are read
/// ahead of `recv` while a few are waiting at most. A caller on the
/// connection's `executor()` reaches the stream without a thread hop.
class TlsWebSocket final : public WebSocketPort {
public:
    /// Largest message and frame a node accepts from its hub.
    static constexpr std::size_t node_max_message_size = 65535;
    static constexpr std::uint64_t default_connect_timeout_ms = 10'000;
    /// Bound of the TLS close exchange of a dialled connection (see
    /// `ScAcceptSettings::teardown_timeout` for the hub's side).
    static constexpr std::uint64_t default_teardown_limit_ms = 5'000;

    /// Dials the hub named by the wss `url`: TCP, TLS 1.3 handshake with
    /// `config` (SNI for a DNS name), WebSocket upgrade requesting the
    /// hub-connection subprotocol. The three stages together are bounded by
    /// `connect_timeout_ms` (the node's handshake bound by default); the
    /// stage running when it passes fails with the I/O error timed-out.
    /// The connection lives on a strand of the caller's executor (an event
    /// loop's own context, say), where its sends and receives then cost no
    /// thread hop; the dial itself runs on the pool, so that the TLS
    /// handshake's public-key work never holds up the caller's thread.
    static boost::asio::awaitable<Result<std::shared_ptr<TlsWebSocket>>> connect(
        std::string_view url, std::shared_ptr<const TlsClientConfig> config,
        std::uint64_t connect_timeout_ms = default_connect_timeout_ms);

    /// The hub's side: TLS server handshake on an accepted TCP connection,
    /// then the HTTP upgrade, which must offer the hub-connection
    /// subprotocol (otherwise it is answered with 400 and refused).
    static boost::asio::awaitable<std::expected<std::shared_ptr<TlsWebSocket>, ScAcceptError>> accept(
        boost::asio::ip::tcp::socket socket, std::shared_ptr<const TlsServerConfig> config,
        ScAcceptSettings settings);
    /// The same, with every operation of the connection on `strand` (a
    /// strand, or the executor of a context one thread runs): a caller
    /// whose own work runs there hands messages to and from the connection
    /// without crossing threads.
    static boost::asio::awaitable<std::expected<std::shared_ptr<TlsWebSocket>, ScAcceptError>> accept(
        boost::asio::ip::tcp::socket socket, std::shared_ptr<const TlsServerConfig> config,
        ScAcceptSettings settings, runtime::Executor strand);

    ~TlsWebSocket() override;
    TlsWebSocket(const TlsWebSocket&) = delete;
    TlsWebSocket& operator=(const TlsWebSocket&) = delete;

    /// One binary message. Cancelling a send that is under way ends the
    /// connection (a message cut short cannot be taken back).
    boost::asio::awaitable<Result<void>> send(std::span<const std::uint8_t> octets) override;
    /// Several binary messages, in order and after whatever was sent
    /// before; when nothing else is being written they go out together, in
    /// one TLS record as far as they fit. Fails when any of them failed (the
    /// connection is then of no further use); cancelling it is as for `send`.
    boost::asio::awaitable<Result<void>> send_all(std::span<const std::span<const std::uint8_t>> messages);
    /// One binary message after whatever was sent before, without waiting
    /// for its write while a few dozen KiB wait at most (else it waits for
    /// its own write). Messages sent behind one another go out together.
    /// Fails once a write of such messages has failed.
    boost::asio::awaitable<Result<void>> send_behind(std::span<const std::uint8_t> octets) override;
    /// Granted on the connection's own executor while the messages waiting
    /// leave room.
    std::optional<Result<void>> try_send_behind(const runtime::Executor& on,
                                                std::span<const std::uint8_t> octets) override;
    /// The next binary message; pings and pongs are skipped (pings are
    /// answered). After a failure the connection is of no further use.
    /// Cancelling it is safe: the read goes on and the next `recv` gets its
    /// message.
    boost::asio::awaitable<Result<Bytes>> recv() override;
    /// Granted on the connection's own executor (`executor`).
    bool ring_on_arrival(const runtime::Executor& on, std::shared_ptr<runtime::Doorbell> bell) override;
    /// What `recv` would give at once, without a coroutine; a non-binary
    /// frame is answered with Close 1003 behind the caller.
    std::optional<Result<Bytes>> poll_recv() override;

    /// Sends a close message without a status code, on the connection's own
    /// executor; the outcome is ignored.
    boost::asio::awaitable<void> close();
    /// The same with a status code and a reason text (at most 123 octets).
    boost::asio::awaitable<void> close(std::uint16_t code, std::string_view reason);
    std::optional<ScPeerClose> peer_close() const override;

    /// Where every operation of the connection runs: a strand of the pool,
    /// or the context of the one thread that runs it.
    std::optional<runtime::Executor> executor() const override;

    /// The peer's address and port as the connection came up ("" if unknown).
    std::string remote_endpoint() const;

    /// What ended the last failed `recv`: the peer's Close, the end of the
    /// stream, a non-binary frame (answered with Close 1003) or
    /// another receive error; nothing before any failure.
    std::optional<ScWebSocketErrorKind> last_recv_failure() const noexcept;

    struct Shared;

private:
    explicit TlsWebSocket(std::shared_ptr<Shared> shared) noexcept;
    std::shared_ptr<Shared> shared_;
};

}  // namespace bacnet
