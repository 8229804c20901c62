// The trend log task: polls over a plain database at chosen instants (the
// interval, the Trend Log's own rules for disabled and full logs, references
// to missing objects and to other devices), the records' time stamps and
// data, and the task running on a served device.
#include "tasks/trend_log_task.hpp"

#include "bacnet/objects/analog.hpp"
#include "bacnet/objects/trend_log.hpp"
#include "bacnet/server/server.hpp"
#include "server_state.hpp"
#include "server_test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bacnet::server_test::trend_log_task_test {
namespace {

using P = PropertyIdentifier;
using T = ObjectType;
using V = PropertyValue;
using R = BACnetLogRecord;
using Instant = std::chrono::steady_clock::time_point;
using std::chrono::seconds;

const ObjectIdentifier av1{T::ANALOG_VALUE, 1};
const ObjectIdentifier tl1{T::TREND_LOG, 1};
const ObjectIdentifier tl2{T::TREND_LOG, 2};
// Has the instance that device_database() gives its Device object, so a reference naming this
// device counts as local.
const ObjectIdentifier device77{T::DEVICE, 77};

// 2023-11-14 22:13:20 UTC.
const auto utc_now = std::chrono::system_clock::time_point(seconds(1'700'000'000));
// The year octet counts from 1900, so 123 is 2023; the date's last field is the weekday with
// Monday as 1, and the time's last field is hundredths.
const DateTime utc_stamp{{123, 11, 14, 2}, {22, 13, 20, 0}};
// Polls take their instant as an argument, so the tests step forward from this fixed point and
// check exact intervals without sleeping.
const Instant start = Instant{} + std::chrono::hours(1);

// Returns the same frame at every read. A Trend Log takes the time of its own status records from
// the device clock, while the samples in these tests are stamped from the instant passed to the
// poll.
class FrameClock final : public ClockReader {
public:
    explicit FrameClock(ClockFrame frame) : frame_(frame) {}
    std::optional<ClockFrame> read_clock() const override { return frame_; }

private:
    ClockFrame frame_;
};
// Tuesday 2023-11-14 23:00:00, local.
constexpr ClockFrame device_time{123, 11, 14, 2, 23, 0, 0, 0, 0, false};

// Without `device` the reference carries no device at all, which is a different case from naming
// the local device explicitly.
BACnetDeviceObjectPropertyReference local_reference(ObjectIdentifier object,
                                                    std::optional<ObjectIdentifier> device = std::nullopt) {
    return {object, P::PRESENT_VALUE, std::nullopt, device};
}

// Builds a Trend Log ready to be added to a database. The interval goes through write_property, as
// a client's write would, and the polls below treat it as whole seconds. The default buffer of 100
// is larger than any of these tests fills, so tests about a full log pass their own size.
std::unique_ptr<TrendLogObject> trend_log(std::uint32_t instance, std::uint32_t interval,
                                          std::optional<BACnetDeviceObjectPropertyReference> reference,
                                          std::uint32_t buffer_size = 100) {
    auto log = TrendLogObject::create(instance, "TL " + std::to_string(instance), buffer_size);
    EXPECT_TRUE(log);
    EXPECT_TRUE(log->write_property(P::LOG_INTERVAL, std::nullopt, V::Unsigned{interval}, {}));
    log->set_log_device_object_property(std::move(reference));
    return std::make_unique<TrendLogObject>(std::move(*log));
}

// Device 77 and AV 1 at 21.5.
ObjectDatabase sampled_database() {
    ObjectDatabase database = device_database();
    auto av = AnalogValueObject::create(1, "AV 1");
    EXPECT_TRUE(av);
    EXPECT_TRUE(av->write_property(P::PRESENT_VALUE, std::nullopt, V::Real{21.5f}, {}));
    EXPECT_TRUE(database.add(std::make_unique<AnalogValueObject>(std::move(*av))));
    return database;
}

const TrendLogObject& log_of(const ObjectDatabase& database, ObjectIdentifier log) {
    const auto* found = dynamic_cast<const TrendLogObject*>(database.get(log));
    EXPECT_NE(found, nullptr);
    return *found;
}

// Copies the buffer, so the result can be compared as a vector and does not change when a later
// poll adds records.
std::vector<R> records(const ObjectDatabase& database, ObjectIdentifier log) {
    const auto& held = log_of(database, log).log_buffer().records();
    return {held.begin(), held.end()};
}

// A failed read fails the test and yields Null, so the caller's comparison still has a value to
// work on.
V read(const ObjectDatabase& database, ObjectIdentifier object, PropertyIdentifier property) {
    auto value = database.get(object)->read_property(property, std::nullopt);
    EXPECT_TRUE(value);
    return value ? *value : V(V::Null{});
}

/// One poll as the task makes it, without the locks.
struct Poller {
    // Both members carry over from one poll to the next: `last_records` holds when each log last
    // recorded, and a log without an entry is due at once.
    ObjectDatabase database = sampled_database();
    TrendLogLastRecords last_records;

    // The scan picks the due logs, then recording samples their references and updates
    // `last_records`. The result lists the logs whose reliability changed in this poll: a fault
    // appearing or clearing, but not one that merely persists. Each sample gets the stamp
    // `utc_now` whatever `now` is, so the expected records stay the same across polls.
    std::vector<ObjectIdentifier> poll(Instant now) {
        const TrendLogScan scan = scan_trend_logs(database, last_records, now);
        return record_trend_logs(database, last_records, scan, now, utc_now);
    }
};

R sample(LogDatum datum) { return R{utc_stamp, datum, std::nullopt}; }

// --- Polls ----------------------------------------------------------------------

TEST(TrendLogPoll, RecordsAtItsIntervalInWholeSeconds) {
    Poller poller;
    ASSERT_TRUE(poller.database.add(trend_log(1, 10, local_reference(av1))));
    // Log_Interval 0 is never polled, whatever it references.
    ASSERT_TRUE(poller.database.add(trend_log(2, 0, local_reference(av1))));

    struct Step {
        Instant at;
        std::size_t records;
    };
    // The steps share one poller, so each count builds on those before it. With interval 10, 9.999
    // s truncates to 9 and is not due; the record at 10 makes 15 too early and 20 due; at 45, 25 s
    // have passed, yet one record is added rather than two.
    const std::vector<Step> steps = {
        {start, 1},                                                // never polled: due at once
        {start + seconds(9) + std::chrono::milliseconds(999), 1},  // 9 whole seconds
        {start + seconds(10), 2},
        {start + seconds(15), 2},  // counted from the last record, not the grid
        {start + seconds(20), 3},
        {start + seconds(45), 4},  // a late poll records once
    };
    for (const Step& step : steps) {
        SCOPED_TRACE((step.at - start).count());
        poller.poll(step.at);
        EXPECT_EQ(records(poller.database, tl1).size(), step.records);
    }
    EXPECT_EQ(records(poller.database, tl1).front(), sample(R::Real{21.5f}));
    EXPECT_TRUE(records(poller.database, tl2).empty());
    // A log that is never polled must not gain an entry either, so the map holds just the logs
    // that have recorded.
    EXPECT_FALSE(poller.last_records.contains(tl2));
}

TEST(TrendLogPoll, TheTrendLogDecidesWhatIsKept) {
    // Log_Enable false (which leaves its own status record): the sample is
    // accepted but not stored, and the interval restarts.
    {
        Poller poller;
        // The clock is in place before Log_Enable is written, because that write makes the log add
        // a status record, which needs a time stamp.
        poller.database.set_clock_reader(std::make_shared<FrameClock>(device_time));
        ASSERT_TRUE(poller.database.add(trend_log(1, 10, local_reference(av1))));
        ASSERT_TRUE(poller.database.get_mut(tl1)->write_property(P::LOG_ENABLE, std::nullopt, V::Boolean{false}, {}));
        poller.poll(start);
        const auto kept = records(poller.database, tl1);
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_TRUE(kept[0].is_status_record());
        // The accepted sample counts as a record for the interval although the buffer did not take
        // it; otherwise a disabled log would be due again at every poll.
        EXPECT_EQ(poller.last_records.at(tl1), start);
        EXPECT_TRUE(scan_trend_logs(poller.database, poller.last_records, start + seconds(9)).due.empty());
    }
    // Stop_When_Full with a buffer of three: two samples, then the status
    // record that disables the log takes the last slot; nothing after it.
    {
        Poller poller;
        poller.database.set_clock_reader(std::make_shared<FrameClock>(device_time));
        auto log = trend_log(1, 1, local_reference(av1), 3);
        ASSERT_TRUE(log->write_property(P::STOP_WHEN_FULL, std::nullopt, V::Boolean{true}, {}));
        ASSERT_TRUE(poller.database.add(std::move(log)));
        // Polls at 0 and 1 s store samples, the one at 2 s brings the status record that disables
        // the log, and those at 3 and 4 s leave the buffer unchanged.
        for (int second = 0; second < 5; ++second) poller.poll(start + seconds(second));
        const auto kept = records(poller.database, tl1);
        ASSERT_EQ(kept.size(), 3u);
        EXPECT_EQ(kept[0], sample(R::Real{21.5f}));
        EXPECT_EQ(kept[1], sample(R::Real{21.5f}));
        EXPECT_TRUE(kept[2].is_status_record());
        EXPECT_EQ(read(poller.database, tl1, P::LOG_ENABLE), V(V::Boolean{false}));
        // The status record counts towards the total as well: two samples and one status record
        // make 3.
        EXPECT_EQ(read(poller.database, tl1, P::TOTAL_RECORD_COUNT), V(V::Unsigned{3}));
    }
    // Without a device clock the full log cannot stamp its status record:
    // the record is refused, logged, and due again at the next poll.
    {
        test::RecordingSink log_events;
        Poller poller;
        // With room for one record and Stop_When_Full set, the very first sample already calls for
        // the status record.
        auto log = trend_log(1, 10, local_reference(av1), 1);
        ASSERT_TRUE(log->write_property(P::STOP_WHEN_FULL, std::nullopt, V::Boolean{true}, {}));
        ASSERT_TRUE(poller.database.add(std::move(log)));
        poller.poll(start);
        EXPECT_FALSE(poller.last_records.contains(tl1));
        const auto refused = log_events.with_message("trend-log record insertion failed");
        ASSERT_EQ(refused.size(), 1u);
        EXPECT_EQ(refused[0].field("object"), "TREND_LOG,1");
        // One second is far short of the interval of 10, so the log can be due only because the
        // refused record left no entry in `last_records`.
        EXPECT_EQ(scan_trend_logs(poller.database, poller.last_records, start + seconds(1)).due.size(), 1u);
    }
}

TEST(TrendLogPoll, WhatIsReferencedAndHowItIsSampled) {
    Poller poller;
    // A missing object gives null records; TL 2, listed later, samples AV 1
    // in the same poll.
    ASSERT_TRUE(poller.database.add(trend_log(1, 5, local_reference({T::ANALOG_VALUE, 99}))));
    ASSERT_TRUE(poller.database.add(trend_log(2, 5, local_reference(av1, device77))));
    // Without a reference there is nothing to poll.
    ASSERT_TRUE(poller.database.add(trend_log(3, 5, std::nullopt)));
    // Scan and record are called separately here so that the due list itself can be checked before
    // anything is sampled.
    const TrendLogScan scan = scan_trend_logs(poller.database, poller.last_records, start);
    // Logs come in the order TL 1, TL 2, and TL 3 is absent. The device part of the reference is
    // resolved during the scan, so a due entry names just the object and the property.
    EXPECT_EQ(scan.due, (std::vector<DueTrendLog>{{tl1, {T::ANALOG_VALUE, 99}, P::PRESENT_VALUE},
                                                  {tl2, av1, P::PRESENT_VALUE}}));
    // A missing object on the local device is not a configuration error: no log is reported, and
    // the null record still restarts the interval.
    EXPECT_TRUE(record_trend_logs(poller.database, poller.last_records, scan, start, utc_now).empty());
    EXPECT_EQ(records(poller.database, tl1), std::vector<R>{sample(R::Null{})});
    EXPECT_EQ(records(poller.database, tl2), std::vector<R>{sample(R::Real{21.5f})});
    EXPECT_EQ(poller.last_records.at(tl1), start);
    EXPECT_EQ(poller.last_records.at(tl2), start);
}

TEST(TrendLogPoll, AnotherDevicesObjectIsNotLoggedAndShowsInReliability) {
    Poller poller;
    // Device 99's AV 1 shares its identifier with the local AV 1.
    ASSERT_TRUE(poller.database.add(trend_log(1, 1, local_reference(av1, ObjectIdentifier{T::DEVICE, 99}))));

    // The log is reported because its reliability has just changed. Matching on the object
    // identifier alone would have sampled the local AV 1 and stored 21.5 under another device's
    // name.
    EXPECT_EQ(poller.poll(start), std::vector<ObjectIdentifier>{tl1});
    EXPECT_EQ(poller.poll(start + seconds(1)), std::vector<ObjectIdentifier>{});  // reported once
    EXPECT_TRUE(records(poller.database, tl1).empty());
    EXPECT_EQ(read(poller.database, tl1, P::TOTAL_RECORD_COUNT), V(V::Unsigned{0}));
    // Nothing was recorded, so the log stays due and is looked at again at each poll, which lets a
    // corrected reference take effect without waiting out an interval.
    EXPECT_FALSE(poller.last_records.contains(tl1));
    EXPECT_EQ(read(poller.database, tl1, P::RELIABILITY), V(V::Enumerated{Reliability::CONFIGURATION_ERROR.value}));
    // Status_Flags fills its four bits from the high end: in-alarm, fault, overridden,
    // out-of-service. 0x40 is therefore fault alone.
    EXPECT_EQ(read(poller.database, tl1, P::STATUS_FLAGS), V(V::BitString{4, {0x40}}));

    // Pointed at the local device again, it logs and the fault clears.
    dynamic_cast<TrendLogObject*>(poller.database.get_mut(tl1))
        ->set_log_device_object_property(local_reference(av1, device77));
    // The log is reported a second time because the fault cleared, which is a reliability change
    // too.
    EXPECT_EQ(poller.poll(start + seconds(2)), std::vector<ObjectIdentifier>{tl1});
    EXPECT_EQ(records(poller.database, tl1), std::vector<R>{sample(R::Real{21.5f})});
    EXPECT_EQ(read(poller.database, tl1, P::RELIABILITY), V(V::Enumerated{Reliability::NO_FAULT_DETECTED.value}));
    EXPECT_EQ(read(poller.database, tl1, P::STATUS_FLAGS), V(V::BitString{4, {0x00}}));
}

TEST(TrendLogPoll, CovAndTriggeredLogsWarnAndRecordNothing) {
    test::RecordingSink log_events;
    Poller poller;
    const std::vector<std::pair<std::uint32_t, const char*>> types = {
        {1, "COV-based trend logging not yet implemented"}, {2, "Triggered trend logging not yet implemented"}};
    std::uint32_t instance = 0;
    for (const auto& [type, message] : types) {
        // The instance counts up in step with the logging type, so TL 1 has type 1 and TL 2 has
        // type 2; the check of the warning's object field below relies on this.
        auto log = trend_log(++instance, 1, local_reference(av1));
        log->set_logging_type(type);
        ASSERT_TRUE(poller.database.add(std::move(log)));
        // With Log_Interval 0 it is not even looked at.
        auto idle = trend_log(instance + 10, 0, local_reference(av1));
        idle->set_logging_type(type);
        ASSERT_TRUE(poller.database.add(std::move(idle)));
    }
    poller.poll(start);
    poller.poll(start + seconds(1));
    for (const auto& [type, message] : types) {
        const auto warnings = log_events.with_message(message);
        // One log of each type polled twice gives 2 warnings. Had the idle logs, TL 11 and TL 12,
        // been examined as well, there would be 4.
        ASSERT_EQ(warnings.size(), 2u) << message;  // at every poll
        EXPECT_EQ(warnings[0].field("object"), fmt::format("TREND_LOG,{}", type));
    }
    // Without an entry these logs remain due, which is why the warning repeats at the second poll.
    EXPECT_TRUE(poller.last_records.empty());
    EXPECT_TRUE(records(poller.database, tl1).empty());
}

// --- Records ----------------------------------------------------------------------

TEST(TrendLogRecord, StampedInUtcFromTheSystemClock) {
    struct Case {
        const char* name;
        std::chrono::system_clock::time_point at;
        DateTime stamp;
    };
    using std::chrono::system_clock;
    // The year is one octet counted from 1900, so 2154 is stored as 254 and 2155 as 255, the last
    // value that fits. Instants before 1970 are clamped to the epoch instead of giving a negative
    // time of day, and the leap day checks the calendar arithmetic.
    const std::vector<Case> cases = {
        {"2023-11-14 22:13:20, a Tuesday", utc_now, utc_stamp},
        {"sub-second part dropped", utc_now + std::chrono::milliseconds(990), utc_stamp},
        {"the epoch, a Thursday", system_clock::time_point{}, {{70, 1, 1, 4}, {0, 0, 0, 0}}},
        {"before the epoch counts as the epoch", system_clock::time_point{} - seconds(1),
         {{70, 1, 1, 4}, {0, 0, 0, 0}}},
        {"2154-12-31 23:59:59", system_clock::time_point(seconds(5'838'047'999)),
         {{254, 12, 31, 2}, {23, 59, 59, 0}}},
        {"2155-01-01 carries year 255", system_clock::time_point(seconds(5'838'048'000)),
         {{255, 1, 1, 3}, {0, 0, 0, 0}}},
        {"a leap day", system_clock::time_point(seconds(1'709'164'800)), {{124, 2, 29, 4}, {0, 0, 0, 0}}},
    };
    for (const Case& c : cases) {
        const R record = make_record(R::Boolean{true}, c.at);
        EXPECT_EQ(record.timestamp, c.stamp) << c.name;
        EXPECT_EQ(record.datum, LogDatum(R::Boolean{true})) << c.name;
        // A sample carries no status flags, so the optional must be empty rather than hold four
        // zero bits.
        EXPECT_FALSE(record.status_flags) << c.name;
    }
}

TEST(TrendLogRecord, DatumByValueKind) {
    struct Case {
        const char* name;
        // A Result rather than a plain value, because a failed property read is also an input: it
        // must give a null datum, not lose the record.
        Result<V> value;
        LogDatum datum;
    };
    // Boolean, Unsigned, Signed, Real and Enumerated keep their kind and value; the other kinds
    // listed become Null, so a Double is not narrowed to Real. The Unsigned case exceeds 32 bits
    // to show that the value is not cut short.
    const std::vector<Case> cases = {
        {"Boolean", V(V::Boolean{true}), R::Boolean{true}},
        {"Unsigned", V(V::Unsigned{4'000'000'000'000ULL}), R::Unsigned{4'000'000'000'000ULL}},
        {"Signed", V(V::Signed{-5}), R::Signed{-5}},
        {"Real", V(V::Real{1.25f}), R::Real{1.25f}},
        {"Enumerated", V(V::Enumerated{3}), R::Enumerated{3}},
        {"Double", V(V::Double{2.5}), R::Null{}},
        {"CharacterString", V(V::CharacterString{"text"}), R::Null{}},
        {"Null", V(V::Null{}), R::Null{}},
        {"a List", V(V::List{{V(V::Real{1.0f})}}), R::Null{}},
        {"a failed read",
         Result<V>(fail(Error::protocol(ErrorClass::PROPERTY, ErrorCode::UNKNOWN_PROPERTY))), R::Null{}},
    };
    for (const Case& c : cases) EXPECT_EQ(trend_log_datum(c.value), c.datum) << c.name;
}

// --- The task on a served device ---------------------------------------------------

TEST(TrendLogTask, TheServedDeviceRecordsAtOnce) {
    ObjectDatabase database = sampled_database();
    // An interval of an hour keeps the running task from adding a second periodic record while the
    // test runs, so the exact counts below hold.
    ASSERT_TRUE(database.add(trend_log(1, 3600, local_reference(av1))));
    ServerFixture fixture(ServerConfig{}, std::nullopt, std::move(database), {});
    ASSERT_TRUE(fixture.server);
    ServerState& state = *fixture.server->state();
    // The task changes the database on the server's strand, so the count is read there too.
    // `state` goes to the inner lambda as a parameter because a coroutine frame keeps its
    // parameters but not the lambda's captures.
    auto total_records = [&state] {
        return on_server(state, [](ServerState& served) -> boost::asio::awaitable<std::uint64_t> {
            co_return log_of(served.database, tl1).log_buffer().total_record_count();
        }(state));
    };
    // The task's first tick comes as soon as it starts.
    EXPECT_TRUE(test::eventually([&] { return total_records() == 1; }));
    // A poll an interval later records again.
    on_server(state, [](ServerState& served) -> boost::asio::awaitable<bool> {
        // Runs the task's own poll directly, on the strand, with a steady time two hours ahead, so
        // the hour's interval has passed without waiting. Two intervals have elapsed, but a late
        // poll records once, so the total goes from 1 to 2.
        co_await poll_trend_logs(served, std::chrono::steady_clock::now() + std::chrono::hours(2),
                                 std::chrono::system_clock::now());
        co_return true;
    }(state));
    EXPECT_EQ(total_records(), 2u);
}

}  // namespace
}  // namespace bacnet::server_test::trend_log_task_test
