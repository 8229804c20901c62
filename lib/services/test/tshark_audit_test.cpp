// The audit services as an independent dissector sees them: our
// ConfirmedAuditNotification, UnconfirmedAuditNotification and AuditLogQuery
// request and acknowledgement must dissect without a malformed mark.
#include "bacnet/services/audit_log_query.hpp"
#include "bacnet/services/audit_notification_service.hpp"
#include "bacnet/testing/tshark.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace bacnet::tshark_audit_test {
namespace {

using testing::complex_ack;
using testing::confirmed_request;
using testing::encoded;
using testing::unconfirmed_request;

// One notification shared by both notification services and by the first record of the query
// acknowledgement, so a changed field here affects several expected texts in the test below.
BACnetAuditNotification notification() {
    BACnetAuditNotification n;
    n.source_timestamp = BACnetTimeStamp{DateTime{Date{124, 1, 15, 1}, Time{12, 0, 0, 0}}};
    n.source_device = BACnetRecipient{BACnetRecipient::Device{ObjectIdentifier{ObjectType::DEVICE, 1}}};
    n.operation = AuditOperation::WRITE;
    n.source_comment = "operator";
    // Checked through the unconfirmed frame, which expects "invoke-id: (Unsigned) 7". This is a
    // field of the notification, separate from the invoke id of the message that carries it.
    n.invoke_id = 7;
    n.target_device = BACnetRecipient{BACnetRecipient::Device{ObjectIdentifier{ObjectType::DEVICE, 2}}};
    n.target_object = ObjectIdentifier{ObjectType::ANALOG_VALUE, 3};
    // The second member is the array index; nullopt leaves it off the wire, so the whole property
    // is meant.
    n.target_property = BACnetAuditNotification::TargetProperty{PropertyIdentifier::PRESENT_VALUE, std::nullopt};
    n.target_priority = 8;
    // The value is held already encoded, tag included: 0x44 marks a Real of four octets and
    // 0x42280000 is 42.0. The dissector must print it as "Present Value (real): 42".
    n.target_value = std::vector<std::uint8_t>{0x44, 0x42, 0x28, 0x00, 0x00};
    return n;
}

TEST(TsharkAudit, DissectorAcceptsOurAuditServices) {
    const AuditNotificationRequest notifications{{notification()}};
    // Only the device and object are set; the target's other fields keep their defaults.
    AuditLogQueryByTarget target;
    target.target_device_identifier = ObjectIdentifier{ObjectType::DEVICE, 2};
    target.target_object_identifier = ObjectIdentifier{ObjectType::ANALOG_VALUE, 3};
    // Object type 61 is the audit log, as the expected "audit-log, 1" confirms. The last two
    // numbers are the first sequence number wanted, 1, and the record count, 10.
    const AuditLogQueryRequest query{ObjectIdentifier{ObjectType{61}, 1}, {target}, 1, 10};
    // Two records cover two kinds of log entry: number 5 holds a whole notification, number 6, one
    // second later, a clock change of 1.0. The closing true is the flag shown as "no-more-items:
    // TRUE".
    const AuditLogQueryAck ack{ObjectIdentifier{ObjectType{61}, 1},
                               {{5, {DateTime{Date{124, 1, 15, 1}, Time{12, 0, 0, 0}}, notification()}},
                                {6, {DateTime{Date{124, 1, 15, 1}, Time{12, 0, 1, 0}},
                                     BACnetAuditLogRecord::TimeChange{1.0F}}}},
                               true};
    // The service numbers come from the library's own constants, so the numbers in the expected
    // texts, such as "auditLogQuery (33)", check those constants as well as the encoding.
    testing::expect_clean_dissections({
        {"ConfirmedAuditNotification",
         confirmed_request(ConfirmedServiceChoice::CONFIRMED_AUDIT_NOTIFICATION.value, encoded(notifications)),
         {"confirmedAuditNotification (32)", "operation:  write (1)", "source-comment: UTF-8 'operator'",
          "target-object: ", "analog-value, 3", "target-priority: (Unsigned) 8", "Present Value (real): 42"}},
        {"UnconfirmedAuditNotification",
         unconfirmed_request(UnconfirmedServiceChoice::UNCONFIRMED_AUDIT_NOTIFICATION.value, encoded(notifications)),
         {"unconfirmedAuditNotification (12)", "invoke-id: (Unsigned) 7"}},
        {"AuditLogQuery", confirmed_request(ConfirmedServiceChoice::AUDIT_LOG_QUERY.value, encoded(query)),
         {"auditLogQuery (33)", "audit-log, 1", "start-at-sequence-number: (Unsigned) 1",
          "requested-count: (Unsigned) 10"}},
        {"AuditLogQuery ACK", complex_ack(ConfirmedServiceChoice::AUDIT_LOG_QUERY.value, encoded(ack)),
         {"auditLogQuery (33)", "sequence-number: (Unsigned) 5", "sequence-number: (Unsigned) 6",
          "time-change: 1.000000 (Real)", "no-more-items: TRUE"}},
    });
}

}  // namespace
}  // namespace bacnet::tshark_audit_test
