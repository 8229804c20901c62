// When the I/O thread drives a context that its owner's event loop drives
// otherwise: a plain machine fed what the I/O thread sees (a context's
// descriptor turned readable, the time) and answering with what to do (arm
// the watch of a context's descriptor again, drive a context now, wake at a
// time), so that it is tested with a clock the test moves.
//
// A context's descriptor is watched once at a time (a one-shot watch): the
// first time it turns readable the machine gives the owner a grace period
// to take its turn. An owner that did rests the watch a while, so that a
// busy loop costs the I/O thread one look per rest and not one per datagram;
// an owner that did not, while the descriptor still is readable, is away
// (asleep, in a join, in a long computation, or running no loop): the I/O
// thread carries the context, driving it whenever its descriptor turns
// readable, until the owner drives it again. A context whose owner thread
// has ended is carried for good.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace bacnet::runtime {

class CarryWatch {
public:
    using Clock = std::chrono::steady_clock;
    using Instant = Clock::time_point;
    using Id = std::size_t;

    struct Timing {
        /// How long an owner may take to drive a context whose descriptor
        /// turned readable.
        std::chrono::milliseconds grace{4};
        /// How long the watch of a busy owner's context rests.
        std::chrono::milliseconds rest{10};
    };

    /// What the I/O thread does next.
    struct Step {
        /// Watch these contexts' descriptors again (one shot each).
        std::vector<Id> arm;
        /// Take these contexts from their owners and drive them now; then
        /// tell `carried_drive_ended`.
        std::vector<Id> take_over;
        /// Drive these contexts now if they are still carried; then tell
        /// `carried_drive_ended`.
        std::vector<Id> carry;
        /// Call `on_time` then (the earliest pending time), if anything waits.
        std::optional<Instant> wake_at;
    };

    /// What the I/O thread reads of a context at a check.
    struct Probe {
        std::uint64_t owner_turns = 0;
        bool readable = false;
    };

    CarryWatch() : CarryWatch(Timing{}) {}
    explicit CarryWatch(Timing timing) : timing_(timing) {}

    /// A new context, owned and driven by its owner: its watch is armed.
    Step add(Id id);
    /// Forgets a context.
    Step remove(Id id);
    /// The context's descriptor turned readable (its one-shot watch fired).
    Step on_readable(Id id, Instant now, std::uint64_t owner_turns);
    /// The time asked for has come; `probe` reads a context.
    Step on_time(Instant now, const std::function<Probe(Id)>& probe);
    /// A drive of `carry` ended; `held` is false when the owner was driving
    /// it or had taken it back.
    Step carried_drive_ended(Id id, bool held);
    /// The owner drove the context while the I/O thread carried it.
    Step on_reclaimed(Id id);
    /// The owner thread has ended.
    Step on_orphaned(Id id);

    /// Whether the I/O thread carries the context now (for tests).
    bool carrying(Id id) const noexcept;

private:
    enum class State : std::uint8_t { unused, armed, checking, resting, carrying, orphaned };
    struct Entry {
        State state = State::unused;
        Instant due{};
        std::uint64_t turns = 0;
    };

    Entry* find(Id id) noexcept;
    // The earliest time a checking or resting context waits for.
    std::optional<Instant> next_time() const noexcept;
    Step with_time(Step step) const {
        step.wake_at = next_time();
        return step;
    }

    Timing timing_;
    std::vector<Entry> entries_;
};

}  // namespace bacnet::runtime
