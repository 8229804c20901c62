// Heap use of the decoders on the receive path: tag headers and fixed-size
// primitives allocate nothing, and the NPDU and APDU decoders hand out slices
// of the received buffer instead of copies.
#include "bacnet/encoding/apdu.hpp"
#include "bacnet/encoding/npdu.hpp"
#include "bacnet/encoding/primitives.hpp"
#include "bacnet/encoding/tag.hpp"
#include "bacnet/encoding/timestamp.hpp"
#include "bacnet/testing/allocation_counter.hpp"
#include "bacnet/testing/read_at.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <variant>
#include <vector>


namespace bacnet::allocation_test {
namespace {

using Octets = std::vector<std::uint8_t>;

using testing::AllocationCount;

// Compares addresses, not contents, so a copy with equal octets fails. The slice must also end
// where the whole buffer ends, which fits a field that runs to the last received octet and no
// field in the middle.
bool inside(const Bytes& slice, const Bytes& whole, std::size_t offset) {
    return slice.data() == whole.data() + offset && slice.end() == whole.end();
}

// Guards the other tests here: they expect a count of zero, which a counter that never sees an
// allocation would also report.
TEST(AllocationCount, SeesAllocationsOfThisBinary) {
    std::size_t seen = 0;
    {
        AllocationCount count;
        Octets octets(64);
        // An optimiser may leave out an allocation nothing can see (clang
        // does at -O2): the pointer escapes, so this one must happen.
        asm volatile("" : : "r"(octets.data()) : "memory");
        // Read while the counter is still in scope; the one expected allocation is the 64-octet
        // block of the vector.
        seen = count.count();
    }
    EXPECT_EQ(seen, 1u);
}

TEST(DecoderAllocations, TagHeadersAllocateNothing) {
    const std::vector<Octets> headers = {
        {0x09},                                // context 0, length 1
        {0x3E},                                // opening 3
        {0x3F},                                // closing 3
        {0x11},                                // application Boolean
        {0xF9, 0x0F},                          // extended tag number
        {0x65, 0x05},                          // one-octet extended length
        {0x65, 0xFE, 0x01, 0x2C},              // two-octet extended length
        {0x65, 0xFF, 0x00, 0x10, 0x00, 0x00},  // four-octet extended length
        {0xFE, 0x20},                          // extended opening tag
    };
    for (const auto& header : headers) {
        // Started anew for each header and after the table is built, so the vectors holding the
        // test octets are not counted.
        AllocationCount count;
        auto tag = reading::read_at(header, 0, reading::read_tag);
        ASSERT_TRUE(tag.has_value());
        // The whole header must be consumed, extended length octets included. For {0x65, 0xFE,
        // 0x01, 0x2C} next is 4, although the 300 contents octets it announces are absent: reading
        // a tag does not require its contents to be there.
        EXPECT_EQ(tag.next, header.size());
        EXPECT_EQ(count.count(), 0u) << "header of " << header.size() << " octets";
    }
}

TEST(DecoderAllocations, FixedSizePrimitivesAllocateNothing) {
    const Octets eight = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    const Octets four = {0x42, 0x28, 0x00, 0x00};
    const Octets double_one = {0x3F, 0xF0, 0, 0, 0, 0, 0, 0};
    // [2] { Date, Time }: 0x7C is 124 years after 1900, so 17 May 2024, a Friday, followed by
    // 12:30:00.00.
    const Octets date_time = {0x2E, 0xA4, 0x7C, 0x05, 0x11, 0x05, 0xB4, 0x0C, 0x1E, 0x00, 0x00, 0x2F};
    // [1] { [0] 5, [2] { 0x21 0x05 } } and a context [0] after it.
    const Octets enclosed = {0x09, 0x05, 0x2E, 0x21, 0x05, 0x2F, 0x1F, 0x09, 0x07};

    // Every input vector is built above this line, because building one allocates and would spoil
    // the count at the end.
    AllocationCount count;
    EXPECT_EQ(decode_unsigned(eight), 0x0102030405060708u);
    EXPECT_EQ(decode_unsigned(std::span(eight).first(1)), 1u);
    EXPECT_EQ(decode_signed(std::span(four).first(2)), 0x4228);
    EXPECT_EQ(decode_signed_canonical(four), 0x42280000);
    // 0x42280000 has exponent 132 - 127 = 5 and fraction 0.3125, so 1.3125 * 32 = 42.
    EXPECT_EQ(decode_real(four), 42.0F);
    EXPECT_EQ(decode_double(double_one), 1.0);
    EXPECT_TRUE(Date::decode(four).has_value());
    EXPECT_TRUE(Time::decode(four).has_value());
    EXPECT_TRUE(ObjectIdentifier::decode(four).has_value());
    EXPECT_TRUE(reading::read_at(date_time, 0, decode_timestamp_choice).has_value());
    // Offset 0 is already past the opening tag of [1]. The reader has to step over the nested [2]
    // pair and stop at 0x1F, and the slice it returns starts at the first contents octet.
    auto inner = reading::read_at(enclosed, 0, reading::read_enclosed, 1);
    ASSERT_TRUE(inner.has_value());
    EXPECT_EQ(inner.value().data(), enclosed.data());
    auto optional = reading::read_at(enclosed, 7, reading::read_optional_context, 0);
    // The outer check is for a reading error, the inner one for the element being present at all.
    ASSERT_TRUE(optional.has_value() && optional->has_value());
    EXPECT_EQ(optional->value().data(), enclosed.data() + 8);
    EXPECT_EQ(count.count(), 0u);
}

const Octets read_property = {0x0C, 0x00, 0x00, 0x00, 0x01, 0x19, 0x55};

// Takes the header by value and appends to that copy, so calls can be nested and the shared
// constants stay unchanged.
Octets with(Octets header, const Octets& body) {
    header.insert(header.end(), body.begin(), body.end());
    return header;
}

// Returns a pointer into the given APDU, valid only as long as that APDU lives. The kinds without
// an octet field (SimpleAck, SegmentAck, Reject, Abort) give null.
const Bytes* octet_field(const Apdu& apdu) {
    if (const auto* r = std::get_if<ConfirmedRequest>(&apdu)) return &r->service_request;
    if (const auto* r = std::get_if<UnconfirmedRequest>(&apdu)) return &r->service_request;
    if (const auto* a = std::get_if<ComplexAck>(&apdu)) return &a->service_ack;
    if (const auto* e = std::get_if<ErrorPdu>(&apdu)) return &e->error_data;
    return nullptr;
}

TEST(DecoderAllocations, ApduOctetFieldsShareTheReceivedBuffer) {
    struct Case {
        const char* what;
        Octets octets;
        // Offset of the first octet after the fixed fields: 4 for a plain confirmed request, 6
        // with sequence number and window, 7 for an error with a two-octet class and a two-octet
        // code behind its three header octets.
        std::size_t field_at;
    };
    const std::vector<Case> cases = {
        {"confirmed request", with({0x00, 0x05, 0x01, 0x0C}, read_property), 4},
        {"segmented confirmed request", with({0x08, 0x05, 0x01, 0x00, 0x01, 0x0C}, read_property), 6},
        {"unconfirmed request", {0x10, 0x08, 0x09, 0x00, 0x19, 0x64}, 2},
        {"complex ack", with({0x30, 0x01, 0x0C}, with(read_property, {0x3E, 0x44, 0x42, 0x28, 0, 0, 0x3F})), 3},
        {"error", {0x50, 0x01, 0x0C, 0x91, 0x02, 0x91, 0x20, 0x21, 0x07}, 7},
    };
    for (const auto& c : cases) {
        const Bytes received = Bytes::copy_from(c.octets);
        // Starts after the received buffer has been filled, so only the decoder's own work is
        // measured.
        AllocationCount count;
        auto apdu = decode_apdu(received);
        ASSERT_TRUE(apdu.has_value()) << c.what;
        EXPECT_EQ(count.count(), 0u) << c.what;
        const Bytes* field = octet_field(*apdu);
        ASSERT_NE(field, nullptr) << c.what;
        EXPECT_TRUE(inside(*field, received, c.field_at)) << c.what;
    }
}

TEST(DecoderAllocations, NpduPayloadSharesTheReceivedBuffer) {
    // DNET 5 with a 6-octet DADR, SNET 7 with a 6-octet SADR, hop count, then
    // a confirmed ReadProperty.
    const Octets header = {0x01, 0x2C, 0x00, 0x05, 0x06, 0xC0, 0xA8, 0x01, 0x02, 0xBA, 0xC0,
                           0x00, 0x07, 0x06, 0xC0, 0xA8, 0x01, 0x03, 0xBA, 0xC0, 0xFE};
    const Octets apdu_header = {0x00, 0x05, 0x01, 0x0C};
    const Bytes received = Bytes::copy_from(with(with(header, apdu_header), read_property));

    AllocationCount count;
    auto npdu = decode_npdu(received);
    ASSERT_TRUE(npdu.has_value());
    // Decodes a slice of a slice; the last check shows that the inner field still points into the
    // buffer first received.
    auto apdu = decode_apdu(npdu->payload);
    ASSERT_TRUE(apdu.has_value());
    EXPECT_EQ(count.count(), 0u);
    EXPECT_TRUE(inside(npdu->payload, received, header.size()));
    EXPECT_TRUE(inside(*octet_field(*apdu), received, header.size() + apdu_header.size()));
}

}  // namespace
}  // namespace bacnet::allocation_test
