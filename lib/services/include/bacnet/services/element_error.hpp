// The formal error answer of CreateObject (confirmed service 10) and of
// AddListElement / RemoveListElement (8 and 9): the error and which element
// of the request's list was refused.
#pragma once

#include "bacnet/encoding/apdu.hpp"
#include "bacnet/types/enumerations.hpp"
#include "bacnet/types/error.hpp"

#include <cstdint>

namespace bacnet {

/// CreateObject-Error and ChangeList-Error, which share one shape.
struct ElementError {
    ErrorClass error_class;
    ErrorCode error_code;
    /// The 1-based position of the refused element of the list of initial
    /// values (CreateObject) or of the list of elements (the list services);
    /// 0 when the refusal concerns no single element.
    std::uint32_t first_failed_element_number = 0;

    /// An Error PDU whose error data is the whole formal body: [0] class and
    /// code as application Enumerated, [1] the element number as Unsigned.
    /// Refuses a service other than CreateObject, AddListElement and
    /// RemoveListElement.
    [[nodiscard]] static Result<ErrorPdu> to_error_pdu(const ElementError& error, std::uint8_t invoke_id,
                                                       ConfirmedServiceChoice service_choice);

    friend bool operator==(const ElementError&, const ElementError&) noexcept = default;
};

}  // namespace bacnet
