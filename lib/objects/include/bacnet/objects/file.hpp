// The File object: a file held in memory, as a run of octets (stream
// access) or as a list of records (record access), with the two side
// interfaces through which AtomicReadFile / AtomicWriteFile and the host
// reach its contents.
#pragma once

#include "bacnet/objects/clock.hpp"
#include "bacnet/objects/property_table.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace bacnet {

using FileRecord = std::vector<std::uint8_t>;

/// Values of File_Access_Method.
enum class FileAccessMethod : std::uint32_t { RecordAccess = 0, StreamAccess = 1 };

struct StreamRead {
    std::vector<std::uint8_t> octets;
    bool end_of_file = false;
};

struct RecordRead {
    std::vector<FileRecord> records;
    bool end_of_file = false;
};

/// The contents as the file services see them.
class FileStorage {
public:
    virtual ~FileStorage() = default;
    virtual Result<StreamRead> read_stream(std::uint64_t start, std::uint64_t count) const = 0;
    /// The position written at.
    virtual Result<std::uint64_t> write_stream(bool append, std::uint64_t start,
                                               std::span<const std::uint8_t> octets) = 0;
    virtual Result<RecordRead> read_records(std::uint64_t start, std::uint64_t count) const = 0;
    /// The record number written at.
    virtual Result<std::uint64_t> write_records(bool append, std::uint64_t start,
                                                std::span<const FileRecord> records) = 0;
};

/// The contents and limits as the host sets them up.
class FileConfiguration {
public:
    virtual ~FileConfiguration() = default;
    virtual void set_access_method(FileAccessMethod method) = 0;
    virtual Result<void> set_stream_data(std::vector<std::uint8_t> octets) = 0;
    virtual Result<std::vector<std::uint8_t>> stream_data() const = 0;
    virtual Result<void> set_record_data(std::vector<FileRecord> records) = 0;
    virtual Result<std::vector<FileRecord>> record_data() const = 0;
    /// The value kept.
    virtual std::uint64_t set_max_file_size(std::uint64_t value) = 0;
    /// The value kept.
    virtual std::uint64_t set_max_record_count(std::uint64_t value) = 0;
};

class FileObject final : public TableObject, public FileStorage, public FileConfiguration, public Clocked {
public:
    static constexpr std::uint64_t initial_max_file_size = 1048576;
    static constexpr std::uint64_t max_file_size_limit = 2147483647;
    static constexpr std::uint64_t max_record_count_limit = 10000;

    /// Fails only for an instance above 4194303.
    static Result<FileObject> create(std::uint32_t instance, std::string name, std::string file_type);

    Result<void> write_property(PropertyIdentifier property, ArrayIndex index, PropertyValue value,
                                Priority priority) override;
    bool is_writable_property(PropertyIdentifier property) const override;
    void bind_clock(SharedClockReader clock) override { clock_ = std::move(clock); }

    std::unique_ptr<WritePropertyRollback> capture_write_property_rollback(PropertyIdentifier property,
                                                                          ArrayIndex index) const override;
    Result<void> restore_write_property_rollback(std::unique_ptr<WritePropertyRollback> token) override;

    // FileStorage
    Result<StreamRead> read_stream(std::uint64_t start, std::uint64_t count) const override;
    Result<std::uint64_t> write_stream(bool append, std::uint64_t start,
                                       std::span<const std::uint8_t> octets) override;
    Result<RecordRead> read_records(std::uint64_t start, std::uint64_t count) const override;
    Result<std::uint64_t> write_records(bool append, std::uint64_t start,
                                        std::span<const FileRecord> records) override;

    // FileConfiguration
    void set_access_method(FileAccessMethod method) override;
    Result<void> set_stream_data(std::vector<std::uint8_t> octets) override;
    Result<std::vector<std::uint8_t>> stream_data() const override;
    Result<void> set_record_data(std::vector<FileRecord> records) override;
    Result<std::vector<FileRecord>> record_data() const override;
    std::uint64_t set_max_file_size(std::uint64_t value) override;
    std::uint64_t set_max_record_count(std::uint64_t value) override;

    /// Read_Only, which no remote write changes.
    void set_read_only_internal(bool read_only);

protected:
    bool computed_present(const PropertySpec& spec) const override;
    Result<PropertyValue> read_computed(const PropertySpec& spec, ArrayIndex index) const override;

private:
    FileObject(ObjectIdentifier identifier, std::string name, std::string file_type);

    bool stream_access() const noexcept { return access_method_ == FileAccessMethod::StreamAccess; }
    bool read_only() const;
    std::uint64_t current_size() const noexcept;
    /// Recomputes the size, stamps the modification date and clears Archive.
    void touch_contents();
    void stamp_modification();
    Result<void> resize_stream(const PropertyValue& value);
    Result<void> resize_records(const PropertyValue& value);

    std::vector<std::uint8_t> stream_data_;
    std::vector<FileRecord> records_;
    std::uint64_t file_size_ = 0;
    Date modification_date_;
    Time modification_time_;
    std::uint64_t max_file_size_ = initial_max_file_size;
    std::uint64_t max_record_count_ = max_record_count_limit;
    FileAccessMethod access_method_ = FileAccessMethod::StreamAccess;
    SharedClockReader clock_;
};

}  // namespace bacnet
