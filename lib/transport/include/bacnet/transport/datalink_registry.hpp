// The datalinks a client or server is started on, one row each under the
// name users choose it by: the options it opens from, how it opens and how
// users write the address of a peer on it.
//
// The rows are in src/datalink_registry.cpp; each datalink's options, their
// checks, its opener and its peer-address reader are beside its port
// (`BipOptions` and `open_bip_transport` in bip_transport.hpp,
// `bip_peer_address` in bip_transport.cpp, ...). Every port then serves
// through `TransportPort`: the network layer holds any of them. A datalink
// is added by writing its options, its opener, its reader and its row:
//
//     {"bip", "BACnet/IPv4", &options_of<BipOptions>, &open_later<open_bip>,
//      {.shape = "'ip:port'", .read = &bip_peer_address, .unmarked = true}},
//     {"mstp", "MS/TP", &options_of<MstpOptions>, &open_later<open_mstp>,
//      {.shape = "MS/TP 'N' / 'mstp:N'", .read = &mstp_peer_address}, &open_mstp},
#pragma once

#include "bacnet/transport/bip6_transport.hpp"
#include "bacnet/transport/bip_transport.hpp"
#include "bacnet/transport/mstp_port.hpp"
#include "bacnet/transport/sc_node.hpp"
#include "bacnet/transport/transport_port.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace bacnet {

/// The options of one of the datalinks.
using DatalinkOptions = std::variant<BipOptions, Bip6Options, MstpOptions, ScNodeOptions>;

/// How users write the address of a peer on a datalink.
struct PeerAddressForm {
    /// Names the form where a text in no datalink's form is refused:
    /// "'ip:port'".
    std::string_view shape;
    /// Nothing when `text` is not in this form; otherwise the MAC it names
    /// or the refusal, an `Encoding` error whose bare message users see.
    std::optional<Result<SmallOctets>> (*read)(std::string_view text);
    /// The form has no mark of its own (a prefix, brackets, only digits or
    /// hexadecimal pairs) and takes what no marked form takes: it is asked
    /// after them. The marked forms take no text in common.
    bool unmarked = false;
};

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
    PeerAddressForm peer;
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

/// The MAC octets of a peer address written in any datalink's form: the
/// marked forms first, then the unmarked one. The text alone decides, on
/// whichever datalink it is used; host names are never resolved. A text in
/// no form is refused with "address must be 'ip:port', '[ipv6]:port',
/// 'aa:bb:...' hex, or MS/TP 'N' / 'mstp:N'". Every refusal is an
/// `Encoding` error (`mac_text_error_message`).
Result<SmallOctets> parse_mac_text(std::string_view text);

/// The message of an `Encoding` error without the kind's prefix, as users
/// see the refusal of an address text; empty for any other error.
std::string_view mac_text_error_message(const Error& error) noexcept;

}  // namespace bacnet
