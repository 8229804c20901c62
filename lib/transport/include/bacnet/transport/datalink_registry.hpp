// The datalinks a client or server is started on, one row each under the
// name users choose it by: the options it opens from and how it opens.
//
// The rows are in src/datalink_registry.cpp; each datalink's options, their
// checks and its opener are beside its port (`BipOptions` and
// `open_bip_transport` in bip_transport.hpp, ...). Every port then serves
// through `TransportPort`: the network layer holds any of them. A datalink
// is added by writing its options, its opener and its row:
//
//     {"bip", "BACnet/IPv4", &options_of<BipOptions>, &open_later<open_bip>},
//     {"mstp", "MS/TP", &options_of<MstpOptions>, &open_later<open_mstp>, &open_mstp},
#pragma once

#include "bacnet/transport/bip6_transport.hpp"
#include "bacnet/transport/bip_transport.hpp"
#include "bacnet/transport/mstp_port.hpp"
#include "bacnet/transport/sc_node.hpp"
#include "bacnet/transport/transport_port.hpp"

#include <boost/asio/awaitable.hpp>

#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace bacnet {

/// The options of one of the datalinks.
using DatalinkOptions = std::variant<BipOptions, Bip6Options, MstpOptions, ScNodeOptions>;

struct DatalinkEntry {
    /// The name users choose it by: "bip".
    std::string_view name;
    /// Its name in the standard: "BACnet/IPv4".
    std::string_view title;
    /// Its options with their defaults: the alternative it opens from.
    DatalinkOptions (*options)();
    /// Checks the options (of this row's alternative) and opens the port,
    /// not yet started.
    boost::asio::awaitable<OpenedPort<>> (*open)(DatalinkOptions options);
    /// Set for a datalink that takes a device of the host for itself (the
    /// serial line): `open` without a wait, so that a server takes the
    /// device as soon as it is asked to start, before anything else.
    OpenedPort<> (*open_at_once)(const DatalinkOptions& options) = nullptr;
};

/// Every row, in the order users are told them.
std::span<const DatalinkEntry> datalinks() noexcept;
/// The row named `name`; null for a name no row has.
const DatalinkEntry* find_datalink(std::string_view name) noexcept;
/// What a name no row has is refused with: "unknown transport: 'eth'. Use
/// 'bip', 'ipv6', 'sc', or 'mstp'".
std::string unknown_datalink_text(std::string_view name);

}  // namespace bacnet
