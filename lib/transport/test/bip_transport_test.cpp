/*
 * Runs BipTransport on loopback sockets and checks what it delivers, answers, logs and drops. Most
 * tests start a port through StartedBip and send it frames from a second port or from a RawPeer,
 * which can also send malformed ones. Results are read from the port's NPDU receiver, from the
 * peer's socket and from the log events that a RecordingSink collects; the sink is created before
 * the ports so that it sees their start as well. Delivery is asynchronous, so expected events are
 * awaited with a time limit and silence is checked after a short wait. The refresh period and
 * destination tests call plain functions and need no socket.
 */
#include "bacnet/transport/bip_transport.hpp"

#include "bip_test_support.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

namespace bacnet::bip_transport_test {
namespace {

using namespace std::chrono_literals;
using test::bip_mac;
using test::bvll;
using test::Octets;
using test::RawPeer;
using test::receive_within;
using test::run;
using test::StartedBip;
namespace ip = boost::asio::ip;

// For tests that don't need to tell one NPDU from another; marked_npdu() puts a fifth octet behind
// the same four.
const Octets npdu{0x01, 0x00, 0x10, 0x08};

// The marker is the last octet, so a test can tell which of several datagrams arrived, whatever
// their order.
Octets marked_npdu(std::uint8_t marker) { return {0x01, 0x00, 0x10, 0x08, marker}; }

void append(Octets& to, const Octets& tail) { to.insert(to.end(), tail.begin(), tail.end()); }

// Skips NPDUs until the one carrying `marker` arrives; bounded in count and time.
std::optional<ReceivedNpdu> receive_marked(const NpduReceiver& npdus, std::uint8_t marker, int max_skipped = 300) {
    // The default looks at up to 301 frames. The 2 seconds apply to each wait, not to the whole
    // call, and the first wait that times out ends the search.
    for (int i = 0; i <= max_skipped; ++i) {
        auto frame = receive_within(npdus, 2s);
        if (!frame) return std::nullopt;
        // Compares the whole NPDU, so a random frame that merely ends in the marker octet is not
        // taken for it.
        if (frame->npdu.to_vector() == marked_npdu(marker)) return frame;
    }
    return std::nullopt;
}

TEST(BipTransport, TwoPortsExchangeNpdusOverUdp) {
    test::RecordingSink sink;
    // Held in optionals so that the test can stop both ports with reset() while the sink is still
    // there to be examined.
    std::optional<StartedBip> a_port(std::in_place);
    std::optional<StartedBip> b_port(std::in_place);
    StartedBip& a = *a_port;
    StartedBip& b = *b_port;
    ASSERT_TRUE(a.npdus && b.npdus);
    ASSERT_NE(a.udp_port(), b.udp_port());
    EXPECT_EQ(test::octets(a.port.local_mac()), bip_mac("127.0.0.1", a.udp_port()));

    const SmallOctets to_b = b.port.local_mac();
    // Attributes given to the send must not turn up at the receiver, where data_attributes is
    // expected to be empty.
    const std::vector<DataAttribute> ignored{{{1}, true, 3}};
    ASSERT_TRUE(run(a.port.send_unicast_with_data_attributes(marked_npdu(1), to_b, ignored)));
    auto at_b = receive_within(b.npdus);
    ASSERT_TRUE(at_b);
    EXPECT_EQ(at_b->npdu.to_vector(), marked_npdu(1));
    EXPECT_EQ(at_b->source_mac, a.port.local_mac());
    EXPECT_FALSE(at_b->is_broadcast);
    EXPECT_TRUE(at_b->data_attributes.empty());
    EXPECT_FALSE(at_b->reply.has_value());

    // Answers to the MAC exactly as it was received, which shows that source_mac can serve as a
    // destination without conversion.
    ASSERT_TRUE(run(b.port.send_unicast(marked_npdu(2), at_b->source_mac)));
    auto at_a = receive_within(a.npdus);
    ASSERT_TRUE(at_a);
    EXPECT_EQ(at_a->npdu.to_vector(), marked_npdu(2));
    EXPECT_EQ(at_a->source_mac, b.port.local_mac());

    // Stopping ends the receive tasks quietly.
    a_port.reset();
    b_port.reset();
    EXPECT_EQ(sink.count("UDP recv error"), 0u);
}

TEST(BipTransport, APortBoundToOneAddressSendsFromIt) {
    // 127.0.0.1 is what the system would choose for a loopback destination;
    // the port bound to 127.0.0.2 must send from its own address, or the
    // answers would come back to an address it ignores.
    StartedBip bound("127.0.0.2");
    StartedBip other;
    ASSERT_TRUE(bound.npdus && other.npdus);
    ASSERT_TRUE(run(bound.port.send_unicast(marked_npdu(1), other.port.local_mac())));
    auto at_other = receive_within(other.npdus);
    ASSERT_TRUE(at_other);
    EXPECT_EQ(test::octets(at_other->source_mac), bip_mac("127.0.0.2", bound.udp_port()));

    // The answer goes to the address learnt from the datagram, so it arrives only if that address
    // is the one the first port listens on.
    ASSERT_TRUE(run(other.port.send_unicast(marked_npdu(2), at_other->source_mac)));
    auto answer = receive_within(bound.npdus);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->npdu.to_vector(), marked_npdu(2));
}

TEST(BipTransport, PortsSharingAUdpPortGetTheirOwnUnicastsAndEveryBroadcast) {
    test::RecordingSink sink;
    // Same UDP port, different local addresses: each gets the unicasts sent
    // to it (not only the last one bound), b hears a's broadcasts, and a
    // recognises its own looped-back copy.
    StartedBip a("127.0.0.1");
    // Takes over the number the system chose for a, so a has to be started first.
    StartedBip b("127.0.0.2", a.udp_port());
    ASSERT_TRUE(a.npdus && b.npdus);
    EXPECT_TRUE(a.port.is_broadcast_mac(bip_mac("127.255.255.255", a.udp_port())));

    ASSERT_TRUE(run(a.port.send_broadcast(marked_npdu(7))));
    auto heard = receive_within(b.npdus);
    ASSERT_TRUE(heard);
    EXPECT_EQ(heard->npdu.to_vector(), marked_npdu(7));
    EXPECT_TRUE(heard->is_broadcast);
    EXPECT_EQ(heard->source_mac, a.port.local_mac());

    // A missing frame can only be shown by waiting: the pause gives the looped-back copy time to
    // arrive before the queue is checked.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(a.npdus.try_receive().has_value()) << "a port must drop its own broadcast";
    EXPECT_EQ(sink.count("Dropping BVLL/IP destination mismatch"), 0u);

    // Unicasts are tried in both directions, because sending only to b would also pass if the last
    // socket bound took them all.
    ASSERT_TRUE(run(b.port.send_unicast(marked_npdu(8), a.port.local_mac())));
    auto at_a = receive_within(a.npdus);
    ASSERT_TRUE(at_a);
    EXPECT_EQ(at_a->npdu.to_vector(), marked_npdu(8));
    EXPECT_FALSE(at_a->is_broadcast);
    ASSERT_TRUE(run(a.port.send_unicast(marked_npdu(9), b.port.local_mac())));
    auto at_b = receive_within(b.npdus);
    ASSERT_TRUE(at_b);
    EXPECT_EQ(at_b->npdu.to_vector(), marked_npdu(9));
    EXPECT_EQ(at_b->source_mac, a.port.local_mac());
}

// Each socket a port reads asks for more receive buffer than the system's
// default, so that a burst of datagrams waits there rather than being
// dropped while the receive task is busy.
TEST(BipTransport, EverySocketItReadsHasALargerReceiveBuffer) {
    // The buffer sizes are logged while the port starts, so the sink must exist before it.
    test::RecordingSink sink;
    StartedBip bound("127.0.0.2");
    const auto granted = sink.with_message("UDP receive buffer");
    ASSERT_EQ(granted.size(), 3u) << "the unicast socket and the sockets on 127.255.255.255 and 255.255.255.255";
    // The field is text and has to be converted. The comparison is strict: a host that grants no
    // more than its default fails the test.
    for (const auto& event : granted) EXPECT_GT(std::stol(event.field("granted")), test::system_receive_buffer());
}

TEST(BipTransport, TableFunctionsAreRefusedWithTheirNak) {
    StartedBip port;
    RawPeer peer;
    const std::uint16_t to = port.udp_port();
    struct Row {
        Octets request;
        Octets answer;
    };
    // Each refusal is a six-octet BVLC-Result, function 00, with the code in its last two octets.
    // The codes don't simply follow the function number: function 02 is refused with 0020, but 05
    // with 0030 and 09 with 0060.
    const Row rows[] = {
        {bvll(0x01, {}), {0x81, 0x00, 0x00, 0x06, 0x00, 0x10}},
        {bvll(0x02, {}), {0x81, 0x00, 0x00, 0x06, 0x00, 0x20}},
        {{0x81, 0x05, 0x00, 0x06, 0x00, 0x3C}, {0x81, 0x00, 0x00, 0x06, 0x00, 0x30}},
        {bvll(0x06, {}), {0x81, 0x00, 0x00, 0x06, 0x00, 0x40}},
        {bvll(0x08, bip_mac("127.0.0.9", 47808)), {0x81, 0x00, 0x00, 0x06, 0x00, 0x50}},
        {bvll(0x09, npdu), {0x81, 0x00, 0x00, 0x06, 0x00, 0x60}},
    };
    for (const Row& row : rows) {
        // One request at a time, so that the next datagram the peer reads is the answer to this
        // row.
        peer.send_to(row.request, "127.0.0.1", to);
        EXPECT_EQ(peer.receive(), row.answer) << "request function " << int(row.request[1]);
    }
    // The request with function 09 carries a complete NPDU; refusing it also means not delivering
    // that NPDU.
    EXPECT_FALSE(port.npdus.try_receive().has_value());
}

TEST(BipTransport, AnswersWithoutPendingRequestAreLoggedNotReplied) {
    test::RecordingSink sink;
    StartedBip port;
    RawPeer peer;
    struct Row {
        Octets frame;
        const char* event;
        log::Level level;
    };
    // The result code decides the message and the level: 0030 and 0060 have error messages of
    // their own, while 0040 falls to the general NAK warning. A result with a single octet is
    // reported as malformed instead of being read as a code.
    const Row rows[] = {
        {bvll(0x00, {0x00, 0x00}), "Received BVLC-Result: successful", log::Level::debug},
        {bvll(0x00, {0x00, 0x30}), "BVLC-Result NAK: foreign device registration rejected by BBMD", log::Level::error},
        {bvll(0x00, {0x00, 0x60}),
         "BVLC-Result NAK: broadcast distribution rejected - foreign device registration may have failed or expired",
         log::Level::error},
        {bvll(0x00, {0x00, 0x40}), "Received BVLC-Result NAK", log::Level::warn},
        {bvll(0x00, {0x00}), "Received malformed BVLC-Result", log::Level::warn},
        {bvll(0x03, {}), "Received Read-BDT-ACK with no pending request", log::Level::debug},
        {bvll(0x07, {}), "Received Read-FDT-ACK with no pending request", log::Level::debug},
        {bvll(0x0C, {}), "Unknown BVLC function", log::Level::debug},
        {bvll(0x20, {}), "Unknown BVLC function", log::Level::debug},
    };
    for (const Row& row : rows) {
        peer.send_to(row.frame, "127.0.0.1", port.udp_port());
        // Waiting here keeps the log in row order. It has to be an ASSERT, since back() on an
        // empty list would be undefined.
        ASSERT_TRUE(sink.wait_for(row.event)) << row.event;
        EXPECT_EQ(sink.with_message(row.event).back().level, row.level) << row.event;
    }
    // Code 0040 is logged by its name, not as a number.
    EXPECT_EQ(sink.with_message("Received BVLC-Result NAK")[0].field("code"), "READ_FOREIGN_DEVICE_TABLE_NAK");
    // The last two rows share one message, so for the second of them wait_for() can be satisfied
    // by the first one's event. Waiting for a count of 2 makes index 1 below valid; that event
    // belongs to function 0x20, logged as 32.
    ASSERT_TRUE(test::eventually([&] { return sink.count("Unknown BVLC function") == 2; }));
    EXPECT_EQ(sink.with_message("Unknown BVLC function")[1].field("function"), "32");
    // Covers all the rows at once: an answer to any of them would be waiting in the peer's socket
    // by now.
    EXPECT_FALSE(peer.receive(100ms).has_value()) << "none of these is answered";
    for (const auto& e : sink.with_message("Received BVLC-Result: successful")) {
        EXPECT_EQ(e.target, "bacnet_transport::bip");
    }
}

TEST(BipTransport, DropsDatagramsThatDoNotFitTheirDestination) {
    test::RecordingSink sink;
    StartedBip port;
    RawPeer peer;
    const std::uint16_t to = port.udp_port();

    peer.send_to(bvll(0x0A, marked_npdu(1)), "127.0.0.2", to);        // another local address: never reaches it
    peer.send_to(bvll(0x0A, marked_npdu(2)), "127.255.255.255", to);  // unicast function, broadcast destination
    peer.send_to(bvll(0x0B, marked_npdu(3)), "127.0.0.1", to);        // broadcast function, unicast destination
    // Too large for the port: the checks below expect a report of a truncated payload, not an
    // attempt to decode the part that fitted.
    peer.send_to(Octets(2049, 0x81), "127.0.0.1", to);
    // A wrong type octet in an otherwise complete header; this is the single decode failure
    // counted at the end.
    peer.send_to({0x82, 0x0A, 0x00, 0x04}, "127.0.0.1", to);
    // A Forwarded-NPDU names its originator in front of the NPDU. Here that is the port itself, so
    // delivering it would hand the port its own broadcast.
    Octets own_origin = test::octets(port.port.local_mac());
    append(own_origin, marked_npdu(4));
    peer.send_to(bvll(0x04, own_origin), "127.0.0.1", to);  // forwarded back to its origin

    // The frames to be accepted are sent last. Once they have come out of the queue, the bad ones
    // sent earlier to the same sockets have been read too, so the log can be counted without
    // another wait.
    peer.send_to(bvll(0x0A, marked_npdu(5)), "127.0.0.1", to);
    // The originator differs from the peer that sends the frame, to show that source_mac is taken
    // from inside the frame and not from the UDP sender.
    Octets forwarded = bip_mac("10.1.2.3", 47808);
    append(forwarded, marked_npdu(6));
    peer.send_to(bvll(0x04, forwarded), "127.0.0.1", to);
    peer.send_to(bvll(0x0B, marked_npdu(8)), "127.255.255.255", to);

    // Unicasts and broadcasts come in on different sockets, so in either order.
    std::map<std::uint8_t, ReceivedNpdu> received;
    for (int i = 0; i < 3; ++i) {
        auto frame = receive_within(port.npdus);
        ASSERT_TRUE(frame);
        const std::uint8_t marker = frame->npdu.to_vector().back();
        // emplace() keeps the first entry for a marker, so a frame delivered twice leaves fewer
        // than three entries and fails the size check.
        received.emplace(marker, std::move(*frame));
    }
    ASSERT_EQ(received.size(), 3u);
    // Guards the at() calls below, which would throw for a missing marker.
    ASSERT_TRUE(received.contains(5) && received.contains(6) && received.contains(8));
    const ReceivedNpdu* unicast = &received.at(5);
    const ReceivedNpdu* relayed = &received.at(6);
    const ReceivedNpdu* broadcast = &received.at(8);
    EXPECT_EQ(unicast->npdu.to_vector(), marked_npdu(5));
    EXPECT_FALSE(unicast->is_broadcast);
    EXPECT_EQ(test::octets(unicast->source_mac), bip_mac("127.0.0.1", peer.port()));
    EXPECT_EQ(relayed->npdu.to_vector(), marked_npdu(6));
    EXPECT_TRUE(relayed->is_broadcast);
    EXPECT_EQ(test::octets(relayed->source_mac), bip_mac("10.1.2.3", 47808));
    EXPECT_EQ(broadcast->npdu.to_vector(), marked_npdu(8));
    EXPECT_TRUE(broadcast->is_broadcast);
    EXPECT_FALSE(port.npdus.try_receive().has_value());

    const auto mismatches = sink.with_message("Dropping BVLL/IP destination mismatch");
    ASSERT_EQ(mismatches.size(), 2u);
    // The two datagrams come in on different sockets and may be logged in either order, hence a
    // set instead of a list.
    std::set<std::pair<std::string, std::string>> dropped;
    for (const auto& m : mismatches) dropped.emplace(m.field("function"), m.field("destination"));
    const std::set<std::pair<std::string, std::string>> expected{
        {"ORIGINAL_UNICAST_NPDU", "127.255.255.255"},
        {"ORIGINAL_BROADCAST_NPDU", "127.0.0.1"}};
    EXPECT_EQ(dropped, expected);
    const auto oversized = sink.with_message("Dropping UDP datagram with invalid destination metadata");
    ASSERT_EQ(oversized.size(), 1u);
    // Looks for a part of the text only, so that wording around it may differ.
    EXPECT_NE(oversized[0].field("error").find("truncated UDP payload or packet metadata"), std::string::npos);
    EXPECT_EQ(sink.count("Failed to decode BVLL frame"), 1u);
}

TEST(BipTransport, SurvivesAFloodOfRandomAndTruncatedDatagrams) {
    StartedBip a;
    StartedBip b;
    RawPeer peer;
    // The fixed seed gives the same datagrams on each run, so a failure can be repeated.
    std::mt19937 random(20240601);
    const Octets whole = bvll(0x0A, marked_npdu(0));
    for (int i = 0; i < 1500; ++i) {
        Octets datagram;
        if (i % 3 == 0) {
            // Every third datagram is a cut-off valid frame. The whole frame has 9 octets and the
            // remainder is 0 to 8, so at least one octet is missing and the datagram may even be
            // empty.
            datagram.assign(whole.begin(), whole.begin() + static_cast<long>(random() % whole.size()));
        } else {
            // From 0 to 63 random octets.
            datagram.resize(random() % 64);
            for (auto& octet : datagram) octet = static_cast<std::uint8_t>(random());
            if (i % 3 == 1 && datagram.size() >= 2) datagram[0] = 0x81;  // past the type check, into the rest
        }
        // Only b is flooded; a stays out of it and serves as the partner that checks b afterwards.
        peer.send_to(datagram, "127.0.0.1", b.udp_port());
        // Let the reader keep up so the socket buffer does not hide the flood.
        if (i % 100 == 99) std::this_thread::sleep_for(5ms);
    }

    // The exchange may race the tail of the flood; retry a bounded number of times.
    std::optional<ReceivedNpdu> at_b;
    for (int attempt = 0; attempt < 20 && !at_b; ++attempt) {
        ASSERT_TRUE(run(a.port.send_unicast(marked_npdu(42), b.port.local_mac())));
        // Some random datagrams may decode as valid NPDUs and still be queued ahead of the marked
        // one, so they are skipped instead of failing the test.
        at_b = receive_marked(b.npdus, 42);
    }
    ASSERT_TRUE(at_b) << "the port stopped receiving after the flood";
    // The port must still be able to send after the flood, not only receive.
    ASSERT_TRUE(run(b.port.send_unicast(marked_npdu(43), a.port.local_mac())));
    EXPECT_TRUE(receive_marked(a.npdus, 43));
}

TEST(BipTransport, FullQueueDropsWithAWarningByFrameKind) {
    test::RecordingSink sink;
    StartedBip port;
    RawPeer peer;
    const std::uint16_t to = port.udp_port();
    // Reads the size from the channel on each call, since the receive task fills it while the test
    // runs.
    const auto queued = [&] { return port.npdus.channel()->size(); };
    // The kernel may drop a burst; top up until the queue is full.
    for (int round = 0; round < 20 && queued() < BipTransport::queue_capacity; ++round) {
        // Sends only the shortfall, because a surplus frame would already log the unicast warning
        // that the test looks for below.
        const std::size_t missing = BipTransport::queue_capacity - queued();
        for (std::size_t i = 0; i < missing; ++i) peer.send_to(bvll(0x0A, marked_npdu(1)), "127.0.0.1", to);
        // The result is ignored on purpose: a timeout just leads to another round, and the ASSERT
        // after the loop decides.
        test::eventually([&] { return queued() == BipTransport::queue_capacity; }, 500ms);
    }
    ASSERT_EQ(queued(), BipTransport::queue_capacity);

    Octets forwarded = bip_mac("10.1.2.3", 47808);
    forwarded.insert(forwarded.end(), npdu.begin(), npdu.end());
    // With the queue full, one frame of each kind is sent: unicast, broadcast and forwarded. Each
    // kind has a warning text of its own, so one warning can't stand in for another.
    peer.send_to(bvll(0x0A, npdu), "127.0.0.1", to);
    peer.send_to(bvll(0x0B, npdu), "127.255.255.255", to);
    peer.send_to(bvll(0x04, forwarded), "127.0.0.1", to);
    for (const char* warning : {"BIP: NPDU channel full, dropping incoming unicast frame",
                                "BIP: NPDU channel full, dropping incoming broadcast frame",
                                "BIP: NPDU channel full, dropping forwarded frame"}) {
        EXPECT_TRUE(sink.wait_for(warning)) << warning;
        // The EXPECT above does not end the test, so index 0 needs its own guard.
        if (sink.count(warning) > 0) {
            EXPECT_EQ(sink.with_message(warning)[0].level, log::Level::warn);
        }
    }

    // Empties the queue completely. The next frame must then be the one with marker 9, which shows
    // both that the port still receives and that none of the dropped frames was queued late.
    for (std::size_t i = 0; i < BipTransport::queue_capacity; ++i) ASSERT_TRUE(port.npdus.try_receive());
    peer.send_to(bvll(0x0A, marked_npdu(9)), "127.0.0.1", to);
    auto next = receive_within(port.npdus);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->npdu.to_vector(), marked_npdu(9));
}

TEST(BipTransport, ForeignDeviceRegistersAndBroadcastsThroughItsBbmd) {
    test::RecordingSink sink;
    // Created before the port, because its UDP port number goes into the registration that the
    // port sends when it starts.
    RawPeer bbmd;
    StartedBip port("127.0.0.1", 0, "127.255.255.255",
                    ForeignDeviceRegistration{ip::make_address_v4("127.0.0.1"), bbmd.port(), 60});
    // The last two octets are the time to live, high octet first: 60 is 00 3C.
    EXPECT_EQ(bbmd.receive(), (Octets{0x81, 0x05, 0x00, 0x06, 0x00, 0x3C}));
    const auto sent = sink.with_message("Sent Register-Foreign-Device");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].field("bbmd"), "127.0.0.1:" + std::to_string(bbmd.port()));
    EXPECT_EQ(sent[0].field("ttl"), "60");

    // A foreign device hands its broadcast to the BBMD as function 09, with the NPDU unchanged
    // behind the header.
    ASSERT_TRUE(run(port.port.send_broadcast(npdu)));
    EXPECT_EQ(bbmd.receive(), bvll(0x09, npdu));

    // A refusal is logged; the port carries on as a foreign device.
    bbmd.send_to({0x81, 0x00, 0x00, 0x06, 0x00, 0x30}, "127.0.0.1", port.udp_port());
    EXPECT_TRUE(sink.wait_for("BVLC-Result NAK: foreign device registration rejected by BBMD"));
    // Sent only after the refusal has been logged, so this broadcast surely meets the port in the
    // state after the NAK.
    ASSERT_TRUE(run(port.port.send_broadcast(npdu)));
    EXPECT_EQ(bbmd.receive(), bvll(0x09, npdu));
}

TEST(BipTransport, RefreshPeriodIsHalfTheTimeToLiveButAtLeast30Seconds) {
    // The halving rounds down: 61 gives 30, and 62 with 31 is the first value above the floor.
    // Zero still gives 30, so the period never becomes zero, and 65535 gives 32767.
    const std::pair<std::uint16_t, int> cases[] = {{0, 30}, {60, 30}, {61, 30}, {62, 31}, {600, 300}, {65535, 32767}};
    for (const auto& [ttl, seconds] : cases) {
        EXPECT_EQ(BipTransport::foreign_device_refresh_period(ttl), std::chrono::seconds(seconds)) << ttl;
    }
}

TEST(BipTransport, StartRefusesAnAddressThisHostDoesNotHave) {
    BipTransport port(ip::make_address_v4("192.0.2.77"), 0, ip::make_address_v4("192.0.2.255"));
    auto started = run(port.start());
    ASSERT_FALSE(started);
    const auto* transport = started.error().as<Error::Transport>();
    ASSERT_NE(transport, nullptr);
    EXPECT_EQ(transport->code, std::errc::address_not_available);
    // After a failed start the port behaves as if it had never been started: sending is refused
    // with the same error.
    EXPECT_TRUE(test::fails_with(run(port.send_broadcast(npdu)), test::not_started()));
}

TEST(BipTransport, DestinationFitsTheFunction) {
    const auto local = ip::make_address_v4("10.0.0.5");
    const auto broadcast = ip::make_address_v4("10.0.0.255");
    // The addresses at which a wildcard port may be reached. The multicast entry is there to show
    // that being listed is not enough.
    const std::vector<ip::address_v4> ingress{ip::make_address_v4("10.0.0.5"), ip::make_address_v4("127.0.0.1"),
                                              ip::make_address_v4("224.0.0.1")};
    const auto unicast = BvlcFunction::ORIGINAL_UNICAST_NPDU;
    const auto bcast = BvlcFunction::ORIGINAL_BROADCAST_NPDU;
    const auto forwarded = BvlcFunction::FORWARDED_NPDU;
    struct Case {
        BvlcFunction function;
        std::optional<ip::address> destination;
        bool wildcard;
        bool fits;
    };
    const auto at = [](const char* text) { return std::optional<ip::address>(ip::make_address(text)); };
    const Case cases[] = {
        {unicast, at("10.0.0.5"), false, true},
        {unicast, at("127.0.0.1"), false, false},
        {unicast, at("127.0.0.1"), true, true},
        {unicast, at("10.0.0.9"), true, false},
        {unicast, at("10.0.0.255"), true, false},
        {unicast, at("255.255.255.255"), true, false},
        {unicast, at("224.0.0.1"), true, false},
        {bcast, at("10.0.0.255"), false, true},
        {bcast, at("255.255.255.255"), true, true},
        {bcast, at("10.0.0.5"), false, false},
        {forwarded, at("10.0.0.5"), false, true},
        {forwarded, at("10.0.0.255"), false, true},
        {forwarded, at("10.0.0.6"), false, false},
        {BvlcFunction::REGISTER_FOREIGN_DEVICE, at("10.0.0.255"), false, false},
        {unicast, std::nullopt, false, false},
        {unicast, at("::1"), true, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(original_destination_matches(c.function, c.destination, local, broadcast, ingress, c.wildcard),
                  c.fits)
            << to_debug(c.function) << " to " << (c.destination ? c.destination->to_string() : "none")
            << (c.wildcard ? " (wildcard)" : "");
    }
}

}  // namespace
}  // namespace bacnet::bip_transport_test
