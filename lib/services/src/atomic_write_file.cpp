/*
 * Converts AtomicWriteFile requests and acknowledgements to and from service octets. Decoding
 * reads the file identifier, then takes the access choice as a method number plus its enclosed
 * contents, and hands those contents to a stream or record decoder with a reader of its own. Each
 * reader must be used up, the inner one before its closing tag and the outer one after it.
 * Encoding picks the same branch from the variant alternative held and writes straight into the
 * caller's buffer.
 */
#include "bacnet/services/atomic_write_file.hpp"

#include "bacnet/encoding/field_readers.hpp"
#include "bacnet/encoding/primitives.hpp"
#include "bacnet/services/common.hpp"
#include "file_fields.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace bacnet {

namespace {

Result<FileWriteAccessMethod::Stream> decode_stream(detail::Octets octets) {
    TagReader contents(octets);
    auto start = detail::checked_signed(contents, "AtomicWriteFile stream file-start-position");
    if (!start) return fail(std::move(start.error()));
    auto file_data = detail::checked_slice(contents, "AtomicWriteFile stream file-data");
    if (!file_data) return fail(std::move(file_data.error()));
    if (auto end = expect_end_of_request(contents); !end) return fail(std::move(end.error()));
    return FileWriteAccessMethod::Stream{*start, {file_data->begin(), file_data->end()}};
}

Result<FileWriteAccessMethod::Record> decode_record(detail::Octets octets) {
    TagReader contents(octets);
    auto start = detail::checked_signed(contents, "AtomicWriteFile record file-start-record");
    if (!start) return fail(std::move(start.error()));
    auto count = detail::checked_unsigned_u32(contents, "AtomicWriteFile record record-count");
    if (!count) return fail(std::move(count.error()));
    // The limit is tested before the count is used for reserving or looping.
    if (*count > max_list_items) return fail(Error::decoding(0, "record count exceeds maximum"));

    FileWriteAccessMethod::Record record{*start, *count, {}};
    // Each record takes at least one octet: a small request cannot make us
    // reserve room for 10000.
    record.file_record_data.reserve(std::min<std::size_t>(*count, contents.remaining()));
    for (std::uint32_t i = 0; i < *count; ++i) {
        // A count larger than the list is a missing parameter: with a count of 3 and two data
        // elements, the pass for i = 2 rejects here before it tries to read a tag.
        if (contents.at_end()) return fail(Error::reject(RejectReason::MISSING_REQUIRED_PARAMETER));
        auto data = detail::checked_slice(contents, fmt::format("AtomicWriteFile record data[{}]", i));
        if (!data) return fail(std::move(data.error()));
        record.file_record_data.emplace_back(data->begin(), data->end());
    }
    // A count smaller than the list fails here: a count of 1 with two data elements leaves the
    // second one unread.
    if (auto end = expect_end_of_request(contents); !end) return fail(std::move(end.error()));
    return record;
}

}  // namespace

Result<void> AtomicWriteFileRequest::encode(const AtomicWriteFileRequest& request, ByteBuffer& buffer) {
    if (auto written = encode_app_object_id(buffer, request.file_id); !written) return written;
    if (const auto* stream = request.access.as<FileWriteAccessMethod::Stream>()) {
        detail::encode_stream_access(buffer, stream->file_start_position, stream->file_data);
    } else {
        // A request that is not a stream must hold a Record, since std::get throws for another
        // alternative.
        const auto& record = std::get<FileWriteAccessMethod::Record>(request.access.choice);
        detail::encode_record_access(buffer, record.file_start_record, record.record_count,
                                     record.file_record_data);
    }
    return {};
}

Result<AtomicWriteFileRequest> AtomicWriteFileRequest::decode(std::span<const std::uint8_t> data) {
    TagReader reader(data);
    auto file_id = detail::file_identifier(reader);
    if (!file_id) return fail(std::move(file_id.error()));
    auto access = detail::file_access(reader, "Unknown file write access method");
    if (!access) return fail(std::move(access.error()));

    AtomicWriteFileRequest request{.file_id = *file_id, .access = {}};
    // Any method other than stream is decoded as a record, so refusing unknown methods rests on
    // file_access, which is given the message for it.
    if (access->method == detail::stream_access) {
        auto stream = decode_stream(access->contents);
        if (!stream) return fail(std::move(stream.error()));
        request.access.choice = std::move(*stream);
    } else {
        auto record = decode_record(access->contents);
        if (!record) return fail(std::move(record.error()));
        request.access.choice = std::move(*record);
    }
    // The branch decoders see only the enclosed contents, so octets after the closing tag are
    // caught here.
    if (auto end = expect_end_of_request(reader); !end) return fail(std::move(end.error()));
    return request;
}

// The context tag number is what tells the two kinds of start apart, as both are written as signed
// numbers.
void AtomicWriteFileAck::encode(const AtomicWriteFileAck& ack, ByteBuffer& buffer) {
    if (const auto* stream = std::get_if<Stream>(&ack.file_start)) {
        encode_ctx_signed(buffer, detail::stream_access, stream->file_start_position);
    } else {
        encode_ctx_signed(buffer, detail::record_access, std::get<Record>(ack.file_start).file_start_record);
    }
}

}  // namespace bacnet
