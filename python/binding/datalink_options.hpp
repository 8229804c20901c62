// The datalink options BACnetClient and BACnetServer take alike, and the
// datalink they name.
#pragma once

#include "errors.hpp"

#include "bacnet/transport/any_transport.hpp"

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

/// The datalink `options.transport` names, not yet started. Only BACnet/IPv4
/// is built into the module so far; the others are checked as far as their
/// options go and then refused, MS/TP with `mstp_refusal`.
std::expected<bacnet::AnyTransport, PyErr> datalink_transport(const DatalinkOptions& options,
                                                              std::string_view mstp_refusal);

}  // namespace varno::py
