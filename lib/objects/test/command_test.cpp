/*
 * Checks a command object only through its public property interface: what a new one reads, which
 * writes it takes and which it refuses. The tests build their own object through one helper, so no
 * state passes between them. A second helper turns the object into a vector of values in
 * property-list order. Comparing two such snapshots shows that a write touched nothing beyond the
 * property it named.
 */
#include "bacnet/objects/command.hpp"

#include "object_test_support.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace bacnet::command_test {
namespace {

using P = PropertyIdentifier;
using V = PropertyValue;
using test::enumerated;
using test::fails_with;
using test::property;
using test::text;
using test::unsigned_value;

CommandObject make_command() {
    auto command = CommandObject::create(7, "scene");
    EXPECT_TRUE(command);
    return std::move(*command);
}

// Position i of the result belongs to position i of property_list(), and callers index into it on
// that basis. A failed read adds a Null instead of being skipped, so later values keep their
// positions.
std::vector<PropertyValue> read_all(const CommandObject& command) {
    std::vector<PropertyValue> values;
    for (auto id : command.property_list()) {
        auto value = command.read_property(id, {});
        EXPECT_TRUE(value) << to_debug(id);
        values.push_back(value ? *value : V::Null{});
    }
    return values;
}

TEST(CommandObject, FreshCommandReadsItsCreationValues) {
    const CommandObject command = make_command();
    const std::vector<PropertyIdentifier> listed = {
        P::OBJECT_IDENTIFIER, P::OBJECT_NAME,  P::DESCRIPTION,    P::OBJECT_TYPE, P::PRESENT_VALUE, P::IN_PROCESS,
        P::ALL_WRITES_SUCCESSFUL, P::ACTION, P::STATUS_FLAGS, P::RELIABILITY};
    EXPECT_EQ(command.property_list(), listed);
    // PROPERTY_LIST is required here yet absent from the list above, since the list does not name
    // itself. DESCRIPTION, STATUS_FLAGS and RELIABILITY are the reverse: listed but not required.
    EXPECT_EQ(command.required_properties(),
              (std::vector<PropertyIdentifier>{P::OBJECT_IDENTIFIER, P::OBJECT_NAME, P::OBJECT_TYPE, P::PRESENT_VALUE,
                                               P::IN_PROCESS, P::ALL_WRITES_SUCCESSFUL, P::ACTION,
                                               P::PROPERTY_LIST}));
    // Matched to the listed order by position, so enumerated(7) is the object type; its equality
    // with instance number 7 is a coincidence.
    const std::vector<PropertyValue> values = {ObjectIdentifier{ObjectType::COMMAND, 7},
                                               text("scene"),
                                               text(""),
                                               enumerated(7),
                                               unsigned_value(0),
                                               V::Boolean{false},
                                               V::Boolean{true},
                                               V::List{},
                                               V::BitString{4, {0x00}},
                                               enumerated(0)};
    EXPECT_EQ(read_all(command), values);
    // Index 0 of an array property reads its element count. With no actions that is 0, so index 1
    // is already past the end.
    EXPECT_EQ(command.read_property(P::ACTION, 0u), Result<PropertyValue>(unsigned_value(0)));
    EXPECT_TRUE(fails_with(command.read_property(P::ACTION, 1u), property(ErrorCode::INVALID_ARRAY_INDEX)));
    // The standard's Command has no Event_State and no Out_Of_Service.
    for (const auto absent : {P::EVENT_STATE, P::OUT_OF_SERVICE}) {
        EXPECT_TRUE(fails_with(command.read_property(absent, {}), property(ErrorCode::UNKNOWN_PROPERTY)));
    }
}

TEST(CommandObject, PresentValueIsStoredAndRunsNothing) {
    CommandObject command = make_command();
    auto before = read_all(command);
    ASSERT_TRUE(command.write_property(P::PRESENT_VALUE, {}, unsigned_value(5), {}));
    // PRESENT_VALUE is fifth in the property list, hence index 4. Changing just that entry means
    // the next comparison also proves that IN_PROCESS stayed false and ALL_WRITES_SUCCESSFUL
    // stayed true.
    before[4] = unsigned_value(5);
    EXPECT_EQ(read_all(command), before);
    ASSERT_TRUE(command.write_property(P::PRESENT_VALUE, {}, unsigned_value(UINT64_MAX), 16));
    EXPECT_EQ(command.read_property(P::PRESENT_VALUE, {}), Result<PropertyValue>(unsigned_value(UINT64_MAX)));
}

TEST(CommandObject, RefusedWritesLeaveTheCommandUnchanged) {
    struct Case {
        PropertyIdentifier property;
        PropertyValue value;
        ErrorCode code;
    };
    // The value's type counts, not just its number: enumerated(5) is refused although unsigned 5
    // is accepted elsewhere. Null is refused too, because there is no priority slot to relinquish.
    // OUT_OF_SERVICE is unknown when read but answers WRITE_ACCESS_DENIED when written.
    const Case cases[] = {
        {P::PRESENT_VALUE, enumerated(5), ErrorCode::INVALID_DATA_TYPE},
        {P::PRESENT_VALUE, V::Null{}, ErrorCode::INVALID_DATA_TYPE},
        {P::IN_PROCESS, V::Boolean{true}, ErrorCode::WRITE_ACCESS_DENIED},
        {P::ALL_WRITES_SUCCESSFUL, V::Boolean{false}, ErrorCode::WRITE_ACCESS_DENIED},
        {P::ACTION, V::List{}, ErrorCode::WRITE_ACCESS_DENIED},
        {P::RELIABILITY, enumerated(1), ErrorCode::WRITE_ACCESS_DENIED},
        {P::OBJECT_NAME, text("x"), ErrorCode::WRITE_ACCESS_DENIED},
        {P::DESCRIPTION, V::Boolean{true}, ErrorCode::INVALID_DATA_TYPE},
        {P::OUT_OF_SERVICE, V::Boolean{true}, ErrorCode::WRITE_ACCESS_DENIED},
    };
    CommandObject command = make_command();
    const auto before = read_all(command);
    for (const auto& c : cases) {
        EXPECT_TRUE(fails_with(command.write_property(c.property, {}, c.value, {}), property(c.code)))
            << to_debug(c.property);
    }
    // The value alone would be accepted, so the refusal comes from priority 0, which lies below
    // the valid range of 1 to 16.
    EXPECT_TRUE(fails_with(command.write_property(P::PRESENT_VALUE, {}, unsigned_value(1), 0),
                           property(ErrorCode::VALUE_OUT_OF_RANGE)));
    EXPECT_EQ(read_all(command), before);
}

TEST(CommandObject, DescriptionIsWritten) {
    CommandObject command = make_command();
    ASSERT_TRUE(command.write_property(P::DESCRIPTION, {}, text("lobby scene"), {}));
    EXPECT_EQ(command.read_property(P::DESCRIPTION, {}), Result<PropertyValue>(text("lobby scene")));
    EXPECT_TRUE(command.is_writable_property(P::PRESENT_VALUE));
    // The null result pins that this object offers no change-of-value reporting interface.
    EXPECT_EQ(command.as<CovReporter>(), nullptr);
}

}  // namespace
}  // namespace bacnet::command_test
