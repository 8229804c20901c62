#include "bacnet/objects/property_table.hpp"

#include "object_test_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace bacnet {
namespace {

using P = PropertyIdentifier;
using Kind = PropertyValue::Kind;
using test::enumerated;
using test::text;
using test::unsigned_value;

constexpr auto W = PropertyMetadata::writable;
constexpr auto R = PropertyMetadata::read_only;
constexpr auto OOS = PropertyMetadata::writable_out_of_service;
constexpr auto O = PropertyMetadata::optional;
constexpr auto Q = PropertyMetadata::required;
constexpr auto G = PropertyMetadata::no_group;

constexpr PropertySpec sensor_properties[] = {
    {P::OBJECT_IDENTIFIER, Kind::ObjectIdentifier},
    {P::OBJECT_NAME, Kind::CharacterString, W},
    {P::OBJECT_TYPE, Kind::Enumerated},
    {P::PRESENT_VALUE, Kind::Real, OOS},
    {P::DESCRIPTION, Kind::CharacterString, W, PropertyShape::Scalar, O},
    {P::OUT_OF_SERVICE, Kind::Boolean, W},
    {P::RELIABILITY, Kind::Enumerated, W, PropertyShape::Scalar, O},
    {P::STATE_TEXT, Kind::CharacterString, W, PropertyShape::Array, O},
    {P::HIGH_LIMIT, Kind::Real, W, PropertyShape::Scalar, O, 1},
    {P::UNITS, Kind::Enumerated},
    {P::VALUE_SOURCE, Kind::Null, R, PropertyShape::Scalar, O, G, PropertySpec::unlisted},
    {P::PROPERTY_LIST, Kind::Enumerated, R, PropertyShape::Array, Q, G, PropertySpec::computed},
};

// A small object type described by the table above; High_Limit must not be
// negative.
class Sensor final : public TableObject {
public:
    explicit Sensor(TableOptions options = {})
        : TableObject({ObjectType::ANALOG_INPUT, 7}, "sensor", sensor_properties, options) {
        store(P::PRESENT_VALUE, PropertyValue::Real{21.5f});
        store(P::DESCRIPTION, text("hall"));
        store(P::OUT_OF_SERVICE, PropertyValue::Boolean{false});
        store(P::RELIABILITY, enumerated(0));
        store(P::STATE_TEXT, PropertyValue::List{{text("low"), text("high")}});
        store(P::HIGH_LIMIT, PropertyValue::Real{30.0f});
        store(P::UNITS, enumerated(62));
        store(P::VALUE_SOURCE, PropertyValue::Null{});
    }

protected:
    Result<void> check_value(const PropertySpec& spec, ArrayIndex, const PropertyValue& value) const override {
        if (spec.property == P::HIGH_LIMIT && value.as<PropertyValue::Real>()->value < 0) {
            return fail(property_error(ErrorCode::VALUE_OUT_OF_RANGE));
        }
        return {};
    }
};

std::vector<PropertyValue> snapshot(const Sensor& sensor) {
    std::vector<PropertyValue> values;
    for (const auto& spec : sensor.table()) values.push_back(*sensor.read_property(spec.property, std::nullopt));
    return values;
}

TEST(PropertyTable, ReadsFollowTheTable) {
    const Sensor sensor;
    struct Case {
        const char* name;
        PropertyIdentifier property;
        std::optional<std::uint32_t> index;
        Result<PropertyValue> want;
    };
    const std::vector<Case> cases = {
        {"identifier", P::OBJECT_IDENTIFIER, std::nullopt, ObjectIdentifier{ObjectType::ANALOG_INPUT, 7}},
        {"name", P::OBJECT_NAME, std::nullopt, text("sensor")},
        {"type", P::OBJECT_TYPE, std::nullopt, enumerated(0)},
        {"index ignored on a scalar", P::PRESENT_VALUE, 3, PropertyValue::Real{21.5f}},
        {"array whole", P::STATE_TEXT, std::nullopt, PropertyValue::List{{text("low"), text("high")}}},
        {"array length", P::STATE_TEXT, 0, unsigned_value(2)},
        {"array element", P::STATE_TEXT, 2, text("high")},
        {"array past the end", P::STATE_TEXT, 3, fail(test::property(ErrorCode::INVALID_ARRAY_INDEX))},
        {"unlisted but readable", P::VALUE_SOURCE, std::nullopt, PropertyValue::Null{}},
        {"not in the table", P::PRIORITY_ARRAY, std::nullopt, fail(test::property(ErrorCode::UNKNOWN_PROPERTY))},
        {"property list", P::PROPERTY_LIST, std::nullopt,
         PropertyValue::List{{enumerated(85), enumerated(28), enumerated(81), enumerated(103), enumerated(110),
                              enumerated(45), enumerated(117)}}},
        {"property list length", P::PROPERTY_LIST, 0, unsigned_value(7)},
        {"property list past the end", P::PROPERTY_LIST, 8, fail(test::property(ErrorCode::INVALID_ARRAY_INDEX))},
    };
    for (const auto& c : cases) EXPECT_EQ(sensor.read_property(c.property, c.index), c.want) << c.name;
}

TEST(PropertyTable, WritesAreCheckedByAccessPriorityIndexKindThenRange) {
    struct Case {
        const char* name;
        PropertyIdentifier property;
        std::optional<std::uint32_t> index;
        PropertyValue value;
        std::optional<std::uint8_t> priority;
        std::optional<ErrorCode> refusal;
    };
    const auto real = [](float v) { return PropertyValue(PropertyValue::Real{v}); };
    const std::vector<Case> cases = {
        {"not in the table", P::PRIORITY_ARRAY, std::nullopt, real(1), std::nullopt, ErrorCode::WRITE_ACCESS_DENIED},
        {"read-only", P::UNITS, std::nullopt, enumerated(1), std::nullopt, ErrorCode::WRITE_ACCESS_DENIED},
        {"read-only, wrong kind", P::OBJECT_TYPE, std::nullopt, text("x"), std::nullopt, ErrorCode::WRITE_ACCESS_DENIED},
        {"writable only out of service", P::PRESENT_VALUE, std::nullopt, real(1), std::nullopt,
         ErrorCode::WRITE_ACCESS_DENIED},
        {"priority 0 before the kind", P::DESCRIPTION, std::nullopt, unsigned_value(5), 0,
         ErrorCode::VALUE_OUT_OF_RANGE},
        {"priority 17", P::DESCRIPTION, std::nullopt, text("x"), 17, ErrorCode::VALUE_OUT_OF_RANGE},
        {"wrong kind", P::DESCRIPTION, std::nullopt, unsigned_value(5), std::nullopt, ErrorCode::INVALID_DATA_TYPE},
        {"no conversion between kinds", P::HIGH_LIMIT, std::nullopt, PropertyValue::Double{1.0}, std::nullopt,
         ErrorCode::INVALID_DATA_TYPE},
        {"empty name", P::OBJECT_NAME, std::nullopt, text(""), std::nullopt, ErrorCode::VALUE_OUT_OF_RANGE},
        {"reliability 11", P::RELIABILITY, std::nullopt, enumerated(11), std::nullopt, ErrorCode::VALUE_OUT_OF_RANGE},
        {"reliability 26", P::RELIABILITY, std::nullopt, enumerated(26), std::nullopt, ErrorCode::VALUE_OUT_OF_RANGE},
        {"reliability 63", P::RELIABILITY, std::nullopt, enumerated(63), std::nullopt, ErrorCode::VALUE_OUT_OF_RANGE},
        {"reliability 65536", P::RELIABILITY, std::nullopt, enumerated(65536), std::nullopt,
         ErrorCode::VALUE_OUT_OF_RANGE},
        {"type's own range", P::HIGH_LIMIT, std::nullopt, real(-1), std::nullopt, ErrorCode::VALUE_OUT_OF_RANGE},
        {"array index 0", P::STATE_TEXT, 0, unsigned_value(1), std::nullopt, ErrorCode::INVALID_ARRAY_INDEX},
        {"array index past the end", P::STATE_TEXT, 3, text("x"), std::nullopt, ErrorCode::INVALID_ARRAY_INDEX},
        {"array element of the wrong kind", P::STATE_TEXT, 1, unsigned_value(1), std::nullopt,
         ErrorCode::INVALID_DATA_TYPE},
        {"whole array not a list", P::STATE_TEXT, std::nullopt, text("x"), std::nullopt, ErrorCode::INVALID_DATA_TYPE},
        {"whole array with a wrong element", P::STATE_TEXT, std::nullopt,
         PropertyValue::List{{text("a"), unsigned_value(1)}}, std::nullopt, ErrorCode::INVALID_DATA_TYPE},
        {"description", P::DESCRIPTION, std::nullopt, text(""), std::nullopt, std::nullopt},
        {"description at priority 16", P::DESCRIPTION, std::nullopt, text("x"), 16, std::nullopt},
        {"index ignored on a scalar", P::DESCRIPTION, 4, text("x"), std::nullopt, std::nullopt},
        {"reliability 25", P::RELIABILITY, std::nullopt, enumerated(25), std::nullopt, std::nullopt},
        {"reliability 64", P::RELIABILITY, std::nullopt, enumerated(64), std::nullopt, std::nullopt},
        {"reliability 65535", P::RELIABILITY, std::nullopt, enumerated(65535), std::nullopt, std::nullopt},
        {"array element", P::STATE_TEXT, 2, text("up"), std::nullopt, std::nullopt},
        {"whole array", P::STATE_TEXT, std::nullopt, PropertyValue::List{{text("a")}}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        Sensor sensor;
        const auto before = snapshot(sensor);
        const auto result = sensor.write_property(c.property, c.index, c.value, c.priority);
        if (c.refusal) {
            EXPECT_TRUE(test::fails_with(result, test::property(*c.refusal))) << c.name;
            EXPECT_EQ(snapshot(sensor), before) << c.name << ": a refused write changed the object";
        } else {
            ASSERT_TRUE(result) << c.name << ": " << to_debug(result.error());
            const auto read = sensor.read_property(c.property, c.index);
            EXPECT_EQ(read, c.value) << c.name;
        }
    }
}

TEST(PropertyTable, OutOfServiceOpensItsRows) {
    Sensor sensor;
    ASSERT_TRUE(sensor.write_property(P::OUT_OF_SERVICE, std::nullopt, PropertyValue::Boolean{true}, std::nullopt));
    ASSERT_TRUE(sensor.write_property(P::PRESENT_VALUE, std::nullopt, PropertyValue::Real{5.0f}, std::nullopt));
    EXPECT_EQ(sensor.read_property(P::PRESENT_VALUE, std::nullopt), PropertyValue(PropertyValue::Real{5.0f}));
}

TEST(PropertyTable, IndexOnAScalarCanBeRefused) {
    Sensor sensor({.scalar_index = ScalarIndexRule::Refuse});
    EXPECT_TRUE(test::fails_with(sensor.write_property(P::DESCRIPTION, 1, text("x"), std::nullopt),
                                 test::property(ErrorCode::PROPERTY_IS_NOT_AN_ARRAY)));
    EXPECT_EQ(sensor.read_property(P::DESCRIPTION, std::nullopt), text("hall"));
}

TEST(PropertyTable, PublishedMetadataDrivesTheLists) {
    const Sensor plain;
    EXPECT_TRUE(plain.property_metadata().empty());
    EXPECT_EQ(plain.property_list().back(), P::PROPERTY_LIST);
    EXPECT_EQ(plain.required_properties().size(), 4u);

    const Sensor published({.publish_metadata = true});
    const auto rows = published.property_metadata();
    ASSERT_EQ(rows.size(), 11u);  // Value_Source is not listed
    EXPECT_EQ(rows[3], (PropertyMetadata{P::PRESENT_VALUE, G, Q, OOS}));
    EXPECT_EQ(rows[8], (PropertyMetadata{P::HIGH_LIMIT, 1, O, W}));
    EXPECT_EQ(published.property_list(), property_list_from_metadata(rows));
    EXPECT_EQ(published.required_properties(),
              (std::vector<PropertyIdentifier>{P::OBJECT_IDENTIFIER, P::OBJECT_NAME, P::OBJECT_TYPE, P::PRESENT_VALUE,
                                               P::OUT_OF_SERVICE, P::UNITS, P::PROPERTY_LIST}));
    // Property_List reads the same either way.
    EXPECT_EQ(published.read_property(P::PROPERTY_LIST, std::nullopt), plain.read_property(P::PROPERTY_LIST, std::nullopt));
}

TEST(PropertyMetadata, ListsAndWritability) {
    const PropertyMetadata rows[] = {
        {P::OBJECT_IDENTIFIER, G, 0, R}, {P::PRESENT_VALUE, G, 1, R},   {P::PRESENT_VALUE, G, 1, OOS},
        {P::DESCRIPTION, G, O, W},       {P::PROPERTY_LIST, G, 0, R},
    };
    EXPECT_EQ(property_list_from_metadata(rows),
              (std::vector<PropertyIdentifier>{P::OBJECT_IDENTIFIER, P::PRESENT_VALUE, P::PRESENT_VALUE, P::DESCRIPTION}));
    // Conformance 1 counts as required.
    EXPECT_EQ(required_properties_from_metadata(rows),
              (std::vector<PropertyIdentifier>{P::OBJECT_IDENTIFIER, P::PRESENT_VALUE, P::PRESENT_VALUE,
                                               P::PROPERTY_LIST}));
    EXPECT_TRUE(is_writable_in_metadata(rows, P::PRESENT_VALUE));
    EXPECT_TRUE(is_writable_in_metadata(rows, P::DESCRIPTION));
    EXPECT_FALSE(is_writable_in_metadata(rows, P::OBJECT_IDENTIFIER));
    EXPECT_FALSE(is_writable_in_metadata(rows, P::UNITS));
}

}  // namespace
}  // namespace bacnet
