// The plain rules of the BACnet/SC node: the receive pipeline of one frame,
// the heartbeat tick, the reconnection back-off and the settings checks.
#include "bacnet/transport/sc_node.hpp"

#include "bacnet/log.hpp"
#include "bacnet/runtime/timeout.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <vector>

namespace bacnet {

namespace {

constexpr std::string_view sc_node_link_target = "bacnet_transport::sc";

// Only the function and id are set; the other fields keep the defaults of ScMessage. Heartbeat
// requests and acks are built this way.
ScMessage bare(ScFunction function, std::uint16_t message_id) {
    ScMessage message;
    message.function = function;
    message.message_id = message_id;
    return message;
}

// Encodes at once, so the outcome carries finished bytes and no longer depends on the message. The
// callers pass a literal in which one {} is left open for the send error.
ScNodeLink::Send send_of(const ScMessage& message, std::string_view failure_text) {
    return ScNodeLink::Send{encode_sc_message(message), failure_text};
}

// The originating VMAC of a message that names a real node.
std::optional<ScVmac> hub_source(const ScMessage& message) {
    // An absent address and an invalid one both come back as nullopt. on_frame looks at
    // originating_vmac again where the two need different answers.
    if (message.originating_vmac && is_valid_sc_vmac(*message.originating_vmac)) return message.originating_vmac;
    return std::nullopt;
}

// A message without a destination does not count as a broadcast, so it may still be answered with
// a NAK.
bool to_broadcast(const ScMessage& message) {
    return message.destination_vmac && *message.destination_vmac == sc_broadcast_vmac;
}

// Changes the connection itself as well as the outcome, so the stored state and the published one
// agree when the loop is told to end.
ScNodeLink::FrameOutcome ended(ScConnection& connection) {
    connection.state = ScConnectionState::Disconnected;
    ScNodeLink::FrameOutcome outcome;
    outcome.published = ScConnectionState::Disconnected;
    outcome.end = true;
    return outcome;
}

ScNodeLink::FrameOutcome replying(ScNodeLink::Send send) {
    ScNodeLink::FrameOutcome outcome;
    outcome.reply = std::move(send);
    return outcome;
}

}  // namespace

// After success 0 < initial_delay_ms <= max_delay_ms holds. Equal values pass, which gives a
// constant delay.
Result<void> ScReconnectConfig::validate() const {
    if (initial_delay_ms == 0) {
        return fail(Error::out_of_range("BACnet/SC reconnect initial_delay_ms must be greater than zero"));
    }
    if (max_delay_ms == 0) {
        return fail(Error::out_of_range("BACnet/SC reconnect max_delay_ms must be greater than zero"));
    }
    if (initial_delay_ms > max_delay_ms) {
        return fail(Error::out_of_range(fmt::format(
            "BACnet/SC reconnect initial_delay_ms must not exceed max_delay_ms, got initial_delay_ms={} "
            "max_delay_ms={}",
            initial_delay_ms, max_delay_ms)));
    }
    return {};
}

// Two failures can come out: the outer result is empty when the time ran out, and the inner one is
// whatever the connector itself returned, passed on unchanged.
boost::asio::awaitable<Result<std::shared_ptr<WebSocketPort>>> dial_connector(const ScConnector& connector,
                                                                               std::uint64_t timeout_ms) {
    // The clamp comes before the conversion because milliseconds has a signed count; a huge
    // unsigned timeout would otherwise turn negative.
    const auto limit = std::chrono::milliseconds(std::min(timeout_ms, ScReconnectBackoff::longest_wait_ms));
    auto dialled = co_await runtime::with_timeout(connector(), limit);
    if (!dialled) co_return fail(Error::timeout(limit));
    co_return std::move(*dialled);
}

// Hands out the numbers from next_ up to and including limit_, then nullopt for good. With next_
// at 1 and limit_ at 3 the calls give 1, 2, 3, nullopt.
std::optional<std::uint32_t> ScReconnectBackoff::next_attempt() noexcept {
    if (exhausted_ || next_ > limit_) return std::nullopt;
    const std::uint32_t current = next_;
    if (next_ == limit_) {
        // The last number sets a flag instead of stepping past the limit, so a limit of the
        // largest 32-bit value cannot wrap next_ round to 0.
        exhausted_ = true;
    } else {
        ++next_;
    }
    return current;
}

std::chrono::milliseconds ScReconnectBackoff::on_failure() noexcept {
    // Doubles the delay up to the cap. Comparing with half the cap first keeps the doubling from
    // overflowing. With a cap of 30000, a delay of 10000 becomes 20000, and then, being above
    // 15000, goes straight to 30000.
    delay_ = std::min(delay_ > cap_ / 2 ? cap_ : 2 * delay_, cap_);
    return delay();
}

// The result depends on the arguments alone, so a node with the same certificate subject, VMAC and
// instance gets the same UUID after each restart. Changing the order or width of any field changes
// the UUIDs of existing nodes.
ScDeviceUuid derive_device_uuid(std::span<const std::uint8_t> certificate_subject, const ScVmac& vmac,
                                std::optional<std::uint32_t> device_instance) {
    // The name: the subject's length (four octets, most significant first)
    // and octets, the VMAC, then a presence octet and the instance.
    std::vector<std::uint8_t> name(sc_device_uuid_namespace.begin(), sc_device_uuid_namespace.end());
    // The cast keeps the low eight bits after each shift, so 0x01020304 is appended as 01 02 03 04
    // on any host byte order.
    const auto put_u32 = [&name](std::uint32_t value) {
        for (int shift = 24; shift >= 0; shift -= 8) name.push_back(static_cast<std::uint8_t>(value >> shift));
    };
    // The length in front fixes where the subject ends, so its last octets cannot be mistaken for
    // the start of the VMAC.
    put_u32(static_cast<std::uint32_t>(certificate_subject.size()));
    name.insert(name.end(), certificate_subject.begin(), certificate_subject.end());
    name.insert(name.end(), vmac.begin(), vmac.end());
    // Keeps a missing instance apart from instance 0, which is written as 1 followed by four zero
    // octets.
    name.push_back(device_instance ? 1 : 0);
    if (device_instance) put_u32(*device_instance);
    std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
    SHA1(name.data(), name.size(), digest.data());
    ScDeviceUuid uuid{};
    // SHA-1 gives 20 octets; the UUID takes the leading ones and the rest are dropped.
    std::copy_n(digest.begin(), uuid.size(), uuid.begin());
    // The low four bits of the hash stay: 0xAB becomes 0x5B.
    uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0F) | 0x50);  // version 5: name-based, SHA-1
    uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3F) | 0x80);  // RFC 9562 variant
    return uuid;
}

// Takes the tighter of the hub's two limits. With a BVLC limit of 1600 and an NPDU limit of 1497,
// the room is min(1590, 1497) - 2 = 1495.
std::uint16_t effective_max_apdu_length(const ScConnection& connection) noexcept {
    // Stops at 0 where plain 16-bit subtraction would wrap: 8 less 10 would read as 65534.
    const auto saturating = [](std::uint16_t a, std::uint16_t b) -> std::uint16_t { return a > b ? a - b : 0; };
    const std::uint16_t bvlc_room = saturating(connection.hub_max_bvlc_length, 10);
    return saturating(std::min(bvlc_room, connection.hub_max_npdu_length), 2);
}

// The steps run as a series of gates, and their order matters: a frame stopped before on_activity
// does not count as a sign of life from the hub. An empty outcome means the frame is dropped
// without an answer.
ScNodeLink::FrameOutcome ScNodeLink::on_frame(ScConnection& connection, const Bytes& raw, Clock::time_point now) {
    // Checked before decoding, so an oversized frame costs no parsing. A frame of exactly the
    // limit passes.
    if (raw.size() > connection.local_max_bvlc_length) {
        BACNET_LOG(warn, sc_node_link_target, "BACnet/SC frame exceeds local Max-BVLC-Length, dropping");
        return {};
    }
    auto decoded = decode_sc_message(raw);
    if (!decoded) {
        // Nothing was decoded, so the function has to be read from the first raw octet, after
        // making sure there is one. A malformed Result ends the connection; any other undecodable
        // frame is only dropped.
        if (!raw.empty() && raw[0] == ScFunction(ScFunction::Result).code()) {
            BACNET_LOG(warn, sc_node_link_target,
                       fmt::format("Malformed wire-level BACnet/SC BVLC-Result: {}", decoded.error()));
            return ended(connection);
        }
        BACNET_LOG(warn, sc_node_link_target, fmt::format("BACnet/SC decode error: {}", decoded.error()));
        return {};
    }
    const ScMessage& message = *decoded;

    const ScAdmission control = validate_control(message, raw, false);
    if (control.outcome == ScAdmission::Outcome::Drop) return {};
    // The NAK arrives here already encoded, so it goes into Send directly and not through send_of.
    if (control.outcome == ScAdmission::Outcome::Reject) {
        return replying(Send{control.nak, "BACnet/SC control NAK send error: {}"});
    }

    // Handled ahead of on_activity, so an ACK that the heartbeat does not accept leaves the
    // activity time alone.
    if (message.function == ScFunction::HeartbeatAck) {
        if (!heartbeat_.on_heartbeat_ack(message, now)) {
            BACNET_LOG(warn, sc_node_link_target, "BACnet/SC ignored unexpected Heartbeat-ACK");
        }
        return {};
    }

    if (message.function == ScFunction::EncapsulatedNpdu && !hub_source(message)) {
        // An invalid source or a broadcast is dropped silently. Only an NPDU with no source at
        // all, and not sent to broadcast, gets the NAK.
        if (message.originating_vmac || to_broadcast(message)) return {};
        const ScMessage nak = build_bvlc_result_nak(message.message_id, message.function, 0, std::nullopt,
                                                    ErrorClass::COMMUNICATION, ErrorCode::PARAMETER_OUT_OF_RANGE);
        return replying(send_of(nak, "BACnet/SC source admission NAK send error: {}"));
    }

    // Whatever got this far shows the hub is alive.
    heartbeat_.on_activity(now);

    if (const ScOption* option = unsupported_must_understand_destination_option(message)) {
        // The NAK must name the offending option by its marker octet, which is taken from the raw
        // frame and not from the decoded option.
        const std::optional<std::uint8_t> marker = first_must_understand_destination_option_marker(raw);
        if (!marker) {
            BACNET_LOG(warn, sc_node_link_target, "BACnet/SC failed to recover unsupported Destination Option marker",
                       ("option_type", option->option_type));
            return {};
        }
        BACNET_LOG(warn, sc_node_link_target, "BACnet/SC unsupported Must Understand Destination Option",
                   ("option_type", option->option_type), ("marker", *marker));
        // A broadcast is never answered with a NAK, since every receiver would reply at once.
        if (to_broadcast(message)) return {};
        const ScMessage nak = build_bvlc_result_nak(message.message_id, message.function, *marker,
                                                    message.originating_vmac, ErrorClass::COMMUNICATION,
                                                    ErrorCode::HEADER_NOT_UNDERSTOOD);
        return replying(send_of(nak, "BACnet/SC destination option NAK send error: {}"));
    }

    if (message.function == ScFunction::HeartbeatRequest) {
        // The ack repeats the id of the request so that the sender can pair them.
        return replying(
            send_of(bare(ScFunction::HeartbeatAck, message.message_id), "BACnet/SC heartbeat ack send error: {}"));
    }

    FrameOutcome outcome;
    // Remembered because handle_received may change the state; it is published only when it
    // differs afterwards.
    const ScConnectionState before = connection.state;
    std::optional<ScReceivedNpdu> delivered = connection.handle_received(message);
    // Taking the reply also clears it, so the next frame cannot send it a second time.
    std::optional<ScMessage> reply = std::exchange(connection.pending_reply, std::nullopt);
    if (connection.state != before) outcome.published = connection.state;
    if (delivered) {
        outcome.npdu = ReceivedNpdu{.npdu = std::move(delivered->npdu),
                                    .source_mac = SmallOctets(delivered->source_vmac.begin(),
                                                              delivered->source_vmac.end()),
                                    .data_attributes = from_data_options(message),
                                    .is_broadcast = to_broadcast(message),
                                    .reply = std::nullopt};
    }
    if (reply) outcome.reply = send_of(*reply, "BACnet/SC disconnect ack send error: {}");
    // Published even if the state was Disconnected before this frame, when the comparison above
    // finds no change. A disconnect through another function is published but does not set end
    // here.
    if (message.function == ScFunction::Result && connection.state == ScConnectionState::Disconnected) {
        BACNET_LOG(warn, sc_node_link_target, "BACnet/SC fatal BVLC-Result received; closing transport loop");
        outcome.published = ScConnectionState::Disconnected;
        outcome.end = true;
    }
    return outcome;
}

ScNodeLink::TickOutcome ScNodeLink::on_heartbeat_tick(ScConnection& connection, Clock::time_point now) {
    const ScHeartbeat::Tick tick = heartbeat_.on_tick(now);
    TickOutcome outcome{.heartbeat_request = std::nullopt, .disconnect = tick.disconnect};
    if (tick.send_request) {
        // An id is taken only when a request goes out, so quiet ticks use none up. It is returned
        // beside the bytes it was encoded into.
        const std::uint16_t id = connection.take_message_id();
        outcome.heartbeat_request.emplace(id, encode_sc_message(bare(ScFunction::HeartbeatRequest, id)));
    }
    return outcome;
}

}  // namespace bacnet
