/*
 * Turns an AcknowledgeAlarm request into service data and back, as six context-tagged fields
 * numbered 0 to 5. Encoding appends to the caller's buffer. Decoding moves one TagReader through
 * the fields in the same order and gives up at the first that fails, passing that error on. The
 * acknowledgment source alone is read leniently, through its own helper.
 */
#include "bacnet/services/acknowledge_alarm.hpp"

#include "bacnet/encoding/primitives.hpp"
#include "bacnet/encoding/timestamp.hpp"
#include "bacnet/services/common.hpp"

#include <utility>

namespace bacnet {

// Unreadable text doesn't cost the acknowledgement: non-empty contents that fail to decode as a
// character string give an empty source. The decoder's error is passed on only when there are no
// contents at all.
Result<std::string> decode_acknowledgment_source(std::span<const std::uint8_t> contents) {
    auto text = decode_character_string(contents);
    if (text) return text;
    if (contents.empty()) return text;
    return std::string{};
}

Result<void> AcknowledgeAlarmRequest::encode(const AcknowledgeAlarmRequest& request, ByteBuffer& buffer) {
    // Checked before field 0 goes out, so that a refused identifier leaves the buffer as it was.
    if (auto checked = check_object_identifier(request.event_object_identifier); !checked) return checked;
    encode_ctx_unsigned(buffer, 0, request.acknowledging_process_identifier);
    if (auto written = encode_ctx_object_id(buffer, 1, request.event_object_identifier); !written) return written;
    encode_ctx_enumerated(buffer, 2, request.event_state_acknowledged.value);
    encode_timestamp(buffer, 3, request.timestamp);
    // A failure here comes after fields 0 to 3 were appended, so the caller must not send what the
    // buffer then holds.
    if (auto written = encode_ctx_character_string(buffer, 4, request.acknowledgment_source); !written) {
        return written;
    }
    encode_timestamp(buffer, 5, request.time_of_acknowledgment);
    return {};
}

Result<AcknowledgeAlarmRequest> AcknowledgeAlarmRequest::decode(std::span<const std::uint8_t> data) {
    AcknowledgeAlarmRequest request;
    TagReader reader(data);
    auto process = decode_context_u32(reader, 0, "AcknowledgeAlarm process-id");
    if (!process) return fail(std::move(process.error()));
    request.acknowledging_process_identifier = *process;

    auto object = decode_context(reader, 1, "AcknowledgeAlarm object-id");
    if (!object) return fail(std::move(object.error()));
    auto id = ObjectIdentifier::decode(*object);
    if (!id) return fail(std::move(id.error()));
    request.event_object_identifier = *id;

    auto state = decode_context_u32(reader, 2, "AcknowledgeAlarm event-state");
    if (!state) return fail(std::move(state.error()));
    request.event_state_acknowledged = EventState{*state};

    auto stamp = decode_timestamp(reader, 3);
    if (!stamp) return fail(std::move(stamp.error()));
    request.timestamp = *stamp;

    auto source = decode_context(reader, 4, "AcknowledgeAlarm acknowledgment-source");
    if (!source) return fail(std::move(source.error()));
    auto text = decode_acknowledgment_source(*source);
    if (!text) return fail(std::move(text.error()));
    request.acknowledgment_source = std::move(*text);

    auto acknowledged = decode_timestamp(reader, 5);
    if (!acknowledged) return fail(std::move(acknowledged.error()));
    request.time_of_acknowledgment = *acknowledged;

    // Anything that fails this check after field 5 fails the whole request, though every field was
    // read.
    if (auto end = expect_end_of_request(reader); !end) return fail(std::move(end.error()));
    return request;
}

}  // namespace bacnet
