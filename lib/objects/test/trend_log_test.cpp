/*
 * Drives the Trend Log, Trend Log Multiple and Event Log objects through property reads, property
 * writes and sample insertion, and compares what the log buffer then shows. Helpers build the
 * objects, the samples and the expected records; the tests write a property or add a record, then
 * read the buffer, the counters and the flags back. Two fixed times run through the tests: samples
 * carry 09:00:00.00, while status records take the bound clock's 10:20:30.40, so the origin of a
 * record shows in its stamp. A test that expects a status record must bind a clock first, because
 * the objects start without a usable one. Some expectations go through the library's own record
 * projection, others spell out the encoded octets.
 */
#include "bacnet/objects/trend_log.hpp"

#include "object_test_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bacnet::trend_log_test {
namespace {

using namespace test;
using P = PropertyIdentifier;
using V = PropertyValue;
using R = BACnetLogRecord;
using Octets = std::vector<std::uint8_t>;

Error operational_problem() { return Error::protocol(ErrorClass::DEVICE, ErrorCode::OPERATIONAL_PROBLEM); }

// Friday 2024-03-15 10:20:30.40.
constexpr ClockFrame friday{124, 3, 15, 5, 10, 20, 30, 40, 0, false};
// The same instant as the clock frame above, in the form a record carries. The two must be changed
// together, since expected status records use this stamp while the objects take theirs from the
// clock.
constexpr DateTime friday_stamp{{124, 3, 15, 5}, {10, 20, 30, 40}};
constexpr DateTime sample_stamp{{124, 3, 15, 5}, {9, 0, 0, 0}};

SharedClockReader clock_at_friday() { return std::make_shared<FixedClock>(friday); }

// The stamp belongs to the sample and does not come from the object's clock, which is why plain
// samples can be added to a log that has no clock bound. Without flags, the record carries no
// status flags field.
R sample(LogDatum datum, std::optional<std::uint8_t> flags = std::nullopt) { return R{sample_stamp, datum, flags}; }
R real_sample(float value) { return sample(R::Real{value}); }
// A status record as the object makes it on its own, so it is stamped with the clock's time. It
// equals a stored record only if the object was bound to clock_at_friday() beforehand.
R status(bool disabled, bool purged = false) {
    return R{friday_stamp, R::LogStatus{.log_disabled = disabled, .buffer_purged = purged}, std::nullopt};
}

// Instance 1 is within the permitted range, so the result of create is dereferenced without a
// check. An instance that create refuses must be tested on the returned result instead, as the
// creation test does with 4194304.
TrendLogObject trend_log(std::uint32_t buffer_size = 100) { return *TrendLogObject::create(1, "TL", buffer_size); }
TrendLogMultipleObject trend_log_multiple(std::uint32_t buffer_size = 100) {
    return *TrendLogMultipleObject::create(2, "TLM", buffer_size);
}
EventLogObject event_log(std::uint32_t buffer_size = 100) { return *EventLogObject::create(3, "EL", buffer_size); }

// For properties that are expected to exist. A failed read is recorded as a test failure and Null
// is returned, so the test carries on; tests of absent properties call read_property themselves to
// look at the error.
V read(const BACnetObject& object, PropertyIdentifier property) {
    auto value = object.read_property(property, std::nullopt);
    EXPECT_TRUE(value.has_value()) << property.value;
    return value ? *value : V(V::Null{});
}

// Sends neither an array index nor a priority. The cases that need a priority call write_property
// directly.
Result<void> write(BACnetObject& object, PropertyIdentifier property, V value) {
    return object.write_property(property, std::nullopt, std::move(value), std::nullopt);
}

// Returns a copy of the items, because the list belongs to the local value that was just read. A
// value that is not a list fails the test and yields no items.
std::vector<V> log_items(const BACnetObject& object) {
    const V buffer = read(object, P::LOG_BUFFER);
    const auto* list = buffer.as<V::List>();
    EXPECT_NE(list, nullptr);
    return list != nullptr ? list->items : std::vector<V>{};
}

// The expectation is made with the library's own projection, so a comparison against it proves
// which records are held and in what order, but not their octets. The encoding is pinned by the
// tests that write out the bytes.
V trend_item(const R& record) { return project_record(record, LogProjectionMode::TrendLog); }
V event_item(const R& record) { return project_record(record, LogProjectionMode::EventLog); }

// [0] 2024-03-15 (Friday) 09:00:00.00, then `log_data` inside [1].
Octets multiple_record(Octets log_data) {
    // 0x0E and 0x0F open and close context tag 0 around the date (0xA4) and time (0xB4); 0x1E
    // opens tag 1, which the 0x1F appended below closes. The year octet 0x7C is 124, counted from
    // 1900, and 0x09 is the hour of sample_stamp.
    Octets out = {0x0E, 0xA4, 0x7C, 0x03, 0x0F, 0x05, 0xB4, 0x09, 0x00, 0x00, 0x00, 0x0F, 0x1E};
    out.insert(out.end(), log_data.begin(), log_data.end());
    out.push_back(0x1F);
    return out;
}

// A token type no log object makes.
struct ForeignToken final : WritePropertyRollbackOf<ForeignToken> {};

TEST(LogObjects, CreationStateReadsPerType) {
    const TrendLogObject tl = trend_log(7);
    const TrendLogMultipleObject tlm = trend_log_multiple(8);
    const EventLogObject el = event_log(9);
    // The sizes differ per object, so a Buffer_Size that came from a default or from a neighbour
    // would be noticed. The pointers refer to the three locals above, which outlive the loop.
    const std::vector<std::pair<const BACnetObject*, std::uint32_t>> objects = {{&tl, 7}, {&tlm, 8}, {&el, 9}};
    for (const auto& [object, buffer_size] : objects) {
        SCOPED_TRACE(object->object_name());
        EXPECT_EQ(read(*object, P::OBJECT_TYPE), enumerated(object->object_identifier().object_type.value));
        EXPECT_EQ(read(*object, P::DESCRIPTION), text(""));
        EXPECT_EQ(read(*object, P::LOG_ENABLE), V(V::Boolean{true}));
        EXPECT_EQ(read(*object, P::STOP_WHEN_FULL), V(V::Boolean{false}));
        EXPECT_EQ(read(*object, P::BUFFER_SIZE), unsigned_value(buffer_size));
        EXPECT_EQ(read(*object, P::LOG_BUFFER), V(V::List{}));
        EXPECT_EQ(read(*object, P::RECORD_COUNT), unsigned_value(0));
        EXPECT_EQ(read(*object, P::TOTAL_RECORD_COUNT), unsigned_value(0));
        // The first number is the count of unused bits in the last octet, so this is a string of
        // four flags, each of them clear.
        EXPECT_EQ(read(*object, P::STATUS_FLAGS), V(V::BitString{4, {0x00}}));
        EXPECT_EQ(read(*object, P::EVENT_STATE), enumerated(0));
        EXPECT_EQ(read(*object, P::RELIABILITY), enumerated(0));
        // None of the standard's log objects has these.
        for (const auto absent : {P::PRESENT_VALUE, P::OUT_OF_SERVICE}) {
            EXPECT_TRUE(fails_with(object->read_property(absent, std::nullopt), property(ErrorCode::UNKNOWN_PROPERTY)));
        }
        // Must be an ASSERT, since the next line dereferences the same pointer.
        ASSERT_NE(object->as<LogRecords>(), nullptr);
        EXPECT_EQ(object->as<LogRecords>()->log_record_identities(), std::vector<LogRecordIdentity>{});
    }
    EXPECT_EQ(tl.object_identifier(), (ObjectIdentifier{ObjectType::TREND_LOG, 1}));
    EXPECT_EQ(tlm.object_identifier(), (ObjectIdentifier{ObjectType::TREND_LOG_MULTIPLE, 2}));
    EXPECT_EQ(el.object_identifier(), (ObjectIdentifier{ObjectType::EVENT_LOG, 3}));

    EXPECT_EQ(read(tl, P::LOG_INTERVAL), unsigned_value(0));
    EXPECT_EQ(read(tlm, P::LOG_INTERVAL), unsigned_value(0));
    EXPECT_EQ(read(tl, P::LOGGING_TYPE), enumerated(0));
    EXPECT_EQ(read(tlm, P::LOGGING_TYPE), enumerated(0));
    // No reference: the unconfigured one, instance 4194303 and Present_Value.
    EXPECT_EQ(read(tl, P::LOG_DEVICE_OBJECT_PROPERTY),
              V(V::ApplicationData{{0x0C, 0x05, 0x3F, 0xFF, 0xFF, 0x19, 0x55}}));
    // The Trend Log Multiple holds a list of references where the Trend Log has a single one.
    // Index 0 therefore reads the number of elements, here 0, and index 1 is already past the end.
    EXPECT_EQ(read(tlm, P::LOG_DEVICE_OBJECT_PROPERTY), V(V::List{}));
    EXPECT_EQ(tlm.read_property(P::LOG_DEVICE_OBJECT_PROPERTY, 0), Result<V>(unsigned_value(0)));
    EXPECT_TRUE(fails_with(tlm.read_property(P::LOG_DEVICE_OBJECT_PROPERTY, 1),
                           property(ErrorCode::INVALID_ARRAY_INDEX)));
    TrendLogObject referring = trend_log();
    // A reference with its optional parts present, to show their tags: 0x29 0x02 is array index 2
    // under tag 2, and 0x3C starts the device under tag 3. Its four octets 02 00 00 4D are device
    // type 8 shifted left by 22 bits, plus instance 77.
    referring.set_log_device_object_property(BACnetDeviceObjectPropertyReference{
        {ObjectType::ANALOG_INPUT, 3}, P::PRESENT_VALUE, 2, ObjectIdentifier{ObjectType::DEVICE, 77}});
    EXPECT_EQ(read(referring, P::LOG_DEVICE_OBJECT_PROPERTY),
              V(V::ApplicationData{{0x0C, 0x00, 0x00, 0x00, 0x03, 0x19, 0x55, 0x29, 0x02, 0x3C, 0x02, 0x00, 0x00,
                                    0x4D}}));
    for (const auto monitoring : {P::LOG_INTERVAL, P::LOGGING_TYPE, P::LOG_DEVICE_OBJECT_PROPERTY}) {
        EXPECT_TRUE(fails_with(el.read_property(monitoring, std::nullopt), property(ErrorCode::UNKNOWN_PROPERTY)));
    }
    // The instance field has 22 bits, so 4194303 is the largest number it can hold and 4194304 is
    // the first one refused.
    EXPECT_FALSE(TrendLogObject::create(4194304, "TL").has_value());
    EXPECT_FALSE(TrendLogMultipleObject::create(4194304, "TLM").has_value());
    EXPECT_FALSE(EventLogObject::create(4194304, "EL").has_value());
}

TEST(LogObjects, PropertyListsInTheirOrder) {
    const std::vector<P> head = {P::OBJECT_IDENTIFIER, P::OBJECT_NAME, P::DESCRIPTION, P::OBJECT_TYPE, P::LOG_ENABLE};
    const std::vector<P> buffer = {P::STOP_WHEN_FULL,       P::BUFFER_SIZE,  P::LOG_BUFFER, P::RECORD_COUNT,
                                   P::TOTAL_RECORD_COUNT,   P::STATUS_FLAGS, P::EVENT_STATE, P::RELIABILITY};
    // Places the type's own properties around the shared block: `middle` goes between Log_Enable
    // and the buffer properties, `tail` after Reliability. The comparisons below are sensitive to
    // order, so a property moved within the object's table fails here.
    auto with = [&](std::vector<P> middle, std::vector<P> tail) {
        std::vector<P> list = head;
        list.insert(list.end(), middle.begin(), middle.end());
        list.insert(list.end(), buffer.begin(), buffer.end());
        list.insert(list.end(), tail.begin(), tail.end());
        return list;
    };
    const TrendLogObject tl = trend_log();
    const TrendLogMultipleObject tlm = trend_log_multiple();
    const EventLogObject el = event_log();
    const auto sampled = with({P::LOG_INTERVAL}, {P::LOGGING_TYPE, P::LOG_DEVICE_OBJECT_PROPERTY});
    EXPECT_EQ(tl.property_list(), sampled);
    EXPECT_EQ(tlm.property_list(), sampled);
    EXPECT_EQ(el.property_list(), with({}, {}));
    // Property_List itself leaves out the identifier, name and type.
    EXPECT_EQ(tl.read_property(P::PROPERTY_LIST, 0), Result<V>(unsigned_value(13)));
    // The event log has 5 + 8 = 13 properties; without the identifier, name and type 10 remain,
    // which makes index 10 the last entry, Reliability. The trend log adds three of its own and so
    // arrives at the 13 above.
    EXPECT_EQ(el.read_property(P::PROPERTY_LIST, 10), Result<V>(enumerated(P::RELIABILITY.value)));

    // Required as the standard has them: the Trend Log Multiple's interval
    // and references too, never Description or Reliability.
    const std::vector<P> required_buffer = {P::STOP_WHEN_FULL,       P::BUFFER_SIZE,  P::LOG_BUFFER,
                                            P::RECORD_COUNT,         P::TOTAL_RECORD_COUNT, P::STATUS_FLAGS,
                                            P::EVENT_STATE};
    // Unlike property_list(), this list ends with Property_List itself.
    const auto required = [&](std::vector<P> middle, std::vector<P> tail) {
        std::vector<P> list = {P::OBJECT_IDENTIFIER, P::OBJECT_NAME, P::OBJECT_TYPE, P::LOG_ENABLE};
        list.insert(list.end(), middle.begin(), middle.end());
        list.insert(list.end(), required_buffer.begin(), required_buffer.end());
        list.insert(list.end(), tail.begin(), tail.end());
        list.push_back(P::PROPERTY_LIST);
        return list;
    };
    // The Trend Log requires Logging_Type but neither its interval nor its reference, although it
    // has both.
    EXPECT_EQ(tl.required_properties(), required({}, {P::LOGGING_TYPE}));
    EXPECT_EQ(tlm.required_properties(), required({P::LOG_INTERVAL}, {P::LOGGING_TYPE, P::LOG_DEVICE_OBJECT_PROPERTY}));
    EXPECT_EQ(el.required_properties(), required({}, {}));
}

TEST(LogObjects, WriteRulesAndTheirErrors) {
    struct Case {
        std::string name;
        std::function<ObjectPtr()> make;
        P property;
        V value;
        std::optional<Error> error;  // absent: accepted
        std::optional<std::uint8_t> priority = std::nullopt;
    };
    // A factory instead of a shared object gives every case a fresh log, so a write accepted in
    // one case cannot influence the next.
    const auto tl = [] { return ObjectPtr(std::make_unique<TrendLogObject>(trend_log())); };
    const auto tlm = [] { return ObjectPtr(std::make_unique<TrendLogMultipleObject>(trend_log_multiple())); };
    const auto el = [] { return ObjectPtr(std::make_unique<EventLogObject>(event_log())); };
    const Error denied = property(ErrorCode::WRITE_ACCESS_DENIED);
    const Error invalid = property(ErrorCode::INVALID_DATA_TYPE);
    const Error out_of_range = property(ErrorCode::VALUE_OUT_OF_RANGE);
    // The pairs mark the limits: an interval of 4294967295 fits in 32 bits and is accepted, one
    // more is out of range. Record_Count takes an Unsigned zero but not a Signed one. The case
    // with priority 0 also carries a value of the wrong type and still expects the range error, so
    // the priority is checked before the value. No clock is bound here, so accepted writes that
    // leave a status record are tested elsewhere.
    const std::vector<Case> cases = {
        {"description", tlm, P::DESCRIPTION, text("boiler"), std::nullopt},
        {"description not text", el, P::DESCRIPTION, unsigned_value(1), invalid},
        {"out of service, which none has", tl, P::OUT_OF_SERVICE, V::Boolean{true}, denied},
        {"log interval", tl, P::LOG_INTERVAL, unsigned_value(4294967295), std::nullopt},
        {"log interval too large", tlm, P::LOG_INTERVAL, unsigned_value(4294967296), out_of_range},
        {"log interval real", tl, P::LOG_INTERVAL, V::Real{1.0F}, invalid},
        {"log interval, which the event log has not", el, P::LOG_INTERVAL, unsigned_value(1), denied},
        {"log enable not boolean", tl, P::LOG_ENABLE, unsigned_value(1), invalid},
        {"stop when full not boolean", el, P::STOP_WHEN_FULL, unsigned_value(1), invalid},
        {"stop when full on room", tlm, P::STOP_WHEN_FULL, V::Boolean{true}, std::nullopt},
        {"record count nonzero", tl, P::RECORD_COUNT, unsigned_value(5), invalid},
        {"record count signed zero", el, P::RECORD_COUNT, V::Signed{0}, invalid},
        {"buffer size", tl, P::BUFFER_SIZE, unsigned_value(5), denied},
        {"reliability", el, P::RELIABILITY, enumerated(0), denied},
        {"logging type", tlm, P::LOGGING_TYPE, enumerated(0), denied},
        {"log device object property", tl, P::LOG_DEVICE_OBJECT_PROPERTY, V::Null{}, denied},
        {"object name", tl, P::OBJECT_NAME, text("other"), denied},
        {"total record count", el, P::TOTAL_RECORD_COUNT, unsigned_value(0), denied},
        {"logging type on event log", el, P::LOGGING_TYPE, enumerated(0), denied},
        {"unknown property", tlm, P::PRESENT_VALUE, V::Real{1.0F}, denied},
        {"priority 0", tl, P::DESCRIPTION, unsigned_value(1), out_of_range, 0},
        {"priority 17", el, P::STOP_WHEN_FULL, V::Boolean{true}, out_of_range, 17},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ObjectPtr object = c.make();
        // Kept as a whole result and not as a value, because some cases name a property the object
        // does not have. For those the read fails, and the comparison after the refused write then
        // expects the same failure again.
        const auto before = object->read_property(c.property, std::nullopt);
        const auto written = object->write_property(c.property, std::nullopt, c.value, c.priority);
        if (!c.error) {
            EXPECT_TRUE(written.has_value());
            EXPECT_EQ(object->read_property(c.property, std::nullopt), Result<V>(c.value));
        } else {
            EXPECT_TRUE(fails_with(written, *c.error));
            EXPECT_EQ(object->read_property(c.property, std::nullopt), before);
        }
    }
}

TEST(LogObjects, WritablePropertiesPerType) {
    const std::vector<P> logged = {P::DESCRIPTION, P::LOG_ENABLE, P::RECORD_COUNT, P::STOP_WHEN_FULL};
    const TrendLogObject tl = trend_log();
    const TrendLogMultipleObject tlm = trend_log_multiple();
    const EventLogObject el = event_log();
    for (const BACnetObject* object : std::vector<const BACnetObject*>{&tl, &tlm, &el}) {
        for (const auto property : logged) EXPECT_TRUE(object->is_writable_property(property)) << property.value;
        // Logging_Type and Present_Value are asked of objects that lack them too: an absent
        // property answers false, just like a read-only one.
        for (const auto property : {P::OBJECT_NAME, P::BUFFER_SIZE, P::RELIABILITY, P::LOGGING_TYPE,
                                    P::LOG_BUFFER, P::TOTAL_RECORD_COUNT, P::PRESENT_VALUE, P::OUT_OF_SERVICE}) {
            EXPECT_FALSE(object->is_writable_property(property)) << property.value;
        }
    }
    EXPECT_TRUE(tl.is_writable_property(P::LOG_INTERVAL));
    EXPECT_TRUE(tlm.is_writable_property(P::LOG_INTERVAL));
    EXPECT_FALSE(el.is_writable_property(P::LOG_INTERVAL));
}

// Buffer size 3 with Stop_When_Full: two samples, then the limit; purging
// makes room but leaves the log disabled.
TEST(LogObjects, StopWhenFullLimitAndPurgeThroughTheTrendLog) {
    TrendLogObject tl = trend_log(3);
    tl.bind_clock(clock_at_friday());
    ASSERT_TRUE(write(tl, P::STOP_WHEN_FULL, V::Boolean{true}));
    // The third call succeeds although its sample is not kept. With room for three and two samples
    // stored, the last place goes to a status record that says the log is disabled, so 3.0 does
    // not appear in the buffer.
    for (float value : {1.0F, 2.0F, 3.0F}) EXPECT_TRUE(tl.try_add_trend_record(real_sample(value)));

    EXPECT_EQ(log_items(tl),
              (std::vector<V>{trend_item(real_sample(1.0F)), trend_item(real_sample(2.0F)), trend_item(status(true))}));
    // The count of 3 is made up of two samples and one status record; the dropped sample is not
    // counted.
    EXPECT_EQ(read(tl, P::RECORD_COUNT), unsigned_value(3));
    EXPECT_EQ(read(tl, P::TOTAL_RECORD_COUNT), unsigned_value(3));
    EXPECT_EQ(read(tl, P::LOG_ENABLE), V(V::Boolean{false}));

    // While the buffer is still full, enabling is refused with an object error, so the log has to
    // be purged first.
    EXPECT_TRUE(fails_with(write(tl, P::LOG_ENABLE, V::Boolean{true}), object_error(ErrorCode::LOG_BUFFER_FULL)));
    tl.add_trend_record(real_sample(4.0F));  // disabled: neither kept nor counted
    EXPECT_EQ(read(tl, P::TOTAL_RECORD_COUNT), unsigned_value(3));

    // Writing zero is the purge. It empties the buffer and then records itself, which leaves one
    // record with both bits set and takes the total from 3 to 4: Total_Record_Count runs on where
    // Record_Count starts again.
    ASSERT_TRUE(write(tl, P::RECORD_COUNT, unsigned_value(0)));
    EXPECT_EQ(log_items(tl), std::vector<V>{trend_item(status(true, true))});
    EXPECT_EQ(read(tl, P::LOG_ENABLE), V(V::Boolean{false}));
    EXPECT_EQ(read(tl, P::TOTAL_RECORD_COUNT), unsigned_value(4));

    // Enabling again leaves an enabled status record; the status records
    // count towards the limit, so the next sample reaches it.
    ASSERT_TRUE(write(tl, P::LOG_ENABLE, V::Boolean{true}));
    EXPECT_EQ(read(tl, P::LOG_ENABLE), V(V::Boolean{true}));
    // The buffer holds the purge record and the enabled record, so this sample meets the limit of
    // 3 and is replaced by a disabled record, as 3.0 was.
    EXPECT_TRUE(tl.try_add_trend_record(real_sample(5.0F)));
    EXPECT_EQ(log_items(tl),
              (std::vector<V>{trend_item(status(true, true)), trend_item(status(false)), trend_item(status(true))}));
    EXPECT_EQ(read(tl, P::LOG_ENABLE), V(V::Boolean{false}));
}

TEST(LogObjects, SamplesWithoutAUsableClock) {
    // Reaching the stop-when-full limit needs a clock: the sample's insertion
    // fails and the log stays enabled.
    TrendLogMultipleObject tlm = trend_log_multiple(2);
    // Needs no clock, because the buffer is empty: there is room, so the log stays enabled and no
    // status record has to be stamped.
    ASSERT_TRUE(write(tlm, P::STOP_WHEN_FULL, V::Boolean{true}));
    EXPECT_TRUE(tlm.try_add_trend_record(real_sample(1.0F)));
    // One record is stored and the size is 2, so this sample would trigger the closing status
    // record, for which there is no time. The whole insertion is refused, leaving the count at 1
    // and the log enabled, not a half-finished stop.
    EXPECT_TRUE(fails_with(tlm.try_add_trend_record(real_sample(2.0F)), operational_problem()));
    EXPECT_EQ(read(tlm, P::LOG_ENABLE), V(V::Boolean{true}));
    EXPECT_EQ(read(tlm, P::RECORD_COUNT), unsigned_value(1));

    // An invalid reading is no better than none; a later binding replaces it.
    EventLogObject el = event_log();
    // Weekday 1 contradicts the date, since 15 March 2024 is a Friday, which is 5. That alone
    // makes the reading unusable.
    el.bind_clock(std::make_shared<FixedClock>(ClockFrame{124, 3, 15, 1, 10, 20, 30, 40, 0, false}));
    // Disabling and purging both leave a status record, so both need the time. They fail before
    // anything changes, as the flag and the total of 0 show.
    EXPECT_TRUE(fails_with(write(el, P::LOG_ENABLE, V::Boolean{false}), operational_problem()));
    EXPECT_TRUE(fails_with(write(el, P::RECORD_COUNT, unsigned_value(0)), operational_problem()));
    EXPECT_EQ(read(el, P::LOG_ENABLE), V(V::Boolean{true}));
    EXPECT_EQ(read(el, P::TOTAL_RECORD_COUNT), unsigned_value(0));
    el.bind_clock(clock_at_friday());
    EXPECT_TRUE(write(el, P::LOG_ENABLE, V::Boolean{false}));
    // Binding a null reader takes the clock away again, and the log is back to refusing changes of
    // Log_Enable.
    el.bind_clock(nullptr);
    EXPECT_TRUE(fails_with(write(el, P::LOG_ENABLE, V::Boolean{true}), operational_problem()));
    EXPECT_EQ(read(el, P::LOG_ENABLE), V(V::Boolean{false}));
}

TEST(LogObjects, EventLogHoldsOnlyItsOwnStatusRecords) {
    EventLogObject el = event_log();
    el.bind_clock(clock_at_friday());
    EXPECT_EQ(el.as<SampledLog>(), nullptr);  // the trend log task hands it no samples
    EXPECT_NE(el.as<LogRecords>(), nullptr);
    EXPECT_EQ(read(el, P::TOTAL_RECORD_COUNT), unsigned_value(0));

    ASSERT_TRUE(write(el, P::LOG_ENABLE, V::Boolean{false}));
    // Date, time and log status: no status flags field.
    EXPECT_EQ(log_items(el), std::vector<V>{event_item(status(true))});
    // Written out to pin the encoding: 0A 14 1E 28 is 10:20:30.40, and 0A 05 80 is the log status
    // under tag 0, with 5 unused bits and the first of three bits, log disabled, set. Nothing
    // follows the closing 0x1F.
    EXPECT_EQ(log_items(el)[0], V(V::ApplicationData{{0x0E, 0xA4, 0x7C, 0x03, 0x0F, 0x05, 0xB4, 0x0A, 0x14, 0x1E,
                                                      0x28, 0x0F, 0x1E, 0x0A, 0x05, 0x80, 0x1F}}));
}

TEST(LogObjects, StatusFlagsOfASampleOnlyInTheTrendLog) {
    const R flagged = sample(R::Real{21.5F}, 0x04);
    TrendLogObject tl = trend_log();
    TrendLogMultipleObject tlm = trend_log_multiple();
    tl.add_trend_record(flagged);
    tlm.add_trend_record(flagged);
    // 21.5 as a real is 41 AC 00 00. The Trend Log puts it under tag 2 (0x2C), the Trend Log
    // Multiple under tag 1 (0x1C) inside a further pair of tags.
    const Octets real_value = {0x2C, 0x41, 0xAC, 0x00, 0x00};
    Octets trend = {0x0E, 0xA4, 0x7C, 0x03, 0x0F, 0x05, 0xB4, 0x09, 0x00, 0x00, 0x00, 0x0F, 0x1E};
    trend.insert(trend.end(), real_value.begin(), real_value.end());
    // After the closing tag comes the status flags field, 0x2A with 4 unused bits. The flags 0x04
    // given to the sample appear as 0x40, since a bit string fills its octet from the top.
    trend.insert(trend.end(), {0x1F, 0x2A, 0x04, 0x40});
    EXPECT_EQ(log_items(tl), std::vector<V>{V(V::ApplicationData{trend})});
    EXPECT_EQ(log_items(tlm),
              std::vector<V>{V(V::ApplicationData{multiple_record({0x1E, 0x1C, 0x41, 0xAC, 0x00, 0x00, 0x1F})})});
}

// Each datum as the Trend Log Multiple shows it: a log status or a time
// change directly, every other value as a one-element log-data sequence.
TEST(LogObjects, TrendLogMultipleItemsAreMultipleRecords) {
    struct Case {
        std::string name;
        LogDatum datum;
        Octets log_data;
    };
    // The outer 0x1E and 0x1F in the longer rows enclose the log-data sequence, and the tag within
    // tells the kind of value. Enumerated 300 takes two octets, 01 2C; Signed -2 takes one, FE;
    // Null has a tag and no content. A failure encloses its class 2 and code 0x20 in tag 7, and
    // any-value encloses octets that are already encoded in tag 8 without altering them.
    const std::vector<Case> cases = {
        {"log-status", R::LogStatus{.log_disabled = true}, {0x0A, 0x05, 0x80}},
        {"time-change", R::TimeChange{-1.0F}, {0x2C, 0xBF, 0x80, 0x00, 0x00}},
        {"boolean", R::Boolean{true}, {0x1E, 0x09, 0x01, 0x1F}},
        {"real", R::Real{21.5F}, {0x1E, 0x1C, 0x41, 0xAC, 0x00, 0x00, 0x1F}},
        {"enumerated", R::Enumerated{300}, {0x1E, 0x2A, 0x01, 0x2C, 0x1F}},
        {"unsigned", R::Unsigned{7}, {0x1E, 0x39, 0x07, 0x1F}},
        {"signed", R::Signed{-2}, {0x1E, 0x49, 0xFE, 0x1F}},
        {"bitstring", R::BitString{3, {0xA8}}, {0x1E, 0x5A, 0x03, 0xA8, 0x1F}},
        {"null", R::Null{}, {0x1E, 0x68, 0x1F}},
        {"failure", R::Failure{ErrorClass::PROPERTY, ErrorCode::UNKNOWN_PROPERTY},
         {0x1E, 0x7E, 0x91, 0x02, 0x91, 0x20, 0x7F, 0x1F}},
        {"any-value", R::AnyValue{{0x75, 0x02, 0x00, 0x41}}, {0x1E, 0x8E, 0x75, 0x02, 0x00, 0x41, 0x8F, 0x1F}},
    };
    for (const auto& c : cases) {
        TrendLogMultipleObject tlm = trend_log_multiple();
        EXPECT_TRUE(tlm.try_add_trend_record(sample(c.datum)));
        EXPECT_EQ(log_items(tlm), std::vector<V>{V(V::ApplicationData{multiple_record(c.log_data)})}) << c.name;
    }
}

TEST(LogObjects, RollbackPutsBackBufferAndFlags) {
    TrendLogObject tl = trend_log(3);
    tl.bind_clock(clock_at_friday());
    tl.add_trend_record(real_sample(1.0F));
    tl.add_trend_record(real_sample(2.0F));
    // A copy, not a reference: it has to keep its two records while the log is being changed.
    const LogRecordBuffer before = tl.log_buffer();

    struct Write {
        P property;
        V value;
    };
    // Both writes run on the same object, so the second iteration also relies on the first having
    // restored it.
    for (const auto& w : {Write{P::LOG_ENABLE, V::Boolean{false}}, Write{P::RECORD_COUNT, unsigned_value(0)}}) {
        SCOPED_TRACE(w.property.value);
        auto token = tl.capture_write_property_rollback(w.property, std::nullopt);
        ASSERT_NE(token, nullptr);
        ASSERT_TRUE(write(tl, w.property, w.value));
        // Proves that the write did alter the buffer. Without this check the comparison after the
        // restore could pass on a write that had no effect.
        ASSERT_NE(tl.log_buffer(), before);
        // Restoring takes ownership of the token, so a new capture is needed before the next
        // write.
        ASSERT_TRUE(tl.restore_write_property_rollback(std::move(token)));
        EXPECT_EQ(tl.log_buffer(), before);
        EXPECT_TRUE(tl.log_enabled());
        EXPECT_FALSE(tl.stop_when_full());
    }
    // Stop_When_Full on a full buffer disables the log: both flags come back.
    tl.add_trend_record(real_sample(3.0F));
    // The third sample has filled the buffer of 3 with the log still enabled. The token must
    // therefore hold Log_Enable as well, although the property about to be written is
    // Stop_When_Full.
    auto token = tl.capture_write_property_rollback(P::STOP_WHEN_FULL, std::nullopt);
    ASSERT_TRUE(write(tl, P::STOP_WHEN_FULL, V::Boolean{true}));
    EXPECT_FALSE(tl.log_enabled());
    ASSERT_TRUE(tl.restore_write_property_rollback(std::move(token)));
    EXPECT_TRUE(tl.log_enabled());
    EXPECT_FALSE(tl.stop_when_full());
    EXPECT_EQ(read(tl, P::TOTAL_RECORD_COUNT), unsigned_value(3));

    // These get no token from the log, because a write to them changes neither the buffer nor its
    // two flags. Callers have to accept a null token.
    for (const auto property : {P::DESCRIPTION, P::LOG_INTERVAL, P::LOG_BUFFER}) {
        EXPECT_EQ(tl.capture_write_property_rollback(property, std::nullopt), nullptr) << property.value;
    }
    const LogRecordBuffer now = tl.log_buffer();
    // A token of another type is refused with an error, and the buffer stays as it was.
    auto refused = tl.restore_write_property_rollback(std::make_unique<ForeignToken>());
    EXPECT_TRUE(fails_with(refused, Error::encoding("object received an incompatible write rollback token")));
    EXPECT_EQ(tl.log_buffer(), now);
}

TEST(LogObjects, IdentitiesFollowTheBufferOrder) {
    TrendLogObject tl = trend_log(2);
    EventLogObject el = event_log(2);
    el.bind_clock(clock_at_friday());
    R older = real_sample(1.0F);
    // Moves the stamp to 09:00:01, one second later than that of the sample added after it.
    // Arrival order and time order now disagree, so sorting by stamp would give a different
    // result.
    older.timestamp.time.second = 1;
    tl.add_trend_record(real_sample(0.0F));
    tl.add_trend_record(older);
    tl.add_trend_record(real_sample(2.0F));
    // The buffer holds two, so the first sample has been pushed out. The numbers continue from the
    // running total, 2 and 3, and are not positions that restart at 1.
    EXPECT_EQ(tl.log_record_identities(),
              (std::vector<LogRecordIdentity>{{2, older.timestamp}, {3, sample_stamp}}));

    ASSERT_TRUE(write(el, P::LOG_ENABLE, V::Boolean{false}));
    EXPECT_EQ(el.log_record_identities(), (std::vector<LogRecordIdentity>{{1, friday_stamp}}));
}

TEST(LogObjects, OnlyTheLogsAreLogs) {
    // An object with no log behind it answers both queries with null, which is how code that
    // handles objects through their base tells logs from the rest.
    const PlainObject plain(ObjectIdentifier{ObjectType::ANALOG_VALUE, 1}, "AV");
    EXPECT_EQ(plain.as<LogRecords>(), nullptr);
    EXPECT_EQ(plain.as<SampledLog>(), nullptr);
    const auto tl = TrendLogObject::create(1, "TL");
    ASSERT_TRUE(tl);
    EXPECT_NE(tl->as<LogRecords>(), nullptr);
    EXPECT_NE(tl->as<SampledLog>(), nullptr);
}

}  // namespace
}  // namespace bacnet::trend_log_test
