/*
 * Stamps events with the database clock or, without a valid reading, with its event sequence
 * counter. Staging only reads; confirming advances the counter, and both must run under one hold
 * of the database guard.
 */
#include "events/event_timestamps.hpp"

#include "bacnet/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace bacnet {
namespace {

constexpr std::string_view event_timestamps_target = "bacnet_server::event_timestamps";

constexpr std::string_view reservation_changed = "event sequence reservation changed while one database guard was held";

// Ends the process, as going on could repeat or skip a sequence number.
[[noreturn]] void reservation_invariant_broken(std::uint16_t reserved, std::uint16_t counter) {
    BACNET_LOG(error, event_timestamps_target, reservation_changed, ("reservation", reserved), ("counter", counter));
    std::fprintf(stderr, "%.*s\n", static_cast<int>(reservation_changed.size()), reservation_changed.data());
    std::abort();
}

}  // namespace

StagedEventTimestamp stage_event_timestamp(const ObjectDatabase& database) {
    const std::optional<ClockFrame> frame = database.clock_frame();
    if (frame && frame->is_valid_actual_datetime()) {
        // No number is reserved, so confirming leaves the counter alone.
        return {DateTime{frame->date(), frame->time()}, std::nullopt, {EventClockState::Valid{*frame}}};
    }
    const std::uint16_t number = database.event_sequence_counter();
    EventClockState clock = frame ? EventClockState{EventClockState::InvalidFrame{*frame}}
                                  : EventClockState{EventClockState::NoClock{}};
    // The number is both the stamp and the reservation that confirming checks.
    return {number, number, clock};
}

BACnetTimeStamp confirm_event_timestamp(ObjectDatabase& database, const StagedEventTimestamp& staged) {
    if (staged.reservation) {
        const std::uint16_t counter = database.event_sequence_counter();
        if (counter != *staged.reservation) reservation_invariant_broken(*staged.reservation, counter);
        // The cast wraps the counter: after 65535 comes 0.
        database.set_event_sequence_counter(static_cast<std::uint16_t>(*staged.reservation + 1u));
    }
    return staged.timestamp;
}

SampledEventTimestamp sample_event_timestamp(ObjectDatabase& database) {
    StagedEventTimestamp staged = stage_event_timestamp(database);
    BACnetTimeStamp timestamp = confirm_event_timestamp(database, staged);
    // The clock state is moved out only now, because confirming still reads the staged value.
    return {std::move(timestamp), std::move(staged.clock)};
}

}  // namespace bacnet
