/*
 * Serves AtomicWriteFile and defines the file checks and errors that the read handler uses too. A
 * write passes every check on the request and the object before the storage is touched: object
 * type, existence, storage capability, write permission, access method and start position. Stream
 * and record writes share this path and part only for the storage call and the form of the
 * acknowledgement. The position the storage reports is converted to the signed 32-bit field of the
 * answer, and nothing is added to `ack` when any step fails.
 */
#include "handlers/file_access.hpp"

#include "bacnet/services/atomic_write_file.hpp"
#include "handlers.hpp"

#include <algorithm>
#include <limits>
#include <variant>

namespace bacnet {
namespace {

Error services_error(ErrorCode code) { return Error::protocol(ErrorClass::SERVICES, code); }

// Fails closed: a Read_Only property that can't be read or isn't Boolean denies the write just as
// a true one does.
Result<void> check_writable(const BACnetObject& object) {
    const auto read_only = object.read_property(PropertyIdentifier::READ_ONLY, std::nullopt);
    if (!read_only) return fail(file_access_denied());
    const auto* flag = read_only->as<PropertyValue::Boolean>();
    if (flag == nullptr || flag->value) return fail(file_access_denied());
    return {};
}

// The position a write reports goes out as a signed 32-bit value.
Result<std::int32_t> reported_position(std::uint64_t position) {
    // 2147483647 is the last position that can be reported; 2147483648 would turn negative in the
    // cast, so it gives INTERNAL_ERROR instead.
    if (position > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        return fail(Error::protocol(ErrorClass::DEVICE, ErrorCode::INTERNAL_ERROR));
    }
    return static_cast<std::int32_t>(position);
}

// An append lands at the current end, which must itself be answerable:
// refuse it before anything is written rather than after.
Result<void> check_append_position(const BACnetObject& object, bool records) {
    // Records are counted by Record_Count and streams by File_Size, so the value read is the
    // position where the append would begin.
    const auto end = object.read_property(records ? PropertyIdentifier::RECORD_COUNT : PropertyIdentifier::FILE_SIZE,
                                          std::nullopt);
    const auto* value = end ? end->as<PropertyValue::Unsigned>() : nullptr;
    // An object whose size is unreadable or not Unsigned isn't refused here; the position returned
    // by the storage is still checked after the write.
    if (value == nullptr) return {};
    if (auto position = reported_position(value->value); !position) return fail(position.error());
    return {};
}

}  // namespace

Result<void> check_file_type(ObjectIdentifier identifier) {
    if (identifier.object_type != ObjectType::FILE) return fail(services_error(ErrorCode::INCONSISTENT_OBJECT_TYPE));
    return {};
}

Error file_access_denied() { return services_error(ErrorCode::FILE_ACCESS_DENIED); }
Error invalid_file_start_position() { return services_error(ErrorCode::INVALID_FILE_START_POSITION); }

// An absent, unreadable or non-Enumerated File_Access_Method is answered like a mismatch, so a
// file must state the expected method before it is read or written.
Result<void> validate_file_access_method(const BACnetObject& object, FileAccessMethod expected) {
    const auto method = object.read_property(PropertyIdentifier::FILE_ACCESS_METHOD, std::nullopt);
    const auto* value = method ? method->as<PropertyValue::Enumerated>() : nullptr;
    if (value == nullptr || value->value != static_cast<std::uint32_t>(expected)) {
        return fail(services_error(ErrorCode::INVALID_FILE_ACCESS_METHOD));
    }
    return {};
}

Result<void> handle_atomic_write_file(ObjectDatabase& database, std::span<const std::uint8_t> request,
                                      ByteBuffer& ack) {
    auto decoded = AtomicWriteFileRequest::decode(request);
    if (!decoded) return fail(decoded.error());
    const auto* record = decoded->access.as<FileWriteAccessMethod::Record>();
    // The count and the list travel separately in the request, so they can disagree: a count of 3
    // with two records is rejected. This comes before any object lookup and therefore holds even
    // for an unknown file.
    if (record != nullptr && record->record_count != record->file_record_data.size()) {
        return fail(Error::reject(RejectReason::MISSING_REQUIRED_PARAMETER));
    }
    if (auto type = check_file_type(decoded->file_id); !type) return type;
    BACnetObject* object = database.get_mut(decoded->file_id);
    if (object == nullptr) return fail(object_error(ErrorCode::UNKNOWN_OBJECT));
    BACnetObject& file = *object;
    FileStorage* storage = file.as<FileStorage>();
    if (storage == nullptr) return fail(file_access_denied());
    if (auto writable = check_writable(file); !writable) return writable;
    // Which alternative the request carries fixes the method the file must declare; a record write
    // to a stream file ends here.
    const auto expected = record != nullptr ? FileAccessMethod::RecordAccess : FileAccessMethod::StreamAccess;
    if (auto method = validate_file_access_method(file, expected); !method) return method;

    const std::int32_t start = record != nullptr
                                   ? record->file_start_record
                                   : std::get<FileWriteAccessMethod::Stream>(decoded->access.choice).file_start_position;
    // Start positions from 0 up are taken literally and -1 asks for an append, so -2 and below
    // have no meaning and are refused.
    if (start < -1) return fail(invalid_file_start_position());
    const bool append = start == -1;
    // For an append `from` is only a placeholder 0, passed together with the `append` flag;
    // casting -1 would yield a huge position instead.
    const std::uint64_t from = append ? 0 : static_cast<std::uint64_t>(start);
    if (append) {
        // Only appends need this check up front, since the requester doesn't name their position.
        // An explicit start already fits, as it arrived as a signed 32-bit value.
        if (auto fits = check_append_position(file, record != nullptr); !fits) return fits;
    }

    if (record != nullptr) {
        auto written = storage->write_records(append, from, record->file_record_data);
        if (!written) return fail(written.error());
        auto position = reported_position(*written);
        if (!position) return fail(position.error());
        AtomicWriteFileAck::encode({AtomicWriteFileAck::Record{*position}}, ack);
        return {};
    }
    const auto& stream = std::get<FileWriteAccessMethod::Stream>(decoded->access.choice);
    auto written = storage->write_stream(append, from, stream.file_data);
    if (!written) return fail(written.error());
    auto position = reported_position(*written);
    if (!position) return fail(position.error());
    AtomicWriteFileAck::encode({AtomicWriteFileAck::Stream{*position}}, ack);
    return {};
}

// The plain Result of the handler is turned into the ElementResult of this handler form by
// `unattributed`.
ElementResult write_atomic_file(ObjectDatabase& database, std::span<const std::uint8_t> data, ByteBuffer& ack) {
    return unattributed(handle_atomic_write_file(database, data, ack));
}

}  // namespace bacnet
