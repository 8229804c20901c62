// ReadProperty, ReadPropertyMultiple and WriteProperty over the object
// database: service request octets in, acknowledgement octets or a BACnet
// error out. The caller holds the database lock (shared for the reads,
// exclusive for the write) and turns errors into reply PDUs.
#pragma once

#include "bacnet/encoding/references.hpp"
#include "bacnet/objects/database.hpp"
#include "bacnet/types/bytes.hpp"
#include "bacnet/types/error.hpp"
#include "bacnet/types/object_identifier.hpp"
#include "bacnet/types/property_value.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace bacnet {

/// The Device instance that stands for "this device" in reads.
inline constexpr std::uint32_t device_wildcard_instance = 4194303;

/// An array index given with `property`: none of the object's properties is
/// (PROPERTY, UNKNOWN_PROPERTY), as without an index, and one that is no
/// array (PROPERTY, PROPERTY_IS_NOT_AN_ARRAY).
Result<void> check_array_index(const BACnetObject& object, PropertyIdentifier property,
                               std::optional<std::uint32_t> index);

/// On success `ack` holds the encoded ReadProperty-ACK.
Result<void> handle_read_property(const ObjectDatabase& database, std::span<const std::uint8_t> request,
                                  ByteBuffer& ack);
/// On success `ack` holds the encoded ReadPropertyMultiple-ACK; only a
/// request that does not decode fails as a whole.
Result<void> handle_read_property_multiple(const ObjectDatabase& database, std::span<const std::uint8_t> request,
                                           ByteBuffer& ack);
/// The written object's identifier.
Result<ObjectIdentifier> handle_write_property(ObjectDatabase& database, std::span<const std::uint8_t> request);

/// The outcome of WritePropertyMultiple. The written objects appear once
/// each, in the order of their first successful write; writes before a
/// failure stay in force.
struct WritePropertyMultipleSuccess {
    std::vector<ObjectIdentifier> written;
};
struct WritePropertyMultipleRejected {
    RejectReason reason = RejectReason::OTHER;
};
struct WritePropertyMultipleFailed {
    std::vector<ObjectIdentifier> written;
    Error error;
    BACnetObjectPropertyReference reference;
};
using WritePropertyMultipleOutcome =
    std::variant<WritePropertyMultipleSuccess, WritePropertyMultipleRejected, WritePropertyMultipleFailed>;

/// Called with each object just before it is written, while the database is
/// still as it was (change-of-value snapshots hook in here).
using CaptureBeforeWrite = std::function<void(const ObjectDatabase&, ObjectIdentifier)>;

/// Reads the request one property value at a time and writes as it goes.
WritePropertyMultipleOutcome handle_write_property_multiple_detailed(ObjectDatabase& database,
                                                                      std::span<const std::uint8_t> request,
                                                                      const CaptureBeforeWrite& capture_before_write = {});

/// The one write of every writer (the write services, CreateObject's initial
/// values, the host's local writes): an Object_Name written as text must be
/// free beforehand, a property the object does not have is refused as
/// (PROPERTY, UNKNOWN_PROPERTY), and the name index follows a successful
/// write.
Result<void> write_property_keeping_names(ObjectDatabase& database, ObjectIdentifier identifier,
                                          PropertyIdentifier property, std::optional<std::uint32_t> index,
                                          PropertyValue value, std::optional<std::uint8_t> priority);

/// The value a write carries, as the property needs it decoded.
Result<PropertyValue> decode_write_property_value(PropertyIdentifier property, std::optional<std::uint32_t> index,
                                                  std::span<const std::uint8_t> octets);

}  // namespace bacnet
