// WritePropertyMultiple (confirmed service 16): the request, the cursor a
// server reads a request with one property value at a time, and the formal
// error answer. No decoder builds a whole request: a server acts on each
// value as it arrives.
#pragma once

#include "bacnet/encoding/apdu.hpp"
#include "bacnet/encoding/references.hpp"
#include "bacnet/services/common.hpp"
#include "bacnet/types/bytes.hpp"
#include "bacnet/types/enumerations.hpp"
#include "bacnet/types/object_identifier.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace bacnet {

/// [0] object, then the property values inside [1].
struct WriteAccessSpecification {
    ObjectIdentifier object_id;
    std::vector<BACnetPropertyValue> property_values;

    friend bool operator==(const WriteAccessSpecification&, const WriteAccessSpecification&) = default;
};

struct WritePropertyMultipleRequest {
    std::vector<WriteAccessSpecification> write_access_specs;

    /// Refuses an object identifier that `check_object_identifier` refuses,
    /// appending nothing.
    [[nodiscard]] static Result<void> encode(const WritePropertyMultipleRequest& request, ByteBuffer& buffer);

    friend bool operator==(const WritePropertyMultipleRequest&, const WritePropertyMultipleRequest&) = default;
};

/// After the [0] object identifier and the opening tag 1 of a specification.
struct WritePropertyMultipleObjectStart {
    ObjectIdentifier object_id;

    friend bool operator==(const WritePropertyMultipleObjectStart&,
                           const WritePropertyMultipleObjectStart&) noexcept = default;
};

/// One property value of the current object's list.
struct WritePropertyMultipleProperty {
    ObjectIdentifier object_id;
    BACnetPropertyValue value;

    friend bool operator==(const WritePropertyMultipleProperty&, const WritePropertyMultipleProperty&) = default;
};

/// At the closing tag 1 of a specification.
struct WritePropertyMultipleObjectEnd {
    friend bool operator==(const WritePropertyMultipleObjectEnd&,
                           const WritePropertyMultipleObjectEnd&) noexcept = default;
};

using WritePropertyMultipleEvent =
    std::variant<WritePropertyMultipleObjectStart, WritePropertyMultipleProperty, WritePropertyMultipleObjectEnd>;

/// Where in the request a step failed. 2 to 5 are the property value
/// decoder's stages plus 2.
enum class WritePropertyMultipleFailureKind : std::uint8_t {
    ObjectId = 0,
    PropertyListOpening = 1,
    PropertyId = 2,
    ArrayIndex = 3,
    Value = 4,
    Priority = 5,
    PropertyListClosing = 6,
    Limit = 7,
};

/// A failed step, with what a server needs to answer with a Reject
/// (`reject_reason`) or with the formal error (`reference`).
struct WritePropertyMultipleCursorError {
    /// The cursor's own text, or the display text of a lower decoder's error.
    std::string message;
    std::size_t offset = 0;
    /// The failing property value, present only once its property and index
    /// were fully read.
    std::optional<BACnetObjectPropertyReference> reference;
    WritePropertyMultipleFailureKind kind = WritePropertyMultipleFailureKind::ObjectId;
    RejectReason reject_reason = RejectReason::OTHER;

    friend bool operator==(const WritePropertyMultipleCursorError&,
                           const WritePropertyMultipleCursorError&) = default;
};

/// A streaming read of WritePropertyMultiple service data. It borrows the
/// data: the octets must outlive the cursor.
struct WritePropertyMultipleCursor {
    enum class Phase : std::uint8_t { ExpectObject, InPropertyList, Finished, Failed };

    /// What one step gives: an event, nothing (the end of the request, or
    /// any step after a failure), or the failure, reported once.
    using Step = std::expected<std::optional<WritePropertyMultipleEvent>, WritePropertyMultipleCursorError>;

    std::span<const std::uint8_t> data;
    std::size_t offset = 0;
    std::size_t objects = 0;
    std::size_t object_properties = 0;
    std::size_t total_properties = 0;
    Phase phase = Phase::ExpectObject;
    ObjectIdentifier object_id;

    explicit WritePropertyMultipleCursor(std::span<const std::uint8_t> service_data) noexcept : data(service_data) {}

    static Step next_event(WritePropertyMultipleCursor& cursor);

    /// "WPM property count exceeds limit" at `offset`.
    static WritePropertyMultipleCursorError limit_error(std::size_t offset);
    /// The error for a property value of `object` that failed to decode.
    static WritePropertyMultipleCursorError property_error(ObjectIdentifier object,
                                                           const PropertyValueDecodeFailure& failure);
};

/// The formal answer to a failed WritePropertyMultiple: the error and the
/// first write that failed.
struct WritePropertyMultipleError {
    BACnetObjectPropertyReference first_failed_write;
    ErrorClass error_class;
    ErrorCode error_code;

    /// Service choice 16; the error data is the whole formal body: [0] class
    /// and code, [1] the reference; fails for a reference whose identifier
    /// `check_object_identifier` refuses.
    [[nodiscard]] static Result<ErrorPdu> to_error_pdu(const WritePropertyMultipleError& error, std::uint8_t invoke_id);

    friend bool operator==(const WritePropertyMultipleError&, const WritePropertyMultipleError&) noexcept = default;
};

}  // namespace bacnet
