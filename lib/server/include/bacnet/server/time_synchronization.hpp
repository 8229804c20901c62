// TimeSynchronization and UTCTimeSynchronization received by the hosted
// device: they re-anchor the device clock.
#pragma once

#include "bacnet/server/clock.hpp"
#include "bacnet/types/bytes.hpp"
#include "bacnet/types/error.hpp"

#include <functional>
#include <memory>

namespace bacnet {

/// What the host is told of an accepted time synchronization.
struct TimeSyncData {
    /// The request's service data as received.
    Bytes service_data;
    /// UTCTimeSynchronization rather than TimeSynchronization.
    bool is_utc = false;
};

using TimeSyncNotice = std::function<void(const TimeSyncData&)>;

/// Sets the clock from a request's service data (local time, or UTC when
/// `is_utc`), then tells `notice`, outside the clock's lock. A refused
/// request leaves the clock as it was; a server without a clock refuses
/// every request.
Result<void> apply_time_sync_request(const std::shared_ptr<ServerClock>& clock, const TimeSyncNotice& notice,
                                     const Bytes& service_data, bool is_utc);

}  // namespace bacnet
