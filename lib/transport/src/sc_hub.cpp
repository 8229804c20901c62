/*
 * Decides what a BACnet Secure Connect hub does with each connection, frame, timer sweep and send
 * result, while the network work is left to the caller. ScHubMachine methods change two linked
 * tables, connections by id and registered clients by VMAC, and answer with a Step: frames to
 * send, connections to retire and what the sender's loop does next. A connection goes through
 * open(), then receive() or receive_event(), and last end(); results of sends come back through
 * send_outcome(). ScHubAdmission separately caps connections and evicts handshakes. No method here
 * takes a lock, so calls on one object must not overlap.
 */
#include "bacnet/transport/sc_hub.hpp"

#include "bacnet/log.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>

namespace bacnet {

using namespace sc_hub;

namespace {

// Log target shared by the messages below, so that hub output can be filtered as one group.
constexpr std::string_view sc_hub_target = "bacnet_transport::sc_hub";

/// A registered connection's Close is tried within this bound, an expired one's within the shorter.
constexpr std::chrono::milliseconds registered_close_limit{5'000};
// end() picks this one for a connection that passed its deadline without registering, so a silent
// peer holds resources for one second at most during its close instead of five.
constexpr std::chrono::milliseconds expired_close_limit{1'000};

// Reads a big-endian value: bytes 0x05 0xDC give 0x05DC, which is 1500. There is no bounds check,
// so the caller must make sure that at + 1 is inside the data.
std::uint16_t read_u16(std::span<const std::uint8_t> data, std::size_t at) {
    return static_cast<std::uint16_t>((data[at] << 8) | data[at + 1]);
}

// Builds a message with neither addresses, options nor payload. Answers pass in the request's
// message id so that the peer can match them; register_node() adds a payload afterwards.
ScMessage control_message(ScFunction function, std::uint16_t message_id) {
    return ScMessage{.function = function,
                     .message_id = message_id,
                     .originating_vmac = {},
                     .destination_vmac = {},
                     .destination_options = {},
                     .data_options = {},
                     .payload = {}};
}

// A Step that stops the sender's loop. Callers may still append sends to it, as the
// DisconnectRequest branch does to get its acknowledgement out along with the end.
Step ending(SenderAction action = SenderAction::End) {
    Step step;
    step.sender = action;
    return step;
}

}  // namespace

namespace sc_hub {

// There is no default label, so a compiler that warns about unhandled enumerators can point here
// when one is added. A value outside the enumeration yields "?".
std::string_view to_string(Retirement reason) noexcept {
    switch (reason) {
        case Retirement::SendFailed:
            return "SendFailed";
        case Retirement::AckTimeout:
            return "AckTimeout";
        case Retirement::GenerationExhausted:
            return "GenerationExhausted";
    }
    return "?";
}

// Chooses the heartbeat action for one client from time stamps alone and changes nothing; sweep()
// carries the choice out. Both limits are inclusive: with an idle limit of 30 s, a client silent
// for exactly 30 s is sent a request.
HubHeartbeatSweepDecision decision(const HubClient& entry, Instant last_activity, Instant now,
                                   const ScHubTimings& timings) noexcept {
    // Differences saturate at zero: a time stamp in the future never counts as old.
    const auto since = [now](Instant then) { return now > then ? now - then : Instant::duration::zero(); };
    // An outstanding request takes precedence over idleness, so a second one is not sent while the
    // first is open. Other traffic from the client refreshes last_activity but does not stop this
    // clock; a matching HeartbeatAck does.
    if (entry.outstanding_heartbeat) {
        return since(entry.outstanding_heartbeat->sent_at) >= timings.heartbeat_ack_timeout
                   ? HubHeartbeatSweepDecision::Retire
                   : HubHeartbeatSweepDecision::NoAction;
    }
    return since(last_activity) >= timings.heartbeat_idle ? HubHeartbeatSweepDecision::SendRequest
                                                          : HubHeartbeatSweepDecision::NoAction;
}

// Classifies by address fields alone, without asking whether the target is registered. The order
// matters: a message with an Originating VMAC is reported as such even if its destination is
// missing too. The VMAC in the result is meaningful for Unicast, and left zeroed for the other
// kinds.
HubRelayTarget hub_relay_target(const ScMessage& message) noexcept {
    using Kind = HubRelayTarget::Kind;
    if (message.originating_vmac) return {Kind::OriginatingVmacPresent, {}};
    if (!message.destination_vmac) return {Kind::DestinationVmacMissing, {}};
    if (*message.destination_vmac == sc_broadcast_vmac) return {Kind::Broadcast, {}};
    return {Kind::Unicast, *message.destination_vmac};
}

// Returns copies of the keys, so the list does not depend on registry iterators. A unicast to an
// unregistered VMAC gives an empty list, as do the two kinds that describe a malformed message.
// The sender is left out of a broadcast.
std::vector<ScVmac> hub_relay_recipient_vmacs(const ClientRegistry& registry, const HubRelayTarget& target,
                                              const ScVmac& sender) {
    std::vector<ScVmac> out;
    if (target.kind == HubRelayTarget::Kind::Unicast) {
        if (registry.contains(target.vmac)) out.push_back(target.vmac);
    } else if (target.kind == HubRelayTarget::Kind::Broadcast) {
        for (const auto& [vmac, entry] : registry) {
            if (vmac != sender) out.push_back(vmac);
        }
    }
    return out;
}

// Rewrites the address part of a received frame and copies the remaining bytes as they came, so
// options and payload are not re-encoded. A 30-byte frame with just a destination has 10 fixed
// bytes and 20 others: relayed as unicast it is 4 + 6 + 20 = 30 bytes, as broadcast 4 + 6 + 6 + 20
// = 36.
std::optional<Bytes> encode_hub_relay_frame(std::span<const std::uint8_t> frame, const ScMessage& message,
                                            const ScVmac& originating, bool keep_destination) {
    // Measures the header as received, not as it will be sent. The message must be the decoded
    // form of this same frame, or the cut falls in the wrong place.
    const std::size_t fixed = sc_header_size + (message.originating_vmac ? sc_vmac_size : 0) +
                              (message.destination_vmac ? sc_vmac_size : 0);
    if (frame.size() < fixed) return std::nullopt;
    // Room for the whole input plus two addresses is an upper bound, since the output drops
    // whatever addresses the input had.
    ByteBuffer out(frame.size() + 2 * sc_vmac_size);
    out.put_u8(frame[0]);
    // The control flags have to agree with the addresses written below, because a receiver uses
    // them to find where the options and payload begin. The other flag bits pass through
    // unchanged.
    std::uint8_t flags = frame[1] | sc_control::originating_vmac;
    if (keep_destination) {
        flags |= sc_control::destination_vmac;
    } else {
        flags &= static_cast<std::uint8_t>(~sc_control::destination_vmac);
    }
    out.put_u8(flags);
    // The message id is carried over untouched, so a Result that the target sends back still
    // matches the originator's request.
    out.append(frame.subspan(2, 2));
    out.append(originating);
    // A kept destination is written as the broadcast address whatever the message held, so
    // keep_destination may be true for broadcasts only. A unicast target gets no destination.
    if (keep_destination) out.append(sc_broadcast_vmac);
    out.append(frame.subspan(fixed));
    return std::move(out).freeze();
}

// Fills in the two arguments that are the same for the NAKs built here. The qualified call is
// needed because this four-argument function hides the six-argument one of the outer namespace in
// ordinary lookup.
ScMessage build_bvlc_result_nak(std::uint16_t message_id, ScFunction result_for, ErrorClass error_class,
                                ErrorCode error_code) {
    return bacnet::build_bvlc_result_nak(message_id, result_for, 0, std::nullopt, error_class, error_code);
}

// Bytes 10, 0 and 255 would appear as "0a, 00, ff" here, and as "10, 0, 255" in the decimal form
// that the heartbeat retirement logs use.
std::string vmac_text(const ScVmac& vmac) { return fmt::format("[{:02x}]", fmt::join(vmac, ", ")); }

std::string vmac_decimal_text(const ScVmac& vmac) { return fmt::format("[{}]", fmt::join(vmac, ", ")); }

}  // namespace sc_hub

// Admits a new connection and, when the table is full, makes room by giving up one that is still
// in its handshake. Registered connections are not evicted: if they fill the table, the verdict
// comes back with no ticket. An evicted ticket is already forgotten here, and the caller learns of
// it from the verdict.
ScHubAdmission::Verdict ScHubAdmission::admit(const std::string& address) {
    Verdict verdict;
    if (connections_.size() >= max_connections_) {
        // The address with the most connections in their handshake; of
        // several, the one whose oldest is oldest.
        const std::set<Ticket>* heaviest = nullptr;
        // With tickets 4 and 7 from one address and 5 from another, the first address is heaviest
        // and 4 is evicted. Tickets are issued in rising order, so the smallest in a set is the
        // oldest. Reading begin() is valid because registered() removes a set as soon as it is
        // empty.
        for (const auto& [from, tickets] : handshakes_) {
            if (heaviest == nullptr || tickets.size() > heaviest->size() ||
                (tickets.size() == heaviest->size() && *tickets.begin() < *heaviest->begin())) {
                heaviest = &tickets;
            }
        }
        if (heaviest == nullptr) return verdict;
        // The ticket is copied out before release(), which can erase the very set that heaviest
        // points to.
        verdict.evicted = *heaviest->begin();
        release(*verdict.evicted);
    }
    const Ticket ticket = next_++;
    connections_.emplace(ticket, address);
    // Every connection starts as a handshake and can be evicted until registered() is called for
    // it.
    handshakes_[address].insert(ticket);
    verdict.admitted = ticket;
    return verdict;
}

// Ends the handshake state but keeps the connection counted against the limit. Unknown tickets and
// repeated calls do no harm, which release() relies on, since it calls this for connections in
// either state.
void ScHubAdmission::registered(Ticket ticket) noexcept {
    const auto connection = connections_.find(ticket);
    if (connection == connections_.end()) return;
    const auto tickets = handshakes_.find(connection->second);
    if (tickets == handshakes_.end()) return;
    tickets->second.erase(ticket);
    if (tickets->second.empty()) handshakes_.erase(tickets);
}

// The handshake entry has to go first, because registered() looks up the address through
// connections_.
void ScHubAdmission::release(Ticket ticket) noexcept {
    registered(ticket);
    connections_.erase(ticket);
}

// Counts connections from this address that have not registered yet, not all of its connections.
std::size_t ScHubAdmission::handshakes(const std::string& address) const noexcept {
    auto it = handshakes_.find(address);
    return it == handshakes_.end() ? 0 : it->second.size();
}

ScHubMachine::ScHubMachine(const ScVmac& vmac, const ScDeviceUuid& device_uuid, ScHubTimings timings)
    : vmac_(vmac), device_uuid_(device_uuid), timings_(timings) {}

// The connect deadline is fixed here and is not extended by later traffic. The connection has no
// VMAC and is not in the registry until register_node() accepts it.
HubConnectionId ScHubMachine::open(std::string peer, Instant now) {
    const HubConnectionId id = next_connection_++;
    connections_.emplace(id, Connection{.peer = std::move(peer),
                                        .connect_deadline = now + timings_.connect_timeout,
                                        .committed = false,
                                        .retired = false,
                                        .displaced = false,
                                        .last_activity = now,
                                        .vmac = {}});
    return id;
}

ScHubMachine::Connection* ScHubMachine::find(HubConnectionId id) {
    auto it = connections_.find(id);
    return it == connections_.end() ? nullptr : &it->second;
}

const ScHubMachine::Connection* ScHubMachine::find(HubConnectionId id) const {
    auto it = connections_.find(id);
    return it == connections_.end() ? nullptr : &it->second;
}

// Tells whether the sender's loop should stop without waiting for more input. An unknown id counts
// as ended, so a loop that outlives clear() stops as well. The deadline itself is already too
// late.
bool ScHubMachine::should_end(HubConnectionId connection, Instant now) const {
    const Connection* c = find(connection);
    if (c == nullptr || c->retired) return true;
    return !c->committed && now >= c->connect_deadline;
}

// Gives a time to wait for while registration is pending. Once the connection is committed, or if
// it is unknown, there is none.
std::optional<ScHubMachine::Instant> ScHubMachine::connect_deadline(HubConnectionId connection) const {
    const Connection* c = find(connection);
    if (c == nullptr || c->committed) return std::nullopt;
    return c->connect_deadline;
}

// An id that end() has removed counts as retired, so relays to it are skipped and late failures
// for it are ignored.
bool ScHubMachine::is_retired(HubConnectionId connection) const {
    const Connection* c = find(connection);
    return c == nullptr || c->retired;
}

// This is the VMAC the connection registered with, and it stays set after another connection has
// taken the registration over. It does not prove that the registry entry is still this
// connection's.
std::optional<ScVmac> ScHubMachine::registered_vmac(HubConnectionId connection) const {
    const Connection* c = find(connection);
    return c == nullptr ? std::nullopt : c->vmac;
}

// The test for a current registration: the entry must exist and name this connection. A connection
// that was replaced still remembers its VMAC, but fails here.
bool ScHubMachine::owns_entry(HubConnectionId id, const ScVmac& vmac) const {
    auto it = registry_.find(vmac);
    return it != registry_.end() && it->second.connection == id;
}

// Marks the connection and lists it in the Step once, however many failures report it. The record
// stays in connections_ until end(), and the registry is not touched, so callers remove the entry
// themselves.
void ScHubMachine::retire_connection(HubConnectionId id, Step& step) {
    Connection* c = find(id);
    if (c == nullptr) return;
    if (!c->retired) step.retire.push_back(id);
    c->retired = true;
}

// Records that a new registration took this one's place, as opposed to a stall or a missed
// heartbeat. end() passes it on as registration_taken.
void ScHubMachine::displace(HubConnectionId id) {
    if (Connection* c = find(id)) c->displaced = true;
}

// If connection 3 registered a VMAC and connection 5 has since taken it, the end of 3 must leave
// the entry of 5 in place. An unconditional erase would cut off the new client.
void ScHubMachine::remove_if_owned(const ScVmac& vmac, HubConnectionId id) {
    if (owns_entry(id, vmac)) registry_.erase(vmac);
}

// An answer to the connection that asked, so both ends of the Send are the same id. It carries no
// time limit or deadline of its own.
Send ScHubMachine::reply(HubConnectionId to, const ScMessage& message, SendPurpose purpose) const {
    return Send{.from = to,
                .to = to,
                .frame = encode_sc_message(message),
                .purpose = purpose,
                .time_limit = {},
                .deadline = {},
                .target_vmac = {},
                .heartbeat_generation = 0};
}

// Handles stream items that are not binary frames. None of them updates last_activity, so a peer
// that sends just WebSocket pings is still probed with heartbeats.
Step ScHubMachine::receive_event(HubConnectionId connection, StreamEvent event, std::string_view error) {
    Connection* c = find(connection);
    // End of stream and retired connections leave here quietly, before anything is logged. The
    // null check also has to precede the switch, whose branches read the peer name.
    if (c == nullptr || event == StreamEvent::EndOfStream || c->retired) return ending();
    switch (event) {
        case StreamEvent::Close:
            BACNET_LOG(debug, sc_hub_target, fmt::format("Hub: client {} sent close", c->peer));
            return ending();
        case StreamEvent::ReceiveError:
            BACNET_LOG(warn, sc_hub_target, fmt::format("Hub: recv error from {}: {}", c->peer, error));
            return ending();
        case StreamEvent::PingOrPong:
            return {};
        case StreamEvent::NonBinary:
            BACNET_LOG(warn, sc_hub_target, fmt::format("Hub: non-binary frame from {}, closing with 1003", c->peer));
            // Close code 1003 is the WebSocket status for a data type the endpoint cannot accept;
            // this protocol uses binary frames.
            return ending(SenderAction::CloseNonBinaryAndEnd);
        case StreamEvent::EndOfStream:
            break;
    }
    return ending();
}

Step ScHubMachine::receive(HubConnectionId connection, std::span<const std::uint8_t> frame, Instant now) {
    Connection* c = find(connection);
    // An item that comes after retirement, or after a connect deadline that
    // passed unregistered, is not looked at.
    if (c == nullptr || c->retired || (!c->committed && now >= c->connect_deadline)) return ending();
    return admit(connection, *c, frame, now);
}

// Checks a frame in order of cost and meaning: size, decoding, ownership, then the protocol rules.
// Oversized and undecodable frames are dropped without an answer and without ending the
// connection. The size test comes first so that no work goes into decoding a frame the hub will
// not take.
Step ScHubMachine::admit(HubConnectionId id, Connection& conn, std::span<const std::uint8_t> frame, Instant now) {
    if (frame.size() > sc_hub_max_bvlc_length) {
        BACNET_LOG(warn, sc_hub_target,
                   fmt::format("Hub: frame from {} is {} bytes, exceeds hub Max-BVLC-Length {}, dropping", conn.peer,
                               frame.size(), sc_hub_max_bvlc_length));
        return {};
    }
    Result<ScMessage> decoded = decode_sc_message(frame);
    if (!decoded) {
        BACNET_LOG(warn, sc_hub_target, fmt::format("Hub: decode error from {}: {}", conn.peer, decoded.error()));
        return {};
    }
    const ScMessage& message = *decoded;
    const bool registered = conn.vmac.has_value();
    // A registered connection whose entry now belongs to another must not relay or answer under
    // that VMAC, so it ends before the frame has any effect.
    if (registered && !owns_entry(id, *conn.vmac)) {
        BACNET_LOG(debug, sc_hub_target,
                   fmt::format("Hub: client {} (vmac={}) was superseded", conn.peer, vmac_text(*conn.vmac)));
        return ending();
    }

    Step step;
    const ScAdmission connect = validate_connect_request(message, frame);
    if (connect.outcome != ScAdmission::Outcome::Admit) {
        if (connect.outcome == ScAdmission::Outcome::Reject) {
            // reply() is used here for its addressing; the frame it encodes is then replaced by
            // the finished NAK from the validator. The control branch below works the same way.
            step.sends.push_back(reply(id, message, SendPurpose::ConnectNak));
            step.sends.back().frame = connect.nak;
        }
        // A bad connect request costs an unregistered peer its connection, since it has nothing
        // else to do here. A registered client keeps its connection.
        step.sender = registered ? SenderAction::Continue : SenderAction::End;
        return step;
    }
    // A control message that fails this check does not end the connection, whether or not it is
    // registered.
    const ScAdmission control = validate_control(message, frame, true);
    if (control.outcome != ScAdmission::Outcome::Admit) {
        if (control.outcome == ScAdmission::Outcome::Reject) {
            step.sends.push_back(reply(id, message, SendPurpose::ControlNak));
            step.sends.back().frame = control.nak;
        }
        return step;
    }
    // This is the hub's own NPDU limit. The limit of each target is checked later, in
    // relay_npdu().
    if (message.function == ScFunction::EncapsulatedNpdu && message.payload.size() > sc_hub_max_npdu_length) {
        BACNET_LOG(warn, sc_hub_target, "Hub: NPDU exceeds local Max-NPDU-Length, dropping");
        return {};
    }
    // Reached by frames that passed every check, so dropped or rejected ones do not postpone the
    // idle heartbeat.
    conn.last_activity = now;
    return dispatch(id, conn, message, frame, now);
}

// Acts on a message that admission let through. Registration decides most branches: before it, a
// peer can register, disconnect and have heartbeats answered, while its NPDUs get a NAK and its
// Results are dropped.
Step ScHubMachine::dispatch(HubConnectionId id, Connection& conn, const ScMessage& message,
                            std::span<const std::uint8_t> frame, Instant now) {
    const bool registered = conn.vmac.has_value();
    const auto nak = [&](ScFunction result_for, ErrorClass error_class, ErrorCode error_code) {
        Step step;
        step.sends.push_back(reply(
            id, build_bvlc_result_nak(message.message_id, result_for, error_class, error_code), SendPurpose::Nak));
        return step;
    };
    switch (message.function.name()) {
        // A Result is itself an answer, so an early one is dropped rather than answered with a
        // NAK, which could start an exchange of error messages.
        case ScFunction::Result:
            if (registered) return relay_result(id, conn, message, frame);
            BACNET_LOG(debug, sc_hub_target,
                       fmt::format("Hub: Result before ConnectRequest from {}, dropping", conn.peer));
            return {};
        case ScFunction::EncapsulatedNpdu:
            if (registered) return relay_npdu(id, conn, message, frame);
            BACNET_LOG(warn, sc_hub_target,
                       fmt::format("Hub: EncapsulatedNpdu before ConnectRequest from {} \u2014 sending NAK",
                                   conn.peer));
            return nak(ScFunction::EncapsulatedNpdu, ErrorClass::COMMUNICATION, ErrorCode::OTHER);
        // A connection registers once. A second request closes it without a NAK, and end() then
        // removes its entry.
        case ScFunction::ConnectRequest:
            if (!registered) return register_node(id, conn, message, now);
            BACNET_LOG(warn, sc_hub_target,
                       fmt::format("Hub: ConnectRequest from already connected client {} (vmac={}), closing",
                                   conn.peer, vmac_text(*conn.vmac)));
            return ending(SenderAction::CloseAndEnd);
        // The registry entry stays until end() runs, so the client can still be picked as a relay
        // target while the acknowledgement is on its way.
        case ScFunction::DisconnectRequest: {
            BACNET_LOG(debug, sc_hub_target, fmt::format("Hub: DisconnectRequest from {}", conn.peer));
            Step step = ending();
            step.sends.push_back(reply(id, control_message(ScFunction::DisconnectAck, message.message_id),
                                       SendPurpose::DisconnectAck));
            return step;
        }
        case ScFunction::HeartbeatRequest: {
            Step step;
            step.sends.push_back(reply(id, control_message(ScFunction::HeartbeatAck, message.message_id),
                                       SendPurpose::HeartbeatAck));
            return step;
        }
        case ScFunction::HeartbeatAck:
            if (registered) {
                auto it = registry_.find(*conn.vmac);
                // The id must match the open request: with request 8 outstanding, a late
                // acknowledgement of 7 leaves it open. The ownership test keeps a replaced
                // connection from answering for its successor.
                if (it != registry_.end() && it->second.connection == id && it->second.outstanding_heartbeat &&
                    it->second.outstanding_heartbeat->message_id == message.message_id) {
                    it->second.outstanding_heartbeat.reset();
                }
            }
            return {};
        case ScFunction::Unknown:
            BACNET_LOG(debug, sc_hub_target,
                       fmt::format("Hub: unknown function {} from {}, sending NAK", message.function, conn.peer));
            return nak(message.function, ErrorClass::COMMUNICATION, ErrorCode::BVLC_FUNCTION_UNKNOWN);
        // These functions are known to the protocol but have no role when sent to the hub this
        // way, so they get UNEXPECTED_DATA instead of the error for an unknown function.
        case ScFunction::AddressResolution:
        case ScFunction::AddressResolutionAck:
        case ScFunction::Advertisement:
        case ScFunction::AdvertisementSolicitation:
        case ScFunction::ConnectAccept:
        case ScFunction::DisconnectAck:
        case ScFunction::ProprietaryMessage:
            break;
    }
    BACNET_LOG(debug, sc_hub_target,
               fmt::format("Hub: unknown function {} from {}, sending NAK", message.function, conn.peer));
    return nak(message.function, ErrorClass::COMMUNICATION, ErrorCode::UNEXPECTED_DATA);
}

// Registers a node, or refuses it with a NAK and ends the connection. Refusals come before any
// change to the tables, so a failed attempt leaves existing clients as they were. A device is
// known by its UUID: the same UUID may return from a new connection or with a new VMAC and
// replaces its former entry.
Step ScHubMachine::register_node(HubConnectionId id, Connection& conn, const ScMessage& message, Instant now) {
    // Admission has checked the payload: exactly 26 octets, a valid VMAC.
    const std::span<const std::uint8_t> payload = message.payload.span();
    ScVmac vmac{};
    ScDeviceUuid uuid{};
    std::copy_n(payload.begin(), vmac.size(), vmac.begin());
    // Payload layout: 6 octets of VMAC, 16 of UUID from offset 6, then two 16-bit limits at 22 and
    // 24, which makes 26.
    std::copy_n(payload.begin() + 6, uuid.size(), uuid.begin());
    const std::uint16_t max_bvlc = read_u16(payload, 22);
    const std::uint16_t max_npdu = read_u16(payload, 24);
    BACNET_LOG(debug, sc_hub_target,
               fmt::format("Hub: ConnectRequest from {} vmac={} max_bvlc={} max_npdu={}", conn.peer, vmac_text(vmac),
                           max_bvlc, max_npdu));

    const auto refuse = [&](ErrorClass error_class, ErrorCode error_code) {
        Step step = ending();
        step.sends.push_back(reply(
            id, build_bvlc_result_nak(message.message_id, ScFunction::ConnectRequest, error_class, error_code),
            SendPurpose::Nak));
        return step;
    };
    const auto collision = [&] {
        BACNET_LOG(warn, sc_hub_target, fmt::format("Hub: VMAC collision for {} from {}", vmac_text(vmac), conn.peer));
        return refuse(ErrorClass::COMMUNICATION, ErrorCode::NODE_DUPLICATE_VMAC);
    };
    // The hub's own address is refused for every UUID, since frames sent to it would otherwise be
    // ambiguous.
    if (vmac == vmac_) return collision();

    // One scan: the entry under the requested VMAC, and the last entry met
    // that carries the requested Device UUID.
    const auto same_vmac = registry_.find(vmac);
    std::optional<ScVmac> same_uuid;
    for (const auto& [key, entry] : registry_) {
        if (entry.device_uuid == uuid) same_uuid = key;
    }
    // The same VMAC with a different UUID means two devices claim one address, and the one already
    // registered keeps it. With the same UUID it is a reconnect and goes on.
    if (same_vmac != registry_.end() && same_vmac->second.device_uuid != uuid) return collision();
    // A returning device is let in even when the hub is full, because its old entry is removed
    // below and the number of clients does not grow.
    if (!same_uuid && registry_.size() >= sc_hub_max_clients) {
        BACNET_LOG(warn, sc_hub_target, "SC Hub: max clients reached, rejecting connection");
        return refuse(ErrorClass::RESOURCES, ErrorCode::OTHER);
    }
    // The connect deadline is committed here, or the connection ends unanswered.
    if (now >= conn.connect_deadline) return ending();
    // From here on the connect deadline no longer applies in receive(), should_end() or end(). It
    // is set after every refusal, so a refused connection does not count as registered.
    conn.committed = true;

    Step step;
    if (same_uuid) {
        if (*same_uuid == vmac) {
            BACNET_LOG(debug, sc_hub_target,
                       fmt::format("Hub: replacing existing connection for VMAC {} and Device UUID from {}",
                                   vmac_text(*same_uuid), conn.peer));
        } else {
            BACNET_LOG(debug, sc_hub_target,
                       fmt::format("Hub: replacing existing Device UUID connection from VMAC {} with {}",
                                   vmac_text(*same_uuid), vmac_text(vmac)));
        }
        // The old entry is taken out before the new one goes in, which keeps one entry per UUID
        // and leaves no stale VMAC when the device has changed its address. The extracted node
        // still supplies the old connection id for the two calls below.
        auto replaced = registry_.extract(*same_uuid);
        displace(replaced.mapped().connection);
        retire_connection(replaced.mapped().connection, step);
    }
    // An entry still under the requested VMAC (the replaced one had another
    // key) is overwritten; its connection finds itself superseded.
    registry_.insert_or_assign(vmac, HubClient{.connection = id,
                                               .outstanding_heartbeat = {},
                                               .heartbeat_generation = 0,
                                               .device_uuid = uuid,
                                               .max_bvlc = max_bvlc,
                                               .max_npdu = max_npdu});
    // This makes the connection count as registered in admit() and dispatch(), which then also
    // require the registry entry just stored.
    conn.vmac = vmac;

    // The acceptance mirrors the request's layout with the hub's own VMAC, UUID and limits. The
    // client's limits are kept in its entry and applied when frames are relayed to it.
    ByteBuffer accept_payload(sc_connect_payload_size);
    accept_payload.append(vmac_);
    accept_payload.append(device_uuid_);
    accept_payload.put_u16(static_cast<std::uint16_t>(sc_hub_max_bvlc_length));
    accept_payload.put_u16(static_cast<std::uint16_t>(sc_hub_max_npdu_length));
    ScMessage accept = control_message(ScFunction::ConnectAccept, message.message_id);
    accept.payload = std::move(accept_payload).freeze();
    step.sends.push_back(reply(id, accept, SendPurpose::ConnectAccept));
    return step;
}

// Forwards an NPDU to one client or to all others. The hub supplies the Originating VMAC from the
// registration, so a client cannot name another as the source. Nothing is reported back to the
// sender when a target is missing or too small; the frame is dropped and logged.
Step ScHubMachine::relay_npdu(HubConnectionId id, Connection& conn, const ScMessage& message,
                              std::span<const std::uint8_t> frame) {
    const HubRelayTarget relay = hub_relay_target(message);
    if (relay.kind == HubRelayTarget::Kind::OriginatingVmacPresent) {
        BACNET_LOG(warn, sc_hub_target,
                   fmt::format("Hub: EncapsulatedNpdu from {} had Originating VMAC, dropping", conn.peer));
        return {};
    }
    if (relay.kind == HubRelayTarget::Kind::DestinationVmacMissing) {
        BACNET_LOG(warn, sc_hub_target,
                   fmt::format("Hub: EncapsulatedNpdu from {} missing Destination VMAC, dropping", conn.peer));
        return {};
    }
    const bool broadcast = relay.kind == HubRelayTarget::Kind::Broadcast;
    // Encoded once, because a broadcast looks the same to every recipient.
    std::optional<Bytes> relayed = encode_hub_relay_frame(frame, message, *conn.vmac, broadcast);
    if (!relayed) {
        BACNET_LOG(warn, sc_hub_target,
                   fmt::format("Hub: failed to preserve EncapsulatedNpdu frame from {}", conn.peer));
        return {};
    }
    const std::size_t npdu_length = message.payload.size();
    const auto forward = [&](const ScVmac& vmac, const HubClient& entry, SendPurpose purpose) {
        return Send{.from = id,
                    .to = entry.connection,
                    .frame = *relayed,
                    .purpose = purpose,
                    .time_limit = timings_.relay_timeout,
                    .deadline = {},
                    .target_vmac = vmac,
                    .heartbeat_generation = 0};
    };

    Step step;
    if (broadcast) {
        // The limits are checked per target, so one client with small buffers misses the broadcast
        // without affecting the others. The lookup cannot fail, since the VMACs were just read
        // from this registry.
        for (const ScVmac& vmac : hub_relay_recipient_vmacs(registry_, relay, *conn.vmac)) {
            const HubClient& entry = registry_.at(vmac);
            // Both limits are inclusive: an NPDU of 1497 bytes still goes to a client that
            // announced 1497.
            if (npdu_length > entry.max_npdu) {
                BACNET_LOG(warn, sc_hub_target,
                           fmt::format("Hub: broadcast NPDU ({} bytes) exceeds target max_npdu ({}) for {}, "
                                       "dropping for target",
                                       npdu_length, entry.max_npdu, vmac_text(vmac)));
            } else if (relayed->size() > entry.max_bvlc) {
                BACNET_LOG(warn, sc_hub_target,
                           fmt::format("Hub: broadcast BVLC ({} bytes) exceeds target max_bvlc ({}) for {}, "
                                       "dropping for target",
                                       relayed->size(), entry.max_bvlc, vmac_text(vmac)));
            } else if (!is_retired(entry.connection)) {
                step.sends.push_back(forward(vmac, entry, SendPurpose::BroadcastRelay));
            }
        }
        return step;
    }

    const auto it = registry_.find(relay.vmac);
    if (it == registry_.end()) {
        BACNET_LOG(debug, sc_hub_target,
                   fmt::format("Hub: no client with vmac {} for unicast relay", vmac_text(relay.vmac)));
        return {};
    }
    const HubClient& entry = it->second;
    if (npdu_length > entry.max_npdu) {
        BACNET_LOG(warn, sc_hub_target,
                   fmt::format("Hub: NPDU ({} bytes) exceeds target max_npdu ({}) for {}, dropping", npdu_length,
                               entry.max_npdu, vmac_text(relay.vmac)));
        return {};
    }
    if (relayed->size() > entry.max_bvlc) {
        BACNET_LOG(warn, sc_hub_target,
                   fmt::format("Hub: BVLC ({} bytes) exceeds target max_bvlc ({}) for {}, dropping", relayed->size(),
                               entry.max_bvlc, vmac_text(relay.vmac)));
        return {};
    }
    // A target already being retired is skipped silently, leaving a Step without sends.
    if (!is_retired(entry.connection)) step.sends.push_back(forward(relay.vmac, entry, SendPurpose::UnicastRelay));
    return step;
}

// Passes a client's verdict on a relayed NPDU back to the node that sent it. Anything that does
// not fit is dropped and logged without a NAK, since this is already an answer.
Step ScHubMachine::relay_result(HubConnectionId id, Connection& conn, const ScMessage& message,
                                std::span<const std::uint8_t> frame) {
    const std::string sender = vmac_text(*conn.vmac);
    Result<ScBvlcResult> result = decode_sc_bvlc_result(message);
    if (!result) {
        BACNET_LOG(debug, sc_hub_target, fmt::format("Hub: malformed peer Result from {}, dropping: {}", sender,
                                              result.error()));
        return {};
    }
    // Other Results concern an exchange between the client and the hub itself, so no other node
    // waits for them.
    if (result->result_for() != ScFunction::EncapsulatedNpdu) {
        BACNET_LOG(debug, sc_hub_target,
                   fmt::format("Hub: peer Result for {} from {}, dropping", result->result_for(), sender));
        return {};
    }
    if (message.originating_vmac) {
        BACNET_LOG(debug, sc_hub_target, fmt::format("Hub: Result from {} had Originating VMAC, dropping", sender));
        return {};
    }
    if (!message.destination_vmac) {
        BACNET_LOG(debug, sc_hub_target, fmt::format("Hub: Result from {} had no relay destination, dropping", sender));
        return {};
    }
    const ScVmac destination = *message.destination_vmac;
    // A Result answers one sender, so a broadcast destination has no sensible recipient.
    if (destination == sc_broadcast_vmac) {
        BACNET_LOG(debug, sc_hub_target, fmt::format("Hub: broadcast Result from {}, dropping", sender));
        return {};
    }
    // The original destination is removed and the client's own VMAC put in as the source, which
    // tells the receiver which node refused its NPDU.
    std::optional<Bytes> relayed = encode_hub_relay_frame(frame, message, *conn.vmac, false);
    if (!relayed) {
        BACNET_LOG(warn, sc_hub_target, fmt::format("Hub: failed to preserve peer Result frame from {}", sender));
        return {};
    }
    const auto it = registry_.find(destination);
    if (it == registry_.end()) {
        BACNET_LOG(debug, sc_hub_target,
                   fmt::format("Hub: no client with vmac {} for Result relay", vmac_text(destination)));
        return {};
    }
    if (relayed->size() > it->second.max_bvlc) {
        BACNET_LOG(warn, sc_hub_target,
                   fmt::format("Hub: Result BVLC ({} bytes) exceeds target max_bvlc ({}) for {}, dropping",
                               relayed->size(), it->second.max_bvlc, vmac_text(destination)));
        return {};
    }
    Step step;
    if (!is_retired(it->second.connection)) {
        step.sends.push_back(Send{.from = id,
                                  .to = it->second.connection,
                                  .frame = std::move(*relayed),
                                  .purpose = SendPurpose::ResultRelay,
                                  .time_limit = timings_.relay_timeout,
                                  .deadline = {},
                                  .target_vmac = destination,
                                  .heartbeat_generation = 0});
    }
    return step;
}

// Removing the entry as well makes later relays to this VMAC find no client, instead of running
// into the same stall. If the VMAC was registered anew after the send was queued, the newer entry
// stays.
void ScHubMachine::retire_relay_target(const Send& send, Step& step) {
    retire_connection(send.to, step);
    remove_if_owned(send.target_vmac, send.to);
}

// Turns a failed send into its consequences. A failed answer concerns the connection that asked,
// and may end it; a failed relay concerns the target, and the sender goes on. A timeout counts as
// a stall and retires the target, while another relay error does so only if it is terminal.
Step ScHubMachine::send_outcome(const Send& send, const SendOutcome& outcome, Instant now) {
    Step step;
    if (outcome.status == SendOutcome::Status::Sent) return step;
    // A relay to a target that an earlier failure retired tells nothing new
    // (a write past its bound and a sender waiting for room in the same
    // queue both report the one stall).
    if (is_relay(send.purpose) && is_retired(send.to)) return step;
    // Heartbeat requests have no sending connection, and a sender may have ended while its frame
    // was waiting, so the name falls back to "?".
    const Connection* from = send.from ? find(*send.from) : nullptr;
    const std::string peer = from != nullptr ? from->peer : std::string("?");
    const std::string error =
        outcome.status == SendOutcome::Status::TimedOut ? std::string("timed out") : outcome.error;
    const bool terminal = outcome.status == SendOutcome::Status::Failed && outcome.terminal;
    switch (send.purpose) {
        case SendPurpose::ConnectNak:
            BACNET_LOG(warn, sc_hub_target, fmt::format("Hub: failed to send Connect NAK to {}: {}", peer, error));
            step.sender = SenderAction::End;
            break;
        case SendPurpose::ControlNak:
            BACNET_LOG(warn, sc_hub_target, fmt::format("Hub: failed to send control NAK to {}: {}", peer, error));
            step.sender = SenderAction::End;
            break;
        case SendPurpose::ConnectAccept:
            BACNET_LOG(warn, sc_hub_target, fmt::format("Hub: failed to send ConnectAccept to {}: {}", peer, error));
            // The client is already in the registry at this point. Ending its connection leads to
            // end(), which removes the entry.
            step.sender = SenderAction::End;
            break;
        case SendPurpose::HeartbeatAck:
            BACNET_LOG(warn, sc_hub_target, fmt::format("Hub: failed to send HeartbeatAck to {}: {}", peer, error));
            step.sender = SenderAction::End;
            break;
        // A failed NAK or DisconnectAck is neither logged nor acted on; whether the connection
        // ends was decided by the Step that queued it.
        case SendPurpose::Nak:
        case SendPurpose::DisconnectAck:
            break;
        case SendPurpose::UnicastRelay:
            if (outcome.status == SendOutcome::Status::TimedOut) {
                // The target took no frame within the bound: its connection
                // has stalled, and it is retired so that it holds up no sender.
                BACNET_LOG(warn, sc_hub_target,
                           fmt::format("Hub: unicast relay to {} timed out, retiring the stalled client",
                                       vmac_text(send.target_vmac)));
                retire_relay_target(send, step);
            } else {
                BACNET_LOG(warn, sc_hub_target,
                           fmt::format("Hub: unicast relay error to {}: {}", vmac_text(send.target_vmac), error));
                if (terminal) retire_relay_target(send, step);
            }
            break;
        case SendPurpose::BroadcastRelay:
            BACNET_LOG(warn, sc_hub_target,
                       fmt::format("Hub: broadcast relay failed to {}", vmac_text(send.target_vmac)));
            // A write abandoned half-way leaves the target's stream unusable.
            if (outcome.status == SendOutcome::Status::TimedOut) {
                BACNET_LOG(warn, sc_hub_target,
                           fmt::format("Hub: broadcast relay to {} timed out, retiring the stalled client",
                                       vmac_text(send.target_vmac)));
                retire_relay_target(send, step);
            } else if (terminal) {
                retire_relay_target(send, step);
            }
            break;
        case SendPurpose::ResultRelay:
            if (outcome.status == SendOutcome::Status::TimedOut) {
                // Read before the target is retired, because sender and target can be the same
                // connection, and retiring it would change the answer.
                if (from == nullptr || from->retired) step.sender = SenderAction::End;
                BACNET_LOG(warn, sc_hub_target,
                           fmt::format("Hub: Result relay to {} timed out, retiring the stalled client",
                                       vmac_text(send.target_vmac)));
                retire_relay_target(send, step);
            } else {
                BACNET_LOG(warn, sc_hub_target,
                           fmt::format("Hub: Result relay failed to {}: {}", vmac_text(send.target_vmac), error));
                if (terminal) retire_relay_target(send, step);
            }
            break;
        // Timeouts and errors are treated alike here. The generation goes along so that the
        // outcome of an old request cannot remove a client that has been sent a newer one.
        case SendPurpose::HeartbeatRequest:
            retire_heartbeat(send.target_vmac, send.to, send.heartbeat_generation, Retirement::SendFailed, now,
                             step);
            break;
    }
    return step;
}

// To be asked when a queued heartbeat is about to be written. It is false once the client is gone,
// replaced or retired, the request has been acknowledged, or a later request has superseded it.
bool ScHubMachine::heartbeat_write_valid(const Send& send) const {
    auto it = registry_.find(send.target_vmac);
    return it != registry_.end() && it->second.connection == send.to &&
           it->second.heartbeat_generation == send.heartbeat_generation &&
           it->second.outstanding_heartbeat.has_value() && !is_retired(send.to);
}

// Removes a client whose heartbeat failed and retires its connection. The return value is true if
// the entry was removed, and false if the facts the caller acted on no longer hold.
bool ScHubMachine::retire_heartbeat(const ScVmac& vmac, HubConnectionId connection, std::uint64_t generation,
                                    Retirement reason, Instant now, Step& step) {
    auto it = registry_.find(vmac);
    // The slot may belong to another connection or a newer attempt by now.
    if (it == registry_.end() || it->second.connection != connection ||
        it->second.heartbeat_generation != generation) {
        return false;
    }
    // A timeout is checked again at the moment of removal: an acknowledged request, or one still
    // within its time, keeps the client.
    if (reason == Retirement::AckTimeout) {
        const auto& outstanding = it->second.outstanding_heartbeat;
        if (!outstanding || now < outstanding->sent_at + timings_.heartbeat_ack_timeout) return false;
    }
    // The logs below still read vmac, so a caller must not pass a reference to the map's own key,
    // which is destroyed here. sweep() passes its copies.
    registry_.erase(it);
    retire_connection(connection, step);
    if (reason == Retirement::GenerationExhausted) {
        BACNET_LOG(warn, sc_hub_target, "Hub: heartbeat generation exhausted, removing client",
                   ("vmac", vmac_decimal_text(vmac)));
    } else {
        BACNET_LOG(warn, sc_hub_target, "Hub: retiring heartbeat client", ("vmac", vmac_decimal_text(vmac)),
                   ("reason", to_string(reason)));
    }
    return true;
}

// One round of heartbeat upkeep, meant to be called repeatedly. It first sorts clients into
// overdue and idle and then acts, because retire_heartbeat() erases registry entries and would
// invalidate the loop's iterator. A client found idle gets its request now and is judged by a
// later sweep.
Step ScHubMachine::sweep(Instant now) {
    struct Attempt {
        ScVmac vmac;
        HubConnectionId connection;
        std::uint64_t generation;
    };
    std::vector<Attempt> overdue;
    std::vector<Attempt> idle;
    for (const auto& [vmac, entry] : registry_) {
        const Connection* c = find(entry.connection);
        if (c == nullptr || c->retired) continue;
        const HubHeartbeatSweepDecision d = decision(entry, c->last_activity, now, timings_);
        const Attempt attempt{vmac, entry.connection, entry.heartbeat_generation};
        if (d == HubHeartbeatSweepDecision::Retire) overdue.push_back(attempt);
        if (d == HubHeartbeatSweepDecision::SendRequest) idle.push_back(attempt);
    }

    Step step;
    for (const Attempt& attempt : overdue) {
        retire_heartbeat(attempt.vmac, attempt.connection, attempt.generation, Retirement::AckTimeout, now, step);
    }
    for (const Attempt& attempt : idle) {
        const std::uint16_t message_id = next_heartbeat_id_++;
        auto it = registry_.find(attempt.vmac);
        if (it == registry_.end() || it->second.connection != attempt.connection) continue;
        HubClient& entry = it->second;
        // The generation must not wrap. After the maximum it would return to 0, and an outcome
        // left from an early request could match again, so the client is removed and can register
        // afresh.
        if (entry.heartbeat_generation == std::numeric_limits<std::uint64_t>::max()) {
            retire_heartbeat(attempt.vmac, attempt.connection, entry.heartbeat_generation,
                             Retirement::GenerationExhausted, now, step);
            continue;
        }
        // Going from 4 to 5 makes any outcome still pending for request 4 stale, since
        // retire_heartbeat() compares the number. It has to happen before the Send below takes its
        // copy.
        ++entry.heartbeat_generation;
        // The acknowledgement time runs from this sweep and not from the actual write, so time
        // spent waiting in a queue counts against it.
        entry.outstanding_heartbeat = OutstandingHeartbeat{.sent_at = now, .message_id = message_id};
        step.sends.push_back(Send{.from = {},
                                  .to = attempt.connection,
                                  .frame = encode_sc_message(control_message(ScFunction::HeartbeatRequest, message_id)),
                                  .purpose = SendPurpose::HeartbeatRequest,
                                  .time_limit = {},
                                  .deadline = now + timings_.heartbeat_write_timeout,
                                  .target_vmac = attempt.vmac,
                                  .heartbeat_generation = entry.heartbeat_generation});
    }
    return step;
}

// The last call for a connection: drops its record and says how to close the socket. A repeated
// call, or one after clear(), finds nothing and returns the default result. A connection that
// ended before its deadline without registering also gets the default.
ConnectionEnd ScHubMachine::end(HubConnectionId connection, Instant now) {
    auto it = connections_.find(connection);
    if (it == connections_.end()) return {};
    ConnectionEnd out;
    const Connection& c = it->second;
    if (c.vmac) {
        // A registration that has passed to another connection is left alone, but the longer close
        // limit still applies, as the peer did register.
        remove_if_owned(*c.vmac, connection);
        out = {.send_close = true, .close_limit = registered_close_limit, .registration_taken = c.displaced};
    } else if (!c.committed && now >= c.connect_deadline) {
        out = {.send_close = true, .close_limit = expired_close_limit, .registration_taken = false};
    }
    // c refers into this record, so everything taken from it must be in the result before the
    // erase.
    connections_.erase(it);
    return out;
}

// Forgets all clients without producing any Step, so closing the sockets is up to the caller. The
// id counter is not reset, and calls that still carry an old id find no connection and are treated
// as ended.
void ScHubMachine::clear() noexcept {
    registry_.clear();
    connections_.clear();
}

}  // namespace bacnet
