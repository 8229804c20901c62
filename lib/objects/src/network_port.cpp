/*
 * Implements an object that describes one network port as a table of properties, with TableObject
 * doing the generic reading and writing. The constructor fills in the stored values, and the
 * overrides here add what the table can't express: two values worked out at read time, range
 * limits, and a flag that marks settings waiting for activation. A write to one of the IP settings
 * goes through the base first and raises Changes_Pending only if it succeeded. A caller that may
 * have to undo such a write captures the flag beforehand and hands the token back to restore it.
 */
#include "bacnet/objects/network_port.hpp"

#include "bacnet/objects/common.hpp"

#include <limits>

namespace bacnet {

namespace {

using namespace table_notation;

// In the order of Property_List.
constexpr PropertySpec network_port_properties[] = {
    {P::OBJECT_IDENTIFIER, Kind::ObjectIdentifier},
    {P::OBJECT_NAME, Kind::CharacterString},
    {P::DESCRIPTION, Kind::CharacterString, W, Shape::Scalar, O},
    {P::OBJECT_TYPE, Kind::Enumerated},
    status_flags_row,
    {P::OUT_OF_SERVICE, Kind::Boolean, W},
    {P::RELIABILITY, Kind::Enumerated},
    {P::NETWORK_TYPE, Kind::Enumerated},
    {P::NETWORK_NUMBER, Kind::Unsigned, W},
    {P::MAC_ADDRESS, Kind::OctetString, W, Shape::Scalar, O},
    {P::APDU_LENGTH, Kind::Unsigned},
    {P::LINK_SPEED, Kind::Real},
    {P::CHANGES_PENDING, Kind::Boolean},
    {P::COMMAND_NP, Kind::Enumerated, W, Shape::Scalar, O},
    // Those of a BACnet/IPv4 port.
    {P::IP_ADDRESS, Kind::OctetString, W, Shape::Scalar, O},
    {P::IP_DEFAULT_GATEWAY, Kind::OctetString, W, Shape::Scalar, O},
    {P::IP_SUBNET_MASK, Kind::OctetString, W, Shape::Scalar, O},
    {P::BACNET_IP_UDP_PORT, Kind::Unsigned, W, Shape::Scalar, O},
    {P::PROTOCOL_LEVEL, Kind::Enumerated},
    // Follows Network_Number: unknown while it is 0, configured otherwise.
    {P::NETWORK_NUMBER_QUALITY, Kind::Enumerated, R, Shape::Scalar, Q, no_group, computed},
    property_list_row,
};

constexpr std::uint64_t initial_apdu_length = 1476;
constexpr std::uint8_t initial_udp_port_high = 0xBA;  // 47808
constexpr std::uint8_t initial_udp_port_low = 0xC0;
// The two octets are kept apart because the MAC address needs them singly, high octet first: 0xBA
// is 186 and 0xC0 is 192, so 186 * 256 + 192 = 47808.
constexpr std::uint64_t initial_udp_port = (initial_udp_port_high << 8) | initial_udp_port_low;
// BACnetProtocolLevel: the port carries BACnet's network layer.
constexpr std::uint32_t bacnet_application_level = 2;
// BACnetNetworkNumberQuality.
constexpr std::uint32_t quality_unknown = 0;
constexpr std::uint32_t quality_configured = 3;

// The settings whose write waits for activation.
bool is_pending_setting(PropertyIdentifier property) {
    // Network_Number and MAC_Address are writable too but are not in this set, so writing them
    // leaves Changes_Pending as it was. Both the write and the rollback capture ask this function,
    // which keeps them in agreement about which writes touch the flag.
    return property == P::IP_ADDRESS || property == P::IP_DEFAULT_GATEWAY || property == P::IP_SUBNET_MASK ||
           property == P::BACNET_IP_UDP_PORT;
}

}  // namespace

// Gives the stored properties a value before any read can happen. changes_pending and
// read_computed dereference what stored returns without a null test, so Changes_Pending must start
// as a Boolean and Network_Number as an Unsigned.
NetworkPortObject::NetworkPortObject(ObjectIdentifier identifier, std::string name, std::uint32_t network_type)
    : TableObject(identifier, std::move(name), network_port_properties) {
    store(P::DESCRIPTION, V::CharacterString{});
    store(P::OUT_OF_SERVICE, V::Boolean{false});
    store(P::RELIABILITY, V::Enumerated{Reliability::NO_FAULT_DETECTED.value});
    store(P::NETWORK_TYPE, V::Enumerated{network_type});
    // Zero makes Network_Number_Quality read as unknown until a number is written.
    store(P::NETWORK_NUMBER, V::Unsigned{0});
    // The port's BACnet/IPv4 address: its IP address and UDP port, six octets.
    store(P::MAC_ADDRESS, V::OctetString{{0, 0, 0, 0, initial_udp_port_high, initial_udp_port_low}});
    store(P::APDU_LENGTH, V::Unsigned{initial_apdu_length});
    store(P::LINK_SPEED, V::Real{0.0f});
    store(P::CHANGES_PENDING, V::Boolean{false});
    store(P::COMMAND_NP, V::Enumerated{0});
    store(P::IP_ADDRESS, V::OctetString{{0, 0, 0, 0}});
    store(P::IP_DEFAULT_GATEWAY, V::OctetString{{0, 0, 0, 0}});
    store(P::IP_SUBNET_MASK, V::OctetString{{255, 255, 255, 0}});
    store(P::BACNET_IP_UDP_PORT, V::Unsigned{initial_udp_port});
    store(P::PROTOCOL_LEVEL, V::Enumerated{bacnet_application_level});
}

// Construction itself can't report an error, so the identifier is built first and its error is
// passed on when the instance is refused.
Result<NetworkPortObject> NetworkPortObject::create(std::uint32_t instance, std::string name,
                                                    std::uint32_t network_type) {
    auto identifier = ObjectIdentifier::create(ObjectType::NETWORK_PORT, instance);
    if (!identifier) return fail(identifier.error());
    return NetworkPortObject(*identifier, std::move(name), network_type);
}

bool NetworkPortObject::changes_pending() const { return stored(P::CHANGES_PENDING)->as<V::Boolean>()->value; }

Result<PropertyValue> NetworkPortObject::read_computed(const PropertySpec& spec, ArrayIndex index) const {
    if (spec.property == P::NETWORK_NUMBER_QUALITY) {
        // The quality is derived on each read and so can't drift from the number: 0 gives
        // quality_unknown, while 5 gives quality_configured.
        const bool unknown = stored(P::NETWORK_NUMBER)->as<V::Unsigned>()->value == 0;
        return V::Enumerated{unknown ? quality_unknown : quality_configured};
    }
    if (spec.property != P::STATUS_FLAGS) return TableObject::read_computed(spec, index);
    return passive_status_flags(overridden_);
}

// Limits two Unsigned properties to 16 bits, so 65535 passes and 65536 gives VALUE_OUT_OF_RANGE.
// Other properties return early, before the value is looked at as an Unsigned. The dereference has
// no null test, so for these two the kind must have been checked before this is called.
Result<void> NetworkPortObject::check_value(const PropertySpec& spec, ArrayIndex index,
                                            const PropertyValue& value) const {
    (void)index;
    std::uint64_t most = 0;
    switch (spec.property.value) {
        case P::NETWORK_NUMBER.value:
            most = std::numeric_limits<std::uint16_t>::max();
            break;
        case P::BACNET_IP_UDP_PORT.value:
            most = std::numeric_limits<std::uint16_t>::max();
            break;
        default:
            return {};
    }
    if (value.as<V::Unsigned>()->value > most) return fail(property_error(ErrorCode::VALUE_OUT_OF_RANGE));
    return {};
}

Result<void> NetworkPortObject::write_property(PropertyIdentifier property, ArrayIndex index, PropertyValue value,
                                               Priority priority) {
    auto written = TableObject::write_property(property, index, std::move(value), priority);
    // Tested after the base has accepted the write, so a refused value leaves the flag alone.
    // Writing a value equal to the old one still raises it, since nothing is compared.
    if (written && is_pending_setting(property)) store(P::CHANGES_PENDING, V::Boolean{true});
    return written;
}

// Must be called before the write, because the token holds the flag as it stands at this moment.
// Properties that never touch the flag need no token and get a null pointer. The token carries
// only the flag, not the setting's old value.
std::unique_ptr<WritePropertyRollback> NetworkPortObject::capture_write_property_rollback(PropertyIdentifier property,
                                                                                         ArrayIndex index) const {
    (void)index;
    if (!is_pending_setting(property)) return nullptr;
    auto token = std::make_unique<NetworkPortWriteRollback>();
    token->changes_pending = changes_pending();
    return token;
}

Result<void> NetworkPortObject::restore_write_property_rollback(std::unique_ptr<WritePropertyRollback> token) {
    auto rollback = WritePropertyRollback::downcast<NetworkPortWriteRollback>(std::move(token));
    if (!rollback) return fail(rollback.error());
    // Stores the flag directly, as going through write_property for a setting would raise it
    // again. If it was already true before the undone write, it stays true, so earlier pending
    // changes are not forgotten.
    store(P::CHANGES_PENDING, V::Boolean{(*rollback)->changes_pending});
    return {};
}

}  // namespace bacnet
