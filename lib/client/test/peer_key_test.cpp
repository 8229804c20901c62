/*
 * Pins down the octets that identify the other end of a confirmed transaction. A key is built from
 * the side of the request, through ConfirmedTarget, and from the side of the response, through
 * response_transaction_peer, and the two must agree or a response would not find its request.
 * Direct peers are keyed by their MAC as it stands, routed ones by network and remote MAC.
 */
#include "bacnet/client/peer_key.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace bacnet::peer_key_test {
namespace {

std::vector<std::uint8_t> octets(const TsmPeerKey& key) { return {key.begin(), key.end()}; }

TEST(PeerKey, RoutedKeyLayout) {
    const std::uint8_t mac[] = {0x0A};
    // Network 0x1234 goes in high octet first as 12 34, followed by 01 and the one-octet MAC 0A.
    EXPECT_EQ(octets(routed_tsm_mac(0x1234, mac)), (std::vector<std::uint8_t>{0xFF, 0x52, 0x12, 0x34, 0x01, 0x0A}));
}

TEST(PeerKey, ResponsePeerIsRoutedOnlyWithASourceAddress) {
    const std::uint8_t router[] = {127, 0, 0, 9, 0xBA, 0xC0};
    const auto local = response_transaction_peer(router, std::nullopt);
    EXPECT_EQ(octets(local.peer_key), (std::vector<std::uint8_t>(std::begin(router), std::end(router))));
    EXPECT_EQ(local.canonical, CanonicalPeer::direct(router));

    // A source network with an empty source address names the router itself.
    const auto empty = response_transaction_peer(router, RoutedSource{5, {}});
    EXPECT_EQ(octets(empty.peer_key), octets(local.peer_key));

    const auto remote = response_transaction_peer(router, RoutedSource{0x1234, {0x0A}});
    EXPECT_EQ(octets(remote.peer_key), (std::vector<std::uint8_t>{0xFF, 0x52, 0x12, 0x34, 0x01, 0x0A}));
    const std::uint8_t remote_mac[] = {0x0A};
    EXPECT_EQ(remote.canonical, CanonicalPeer::routed(0x1234, remote_mac));
}

}  // namespace
}  // namespace bacnet

namespace bacnet {
namespace {

TEST(PeerKey, TargetKeysIgnoreTheRouter) {
    const std::uint8_t router_a[] = {10, 0, 0, 1, 0xBA, 0xC0};
    const std::uint8_t router_b[] = {10, 0, 0, 2, 0xBA, 0xC0};
    const std::uint8_t dadr[] = {0x0A};
    const auto via_a = ConfirmedTarget::routed(0x1234, router_a, dadr).transaction_peer();
    const auto via_b = ConfirmedTarget::routed(0x1234, router_b, dadr).transaction_peer();
    // The router is left out of the key, so a response that comes back through another router
    // still matches its request.
    EXPECT_EQ(via_a.peer_key, via_b.peer_key);
    EXPECT_EQ(via_a.canonical, via_b.canonical);
    EXPECT_EQ(via_a.peer_key, routed_tsm_mac(0x1234, dadr));

    const auto local = ConfirmedTarget::local(router_a).transaction_peer();
    EXPECT_EQ(local.peer_key, TsmPeerKey(std::begin(router_a), std::end(router_a)));
}

}  // namespace
}  // namespace bacnet::peer_key_test
