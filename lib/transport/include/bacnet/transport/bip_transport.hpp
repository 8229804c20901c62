// The BACnet/IPv4 datalink: a UDP socket (two with a bind address), a
// receive task that turns BVLL frames into received NPDUs, the
// Original-Unicast and Original-Broadcast sends and, when configured,
// registration as a foreign device of a BBMD or the BBMD role itself.
#pragma once

#include "bacnet/transport/port_succession.hpp"
#include "bacnet/transport/transport_port.hpp"
#include "bacnet/types/enumerations.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace bacnet {

struct BbmdConfig;  // bacnet/transport/bbmd.hpp

struct ForeignDeviceRegistration {
    boost::asio::ip::address_v4 bbmd_address;
    std::uint16_t bbmd_port = 47808;
    std::uint16_t time_to_live_seconds = 0;
};

class BipTransport final : public TransportPort {
public:
    static constexpr std::size_t queue_capacity = 256;
    /// A datagram longer than this is dropped whole.
    static constexpr std::size_t receive_buffer_size = 2048;

    /// An unstarted port. `bind_address` 0.0.0.0 accepts unicasts to any
    /// local address on one socket; another address binds the unicast socket
    /// to it and takes broadcasts on a second, receive-only socket, so that
    /// nodes of one host can share the port. Port 0 takes an ephemeral port.
    BipTransport(boost::asio::ip::address_v4 bind_address, std::uint16_t port,
                 boost::asio::ip::address_v4 broadcast_address);
    /// Dropping a port aborts its tasks without waiting.
    ~BipTransport() override;
    BipTransport(BipTransport&&) noexcept;
    BipTransport& operator=(BipTransport&&) noexcept;

    /// Makes the port a foreign device of that BBMD: it registers at start and
    /// then every `foreign_device_refresh_period`, and its broadcasts go to
    /// the BBMD as Distribute-Broadcast-To-Network. Takes effect at the next start.
    void set_foreign_device_registration(ForeignDeviceRegistration registration);

    /// Makes the port a BBMD: the first start builds its tables from
    /// `config` (and the table file it names), and they then live as long as
    /// the port, across stops and starts. Taken by the first start, even
    /// one that fails.
    void set_bbmd_config(BbmdConfig config);

    /// Makes the port one of `succession`'s (port_succession.hpp), from the
    /// next start on; null keeps the port's own.
    void set_succession(std::shared_ptr<const PortSuccession> succession);

    /// Half the time-to-live, but at least 30 s.
    static std::chrono::seconds foreign_device_refresh_period(std::uint16_t time_to_live_seconds) noexcept;

    /// "BIP transport already started" while the receive task is held.
    boost::asio::awaitable<Result<NpduReceiver>> start() override;
    /// Aborts the tasks, drops the socket and waits for the tasks to end;
    /// the port may then start again. Never fails.
    boost::asio::awaitable<Result<void>> stop() override;
    boost::asio::awaitable<Result<void>> send_unicast(std::span<const std::uint8_t> npdu,
                                                      std::span<const std::uint8_t> mac) override;
    boost::asio::awaitable<Result<void>> send_broadcast(std::span<const std::uint8_t> npdu) override;
    /// `send_unicast` of the NPDU `head` followed by `tail`, in this call when
    /// the socket takes the datagram at once; nothing when its send buffer is
    /// full and the send must be awaited.
    std::optional<Result<void>> try_send_unicast(std::span<const std::uint8_t> head,
                                                 std::span<const std::uint8_t> tail,
                                                 std::span<const std::uint8_t> mac) override;
    /// The local address and bound port; all zero before the first start.
    SmallOctets local_mac() const override;
    /// Six octets naming the broadcast address at this port's UDP port.
    bool is_broadcast_mac(std::span<const std::uint8_t> mac) const override;
    std::uint16_t max_apdu_length() const override { return 1476; }
    /// "a.b.c.d:port" from the first six octets; shorter, the `Encoding`
    /// error "unexpected BIP MAC length: N".
    Result<std::string> mac_text(std::span<const std::uint8_t> mac) const override;
    void abort() override;

private:
    struct State;
    std::unique_ptr<State> state_;
};

/// The BACnet/IPv4 settings a client or server is started with.
struct BipOptions {
    /// The address to bind: 0.0.0.0, or one of this host's.
    std::string interface = "0.0.0.0";
    std::uint16_t port = 47808;
    std::string broadcast_address = "255.255.255.255";
    /// The owner's succession of ports; none: the port's own.
    std::shared_ptr<const PortSuccession> succession{};
};

/// The unstarted port of `options`. An address that does not parse is the
/// `Encoding` error "invalid interface: invalid IPv4 address syntax" (or
/// "invalid broadcast: ...").
Result<std::unique_ptr<BipTransport>> open_bip_transport(const BipOptions& options);

/// Whether a datagram sent to `destination` may carry `function`: an
/// Original-Broadcast-NPDU needs a broadcast destination, a Forwarded-NPDU
/// either kind, everything else a unicast to this host.
bool original_destination_matches(BvlcFunction function,
                                  const std::optional<boost::asio::ip::address>& destination,
                                  boost::asio::ip::address_v4 local_address,
                                  boost::asio::ip::address_v4 broadcast_address,
                                  std::span<const boost::asio::ip::address_v4> ingress, bool wildcard);

/// The local IPv4 address that routes to the outside, or none. Sends nothing.
std::optional<boost::asio::ip::address_v4> resolve_local_ip();

}  // namespace bacnet
