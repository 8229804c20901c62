// Dates and times as BACnet encodes them: four octets each, 255 meaning
// "unspecified". The fields are kept exactly as on the wire and are neither
// checked nor interpreted (month 13, day 32 and the like pass through).
#pragma once

#include "bacnet/types/error.hpp"

#include <cstdint>
#include <span>

namespace bacnet {

struct Date {
    static constexpr std::uint8_t unspecified = 255;

    std::uint8_t year = unspecified;  // the year minus 1900
    std::uint8_t month = unspecified;
    std::uint8_t day = unspecified;
    std::uint8_t day_of_week = unspecified;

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
