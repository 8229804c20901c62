/*
 * Covers putting a device together: the assembly takes objects one at a time, and finish adds the
 * Device object last. A refusal must leave the object with the caller, and a failed finish must
 * leave no Device in the database. The tests share a helper for device instance 9 whose name can
 * be chosen to provoke a clash.
 */
#include "bacnet/objects/device_assembly.hpp"

#include "bacnet/objects/binary.hpp"
#include "object_test_support.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace bacnet::device_assembly_test {
namespace {

using test::fails_with;

ObjectPtr binary_value(std::uint32_t instance, std::string name) {
    return std::make_unique<BinaryValueObject>(*BinaryValueObject::create(instance, std::move(name)));
}

// Dereferences the result unchecked, so it is meant for configurations that create accepts.
DeviceAssembly assembly(std::string device_name = "dev") {
    DeviceConfig config;
    config.instance = 9;
    config.object_name = std::move(device_name);
    return std::move(*DeviceAssembly::create(std::move(config)));
}

const ObjectIdentifier device_9{ObjectType::DEVICE, 9};
const Error duplicate_name = object_error(ErrorCode::DUPLICATE_NAME);
const Error identifier_taken = object_error(ErrorCode::OBJECT_IDENTIFIER_ALREADY_EXISTS);

TEST(DeviceAssembly, TheDeviceListsItselfThenTheObjectsInOrder) {
    DeviceAssembly device = assembly();
    // The instances are out of numeric order, so the expected 5, 2, 7 shows order of addition and
    // not sorting.
    for (std::uint32_t instance : {5u, 2u, 7u}) {
        ObjectPtr object = binary_value(instance, "bv" + std::to_string(instance));
        ASSERT_TRUE(device.add(object).has_value());
        EXPECT_EQ(object, nullptr);  // taken over
    }
    ASSERT_TRUE(device.finish().has_value());
    const auto* made = dynamic_cast<const DeviceObject*>(device.database().get(device_9));
    ASSERT_NE(made, nullptr);
    const ObjectIdentifier bv{ObjectType::BINARY_VALUE, 0};
    EXPECT_EQ(made->object_list(), (std::vector<ObjectIdentifier>{device_9, {bv.object_type, 5}, {bv.object_type, 2},
                                                                  {bv.object_type, 7}}));
    EXPECT_EQ(device.database().size(), 4u);
    EXPECT_TRUE(fails_with(device.finish(), identifier_taken));  // only once
}

TEST(DeviceAssembly, ARefusedObjectStaysWithTheCaller) {
    DeviceAssembly device = assembly("taken");
    ObjectPtr first = binary_value(1, "same");
    ASSERT_TRUE(device.add(first).has_value());
    // Each case breaks one rule: the first has a free identifier and a held name, the second a
    // free name and a present identifier. The expected error therefore tells which check refused
    // it.
    struct Case {
        const char* what;
        ObjectPtr object;
        Error refusal;
    } cases[] = {{"name held by another", binary_value(2, "same"), duplicate_name},
                 {"identifier present", binary_value(1, "other"), identifier_taken}};
    for (Case& c : cases) {
        EXPECT_TRUE(fails_with(device.add(c.object), c.refusal)) << c.what;
        // add takes the pointer by reference and empties it on success, so after a refusal the
        // caller still owns the object.
        EXPECT_NE(c.object, nullptr) << c.what;
    }
    // The Device's own name is checked as it is added last.
    ObjectPtr named_like_device = binary_value(3, "taken");
    // Accepted here, because the Device is not yet in the database to hold the name. The clash
    // appears at finish, and the two objects added earlier stay.
    ASSERT_TRUE(device.add(named_like_device).has_value());
    EXPECT_TRUE(fails_with(device.finish(), duplicate_name));
    EXPECT_EQ(device.database().get(device_9), nullptr);
    EXPECT_EQ(device.database().size(), 2u);
}

TEST(DeviceAssembly, RefusesTheDevicesOwnRefusal) {
    DeviceConfig config;
    config.instance = ObjectIdentifier::max_instance + 1;
    EXPECT_FALSE(DeviceAssembly::create(config).has_value());
}

}  // namespace
}  // namespace bacnet::device_assembly_test
