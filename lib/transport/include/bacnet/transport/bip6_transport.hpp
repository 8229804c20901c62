// The BACnet/IPv6 datalink: a UDP socket that is a member of the three
// BACnet multicast groups (bound to one address, a second socket beside it
// is the member), a 3-octet virtual address (VMAC) chosen at start and
// defended by a collision probe, the table of the peers' VMACs, a receive
// task per socket that checks each datagram against where it was sent,
// answers address resolution and hands NPDUs up, and (dormant: nothing here
// configures it) foreign-device registration with a BBMD.
//
// The rules of the receive path and of the collision probe are plain
// functions over a frame and its metadata, returning what to do; the port
// is the socket shell that carries them out.
#pragma once

#include "bacnet/transport/bvll6.hpp"
#include "bacnet/transport/local_addresses.hpp"
#include "bacnet/transport/port_succession.hpp"
#include "bacnet/transport/transport_port.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bacnet {

inline constexpr std::size_t vmac_table_capacity = 4096;
inline constexpr std::uint32_t max_vmac_device_instance = 4194303;

/// The VMAC of a Device instance: its 22 bits as three octets big-endian.
Vmac device_instance_vmac(std::uint32_t instance) noexcept;
/// Three random octets with 01 as the top two bits, so that a random VMAC
/// never equals a Device-instance VMAC.
Result<Vmac> generate_random_vmac();
std::string vmac_text(const Vmac& vmac);

/// Peers' VMACs and their socket addresses. At most 4096 entries; an address
/// belongs to one VMAC at most, the one learned last; nothing expires.
class VmacMappings {
public:
    void learn(const Vmac& vmac, const boost::asio::ip::udp::endpoint& address);
    /// The single entry at that address and port (flow information and scope
    /// not compared); none when no entry or several match.
    std::optional<std::pair<Vmac, boost::asio::ip::udp::endpoint>> resolve_by_addr(
        const boost::asio::ip::address_v6& address, std::uint16_t port) const;
    std::size_t size() const noexcept { return entries_.size(); }
    std::optional<boost::asio::ip::udp::endpoint> find(const Vmac& vmac) const;

private:
    std::map<Vmac, boost::asio::ip::udp::endpoint> entries_;
};

/// `VmacMappings` shared by the receive tasks (learning) and the senders
/// (resolving), from any thread. A plain mutex guards them: it is held for
/// one lookup or insertion of the map, never across a wait.
class VmacTable {
public:
    void learn(const Vmac& vmac, const boost::asio::ip::udp::endpoint& address);
    std::optional<std::pair<Vmac, boost::asio::ip::udp::endpoint>> resolve_by_addr(
        const boost::asio::ip::address_v6& address, std::uint16_t port) const;

private:
    mutable std::mutex mutex_;
    VmacMappings mappings_;
};

/// Where this node receives: what the ingress checks compare destinations
/// and sources with.
struct Bip6Ingress {
    boost::asio::ip::address_v6 local_address;
    /// The bind address alone, or every local IPv6 address in wildcard mode.
    std::vector<boost::asio::ip::address_v6> addresses;
    bool wildcard = false;
    std::uint16_t port = 0;
};

bool is_bacnet_ipv6_multicast(const boost::asio::ip::address& address) noexcept;
/// ff05::bac0 for scope 1, ff08::bac0 for 2, ff02::bac0 for any other value.
boost::asio::ip::address_v6 bacnet_ipv6_multicast_group(std::uint8_t scope) noexcept;
bool original_destination_matches(Bvlc6Function function, const std::optional<boost::asio::ip::address>& destination,
                                  const std::optional<Vmac>& destination_vmac, const Vmac& vmac,
                                  const Bip6Ingress& ingress);
bool forwarded_npdu_is_trusted(const boost::asio::ip::udp::endpoint& source,
                               const std::optional<boost::asio::ip::address>& destination,
                               const Bip6Ingress& ingress,
                               const std::optional<boost::asio::ip::udp::endpoint>& bbmd);
bool forwarded_source_is_usable(const boost::asio::ip::udp::endpoint& original_source) noexcept;
bool is_local_unicast_delivery(const std::optional<boost::asio::ip::address>& destination,
                               const std::optional<Vmac>& destination_vmac, const Vmac& vmac,
                               const Bip6Ingress& ingress);
/// The source is this host at this node's port.
bool is_this_node(const boost::asio::ip::udp::endpoint& source, const Bip6Ingress& ingress);

/// What this node knows when it handles one received frame.
struct Bip6Node {
    Bip6Ingress ingress;
    Bip6Mac local_mac{};
    Vmac vmac{};
    std::optional<boost::asio::ip::udp::endpoint> bbmd;
};

/// What the receive path does with one datagram, in this order: learn a
/// peer, answer it, hand an NPDU up. Logging is done while deciding.
struct Bip6Step {
    std::optional<std::pair<Vmac, boost::asio::ip::udp::endpoint>> learn;
    std::optional<std::pair<std::array<std::uint8_t, 10>, boost::asio::ip::udp::endpoint>> reply;
    std::optional<ReceivedNpdu> deliver;
    /// The warning when the queue refuses `deliver`.
    std::string_view refusal;
};

/// The receive rules for one decoded datagram.
Bip6Step bip6_receive_step(const Bip6Node& node, const Bvlc6Frame& frame,
                           const boost::asio::ip::udp::endpoint& source,
                           const std::optional<boost::asio::ip::address>& destination);

/// The collision probe's view of one datagram received while it waits.
struct ProbeStep {
    std::optional<std::pair<std::array<std::uint8_t, 10>, boost::asio::ip::udp::endpoint>> reply;
    bool collision = false;
};
ProbeStep collision_probe_step(const Bip6Ingress& ingress, const Vmac& vmac, const Bvlc6Frame& frame,
                               const boost::asio::ip::udp::endpoint& source,
                               const std::optional<boost::asio::ip::address>& destination);

inline constexpr unsigned vmac_probe_max_retries = 3;
inline constexpr std::chrono::milliseconds vmac_probe_wait{200};
/// After attempt `attempt` (from 0) found a collision: none to retry with a
/// new random VMAC, otherwise the error that ends the start.
std::optional<Error> collision_verdict(bool configured_vmac, unsigned attempt);

struct Bip6ForeignDeviceRegistration {
    boost::asio::ip::address_v6 bbmd_address;
    std::uint16_t bbmd_port = 47808;
    std::uint16_t time_to_live_seconds = 0;
};

/// The link a wildcard port works on: of the addresses of interfaces that
/// are up and not loopback, the first global or unique-local one, else the
/// first link-local one; none when only loopback is left.
std::optional<local_addresses::Ipv6InterfaceAddress> choose_link_ipv6(
    std::span<const local_addresses::Ipv6InterfaceAddress> addresses);

/// The local IPv6 address that reaches the link (`choose_link_ipv6` over
/// the host's addresses, checked by connecting to ff02::1 on its
/// interface), or none. Sends nothing.
std::optional<boost::asio::ip::address_v6> resolve_local_ipv6();

class Bip6Transport final : public TransportPort {
public:
    static constexpr std::size_t queue_capacity = 256;
    static constexpr std::size_t receive_buffer_size = 2048;
    static constexpr std::size_t probe_buffer_size = 64;

    /// With :: one socket on every address at the port. A `bind_address`
    /// other than :: must belong to this host: the port's socket is bound to
    /// it, so that it sends from that address and takes the unicasts sent
    /// to it alone, and a receive-only socket on :: at the same port (a
    /// socket bound to one address hears no multicast) is the member of the
    /// groups. Port 0 takes an ephemeral port. With a Device instance the VMAC is derived from it,
    /// otherwise drawn at random at each start.
    Bip6Transport(boost::asio::ip::address_v6 bind_address, std::uint16_t port,
                  std::optional<std::uint32_t> device_instance = std::nullopt);
    /// Dropping a port aborts its tasks without waiting.
    ~Bip6Transport() override;
    Bip6Transport(const Bip6Transport&) = delete;
    Bip6Transport& operator=(const Bip6Transport&) = delete;

    /// 0 link-local, 1 site-local (the default), 2 organization-local. Takes
    /// effect at the next start.
    void set_broadcast_scope(std::uint8_t scope);
    /// Takes effect at the next start.
    void set_foreign_device_registration(Bip6ForeignDeviceRegistration registration);
    /// Makes the port one of `succession`'s (port_succession.hpp), from the
    /// next start on; null keeps the port's own.
    void set_succession(std::shared_ptr<const PortSuccession> succession);
    static std::chrono::seconds foreign_device_refresh_period(std::uint16_t time_to_live_seconds) noexcept;

    /// Fails with the `Transport` error (already exists) "BIP6 transport
    /// already started" while the receive task is held; may start again
    /// after `stop`.
    boost::asio::awaitable<Result<NpduReceiver>> start() override;
    /// Aborts and waits for its tasks, then drops the socket. Never fails.
    boost::asio::awaitable<Result<void>> stop() override;
    /// Not started: the `Transport` error (not connected) "Transport not
    /// started"; then an 18-octet check, the `Decoding` error at offset 0
    /// "BIP6 MAC must be 18 bytes, got {}"; then resolves and sends.
    boost::asio::awaitable<Result<void>> send_unicast(std::span<const std::uint8_t> npdu,
                                                      std::span<const std::uint8_t> mac) override;
    /// Not started: "Transport not started"; then the multicast broadcast.
    boost::asio::awaitable<Result<void>> send_broadcast(std::span<const std::uint8_t> npdu) override;
    /// 18 octets: the IPv6 address, then the UDP port.
    SmallOctets local_mac() const override;
    bool is_broadcast_mac(std::span<const std::uint8_t> mac) const override;
    std::uint16_t max_apdu_length() const override { return 1476; }
    /// "[address]:port" from the first 18 octets; shorter, the `Encoding`
    /// error "unexpected IPv6 MAC length: N".
    Result<std::string> mac_text(std::span<const std::uint8_t> mac) const override;
    /// Aborts the tasks without waiting and releases the socket.
    void abort() override;

    /// This node's VMAC; zero until the first start.
    Vmac vmac() const;
    std::shared_ptr<VmacTable> vmac_table() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

/// The BACnet/IPv6 settings a client or server is started with.
struct Bip6Options {
    /// The address to bind; :: when none.
    std::optional<std::string> interface{};
    std::uint16_t port = 47808;
    /// The owner's succession of ports; none: the port's own.
    std::shared_ptr<const PortSuccession> succession{};
};

/// The unstarted port of `options`, without a Device instance: the port
/// draws its own VMAC. An address that does not parse is the `Encoding`
/// error "invalid IPv6 interface: invalid IPv6 address syntax".
Result<std::unique_ptr<Bip6Transport>> open_bip6_transport(const Bip6Options& options);

}  // namespace bacnet
