// LifeSafetyOperation: silence, reset or unsilence one Life Safety object,
// or every object the operation applies to, once the host's authorization
// callback said yes.
//
// The service's handler checks the operation code and the named object,
// asks the callback, then runs `handle_life_safety_operation_detailed`; the
// properties the operation changed are owed their life-safety COV
// notifications once the Simple-ACK is out. Refused with (SERVICES,
// SERVICE_REQUEST_DENIED) unless the configured callback accepts it.
#pragma once

#include "bacnet/encoding/apdu.hpp"
#include "bacnet/objects/database.hpp"
#include "bacnet/server/life_safety_cov.hpp"
#include "bacnet/services/life_safety_operation.hpp"
#include "bacnet/types/enumerations.hpp"
#include "bacnet/types/error.hpp"
#include "bacnet/types/object_identifier.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace bacnet {

/// What one LifeSafetyOperation did: the objects that took the operation,
/// in the order they were offered it, and the watched properties it
/// changed, one entry per such object that changed any.
struct LifeSafetyOperationServiceOutcome {
    std::vector<ObjectIdentifier> applied;
    std::vector<LifeSafetyCovChange> changes;

    friend bool operator==(const LifeSafetyOperationServiceOutcome&,
                           const LifeSafetyOperationServiceOutcome&) = default;
};

/// RESET, RESET_ALARM and RESET_FAULT, which only Life Safety Points and
/// Zones carry out.
constexpr bool is_life_safety_reset(LifeSafetyOperation operation) noexcept {
    return operation == LifeSafetyOperation::RESET || operation == LifeSafetyOperation::RESET_ALARM ||
           operation == LifeSafetyOperation::RESET_FAULT;
}

/// SILENCE (1) to UNSILENCE_VISUAL (9); (OBJECT, VALUE_OUT_OF_RANGE) for
/// NONE and every code above.
[[nodiscard]] Result<void> validate_life_safety_operation(LifeSafetyOperation operation);

/// Applies the request's operation. A named object must exist and, for a
/// reset, be a Life Safety Point or Zone ((OBJECT,
/// OPTIONAL_FUNCTIONALITY_NOT_SUPPORTED) otherwise); its refusal is the
/// request's. Without an object every Point and Zone (resets) or every
/// object (silence and unsilence) is offered it in identifier order; the
/// refusals are only counted and the request succeeds regardless. Run under
/// the database's exclusive lock.
Result<LifeSafetyOperationServiceOutcome> handle_life_safety_operation_detailed(
    ObjectDatabase& database, const LifeSafetyOperationRequest& request);

}  // namespace bacnet
