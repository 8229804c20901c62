// BACnet/IPv6 over a real multicast link: two network namespaces joined by a
// veth pair with ULA addresses. The ports' sockets are made in their
// namespace by starting each port on a thread switched into it; a plain
// socket in the other namespace plays a rival that claims our VMAC, and
// tshark watches the link.
#include "bacnet/transport/bip6_transport.hpp"

#include "transport_test_support.hpp"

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

namespace bacnet {
namespace {

using namespace std::chrono_literals;
using test::receive_within;
using test::RecordingSink;
using test::run;
using Octets = std::vector<std::uint8_t>;
namespace ip = boost::asio::ip;

bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// nsA holds fd42:6::1/64, nsB fd42:6::2/64 (without duplicate address
// detection, so they are usable at once). Removed on destruction.
class Veth6 {
public:
    Veth6() : a_(fmt::format("varno-b6-{}-a", ::getpid())), b_(fmt::format("varno-b6-{}-b", ::getpid())) {
        ready_ = sh("ip netns add " + a_) && sh("ip netns add " + b_) &&
                 sh(fmt::format("ip link add veth0 netns {} type veth peer name veth0 netns {}", a_, b_)) &&
                 sh(fmt::format("ip -n {} link set lo up", a_)) && sh(fmt::format("ip -n {} link set lo up", b_)) &&
                 sh(fmt::format("ip -n {} -6 addr add fd42:6::1/64 dev veth0 nodad", a_)) &&
                 sh(fmt::format("ip -n {} -6 addr add fd42:6::2/64 dev veth0 nodad", b_)) &&
                 sh(fmt::format("ip -n {} link set veth0 up", a_)) &&
                 sh(fmt::format("ip -n {} link set veth0 up", b_));
        // The link carries multicast once both ends report carrier.
        for (int i = 0; ready_ && i < 50; ++i) {
            if (sh(fmt::format("ip -n {} link show veth0 | grep -q 'state UP'", a_)) &&
                sh(fmt::format("ip -n {} link show veth0 | grep -q 'state UP'", b_))) {
                break;
            }
            std::this_thread::sleep_for(100ms);
        }
    }
    ~Veth6() {
        sh("ip netns del " + a_);
        sh("ip netns del " + b_);
    }
    Veth6(const Veth6&) = delete;
    Veth6& operator=(const Veth6&) = delete;

    bool ready() const { return ready_; }
    const std::string& a() const { return a_; }
    const std::string& b() const { return b_; }

private:
    std::string a_, b_;
    bool ready_ = false;
};

// Runs `body` on a thread switched into namespace `name`.
template <class F>
void in_namespace(const std::string& name, F body) {
    std::thread([&] {
        const int target = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY);
        ASSERT_GE(target, 0);
        ASSERT_EQ(::setns(target, CLONE_NEWNET), 0);
        ::close(target);
        body();
    }).join();
}

// The ports' own context: each start runs it on a thread inside the port's
// namespace; afterwards a thread of its own runs the ports' tasks.
class PortContext {
public:
    ~PortContext() {
        work_.reset();
        io_.stop();
        if (runner_.joinable()) runner_.join();
    }

    Result<NpduReceiver> start_in(const std::string& name, Bip6Transport& port) {
        std::optional<Result<NpduReceiver>> out;
        in_namespace(name, [&] {
            auto started = boost::asio::co_spawn(io_, port.start(), boost::asio::use_future);
            for (int i = 0; i < 1000 && started.wait_for(0s) != std::future_status::ready; ++i) io_.run_one_for(10ms);
            if (started.wait_for(0s) == std::future_status::ready) out.emplace(started.get());
        });
        if (!out) return fail(Error::transport(std::make_error_code(std::errc::timed_out), "start did not finish"));
        return std::move(*out);
    }

    void run() {
        runner_ = std::thread([this] { io_.run(); });
    }

private:
    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{io_.get_executor()};
    std::thread runner_;
};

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

// tshark on veth0 of a namespace, stopped by its packet count or duration.
class LiveCapture {
public:
    LiveCapture(const std::string& ns, int packets) {
        const std::string command = fmt::format(
            "ip netns exec {} tshark -i veth0 -l -n -V -f 'udp port 47808' -c {} -a duration:15 2>&1", ns, packets);
        reader_ = std::thread([this, command] {
            if (FILE* pipe = ::popen(command.c_str(), "r")) {
                char chunk[4096];
                while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) {
                    std::lock_guard lock(mutex_);
                    output_ += chunk;
                    if (output_.find("Capture started") != std::string::npos) capturing_ = true;
                }
                ::pclose(pipe);
            }
            done_ = true;
        });
    }
    ~LiveCapture() { reader_.join(); }

    bool wait_until_capturing() {
        if (!test::eventually([&] { return capturing_.load() || done_.load(); }, 15s) || !capturing_.load()) {
            return false;
        }
        std::this_thread::sleep_for(1s);  // the filter is attached a moment after the report
        return true;
    }
    std::string finish() {
        test::eventually([&] { return done_.load(); }, 30s);
        std::lock_guard lock(mutex_);
        return output_;
    }

private:
    std::thread reader_;
    std::mutex mutex_;
    std::string output_;
    std::atomic<bool> capturing_{false};
    std::atomic<bool> done_{false};
};

bool have_tshark() { return sh("command -v tshark"); }

#define REQUIRE_LINK(link)                                                                   \
    (void)runtime::worker_count(); /* the pool's threads stay in this namespace */          \
    Veth6 link;                                                                              \
    if (!link.ready()) GTEST_SKIP() << "network namespaces are not permitted here (ip netns add failed)"

TEST(Bip6Namespaces, RivalClaimingOurVmacForcesANewOne) {
    REQUIRE_LINK(link);
    RecordingSink log;
    std::optional<LiveCapture> capture;
    if (have_tshark()) {
        capture.emplace(link.b(), 3);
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

    std::optional<ReceivedNpdu> heard;
    for (int attempt = 0; attempt < 25 && !heard; ++attempt) {
        ASSERT_TRUE(run(a.send_broadcast(from_a)));
        heard = receive_within(*b_npdus, 200ms);
    }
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
    bool unicast_at_b = false;
    for (int i = 0; i < 40 && !unicast_at_b; ++i) {
        auto frame = receive_within(*b_npdus, 2s);
        if (!frame) break;
        unicast_at_b = !frame->is_broadcast && frame->npdu.to_vector() == from_a;
    }
    EXPECT_TRUE(unicast_at_b);

    // a's own multicasts come back through the loop-back and are never handed up.
    std::this_thread::sleep_for(100ms);
    while (auto frame = a_npdus->try_receive()) EXPECT_NE(frame->npdu.to_vector(), from_a);

    EXPECT_TRUE(run(a.stop()));
    EXPECT_TRUE(run(b.stop()));
}

}  // namespace
}  // namespace bacnet
