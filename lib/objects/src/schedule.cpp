/*
 * Decides which value a schedule holds at a given instant and serves schedules and calendars as
 * readable objects. The free functions match dates against patterns, ranges and week rules, then
 * evaluate_schedule picks a winner among exceptions, the weekly day and the default.
 * ScheduleObject feeds them its own contents, and tick_schedule stores a changed result as the
 * present value and returns it with the targets to write. Going out of service freezes that value
 * and sets the reliability aside until the object returns to service. The schedule, date list and
 * reference properties are encoded afresh on a read, from members rather than from the property
 * store.
 */
#include "bacnet/objects/schedule.hpp"

#include "bacnet/encoding/application_value.hpp"
#include "bacnet/encoding/primitives.hpp"
#include "bacnet/encoding/tag.hpp"
#include "bacnet/objects/clock.hpp"
#include "bacnet/objects/common.hpp"
#include "bacnet/objects/io_common.hpp"

#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace bacnet {

namespace {

using namespace table_notation;

constexpr auto WO = PropertyMetadata::writable_out_of_service;

// In the order of Property_List.
constexpr PropertySpec schedule_properties[] = {
    {P::OBJECT_IDENTIFIER, Kind::ObjectIdentifier},
    {P::OBJECT_NAME, Kind::CharacterString},
    {P::DESCRIPTION, Kind::CharacterString, W, Shape::Scalar, O},
    {P::OBJECT_TYPE, Kind::Enumerated},
    // Any kind: the schedule's values are whatever it was given.
    {P::PRESENT_VALUE, Kind::Null},
    {P::SCHEDULE_DEFAULT, Kind::Null, W},
    // Each element a day or a special event in its wire form; the standard
    // asks for one of the two, either being optional on its own.
    {P::WEEKLY_SCHEDULE, Kind::ApplicationData, R, Shape::Array, O, no_group, computed},
    {P::EXCEPTION_SCHEDULE, Kind::ApplicationData, R, Shape::Array, O, no_group, computed},
    constructed(P::EFFECTIVE_PERIOD, productions::date_range, R, Shape::Scalar, Q, computed),
    constructed(P::LIST_OF_OBJECT_PROPERTY_REFERENCES, productions::device_object_property_reference, R, Shape::List,
                Q, computed),
    {P::PRIORITY_FOR_WRITING, Kind::Unsigned},
    status_flags_row,
    {P::EVENT_STATE, Kind::Enumerated, R, Shape::Scalar, O},
    {P::RELIABILITY, Kind::Enumerated, WO},
    {P::OUT_OF_SERVICE, Kind::Boolean, W},
    property_list_row,
};

// The standard's Calendar has neither status nor event state.
constexpr PropertySpec calendar_properties[] = {
    {P::OBJECT_IDENTIFIER, Kind::ObjectIdentifier},
    {P::OBJECT_NAME, Kind::CharacterString},
    {P::DESCRIPTION, Kind::CharacterString, W, Shape::Scalar, O},
    {P::OBJECT_TYPE, Kind::Enumerated},
    {P::PRESENT_VALUE, Kind::Boolean},
    // Each element a BACnetCalendarEntry in its wire form.
    {P::DATE_LIST, Kind::ApplicationData, R, Shape::List, Q, no_group, computed},
    property_list_row,
};

constexpr std::uint8_t unspecified = Date::unspecified;

// The schedule detects no events and reports no faults: every flag stays
// clear.
PropertyValue clear_status_flags() { return status_flags_value(false, false, false, false); }

bool is_odd(std::uint8_t value) { return value % 2 == 1; }

// Besides a plain month, pattern 13 stands for the odd months and 14 for the even ones. An unknown
// month matches only the unspecified pattern, so it is ruled out before the parity tests.
bool month_matches(std::uint8_t pattern, std::uint8_t month) {
    if (pattern == unspecified) return true;
    if (month == unspecified) return false;
    if (pattern == 13) return month >= 1 && month <= 12 && is_odd(month);
    if (pattern == 14) return month >= 1 && month <= 12 && !is_odd(month);
    return pattern == month;
}

// The wildcard works on the pattern side only: an unspecified value in the date meets no specific
// pattern. A schedule evaluated without a date therefore matches no pattern that names a year.
bool field_matches(std::uint8_t pattern, std::uint8_t value) {
    return pattern == unspecified || (value != unspecified && pattern == value);
}

/// Days in the month of `date`; 0 when its year or month is not a real one.
std::uint8_t month_length(const Date& date) {
    // The year is an offset from 1900, so 124 is 2024. The marker has to be caught first, or the
    // sum would turn it into an ordinary-looking year.
    if (date.year == unspecified) return 0;
    return calendar::days_in_month(1900 + std::int64_t{date.year}, date.month);
}

// Patterns 32, 33 and 34 mean the last day, odd days and even days. For 32 in February 2024 the
// month length is 29, so only the 29th matches.
bool day_matches(std::uint8_t pattern, const Date& date) {
    if (pattern == unspecified) return true;
    if (date.day == unspecified) return false;
    switch (pattern) {
        case 32:
            return date.day == month_length(date);
        case 33:
            return is_odd(date.day);
        case 34:
            return !is_odd(date.day);
        default:
            return pattern == date.day;
    }
}

// All four fields must agree, day of week included, so a pattern with a full date and a
// contradicting weekday covers nothing.
bool date_pattern_covers(const Date& pattern, const Date& date) {
    return field_matches(pattern.year, date.year) && month_matches(pattern.month, date.month) &&
           day_matches(pattern.day, date) && field_matches(pattern.day_of_week, date.day_of_week);
}

// Weeks 1 to 5 count sevens from the first of the month: day 15 gives (15 - 1) / 7 + 1 = 3.
bool week_of_month_matches(std::uint8_t week, const Date& date) {
    if (week == BACnetWeekNDay::any) return true;
    // Day 0 needs its own test, because (0 - 1) / 7 + 1 is 1 in integer division and would put it
    // in week 1.
    if (date.day == unspecified || date.day == 0) return false;
    if (week >= 1 && week <= 5) return (date.day - 1) / 7 + 1 == week;
    // With the wildcard already handled, 0 and numbers above 9 match nothing.
    if (week < 6 || week > 9) return false;
    // Weeks 6 to 9 count back from the end of the month in sevens.
    const int length = month_length(date);
    // A day past the end must not reach the division: day 31 in a month of 30 gives -1 / 7 = 0 and
    // would count as week 6.
    if (length == 0 || date.day > length) return false;
    // In a month of 30 days, 24 to 30 give 0 and match week 6, while 17 to 23 give 1 and match
    // week 7.
    const int weeks_from_end = (length - date.day) / 7;
    return weeks_from_end == week - 6;
}

bool week_n_day_covers(const BACnetWeekNDay& pattern, const Date& date) {
    return month_matches(pattern.month, date.month) && week_of_month_matches(pattern.week_of_month, date) &&
           field_matches(pattern.day_of_week, date.day_of_week);
}

// The day of week is left out of the test, so an end that carries only a weekday still counts as
// open.
bool is_open_end(const Date& end) {
    return end.year == unspecified && end.month == unspecified && end.day == unspecified;
}

// Range ends and dates must pass this before day_key compares them, since markers and pattern
// numbers such as 32 have no place in the order of days.
bool is_specific_day(const Date& date) {
    return date.year != unspecified && date.month >= 1 && date.month <= 12 && date.day >= 1 && date.day <= 31;
}

// Tuples compare field by field from the left, so year outweighs month and month outweighs day.
auto day_key(const Date& date) { return std::tuple(date.year, date.month, date.day); }

// Both ends are inclusive, and either may be open. From 20 December 2024 to 5 January 2025, the
// date 2 January 2025 is covered because (124, 12, 20) <= (125, 1, 2) <= (125, 1, 5).
bool date_range_covers(const BACnetDateRange& range, const Date& date) {
    const bool open_start = is_open_end(range.start_date);
    const bool open_end = is_open_end(range.end_date);
    // An end must be wholly open or wholly specific. One that gives, say, a year without a day
    // makes the whole range cover nothing.
    if ((!open_start && !is_specific_day(range.start_date)) || (!open_end && !is_specific_day(range.end_date))) {
        return false;
    }
    // Has to come before the test of the date itself, so that a range open at both ends also
    // covers an instant whose date is unknown.
    if (open_start && open_end) return true;
    if (!is_specific_day(date)) return false;
    return (open_start || day_key(range.start_date) <= day_key(date)) &&
           (open_end || day_key(date) <= day_key(range.end_date));
}

/// The date the periods are matched against: the instant's date, or a date
/// of which only the day of week is known.
Date evaluation_date(const ScheduleInstant& instant) {
    Date date = instant.date.value_or(Date{});
    // The instant's weekday counts from 0 and the date's from 1, so 0 becomes 1 and 6 becomes 7.
    // It replaces whatever weekday the given date carried, and a number above 6 becomes
    // unspecified.
    date.day_of_week = instant.weekday < 7 ? static_cast<std::uint8_t>(instant.weekday + 1) : unspecified;
    return date;
}

// A period is either an entry matched here or a reference to a Calendar object. The lookup
// receives only the identifier, not the date, so its answer has to hold for the instant being
// evaluated. With no lookup, or no answer from it, the event does not apply.
bool period_covers(const BACnetSpecialEvent& event, const Date& date, const CalendarLookup& calendars) {
    if (const auto* entry = std::get_if<BACnetCalendarEntry>(&event.period)) {
        return calendar_entry_covers(*entry, date);
    }
    if (!calendars) return false;
    return calendars(std::get<ObjectIdentifier>(event.period)).value_or(false);
}

PropertyValue encoded_property(ByteBuffer buffer) {
    return V::ApplicationData{std::move(buffer).take()};
}

PropertyValue daily_schedule_property(std::span<const BACnetTimeValue> entries) {
    ByteBuffer buffer;
    encode_daily_schedule(buffer, entries);
    return encoded_property(std::move(buffer));
}

// Unlike the other encoding helpers here, this one passes a failure on, which read_computed relies
// on to refuse the whole read.
Result<PropertyValue> special_event_property(const BACnetSpecialEvent& event) {
    ByteBuffer buffer;
    if (auto encoded = encode_special_event(buffer, event); !encoded) return fail(encoded.error());
    return encoded_property(std::move(buffer));
}

PropertyValue calendar_entry_property(const BACnetCalendarEntry& entry) {
    ByteBuffer buffer;
    encode_calendar_entry(buffer, entry);
    return encoded_property(std::move(buffer));
}

// Without a period of its own the schedule is in effect on every day: both
// dates unspecified.
PropertyValue date_range_property(const std::optional<BACnetDateRange>& range) {
    const BACnetDateRange served = range.value_or(BACnetDateRange{});
    ByteBuffer buffer;
    encode_app_date(buffer, served.start_date);
    encode_app_date(buffer, served.end_date);
    return encoded_property(std::move(buffer));
}

// The stored reference has no device part, so the device form is encoded with that field absent.
PropertyValue controlled_reference_property(const BACnetObjectPropertyReference& reference) {
    ByteBuffer buffer;
    // A stored reference names an object the identifier check allows.
    (void)encode_dopr_body(buffer, BACnetDeviceObjectPropertyReference{reference.object_identifier,
                                                                       reference.property_identifier,
                                                                       reference.property_array_index, std::nullopt});
    return encoded_property(std::move(buffer));
}

}  // namespace

// Compares by hour and minute only. An entry for 08:30 is due at 08:30 and at 09:00, but not at
// 08:29.
bool time_value_due(const BACnetTimeValue& entry, std::uint8_t hour, std::uint8_t minute) noexcept {
    // An entry without a definite hour has no point at which it starts, so it is never due.
    if (entry.time.hour == Time::unspecified) return false;
    return entry.time.hour < hour || (entry.time.hour == hour && entry.time.minute <= minute);
}

// The last due entry in list order wins, not the one with the latest time, so entries should be in
// ascending order. With 08:00 and 17:00 at 12:30 the result is 08:00; listed the other way round,
// 18:00 would also give 08:00. The result points into `entries` and is null when nothing is due
// yet.
const BACnetTimeValue* last_due_time_value(std::span<const BACnetTimeValue> entries, std::uint8_t hour,
                                           std::uint8_t minute) noexcept {
    const BACnetTimeValue* due = nullptr;
    for (const auto& entry : entries) {
        if (time_value_due(entry, hour, minute)) due = &entry;
    }
    return due;
}

bool calendar_entry_covers(const BACnetCalendarEntry& entry, const Date& date) noexcept {
    return std::visit(
        [&](const auto& period) {
            using T = std::remove_cvref_t<decltype(period)>;
            // The branch is chosen at compile time for each alternative. What is neither a date
            // nor a range is treated as a week-and-day pattern, so an alternative added to the
            // variant would land there.
            if constexpr (std::is_same_v<T, Date>) {
                return date_pattern_covers(period, date);
            } else if constexpr (std::is_same_v<T, BACnetDateRange>) {
                return date_range_covers(period, date);
            } else {
                return week_n_day_covers(period, date);
            }
        },
        entry.entry);
}

// One covering entry is enough, and an empty list covers no date.
bool date_list_covers(std::span<const BACnetCalendarEntry> entries, const Date& date) noexcept {
    for (const auto& entry : entries) {
        if (calendar_entry_covers(entry, date)) return true;
    }
    return false;
}

// Tests the period alone, with the same date that evaluate_schedule builds. An event can apply
// here and still give no value because none of its times is due.
bool special_event_applies(const BACnetSpecialEvent& event, const ScheduleInstant& instant,
                           const CalendarLookup& calendars) {
    return period_covers(event, evaluation_date(instant), calendars);
}

// Exceptions come before the weekly day, and the weekly day before the default. A winning entry is
// returned as its raw octets in an OctetString, while the default comes back unchanged, so callers
// that want the encoded value itself must decode it.
PropertyValue evaluate_schedule(const WeeklySchedule& weekly, std::span<const BACnetSpecialEvent> exceptions,
                                const PropertyValue& schedule_default, const ScheduleInstant& instant,
                                const CalendarLookup& calendars) {
    const Date date = evaluation_date(instant);
    const BACnetTimeValue* winner = nullptr;
    // Means nothing until `winner` is set, which is why the loop tests the pointer first.
    std::uint8_t winning_priority = 0;
    for (const auto& event : exceptions) {
        // A later event must beat the winner outright: on a tie the earlier
        // one stays.
        if (winner != nullptr && event.event_priority >= winning_priority) continue;
        const auto* due = last_due_time_value(event.list_of_time_values, instant.hour, instant.minute);
        // An event with no time due yet does not become the winner, so it hides neither a weaker
        // event nor the weekly schedule. Checking this first also spares a calendar lookup for
        // such events.
        if (due == nullptr || !period_covers(event, date, calendars)) continue;
        winner = due;
        winning_priority = event.event_priority;
    }
    // The bound guards the array access: an instant whose weekday is out of range falls through to
    // the default.
    if (winner == nullptr && instant.weekday < weekly.size()) {
        winner = last_due_time_value(weekly[instant.weekday], instant.hour, instant.minute);
    }
    if (winner == nullptr) return schedule_default;
    return V::OctetString{winner->value};
}

namespace {

// A schedule entry's value octets as the value they encode, so that
// Present_Value reads (and is written to the controlled properties) as that
// value; octets that are not exactly one application-tagged element stay as
// they are.
PropertyValue held_value(PropertyValue evaluated) {
    const auto* octets = evaluated.as<PropertyValue::OctetString>();
    // Other kinds, such as a numeric default, are already plain values and pass through.
    if (octets == nullptr) return evaluated;
    auto decoded = decode_exactly(octets->value, [](TagReader& reader) { return reader.application_value(); });
    // Octets that fail to decode are kept rather than dropped, so the schedule still has a value
    // to present.
    if (!decoded) return evaluated;
    return std::move(*decoded);
}

}  // namespace

// ---------------------------------------------------------------------------
// Schedule

ScheduleObject::ScheduleObject(ObjectIdentifier identifier, std::string name, PropertyValue schedule_default,
                               ScheduleContents contents)
    : TableObject(identifier, std::move(name), schedule_properties),
      weekly_(std::move(contents.weekly_schedule)),
      exceptions_(std::move(contents.exception_schedule)),
      references_(std::move(contents.references)),
      effective_period_(contents.effective_period) {
    store(P::DESCRIPTION, V::CharacterString{});
    // Present_Value starts as the default and holds it until a tick finds a different value. The
    // copy must be made before the next line moves the argument away.
    store(P::PRESENT_VALUE, schedule_default);
    store(P::SCHEDULE_DEFAULT, std::move(schedule_default));
    store(P::EVENT_STATE, V::Enumerated{EventState::NORMAL.value});
    store(P::RELIABILITY, V::Enumerated{Reliability::NO_FAULT_DETECTED.value});
    store(P::OUT_OF_SERVICE, V::Boolean{false});
    store(P::PRIORITY_FOR_WRITING, V::Unsigned{16});
}

// The identifier is checked before anything is built, so an instance it refuses yields an error
// and no object.
Result<ScheduleObject> ScheduleObject::create(std::uint32_t instance, std::string name,
                                              PropertyValue schedule_default, ScheduleContents contents) {
    auto identifier = ObjectIdentifier::create(ObjectType::SCHEDULE, instance);
    if (!identifier) return fail(identifier.error());
    return ScheduleObject(*identifier, std::move(name), std::move(schedule_default), std::move(contents));
}

const PropertyValue& ScheduleObject::present_value() const { return *stored(P::PRESENT_VALUE); }

const PropertyValue& ScheduleObject::schedule_default() const { return *stored(P::SCHEDULE_DEFAULT); }

// Two properties are handled here and the rest go to the table. Out_Of_Service has side effects on
// the reliability, and Schedule_Default takes a value of whatever kind it is given.
Result<void> ScheduleObject::write_property(PropertyIdentifier property, ArrayIndex index, PropertyValue value,
                                            Priority priority) {
    if (property == P::OUT_OF_SERVICE) return write_out_of_service(index, std::move(value), priority);
    if (property == P::SCHEDULE_DEFAULT) {
        // A priority may be absent, but one that is given must lie in 1 to 16. It is only checked,
        // not stored.
        if (priority && (*priority == 0 || *priority > 16)) return refused(ErrorCode::VALUE_OUT_OF_RANGE);
        store(P::SCHEDULE_DEFAULT, std::move(value));
        return {};
    }
    return TableObject::write_property(property, index, std::move(value), priority);
}

Result<void> ScheduleObject::write_out_of_service(ArrayIndex index, PropertyValue value, Priority priority) {
    // Read before the write so that only a real change acts. Writing true twice must not save the
    // reliability again, since by then it may hold a value written while out of service.
    const bool was_out_of_service = out_of_service();
    if (auto written = TableObject::write_property(P::OUT_OF_SERVICE, index, std::move(value), priority); !written) {
        return written;
    }
    const bool now_out_of_service = out_of_service();
    if (!was_out_of_service && now_out_of_service) {
        // The dereference relies on Reliability being held as Enumerated, as the constructor and
        // update_reliability store it.
        saved_reliability_ = Reliability{stored(P::RELIABILITY)->as<V::Enumerated>()->value};
    } else if (was_out_of_service && !now_out_of_service) {
        // Returning to service brings back the reliability saved on the way out, which discards
        // whatever was written in between.
        const Reliability restored = saved_reliability_.value_or(Reliability::NO_FAULT_DETECTED);
        store(P::RELIABILITY, V::Enumerated{restored.value});
        saved_reliability_.reset();
    }
    return {};
}

bool ScheduleObject::is_writable_property(PropertyIdentifier property) const {
    return property == P::DESCRIPTION || property == P::OUT_OF_SERVICE || property == P::RELIABILITY ||
           property == P::SCHEDULE_DEFAULT;
}

// For the device's own reports. They are refused while out of service, because the property is
// then open to writes and a report would overwrite what was written.
Result<void> ScheduleObject::update_reliability(Reliability reliability) {
    if (out_of_service()) return refused(ErrorCode::WRITE_ACCESS_DENIED);
    if (!is_accepted_reliability(reliability.value)) return refused(ErrorCode::VALUE_OUT_OF_RANGE);
    store(P::RELIABILITY, V::Enumerated{reliability.value});
    return {};
}

// Without a date, only periods that can be settled by the weekday alone, or by a calendar, can
// match. This overload passes no lookup, so events that refer to a calendar are left out.
PropertyValue ScheduleObject::evaluate(std::uint8_t weekday, std::uint8_t hour, std::uint8_t minute) const {
    return evaluate(ScheduleInstant{weekday, hour, minute, std::nullopt});
}

// Out of service the present value stands as it is. In service the result may still be raw octets;
// tick_schedule decodes them.
PropertyValue ScheduleObject::evaluate(const ScheduleInstant& instant, const CalendarLookup& calendars) const {
    if (out_of_service()) return present_value();
    return evaluate_schedule(weekly_, exceptions_, schedule_default(), instant, calendars);
}

std::optional<ScheduleTick> ScheduleObject::tick_schedule(std::uint8_t weekday, std::uint8_t hour,
                                                          std::uint8_t minute) {
    return tick_schedule(ScheduleInstant{weekday, hour, minute, std::nullopt});
}

// Returns a tick only when the value changes, so calling it repeatedly within the same period
// causes no further writes to the targets.
std::optional<ScheduleTick> ScheduleObject::tick_schedule(const ScheduleInstant& instant,
                                                          const CalendarLookup& calendars) {
    if (out_of_service() || references_.empty()) return std::nullopt;
    // Decoded before the comparison, because the stored present value is in decoded form.
    // Comparing raw octets with it would report a change on each call.
    PropertyValue value = held_value(evaluate(instant, calendars));
    if (value == present_value()) return std::nullopt;
    // Stores a copy, as the value itself is moved into the tick on the next line.
    store(P::PRESENT_VALUE, value);
    ScheduleTick tick{std::move(value), {}};
    tick.targets.reserve(references_.size());
    // Targets keep the order of the stored references.
    for (const auto& reference : references_) {
        tick.targets.push_back({reference.object_identifier, reference.property_identifier});
    }
    return tick;
}

Result<PropertyValue> ScheduleObject::read_computed(const PropertySpec& spec, ArrayIndex index) const {
    switch (spec.property.value) {
        case P::WEEKLY_SCHEDULE.value:
            return read_array(weekly_.size(), index,
                              [&](std::size_t day) { return daily_schedule_property(weekly_[day]); });
        case P::EXCEPTION_SCHEDULE.value: {
            // A Calendar reference that does not encode fails the read
            // rather than show a shorter schedule.
            std::optional<Error> refused;
            // The callback can only return a value, so an error is carried out through `refused`.
            // The Null that takes the element's place is not served, since the read fails as soon
            // as read_array returns.
            auto events = read_array(exceptions_.size(), index, [&](std::size_t i) -> PropertyValue {
                auto event = special_event_property(exceptions_[i]);
                if (event) return std::move(*event);
                refused = std::move(event.error());
                return V::Null{};
            });
            if (refused) return fail(std::move(*refused));
            return events;
        }
        case P::EFFECTIVE_PERIOD.value:
            return date_range_property(effective_period_);
        case P::LIST_OF_OBJECT_PROPERTY_REFERENCES.value: {
            V::List list;
            list.items.reserve(references_.size());
            // Each reference becomes an item of its own, holding that reference's encoding.
            for (const auto& reference : references_) list.items.push_back(controlled_reference_property(reference));
            return PropertyValue(std::move(list));
        }
        case P::STATUS_FLAGS.value:
            return clear_status_flags();
        default:
            // Properties not computed here are left to the base class, so a new computed row in
            // the table needs a case above unless the base already serves it.
            return TableObject::read_computed(spec, index);
    }
}

// ---------------------------------------------------------------------------
// Calendar

CalendarObject::CalendarObject(ObjectIdentifier identifier, std::string name,
                               std::vector<BACnetCalendarEntry> date_list)
    : TableObject(identifier, std::move(name), calendar_properties), date_list_(std::move(date_list)) {
    // Gives both properties a value from the start. Present_Value begins as false whatever the
    // date list contains, since no date is known at this point.
    store(P::DESCRIPTION, V::CharacterString{});
    store(P::PRESENT_VALUE, V::Boolean{false});
}

Result<CalendarObject> CalendarObject::create(std::uint32_t instance, std::string name,
                                              std::vector<BACnetCalendarEntry> date_list) {
    auto identifier = ObjectIdentifier::create(ObjectType::CALENDAR, instance);
    if (!identifier) return fail(identifier.error());
    return CalendarObject(*identifier, std::move(name), std::move(date_list));
}

// Only the date list is built here, one encoded item per entry in stored order. An empty list
// reads as an empty list, not as an error.
Result<PropertyValue> CalendarObject::read_computed(const PropertySpec& spec, ArrayIndex index) const {
    switch (spec.property.value) {
        case P::DATE_LIST.value: {
            V::List list;
            list.items.reserve(date_list_.size());
            for (const auto& entry : date_list_) list.items.push_back(calendar_entry_property(entry));
            return PropertyValue(std::move(list));
        }
        default:
            return TableObject::read_computed(spec, index);
    }
}

}  // namespace bacnet
