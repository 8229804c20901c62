/*
 * Keeps the node's side of a BACnet/SC hub connection: connecting, taking in messages,
 * disconnecting and judging heartbeats. `perform_handshake` drives `ScHandshake` over a WebSocket;
 * `ScHandshake` decodes frames and turns failures into errors, while `ScConnection` holds the
 * state, the pending request id, the local VMAC and the hub's limits. After that,
 * `handle_received` yields NPDUs and may leave a `pending_reply` for its caller to send. Apart
 * from `perform_handshake` nothing here does socket I/O, so callers must send what the builders
 * return. A failed handshake returns to Disconnected and forgets the pending id.
 */
#include "bacnet/transport/sc_connection.hpp"

#include "bacnet/log.hpp"
#include "bacnet/runtime/deadline.hpp"
#include "bacnet/runtime/timeout.hpp"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace bacnet {

namespace {

constexpr std::string_view sc_connection_target = "bacnet_transport::sc";

struct WebSocketKindRow {
    std::string_view debug;
    std::string_view display;
    std::errc io_kind;
};

// One row per kind, in the order of ScWebSocketErrorKind.
constexpr std::array<WebSocketKindRow, 12> websocket_kinds{{
    {"InvalidUrl", "invalid-url", std::errc::invalid_argument},
    {"UnsupportedScheme", "unsupported-scheme", std::errc::invalid_argument},
    {"MissingHubHost", "missing-hub-host", std::errc::invalid_argument},
    {"TcpDial", "tcp-dial", std::errc::connection_refused},
    {"TlsHandshake", "tls-handshake", sc_invalid_data},
    {"WebSocketHandshake", "websocket-handshake", sc_invalid_data},
    {"HubSubprotocol", "hub-subprotocol", sc_invalid_data},
    {"Send", "send", std::errc::connection_aborted},
    {"Receive", "receive", std::errc::connection_aborted},
    {"Closed", "closed", std::errc::connection_aborted},
    {"NonBinaryFrame", "non-binary-frame", std::errc::connection_aborted},
    {"StreamEnded", "stream-ended", std::errc::connection_aborted},
}};

// Indexes by the enumerator's value, so a kind added or moved in `ScWebSocketErrorKind` needs its
// row at the same position, or the wrong texts and I/O kind come back.
const WebSocketKindRow& row(ScWebSocketErrorKind kind) noexcept {
    return websocket_kinds[static_cast<std::size_t>(kind)];
}

/// Function octets in the error and log texts: lower-case hexadecimal
/// without leading zeros (0x6).
std::string function_hex(ScFunction function) { return fmt::format("{:#x}", function.code()); }

bool is_bare(const ScMessage& message) noexcept {
    return !message.originating_vmac && !message.destination_vmac && message.data_options.empty() &&
           message.payload.empty();
}

bool has_must_understand(const std::vector<ScOption>& options) noexcept {
    return std::ranges::any_of(options, &ScOption::must_understand);
}

ScMessage bare_message(ScFunction function, std::uint16_t message_id) {
    return ScMessage{.function = function,
                     .message_id = message_id,
                     .originating_vmac = std::nullopt,
                     .destination_vmac = std::nullopt,
                     .destination_options = {},
                     .data_options = {},
                     .payload = {}};
}

}  // namespace

std::string_view to_string(ScConnectionState state) noexcept {
    switch (state) {
        case ScConnectionState::Disconnected:
            return "Disconnected";
        case ScConnectionState::Connecting:
            return "Connecting";
        case ScConnectionState::Connected:
            return "Connected";
        case ScConnectionState::Disconnecting:
            return "Disconnecting";
    }
    return "Disconnected";
}

std::string_view to_string(ScWebSocketErrorKind kind) noexcept { return row(kind).display; }
std::string_view debug_name(ScWebSocketErrorKind kind) noexcept { return row(kind).debug; }
std::errc io_error_kind(ScWebSocketErrorKind kind) noexcept { return row(kind).io_kind; }

std::string ScConnectError::message() const {
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::remove_cvref_t<decltype(e)>;
            if constexpr (std::is_same_v<E, HandshakeNak>) {
                return fmt::format(
                    "BACnet/SC BVLC-Result NAK during connect: function={} error_class={} error_code={} details={}{}",
                    function_hex(e.result_for), e.error_class.value, e.error_code.value, e.error_details,
                    e.duplicate_vmac_reseeded ? "; selected new Random-48 local VMAC" : "");
            } else if constexpr (std::is_same_v<E, MalformedBvlcResult>) {
                return fmt::format("malformed BACnet/SC BVLC-Result during connect at offset {}: {}", e.offset,
                                   e.message);
            } else if constexpr (std::is_same_v<E, UnexpectedResultAck>) {
                return fmt::format("unexpected BACnet/SC BVLC-Result ACK during connect: function={}",
                                   function_hex(e.result_for));
            } else if constexpr (std::is_same_v<E, ConnectAcceptMismatch>) {
                return "BACnet/SC Connect-Accept did not match pending Connect-Request";
            } else {
                return fmt::format("BACnet/SC WebSocket {} failure: {}", to_string(e.kind), e.message);
            }
        },
        data);
}

Error into_bacnet_error_with_io_kind(const ScConnectError& error, std::error_code io_kind) {
    return Error::transport(io_kind, error.message());
}

// Only a WebSocket failure has an I/O kind of its own, taken from the table: TcpDial gives
// connection_refused. NAKs, malformed results, stray ACKs and mismatched accepts are answers the
// peer did send, and are reported as `sc_invalid_data`.
Error into_bacnet_error(const ScConnectError& error) {
    const auto* websocket = std::get_if<ScConnectError::WebSocket>(&error.data);
    const std::errc kind = websocket != nullptr ? io_error_kind(websocket->kind) : sc_invalid_data;
    return into_bacnet_error_with_io_kind(error, std::make_error_code(kind));
}

Error malformed_bvlc_result_error(Error error) {
    if (const auto* decoding = error.as<Error::Decoding>()) {
        return into_bacnet_error(ScConnectError{ScConnectError::MalformedBvlcResult{decoding->offset, decoding->message}});
    }
    return error;
}

// Fills the VMAC from the kernel's random source, looping because a call may deliver fewer octets
// than asked for or be interrupted by a signal. The first octet then gets its fixed low bits: 0xAB
// becomes (0xAB & 0xF0) | 0x02 = 0xA2.
Result<ScVmac> generate_random48_vmac() {
    ScVmac vmac{};
    std::size_t filled = 0;
    while (filled < vmac.size()) {
        const ssize_t got = ::getrandom(vmac.data() + filled, vmac.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(Error::encoding(
                fmt::format("failed to generate Random-48 VMAC: {}", std::system_category().message(errno))));
        }
        filled += static_cast<std::size_t>(got);
    }
    // Random-48: the low four bits of the first octet are 0010.
    vmac[0] = static_cast<std::uint8_t>((vmac[0] & 0xF0) | 0x02);
    return vmac;
}

// ---- ScConnection ----------------------------------------------------------

ScMessage ScConnection::build_connect_request() {
    // Entered before the request is sent, because `handle_connect_accept` refuses an accept in any
    // other state. A send that fails must therefore be undone with `fail_connect`.
    state = ScConnectionState::Connecting;
    // Fixed layout, read back at the same offsets by `handle_connect_accept`: VMAC at 0, device
    // UUID at 6, maximum BVLC length at 22, maximum NPDU length at 24, 26 octets in total.
    ByteBuffer payload(sc_connect_payload_size);
    payload.append(local_vmac);
    payload.append(local_device_uuid);
    payload.put_u16(local_max_bvlc_length);
    payload.put_u16(local_max_npdu_length);
    ScMessage message = bare_message(ScFunction::ConnectRequest, take_message_id());
    pending_connect_message_id = message.message_id;
    message.payload = std::move(payload).freeze();
    return message;
}

// Takes the hub's identity and limits from its accept and moves to Connected. On false nothing has
// been changed, as every check comes before the first assignment, and the caller decides whether
// the attempt is over.
bool ScConnection::handle_connect_accept(const ScMessage& message) {
    if (state != ScConnectionState::Connecting || message.function != ScFunction::ConnectAccept) return false;
    if (pending_connect_message_id && *pending_connect_message_id != message.message_id) {
        BACNET_LOG(warn, sc_connection_target,
                   fmt::format("ConnectAccept message_id {:#x} does not match request {:#x}", message.message_id,
                               *pending_connect_message_id));
        return false;
    }
    // Also guarantees the exact payload size, so the fixed offsets below lie inside the payload.
    if (connect_message_error(message)) return false;
    const auto payload = message.payload.span();
    ScVmac vmac{};
    ScDeviceUuid uuid{};
    std::ranges::copy(payload.subspan(0, vmac.size()), vmac.begin());
    std::ranges::copy(payload.subspan(6, uuid.size()), uuid.begin());
    pending_connect_message_id.reset();
    hub_vmac = vmac;
    hub_device_uuid = uuid;
    // Lengths are high octet first: 0x05 0xDC gives 5 * 256 + 220 = 1500.
    hub_max_bvlc_length = static_cast<std::uint16_t>((payload[22] << 8) | payload[23]);
    hub_max_npdu_length = static_cast<std::uint16_t>((payload[24] << 8) | payload[25]);
    state = ScConnectionState::Connected;
    return true;
}

// Ends the connect attempt on any BVLC-Result. True means a new local VMAC was chosen because the
// hub reported the old one as a duplicate, false that the VMAC is unchanged, and an error that no
// new VMAC could be generated.
Result<bool> ScConnection::handle_connect_result(std::uint16_t message_id, const ScBvlcResult& result) {
    const ScBvlcResult::Nak* nak = result.nak();
    // Worked out before `fail_connect`, which clears the pending id and would make every result
    // look unrelated.
    const bool answers_pending = pending_connect_message_id && *pending_connect_message_id == message_id;
    fail_connect();
    // A new VMAC is chosen only for a NAK that answers this very request, so a late result from an
    // earlier attempt cannot change the node's address.
    if (!answers_pending || nak == nullptr || nak->result_for != ScFunction::ConnectRequest ||
        nak->error_class != ErrorClass::COMMUNICATION) {
        return false;
    }
    if (nak->error_code != ErrorCode::NODE_DUPLICATE_VMAC) return false;
    auto vmac = vmac_source_();
    if (!vmac) {
        // Without a new address another attempt would meet the same duplicate, so retrying is
        // ruled out. `local_vmac` keeps its old value.
        retry_eligible = false;
        return fail(std::move(vmac.error()));
    }
    local_vmac = *vmac;
    retry_eligible = true;
    return true;
}

// Applies one decoded message to the connection and returns an NPDU only for an acceptable
// EncapsulatedNpdu. Everything else returns nothing, whether dropped or handled; its effects show
// in `state` and `pending_reply`, which the caller has to look at afterwards.
std::optional<ScReceivedNpdu> ScConnection::handle_received(const ScMessage& message) {
    switch (message.function.name()) {
        case ScFunction::DisconnectRequest:
        case ScFunction::DisconnectAck:
        case ScFunction::HeartbeatRequest:
        case ScFunction::HeartbeatAck:
            // Checked before the main switch so that a malformed disconnect neither ends the
            // connection nor causes a reply.
            if (!is_bare(message) || has_must_understand(message.destination_options)) return std::nullopt;
            break;
        default:
            break;
    }
    switch (message.function.name()) {
        case ScFunction::Result: {
            auto result = decode_sc_bvlc_result(message);
            if (!result) {
                BACNET_LOG(warn, sc_connection_target,
                           fmt::format("Malformed BACnet/SC BVLC-Result: {}", result.error()));
                state = ScConnectionState::Disconnected;
                return std::nullopt;
            }
            if (const ScBvlcResult::Nak* nak = result->nak()) {
                BACNET_LOG(warn, sc_connection_target,
                           fmt::format("BACnet/SC BVLC-Result NAK: function={} error_class={} error_code={}",
                                       function_hex(nak->result_for), nak->error_class.value, nak->error_code.value));
                // A NAK for an NPDU concerns that one NPDU and the connection lives on. A NAK for
                // any other function ends it.
                if (nak->result_for != ScFunction::EncapsulatedNpdu) state = ScConnectionState::Disconnected;
            }
            return std::nullopt;
        }
        case ScFunction::EncapsulatedNpdu: {
            if (state != ScConnectionState::Connected) {
                BACNET_LOG(debug, sc_connection_target, fmt::format("Ignoring EncapsulatedNpdu in {} state", state));
                return std::nullopt;
            }
            // Passes a message with no destination or the broadcast address. Any other destination
            // is dropped, even one equal to `local_vmac`.
            if (message.destination_vmac && *message.destination_vmac != sc_broadcast_vmac) return std::nullopt;
            if (message.payload.size() > local_max_npdu_length) {
                BACNET_LOG(warn, sc_connection_target,
                           fmt::format("BACnet/SC NPDU ({} bytes) exceeds local Max-NPDU-Length ({}), dropping",
                                       message.payload.size(), local_max_npdu_length));
                return std::nullopt;
            }
            if (!message.originating_vmac || !is_valid_sc_vmac(*message.originating_vmac)) return std::nullopt;
            return ScReceivedNpdu{message.payload, *message.originating_vmac};
        }
        case ScFunction::DisconnectRequest:
            // Honoured in every state. The acknowledgement repeats the request's message id and is
            // only stored here; the caller sends it.
            state = ScConnectionState::Disconnected;
            pending_reply = bare_message(ScFunction::DisconnectAck, message.message_id);
            return std::nullopt;
        case ScFunction::DisconnectAck:
            if (state == ScConnectionState::Disconnecting) state = ScConnectionState::Disconnected;
            return std::nullopt;
        default:
            // Heartbeats are answered by the node's receive loop before this.
            return std::nullopt;
    }
}

Result<ScMessage> ScConnection::build_disconnect_request() {
    if (state != ScConnectionState::Connected) {
        return fail(Error::encoding("cannot build DisconnectRequest: connection is not connected"));
    }
    if (!hub_vmac) return fail(Error::encoding("cannot build DisconnectRequest: no hub VMAC (not connected)"));
    // Set before the message is sent, so that the answering DisconnectAck is recognised. A second
    // call fails because the state is no longer Connected.
    state = ScConnectionState::Disconnecting;
    return bare_message(ScFunction::DisconnectRequest, take_message_id());
}

Result<ScMessage> ScConnection::build_encapsulated_npdu_with_data_attributes(
    const ScVmac& destination_vmac, std::span<const std::uint8_t> npdu, std::span<const DataAttribute> attributes) {
    auto options = to_data_options(attributes);
    if (!options) return fail(std::move(options.error()));
    ScMessage message = bare_message(ScFunction::EncapsulatedNpdu, take_message_id());
    message.destination_vmac = destination_vmac;
    message.data_options = std::move(*options);
    message.payload = Bytes::copy_from(npdu);
    return message;
}

// Puts what the previous attempt learned or negotiated back to its starting value. `local_vmac` is
// left as it is, which lets a VMAC reseeded after a duplicate NAK take effect on the retry.
void ScConnection::reset_for_connect_retry() {
    pending_reply.reset();
    pending_connect_message_id.reset();
    local_max_bvlc_length = sc_node_max_bvlc_length;
    local_max_npdu_length = sc_node_max_npdu_length;
    hub_max_bvlc_length = sc_default_hub_max_bvlc_length;
    hub_max_npdu_length = sc_default_hub_max_npdu_length;
    next_message_id = 1;
    hub_vmac.reset();
    hub_device_uuid.reset();
    retry_eligible = true;
    state = ScConnectionState::Disconnected;
}

// Leaves `local_vmac` and `retry_eligible` to the callers. With the state back at Disconnected, an
// accept arriving late is refused.
void ScConnection::fail_connect() noexcept {
    state = ScConnectionState::Disconnected;
    pending_connect_message_id.reset();
}

// ---- ScHandshake -----------------------------------------------------------

Bytes ScHandshake::start(ScConnection& connection, Clock::time_point now) {
    // First step of a handshake: the connection enters Connecting and one deadline is fixed for
    // the whole exchange, counted from `now`. If the returned octets cannot be sent, `send_failed`
    // must follow.
    const ScMessage request = connection.build_connect_request();
    deadline_ = runtime::deadline_after(now, connect_timeout_ms_);
    return encode_sc_message(request);
}

Error ScHandshake::send_failed(ScConnection& connection, Error error) {
    connection.fail_connect();
    return error;
}

// Judges one frame or a receive error. Nothing means keep waiting, success means connected, and an
// error means the handshake is over and the connection is back in Disconnected.
std::optional<Result<void>> ScHandshake::on_received(ScConnection& connection, const Result<Bytes>& received) {
    if (!received) {
        connection.fail_connect();
        return fail(received.error());
    }
    const Bytes& octets = *received;
    if (octets.size() > connection.local_max_bvlc_length) {
        BACNET_LOG(warn, sc_connection_target, "BACnet/SC connect frame exceeds local Max-BVLC-Length, dropping");
        return std::nullopt;
    }
    auto message = decode_sc_message(octets);
    if (!message) {
        connection.fail_connect();
        // The first octet is the function code, readable even though the frame failed to decode.
        // It selects the error: a broken BVLC-Result is reported as such, other frames with the
        // plain decoding error.
        const bool result_frame = !octets.empty() && octets[0] == ScFunction(ScFunction::Result).code();
        return fail(result_frame ? malformed_bvlc_result_error(std::move(message.error())) : std::move(message.error()));
    }
    if (message->function == ScFunction::ConnectAccept) {
        // A structurally faulty accept is not the answer; keep waiting.
        if (connect_message_error(*message)) return std::nullopt;
        // Function and structure are already verified, so a refusal here means the message id
        // differs or the connection is not in Connecting.
        if (!connection.handle_connect_accept(*message)) {
            connection.fail_connect();
            return fail(into_bacnet_error(ScConnectError{ScConnectError::ConnectAcceptMismatch{}}));
        }
        BACNET_LOG(debug, sc_connection_target, "BACnet/SC connected");
        return Result<void>{};
    }
    if (message->function == ScFunction::Result) {
        // Any BVLC-Result ends the handshake, whatever it answers.
        auto result = decode_sc_bvlc_result(*message);
        if (!result) {
            connection.fail_connect();
            return fail(malformed_bvlc_result_error(std::move(result.error())));
        }
        // Resets the connection on each of its paths, so no `fail_connect` is needed here.
        auto reseeded = connection.handle_connect_result(message->message_id, *result);
        if (!reseeded) return fail(std::move(reseeded.error()));
        if (const ScBvlcResult::Nak* nak = result->nak()) {
            return fail(into_bacnet_error(ScConnectError{ScConnectError::HandshakeNak{
                .result_for = nak->result_for,
                .error_header_marker = nak->error_header_marker,
                .error_class = nak->error_class,
                .error_code = nak->error_code,
                .error_details = nak->error_details,
                .duplicate_vmac_reseeded = *reseeded,
            }}));
        }
        return fail(into_bacnet_error(ScConnectError{ScConnectError::UnexpectedResultAck{result->result_for()}}));
    }
    return std::nullopt;
}

Error ScHandshake::on_timeout(ScConnection& connection) {
    connection.fail_connect();
    return Error::timeout(std::chrono::milliseconds(connect_timeout_ms_));
}

// ---- the handshake over a WebSocket ----------------------------------------

void notify_state(const ScStateSender* state_sender, ScConnectionState state) {
    if (state_sender != nullptr) state_sender->send(state);
}

// Sends the Connect-Request, then reads frames until `on_received` gives an outcome or the
// deadline passes. Connecting is published once the request is built, and the final state before
// each return.
boost::asio::awaitable<Result<void>> perform_handshake(WebSocketPort& websocket, ScConnection& connection,
                                                       const ScStateSender* state_sender,
                                                       std::uint64_t connect_timeout_ms) {
    using Clock = ScHandshake::Clock;
    ScHandshake handshake(connect_timeout_ms);
    {
        const Bytes request = handshake.start(connection, Clock::now());
        notify_state(state_sender, connection.state);
        auto sent = co_await websocket.send(request);
        if (!sent) {
            Error error = handshake.send_failed(connection, std::move(sent.error()));
            notify_state(state_sender, connection.state);
            co_return fail(std::move(error));
        }
    }
    while (true) {
        Result<Bytes> received = Bytes{};
        const Clock::time_point now = Clock::now();
        // The largest time point stands for no time limit, so the receive is awaited without a
        // timer.
        if (handshake.deadline() == Clock::time_point::max()) {
            received = co_await websocket.recv();
        } else {
            std::optional<Result<Bytes>> in_time;
            // Checked on each round because ignored frames do not move the deadline. With a 10 s
            // limit and such a frame after 4 s, the next receive gets 6 s; once nothing is left,
            // `in_time` stays empty and counts as a timeout.
            if (!handshake.expired(now)) {
                in_time = co_await runtime::with_timeout(websocket.recv(), handshake.deadline() - now);
            }
            if (!in_time) {
                Error error = handshake.on_timeout(connection);
                notify_state(state_sender, connection.state);
                co_return fail(std::move(error));
            }
            received = std::move(*in_time);
        }
        std::optional<Result<void>> outcome = handshake.on_received(connection, received);
        if (outcome) {
            notify_state(state_sender, connection.state);
            co_return std::move(*outcome);
        }
    }
}

// ---- heartbeats ------------------------------------------------------------

Result<void> validate_heartbeat_timing_ms(std::size_t interval_ms, std::size_t timeout_ms) {
    if (interval_ms < 3000 || interval_ms > 300000) {
        return fail(Error::out_of_range(fmt::format(
            "BACnet/SC heartbeat interval must be in the configurable Annex AB.6.3 range of 3..300 seconds "
            "(3000..=300000 ms), got {} ms",
            interval_ms)));
    }
    // Equal values are refused too, since the disconnect would fall due almost as soon as the
    // request went out.
    if (timeout_ms <= interval_ms) {
        return fail(Error::out_of_range(
            fmt::format("BACnet/SC heartbeat disconnect timeout must be greater than the heartbeat interval so a "
                        "Heartbeat-ACK can arrive, got interval={} ms timeout={} ms",
                        interval_ms, timeout_ms)));
    }
    return {};
}

// Both answers come from the time since the last activity. With an interval of 3000 ms and a
// timeout of 5000 ms, a request is due from 3000 ms on unless one is outstanding, and the
// disconnect only after 5000 ms, not at it.
ScHeartbeat::Tick ScHeartbeat::on_tick(Clock::time_point now) const noexcept {
    const auto elapsed = now - last_activity_;
    return Tick{.send_request = elapsed >= interval_ && !outstanding_, .disconnect = elapsed > timeout_};
}

// Accepts only the answer to the request in flight; with nothing outstanding no id matches. A
// refused message is not counted as activity here, so it does not put off the disconnect.
bool ScHeartbeat::on_heartbeat_ack(const ScMessage& message, Clock::time_point now) noexcept {
    if (message.function != ScFunction::HeartbeatAck || outstanding_ != message.message_id || !is_bare(message)) {
        return false;
    }
    on_activity(now);
    return true;
}

}  // namespace bacnet
