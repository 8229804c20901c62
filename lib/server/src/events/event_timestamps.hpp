// The time stamps of the device's event transitions: the local date and time
// while the device clock is valid, else the next number of the database's
// event sequence counter.
//
//     auto staged = stage_event_timestamp(database);        // takes no number yet
//     if (reporter.commit_event_transition(record with staged.timestamp)) {
//         auto stamp = confirm_event_timestamp(database, staged);   // the number is used
//     }                                                     // refused: the number stays free
//
//     auto [stamp, clock] = sample_event_timestamp(database); // a notification without a stamp
//
// Staging and confirming are made with no wait in between, on the server's
// strand, so the counter cannot move in between.
#pragma once

#include "bacnet/objects/clock.hpp"
#include "bacnet/objects/database.hpp"
#include "bacnet/types/timestamp.hpp"

#include <cstdint>
#include <optional>
#include <variant>

namespace bacnet {

/// The device clock as a time stamp found it.
struct EventClockState {
    /// A valid actual date and time; the stamp is that DateTime.
    struct Valid {
        ClockFrame frame;
        friend bool operator==(const Valid&, const Valid&) noexcept = default;
    };
    /// No device clock is bound, or it gave no reading.
    struct NoClock {
        friend bool operator==(const NoClock&, const NoClock&) noexcept = default;
    };
    /// The clock's reading is not a real date and time.
    struct InvalidFrame {
        ClockFrame frame;
        friend bool operator==(const InvalidFrame&, const InvalidFrame&) noexcept = default;
    };

    std::variant<Valid, NoClock, InvalidFrame> choice;

    template <class A>
    const A* as() const noexcept {
        return std::get_if<A>(&choice);
    }

    friend bool operator==(const EventClockState&, const EventClockState&) noexcept = default;
};

/// A time stamp chosen before its transition is committed.
struct StagedEventTimestamp {
    BACnetTimeStamp timestamp;
    /// The sequence number the stamp takes when confirmed; absent for a
    /// DateTime.
    std::optional<std::uint16_t> reservation;
    /// Why a sequence number was used (NoClock or InvalidFrame), or the
    /// valid frame the DateTime came from.
    EventClockState clock;

    friend bool operator==(const StagedEventTimestamp&, const StagedEventTimestamp&) noexcept = default;
};

/// A time stamp taken at once, with the clock state it was taken under.
struct SampledEventTimestamp {
    BACnetTimeStamp timestamp;
    EventClockState clock;

    friend bool operator==(const SampledEventTimestamp&, const SampledEventTimestamp&) noexcept = default;
};

/// Chooses the stamp without advancing the counter: a DateTime from a valid
/// device clock, else the counter's current value, reserved.
StagedEventTimestamp stage_event_timestamp(const ObjectDatabase& database);

/// Uses up the stamp's reservation, if any: the counter moves one past it
/// (65535 wraps to 0). The counter still equals the reservation whenever
/// no wait comes between staging and confirming; anything else
/// is a broken invariant and ends the process.
BACnetTimeStamp confirm_event_timestamp(ObjectDatabase& database, const StagedEventTimestamp& staged);

/// Staging and confirming in one step.
SampledEventTimestamp sample_event_timestamp(ObjectDatabase& database);

}  // namespace bacnet
