/*
 * Converts a LifeSafetyOperation request to and from its context-tagged fields: process
 * identifier, source text, operation and an optional object identifier. Both directions go through
 * the fields in tag order, and decoding stops at the first one that fails. The object is last and
 * may be missing, so the end of the data after the operation is a complete request.
 */
#include "bacnet/services/life_safety_operation.hpp"

#include "bacnet/encoding/primitives.hpp"
#include "bacnet/services/common.hpp"

#include <utility>

namespace bacnet {

Result<void> LifeSafetyOperationRequest::encode(const LifeSafetyOperationRequest& request, ByteBuffer& buffer) {
    if (request.object_identifier) {
        // The object is written last but checked first, so a bad identifier is refused before tags
        // 0 to 2 reach the buffer.
        if (auto checked = check_object_identifier(*request.object_identifier); !checked) return checked;
    }
    encode_ctx_unsigned(buffer, 0, request.requesting_process_identifier);
    if (auto written = encode_ctx_character_string(buffer, 1, request.requesting_source); !written) return written;
    encode_ctx_enumerated(buffer, 2, request.request.value);
    if (request.object_identifier) return encode_ctx_object_id(buffer, 3, *request.object_identifier);
    return {};
}

Result<LifeSafetyOperationRequest> LifeSafetyOperationRequest::decode(std::span<const std::uint8_t> data) {
    LifeSafetyOperationRequest request;
    TagReader reader(data);
    auto process = decode_context_u32(reader, 0, "LifeSafetyOp processIdentifier");
    if (!process) return fail(std::move(process.error()));
    request.requesting_process_identifier = *process;

    auto source = decode_context(reader, 1, "LifeSafetyOp requestingSource");
    if (!source) return fail(std::move(source.error()));
    // The first octet of the contents names the character set. Empty contents have no such octet,
    // so the size is tested before the index and decode_character_string deals with them.
    const auto contents = *source;
    // Character sets 1 to 3 are not converted: the source reads as empty.
    const bool unconverted = !contents.empty() && contents[0] >= 1 && contents[0] <= 3;
    if (!unconverted) {
        auto text = decode_character_string(contents);
        if (!text) return fail(std::move(text.error()));
        request.requesting_source = std::move(*text);
    }

    auto operation = decode_context_u32(reader, 2, "LifeSafetyOp request");
    if (!operation) return fail(std::move(operation.error()));
    request.request = LifeSafetyOperation{*operation};

    if (reader.at_end()) return request;
    auto object = decode_context(reader, 3, "LifeSafetyOp objectIdentifier");
    if (!object) return fail(std::move(object.error()));
    auto id = ObjectIdentifier::decode(*object);
    if (!id) return fail(std::move(id.error()));
    if (auto end = expect_end_of_request(reader); !end) return fail(std::move(end.error()));
    // Set only after the identifier has decoded and nothing follows it.
    request.object_identifier = *id;
    return request;
}

}  // namespace bacnet
