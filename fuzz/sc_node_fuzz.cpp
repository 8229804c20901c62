// The BACnet/SC node's receive rules from arbitrary octets: each input is
// split into frames (a two-octet length before each) and fed, in order, to
// one connected node link, with a heartbeat tick between frames.
// Invariants: nothing crashes; every reply is one whole BVLC-SC message
// answering the frame's message ID (a NAK, a Heartbeat-ACK or a
// Disconnect-ACK); an NPDU is delivered only from an Encapsulated-NPDU with
// a real originating VMAC, as its payload, within the local limit; an ended
// connection is `Disconnected`.
#include "bacnet/transport/sc_node.hpp"

#include <chrono>
#include <cstdlib>
#include <span>

namespace {

using namespace bacnet;
using namespace std::chrono_literals;

void check(bool condition) {
    if (!condition) std::abort();
}

void check_frame(ScNodeLink& link, ScConnection& connection, std::span<const std::uint8_t> raw,
                 ScNodeLink::Clock::time_point now) {
    const Bytes frame = Bytes::copy_from(raw);
    const auto decoded = decode_sc_message(raw);
    const auto outcome = link.on_frame(connection, frame, now);
    if (outcome.end) check(connection.state == ScConnectionState::Disconnected);
    if (outcome.reply) {
        auto reply = decode_sc_message(outcome.reply->octets);
        check(reply.has_value() && decoded.has_value());
        check(reply->message_id == decoded->message_id && !reply->originating_vmac);
        const ScFunction f = reply->function;
        check(f == ScFunction::Result || f == ScFunction::HeartbeatAck || f == ScFunction::DisconnectAck);
        if (f == ScFunction::Result) check(reply->payload.size() == sc_nak_payload_size);
    }
    if (outcome.npdu) {
        check(decoded && decoded->function == ScFunction::EncapsulatedNpdu);
        check(decoded->originating_vmac && is_valid_sc_vmac(*decoded->originating_vmac));
        check(outcome.npdu->npdu == decoded->payload && outcome.npdu->npdu.size() <= sc_node_max_npdu_length);
        check(outcome.npdu->source_mac.size() == 6);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* octets, std::size_t size) {
    const std::span<const std::uint8_t> data(octets, size);
    const auto start = ScNodeLink::Clock::time_point{} + 1h;
    ScNodeLink link(30s, 60s, start);
    ScConnection connection(ScVmac{0x02, 1, 2, 3, 4, 5});
    connection.state = ScConnectionState::Connected;
    connection.hub_vmac = ScVmac{0x02, 9, 9, 9, 9, 9};
    std::size_t at = 0;
    auto now = start;
    while (at + 2 <= data.size()) {
        const std::size_t length = std::min<std::size_t>((data[at] << 8) | data[at + 1], data.size() - at - 2);
        check_frame(link, connection, data.subspan(at + 2, length), now);
        at += 2 + length;
        now += 20s;
        const auto tick = link.on_heartbeat_tick(connection, now);
        if (tick.heartbeat_request) link.heartbeat_sent(tick.heartbeat_request->first);
    }
    return 0;
}
