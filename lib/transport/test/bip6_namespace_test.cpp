// BACnet/IPv6 over a real multicast link: two network namespaces joined by a
// veth pair with ULA addresses. The ports' sockets are made in their
// namespace by starting each port on a thread switched into it; a plain
// socket in the other namespace plays a rival that claims our VMAC, and
// tshark watches the link.
#include "bacnet/transport/bip6_transport.hpp"

#include "capture_test_support.hpp"
#include "namespace_test_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>

namespace bacnet::bip6_namespace_test {
namespace {

using namespace std::chrono_literals;
using test::receive_within;
using test::RecordingSink;
using test::run;
using Octets = std::vector<std::uint8_t>;
namespace ip = boost::asio::ip;

using test::in_namespace;
using test::LiveCapture;
using test::PortContext;

// a holds fd42:6::1/64, b fd42:6::2/64.
struct Veth6 : test::VethLink {
    Veth6() : VethLink("b6", "fd42:6::1/64", "fd42:6::2/64") {}
};

// Multicast across a fresh link may miss its first datagrams: `from`
// broadcasts `npdu` until `at` hears it, a bounded number of times.
std::optional<ReceivedNpdu> broadcast_until_heard(Bip6Transport& from, const Octets& npdu, const NpduReceiver& at) {
    for (int attempt = 0; attempt < 25; ++attempt) {
        if (!run(from.send_broadcast(npdu))) return std::nullopt;
        for (int i = 0; i < 50; ++i) {
            auto frame = receive_within(at, 200ms);
            if (!frame) break;
            if (frame->npdu.to_vector() == npdu) return frame;
        }
    }
    return std::nullopt;
}

// The next NPDU at `at` that is a unicast of `npdu`, skipping the others
// (bounded in count and time).
std::optional<ReceivedNpdu> unicast_heard(const NpduReceiver& at, const Octets& npdu) {
    for (int i = 0; i < 40; ++i) {
        auto frame = receive_within(at, 2s);
        if (!frame) break;
        if (!frame->is_broadcast && frame->npdu.to_vector() == npdu) return frame;
    }
    return std::nullopt;
}

// A plain socket in a namespace on [::]:47808, a member of ff05::bac0 on
// veth0, that answers every Address-Resolution for the VMAC it names with an
// Address-Resolution-ACK claiming that VMAC, up to `answers` times, for at
// most 10 s.
class Rival {
public:
    Rival(const std::string& ns, int answers) : answers_(answers) {
        in_namespace(ns, [&] {
            fd_ = ::socket(AF_INET6, SOCK_DGRAM, 0);
            const int on = 1;
            ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            sockaddr_in6 sa{};
            sa.sin6_family = AF_INET6;
            sa.sin6_port = htons(47808);
            EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
            ipv6_mreq join{};
            ::inet_pton(AF_INET6, "ff05::bac0", &join.ipv6mr_multiaddr);
            join.ipv6mr_interface = ::if_nametoindex("veth0");
            EXPECT_EQ(::setsockopt(fd_, IPPROTO_IPV6, IPV6_JOIN_GROUP, &join, sizeof join), 0);
        });
        thread_ = std::thread([this] { loop(); });
    }
    ~Rival() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    Rival(const Rival&) = delete;
    Rival& operator=(const Rival&) = delete;

    std::vector<Vmac> probed() {
        std::lock_guard lock(mutex_);
        return probed_;
    }

private:
    void loop() {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (!stop_ && std::chrono::steady_clock::now() < until) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) != 1) continue;
            std::uint8_t buffer[2048];
            sockaddr_in6 from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n != 10 || buffer[0] != 0x82 || buffer[1] != 0x03) continue;
            const Vmac target{buffer[7], buffer[8], buffer[9]};
            {
                std::lock_guard lock(mutex_);
                probed_.push_back(target);
            }
            if (answers_-- <= 0) continue;
            const auto ack = encode_address_resolution_ack(target, Vmac{buffer[4], buffer[5], buffer[6]});
            ::sendto(fd_, ack.data(), ack.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }

    int fd_ = -1;
    int answers_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Vmac> probed_;
    std::thread thread_;
};

#define REQUIRE_LINK(link) \
    Veth6 link;            \
    if (!link.ready()) GTEST_SKIP() << link.skip_reason()

TEST(Bip6Namespaces, RivalClaimingOurVmacForcesANewOne) {
    REQUIRE_LINK(link);
    RecordingSink log;
    std::optional<LiveCapture> capture;
    if (LiveCapture::available()) {
        capture.emplace(test::CaptureOn{.interface = "veth0", .packets = 3, .netns = link.b(), .seconds = 15});
        if (!capture->wait_until_capturing()) capture.reset();
    }
    Rival rival(link.b(), 1);
    PortContext context;
    Bip6Transport port(ip::make_address_v6("fd42:6::1"), 47808);
    auto npdus = context.start_in(link.a(), port);
    context.run();
    ASSERT_TRUE(npdus) << fmt::format("{}", npdus.error());

    EXPECT_TRUE(test::eventually([&] { return rival.probed().size() >= 2; }, 2s));
    const auto probed = rival.probed();
    ASSERT_EQ(probed.size(), 2u) << "the rival saw the first probe and the one after the new VMAC";
    EXPECT_NE(probed[0], probed[1]);
    EXPECT_EQ(probed[1], port.vmac());
    const auto rederived = log.with_message("BIP6 VMAC collision detected, re-deriving new VMAC");
    ASSERT_EQ(rederived.size(), 1u);
    EXPECT_EQ(rederived[0].field("old_vmac"), vmac_text(probed[0]));
    EXPECT_EQ(rederived[0].field("new_vmac"), vmac_text(port.vmac()));
    EXPECT_EQ(rederived[0].field("attempt"), "1");
    EXPECT_EQ(rederived[0].field("max_retries"), "3");

    if (capture) {
        // The two probes and the rival's answer, as tshark's BVLC dissector reads them.
        const std::string seen = capture->finish();
        EXPECT_NE(seen.find("BACnet Virtual Link Control"), std::string::npos) << seen;
        EXPECT_NE(seen.find("Type: BACnet/IPV6 (Annex U) (0x82)"), std::string::npos) << seen;
        EXPECT_NE(seen.find("Address-Resolution (0x03)"), std::string::npos) << seen;
        EXPECT_NE(seen.find("Address-Resolution-ACK (0x05)"), std::string::npos) << seen;
        EXPECT_NE(seen.find("ff05::bac0"), std::string::npos) << seen;
    }
    EXPECT_TRUE(run(port.stop()));
}

TEST(Bip6Namespaces, PersistentCollisionFailsTheStart) {
    REQUIRE_LINK(link);
    RecordingSink log;
    Rival rival(link.b(), 100);
    PortContext context;
    Bip6Transport port(ip::make_address_v6("fd42:6::1"), 47808);
    auto npdus = context.start_in(link.a(), port);
    ASSERT_FALSE(npdus);
    EXPECT_EQ(npdus.error(), Error::transport(std::make_error_code(std::errc::address_in_use),
                                              "random BIP6 VMAC collision persists after 3 retries"));
    EXPECT_EQ(rival.probed().size(), 4u);
    EXPECT_EQ(log.count("BIP6 VMAC collision detected, re-deriving new VMAC"), 3u);
    // A failed start leaves nothing running: the port may start again.
    EXPECT_EQ(run(port.send_broadcast(Octets{0x01, 0x00})).error(), test::not_started());

    // A Device-instance VMAC is not re-derived.
    Bip6Transport configured(ip::make_address_v6("fd42:6::1"), 47808, 1234);
    auto refused = context.start_in(link.a(), configured);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Error::transport(std::make_error_code(std::errc::address_in_use),
                                                "configured BACnet Device instance VMAC is already in use"));
}

TEST(Bip6Namespaces, BroadcastsAndUnicastsAcrossTheLink) {
    REQUIRE_LINK(link);
    PortContext context;
    Bip6Transport a(ip::make_address_v6("fd42:6::1"), 47808);
    Bip6Transport b(ip::make_address_v6("fd42:6::2"), 47808);
    auto a_npdus = context.start_in(link.a(), a);
    auto b_npdus = context.start_in(link.b(), b);
    context.run();
    ASSERT_TRUE(a_npdus && b_npdus);

    // A node never heard from cannot be reached by unicast (b is known:
    // a heard its start-up probe).
    const Octets from_a{0x01, 0x00, 0x10, 0x08, 0xA1};
    const auto stranger = encode_bip6_mac(ip::make_address_v6("fd42:6::9"), 47808);
    EXPECT_FALSE(run(a.send_unicast(from_a, stranger)));

    const auto heard = broadcast_until_heard(a, from_a, *b_npdus);
    ASSERT_TRUE(heard) << "no multicast crossed the link";
    EXPECT_TRUE(heard->is_broadcast);
    EXPECT_EQ(heard->source_mac, a.local_mac());
    EXPECT_EQ(heard->npdu.to_vector(), from_a);

    // b learned a from its broadcast and answers; a learns b from that.
    const Octets from_b{0x01, 0x00, 0x10, 0x08, 0xB1};
    ASSERT_TRUE(run(b.send_unicast(from_b, a.local_mac())));
    std::optional<ReceivedNpdu> at_a = receive_within(*a_npdus);
    ASSERT_TRUE(at_a);
    EXPECT_FALSE(at_a->is_broadcast);
    EXPECT_EQ(at_a->source_mac, b.local_mac());
    EXPECT_EQ(at_a->npdu.to_vector(), from_b);
    ASSERT_TRUE(run(a.send_unicast(from_a, b.local_mac())));
    EXPECT_TRUE(unicast_heard(*b_npdus, from_a));

    // a's own multicasts come back through the loop-back and are never handed up.
    std::this_thread::sleep_for(100ms);
    while (auto frame = a_npdus->try_receive()) EXPECT_NE(frame->npdu.to_vector(), from_a);

    EXPECT_TRUE(run(a.stop()));
    EXPECT_TRUE(run(b.stop()));
}

// A port on :: works through the link's address and joins its groups on
// veth0, not on loopback: its broadcasts cross the link and it hears and
// answers the other side.
TEST(Bip6Namespaces, WildcardPortWorksOnTheLink) {
    REQUIRE_LINK(link);
    RecordingSink log;
    PortContext context;
    Bip6Transport wild(ip::address_v6::any(), 47808);
    Bip6Transport b(ip::make_address_v6("fd42:6::2"), 47808);
    auto wild_npdus = context.start_in(link.a(), wild);
    auto b_npdus = context.start_in(link.b(), b);
    context.run();
    ASSERT_TRUE(wild_npdus && b_npdus);
    const auto expected_mac = encode_bip6_mac(ip::make_address_v6("fd42:6::1"), 47808);
    const SmallOctets wild_mac = wild.local_mac();
    EXPECT_EQ(Octets(wild_mac.begin(), wild_mac.end()), Octets(expected_mac.begin(), expected_mac.end()));
    EXPECT_EQ(log.count("Resolving the local IPv6 address via ff02::1 failed; using the loopback address"), 0u);

    const Octets from_wild{0x01, 0x00, 0x10, 0x08, 0xC1};
    EXPECT_TRUE(broadcast_until_heard(wild, from_wild, *b_npdus))
        << "no multicast from the wildcard port crossed the link";

    // b's broadcast reaches the wildcard port through the groups it joined.
    const Octets from_b{0x01, 0x00, 0x10, 0x08, 0xB2};
    const auto at_wild = broadcast_until_heard(b, from_b, *wild_npdus);
    ASSERT_TRUE(at_wild) << "the wildcard port heard no multicast";
    EXPECT_TRUE(at_wild->is_broadcast);
    EXPECT_EQ(at_wild->source_mac, b.local_mac());

    // Unicasts both ways.
    ASSERT_TRUE(run(wild.send_unicast(from_wild, b.local_mac())));
    EXPECT_TRUE(unicast_heard(*b_npdus, from_wild));
    ASSERT_TRUE(run(b.send_unicast(from_b, wild.local_mac())));
    EXPECT_TRUE(unicast_heard(*wild_npdus, from_b));

    EXPECT_TRUE(run(wild.stop()));
    EXPECT_TRUE(run(b.stop()));
}

// b holds fd42:9::2 and, added after it, fd42:9::3: the host's own choice
// of source for what b sends, unless a socket says otherwise.
struct TwoAddressLink : test::VethLink {
    TwoAddressLink() : VethLink("b62", "fd42:9::1/64", "fd42:9::2/64") {
        namespaces().address("b", "veth0", "fd42:9::3/64");
    }
};

// A port given one of its host's two addresses sends from that address:
// otherwise its own looped-back probe looks like a rival's and its peers
// learn an address it ignores. It still hears the groups, and a second node
// on the other address shares the UDP port, each getting its own unicasts.
TEST(Bip6Namespaces, APortGivenOneOfTwoAddressesSendsFromItAndSharesTheUdpPort) {
    TwoAddressLink link;
    if (!link.ready()) GTEST_SKIP() << link.skip_reason();
    PortContext context;
    Bip6Transport a(ip::make_address_v6("fd42:9::1"), 47808);
    Bip6Transport chosen(ip::make_address_v6("fd42:9::2"), 47808);
    Bip6Transport other(ip::make_address_v6("fd42:9::3"), 47808);
    auto a_npdus = context.start_in(link.a(), a);
    auto chosen_npdus = context.start_in(link.b(), chosen);
    ASSERT_TRUE(chosen_npdus) << fmt::format("{}", chosen_npdus.error());
    auto other_npdus = context.start_in(link.b(), other);
    context.run();
    ASSERT_TRUE(a_npdus && other_npdus);

    // What b's nodes send leaves from their own addresses.
    const Octets from_chosen{0x01, 0x00, 0x10, 0x08, 0xD1};
    const auto at_a = broadcast_until_heard(chosen, from_chosen, *a_npdus);
    ASSERT_TRUE(at_a) << "no multicast crossed the link";
    EXPECT_EQ(at_a->source_mac, chosen.local_mac());
    const Octets from_other{0x01, 0x00, 0x10, 0x08, 0xD2};
    const auto other_at_a = broadcast_until_heard(other, from_other, *a_npdus);
    ASSERT_TRUE(other_at_a);
    EXPECT_EQ(other_at_a->source_mac, other.local_mac());

    // Both hear a's broadcast through the groups (and learn a from it).
    const Octets from_a{0x01, 0x00, 0x10, 0x08, 0xA1};
    const auto at_chosen = broadcast_until_heard(a, from_a, *chosen_npdus);
    ASSERT_TRUE(at_chosen) << "the port bound to one address heard no multicast";
    EXPECT_EQ(at_chosen->source_mac, a.local_mac());
    EXPECT_TRUE(broadcast_until_heard(a, from_a, *other_npdus));
    ASSERT_TRUE(run(chosen.send_unicast(from_chosen, a.local_mac())));
    const auto unicast_at_a = unicast_heard(*a_npdus, from_chosen);
    ASSERT_TRUE(unicast_at_a);
    EXPECT_EQ(unicast_at_a->source_mac, chosen.local_mac());

    // Unicasts reach the node they were sent to, and only it.
    const Octets to_chosen{0x01, 0x00, 0x10, 0x08, 0xA2};
    const Octets to_other{0x01, 0x00, 0x10, 0x08, 0xA3};
    ASSERT_TRUE(run(a.send_unicast(to_chosen, chosen.local_mac())));
    ASSERT_TRUE(run(a.send_unicast(to_other, other.local_mac())));
    EXPECT_TRUE(unicast_heard(*chosen_npdus, to_chosen));
    EXPECT_TRUE(unicast_heard(*other_npdus, to_other));
    std::this_thread::sleep_for(100ms);
    while (auto frame = chosen_npdus->try_receive()) EXPECT_NE(frame->npdu.to_vector(), to_other);

    EXPECT_TRUE(run(a.stop()));
    EXPECT_TRUE(run(chosen.stop()));
    EXPECT_TRUE(run(other.stop()));
}

// A port asked for any free port on one address takes one that no socket
// holds on any address, since its listener takes the groups on all of them:
// with the system's choice narrowed to 40000 and 40001, and 40000 held on
// another address by a socket that shares nothing, every start succeeds.
TEST(Bip6Namespaces, AnyFreePortIsFreeOnEveryAddress) {
    test::Namespaces net("bip6port");
    net.add("a");
    net.ip("a", "-6 route add ff00::/8 dev lo table local");
    net.address("a", "lo", "fd42:7::2/128");
    net.exec("a", "sysctl -w net.ipv4.ip_local_port_range='40000 40001'");
    if (!net.ready()) GTEST_SKIP() << net.skip_reason();

    boost::asio::io_context io;
    ip::udp::socket held(io);
    in_namespace(net.name("a"), [&] {
        held.open(ip::udp::v6());
        held.bind(ip::udp::endpoint(ip::make_address_v6("fd42:7::2"), 40000));
    });
    for (int start = 0; start < 8; ++start) {
        PortContext context;
        Bip6Transport port(ip::address_v6::loopback(), 0, 1234);
        auto npdus = context.start_in(net.name("a"), port);
        ASSERT_TRUE(npdus) << npdus.error().message();
        context.run();
        EXPECT_TRUE(run(port.stop()));
    }
}

}  // namespace
}  // namespace bacnet::bip6_namespace_test
