/*
 * Converts a ReinitializeDevice request between its struct and octets: the state in context tag 0,
 * then an optional password in context tag 1. Decoding reads them in that order and lets nothing
 * follow.
 */
#include "bacnet/services/reinitialize_device.hpp"

#include "bacnet/encoding/primitives.hpp"
#include "bacnet/encoding/tag.hpp"
#include "bacnet/services/common.hpp"
#include "password.hpp"

#include <fmt/format.h>

#include <limits>
#include <utility>

namespace bacnet {

Result<void> ReinitializeDeviceRequest::encode(const ReinitializeDeviceRequest& request, ByteBuffer& buffer) {
    encode_ctx_enumerated(buffer, 0, request.reinitialized_state.value);
    // The string is the last field and its encoding can fail, so its result becomes the result of
    // the whole call.
    if (request.password) return encode_ctx_character_string(buffer, 1, *request.password);
    return {};
}

Result<ReinitializeDeviceRequest> ReinitializeDeviceRequest::decode(std::span<const std::uint8_t> data) {
    ReinitializeDeviceRequest request;

    TagReader reader(data);
    auto header = reader.tag();
    if (!header) return fail(std::move(header.error()));
    if (!header->is_context(0)) return fail(Error::decoding(0, "Reinitialize expected context tag 0"));
    // Marks the first content octet, after the tag. Both a truncated and an oversized state are
    // reported here.
    const std::size_t start = reader.offset();
    auto contents = reader.take(header->lvt);
    if (!contents) return fail(Error::decoding(start, "Reinitialize truncated at state"));
    auto state = decode_unsigned(*contents);
    if (!state) return fail(std::move(state.error()));
    // Tested before the cast, which would turn 4294967296 into state 0.
    if (*state > std::numeric_limits<std::uint32_t>::max()) {
        return fail(Error::decoding(start, fmt::format("Reinitialize state {} exceeds u32", *state)));
    }
    request.reinitialized_state = ReinitializedState{static_cast<std::uint32_t>(*state)};
    const std::size_t password_at = reader.offset();
    auto password = reader.optional_context(1);
    if (!password) return fail(std::move(password.error()));
    if (*password) {
        auto text = decode_character_string(**password);
        if (!text) return fail(std::move(text.error()));
        // The limit counts characters of the decoded text, not octets of the encoded string, so
        // the text has to be decoded first.
        if (detail::character_count(*text) > detail::max_password_characters) {
            return fail(Error::decoding(password_at, "ReinitializeDevice password exceeds 20 characters"));
        }
        request.password = std::move(*text);
    }
    if (auto end = expect_end_of_request(reader); !end) return fail(std::move(end.error()));
    return request;
}

}  // namespace bacnet
