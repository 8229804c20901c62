/*
 * Serves AtomicReadFile by decoding the request, checking the addressed object, reading from its
 * FileStorage and encoding the answer. The checks run in a fixed order (object type, existence,
 * storage capability, access method, start position), so the first one that fails decides the
 * error the requester sees. Encoding into `ack` is the last step of both the stream and the record
 * path, so a refused request adds nothing to it.
 */
#include "handlers/file_access.hpp"

#include "bacnet/services/atomic_read_file.hpp"

#include <algorithm>
#include <variant>

namespace bacnet {
namespace {

// Records one AtomicReadFile returns at most.
constexpr std::uint64_t max_records_per_read = 10000;

}  // namespace

Result<void> handle_atomic_read_file(const ObjectDatabase& database, std::span<const std::uint8_t> request,
                                     ByteBuffer& ack) {
    auto decoded = AtomicReadFileRequest::decode(request);
    if (!decoded) return fail(decoded.error());
    if (auto type = check_file_type(decoded->file_id); !type) return type;
    const BACnetObject* object = database.get(decoded->file_id);
    if (object == nullptr) return fail(object_error(ErrorCode::UNKNOWN_OBJECT));
    const FileStorage* storage = object->as<FileStorage>();
    if (storage == nullptr) return fail(file_access_denied());

    if (const auto* stream = decoded->access.as<FileReadAccessMethod::Stream>()) {
        if (auto method = validate_file_access_method(*object, FileAccessMethod::StreamAccess); !method) {
            return method;
        }
        // A negative start has to be refused before the cast below: -1 would become
        // 18446744073709551615 as an unsigned position. Unlike in a write, -1 has no append
        // meaning here.
        if (stream->file_start_position < 0) return fail(invalid_file_start_position());
        auto read = storage->read_stream(static_cast<std::uint64_t>(stream->file_start_position),
                                         stream->requested_octet_count);
        if (!read) return fail(read.error());
        AtomicReadFileAck::encode(
            {read->end_of_file, AtomicReadFileAck::Stream{stream->file_start_position, std::move(read->octets)}}, ack);
        return {};
    }
    const auto& record = std::get<FileReadAccessMethod::Record>(decoded->access.choice);
    if (auto method = validate_file_access_method(*object, FileAccessMethod::RecordAccess); !method) return method;
    if (record.file_start_record < 0) return fail(invalid_file_start_position());
    // A request for 50000 records asks the storage for 10000, while one for 20 passes unchanged.
    // End-of-file comes from the storage, judged on the reduced count.
    auto read = storage->read_records(static_cast<std::uint64_t>(record.file_start_record),
                                      std::min<std::uint64_t>(record.requested_record_count, max_records_per_read));
    if (!read) return fail(read.error());
    // Counts what the storage returned, which may differ from what was requested, and does so
    // before the records are moved into the acknowledgement.
    const auto count = static_cast<std::uint32_t>(read->records.size());
    AtomicReadFileAck::encode(
        {read->end_of_file, AtomicReadFileAck::Record{record.file_start_record, count, std::move(read->records)}}, ack);
    return {};
}

}  // namespace bacnet
