/*
 * Serves a Device object from a table in property number order. The constructor stores what the
 * configuration gives and sets one bit for each known object type, while clock values, the object
 * list, the services and the COV subscriptions are gathered anew on each read. The properties that
 * depend on segmentation are set in one place, show_segmentation, which both the constructor and a
 * later change of the advertised identity go through.
 */
#include "bacnet/objects/device.hpp"

#include "bacnet/objects/common.hpp"
#include "bacnet/objects/object_types.hpp"

#include <algorithm>

namespace bacnet {

namespace {

using namespace table_notation;

// In ascending numeric order, which is the order of Property_List.
constexpr PropertySpec device_properties[] = {
    {P::APDU_SEGMENT_TIMEOUT, Kind::Unsigned, R, Shape::Scalar, O},
    {P::APDU_TIMEOUT, Kind::Unsigned},
    {P::APPLICATION_SOFTWARE_VERSION, Kind::CharacterString},
    {P::DAYLIGHT_SAVINGS_STATUS, Kind::Boolean, R, Shape::Scalar, O, PropertyMetadata::no_group, computed},
    {P::DESCRIPTION, Kind::CharacterString, W, Shape::Scalar, O},
    {P::DEVICE_ADDRESS_BINDING, Kind::ApplicationData, R, Shape::List},
    {P::FIRMWARE_REVISION, Kind::CharacterString},
    {P::LOCAL_DATE, Kind::Date, R, Shape::Scalar, O, PropertyMetadata::no_group, computed},
    {P::LOCAL_TIME, Kind::Time, R, Shape::Scalar, O, PropertyMetadata::no_group, computed},
    {P::MAX_APDU_LENGTH_ACCEPTED, Kind::Unsigned},
    {P::MODEL_NAME, Kind::CharacterString},
    {P::NUMBER_OF_APDU_RETRIES, Kind::Unsigned},
    {P::OBJECT_IDENTIFIER, Kind::ObjectIdentifier},
    {P::OBJECT_LIST, Kind::ObjectIdentifier, R, Shape::Array, Q, PropertyMetadata::no_group, computed},
    {P::OBJECT_NAME, Kind::CharacterString},
    {P::OBJECT_TYPE, Kind::Enumerated},
    {P::PROTOCOL_OBJECT_TYPES_SUPPORTED, Kind::BitString, R, Shape::Scalar, Q, PropertyMetadata::no_group, computed},
    {P::PROTOCOL_SERVICES_SUPPORTED, Kind::BitString, R, Shape::Scalar, Q, PropertyMetadata::no_group, computed},
    {P::PROTOCOL_VERSION, Kind::Unsigned},
    {P::SEGMENTATION_SUPPORTED, Kind::Enumerated},
    {P::SYSTEM_STATUS, Kind::Enumerated},
    {P::UTC_OFFSET, Kind::Signed, R, Shape::Scalar, O, PropertyMetadata::no_group, computed},
    {P::VENDOR_IDENTIFIER, Kind::Unsigned},
    {P::VENDOR_NAME, Kind::CharacterString},
    {P::PROTOCOL_REVISION, Kind::Unsigned},
    {P::ACTIVE_COV_SUBSCRIPTIONS, Kind::ApplicationData, R, Shape::List, O, PropertyMetadata::no_group, computed},
    {P::DATABASE_REVISION, Kind::Unsigned},
    {P::MAX_SEGMENTS_ACCEPTED, Kind::Unsigned, R, Shape::Scalar, O},
    {P::LAST_RESTART_REASON, Kind::Enumerated, R, Shape::Scalar, O},
    {P::PROPERTY_LIST, Kind::Enumerated, R, Shape::Array, Q, PropertyMetadata::no_group, computed},
    {P::DEVICE_UUID, Kind::OctetString, R, Shape::Scalar, O},
};

// A row put in the wrong place stops the build here instead of silently changing the order that
// clients see.
static_assert(std::ranges::is_sorted(device_properties, {}, [](const PropertySpec& s) { return s.property.value; }));


// Bits most significant first, cut after the highest set bit.
PropertyValue::BitString bit_string_through_highest(std::span<const std::uint8_t> octets) {
    // Walks over all bits and remembers the position after the last one set. For the octets 0xC0
    // 0x20, bits 0, 1 and 10 are set, so bits ends at 11, two octets are kept and 5 bits are
    // unused. Input without a set bit gives an empty string with 0 unused bits.
    std::size_t bits = 0;
    for (std::size_t bit = 0; bit < octets.size() * 8; ++bit) {
        if ((octets[bit / 8] & (0x80u >> (bit % 8))) != 0) bits = bit + 1;
    }
    const std::size_t length = (bits + 7) / 8;
    return {static_cast<std::uint8_t>(length * 8 - bits), {octets.begin(), octets.begin() + length}};
}

}  // namespace

// The object list starts with the device itself. The segment timeout is also kept in a member,
// which has to be set before show_segmentation runs, because that method reads it and may leave
// the property without a stored value.
DeviceObject::DeviceObject(ObjectIdentifier identifier, const DeviceConfig& config)
    : TableObject(identifier, config.object_name, device_properties),
      apdu_segment_timeout_ms_(config.apdu_segment_timeout_ms), object_list_{identifier} {
    using S = PropertyValue;
    store(P::SYSTEM_STATUS, S::Enumerated{0});
    store(P::VENDOR_NAME, S::CharacterString{config.vendor_name});
    store(P::VENDOR_IDENTIFIER, S::Unsigned{config.vendor_identifier});
    store(P::MODEL_NAME, S::CharacterString{config.model_name});
    store(P::FIRMWARE_REVISION, S::CharacterString{config.firmware_revision});
    store(P::APPLICATION_SOFTWARE_VERSION, S::CharacterString{config.application_software_version});
    store(P::PROTOCOL_VERSION, S::Unsigned{1});
    store(P::PROTOCOL_REVISION, S::Unsigned{22});
    store(P::MAX_APDU_LENGTH_ACCEPTED, S::Unsigned{config.max_apdu_length_accepted});
    store(P::APDU_TIMEOUT, S::Unsigned{config.apdu_timeout_ms});
    store(P::NUMBER_OF_APDU_RETRIES, S::Unsigned{config.number_of_apdu_retries});
    store(P::DATABASE_REVISION, S::Unsigned{0});
    store(P::DESCRIPTION, S::CharacterString{});
    store(P::DEVICE_ADDRESS_BINDING, S::List{});
    store(P::LAST_RESTART_REASON, S::Enumerated{0});
    store(P::DEVICE_UUID, S::OctetString{std::vector<std::uint8_t>(16, 0)});
    show_segmentation(config.segmentation_supported);
    for (const ObjectTypeEntry& entry : object_types()) {
        const std::uint32_t type = entry.type.value;
        // A type number beyond the bit field is left out, as setting its bit would write past the
        // array.
        if (type / 8 < object_types_supported_.size()) {
            // Bit 0 is the top bit of the first octet: type 10 falls in octet 1 with the mask 0x80
            // >> 2, which is 0x20. The |= keeps the types set before it in the same octet.
            object_types_supported_[type / 8] |= static_cast<std::uint8_t>(0x80u >> (type % 8));
        }
    }
}

Result<DeviceObject> DeviceObject::create(DeviceConfig config) {
    auto identifier = ObjectIdentifier::create(ObjectType::DEVICE, config.instance);
    if (!identifier) return fail(identifier.error());
    return DeviceObject(*identifier, config);
}

// Leaves out the services that need a clock when there is none, so that the device does not
// advertise them. The reserve is an upper bound, as the result may be shorter.
std::vector<ServiceSupported> DeviceObject::services_supported(bool clock_present) const {
    std::vector<ServiceSupported> services;
    services.reserve(services_.size());
    for (const OfferedService& offered : services_) {
        if (clock_present || !offered.needs_clock) services.push_back(offered.service);
    }
    return services;
}

// The four clock properties are present only while a clock gives a frame. The same four are named
// in read_computed, so a further clock property has to be added in both places.
bool DeviceObject::computed_present(const PropertySpec& spec) const {
    switch (spec.property.value) {
        case P::LOCAL_DATE.value:
        case P::LOCAL_TIME.value:
        case P::UTC_OFFSET.value:
        case P::DAYLIGHT_SAVINGS_STATUS.value:
            return clock_frame().has_value();
        default:
            return true;
    }
}

Result<PropertyValue> DeviceObject::read_computed(const PropertySpec& spec, ArrayIndex index) const {
    switch (spec.property.value) {
        case P::LOCAL_DATE.value:
        case P::LOCAL_TIME.value:
        case P::UTC_OFFSET.value:
        case P::DAYLIGHT_SAVINGS_STATUS.value: {
            // The frame is fetched again and tested here, so a read that comes without a clock
            // ends in an error and not in an empty optional being used.
            const auto frame = clock_frame();
            if (!frame) return fail(property_error(ErrorCode::UNKNOWN_PROPERTY));
            if (spec.property == P::LOCAL_DATE) return PropertyValue(frame->date());
            if (spec.property == P::LOCAL_TIME) return PropertyValue(frame->time());
            if (spec.property == P::UTC_OFFSET) return PropertyValue(PropertyValue::Signed{frame->utc_offset_minutes});
            return PropertyValue(PropertyValue::Boolean{frame->daylight_saving});
        }
        case P::OBJECT_LIST.value:
            // The list is turned into values only for the elements asked for; i counts from 0, as
            // the vector does.
            return read_array(object_list_.size(), index, [&](std::size_t i) { return PropertyValue(object_list_[i]); });
        case P::PROTOCOL_OBJECT_TYPES_SUPPORTED.value:
            return PropertyValue(bit_string_through_highest(object_types_supported_));
        case P::PROTOCOL_SERVICES_SUPPORTED.value: {
            // Bits 0 to 48: seven octets with seven unused bits.
            PropertyValue::BitString bits{7, std::vector<std::uint8_t>(7, 0)};
            // The clock is looked at on each read, so the bits of services that need it come and
            // go with it.
            for (auto service : services_supported(clock_frame().has_value())) {
                // Service 12 sets 0x80 >> 4, which is 0x08, in octet 1. Numbers above 48 are
                // skipped: 49 to 55 would fall on the unused bits and 56 would lie past the
                // seventh octet.
                if (service.value <= 48) bits.data[service.value / 8] |= static_cast<std::uint8_t>(0x80u >> (service.value % 8));
            }
            return PropertyValue(std::move(bits));
        }
        case P::ACTIVE_COV_SUBSCRIPTIONS.value: {
            ByteBuffer buffer;
            // Without a source of subscriptions the list is simply empty, so the property still
            // reads.
            const auto active = cov_subscriptions_ ? cov_subscriptions_() : std::vector<BACnetCOVSubscription>{};
            // An encoding error is passed on as it is, and the partly filled buffer is dropped
            // with it.
            if (auto encoded = encode_cov_subscription_list(buffer, active); !encoded) {
                return fail(encoded.error());
            }
            return PropertyValue(PropertyValue::ApplicationData{{buffer.span().begin(), buffer.span().end()}});
        }
        default:
            return TableObject::read_computed(spec, index);
    }
}

// Replaces stored values after construction. The segment timeout is not a parameter: it stays the
// configured one and shows again if segmentation is turned on.
void DeviceObject::set_advertised_identity_internal(std::uint32_t max_apdu_length, Segmentation segmentation,
                                                   std::uint16_t vendor_identifier, std::uint32_t apdu_timeout_ms) {
    store(P::MAX_APDU_LENGTH_ACCEPTED, PropertyValue::Unsigned{max_apdu_length});
    show_segmentation(segmentation);
    store(P::VENDOR_IDENTIFIER, PropertyValue::Unsigned{vendor_identifier});
    store(P::APDU_TIMEOUT, PropertyValue::Unsigned{apdu_timeout_ms});
}

void DeviceObject::show_segmentation(Segmentation segmentation) {
    store(P::SEGMENTATION_SUPPORTED, PropertyValue::Enumerated{segmentation.value});
    if (segmentation == Segmentation::NONE) {
        // Both properties are optional rows, so without segmentation they are taken away and not
        // shown as 0. Returning here keeps the lines below from storing them again.
        unstore(P::MAX_SEGMENTS_ACCEPTED);
        unstore(P::APDU_SEGMENT_TIMEOUT);
        return;
    }
    // A device that can only transmit segments can't take in a segmented message, hence 1; the
    // other settings that get here report 65.
    const std::uint64_t max_segments = segmentation == Segmentation::TRANSMIT ? 1 : 65;
    store(P::MAX_SEGMENTS_ACCEPTED, PropertyValue::Unsigned{max_segments});
    // Taken from the member, because the stored property may have been removed while segmentation
    // was off.
    store(P::APDU_SEGMENT_TIMEOUT, PropertyValue::Unsigned{apdu_segment_timeout_ms_});
}

}  // namespace bacnet
