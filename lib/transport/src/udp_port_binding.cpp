// The binding of an IP port's sockets (see ip_port_shared.hpp for the rules),
// the refusal of a binding another socket holds, the reuseport program that
// keeps the unicasts with the port, and the watch of the binding while the
// port runs.
#include "ip_port_shared.hpp"

#include "bacnet/log.hpp"
#include "bacnet/runtime/runtime.hpp"

#include <boost/asio/ip/v6_only.hpp>
#include <fmt/format.h>

#include <linux/filter.h>
#include <sys/socket.h>

#include <algorithm>
#include <mutex>
#include <cerrno>
#include <string>
#include <system_error>

namespace bacnet::ip_port {

namespace asio = boost::asio;
namespace ip = asio::ip;

namespace {

/// SO_REUSEPORT, as a socket option Asio can set.
struct ReusePort {
    int value = 1;
    template <class Protocol>
    int level(const Protocol&) const noexcept {
        return SOL_SOCKET;
    }
    template <class Protocol>
    int name(const Protocol&) const noexcept {
        return SO_REUSEPORT;
    }
    template <class Protocol>
    const void* data(const Protocol&) const noexcept {
        return &value;
    }
    template <class Protocol>
    std::size_t size(const Protocol&) const noexcept {
        return sizeof value;
    }
};

// A port chosen by the system is tried again this many times when another
// socket takes it between the choice and our bind.
constexpr int chosen_port_attempts = 8;

ip::address any_of(bool v6) { return v6 ? ip::address(ip::address_v6::any()) : ip::address(ip::address_v4::any()); }

bool is_address_in_use(const Error& error) {
    const auto* transport = error.as<Error::Transport>();
    return transport != nullptr && transport->code == std::errc::address_in_use;
}

std::string binding_text(const ip::udp::endpoint& endpoint) {
    const ip::address address = endpoint.address();
    return address.is_v6() ? fmt::format("[{}]:{}", address.to_string(), endpoint.port())
                           : fmt::format("{}:{}", address.to_string(), endpoint.port());
}

/// A port no socket holds on any address: the system's choice for a socket
/// on the wildcard that shares nothing, which is closed again.
Result<std::uint16_t> port_free_everywhere(bool v6) {
    boost::system::error_code ec;
    ip::udp::socket probe(runtime::executor());
    probe.open(v6 ? ip::udp::v6() : ip::udp::v4(), ec);
    if (!ec && v6) probe.set_option(ip::v6_only(true), ec);
    if (!ec) probe.bind(ip::udp::endpoint(any_of(v6), 0), ec);
    std::uint16_t port = 0;
    if (!ec) port = probe.local_endpoint(ec).port();
    if (ec) return fail(os_error(ec));
    return port;
}

/// Gives the reuseport group of `socket` a program that hands every
/// datagram to the socket at `place`; a place the group does not have
/// leaves the choice to the system's spreading.
boost::system::error_code send_unicasts_to(ip::udp::socket& socket, std::uint32_t place) {
    sock_filter code[] = {BPF_STMT(BPF_RET | BPF_K, place)};
    const sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
    if (::setsockopt(socket.native_handle(), SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &program, sizeof program) != 0) {
        return {errno, boost::system::system_category()};
    }
    return {};
}

// The sockets this process's ports have bound, from their bind until the
// system has let them go: a closed socket stays in the system's table until
// every thread that was using it has done (epoll's among them), a moment
// after the close, and a port that starts again at once must not take it for
// another application's.
struct OwnSocketEntry {
    std::uint64_t inode;
    ip::udp::endpoint binding;
    std::uint64_t succession;
    bool closed = false;
};

struct OwnSockets {
    std::mutex mutex;
    // One entry per socket of a running port, and the few just closed.
    std::vector<OwnSocketEntry> entries;
};

// Never destroyed: a socket may close while the process exits.
OwnSockets& own_sockets() {
    static OwnSockets* const registry = new OwnSockets;
    return *registry;
}

void mark_closed(std::uint64_t inode) {
    OwnSockets& registry = own_sockets();
    std::lock_guard lock(registry.mutex);
    for (OwnSocketEntry& entry : registry.entries) {
        if (entry.inode == inode) entry.closed = true;
    }
}

/// One bound socket, ours while it lives; its end marks the socket closed,
/// and the entry goes once a look at the binding no longer finds it.
class OwnSocket {
public:
    OwnSocket(std::uint64_t inode, const ip::udp::endpoint& binding, std::uint64_t succession) : inode_(inode) {
        OwnSockets& registry = own_sockets();
        std::lock_guard lock(registry.mutex);
        registry.entries.push_back({inode, binding, succession});
    }
    ~OwnSocket() { mark_closed(inode_); }
    OwnSocket(const OwnSocket&) = delete;
    OwnSocket& operator=(const OwnSocket&) = delete;

private:
    std::uint64_t inode_;
};

/// A bound socket of ours: at its end it is marked closed first, then
/// closed.
struct HeldSocket {
    explicit HeldSocket(std::shared_ptr<ip::udp::socket> bound) : socket(std::move(bound)) {}

    std::shared_ptr<ip::udp::socket> socket;
    std::optional<OwnSocket> own;
};

/// The sockets on a binding besides a port's own.
struct BindingHolders {
    /// Ours to start beside: those of the earlier ports of the succession,
    /// and those closed that the system still lists.
    std::uint32_t earlier = 0;
    /// Anyone else's.
    std::vector<std::uint64_t> others;
};

/// Drops the closed entries that `holders`, the sockets now on `binding`,
/// no longer list. Under the registry's lock.
void forget_let_go(OwnSockets& registry, const ip::udp::endpoint& binding, std::span<const std::uint64_t> holders) {
    std::erase_if(registry.entries, [&](const OwnSocketEntry& entry) {
        return entry.closed && entry.binding == binding && std::ranges::find(holders, entry.inode) == holders.end();
    });
}

/// The sockets on `binding` besides `own`, for a port of `succession`; on
/// the way, the closed sockets the system has let go are forgotten: on this
/// binding by this look, on the others by a look at theirs.
Result<BindingHolders> look_at_binding(const ip::udp::endpoint& binding, std::uint64_t own,
                                       std::uint64_t succession) {
    auto holders = udp_sockets_bound_to(binding);
    if (!holders) return fail(std::move(holders.error()));
    OwnSockets& registry = own_sockets();
    BindingHolders out;
    std::vector<ip::udp::endpoint> closed_elsewhere;
    {
        std::lock_guard lock(registry.mutex);
        forget_let_go(registry, binding, *holders);
        for (const std::uint64_t holder : *holders) {
            if (holder == own) continue;
            const auto entry = std::ranges::find(registry.entries, holder, &OwnSocketEntry::inode);
            if (entry != registry.entries.end() && (entry->closed || entry->succession == succession)) {
                ++out.earlier;
            } else {
                out.others.push_back(holder);
            }
        }
        for (const OwnSocketEntry& entry : registry.entries) {
            if (entry.closed && std::ranges::find(closed_elsewhere, entry.binding) == closed_elsewhere.end()) {
                closed_elsewhere.push_back(entry.binding);
            }
        }
    }
    for (const ip::udp::endpoint& elsewhere : closed_elsewhere) {
        const auto there = udp_sockets_bound_to(elsewhere);
        if (!there) continue;
        std::lock_guard lock(registry.mutex);
        forget_let_go(registry, elsewhere, *there);
    }
    return out;
}

Result<BoundSockets> bind_once(const OpenSocket& open, const ip::address& address, std::uint16_t port,
                               std::span<const ip::address> listen_on, const PortSuccession& succession,
                               std::string_view target) {
    const bool v6 = address.is_v6();
    const bool wildcard = address.is_unspecified();
    boost::system::error_code ec;
    std::shared_ptr<ip::udp::socket> opened = open(ec);
    if (!ec && wildcard) opened->set_option(ReusePort{}, ec);
    if (!ec) opened->bind(ip::udp::endpoint(address, port), ec);
    ip::udp::endpoint bound;
    if (!ec) bound = opened->local_endpoint(ec);
    if (ec) return fail(os_error(ec));
    const std::optional<std::uint64_t> inode = socket_inode(opened->native_handle());
    auto held = std::make_shared<HeldSocket>(std::move(opened));
    if (inode) held->own.emplace(*inode, bound, succession.id());
    std::shared_ptr<ip::udp::socket> socket(held, held->socket.get());

    // On the wildcard, the sockets of ours to start beside are in our
    // socket's group before it.
    std::uint32_t earlier = 0;
    if (!inode) {
        BACNET_LOG(debug, target, "Could not look for other sockets on the port's binding",
                   ("binding", binding_text(bound)), ("error", "no inode"));
    } else if (auto holders = look_at_binding(bound, *inode, succession.id()); !holders) {
        BACNET_LOG(debug, target, "Could not look for other sockets on the port's binding",
                   ("binding", binding_text(bound)), ("error", holders.error()));
    } else if (!holders->others.empty()) {
        return fail(os_error(std::make_error_code(std::errc::address_in_use)));
    } else {
        earlier = holders->earlier;
    }
    auto receiver = DestinationReceiver::configure(*socket, v6);
    if (!receiver) return fail(std::move(receiver.error()));

    BoundSockets out{socket, inode.value_or(0), {}, *receiver, std::nullopt};
    if (wildcard) {
        if (const auto refused = send_unicasts_to(*socket, earlier); refused) {
            BACNET_LOG(warn, target, "A later socket on the port's binding may take part of its unicasts",
                       ("binding", binding_text(bound)), ("error", os_error(refused)));
        } else {
            out.program_place = earlier;
        }
        return out;
    }
    for (const ip::address& destination : listen_on) {
        std::shared_ptr<ip::udp::socket> listener = open(ec);
        if (!ec) listener->set_option(ReusePort{}, ec);
        if (!ec) listener->bind(ip::udp::endpoint(destination, bound.port()), ec);
        if (ec == std::errc::address_not_available) {
            BACNET_LOG(debug, target, "Not listening on a destination that is not this host's",
                       ("destination", destination.to_string()), ("error", os_error(ec)));
            ec.clear();
            continue;
        }
        if (ec) return fail(os_error(ec));
        if (auto configured = DestinationReceiver::configure(*listener, v6); !configured) {
            return fail(std::move(configured.error()));
        }
        out.listeners.push_back(std::move(listener));
    }
    return out;
}

}  // namespace

void give_up(std::uint64_t inode) {
    if (inode != 0) mark_closed(inode);
}

Result<BoundSockets> bind_port(const OpenSocket& open, const ip::address& address, std::uint16_t port,
                               std::span<const ip::address> listen_on, const PortSuccession& succession,
                               std::string_view target) {
    if (port != 0) return bind_once(open, address, port, listen_on, succession, target);
    for (int attempt = 1;; ++attempt) {
        auto free = port_free_everywhere(address.is_v6());
        if (!free) return fail(std::move(free.error()));
        auto bound = bind_once(open, address, *free, listen_on, succession, target);
        if (bound || attempt == chosen_port_attempts || !is_address_in_use(bound.error())) return bound;
        BACNET_LOG(debug, target, "The port chosen was taken meanwhile; choosing another", ("port", *free));
    }
}

asio::awaitable<void> watch_binding(BindingWatch watch) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const std::string binding = binding_text(watch.binding);
    std::vector<std::uint64_t> reported;
    bool kept_place = false;
    for (;;) {
        timer.expires_after(binding_watch_period);
        co_await timer.async_wait(asio::use_awaitable);
        auto holders = look_at_binding(watch.binding, watch.inode, watch.succession);
        if (!holders) continue;
        for (const std::uint64_t other : holders->others) {
            if (std::ranges::find(reported, other) != reported.end()) continue;
            BACNET_LOG(error, watch.target, "Another socket is bound to this port's address and UDP port",
                       ("binding", binding), ("inode", other));
        }
        // The earlier ones gone, and nobody else on the binding: ours is the
        // first of its group. Not while another socket is there: it came
        // after ours, and the system moves the last of a group into the
        // place of one that leaves, so that the first place may be its now,
        // while ours kept its own.
        if (watch.program_place.value_or(0) != 0 && holders->earlier == 0) {
            if (!holders->others.empty()) {
                if (!kept_place) {
                    kept_place = true;
                    BACNET_LOG(debug, watch.target, "The port's socket keeps its place beside another socket",
                               ("binding", binding), ("place", *watch.program_place));
                }
            } else if (const auto socket = watch.socket.lock(); socket && !send_unicasts_to(*socket, 0)) {
                watch.program_place = 0;
                BACNET_LOG(debug, watch.target, "The port's socket is now the first of its group on the binding",
                           ("binding", binding));
            }
        }
        reported = std::move(holders->others);
    }
}

}  // namespace bacnet::ip_port
