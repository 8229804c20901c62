/*
 * Keeps the device's time as hundredths of a second since 1970 in UTC and turns it into local
 * calendar fields when read. Until anchor is called, read_clock follows the system clock;
 * afterwards it adds the monotonic time elapsed to the anchored instant, so later steps of the
 * system clock have no effect.
 */
#include "bacnet/server/clock.hpp"

#include <limits>

namespace bacnet {

namespace {

// Floor division and its non-negative remainder.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0); }

}  // namespace

std::optional<ClockFrame> frame_from_utc_hundredths(std::uint64_t utc, std::int16_t utc_offset_minutes,
                                                    bool daylight_saving) {
    // Far beyond 2154 either way; keeps the signed arithmetic below exact.
    if (utc > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 2)) return std::nullopt;
    // The offset counts minutes behind UTC, so it is subtracted. With utc 0 and offset 300, local
    // is five hours below zero; floor division gives day -1 and 19:00, where truncation would give
    // day 0 and a negative time.
    std::int64_t local = static_cast<std::int64_t>(utc) - std::int64_t{utc_offset_minutes} * hundredths::per_minute;
    if (daylight_saving) local += hundredths::per_hour;
    const std::int64_t days = floor_div(local, hundredths::per_day);
    const std::int64_t time_of_day = local - days * hundredths::per_day;
    const auto civil = calendar::civil_from_days(days);
    // The year is stored in a byte as an offset from 1900, and 2154 gives 254; 255 means
    // unspecified in a BACnet date.
    if (civil.year < 1900 || civil.year > 2154) return std::nullopt;

    ClockFrame frame;
    frame.year = static_cast<std::uint8_t>(civil.year - 1900);
    frame.month = civil.month;
    frame.day = civil.day;
    frame.day_of_week = calendar::day_of_week_from_days(days);
    frame.hour = static_cast<std::uint8_t>(time_of_day / hundredths::per_hour);
    frame.minute = static_cast<std::uint8_t>((time_of_day / 100 % 3600) / 60);
    frame.second = static_cast<std::uint8_t>(time_of_day / 100 % 60);
    frame.hundredths = static_cast<std::uint8_t>(time_of_day % 100);
    frame.utc_offset_minutes = utc_offset_minutes;
    frame.daylight_saving = daylight_saving;
    return frame;
}

ServerClock::ServerClock(std::int16_t utc_offset_minutes, bool daylight_saving, ClockTimeSources sources)
    : sources_(std::move(sources)), state_{std::nullopt, utc_offset_minutes, daylight_saving} {}

std::int16_t ServerClock::utc_offset_minutes() const { return state_.utc_offset_minutes; }
bool ServerClock::daylight_saving() const { return state_.daylight_saving; }

void ServerClock::anchor(std::uint64_t utc) { state_.anchor = ClockState::Anchor{utc, sources_.monotonic_now()}; }

std::optional<ClockFrame> ServerClock::read_clock() const {
    using namespace std::chrono;
    const ClockState& current = state_;
    std::uint64_t utc = 0;
    if (current.anchor) {
        // Milliseconds become hundredths by dropping the last digit, so 1239 ms adds 123. A
        // negative difference adds nothing.
        const auto elapsed = duration_cast<milliseconds>(sources_.monotonic_now() - current.anchor->at).count();
        utc = current.anchor->utc + static_cast<std::uint64_t>(elapsed > 0 ? elapsed / 10 : 0);
    } else {
        const auto since_epoch = sources_.system_now().time_since_epoch();
        // A system time before 1970 leaves utc at 0, as the unsigned count cannot express it.
        if (since_epoch > nanoseconds::zero()) {
            const auto seconds = duration_cast<std::chrono::seconds>(since_epoch);
            const auto nanos = duration_cast<nanoseconds>(since_epoch - seconds).count();
            utc = static_cast<std::uint64_t>(seconds.count()) * 100 + static_cast<std::uint64_t>(nanos / 10'000'000);
        }
    }
    return frame_from_utc_hundredths(utc, current.utc_offset_minutes, current.daylight_saving);
}

}  // namespace bacnet
