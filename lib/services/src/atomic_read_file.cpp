/*
 * Encodes and decodes the AtomicReadFile request and encodes its acknowledgement. A request is the
 * file identifier followed by one tagged block whose tag number tells stream access from record
 * access. Both kinds hold a signed start and an unsigned count, so they share one path and differ
 * only in the tag, the error texts and the variant alternative. The block layouts come from the
 * helpers in `detail`.
 */
#include "bacnet/services/atomic_read_file.hpp"

#include "bacnet/encoding/primitives.hpp"
#include "bacnet/encoding/tag.hpp"
#include "bacnet/services/common.hpp"
#include "file_fields.hpp"

#include <string_view>
#include <utility>

namespace bacnet {

Result<void> AtomicReadFileRequest::encode(const AtomicReadFileRequest& request, ByteBuffer& buffer) {
    // Written first, so a refused identifier returns before any of the access block is appended.
    if (auto written = encode_app_object_id(buffer, request.file_id); !written) return written;
    // For a stream read of 512 octets from 0 this gives the opening tag, signed 0, unsigned 512
    // and the closing tag.
    const auto write = [&](std::uint8_t tag, std::int32_t start, std::uint32_t count) {
        encode_opening_tag(buffer, tag);
        encode_app_signed(buffer, start);
        encode_app_unsigned(buffer, count);
        encode_closing_tag(buffer, tag);
    };
    if (const auto* stream = request.access.as<FileReadAccessMethod::Stream>()) {
        write(detail::stream_access, stream->file_start_position, stream->requested_octet_count);
    } else {
        const auto& record = std::get<FileReadAccessMethod::Record>(request.access.choice);
        write(detail::record_access, record.file_start_record, record.requested_record_count);
    }
    return {};
}

Result<AtomicReadFileRequest> AtomicReadFileRequest::decode(std::span<const std::uint8_t> data) {
    TagReader reader(data);
    auto file_id = detail::file_identifier(reader);
    if (!file_id) return fail(std::move(file_id.error()));
    auto access = detail::file_access(reader, "Unknown file access method");
    if (!access) return fail(std::move(access.error()));

    // Whatever is not a stream is read as records from here on, so `file_access` has to fail for
    // any other method.
    const bool stream = access->method == detail::stream_access;
    // A second reader, confined to the inside of the access block; `reader` itself goes on with
    // what follows the block.
    TagReader contents(access->contents);
    auto start = detail::checked_signed(contents, stream ? std::string_view("AtomicReadFile stream file-start-position")
                                                         : std::string_view("AtomicReadFile record file-start-record"));
    if (!start) return fail(std::move(start.error()));
    auto count = detail::checked_unsigned_u32(contents,
                                              stream ? std::string_view("AtomicReadFile stream requested-octet-count")
                                                     : std::string_view("AtomicReadFile record requested-record-count"));
    if (!count) return fail(std::move(count.error()));
    // Two checks, because each reader sees only its own part: this one covers surplus octets
    // inside the access block, the next one those after it.
    if (auto end = expect_end_of_request(contents); !end) return fail(std::move(end.error()));
    if (auto end = expect_end_of_request(reader); !end) return fail(std::move(end.error()));

    AtomicReadFileRequest request{.file_id = *file_id, .access = {}};
    if (stream) {
        // Start and count are positional here, so the order of the fields in both alternatives
        // matters.
        request.access.choice = FileReadAccessMethod::Stream{*start, *count};
    } else {
        request.access.choice = FileReadAccessMethod::Record{*start, *count};
    }
    return request;
}

void AtomicReadFileAck::encode(const AtomicReadFileAck& ack, ByteBuffer& buffer) {
    // The end-of-file flag stands outside the access block and must come first, as
    // `read_file_place` in the answer matching expects it there.
    encode_app_boolean(buffer, ack.end_of_file);
    if (const auto* stream = std::get_if<Stream>(&ack.access)) {
        detail::encode_stream_access(buffer, stream->file_start_position, stream->file_data);
    } else {
        const auto& record = std::get<Record>(ack.access);
        // The record count is passed as the acknowledgement holds it, not counted from
        // `file_record_data` here, so whoever fills the acknowledgement has to keep the two in
        // agreement.
        detail::encode_record_access(buffer, record.file_start_record, record.returned_record_count,
                                     record.file_record_data);
    }
}

}  // namespace bacnet
