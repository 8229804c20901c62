// The hosted device's wall clock. It follows the system clock (UTC) until a
// time synchronization anchors it; from then on it runs on the monotonic
// clock from the synchronized value. Its UTC offset and daylight-saving flag
// are fixed when it is made. It is read and anchored on the server's strand,
// which owns the database it is the clock of.
#pragma once

#include "bacnet/objects/clock.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace bacnet {

/// Hundredths of a second, the resolution of a BACnet Time.
namespace hundredths {
inline constexpr std::int64_t per_second = 100;
inline constexpr std::int64_t per_minute = 6000;
inline constexpr std::int64_t per_hour = 360000;
inline constexpr std::int64_t per_day = 8640000;
}  // namespace hundredths

/// The local date and time of an instant counted in hundredths since
/// 1970-01-01 00:00:00 UTC; absent when the local year falls outside 1900
/// to 2154. `utc_offset_minutes` is UTC minus local standard time;
/// daylight saving puts local time one hour ahead.
std::optional<ClockFrame> frame_from_utc_hundredths(std::uint64_t utc, std::int16_t utc_offset_minutes,
                                                    bool daylight_saving);

/// Where the device clock reads the time; the tests substitute their own.
struct ClockTimeSources {
    std::function<std::chrono::system_clock::time_point()> system_now = [] { return std::chrono::system_clock::now(); };
    std::function<std::chrono::steady_clock::time_point()> monotonic_now = [] {
        return std::chrono::steady_clock::now();
    };
};

class ServerClock final : public ClockReader {
public:
    ServerClock(std::int16_t utc_offset_minutes, bool daylight_saving, ClockTimeSources sources = {});

    std::optional<ClockFrame> read_clock() const override;

    std::int16_t utc_offset_minutes() const;
    bool daylight_saving() const;
    /// From now on the clock reads `utc` plus the monotonic time elapsed.
    void anchor(std::uint64_t utc);

private:
    struct ClockState {
        struct Anchor {
            std::uint64_t utc;
            std::chrono::steady_clock::time_point at;
        };
        std::optional<Anchor> anchor;
        std::int16_t utc_offset_minutes;
        bool daylight_saving;
    };

    ClockTimeSources sources_;
    ClockState state_;
};

}  // namespace bacnet
