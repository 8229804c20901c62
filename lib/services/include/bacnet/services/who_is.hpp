// Who-Is (unconfirmed service 8) and its answer I-Am (0).
#pragma once

#include "bacnet/types/bytes.hpp"
#include "bacnet/types/enumerations.hpp"
#include "bacnet/types/error.hpp"
#include "bacnet/types/object_identifier.hpp"

#include <cstdint>
#include <optional>
#include <span>

namespace bacnet {

/// [0] low and [1] high device instance limit; both or neither.
struct WhoIsRequest {
    std::optional<std::uint32_t> low_limit;
    std::optional<std::uint32_t> high_limit;

    /// Writes the limits only when both are present: a request with one
    /// limit goes out unbounded.
    static void encode(const WhoIsRequest& request, ByteBuffer& buffer);
    /// Lenient: a single limit reads as unbounded (with a warning event),
    /// and unknown or surplus octets are ignored.
    static Result<WhoIsRequest> decode(std::span<const std::uint8_t> data);

    friend bool operator==(const WhoIsRequest&, const WhoIsRequest&) noexcept = default;
};

/// The device, its largest APDU, its segmentation and its vendor, each
/// application-tagged.
struct IAmRequest {
    ObjectIdentifier object_id;
    std::uint32_t max_apdu_length = 0;
    Segmentation segmentation_supported;
    std::uint16_t vendor_id = 0;

    /// Refuses an object identifier that `check_object_identifier` refuses,
    /// appending nothing.
    [[nodiscard]] static Result<void> encode(const IAmRequest& request, ByteBuffer& buffer);
    /// Octets after the vendor identifier are ignored.
    static Result<IAmRequest> decode(std::span<const std::uint8_t> data);

    friend bool operator==(const IAmRequest&, const IAmRequest&) noexcept = default;
};

}  // namespace bacnet
