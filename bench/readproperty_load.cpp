// A ReadProperty load generator over raw UDP BACnet/IP: it reads the
// Present_Value of Analog Values 1 to OBJECTS in turn from a server, keeping
// IN_FLIGHT requests outstanding under distinct invoke ids, and counts only
// the Complex-ACKs that answer one of them, naming the object it asked for.
// As the objects and the invoke ids come round at different lengths, a
// request and its identical twin are lcm(256, OBJECTS) requests apart, too
// far for any reply cache to answer in its place. The requests leave from
// 256 sockets in turn, each for one round of the 256 invoke ids, so that a
// requester and invoke id come back only after 65,536 requests: a server
// that keeps its replies by requester and invoke id for a few seconds (and
// answers a new request under a kept pair with the old reply) sees no
// request under a kept pair at any rate below 20,000 a second.
//
//     readproperty_load LOCAL_ADDRESS ADDRESS PORT IN_FLIGHT SECONDS [OBJECTS [COUNT]]
//
// OBJECTS is 1000 unless given; the server must hold every one of them.
// It runs for SECONDS or until COUNT answers, whichever comes first. A request
// not answered within 1 s is given up and sent again under a new invoke id;
// when nothing at all has been answered for 2 s the run ends, so a silent
// server cannot hold it. It prints
//     "answers N seconds S rate R timeouts T stray X"
// and exits 0 when at least one request was answered.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint8_t bvlc_type = 0x81;
constexpr std::uint8_t bvlc_original_unicast = 0x0A;
constexpr std::uint8_t pdu_complex_ack = 0x30;
constexpr std::uint8_t service_read_property = 0x0C;
constexpr std::size_t invoke_id_offset = 8;  // BVLL (4), NPDU (2), PDU type, max segments/APDU
constexpr std::size_t max_in_flight = 128;
constexpr auto request_timeout = std::chrono::seconds(1);
constexpr auto silence_limit = std::chrono::seconds(2);
constexpr long default_objects = 1000;
constexpr std::uint32_t max_instance = 0x3FFFFF;
constexpr std::uint32_t analog_value_type = 2;
constexpr std::size_t socket_count = 256;

using Parameters = std::array<std::uint8_t, 7>;

// The object and property of a request, which the ACK repeats: context 0
// ANALOG_VALUE,instance and context 1 PRESENT_VALUE.
Parameters parameters_of(std::uint32_t instance) {
    const std::uint32_t id = analog_value_type << 22 | instance;
    return {0x0C,
            static_cast<std::uint8_t>(id >> 24),
            static_cast<std::uint8_t>(id >> 16),
            static_cast<std::uint8_t>(id >> 8),
            static_cast<std::uint8_t>(id),
            0x19,
            0x55};
}

constexpr std::size_t parameters_offset = 10;
constexpr std::array<std::uint8_t, parameters_offset> request_header{
    bvlc_type, bvlc_original_unicast, 0x00, 0x11,
    0x01, 0x04,              // NPDU version 1, a reply is expected
    0x00, 0x05, 0x00,        // Confirmed-Request, up to 1476 octets, invoke id
    service_read_property,
};

// One outstanding request: when it left and what it asked for.
struct Outstanding {
    Clock::time_point sent;
    Parameters parameters;
};

int fail(const char* what) {
    std::fprintf(stderr, "readproperty_load: %s: %s\n", what, std::strerror(errno));
    return 2;
}

// The invoke id and the ACK's first parameters when `datagram` is a
// ReadProperty Complex-ACK.
struct Answer {
    std::uint8_t invoke_id;
    std::span<const std::uint8_t> parameters;
};

std::optional<Answer> read_property_answer(std::span<const std::uint8_t> datagram) {
    if (datagram.size() < 6 || datagram[0] != bvlc_type || datagram[1] != bvlc_original_unicast) return {};
    if (static_cast<std::size_t>(datagram[2] << 8 | datagram[3]) != datagram.size()) return {};
    auto npdu = datagram.subspan(4);
    if (npdu[0] != 0x01) return {};
    const std::uint8_t control = npdu[1];
    if ((control & 0x80) != 0) return {};  // a network layer message
    std::size_t at = 2;
    if ((control & 0x20) != 0) {  // destination: network, length, address, then the hop count
        if (npdu.size() < at + 3) return {};
        at += 3 + npdu[at + 2];
    }
    if ((control & 0x08) != 0) {  // source: network, length, address
        if (npdu.size() < at + 3) return {};
        at += 3 + npdu[at + 2];
    }
    if ((control & 0x20) != 0) ++at;
    if (npdu.size() < at + 3 + Parameters{}.size()) return {};
    const auto apdu = npdu.subspan(at);
    if (apdu[0] != pdu_complex_ack || apdu[2] != service_read_property) return {};
    return Answer{apdu[1], apdu.subspan(3, Parameters{}.size())};
}

// One of the load's sockets: its outstanding requests by invoke id.
struct Requester {
    int fd = -1;
    std::array<std::optional<Outstanding>, 256> outstanding{};
    std::size_t pending = 0;
};

int run(const sockaddr_in& local, const sockaddr_in& server, std::size_t in_flight, std::chrono::duration<double> limit,
        std::uint32_t objects, long count) {
    std::vector<Requester> requesters(socket_count);
    const auto close_all = [&requesters] {
        for (const Requester& requester : requesters) {
            if (requester.fd >= 0) close(requester.fd);
        }
    };
    for (Requester& requester : requesters) {
        requester.fd = socket(AF_INET, SOCK_DGRAM, 0);
        if (requester.fd < 0) return close_all(), fail("socket");
        if (bind(requester.fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            return close_all(), fail("bind");
        }
        // Connected: only datagrams from the server's address and port arrive.
        if (connect(requester.fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
            return close_all(), fail("connect");
        }
    }

    std::size_t current = 0;
    std::size_t pending = 0;
    std::uint8_t next_id = 0;
    std::uint32_t next_instance = 1;
    long answers = 0;
    long timeouts = 0;
    long stray = 0;
    std::array<std::uint8_t, parameters_offset + Parameters{}.size()> request{};
    std::copy(request_header.begin(), request_header.end(), request.begin());
    std::array<std::uint8_t, 1500> buffer{};
    std::vector<pollfd> ready_sockets;
    std::vector<std::size_t> polled;

    auto send_one = [&](Clock::time_point now) -> bool {
        Requester* requester = &requesters[current];
        while (requester->outstanding[next_id]) {
            // Past the last invoke id: the next socket's round begins.
            if (++next_id == 0) requester = &requesters[current = (current + 1) % socket_count];
        }
        const Parameters parameters = parameters_of(next_instance);
        request[invoke_id_offset] = next_id;
        std::copy(parameters.begin(), parameters.end(), request.begin() + parameters_offset);
        if (send(requester->fd, request.data(), request.size(), 0) < 0) return errno == ENOBUFS || errno == EAGAIN;
        requester->outstanding[next_id] = Outstanding{now, parameters};
        ++requester->pending;
        ++pending;
        if (++next_id == 0) current = (current + 1) % socket_count;
        next_instance = next_instance == objects ? 1 : next_instance + 1;
        return true;
    };

    const auto start = Clock::now();
    const auto deadline = start + std::chrono::duration_cast<Clock::duration>(limit);
    auto last_answer = start;
    auto now = start;
    bool ok = true;
    while (now < deadline && answers < count && now - last_answer < silence_limit) {
        while (pending < in_flight && answers + static_cast<long>(pending) < count) {
            if (!send_one(now)) {
                ok = false;
                break;
            }
        }
        if (!ok) break;
        // Only the sockets with requests outstanding: a round or two.
        ready_sockets.clear();
        polled.clear();
        for (std::size_t i = 0; i < requesters.size(); ++i) {
            if (requesters[i].pending == 0) continue;
            ready_sockets.push_back(pollfd{requesters[i].fd, POLLIN, 0});
            polled.push_back(i);
        }
        const int ready = poll(ready_sockets.data(), ready_sockets.size(), 100);
        now = Clock::now();
        if (ready < 0 && errno != EINTR) return close_all(), fail("poll");
        for (std::size_t k = 0; ready > 0 && k < ready_sockets.size(); ++k) {
            if ((ready_sockets[k].revents & POLLIN) == 0) continue;
            Requester& requester = requesters[polled[k]];
            // Everything that is queued, without waiting again.
            for (;;) {
                const ssize_t got = recv(requester.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (got < 0) break;
                const auto answer = read_property_answer({buffer.data(), static_cast<std::size_t>(got)});
                auto* asked = answer ? &requester.outstanding[answer->invoke_id] : nullptr;
                if (asked != nullptr && *asked &&
                    std::equal(answer->parameters.begin(), answer->parameters.end(),
                               (*asked)->parameters.begin())) {
                    asked->reset();
                    --requester.pending;
                    --pending;
                    ++answers;
                    last_answer = now;
                } else {
                    ++stray;
                }
            }
        }
        for (const std::size_t i : polled) {
            Requester& requester = requesters[i];
            for (auto& sent : requester.outstanding) {
                if (sent && now - sent->sent >= request_timeout) {
                    sent.reset();
                    --requester.pending;
                    --pending;
                    ++timeouts;
                }
            }
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    close_all();
    if (!ok) return fail("send");
    std::printf("answers %ld seconds %.6f rate %.1f timeouts %ld stray %ld\n", answers, seconds,
                seconds > 0 ? answers / seconds : 0.0, timeouts, stray);
    return answers > 0 ? 0 : 1;
}

bool parse_address(const char* text, int port, sockaddr_in& address) {
    address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return inet_pton(AF_INET, text, &address.sin_addr) == 1;
}

}  // namespace

int main(int argc, char** argv) {
    sockaddr_in local{};
    sockaddr_in server{};
    if (argc >= 6 && argc <= 8 && parse_address(argv[1], 0, local) &&
        parse_address(argv[2], std::atoi(argv[3]), server)) {
        const long in_flight = std::atol(argv[4]);
        const double seconds = std::atof(argv[5]);
        const long objects = argc >= 7 ? std::atol(argv[6]) : default_objects;
        const long count = argc == 8 ? std::atol(argv[7]) : 1'000'000'000L;
        if (in_flight >= 1 && in_flight <= static_cast<long>(max_in_flight) && seconds > 0 && objects >= 1 &&
            objects <= static_cast<long>(max_instance) && count > 0) {
            return run(local, server, static_cast<std::size_t>(in_flight), std::chrono::duration<double>(seconds),
                       static_cast<std::uint32_t>(objects), count);
        }
    }
    std::fprintf(stderr, "usage: %s LOCAL_ADDRESS ADDRESS PORT IN_FLIGHT(1-%zu) SECONDS [OBJECTS [COUNT]]\n",
                 argv[0], max_in_flight);
    return 2;
}
