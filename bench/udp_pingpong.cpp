// Raw UDP ping-pong between two processes: the floor under any round trip
// the client can make over the loopback interface.
//
//     udp_pingpong echo ADDRESS PORT [SECONDS]
//         sends every datagram back to its sender; prints "ready PORT" once
//         it listens (PORT 0 picks one) and stops when stdin closes, on
//         SIGTERM or SIGINT, or after SECONDS (default 900).
//     udp_pingpong send ADDRESS PORT COUNT [SECONDS [IN_FLIGHT]]
//         makes COUNT round trips of a 17-octet datagram (the size of a
//         ReadProperty request) to the echo, one at a time or IN_FLIGHT
//         (default 1) at once, for at most SECONDS (default 30); prints
//         "round_trips N seconds S rate R".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

volatile std::sig_atomic_t stop_requested = 0;

void request_stop(int) { stop_requested = 1; }

int fail(const char* what) {
    std::fprintf(stderr, "udp_pingpong: %s: %s\n", what, std::strerror(errno));
    return 1;
}

bool parse_address(const char* text, const char* port, sockaddr_in& address) {
    address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port)));
    return inet_pton(AF_INET, text, &address.sin_addr) == 1;
}

int run_echo(const sockaddr_in& requested, std::chrono::seconds lifetime) {
    std::signal(SIGTERM, request_stop);
    std::signal(SIGINT, request_stop);
    sockaddr_in local = requested;
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return fail("socket");
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return fail("bind");
    socklen_t local_length = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0) return fail("getsockname");
    std::printf("ready %u\n", ntohs(local.sin_port));
    std::fflush(stdout);

    // Blocking receives, woken every 200 ms to look at stdin and the clock,
    // so that each round trip costs the echo one recvfrom and one sendto.
    const timeval wake{0, 200'000};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wake, sizeof wake) != 0) return fail("setsockopt");
    pollfd input{STDIN_FILENO, POLLIN, 0};
    std::array<std::uint8_t, 1500> buffer{};
    unsigned long long echoed = 0;
    const auto deadline = std::chrono::steady_clock::now() + lifetime;
    while (stop_requested == 0) {
        sockaddr_in peer{};
        socklen_t peer_length = sizeof peer;
        const ssize_t got =
            recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&peer), &peer_length);
        if (got >= 0) {
            if (sendto(fd, buffer.data(), static_cast<std::size_t>(got), 0, reinterpret_cast<const sockaddr*>(&peer),
                       peer_length) >= 0) {
                ++echoed;
            }
            // The clock and stdin are looked at every 1024 datagrams too, so
            // that a steady stream cannot keep the echo alive.
            if ((echoed & 1023) != 0) continue;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return fail("recvfrom");
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        if (poll(&input, 1, 0) > 0) break;
    }
    close(fd);
    std::printf("echoed %llu\n", echoed);
    return 0;
}

int run_sender(const sockaddr_in& echo_address, long count, std::chrono::seconds limit) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return fail("socket");
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = echo_address.sin_addr;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return fail("bind");
    if (connect(fd, reinterpret_cast<const sockaddr*>(&echo_address), sizeof echo_address) != 0) {
        return fail("connect");
    }
    const timeval patience{1, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience) != 0) return fail("setsockopt");

    std::array<std::uint8_t, 17> ping{};
    std::array<std::uint8_t, 1500> pong{};
    long done = 0;
    long lost = 0;
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + limit;
    while (done < count && std::chrono::steady_clock::now() < deadline) {
        std::memcpy(ping.data(), &done, sizeof done);
        if (send(fd, ping.data(), ping.size(), 0) < 0) return fail("send");
        const ssize_t got = recv(fd, pong.data(), pong.size(), 0);
        if (got < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return fail("recv");
            ++lost;
            continue;
        }
        // A late answer to an earlier ping is not this one's.
        long echoed = 0;
        std::memcpy(&echoed, pong.data(), sizeof echoed);
        if (got == static_cast<ssize_t>(ping.size()) && echoed == done) ++done;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    close(fd);
    std::printf("round_trips %ld seconds %.6f rate %.1f lost %ld\n", done, seconds, done / seconds, lost);
    return done == count ? 0 : 1;
}

// As run_sender, with `in_flight` pings outstanding: each pong that answers
// an outstanding ping sends the next one. A second without any pong gives
// the outstanding ones up as lost and starts a fresh window.
int run_windowed_sender(const sockaddr_in& echo_address, long count, std::chrono::seconds limit, long in_flight) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return fail("socket");
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = echo_address.sin_addr;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return fail("bind");
    if (connect(fd, reinterpret_cast<const sockaddr*>(&echo_address), sizeof echo_address) != 0) {
        return fail("connect");
    }
    const timeval patience{1, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience) != 0) return fail("setsockopt");

    std::array<std::uint8_t, 17> ping{};
    std::array<std::uint8_t, 1500> pong{};
    // Pings carry their sequence number; those at or past `window_start` are
    // outstanding until answered.
    std::vector<bool> answered;
    long window_start = 0;
    long sent = 0;
    long done = 0;
    long lost = 0;
    auto send_next = [&]() -> bool {
        std::memcpy(ping.data(), &sent, sizeof sent);
        if (send(fd, ping.data(), ping.size(), 0) < 0) return false;
        answered.push_back(false);
        ++sent;
        return true;
    };
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + limit;
    while (done < count && std::chrono::steady_clock::now() < deadline) {
        while (sent - done - lost < in_flight && sent < count + lost) {
            if (!send_next()) return fail("send");
        }
        const ssize_t got = recv(fd, pong.data(), pong.size(), 0);
        if (got < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return fail("recv");
            // Everything outstanding is lost; answers to it no longer count.
            lost += sent - done - lost;
            window_start = sent;
            continue;
        }
        long echoed = -1;
        std::memcpy(&echoed, pong.data(), sizeof echoed);
        if (got == static_cast<ssize_t>(ping.size()) && echoed >= window_start && echoed < sent &&
            !answered[static_cast<std::size_t>(echoed)]) {
            answered[static_cast<std::size_t>(echoed)] = true;
            ++done;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    close(fd);
    std::printf("round_trips %ld seconds %.6f rate %.1f lost %ld\n", done, seconds, done / seconds, lost);
    return done == count ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    sockaddr_in address{};
    if (mode == "echo" && (argc == 4 || argc == 5) && parse_address(argv[2], argv[3], address)) {
        return run_echo(address, std::chrono::seconds(argc == 5 ? std::atoi(argv[4]) : 900));
    }
    if (mode == "send" && (argc >= 5 && argc <= 7) && parse_address(argv[2], argv[3], address)) {
        const auto limit = std::chrono::seconds(argc >= 6 ? std::atoi(argv[5]) : 30);
        const long in_flight = argc == 7 ? std::atol(argv[6]) : 1;
        if (in_flight > 1) return run_windowed_sender(address, std::atol(argv[4]), limit, in_flight);
        if (in_flight == 1) return run_sender(address, std::atol(argv[4]), limit);
    }
    std::fprintf(stderr, "usage: %s echo ADDRESS PORT [SECONDS] | send ADDRESS PORT COUNT [SECONDS [IN_FLIGHT]]\n",
                 argv[0]);
    return 2;
}
