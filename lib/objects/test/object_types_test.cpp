/*
 * Walks the table of object types and checks that each row agrees with itself: its factory builds
 * the type it names, its lookup finds it again, and its creation and deletion rules give the
 * expected sets. The tests loop over the table itself, so a new row is checked without being added
 * here.
 */
#include "bacnet/objects/object_types.hpp"

#include "object_test_support.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace bacnet::object_types_test {
namespace {

using T = ObjectType;
using P = PropertyIdentifier;

TEST(ObjectTypes, EveryFactoryBuildsItsOwnType) {
    for (const ObjectTypeEntry& entry : object_types()) {
        if (entry.make == nullptr) continue;
        SCOPED_TRACE(entry.name);
        // 4194303 is 2^22 - 1, the largest instance that fits the 22 bits of an object identifier.
        // One more, 4194304, must be refused.
        auto object = entry.make(4194303, "Made");
        ASSERT_TRUE(object);
        EXPECT_EQ((*object)->object_identifier(), ObjectIdentifier(entry.type, 4194303));
        EXPECT_EQ((*object)->object_name(), "Made");
        EXPECT_EQ((*object)->read_property(P::OBJECT_TYPE, std::nullopt),
                  Result<PropertyValue>(test::enumerated(entry.type.value)));
        EXPECT_FALSE(entry.make(4194304, "Too high"));
    }
}

TEST(ObjectTypes, WhatPeersMayCreateAndDelete) {
    std::vector<ObjectType> creatable;
    std::vector<ObjectType> undeletable;
    for (const ObjectTypeEntry& entry : object_types()) {
        if (entry.creatable()) {
            creatable.push_back(entry.type);
            EXPECT_NE(entry.make, nullptr) << entry.name;
        }
        if (!entry.deletable()) undeletable.push_back(entry.type);
        // Addresses are compared, so the loop variable has to be a reference and the lookup must
        // return the table's own row. A type listed twice would fail here for one of its rows.
        EXPECT_EQ(find_object_type(entry.type), &entry);
    }
    // The order is that of the table, so moving rows there can break this comparison.
    EXPECT_EQ(creatable, (std::vector{T::ANALOG_INPUT, T::ANALOG_OUTPUT, T::BINARY_INPUT, T::BINARY_OUTPUT,
                                      T::BINARY_VALUE, T::MULTI_STATE_INPUT, T::MULTI_STATE_OUTPUT,
                                      T::MULTI_STATE_VALUE}));
    EXPECT_EQ(undeletable, (std::vector{T::DEVICE, T::NETWORK_PORT}));
    for (const ObjectType missing : {T::NETWORK_SECURITY, T::NOTIFICATION_FORWARDER, T::CHANNEL, T{65}, T{128}}) {
        EXPECT_EQ(find_object_type(missing), nullptr) << missing.value;
    }
}

}  // namespace
}  // namespace bacnet::object_types_test
