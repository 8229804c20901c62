// The database of a hosted device, filled object by object before the
// server starts: every object's name and identifier must be free, and the
// Device, added last, lists itself first and then every object in the order
// they came.
#pragma once

#include "bacnet/objects/database.hpp"
#include "bacnet/objects/device.hpp"

#include <optional>
#include <vector>

namespace bacnet {

class DeviceAssembly {
public:
    /// Fails only as `DeviceObject::create` does.
    static Result<DeviceAssembly> create(DeviceConfig config);

    /// Takes `object` over when its name and its identifier are free; else
    /// leaves it with the caller and gives the refusal (OBJECT,
    /// DUPLICATE_NAME or OBJECT_IDENTIFIER_ALREADY_EXISTS), the name checked
    /// first.
    Result<void> add(ObjectPtr& object);

    /// Adds the Device with its Object_List; refused, with nothing added,
    /// when an object holds the Device's name or it was added already.
    Result<void> finish();

    /// The objects taken so far, and the Device once `finish` succeeded.
    ObjectDatabase& database() noexcept { return database_; }

private:
    explicit DeviceAssembly(DeviceObject device);
    Result<void> check_free(const BACnetObject& object) const;

    std::optional<DeviceObject> device_;
    ObjectDatabase database_;
    std::vector<ObjectIdentifier> object_list_;
};

}  // namespace bacnet
