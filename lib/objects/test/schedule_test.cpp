/*
 * Checks how a schedule picks the value in force at a given moment, and how the schedule and
 * calendar objects expose that through property reads, writes and ticks. The first group calls
 * evaluate_schedule and calendar_entry_covers directly with tables of moments, dates and expected
 * results. The second group drives a ScheduleObject, where the outcome depends on call order: a
 * tick compares the evaluated value with the held one, updates it and reports the change with its
 * targets. The last test does the same for a CalendarObject's reads and writes. Small builders at
 * the top of each part keep the tables short, and encoded results are compared octet by octet.
 */
#include "bacnet/objects/schedule.hpp"

#include "bacnet/objects/application_input.hpp"
#include "object_test_support.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bacnet::schedule_test {
namespace {

using namespace test;
using P = PropertyIdentifier;
using V = PropertyValue;
using Octets = std::vector<std::uint8_t>;

// Weekday indexes into WeeklySchedule count from 0 for Monday, while the day-of-week field of a
// Date counts from 1. Christmas 2024 is therefore weekday 3 in its Date but index 2 here, and
// mixing the two shifts a test by one day.
constexpr std::uint8_t monday = 0;
constexpr std::uint8_t tuesday = 1;
constexpr std::uint8_t wednesday = 2;
// The octet for "unspecified" in a date, time or week-n-day field. In dates it matches whatever
// stands there; in the hour of an entry it keeps the entry from becoming due.
constexpr std::uint8_t any = 255;

// The value is the raw octets of the entry. Seconds come last with a default because just one
// entry sets them, to show that they do not delay it; hundredths are fixed at 0.
BACnetTimeValue at(std::uint8_t hour, std::uint8_t minute, Octets value, std::uint8_t second = 0) {
    return {Time{hour, minute, second, 0}, std::move(value)};
}

// Evaluation results that stay raw are compared as an OctetString, whereas encoded() builds
// ApplicationData, the kind that property reads return for constructed values. The two are
// different alternatives of V, so equal octets in the wrong wrapper do not compare equal.
V octets(Octets value) { return V::OctetString{std::move(value)}; }
V encoded(Octets value) { return V::ApplicationData{std::move(value)}; }

// These three builders each fill a different alternative of the calendar entry: a single date or
// pattern, a range, or a month, week and weekday.
BACnetCalendarEntry on(Date date) { return {date}; }
BACnetCalendarEntry between(Date start, Date end) { return {BACnetDateRange{start, end}}; }
BACnetCalendarEntry week_n_day(std::uint8_t month, std::uint8_t week, std::uint8_t day) {
    return {BACnetWeekNDay{month, week, day}};
}

// A default Date has its fields unspecified, so this event covers whatever day is asked for, even
// when the instant carries no date. That leaves priority and entry times as the sole things
// deciding the result.
BACnetSpecialEvent every_day(std::uint8_t priority, std::vector<BACnetTimeValue> entries) {
    return {on(Date{}), std::move(entries), priority};
}

// Dates are years since 1900 with their real day of week.
constexpr Date christmas_2024{124, 12, 25, 3};
// The day after, a Thursday. It serves as the near miss for entries that should match Christmas
// alone.
constexpr Date boxing_day_2024{124, 12, 26, 4};

// The weekday is passed separately from the optional date and is not derived from it here, so
// callers must keep the two in agreement: index 2 goes with a Date whose last field is 3. Leaving
// the date out tests evaluation when just the weekday and time are known.
ScheduleInstant instant(std::uint8_t weekday, std::uint8_t hour, std::uint8_t minute,
                        std::optional<Date> date = std::nullopt) {
    return {weekday, hour, minute, date};
}

// A Real, while due entries come back as octets, so a result that fell through to the default
// cannot be confused with one taken from an entry.
const V fallback = V::Real{-1.0F};

TEST(ScheduleEvaluation, WeeklyScheduleTakesTheLastDueEntryOfTheDay) {
    WeeklySchedule weekly{};
    // The last entry is set at 18:30:59, yet the table expects it at 18:30, because due times are
    // compared by hour and minute.
    weekly[monday] = {at(8, 0, {1}), at(12, 0, {2}), at(18, 30, {3}, 59)};
    // Entries are taken in list order, not sorted: a later entry with an
    // earlier time still wins once it is due.
    weekly[tuesday] = {at(12, 0, {4}), at(8, 0, {5}), at(any, 0, {6})};

    // One moment and the value expected to be in force then; the name identifies the row when an
    // expectation fails.
    struct Case {
        const char* name;
        ScheduleInstant at;
        V expected;
    };
    // At 13:00 on Tuesday the entries for 12:00 and 8:00 are both due, and {5} wins because it
    // stands later in the list. At 8:00 the 12:00 entry is not yet due, so {5} wins again. Weekday
    // 7 lies past the last index, 6, and must yield the default instead of reading outside the
    // week.
    const Case cases[] = {
        {"before the first entry", instant(monday, 7, 59), fallback},
        {"first entry at its minute", instant(monday, 8, 0), octets({1})},
        {"a minute before the next", instant(monday, 11, 59), octets({1})},
        {"second entry at its minute", instant(monday, 12, 0), octets({2})},
        {"seconds take no part", instant(monday, 18, 30), octets({3})},
        {"last entry holds to midnight", instant(monday, 23, 59), octets({3})},
        {"midnight starts the next day afresh", instant(tuesday, 0, 0), fallback},
        {"list order wins over time order", instant(tuesday, 13, 0), octets({5})},
        {"only the earlier listed entry due", instant(tuesday, 8, 0), octets({5})},
        {"an unspecified hour is never due", instant(tuesday, 23, 59), octets({5})},
        {"a day without entries", instant(wednesday, 12, 0), fallback},
        {"no day of the week", instant(7, 12, 0), fallback},
    };
    // No exceptions are passed, so the weekly list and the default are the only sources of a
    // result.
    for (const auto& c : cases) {
        EXPECT_EQ(evaluate_schedule(weekly, {}, fallback, c.at), c.expected) << c.name;
    }
}

TEST(ScheduleEvaluation, ExceptionsWinByPriorityThenByOrder) {
    WeeklySchedule weekly{};
    // Already due at the noon instant used below, so {9} appears exactly when no exception
    // supplies a value.
    weekly[monday] = {at(11, 0, {9})};

    struct Case {
        const char* name;
        std::vector<BACnetSpecialEvent> events;
        V expected;
    };
    // Priority is compared between events, and time only within one. In the second row both events
    // have priority 3, so the first gives {1} at 12:00 even though the other has a later due entry
    // at 10:00. In the third row the priority 1 event starts at 13:00, so it has nothing due and
    // the priority 9 event supplies {2} instead.
    const Case cases[] = {
        {"lower number wins though later", {every_day(5, {at(9, 0, {5})}), every_day(3, {at(9, 0, {3})})},
         octets({3})},
        {"equal priority: the first wins", {every_day(3, {at(9, 0, {1})}), every_day(3, {at(10, 0, {2})})},
         octets({1})},
        {"an event without a due entry drops out", {every_day(1, {at(13, 0, {1})}), every_day(9, {at(0, 0, {2})})},
         octets({2})},
        {"the last due entry of the event", {every_day(4, {at(6, 0, {1}), at(10, 0, {2}), at(14, 0, {3})})},
         octets({2})},
        {"an early exception beats a later weekly entry", {every_day(16, {at(0, 0, {7})})}, octets({7})},
        {"no due exception falls back to the week", {every_day(1, {at(12, 1, {7})})}, octets({9})},
    };
    // The instant has no date and no calendar lookup is given; the events here cover every day, so
    // neither is needed.
    for (const auto& c : cases) {
        EXPECT_EQ(evaluate_schedule(weekly, c.events, fallback, instant(monday, 12, 0)), c.expected) << c.name;
    }
}

TEST(ScheduleEvaluation, CalendarEntriesMatchDatesAndPatterns) {
    // One entry tested against one full date, apart from any schedule.
    struct Case {
        const char* name;
        BACnetCalendarEntry entry;
        Date date;
        bool covers;
    };
    // Special field values are tried on both sides of their boundary. Month 13 means odd months
    // and 14 even ones; day 32 is the last day of the month, 33 odd days and 34 even days. Day 32
    // in February matches the 29th in 2024 but the 28th in 2023, so the year matters. Week 4 spans
    // days 22 to 28, which takes in 28 November but not the 21st. In December, week 6 spans days
    // 25 to 31 and week 7 days 18 to 24.
    const Case cases[] = {
        {"the one date", on(christmas_2024), christmas_2024, true},
        {"the next day", on(christmas_2024), boxing_day_2024, false},
        {"the same day a year later", on(christmas_2024), Date{125, 12, 25, 4}, false},
        {"any year", on(Date{any, 12, 25, any}), Date{125, 12, 25, 4}, true},
        {"every day", on(Date{}), boxing_day_2024, true},
        {"every Wednesday", on(Date{any, any, any, 3}), christmas_2024, true},
        {"every Wednesday, on a Thursday", on(Date{any, any, any, 3}), boxing_day_2024, false},
        {"odd months", on(Date{any, 13, 1, any}), Date{124, 11, 1, 5}, true},
        {"odd months, in December", on(Date{any, 13, 1, any}), Date{124, 12, 1, 7}, false},
        {"even months", on(Date{any, 14, any, any}), christmas_2024, true},
        {"last day, leap February", on(Date{any, 2, 32, any}), Date{124, 2, 29, 4}, true},
        {"last day, not yet", on(Date{any, 2, 32, any}), Date{124, 2, 28, 3}, false},
        {"last day, common February", on(Date{any, 2, 32, any}), Date{123, 2, 28, 2}, true},
        {"odd days", on(Date{any, any, 33, any}), christmas_2024, true},
        {"even days", on(Date{any, any, 34, any}), christmas_2024, false},
        {"range, inside across the year", between({124, 12, 20, any}, {125, 1, 5, any}), Date{124, 12, 31, 2},
         true},
        {"range, first day", between({124, 12, 20, any}, {125, 1, 5, any}), Date{124, 12, 20, 5}, true},
        {"range, last day", between({124, 12, 20, any}, {125, 1, 5, any}), Date{125, 1, 5, 7}, true},
        {"range, the day after", between({124, 12, 20, any}, {125, 1, 5, any}), Date{125, 1, 6, 1}, false},
        {"range, open start", between(Date{}, {124, 12, 25, any}), Date{100, 1, 1, 1}, true},
        {"range, open end", between({124, 12, 26, any}, Date{}), christmas_2024, false},
        {"range, pattern end covers nothing", between({124, 12, 1, any}, {any, 12, 31, any}), christmas_2024,
         false},
        {"fourth Thursday of November", week_n_day(11, 4, 4), Date{124, 11, 28, 4}, true},
        {"fourth Thursday, a week late", week_n_day(11, 4, 4), Date{124, 11, 21, 4}, false},
        {"last seven days", week_n_day(any, 6, any), christmas_2024, true},
        {"last seven days, not yet", week_n_day(any, 6, any), Date{124, 12, 24, 2}, false},
        {"the week before the last", week_n_day(any, 7, any), Date{124, 12, 24, 2}, true},
        {"the week before the last, in the last", week_n_day(any, 7, any), christmas_2024, false},
        {"every Monday", week_n_day(any, any, 1), Date{124, 12, 23, 1}, true},
        {"every Monday, on a Wednesday", week_n_day(any, any, 1), christmas_2024, false},
    };
    // Ranges include both end dates. A wholly unspecified end leaves that side open, but an end
    // with just the year unspecified is no usable bound, and such a range covers nothing.
    for (const auto& c : cases) {
        EXPECT_EQ(calendar_entry_covers(c.entry, c.date), c.covers) << c.name;
    }
}

// An exception meant for one date must not run on every other day, with or
// without the date being known.
TEST(ScheduleEvaluation, ExceptionsApplyOnlyOnTheDaysTheirPeriodCovers) {
    WeeklySchedule weekly{};
    // The same 8:00 value is set on Wednesday and, by the next line, on Thursday. Getting {1} at
    // 9:00 on either day thus shows that the exception stood aside.
    weekly[wednesday] = {at(8, 0, {1})};
    weekly[3] = {at(8, 0, {1})};
    // The exception is due from midnight with the top priority used here, so whether its period
    // covers the day is all that can keep it from winning.
    const std::vector<BACnetSpecialEvent> holiday = {{on(christmas_2024), {at(0, 0, {0})}, 1}};
    const std::vector<BACnetSpecialEvent> wednesdays = {{on(Date{any, any, any, 3}), {at(0, 0, {3})}, 1}};

    // The octet 0x00 is by itself the encoding of Null, yet the result expected is the octet
    // string. evaluate_schedule hands back the entry's octets undecoded; decoding shows up in the
    // Present_Value of the object.
    EXPECT_EQ(evaluate_schedule(weekly, holiday, fallback, instant(wednesday, 9, 0, christmas_2024)), octets({0}));
    EXPECT_EQ(evaluate_schedule(weekly, holiday, fallback, instant(3, 9, 0, boxing_day_2024)), octets({1}));
    // Without a date a specific date cannot be confirmed, so the exception does not apply and the
    // weekly value stands, even though the weekday would fit.
    EXPECT_EQ(evaluate_schedule(weekly, holiday, fallback, instant(wednesday, 9, 0)), octets({1}));
    // A pattern that needs only the day of week works without a date.
    EXPECT_EQ(evaluate_schedule(weekly, wednesdays, fallback, instant(wednesday, 9, 0)), octets({3}));
    // Index 3 is Thursday, day 4 in a Date, so the Wednesday pattern with day 3 must not match. A
    // missing conversion between the two numberings would make this line and the one before it
    // fail.
    EXPECT_EQ(evaluate_schedule(weekly, wednesdays, fallback, instant(3, 9, 0)), octets({1}));
}

TEST(ScheduleEvaluation, CalendarReferencesFollowTheLookup) {
    const ObjectIdentifier holidays(ObjectType::CALENDAR, 1);
    const ObjectIdentifier vacations(ObjectType::CALENDAR, 2);
    // Deliberately left out of the active map, so that the lookup has a calendar it cannot answer
    // for.
    const ObjectIdentifier missing(ObjectType::CALENDAR, 3);
    WeeklySchedule weekly{};
    weekly[monday] = {at(8, 0, {1})};
    const std::map<ObjectIdentifier, bool> active = {{holidays, true}, {vacations, false}};
    // Three answers are possible: true, false, or no value for an unknown calendar. The lambda
    // holds the map by reference, so the map must outlive the calls that use it.
    const CalendarLookup lookup = [&](const ObjectIdentifier& calendar) -> std::optional<bool> {
        const auto found = active.find(calendar);
        return found == active.end() ? std::nullopt : std::optional<bool>(found->second);
    };
    // The period of the event is a calendar reference instead of an entry. Its value {7} is due
    // from midnight, so it wins whenever the calendar counts as active.
    const auto referring_to = [](ObjectIdentifier calendar) {
        return std::vector<BACnetSpecialEvent>{{calendar, {at(0, 0, {7})}, 1}};
    };

    // Monday at 9:00, when the weekly {1} is due and marks the cases in which the exception is
    // skipped.
    const auto now = instant(monday, 9, 0);
    EXPECT_EQ(evaluate_schedule(weekly, referring_to(holidays), fallback, now, lookup), octets({7}));
    EXPECT_EQ(evaluate_schedule(weekly, referring_to(vacations), fallback, now, lookup), octets({1}));
    // An unknown calendar is treated like an inactive one: the exception drops out and evaluation
    // goes on to the week.
    EXPECT_EQ(evaluate_schedule(weekly, referring_to(missing), fallback, now, lookup), octets({1}));
    // With no lookup at all a reference cannot be resolved, which again leaves the weekly value,
    // even for a calendar that the map calls active.
    EXPECT_EQ(evaluate_schedule(weekly, referring_to(holidays), fallback, now), octets({1}));

    // A Calendar object answers the lookup from its date list.
    auto calendar = CalendarObject::create(1, "holidays", {on(christmas_2024), week_n_day(1, 1, 1)});
    ASSERT_TRUE(calendar);
    EXPECT_TRUE(calendar->covers(christmas_2024));
    // The second entry of the date list matches here: 6 January 2025 is a Monday within days 1 to
    // 7 of the month. One matching entry is enough for the calendar to cover a date.
    EXPECT_TRUE(calendar->covers(Date{125, 1, 6, 1}));
    EXPECT_FALSE(calendar->covers(boxing_day_2024));
}

// ---------------------------------------------------------------------------
// The Schedule object

const ObjectIdentifier lamp(ObjectType::BINARY_VALUE, 4);
// The object identifiers appear below in encoded form, with the type in the top 10 bits and the
// instance in the low 22. Analog value is type 2, so instance 9 becomes 00 80 00 09.
const ObjectIdentifier fan(ObjectType::ANALOG_VALUE, 9);

// Monday changes at 8:00 and 12:00, the other days are empty. One reference has an array index and
// the other none, so that both encodings of a reference can be checked.
ScheduleContents office_hours() {
    ScheduleContents contents;
    contents.weekly_schedule[monday] = {at(8, 0, {1}), at(12, 0, {2})};
    contents.references = {{lamp, P::PRESENT_VALUE, std::nullopt}, {fan, P::PRESENT_VALUE, 3}};
    return contents;
}

// The default value is Null unless given, and a new object holds its default as Present_Value
// until a tick changes it. Arguments are taken by value and moved in, so callers can hand over
// contents they have edited.
ScheduleObject make_schedule(ScheduleContents contents = {}, V schedule_default = V::Null{}) {
    auto schedule = ScheduleObject::create(7, "office", std::move(schedule_default), std::move(contents));
    EXPECT_TRUE(schedule);
    return std::move(*schedule);
}

// The value comes before the index here, the reverse of write_property, so that the usual call
// without index or priority stays short.
Result<void> write(BACnetObject& object, P property, V value, BACnetObject::ArrayIndex index = std::nullopt,
                   BACnetObject::Priority priority = std::nullopt) {
    return object.write_property(property, index, std::move(value), priority);
}

V boolean(bool value) { return V::Boolean{value}; }

TEST(ScheduleObject, TicksReportEachChangeOnceWithTheTargets) {
    auto schedule = make_schedule(office_hours());
    // The targets of a tick are compared by object and property. The array index 3 of the fan
    // reference is not part of what is expected here; it is checked where the reference list is
    // read.
    const std::vector<ScheduleTarget> targets = {{lamp, P::PRESENT_VALUE}, {fan, P::PRESENT_VALUE}};

    EXPECT_EQ(schedule.tick_schedule(monday, 7, 59), std::nullopt);  // still the default, Null
    // The evaluated value differs from the held Null, so the tick stores it and reports it
    // together with both targets. At 11:59 the same {1} is in force, and nothing is reported.
    EXPECT_EQ(schedule.tick_schedule(monday, 8, 0), (ScheduleTick{octets({1}), targets}));
    EXPECT_EQ(schedule.tick_schedule(monday, 11, 59), std::nullopt);
    EXPECT_EQ(schedule.read_property(P::PRESENT_VALUE, {}), octets({1}));
    EXPECT_EQ(schedule.tick_schedule(monday, 12, 0), (ScheduleTick{octets({2}), targets}));

    // A new default shows at the next tick that falls back on it, once.
    ASSERT_TRUE(write(schedule, P::SCHEDULE_DEFAULT, V::Real{21.5F}));
    // Writing the default does not evaluate the schedule: {2} from noon is still held until the
    // next tick.
    EXPECT_EQ(schedule.read_property(P::PRESENT_VALUE, {}), octets({2}));
    // Tuesday has no entries, so evaluation falls to the new default, which differs from the held
    // {2}. One minute later the two are equal and the tick stays silent.
    EXPECT_EQ(schedule.tick_schedule(tuesday, 0, 0), (ScheduleTick{V::Real{21.5F}, targets}));
    EXPECT_EQ(schedule.tick_schedule(tuesday, 0, 1), std::nullopt);
}

// Present_Value shows the value an entry encodes, as a peer reading it
// expects; octets that encode no single value stay octets.
TEST(ScheduleObject, PresentValueIsTheValueTheEntryEncodes) {
    ScheduleContents contents = office_hours();
    // 0x44 tags a Real of four octets, and 41 AC 00 00 is 21.5. 0x91 tags an Enumerated of one
    // octet, here 1. The third entry has a stray tag after a complete value, and the fourth
    // announces one octet of Unsigned that does not follow, so neither decodes to a single value.
    contents.weekly_schedule[monday] = {at(8, 0, {0x44, 0x41, 0xAC, 0x00, 0x00}), at(12, 0, {0x91, 0x01}),
                                        at(13, 0, {0x91, 0x01, 0x91}), at(14, 0, {0x21})};
    auto schedule = make_schedule(std::move(contents), V::Real{15.0F});
    // The assertion needs a reported change, and the read that follows depends on it:
    // Present_Value moves with the tick, not with the read.
    ASSERT_TRUE(schedule.tick_schedule(monday, 8, 0));
    EXPECT_EQ(schedule.read_property(P::PRESENT_VALUE, {}), V::Real{21.5F});
    ASSERT_TRUE(schedule.tick_schedule(monday, 12, 0));
    EXPECT_EQ(schedule.read_property(P::PRESENT_VALUE, {}), V::Enumerated{1});
    ASSERT_TRUE(schedule.tick_schedule(monday, 13, 0));
    EXPECT_EQ(schedule.read_property(P::PRESENT_VALUE, {}), octets({0x91, 0x01, 0x91}));
    ASSERT_TRUE(schedule.tick_schedule(monday, 14, 0));
    EXPECT_EQ(schedule.read_property(P::PRESENT_VALUE, {}), octets({0x21}));
}

TEST(ScheduleObject, TicksChangeNothingOutOfServiceOrWithoutReferences) {
    auto contents = office_hours();
    // Without references there is nothing to write to, and the tick leaves Present_Value alone
    // although the 8:00 entry is due.
    contents.references.clear();
    auto unbound = make_schedule(std::move(contents));
    EXPECT_EQ(unbound.tick_schedule(monday, 9, 0), std::nullopt);
    EXPECT_EQ(unbound.read_property(P::PRESENT_VALUE, {}), V(V::Null{}));

    auto schedule = make_schedule(office_hours());
    // Taken out of service before the first tick, so the held value is still the Null default and
    // can be told apart from the {1} due at 9:00.
    ASSERT_TRUE(write(schedule, P::OUT_OF_SERVICE, boolean(true)));
    EXPECT_EQ(schedule.tick_schedule(monday, 9, 0), std::nullopt);
    EXPECT_EQ(schedule.evaluate(monday, 9, 0), V(V::Null{}));  // the held value
    EXPECT_EQ(schedule.read_property(P::PRESENT_VALUE, {}), V(V::Null{}));

    ASSERT_TRUE(write(schedule, P::OUT_OF_SERVICE, boolean(false)));
    // The change missed while out of service is reported by the first tick afterwards. Reading
    // through the arrow relies on that tick returning a value.
    EXPECT_EQ(schedule.tick_schedule(monday, 9, 0)->value, octets({1}));
}

TEST(ScheduleObject, TicksWithADateSkipExceptionsOfOtherDays) {
    auto contents = office_hours();
    contents.weekly_schedule[wednesday] = {at(8, 0, {1})};
    // Valid for one date, with an entry due from midnight, so on that day it overrides the weekly
    // {1} at 9:00.
    contents.exception_schedule = {{on(christmas_2024), {at(0, 0, {9})}, 1}};
    auto schedule = make_schedule(std::move(contents));

    EXPECT_EQ(schedule.tick_schedule(instant(wednesday, 9, 0, christmas_2024))->value, octets({9}));
    EXPECT_EQ(schedule.tick_schedule(instant(wednesday, 9, 0, Date{125, 1, 1, 3}))->value, octets({1}));
    // With no date the exception cannot apply, so evaluation gives {1}. That is what the previous
    // tick left behind, hence no report.
    EXPECT_EQ(schedule.tick_schedule(wednesday, 9, 0), std::nullopt);
}

TEST(ScheduleObject, Reads) {
    ScheduleContents contents = office_hours();
    contents.exception_schedule = {{on(christmas_2024), {at(6, 0, {5})}, 3}};
    contents.effective_period = BACnetDateRange{{124, 1, 1, 1}, {124, 12, 31, 2}};
    auto schedule = make_schedule(std::move(contents), V::Unsigned{0});

    EXPECT_EQ(schedule.object_identifier(), ObjectIdentifier(ObjectType::SCHEDULE, 7));
    // 17 is the object type number of a schedule.
    EXPECT_EQ(schedule.read_property(P::OBJECT_TYPE, {}), enumerated(17));
    EXPECT_EQ(schedule.read_property(P::PRESENT_VALUE, {}), unsigned_value(0));
    EXPECT_EQ(schedule.read_property(P::DESCRIPTION, {}), text(""));
    // Each day is its [0] list of Time and value octets, an empty day the
    // two tags alone.
    const V monday_list = encoded({0x0E, 0xB4, 8, 0, 0, 0, 1, 0xB4, 12, 0, 0, 0, 2, 0x0F});
    const V weekly = schedule.read_property(P::WEEKLY_SCHEDULE, {}).value();
    ASSERT_EQ(weekly.as<V::List>()->items.size(), 7u);
    EXPECT_EQ(weekly.as<V::List>()->items[0], monday_list);
    EXPECT_EQ(weekly.as<V::List>()->items[6], encoded({0x0E, 0x0F}));
    // As with BACnet arrays in general, index 0 gives the element count and elements start at 1.
    // Index 1 is therefore Monday, element 0 of the list, 7 is Sunday, and 8 is refused.
    EXPECT_EQ(schedule.read_property(P::WEEKLY_SCHEDULE, 0), unsigned_value(7));
    EXPECT_EQ(schedule.read_property(P::WEEKLY_SCHEDULE, 1), monday_list);
    EXPECT_EQ(schedule.read_property(P::WEEKLY_SCHEDULE, 7), encoded({0x0E, 0x0F}));
    EXPECT_TRUE(fails_with(schedule.read_property(P::WEEKLY_SCHEDULE, 8), property(ErrorCode::INVALID_ARRAY_INDEX)));

    // [0] period, [2] time-values, [3] priority.
    const V event = encoded({0x0E, 0x0C, 124, 12, 25, 3, 0x0F, 0x2E, 0xB4, 6, 0, 0, 0, 5, 0x2F, 0x39, 3});
    EXPECT_EQ(schedule.read_property(P::EXCEPTION_SCHEDULE, {}), V(V::List{{event}}));
    EXPECT_EQ(schedule.read_property(P::EXCEPTION_SCHEDULE, 0), unsigned_value(1));
    EXPECT_EQ(schedule.read_property(P::EXCEPTION_SCHEDULE, 1), event);
    EXPECT_TRUE(
        fails_with(schedule.read_property(P::EXCEPTION_SCHEDULE, 2), property(ErrorCode::INVALID_ARRAY_INDEX)));

    // Two application-tagged dates.
    EXPECT_EQ(schedule.read_property(P::EFFECTIVE_PERIOD, {}),
              encoded({0xA4, 124, 1, 1, 1, 0xA4, 124, 12, 31, 2}));
    // Each a device object property reference without a device: [0] object,
    // [1] property, [2] the array index when there is one.
    EXPECT_EQ(schedule.read_property(P::LIST_OF_OBJECT_PROPERTY_REFERENCES, 5),
              V(V::List{{encoded({0x0C, 0x01, 0x40, 0x00, 0x04, 0x19, 0x55}),
                         encoded({0x0C, 0x00, 0x80, 0x00, 0x09, 0x19, 0x55, 0x29, 0x03})}}));
    EXPECT_EQ(schedule.read_property(P::EVENT_STATE, {}), enumerated(0));
    EXPECT_EQ(schedule.read_property(P::RELIABILITY, {}), enumerated(0));
    // The property is no array, and the index given makes no difference to the read; the reference
    // list above is read with index 5 in the same way.
    EXPECT_EQ(schedule.read_property(P::OUT_OF_SERVICE, 3), boolean(false));
    EXPECT_EQ(schedule.read_property(P::PRIORITY_FOR_WRITING, {}), unsigned_value(16));
    EXPECT_EQ(schedule.read_property(P::STATUS_FLAGS, {}), V(V::BitString{4, {0x00}}));
    // Reading a property the schedule lacks reports it as unknown, whereas writing the same
    // property is answered with write access denied.
    EXPECT_TRUE(fails_with(schedule.read_property(P::UNITS, {}), property(ErrorCode::UNKNOWN_PROPERTY)));

    const std::vector<PropertyIdentifier> listed = {
        P::OBJECT_IDENTIFIER, P::OBJECT_NAME,        P::DESCRIPTION,
        P::OBJECT_TYPE,       P::PRESENT_VALUE,      P::SCHEDULE_DEFAULT,
        P::WEEKLY_SCHEDULE,   P::EXCEPTION_SCHEDULE, P::EFFECTIVE_PERIOD,
        P::LIST_OF_OBJECT_PROPERTY_REFERENCES,       P::PRIORITY_FOR_WRITING,
        P::STATUS_FLAGS,      P::EVENT_STATE,        P::RELIABILITY,
        P::OUT_OF_SERVICE};
    EXPECT_EQ(schedule.property_list(), listed);
    // Property_List leaves out the object's identifier, name and type, so index 0 counts 12 of the
    // 15 properties listed. Adding a property to the object changes both this count and the list
    // above.
    EXPECT_EQ(schedule.read_property(P::PROPERTY_LIST, 0), unsigned_value(listed.size() - 3));

    // Built without contents, to show what empty or unset parts read as.
    const auto fresh = make_schedule();
    // No period of its own: every day, both dates unspecified.
    EXPECT_EQ(fresh.read_property(P::EFFECTIVE_PERIOD, {}),
              encoded({0xA4, any, any, any, any, 0xA4, any, any, any, any}));
    EXPECT_EQ(fresh.read_property(P::EXCEPTION_SCHEDULE, 0), unsigned_value(0));
    // An empty array still answers index 0 with a count of 0, but index 1 is already out of range.
    EXPECT_TRUE(fails_with(fresh.read_property(P::EXCEPTION_SCHEDULE, 1), property(ErrorCode::INVALID_ARRAY_INDEX)));
    EXPECT_EQ(fresh.read_property(P::LIST_OF_OBJECT_PROPERTY_REFERENCES, {}), V(V::List{}));

    // Creation reports failure for an instance number past the maximum instead of producing an
    // object.
    EXPECT_FALSE(ScheduleObject::create(ObjectIdentifier::max_instance + 1, "s", V::Null{}));
}

TEST(ScheduleObject, ExceptionScheduleShowsEachKindOfPeriod) {
    // The period holds either a calendar entry or a reference, and shown is the octets that should
    // open the encoded event.
    struct Case {
        const char* name;
        std::variant<BACnetCalendarEntry, ObjectIdentifier> period;
        Octets shown;
    };
    // A calendar entry is enclosed in 0x0E and 0x0F, with its own choice tag inside: 0x0C for a
    // date, 0x1E to 0x1F around a range, 0x2B for the three octets of a week-n-day. A calendar
    // reference has no such enclosure and is written directly as 0x1C, context tag 1, plus the
    // four identifier octets.
    const Case cases[] = {
        {"date pattern", on(Date{any, 12, 25, any}), {0x0E, 0x0C, any, 12, 25, any, 0x0F}},
        {"date range",
         between(christmas_2024, boxing_day_2024),
         {0x0E, 0x1E, 0xA4, 124, 12, 25, 3, 0xA4, 124, 12, 26, 4, 0x1F, 0x0F}},
        {"week-n-day", week_n_day(13, 6, 5), {0x0E, 0x2B, 13, 6, 5, 0x0F}},
        {"calendar", ObjectIdentifier(ObjectType::CALENDAR, 3), {0x1C, 0x01, 0x80, 0x00, 0x03}},
    };
    for (const auto& c : cases) {
        ScheduleContents contents;
        // No time-values and a value whose octets are held verbatim.
        contents.exception_schedule = {{c.period, {}, 16}, {c.period, {at(0, 0, {0x21, 0x07})}, 1}};
        const auto schedule = make_schedule(std::move(contents));
        Octets first = c.shown;
        // An event without entries still writes the opening and closing tags of its list, followed
        // by its priority of 16.
        first.insert(first.end(), {0x2E, 0x2F, 0x39, 16});
        Octets second = c.shown;
        // The value octets 0x21 0x07 follow the time with no extra tag or length, since they
        // already are an encoded Unsigned 7.
        second.insert(second.end(), {0x2E, 0xB4, 0, 0, 0, 0, 0x21, 0x07, 0x2F, 0x39, 1});
        EXPECT_EQ(schedule.read_property(P::EXCEPTION_SCHEDULE, {}), V(V::List{{encoded(first), encoded(second)}}))
            << c.name;
    }
    // A Calendar identifier beyond the instance range fails the read, whole
    // or by index; the other event still reads.
    ScheduleContents contents;
    // An instance number has 22 bits, so 4194304, which is 2 to the power 22, is the first that
    // cannot be encoded. It is put second so that index 1 can show that a good event is
    // unaffected.
    contents.exception_schedule = {every_day(1, {}), {ObjectIdentifier{ObjectType::CALENDAR, 4194304}, {}, 2}};
    const auto schedule = make_schedule(std::move(contents));
    EXPECT_FALSE(schedule.read_property(P::EXCEPTION_SCHEDULE, {}));
    EXPECT_FALSE(schedule.read_property(P::EXCEPTION_SCHEDULE, 2));
    EXPECT_TRUE(schedule.read_property(P::EXCEPTION_SCHEDULE, 1));
}

TEST(ScheduleObject, WritesAreRefusedWithTheirCodesAndChangeNothing) {
    // One refused write: the service state to set up first, the write itself and the error code it
    // must return.
    struct Case {
        const char* name;
        bool out_of_service;
        P property;
        V value;
        BACnetObject::Priority priority;
        ErrorCode code;
    };
    // The rows also fix which check answers. Reliability is denied in service even with an
    // acceptable value such as 12, and only out of service do type and range come into play.
    // Present_Value stays denied out of service too. For Schedule_Default the priority must lie
    // within 1 to 16, so 0 and 17 are the nearest values refused.
    const Case cases[] = {
        {"present value", false, P::PRESENT_VALUE, octets({1}), std::nullopt, ErrorCode::WRITE_ACCESS_DENIED},
        {"present value, out of service", true, P::PRESENT_VALUE, V::Null{}, std::nullopt,
         ErrorCode::WRITE_ACCESS_DENIED},
        {"weekly schedule", false, P::WEEKLY_SCHEDULE, V::List{}, std::nullopt, ErrorCode::WRITE_ACCESS_DENIED},
        {"exception schedule", false, P::EXCEPTION_SCHEDULE, V::List{}, std::nullopt,
         ErrorCode::WRITE_ACCESS_DENIED},
        {"references", false, P::LIST_OF_OBJECT_PROPERTY_REFERENCES, V::List{}, std::nullopt,
         ErrorCode::WRITE_ACCESS_DENIED},
        {"object name", false, P::OBJECT_NAME, text("x"), std::nullopt, ErrorCode::WRITE_ACCESS_DENIED},
        {"priority for writing", false, P::PRIORITY_FOR_WRITING, unsigned_value(8), std::nullopt,
         ErrorCode::WRITE_ACCESS_DENIED},
        {"unknown property", false, P::UNITS, enumerated(62), std::nullopt, ErrorCode::WRITE_ACCESS_DENIED},
        {"description, not text", false, P::DESCRIPTION, unsigned_value(1), std::nullopt,
         ErrorCode::INVALID_DATA_TYPE},
        {"out of service, not Boolean", false, P::OUT_OF_SERVICE, enumerated(1), std::nullopt,
         ErrorCode::INVALID_DATA_TYPE},
        {"reliability in service", false, P::RELIABILITY, enumerated(12), std::nullopt,
         ErrorCode::WRITE_ACCESS_DENIED},
        {"reliability, not Enumerated", true, P::RELIABILITY, unsigned_value(12), std::nullopt,
         ErrorCode::INVALID_DATA_TYPE},
        {"reliability 11", true, P::RELIABILITY, enumerated(11), std::nullopt, ErrorCode::VALUE_OUT_OF_RANGE},
        {"reliability 26", true, P::RELIABILITY, enumerated(26), std::nullopt, ErrorCode::VALUE_OUT_OF_RANGE},
        {"reliability 65536", true, P::RELIABILITY, enumerated(65536), std::nullopt, ErrorCode::VALUE_OUT_OF_RANGE},
        {"schedule default at priority 0", false, P::SCHEDULE_DEFAULT, V::Real{1.0F}, 0,
         ErrorCode::VALUE_OUT_OF_RANGE},
        {"schedule default at priority 17", false, P::SCHEDULE_DEFAULT, V::Real{1.0F}, 17,
         ErrorCode::VALUE_OUT_OF_RANGE},
    };
    for (const auto& c : cases) {
        // A fresh object per row, so that no row depends on what an earlier one did.
        auto schedule = make_schedule(office_hours());
        if (c.out_of_service) {
            ASSERT_TRUE(write(schedule, P::OUT_OF_SERVICE, boolean(true)));
        }
        const auto before = [&](P property) { return schedule.read_property(property, {}); };
        // Whole results are captured, not values, so the row with an unknown property works as
        // well: its reads fail before and after, and the two failures compare equal.
        const auto value_before = before(c.property);
        const auto default_before = before(P::SCHEDULE_DEFAULT);
        EXPECT_TRUE(fails_with(write(schedule, c.property, c.value, std::nullopt, c.priority), property(c.code)))
            << c.name;
        EXPECT_EQ(before(c.property), value_before) << c.name;
        // Schedule_Default and Out_Of_Service are checked in every row, to catch a refused write
        // that spills over into another property.
        EXPECT_EQ(before(P::SCHEDULE_DEFAULT), default_before) << c.name;
        EXPECT_EQ(before(P::OUT_OF_SERVICE), boolean(c.out_of_service)) << c.name;
    }
}

TEST(ScheduleObject, AcceptedWrites) {
    auto schedule = make_schedule(office_hours());
    EXPECT_TRUE(schedule.is_writable_property(P::SCHEDULE_DEFAULT));
    // Reliability counts as writable even while the object is in service, although such a write is
    // then denied; the query describes the property, not the current state.
    EXPECT_TRUE(schedule.is_writable_property(P::RELIABILITY));
    EXPECT_FALSE(schedule.is_writable_property(P::PRESENT_VALUE));
    EXPECT_FALSE(schedule.is_writable_property(P::OBJECT_NAME));

    // Schedule_Default takes any kind, an index or a priority making no
    // difference; Present_Value waits for the next tick.
    for (const V& value : {V(V::Real{20.0F}), V(text("on")), V(V::List{{enumerated(1)}}), V(V::Null{})}) {
        // Index 2 and priority 9 are accepted and ignored, and each value is read back exactly as
        // written, including a list.
        ASSERT_TRUE(write(schedule, P::SCHEDULE_DEFAULT, value, 2, 9));
        EXPECT_EQ(schedule.read_property(P::SCHEDULE_DEFAULT, {}), value);
    }
    EXPECT_EQ(schedule.read_property(P::PRESENT_VALUE, {}), V(V::Null{}));
    ASSERT_TRUE(write(schedule, P::DESCRIPTION, text("lobby lights")));
    EXPECT_EQ(schedule.read_property(P::DESCRIPTION, {}), text("lobby lights"));
}

TEST(ScheduleObject, OutOfServiceSavesAndRestoresReliability) {
    auto schedule = make_schedule();
    const auto reliability = [&] { return schedule.read_property(P::RELIABILITY, {}); };

    // Set through the internal call, which works in service. This 64 is the value that must
    // survive the out-of-service period.
    ASSERT_TRUE(schedule.update_reliability(Reliability{64}));
    ASSERT_TRUE(write(schedule, P::OUT_OF_SERVICE, boolean(true)));
    // While out of service, reliability belongs to whoever writes the property, so the internal
    // update is refused and cannot overwrite a simulated value.
    EXPECT_TRUE(fails_with(schedule.update_reliability(Reliability{7}),
                           property(ErrorCode::WRITE_ACCESS_DENIED)));
    ASSERT_TRUE(write(schedule, P::RELIABILITY, enumerated(12)));
    // If a repeated write of true saved again, the simulated 12 would replace the stored 64, and
    // the return to service would restore the wrong value.
    ASSERT_TRUE(write(schedule, P::OUT_OF_SERVICE, boolean(true)));  // again: the saved value stays
    EXPECT_EQ(reliability(), enumerated(12));
    ASSERT_TRUE(write(schedule, P::OUT_OF_SERVICE, boolean(false)));
    EXPECT_EQ(reliability(), enumerated(64));

    // Nothing saved: back to NO_FAULT_DETECTED. The flags stay clear.
    auto fresh = make_schedule();
    ASSERT_TRUE(write(fresh, P::OUT_OF_SERVICE, boolean(true)));
    ASSERT_TRUE(write(fresh, P::RELIABILITY, enumerated(12)));
    EXPECT_EQ(fresh.read_property(P::STATUS_FLAGS, {}), V(V::BitString{4, {0x00}}));
    ASSERT_TRUE(write(fresh, P::OUT_OF_SERVICE, boolean(false)));
    EXPECT_EQ(fresh.read_property(P::RELIABILITY, {}), enumerated(0));

    // The same range check guards the internal update as the property write: 11 and 26 are refused
    // here too, and the stored reliability stays 0.
    EXPECT_TRUE(fails_with(fresh.update_reliability(Reliability{11}), property(ErrorCode::VALUE_OUT_OF_RANGE)));
    EXPECT_TRUE(fails_with(fresh.update_reliability(Reliability{26}), property(ErrorCode::VALUE_OUT_OF_RANGE)));
    EXPECT_EQ(fresh.read_property(P::RELIABILITY, {}), enumerated(0));
    // The cast yields null, so a schedule does not offer the ApplicationInput interface.
    EXPECT_EQ(fresh.as<ApplicationInput>(), nullptr);
}

// ---------------------------------------------------------------------------
// The Calendar object

TEST(CalendarObject, ReadsAndWrites) {
    // One entry of each kind, so that the date list read below covers the three encodings.
    auto calendar = CalendarObject::create(
        3, "holidays", {on(christmas_2024), between({124, 12, 20, any}, {125, 1, 5, any}), week_n_day(11, 4, 4)});
    ASSERT_TRUE(calendar);
    EXPECT_EQ(calendar->object_identifier(), ObjectIdentifier(ObjectType::CALENDAR, 3));
    // 6 is the object type number of a calendar.
    EXPECT_EQ(calendar->read_property(P::OBJECT_TYPE, {}), enumerated(6));
    // Nothing here has told the calendar a date or asked it to cover one, so Present_Value is
    // false despite the entries.
    EXPECT_EQ(calendar->read_property(P::PRESENT_VALUE, {}), boolean(false));
    // The entries' choices: [0] a date, [1] a range of two dates, [2] a
    // week-n-day.
    EXPECT_EQ(calendar->read_property(P::DATE_LIST, 1),
              V(V::List{{encoded({0x0C, 124, 12, 25, 3}),
                         encoded({0x1E, 0xA4, 124, 12, 20, any, 0xA4, 125, 1, 5, any, 0x1F}),
                         encoded({0x2B, 11, 4, 4})}}));
    // The standard's Calendar has neither status nor event state.
    for (const auto absent : {P::EVENT_STATE, P::OUT_OF_SERVICE, P::STATUS_FLAGS, P::RELIABILITY}) {
        EXPECT_TRUE(fails_with(calendar->read_property(absent, {}), property(ErrorCode::UNKNOWN_PROPERTY)));
    }
    // Description is optional and therefore missing from the required list that follows.
    // Property_List is the reverse: required, but not included in its own listing.
    EXPECT_EQ(calendar->property_list(),
              (std::vector<PropertyIdentifier>{P::OBJECT_IDENTIFIER, P::OBJECT_NAME, P::DESCRIPTION, P::OBJECT_TYPE,
                                               P::PRESENT_VALUE, P::DATE_LIST}));
    EXPECT_EQ(calendar->required_properties(),
              (std::vector<PropertyIdentifier>{P::OBJECT_IDENTIFIER, P::OBJECT_NAME, P::OBJECT_TYPE,
                                               P::PRESENT_VALUE, P::DATE_LIST, P::PROPERTY_LIST}));

    ASSERT_TRUE(write(*calendar, P::DESCRIPTION, text("public holidays")));
    EXPECT_EQ(calendar->read_property(P::DESCRIPTION, {}), text("public holidays"));
    EXPECT_TRUE(fails_with(write(*calendar, P::DESCRIPTION, boolean(true)), property(ErrorCode::INVALID_DATA_TYPE)));
    // Out_Of_Service is not a calendar property, yet writing it is answered as denied and not as
    // unknown, as with the schedule. The Boolean would be the right type for Present_Value, so
    // that refusal is about access and not about type.
    for (const P denied : {P::PRESENT_VALUE, P::DATE_LIST, P::OUT_OF_SERVICE, P::OBJECT_NAME}) {
        EXPECT_TRUE(fails_with(write(*calendar, denied, boolean(true)), property(ErrorCode::WRITE_ACCESS_DENIED)))
            << denied.value;
    }
    // Confirms that the refused write of true left the value as it was.
    EXPECT_EQ(calendar->read_property(P::PRESENT_VALUE, {}), boolean(false));
    // The date list is omitted, so the instance number is what makes creation fail.
    EXPECT_FALSE(CalendarObject::create(ObjectIdentifier::max_instance + 1, "c"));
}

}  // namespace
}  // namespace bacnet::schedule_test
