/*
 * Carries out WriteProperty and supplies the single-write path that WritePropertyMultiple uses
 * too. write_one checks object and array index, decodes the octets, calls the optional capture
 * hook and passes the value to write_property_keeping_names, which writes it and keeps the
 * database's name index in step. serve_write_property puts Life Safety snapshots around the write
 * and leaves the staging plans, the written object and the changes found in the call's follow-ups.
 */
#include "bacnet/encoding/application_value.hpp"
#include "bacnet/encoding/event_parameters.hpp"
#include "bacnet/encoding/references.hpp"
#include "bacnet/encoding/stage_limit_value.hpp"
#include "handlers/property_access.hpp"
#include "bacnet/services/write_property.hpp"
#include "bacnet/server/life_safety_cov.hpp"
#include "bacnet/server/local_writes.hpp"
#include "bacnet/server/server.hpp"
#include "server_state.hpp"
#include "handlers.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace bacnet {

namespace {
// Bounds the elements decoded from one request value.
constexpr std::size_t max_list_elements = 10000;

Error invalid_data_encoding() { return property_error(ErrorCode::INVALID_DATA_ENCODING); }

PropertyValue::ApplicationData raw(std::span<const std::uint8_t> octets) {
    return PropertyValue::ApplicationData{{octets.begin(), octets.end()}};
}

/// A list of constructed elements, each kept as its own encoding; `decode`
/// only finds where an element ends.
template <class Decode>
Result<PropertyValue> decode_element_list(std::span<const std::uint8_t> octets, std::optional<std::uint32_t> index,
                                          Decode decode) {
    std::vector<PropertyValue> elements;
    for (TagReader reader(octets); !reader.at_end();) {
        const std::size_t at = reader.offset();
        auto element = decode(reader);
        // A decoder that succeeds without advancing would keep the loop from ending, so standing
        // still counts as bad encoding. The cap is tested before the push: 10000 elements pass and
        // one more fails.
        if (!element || reader.offset() <= at || elements.size() == max_list_elements) {
            return fail(invalid_data_encoding());
        }
        // Cuts out the element's own octets: if it starts at offset 6 and the reader stops at 14,
        // octets 6 to 13 are kept.
        elements.push_back(raw(octets.subspan(at, reader.offset() - at)));
    }
    // Without an index the octets are the whole list, which may be empty. With one they must hold
    // exactly one element, returned bare and not inside a List.
    if (!index) return PropertyValue::List{std::move(elements)};
    if (elements.size() != 1) return fail(invalid_data_encoding());
    return std::move(elements.front());
}
}  // namespace

Result<PropertyValue> decode_write_property_value(PropertyIdentifier property, std::optional<std::uint32_t> index,
                                                  std::span<const std::uint8_t> octets) {
    // Passed on undecoded, in the ApplicationData form that the list element services also use for
    // this property.
    if (property == PropertyIdentifier::RECIPIENT_LIST) return raw(octets);
    // FE FF is an opening context tag with the extended number 255. Such a value must be a single
    // opaque parameter with nothing after it, and only its body is kept. The size test comes first
    // so that octets[1] exists when it is read; other event parameters go on to the general
    // decoding below.
    if (property == PropertyIdentifier::EVENT_PARAMETERS && octets.size() >= 2 && octets[0] == 0xFE &&
        octets[1] == 0xFF) {
        TagReader reader(octets);
        auto parameter = decode_event_parameter(reader);
        if (!parameter || !reader.at_end()) return fail(invalid_data_encoding());
        const auto* opaque = parameter->as<BACnetEventParameter::Opaque>();
        if (opaque == nullptr || opaque->tag != 255) return fail(invalid_data_encoding());
        return PropertyValue::OctetString{opaque->body};
    }
    // Index 0 of a BACnet array is its size, so that write takes the general decoding below and is
    // not read as a constructed element.
    const bool whole_or_element = !index || *index != 0;
    if (property == PropertyIdentifier::STAGES && whole_or_element) {
        return decode_element_list(octets, index, decode_stage_limit_value);
    }
    if (property == PropertyIdentifier::TARGET_REFERENCES && whole_or_element) {
        return decode_element_list(octets, index, decode_device_object_reference);
    }
    std::vector<PropertyValue> values;
    for (TagReader reader(octets); !reader.at_end();) {
        const std::size_t at = reader.offset();
        auto value = reader.application_value();
        if (!value || reader.offset() <= at || values.size() == max_list_elements) return fail(invalid_data_encoding());
        values.push_back(std::move(*value));
    }
    // A single value is returned bare even when no index was given, so a List from here holds
    // either no values or at least two.
    if (values.size() == 1) return std::move(values.front());
    // Of the properties that get this far, only FAULT_SIGNALS may be written with no octets, which
    // gives an empty List.
    if (values.empty() && property != PropertyIdentifier::FAULT_SIGNALS) return fail(invalid_data_encoding());
    return PropertyValue::List{std::move(values)};
}

}  // namespace bacnet

namespace bacnet {

namespace {
/// A write refused for want of access, of a property the object does not
/// have, is refused for want of the property, as its read is.
Error write_refusal(const BACnetObject& object, PropertyIdentifier property, Error error) {
    if (!error.is_protocol(ErrorClass::PROPERTY, ErrorCode::WRITE_ACCESS_DENIED)) return error;
    // The read is only a probe: its value is dropped, and any result but UNKNOWN_PROPERTY leaves
    // the original error in place.
    const auto read = object.read_property(property, std::nullopt);
    if (!read && read.error().is_protocol(ErrorClass::PROPERTY, ErrorCode::UNKNOWN_PROPERTY)) return read.error();
    return error;
}
}  // namespace

Result<void> write_property_keeping_names(ObjectDatabase& database, ObjectIdentifier identifier,
                                          PropertyIdentifier property, std::optional<std::uint32_t> index,
                                          PropertyValue value, std::optional<std::uint8_t> priority) {
    BACnetObject* object = database.get_mut(identifier);
    if (object == nullptr) return fail(object_error(ErrorCode::UNKNOWN_OBJECT));
    const bool renames = property == PropertyIdentifier::OBJECT_NAME;
    if (renames) {
        // The name must be checked before the write, while value still holds it and a clash can be
        // refused with nothing changed. A value that is not a character string skips the check and
        // is left to the object's write_property.
        if (const auto* name = value.as<PropertyValue::CharacterString>()) {
            if (auto available = database.check_name_available(identifier, name->value); !available) {
                return fail(std::move(available.error()));
            }
        }
    }
    auto written = object->write_property(property, index, std::move(value), priority);
    if (!written) return fail(write_refusal(*object, property, std::move(written.error())));
    // Done only after a successful write, because the index must follow the name the object now
    // has; otherwise lookups by name would go on using the old one.
    if (renames) database.update_name_index(identifier);
    return {};
}

Result<void> write_one(ObjectDatabase& database, ObjectIdentifier identifier, PropertyIdentifier property,
                       std::optional<std::uint32_t> index, std::span<const std::uint8_t> octets,
                       std::optional<std::uint8_t> priority, const CaptureBeforeWrite* capture_before_write) {
    const BACnetObject* object = database.get(identifier);
    if (object == nullptr) return fail(object_error(ErrorCode::UNKNOWN_OBJECT));
    // Errors rank as object, index, then value: a bad index is reported even if the octets are
    // malformed too.
    if (auto indexed = check_array_index(*object, property, index); !indexed) return indexed;
    auto value = decode_write_property_value(property, index, octets);
    if (!value) return fail(std::move(value.error()));
    // Runs after decoding and just before the write, so the hook sees the old state and is not
    // called for a value that cannot be decoded. A null pointer and an empty function both mean no
    // hook.
    if (capture_before_write != nullptr && *capture_before_write) (*capture_before_write)(database, identifier);
    return write_property_keeping_names(database, identifier, property, index, std::move(*value), priority);
}

Result<ObjectIdentifier> handle_write_property(ObjectDatabase& database, std::span<const std::uint8_t> request) {
    auto decoded = WritePropertyRequest::decode(request);
    if (!decoded) return fail(std::move(decoded.error()));
    auto written = write_one(database, decoded->object_id, decoded->property_id, decoded->array_index,
                             decoded->value, decoded->priority, nullptr);
    if (!written) return fail(std::move(written.error()));
    return decoded->object_id;
}

boost::asio::awaitable<Apdu> serve_write_property(ConfirmedServiceCall& call) {
    ObjectDatabase& database = call.state.database;
    const auto data = call.data();
    // Must precede the write, as the old state it is compared with would be gone afterwards.
    const auto snapshots = LifeSafetyCovSnapshots::capture_write_property(database, data);
    auto written = handle_write_property(database, data);
    // The follow-ups are filled only past this point, so a refused write adds none.
    if (!written) co_return call.refusal(written.error());
    // The one identifier is viewed as a span of length 1, since these calls take a list of
    // objects.
    call.follow_ups.staging_plans = take_staging_plans(database, std::span(&*written, 1));
    call.follow_ups.written.push_back(*written);
    call.follow_ups.life_safety_changes = snapshots.changes(database, std::span(&*written, 1));
    co_return call.success();
}

}  // namespace bacnet
