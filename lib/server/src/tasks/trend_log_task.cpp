// The trend log task: the scan, the samples and their records with no wait
// in between, so the last-record map and the logs move together.
#include "tasks/trend_log_task.hpp"
#include "property_reads.hpp"

#include "bacnet/encoding/references.hpp"
#include "bacnet/log.hpp"
#include "bacnet/objects/log_buffer.hpp"
#include "bacnet/objects/reliability.hpp"
#include "cov/cov_notifications.hpp"
#include "events/intrinsic_reporting.hpp"
#include "bacnet/server/server.hpp"
#include "server_state.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

namespace bacnet {
namespace {

using boost::asio::awaitable;
using P = PropertyIdentifier;
using V = PropertyValue;

constexpr std::string_view trend_log_task_target = "bacnet_server::trend_log";

constexpr std::uint32_t cov_logging_type = 1;
constexpr std::uint32_t triggered_logging_type = 2;

/// The object and property a Log_DeviceObjectProperty value names, and the
/// device when it names one.
struct MonitoredReference {
    ObjectIdentifier object;
    PropertyIdentifier property;
    std::optional<ObjectIdentifier> device;
};

/// The reference's encoding (a BACnetDeviceObjectPropertyReference); the
/// unconfigured reference, of instance 4194303, and anything else name
/// nothing.
std::optional<MonitoredReference> monitored_reference(const V& value) {
    const auto* data = value.as<V::ApplicationData>();
    if (data == nullptr) return std::nullopt;
    auto decoded = decode_exactly(data->octets, decode_dopr_body, "Log_DeviceObjectProperty");
    if (!decoded) return std::nullopt;
    const BACnetDeviceObjectPropertyReference& reference = *decoded;
    if (reference.object_identifier.instance == ObjectIdentifier::max_instance) return std::nullopt;
    return MonitoredReference{reference.object_identifier, reference.property_identifier, reference.device_identifier};
}

// A device is local when its Device object is in this database. A reference that names no device
// does not reach this test and counts as local.
bool is_local_device(const ObjectDatabase& database, ObjectIdentifier device) {
    return device.object_type == ObjectType::DEVICE && database.get(device) != nullptr;
}

/// Whole seconds from `since` to `now`, at least 0 and at most the largest
/// 32-bit number.
std::uint32_t elapsed_seconds(std::chrono::steady_clock::time_point since, std::chrono::steady_clock::time_point now) {
    // Returning early keeps the difference positive, so the cast below cannot wrap. Fractions are
    // cut: 2.9 s counts as 2, and an interval of 3 has not yet run out.
    if (now <= since) return 0;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
    return static_cast<std::uint32_t>(
        std::min<std::int64_t>(seconds, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

// Only reads, and gathers the work for record_trend_logs to carry out. A log passed over before
// the reference is resolved gets no Reliability update either, so it keeps the Reliability it had.
TrendLogScan scan_trend_logs(const ObjectDatabase& database, const TrendLogLastRecords& last_records,
                             std::chrono::steady_clock::time_point now) {
    TrendLogScan scan;
    for (const ObjectIdentifier identifier : database.find_by_type(ObjectType::TREND_LOG)) {
        const BACnetObject* log = database.get(identifier);
        if (log == nullptr) continue;

        const auto interval_value = log->read_property(P::LOG_INTERVAL, std::nullopt);
        if (!interval_value) continue;
        const auto* interval_unsigned = interval_value->as<V::Unsigned>();
        if (interval_unsigned == nullptr) continue;
        const auto interval = static_cast<std::uint32_t>(interval_unsigned->value);
        // Without this test a zero interval would be due on every poll, since any elapsed time is
        // at least 0.
        if (interval == 0) continue;

        // Just the two types below are turned away; any other reading goes on as polled.
        const auto logging_type = enumerated_property(*log, P::LOGGING_TYPE);
        if (logging_type == cov_logging_type) {
            BACNET_LOG(warn, trend_log_task_target,
                       "COV-based trend logging not yet implemented", ("object", identifier));
            continue;
        }
        if (logging_type == triggered_logging_type) {
            BACNET_LOG(warn, trend_log_task_target,
                       "Triggered trend logging not yet implemented", ("object", identifier));
            continue;
        }

        const auto reference_value = log->read_property(P::LOG_DEVICE_OBJECT_PROPERTY, std::nullopt);
        if (!reference_value) continue;
        const auto reference = monitored_reference(*reference_value);
        if (!reference) continue;

        // Only local properties are sampled: a log of another device's
        // object must not record the local object that shares its
        // identifier.
        const bool remote = reference->device && !is_local_device(database, *reference->device);
        const auto reliability = enumerated_property(*log, P::RELIABILITY);
        if (remote) {
            // An update is queued only when the value differs, so a log already marked adds
            // nothing and an idle scan stays empty.
            if (reliability != Reliability::CONFIGURATION_ERROR.value) {
                scan.reliability_updates.push_back({identifier, Reliability::CONFIGURATION_ERROR});
            }
            continue;
        }
        // Clears only CONFIGURATION_ERROR. A Reliability set for another reason is left alone. The
        // log can still be due in this same scan.
        if (reliability == Reliability::CONFIGURATION_ERROR.value) {
            scan.reliability_updates.push_back({identifier, Reliability::NO_FAULT_DETECTED});
        }

        const auto last = last_records.find(identifier);
        // A log without an entry is due at once. With an interval of 60 and a last record at 10.0
        // s, a poll at 69.5 s sees 59 and passes over it, and one at 70.0 s samples.
        if (last != last_records.end() && elapsed_seconds(last->second, now) < interval) continue;
        scan.due.push_back({identifier, reference->object, reference->property});
    }
    return scan;
}

std::vector<ObjectIdentifier> record_trend_logs(ObjectDatabase& database, TrendLogLastRecords& last_records,
                                                const TrendLogScan& scan, std::chrono::steady_clock::time_point now,
                                                std::chrono::system_clock::time_point utc_now) {
    // The scan carries identifiers rather than pointers, so each object is looked up again and may
    // be gone by now.
    for (const DueTrendLog& due : scan.due) {
        const BACnetObject* object = database.get(due.object);
        // A missing object or a failed read still yields a record, with a Null datum, so the log
        // shows the gap instead of skipping the sample.
        const LogDatum datum = object != nullptr ? trend_log_datum(object->read_property(due.property, std::nullopt))
                                                 : LogDatum{BACnetLogRecord::Null{}};
        BACnetLogRecord record = make_record(datum, utc_now);
        BACnetObject* object_log = database.get_mut(due.trend_log);
        SampledLog* log = object_log != nullptr ? object_log->as<SampledLog>() : nullptr;
        // Also taken for an object that is no SampledLog. The entry makes it wait a full interval
        // instead of coming up as due on the next poll.
        if (log == nullptr) {
            last_records.insert_or_assign(due.trend_log, now);
            continue;
        }
        if (auto added = log->try_add_trend_record(std::move(record)); !added) {
            BACNET_LOG(warn, trend_log_task_target, "trend-log record insertion failed", ("object", due.trend_log),
                       ("error", added.error()));
            continue;
        }
        // The stamp is the time of this poll, not the last stamp plus the interval, so lateness
        // carries over: with an interval of 10, a sample at 10.4 s is followed by one no sooner
        // than 20.4 s. Missed intervals are not made up.
        last_records.insert_or_assign(due.trend_log, now);
    }

    std::vector<ObjectIdentifier> changed;
    for (const TrendLogReliabilityUpdate& update : scan.reliability_updates) {
        BACnetObject* object = database.get_mut(update.trend_log);
        auto* log = object != nullptr ? object->as<ReliabilityInput>() : nullptr;
        // A false answer from update_reliability counts as no change, and the log is then left out
        // of the notifications.
        if (log == nullptr || !log->update_reliability(update.reliability)) continue;
        changed.push_back(update.trend_log);
    }
    return changed;
}

LogDatum trend_log_datum(const Result<PropertyValue>& value) {
    using R = BACnetLogRecord;
    if (!value) return R::Null{};
    // Each branch tests the type the value holds, so a number keeps its kind in the record: an
    // Unsigned is not turned into a Signed or a Real.
    if (const auto* boolean = value->as<V::Boolean>()) return R::Boolean{boolean->value};
    if (const auto* number = value->as<V::Unsigned>()) return R::Unsigned{number->value};
    if (const auto* number = value->as<V::Signed>()) return R::Signed{number->value};
    if (const auto* real = value->as<V::Real>()) return R::Real{real->value};
    if (const auto* enumerated = value->as<V::Enumerated>()) return R::Enumerated{enumerated->value};
    return R::Null{};
}

BACnetLogRecord make_record(LogDatum datum, std::chrono::system_clock::time_point utc_now) {
    constexpr std::int64_t seconds_per_day = 86400;
    // The clamp keeps the count from going negative. Otherwise the remainder below could be
    // negative too, and the casts to 8 bits would wrap.
    const std::int64_t seconds =
        std::max<std::int64_t>(0, std::chrono::floor<std::chrono::seconds>(utc_now.time_since_epoch()).count());
    // For example, 90061 s is day 1 with 3661 s left, which gives 1970-01-02, a Friday (5), at
    // 01:01:01. The minute is 3661 / 60 = 61, then 61 % 60 = 1.
    const std::int64_t days = seconds / seconds_per_day;
    const std::int64_t of_day = seconds % seconds_per_day;
    const calendar::CivilDate civil = calendar::civil_from_days(days);
    // The year is held in 8 bits: 2154 gives 254, and without the cap 2156 would wrap to 0.
    const auto year = static_cast<std::uint8_t>(civil.year >= 2155 ? 255 : civil.year - 1900);
    const Date date{year, civil.month, civil.day, calendar::day_of_week_from_days(days)};
    const Time time{static_cast<std::uint8_t>(of_day / 3600), static_cast<std::uint8_t>(of_day / 60 % 60),
                    static_cast<std::uint8_t>(of_day % 60), 0};
    return BACnetLogRecord{DateTime{date, time}, std::move(datum), std::nullopt};
}

awaitable<void> poll_trend_logs(ServerState& state, std::chrono::steady_clock::time_point now,
                                std::chrono::system_clock::time_point utc_now) {
    // Scan and record use the same `now`, so the time that made a log due is also the one stored
    // as its last record.
    const TrendLogScan scan = scan_trend_logs(state.database, state.trend_log_last_records, now);
    if (scan.empty()) co_return;

    const std::vector<ObjectIdentifier> changed =
        record_trend_logs(state.database, state.trend_log_last_records, scan, now, utc_now);

    // A Reliability change shows in Status_Flags: notified as after a write.
    for (const ObjectIdentifier log : changed) {
        co_await fire_event_notifications_with_bindings(state, log);
        co_await fire_cov_notifications(state, log);
    }
}

awaitable<void> poll_trend_logs(ServerState& state) {
    // Intervals are measured on the steady clock, so setting the wall clock neither delays nor
    // hastens a sample. The system clock only stamps the records.
    co_await poll_trend_logs(state, std::chrono::steady_clock::now(), std::chrono::system_clock::now());
}

}  // namespace bacnet
