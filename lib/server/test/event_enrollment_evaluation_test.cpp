// The Event Enrollment pass and its commit, driven on an object database
// directly: time delays counted in passes, out-of-service and malformed
// configuration, observation gaps, reliability transitions to and from
// FAULT, time stamps of one pass, refused commits, and what a delivery
// resolves to.
#include "events/event_enrollment_evaluation.hpp"

#include "bacnet/encoding/apdu.hpp"
#include "bacnet/encoding/event_parameters.hpp"
#include "bacnet/encoding/npdu.hpp"
#include "bacnet/objects/event_reporter.hpp"
#include "bacnet/objects/analog.hpp"
#include "bacnet/objects/device.hpp"
#include "bacnet/objects/event_enrollment.hpp"
#include "bacnet/objects/notification_class.hpp"
#include "server_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bacnet::event_enrollment_evaluation_test {
namespace {

using P = PropertyIdentifier;
using T = ObjectType;
using V = PropertyValue;
using ES = EventState;
using Stage = EventEnrollmentDetailedEvaluationStage;
using Outcome = EventEnrollmentDetailedEvaluationOutcome;
using Cause = EventEnrollmentReliabilityCause;

// SetUp creates the Device object with this same instance, so a reference naming DEVICE 77 points
// at the local device and one naming any other Device does not.
const ObjectIdentifier local_device{T::DEVICE, 77};
const ObjectIdentifier analog{T::ANALOG_VALUE, 1};

// An Event Enrollment whose reads can be replaced property by property and
// whose commits can be refused; everything else is the real object's.
class ScriptedEnrollment final : public BACnetObject, public EventReporter, public EvaluatedEnrollment {
public:
    explicit ScriptedEnrollment(EventEnrollmentObject inner) : inner_(std::move(inner)) {}

    ObjectIdentifier object_identifier() const override { return inner_.object_identifier(); }
    std::string object_name() const override { return inner_.object_name(); }
    // A scripted entry wins over the real object and is returned whatever the array index. Entries
    // are whole results, so a test can script a read error as well as a value. Code that reads
    // through inner() bypasses the table.
    Result<PropertyValue> read_property(PropertyIdentifier property, ArrayIndex index) const override {
        if (const auto found = reads.find(property.value); found != reads.end()) return found->second;
        return inner_.read_property(property, index);
    }
    Result<void> write_property(PropertyIdentifier property, ArrayIndex index, PropertyValue value,
                                Priority priority) override {
        return inner_.write_property(property, index, std::move(value), priority);
    }
    std::vector<PropertyIdentifier> property_list() const override { return inner_.property_list(); }
    bool is_array_property(PropertyIdentifier property) const override { return inner_.is_array_property(property); }

    // The two refusals differ in what they leave behind. With refuse_commits the real object never
    // sees the record, so its state stays as it was. With land_then_refuse the real object has
    // already taken the record when the error is returned.
    EventCommitResult commit_event_transition(EventTransitionCommit record) override {
        if (refuse_commits) return refused();
        auto committed = inner_.commit_event_transition(std::move(record));
        return land_then_refuse ? refused() : committed;
    }
    std::optional<EnrollmentSummaryCapability> enrollment_summary() const override {
        return inner_.enrollment_summary();
    }
    Result<AlarmAcknowledgement> acknowledge(EventState acknowledged_state,
                                             const BACnetTimeStamp& timestamp) override {
        return inner_.acknowledge(acknowledged_state, timestamp);
    }
    // Mirrors commit_event_transition for changes of reliability, driven by the same two flags, so
    // one setting refuses both kinds of commit.
    EventCommitResult commit_event_enrollment_reliability(EventReliabilityCommit record) override {
        if (refuse_commits) return refused();
        auto committed = inner_.commit_event_enrollment_reliability(std::move(record));
        return land_then_refuse ? refused() : committed;
    }
    Result<void> set_event_state_internal(EventState state) { return inner_.set_event_state_internal(state); }
    EventEnrollmentEvalState enrollment_eval_state() const override {
        return inner_.enrollment_eval_state();
    }
    Result<void> set_enrollment_eval_state(std::optional<EventEnrollmentEvalState> state) override {
        return inner_.set_enrollment_eval_state(std::move(state));
    }
    bool records_enrollment_eval_source() const override { return records_source; }
    // The getter, the setter and records_enrollment_eval_source must agree. With records_source
    // false nothing is ever reported back, even if the real object still holds a source from
    // before the flag was changed.
    std::optional<EnrollmentEvalSource> enrollment_eval_source() const override {
        if (!records_source) return std::nullopt;
        return inner_.enrollment_eval_source();
    }
    // Fails rather than dropping the source silently, so an evaluation that tried to store one
    // here in spite of records_source being false would see an error.
    Result<void> set_enrollment_eval_source(std::optional<EnrollmentEvalSource> source) override {
        if (!records_source) return fail(optional_functionality_not_supported());
        return inner_.set_enrollment_eval_source(source);
    }

    // Gives tests the real object's state without the scripted reads, so a check on what was
    // committed cannot be satisfied by a scripted value.
    const EventEnrollmentObject& inner() const { return inner_; }

    // Keyed by the numeric property identifier. Tests change it between passes, and clearing it
    // brings back the real object's own answers.
    std::map<std::uint32_t, Result<PropertyValue>> reads;
    bool refuse_commits = false;
    /// Commits, then reports a refusal.
    bool land_then_refuse = false;
    /// False: the enrollment keeps a state but leaves its source to the
    /// database.
    bool records_source = true;

private:
    // Both kinds of refusal return the same Unsupported error, so the error alone does not say
    // whether the commit took effect; only the object's state afterwards does.
    static EventCommitResult refused() {
        return std::unexpected(EventTransitionCommitError{EventTransitionCommitError::Unsupported{}});
    }

    EventEnrollmentObject inner_;
};

// A monitored object answering reads from a table; every other property is
// unknown (so it has no Reliability unless given one).
class Probe final : public BACnetObject {
public:
    explicit Probe(ObjectIdentifier identifier) : identifier_(identifier) {}

    ObjectIdentifier object_identifier() const override { return identifier_; }
    std::string object_name() const override { return "probe " + std::to_string(identifier_.instance); }
    // The array index is ignored. A missing entry gives UNKNOWN_PROPERTY, the answer an object
    // gives for a property it does not have, while an entry may itself be an error.
    Result<PropertyValue> read_property(PropertyIdentifier property, ArrayIndex) const override {
        const auto found = values.find(property.value);
        if (found == values.end()) return fail(property_error(ErrorCode::UNKNOWN_PROPERTY));
        return found->second;
    }
    // Writes through the object interface are denied; tests change a probe by editing values
    // directly, through a reference kept from before the database took ownership.
    Result<void> write_property(PropertyIdentifier, ArrayIndex, PropertyValue, Priority) override {
        return fail(property_error(ErrorCode::WRITE_ACCESS_DENIED));
    }
    // Stays empty even when values has entries, so a property can be found here only by reading
    // it.
    std::vector<PropertyIdentifier> property_list() const override { return {}; }

    std::map<std::uint32_t, Result<PropertyValue>> values;

private:
    ObjectIdentifier identifier_;
};

// Turns typed parameters into the encoded form in which the tests write Event_Parameters, so each
// such write also goes through the real object's own handling of encoded data.
V application_data(const BACnetEventParameter& parameters) {
    ByteBuffer buffer;
    EXPECT_TRUE(encode_event_parameter(buffer, parameters));
    return V::ApplicationData{{buffer.span().begin(), buffer.span().end()}};
}

// Limits 0 to 100, deadband 5.
BACnetEventParameter out_of_range(std::uint32_t time_delay) {
    // The fixture's starting value of 50 lies inside the limits and the tests' 150 lies above the
    // high limit, which gives HIGH_LIMIT. No test brings the value back into range, so the
    // deadband never decides a result here.
    return {EventParameterOutOfRange{.time_delay = time_delay, .low_limit = 0, .high_limit = 100, .deadband = 5}};
}

V reference_list(std::vector<V> items) { return V::List{std::move(items)}; }

struct EnrollmentSetup {
    // Tests fill this struct with designated initializers, which C++ requires in declaration
    // order, so moving a field can break the calls that name it.
    std::uint32_t instance = 1;
    ObjectIdentifier monitored = analog;
    PropertyIdentifier property = P::PRESENT_VALUE;
    std::optional<std::uint32_t> index = std::nullopt;
    std::optional<ObjectIdentifier> device = std::nullopt;
    std::uint32_t time_delay = 0;
    /// Event_Enable: to-offnormal, to-fault, to-normal.
    std::uint8_t event_enable_octet = 0xE0;
};

// GoogleTest builds a new fixture for each test, so each one starts with its own database and a
// sequence counter of 0. The tests rely on that when they expect exact stamps such as 0, 1 and 2.
class EventEnrollmentPass : public ::testing::Test {
protected:
    // Every test starts with a Device object and one Analog Value at 50, inside the limits. A
    // fatal failure here keeps the test body from running, so the bodies can take both objects for
    // granted.
    void SetUp() override {
        DeviceConfig config;
        config.instance = local_device.instance;
        auto device = DeviceObject::create(config);
        ASSERT_TRUE(device);
        ASSERT_TRUE(database.add(std::make_unique<DeviceObject>(std::move(*device))));
        auto value = AnalogValueObject::create(analog.instance, "AV 1");
        ASSERT_TRUE(value);
        ASSERT_TRUE(database.add(std::make_unique<AnalogValueObject>(std::move(*value))));
        set_analog(50);
    }

    void set_analog(float value) {
        // Priority 16 is the lowest BACnet command priority. A failed ASSERT in a helper returns
        // from that helper only, not from the test that called it.
        ASSERT_TRUE(database.get_mut(analog)->write_property(P::PRESENT_VALUE, std::nullopt, V::Real{value}, 16));
    }

    // Builds the real enrollment completely, then wraps it and gives it to the database. The
    // checks are EXPECT and not ASSERT because GoogleTest's ASSERT macros return without a value,
    // which a function returning a reference cannot do.
    ScriptedEnrollment& add_enrollment(const EnrollmentSetup& setup = {}) {
        auto object = EventEnrollmentObject::create(setup.instance, "EE " + std::to_string(setup.instance),
                                                    EventType::OUT_OF_RANGE);
        EXPECT_TRUE(object);
        object->set_object_property_reference(
            BACnetDeviceObjectPropertyReference{setup.monitored, setup.property, setup.index, setup.device});
        EXPECT_TRUE(object->write_property(P::EVENT_PARAMETERS, std::nullopt,
                                           application_data(out_of_range(setup.time_delay)), std::nullopt));
        // The first member of the bit string is the number of unused bits: 8 bits less 5 unused
        // leaves the three transition flags.
        EXPECT_TRUE(object->write_property(P::EVENT_ENABLE, std::nullopt,
                                           V::BitString{5, {setup.event_enable_octet}}, std::nullopt));
        auto scripted = std::make_unique<ScriptedEnrollment>(std::move(*object));
        // The reference is taken before the move, since the pointer is empty afterwards. Only the
        // pointer changes hands and the object stays where it is, so the handle is good for as
        // long as the database keeps the enrollment.
        ScriptedEnrollment& handle = *scripted;
        EXPECT_TRUE(database.add(std::move(scripted)));
        return handle;
    }

    // One call stands for one run of the periodic evaluation, and no real time passes. The period
    // turns delays into passes: a 20 s delay with the default 10 s period is 20 / 10 = 2 ticks.
    EventEnrollmentDetailedEvaluationReport pass(std::uint64_t period = 10) {
        return evaluate_event_enrollments_for_delivery(database, period);
    }

    // Taken from the real object, so it shows the state that was really committed.
    static ES event_state(const ScriptedEnrollment& enrollment) { return enrollment.inner().event_state(); }
    // Reads past the scripted table for the same reason as event_state, and checks that the
    // property is Enumerated before the value is unpacked.
    static Reliability reliability(const ScriptedEnrollment& enrollment) {
        const auto value = enrollment.inner().read_property(P::RELIABILITY, std::nullopt);
        EXPECT_TRUE(value && value->as<V::Enumerated>());
        return Reliability{value->as<V::Enumerated>()->value};
    }
    // Looks for one exact combination of enrollment, stage and outcome and ignores other
    // diagnostics; a test that allows no others compares the whole vector instead.
    static bool has_diagnostic(const EventEnrollmentDetailedEvaluationReport& report, ObjectIdentifier enrollment,
                               Stage stage, Outcome outcome) {
        return std::ranges::find(report.diagnostics, EventEnrollmentDetailedEvaluationDiagnostic{
                                                         enrollment, stage, outcome}) != report.diagnostics.end();
    }

    ObjectDatabase database;
};

// These match the instance numbers given to add_enrollment, where 1 is the default.
const ObjectIdentifier ee1{T::EVENT_ENROLLMENT, 1};
const ObjectIdentifier ee2{T::EVENT_ENROLLMENT, 2};
const ObjectIdentifier ee3{T::EVENT_ENROLLMENT, 3};

// ---- Time delays ----

// With a 20 s delay and a pass every 10 s the transition commits on the
// pass 20 s after the value left the range (the second after the first
// that saw it), never sooner, and nothing is stored on the way but the
// held-back transition.
TEST_F(EventEnrollmentPass, OutOfRangeCommitsAfterTheTimeDelayCountedInPasses) {
    ScriptedEnrollment& enrollment = add_enrollment({.time_delay = 20});
    // A first pass with the value at 50 shows that a healthy enrollment yields a NoTransition
    // diagnostic and no transition, so what follows comes from the change of value alone.
    auto quiet = pass();
    EXPECT_TRUE(quiet.transitions.empty());
    EXPECT_TRUE(has_diagnostic(quiet, ee1, Stage::EvaluationState, Outcome::NoTransition));

    set_analog(150);
    // Runs two passes, at 0 s and 10 s. The first stores the held-back transition with 2 ticks
    // left, the second brings it down to 1, and the pass after the loop commits it.
    for (int seconds = 0; seconds < 20; seconds += 10) {
        auto held = pass();
        EXPECT_TRUE(held.transitions.empty()) << "at " << seconds << " s";
        EXPECT_EQ(event_state(enrollment), ES::NORMAL) << "at " << seconds << " s";
        const auto state = enrollment.enrollment_eval_state();
        ASSERT_TRUE(state.pending) << "at " << seconds << " s";
        // The pending transition keeps its target as a plain number, hence the comparison with the
        // value member of HIGH_LIMIT.
        EXPECT_EQ(state.pending->target_state, ES::HIGH_LIMIT.value);
    }
    // The counter moves only when a stamp is used, so passes that merely hold a transition back
    // must leave it at 0.
    EXPECT_EQ(database.event_sequence_counter(), 0);

    auto fired = pass();  // 20 s after the value left the range
    ASSERT_EQ(fired.transitions.size(), 1u);
    const EventEnrollmentTransition& transition = fired.transitions.front();
    EXPECT_EQ(transition.enrollment, ee1);
    EXPECT_EQ(transition.monitored, analog);
    EXPECT_EQ(transition.from, ES::NORMAL);
    EXPECT_EQ(transition.to, ES::HIGH_LIMIT);
    EXPECT_EQ(transition.event_type, EventType::OUT_OF_RANGE);
    // Event_Enable is 0xE0 here, so to-offnormal may be sent. The flag says whether to notify, not
    // whether the transition was committed.
    EXPECT_TRUE(transition.distribute);
    EXPECT_EQ(event_state(enrollment), ES::HIGH_LIMIT);
    // The pending entry must go with the commit; if it stayed, a later pass could count it down
    // and report the same transition again.
    EXPECT_FALSE(enrollment.enrollment_eval_state().pending);
    EXPECT_EQ(enrollment.enrollment_eval_source(),
              (EnrollmentEvalSource{analog, P::PRESENT_VALUE, std::nullopt}));
    // No device clock: the stamp is the first sequence number.
    EXPECT_EQ(enrollment.inner().event_history().timestamps[0], BACnetTimeStamp(std::uint16_t{0}));
    EXPECT_EQ(database.event_sequence_counter(), 1);

    // The report carries a separate delivery record for the committed transition, which holds the
    // stamp it was committed with and the clock state.
    ASSERT_EQ(fired.deliveries.size(), 1u);
    const CommittedEventEnrollmentDelivery& delivery = fired.deliveries.front();
    EXPECT_EQ(delivery.enrollment(), ee1);
    EXPECT_EQ(delivery.event_type, EventType::OUT_OF_RANGE);
    EXPECT_EQ(delivery.timestamp, BACnetTimeStamp(std::uint16_t{0}));
    EXPECT_NE(delivery.clock.as<EventClockState::NoClock>(), nullptr);

    // Staying out of range is no new transition.
    EXPECT_TRUE(pass().transitions.empty());
}

TEST_F(EventEnrollmentPass, OutOfServiceEnrollmentIsLeftUntouched) {
    ScriptedEnrollment& enrollment = add_enrollment({.time_delay = 20});
    set_analog(150);
    pass();
    // Keeps a copy of the state with a transition held back, so the comparison after the loop can
    // show that not even the tick count moved.
    const auto held = enrollment.enrollment_eval_state();
    ASSERT_TRUE(held.pending);

    // The standard's Event Enrollment has no Out_Of_Service; an enrollment
    // that answers one with true is passed over all the same.
    enrollment.reads.insert_or_assign(P::OUT_OF_SERVICE.value, V::Boolean{true});
    // Three passes are enough to tell: the state has 2 ticks left, so an enrollment that was still
    // evaluated would go to 1 and then commit on the second pass of this loop.
    for (int i = 0; i < 3; ++i) {
        auto report = pass();
        // The whole vector is compared, so the single diagnostic at the Evaluation stage also
        // shows that no later stage reported anything.
        EXPECT_EQ(report.diagnostics,
                  (std::vector<EventEnrollmentDetailedEvaluationDiagnostic>{{ee1, Stage::Evaluation, Outcome::NoTransition}}));
        EXPECT_TRUE(report.transitions.empty());
        EXPECT_TRUE(report.reliability_results.empty());
    }
    EXPECT_EQ(enrollment.enrollment_eval_state(), held);
    EXPECT_EQ(event_state(enrollment), ES::NORMAL);
}

// ---- Configuration errors ----

struct ConfigurationErrorCase {
    // Names the case in the failure output through SCOPED_TRACE, because all cases run through the
    // same lines.
    const char* name;
    V reference;
};

// Each of these is a CONFIGURATION_ERROR: a to-fault transition reported as
// a change of reliability, with the source recorded by the earlier healthy
// pass cleared.
TEST_F(EventEnrollmentPass, MalformedReferencesAreConfigurationErrors) {
    const V object = analog;
    const V property = V::Unsigned{P::PRESENT_VALUE.value};
    // A reference is a list of object, property, array index and device, with the last two
    // optional. 4,194,303 is 2^22 - 1, the largest BACnet property identifier, so 4,194,304 is the
    // first value past it. The last case is well formed as a list and fails only because
    // Present_Value of the monitored object is not an array.
    const ConfigurationErrorCase cases[] = {
        {"one element", reference_list({object})},
        {"property above 4194303", reference_list({object, V::Unsigned{4'194'304}})},
        {"five elements", reference_list({object, property, V::Null{}, V::Null{}, V::Null{}})},
        {"index not Unsigned", reference_list({object, property, V::Boolean{true}})},
        {"not a list", V::Null{}},
        {"index on a property that is not an array", reference_list({object, property, V::Unsigned{1}, V::Null{}})},
    };
    std::uint32_t instance = 0;
    for (const ConfigurationErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own enrollment, so none starts from the fault state that the case
        // before it produced.
        ++instance;
        const ObjectIdentifier id{T::EVENT_ENROLLMENT, instance};
        ScriptedEnrollment& enrollment = add_enrollment({.instance = instance});
        // The healthy pass records a source. Without it, the later check that the source is
        // cleared would pass even if nothing had been cleared.
        pass();
        ASSERT_TRUE(enrollment.enrollment_eval_source());

        enrollment.reads.insert_or_assign(P::OBJECT_PROPERTY_REFERENCE.value, c.reference);
        auto report = pass();
        // Results are looked up by enrollment because a pass covers the whole database, and the
        // enrollments of earlier cases are still in it.
        const auto result = std::ranges::find(report.reliability_results, id,
                                              &EventEnrollmentReliabilityResult::enrollment);
        // This has to be an ASSERT, since the lines below dereference the iterator.
        ASSERT_NE(result, report.reliability_results.end());
        EXPECT_EQ(result->previous, Reliability::NO_FAULT_DETECTED);
        EXPECT_EQ(result->new_reliability, Reliability::CONFIGURATION_ERROR);
        EXPECT_EQ(result->cause, Cause::Configuration);
        EXPECT_EQ(result->state_change, std::pair(ES::NORMAL, ES::FAULT));
        EXPECT_EQ(reliability(enrollment), Reliability::CONFIGURATION_ERROR);
        EXPECT_EQ(event_state(enrollment), ES::FAULT);
        EXPECT_FALSE(enrollment.enrollment_eval_source());

        // A second pass with the same fault reports nothing new.
        auto again = pass();
        // Counts results for this enrollment only, for the same reason as the lookup above: other
        // enrollments may report in the same pass.
        EXPECT_EQ(std::ranges::count(again.reliability_results, id, &EventEnrollmentReliabilityResult::enrollment), 0);
        enrollment.reads.clear();
        database.get_mut(id)->write_property(P::OUT_OF_SERVICE, std::nullopt, V::Boolean{true}, std::nullopt);
    }
}

// A reference to another device is never a configuration error: nothing is
// observed and nothing reported. With two Device objects even the device's
// own identifier is not known to be local.
TEST_F(EventEnrollmentPass, ReferenceToAnotherDeviceIsAnObservationGap) {
    // The two enrollments monitor the same object and property and differ only in the device they
    // name: DEVICE 99, which is not in the database, and the local DEVICE 77.
    ScriptedEnrollment& remote = add_enrollment({.instance = 1, .device = ObjectIdentifier{T::DEVICE, 99}});
    ScriptedEnrollment& local = add_enrollment({.instance = 2, .device = local_device});
    set_analog(150);

    auto report = pass();
    EXPECT_TRUE(report.reliability_results.empty());
    EXPECT_TRUE(has_diagnostic(report, ee1, Stage::Reliability, Outcome::ObservationUnavailable));
    EXPECT_EQ(reliability(remote), Reliability::NO_FAULT_DETECTED);
    EXPECT_EQ(event_state(remote), ES::NORMAL);
    // The local enrollment has no time delay, so its transition commits on the first pass that
    // sees 150. The remote one would have done the same if its reference had been read as local.
    ASSERT_EQ(report.transitions.size(), 1u);
    EXPECT_EQ(report.transitions.front().enrollment, ee2);
    EXPECT_EQ(event_state(local), ES::HIGH_LIMIT);

    DeviceConfig config;
    config.instance = 78;
    // BACnet requires object names to be unique within a device, so the second Device object is
    // given a name of its own.
    config.object_name = "Second Device";
    auto second = DeviceObject::create(config);
    ASSERT_TRUE(second);
    ASSERT_TRUE(database.add(std::make_unique<DeviceObject>(std::move(*second))));
    auto without_local = pass();
    // The reference that worked one pass earlier is now a gap, although neither the enrollment nor
    // the monitored object has changed.
    EXPECT_TRUE(has_diagnostic(without_local, ee2, Stage::Reliability, Outcome::ObservationUnavailable));
    EXPECT_TRUE(without_local.reliability_results.empty());
    // A gap also drops the recorded source, so the state saved before it is no longer tied to a
    // monitored property.
    EXPECT_FALSE(local.enrollment_eval_source());
}

// Replacing the monitored object invalidates the saved state: a held-back
// transition starts its delay again.
TEST_F(EventEnrollmentPass, ReplacingTheMonitoredObjectRestartsTheTimeDelay) {
    ScriptedEnrollment& enrollment = add_enrollment({.time_delay = 20});
    set_analog(150);
    pass();
    pass();
    // The first pass at 150 stored 2 ticks and the second left 1, so the next pass would have
    // committed if the object had not been replaced.
    ASSERT_EQ(enrollment.enrollment_eval_state().pending->remaining_ticks, 1u);

    // The very same object goes back in, with the same identifier and still at 150. Leaving and
    // re-entering the database is enough to invalidate the state, even though the value and the
    // source look unchanged.
    auto replaced = database.remove(analog);
    ASSERT_TRUE(replaced);
    ASSERT_TRUE(database.add(std::move(replaced)));
    // The mark is already set before any pass runs, so it comes from the change to the database
    // and not from the evaluation.
    EXPECT_TRUE(database.enrollment_eval_state_invalidated(ee1));

    // Instead of committing, this pass starts the delay again at 2 ticks and clears the mark. The
    // next pass leaves 1 and the one after it commits.
    EXPECT_TRUE(pass().transitions.empty());
    EXPECT_FALSE(database.enrollment_eval_state_invalidated(ee1));
    EXPECT_EQ(enrollment.enrollment_eval_state().pending->remaining_ticks, 2u);
    EXPECT_TRUE(pass().transitions.empty());
    EXPECT_EQ(pass().transitions.size(), 1u);
}

// An enrollment that keeps a state but records no source has the database
// keep it; the database forgets it with the enrollment.
TEST_F(EventEnrollmentPass, DatabaseKeepsTheSourceOfAnEnrollmentWithoutASlot) {
    ScriptedEnrollment& enrollment = add_enrollment({.time_delay = 20});
    // Set before the first pass, so the enrollment has never recorded a source itself.
    enrollment.records_source = false;
    set_analog(150);
    auto report = pass();
    // The setter would fail for this enrollment, so the missing diagnostic shows that a source
    // kept by the database is not treated as a rejected store.
    EXPECT_FALSE(has_diagnostic(report, ee1, Stage::EvaluationSource, Outcome::Rejected));
    EXPECT_EQ(database.enrollment_eval_source(ee1), (EnrollmentEvalSource{analog, P::PRESENT_VALUE, std::nullopt}));
    ASSERT_TRUE(enrollment.enrollment_eval_state().pending);

    // Another monitored object is another source: the delay restarts.
    pass();
    const ObjectIdentifier other{T::ANALOG_VALUE, 2};
    auto second = AnalogValueObject::create(other.instance, "AV 2");
    ASSERT_TRUE(second);
    // The second object is at 150 as well. The value looks the same through both references, so
    // only the change of source can explain the restart.
    ASSERT_TRUE(second->write_property(P::PRESENT_VALUE, std::nullopt, V::Real{150}, 16));
    ASSERT_TRUE(database.add(std::make_unique<AnalogValueObject>(std::move(*second))));
    enrollment.reads.insert_or_assign(P::OBJECT_PROPERTY_REFERENCE.value,
                                      reference_list({V(other), V::Unsigned{P::PRESENT_VALUE.value}}));
    EXPECT_TRUE(pass().transitions.empty());
    EXPECT_EQ(database.enrollment_eval_source(ee1), (EnrollmentEvalSource{other, P::PRESENT_VALUE, std::nullopt}));
    EXPECT_EQ(enrollment.enrollment_eval_state().pending->remaining_ticks, 2u);

    // Sets the mark by hand so that its removal can be checked; by now the passes would have left
    // nothing to forget but the source.
    database.set_enrollment_eval_state_invalidated(ee1, true);
    ASSERT_TRUE(database.remove(ee1));
    EXPECT_EQ(database.enrollment_eval_source(ee1), std::nullopt);
    EXPECT_FALSE(database.enrollment_eval_state_invalidated(ee1));
}

// ---- Reliability of the monitored object ----

TEST_F(EventEnrollmentPass, MonitoredObjectWithoutReliabilityIsHealthy) {
    const ObjectIdentifier probe_id{T::ANALOG_VALUE, 5};
    auto probe = std::make_unique<Probe>(probe_id);
    // Only Present_Value is given, so reading Reliability fails with UNKNOWN_PROPERTY. That error
    // must count as healthy: no reliability result appears and the value is evaluated as usual.
    probe->values.insert_or_assign(P::PRESENT_VALUE.value, V::Real{150});
    ASSERT_TRUE(database.add(std::move(probe)));
    ScriptedEnrollment& enrollment = add_enrollment({.monitored = probe_id});

    auto report = pass();
    EXPECT_TRUE(report.reliability_results.empty());
    ASSERT_EQ(report.transitions.size(), 1u);
    EXPECT_EQ(report.transitions.front().to, ES::HIGH_LIMIT);
    EXPECT_EQ(reliability(enrollment), Reliability::NO_FAULT_DETECTED);
}

// A fault of the monitored object takes the enrollment to FAULT as a change
// of reliability; when it clears, the enrollment returns to NORMAL the same
// way and its saved state (here a held-back transition) starts over.
TEST_F(EventEnrollmentPass, FaultOfTheMonitoredObjectGoesToFaultAndBack) {
    const ObjectIdentifier probe_id{T::ANALOG_VALUE, 5};
    auto owned = std::make_unique<Probe>(probe_id);
    // The reference is taken before ownership moves to the database, so the test can go on
    // changing the probe between passes.
    Probe& probe = *owned;
    probe.values.insert_or_assign(P::PRESENT_VALUE.value, V::Real{150});
    probe.values.insert_or_assign(P::RELIABILITY.value, V::Enumerated{0});
    ASSERT_TRUE(database.add(std::move(owned)));
    // 60 s at 10 s a pass is 6 ticks. The test runs five passes in all, so the delay cannot run
    // out and every commit seen here is a change of reliability.
    ScriptedEnrollment& enrollment = add_enrollment({.monitored = probe_id, .time_delay = 60});

    pass();
    ASSERT_TRUE(enrollment.enrollment_eval_state().pending);

    probe.values.insert_or_assign(P::RELIABILITY.value, V::Enumerated{Reliability::OVER_RANGE.value});
    auto faulted = pass();
    ASSERT_EQ(faulted.reliability_results.size(), 1u);
    // The enrollment does not copy the monitored object's OVER_RANGE; it reports
    // MONITORED_OBJECT_FAULT, which says where the fault lies.
    EXPECT_EQ(faulted.reliability_results.front().new_reliability, Reliability::MONITORED_OBJECT_FAULT);
    EXPECT_EQ(faulted.reliability_results.front().cause, Cause::MonitoredObject);
    EXPECT_EQ(faulted.reliability_results.front().state_change, std::pair(ES::NORMAL, ES::FAULT));
    EXPECT_EQ(faulted.reliability_results.front().monitored, probe_id);
    EXPECT_EQ(event_state(enrollment), ES::FAULT);
    EXPECT_EQ(reliability(enrollment), Reliability::MONITORED_OBJECT_FAULT);
    ASSERT_EQ(faulted.deliveries.size(), 1u);
    // The delivery is typed CHANGE_OF_RELIABILITY although the enrollment is configured for
    // OUT_OF_RANGE, so the event type must be taken from the delivery and not from the enrollment.
    EXPECT_EQ(faulted.deliveries.front().event_type, EventType::CHANGE_OF_RELIABILITY);

    // Still faulty: nothing new.
    EXPECT_TRUE(pass().reliability_results.empty());

    probe.values.insert_or_assign(P::RELIABILITY.value, V::Enumerated{0});
    auto cleared = pass();
    ASSERT_EQ(cleared.reliability_results.size(), 1u);
    const EventEnrollmentReliabilityResult& back = cleared.reliability_results.front();
    EXPECT_EQ(back.previous, Reliability::MONITORED_OBJECT_FAULT);
    EXPECT_EQ(back.new_reliability, Reliability::NO_FAULT_DETECTED);
    EXPECT_EQ(back.cause, Cause::MonitoredObject);
    EXPECT_EQ(back.state_change, std::pair(ES::FAULT, ES::NORMAL));
    EXPECT_EQ(event_state(enrollment), ES::NORMAL);
    EXPECT_EQ(reliability(enrollment), Reliability::NO_FAULT_DETECTED);
    // The value is still 150, yet the pass that clears the fault leaves an empty state. A new
    // pending transition appears only on the pass after it.
    EXPECT_EQ(enrollment.enrollment_eval_state(), EventEnrollmentEvalState{});
    ASSERT_EQ(cleared.deliveries.size(), 1u);
    EXPECT_EQ(cleared.deliveries.front().event_type, EventType::CHANGE_OF_RELIABILITY);
    // One stamp was used going to FAULT and one coming back. The pass in between, still faulty,
    // used none.
    EXPECT_EQ(database.event_sequence_counter(), 2);

    // Healthy again, the value still out of range is held back afresh.
    EXPECT_TRUE(pass().transitions.empty());
    EXPECT_TRUE(enrollment.enrollment_eval_state().pending);
}

// ---- Commit ----

// Without a device clock two transitions of one pass get consecutive
// sequence numbers; an enrollment that refuses its commit between them uses
// none, loses its source and is marked for a fresh start.
TEST_F(EventEnrollmentPass, StampsOfOnePassAreConsecutiveAndRefusalsUseNone) {
    ScriptedEnrollment& first = add_enrollment({.instance = 1});
    ScriptedEnrollment& refusing = add_enrollment({.instance = 2});
    ScriptedEnrollment& third = add_enrollment({.instance = 3});
    // A healthy pass records a source for all three, which is needed to see that the refusal
    // clears the second one's.
    pass();
    ASSERT_TRUE(refusing.enrollment_eval_source());
    // Switched on after the healthy pass, so the refusal hits the transition itself and not the
    // setup.
    refusing.refuse_commits = true;

    set_analog(150);
    auto report = pass();
    // The refused enrollment is missing from the list, so the position in the list is not the
    // enrollment's instance: index 1 is the third enrollment.
    ASSERT_EQ(report.transitions.size(), 2u);
    EXPECT_EQ(report.transitions[0].enrollment, ee1);
    EXPECT_EQ(report.transitions[1].enrollment, ee3);
    EXPECT_EQ(first.inner().event_history().timestamps[0], BACnetTimeStamp(std::uint16_t{0}));
    // Stamp 1, not 2: a number is used up only by a commit that is accepted.
    EXPECT_EQ(third.inner().event_history().timestamps[0], BACnetTimeStamp(std::uint16_t{1}));
    EXPECT_EQ(database.event_sequence_counter(), 2);

    EXPECT_TRUE(has_diagnostic(report, ee2, Stage::EventTransition, Outcome::Rejected));
    EXPECT_EQ(event_state(refusing), ES::NORMAL);
    EXPECT_FALSE(refusing.enrollment_eval_source());
    EXPECT_TRUE(database.enrollment_eval_state_invalidated(ee2));
    {
        // The sink is created before the report is logged and goes away at the end of the block,
        // so it holds the log lines of this report and not those of later passes.
        test::RecordingSink log;
        log_evaluation_report(report);
        const auto failed = log.with_message("Event enrollment: internal commit failed");
        // Exactly one line, for the refused enrollment; the two committed transitions must not log
        // a failure.
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed.front().fields,
                  (std::vector<std::pair<std::string, std::string>>{
                      {"enrollment", "EVENT_ENROLLMENT,2"}, {"stage", "EventTransition"}, {"outcome", "Rejected"}}));
    }

    // The next pass starts it afresh and clears the mark once stored.
    refusing.refuse_commits = false;
    auto retried = pass();
    // The first and third enrollments are already in HIGH_LIMIT, so only the second has a
    // transition left to make.
    ASSERT_EQ(retried.transitions.size(), 1u);
    EXPECT_EQ(retried.transitions.front().enrollment, ee2);
    EXPECT_FALSE(database.enrollment_eval_state_invalidated(ee2));
    // The stamp follows directly on 0 and 1, which shows once more that the refused attempt took
    // no number.
    EXPECT_EQ(refusing.inner().event_history().timestamps[0], BACnetTimeStamp(std::uint16_t{2}));
}

// A refusal from an object that shows the change anyway is told apart; it
// too leaves the enrollment for a fresh start, and its stamp unused.
TEST_F(EventEnrollmentPass, RefusedCommitsThatLandedAreToldApart) {
    ScriptedEnrollment& event = add_enrollment({.instance = 1});
    ScriptedEnrollment& faulty = add_enrollment({.instance = 2});
    pass();
    event.land_then_refuse = true;
    faulty.land_then_refuse = true;
    // A Null reference is a configuration error, so this enrollment goes through the reliability
    // commit while the other goes through the event commit. Both kinds are covered in one pass.
    faulty.reads.insert_or_assign(P::OBJECT_PROPERTY_REFERENCE.value, V::Null{});
    set_analog(150);

    auto report = pass();
    // Both result lists hold accepted commits only. A commit that landed but was refused shows up
    // as a diagnostic, so the lists alone do not tell every state an object may have changed to.
    EXPECT_TRUE(report.transitions.empty());
    EXPECT_TRUE(report.reliability_results.empty());
    EXPECT_TRUE(has_diagnostic(report, ee1, Stage::EventTransition, Outcome::LandedAfterError));
    EXPECT_TRUE(has_diagnostic(report, ee2, Stage::Reliability, Outcome::LandedAfterError));
    // These reads of the real objects confirm that the changes did land, which is what sets
    // LandedAfterError apart from Rejected.
    EXPECT_EQ(event_state(event), ES::HIGH_LIMIT);
    EXPECT_EQ(reliability(faulty), Reliability::CONFIGURATION_ERROR);
    for (const ObjectIdentifier id : {ee1, ee2}) EXPECT_TRUE(database.enrollment_eval_state_invalidated(id));
    EXPECT_FALSE(event.enrollment_eval_source());
    EXPECT_EQ(database.event_sequence_counter(), 0);
}

// A transition that Event_Enable does not allow is committed and reported,
// and resolves to a transition the task does not send; a resolved
// transition carries the stamp committed into the object and never a
// message text.
TEST_F(EventEnrollmentPass, TransitionsResolveWithTheirStampAndNoMessageText) {
    // 0x60 clears the to-offnormal bit and keeps to-fault and to-normal, so going to HIGH_LIMIT is
    // the transition that may not be sent.
    ScriptedEnrollment& silent = add_enrollment({.instance = 1, .event_enable_octet = 0x60});
    ScriptedEnrollment& loud = add_enrollment({.instance = 2});
    // Gives the resolver a message text to find, so the check further down shows that the text is
    // left out and not merely absent.
    loud.reads.insert_or_assign(P::EVENT_MESSAGE_TEXTS.value, V::CharacterString{"high!"});
    set_analog(150);

    auto report = pass();
    ASSERT_EQ(report.transitions.size(), 2u);
    EXPECT_FALSE(report.transitions[0].distribute);
    EXPECT_TRUE(report.transitions[1].distribute);
    // Event_Enable blocks only the notification; the event state changes just as it does for the
    // other enrollment.
    EXPECT_EQ(event_state(silent), ES::HIGH_LIMIT);

    ASSERT_EQ(report.deliveries.size(), 2u);
    // Resolving succeeds even for a transition that must not be sent, so a caller has to check
    // distribute as well as whether there is a result.
    const auto quiet = resolve_committed_event_enrollment_transition(database, report.deliveries[0]);
    ASSERT_TRUE(quiet);
    EXPECT_FALSE(quiet->distribute);
    const auto sent = resolve_committed_event_enrollment_transition(database, report.deliveries[1]);
    ASSERT_TRUE(sent);
    EXPECT_TRUE(sent->distribute);
    EXPECT_EQ(sent->enrollment, ee2);
    EXPECT_EQ(sent->transition.from_state, ES::NORMAL);
    EXPECT_EQ(sent->transition.to_state, ES::HIGH_LIMIT);
    EXPECT_EQ(sent->transition.event_type, EventType::OUT_OF_RANGE);
    EXPECT_FALSE(sent->transition.is_ack_notification);
    // There is no Notification Class object in this database, so nothing asks for an
    // acknowledgement.
    EXPECT_EQ(sent->transition.ack_required, false);
    ASSERT_TRUE(sent->transition.stamp);
    // The stamp is 1 because the silent enrollment took 0: a transition that is not sent still
    // uses a sequence number.
    EXPECT_EQ(sent->transition.stamp->time_stamp, BACnetTimeStamp(std::uint16_t{1}));
    EXPECT_EQ(sent->transition.stamp->message_text, std::nullopt);
    EXPECT_TRUE(sent->transition.event_values);
}

// The Notification Class decides whether a transition needs acknowledgement.
TEST_F(EventEnrollmentPass, AckRequiredFollowsTheNotificationClass) {
    auto notification_class = NotificationClassObject::create(3, "NC 3");
    ASSERT_TRUE(notification_class);
    // This mask counts from the least significant bit, unlike the Event_Enable octet, where
    // to-offnormal is the most significant bit.
    notification_class->set_ack_required(0b001);  // to-offnormal only
    ASSERT_TRUE(database.add(std::make_unique<NotificationClassObject>(std::move(*notification_class))));
    ScriptedEnrollment& enrollment = add_enrollment();
    ASSERT_TRUE(enrollment.write_property(P::NOTIFICATION_CLASS, std::nullopt, V::Unsigned{3}, std::nullopt));

    // The last argument selects the transition in the same bit order: 1 matches the mask 0b001 and
    // needs an acknowledgement, while 2 does not match it.
    EXPECT_TRUE(ack_required_for_transition(database, enrollment, 1));
    EXPECT_FALSE(ack_required_for_transition(database, enrollment, 2));
    // No Notification Class 4 exists, and a class that cannot be found means no acknowledgement,
    // even for the transition that class 3 asked for.
    ASSERT_TRUE(enrollment.write_property(P::NOTIFICATION_CLASS, std::nullopt, V::Unsigned{4}, std::nullopt));
    EXPECT_FALSE(ack_required_for_transition(database, enrollment, 1));
}

// ---- Configuration readers ----

TEST(EventEnrollmentConfiguration, FaultAlgorithmOfFaultParameters) {
    // This test has no database at all: the reader only interprets the configuration, so the
    // object named in it need not exist.
    const ObjectIdentifier flagged{T::BINARY_VALUE, 4};
    auto enrollment = EventEnrollmentObject::create(1, "EE", EventType::OUT_OF_RANGE);
    ASSERT_TRUE(enrollment);
    ScriptedEnrollment scripted(std::move(*enrollment));
    // Encodes typed parameters and scripts them as the answer to a read of Fault_Parameters. The
    // encoder accepts every set used here, so each Malformed result below comes from the reader.
    const auto fault_parameters = [&](FaultParameters parameters) {
        ByteBuffer buffer;
        EXPECT_TRUE(encode_fault_parameters(buffer, parameters));
        scripted.reads.insert_or_assign(P::FAULT_PARAMETERS.value,
                                        V::ApplicationData{{buffer.span().begin(), buffer.span().end()}});
    };
    const auto status_flags = [&](std::optional<ObjectIdentifier> device, PropertyIdentifier property) {
        fault_parameters(
            {FaultStatusFlags{BACnetDeviceObjectPropertyReference{flagged, property, std::nullopt, device}}});
    };
    using Fault = ConfiguredFaultAlgorithm;
    const auto malformed = std::unexpected(LocalConfigurationReadError::Malformed);

    // A missing property means that no fault algorithm is configured, which is a valid setup. Any
    // other read error, such as the denied access below, leaves the configuration unknown and must
    // not be taken for none.
    scripted.reads.insert_or_assign(P::FAULT_PARAMETERS.value, fail(property_error(ErrorCode::UNKNOWN_PROPERTY)));
    EXPECT_EQ(read_fault_algorithm(scripted, local_device), Fault{Fault::None{}});
    scripted.reads.insert_or_assign(P::FAULT_PARAMETERS.value, fail(property_error(ErrorCode::READ_ACCESS_DENIED)));
    EXPECT_EQ(read_fault_algorithm(scripted, local_device), std::unexpected(LocalConfigurationReadError::Unavailable));

    status_flags(std::nullopt, P::STATUS_FLAGS);
    EXPECT_EQ(read_fault_algorithm(scripted, local_device), Fault{Fault::StatusFlags{flagged}});
    // Naming the local device gives the same result as naming none.
    status_flags(local_device, P::STATUS_FLAGS);
    EXPECT_EQ(read_fault_algorithm(scripted, local_device), Fault{Fault::StatusFlags{flagged}});
    // The same parameters turn malformed when the local device is not known, since the named
    // device can then not be shown to be local.
    EXPECT_EQ(read_fault_algorithm(scripted, std::nullopt), malformed);
    // The reference has to name Status_Flags; any readable property of the right object is not
    // enough.
    status_flags(std::nullopt, P::PRESENT_VALUE);
    EXPECT_EQ(read_fault_algorithm(scripted, local_device), malformed);

    fault_parameters({FaultOutOfRange{10, 20}});
    EXPECT_EQ(read_fault_algorithm(scripted, local_device), (Fault{Fault::OutOfRange{10, 20}}));
    // Swapped limits would put every value outside the range, so they are rejected when the
    // configuration is read and not when a value is evaluated.
    fault_parameters({FaultOutOfRange{20, 10}});
    EXPECT_EQ(read_fault_algorithm(scripted, local_device), malformed);
    fault_parameters({FaultCharacterString{{"x"}}});
    EXPECT_EQ(read_fault_algorithm(scripted, local_device), malformed);
}

TEST(EventEnrollmentConfiguration, FaultAlgorithmVerdicts) {
    using Fault = ConfiguredFaultAlgorithm;
    using Kind = FaultVerdict::Kind;
    ObjectDatabase database;
    const ObjectIdentifier flagged{T::BINARY_VALUE, 4};
    auto owned = std::make_unique<Probe>(flagged);
    Probe& probe = *owned;
    // The probe goes in without Status_Flags, which the first status flags check below depends on.
    ASSERT_TRUE(database.add(std::move(owned)));

    const Fault range{Fault::OutOfRange{10, 20}};
    // The values differ in type on purpose: Real, Unsigned and Double are all compared with the
    // limits 10 and 20 as numbers, giving 5 under, 15 inside and 25 over. The text is not parsed,
    // even though it spells a number within the range.
    const V low = V::Real{5}, inside = V::Unsigned{15}, high = V::Double{25}, text = V::CharacterString{"15"};
    EXPECT_EQ(evaluate_fault_algorithm(database, range, &low), (FaultVerdict{Kind::Fault, Reliability::UNDER_RANGE}));
    EXPECT_EQ(evaluate_fault_algorithm(database, range, &inside), FaultVerdict{Kind::NoFault});
    EXPECT_EQ(evaluate_fault_algorithm(database, range, &high), (FaultVerdict{Kind::Fault, Reliability::OVER_RANGE}));
    EXPECT_EQ(evaluate_fault_algorithm(database, range, &text), FaultVerdict{Kind::Unevaluable});
    // With no value to compare the range algorithm is Unevaluable, whereas the status flags
    // algorithm below takes no value and works with a null pointer.
    EXPECT_EQ(evaluate_fault_algorithm(database, range, nullptr), FaultVerdict{Kind::Unevaluable});

    const Fault flags{Fault::StatusFlags{flagged}};
    // Flags that cannot be read are an observation gap and neither a fault nor the absence of one.
    EXPECT_EQ(evaluate_fault_algorithm(database, flags, nullptr), FaultVerdict{Kind::ObservationGap});
    // Status_Flags holds in-alarm, fault, overridden and out-of-service from the most significant
    // bit down. 0x40 is 0100 0000, so only fault is set.
    probe.values.insert_or_assign(P::STATUS_FLAGS.value, V::BitString{4, {0x40}});
    EXPECT_EQ(evaluate_fault_algorithm(database, flags, nullptr), (FaultVerdict{Kind::Fault, Reliability::MEMBER_FAULT}));
    // 0x80 sets in-alarm alone, and an object in alarm is not a faulty one.
    probe.values.insert_or_assign(P::STATUS_FLAGS.value, V::BitString{4, {0x80}});
    EXPECT_EQ(evaluate_fault_algorithm(database, flags, nullptr), FaultVerdict{Kind::NoFault});
    // With no unused bits this is an 8-bit string and not the 4 flags expected, so it is
    // Unevaluable although the fault position is set.
    probe.values.insert_or_assign(P::STATUS_FLAGS.value, V::BitString{0, {0x40}});
    EXPECT_EQ(evaluate_fault_algorithm(database, flags, nullptr), FaultVerdict{Kind::Unevaluable});
    EXPECT_EQ(evaluate_fault_algorithm(database, Fault{Fault::None{}}, nullptr), FaultVerdict{Kind::NoFault});
}

// ---- The task ----

// The running server's Event Enrollment task evaluates at once on start and
// sends the committed transition to the Notification Class's recipient;
// the transition Event_Enable does not allow is committed but not sent.
TEST(EventEnrollmentTask, SendsCommittedTransitionsToTheRecipients) {
    using namespace server_test;
    ObjectDatabase database = device_database();
    auto value = AnalogValueObject::create(analog.instance, "AV 1");
    ASSERT_TRUE(value);
    // The value is out of range before the server starts, so the evaluation at start already has a
    // transition to commit.
    ASSERT_TRUE(value->write_property(P::PRESENT_VALUE, std::nullopt, V::Real{150}, 16));
    ASSERT_TRUE(database.add(std::make_unique<AnalogValueObject>(std::move(*value))));
    auto notification_class = NotificationClassObject::create(5, "NC 5", 5);
    ASSERT_TRUE(notification_class);
    // The window covers all days from 00:00:00.00 to 23:59:59.99, so the test does not depend on
    // when it runs. 9 is the process identifier expected in the message, and false asks for
    // unconfirmed notifications, which is why an UnconfirmedRequest is awaited below.
    notification_class->set_recipient_list({BACnetDestination{days_of_week::all, {0, 0, 0, 0}, {23, 59, 59, 99},
                                                              BACnetRecipient{BACnetRecipient::Address{0, {0x02}}}, 9,
                                                              false, event_transitions::all}});
    // The order is to-offnormal, to-fault, to-normal, so the transition to HIGH_LIMIT is sent with
    // priority 100.
    notification_class->set_priorities({100, 110, 120});
    ASSERT_TRUE(database.add(std::make_unique<NotificationClassObject>(std::move(*notification_class))));
    // Both enrollments make the same transition; only the first has to-offnormal enabled, as 0x60
    // leaves that bit clear.
    for (const auto& [instance, enable] : {std::pair<std::uint32_t, std::uint8_t>{1, 0xE0}, {2, 0x60}}) {
        auto enrollment = EventEnrollmentObject::create(instance, "EE " + std::to_string(instance),
                                                        EventType::OUT_OF_RANGE);
        ASSERT_TRUE(enrollment);
        enrollment->set_object_property_reference(
            BACnetDeviceObjectPropertyReference{analog, P::PRESENT_VALUE, std::nullopt, std::nullopt});
        ASSERT_TRUE(enrollment->write_property(P::EVENT_PARAMETERS, std::nullopt, application_data(out_of_range(0)),
                                               std::nullopt));
        ASSERT_TRUE(enrollment->write_property(P::EVENT_ENABLE, std::nullopt, V::BitString{5, {enable}},
                                               std::nullopt));
        ASSERT_TRUE(enrollment->write_property(P::NOTIFICATION_CLASS, std::nullopt, V::Unsigned{5}, std::nullopt));
        // These are real enrollments without the scripted wrapper, because nothing has to be
        // refused or replaced here.
        ASSERT_TRUE(database.add(std::make_unique<EventEnrollmentObject>(std::move(*enrollment))));
    }

    // The database moves into the server, so from here on the test can judge the result only by
    // what reaches the inbox.
    ServerFixture fixture({}, std::nullopt, std::move(database), {});
    ASSERT_TRUE(fixture.server);
    // Five seconds is an upper limit and not a delay: the task evaluates on start, so the message
    // should come well before it.
    auto received = test::receive_within(fixture.inbox, 5s);
    ASSERT_TRUE(received);
    auto npdu = decode_npdu(received->npdu);
    ASSERT_TRUE(npdu);
    auto apdu = decode_apdu(npdu->payload);
    ASSERT_TRUE(apdu);
    // get_if returns a pointer into the decoded APDU, so apdu has to outlive every use of request.
    const auto* request = std::get_if<UnconfirmedRequest>(&*apdu);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->service_choice, UnconfirmedServiceChoice::UNCONFIRMED_EVENT_NOTIFICATION);

    // Everything up to the event values, which come last.
    EventNotificationRequest expected;
    expected.process_identifier = 9;
    expected.initiating_device_identifier = ObjectIdentifier{T::DEVICE, 77};
    expected.event_object_identifier = ee1;
    // The enrollment evaluated first gets sequence number 0. The second one's transition also
    // takes a number but is not sent.
    expected.time_stamp = BACnetTimeStamp(std::uint16_t{0});
    expected.notification_class = 5;
    expected.priority = 100;
    expected.event_type = EventType::OUT_OF_RANGE;
    expected.notify_type = notify_type_alarm;
    expected.from_state = ES::NORMAL;
    expected.to_state = ES::HIGH_LIMIT;
    ByteBuffer prefix;
    ASSERT_TRUE(EventNotificationRequest::encode(expected, prefix));
    const Octets sent = request->service_request.to_vector();
    // The message must be longer than the expected prefix: that proves event values follow, and it
    // keeps the iterator arithmetic below inside the buffer.
    ASSERT_GT(sent.size(), prefix.span().size());
    EXPECT_EQ(Octets(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(prefix.span().size())),
              Octets(prefix.span().begin(), prefix.span().end()));

    // The second enrollment's transition would have been sent from the same evaluation, so a short
    // silence after the first message is enough to show that it was held back.
    EXPECT_FALSE(test::receive_within(fixture.inbox, 200ms));
}

}  // namespace
}  // namespace bacnet::event_enrollment_evaluation_test
