// ReadRange: the selection helpers, and the service served over the loopback
// datalink against small log objects of the test's own.
#include "bacnet/encoding/log_record.hpp"
#include "bacnet/objects/log_buffer.hpp"
#include "bacnet/objects/trend_log.hpp"
#include "handlers/read_range.hpp"
#include "bacnet/services/read_range.hpp"

#include "served_test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bacnet::read_range_test {
namespace {

using namespace server_test;
using P = PropertyIdentifier;
using V = PropertyValue;

constexpr std::uint8_t read_range_choice = ConfirmedServiceChoice::READ_RANGE.value;
constexpr std::int32_t i32_min = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t i32_max = std::numeric_limits<std::int32_t>::max();

// The third flag, MORE_ITEMS, is fixed to false, so every expectation built here says the reply
// was not shortened for size. In the encoded acks below the flags travel as a bit string whose
// first bit is the first item: 0x00 is no flag at all and 0x80 is the first item alone.
ReadRangeResultFlags flags(bool first, bool last) { return {first, last, false}; }

// Years count from 1900, so 124 is 2024, and weekdays run from 1 for Monday to 7 for Sunday.
// Nothing here checks the weekday against the date or keeps a field in range, which lets the
// tables build mismatched and invalid stamps on purpose.
DateTime stamp(std::uint8_t year, std::uint8_t month, std::uint8_t day, std::uint8_t weekday, std::uint8_t hour,
               std::uint8_t minute, std::uint8_t second, std::uint8_t hundredths) {
    return {Date{year, month, day, weekday}, Time{hour, minute, second, hundredths}};
}

// 2024-05-17 (a Friday) 10:00:`second`.00.
DateTime friday_at(std::uint8_t second) { return stamp(124, 5, 17, 5, 10, 0, second, 0); }

// Status flags stay absent, so the encoded record ends after its value. A record that should carry
// them has to have them set afterwards, as the Trend Log setup does for its fourth sample.
BACnetLogRecord unsigned_record(std::uint64_t value, DateTime at) {
    return BACnetLogRecord{at, BACnetLogRecord::Unsigned{value}, std::nullopt};
}

// ---------------------------------------------------------------------------
// Selection helpers

struct SignedCase {
    std::size_t item_count;
    // Whether the reference item was found at all. When false the index in the next field means
    // nothing and the selection must come out empty.
    bool present;
    // Zero-based index of the reference item, unlike the one-based positions a ReadRange request
    // carries.
    std::size_t reference;
    std::int32_t count;
    // Start and end form a half-open, zero-based interval, so {7, 10} names the last three of ten
    // items and {0, 0} is the empty selection.
    std::size_t start;
    std::size_t end;
    ReadRangeResultFlags flags;
};

// A positive count takes the reference and the items after it, up to the end of the list: r=7 with
// count 5 would reach 12 and is cut to [7, 10). A negative count ends at the reference: r=4 with
// count -4 starts at 4 - 4 + 1 = 1 and gives [1, 5), while r=2 with count -5 would start at -2 and
// is cut to 0. The first flag goes with a start of 0, the last flag with an end equal to the item
// count.
TEST(ReadRangeSelect, SignedRangeTable) {
    const SignedCase cases[] = {
        {10, true, 2, 4, 2, 6, flags(false, false)},
        {10, true, 7, 5, 7, 10, flags(false, true)},
        {10, true, 2, -5, 0, 3, flags(true, false)},
        {10, true, 0, 10, 0, 10, flags(true, true)},
        {10, true, 9, -1, 9, 10, flags(false, true)},
        {10, true, 4, -5, 0, 5, flags(true, false)},
        {10, true, 4, -4, 1, 5, flags(false, false)},
        // Counts at the ends of their range neither overflow nor wrap.
        {10, true, 5, i32_max, 5, 10, flags(false, true)},
        {10, true, 5, i32_min, 0, 6, flags(true, false)},
        {10, true, 9, -32768, 0, 10, flags(true, true)},
        // Nothing selected: all flags clear, also where the count was cut.
        {10, false, 0, 3, 0, 0, flags(false, false)},
        {10, true, 10, -1, 0, 0, flags(false, false)},
        {10, true, 3, 0, 0, 0, flags(false, false)},
        {0, true, 0, 1, 0, 0, flags(false, false)},
    };
    for (const SignedCase& c : cases) {
        SCOPED_TRACE(fmt::format("N={} present={} r={} count={}", c.item_count, c.present, c.reference, c.count));
        const ReadRangeSelection selection = select_signed_range(c.item_count, c.present, c.reference, c.count);
        // The selection by position never yields a first sequence number, hence the empty optional
        // in every row.
        EXPECT_EQ(selection, (ReadRangeSelection{c.start, c.end, c.flags, std::nullopt}));
    }
}

// Five records across a year, month and sub-second boundary, numbered 100
// to 104; the order of the fields decides every comparison here.
std::vector<LogRecordIdentity> dated_identities() {
    // Each neighbouring pair differs in a way that catches a wrong comparison. Comparing days
    // before years would put 31 December 2023 after 1 January 2024, and leaving out the hundredths
    // would make records 101 and 102 equal. The list runs oldest first, as the time selection
    // expects.
    return {
        {100, stamp(123, 12, 31, 7, 23, 59, 59, 99)}, {101, stamp(124, 1, 1, 1, 0, 0, 0, 0)},
        {102, stamp(124, 1, 1, 1, 0, 0, 0, 50)},      {103, stamp(124, 2, 1, 4, 0, 0, 0, 0)},
        {104, stamp(124, 2, 1, 4, 12, 0, 0, 0)},
    };
}

struct TimeCase {
    std::string name;
    DateTime reference;
    std::int32_t count;
    // Holds the half-open interval, the flags and the sequence number of the oldest record
    // selected, which is the lowest index also when the count is negative.
    ReadRangeSelection expected;
};

// The reference time itself is excluded in both directions. Equal to the third record, count 2
// takes indexes 3 and 4 and starts at number 103, while count -2 takes indexes 0 and 1 and starts
// at 100. A negative count picks the nearest earlier records: from 15 January, count -1 gives
// index 2 alone, not the oldest record. Where nothing lies on the wanted side the result is the
// empty selection, not an error.
TEST(ReadRangeSelect, TimeRangeTable) {
    const ReadRangeSelection none{};
    const TimeCase cases[] = {
        {"equal to the third, forwards", stamp(124, 1, 1, 1, 0, 0, 0, 50), 2, {3, 5, flags(false, true), 103}},
        {"equal to the third, backwards", stamp(124, 1, 1, 1, 0, 0, 0, 50), -2, {0, 2, flags(true, false), 100}},
        // The weekday takes no part: this reference equals the second record.
        {"weekday ignored", stamp(124, 1, 1, 6, 0, 0, 0, 0), 1, {2, 3, flags(false, false), 102}},
        {"between records, backwards", stamp(124, 1, 15, 1, 0, 0, 0, 0), -1, {2, 3, flags(false, false), 102}},
        {"before all, whole log", stamp(100, 1, 1, 1, 0, 0, 0, 0), 100, {0, 5, flags(true, true), 100}},
        {"after all, backwards", stamp(125, 1, 1, 3, 0, 0, 0, 0), i32_min, {0, 5, flags(true, true), 100}},
        {"before all, backwards", stamp(123, 12, 31, 7, 23, 59, 59, 98), -3, none},
        {"equal to the last, forwards", stamp(124, 2, 1, 4, 12, 0, 0, 0), 1, none},
        {"count zero", stamp(100, 1, 1, 1, 0, 0, 0, 0), 0, none},
    };
    // The helper takes an optional because a log may offer no identities at all, a case the
    // refusal test covers. Here the five identities match the item count of 5 passed below.
    const auto identities = std::optional(dated_identities());
    for (const TimeCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto selection = select_time_range(5, identities, c.reference, c.count);
        ASSERT_TRUE(selection) << selection.error().message();
        EXPECT_EQ(*selection, c.expected);
    }
}

// Before anything is selected, the identities must exist and match the item count, and the
// reference and all records must hold full, valid times. One failing condition refuses the whole
// selection with the same error, rather than skipping the record concerned.
TEST(ReadRangeSelect, TimeRangeRefusesWhatHasNoComparableTime) {
    const Error not_timestamped =
        Error::protocol(ErrorClass::PROPERTY, ErrorCode::LIST_ITEM_NOT_TIMESTAMPED);
    // This reference is valid and later than all five dated records, so the rows that use it can
    // only fail because of the identities.
    const DateTime good = friday_at(0);
    auto unstamped_record = dated_identities();
    // Spoils a single record in the middle of the list; the other four stay comparable, yet the
    // selection is refused as a whole.
    unstamped_record[3].timestamp.time.hour = Time::unspecified;
    auto bad_day_record = dated_identities();
    // Day 0 is neither a real day nor the unspecified marker, so this row covers the range check
    // on a record as distinct from the check for missing fields.
    bad_day_record[0].timestamp.date.day = 0;

    struct Refusal {
        std::string name;
        std::size_t item_count;
        std::optional<std::vector<LogRecordIdentity>> identities;
        DateTime reference;
    };
    // The weekday is ignored when times are ordered, but a reference that leaves it unspecified is
    // refused all the same. The rows with month 13, second 60 and hundredths 100 sit just past the
    // highest valid value of their fields.
    const Refusal cases[] = {
        {"no identities", 5, std::nullopt, good},
        {"one identity short", 6, dated_identities(), good},
        {"reference year unspecified", 5, dated_identities(), stamp(255, 5, 17, 5, 10, 0, 0, 0)},
        {"reference weekday unspecified", 5, dated_identities(), stamp(124, 5, 17, 255, 10, 0, 0, 0)},
        {"reference month 13", 5, dated_identities(), stamp(124, 13, 17, 5, 10, 0, 0, 0)},
        {"reference hundredths 100", 5, dated_identities(), stamp(124, 5, 17, 5, 10, 0, 0, 100)},
        {"reference second 60", 5, dated_identities(), stamp(124, 5, 17, 5, 10, 0, 60, 0)},
        {"record hour unspecified", 5, unstamped_record, good},
        {"record day 0", 5, bad_day_record, good},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        // Also with a count of 0, which would select nothing anyway.
        for (std::int32_t count : {1, 0}) {
            // With a count of 0 the error must still appear, so the checks have to come before any
            // early return for an empty selection.
            auto selection = select_time_range(c.item_count, c.identities, c.reference, count);
            ASSERT_FALSE(selection);
            EXPECT_EQ(selection.error(), not_timestamped);
        }
    }
}

// ---------------------------------------------------------------------------
// Served

// A log object as the handler sees one: Log_Buffer from a record buffer, a
// plain list and a text that is no list; without the identities of its
// records.
class UnnumberedLog : public BACnetObject {
public:
    // Without numbers the plain list property is served as an empty list. The buffer and the
    // numbers are moved in, so each log owns its own copy.
    UnnumberedLog(std::uint32_t instance, LogRecordBuffer buffer, std::vector<std::uint8_t> numbers = {})
        : instance_(instance), buffer_(std::move(buffer)), numbers_(std::move(numbers)) {}

    ObjectIdentifier object_identifier() const override { return {ObjectType::TREND_LOG, instance_}; }
    std::string object_name() const override { return fmt::format("Log-{}", instance_); }
    // The array index is ignored here, so the object itself never refuses one. The refusal of an
    // index on Log_Buffer, expected in the refusals table, therefore has to come from the handler.
    Result<PropertyValue> read_property(PropertyIdentifier property, ArrayIndex index) const override {
        (void)index;
        if (property == P::OBJECT_IDENTIFIER) return V{object_identifier()};
        if (property == P::OBJECT_NAME) return V{V::CharacterString{object_name()}};
        if (property == P::OBJECT_TYPE) return V{V::Enumerated{ObjectType::TREND_LOG.value}};
        if (property == P::DESCRIPTION) return V{V::CharacterString{"not a list"}};
        if (property == P::LOG_BUFFER) return buffer_.project(LogProjectionMode::TrendLog);
        // This property serves as the plain list: simple Unsigned items without numbers or times.
        // Selections by position work on it, while those by sequence number or time must be
        // refused.
        if (property == P::ACTIVE_COV_SUBSCRIPTIONS) {
            V::List list;
            for (std::uint8_t number : numbers_) list.items.emplace_back(V::Unsigned{number});
            return V{std::move(list)};
        }
        // Anything not matched above ends here; the refusals table reaches it with Present_Value.
        return fail(property_error(ErrorCode::UNKNOWN_PROPERTY));
    }
    Result<void> write_property(PropertyIdentifier, ArrayIndex, PropertyValue, Priority) override {
        return fail(property_error(ErrorCode::WRITE_ACCESS_DENIED));
    }
    std::vector<PropertyIdentifier> property_list() const override {
        return {P::OBJECT_IDENTIFIER, P::OBJECT_NAME,       P::OBJECT_TYPE,
                P::DESCRIPTION,       P::LOG_BUFFER, P::ACTIVE_COV_SUBSCRIPTIONS};
    }

protected:
    // Lets the derived log take its identities from the very buffer that Log_Buffer is projected
    // from, so that both have the same length and order.
    const LogRecordBuffer& buffer() const noexcept { return buffer_; }

private:
    std::uint32_t instance_;
    LogRecordBuffer buffer_;
    std::vector<std::uint8_t> numbers_;
};

// The same with the identities of its records, or one too few of them.
class TestLog final : public UnnumberedLog, public LogRecords {
public:
    TestLog(std::uint32_t instance, LogRecordBuffer buffer, std::vector<std::uint8_t> numbers = {},
            bool one_short = false)
        : UnnumberedLog(instance, std::move(buffer), std::move(numbers)), one_short_(one_short) {}

    // The identities must line up one to one with the projected records. Dropping the newest one
    // breaks that for the short log, while the identities that remain are still correct. The drop
    // needs a non-empty buffer, and the log that asks for it holds ten records.
    std::vector<LogRecordIdentity> log_record_identities() const override {
        auto identities = buffer().identities();
        if (one_short_) identities.pop_back();
        return identities;
    }

private:
    bool one_short_;
};

// The instance numbers here must agree with those given to the logs in database_with_logs, since
// requests find the objects by these identifiers.
const ObjectIdentifier ten_log{ObjectType::TREND_LOG, 1};         // records 1..10, numbers 1..10
const ObjectIdentifier wrapped_log{ObjectType::TREND_LOG, 2};     // sequence numbers 4294967294..3
const ObjectIdentifier unnumbered_log{ObjectType::TREND_LOG, 3};  // no identities
const ObjectIdentifier short_log{ObjectType::TREND_LOG, 4};       // one identity short
const ObjectIdentifier unstamped_log{ObjectType::TREND_LOG, 5};   // a record without a time
const ObjectIdentifier empty_log{ObjectType::TREND_LOG, 6};       // nothing at all
const ObjectIdentifier trend_log{ObjectType::TREND_LOG, 7};       // a real Trend Log

// Record k of the ten-record log holds k and was taken at second k.
std::vector<BACnetLogRecord> ten_records() {
    std::vector<BACnetLogRecord> records;
    // Value, second and sequence number all equal k, so a wrong selection shows up in the item
    // octets as well as in the number returned. Record 8, for example, holds 8 and was taken at
    // 10:00:08.
    for (std::uint8_t k = 1; k <= 10; ++k) records.push_back(unsigned_record(k, friday_at(k)));
    return records;
}

// Five records taken while Total_Record_Count went past 4294967295.
std::vector<BACnetLogRecord> wrapped_records() {
    std::vector<BACnetLogRecord> records;
    // The values 50 to 54 and the seconds 20 to 24 differ from the sequence numbers, so a lookup
    // that used a value or a position instead of the number would fail.
    for (std::uint8_t k = 0; k < 5; ++k) records.push_back(unsigned_record(50 + k, friday_at(20 + k)));
    return records;
}

// The total is the record count before the first insertion, and each counted insertion moves it
// on. Starting from 4294967293, the first record gets 4294967294, the second 4294967295 and the
// third 1, as 0 is passed over.
LogRecordBuffer filled(std::uint32_t size, std::uint32_t total, const std::vector<BACnetLogRecord>& records) {
    LogRecordBuffer buffer(size, total);
    for (const auto& record : records) buffer.insert_counted(record);
    return buffer;
}

// Builds one log for each situation the served tests need and adds them all to the device
// database. The checks are EXPECT rather than ASSERT because an ASSERT needs a function that
// returns void.
ObjectDatabase database_with_logs() {
    ObjectDatabase database = device_database();
    std::vector<std::uint8_t> numbers{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    auto unstamped = ten_records();
    // Only the seventh record loses its year. The refusal test asks for one record after 10:00:00,
    // which would be the first, so it shows that a record outside the wanted range still spoils a
    // selection by time.
    unstamped[6].timestamp.date.year = Date::unspecified;
    EXPECT_TRUE(database.add(std::make_unique<TestLog>(1, filled(10, 0, ten_records()), numbers)));
    EXPECT_TRUE(database.add(std::make_unique<TestLog>(2, filled(10, 4294967293u, wrapped_records()))));
    EXPECT_TRUE(database.add(std::make_unique<UnnumberedLog>(3, filled(10, 0, ten_records()), numbers)));
    EXPECT_TRUE(database.add(std::make_unique<TestLog>(4, filled(10, 0, ten_records()), numbers, true)));
    EXPECT_TRUE(database.add(std::make_unique<TestLog>(5, filled(10, 0, unstamped))));
    EXPECT_TRUE(database.add(std::make_unique<TestLog>(6, LogRecordBuffer(10))));

    // Buffer size 3 after five samples: records 3 to 5 are kept, the fourth
    // with its status flags (overridden).
    auto trend = TrendLogObject::create(trend_log.instance, "Trend-7", 3);
    EXPECT_TRUE(trend);
    for (std::uint8_t k = 1; k <= 5; ++k) {
        auto record = unsigned_record(k, friday_at(k));
        // The flags are held with the first one in the lowest bit, so 0x02 is the second from the
        // end of the four. Encoded, the bit order is from the top of the octet, and the same flag
        // appears as 0x20 after an unused-bit count of 4.
        if (k == 4) record.status_flags = 0x02;
        trend->add_trend_record(std::move(record));
    }
    EXPECT_TRUE(database.add(std::make_unique<TrendLogObject>(std::move(*trend))));
    return database;
}

// The Log_Buffer items [first, last] (1-based) of `records` as they travel.
Octets log_items(const std::vector<BACnetLogRecord>& records, std::size_t first, std::size_t last) {
    // Both bounds are included and counted from 1. A first of 0 would index before the vector,
    // which is why the tables call this only when something is selected.
    ByteBuffer buffer;
    for (std::size_t k = first; k <= last; ++k) encode_log_record(records[k - 1], buffer);
    return Octets(buffer.span().begin(), buffer.span().end());
}

// The numbers first..last as application Unsigned values.
Octets number_items(std::uint8_t first, std::uint8_t last) {
    Octets out;
    // The tag 0x21 announces an Unsigned of one octet, so 3 becomes 21 03. The last number must
    // stay below 255, because the counter has the same width and could not pass it.
    for (std::uint8_t k = first; k <= last; ++k) out.insert(out.end(), {0x21, k});
    return out;
}

Octets error_pdu(std::uint8_t invoke_id, std::uint8_t error_class, std::uint8_t error_code) {
    // An Error PDU: type, invoke ID, service choice, then class and code as Enumerated values of
    // one octet each. Only codes up to 255 fit this form.
    return {0x50, invoke_id, read_range_choice, 0x91, error_class, 0x91, error_code};
}

class ReadRangeServed : public ServedTest {
protected:
    ReadRangeServed() : ServedTest(database_with_logs()) {}

    // Leaving out the range asks for the whole list, and leaving out the index omits that field
    // from the request.
    static ByteBuffer request(ObjectIdentifier object, PropertyIdentifier property,
                              std::optional<RangeChoice> range, std::optional<std::uint32_t> index = {}) {
        ByteBuffer data;
        EXPECT_TRUE(ReadRangeRequest::encode({object, property, index, range}, data));
        return data;
    }
    // Sends octets exactly as written, for requests whose precise encoding matters and for those
    // that are cut short.
    static ByteBuffer raw(const Octets& octets) {
        ByteBuffer data;
        data.append(octets);
        return data;
    }
    // Takes a fresh invoke ID for each request and returns nothing when there was no ComplexACK or
    // it did not decode. Callers therefore assert the result before they look into it.
    std::optional<ReadRangeAck> read_range(const ByteBuffer& data) {
        auto ack = complex_ack(next_invoke_id++, read_range_choice, data);
        if (!ack) return std::nullopt;
        auto decoded = ReadRangeAck::decode(*ack);
        EXPECT_TRUE(decoded) << decoded.error().message();
        if (!decoded) return std::nullopt;
        return *decoded;
    }

    std::uint8_t next_invoke_id = 1;
};

TEST_F(ReadRangeServed, ExactOctetsByPositionByTimeAndWholeEmptyList) {
    // Items 3 to 6 of a ten-item list: no flag set, no sequence number.
    const Octets by_position{0x0C, 0x05, 0x00, 0x00, 0x01, 0x19, 0x98, 0x3E, 0x21, 0x03, 0x31, 0x04, 0x3F};
    // In the request, 3E to 3F encloses the choice by position with reference 3 and count 4. The
    // reply carries the flags (3A 05 00), the item count (49 04) and, between 5E and 5F, the items
    // 3 to 6. No field with tag 6 follows, as that is where a first sequence number would stand.
    EXPECT_EQ(complex_ack(1, read_range_choice, raw(by_position)),
              (Octets{0x0C, 0x05, 0x00, 0x00, 0x01, 0x19, 0x98, 0x3A, 0x05, 0x00, 0x49, 0x04, 0x5E, 0x21, 0x03,
                      0x21, 0x04, 0x21, 0x05, 0x21, 0x06, 0x5F}));

    // Two records after the third's time stamp: the fourth and fifth, with
    // the fourth's sequence number.
    const Octets by_time{0x0C, 0x05, 0x00, 0x00, 0x01, 0x19, 0x83, 0x7E, 0xA4, 0x7C, 0x05, 0x11, 0x05,
                         0xB4, 0x0A, 0x00, 0x03, 0x00, 0x31, 0x02, 0x7F};
    // The choice by time, 7E to 7F, gives the date 7C 05 11 05 and the time 0A 00 03 00, which is
    // 10:00:03.00, with count 2. Each record encloses its stamp in 0E to 0F and its value in 1E to
    // 1F, and the closing 69 04 is the sequence number of the first one returned.
    EXPECT_EQ(complex_ack(2, read_range_choice, raw(by_time)),
              (Octets{0x0C, 0x05, 0x00, 0x00, 0x01, 0x19, 0x83, 0x3A, 0x05, 0x00, 0x49, 0x02, 0x5E,
                      0x0E, 0xA4, 0x7C, 0x05, 0x11, 0x05, 0xB4, 0x0A, 0x00, 0x04, 0x00, 0x0F, 0x1E, 0x49, 0x04, 0x1F,
                      0x0E, 0xA4, 0x7C, 0x05, 0x11, 0x05, 0xB4, 0x0A, 0x00, 0x05, 0x00, 0x0F, 0x1E, 0x49, 0x05, 0x1F,
                      0x5F, 0x69, 0x04}));

    // No range on an empty Log_Buffer: no items and no flags.
    const Octets whole{0x0C, 0x05, 0x00, 0x00, 0x06, 0x19, 0x83};
    // The item data is still present as an empty pair, 5E 5F, after an item count of 0. A list
    // without items sets neither the first nor the last flag.
    EXPECT_EQ(complex_ack(3, read_range_choice, raw(whole)),
              (Octets{0x0C, 0x05, 0x00, 0x00, 0x06, 0x19, 0x83, 0x3A, 0x05, 0x00, 0x49, 0x00, 0x5E, 0x5F}));
}

struct PositionCase {
    PropertyIdentifier property;
    std::uint32_t reference;
    // Counts travel in 16 bits here, so the extreme rows use -32768 and 32767, whereas the
    // selection helpers take 32-bit counts.
    std::int16_t count;
    std::size_t first;  // 1-based; 0 when nothing is selected
    std::size_t last;
    ReadRangeResultFlags flags;
};

// Positions in a request start at 1, so reference 3 with count -5 covers items 1 to 3. A reference
// of 0 or one past the tenth item is answered with an empty acknowledgement instead of an error,
// up to the largest 32-bit value.
TEST_F(ReadRangeServed, ByPositionTable) {
    const auto list = P::ACTIVE_COV_SUBSCRIPTIONS;
    const PositionCase cases[] = {
        {list, 3, 4, 3, 6, flags(false, false)},
        {list, 8, 5, 8, 10, flags(false, true)},  // cut by the end: still no MORE_ITEMS
        {list, 3, -5, 1, 3, flags(true, false)},
        {list, 1, 10, 1, 10, flags(true, true)},
        {list, 10, -1, 10, 10, flags(false, true)},
        {list, 5, -32768, 1, 5, flags(true, false)},
        {list, 5, 32767, 5, 10, flags(false, true)},
        {list, 0, 5, 0, 0, flags(false, false)},
        {list, 11, -1, 0, 0, flags(false, false)},
        {list, 4294967295u, -1, 0, 0, flags(false, false)},
        // On Log_Buffer too a selection by position carries no sequence number.
        {P::LOG_BUFFER, 9, 2, 9, 10, flags(false, true)},
    };
    const auto records = ten_records();
    for (const PositionCase& c : cases) {
        SCOPED_TRACE(fmt::format("property {} reference {} count {}", c.property.value, c.reference, c.count));
        auto ack = read_range(request(ten_log, c.property, RangeByPosition{c.reference, c.count}));
        ASSERT_TRUE(ack);
        // Starts as the reply for an empty selection; count and items are filled in only when the
        // row selects something.
        ReadRangeAck expected{ten_log, c.property, std::nullopt, c.flags, 0, {}, std::nullopt};
        if (c.first != 0) {
            // Both bounds are included, so items 8 to 10 make 10 - 8 + 1 = 3.
            expected.item_count = static_cast<std::uint32_t>(c.last - c.first + 1);
            expected.item_data = c.property == P::LOG_BUFFER
                                     ? log_items(records, c.first, c.last)
                                     : number_items(static_cast<std::uint8_t>(c.first),
                                                    static_cast<std::uint8_t>(c.last));
        }
        EXPECT_EQ(*ack, expected);
    }
}

struct SequenceCase {
    std::uint32_t reference;
    std::int16_t count;
    std::size_t first;  // 1-based; 0 when nothing is selected
    std::size_t last;
    ReadRangeResultFlags flags;
    std::optional<std::uint32_t> first_sequence_number;
};

// The reference is looked up among the numbers the records carry, and the count then moves by
// position. Number 1 is the third record, so count -3 covers records 1 to 3 and the reply starts
// at 4294967294. Comparing the numbers by size would put 1 before 4294967295 and break the
// selection.
TEST_F(ReadRangeServed, BySequenceNumberAcrossTheWrapOfTheRecordCount) {
    // The five records carry 4294967294, 4294967295, 1, 2 and 3.
    const SequenceCase cases[] = {
        {4294967295u, 3, 2, 4, flags(false, false), 4294967295u},
        {1, -3, 1, 3, flags(true, false), 4294967294u},
        {3, 5, 5, 5, flags(false, true), 3},
        {4294967294u, -1, 1, 1, flags(true, false), 4294967294u},
        {2, 32767, 4, 5, flags(false, true), 2},
        {2, -32768, 1, 4, flags(true, false), 4294967294u},
        {4, 1, 0, 0, flags(false, false), std::nullopt},  // not carried by any record
        {0, 1, 0, 0, flags(false, false), std::nullopt},  // never used after the wrap
    };
    const auto records = wrapped_records();
    for (const SequenceCase& c : cases) {
        SCOPED_TRACE(fmt::format("reference {} count {}", c.reference, c.count));
        auto ack = read_range(request(wrapped_log, P::LOG_BUFFER, RangeBySequenceNumber{c.reference, c.count}));
        ASSERT_TRUE(ack);
        // The expected first sequence number comes straight from the row. It is absent when
        // nothing is selected, so an empty reply must not name one.
        ReadRangeAck expected{wrapped_log, P::LOG_BUFFER, std::nullopt, c.flags, 0, {}, c.first_sequence_number};
        if (c.first != 0) {
            expected.item_count = static_cast<std::uint32_t>(c.last - c.first + 1);
            expected.item_data = log_items(records, c.first, c.last);
        }
        EXPECT_EQ(*ack, expected);
    }
}

TEST_F(ReadRangeServed, ByTimeAndNoRangeOnTheLogBuffer) {
    const auto records = ten_records();
    struct TimeRow {
        // An empty optional sends no range, and the last row then expects all ten items with both
        // flags but no sequence number, although the records of this log are numbered.
        std::optional<RangeChoice> range;
        std::size_t first;
        std::size_t last;
        ReadRangeResultFlags flags;
        std::optional<std::uint32_t> first_sequence_number;
    };
    // After 10:00:08 only records 9 and 10 remain, so a count of 5 is cut to two and the last flag
    // is set. Count -3 from the same time gives records 5 to 7, the nearest earlier ones.
    // References before the first or after the last record produce an empty reply without an
    // error.
    const TimeRow rows[] = {
        {RangeByTime{friday_at(8).date, friday_at(8).time, 5}, 9, 10, flags(false, true), 9},
        {RangeByTime{friday_at(8).date, friday_at(8).time, -3}, 5, 7, flags(false, false), 5},
        {RangeByTime{friday_at(0).date, friday_at(0).time, -3}, 0, 0, flags(false, false), std::nullopt},
        {RangeByTime{friday_at(59).date, friday_at(59).time, 1}, 0, 0, flags(false, false), std::nullopt},
        {std::nullopt, 1, 10, flags(true, true), std::nullopt},
    };
    for (const TimeRow& row : rows) {
        SCOPED_TRACE(fmt::format("rows {}..{}", row.first, row.last));
        auto ack = read_range(request(ten_log, P::LOG_BUFFER, row.range));
        ASSERT_TRUE(ack);
        ReadRangeAck expected{ten_log, P::LOG_BUFFER, std::nullopt, row.flags, 0, {}, row.first_sequence_number};
        if (row.first != 0) {
            expected.item_count = static_cast<std::uint32_t>(row.last - row.first + 1);
            expected.item_data = log_items(records, row.first, row.last);
        }
        EXPECT_EQ(*ack, expected);
    }
}

TEST_F(ReadRangeServed, RefusalsTable) {
    constexpr std::uint8_t property = ErrorClass::PROPERTY.value;
    constexpr std::uint8_t object = ErrorClass::OBJECT.value;
    constexpr std::uint8_t services = ErrorClass::SERVICES.value;
    // This reference exists in the logs that hold ten records, and the one identity missing from
    // the short log is the tenth. The refusals therefore concern the list as a whole and not the
    // record asked for.
    const RangeChoice by_seq = RangeBySequenceNumber{1, 1};
    const RangeChoice by_time = RangeByTime{friday_at(0).date, friday_at(0).time, 1};
    struct Refusal {
        std::string name;
        ByteBuffer data;
        std::uint8_t error_class;
        std::uint16_t error_code;
    };
    // The class tells the kinds of refusal apart: OBJECT for a missing object, PROPERTY for a
    // property that cannot be read or selected from as asked, SERVICES for a property that is no
    // list and for octets that do not decode. In the last row the tag 0x0C announces four octets
    // and only two follow.
    Refusal cases[] = {
        {"unknown object", request({ObjectType::TREND_LOG, 99}, P::LOG_BUFFER, std::nullopt), object,
         ErrorCode::UNKNOWN_OBJECT.value},
        {"index on a property that is no array", request(ten_log, P::LOG_BUFFER, std::nullopt, 1), property,
         ErrorCode::PROPERTY_IS_NOT_AN_ARRAY.value},
        {"unknown property", request(ten_log, P::PRESENT_VALUE, std::nullopt), property,
         ErrorCode::UNKNOWN_PROPERTY.value},
        {"property that is no list", request(ten_log, P::DESCRIPTION, RangeByPosition{1, 1}), services,
         ErrorCode::PROPERTY_IS_NOT_A_LIST.value},
        {"by sequence number off Log_Buffer", request(ten_log, P::ACTIVE_COV_SUBSCRIPTIONS, by_seq), property,
         ErrorCode::LIST_ITEM_NOT_NUMBERED.value},
        {"by sequence number without identities", request(unnumbered_log, P::LOG_BUFFER, by_seq), property,
         ErrorCode::LIST_ITEM_NOT_NUMBERED.value},
        {"by sequence number, one identity short", request(short_log, P::LOG_BUFFER, by_seq), property,
         ErrorCode::LIST_ITEM_NOT_NUMBERED.value},
        {"by time off Log_Buffer", request(ten_log, P::ACTIVE_COV_SUBSCRIPTIONS, by_time), property,
         ErrorCode::LIST_ITEM_NOT_TIMESTAMPED.value},
        {"by time without identities", request(unnumbered_log, P::LOG_BUFFER, by_time), property,
         ErrorCode::LIST_ITEM_NOT_TIMESTAMPED.value},
        {"by time, one identity short", request(short_log, P::LOG_BUFFER, by_time), property,
         ErrorCode::LIST_ITEM_NOT_TIMESTAMPED.value},
        {"by time over a record without a year", request(unstamped_log, P::LOG_BUFFER, by_time), property,
         ErrorCode::LIST_ITEM_NOT_TIMESTAMPED.value},
        // A reference that names no instant is the list's refusal, not a
        // request that fails to decode.
        {"by time, reference year unspecified",
         raw({0x0C, 0x05, 0x00, 0x00, 0x01, 0x19, 0x83, 0x7E, 0xA4, 0xFF, 0x05, 0x11, 0x05, 0xB4, 0x0A, 0x00, 0x03,
              0x00, 0x31, 0x02, 0x7F}),
         property, ErrorCode::LIST_ITEM_NOT_TIMESTAMPED.value},
        {"by time, reference hour unspecified, off Log_Buffer",
         request(ten_log, P::ACTIVE_COV_SUBSCRIPTIONS,
                 RangeByTime{friday_at(0).date, Time{255, 0, 0, 0}, 1}),
         property, ErrorCode::LIST_ITEM_NOT_TIMESTAMPED.value},
        {"request that does not decode", raw({0x0C, 0x05, 0x00}), services, ErrorCode::OTHER.value},
    };
    for (Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        // The number is taken once because the request and the expected error must both carry it.
        const std::uint8_t invoke_id = next_invoke_id++;
        EXPECT_EQ(fixture.exchange(confirmed(invoke_id, read_range_choice, c.data)),
                  error_pdu(invoke_id, c.error_class, static_cast<std::uint8_t>(c.error_code)));
    }
}

TEST_F(ReadRangeServed, ReplyLongerThanTheRequesterTakesIsAborted) {
    // Max APDU 50 octets accepted: the ten records do not fit, two do.
    const ByteBuffer whole = request(ten_log, P::LOG_BUFFER, std::nullopt);
    const Octets small_header{0x00, 0x00, 0x21, read_range_choice};
    // The header's second octet, 0x00, accepts 50 octets at most, and the first accepts no
    // segmented reply. Ten records of 16 octets each cannot be sent that way, so the server
    // answers with an Abort (0x71) for invoke ID 0x21 with reason 4, segmentation not supported.
    EXPECT_EQ(fixture.exchange(concat({small_header, Octets(whole.span().begin(), whole.span().end())})),
              (Octets{0x71, 0x21, 0x04}));

    const ByteBuffer two = request(ten_log, P::LOG_BUFFER, RangeByPosition{1, 2});
    auto reply = fixture.exchange(
        concat({{0x00, 0x00, 0x22, read_range_choice}, Octets(two.span().begin(), two.span().end())}));
    ASSERT_TRUE(reply);
    // Two records take 32 octets, the fields around them 14 and the PDU header 3, which makes 49.
    // The selection is by position on purpose: a first sequence number would add two octets and
    // pass the limit.
    EXPECT_LE(reply->size(), 50u);
    EXPECT_EQ((Octets(reply->begin(), reply->begin() + 3)), (Octets{0x30, 0x22, read_range_choice}));
}

TEST_F(ReadRangeServed, TrendLogBufferBySequenceNumber) {
    // Two records up to sequence number 4: the oldest kept (3) and the one
    // with status flags, which the Trend Log's items carry.
    const Octets by_sequence{0x0C, 0x05, 0x00, 0x00, 0x07, 0x19, 0x83, 0x6E, 0x21, 0x04, 0x31, 0xFE, 0x6F};
    // The choice by sequence number, 6E to 6F, holds reference 4 and count FE, which is -2. Record
    // 3 is the oldest still kept, so the first flag is set (0x80) and the reply ends with number
    // 3. The fourth record has 2A 04 20 after its value, its status flags.
    EXPECT_EQ(complex_ack(100, read_range_choice, raw(by_sequence)),
              (Octets{0x0C, 0x05, 0x00, 0x00, 0x07, 0x19, 0x83, 0x3A, 0x05, 0x80, 0x49, 0x02, 0x5E,
                      0x0E, 0xA4, 0x7C, 0x05, 0x11, 0x05, 0xB4, 0x0A, 0x00, 0x03, 0x00, 0x0F, 0x1E, 0x49, 0x03, 0x1F,
                      0x0E, 0xA4, 0x7C, 0x05, 0x11, 0x05, 0xB4, 0x0A, 0x00, 0x04, 0x00, 0x0F, 0x1E, 0x49, 0x04, 0x1F,
                      0x2A, 0x04, 0x20, 0x5F, 0x69, 0x03}));

    // By time after the fourth record's stamp: the fifth alone, the last.
    auto ack = read_range(request(trend_log, P::LOG_BUFFER, RangeByTime{friday_at(4).date, friday_at(4).time, 3}));
    ASSERT_TRUE(ack);
    // A count of 3 is cut to the single record later than 10:00:04. It is the newest, hence the
    // last flag, and it keeps its number 5 although it is only the third item in the buffer.
    EXPECT_EQ(ack->item_count, 1u);
    EXPECT_EQ(ack->result_flags, flags(false, true));
    EXPECT_EQ(ack->first_sequence_number, std::optional<std::uint32_t>(5));
}

}  // namespace
}  // namespace bacnet::read_range_test
