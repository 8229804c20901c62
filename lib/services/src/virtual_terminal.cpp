/*
 * Builds the virtual terminal requests for opening, closing and sending data, and reads the
 * acknowledgements of open and data. The requests are plain runs of application elements, while
 * the data acknowledgement has two optional context fields. Decoded numbers are range-checked in
 * 64 bits before they are narrowed to the width of their field.
 */
#include "bacnet/services/virtual_terminal.hpp"

#include "bacnet/encoding/primitives.hpp"
#include "bacnet/encoding/tag.hpp"

#include <fmt/format.h>

#include <limits>
#include <utility>

namespace bacnet {

void VTOpenRequest::encode(const VTOpenRequest& request, ByteBuffer& buffer) {
    encode_app_enumerated(buffer, request.vt_class);
}

Result<VTOpenAck> VTOpenAck::decode(std::span<const std::uint8_t> data) {
    TagReader reader(data);
    auto header = reader.tag();
    if (!header) return fail(std::move(header.error()));
    // The tag decoder already refuses application tags with L/V/T 6 or 7.
    if (!header->is_application(2)) return fail(Error::decoding(0, "VTOpenAck expected application Unsigned"));
    // Start of the contents, used by both the truncation error and the range error below.
    const std::size_t start = reader.offset();
    auto contents = reader.take(header->lvt);
    if (!contents) return fail(Error::decoding(start, "VTOpenAck truncated at session-identifier"));
    auto session = decode_unsigned(*contents);
    if (!session) return fail(std::move(session.error()));
    // A session identifier has to fit one octet: 255 is accepted, 256 is refused.
    if (*session > std::numeric_limits<std::uint8_t>::max()) {
        return fail(Error::decoding(start, fmt::format("VTOpenAck session-identifier {} exceeds u8", *session)));
    }
    return VTOpenAck{static_cast<std::uint8_t>(*session)};
}

void VTCloseRequest::encode(const VTCloseRequest& request, ByteBuffer& buffer) {
    // The identifiers follow one another with no enclosing tag or count, so an empty list appends
    // nothing.
    for (const std::uint8_t session : request.session_ids) encode_app_unsigned(buffer, session);
}

void VTDataRequest::encode(const VTDataRequest& request, ByteBuffer& buffer) {
    encode_app_unsigned(buffer, request.session_id);
    encode_app_octet_string(buffer, request.data);
    encode_app_boolean(buffer, request.data_flag);
}

Result<VTDataAck> VTDataAck::decode(std::span<const std::uint8_t> data) {
    VTDataAck ack;
    TagReader reader(data);
    auto accepted = reader.optional_context(0);
    if (!accepted) return fail(std::move(accepted.error()));
    if (*accepted) {
        const auto contents = **accepted;
        // A nonzero first octet means true; empty contents read as false, and the size test keeps
        // the index valid.
        ack.all_new_data_accepted = !contents.empty() && contents[0] != 0;
    }

    // Offset of the count's tag when it is present, taken before the read moves past it.
    const std::size_t pos = reader.offset();
    auto count = reader.optional_context(1);
    if (!count) return fail(std::move(count.error()));
    if (*count) {
        auto number = decode_unsigned(**count);
        if (!number) return fail(std::move(number.error()));
        if (*number > std::numeric_limits<std::uint32_t>::max()) {
            return fail(Error::decoding(pos, fmt::format("VTDataAck accepted-octet-count {} exceeds u32", *number)));
        }
        ack.accepted_octet_count = static_cast<std::uint32_t>(*number);
    }
    return ack;
}

}  // namespace bacnet
