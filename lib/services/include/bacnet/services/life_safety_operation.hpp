// LifeSafetyOperation (confirmed service 27): the request.
#pragma once

#include "bacnet/types/bytes.hpp"
#include "bacnet/types/enumerations.hpp"
#include "bacnet/types/error.hpp"
#include "bacnet/types/object_identifier.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace bacnet {

/// [0] process, [1] source, [2] the operation, [3] optional object.
struct LifeSafetyOperationRequest {
    std::uint32_t requesting_process_identifier = 0;
    std::string requesting_source;
    LifeSafetyOperation request;
    std::optional<ObjectIdentifier> object_identifier;

    /// Refuses a bad object identifier before appending anything; a source
    /// the character string encoder refuses fails after the process
    /// identifier was appended.
    [[nodiscard]] static Result<void> encode(const LifeSafetyOperationRequest& request, ByteBuffer& buffer);
    /// The whole service data; a source in character set 1, 2 or 3 is read
    /// as an empty text.
    static Result<LifeSafetyOperationRequest> decode(std::span<const std::uint8_t> data);

    friend bool operator==(const LifeSafetyOperationRequest&, const LifeSafetyOperationRequest&) = default;
};

}  // namespace bacnet
