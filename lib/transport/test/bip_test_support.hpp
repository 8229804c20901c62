// Helpers of the BACnet/IPv4 tests: a plain UDP socket playing the remote
// node or BBMD, frame builders and a started port on loopback.
#pragma once

#include "bacnet/transport/bip_transport.hpp"

#include "transport_test_support.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bacnet::test {

using Octets = std::vector<std::uint8_t>;

inline Octets bvll(std::uint8_t function, const Octets& payload) {
    const std::size_t length = payload.size() + 4;
    Octets frame{0x81, function, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

inline Octets bip_mac(const char* address, std::uint16_t port) {
    const auto octets = boost::asio::ip::make_address_v4(address).to_bytes();
    return {octets[0], octets[1], octets[2], octets[3], static_cast<std::uint8_t>(port >> 8),
            static_cast<std::uint8_t>(port)};
}

inline Octets octets(const SmallOctets& mac) { return Octets(mac.begin(), mac.end()); }

inline std::uint16_t port_of(const SmallOctets& mac) { return static_cast<std::uint16_t>((mac[4] << 8) | mac[5]); }

/// A plain UDP socket on loopback; receives are bounded by a time limit.
class RawPeer {
public:
    explicit RawPeer(const char* address = "127.0.0.1", std::uint16_t port = 0) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        const int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        sockaddr_in sa = make(address, port);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        socklen_t len = sizeof sa;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
    }
    ~RawPeer() { ::close(fd_); }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    std::uint16_t port() const { return port_; }

    void send_to(const Octets& datagram, const char* address, std::uint16_t port) const {
        const sockaddr_in sa = make(address, port);
        EXPECT_EQ(::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa),
                  static_cast<ssize_t>(datagram.size()));
    }

    /// The next datagram and its source port, or nothing within `limit`.
    std::optional<Octets> receive(std::chrono::milliseconds limit = std::chrono::seconds(3)) const {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
        Octets buffer(4096);
        const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (n < 0) return std::nullopt;
        buffer.resize(static_cast<std::size_t>(n));
        return buffer;
    }

private:
    static sockaddr_in make(const char* address, std::uint16_t port) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &sa.sin_addr);
        return sa;
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
};

/// A started port; stopped at the end of the scope.
struct StartedBip {
    explicit StartedBip(const char* bind = "127.0.0.1", std::uint16_t port = 0,
                        const char* broadcast = "127.255.255.255",
                        std::optional<ForeignDeviceRegistration> foreign = std::nullopt)
        : port(boost::asio::ip::make_address_v4(bind), port, boost::asio::ip::make_address_v4(broadcast)) {
        if (foreign) this->port.set_foreign_device_registration(*foreign);
        auto started = run(this->port.start());
        EXPECT_TRUE(started) << (started ? "" : started.error().message());
        if (started) npdus = *started;
    }
    ~StartedBip() { (void)run(port.stop()); }
    StartedBip(const StartedBip&) = delete;
    StartedBip& operator=(const StartedBip&) = delete;

    std::uint16_t udp_port() const { return port_of(port.local_mac()); }

    BipTransport port;
    NpduReceiver npdus;
};

}  // namespace bacnet::test
