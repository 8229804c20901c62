// The binary lighting task: Binary Lighting Output objects end their timed
// warn operations when their monotonic time passes the deadline, without any
// request arriving. The task advances every object's monotonic time once a
// second and, in between, exactly at the earliest deadline an object
// reports, then sends the COV notifications of the objects whose operation
// ended, each from the snapshot the pass took.
//
//     auto pass = advance_binary_lighting(database, now);   // on the server's strand
//     co_await run_binary_lighting_task(state, 1s);           // the task
//
// Time is the server's monotonic time: elapsed since the start instant, the
// same reading the objects arm their deadlines with.
#pragma once

#include "bacnet/objects/database.hpp"
#include "bacnet/server/monotonic_time.hpp"
#include "bacnet/types/object_identifier.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace bacnet {

struct ServerState;

/// One pass over the objects: what expired and when to look again.
struct BinaryLightingPass {
    /// The objects whose timed operation ended, with the snapshot their
    /// notifications read, in the database's visiting order.
    std::vector<std::pair<ObjectIdentifier, std::unique_ptr<BACnetObject>>> changed;
    /// The earliest deadline any object reports after the pass.
    std::optional<std::chrono::nanoseconds> next_deadline;
};

/// Advances every object to `now`, snapshots those that answer that an
/// operation ended (an object without a snapshot is left out) and collects
/// the earliest deadline.
BinaryLightingPass advance_binary_lighting(ObjectDatabase& database, std::chrono::nanoseconds now);

/// Where the task wakes next: the next tick, or the deadline when earlier.
std::chrono::nanoseconds binary_lighting_wake(std::chrono::nanoseconds next_tick,
                                              std::optional<std::chrono::nanoseconds> deadline);

/// The task: a pass at once, then at every tick of `period` and at each
/// earliest deadline, on `state.monotonic_time`; the COV notifications of a
/// pass are sent one object after the other after the pass.
/// Ends only when aborted.
boost::asio::awaitable<void> run_binary_lighting_task(std::shared_ptr<ServerState> state,
                                                      std::chrono::milliseconds period);

}  // namespace bacnet
