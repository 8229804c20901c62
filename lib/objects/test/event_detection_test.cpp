/*
 * Feeds scripted values and Reliability readings to the out-of-range and change-of-state detectors
 * and checks which state changes they propose, when, and how a commit records them. A detector
 * only proposes: propose() serves a write, tick_proposal() serves a one-second tick, and the event
 * state moves when the proposal is committed. The sequence tests therefore commit each proposal
 * before the next step. Later tests call the commit rules and the event history directly, and the
 * Acknowledgement fixture puts one alarm in place and then tries to acknowledge it.
 */
#include "bacnet/objects/event_detection.hpp"
#include "bacnet/objects/event_history.hpp"
#include "bacnet/objects/intrinsic_reporting.hpp"

#include "object_test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace bacnet::event_detection_test {
namespace {

using P = PropertyIdentifier;
using S = EventState;
using test::unsigned_value;

Error services(ErrorCode code) { return Error::protocol(ErrorClass::SERVICES, code); }

// One step of an event sequence: a write (the object evaluates) or a tick of
// one second, with the value and Reliability in force, and the state the
// step proposes (absent: none). Every proposal is committed as the server
// would, so the next step starts from its target.
struct Step {
    enum Kind { Write, Tick } kind;
    float value;
    std::optional<EventState> proposed;
    Reliability reliability = Reliability::NO_FAULT_DETECTED;
};

struct OutOfRangeCase {
    std::string name;
    OutOfRangeDetector setup;
    std::vector<Step> steps;
};

// Builds a detector with the range fixed at 0 to 100, so the tables need to give only the
// switches, deadband and delays. An absent delay_normal leaves the return to normal on time_delay;
// a present one, even 0, replaces it for that direction.
OutOfRangeDetector limits(bool low, bool high, float deadband, std::uint32_t delay,
                          std::optional<std::uint32_t> delay_normal = {}) {
    OutOfRangeDetector detector;
    detector.low_limit_enable = low;
    detector.high_limit_enable = high;
    detector.high_limit = 100.0f;
    detector.low_limit = 0.0f;
    detector.deadband = deadband;
    detector.time_delay = delay;
    detector.time_delay_normal = delay_normal;
    return detector;
}

// Turns a proposal into the record that a commit takes. The transition is derived from change.to,
// so a record built here cannot fail the check that transition and target agree; tests of that
// refusal build their records by hand.
EventTransitionCommit commit_of(const EventStateChange& change, std::uint16_t sequence, bool ack_required = false,
                                std::optional<std::string> text = {}) {
    return {std::move(text), change.from, change.to, BACnetTimeStamp(sequence), ack_required,
            transition_to(change.to)};
}

TEST(OutOfRangeDetection, EventSequences) {
    using enum Step::Kind;
    const auto over = Reliability::OVER_RANGE;
    const auto open = Reliability::OPEN_LOOP;
    // Both limits and both deadband edges are strict. With high limit 100 and deadband 5, 100.0 is
    // still normal and 100.5 alarms; 95.0 still holds the alarm and 94.9 ends it. In the last case
    // the value stays at 101 throughout: leaving FAULT goes to NORMAL first, and the high limit
    // then has to wait out its own delay of 5, so the final write proposes nothing.
    const std::vector<OutOfRangeCase> cases = {
        {"deadband holds the high limit",
         limits(false, true, 5, 0),
         {{Write, 100.0f, {}}, {Write, 100.5f, S::HIGH_LIMIT}, {Write, 96.0f, {}}, {Write, 95.0f, {}},
          {Write, 94.9f, S::NORMAL}}},
        {"deadband holds the low limit",
         limits(true, false, 1, 0),
         {{Write, 0.0f, {}}, {Write, -0.5f, S::LOW_LIMIT}, {Write, 1.0f, {}}, {Write, 1.5f, S::NORMAL}}},
        {"disabled limits propose nothing",
         limits(false, false, 1, 0),
         {{Write, 1000.0f, {}}, {Write, -1000.0f, {}}, {Tick, 1000.0f, {}}, {Tick, 1000.0f, {}}}},
        {"from one limit straight to the other",
         limits(true, true, 1, 0),
         {{Write, 101.0f, S::HIGH_LIMIT}, {Write, -1.0f, S::LOW_LIMIT}, {Write, 101.0f, S::HIGH_LIMIT}}},
        {"time delay: proposed on the third tick after arming",
         limits(false, true, 1, 3),
         {{Write, 101.0f, {}}, {Tick, 101.0f, {}}, {Tick, 101.0f, {}}, {Tick, 101.0f, S::HIGH_LIMIT}}},
        {"a further write does not restart a running countdown",
         limits(false, true, 1, 3),
         {{Write, 101.0f, {}}, {Tick, 101.0f, {}}, {Write, 102.0f, {}}, {Tick, 102.0f, {}},
          {Tick, 102.0f, S::HIGH_LIMIT}}},
        {"a return to normal before the delay clears the countdown",
         limits(false, true, 1, 2),
         {{Write, 101.0f, {}}, {Tick, 101.0f, {}}, {Write, 50.0f, {}}, {Tick, 101.0f, {}}, {Tick, 101.0f, {}},
          {Tick, 101.0f, S::HIGH_LIMIT}}},
        {"a zero delay found by a tick is proposed on the next tick",
         limits(false, true, 1, 0),
         {{Tick, 101.0f, {}}, {Tick, 101.0f, S::HIGH_LIMIT}}},
        {"Time_Delay_Normal delays only the return",
         limits(false, true, 1, 0, 2),
         {{Write, 101.0f, S::HIGH_LIMIT}, {Write, 50.0f, {}}, {Tick, 50.0f, {}}, {Tick, 50.0f, S::NORMAL}}},
        {"faults come before the limits and are reported once per Reliability",
         limits(false, true, 1, 5),
         {{Write, 101.0f, S::FAULT, over}, {Write, 101.0f, {}, over}, {Tick, 101.0f, {}, over},
          {Write, 101.0f, S::FAULT, open}, {Write, 101.0f, S::NORMAL}, {Write, 101.0f, {}}}},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case keeps the event state and a running countdown from leaking
        // into the next one.
        OutOfRangeDetector detector = c.setup;
        EventReporting reporting;
        std::uint16_t sequence = 0;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const Step& step = c.steps[i];
            // Taken before the call, because the commit further down overwrites the state that
            // change->from is compared with.
            const EventState before = detector.event_state;
            const auto change = step.kind == Step::Write ? detector.propose(step.reliability, step.value)
                                                         : detector.tick_proposal(step.reliability, step.value);
            // Compares only whether there is a proposal. This has to be fatal: the lines below
            // dereference both optionals, and a missed or extra proposal would put all later steps
            // of the case out of line.
            ASSERT_EQ(change.has_value(), step.proposed.has_value()) << (change ? change->text() : "no proposal");
            if (!change) continue;
            EXPECT_EQ(change->from, before);
            EXPECT_EQ(change->to, *step.proposed);
            // A move into or out of FAULT is reported as a change of reliability, whatever the
            // value is. That includes FAULT to FAULT, which occurs when OVER_RANGE gives way to
            // OPEN_LOOP.
            const bool reliability_change = change->to == S::FAULT || before == S::FAULT;
            EXPECT_EQ(change->event_type,
                      reliability_change ? EventType::CHANGE_OF_RELIABILITY : EventType::OUT_OF_RANGE);
            // The step's Reliability goes into the commit as well. That is how the detector can
            // tell a fault it has already reported from a new one: a second write with OVER_RANGE
            // stays silent, while OPEN_LOOP is proposed again.
            ASSERT_TRUE(commit_event_transition(detector, reporting, commit_of(*change, ++sequence), step.reliability));
            EXPECT_EQ(detector.event_state, *step.proposed);
            // A commit also ends the countdown, so the next transition starts with a full delay of
            // its own.
            EXPECT_FALSE(detector.pending.active);
        }
    }
}

// Making a proposal does not use it up. With a delay of 1 the write arms the countdown and the
// first tick proposes; as nothing is committed, the second tick gives an equal proposal and the
// countdown stays active. A caller whose commit fails can thus try again on the next tick.
TEST(OutOfRangeDetection, AnUncommittedProposalIsMadeAgain) {
    OutOfRangeDetector detector = limits(false, true, 1, 1);
    EXPECT_FALSE(detector.propose(Reliability::NO_FAULT_DETECTED, 101.0f));
    const auto first = detector.tick_proposal(Reliability::NO_FAULT_DETECTED, 101.0f);
    const auto again = detector.tick_proposal(Reliability::NO_FAULT_DETECTED, 101.0f);
    ASSERT_TRUE(first && again);
    EXPECT_EQ(*first, *again);
    EXPECT_TRUE(detector.pending.active);
}

TEST(OutOfRangeDetection, NotifyFollowsEventEnable) {
    OutOfRangeDetector detector = limits(false, true, 1, 0);
    // Event_Enable decides only the notify flag, not whether a transition is proposed. With just
    // the to-offnormal bit set, the return to normal and the fault still come back as proposals,
    // but with notify false.
    detector.event_enable = transition_bit(EventTransition::ToOffnormal);
    EventReporting reporting;
    const auto alarm = detector.propose(Reliability::NO_FAULT_DETECTED, 101.0f);
    ASSERT_TRUE(alarm);
    EXPECT_TRUE(alarm->notify);
    ASSERT_TRUE(commit_event_transition(detector, reporting, commit_of(*alarm, 1), Reliability::NO_FAULT_DETECTED));
    const auto back = detector.propose(Reliability::NO_FAULT_DETECTED, 0.0f);
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->notify);
    // The return to normal above was never committed, so this fault is proposed from HIGH_LIMIT.
    const auto fault = detector.propose(Reliability::NO_SENSOR, 0.0f);
    ASSERT_TRUE(fault);
    EXPECT_FALSE(fault->notify);
}

TEST(ChangeOfStateDetection, EventSequences) {
    struct Case {
        std::string name;
        std::uint32_t delay;
        std::optional<std::uint32_t> delay_normal;
        // Inputs and expected proposals are parallel lists: proposed[i] answers inputs[i], so both
        // must have the same length.
        std::vector<std::pair<Step::Kind, std::uint32_t>> inputs;
        std::vector<std::optional<EventState>> proposed;
    };
    using enum Step::Kind;
    const std::vector<Case> cases = {
        {"no delay", 0, {}, {{Write, 0}, {Write, 1}, {Write, 1}, {Write, 0}}, {{}, S::OFFNORMAL, {}, S::NORMAL}},
        {"the delay applies both ways without Time_Delay_Normal", 2, {},
         {{Write, 1}, {Tick, 1}, {Tick, 1}, {Write, 0}, {Tick, 0}, {Tick, 0}},
         {{}, {}, S::OFFNORMAL, {}, {}, S::NORMAL}},
        {"Time_Delay_Normal zero returns at once", 2, 0,
         {{Write, 1}, {Tick, 1}, {Tick, 1}, {Write, 0}},
         {{}, {}, S::OFFNORMAL, S::NORMAL}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChangeOfStateDetector detector;
        // Only the value 1 is an alarm; 0 counts as normal. With a delay of 2, the write of 1 arms
        // the countdown, the first tick is silent and the second proposes OFFNORMAL.
        detector.alarm_values = {1};
        detector.time_delay = c.delay;
        detector.time_delay_normal = c.delay_normal;
        EventReporting reporting;
        for (std::size_t i = 0; i < c.inputs.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const auto [kind, value] = c.inputs[i];
            // This detector takes the value first and Reliability second, the reverse of the
            // out-of-range detector.
            const auto change = kind == Write ? detector.propose(value, Reliability::NO_FAULT_DETECTED)
                                              : detector.tick_proposal(value, Reliability::NO_FAULT_DETECTED);
            ASSERT_EQ(change.has_value(), c.proposed[i].has_value());
            if (!change) continue;
            EXPECT_EQ(change->to, *c.proposed[i]);
            EXPECT_EQ(change->event_type, EventType::CHANGE_OF_STATE);
            ASSERT_TRUE(commit_event_transition(detector, reporting, commit_of(*change, 1),
                                                Reliability::NO_FAULT_DETECTED));
        }
    }
}

TEST(EventTransitionCommitRules, RefusalsChangeNothing) {
    EventState state = S::NORMAL;
    std::uint8_t acked = all_transition_bits;
    EventHistory history;
    const EventHistory before = history;

    using E = EventTransitionCommitError;
    // The expected state NORMAL is right here, so the refusal can come only from the pair of
    // transition ToNormal and target HIGH_LIMIT.
    auto mismatch = EventTransitionState::commit(
        state, acked, history, {"text", S::NORMAL, S::HIGH_LIMIT, BACnetTimeStamp(std::uint16_t{1}), true,
                                EventTransition::ToNormal});
    ASSERT_FALSE(mismatch);
    // The extra parentheses keep the macro from splitting its argument at the commas inside the
    // braces.
    EXPECT_EQ(mismatch.error(), (E{E::CoordinateTargetMismatch{EventTransition::ToNormal, S::HIGH_LIMIT}}));
    EXPECT_EQ(mismatch.error().text(), "CoordinateTargetMismatch { coordinate: ToNormal, target: HIGH_LIMIT }");

    // Now transition and target agree, and only the expected state FAULT differs from the actual
    // NORMAL.
    auto wrong_state = EventTransitionState::commit(
        state, acked, history, {"text", S::FAULT, S::NORMAL, BACnetTimeStamp(std::uint16_t{1}), true,
                                EventTransition::ToNormal});
    ASSERT_FALSE(wrong_state);
    EXPECT_EQ(wrong_state.error(), (E{E::CurrentStateMismatch{S::FAULT, S::NORMAL}}));
    EXPECT_EQ(wrong_state.error().text(), "CurrentStateMismatch { expected: FAULT, actual: NORMAL }");

    EXPECT_EQ(state, S::NORMAL);
    EXPECT_EQ(acked, all_transition_bits);
    EXPECT_EQ(history, before);
}

TEST(EventTransitionCommitRules, CommitRecordsTheTransition) {
    EventState state = S::NORMAL;
    std::uint8_t acked = all_transition_bits;
    EventHistory history;
    const BACnetTimeStamp stamp(Time{10, 30, 0, 0});
    ASSERT_TRUE(EventTransitionState::commit(state, acked, history,
                                             {"too hot", S::NORMAL, S::HIGH_LIMIT, stamp, true,
                                              EventTransition::ToOffnormal}));
    EXPECT_EQ(state, S::HIGH_LIMIT);
    // Bit 0 stands for to-offnormal. The commit asks for an acknowledgement, so that bit is
    // cleared and 0x07 becomes 0x06.
    EXPECT_EQ(acked, 0x06);
    EXPECT_EQ(history.last_transition, 0);
    // The BACnet array index starts at 1 while last_transition starts at 0, so transition 0 is
    // read at index 1.
    EXPECT_EQ(history.read(P::EVENT_TIME_STAMPS, 1), Result<PropertyValue>(timestamp_value(stamp)));
    EXPECT_EQ(history.read(P::EVENT_MESSAGE_TEXTS, 1), Result<PropertyValue>(test::text("too hot")));

    // No text keeps the previous one; no acknowledgement required sets the bit.
    ASSERT_TRUE(EventTransitionState::commit(state, acked, history,
                                             {{}, S::HIGH_LIMIT, S::NORMAL, BACnetTimeStamp(std::uint16_t{4}), false,
                                              EventTransition::ToNormal}));
    // Bit 0 stays clear: a return to normal does not acknowledge the alarm before it.
    EXPECT_EQ(acked, 0x06 | transition_bit(EventTransition::ToNormal));
    EXPECT_EQ(history.message_texts[0], "too hot");
    EXPECT_EQ(history.last_transition, 2);
}

TEST(EventHistoryReads, ArraysOfThree) {
    EventHistory history;
    // Index 0 gives the array length, as for BACnet arrays in general; 1 to 3 are the elements and
    // 4 is the first invalid index.
    EXPECT_EQ(history.read(P::EVENT_MESSAGE_TEXTS, 0), Result<PropertyValue>(unsigned_value(3)));
    EXPECT_TRUE(test::fails_with(*history.read(P::EVENT_MESSAGE_TEXTS, 4),
                                 test::property(ErrorCode::INVALID_ARRAY_INDEX)));
    EXPECT_TRUE(test::fails_with(*history.read(P::EVENT_TIME_STAMPS, 4), test::property(ErrorCode::INVALID_ARRAY_INDEX)));
    // A fresh stamp is the sequence number 0: context tag 1, one octet.
    EXPECT_EQ(history.read(P::EVENT_TIME_STAMPS, 2),
              Result<PropertyValue>(PropertyValue::ApplicationData{{0x19, 0x00}}));
    const auto whole = history.read(P::EVENT_TIME_STAMPS, std::nullopt);
    // read() answers in two layers. The outer one is empty for a property the history does not
    // hold, as with Present_Value below; the inner one carries the value or a protocol error. Both
    // need checking before the value is used.
    ASSERT_TRUE(whole && *whole);
    EXPECT_EQ((*whole)->as<PropertyValue::List>()->items.size(), 3u);
    EXPECT_FALSE(history.read(P::PRESENT_VALUE, std::nullopt).has_value());
}

// Starts each test with one committed alarm: NORMAL to HIGH_LIMIT, sequence number 7,
// acknowledgement required. The tests rely on these exact coordinates and on 0x06 as the starting
// acknowledgement bits.
class Acknowledgement : public ::testing::Test {
protected:
    void SetUp() override {
        reporting.detector = limits(false, true, 1, 0);
        // 101 is above the limit of 100 and the delay is 0, so the evaluation proposes at once and
        // no tick is needed.
        const auto change = reporting.evaluate(Reliability::NO_FAULT_DETECTED, 101.0f);
        ASSERT_TRUE(change);
        ASSERT_TRUE(reporting.commit(commit_of(*change, 7, true), Reliability::NO_FAULT_DETECTED));
        ASSERT_EQ(reporting.reporting.acked_transitions, 0x06);
    }
    OutOfRangeReporting reporting;
};

TEST_F(Acknowledgement, OffnormalMatchesTheRecordedLimitState) {
    EXPECT_TRUE(test::fails_with(reporting.acknowledge(S::OFFNORMAL, BACnetTimeStamp(std::uint16_t{8})),
                                 services(ErrorCode::INVALID_TIME_STAMP)));
    // The time stamp must match in kind as well as in number: a time of day with 7 in its last
    // field is not sequence number 7.
    EXPECT_TRUE(test::fails_with(reporting.acknowledge(S::OFFNORMAL, BACnetTimeStamp(Time{0, 0, 0, 7})),
                                 services(ErrorCode::INVALID_TIME_STAMP)));
    // The stamp is right here, so the state alone is refused. OFFNORMAL is accepted as the general
    // form of HIGH_LIMIT, but the opposite limit is not.
    EXPECT_TRUE(test::fails_with(reporting.acknowledge(S::LOW_LIMIT, BACnetTimeStamp(std::uint16_t{7})),
                                 services(ErrorCode::INVALID_EVENT_STATE)));
    EXPECT_EQ(reporting.reporting.acked_transitions, 0x06);

    const auto accepted = reporting.acknowledge(S::OFFNORMAL, BACnetTimeStamp(std::uint16_t{7}));
    ASSERT_TRUE(accepted);
    // The answer holds the recorded states, so a request for OFFNORMAL comes back as HIGH_LIMIT.
    EXPECT_EQ(*accepted, (AlarmAcknowledgement{S::NORMAL, S::HIGH_LIMIT}));
    EXPECT_EQ(reporting.reporting.acked_transitions, all_transition_bits);
}

TEST_F(Acknowledgement, UnrecordedTransitionsAndDisabledDetection) {
    // Unrecorded transitions still carry the initial stamp, sequence number 0. Quoting that stamp
    // must not count as a match, so both requests fail although the numbers are equal.
    EXPECT_TRUE(test::fails_with(reporting.acknowledge(S::FAULT, BACnetTimeStamp(std::uint16_t{0})),
                                 services(ErrorCode::INVALID_TIME_STAMP)));
    EXPECT_TRUE(test::fails_with(reporting.acknowledge(S::NORMAL, BACnetTimeStamp(std::uint16_t{0})),
                                 services(ErrorCode::INVALID_TIME_STAMP)));
    // The star unwraps only the outer optional, which says whether the property is handled here;
    // ASSERT_TRUE then tests the write's own result.
    ASSERT_TRUE(*reporting.write_property(P::EVENT_DETECTION_ENABLE, PropertyValue::Boolean{false}));
    // State and stamp are those of the recorded alarm, so the refusal comes from the disabled
    // detection.
    EXPECT_TRUE(test::fails_with(reporting.acknowledge(S::HIGH_LIMIT, BACnetTimeStamp(std::uint16_t{7})),
                                 object_error(ErrorCode::NO_ALARM_CONFIGURED)));
}

TEST_F(Acknowledgement, AcknowledgeAlarmMasksToThreeBits) {
    // 0xF9 has only bit 0 set among its low three bits. Added to 0x06 this gives 0x07; the upper
    // five bits must not reach the stored value.
    reporting.acknowledge_alarm(0xF9);
    EXPECT_EQ(reporting.reporting.acked_transitions, all_transition_bits);
}

}  // namespace
}  // namespace bacnet::event_detection_test
