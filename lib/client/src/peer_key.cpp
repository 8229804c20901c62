/*
 * Builds the peer part of a transaction key and hashes such keys. A direct peer is identified by
 * its raw MAC octets, a routed one by a prefixed form that also carries its network number.
 * Requests and responses share the same routed encoding, so both sides get equal keys for the same
 * network and MAC.
 */
#include "bacnet/client/peer_key.hpp"

#include <boost/container_hash/hash.hpp>

namespace bacnet {

// Network 0x0102 with MAC 0A gives FF 52 01 02 01 0A: two fixed octets, network high octet first,
// MAC length, MAC.
TsmPeerKey routed_tsm_mac(std::uint16_t network, std::span<const std::uint8_t> mac) {
    TsmPeerKey key;
    key.reserve(5 + mac.size());
    key.push_back(0xFF);
    key.push_back(0x52);
    key.push_back(static_cast<std::uint8_t>(network >> 8));
    key.push_back(static_cast<std::uint8_t>(network & 0xFF));
    key.push_back(static_cast<std::uint8_t>(mac.size() & 0xFF));
    key.insert(key.end(), mac.begin(), mac.end());
    return key;
}

TransactionPeer response_transaction_peer(std::span<const std::uint8_t> source_mac,
                                          const std::optional<RoutedSource>& routed) {
    if (routed && !routed->mac.empty()) {
        return {CanonicalPeer::routed(routed->network, routed->mac), routed_tsm_mac(routed->network, routed->mac)};
    }
    return {CanonicalPeer::direct(source_mac), TsmPeerKey(source_mac.begin(), source_mac.end())};
}

TransactionPeer ConfirmedTarget::transaction_peer() const {
    if (const auto* routed = as_routed()) {
        return {CanonicalPeer::routed(routed->dnet, routed->dadr), routed_tsm_mac(routed->dnet, routed->dadr)};
    }
    const auto mac = std::get<Local>(destination).mac;
    return {CanonicalPeer::direct(mac), TsmPeerKey(mac.begin(), mac.end())};
}

}  // namespace bacnet

std::size_t std::hash<bacnet::TsmKey>::operator()(const bacnet::TsmKey& key) const noexcept {
    std::size_t seed = boost::hash_range(key.peer.begin(), key.peer.end());
    boost::hash_combine(seed, key.invoke_id);
    return seed;
}
