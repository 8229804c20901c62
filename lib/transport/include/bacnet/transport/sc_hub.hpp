// The BACnet/SC hub's registry and rules as one plain machine: admission and
// registration of nodes, the control messages and their NAKs, the heartbeat
// sweep and the retirement of connections, and the relay of unicasts and
// broadcasts between registered nodes.
//
// The machine owns no socket and reads no clock. The hub's shell feeds it
// the frames each connection receives, the outcome of each write it asked
// for and the monotonic time, and carries out what each step answers: the
// frames to write (each with its time bound), the connections to retire and
// what becomes of the connection whose frame was handled. The shell keeps the
// machine on one strand and writes beside it.
//
// A connection is named by the `HubConnectionId` the machine gives it when
// the WebSocket upgrade has finished; the registry compares that identity
// where a shared sending half would be compared, so a registry entry that
// belongs to a newer connection under the same VMAC is never touched on
// behalf of an older one.
#pragma once

#include "bacnet/transport/sc_frame.hpp"
#include "bacnet/types/bytes.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace bacnet {

/// The hub's Max-BVLC-Length: the largest frame it accepts, announced in Connect-Accept.
inline constexpr std::size_t sc_hub_max_bvlc_length = 5705;
/// The hub's Max-NPDU-Length: the largest Encapsulated-NPDU payload it accepts.
inline constexpr std::size_t sc_hub_max_npdu_length = sc_max_npdu_length;
/// Registration admits at most this many nodes.
inline constexpr std::size_t sc_hub_max_clients = 256;
/// The message identifier of the hub's first Heartbeat-Request.
inline constexpr std::uint16_t sc_hub_first_heartbeat_message_id = 32768;
/// The WebSocket close code and reason for a frame that is not binary.
inline constexpr std::uint16_t sc_hub_non_binary_close_code = 1003;
inline constexpr std::string_view sc_hub_non_binary_close_reason = "BACnet/SC requires binary frames";

/// Identity of one upgraded hub connection, unique for the machine's life.
using HubConnectionId = std::uint64_t;

/// The hub's times. Liveness is measured on the monotonic clock, so a step
/// of the system clock neither retires every node nor keeps a silent one.
struct ScHubTimings {
    /// From the end of the upgrade until the first Connect-Request must be accepted.
    std::chrono::milliseconds connect_timeout{10'000};
    /// Between two heartbeat sweeps.
    std::chrono::milliseconds sweep_interval{30'000};
    /// Silence after which a sweep sends a node a Heartbeat-Request (more than 60 s).
    std::chrono::milliseconds heartbeat_idle{61'000};
    /// Age at which a sweep retires a node whose Heartbeat-Request is unanswered.
    std::chrono::milliseconds heartbeat_ack_timeout{6'000};
    /// Bound on writing one Heartbeat-Request, from the sweep that asks for
    /// it: the wait behind the frames queued before it counts.
    std::chrono::milliseconds heartbeat_write_timeout{5'000};
    /// Bound on each relayed write: every target of a broadcast, a forwarded
    /// BVLC-Result and a unicast. A unicast target that does not take its
    /// frame within it is retired, so a stalled node cannot hold its senders.
    std::chrono::milliseconds relay_timeout{5'000};
};

namespace sc_hub {

using Instant = std::chrono::steady_clock::time_point;

/// The Heartbeat-Request a sweep sent and still awaits.
struct OutstandingHeartbeat {
    Instant sent_at;
    std::uint16_t message_id = 0;
    friend bool operator==(const OutstandingHeartbeat&, const OutstandingHeartbeat&) = default;
};

/// One registered node, the value of the client registry under its VMAC.
struct HubClient {
    /// The connection the node registered on.
    HubConnectionId connection = 0;
    std::optional<OutstandingHeartbeat> outstanding_heartbeat;
    /// Counts the reserved Heartbeat-Requests; names one attempt.
    std::uint64_t heartbeat_generation = 0;
    ScDeviceUuid device_uuid{};
    std::uint16_t max_bvlc = 0;
    std::uint16_t max_npdu = 0;
};

/// The client registry, ordered by VMAC (the order of every scan).
using ClientRegistry = std::map<ScVmac, HubClient>;

enum class HubHeartbeatSweepDecision : std::uint8_t {
    NoAction = 0,
    SendRequest = 1,
    /// The outstanding request is overdue: retire with `AckTimeout`.
    Retire = 2,
};

/// Why the heartbeat sweep retired a node; the names are the log texts.
enum class Retirement : std::uint8_t {
    SendFailed = 0,
    AckTimeout = 1,
    GenerationExhausted = 2,
};
std::string_view to_string(Retirement reason) noexcept;

/// What a sweep decides for one entry, whose connection last delivered a
/// frame at `last_activity`.
HubHeartbeatSweepDecision decision(const HubClient& entry, Instant last_activity, Instant now,
                                   const ScHubTimings& timings) noexcept;

/// Where an Encapsulated-NPDU or a BVLC-Result from a node goes.
struct HubRelayTarget {
    enum class Kind : std::uint8_t { Unicast, Broadcast, OriginatingVmacPresent, DestinationVmacMissing };
    Kind kind = Kind::DestinationVmacMissing;
    /// The destination of a `Unicast`.
    ScVmac vmac{};
    friend bool operator==(const HubRelayTarget&, const HubRelayTarget&) = default;
};

HubRelayTarget hub_relay_target(const ScMessage& message) noexcept;

/// The recipients: for a unicast the key equal to its VMAC (the sender's own
/// included), for a broadcast every key but the sender's.
std::vector<ScVmac> hub_relay_recipient_vmacs(const ClientRegistry& registry, const HubRelayTarget& target,
                                              const ScVmac& sender);

/// The frame the hub forwards: the received octets with the Originating VMAC
/// set to `originating` and the Destination VMAC removed, or with
/// `keep_destination` written as the broadcast VMAC; options and payload
/// carried over octet for octet. Nothing when `frame` is shorter than its
/// fixed part.
std::optional<Bytes> encode_hub_relay_frame(std::span<const std::uint8_t> frame, const ScMessage& message,
                                            const ScVmac& originating, bool keep_destination);

/// The hub's BVLC-Result NAK: no VMACs, no options, a 7-octet payload without details.
ScMessage build_bvlc_result_nak(std::uint16_t message_id, ScFunction result_for, ErrorClass error_class,
                                ErrorCode error_code);

/// "[0a, 1b, ...]": the form of a VMAC in the hub's message texts.
std::string vmac_text(const ScVmac& vmac);
/// "[10, 27, ...]": the form of the `vmac` field of the heartbeat events.
std::string vmac_decimal_text(const ScVmac& vmac);

/// What a write is for; decides what its failure does.
enum class SendPurpose : std::uint8_t {
    /// NAK of a refused Connect-Request; a failed write ends the connection.
    ConnectNak,
    /// NAK of a refused control message; a failed write ends the connection.
    ControlNak,
    /// Registration NAKs, the NAK of an early Encapsulated-NPDU and of
    /// unserved functions; the outcome is ignored.
    Nak,
    /// A failed write ends the connection.
    ConnectAccept,
    /// A failed write ends the connection.
    HeartbeatAck,
    /// Outcome ignored.
    DisconnectAck,
    UnicastRelay,
    BroadcastRelay,
    ResultRelay,
    HeartbeatRequest,
};

/// A frame relayed from another node: unicast, broadcast or a relayed result.
constexpr bool is_relay(SendPurpose purpose) noexcept {
    return purpose == SendPurpose::UnicastRelay || purpose == SendPurpose::BroadcastRelay ||
           purpose == SendPurpose::ResultRelay;
}

/// One frame to write as one binary WebSocket message on connection `to`.
struct Send {
    /// The connection whose frame caused the write; none for a sweep.
    std::optional<HubConnectionId> from;
    HubConnectionId to = 0;
    Bytes frame;
    SendPurpose purpose = SendPurpose::Nak;
    /// The bound on the write, from its start (a write past it means the
    /// target has stalled), and on a relay's wait for room in the target's
    /// queue; none for the handler's replies on its own connection.
    std::optional<std::chrono::milliseconds> time_limit;
    /// The instant by which the write must have ended, its wait in the
    /// target's queue included (HeartbeatRequest only).
    std::optional<Instant> deadline;
    /// The target's VMAC (relays and heartbeats).
    ScVmac target_vmac{};
    /// The heartbeat attempt (HeartbeatRequest only).
    std::uint64_t heartbeat_generation = 0;
};

/// How a write ended, as the shell saw it.
struct SendOutcome {
    enum class Status : std::uint8_t { Sent, Failed, TimedOut };
    Status status = Status::Sent;
    /// For `Failed`: the error means the target connection is gone (closed,
    /// already closed, an I/O error other than would-block, a send after
    /// closing).
    bool terminal = false;
    std::string error;
};

/// What becomes of the connection whose frame (or event) was handled.
enum class SenderAction : std::uint8_t {
    Continue,
    /// The handler returns.
    End,
    /// Send a WebSocket Close without status code (outcome ignored), then return.
    CloseAndEnd,
    /// Send a Close with code 1003 and the non-binary reason (outcome ignored), then return.
    CloseNonBinaryAndEnd,
};

/// The answer of one step. The shell queues each of `sends` for its target
/// connection, whose writer writes its frames in the order queued, and feeds
/// back the outcome of every write that fails; it ends the handler of every
/// connection in `retire`, and then acts on `sender`, once the replies the
/// step sends on the sender's own connection are written. The sender's next
/// frame is read without waiting for the relays.
struct Step {
    std::vector<Send> sends;
    std::vector<HubConnectionId> retire;
    SenderAction sender = SenderAction::Continue;
};

/// A non-binary item from a connection's receiving half.
enum class StreamEvent : std::uint8_t { EndOfStream, Close, ReceiveError, PingOrPong, NonBinary };

/// What the end of a connection sends before the socket closes.
struct ConnectionEnd {
    /// Send a WebSocket Close within `close_limit` (outcome ignored);
    /// otherwise nothing is sent.
    bool send_close = false;
    std::chrono::milliseconds close_limit{0};
    /// A newer connection with its Device UUID took the registration: the
    /// Close carries `sc_registration_taken_close_code` and its reason, so
    /// that the node can tell; otherwise the Close has no status code.
    bool registration_taken = false;
};

}  // namespace sc_hub

/// The hub's admission of TCP connections: at most `max_connections` alive.
/// A connection is in its handshake from its admission until its node
/// registers (through the TLS handshake, the WebSocket upgrade and until its
/// Connect-Request is accepted). While there is room every connection is
/// admitted, so that many nodes behind one address (a gateway, a NAT, a test
/// rig) dialling together all get in. When every place is taken, a newcomer
/// takes the place of the oldest connection still in its handshake of the
/// address that holds the most such connections, so that one host opening
/// connections that send nothing cannot keep the nodes of other hosts out;
/// it is refused only when every place belongs to a registered node.
/// An address is the peer's IP address as text, without its port.
class ScHubAdmission {
public:
    /// Names one admitted connection.
    using Ticket = std::uint64_t;

    struct Verdict {
        /// The newcomer's ticket; nothing when it is refused.
        std::optional<Ticket> admitted;
        /// The connection in its handshake that gave its place up, already
        /// released here; the hub closes it.
        std::optional<Ticket> evicted;
    };

    explicit ScHubAdmission(std::size_t max_connections) noexcept : max_connections_(max_connections) {}

    /// A new TCP connection from `address`; an admitted one counts as alive
    /// and in its handshake until `registered` or `release`.
    Verdict admit(const std::string& address);
    /// The connection's node has registered: it is no longer given up for a newcomer.
    void registered(Ticket ticket) noexcept;
    /// The connection has ended; nothing for one already released (evicted).
    void release(Ticket ticket) noexcept;

    std::size_t active() const noexcept { return connections_.size(); }
    /// The connections of `address` in their handshake.
    std::size_t handshakes(const std::string& address) const noexcept;
    std::size_t max_connections() const noexcept { return max_connections_; }

private:
    std::size_t max_connections_;
    Ticket next_ = 1;
    /// Every admitted connection and its address.
    std::unordered_map<Ticket, std::string> connections_;
    /// By address, the tickets of its connections in their handshake, oldest first.
    std::unordered_map<std::string, std::set<Ticket>> handshakes_;
};

/// The hub's plain machine.
class ScHubMachine {
public:
    using Instant = sc_hub::Instant;

    ScHubMachine(const ScVmac& vmac, const ScDeviceUuid& device_uuid, ScHubTimings timings = {});

    const ScVmac& vmac() const noexcept { return vmac_; }
    const ScHubTimings& timings() const noexcept { return timings_; }
    const sc_hub::ClientRegistry& registry() const noexcept { return registry_; }

    /// A connection whose WebSocket upgrade finished at `now`; `peer` is its
    /// address as the log texts show it. Its connect deadline starts here.
    HubConnectionId open(std::string peer, Instant now);

    /// True when the connection's handler must return at the head of its
    /// next turn: its connect deadline passed before a registration, or it
    /// was retired. Also true for an unknown connection.
    bool should_end(HubConnectionId connection, Instant now) const;
    /// The instant by which the first Connect-Request must be accepted;
    /// nothing once accepted (or for an unknown connection).
    std::optional<Instant> connect_deadline(HubConnectionId connection) const;
    bool is_retired(HubConnectionId connection) const;
    /// The VMAC the connection registered under, if it did.
    std::optional<ScVmac> registered_vmac(HubConnectionId connection) const;

    /// One binary WebSocket message from the connection.
    sc_hub::Step receive(HubConnectionId connection, std::span<const std::uint8_t> frame, Instant now);
    /// Any other item from the connection's receiving half; `error` is the
    /// text of a receive error.
    sc_hub::Step receive_event(HubConnectionId connection, sc_hub::StreamEvent event, std::string_view error = {});

    /// How one write of an earlier step ended.
    sc_hub::Step send_outcome(const sc_hub::Send& send, const sc_hub::SendOutcome& outcome, Instant now);
    /// Right before writing a Heartbeat-Request: whether the attempt still
    /// stands. When not, the write is skipped and counts as sent.
    bool heartbeat_write_valid(const sc_hub::Send& send) const;

    /// One heartbeat pass: Heartbeat-Requests to nodes silent for
    /// `heartbeat_idle`, retirement of nodes whose request is
    /// `heartbeat_ack_timeout` old.
    sc_hub::Step sweep(Instant now);

    /// The connection's end (its handler returned or its lease was retired):
    /// a registered connection is retired and its own registry entry removed.
    /// The connection is forgotten.
    sc_hub::ConnectionEnd end(HubConnectionId connection, Instant now);

    /// Forgets every connection and entry (hub shutdown).
    void clear() noexcept;

private:
    struct Connection {
        std::string peer;
        Instant connect_deadline;
        bool committed = false;
        bool retired = false;
        /// A newer connection with its Device UUID took its registration.
        bool displaced = false;
        Instant last_activity;
        std::optional<ScVmac> vmac;
    };

    Connection* find(HubConnectionId id);
    const Connection* find(HubConnectionId id) const;
    bool owns_entry(HubConnectionId id, const ScVmac& vmac) const;
    void retire_connection(HubConnectionId id, sc_hub::Step& step);
    void displace(HubConnectionId id);
    void remove_if_owned(const ScVmac& vmac, HubConnectionId id);
    sc_hub::Send reply(HubConnectionId to, const ScMessage& message, sc_hub::SendPurpose purpose) const;

    sc_hub::Step admit(HubConnectionId id, Connection& conn, std::span<const std::uint8_t> frame, Instant now);
    sc_hub::Step dispatch(HubConnectionId id, Connection& conn, const ScMessage& message,
                          std::span<const std::uint8_t> frame, Instant now);
    sc_hub::Step register_node(HubConnectionId id, Connection& conn, const ScMessage& message, Instant now);
    sc_hub::Step relay_npdu(HubConnectionId id, Connection& conn, const ScMessage& message,
                            std::span<const std::uint8_t> frame);
    sc_hub::Step relay_result(HubConnectionId id, Connection& conn, const ScMessage& message,
                              std::span<const std::uint8_t> frame);
    bool retire_heartbeat(const ScVmac& vmac, HubConnectionId connection, std::uint64_t generation,
                          sc_hub::Retirement reason, Instant now, sc_hub::Step& step);
    void retire_relay_target(const sc_hub::Send& send, sc_hub::Step& step);

    ScVmac vmac_;
    ScDeviceUuid device_uuid_;
    ScHubTimings timings_;
    sc_hub::ClientRegistry registry_;
    std::unordered_map<HubConnectionId, Connection> connections_;
    HubConnectionId next_connection_ = 1;
    std::uint16_t next_heartbeat_id_ = sc_hub_first_heartbeat_message_id;
};

}  // namespace bacnet
