// BACnetTimeStamp: a time, a sequence number, or a date and time.
#pragma once

#include "bacnet/types/date_time.hpp"

#include <cstdint>
#include <variant>

namespace bacnet {

struct DateTime {
    Date date;
    Time time;
    friend constexpr bool operator==(const DateTime&, const DateTime&) noexcept = default;
};

/// The choice of a `Time` (context tag 0), a sequence number (context tag 1)
/// or a `DateTime` (context tag 2), in that order.
using BACnetTimeStamp = std::variant<Time, std::uint16_t, DateTime>;

}  // namespace bacnet
