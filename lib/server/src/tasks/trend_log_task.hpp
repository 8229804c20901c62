// The trend log task: once a second the polled Trend Log objects whose log
// interval has run out sample the property of the local object they
// reference, and each hands the sample to its log.
//
//     co_await poll_trend_logs(state);   // the 1 s task
//
// A poll scans and, when something is due, records, with no wait in
// between, so the last-record map and the logs move together. A Trend Log whose reference names another device is not sampled
// (this device reads no remote properties): its Reliability reads
// CONFIGURATION_ERROR until the reference is local again.
#pragma once

#include "bacnet/encoding/log_record.hpp"
#include "bacnet/objects/database.hpp"
#include "bacnet/types/enumerations.hpp"
#include "bacnet/types/object_identifier.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include <chrono>
#include <functional>
#include <vector>

namespace bacnet {

struct ServerState;

/// When each Trend Log last handed a record over. Entries are added or
/// overwritten, never removed.
using TrendLogLastRecords =
    boost::unordered_flat_map<ObjectIdentifier, std::chrono::steady_clock::time_point, std::hash<ObjectIdentifier>>;

/// A Trend Log that samples in this poll.
struct DueTrendLog {
    ObjectIdentifier trend_log;
    ObjectIdentifier object;
    PropertyIdentifier property;

    friend constexpr bool operator==(const DueTrendLog&, const DueTrendLog&) noexcept = default;
};

/// A Reliability a Trend Log takes for its reference.
struct TrendLogReliabilityUpdate {
    ObjectIdentifier trend_log;
    Reliability reliability;

    friend constexpr bool operator==(const TrendLogReliabilityUpdate&, const TrendLogReliabilityUpdate&) noexcept =
        default;
};

/// What a scan found, in the database's per-type order.
struct TrendLogScan {
    std::vector<DueTrendLog> due;
    std::vector<TrendLogReliabilityUpdate> reliability_updates;

    bool empty() const noexcept { return due.empty() && reliability_updates.empty(); }
};

/// The Trend Logs due at `now`: a non-zero Unsigned Log_Interval (whole
/// seconds), polled Logging_Type (cov and triggered are logged as not
/// implemented and passed over), a Log_DeviceObjectProperty naming a local
/// object and property, and no record yet or Log_Interval seconds since the
/// last. A reference to another device is never due; it changes Reliability
/// to CONFIGURATION_ERROR, and a local reference clears that again. The
/// caller holds the database at least shared.
TrendLogScan scan_trend_logs(const ObjectDatabase& database, const TrendLogLastRecords& last_records,
                             std::chrono::steady_clock::time_point now);

/// Samples each due entry and hands the record to its Trend Log: a refused
/// record is logged and leaves the map unchanged (due again next poll); a
/// Trend Log gone since the scan still has its entry stored. Then applies
/// the Reliability updates. Answers the Trend Logs whose Reliability
/// changed. The caller holds the database exclusively.
std::vector<ObjectIdentifier> record_trend_logs(ObjectDatabase& database, TrendLogLastRecords& last_records,
                                                const TrendLogScan& scan, std::chrono::steady_clock::time_point now,
                                                std::chrono::system_clock::time_point utc_now);

/// The sample of a referenced property: Boolean, Unsigned, Signed, Real and
/// Enumerated as their datum, anything else (and a failed read) as null.
LogDatum trend_log_datum(const Result<PropertyValue>& value);

/// A record of `datum` stamped with `utc_now` in UTC: the year minus 1900
/// (255 from 2155 on), Monday = 1, hundredths 0, no status flags; an instant
/// before 1970 counts as 1970-01-01 00:00:00.
BACnetLogRecord make_record(LogDatum datum, std::chrono::system_clock::time_point utc_now);

/// One poll at the given monotonic and wall-clock instants; the Trend Logs
/// whose Reliability changed are then notified as after a write.
boost::asio::awaitable<void> poll_trend_logs(ServerState& state, std::chrono::steady_clock::time_point now,
                                             std::chrono::system_clock::time_point utc_now);

/// One tick of the trend log task: a poll at the current instants.
boost::asio::awaitable<void> poll_trend_logs(ServerState& state);

}  // namespace bacnet
