// Who-Has over the object database: service data in, the I-Have to send
// (or nothing) out. The caller holds the database's shared lock.
#pragma once

#include "bacnet/objects/database.hpp"
#include "bacnet/services/who_has.hpp"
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

}  // namespace bacnet
