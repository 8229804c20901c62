#include "bacnet/services/element_error.hpp"

#include "bacnet/encoding/primitives.hpp"
#include "bacnet/encoding/tag.hpp"

#include <fmt/format.h>

#include <utility>

namespace bacnet {

Result<ErrorPdu> ElementError::to_error_pdu(const ElementError& error, std::uint8_t invoke_id,
                                            ConfirmedServiceChoice service_choice) {
    using C = ConfirmedServiceChoice;
    if (service_choice != C::CREATE_OBJECT && service_choice != C::ADD_LIST_ELEMENT &&
        service_choice != C::REMOVE_LIST_ELEMENT) {
        return fail(Error::encoding(
            fmt::format("service choice {} has no element error", service_choice.value)));
    }
    ByteBuffer body;
    encode_opening_tag(body, 0);
    encode_app_enumerated(body, error.error_class);
    encode_app_enumerated(body, error.error_code);
    encode_closing_tag(body, 0);
    encode_ctx_unsigned(body, 1, error.first_failed_element_number);
    return ErrorPdu{invoke_id, service_choice, error.error_class, error.error_code, std::move(body).freeze()};
}

}  // namespace bacnet
