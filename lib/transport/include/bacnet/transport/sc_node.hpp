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
#include "bacnet/transport/datalink_ports.hpp"
#include "bacnet/transport/sc_connection.hpp"
#include "bacnet/transport/sc_frame.hpp"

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

/// A random version-4 UUID; the node's Device UUID, made once per node.
ScDeviceUuid random_device_uuid();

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
class ScTransport final : public ScNodePort {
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

    const ScDeviceUuid& device_uuid() const noexcept { return device_uuid_; }
    /// Latest published state.
    ScConnectionState state() const { return state_tx_->get(); }

    boost::asio::awaitable<Result<NpduReceiver>> start() override;
    boost::asio::awaitable<Result<void>> stop() override;
    boost::asio::awaitable<Result<void>> send_unicast_inner(std::span<const std::uint8_t> npdu,
                                                            std::span<const std::uint8_t> vmac,
                                                            std::span<const DataAttribute> attributes) override;
    SmallOctets local_mac() const override;
    std::uint16_t effective_max_apdu_length() const override { return effective_max_apdu_->load(); }
    std::pair<std::optional<runtime::TaskHandle>, std::optional<runtime::TaskHandle>>
    abort_background_task_and_drop_sockets() override;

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

}  // namespace bacnet
