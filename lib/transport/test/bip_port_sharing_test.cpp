// A BACnet/IPv4 port shares its UDP port with other applications of the host,
// however they bind, each on its own address and in either order, and every
// one of them hears the broadcasts; a second socket on its very binding is
// refused rather than left to take its unicasts.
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
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace bacnet::bip_port_sharing_test {
namespace {

using namespace std::chrono_literals;
using test::bip_mac;
using test::bvll;
using test::Octets;
using test::RawPeer;
using test::receive_within;
using test::run;
namespace ip = boost::asio::ip;

constexpr int reuse_address = 1;
constexpr int reuse_port = 2;

/// A socket of another application: bound with the options it chose; the
/// bind's `errno` when it failed.
class ForeignSocket {
public:
    ForeignSocket(const char* address, std::uint16_t port, int options) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
        const int on = 1;
        if (options & reuse_address) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (options & reuse_port) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &sa.sin_addr);
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) error_ = errno;
        socklen_t size = sizeof sa;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &size);
        port_ = ntohs(sa.sin_port);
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
        for (int i = 0; i < 16; ++i) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, out.empty() ? 2000 : 100) != 1) break;
            std::uint8_t buffer[2048];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n > 0) out.push_back(buffer[n - 1]);
        }
        return out;
    }

private:
    int fd_;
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
    for (int i = 0; i < 16; ++i) {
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

TEST(BipPortSharing, ASecondSocketOnTheSameBindingIsRefusedAndTheFirstKeepsItsUnicasts) {
    for (const char* bind : {"127.0.0.1", "0.0.0.0"}) {
        SCOPED_TRACE(bind);
        Ours first(bind, 0);
        ASSERT_TRUE(first.started);
        {
            Ours second(bind, first.udp_port());
            ASSERT_FALSE(second.started);
            const auto* transport = second.started.error().as<Error::Transport>();
            ASSERT_NE(transport, nullptr) << second.started.error().message();
            EXPECT_EQ(transport->code, std::errc::address_in_use);
        }
        RawPeer sender("127.0.0.9");
        sender.send_to(bvll(0x0A, marked(4)), "127.0.0.1", first.udp_port());
        EXPECT_EQ(markers_of(*first.started), (std::vector<std::uint8_t>{4}));
    }
    // The same when the binding belongs to another application whose option
    // would let the system share it.
    ForeignSocket taken("127.0.0.1", 0, reuse_address | reuse_port);
    Ours refused("127.0.0.1", taken.port());
    ASSERT_FALSE(refused.started);
    EXPECT_EQ(refused.started.error().message(), Error::transport(std::make_error_code(std::errc::address_in_use)).message());
}

TEST(BipPortSharing, ASecondIpv6SocketOnTheSameBindingIsRefused) {
    for (const ip::address_v6& bind : {ip::address_v6::loopback(), ip::address_v6::any()}) {
        SCOPED_TRACE(bind.to_string());
        Bip6Transport first(bind, 0);
        ASSERT_TRUE(run(first.start()));
        const SmallOctets mac = first.local_mac();  // the address, then the port
        Bip6Transport second(bind, static_cast<std::uint16_t>((mac[16] << 8) | mac[17]));
        auto refused = run(second.start());
        ASSERT_FALSE(refused);
        const auto* transport = refused.error().as<Error::Transport>();
        ASSERT_NE(transport, nullptr) << refused.error().message();
        EXPECT_EQ(transport->code, std::errc::address_in_use);
        EXPECT_TRUE(run(first.stop()));
    }
}

}  // namespace
}  // namespace bacnet::bip_port_sharing_test
