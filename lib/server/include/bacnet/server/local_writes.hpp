// Writes the host makes without a BACnet request, and the target writes that
// Staging objects ask for. Both go the way a remote write goes, on the
// server's strand: the object written with no wait in between, the
// Object_Name index kept in step, then what the write set off.
#pragma once

#include "bacnet/objects/database.hpp"
#include "bacnet/objects/staging_plan.hpp"
#include "bacnet/server/life_safety_cov.hpp"
#include "bacnet/types/error.hpp"
#include "bacnet/types/object_identifier.hpp"
#include "bacnet/types/property_value.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace bacnet {

struct ServerState;

/// A write of one property, as WriteProperty would make it.
struct LocalPropertyWrite {
    PropertyIdentifier property;
    std::optional<std::uint32_t> array_index;
    /// 1 to 16.
    std::optional<std::uint8_t> priority;
};

/// The application's input of an object's Present_Value (input objects
/// take their value this way).
struct LocalPresentValueSet {};

using LocalWrite = std::variant<LocalPropertyWrite, LocalPresentValueSet>;

/// The pending plans of `objects`, in their order, each taken from its
/// object (which keeps none). Objects that do not exist are passed over.
/// On the server's strand.
std::vector<StagingWritePlan> take_staging_plans(ObjectDatabase& database, std::span<const ObjectIdentifier> objects);

/// Carries the plans out in order and reports each one's outcome to its
/// Staging object. A plan stops at the first target write that finds its
/// Staging object gone or on a newer generation. Never fails: a failed or
/// missing target only shows in the Staging object's Reliability.
boost::asio::awaitable<void> execute_staging_plans(ServerState& state, std::vector<StagingWritePlan> plans);

/// What writes owe once they are done, the same after a
/// request, a local write and a schedule pass: each written object's event
/// evaluation, in order (so that its COV notifications carry a committed
/// alarm in Status_Flags), then the ordinary COV notifications of every
/// written object, Life Safety Points and Zones included, then the
/// life-safety notifications of `changes`.
boost::asio::awaitable<void> fire_write_notifications(ServerState& state, std::vector<ObjectIdentifier> written,
                                                      std::vector<LifeSafetyCovChange> changes);

/// Writes `value` into the object as `write` says, then carries out the
/// Staging plans the write produced. The object's refusal is returned and
/// nothing follows it.
boost::asio::awaitable<Result<void>> write_local_as(ServerState& state, ObjectIdentifier object, LocalWrite write,
                                                    PropertyValue value);

}  // namespace bacnet
