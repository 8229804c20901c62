// The routers that answered the device's confirmed notifications: network
// number to the datalink MAC of the router a reply from that network came
// through.
//
//     cache.learn_from_reply(source_mac, routed_source);   // an admitted reply
//     if (auto router = cache.cached_router(5)) ...        // send through it
//
// Learned only from replies the notification transactions admitted, so a
// stray routed frame cannot steer later notifications. At most 64 networks:
// once full, known networks are updated and new ones ignored. It belongs to
// the server's strand, where the replies are admitted and the notifications
// sent.
#pragma once

#include "bacnet/encoding/npdu.hpp"
#include "bacnet/types/bytes.hpp"

#include <boost/unordered/unordered_flat_map.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace bacnet {

class RouterCache {
public:
    /// Networks remembered at most.
    static constexpr std::size_t capacity = 64;

    RouterCache();
    RouterCache(const RouterCache&) = delete;
    RouterCache& operator=(const RouterCache&) = delete;

    /// Remembers `mac` as the router of `network`; an empty MAC is ignored.
    void learn_router(std::uint16_t network, std::span<const std::uint8_t> mac);
    /// For a reply that came through a router (a routed source with a MAC):
    /// the datalink sender `source_mac` is the router of the source's network.
    /// Any other reply teaches nothing.
    void learn_from_reply(std::span<const std::uint8_t> source_mac, const std::optional<NpduAddress>& routed_source);
    /// The router remembered for `network`.
    std::optional<SmallOctets> cached_router(std::uint16_t network) const;

    std::size_t size() const;

private:
    struct SeededHash {
        std::size_t seed = 0;
        std::size_t operator()(std::uint16_t network) const noexcept;
    };

    boost::unordered_flat_map<std::uint16_t, SmallOctets, SeededHash> routers_;
};

}  // namespace bacnet
