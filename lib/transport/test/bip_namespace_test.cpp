// BACnet/IPv4 over a real broadcast domain: two network namespaces joined by
// a veth pair, one port in each. The sockets are made in their namespace by
// starting each port on a thread switched into it.
#include "bip_test_support.hpp"

#include "namespace_test_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace bacnet::bip_namespace_test {
namespace {

using namespace std::chrono_literals;
using test::bip_mac;
using test::Octets;
using test::PortContext;
using test::receive_within;
using test::run;
namespace ip = boost::asio::ip;

// a: 10.213.0.1/24 with a default route (so the wildcard port finds its
// address); b: 10.213.0.2/24 without one.
struct Link : test::VethLink {
    Link() : VethLink("bip", "10.213.0.1/24", "10.213.0.2/24") {
        namespaces().ip("a", "route add default via 10.213.0.2");
    }
};

// The link may need a moment before it carries broadcasts; resend, bounded.
std::optional<ReceivedNpdu> broadcast_until_heard(BipTransport& from, const NpduReceiver& at, const Octets& npdu) {
    for (int attempt = 0; attempt < 25; ++attempt) {
        (void)run(from.send_broadcast(npdu));
        if (auto heard = receive_within(at, 200ms)) return heard;
    }
    return std::nullopt;
}

TEST(BipNamespaces, BroadcastsAndUnicastsAcrossAVethLink) {
    Link link;
    if (!link.ready()) GTEST_SKIP() << link.skip_reason();

    const auto subnet_broadcast = ip::make_address_v4("10.213.0.255");
    PortContext context;  // outlives the ports
    BipTransport a(ip::address_v4::any(), 47808, subnet_broadcast);
    BipTransport b(ip::make_address_v4("10.213.0.2"), 47808, subnet_broadcast);
    BipTransport lone(ip::address_v4::any(), 47809, subnet_broadcast);
    auto a_npdus = context.start_in(link.a(), a);
    auto b_npdus = context.start_in(link.b(), b);
    auto lone_npdus = context.start_in(link.b(), lone);
    context.run();
    ASSERT_TRUE(a_npdus && b_npdus && lone_npdus);

    // Wildcard ports take the address that routes outward, or 127.0.0.1 without a route.
    EXPECT_EQ(test::octets(a.local_mac()), bip_mac("10.213.0.1", 47808));
    EXPECT_EQ(test::octets(lone.local_mac()), bip_mac("127.0.0.1", 47809));
    EXPECT_TRUE(run(lone.stop()));

    const Octets from_a{0x01, 0x00, 0x10, 0x08, 0xA1};
    auto heard_by_b = broadcast_until_heard(a, *b_npdus, from_a);
    ASSERT_TRUE(heard_by_b) << "no broadcast crossed the link";
    EXPECT_TRUE(heard_by_b->is_broadcast);
    EXPECT_EQ(heard_by_b->source_mac, a.local_mac());

    const Octets from_b{0x01, 0x00, 0x10, 0x08, 0xB1};
    auto heard_by_a = broadcast_until_heard(b, *a_npdus, from_b);
    ASSERT_TRUE(heard_by_a);
    EXPECT_TRUE(heard_by_a->is_broadcast);
    EXPECT_EQ(heard_by_a->source_mac, b.local_mac());

    // Unicasts both ways; the wildcard port accepts its interface address.
    const Octets reply{0x01, 0x00, 0x10, 0x08, 0xB2};
    ASSERT_TRUE(run(b.send_unicast(reply, a.local_mac())));
    ASSERT_TRUE(run(a.send_unicast(from_a, b.local_mac())));
    auto unicast_at_a = receive_within(*a_npdus);
    ASSERT_TRUE(unicast_at_a);
    // Earlier broadcast attempts may still be queued; skip those.
    for (int i = 0; i < 30 && unicast_at_a && unicast_at_a->npdu.to_vector() != reply; ++i) {
        unicast_at_a = receive_within(*a_npdus);
    }
    ASSERT_TRUE(unicast_at_a);
    EXPECT_FALSE(unicast_at_a->is_broadcast);

    // Neither port ever hands up its own broadcast.
    std::this_thread::sleep_for(100ms);
    while (auto frame = a_npdus->try_receive()) EXPECT_NE(frame->npdu.to_vector(), from_a);
    bool b_got_unicast = false;
    for (int i = 0; i < 40 && !b_got_unicast; ++i) {
        auto frame = receive_within(*b_npdus, 2s);
        if (!frame) break;
        EXPECT_NE(frame->npdu.to_vector(), from_b);
        b_got_unicast = !frame->is_broadcast && frame->npdu.to_vector() == from_a;
    }
    EXPECT_TRUE(b_got_unicast);

    EXPECT_TRUE(run(a.stop()));
    EXPECT_TRUE(run(b.stop()));
}

// A port asked for any free port on one address takes one that no socket
// holds on any address, since its broadcast socket listens on all of them:
// with the system's choice narrowed to 40000 and 40001, and 40000 held on
// another address by a socket that shares nothing, every start takes 40001.
TEST(BipNamespaces, AnyFreePortIsFreeOnEveryAddress) {
    test::Namespaces net("bipport");
    net.add("a");
    net.exec("a", "sysctl -w net.ipv4.ip_local_port_range='40000 40001'");
    if (!net.ready()) GTEST_SKIP() << net.skip_reason();

    boost::asio::io_context io;
    ip::udp::socket held(io);
    test::in_namespace(net.name("a"), [&] {
        held.open(ip::udp::v4());
        held.bind(ip::udp::endpoint(ip::make_address_v4("127.0.0.2"), 40000));
    });
    for (int start = 0; start < 8; ++start) {
        PortContext context;
        BipTransport port(ip::make_address_v4("127.0.0.1"), 0, ip::make_address_v4("127.255.255.255"));
        auto npdus = context.start_in(net.name("a"), port);
        ASSERT_TRUE(npdus) << npdus.error().message();
        EXPECT_EQ(test::octets(port.local_mac()), bip_mac("127.0.0.1", 40001));
        context.run();
        EXPECT_TRUE(run(port.stop()));
    }
}

}  // namespace
}  // namespace bacnet::bip_namespace_test
