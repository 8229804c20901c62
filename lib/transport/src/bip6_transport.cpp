/*
 * Carries BACnet over IPv6 UDP. start() binds the sockets, joins the multicast groups, settles a
 * three-octet VMAC and spawns tasks that turn datagrams into NPDUs on one bounded channel. The
 * decisions are kept apart from the I/O: bip6_receive_step and collision_probe_step say what to
 * learn, answer or deliver, and the coroutines carry it out. Received frames fill the VMAC table
 * and send_unicast reads it, so a peer must be heard before it can be addressed. stop() and
 * abort() end the tasks in the same way, but only stop() waits for them.
 */
#include "bacnet/transport/bip6_transport.hpp"

#include "bacnet/encoding/npdu.hpp"
#include "bacnet/log.hpp"
#include "bacnet/runtime/runtime.hpp"
#include "bacnet/runtime/task.hpp"
#include "bacnet/runtime/timeout.hpp"
#include "destination_receiver.hpp"
#include "bacnet/transport/local_addresses.hpp"
#include "ip_port_shared.hpp"
#include "peer_addresses.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace bacnet {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using asio::awaitable;
using Octets = std::span<const std::uint8_t>;
using Endpoint = ip::udp::endpoint;
using Socket = ip::udp::socket;

constexpr std::string_view bip6_transport_target = "bacnet_transport::bip6";

using ip_port::destination_text;
using ip_port::os_error;
using Sender = ip_port::DatagramSender;

Error transport_error(std::errc kind, std::string text) {
    return Error::transport(std::make_error_code(kind), std::move(text));
}

// Compares the 16 octets only. The operator of address_v6 also compares the scope id, so the same
// link-local address with and without an interface would differ.
bool same_address(const ip::address_v6& a, const ip::address_v6& b) noexcept { return a.to_bytes() == b.to_bytes(); }

std::string endpoint_text(const Endpoint& endpoint) {
    return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
}

// The endpoint class has no accessor for the flow information, so it is read from the underlying
// socket address. The value is used for comparison only and stays in the byte order it came in.
std::uint32_t flow_info(const Endpoint& endpoint) noexcept {
    if (!endpoint.address().is_v6()) return 0;
    return reinterpret_cast<const sockaddr_in6*>(endpoint.data())->sin6_flowinfo;
}

// Address, port, flow information and scope all equal.
bool exactly_equal(const Endpoint& a, const Endpoint& b) noexcept {
    // The endpoint operator covers address, scope and port but not the flow information, which is
    // why that is compared separately.
    return a == b && flow_info(a) == flow_info(b);
}

// Unicast to us: to the local address, or in wildcard mode to any
// non-multicast address of this host.
bool unicast_to_us(const std::optional<ip::address>& destination, const Bip6Ingress& ingress) {
    // A destination the host did not report is never taken for ours.
    if (!destination || !destination->is_v6()) return false;
    const ip::address_v6 d = destination->to_v6();
    if (!ingress.wildcard) return same_address(d, ingress.local_address);
    // Multicast is ruled out by its first octet, so a group address cannot pass as a unicast.
    if (d.to_bytes()[0] == 0xFF) return false;
    return std::ranges::any_of(ingress.addresses, [&](const ip::address_v6& a) { return same_address(a, d); });
}

// Tests the ten leading bits of fe80::/10, so fe80 to febf match. With BF as second octet the mask
// gives 80, while C0 gives C0 and fails.
bool is_link_local(const ip::address_v6& address) noexcept {
    const auto b = address.to_bytes();
    return b[0] == 0xFE && (b[1] & 0xC0) == 0x80;
}

std::optional<std::pair<std::array<std::uint8_t, 10>, Endpoint>> answer(std::array<std::uint8_t, 10> frame,
                                                                         const Endpoint& to) {
    return std::pair{frame, to};
}

SmallOctets small(const Bip6Mac& mac) { return SmallOctets(mac.begin(), mac.end()); }

}  // namespace

// Places a 22-bit device instance in three octets, high octet first: 1234567 is 0x12D687 and
// becomes 12 D6 87. The top two bits stay clear, which keeps these VMACs apart from random ones.
// Higher bits would be cut off, so start() refuses larger instances beforehand.
Vmac device_instance_vmac(std::uint32_t instance) noexcept {
    return {static_cast<std::uint8_t>((instance >> 16) & 0x3F), static_cast<std::uint8_t>(instance >> 8),
            static_cast<std::uint8_t>(instance)};
}

Result<Vmac> generate_random_vmac() {
    Vmac vmac{};
    const ssize_t got = ::getrandom(vmac.data(), vmac.size(), 0);
    if (got != static_cast<ssize_t>(vmac.size())) {
        // errno is set only when the call fails. A short read leaves it stale, so that case is
        // reported as an I/O error.
        const int error = got < 0 ? errno : EIO;
        return fail(Error::encoding(fmt::format("failed to generate Random Instance VMAC: {}", std::strerror(error))));
    }
    // Keeps six random bits and sets the top two to 01, so FF becomes 7F. A random VMAC thus
    // cannot equal one made from a device instance. Only 22 bits are random, so two nodes can
    // still draw the same one, and start() probes for that.
    vmac[0] = static_cast<std::uint8_t>((vmac[0] & 0x3F) | 0x40);
    return vmac;
}

std::string vmac_text(const Vmac& vmac) { return fmt::format("{:02X}{:02X}{:02X}", vmac[0], vmac[1], vmac[2]); }

// ---- VMAC table ----

void VmacMappings::learn(const Vmac& vmac, const Endpoint& address) {
    // Keeps at most one VMAC for an endpoint and one endpoint for a VMAC. Later frames win over
    // earlier ones.
    if (entries_.empty()) {
        entries_.emplace(vmac, address);
        return;
    }
    const bool present = entries_.contains(vmac);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        // The endpoint is known under another VMAC, so the peer has changed its VMAC and the old
        // entry goes. The loop must end here, as the erase has made the iterator invalid. Room is
        // no concern because one entry has just been freed.
        if (it->first != vmac && exactly_equal(it->second, address)) {
            entries_.erase(it);
            entries_.insert_or_assign(vmac, address);
            return;
        }
    }
    // A full table still updates VMACs it knows, but new ones are not taken up and no old entry is
    // pushed out for them.
    if (present || entries_.size() < vmac_table_capacity) entries_.insert_or_assign(vmac, address);
}

// Matches address and port alone, because a MAC carries neither scope nor flow information. The
// same link-local address heard on two interfaces can therefore match two entries.
std::optional<std::pair<Vmac, Endpoint>> VmacMappings::resolve_by_addr(const ip::address_v6& address,
                                                                       std::uint16_t port) const {
    std::optional<std::pair<Vmac, Endpoint>> found;
    for (const auto& [vmac, endpoint] : entries_) {
        if (endpoint.port() != port || !endpoint.address().is_v6() ||
            !same_address(endpoint.address().to_v6(), address)) {
            continue;
        }
        // Two matches are as good as none: picking one could send the frame to the wrong peer.
        if (found) return std::nullopt;
        found.emplace(vmac, endpoint);
    }
    return found;
}

std::optional<Endpoint> VmacMappings::find(const Vmac& vmac) const {
    const auto it = entries_.find(vmac);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

// The lock serves the receive tasks, which learn, and the senders, which look up, since they may
// run on different threads.
void VmacTable::learn(const Vmac& vmac, const Endpoint& address) {
    const std::lock_guard lock(mutex_);
    mappings_.learn(vmac, address);
}

std::optional<std::pair<Vmac, Endpoint>> VmacTable::resolve_by_addr(const ip::address_v6& address,
                                                                    std::uint16_t port) const {
    // The result is a copy, so nothing points into the map once the lock is released.
    const std::lock_guard lock(mutex_);
    return mappings_.resolve_by_addr(address, port);
}

// ---- ingress checks ----

bool is_bacnet_ipv6_multicast(const ip::address& address) noexcept {
    if (!address.is_v6()) return false;
    const auto b = address.to_v6().to_bytes();
    // Accepts the groups ff02::bac0, ff05::bac0 and ff08::bac0, for link, site and organization
    // scope. The interface in the scope id plays no part.
    const bool scope_fits = b[0] == 0xFF && (b[1] == 0x02 || b[1] == 0x05 || b[1] == 0x08);
    return scope_fits && std::all_of(b.begin() + 2, b.begin() + 14, [](std::uint8_t o) { return o == 0; }) &&
           b[14] == 0xBA && b[15] == 0xC0;
}

// Maps 0, 1 and 2 to ff02, ff05 and ff08. A value above 2 falls back to the link-local group. The
// address carries no interface, so callers that need one set the scope id themselves.
ip::address_v6 bacnet_ipv6_multicast_group(std::uint8_t scope) noexcept {
    ip::address_v6::bytes_type b{};
    b[0] = 0xFF;
    b[1] = scope == 2 ? 0x08 : scope == 1 ? 0x05 : 0x02;
    b[14] = 0xBA;
    b[15] = 0xC0;
    return ip::address_v6(b);
}

// Holds a frame to the way its function must travel. An Original-Unicast that arrives on a
// multicast group is refused, and so is an Original-Broadcast sent to our unicast address. The
// functions under default are not restricted here; Forwarded-NPDU has its own check in
// bip6_receive_step.
bool original_destination_matches(Bvlc6Function function, const std::optional<ip::address>& destination,
                                  const std::optional<Vmac>& destination_vmac, const Vmac& vmac,
                                  const Bip6Ingress& ingress) {
    switch (function.name()) {
        case Bvlc6Function::OriginalUnicast:
        case Bvlc6Function::AddressResolutionAck:
        case Bvlc6Function::VirtualAddressResolutionAck:
            return is_local_unicast_delivery(destination, destination_vmac, vmac, ingress);
        case Bvlc6Function::OriginalBroadcast:
        case Bvlc6Function::AddressResolution:
            return destination && is_bacnet_ipv6_multicast(*destination);
        case Bvlc6Function::VirtualAddressResolution: return unicast_to_us(destination, ingress);
        case Bvlc6Function::ForwardedAddressResolution: return false;
        default: return true;
    }
}

// Without a BBMD the frame must come by multicast. As a foreign device we accept it only from the
// address and port of our BBMD, and only by unicast.
bool forwarded_npdu_is_trusted(const Endpoint& source, const std::optional<ip::address>& destination,
                               const Bip6Ingress& ingress, const std::optional<Endpoint>& bbmd) {
    if (!bbmd) return destination && is_bacnet_ipv6_multicast(*destination);
    // A link-local address names a host only together with its interface, and the comparison below
    // leaves the interface out.
    if (!bbmd->address().is_v6() || is_link_local(bbmd->address().to_v6())) return false;
    const bool from_bbmd = source.address().is_v6() &&
                           same_address(source.address().to_v6(), bbmd->address().to_v6()) &&
                           source.port() == bbmd->port();
    return from_bbmd && unicast_to_us(destination, ingress);
}

// The origin goes into the VMAC table and becomes the address that answers are sent to. It must
// therefore be a unicast address that means the same beyond one link, with a real port.
bool forwarded_source_is_usable(const Endpoint& original_source) noexcept {
    if (original_source.port() == 0 || !original_source.address().is_v6()) return false;
    const ip::address_v6 a = original_source.address().to_v6();
    const auto b = a.to_bytes();
    if (a.is_unspecified() || b[0] == 0xFF || a.is_loopback() || is_link_local(a)) return false;
    const bool first_80_zero = std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t o) { return o == 0; });
    const bool next_16_zero_or_ones = (b[10] == 0x00 && b[11] == 0x00) || (b[10] == 0xFF && b[11] == 0xFF);
    return !(first_80_zero && next_16_zero_or_ones);
}

bool is_local_unicast_delivery(const std::optional<ip::address>& destination,
                               const std::optional<Vmac>& destination_vmac, const Vmac& vmac,
                               const Bip6Ingress& ingress) {
    // Both levels must name us, the IP address and the VMAC; a frame without a destination VMAC
    // does not.
    return unicast_to_us(destination, ingress) && destination_vmac && *destination_vmac == vmac;
}

// The port counts too: another BACnet program on this host at a different port is a separate node.
// With a wildcard bind the source may be any address of the host, so the whole list is searched.
bool is_this_node(const Endpoint& source, const Bip6Ingress& ingress) {
    if (!source.address().is_v6() || source.port() != ingress.port) return false;
    const ip::address_v6 s = source.address().to_v6();
    return same_address(s, ingress.local_address) ||
           std::ranges::any_of(ingress.addresses, [&](const ip::address_v6& a) { return same_address(a, s); });
}

// ---- receive rules ----

Bip6Step bip6_receive_step(const Bip6Node& node, const Bvlc6Frame& frame, const Endpoint& source,
                           const std::optional<ip::address>& destination) {
    // The checks come before anything is filled in. Each early return hands back an empty step, so
    // a refused frame teaches nothing, gets no answer and delivers nothing.
    Bip6Step step;
    const Bvlc6Function function = frame.function;
    const auto name = function.name();
    // These three functions must carry our VMAC. original_destination_matches would refuse them
    // too, but testing first lets the log tell a foreign VMAC from a wrong IP path.
    // Address-Resolution is left out, since its target is compared further down.
    const bool addressed = name == Bvlc6Function::OriginalUnicast || name == Bvlc6Function::AddressResolutionAck ||
                           name == Bvlc6Function::VirtualAddressResolutionAck;
    if (addressed && frame.destination_vmac != node.vmac) {
        BACNET_LOG(debug, bip6_transport_target,
                   "Dropping BVLC6 message addressed to another VMAC", ("function", function.code()),
                   ("destination_vmac", frame.destination_vmac ? vmac_text(*frame.destination_vmac) : "none"));
        return step;
    }
    if (!original_destination_matches(function, destination, frame.destination_vmac, node.vmac, node.ingress)) {
        BACNET_LOG(debug, bip6_transport_target,
                   "Dropping BVLC6/IP or Destination-VMAC mismatch", ("function", function.code()),
                   ("destination", destination_text(destination)));
        return step;
    }
    if (name == Bvlc6Function::ForwardedNpdu &&
        !forwarded_npdu_is_trusted(source, destination, node.ingress, node.bbmd)) {
        BACNET_LOG(debug, bip6_transport_target,
                   "Dropping Forwarded-NPDU from an untrusted path", ("peer", endpoint_text(source)),
                   ("destination", destination_text(destination)));
        return step;
    }
    // Our own multicast frames come back through the host's loop-back: the
    // same VMAC from this node's address and port is us, not a rival.
    if (frame.source_vmac == node.vmac && is_this_node(source, node.ingress)) return step;

    // In these functions the source VMAC belongs to the UDP sender. A Forwarded-NPDU is not among
    // them because its sender may be a relay, and its VMAC is paired with the originating address
    // below.
    const bool learns = name == Bvlc6Function::OriginalUnicast || name == Bvlc6Function::OriginalBroadcast ||
                        name == Bvlc6Function::AddressResolution || name == Bvlc6Function::AddressResolutionAck ||
                        name == Bvlc6Function::VirtualAddressResolution ||
                        name == Bvlc6Function::VirtualAddressResolutionAck;
    if (learns && source.address().is_v6()) step.learn.emplace(frame.source_vmac, source);

    switch (name) {
        case Bvlc6Function::Result: {
            // A payload too short for the code is ignored. The code is read high octet first, so
            // 00 30 is 48, and zero means success.
            if (frame.payload.size() < 2) break;
            const auto code = static_cast<std::uint16_t>((frame.payload[0] << 8) | frame.payload[1]);
            if (code == 0) {
                BACNET_LOG(debug, bip6_transport_target, "BIP6: BVLC-Result successful");
            } else {
                BACNET_LOG(error, bip6_transport_target, "BIP6: BVLC-Result NAK", ("code", code));
            }
            break;
        }
        case Bvlc6Function::OriginalUnicast:
        case Bvlc6Function::OriginalBroadcast: {
            if (!source.address().is_v6()) break;
            const Bip6Mac mac = encode_bip6_mac(source.address().to_v6(), source.port());
            // The earlier test for our own frames also needs our VMAC. This one drops an NPDU from
            // our own address and port under any VMAC.
            if (mac == node.local_mac) break;
            const bool broadcast = name == Bvlc6Function::OriginalBroadcast;
            // The refusal text is logged only if the channel has no room for the NPDU.
            step.deliver.emplace(ReceivedNpdu{frame.payload, small(mac), {}, broadcast, std::nullopt});
            step.refusal = "BIP6: NPDU channel full, dropping incoming frame";
            break;
        }
        case Bvlc6Function::AddressResolution:
            // The request goes to everyone in the group, and only the owner of the VMAC answers.
            // The others have still learned the sender's address.
            if (frame.destination_vmac == node.vmac) {
                BACNET_LOG(debug, bip6_transport_target,
                           "Received AR for our VMAC, sending AR-Ack", ("vmac", vmac_text(node.vmac)));
                step.reply = answer(encode_address_resolution_ack(node.vmac, frame.source_vmac), source);
            }
            break;
        case Bvlc6Function::AddressResolutionAck:
            BACNET_LOG(debug, bip6_transport_target, "Received AR-Ack", ("vmac", vmac_text(frame.source_vmac)),
                       ("addr", endpoint_text(source)));
            break;
        case Bvlc6Function::VirtualAddressResolution:
            // This asks which VMAC lives at an IP address. The destination has already been found
            // to be ours, so the answer is unconditional and needs no VMAC comparison.
            step.reply = answer(encode_virtual_address_resolution_ack(node.vmac, frame.source_vmac), source);
            break;
        case Bvlc6Function::VirtualAddressResolutionAck:
            // Our own frames have been dropped above, so this is another node. The clash is only
            // logged; the VMAC in use does not change while the port runs.
            if (frame.source_vmac == node.vmac) {
                BACNET_LOG(warn, bip6_transport_target,
                           "BIP6 VMAC collision detected! Another node responded with our VMAC.",
                           ("vmac", vmac_text(node.vmac)));
            }
            break;
        case Bvlc6Function::ForwardedNpdu: {
            auto forwarded = decode_forwarded_npdu_payload(frame.payload);
            if (!forwarded) {
                BACNET_LOG(debug, bip6_transport_target,
                           "Failed to decode ForwardedNpdu payload", ("error", forwarded.error()));
                break;
            }
            if (!forwarded_source_is_usable(forwarded->original_source)) {
                BACNET_LOG(debug, bip6_transport_target, "Dropping Forwarded-NPDU with unusable origin",
                           ("source", endpoint_text(forwarded->original_source)));
                break;
            }
            // The decoded NPDU is thrown away; only the check matters. It comes before the
            // learning, so a malformed frame leaves the table as it was.
            if (!decode_npdu(forwarded->npdu)) {
                BACNET_LOG(debug, bip6_transport_target, "Dropping Forwarded-NPDU with malformed NPDU");
                break;
            }
            const Endpoint& origin = forwarded->original_source;
            // Pairs the VMAC with the originating endpoint rather than with the UDP source, so a
            // later send_unicast goes straight to the device.
            step.learn.emplace(frame.source_vmac, origin);
            const Bip6Mac origin_mac = encode_bip6_mac(origin.address().to_v6(), origin.port());
            // A forwarded frame is marked as a broadcast even when the BBMD sent it to us by
            // unicast.
            step.deliver.emplace(ReceivedNpdu{forwarded->npdu, small(origin_mac), {}, true, std::nullopt});
            step.refusal = "BIP6: NPDU channel full, dropping forwarded frame";
            break;
        }
        case Bvlc6Function::ForwardedAddressResolution: break;  // refused above
        case Bvlc6Function::RegisterForeignDevice:
        case Bvlc6Function::DeleteForeignDeviceEntry:
        case Bvlc6Function::DistributeBroadcastToNetwork:
        case Bvlc6Function::Unknown:
            BACNET_LOG(debug, bip6_transport_target, "Unhandled BVLC6 function", ("function", function));
            break;
    }
    return step;
}

// ---- collision probe ----

ProbeStep collision_probe_step(const Bip6Ingress& ingress, const Vmac& vmac, const Bvlc6Frame& frame,
                               const Endpoint& source, const std::optional<ip::address>& destination) {
    // Two things reveal a rival: a request for our VMAC that also bears it as source, or an
    // acknowledgement from a node that holds it. A request for our VMAC from a node with a
    // different one is answered but is no collision.
    ProbeStep step;
    // Our own probe returns through the multicast loop-back and has our VMAC as both source and
    // target. Without this test every probe would collide with itself.
    const bool foreign = !is_this_node(source, ingress);
    if (frame.function == Bvlc6Function::AddressResolution && frame.destination_vmac == vmac && foreign &&
        destination && is_bacnet_ipv6_multicast(*destination)) {
        step.reply = answer(encode_address_resolution_ack(vmac, frame.source_vmac), source);
        // Another node is probing for the same VMAC.
        step.collision = frame.source_vmac == vmac;
    } else if (frame.function == Bvlc6Function::AddressResolutionAck && frame.source_vmac == vmac && foreign &&
               is_local_unicast_delivery(destination, frame.destination_vmac, vmac, ingress)) {
        step.collision = true;
    }
    return step;
}

// Decides whether a collision ends the start. A configured VMAC follows from the device instance
// and cannot be redrawn, so it fails at once. A random one gets a new draw for attempts 0 to
// vmac_probe_max_retries - 1, which makes one probe more than there are retries.
std::optional<Error> collision_verdict(bool configured_vmac, unsigned attempt) {
    if (configured_vmac) {
        return transport_error(std::errc::address_in_use, "configured BACnet Device instance VMAC is already in use");
    }
    if (attempt >= vmac_probe_max_retries) {
        return transport_error(std::errc::address_in_use,
                               fmt::format("random BIP6 VMAC collision persists after {} retries",
                                           vmac_probe_max_retries));
    }
    return std::nullopt;
}

std::optional<local_addresses::Ipv6InterfaceAddress> choose_link_ipv6(
    std::span<const local_addresses::Ipv6InterfaceAddress> addresses) {
    std::optional<local_addresses::Ipv6InterfaceAddress> link_local;
    // The first usable address that is not link-local wins, wherever it stands in the list, and
    // the first link-local one is kept as a reserve. Given fe80::1 and then 2001:db8::5, the
    // second is chosen. Interfaces that are down, loopback or without an index do not count.
    for (const auto& entry : addresses) {
        const ip::address_v6& a = entry.address;
        if (!entry.up || entry.loopback || entry.index == 0 || a.is_loopback() || a.is_unspecified() ||
            a.is_multicast()) {
            continue;
        }
        if (!is_link_local(a)) return entry;
        if (!link_local) link_local = entry;
    }
    return link_local;
}

// The connect is tried even when a link was found, as a check that the host can route multicast
// over it. An empty result makes start() use the loopback address.
std::optional<ip::address_v6> resolve_local_ipv6() {
    // ff02::1 is link-scoped, so the connect names the interface of the
    // chosen link; without one the host refuses it. Connecting a UDP socket
    // only picks the route; nothing is sent.
    const auto link = choose_link_ipv6(local_addresses::ipv6_interface_addresses());
    boost::system::error_code ec;
    Socket probe(runtime::executor());
    probe.open(ip::udp::v6(), ec);
    if (!ec) probe.bind(Endpoint(ip::address_v6::any(), 0), ec);
    if (ec) return std::nullopt;
    ip::address_v6 all_nodes = ip::make_address_v6("ff02::1");
    all_nodes.scope_id(link ? link->index : 0);
    probe.connect(Endpoint(all_nodes, 47808), ec);
    if (ec) {
        BACNET_LOG(warn, bip6_transport_target,
                   "Resolving the local IPv6 address via ff02::1 failed; using the loopback address",
                   ("error", os_error(ec)));
        return std::nullopt;
    }
    // The host answers a link-scoped destination with the link-local
    // address; peers beyond the link reach the chosen global or unique-local one.
    if (link) return link->address;
    const auto local = probe.local_endpoint(ec);
    if (ec || !local.address().is_v6()) return std::nullopt;
    return local.address().to_v6();
}

namespace {

using ip_port::is_cancellation;

awaitable<void> send_register_foreign_device_v6(Sender& sender, Endpoint bbmd, std::uint16_t time_to_live,
                                                Vmac vmac) {
    // High octet first: 300 seconds are sent as 01 2C.
    const std::uint8_t ttl[2] = {static_cast<std::uint8_t>(time_to_live >> 8), static_cast<std::uint8_t>(time_to_live)};
    // Type, function, two octets of length, three of VMAC and two of lifetime.
    ByteBuffer frame(9);
    if (auto encoded = encode_bvlc6(frame, Bvlc6Function::RegisterForeignDevice, vmac, ttl); !encoded) {
        BACNET_LOG(warn, bip6_transport_target,
                   "BIP6: failed to encode Register-Foreign-Device", ("error", encoded.error()));
        co_return;
    }
    // A failed send is only logged, since the refresh task sends the registration again after its
    // period.
    if (const auto ec = co_await sender.send(frame.span(), bbmd); ec) {
        BACNET_LOG(warn, bip6_transport_target,
                   "BIP6: failed to send Register-Foreign-Device", ("error", os_error(ec)));
    } else {
        BACNET_LOG(debug, bip6_transport_target, "BIP6: sent Register-Foreign-Device", ("bbmd", endpoint_text(bbmd)),
                   ("ttl", time_to_live));
    }
}

awaitable<void> bip6_foreign_device_task(std::shared_ptr<Sender> sender, Endpoint bbmd, std::uint16_t time_to_live,
                                         Vmac vmac, std::chrono::seconds period) {
    // The lambda holds a share of the sender, so the reference it passes to each send stays valid
    // for as long as the lambda is kept.
    return ip_port::reregister_every(period, [sender, bbmd, time_to_live, vmac] {
        return send_register_foreign_device_v6(*sender, bbmd, time_to_live, vmac);
    });
}

// All that a receive task needs, handed over by value. Nothing in it refers back to the transport,
// so a task that is still winding down after abort() can outlive it.
struct ReceiveContext {
    // Answers leave through `sender`; the loop reads `receive_socket`, which
    // is the sender's socket or a multicast listener.
    std::shared_ptr<Sender> sender;
    std::shared_ptr<Socket> receive_socket;
    std::shared_ptr<VmacTable> table;
    NpduSender npdus;
    // A snapshot taken in start(); later changes to the transport's settings do not reach a
    // running task.
    Bip6Node node;
    DestinationReceiver receiver;
};

// Runs once for each socket until next_datagram yields nothing. A frame that cannot be decoded is
// logged and skipped and does not end the task.
awaitable<void> bip6_receive_task(ReceiveContext ctx) {
    std::vector<std::uint8_t> buffer(Bip6Transport::receive_buffer_size, 0);
    std::size_t taken = 0;
    for (;;) {
        const auto datagram =
            co_await ip_port::next_datagram(ctx.receiver, *ctx.receive_socket, buffer, taken, bip6_transport_target,
                                            "IPv6 UDP recv error");
        if (!datagram) co_return;
        auto frame = decode_bvlc6(Octets(buffer.data(), datagram->length));
        if (!frame) {
            BACNET_LOG(warn, bip6_transport_target, "Failed to decode BVLC6 frame", ("error", frame.error()));
            continue;
        }
        Bip6Step step = bip6_receive_step(ctx.node, *frame, datagram->source, datagram->destination);
        // Learning comes before delivery. A reader that answers the NPDU at once through
        // send_unicast then finds the peer in the table.
        if (step.learn) ctx.table->learn(step.learn->first, step.learn->second);
        // An answer that cannot be sent changes nothing here.
        if (step.reply) (void)co_await ctx.sender->send(step.reply->first, step.reply->second);
        // try_send does not wait. When the reader falls behind, NPDUs are dropped, and the task
        // stays free to answer address resolutions.
        if (step.deliver && !ctx.npdus.try_send(std::move(*step.deliver))) BACNET_LOG(warn, bip6_transport_target,
                                                                                      step.refusal);
    }
}

// The next datagram of the probe, on `socket` or on the multicast listener.
awaitable<Result<ReceivedDatagram>> probe_receive(const DestinationReceiver& receiver, Socket& socket,
                                                  Socket* listener, std::span<std::uint8_t> buffer) {
    if (listener) return receiver.recv_from_either(socket, *listener, buffer);
    return receiver.recv_from(socket, buffer);
}

// The collision probe: Address-Resolution for our own VMAC to the broadcast
// group, then 200 ms of listening for a rival, up to four times. A rival's
// probe arrives on the multicast listener, its answer to ours on the
// sender's socket.
awaitable<Result<Vmac>> probe_vmac(Sender& sender, Socket* listener, const DestinationReceiver& receiver,
                                   const Bip6Ingress& ingress, Vmac vmac, bool configured, const Endpoint& group) {
    std::array<std::uint8_t, Bip6Transport::probe_buffer_size> buffer{};
    Socket& socket = *sender.socket();
    for (unsigned attempt = 0;; ++attempt) {
        // Source and target are both our VMAC, which is how a rival that is probing too recognises
        // the clash. A failed send ends the start for a random VMAC, which must be probed; a
        // configured one goes on to listen.
        if (const auto ec = co_await sender.send(encode_address_resolution(vmac, vmac), group); ec) {
            if (!configured) co_return fail(os_error(ec));
            BACNET_LOG(debug, bip6_transport_target,
                       "Configured-VMAC collision probe send failed", ("error", os_error(ec)));
        }
        const auto until = std::chrono::steady_clock::now() + vmac_probe_wait;
        bool collision = false;
        while (!collision) {
            // Recomputed for every datagram, so unrelated traffic cannot stretch the wait beyond
            // its limit.
            const auto left = until - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) break;
            auto received = co_await runtime::with_timeout(probe_receive(receiver, socket, listener, buffer), left);
            // The outer result says whether the time ran out, the inner one whether the receive
            // itself failed.
            if (!received) break;
            if (!*received) {
                const Error& error = received->error();
                // The receive cancelled by the time limit.
                if (is_cancellation(error)) break;
                // Bad data spoils one datagram only, so the listening goes on within the same
                // wait.
                if (is_invalid_data(error)) {
                    BACNET_LOG(debug, bip6_transport_target, "Error during VMAC collision check", ("error", error));
                    continue;
                }
                if (!configured) co_return fail(Error(error));
                BACNET_LOG(debug, bip6_transport_target,
                           "Configured-VMAC collision probe receive failed", ("error", error));
                break;
            }
            auto frame = decode_bvlc6(Octets(buffer.data(), (*received)->length));
            if (!frame) continue;
            const ProbeStep step =
                collision_probe_step(ingress, vmac, *frame, (*received)->source, (*received)->destination);
            if (step.reply) {
                if (const auto ec = co_await sender.send(step.reply->first, step.reply->second); ec) {
                    if (!configured) co_return fail(os_error(ec));
                    BACNET_LOG(debug, bip6_transport_target,
                               "Configured-VMAC AR-Ack send failed", ("error", os_error(ec)));
                }
            }
            // A frame that shows no rival keeps the inner loop going until the time is up.
            collision = step.collision;
        }
        // Silence for the whole wait is the sign that the VMAC is free; no answer confirms it.
        if (!collision) co_return vmac;
        // Asked before a new VMAC is drawn, so a configured one is never replaced.
        if (auto refusal = collision_verdict(configured, attempt)) co_return fail(std::move(*refusal));
        auto fresh = generate_random_vmac();
        if (!fresh) co_return fail(std::move(fresh.error()));
        BACNET_LOG(warn, bip6_transport_target,
                   "BIP6 VMAC collision detected, re-deriving new VMAC", ("old_vmac", vmac_text(vmac)),
                   ("new_vmac", vmac_text(*fresh)), ("attempt", attempt + 1), ("max_retries", vmac_probe_max_retries));
        vmac = *fresh;
    }
}

}  // namespace

// ---- the port ----

struct Bip6Transport::State {
    // When set, the VMAC is derived from it; when empty, start() draws a random one.
    std::optional<std::uint32_t> device_instance;
    // Shared with the receive tasks and with callers of vmac_table(). start() does not replace it,
    // so what was learned survives a stop and a new start.
    std::shared_ptr<VmacTable> table = std::make_shared<VmacTable>();
    ip::address_v6 bind_address;
    // Sends take a share of the socket's sender under this lock; start,
    // stop and abort replace it.
    mutable std::mutex mutex;
    // Null until start() has succeeded and again after stop or abort, which is how a send tells
    // that the port is down.
    std::shared_ptr<Sender> sender;
    // Given up with the tasks, which may hold the socket a while.
    std::uint64_t socket_inode = 0;
    // Also marks the port as started: start() refuses to run while it is set.
    std::optional<runtime::TaskHandle> receive_task;
    // With a bind address other than ::, the receive-only sockets on the
    // groups at the port, each a member of its group, and their tasks.
    std::vector<std::shared_ptr<Socket>> listeners;
    std::vector<runtime::TaskHandle> listener_tasks;
    std::optional<runtime::TaskHandle> refresh_task;
    std::optional<runtime::TaskHandle> watch_task;
    std::shared_ptr<const PortSuccession> succession = std::make_shared<PortSuccession>();
    std::optional<Bip6ForeignDeviceRegistration> foreign_device;
    // The requested port at first; start() overwrites it with the port actually bound.
    std::uint16_t port = 0;
    Bip6Mac local_mac{};
    std::uint8_t broadcast_scope = 1;
    Vmac vmac{};

    // Hands out a share, so a send in progress keeps the socket alive even if stop() drops the
    // transport's own. The lock covers the copy only and is not held while the send is awaited.
    Result<std::shared_ptr<Sender>> require_socket() const {
        std::lock_guard lock(mutex);
        if (!sender) return fail(transport_error(std::errc::not_connected, "Transport not started"));
        return sender;
    }

    // Refresh, receive, watch, multicast receives: the order stop waits in.
    std::vector<runtime::TaskHandle> abort_tasks() {
        auto aborted = ip_port::abort_tasks({&refresh_task, &receive_task, &watch_task});
        for (runtime::TaskHandle& task : listener_tasks) {
            task.abort();
            aborted.push_back(std::move(task));
        }
        // The handles were moved out above; clearing the list keeps a second call from using the
        // empty ones.
        listener_tasks.clear();
        std::lock_guard lock(mutex);
        // Drops the transport's share only. The socket closes when the tasks and any send in
        // progress have let go of theirs.
        sender.reset();
        listeners.clear();
        // The exchange leaves 0 behind, so the same inode is not given up twice.
        ip_port::give_up(std::exchange(socket_inode, 0));
        return aborted;
    }

    std::optional<Endpoint> bbmd() const {
        if (!foreign_device) return std::nullopt;
        return Endpoint(foreign_device->bbmd_address, foreign_device->bbmd_port);
    }
};

Bip6Transport::Bip6Transport(ip::address_v6 bind_address, std::uint16_t port,
                             std::optional<std::uint32_t> device_instance)
    : state_(std::make_unique<State>()) {
    state_->device_instance = device_instance;
    state_->bind_address = bind_address;
    state_->port = port;
}

// Does not wait for the tasks. They own shares of what they use and can finish after the transport
// is gone.
Bip6Transport::~Bip6Transport() { abort(); }

// To be set before start(), which joins the groups and probes with it. send_broadcast reads it
// anew for each frame.
void Bip6Transport::set_broadcast_scope(std::uint8_t scope) { state_->broadcast_scope = scope; }

// Also to be set before start(): it decides whether the VMAC is probed and whether a refresh task
// runs, while send_broadcast consults it each time.
void Bip6Transport::set_foreign_device_registration(Bip6ForeignDeviceRegistration registration) {
    state_->foreign_device = registration;
}

void Bip6Transport::set_succession(std::shared_ptr<const PortSuccession> succession) {
    // A null pointer is ignored, so start() can dereference the member without a test.
    if (succession) state_->succession = std::move(succession);
}

std::chrono::seconds Bip6Transport::foreign_device_refresh_period(std::uint16_t time_to_live_seconds) noexcept {
    return ip_port::foreign_device_refresh_period(time_to_live_seconds);
}

awaitable<Result<NpduReceiver>> Bip6Transport::start() {
    State& s = *state_;
    if (s.receive_task) co_return fail(transport_error(std::errc::file_exists, "BIP6 transport already started"));
    // The VMAC has room for 22 bits of instance, and 4194303 is 0x3FFFFF.
    if (s.device_instance && *s.device_instance > max_vmac_device_instance) {
        co_return fail(Error::encoding("BACnet Device instance must be in 0..=4194303"));
    }
    // Foreign devices skip the multicast probe below, so a random VMAC would go unchecked.
    if (!s.device_instance && s.foreign_device) {
        co_return fail(transport_error(std::errc::invalid_argument,
                                       "BIP6 foreign devices require a configured Device instance until "
                                       "BBMD-assisted random-VMAC resolution is implemented"));
    }
    const bool wildcard = s.bind_address.is_unspecified();

    // The sockets and tasks live where the starter runs: the pool, or a
    // client's I/O thread. A socket closes with its last share on failure.
    const runtime::Executor home = runtime::base_executor(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    // Each step runs only if the one before it succeeded. The socket is returned even after a
    // failure, so the caller must look at the error first. Address reuse has to be set before the
    // bind for several sockets to share the port, and v6_only keeps IPv4 traffic out.
    const auto open_socket = [&home](boost::system::error_code& error) {
        auto opened = ip_port::make_socket(home);
        opened->open(ip::udp::v6(), error);
        if (!error) error = ip_port::watch_socket(*opened);
        if (!error) opened->set_option(ip::v6_only(true), error);
        if (!error) opened->set_option(asio::socket_base::reuse_address(true), error);
        if (!error) opened->non_blocking(true, error);
        if (!error) ip_port::enlarge_receive_buffer(*opened, bip6_transport_target);
        return opened;
    };

    // With :: one socket takes everything at the port. With one address the
    // socket is bound to it, so that every datagram the port sends leaves
    // from that address and its unicasts are its own (the host hands a
    // unicast to the most specific socket), and since a socket bound to a
    // unicast address hears no multicast, a receive-only socket on each group
    // at the same port joins that group. The link-local group needs the
    // interface of the address to bind to.
    unsigned interface = 0;
    // A bind to :: gives no address to name an interface or to build our MAC from, so one is
    // picked here and serves for both.
    const ip::address_v6 interface_address =
        wildcard ? resolve_local_ipv6().value_or(ip::address_v6::loopback()) : s.bind_address;
    if (const auto index = local_addresses::ipv6_interface_index(interface_address)) {
        interface = *index;
    } else {
        BACNET_LOG(warn, bip6_transport_target,
                   fmt::format("Could not resolve interface index for {}, using OS default (0)",
                               interface_address.to_string()));
    }
    std::vector<ip::address> groups;
    for (const std::uint8_t scope : {0, 1, 2}) {
        ip::address_v6 group = bacnet_ipv6_multicast_group(scope);
        if (scope == 0) {
            // A link-local group cannot be bound without its interface, so no listener is asked
            // for. In wildcard mode the group stays in the list.
            if (interface == 0 && !wildcard) continue;
            group.scope_id(interface);
        }
        groups.emplace_back(group);
    }
    auto sockets = ip_port::bind_port(open_socket, s.bind_address, s.port, groups, *s.succession,
                                      bip6_transport_target);
    if (!sockets) co_return fail(std::move(sockets.error()));
    const std::shared_ptr<Socket> socket = sockets->socket;
    const auto sender = std::make_shared<Sender>(socket);
    s.socket_inode = sockets->inode;
    // Our own multicast frames come back and the receive path drops them.
    socket->set_option(ip::multicast::enable_loopback(true), ec);
    if (ec) co_return fail(os_error(ec));
    const auto bound = socket->local_endpoint(ec);
    if (ec) co_return fail(os_error(ec));
    // With a requested port of 0 the host chooses one. The real number is needed for our MAC, for
    // the broadcast destination and for recognising our own frames.
    s.port = bound.port();

    Bip6Ingress ingress{s.bind_address, {s.bind_address}, wildcard, s.port};
    if (wildcard) {
        ingress.local_address = interface_address;
        ingress.addresses = local_addresses::ipv6();
        // With an empty list no unicast could be recognised as ours, so the port would start but
        // stay deaf to them.
        if (ingress.addresses.empty()) {
            co_return fail(transport_error(std::errc::address_not_available,
                                           "could not enumerate local IPv6 addresses for wildcard ingress"));
        }
    }
    s.local_mac = encode_bip6_mac(ingress.local_address, s.port);

    const bool configured = s.device_instance.has_value();
    Vmac vmac{};
    if (configured) {
        vmac = device_instance_vmac(*s.device_instance);
    } else {
        auto drawn = generate_random_vmac();
        if (!drawn) co_return fail(std::move(drawn.error()));
        vmac = *drawn;
    }
    // Provisional for a node that probes: the probe below may replace it.
    s.vmac = vmac;

    // Each listener joins the group it is bound to; the socket on :: joins all three.
    const ip::address_v6 broadcast_group = bacnet_ipv6_multicast_group(s.broadcast_scope);
    std::shared_ptr<Socket> broadcast_listener;
    for (const std::uint8_t scope : {0, 1, 2}) {
        const ip::address_v6 group = bacnet_ipv6_multicast_group(scope);
        Socket* member = socket.get();
        for (const std::shared_ptr<Socket>& listener : sockets->listeners) {
            boost::system::error_code ignored;
            // Compares octets, because the address of the link-local listener carries an interface
            // and the group built here does not.
            if (listener->local_endpoint(ignored).address().to_v6().to_bytes() == group.to_bytes()) {
                member = listener.get();
                if (group == broadcast_group) broadcast_listener = listener;
            }
        }
        if (member == socket.get() && !wildcard) continue;  // no listener for it
        member->set_option(ip::multicast::join_group(group, interface), ec);
        if (!ec) continue;
        // A random VMAC depends on hearing rivals on the broadcast group, so failing to join it
        // ends the start. The other groups, and a configured VMAC, can do without and get a
        // warning.
        if (!configured && group == broadcast_group) co_return fail(os_error(ec));
        BACNET_LOG(warn, bip6_transport_target,
                   fmt::format("Could not join IPv6 multicast group {} on interface {}: {}", group.to_string(),
                               interface, os_error(ec)));
    }

    // A foreign device does not probe. It has a configured instance, as checked above, and reaches
    // others through its BBMD.
    if (!s.foreign_device) {
        ip::address_v6 scoped = broadcast_group;
        scoped.scope_id(interface);
        auto probed = co_await probe_vmac(*sender, broadcast_listener.get(), sockets->receiver, ingress, vmac,
                                          configured,
                                          Endpoint(scoped, s.port));
        if (!probed) co_return fail(std::move(probed.error()));
        // Both copies are updated: the local one goes into the receive tasks, the member is read
        // by the sends.
        s.vmac = vmac = *probed;
    }

    // All receive tasks feed this one channel, so the reader sees a single stream whichever socket
    // a frame came in on.
    auto [npdu_sender, npdu_receiver] = runtime::make_channel<ReceivedNpdu>(queue_capacity);
    ReceiveContext context{sender, socket, s.table, std::move(npdu_sender),
                           Bip6Node{ingress, s.local_mac, vmac, s.bbmd()}, sockets->receiver};
    for (const std::shared_ptr<Socket>& listener : sockets->listeners) {
        // Copied for each listener while the context is still whole; the main task below moves it
        // away and so must come last.
        ReceiveContext multicasts = context;
        multicasts.receive_socket = listener;
        s.listener_tasks.push_back(runtime::spawn(home, bip6_receive_task(std::move(multicasts))));
    }
    s.receive_task = runtime::spawn(home, bip6_receive_task(std::move(context)));
    // On the pool: the look costs the thread that runs the port nothing.
    s.watch_task = runtime::spawn(ip_port::watch_binding(
        {bound, sockets->inode, s.succession->id(), bip6_transport_target}));
    {
        std::lock_guard lock(s.mutex);
        // Published only now, so a send made earlier is told that the transport is not started and
        // does not go out under an unprobed VMAC.
        s.sender = sender;
        s.listeners = std::move(sockets->listeners);
    }
    if (s.foreign_device) {
        const Endpoint bbmd = *s.bbmd();
        const std::uint16_t ttl = s.foreign_device->time_to_live_seconds;
        // Awaited here, so the first registration has been attempted before the caller gets the
        // receiver. The task then repeats it at the refresh period.
        co_await send_register_foreign_device_v6(*sender, bbmd, ttl, vmac);
        s.refresh_task = runtime::spawn(
            home, bip6_foreign_device_task(sender, bbmd, ttl, vmac, foreign_device_refresh_period(ttl)));
    }
    co_return std::move(npdu_receiver);
}

awaitable<Result<void>> Bip6Transport::stop() {
    // When this returns, the tasks have ended and no longer hold the sockets.
    co_await ip_port::join_all(state_->abort_tasks());
    co_return Result<void>{};
}

awaitable<Result<void>> Bip6Transport::send_unicast(Octets npdu, Octets mac) {
    auto socket = state_->require_socket();
    if (!socket) co_return fail(std::move(socket.error()));
    auto destination = decode_bip6_mac(mac);
    if (!destination) co_return fail(std::move(destination.error()));
    // The frame must name the peer's VMAC, and only the table can supply it. No Address-Resolution
    // is sent from here, so an unknown peer is an error.
    const auto peer = state_->table->resolve_by_addr(destination->first, destination->second);
    if (!peer) {
        co_return fail(transport_error(std::errc::address_not_available,
                                       "BIP6 destination VMAC is unknown; receive a frame from the peer first"));
    }
    ByteBuffer frame(npdu.size() + bvlc6_addressed_header_size);
    if (auto encoded = encode_bvlc6_original_unicast(frame, state_->vmac, peer->first, npdu); !encoded) {
        co_return fail(std::move(encoded.error()));
    }
    // Goes to the learned endpoint rather than to the one decoded from the MAC. The learned one
    // keeps the interface, without which a link-local peer could not be reached.
    if (const auto ec = co_await (*socket)->send(frame.span(), peer->second); ec) co_return fail(os_error(ec));
    co_return Result<void>{};
}

awaitable<Result<void>> Bip6Transport::send_broadcast(Octets npdu) {
    auto socket = state_->require_socket();
    if (!socket) co_return fail(std::move(socket.error()));
    ByteBuffer frame(npdu.size() + bvlc6_header_size);
    Endpoint to;
    // A foreign device may be outside the reach of the multicast groups, so it asks its BBMD to
    // distribute the NPDU. Otherwise the frame goes to the group of the chosen scope, at our own
    // port number.
    if (const auto bbmd = state_->bbmd()) {
        if (auto encoded = encode_bvlc6(frame, Bvlc6Function::DistributeBroadcastToNetwork, state_->vmac, npdu);
            !encoded) {
            co_return fail(std::move(encoded.error()));
        }
        to = *bbmd;
    } else {
        if (auto encoded = encode_bvlc6_original_broadcast(frame, state_->vmac, npdu); !encoded) {
            co_return fail(std::move(encoded.error()));
        }
        // Scope 0: the host picks the interface.
        to = Endpoint(bacnet_ipv6_multicast_group(state_->broadcast_scope), state_->port);
    }
    if (const auto ec = co_await (*socket)->send(frame.span(), to); ec) co_return fail(os_error(ec));
    co_return Result<void>{};
}

SmallOctets Bip6Transport::local_mac() const { return small(state_->local_mac); }

Result<std::string> Bip6Transport::mac_text(std::span<const std::uint8_t> mac) const {
    if (mac.size() < bip6_mac_size) {
        return fail(Error::encoding(fmt::format("unexpected IPv6 MAC length: {}", mac.size())));
    }
    ip::address_v6::bytes_type address{};
    std::copy_n(mac.begin(), address.size(), address.begin());
    // The first 16 octets are the address and the next two the port, high octet first, so BA C0
    // prints as 47808. The form is the one bip6_peer_address reads.
    return endpoint_text(Endpoint(ip::address_v6(address), static_cast<std::uint16_t>((mac[16] << 8) | mac[17])));
}

// An empty result means that the text does not start with a bracket and may be some other
// notation. Once the bracket is there, a mistake is an error. "[2001:db8::5]:47808" is a complete
// example.
PeerAddress bip6_peer_address(std::string_view text) {
    if (!text.starts_with('[')) return std::nullopt;
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return peer_text::refused("IPv6 address missing closing bracket");
    // The standard text notation (groups, "::", an embedded dotted IPv4
    // tail), as the system reads it; no zone index. A NUL would end the
    // text early for it, and no address is written in more than 45
    // characters.
    const std::string address_text(text.substr(1, close - 1));
    std::array<std::uint8_t, 16> address{};
    if (address_text.size() > 45 || address_text.find('\0') != std::string::npos ||
        inet_pton(AF_INET6, address_text.c_str(), address.data()) != 1) {
        return peer_text::refused("invalid IPv6 address: invalid IPv6 address syntax");
    }
    // The port must be given; no default is filled in when the text ends at the bracket.
    const std::string_view rest = text.substr(close + 1);
    if (!rest.starts_with(':')) return peer_text::refused("expected ':port' after IPv6 address");
    const auto port = peer_text::udp_port(rest.substr(1));
    if (!port) return fail(port.error());
    return peer_text::ip_mac(address, *port);
}

// The port in the last two octets is not looked at, so a group address counts as broadcast with
// any port. A MAC of another length does not count.
bool Bip6Transport::is_broadcast_mac(Octets mac) const {
    if (mac.size() != bip6_mac_size) return false;
    ip::address_v6::bytes_type bytes{};
    std::copy_n(mac.begin(), bytes.size(), bytes.begin());
    return is_bacnet_ipv6_multicast(ip::address_v6(bytes));
}

void Bip6Transport::abort() {
    if (state_) (void)state_->abort_tasks();
}

// Zero until start() has chosen one. A random VMAC is drawn again at each start.
Vmac Bip6Transport::vmac() const { return state_->vmac; }

std::shared_ptr<VmacTable> Bip6Transport::vmac_table() const { return state_->table; }

// Only builds the port; binding waits for start(). Without an interface it listens on all
// addresses, and as no device instance is passed the VMAC will be random.
Result<std::unique_ptr<Bip6Transport>> open_bip6_transport(const Bip6Options& options) {
    boost::system::error_code error;
    const auto bind = ip::make_address_v6(options.interface.value_or("::"), error);
    if (error) return fail(Error::encoding("invalid IPv6 interface: invalid IPv6 address syntax"));
    auto port = std::make_unique<Bip6Transport>(bind, options.port);
    port->set_succession(options.succession);
    return port;
}

}  // namespace bacnet
