// ConfirmedTextMessage and UnconfirmedTextMessage: the device takes the
// message and does nothing more with it than decode it (and, unconfirmed,
// log it); a confirmed one that decodes is answered with a Simple-ACK.
#pragma once

#include "bacnet/services/text_message.hpp"
#include "bacnet/types/error.hpp"

#include <cstdint>
#include <span>

namespace bacnet {

/// The request, decoded; a malformed one is the decoder's error.
inline Result<TextMessageRequest> handle_text_message(std::span<const std::uint8_t> data) {
    return TextMessageRequest::decode(data);
}

}  // namespace bacnet
