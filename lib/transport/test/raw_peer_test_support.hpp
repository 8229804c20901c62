// A plain UDP socket playing the remote node, BBMD or manager in the
// datalink tests.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <optional>
#include <string_view>
#include <vector>

namespace bacnet::test {

using Octets = std::vector<std::uint8_t>;

/// The socket address of `address` (IPv6 when it holds a colon) and `port`.
inline socklen_t socket_address(const char* address, std::uint16_t port, sockaddr_storage& out) {
    if (std::string_view(address).find(':') != std::string_view::npos) {
        auto& sa = reinterpret_cast<sockaddr_in6&>(out);
        sa.sin6_family = AF_INET6;
        sa.sin6_port = htons(port);
        ::inet_pton(AF_INET6, address, &sa.sin6_addr);
        return sizeof sa;
    }
    auto& sa = reinterpret_cast<sockaddr_in&>(out);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &sa.sin_addr);
    return sizeof sa;
}

/// A plain UDP socket, IPv4 or IPv6 by its address ("::1" makes an IPv6
/// one); receives are bounded by a time limit, and tell when the system took
/// each datagram, however late the test reads it.
class RawPeer {
public:
    explicit RawPeer(const char* address = "127.0.0.1", std::uint16_t port = 0) {
        sockaddr_storage sa{};
        const socklen_t size = socket_address(address, port, sa);
        fd_ = ::socket(sa.ss_family, SOCK_DGRAM, 0);
        const int on = 1;
        if (sa.ss_family == AF_INET) ::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), size), 0);
        ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
        socklen_t len = sizeof sa;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port
                                               : reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
    }
    ~RawPeer() { ::close(fd_); }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    std::uint16_t port() const { return port_; }

    void send_to(const Octets& datagram, const char* address, std::uint16_t port) const {
        sockaddr_storage sa{};
        const socklen_t size = socket_address(address, port, sa);
        EXPECT_EQ(::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&sa), size),
                  static_cast<ssize_t>(datagram.size()));
    }

    /// The next datagram, or nothing within `limit`.
    std::optional<Octets> receive(std::chrono::milliseconds limit = std::chrono::seconds(3)) const {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
        Octets buffer(4096);
        iovec data{buffer.data(), buffer.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
        msghdr message{};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(fd_, &message, 0);
        if (n < 0) return std::nullopt;
        buffer.resize(static_cast<std::size_t>(n));
        arrived_ = std::chrono::steady_clock::now();
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
            timespec stamp{};
            std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
            const auto taken = std::chrono::system_clock::time_point(std::chrono::duration_cast<
                std::chrono::system_clock::duration>(std::chrono::seconds(stamp.tv_sec) +
                                                     std::chrono::nanoseconds(stamp.tv_nsec)));
            // On the steady clock: as long before now as the stamp is.
            arrived_ -= std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::system_clock::now() - taken);
        }
        return buffer;
    }

    /// When the system took the datagram `receive` returned last.
    std::chrono::steady_clock::time_point arrived_at() const { return arrived_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    mutable std::chrono::steady_clock::time_point arrived_{};
};

}  // namespace bacnet::test
