// The records held by Schedule and Calendar objects: time-values, calendar
// entries and special events, with the encoders that show them on the wire
// (an object reads them out as ApplicationData holding these octets).
//
//     ByteBuffer day;
//     encode_daily_schedule(day, monday);   // [0] time-values [0], 0E ... 0F
#pragma once

#include "bacnet/encoding/date_range.hpp"
#include "bacnet/types/bytes.hpp"
#include "bacnet/types/date_time.hpp"
#include "bacnet/types/error.hpp"
#include "bacnet/types/object_identifier.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

namespace bacnet {

/// A time of day and the value that takes effect then, its octets kept
/// verbatim.
struct BACnetTimeValue {
    Time time;
    std::vector<std::uint8_t> value;

    friend bool operator==(const BACnetTimeValue&, const BACnetTimeValue&) = default;
};

/// One day of a weekly schedule, in the order its entries were given.
using BACnetDailySchedule = std::vector<BACnetTimeValue>;

/// A day picked by month, week of month and day of week, 255 meaning any.
/// Month 13 is every odd month, 14 every even one; week 1 to 5 are days 1-7,
/// 8-14, 15-21, 22-28 and 29-31, week 6 the last seven days of the month and
/// 7 to 9 the seven days before the last 7, 14 and 21.
struct BACnetWeekNDay {
    static constexpr std::uint8_t any = 255;

    std::uint8_t month = any;
    std::uint8_t week_of_month = any;
    std::uint8_t day_of_week = any;  // 1 = Monday to 7 = Sunday

    /// The three octets as on the wire.
    static constexpr std::array<std::uint8_t, 3> encode(const BACnetWeekNDay& day) noexcept {
        return {day.month, day.week_of_month, day.day_of_week};
    }

    friend constexpr bool operator==(const BACnetWeekNDay&, const BACnetWeekNDay&) noexcept = default;
};

/// A date (a pattern when some of its fields are unspecified), a range of
/// dates or a week-n-day.
struct BACnetCalendarEntry {
    std::variant<Date, BACnetDateRange, BACnetWeekNDay> entry;

    friend bool operator==(const BACnetCalendarEntry&, const BACnetCalendarEntry&) = default;
};

/// An entry of a Schedule's Exception_Schedule: the days it covers, given
/// in place or by a Calendar object, the time-values of those days and its
/// priority (the lower number wins).
struct BACnetSpecialEvent {
    std::variant<BACnetCalendarEntry, ObjectIdentifier> period;
    std::vector<BACnetTimeValue> list_of_time_values;
    std::uint8_t event_priority = 16;

    friend bool operator==(const BACnetSpecialEvent&, const BACnetSpecialEvent&) = default;
};

/// BACnetTimeValue: the application-tagged Time, then the value octets as
/// held (one application-tagged value when the schedule was given one).
void encode_time_value(ByteBuffer& buffer, const BACnetTimeValue& entry);

/// BACnetDailySchedule: [0] with the day's time-values inside; an empty day
/// is the two tags alone, 0E 0F.
void encode_daily_schedule(ByteBuffer& buffer, std::span<const BACnetTimeValue> entries);

/// BACnetCalendarEntry: [0] Date, [1] BACnetDateRange (two application
/// Dates) or [2] the three week-n-day octets.
void encode_calendar_entry(ByteBuffer& buffer, const BACnetCalendarEntry& entry);

/// BACnetSpecialEvent: the period ([0] calendar entry or [1] Calendar
/// object), [2] time-values, [3] priority. A Calendar identifier that does
/// not encode is refused and nothing is appended.
[[nodiscard]] Result<void> encode_special_event(ByteBuffer& buffer, const BACnetSpecialEvent& event);

}  // namespace bacnet
