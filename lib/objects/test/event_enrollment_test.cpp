/*
 * Exercises the Event Enrollment and Alert Enrollment objects through property reads and writes,
 * transition commits, internal setters and rollback tokens, comparing exact error codes and
 * encoded octets. Event state, acknowledgement bits, event history and evaluation state are shared
 * by these paths: a commit advances them, and disabling detection resets them. Tests of refused
 * operations take a snapshot first and compare it afterwards, to show that nothing moved. Rollback
 * tests capture the token before the write it has to undo.
 */
#include "bacnet/objects/event_enrollment.hpp"

#include "bacnet/objects/control.hpp"
#include "object_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace bacnet::event_enrollment_test {
namespace {

using P = PropertyIdentifier;
using V = PropertyValue;
using test::enumerated;
using test::fails_with;
using test::property;
using test::text;
using test::unsigned_value;

// As type 0, instance 5, this identifier encodes to the octets 00 00 00 05 that the reference test
// expects.
const ObjectIdentifier monitored{ObjectType::ANALOG_INPUT, 5};

// Five unused bits leave three, filled from the top of the octet: 0x80 is to-offnormal, 0x40
// to-fault and 0x20 to-normal. The internal masks run the other way, with to-offnormal in bit 0,
// so mask 0x01 shows up here as 0x80.
PropertyValue bits3(std::uint8_t octet) { return V::BitString{5, {octet}}; }
PropertyValue boolean(bool value) { return V::Boolean{value}; }
PropertyValue data(std::vector<std::uint8_t> octets) { return V::ApplicationData{std::move(octets)}; }

// Gives the form in which the object returns its parameters, so that expected values need no
// handwritten octets. The check is EXPECT_TRUE because ASSERT_TRUE can be used only in a function
// that returns void.
PropertyValue encoded(const BACnetEventParameter& parameter) {
    ByteBuffer buffer;
    EXPECT_TRUE(encode_event_parameter(buffer, parameter));
    return data({buffer.span().begin(), buffer.span().end()});
}

PropertyValue encoded(const FaultParameters& parameters) {
    ByteBuffer buffer;
    EXPECT_TRUE(encode_fault_parameters(buffer, parameters));
    return data({buffer.span().begin(), buffer.span().end()});
}

BACnetEventParameter out_of_range(std::uint32_t time_delay) {
    return {BACnetEventParameter::OutOfRange{time_delay, 10.0F, 90.0F, 1.0F}};
}

// Each field is filled so that the result differs from a default-constructed state. A test can
// then tell an emptied evaluation state from an untouched one; the particular numbers do not
// matter.
EventEnrollmentEvalState some_eval_state() {
    return {EventEnrollmentPendingTransition{7, 42, EventState::HIGH_LIMIT.value, 3}, 9, PropertyValue(V::Real{95})};
}

// Valid only while the object is in NORMAL. A second commit of such a record is refused as stale,
// which the commit test uses on purpose.
EventTransitionCommit to_offnormal(std::uint16_t sequence, bool ack_required = true) {
    return {std::string("high"), EventState::NORMAL, EventState::HIGH_LIMIT, BACnetTimeStamp(sequence), ack_required,
            EventTransition::ToOffnormal};
}

// Holds an out-of-range enrollment as create() returns it: detection enabled, but with no
// monitored reference, so it is not reportable until make_reportable() is called.
class EventEnrollmentTest : public ::testing::Test {
protected:
    EventEnrollmentTest() : enrollment(*EventEnrollmentObject::create(3, "watch", EventType::OUT_OF_RANGE)) {}

    // A failed read is recorded as a test failure and yields Null, so the caller can go on without
    // dereferencing an error.
    PropertyValue read(PropertyIdentifier id, BACnetObject::ArrayIndex index = {}) const {
        auto value = enrollment.read_property(id, index);
        EXPECT_TRUE(value) << to_debug(id);
        return value ? *value : V::Null{};
    }
    // Writes the whole property with neither array index nor priority.
    Result<void> write(PropertyIdentifier id, PropertyValue value) {
        return enrollment.write_property(id, std::nullopt, std::move(value), std::nullopt);
    }
    /// Every readable property, in Property_List order.
    std::vector<PropertyValue> read_all() const {
        std::vector<PropertyValue> values;
        for (auto id : enrollment.property_list()) values.push_back(read(id));
        return values;
    }
    // Goes through the setter because Object_Property_Reference refuses property writes.
    void make_reportable() {
        enrollment.set_object_property_reference(
            BACnetDeviceObjectPropertyReference{monitored, P::PRESENT_VALUE, std::nullopt, std::nullopt});
    }

    EventEnrollmentObject enrollment;
};

TEST_F(EventEnrollmentTest, FreshEnrollmentReadsItsCreationValues) {
    struct Read {
        PropertyIdentifier property;
        PropertyValue value;
    };
    const Read reads[] = {
        {P::OBJECT_IDENTIFIER, ObjectIdentifier{ObjectType::EVENT_ENROLLMENT, 3}},
        {P::OBJECT_TYPE, enumerated(9)},
        {P::DESCRIPTION, text("")},
        {P::EVENT_TYPE, enumerated(EventType::OUT_OF_RANGE.value)},
        {P::NOTIFY_TYPE, enumerated(0)},
        // The out-of-range choice [5]: time delay 0, limits and deadband 0.0.
        {P::EVENT_PARAMETERS, data({0x5E, 0x09, 0x00, 0x1C, 0, 0, 0, 0, 0x2C, 0, 0, 0, 0, 0x3C, 0, 0, 0, 0, 0x5F})},
        // The unconfigured reference: instance 4194303, Present_Value.
        {P::OBJECT_PROPERTY_REFERENCE, data({0x0C, 0x02, 0x7F, 0xFF, 0xFF, 0x19, 0x55})},
        {P::EVENT_STATE, enumerated(0)},
        {P::EVENT_ENABLE, bits3(0xE0)},
        {P::ACKED_TRANSITIONS, bits3(0xE0)},
        {P::EVENT_DETECTION_ENABLE, boolean(true)},
        {P::NOTIFICATION_CLASS, unsigned_value(0)},
        {P::FAULT_TYPE, enumerated(0)},
        // The NONE form, [0] with no contents.
        {P::FAULT_PARAMETERS, data({0x08})},
        {P::TIME_DELAY_NORMAL, unsigned_value(0)},
        {P::STATUS_FLAGS, V::BitString{4, {0x00}}},
        {P::RELIABILITY, enumerated(0)},
    };
    for (const auto& r : reads) EXPECT_EQ(read(r.property), r.value) << to_debug(r.property);
    // The time stamps are an array of three: index 0 gives the length, and 4 is the first index
    // past the end.
    EXPECT_EQ(read(P::EVENT_TIME_STAMPS, 0u), unsigned_value(3));
    EXPECT_TRUE(
        fails_with(enrollment.read_property(P::EVENT_TIME_STAMPS, 4u), property(ErrorCode::INVALID_ARRAY_INDEX)));
    // The object keeps message texts in its history but does not offer them as a property.
    EXPECT_TRUE(
        fails_with(enrollment.read_property(P::EVENT_MESSAGE_TEXTS, {}), property(ErrorCode::UNKNOWN_PROPERTY)));
    // The standard's Event Enrollment has no Out_Of_Service.
    EXPECT_TRUE(fails_with(enrollment.read_property(P::OUT_OF_SERVICE, {}), property(ErrorCode::UNKNOWN_PROPERTY)));

    const auto metadata = enrollment.property_metadata();
    // The metadata has one entry more than Property_List, because Property_List does not name
    // itself: 20 against 19. Four of the 20 are optional, which leaves 16 required. Adding a
    // property means adjusting these counts together.
    ASSERT_EQ(metadata.size(), 20u);
    EXPECT_EQ(metadata.back().property, P::PROPERTY_LIST);
    EXPECT_EQ(enrollment.property_list().size(), 19u);
    const auto required = enrollment.required_properties();
    // All but Description, Fault_Type, Fault_Parameters and Time_Delay_Normal.
    EXPECT_EQ(required.size(), 16u);
    EXPECT_EQ(std::count(required.begin(), required.end(), P::FAULT_PARAMETERS), 0);

    // Without a configured reference there is no summary, and an acknowledgement is refused as if
    // no alarm were set up, even though detection is enabled.
    EXPECT_FALSE(enrollment.is_reportable());
    EXPECT_EQ(enrollment.enrollment_summary(), std::nullopt);
    EXPECT_TRUE(fails_with(
        enrollment.acknowledge(EventState::NORMAL, BACnetTimeStamp(std::uint16_t{0})),
        object_error(ErrorCode::NO_ALARM_CONFIGURED)));
    EXPECT_EQ(enrollment.as<CovReporter>(), nullptr);
}

TEST_F(EventEnrollmentTest, WritabilityFollowsTheAccessColumn) {
    for (auto writable : {P::OBJECT_NAME, P::DESCRIPTION, P::NOTIFY_TYPE, P::EVENT_PARAMETERS, P::EVENT_ENABLE,
                          P::EVENT_DETECTION_ENABLE, P::NOTIFICATION_CLASS, P::FAULT_PARAMETERS,
                          P::TIME_DELAY_NORMAL}) {
        EXPECT_TRUE(enrollment.is_writable_property(writable)) << to_debug(writable);
    }
    // The last two are not properties of this object at all; they count as not writable just like
    // the read-only ones.
    for (auto fixed : {P::OBJECT_PROPERTY_REFERENCE, P::EVENT_STATE, P::ACKED_TRANSITIONS, P::RELIABILITY,
                       P::EVENT_TYPE, P::PRESENT_VALUE, P::OUT_OF_SERVICE}) {
        EXPECT_FALSE(enrollment.is_writable_property(fixed)) << to_debug(fixed);
    }
}

TEST_F(EventEnrollmentTest, WriteRulesRefuseWithExactCodesAndChangeNothing) {
    struct Case {
        PropertyIdentifier property;
        PropertyValue value;
        Error error;
    };
    // Each row breaks one rule. Event_Enable needs exactly one octet with five unused bits, so
    // four unused bits or a second octet is an encoding error, while a value of another type is a
    // type error. 4294967296 is 2^32, one more than an unsigned 32-bit field can hold.
    // Out_Of_Service and Present_Value are unknown when read, yet writing them gives
    // WRITE_ACCESS_DENIED.
    const Case cases[] = {
        {P::EVENT_ENABLE, V::BitString{4, {0xE0}}, property(ErrorCode::INVALID_DATA_ENCODING)},
        {P::EVENT_ENABLE, V::BitString{5, {0xE0, 0x00}}, property(ErrorCode::INVALID_DATA_ENCODING)},
        {P::EVENT_ENABLE, unsigned_value(7), property(ErrorCode::INVALID_DATA_TYPE)},
        {P::NOTIFY_TYPE, enumerated(3), property(ErrorCode::VALUE_OUT_OF_RANGE)},
        {P::NOTIFY_TYPE, unsigned_value(1), property(ErrorCode::INVALID_DATA_TYPE)},
        {P::NOTIFICATION_CLASS, unsigned_value(4294967296u), property(ErrorCode::VALUE_OUT_OF_RANGE)},
        {P::NOTIFICATION_CLASS, enumerated(1), property(ErrorCode::INVALID_DATA_TYPE)},
        {P::TIME_DELAY_NORMAL, unsigned_value(4294967296u), property(ErrorCode::VALUE_OUT_OF_RANGE)},
        {P::TIME_DELAY_NORMAL, V::Real{1}, property(ErrorCode::INVALID_DATA_TYPE)},
        {P::OBJECT_NAME, text(""), property(ErrorCode::VALUE_OUT_OF_RANGE)},
        {P::DESCRIPTION, unsigned_value(1), property(ErrorCode::INVALID_DATA_TYPE)},
        {P::OUT_OF_SERVICE, boolean(true), property(ErrorCode::WRITE_ACCESS_DENIED)},
        {P::EVENT_DETECTION_ENABLE, enumerated(0), property(ErrorCode::INVALID_DATA_TYPE)},
        {P::EVENT_STATE, enumerated(0), property(ErrorCode::WRITE_ACCESS_DENIED)},
        {P::OBJECT_PROPERTY_REFERENCE, V::Null{}, property(ErrorCode::WRITE_ACCESS_DENIED)},
        {P::PRESENT_VALUE, V::Null{}, property(ErrorCode::WRITE_ACCESS_DENIED)},
        // Event parameters: trailing octets, a truncated octet string, a List that is no parameter set.
        {P::EVENT_PARAMETERS, data({0x60, 0x00}), property(ErrorCode::INVALID_DATA_TYPE)},
        {P::EVENT_PARAMETERS, data({0x6E, 0x6F}), property(ErrorCode::INVALID_DATA_TYPE)},
        {P::EVENT_PARAMETERS, V::List{{text("x")}}, property(ErrorCode::INVALID_DATA_TYPE)},
        {P::EVENT_PARAMETERS, unsigned_value(5), property(ErrorCode::INVALID_DATA_TYPE)},
        {P::FAULT_PARAMETERS, data({0x08, 0x08}), property(ErrorCode::INVALID_DATA_TYPE)},
        {P::FAULT_PARAMETERS, unsigned_value(0), property(ErrorCode::INVALID_DATA_TYPE)},
    };
    // Some writes empty the evaluation state when they succeed. It is filled first so that a
    // refused write which emptied it anyway would be noticed.
    ASSERT_TRUE(enrollment.set_enrollment_eval_state(some_eval_state()));
    const auto before = read_all();
    for (const auto& c : cases) {
        EXPECT_TRUE(fails_with(write(c.property, c.value), c.error))
            << to_debug(c.property) << " " << to_debug(c.value);
    }
    // One comparison after all rows is enough: a change made by any refused write would still show
    // here, unless a later row happened to undo it.
    EXPECT_EQ(read_all(), before);
    EXPECT_EQ(enrollment.enrollment_eval_state(), some_eval_state());
}

TEST_F(EventEnrollmentTest, AcceptedWritesReadBack) {
    // The priority is not looked at.
    ASSERT_TRUE(enrollment.write_property(P::NOTIFY_TYPE, {}, enumerated(2), 0));
    EXPECT_EQ(read(P::NOTIFY_TYPE), enumerated(2));
    ASSERT_TRUE(write(P::EVENT_ENABLE, bits3(0xA0)));
    EXPECT_EQ(read(P::EVENT_ENABLE), bits3(0xA0));
    // 2^32 - 1 is the largest accepted value, the neighbour of the one refused above.
    ASSERT_TRUE(write(P::NOTIFICATION_CLASS, unsigned_value(4294967295u)));
    EXPECT_EQ(read(P::NOTIFICATION_CLASS), unsigned_value(4294967295u));
    ASSERT_TRUE(write(P::OBJECT_NAME, text("renamed")));
    EXPECT_EQ(enrollment.object_name(), "renamed");
}

TEST_F(EventEnrollmentTest, EventParametersWritesEmptyTheEvaluationState) {
    // Each row gives a form the write accepts and the encoded form it reads back as. A plain octet
    // string 01 02 comes back under context tag 6 with length 2, hence 62 01 02. The list begins
    // with the choice number 5, followed by delay, low limit, high limit and deadband. F8 14 is an
    // empty element with the extended tag number 20.
    const struct {
        const char* name;
        PropertyValue written;
        PropertyValue read_back;
        std::uint32_t time_delay;
    } cases[] = {
        {"octets", V::OctetString{{1, 2}}, data({0x62, 0x01, 0x02}), 0},
        {"wire form", encoded(out_of_range(30)), encoded(out_of_range(30)), 30},
        {"list form",
         V::List{{unsigned_value(5), unsigned_value(12), V::Real{10}, V::Real{90}, V::Real{1}}},
         encoded(out_of_range(12)), 12},
        {"none algorithm", data({0xF8, 0x14}), data({0xF8, 0x14}), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Filled again in each round, because the write below empties it.
        ASSERT_TRUE(enrollment.set_enrollment_eval_state(some_eval_state()));
        ASSERT_TRUE(write(P::EVENT_PARAMETERS, c.written));
        EXPECT_EQ(read(P::EVENT_PARAMETERS), c.read_back);
        // No Time_Delay_Normal has been written yet, so it reads as the delay inside the
        // parameters: 30 for the wire form, and 0 for the forms that carry no delay.
        EXPECT_EQ(read(P::TIME_DELAY_NORMAL), unsigned_value(c.time_delay));
        EXPECT_EQ(enrollment.enrollment_eval_state(), EventEnrollmentEvalState{});
    }
    // An explicit Time_Delay_Normal wins over the parameters' delay.
    ASSERT_TRUE(write(P::EVENT_PARAMETERS, encoded(out_of_range(30))));
    ASSERT_TRUE(enrollment.set_enrollment_eval_state(some_eval_state()));
    ASSERT_TRUE(write(P::TIME_DELAY_NORMAL, unsigned_value(4)));
    EXPECT_EQ(read(P::TIME_DELAY_NORMAL), unsigned_value(4));
    // A new Time_Delay_Normal also empties the evaluation state, so a countdown begun under the
    // old delay does not carry on.
    EXPECT_EQ(enrollment.enrollment_eval_state(), EventEnrollmentEvalState{});
}

// Fault_Type cannot be chosen separately; it follows from the choice in the fault parameters. A
// status-flags reference gives 5, an out-of-range list gives 6, and Null returns to 0 with the
// empty NONE form.
TEST_F(EventEnrollmentTest, FaultParametersSetTheFaultType) {
    const FaultParameters status_flags{
        FaultStatusFlags{BACnetDeviceObjectPropertyReference{monitored, P::STATUS_FLAGS, std::nullopt, std::nullopt}}};
    ASSERT_TRUE(write(P::FAULT_PARAMETERS, encoded(status_flags)));
    EXPECT_EQ(read(P::FAULT_TYPE), enumerated(5));
    EXPECT_EQ(read(P::FAULT_PARAMETERS), encoded(status_flags));
    ASSERT_TRUE(write(P::FAULT_PARAMETERS, V::List{{unsigned_value(6), V::Real{0}, V::Real{100}}}));
    EXPECT_EQ(read(P::FAULT_TYPE), enumerated(6));
    ASSERT_TRUE(write(P::FAULT_PARAMETERS, V::Null{}));
    EXPECT_EQ(read(P::FAULT_TYPE), enumerated(0));
    EXPECT_EQ(read(P::FAULT_PARAMETERS), data({0x08}));
}

TEST(EventEnrollment, StartsWithTheParametersOfItsEventType) {
    BACnetEventParameter::FloatingLimit floating;
    // The setpoint needs the same placeholder as an unconfigured reference: type 9 with the
    // largest instance, 4194303. Type 9 shifted left by 22 bits is 0x02400000, and adding 0x3FFFFF
    // gives the octets 02 7F FF FF seen in the creation values.
    floating.setpoint_reference = {
        {ObjectType::EVENT_ENROLLMENT, ObjectIdentifier::max_instance}, P::PRESENT_VALUE, std::nullopt, std::nullopt};
    struct Case {
        EventType type;
        PropertyValue parameters;
    };
    // The parameters depend on the event type given to create(). For BUFFER_READY the single octet
    // 0x60 is context tag 6 with length 0, the empty case of the octet form that the write test
    // uses.
    const Case cases[] = {
        {EventType::CHANGE_OF_BITSTRING, encoded(BACnetEventParameter{BACnetEventParameter::ChangeOfBitstring{}})},
        {EventType::CHANGE_OF_STATE, encoded(BACnetEventParameter{BACnetEventParameter::ChangeOfState{}})},
        {EventType::CHANGE_OF_VALUE, encoded(BACnetEventParameter{BACnetEventParameter::ChangeOfValue{}})},
        {EventType::FLOATING_LIMIT, encoded(BACnetEventParameter{floating})},
        // The NONE choice [20], empty.
        {EventType::NONE, data({0xF8, 0x14})},
        // A type without a record of its own: octets of unknown meaning.
        {EventType::BUFFER_READY, data({0x60})},
    };
    for (const auto& c : cases) {
        const auto enrollment = EventEnrollmentObject::create(1, "e", c.type);
        ASSERT_TRUE(enrollment);
        EXPECT_EQ(enrollment->read_property(P::EVENT_PARAMETERS, std::nullopt), Result<PropertyValue>(c.parameters))
            << c.type.value;
    }
}

TEST_F(EventEnrollmentTest, ReportableNeedsAReferenceAndAFaultAlgorithmWhereTheParametersCallForOne) {
    make_reportable();
    EXPECT_EQ(read(P::OBJECT_PROPERTY_REFERENCE), data({0x0C, 0x00, 0x00, 0x00, 0x05, 0x19, 0x55}));
    EXPECT_TRUE(enrollment.is_reportable());
    // 255 means that no transition has been recorded yet; after the first commit this field holds
    // the transition's index, 0 for to-offnormal.
    EXPECT_EQ(enrollment.enrollment_summary(),
              (EnrollmentSummaryCapability{EventType::OUT_OF_RANGE, 255}));

    // The NONE algorithm needs status-flags or out-of-range fault parameters.
    ASSERT_TRUE(write(P::EVENT_PARAMETERS, data({0xF8, 0x14})));
    EXPECT_FALSE(enrollment.is_reportable());
    ASSERT_TRUE(write(P::FAULT_PARAMETERS, V::List{{unsigned_value(6), V::Real{0}, V::Real{100}}}));
    EXPECT_TRUE(enrollment.is_reportable());
    ASSERT_TRUE(write(P::FAULT_PARAMETERS, V::List{{unsigned_value(0)}}));
    EXPECT_FALSE(enrollment.is_reportable());
}

TEST_F(EventEnrollmentTest, TransitionCommitIsAllOrNothing) {
    make_reportable();
    ASSERT_TRUE(enrollment.commit_event_transition(to_offnormal(5)));
    EXPECT_EQ(read(P::EVENT_STATE), enumerated(EventState::HIGH_LIMIT.value));
    // The record asks for an acknowledgement, so the to-offnormal bit is cleared: 0xE0 becomes
    // 0x60.
    EXPECT_EQ(read(P::ACKED_TRANSITIONS), bits3(0x60));
    // The first status flag, in-alarm, is set because the event state is no longer NORMAL.
    EXPECT_EQ(read(P::STATUS_FLAGS), (V::BitString{4, {0x80}}));
    EXPECT_EQ(read(P::EVENT_TIME_STAMPS, 1u), timestamp_value(BACnetTimeStamp(std::uint16_t{5})));
    EXPECT_EQ(enrollment.enrollment_summary()->last_transition, 0);

    // The state is no longer NORMAL, and a record whose transition does not
    // end in its target: both refused, nothing moves.
    const auto before = read_all();
    const auto stale = enrollment.commit_event_transition(to_offnormal(6));
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error(), (EventTransitionCommitError{EventTransitionCommitError::CurrentStateMismatch{
                                 EventState::NORMAL, EventState::HIGH_LIMIT}}));
    // The expected state is corrected to HIGH_LIMIT so that the stale-state check passes. What
    // remains wrong is the target NORMAL under a transition that is still ToOffnormal.
    auto mismatched = to_offnormal(7);
    mismatched.expected_state = EventState::HIGH_LIMIT;
    mismatched.target_state = EventState::NORMAL;
    EXPECT_FALSE(enrollment.commit_event_transition(mismatched));
    EXPECT_EQ(read_all(), before);

    // The recorded transition can be acknowledged with its own time stamp only.
    EXPECT_TRUE(fails_with(enrollment.acknowledge(
                               EventState::HIGH_LIMIT, BACnetTimeStamp(std::uint16_t{6})),
                           Error::protocol(ErrorClass::SERVICES, ErrorCode::INVALID_TIME_STAMP)));
    auto acknowledged = enrollment.acknowledge(EventState::HIGH_LIMIT, BACnetTimeStamp(std::uint16_t{5}));
    ASSERT_TRUE(acknowledged);
    EXPECT_EQ(acknowledged->from_state, EventState::NORMAL);
    // Acknowledging sets the to-offnormal bit again; the event state itself is not part of what is
    // acknowledged.
    EXPECT_EQ(read(P::ACKED_TRANSITIONS), bits3(0xE0));
}

// Reliability and its transition are stored together or not at all. If Reliability were stored
// before the transition is checked, a refused commit would leave a fault showing with no matching
// event state. No monitored reference is needed for this commit.
TEST_F(EventEnrollmentTest, ReliabilityCommitMovesReliabilityOnlyWithItsTransition) {
    const EventTransitionCommit to_fault{std::nullopt,        EventState::NORMAL, EventState::FAULT,
                                         BACnetTimeStamp(std::uint16_t{9}), false, EventTransition::ToFault};
    auto refused = to_fault;
    // The object is in NORMAL, so expecting OFFNORMAL makes the transition stale and the new
    // Reliability must be dropped with it.
    refused.expected_state = EventState::OFFNORMAL;
    const auto before = read_all();
    EXPECT_FALSE(enrollment.commit_event_enrollment_reliability({Reliability::CONFIGURATION_ERROR, refused}));
    EXPECT_EQ(read_all(), before);

    ASSERT_TRUE(enrollment.commit_event_enrollment_reliability({Reliability::CONFIGURATION_ERROR, to_fault}));
    EXPECT_EQ(read(P::RELIABILITY), enumerated(Reliability::CONFIGURATION_ERROR.value));
    EXPECT_EQ(read(P::EVENT_STATE), enumerated(EventState::FAULT.value));
    // 0xC0 is in-alarm plus fault: the event state is not NORMAL, and Reliability reports a fault.
    EXPECT_EQ(read(P::STATUS_FLAGS), (V::BitString{4, {0xC0}}));
    EXPECT_EQ(read(P::EVENT_TIME_STAMPS, 2u), timestamp_value(BACnetTimeStamp(std::uint16_t{9})));

    // Without a transition only Reliability changes.
    ASSERT_TRUE(enrollment.commit_event_enrollment_reliability({Reliability::NO_FAULT_DETECTED, {}}));
    EXPECT_EQ(read(P::RELIABILITY), enumerated(0));
    EXPECT_EQ(read(P::EVENT_STATE), enumerated(EventState::FAULT.value));
}

TEST_F(EventEnrollmentTest, DisablingDetectionResetsReportingAndLocksTheInternalSetters) {
    make_reportable();
    // Alarm, evaluation state and source are all set before detection is disabled, so that each
    // reset, and the one value that survives, can be seen.
    ASSERT_TRUE(enrollment.commit_event_transition(to_offnormal(5)));
    ASSERT_TRUE(enrollment.set_enrollment_eval_state(some_eval_state()));
    const EnrollmentEvalSource source{monitored, P::PRESENT_VALUE, std::nullopt};
    ASSERT_TRUE(enrollment.set_enrollment_eval_source(source));

    ASSERT_TRUE(write(P::EVENT_DETECTION_ENABLE, boolean(false)));
    EXPECT_EQ(read(P::EVENT_STATE), enumerated(0));
    EXPECT_EQ(read(P::ACKED_TRANSITIONS), bits3(0xE0));
    EXPECT_EQ(read(P::EVENT_TIME_STAMPS, 1u), timestamp_value(BACnetTimeStamp(std::uint16_t{0})));
    // Compares the whole history, including the message texts and last transition that the
    // properties above do not show.
    EXPECT_EQ(enrollment.event_history(), EventHistory{});
    EXPECT_EQ(enrollment.enrollment_eval_state(), EventEnrollmentEvalState{});

    const Error denied = property(ErrorCode::WRITE_ACCESS_DENIED);
    // While detection is disabled the internal setters refuse with a property error, but the two
    // acknowledge calls report that no alarm is configured. A caller has to expect both kinds.
    EXPECT_TRUE(fails_with(enrollment.set_event_state_internal(EventState::OFFNORMAL), denied));
    EXPECT_TRUE(fails_with(enrollment.set_enrollment_eval_state(some_eval_state()), denied));
    EXPECT_TRUE(fails_with(enrollment.set_enrollment_eval_source(std::nullopt), denied));
    EXPECT_TRUE(fails_with(enrollment.set_acked_transitions_internal(0x01, false), denied));
    EXPECT_TRUE(fails_with(enrollment.acknowledge_alarm(0x01), object_error(ErrorCode::NO_ALARM_CONFIGURED)));
    EXPECT_TRUE(fails_with(enrollment.acknowledge(EventState::NORMAL, BACnetTimeStamp(std::uint16_t{0})),
                           object_error(ErrorCode::NO_ALARM_CONFIGURED)));
    // NORMAL is accepted even now, since it is the state that disabled detection has to show
    // anyway.
    EXPECT_TRUE(enrollment.set_event_state_internal(EventState::NORMAL));
    // The source is kept: disabling detection does not clear it, and the refused attempt to clear
    // it had no effect.
    EXPECT_EQ(enrollment.enrollment_eval_source(), source);

    // Enabling again only stores the flag.
    ASSERT_TRUE(write(P::EVENT_DETECTION_ENABLE, boolean(true)));
    // The setters work again once detection is enabled. The reset values are not replaced by the
    // old alarm; a new state has to be set.
    ASSERT_TRUE(enrollment.set_event_state_internal(EventState::OFFNORMAL));
    // With false the given bits are cleared. Mask 0x05 is to-offnormal and to-normal, so of 0xE0
    // only to-fault, 0x40, remains.
    ASSERT_TRUE(enrollment.set_acked_transitions_internal(0x05, false));
    EXPECT_EQ(read(P::ACKED_TRANSITIONS), bits3(0x40));
    // Without the second argument the bits are set: mask 0x01 adds 0x80 to 0x40 and gives 0xC0.
    ASSERT_TRUE(enrollment.set_acked_transitions_internal(0x01));
    EXPECT_EQ(read(P::ACKED_TRANSITIONS), bits3(0xC0));
    // Mask 0x04 is to-normal, 0x20 in the property, which completes 0xE0.
    ASSERT_TRUE(enrollment.acknowledge_alarm(0x04));
    EXPECT_EQ(read(P::ACKED_TRANSITIONS), bits3(0xE0));
}

TEST_F(EventEnrollmentTest, RollbackTokensBringBackWhatTheirWriteChanged) {
    ASSERT_TRUE(write(P::EVENT_PARAMETERS, encoded(out_of_range(30))));
    ASSERT_TRUE(enrollment.set_enrollment_eval_state(some_eval_state()));
    // A null token is a normal answer for some properties, so a caller must not take it for a
    // failure.
    EXPECT_EQ(enrollment.capture_write_property_rollback(P::NOTIFY_TYPE, {}), nullptr);

    // The token holds the state at the time of this call, so it has to be taken before the write.
    // Restoring moves it in; each later write needs a new one.
    auto token = enrollment.capture_write_property_rollback(P::EVENT_PARAMETERS, {});
    ASSERT_NE(token, nullptr);
    ASSERT_TRUE(write(P::EVENT_PARAMETERS, V::OctetString{{9}}));
    ASSERT_TRUE(enrollment.restore_write_property_rollback(std::move(token)));
    EXPECT_EQ(read(P::EVENT_PARAMETERS), encoded(out_of_range(30)));
    // Putting back only the parameters would not be enough, because the write also emptied the
    // evaluation state.
    EXPECT_EQ(enrollment.enrollment_eval_state(), some_eval_state());

    make_reportable();
    ASSERT_TRUE(enrollment.commit_event_transition(to_offnormal(5)));
    // The array index 2 makes this source differ from the one implied by the reference, so the
    // comparison after the restore is specific.
    const EnrollmentEvalSource source{monitored, P::PRESENT_VALUE, 2u};
    ASSERT_TRUE(enrollment.set_enrollment_eval_source(source));
    const auto before = read_all();
    const EventHistory history = enrollment.event_history();
    // Disabling detection changes the most state, so this token has to bring back the event state,
    // acknowledgement bits, history and evaluation state together with the flag.
    token = enrollment.capture_write_property_rollback(P::EVENT_DETECTION_ENABLE, {});
    ASSERT_TRUE(write(P::EVENT_DETECTION_ENABLE, boolean(false)));
    ASSERT_TRUE(enrollment.restore_write_property_rollback(std::move(token)));
    EXPECT_EQ(read_all(), before);
    EXPECT_EQ(enrollment.event_history(), history);
    EXPECT_EQ(enrollment.enrollment_eval_state(), some_eval_state());
    EXPECT_EQ(enrollment.enrollment_eval_source(), source);

    token = enrollment.capture_write_property_rollback(P::TIME_DELAY_NORMAL, {});
    ASSERT_TRUE(write(P::TIME_DELAY_NORMAL, unsigned_value(1)));
    ASSERT_TRUE(enrollment.restore_write_property_rollback(std::move(token)));
    // No explicit delay had been written before, so undoing the write makes the property follow
    // the parameters again and read 30, not 1.
    EXPECT_EQ(read(P::TIME_DELAY_NORMAL), unsigned_value(30));
    EXPECT_EQ(enrollment.enrollment_eval_state(), some_eval_state());

    // Another type's token is refused and changes nothing.
    auto alert = AlertEnrollmentObject::create(1, "alert", monitored);
    ASSERT_TRUE(alert);
    // The token is for a property that both objects have. The refusal therefore depends on the
    // kind of object that made it, not on the property.
    auto foreign = alert->capture_write_property_rollback(P::EVENT_DETECTION_ENABLE, {});
    ASSERT_NE(foreign, nullptr);
    EXPECT_TRUE(fails_with(enrollment.restore_write_property_rollback(std::move(foreign)),
                           Error::encoding("object received an incompatible write rollback token")));
    // The snapshot from before the disabling still holds, since both writes after it were rolled
    // back.
    EXPECT_EQ(read_all(), before);
}

// ---- Alert Enrollment ----

class AlertEnrollmentTest : public ::testing::Test {
protected:
    AlertEnrollmentTest() : alert(*AlertEnrollmentObject::create(4, "alerts", monitored)) {}

    PropertyValue read(PropertyIdentifier id, BACnetObject::ArrayIndex index = {}) const {
        auto value = alert.read_property(id, index);
        EXPECT_TRUE(value) << to_debug(id);
        return value ? *value : V::Null{};
    }
    Result<void> write(PropertyIdentifier id, PropertyValue value) {
        return alert.write_property(id, std::nullopt, std::move(value), std::nullopt);
    }

    AlertEnrollmentObject alert;
};

TEST_F(AlertEnrollmentTest, FreshAlertEnrollmentReadsItsCreationValues) {
    const std::vector<PropertyIdentifier> listed = {
        P::OBJECT_IDENTIFIER,  P::OBJECT_NAME,    P::DESCRIPTION,       P::OBJECT_TYPE,
        P::PRESENT_VALUE,      P::EVENT_STATE,    P::EVENT_DETECTION_ENABLE, P::NOTIFICATION_CLASS,
        P::EVENT_ENABLE,       P::ACKED_TRANSITIONS, P::NOTIFY_TYPE,    P::EVENT_TIME_STAMPS};
    // Compares the order as well as the contents, so moving a property in the list breaks this
    // check.
    EXPECT_EQ(alert.property_list(), listed);
    // 13 is the 12 listed properties plus Property_List.
    EXPECT_EQ(alert.property_metadata().size(), 13u);
    EXPECT_EQ(alert.required_properties().size(), 12u);
    EXPECT_EQ(read(P::OBJECT_TYPE), enumerated(52));
    EXPECT_EQ(read(P::PRESENT_VALUE), PropertyValue(monitored));
    EXPECT_EQ(read(P::EVENT_STATE), enumerated(0));
    EXPECT_EQ(read(P::NOTIFY_TYPE), enumerated(0));
    EXPECT_EQ(read(P::ACKED_TRANSITIONS), bits3(0xE0));
    EXPECT_EQ(read(P::EVENT_TIME_STAMPS, 0u), unsigned_value(3));
    for (auto absent : {P::STATUS_FLAGS, P::RELIABILITY, P::OUT_OF_SERVICE, P::EVENT_PARAMETERS}) {
        EXPECT_TRUE(fails_with(alert.read_property(absent, {}), property(ErrorCode::UNKNOWN_PROPERTY)))
            << to_debug(absent);
    }
    // Unlike in the Event Enrollment, the name is fixed once the object has been created.
    EXPECT_FALSE(alert.is_writable_property(P::OBJECT_NAME));
    EXPECT_TRUE(alert.is_writable_property(P::NOTIFY_TYPE));
}

TEST_F(AlertEnrollmentTest, WriteRules) {
    // All these errors are property errors, so a row stores only the code. Four unused bits in
    // Event_Enable would mean four flags instead of three, which is refused as an encoding error.
    const struct {
        PropertyIdentifier property;
        PropertyValue value;
        ErrorCode code;
    } refused[] = {
        {P::NOTIFY_TYPE, enumerated(2), ErrorCode::VALUE_OUT_OF_RANGE},
        {P::OBJECT_NAME, text("other"), ErrorCode::WRITE_ACCESS_DENIED},
        {P::PRESENT_VALUE, PropertyValue(monitored), ErrorCode::WRITE_ACCESS_DENIED},
        {P::OUT_OF_SERVICE, boolean(true), ErrorCode::WRITE_ACCESS_DENIED},
        {P::EVENT_ENABLE, V::BitString{4, {0xF0}}, ErrorCode::INVALID_DATA_ENCODING},
        {P::NOTIFICATION_CLASS, unsigned_value(4294967296u), ErrorCode::VALUE_OUT_OF_RANGE},
        {P::EVENT_DETECTION_ENABLE, unsigned_value(0), ErrorCode::INVALID_DATA_TYPE},
    };
    for (const auto& c : refused) {
        EXPECT_TRUE(fails_with(write(c.property, c.value), property(c.code))) << to_debug(c.property);
    }
    // Confirms that the refused rename left the name as it was.
    EXPECT_EQ(alert.object_name(), "alerts");
    ASSERT_TRUE(write(P::NOTIFY_TYPE, enumerated(1)));
    EXPECT_EQ(read(P::NOTIFY_TYPE), enumerated(1));
    ASSERT_TRUE(write(P::EVENT_ENABLE, bits3(0x40)));
    EXPECT_EQ(read(P::EVENT_ENABLE), bits3(0x40));
}

TEST_F(AlertEnrollmentTest, ToNormalStaysAcknowledged) {
    // The mask asks for all three bits to be cleared, but to-normal, 0x20, stays set; only the
    // other two can be waiting for an acknowledgement. Setting mask 0x01 then adds 0x80 and gives
    // 0xA0.
    ASSERT_TRUE(alert.set_acked_transitions_internal(all_transition_bits, false));
    EXPECT_EQ(read(P::ACKED_TRANSITIONS), bits3(0x20));
    ASSERT_TRUE(alert.set_acked_transitions_internal(0x01));
    EXPECT_EQ(read(P::ACKED_TRANSITIONS), bits3(0xA0));
}

TEST_F(AlertEnrollmentTest, DisabledDetectionShowsAQuietState) {
    // Puts the object in a state that is visibly not quiet: OFFNORMAL, with the to-offnormal bit
    // clear. Otherwise the reset and the restore below could not be told from no change.
    ASSERT_TRUE(alert.set_event_state_internal(EventState::OFFNORMAL));
    ASSERT_TRUE(alert.set_acked_transitions_internal(0x01, false));
    // TRUE over TRUE changes nothing.
    ASSERT_TRUE(write(P::EVENT_DETECTION_ENABLE, boolean(true)));
    EXPECT_EQ(read(P::EVENT_STATE), enumerated(EventState::OFFNORMAL.value));

    auto token = alert.capture_write_property_rollback(P::EVENT_DETECTION_ENABLE, {});
    ASSERT_NE(token, nullptr);
    ASSERT_TRUE(write(P::EVENT_DETECTION_ENABLE, boolean(false)));
    // Disabled detection reads as NORMAL with all transitions acknowledged, the same picture as a
    // fresh object.
    EXPECT_EQ(read(P::EVENT_STATE), enumerated(0));
    EXPECT_EQ(read(P::ACKED_TRANSITIONS), bits3(0xE0));
    EXPECT_TRUE(fails_with(alert.set_event_state_internal(EventState::OFFNORMAL),
                           property(ErrorCode::WRITE_ACCESS_DENIED)));
    EXPECT_TRUE(
        fails_with(alert.set_acked_transitions_internal(0x01, false), property(ErrorCode::WRITE_ACCESS_DENIED)));
    // As in the Event Enrollment, setting NORMAL is still allowed because it agrees with what is
    // shown.
    EXPECT_TRUE(alert.set_event_state_internal(EventState::NORMAL));

    ASSERT_TRUE(alert.restore_write_property_rollback(std::move(token)));
    EXPECT_EQ(read(P::EVENT_DETECTION_ENABLE), boolean(true));
    EXPECT_EQ(read(P::EVENT_STATE), enumerated(EventState::OFFNORMAL.value));
    // 0x60 shows that the restore brought back the unacknowledged to-offnormal bit as well as the
    // flag and the event state.
    EXPECT_EQ(read(P::ACKED_TRANSITIONS), bits3(0x60));
    EXPECT_EQ(alert.capture_write_property_rollback(P::NOTIFY_TYPE, {}), nullptr);
    // It takes no committed transitions.
    EXPECT_EQ(alert.as<EventReporter>(), nullptr);
}

}  // namespace
}  // namespace bacnet::event_enrollment_test
