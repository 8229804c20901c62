// The datalink options BACnetClient and BACnetServer take alike, and the
// datalink they name.
#pragma once

#include "binding/method.hpp"
#include "errors.hpp"

#include "bacnet/transport/any_transport.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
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

/// The datalink `options.transport` names, not yet started. BACnet/IPv4,
/// BACnet/IPv6 and MS/TP are built into the module so far; the others are checked as far as
/// their options go and then refused. MS/TP is refused with `mstp_refusal`
/// when one is given (a caller that prepares its MS/TP datalink beforehand).
std::expected<bacnet::AnyTransport, PyErr> datalink_transport(
    const DatalinkOptions& options, std::optional<std::string_view> mstp_refusal = std::nullopt);

/// The datalink `options.transport` names, not yet started, BACnet/SC
/// included: after its option checks the TLS client configuration is built
/// from the three PEM paths, the hub is dialled and the node is built over
/// that connection with the heartbeat overrides (checked only when the node
/// starts). Every other transport as `datalink_transport` builds it.
boost::asio::awaitable<std::expected<bacnet::AnyTransport, PyErr>> open_datalink_transport(
    DatalinkOptions options, std::optional<std::string_view> mstp_refusal = std::nullopt);

/// The MS/TP datalink over `options.serial_port`, not yet started: a refused
/// option is a ValueError raised before the device is touched, a device that
/// cannot be opened a RuntimeError "Serial open failed: {}".
std::expected<bacnet::AnyTransport, PyErr> build_mstp_transport(const DatalinkOptions& options);

}  // namespace varno::py
