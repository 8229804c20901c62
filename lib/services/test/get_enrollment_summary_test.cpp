/*
 * Checks how enrollment summary requests and acknowledgments are written and read. Round trips
 * compare a value with exact octets both ways. Refusals on the writing side must leave the buffer
 * empty. On the reading side they come in two kinds that callers can tell apart: a reject with a
 * reason, for filter values that are undefined or badly formed, and a decoding error with an
 * offset and message, for broken structure or numbers too large for their type.
 */
#include "bacnet/services/get_enrollment_summary.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace bacnet::get_enrollment_summary_test {
namespace {

using test::Octets;

// Instance 1234 is 0x4D2 and the device type is 8, so this object packs to 8 << 22 | 1234, seen as
// 02 00 04 D2 in the octets below.
const BACnetRecipient device_1234{BACnetRecipient::Device{ObjectIdentifier{ObjectType::DEVICE, 1234}}};

TEST(GetEnrollmentSummaryRequest, EncodesAndDecodesEveryFilter) {
    struct Case {
        const char* name;
        GetEnrollmentSummaryRequest request;
        Octets octets;
    };
    // The filters are written in ascending context tag order, 0 to 5, and an absent one leaves no
    // octets. In the first case 1E and 1F open and close the enrollment filter, 0E and 0F the
    // recipient inside it, and 4E and 4F the priority filter. So 4E 09 01 19 64 4F is a minimum of
    // 1 under tag 0 and a maximum of 100 under tag 1. Equal bounds, 9 and 9, are a valid range.
    const Case cases[] = {
        {"all filters",
         {1, GetEnrollmentSummaryRequest::EnrollmentFilter{device_1234, 7}, EnrollmentSummaryEventStateFilter{2},
          EventType{0}, GetEnrollmentSummaryRequest::PriorityFilter{1, 100}, 5u},
         {0x09, 0x01, 0x1E, 0x0E, 0x0C, 0x02, 0x00, 0x04, 0xD2, 0x0F, 0x19, 0x07, 0x1F,
          0x29, 0x02, 0x39, 0x00, 0x4E, 0x09, 0x01, 0x19, 0x64, 0x4F, 0x59, 0x05}},
        {"acknowledgment filter only", {0, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
         {0x09, 0x00}},
        {"equal priority bounds",
         {2, std::nullopt, std::nullopt, std::nullopt, GetEnrollmentSummaryRequest::PriorityFilter{9, 9},
          std::nullopt},
         {0x09, 0x02, 0x4E, 0x09, 0x09, 0x19, 0x09, 0x4F}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ByteBuffer buffer;
        ASSERT_TRUE(GetEnrollmentSummaryRequest::try_encode(c.request, buffer));
        EXPECT_EQ(test::octets_of(buffer), c.octets);
        auto decoded = GetEnrollmentSummaryRequest::decode(c.octets);
        // A fatal check, because the next line dereferences the result. It also ends the whole
        // test, so later cases in the table do not run after a failure here.
        ASSERT_TRUE(decoded) << to_debug(decoded.error());
        EXPECT_EQ(*decoded, c.request);
    }
}

TEST(GetEnrollmentSummaryRequest, TryEncodeRefusesBeforeWriting) {
    GetEnrollmentSummaryRequest base;
    struct Case {
        const char* name;
        GetEnrollmentSummaryRequest request;
        const char* message;
    };
    // Changes a fresh copy of base, so no case inherits another's bad field and each message can
    // be tied to one filter.
    auto with = [&](auto change) {
        GetEnrollmentSummaryRequest request = base;
        change(request);
        return request;
    };
    const Case cases[] = {
        {"acknowledgment filter 3", with([](auto& r) { r.acknowledgment_filter = 3; }),
         "EnrollmentSummary acknowledgmentFilter is an undefined enumeration"},
        {"event state filter 5", with([](auto& r) { r.event_state_filter = EnrollmentSummaryEventStateFilter{5}; }),
         "EnrollmentSummary eventStateFilter is an undefined enumeration"},
        {"inverted priorities",
         with([](auto& r) { r.priority_filter = GetEnrollmentSummaryRequest::PriorityFilter{200, 100}; }),
         "EnrollmentSummary priorityFilter minimum exceeds maximum"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ByteBuffer buffer;
        EXPECT_TRUE(test::is_error<Error::Encoding>(GetEnrollmentSummaryRequest::try_encode(c.request, buffer),
                                                    c.message));
        EXPECT_EQ(buffer.size(), 0u);
    }
    ByteBuffer buffer;
    // The instance part of an object identifier has 22 bits, so the largest value is 4194303 and
    // this is one above it. The fault sits inside the nested recipient, after the acknowledgment
    // filter in wire order, yet the buffer must still be empty.
    const BACnetRecipient bad{BACnetRecipient::Device{ObjectIdentifier{ObjectType::DEVICE, 4194304}}};
    EXPECT_FALSE(GetEnrollmentSummaryRequest::try_encode(
        with([&](auto& r) { r.enrollment_filter = GetEnrollmentSummaryRequest::EnrollmentFilter{bad, 1}; }), buffer));
    EXPECT_EQ(buffer.size(), 0u);
}

TEST(GetEnrollmentSummaryRequest, UndefinedOrMalformedFiltersAreRejected) {
    struct Case {
        const char* name;
        Octets octets;
        // In this table 8 goes with a properly written number that has no defined meaning, such as
        // 3, or 01 00, which is 256. 10 goes with a bad form: no content octets, a needless
        // leading zero, or a minimum priority above the maximum. Form is judged before meaning, as
        // 00 02 gives 10 although 2 itself is accepted as an acknowledgment filter.
        std::uint8_t reason;
    };
    const Case cases[] = {
        {"acknowledgment filter 3", {0x09, 0x03}, 8},
        {"acknowledgment filter 00 02", {0x0A, 0x00, 0x02}, 10},
        {"acknowledgment filter 01 00", {0x0A, 0x01, 0x00}, 8},
        {"empty acknowledgment filter", {0x08}, 10},
        {"event state filter 5", {0x09, 0x00, 0x29, 0x05}, 8},
        {"empty event state filter", {0x09, 0x00, 0x28}, 10},
        {"event state filter 00 01", {0x09, 0x00, 0x2A, 0x00, 0x01}, 10},
        {"event state filter 01 00", {0x09, 0x00, 0x2A, 0x01, 0x00}, 8},
        {"priorities 9 to 3", {0x09, 0x00, 0x4E, 0x09, 0x09, 0x19, 0x03, 0x4F}, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(test::fails_with(GetEnrollmentSummaryRequest::decode(c.octets), Error::reject(RejectReason{c.reason})));
    }
}

TEST(GetEnrollmentSummaryRequest, DecoderRefusals) {
    struct Case {
        const char* name;
        Octets octets;
        // Where the error points depends on the field. Missing tags and surplus octets are
        // reported at the octet found there. An oversized process identifier is reported at its
        // contents: tag at 10, extended length at 11, value at 12. A minimum priority of 01 00
        // likewise gives 4, just past its tag at 3. The event type and notification class filters
        // instead report their own tag, at 2, when the value exceeds u32. Keep these differences
        // in mind when moving the range checks.
        std::size_t offset;
        const char* message;
    };
    const Case cases[] = {
        {"no acknowledgment filter", {0x19, 0x00}, 0, "EnrollmentSummary expected context tag 0"},
        {"acknowledgment filter cut short", {0x0A, 0x01}, 1, "EnrollmentSummary truncated at acknowledgmentFilter"},
        {"empty enrollment filter", {0x09, 0x00, 0x1E, 0x1F}, 3, "EnrollmentSummary expected recipient tag 0"},
        {"octet after the recipient",
         {0x09, 0x00, 0x1E, 0x0E, 0x0C, 0x02, 0x00, 0x04, 0xD2, 0x00, 0x0F, 0x19, 0x07, 0x1F}, 9,
         "EnrollmentSummary recipient has trailing data"},
        {"no process identifier", {0x09, 0x00, 0x1E, 0x0E, 0x0C, 0x02, 0x00, 0x04, 0xD2, 0x0F, 0x1F}, 10,
         "EnrollmentSummary expected processIdentifier tag 1"},
        {"process identifier above u32",
         {0x09, 0x00, 0x1E, 0x0E, 0x0C, 0x02, 0x00, 0x04, 0xD2, 0x0F, 0x1D, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00, 0x1F},
         12, "EnrollmentSummary processIdentifier exceeds u32"},
        {"octet after the process identifier",
         {0x09, 0x00, 0x1E, 0x0E, 0x0C, 0x02, 0x00, 0x04, 0xD2, 0x0F, 0x19, 0x07, 0x00, 0x1F}, 12,
         "EnrollmentSummary enrollmentFilter has trailing data"},
        {"event type above u32", {0x09, 0x00, 0x3D, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00}, 2,
         "EnrollmentSummary eventTypeFilter exceeds u32"},
        {"minimum priority above u8", {0x09, 0x00, 0x4E, 0x0A, 0x01, 0x00, 0x19, 0x03, 0x4F}, 4,
         "EnrollmentSummary minPriority exceeds u8"},
        {"no minimum priority", {0x09, 0x00, 0x4E, 0x19, 0x03, 0x4F}, 3, "EnrollmentSummary expected minPriority tag 0"},
        {"no maximum priority", {0x09, 0x00, 0x4E, 0x09, 0x01, 0x4F}, 5, "EnrollmentSummary expected maxPriority tag 1"},
        {"octet after the maximum", {0x09, 0x00, 0x4E, 0x09, 0x01, 0x19, 0x03, 0x29, 0x00, 0x4F}, 7,
         "EnrollmentSummary priorityFilter has trailing data"},
        {"notification class above u32", {0x09, 0x00, 0x5D, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00}, 2,
         "EnrollmentSummary notificationClassFilter exceeds u32"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(test::is_decoding_error(GetEnrollmentSummaryRequest::decode(c.octets), c.offset, c.message));
    }
    // A filter out of its place is an argument too many.
    EXPECT_TRUE(test::fails_with(GetEnrollmentSummaryRequest::decode(Octets{0x09, 0x00, 0x59, 0x05, 0x39, 0x00}),
                                 Error::reject(RejectReason::TOO_MANY_ARGUMENTS)));
}

TEST(GetEnrollmentSummaryAck, EncodesAndDecodesEntriesWithAndWithoutClass) {
    const GetEnrollmentSummaryAck ack{{
        {ObjectIdentifier{ObjectType{2}, 1}, EventType{0}, EventState::NORMAL, 255, std::nullopt},
        {ObjectIdentifier{ObjectType::ANALOG_INPUT, 7}, EventType{1}, EventState::OFFNORMAL, 100, 5u},
    }};
    // The notification class is optional and has no marker of its own. After the first entry's
    // priority, 21 FF, comes C4, an object identifier tag, so the entry has no class and a new one
    // begins. After the second entry's priority, 21 64, comes another unsigned, 21 05, which is
    // its class. Event type and event state both use tag 91, so only their order tells them apart.
    const Octets octets{0xC4, 0x00, 0x80, 0x00, 0x01, 0x91, 0x00, 0x91, 0x00, 0x21, 0xFF, 0xC4, 0x00,
                        0x00, 0x00, 0x07, 0x91, 0x01, 0x91, 0x02, 0x21, 0x64, 0x21, 0x05};
    ByteBuffer buffer;
    ASSERT_TRUE(GetEnrollmentSummaryAck::encode(ack, buffer));
    EXPECT_EQ(test::octets_of(buffer), octets);
    auto decoded = GetEnrollmentSummaryAck::decode(octets);
    ASSERT_TRUE(decoded) << to_debug(decoded.error());
    EXPECT_EQ(*decoded, ack);

    auto empty = GetEnrollmentSummaryAck::decode({});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->entries.empty());

    GetEnrollmentSummaryAck bad = ack;
    // Type 1024 does not fit in ten bits. As it is in the second entry, the empty buffer shows
    // that the first one was not left half delivered.
    bad.entries[1].object_id = ObjectIdentifier{ObjectType{1024}, 0};
    ByteBuffer refused;
    EXPECT_FALSE(GetEnrollmentSummaryAck::encode(bad, refused));
    EXPECT_EQ(refused.size(), 0u);
}

TEST(GetEnrollmentSummaryAck, DecoderRefusals) {
    // Nine octets that stop just before the priority, so the priority tag lands at offset 9 and
    // its contents at 10.
    const Octets head{0xC4, 0x00, 0x00, 0x00, 0x07, 0x91, 0x01, 0x91, 0x02};
    auto with_head = [&](Octets rest) {
        Octets octets = head;
        octets.insert(octets.end(), rest.begin(), rest.end());
        return octets;
    };
    struct Case {
        const char* name;
        Octets octets;
        std::size_t offset;
        const char* message;
    };
    // A priority of 01 00 is 256, one above what u8 holds. In the class cases the priority 21 64
    // fills offsets 9 and 10 and the class tag is at 11. Its contents begin at 12 with a short
    // length, but at 13 when the length needs an octet of its own, as in 25 05.
    const Case cases[] = {
        {"no object identifier", {0x91, 0x00}, 0, "EnrollmentSummaryAck expected object-id application tag"},
        {"object identifier cut short", {0xC4, 0x00}, 1, "EnrollmentSummaryAck truncated at object-id"},
        {"no event type", {0xC4, 0x00, 0x00, 0x00, 0x07, 0x21, 0x00}, 5,
         "EnrollmentSummaryAck expected eventType enumerated tag"},
        {"event type above u32", {0xC4, 0x00, 0x00, 0x00, 0x07, 0x95, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00}, 7,
         "EnrollmentSummaryAck eventType exceeds u32"},
        {"no event state", {0xC4, 0x00, 0x00, 0x00, 0x07, 0x91, 0x01, 0x21, 0x00}, 7,
         "EnrollmentSummaryAck expected eventState enumerated tag"},
        {"no priority", with_head({0x91, 0x00}), 9, "EnrollmentSummaryAck expected priority unsigned tag"},
        {"priority cut short", with_head({0x22, 0x01}), 10, "EnrollmentSummaryAck truncated at priority"},
        {"priority 256", with_head({0x22, 0x01, 0x00}), 10, "EnrollmentSummaryAck priority exceeds u8"},
        {"class cut short", with_head({0x21, 0x64, 0x22, 0x05}), 12,
         "EnrollmentSummaryAck truncated at notificationClass"},
        {"class above u32", with_head({0x21, 0x64, 0x25, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00}), 13,
         "EnrollmentSummaryAck notificationClass exceeds u32"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(test::is_decoding_error(GetEnrollmentSummaryAck::decode(c.octets), c.offset, c.message));
    }
}

TEST(GetEnrollmentSummaryAck, DecoderStopsAtTenThousandEntries) {
    const Octets entry{0xC4, 0x00, 0x00, 0x00, 0x07, 0x91, 0x00, 0x91, 0x00, 0x21, 0x01};
    Octets octets;
    for (int i = 0; i < 10000; ++i) octets.insert(octets.end(), entry.begin(), entry.end());
    auto full = GetEnrollmentSummaryAck::decode(octets);
    ASSERT_TRUE(full) << to_debug(full.error());
    EXPECT_EQ(full->entries.size(), 10000u);
    // Entries without a class take 11 octets, so this is 110000, the start of the surplus entry.
    // The first decode shows that exactly 10000 is still accepted.
    const std::size_t limit = octets.size();
    octets.insert(octets.end(), entry.begin(), entry.end());
    EXPECT_TRUE(
        test::is_decoding_error(GetEnrollmentSummaryAck::decode(octets), limit, "EnrollmentSummaryAck too many entries"));
}

}  // namespace
}  // namespace bacnet::get_enrollment_summary_test
