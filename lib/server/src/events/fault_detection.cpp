/*
 * Runs a reliability pass over the whole database at a fixed period and logs the changes that the
 * objects report. For each failing object a pass remembers the text of its last evaluation error,
 * and only a new text leads to a warning. One detector is shared by all ticks of a task, so this
 * memory carries over from pass to pass. An entry lasts until its object evaluates without error,
 * is inhibited or leaves the database.
 */
#include "events/fault_detection.hpp"

#include "bacnet/log.hpp"
#include "bacnet/objects/reliability.hpp"
#include "bacnet/server/periodic_tasks.hpp"
#include "bacnet/server/server.hpp"
#include "server_state.hpp"

#include <functional>
#include <utility>

namespace bacnet {
namespace {

constexpr std::string_view fault_detection_target = "bacnet_server::fault_detection";

}  // namespace

std::vector<FaultDetector::ReliabilityChange> FaultDetector::evaluate(ObjectDatabase& database) {
    std::vector<ReliabilityChange> changes;
    database.for_each_object_mut([&](ObjectIdentifier identifier, BACnetObject& object) {
        auto* evaluated_object = object.as<ReliabilityEvaluated>();
        if (evaluated_object == nullptr || evaluated_object->reliability_evaluation_inhibited()) {
            // Forgetting the error here means that an object which still fails once its inhibition
            // ends is warned about again, even if the text is the same.
            clear_internal_failure(identifier);
            return;
        }
        auto evaluated = evaluated_object->evaluate_reliability();
        if (!evaluated) {
            const std::string error = evaluated.error().message();
            if (should_warn_internal_failure(identifier, error)) {
                BACNET_LOG(warn, fault_detection_target, "Fault detection object-owned reliability evaluation failed",
                           ("object", identifier), ("error", error));
            }
            // The remembered failure stays in place, so that the next pass can compare its own
            // error with it.
            return;
        }
        clear_internal_failure(identifier);
        // The value has two layers: a result, whose failure was handled above, and inside it an
        // optional change that is empty when the object has none to report.
        if (*evaluated) changes.push_back({identifier, (*evaluated)->before, (*evaluated)->now});
    });
    // The visit meets only objects that exist, so the entry of a deleted object would stay in the
    // map without this step.
    prune_internal_failures(database);
    return changes;
}

void FaultDetector::clear_internal_failure(ObjectIdentifier object) {
    internal_failures_.erase(object);
}

bool FaultDetector::should_warn_internal_failure(ObjectIdentifier object, std::string_view error) {
    // try_emplace leaves an existing entry alone, so the old text is still there to compare. Just
    // the latest text is kept: the errors A, A, B, A in four passes give true, false, true, true.
    auto [entry, added] = internal_failures_.try_emplace(object, error);
    if (added) return true;
    if (entry->second == error) return false;
    entry->second = error;
    return true;
}

void FaultDetector::prune_internal_failures(const ObjectDatabase& database) {
    std::erase_if(internal_failures_, [&](const auto& entry) { return database.get(entry.first) == nullptr; });
}

std::size_t FaultDetector::internal_failure_count() const {
    return internal_failures_.size();
}

boost::asio::awaitable<void> run_fault_detection_task(std::shared_ptr<ServerState> state,
                                                      std::chrono::milliseconds period) {
    // The detector lives as long as the task: a restarted server warns about
    // a lasting failure once more.
    // The tick is a named local: a temporary in the awaited call would be
    // destroyed twice by the compiler.
    auto detector = std::make_shared<FaultDetector>();
    std::function<boost::asio::awaitable<void>()> tick = [state, detector]() -> boost::asio::awaitable<void> {
        for (const auto& change : detector->evaluate(state->database)) {
            BACNET_LOG(debug, fault_detection_target, "Fault detection: reliability changed", ("object", change.object),
                       ("old", change.old_reliability.value), ("new", change.new_reliability.value));
        }
        co_return;
    };
    co_await run_periodic(period, std::move(tick));
}

}  // namespace bacnet
