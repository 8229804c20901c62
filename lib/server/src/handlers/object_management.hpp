// Who-Has over the object database: service data in, the I-Have to send
// (or nothing) out. The caller holds the database's shared lock.
// CreateObject and DeleteObject add and remove objects for a peer; the
// caller holds the database's exclusive lock.
#pragma once

#include "bacnet/objects/database.hpp"
#include "handlers/element_refusal.hpp"
#include "bacnet/services/who_has.hpp"
#include "bacnet/types/bytes.hpp"
#include "bacnet/types/enumerations.hpp"
#include "bacnet/types/error.hpp"

#include <cstdint>
#include <optional>
#include <span>

namespace bacnet {

/// The I-Have of `device_type` `device_instance` for this Who-Has; absent
/// when the instance is outside both limits or no object matches. An object
/// name must match octet for octet. Fails only when the request does not
/// decode.
Result<std::optional<IHaveRequest>> handle_who_has(const ObjectDatabase& database,
                                                   std::span<const std::uint8_t> service_data,
                                                   ObjectType device_type, std::uint32_t device_instance);

/// Creates an object of one of the eight creatable input, output and value
/// types (not Analog Value), named "ObjectType::TYPE-instance", applies the
/// initial values in order and writes its identifier into `ack`. A refusal
/// leaves the database as it was; a refused initial value is named by its
/// 1-based position. The Device objects' Object_List gains it.
ElementResult handle_create_object(ObjectDatabase& database, std::span<const std::uint8_t> service_data,
                                   ByteBuffer& ack);

/// Removes any object but the Device and Network Port objects, and drops it
/// from the Device objects' Object_List.
Result<void> handle_delete_object(ObjectDatabase& database, std::span<const std::uint8_t> service_data);

}  // namespace bacnet
