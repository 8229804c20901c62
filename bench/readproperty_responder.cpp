// A ReadProperty responder that is only octets: it answers every unsegmented
// Confirmed-Request ReadProperty with a Complex-ACK that echoes the request's
// invoke id, object and property and carries the REAL 72.5. It stands in for
// a device in the client benchmarks, so that the peer is never what is
// measured.
//
//     readproperty_responder ADDRESS PORT [SECONDS]
//
// It prints "ready PORT" once it listens (PORT 0 picks a free port) and runs
// until stdin closes, it receives SIGTERM or SIGINT, or SECONDS (default 900)
// have passed. On exit it prints how many requests it answered.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

namespace {

volatile std::sig_atomic_t stop_requested = 0;

void request_stop(int) { stop_requested = 1; }

constexpr std::uint8_t bvlc_type = 0x81;
constexpr std::uint8_t bvlc_original_unicast = 0x0A;
constexpr std::uint8_t pdu_confirmed_request = 0x00;
constexpr std::uint8_t pdu_complex_ack = 0x30;
constexpr std::uint8_t service_read_property = 0x0C;
constexpr std::size_t bvlc_length = 4;
constexpr std::size_t npdu_length = 2;  // version and a control with no addresses

// Writes the answer to `request` into `reply`; 0 when the datagram is not
// one we answer (anything but a local, unsegmented ReadProperty).
std::size_t answer(std::span<const std::uint8_t> request, std::span<std::uint8_t> reply) {
    if (request.size() < bvlc_length + npdu_length + 4) return 0;
    if (request[0] != bvlc_type || request[1] != bvlc_original_unicast) return 0;
    if (static_cast<std::size_t>(request[2] << 8 | request[3]) != request.size()) return 0;
    const auto npdu = request.subspan(bvlc_length);
    // Version 1, no network message, no destination or source specifier.
    if (npdu[0] != 0x01 || (npdu[1] & 0xA8) != 0) return 0;
    const auto apdu = npdu.subspan(npdu_length);
    // The type in the high nibble; a segmented request (0x08) is not ours.
    if ((apdu[0] & 0xF0) != pdu_confirmed_request || (apdu[0] & 0x08) != 0) return 0;
    if (apdu[3] != service_read_property) return 0;
    const std::uint8_t invoke_id = apdu[2];
    // The request's parameters (object, property and the optional index) are
    // the ACK's first three, in the same encoding.
    const auto parameters = apdu.subspan(4);
    static constexpr std::array<std::uint8_t, 7> value{
        0x3E,                          // opening tag 3
        0x44, 0x42, 0x91, 0x00, 0x00,  // application REAL 72.5
        0x3F,                          // closing tag 3
    };
    const std::size_t length = bvlc_length + npdu_length + 3 + parameters.size() + value.size();
    if (length > reply.size()) return 0;
    std::size_t at = 0;
    reply[at++] = bvlc_type;
    reply[at++] = bvlc_original_unicast;
    reply[at++] = static_cast<std::uint8_t>(length >> 8);
    reply[at++] = static_cast<std::uint8_t>(length & 0xFF);
    reply[at++] = 0x01;
    reply[at++] = 0x00;
    reply[at++] = pdu_complex_ack;
    reply[at++] = invoke_id;
    reply[at++] = service_read_property;
    std::memcpy(reply.data() + at, parameters.data(), parameters.size());
    at += parameters.size();
    std::memcpy(reply.data() + at, value.data(), value.size());
    return at + value.size();
}

int fail(const char* what) {
    std::fprintf(stderr, "readproperty_responder: %s: %s\n", what, std::strerror(errno));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: %s ADDRESS PORT [SECONDS]\n", argv[0]);
        return 2;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
    if (inet_pton(AF_INET, argv[1], &local.sin_addr) != 1) {
        std::fprintf(stderr, "readproperty_responder: bad address %s\n", argv[1]);
        return 2;
    }
    const auto lifetime = std::chrono::seconds(argc == 4 ? std::atoi(argv[3]) : 900);

    std::signal(SIGTERM, request_stop);
    std::signal(SIGINT, request_stop);
    std::signal(SIGPIPE, SIG_IGN);

    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail("socket");
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return fail("bind");
    socklen_t local_length = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0) return fail("getsockname");
    std::printf("ready %u\n", ntohs(local.sin_port));
    std::fflush(stdout);

    std::array<pollfd, 2> watched{{{fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}}};
    std::array<std::uint8_t, 1500> request{};
    std::array<std::uint8_t, 1500> reply{};
    unsigned long long answered = 0;
    const auto deadline = std::chrono::steady_clock::now() + lifetime;
    bool running = true;
    while (running && stop_requested == 0 && std::chrono::steady_clock::now() < deadline) {
        if (poll(watched.data(), watched.size(), 200) < 0) {
            if (errno == EINTR) continue;
            return fail("poll");
        }
        // stdin readable means closed (or written to): either way we are done.
        if (watched[1].revents != 0) running = false;
        if ((watched[0].revents & POLLIN) == 0) continue;
        // Drain what is queued before polling again; the bound keeps a flood
        // from starving the checks above.
        for (int i = 0; i < 4096; ++i) {
            sockaddr_in peer{};
            socklen_t peer_length = sizeof peer;
            const ssize_t got = recvfrom(fd, request.data(), request.size(), 0,
                                         reinterpret_cast<sockaddr*>(&peer), &peer_length);
            if (got < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
                return fail("recvfrom");
            }
            const std::size_t length = answer(std::span(request.data(), static_cast<std::size_t>(got)), reply);
            if (length == 0) continue;
            if (sendto(fd, reply.data(), length, 0, reinterpret_cast<const sockaddr*>(&peer), peer_length) >= 0) {
                ++answered;
            }
        }
    }
    close(fd);
    std::printf("answered %llu\n", answered);
    return 0;
}
