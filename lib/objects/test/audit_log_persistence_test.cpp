/*
 * Exercises the Audit Log snapshot checks, the framed octet format and the store that keeps
 * snapshots in two slot files. Helpers build snapshots, hand-made frames and oversized records, so
 * a test can expect exact octets or one exact error. The file tests commit through a store, then
 * damage, replace or remove a slot and load again. A store holds its path from its first load or
 * commit until it is destroyed, so one store has to go before another can read the same files. The
 * last test kills a committing child process and checks that a whole generation remains.
 */
#include "bacnet/objects/audit_log_persistence.hpp"

#include "object_test_support.hpp"

#include <boost/crc.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <thread>

namespace bacnet::audit_log_persistence_test {
namespace {

using test::fails_with;
using Octets = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

constexpr std::uint32_t kInstance = 7;
constexpr ObjectType kType = ObjectType::AUDIT_LOG;
// The largest sequence number. Numbering continues at 1 after it, not at 0, which the wrap tests
// below rely on.
constexpr std::uint64_t kMaxSequence = std::numeric_limits<std::uint64_t>::max();

Error encoding(std::string text) { return Error::encoding(std::move(text)); }
Error out_of_range(std::string text) { return Error::out_of_range(std::move(text)); }

// An application Octet String of `length` octets, all `fill`, with its
// length in the shortest form.
Octets octet_string(std::size_t length, std::uint8_t fill) {
    // The low three bits of the first octet hold lengths up to 4, and the value 5 there means that
    // the length follows. A following 0xFE announces 16 bits and 0xFF announces 32 bits. Length
    // 300 gives 65 FE 01 2C, and 70000 gives 65 FF 00 01 11 70. The header is therefore 1, 2, 4 or
    // 6 octets, and size calculations below depend on the 6.
    Octets value;
    if (length <= 4) {
        value.push_back(static_cast<std::uint8_t>(0x60 | length));
    } else if (length < 254) {
        value = {0x65, static_cast<std::uint8_t>(length)};
    } else if (length <= 65535) {
        value = {0x65, 0xFE, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    } else {
        value = {0x65, 0xFF};
        for (int shift = 24; shift >= 0; shift -= 8) value.push_back(static_cast<std::uint8_t>(length >> shift));
    }
    value.insert(value.end(), length, fill);
    return value;
}

// Takes the target value as octets that are already encoded, such as 91 01 for the enumerated
// value 1, and not as a bare value. Its length drives the size of the whole record, which is how
// the limit tests reach their exact sizes.
BACnetAuditLogRecord notification_record(Octets target_value) {
    BACnetAuditNotification n;
    n.source_device = BACnetRecipient{BACnetRecipient::Device{ObjectIdentifier{ObjectType::DEVICE, 1}}};
    n.operation = AuditOperation::WRITE;
    n.target_device = BACnetRecipient{BACnetRecipient::Device{ObjectIdentifier{ObjectType::DEVICE, 2}}};
    n.target_value = std::move(target_value);
    return {DateTime{Date{124, 1, 15, 1}, Time{12, 0, 0, 0}}, std::move(n)};
}

BACnetAuditLogRecord status_record() {
    return {DateTime{Date{124, 1, 15, 1}, Time{12, 0, 0, 0}}, BACnetAuditLogRecord::LogStatus{4}};
}

// Needs a key that create accepts, 1 to 66560 octets long. The expectation only records a failure
// and does not stop the function, so the dereference after it depends on a valid key.
CompletedAuditReceipt receipt(Octets key, std::uint64_t timestamp) {
    auto made = CompletedAuditReceipt::create(std::move(key), timestamp);
    EXPECT_TRUE(made) << made.error().message();
    return std::move(*made);
}

// Records numbered up to `newest`, Total_Record_Count `newest`.
AuditLogSnapshot snapshot_with(std::uint64_t generation, std::uint64_t newest, std::size_t count) {
    AuditLogSnapshot s;
    s.object_type = kType;
    s.instance = kInstance;
    s.generation = generation;
    s.capacity = 100;
    s.log_enable = true;
    s.total_record_count = newest;
    for (std::size_t i = 0; i < count; ++i) {
        // Numbers end at newest: with newest 10 and count 3 they are 8, 9 and 10. Status records
        // sit at even positions and notifications at odd ones, so records[1] is a notification.
        // Count must not exceed the capacity of 100 if the snapshot is to be valid.
        s.records.push_back({newest - count + 1 + i, i % 2 == 0 ? status_record() : notification_record({0x91, 0x01})});
    }
    return s;
}

// Builds a file by hand, without encode_snapshot, so that a test can wrap a payload, version or
// generation the encoder would refuse. The header takes 8 + 2 + 4 + 8 + 4 = 26 octets and the
// checksum 4, so an empty payload makes a file of 30.
Octets frame(std::uint16_t version, std::uint32_t object_identifier, std::uint64_t generation, const Octets& payload) {
    ByteBuffer out;
    out.append(Octets{'V', 'B', 'A', 'L', 'O', 'G', '0', '1'});
    out.put_u16(version);
    out.put_u32(object_identifier);
    out.put_u64(generation);
    out.put_u32(static_cast<std::uint32_t>(payload.size()));
    out.append(payload);
    boost::crc_32_type crc;
    // The checksum covers everything appended so far, header included. A changed version or
    // identifier therefore needs a new frame, or the checksum would be what fails.
    crc.process_bytes(out.data(), out.size());
    out.put_u32(crc.checksum());
    return std::move(out).take();
}

// The object type sits above the 22 instance bits: 61 shifted by 22, with instance 7, is
// 0x0F400007, the octets 0F 40 00 07 in a file.
constexpr std::uint32_t kWireIdentifier = (61u << 22) | kInstance;

// A file that can't be opened reads as no octets, so a missing slot shows up as a mismatch in the
// comparing test and not as an exception.
Octets read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces the whole content in place, without going through a store and without taking its lock.
// The directory has to exist already.
void write_file(const std::string& path, const Octets& octets) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(octets.data()), static_cast<std::streamsize>(octets.size()));
}

::testing::AssertionResult loads(const Result<std::optional<AuditLogSnapshot>>& result,
                                 const AuditLogSnapshot& expected) {
    // Tells three outcomes apart: an error, a success that found no snapshot, and a snapshot that
    // differs. The last message names both generations, because a wrong slot choice shows there at
    // once, while equal numbers point to differing contents.
    if (!result) return ::testing::AssertionFailure() << "failed: " << result.error().message();
    if (!result->has_value()) return ::testing::AssertionFailure() << "loaded nothing";
    if (!(**result == expected)) {
        return ::testing::AssertionFailure() << "loaded generation " << (*result)->generation << ", want "
                                             << expected.generation << " with other contents";
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult loads_nothing(const Result<std::optional<AuditLogSnapshot>>& result) {
    // An error is a failure here too: a path with no slots has to load successfully as an empty
    // optional.
    if (!result) return ::testing::AssertionFailure() << "failed: " << result.error().message();
    if (result->has_value()) return ::testing::AssertionFailure() << "loaded generation " << (*result)->generation;
    return ::testing::AssertionSuccess();
}

TEST(CompletedAuditReceipt, KeyAndListChecks) {
    EXPECT_TRUE(fails_with(CompletedAuditReceipt::create({}, 1),
                           encoding("AuditLog completed receipt key must not be empty")));
    EXPECT_TRUE(CompletedAuditReceipt::create(Octets(66560, 1), 1));
    EXPECT_TRUE(fails_with(CompletedAuditReceipt::create(Octets(66561, 1), 1),
                           out_of_range("AuditLog completed receipt key length 66561 exceeds 66560")));

    std::vector<CompletedAuditReceipt> receipts;
    // The second key octet is 0 for these 256 receipts and the first runs from 0 to 255, so the
    // keys are distinct.
    for (std::uint32_t i = 0; i < 256; ++i) receipts.push_back(receipt({std::uint8_t(i), std::uint8_t(i >> 8)}, i));
    EXPECT_TRUE(validate_receipts(receipts));
    // A 4-octet count comes first, then 14 octets a receipt: 8 for the timestamp, 4 for the key
    // length and 2 for the key.
    EXPECT_EQ(completed_receipts::encoded_len(receipts), 4 + 256 * 14);
    // The key FF FF is new, since the earlier one starting with FF is FF 00. The count is thus the
    // one rule broken.
    receipts.push_back(receipt({0xFF, 0xFF}, 0));
    EXPECT_TRUE(fails_with(validate_receipts(receipts),
                           out_of_range("AuditLog completed receipt count 257 exceeds 256")));
    // The repeated keys are not neighbours and carry different timestamps, so the check has to
    // compare keys across the whole list and ignore the time.
    const std::vector duplicate{receipt({1}, 1), receipt({2}, 2), receipt({1}, 3)};
    EXPECT_TRUE(fails_with(validate_receipts(duplicate), encoding("AuditLog completed receipt keys must be unique")));
    ByteBuffer out;
    EXPECT_FALSE(completed_receipts::encode(duplicate, out));
    // A refused list must leave the buffer untouched, so the check has to come before the count is
    // written.
    EXPECT_TRUE(out.empty());
}

TEST(AuditLogSnapshotChecks, AcceptsWrappedAndEmptyLogs) {
    auto wrapped = snapshot_with(3, 1, 0);
    // The total is 1 after the wrap. The largest number followed by 1 counts as contiguous, and
    // the newest record still equals the total.
    wrapped.records = {{kMaxSequence, status_record()}, {1, status_record()}};
    EXPECT_TRUE(validate_snapshot(wrapped));

    auto purged_buffer = snapshot_with(1, 0, 0);
    // Capacity 0 is what makes a total without records acceptable. With room for records the same
    // state is refused, as the "total without records" case below shows.
    purged_buffer.capacity = 0;
    purged_buffer.total_record_count = 12;  // a zero-size buffer keeps no records
    EXPECT_TRUE(validate_snapshot(purged_buffer));
    EXPECT_TRUE(validate_snapshot(snapshot_with(9, 40, 5)));
}

TEST(AuditLogSnapshotChecks, RefusalsInOrder) {
    // Dynamic parts: 4 + 4 for the two device recipients plus the value.
    const auto too_much_dynamic = notification_record(Octets(1048569, 0));
    const auto long_encoding = notification_record(octet_string(1048568 - 6, 0));
    ByteBuffer long_octets;
    // Encoding has to succeed at this size, since the limit belongs to the validation. The value
    // is a 6-octet header and 1048562 octets, 1048568 together; with the 8 for the recipients the
    // dynamic length is exactly 1048576 and passes. The other fields then push the whole encoding
    // over the same limit. The first record, at 1048569 + 8 = 1048577, already fails the dynamic
    // check.
    ASSERT_TRUE(encode_audit_log_record(long_encoding, long_octets));

    struct Case {
        const char* name;
        std::function<void(AuditLogSnapshot&)> change;
        Error expected;
    };
    // Two cases break two rules at once to pin the order of the checks. Generation 0 together with
    // capacity 10001 must report the generation, and duplicate receipts together with a wrong
    // total must report the receipts.
    const Case cases[] = {
        {"generation zero", [](auto& s) { s.generation = 0; s.capacity = 10001; },
         out_of_range("AuditLog snapshot generation must be nonzero")},
        {"capacity", [](auto& s) { s.capacity = 10001; }, out_of_range("AuditLog capacity 10001 exceeds 10000")},
        {"more records than capacity", [](auto& s) { s.capacity = 2; },
         out_of_range("AuditLog record count 3 exceeds capacity 2")},
        {"receipts",
         [](auto& s) {
             s.completed_receipts = {receipt({1}, 1), receipt({1}, 2)};
             s.total_record_count = 0;
         },
         encoding("AuditLog completed receipt keys must be unique")},
        {"total zero with records", [](auto& s) { s.total_record_count = 0; },
         encoding("AuditLog snapshot record identities do not match Total_Record_Count")},
        {"total without records", [](auto& s) { s.records.clear(); },
         encoding("AuditLog snapshot record identities do not match Total_Record_Count")},
        {"newest is not the total", [](auto& s) { s.total_record_count = 11; },
         encoding("AuditLog snapshot record identities do not match Total_Record_Count")},
        {"gap", [](auto& s) { s.records[0].sequence_number = 7; },
         encoding("AuditLog snapshot sequence identities are not contiguous")},
        {"zero before one", [](auto& s) { s.records.erase(s.records.begin()); s.records[0].sequence_number = 0; },
         encoding("AuditLog snapshot sequence identities are not contiguous")},
        {"dynamic size", [&](auto& s) { s.records[1].record = too_much_dynamic; },
         out_of_range("AuditLog record dynamic length 1048577 exceeds 1048576")},
        {"record encoding", [&](auto& s) { s.records[1].record = long_encoding; },
         out_of_range(fmt::format("AuditLog record length {} exceeds 1048576", long_octets.size()))},
    };
    for (const auto& c : cases) {
        // A new valid snapshot for each case, with records 8, 9 and 10, so a change can't leak
        // into the next one. Validation and encoding must give the same error, since a caller may
        // encode without validating first.
        auto s = snapshot_with(5, 10, 3);
        c.change(s);
        EXPECT_TRUE(fails_with(validate_snapshot(s), c.expected)) << c.name;
        EXPECT_TRUE(fails_with(encode_snapshot(s), c.expected)) << c.name;
    }
    EXPECT_TRUE(fails_with(validate_record(too_much_dynamic),
                           out_of_range("AuditLog record dynamic length 1048577 exceeds 1048576")));
    // On success the result is the encoded length of the record, which records_totalling uses to
    // work out sizes.
    EXPECT_EQ(validate_record(status_record()), 17u);
}

TEST(AuditLogSnapshotFormat, KnownOctetsAndVersionOne) {
    // The smallest payload is 21 octets: 4 for the capacity, 1 for the enable flag, 8 for the
    // total and 4 for each of the two counts. Version 1 lacks the receipt count and has 17. The
    // octets are spelled out so that a change made to both encoder and decoder still fails here.
    auto empty = snapshot_with(1, 0, 0);
    const Octets expected{'V', 'B', 'A', 'L', 'O', 'G', '0', '1',   // magic
                          0x00, 0x02,                               // version
                          0x0F, 0x40, 0x00, 0x07,                   // AUDIT_LOG 7
                          0, 0, 0, 0, 0, 0, 0, 1,                   // generation
                          0, 0, 0, 21,                              // payload length
                          0, 0, 0, 100, 1, 0, 0, 0, 0, 0, 0, 0, 0,  // capacity, enable, total
                          0, 0, 0, 0, 0, 0, 0, 0,                   // no records, no receipts
                          0xD8, 0xBD, 0x2A, 0xD6};
    EXPECT_EQ(encode_snapshot(empty), expected);
    EXPECT_TRUE(verify_snapshot_integrity(expected));
    EXPECT_EQ(decode_verified_snapshot(expected, kType, kInstance, 2), empty);

    // Version 1 has no receipt section.
    const Octets version_one{'V', 'B', 'A', 'L', 'O', 'G', '0', '1', 0x00, 0x01, 0x0F, 0x40, 0x00, 0x07,
                             0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 17, 0, 0, 0, 100, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                             0, 0, 0, 0, 0x7A, 0xC6, 0x1D, 0xF8};
    // The last argument agrees with the version field of the file in these calls. It tells the
    // decoder whether to expect a receipt section.
    auto old = decode_verified_snapshot(version_one, kType, kInstance, 1);
    ASSERT_TRUE(old) << old.error().message();
    EXPECT_EQ(old->generation, 3u);
    EXPECT_FALSE(old->log_enable);
    EXPECT_TRUE(old->completed_receipts.empty());

    auto full = snapshot_with(8, kMaxSequence, 4);
    // The helper numbers the records up to the largest value, so all four are renumbered to max -
    // 2, max - 1, max and 1, and the total becomes 1 to match the newest.
    full.records[3].sequence_number = 1;  // wraps past the largest number
    full.records[0].sequence_number = kMaxSequence - 2;
    full.records[1].sequence_number = kMaxSequence - 1;
    full.records[2].sequence_number = kMaxSequence;
    full.total_record_count = 1;
    // One short key and one of the greatest permitted length, the latter with timestamp 0, have to
    // come back unchanged and in the same order.
    full.completed_receipts = {receipt({9, 9, 9}, 1700000000000), receipt(Octets(66560, 4), 0)};
    auto octets = encode_snapshot(full);
    ASSERT_TRUE(octets) << octets.error().message();
    auto back = decode_verified_snapshot(*octets, kType, kInstance, 2);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, full);
}

TEST(AuditLogSnapshotFormat, PayloadRefusals) {
    // Writes the fixed 13 octets and then whatever the case supplies, with no checks, so counts
    // and lengths can disagree with what follows them.
    const auto payload = [](std::uint32_t capacity, std::uint8_t enable, std::uint64_t total, Octets rest) {
        ByteBuffer out;
        out.put_u32(capacity);
        out.put_u8(enable);
        out.put_u64(total);
        out.append(rest);
        return std::move(out).take();
    };
    ByteBuffer record;
    ASSERT_TRUE(encode_audit_log_record(status_record(), record));
    const Octets record_octets = std::move(record).take();
    // The stated length is separate from the octets. The status record has 17 octets, so stating
    // 40 makes it cut short, and stating 1048577 with no octets shows that the limit is checked
    // before the data is read.
    const auto one_record = [&](std::uint32_t length, const Octets& octets) {
        ByteBuffer out;
        out.put_u32(1);
        out.put_u64(4);
        out.put_u32(length);
        out.append(octets);
        return std::move(out).take();
    };
    Octets good_record = one_record(static_cast<std::uint32_t>(record_octets.size()), record_octets);
    // Puts a tail where the receipt section starts. Four zero octets are a count of no receipts,
    // so a fifth one is left over as trailing data.
    const auto with_receipts = [&](Octets tail) {
        Octets rest = good_record;
        rest.insert(rest.end(), tail.begin(), tail.end());
        return rest;
    };

    struct Case {
        const char* name;
        std::uint64_t generation;
        Octets payload;
        Error expected;
    };
    // Generation 0 is an encoding error here, while validate_snapshot reports it as out of range.
    // The last case parses in full and fails afterwards, because record 4 does not match a total
    // of 5.
    const Case cases[] = {
        {"generation zero", 0, payload(10, 1, 0, {0, 0, 0, 0, 0, 0, 0, 0}),
         encoding("AuditLog snapshot generation must be nonzero")},
        {"empty payload", 1, {}, encoding("AuditLog snapshot capacity is truncated")},
        {"capacity", 1, payload(10001, 1, 0, {}), out_of_range("AuditLog persisted capacity 10001 exceeds 10000")},
        {"log-enable", 1, payload(10, 2, 0, {}), encoding("AuditLog persisted log-enable is not Boolean")},
        {"total cut short", 1, {0, 0, 0, 10, 1, 0, 0}, encoding("AuditLog snapshot total-record-count is truncated")},
        {"record count", 1, payload(1, 1, 0, {0, 0, 0, 2}),
         out_of_range("AuditLog persisted record count 2 exceeds capacity 1")},
        {"record length", 1, payload(10, 1, 4, one_record(1048577, {})),
         out_of_range("AuditLog persisted record length 1048577 exceeds 1048576")},
        {"record cut short", 1, payload(10, 1, 4, one_record(40, record_octets)),
         encoding("AuditLog snapshot record is truncated")},
        {"receipts missing", 1, payload(10, 1, 4, good_record),
         encoding("AuditLog snapshot completed-receipt-count is truncated")},
        {"receipt count", 1, payload(10, 1, 4, with_receipts({0, 0, 1, 1})),
         out_of_range("AuditLog completed receipt count 257 exceeds 256")},
        {"empty key", 1, payload(10, 1, 4, with_receipts({0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0})),
         encoding("AuditLog completed receipt key must not be empty")},
        {"key cut short", 1, payload(10, 1, 4, with_receipts({0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 2, 7})),
         encoding("AuditLog snapshot completed-receipt-key is truncated")},
        {"trailing", 1, payload(10, 1, 4, with_receipts({0, 0, 0, 0, 0})),
         encoding("AuditLog snapshot payload has trailing bytes")},
        {"identities", 1, payload(10, 1, 5, with_receipts({0, 0, 0, 0})),
         encoding("AuditLog snapshot record identities do not match Total_Record_Count")},
    };
    for (const auto& c : cases) {
        const Octets file = frame(2, kWireIdentifier, c.generation, c.payload);
        // The frame itself has to be sound, so that the error expected next can come only from
        // decoding the payload.
        ASSERT_TRUE(verify_snapshot_integrity(file)) << c.name;
        EXPECT_TRUE(fails_with(decode_verified_snapshot(file, kType, kInstance, 2), c.expected)) << c.name;
    }
    // The same record is a whole version 1 file.
    auto old = decode_verified_snapshot(frame(1, kWireIdentifier, 1, payload(10, 1, 4, good_record)), kType,
                                        kInstance, 1);
    ASSERT_TRUE(old) << old.error().message();
    // The payload that lacked a receipt count as version 2 is complete as version 1, and its
    // record keeps sequence number 4.
    EXPECT_EQ(old->records, (std::vector<BACnetAuditLogRecordResult>{{4, status_record()}}));
}

// Gives a test its own new directory and removes it afterwards, so slot files and locks of one
// test can't meet those of another. The helpers create stores on names inside it.
class TempDirectory : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "auditlog-test-XXXXXX").string();
        // The call replaces the X characters in the string itself, so root_ can be set only after
        // it has succeeded.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
    }
    void TearDown() override {
        // With an error code passed in, a failed removal does not throw out of the teardown.
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    std::string path(const std::string& name) const { return (root_ / name).string(); }

    // Creating a store takes no lock and touches no file, so this succeeds even while another
    // store holds the same path. The conflict appears at the first load or commit.
    FileAuditLogPersistence store(const std::string& name = "log") const {
        auto made = FileAuditLogPersistence::create(path(name));
        EXPECT_TRUE(made);
        return std::move(*made);
    }

    // Generation 4 in slot 0 and 5 in slot 1, through a store released after.
    void commit_four_and_five() const {
        // The store ends with this function, which frees the path for load_fresh. No load is
        // needed before the commits, and they also replace whatever damaged or foreign files an
        // earlier pass left in the slots.
        auto s = store();
        ASSERT_TRUE(s.commit(snapshot_with(4, 10, 3)));
        ASSERT_TRUE(s.commit(snapshot_with(5, 11, 4)));
    }

    // Loads as a restarted process would, with nothing remembered from earlier commits. The
    // temporary store dies on return, so the path is free again; a store still alive on the same
    // path makes this fail as in use.
    Result<std::optional<AuditLogSnapshot>> load_fresh(const std::string& name = "log") const {
        return store(name).load(kType, kInstance);
    }

    fs::path root_;
};

using FilePersistence = TempDirectory;

TEST_F(FilePersistence, CommitsAlternateSlotsAndRoundTrip) {
    EXPECT_TRUE(fails_with(FileAuditLogPersistence::create(""),
                           out_of_range("AuditLog persistence base path must not be empty")));
    auto made = FileAuditLogPersistence::create(path("logs/a"));
    ASSERT_TRUE(made);
    EXPECT_EQ(made->slot_path(0), path("logs/a.slot0"));
    EXPECT_EQ(made->slot_path(1), path("logs/a.slot1"));
    EXPECT_FALSE(fs::exists(path("logs")));  // creating touches nothing

    auto first = snapshot_with(1, 0, 0);
    // The directory "logs" does not exist yet, so the commit has to create it. Generation 1 goes
    // to slot 1 and generation 2 to slot 0: odd and even numbers alternate between the files.
    ASSERT_TRUE(made->commit(first));
    EXPECT_TRUE(fs::exists(path("logs/a.slot1")));
    EXPECT_FALSE(fs::exists(path("logs/a.slot0")));

    auto second = snapshot_with(2, 3, 3);
    second.completed_receipts = {receipt({1, 2, 3}, 99)};
    ASSERT_TRUE(made->commit(second));
    EXPECT_EQ(read_file(path("logs/a.slot0")), encode_snapshot(second));
    EXPECT_TRUE(loads(made->load(kType, kInstance), second));

    // A third commit overwrites the older slot only.
    const auto third = snapshot_with(3, 4, 4);
    // Generation 3 lands in slot 1 over generation 1. Slot 0 must stay identical, as it is what
    // remains if this write is interrupted.
    ASSERT_TRUE(made->commit(third));
    EXPECT_EQ(read_file(path("logs/a.slot0")), encode_snapshot(second));
    { auto released = std::move(*made); }
    // The block above moves the store into a local that dies at once. Without that its lock would
    // refuse this load.
    EXPECT_TRUE(loads(load_fresh("logs/a"), third));

    EXPECT_TRUE(loads_nothing(load_fresh("empty")));
}

TEST_F(FilePersistence, DamagedSlotIsOutvoted) {
    struct Damage {
        const char* name;
        std::function<void(const std::string&)> apply;
    };
    const Damage damages[] = {
        {"flipped payload octet",
         [](const std::string& p) {
             auto octets = read_file(p);
             // Octet 30 is the enable flag: the header ends at 25 and the capacity takes 26 to 29.
             // Flipping the bit turns 1 into 0, still a valid Boolean, so the checksum is what has
             // to catch it.
             octets[30] ^= 0x01;
             write_file(p, octets);
         }},
        {"flipped checksum octet",
         [](const std::string& p) {
             auto octets = read_file(p);
             octets.back() ^= 0x80;
             write_file(p, octets);
         }},
        {"cut short", [](const std::string& p) { fs::resize_file(p, fs::file_size(p) - 1); }},
        {"empty", [](const std::string& p) { fs::resize_file(p, 0); }},
        {"wrong magic",
         [](const std::string& p) {
             auto octets = read_file(p);
             octets[0] = 'X';
             write_file(p, octets);
         }},
        {"over the length limit", [](const std::string& p) { fs::resize_file(p, 67108865); }},
    };
    for (const auto& damage : damages) {
        // Writes both slots again, which undoes the damage of the previous pass.
        commit_four_and_five();
        damage.apply(path("log.slot1"));
        auto loaded = load_fresh();
        ASSERT_TRUE(loaded) << damage.name << ": " << loaded.error().message();
        ASSERT_TRUE(loaded->has_value()) << damage.name;
        // Falling back must be a success with the older generation, not an error, and its contents
        // must be complete.
        EXPECT_EQ((*loaded)->generation, 4u) << damage.name;
        EXPECT_EQ(**loaded, snapshot_with(4, 10, 3)) << damage.name;
    }

    // The newer slot wins when the older one is damaged or missing.
    commit_four_and_five();
    // Twelve octets are less than the 26 of the header.
    fs::resize_file(path("log.slot0"), 12);
    EXPECT_TRUE(loads(load_fresh(), snapshot_with(5, 11, 4)));
    fs::remove(path("log.slot0"));
    EXPECT_TRUE(loads(load_fresh(), snapshot_with(5, 11, 4)));
}

TEST_F(FilePersistence, BothSlotsDamagedReportSlotOne) {
    commit_four_and_five();
    fs::resize_file(path("log.slot0"), 40);
    auto octets = read_file(path("log.slot1"));
    // This is the low octet of the capacity. It changes 100 to 155, which is within the limit, so
    // the checksum is the rule that fails. The load has to report that error and not claim that
    // nothing was stored.
    octets[29] ^= 0xFF;
    write_file(path("log.slot1"), octets);
    EXPECT_TRUE(fails_with(load_fresh(), encoding("AuditLog snapshot checksum is invalid")));

    // With slot 1 gone, the error of the remaining slot is reported. A missing file next to a
    // damaged one is not the same as an empty log.
    fs::resize_file(path("log.slot0"), 12);
    fs::remove(path("log.slot1"));
    EXPECT_TRUE(fails_with(load_fresh(), encoding("AuditLog snapshot is truncated")));

    // A whole frame around an empty payload.
    write_file(path("log.slot0"), frame(2, kWireIdentifier, 1, {}));
    // With 26 octets of header and 4 of checksum this is the smallest whole frame, so the error
    // comes from the payload and not from the framing.
    ASSERT_EQ(fs::file_size(path("log.slot0")), 30u);
    EXPECT_TRUE(fails_with(load_fresh(), encoding("AuditLog snapshot capacity is truncated")));
}

TEST_F(FilePersistence, FatalSlotsStopTheLoad) {
    // Leaves a good generation 5 in slot 1. The expected errors therefore show that these slots,
    // unlike damaged ones, are not passed over in favour of the other.
    const auto replace_slot0 = [&](const Octets& octets) {
        commit_four_and_five();
        write_file(path("log.slot0"), octets);
    };
    auto foreign = snapshot_with(4, 10, 3);
    foreign.instance = 8;
    replace_slot0(*encode_snapshot(foreign));
    EXPECT_TRUE(fails_with(load_fresh(), encoding("AuditLog snapshot object identity does not match")));

    // The frame has a valid checksum and an empty payload. The version must be refused before the
    // payload is looked at, or the error would be about a truncated capacity.
    replace_slot0(frame(3, kWireIdentifier, 4, {}));
    EXPECT_TRUE(fails_with(load_fresh(), encoding("AuditLog snapshot schema version 3 is unsupported")));

    auto same_generation = snapshot_with(5, 11, 4);
    // Two slots with the same generation are accepted when their contents agree. Once one flag
    // differs there is no way to tell which is newer, so the load fails.
    replace_slot0(*encode_snapshot(same_generation));
    EXPECT_TRUE(loads(load_fresh(), same_generation));
    same_generation.log_enable = false;
    replace_slot0(*encode_snapshot(same_generation));
    EXPECT_TRUE(fails_with(load_fresh(),
                           encoding("AuditLog slots contain divergent snapshots at the same generation")));
}

TEST_F(FilePersistence, VersionOneSlotLoadsAndNextCommitWritesVersionTwo) {
    const Octets version_one{'V', 'B', 'A', 'L', 'O', 'G', '0', '1', 0x00, 0x01, 0x0F, 0x40, 0x00, 0x07,
                             0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 17, 0, 0, 0, 100, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                             0, 0, 0, 0, 0x7A, 0xC6, 0x1D, 0xF8};
    write_file(path("log.slot1"), version_one);
    auto s = store();
    auto loaded = s.load(kType, kInstance);
    ASSERT_TRUE(loaded && loaded->has_value());
    auto next = **loaded;
    EXPECT_EQ(next.generation, 3u);
    next.generation = 4;
    next.completed_receipts = {receipt({5}, 5)};
    ASSERT_TRUE(s.commit(next));
    // The version takes octets 8 and 9, high octet first, so octet 9 holds the 2. Generation 4
    // goes to slot 0 and leaves the version 1 file in slot 1 as it was.
    EXPECT_EQ(read_file(path("log.slot0"))[9], 2);
    EXPECT_TRUE(loads(s.load(kType, kInstance), next));
}

TEST_F(FilePersistence, FailedCommitKeepsTheOtherSlot) {
    commit_four_and_five();
    fs::remove(path("log.slot1"));
    // A directory in the place of slot 1 makes the write of generation 5 fail with EISDIR, even
    // for a user whom file permissions would not stop.
    fs::create_directory(path("log.slot1"));
    auto s = store();
    auto refused = s.commit(snapshot_with(5, 11, 4));
    ASSERT_FALSE(refused);
    ASSERT_NE(refused.error().as<Error::Transport>(), nullptr);
    EXPECT_EQ(refused.error().as<Error::Transport>()->code, std::error_code(EISDIR, std::system_category()));
    // This removes a directory only if it is empty, so the failed commit must have left nothing
    // inside. The same store then has to go on working and find generation 4.
    fs::remove(path("log.slot1"));
    EXPECT_TRUE(loads(s.load(kType, kInstance), snapshot_with(4, 10, 3)));
}

TEST_F(FilePersistence, SecondStoreOnTheSamePathIsRefused) {
    auto first = store();
    // This load takes the lock, though there is nothing to read. Both stores live in one process,
    // so a lock that belongs to the process as a whole, as POSIX record locks do, would not be
    // enough.
    ASSERT_TRUE(first.load(kType, kInstance));
    const auto in_use = [&](const auto& result) {
        return !result && result.error().kind() == ErrorKind::Transport &&
               result.error().message().find("in use by another Audit Log") != std::string::npos;
    };
    auto second = store();
    EXPECT_TRUE(in_use(second.load(kType, kInstance)));
    EXPECT_TRUE(in_use(second.commit(snapshot_with(1, 0, 0))));
    // The refusal has to come before the write, as generation 1 would have gone to this slot.
    EXPECT_FALSE(fs::exists(path("log.slot1")));
    fs::create_directory(path("sub"));
    // The lock has to recognise the same file under another spelling. The directory "sub" must
    // exist for the path to resolve.
    auto other_spelling = store("sub/../log");
    EXPECT_TRUE(in_use(other_spelling.load(kType, kInstance)));

    // A moved store keeps the lock; released, the path is free again.
    auto moved = std::move(first);
    EXPECT_TRUE(in_use(second.load(kType, kInstance)));
    { auto dropped = std::move(moved); }
    // An earlier refusal does not stick: the same store object can take the path once it is free.
    EXPECT_TRUE(second.load(kType, kInstance));
    EXPECT_TRUE(second.commit(snapshot_with(1, 0, 0)));
}

// 64 records whose slots sum to `total` octets of record groups.
std::vector<BACnetAuditLogRecordResult> records_totalling(std::size_t total) {
    const std::size_t probe_length = 100000;
    // The probe finds what a record adds around its value. Its length is above 65535 so that it
    // uses the same 6-octet header as the large records below; a shorter probe would give a
    // different overhead.
    const auto probe = validate_record(notification_record(octet_string(probe_length, 0)));
    EXPECT_TRUE(probe);
    const std::size_t overhead = *probe - probe_length;
    const std::size_t each = total / 64 + 1;
    std::vector<BACnetAuditLogRecordResult> records;
    // A group is 8 octets of sequence number, 4 of length and the record. For a total of 67108352,
    // the first 63 groups take 1048569 each and the last takes the remaining 1048505. That keeps
    // each record below its own limit of 1048576, so only the file length is tested.
    for (std::size_t i = 0; i < 64; ++i) {
        const std::size_t group = i < 63 ? each : total - 63 * each;
        records.push_back({i + 1, notification_record(octet_string(group - 12 - overhead, std::uint8_t(i)))});
        EXPECT_EQ(validate_record(records.back().record), group - 12);
    }
    return records;
}

TEST_F(FilePersistence, FileLengthLimit) {
    constexpr std::size_t limit = 67108864;
    constexpr std::size_t fixed = 47;
    // One receipt of 449 octets takes 465 with the count.
    auto s = snapshot_with(6, 64, 0);
    // The 47 fixed octets are 26 of header, 17 of payload fields up to the record count, and 4 of
    // checksum. The receipt section adds 4 + 8 + 4 + 449 = 465, which brings the file exactly to
    // the limit.
    s.records = records_totalling(limit - fixed - 465);
    s.completed_receipts = {receipt(Octets(449, 1), 1)};
    auto octets = encode_snapshot(s);
    ASSERT_TRUE(octets) << octets.error().message();
    EXPECT_EQ(octets->size(), limit);
    {
        auto exact = store();
        ASSERT_TRUE(exact.commit(s));
        EXPECT_TRUE(loads(exact.load(kType, kInstance), s));
    }
    // One more key octet makes the file one octet too long. The block above has released its
    // store, so the path is not what refuses the commit.
    s.completed_receipts = {receipt(Octets(450, 1), 1)};
    EXPECT_TRUE(fails_with(encode_snapshot(s), out_of_range("AuditLog snapshot length exceeds 67108864")));
    EXPECT_TRUE(fails_with(store().commit(s), out_of_range("AuditLog snapshot length exceeds 67108864")));

    // Without receipts the check leaves out the receipt count, which the
    // encoding still writes.
    s.completed_receipts.clear();
    // The check counts 67108862 octets and accepts them. The 4-octet receipt count brings the
    // encoding to 67108866, which is refused with a message that names the length.
    s.records = records_totalling(limit - fixed - 2);
    EXPECT_TRUE(validate_snapshot(s));
    EXPECT_TRUE(fails_with(encode_snapshot(s), out_of_range("AuditLog snapshot length 67108866 exceeds 67108864")));
}

// The snapshot a committing child writes at `generation`: its content
// follows from the number alone, so the parent can check what it loads.
AuditLogSnapshot generation_snapshot(std::uint64_t generation) {
    // The total equals the generation and the newest 24 records are kept. Generation 30 has
    // records 7 to 30 and logging disabled, since 30 divides by 3. Fill octets and receipt key
    // also follow from the numbers, so a file mixed from two generations would not compare equal.
    // Needs a generation of at least 1.
    auto s = snapshot_with(generation, generation, 0);
    s.log_enable = generation % 3 != 0;
    const std::uint64_t count = std::min<std::uint64_t>(generation, 24);
    for (std::uint64_t seq = generation - count + 1; seq <= generation; ++seq) {
        s.records.push_back({seq, notification_record(octet_string(6000, std::uint8_t(seq)))});
    }
    Octets key(8);
    for (std::size_t i = 0; i < 8; ++i) key[i] = std::uint8_t(generation >> (8 * i));
    s.completed_receipts = {receipt(key, generation)};
    return s;
}

// Commits generation after generation from the stored one, reporting each
// committed number through `report`, until killed or out of its bounds.
[[noreturn]] void commit_until_killed(const std::string& base, int report) {
    auto s = FileAuditLogPersistence::create(base);
    auto loaded = s->load(kType, kInstance);
    // The child leaves through _exit, which skips the exit handlers and buffered output copied
    // from the test process. The different codes show up in the status the parent prints.
    if (!loaded) ::_exit(2);
    std::uint64_t generation = loaded->has_value() ? (*loaded)->generation : 0;
    // The deadline and the loop count end the child even if the parent dies before killing it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int i = 0; i < 100000 && std::chrono::steady_clock::now() < deadline; ++i) {
        ++generation;
        if (!s->commit(generation_snapshot(generation))) ::_exit(3);
        // The number is sent only after the commit has returned, so a reported generation must be
        // on disk. The file may be one ahead of the reports, but not behind them.
        if (::write(report, &generation, sizeof generation) != sizeof generation) ::_exit(4);
    }
    ::_exit(0);
}

// Reads reported generations until `enough` have come or the pipe closes,
// waiting at most `patience` for each.
std::vector<std::uint64_t> read_reports(int fd, std::size_t enough, std::chrono::milliseconds patience) {
    std::vector<std::uint64_t> reports;
    while (reports.size() < enough) {
        pollfd ready{fd, POLLIN, 0};
        // Stops on a timeout or an error. A closed pipe does not stop it here: poll reports it as
        // ready, and the read below first returns what is still buffered and then 0, which ends
        // the loop.
        if (::poll(&ready, 1, static_cast<int>(patience.count())) <= 0) break;
        std::uint64_t generation = 0;
        if (::read(fd, &generation, sizeof generation) != sizeof generation) break;
        reports.push_back(generation);
    }
    return reports;
}

TEST_F(FilePersistence, SigkillDuringCommitsLeavesTheLastOrNextGeneration) {
    const std::string base = path("killed/log");
    std::uint64_t last = 0;
    for (int round = 0; round < 5; ++round) {
        int pipe_fds[2];
        ASSERT_EQ(::pipe(pipe_fds), 0);
        // No store may be alive in the parent here. One that held the path would make the load in
        // the child fail, and the child would exit with code 2.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipe_fds[0]);
            commit_until_killed(base, pipe_fds[1]);
        }
        ::close(pipe_fds[1]);
        // Two reports show that the child has loaded and is in its commit loop before the kill is
        // timed.
        const auto started = read_reports(pipe_fds[0], 2, std::chrono::milliseconds(10000));
        EXPECT_EQ(started.size(), 2u) << "round " << round;
        if (round == 0) {
            EXPECT_FALSE(store("killed/log").load(kType, kInstance)) << "the child holds the path";
        }
        // Waits of 1, 4, 7, 10 and 13 ms let the kill land at different points of a commit.
        std::this_thread::sleep_for(std::chrono::milliseconds(3 * round + 1));
        ::kill(child, SIGKILL);
        int status = 0;
        // Waiting comes before the load, as the lock of the child is gone for certain only once
        // the process has ended.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "round " << round << " status " << status;
        // Collects what was reported between the second report and the kill. The child is dead and
        // the parent has closed its own write end, so this ends at the end of the pipe.
        auto reports =
            read_reports(pipe_fds[0], std::numeric_limits<std::size_t>::max(), std::chrono::milliseconds(100));
        ::close(pipe_fds[0]);
        reports.insert(reports.begin(), started.begin(), started.end());
        ASSERT_FALSE(reports.empty());
        // The child has to continue after the generation found in the previous round. A restart
        // from an older slot would report a number that is not greater.
        EXPECT_GT(reports.front(), last);
        last = reports.back();

        auto loaded = store("killed/log").load(kType, kInstance);
        ASSERT_TRUE(loaded) << "round " << round << ": " << loaded.error().message();
        ASSERT_TRUE(loaded->has_value());
        const std::uint64_t generation = (*loaded)->generation;
        // With 41 as the last report, 41 or 42 may be stored: the kill can fall after a commit
        // took effect and before its number was sent.
        EXPECT_TRUE(generation == last || generation == last + 1) << generation << " after " << last;
        EXPECT_EQ(**loaded, generation_snapshot(generation));
        // Takes the stored number, not the reported one, because the next child continues from
        // what it loads.
        last = generation;
    }
}

}  // namespace
}  // namespace bacnet::audit_log_persistence_test
