// AddListElement and RemoveListElement requests (confirmed services 8 and
// 9): one record, the service choice telling which. Both are answered by a
// Simple-ACK.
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

struct ListElementRequest {
    ObjectIdentifier object_id;
    PropertyIdentifier property_id;
    std::optional<std::uint32_t> array_index;
    /// The elements as encoded between [3] and its closing tag; the list's
    /// type depends on the property, so they are not decoded here.
    std::vector<std::uint8_t> list_of_elements;

    /// Refuses an object identifier that `check_object_identifier` refuses,
    /// appending nothing.
    [[nodiscard]] static Result<void> encode(const ListElementRequest& request, ByteBuffer& buffer);
    /// Refuses octets after the closing tag 3.
    static Result<ListElementRequest> decode(std::span<const std::uint8_t> data);

    friend bool operator==(const ListElementRequest&, const ListElementRequest&) = default;
};

}  // namespace bacnet
