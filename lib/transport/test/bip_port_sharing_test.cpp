// A BACnet/IPv4 port shares its UDP port with other applications of the host,
// however they bind, each on its own address and in either order, and every
// one of them hears the broadcasts; a second socket on its very binding is
// refused rather than left to take its unicasts, one that comes later takes
// none of them or is named in the log, and the ports of one succession take
// the binding one after the other.
#include "bacnet/transport/bip6_transport.hpp"
#include "bacnet/transport/bip_transport.hpp"

#include "bip_test_support.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace bacnet::bip_port_sharing_test {
namespace {

using namespace std::chrono_literals;
using test::bip_mac;
using test::bvll;
using test::Octets;
using test::RawPeer;
using test::receive_within;
using test::RecordingSink;
using test::run;
namespace ip = boost::asio::ip;

constexpr int reuse_address = 1;
constexpr int reuse_port = 2;

/// A socket of another application: bound with the options it chose (an
/// IPv6 socket on an IPv4-mapped address is one of both families); the
/// bind's `errno` when it failed.
class ForeignSocket {
public:
    ForeignSocket(const char* address, std::uint16_t port, int options) {
        sockaddr_storage sa{};
        const socklen_t size = test::socket_address(address, port, sa);
        fd_ = ::socket(sa.ss_family, SOCK_DGRAM, 0);
        const int on = 1;
        if (options & reuse_address) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (options & reuse_port) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
        if (sa.ss_family == AF_INET6) {
            const int v6_only = std::string_view(address).starts_with("::ffff:") ? 0 : 1;
            ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, sizeof v6_only);
        }
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&sa), size) != 0) error_ = errno;
        socklen_t length = sizeof sa;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &length);
        port_ = ntohs(sa.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(sa).sin6_port
                                               : reinterpret_cast<sockaddr_in&>(sa).sin_port);
    }
    ~ForeignSocket() { ::close(fd_); }
    ForeignSocket(const ForeignSocket&) = delete;
    ForeignSocket& operator=(const ForeignSocket&) = delete;

    int error() const noexcept { return error_; }
    std::uint16_t port() const noexcept { return port_; }

    /// The last octet of each datagram that arrives: the first within 2 s,
    /// each further one within 100 ms of the one before.
    std::vector<std::uint8_t> markers() const {
        std::vector<std::uint8_t> out;
        for (int i = 0; i < 64; ++i) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, out.empty() ? 2000 : 100) != 1) break;
            std::uint8_t buffer[2048];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n > 0) out.push_back(buffer[n - 1]);
        }
        return out;
    }

    /// The datagrams queued now, read without a wait.
    std::size_t queued() const {
        std::size_t count = 0;
        std::uint8_t buffer[2048];
        while (::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT) > 0) ++count;
        return count;
    }

private:
    int fd_ = -1;
    int error_ = 0;
    std::uint16_t port_ = 0;
};

/// Another application: a socket on its own address and, when it listens
/// for broadcasts, one on `broadcast_socket`.
struct Application {
    const char* name;
    int options;
    const char* broadcast_socket;  // null when it has none
};

const Application applications[] = {
    {"SO_REUSEADDR, broadcasts on the wildcard", reuse_address, "0.0.0.0"},
    {"SO_REUSEADDR, broadcasts on the broadcast address", reuse_address, "127.255.255.255"},
    {"SO_REUSEPORT, broadcasts on the broadcast address (bacpypes3)", reuse_port, "127.255.255.255"},
    {"no option and no broadcasts", 0, nullptr},
};

const Octets npdu_head{0x01, 0x00, 0x10, 0x08};

Octets marked(std::uint8_t marker) {
    Octets npdu = npdu_head;
    npdu.push_back(marker);
    return npdu;
}

/// Our port on `bind` and `port` (0: the system's choice).
struct Ours {
    Ours(const char* bind, std::uint16_t port)
        : port(ip::make_address_v4(bind), port, ip::make_address_v4("127.255.255.255")), started(run(this->port.start())) {}
    ~Ours() { (void)run(port.stop()); }
    std::uint16_t udp_port() const { return test::port_of(port.local_mac()); }

    BipTransport port;
    Result<NpduReceiver> started;
};

/// The same for the NPDUs a port delivers.
std::vector<std::uint8_t> markers_of(const NpduReceiver& npdus) {
    std::vector<std::uint8_t> out;
    for (int i = 0; i < 64; ++i) {
        auto frame = receive_within(npdus, out.empty() ? 2000ms : 100ms);
        if (!frame) break;
        out.push_back(frame->npdu.to_vector().back());
    }
    return out;
}

TEST(BipPortSharing, LivesBesideApplicationsBoundEitherWayInEitherOrder) {
    for (const char* bind : {"127.0.0.1", "0.0.0.0"}) {
        for (const Application& application : applications) {
            // A port on the wildcard cannot share with a socket that sets no
            // option, nor take the wildcard binding another socket holds.
            const bool wildcard = std::string_view(bind) == "0.0.0.0";
            if (wildcard && (application.options == 0 || (application.broadcast_socket &&
                                                           std::string_view(application.broadcast_socket) == bind))) {
                continue;
            }
            for (const bool ours_first : {true, false}) {
                SCOPED_TRACE(std::string(bind) + " beside " + application.name +
                             (ours_first ? ", ours first" : ", ours second"));
                std::optional<Ours> ours;
                std::optional<ForeignSocket> own, broadcasts;
                std::uint16_t port = 0;
                const auto start_application = [&] {
                    own.emplace("127.0.0.2", port, application.options);
                    port = own->port();
                    if (application.broadcast_socket) {
                        broadcasts.emplace(application.broadcast_socket, port, application.options);
                    }
                };
                if (!ours_first) start_application();
                ours.emplace(bind, port);
                ASSERT_TRUE(ours->started) << ours->started.error().message();
                port = ours->udp_port();
                if (ours_first) start_application();
                ASSERT_EQ(own->error(), 0) << std::strerror(own->error());
                if (broadcasts) {
                    ASSERT_EQ(broadcasts->error(), 0) << std::strerror(broadcasts->error());
                }

                RawPeer sender("127.0.0.9");
                sender.send_to(bvll(0x0B, marked(1)), "127.255.255.255", port);
                sender.send_to(bvll(0x0A, marked(2)), "127.0.0.1", port);
                sender.send_to(bvll(0x0A, marked(3)), "127.0.0.2", port);
                // Ours hears the broadcast and its own unicast, not the other's.
                auto heard = markers_of(*ours->started);
                std::sort(heard.begin(), heard.end());
                EXPECT_EQ(heard, (std::vector<std::uint8_t>{1, 2}));
                // The application keeps its unicast, and hears the broadcast.
                EXPECT_EQ(own->markers(), (std::vector<std::uint8_t>{3}));
                if (broadcasts) {
                    EXPECT_EQ(broadcasts->markers(), (std::vector<std::uint8_t>{1}));
                }
            }
        }
    }
}

bool refused_as_in_use(const Result<NpduReceiver>& started) {
    if (started) return false;
    const auto* transport = started.error().as<Error::Transport>();
    return transport != nullptr && transport->code == std::errc::address_in_use;
}

TEST(BipPortSharing, ASecondSocketOnTheSameBindingIsRefusedAndTheFirstKeepsItsUnicasts) {
    for (const char* bind : {"127.0.0.1", "0.0.0.0"}) {
        SCOPED_TRACE(bind);
        Ours first(bind, 0);
        ASSERT_TRUE(first.started);
        {
            Ours second(bind, first.udp_port());
            EXPECT_TRUE(refused_as_in_use(second.started))
                << (second.started ? "started" : second.started.error().message());
        }
        RawPeer sender("127.0.0.9");
        sender.send_to(bvll(0x0A, marked(4)), "127.0.0.1", first.udp_port());
        EXPECT_EQ(markers_of(*first.started), (std::vector<std::uint8_t>{4}));
    }
}

// The same when the binding belongs to another application whose options
// would let the system share it, as an IPv4 socket or as an IPv6 socket on
// the IPv4-mapped address.
TEST(BipPortSharing, ABindingAnotherApplicationHoldsIsRefused) {
    const struct {
        const char* ours;
        const char* theirs;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"127.0.0.1", "::ffff:127.0.0.1"},
        {"0.0.0.0", "0.0.0.0"},
        {"0.0.0.0", "::ffff:0.0.0.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.ours) + " held by " + c.theirs);
        ForeignSocket taken(c.theirs, 0, reuse_address | reuse_port);
        ASSERT_EQ(taken.error(), 0) << std::strerror(taken.error());
        Ours refused(c.ours, taken.port());
        EXPECT_TRUE(refused_as_in_use(refused.started))
            << (refused.started ? "started" : refused.started.error().message());
        EXPECT_EQ(refused.started.error().message(),
                  Error::transport(std::make_error_code(std::errc::address_in_use)).message());
    }
}

TEST(BipPortSharing, ASecondIpv6SocketOnTheSameBindingIsRefused) {
    for (const ip::address_v6& bind : {ip::address_v6::loopback(), ip::address_v6::any()}) {
        SCOPED_TRACE(bind.to_string());
        Bip6Transport first(bind, 0);
        ASSERT_TRUE(run(first.start()));
        const SmallOctets mac = first.local_mac();  // the address, then the port
        Bip6Transport second(bind, static_cast<std::uint16_t>((mac[16] << 8) | mac[17]));
        EXPECT_TRUE(refused_as_in_use(run(second.start())));
        EXPECT_TRUE(run(first.stop()));
    }
}

// Starts beside sockets that other threads bind and close the whole time
// are never refused: on a fixed binding started again by the same port or
// by a new one, after a stop or after an abort while the aborted tasks still
// hold the old socket, and on port 0. The others bind our UDP port on an
// address of their own, in a way that never conflicts with ours: a refusal
// can only be a false one.
TEST(BipPortSharing, StartsBesideSocketsBoundAndClosedMeanwhileAreNeverRefused) {
    const auto broadcast = ip::make_address_v4("127.255.255.255");
    for (const char* bind : {"127.0.0.1", "0.0.0.0"}) {
        SCOPED_TRACE(bind);
        const auto address = ip::make_address_v4(bind);
        BipTransport first(address, 0, broadcast);
        ASSERT_TRUE(run(first.start()));
        const std::uint16_t port = test::port_of(first.local_mac());
        EXPECT_TRUE(run(first.stop()));
        std::atomic<bool> done{false};
        std::vector<std::thread> churn;
        for (int i = 0; i < 3; ++i) {
            churn.emplace_back([&done, port] {
                while (!done.load()) ForeignSocket("127.0.0.2", port, reuse_address | reuse_port);
            });
        }
        BipTransport same(address, port, broadcast);
        std::vector<std::string> refused;
        const auto start = [&refused](TransportPort& started, std::string what) {
            if (auto npdus = run(started.start()); !npdus) refused.push_back(what + ": " + npdus.error().message());
        };
        for (int i = 0; i < 60; ++i) {
            // By turns: the same port or a new one, each ended by an abort
            // or by a stop.
            std::optional<BipTransport> fresh;
            const bool again = i % 4 < 2;
            TransportPort& started = again ? static_cast<TransportPort&>(same) : fresh.emplace(address, port, broadcast);
            start(started, fmt::format("start {} of the {} port", i, again ? "same" : "a new"));
            if (i % 2 == 0) {
                started.abort();
            } else {
                (void)run(started.stop());
            }
            BipTransport chosen(address, 0, broadcast);
            start(chosen, fmt::format("{} on port 0", i));
        }
        done = true;
        for (std::thread& thread : churn) thread.join();
        EXPECT_EQ(refused, std::vector<std::string>{});
    }
    for (const ip::address_v6& bind : {ip::address_v6::loopback(), ip::address_v6::any()}) {
        SCOPED_TRACE(bind.to_string());
        Bip6Transport port(bind, 0);
        // Each start probes for its VMAC a while.
        for (int i = 0; i < 4; ++i) {
            auto started = run(port.start());
            EXPECT_TRUE(started) << started.error().message();
            port.abort();
        }
    }
}

/// `count` unicasts, each from a sender of its own, to our port at `address`.
void unicasts_from_as_many_senders(int count, const char* address, std::uint16_t port) {
    for (int i = 0; i < count; ++i) {
        RawPeer sender("127.0.0.9");
        sender.send_to(bvll(0x0A, marked(static_cast<std::uint8_t>(i))), address, port);
    }
}

// A later socket of the same user on our wildcard binding with SO_REUSEPORT
// joins the system's group for it, and gets none of our unicasts; both hear
// the broadcasts, and our log names it.
TEST(BipPortSharing, ALaterReusePortSocketOnTheWildcardGetsNoneOfItsUnicasts) {
    RecordingSink log;
    Ours ours("0.0.0.0", 0);
    ASSERT_TRUE(ours.started);
    ForeignSocket later("0.0.0.0", ours.udp_port(), reuse_port);
    ASSERT_EQ(later.error(), 0) << std::strerror(later.error());
    unicasts_from_as_many_senders(40, "127.0.0.1", ours.udp_port());
    EXPECT_EQ(markers_of(*ours.started).size(), 40u);
    EXPECT_EQ(later.queued(), 0u);

    RawPeer sender("127.0.0.9");
    sender.send_to(bvll(0x0B, marked(41)), "127.255.255.255", ours.udp_port());
    EXPECT_EQ(markers_of(*ours.started), (std::vector<std::uint8_t>{41}));
    EXPECT_EQ(later.markers(), (std::vector<std::uint8_t>{41}));

    const std::string binding = "0.0.0.0:" + std::to_string(ours.udp_port());
    EXPECT_TRUE(test::eventually(
        [&] {
            const auto named = log.with_message("Another socket is bound to this port's address and UDP port");
            return std::ranges::any_of(named, [&](const auto& e) {
                return e.level == log::Level::error && e.field("binding") == binding;
            });
        },
        10s));
}

// A later socket that sets SO_REUSEADDR alone is in no group and the system
// hands it unicasts meant for us: our log names it within seconds, on one
// address as on the wildcard, IPv4 and IPv6.
TEST(BipPortSharing, ALaterReuseAddressSocketOnTheBindingIsNamedInTheLog) {
    RecordingSink log;
    const auto named = [&log](const std::string& binding) {
        return test::eventually(
            [&] {
                return std::ranges::any_of(
                    log.with_message("Another socket is bound to this port's address and UDP port"),
                    [&](const auto& e) { return e.field("binding") == binding; });
            },
            10s);
    };
    // All at once: each port looks at its binding every period.
    std::vector<std::unique_ptr<Ours>> ours4;
    std::vector<std::unique_ptr<Bip6Transport>> ours6;
    std::vector<std::unique_ptr<ForeignSocket>> later;
    std::vector<std::string> bindings;
    for (const char* bind : {"127.0.0.1", "0.0.0.0"}) {
        auto& port = ours4.emplace_back(std::make_unique<Ours>(bind, 0));
        ASSERT_TRUE(port->started) << bind;
        later.push_back(std::make_unique<ForeignSocket>(bind, port->udp_port(), reuse_address));
        bindings.push_back(std::string(bind) + ":" + std::to_string(port->udp_port()));
    }
    for (const char* bind : {"::1", "::"}) {
        auto& port = ours6.emplace_back(std::make_unique<Bip6Transport>(ip::make_address_v6(bind), 0));
        ASSERT_TRUE(run(port->start())) << bind;
        const SmallOctets mac = port->local_mac();
        const auto at = static_cast<std::uint16_t>((mac[16] << 8) | mac[17]);
        later.push_back(std::make_unique<ForeignSocket>(bind, at, reuse_address));
        bindings.push_back("[" + std::string(bind) + "]:" + std::to_string(at));
    }
    for (const auto& socket : later) ASSERT_EQ(socket->error(), 0) << std::strerror(socket->error());
    for (const std::string& binding : bindings) EXPECT_TRUE(named(binding)) << binding;
    for (const auto& port : ours6) EXPECT_TRUE(run(port->stop()));
}

// A port of a succession starts on the binding an earlier one still holds
// and takes the unicasts from then on; a port of no succession is still
// refused. A later SO_REUSEPORT socket on the wildcard, come once the
// earlier one is gone or while it is still there, gets none of the
// successor's unicasts.
TEST(BipPortSharing, ASuccessorTakesTheBindingBesideItsPredecessor) {
    RecordingSink log;
    const auto broadcast = ip::make_address_v4("127.255.255.255");
    struct Case {
        const char* bind;
        bool later_before_the_first_goes;
    };
    for (const Case c : {Case{"127.0.0.1", false}, Case{"0.0.0.0", false}, Case{"0.0.0.0", true}}) {
        const char* bind = c.bind;
        SCOPED_TRACE(std::string(bind) + (c.later_before_the_first_goes ? ", later socket first" : ""));
        const auto succession = std::make_shared<PortSuccession>();
        BipTransport first(ip::make_address_v4(bind), 0, broadcast);
        first.set_succession(succession);
        auto first_npdus = run(first.start());
        ASSERT_TRUE(first_npdus);
        const std::uint16_t port = test::port_of(first.local_mac());

        BipTransport second(ip::make_address_v4(bind), port, broadcast);
        second.set_succession(succession);
        auto second_npdus = run(second.start());
        ASSERT_TRUE(second_npdus) << second_npdus.error().message();
        BipTransport stranger(ip::make_address_v4(bind), port, broadcast);
        EXPECT_TRUE(refused_as_in_use(run(stranger.start())));

        unicasts_from_as_many_senders(40, "127.0.0.1", port);
        EXPECT_EQ(markers_of(*second_npdus).size(), 40u);
        EXPECT_TRUE(first_npdus->try_receive() == std::nullopt);

        if (c.later_before_the_first_goes) {
            // The group is the first, the successor and the later socket;
            // once the first has gone, the later one stands in its place.
            ForeignSocket later("0.0.0.0", port, reuse_port);
            ASSERT_EQ(later.error(), 0) << std::strerror(later.error());
            EXPECT_TRUE(run(first.stop()));
            EXPECT_TRUE(log.wait_for("The port's socket keeps its place beside another socket", 10s));
            unicasts_from_as_many_senders(40, "127.0.0.1", port);
            EXPECT_EQ(markers_of(*second_npdus).size(), 40u);
            EXPECT_EQ(later.queued(), 0u);
            EXPECT_TRUE(run(second.stop()));
            continue;
        }
        EXPECT_TRUE(run(first.stop()));
        if (std::string_view(bind) == "0.0.0.0") {
            EXPECT_TRUE(log.wait_for("The port's socket is now the first of its group on the binding", 10s));
            ForeignSocket later("0.0.0.0", port, reuse_port);
            ASSERT_EQ(later.error(), 0) << std::strerror(later.error());
            unicasts_from_as_many_senders(40, "127.0.0.1", port);
            EXPECT_EQ(markers_of(*second_npdus).size(), 40u);
            EXPECT_EQ(later.queued(), 0u);
        }
        EXPECT_TRUE(run(second.stop()));
    }
}

// The ports of a succession on the wildcard, entered one after the other
// while the earlier ones run, then left, beside a later SO_REUSEPORT socket
// of another application: the system moves the sockets of the group as they
// leave (the last into the freed place), and the latest port takes every
// unicast all the same, at once after each leave of ours, and after the
// next look at the binding once the other application's socket has left.
TEST(BipPortSharing, TheLatestOfASuccessionTakesTheUnicastsWhateverLeavesOrJoinsTheGroup) {
    RecordingSink log;
    const auto broadcast = ip::make_address_v4("127.255.255.255");
    // Each step: 'p' a port of the succession starts, 'sN' the Nth port
    // stops, 'j' a socket of the other application joins and 'l' it leaves,
    // 'w' the port's next look at the binding.
    struct Case {
        const char* name;
        std::vector<std::string> steps;
    };
    const Case cases[] = {
        {"re-entered, the first leaves, another application joins", {"p", "p", "s0", "j"}},
        {"another application joins, then the first leaves", {"p", "p", "j", "s0"}},
        {"entered a third time, the first leaves, then the second", {"p", "p", "p", "s0", "s1"}},
        {"entered a third time, the second leaves, then the first", {"p", "p", "p", "s1", "s0"}},
        {"entered a third time, the second leaves, another joins", {"p", "p", "p", "s1", "j", "s0"}},
        {"another application comes and goes, then again", {"p", "p", "j", "s0", "l", "w", "j"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto succession = std::make_shared<PortSuccession>();
        std::vector<std::unique_ptr<BipTransport>> ports;
        std::vector<NpduReceiver> npdus;
        std::optional<ForeignSocket> later;
        std::uint16_t port = 0;
        const auto firsts = [&] {
            return std::ranges::count_if(log.with_message("The port's socket is now the first of its group on the binding"),
                                         [&](const auto& e) { return e.field("binding") == "0.0.0.0:" + std::to_string(port); });
        };
        std::ptrdiff_t firsts_before = 0;
        for (const std::string& step : c.steps) {
            SCOPED_TRACE("after " + step);
            if (step == "p") {
                auto& started = ports.emplace_back(
                    std::make_unique<BipTransport>(ip::make_address_v4("0.0.0.0"), port, broadcast));
                started->set_succession(succession);
                auto received = run(started->start());
                ASSERT_TRUE(received) << received.error().message();
                npdus.push_back(*received);
                port = test::port_of(started->local_mac());
            } else if (step == "j") {
                later.emplace("0.0.0.0", port, reuse_port);
                ASSERT_EQ(later->error(), 0) << std::strerror(later->error());
            } else if (step == "l") {
                firsts_before = firsts();
                later.reset();
            } else if (step == "w") {
                EXPECT_TRUE(test::eventually([&] { return firsts() > firsts_before; }, 10s));
            } else {
                EXPECT_TRUE(run(ports[static_cast<std::size_t>(step[1] - '0')]->stop()));
            }
            // At once: no look at the binding has come yet.
            unicasts_from_as_many_senders(10, "127.0.0.1", port);
            EXPECT_EQ(markers_of(npdus.back()).size(), 10u);
            for (std::size_t i = 0; i + 1 < npdus.size(); ++i) EXPECT_TRUE(npdus[i].try_receive() == std::nullopt);
            if (later) {
                EXPECT_EQ(later->queued(), 0u);
            }
        }
        for (auto& started : ports) (void)run(started->stop());
    }
}

}  // namespace
}  // namespace bacnet::bip_port_sharing_test
