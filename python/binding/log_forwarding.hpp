// The stack's diagnostics in Python's `logging`, under the logger
// "varno_bacnet" and its children per subsystem ("varno_bacnet.transport",
// ".network", ".client", ".server", ".encoding", ".services").
//
// The run time's threads never take the interpreter lock for them: the sink
// copies each event into a bounded queue and wakes the event loop that made
// the last awaitable, whose drain hands the records to their loggers, as it
// settles futures. Without a running loop they are handed over at the next
// call that makes an awaitable, or at the interpreter's exit. A full queue
// drops records, and the next delivery says how many.
//
// A NullHandler on "varno_bacnet" keeps the records silent until the
// application configures logging, and records that no other handler would
// hear are dropped at delivery; while none would, the loop is not woken for
// them (each delivery, and each awaitable made after a new handler, looks
// again). Each logger's effective level is
// mirrored into atomics the sink reads, refreshed whenever a level changes,
// so an event below every level costs one load and a branch.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>

namespace varno::py {

/// The records that may wait for delivery; beyond them records are dropped.
inline constexpr std::size_t log_queue_capacity = 1024;

/// Makes the loggers and installs the sink, once per process (the lock
/// held). False with the Python error set.
bool install_log_forwarding();

/// Hands the waiting records to their loggers (the lock held, no Python
/// error pending or one that is kept). One load when none waits.
void deliver_log_records() noexcept;

}  // namespace varno::py
