// What every port states through the port interface (which MACs are
// broadcast addresses, the largest APDU, how a MAC reads as text) and the checks of the ports that
// need no network: the BACnet/IPv4 port before its start, the MS/TP port's
// MAC check, the loopback pair. The BACnet/SC node's are in sc_node_test.cpp.
#include "bacnet/transport/bip6_transport.hpp"
#include "bacnet/transport/bip_transport.hpp"
#include "bacnet/transport/datalink_registry.hpp"
#include "bacnet/transport/loopback_transport.hpp"
#include "bacnet/transport/mstp_port.hpp"

#include "transport_test_support.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string_view>
#include <vector>

namespace bacnet::transport_port_test {
namespace {

using namespace std::chrono_literals;
using test::fails_with;
using test::run;
using Octets = std::vector<std::uint8_t>;
namespace ip = boost::asio::ip;

// A line nothing ever arrives on, for an MS/TP port that is never started.
class IdleLine final : public SerialPort {
public:
    // Completes at once with success and discards the octets, so a write to this line neither
    // waits nor fails.
    boost::asio::awaitable<Result<void>> write(std::span<const std::uint8_t>) override { co_return Result<void>{}; }
    // Drops the handler uncalled, so a read stays pending for good. That suits only a port whose
    // node is not run; a started one would wait here without end.
    void read_some(std::span<std::uint8_t>, const runtime::Executor&, ReadHandler) override {}
    void close() override {}
};

// The station number doubles as the port's MAC: `local_mac()` gives {7} without a start.
MstpTransport mstp_station_7() {
    return MstpTransport(std::make_shared<IdleLine>(), MasterNodeConfig{.this_station = 7});
}

const Octets npdu{0x01, 0x00, 0x10, 0x08};
// Passed to the sends that take data attributes. The loopback test shows that they do not reach
// the receiver there.
const std::vector<DataAttribute> two_attributes{{{0xAA}, true, 31}, {{}, false, 1}};

// Port 0 lets the system choose a free port at start, so tests do not compete for a fixed one.
// Until then the port's own MAC is six zero octets.
BipTransport bip_on_loopback() {
    return BipTransport(ip::make_address_v4("127.0.0.1"), 0, ip::make_address_v4("127.255.255.255"));
}

// Runs one table through `is_broadcast_mac` on ports that are never started, so the answers come
// from configuration alone. A wrong length gives false rather than an error.
TEST(TransportPort, BroadcastMacRulesPerDatalink) {
    auto mstp = std::make_unique<MstpTransport>(std::make_shared<IdleLine>(), MasterNodeConfig{.this_station = 7});
    auto [a, b] = LoopbackTransport::pair({1}, {2}, 4);
    BipTransport bip = bip_on_loopback();  // broadcast 127.255.255.255, port 0 until started
    Bip6Transport bip6(ip::make_address_v6("::1"), 0);
    Octets ff02(18, 0);
    // An IPv6 MAC is 16 address octets followed by a two-octet port. This one is ff02::bac0 with
    // octets 16 and 17 left at zero, the port number `bip6` was built with.
    ff02[0] = 0xFF, ff02[1] = 0x02, ff02[14] = 0xBA, ff02[15] = 0xC0;
    Octets loopback6(18, 0);
    loopback6[15] = 1;

    struct Case {
        const TransportPort* port;
        const char* datalink;
        Octets mac;
        bool broadcast;
    };
    const Case cases[] = {
        {mstp.get(), "mstp", {0xFF}, true},
        {mstp.get(), "mstp", {}, false},
        {mstp.get(), "mstp", {0xFF, 0xFF}, false},
        {mstp.get(), "mstp", {0x05}, false},
        {&a, "loopback", {0xFF}, false},
        {&a, "loopback", Octets(6, 0xFF), false},
        {&bip, "bip", {127, 255, 255, 255, 0, 0}, true},
        {&bip, "bip", {127, 255, 255, 255, 0xBA, 0xC0}, false},
        {&bip, "bip", {127, 255, 255, 255, 0}, false},
        {&bip, "bip", {255, 255, 255, 255, 0, 0}, false},
        {&bip6, "bip6", ff02, true},
        {&bip6, "bip6", loopback6, false},
        {&bip6, "bip6", Octets(ff02.begin(), ff02.end() - 1), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.port->is_broadcast_mac(c.mac), c.broadcast)
            << c.datalink << ", MAC of " << c.mac.size() << " octets";
    }
}

// The limit can be read from ports that were never started, temporaries included.
TEST(TransportPort, MaxApduLengthPerDatalink) {
    auto [a, b] = LoopbackTransport::pair({1}, {2}, 4);
    EXPECT_EQ(bip_on_loopback().max_apdu_length(), 1476);
    EXPECT_EQ(Bip6Transport(ip::make_address_v6("::1"), 0).max_apdu_length(), 1476);
    EXPECT_EQ(a.max_apdu_length(), 1476);
    EXPECT_EQ(mstp_station_7().max_apdu_length(), 480);
}

// Each datalink writes a MAC in the form the address parser reads back; a
// MAC of the wrong length for the datalink is refused with its length.
TEST(TransportPort, MacTextPerDatalink) {
    const MstpTransport mstp = mstp_station_7();
    auto [loopback, other] = LoopbackTransport::pair({1}, {2}, 4);
    const BipTransport bip = bip_on_loopback();
    const Bip6Transport bip6(ip::make_address_v6("::1"), 0);
    Octets v6(18, 0);
    // 2001:db8::1 in the first 16 octets, then the port high octet first: 0xBA * 256 + 0xC0 =
    // 47808.
    v6[0] = 0x20, v6[1] = 0x01, v6[2] = 0x0D, v6[3] = 0xB8, v6[15] = 0x01, v6[16] = 0xBA, v6[17] = 0xC0;
    Octets v4_mapped(18, 0);
    v4_mapped[10] = v4_mapped[11] = 0xFF, v4_mapped[12] = 10, v4_mapped[15] = 9, v4_mapped[17] = 1;

    struct Case {
        const TransportPort* port;
        const char* datalink;
        Octets mac;
        std::string_view text;  // or the error's message
        bool ok;
    };
    // MS/TP writes one decimal number, so 0xFE reads "254"; loopback writes two hex digits per
    // octet at whatever length, keeping leading zeros; the IP ports write address and port in
    // decimal, with brackets around an IPv6 address.
    const Case cases[] = {
        {&mstp, "mstp", {7}, "7", true},
        {&mstp, "mstp", {0}, "0", true},
        {&mstp, "mstp", {0xFE}, "254", true},
        {&mstp, "mstp", {}, "unexpected MS/TP MAC length: 0", false},
        {&mstp, "mstp", {1, 2}, "unexpected MS/TP MAC length: 2", false},
        {&loopback, "loopback", {0x0A, 0xFF}, "0a:ff", true},
        {&loopback, "loopback", {0x02, 0x00, 0x00, 0x00, 0x00, 0x10}, "02:00:00:00:00:10", true},
        {&bip, "bip", {192, 168, 1, 10, 0xBA, 0xC0}, "192.168.1.10:47808", true},
        {&bip, "bip", {0, 0, 0, 0, 0, 0}, "0.0.0.0:0", true},
        {&bip, "bip", {127, 0, 0, 1, 0xFF, 0xFF}, "127.0.0.1:65535", true},
        {&bip, "bip", {127, 0, 0, 1, 0xBA}, "unexpected BIP MAC length: 5", false},
        {&bip6, "bip6", v6, "[2001:db8::1]:47808", true},
        {&bip6, "bip6", v4_mapped, "[::ffff:10.0.0.9]:1", true},
        {&bip6, "bip6", Octets(v6.begin(), v6.end() - 1), "unexpected IPv6 MAC length: 17", false},
    };
    for (const Case& c : cases) {
        const auto text = c.port->mac_text(c.mac);
        if (c.ok) {
            ASSERT_TRUE(text.has_value()) << c.datalink << ": " << text.error().message();
            EXPECT_EQ(*text, c.text) << c.datalink;
            // `parse_mac_text` is not told the datalink, so the text alone must determine the
            // octets: "7" has to come back as one octet and "[2001:db8::1]:47808" as eighteen.
            const auto parsed = parse_mac_text(*text);
            ASSERT_TRUE(parsed.has_value()) << *text;
            EXPECT_EQ(Octets(parsed->begin(), parsed->end()), c.mac) << *text;
        } else {
            ASSERT_FALSE(text.has_value()) << c.datalink << " gave " << *text;
            EXPECT_TRUE(text.error().as<Error::Encoding>() != nullptr) << c.datalink;
            EXPECT_EQ(mac_text_error_message(text.error()), c.text) << c.datalink;
        }
    }
}

// The length check comes first, so a bad MAC gives the encoding error even though the port is not
// started. Only a one-octet MAC, or a broadcast, gets as far as the "not started" error.
TEST(MstpTransport, ChecksTheMacBeforeTheNode) {
    MstpTransport port = mstp_station_7();
    EXPECT_TRUE(test::is_error<Error::Encoding>(run(port.send_unicast(npdu, Octets{1, 2})),
                                                "MS/TP MAC must be 1 byte, got 2"));
    EXPECT_TRUE(test::is_error<Error::Encoding>(run(port.send_unicast_with_data_attributes(npdu, Octets{}, two_attributes)),
                                                "MS/TP MAC must be 1 byte, got 0"));
    const Error not_started =
        Error::transport(std::make_error_code(std::errc::not_connected), "MS/TP transport not started");
    EXPECT_TRUE(fails_with(run(port.send_unicast(npdu, Octets{0x21})), not_started));
    EXPECT_TRUE(fails_with(run(port.send_broadcast(npdu)), not_started));
    EXPECT_EQ(port.local_mac(), SmallOctets{7});
    // Nothing to say on the way out: the silent stop is the stop.
    EXPECT_TRUE(run(port.stop_silently()));
}

// The opposite order to MS/TP: a one-octet MAC and a well-formed six-octet one give the same "not
// started" error.
TEST(BipTransport, RefusesSendsBeforeStartWhateverTheMac) {
    BipTransport transport = bip_on_loopback();
    EXPECT_TRUE(fails_with(run(transport.send_unicast(npdu, Octets{1})), test::not_started()));
    EXPECT_TRUE(fails_with(run(transport.send_unicast(npdu, Octets(6, 1))), test::not_started()));
    EXPECT_TRUE(fails_with(run(transport.send_broadcast_with_data_attributes(npdu, two_attributes)),
                           test::not_started()));
    EXPECT_EQ(test::not_started().message(), "transport error: Transport not started");
    EXPECT_EQ(transport.local_mac(), SmallOctets(6, 0));
}

// Walks one port through start, refused second start, stop and restart. The order matters, as each
// step checks the state the previous one left.
TEST(BipTransport, StartsOnceUntilStopped) {
    BipTransport transport = bip_on_loopback();
    auto first = run(transport.start());
    ASSERT_TRUE(first);
    const Error already =
        Error::transport(std::make_error_code(std::errc::file_exists), "BIP transport already started");
    EXPECT_TRUE(fails_with(run(transport.start()), already));
    const SmallOctets mac = transport.local_mac();
    EXPECT_EQ(mac[0], 127);
    // Octets 4 and 5 hold the port, high octet first. It was configured as 0, so a nonzero value
    // shows that `local_mac()` reports the port actually bound.
    EXPECT_NE((mac[4] << 8) | mac[5], 0) << "the ephemeral port is learnt at start";
    // Started, a short MAC is now the MAC error rather than "not started".
    EXPECT_TRUE(
        test::is_decoding_error(run(transport.send_unicast(npdu, Octets{1})), 0, "BIP MAC must be 6 bytes, got 1"));
    ASSERT_TRUE(run(transport.stop()));
    // With the queue released, `receive` ends without a value instead of waiting; a hang would be
    // reported by the time limit in `run`.
    EXPECT_FALSE(run(first->receive()).has_value()) << "the stopped reader must release its queue";
    EXPECT_TRUE(fails_with(run(transport.send_broadcast(npdu)), test::not_started()));
    // A stop clears the "already started" state, so the same object can be started again.
    ASSERT_TRUE(run(transport.start()));
    ASSERT_TRUE(run(transport.stop()));
}

TEST(LoopbackTransport, DeliversToThePeerWithTheSendersMac) {
    auto [a, b] = LoopbackTransport::pair({0x0A}, {0x0B, 0x0C}, 4);
    LoopbackTransport& left = a;
    LoopbackTransport& right = b;
    auto left_inbox = run(left.start());
    auto right_inbox = run(right.start());
    ASSERT_TRUE(left_inbox && right_inbox);
    EXPECT_TRUE(test::is_error<Error::Encoding>(run(left.start()), "loopback transport already started"));

    // The destination matches neither port's MAC and the frame must still arrive: a pair has one
    // possible receiver, so the address does not select it. The empty MAC below works likewise.
    ASSERT_TRUE(run(left.send_unicast_with_data_attributes(npdu, Octets{0x77, 0x77, 0x77}, two_attributes)));
    ASSERT_TRUE(run(left.send_broadcast(npdu)));
    ASSERT_TRUE(run(right.send_unicast(npdu, Octets{})));

    // The queue keeps sending order, so `first` is the unicast and `second` the broadcast.
    auto first = test::receive_within(*right_inbox);
    auto second = test::receive_within(*right_inbox);
    auto back = test::receive_within(*left_inbox);
    ASSERT_TRUE(first && second && back);
    EXPECT_EQ(first->npdu.to_vector(), npdu);
    // The source is the sender's own MAC from `pair`, not the destination 0x77 it was given.
    EXPECT_EQ(first->source_mac, SmallOctets{0x0A});
    EXPECT_FALSE(first->is_broadcast);
    EXPECT_TRUE(first->data_attributes.empty());
    EXPECT_FALSE(first->reply.has_value());
    EXPECT_TRUE(second->is_broadcast);
    EXPECT_EQ(back->source_mac, (SmallOctets{0x0B, 0x0C}));
    EXPECT_TRUE(run(left.stop()));
}

TEST(LoopbackTransport, SendWaitsForRoomAndFailsOncePeerIsGone) {
    // Capacity 1, so a single unread frame fills the peer's queue.
    auto [a, b] = LoopbackTransport::pair({1}, {2}, 1);
    auto inbox = run(b.start());
    ASSERT_TRUE(inbox);
    ASSERT_TRUE(run(a.send_unicast(npdu, Octets{})));

    // The peer queue is full: the second send must wait, not drop.
    const Octets later{0x01, 0x00, 0x99};
    // The lambda takes its arguments as parameters because the coroutine outlives the lambda
    // object, a temporary gone after this statement; captures would dangle. The references stay
    // valid as `a` and `later` are locals of the test, which waits for the task below.
    runtime::TaskHandle blocked = runtime::spawn([](LoopbackTransport& port, const Octets& octets)
                                                     -> boost::asio::awaitable<void> {
        EXPECT_TRUE(co_await port.send_broadcast(octets));
    }(a, later));
    // Gives the task time to reach the full queue; a send that dropped the frame would have
    // finished by now.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(blocked.finished());
    // Taking the first frame frees the only slot, which lets the blocked send complete.
    ASSERT_TRUE(test::receive_within(*inbox).has_value());
    EXPECT_TRUE(test::eventually([&] { return blocked.finished(); }));
    auto second = test::receive_within(*inbox);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->npdu.to_vector(), later);

    // Gives up the receiving end. A later send must then fail at once, not wait for room that
    // nobody will make.
    inbox->reset();
    EXPECT_TRUE(test::is_error<Error::Encoding>(run(a.send_unicast(npdu, Octets{})), "loopback peer channel closed"));
}

}  // namespace
}  // namespace bacnet::transport_port_test
