// Intrinsic reporting: the message text and the commit into the object on a
// plain database first (what the object keeps, the sequence-number stamp,
// refusals, the event type of fault transitions), then served over the
// loopback pair: the notification a write sets off through its own
// evaluation, whichever service wrote, a transition kept but not sent, a
// reliability transition, a time delay left to the task's tick, an object
// that applies its transitions itself, and committed transitions whose
// notification cannot be projected.
#include "server_state.hpp"
#include "events/intrinsic_reporting.hpp"

#include "bacnet/encoding/apdu.hpp"
#include "bacnet/encoding/npdu.hpp"
#include "bacnet/objects/analog.hpp"
#include "bacnet/objects/intrinsic_reporting.hpp"
#include "bacnet/objects/notification_class.hpp"
#include "bacnet/objects/property_table.hpp"
#include "bacnet/server/local_writes.hpp"
#include "bacnet/services/event_notification.hpp"
#include "bacnet/services/write_property_multiple.hpp"
#include "served_test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace bacnet::server_test::intrinsic_reporting_test {
namespace {

using P = PropertyIdentifier;
using T = ObjectType;
using V = PropertyValue;
using C = ConfirmedServiceChoice;
using Committed = ResolvedIntrinsicTransition::Committed;

const ObjectIdentifier av1{T::ANALOG_VALUE, 1};
const ObjectIdentifier device_77{T::DEVICE, 77};
// Network 0 means the local network, so the notification goes straight to the station with the
// one-octet MAC address 0x02 and no router is involved.
const BACnetRecipient peer_address{BACnetRecipient::Address{0, {0x02}}};

// BACnet bit strings fill each octet from its highest bit, so the three flags sit at the top: 0xE0
// is 1110 0000. Clearing the middle flag gives 0xA0, which a later test uses to switch off
// to-fault alone.
constexpr std::uint8_t all_events = 0xE0;  // Event_Enable: to-offnormal, to-fault, to-normal

// Builds a three-bit string from one octet. The 5 is the count of unused low bits, so just the top
// three bits of the octet carry meaning, in the order to-offnormal, to-fault, to-normal.
V bits(std::uint8_t octet) { return V::BitString{5, {octet}}; }

// The settings that differ between tests. Every member has a default, so a test names the one it
// cares about, as in {.time_delay = 1}, and gets immediate, fully enabled reporting without
// acknowledgment for the rest.
struct Reporting {
    /// Event_Enable's one octet (three bits used).
    std::uint8_t event_enable = all_events;
    // With 0 the evaluation that sees the value out of range proposes the transition at once. With
    // a delay that same evaluation merely arms it, and a later tick has to report it.
    std::uint32_t time_delay = 0;
    /// Notification Class 5's Ack_Required.
    std::uint8_t ack_required = 0;
};

// Device 77, AV 1 reporting High_Limit 100 (deadband 1) to class 5, and
// class 5 sending to the peer unconfirmed as process 9 with the priorities
// 100, 110, 120.
ObjectDatabase reporting_database(const Reporting& setup = {}) {
    // High_Limit and the deadband are not written below. The 100 and 1 that the tests expect are
    // what a newly created Analog Value already holds, so a change of those defaults would show up
    // in the expected event values.
    ObjectDatabase database = device_database();
    auto av = AnalogValueObject::create(1, "AV 1");
    EXPECT_TRUE(av);
    // Each write must be accepted, and a refusal prints the property's number, since the helper is
    // shared by all the settings below. No priority is passed, as these are plain configuration
    // properties.
    const auto set = [&](PropertyIdentifier property, V value) {
        EXPECT_TRUE(av->write_property(property, std::nullopt, std::move(value), std::nullopt)) << property.value;
    };
    set(P::NOTIFICATION_CLASS, V::Unsigned{5});
    set(P::LIMIT_ENABLE, V::BitString{6, {0x40}});  // high limit only
    set(P::EVENT_ENABLE, bits(setup.event_enable));
    set(P::TIME_DELAY, V::Unsigned{setup.time_delay});
    // The object is moved into the database once it is fully configured. From here on it can be
    // reached only through the database, and av must not be used again.
    EXPECT_TRUE(database.add(std::make_unique<AnalogValueObject>(std::move(*av))));

    // The single destination is valid on all days from 00:00:00.00 to 23:59:59.99 and for all
    // three transitions, so the outcome of a test never depends on when it runs. The priorities
    // are listed as to-offnormal 100, to-fault 110, to-normal 120.
    add_notification_class(database, 5,
                           {{days_of_week::all, {0, 0, 0, 0}, {23, 59, 59, 99}, peer_address, 9, false,
                             event_transitions::all}},
                           {100, 110, 120}, setup.ack_required);
    return database;
}

// Reads a property and turns both a missing object and a refused read into a test failure. It
// returns a value, so it cannot stop the test with ASSERT; it yields Null instead, which then also
// fails the caller's comparison with a real value.
V read(const ObjectDatabase& database, ObjectIdentifier object, PropertyIdentifier property,
       std::optional<std::uint32_t> index = std::nullopt) {
    const BACnetObject* found = database.get(object);
    EXPECT_TRUE(found);
    if (found == nullptr) return V::Null{};
    auto value = found->read_property(property, index);
    EXPECT_TRUE(value) << property.value;
    return value ? *value : V::Null{};
}

// Event values are compared through their encoding, so two parameter sets count as equal when they
// would look the same on the wire. The octets are copied out because the buffer ends with this
// function.
Octets encoded(const NotificationParameters& parameters) {
    ByteBuffer buffer;
    EXPECT_TRUE(NotificationParameters::encode(parameters, buffer));
    return {buffer.span().begin(), buffer.span().end()};
}

// The event values for Present_Value 150: the exceeding value, the Status_Flags with in-alarm
// (0x08, the first of the four flags) set, the deadband 1 and the exceeded limit 100.
const NotificationParameters high_at_150{notification::OutOfRange{150.0f, 0x08, 1.0f, 100.0f}};

// An Event_Time_Stamps entry holding a sequence number.
V sequence_stamp(std::uint8_t number) { return V::ApplicationData{{0x19, number}}; }

// --- The message text -------------------------------------------------------------

TEST(IntrinsicEventMessageText, NamesTheObjectAndBothStates) {
    struct Case {
        ObjectIdentifier object;
        EventState from;
        EventState to;
        const char* text;
    };
    // The instances include both ends of the range: 0 and 4194303, which is 2^22 - 1, the largest
    // number that the 22-bit instance field can hold. The states cover to-offnormal, to-normal and
    // a move straight out of FAULT.
    const std::vector<Case> cases = {
        {{T::ANALOG_INPUT, 1}, EventState::NORMAL, EventState::HIGH_LIMIT, "ANALOG_INPUT,1: NORMAL -> HIGH_LIMIT"},
        {{T::BINARY_VALUE, 4194303}, EventState::OFFNORMAL, EventState::NORMAL,
         "BINARY_VALUE,4194303: OFFNORMAL -> NORMAL"},
        {{T::MULTI_STATE_INPUT, 0}, EventState::FAULT, EventState::LOW_LIMIT, "MULTI_STATE_INPUT,0: FAULT -> LOW_LIMIT"},
    };
    for (const Case& c : cases) {
        // Each case passes OUT_OF_RANGE, even the one that leaves FAULT. The expected texts
        // therefore show that the message is built from the object and the two states and that the
        // event type does not enter it.
        EXPECT_EQ(intrinsic_event_message_text(c.object, {c.from, c.to, EventType::OUT_OF_RANGE, true}), c.text);
    }
}

// --- The commit on a plain database ----------------------------------------------

class IntrinsicCommit : public ::testing::Test {
protected:
    // The default argument lets TEST_F construct this fixture directly, while a derived fixture
    // can pass other settings. Each test gets its own database, so state and sequence numbers do
    // not carry over.
    explicit IntrinsicCommit(Reporting setup = {}) : database(reporting_database(setup)) {}

    // Present_Value at priority 8 and the object's own evaluation of it.
    std::optional<EventStateChange> write_and_evaluate(float value) {
        // Only proposes: the evaluation reports the change it sees, and the object's Event_State
        // stays as it was until the test hands the proposal to commit_intrinsic_transition.
        // Writing always at priority 8 lets a later value replace the earlier one instead of being
        // masked by it.
        BACnetObject* object = database.get_mut(av1);
        EXPECT_TRUE(object->write_property(P::PRESENT_VALUE, std::nullopt, V::Real{value}, 8));
        return object->as<IntrinsicReporter>()->evaluate_intrinsic_reporting();
    }

    ObjectDatabase database;
};

TEST_F(IntrinsicCommit, StoresTheTransitionAndReadsBackWhatItsNotificationCarries) {
    // A starting number other than 0 shows that the stamp really is taken from the counter: the
    // commit must use 7 and leave 8 behind.
    database.set_event_sequence_counter(7);
    const auto proposal = write_and_evaluate(150.0f);
    ASSERT_TRUE(proposal);
    ASSERT_EQ(*proposal, (EventStateChange{EventState::NORMAL, EventState::HIGH_LIMIT, EventType::OUT_OF_RANGE, true}));

    const auto resolved = commit_intrinsic_transition(database, av1, *proposal);
    ASSERT_TRUE(resolved);
    // The resolved transition can take more than one form. An object that supports the commit must
    // give the Committed one, which carries what was read back from the object for the
    // notification.
    const auto* committed = std::get_if<Committed>(&resolved->form);
    ASSERT_TRUE(committed);
    EXPECT_EQ(committed->stamp.message_text, "ANALOG_VALUE,1: NORMAL -> HIGH_LIMIT");
    EXPECT_EQ(committed->stamp.time_stamp, BACnetTimeStamp(std::uint16_t{7}));
    // The test device has no clock, which is why the time stamp is a sequence number and not a
    // date and time.
    EXPECT_EQ(committed->stamp.clock, EventClockState{EventClockState::NoClock{}});
    EXPECT_EQ(committed->from_state, EventState::NORMAL);
    EXPECT_EQ(committed->to_state, EventState::HIGH_LIMIT);
    EXPECT_EQ(committed->event_type, EventType::OUT_OF_RANGE);
    // Class 5 was set up with Ack_Required 0, so no transition asks for an acknowledgment.
    EXPECT_FALSE(committed->ack_required);
    ASSERT_TRUE(committed->event_values);
    EXPECT_EQ(encoded(*committed->event_values), encoded(high_at_150));

    // The object holds it: state, the to-offnormal entries, and the counter
    // has used its number.
    EXPECT_EQ(read(database, av1, P::EVENT_STATE), V(V::Enumerated{EventState::HIGH_LIMIT.value}));
    // Event_Time_Stamps and Event_Message_Texts are arrays with one entry per transition. Index 1
    // is to-offnormal, the entry that a move to HIGH_LIMIT fills; to-fault is 2 and to-normal is
    // 3.
    EXPECT_EQ(read(database, av1, P::EVENT_TIME_STAMPS, 1), sequence_stamp(7));
    EXPECT_EQ(read(database, av1, P::EVENT_MESSAGE_TEXTS, 1),
              V(V::CharacterString{"ANALOG_VALUE,1: NORMAL -> HIGH_LIMIT"}));
    EXPECT_EQ(database.event_sequence_counter(), 8);
    // Evaluating again with Present_Value still 150 finds the committed state already at
    // HIGH_LIMIT, so there is no new proposal. Without the commit having moved the state, the same
    // transition would be proposed a second time.
    auto* reporter = database.get_mut(av1)->as<IntrinsicReporter>();
    EXPECT_FALSE(reporter->evaluate_intrinsic_reporting()) << "nothing more to report";
}

class IntrinsicCommitAcknowledged : public IntrinsicCommit {
protected:
    // Asks for acknowledgment of to-offnormal alone, so that one test can see both answers: true
    // on the way out of range, false on the way back.
    IntrinsicCommitAcknowledged() : IntrinsicCommit({.ack_required = event_transitions::to_offnormal}) {}
};

TEST_F(IntrinsicCommitAcknowledged, AckRequiredComesFromTheClassPerTransition) {
    // Going from the initial value to 150 is a to-offnormal transition, whose bit is set in the
    // class. The object then clears its own to-offnormal bit: Acked_Transitions goes from 0xE0
    // (111) to 0x60 (011).
    auto resolved = commit_intrinsic_transition(database, av1, *write_and_evaluate(150.0f));
    ASSERT_TRUE(resolved);
    EXPECT_TRUE(std::get<Committed>(resolved->form).ack_required);
    // The to-offnormal transition now waits for its acknowledgment.
    EXPECT_EQ(read(database, av1, P::ACKED_TRANSITIONS), V(V::BitString{5, {0x60}}));

    // 50 lies below the limit less the deadband, 100 - 1 = 99, so the object returns to NORMAL.
    // To-normal is not in the class's Ack_Required, and the flag comes out false although the
    // earlier transition is still unacknowledged.
    resolved = commit_intrinsic_transition(database, av1, *write_and_evaluate(50.0f));
    ASSERT_TRUE(resolved);
    EXPECT_FALSE(std::get<Committed>(resolved->form).ack_required);
}

TEST_F(IntrinsicCommit, ARefusedCommitLeavesTheObjectAndTheCounterAlone) {
    database.set_event_sequence_counter(40);
    // The entry is read before the attempts, so the test can compare with whatever an unused entry
    // holds instead of assuming a particular value.
    const V stamp_before = read(database, av1, P::EVENT_TIME_STAMPS, 1);
    // The sink has to exist before the refused commits, because it is what collects their log
    // records for the checks below.
    test::RecordingSink log;
    // The object is NORMAL, not HIGH_LIMIT; and AV 9 does not exist.
    EXPECT_FALSE(commit_intrinsic_transition(
        database, av1, {EventState::HIGH_LIMIT, EventState::NORMAL, EventType::OUT_OF_RANGE, true}));
    EXPECT_FALSE(commit_intrinsic_transition(
        database, {T::ANALOG_VALUE, 9}, {EventState::NORMAL, EventState::HIGH_LIMIT, EventType::OUT_OF_RANGE, true}));

    const auto rejected = log.with_message("Intrinsic transition commit rejected");
    // Two commits were refused but one record is expected. The state mismatch on AV 1 logs this
    // message, while the absent AV 9 is turned away without it.
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_EQ(rejected[0].field("oid"), "ANALOG_VALUE,1");
    EXPECT_EQ(rejected[0].field("error"), "CurrentStateMismatch { expected: HIGH_LIMIT, actual: NORMAL }");
    // A refused commit must not use up a number, otherwise the sequence would show a gap for a
    // transition that never took place.
    EXPECT_EQ(database.event_sequence_counter(), 40);
    EXPECT_EQ(read(database, av1, P::EVENT_STATE), V(V::Enumerated{EventState::NORMAL.value}));
    EXPECT_EQ(read(database, av1, P::EVENT_TIME_STAMPS, 1), stamp_before);

    // The number left free goes to the next commit that succeeds.
    const auto resolved = commit_intrinsic_transition(database, av1, *write_and_evaluate(150.0f));
    ASSERT_TRUE(resolved);
    EXPECT_EQ(std::get<Committed>(resolved->form).stamp.time_stamp, BACnetTimeStamp(std::uint16_t{40}));
    EXPECT_EQ(database.event_sequence_counter(), 41);
}

TEST_F(IntrinsicCommit, TransitionsToAndFromFaultAreChangesOfReliability) {
    // Whatever the detector called them.
    struct Step {
        EventState from;
        EventState to;
    };
    // The steps form a chain: each starts in the state the previous one left, NORMAL to FAULT,
    // back to NORMAL, then to HIGH_LIMIT. Reordering them would make a commit fail, since the from
    // state must match the object's current one.
    for (const Step step : {Step{EventState::NORMAL, EventState::FAULT}, Step{EventState::FAULT, EventState::NORMAL},
                            Step{EventState::NORMAL, EventState::HIGH_LIMIT}}) {
        SCOPED_TRACE(fmt::format("{} -> {}", step.from, step.to));
        // The proposals are made by hand, with no write to Present_Value before them. The commit
        // goes by the states in the proposal and does not evaluate the value again.
        const auto resolved =
            commit_intrinsic_transition(database, av1, {step.from, step.to, EventType::OUT_OF_RANGE, true});
        ASSERT_TRUE(resolved);
        const auto& committed = std::get<Committed>(resolved->form);
        // FAULT on either side is enough. The last step has it on neither, and shows that an
        // ordinary transition keeps the event type its detector gave.
        const bool fault = step.from == EventState::FAULT || step.to == EventState::FAULT;
        EXPECT_EQ(committed.event_type, fault ? EventType::CHANGE_OF_RELIABILITY : EventType::OUT_OF_RANGE);
        EXPECT_EQ(read(database, av1, P::EVENT_STATE), V(V::Enumerated{step.to.value}));
    }
}

// --- Served --------------------------------------------------------------------------

// Analog Value 2 in class 5: reports a Present_Value above 100 at once, but
// has no Status_Flags and no limit properties, so its event values never
// project; in the other two forms it applies its transitions itself, or has
// no Event_Time_Stamps to read the committed stamp back from.
class OddReporter final : public TableObject, public IntrinsicReporter {
public:
    // Commits leaves the commit to the server and fails later, at the event values. AppliesItself
    // moves its state inside the evaluation. NoTimeStamps accepts the commit too, but has no stamp
    // property to read it back from.
    enum class Form { Commits, AppliesItself, NoTimeStamps };

    // The form picks the property table once, at construction. The detector settings in the body
    // are the same for all forms, so the tests differ only in the table and in who commits.
    explicit OddReporter(Form form)
        : TableObject({T::ANALOG_VALUE, 2}, "AV 2", form == Form::NoTimeStamps ? PropertyTable(without_stamps) : PropertyTable(rows)), form_(form) {
        store(P::PRESENT_VALUE, V::Real{0.0f});
        reporting_.detector.high_limit_enable = true;
        reporting_.detector.event_enable = all_transition_bits;
        reporting_.reporting.notification_class = 5;
    }

    std::optional<EventStateChange> evaluate_intrinsic_reporting() override {
        // The evaluation always passes NO_FAULT_DETECTED, so this object never goes to FAULT. In
        // the AppliesItself form the proposal is committed here, before it is returned, with
        // sequence number 0 as its stamp; the caller receives a change that has already happened.
        auto proposal = reporting_.evaluate(Reliability::NO_FAULT_DETECTED, present_value());
        if (proposal && form_ == Form::AppliesItself) {
            EXPECT_TRUE(reporting_.commit({std::nullopt, proposal->from, proposal->to, BACnetTimeStamp(std::uint16_t{0}),
                                           false, transition_to(proposal->to)},
                                          Reliability::NO_FAULT_DETECTED));
        }
        return proposal;
    }
    // The periodic tick never yields a transition here, so whatever is sent for this object comes
    // from the evaluation that a write sets off.
    std::optional<EventStateChange> tick_intrinsic_reporting() override { return std::nullopt; }
    // Tells the server whether to commit a proposal. It must be false for the form that has
    // already applied its own: a second commit would find the from state no longer matching.
    bool supports_intrinsic_transition_commit() const override { return form_ != Form::AppliesItself; }
    EventCommitResult commit_event_transition(EventTransitionCommit record) override {
        return reporting_.commit(std::move(record), Reliability::NO_FAULT_DETECTED);
    }
    std::optional<EnrollmentSummaryCapability> enrollment_summary() const override { return std::nullopt; }
    Result<AlarmAcknowledgement> acknowledge(EventState, const BACnetTimeStamp&) override {
        return fail(object_error(ErrorCode::NO_ALARM_CONFIGURED));
    }

protected:
    Result<PropertyValue> read_computed(const PropertySpec& spec, ArrayIndex index) const override {
        // The event properties are answered from the reporting state, and whatever it does not
        // answer falls through to the base class. That way Event_State and its companions always
        // show the last commit and need no stored copy.
        if (auto answer = reporting_.read_property(spec.property, index)) return *answer;
        return TableObject::read_computed(spec, index);
    }

private:
    // Status_Flags and the limit properties are absent on purpose: the OUT_OF_RANGE event values
    // need them, so the commit works while building the values fails.
    static constexpr PropertySpec rows[] = {
        {P::OBJECT_IDENTIFIER, V::Kind::ObjectIdentifier},
        {P::OBJECT_NAME, V::Kind::CharacterString},
        {P::OBJECT_TYPE, V::Kind::Enumerated},
        {P::PRESENT_VALUE, V::Kind::Real, PropertyMetadata::writable},
        intrinsic_rows::event_state,
        intrinsic_rows::notification_class,
        intrinsic_rows::event_enable,
        intrinsic_rows::acked_transitions,
        intrinsic_rows::event_time_stamps,
        intrinsic_rows::event_message_texts,
    };
    // The same table less Event_Time_Stamps and Event_Message_Texts. The transition can still be
    // committed, as that goes to the reporting state, but reading the stored history back through
    // the properties fails.
    static constexpr PropertySpec without_stamps[] = {
        {P::OBJECT_IDENTIFIER, V::Kind::ObjectIdentifier},
        {P::OBJECT_NAME, V::Kind::CharacterString},
        {P::OBJECT_TYPE, V::Kind::Enumerated},
        {P::PRESENT_VALUE, V::Kind::Real, PropertyMetadata::writable},
        intrinsic_rows::event_state,
        intrinsic_rows::notification_class,
        intrinsic_rows::event_enable,
        intrinsic_rows::acked_transitions,
    };

    // Falls back to 0, a value in range, when nothing is stored or the stored value is not a Real,
    // so an odd value cannot set off a transition.
    float present_value() const {
        const V* value = stored(P::PRESENT_VALUE);
        return value != nullptr && value->as<V::Real>() != nullptr ? value->as<V::Real>()->value : 0.0f;
    }

    Form form_;
    OutOfRangeReporting reporting_;
};

const ObjectIdentifier av2{T::ANALOG_VALUE, 2};

// What the peer received.
struct Sent {
    Npdu npdu;
    Apdu apdu;

    // Returns null for any other kind of message, so a test can assert on the result. The pointer
    // refers into this Sent, which must outlive it.
    const UnconfirmedRequest* event_notification() const {
        const auto* request = std::get_if<UnconfirmedRequest>(&apdu);
        if (request == nullptr ||
            request->service_choice != UnconfirmedServiceChoice::UNCONFIRMED_EVENT_NOTIFICATION) {
            return nullptr;
        }
        return request;
    }
};

Octets encoded(const EventNotificationRequest& request) {
    ByteBuffer buffer;
    EXPECT_TRUE(EventNotificationRequest::encode(request, buffer));
    return {buffer.span().begin(), buffer.span().end()};
}

// AV 1's notification to process 9, stamped with sequence number `stamp`
// (the device has no clock).
EventNotificationRequest av1_notification(EventState from, EventState to, EventType event_type,
                                          std::uint8_t priority, std::uint16_t stamp) {
    // Event values are left unset on purpose. A caller adds them for a full comparison, or encodes
    // the request as it is to get the octets that come before them.
    EventNotificationRequest request;
    request.process_identifier = 9;
    request.initiating_device_identifier = device_77;
    request.event_object_identifier = av1;
    request.time_stamp = stamp;
    request.notification_class = 5;
    request.priority = priority;
    request.event_type = event_type;
    // The text follows from the states given, so an expected notification cannot disagree with
    // itself: NORMAL and HIGH_LIMIT give "ANALOG_VALUE,1: NORMAL -> HIGH_LIMIT".
    request.message_text = fmt::format("ANALOG_VALUE,1: {} -> {}", from, to);
    request.notify_type = notify_type_alarm;
    request.ack_required = false;
    request.from_state = from;
    request.to_state = to;
    return request;
}

Octets real_value(float value) {
    // An application-tagged Real: 0x44 is tag 4 with length 4, followed by the IEEE 754 bits,
    // highest octet first. For example 150.0 is 0x43160000 and becomes 44 43 16 00 00.
    const auto bits = std::bit_cast<std::uint32_t>(value);
    return {0x44, static_cast<std::uint8_t>(bits >> 24), static_cast<std::uint8_t>(bits >> 16),
            static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)};
}

class IntrinsicServed : public ::testing::Test {
public:
    void start(const Reporting& setup = {}) { start(reporting_database(setup)); }
    void start(ObjectDatabase database) {
        // Builds a server around the given database in place of any earlier one. The database is
        // moved in, so afterwards a test can look at it only through inspect().
        fixture.emplace(ServerConfig{}, std::nullopt, std::move(database), std::vector<DeviceBinding>{});
        ASSERT_TRUE(fixture->server);
    }
    void start(OddReporter::Form form) {
        // AV 1 and Notification Class 5 stay in place next to AV 2, which shares the class and so
        // its destination and priorities.
        ObjectDatabase database = reporting_database();
        EXPECT_TRUE(database.add(std::make_unique<OddReporter>(form)));
        start(std::move(database));
    }
    void write_local(ObjectIdentifier object, float value) {
        // No priority is given, unlike the writes to AV 1: the odd reporter's Present_Value is a
        // plain stored property without a priority array.
        ASSERT_TRUE(run(fixture->server->write_local_as(object, LocalPropertyWrite{P::PRESENT_VALUE, std::nullopt, {}},
                                                        V::Real{value})));
    }
    ServerState& state() { return *fixture->server->state(); }

    std::optional<Sent> next_sent(std::chrono::milliseconds limit = 2s) {
        auto sent = next_decoded(fixture->inbox, limit);
        if (!sent) return std::nullopt;
        return Sent{std::move(sent->npdu), std::move(sent->apdu)};
    }
    // Waits out the whole limit when nothing arrives, so its cost is the limit itself. A message
    // that does arrive is consumed by the check.
    bool nothing_more(std::chrono::milliseconds limit = 150ms) { return !test::receive_within(fixture->inbox, limit); }

    // WriteProperty of AV 1's Present_Value at priority 8, answered with a
    // SimpleAck.
    void write_present_value(std::uint8_t invoke_id, float value) {
        write_ok(invoke_id, P::PRESENT_VALUE, real_value(value), 8);
    }
    void write_ok(std::uint8_t invoke_id, PropertyIdentifier property, Octets value,
                  std::optional<std::uint8_t> priority = std::nullopt) {
        ByteBuffer request;
        // The value must already be in its application-tagged encoding, as it goes into the
        // request unchanged.
        ASSERT_TRUE(WritePropertyRequest::encode({av1, property, {}, std::move(value), priority}, request));
        // Compares the whole reply: 0x20 is a SimpleAck, followed by the invoke id and the
        // service. An Error or Reject fails here, before a test starts to wait for a notification.
        ASSERT_EQ(fixture->exchange(confirmed(invoke_id, C::WRITE_PROPERTY.value, request)),
                  (Octets{0x20, invoke_id, C::WRITE_PROPERTY.value}));
    }

    // A look at the server's database, on its strand.
    template <class F>
    auto inspect(F look) {
        using R = std::invoke_result_t<F, const ObjectDatabase&>;
        // The database belongs to the server's strand, so the look runs there as a coroutine. The
        // state and the callable are passed as parameters, which the coroutine frame keeps; lambda
        // captures would be gone once the temporary lambda is destroyed, before the coroutine
        // finishes.
        return on_server(state(), [](ServerState& state, F look) -> boost::asio::awaitable<R> {
            co_return look(std::as_const(state.database));
        }(state(), std::move(look)));
    }

    // Optional, so that a test can choose the database first, and can shut one server down and
    // start another within a loop.
    std::optional<ServerFixture> fixture;
};

// The ways the server writes an object: each evaluates the object at once.
struct Writer {
    const char* name;
    std::function<void(IntrinsicServed&, float)> write;
};

TEST_F(IntrinsicServed, AWriteOutOfRangeIsNotifiedByItsOwnEvaluation) {
    // All three writers use priority 8. That matters for the second write of each round: 50 has to
    // take the slot that 150 holds, or the object would stay out of range.
    const std::vector<Writer> writers = {
        {"WriteProperty", [](IntrinsicServed& test, float value) { test.write_present_value(1, value); }},
        {"WritePropertyMultiple",
         [](IntrinsicServed& test, float value) {
             ByteBuffer request;
             ASSERT_TRUE(WritePropertyMultipleRequest::encode(
                 {{{av1, {{P::PRESENT_VALUE, std::nullopt, real_value(value), 8}}}}}, request));
             ASSERT_EQ(test.fixture->exchange(confirmed(2, C::WRITE_PROPERTY_MULTIPLE.value, request)),
                       (Octets{0x20, 2, C::WRITE_PROPERTY_MULTIPLE.value}));
         }},
        {"local write",
         [](IntrinsicServed& test, float value) {
             ASSERT_TRUE(run(test.fixture->server->write_local_as(
                 av1, LocalPropertyWrite{P::PRESENT_VALUE, std::nullopt, 8}, V::Real{value})));
         }},
    };
    for (const Writer& writer : writers) {
        SCOPED_TRACE(writer.name);
        // Each writer gets a new server with a new database, so the sequence numbers begin at 0
        // and the object at NORMAL every time.
        start();
        writer.write(*this, 150.0f);
        const auto written_at = std::chrono::steady_clock::now();
        // Within the task's 1 s period, which would need two ticks to
        // report it anyway (one to arm, one to propose: a second after the
        // write at the soonest).
        auto sent = next_sent(900ms);
        ASSERT_TRUE(sent);
        EXPECT_LT(std::chrono::steady_clock::now() - written_at, 900ms);
        const auto* request = sent->event_notification();
        ASSERT_TRUE(request);
        // The network priority follows from the class's priority: 64 to 127 maps to critical
        // equipment, which is 2 in the NPDU. The 110 and 120 of the other transitions fall into
        // the same band.
        EXPECT_EQ(sent->npdu.priority, 2) << "priority 100 is a critical equipment message";
        auto expected = av1_notification(EventState::NORMAL, EventState::HIGH_LIMIT, EventType::OUT_OF_RANGE, 100, 0);
        expected.event_values = high_at_150;
        EXPECT_EQ(request->service_request.to_vector(), encoded(expected));
        // The task's ticks find nothing more to send (waited for once).
        if (&writer == &writers.front()) {
            // 1200 ms is longer than the task's 1 s period, so at least one tick falls into the
            // wait. One round is enough, as the ticks do not depend on who wrote.
            EXPECT_TRUE(nothing_more(1200ms));
        }

        // Back in range: to-normal, at the to-normal priority, with the next
        // sequence number.
        writer.write(*this, 50.0f);
        sent = next_sent(900ms);
        ASSERT_TRUE(sent);
        request = sent->event_notification();
        ASSERT_TRUE(request);
        expected = av1_notification(EventState::HIGH_LIMIT, EventState::NORMAL, EventType::OUT_OF_RANGE, 120, 1);
        // The flags are back to 0x00, and the limit is still the 100 that had been exceeded. The
        // value 50 is the one that ended the condition, being below 99.
        expected.event_values = NotificationParameters{notification::OutOfRange{50.0f, 0x00, 1.0f, 100.0f}};
        EXPECT_EQ(request->service_request.to_vector(), encoded(expected));
        fixture.reset();
    }
}

TEST_F(IntrinsicServed, ATransitionWithoutItsEventEnableBitIsCommittedButNotSent) {
    start({.event_enable = 0xA0});  // to-offnormal and to-normal only
    // Out of service, a fault: the to-fault transition is kept, not sent.
    write_ok(1, P::OUT_OF_SERVICE, {0x11});
    // 0x91 is an application-tagged Enumerated of one octet. The write before it put the object
    // out of service, which is what allows a test to set Reliability by hand.
    write_ok(2, P::RELIABILITY, {0x91, static_cast<std::uint8_t>(Reliability::OVER_RANGE.value)});
    EXPECT_TRUE(nothing_more(300ms));
    // Index 2 is the to-fault entry of both arrays. The three values are copied out together in
    // one visit to the strand, so they belong to the same moment.
    const auto kept = inspect([](const ObjectDatabase& database) {
        return std::vector<V>{read(database, av1, P::EVENT_STATE), read(database, av1, P::EVENT_TIME_STAMPS, 2),
                              read(database, av1, P::EVENT_MESSAGE_TEXTS, 2)};
    });
    EXPECT_EQ(kept, (std::vector<V>{V::Enumerated{EventState::FAULT.value}, sequence_stamp(0),
                                    V::CharacterString{"ANALOG_VALUE,1: NORMAL -> FAULT"}}));

    // The fault cleared: to-normal is enabled and goes out as a change of
    // reliability, with the number after the one the kept transition used.
    write_ok(3, P::RELIABILITY, {0x91, static_cast<std::uint8_t>(Reliability::NO_FAULT_DETECTED.value)});
    const auto sent = next_sent(900ms);
    ASSERT_TRUE(sent);
    const auto* request = sent->event_notification();
    ASSERT_TRUE(request);
    const Octets data = request->service_request.to_vector();
    // Everything up to the event values, which come last.
    const Octets head =
        encoded(av1_notification(EventState::FAULT, EventState::NORMAL, EventType::CHANGE_OF_RELIABILITY, 120, 1));
    ASSERT_GT(data.size(), head.size());
    EXPECT_EQ(Octets(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(head.size())), head);
    // 0xCE is the opening tag of context 12, the event values. The head was encoded without them,
    // so the received message must continue with this octet where the head ends.
    EXPECT_EQ(data[head.size()], 0xCE) << "event values";
    EXPECT_TRUE(nothing_more());
}

TEST_F(IntrinsicServed, AFaultIsNotifiedAsAChangeOfReliability) {
    start();
    write_ok(1, P::OUT_OF_SERVICE, {0x11});
    // Going out of service is no event by itself. Checking that first makes sure the notification
    // received next belongs to the write of Reliability.
    EXPECT_TRUE(nothing_more(100ms));
    write_ok(2, P::RELIABILITY, {0x91, static_cast<std::uint8_t>(Reliability::OVER_RANGE.value)});
    const auto sent = next_sent(900ms);
    ASSERT_TRUE(sent);
    const auto* request = sent->event_notification();
    ASSERT_TRUE(request);
    EXPECT_EQ(sent->npdu.priority, 2) << "priority 110";
    const Octets data = request->service_request.to_vector();
    const Octets head =
        encoded(av1_notification(EventState::NORMAL, EventState::FAULT, EventType::CHANGE_OF_RELIABILITY, 110, 0));
    // Must hold before the slice below is taken: it keeps the iterators inside the received data.
    ASSERT_GT(data.size(), head.size());
    EXPECT_EQ(Octets(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(head.size())), head);
    // [12] change-of-reliability [19] { [0] reliability OVER_RANGE ...
    EXPECT_EQ(Octets(data.begin() + static_cast<std::ptrdiff_t>(head.size()),
                     data.begin() + static_cast<std::ptrdiff_t>(head.size()) + 4),
              (Octets{0xCE, 0xFE, 0x13, 0x09}));
}

TEST_F(IntrinsicServed, ATimeDelayIsLeftToTheTasksTick) {
    start({.time_delay = 1});
    // The acknowledgment shows that the write succeeded. It says nothing about the transition,
    // which is still pending for the delay of one second.
    write_present_value(1, 150.0f);
    // The write only armed the delay; the next tick, the task's or this
    // one, reports it, once.
    EXPECT_TRUE(on_server(state(), [](ServerState& state) -> boost::asio::awaitable<bool> {
        // Runs a tick by hand on the server's strand, beside those of the server's own task. Both
        // may evaluate the object, and the final wait shows that this does not produce a second
        // notification.
        co_await tick_intrinsic_reporting(state);
        co_return true;
    }(state())));
    const auto sent = next_sent(1500ms);
    ASSERT_TRUE(sent);
    const auto* request = sent->event_notification();
    ASSERT_TRUE(request);
    auto expected = av1_notification(EventState::NORMAL, EventState::HIGH_LIMIT, EventType::OUT_OF_RANGE, 100, 0);
    expected.event_values = high_at_150;
    EXPECT_EQ(request->service_request.to_vector(), encoded(expected));
    EXPECT_TRUE(nothing_more(1200ms));
}

TEST_F(IntrinsicServed, ATransitionTheObjectAppliedItselfIsStampedAtDelivery) {
    start(OddReporter::Form::AppliesItself);
    // The evaluation after this write returns a change that the object has already applied, so the
    // server goes on to deliver it without committing.
    write_local(av2, 150.0f);
    const auto sent = next_sent(900ms);
    ASSERT_TRUE(sent);
    const auto* request = sent->event_notification();
    ASSERT_TRUE(request);
    // No commit: no message text and no event values; the stamp is the
    // counter's number, taken at delivery.
    EventNotificationRequest expected =
        av1_notification(EventState::NORMAL, EventState::HIGH_LIMIT, EventType::OUT_OF_RANGE, 100, 0);
    expected.event_object_identifier = av2;
    expected.message_text = std::nullopt;
    EXPECT_EQ(request->service_request.to_vector(), encoded(expected));
    // The counter has moved from 0 to 1, so the delivery took number 0 for the stamp. The object's
    // own commit in its evaluation has no access to the counter.
    EXPECT_EQ(inspect([](const ObjectDatabase& database) { return database.event_sequence_counter(); }), 1);
}

TEST_F(IntrinsicServed, ARejectedProjectionKeepsTheCommitAndSendsNothing) {
    struct Case {
        OddReporter::Form form;
        const char* logged;
        const char* field;
        const char* value;
    };
    // The two forms fail at different stages after the commit: one when its event values are put
    // together, the other when the stored stamp is read back. Each has its own message and its own
    // identifying field.
    const std::vector<Case> cases = {
        {OddReporter::Form::Commits, "Committed intrinsic Event Values projection rejected; suppressing distribution",
         "event_type", "OUT_OF_RANGE"},
        {OddReporter::Form::NoTimeStamps, "Committed intrinsic history projection rejected; suppressing distribution",
         "coordinate", "ToOffnormal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        start(c.form);
        // Created after the server has started and once per round, so the count of one covers just
        // the records of this write.
        test::RecordingSink log;
        write_local(av2, 150.0f);
        EXPECT_TRUE(nothing_more());
        const auto logged = log.with_message(c.logged);
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].field("oid"), "ANALOG_VALUE,2");
        EXPECT_EQ(logged[0].field(c.field), c.value);
        const auto state = inspect([](const ObjectDatabase& database) {
            return std::pair(read(database, av2, P::EVENT_STATE), database.event_sequence_counter());
        });
        // The transition is not rolled back when its notification cannot be built. The object
        // stays in HIGH_LIMIT, which also means that a later evaluation will not report the same
        // change again.
        EXPECT_EQ(state.first, V(V::Enumerated{EventState::HIGH_LIMIT.value}));
        EXPECT_EQ(state.second, 1) << "the commit used its number";
        fixture.reset();
    }
}

}  // namespace
}  // namespace bacnet::server_test::intrinsic_reporting_test
