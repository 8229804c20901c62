/*
 * Checks the AuditLogQuery request and acknowledgement codecs. Requests are round-tripped with few
 * and with many fields set, and wires assembled from nested helpers probe the decoder's refusals.
 * The acknowledgement tests repeat one fixed record to check the list, its limit of 10000 records
 * and the flag after it. Several offsets in the expected errors follow from the lengths of the
 * helpers' fixed octets, so changing a helper's layout shifts them.
 */
#include "bacnet/services/audit_log_query.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace bacnet::audit_log_query_test {
namespace {

using test::fails_with;
using test::is_decoding_error;
using test::is_error;
using test::Octets;
using test::octets_of;

using ByTarget = BACnetAuditLogQueryParameters::ByTarget;
using BySource = BACnetAuditLogQueryParameters::BySource;

// The type is given by number: 61 shifted left by 22 bits, plus instance 1, is 0x0F400001, the
// identifier that opens the wires below.
const ObjectIdentifier kAuditLog{ObjectType{61}, 1};
const ObjectIdentifier kDevice5{ObjectType::DEVICE, 5};

// Sets the device and leaves the other members at their defaults, so a test adds just the options
// it is about.
ByTarget by_target(ObjectIdentifier device) {
    ByTarget query;
    query.target_device_identifier = device;
    return query;
}

// Audit Log 1, by target device 5 with every option absent, 10 records.
Octets by_target_wire(const Octets& kind_contents, const Octets& tail = {0x39, 0x0A}) {
    // The log identifier fills offsets 0 to 4, tag 1 opens at 5 and the by-target choice at 6.
    // With the 7 octets of the minimal contents and two closing tags, the tail begins at 5 + 2 + 7
    // + 2 = 16, the offset several refusals expect.
    Octets wire{0x0C, 0x0F, 0x40, 0x00, 0x01, 0x1E, 0x0E};
    wire.insert(wire.end(), kind_contents.begin(), kind_contents.end());
    wire.insert(wire.end(), {0x0F, 0x1F});
    wire.insert(wire.end(), tail.begin(), tail.end());
    return wire;
}
const Octets kDevice5Wire{0x0C, 0x02, 0x00, 0x00, 0x05};

// The device takes 5 octets, so whatever is passed as rest starts at offset 5 of the by-target
// contents.
Octets device5_and(const Octets& rest) {
    Octets contents = kDevice5Wire;
    contents.insert(contents.end(), rest.begin(), rest.end());
    return contents;
}

// The ASSERT macros require a function returning void, and a failure leaves this helper only, not
// the test that called it. The decoder reads a span over out, so out has to stay alive and
// unmodified during the decode.
template <class Record>
void expect_round_trip(const Record& record) {
    ByteBuffer out;
    ASSERT_TRUE(Record::try_encode(record, out));
    auto decoded = Record::decode(out.span());
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, record);
}

TEST(AuditLogQueryRequest, MinimalByTargetDecodes) {
    // 0x79, 0x00 is context tag 7 holding 0, the successful-actions-only flag set to false. The
    // flag cannot be left out even when the options are; the row that ends after the device is
    // refused.
    auto decoded = AuditLogQueryRequest::decode(by_target_wire(device5_and({0x79, 0x00})));
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, (AuditLogQueryRequest{kAuditLog, {by_target(kDevice5)}, std::nullopt, 10}));
}

TEST(AuditLogQueryRequest, EveryFieldRoundTrips) {
    ByTarget target = by_target(kDevice5);
    target.target_device_address = BACnetAddress{7, SmallOctets{1, 2, 3, 4, 5, 6}};
    target.target_object_identifier = ObjectIdentifier{ObjectType::ANALOG_VALUE, 3};
    target.target_property_identifier = 85;
    // The values sit at the edges of their ranges: an array index needing all 64 bits, priority 16
    // as the highest allowed, an operation numbered past 32, a start above the signed 32-bit range
    // and a count of 65535, the u16 maximum.
    target.target_array_index = 1ULL << 63;
    target.target_priority = 16;
    target.operations = AuditOperationFlags::of({AuditOperation::WRITE, AuditOperation{40}});
    target.successful_actions_only = true;
    expect_round_trip(AuditLogQueryRequest{kAuditLog, {target}, 4000000000U, 65535});

    // A MAC too long to be held inline travels the same way.
    BySource source;
    source.source_device_identifier = kDevice5;
    source.source_device_address = BACnetAddress{65535, SmallOctets{1, 2, 3, 4, 5, 6, 7}};
    source.source_object_identifier = ObjectIdentifier{ObjectType::DEVICE, 5};
    // Sets the operations to an empty set, in contrast to the first request, where two operations
    // are named.
    source.operations = AuditOperationFlags{};
    expect_round_trip(AuditLogQueryRequest{kAuditLog, {source}, std::nullopt, 1});
}

TEST(AuditLogQueryRequest, TargetPriorityRange) {
    ByTarget target = by_target(kDevice5);
    target.target_priority = 17;
    ByteBuffer out;
    EXPECT_TRUE(is_error<Error::Encoding>(AuditLogQueryRequest::try_encode({kAuditLog, {target}, std::nullopt, 1}, out),
                                          "AuditLogQuery target-priority must be in 1..=16"));
    // Zero is just below the range as 17 is just above it. Both attempts share one buffer, so the
    // check that it is empty shows that neither refusal wrote anything.
    target.target_priority = 0;
    EXPECT_FALSE(AuditLogQueryRequest::try_encode({kAuditLog, {target}, std::nullopt, 1}, out));
    EXPECT_TRUE(out.empty());
    // 0x59, 0x00 is context tag 5 with priority 0. The decoder applies the same range as the
    // encoder and reports the offset within the by-target contents, where the tag follows the 5
    // octets of the device.
    EXPECT_TRUE(is_decoding_error(AuditLogQueryRequest::decode(by_target_wire(device5_and({0x59, 0x00, 0x79, 0x00}))),
                                  5, "AuditLogQuery target-priority must be in 1..=16"));
}

TEST(AuditLogQueryRequest, DecoderRefusals) {
    const Octets minimal_contents = device5_and({0x79, 0x00});
    struct Case {
        const char* name;
        Octets wire;
        Error expected;
    };
    // Errors outside the chosen kind count offsets from the start of the request, those inside it
    // from its first contents octet. For the network number, the address opens at 5 and the
    // number's tag is at 6, with 0x010000 being 65536. For two kinds, the first closes at 14 and
    // the second opens at 15 of the request. The successful-actions-only flag is tag 7 by target
    // but tag 4 by source, hence 0x49 in the by-source row.
    const std::vector<Case> cases{
        {"count with a leading zero", by_target_wire(minimal_contents, {0x3A, 0x00, 0x0A}),
         Error::decoding(16, "AuditLogQuery requested-count must use the shortest Unsigned/Enumerated encoding")},
        {"count above u16", by_target_wire(minimal_contents, {0x3B, 0x01, 0x00, 0x00}),
         Error::decoding(16, "AuditLogQuery requested-count exceeds u16")},
        {"no count", by_target_wire(minimal_contents, {}), Error::decoding(16, "tag decode: offset beyond buffer length")},
        {"octet after the count", by_target_wire(minimal_contents, {0x39, 0x0A, 0x00}),
         Error::reject(RejectReason::TOO_MANY_ARGUMENTS)},
        {"start-at with a leading zero", by_target_wire(minimal_contents, {0x2A, 0x00, 0x01, 0x39, 0x0A}),
         Error::decoding(16, "AuditLogQuery start-at-sequence-number must use the shortest Unsigned/Enumerated encoding")},
        {"ends after the device", by_target_wire(kDevice5Wire),
         Error::decoding(5, "tag decode: offset beyond buffer length")},
        {"tag 8 for successful-actions-only", by_target_wire(device5_and({0x89, 0x00})),
         Error::decoding(5, "AuditLogQuery by-target successful-actions-only expected context tag 7")},
        {"network number 65536",
         by_target_wire(device5_and({0x1E, 0x23, 0x01, 0x00, 0x00, 0x61, 0x01, 0x1F, 0x79, 0x00})),
         Error::decoding(6, "AuditLogQuery by-target address network-number exceeds u16")},
        {"address without a MAC", by_target_wire(device5_and({0x1E, 0x21, 0x01, 0x1F, 0x79, 0x00})),
         Error::decoding(8, "tag decode: offset beyond buffer length")},
        {"address with a Boolean for its MAC", by_target_wire(device5_and({0x1E, 0x21, 0x01, 0x10, 0x1F, 0x79, 0x00})),
         Error::decoding(8, "AuditLogQuery by-target address mac-address expected application tag 6")},
        {"array index with a leading zero", by_target_wire(device5_and({0x4A, 0x00, 0x01, 0x79, 0x00})),
         Error::decoding(5, "AuditLogQuery by-target target-array-index must use the shortest Unsigned/Enumerated encoding")},
        {"kind [2]", {0x0C, 0x0F, 0x40, 0x00, 0x01, 0x1E, 0x2E, 0x2F, 0x1F, 0x39, 0x0A},
         Error::decoding(6, "AuditLogQuery query-parameters expected by-target [0] or by-source [1]")},
        {"two kinds",
         {0x0C, 0x0F, 0x40, 0x00, 0x01, 0x1E, 0x0E, 0x0C, 0x02, 0x00, 0x00, 0x05, 0x79, 0x00, 0x0F, 0x0E, 0x0F, 0x1F,
          0x39, 0x0A},
         Error::decoding(15, "AuditLogQuery query-parameters has trailing data")},
        {"by-source Boolean 2",
         {0x0C, 0x0F, 0x40, 0x00, 0x01, 0x1E, 0x1E, 0x0C, 0x02, 0x00, 0x00, 0x05, 0x49, 0x02, 0x1F, 0x1F, 0x39, 0x0A},
         Error::decoding(5, "AuditLogQuery by-source successful-actions-only expected Boolean 0 or 1")},
        {"no query parameters", {0x0C, 0x0F, 0x40, 0x00, 0x01, 0x39, 0x0A},
         Error::decoding(5, "AuditLogQuery query-parameters expected opening tag 1")},
    };
    for (const auto& c : cases) EXPECT_TRUE(fails_with(AuditLogQueryRequest::decode(c.wire), c.expected)) << c.name;
}

// 2024-01-15 12:00:00.00, time change 1.0, sequence number 5.
const Octets kResult{0x09, 0x05, 0x1E, 0x0E, 0xA4, 0x7C, 0x01, 0x0F, 0x01, 0xB4, 0x0C, 0x00, 0x00,
                     0x00, 0x0F, 0x1E, 0x2C, 0x3F, 0x80, 0x00, 0x00, 0x1F, 0x1F};

Octets ack_wire(const std::vector<Octets>& results, const Octets& tail = {0x29, 0x01}) {
    // Six octets come before the records, so the first starts at offset 6. The default tail is
    // context tag 2 holding 1, meaning no more items.
    Octets wire{0x0C, 0x0F, 0x40, 0x00, 0x01, 0x1E};
    for (const Octets& result : results) wire.insert(wire.end(), result.begin(), result.end());
    wire.push_back(0x1F);
    wire.insert(wire.end(), tail.begin(), tail.end());
    return wire;
}

TEST(AuditLogQueryAck, RecordsRoundTrip) {
    auto decoded = AuditLogQueryAck::decode(ack_wire({kResult, kResult}));
    ASSERT_TRUE(decoded) << decoded.error().message();
    ASSERT_EQ(decoded->records.size(), 2U);
    EXPECT_EQ(decoded->records[1].sequence_number, 5U);
    EXPECT_TRUE(decoded->no_more_items);
    ByteBuffer out;
    ASSERT_TRUE(AuditLogQueryAck::try_encode(*decoded, out));
    // Encoding the decoded value must give back the very octets it came from, so the record
    // contents are verified without comparing them member by member.
    EXPECT_EQ(octets_of(out), ack_wire({kResult, kResult}));

    // An empty list is valid, and the flag is independent of it: 0x29, 0x00 says that more items
    // remain.
    auto empty = AuditLogQueryAck::decode(ack_wire({}, {0x29, 0x00}));
    ASSERT_TRUE(empty) << empty.error().message();
    EXPECT_EQ(*empty, (AuditLogQueryAck{kAuditLog, {}, false}));
}

TEST(AuditLogQueryAck, CountLimits) {
    const BACnetAuditLogRecordResult record{
        5, {DateTime{Date{124, 1, 15, 1}, Time{12, 0, 0, 0}}, BACnetAuditLogRecord::TimeChange{1.0F}}};
    // One record over the limit. The count is checked before anything is written, as the empty
    // buffer shows.
    AuditLogQueryAck ack{kAuditLog, std::vector<BACnetAuditLogRecordResult>(10001, record), true};
    ByteBuffer out;
    EXPECT_TRUE(is_error<Error::OutOfRange>(AuditLogQueryAck::try_encode(ack, out),
                                            "AuditLogQuery-ACK record count 10001 exceeds 10000"));
    EXPECT_TRUE(out.empty());

    // The decoder stops on reaching the first record too many: 6 octets of prefix plus 10000
    // records of 23 octets puts that at offset 230006.
    const Octets wire = ack_wire(std::vector<Octets>(10001, kResult));
    EXPECT_TRUE(is_decoding_error(AuditLogQueryAck::decode(wire), 6 + 10000 * kResult.size(),
                                  "AuditLogQuery-ACK record count exceeds 10000"));
}

TEST(AuditLogQueryAck, DecoderRefusals) {
    struct Case {
        const char* name;
        Octets wire;
        Error expected;
    };
    // With one record the list closes at 6 + 23 = 29, so the flag is at 30; with none it closes at
    // 6, the flag fills 7 and 8, and the extra octet is at 9. That surplus gives a decoding error
    // here, whereas the request decoder answers surplus octets with a Reject.
    const std::vector<Case> cases{
        {"no-more-items 2", ack_wire({kResult}, {0x29, 0x02}),
         Error::decoding(30, "AuditLogQuery-ACK no-more-items expected Boolean 0 or 1")},
        {"octet after no-more-items", ack_wire({}, {0x29, 0x01, 0x00}),
         Error::decoding(9, "AuditLogQuery-ACK has trailing service data")},
        {"no record list", {0x0C, 0x0F, 0x40, 0x00, 0x01, 0x29, 0x01},
         Error::decoding(5, "AuditLogQuery-ACK record list expected opening tag [1]")},
        {"sequence number with a leading zero",
         ack_wire({Octets{0x0A, 0x00, 0x05, 0x1E, 0x0E, 0xA4, 0x7C, 0x01, 0x0F, 0x01, 0xB4, 0x0C, 0x00, 0x00, 0x00,
                          0x0F, 0x1E, 0x2C, 0x3F, 0x80, 0x00, 0x00, 0x1F, 0x1F}}),
         Error::decoding(6, "AuditLogQuery-ACK sequence-number must use the shortest Unsigned/Enumerated encoding")},
    };
    for (const auto& c : cases) EXPECT_TRUE(fails_with(AuditLogQueryAck::decode(c.wire), c.expected)) << c.name;
}

}  // namespace
}  // namespace bacnet::audit_log_query_test
