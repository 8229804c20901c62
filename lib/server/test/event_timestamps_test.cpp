/*
 * Checks how event transitions get their timestamps: from the database's clock when its frame is a
 * valid local date and time, otherwise from the database's 16-bit event sequence counter. Staging
 * yields a timestamp and, without a usable clock, a reservation of the current counter value.
 * Confirming is what moves the counter on, so a transition refused in between costs no number.
 * Sampling takes a timestamp in one step, for callers that have nothing to wait for.
 */
#include "events/event_timestamps.hpp"

#include "bacnet/objects/analog.hpp"
#include "bacnet/objects/database.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bacnet::event_timestamps_test {
namespace {

// Monday 2024-06-03 12:30:15.25.
constexpr ClockFrame monday{124, 6, 3, 1, 12, 30, 15, 25, 0, false};

// Gives the same answer at each reading, so a staged timestamp and later samples can be compared
// with one expected value. A nullopt frame is a clock that is bound but has no reading.
class FixedClock final : public ClockReader {
public:
    explicit FixedClock(std::optional<ClockFrame> frame) : frame_(frame) {}
    std::optional<ClockFrame> read_clock() const override { return frame_; }

private:
    std::optional<ClockFrame> frame_;
};

ObjectDatabase database_reading(std::optional<ClockFrame> frame) {
    ObjectDatabase database;
    database.set_clock_reader(std::make_shared<FixedClock>(frame));
    return database;
}

BACnetTimeStamp sequence(std::uint16_t number) { return BACnetTimeStamp{number}; }

TEST(EventTimestamps, AValidClockGivesItsLocalDateTimeAndLeavesTheCounter) {
    ObjectDatabase database = database_reading(monday);
    const BACnetTimeStamp expected{DateTime{monday.date(), monday.time()}};

    // With a valid clock nothing is reserved, so confirming only hands back the staged timestamp,
    // and the counter is still 0 after the three samples below.
    const StagedEventTimestamp staged = stage_event_timestamp(database);
    EXPECT_EQ(staged.timestamp, expected);
    EXPECT_EQ(staged.reservation, std::nullopt);
    EXPECT_EQ(staged.clock, EventClockState{EventClockState::Valid{monday}});
    EXPECT_EQ(confirm_event_timestamp(database, staged), expected);

    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(sample_event_timestamp(database),
                  (SampledEventTimestamp{expected, {EventClockState::Valid{monday}}}));
    }
    EXPECT_EQ(database.event_sequence_counter(), 0u);
}

TEST(EventTimestamps, WithoutAUsableClockConsecutiveSequenceNumbersAreTaken) {
    // 2024-06-03 is a Monday, day 1. Day 2 is in range by itself and only contradicts the date, so
    // field ranges alone would not catch it.
    ClockFrame wrong_weekday = monday;
    wrong_weekday.day_of_week = 2;
    // 2023 is no leap year.
    const ClockFrame february_29{123, 2, 29, 3, 8, 0, 0, 0, 0, false};
    ClockFrame unspecified_year = monday;
    unspecified_year.year = Date::unspecified;

    struct Case {
        const char* what;
        std::optional<SharedClockReader> clock;  // none: no reader bound
        EventClockState seen;
    };
    const std::vector<Case> cases = {
        {"no clock bound", std::nullopt, {EventClockState::NoClock{}}},
        {"a clock without a reading", std::make_shared<FixedClock>(std::nullopt), {EventClockState::NoClock{}}},
        {"a wrong day of week", std::make_shared<FixedClock>(wrong_weekday),
         {EventClockState::InvalidFrame{wrong_weekday}}},
        {"a day not in the month", std::make_shared<FixedClock>(february_29),
         {EventClockState::InvalidFrame{february_29}}},
        {"an unspecified year", std::make_shared<FixedClock>(unspecified_year),
         {EventClockState::InvalidFrame{unspecified_year}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ObjectDatabase database;
        // An unset reader and a bound reader that returns nothing are different setups, but both
        // must be reported as NoClock.
        if (c.clock) database.set_clock_reader(*c.clock);

        const StagedEventTimestamp staged = stage_event_timestamp(database);
        // The counter holds the next number to hand out. Staging reserves 0 and leaves it there,
        // confirming moves it to 1, and the two samples take 1 and 2, which leaves 3.
        EXPECT_EQ(staged, (StagedEventTimestamp{sequence(0), 0, c.seen}));
        EXPECT_EQ(database.event_sequence_counter(), 0u) << "staging takes no number";
        EXPECT_EQ(confirm_event_timestamp(database, staged), sequence(0));
        EXPECT_EQ(sample_event_timestamp(database), (SampledEventTimestamp{sequence(1), c.seen}));
        EXPECT_EQ(sample_event_timestamp(database), (SampledEventTimestamp{sequence(2), c.seen}));
        EXPECT_EQ(database.event_sequence_counter(), 3u);
    }
}

TEST(EventTimestamps, ATransitionItsObjectRefusesDoesNotUseUpItsNumber) {
    ObjectDatabase database = database_reading(std::nullopt);
    for (std::uint32_t instance : {1u, 2u}) {
        ASSERT_TRUE(database.add(std::make_unique<AnalogInputObject>(
            *AnalogInputObject::create(instance, "AI " + std::to_string(instance)))));
    }
    // Tries to move one analog input to HIGH_LIMIT and tells whether the object accepted it. The
    // from argument is the state the caller expects the object to be in, and a mismatch makes the
    // commit fail.
    const auto commit = [&](std::uint32_t instance, EventState from, const StagedEventTimestamp& staged) {
        return database.get_mut({ObjectType::ANALOG_INPUT, instance})
            ->as<EventReporter>()
            ->commit_event_transition({std::nullopt, from, EventState::HIGH_LIMIT, staged.timestamp, false,
                                                EventTransition::ToOffnormal})
            .has_value();
    };

    // Both objects are NORMAL: a commit expecting OFFNORMAL is refused.
    const StagedEventTimestamp refused = stage_event_timestamp(database);
    // The refused timestamp is simply dropped. Without a confirm the counter stays at 0, so
    // nothing has to be handed back.
    ASSERT_FALSE(commit(1, EventState::OFFNORMAL, refused));
    EXPECT_EQ(database.event_sequence_counter(), 0u);

    // One pass over two objects: consecutive numbers, the first one the
    // number the refused transition had staged.
    std::vector<BACnetTimeStamp> stamps;
    // Stage, commit and confirm must finish for one object before the next is staged. Staging both
    // first would reserve number 0 twice.
    for (std::uint32_t instance : {1u, 2u}) {
        const StagedEventTimestamp staged = stage_event_timestamp(database);
        ASSERT_TRUE(commit(instance, EventState::NORMAL, staged));
        stamps.push_back(confirm_event_timestamp(database, staged));
    }
    EXPECT_EQ(stamps, (std::vector{sequence(0), sequence(1)}));
    EXPECT_EQ(database.event_sequence_counter(), 2u);
}

TEST(EventTimestamps, TheCounterWrapsAfter65535) {
    ObjectDatabase database;
    database.set_event_sequence_counter(65534);
    EXPECT_EQ(sample_event_timestamp(database).timestamp, sequence(65534));
    const StagedEventTimestamp staged = stage_event_timestamp(database);
    // 65535 is the largest 16-bit number and is still handed out; the confirm then wraps the
    // counter to 0.
    EXPECT_EQ(staged.reservation, 65535);
    EXPECT_EQ(confirm_event_timestamp(database, staged), sequence(65535));
    EXPECT_EQ(database.event_sequence_counter(), 0u);
    EXPECT_EQ(sample_event_timestamp(database).timestamp, sequence(0));
}

TEST(EventTimestampsDeathTest, AReservationThatMovedUnderTheLockEndsTheProcess) {
    // The threadsafe style runs the test program again for the death check instead of only
    // forking, so the child repeats this test from its start.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ObjectDatabase database;
    // Reserves 0. The sample below takes 0 too and moves the counter to 1, so the reservation no
    // longer matches at the confirm. Stage and confirm therefore belong under one database guard
    // with no other taker in between, or two events would carry the same number.
    const StagedEventTimestamp staged = stage_event_timestamp(database);
    (void)sample_event_timestamp(database);  // the number is used twice
    EXPECT_DEATH((void)confirm_event_timestamp(database, staged),
                 "event sequence reservation changed while one database guard was held");
}

}  // namespace
}  // namespace bacnet::event_timestamps_test
