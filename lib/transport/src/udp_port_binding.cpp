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
#include <utility>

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
    // While it is open, on the wildcard: its descriptor, through which the
    // program of its group is set.
    int descriptor = -1;
    std::string_view target;
};

// The reuseport group of a wildcard binding of ours, as the system orders
// it: a socket that joins takes the next place, and one that leaves gives
// its place to the last. Its sockets of this process are followed as they
// bind and close, the others at each look at the binding.
struct ReuseGroup {
    ip::udp::endpoint binding;
    std::vector<std::uint64_t> places;
    // The place the group's program names, once set.
    std::optional<std::uint32_t> program;
};

struct OwnSockets {
    std::mutex mutex;
    // One entry per socket of a running port, and the few just closed.
    std::vector<OwnSocketEntry> entries;
    // One per wildcard binding with an entry.
    std::vector<ReuseGroup> groups;
};

// Never destroyed: a socket may close while the process exits.
OwnSockets& own_sockets() {
    static OwnSockets* const registry = new OwnSockets;
    return *registry;
}

void mark_closed_locked(OwnSockets& registry, std::uint64_t inode) {
    for (OwnSocketEntry& entry : registry.entries) {
        if (entry.inode == inode) {
            entry.closed = true;
            entry.descriptor = -1;
        }
    }
}

void mark_closed(std::uint64_t inode) {
    OwnSockets& registry = own_sockets();
    std::lock_guard lock(registry.mutex);
    mark_closed_locked(registry, inode);
}

ReuseGroup* group_of(OwnSockets& registry, const ip::udp::endpoint& binding) {
    const auto group = std::ranges::find(registry.groups, binding, &ReuseGroup::binding);
    return group == registry.groups.end() ? nullptr : &*group;
}

/// The system's leave: the last socket of the group takes the place of
/// `inode`.
void leave(ReuseGroup& group, std::uint64_t inode) {
    const auto place = std::ranges::find(group.places, inode);
    if (place == group.places.end()) return;
    *place = group.places.back();
    group.places.pop_back();
}

/// Brings `group` in line with `listed`, the sockets on its binding now, the
/// earliest bound first: those no longer listed have left, those not yet
/// known have joined.
void follow(ReuseGroup& group, std::span<const std::uint64_t> listed) {
    for (std::size_t i = group.places.size(); i-- > 0;) {
        if (std::ranges::find(listed, group.places[i]) == listed.end()) leave(group, group.places[i]);
    }
    for (const std::uint64_t inode : listed) {
        if (std::ranges::find(group.places, inode) == group.places.end()) group.places.push_back(inode);
    }
}

/// Points the program of `group` at the place of the port's own socket:
/// the latest of ours on the binding still open; `after_leave` when a
/// socket of ours has just left. Under the registry's lock.
void point_program(OwnSockets& registry, ReuseGroup& group, bool after_leave = false) {
    const auto own = std::ranges::find_if(registry.entries.rbegin(), registry.entries.rend(), [&](const auto& entry) {
        return entry.binding == group.binding && !entry.closed && entry.descriptor >= 0;
    });
    if (own == registry.entries.rend()) return;
    const auto place = std::ranges::find(group.places, own->inode);
    if (place == group.places.end()) return;
    const auto index = static_cast<std::uint32_t>(place - group.places.begin());
    const std::string binding = binding_text(group.binding);
    if (group.program == index) {
        if (after_leave && group.places.size() > 1) {
            BACNET_LOG(debug, own->target, "The port's socket keeps its place beside another socket",
                       ("binding", binding), ("place", index));
        }
        return;
    }
    sock_filter code[] = {BPF_STMT(BPF_RET | BPF_K, index)};
    const sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
    if (::setsockopt(own->descriptor, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &program, sizeof program) != 0) {
        BACNET_LOG(warn, own->target, "A later socket on the port's binding may take part of its unicasts",
                   ("binding", binding), ("error", os_error({errno, boost::system::system_category()})));
        return;
    }
    const bool moved = std::exchange(group.program, index).has_value();
    if (!moved) return;
    if (index == 0) {
        BACNET_LOG(debug, own->target, "The port's socket is now the first of its group on the binding",
                   ("binding", binding));
    } else {
        BACNET_LOG(debug, own->target, "The port's socket takes the unicasts at its place in its group",
                   ("binding", binding), ("place", index));
    }
}

/// The sockets of `binding`'s own family on it, the earliest bound first:
/// those that can be in its reuseport group.
Result<std::vector<std::uint64_t>> group_candidates(const ip::udp::endpoint& binding) {
    auto listed = udp_sockets_of_family_bound_to(binding);
    if (listed) std::ranges::reverse(*listed);  // the system lists the latest first
    return listed;
}

/// Follows the group of `binding` to `listed` and points its program.
void follow_group(const ip::udp::endpoint& binding, std::span<const std::uint64_t> listed) {
    OwnSockets& registry = own_sockets();
    std::lock_guard lock(registry.mutex);
    if (ReuseGroup* group = group_of(registry, binding)) {
        follow(*group, listed);
        point_program(registry, *group);
    }
}

/// One bound socket, ours while it lives; its end marks the socket closed,
/// and the entry goes once a look at the binding no longer finds it.
class OwnSocket {
public:
    OwnSocket(std::uint64_t inode, const ip::udp::endpoint& binding, std::uint64_t succession) : inode_(inode) {
        OwnSockets& registry = own_sockets();
        std::lock_guard lock(registry.mutex);
        registry.entries.push_back({inode, binding, succession, false, -1, {}});
    }
    ~OwnSocket() { mark_closed(inode_); }
    OwnSocket(const OwnSocket&) = delete;
    OwnSocket& operator=(const OwnSocket&) = delete;

    std::uint64_t inode() const noexcept { return inode_; }

private:
    std::uint64_t inode_;
};

/// A bound socket of ours: at its end it is marked closed first, then
/// closed. On the wildcard, its group learns who joined it just before,
/// and its program follows the port's own socket to its place once this
/// one has left.
struct HeldSocket {
    explicit HeldSocket(std::shared_ptr<ip::udp::socket> bound) : socket(std::move(bound)) {}
    HeldSocket(const HeldSocket&) = delete;
    HeldSocket& operator=(const HeldSocket&) = delete;
    ~HeldSocket() {
        if (!own || !group_binding) return;
        const ip::udp::endpoint binding = *group_binding;
        const std::uint64_t inode = own->inode();
        const auto listed = group_candidates(binding);
        OwnSockets& registry = own_sockets();
        {
            std::lock_guard lock(registry.mutex);
            if (ReuseGroup* group = group_of(registry, binding); group && listed) follow(*group, *listed);
            mark_closed_locked(registry, inode);
        }
        own.reset();
        socket.reset();
        std::lock_guard lock(registry.mutex);
        if (ReuseGroup* group = group_of(registry, binding)) {
            leave(*group, inode);
            point_program(registry, *group, true);
        }
    }

    std::shared_ptr<ip::udp::socket> socket;
    std::optional<OwnSocket> own;
    // The wildcard binding whose group the socket is followed in.
    std::optional<ip::udp::endpoint> group_binding;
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
    std::erase_if(registry.groups, [&](const ReuseGroup& group) {
        return std::ranges::none_of(registry.entries, [&](const auto& entry) { return entry.binding == group.binding; });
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

    if (!inode) {
        BACNET_LOG(debug, target, "Could not look for other sockets on the port's binding",
                   ("binding", binding_text(bound)), ("error", "no inode"));
    } else if (auto holders = look_at_binding(bound, *inode, succession.id()); !holders) {
        BACNET_LOG(debug, target, "Could not look for other sockets on the port's binding",
                   ("binding", binding_text(bound)), ("error", holders.error()));
    } else if (!holders->others.empty()) {
        return fail(os_error(std::make_error_code(std::errc::address_in_use)));
    }
    auto receiver = DestinationReceiver::configure(*socket, v6);
    if (!receiver) return fail(std::move(receiver.error()));

    BoundSockets out{socket, inode.value_or(0), {}, *receiver};
    if (wildcard) {
        // On the wildcard, the sockets of ours to start beside are in our
        // socket's group before it; from now on its program names our
        // socket's place, wherever the group moves it.
        if (!inode) return out;
        const auto listed = group_candidates(bound);
        if (!listed) {
            BACNET_LOG(warn, target, "A later socket on the port's binding may take part of its unicasts",
                       ("binding", binding_text(bound)), ("error", listed.error()));
            return out;
        }
        OwnSockets& registry = own_sockets();
        std::lock_guard lock(registry.mutex);
        ReuseGroup* group = group_of(registry, bound);
        if (!group) group = &registry.groups.emplace_back(ReuseGroup{bound, {}, std::nullopt});
        for (OwnSocketEntry& entry : registry.entries) {
            if (entry.inode == *inode) {
                entry.descriptor = socket->native_handle();
                entry.target = target;
            }
        }
        held->group_binding = bound;
        follow(*group, *listed);
        point_program(registry, *group);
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
    if (inode == 0) return;
    OwnSockets& registry = own_sockets();
    std::lock_guard lock(registry.mutex);
    mark_closed_locked(registry, inode);
    // An earlier port of its succession that still runs takes the unicasts.
    const auto entry = std::ranges::find(registry.entries, inode, &OwnSocketEntry::inode);
    if (entry == registry.entries.end()) return;
    if (ReuseGroup* group = group_of(registry, entry->binding)) point_program(registry, *group, true);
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
        reported = std::move(holders->others);
        // The sockets of other applications that joined or left the group
        // since the last look.
        if (watch.binding.address().is_unspecified()) {
            if (const auto listed = group_candidates(watch.binding)) follow_group(watch.binding, *listed);
        }
    }
}

}  // namespace bacnet::ip_port
