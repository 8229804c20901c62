/*
 * Tests how AnyTransport maps one common interface onto its datalinks, and how a loopback pair
 * carries NPDUs. For MS/TP, SC and B/IPv6 it wraps recording ports that do no I/O and write what
 * reaches them into a Calls held by the test, which tells a MAC refused early from one passed on.
 * B/IP and loopback are the real transports, so starting, stopping, receiving and queue limits are
 * tested on them. The ports keep a reference to Calls, so a test declares it before the transport
 * that owns the port.
 */
#include "bacnet/transport/any_transport.hpp"

#include "transport_test_support.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace bacnet {
namespace {

using namespace std::chrono_literals;
using test::fails_with;
using test::run;
using Octets = std::vector<std::uint8_t>;
namespace ip = boost::asio::ip;

// Records what AnyTransport hands the ports, to show which checks it makes
// before them and what it passes on.
struct Calls {
    // The MS/TP port stores its station as a single octet; the B/IPv6 port stores a broadcast with
    // an empty destination, which sets it apart from a unicast.
    std::vector<std::pair<Octets, Octets>> sends;  // (destination, npdu)
    // Filled by the SC node alone, once per send, so there an index here matches the same index in
    // `sends`. The other ports' send methods take no attributes.
    std::vector<std::vector<DataAttribute>> attributes;
    int aborts = 0;
    int stops = 0;
    // Read through the reference at each call, so a test can change it after the node has moved
    // into its transport.
    std::uint16_t sc_max_apdu = 1476;
};

class RecordingMstp final : public MstpPort {
public:
    explicit RecordingMstp(Calls& calls) : calls_(calls) {}
    boost::asio::awaitable<Result<NpduReceiver>> start() override { co_return NpduReceiver{}; }
    boost::asio::awaitable<Result<void>> stop() override { co_return Result<void>{}; }
    // There is no broadcast flag here: a broadcast can show only as a station number, which the
    // MS/TP test expects to be 0xFF.
    boost::asio::awaitable<Result<void>> queue_npdu(std::uint8_t station, Bytes npdu) override {
        calls_.sends.emplace_back(Octets{station}, npdu.to_vector());
        co_return Result<void>{};
    }
    // Comes back from the transport as a local MAC of one octet, {7}.
    std::uint8_t this_station() const override { return 7; }
    void abort_receive_task_and_release_state() override { ++calls_.aborts; }

private:
    Calls& calls_;
};

class RecordingScNode final : public ScNodePort {
public:
    explicit RecordingScNode(Calls& calls) : calls_(calls) {}
    boost::asio::awaitable<Result<NpduReceiver>> start() override { co_return NpduReceiver{}; }
    // The node's stop, which says goodbye to the hub.
    boost::asio::awaitable<Result<void>> stop() override {
        ++calls_.stops;
        co_return Result<void>{};
    }
    boost::asio::awaitable<Result<void>> send_unicast_inner(std::span<const std::uint8_t> npdu,
                                                            std::span<const std::uint8_t> vmac,
                                                            std::span<const DataAttribute> attributes) override {
        // The spans belong to the caller, so the octets are copied to be compared after the send
        // has ended.
        calls_.sends.emplace_back(Octets(vmac.begin(), vmac.end()), Octets(npdu.begin(), npdu.end()));
        calls_.attributes.emplace_back(attributes.begin(), attributes.end());
        co_return Result<void>{};
    }
    SmallOctets local_mac() const override { return SmallOctets{1, 2, 3, 4, 5, 6}; }
    std::uint16_t effective_max_apdu_length() const override { return calls_.sc_max_apdu; }
    // The one abort hook of the node, counted for abort() and stop_silently() alike. The two empty
    // handles say that no background task is left to wait for.
    std::pair<std::optional<runtime::TaskHandle>, std::optional<runtime::TaskHandle>>
    abort_background_task_and_drop_sockets() override {
        ++calls_.aborts;
        return {};
    }

private:
    Calls& calls_;
};

class RecordingBip6 final : public Bip6Port {
public:
    explicit RecordingBip6(Calls& calls) : calls_(calls) {}
    boost::asio::awaitable<Result<NpduReceiver>> start() override { co_return NpduReceiver{}; }
    boost::asio::awaitable<Result<void>> stop() override { co_return Result<void>{}; }
    boost::asio::awaitable<Result<void>> send_unicast(std::span<const std::uint8_t> npdu,
                                                      std::span<const std::uint8_t> mac) override {
        calls_.sends.emplace_back(Octets(mac.begin(), mac.end()), Octets(npdu.begin(), npdu.end()));
        co_return Result<void>{};
    }
    boost::asio::awaitable<Result<void>> send_broadcast(std::span<const std::uint8_t> npdu) override {
        // The empty destination marks that this method was called, rather than send_unicast with
        // some broadcast address.
        calls_.sends.emplace_back(Octets{}, Octets(npdu.begin(), npdu.end()));
        co_return Result<void>{};
    }
    SmallOctets local_mac() const override { return SmallOctets(18, 0x11); }
    // Looser than a real rule on purpose of the test: 18 octets of 0x22 count as broadcast, so a
    // true answer from the transport shows that it asked the port.
    bool is_broadcast_mac(std::span<const std::uint8_t> mac) const override { return mac.size() == 18; }
    void abort() override { ++calls_.aborts; }

private:
    Calls& calls_;
};

const Octets npdu{0x01, 0x00, 0x10, 0x08};
// The two entries differ in each value and the second has no octets, so a lost, swapped or altered
// entry fails the comparison.
const std::vector<DataAttribute> two_attributes{{{0xAA}, true, 31}, {{}, false, 1}};

// Port 0 leaves the choice to the system at start, so a test needs no particular port to be free.
AnyTransport bip_on_loopback() {
    return AnyTransport(BipTransport(ip::make_address_v4("127.0.0.1"), 0, ip::make_address_v4("127.255.255.255")));
}

TEST(AnyTransport, MstpChecksTheMacBeforeThePortAndQueuesByStation) {
    Calls calls;
    AnyTransport transport(std::make_unique<RecordingMstp>(calls));
    EXPECT_EQ(transport.datalink(), Datalink::mstp);

    // Lengths 2 and 0 lie on either side of the one valid length. The empty `sends` below proves
    // that the refusal came before the port was called.
    EXPECT_TRUE(test::is_error<Error::Encoding>(run(transport.send_unicast(npdu, Octets{1, 2})),
                                                "MS/TP MAC must be 1 byte, got 2"));
    EXPECT_TRUE(test::is_error<Error::Encoding>(run(transport.send_unicast(npdu, Octets{})),
                                                "MS/TP MAC must be 1 byte, got 0"));
    EXPECT_TRUE(calls.sends.empty());

    // The attributes have no way into queue_npdu, yet the send must succeed without them.
    ASSERT_TRUE(run(transport.send_unicast_with_data_attributes(npdu, Octets{0x21}, two_attributes)));
    ASSERT_TRUE(run(transport.send_broadcast(npdu)));
    ASSERT_EQ(calls.sends.size(), 2u);
    EXPECT_EQ(calls.sends[0], std::pair(Octets{0x21}, npdu));
    EXPECT_EQ(calls.sends[1], std::pair(Octets{0xFF}, npdu));
    EXPECT_EQ(transport.local_mac(), SmallOctets{7});

    transport.abort();
    EXPECT_EQ(calls.aborts, 1);
}

TEST(AnyTransport, ScSendsBroadcastsToTheBroadcastVmacWithTheirAttributes) {
    Calls calls;
    AnyTransport transport(std::make_unique<RecordingScNode>(calls));
    ASSERT_TRUE(run(transport.send_broadcast_with_data_attributes(npdu, two_attributes)));
    ASSERT_TRUE(run(transport.send_unicast(npdu, Octets{9, 9, 9, 9, 9, 9})));
    ASSERT_EQ(calls.sends.size(), 2u);
    // The node has no broadcast method of its own: the transport turns a broadcast into a unicast
    // to six octets of 0xFF.
    EXPECT_EQ(calls.sends[0], std::pair(Octets(6, 0xFF), npdu));
    EXPECT_EQ(calls.attributes[0], two_attributes);
    EXPECT_EQ(calls.sends[1].first, (Octets{9, 9, 9, 9, 9, 9}));
    // A plain send still hands the node an attribute list, an empty one.
    EXPECT_TRUE(calls.attributes[1].empty());
    EXPECT_EQ(transport.local_mac(), (SmallOctets{1, 2, 3, 4, 5, 6}));
    transport.abort();
    EXPECT_EQ(calls.aborts, 1);
}

TEST(AnyTransport, OnlyTheStopOfAScNodeSaysGoodbye) {
    Calls calls;
    AnyTransport transport(std::make_unique<RecordingScNode>(calls));
    // Goes through the abort hook instead of the node's stop(), hence one abort and no stop.
    ASSERT_TRUE(run(transport.stop_silently()));
    EXPECT_EQ(calls.stops, 0);
    EXPECT_EQ(calls.aborts, 1) << "tasks aborted and sockets dropped";
    // A silent stop does not use up the real one: stop() must still reach the node afterwards.
    ASSERT_TRUE(run(transport.stop()));
    EXPECT_EQ(calls.stops, 1);
}

TEST(AnyTransport, Bip6ForwardsAndDropsAttributes) {
    Calls calls;
    AnyTransport transport(std::make_unique<RecordingBip6>(calls));
    const Octets mac(18, 0x22);
    // Success here means that attributes are dropped without an error on a datalink that cannot
    // carry them.
    ASSERT_TRUE(run(transport.send_unicast_with_data_attributes(npdu, mac, two_attributes)));
    ASSERT_TRUE(run(transport.send_broadcast_with_data_attributes(npdu, two_attributes)));
    ASSERT_EQ(calls.sends.size(), 2u);
    EXPECT_EQ(calls.sends[0].first, mac);
    EXPECT_TRUE(calls.sends[1].first.empty());
    EXPECT_TRUE(transport.is_broadcast_mac(mac));
    transport.abort();
    EXPECT_EQ(calls.aborts, 1);
}

TEST(AnyTransport, BroadcastMacRulesPerDatalink) {
    Calls calls;
    AnyTransport mstp(std::make_unique<RecordingMstp>(calls));
    AnyTransport sc(std::make_unique<RecordingScNode>(calls));
    auto [a, b] = LoopbackTransport::pair({1}, {2}, 4);
    AnyTransport loopback(std::move(a));
    AnyTransport bip = bip_on_loopback();  // broadcast 127.255.255.255, port 0 until started

    struct Case {
        const AnyTransport* transport;
        Octets mac;
        bool broadcast;
    };
    // A broadcast MAC must match in full, length included. For B/IP that is the configured address
    // and then the port, high octet first: before start the port is 0, so the ending 0, 0 matches,
    // while 0xBA, 0xC0 (186 * 256 + 192 = 47808) does not. Loopback has no broadcast MAC, so even
    // 0xFF is refused.
    const Case cases[] = {
        {&mstp, {0xFF}, true},
        {&mstp, {}, false},
        {&mstp, {0xFF, 0xFF}, false},
        {&mstp, {0x05}, false},
        {&sc, Octets(6, 0xFF), true},
        {&sc, Octets(5, 0xFF), false},
        {&sc, Octets(7, 0xFF), false},
        {&sc, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}, false},
        {&loopback, {0xFF}, false},
        {&loopback, Octets(6, 0xFF), false},
        {&bip, {127, 255, 255, 255, 0, 0}, true},
        {&bip, {127, 255, 255, 255, 0xBA, 0xC0}, false},
        {&bip, {127, 255, 255, 255, 0}, false},
        {&bip, {255, 255, 255, 255, 0, 0}, false},
    };
    for (const Case& c : cases) {
        // The checks go on after a failure, so the message names the datalink and MAC length to
        // identify the row.
        EXPECT_EQ(c.transport->is_broadcast_mac(c.mac), c.broadcast)
            << "datalink " << int(c.transport->datalink()) << ", MAC of " << c.mac.size() << " octets";
    }
}

TEST(AnyTransport, MaxApduLengthPerDatalink) {
    Calls calls;
    AnyTransport mstp(std::make_unique<RecordingMstp>(calls));
    AnyTransport sc(std::make_unique<RecordingScNode>(calls));
    AnyTransport bip6(std::make_unique<RecordingBip6>(calls));
    auto [a, b] = LoopbackTransport::pair({1}, {2}, 4);
    AnyTransport loopback(std::move(a));
    EXPECT_EQ(bip_on_loopback().max_apdu_length(), 1476);
    EXPECT_EQ(bip6.max_apdu_length(), 1476);
    EXPECT_EQ(loopback.max_apdu_length(), 1476);
    EXPECT_EQ(mstp.max_apdu_length(), 480);
    // The node's value is read at each call: it changes with the hub's lengths.
    calls.sc_max_apdu = 1024;
    // A value cached when the transport was built would still be 1476 here.
    EXPECT_EQ(sc.max_apdu_length(), 1024);
    calls.sc_max_apdu = 1476;
    EXPECT_EQ(sc.max_apdu_length(), 1476);
}

TEST(AnyTransport, BipRefusesSendsBeforeStartWhateverTheMac) {
    AnyTransport transport = bip_on_loopback();
    EXPECT_EQ(transport.datalink(), Datalink::bip);
    // Both a wrong length and a right one give the same error, so the started state is checked
    // before the MAC.
    EXPECT_TRUE(fails_with(run(transport.send_unicast(npdu, Octets{1})), test::not_started()));
    EXPECT_TRUE(fails_with(run(transport.send_unicast(npdu, Octets(6, 1))), test::not_started()));
    EXPECT_TRUE(fails_with(run(transport.send_broadcast_with_data_attributes(npdu, two_attributes)),
                           test::not_started()));
    EXPECT_EQ(test::not_started().message(), "transport error: Transport not started");
    EXPECT_EQ(transport.local_mac(), SmallOctets(6, 0));
}

TEST(AnyTransport, BipStartsOnceUntilStopped) {
    AnyTransport transport = bip_on_loopback();
    auto first = run(transport.start());
    ASSERT_TRUE(first);
    const Error already =
        Error::transport(std::make_error_code(std::errc::file_exists), "BIP transport already started");
    EXPECT_TRUE(fails_with(run(transport.start()), already));
    // Read after the refused second start, so it also shows that the first start is still in
    // force.
    const SmallOctets mac = transport.local_mac();
    EXPECT_EQ(mac[0], 127);
    // The port is the last two octets, high one first: 0xC3, 0x50 would be 195 * 256 + 80 = 50000.
    EXPECT_NE((mac[4] << 8) | mac[5], 0) << "the ephemeral port is learnt at start";
    // Started, a short MAC is now the MAC error rather than "not started".
    EXPECT_TRUE(
        test::is_decoding_error(run(transport.send_unicast(npdu, Octets{1})), 0, "BIP MAC must be 6 bytes, got 1"));
    ASSERT_TRUE(run(transport.stop()));
    // The receiver outlives the stop and must report the end with no value; if the queue stayed
    // open, this call would wait forever.
    EXPECT_FALSE(run(first->receive()).has_value()) << "the stopped reader must release its queue";
    EXPECT_TRUE(fails_with(run(transport.send_broadcast(npdu)), test::not_started()));
    // A stop returns the transport to its unstarted state, so the same object can start again.
    ASSERT_TRUE(run(transport.start()));
    ASSERT_TRUE(run(transport.stop()));
}

TEST(LoopbackTransport, DeliversToThePeerWithTheSendersMac) {
    // The MACs differ in content and in length, so a source MAC taken from the wrong side cannot
    // pass.
    auto [a, b] = LoopbackTransport::pair({0x0A}, {0x0B, 0x0C}, 4);
    AnyTransport left(std::move(a));
    AnyTransport right(std::move(b));
    auto left_inbox = run(left.start());
    auto right_inbox = run(right.start());
    ASSERT_TRUE(left_inbox && right_inbox);
    EXPECT_TRUE(test::is_error<Error::Encoding>(run(left.start()), "loopback transport already started"));

    // This destination is neither side's MAC, and the one sent from the right is empty: the pair
    // delivers to the peer whatever the address.
    ASSERT_TRUE(run(left.send_unicast_with_data_attributes(npdu, Octets{0x77, 0x77, 0x77}, two_attributes)));
    ASSERT_TRUE(run(left.send_broadcast(npdu)));
    ASSERT_TRUE(run(right.send_unicast(npdu, Octets{})));

    // Both sends ended before anything was read, which the queue of 4 has room for; they must come
    // out in the order sent.
    auto first = test::receive_within(*right_inbox);
    auto second = test::receive_within(*right_inbox);
    auto back = test::receive_within(*left_inbox);
    ASSERT_TRUE(first && second && back);
    EXPECT_EQ(first->npdu.to_vector(), npdu);
    EXPECT_EQ(first->source_mac, SmallOctets{0x0A});
    EXPECT_FALSE(first->is_broadcast);
    EXPECT_TRUE(first->data_attributes.empty());
    EXPECT_FALSE(first->reply.has_value());
    EXPECT_TRUE(second->is_broadcast);
    EXPECT_EQ(back->source_mac, (SmallOctets{0x0B, 0x0C}));
    EXPECT_TRUE(run(left.stop()));
}

TEST(LoopbackTransport, SendWaitsForRoomAndFailsOncePeerIsGone) {
    // Room for one NPDU, so the first send fills the queue. Only the receiving side is started:
    // `a` can send without it.
    auto [a, b] = LoopbackTransport::pair({1}, {2}, 1);
    auto inbox = run(b.start());
    ASSERT_TRUE(inbox);
    ASSERT_TRUE(run(a.send_unicast(npdu, Octets{})));

    // The peer queue is full: the second send must wait, not drop.
    const Octets later{0x01, 0x00, 0x99};
    // The port and octets are passed as parameters, not captured: the closure is a temporary that
    // is gone while the coroutine still waits, and captures would go with it. Both arguments
    // outlive the task.
    runtime::TaskHandle blocked = runtime::spawn([](LoopbackTransport& port, const Octets& octets)
                                                     -> boost::asio::awaitable<void> {
        EXPECT_TRUE(co_await port.send_broadcast(octets));
    }(a, later));
    // Gives the task time to run: a send that dropped its NPDU or ignored the limit would have
    // finished by now.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(blocked.finished());
    // Taking the first NPDU makes the room that the blocked send is waiting for.
    ASSERT_TRUE(test::receive_within(*inbox).has_value());
    EXPECT_TRUE(test::eventually([&] { return blocked.finished(); }));
    auto second = test::receive_within(*inbox);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->npdu.to_vector(), later);

    // Dropping the receiver closes the queue although `b` itself still exists, so the next send
    // must fail instead of waiting for room.
    inbox->reset();
    EXPECT_TRUE(test::is_error<Error::Encoding>(run(a.send_unicast(npdu, Octets{})), "loopback peer channel closed"));
}

}  // namespace
}  // namespace bacnet
