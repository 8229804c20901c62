// The local date and time as the objects see it, the interface through
// which the device clock lends it to them, and the capabilities of the
// objects that act on a clock.
#pragma once

#include "bacnet/types/date_time.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace bacnet {

struct ClockFrame {
    std::uint8_t year = Date::unspecified;  // the year minus 1900
    std::uint8_t month = 0;
    std::uint8_t day = 0;
    std::uint8_t day_of_week = 0;  // 1 = Monday to 7 = Sunday
    std::uint8_t hour = 0;
    std::uint8_t minute = 0;
    std::uint8_t second = 0;
    std::uint8_t hundredths = 0;
    /// UTC minus local standard time, in minutes.
    std::int16_t utc_offset_minutes = 0;
    bool daylight_saving = false;

    Date date() const noexcept { return {year, month, day, day_of_week}; }
    Time time() const noexcept { return {hour, minute, second, hundredths}; }

    /// The day's bit in a valid-days octet: Monday 0x01 up to Sunday 0x40;
    /// absent for a day of week outside 1 to 7.
    std::optional<std::uint8_t> day_of_week_bit() const noexcept;

    /// A real instant: year specified, date in the calendar, day of week the
    /// one the date falls on, every time field within its range.
    bool is_valid_actual_datetime() const noexcept;

    friend constexpr bool operator==(const ClockFrame&, const ClockFrame&) noexcept = default;
};

/// The device's wall clock as objects read it.
class ClockReader {
public:
    virtual ~ClockReader() = default;
    /// The current local date and time, or absent when the clock cannot say.
    virtual std::optional<ClockFrame> read_clock() const = 0;
};

using SharedClockReader = std::shared_ptr<const ClockReader>;

/// Time elapsed since the server's start instant.
using MonotonicClock = std::function<std::chrono::nanoseconds()>;
using SharedMonotonicClock = std::shared_ptr<const MonotonicClock>;

/// The capability of an object that reads the device's wall clock (the
/// Device's Local_Date and Local_Time, a log's time stamps, a File's
/// Modification_Date), asked of it with `as<Clocked>()`: the object database
/// binds its clock to every such object it holds.
class Clocked {
public:
    virtual ~Clocked() = default;
    virtual void bind_clock(SharedClockReader clock) = 0;
};

/// The capability of an object with timed operations on the server's
/// monotonic time (a Binary Lighting Output's warn delay), asked of it with
/// `as<TimedOperations>()`. The object database binds the clock; a task
/// advances the time to the earliest deadline and at each tick.
class TimedOperations {
public:
    virtual ~TimedOperations() = default;
    virtual void bind_monotonic_clock(SharedMonotonicClock clock) = 0;
    /// Carries out what is due at `now`; whether anything was.
    virtual bool advance_monotonic_time(std::chrono::nanoseconds now) = 0;
    /// When the next pending operation is due; none while nothing is pending.
    virtual std::optional<std::chrono::nanoseconds> next_monotonic_deadline() const = 0;
};

namespace calendar {

/// Gregorian leap year rule; `year` is the full year.
constexpr bool is_leap_year(std::int64_t year) noexcept {
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

/// Days in `month` (1 to 12) of `year`; 0 for any other month.
constexpr std::uint8_t days_in_month(std::int64_t year, std::uint8_t month) noexcept {
    switch (month) {
        case 1: case 3: case 5: case 7: case 8: case 10: case 12:
            return 31;
        case 4: case 6: case 9: case 11:
            return 30;
        case 2:
            return is_leap_year(year) ? 29 : 28;
        default:
            return 0;
    }
}

/// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
constexpr std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) noexcept {
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto year_of_era = static_cast<unsigned>(year - era * 400);
    const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

struct CivilDate {
    std::int64_t year;
    std::uint8_t month;
    std::uint8_t day;
};

/// The civil date of day `days` counted from 1970-01-01.
constexpr CivilDate civil_from_days(std::int64_t days) noexcept {
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto day_of_era = static_cast<unsigned>(days - era * 146097);
    const unsigned year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const unsigned mp = (5 * day_of_year + 2) / 153;
    const auto day = static_cast<std::uint8_t>(day_of_year - (153 * mp + 2) / 5 + 1);
    const auto month = static_cast<std::uint8_t>(mp < 10 ? mp + 3 : mp - 9);
    const std::int64_t year = static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day};
}

/// 1 = Monday to 7 = Sunday for day `days` counted from 1970-01-01 (a Thursday).
constexpr std::uint8_t day_of_week_from_days(std::int64_t days) noexcept {
    const std::int64_t r = (days + 3) % 7;
    return static_cast<std::uint8_t>((r < 0 ? r + 7 : r) + 1);
}

}  // namespace calendar

}  // namespace bacnet
