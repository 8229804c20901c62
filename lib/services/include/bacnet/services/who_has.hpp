// Who-Has (unconfirmed service 7) and its answer I-Have (1).
#pragma once

#include "bacnet/types/bytes.hpp"
#include "bacnet/types/error.hpp"
#include "bacnet/types/object_identifier.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace bacnet {

/// The object looked for: by identifier ([2]) or by name ([3]).
struct WhoHasObject {
    struct Identifier {
        ObjectIdentifier object_id;
        friend bool operator==(const Identifier&, const Identifier&) noexcept = default;
    };
    struct Name {
        std::string object_name;
        friend bool operator==(const Name&, const Name&) = default;
    };

    std::variant<Identifier, Name> choice;

    template <class A>
    const A* as() const noexcept {
        return std::get_if<A>(&choice);
    }

    friend bool operator==(const WhoHasObject&, const WhoHasObject&) = default;
};

/// [0] optional low and [1] optional high device instance limit, each on its
/// own, then the object.
struct WhoHasRequest {
    std::optional<std::uint32_t> low_limit;
    std::optional<std::uint32_t> high_limit;
    WhoHasObject object;

    /// Fails for an object identifier that `check_object_identifier` refuses,
    /// appending nothing, or for a name too long for a CharacterString, the
    /// limits already appended.
    [[nodiscard]] static Result<void> encode(const WhoHasRequest& request, ByteBuffer& buffer);
    /// Octets after the object are ignored.
    static Result<WhoHasRequest> decode(std::span<const std::uint8_t> data);

    friend bool operator==(const WhoHasRequest&, const WhoHasRequest&) = default;
};

/// The device, the object and its name, each application-tagged. Nothing
/// here reads one, so it has no decoder.
struct IHaveRequest {
    ObjectIdentifier device_id;
    ObjectIdentifier object_id;
    std::string object_name;

    /// Fails for an object identifier that `check_object_identifier` refuses,
    /// appending nothing, or for a name too long for a CharacterString, the
    /// two identifiers already appended.
    [[nodiscard]] static Result<void> encode(const IHaveRequest& request, ByteBuffer& buffer);

    friend bool operator==(const IHaveRequest&, const IHaveRequest&) = default;
};

}  // namespace bacnet
