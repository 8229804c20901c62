/*
 * Answers requests to read or write File objects, by octets or by records. Both handlers decode
 * the request, check the type, find the object and its storage, and compare the access method
 * before the start position is looked at and the storage is called. A write must also pass the
 * Read_Only check, and its resulting position must fit the signed reply. The acknowledgement is
 * encoded as the last step, so a refused request adds nothing to the buffer.
 */
#include "bacnet/server/handlers/file_access.hpp"

#include "bacnet/services/atomic_read_file.hpp"
#include "bacnet/services/atomic_write_file.hpp"

#include <algorithm>
#include <limits>
#include <variant>

namespace bacnet {
namespace {

// Records one AtomicReadFile returns at most.
constexpr std::uint64_t max_records_per_read = 10000;

Error services_error(ErrorCode code) { return Error::protocol(ErrorClass::SERVICES.value, code.value); }
Error access_denied() { return services_error(ErrorCode::FILE_ACCESS_DENIED); }
Error bad_start() { return services_error(ErrorCode::INVALID_FILE_START_POSITION); }

Result<void> check_file_type(ObjectIdentifier identifier) {
    // This runs before the lookup, so an identifier of another type gets this error whether or not
    // such an object exists.
    if (identifier.object_type != ObjectType::FILE) return fail(services_error(ErrorCode::INCONSISTENT_OBJECT_TYPE));
    return {};
}

// The object the request names, once its type is FILE.
template <class Object>
Result<Object*> found(Object* object) {
    // The object type is deduced, which lets the read handler keep a const pointer and the write
    // handler a mutable one. A null pointer becomes an error here, so callers may dereference a
    // successful result without a further test.
    if (object == nullptr) return fail(object_error(ErrorCode::UNKNOWN_OBJECT));
    return object;
}

Result<void> check_writable(const BACnetObject& object) {
    const auto read_only = object.read_property(PropertyIdentifier::READ_ONLY, std::nullopt);
    // Writing needs a clear false. A property that cannot be read or is not a Boolean denies
    // access just as true does.
    if (!read_only) return fail(access_denied());
    const auto* flag = read_only->as<PropertyValue::Boolean>();
    if (flag == nullptr || flag->value) return fail(access_denied());
    return {};
}

// The position a write reports goes out as a signed 32-bit value.
Result<std::int32_t> reported_position(std::uint64_t position) {
    // 2147483647 still passes and 2147483648 is refused; without the test the cast would turn the
    // latter into -2147483648.
    if (position > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        return fail(Error::protocol(ErrorClass::DEVICE.value, ErrorCode::INTERNAL_ERROR.value));
    }
    return static_cast<std::int32_t>(position);
}

// An append lands at the current end, which must itself be answerable:
// refuse it before anything is written rather than after.
Result<void> check_append_position(const BACnetObject& object, bool records) {
    // The end is counted in the unit of the request: records for record access, octets for stream
    // access.
    const auto end = object.read_property(records ? PropertyIdentifier::RECORD_COUNT : PropertyIdentifier::FILE_SIZE,
                                          std::nullopt);
    const auto* value = end ? end->as<PropertyValue::Unsigned>() : nullptr;
    // An end that does not read as an Unsigned does not stop the append. The position that the
    // storage returns is then the one that gets checked.
    if (value == nullptr) return {};
    if (auto position = reported_position(value->value); !position) return fail(position.error());
    return {};
}

}  // namespace

Result<void> validate_file_access_method(const BACnetObject& object, FileAccessMethod expected) {
    const auto method = object.read_property(PropertyIdentifier::FILE_ACCESS_METHOD, std::nullopt);
    // A failed read and a value of another type both end as a null pointer, so they get the same
    // error as a method that differs.
    const auto* value = method ? method->as<PropertyValue::Enumerated>() : nullptr;
    if (value == nullptr || value->value != static_cast<std::uint32_t>(expected)) {
        return fail(services_error(ErrorCode::INVALID_FILE_ACCESS_METHOD));
    }
    return {};
}

Result<void> handle_atomic_read_file(const ObjectDatabase& database, std::span<const std::uint8_t> request,
                                     ByteBuffer& ack) {
    auto decoded = AtomicReadFileRequest::decode(request);
    if (!decoded) return fail(decoded.error());
    if (auto type = check_file_type(decoded->file_id); !type) return type;
    auto object = found(database.get(decoded->file_id));
    if (!object) return fail(object.error());
    const FileStorage* storage = (*object)->as<FileStorage>();
    if (storage == nullptr) return fail(access_denied());

    if (const auto* stream = decoded->access.as<FileReadAccessMethod::Stream>()) {
        // The method is compared before the position, so a stream request with a negative start on
        // a record file is told about the method.
        if (auto method = validate_file_access_method(**object, FileAccessMethod::StreamAccess); !method) {
            return method;
        }
        // A read gives -1 no special meaning, unlike a write. The test must precede the cast,
        // which would turn -1 into 18446744073709551615.
        if (stream->file_start_position < 0) return fail(bad_start());
        auto read = storage->read_stream(static_cast<std::uint64_t>(stream->file_start_position),
                                         stream->requested_octet_count);
        if (!read) return fail(read.error());
        AtomicReadFileAck::encode(
            {read->end_of_file, AtomicReadFileAck::Stream{stream->file_start_position, std::move(read->octets)}}, ack);
        return {};
    }
    // Each path of the stream branch has returned, so the choice is the record form here.
    const auto& record = std::get<FileReadAccessMethod::Record>(decoded->access.choice);
    if (auto method = validate_file_access_method(**object, FileAccessMethod::RecordAccess); !method) return method;
    if (record.file_start_record < 0) return fail(bad_start());
    // A request for 50000 records is cut to 10000 without an error. The reply states the number of
    // records it really holds, so the client can tell how far it got.
    auto read = storage->read_records(static_cast<std::uint64_t>(record.file_start_record),
                                      std::min<std::uint64_t>(record.requested_record_count, max_records_per_read));
    if (!read) return fail(read.error());
    // Taken before the records are moved into the acknowledgement, because a moved-from vector no
    // longer tells its size.
    const auto count = static_cast<std::uint32_t>(read->records.size());
    AtomicReadFileAck::encode(
        {read->end_of_file, AtomicReadFileAck::Record{record.file_start_record, count, std::move(read->records)}}, ack);
    return {};
}

Result<void> handle_atomic_write_file(ObjectDatabase& database, std::span<const std::uint8_t> request,
                                      ByteBuffer& ack) {
    auto decoded = AtomicWriteFileRequest::decode(request);
    if (!decoded) return fail(decoded.error());
    const auto* record = decoded->access.as<FileWriteAccessMethod::Record>();
    // A count of 3 with two pieces of data is rejected here, before the object is even looked up,
    // so the storage can rely on the data alone.
    if (record != nullptr && record->record_count != record->file_record_data.size()) {
        return fail(Error::reject(RejectReason::MISSING_REQUIRED_PARAMETER.value));
    }
    if (auto type = check_file_type(decoded->file_id); !type) return type;
    auto object = found(database.get_mut(decoded->file_id));
    if (!object) return fail(object.error());
    BACnetObject& file = **object;
    FileStorage* storage = file.as<FileStorage>();
    if (storage == nullptr) return fail(access_denied());
    // The permission comes before the access method, so a read-only file answers with access
    // denied even when the method does not match either.
    if (auto writable = check_writable(file); !writable) return writable;
    const auto expected = record != nullptr ? FileAccessMethod::RecordAccess : FileAccessMethod::StreamAccess;
    if (auto method = validate_file_access_method(file, expected); !method) return method;

    const std::int32_t start = record != nullptr
                                   ? record->file_start_record
                                   : std::get<FileWriteAccessMethod::Stream>(decoded->access.choice).file_start_position;
    // The start has three ranges: -1 appends, 0 and above is a position in the file, and -2 and
    // below is refused.
    if (start < -1) return fail(bad_start());
    const bool append = start == -1;
    // For an append the position is a plain 0 and the flag carries the meaning. Casting -1 would
    // hand the storage a huge offset instead.
    const std::uint64_t from = append ? 0 : static_cast<std::uint64_t>(start);
    if (append) {
        if (auto fits = check_append_position(file, record != nullptr); !fits) return fits;
    }

    if (record != nullptr) {
        auto written = storage->write_records(append, from, record->file_record_data);
        if (!written) return fail(written.error());
        // The reply gives the position returned by the storage, not the one requested, since an
        // append comes in as -1 and its real place is known only after the write.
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

}  // namespace bacnet
