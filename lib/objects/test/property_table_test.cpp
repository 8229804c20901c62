/*
 * Tests objects whose behaviour is described by a table of rows, one for each property, giving its
 * kind, access, shape and further traits. Two small types, Sensor with plain values and Meter with
 * constructed ones, fill their rows in the constructor and are then read and written through the
 * public calls. A write passes a fixed series of checks, and a refused one must leave the object
 * as it was. The last tests leave objects aside and look at the productions that recognise
 * constructed values and at the functions that derive lists from metadata.
 */
#include "bacnet/objects/property_table.hpp"

#include "object_test_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace bacnet::property_table_test {
namespace {

using P = PropertyIdentifier;
using Kind = PropertyValue::Kind;
using test::enumerated;
using test::text;
using test::unsigned_value;

// Short names for the trailing fields of a row, which come in the order access, shape,
// conformance, group, flag and production.
constexpr auto W = PropertyMetadata::writable;
constexpr auto R = PropertyMetadata::read_only;
constexpr auto OOS = PropertyMetadata::writable_out_of_service;
constexpr auto O = PropertyMetadata::optional;
constexpr auto Q = PropertyMetadata::required;
constexpr auto G = PropertyMetadata::no_group;

// A row that stops after the kind is a required, read-only scalar. Units is such a row: writing it
// is refused, and it appears among the required properties below. The order of the rows is also
// the order in which Property_List reports them.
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
        // The constructor fills each row that the base class can't supply. Identifier, type and
        // name come from the constructor arguments, and Property_List is computed from the table.
        // Storing works for read-only rows such as Units as well, because the access rules apply
        // to write_property.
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
    // Runs after the kind has been checked, which is why the Real is dereferenced without a test.
    // If the base class called it earlier, a Double written to High_Limit would reach a null
    // pointer here. Zero is accepted, and -1 is refused.
    Result<void> check_value(const PropertySpec& spec, ArrayIndex, const PropertyValue& value) const override {
        if (spec.property == P::HIGH_LIMIT && value.as<PropertyValue::Real>()->value < 0) {
            return fail(property_error(ErrorCode::VALUE_OUT_OF_RANGE));
        }
        return {};
    }
};

std::vector<PropertyValue> snapshot(const Sensor& sensor) {
    std::vector<PropertyValue> values;
    // Goes through the table, not the property list, so that the unlisted Value_Source is compared
    // too. Each row must be readable as a whole, since the result is dereferenced unchecked.
    for (const auto& spec : sensor.table()) values.push_back(*sensor.read_property(spec.property, std::nullopt));
    return values;
}

TEST(PropertyTable, ReadsFollowTheTable) {
    const Sensor sensor;
    struct Case {
        const char* name;
        PropertyIdentifier property;
        std::optional<std::uint32_t> index;
        // A Result lets one column hold both expected values and expected errors.
        Result<PropertyValue> want;
    };
    // Of the twelve rows, Property_List leaves out the identifier, the name, the type, itself and
    // the unlisted Value_Source. Seven remain, from 85 for Present_Value to 117 for Units, so its
    // index 8 is the first one past the end. Index 0 gives the length of an array, while on a
    // scalar an index is ignored by default.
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
        // Empty when the write is to be accepted.
        std::optional<ErrorCode> refusal;
    };
    const auto real = [](float v) { return PropertyValue(PropertyValue::Real{v}); };
    // Several cases break two rules at once to fix the order of the checks. Text written to the
    // read-only Object_Type reports the access, not the kind. An Unsigned written to Description
    // with priority 0 reports the priority, which comes before the kind. An Unsigned written to
    // State_Text at index 0 reports the index, though the kind is wrong too: index 0 is the length
    // and can be read but not written. For Reliability, 11, 26 to 63 at its two ends, and 65536
    // are refused, while 25, 64 and 65535 pass.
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
        // Each case gets a fresh object, so an accepted write can't influence the cases after it.
        Sensor sensor;
        const auto before = snapshot(sensor);
        const auto result = sensor.write_property(c.property, c.index, c.value, c.priority);
        if (c.refusal) {
            EXPECT_TRUE(test::fails_with(result, test::property(*c.refusal))) << c.name;
            // The whole object is compared, not just the property addressed. In the array case
            // with one wrong element, the good first element must not have been stored either.
            EXPECT_EQ(snapshot(sensor), before) << c.name << ": a refused write changed the object";
        } else {
            ASSERT_TRUE(result) << c.name << ": " << to_debug(result.error());
            // Reading uses the same index as the write. For an array element this gives the
            // element alone, and for a scalar the index is ignored both times.
            const auto read = sensor.read_property(c.property, c.index);
            EXPECT_EQ(read, c.value) << c.name;
        }
    }
}

TEST(PropertyTable, OutOfServiceOpensItsRows) {
    Sensor sensor;
    // This write has to come first. While Out_Of_Service is false, the same write to Present_Value
    // is refused, as the cases above show.
    ASSERT_TRUE(sensor.write_property(P::OUT_OF_SERVICE, std::nullopt, PropertyValue::Boolean{true}, std::nullopt));
    ASSERT_TRUE(sensor.write_property(P::PRESENT_VALUE, std::nullopt, PropertyValue::Real{5.0f}, std::nullopt));
    EXPECT_EQ(sensor.read_property(P::PRESENT_VALUE, std::nullopt), PropertyValue(PropertyValue::Real{5.0f}));
}

TEST(PropertyTable, IndexOnAScalarCanBeRefused) {
    // The option replaces the default, under which an index on a scalar is ignored. The write must
    // then fail before it stores anything, so the text from the constructor is still there.
    Sensor sensor({.scalar_index = ScalarIndexRule::Refuse});
    EXPECT_TRUE(test::fails_with(sensor.write_property(P::DESCRIPTION, 1, text("x"), std::nullopt),
                                 test::property(ErrorCode::PROPERTY_IS_NOT_AN_ARRAY)));
    EXPECT_EQ(sensor.read_property(P::DESCRIPTION, std::nullopt), text("hall"));
}

TEST(PropertyTable, PublishedMetadataDrivesTheLists) {
    const Sensor plain;
    EXPECT_TRUE(plain.property_metadata().empty());
    EXPECT_EQ(plain.property_list().back(), P::PROPERTY_LIST);
    // Without published rows the required ones are still those the table
    // marks, with the four every object has.
    EXPECT_EQ(plain.required_properties(),
              (std::vector<PropertyIdentifier>{P::OBJECT_IDENTIFIER, P::OBJECT_NAME, P::OBJECT_TYPE,
                                               P::PRESENT_VALUE, P::OUT_OF_SERVICE, P::UNITS, P::PROPERTY_LIST}));

    const Sensor published({.publish_metadata = true});
    const auto rows = published.property_metadata();
    ASSERT_EQ(rows.size(), 11u);  // Value_Source is not listed
    // A published row has its fields in another order than a table row: property, group,
    // conformance, access. Here that is no group, required, and writable while out of service.
    EXPECT_EQ(rows[3], (PropertyMetadata{P::PRESENT_VALUE, G, Q, OOS}));
    EXPECT_EQ(rows[8], (PropertyMetadata{P::HIGH_LIMIT, 1, O, W}));
    // The function that builds this list leaves Property_List out, as the last test of this file
    // shows. The published object's list therefore lacks it, while the plain object's list above
    // ends with it.
    EXPECT_EQ(published.property_list(), property_list_from_metadata(rows));
    EXPECT_EQ(published.required_properties(),
              (std::vector<PropertyIdentifier>{P::OBJECT_IDENTIFIER, P::OBJECT_NAME, P::OBJECT_TYPE, P::PRESENT_VALUE,
                                               P::OUT_OF_SERVICE, P::UNITS, P::PROPERTY_LIST}));
    // Property_List reads the same either way.
    EXPECT_EQ(published.read_property(P::PROPERTY_LIST, std::nullopt), plain.read_property(P::PROPERTY_LIST, std::nullopt));
}

// A type with rows of constructed datatypes: a scalar BACnetScale and an
// array of time stamps.
constexpr PropertySpec meter_properties[] = {
    {P::OBJECT_IDENTIFIER, Kind::ObjectIdentifier},
    {P::OBJECT_NAME, Kind::CharacterString, W},
    {P::OBJECT_TYPE, Kind::Enumerated},
    {P::SCALE, Kind::ApplicationData, W, PropertyShape::Scalar, Q, G, PropertySpec::none, &productions::scale},
    {P::EVENT_TIME_STAMPS, Kind::ApplicationData, W, PropertyShape::Array, O, G, PropertySpec::none,
     &productions::timestamp},
};

// Wraps octets that are already encoded. Nothing is checked here, so it can build broken values as
// well.
PropertyValue data(std::vector<std::uint8_t> octets) { return PropertyValue::ApplicationData{std::move(octets)}; }

class Meter final : public TableObject {
public:
    Meter() : TableObject({ObjectType::ACCUMULATOR, 1}, "meter", meter_properties) {
        store(P::SCALE, data({0x0C, 0x3F, 0x80, 0x00, 0x00}));  // [0] 1.0
        // 0x19 is context tag 1 with one octet of content, here the sequence number 0. Each
        // element of the array is a complete value with its own tag.
        store(P::EVENT_TIME_STAMPS, PropertyValue::List{{data({0x19, 0x00}), data({0x19, 0x00})}});
    }
};

// A constructed row keeps the encoded octets and returns them unchanged. Its production decides
// whether a written value is accepted, and any mismatch is reported as a wrong data type.
TEST(PropertyTable, ConstructedRowsServeTheirEncodingAndTakeOnlyTheirProduction) {
    struct Case {
        const char* name;
        PropertyIdentifier property;
        std::optional<std::uint32_t> index;
        PropertyValue written;
        // What reads back; nothing for a refused write (INVALID_DATA_TYPE).
        std::optional<PropertyValue> stored;
    };
    // A time stamp in its sequence number form, the shortest one, so that array elements can be
    // told apart by a single number.
    const auto seq = [](std::uint8_t n) { return data({0x19, n}); };
    // For Scale, 0x09 chooses tag 0 but announces one octet where a REAL needs four, and 0x29 is
    // tag 2, which Scale doesn't know. A single framed value written to the whole array counts as
    // an array of one and reads back as a list. An ordinary Unsigned is refused as an element even
    // though its number would make a sequence number, because the tag is missing.
    const std::vector<Case> cases = {
        {"[1] INTEGER", P::SCALE, std::nullopt, data({0x19, 0x05}), data({0x19, 0x05})},
        {"[0] REAL", P::SCALE, std::nullopt, data({0x0C, 0x40, 0x00, 0x00, 0x00}), data({0x0C, 0x40, 0x00, 0x00, 0x00})},
        {"a bare REAL", P::SCALE, std::nullopt, PropertyValue::Real{2.0f}, std::nullopt},
        {"[0] of the wrong length", P::SCALE, std::nullopt, data({0x09, 0x01}), std::nullopt},
        {"[2], no choice of the production", P::SCALE, std::nullopt, data({0x29, 0x01}), std::nullopt},
        {"a second value after it", P::SCALE, std::nullopt, PropertyValue::List{{seq(1), seq(2)}}, std::nullopt},
        {"whole array, split into elements", P::EVENT_TIME_STAMPS, std::nullopt,
         PropertyValue::List{{seq(1), seq(2), seq(3)}}, PropertyValue::List{{seq(1), seq(2), seq(3)}}},
        {"whole array of one element", P::EVENT_TIME_STAMPS, std::nullopt, seq(4), PropertyValue::List{{seq(4)}}},
        {"one element", P::EVENT_TIME_STAMPS, 2, seq(9), seq(9)},
        {"element with an application value", P::EVENT_TIME_STAMPS, 1, PropertyValue::Unsigned{9}, std::nullopt},
        {"whole array, one element broken", P::EVENT_TIME_STAMPS, std::nullopt,
         PropertyValue::List{{seq(1), PropertyValue::Null{}}}, std::nullopt},
    };
    for (const auto& c : cases) {
        Meter meter;
        // Reads the whole property even when the case writes one element, so a refused write that
        // changed a neighbour would show as well.
        const auto before = meter.read_property(c.property, std::nullopt);
        const auto result = meter.write_property(c.property, c.index, c.written, std::nullopt);
        if (!c.stored) {
            EXPECT_TRUE(test::fails_with(result, test::property(ErrorCode::INVALID_DATA_TYPE))) << c.name;
            EXPECT_EQ(meter.read_property(c.property, std::nullopt), before) << c.name;
            continue;
        }
        ASSERT_TRUE(result) << c.name << ": " << to_debug(result.error());
        EXPECT_EQ(meter.read_property(c.property, c.index), *c.stored) << c.name;
    }
}

TEST(Productions, EachTakesOneWholeValueAndNothingElse) {
    struct Case {
        // A reference, so the row uses the production object itself and the failure message can
        // give its name.
        const Production& production;
        std::vector<std::uint8_t> value;
        // Octets that the production must not consume to the end. Many are well-formed encodings
        // of something else.
        std::vector<std::uint8_t> not_a_value;
    };
    // In a tag octet the high four bits are the tag number, the next bit marks a context tag, and
    // the low three bits are the length, or 6 to open and 7 to close a group. So 0x19 is context
    // tag 1 with one octet, and 0x2E to 0x2F encloses the content of tag 2. The wrong values use
    // application tags for context tags, as 0x44 for Scale, lack a field, as the single date for a
    // range, lack the enclosing or closing tag, or have fields out of order, as in the last row.
    // The 0x55 in the references is 85, Present_Value.
    const std::vector<Case> cases = {
        {productions::scale, {0x19, 0xFF}, {0x44, 0x3F, 0x80, 0x00, 0x00}},
        {productions::prescale, {0x09, 0x01, 0x19, 0x0A}, {0x09, 0x01}},
        {productions::shed_level, {0x2C, 0x3F, 0x80, 0x00, 0x00}, {0x21, 0x05}},
        {productions::object_property_reference, {0x0C, 0x00, 0x00, 0x00, 0x01, 0x19, 0x55, 0x29, 0x02},
         {0xC4, 0x00, 0x00, 0x00, 0x01, 0x91, 0x55}},
        {productions::device_object_property_reference,
         {0x0C, 0x00, 0x00, 0x00, 0x01, 0x19, 0x55, 0x3C, 0x02, 0x00, 0x00, 0x01}, {0x0C, 0x00, 0x00, 0x00, 0x01}},
        {productions::device_object_reference, {0x1C, 0x00, 0x00, 0x00, 0x01}, {0x0C, 0x02, 0x00, 0x00, 0x01}},
        {productions::setpoint_reference, {0x0E, 0x0C, 0x00, 0x00, 0x00, 0x01, 0x19, 0x55, 0x0F}, {0x00}},
        {productions::timestamp, {0x2E, 0xA4, 0x7D, 0x01, 0x01, 0x04, 0xB4, 0x00, 0x00, 0x00, 0x00, 0x2F},
         {0xA4, 0x7D, 0x01, 0x01, 0x04}},
        {productions::date_range, {0xA4, 0x7D, 0x01, 0x01, 0x04, 0xA4, 0xFF, 0xFF, 0xFF, 0xFF},
         {0xA4, 0x7D, 0x01, 0x01, 0x04}},
        {productions::date_time, {0xA4, 0x7D, 0x01, 0x01, 0x04, 0xB4, 0x0C, 0x00, 0x00, 0x00},
         {0xA4, 0x7D, 0x01, 0x01, 0x04, 0xA4, 0x7D, 0x01, 0x01, 0x04}},
        {productions::authentication_factor, {0x09, 0x00, 0x19, 0x00, 0x28}, {0x09, 0x00, 0x19, 0x00}},
        {productions::value_source, {0x08}, {0x00}},
        {productions::value_source, {0x1E, 0x1C, 0x00, 0x00, 0x00, 0x01, 0x1F}, {0x1E, 0x1C, 0x00, 0x00, 0x00, 0x01}},
        {productions::value_source, {0x2E, 0x21, 0x05, 0x61, 0x0A, 0x2F}, {0x2E, 0x21, 0x05, 0x2F}},
        // Always, everywhere, enabled; then a time range and a location, disabled.
        {productions::access_rule, {0x09, 0x01, 0x29, 0x01, 0x49, 0x01}, {0x09, 0x01, 0x29, 0x01}},
        {productions::access_rule,
         {0x09, 0x00, 0x1E, 0x0C, 0x04, 0x40, 0x00, 0x01, 0x19, 0x55, 0x1F, 0x29, 0x00, 0x3E, 0x1C, 0x07, 0x80, 0x00,
          0x01, 0x3F, 0x49, 0x00},
         {0x09, 0x00, 0x1C, 0x07, 0x80, 0x00, 0x01, 0x29, 0x00, 0x49, 0x00}},
        {productions::assigned_access_rights, {0x0E, 0x1C, 0x08, 0x80, 0x00, 0x01, 0x0F, 0x19, 0x01},
         {0x1C, 0x08, 0x80, 0x00, 0x01, 0x19, 0x01}},
        {productions::credential_authentication_factor,
         {0x09, 0x00, 0x1E, 0x09, 0x06, 0x19, 0x00, 0x2A, 0x12, 0x34, 0x1F}, {0x09, 0x00, 0x09, 0x06, 0x19, 0x00, 0x28}},
        {productions::authentication_factor_format, {0x09, 0x01}, {0x19, 0x05}},
        {productions::authentication_factor_format, {0x09, 0x0F, 0x19, 0x05, 0x29, 0x02},
         {0x09, 0x0F, 0x29, 0x02, 0x19, 0x05}},
    };
    // Where the production's reader stops in `octets`; nothing when it fails.
    const auto end_of = [](const Production& production, std::span<const std::uint8_t> octets) {
        TagReader reader(octets);
        // The production moves the reader forward and reports whether it succeeded. It doesn't
        // check that the input ends there, so callers compare the offset with the size.
        return production.skip(reader) ? std::optional(reader.offset()) : std::nullopt;
    };
    for (const auto& c : cases) {
        EXPECT_EQ(end_of(c.production, c.value), c.value.size()) << c.production.name;
        // Two outcomes count as a rejection: the reader fails, or it stops before the end. For
        // {0x00} a setpoint reference may thus succeed without taking anything, because offset 0
        // still differs from size 1.
        EXPECT_NE(end_of(c.production, c.not_a_value), c.not_a_value.size()) << c.production.name;
    }
    // A setpoint reference may hold nothing at all.
    EXPECT_EQ(end_of(productions::setpoint_reference, {}), 0u);
}

TEST(PropertyMetadata, ListsAndWritability) {
    // The fields are property, group, conformance and access. Present_Value appears twice with
    // different access to show how duplicates are treated.
    const PropertyMetadata rows[] = {
        {P::OBJECT_IDENTIFIER, G, 0, R}, {P::PRESENT_VALUE, G, 1, R},   {P::PRESENT_VALUE, G, 1, OOS},
        {P::DESCRIPTION, G, O, W},       {P::PROPERTY_LIST, G, 0, R},
    };
    // Duplicates are kept, so Present_Value is listed twice. Property_List is left out here but
    // stays among the required properties below, where the optional Description is dropped
    // instead.
    EXPECT_EQ(property_list_from_metadata(rows),
              (std::vector<PropertyIdentifier>{P::OBJECT_IDENTIFIER, P::PRESENT_VALUE, P::PRESENT_VALUE, P::DESCRIPTION}));
    // Conformance 1 counts as required.
    EXPECT_EQ(required_properties_from_metadata(rows),
              (std::vector<PropertyIdentifier>{P::OBJECT_IDENTIFIER, P::PRESENT_VALUE, P::PRESENT_VALUE,
                                               P::PROPERTY_LIST}));
    // One writable row is enough: the first Present_Value row is read-only, the second allows
    // writing while out of service. A function that stopped at the first match would answer false.
    EXPECT_TRUE(is_writable_in_metadata(rows, P::PRESENT_VALUE));
    EXPECT_TRUE(is_writable_in_metadata(rows, P::DESCRIPTION));
    EXPECT_FALSE(is_writable_in_metadata(rows, P::OBJECT_IDENTIFIER));
    // Units has no row at all, and a missing property counts as not writable.
    EXPECT_FALSE(is_writable_in_metadata(rows, P::UNITS));
}

}  // namespace
}  // namespace bacnet::property_table_test
