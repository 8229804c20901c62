/*
 * Tests the Notification Class object and the lookups that turn a class number, a transition and a
 * moment into recipients, priorities and acknowledgement needs. The helpers derive a destination's
 * settings from one instance number, so a result can be traced back to the list entry it came
 * from. The first tests read and write a lone object. The later ones configure an object, move it
 * into an ObjectDatabase and query that database, and the local variable is spent after the move.
 */
#include "bacnet/objects/notification_class.hpp"

#include "object_test_support.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bacnet::notification_class_test {
namespace {

using P = PropertyIdentifier;
using V = PropertyValue;
using test::unsigned_value;

// Days are a mask with Monday in the lowest bit and Sunday in 0x40. The bit string on the wire
// runs the other way, with Monday in the highest bit of its octet, so the two forms can't be
// compared directly.
constexpr std::uint8_t monday = 0x01;
constexpr std::uint8_t tuesday = 0x02;
constexpr std::uint8_t sunday = 0x40;

BACnetRecipient device(std::uint32_t instance) {
    return BACnetRecipient{BACnetRecipient::Device{ObjectIdentifier{ObjectType::DEVICE, instance}}};
}

// The process identifier is ten times the instance, and odd instances ask for confirmed
// notifications. Destination 3 thus has process 30 and confirmed set, destination 4 has process 40
// and confirmed clear. The filter test recomputes both values from the instance alone, so changing
// the formula here means changing it there.
BACnetDestination destination(std::uint32_t instance, std::uint8_t days, Time from, Time to,
                               std::uint8_t transitions = event_transitions::all) {
    return {days, from, to, device(instance), instance * 10, instance % 2 == 1, transitions};
}

// Seconds and hundredths are zero, so at(17, 30) is the exact instant 17:30:00.00. The inclusive
// end of a window is tested against that instant.
Time at(std::uint8_t hour, std::uint8_t minute = 0) { return Time{hour, minute, 0, 0}; }
// Given as both ends of a window, this value puts no limit on the time: destination 1 below passes
// at every hour tried.
const Time any_time{};

// The check is an EXPECT because gtest's ASSERT macros work only in functions that return void.
// The object is moved out of its Result and returned by value, so each caller owns its own.
NotificationClassObject make_class(std::uint32_t instance, std::uint32_t number) {
    auto object = NotificationClassObject::create(instance, "NC" + std::to_string(instance), number);
    EXPECT_TRUE(object);
    return std::move(*object);
}

// Copies the framed octets out of the local buffer, so the returned value doesn't depend on it. An
// empty list is accepted too and is used below to send a well-formed value with a bad index.
PropertyValue encoded(const std::vector<BACnetDestination>& destinations) {
    ByteBuffer buffer;
    EXPECT_TRUE(encode_destination_list(buffer, destinations));
    return V::ApplicationData{{buffer.span().begin(), buffer.span().end()}};
}

TEST(NotificationClassObject, FreshObjectReads) {
    // Instance and class number differ on purpose of the checks: Notification_Class must read 9,
    // and a mix-up with the instance would give 4.
    const auto object = make_class(4, 9);
    const auto read = [&](PropertyIdentifier property, BACnetObject::ArrayIndex index = {}) {
        return object.read_property(property, index);
    };
    // There is one priority for each transition, in the order to-offnormal, to-fault, to-normal,
    // and each starts at 255. Index 0 gives the length 3, so 4 is the first index past the end.
    EXPECT_EQ(read(P::PRIORITY), Result<PropertyValue>(V::List{{unsigned_value(255), unsigned_value(255),
                                                                 unsigned_value(255)}}));
    EXPECT_EQ(read(P::PRIORITY, 0), Result<PropertyValue>(unsigned_value(3)));
    EXPECT_TRUE(test::fails_with(read(P::PRIORITY, 4), test::property(ErrorCode::INVALID_ARRAY_INDEX)));
    // Five of the eight bits are unused, which leaves three, one for each transition. Status_Flags
    // below has four unused and so carries four flags.
    EXPECT_EQ(read(P::ACK_REQUIRED), Result<PropertyValue>(V::BitString{5, {0x00}}));
    EXPECT_EQ(read(P::NOTIFICATION_CLASS), Result<PropertyValue>(unsigned_value(9)));
    EXPECT_EQ(read(P::EVENT_STATE), Result<PropertyValue>(V::Enumerated{0}));
    EXPECT_EQ(read(P::OBJECT_TYPE), Result<PropertyValue>(V::Enumerated{15}));
    EXPECT_EQ(read(P::STATUS_FLAGS), Result<PropertyValue>(V::BitString{4, {0x00}}));
    // With no destinations the list reads as application data without a single octet. It is a
    // success with empty content, not an error.
    EXPECT_EQ(read(P::RECIPIENT_LIST), Result<PropertyValue>(V::ApplicationData{}));
    EXPECT_TRUE(test::fails_with(read(P::PRESENT_VALUE), test::property(ErrorCode::UNKNOWN_PROPERTY)));
    // The standard's Notification Class has no Out_Of_Service.
    EXPECT_TRUE(test::fails_with(read(P::OUT_OF_SERVICE), test::property(ErrorCode::UNKNOWN_PROPERTY)));

    // The order counts, because the vectors are compared element by element. This list names the
    // identifier, the name, the type and Property_List itself.
    const std::vector<PropertyIdentifier> listed = {
        P::OBJECT_IDENTIFIER, P::OBJECT_NAME,        P::DESCRIPTION, P::OBJECT_TYPE,  P::STATUS_FLAGS,
        P::EVENT_STATE,       P::RELIABILITY,        P::NOTIFICATION_CLASS, P::PRIORITY,
        P::ACK_REQUIRED,      P::RECIPIENT_LIST,     P::PROPERTY_LIST};
    EXPECT_EQ(object.property_list(), listed);
    EXPECT_EQ(object.required_properties(),
              (std::vector<PropertyIdentifier>{P::OBJECT_IDENTIFIER, P::OBJECT_NAME, P::OBJECT_TYPE,
                                               P::NOTIFICATION_CLASS, P::PRIORITY, P::ACK_REQUIRED,
                                               P::RECIPIENT_LIST, P::PROPERTY_LIST}));
}

// All cases run against the same object. That works because a refused write must leave no trace,
// which the check after the loop confirms for the recipient list.
TEST(NotificationClassObject, WriteRules) {
    auto object = make_class(1, 1);
    struct Case {
        PropertyIdentifier property;
        BACnetObject::ArrayIndex index;
        PropertyValue value;
        ErrorCode refused;
    };
    // The octet 0x0C announces context tag 0 with four octets of content, and none follow, so the
    // framing is broken. The class number 1 << 32 is 4294967296, one more than 32 bits hold, and
    // fails on range, while an Enumerated 2 has a fitting number but the wrong kind.
    // Out_Of_Service is refused as WRITE_ACCESS_DENIED here although reading it gives
    // UNKNOWN_PROPERTY: a write to a property the object lacks reports denied access.
    const std::vector<Case> refusals = {
        {P::RECIPIENT_LIST, 1, encoded({}), ErrorCode::PROPERTY_IS_NOT_AN_ARRAY},
        {P::RECIPIENT_LIST, {}, unsigned_value(1), ErrorCode::INVALID_DATA_TYPE},
        {P::RECIPIENT_LIST, {}, V::ApplicationData{{0x0C}}, ErrorCode::INVALID_DATA_TYPE},
        {P::RECIPIENT_LIST, {}, V::List{{unsigned_value(1)}}, ErrorCode::INVALID_DATA_TYPE},
        {P::OBJECT_NAME, {}, test::text("other"), ErrorCode::WRITE_ACCESS_DENIED},
        {P::PRIORITY, 1, unsigned_value(3), ErrorCode::WRITE_ACCESS_DENIED},
        {P::ACK_REQUIRED, {}, V::BitString{5, {0xE0}}, ErrorCode::WRITE_ACCESS_DENIED},
        {P::RELIABILITY, {}, V::Enumerated{7}, ErrorCode::WRITE_ACCESS_DENIED},
        {P::NOTIFICATION_CLASS, {}, unsigned_value(std::uint64_t{1} << 32), ErrorCode::VALUE_OUT_OF_RANGE},
        {P::NOTIFICATION_CLASS, {}, V::Enumerated{2}, ErrorCode::INVALID_DATA_TYPE},
        {P::OUT_OF_SERVICE, {}, V::Boolean{true}, ErrorCode::WRITE_ACCESS_DENIED},
        {P::DESCRIPTION, {}, unsigned_value(1), ErrorCode::INVALID_DATA_TYPE},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(to_debug(c.property) + " " + to_debug(c.value));
        EXPECT_TRUE(test::fails_with(object.write_property(c.property, c.index, c.value, std::nullopt),
                                     test::property(c.refused)));
    }
    EXPECT_TRUE(object.recipient_list().empty());

    // The priority argument is not looked at.
    ASSERT_TRUE(object.write_property(P::DESCRIPTION, std::nullopt, test::text("d"), 0));
    // 4294967295 is the largest class number that fits, one below the value refused above. The
    // priorities 0 and 17 lie just outside the range 1 to 16.
    ASSERT_TRUE(object.write_property(P::NOTIFICATION_CLASS, std::nullopt, unsigned_value(4294967295u), 17));
}

TEST(NotificationClassObject, RecipientListInWireAndLegacyForm) {
    auto object = make_class(1, 1);
    // The two entries cover both kinds of recipient, a device and a network address. The second
    // one restricts days, hours and transitions, so each field has a value that could get lost in
    // the round trip.
    const std::vector<BACnetDestination> list = {
        destination(5, days_of_week::all, any_time, any_time),
        {monday, at(8), at(17), BACnetRecipient{BACnetRecipient::Address{7, SmallOctets{0x0A, 0x00, 0x00, 0x01}}},
         3, true, event_transitions::to_fault},
    };
    const auto wire = encoded(list);
    ASSERT_TRUE(object.write_property(P::RECIPIENT_LIST, std::nullopt, wire, std::nullopt));
    EXPECT_EQ(object.recipient_list(), list);
    // Reading back gives the same octets that were written, so decoding and encoding again must
    // not change the form of the list.
    EXPECT_EQ(object.read_property(P::RECIPIENT_LIST, std::nullopt), Result<PropertyValue>(wire));

    // One trailing octet more and the list is refused whole.
    auto trailing = *wire.as<V::ApplicationData>();
    trailing.octets.push_back(0x00);
    EXPECT_TRUE(test::fails_with(object.write_property(P::RECIPIENT_LIST, std::nullopt, trailing, std::nullopt),
                                 test::property(ErrorCode::INVALID_DATA_TYPE)));
    // The list from the earlier write is still in place: the new value is decoded in full before
    // it replaces anything.
    EXPECT_EQ(object.recipient_list(), list);

    // The legacy form has the fields side by side in a plain list instead of framed octets. The
    // address recipient is a nested list of network number and octets. Seven fields carry meaning
    // and the eighth is skipped. In the three-bit transition string 0x40 sets the second bit,
    // which is to-fault.
    const V::List legacy_entry{{V::BitString{1, {0x82}}, at(8), at(17),
                                V::List{{unsigned_value(7), V::OctetString{{0x0A, 0x00, 0x00, 0x01}}}},
                                unsigned_value(3), V::Boolean{true}, V::BitString{5, {0x40}}, test::text("ignored")}};
    ASSERT_TRUE(object.write_property(P::RECIPIENT_LIST, std::nullopt, V::List{{legacy_entry}}, std::nullopt));
    ASSERT_EQ(object.recipient_list().size(), 1u);
    const BACnetDestination& converted = object.recipient_list()[0];
    // The octet 0x82 is 1000 0010 in binary. Its first bit is Monday and its seventh is Sunday,
    // which become 0x01 and 0x40 in the mask, together 0x41.
    EXPECT_EQ(converted.valid_days, monday | sunday);
    EXPECT_EQ(converted, (BACnetDestination{monday | sunday, at(8), at(17), list[1].recipient, 3, true,
                                            event_transitions::to_fault}));

    auto short_entry = legacy_entry;
    // Six fields end with the confirmed flag, so the transitions are missing. Extra fields are
    // tolerated, missing ones are not.
    short_entry.items.resize(6);
    EXPECT_FALSE(destination_from_flat_fields(short_entry.items));
    const auto refused = decode_destination_list_pv(V::List{{short_entry}});
    ASSERT_FALSE(refused);
    // The decoder tells three failures apart by their text: an entry with bad fields, an entry
    // that is no list, and a value that is neither framed data nor a list. A peer that writes such
    // a value sees just INVALID_DATA_TYPE, as the write rules above show.
    EXPECT_EQ(refused.error(), Error::decoding(0, "Recipient_List: malformed legacy entry"));
    EXPECT_EQ(decode_destination_list_pv(V::List{{unsigned_value(1)}}).error(),
              Error::decoding(0, "Recipient_List: entry is not a field list"));
    EXPECT_EQ(decode_destination_list_pv(unsigned_value(1)).error(),
              Error::decoding(0, "Recipient_List: expected framed application data or a legacy list"));
}

TEST(NotificationRecipients, FilteredByDayTimeAndTransition) {
    ObjectDatabase database;
    auto object = make_class(2, 2);
    // Instances name the destinations in the expectations below.
    object.set_recipient_list({
        destination(1, days_of_week::all, any_time, any_time),
        destination(2, monday, at(22), at(6)),                                     // wraps past midnight
        destination(3, monday | tuesday, at(8), at(17, 30)),                       // office hours
        destination(4, days_of_week::all, Time{255, 0, 0, 0}, at(1)),              // unspecified from-hour
        destination(5, days_of_week::all, any_time, any_time, event_transitions::to_fault),
    });
    // The database takes ownership, so the recipients have to be set before this line.
    ASSERT_TRUE(database.add(std::make_unique<NotificationClassObject>(std::move(object))));

    struct Case {
        std::uint8_t weekday;
        Time now;
        EventTransition transition;
        // Instances in list order. An empty vector stands for a lookup that fails, not for a
        // success without recipients.
        std::vector<std::uint32_t> recipients;
    };
    // Both ends of a window are included: destination 2 still passes at 06:00 and destination 3 at
    // 17:30:00.00, but a hundredth of a second later it is out. For a window that wraps, the
    // weekday is that of the current moment, so Monday 05:00 passes for destination 2 although
    // that night began on Sunday. The unspecified hour of destination 4 lifts its time limit
    // altogether, so it passes at noon despite ending at 01:00. The weekday 0x80 is no day's bit
    // and not part of days_of_week::all, so nobody is left.
    const std::vector<Case> cases = {
        {monday, at(23, 30), EventTransition::ToOffnormal, {1, 2, 4}},
        {monday, at(5), EventTransition::ToOffnormal, {1, 2, 4}},
        {monday, at(6), EventTransition::ToNormal, {1, 2, 4}},
        {monday, at(12), EventTransition::ToOffnormal, {1, 3, 4}},
        {monday, at(17, 30), EventTransition::ToOffnormal, {1, 3, 4}},
        {monday, Time{17, 30, 0, 1}, EventTransition::ToOffnormal, {1, 4}},
        {tuesday, at(23, 30), EventTransition::ToOffnormal, {1, 4}},
        {sunday, at(12), EventTransition::ToFault, {1, 4, 5}},
        {0x80, at(12), EventTransition::ToFault, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(to_debug(c.now) + " weekday " + std::to_string(c.weekday) + " " +
                     std::string(transition_name(c.transition)));
        const auto found = lookup_notification_recipients(database, 2, c.transition, c.weekday, c.now);
        if (c.recipients.empty()) {
            ASSERT_FALSE(found);
            EXPECT_EQ(found.error(), RecipientLookupFailure::NoDestinationPasses);
            // The class exists and its list has entries, so this failure must differ from the two
            // in the next test.
            continue;
        }
        ASSERT_TRUE(found);
        std::vector<std::uint32_t> instances;
        for (const auto& r : *found) {
            // The pointer is used unchecked because each destination in this test was built with a
            // device recipient.
            instances.push_back(r.recipient.as<BACnetRecipient::Device>()->device_identifier.instance);
            // These two checks show that the settings returned belong to the same destination as
            // the recipient, not to a neighbour in the list.
            EXPECT_EQ(r.process_identifier, instances.back() * 10);
            EXPECT_EQ(r.issue_confirmed_notifications, instances.back() % 2 == 1);
        }
        EXPECT_EQ(instances, c.recipients);
    }
}

TEST(NotificationRecipients, LookupFailures) {
    ObjectDatabase database;
    // The database is still empty, so the search ends before any list is looked at. Once a class 1
    // without destinations is added, the same query gets one step further and reports the empty
    // list.
    EXPECT_EQ(lookup_notification_recipients(database, 1, EventTransition::ToFault, monday, at(1)).error(),
              RecipientLookupFailure::NoNotificationClass);
    ASSERT_TRUE(database.add(std::make_unique<NotificationClassObject>(make_class(1, 1))));
    EXPECT_EQ(lookup_notification_recipients(database, 1, EventTransition::ToFault, monday, at(1)).error(),
              RecipientLookupFailure::RecipientListEmpty);
}

TEST(NotificationClassLookup, ByNumberBeforeInstance) {
    ObjectDatabase database;
    // Instance and number are crossed: instance 3 has number 7 and instance 7 has number 3. A
    // search that tried the instance first would return the wrong object for both queries below.
    auto three = make_class(3, 7);
    three.set_priorities({10, 20, 30});
    three.set_ack_required(event_transitions::to_fault);
    ASSERT_TRUE(database.add(std::make_unique<NotificationClassObject>(std::move(three))));
    ASSERT_TRUE(database.add(std::make_unique<NotificationClassObject>(make_class(7, 3))));

    const auto* for_seven = find_notification_class(database, 7);
    ASSERT_NE(for_seven, nullptr);
    EXPECT_EQ(for_seven->object_identifier().instance, 3u);
    const auto* for_three = find_notification_class(database, 3);
    ASSERT_NE(for_three, nullptr);
    EXPECT_EQ(for_three->object_identifier().instance, 7u);
    // 5000000 is more than 4194303, the largest instance an identifier can hold, and is nobody's
    // class number. The search has to answer null for it.
    EXPECT_EQ(find_notification_class(database, 5000000), nullptr);

    // To-fault takes the second priority, 20, and its acknowledgement bit is set. To-normal takes
    // the third, 30, with its bit clear.
    EXPECT_EQ(resolve_transition_priority_ack(database, 7, EventTransition::ToFault), (TransitionPriorityAck{20, true}));
    EXPECT_EQ(resolve_transition_priority_ack(database, 7, EventTransition::ToNormal),
              (TransitionPriorityAck{30, false}));
    // No class has the number 8. The answer is then priority 255 without acknowledgement, the same
    // as a fresh class would give, so callers get no sign that the class was absent.
    EXPECT_EQ(resolve_transition_priority_ack(database, 8, EventTransition::ToFault),
              (TransitionPriorityAck{255, false}));
}

TEST(NotificationClassLookup, EnrollmentSummaryProjection) {
    ObjectDatabase database;
    auto object = make_class(3, 7);
    object.set_priorities({10, 20, 30});
    // The helper gives this destination process identifier 50, which the filters below match or
    // miss.
    object.set_recipient_list({destination(5, days_of_week::all, any_time, any_time)});
    ASSERT_TRUE(database.add(std::make_unique<NotificationClassObject>(std::move(object))));

    using E = EnrollmentSummaryClassProjectionError;
    const auto by_number = resolve_enrollment_summary_class_internal(database, 7, EventTransition::ToFault, {});
    ASSERT_FALSE(by_number);  // only the instance counts here
    EXPECT_EQ(by_number.error(), E::MissingInstance);
    EXPECT_EQ(projection_error_text(by_number.error()), "Notification Class object instance is missing");

    // Without a filter the flag is true. With one it tells whether a destination has both the
    // recipient and the process identifier: device 5 with 50 matches, with 51 it doesn't.
    EXPECT_EQ(resolve_enrollment_summary_class_internal(database, 3, EventTransition::ToNormal, {}),
              (EnrollmentSummaryClassProjection{30, true}));
    EXPECT_EQ(resolve_enrollment_summary_class_internal(database, 3, EventTransition::ToFault,
                                                        RecipientFilter{device(5), 50}),
              (EnrollmentSummaryClassProjection{20, true}));
    // A filter that misses is not an error. The priority 20 is still returned and just the flag
    // turns false.
    EXPECT_EQ(resolve_enrollment_summary_class_internal(database, 3, EventTransition::ToFault,
                                                        RecipientFilter{device(5), 51}),
              (EnrollmentSummaryClassProjection{20, false}));
}

}  // namespace
}  // namespace bacnet::notification_class_test
