#include "binding/datalink_options.hpp"

#include "bacnet/transport/bip6_transport.hpp"
#include "bacnet/transport/bip_transport.hpp"
#include "bacnet/transport/mstp_port.hpp"
#include "bacnet/transport/sc_node.hpp"
#include "bacnet/transport/sc_tls.hpp"
#include "varno/core/tls_config.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <utility>

namespace varno::py {
namespace {

PyErr runtime_error(std::string message) { return PyErr(PyErr::Class::Runtime, std::move(message)); }

std::expected<bacnet::AnyTransport, PyErr> bip_transport(const DatalinkOptions& options) {
    boost::system::error_code error;
    const auto interface = boost::asio::ip::make_address_v4(options.interface, error);
    if (error) return std::unexpected(runtime_error("invalid interface: invalid IPv4 address syntax"));
    const auto broadcast = boost::asio::ip::make_address_v4(options.broadcast_address, error);
    if (error) return std::unexpected(runtime_error("invalid broadcast: invalid IPv4 address syntax"));
    return bacnet::AnyTransport(bacnet::BipTransport(interface, options.port, broadcast));
}

}  // namespace

std::expected<bacnet::AnyTransport, PyErr> build_mstp_transport(const DatalinkOptions& options) {
    const bacnet::MstpOptions mstp{.serial_port = options.serial_port,
                                   .baud = options.mstp_baud,
                                   .mac = options.mstp_mac,
                                   .max_master = options.mstp_max_master,
                                   .max_info_frames = options.mstp_max_info_frames};
    if (auto problem = bacnet::mstp_option_problem(mstp)) {
        return std::unexpected(PyErr(PyErr::Class::Value, std::string(*problem)));
    }
    auto port = bacnet::open_mstp_transport(mstp);
    if (!port) {
        // "Serial open failed: ..." as it stands, not as an encoding error.
        const auto* text = port.error().as<bacnet::Error::Encoding>();
        return std::unexpected(runtime_error(text ? text->message : port.error().message()));
    }
    return bacnet::AnyTransport(std::unique_ptr<bacnet::MstpPort>(std::move(*port)));
}

std::expected<bacnet::AnyTransport, PyErr> datalink_transport(const DatalinkOptions& options,
                                                              std::optional<std::string_view> mstp_refusal) {
    if (options.transport == "bip") return bip_transport(options);
    if (options.transport == "ipv6") {
        boost::system::error_code error;
        const auto bind = boost::asio::ip::make_address_v6(options.ipv6_interface.value_or("::"), error);
        if (error) return std::unexpected(runtime_error("invalid IPv6 interface: invalid IPv6 address syntax"));
        // No Device instance: the port draws its own VMAC.
        return bacnet::AnyTransport(std::make_unique<bacnet::Bip6Transport>(bind, options.port));
    }
    if (options.transport == "sc") {
        if (!options.sc_hub) return std::unexpected(runtime_error("sc_hub is required for SC transport"));
        if (!options.sc_vmac) return std::unexpected(runtime_error("sc_vmac is required for SC transport"));
        if (options.sc_vmac->size() != 6) return std::unexpected(runtime_error("sc_vmac must be exactly 6 bytes"));
        // Dialling the hub needs a coroutine: see open_datalink_transport.
        return std::unexpected(runtime_error("the BACnet/SC transport is not available in this build"));
    }
    if (options.transport == "mstp") {
        if (mstp_refusal) return std::unexpected(runtime_error(std::string(*mstp_refusal)));
        return build_mstp_transport(options);
    }
    return std::unexpected(runtime_error(
        fmt::format("unknown transport: '{}'. Use 'bip', 'ipv6', 'sc', or 'mstp'", options.transport)));
}

boost::asio::awaitable<std::expected<bacnet::AnyTransport, PyErr>> open_datalink_transport(
    DatalinkOptions options, std::optional<std::string_view> mstp_refusal) {
    if (options.transport != "sc") co_return datalink_transport(options, mstp_refusal);
    if (!options.sc_hub) co_return std::unexpected(runtime_error("sc_hub is required for SC transport"));
    if (!options.sc_vmac) co_return std::unexpected(runtime_error("sc_vmac is required for SC transport"));
    if (options.sc_vmac->size() != 6) co_return std::unexpected(runtime_error("sc_vmac must be exactly 6 bytes"));
    auto tls = core::build_client_tls_config(options.sc_ca_cert, options.sc_client_cert, options.sc_client_key);
    if (!tls) co_return std::unexpected(runtime_error(fmt::format("TLS config error: {}", tls.error().message())));
    // The dial is bounded like the node's handshake.
    constexpr std::uint64_t connect_timeout_ms = 10000;
    auto websocket = co_await bacnet::TlsWebSocket::connect(*options.sc_hub, std::move(*tls), connect_timeout_ms);
    if (!websocket) co_return std::unexpected(to_py_err(std::move(websocket.error())));
    bacnet::ScVmac vmac{};
    std::ranges::copy(*options.sc_vmac, vmac.begin());
    auto node = std::make_unique<bacnet::ScTransport>(std::move(*websocket), vmac);
    if (options.sc_heartbeat_interval_ms) node->set_heartbeat_interval_ms(*options.sc_heartbeat_interval_ms);
    if (options.sc_heartbeat_timeout_ms) node->set_heartbeat_timeout_ms(*options.sc_heartbeat_timeout_ms);
    co_return bacnet::AnyTransport(std::unique_ptr<bacnet::ScNodePort>(std::move(node)));
}

}  // namespace varno::py
