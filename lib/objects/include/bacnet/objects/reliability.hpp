// The capabilities around an object's Reliability, asked of it with
// `as<ReliabilityEvaluated>()` or `as<ReliabilityInput>()`:
//
//     if (auto* evaluated = object.as<ReliabilityEvaluated>()) {
//         auto change = evaluated->evaluate_reliability();
//     }
#pragma once

#include "bacnet/types/enumerations.hpp"
#include "bacnet/types/error.hpp"

#include <optional>

namespace bacnet {

/// A change of Reliability that an evaluation made; the object holds `now`.
struct ReliabilityChange {
    Reliability before;
    Reliability now;
};

/// An object with reliability rules of its own (fault limits, states out of
/// range), which the fault detection task runs unless
/// Reliability_Evaluation_Inhibit holds them back.
class ReliabilityEvaluated {
public:
    virtual ~ReliabilityEvaluated() = default;
    virtual bool reliability_evaluation_inhibited() const = 0;
    /// No change, the change it stored, or the error that kept it from
    /// evaluating.
    virtual Result<std::optional<ReliabilityChange>> evaluate_reliability() = 0;
};

/// An object whose Reliability a monitor outside it determines: the
/// application's check of a sensor, or the server's check of what a Trend
/// Log samples.
class ReliabilityInput {
public:
    virtual ~ReliabilityInput() = default;
    /// A refused value leaves Reliability unchanged.
    virtual Result<void> update_reliability(Reliability reliability) = 0;
};

}  // namespace bacnet
