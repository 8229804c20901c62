// Dates and times as BACnet encodes them: four octets each, 255 meaning
// "unspecified". The fields are kept exactly as on the wire and are neither
// checked nor interpreted (month 13, day 32 and the like pass through); the
// ranges below are for those who build a date or time from outside values.
#pragma once

#include "bacnet/types/error.hpp"

#include <cstdint>
#include <optional>
#include <span>

namespace bacnet {

/// The values a field of a Date or Time may take: `low` to `high`, or 255,
/// unspecified.
struct FieldRange {
    std::uint8_t low;
    std::uint8_t high;

    constexpr bool holds(long long value) const noexcept {
        return value == 255 || (value >= low && value <= high);
    }
};

struct Date {
    static constexpr std::uint8_t unspecified = 255;

    std::uint8_t year = unspecified;  // the year minus 1900
    std::uint8_t month = unspecified;
    std::uint8_t day = unspecified;
    std::uint8_t day_of_week = unspecified;

    /// The years a year octet other than unspecified holds.
    static constexpr int first_year = 1900;
    static constexpr int last_year = first_year + 254;
    static constexpr FieldRange month_range{1, 14};        // 13 odd months, 14 even months
    static constexpr FieldRange day_range{1, 34};          // 32 last day of the month, 33 odd days, 34 even days
    static constexpr FieldRange day_of_week_range{1, 7};  // 1 is Monday

    /// The year octet of a full year: 1900 to 2154, and 2155, which gives
    /// the unspecified 255; nothing for any other year.
    static constexpr std::optional<std::uint8_t> year_octet(long long full_year) noexcept {
        if (full_year < first_year || full_year > last_year + 1) return std::nullopt;
        return static_cast<std::uint8_t>(full_year - first_year);
    }

    /// From exactly four contents octets.
    static Result<Date> decode(std::span<const std::uint8_t> contents);

    friend constexpr bool operator==(const Date&, const Date&) noexcept = default;
};

struct Time {
    static constexpr std::uint8_t unspecified = 255;

    std::uint8_t hour = unspecified;
    std::uint8_t minute = unspecified;
    std::uint8_t second = unspecified;
    std::uint8_t hundredths = unspecified;

    static constexpr FieldRange hour_range{0, 23};
    static constexpr FieldRange minute_range{0, 59};
    static constexpr FieldRange second_range{0, 59};
    static constexpr FieldRange hundredths_range{0, 99};

    /// From exactly four contents octets.
    static Result<Time> decode(std::span<const std::uint8_t> contents);

    friend constexpr bool operator==(const Time&, const Time&) noexcept = default;
};

}  // namespace bacnet

/// Debug form "Date { year: 124, month: 5, day: 17, day_of_week: 5 }"; the
/// display form is the same.
template <>
struct fmt::formatter<bacnet::Date> : bacnet::detail::TextFormParser {
    template <class Context>
    auto format(const bacnet::Date& d, Context& ctx) const {
        return fmt::format_to(ctx.out(), "Date {{ year: {}, month: {}, day: {}, day_of_week: {} }}",
                              d.year, d.month, d.day, d.day_of_week);
    }
};

template <>
struct fmt::formatter<bacnet::Time> : bacnet::detail::TextFormParser {
    template <class Context>
    auto format(const bacnet::Time& t, Context& ctx) const {
        return fmt::format_to(ctx.out(), "Time {{ hour: {}, minute: {}, second: {}, hundredths: {} }}",
                              t.hour, t.minute, t.second, t.hundredths);
    }
};
