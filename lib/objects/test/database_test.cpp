/*
 * Exercises ObjectDatabase through its public calls: adding, removing, renaming, looking objects
 * up by identifier, type and name, and the state it keeps about enrollments and clocks. Each test
 * builds its own database, so nothing passes from one to the next. PlainObject serves where just
 * an identifier and a name matter, while Probe shows what the database hands to an object. Objects
 * move into the database on add and come back from remove, so a test that looks inside one later
 * takes a raw pointer before the move. A rename takes three steps in order: check the name, write
 * it on the object, then re-index.
 */
#include "bacnet/objects/database.hpp"

#include "object_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace bacnet::database_test {
namespace {

using P = PropertyIdentifier;
using test::PlainObject;

const ObjectIdentifier av1{ObjectType::ANALOG_VALUE, 1};
const ObjectIdentifier av2{ObjectType::ANALOG_VALUE, 2};
const ObjectIdentifier bv1{ObjectType::BINARY_VALUE, 1};

// An object that records the clocks it is handed and, optionally, the
// source it monitors.
class Probe final : public TableObject, public EvaluatedEnrollment, public Clocked, public TimedOperations {
public:
    // The property table is PlainObject's. Leaving the source out makes the probe report that it
    // monitors nothing.
    Probe(ObjectIdentifier identifier, std::string name, std::optional<EnrollmentEvalSource> source = {})
        : TableObject(identifier, std::move(name), PlainObject::properties), source_(source) {}

    // Stores whatever it is given, null included, so that a test can see an unbinding as well as a
    // binding.
    void bind_clock(SharedClockReader clock) override {
        clock_ = std::move(clock);
        ++clock_bindings;
    }
    void bind_monotonic_clock(SharedMonotonicClock clock) override { monotonic_ = std::move(clock); }
    // The probe has no timed work of its own: it ignores elapsed time and names no deadline.
    bool advance_monotonic_time(std::chrono::nanoseconds) override { return false; }
    std::optional<std::chrono::nanoseconds> next_monotonic_deadline() const override { return std::nullopt; }
    // Answers with the source fixed at construction. The setters below report success but drop
    // what they are given, so this answer stays the same for the life of the probe.
    std::optional<EnrollmentEvalSource> enrollment_eval_source() const override { return source_; }
    EventEnrollmentEvalState enrollment_eval_state() const override { return {}; }
    Result<void> set_enrollment_eval_state(std::optional<EventEnrollmentEvalState>) override { return {}; }
    Result<void> set_enrollment_eval_source(std::optional<EnrollmentEvalSource>) override { return {}; }
    // Refuses each commit as unsupported, because no test here takes a probe through an event
    // transition.
    EventCommitResult commit_event_enrollment_reliability(EventReliabilityCommit) override {
        return std::unexpected(EventTransitionCommitError{EventTransitionCommitError::Unsupported{}});
    }

    SharedClockReader clock_;
    SharedMonotonicClock monotonic_;
    int clock_bindings = 0;

private:
    std::optional<EnrollmentEvalSource> source_;
};

class FixedClock final : public ClockReader {
public:
    std::optional<ClockFrame> read_clock() const override { return frame; }
    // The date is 29 February 2024, a Thursday: BACnet counts years from 1900 and weekdays from
    // Monday as 1. The time is noon, with no UTC offset and no daylight saving.
    ClockFrame frame{124, 2, 29, 4, 12, 0, 0, 0, 0, false};
};

ObjectPtr plain(ObjectIdentifier identifier, std::string name) {
    return std::make_unique<PlainObject>(identifier, std::move(name));
}

// A refused add must leave no trace in the size, the identifier lookup or the type list.
TEST(ObjectDatabase, NamesAreUnique) {
    ObjectDatabase db;
    ASSERT_TRUE(db.add(plain(av1, "zone temp")));
    EXPECT_TRUE(test::fails_with(db.add(plain(av2, "zone temp")), object_error(ErrorCode::DUPLICATE_NAME)));
    EXPECT_EQ(db.size(), 1u);
    EXPECT_EQ(db.get(av2), nullptr);
    EXPECT_EQ(db.find_by_type(ObjectType::ANALOG_VALUE), std::vector{av1});
    // The holder of a name may ask for it again: av1 is accepted and av2 is refused for the same
    // text. Otherwise writing an object's unchanged name back to it would count as a clash.
    EXPECT_TRUE(db.check_name_available(av1, "zone temp"));
    EXPECT_TRUE(test::fails_with(db.check_name_available(av2, "zone temp"), object_error(ErrorCode::DUPLICATE_NAME)));
    EXPECT_TRUE(db.check_name_available(av2, "other"));
}

// A second object under a present identifier is refused: replacing the first
// would leave lists built from the earlier additions naming it twice.
TEST(ObjectDatabase, PresentIdentifierIsRefusedAndNothingChanges) {
    ObjectDatabase db;
    ASSERT_TRUE(db.add(plain(av1, "first")));
    ASSERT_TRUE(db.add(plain(av2, "second")));
    // Kept to show that the very same object stays in place, not just one with equal contents.
    const BACnetObject* first = db.get(av1);

    // "renamed" is free, so the identifier alone can cause that refusal. "first" is the name av1
    // already holds, which a name check on behalf of av1 would allow, so that add is stopped by
    // the identifier too.
    for (const char* name : {"renamed", "first"}) {
        EXPECT_TRUE(test::fails_with(db.add(plain(av1, name)),
                                     object_error(ErrorCode::OBJECT_IDENTIFIER_ALREADY_EXISTS)))
            << name;
        EXPECT_EQ(db.size(), 2u);
        EXPECT_EQ(db.get(av1), first);
        EXPECT_EQ(db.get(av1)->object_name(), "first");
        EXPECT_EQ(db.find_by_type(ObjectType::ANALOG_VALUE), (std::vector{av1, av2}));
        // The name of the refused object must not have entered the index, and the name of the
        // present one must not have left it.
        EXPECT_TRUE(db.check_name_available(av2, "renamed"));
        EXPECT_TRUE(test::fails_with(db.check_name_available(av2, "first"), object_error(ErrorCode::DUPLICATE_NAME)));
    }
}

TEST(ObjectDatabase, RemoveFreesTheNameAndTheTypeEntry) {
    ObjectDatabase db;
    ASSERT_TRUE(db.add(plain(av1, "a")));
    ASSERT_TRUE(db.add(plain(av2, "b")));
    ASSERT_TRUE(db.add(plain(bv1, "c")));

    // Ownership comes back to the caller, so the object can still be read after it has left the
    // database.
    const auto removed = db.remove(av1);
    ASSERT_NE(removed, nullptr);
    EXPECT_EQ(removed->object_identifier(), av1);
    // Removing an absent identifier yields null.
    EXPECT_EQ(db.remove(av1), nullptr);
    EXPECT_EQ(db.find_by_type(ObjectType::ANALOG_VALUE), std::vector{av2});
    // The freed name goes to a new object, instance 9, which the type list then shows after av2.
    EXPECT_TRUE(db.add(plain(ObjectIdentifier{ObjectType::ANALOG_VALUE, 9}, "a")));
    EXPECT_EQ(db.find_by_type(ObjectType::ANALOG_VALUE),
              (std::vector{av2, ObjectIdentifier{ObjectType::ANALOG_VALUE, 9}}));

    ASSERT_NE(db.remove(bv1), nullptr);
    // A type whose last object has gone and a type that was never added both give an empty list.
    EXPECT_TRUE(db.find_by_type(ObjectType::BINARY_VALUE).empty());
    EXPECT_TRUE(db.find_by_type(ObjectType::CALENDAR).empty());
    auto listed = db.list_objects();
    // Sorted first so that the comparison does not depend on the order of list_objects. The
    // results of find_by_type are compared as they come.
    std::ranges::sort(listed);
    EXPECT_EQ(listed, (std::vector{av2, ObjectIdentifier{ObjectType::ANALOG_VALUE, 9}}));
    EXPECT_EQ(std::ranges::distance(db.iter_objects()), 2);
}

TEST(ObjectDatabase, NameIndexFollowsRenames) {
    ObjectDatabase db;
    ASSERT_TRUE(db.add(plain(av1, "supply")));
    ASSERT_TRUE(db.add(plain(av2, "return")));

    // The writer's sequence: check, write, re-index.
    ASSERT_TRUE(db.check_name_available(av1, "discharge"));
    // The write goes to the object itself, so the index has to be brought up to date by the
    // separate call that follows.
    ASSERT_TRUE(db.get_mut(av1)->write_property(P::OBJECT_NAME, std::nullopt, test::text("discharge"), std::nullopt));
    db.update_name_index(av1);
    // The old name is free and the new one is taken. The name check and add must agree on that, so
    // each is tried with both names.
    EXPECT_TRUE(db.check_name_available(av2, "supply"));
    EXPECT_TRUE(test::fails_with(db.check_name_available(av2, "discharge"), object_error(ErrorCode::DUPLICATE_NAME)));
    EXPECT_TRUE(test::fails_with(db.add(plain(bv1, "discharge")), object_error(ErrorCode::DUPLICATE_NAME)));
    EXPECT_TRUE(db.add(plain(bv1, "supply")));

    // Renaming back and forth leaves exactly the current name taken.
    ASSERT_TRUE(db.get_mut(av2)->write_property(P::OBJECT_NAME, std::nullopt, test::text("r2"), std::nullopt));
    db.update_name_index(av2);
    ASSERT_TRUE(db.get_mut(av2)->write_property(P::OBJECT_NAME, std::nullopt, test::text("return"), std::nullopt));
    db.update_name_index(av2);
    // The name held in between must not linger in the index.
    EXPECT_TRUE(db.check_name_available(av1, "r2"));
    EXPECT_FALSE(db.check_name_available(av1, "return"));

    // Removing a renamed object frees its current name.
    ASSERT_NE(db.remove(av1), nullptr);
    // Analog value 5 can take "discharge" only if the index dropped the name av1 had at its
    // removal, not the one it was added with.
    EXPECT_TRUE(db.add(plain(ObjectIdentifier{ObjectType::ANALOG_VALUE, 5}, "discharge")));
    db.update_name_index(ObjectIdentifier{ObjectType::CALENDAR, 1});  // unknown: no change
    EXPECT_FALSE(db.check_name_available(bv1, "discharge"));
}

// The name index answers for the names the objects hold now, through
// additions, refused additions, renames and removals.
TEST(ObjectDatabase, FindByNameFollowsEveryChangeOfName) {
    ObjectDatabase db;
    // Returns quietly when the name is refused, so a step can ask for a held name and then check
    // that nothing moved. A failed ASSERT_TRUE leaves just the lambda, not the test, so later
    // steps still run.
    const auto rename = [&](ObjectIdentifier identifier, const char* name) {
        if (!db.check_name_available(identifier, name)) return;  // the writer's refusal
        ASSERT_TRUE(db.get_mut(identifier)->write_property(P::OBJECT_NAME, std::nullopt, test::text(name), {}));
        db.update_name_index(identifier);
    };
    using Names = std::vector<std::pair<const char*, std::optional<ObjectIdentifier>>>;
    // The steps share one database and run in order, so each builds on what the earlier ones left.
    // An empty identifier in names means that the lookup must find nothing.
    struct Step {
        const char* what;
        std::function<void()> change;
        Names names;
    };
    // av1 moves from "supply" to "discharge", bv1 takes the freed "supply", and av2 is back on
    // "return" after passing through "r2". Removing av1 frees "discharge" and a new av1 takes it
    // again, so the last step expects all three names. In the first step, "Supply" shows that
    // lookup is case-sensitive, and the empty name finds no object.
    const Step steps[] = {
        {"added", [&] { ASSERT_TRUE(db.add(plain(av1, "supply"))); ASSERT_TRUE(db.add(plain(av2, "return"))); },
         {{"supply", av1}, {"return", av2}, {"Supply", std::nullopt}, {"", std::nullopt}}},
        {"a second object of a held name refused", [&] { EXPECT_FALSE(db.add(plain(bv1, "supply"))); },
         {{"supply", av1}}},
        {"renamed", [&] { rename(av1, "discharge"); }, {{"discharge", av1}, {"supply", std::nullopt}}},
        {"the freed name taken", [&] { ASSERT_TRUE(db.add(plain(bv1, "supply"))); }, {{"supply", bv1}}},
        {"renamed to its own name", [&] { rename(av2, "return"); }, {{"return", av2}}},
        {"renamed to a held name", [&] { rename(av2, "discharge"); }, {{"discharge", av1}, {"return", av2}}},
        {"renamed and back", [&] { rename(av2, "r2"); rename(av2, "return"); },
         {{"r2", std::nullopt}, {"return", av2}}},
        {"removed after a rename", [&] { ASSERT_NE(db.remove(av1), nullptr); },
         {{"discharge", std::nullopt}, {"supply", bv1}}},
        {"created again", [&] { ASSERT_TRUE(db.add(plain(av1, "discharge"))); }, {{"discharge", av1}}},
        {"unknown object re-indexed", [&] { db.update_name_index(ObjectIdentifier{ObjectType::CALENDAR, 1}); },
         {{"discharge", av1}, {"supply", bv1}, {"return", av2}}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        for (const auto& [name, holder] : step.names) EXPECT_EQ(db.find_by_name(name), holder) << name;
    }
}

// An enrollment's source can be known in two ways: the object reports it, or it was recorded with
// the database. Removing av1 must invalidate enrollments of both kinds and leave alone the one
// that monitors av2.
TEST(ObjectDatabase, RemovingAMonitoredObjectInvalidatesItsEnrollments) {
    ObjectDatabase db;
    const ObjectIdentifier self_reporting{ObjectType::EVENT_ENROLLMENT, 1};
    const ObjectIdentifier recorded{ObjectType::EVENT_ENROLLMENT, 2};
    const ObjectIdentifier unrelated{ObjectType::EVENT_ENROLLMENT, 3};
    ASSERT_TRUE(db.add(plain(av1, "monitored")));
    ASSERT_TRUE(db.add(std::make_unique<Probe>(self_reporting, "e1", EnrollmentEvalSource{av1, P::PRESENT_VALUE, {}})));
    ASSERT_TRUE(db.add(std::make_unique<Probe>(recorded, "e2")));
    ASSERT_TRUE(db.add(std::make_unique<Probe>(unrelated, "e3", EnrollmentEvalSource{av2, P::PRESENT_VALUE, {}})));
    // This probe reports no source and drops any it is given, so the value read back must come
    // from the database's own record.
    db.set_enrollment_eval_source(recorded, EnrollmentEvalSource{av1, P::STATUS_FLAGS, 1});
    EXPECT_EQ(db.enrollment_eval_source(recorded), (EnrollmentEvalSource{av1, P::STATUS_FLAGS, 1}));

    ASSERT_NE(db.remove(av1), nullptr);
    EXPECT_TRUE(db.enrollment_eval_state_invalidated(self_reporting));
    EXPECT_TRUE(db.enrollment_eval_state_invalidated(recorded));
    EXPECT_FALSE(db.enrollment_eval_state_invalidated(unrelated));

    // A removed enrollment takes its own bookkeeping with it.
    ASSERT_NE(db.remove(recorded), nullptr);
    // Both queries still answer for an identifier that is no longer present: false for the flag
    // and nothing for the source.
    EXPECT_FALSE(db.enrollment_eval_state_invalidated(recorded));
    EXPECT_EQ(db.enrollment_eval_source(recorded), std::nullopt);

    // The flag can be cleared by an explicit call even though the monitored object is still
    // absent.
    db.set_enrollment_eval_state_invalidated(self_reporting, false);
    EXPECT_FALSE(db.enrollment_eval_state_invalidated(self_reporting));
    // Passing nullopt erases the record. The answer is then empty although the probe itself still
    // names av2, so this query gives the recorded source and not the object's own.
    db.set_enrollment_eval_source(unrelated, EnrollmentEvalSource{av2, P::PRESENT_VALUE, {}});
    db.set_enrollment_eval_source(unrelated, std::nullopt);
    EXPECT_EQ(db.enrollment_eval_source(unrelated), std::nullopt);
}

TEST(ObjectDatabase, BindsItsClocksIntoEveryObject) {
    ObjectDatabase db;
    auto early = std::make_unique<Probe>(av1, "early");
    // Still valid after the move: moving a unique_ptr hands over the object without relocating it,
    // and the database keeps it until the test ends.
    Probe* early_probe = early.get();
    ASSERT_TRUE(db.add(std::move(early)));
    EXPECT_EQ(early_probe->clock_, nullptr);
    EXPECT_EQ(db.clock_frame(), std::nullopt);

    auto clock = std::make_shared<FixedClock>();
    // Setting a clock must reach the objects already present. Those added afterwards get it on
    // add, as the late probe shows.
    db.set_clock_reader(clock);
    // The callable gives a fixed five seconds, so calling the clock found in the late probe shows
    // that it is this one.
    db.set_monotonic_clock_internal(std::make_shared<MonotonicClock>([] { return std::chrono::seconds(5); }));
    EXPECT_EQ(early_probe->clock_, clock);
    EXPECT_EQ(db.clock_frame(), clock->frame);

    auto late = std::make_unique<Probe>(av2, "late");
    Probe* late_probe = late.get();
    ASSERT_TRUE(db.add(std::move(late)));
    EXPECT_EQ(late_probe->clock_, clock);
    ASSERT_NE(late_probe->monotonic_, nullptr);
    EXPECT_EQ((*late_probe->monotonic_)(), std::chrono::seconds(5));

    // Null unbinds, and the objects must let go of their copies as well as the database.
    db.set_clock_reader(nullptr);
    db.set_monotonic_clock_internal(nullptr);
    EXPECT_EQ(db.clock_frame(), std::nullopt);
    for (Probe* probe : {early_probe, late_probe}) {
        EXPECT_EQ(probe->clock_, nullptr);
        EXPECT_EQ(probe->monotonic_, nullptr);
    }
    // A count of one means that this test holds the last reference. A copy left in the database or
    // in a probe would raise it.
    EXPECT_EQ(clock.use_count(), 1);
}

}  // namespace
}  // namespace bacnet::database_test
