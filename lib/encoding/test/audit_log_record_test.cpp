/*
 * Checks the wire form of audit log records, alone and inside a query result with a sequence
 * number. The helpers build a record from a fixed time stamp and a datum, so each test varies one
 * part and leaves the rest valid. Round trips cover the three kinds of datum, and the refusal
 * tests fix the error for bad octets or bad fields. The record decoder takes a whole buffer and
 * refuses leftovers, while the result decoder reads at an offset and reports where it stopped.
 */
#include "bacnet/encoding/audit_log_record.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bacnet::audit_log_record_test {
namespace {

using test::fails_with;
using test::is_decoding_error;
using test::Octets;
using test::octets_of;

using Record = BACnetAuditLogRecord;

// 2024-01-15, a Monday, 12:00:00.00.
const Octets kStamp{0x0E, 0xA4, 0x7C, 0x01, 0x0F, 0x01, 0xB4, 0x0C, 0x00, 0x00, 0x00, 0x0F};
// The decoded form of kStamp; the two must be changed together. Year 124 counts from 1900, and
// weekday 1 is Monday.
const DateTime kNoon{Date{124, 1, 15, 1}, Time{12, 0, 0, 0}};

// Puts the datum between opening and closing tag 1, after the time stamp. As kStamp has 12 octets,
// the opening tag is at index 12 and the datum starts at 13.
Octets with_datum(const Octets& datum) {
    Octets wire = kStamp;
    wire.push_back(0x1E);
    wire.insert(wire.end(), datum.begin(), datum.end());
    wire.push_back(0x1F);
    return wire;
}

Octets encoded(const Record& record) {
    ByteBuffer out;
    // EXPECT rather than ASSERT, because ASSERT can only be used in functions returning void.
    // After a failure the caller still gets whatever is in the buffer.
    EXPECT_TRUE(encode_audit_log_record(record, out));
    return octets_of(out);
}

BACnetAuditNotification notification() {
    BACnetAuditNotification n;
    n.source_device = BACnetRecipient{BACnetRecipient::Device{ObjectIdentifier{ObjectType::DEVICE, 1}}};
    n.operation = AuditOperation::WRITE;
    n.target_device = BACnetRecipient{BACnetRecipient::Device{ObjectIdentifier{ObjectType::DEVICE, 2}}};
    // The value is held as encoded octets, here an application ENUMERATED of 1, not as a decoded
    // object.
    n.target_value = Octets{0x91, 0x01};
    return n;
}

TEST(AuditLogRecord, EveryDatumRoundTrips) {
    const Octets time_change = with_datum({0x2C, 0x3F, 0x80, 0x00, 0x00});
    auto decoded = decode_audit_log_record(time_change);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, (Record{kNoon, Record::TimeChange{1.0F}}));
    EXPECT_EQ(encoded(*decoded), time_change);

    auto disabled = decode_audit_log_record(with_datum({0x0A, 0x05, 0x80}));
    ASSERT_TRUE(disabled) << disabled.error().message();
    // 05 says that five bits of the last octet are unused, so 80 holds the three bits 100, which
    // is 4. Going the other way, 3 is 011 and is written as 60.
    EXPECT_EQ(disabled->datum, Record::Datum{Record::LogStatus{4}});
    EXPECT_EQ(encoded(Record{kNoon, Record::LogStatus{3}}), with_datum({0x0A, 0x05, 0x60}));

    const Record audited{kNoon, notification()};
    const Octets wire = encoded(audited);
    // Index 12 is the tag that opens the datum, so index 13 is the second, inner tag that marks
    // the notification choice.
    EXPECT_EQ(wire[kStamp.size() + 1], 0x1E);  // the notification inside its own [1]
    auto back = decode_audit_log_record(wire);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, audited);

    // The highest 64-bit number forces eight octets of contents, more than the short length form
    // can state, so the first tag is 0D with the length in the next octet.
    const BACnetAuditLogRecordResult result{18446744073709551615ULL, audited};
    ByteBuffer out;
    ASSERT_TRUE(encode_audit_log_record_result(result, out));
    EXPECT_EQ(octets_of(out)[0], 0x0D);  // eight-octet sequence number
    auto result_back = test::read_at(out.span(), 0, decode_audit_log_record_result);
    ASSERT_TRUE(result_back) << result_back.error().message();
    EXPECT_EQ(result_back.value(), result);
    EXPECT_EQ(result_back.next, out.size());
}

TEST(AuditLogRecord, DecoderRefusals) {
    Octets trailing = with_datum({0x2C, 0x3F, 0x80, 0x00, 0x00});
    trailing.push_back(0x00);
    Octets month_15 = with_datum({0x0A, 0x05, 0x80});
    // Index 3 is the month: the opening tag, the Date tag and the year come before it.
    month_15[3] = 15;
    struct Case {
        const char* name;
        Octets wire;
        Error expected;
    };
    // Offsets are relative to the part being decoded. The whole record is 12 + 1 + 5 + 1 = 19
    // octets, so an added octet is at 19. With two data the count starts inside the datum: 0A 05
    // 80 takes 0 to 2, so the surplus is at 3. The status 81 fails because a bit is set among the
    // five unused ones.
    const std::vector<Case> cases{
        {"octet after the record", trailing, Error::decoding(19, "BACnetAuditLogRecord has trailing fields")},
        {"padding bit set", with_datum({0x0A, 0x05, 0x81}),
         Error::decoding(0, "BACnetAuditLogRecord log-status must be a canonical three-bit BitString")},
        {"four unused bits", with_datum({0x0A, 0x04, 0x80}),
         Error::decoding(0, "BACnetAuditLogRecord log-status must be a canonical three-bit BitString")},
        {"application REAL datum", with_datum({0x44, 0x3F, 0x80, 0x00, 0x00}),
         Error::decoding(0, "BACnetAuditLogRecord datum expected context [0], constructed [1], or context [2]")},
        {"two data", with_datum({0x0A, 0x05, 0x80, 0x2C, 0x3F, 0x80, 0x00, 0x00}),
         Error::decoding(3, "log-status choice has trailing fields")},
        {"month 15", month_15,
         Error::decoding(0, "BACnetAuditLogRecord timestamp is malformed: encoding error: BACnetAuditLogRecord "
                            "timestamp contains an invalid Date or Time component")},
        {"time before date",
         {0x0E, 0xB4, 0x0C, 0x00, 0x00, 0x00, 0xA4, 0x7C, 0x01, 0x0F, 0x01, 0x0F, 0x1E, 0x0A, 0x05, 0x80, 0x1F},
         Error::decoding(0, "BACnetAuditLogRecord timestamp expected four-octet application Date")},
        {"no time stamp", {0x1E, 0x0A, 0x05, 0x80, 0x1F},
         Error::decoding(0, "AuditLogQuery-ACK record timestamp expected opening tag [0]")},
    };
    for (const auto& c : cases) EXPECT_TRUE(fails_with(decode_audit_log_record(c.wire), c.expected)) << c.name;
}

TEST(AuditLogRecord, TimeStampFieldLimits) {
    // Each change of the noon stamp leaves it valid (255 anywhere) or not.
    struct Case {
        std::size_t octet;  // in kStamp
        std::uint8_t value;
        bool valid;
    };
    // Octets 2 to 5 are year, month, day and weekday, and 7 to 10 are hour, minute, second and
    // hundredths; 1 and 6 are tags. Month 14 and day 34 are the highest special values accepted,
    // so 15 and 35 are the first refused.
    const std::vector<Case> cases{{3, 15, false}, {4, 35, false}, {5, 0, false},  {7, 24, false},
                                  {8, 60, false}, {10, 100, false}, {3, 14, true}, {4, 34, true},
                                  {2, 255, true}, {3, 255, true},  {5, 255, true}, {10, 255, true}};
    for (const auto& c : cases) {
        Octets wire = with_datum({0x2C, 0x3F, 0x80, 0x00, 0x00});
        wire[c.octet] = c.value;
        auto decoded = decode_audit_log_record(wire);
        EXPECT_EQ(decoded.has_value(), c.valid) << c.octet << "=" << int{c.value};

        Record record{kNoon, Record::TimeChange{1.0F}};
        // The same octets go straight into a record, leaving out both tags, so the encoder is
        // tested on values that the decoder would have refused.
        Octets stamp(wire.begin() + 2, wire.begin() + 6);
        Octets time(wire.begin() + 7, wire.begin() + 11);
        record.timestamp = {Date{stamp[0], stamp[1], stamp[2], stamp[3]}, Time{time[0], time[1], time[2], time[3]}};
        ByteBuffer out;
        out.put_u8(0x55);
        auto written = encode_audit_log_record(record, out);
        EXPECT_EQ(written.has_value(), c.valid) << c.octet << "=" << int{c.value};
        if (!c.valid) {
            EXPECT_TRUE(test::is_error<Error::Encoding>(
                written, "BACnetAuditLogRecord timestamp contains an invalid Date or Time component"));
            // Only the 0x55 put in beforehand may remain, so a refused record leaves no
            // half-written time stamp behind.
            EXPECT_EQ(out.size(), 1U);
        }
    }
}

TEST(AuditLogRecord, EncoderRefusalsAppendNothing) {
    ByteBuffer out;
    // 8 is 1000 in binary and needs a fourth bit; 7 is the most that three bits hold.
    EXPECT_TRUE(test::is_error<Error::OutOfRange>(encode_audit_log_record(Record{kNoon, Record::LogStatus{8}}, out),
                                                  "BACnetAuditLogRecord log-status 1000 exceeds three bits"));
    BACnetAuditNotification reserved = notification();
    reserved.operation = AuditOperation{20};
    EXPECT_TRUE(test::is_error<Error::OutOfRange>(
        encode_audit_log_record_result({1, Record{kNoon, reserved}}, out), "AuditNotification operation 20 is reserved"));
    // One check covers both refusals, since they share the buffer. In the second, the sequence
    // number and time stamp are valid and come before the bad operation, yet none of them may
    // stay.
    EXPECT_TRUE(out.empty());
}

TEST(AuditLogRecord, ResultSequenceNumberForms) {
    const Octets record = with_datum({0x2C, 0x3F, 0x80, 0x00, 0x00});
    // Only the sequence number varies; the record inside tag 1 stays valid, so an error must come
    // from the number.
    auto result_with = [&](const Octets& sequence) {
        Octets wire = sequence;
        wire.push_back(0x1E);
        wire.insert(wire.end(), record.begin(), record.end());
        wire.push_back(0x1F);
        return wire;
    };
    EXPECT_TRUE(is_decoding_error(test::read_at(result_with({0x0A, 0x00, 0x05}), 0, decode_audit_log_record_result), 0,
                                  "AuditLogQuery-ACK sequence-number must use the shortest Unsigned/Enumerated encoding"));
    EXPECT_TRUE(is_decoding_error(test::read_at(result_with({0x0D, 0x09, 1, 2, 3, 4, 5, 6, 7, 8, 9}), 0, decode_audit_log_record_result),
                                  0, "AuditLogQuery-ACK sequence-number must contain one to eight octets"));
    EXPECT_TRUE(is_decoding_error(test::read_at(result_with({0x08}), 0, decode_audit_log_record_result), 0,
                                  "AuditLogQuery-ACK sequence-number must contain one to eight octets"));
    auto decoded = test::read_at(result_with({0x09, 0x05}), 0, decode_audit_log_record_result);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(decoded.value().sequence_number, 5U);
    // A record error keeps its offsets within the record.
    Octets bad = result_with({0x09, 0x05});
    // Inserted before the closing tag, the octet falls inside tag 1 but after the record. The
    // expected 19 counts from the start of the record; in the whole buffer the octet is at 2 + 1 +
    // 19 = 22.
    bad.insert(bad.end() - 1, 0x00);
    EXPECT_TRUE(is_decoding_error(test::read_at(bad, 0, decode_audit_log_record_result), 19, "BACnetAuditLogRecord has trailing fields"));
}

}  // namespace
}  // namespace bacnet::audit_log_record_test
