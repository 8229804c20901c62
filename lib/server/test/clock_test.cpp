/*
 * Checks how UTC time becomes a device's local date and time, and how time synchronization moves
 * the device clock. The conversion is tested alone first, with times counted in hundredths of a
 * second since 1970. The DeviceClock tests then drive a ServerClock from two hand-moved time
 * sources: it follows the system clock until a request is accepted, and after that the accepted
 * time plus what the monotonic clock has advanced. Refused requests must change nothing and send
 * no notice. The last test reads the clock through a Device object in a database.
 */
#include "bacnet/server/clock.hpp"

#include "bacnet/objects/database.hpp"
#include "bacnet/objects/device.hpp"
#include "bacnet/server/time_synchronization.hpp"
#include "bacnet/services/time_synchronization.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bacnet::clock_test {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Milliseconds divided by 10 give hundredths: one second is 1000 ms, so 100. The result is
// unsigned, so the date must not be before 1970.
std::uint64_t utc_of(year_month_day date, hours h = 0h, minutes m = 0min, seconds s = 0s) {
    const auto since = sys_days(date).time_since_epoch() + h + m + s;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(since).count() / 10);
}

// Expected wall time in BACnet form: the year counts from 1900, so 124 is 2024, and the weekday
// runs from 1 for Monday to 7 for Sunday.
struct Wall {
    std::uint8_t year, month, day, day_of_week, hour, minute, second, hundredths;
};

::testing::AssertionResult shows(const std::optional<ClockFrame>& frame, Wall want) {
    if (!frame) return ::testing::AssertionFailure() << "no frame";
    const Wall got{frame->year, frame->month,  frame->day,    frame->day_of_week,
                   frame->hour, frame->minute, frame->second, frame->hundredths};
    const auto text = [](const Wall& w) {
        return std::to_string(1900 + w.year) + "-" + std::to_string(w.month) + "-" + std::to_string(w.day) + " dow " +
               std::to_string(w.day_of_week) + " " + std::to_string(w.hour) + ":" + std::to_string(w.minute) + ":" +
               std::to_string(w.second) + "." + std::to_string(w.hundredths);
    };
    // Comparing the printed forms covers all eight fields and makes a failure readable. The
    // frame's UTC offset and daylight saving flag are not part of it, so tests that care check
    // those separately.
    if (text(got) != text(want)) return ::testing::AssertionFailure() << "got " << text(got) << ", want " << text(want);
    return ::testing::AssertionSuccess();
}

TEST(FrameFromUtcHundredths, LocalDateAndTime) {
    struct Case {
        const char* name;
        std::uint64_t utc;
        std::int16_t offset;
        bool dst;
        std::optional<Wall> want;
    };
    // The offset counts minutes west of UTC and is subtracted, and daylight saving adds an hour:
    // 12:00 UTC with 300 gives 7:00, or 8:00 with daylight saving. An offset of -60 moves 23:30 to
    // 0:30 on the next day. UTC 0 with 300 falls in 1969, so the local time may lie before the
    // epoch. Year 254, which is 2154, is the last that fits, since 255 means unspecified; later
    // local dates give no frame.
    const std::vector<Case> cases = {
        {"epoch", 0, 0, false, Wall{70, 1, 1, 4, 0, 0, 0, 0}},
        {"leap day", utc_of(2024y / 2 / 29, 12h, 34min, 56s) + 78, 0, false, Wall{124, 2, 29, 4, 12, 34, 56, 78}},
        {"five hours behind UTC", utc_of(2024y / 2 / 29, 12h), 300, false, Wall{124, 2, 29, 4, 7, 0, 0, 0}},
        {"and daylight saving", utc_of(2024y / 2 / 29, 12h), 300, true, Wall{124, 2, 29, 4, 8, 0, 0, 0}},
        {"before the epoch locally", 0, 300, false, Wall{69, 12, 31, 3, 19, 0, 0, 0}},
        {"east of UTC across midnight", utc_of(2024y / 12 / 31, 23h, 30min), -60, false, Wall{125, 1, 1, 3, 0, 30, 0, 0}},
        {"last local day", utc_of(2154y / 12 / 31, 22h, 59min), -60, false, Wall{254, 12, 31, 2, 23, 59, 0, 0}},
        {"past 2154", utc_of(2154y / 12 / 31, 23h, 30min), -60, false, std::nullopt},
        {"far future", ~std::uint64_t{0}, 0, false, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto frame = frame_from_utc_hundredths(c.utc, c.offset, c.dst);
        if (c.want) {
            EXPECT_TRUE(shows(frame, *c.want)) << c.name;
            EXPECT_EQ(frame->utc_offset_minutes, c.offset) << c.name;
            EXPECT_EQ(frame->daylight_saving, c.dst) << c.name;
        } else {
            EXPECT_EQ(frame, std::nullopt) << c.name;
        }
    }
}

// A system clock and a monotonic clock the test moves by hand.
struct FakeTime {
    // The fraction of 678912 microseconds is deliberately not a whole hundredth: a reading must
    // cut it to 67, not round it to 68.
    system_clock::time_point system = sys_days(2024y / 5 / 17) + 12h + 30min + 45s + 678912us;
    steady_clock::time_point monotonic{};

    // The lambdas hold a pointer to this object, so it must stay in place and outlive every clock
    // made from it.
    ClockTimeSources sources() {
        return {[this] { return system; }, [this] { return monotonic; }};
    }
};

Bytes request(Date date, Time time) {
    ByteBuffer buffer;
    TimeSynchronizationRequest::encode({date, time}, buffer);
    return Bytes::copy_from(buffer.span());
}

class DeviceClock : public ::testing::Test {
protected:
    // All clocks made in a test share the fixture's time, so moving it moves each of them.
    std::shared_ptr<ServerClock> make_clock(std::int16_t offset = 0, bool dst = false) {
        return std::make_shared<ServerClock>(offset, dst, time.sources());
    }

    FakeTime time;
    std::vector<TimeSyncData> notices;
    // Records each notice in order, so a test can check both that one was sent and that none was.
    TimeSyncNotice notice = [this](const TimeSyncData& data) { notices.push_back(data); };
};

TEST_F(DeviceClock, FollowsTheSystemClockUntilSynchronized) {
    const auto clock = make_clock();
    EXPECT_TRUE(shows(clock->read_clock(), Wall{124, 5, 17, 5, 12, 30, 45, 67}));
    // 12:30:45 plus 90 minutes is 14:00:45; the clock reads its source on each call and keeps no
    // earlier reading.
    time.system += 90min;
    EXPECT_TRUE(shows(clock->read_clock(), Wall{124, 5, 17, 5, 14, 0, 45, 67}));
    time.system = system_clock::time_point(-24h);  // before 1970 counts as 1970
    EXPECT_TRUE(shows(clock->read_clock(), Wall{70, 1, 1, 4, 0, 0, 0, 0}));

    const auto local = make_clock(300, true);
    time.system = sys_days(2024y / 2 / 29) + 12h;
    EXPECT_TRUE(shows(local->read_clock(), Wall{124, 2, 29, 4, 8, 0, 0, 0}));
}

TEST_F(DeviceClock, SynchronizationAnchorsItOnTheMonotonicClock) {
    // This zone is an hour east of UTC with daylight saving, so local time is two hours ahead of
    // UTC.
    const auto clock = make_clock(-60, true);
    const auto data = request(Date{124, 12, 15, 7}, Time{10, 0, 0, 0});
    // 2024-12-15 is a Sunday.
    ASSERT_TRUE(apply_time_sync_request(clock, notice, data, false));
    // Local 10:00 an hour east of UTC with daylight saving is 08:00 UTC.
    EXPECT_TRUE(shows(frame_from_utc_hundredths(utc_of(2024y / 12 / 15, 8h), -60, true),
                      Wall{124, 12, 15, 7, 10, 0, 0, 0}));
    EXPECT_TRUE(shows(clock->read_clock(), Wall{124, 12, 15, 7, 10, 0, 0, 0}));

    // The two moves leave the system clock 4000 hours back, so a clock still following it would
    // show another date.
    time.system += 1000h;  // the system clock no longer matters
    time.system -= 5000h;
    EXPECT_TRUE(shows(clock->read_clock(), Wall{124, 12, 15, 7, 10, 0, 0, 0}));
    // 61239 ms is 1 minute, 1 second and 23.9 hundredths, so 10:00:00.00 becomes 10:01:01.23.
    time.monotonic += 61239ms;  // whole hundredths, truncated
    EXPECT_TRUE(shows(clock->read_clock(), Wall{124, 12, 15, 7, 10, 1, 1, 23}));

    // UTC synchronization: the request carries UTC; a later one replaces the anchor.
    ASSERT_TRUE(apply_time_sync_request(clock, notice, request(Date{100, 2, 29, 2}, Time{23, 59, 59, 99}), true));
    // 23:59:59.99 UTC on 29 February 2000 plus two hours is 1:59:59.99 on 1 March. The 61239 ms
    // already on the monotonic clock are not added, because the new anchor starts from the current
    // monotonic reading.
    EXPECT_TRUE(shows(clock->read_clock(), Wall{100, 3, 1, 3, 1, 59, 59, 99}));

    ASSERT_EQ(notices.size(), 2u);
    // The notice carries the request octets as they were received, not a converted time.
    EXPECT_EQ(notices[0].service_data, data);
    EXPECT_FALSE(notices[0].is_utc);
    EXPECT_TRUE(notices[1].is_utc);
}

TEST_F(DeviceClock, RefusedSynchronizationsLeaveItAlone) {
    struct Case {
        const char* name;
        Date date;
        Time time;
        bool is_utc;
        std::string message;
    };
    const Time noon{12, 0, 0, 0};
    const std::string invalid = "invalid time synchronization value: ";
    const std::string fields = invalid + "time must be fully specified and within its field ranges";
    // A row may break more than one rule, and the expected message shows which check comes first:
    // 31 June is refused for its day before its weekday is compared. 29 February 2024 is a
    // Thursday, so weekday 5 is inconsistent. 2100 is no leap year, being divisible by 100 but not
    // by 400. The last two rows are valid dates that fail only on range: 23:30 UTC at the end of
    // 2154 is already 2155 an hour further east.
    const std::vector<Case> cases = {
        {"unspecified year", Date{255, 1, 1, 1}, noon, false, invalid + "date contains an unspecified year"},
        {"month 0", Date{124, 0, 1, 1}, noon, false, invalid + "date month must be 1..=12"},
        {"month 13", Date{124, 13, 1, 1}, noon, false, invalid + "date month must be 1..=12"},
        {"2100-02-29", Date{200, 2, 29, 1}, noon, false, invalid + "date day is invalid for its month"},
        {"2023-02-29", Date{123, 2, 29, 3}, noon, false, invalid + "date day is invalid for its month"},
        {"June 31", Date{124, 6, 31, 1}, noon, false, invalid + "date day is invalid for its month"},
        {"day 0", Date{124, 6, 0, 1}, noon, false, invalid + "date day is invalid for its month"},
        {"weekday 0", Date{124, 2, 29, 0}, noon, false, invalid + "date day-of-week must be 1..=7"},
        {"weekday unspecified", Date{124, 2, 29, 255}, noon, false, invalid + "date day-of-week must be 1..=7"},
        {"wrong weekday", Date{124, 2, 29, 5}, noon, false, invalid + "date day-of-week is inconsistent"},
        {"hundredths 100", Date{124, 2, 29, 4}, Time{12, 0, 0, 100}, false, fields},
        {"hour 24", Date{124, 2, 29, 4}, Time{24, 0, 0, 0}, true, fields},
        {"minute unspecified", Date{124, 2, 29, 4}, Time{12, 255, 0, 0}, false, fields},
        {"second 60", Date{124, 2, 29, 4}, Time{12, 0, 60, 0}, false, fields},
        {"local date past 2154", Date{254, 12, 31, 2}, Time{23, 30, 0, 0}, true,
         "synchronized time is outside the BACnet Date range"},
        {"before 1970", Date{50, 6, 1, 4}, noon, false, "synchronized time is outside the BACnet Date range"},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh clock, so a request wrongly accepted in one case cannot affect
        // the next. The offset of -60 is what pushes the 2154 row out of range.
        const auto clock = make_clock(-60, false);
        const auto result = apply_time_sync_request(clock, notice, request(c.date, c.time), c.is_utc);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), Error::encoding(c.message)) << c.name << ": " << result.error().message();
        // Still free-running: it moves with the system clock.
        time.system += 1h;
        // The expected time is the starting time with its 67 hundredths plus 360000 hundredths,
        // which is one hour. An anchored clock would not have moved, as the monotonic time stands
        // still here.
        EXPECT_EQ(clock->read_clock(),
                  frame_from_utc_hundredths(utc_of(2024y / 5 / 17, 12h, 30min, 45s) + 67 + 360000, -60, false))
            << c.name;
        // Put back so that the next case starts from the same system time.
        time.system -= 1h;
    }
    EXPECT_TRUE(notices.empty());
}

TEST_F(DeviceClock, DisabledClockAndUndecodableRequestsAreRefused) {
    const auto good = request(Date{124, 2, 29, 4}, Time{12, 0, 0, 0});
    // A null clock stands for a disabled one. The request itself is valid, so the refusal can only
    // come from the missing clock, for local and UTC requests alike.
    EXPECT_EQ(apply_time_sync_request(nullptr, notice, good, false).error(), Error::encoding("Device clock is disabled"));
    EXPECT_EQ(apply_time_sync_request(nullptr, notice, good, true).error(), Error::encoding("Device clock is disabled"));

    // Date and time take five octets each with their tags, so seven octets hold a whole date and a
    // time cut off after its hour.
    const auto truncated = good.slice(0, 7);
    // The expected error is taken from the decoder itself, so the test requires that it is passed
    // on unchanged without fixing its text.
    const auto want = TimeSynchronizationRequest::decode(truncated.span());
    ASSERT_FALSE(want);
    const auto result = apply_time_sync_request(make_clock(), notice, truncated, false);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), want.error());
    EXPECT_TRUE(notices.empty());
}

TEST_F(DeviceClock, TheDeviceObjectReadsItThroughTheDatabase) {
    ObjectDatabase db;
    auto device = DeviceObject::create(DeviceConfig{.instance = 7});
    ASSERT_TRUE(device);
    ASSERT_TRUE(db.add(std::make_unique<DeviceObject>(std::move(*device))));
    const ObjectIdentifier id{ObjectType::DEVICE, 7};
    // Without a clock reader the device has no time to report, so the read fails instead of giving
    // a made-up value.
    EXPECT_FALSE(db.get(id)->read_property(PropertyIdentifier::LOCAL_TIME, std::nullopt));

    const auto clock = make_clock(300, false);
    // The reader is set after the device was added and must still reach it.
    db.set_clock_reader(clock);
    ASSERT_TRUE(apply_time_sync_request(clock, notice, request(Date{124, 2, 29, 4}, Time{12, 0, 0, 0}), true));
    EXPECT_EQ(db.get(id)->read_property(PropertyIdentifier::LOCAL_TIME, std::nullopt), PropertyValue(Time{7, 0, 0, 0}));
    EXPECT_EQ(db.get(id)->read_property(PropertyIdentifier::LOCAL_DATE, std::nullopt),
              PropertyValue(Date{124, 2, 29, 4}));
    // The offset comes from the clock: the device was configured with nothing but its instance
    // number.
    EXPECT_EQ(db.get(id)->read_property(PropertyIdentifier::UTC_OFFSET, std::nullopt),
              PropertyValue(PropertyValue::Signed{300}));
    // The database hands out the same moment as a frame: 12:00 UTC less 300 minutes is 7:00.
    EXPECT_TRUE(shows(db.clock_frame(), Wall{124, 2, 29, 4, 7, 0, 0, 0}));
}

}  // namespace
}  // namespace bacnet::clock_test
