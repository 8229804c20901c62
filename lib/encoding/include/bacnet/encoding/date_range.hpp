// BACnetDateRange, the span of days of Calendar entries and a Schedule's
// Effective_Period.
#pragma once

#include "bacnet/types/date_time.hpp"

#include <array>
#include <cstdint>

namespace bacnet {

struct BACnetDateRange {
    Date start_date;
    Date end_date;

    /// The two dates in their four-octet wire form, start first, untagged:
    /// the enclosing production supplies the tags.
    static constexpr std::array<std::uint8_t, 8> encode(const BACnetDateRange& range) noexcept {
        const Date& s = range.start_date;
        const Date& e = range.end_date;
        return {s.year, s.month, s.day, s.day_of_week, e.year, e.month, e.day, e.day_of_week};
    }

    friend constexpr bool operator==(const BACnetDateRange&, const BACnetDateRange&) noexcept = default;
};

}  // namespace bacnet
