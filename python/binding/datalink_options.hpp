// The datalink options BACnetClient and BACnetServer take alike, converted
// into the options of the datalink they name.
#pragma once

#include "binding/method.hpp"
#include "errors.hpp"

#include "bacnet/transport/port_succession.hpp"
#include "bacnet/transport/transport_port.hpp"

#include <memory>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace varno::py {

struct DatalinkOptions {
    std::string interface = "0.0.0.0";
    std::uint16_t port = 47808;
    std::string broadcast_address = "255.255.255.255";
    std::string transport = "bip";
    std::optional<std::string> sc_hub;
    std::optional<std::vector<std::uint8_t>> sc_vmac;
    std::optional<std::string> sc_ca_cert;
    std::optional<std::string> sc_client_cert;
    std::optional<std::string> sc_client_key;
    std::optional<std::uint64_t> sc_heartbeat_interval_ms;
    std::optional<std::uint64_t> sc_heartbeat_timeout_ms;
    std::optional<std::string> ipv6_interface;
    std::optional<std::string> serial_port;
    std::uint32_t mstp_baud = 38400;
    std::uint8_t mstp_mac = 1;
    std::uint8_t mstp_max_master = 127;
    std::uint8_t mstp_max_info_frames = 1;
    /// No parameter: the instance of the device a server hosts, which a
    /// BACnet/SC node derives its Device UUID from.
    std::optional<std::uint32_t> hosted_device_instance;
    /// No parameter: the succession of the IP ports of one client, so that
    /// the datalink of a client entered again takes the UDP binding that of
    /// its first start still holds.
    std::shared_ptr<const bacnet::PortSuccession> port_succession;
};

/// The parameters of the options above, in the classes' constructors
/// (whose option structs derive from DatalinkOptions).
namespace datalink_param {
using D = DatalinkOptions;
inline constexpr auto interface = opt<&D::interface>("interface");
inline constexpr auto port = opt<&D::port>("port");
inline constexpr auto broadcast_address = opt<&D::broadcast_address>("broadcast_address");
inline constexpr auto transport = opt<&D::transport>("transport");
inline constexpr auto sc_hub = opt<&D::sc_hub>("sc_hub");
inline constexpr auto sc_vmac = opt<&D::sc_vmac>("sc_vmac");
inline constexpr auto sc_ca_cert = opt<&D::sc_ca_cert>("sc_ca_cert");
inline constexpr auto sc_client_cert = opt<&D::sc_client_cert>("sc_client_cert");
inline constexpr auto sc_client_key = opt<&D::sc_client_key>("sc_client_key");
inline constexpr auto sc_heartbeat_interval_ms = opt<&D::sc_heartbeat_interval_ms>("sc_heartbeat_interval_ms");
inline constexpr auto sc_heartbeat_timeout_ms = opt<&D::sc_heartbeat_timeout_ms>("sc_heartbeat_timeout_ms");
inline constexpr auto ipv6_interface = opt<&D::ipv6_interface>("ipv6_interface");
// keyword-only
inline constexpr auto serial_port = opt<&D::serial_port>("serial_port").keyword();
inline constexpr auto mstp_baud = opt<&D::mstp_baud>("mstp_baud").keyword();
inline constexpr auto mstp_mac = opt<&D::mstp_mac>("mstp_mac").keyword();
inline constexpr auto mstp_max_master = opt<&D::mstp_max_master>("mstp_max_master").keyword();
inline constexpr auto mstp_max_info_frames = opt<&D::mstp_max_info_frames>("mstp_max_info_frames").keyword();
}  // namespace datalink_param

/// The port of the datalink `options.transport` names, not yet started,
/// opened by its row in bacnet/transport/datalink_registry.hpp from the
/// options converted. A refusal raises as before: RuntimeError with the
/// bare text for an unknown name or an option that cannot be used,
/// ValueError for a value the datalink's check refuses, the stack's
/// exception for a hub that was not reached.
boost::asio::awaitable<std::expected<std::unique_ptr<bacnet::TransportPort>, PyErr>> open_datalink_transport(
    DatalinkOptions options);

/// The same without a wait, for a datalink that takes a device of the host
/// (MS/TP's serial line); null for any other name, which opens later.
std::expected<std::unique_ptr<bacnet::TransportPort>, PyErr> open_datalink_at_once(const DatalinkOptions& options);

}  // namespace varno::py
