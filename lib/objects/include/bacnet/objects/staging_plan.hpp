// What a Staging object asks the server to write: each target's Present_Value
// set ACTIVE or INACTIVE at one priority.
#pragma once

#include "bacnet/types/object_identifier.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace bacnet {

struct StagingTargetWrite {
    ObjectIdentifier target;
    bool value = false;

    friend bool operator==(const StagingTargetWrite&, const StagingTargetWrite&) = default;
};

struct StagingWritePlan {
    std::vector<StagingTargetWrite> writes;
    /// The Staging object that made the plan.
    ObjectIdentifier source;
    /// The source's generation when the plan was made; a plan whose source
    /// has moved on is stale.
    std::uint64_t generation = 0;
    std::uint8_t priority = 16;

    friend bool operator==(const StagingWritePlan&, const StagingWritePlan&) = default;
};

/// An object that plans writes for the server to carry out as local writes,
/// and hears back their outcome with the generation the plan carries.
class StagedWrites {
public:
    virtual ~StagedWrites() = default;
    /// The pending plan, handed over once.
    virtual std::optional<StagingWritePlan> take_staging_write_plan() = 0;
    /// The generation a plan made now carries; an older plan is stale.
    virtual std::uint64_t staging_generation() const = 0;
    /// Whether anything changed.
    virtual bool complete_staging_write_plan(std::uint64_t generation, bool all_succeeded) = 0;
};

}  // namespace bacnet
