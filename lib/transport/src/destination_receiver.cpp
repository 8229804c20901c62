/*
 * Receives UDP datagrams together with the address each was sent to, which the kernel supplies as
 * a control message once configure has switched that on. try_recv_from makes one recvmsg call and
 * checks the metadata; the two coroutines repeat it around waits for readability until it gives
 * something other than would-block. Waiting goes through the socket's reactor or, on a driven
 * context's descriptor home, through that context's watch. The receiver stores only the address
 * family, so one object can serve several sockets configured alike.
 */
#include "destination_receiver.hpp"

#include "bacnet/runtime/driven_context.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <sys/socket.h>

namespace bacnet {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;

Error refused(const char* text) { return Error::transport(std::make_error_code(invalid_data), text); }

// Sized for any socket address and for one packet-info message of either
// family with room to spare.
constexpr std::size_t address_room = 128;
constexpr std::size_t control_room = 128;

bool would_block(const Result<ReceivedDatagram>& result) { return !result && is_would_block(result.error()); }

// Waits until the watch of a socket on a driven context's descriptor home
// rings.
asio::awaitable<boost::system::error_code> watched_readable(runtime::DrivenContext& driven, int fd) {
    // The descriptor must already be watched, or the wait ends at once with bad_descriptor. The
    // shared pointer keeps the watch alive across the suspension.
    const std::shared_ptr<runtime::WatchedDescriptor> watch = driven.watch_of(fd);
    if (!watch) co_return asio::error::bad_descriptor;
    if (!co_await watch->readable()) co_return asio::error::operation_aborted;
    co_return boost::system::error_code{};
}

}  // namespace

asio::awaitable<boost::system::error_code> wait_readable(ip::udp::socket& socket) {
    if (auto* driven = runtime::DrivenContext::of_descriptor_home(socket.get_executor())) {
        co_return co_await watched_readable(*driven, socket.native_handle());
    }
    const auto [ec] = co_await socket.async_wait(ip::udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    co_return ec;
}

Result<DestinationReceiver> DestinationReceiver::configure(ip::udp::socket& socket, bool ipv6) {
    const int on = 1;
    const int rc = ipv6 ? ::setsockopt(socket.native_handle(), IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on)
                        : ::setsockopt(socket.native_handle(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    if (rc != 0) return fail(Error::transport(std::error_code(errno, std::system_category())));
    return DestinationReceiver(ipv6);
}

Result<ReceivedDatagram> DestinationReceiver::try_recv_from(ip::udp::socket& socket,
                                                            std::span<std::uint8_t> buffer) const {
    alignas(sockaddr_storage) unsigned char address[address_room];
    alignas(cmsghdr) unsigned char control[control_room];
    iovec payload{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_name = address;
    message.msg_namelen = sizeof address;
    message.msg_iov = &payload;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;

    // No flag asks for a non-blocking call, so the socket itself must be in non-blocking mode.
    const ssize_t received = ::recvmsg(socket.native_handle(), &message, 0);
    if (received < 0) return fail(Error::transport(std::error_code(errno, std::system_category())));
    // The datagram has already left the queue and its cut-off part is lost, so it is refused
    // whole. Cut-off control data could lack the destination.
    if ((message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) {
        return fail(refused("truncated UDP payload or packet metadata"));
    }

    ReceivedDatagram datagram;
    // Zero is a valid, empty datagram here, not the end of a stream.
    datagram.length = static_cast<std::size_t>(received);
    sa_family_t family = AF_UNSPEC;
    // The family is copied out first because it decides which structure to expect. If the kernel
    // gave no name it stays AF_UNSPEC and the datagram is refused below.
    if (message.msg_namelen >= sizeof(sa_family_t)) std::memcpy(&family, address, sizeof family);
    if (family == AF_INET && message.msg_namelen >= sizeof(sockaddr_in)) {
        std::memcpy(datagram.source.data(), address, sizeof(sockaddr_in));
    } else if (family == AF_INET6 && message.msg_namelen >= sizeof(sockaddr_in6)) {
        std::memcpy(datagram.source.data(), address, sizeof(sockaddr_in6));
    } else {
        return fail(refused("missing or invalid UDP peer address"));
    }

    const int level = ipv6_ ? IPPROTO_IPV6 : IPPROTO_IP;
    // For IPv6 the message arrives as IPV6_PKTINFO, although the option that requests it is
    // IPV6_RECVPKTINFO.
    const int type = ipv6_ ? IPV6_PKTINFO : IP_PKTINFO;
    const std::size_t info_size = ipv6_ ? sizeof(in6_pktinfo) : sizeof(in_pktinfo);
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != level || c->cmsg_type != type) continue;
        // Guards the copies below, which read the full structure whatever length the message
        // states.
        if (c->cmsg_len < CMSG_LEN(info_size)) {
            return fail(refused(ipv6_ ? "short IPv6 destination metadata" : "short IPv4 destination metadata"));
        }
        if (datagram.destination) return fail(refused("duplicate UDP destination metadata"));
        if (ipv6_) {
            in6_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), &info.ipi6_addr, bytes.size());
            datagram.destination = ip::address_v6(bytes);
        } else {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            datagram.destination = ip::address_v4(ntohl(info.ipi_addr.s_addr));
        }
    }
    if (!datagram.destination) return fail(refused("missing UDP destination metadata"));
    return datagram;
}

asio::awaitable<Result<ReceivedDatagram>> DestinationReceiver::recv_from(ip::udp::socket& socket,
                                                                         std::span<std::uint8_t> buffer) const {
    for (;;) {
        if (const auto ec = co_await wait_readable(socket)) co_return fail(Error::transport(ec));
        Result<ReceivedDatagram> result = try_recv_from(socket, buffer);
        // Readiness is only a hint, and the receive may still find nothing; then the wait starts
        // over. Refused datagrams go back to the caller like other errors.
        if (!would_block(result)) co_return result;
    }
}

asio::awaitable<Result<ReceivedDatagram>> DestinationReceiver::recv_from_either(ip::udp::socket& first,
                                                                                ip::udp::socket& second,
                                                                                std::span<std::uint8_t> buffer) const {
    for (;;) {
        // Both sockets share one buffer, so the first result ends the call. The second socket is
        // read only when the first would block.
        for (ip::udp::socket* socket : {&first, &second}) {
            Result<ReceivedDatagram> result = try_recv_from(*socket, buffer);
            if (!would_block(result)) co_return result;
        }
        // Both are empty: wait until one of them is readable; the other wait
        // is cancelled.
        const auto here = co_await asio::this_coro::executor;
        // The waits take nothing off a socket, so cancelling the slower one loses no datagram. The
        // results come as the completion order, then an exception and an error code for each wait.
        const auto [order, first_failure, first_error, second_failure, second_error] =
            co_await asio::experimental::make_parallel_group(
                asio::co_spawn(here, wait_readable(first), asio::deferred),
                asio::co_spawn(here, wait_readable(second), asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::deferred);
        // order[0] is the index of the wait that finished first: with order {1, 0} the second
        // socket's outcome counts, and that of the other, cancelled wait is ignored.
        const std::exception_ptr failure = order[0] == 0 ? first_failure : second_failure;
        if (failure) std::rethrow_exception(failure);
        const boost::system::error_code ec = order[0] == 0 ? first_error : second_error;
        if (ec) co_return fail(Error::transport(ec));
    }
}

}  // namespace bacnet
