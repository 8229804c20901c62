// The Network Port object: the settings of a BACnet/IPv4 port published as
// properties.
//
// The object is a store: its values are neither read from nor applied to
// the datalink the server runs. MAC_Address starts as the port's six-octet
// BACnet/IPv4 address (its IP address and UDP port). A write of an IP
// setting raises Changes_Pending, which nothing but a write rollback lowers
// again.
#pragma once

#include "bacnet/objects/property_table.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace bacnet {

/// Changes_Pending as it was before a write of an IP setting; the written
/// value itself is not kept.
struct NetworkPortWriteRollback final : WritePropertyRollbackOf<NetworkPortWriteRollback> {
    bool changes_pending = false;
};

class NetworkPortObject final : public TableObject {
public:
    /// Fails only for an instance above 4194303.
    static Result<NetworkPortObject> create(std::uint32_t instance, std::string name, std::uint32_t network_type);

    /// A write of IP_Address, IP_Default_Gateway, IP_Subnet_Mask or
    /// BACnet_IP_UDP_Port that is accepted sets Changes_Pending, also when
    /// the value is the same.
    Result<void> write_property(PropertyIdentifier property, ArrayIndex index, PropertyValue value,
                                Priority priority) override;

    /// A token for the four IP settings, none for any other property.
    std::unique_ptr<WritePropertyRollback> capture_write_property_rollback(PropertyIdentifier property,
                                                                          ArrayIndex index) const override;
    /// Puts Changes_Pending back.
    Result<void> restore_write_property_rollback(std::unique_ptr<WritePropertyRollback> token) override;


protected:
    Result<PropertyValue> read_computed(const PropertySpec& spec, ArrayIndex index) const override;
    /// Network_Number within 32 bits, BACnet_IP_UDP_Port within 16 bits.
    Result<void> check_value(const PropertySpec& spec, ArrayIndex index, const PropertyValue& value) const override;

private:
    NetworkPortObject(ObjectIdentifier identifier, std::string name, std::uint32_t network_type);

    bool changes_pending() const;

    bool overridden_ = false;  // nothing sets it
};

}  // namespace bacnet
