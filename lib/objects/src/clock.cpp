/*
 * Checks a clock frame's date and time fields and turns its weekday into a bit.
 */
#include "bacnet/objects/clock.hpp"

namespace bacnet {

std::optional<std::uint8_t> ClockFrame::day_of_week_bit() const noexcept {
    if (day_of_week < 1 || day_of_week > 7) return std::nullopt;
    // Day 1 gives 1, day 7 gives 64.
    return static_cast<std::uint8_t>(1u << (day_of_week - 1));
}

bool ClockFrame::is_valid_actual_datetime() const noexcept {
    if (year == Date::unspecified || month < 1 || month > 12 || day_of_week < 1 || day_of_week > 7) return false;
    // Years count from 1900: 124 is 2024, so February 29 passes.
    const std::int64_t full_year = 1900 + std::int64_t{year};
    if (day < 1 || day > calendar::days_in_month(full_year, month)) return false;
    // A real date with the wrong weekday is refused.
    if (calendar::day_of_week_from_days(calendar::days_from_civil(full_year, month, day)) != day_of_week) return false;
    return hour <= 23 && minute < 60 && second < 60 && hundredths < 100;
}

}  // namespace bacnet
