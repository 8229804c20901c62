// A BACnet/SC node's one connection to its hub: the record of its state,
// identities, limits and message-ID counter (`ScConnection`); the connect
// handshake as a plain machine fed received octets and time
// (`ScHandshake`) and as the coroutine that drives it over a WebSocket
// (`perform_handshake`); the node's heartbeat rule (`ScHeartbeat`); the
// set-up error `ScConnectError` and its conversion into `Error`.
#pragma once

#include "bacnet/runtime/runtime.hpp"
#include "bacnet/runtime/watch.hpp"
#include "bacnet/transport/sc_frame.hpp"
#include "bacnet/types/bytes.hpp"
#include "bacnet/types/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

namespace bacnet {

namespace runtime {
class Doorbell;
}

enum class ScConnectionState : std::uint8_t {
    /// No accepted connection; the initial state.
    Disconnected = 0,
    /// A Connect-Request has been built; its answer is awaited.
    Connecting = 1,
    /// A Connect-Accept has been taken; NPDUs flow.
    Connected = 2,
    /// A Disconnect-Request has been built; its Disconnect-ACK is awaited.
    Disconnecting = 3,
};

/// "Disconnected", "Connecting", "Connected", "Disconnecting".
std::string_view to_string(ScConnectionState state) noexcept;

/// The kind of a WebSocket failure.
enum class ScWebSocketErrorKind : std::uint8_t {
    InvalidUrl = 0,
    UnsupportedScheme = 1,
    MissingHubHost = 2,
    TcpDial = 3,
    TlsHandshake = 4,
    WebSocketHandshake = 5,
    HubSubprotocol = 6,
    Send = 7,
    Receive = 8,
    Closed = 9,
    NonBinaryFrame = 10,
    StreamEnded = 11,
};

/// The kind's short text ("invalid-url", "tcp-dial", ...).
std::string_view to_string(ScWebSocketErrorKind kind) noexcept;
/// The name of the enumerator ("InvalidUrl", "TcpDial", ...).
std::string_view debug_name(ScWebSocketErrorKind kind) noexcept;
/// The I/O error a failure of this kind carries: invalid argument for the
/// URL kinds, connection refused for the dial, bad message for the TLS and
/// upgrade kinds, connection aborted for the rest.
std::errc io_error_kind(ScWebSocketErrorKind kind) noexcept;

/// The I/O error every non-WebSocket `ScConnectError` carries.
inline constexpr std::errc sc_invalid_data = std::errc::bad_message;

/// Why a node's connection set-up or its WebSocket I/O failed.
struct ScConnectError {
    /// The hub refused the Connect-Request.
    struct HandshakeNak {
        ScFunction result_for;
        std::uint8_t error_header_marker = 0;
        ErrorClass error_class{0};
        ErrorCode error_code{0};
        std::string error_details;
        /// A duplicate VMAC made the node draw a new Random-48 VMAC.
        bool duplicate_vmac_reseeded = false;
        friend bool operator==(const HandshakeNak&, const HandshakeNak&) = default;
    };
    struct MalformedBvlcResult {
        std::size_t offset = 0;
        std::string message;
        friend bool operator==(const MalformedBvlcResult&, const MalformedBvlcResult&) = default;
    };
    struct UnexpectedResultAck {
        ScFunction result_for;
        friend bool operator==(const UnexpectedResultAck&, const UnexpectedResultAck&) = default;
    };
    struct ConnectAcceptMismatch {
        friend bool operator==(const ConnectAcceptMismatch&, const ConnectAcceptMismatch&) = default;
    };
    struct WebSocket {
        ScWebSocketErrorKind kind = ScWebSocketErrorKind::Receive;
        std::string message;
        friend bool operator==(const WebSocket&, const WebSocket&) = default;
    };

    using Data = std::variant<HandshakeNak, MalformedBvlcResult, UnexpectedResultAck, ConnectAcceptMismatch, WebSocket>;
    Data data;

    static ScConnectError websocket(ScWebSocketErrorKind kind, std::string message) {
        return ScConnectError{WebSocket{kind, std::move(message)}};
    }

    /// The display text.
    std::string message() const;
    friend bool operator==(const ScConnectError&, const ScConnectError&) = default;
};

/// The `Transport` error carrying `error`'s text, with the I/O kind of its
/// WebSocket kind, or bad message for every other variant.
Error into_bacnet_error(const ScConnectError& error);
/// The same with the caller's I/O error kind (a failed TCP dial keeps its own).
Error into_bacnet_error_with_io_kind(const ScConnectError& error, std::error_code io_kind);

/// A `Decoding` error as `MalformedBvlcResult` (same offset and text),
/// converted; any other error unchanged.
Error malformed_bvlc_result_error(Error error);

/// The Close frame a peer ended a WebSocket with: its status code (0 when
/// it had none) and its reason text.
struct ScPeerClose {
    std::uint16_t code = 0;
    std::string reason;
    friend bool operator==(const ScPeerClose&, const ScPeerClose&) = default;
};

/// The Close with which a hub ends the connection of a node whose
/// registration a newer connection with the same Device UUID took (135
/// Annex AB: the hub takes the older connection for a stale one).
/// RFC 6455's policy-violation code, which serves where no other code fits,
/// and a reason that tells this Close from any other.
inline constexpr std::uint16_t sc_registration_taken_close_code = 1008;
inline constexpr std::string_view sc_registration_taken_close_reason =
    "another connection registered with this Device UUID";

/// Whether `close` is the hub's Close of a registration another node took.
inline bool is_registration_taken(const std::optional<ScPeerClose>& close) noexcept {
    return close && close->code == sc_registration_taken_close_code &&
           close->reason == sc_registration_taken_close_reason;
}

/// The interface the handshake and the node are written against: one whole
/// BVLC-SC message per binary WebSocket message.
class WebSocketPort {
public:
    virtual ~WebSocketPort() = default;
    /// Sends the octets as one binary message. May run while `recv` waits.
    virtual boost::asio::awaitable<Result<void>> send(std::span<const std::uint8_t> octets) = 0;
    /// The same without waiting for the write where the connection can
    /// queue it: a failure of that write shows in a later send or receive.
    /// Unless overridden: `send`.
    virtual boost::asio::awaitable<Result<void>> send_behind(std::span<const std::uint8_t> octets) {
        return send(octets);
    }
    /// `send_behind` at once, without a coroutine, for a caller running on
    /// `on`, where the connection can take the message so; else nothing,
    /// and the caller uses `send_behind`. Unless overridden: nothing.
    virtual std::optional<Result<void>> try_send_behind(const runtime::Executor& on,
                                                        std::span<const std::uint8_t> octets) {
        (void)on;
        (void)octets;
        return std::nullopt;
    }
    /// The next binary message; after an error the connection is unusable.
    virtual boost::asio::awaitable<Result<Bytes>> recv() = 0;
    /// Whether a caller running on `on` may take the messages with
    /// `poll_recv` instead of `recv`: once polled, the connection reads
    /// ahead by itself and rings `bell` whenever a message or the failure
    /// that ends the reading waits. A null `bell`, from anywhere, ends the
    /// ringing.
    /// Unless overridden: no.
    virtual bool ring_on_arrival(const runtime::Executor& on, std::shared_ptr<runtime::Doorbell> bell) {
        (void)on;
        (void)bell;
        return false;
    }
    /// After `ring_on_arrival` said yes, on that executor: the next message
    /// (or the failure, as `recv` gives it) when one waits, else nothing.
    virtual std::optional<Result<Bytes>> poll_recv() { return std::nullopt; }
    /// Where the connection's own work runs, when it has such a place: a
    /// caller running there sends and receives without a thread hop.
    virtual std::optional<runtime::Executor> executor() const { return std::nullopt; }
    /// Once a receive has failed on the peer's Close: that Close. Unless
    /// overridden: nothing.
    virtual std::optional<ScPeerClose> peer_close() const { return std::nullopt; }
};

/// Limits a node announces and assumes of its hub until it hears them.
inline constexpr std::uint16_t sc_node_max_bvlc_length = 5705;
inline constexpr std::uint16_t sc_node_max_npdu_length = sc_max_npdu_length;
inline constexpr std::uint16_t sc_default_hub_max_bvlc_length = 1476;
inline constexpr std::uint16_t sc_default_hub_max_npdu_length = 1476;

/// Six octets from the system's random source with the low four bits of the
/// first octet set to 0010, as a Random-48 VMAC requires; the `Encoding`
/// error "failed to generate Random-48 VMAC: {}" when the source fails.
[[nodiscard]] Result<ScVmac> generate_random48_vmac();

/// Where a connection draws a new VMAC after a duplicate-VMAC refusal.
using ScVmacSource = Result<ScVmac> (*)();

/// What a delivered Encapsulated-NPDU yields.
struct ScReceivedNpdu {
    /// Shares the received message's buffer.
    Bytes npdu;
    ScVmac source_vmac{};
};

/// The record of one node connection. All operations are synchronous and
/// are called with the connection's lock held; copying copies the whole record.
class ScConnection {
public:
    explicit ScConnection(ScVmac local_vmac, ScDeviceUuid local_device_uuid = {},
                          ScVmacSource vmac_source = &generate_random48_vmac) noexcept
        : local_vmac(local_vmac), local_device_uuid(local_device_uuid), vmac_source_(vmac_source) {}

    /// A reply the node must send next (a Disconnect-ACK); taken by the node.
    std::optional<ScMessage> pending_reply;
    ScVmac local_vmac;
    ScDeviceUuid local_device_uuid;
    /// Announced to the hub and applied to received frames.
    std::uint16_t local_max_bvlc_length = sc_node_max_bvlc_length;
    /// Announced to the hub and applied to received NPDUs.
    std::uint16_t local_max_npdu_length = sc_node_max_npdu_length;
    /// From the hub's Connect-Accept.
    std::uint16_t hub_max_bvlc_length = sc_default_hub_max_bvlc_length;
    std::uint16_t hub_max_npdu_length = sc_default_hub_max_npdu_length;
    /// Taken by the next built message, then increased, wrapping to 0.
    std::uint16_t next_message_id = 1;
    /// The outstanding Connect-Request's message ID.
    std::optional<std::uint16_t> pending_connect_message_id;
    std::optional<ScVmac> hub_vmac;
    std::optional<ScDeviceUuid> hub_device_uuid;
    /// Whether the node may dial again after a failed connect.
    bool retry_eligible = true;
    ScConnectionState state = ScConnectionState::Disconnected;

    /// Takes the next message ID.
    std::uint16_t take_message_id() noexcept { return next_message_id++; }

    /// The Connect-Request; the state becomes `Connecting`.
    ScMessage build_connect_request();
    /// True when `message` is the awaited Connect-Accept and was taken over
    /// (state `Connected`); otherwise nothing changes.
    bool handle_connect_accept(const ScMessage& message);
    /// Takes the BVLC-Result that answered the connect (state
    /// `Disconnected`); true when a duplicate-VMAC NAK made it draw a new
    /// VMAC, the source's error when that failed.
    [[nodiscard]] Result<bool> handle_connect_result(std::uint16_t message_id, const ScBvlcResult& result);
    /// Feeds a message received while the connection runs; an
    /// Encapsulated-NPDU to deliver yields its payload and source VMAC.
    std::optional<ScReceivedNpdu> handle_received(const ScMessage& message);
    /// The Disconnect-Request (state `Disconnecting`), or the `Encoding`
    /// error when not connected.
    [[nodiscard]] Result<ScMessage> build_disconnect_request();
    /// An Encapsulated-NPDU to `destination_vmac` carrying `attributes` as
    /// data options; their conversion error uses no message ID.
    [[nodiscard]] Result<ScMessage> build_encapsulated_npdu_with_data_attributes(
        const ScVmac& destination_vmac, std::span<const std::uint8_t> npdu,
        std::span<const DataAttribute> attributes);
    /// Back to `Disconnected` with fresh limits and IDs for a new connect;
    /// the local VMAC and Device UUID stay.
    void reset_for_connect_retry();

    /// The state change of a failed connect: `Disconnected`, nothing pending.
    void fail_connect() noexcept;

    friend bool operator==(const ScConnection&, const ScConnection&) = default;

private:
    ScVmacSource vmac_source_;
};

/// One Connect-Request / Connect-Accept exchange as a plain machine: `start`
/// builds the request, every received WebSocket message (or receive
/// failure) goes to `on_received`, and `on_timeout` ends a wait that passed
/// `deadline`. Each call takes the connection record. A step that finishes
/// leaves the connection in its final state, which the caller then
/// publishes.
class ScHandshake {
public:
    using Clock = std::chrono::steady_clock;

    explicit ScHandshake(std::uint64_t connect_timeout_ms) noexcept : connect_timeout_ms_(connect_timeout_ms) {}

    /// Builds the Connect-Request (state `Connecting`), arms the deadline at
    /// `now` plus the time-out, and returns the octets to send.
    Bytes start(ScConnection& connection, Clock::time_point now);
    /// The send of the request failed: the connection is `Disconnected` and
    /// the send's error is returned.
    Error send_failed(ScConnection& connection, Error error);
    /// A received message, or the receive's error. Nothing while the
    /// handshake goes on waiting (the message was dropped and nothing
    /// changed); otherwise its outcome.
    std::optional<Result<void>> on_received(ScConnection& connection, const Result<Bytes>& received);
    /// The deadline passed: `Disconnected` and the `Timeout` error.
    Error on_timeout(ScConnection& connection);

    /// When the wait ends; the clock's largest value when it never does.
    Clock::time_point deadline() const noexcept { return deadline_; }
    bool expired(Clock::time_point now) const noexcept { return deadline_ != Clock::time_point::max() && now >= deadline_; }

private:
    std::uint64_t connect_timeout_ms_;
    Clock::time_point deadline_ = Clock::time_point::max();
};

using ScStateSender = runtime::WatchSender<ScConnectionState>;

/// Replaces the channel's value when a sender is given.
void notify_state(const ScStateSender* state_sender, ScConnectionState state);

/// Runs one handshake over `websocket` under `connect_timeout_ms`,
/// publishing every state it passes through. The record is the caller's
/// alone until the handshake ends: a node shakes hands on a record nobody
/// else sees yet and publishes it afterwards. Every failure leaves the
/// connection `Disconnected`.
boost::asio::awaitable<Result<void>> perform_handshake(WebSocketPort& websocket, ScConnection& connection,
                                                       const ScStateSender* state_sender,
                                                       std::uint64_t connect_timeout_ms);

/// Checks the node's heartbeat settings: an interval of 3 to 300 s and a
/// time-out above it; the `OutOfRange` error otherwise.
[[nodiscard]] Result<void> validate_heartbeat_timing_ms(std::size_t interval_ms, std::size_t timeout_ms);

/// The node's keep-alive rule, fed ticks and received frames with their
/// time: after `interval` without life it asks for a Heartbeat-Request, and
/// after more than `timeout` without life it declares the connection dead.
/// Only ticks look at the time.
class ScHeartbeat {
public:
    using Clock = std::chrono::steady_clock;

    /// What one tick asks for, both judged on the same elapsed time: first
    /// the request (when due), then the end of the connection (when dead).
    struct Tick {
        /// At least the interval without life and no request outstanding:
        /// send a Heartbeat-Request and report it with `request_sent`.
        bool send_request = false;
        /// More than the time-out without life: end the connection.
        bool disconnect = false;
        friend bool operator==(const Tick&, const Tick&) = default;
    };

    ScHeartbeat(std::chrono::milliseconds interval, std::chrono::milliseconds timeout, Clock::time_point now) noexcept
        : interval_(interval), timeout_(timeout), last_activity_(now) {}

    Tick on_tick(Clock::time_point now) const noexcept;
    /// The Heartbeat-Request with `message_id` went out.
    void request_sent(std::uint16_t message_id) noexcept { outstanding_ = message_id; }
    /// A frame that counts as life.
    void on_activity(Clock::time_point now) noexcept {
        last_activity_ = now;
        outstanding_.reset();
    }
    /// A Heartbeat-ACK: true (and life) when it answers the outstanding
    /// request and carries nothing; false when unexpected.
    bool on_heartbeat_ack(const ScMessage& message, Clock::time_point now) noexcept;

    std::optional<std::uint16_t> outstanding() const noexcept { return outstanding_; }
    Clock::time_point last_activity() const noexcept { return last_activity_; }

private:
    std::chrono::milliseconds interval_;
    std::chrono::milliseconds timeout_;
    Clock::time_point last_activity_;
    std::optional<std::uint16_t> outstanding_;
};

}  // namespace bacnet

template <>
struct fmt::formatter<bacnet::ScConnectionState> : fmt::formatter<std::string_view> {
    fmt::format_context::iterator format(bacnet::ScConnectionState state, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(bacnet::to_string(state), ctx);
    }
};

template <>
struct fmt::formatter<bacnet::ScConnectError> : fmt::formatter<std::string_view> {
    fmt::format_context::iterator format(const bacnet::ScConnectError& error, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(error.message(), ctx);
    }
};
