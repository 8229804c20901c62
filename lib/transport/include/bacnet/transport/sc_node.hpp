// The BACnet/SC node datalink: NPDUs carried as Encapsulated-NPDU messages
// over one WebSocket connection to a hub.
//
// The rules live in plain classes fed frames and time: `ScNodeLink` (what
// one received frame or one heartbeat tick asks of the node) and
// `ScReconnectBackoff` (the attempt numbers and delays of a reconnection).
// `ScTransport` is the thin shell around them: it owns the connection
// record, runs the handshake, the send path and one background task that
// reads the hub's frames, keeps the connection alive and, when configured,
// reconnects and fails over to a second hub.
#pragma once

#include "bacnet/runtime/task.hpp"
#include "bacnet/transport/sc_connection.hpp"
#include "bacnet/transport/sc_frame.hpp"
#include "bacnet/transport/transport_port.hpp"

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bacnet {

/// Reconnection settings of a node.
struct ScReconnectConfig {
    /// Wait before the first attempt and the starting back-off; also the
    /// period of the attempts to return to the primary hub.
    std::uint64_t initial_delay_ms = 0;
    /// Cap of the back-off.
    std::uint64_t max_delay_ms = 0;
    /// Attempts before giving up (0: none).
    std::uint32_t max_retries = 0;

    /// The `OutOfRange` error for a zero delay or an initial delay above
    /// the cap.
    [[nodiscard]] Result<void> validate() const;
};

/// Redials a hub: yields a connected WebSocket or the dial's error.
using ScConnector = std::function<boost::asio::awaitable<Result<std::shared_ptr<WebSocketPort>>>()>;

/// Runs `connector`, bounded by `timeout_ms`; past it the `Timeout` error.
boost::asio::awaitable<Result<std::shared_ptr<WebSocketPort>>> dial_connector(const ScConnector& connector,
                                                                               std::uint64_t timeout_ms);

/// The attempt numbers and delays of one reconnection: delays start at the
/// initial delay and double after each failed attempt up to the cap.
class ScReconnectBackoff {
public:
    explicit ScReconnectBackoff(const ScReconnectConfig& config) noexcept
        : delay_(config.initial_delay_ms), cap_(config.max_delay_ms), limit_(config.max_retries) {}

    /// The number of the attempt to make now, nothing when they are used up.
    std::optional<std::uint32_t> next_attempt() noexcept;
    /// The wait before the attempt just begun (at most `longest_wait`).
    std::chrono::milliseconds delay() const noexcept {
        return std::chrono::milliseconds(std::min<std::uint64_t>(delay_, longest_wait_ms));
    }
    /// Waits beyond some 34 years are taken as that long, so that no clock
    /// arithmetic overflows.
    static constexpr std::uint64_t longest_wait_ms = std::uint64_t{1} << 40;
    /// That attempt failed: the delay of the next one.
    std::chrono::milliseconds on_failure() noexcept;

private:
    std::uint64_t delay_;
    std::uint64_t cap_;
    std::uint32_t next_ = 1;
    std::uint32_t limit_;
    bool exhausted_ = false;
};

/// The namespace of the nodes' name-based Device UUIDs.
inline constexpr ScDeviceUuid sc_device_uuid_namespace{0x7C, 0x88, 0x2F, 0xD9, 0xE8, 0x0D, 0x4F, 0xF6,
                                                        0xB5, 0x41, 0x7A, 0x4D, 0x94, 0x51, 0x09, 0xF1};

/// A node's Device UUID, from what identifies the device it is and stays
/// when its certificate is renewed: the DER octets of its client
/// certificate's subject name (none without one), its configured VMAC and
/// the instance of the device it hosts, if any. A name-based (version 5,
/// SHA-1) UUID in `sc_device_uuid_namespace`, so that a node started again,
/// with the same certificate or a renewed one, is known to its hub as the
/// same device (which replaces its old registration) and another device
/// with the same VMAC is not.
ScDeviceUuid derive_device_uuid(std::span<const std::uint8_t> certificate_subject, const ScVmac& vmac,
                                std::optional<std::uint32_t> device_instance);

/// The largest APDU that fits the hub's announced limits: the smaller of
/// Max-BVLC-Length less the 10-octet header and Max-NPDU-Length, less the
/// 2-octet smallest NPDU header, each step saturating at 0.
std::uint16_t effective_max_apdu_length(const ScConnection& connection) noexcept;

/// What the node does with received frames and heartbeat ticks, as a plain
/// machine. Every call takes the connection record under its mutex and
/// returns what the caller must then do without it.
class ScNodeLink {
public:
    using Clock = std::chrono::steady_clock;

    /// One frame to send on the WebSocket the frame came from, with the log
    /// text (one "{}" for the error) of a failed send.
    struct Send {
        Bytes octets;
        std::string_view failure_text;
    };

    struct FrameOutcome {
        std::optional<Send> reply;
        /// An NPDU for the node's queue.
        std::optional<ReceivedNpdu> npdu;
        /// The connection's state changed to this; publish it.
        std::optional<ScConnectionState> published;
        /// The connection is over (already `Disconnected`).
        bool end = false;
    };

    struct TickOutcome {
        /// A Heartbeat-Request to send; report it with `heartbeat_sent`.
        std::optional<std::pair<std::uint16_t, Bytes>> heartbeat_request;
        /// More than the time-out without life: end the connection (after
        /// sending the request, if any).
        bool disconnect = false;
    };

    ScNodeLink(std::chrono::milliseconds heartbeat_interval, std::chrono::milliseconds heartbeat_timeout,
               Clock::time_point now) noexcept
        : heartbeat_(heartbeat_interval, heartbeat_timeout, now) {}

    FrameOutcome on_frame(ScConnection& connection, const Bytes& raw, Clock::time_point now);
    TickOutcome on_heartbeat_tick(ScConnection& connection, Clock::time_point now);
    void heartbeat_sent(std::uint16_t message_id) noexcept { heartbeat_.request_sent(message_id); }
    /// A fresh connection: the count of idle time starts again.
    void restart(Clock::time_point now) noexcept { heartbeat_.on_activity(now); }

    const ScHeartbeat& heartbeat() const noexcept { return heartbeat_; }

private:
    ScHeartbeat heartbeat_;
};

/// The BACnet/SC node. Built over a connected WebSocket and a VMAC; the
/// settings are written before `start`, which validates them.
class ScTransport final : public TransportPort {
public:
    /// The live connection record and the WebSocket of the send path, made
    /// by a successful start and shared by the sends, the background task
    /// and stop. A plain mutex guards them: each user holds it for one
    /// synchronous step (a check, a message built, a record replaced) and
    /// never across a wait; the sends themselves go out after it is released.
    struct Live {
        Live(ScConnection record, std::shared_ptr<WebSocketPort> websocket)
            : connection(std::move(record)), ws(std::move(websocket)) {}
        std::mutex mutex;
        ScConnection connection;
        std::shared_ptr<WebSocketPort> ws;
    };
    struct RestoreSlot {
        std::mutex mutex;
        std::optional<runtime::TaskHandle> task;
    };

    ScTransport(std::shared_ptr<WebSocketPort> websocket, ScVmac vmac);
    ~ScTransport() override;
    ScTransport(const ScTransport&) = delete;
    ScTransport& operator=(const ScTransport&) = delete;

    void set_heartbeat_interval_ms(std::uint64_t ms) noexcept { heartbeat_interval_ms_ = ms; }
    void set_heartbeat_timeout_ms(std::uint64_t ms) noexcept { heartbeat_timeout_ms_ = ms; }
    void set_connect_timeout_ms(std::uint64_t ms) noexcept { connect_timeout_ms_ = ms; }
    void set_reconnect(ScReconnectConfig config) noexcept { reconnect_ = config; }
    void set_primary_connector(ScConnector connector) { primary_connector_ = std::move(connector); }
    void set_failover_connector(ScConnector connector) { failover_connector_ = std::move(connector); }
    /// A second, already connected WebSocket to a failover hub.
    void set_failover_websocket(std::shared_ptr<WebSocketPort> websocket) { failover_ws_ = std::move(websocket); }
    /// The Device UUID of the Connect-Request; by default the one derived
    /// from the VMAC alone (`derive_device_uuid`).
    void set_device_uuid(const ScDeviceUuid& uuid) noexcept { device_uuid_ = uuid; }

    const ScDeviceUuid& device_uuid() const noexcept { return device_uuid_; }
    /// Latest published state.
    ScConnectionState state() const { return state_tx_->get(); }

    /// Validates its settings, shakes hands with the hub and returns the
    /// 64-entry queue; the VMAC is final once this has returned. Once the
    /// primary WebSocket is gone fails with the `Encoding` error "BACnet/SC
    /// transport already started".
    boost::asio::awaitable<Result<NpduReceiver>> start() override;
    /// Sends a Disconnect-Request (2 s limit, outcome ignored) when connected,
    /// tears down and waits for its tasks. Returns success.
    boost::asio::awaitable<Result<void>> stop() override;
    /// The stop less its Disconnect-Request: the hub sees the connection close.
    boost::asio::awaitable<Result<void>> stop_silently() override;
    /// One Encapsulated-NPDU to `vmac` carrying `attributes` as data options.
    /// First check: a VMAC that is not 6 octets fails with the `Encoding`
    /// error "BACnet/SC VMAC must be 6 bytes, got {}".
    boost::asio::awaitable<Result<void>> send_unicast_inner(std::span<const std::uint8_t> npdu,
                                                            std::span<const std::uint8_t> vmac,
                                                            std::span<const DataAttribute> attributes);
    boost::asio::awaitable<Result<void>> send_unicast(std::span<const std::uint8_t> npdu,
                                                      std::span<const std::uint8_t> mac) override;
    boost::asio::awaitable<Result<void>> send_broadcast(std::span<const std::uint8_t> npdu) override;
    boost::asio::awaitable<Result<void>> send_unicast_with_data_attributes(
        std::span<const std::uint8_t> npdu, std::span<const std::uint8_t> mac,
        std::span<const DataAttribute> attributes) override;
    /// To the broadcast VMAC, with the attributes.
    boost::asio::awaitable<Result<void>> send_broadcast_with_data_attributes(
        std::span<const std::uint8_t> npdu, std::span<const DataAttribute> attributes) override;
    SmallOctets local_mac() const override;
    /// The broadcast VMAC, six octets of 0xFF.
    bool is_broadcast_mac(std::span<const std::uint8_t> mac) const override;
    /// The largest APDU the node can carry now: 1476 until the handshake and
    /// after teardown, otherwise what the hub's announced lengths leave.
    std::uint16_t max_apdu_length() const override { return effective_max_apdu_length(); }
    std::uint16_t effective_max_apdu_length() const { return effective_max_apdu_->load(); }
    /// Requests abort of the background and primary-restore tasks without
    /// waiting, drops the sockets and the connection, and returns the two
    /// task handles (either may be absent).
    std::pair<std::optional<runtime::TaskHandle>, std::optional<runtime::TaskHandle>>
    abort_background_task_and_drop_sockets();
    /// `abort_background_task_and_drop_sockets`, waiting for nothing.
    void abort() override;

private:
    std::shared_ptr<WebSocketPort> primary_ws_;
    std::shared_ptr<WebSocketPort> failover_ws_;
    std::optional<ScReconnectConfig> reconnect_;
    ScDeviceUuid device_uuid_;
    ScVmac vmac_;
    std::uint64_t connect_timeout_ms_ = 10000;
    std::uint64_t heartbeat_interval_ms_ = 30000;
    std::uint64_t heartbeat_timeout_ms_ = 60000;
    ScConnector primary_connector_;
    ScConnector failover_connector_;
    std::shared_ptr<std::atomic<std::uint16_t>> effective_max_apdu_;
    std::shared_ptr<ScStateSender> state_tx_;
    std::shared_ptr<Live> live_;
    std::optional<runtime::TaskHandle> loop_task_;
    std::shared_ptr<RestoreSlot> restore_task_;
};

/// The BACnet/SC node settings a client or server is started with.
struct ScNodeOptions {
    /// The hub's URL, wss://host:port.
    std::optional<std::string> hub{};
    /// Six octets.
    std::optional<std::vector<std::uint8_t>> vmac{};
    /// The PEM files of `build_client_tls_config`.
    std::optional<std::string> ca_cert{};
    std::optional<std::string> client_cert{};
    std::optional<std::string> client_key{};
    /// Left to the node's defaults when none; checked when it starts.
    std::optional<std::uint64_t> heartbeat_interval_ms{};
    std::optional<std::uint64_t> heartbeat_timeout_ms{};
    /// The instance of the device the node hosts (a server's), which its
    /// Device UUID is derived from with its certificate and VMAC.
    std::optional<std::uint32_t> device_instance{};
};

/// A VMAC option of six octets; otherwise the `Encoding` error "{option}
/// must be exactly 6 bytes".
Result<ScVmac> sc_vmac_option(std::span<const std::uint8_t> octets, std::string_view option);

/// The unstarted node of `options`, over a connection to its hub. Refused
/// at `open`, in this order: no hub ("sc_hub is required for SC
/// transport"), no VMAC ("sc_vmac is required for SC transport"), a VMAC
/// not of six octets ("sc_vmac must be exactly 6 bytes"), a TLS
/// configuration that cannot be built from the PEM files ("TLS config
/// error: {}"); then at `connect`, the dial's error (bounded like the
/// node's handshake, 10 s). The node runs where its caller does, the dial's
/// TLS handshake on the pool (`TlsWebSocket::connect`).
boost::asio::awaitable<OpenedPort<ScTransport>> open_sc_node(ScNodeOptions options);

}  // namespace bacnet
