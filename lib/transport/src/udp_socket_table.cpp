// Which UDP sockets hold one address and port, asked of the kernel's socket
// diagnostics over netlink.
//
// The kernel answers a dump from its table of UDP sockets, walking the one
// chain of the port under that chain's lock; a dump that fills its message
// stops and goes on at the next read, and the chain may change in between.
// The request therefore carries a filter for the very address and port, so
// that the few sockets that match fit the first message and the walk is
// never split: a socket bound or closed meanwhile anywhere else neither
// repeats a row nor hides one.
#include "ip_port_shared.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace bacnet::ip_port {

namespace ip = boost::asio::ip;

namespace {

// An answer comes at once: the kernel writes it while it takes the request.
constexpr int answer_wait_ms = 1000;

std::error_code last_error() { return {errno, std::system_category()}; }

Error table_error(std::error_code code) { return Error::transport(code, "UDP socket table: " + code.message()); }

class NetlinkSocket {
public:
    NetlinkSocket() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG)) {}
    ~NetlinkSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    NetlinkSocket(const NetlinkSocket&) = delete;
    NetlinkSocket& operator=(const NetlinkSocket&) = delete;
    int fd() const noexcept { return fd_; }

private:
    int fd_;
};

template <class T>
void append(std::vector<std::uint8_t>& out, const T& value) {
    const auto* octets = reinterpret_cast<const std::uint8_t*>(&value);
    out.insert(out.end(), octets, octets + sizeof value);
}

// A dump of the UDP sockets of `family` bound to `address` and `port`: the
// request, its header first. An IPv4 address also matches the IPv6 sockets
// bound to its IPv4-mapped form (the kernel's filter says so).
std::vector<std::uint8_t> dump_request(int family, const ip::address& address, std::uint16_t port,
                                       std::uint32_t sequence) {
    std::vector<std::uint8_t> address_octets;
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        address_octets.assign(bytes.begin(), bytes.end());
    } else {
        const auto bytes = address.to_v6().to_bytes();
        address_octets.assign(bytes.begin(), bytes.end());
    }
    inet_diag_req_v2 request{};
    request.sdiag_family = static_cast<std::uint8_t>(family);
    request.sdiag_protocol = IPPROTO_UDP;
    request.idiag_states = ~0u;  // bound (closed, for the kernel) and connected alike
    request.id.idiag_sport = htons(port);
    // One condition on the source, "port and address match": on success the
    // walk of the filter lands on its end (the socket is reported), on
    // failure one word past it (it is not).
    inet_diag_hostcond condition{};
    condition.family = static_cast<std::uint8_t>(address.is_v4() ? AF_INET : AF_INET6);
    condition.prefix_len = static_cast<std::uint8_t>(8 * address_octets.size());
    condition.port = port;
    const auto filter_length =
        static_cast<unsigned short>(sizeof(inet_diag_bc_op) + sizeof condition + address_octets.size());
    const inet_diag_bc_op op{INET_DIAG_BC_S_COND, static_cast<unsigned char>(filter_length),
                             static_cast<unsigned short>(filter_length + 4)};
    nlattr filter{};
    filter.nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + filter_length);
    filter.nla_type = INET_DIAG_REQ_BYTECODE;
    nlmsghdr header{};
    header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_HDRLEN + sizeof request + filter.nla_len);
    header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    header.nlmsg_seq = sequence;

    std::vector<std::uint8_t> out;
    out.reserve(header.nlmsg_len);
    append(out, header);
    append(out, request);
    append(out, filter);
    append(out, op);
    append(out, condition);
    out.insert(out.end(), address_octets.begin(), address_octets.end());
    return out;
}

// Adds the inode of every socket the dump reports to `inodes`.
Result<void> dump_into(int family, const ip::address& address, std::uint16_t port,
                       std::vector<std::uint64_t>& inodes) {
    NetlinkSocket netlink;
    if (netlink.fd() < 0) return fail(table_error(last_error()));
    constexpr std::uint32_t sequence = 1;
    const std::vector<std::uint8_t> request = dump_request(family, address, port, sequence);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(netlink.fd(), request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&kernel),
                 sizeof kernel) < 0) {
        return fail(table_error(last_error()));
    }
    std::array<std::uint8_t, 32 * 1024> buffer;
    for (;;) {
        pollfd ready{netlink.fd(), POLLIN, 0};
        const int polled = ::poll(&ready, 1, answer_wait_ms);
        if (polled < 0 && errno == EINTR) continue;
        if (polled < 0) return fail(table_error(last_error()));
        if (polled == 0) return fail(table_error(std::make_error_code(std::errc::timed_out)));
        const ssize_t received = ::recv(netlink.fd(), buffer.data(), buffer.size(), 0);
        if (received < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (received < 0) return fail(table_error(last_error()));
        // The messages of the answer, one after the other, each aligned.
        const auto size = static_cast<std::size_t>(received);
        for (std::size_t offset = 0; offset + NLMSG_HDRLEN <= size;) {
            nlmsghdr header{};
            std::memcpy(&header, buffer.data() + offset, sizeof header);
            if (header.nlmsg_len < NLMSG_HDRLEN || header.nlmsg_len > size - offset) break;
            const std::uint8_t* payload = buffer.data() + offset + NLMSG_HDRLEN;
            const std::size_t payload_size = header.nlmsg_len - NLMSG_HDRLEN;
            offset += NLMSG_ALIGN(header.nlmsg_len);
            if (header.nlmsg_seq != sequence) continue;
            if (header.nlmsg_type == NLMSG_DONE) {
                // The end of a dump carries its outcome, negative when it failed.
                int outcome = 0;
                if (payload_size >= sizeof outcome) std::memcpy(&outcome, payload, sizeof outcome);
                if (outcome < 0) return fail(table_error({-outcome, std::system_category()}));
                return {};
            }
            if (header.nlmsg_type == NLMSG_ERROR) {
                nlmsgerr error{};
                if (payload_size < sizeof error) return fail(table_error(std::make_error_code(std::errc::bad_message)));
                std::memcpy(&error, payload, sizeof error);
                if (error.error == 0) return {};  // an acknowledgement
                return fail(table_error({-error.error, std::system_category()}));
            }
            if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY || payload_size < sizeof(inet_diag_msg)) continue;
            inet_diag_msg socket{};
            std::memcpy(&socket, payload, sizeof socket);
            if (ntohs(socket.id.idiag_sport) == port) inodes.push_back(socket.idiag_inode);
        }
    }
}

}  // namespace

Result<std::vector<std::uint64_t>> udp_sockets_of_family_bound_to(const ip::udp::endpoint& endpoint) {
    std::vector<std::uint64_t> inodes;
    const ip::address address = endpoint.address();
    // The kernel walks the port's chain, where each socket bound goes first.
    if (auto dumped = dump_into(address.is_v6() ? AF_INET6 : AF_INET, address, endpoint.port(), inodes); !dumped) {
        return fail(std::move(dumped.error()));
    }
    return inodes;
}

std::optional<std::uint64_t> socket_inode(int descriptor) {
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(status.st_ino);
}

Result<std::vector<std::uint64_t>> udp_sockets_bound_to(const ip::udp::endpoint& endpoint) {
    std::vector<std::uint64_t> inodes;
    const ip::address address = endpoint.address();
    if (address.is_v6()) {
        if (auto dumped = dump_into(AF_INET6, address, endpoint.port(), inodes); !dumped) {
            return fail(std::move(dumped.error()));
        }
        return inodes;
    }
    if (auto dumped = dump_into(AF_INET, address, endpoint.port(), inodes); !dumped) {
        return fail(std::move(dumped.error()));
    }
    // A host without IPv6 has no IPv6 socket on the mapped address either.
    (void)dump_into(AF_INET6, address, endpoint.port(), inodes);
    return inodes;
}

}  // namespace bacnet::ip_port
