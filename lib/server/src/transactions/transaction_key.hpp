// The key of one segmented transaction with one peer. A peer behind a router
// is keyed by its network and MAC alone, so the same transaction reached
// through another router keeps its key.
#pragma once

#include "bacnet/encoding/npdu.hpp"
#include "bacnet/types/bytes.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace bacnet {

struct SegmentedTransactionKey {
    SmallOctets mac{};
    std::optional<NpduAddress> routed_source{};
    std::uint8_t invoke_id = 0;

    friend bool operator==(const SegmentedTransactionKey&, const SegmentedTransactionKey&) noexcept = default;

    /// Whether both keys name the same peer, whatever their invoke identifiers.
    bool same_peer(const SegmentedTransactionKey& other) const noexcept {
        return mac == other.mac && routed_source == other.routed_source;
    }
};

SegmentedTransactionKey segmented_transaction_key(std::span<const std::uint8_t> mac,
                                                  const std::optional<NpduAddress>& routed_source,
                                                  std::uint8_t invoke_id);

struct SegmentedTransactionKeyHash {
    std::size_t operator()(const SegmentedTransactionKey& key) const noexcept;
};

}  // namespace bacnet
