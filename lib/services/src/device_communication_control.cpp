#include "bacnet/services/device_communication_control.hpp"

#include "bacnet/encoding/primitives.hpp"
#include "bacnet/encoding/tag.hpp"
#include "bacnet/services/common.hpp"
#include "password.hpp"

#include <fmt/format.h>

#include <limits>
#include <utility>

namespace bacnet {

Result<void> DeviceCommunicationControlRequest::encode(const DeviceCommunicationControlRequest& request,
                                                       ByteBuffer& buffer) {
    if (request.time_duration) encode_ctx_unsigned(buffer, 0, *request.time_duration);
    encode_ctx_enumerated(buffer, 1, request.enable_disable.value);
    if (request.password) return encode_ctx_character_string(buffer, 2, *request.password);
    return {};
}

Result<DeviceCommunicationControlRequest> DeviceCommunicationControlRequest::decode(
    std::span<const std::uint8_t> data) {
    DeviceCommunicationControlRequest request;
    TagReader reader(data);
    auto duration = reader.optional_context(0);
    if (!duration) return fail(std::move(duration.error()));
    if (*duration) {
        auto minutes = decode_unsigned(**duration);
        if (!minutes) return fail(std::move(minutes.error()));
        if (*minutes > std::numeric_limits<std::uint16_t>::max()) {
            return fail(Error::decoding(0, fmt::format("DCC time-duration {} exceeds u16", *minutes)));
        }
        request.time_duration = static_cast<std::uint16_t>(*minutes);
    }
    const std::size_t pos = reader.offset();
    auto header = reader.tag();
    if (!header) return fail(std::move(header.error()));
    if (!header->is_context(1)) return fail(Error::decoding(pos, "DCC expected context tag 1"));
    const std::size_t start = reader.offset();
    auto contents = reader.take(header->lvt);
    if (!contents) return fail(Error::decoding(start, "DCC truncated at enable-disable"));
    auto state = decode_unsigned(*contents);
    if (!state) return fail(std::move(state.error()));
    if (*state > std::numeric_limits<std::uint32_t>::max()) {
        return fail(Error::decoding(start, fmt::format("DCC enable-disable {} exceeds u32", *state)));
    }
    request.enable_disable = EnableDisable{static_cast<std::uint32_t>(*state)};
    auto password = reader.optional_context(2);
    if (!password) return fail(std::move(password.error()));
    if (*password) {
        auto text = decode_character_string(**password);
        if (!text) return fail(std::move(text.error()));
        // An encoding error on purpose: the password is refused as a whole,
        // not at a position.
        if (detail::character_count(*text) > detail::max_password_characters) {
            return fail(Error::encoding("DCC password exceeds 20 characters"));
        }
        request.password = std::move(*text);
    }
    if (auto end = expect_end_of_request(reader); !end) return fail(std::move(end.error()));
    return request;
}

}  // namespace bacnet
