// A BACnet/IPv4 port in the BBMD role on loopback, with plain UDP sockets
// as foreign devices and manager.
#include "bip_test_support.hpp"
#include "capture_test_support.hpp"

#include "bacnet/transport/bbmd.hpp"

// After the test support, whose `testing::` means GoogleTest's.
#include "bacnet/testing/tshark.hpp"

#include <gtest/gtest.h>

namespace bacnet::bbmd_port_test {
namespace {

using namespace std::chrono_literals;
using test::bvll;
using test::frames_of;
using test::LiveCapture;
using test::Octets;
using test::RawPeer;
using test::run;

Ipv4Octets ip4(const char* text) { return boost::asio::ip::make_address_v4(text).to_bytes(); }

// The code goes out high octet first, so 0x0060 becomes the payload 0x00, 0x60.
Octets result(std::uint16_t code) { return bvll(0x00, {static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)}); }

// Asks for UDP port 0, so the system picks a free one and the tests read it back through
// udp_port() once the port has started. The destructor waits for stop(), also after a test has
// already stopped the port or its start was refused.
struct BbmdPort {
    explicit BbmdPort(BbmdConfig config)
        : port(boost::asio::ip::make_address_v4("127.0.0.1"), 0, boost::asio::ip::make_address_v4("127.255.255.255")) {
        // Must come before start(): the tables are checked there, so a config that cannot work
        // shows up as an error from start(), not here.
        port.set_bbmd_config(std::move(config));
    }
    ~BbmdPort() { (void)run(port.stop()); }
    std::uint16_t udp_port() const { return test::port_of(port.local_mac()); }

    BipTransport port;
};

TEST(BbmdPort, RegistersDistributesAndKeepsItsTablesAcrossARestart) {
    BbmdPort bbmd({{}, {ip4("127.0.0.1")}, std::nullopt});
    auto npdus = run(bbmd.port.start());
    ASSERT_TRUE(npdus);
    const std::uint16_t at = bbmd.udp_port();
    RawPeer fd_a, fd_b, stranger;

    // The payload is the time-to-live in seconds, high octet first: 0x003C is 60, and 0x012C for
    // the second device is 300.
    fd_a.send_to(bvll(0x05, {0x00, 0x3C}), "127.0.0.1", at);
    EXPECT_EQ(fd_a.receive(), result(0x0000));
    fd_b.send_to(bvll(0x05, {0x01, 0x2C}), "127.0.0.1", at);
    EXPECT_EQ(fd_b.receive(), result(0x0000));

    const Octets npdu{0x01, 0x00, 0x10, 0x08};
    stranger.send_to(bvll(0x09, npdu), "127.0.0.1", at);
    EXPECT_EQ(stranger.receive(), result(0x0060));

    // A registered device's broadcast reaches the other device as a
    // Forwarded-NPDU naming it, and the BBMD's own node; no result follows.
    fd_a.send_to(bvll(0x09, npdu), "127.0.0.1", at);
    // The length 0x0E is 14: four octets of header, six for the originator's address and port, and
    // the four of the NPDU.
    Octets forwarded{0x81, 0x04, 0x00, 0x0E, 127, 0, 0, 1, static_cast<std::uint8_t>(fd_a.port() >> 8),
                     static_cast<std::uint8_t>(fd_a.port())};
    forwarded.insert(forwarded.end(), npdu.begin(), npdu.end());
    EXPECT_EQ(fd_b.receive(), forwarded);
    auto heard = test::receive_within(*npdus);
    ASSERT_TRUE(heard);
    EXPECT_TRUE(heard->is_broadcast);
    EXPECT_EQ(test::octets(heard->source_mac), test::bip_mac("127.0.0.1", fd_a.port()));
    EXPECT_EQ(heard->npdu.to_vector(), npdu);
    EXPECT_FALSE(fd_a.receive(300ms));
    // The local re-broadcast comes back to the port and is dropped as its own.
    EXPECT_FALSE(test::receive_within(*npdus, 300ms));

    // Stop and start: the tables are still there.
    ASSERT_TRUE(run(bbmd.port.stop()));
    npdus = run(bbmd.port.start());
    ASSERT_TRUE(npdus);
    // The port was created with UDP port 0, so this shows that a restart binds the number chosen
    // the first time. The peers keep sending to `at`, which would miss a port that had moved.
    ASSERT_EQ(bbmd.udp_port(), at);
    stranger.send_to(bvll(0x06, {}), "127.0.0.1", at);
    auto fdt = stranger.receive();
    ASSERT_TRUE(fdt);
    // Four octets of header plus two entries of ten, one for each device. Only the first ten
    // octets are compared, which end with fd_a's port; the entry's remaining seconds depend on how
    // long the test has taken.
    ASSERT_EQ(fdt->size(), 24u);
    EXPECT_EQ(Octets(fdt->begin(), fdt->begin() + 10),
              (Octets{0x81, 0x07, 0x00, 0x18, 127, 0, 0, 1, static_cast<std::uint8_t>(fd_a.port() >> 8),
                      static_cast<std::uint8_t>(fd_a.port())}));

    // The manager on the access list removes an entry; a plain node's
    // Write-BDT from 127.0.0.2 is refused.
    stranger.send_to(bvll(0x08, test::bip_mac("127.0.0.1", fd_b.port())), "127.0.0.1", at);
    EXPECT_EQ(stranger.receive(), result(0x0000));
    RawPeer outsider("127.0.0.2");
    outsider.send_to(bvll(0x01, {}), "127.0.0.1", at);
    EXPECT_EQ(outsider.receive(), result(0x0010));
    outsider.send_to(bvll(0x02, {}), "127.0.0.1", at);
    auto bdt = outsider.receive();
    ASSERT_TRUE(bdt);
    // The config named no peers, so the single entry is the one the BBMD adds for itself: its
    // address, its port and an all-ones mask.
    EXPECT_EQ(*bdt, bvll(0x03, {127, 0, 0, 1, static_cast<std::uint8_t>(at >> 8), static_cast<std::uint8_t>(at), 255,
                                 255, 255, 255}));
}

TEST(BbmdPort, AnOversizedTableFailsTheFirstStartAndTheRoleIsGone) {
    BbmdConfig config;
    for (int i = 0; i < 128; ++i) config.bdt.push_back({{10, 9, 0, static_cast<std::uint8_t>(i)}, ip4("255.255.255.255"), 47808});
    BbmdPort bbmd(std::move(config));
    auto refused = run(bbmd.port.start());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Error::encoding("BDT configuration error: BDT size 129 exceeds maximum of 128 after "
                                               "self-entry insertion"));
    // The socket stays, so sends work; the next start runs a plain node.
    EXPECT_TRUE(run(bbmd.port.send_broadcast(Octets{0x01, 0x00})));
    ASSERT_TRUE(run(bbmd.port.start()));
    RawPeer device;
    device.send_to(bvll(0x05, {0x00, 0x3C}), "127.0.0.1", bbmd.udp_port());
    // Result 0x0030 refuses the registration: the port that now runs has no foreign device table
    // to put the device in.
    EXPECT_EQ(device.receive(), result(0x0030));
}

TEST(BbmdCapture, TsharkDecodesTheTableFunctionsAndForwards) {
    if (!LiveCapture::available()) GTEST_SKIP() << "tshark is not installed";
    BbmdPort bbmd({{}, {ip4("127.0.0.1")}, std::nullopt});
    ASSERT_TRUE(run(bbmd.port.start()));
    const std::uint16_t at = bbmd.udp_port();
    RawPeer fd_a, fd_b;

    // Four exchanges of a request and a reply make eight packets, the Distribute-Broadcast is the
    // ninth, and its forward to fd_b and the local re-broadcast complete the eleven.
    LiveCapture capture({.udp_port = at, .packets = 11});
    if (!capture.wait_until_capturing()) {
        GTEST_SKIP() << "live capture on lo is not permitted here: " << capture.finish();
    }
    // Waiting for each reply before the next request keeps the captured packets in the order that
    // the expected list is written in.
    const auto exchange = [&](RawPeer& peer, const Octets& frame) {
        peer.send_to(frame, "127.0.0.1", at);
        EXPECT_TRUE(peer.receive().has_value());
    };
    exchange(fd_a, bvll(0x05, {0x00, 0x3C}));
    exchange(fd_a, bvll(0x06, {}));
    exchange(fd_a, bvll(0x02, {}));
    exchange(fd_b, bvll(0x05, {0x00, 0x3C}));
    fd_a.send_to(bvll(0x09, {0x01, 0x00, 0x10, 0x08}), "127.0.0.1", at);
    EXPECT_TRUE(fd_b.receive().has_value());

    const std::string text = capture.finish();
    const auto frames = frames_of(text);
    ASSERT_EQ(frames.size(), 11u) << text;
    // The table is read right after registration, so the timeout is the time-to-live of 60 plus 30
    // seconds of grace. The copy for fd_b leaves before the one to the subnet's broadcast address.
    const std::vector<std::vector<std::string>> expected = {
        {"Function: Register-Foreign-Device (0x05)", "TTL: 60"},
        {"Function: BVLC-Result (0x00)", "Result: Successful completion (0x0000)"},
        {"Function: Read-Foreign-Device-Table (0x06)"},
        {"Function: Read-Foreign-Device-Table-Ack (0x07)", "IP: 127.0.0.1", fmt::format("Port: {}", fd_a.port()),
         "TTL: 60", "Timeout: 90"},
        {"Function: Read-Broadcast-Distribution-Table (0x02)"},
        {"Function: Read-Broadcast-Distribution-Table-Ack (0x03)", "IP: 127.0.0.1", fmt::format("Port: {}", at),
         "Mask: ffffffff"},
        {"Function: Register-Foreign-Device (0x05)"},
        {"Function: BVLC-Result (0x00)"},
        {"Function: Distribute-Broadcast-To-Network (0x09)", "who-Is (8)"},
        {"Function: Forwarded-NPDU (0x04)", fmt::format("Port: {}", fd_a.port()), "who-Is (8)"},
        {"Function: Forwarded-NPDU (0x04)", "Destination Address: 127.255.255.255", "who-Is (8)"},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_TRUE(testing::dissected_cleanly(frames[i], expected[i])) << "frame " << i + 1;
    }
}

}  // namespace
}  // namespace bacnet::bbmd_port_test
