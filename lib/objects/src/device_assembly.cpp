/*
 * Builds an object database in which the device object carries a list of the identifiers added
 * through add. The list starts with the device's own identifier, and add appends to it only after
 * the database has accepted the object. Call finish after the last add: it copies the list into
 * the device as it stands, then moves the device into the database.
 */
#include "bacnet/objects/device_assembly.hpp"

#include <memory>
#include <utility>

namespace bacnet {

Result<DeviceAssembly> DeviceAssembly::create(DeviceConfig config) {
    auto device = DeviceObject::create(std::move(config));
    if (!device) return fail(std::move(device.error()));
    return DeviceAssembly(std::move(*device));
}

DeviceAssembly::DeviceAssembly(DeviceObject device) : device_(std::move(device)) {
    object_list_.push_back(device_->object_identifier());
}

Result<void> DeviceAssembly::check_free(const BACnetObject& object) const {
    const ObjectIdentifier identifier = object.object_identifier();
    if (auto available = database_.check_name_available(identifier, object.object_name()); !available) {
        return available;
    }
    if (database_.get(identifier) != nullptr) return fail(object_error(ErrorCode::OBJECT_IDENTIFIER_ALREADY_EXISTS));
    return {};
}

Result<void> DeviceAssembly::add(ObjectPtr& object) {
    if (auto free = check_free(*object); !free) return free;
    // Read before the move below, after which object may be empty.
    const ObjectIdentifier identifier = object->object_identifier();
    if (auto added = database_.add(std::move(object)); !added) return added;
    object_list_.push_back(identifier);
    return {};
}

Result<void> DeviceAssembly::finish() {
    if (!device_) return fail(object_error(ErrorCode::OBJECT_IDENTIFIER_ALREADY_EXISTS));
    if (auto free = check_free(*device_); !free) return free;
    device_->set_object_list(object_list_);
    if (auto added = database_.add(std::make_unique<DeviceObject>(std::move(*device_))); !added) return added;
    // The empty optional makes a second finish fail at its first check.
    device_.reset();
    return {};
}

}  // namespace bacnet
