/*
 * Exercises the event cursor that walks WritePropertyMultiple service data, the request encoder
 * that produces such data, and the error PDU built for a failed write. Most cursor tests assemble
 * octets from small shared pieces and let `drain` pull events until the cursor ends or fails, then
 * compare events, error and phase. The encoder is checked against fixed octets first and then
 * through the cursor, so the two sides must agree on the wire form.
 */
#include "bacnet/services/write_property_multiple.hpp"

#include "bacnet/encoding/apdu.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bacnet {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// error type, outside the unnamed one. The enumerations are cast to int so that they print as
// numbers.
inline void PrintTo(const WritePropertyMultipleCursorError& e, std::ostream* os) {
    *os << '"' << e.message << "\" at " << e.offset << " kind " << int(e.kind) << " reason " << int(e.reject_reason.value)
        << (e.reference ? " with reference" : " without reference");
}

namespace {

using test::Octets;
using Cursor = WritePropertyMultipleCursor;
using Kind = WritePropertyMultipleFailureKind;

// `head` is taken by value and grown in place, so the shared constants passed to it stay unchanged
// and calls can be nested.
Octets concat(Octets head, const Octets& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

Octets repeat(const Octets& unit, std::size_t times) {
    Octets out;
    out.reserve(unit.size() * times);
    for (std::size_t i = 0; i < times; ++i) out.insert(out.end(), unit.begin(), unit.end());
    return out;
}

const ObjectIdentifier analog_input_1{ObjectType::ANALOG_INPUT, 1};
// Context tag 0 with four octets of contents. With the opening tag 0x1E that follows it in the
// tests, property values start at offset 6.
const Octets analog_input_1_wire = {0x0C, 0x00, 0x00, 0x00, 0x01};
const Octets real_72 = {0x44, 0x42, 0x90, 0x00, 0x00};
// Nine octets: property 85 under context tag 0, then the REAL between opening and closing tag 2.
// Error offsets below count on this length, for example 6 + 9 = 15 for the octet after the value.
const Octets present_value_72 = {0x09, 0x55, 0x2E, 0x44, 0x42, 0x90, 0x00, 0x00, 0x2F};

// Every event up to the end, stopping at a failure (left in `error`).
std::vector<WritePropertyMultipleEvent> drain(Cursor& cursor,
                                              std::optional<WritePropertyMultipleCursorError>* error = nullptr) {
    std::vector<WritePropertyMultipleEvent> events;
    while (true) {
        // A step has three outcomes: an error, a success holding an event, and a success holding
        // nothing, which marks the end. The error has to be tested first, since only a successful
        // step may be dereferenced.
        auto step = Cursor::next_event(cursor);
        if (!step) {
            if (error != nullptr) *error = step.error();
            return events;
        }
        if (!*step) return events;
        events.push_back(std::move(**step));
    }
}

// Steps by hand instead of through `drain`, so that the phase can be checked between events.
TEST(WritePropertyMultipleCursor, YieldsObjectPropertyAndEndThenNothing) {
    const Octets wire = concat(concat(analog_input_1_wire, {0x1E}), concat(present_value_72, {0x1F}));
    Cursor cursor(wire);

    auto start = Cursor::next_event(cursor);
    ASSERT_TRUE(start.has_value() && start->has_value());
    EXPECT_EQ(**start, WritePropertyMultipleEvent{WritePropertyMultipleObjectStart{analog_input_1}});
    EXPECT_EQ(cursor.phase, Cursor::Phase::InPropertyList);

    auto property = Cursor::next_event(cursor);
    ASSERT_TRUE(property.has_value() && property->has_value());
    // The property event repeats the object identifier from the object start, so a consumer can
    // handle it without remembering earlier events.
    const WritePropertyMultipleProperty expected{
        analog_input_1, {PropertyIdentifier::PRESENT_VALUE, std::nullopt, real_72, std::nullopt}};
    EXPECT_EQ(**property, WritePropertyMultipleEvent{expected});

    auto end = Cursor::next_event(cursor);
    ASSERT_TRUE(end.has_value() && end->has_value());
    EXPECT_EQ(**end, WritePropertyMultipleEvent{WritePropertyMultipleObjectEnd{}});

    // Asking twice shows that the end is a lasting state: further calls neither fail nor start
    // over.
    for (int i = 0; i < 2; ++i) {
        auto after = Cursor::next_event(cursor);
        ASSERT_TRUE(after.has_value());
        EXPECT_FALSE(after->has_value());
    }
    EXPECT_EQ(cursor.phase, Cursor::Phase::Finished);
}

TEST(WritePropertyMultipleCursor, EmptyDataHasNoEvents) {
    Cursor cursor(std::span<const std::uint8_t>{});
    auto step = Cursor::next_event(cursor);
    ASSERT_TRUE(step.has_value());
    EXPECT_FALSE(step->has_value());
    EXPECT_EQ(cursor.phase, Cursor::Phase::Finished);
}

// Covers a value with a priority, one with an array index, and a second object, so that optional
// fields and the change from one object to the next both make the round trip.
TEST(WritePropertyMultipleRequest, EncodesWhatTheCursorReadsBack) {
    const WritePropertyMultipleRequest request{{
        {analog_input_1,
         {{PropertyIdentifier::PRESENT_VALUE, std::nullopt, real_72, 8},
          {PropertyIdentifier{87}, 3, Octets{0x91, 0x01}, std::nullopt}}},
        {ObjectIdentifier{ObjectType::BINARY_OUTPUT, 2},
         {{PropertyIdentifier::PRESENT_VALUE, std::nullopt, {0x91, 0x00}, 16}}},
    }};
    ByteBuffer buffer;
    EXPECT_TRUE(WritePropertyMultipleRequest::encode(request, buffer).has_value());
    // Within a property value the identifier, array index, value and priority use context tags 0
    // to 3. Index 3 is therefore 0x19 0x03 and priority 16 is 0x39 0x10, and a field that is not
    // set leaves no octets.
    const Octets wire = {0x0C, 0x00, 0x00, 0x00, 0x01, 0x1E,                                //
                         0x09, 0x55, 0x2E, 0x44, 0x42, 0x90, 0x00, 0x00, 0x2F, 0x39, 0x08,  //
                         0x09, 0x57, 0x19, 0x03, 0x2E, 0x91, 0x01, 0x2F, 0x1F,              //
                         0x0C, 0x01, 0x00, 0x00, 0x02, 0x1E,                                //
                         0x09, 0x55, 0x2E, 0x91, 0x00, 0x2F, 0x39, 0x10, 0x1F};
    // Fixed octets come before the round trip, because an encoder and a cursor that shared the
    // same mistake would still agree with each other.
    ASSERT_EQ(test::octets_of(buffer), wire);

    Cursor cursor(buffer.span());
    std::optional<WritePropertyMultipleCursorError> error;
    const auto events = drain(cursor, &error);
    ASSERT_FALSE(error.has_value()) << error->message;

    // Rebuilds the request from the events alone. An object start opens a new specification and
    // each property goes to the latest one; `back()` relies on a start having come before any
    // property. Object ends need no action here.
    WritePropertyMultipleRequest read_back;
    for (const auto& event : events) {
        if (const auto* start = std::get_if<WritePropertyMultipleObjectStart>(&event)) {
            read_back.write_access_specs.push_back({start->object_id, {}});
        } else if (const auto* property = std::get_if<WritePropertyMultipleProperty>(&event)) {
            ASSERT_EQ(property->object_id, read_back.write_access_specs.back().object_id);
            read_back.write_access_specs.back().property_values.push_back(property->value);
        }
    }
    EXPECT_EQ(read_back, request);
    // The first object gives a start, two properties and an end, the second a start, one property
    // and an end: 4 + 3 = 7. The rebuilt request cannot show a missing or repeated end, so the
    // count does.
    EXPECT_EQ(events.size(), 7U);
}

// The kind names the part of the data that failed. The reference is present only once the property
// identifier, and the array index if there is one, have been read; a truncated index therefore
// gives none, while a badly closed value after index 2 gives one that holds the 2.
TEST(WritePropertyMultipleCursor, ReportsEachFailureOnceWithKindReasonAndReference) {
    const Octets list = concat(analog_input_1_wire, {0x1E});  // property values start at 6
    const BACnetObjectPropertyReference pv_of_ai1{analog_input_1, PropertyIdentifier::PRESENT_VALUE, std::nullopt};
    struct Case {
        const char* name;
        Octets wire;
        // Events delivered before the failure: 1 is the object start alone, 2 adds its end. A
        // value whose priority or list boundary fails is not delivered, even though its own octets
        // are complete.
        std::size_t events_before;
        WritePropertyMultipleCursorError error;
    } cases[] = {
        {"list not closed after a value", concat(list, present_value_72), 1,
         {"decoding error at offset 15: BACnetPropertyValue is missing its list boundary", 15, pv_of_ai1,
          Kind::Priority, RejectReason::MISSING_REQUIRED_PARAMETER}},
        {"list not closed", list, 1,
         {"WPM property list is missing closing tag 1", 6, std::nullopt, Kind::PropertyListClosing, RejectReason::MISSING_REQUIRED_PARAMETER}},
        {"priority 0", concat(list, concat(present_value_72, {0x39, 0x00, 0x1F})), 1,
         {"decoding error at offset 16: BACnetPropertyValue priority 0 out of range 1-16", 16, pv_of_ai1,
          Kind::Priority, RejectReason::PARAMETER_OUT_OF_RANGE}},
        {"property identifier missing", concat(list, {0x2E, 0x91, 0x01, 0x2F, 0x1F}), 1,
         {"decoding error at offset 6: BACnetPropertyValue property-id expected context tag 0", 6, std::nullopt,
          Kind::PropertyId, RejectReason::INVALID_TAG}},
        {"array index truncated", concat(list, {0x09, 0x55, 0x1A, 0x01}), 1,
         {"decoding error at offset 9: BACnetPropertyValue array-index truncated", 9, std::nullopt, Kind::ArrayIndex,
          RejectReason::INVALID_DATA_ENCODING}},
        {"value closed by the wrong tag", concat(list, {0x09, 0x55, 0x19, 0x02, 0x2E, 0x3F, 0x1F}), 1,
         {"decoding error at offset 11: closing tag 3 does not match opening tag 2", 11,
          BACnetObjectPropertyReference{analog_input_1, PropertyIdentifier::PRESENT_VALUE, 2}, Kind::Value, RejectReason::INVALID_TAG}},
        {"unmatched closing tag", concat(list, {0x2F}), 1,
         {"WPM property list has an unmatched closing tag", 6, std::nullopt, Kind::PropertyListClosing, RejectReason::INVALID_TAG}},
        {"undecodable tag in the list", concat(list, {0x0D}), 1,
         {"decoding error at offset 7: truncated extended length", 6, std::nullopt, Kind::PropertyId, RejectReason::INVALID_DATA_ENCODING}},
        {"object of 3 octets", {0x0B, 0x00, 0x00, 0x01, 0x1E, 0x1F}, 0,
         {"WPM object identifier must contain exactly four octets", 1, std::nullopt, Kind::ObjectId, RejectReason::INVALID_DATA_ENCODING}},
        {"object truncated", {0x0C, 0x00, 0x00}, 0,
         {"WPM object identifier payload is truncated", 1, std::nullopt, Kind::ObjectId, RejectReason::INVALID_DATA_ENCODING}},
        {"application object identifier", {0xC4, 0x00, 0x00, 0x00, 0x01, 0x1E, 0x1F}, 0,
         {"WPM object identifier must use primitive context tag 0", 0, std::nullopt, Kind::ObjectId, RejectReason::INVALID_PARAMETER_DATA_TYPE}},
        {"opening tag for the object", {0x0E, 0x0F}, 0,
         {"WPM object identifier must use primitive context tag 0", 0, std::nullopt, Kind::ObjectId, RejectReason::INVALID_TAG}},
        {"undecodable object tag", {0x0D}, 0,
         {"decoding error at offset 1: truncated extended length", 0, std::nullopt, Kind::ObjectId, RejectReason::INVALID_DATA_ENCODING}},
        {"no property list", analog_input_1_wire, 0,
         {"WPM object is missing its property list", 5, std::nullopt, Kind::PropertyListOpening, RejectReason::MISSING_REQUIRED_PARAMETER}},
        {"context tag for the list", concat(analog_input_1_wire, {0x19, 0x55}), 0,
         {"WPM expected opening tag 1 for the property list", 5, std::nullopt, Kind::PropertyListOpening, RejectReason::INVALID_TAG}},
        {"application tag for the list", concat(analog_input_1_wire, {0x21, 0x01}), 0,
         {"WPM expected opening tag 1 for the property list", 5, std::nullopt, Kind::PropertyListOpening, RejectReason::INVALID_PARAMETER_DATA_TYPE}},
        {"surplus after a specification", concat(list, {0x1F, 0x19, 0x55}), 2,
         {"WPM object identifier must use primitive context tag 0", 7, std::nullopt, Kind::ObjectId, RejectReason::INVALID_TAG}},
    };
    for (const Case& c : cases) {
        Cursor cursor(c.wire);
        std::optional<WritePropertyMultipleCursorError> error;
        EXPECT_EQ(drain(cursor, &error).size(), c.events_before) << c.name;
        ASSERT_TRUE(error.has_value()) << c.name;
        EXPECT_EQ(*error, c.error) << c.name;
        EXPECT_EQ(cursor.phase, Cursor::Phase::Failed) << c.name;
        // After a failure the next call succeeds with no event, just as at a normal end. A
        // consumer must act on the error when it appears, as later calls do not repeat it.
        auto after = Cursor::next_event(cursor);
        EXPECT_TRUE(after.has_value() && !after->has_value()) << c.name;
    }
}

TEST(WritePropertyMultipleCursor, LimitsObjectsAndProperties) {
    // An object with an empty property list is valid and takes seven octets, which makes it the
    // cheapest way to reach the object limit.
    const Octets empty_spec = concat(analog_input_1_wire, {0x1E, 0x1F});
    {
        const Octets wire = repeat(empty_spec, max_list_items + 1);
        Cursor cursor(wire);
        std::optional<WritePropertyMultipleCursorError> error;
        // Each object up to the limit still gives its start and end. The extra one fails before
        // its start is delivered, at its first octet, offset 7 * max_list_items.
        EXPECT_EQ(drain(cursor, &error).size(), 2 * max_list_items);
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(*error, (WritePropertyMultipleCursorError{"WPM object count exceeds limit",
                                                            empty_spec.size() * max_list_items, std::nullopt,
                                                            Kind::Limit, RejectReason::TOO_MANY_ARGUMENTS}));
    }

    // The count spans objects: 6000 and 4000 values, then one more.
    const Octets value = {0x09, 0x55, 0x2E, 0x2F};
    const auto spec = [&](std::size_t values) {
        return concat(concat(concat(analog_input_1_wire, {0x1E}), repeat(value, values)), {0x1F});
    };
    // The second list works only while 6000 + 4000 equals max_list_items: the third object still
    // starts, and its single value is the one refused.
    for (const Octets& wire : {spec(max_list_items + 1), concat(concat(spec(6000), spec(4000)), spec(1))}) {
        Cursor cursor(wire);
        std::optional<WritePropertyMultipleCursorError> error;
        drain(cursor, &error);
        ASSERT_TRUE(error.has_value());
        // In both lists the surplus value comes last, followed by one closing tag. Taking that
        // octet and the value's own four from the size gives the offset where the value starts.
        EXPECT_EQ(*error, Cursor::limit_error(wire.size() - 1 - value.size()));
        EXPECT_EQ(error->message, "WPM property count exceeds limit");
        EXPECT_EQ(error->kind, Kind::Limit);
        EXPECT_EQ(error->reject_reason, RejectReason::TOO_MANY_ARGUMENTS);
        // The refused value is not counted, so the total stops at the limit.
        EXPECT_EQ(cursor.total_properties, max_list_items);
    }
}

TEST(WritePropertyMultipleError, BuildsTheFormalErrorPdu) {
    const WritePropertyMultipleError error{{analog_input_1, PropertyIdentifier::PRESENT_VALUE, std::nullopt},
                                           ErrorClass::PROPERTY,
                                           ErrorCode{32}};
    const auto built = WritePropertyMultipleError::to_error_pdu(error, 42);
    ASSERT_TRUE(built.has_value()) << to_debug(built.error());
    const ErrorPdu& pdu = *built;
    EXPECT_EQ(pdu.invoke_id, 42);
    EXPECT_EQ(pdu.service_choice, ConfirmedServiceChoice::WRITE_PROPERTY_MULTIPLE);
    EXPECT_EQ(pdu.error_class, ErrorClass::PROPERTY);
    EXPECT_EQ(pdu.error_code, ErrorCode::UNKNOWN_PROPERTY);
    // The body holds the error class and code between opening and closing tag 0, then the failed
    // write between opening and closing tag 1. Code 32 appears as 0x20 and property 85 as 0x55;
    // without an array index, nothing follows the property.
    EXPECT_EQ(pdu.error_data.to_vector(), (Octets{0x0E, 0x91, 0x02, 0x91, 0x20, 0x0F, 0x1E, 0x0C, 0x00, 0x00, 0x00,
                                                  0x01, 0x19, 0x55, 0x1F}));

    // The APDU codec recognises the body as the formal form, index included.
    WritePropertyMultipleError indexed = error;
    indexed.first_failed_write.property_array_index = 4;
    const auto indexed_pdu = WritePropertyMultipleError::to_error_pdu(indexed, 42);
    ASSERT_TRUE(indexed_pdu.has_value());
    ByteBuffer apdu;
    ASSERT_TRUE(encode_apdu(apdu, *indexed_pdu).has_value());
    auto decoded = decode_apdu(std::move(apdu).freeze());
    ASSERT_TRUE(decoded.has_value());
    const auto* read_back = std::get_if<ErrorPdu>(&*decoded);
    ASSERT_NE(read_back, nullptr);
    // Comparing whole PDUs also covers the error data, so the index has to survive encoding and
    // decoding.
    EXPECT_EQ(*read_back, *indexed_pdu);
}

}  // namespace
}  // namespace bacnet
