/*
 * Exercises the audit log object, its timestamp and receipt helpers, and the audit reporter
 * object. Most log tests run on a fixture whose fake store can be made to fail and whose fake
 * clock stands still, so generations, sequence numbers and stamps are predictable. The usual path
 * is to build a log, which commits generation 1, bind a clock, feed it notification batches, then
 * compare the object's snapshot with what the store received. A second fixture repeats the restart
 * cases against real files in a temporary directory. Tests that need a fresh log must replace the
 * fake store before building it, because a log restores whatever its store already holds.
 */
#include "bacnet/objects/audit_log.hpp"

#include "object_test_support.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <limits>

namespace bacnet::audit_log_test {
namespace {

using test::fails_with;
using Octets = std::vector<std::uint8_t>;
using V = PropertyValue;
using P = PropertyIdentifier;
namespace fs = std::filesystem;

constexpr std::uint64_t kTolerance = 3000;  // the APDU timeout; halves match within twice that

Error services(ErrorCode code) { return Error::protocol(ErrorClass::SERVICES, code); }
Error operational_problem() { return Error::protocol(ErrorClass::DEVICE, ErrorCode::OPERATIONAL_PROBLEM); }

// A store in memory that can be told to fail.
class FakePersistence final : public AuditLogPersistence {
public:
    // The requested type and instance are ignored, so one store serves one object. Two logs of
    // different instances need two stores, or the second would be handed the first one's snapshot.
    Result<std::optional<AuditLogSnapshot>> load(ObjectType, std::uint32_t) override {
        if (load_error) return fail(*load_error);
        return stored;
    }
    Result<void> commit(const AuditLogSnapshot& snapshot) override {
        // The failure comes before anything is recorded, so after a refused commit both the
        // history and the stored snapshot are still those of the last success.
        if (commit_error) return fail(*commit_error);
        commits.push_back(snapshot);
        // Keeping the last snapshot lets a second log built on this store start from it, much as a
        // restart would.
        stored = snapshot;
        return {};
    }

    // What the next load returns. Empty means nothing was ever saved, and tests also fill it by
    // hand to present a log with existing, possibly inconsistent, state.
    std::optional<AuditLogSnapshot> stored;
    // One entry per successful commit, in order. Its size is how tests tell that an operation
    // wrote nothing.
    std::vector<AuditLogSnapshot> commits;
    std::optional<Error> load_error;
    std::optional<Error> commit_error;
};

class FakeClock final : public ClockReader {
public:
    std::optional<ClockFrame> read_clock() const override { return frame; }
    // Monday 2024-01-15 12:00:00.00.
    std::optional<ClockFrame> frame = ClockFrame{124, 1, 15, 1, 12, 0, 0, 0};
};

// The date is fixed at the fake clock's own day, so two results differ only by time of day. For
// example at(12, 0, 6, 1) is 6010 ms after at(12, 0, 0).
DateTime at(std::uint8_t hour, std::uint8_t minute, std::uint8_t second, std::uint8_t hundredths = 0) {
    return {Date{124, 1, 15, 1}, Time{hour, minute, second, hundredths}};
}

BACnetRecipient device(std::uint32_t instance) {
    return {BACnetRecipient::Device{ObjectIdentifier{ObjectType::DEVICE, instance}}};
}

// The source's report of writing Present_Value of AV 3 on device 2.
BACnetAuditNotification source_half(std::uint8_t invoke_id = 5) {
    // Only the source timestamp is set, and that is what makes this the source's half. Tests vary
    // the invoke id to get notifications that the default target half, which carries 5, will not
    // pair with.
    BACnetAuditNotification n;
    n.source_timestamp = at(12, 0, 0);
    n.source_device = device(1);
    n.source_object = ObjectIdentifier{ObjectType::DEVICE, 1};
    n.operation = AuditOperation::WRITE;
    n.invoke_id = invoke_id;
    n.target_device = device(2);
    n.target_object = ObjectIdentifier{ObjectType::ANALOG_VALUE, 3};
    n.target_property = BACnetAuditNotification::TargetProperty{P::PRESENT_VALUE, std::nullopt};
    n.target_priority = 8;
    // The same octets appear as the current value in the target's half, while the current value
    // here differs from them. That difference lets the merge test see which side won.
    n.target_value = Octets{0x44, 0x42, 0x28, 0x00, 0x00};
    n.current_value = Octets{0x44, 0x00, 0x00, 0x00, 0x00};
    return n;
}

// The target's report of the same write, stamped `stamp`.
BACnetAuditNotification target_half(DateTime stamp = at(12, 0, 1)) {
    // Target object, priority and target value are left out on purpose. A merged record can then
    // only have them from the source's half, and their absence must not prevent the match.
    BACnetAuditNotification n;
    n.target_timestamp = stamp;
    n.source_device = device(1);
    n.operation = AuditOperation::WRITE;
    n.invoke_id = 5;
    n.target_device = device(2);
    n.target_property = BACnetAuditNotification::TargetProperty{P::PRESENT_VALUE, std::nullopt};
    n.target_comment = "applied";
    n.current_value = Octets{0x44, 0x42, 0x28, 0x00, 0x00};
    return n;
}

// The expectation is non-fatal because the fatal assertion macros need a function returning void.
// A refused receipt would still be dereferenced on the next line, so pass only arguments that
// creation accepts, such as a key that is not empty.
CompletedAuditReceipt receipt(Octets key, std::uint64_t timestamp) {
    auto made = CompletedAuditReceipt::create(std::move(key), timestamp);
    EXPECT_TRUE(made);
    return std::move(*made);
}

std::vector<std::uint64_t> sequence_numbers(const AuditLogSnapshot& snapshot) {
    std::vector<std::uint64_t> numbers;
    for (const auto& record : snapshot.records) numbers.push_back(record.sequence_number);
    return numbers;
}

// Throws if the index is out of range or if the record holds a log status instead of a
// notification, which fails the test. The reference points into the snapshot passed in and must
// not outlive it.
const BACnetAuditNotification& notification_at(const AuditLogSnapshot& snapshot, std::size_t index) {
    return std::get<BACnetAuditNotification>(snapshot.records.at(index).record.datum);
}

class AuditLogTest : public ::testing::Test {
protected:
    // Uses whatever store the fixture holds at the time of the call, so assigning a new store
    // first gives an unrelated log. The clock is bound after creation, which means the initial
    // commit does not depend on it, while later records take their timestamp from it.
    AuditLogObject make(std::uint32_t buffer_size = 100) {
        auto log = AuditLogObject::create(1, "Audit", buffer_size, store);
        EXPECT_TRUE(log) << (log ? "" : log.error().message());
        log->bind_clock(clock);
        return std::move(*log);
    }
    std::uint64_t read_unsigned(const AuditLogObject& log, PropertyIdentifier property) {
        auto value = log.read_property(property, std::nullopt);
        EXPECT_TRUE(value && value->as<V::Unsigned>());
        // Falls back to 0 after the expectation has already marked the test as failed, so a read
        // error cannot pass for a genuine count of zero.
        return value && value->as<V::Unsigned>() ? value->as<V::Unsigned>()->value : 0;
    }

    std::shared_ptr<FakePersistence> store = std::make_shared<FakePersistence>();
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
};

TEST_F(AuditLogTest, NewLogCommitsGenerationOneAndReadsItsProperties) {
    auto log = make();
    ASSERT_EQ(store->commits.size(), 1u);
    const AuditLogSnapshot& first = store->commits[0];
    EXPECT_EQ(first.generation, 1u);
    EXPECT_EQ(first.capacity, 100u);
    EXPECT_TRUE(first.log_enable);
    EXPECT_TRUE(first.records.empty());
    EXPECT_EQ(first.total_record_count, 0u);

    EXPECT_EQ(read_unsigned(log, P::TOTAL_RECORD_COUNT), 0u);
    EXPECT_EQ(read_unsigned(log, P::RECORD_COUNT), 0u);
    EXPECT_EQ(read_unsigned(log, P::BUFFER_SIZE), 100u);
    EXPECT_EQ(log.read_property(P::LOG_ENABLE, std::nullopt), Result<PropertyValue>(V::Boolean{true}));
    EXPECT_EQ(log.read_property(P::OBJECT_TYPE, std::nullopt), Result<PropertyValue>(V::Enumerated{61}));
    // The first number is the count of unused bits in the last octet: one octet less 4 leaves the
    // four status flags, all clear.
    EXPECT_EQ(log.read_property(P::STATUS_FLAGS, std::nullopt), Result<PropertyValue>(V::BitString{4, {0x00}}));
    EXPECT_EQ(log.read_property(P::EVENT_STATE, std::nullopt), Result<PropertyValue>(V::Enumerated{0}));
    EXPECT_EQ(log.read_property(P::LOG_BUFFER, std::nullopt), Result<PropertyValue>(V::List{}));
    EXPECT_EQ(log.property_list(),
              (std::vector<PropertyIdentifier>{P::OBJECT_IDENTIFIER, P::OBJECT_NAME, P::DESCRIPTION, P::OBJECT_TYPE,
                                               P::LOG_ENABLE, P::BUFFER_SIZE, P::LOG_BUFFER, P::RECORD_COUNT,
                                               P::TOTAL_RECORD_COUNT, P::STATUS_FLAGS, P::EVENT_STATE}));
    // Element 0 holds the number of entries. The eleven properties above less Object_Identifier,
    // Object_Name and Object_Type give 8, so adding a property means changing both this number and
    // the list.
    EXPECT_EQ(log.read_property(P::PROPERTY_LIST, 0), Result<PropertyValue>(V::Unsigned{8}));
}

TEST_F(AuditLogTest, ConstructionRefusals) {
    // The capacity limit is 10000 inclusive of nothing above it: 10001 is refused, and the empty
    // commit history shows that the refusal comes before the first write.
    EXPECT_TRUE(fails_with(AuditLogObject::create(1, "Audit", 10001, store),
                           Error::out_of_range("AuditLog capacity 10001 exceeds 10000")));
    EXPECT_TRUE(store->commits.empty());

    store->load_error = Error::encoding("AuditLog snapshot magic is invalid");
    // A load error is handed on unchanged. It must not be taken for an empty store, since creating
    // a new log then would overwrite data that merely could not be read.
    EXPECT_TRUE(fails_with(AuditLogObject::create(1, "Audit", 100, store), *store->load_error));
    store->load_error.reset();

    // A stored snapshot of another capacity: the configuration and the
    // files disagree, and nothing is written over them.
    AuditLogSnapshot stored{{}, {}, ObjectType::AUDIT_LOG, 1, 4, 0, 50, true};
    store->stored = stored;
    EXPECT_TRUE(fails_with(AuditLogObject::create(1, "Audit", 100, store),
                           Error::encoding("AuditLog persisted identity or capacity does not match configuration")));
    stored.capacity = 100;
    // Three records were counted and there is room for 100, yet none is present. The capacity is
    // corrected first so that this check is the one that refuses.
    stored.total_record_count = 3;  // inconsistent with no records
    store->stored = stored;
    EXPECT_TRUE(fails_with(AuditLogObject::create(1, "Audit", 100, store),
                           Error::encoding("AuditLog snapshot record identities do not match Total_Record_Count")));
    EXPECT_TRUE(store->commits.empty());
}

TEST_F(AuditLogTest, BufferKeepsTheNewestRecordsAndCountsEveryOne) {
    auto log = make(2);
    for (std::uint8_t id = 1; id <= 3; ++id) {
        ASSERT_TRUE(log.store_notifications(std::vector{source_half(id)}, kTolerance));
    }
    // With room for two, the third record pushes out number 1. Numbers are not reassigned when
    // records leave, so the total stays 3 while the count is 2.
    EXPECT_EQ(sequence_numbers(log.current_snapshot()), (std::vector<std::uint64_t>{2, 3}));
    EXPECT_EQ(read_unsigned(log, P::TOTAL_RECORD_COUNT), 3u);
    EXPECT_EQ(read_unsigned(log, P::RECORD_COUNT), 2u);
    // Creation took generation 1 and each of the three batches one more.
    EXPECT_EQ(log.current_snapshot().generation, 4u);
    // Stamped from the clock, not from the notification.
    EXPECT_EQ(log.current_snapshot().records[1].record.timestamp, at(12, 0, 0));
    // Log_Buffer shows the records kept, oldest first, each in its encoding.
    V::List shown;
    // The expected list is built by encoding the kept records here, so the property must agree
    // with the snapshot in both order and content.
    for (const auto& kept : log.current_snapshot().records) {
        ByteBuffer encoded;
        ASSERT_TRUE(encode_audit_log_record(kept.record, encoded));
        shown.items.emplace_back(V::ApplicationData{std::move(encoded).take()});
    }
    EXPECT_EQ(log.read_property(P::LOG_BUFFER, std::nullopt), Result<PropertyValue>(V(std::move(shown))));

    // The old store holds a snapshot of capacity 2, which a log configured for 0 would refuse to
    // load.
    store = std::make_shared<FakePersistence>();
    auto empty = make(0);
    ASSERT_TRUE(empty.store_notifications(std::vector{source_half(1), source_half(2)}, kTolerance));
    // A log with no room still counts what it is given: two notifications raise the total to 2
    // while the buffer stays empty.
    EXPECT_EQ(read_unsigned(empty, P::TOTAL_RECORD_COUNT), 2u);
    EXPECT_EQ(read_unsigned(empty, P::RECORD_COUNT), 0u);
}

TEST_F(AuditLogTest, SequenceNumbersWrapPastZero) {
    store->stored = AuditLogSnapshot{{}, {}, ObjectType::AUDIT_LOG, 1, 9, 0, 3, true};
    // The total and the number of the newest record are set to the same value, because a snapshot
    // in which they disagree is refused when loaded.
    store->stored->total_record_count = std::numeric_limits<std::uint64_t>::max();
    store->stored->records.push_back({std::numeric_limits<std::uint64_t>::max(),
                                      {at(11, 0, 0), BACnetAuditLogRecord::LogStatus{0}}});
    auto log = make(3);
    ASSERT_TRUE(log.store_notifications(std::vector{source_half()}, kTolerance));
    // The number after the 64-bit maximum is 1, so 0 is not used as a sequence number. The old
    // record stays in front, which means buffer order, not numeric order, tells which record is
    // newer.
    EXPECT_EQ(sequence_numbers(log.current_snapshot()),
              (std::vector<std::uint64_t>{std::numeric_limits<std::uint64_t>::max(), 1}));
    EXPECT_EQ(log.current_snapshot().generation, 10u);
}

TEST_F(AuditLogTest, SourceAndTargetHalvesMergeIntoOneRecord) {
    auto log = make();
    ASSERT_TRUE(log.store_notifications(std::vector{source_half()}, kTolerance));
    ASSERT_TRUE(log.store_notifications(std::vector{target_half()}, kTolerance));
    ASSERT_EQ(log.current_snapshot().records.size(), 1u);
    // The second half was folded into the existing record instead of being added, so index 0 holds
    // fields from both reports. Where both sides carry a current value the target's is taken;
    // where only one side has a field, that one is kept.
    const auto& merged = notification_at(log.current_snapshot(), 0);
    EXPECT_EQ(merged.source_timestamp, std::optional<BACnetTimeStamp>(at(12, 0, 0)));
    EXPECT_EQ(merged.target_timestamp, std::optional<BACnetTimeStamp>(at(12, 0, 1)));
    EXPECT_EQ(merged.current_value, target_half().current_value);  // the target's value wins
    EXPECT_EQ(merged.target_comment, std::optional<std::string>("applied"));
    EXPECT_EQ(merged.target_priority, std::optional<std::uint8_t>(8));  // kept from the source
    // Creation, the source half and the merge make three generations. Merging alters a stored
    // record, so it has to be committed like an addition.
    EXPECT_EQ(log.current_snapshot().generation, 3u);

    // A further copy of either half changes nothing and commits nothing.
    const std::size_t commits = store->commits.size();
    // The stored record already has both halves, so these repeats are recognised as copies. The
    // call still reports success, and the unchanged commit count shows that a batch without effect
    // is not written out.
    ASSERT_TRUE(log.store_notifications(std::vector{target_half(), source_half()}, kTolerance));
    EXPECT_EQ(store->commits.size(), commits);
    EXPECT_EQ(log.current_snapshot().records.size(), 1u);
}

TEST_F(AuditLogTest, HalvesThatDifferDoNotMerge) {
    struct Case {
        const char* name;
        std::function<void(BACnetAuditNotification&)> change;
    };
    // Each entry spoils one thing in a target half that would otherwise match. The stamp limits
    // follow from 2 × 3000 ms: the source is stamped 12:00:00.00, so 12:00:06.01, at 6010 ms, is
    // just too late. The last entry moves the stamp to the source side, giving two source halves,
    // which do not pair.
    const Case cases[] = {
        {"invoke id", [](auto& n) { n.invoke_id = 6; }},
        {"no invoke id", [](auto& n) { n.invoke_id.reset(); }},
        {"operation", [](auto& n) { n.operation = AuditOperation::CREATE; }},
        {"target device", [](auto& n) { n.target_device = device(9); }},
        {"source by address", [](auto& n) { n.source_device = {BACnetRecipient::Address{0, {0x01}}}; }},
        {"array index", [](auto& n) { n.target_property->property_array_index = 1; }},
        {"user id on both sides",
         [](auto& n) { n.source_user_id = 2; }},  // the source half carries 1 in this table
        {"target value on both sides", [](auto& n) { n.target_value = Octets{0x21, 0x01}; }},
        {"beyond twice the tolerance", [](auto& n) { n.target_timestamp = at(12, 0, 6, 1); }},
        {"a time of day against a date and time", [](auto& n) { n.target_timestamp = Time{12, 0, 1, 0}; }},
        {"weekday that disagrees with the date",
         [](auto& n) { n.target_timestamp = DateTime{Date{124, 1, 15, 2}, Time{12, 0, 1, 0}}; }},
        {"source stamp against source stamp",
         [](auto& n) {
             n.source_timestamp = n.target_timestamp;
             n.target_timestamp.reset();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new store for each case keeps records of the previous case from being loaded and
        // counted.
        store = std::make_shared<FakePersistence>();
        auto log = make();
        auto source = source_half();
        // In the other cases the target carries no user id, and an id on one side alone does not
        // block a match. Those cases therefore still fail to merge only because of their own
        // change.
        source.source_user_id = 1;
        ASSERT_TRUE(log.store_notifications(std::vector{source}, kTolerance));
        auto target = target_half();
        c.change(target);
        ASSERT_TRUE(log.store_notifications(std::vector{target}, kTolerance));
        EXPECT_EQ(log.current_snapshot().records.size(), 2u);
    }

    // Exactly twice the tolerance still matches; user ids compare only when
    // both sides carry one.
    store = std::make_shared<FakePersistence>();
    auto log = make();
    // The source is stamped 12:00:00 and this target 12:00:06, exactly 6000 ms apart, so the limit
    // is inclusive.
    auto target = target_half(at(12, 0, 6));
    target.source_user_id = 4;
    // Both halves arrive in one batch, so a notification must also be compared with those before
    // it in the same batch, not only with records stored earlier.
    ASSERT_TRUE(log.store_notifications(std::vector{source_half(), target}, kTolerance));
    EXPECT_EQ(log.current_snapshot().records.size(), 1u);
}

TEST(AuditTime, TimestampsWithinTolerance) {
    struct Case {
        const char* name;
        BACnetTimeStamp a;
        BACnetTimeStamp b;
        std::uint64_t tolerance_ms;
        bool within;
    };
    const Date monday{124, 1, 15, 1};
    const Date tuesday{124, 1, 16, 2};
    const Time midnight{0, 0, 0, 0};
    // Times without a date wrap at midnight: 23:59:59.90 to 00:00:00.05 is 100 + 50 = 150 ms, not
    // almost a day. With dates the real distance counts, so the same hour on two days is 24 hours
    // apart. Sequence numbers match only when equal, whatever the tolerance. A stamp with an
    // unspecified field, an impossible date or a wrong weekday matches nothing, not even itself.
    const Case cases[] = {
        {"around midnight", Time{23, 59, 59, 90}, Time{0, 0, 0, 5}, 150, true},
        {"around midnight, too far", Time{23, 59, 59, 90}, Time{0, 0, 0, 5}, 149, false},
        {"unspecified hundredths", Time{12, 0, 0, 255}, Time{12, 0, 0, 0}, 1000, false},
        {"same sequence number", std::uint16_t{7}, std::uint16_t{7}, 0, true},
        {"other sequence number", std::uint16_t{7}, std::uint16_t{8}, 100000, false},
        {"different kinds", std::uint16_t{0}, Time{0, 0, 0, 0}, 100000, false},
        {"across days", DateTime{monday, {23, 59, 59, 90}}, DateTime{tuesday, {0, 0, 0, 5}}, 150, true},
        {"a day apart", DateTime{monday, {12, 0, 0, 0}}, DateTime{tuesday, {12, 0, 0, 0}}, 1000, false},
        {"wrong weekday", DateTime{Date{124, 1, 15, 3}, {12, 0, 0, 0}}, DateTime{monday, {12, 0, 0, 0}}, 1000, false},
        {"February 29 of 2023", DateTime{Date{123, 2, 29, 3}, midnight}, DateTime{Date{123, 2, 29, 3}, midnight}, 0,
         false},
        {"February 29 of 2024", DateTime{Date{124, 2, 29, 4}, midnight}, DateTime{Date{124, 2, 29, 4}, midnight}, 0,
         true},
        {"unspecified year", DateTime{Date{255, 1, 15, 1}, midnight}, DateTime{Date{255, 1, 15, 1}, midnight}, 0,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(audit_time::timestamps_within(c.a, c.b, c.tolerance_ms), c.within);
        // The comparison has to be symmetric, since either half of an operation may be the first
        // to arrive.
        EXPECT_EQ(audit_time::timestamps_within(c.b, c.a, c.tolerance_ms), c.within);
    }
}

TEST_F(AuditLogTest, ABatchIsStoredWholeOrNotAtAll) {
    auto log = make();
    auto oversized = source_half(9);
    // One octet beyond the limit of 1048576 by itself. The reported length of 1048590 is 13 more
    // than this value, so the other variable parts of the record count towards the limit too.
    oversized.target_value = Octets(1048577, 0x00);
    EXPECT_TRUE(fails_with(log.store_notifications(std::vector{source_half(), oversized}, kTolerance),
                           Error::out_of_range("AuditLog record dynamic length 1048590 exceeds 1048576")));
    // The first notification was valid and still was not kept. The single commit is the one made
    // at creation.
    EXPECT_TRUE(log.current_snapshot().records.empty());
    EXPECT_EQ(store->commits.size(), 1u);

    // Without a clock a record cannot be stamped, so the batch is refused rather than stored with
    // a made-up time.
    log.bind_clock(nullptr);
    EXPECT_TRUE(fails_with(log.store_notifications(std::vector{source_half()}, kTolerance), operational_problem()));
    clock->frame = ClockFrame{124, 1, 15, 2, 12, 0, 0, 0};  // Monday, called Tuesday
    log.bind_clock(clock);
    EXPECT_TRUE(fails_with(log.store_notifications(std::vector{source_half()}, kTolerance), operational_problem()));
    // The clock is still the one with the wrong weekday, yet the error is about the empty batch,
    // so that check comes before the clock is consulted.
    EXPECT_TRUE(fails_with(log.store_notifications({}, kTolerance),
                           Error::out_of_range("Audit notification batch must not be empty")));
    EXPECT_EQ(log.current_snapshot().generation, 1u);
}

TEST_F(AuditLogTest, FailedCommitLeavesTheObjectUnchanged) {
    auto log = make();
    ASSERT_TRUE(log.store_notifications(std::vector{source_half(1)}, kTolerance));
    // A copy, not a reference, so that it can be compared after the failed operations.
    const AuditLogSnapshot before = log.current_snapshot();
    store->commit_error = Error::transport(std::make_error_code(std::errc::no_space_on_device));

    EXPECT_TRUE(fails_with(log.store_notifications(std::vector{source_half(2)}, kTolerance), *store->commit_error));
    // This batch fails along with its receipt. Had the receipt been remembered, the sender's retry
    // would be answered as a duplicate and the notifications lost.
    EXPECT_TRUE(fails_with(log.store_confirmed_notifications(std::vector{source_half(3)}, kTolerance, receipt({1}, 10)),
                           *store->commit_error));
    EXPECT_TRUE(fails_with(log.write_property(P::LOG_ENABLE, std::nullopt, V::Boolean{false}, std::nullopt),
                           *store->commit_error));
    EXPECT_EQ(log.current_snapshot(), before);
    EXPECT_EQ(read_unsigned(log, P::RECORD_COUNT), 1u);

    // The receipt was not kept either: once the store works the batch is
    // stored, as the next generation.
    store->commit_error.reset();
    // The result false means the batch was new and has been stored; true would mean the receipt
    // was already known.
    EXPECT_EQ(log.store_confirmed_notifications(std::vector{source_half(3)}, kTolerance, receipt({1}, 10)),
              Result<bool>(false));
    // Three failed attempts used up no generation number, so the numbers in the store stay
    // consecutive.
    EXPECT_EQ(log.current_snapshot().generation, before.generation + 1);
    EXPECT_EQ(store->stored, log.current_snapshot());
}

TEST_F(AuditLogTest, ConfirmedBatchesAreStoredOncePerReceipt) {
    auto log = make();
    EXPECT_EQ(log.store_confirmed_notifications(std::vector{source_half()}, kTolerance, receipt({0xAA}, 1000)),
              Result<bool>(false));
    const std::size_t commits = store->commits.size();
    EXPECT_EQ(log.has_completed_confirmed_receipt(Octets{0xAA}, 1000), Result<bool>(true));
    // A receipt stamped 1000 counts for 60000 ms: it is found from 1000 up to 60999 and no longer
    // at 61000. A query at 999 lies before the receipt and does not find it either.
    EXPECT_EQ(log.has_completed_confirmed_receipt(Octets{0xAA}, 60999), Result<bool>(true));
    EXPECT_EQ(log.has_completed_confirmed_receipt(Octets{0xAA}, 61000), Result<bool>(false));
    EXPECT_EQ(log.has_completed_confirmed_receipt(Octets{0xAA}, 999), Result<bool>(false));
    EXPECT_EQ(log.has_completed_confirmed_receipt(Octets{0xBB}, 1000), Result<bool>(false));
    EXPECT_TRUE(fails_with(log.has_completed_confirmed_receipt({}, 1000),
                           Error::encoding("AuditLog completed receipt key must not be empty")));

    // Recognised as a duplicate, so neither records nor commits change. The receipt also keeps its
    // stamp of 1000. If the repeat at 30000 had renewed it, the call at 61000 below would still be
    // a duplicate.
    EXPECT_EQ(log.store_confirmed_notifications(std::vector{source_half()}, kTolerance, receipt({0xAA}, 30000)),
              Result<bool>(true));
    EXPECT_EQ(store->commits.size(), commits);
    EXPECT_EQ(log.current_snapshot().records.size(), 1u);

    // After 60 s the same key is a new batch; the old receipt is dropped.
    EXPECT_EQ(log.store_confirmed_notifications(std::vector{source_half()}, kTolerance, receipt({0xAA}, 61000)),
              Result<bool>(false));
    // The notification equals the one already stored but is added again. Only the receipt guards
    // against repeats of a lone source half.
    EXPECT_EQ(log.current_snapshot().records.size(), 2u);
    EXPECT_EQ(log.current_snapshot().completed_receipts, (std::vector{receipt({0xAA}, 61000)}));

    // A batch that changes nothing still records its receipt.
    auto copy = target_half();
    ASSERT_TRUE(log.store_notifications(std::vector{copy}, kTolerance));
    const std::size_t records = log.current_snapshot().records.size();
    // Without a stored receipt, a repeat of this confirmed batch could not be recognised as one
    // already handled. So the receipt is committed even when the records stay as they are.
    EXPECT_EQ(log.store_confirmed_notifications(std::vector{copy}, kTolerance, receipt({0xDD}, 61002)),
              Result<bool>(false));
    EXPECT_EQ(log.current_snapshot().records.size(), records);
    EXPECT_EQ(log.has_completed_confirmed_receipt(Octets{0xDD}, 61002), Result<bool>(true));
}

TEST(AuditReceipts, InsertPrunesAndEvictsTheEarliest) {
    std::vector<CompletedAuditReceipt> receipts;
    // Fills the list to its limit of 256 with distinct keys, the low octet of the index first. The
    // first 128 are stamped 100 and the rest 101, so a single moment can later separate the two
    // groups.
    for (std::uint32_t i = 0; i < 256; ++i) {
        const Octets key{std::uint8_t(i), std::uint8_t(i >> 8)};
        ASSERT_EQ(audit_receipts::insert(receipts, receipt(key, i < 128 ? 100 : 101)), Result<bool>(false));
    }
    // At time 200 nothing has expired, so the only way to make room is to evict one entry, and the
    // size stays 256.
    ASSERT_EQ(audit_receipts::insert(receipts, receipt({0xFF, 0xFF}, 200)), Result<bool>(false));
    ASSERT_EQ(receipts.size(), 256u);
    // Key 0 was the first of the earliest timestamps.
    EXPECT_EQ(receipts.front().key(), (Octets{1, 0}));
    EXPECT_EQ(receipts.back().key(), (Octets{0xFF, 0xFF}));

    // A known key is reported as a duplicate and nothing is inserted, so the new stamp of 300 is
    // discarded.
    EXPECT_EQ(audit_receipts::insert(receipts, receipt({2, 0}, 300)), Result<bool>(true));
    EXPECT_EQ(receipts.size(), 256u);
    // At 60100 every receipt stamped 100 has expired; those of 101 and
    // later, and none stamped in the future, remain.
    EXPECT_EQ(audit_receipts::insert(receipts, receipt({0xEE}, 60100)), Result<bool>(false));
    // At 60100 the stamps of 100 are 60000 ms old and gone, while those of 101 are 59999 ms old
    // and stay. That leaves 128 of them, the one stamped 200 and the new one, 130 in all.
    EXPECT_EQ(receipts.size(), 128u + 1u + 1u);
    // The time steps back to 50. The receipts held now lie in the future and are dropped, so after
    // a clock reset old entries cannot linger past their normal life.
    EXPECT_EQ(audit_receipts::insert(receipts, receipt({0xEF}, 50)), Result<bool>(false));
    EXPECT_EQ(receipts, (std::vector{receipt({0xEF}, 50)}));
}

TEST_F(AuditLogTest, LogEnableWrites) {
    auto log = make();
    ASSERT_TRUE(log.store_notifications(std::vector{source_half()}, kTolerance));
    EXPECT_TRUE(fails_with(log.write_property(P::LOG_ENABLE, std::nullopt, V::Unsigned{0}, std::nullopt),
                           test::property(ErrorCode::INVALID_DATA_TYPE)));
    const std::size_t commits = store->commits.size();
    // Logging is already on, so the write succeeds without a commit and without adding a
    // log-status record.
    ASSERT_TRUE(log.write_property(P::LOG_ENABLE, std::nullopt, V::Boolean{true}, std::nullopt));
    EXPECT_EQ(store->commits.size(), commits);

    // Switching adds a stamped record to the buffer, so it needs a working clock just as a
    // notification does. The refusal leaves logging enabled.
    log.bind_clock(nullptr);
    EXPECT_TRUE(fails_with(log.write_property(P::LOG_ENABLE, std::nullopt, V::Boolean{false}, std::nullopt),
                           operational_problem()));
    log.bind_clock(clock);
    ASSERT_TRUE(log.write_property(P::LOG_ENABLE, std::nullopt, V::Boolean{false}, std::nullopt));
    EXPECT_EQ(log.read_property(P::LOG_ENABLE, std::nullopt), Result<PropertyValue>(V::Boolean{false}));
    ASSERT_EQ(log.current_snapshot().records.size(), 2u);
    // Turning logging off is itself recorded, here with status 4, and takes sequence number 2 like
    // an ordinary record. Turning it on again below records status 0.
    EXPECT_EQ(log.current_snapshot().records[1],
              (BACnetAuditLogRecordResult{2, {at(12, 0, 0), BACnetAuditLogRecord::LogStatus{4}}}));
    EXPECT_FALSE(log.notification_logging_enabled());
    EXPECT_TRUE(fails_with(log.store_notifications(std::vector{source_half(7)}, kTolerance),
                           services(ErrorCode::SERVICE_REQUEST_DENIED)));
    // The denial holds for confirmed batches too, so a sender is not told that a batch was
    // accepted while nothing is being logged.
    EXPECT_TRUE(fails_with(log.store_confirmed_notifications(std::vector{source_half(7)}, kTolerance, receipt({1}, 1)),
                           services(ErrorCode::SERVICE_REQUEST_DENIED)));

    // The log-status record is not a notification: queries pass over it.
    AuditLogQueryBySource from_device1;
    from_device1.source_device_identifier = ObjectIdentifier{ObjectType::DEVICE, 1};
    const BACnetAuditLogQueryParameters everything{from_device1};
    auto found = log.query(everything, std::nullopt, 10);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->records.size(), 1u);
    EXPECT_EQ(found->records[0].sequence_number, 1u);

    ASSERT_TRUE(log.write_property(P::LOG_ENABLE, std::nullopt, V::Boolean{true}, std::nullopt));
    EXPECT_EQ(log.current_snapshot().records.back().record.datum,
              BACnetAuditLogRecord::Datum(BACnetAuditLogRecord::LogStatus{0}));

    ASSERT_TRUE(log.write_property(P::DESCRIPTION, std::nullopt, test::text("kept"), std::nullopt));
    EXPECT_TRUE(fails_with(log.write_property(P::DESCRIPTION, std::nullopt, V::Boolean{true}, std::nullopt),
                           test::property(ErrorCode::INVALID_DATA_TYPE)));
    // These refuse any write. For Record_Count this includes 0, so writing that property cannot be
    // used to clear the log.
    for (const auto property : {P::RECORD_COUNT, P::BUFFER_SIZE, P::OBJECT_NAME, P::LOG_BUFFER}) {
        EXPECT_TRUE(fails_with(log.write_property(property, std::nullopt, V::Unsigned{0}, std::nullopt),
                               test::property(ErrorCode::WRITE_ACCESS_DENIED)));
    }
}

TEST_F(AuditLogTest, RollbackCommitsTheSavedStateAsANewGeneration) {
    auto log = make();
    ASSERT_TRUE(log.store_notifications(std::vector{source_half()}, kTolerance));
    const AuditLogSnapshot before = log.current_snapshot();
    // A null token means that no rollback is captured for this property. Log_Enable gets one
    // because writing it also changes the records and the stored snapshot.
    EXPECT_EQ(log.capture_write_property_rollback(P::DESCRIPTION, std::nullopt), nullptr);

    auto token = log.capture_write_property_rollback(P::LOG_ENABLE, std::nullopt);
    ASSERT_NE(token, nullptr);
    ASSERT_TRUE(log.write_property(P::LOG_ENABLE, std::nullopt, V::Boolean{false}, std::nullopt));
    ASSERT_TRUE(log.restore_write_property_rollback(std::move(token)));
    AuditLogSnapshot expected = before;
    // The write used one generation and the restore another. Records and total return to their
    // former values, so the log-status record disappears, but the generation goes on rising
    // because the restored state is a new commit.
    expected.generation = before.generation + 2;
    EXPECT_EQ(log.current_snapshot(), expected);
    EXPECT_EQ(store->stored, expected);

    // A write that changed nothing has nothing to undo.
    const std::size_t commits = store->commits.size();
    token = log.capture_write_property_rollback(P::LOG_ENABLE, std::nullopt);
    ASSERT_TRUE(log.write_property(P::LOG_ENABLE, std::nullopt, V::Boolean{true}, std::nullopt));
    // The token is consumed by the call. The state still equals the saved one, so no commit is
    // made.
    ASSERT_TRUE(log.restore_write_property_rollback(std::move(token)));
    EXPECT_EQ(store->commits.size(), commits);

    // A store of its own is needed: the shared one would hand over the snapshot of instance 1,
    // which creation of instance 2 refuses.
    auto other_store = std::make_shared<FakePersistence>();
    auto other = AuditLogObject::create(2, "Other", 100, other_store);
    ASSERT_TRUE(other);
    auto foreign = other->capture_write_property_rollback(P::LOG_ENABLE, std::nullopt);
    // The token remembers which object it was taken from. Restoring a foreign one would put
    // another log's records under this object's identity.
    EXPECT_TRUE(fails_with(log.restore_write_property_rollback(std::move(foreign)),
                           Error::encoding("AuditLog rollback snapshot does not belong to this object")));
    EXPECT_FALSE(log.restore_write_property_rollback(nullptr));
}

TEST_F(AuditLogTest, QueryByTargetAndBySource) {
    auto log = make();
    // Records 1 to 6, alternating between two targets; record 4 failed.
    std::vector<BACnetAuditNotification> batch;
    // All six go in as one batch and are numbered in batch order, so the loop counter is also the
    // sequence number. Odd records target device 2 and even ones device 3, and records 4, 5 and 6
    // each carry one special trait for the filters to find.
    for (std::uint8_t id = 1; id <= 6; ++id) {
        auto n = source_half(id);
        if (id % 2 == 0) n.target_device = device(3);
        if (id == 4) {
            n.result = BACnetAuditNotification::ErrorResult{ErrorClass::PROPERTY, ErrorCode::WRITE_ACCESS_DENIED};
        }
        if (id == 5) n.target_property->property_array_index = 2;
        if (id == 6) n.operation = AuditOperation::DELETE;
        batch.push_back(std::move(n));
    }
    ASSERT_TRUE(log.store_notifications(batch, kTolerance));

    const ObjectIdentifier device1{ObjectType::DEVICE, 1};
    const ObjectIdentifier device3{ObjectType::DEVICE, 3};
    // Each helper sets the device every query of its kind is given and lets the callback add
    // further filters, so a table entry shows only what is special about it.
    const auto by_target = [](ObjectIdentifier target, auto change) {
        AuditLogQueryByTarget query;
        query.target_device_identifier = target;
        change(query);
        return BACnetAuditLogQueryParameters{query};
    };
    const auto by_source = [](ObjectIdentifier source, auto change) {
        AuditLogQueryBySource query;
        query.source_device_identifier = source;
        change(query);
        return BACnetAuditLogQueryParameters{query};
    };
    struct Case {
        const char* name;
        BACnetAuditLogQueryParameters parameters;
        std::optional<std::uint32_t> start_at;
        std::uint16_t count;
        std::vector<std::uint64_t> found;
        bool no_more_items;
    };
    const auto none = [](auto&) {};
    // Results come newest first. The starting number is exclusive: starting at 5 gives 4, 3, 2, 1,
    // and starting at 1 gives nothing. The final flag tells whether matches remain beyond the
    // count, so asking for two of six yields 6 and 5 with false, and a count of 0 also yields
    // false while matches exist. Filters combine: target 3 has records 2, 4 and 6, of which 4
    // drops out as failed and 6 as not a write.
    const Case cases[] = {
        {"source, everything", by_source(device1, none), std::nullopt, 100, {6, 5, 4, 3, 2, 1}, true},
        {"source, two", by_source(device1, none), std::nullopt, 2, {6, 5}, false},
        {"source, start at 5", by_source(device1, none), 5, 100, {4, 3, 2, 1}, true},
        {"source, start at 5, three", by_source(device1, none), 5, 3, {4, 3, 2}, false},
        {"source, count 0", by_source(device1, none), std::nullopt, 0, {}, false},
        {"source, start at 1", by_source(device1, none), 1, 100, {}, true},
        {"other source", by_source(device3, none), std::nullopt, 100, {}, true},
        {"source object",
         by_source(device1, [](auto& q) { q.source_object_identifier = ObjectIdentifier{ObjectType::DEVICE, 2}; }),
         std::nullopt, 100, {}, true},
        {"an address in the query leaves device recipients to the identifier",
         by_source(device1, [](auto& q) { q.source_device_address = BACnetAddress{0, {0x01}}; }), std::nullopt, 100,
         {6, 5, 4, 3, 2, 1}, true},
        {"target 2", by_target(ObjectIdentifier{ObjectType::DEVICE, 2}, none), std::nullopt, 100, {5, 3, 1}, true},
        {"target 3, successful", by_target(device3, [](auto& q) { q.successful_actions_only = true; }), std::nullopt,
         100, {6, 2}, true},
        {"target 3, writes",
         by_target(device3, [](auto& q) { q.operations = AuditOperationFlags::of({AuditOperation::WRITE}); }),
         std::nullopt, 100, {4, 2}, true},
        {"array index", by_target(ObjectIdentifier{ObjectType::DEVICE, 2}, [](auto& q) { q.target_array_index = 2; }),
         std::nullopt, 100, {5}, true},
        {"property", by_target(device3, [](auto& q) { q.target_property_identifier = P::DESCRIPTION.value; }),
         std::nullopt, 100, {}, true},
        {"priority", by_target(device3, [](auto& q) { q.target_priority = 9; }), std::nullopt, 100, {}, true},
        {"target object",
         by_target(device3,
                   [](auto& q) { q.target_object_identifier = ObjectIdentifier{ObjectType::ANALOG_VALUE, 3}; }),
         std::nullopt, 100, {6, 4, 2}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = log.query(c.parameters, c.start_at, c.count);
        ASSERT_TRUE(result);
        std::vector<std::uint64_t> found;
        for (const auto& record : result->records) found.push_back(record.sequence_number);
        EXPECT_EQ(found, c.found);
        EXPECT_EQ(result->no_more_items, c.no_more_items);
    }

    // Records come back whole, and an address recipient needs the address.
    auto addressed = source_half(9);
    addressed.source_device = {BACnetRecipient::Address{5, {0x0A, 0x0B}}};
    ASSERT_TRUE(log.store_notifications(std::vector{addressed}, kTolerance));
    const auto from_address =
        by_source(device1, [](auto& q) { q.source_device_address = BACnetAddress{5, {0x0A, 0x0B}}; });
    auto found = log.query(from_address, std::nullopt, 1);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->records.size(), 1u);
    EXPECT_EQ(found->records[0], log.current_snapshot().records.back());
    // The new record 7 matches by address and fills the count of one. Records 1 to 6 name device 1
    // and match by identifier, so more items remain.
    EXPECT_FALSE(found->no_more_items);

    store = std::make_shared<FakePersistence>();
    auto empty = make();
    EXPECT_EQ(empty.query(by_source(device1, none), std::nullopt, 0),
              Result<AuditLogQueryResult>(AuditLogQueryResult{}));
}

class AuditLogFiles : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "auditlog-object-XXXXXX").string();
        // mkdtemp replaces the trailing X characters in the buffer it is given, so it needs
        // writable storage, and afterwards the string holds the real name.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        // Set only once the directory exists, so the recursive removal in TearDown works on the
        // directory made for this test.
        directory = pattern;
    }
    void TearDown() override { fs::remove_all(directory); }

    // Builds the persistence and the log anew from the files, so a second call behaves like a
    // restart. Failures are returned instead of asserted, since one test expects the reopening to
    // be refused.
    Result<AuditLogObject> open(std::uint32_t buffer_size = 100) {
        auto files = FileAuditLogPersistence::create((directory / "log").string());
        if (!files) return fail(files.error());
        auto log = AuditLogObject::create(1, "Audit", buffer_size,
                                          std::make_shared<FileAuditLogPersistence>(std::move(*files)));
        // Only a log that was created can be given a clock; on failure the result holds an error
        // and must not be dereferenced.
        if (log) log->bind_clock(clock);
        return log;
    }

    fs::path directory;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
};

TEST_F(AuditLogFiles, RestartRestoresRecordsAndReceipts) {
    AuditLogSnapshot saved;
    {
        auto log = open();
        ASSERT_TRUE(log) << log.error().message();
        EXPECT_TRUE(fs::exists(directory / "log.slot1"));  // generation 1 at creation
        ASSERT_TRUE(log->store_notifications(std::vector{source_half()}, kTolerance));
        ASSERT_EQ(log->store_confirmed_notifications(std::vector{source_half(2)}, kTolerance, receipt({0x42}, 5000)),
                  Result<bool>(false));
        // Its invoke id of 5 pairs with the first notification and not with the one numbered 2, so
        // the log ends with two records, one of them merged.
        ASSERT_TRUE(log->store_notifications(std::vector{target_half()}, kTolerance));
        // Copied before the scope ends and the first log is destroyed, so the comparison below is
        // with the state the files should reproduce.
        saved = log->current_snapshot();
    }
    auto again = open();
    ASSERT_TRUE(again) << again.error().message();
    // Equality covers the generation as well: 1 at creation plus three stores gives 4, and
    // reopening adds no commit of its own.
    EXPECT_EQ(again->current_snapshot(), saved);
    EXPECT_EQ(saved.generation, 4u);
    // At 9000 the receipt stamped 5000 is 4000 ms old, well inside the 60 s window. A sender that
    // retries across a restart therefore does not get its batch stored twice.
    EXPECT_EQ(again->store_confirmed_notifications(std::vector{source_half(2)}, kTolerance, receipt({0x42}, 9000)),
              Result<bool>(true));
    EXPECT_EQ(again->current_snapshot().records.size(), 2u);
}

TEST_F(AuditLogFiles, ConfiguredCapacityMustMatchTheFiles) {
    { ASSERT_TRUE(open(100)); }
    // The files were created for 100 records, and the configured size is neither adopted nor used
    // to trim them. Changing the size of an existing log needs more than a new setting.
    EXPECT_TRUE(fails_with(open(50),
                           Error::encoding("AuditLog persisted identity or capacity does not match configuration")));
}

TEST(AuditReporter, ReadOnlyDescriptionOfAuditing) {
    auto reporter = AuditReporterObject::create(4, "Reporter");
    ASSERT_TRUE(reporter);
    struct Case {
        PropertyIdentifier property;
        PropertyValue value;
    };
    const Case cases[] = {
        {P::OBJECT_TYPE, V::Enumerated{62}},
        {P::DESCRIPTION, V::CharacterString{}},
        {P::STATUS_FLAGS, V::BitString{4, {0x00}}},
        {P::RELIABILITY, V::Enumerated{0}},
        {P::EVENT_STATE, V::Enumerated{0}},
        {P::AUDIT_LEVEL, V::Enumerated{0}},
        {P::AUDIT_SOURCE_REPORTER, V::Boolean{false}},
        {P::AUDITABLE_OPERATIONS, AuditOperationFlags::to_bacnet({})},
        {P::AUDIT_PRIORITY_FILTER, V::BitString{0, {0xFF, 0xFF}}},
        {P::ISSUE_CONFIRMED_NOTIFICATIONS, V::Boolean{false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.property.value);
        EXPECT_EQ(reporter->read_property(c.property, std::nullopt), Result<PropertyValue>(c.value));
    }
    EXPECT_TRUE(fails_with(reporter->read_property(P::PRESENT_VALUE, std::nullopt),
                           test::property(ErrorCode::UNKNOWN_PROPERTY)));
    EXPECT_EQ(reporter->read_property(P::PROPERTY_LIST, 0), Result<PropertyValue>(V::Unsigned{9}));
    EXPECT_EQ(reporter->property_metadata().size(), 13u);
    EXPECT_EQ(reporter->property_list().size(), 12u);

    EXPECT_TRUE(reporter->is_writable_property(P::DESCRIPTION));
    EXPECT_FALSE(reporter->is_writable_property(P::AUDIT_LEVEL));
    ASSERT_TRUE(reporter->write_property(P::DESCRIPTION, std::nullopt, test::text("audits"), std::nullopt));
    EXPECT_EQ(reporter->read_property(P::DESCRIPTION, std::nullopt), Result<PropertyValue>(test::text("audits")));
    EXPECT_TRUE(fails_with(reporter->write_property(P::DESCRIPTION, std::nullopt, V::Unsigned{1}, std::nullopt),
                           test::property(ErrorCode::INVALID_DATA_TYPE)));
    EXPECT_TRUE(fails_with(reporter->write_property(P::AUDIT_LEVEL, std::nullopt, V::Enumerated{1}, std::nullopt),
                           test::property(ErrorCode::WRITE_ACCESS_DENIED)));
    EXPECT_FALSE(AuditReporterObject::create(4194304, "Too far"));
}

}  // namespace
}  // namespace bacnet::audit_log_test
