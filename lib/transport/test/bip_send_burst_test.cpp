// Thousands of datagrams handed to a BACnet/IPv4 port at once, more than its
// socket's send buffer holds, all leave, in the order they were handed over,
// and each send completes once its datagram is taken: on a port the pool
// runs and on one an event loop drives, and when the last of them waits for
// room for seconds. The loopback of a namespace of the
// test's own gets a slow queue, so that the sender's buffer fills up as on a
// busy network, and the receiver reads only once every send has completed.
#include "bacnet/runtime/driven_context.hpp"
#include "bacnet/runtime/strand.hpp"
#include "bacnet/transport/bip_transport.hpp"

#include "bip_test_support.hpp"
#include "namespace_test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace bacnet::bip_send_burst_test {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace ip = asio::ip;
using test::Octets;

// The bursts: thousands at once, and a few hundred that the queue hands
// on so slowly that the last of them waits for seconds.
struct Burst {
    int count;
    const char* rate;
};
constexpr Burst thousands{5000, "2mbit"};
constexpr Burst slowly{400, "50kbit"};
// Payload octets of each datagram (its number, then padding).
constexpr std::size_t padding = 60;

/// A receiver on 127.0.0.1 whose buffer holds the whole burst.
class Receiver {
public:
    Receiver() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
        const int room = 64 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~Receiver() { ::close(fd_); }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    std::uint16_t port() const { return port_; }

    /// The numbers of the datagrams that arrive, in arrival order, at most
    /// `most`: the first within 10 s, each further one within 2 s of the one
    /// before.
    std::vector<int> numbers(int most) const {
        std::vector<int> out;
        for (int i = 0; i < most; ++i) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, out.empty() ? 10000 : 2000) != 1) break;
            std::uint8_t buffer[2048];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            // The BVLL header, the NPDU's two, then the number.
            if (n >= 8) out.push_back((buffer[6] << 8) | buffer[7]);
        }
        return out;
    }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

/// What the burst's sends came to.
struct Outcomes {
    std::atomic<int> done{0};
    std::atomic<int> failed{0};
    // Sends that found no room at once and waited for it.
    std::atomic<int> waited{0};
    std::string first_failure;
};

// One send as a client makes it: within the call when the datalink takes it
// at once, awaited otherwise.
asio::awaitable<void> send_one(BipTransport& port, Octets mac, int number, Outcomes& outcomes) {
    const Octets head{0x01, 0x04};
    Octets tail{static_cast<std::uint8_t>(number >> 8), static_cast<std::uint8_t>(number)};
    tail.resize(2 + padding, 0x55);
    std::optional<Result<void>> sent = port.try_send_unicast(head, tail, mac);
    if (!sent) {
        ++outcomes.waited;
        Octets npdu = head;
        npdu.insert(npdu.end(), tail.begin(), tail.end());
        sent = co_await port.send_unicast(npdu, mac);
    }
    if (!*sent && outcomes.failed++ == 0) outcomes.first_failure = sent->error().message();
    ++outcomes.done;
}

/// The namespace, its loopback slowed to `rate` behind a queue long enough
/// that only the sender's buffer ever fills. Whichever processor hands a
/// datagram on from the queue, one processor delivers them all, so that the
/// loopback keeps their order.
struct SlowLoopback {
    explicit SlowLoopback(const char* rate) : net("burst") {
        net.add("a");
        net.exec("a", fmt::format("tc qdisc add dev lo root tbf rate {} burst 1600 limit 20000000", rate));
        net.exec("a", "sh -c 'echo 1 > /sys/class/net/lo/queues/rx-0/rps_cpus'");
    }
    test::Namespaces net;
};

void expect_every_datagram_in_order(int burst, const Outcomes& outcomes, const Receiver& receiver) {
    EXPECT_EQ(outcomes.done.load(), burst);
    EXPECT_EQ(outcomes.failed.load(), 0) << outcomes.first_failure;
    // The burst met a full buffer.
    EXPECT_GT(outcomes.waited.load(), burst / 10);
    const std::vector<int> arrived = receiver.numbers(2 * burst);
    EXPECT_EQ(arrived.size(), static_cast<std::size_t>(burst));
    // Each one's place among those that arrived.
    std::size_t misplaced = 0;
    for (std::size_t i = 0; i < arrived.size(); ++i) misplaced += arrived[i] != static_cast<int>(i) ? 1 : 0;
    EXPECT_EQ(misplaced, 0u) << "datagrams arrived out of order";
}

TEST(BipSendBurst, EveryDatagramOfABurstLeavesInOrderOnAPortThePoolRuns) {
    const int burst = thousands.count;
    SlowLoopback slow(thousands.rate);
    if (!slow.net.ready()) GTEST_SKIP() << slow.net.skip_reason();
    test::PortContext context;
    BipTransport port(ip::make_address_v4("127.0.0.1"), 0, ip::make_address_v4("127.255.255.255"));
    auto started = context.start_in(slow.net.name("a"), port);
    ASSERT_TRUE(started) << started.error().message();
    context.run();
    auto receiver = test::in_namespace(slow.net.name("a"), [] { return std::make_unique<Receiver>(); });
    const Octets mac = test::bip_mac("127.0.0.1", receiver->port());

    // All handed over in one go, in order, from one strand.
    Outcomes outcomes;
    const runtime::Executor strand = runtime::new_strand(runtime::executor());
    for (int i = 0; i < burst; ++i) (void)runtime::spawn_on(strand, send_one(port, mac, i, outcomes));
    EXPECT_TRUE(test::eventually([&] { return outcomes.done.load() == burst; }, 60s));
    expect_every_datagram_in_order(burst, outcomes, *receiver);
    EXPECT_TRUE(test::run(port.stop()));
}

TEST(BipSendBurst, EveryDatagramOfABurstLeavesInOrderOnAPortAnEventLoopDrives) {
    for (const Burst& burst : {thousands, slowly}) {
        SCOPED_TRACE(fmt::format("{} at {}", burst.count, burst.rate));
        SlowLoopback slow(burst.rate);
        if (!slow.net.ready()) GTEST_SKIP() << slow.net.skip_reason();
        // The loop's turns, until `done` or 60 s.
        runtime::DrivenContext loop(false);
        const auto turn_until = [&loop](auto done) {
            const auto deadline = std::chrono::steady_clock::now() + 60s;
            while (!done() && std::chrono::steady_clock::now() < deadline) {
                pollfd waited{loop.descriptor(), POLLIN, 0};
                if (::poll(&waited, 1, 20) == 1) loop.poll();
            }
            return done();
        };
        BipTransport port(ip::make_address_v4("127.0.0.1"), 0, ip::make_address_v4("127.255.255.255"));
        Outcomes outcomes;
        std::unique_ptr<Receiver> receiver;
        test::in_namespace(slow.net.name("a"), [&] {
            receiver = std::make_unique<Receiver>();
            std::optional<Result<NpduReceiver>> started;
            runtime::spawn_on(loop.executor(), [](BipTransport& p, std::optional<Result<NpduReceiver>>& out)
                                                   -> asio::awaitable<void> { out.emplace(co_await p.start()); }(
                                                   port, started));
            ASSERT_TRUE(turn_until([&] { return started.has_value(); }));
            ASSERT_TRUE(*started) << started->error().message();
            const Octets mac = test::bip_mac("127.0.0.1", receiver->port());
            for (int i = 0; i < burst.count; ++i) {
                (void)runtime::spawn_on(loop.executor(), send_one(port, mac, i, outcomes));
            }
            EXPECT_TRUE(turn_until([&] { return outcomes.done.load() == burst.count; }));
        });
        expect_every_datagram_in_order(burst.count, outcomes, *receiver);
        bool stopped = false;
        runtime::spawn_on(loop.executor(), [](BipTransport& p, bool& out) -> asio::awaitable<void> {
            out = (co_await p.stop()).has_value();
        }(port, stopped));
        EXPECT_TRUE(turn_until([&] { return stopped; }));
    }
}

}  // namespace
}  // namespace bacnet::bip_send_burst_test
