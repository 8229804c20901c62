// The Schedule and Calendar objects, and the evaluation of which scheduled
// value is in force at a given day and time.
//
// A Schedule holds a weekly schedule, an exception schedule and a default;
// once a minute the server's schedule task ticks it with the day and time,
// and when its value changes writes the new value to every property it
// controls. A Calendar holds a list of dates for other devices to read.
// Neither object keeps a clock: the caller supplies the instant.
//
// Exception entries apply only on the days their period covers. The period
// is matched against the date of the instant; when the caller gives no date
// only a period that covers every day applies, and an entry that refers to a
// Calendar object applies only when the caller's lookup says that calendar
// covers the day.
#pragma once

#include "bacnet/encoding/date_range.hpp"
#include "bacnet/encoding/references.hpp"
#include "bacnet/encoding/schedule_values.hpp"
#include "bacnet/objects/property_table.hpp"
#include "bacnet/objects/reliability.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace bacnet {

/// Seven days of time-values, position 0 = Monday to 6 = Sunday.
using WeeklySchedule = std::array<BACnetDailySchedule, 7>;

/// The day and time a schedule is evaluated at.
struct ScheduleInstant {
    /// 0 = Monday to 6 = Sunday; 7 or more names no day of the weekly
    /// schedule.
    std::uint8_t weekday = 0;
    std::uint8_t hour = 0;
    std::uint8_t minute = 0;
    /// The local date, when the caller knows it; its day of week is taken
    /// from `weekday`.
    std::optional<Date> date;
};

/// Whether the Calendar object named covers the day being evaluated; absent
/// when there is no such calendar.
using CalendarLookup = std::function<std::optional<bool>(const ObjectIdentifier&)>;

/// One property a Schedule writes its value to.
struct ScheduleTarget {
    ObjectIdentifier object_identifier;
    PropertyIdentifier property_identifier;

    friend constexpr bool operator==(const ScheduleTarget&, const ScheduleTarget&) noexcept = default;
};

/// A changed schedule value and the properties it goes to, in list order.
struct ScheduleTick {
    PropertyValue value;
    std::vector<ScheduleTarget> targets;

    friend bool operator==(const ScheduleTick&, const ScheduleTick&) = default;
};

/// Whether a time-value takes effect by `hour`:`minute`: an earlier hour, or
/// the same hour at or before the minute. Seconds and hundredths play no
/// part, and an unspecified hour is never due.
bool time_value_due(const BACnetTimeValue& entry, std::uint8_t hour, std::uint8_t minute) noexcept;

/// The due entry that comes last in `entries`, or null.
const BACnetTimeValue* last_due_time_value(std::span<const BACnetTimeValue> entries, std::uint8_t hour,
                                           std::uint8_t minute) noexcept;

/// Whether `entry` covers `date`. An unspecified field of the entry matches
/// anything; an unspecified field of `date` matches only an unspecified
/// field of the entry. Months 13 and 14 of a date pattern are the odd and
/// even months, days 32, 33 and 34 the last, the odd and the even days. A
/// range covers the days from its start to its end, both included; an end
/// with year, month and day all unspecified is open, and any other
/// unspecified or special field of an end covers nothing.
bool calendar_entry_covers(const BACnetCalendarEntry& entry, const Date& date) noexcept;

/// Whether any of `entries` covers `date`.
bool date_list_covers(std::span<const BACnetCalendarEntry> entries, const Date& date) noexcept;

/// Whether `event` takes part in the evaluation at `instant`.
bool special_event_applies(const BACnetSpecialEvent& event, const ScheduleInstant& instant,
                           const CalendarLookup& calendars);

/// The value in force at `instant`: the due entry of the winning special
/// event (the lowest priority number, the earlier event on a tie), else the
/// due entry of the day, as an OctetString of its value octets; else a copy
/// of `schedule_default`.
PropertyValue evaluate_schedule(const WeeklySchedule& weekly, std::span<const BACnetSpecialEvent> exceptions,
                                const PropertyValue& schedule_default, const ScheduleInstant& instant,
                                const CalendarLookup& calendars = {});

/// What a Schedule is built with beyond its default; all empty by default.
struct ScheduleContents {
    WeeklySchedule weekly_schedule{};
    std::vector<BACnetSpecialEvent> exception_schedule;
    std::vector<BACnetObjectPropertyReference> references;
    std::optional<BACnetDateRange> effective_period;
};

class ScheduleObject final : public TableObject, public ReliabilityInput {
public:
    /// Present_Value starts as a copy of `schedule_default`. Fails only for
    /// an instance above 4194303.
    static Result<ScheduleObject> create(std::uint32_t instance, std::string name, PropertyValue schedule_default,
                                         ScheduleContents contents = {});

    Result<void> write_property(PropertyIdentifier property, ArrayIndex index, PropertyValue value,
                                Priority priority) override;
    bool is_writable_property(PropertyIdentifier property) const override;
    /// In service only, and only a Reliability the standard or the
    /// proprietary range holds.
    Result<void> update_reliability(Reliability reliability) override;

    /// The value in force at `weekday` (0 = Monday), `hour` and `minute`,
    /// without a date; out of service, a copy of Present_Value.
    PropertyValue evaluate(std::uint8_t weekday, std::uint8_t hour, std::uint8_t minute) const;
    PropertyValue evaluate(const ScheduleInstant& instant, const CalendarLookup& calendars = {}) const;

    /// One evaluation step: nothing out of service, without references, or
    /// when the value in force equals Present_Value; otherwise Present_Value
    /// takes the new value, which is returned with the targets.
    std::optional<ScheduleTick> tick_schedule(std::uint8_t weekday, std::uint8_t hour, std::uint8_t minute);
    std::optional<ScheduleTick> tick_schedule(const ScheduleInstant& instant, const CalendarLookup& calendars = {});

    const WeeklySchedule& weekly_schedule() const noexcept { return weekly_; }
    const std::vector<BACnetSpecialEvent>& exception_schedule() const noexcept { return exceptions_; }
    const std::vector<BACnetObjectPropertyReference>& references() const noexcept { return references_; }

protected:
    Result<PropertyValue> read_computed(const PropertySpec& spec, ArrayIndex index) const override;

private:
    ScheduleObject(ObjectIdentifier identifier, std::string name, PropertyValue schedule_default,
                   ScheduleContents contents);

    const PropertyValue& present_value() const;
    const PropertyValue& schedule_default() const;
    Result<void> write_out_of_service(ArrayIndex index, PropertyValue value, Priority priority);

    WeeklySchedule weekly_;
    std::vector<BACnetSpecialEvent> exceptions_;
    std::vector<BACnetObjectPropertyReference> references_;
    std::optional<BACnetDateRange> effective_period_;
    /// Reliability as it was when Out_Of_Service was last set.
    std::optional<Reliability> saved_reliability_;
};

class CalendarObject final : public TableObject {
public:
    /// Present_Value is FALSE and stays so. Fails only for an instance above
    /// 4194303.
    static Result<CalendarObject> create(std::uint32_t instance, std::string name,
                                         std::vector<BACnetCalendarEntry> date_list = {});

    /// Whether an entry of Date_List covers `date`.
    bool covers(const Date& date) const noexcept { return date_list_covers(date_list_, date); }
    const std::vector<BACnetCalendarEntry>& date_list() const noexcept { return date_list_; }

protected:
    Result<PropertyValue> read_computed(const PropertySpec& spec, ArrayIndex index) const override;

private:
    CalendarObject(ObjectIdentifier identifier, std::string name, std::vector<BACnetCalendarEntry> date_list);

    std::vector<BACnetCalendarEntry> date_list_;
};

}  // namespace bacnet
