// TimeSynchronization and UTCTimeSynchronization (unconfirmed services 6
// and 9): one record, local time or UTC according to the service choice.
#pragma once

#include "bacnet/types/bytes.hpp"
#include "bacnet/types/date_time.hpp"
#include "bacnet/types/error.hpp"

#include <cstdint>
#include <span>

namespace bacnet {

struct TimeSynchronizationRequest {
    Date date;
    Time time;

    /// Application Date, then application Time.
    static void encode(const TimeSynchronizationRequest& request, ByteBuffer& buffer);
    /// Refuses octets after the time.
    static Result<TimeSynchronizationRequest> decode(std::span<const std::uint8_t> data);

    friend bool operator==(const TimeSynchronizationRequest&, const TimeSynchronizationRequest&) noexcept = default;
};

}  // namespace bacnet
