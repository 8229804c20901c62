/*
 * Encodes WritePropertyMultiple requests, reads them back step by step, and builds the error
 * answer that names the first failed write. The reader is a cursor: next_event performs one step
 * and reports an object's start, one property, or the object's end. Between calls the cursor keeps
 * its phase, offset, current object and counters, and a step stores its progress once it has
 * succeeded. Thus a caller can act on the properties ahead of a malformed part before it meets the
 * error.
 */
#include "bacnet/services/write_property_multiple.hpp"

#include "bacnet/encoding/primitives.hpp"
#include "bacnet/encoding/tag.hpp"

#include <utility>

namespace bacnet {

namespace {

using Kind = WritePropertyMultipleFailureKind;
using Cursor = WritePropertyMultipleCursor;
using Phase = Cursor::Phase;

// An application tag where a context tag belongs is rejected as a wrong data type; a context tag
// of the wrong number or form is an invalid tag.
RejectReason tag_class_reason(const Tag& tag) noexcept {
    return tag.tag_class == TagClass::Application ? RejectReason::INVALID_PARAMETER_DATA_TYPE
                                                  : RejectReason::INVALID_TAG;
}

// Every failure is final: the cursor yields nothing after it.
std::unexpected<WritePropertyMultipleCursorError> failed(Cursor& cursor, WritePropertyMultipleCursorError error) {
    // Both overloads pass through here, so an error cannot be returned without stopping the
    // cursor.
    cursor.phase = Phase::Failed;
    return std::unexpected(std::move(error));
}

std::unexpected<WritePropertyMultipleCursorError> failed(Cursor& cursor, std::string message, std::size_t offset,
                                                         Kind kind, RejectReason reject_reason) {
    // The empty optional is the property reference, which is unknown for failures found outside a
    // property.
    return failed(cursor, {std::move(message), offset, std::nullopt, kind, reject_reason});
}

Cursor::Step expect_object(Cursor& cursor) {
    const auto data = cursor.data;
    const std::size_t pos = cursor.offset;
    // Between two objects the end of the data is the regular end. An empty request therefore
    // finishes at the first step without an event or an error.
    if (pos >= data.size()) {
        cursor.phase = Phase::Finished;
        return std::nullopt;
    }
    // Placed after the end test, so a request with exactly max_list_items objects still finishes
    // normally and the next object is the one refused.
    if (cursor.objects == max_list_items) {
        return failed(cursor, "WPM object count exceeds limit", pos, Kind::Limit, RejectReason::TOO_MANY_ARGUMENTS);
    }

    // A new reader is made for this step over the full data, so its offsets need no adjustment in
    // errors.
    TagReader reader(data, pos);
    auto header = reader.tag();
    if (!header) {
        return failed(cursor, header.error().message(), pos, Kind::ObjectId, RejectReason::INVALID_DATA_ENCODING);
    }
    if (!header->is_context(0)) {
        return failed(cursor, "WPM object identifier must use primitive context tag 0", pos, Kind::ObjectId,
                      tag_class_reason(*header));
    }
    const std::size_t start = reader.offset();
    auto contents = reader.take(header->lvt);
    if (!contents) {
        return failed(cursor, "WPM object identifier payload is truncated", start, Kind::ObjectId,
                      RejectReason::INVALID_DATA_ENCODING);
    }
    // The length is tested apart from the decoding so that a wrong size gets its own message at
    // the contents' start.
    if (contents->size() != 4) {
        return failed(cursor, "WPM object identifier must contain exactly four octets", start, Kind::ObjectId,
                      RejectReason::INVALID_DATA_ENCODING);
    }
    auto object = ObjectIdentifier::decode(*contents);
    if (!object) {
        return failed(cursor, object.error().message(), start, Kind::ObjectId, RejectReason::INVALID_DATA_ENCODING);
    }

    const std::size_t list_at = reader.offset();
    // Data that ends after the identifier is a missing parameter, whereas a different tag in this
    // place is reported below as a wrong tag.
    if (reader.at_end()) {
        return failed(cursor, "WPM object is missing its property list", list_at, Kind::PropertyListOpening,
                      RejectReason::MISSING_REQUIRED_PARAMETER);
    }
    auto opening = reader.tag();
    if (!opening) {
        return failed(cursor, opening.error().message(), list_at, Kind::PropertyListOpening,
                      RejectReason::INVALID_DATA_ENCODING);
    }
    if (!(opening->tag_class == TagClass::Context && opening->is_opening_of(1))) {
        return failed(cursor, "WPM expected opening tag 1 for the property list", list_at, Kind::PropertyListOpening,
                      tag_class_reason(*opening));
    }

    // The cursor is updated from here on, when the header and opening tag have proved good. The
    // per-object count restarts while the total keeps running, and object_id is what later
    // properties and errors of this list refer to.
    ++cursor.objects;
    cursor.object_properties = 0;
    cursor.object_id = *object;
    cursor.offset = reader.offset();
    cursor.phase = Phase::InPropertyList;
    return WritePropertyMultipleObjectStart{*object};
}

Cursor::Step in_property_list(Cursor& cursor) {
    const auto data = cursor.data;
    const std::size_t pos = cursor.offset;
    // Unlike between objects, the end of the data is an error here, because the list still needs
    // its closing tag.
    if (pos >= data.size()) {
        return failed(cursor, "WPM property list is missing closing tag 1", pos, Kind::PropertyListClosing,
                      RejectReason::MISSING_REQUIRED_PARAMETER);
    }
    TagReader reader(data, pos);
    auto header = reader.tag();
    if (!header) {
        return failed(cursor, header.error().message(), pos, Kind::PropertyId, RejectReason::INVALID_DATA_ENCODING);
    }
    // Tested before the limits, so a list that is exactly full can still be closed. A list closed
    // at once is accepted and gives a start event directly followed by an end event.
    if (header->is_closing) {
        if (header->number != 1) {
            return failed(cursor, "WPM property list has an unmatched closing tag", pos, Kind::PropertyListClosing,
                          RejectReason::INVALID_TAG);
        }
        cursor.offset = reader.offset();
        cursor.phase = Phase::ExpectObject;
        return WritePropertyMultipleObjectEnd{};
    }
    // Two limits apply: one for this object's list, and one across the request, so many short
    // lists cannot add up to more than max_list_items properties.
    if (cursor.object_properties == max_list_items || cursor.total_properties == max_list_items) {
        return failed(cursor, Cursor::limit_error(pos));
    }

    // What may follow a property's value: its priority under tag 3, the next property's identifier
    // under tag 0, or the end of the list.
    static constexpr PropertyValueBoundaries boundaries{PropertyValueBoundary::context_tag(3),
                                                        PropertyValueBoundary::context_tag(0),
                                                        PropertyValueBoundary::closing_tag(1)};
    // The header was read just to look for a closing tag; the property decoder needs it again and
    // so starts from its first octet.
    reader.seek(pos);
    auto value = BACnetPropertyValue::decode_with_boundaries_detailed(reader, boundaries);
    if (!value) return failed(cursor, Cursor::property_error(cursor.object_id, value.error()));
    ++cursor.object_properties;
    ++cursor.total_properties;
    cursor.offset = reader.offset();
    return WritePropertyMultipleProperty{cursor.object_id, std::move(*value)};
}

}  // namespace

Result<void> WritePropertyMultipleRequest::encode(const WritePropertyMultipleRequest& request, ByteBuffer& buffer) {
    // The identifiers are checked in a pass of their own, so that a bad one in the last
    // specification is found before the first is written.
    for (const WriteAccessSpecification& spec : request.write_access_specs) {
        if (auto checked = check_object_identifier(spec.object_id); !checked) return checked;
    }
    for (const WriteAccessSpecification& spec : request.write_access_specs) {
        if (auto written = encode_ctx_object_id(buffer, 0, spec.object_id); !written) return written;
        encode_opening_tag(buffer, 1);
        for (const BACnetPropertyValue& value : spec.property_values) BACnetPropertyValue::encode(value, buffer);
        encode_closing_tag(buffer, 1);
    }
    return {};
}

Cursor::Step WritePropertyMultipleCursor::next_event(WritePropertyMultipleCursor& cursor) {
    switch (cursor.phase) {
        case Phase::ExpectObject:
            return expect_object(cursor);
        case Phase::InPropertyList:
            return in_property_list(cursor);
        case Phase::Finished:
        case Phase::Failed:
            break;
    }
    // A finished or failed cursor gives the same empty result on further calls. The error itself
    // is returned once, so the caller must not take a later empty result for success.
    return std::nullopt;
}

WritePropertyMultipleCursorError WritePropertyMultipleCursor::limit_error(std::size_t offset) {
    return {"WPM property count exceeds limit", offset, std::nullopt, Kind::Limit, RejectReason::TOO_MANY_ARGUMENTS};
}

WritePropertyMultipleCursorError WritePropertyMultipleCursor::property_error(
    ObjectIdentifier object, const PropertyValueDecodeFailure& failure) {
    std::optional<BACnetObjectPropertyReference> reference;
    // A reference is complete only once the property identifier was read.
    if (failure.reference_complete && failure.property_id) {
        reference =
            BACnetObjectPropertyReference{object, PropertyIdentifier{*failure.property_id}, failure.array_index};
    }
    // The failure stages are mapped to kinds by position: stage 0 becomes kind 2, stage 1 becomes
    // kind 3. The two enumerations must keep matching orders, since reordering or inserting in one
    // would shift the reported kind without a compile error.
    return {failure.error.message(), failure.offset, std::move(reference),
            static_cast<Kind>(static_cast<std::uint8_t>(failure.stage) + 2), failure.reject_reason};
}

Result<ErrorPdu> WritePropertyMultipleError::to_error_pdu(const WritePropertyMultipleError& error,
                                                          std::uint8_t invoke_id) {
    // The body holds the error class and code inside tag 0 and the reference to the failed write
    // inside tag 1. If that reference cannot be encoded, the error is returned and no PDU is
    // built.
    ByteBuffer body;
    encode_opening_tag(body, 0);
    encode_app_enumerated(body, error.error_class);
    encode_app_enumerated(body, error.error_code);
    encode_closing_tag(body, 0);
    encode_opening_tag(body, 1);
    if (auto written = encode_object_property_reference(body, error.first_failed_write); !written) {
        return fail(std::move(written.error()));
    }
    encode_closing_tag(body, 1);
    // Class and code are also passed as fields of the PDU, next to their encoded form in the body,
    // so both come from the same source.
    return ErrorPdu{invoke_id, ConfirmedServiceChoice::WRITE_PROPERTY_MULTIPLE, error.error_class, error.error_code,
                    std::move(body).freeze()};
}

}  // namespace bacnet
