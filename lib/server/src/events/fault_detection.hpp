// Fault detection: every object evaluates its own reliability rules (an
// analog input's fault limits, for one) on a 10 s task that runs only when
// `ServerConfig::enable_fault_detection` is set. The changes are logged and
// nothing is sent; an object whose evaluation keeps failing with the same
// error is warned about once, not on every pass.
//
//     FaultDetector detector;
//     auto changes = detector.evaluate(database);   // on the server's strand
#pragma once

#include "bacnet/objects/database.hpp"
#include "bacnet/types/enumerations.hpp"
#include "bacnet/types/object_identifier.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace bacnet {

struct ServerState;

/// The fault detection pass and the memory of the objects whose last
/// evaluation failed, so that each distinct failure is warned about once.
/// Owned by the fault detection task, on the server's strand.
class FaultDetector {
public:
    /// One Reliability change an object stored while it evaluated itself.
    struct ReliabilityChange {
        ObjectIdentifier object;
        Reliability old_reliability;
        Reliability new_reliability;
        friend bool operator==(const ReliabilityChange&, const ReliabilityChange&) = default;
    };

    /// Visits every object in the database's own order: inhibited objects
    /// are skipped (their remembered failure forgotten), the others evaluate
    /// themselves. Returns the Reliability changes in visiting order; an
    /// evaluation error is warned about when it is new for the object and
    /// leaves the object's Reliability as it was.
    std::vector<ReliabilityChange> evaluate(ObjectDatabase& database);

    void clear_internal_failure(ObjectIdentifier object);
    /// True, remembering `error`, when the object has no remembered failure
    /// or a different one; false when `error` is the one remembered.
    bool should_warn_internal_failure(ObjectIdentifier object, std::string_view error);
    /// Forgets the failures of objects no longer in `database`.
    void prune_internal_failures(const ObjectDatabase& database);

    /// The remembered failures; for inspection.
    std::size_t internal_failure_count() const;

private:
    std::unordered_map<ObjectIdentifier, std::string> internal_failures_;
};

/// The fault detection task: a pass at once and then every `period`, its
/// changes logged. Ends only when
/// aborted.
boost::asio::awaitable<void> run_fault_detection_task(std::shared_ptr<ServerState> state,
                                                      std::chrono::milliseconds period);

}  // namespace bacnet
