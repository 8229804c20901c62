// The keys under which the client knows a peer's transactions.
//
// A peer on the local network is named by its MAC. A peer behind a router is
// named by a synthetic key that cannot be mistaken for a MAC of up to six
// octets: FF 52, the network number (most significant octet first), the MAC
// length and the MAC. The router itself takes no part in either key, so a
// response finds its transaction whichever router it came through.
#pragma once

#include "bacnet/network/outbound_transaction_coordinator.hpp"
#include "bacnet/types/bytes.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <variant>

namespace bacnet {

/// The peer half of a transaction key.
using TsmPeerKey = SmallOctets;

/// A transaction's key: its peer and its invoke identifier.
struct TsmKey {
    TsmPeerKey peer;
    std::uint8_t invoke_id = 0;

    friend bool operator==(const TsmKey&, const TsmKey&) = default;
};

/// The synthetic key of a peer with `mac` on the remote `network`.
TsmPeerKey routed_tsm_mac(std::uint16_t network, std::span<const std::uint8_t> mac);

/// The SNET and SADR a received NPDU carried.
struct RoutedSource {
    std::uint16_t network = 0;
    SmallOctets mac;

    friend bool operator==(const RoutedSource&, const RoutedSource&) = default;
};

/// Both keys of one peer: the coordinator's and the transaction table's.
struct TransactionPeer {
    CanonicalPeer canonical;
    TsmPeerKey peer_key;
};

/// The keys of the peer a response came from: routed when the NPDU named a
/// source network with a non-empty source address, else the datalink source.
TransactionPeer response_transaction_peer(std::span<const std::uint8_t> source_mac,
                                          const std::optional<RoutedSource>& routed);

/// The identity of one transaction registration. Tokens are compared by
/// address, never by contents, so a stale holder never touches a newer
/// transaction under the same key.
struct TransactionOwner {};
using OwnerToken = std::shared_ptr<const TransactionOwner>;

inline OwnerToken make_owner_token() { return std::make_shared<const TransactionOwner>(); }

/// The destination of one confirmed request. The octet strings are borrowed
/// from the caller for the duration of the request.
struct ConfirmedTarget {
    /// A peer on the local network, by its datalink MAC.
    struct Local {
        std::span<const std::uint8_t> mac;
    };
    /// A peer with MAC `dadr` on the remote network `dnet`, reached through
    /// the router at `router_mac`.
    struct Routed {
        std::uint16_t dnet = 0;
        std::span<const std::uint8_t> router_mac;
        std::span<const std::uint8_t> dadr;
    };

    std::variant<Local, Routed> destination;

    static ConfirmedTarget local(std::span<const std::uint8_t> mac) { return {Local{mac}}; }
    static ConfirmedTarget routed(std::uint16_t dnet, std::span<const std::uint8_t> router_mac,
                                  std::span<const std::uint8_t> dadr) {
        return {Routed{dnet, router_mac, dadr}};
    }

    const Routed* as_routed() const noexcept { return std::get_if<Routed>(&destination); }

    /// The keys of the transaction: the router takes no part in them.
    TransactionPeer transaction_peer() const;
};

}  // namespace bacnet

template <>
struct std::hash<bacnet::TsmKey> {
    std::size_t operator()(const bacnet::TsmKey& key) const noexcept;
};
