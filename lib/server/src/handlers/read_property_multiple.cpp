/*
 * Answers a read of many properties over many objects in one acknowledgement. Each requested
 * object gets one result entry, and each property reference is expanded into the properties it
 * stands for, which are read one at a time in order. A failed lookup, index check, read or
 * encoding becomes an error element in its place, so the remaining properties are still read. Only
 * decoding the request or encoding the final reply can fail the whole call.
 */
#include "bacnet/encoding/application_value.hpp"
#include "handlers/property_access.hpp"
#include "bacnet/services/read_property_multiple.hpp"
#include "handlers.hpp"
#include "transactions/confirmed_response.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace bacnet {

namespace {
bool is_optional(const PropertyMetadata& row) { return row.conformance == PropertyMetadata::optional; }

/// ALL, OPTIONAL and REQUIRED as the object's properties; any other
/// property as itself. ALL and REQUIRED name Property_List as well, which
/// every object has although its own contents leave it out.
std::vector<PropertyIdentifier> expand(const BACnetObject& object, PropertyIdentifier property) {
    const bool all = property == PropertyIdentifier::ALL;
    const bool optional = property == PropertyIdentifier::OPTIONAL;
    const bool required = property == PropertyIdentifier::REQUIRED;
    if (!all && !optional && !required) return {property};
    std::vector<PropertyIdentifier> expanded;
    // The metadata rows, when the object has them, decide alone; the property lists below are the
    // fallback for an object without rows.
    if (const auto rows = object.property_metadata(); !rows.empty()) {
        for (const PropertyMetadata& row : rows) {
            // OPTIONAL skips the rows that are not optional, REQUIRED skips the optional ones, and
            // ALL skips nothing because both tests come out false.
            if (optional ? !is_optional(row) : (required && is_optional(row))) continue;
            expanded.push_back(row.property);
        }
    } else if (all) {
        expanded = object.property_list();
    } else if (required) {
        expanded = object.required_properties();
    } else {
        // Without rows, optional means listed but not required: a list of A, B, C with A required
        // gives B and C. The result may be empty, and the reference then adds no element to the
        // reply.
        const auto required_list = object.required_properties();
        for (PropertyIdentifier candidate : object.property_list()) {
            if (std::ranges::find(required_list, candidate) == required_list.end()) expanded.push_back(candidate);
        }
    }
    if (!optional && std::ranges::find(expanded, PropertyIdentifier::PROPERTY_LIST) == expanded.end()) {
        expanded.push_back(PropertyIdentifier::PROPERTY_LIST);
    }
    return expanded;
}

ReadResultElement error_result(PropertyIdentifier property, std::optional<std::uint32_t> index, ErrorClass cls,
                               ErrorCode code) {
    return ReadResultElement{property, index, std::nullopt, PropertyAccessError{cls, code}};
}

ReadResultElement read_one(const BACnetObject& object, PropertyIdentifier property,
                           std::optional<std::uint32_t> index) {
    auto value = object.read_property(property, index);
    if (!value) {
        // A protocol error keeps its own class and code; a failure of another kind has none to
        // send and is reported as an unknown property.
        const auto [error_class, error_code] =
            value.error().kind() == ErrorKind::Protocol
                ? error_pdu_class_and_code(value.error(), ErrorClass::PROPERTY, ErrorCode::OTHER)
                : std::pair{ErrorClass::PROPERTY, ErrorCode::UNKNOWN_PROPERTY};
        return error_result(property, index, error_class, error_code);
    }
    auto octets = encoded_property_value(*value);
    if (!octets) return error_result(property, index, ErrorClass::PROPERTY, ErrorCode::OTHER);
    return ReadResultElement{property, index, std::move(*octets), std::nullopt};
}
}  // namespace

Result<void> handle_read_property_multiple(const ObjectDatabase& database, std::span<const std::uint8_t> request,
                                           ByteBuffer& ack) {
    auto decoded = ReadPropertyMultipleRequest::decode(request);
    if (!decoded) return fail(std::move(decoded.error()));
    ReadPropertyMultipleACK reply;
    reply.read_access_results.reserve(decoded->read_access_specs.size());
    for (const ReadAccessSpecification& spec : decoded->read_access_specs) {
        // The result names the object as the request did, wildcard included.
        ReadAccessResult& result = reply.read_access_results.emplace_back(ReadAccessResult{spec.object_id, {}});
        const BACnetObject* object = database.get(resolve_device_wildcard(database, spec.object_id));
        if (object == nullptr) {
            // There is no object to expand against, so each reference gets one error under the
            // identifier as requested, ALL included.
            for (const PropertyReference& reference : spec.property_references) {
                result.results.push_back(error_result(reference.property_id, reference.array_index,
                                                      ErrorClass::OBJECT, ErrorCode::UNKNOWN_OBJECT));
            }
            continue;
        }
        for (const PropertyReference& reference : spec.property_references) {
            const auto expanded = expand(*object, reference.property_id);
            // An index is meaningful only for a property named outright. ALL with index 2 expands
            // to other identifiers, so this is false and each property is read whole, the index
            // dropped.
            const bool as_given = expanded.size() == 1 && expanded.front() == reference.property_id;
            for (PropertyIdentifier property : expanded) {
                std::optional<std::uint32_t> index;
                if (as_given && reference.array_index) {
                    if (auto indexed = check_array_index(*object, property, reference.array_index); !indexed) {
                        const auto [error_class, error_code] = error_pdu_class_and_code(
                            indexed.error(), ErrorClass::PROPERTY, ErrorCode::PROPERTY_IS_NOT_AN_ARRAY);
                        result.results.push_back(error_result(property, reference.array_index, error_class,
                                                              error_code));
                        // Only this element is refused; the references after it are still served.
                        continue;
                    }
                    index = reference.array_index;
                }
                result.results.push_back(read_one(*object, property, index));
            }
        }
    }
    return ReadPropertyMultipleACK::encode(reply, ack);
}

}  // namespace bacnet
