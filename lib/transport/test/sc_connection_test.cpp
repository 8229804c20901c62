/*
 * Checks the node side of a BACnet/SC hub connection: message building, the connect handshake,
 * received frames, disconnecting, error texts, heartbeat timing and VMAC generation. Most tests
 * drive the state machines without a socket or a running clock: helpers build messages, `wire`
 * encodes them, and times are passed in as offsets from `t0`. Tests that need an established link
 * start from `connected()`, whose handshake uses up message ID 1, so later IDs count from 2. The
 * tests of `perform_handshake` run it as a coroutine against ScriptedHub, which plays queued
 * frames and notes the state published at each send.
 */
#include "bacnet/transport/sc_connection.hpp"

#include "bacnet/encoding/npdu.hpp"

#include "bacnet/runtime/task.hpp"
#include "transport_test_support.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <algorithm>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace bacnet::sc_connection_test {
namespace {

using namespace std::chrono_literals;
using Octets = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using State = ScConnectionState;

// Three distinct addresses, so that a mix-up of own, hub and remote VMAC shows in a comparison.
constexpr ScVmac local{0x42, 0x01, 0x02, 0x03, 0x04, 0x05};
constexpr ScVmac hub{0x72, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
constexpr ScVmac peer{0x02, 0x00, 0x00, 0x00, 0x00, 0x09};
// A fixed instant from which deadlines and ticks are worked out, so the results do not depend on
// when or how fast the tests run.
const Clock::time_point t0 = Clock::time_point{} + 1000h;

// Sets no VMACs and no options, so a comparison with a message built here also checks that the
// code under test added none.
ScMessage message(ScFunction function, std::uint16_t id, Octets payload = {}) {
    ScMessage m;
    m.function = function;
    m.message_id = id;
    m.payload = Bytes::copy_from(payload);
    return m;
}

Bytes wire(const ScMessage& m) { return encode_sc_message(m); }

// The payload is 26 octets: 6 of hub VMAC, 16 of device UUID (0xC0 to 0xCF), then the two limits
// with the high octet first. The default 5705 goes out as 0x16 0x49 and 1497 as 0x05 0xD9.
ScMessage accept(std::uint16_t id, std::uint16_t max_bvlc = 5705, std::uint16_t max_npdu = 1497) {
    Octets p(hub.begin(), hub.end());
    for (std::uint8_t i = 0; i < 16; ++i) p.push_back(static_cast<std::uint8_t>(0xC0 + i));
    p.insert(p.end(), {static_cast<std::uint8_t>(max_bvlc >> 8), static_cast<std::uint8_t>(max_bvlc),
                       static_cast<std::uint8_t>(max_npdu >> 8), static_cast<std::uint8_t>(max_npdu)});
    return message(ScFunction::ConnectAccept, id, p);
}

ScMessage result(std::uint16_t id, Octets payload) { return message(ScFunction::Result, id, std::move(payload)); }

Result<ScVmac> fixed_vmac() { return ScVmac{0x52, 1, 1, 1, 1, 1}; }
Result<ScVmac> failing_vmac() { return fail(Error::encoding("failed to generate Random-48 VMAC: no entropy")); }

// Runs a real handshake instead of setting fields, so the hub VMAC, UUID and limits are filled in
// as after a true Connect-Accept. The accept must carry ID 1, the first one a new connection hands
// out.
ScConnection connected() {
    ScConnection c(local);
    ScHandshake h(10000);
    (void)h.start(c, t0);
    EXPECT_TRUE(h.on_received(c, wire(accept(1))));
    EXPECT_EQ(c.state, State::Connected);
    return c;
}

// Folds the three outcomes of a handshake step into one string: no value means the answer is still
// awaited, a success means connected, and a failure gives its message. A failed comparison then
// prints what happened.
std::string text_of(const std::optional<Result<void>>& outcome) {
    if (!outcome) return "<waiting>";
    if (*outcome) return "<connected>";
    return outcome->error().message();
}

TEST(ScConnectionBuild, ConnectRequestAndMessageIds) {
    ScConnection c(local);
    const ScMessage request = c.build_connect_request();
    EXPECT_EQ(c.state, State::Connecting);
    EXPECT_EQ(request.message_id, 1);
    EXPECT_EQ(c.pending_connect_message_id, 1);
    Octets expected(local.begin(), local.end());
    // Fills up from the 6 VMAC octets to 22, which leaves 16 zero octets where the device UUID
    // goes, as this connection was given none.
    expected.resize(22, 0x00);
    expected.insert(expected.end(), {0x16, 0x49, 0x05, 0xD9});  // 5705, 1497
    EXPECT_EQ(request.payload.to_vector(), expected);
    EXPECT_EQ(connect_message_error(request), std::nullopt);
    // A repeated request takes a fresh ID even though the first one was never answered.
    EXPECT_EQ(c.build_connect_request().message_id, 2);

    // Puts the counter at its last value to check the wrap. The NPDU takes 65535, the
    // Connect-Request 0 and the next NPDU 1, so both kinds of message draw from one counter and 0
    // is a valid ID.
    c.next_message_id = 65535;
    // One default-constructed attribute, which the builder refuses; the empty list `{}` used
    // beside it is accepted.
    const DataAttribute none[1]{};
    EXPECT_EQ(c.build_encapsulated_npdu_with_data_attributes(peer, Octets{1}, {})->message_id, 65535);
    EXPECT_EQ(c.build_connect_request().message_id, 0);
    EXPECT_EQ(c.build_encapsulated_npdu_with_data_attributes(peer, Octets{1}, {})->message_id, 1);

    // A refused attribute list takes no message ID.
    EXPECT_FALSE(c.build_encapsulated_npdu_with_data_attributes(peer, Octets{1}, none));
    // Still 2, the value left after ID 1 was handed out, so the refusal did not advance the
    // counter.
    EXPECT_EQ(c.next_message_id, 2);
}

TEST(ScHandshakeMachine, TakesTheAwaitedAccept) {
    ScConnection c(local);
    ScHandshake h(10000);
    const Bytes request = h.start(c, t0);
    // The deadline is the start time plus the time-out, and it counts as expired from that very
    // instant: 9999 ms is still in time, 10 s is not.
    EXPECT_EQ(h.deadline(), t0 + 10s);
    EXPECT_FALSE(h.expired(t0 + 9999ms));
    EXPECT_TRUE(h.expired(t0 + 10s));
    auto decoded = decode_sc_message(request);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->function, ScFunction::ConnectRequest);

    // Frames that are not the answer are dropped without a change.
    test::RecordingSink sink;
    // One octet more than the local limit of 5705. The frame is dropped with a log event and the
    // handshake goes on waiting, so an oversized frame does not end the attempt.
    EXPECT_FALSE(h.on_received(c, Bytes::copy_from(Octets(5706, 0x07))));
    EXPECT_EQ(sink.count("BACnet/SC connect frame exceeds local Max-BVLC-Length, dropping"), 1U);
    EXPECT_FALSE(h.on_received(c, wire(message(ScFunction::HeartbeatRequest, 9))));
    // Has the right ID but only 25 of the 26 payload octets, the last octet of Max-NPDU-Length
    // being cut off. It must neither connect nor fail the handshake, or the good accept below
    // would come too late.
    ScMessage short_accept = accept(1);
    short_accept.payload = short_accept.payload.slice(0, 25);
    EXPECT_FALSE(h.on_received(c, wire(short_accept)));
    EXPECT_EQ(c.state, State::Connecting);

    // The limits differ from the defaults of `accept`, so the checks below show that they were
    // read from this frame.
    const auto outcome = h.on_received(c, wire(accept(1, 600, 500)));
    EXPECT_EQ(text_of(outcome), "<connected>");
    EXPECT_EQ(sink.count("BACnet/SC connected"), 1U);
    EXPECT_EQ(c.state, State::Connected);
    EXPECT_EQ(c.hub_max_bvlc_length, 600);
    EXPECT_EQ(c.hub_max_npdu_length, 500);
    EXPECT_EQ(c.hub_vmac, hub);
    ASSERT_TRUE(c.hub_device_uuid);
    // The last UUID octet is 0xC0 + 15 = 0xCF, which proves that all 16 were copied from the right
    // place.
    EXPECT_EQ((*c.hub_device_uuid)[15], 0xCF);
    EXPECT_EQ(c.pending_connect_message_id, std::nullopt);
}

TEST(ScHandshakeMachine, EndsOnEveryOtherAnswer) {
    // A NAK for function 0x06, Connect-Request: result 0x01, header marker 0x00, error class
    // 0x0007 and error code 0x0097, which is 151, the duplicate VMAC code.
    const Octets dup_vmac_nak{0x06, 0x01, 0x00, 0x00, 0x07, 0x00, 0x97};
    // Each row ends the handshake with an error. The two duplicate VMAC rows differ only in
    // message ID: just the NAK that answers request 1 may change the local VMAC, a stray one for
    // ID 2 only fails the attempt. `frame` is a Result because a failed receive is handed to the
    // handshake in the same way as a frame.
    const struct {
        const char* name;
        Result<Bytes> frame;
        std::string text;
        ErrorKind kind = ErrorKind::Transport;
    } cases[] = {
        {"accept for another request", wire(accept(5)),
         "transport error: BACnet/SC Connect-Accept did not match pending Connect-Request"},
        {"duplicate VMAC for the request", wire(result(1, dup_vmac_nak)),
         "transport error: BACnet/SC BVLC-Result NAK during connect: function=0x6 error_class=7 error_code=151 "
         "details=; selected new Random-48 local VMAC"},
        {"duplicate VMAC for another ID", wire(result(2, dup_vmac_nak)),
         "transport error: BACnet/SC BVLC-Result NAK during connect: function=0x6 error_class=7 error_code=151 "
         "details="},
        {"other NAK with details", wire(result(1, {0x0A, 0x01, 0x41, 0x00, 0x05, 0x00, 0x20, 'n', 'o'})),
         "transport error: BACnet/SC BVLC-Result NAK during connect: function=0xa error_class=5 error_code=32 "
         "details=no"},
        {"ACK", wire(result(1, {0x06, 0x00})),
         "transport error: unexpected BACnet/SC BVLC-Result ACK during connect: function=0x6"},
        {"malformed result payload", wire(result(1, {0x06, 0x00, 0x00})),
         "transport error: malformed BACnet/SC BVLC-Result during connect at offset 2: BVLC-Result ACK has trailing "
         "error fields"},
        {"undecodable result", Bytes::copy_from(Octets{0x00, 0x08, 0x00}),
         "transport error: malformed BACnet/SC BVLC-Result during connect at offset 0: BACnet/SC message too short"},
        {"undecodable other frame", Bytes::copy_from(Octets{0x07, 0x10, 0x00, 0x01}),
         "decoding error at offset 1: reserved BACnet/SC control bits set", ErrorKind::Decoding},
        {"receive failure",
         fail(into_bacnet_error(ScConnectError::websocket(ScWebSocketErrorKind::NonBinaryFrame, "text frame"))),
         "transport error: BACnet/SC WebSocket non-binary-frame failure: text frame"},
    };
    // Each row gets its own connection and handshake, since an answer that ends the attempt also
    // clears the pending request.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::RecordingSink sink;
        ScConnection connection(local, {}, &fixed_vmac);
        ScHandshake h(10000);
        (void)h.start(connection, t0);
        const auto outcome = h.on_received(connection, c.frame);
        ASSERT_TRUE(outcome && !*outcome);
        EXPECT_EQ(outcome->error().message(), c.text);
        EXPECT_EQ(outcome->error().kind(), c.kind);
        EXPECT_EQ(connection.state, State::Disconnected);
        EXPECT_EQ(connection.pending_connect_message_id, std::nullopt);
        // A refusal or a broken answer still allows another attempt; FailingVmacSourceAndTimeout
        // shows the case that does not.
        EXPECT_TRUE(connection.retry_eligible);
        // Only the text that reports a newly selected address ends in "VMAC", so the expected text
        // also tells which address the connection must hold afterwards.
        const bool reseeded = c.text.ends_with("VMAC");
        EXPECT_EQ(connection.local_vmac, reseeded ? *fixed_vmac() : local);
        // The mismatch event belongs to the Connect-Accept row alone. A NAK with a foreign ID must
        // not log it.
        EXPECT_EQ(sink.count("ConnectAccept message_id 0x5 does not match request 0x1"),
                  std::string_view(c.name) == "accept for another request" ? 1U : 0U);
    }
}

TEST(ScHandshakeMachine, FailingVmacSourceAndTimeout) {
    // With this source the connection cannot replace an address that the hub reports as taken.
    ScConnection c(local, {}, &failing_vmac);
    ScHandshake h(10000);
    (void)h.start(c, t0);
    // The outcome is the generator's error, not the NAK. Retrying with the same address would meet
    // the same duplicate, so the connection keeps its VMAC but is no longer eligible for a retry.
    const auto outcome = h.on_received(c, wire(result(1, {0x06, 0x01, 0x00, 0x00, 0x07, 0x00, 0x97})));
    EXPECT_EQ(text_of(outcome), "encoding error: failed to generate Random-48 VMAC: no entropy");
    EXPECT_FALSE(c.retry_eligible);
    EXPECT_EQ(c.local_vmac, local);
    EXPECT_EQ(c.state, State::Disconnected);

    ScConnection waiting(local);
    ScHandshake slow(2500);
    (void)slow.start(waiting, t0);
    // `on_timeout` is given no time: the caller decides that the deadline has passed. The error
    // names the configured 2500 ms, not a measured wait.
    const Error timeout = slow.on_timeout(waiting);
    EXPECT_EQ(timeout, Error::timeout(2500ms));
    EXPECT_EQ(waiting.state, State::Disconnected);
    EXPECT_EQ(waiting.pending_connect_message_id, std::nullopt);

    ScConnection sending(local);
    ScHandshake send(10);
    (void)send.start(sending, t0);
    // The send error comes back unchanged, and the connection does not stay in Connecting.
    EXPECT_EQ(send.send_failed(sending, Error::encoding("gone")), Error::encoding("gone"));
    EXPECT_EQ(sending.state, State::Disconnected);

    // A deadline past the clock's range never comes.
    ScHandshake forever(std::numeric_limits<std::uint64_t>::max());
    // The largest millisecond count would overflow when added to `t0`, so the deadline is held at
    // the clock's maximum. That value means no deadline: `expired` is false even at that instant,
    // although an ordinary deadline is expired once it is reached.
    ScConnection patient(local);
    (void)forever.start(patient, t0);
    EXPECT_EQ(forever.deadline(), Clock::time_point::max());
    EXPECT_FALSE(forever.expired(Clock::time_point::max()));
}

TEST(ScConnectionReceive, MovesStateAndDelivers) {
    // One received message: the state before and after it, whether its NPDU is handed up, and the
    // event that must be logged once. A null `event` means that the log is not checked.
    struct Case {
        const char* name;
        State before;
        ScMessage message;
        State after;
        bool delivered = false;
        const char* event = nullptr;
    };
    // An NPDU with the given addresses; `length` lets a row sit exactly at the local limit of 1497
    // or one octet above it.
    const auto npdu = [](std::optional<ScVmac> from, std::optional<ScVmac> to, std::size_t length = 3) {
        ScMessage m = message(ScFunction::EncapsulatedNpdu, 4, Octets(length, 0x11));
        m.originating_vmac = from;
        m.destination_vmac = to;
        return m;
    };
    // Two Disconnect-Requests that are not honoured, one for its payload and one for its
    // must-understand option. Both rows expect the link to stay up and no ACK to be left pending.
    ScMessage disconnect_with_payload = message(ScFunction::DisconnectRequest, 3, {1});
    ScMessage disconnect_must = message(ScFunction::DisconnectRequest, 3);
    disconnect_must.destination_options = {ScOption{.option_type = 2, .must_understand = true, .data = {}}};
    using enum ScConnectionState;
    // An NPDU is delivered only while connected, from a real origin, addressed to broadcast or to
    // nobody, and within the length limit. One naming the node's own VMAC is dropped. A NAK ends
    // the link when it answers a heartbeat but not when it answers an NPDU, and a result that
    // cannot be decoded ends it too.
    const Case cases[] = {
        {"NPDU to broadcast", Connected, npdu(peer, sc_broadcast_vmac), Connected, true},
        {"NPDU without destination", Connected, npdu(peer, std::nullopt), Connected, true},
        {"NPDU at the local Max-NPDU-Length", Connected, npdu(peer, std::nullopt, 1497), Connected, true},
        {"NPDU to the own VMAC", Connected, npdu(peer, local), Connected},
        {"NPDU without origin", Connected, npdu(std::nullopt, std::nullopt), Connected},
        {"NPDU from the zero VMAC", Connected, npdu(sc_zero_vmac, std::nullopt), Connected},
        {"NPDU from the broadcast VMAC", Connected, npdu(sc_broadcast_vmac, std::nullopt), Connected},
        {"NPDU too long", Connected, npdu(peer, std::nullopt, 1498), Connected, false,
         "BACnet/SC NPDU (1498 bytes) exceeds local Max-NPDU-Length (1497), dropping"},
        {"NPDU while connecting", Connecting, npdu(peer, std::nullopt), Connecting, false,
         "Ignoring EncapsulatedNpdu in Connecting state"},
        {"NAK for an NPDU", Connected, result(8, {0x01, 0x01, 0, 0, 7, 0, 80}), Connected, false,
         "BACnet/SC BVLC-Result NAK: function=0x1 error_class=7 error_code=80"},
        {"NAK for a heartbeat", Connected, result(8, {0x0A, 0x01, 0, 0, 7, 0, 7}), Disconnected, false,
         "BACnet/SC BVLC-Result NAK: function=0xa error_class=7 error_code=7"},
        {"malformed result", Connected, result(8, {0x0A}), Disconnected, false,
         "Malformed BACnet/SC BVLC-Result: decoding error at offset 0: BVLC-Result payload too short"},
        {"ACK", Connected, result(8, {0x01, 0x00}), Connected},
        {"Disconnect-ACK while disconnecting", Disconnecting, message(ScFunction::DisconnectAck, 5), Disconnected},
        {"Disconnect-ACK while connected", Connected, message(ScFunction::DisconnectAck, 5), Connected},
        {"Disconnect-Request with payload", Connected, disconnect_with_payload, Connected},
        {"Disconnect-Request with must-understand option", Connected, disconnect_must, Connected},
        {"Heartbeat-Request", Connected, message(ScFunction::HeartbeatRequest, 5), Connected},
        {"Connect-Accept", Connected, accept(9), Connected},
        {"unknown function", Connected, message(ScFunction::from_code(0x40), 5), Connected},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::RecordingSink sink;
        ScConnection connection = connected();
        // Overrides the state only; the hub's VMAC and limits stay as the handshake left them.
        connection.state = c.before;
        const auto delivered = connection.handle_received(c.message);
        EXPECT_EQ(connection.state, c.after);
        // Holds for all rows: none of these messages may leave a reply to be sent.
        EXPECT_EQ(connection.pending_reply, std::nullopt);
        ASSERT_EQ(delivered.has_value(), c.delivered);
        if (delivered) {
            EXPECT_EQ(delivered->source_vmac, peer);
            EXPECT_EQ(delivered->npdu, c.message.payload);
            // Equal content is not enough here: the same data pointer shows that delivery does not
            // copy the payload.
            EXPECT_EQ(delivered->npdu.data(), c.message.payload.data());  // shares the buffer
        }
        if (c.event != nullptr) {
            EXPECT_EQ(sink.count(c.event), 1U);
        }
    }
}

// What the node accepts must hold every NPDU a largest APDU travels in: the
// longest header our network layer writes, routed addresses both ways.
TEST(ScConnectionReceive, TheLongestNpduOfTheLargestApduIsDelivered) {
    // Both addresses have 6 octets, as a VMAC has. The header is then version and control (2),
    // network, length and address twice (2 x 9) and the hop count (1), 21 octets in all.
    Npdu routed;
    routed.destination = NpduAddress{.network = 5, .mac = SmallOctets(6, 0x0D)};
    routed.source = NpduAddress{.network = 7, .mac = SmallOctets(6, 0x05)};
    routed.payload = Bytes::copy_from(Octets(largest_max_apdu_length, 0x30));
    ByteBuffer encoded;
    ASSERT_TRUE(encode_npdu(encoded, routed).has_value());
    const Octets longest(encoded.data(), encoded.data() + encoded.size());
    // Ties the constants together: the largest APDU plus the 21 header octets must give exactly
    // the limit. Changing one of them alone fails here.
    EXPECT_EQ(longest.size(), sc_max_npdu_length);

    ScConnection c = connected();
    ScMessage m = message(ScFunction::EncapsulatedNpdu, 4, longest);
    m.originating_vmac = peer;
    const auto delivered = c.handle_received(m);
    ASSERT_TRUE(delivered.has_value());
    EXPECT_EQ(delivered->npdu.size(), longest.size());
}

TEST(ScConnectionReceive, DisconnectRequestLeavesAnAckPending) {
    ScConnection c = connected();
    // An older reply is still waiting, to show that the ACK for the new request replaces it.
    c.pending_reply = message(ScFunction::DisconnectAck, 1);
    c.handle_received(message(ScFunction::DisconnectRequest, 0x4321));
    EXPECT_EQ(c.state, State::Disconnected);
    // The ACK carries the request's ID. `handle_received` only stores it, so it has to be sent
    // after the state is already Disconnected.
    EXPECT_EQ(c.pending_reply, message(ScFunction::DisconnectAck, 0x4321));
}

TEST(ScConnectionDisconnect, NeedsAConnectedHub) {
    // A connection that has merely asked to connect may not build a Disconnect-Request.
    ScConnection connecting(local);
    (void)connecting.build_connect_request();
    auto refused = connecting.build_disconnect_request();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Error::encoding("cannot build DisconnectRequest: connection is not connected"));

    // The state says connected but the hub's address is missing, so the builder checks both and
    // reports which one failed.
    ScConnection no_hub = connected();
    no_hub.hub_vmac.reset();
    EXPECT_EQ(no_hub.build_disconnect_request().error(),
              Error::encoding("cannot build DisconnectRequest: no hub VMAC (not connected)"));

    ScConnection c = connected();
    auto request = c.build_disconnect_request();
    ASSERT_TRUE(request);
    // ID 2 follows the Connect-Request's ID 1. The comparison covers the whole message, so the
    // request carries no payload, address or option.
    EXPECT_EQ(*request, message(ScFunction::DisconnectRequest, 2));
    EXPECT_EQ(c.state, State::Disconnecting);
    c.handle_received(message(ScFunction::DisconnectAck, 2));
    EXPECT_EQ(c.state, State::Disconnected);
}

TEST(ScConnectionSend, EncapsulatesWithDataOptions) {
    ScConnection c = connected();
    const DataAttribute path[]{{.header_data = {}, .must_understand = true, .option_type = 1}};
    // The attribute becomes a data option of the same type with its must-understand flag kept.
    auto m = c.build_encapsulated_npdu_with_data_attributes(sc_broadcast_vmac, Octets{0x01, 0x20}, path);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->message_id, 2);
    // The builder leaves out the node's own address; only the destination is named.
    EXPECT_EQ(m->originating_vmac, std::nullopt);
    EXPECT_EQ(m->destination_vmac, sc_broadcast_vmac);
    EXPECT_EQ(m->data_options, (std::vector<ScOption>{{.option_type = 1, .must_understand = true, .data = {}}}));
    EXPECT_EQ(m->payload.to_vector(), (Octets{0x01, 0x20}));
}

TEST(ScConnectionReset, KeepsOnlyTheIdentity) {
    ScConnection c = connected();
    // Stands for an address taken after a duplicate VMAC. The reset must keep this current one,
    // not the address the connection was built with.
    c.local_vmac = peer;
    c.retry_eligible = false;
    c.pending_reply = message(ScFunction::DisconnectAck, 1);
    c.reset_for_connect_retry();
    ScConnection fresh(peer);
    // Compares the whole connection with a new one, so hub data, pending reply and retry flag are
    // all back at their start values.
    EXPECT_EQ(c, fresh);
}

TEST(ScConnectError, TextsAndIoKinds) {
    // For each kind, the text shown in messages, the name used for debugging, and the error code
    // callers can test without parsing text.
    const struct {
        ScWebSocketErrorKind kind;
        const char* display;
        const char* debug;
        std::errc io;
    } kinds[] = {
        {ScWebSocketErrorKind::InvalidUrl, "invalid-url", "InvalidUrl", std::errc::invalid_argument},
        {ScWebSocketErrorKind::MissingHubHost, "missing-hub-host", "MissingHubHost", std::errc::invalid_argument},
        {ScWebSocketErrorKind::TcpDial, "tcp-dial", "TcpDial", std::errc::connection_refused},
        {ScWebSocketErrorKind::HubSubprotocol, "hub-subprotocol", "HubSubprotocol", std::errc::bad_message},
        {ScWebSocketErrorKind::StreamEnded, "stream-ended", "StreamEnded", std::errc::connection_aborted},
    };
    for (const auto& k : kinds) {
        EXPECT_EQ(to_string(k.kind), k.display);
        EXPECT_EQ(debug_name(k.kind), k.debug);
        const Error e = into_bacnet_error(ScConnectError::websocket(k.kind, "why"));
        const auto* transport = e.as<Error::Transport>();
        ASSERT_NE(transport, nullptr);
        EXPECT_EQ(transport->code, std::make_error_code(k.io)) << k.debug;
        EXPECT_EQ(e.message(), fmt::format("transport error: BACnet/SC WebSocket {} failure: why", k.display));
    }
    const Error mismatch = into_bacnet_error(ScConnectError{ScConnectError::ConnectAcceptMismatch{}});
    EXPECT_EQ(mismatch.as<Error::Transport>()->code, std::make_error_code(std::errc::bad_message));
    // A dial failure maps to connection_refused by default, as in the table above; the code passed
    // in here takes its place.
    const Error dial = into_bacnet_error_with_io_kind(
        ScConnectError::websocket(ScWebSocketErrorKind::TcpDial, "refused"),
        std::make_error_code(std::errc::timed_out));
    EXPECT_EQ(dial.as<Error::Transport>()->code, std::make_error_code(std::errc::timed_out));
    const ScConnectError unknown{ScConnectError::UnexpectedResultAck{ScFunction::from_code(0x2A)}};
    EXPECT_EQ(unknown.message(), "unexpected BACnet/SC BVLC-Result ACK during connect: function=0x2a");
    // An encoding error passes through without being wrapped as a malformed result.
    EXPECT_EQ(malformed_bvlc_result_error(Error::encoding("x")), Error::encoding("x"));
}

TEST(ScHeartbeatTiming, ValidatesTheSettings) {
    // Both ends of the interval range are allowed: 3000 and 300000 pass, 2999 and 300001 do not.
    // The time-out must be strictly longer, so 30000 with 30000 fails while 3000 with 3001 passes.
    // A null `text` marks valid settings.
    const struct {
        std::size_t interval;
        std::size_t timeout;
        const char* text;
    } cases[] = {
        {2999, 60000,
         "BACnet/SC heartbeat interval must be in the configurable Annex AB.6.3 range of 3..300 seconds "
         "(3000..=300000 ms), got 2999 ms"},
        {300001, 600000,
         "BACnet/SC heartbeat interval must be in the configurable Annex AB.6.3 range of 3..300 seconds "
         "(3000..=300000 ms), got 300001 ms"},
        {30000, 30000,
         "BACnet/SC heartbeat disconnect timeout must be greater than the heartbeat interval so a Heartbeat-ACK can "
         "arrive, got interval=30000 ms timeout=30000 ms"},
        {3000, 3001, nullptr},
        {300000, 300001, nullptr},
    };
    for (const auto& c : cases) {
        const Result<void> r = validate_heartbeat_timing_ms(c.interval, c.timeout);
        if (c.text == nullptr) {
            EXPECT_TRUE(r) << c.interval;
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), Error::out_of_range(c.text));
        }
    }
}

TEST(ScHeartbeatRule, SilentHubIsAskedThenDropped) {
    using Tick = ScHeartbeat::Tick;
    // Asks after 30 s of silence and gives up after more than 60 s, both counted from the last
    // sign of life, at first `t0`.
    ScHeartbeat beat(30s, 60s, t0);
    EXPECT_EQ(beat.on_tick(t0), Tick{});
    EXPECT_EQ(beat.on_tick(t0 + 29999ms), Tick{});
    EXPECT_EQ(beat.on_tick(t0 + 30s), (Tick{.send_request = true, .disconnect = false}));
    // The tick only asks for a request; the caller sends it and reports its ID here. Until then
    // nothing is outstanding.
    beat.request_sent(17);
    // Outstanding: no second request; exactly 60 s is not yet dead.
    EXPECT_EQ(beat.on_tick(t0 + 60s), Tick{});
    EXPECT_EQ(beat.on_tick(t0 + 90s), (Tick{.send_request = false, .disconnect = true}));

    // Unexpected ACKs are no life; the matching bare one is.
    ScMessage with_payload = message(ScFunction::HeartbeatAck, 17, {1});
    // The time goes back from 90 s to 50 s, which works because a tick only reports what is due
    // and does not itself end the link.
    EXPECT_FALSE(beat.on_heartbeat_ack(message(ScFunction::HeartbeatAck, 18), t0 + 50s));
    EXPECT_FALSE(beat.on_heartbeat_ack(with_payload, t0 + 50s));
    EXPECT_EQ(beat.outstanding(), 17);
    EXPECT_TRUE(beat.on_heartbeat_ack(message(ScFunction::HeartbeatAck, 17), t0 + 50s));
    EXPECT_EQ(beat.outstanding(), std::nullopt);
    // The same ACK again finds nothing outstanding, so it is refused and does not move the time of
    // last life to 51 s.
    EXPECT_FALSE(beat.on_heartbeat_ack(message(ScFunction::HeartbeatAck, 17), t0 + 51s));
    EXPECT_EQ(beat.on_tick(t0 + 79s), Tick{});  // counted from the ACK

    // Any frame counts as life and settles an outstanding request.
    beat.request_sent(18);
    beat.on_activity(t0 + 100s);
    EXPECT_EQ(beat.outstanding(), std::nullopt);
    // Exactly 30 s after the activity at 100 s, so the request is due again.
    EXPECT_EQ(beat.on_tick(t0 + 130s), (Tick{.send_request = true, .disconnect = false}));

    // A tick that finds the request due and the time-out passed asks for both.
    ScHeartbeat late(30s, 60s, t0);
    EXPECT_EQ(late.on_tick(t0 + 61s), (Tick{.send_request = true, .disconnect = true}));
}

TEST(ScRandom48, SetsTheRandom48Bits) {
    std::vector<ScVmac> drawn;
    for (int i = 0; i < 8; ++i) {
        auto vmac = generate_random48_vmac();
        ASSERT_TRUE(vmac);
        // The low four bits of the first octet are fixed at 0x2 for a Random-48 VMAC; the high
        // four may take any value.
        EXPECT_EQ((*vmac)[0] & 0x0F, 0x02);
        drawn.push_back(*vmac);
    }
    // `unique` only drops equal neighbours, hence the sort. The start of the range it returns then
    // marks the number of distinct addresses. More than one is enough to show that the source is
    // not constant.
    std::ranges::sort(drawn);
    EXPECT_GT(std::ranges::unique(drawn).begin() - drawn.begin(), 1);
}

/// A hub that answers from a script; with the script empty `recv` waits
/// until cancelled. Records what is sent and the published state at that moment.
class ScriptedHub final : public WebSocketPort {
public:
    // Answers in the order `recv` gives them out; an entry may be an error, which stands for a
    // failed receive.
    std::deque<Result<Bytes>> inbound;
    // While set, each send fails with this error and its octets are not added to `sent`.
    std::optional<Error> send_error;
    std::vector<Bytes> sent;
    std::vector<State> state_at_send;
    // Points to a sender local to `run_handshake`, so it may be used only during that call. Null
    // means that no state is recorded.
    const ScStateSender* observed = nullptr;

    boost::asio::awaitable<Result<void>> send(std::span<const std::uint8_t> octets) override {
        // Recorded before the error check, so a failing send leaves its state too.
        if (observed != nullptr) state_at_send.push_back(observed->get());
        if (send_error) co_return fail(*send_error);
        sent.push_back(Bytes::copy_from(octets));
        co_return Result<void>{};
    }
    boost::asio::awaitable<Result<Bytes>> recv() override {
        if (inbound.empty()) {
            // An hour outlasts the handshake time-outs used here. Cancelling the wait throws out
            // of the coroutine, so `front()` below is not reached with an empty script.
            boost::asio::steady_timer never(co_await boost::asio::this_coro::executor, 1h);
            co_await never.async_wait(boost::asio::use_awaitable);
        }
        Result<Bytes> next = std::move(inbound.front());
        inbound.pop_front();
        co_return next;
    }
};

struct HandshakeRun {
    Result<void> outcome;
    State published;
};

// Runs the coroutine to its end on this thread and reads the state published last, so the tests
// can compare it with the connection's own.
HandshakeRun run_handshake(ScriptedHub& hub, ScConnection& connection, std::uint64_t timeout_ms) {
    auto [tx, rx] = runtime::make_watch<State>(State::Disconnected);
    hub.observed = &tx;
    Result<void> outcome = runtime::block_on(perform_handshake(hub, connection, &tx, timeout_ms));
    return {std::move(outcome), tx.get()};
}

TEST(ScPerformHandshake, ConnectsOverTheWebSocket) {
    ScriptedHub hub;
    // 6000 octets exceed the local limit of 5705. This frame and the solicitation after it are
    // skipped, and the handshake reads on until the accept arrives.
    hub.inbound.push_back(Bytes::copy_from(Octets(6000, 0)));
    hub.inbound.push_back(wire(message(ScFunction::AdvertisementSolicitation, 3)));
    hub.inbound.push_back(wire(accept(1)));
    ScConnection connection(local);
    const HandshakeRun run = run_handshake(hub, connection, 10000);
    ASSERT_TRUE(run.outcome) << run.outcome.error().message();
    EXPECT_EQ(run.published, State::Connected);
    // Connecting must be published before the request goes out, so an observer never sees
    // Disconnected while an answer may already be on its way.
    EXPECT_EQ(hub.state_at_send, std::vector<State>{State::Connecting});
    // One frame sent means that the skipped frames were not answered.
    ASSERT_EQ(hub.sent.size(), 1U);
    EXPECT_EQ(decode_sc_message(hub.sent[0])->function, ScFunction::ConnectRequest);
    EXPECT_TRUE(hub.inbound.empty());
    EXPECT_EQ(connection.state, State::Connected);
}

TEST(ScPerformHandshake, FailuresLeaveItDisconnected) {
    {
        SCOPED_TRACE("send fails");
        ScriptedHub hub;
        // The handshake must hand this error back as it is, without turning it into a time-out.
        hub.send_error = into_bacnet_error(ScConnectError::websocket(ScWebSocketErrorKind::Send, "broken pipe"));
        ScConnection connection(local);
        const HandshakeRun run = run_handshake(hub, connection, 10000);
        ASSERT_FALSE(run.outcome);
        EXPECT_EQ(run.outcome.error(), *hub.send_error);
        EXPECT_EQ(run.published, State::Disconnected);
    }
    {
        SCOPED_TRACE("hub stays silent");
        ScriptedHub hub;
        ScConnection connection(local);
        // The script is empty, so `recv` never answers and the 5 ms limit, which runs in real
        // time, has to end the wait.
        const HandshakeRun run = run_handshake(hub, connection, 5);
        ASSERT_FALSE(run.outcome);
        EXPECT_EQ(run.outcome.error(), Error::timeout(5ms));
        EXPECT_EQ(run.published, State::Disconnected);
        EXPECT_EQ(connection.pending_connect_message_id, std::nullopt);
    }
    {
        SCOPED_TRACE("hub refuses");
        ScriptedHub hub;
        // Error code 0x52 is 82, not the duplicate VMAC code 151, so the expected text reports no
        // new address.
        hub.inbound.push_back(wire(result(1, {0x06, 0x01, 0x00, 0x00, 0x07, 0x00, 0x52})));
        ScConnection connection(local);
        const HandshakeRun run = run_handshake(hub, connection, 10000);
        ASSERT_FALSE(run.outcome);
        EXPECT_EQ(run.outcome.error().message(),
                  "transport error: BACnet/SC BVLC-Result NAK during connect: function=0x6 error_class=7 "
                  "error_code=82 details=");
        EXPECT_EQ(run.published, State::Disconnected);
    }
}

}  // namespace
}  // namespace bacnet::sc_connection_test
