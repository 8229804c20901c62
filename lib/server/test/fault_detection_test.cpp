// Fault detection: the detector's pass over a database (changes in visiting
// order, a lasting failure warned about once, inhibited and deleted objects
// forgotten), then the task of a server with fault detection enabled, whose
// first pass runs at start.
#include "events/fault_detection.hpp"

#include "bacnet/objects/analog.hpp"
#include "bacnet/objects/reliability.hpp"
#include "server_test_support.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace bacnet::server_test::fault_detection_test {
namespace {

using P = PropertyIdentifier;
using V = PropertyValue;

// Log records are looked up by these texts, so a changed wording where they are logged makes the
// counts below fail.
constexpr std::string_view evaluation_failed = "Fault detection object-owned reliability evaluation failed";
constexpr std::string_view reliability_changed = "Fault detection: reliability changed";

// An object whose next evaluation outcome and inhibit flag the test sets.
class Scripted final : public BACnetObject, public ReliabilityEvaluated {
public:
    explicit Scripted(std::uint32_t instance) : id_(ObjectType::ANALOG_VALUE, instance) {}

    ObjectIdentifier object_identifier() const override { return id_; }
    std::string object_name() const override { return "Scripted " + std::to_string(id_.instance); }
    std::vector<PropertyIdentifier> property_list() const override { return {P::OBJECT_NAME}; }
    // Only the name can be read. What the detector learns about this object's reliability has to
    // come from the two overrides below, not from a property.
    Result<PropertyValue> read_property(PropertyIdentifier property, ArrayIndex) const override {
        if (property == P::OBJECT_NAME) return PropertyValue(V::CharacterString{object_name()});
        return fail(property_error(ErrorCode::UNKNOWN_PROPERTY));
    }
    Result<void> write_property(PropertyIdentifier, ArrayIndex, PropertyValue, Priority) override {
        return fail(property_error(ErrorCode::WRITE_ACCESS_DENIED));
    }
    bool reliability_evaluation_inhibited() const override { return inhibited; }
    // Counts the call before answering, so a test can tell a skipped object from one evaluated
    // without a change. The outcome stays in place and is repeated in later passes until the test
    // replaces it.
    Result<std::optional<ReliabilityChange>> evaluate_reliability() override {
        ++evaluations;
        return outcome;
    }

    // Holds one of three answers: nullopt is a success without a change, a value is a change of
    // reliability, and an error is an internal failure.
    Result<std::optional<ReliabilityChange>> outcome = std::nullopt;
    bool inhibited = false;
    int evaluations = 0;

private:
    ObjectIdentifier id_;
};

Error out_of_range() { return property_error(ErrorCode::VALUE_OUT_OF_RANGE); }
Error unknown_property() { return property_error(ErrorCode::UNKNOWN_PROPERTY); }

struct DetectorFixture : ::testing::Test {
    DetectorFixture() {
        auto owned = std::make_unique<Scripted>(1);
        // Taken before the move, because the database owns the object afterwards. The pointer must
        // not be used once the object has left the database.
        scripted = owned.get();
        // An ASSERT macro returns from its function and cannot be used in a constructor, hence
        // EXPECT.
        EXPECT_TRUE(database.add(std::move(owned)));
    }
    std::size_t warnings() const { return log.count(evaluation_failed); }

    test::RecordingSink log;
    ObjectDatabase database;
    Scripted* scripted = nullptr;
    FaultDetector detector;
};

TEST_F(DetectorFixture, ALastingFailureIsWarnedAboutOncePerDistinctText) {
    // One detector pass: the script set before it and the totals expected after it. warnings_after
    // adds up over the whole table, while remembered_after is the number of objects whose failure
    // is held at that moment, here 0 or 1.
    struct Pass {
        const char* name;
        Result<std::optional<ReliabilityChange>> outcome;
        bool inhibited;
        std::size_t warnings_after;
        std::size_t remembered_after;
    };
    const Reliability no_fault = Reliability::NO_FAULT_DETECTED;
    // The rows share one detector and depend on their order. A failure warns when its text differs
    // from the remembered one or when none is remembered. Success, inhibition and a change each
    // clear the memory, which is why the unchanged text warns again in the sixth and eighth rows.
    const std::vector<Pass> passes = {
        {"first failure warns", fail(out_of_range()), false, 1, 1},
        {"the same failure again is quiet", fail(out_of_range()), false, 1, 1},
        {"and stays quiet", fail(out_of_range()), false, 1, 1},
        {"another text warns", fail(unknown_property()), false, 2, 1},
        {"a success forgets it", std::optional<ReliabilityChange>{}, false, 2, 0},
        {"so the same text warns again", fail(unknown_property()), false, 3, 1},
        {"inhibited: not evaluated, forgotten", fail(unknown_property()), true, 3, 0},
        {"uninhibited, the failure is new again", fail(unknown_property()), false, 4, 1},
        {"a change forgets it too", ReliabilityChange{no_fault, Reliability::OVER_RANGE}, false, 4, 0},
    };
    for (const Pass& pass : passes) {
        scripted->outcome = pass.outcome;
        scripted->inhibited = pass.inhibited;
        // The object's counter runs on across the rows, so only the difference shows whether this
        // pass evaluated it.
        const int evaluations_before = scripted->evaluations;
        detector.evaluate(database);
        EXPECT_EQ(warnings(), pass.warnings_after) << pass.name;
        EXPECT_EQ(detector.internal_failure_count(), pass.remembered_after) << pass.name;
        EXPECT_EQ(scripted->evaluations - evaluations_before, pass.inhibited ? 0 : 1) << pass.name;
    }
    const auto warned = log.with_message(evaluation_failed);
    // The warnings come from rows one, four, six and eight: the first with the out of range text,
    // the other three with the unknown property text.
    ASSERT_EQ(warned.size(), 4u);
    EXPECT_EQ(warned[0].field("object"), fmt::format("{}", scripted->object_identifier()));
    EXPECT_EQ(warned[0].field("error"), out_of_range().message());
    EXPECT_EQ(warned[1].field("error"), unknown_property().message());
    // The change in the last row is only returned to the caller of evaluate. The log record for a
    // change appears in the task test further down.
    EXPECT_EQ(log.count(reliability_changed), 0u) << "the detector itself only warns";
}

TEST_F(DetectorFixture, ADeletedObjectsFailureIsForgottenAtTheNextPass) {
    scripted->outcome = fail(out_of_range());
    detector.evaluate(database);
    ASSERT_EQ(detector.internal_failure_count(), 1u);
    // The detector is not told of the removal, so the next pass has to drop the entry of an object
    // it no longer finds. A kept entry would silence the first failure of a new object with the
    // same identifier.
    EXPECT_TRUE(database.remove(scripted->object_identifier()));
    EXPECT_TRUE(detector.evaluate(database).empty());
    EXPECT_EQ(detector.internal_failure_count(), 0u);
}

TEST(FaultDetector, ShouldWarnRemembersTheLatestText) {
    FaultDetector detector;
    const ObjectIdentifier a(ObjectType::ANALOG_INPUT, 1);
    const ObjectIdentifier b(ObjectType::ANALOG_INPUT, 2);
    // The call both answers and records: the first "x" is new and is stored, so the second one
    // returns false.
    EXPECT_TRUE(detector.should_warn_internal_failure(a, "x"));
    EXPECT_FALSE(detector.should_warn_internal_failure(a, "x"));
    EXPECT_TRUE(detector.should_warn_internal_failure(b, "x")) << "remembered per object";
    EXPECT_TRUE(detector.should_warn_internal_failure(a, "y"));
    // "y" has replaced "x" for this object, so a failure that alternates between two texts warns
    // at each switch.
    EXPECT_TRUE(detector.should_warn_internal_failure(a, "x")) << "only the latest text is remembered";
    detector.clear_internal_failure(a);
    EXPECT_TRUE(detector.should_warn_internal_failure(a, "x"));
}

// Analog inputs with fault limits 0 to 100.
const ObjectIdentifier ai1(ObjectType::ANALOG_INPUT, 1);
const ObjectIdentifier ai2(ObjectType::ANALOG_INPUT, 2);
const ObjectIdentifier ai3(ObjectType::ANALOG_INPUT, 3);

// Builds an input whose value may lie outside its limits. Setting the value does not evaluate
// reliability: an input at 150 still has NO_FAULT_DETECTED until a detector pass visits it.
std::unique_ptr<AnalogInputObject> limited_input(std::uint32_t instance, float value, bool inhibited) {
    auto input =
        std::make_unique<AnalogInputObject>(*AnalogInputObject::create(instance, fmt::format("AI {}", instance)));
    input->set_fault_limits(FaultLimits{0.0f, 100.0f});
    EXPECT_TRUE(input->update_present_value(V::Real{value}));
    // The flag is set through the property write path, the one a BACnet client uses, not through
    // an internal setter.
    if (inhibited) {
        EXPECT_TRUE(input->write_property(P::RELIABILITY_EVALUATION_INHIBIT, std::nullopt, V::Boolean{true}, {}));
    }
    return input;
}

// Dereferences the object and the read result unchecked, so the object must be in the database and
// have a Reliability.
V reliability_of(const ObjectDatabase& database, ObjectIdentifier object) {
    return *database.get(object)->read_property(P::RELIABILITY, std::nullopt);
}

TEST(FaultDetector, AnInputOverItsRangeTurnsOverRangeOnceAndBackWhenInside) {
    ObjectDatabase database;
    // 150 lies above the limit of 100 and 50 lies inside. The third input is over range as well
    // but inhibited, so the first pass may report ai1 alone.
    ASSERT_TRUE(database.add(limited_input(1, 150.0f, false)));
    ASSERT_TRUE(database.add(limited_input(2, 50.0f, false)));
    ASSERT_TRUE(database.add(limited_input(3, 150.0f, true)));
    FaultDetector detector;
    using Change = FaultDetector::ReliabilityChange;
    EXPECT_EQ(detector.evaluate(database),
              (std::vector<Change>{{ai1, Reliability::NO_FAULT_DETECTED, Reliability::OVER_RANGE}}));
    EXPECT_EQ(reliability_of(database, ai1), V(V::Enumerated{Reliability::OVER_RANGE.value}));
    EXPECT_EQ(reliability_of(database, ai3), V(V::Enumerated{Reliability::NO_FAULT_DETECTED.value}))
        << "an inhibited input keeps its Reliability";
    EXPECT_TRUE(detector.evaluate(database).empty()) << "a lasting fault changes nothing more";

    // The value has to change on the stored object, and update_present_value is reached through
    // the concrete type, hence the checked cast.
    auto* input = dynamic_cast<AnalogInputObject*>(database.get_mut(ai1));
    ASSERT_NE(input, nullptr);
    // 40 is back inside 0 to 100, so the next pass must report the reverse change, with OVER_RANGE
    // as the old value.
    ASSERT_TRUE(input->update_present_value(V::Real{40.0f}));
    EXPECT_EQ(detector.evaluate(database),
              (std::vector<Change>{{ai1, Reliability::OVER_RANGE, Reliability::NO_FAULT_DETECTED}}));
}

TEST(FaultDetectionTask, TheFirstPassAtStartLogsTheChangeOnce) {
    // Recording has to begin before the server exists, because the first pass may log as soon as
    // the task starts.
    test::RecordingSink log;
    ObjectDatabase database = device_database();
    ASSERT_TRUE(database.add(limited_input(1, 150.0f, false)));
    ASSERT_TRUE(database.add(limited_input(3, 150.0f, true)));
    ServerConfig config;
    config.enable_fault_detection = true;
    // The database moves into the fixture, so from here on the test judges the pass by its log
    // records.
    ServerFixture fixture(config, std::nullopt, std::move(database), {});
    ASSERT_TRUE(fixture.server);
    ASSERT_TRUE(fixture.server->task(ServerTask::FaultDetection));
    ASSERT_TRUE(log.wait_for(reliability_changed));
    // The wait above ends at the first record. This pause gives a wrongly repeated record, or one
    // for the inhibited input, time to turn up before the count.
    std::this_thread::sleep_for(20ms);
    const auto changed = log.with_message(reliability_changed);
    ASSERT_EQ(changed.size(), 1u) << "the inhibited input is skipped";
    EXPECT_EQ(changed[0].field("object"), fmt::format("{}", ai1));
    // The old and new fields carry the numeric Reliability values as text, not their names.
    EXPECT_EQ(changed[0].field("old"), std::to_string(Reliability::NO_FAULT_DETECTED.value));
    EXPECT_EQ(changed[0].field("new"), std::to_string(Reliability::OVER_RANGE.value));
    EXPECT_EQ(log.count(evaluation_failed), 0u);
}

TEST(FaultDetectionTask, NotStartedUnlessEnabled) {
    // The fixture's defaults leave fault detection off: the server itself must start, but looking
    // up the task must find nothing.
    ServerFixture fixture;
    ASSERT_TRUE(fixture.server);
    EXPECT_FALSE(fixture.server->task(ServerTask::FaultDetection));
}

}  // namespace
}  // namespace bacnet::server_test::fault_detection_test
