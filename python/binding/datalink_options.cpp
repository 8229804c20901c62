#include "binding/datalink_options.hpp"

#include "bacnet/transport/bip_transport.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include <fmt/format.h>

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

std::expected<bacnet::AnyTransport, PyErr> datalink_transport(const DatalinkOptions& options,
                                                              std::string_view mstp_refusal) {
    if (options.transport == "bip") return bip_transport(options);
    if (options.transport == "ipv6") {
        boost::system::error_code error;
        (void)boost::asio::ip::make_address_v6(options.ipv6_interface.value_or("::"), error);
        if (error) return std::unexpected(runtime_error("invalid IPv6 interface: invalid IPv6 address syntax"));
        return std::unexpected(runtime_error("the BACnet/IPv6 transport is not available in this build"));
    }
    if (options.transport == "sc") {
        if (!options.sc_hub) return std::unexpected(runtime_error("sc_hub is required for SC transport"));
        if (!options.sc_vmac) return std::unexpected(runtime_error("sc_vmac is required for SC transport"));
        if (options.sc_vmac->size() != 6) return std::unexpected(runtime_error("sc_vmac must be exactly 6 bytes"));
        return std::unexpected(runtime_error("the BACnet/SC transport is not available in this build"));
    }
    if (options.transport == "mstp") return std::unexpected(runtime_error(std::string(mstp_refusal)));
    return std::unexpected(runtime_error(
        fmt::format("unknown transport: '{}'. Use 'bip', 'ipv6', 'sc', or 'mstp'", options.transport)));
}

}  // namespace varno::py
