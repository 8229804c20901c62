// ReadPropertyMultiple (confirmed service 14): the request and its
// acknowledgement. Values in the acknowledgement stay verbatim octets.
#pragma once

#include "bacnet/encoding/tag.hpp"
#include "bacnet/services/common.hpp"
#include "bacnet/types/bytes.hpp"
#include "bacnet/types/enumerations.hpp"
#include "bacnet/types/error.hpp"
#include "bacnet/types/object_identifier.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace bacnet {

/// [0] object, then the property references inside [1].
struct ReadAccessSpecification {
    ObjectIdentifier object_id;
    std::vector<PropertyReference> property_references;

    friend bool operator==(const ReadAccessSpecification&, const ReadAccessSpecification&) = default;
};

struct ReadPropertyMultipleRequest {
    std::vector<ReadAccessSpecification> read_access_specs;

    /// Refuses an object identifier that `check_object_identifier` refuses,
    /// appending nothing.
    [[nodiscard]] static Result<void> encode(const ReadPropertyMultipleRequest& request, ByteBuffer& buffer);
    /// The whole service data; empty data is an empty list. At most 10000
    /// specifications, and 10000 references in each.
    static Result<ReadPropertyMultipleRequest> decode(std::span<const std::uint8_t> data);

    friend bool operator==(const ReadPropertyMultipleRequest&, const ReadPropertyMultipleRequest&) = default;
};

/// Why one property could not be read: the class and code inside [5].
struct PropertyAccessError {
    ErrorClass error_class;
    ErrorCode error_code;

    friend bool operator==(const PropertyAccessError&, const PropertyAccessError&) noexcept = default;
};

/// [2] property, [3] optional index, then [4] the value verbatim or [5] the
/// error. A decoded element has exactly one of `value` and `error`; the
/// encoder writes `value` when both are set and neither when none is.
struct ReadResultElement {
    PropertyIdentifier property_id;
    std::optional<std::uint32_t> array_index;
    std::optional<std::vector<std::uint8_t>> value;
    std::optional<PropertyAccessError> error;

    friend bool operator==(const ReadResultElement&, const ReadResultElement&) = default;
};

/// [0] object, then the result elements inside [1].
struct ReadAccessResult {
    ObjectIdentifier object_id;
    std::vector<ReadResultElement> results;

    friend bool operator==(const ReadAccessResult&, const ReadAccessResult&) = default;
};

struct ReadPropertyMultipleACK {
    std::vector<ReadAccessResult> read_access_results;

    /// Refuses an object identifier that `check_object_identifier` refuses,
    /// appending nothing.
    [[nodiscard]] static Result<void> encode(const ReadPropertyMultipleACK& ack, ByteBuffer& buffer);
    /// The whole service data; empty data is an empty list. At most 10000
    /// results, and 10000 elements in each.
    static Result<ReadPropertyMultipleACK> decode(std::span<const std::uint8_t> data);

    friend bool operator==(const ReadPropertyMultipleACK&, const ReadPropertyMultipleACK&) = default;
};

/// The reader is just after an opening tag 5: the two application
/// ENUMERATED (each at most 65535) and the closing tag 5.
Result<PropertyAccessError> decode_error_pair(TagReader& reader);

}  // namespace bacnet
