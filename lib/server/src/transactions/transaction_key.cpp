/*
 * Builds the key of a segmented transaction and hashes it. The key takes the routed source as
 * given and adds the link MAC unless that source names a usable remote address. The hash mixes the
 * same fields that equality compares, so equal keys hash alike.
 */
#include "bacnet/server/transaction_key.hpp"

#include <functional>
#include <string_view>

namespace bacnet {

SegmentedTransactionKey segmented_transaction_key(std::span<const std::uint8_t> mac,
                                                  const std::optional<NpduAddress>& routed_source,
                                                  std::uint8_t invoke_id) {
    SegmentedTransactionKey key;
    key.invoke_id = invoke_id;
    key.routed_source = routed_source;
    // Network 0, network 0xFFFF or an empty MAC names no single remote station, so a key with such
    // a source keeps the link MAC beside it.
    const bool routed_peer = routed_source && routed_source->network != 0 && routed_source->network != 0xFFFF &&
                             !routed_source->mac.empty();
    // A routed peer is known by its network and MAC; the router that
    // delivered the message is not part of it.
    if (!routed_peer) key.mac.assign(mac.begin(), mac.end());
    return key;
}

namespace {
std::size_t hash_octets(const SmallOctets& octets) noexcept {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(octets.data()), octets.size()));
}
void combine(std::size_t& seed, std::size_t value) noexcept {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}
}  // namespace

std::size_t SegmentedTransactionKeyHash::operator()(const SegmentedTransactionKey& key) const noexcept {
    std::size_t seed = hash_octets(key.mac);
    combine(seed, key.invoke_id);
    if (key.routed_source) {
        combine(seed, key.routed_source->network + 1U);
        combine(seed, hash_octets(key.routed_source->mac));
    }
    return seed;
}

}  // namespace bacnet
