/*
 * Checks the encoding of audit notifications against a smallest and a fully filled record. Wire
 * inputs are joined from small octet constants, so a test can put one faulty field among valid
 * ones and know its offset. Decoding is tested for fixed field order, value ranges and shortest
 * encodings, and encoding for the same ranges and for leaving the buffer alone when it refuses.
 * Fields that carry arbitrary values are kept as raw octets, yet both directions check that these
 * are well formed.
 */
#include "bacnet/encoding/audit_notification.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace bacnet::audit_notification_test {
namespace {

using test::fails_with;
using test::is_decoding_error;
using test::is_error;
using test::Octets;
using test::octets_of;

// source-device device 1, operation 0, target-device device 2.
const Octets kSourceDevice{0x2E, 0x0C, 0x02, 0x00, 0x00, 0x01, 0x2F};
// Context tag 4 with one octet of contents; tests replace this part to try other operations.
const Octets kOperationRead{0x49, 0x00};
const Octets kTargetDevice{0xAE, 0x0C, 0x02, 0x00, 0x00, 0x02, 0xAF};

Octets cat(std::initializer_list<Octets> parts) {
    Octets out;
    for (const Octets& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// The three required fields in tag order. They take 7 + 2 + 7 = 16 octets, so a field appended to
// them starts at offset 16, a figure the refusal table relies on.
Octets minimal() { return cat({kSourceDevice, kOperationRead, kTargetDevice}); }

BACnetRecipient device(std::uint32_t instance) {
    return BACnetRecipient{BACnetRecipient::Device{ObjectIdentifier{ObjectType::DEVICE, instance}}};
}

// The decoded counterpart of minimal(); both must describe the same devices and operation.
BACnetAuditNotification minimal_record() {
    BACnetAuditNotification n;
    n.source_device = device(1);
    n.operation = AuditOperation::READ;
    n.target_device = device(2);
    return n;
}

// Sets the optional fields too, with values chosen to reach different encodings: a date and time
// against a sequence number for the two time stamps, and a network address instead of a device
// identifier for the source.
BACnetAuditNotification full_record() {
    BACnetAuditNotification n = minimal_record();
    n.source_timestamp = BACnetTimeStamp{DateTime{Date{124, 1, 15, 1}, Time{12, 0, 0, 0}}};
    n.target_timestamp = BACnetTimeStamp{std::uint16_t{300}};
    n.source_device = BACnetRecipient{BACnetRecipient::Address{5, SmallOctets{10, 0, 0, 1, 0xBA, 0xC0}}};
    n.source_object = ObjectIdentifier{ObjectType::DEVICE, 1};
    n.operation = AuditOperation::WRITE;
    n.source_comment = "changed by operator";
    // Empty but present, so the round trip also shows that an empty comment is not confused with
    // an absent one.
    n.target_comment = "";
    n.invoke_id = 200;
    n.source_user_id = 65535;
    n.source_user_role = 3;
    n.target_object = ObjectIdentifier{ObjectType::ANALOG_VALUE, 4};
    // An array index of 2^40 does not fit in 32 bits, so the round trip fails if the index is
    // narrowed anywhere.
    n.target_property = BACnetAuditNotification::TargetProperty{PropertyIdentifier::PRESENT_VALUE, 1ULL << 40};
    n.target_priority = 8;
    n.target_value = Octets{0x44, 0x42, 0x28, 0x00, 0x00};          // REAL 42.0
    // Two elements in a row, as one raw value may hold more than a single application element.
    n.current_value = Octets{0x44, 0x41, 0x20, 0x00, 0x00, 0x00};  // REAL 10.0, NULL
    n.result = BACnetAuditNotification::ErrorResult{ErrorClass{2}, ErrorCode{40}};
    return n;
}

// Decodes from offset 0 and expects no octet to be left over. Errors are passed on, so callers can
// test for success or failure themselves.
Result<BACnetAuditNotification> decode_whole(const Octets& wire) {
    auto decoded = test::read_at(wire, 0, decode_audit_notification);
    if (!decoded) return fail(decoded.error());
    EXPECT_EQ(decoded.next, wire.size());
    return decoded.value();
}

TEST(AuditNotification, MinimalNotificationRoundTrips) {
    auto decoded = decode_whole(minimal());
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, minimal_record());
    ByteBuffer out;
    ASSERT_TRUE(encode_audit_notification(*decoded, out));
    EXPECT_EQ(octets_of(out), minimal());
}

TEST(AuditNotification, EveryFieldRoundTripsCanonically) {
    ByteBuffer out;
    ASSERT_TRUE(encode_audit_notification(full_record(), out));
    const Octets wire = octets_of(out);
    // Tags 15 and 16 take the extended tag-number form.
    const Octets current_open{0xFE, 0x0F, 0x44};
    // Tag 16 does not fit in four bits, so FE and FF mark an extended number and the next octet
    // holds it. Between them are class 2 and code 40, which is 28 in hexadecimal.
    const Octets result{0xFE, 0x10, 0x91, 0x02, 0x91, 0x28, 0xFF, 0x10};
    EXPECT_NE(std::ranges::search(wire, current_open).begin(), wire.end());
    // Result has the highest tag number and must therefore end the encoding.
    EXPECT_TRUE(std::ranges::equal(std::span(wire).last(result.size()), result));

    // Decoded at an offset with octets on both sides.
    const Octets framed = cat({{0x99}, wire, {0x77}});
    // Starting at 1 shows that the decoder neither assumes offset 0 nor takes the octet after the
    // record as one of its fields.
    auto decoded = test::read_at(framed, 1, decode_audit_notification);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(decoded.next, 1 + wire.size());
    EXPECT_EQ(decoded.value(), full_record());
}

TEST(AuditNotification, OperationAndPriorityRanges) {
    // These lie at the edges of the accepted ranges: the refusal table has 16 and 64, the
    // neighbours of 15 and 63.
    for (const std::uint8_t operation : {15, 32, 63}) {
        EXPECT_TRUE(decode_whole(cat({kSourceDevice, {0x49, operation}, kTargetDevice}))) << int{operation};
    }
    // Both ends of the priority range must pass in both directions; 0 and 17 are refused by the
    // decoder below.
    for (const std::uint8_t priority : {1, 16}) {
        EXPECT_TRUE(decode_whole(cat({minimal(), {0xD9, priority}}))) << int{priority};
        BACnetAuditNotification n = minimal_record();
        n.target_priority = priority;
        ByteBuffer out;
        EXPECT_TRUE(encode_audit_notification(n, out));
    }
}

struct Refusal {
    const char* name;
    Octets wire;
    Error expected;
};

TEST(AuditNotification, DecoderRefusals) {
    // An operation fault is at 7, after the source device, and a fault in an appended field at 16
    // or later. The array index is at 19: one opening tag and the two octets of the property come
    // first. Faults inside a time stamp or recipient are reported at 0, as are wrong contents
    // lengths. Fields must come in tag order, so a source-object after the operation is met where
    // target-device is expected, and is reported as that tag missing.
    const std::vector<Refusal> cases{
        {"operation with a leading zero", cat({kSourceDevice, {0x4A, 0x00, 0x05}, kTargetDevice}),
         Error::decoding(7, "operation must use the shortest Unsigned/Enumerated encoding")},
        {"operation without contents", cat({kSourceDevice, {0x48}, kTargetDevice}),
         Error::decoding(7, "operation must contain at least one octet")},
        {"reserved operation", cat({kSourceDevice, {0x49, 0x10}, kTargetDevice}),
         Error::decoding(7, "AuditNotification operation 16 is reserved")},
        {"operation 64", cat({kSourceDevice, {0x49, 0x40}, kTargetDevice}),
         Error::decoding(7, "AuditNotification operation 64 is reserved")},
        {"priority 0", cat({minimal(), {0xD9, 0x00}}),
         Error::decoding(16, "AuditNotification target-priority 0 is outside 1..=16")},
        {"priority 17", cat({minimal(), {0xD9, 0x11}}),
         Error::decoding(16, "AuditNotification target-priority 17 is outside 1..=16")},
        {"user id 65536", cat({kSourceDevice, kOperationRead, {0x8B, 0x01, 0x00, 0x00}, kTargetDevice}),
         Error::decoding(9, "AuditNotification source-user-id exceeds u16")},
        {"nine-octet invoke id", cat({kSourceDevice, kOperationRead, {0x7D, 0x09, 1, 2, 3, 4, 5, 6, 7, 8, 9}, kTargetDevice}),
         Error::decoding(0, "unsigned requires 1-8 bytes, got 9")},
        {"sequence number with a leading zero", cat({{0x0E, 0x1A, 0x00, 0x05, 0x0F}, minimal()}),
         Error::decoding(0, "AuditNotification source-timestamp is not canonically encoded")},
        {"network number with a leading zero",
         cat({{0x2E, 0x1E, 0x22, 0x00, 0x05, 0x61, 0x01, 0x1F, 0x2F}, kOperationRead, kTargetDevice}),
         Error::decoding(0, "AuditNotification source-device is not canonically encoded")},
        {"two devices in source-device",
         cat({{0x2E, 0x0C, 0x02, 0x00, 0x00, 0x01, 0x0C, 0x02, 0x00, 0x00, 0x03, 0x2F}, kOperationRead, kTargetDevice}),
         Error::decoding(0, "AuditNotification source-device has trailing fields")},
        {"no source-device", cat({kOperationRead, kTargetDevice}),
         Error::decoding(0, "AuditNotification source-device expected opening tag [2]")},
        {"source-object after operation", cat({kSourceDevice, kOperationRead, {0x3C, 0x02, 0x00, 0x00, 0x01}, kTargetDevice}),
         Error::decoding(9, "AuditNotification target-device expected opening tag [10]")},
        {"array index with a leading zero", cat({minimal(), {0xCE, 0x09, 0x55, 0x1A, 0x00, 0x01, 0xCF}}),
         Error::decoding(19, "target-property array-index must use the shortest Unsigned/Enumerated encoding")},
        {"property reference with a third field", cat({minimal(), {0xCE, 0x09, 0x55, 0x19, 0x01, 0x29, 0x01, 0xCF}}),
         Error::decoding(16, "AuditNotification target-property has trailing fields")},
        {"empty target-value", cat({minimal(), {0xEE, 0xEF}}),
         Error::decoding(16, "AuditNotification target-value must not be empty")},
        {"three enumerations in result", cat({minimal(), {0xFE, 0x10, 0x91, 0x01, 0x91, 0x02, 0x91, 0x03, 0xFF, 0x10}}),
         Error::decoding(16, "AuditNotification result has trailing fields")},
        {"result class as Unsigned", cat({minimal(), {0xFE, 0x10, 0x21, 0x01, 0x91, 0x02, 0xFF, 0x10}}),
         Error::decoding(18, "AuditNotification result error-class expected application Enumerated")},
        {"result code above u16", cat({minimal(), {0xFE, 0x10, 0x91, 0x01, 0x93, 0x01, 0x00, 0x00, 0xFF, 0x10}}),
         Error::decoding(20, "AuditNotification result error-code exceeds u16")},
        {"truncated after source-device", kSourceDevice, Error::decoding(7, "tag decode: offset beyond buffer length")},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(fails_with(test::read_at(c.wire, 0, decode_audit_notification), c.expected)) << c.name;
    }
}

TEST(AuditNotification, RawValuesMustBeWellFormedValues) {
    // An application REAL of three octets.
    auto decoded = decode_whole(cat({minimal(), {0xEE, 0x43, 0x00, 0x00, 0x00, 0xEF}}));
    ASSERT_FALSE(decoded);
    // Only the kind is compared, so the wording and position found by the value check may change
    // freely.
    EXPECT_EQ(decoded.error().kind(), ErrorKind::Decoding);

    BACnetAuditNotification n = minimal_record();
    n.current_value = Octets{0x43, 0x00, 0x00, 0x00};
    ByteBuffer out;
    auto written = encode_audit_notification(n, out);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind(), ErrorKind::Encoding);
    // The encoder finds the fault by running a decoding check, then reports it as its own Encoding
    // error with the original text inside. A match of rfind at position 0 means that the message
    // starts with that text.
    EXPECT_EQ(written.error().as<Error::Encoding>()->message.rfind("decoding error", 0), 0U);
}

// The bare text of an Encoding or OutOfRange error.
std::string message_of(const Error& error) {
    // as gives a null pointer when the error is of another kind, so each test falls through to the
    // next.
    if (const auto* e = error.as<Error::Encoding>()) return e->message;
    if (const auto* e = error.as<Error::OutOfRange>()) return e->message;
    return error.message();
}

TEST(AuditNotification, EncoderRefusalsLeaveTheBufferUntouched) {
    // Starts from the full record and applies one change, so the changed field is the only reason
    // for the refusal.
    auto with = [](auto change) {
        BACnetAuditNotification n = full_record();
        change(n);
        return n;
    };
    struct Case {
        const char* name;
        BACnetAuditNotification record;
        ErrorKind kind;
        std::string message;
    };
    // The encoder writes "target priority" where the decoder has "target-priority", so the texts
    // cannot be shared. Object type 1024 is one above what ten bits hold; its empty message means
    // that only the kind is compared.
    const std::vector<Case> cases{
        {"reserved operation", with([](auto& n) { n.operation = AuditOperation{16}; }), ErrorKind::OutOfRange,
         "AuditNotification operation 16 is reserved"},
        {"priority 17", with([](auto& n) { n.target_priority = 17; }), ErrorKind::OutOfRange,
         "AuditNotification target priority 17 is outside 1..=16"},
        {"empty target-value", with([](auto& n) { n.target_value = Octets{}; }), ErrorKind::Encoding,
         "AuditNotification target-value must contain a BACnet value"},
        {"empty current-value", with([](auto& n) { n.current_value = Octets{}; }), ErrorKind::Encoding,
         "AuditNotification current-value must contain a BACnet value"},
        // Found only after earlier fields were written.
        {"bad target object", with([](auto& n) { n.target_object = ObjectIdentifier{ObjectType{1024}, 1}; }),
         ErrorKind::Encoding, ""},
    };
    for (const auto& c : cases) {
        ByteBuffer out;
        out.put_u8(0x55);
        auto written = encode_audit_notification(c.record, out);
        ASSERT_FALSE(written) << c.name;
        EXPECT_EQ(written.error().kind(), c.kind) << c.name;
        if (!c.message.empty()) {
            EXPECT_EQ(message_of(written.error()), c.message) << c.name;
        }
        // The marker must be all that is left, even when the fault is met after several fields
        // were encoded. Callers can thus go on using a buffer after a refusal.
        EXPECT_EQ(octets_of(out), Octets{0x55}) << c.name;
    }
}

}  // namespace
}  // namespace bacnet::audit_notification_test
