// WriteProperty (confirmed service 15). Its answer is a Simple-ACK and has
// no record.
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

/// [0] object, [1] property, [2] optional array index, [3] the value's
/// application-tagged octets verbatim, [4] optional priority.
struct WritePropertyRequest {
    ObjectIdentifier object_id;
    PropertyIdentifier property_id;
    std::optional<std::uint32_t> array_index;
    std::vector<std::uint8_t> value;
    std::optional<std::uint8_t> priority;

    /// Writes the priority as held, without a range check.
    /// Refuses an object identifier that `check_object_identifier` refuses,
    /// appending nothing.
    [[nodiscard]] static Result<void> encode(const WritePropertyRequest& request, ByteBuffer& buffer);
    /// The whole service data; a decoded priority lies in 1 to 16.
    static Result<WritePropertyRequest> decode(std::span<const std::uint8_t> data);

    friend bool operator==(const WritePropertyRequest&, const WritePropertyRequest&) = default;
};

}  // namespace bacnet
