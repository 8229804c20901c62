// DeleteObject request (confirmed service 11), answered by a Simple-ACK.
#pragma once

#include "bacnet/types/bytes.hpp"
#include "bacnet/types/error.hpp"
#include "bacnet/types/object_identifier.hpp"

#include <cstdint>
#include <span>

namespace bacnet {

struct DeleteObjectRequest {
    ObjectIdentifier object_id;

    /// One application object identifier.
    /// Refuses an object identifier that `check_object_identifier` refuses,
    /// appending nothing.
    [[nodiscard]] static Result<void> encode(const DeleteObjectRequest& request, ByteBuffer& buffer);
    /// Lenient: takes the contents of the first tag whatever its class and
    /// number, and ignores octets after it.
    static Result<DeleteObjectRequest> decode(std::span<const std::uint8_t> data);

    friend bool operator==(const DeleteObjectRequest&, const DeleteObjectRequest&) noexcept = default;
};

}  // namespace bacnet
