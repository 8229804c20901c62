// ReadProperty (confirmed service 12): the request and its acknowledgement.
#pragma once

#include "bacnet/types/bytes.hpp"
#include "bacnet/types/enumerations.hpp"
#include "bacnet/types/error.hpp"
#include "bacnet/types/object_identifier.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace bacnet {

/// [0] object, [1] property, [2] optional array index.
struct ReadPropertyRequest {
    ObjectIdentifier object_id;
    PropertyIdentifier property_id;
    std::optional<std::uint32_t> array_index;

    /// Refuses an object identifier that `check_object_identifier` refuses,
    /// appending nothing.
    [[nodiscard]] static Result<void> encode(const ReadPropertyRequest& request, ByteBuffer& buffer);
    /// The whole service data; refuses trailing octets.
    static Result<ReadPropertyRequest> decode(std::span<const std::uint8_t> data);

    friend bool operator==(const ReadPropertyRequest&, const ReadPropertyRequest&) noexcept = default;
};

/// [0] object, [1] property, [2] optional array index, [3] the value's
/// application-tagged octets, verbatim.
struct ReadPropertyACK {
    ObjectIdentifier object_id;
    PropertyIdentifier property_id;
    std::optional<std::uint32_t> array_index;
    std::vector<std::uint8_t> value;

    /// Refuses an object identifier that `check_object_identifier` refuses,
    /// appending nothing.
    [[nodiscard]] static Result<void> encode(const ReadPropertyACK& ack, ByteBuffer& buffer);
    /// The whole service data; the value must end it.
    static Result<ReadPropertyACK> decode(std::span<const std::uint8_t> data);

    friend bool operator==(const ReadPropertyACK&, const ReadPropertyACK&) = default;
};

}  // namespace bacnet
