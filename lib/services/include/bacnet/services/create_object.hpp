// CreateObject request (confirmed service 10). The acknowledgement is one
// application object identifier, written by the server itself.
#pragma once

#include "bacnet/services/common.hpp"
#include "bacnet/types/bytes.hpp"
#include "bacnet/types/enumerations.hpp"
#include "bacnet/types/error.hpp"
#include "bacnet/types/object_identifier.hpp"

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

namespace bacnet {

/// The object to create: of a type, the server picking the instance ([0]),
/// or with a given identifier ([1]).
struct ObjectSpecifier {
    struct ByType {
        ObjectType object_type;
        friend bool operator==(const ByType&, const ByType&) noexcept = default;
    };
    struct ByIdentifier {
        ObjectIdentifier object_id;
        friend bool operator==(const ByIdentifier&, const ByIdentifier&) noexcept = default;
    };

    std::variant<ByType, ByIdentifier> choice;

    template <class A>
    const A* as() const noexcept {
        return std::get_if<A>(&choice);
    }

    friend bool operator==(const ObjectSpecifier&, const ObjectSpecifier&) noexcept = default;
};

struct CreateObjectRequest {
    ObjectSpecifier object_specifier;
    /// At most 10000 when decoded; the [1] list is left out when empty.
    std::vector<BACnetPropertyValue> initial_values;

    /// Refuses an object identifier that `check_object_identifier` refuses,
    /// appending nothing.
    [[nodiscard]] static Result<void> encode(const CreateObjectRequest& request, ByteBuffer& buffer);
    /// Refuses octets after the list.
    static Result<CreateObjectRequest> decode(std::span<const std::uint8_t> data);

    friend bool operator==(const CreateObjectRequest&, const CreateObjectRequest&) = default;
};

}  // namespace bacnet
