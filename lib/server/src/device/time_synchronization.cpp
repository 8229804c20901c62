/*
 * Sets the server clock from a time synchronization request. The request is decoded, checked to be
 * one real instant, converted to hundredths since 1970 in UTC and then anchored. Each failure
 * returns before the anchor, leaving the clock as it was and the notice uncalled.
 */
#include "bacnet/server/time_synchronization.hpp"

#include "bacnet/services/time_synchronization.hpp"

#include <fmt/format.h>

#include <optional>
#include <string_view>

namespace bacnet {

namespace {

// The first reason the date and time are not one real instant.
std::optional<std::string_view> invalid_reason(const Date& date, const Time& time) {
    if (date.year == Date::unspecified) return "date contains an unspecified year";
    // Month comes before day because the day's limit depends on it, and both must hold before the
    // weekday can be computed.
    if (date.month < 1 || date.month > 12) return "date month must be 1..=12";
    const std::int64_t year = 1900 + std::int64_t{date.year};
    if (date.day < 1 || date.day > calendar::days_in_month(year, date.month)) return "date day is invalid for its month";
    if (date.day_of_week < 1 || date.day_of_week > 7) return "date day-of-week must be 1..=7";
    // 1 January 1970 was a Thursday, so it passes with weekday 4 and no other.
    if (calendar::day_of_week_from_days(calendar::days_from_civil(year, date.month, date.day)) != date.day_of_week) {
        return "date day-of-week is inconsistent";
    }
    // The upper limits also reject 255, the BACnet octet for an unspecified field.
    if (time.hour > 23 || time.minute > 59 || time.second > 59 || time.hundredths > 99) {
        return "time must be fully specified and within its field ranges";
    }
    return std::nullopt;
}

}  // namespace

Result<void> apply_time_sync_request(const std::shared_ptr<ServerClock>& clock, const TimeSyncNotice& notice,
                                     const Bytes& service_data, bool is_utc) {
    if (clock == nullptr) return fail(Error::encoding("Device clock is disabled"));
    auto request = TimeSynchronizationRequest::decode(service_data.span());
    if (!request) return fail(request.error());
    const auto& [date, time] = *request;
    if (const auto reason = invalid_reason(date, time)) {
        return fail(Error::encoding(fmt::format("invalid time synchronization value: {}", *reason)));
    }

    const std::int64_t given =
        calendar::days_from_civil(1900 + std::int64_t{date.year}, date.month, date.day) * hundredths::per_day +
        time.hour * hundredths::per_hour + time.minute * hundredths::per_minute +
        time.second * hundredths::per_second + time.hundredths;
    const std::int16_t offset = clock->utc_offset_minutes();
    const bool daylight_saving = clock->daylight_saving();
    // The request carries local time unless it is the UTC service.
    std::int64_t utc = given;
    // Reverses the conversion made when the clock is read: 19:00 local with offset 300 becomes
    // 00:00 UTC the next day, or 23:00 the same day under daylight saving.
    if (!is_utc) utc += std::int64_t{offset} * hundredths::per_minute - (daylight_saving ? hundredths::per_hour : 0);
    // Instants are counted from 1970: an earlier one cannot be kept.
    if (utc < 0 || !frame_from_utc_hundredths(static_cast<std::uint64_t>(utc), offset, daylight_saving)) {
        return fail(Error::encoding("synchronized time is outside the BACnet Date range"));
    }
    // Anchored before the notice, so a callback that reads the clock sees the new time.
    clock->anchor(static_cast<std::uint64_t>(utc));
    if (notice) notice(TimeSyncData{service_data, is_utc});
    return {};
}

}  // namespace bacnet
