// Reply deadlines of confirmed transactions, in the monotonic clock.
#pragma once

#include <chrono>
#include <cstdint>

namespace bacnet::runtime {

/// `ms` milliseconds after `now`; a deadline past the clock's range never
/// comes (the largest time point).
inline std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point now,
                                                            std::uint64_t ms) {
    using Clock = std::chrono::steady_clock;
    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
    if (ms >= static_cast<std::uint64_t>(room.count())) return Clock::time_point::max();
    return now + std::chrono::milliseconds(ms);
}

}  // namespace bacnet::runtime
