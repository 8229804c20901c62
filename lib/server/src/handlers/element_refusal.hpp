// The refusal of a service whose request carries a list (CreateObject's
// initial values, the elements of AddListElement and RemoveListElement):
// the error and which element of the list caused it, for the formal Error
// PDU of those services.
#pragma once

#include "bacnet/types/error.hpp"

#include <cstdint>
#include <expected>
#include <utility>

namespace bacnet {

struct ElementRefusal {
    Error error;
    /// The 1-based position of the refused element; 0 when the refusal
    /// concerns no single element.
    std::uint32_t element = 0;
};

using ElementResult = std::expected<void, ElementRefusal>;

/// A refusal of no single element.
inline std::unexpected<ElementRefusal> refuse(Error error) {
    return std::unexpected<ElementRefusal>(ElementRefusal{std::move(error), 0});
}

/// A refusal of the element at 1-based `element`.
inline std::unexpected<ElementRefusal> refuse_element(Error error, std::uint32_t element) {
    return std::unexpected<ElementRefusal>(ElementRefusal{std::move(error), element});
}

/// `result` with its error, if any, tied to no single element.
inline ElementResult unattributed(Result<void> result) {
    if (!result) return refuse(std::move(result.error()));
    return {};
}

}  // namespace bacnet
