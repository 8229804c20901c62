// BACnetFaultParameter: the fault algorithm of an Event Enrollment object and
// its parameters, in its encoded form and in the list form that a
// PropertyValue carries.
#pragma once

#include "bacnet/encoding/tag.hpp"
#include "bacnet/encoding/property_states.hpp"
#include "bacnet/encoding/references.hpp"
#include "bacnet/types/bytes.hpp"
#include "bacnet/types/error.hpp"
#include "bacnet/types/property_value.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace bacnet {

// The record kinds of BACnetFaultParameter, one per algorithm.

/// Context tag [0], the primitive NULL.
struct FaultNone {};
/// Context tag [1]; UTF-8 texts.
struct FaultCharacterString {
    std::vector<std::string> list_of_fault_values;
};
/// Context tag [2]. `parameters` is the contents of context tag [2], tags
/// included.
struct FaultExtended {
    std::uint16_t vendor_id = 0;
    std::uint32_t extended_fault_type = 0;
    std::vector<std::uint8_t> parameters;
};
/// Context tag [3]; the values are life-safety states.
struct FaultLifeSafety {
    std::vector<std::uint32_t> list_of_fault_values;
    BACnetDeviceObjectPropertyReference mode_property_reference{};
};
/// Context tag [4].
struct FaultState {
    std::vector<BACnetPropertyStates> list_of_fault_values;
};
/// Context tag [5].
struct FaultStatusFlags {
    BACnetDeviceObjectPropertyReference status_flags_reference{};
};
/// Context tag [6]; held as 64-bit floats whatever numeric form they
/// arrived in.
struct FaultOutOfRange {
    double min_normal_value = 0;
    double max_normal_value = 0;
};
/// Context tag [7].
struct FaultListed {
    BACnetDeviceObjectPropertyReference fault_list_reference{};
};

struct FaultParameters {
    std::variant<FaultNone, FaultCharacterString, FaultExtended, FaultLifeSafety, FaultState, FaultStatusFlags,
                 FaultOutOfRange, FaultListed>
        choice;

    template <class A>
    const A* as() const noexcept {
        return std::get_if<A>(&choice);
    }

    /// Builds the record from the list form: an Unsigned holding the context
    /// tag, then the fields. Error offsets are positions in the list.
    static Result<FaultParameters> decode_property_value(const PropertyValue& value);
};

/// The fault parameter at the reader.
Result<FaultParameters> decode_fault_parameters(TagReader& reader);

/// One application-tagged Unsigned, INTEGER, REAL or Double at the reader,
/// widened to 64 bits.
Result<double> decode_fault_normal_value(TagReader& reader);

/// Appends the encoding of `parameters`; appends nothing when it fails.
[[nodiscard]] Result<void> encode_fault_parameters(ByteBuffer& buffer, const FaultParameters& parameters);

}  // namespace bacnet
