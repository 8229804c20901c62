/*
 * Tests what the object model answers when a type adds nothing of its own: default writability,
 * which properties are arrays, which ones may be watched for changes, and the replies of optional
 * operations. The first tests ask free functions that take an object type and a property, without
 * building an object. The later ones use the shared PlainObject, and two small token types show
 * how a rollback token finds its way back to its own type.
 */
#include "bacnet/objects/object.hpp"

#include "bacnet/objects/application_input.hpp"
#include "bacnet/objects/evaluated_enrollment.hpp"
#include "bacnet/objects/event_reporter.hpp"
#include "bacnet/objects/file.hpp"
#include "bacnet/objects/reliability.hpp"
#include "object_test_support.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace bacnet::object_test {
namespace {

using P = PropertyIdentifier;
using T = ObjectType;

TEST(ObjectDefaults, HistoricalWritability) {
    struct Case {
        ObjectType type;
        PropertyIdentifier property;
        bool writable;
    };
    // Present_Value is refused for the three input types and allowed for the other types tried,
    // including two given as bare numbers. Name, description, Out_Of_Service and COV_Increment are
    // writable by default, Units and Reliability are not.
    const std::vector<Case> cases = {
        {T::ANALOG_INPUT, P::PRESENT_VALUE, false},     {T::BINARY_INPUT, P::PRESENT_VALUE, false},
        {T::MULTI_STATE_INPUT, P::PRESENT_VALUE, false}, {T::ANALOG_OUTPUT, P::PRESENT_VALUE, true},
        {T::CALENDAR, P::PRESENT_VALUE, true},           {ObjectType{14}, P::PRESENT_VALUE, true},
        {ObjectType{60}, P::PRESENT_VALUE, true},        {T::ANALOG_VALUE, P::UNITS, false},
        {T::DEVICE, P::UNITS, false},                    {T::ANALOG_INPUT, P::OBJECT_NAME, true},
        {T::DEVICE, P::DESCRIPTION, true},               {T::BINARY_INPUT, P::OUT_OF_SERVICE, true},
        {T::ANALOG_INPUT, P::COV_INCREMENT, true},       {T::ANALOG_INPUT, P::RELIABILITY, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(historical_writable_default(c.type, c.property), c.writable)
            << to_debug(c.type) << " " << to_debug(c.property);
    }
}

TEST(ObjectDefaults, ArrayPropertiesDependOnTheType) {
    struct Case {
        ObjectType type;
        PropertyIdentifier property;
        bool array;
    };
    // The same property can be an array in one type and not in another, so the type always has to
    // be passed along. Present_Value is an array in a Global Group but not in a Group, and
    // Alarm_Values in a Bitstring Value but not in a Multi-state Input.
    const std::vector<Case> cases = {
        {T::DEVICE, P::OBJECT_LIST, true},
        {T::ANALOG_VALUE, P::PRIORITY_ARRAY, true},
        {T::ANALOG_VALUE, P::PROPERTY_LIST, true},
        {T::GLOBAL_GROUP, P::PRESENT_VALUE, true},
        {T::GROUP, P::PRESENT_VALUE, false},
        {T::BITSTRING_VALUE, P::ALARM_VALUES, true},
        {T::CHARACTERSTRING_VALUE, P::FAULT_VALUES, true},
        {T::MULTI_STATE_INPUT, P::ALARM_VALUES, false},
        {T::CHANNEL, P::LIST_OF_OBJECT_PROPERTY_REFERENCES, true},
        {T::LOOP, P::LIST_OF_OBJECT_PROPERTY_REFERENCES, false},
        {T::ANALOG_INPUT, P::DESCRIPTION, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_standard_array_property(c.type, c.property), c.array)
            << to_debug(c.type) << " " << to_debug(c.property);
    }
}

TEST(ObjectDefaults, CovPropertiesOfLifeSafetyTypesAreLimited) {
    // Tracking_Value counts for a point but not for a zone. Description is refused for a point
    // while an Analog Input accepts it, so the limit belongs to the life safety types.
    EXPECT_TRUE(standard_supports_cov_property(T::LIFE_SAFETY_POINT, P::TRACKING_VALUE));
    EXPECT_FALSE(standard_supports_cov_property(T::LIFE_SAFETY_ZONE, P::TRACKING_VALUE));
    EXPECT_TRUE(standard_supports_cov_property(T::LIFE_SAFETY_ZONE, P::SILENCED));
    EXPECT_FALSE(standard_supports_cov_property(T::LIFE_SAFETY_POINT, P::DESCRIPTION));
    EXPECT_TRUE(standard_supports_cov_property(T::ANALOG_INPUT, P::DESCRIPTION));
}

TEST(ObjectDefaults, TypeWithoutMetadataAnswersTheUniversalFour) {
    const test::PlainObject object({T::ANALOG_VALUE, 1}, "plain");
    // The table inside PlainObject isn't published as metadata, so the list below can't come from
    // published rows.
    EXPECT_TRUE(object.property_metadata().empty());
    EXPECT_EQ(object.required_properties(),
              (std::vector<PropertyIdentifier>{P::OBJECT_IDENTIFIER, P::OBJECT_NAME, P::OBJECT_TYPE, P::PROPERTY_LIST}));
}

TEST(ObjectDefaults, UnsupportedOperationsRefuseWithTheirOwnErrors) {
    test::PlainObject object({T::ANALOG_VALUE, 1}, "plain");
    // No token is made even though Object_Name is writable in this object's table. Code that
    // captures before a write has to expect null.
    EXPECT_EQ(object.capture_write_property_rollback(P::OBJECT_NAME, std::nullopt), nullptr);
    // Asking for an interface the object doesn't implement gives null instead of an error, so each
    // caller must test the pointer before using it.
    EXPECT_EQ(object.as<CovReporter>(), nullptr);
    EXPECT_EQ(object.as<FileStorage>(), nullptr);
    EXPECT_EQ(object.as<EventReporter>(), nullptr);
    EXPECT_EQ(object.as<EvaluatedEnrollment>(), nullptr);
    EXPECT_EQ(object.as<ApplicationInput>(), nullptr);
    EXPECT_EQ(object.as<ReliabilityInput>(), nullptr);
    EXPECT_EQ(object.as<ReliabilityEvaluated>(), nullptr);
    EXPECT_EQ(object.as<TimedOperations>(), nullptr);
}

// The token passes itself as the template argument and so gets a base class of its own. It carries
// the state that a restore would need.
struct NameRollback final : WritePropertyRollbackOf<NameRollback> {
    std::string name;
};
// Holds no data. It serves as the foreign token that must be turned away.
struct OtherRollback final : WritePropertyRollbackOf<OtherRollback> {};

TEST(WritePropertyRollback, RecoversOnlyItsOwnTokenType) {
    auto own = std::make_unique<NameRollback>();
    own->name = "before";
    // The downcast takes ownership of the token and hands it back as a pointer inside a Result,
    // hence the double dereference below.
    auto recovered = WritePropertyRollback::downcast<NameRollback>(std::move(own));
    ASSERT_TRUE(recovered);
    EXPECT_EQ((*recovered)->name, "before");

    const auto foreign = WritePropertyRollback::downcast<NameRollback>(std::make_unique<OtherRollback>());
    EXPECT_TRUE(test::fails_with(foreign, Error::encoding("object received an incompatible write rollback token")));

    test::PlainObject object({T::ANALOG_VALUE, 1}, "plain");
    // The object refuses with a message of its own, different from that of the failed downcast
    // above, and its name must stay as it was.
    EXPECT_TRUE(test::fails_with(object.restore_write_property_rollback(std::make_unique<OtherRollback>()),
                                 Error::encoding("object does not support this write rollback token")));
    EXPECT_EQ(object.object_name(), "plain");
}

}  // namespace
}  // namespace bacnet::object_test
