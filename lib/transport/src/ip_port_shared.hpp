// What the BACnet/IPv4 and BACnet/IPv6 ports do alike: how they bind their
// sockets, the receive buffer of those sockets, the UDP send, the head of their
// receive loops, the periodic foreign-device re-registration and the small
// texts their logs use. Internal to the transport library.
#pragma once

#include "bacnet/runtime/oneshot.hpp"
#include "bacnet/runtime/task.hpp"
#include "bacnet/transport/port_succession.hpp"
#include "destination_receiver.hpp"
#include "bacnet/types/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>
#include <initializer_list>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bacnet::ip_port {

inline Error os_error(const boost::system::error_code& ec) { return Error::transport(ec); }

inline bool is_cancellation(const Error& error) {
    const auto* transport = error.as<Error::Transport>();
    return transport != nullptr && transport->code == std::errc::operation_canceled;
}

std::string destination_text(const std::optional<boost::asio::ip::address>& destination);

/// A socket for a port whose tasks run on `home`. On a driven context it
/// lives on that context's descriptor home, which no thread runs: its waits
/// go through `watch_socket`, and its own asynchronous operations are never
/// used. It is unwatched when it goes.
std::shared_ptr<boost::asio::ip::udp::socket> make_socket(const runtime::Executor& home);

/// Starts the watch of an open socket made by `make_socket` on a driven
/// context; nothing for any other.
boost::system::error_code watch_socket(boost::asio::ip::udp::socket& socket);

/// The receive buffer the ports ask for on each socket they read: room for
/// a burst of datagrams while the receive task is busy. On loopback the
/// system's default (208 KiB) holds 90 to 250 datagrams (1400 down to 100
/// octets), this 3600 to 10000. The system caps it (net.core.rmem_max).
inline constexpr int receive_buffer_request = 4 * 1024 * 1024;

/// Asks for `receive_buffer_request` octets of receive buffer on `socket`
/// and logs at DEBUG what the system granted; a refusal leaves the default.
void enlarge_receive_buffer(boost::asio::ip::udp::socket& socket, std::string_view target);

// How a port shares its UDP port with the other sockets of the host. Linux
// lets two sockets whose bindings overlap (the same address, or one of them
// on the wildcard) share a port only when both set SO_REUSEADDR, or both set
// SO_REUSEPORT under one user; applications set one or the other (bacpypes3,
// and what is built on it, SO_REUSEPORT alone; many others SO_REUSEADDR
// alone). So:
// - a port bound to one address holds no wildcard binding. Its socket sets
//   SO_REUSEADDR and overlaps only wildcard sockets and its very address; the
//   broadcasts, which a socket bound to a unicast address does not hear, come
//   in on listeners bound to the broadcast destinations themselves (the
//   broadcast address and 255.255.255.255, or the BACnet multicast groups),
//   which set both options and so share those destinations with either kind;
// - a port bound to the wildcard sets both options, for the same reason;
// - either option also lets a second socket bind the very same address and
//   port and take unicasts meant for the first, and the system says nothing.
//   Once bound, a port therefore asks the system which sockets hold its
//   binding and refuses to start (EADDRINUSE) when one is neither its own,
//   nor one of its succession's (port_succession.hpp), nor one this process
//   has closed or given up that the system still lists. While it runs it
//   asks again every `binding_watch_period` and logs an ERROR for each other
//   socket it finds there;
// - a later socket on the wildcard binding that sets SO_REUSEPORT under the
//   same user joins our socket's reuseport group, over which the system
//   would spread the unicasts. The group lists its sockets in the order they
//   joined, and one that leaves gives its place to the last. The process
//   follows the group of each wildcard binding of its ports: its own
//   sockets as they bind and close (a close looks first for sockets that
//   joined since the last look), the sockets of other applications at each
//   look at the binding. Our socket gives the group a program that hands
//   every unicast to the place of the port's own socket, the latest of ours
//   on the binding still open, and moves it whenever the group moves that
//   socket: at once when a socket of ours leaves, at the next look when one
//   of another application does. A later socket that sets
//   SO_REUSEADDR alone joins no group and takes the unicasts from a group:
//   only the log tells of it.
//   Broadcasts reach every socket bound to their destination whatever the
//   groups, so the listeners, which share groups of their own with the
//   other applications' broadcast sockets, need no program.

/// How often a running port looks for other sockets on its binding.
inline constexpr std::chrono::seconds binding_watch_period{2};

/// Opens an unbound UDP socket of the port's family with the port's options
/// (SO_REUSEADDR among them).
using OpenSocket = std::function<std::shared_ptr<boost::asio::ip::udp::socket>(boost::system::error_code&)>;

/// A port's sockets once bound: its own socket, with one address (not the
/// wildcard) the receive-only listeners on the destinations of the
/// broadcasts it hears besides it, none on the wildcard; each tells a
/// datagram's destination through `receiver`. The socket counts as one of
/// the succession's while it is open.
struct BoundSockets {
    std::shared_ptr<boost::asio::ip::udp::socket> socket;
    /// What the system's tables name the socket by; 0 when it could not tell.
    std::uint64_t inode = 0;
    std::vector<std::shared_ptr<boost::asio::ip::udp::socket>> listeners;
    DestinationReceiver receiver;
};

/// Opens a socket with `open` and binds it to `address` and `port`, as said
/// above, and with one address a listener, made by `open`, on each of
/// `listen_on` at the same port; a destination that is not one of this
/// host's (the bind fails with EADDRNOTAVAIL) is skipped with a DEBUG event.
/// Port 0 takes a port that no socket holds on any address, so that the
/// listeners find it free too; taken by another socket before ours is bound,
/// the start tries another. Fails with the system's error: a bind to an
/// address of another host, a port held in a way that shares nothing, or
/// EADDRINUSE when another socket holds the very binding.
Result<BoundSockets> bind_port(const OpenSocket& open, const boost::asio::ip::address& address, std::uint16_t port,
                               std::span<const boost::asio::ip::address> listen_on, const PortSuccession& succession,
                               std::string_view target);

/// Counts the socket `inode` of `bind_port` as closed from now on, though
/// it is still open while the tasks of a port that let it go end: for a
/// port that aborts its tasks, so that it, or another port, can start on
/// the binding at once; on the wildcard, the unicasts go to the latest
/// socket of ours on the binding still open from then on. Nothing for 0.
void give_up(std::uint64_t inode);

/// What a running port's binding watch needs: the binding, the port's
/// socket's inode, and its succession.
struct BindingWatch {
    boost::asio::ip::udp::endpoint binding;
    std::uint64_t inode = 0;
    std::uint64_t succession = 0;
    std::string_view target;
};

/// Every `binding_watch_period` until aborted: an ERROR "Another socket is
/// bound to this port's address and UDP port" for each socket on the
/// binding that is not ours to start beside (see `bind_port`), once while it
/// stays; and on the wildcard, the program moved with the port's socket
/// when the sockets of other applications that joined or left the group
/// since the last look moved it.
boost::asio::awaitable<void> watch_binding(BindingWatch watch);

/// The inode of the socket `descriptor`: what the system's tables name it by.
std::optional<std::uint64_t> socket_inode(int descriptor);

/// The inodes of the UDP sockets of this network namespace bound to exactly
/// `endpoint`'s address and port (a wildcard socket counts only for a
/// wildcard `endpoint`), for an IPv4 endpoint the IPv6 sockets bound to its
/// IPv4-mapped address too; the error when the system could not be asked.
Result<std::vector<std::uint64_t>> udp_sockets_bound_to(const boost::asio::ip::udp::endpoint& endpoint);

/// The same, of `endpoint`'s own family alone, the latest bound first.
Result<std::vector<std::uint64_t>> udp_sockets_of_family_bound_to(const boost::asio::ip::udp::endpoint& endpoint);

/// The sends of one port's socket, from every task of the port, in the
/// order they are handed over. A datagram leaves within the call when the
/// socket has room and none waits before it; otherwise a copy of it waits
/// here for room (the system's send buffer full, or the system out of
/// buffers for a while) behind the ones before it, and its send completes
/// only once the system has taken it: none is dropped, and a burst costs
/// memory only for what waits. Any other error is that send's own.
class DatagramSender : public std::enable_shared_from_this<DatagramSender> {
public:
    explicit DatagramSender(std::shared_ptr<boost::asio::ip::udp::socket> socket) : socket_(std::move(socket)) {}
    DatagramSender(const DatagramSender&) = delete;
    DatagramSender& operator=(const DatagramSender&) = delete;

    const std::shared_ptr<boost::asio::ip::udp::socket>& socket() const noexcept { return socket_; }

    /// The datagram gathered from `parts`, sent within this call: the
    /// error of the send, if any; nothing when it would wait, and `send`
    /// then sends it.
    std::optional<boost::system::error_code> try_send(std::span<const boost::asio::const_buffer> parts,
                                                      const boost::asio::ip::udp::endpoint& to);

    /// One datagram to `to`, once the system has taken it; the error of
    /// the send, if any.
    boost::asio::awaitable<boost::system::error_code> send(std::span<const std::uint8_t> datagram,
                                                           const boost::asio::ip::udp::endpoint& to);

private:
    struct Waiting {
        std::vector<std::uint8_t> datagram;
        boost::asio::ip::udp::endpoint to;
        runtime::OneshotSender<boost::system::error_code> done;
    };
    // Sends the waiting datagrams, in order, as room comes.
    boost::asio::awaitable<void> drain(runtime::Executor timers);

    std::shared_ptr<boost::asio::ip::udp::socket> socket_;
    mutable std::mutex mutex_;
    // Under the lock. Never empty while `draining_`, but for the one the
    // drain sends.
    std::deque<Waiting> waiting_;
    bool draining_ = false;
};

/// A receive loop takes the datagrams already queued at its socket one
/// after the other without a wait, and lets the other tasks of its strand
/// run after this many of them.
inline constexpr std::size_t receive_burst_limit = 32;

/// The next datagram of a receive loop: at once when one is queued,
/// otherwise after a wait for one. `taken_without_wait` counts the datagrams
/// since the loop last waited or yielded. A datagram refused for its
/// metadata is logged at DEBUG and skipped; none means the loop ends:
/// quietly when the receive was cancelled, otherwise after a WARN
/// `error_message`.
boost::asio::awaitable<std::optional<ReceivedDatagram>> next_datagram(const DestinationReceiver& receiver,
                                                                      boost::asio::ip::udp::socket& socket,
                                                                      std::span<std::uint8_t> buffer,
                                                                      std::size_t& taken_without_wait,
                                                                      std::string_view target,
                                                                      std::string_view error_message);

/// Aborts the tasks held in `slots`, in that order, empties the slots and
/// hands the tasks back for a stop to wait on.
std::vector<runtime::TaskHandle> abort_tasks(std::initializer_list<std::optional<runtime::TaskHandle>*> slots);
/// Waits for each task to end, in order.
boost::asio::awaitable<void> join_all(std::vector<runtime::TaskHandle> tasks);

/// Half the time-to-live, but at least 30 s.
inline std::chrono::seconds foreign_device_refresh_period(std::uint16_t time_to_live_seconds) noexcept {
    return std::chrono::seconds(std::max<unsigned>(time_to_live_seconds / 2u, 30u));
}

/// Awaits `register_again()` every `period`, on a fixed beat from now, until
/// aborted. The first registration is the start's own.
template <class Register>
boost::asio::awaitable<void> reregister_every(std::chrono::seconds period, Register register_again) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        next += period;
        timer.expires_at(next);
        co_await timer.async_wait(boost::asio::use_awaitable);
        co_await register_again();
    }
}

}  // namespace bacnet::ip_port
