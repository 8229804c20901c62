// AcknowledgeAlarm, LifeSafetyOperation and ConfirmedTextMessage. The
// handlers first, over a plain database: what an acknowledgement decides
// and refuses, and which objects an operation without an object reaches.
// Then served over the loopback pair: the replies, the acknowledgment
// notification to the Notification Class recipient, the authorization
// callback and the COV notification an accepted operation sets off.
#include "server_state.hpp"
#include "handlers/alarm_acknowledgement.hpp"
#include "handlers/life_safety_operation.hpp"

#include "bacnet/encoding/apdu.hpp"
#include "bacnet/encoding/npdu.hpp"
#include "bacnet/encoding/primitives.hpp"
#include "bacnet/encoding/tag.hpp"
#include "bacnet/objects/analog.hpp"
#include "bacnet/objects/binary.hpp"
#include "bacnet/objects/life_safety.hpp"
#include "bacnet/objects/notification_class.hpp"
#include "bacnet/services/acknowledge_alarm.hpp"
#include "bacnet/services/common.hpp"
#include "bacnet/services/cov_notification.hpp"
#include "bacnet/services/event_notification.hpp"
#include "bacnet/services/text_message.hpp"
#include "served_test_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace bacnet::server_test::alarm_acknowledgement_test {
namespace {

using P = PropertyIdentifier;
using T = ObjectType;
using V = PropertyValue;
using C = ConfirmedServiceChoice;
using Op = LifeSafetyOperation;
using Decision = AcknowledgmentNotificationDecision;

// The initiating device expected in the served notifications.
const ObjectIdentifier device_77{T::DEVICE, 77};
// In HIGH_LIMIT since sequence stamp 7, unacknowledged, every transition
// notified.
const ObjectIdentifier av1{T::ANALOG_VALUE, 1};
// In HIGH_LIMIT since sequence stamp 3, to-offnormal not notified.
const ObjectIdentifier av2{T::ANALOG_VALUE, 2};
// In FAULT since sequence stamp 4.
const ObjectIdentifier av3{T::ANALOG_VALUE, 3};
// Not a life-safety type.
const ObjectIdentifier bv1{T::BINARY_VALUE, 1};
// Expecting SILENCE; a reset takes it to ALARM.
const ObjectIdentifier point1{T::LIFE_SAFETY_POINT, 1};
// Expecting nothing; no event history.
const ObjectIdentifier zone1{T::LIFE_SAFETY_ZONE, 1};
// `alarm_database` adds Analog Values 1 to 3 only, so this identifier finds nothing.
const ObjectIdentifier missing{T::ANALOG_VALUE, 9};

// Each recorded transition has its own sequence number, so an acknowledgement checked against the
// wrong object's history would fail on the time stamp.
const BACnetTimeStamp stamp_3(std::uint16_t{3});
const BACnetTimeStamp stamp_4(std::uint16_t{4});
const BACnetTimeStamp stamp_7(std::uint16_t{7});

constexpr std::uint8_t all_events = 0xE0;  // Event_Enable: to-offnormal, to-fault, to-normal

// The hook ignores its context and always agrees to the reset. The commit it returns gives 2 for
// both states, which is why the reset test below expects Present_Value and Tracking_Value among
// the changed properties.
LifeSafetyPointResetHook alarm_on_reset() {
    return std::make_shared<const std::function<std::expected<LifeSafetyPointResetCommit, LifeSafetyResetError>(
        const LifeSafetyPointResetContext&)>>(
        [](const LifeSafetyPointResetContext&) { return LifeSafetyPointResetCommit{2, 2, std::nullopt}; });
}

// An Analog Value reporting High_Limit 100 to class 5 with Present_Value 150,
// the transition `commit` already committed.
std::unique_ptr<AnalogValueObject> reporting_value(std::uint32_t instance, std::uint8_t event_enable,
                                                   EventTransitionCommit commit) {
    // Failures are recorded with EXPECT rather than ASSERT because ASSERT returns without a value
    // and cannot be used in a function that returns one.
    auto av = AnalogValueObject::create(instance, "AV " + std::to_string(instance));
    EXPECT_TRUE(av);
    // Writes one property without an array index. The priority is left out except for
    // Present_Value, which is commanded at 8. Limit_Enable 0x40 with six unused bits is the
    // two-bit string 01: low limit off, high limit on.
    const auto set = [&](PropertyIdentifier property, V value, std::optional<std::uint8_t> priority = {}) {
        EXPECT_TRUE(av->write_property(property, std::nullopt, std::move(value), priority)) << property.value;
    };
    set(P::NOTIFICATION_CLASS, V::Unsigned{5});
    set(P::LIMIT_ENABLE, V::BitString{6, {0x40}});
    set(P::HIGH_LIMIT, V::Real{100.0f});
    set(P::EVENT_ENABLE, V::BitString{5, {event_enable}});
    set(P::PRESENT_VALUE, V::Real{150.0f}, 8);
    // A fault needs a matching Reliability before its transition is committed, so that the
    // object's state and its history agree. Only `av3` takes this branch.
    if (commit.target_state == EventState::FAULT) {
        EXPECT_TRUE(av->update_reliability(Reliability::NO_SENSOR));
    }
    // The commit is written by hand instead of being produced by evaluating the limits. This lets
    // a test choose the stamp and whether the transition still awaits acknowledgement.
    EXPECT_TRUE(av->commit_event_transition(std::move(commit)));
    return std::make_unique<AnalogValueObject>(std::move(*av));
}

ObjectDatabase alarm_database() {
    // Each call builds a fresh database, so what one test acknowledges or silences cannot reach
    // another.
    ObjectDatabase database = device_database();
    // The `true` asks for acknowledgement, which clears the to-offnormal bit of Acked_Transitions:
    // `av1` starts at 0x60, with only to-fault and to-normal set.
    EXPECT_TRUE(database.add(reporting_value(1, all_events,
                                             {"high", EventState::NORMAL, EventState::HIGH_LIMIT, stamp_7, true,
                                              EventTransition::ToOffnormal})));
    // Event_Enable 0x60 is the bit string 011, so to-offnormal is the one transition this object
    // does not report.
    EXPECT_TRUE(database.add(reporting_value(
        2, 0x60, {"high", EventState::NORMAL, EventState::HIGH_LIMIT, stamp_3, false, EventTransition::ToOffnormal})));
    EXPECT_TRUE(database.add(reporting_value(
        3, all_events, {"fault", EventState::NORMAL, EventState::FAULT, stamp_4, false, EventTransition::ToFault})));
    EXPECT_TRUE(database.add(std::make_unique<BinaryValueObject>(*BinaryValueObject::create(1, "BV 1"))));

    auto point = LifeSafetyPointObject::create(1, "Point 1", alarm_on_reset());
    EXPECT_TRUE(point);
    // Without this the point would refuse a silence just as the zone does, since an operation is
    // accepted only when the object expects it.
    EXPECT_TRUE(point->set_life_safety_operation_expected(Op::SILENCE));
    EXPECT_TRUE(database.add(std::make_unique<LifeSafetyPointObject>(std::move(*point))));
    EXPECT_TRUE(database.add(std::make_unique<LifeSafetyZoneObject>(*LifeSafetyZoneObject::create(1, "Zone 1"))));

    // The recipient is MAC 0x02 on the local network, process 9, with unconfirmed notifications.
    // All days from 0:00 to 23:59:59.99 are covered, so the time at which the test runs does not
    // matter. The priorities 100, 110 and 120 are for to-offnormal, to-fault and to-normal, and
    // the class asks for acknowledgement of all three.
    add_notification_class(database, 5,
                           {{days_of_week::all, {0, 0, 0, 0}, {23, 59, 59, 99},
                             BACnetRecipient{BACnetRecipient::Address{0, {0x02}}}, 9, false, event_transitions::all}},
                           {100, 110, 120}, event_transitions::all);
    return database;
}

Octets octets(const ByteBuffer& buffer) { return {buffer.span().begin(), buffer.span().end()}; }

// Only the object, state and stamp vary between cases. The process 4, the source "operator" and
// the acknowledgement time 99 are fixed and differ from what the database records, so none of them
// can be mistaken for the event's own data.
Octets acknowledge_request(ObjectIdentifier object, EventState state, BACnetTimeStamp stamp) {
    ByteBuffer buffer;
    const BACnetTimeStamp acknowledged_at(std::uint16_t{99});
    EXPECT_TRUE(AcknowledgeAlarmRequest::encode({4, object, state, stamp, "operator", acknowledged_at}, buffer));
    return octets(buffer);
}

// An absent `object` encodes the form that addresses every applicable object. Process 17 and
// source "panel" are checked again in the authorization context.
Octets life_safety_request(Op operation, std::optional<ObjectIdentifier> object) {
    ByteBuffer buffer;
    EXPECT_TRUE(LifeSafetyOperationRequest::encode({17, "panel", operation, object}, buffer));
    return octets(buffer);
}

Error services(ErrorCode code) { return Error::protocol(ErrorClass::SERVICES, code); }
Error object(ErrorCode code) { return Error::protocol(ErrorClass::OBJECT, code); }

// An Error PDU answering `choice`.
Octets error_pdu(std::uint8_t invoke_id, std::uint8_t choice, ErrorClass error_class, ErrorCode code) {
    // 0x50 is the Error PDU type, and each 0x91 is the application tag of an enumerated value one
    // octet long. SERVICES with OTHER thus ends in 0x91 0x05 0x91 0x00. The casts keep one octet,
    // so class and code must both be below 256.
    return {0x50, invoke_id, choice, 0x91, static_cast<std::uint8_t>(error_class.value), 0x91,
            static_cast<std::uint8_t>(code.value)};
}

V read(const ObjectDatabase& database, ObjectIdentifier object, PropertyIdentifier property) {
    const BACnetObject* found = database.get(object);
    EXPECT_TRUE(found);
    // A missing object has already failed the expectation above; returning Null avoids
    // dereferencing the pointer and lets the test go on to report its own comparison.
    if (found == nullptr) return V::Null{};
    auto value = found->read_property(property, std::nullopt);
    EXPECT_TRUE(value) << property.value;
    return value ? *value : V::Null{};
}

// --- The handlers over a database ---------------------------------------------------

TEST(AcknowledgeAlarmHandler, ChecksTheEventHistoryAndDecidesTheNotification) {
    struct Case {
        const char* name;
        ObjectIdentifier object;
        EventState state;
        BACnetTimeStamp stamp;
        Result<AcknowledgeAlarmOutcome> expected;
    };
    // The cases share one database and run in order, so the second one acknowledges a transition
    // that the first has already acknowledged. OFFNORMAL stands for any offnormal state and
    // matches HIGH_LIMIT, while LOW_LIMIT names a different one and is refused. The to-normal case
    // offers stamp 7, which belongs to the to-offnormal transition and so does not count.
    const std::vector<Case> cases = {
        {"OFFNORMAL acknowledges the recorded HIGH_LIMIT", av1, EventState::OFFNORMAL, stamp_7,
         AcknowledgeAlarmOutcome{av1, EventState::NORMAL, EventState::HIGH_LIMIT, EventType::OUT_OF_RANGE,
                                 Decision::Send}},
        {"the same transition again", av1, EventState::HIGH_LIMIT, stamp_7,
         AcknowledgeAlarmOutcome{av1, EventState::NORMAL, EventState::HIGH_LIMIT, EventType::OUT_OF_RANGE,
                                 Decision::Send}},
        {"Event_Enable without to-offnormal", av2, EventState::HIGH_LIMIT, stamp_3,
         AcknowledgeAlarmOutcome{av2, EventState::NORMAL, EventState::HIGH_LIMIT, EventType::OUT_OF_RANGE,
                                 Decision::DoNotSend}},
        {"a fault is a change of reliability", av3, EventState::FAULT, stamp_4,
         AcknowledgeAlarmOutcome{av3, EventState::NORMAL, EventState::FAULT, EventType::CHANGE_OF_RELIABILITY,
                                 Decision::Send}},
        {"another offnormal state", av1, EventState::LOW_LIMIT, stamp_7,
         fail(services(ErrorCode::INVALID_EVENT_STATE))},
        {"another time stamp", av1, EventState::OFFNORMAL, BACnetTimeStamp(std::uint16_t{8}),
         fail(services(ErrorCode::INVALID_TIME_STAMP))},
        {"a date and time for a sequence number", av1, EventState::OFFNORMAL,
         DateTime{{124, 6, 3, 1}, {12, 0, 0, 0}}, fail(services(ErrorCode::INVALID_TIME_STAMP))},
        {"no to-normal transition recorded", av1, EventState::NORMAL, stamp_7,
         fail(services(ErrorCode::INVALID_TIME_STAMP))},
        {"no event history", zone1, EventState::OFFNORMAL, stamp_7, fail(object(ErrorCode::NO_ALARM_CONFIGURED))},
        {"no transition recorded", bv1, EventState::OFFNORMAL, stamp_7, fail(services(ErrorCode::INVALID_TIME_STAMP))},
        {"unknown object", missing, EventState::OFFNORMAL, stamp_7, fail(object(ErrorCode::UNKNOWN_OBJECT))},
    };
    // Built once, outside the loop, so that acknowledgements accumulate over the cases.
    ObjectDatabase database = alarm_database();
    for (const Case& c : cases) {
        EXPECT_EQ(handle_acknowledge_alarm(database, acknowledge_request(c.object, c.state, c.stamp)), c.expected)
            << c.name;
    }
    // Acknowledged now: to-offnormal; to-fault and to-normal never occurred.
    EXPECT_EQ(read(database, av1, P::ACKED_TRANSITIONS), (V::BitString{5, {0xE0}}));
    // The octet 0x09 announces a one-octet value for context tag 0 and then ends, so decoding
    // fails before any object is looked up.
    EXPECT_FALSE(handle_acknowledge_alarm(database, Octets{0x09}));
}

TEST(AcknowledgeAlarmHandler, OnlyASendDecisionMakesAnAcknowledgmentNotification) {
    AcknowledgeAlarmOutcome outcome{av3, EventState::NORMAL, EventState::FAULT, EventType::CHANGE_OF_RELIABILITY,
                                    Decision::Send};
    const auto transition = acknowledgment_notification(outcome);
    ASSERT_TRUE(transition);
    // The missing stamp is filled in at delivery; the served test below sees it taken from the
    // sequence counter. An acknowledgment also carries no event values.
    EXPECT_FALSE(transition->stamp);
    EXPECT_FALSE(transition->event_values);
    EXPECT_EQ(transition->from_state, EventState::NORMAL);
    EXPECT_EQ(transition->to_state, EventState::FAULT);
    EXPECT_EQ(transition->event_type, EventType::CHANGE_OF_RELIABILITY);
    EXPECT_TRUE(transition->is_ack_notification);
    // An undetermined decision counts as a refusal to send: only an explicit Send yields a
    // transition.
    for (const Decision decision : {Decision::DoNotSend, Decision::Undetermined}) {
        outcome.decision = decision;
        EXPECT_FALSE(acknowledgment_notification(outcome));
    }
}

TEST(AcknowledgeAlarmHandler, TransitionBitsMustBeCanonical) {
    // The first bit of the string becomes bit 0 of the mask. 0xA0 is 101, to-offnormal and
    // to-normal, which gives 0x01 + 0x04 = 0x05; 0x40 is 010, which gives 0x02.
    EXPECT_EQ(canonical_transition_bits(V::BitString{5, {0xA0}}), std::optional<std::uint8_t>(0x05));
    EXPECT_EQ(canonical_transition_bits(V::BitString{5, {0x40}}), std::optional<std::uint8_t>(0x02));
    // The four refusals are a set bit among the five unused ones, a string of four bits instead of
    // three, a second octet, and a value that is no bit string although 7 would be a plausible
    // mask.
    EXPECT_FALSE(canonical_transition_bits(V::BitString{5, {0xE1}}));
    EXPECT_FALSE(canonical_transition_bits(V::BitString{4, {0xE0}}));
    EXPECT_FALSE(canonical_transition_bits(V::BitString{5, {0xE0, 0x00}}));
    EXPECT_FALSE(canonical_transition_bits(V::Unsigned{7}));
}

TEST(LifeSafetyOperationHandler, ValidatesTheOperationCode) {
    // 0 and 10 lie just outside the accepted range of 1 to 9, and the largest 32-bit value shows
    // that no narrowing brings a code back into it.
    for (const std::uint32_t code : {0u, 10u, 0xFFFFFFFFu}) {
        EXPECT_EQ(validate_life_safety_operation(Op{code}), fail(object(ErrorCode::VALUE_OUT_OF_RANGE))) << code;
    }
    for (std::uint32_t code = 1; code <= 9; ++code) EXPECT_TRUE(validate_life_safety_operation(Op{code})) << code;
}

TEST(LifeSafetyOperationHandler, NamedObjectTakesTheOperationOrRefusesIt) {
    struct Case {
        const char* name;
        Op operation;
        ObjectIdentifier object;
        Result<LifeSafetyOperationServiceOutcome> expected;
    };
    // The accepted silence comes last because it changes the point. The earlier cases are all
    // refused and leave the point expecting SILENCE. In the expected outcome the first list names
    // the objects that took the operation, the second the properties that changed on each.
    const std::vector<Case> cases = {
        {"reset of a Binary Value", Op::RESET, bv1, fail(object(ErrorCode::OPTIONAL_FUNCTIONALITY_NOT_SUPPORTED))},
        {"silence of a Binary Value", Op::SILENCE, bv1, fail(object(ErrorCode::OPTIONAL_FUNCTIONALITY_NOT_SUPPORTED))},
        {"an operation the zone does not expect", Op::SILENCE, zone1,
         fail(object(ErrorCode::INVALID_OPERATION_IN_THIS_STATE))},
        {"unknown object", Op::SILENCE, missing, fail(object(ErrorCode::UNKNOWN_OBJECT))},
        {"out of range", Op{10}, point1, fail(object(ErrorCode::VALUE_OUT_OF_RANGE))},
        {"the expected silence", Op::SILENCE, point1,
         LifeSafetyOperationServiceOutcome{{point1}, {{point1, {P::SILENCED, P::OPERATION_EXPECTED}}}}},
    };
    // One database serves all cases, so a refusal that altered the point would make the last case
    // fail.
    ObjectDatabase database = alarm_database();
    for (const Case& c : cases) {
        EXPECT_EQ(handle_life_safety_operation_detailed(database, {17, "panel", c.operation, c.object}), c.expected)
            << c.name;
    }
}

TEST(LifeSafetyOperationHandler, WithoutAnObjectEveryApplicableObjectIsOfferedIt) {
    ObjectDatabase database = alarm_database();
    // A reset reaches Points and Zones only: the zone refuses, the point
    // goes to ALARM.
    ASSERT_TRUE(database.get_mut(point1)->as<LifeSafetyObject>()->set_life_safety_operation_expected(Op::RESET_ALARM));
    // The zone expects nothing and refuses, so it is absent from the outcome without failing the
    // request. The point's Silenced is not listed, because this reset does not change it.
    EXPECT_EQ(handle_life_safety_operation_detailed(database, {17, "panel", Op::RESET_ALARM, std::nullopt}),
              (LifeSafetyOperationServiceOutcome{
                  {point1}, {{point1, {P::PRESENT_VALUE, P::TRACKING_VALUE, P::OPERATION_EXPECTED}}}}));
    // Silence goes to every object, in identifier order; the refusals are
    // counted, and the request succeeds even when no object took it.
    ASSERT_TRUE(database.get_mut(point1)->as<LifeSafetyObject>()->set_life_safety_operation_expected(Op::SILENCE));
    // The zone starts out expecting nothing, so it has to be prepared as well before both objects
    // can take the silence.
    ASSERT_TRUE(database.get_mut(zone1)->as<LifeSafetyObject>()->set_life_safety_operation_expected(Op::SILENCE));
    EXPECT_EQ(handle_life_safety_operation_detailed(database, {17, "panel", Op::SILENCE, std::nullopt}),
              (LifeSafetyOperationServiceOutcome{{point1, zone1},
                                                 {{point1, {P::SILENCED, P::OPERATION_EXPECTED}},
                                                  {zone1, {P::SILENCED, P::OPERATION_EXPECTED}}}}));
    // The silence just accepted also changed Operation_Expected on both objects, so the same
    // request now finds no taker. The outcome is empty, yet it is still a success and not an
    // error.
    EXPECT_EQ(handle_life_safety_operation_detailed(database, {17, "panel", Op::SILENCE, std::nullopt}),
              LifeSafetyOperationServiceOutcome{});
}

// --- Served -------------------------------------------------------------------------

// The LifeSafetyOperation callback's view: what it was asked, and its answer.
struct AuthorizationProbe {
    // Guards `asked` and `answer`: the callback uses them while the server handles a request, and
    // the test body reads and sets them from outside.
    std::mutex mutex;
    std::vector<LifeSafetyOperationAuthorizationContext> asked;
    bool answer = true;

    // The callback keeps a pointer to this probe, so the probe must stay in place and outlive the
    // server that holds the callback.
    Authorization<LifeSafetyOperationAuthorizationContext> callback() {
        return [this](const LifeSafetyOperationAuthorizationContext& context) {
            std::lock_guard guard(mutex);
            asked.push_back(context);
            return answer;
        };
    }
    std::size_t times_asked() {
        std::lock_guard guard(mutex);
        return asked.size();
    }
};

// Tests over a running server with the peer at MAC 0x02. `start` must come first in each test: the
// fixture is empty until then because the configuration differs between tests.
class AlarmServices : public ::testing::Test {
protected:
    void start(ServerConfig config = {}) {
        // The server gets its own fresh `alarm_database` and no configured device bindings.
        fixture.emplace(std::move(config), std::nullopt, alarm_database(), std::vector<DeviceBinding>{});
        ASSERT_TRUE(fixture->server);
    }
    // The configuration with an authorization callback; the default one has none, and
    // LifeSafetyOperation is then denied.
    ServerConfig authorized() {
        ServerConfig config;
        config.life_safety_operation_authorization = probe.callback();
        return config;
    }

    // Sends an unsegmented Confirmed-Request and returns the reply. 0x00 is the PDU type with no
    // segmentation flags, and 0x05 states that the requester accepts APDUs of up to 1476 octets.
    std::optional<Octets> request(std::uint8_t invoke_id, std::uint8_t choice, const Octets& data) {
        return fixture->exchange(concat({{0x00, 0x05, invoke_id, choice}, data}));
    }
    // 0x20 is the Simple-ACK type; the PDU has just these three octets.
    Octets simple_ack(std::uint8_t invoke_id, std::uint8_t choice) { return {0x20, invoke_id, choice}; }

    // The APDU of the next NPDU the peer receives.
    std::optional<Apdu> next_apdu(std::chrono::milliseconds limit = 2s) {
        auto sent = next_decoded(fixture->inbox, limit);
        if (!sent) return std::nullopt;
        return std::move(sent->apdu);
    }
    // Waits the whole `limit` when nothing arrives, so it is called once at the end of a test. An
    // NPDU that does arrive is consumed by the check.
    bool nothing_more(std::chrono::milliseconds limit = 150ms) { return !fixture->next_npdu(limit); }

    V read_served(ObjectIdentifier object, PropertyIdentifier property) {
        const ServerState& state = *fixture->server->state();
        // The read is passed to `on_server` as a coroutine instead of touching the database from
        // the test body. The lambda captures nothing: the identifiers are parameters and are
        // copied into the coroutine frame, so they stay valid after the temporary lambda is gone.
        return on_server(state, [](const ServerState& served, ObjectIdentifier object,
                                   PropertyIdentifier property) -> boost::asio::awaitable<V> {
            co_return read(served.database, object, property);
        }(state, object, property));
    }

    // Declared before `fixture`, so it is destroyed after it. The server's callback points into
    // the probe and must not outlive it.
    AuthorizationProbe probe;
    std::optional<ServerFixture> fixture;
};

TEST_F(AlarmServices, AcknowledgeAlarmRepliesAsTheHistoryAllows) {
    start();
    struct Case {
        const char* name;
        Octets data;
        Octets reply;
    };
    const std::uint8_t ack = C::ACKNOWLEDGE_ALARM.value;
    // The invoke identifier written into each expected reply is the case's position, 1 to 6,
    // matching the counter in the loop. A new case in the middle shifts those after it.
    const std::vector<Case> cases = {
        {"wrong time stamp", acknowledge_request(av1, EventState::HIGH_LIMIT, BACnetTimeStamp(std::uint16_t{6})),
         error_pdu(1, ack, ErrorClass::SERVICES, ErrorCode::INVALID_TIME_STAMP)},
        {"wrong offnormal state", acknowledge_request(av1, EventState::LOW_LIMIT, stamp_7),
         error_pdu(2, ack, ErrorClass::SERVICES, ErrorCode::INVALID_EVENT_STATE)},
        {"unknown object", acknowledge_request(missing, EventState::OFFNORMAL, stamp_7),
         error_pdu(3, ack, ErrorClass::OBJECT, ErrorCode::UNKNOWN_OBJECT)},
        {"no event history", acknowledge_request(zone1, EventState::OFFNORMAL, stamp_7),
         error_pdu(4, ack, ErrorClass::OBJECT, ErrorCode::NO_ALARM_CONFIGURED)},
        // Accepted, but Event_Enable lacks to-offnormal: nothing follows.
        {"not notified", acknowledge_request(av2, EventState::HIGH_LIMIT, stamp_3), simple_ack(5, ack)},
        {"malformed", Octets{0x09, 0x04}, error_pdu(6, ack, ErrorClass::SERVICES, ErrorCode::OTHER)},
    };
    std::uint8_t invoke_id = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(request(++invoke_id, ack, c.data), c.reply) << c.name;
    }
    // One wait covers every case: neither the five refusals nor the accepted acknowledgement of
    // `av2` may have produced a notification.
    EXPECT_TRUE(nothing_more());
    // A refused acknowledgement changed nothing.
    EXPECT_EQ(read_served(av1, P::ACKED_TRANSITIONS), (V::BitString{5, {0x60}}));
}

TEST_F(AlarmServices, AcceptedAcknowledgementIsFollowedByAnAckNotification) {
    start();
    const std::uint8_t ack = C::ACKNOWLEDGE_ALARM.value;
    // Twice: the second acknowledgement of the same transition is accepted
    // and notified again.
    for (const std::uint8_t invoke_id : {std::uint8_t{1}, std::uint8_t{2}}) {
        // The Simple-ACK is expected first and the notification after it. ASSERT stops here on a
        // wrong reply, since the next NPDU would then be compared with the wrong thing.
        ASSERT_EQ(request(invoke_id, ack, acknowledge_request(av1, EventState::OFFNORMAL, stamp_7)),
                  simple_ack(invoke_id, ack));
        const auto notification = next_apdu();
        ASSERT_TRUE(notification);
        const auto* unconfirmed = std::get_if<UnconfirmedRequest>(&*notification);
        ASSERT_TRUE(unconfirmed);
        EXPECT_EQ(unconfirmed->service_choice, UnconfirmedServiceChoice::UNCONFIRMED_EVENT_NOTIFICATION);

        // Stamped at delivery from the sequence counter (no device clock),
        // class 5's to-offnormal priority, never asking for acknowledgement
        // though the class would.
        EventNotificationRequest expected;
        // Process 9 is the recipient's from the Notification Class, not the 4 sent in the
        // acknowledgement.
        expected.process_identifier = 9;
        expected.initiating_device_identifier = device_77;
        expected.event_object_identifier = av1;
        expected.notification_class = 5;
        expected.priority = 100;
        expected.event_type = EventType::OUT_OF_RANGE;
        expected.notify_type = notify_type_ack_notification;
        expected.ack_required = false;
        expected.from_state = EventState::NORMAL;
        expected.to_state = EventState::HIGH_LIMIT;
        // The counter starts at 0 and advances with each notification, so invoke identifier 1 gets
        // stamp 0 and 2 gets stamp 1. It is not the event's own stamp 7.
        expected.time_stamp = std::uint16_t{static_cast<std::uint16_t>(invoke_id - 1)};
        ByteBuffer encoded;
        ASSERT_TRUE(EventNotificationRequest::encode(expected, encoded));
        // Comparing the encoded octets also shows that nothing beyond the fields set above was
        // sent, such as event values.
        EXPECT_EQ(unconfirmed->service_request.to_vector(), octets(encoded)) << int{invoke_id};
    }
    EXPECT_TRUE(nothing_more());
    // The to-offnormal bit has joined the initial 0x60, and acknowledging twice left it set.
    EXPECT_EQ(read_served(av1, P::ACKED_TRANSITIONS), (V::BitString{5, {0xE0}}));
}

TEST_F(AlarmServices, LifeSafetyOperationIsRefusedWithoutAnAuthorizationCallback) {
    start();
    EXPECT_EQ(request(1, C::LIFE_SAFETY_OPERATION.value, life_safety_request(Op::SILENCE, point1)),
              error_pdu(1, C::LIFE_SAFETY_OPERATION.value, ErrorClass::SERVICES, ErrorCode::SERVICE_REQUEST_DENIED));
    // Silenced 0 is unsilenced: the point expected this operation, so only the missing callback
    // kept it from being applied.
    EXPECT_EQ(read_served(point1, P::SILENCED), V::Enumerated{0});
}

TEST_F(AlarmServices, LifeSafetyOperationRefusalsAndWhenTheCallbackIsAsked) {
    start(authorized());
    const std::uint8_t lso = C::LIFE_SAFETY_OPERATION.value;
    struct Case {
        const char* name;
        Octets data;
        bool denied;
        Octets reply;
        std::size_t asked_after;
    };
    // `asked_after` is the running total of callback calls, not the count for one case. The first
    // two requests are refused before the callback and leave it at 0. From the third on each
    // request adds one, including those that the object itself then refuses, which shows that
    // authorization comes before the object's own checks.
    const std::vector<Case> cases = {
        {"operation 10, before the callback", life_safety_request(Op{10}, point1), false,
         error_pdu(1, lso, ErrorClass::OBJECT, ErrorCode::VALUE_OUT_OF_RANGE), 0},
        {"unknown object, before the callback", life_safety_request(Op::SILENCE, missing), false,
         error_pdu(2, lso, ErrorClass::OBJECT, ErrorCode::UNKNOWN_OBJECT), 0},
        {"denied by the callback", life_safety_request(Op::SILENCE, point1), true,
         error_pdu(3, lso, ErrorClass::SERVICES, ErrorCode::SERVICE_REQUEST_DENIED), 1},
        {"reset of a Binary Value", life_safety_request(Op::RESET, bv1), false,
         error_pdu(4, lso, ErrorClass::OBJECT, ErrorCode::OPTIONAL_FUNCTIONALITY_NOT_SUPPORTED), 2},
        {"operation the zone does not expect", life_safety_request(Op::SILENCE, zone1), false,
         error_pdu(5, lso, ErrorClass::OBJECT, ErrorCode::INVALID_OPERATION_IN_THIS_STATE), 3},
        {"silence of everything", life_safety_request(Op::SILENCE_AUDIBLE, std::nullopt), false,
         simple_ack(6, lso), 4},
    };
    std::uint8_t invoke_id = 0;
    for (const Case& c : cases) {
        {
            // The block releases the lock before the request is sent. Holding it during the
            // exchange would block the callback, which takes the same mutex, while the test waits
            // for the reply.
            std::lock_guard guard(probe.mutex);
            probe.answer = !c.denied;
        }
        EXPECT_EQ(request(++invoke_id, lso, c.data), c.reply) << c.name;
        EXPECT_EQ(probe.times_asked(), c.asked_after) << c.name;
    }
    // The denied request changed nothing; no object expected SILENCE_AUDIBLE.
    EXPECT_EQ(read_served(point1, P::SILENCED), V::Enumerated{0});
    // Held to the end of the test, since `context` refers into the vector that the mutex guards.
    std::lock_guard guard(probe.mutex);
    // The first context recorded belongs to the third request, the denied one, hence invoke
    // identifier 3 below.
    const LifeSafetyOperationAuthorizationContext& context = probe.asked.at(0);
    EXPECT_EQ(context.source_mac, (SmallOctets{0x02}));
    // The peer sits on the local network, so its link MAC alone identifies it.
    EXPECT_FALSE(context.routed_source);
    EXPECT_EQ(context.invoke_id, 3);
    EXPECT_EQ(context.requesting_source, "panel");
    EXPECT_EQ(context.object_identifier, std::optional(point1));
    EXPECT_EQ(context.requesting_process_identifier, 17u);
    EXPECT_EQ(context.operation, Op::SILENCE);
    // The fourth recorded call is the sixth request, which named no object; the callback sees that
    // absence and not a list of the objects it would reach.
    EXPECT_EQ(probe.asked.at(3).object_identifier, std::nullopt);
}

TEST_F(AlarmServices, AcceptedLifeSafetyOperationNotifiesTheSubscribersOfWhatChanged) {
    start(authorized());
    // Process 8 watches the point's Silenced; its first notification is
    // consumed.
    ByteBuffer subscribe;
    // The parameters follow their context tags: 0 is the subscribing process, 1 the object, 2
    // whether notifications are confirmed, 3 the lifetime and 4 the property. False makes the
    // notifications unconfirmed, so the peer need not answer them, and lifetime 0 means the
    // subscription does not expire during the test.
    encode_ctx_unsigned(subscribe, 0, 8);
    ASSERT_TRUE(encode_ctx_object_id(subscribe, 1, point1));
    encode_ctx_boolean(subscribe, 2, false);
    encode_ctx_unsigned(subscribe, 3, 0);
    encode_opening_tag(subscribe, 4);
    PropertyReference::encode({P::SILENCED, std::nullopt}, subscribe);
    encode_closing_tag(subscribe, 4);
    ASSERT_EQ(request(1, C::SUBSCRIBE_COV_PROPERTY.value, octets(subscribe)),
              simple_ack(1, C::SUBSCRIBE_COV_PROPERTY.value));
    // A subscription is followed at once by a notification of the current value. Left in the
    // inbox, it would be taken for the one that the operation causes.
    ASSERT_TRUE(next_apdu());

    ASSERT_EQ(request(2, C::LIFE_SAFETY_OPERATION.value, life_safety_request(Op::SILENCE, point1)),
              simple_ack(2, C::LIFE_SAFETY_OPERATION.value));
    // SILENCE covers both the audible and the visible signal, which is state 3. The point then
    // expects nothing more.
    EXPECT_EQ(read_served(point1, P::SILENCED), V::Enumerated{3});
    EXPECT_EQ(read_served(point1, P::OPERATION_EXPECTED), V::Enumerated{Op::NONE.value});

    // The notification may have arrived during the two reads above; those do not take from the
    // inbox, so it is still the next APDU.
    const auto notification = next_apdu();
    ASSERT_TRUE(notification);
    const auto* unconfirmed = std::get_if<UnconfirmedRequest>(&*notification);
    ASSERT_TRUE(unconfirmed);
    ASSERT_EQ(unconfirmed->service_choice, UnconfirmedServiceChoice::UNCONFIRMED_COV_NOTIFICATION);
    const auto told = COVNotificationRequest::decode(unconfirmed->service_request.span());
    ASSERT_TRUE(told);
    EXPECT_EQ(told->subscriber_process_identifier, 8u);
    EXPECT_EQ(told->monitored_object_identifier, point1);
    // A property subscription reports the watched property and then Status_Flags.
    // Operation_Expected changed too but was not subscribed to, so it is absent.
    ASSERT_EQ(told->values.size(), 2u);
    EXPECT_EQ(told->values[0].property_id, P::SILENCED);
    // 0x91 is the tag of a one-octet enumerated value and 0x03 the state read above, so the peer
    // is told the value after the operation.
    EXPECT_EQ(told->values[0].value, (Octets{0x91, 0x03}));
    EXPECT_EQ(told->values[1].property_id, P::STATUS_FLAGS);
    EXPECT_TRUE(nothing_more());
}

TEST_F(AlarmServices, ConfirmedTextMessageIsAcknowledgedWhateverItSays) {
    start();
    const std::uint8_t text = C::CONFIRMED_TEXT_MESSAGE.value;
    // The three messages cover no class, a numeric class and a text class, as well as an empty
    // text. 4194303 is the largest instance a 22-bit field holds, and priority 7 is neither NORMAL
    // nor URGENT. The source devices differ while the peer stays the same, so the source is not
    // compared with the sender.
    const std::vector<TextMessageRequest> messages = {
        {device_77, std::nullopt, MessagePriority::NORMAL, "hello"},
        {{T::DEVICE, 4194303}, MessageClass{MessageClass::Numeric{12}}, MessagePriority::URGENT, ""},
        {{T::DEVICE, 1}, MessageClass{MessageClass::Text{"maintenance"}}, MessagePriority{7}, "filter due"},
    };
    std::uint8_t invoke_id = 0;
    for (const TextMessageRequest& message : messages) {
        ByteBuffer data;
        ASSERT_TRUE(TextMessageRequest::encode(message, data));
        ++invoke_id;
        EXPECT_EQ(request(invoke_id, text, octets(data)), simple_ack(invoke_id, text)) << message.message;
    }
    // 0x0C opens a four-octet value under context tag 0, and the octets 0x02000001 are the object
    // identifier of Device 1. The message ends there, without priority or text, so it cannot be
    // decoded. Invoke identifier 9 is clear of the 1 to 3 used above.
    EXPECT_EQ(request(9, text, Octets{0x0C, 0x02, 0x00, 0x00, 0x01}),
              error_pdu(9, text, ErrorClass::SERVICES, ErrorCode::OTHER));
    EXPECT_TRUE(nothing_more());
}

}  // namespace
}  // namespace bacnet::server_test::alarm_acknowledgement_test
