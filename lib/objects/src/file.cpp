/*
 * Implements a file object whose contents are either a run of octets or a list of records, with
 * the access method choosing which of the two is in use. Reads clip the request to a window, and
 * writes check their limits before they touch anything. Each change of contents goes through
 * touch_contents, which refreshes the cached size, stamps the modification time and clears
 * Archive. Writing File_Size or Record_Count resizes the contents; a rollback token captured
 * before such a write can put contents and bookkeeping back.
 */
#include "bacnet/objects/file.hpp"

#include "bacnet/objects/common.hpp"

#include <algorithm>
#include <limits>
#include <optional>

namespace bacnet {

namespace {

using namespace table_notation;

// In the order of Property_List; Property_List itself is not listed. A File
// has no Status_Flags, Reliability or Out_Of_Service: the standard's File
// object does not.
constexpr PropertySpec file_properties[] = {
    {P::OBJECT_IDENTIFIER, Kind::ObjectIdentifier},
    {P::OBJECT_NAME, Kind::CharacterString},
    {P::OBJECT_TYPE, Kind::Enumerated},
    {P::DESCRIPTION, Kind::CharacterString, W, Shape::Scalar, O},
    {P::FILE_TYPE, Kind::CharacterString, W},
    {P::FILE_SIZE, Kind::Unsigned, R, Shape::Scalar, Q, no_group, computed},
    {P::MODIFICATION_DATE, Kind::List, R, Shape::Scalar, Q, no_group, computed},
    {P::ARCHIVE, Kind::Boolean, W},
    {P::READ_ONLY, Kind::Boolean},
    {P::FILE_ACCESS_METHOD, Kind::Enumerated, R, Shape::Scalar, Q, no_group, computed},
    {P::RECORD_COUNT, Kind::Unsigned, R, Shape::Scalar, O, no_group, computed},
    property_list_row,
};

Error services_error(ErrorCode code) { return Error::protocol(ErrorClass::SERVICES, code); }
Error wrong_access_method() { return services_error(ErrorCode::INVALID_FILE_ACCESS_METHOD); }
Error file_full() { return object_error(ErrorCode::FILE_FULL); }

// Stops at the largest 64-bit value instead of wrapping, so a huge count simply means "to the
// end".
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t records_size(std::span<const FileRecord> records) {
    std::uint64_t size = 0;
    for (const auto& record : records) size += record.size();
    return size;
}

// The window [start, end) of a read over `length` items, and its end-of-file
// flag: an empty file is at its end, and so is a read that reaches the end
// and returns something.
struct ReadWindow {
    std::uint64_t start;
    std::uint64_t end;
    bool end_of_file;
};

// Fails when start lies past the end; start equal to length is allowed and gives an empty window.
// On success start <= end <= length holds, which the callers need for their iterator arithmetic.
Result<ReadWindow> read_window(std::uint64_t length, std::uint64_t start, std::uint64_t count) {
    if (start > length) return fail(services_error(ErrorCode::INVALID_FILE_START_POSITION));
    // With a wrapping sum, start 1 and the largest count would give 0, and the window would end
    // before it starts.
    const std::uint64_t reach = saturating_add(start, count);
    const std::uint64_t end = std::min(length, reach);
    // For length 10, a read of 5 from 8 reaches 13, is cut to [8, 10) and reports the end. A read
    // of 5 from 10 returns nothing, so the flag stays false.
    const bool end_of_file = length == 0 || (reach >= length && end > start);
    return ReadWindow{start, end, end_of_file};
}

}  // namespace

/// The contents and the bookkeeping one resize can change.
struct FileResizeRollback final : WritePropertyRollbackOf<FileResizeRollback> {
    // Only the contents of the access method in use at capture time are filled in; the empty
    // optional tells the restore to leave the other kind alone.
    std::optional<std::vector<std::uint8_t>> stream_data;
    std::optional<std::vector<FileRecord>> records;
    std::uint64_t file_size = 0;
    Date modification_date;
    Time modification_time;
    bool archive = false;
};

FileObject::FileObject(ObjectIdentifier identifier, std::string name, std::string file_type)
    : TableObject(identifier, std::move(name), file_properties) {
    // store fills the table's values directly, without the checks of write_property. The computed
    // rows get no value here, because read_computed builds them from members.
    store(P::DESCRIPTION, V::CharacterString{});
    store(P::FILE_TYPE, V::CharacterString{std::move(file_type)});
    store(P::ARCHIVE, V::Boolean{false});
    store(P::READ_ONLY, V::Boolean{false});
}

Result<FileObject> FileObject::create(std::uint32_t instance, std::string name, std::string file_type) {
    auto identifier = ObjectIdentifier::create(ObjectType::FILE, instance);
    if (!identifier) return fail(identifier.error());
    return FileObject(*identifier, std::move(name), std::move(file_type));
}

// A missing value or one of another type counts as not read-only.
bool FileObject::read_only() const {
    const auto* value = stored(P::READ_ONLY);
    const auto* flag = value != nullptr ? value->as<V::Boolean>() : nullptr;
    return flag != nullptr && flag->value;
}

void FileObject::set_read_only_internal(bool read_only) { store(P::READ_ONLY, V::Boolean{read_only}); }

// Measures the contents afresh, in octets for both access methods; file_size_ is the cached result
// that File_Size reports.
std::uint64_t FileObject::current_size() const noexcept {
    return stream_access() ? stream_data_.size() : records_size(records_);
}

void FileObject::stamp_modification() {
    // No clock, a clock without a reading and a reading that is not a valid actual date and time
    // all end in the same branch, which resets both fields to their defaults rather than keep an
    // outdated stamp.
    const auto frame = clock_ ? clock_->read_clock() : std::nullopt;
    if (frame && frame->is_valid_actual_datetime()) {
        modification_date_ = frame->date();
        modification_time_ = frame->time();
    } else {
        modification_date_ = Date{};
        modification_time_ = Time{};
    }
    // In BACnet a false Archive tells a backup client that the file has changed since it was last
    // saved.
    store(P::ARCHIVE, V::Boolean{false});
}

// Call this after the contents have changed, never before: the size is taken from what is stored
// at that moment.
void FileObject::touch_contents() {
    file_size_ = current_size();
    stamp_modification();
}

bool FileObject::computed_present(const PropertySpec& spec) const {
    // Record_Count exists only under record access, so it appears and disappears with
    // set_access_method.
    if (spec.property == P::RECORD_COUNT) return !stream_access();
    return true;
}

Result<PropertyValue> FileObject::read_computed(const PropertySpec& spec, ArrayIndex index) const {
    switch (spec.property.value) {
        case P::FILE_SIZE.value:
            // The cached value, so code that changes the contents must also update file_size_, or
            // this property goes stale.
            return PropertyValue(V::Unsigned{file_size_});
        case P::MODIFICATION_DATE.value: {
            V::List list;
            // Date first, then time: the two items together form one BACnet date and time.
            list.items.emplace_back(modification_date_);
            list.items.emplace_back(modification_time_);
            return PropertyValue(std::move(list));
        }
        case P::FILE_ACCESS_METHOD.value:
            return PropertyValue(V::Enumerated{static_cast<std::uint32_t>(access_method_)});
        case P::RECORD_COUNT.value:
            return PropertyValue(V::Unsigned{records_.size()});
        default:
            return TableObject::read_computed(spec, index);
    }
}

// File_Size and Record_Count are diverted here because writing them resizes the contents; other
// properties take the table's path. Refusals come in a fixed order: access, then priority, then
// data type and limit.
Result<void> FileObject::write_property(PropertyIdentifier property, ArrayIndex index, PropertyValue value,
                                        Priority priority) {
    if (property != P::FILE_SIZE && property != P::RECORD_COUNT) {
        return TableObject::write_property(property, index, std::move(value), priority);
    }
    // Only the size that belongs to the current access method can be written: File_Size for stream
    // access, Record_Count for record access.
    const bool resizable = property == P::FILE_SIZE ? stream_access() : !stream_access();
    if (!resizable || read_only()) return fail(property_error(ErrorCode::WRITE_ACCESS_DENIED));
    // A priority is checked against the BACnet range 1 to 16 but has no further effect on a
    // resize.
    if (priority && (*priority == 0 || *priority > 16)) return fail(property_error(ErrorCode::VALUE_OUT_OF_RANGE));
    return property == P::FILE_SIZE ? resize_stream(value) : resize_records(value);
}

Result<void> FileObject::resize_stream(const PropertyValue& value) {
    const auto* size = value.as<V::Unsigned>();
    if (size == nullptr) return fail(property_error(ErrorCode::INVALID_DATA_TYPE));
    // Writing the present size succeeds without a new modification stamp and leaves Archive alone.
    if (size->value == stream_data_.size()) return {};
    // Contents may already exceed a limit that was lowered later. With a limit of 100 and 150
    // octets stored, a resize to 120 passes and one to 160 is refused.
    if (size->value > std::max<std::uint64_t>(max_file_size_, stream_data_.size())) return fail(file_full());
    // Shrinking drops octets from the end; growing appends zeros.
    stream_data_.resize(size->value, 0);
    touch_contents();
    return {};
}

Result<void> FileObject::resize_records(const PropertyValue& value) {
    const auto* count = value.as<V::Unsigned>();
    if (count == nullptr) return fail(property_error(ErrorCode::INVALID_DATA_TYPE));
    if (count->value == records_.size()) return {};
    if (count->value > std::max<std::uint64_t>(max_record_count_, records_.size())) return fail(file_full());
    // Shrinking drops the last records; growing appends default-constructed ones.
    records_.resize(count->value);
    touch_contents();
    return {};
}

// Must agree with write_property: the two sizes are writable under the same conditions there.
bool FileObject::is_writable_property(PropertyIdentifier property) const {
    switch (property.value) {
        case P::ARCHIVE.value:
        case P::DESCRIPTION.value:
        case P::FILE_TYPE.value:
            return true;
        case P::FILE_SIZE.value:
            return stream_access() && !read_only();
        case P::RECORD_COUNT.value:
            return !stream_access() && !read_only();
        default:
            return false;
    }
}

// The written value is not known here: every resize that could change the
// contents saves them.
std::unique_ptr<WritePropertyRollback> FileObject::capture_write_property_rollback(PropertyIdentifier property,
                                                                                  ArrayIndex index) const {
    (void)index;
    // A read-only file refuses both resizes, so there is nothing to save.
    if (read_only()) return nullptr;
    auto token = std::make_unique<FileResizeRollback>();
    if (property == P::FILE_SIZE && stream_access()) {
        token->stream_data = stream_data_;
    } else if (property == P::RECORD_COUNT && !stream_access()) {
        token->records = records_;
    } else {
        return nullptr;
    }
    token->file_size = file_size_;
    token->modification_date = modification_date_;
    token->modification_time = modification_time_;
    // The constructor stores Archive, so the pointer from stored is not null here.
    const auto* archive = stored(P::ARCHIVE)->as<V::Boolean>();
    token->archive = archive != nullptr && archive->value;
    return token;
}

Result<void> FileObject::restore_write_property_rollback(std::unique_ptr<WritePropertyRollback> token) {
    // A token of another type is refused before any member changes.
    auto rollback = WritePropertyRollback::downcast<FileResizeRollback>(std::move(token));
    if (!rollback) return fail(rollback.error());
    auto& saved = **rollback;
    if (saved.stream_data) stream_data_ = std::move(*saved.stream_data);
    if (saved.records) records_ = std::move(*saved.records);
    // The bookkeeping is put back directly. Calling touch_contents instead would stamp the undo as
    // a new modification and clear Archive.
    file_size_ = saved.file_size;
    modification_date_ = saved.modification_date;
    modification_time_ = saved.modification_time;
    store(P::ARCHIVE, V::Boolean{saved.archive});
    return {};
}

Result<StreamRead> FileObject::read_stream(std::uint64_t start, std::uint64_t count) const {
    if (!stream_access()) return fail(wrong_access_method());
    auto window = read_window(stream_data_.size(), start, count);
    if (!window) return fail(window.error());
    // The casts rely on read_window having bounded both offsets by the size of the contents.
    const auto first = stream_data_.begin() + static_cast<std::ptrdiff_t>(window->start);
    const auto last = stream_data_.begin() + static_cast<std::ptrdiff_t>(window->end);
    return StreamRead{{first, last}, window->end_of_file};
}

Result<RecordRead> FileObject::read_records(std::uint64_t start, std::uint64_t count) const {
    if (stream_access()) return fail(wrong_access_method());
    auto window = read_window(records_.size(), start, count);
    if (!window) return fail(window.error());
    const auto first = records_.begin() + static_cast<std::ptrdiff_t>(window->start);
    const auto last = records_.begin() + static_cast<std::ptrdiff_t>(window->end);
    return RecordRead{{first, last}, window->end_of_file};
}

// Returns the position at which the octets were placed, which an appending caller cannot know
// beforehand. Octets past the written range stay as they are, since a write does not truncate.
Result<std::uint64_t> FileObject::write_stream(bool append, std::uint64_t start,
                                               std::span<const std::uint8_t> octets) {
    if (!stream_access()) return fail(wrong_access_method());
    const std::uint64_t length = stream_data_.size();
    const std::uint64_t position = append ? length : start;
    // Checked by subtraction, because position + size could wrap and then pass the limit below.
    if (octets.size() > std::numeric_limits<std::uint64_t>::max() - position) return fail(file_full());
    const std::uint64_t end = position + octets.size();
    if (end > std::max(max_file_size_, length)) return fail(file_full());
    // A start beyond the end leaves a gap of zeros: with 4 octets stored, writing 2 at position 6
    // grows the file to 8 and octets 4 and 5 become 0.
    if (end > length) stream_data_.resize(end, 0);
    std::ranges::copy(octets, stream_data_.begin() + static_cast<std::ptrdiff_t>(position));
    touch_contents();
    return position;
}

Result<std::uint64_t> FileObject::write_records(bool append, std::uint64_t start,
                                                std::span<const FileRecord> records) {
    if (stream_access()) return fail(wrong_access_method());
    const std::uint64_t count = records_.size();
    const std::uint64_t position = append ? count : start;
    if (records.size() > std::numeric_limits<std::uint64_t>::max() - position) return fail(file_full());
    const std::uint64_t end = position + records.size();
    // This limits the number of records; the limit on their octets is checked separately below.
    if (end > std::max(max_record_count_, count)) return fail(file_full());

    const std::uint64_t size = records_size(records_);
    // Counts the octets of existing records that will be overwritten. With sizes 3, 5 and 2,
    // writing two records of 4 at position 1 replaces 7 octets, so the total becomes 10 - 7 + 8 =
    // 11.
    std::uint64_t replaced = 0;
    for (std::uint64_t i = position; i < std::min(end, count); ++i) replaced += records_[i].size();
    const std::uint64_t resulting = size - replaced + records_size(records);
    if (resulting > std::max(max_file_size_, size)) return fail(file_full());

    // Done only after both limits have passed, so a refused write leaves the records unchanged.
    if (end > count) records_.resize(end);
    std::ranges::copy(records, records_.begin() + static_cast<std::ptrdiff_t>(position));
    touch_contents();
    return position;
}

// Both kinds of contents are kept when the method changes, so switching back finds the earlier
// ones again.
void FileObject::set_access_method(FileAccessMethod method) {
    access_method_ = method;
    const std::uint64_t size = current_size();
    // Modification time and Archive change only if the newly selected contents differ in size from
    // the cached value.
    if (size != file_size_) touch_contents();
}

Result<void> FileObject::set_stream_data(std::vector<std::uint8_t> octets) {
    if (!stream_access()) return fail(wrong_access_method());
    stream_data_ = std::move(octets);
    touch_contents();
    return {};
}

Result<std::vector<std::uint8_t>> FileObject::stream_data() const {
    if (!stream_access()) return fail(wrong_access_method());
    return stream_data_;
}

Result<void> FileObject::set_record_data(std::vector<FileRecord> records) {
    if (stream_access()) return fail(wrong_access_method());
    records_ = std::move(records);
    touch_contents();
    return {};
}

Result<std::vector<FileRecord>> FileObject::record_data() const {
    if (stream_access()) return fail(wrong_access_method());
    return records_;
}

// Returns the limit now in force, which is lower than the requested one if that exceeds
// max_file_size_limit. Existing contents are not cut to fit.
std::uint64_t FileObject::set_max_file_size(std::uint64_t value) {
    max_file_size_ = std::min(value, max_file_size_limit);
    return max_file_size_;
}

std::uint64_t FileObject::set_max_record_count(std::uint64_t value) {
    max_record_count_ = std::min(value, max_record_count_limit);
    return max_record_count_;
}

}  // namespace bacnet
