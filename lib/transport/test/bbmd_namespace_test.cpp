// Broadcast distribution across routed subnets: three subnets (bridges in a
// router namespace that forwards between them), one namespace per node. The
// sockets of each port are made in its namespace by starting the port on a
// thread switched into it.
#include "bip_test_support.hpp"

#include "bacnet/transport/bbmd.hpp"

#include "namespace_test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

namespace bacnet::bbmd_namespace_test {
namespace {

using namespace std::chrono_literals;
using test::bip_mac;
using test::bvll;
using test::in_namespace;
using test::Octets;
using test::PortContext;
using test::RawPeer;
using test::receive_within;
using test::run;
namespace ip = boost::asio::ip;

// Subnet N is 10.215.N.0/24 on bridge brN of the router (10.215.N.254);
// each node has its own namespace with eth0 on one subnet and a default
// route through the router.
class ThreeSubnets {
public:
    struct Node {
        const char* name;
        int subnet;
        int host;
    };
    static constexpr Node nodes[] = {{"a-bbmd", 1, 1}, {"a-dev", 1, 2}, {"b-bbmd", 2, 1},
                                     {"b-dev", 2, 2},  {"c-fd", 3, 2},  {"c-py", 3, 3}};

    ThreeSubnets() : net_("bbmd") {
        net_.add("router");
        net_.exec("router", "sysctl -qw net.ipv4.ip_forward=1");
        for (int n = 1; n <= 3; ++n) {
            net_.ip("router", fmt::format("link add br{} type bridge forward_delay 0", n));
            net_.address("router", fmt::format("br{}", n), fmt::format("10.215.{}.254/24", n));
            net_.ip("router", fmt::format("link set br{} up", n));
        }
        for (const Node& node : nodes) {
            const std::string side = fmt::format("vb{}_{}", node.subnet, node.host);
            net_.add(node.name);
            net_.veth(node.name, "eth0", "router", side);
            net_.ip("router", fmt::format("link set {} master br{} up", side, node.subnet));
            net_.address(node.name, "eth0", address(node) + "/24");
            net_.ip(node.name, "link set eth0 up");
            net_.ip(node.name, fmt::format("route add default via 10.215.{}.254", node.subnet));
        }
    }

    bool ready() const { return net_.ready(); }
    std::string skip_reason() const { return net_.skip_reason(); }
    std::string ns(std::string_view node) const { return net_.name(node); }
    static std::string address(const Node& node) { return fmt::format("10.215.{}.{}", node.subnet, node.host); }

private:
    test::Namespaces net_;
};

ip::address_v4 v4(const char* text) { return ip::make_address_v4(text); }

// Both BBMDs name each other with mask 255.255.255.255: each re-broadcasts
// what the other forwards (routers do not pass directed broadcasts).
BbmdConfig two_bbmds() {
    return {{{v4("10.215.1.1").to_bytes(), v4("255.255.255.255").to_bytes(), 47808},
             {v4("10.215.2.1").to_bytes(), v4("255.255.255.255").to_bytes(), 47808}},
            {},
            std::nullopt};
}

// The first queued NPDU equal to `npdu`, skipping others.
std::optional<ReceivedNpdu> heard(const NpduReceiver& at, const Octets& npdu, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto frame = receive_within(at, 50ms);
        if (frame && frame->npdu.to_vector() == npdu) return frame;
    }
    return std::nullopt;
}

// Links and registrations may need a moment; resend, bounded.
std::optional<ReceivedNpdu> broadcast_until_heard(BipTransport& from, const NpduReceiver& at, const Octets& npdu) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        (void)run(from.send_broadcast(npdu));
        if (auto frame = heard(at, npdu, 250ms)) return frame;
    }
    return std::nullopt;
}

// Each test's ports, started in their namespaces.
class BbmdNamespaces : public ::testing::Test {
protected:
    void SetUp() override {
        if (!net.ready()) GTEST_SKIP() << net.skip_reason();
        bbmd_a.set_bbmd_config(two_bbmds());
        bbmd_b.set_bbmd_config(two_bbmds());
    }
    void TearDown() override {
        for (BipTransport* port : {&bbmd_a, &bbmd_b, &dev_a, &dev_b, &fd}) (void)run(port->stop());
    }

    NpduReceiver start(const char* node, BipTransport& port) {
        auto started = context.start_in(net.ns(node), port);
        EXPECT_TRUE(started) << node << ": " << (started ? "" : started.error().message());
        return started ? *started : NpduReceiver{};
    }

    ThreeSubnets net;
    PortContext context;  // outlives the ports
    BipTransport bbmd_a{ip::address_v4::any(), 47808, v4("10.215.1.255")};
    BipTransport bbmd_b{ip::address_v4::any(), 47808, v4("10.215.2.255")};
    BipTransport dev_a{ip::address_v4::any(), 47808, v4("10.215.1.255")};
    BipTransport dev_b{ip::address_v4::any(), 47808, v4("10.215.2.255")};
    BipTransport fd{ip::address_v4::any(), 47808, v4("10.215.3.255")};
    const Octets who_is{0x01, 0x20, 0xFF, 0xFF, 0x00, 0xFF, 0x10, 0x08};
};

TEST_F(BbmdNamespaces, WhoIsReachesADeviceOnAnotherSubnetThroughTwoBbmds) {
    start("a-bbmd", bbmd_a);
    start("b-bbmd", bbmd_b);
    auto a_npdus = start("a-dev", dev_a);
    auto b_npdus = start("b-dev", dev_b);
    context.run();
    ASSERT_EQ(test::octets(bbmd_a.local_mac()), bip_mac("10.215.1.1", 47808));

    auto at_b = broadcast_until_heard(dev_a, b_npdus, who_is);
    ASSERT_TRUE(at_b) << "the broadcast did not cross the BBMDs";
    EXPECT_TRUE(at_b->is_broadcast);
    EXPECT_EQ(test::octets(at_b->source_mac), bip_mac("10.215.1.2", 47808));

    // The answer goes straight back, routed.
    const Octets i_am{0x01, 0x00, 0x10, 0x00, 0xC4, 0x02, 0x00, 0x04, 0xD2, 0x22, 0x05, 0xC4, 0x91, 0x03, 0x21, 0x0F};
    ASSERT_TRUE(run(dev_b.send_unicast(i_am, at_b->source_mac)));
    auto at_a = heard(a_npdus, i_am, 3s);
    ASSERT_TRUE(at_a);
    EXPECT_FALSE(at_a->is_broadcast);
    EXPECT_EQ(test::octets(at_a->source_mac), bip_mac("10.215.2.2", 47808));
}

// The purge runs on the port's own timer in real time; its grace is shortened
// here (the tables' test holds the 30 s on a moved clock).
TEST_F(BbmdNamespaces, ForeignDeviceTakesPartAndIsDroppedItsGraceAfterItsTimeToLive) {
    constexpr auto grace = 6s;
    test::RecordingSink events;
    BbmdConfig quick_purge = two_bbmds();
    quick_purge.fdt_grace = grace;
    bbmd_b.set_bbmd_config(quick_purge);
    fd.set_foreign_device_registration({v4("10.215.2.1"), 47808, 1});
    start("a-bbmd", bbmd_a);
    start("b-bbmd", bbmd_b);
    auto a_npdus = start("a-dev", dev_a);
    const auto registered = std::chrono::steady_clock::now();
    auto fd_npdus = start("c-fd", fd);
    context.run();

    // Its broadcasts reach subnet 1 through both BBMDs, and subnet 1's reach it.
    const Octets from_fd{0x01, 0x00, 0x10, 0x08, 0xFD};
    auto at_a = broadcast_until_heard(fd, a_npdus, from_fd);
    ASSERT_TRUE(at_a) << "the foreign device's broadcast was not distributed";
    EXPECT_EQ(test::octets(at_a->source_mac), bip_mac("10.215.3.2", 47808));
    const Octets from_a{0x01, 0x00, 0x10, 0x08, 0xA0};
    auto at_fd = broadcast_until_heard(dev_a, fd_npdus, from_a);
    ASSERT_TRUE(at_fd);
    EXPECT_TRUE(at_fd->is_broadcast);
    EXPECT_EQ(test::octets(at_fd->source_mac), bip_mac("10.215.1.2", 47808));

    // Silence the device (its refresh would come only after 30 s) and listen
    // at its address: while it is registered the forwards keep coming.
    ASSERT_TRUE(run(fd.stop()));
    auto raw = in_namespace(net.ns("c-fd"), [] { return std::make_unique<RawPeer>("10.215.3.2", 47808); });
    const Octets late{0x01, 0x00, 0x10, 0x08, 0xA1};
    ASSERT_TRUE(run(dev_a.send_broadcast(late)));
    Octets forwarded{0x81, 0x04, 0x00, 0x0F, 10, 215, 1, 2, 0xBA, 0xC0};
    forwarded.insert(forwarded.end(), late.begin(), late.end());
    EXPECT_EQ(raw->receive(3s), forwarded);

    // Time-to-live 1 s plus the grace; the purge comes within a second.
    ASSERT_TRUE(events.wait_for("Purged expired BBMD FDT entries", grace + 10s));
    const auto lived = std::chrono::steady_clock::now() - registered;
    EXPECT_GE(lived, grace);
    EXPECT_LE(lived, grace + 4s);
    raw->send_to(bvll(0x06, {}), "10.215.2.1", 47808);
    EXPECT_EQ(raw->receive(3s), bvll(0x07, {}));
    raw->send_to(bvll(0x09, late), "10.215.2.1", 47808);
    EXPECT_EQ(raw->receive(3s), bvll(0x00, {0x00, 0x60}));
    ASSERT_TRUE(run(dev_a.send_broadcast(late)));
    EXPECT_FALSE(raw->receive(1s));
}

// bacpypes3, an independent stack, as a foreign device of our BBMD on
// subnet 3: its Who-Is reaches a node on subnet 1, and that node's I-Am
// broadcast comes back to it through both BBMDs.
TEST_F(BbmdNamespaces, Bacpypes3ForeignDeviceFindsADeviceBehindTwoBbmds) {
    const auto root = std::filesystem::path(BACNET_TEST_SOURCE_ROOT);
    const auto python = root / ".venv" / "bin" / "python";
    const auto script = root / "tests" / "peers" / "bacpypes3_foreign.py";
    if (!std::filesystem::exists(python) || !std::filesystem::exists(script)) {
        GTEST_SKIP() << "bacpypes3 is not installed at " << python;
    }
    start("a-bbmd", bbmd_a);
    start("b-bbmd", bbmd_b);
    auto a_npdus = start("a-dev", dev_a);
    context.run();

    std::mutex mutex;
    std::string output;
    std::atomic<bool> done{false};
    std::thread peer([&] {
        const std::string command = fmt::format("timeout 20 ip netns exec {} {} {} 10.215.3.3/24 10.215.2.1 60 4001 2>&1",
                                                net.ns("c-py"), python.string(), script.string());
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char line[512];
            while (std::fgets(line, sizeof line, pipe) != nullptr) {
                std::lock_guard lock(mutex);
                output += line;
            }
            ::pclose(pipe);
        }
        done = true;
    });

    // Answer the first Who-Is from the foreign device with an I-Am of device 1234.
    const Octets i_am{0x01, 0x00, 0x10, 0x00, 0xC4, 0x02, 0x00, 0x04, 0xD2, 0x22, 0x05, 0xC4, 0x91, 0x03, 0x21, 0x0F};
    bool answered = false;
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (!answered && !done && std::chrono::steady_clock::now() < deadline) {
        auto frame = receive_within(a_npdus, 100ms);
        if (!frame || test::octets(frame->source_mac) != bip_mac("10.215.3.3", 47808)) continue;
        const Octets npdu = frame->npdu.to_vector();
        if (npdu.size() >= 2 && npdu[npdu.size() - 2] == 0x10 && npdu.back() == 0x08) {
            EXPECT_TRUE(frame->is_broadcast);
            answered = true;
            ASSERT_TRUE(run(dev_a.send_broadcast(i_am)));
        }
    }
    peer.join();
    EXPECT_TRUE(answered) << output;
    EXPECT_NE(output.find("registered\n"), std::string::npos) << output;
    EXPECT_NE(output.find("i-am 1234\n"), std::string::npos) << output;
}

}  // namespace
}  // namespace bacnet::bbmd_namespace_test
