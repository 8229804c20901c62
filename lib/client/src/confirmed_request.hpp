// Sizing a confirmed request: which limit bounds the APDU that may go to a
// peer, and the check that the bound still leaves a usable message.
#pragma once

#include "bacnet/types/error.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <string>

namespace bacnet {

/// The limit that bounds the length of an APDU on its way to a peer.
struct LengthBoundedBy {
    enum class Kind : std::uint8_t {
        /// The Max APDU Length Accepted of the peer's device-table entry.
        PeerAdvertised,
        /// No entry: the client's own maximum.
        ClientConfigured,
        /// The datalink (less the routing octets for a routed peer).
        Transport,
    };

    Kind kind = Kind::ClientConfigured;
    std::uint16_t limit = 0;

    /// "the peer's advertised Max APDU Length Accepted of 480" and so on.
    std::string text() const;

    friend bool operator==(const LengthBoundedBy&, const LengthBoundedBy&) noexcept = default;
};

/// The smaller of `limit` (of kind `kind`) and the datalink's limit. The
/// datalink binds only when strictly smaller. Below 50 octets, the minimum
/// message size every device accepts, the result is an encoding error that
/// names the binding limit.
Result<std::uint16_t> check_transmittable_length(LengthBoundedBy::Kind kind, std::uint16_t limit,
                                                 std::uint16_t datalink_limit);

}  // namespace bacnet

template <>
struct fmt::formatter<bacnet::LengthBoundedBy> : fmt::formatter<std::string_view> {
    auto format(const bacnet::LengthBoundedBy& bound, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(bound.text(), ctx);
    }
};
