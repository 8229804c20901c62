// What a Staging object asks the server to write: each target's Present_Value
// set ACTIVE or INACTIVE at one priority.
#pragma once

#include "bacnet/types/object_identifier.hpp"

#include <cstdint>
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

}  // namespace bacnet
