/*
 * Maps a network number to the MAC its replies came through. Admitted replies enter by
 * learn_from_reply, which passes those with a routed source on to learn_router, and senders read
 * the result through cached_router.
 */
#include "bacnet/server/router_cache.hpp"

#include <boost/container_hash/hash.hpp>

#include <random>

namespace bacnet {

std::size_t RouterCache::SeededHash::operator()(std::uint16_t network) const noexcept {
    std::size_t hash = seed;
    boost::hash_combine(hash, network);
    return hash;
}

// The seed joins two 32-bit random draws into one 64-bit value, so bucket placement differs
// between caches.
RouterCache::RouterCache()
    : routers_(0, SeededHash{(std::size_t{std::random_device{}()} << 32) ^ std::random_device{}()}) {}

void RouterCache::learn_router(std::uint16_t network, std::span<const std::uint8_t> mac) {
    if (mac.empty()) return;
    // Looked up before the capacity test, so a full cache can still replace a known network's
    // router.
    if (auto known = routers_.find(network); known != routers_.end()) {
        known->second.assign(mac.begin(), mac.end());
        return;
    }
    if (routers_.size() >= capacity) return;
    routers_.emplace(network, SmallOctets(mac.begin(), mac.end()));
}

void RouterCache::learn_from_reply(std::span<const std::uint8_t> source_mac,
                                   const std::optional<NpduAddress>& routed_source) {
    if (!routed_source || routed_source->mac.empty()) return;
    learn_router(routed_source->network, source_mac);
}

std::optional<SmallOctets> RouterCache::cached_router(std::uint16_t network) const {
    if (auto known = routers_.find(network); known != routers_.end()) return known->second;
    return std::nullopt;
}

std::size_t RouterCache::size() const {
    return routers_.size();
}

}  // namespace bacnet
