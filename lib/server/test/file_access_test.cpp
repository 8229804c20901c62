/*
 * Exercises AtomicReadFile and AtomicWriteFile from encoded request to encoded reply. Two table
 * tests send whole requests through a served fixture and compare the replies octet by octet,
 * covering stream and record files as well as targets that must be refused. Small builder
 * functions encode the requests with the services' own encoders, while many expected replies are
 * spelled out as octets. The last test calls the handlers directly on a database to reach two
 * limits: the cap on records per read and positions too large for the acknowledgement.
 */
#include "handlers/file_access.hpp"

#include "bacnet/objects/analog.hpp"
#include "bacnet/objects/file.hpp"
#include "bacnet/services/atomic_read_file.hpp"
#include "bacnet/services/atomic_write_file.hpp"
#include "server_test_support.hpp"

#include <gtest/gtest.h>

namespace bacnet::file_access_test {
namespace {

using namespace server_test;

constexpr std::uint8_t read_file = ConfirmedServiceChoice::ATOMIC_READ_FILE.value;
constexpr std::uint8_t write_file = ConfirmedServiceChoice::ATOMIC_WRITE_FILE.value;
constexpr std::uint8_t services = ErrorClass::SERVICES.value;
constexpr std::uint8_t object = ErrorClass::OBJECT.value;

// Files: 1 stream {1, 2, 3, 4}; 2 records {1}, {2, 2}, {3}; 3 stream, read
// only, {5}; 4 a File without storage. Analog Input 1 exists too.
constexpr ObjectIdentifier stream_file{ObjectType::FILE, 1};
constexpr ObjectIdentifier record_file{ObjectType::FILE, 2};
constexpr ObjectIdentifier read_only_file{ObjectType::FILE, 3};
constexpr ObjectIdentifier bare_file{ObjectType::FILE, 4};
// Not added to the database, so requests for it must end in UNKNOWN_OBJECT.
constexpr ObjectIdentifier missing_file{ObjectType::FILE, 9};
constexpr ObjectIdentifier analog_input{ObjectType::ANALOG_INPUT, 1};

// Has the File object type but does not implement FileStorage. The handlers therefore find an
// object of the right type with nothing to read or write, and answer FILE_ACCESS_DENIED, not
// INCONSISTENT_OBJECT_TYPE.
class BareFile final : public TableObject {
public:
    static constexpr PropertySpec properties[] = {
        {PropertyIdentifier::OBJECT_IDENTIFIER, PropertyValue::Kind::ObjectIdentifier},
        {PropertyIdentifier::OBJECT_NAME, PropertyValue::Kind::CharacterString},
        {PropertyIdentifier::OBJECT_TYPE, PropertyValue::Kind::Enumerated},
    };
    BareFile() : TableObject(bare_file, "bare", properties) {}
};

// A stream file 2^31 octets long by its File_Size, whose storage reports
// every write at 2^31 and counts them.
constexpr ObjectIdentifier far_file{ObjectType::FILE, 5};
class FarFile final : public TableObject, public FileStorage {
public:
    static constexpr PropertySpec properties[] = {
        {PropertyIdentifier::OBJECT_IDENTIFIER, PropertyValue::Kind::ObjectIdentifier},
        {PropertyIdentifier::OBJECT_NAME, PropertyValue::Kind::CharacterString},
        {PropertyIdentifier::OBJECT_TYPE, PropertyValue::Kind::Enumerated},
        {PropertyIdentifier::READ_ONLY, PropertyValue::Kind::Boolean},
        {PropertyIdentifier::FILE_ACCESS_METHOD, PropertyValue::Kind::Enumerated},
        {PropertyIdentifier::FILE_SIZE, PropertyValue::Kind::Unsigned},
    };
    FarFile() : TableObject(far_file, "far", properties) {
        store(PropertyIdentifier::READ_ONLY, PropertyValue::Boolean{false});
        store(PropertyIdentifier::FILE_ACCESS_METHOD, PropertyValue::Enumerated{1});
        // 2^31 is one more than 2147483647, the largest signed 32-bit number, so it is the
        // smallest position that does not fit the ack.
        store(PropertyIdentifier::FILE_SIZE, PropertyValue::Unsigned{std::uint64_t{1} << 31});
    }
    // Raised by write_stream alone. A value of 0 after a request shows that it was refused before
    // it reached the storage.
    int writes = 0;
    Result<StreamRead> read_stream(std::uint64_t, std::uint64_t) const override { return StreamRead{}; }
    // Ignores the append flag and the offset: even a write at 0 is answered with 2^31, which gives
    // the handler a position it cannot encode after the write has happened.
    Result<std::uint64_t> write_stream(bool, std::uint64_t, std::span<const std::uint8_t>) override {
        ++writes;
        return std::uint64_t{1} << 31;
    }
    Result<RecordRead> read_records(std::uint64_t, std::uint64_t) const override { return RecordRead{}; }
    Result<std::uint64_t> write_records(bool, std::uint64_t, std::span<const FileRecord>) override {
        return std::uint64_t{1} << 31;
    }
};

std::unique_ptr<FileObject> file(std::uint32_t instance, std::string name) {
    auto created = FileObject::create(instance, std::move(name), "application/octet-stream");
    EXPECT_TRUE(created);
    return std::make_unique<FileObject>(std::move(*created));
}

ObjectDatabase file_database() {
    auto database = device_database();
    auto stream = file(1, "stream");
    EXPECT_TRUE(stream->set_stream_data({1, 2, 3, 4}));
    auto records = file(2, "records");
    records->set_access_method(FileAccessMethod::RecordAccess);
    EXPECT_TRUE(records->set_record_data({{1}, {2, 2}, {3}}));
    auto read_only = file(3, "read only");
    EXPECT_TRUE(read_only->set_stream_data({5}));
    // Set after the content is in place. The write table then expects a client's write to be
    // denied and the octet 5 to survive.
    read_only->set_read_only_internal(true);
    EXPECT_TRUE(database.add(std::move(stream)));
    EXPECT_TRUE(database.add(std::move(records)));
    EXPECT_TRUE(database.add(std::move(read_only)));
    EXPECT_TRUE(database.add(std::make_unique<BareFile>()));
    auto input = AnalogInputObject::create(1, "input");
    EXPECT_TRUE(input);
    EXPECT_TRUE(database.add(std::make_unique<AnalogInputObject>(std::move(*input))));
    return database;
}

// Puts the header of an unsegmented confirmed request before the service data: 0x00 for the PDU
// type, 0x05 for replies of up to 1476 octets, invoke id 1 and the service choice. The invoke id
// comes back as the second octet of each reply.
Octets confirmed(std::uint8_t choice, const Octets& data) { return concat({{0x00, 0x05, 0x01, choice}, data}); }

// Serves requests the encoder can express. The undecodable case in the read table bypasses it and
// passes raw octets to confirmed.
Octets read_request(ObjectIdentifier id, FileReadAccessMethod access) {
    ByteBuffer data;
    EXPECT_TRUE(AtomicReadFileRequest::encode({id, std::move(access)}, data));
    return confirmed(read_file, std::move(data).freeze().to_vector());
}
// The start is signed, as in the service itself, which lets the tables send -1.
Octets read_stream(ObjectIdentifier id, std::int32_t start, std::uint32_t count) {
    return read_request(id, {FileReadAccessMethod::Stream{start, count}});
}
Octets read_records(ObjectIdentifier id, std::int32_t start, std::uint32_t count) {
    return read_request(id, {FileReadAccessMethod::Record{start, count}});
}

Octets write_request(ObjectIdentifier id, FileWriteAccessMethod access) {
    ByteBuffer data;
    EXPECT_TRUE(AtomicWriteFileRequest::encode({id, std::move(access)}, data));
    return confirmed(write_file, std::move(data).freeze().to_vector());
}
// A start of -1 asks for an append; any lower start is refused as an invalid position.
Octets write_stream(ObjectIdentifier id, std::int32_t start, Octets octets) {
    return write_request(id, {FileWriteAccessMethod::Stream{start, std::move(octets)}});
}
// The count is derived from the list, so it matches the records by construction. A request with a
// wrong count has to be built through write_request directly.
Octets write_records(ObjectIdentifier id, std::int32_t start, std::vector<Octets> records) {
    const auto count = static_cast<std::uint32_t>(records.size());
    return write_request(id, {FileWriteAccessMethod::Record{start, count, std::move(records)}});
}

Octets record_ack(bool end_of_file, std::int32_t start, std::vector<Octets> records) {
    ByteBuffer data;
    // Read before the records are moved into the ack, since a moved-from vector no longer gives a
    // dependable size.
    const auto count = static_cast<std::uint32_t>(records.size());
    AtomicReadFileAck::encode({end_of_file, AtomicReadFileAck::Record{start, count, std::move(records)}}, data);
    return concat({{0x30, 0x01, read_file}, std::move(data).freeze().to_vector()});
}

// An Error PDU: 0x50, invoke id, service choice, then class and code, each as an enumerated value
// of one octet behind the tag 0x91. The cast keeps only the low octet, so this helper fits codes
// up to 255.
Octets error(std::uint8_t choice, std::uint8_t error_class, ErrorCode code) {
    return {0x50, 0x01, choice, 0x91, error_class, 0x91, static_cast<std::uint8_t>(code.value)};
}

TEST(FileAccessServed, AtomicReadFile) {
    ServerFixture f({}, std::nullopt, file_database(), {});
    struct Case {
        const char* name;
        Octets request;
        Octets reply;
    };
    // In the stream replies 0x11 or 0x10 is the end-of-file flag, 0x0E and 0x0F enclose the stream
    // data, 0x31 precedes a start of one octet, and 0x60 plus the length precedes the octets.
    // Start 4 in a file of four octets is still allowed and gives an empty string, 0x60, while
    // start 5 is an error. The undecodable request has the tag of a four-octet object identifier,
    // 0xC4, with a single octet after it.
    const Case cases[] = {
        {"whole stream, end of file", read_stream(stream_file, 0, 10),
         {0x30, 0x01, read_file, 0x11, 0x0E, 0x31, 0x00, 0x64, 0x01, 0x02, 0x03, 0x04, 0x0F}},
        {"middle of the stream", read_stream(stream_file, 1, 2),
         {0x30, 0x01, read_file, 0x10, 0x0E, 0x31, 0x01, 0x62, 0x02, 0x03, 0x0F}},
        {"at the end of the stream", read_stream(stream_file, 4, 1),
         {0x30, 0x01, read_file, 0x10, 0x0E, 0x31, 0x04, 0x60, 0x0F}},
        {"records", read_records(record_file, 1, 5), record_ack(true, 1, {{2, 2}, {3}})},
        {"records, first only", read_records(record_file, 0, 1), record_ack(false, 0, {{1}})},
        {"beyond the end", read_stream(stream_file, 5, 1), error(read_file, services, ErrorCode::INVALID_FILE_START_POSITION)},
        {"negative start", read_stream(stream_file, -1, 1), error(read_file, services, ErrorCode::INVALID_FILE_START_POSITION)},
        {"record access to a stream file", read_records(stream_file, 0, 1),
         error(read_file, services, ErrorCode::INVALID_FILE_ACCESS_METHOD)},
        {"stream access to a record file", read_stream(record_file, 0, 1),
         error(read_file, services, ErrorCode::INVALID_FILE_ACCESS_METHOD)},
        {"not a file", read_stream(analog_input, 0, 1), error(read_file, services, ErrorCode::INCONSISTENT_OBJECT_TYPE)},
        {"no such file", read_stream(missing_file, 0, 1), error(read_file, object, ErrorCode::UNKNOWN_OBJECT)},
        {"file without storage", read_stream(bare_file, 0, 1), error(read_file, services, ErrorCode::FILE_ACCESS_DENIED)},
        {"undecodable", confirmed(read_file, {0xC4, 0x02}), error(read_file, services, ErrorCode::OTHER)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(f.exchange(c.request), c.reply) << c.name;
    }
}

TEST(FileAccessServed, AtomicWriteFile) {
    ServerFixture f({}, std::nullopt, file_database(), {});
    // A successful write answers with the start position alone: tag 0x09 for a stream, 0x19 for
    // records. The tag announces one octet, so the helper fits positions up to 127.
    const auto position = [](std::uint8_t tag, std::uint8_t value) { return Octets{0x30, 0x01, write_file, tag, value}; };
    struct Case {
        const char* name;
        Octets request;
        Octets reply;
    };
    // The rows run in order on one database. The stream begins with four octets, so the append
    // answers 4. The record file begins with three records: writing two at position 2 replaces {3}
    // and adds {8, 8}, which makes four, so the later append answers 4 as well.
    const Case cases[] = {
        {"append answers the old end", write_stream(stream_file, -1, {5, 6}), position(0x09, 4)},
        {"overwrite", write_stream(stream_file, 0, {9}), position(0x09, 0)},
        {"start below -1", write_stream(stream_file, -2, {1}),
         error(write_file, services, ErrorCode::INVALID_FILE_START_POSITION)},
        {"read only", write_stream(read_only_file, 0, {1}), error(write_file, services, ErrorCode::FILE_ACCESS_DENIED)},
        {"file full", write_stream(stream_file, 1048576, {1}), error(write_file, object, ErrorCode::FILE_FULL)},
        {"record access to a stream file", write_records(stream_file, 0, {{1}}),
         error(write_file, services, ErrorCode::INVALID_FILE_ACCESS_METHOD)},
        {"records replaced and appended", write_records(record_file, 2, {{7}, {8, 8}}), position(0x19, 2)},
        {"records appended", write_records(record_file, -1, {{9}}), position(0x19, 4)},
        {"not a file", write_stream(analog_input, 0, {1}), error(write_file, services, ErrorCode::INCONSISTENT_OBJECT_TYPE)},
        {"no such file", write_stream(missing_file, 0, {1}), error(write_file, object, ErrorCode::UNKNOWN_OBJECT)},
        {"file without storage", write_stream(bare_file, 0, {1}), error(write_file, services, ErrorCode::FILE_ACCESS_DENIED)},
        // Refused before the file is looked up.
        {"record count above the records",
         write_request(missing_file, {FileWriteAccessMethod::Record{0, 3, {{1}, {2}}}}), {0x60, 0x01, 0x05}},
    };
    // The last row expects 0x60, a Reject, instead of an Error: the request announces three
    // records but carries two, so it is malformed whatever file it names.
    for (const auto& c : cases) {
        EXPECT_EQ(f.exchange(c.request), c.reply) << c.name;
    }
    // Checks that the refused writes left no trace. The overwrite turned the first 1 into 9 and
    // the append added 5 and 6. Six octets no longer fit the length bits of the tag, so 0x65
    // announces a separate length octet, 0x06.
    EXPECT_EQ(f.exchange(read_stream(stream_file, 0, 100)),
              (Octets{0x30, 0x01, read_file, 0x11, 0x0E, 0x31, 0x00, 0x65, 0x06, 9, 2, 3, 4, 5, 6, 0x0F}));
    EXPECT_EQ(f.exchange(read_stream(read_only_file, 0, 100)),
              (Octets{0x30, 0x01, read_file, 0x11, 0x0E, 0x31, 0x00, 0x61, 5, 0x0F}));
    EXPECT_EQ(f.exchange(read_records(record_file, 0, 100)), record_ack(true, 0, {{1}, {2, 2}, {7}, {8, 8}, {9}}));
}

TEST(FileAccessHandlers, RecordReadsAreCappedAndPositionsMustFitTheAck) {
    ObjectDatabase database;
    auto records = file(1, "many");
    records->set_access_method(FileAccessMethod::RecordAccess);
    // One record more than the cap of 10000. The records are empty, yet each still takes its own
    // place in the ack.
    ASSERT_TRUE(records->set_record_data(std::vector<Octets>(10001)));
    ASSERT_TRUE(database.add(std::move(records)));

    ByteBuffer request;
    // Asks for 20000 records, more than both the cap and the file. The reply must hold 10000 and
    // say that the end is not reached, as one record remains.
    ASSERT_TRUE(AtomicReadFileRequest::encode({{ObjectType::FILE, 1}, {FileReadAccessMethod::Record{0, 20000}}}, request));
    ByteBuffer ack;
    // The handler writes only the service data, so its output is compared with the plain encoded
    // ack, without the three header octets of a served reply.
    ASSERT_TRUE(handle_atomic_read_file(database, request, ack));
    ByteBuffer expected;
    AtomicReadFileAck::encode({false, AtomicReadFileAck::Record{0, 10000, std::vector<Octets>(10000)}}, expected);
    // Compared separately so that a wrong record count shows up as two sizes, where the range
    // comparison would only report false.
    EXPECT_EQ(ack.span().size(), expected.span().size());
    EXPECT_TRUE(std::ranges::equal(ack.span(), expected.span()));

    // Positions that do not fit the signed field of the ack: an append is
    // refused before it writes, any other write after the storage answered.
    auto far = std::make_unique<FarFile>();
    // Taken before the move. Moving the unique_ptr passes on ownership but leaves the object where
    // it is, so the reference stays valid while the database holds it.
    const FarFile& far_view = *far;
    ASSERT_TRUE(database.add(std::move(far)));
    // Pairs of start position and total writes expected afterwards. An append would begin at
    // File_Size, 2^31, which is known beforehand, so the count stays 0. Start 0 fits and reaches
    // the storage, whose answer of 2^31 is then refused, so the count is 1. The counter is not
    // reset in between, so the pairs must keep this order.
    for (const auto& [start, writes] : {std::pair{-1, 0}, std::pair{0, 1}}) {
        ByteBuffer write;
        ASSERT_TRUE(AtomicWriteFileRequest::encode({far_file, {FileWriteAccessMethod::Stream{start, {1}}}}, write));
        ByteBuffer written;
        const auto refused = handle_atomic_write_file(database, write, written);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), Error::protocol(ErrorClass::DEVICE, ErrorCode::INTERNAL_ERROR));
        // Both refusals must leave the ack buffer untouched, with no partly encoded position in
        // it.
        EXPECT_TRUE(written.empty());
        EXPECT_EQ(far_view.writes, writes) << start;
    }
}

}  // namespace
}  // namespace bacnet::file_access_test
