/*
 * Checks a bounded ring of log records at three levels: the octets a record encodes to, the ring
 * with its running total, and the enable, purge and stop-when-full rules that work on top of it.
 * The lifecycle object acts on a buffer and an enable flag owned by the test, so each step calls
 * it and then reads those two back. Property writes drive the same rules with two more fields, the
 * stop flag and the interval. Sequence numbers follow from the total, which is why tests check the
 * total beside the records. Status records take their stamp from a fixed clock, so whole records
 * can be compared for equality.
 */
#include "bacnet/objects/log_buffer.hpp"

#include "object_test_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace bacnet::log_buffer_test {
namespace {

using namespace test;
using P = PropertyIdentifier;
using V = PropertyValue;
using R = BACnetLogRecord;
using Octets = std::vector<std::uint8_t>;

// Expected wherever an operation has to stamp a status record but gets no valid time from its
// clock.
Error operational_problem() { return Error::protocol(ErrorClass::DEVICE, ErrorCode::OPERATIONAL_PROBLEM); }

// The last value the running total takes before it wraps to 1.
constexpr std::uint32_t max_count = LogRecordBuffer::max_total_record_count;

// Friday 2024-03-15 10:20:30.40.
constexpr ClockFrame friday{124, 3, 15, 5, 10, 20, 30, 40, 0, false};
// The same instant as the clock above. Expected status records carry it, so comparing them also
// proves that the stamp came from the clock.
constexpr DateTime friday_stamp{{124, 3, 15, 5}, {10, 20, 30, 40}};
const FixedClock clock_at_friday{friday};

// Builds a data record stamped 09:00, well apart from the clock's 10:20:30.40, so a record
// restamped on its way into the buffer would compare unequal. Varying the second gives records
// distinct timestamps.
R sample(float value, std::uint8_t second = 0) {
    return R{DateTime{{124, 3, 15, 5}, {9, 0, second, 0}}, R::Real{value}, std::nullopt};
}

// Builds the status record expected from the lifecycle. The interrupted flag keeps its default, so
// a record that set it unexpectedly would not match.
R status(bool disabled, bool purged = false) {
    return R{friday_stamp, R::LogStatus{.log_disabled = disabled, .buffer_purged = purged}, std::nullopt};
}

// Encodes into a fresh buffer, so the result holds the octets of this one record and nothing else.
Octets encoded(const R& record, bool include_status_flags = true) {
    ByteBuffer buffer;
    encode_log_record(record, buffer, include_status_flags);
    return std::move(buffer).take();
}

// Lists the numbers oldest first. The newest record bears the total itself and the others count
// back from it: a total of 5 with three records held gives 3, 4, 5.
std::vector<std::uint32_t> sequence_numbers(const LogRecordBuffer& buffer) {
    std::vector<std::uint32_t> numbers;
    for (const auto& identity : buffer.identities()) numbers.push_back(identity.sequence_number);
    return numbers;
}

// The octets around every datum: [0] 2024-03-15 (Friday) 09:00:00.00, then
// the datum inside [1].
Octets framed_datum(Octets datum) {
    // 0x0E opens context tag 0, 0xA4 heads a four-octet date (0x7C is 124, years since 1900), 0xB4
    // heads a four-octet time, 0x0F closes tag 0 and 0x1E opens tag 1. The stamp is fixed here, so
    // only records of 09:00:00.00 on that day can match.
    Octets out = {0x0E, 0xA4, 0x7C, 0x03, 0x0F, 0x05, 0xB4, 0x09, 0x00, 0x00, 0x00, 0x0F, 0x1E};
    out.insert(out.end(), datum.begin(), datum.end());
    out.push_back(0x1F);
    return out;
}

TEST(LogRecordEncoding, EveryDatumUnderItsChoiceTag) {
    struct Case {
        std::string name;
        LogDatum datum;
        Octets octets;
    };
    // The high four bits of a leading octet are the choice number, 8 marks a context tag and the
    // low three bits give the length. So 300 under choice 3 is 0x3A, then 0x01 0x2C. A length of 5
    // does not fit that way: 0x4D announces a separate length octet, 0x05. In the log status 0x05
    // counts unused bits, and 0xA0 has the first and third bits set, for disabled and interrupted.
    // The failure and any-value choices wrap their content in opening and closing tags instead.
    const std::vector<Case> cases = {
        {"log-status", R::LogStatus{.log_disabled = true, .log_interrupted = true}, {0x0A, 0x05, 0xA0}},
        {"boolean", R::Boolean{true}, {0x19, 0x01}},
        {"real", R::Real{21.5F}, {0x2C, 0x41, 0xAC, 0x00, 0x00}},
        {"enumerated", R::Enumerated{300}, {0x3A, 0x01, 0x2C}},
        {"unsigned", R::Unsigned{0x1'0000'0000}, {0x4D, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00}},
        {"signed", R::Signed{-2}, {0x59, 0xFE}},
        {"bitstring", R::BitString{3, {0xA8}}, {0x6A, 0x03, 0xA8}},
        {"null", R::Null{}, {0x78}},
        {"failure", R::Failure{ErrorClass::PROPERTY, ErrorCode::UNKNOWN_PROPERTY},
         {0x8E, 0x91, 0x02, 0x91, 0x20, 0x8F}},
        {"time-change", R::TimeChange{-1.0F}, {0x9C, 0xBF, 0x80, 0x00, 0x00}},
        {"any-value", R::AnyValue{{0x75, 0x02, 0x00, 0x41}}, {0xAE, 0x75, 0x02, 0x00, 0x41, 0xAF}},
    };
    for (const auto& c : cases) {
        // Without status flags the record ends at the closing tag of the datum, which is what the
        // frame expects.
        const R record{DateTime{{124, 3, 15, 5}, {9, 0, 0, 0}}, c.datum, std::nullopt};
        EXPECT_EQ(encoded(record), framed_datum(c.octets)) << c.name;
    }
}

TEST(LogRecordEncoding, StatusFlagsOnlyInTheTrendLogProjection) {
    R record = sample(21.5F);
    record.status_flags = 0x04;  // fault
    Octets with_flags = framed_datum({0x2C, 0x41, 0xAC, 0x00, 0x00});
    // This copy must be taken before the flags are appended below, or both expectations would be
    // the same.
    const Octets without_flags = with_flags;
    // Context tag 2 with two octets: four unused bits, then the flags moved to the high end, so
    // 0x04 becomes 0x40.
    with_flags.insert(with_flags.end(), {0x2A, 0x04, 0x40});

    EXPECT_EQ(encoded(record), with_flags);
    EXPECT_EQ(encoded(record, false), without_flags);
    EXPECT_EQ(project_record(record, LogProjectionMode::TrendLog), V(V::ApplicationData{with_flags}));
    // The expected octets come from the encoder itself, so this checks that the projection uses
    // that encoder, not what the encoding looks like.
    ByteBuffer multiple;
    encode_log_multiple_record(record, multiple);
    EXPECT_EQ(project_record(record, LogProjectionMode::TrendLogMultiple), V(V::ApplicationData{std::move(multiple).take()}));
    // The flags are left out here although the record carries them.
    EXPECT_EQ(project_record(record, LogProjectionMode::EventLog), V(V::ApplicationData{without_flags}));

    LogRecordBuffer buffer(4);
    // An empty buffer projects to an empty list, not to a null value.
    EXPECT_EQ(buffer.project(LogProjectionMode::TrendLog), V(V::List{}));
    buffer.insert_counted(record);
    buffer.insert_counted(status(true));
    const V projected = buffer.project(LogProjectionMode::TrendLog);
    ASSERT_NE(projected.as<V::List>(), nullptr);
    ASSERT_EQ(projected.as<V::List>()->items.size(), 2U);
    EXPECT_EQ(projected.as<V::List>()->items[0], V(V::ApplicationData{with_flags}));
    EXPECT_EQ(projected.as<V::List>()->items[1], project_record(status(true), LogProjectionMode::TrendLog));
}

TEST(LogRecordBuffer, RingDropsTheOldestAndNumbersFromTheTotal) {
    LogRecordBuffer buffer(3);
    // False means the record was kept, even on the fourth and fifth insertions, where the full
    // ring had to drop its oldest. A buffer of size zero returns true instead.
    for (std::uint8_t i = 0; i < 5; ++i) EXPECT_FALSE(buffer.insert_counted(sample(i, i)));
    EXPECT_EQ(buffer.total_record_count(), 5U);
    ASSERT_EQ(buffer.record_count(), 3U);
    EXPECT_EQ(buffer.records().front(), sample(2, 2));
    EXPECT_EQ(buffer.records().back(), sample(4, 4));
    EXPECT_EQ(sequence_numbers(buffer), (std::vector<std::uint32_t>{3, 4, 5}));
    EXPECT_EQ(buffer.identities().front().timestamp, sample(2, 2).timestamp);

    // Clearing drops the records but not the total, so later records continue the numbering
    // instead of reusing old numbers.
    buffer.clear();
    EXPECT_EQ(buffer.record_count(), 0U);
    EXPECT_EQ(buffer.total_record_count(), 5U);
    EXPECT_TRUE(buffer.identities().empty());
}

TEST(LogRecordBuffer, TotalRecordCountWrapsToOneSkippingZero) {
    // The second argument seeds the total, which brings the wrap within reach of a few insertions.
    LogRecordBuffer buffer(4, max_count - 2);
    std::vector<std::uint32_t> totals;
    for (std::uint8_t i = 0; i < 5; ++i) {
        buffer.insert_counted(sample(i, i));
        totals.push_back(buffer.total_record_count());
    }
    EXPECT_EQ(totals, (std::vector<std::uint32_t>{max_count - 1, max_count, 1, 2, 3}));
    // Five insertions into four slots lose the first record. Counting back from a total of 3 gives
    // 3, 2, 1 and then max_count, because zero is skipped in this direction too.
    EXPECT_EQ(sequence_numbers(buffer), (std::vector<std::uint32_t>{max_count, 1, 2, 3}));

    // Four records numbered back across the wrap from a total of 2.
    LogRecordBuffer wrapped(4, max_count - 2);
    for (std::uint8_t i = 0; i < 4; ++i) wrapped.insert_counted(sample(i, i));
    EXPECT_EQ(wrapped.total_record_count(), 2U);
    EXPECT_EQ(sequence_numbers(wrapped), (std::vector<std::uint32_t>{max_count - 1, max_count, 1, 2}));
}

TEST(LogRecordBuffer, SizeZeroOnlyCounts) {
    // Seeded at the maximum, the first insertion wraps the total to 1 and the second makes it 2,
    // so wrapping does not depend on having a slot.
    LogRecordBuffer buffer(0, max_count);
    EXPECT_TRUE(buffer.insert_counted(sample(1)));
    EXPECT_TRUE(buffer.insert_counted(sample(2)));
    EXPECT_EQ(buffer.record_count(), 0U);
    EXPECT_EQ(buffer.total_record_count(), 2U);

    bool enable = true;
    LogLifecycle log(buffer, enable, false, &clock_at_friday);
    // The outcome tells the caller that the record counted but was not stored. The log stays
    // enabled, since stop-when-full is off.
    EXPECT_EQ(log.try_add_ordinary(sample(3)), LogAddOutcome::CountedNotKept);
    EXPECT_EQ(buffer.total_record_count(), 3U);
    EXPECT_TRUE(enable);
}

// A stop-when-full log of three records, through its whole cycle.
TEST(LogLifecycle, StopWhenFullStopsPurgeMakesRoom) {
    LogRecordBuffer buffer(3);
    bool enable = true;
    LogLifecycle log(buffer, enable, true, &clock_at_friday);

    EXPECT_EQ(log.try_add_ordinary(sample(1, 1)), LogAddOutcome::Stored);
    EXPECT_EQ(log.try_add_ordinary(sample(2, 2)), LogAddOutcome::Stored);
    // The last free slot is reserved for the status record that reports the stop. The third sample
    // is neither stored nor counted: the disabled status takes its place, and the total is 3, not
    // 4.
    EXPECT_EQ(log.try_add_ordinary(sample(3, 3)), LogAddOutcome::LimitReached);
    EXPECT_FALSE(enable);
    ASSERT_EQ(buffer.record_count(), 3U);
    EXPECT_EQ(buffer.records().back(), status(true));
    EXPECT_EQ(buffer.total_record_count(), 3U);

    // A disabled log turns the sample away before counting it.
    EXPECT_EQ(log.try_add_ordinary(sample(4, 4)), LogAddOutcome::Disabled);
    EXPECT_EQ(buffer.total_record_count(), 3U);
    // Enabling needs a free slot for its own status record, so a full stop-when-full buffer
    // refuses until it is purged.
    EXPECT_TRUE(fails_with(log.write_enable(true), object_error(ErrorCode::LOG_BUFFER_FULL)));
    EXPECT_FALSE(enable);

    // A purge empties the buffer and then inserts one status record, which moves the total from 3
    // to 4. It does not enable the log, so the record says both disabled and purged.
    ASSERT_TRUE(log.purge());
    ASSERT_EQ(buffer.record_count(), 1U);
    EXPECT_EQ(buffer.records().front(), status(true, true));
    EXPECT_FALSE(enable);
    EXPECT_EQ(buffer.total_record_count(), 4U);
    EXPECT_EQ(sequence_numbers(buffer), (std::vector<std::uint32_t>{4}));

    // One record held, two free: enabling leaves a flagless status record.
    ASSERT_TRUE(log.write_enable(true));
    EXPECT_TRUE(enable);
    EXPECT_EQ(buffer.records().back(), status(false));
    // The enabling record took the second slot, so this sample meets the reserved last one. The
    // two status records bring the total from 4 to 6.
    EXPECT_EQ(log.try_add_ordinary(sample(5, 5)), LogAddOutcome::LimitReached);
    EXPECT_EQ(buffer.records().back(), status(true));
    EXPECT_EQ(buffer.total_record_count(), 6U);
}

TEST(LogLifecycle, EnablingWithOneSlotLeftFillsItAndStaysDisabled) {
    LogRecordBuffer buffer(3);
    buffer.insert_counted(sample(1));
    buffer.insert_counted(sample(2));
    bool enable = false;
    // The write succeeds although the log ends up disabled: its status record would fill the
    // buffer, so that record already reports the stop. A temporary lifecycle is enough, because
    // the results land in the test's own buffer and flag.
    ASSERT_TRUE(LogLifecycle(buffer, enable, true, &clock_at_friday).write_enable(true));
    EXPECT_FALSE(enable);
    EXPECT_EQ(buffer.record_count(), 3U);
    EXPECT_EQ(buffer.records().back(), status(true));

    // Without stop-when-full the log is simply enabled.
    LogRecordBuffer plain(3);
    plain.insert_counted(sample(1));
    plain.insert_counted(sample(2));
    bool plain_enable = false;
    ASSERT_TRUE(LogLifecycle(plain, plain_enable, false, &clock_at_friday).write_enable(true));
    EXPECT_TRUE(plain_enable);
    EXPECT_EQ(plain.records().back(), status(false));
}

TEST(LogLifecycle, EnableChangesLeaveStatusRecords) {
    LogRecordBuffer buffer(10);
    bool enable = true;
    LogLifecycle log(buffer, enable, false, &clock_at_friday);

    // Writing the value already held is not a change and leaves no record.
    ASSERT_TRUE(log.write_enable(true));
    EXPECT_EQ(buffer.total_record_count(), 0U);
    ASSERT_TRUE(log.write_enable(false));
    EXPECT_FALSE(enable);
    EXPECT_EQ(buffer.records().back(), status(true));
    EXPECT_TRUE(buffer.records().back().is_status_record());

    EXPECT_EQ(log.try_add_ordinary(sample(1)), LogAddOutcome::Disabled);
    EXPECT_EQ(buffer.total_record_count(), 1U);
    ASSERT_TRUE(log.purge());
    EXPECT_EQ(buffer.records().back(), status(true, true));
    ASSERT_TRUE(log.write_enable(true));
    EXPECT_EQ(buffer.records().back(), status(false));
    ASSERT_TRUE(log.purge());
    EXPECT_EQ(buffer.records().back(), status(false, true));
    // One record each for the disable, the purge, the enable and the second purge. The refused
    // sample added nothing.
    EXPECT_EQ(buffer.total_record_count(), 4U);
}

// The purge record alone fills a buffer of one, so the stop applies at once and the record reads
// disabled although the log was enabled when the purge began.
TEST(LogLifecycle, PurgeOfAStopWhenFullBufferOfOneDisables) {
    LogRecordBuffer buffer(1);
    bool enable = true;
    ASSERT_TRUE(LogLifecycle(buffer, enable, true, &clock_at_friday).purge());
    EXPECT_FALSE(enable);
    ASSERT_EQ(buffer.record_count(), 1U);
    EXPECT_EQ(buffer.records().front(), status(true, true));
}

TEST(LogLifecycle, NoUsableClockRefusesAndChangesNothing) {
    const FixedClock silent{std::nullopt};
    ClockFrame wrong_weekday = friday;
    // The date is a Friday, day 5, so day 4 contradicts it and the reading is no real instant.
    wrong_weekday.day_of_week = 4;
    const FixedClock invalid{wrong_weekday};
    const std::vector<std::pair<std::string, const ClockReader*>> clocks = {
        {"unbound", nullptr}, {"no reading", &silent}, {"not a real instant", &invalid}};

    for (const auto& [name, clock] : clocks) {
        // A stop-when-full log with its last slot for the status record.
        LogRecordBuffer buffer(3, 7);
        buffer.insert_counted(sample(1));
        buffer.insert_counted(sample(2));
        bool enable = true;
        // A full copy taken before the calls, so a partial change, such as a buffer emptied before
        // the clock was read, would show up.
        const LogRecordBuffer before = buffer;
        LogLifecycle log(buffer, enable, true, clock);

        EXPECT_TRUE(fails_with(log.write_enable(false), operational_problem())) << name;
        EXPECT_TRUE(fails_with(log.purge(), operational_problem())) << name;
        // With one slot left this add would have to write the stop record, which needs a stamp.
        EXPECT_TRUE(fails_with(log.try_add_ordinary(sample(3)), operational_problem())) << name;
        EXPECT_TRUE(enable) << name;
        EXPECT_EQ(buffer, before) << name;

        bool stop_when_full = false;
        std::uint32_t interval = 0;
        LogRecordBuffer full(1);
        full.insert_counted(sample(1));
        const LogRecordBuffer full_before = full;
        // Setting the flag on a full buffer disables the log and writes a status record, so it
        // needs the clock as well. Without one, the flag must stay clear too.
        EXPECT_TRUE(fails_with(*write_log_property(P::STOP_WHEN_FULL, V::Boolean{true},
                                                   {full, enable, stop_when_full, interval, clock}),
                               operational_problem()))
            << name;
        EXPECT_FALSE(stop_when_full) << name;
        EXPECT_EQ(full, full_before) << name;
    }
}

// Holds the state that property writes act on. Writes go straight into these fields, and a
// capacity of two makes the buffer full after two records.
struct LogObjectState {
    LogRecordBuffer buffer{2};
    bool enable = true;
    bool stop_when_full = false;
    std::uint32_t log_interval = 0;

    // An empty optional means the property is not one this function handles. Otherwise the inner
    // result tells whether the write was accepted.
    std::optional<Result<void>> write(PropertyIdentifier property, const V& value) {
        return write_log_property(property, value, {buffer, enable, stop_when_full, log_interval, &clock_at_friday});
    }
};

TEST(LogPropertyWrites, RefusedValues) {
    struct Case {
        PropertyIdentifier property;
        V value;
        Error error;
    };
    const Error wrong_type = property(ErrorCode::INVALID_DATA_TYPE);
    // The record count accepts nothing but an unsigned zero. Any other count is reported as a
    // wrong type, while an interval too large for 32 bits is reported as out of range.
    const std::vector<Case> cases = {
        {P::LOG_ENABLE, V::Unsigned{1}, wrong_type},
        {P::LOG_INTERVAL, V::Signed{5}, wrong_type},
        {P::LOG_INTERVAL, V::Unsigned{0x1'0000'0000}, property(ErrorCode::VALUE_OUT_OF_RANGE)},
        {P::RECORD_COUNT, V::Unsigned{5}, wrong_type},
        {P::RECORD_COUNT, V::Enumerated{0}, wrong_type},
        {P::STOP_WHEN_FULL, V::Enumerated{1}, wrong_type},
    };
    for (const auto& c : cases) {
        LogObjectState log;
        log.buffer.insert_counted(sample(1));
        const LogRecordBuffer before = log.buffer;
        auto written = log.write(c.property, c.value);
        ASSERT_TRUE(written.has_value()) << to_debug(c.value);
        EXPECT_TRUE(fails_with(*written, c.error)) << to_debug(c.value);
        EXPECT_EQ(log.buffer, before);
        EXPECT_TRUE(log.enable);
        EXPECT_FALSE(log.stop_when_full);
        EXPECT_EQ(log.log_interval, 0U);
    }
    LogObjectState log;
    // These two are left for other code to handle, which is different from refusing them.
    EXPECT_FALSE(log.write(P::BUFFER_SIZE, V::Unsigned{5}).has_value());
    EXPECT_FALSE(log.write(P::DESCRIPTION, V::CharacterString{"x"}).has_value());
}

TEST(LogPropertyWrites, AcceptedValues) {
    LogObjectState log;
    EXPECT_TRUE(*log.write(P::LOG_INTERVAL, V::Unsigned{max_count}));
    EXPECT_EQ(log.log_interval, max_count);

    ASSERT_TRUE(*log.write(P::LOG_ENABLE, V::Boolean{false}));
    EXPECT_FALSE(log.enable);
    EXPECT_EQ(log.buffer.records().back(), status(true));

    // Writing zero is a purge, so one record remains rather than none.
    ASSERT_TRUE(*log.write(P::RECORD_COUNT, V::Unsigned{0}));
    EXPECT_EQ(log.buffer.record_count(), 1U);
    EXPECT_EQ(log.buffer.records().back(), status(true, true));

    // Stop_When_Full with room is only a flag; cleared the same way.
    ASSERT_TRUE(*log.write(P::STOP_WHEN_FULL, V::Boolean{true}));
    EXPECT_TRUE(log.stop_when_full);
    ASSERT_TRUE(*log.write(P::STOP_WHEN_FULL, V::Boolean{false}));
    EXPECT_FALSE(log.stop_when_full);
    // Still the disable and the purge, so neither write of the flag left a record.
    EXPECT_EQ(log.buffer.total_record_count(), 2U);

    // On a full buffer it disables the log and the status record replaces
    // the oldest.
    ASSERT_TRUE(*log.write(P::LOG_ENABLE, V::Boolean{true}));
    EXPECT_EQ(log.buffer.record_count(), 2U);
    // Has to be a copy taken now: the next write shifts the ring, and this record moves from the
    // back to the front.
    const R newest = log.buffer.records().back();
    ASSERT_TRUE(*log.write(P::STOP_WHEN_FULL, V::Boolean{true}));
    EXPECT_TRUE(log.stop_when_full);
    EXPECT_FALSE(log.enable);
    ASSERT_EQ(log.buffer.record_count(), 2U);
    EXPECT_EQ(log.buffer.records().front(), newest);
    EXPECT_EQ(log.buffer.records().back(), status(true));
    EXPECT_EQ(log.buffer.total_record_count(), 4U);
}

TEST(LogLifecycleSnapshot, RestoresBufferAndFlags) {
    // A snapshot is wanted just for writes that can alter the buffer or the two flags. A value of
    // the wrong type, a non-zero count and the interval call for none.
    EXPECT_TRUE(captures_log_lifecycle_snapshot(P::LOG_ENABLE, V::Boolean{true}));
    EXPECT_TRUE(captures_log_lifecycle_snapshot(P::STOP_WHEN_FULL, V::Boolean{false}));
    EXPECT_TRUE(captures_log_lifecycle_snapshot(P::RECORD_COUNT, V::Unsigned{0}));
    EXPECT_FALSE(captures_log_lifecycle_snapshot(P::RECORD_COUNT, V::Unsigned{1}));
    EXPECT_FALSE(captures_log_lifecycle_snapshot(P::LOG_ENABLE, V::Unsigned{1}));
    EXPECT_FALSE(captures_log_lifecycle_snapshot(P::LOG_INTERVAL, V::Unsigned{0}));

    LogObjectState log;
    // Seeded at the maximum so that one insertion wraps the total to 1. Restoring must bring back
    // that total, not merely the record.
    log.buffer = LogRecordBuffer(2, max_count);
    log.buffer.insert_counted(sample(1));
    std::unique_ptr<WritePropertyRollback> token =
        std::make_unique<LogLifecycleSnapshot>(log.buffer, log.enable, log.stop_when_full);
    const LogRecordBuffer before = log.buffer;

    // Together these writes change the stop flag, the buffer and the enable flag, so each saved
    // part has something to undo.
    ASSERT_TRUE(*log.write(P::STOP_WHEN_FULL, V::Boolean{true}));
    ASSERT_TRUE(*log.write(P::RECORD_COUNT, V::Unsigned{0}));
    ASSERT_TRUE(*log.write(P::LOG_ENABLE, V::Boolean{false}));
    ASSERT_NE(log.buffer, before);

    // The downcast takes over the token and comes back empty for a token of another type, as the
    // last check shows.
    auto snapshot = WritePropertyRollback::downcast<LogLifecycleSnapshot>(std::move(token));
    ASSERT_TRUE(snapshot);
    log.buffer = std::move((*snapshot)->buffer);
    log.enable = (*snapshot)->enable;
    log.stop_when_full = (*snapshot)->stop_when_full;
    EXPECT_EQ(log.buffer, before);
    EXPECT_EQ(log.buffer.total_record_count(), 1U);
    EXPECT_TRUE(log.enable);
    EXPECT_FALSE(log.stop_when_full);

    struct OtherToken final : WritePropertyRollbackOf<OtherToken> {};
    EXPECT_FALSE(WritePropertyRollback::downcast<LogLifecycleSnapshot>(std::make_unique<OtherToken>()));
}

}  // namespace
}  // namespace bacnet::log_buffer_test
