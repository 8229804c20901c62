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

constexpr std::uint8_t missing_required_parameter = RejectReason::MISSING_REQUIRED_PARAMETER.value;

Result<FileWriteAccessMethod::Stream> decode_stream(detail::Octets contents) {
    auto start = detail::checked_signed(contents, 0, "AtomicWriteFile stream file-start-position");
    if (!start) return fail(std::move(start.error()));
    auto file_data = detail::checked_slice(contents, start->next, "AtomicWriteFile stream file-data");
    if (!file_data) return fail(std::move(file_data.error()));
    if (auto end = expect_end_of_request(contents, file_data->next); !end) return fail(std::move(end.error()));
    return FileWriteAccessMethod::Stream{start->value, {file_data->value.begin(), file_data->value.end()}};
}

Result<FileWriteAccessMethod::Record> decode_record(detail::Octets contents) {
    auto start = detail::checked_signed(contents, 0, "AtomicWriteFile record file-start-record");
    if (!start) return fail(std::move(start.error()));
    auto count = detail::checked_unsigned_u32(contents, start->next, "AtomicWriteFile record record-count");
    if (!count) return fail(std::move(count.error()));
    if (count->value > max_list_items) return fail(Error::decoding(0, "record count exceeds maximum"));

    FileWriteAccessMethod::Record record{start->value, count->value, {}};
    std::size_t pos = count->next;
    // Each record takes at least one octet: a small request cannot make us
    // reserve room for 10000.
    record.file_record_data.reserve(std::min<std::size_t>(count->value, contents.size() - pos));
    for (std::uint32_t i = 0; i < count->value; ++i) {
        if (pos >= contents.size()) return fail(Error::reject(missing_required_parameter));
        auto octets = detail::checked_slice(contents, pos, fmt::format("AtomicWriteFile record data[{}]", i));
        if (!octets) return fail(std::move(octets.error()));
        record.file_record_data.emplace_back(octets->value.begin(), octets->value.end());
        pos = octets->next;
    }
    if (auto end = expect_end_of_request(contents, pos); !end) return fail(std::move(end.error()));
    return record;
}

}  // namespace

Result<void> AtomicWriteFileRequest::encode(const AtomicWriteFileRequest& request, ByteBuffer& buffer) {
    if (auto written = encode_app_object_id(buffer, request.file_id); !written) return written;
    if (const auto* stream = request.access.as<FileWriteAccessMethod::Stream>()) {
        detail::encode_stream_access(buffer, stream->file_start_position, stream->file_data);
    } else {
        const auto& record = std::get<FileWriteAccessMethod::Record>(request.access.choice);
        detail::encode_record_access(buffer, record.file_start_record, record.record_count,
                                     record.file_record_data);
    }
    return {};
}

Result<AtomicWriteFileRequest> AtomicWriteFileRequest::decode(std::span<const std::uint8_t> data) {
    auto file_id = detail::file_identifier(data);
    if (!file_id) return fail(std::move(file_id.error()));
    auto access = detail::file_access(data, file_id->next, "Unknown file write access method");
    if (!access) return fail(std::move(access.error()));

    AtomicWriteFileRequest request{.file_id = file_id->value, .access = {}};
    if (access->value.method == detail::stream_access) {
        auto stream = decode_stream(access->value.contents);
        if (!stream) return fail(std::move(stream.error()));
        request.access.choice = std::move(*stream);
    } else {
        auto record = decode_record(access->value.contents);
        if (!record) return fail(std::move(record.error()));
        request.access.choice = std::move(*record);
    }
    if (auto end = expect_end_of_request(data, access->next); !end) return fail(std::move(end.error()));
    return request;
}

void AtomicWriteFileAck::encode(const AtomicWriteFileAck& ack, ByteBuffer& buffer) {
    if (const auto* stream = std::get_if<Stream>(&ack.file_start)) {
        encode_ctx_signed(buffer, detail::stream_access, stream->file_start_position);
    } else {
        encode_ctx_signed(buffer, detail::record_access, std::get<Record>(ack.file_start).file_start_record);
    }
}

}  // namespace bacnet
