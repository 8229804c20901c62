/*
 * Exercises a file object through its property reads and writes, its stream and record transfers,
 * and its configuration setters. Each test builds its own object, loads content with a setter,
 * changes it through a transfer or a property write, then compares the content with what
 * File_Size, Record_Count and Archive report. The current access method decides which transfers,
 * setters and properties are available, so it has to be chosen before content of that kind is
 * loaded. Refused operations are matched by their exact error, and several tests also check that
 * they left the content alone.
 */
#include "bacnet/objects/file.hpp"

#include "object_test_support.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

namespace bacnet::file_test {
namespace {

using namespace test;
using P = PropertyIdentifier;
using V = PropertyValue;
using Octets = std::vector<std::uint8_t>;

// Bad start positions and the wrong access method are expected in class SERVICES, whereas a full
// file is expected in class OBJECT.
Error services(ErrorCode code) { return Error::protocol(ErrorClass::SERVICES, code); }
Error object(ErrorCode code) { return Error::protocol(ErrorClass::OBJECT, code); }

// Friday 2024-03-15 10:20:30.40.
constexpr ClockFrame friday{124, 3, 15, 5, 10, 20, 30, 40, 0, false};

// The object comes back empty and in stream access, the method a new file starts with. Tests that
// need records go through record_file instead.
FileObject make_file() {
    auto file = FileObject::create(1, "log.bin", "application/octet-stream");
    EXPECT_TRUE(file);
    return std::move(*file);
}

// Switches the access method before loading, because set_record_data is refused with
// INVALID_FILE_ACCESS_METHOD while the file is still in stream access.
FileObject record_file(std::vector<FileRecord> records) {
    auto file = make_file();
    file.set_access_method(FileAccessMethod::RecordAccess);
    EXPECT_TRUE(file.set_record_data(std::move(records)));
    return file;
}

// Modification_Date reads as a list of two separate values, the date first and then the time.
V modification(Date date, Time time) { return V::List{{V(date), V(time)}}; }

// Relies on Archive being readable as a Boolean under both access methods, so the result is
// dereferenced directly.
bool archive(const FileObject& file) { return file.read_property(P::ARCHIVE, {})->as<V::Boolean>()->value; }

TEST(FileObject, FreshObjectAndPropertyList) {
    auto file = make_file();
    EXPECT_EQ(file.object_identifier(), *ObjectIdentifier::create(ObjectType::FILE, 1));
    EXPECT_EQ(file.read_property(P::FILE_SIZE, {}), unsigned_value(0));
    // In the standard's enumeration 1 is stream access and 0 is record access.
    EXPECT_EQ(file.read_property(P::FILE_ACCESS_METHOD, {}), enumerated(1));
    // Nothing has been written yet, so the date and time still have their default values.
    EXPECT_EQ(file.read_property(P::MODIFICATION_DATE, {}), modification(Date{}, Time{}));
    EXPECT_EQ(file.read_property(P::FILE_TYPE, {}), text("application/octet-stream"));
    // Record_Count does not exist under stream access. It fails as an unknown property instead of
    // reading as zero.
    EXPECT_TRUE(fails_with(file.read_property(P::RECORD_COUNT, {}), property(ErrorCode::UNKNOWN_PROPERTY)));
    // The standard's File has neither a present value nor Status_Flags,
    // Reliability and Out_Of_Service.
    for (const PropertyIdentifier absent : {P::PRESENT_VALUE, P::STATUS_FLAGS, P::RELIABILITY, P::OUT_OF_SERVICE}) {
        EXPECT_TRUE(fails_with(file.read_property(absent, {}), property(ErrorCode::UNKNOWN_PROPERTY))) << absent.value;
    }

    const std::vector<PropertyIdentifier> stream_list = {
        P::OBJECT_IDENTIFIER, P::OBJECT_NAME, P::OBJECT_TYPE, P::DESCRIPTION,        P::FILE_TYPE,
        P::FILE_SIZE,         P::MODIFICATION_DATE, P::ARCHIVE, P::READ_ONLY, P::FILE_ACCESS_METHOD};
    EXPECT_EQ(file.property_list(), stream_list);
    // Required: all but Description (and Record_Count, under record access).
    EXPECT_EQ(file.required_properties(),
              (std::vector<PropertyIdentifier>{P::OBJECT_IDENTIFIER, P::OBJECT_NAME, P::OBJECT_TYPE, P::FILE_TYPE,
                                               P::FILE_SIZE, P::MODIFICATION_DATE, P::ARCHIVE, P::READ_ONLY,
                                               P::FILE_ACCESS_METHOD, P::PROPERTY_LIST}));
    // Index 0 asks for the number of entries. Object_Identifier, Object_Name and Object_Type are
    // not counted, so the ten properties above give 7.
    EXPECT_EQ(file.read_property(P::PROPERTY_LIST, 0), unsigned_value(stream_list.size() - 3));

    // The set of properties follows the current access method: the switch adds Record_Count at the
    // end of the list and makes it readable on the same object.
    file.set_access_method(FileAccessMethod::RecordAccess);
    auto record_list = stream_list;
    record_list.push_back(P::RECORD_COUNT);
    EXPECT_EQ(file.property_list(), record_list);
    EXPECT_EQ(file.read_property(P::RECORD_COUNT, {}), unsigned_value(0));
    const BACnetObject& object = file;
    // The lookup has to give back the interface of this very object, as a const pointer when it
    // starts from a const reference.
    EXPECT_EQ(object.as<FileStorage>(), static_cast<const FileStorage*>(&file));
    EXPECT_EQ(file.as<FileConfiguration>(), static_cast<FileConfiguration*>(&file));
}

TEST(FileObject, StreamReads) {
    struct Case {
        Octets data;
        std::uint64_t start;
        std::uint64_t count;
        Octets octets;
        bool end_of_file;
    };
    // Added to start 2, this count would wrap around to 1 in 64 bits. The read must be limited to
    // the two octets that remain.
    constexpr auto most = std::numeric_limits<std::uint64_t>::max();
    // The end is reported when the read takes in the last octet: four octets from 0 reach it, two
    // octets from 1 do not. Starting exactly at the length, or asking for no octets, gives an
    // empty read without the end flag. An empty file read from 0 does set the flag, although no
    // octets come back.
    const Case cases[] = {
        {{1, 2, 3, 4}, 0, 10, {1, 2, 3, 4}, true},  {{1, 2, 3, 4}, 0, 4, {1, 2, 3, 4}, true},
        {{1, 2, 3, 4}, 1, 2, {2, 3}, false},        {{1, 2, 3, 4}, 4, 10, {}, false},
        {{1, 2, 3, 4}, 2, most, {3, 4}, true},      {{1, 2, 3, 4}, 0, 0, {}, false},
        {{}, 0, 5, {}, true},
    };
    for (const auto& c : cases) {
        auto file = make_file();
        ASSERT_TRUE(file.set_stream_data(c.data));
        const auto read = file.read_stream(c.start, c.count);
        ASSERT_TRUE(read) << c.start << "+" << c.count;
        EXPECT_EQ(read->octets, c.octets) << c.start << "+" << c.count;
        EXPECT_EQ(read->end_of_file, c.end_of_file) << c.start << "+" << c.count;
    }
    auto file = make_file();
    ASSERT_TRUE(file.set_stream_data({1, 2, 3, 4}));
    // Position 4, just behind the last octet, is still a valid start, and 5 is the first one
    // refused.
    EXPECT_TRUE(fails_with(file.read_stream(5, 1), services(ErrorCode::INVALID_FILE_START_POSITION)));
}

TEST(FileObject, StreamWritesFillGapsAndRespectTheLimit) {
    auto file = make_file();
    ASSERT_TRUE(file.set_stream_data({}));
    // A write returns the position where its data begins. Starting at 10 in an empty file first
    // fills octets 0 to 9 with zero, so the length becomes 12.
    EXPECT_EQ(file.write_stream(false, 10, Octets{7, 8}), 10u);
    EXPECT_EQ(file.stream_data(), (Octets{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 8}));
    // When appending, the start argument of 0 is ignored. The data goes to the old end, and that
    // position, 12, is returned.
    EXPECT_EQ(file.write_stream(true, 0, Octets{9}), 12u);
    // Overwriting inside the file replaces one octet and leaves the length at 13.
    EXPECT_EQ(file.write_stream(false, 1, Octets{5}), 1u);
    EXPECT_EQ(file.stream_data(), (Octets{0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 7, 8, 9}));
    EXPECT_EQ(file.read_property(P::FILE_SIZE, {}), unsigned_value(13));

    auto full = make_file();
    ASSERT_TRUE(full.set_stream_data(Octets(FileObject::initial_max_file_size, 1)));
    // The file already has exactly the maximum length, so even a single appended octet is too
    // much.
    EXPECT_TRUE(fails_with(full.write_stream(true, 0, Octets{1}), object(ErrorCode::FILE_FULL)));
    // The highest 64-bit start plus one octet would wrap to 0, so a plain sum would look small
    // enough to fit. The expected answer is still a full file.
    EXPECT_TRUE(fails_with(full.write_stream(false, std::numeric_limits<std::uint64_t>::max(), Octets{1}),
                           object(ErrorCode::FILE_FULL)));
    EXPECT_EQ(full.stream_data()->size(), FileObject::initial_max_file_size);

    // A file larger than the lowered maximum may be rewritten up to its length.
    auto large = make_file();
    ASSERT_TRUE(large.set_stream_data(Octets(8, 1)));
    // Lowering the maximum to 4 does not cut the eight octets already stored.
    EXPECT_EQ(large.set_max_file_size(4), 4u);
    // The write ends at 6 + 2 = 8, the present length, so nothing grows. Starting at 7 would end
    // at 9 and is refused, without changing the last octet.
    EXPECT_EQ(large.write_stream(false, 6, Octets{2, 2}), 6u);
    EXPECT_TRUE(fails_with(large.write_stream(false, 7, Octets{2, 2}), object(ErrorCode::FILE_FULL)));
    EXPECT_EQ(large.stream_data(), (Octets{1, 1, 1, 1, 1, 1, 2, 2}));
}

TEST(FileObject, RecordReadsAndWrites) {
    auto file = record_file({{1}, {2, 2}, {3}});
    // File_Size under record access is the sum of the record lengths, here 1 + 2 + 1.
    EXPECT_EQ(file.read_property(P::FILE_SIZE, {}), unsigned_value(4));
    EXPECT_EQ(file.read_property(P::RECORD_COUNT, {}), unsigned_value(3));

    // Five records are asked for but only two follow position 1, so the read is shortened and
    // reports the end.
    auto read = file.read_records(1, 5);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->records, (std::vector<FileRecord>{{2, 2}, {3}}));
    EXPECT_TRUE(read->end_of_file);
    // As with streams, a start equal to the record count is accepted and gives nothing, without
    // the end flag.
    read = file.read_records(3, 1);
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->records.empty());
    EXPECT_FALSE(read->end_of_file);
    EXPECT_TRUE(fails_with(file.read_records(4, 1), services(ErrorCode::INVALID_FILE_START_POSITION)));

    // Replace one, then write past the end: empty records fill the gap.
    const std::vector<FileRecord> replacement = {{9, 9, 9}};
    EXPECT_EQ(file.write_records(false, 1, replacement), 1u);
    const std::vector<FileRecord> tail = {{4}};
    // Three records exist at this point, so writing at 5 creates empty records at 3 and 4.
    EXPECT_EQ(file.write_records(false, 5, tail), 5u);
    EXPECT_EQ(file.write_records(true, 0, tail), 6u);
    EXPECT_EQ(file.record_data(), (std::vector<FileRecord>{{1}, {9, 9, 9}, {3}, {}, {}, {4}, {4}}));
    EXPECT_EQ(file.read_property(P::RECORD_COUNT, {}), unsigned_value(7));
    // The lengths are 1 + 3 + 1 + 0 + 0 + 1 + 1. That this equals the number of records is a
    // coincidence.
    EXPECT_EQ(file.read_property(P::FILE_SIZE, {}), unsigned_value(7));
}

TEST(FileObject, RecordWritesRefusedWhenFull) {
    auto by_count = record_file({{1}, {2}});
    // The limit equals the present count, so an append is refused while replacing a record, which
    // adds none, goes through.
    by_count.set_max_record_count(2);
    const std::vector<FileRecord> one = {{5}};
    EXPECT_TRUE(fails_with(by_count.write_records(true, 0, one), object(ErrorCode::FILE_FULL)));
    EXPECT_EQ(by_count.write_records(false, 1, one), 1u);

    auto by_size = record_file({{1, 1}, {2, 2}});
    // The limit is set below the four octets already stored, which stay in place.
    by_size.set_max_file_size(3);
    // Replacing a two-octet record by a three-octet one grows the file to 5.
    const std::vector<FileRecord> larger = {{3, 3, 3}};
    EXPECT_TRUE(fails_with(by_size.write_records(false, 0, larger), object(ErrorCode::FILE_FULL)));
    const std::vector<FileRecord> smaller = {{3}};
    // One octet plus the remaining two makes 3, which is within the limit.
    EXPECT_EQ(by_size.write_records(false, 0, smaller), 0u);
    EXPECT_EQ(by_size.record_data(), (std::vector<FileRecord>{{3}, {2, 2}}));
}

// The setters and getters of the content are bound to the access method just like the transfers,
// so all four operations of the other kind give the same error.
TEST(FileObject, OperationsOfTheOtherMethodAreRefused) {
    const auto wrong = services(ErrorCode::INVALID_FILE_ACCESS_METHOD);
    const std::vector<FileRecord> records = {{1}};
    auto stream = make_file();
    EXPECT_TRUE(fails_with(stream.read_records(0, 1), wrong));
    EXPECT_TRUE(fails_with(stream.write_records(false, 0, records), wrong));
    EXPECT_TRUE(fails_with(stream.set_record_data(records), wrong));
    EXPECT_TRUE(fails_with(stream.record_data(), wrong));
    auto record = record_file({});
    EXPECT_TRUE(fails_with(record.read_stream(0, 1), wrong));
    EXPECT_TRUE(fails_with(record.write_stream(false, 0, Octets{1}), wrong));
    EXPECT_TRUE(fails_with(record.set_stream_data({1}), wrong));
    EXPECT_TRUE(fails_with(record.stream_data(), wrong));
}

TEST(FileObject, ModificationDateFollowsTheClock) {
    struct Case {
        // A bound clock can itself have no time to give, which is what an empty inner optional
        // stands for.
        std::optional<std::optional<ClockFrame>> clock;  // outer: bound at all
        V expected;
    };
    auto invalid = friday;
    // 15 March 2024 is day 5 counting from Monday as 1. Day 4 contradicts the date, and such a
    // frame must count as no time at all.
    invalid.day_of_week = 4;
    const Case cases[] = {
        {std::nullopt, modification(Date{}, Time{})},
        {std::optional<ClockFrame>{}, modification(Date{}, Time{})},
        {std::optional<ClockFrame>{invalid}, modification(Date{}, Time{})},
        {std::optional<ClockFrame>{friday}, modification(friday.date(), friday.time())},
    };
    for (const auto& c : cases) {
        auto file = make_file();
        if (c.clock) file.bind_clock(std::make_shared<FixedClock>(*c.clock));
        // Archive is raised first, so the false read at the end shows that the stream write
        // cleared it.
        ASSERT_TRUE(file.write_property(P::ARCHIVE, {}, V::Boolean{true}, {}));
        ASSERT_TRUE(file.write_stream(false, 0, Octets{1}));
        EXPECT_EQ(file.read_property(P::MODIFICATION_DATE, {}), c.expected);
        EXPECT_FALSE(archive(file));
    }
}

TEST(FileObject, PropertyWrites) {
    auto file = make_file();
    ASSERT_TRUE(file.set_stream_data({1, 2, 3}));
    struct Case {
        PropertyIdentifier property;
        V value;
        std::optional<Error> error;
    };
    // A refused write names its first obstacle: Signed 1 for File_Size fails on its type although
    // the number would fit, and one octet above the maximum fails as a full file.
    const Case cases[] = {
        {P::DESCRIPTION, text("d"), std::nullopt},
        {P::FILE_TYPE, text("text/plain"), std::nullopt},
        {P::ARCHIVE, V::Boolean{true}, std::nullopt},
        {P::ARCHIVE, unsigned_value(1), property(ErrorCode::INVALID_DATA_TYPE)},
        {P::FILE_TYPE, V::Boolean{true}, property(ErrorCode::INVALID_DATA_TYPE)},
        {P::READ_ONLY, V::Boolean{true}, property(ErrorCode::WRITE_ACCESS_DENIED)},
        {P::OBJECT_NAME, text("other"), property(ErrorCode::WRITE_ACCESS_DENIED)},
        {P::MODIFICATION_DATE, V::Null{}, property(ErrorCode::WRITE_ACCESS_DENIED)},
        {P::RECORD_COUNT, unsigned_value(1), property(ErrorCode::WRITE_ACCESS_DENIED)},
        {P::FILE_SIZE, V::Signed{1}, property(ErrorCode::INVALID_DATA_TYPE)},
        {P::FILE_SIZE, unsigned_value(FileObject::initial_max_file_size + 1), object(ErrorCode::FILE_FULL)},
        {P::FILE_SIZE, unsigned_value(3), std::nullopt},
    };
    // The cases run in order on one object. Archive is set true by the third and must survive
    // everything after it, including the final File_Size of 3, which equals the loaded length.
    for (const auto& c : cases) {
        const auto written = file.write_property(c.property, {}, c.value, {});
        if (c.error) {
            EXPECT_TRUE(fails_with(written, *c.error)) << c.property.value;
        } else {
            EXPECT_TRUE(written) << c.property.value;
        }
    }
    // The unchanged size touched nothing.
    EXPECT_TRUE(archive(file));
    EXPECT_TRUE(file.is_writable_property(P::FILE_SIZE));
    // Under stream access only File_Size can resize the file. Record_Count is written in
    // ResizesRollBack, after a switch to record access.
    EXPECT_FALSE(file.is_writable_property(P::RECORD_COUNT));
    EXPECT_FALSE(file.is_writable_property(P::READ_ONLY));

    // Emptying the file clears Archive.
    ASSERT_TRUE(file.write_property(P::FILE_SIZE, {}, unsigned_value(0), {}));
    EXPECT_EQ(file.stream_data(), Octets{});
    EXPECT_FALSE(archive(file));

    // Read_Only cannot be changed by a property write, as the cases above show, so the test uses
    // the internal setter.
    file.set_read_only_internal(true);
    EXPECT_FALSE(file.is_writable_property(P::FILE_SIZE));
    EXPECT_TRUE(fails_with(file.write_property(P::FILE_SIZE, {}, unsigned_value(2), {}),
                           property(ErrorCode::WRITE_ACCESS_DENIED)));
    // Read_Only guards only the resizes.
    EXPECT_TRUE(file.write_stream(false, 0, Octets{1}));
}

TEST(FileObject, ResizesRollBack) {
    auto stream = make_file();
    ASSERT_TRUE(stream.set_stream_data({1, 2, 3}));
    ASSERT_TRUE(stream.write_property(P::ARCHIVE, {}, V::Boolean{true}, {}));
    // The token has to be taken before the write, since it holds the state to go back to.
    // Restoring takes ownership of it.
    auto token = stream.capture_write_property_rollback(P::FILE_SIZE, {});
    ASSERT_NE(token, nullptr);
    ASSERT_TRUE(stream.write_property(P::FILE_SIZE, {}, unsigned_value(5), {}));
    // Growing through File_Size keeps the old octets and adds zeros behind them.
    EXPECT_EQ(stream.stream_data(), (Octets{1, 2, 3, 0, 0}));
    ASSERT_TRUE(stream.restore_write_property_rollback(std::move(token)));
    EXPECT_EQ(stream.stream_data(), (Octets{1, 2, 3}));
    EXPECT_EQ(stream.read_property(P::FILE_SIZE, {}), unsigned_value(3));
    // The flag has to come back together with the content. Otherwise undoing a write could leave
    // Archive different from before.
    EXPECT_TRUE(archive(stream));
    // A null token means that nothing is captured for this property: Record_Count resizes nothing
    // under stream access, and Description never does.
    EXPECT_EQ(stream.capture_write_property_rollback(P::RECORD_COUNT, {}), nullptr);
    EXPECT_EQ(stream.capture_write_property_rollback(P::DESCRIPTION, {}), nullptr);

    auto records = record_file({{1}, {2, 2}});
    token = records.capture_write_property_rollback(P::RECORD_COUNT, {});
    ASSERT_NE(token, nullptr);
    // Shrinking to one record drops the second one, so File_Size falls from 3 to 1. The restore
    // has to bring back the record itself, not just the count.
    ASSERT_TRUE(records.write_property(P::RECORD_COUNT, {}, unsigned_value(1), {}));
    EXPECT_EQ(records.read_property(P::FILE_SIZE, {}), unsigned_value(1));
    ASSERT_TRUE(records.restore_write_property_rollback(std::move(token)));
    EXPECT_EQ(records.record_data(), (std::vector<FileRecord>{{1}, {2, 2}}));
    EXPECT_EQ(records.read_property(P::RECORD_COUNT, {}), unsigned_value(2));
    EXPECT_EQ(records.read_property(P::FILE_SIZE, {}), unsigned_value(3));
    // This is one more than 10000, the highest record limit the object accepts.
    EXPECT_TRUE(fails_with(records.write_property(P::RECORD_COUNT, {}, unsigned_value(10001), {}),
                           object(ErrorCode::FILE_FULL)));

    // A token of an unrelated type must be recognised and refused, not treated as the file's own.
    struct Foreign final : WritePropertyRollbackOf<Foreign> {};
    EXPECT_FALSE(records.restore_write_property_rollback(std::make_unique<Foreign>()));
}

TEST(FileObject, ConfigurationKeepsBothContentsAndClampsLimits) {
    auto file = make_file();
    // The setters return the limit actually kept, so a caller can see that 50000 became 10000.
    EXPECT_EQ(file.set_max_record_count(50000), 10000u);
    EXPECT_EQ(file.set_max_file_size(std::numeric_limits<std::uint64_t>::max()), 2147483647u);
    ASSERT_TRUE(file.set_stream_data({1, 2, 3}));
    // Switching converts nothing. The record side is still empty, so File_Size drops to 0 while
    // the three octets are kept aside for the switch back.
    file.set_access_method(FileAccessMethod::RecordAccess);
    EXPECT_EQ(file.read_property(P::FILE_SIZE, {}), unsigned_value(0));
    ASSERT_TRUE(file.set_record_data({{4, 4}}));
    file.set_access_method(FileAccessMethod::StreamAccess);
    EXPECT_EQ(file.stream_data(), (Octets{1, 2, 3}));
    EXPECT_EQ(file.read_property(P::FILE_SIZE, {}), unsigned_value(3));
    file.set_access_method(FileAccessMethod::RecordAccess);
    EXPECT_EQ(file.record_data(), (std::vector<FileRecord>{{4, 4}}));
    EXPECT_EQ(file.read_property(P::FILE_SIZE, {}), unsigned_value(2));
}

}  // namespace
}  // namespace bacnet::file_test
