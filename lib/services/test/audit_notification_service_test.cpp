/*
 * Holds the encoder and decoder of a notification list to fixed octets, to a size of 1 through
 * 10000 and to exact errors. notification() builds the value form of an element and kNotification
 * its octets; listed() wraps such octets in the list's tags, so the encoder is compared with
 * hand-written data and not merely with its own decoder. The refusal tests also check the output
 * buffer, which has to stay as it was when a request is turned down.
 */
#include "bacnet/services/audit_notification_service.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace bacnet::audit_notification_service_test {
namespace {

using test::fails_with;
using test::is_decoding_error;
using test::is_error;
using test::Octets;
using test::octets_of;

// source-device device 1, operation 0, target-device device 2.
const Octets kNotification{0x2E, 0x0C, 0x02, 0x00, 0x00, 0x01, 0x2F, 0x49, 0x00,
                           0xAE, 0x0C, 0x02, 0x00, 0x00, 0x02, 0xAF};

// With target 2 this is the value form of kNotification, so the two have to change together.
BACnetAuditNotification notification(std::uint32_t target) {
    BACnetAuditNotification n;
    n.source_device = BACnetRecipient{BACnetRecipient::Device{ObjectIdentifier{ObjectType::DEVICE, 1}}};
    n.operation = AuditOperation::READ;
    n.target_device = BACnetRecipient{BACnetRecipient::Device{ObjectIdentifier{ObjectType::DEVICE, target}}};
    return n;
}

// Joins the items with no separator between 0x0E and 0x0F, so item k of 16-octet items starts at 1
// + 16k.
Octets listed(const std::vector<Octets>& items) {
    Octets wire{0x0E};
    for (const Octets& item : items) wire.insert(wire.end(), item.begin(), item.end());
    wire.push_back(0x0F);
    return wire;
}

TEST(AuditNotificationRequest, ListRoundTrips) {
    const AuditNotificationRequest request{{notification(2), notification(2)}};
    ByteBuffer out;
    ASSERT_TRUE(AuditNotificationRequest::try_encode(request, out));
    EXPECT_EQ(octets_of(out), listed({kNotification, kNotification}));
    auto decoded = AuditNotificationRequest::decode(out.span());
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, request);
}

TEST(AuditNotificationRequest, CountLimitsOfTheEncoder) {
    ByteBuffer out;
    EXPECT_TRUE(is_error<Error::OutOfRange>(AuditNotificationRequest::try_encode({}, out),
                                            "AuditNotification notifications count 0 is outside 1..=10000"));
    AuditNotificationRequest many{std::vector<BACnetAuditNotification>(10001, notification(2))};
    EXPECT_TRUE(is_error<Error::OutOfRange>(AuditNotificationRequest::try_encode(many, out),
                                            "AuditNotification notifications count 10001 is outside 1..=10000"));
    EXPECT_TRUE(out.empty());
    // Drops to 10000, the largest accepted count, and reuses the buffer that both refusals left
    // empty.
    many.notifications.pop_back();
    ASSERT_TRUE(AuditNotificationRequest::try_encode(many, out));
    auto decoded = AuditNotificationRequest::decode(out.span());
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(decoded->notifications.size(), 10000U);

    // A notification's own refusal leaves the buffer as it was.
    ByteBuffer untouched;
    AuditNotificationRequest reserved{{notification(2), notification(2)}};
    // The fault sits in the second element, so an encoder that wrote the first one before noticing
    // it would fail the check below.
    reserved.notifications[1].operation = AuditOperation{16};
    EXPECT_FALSE(AuditNotificationRequest::try_encode(reserved, untouched));
    EXPECT_TRUE(untouched.empty());
}

TEST(AuditNotificationRequest, DecoderRefusals) {
    Octets trailing = listed({kNotification});
    trailing.push_back(0x00);
    Octets bad_second = kNotification;
    // Index 8 is the content octet behind the tag 0x49; 0x10 makes the operation 16.
    bad_second[8] = 0x10;  // reserved operation
    Octets ten_thousand_and_one{0x0E};
    for (int i = 0; i < 10001; ++i) ten_thousand_and_one.insert(ten_thousand_and_one.end(), kNotification.begin(), kNotification.end());
    ten_thousand_and_one.push_back(0x0F);
    struct Case {
        const char* name;
        Octets wire;
        Error expected;
    };
    // Offsets count from the start of the service data. The opening tag takes 1 octet and a
    // notification 16, so the second one's operation tag, 7 octets into it, is at 24. The count
    // error lies at 160001, where the 10001st notification begins, so 10000 are still accepted.
    const std::vector<Case> cases{
        {"empty list", {0x0E, 0x0F}, Error::decoding(1, "AuditNotification notifications must not be empty")},
        {"octet after the list", trailing, Error::reject(RejectReason::TOO_MANY_ARGUMENTS)},
        {"no opening tag", kNotification, Error::decoding(0, "AuditNotification expected notifications opening tag [0]")},
        // The second notification's error at its place in the service data.
        {"bad second notification", listed({kNotification, bad_second}),
         Error::decoding(1 + 16 + 7, "AuditNotification operation 16 is reserved")},
        {"10001 notifications", ten_thousand_and_one,
         Error::decoding(1 + 16 * 10000, "AuditNotification notifications count exceeds limit")},
    };
    for (const auto& c : cases) EXPECT_TRUE(fails_with(AuditNotificationRequest::decode(c.wire), c.expected)) << c.name;
}

}  // namespace
}  // namespace bacnet::audit_notification_service_test
