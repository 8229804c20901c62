/*
 * Checks the AtomicWriteFile codec against handwritten octets: requests in both directions,
 * acknowledgements in encoding only. The helpers build record access wires whose announced count
 * can differ from the records present, or whose records are empty so that large counts stay cheap.
 * With these the tests pin down the limit of 10000 records and which error each kind of malformed
 * request gives.
 */
#include "bacnet/services/atomic_write_file.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace bacnet::atomic_write_file_test {
namespace {

using test::Octets;

const ObjectIdentifier file_2{ObjectType::FILE, 2};
const Octets file_2_wire = {0xC4, 0x02, 0x80, 0x00, 0x02};

// Taking head by value leaves the shared file_2_wire constant unchanged for the next row.
Octets concat(Octets head, const Octets& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// Record access from record 0 announcing `count` records and holding `held`
// one-octet records.
Octets records(std::uint8_t count, std::size_t held) {
    // The count is written as given and not compared with held, so records(2, 1) and records(2, 3)
    // produce the two kinds of disagreement the refusals need. It has a single octet on the wire,
    // hence the std::uint8_t.
    Octets wire = concat(file_2_wire, {0x1E, 0x31, 0x00, 0x21, count});
    for (std::size_t i = 0; i < held; ++i) wire.insert(wire.end(), {0x61, static_cast<std::uint8_t>('a' + i)});
    wire.push_back(0x1F);
    return wire;
}

TEST(AtomicWriteFile, RequestEncodesWhatDecodesBack) {
    struct Case {
        const char* name;
        AtomicWriteFileRequest request;
        Octets wire;
    };
    // A start of -1 travels as the Signed octet 0xFF. The last row shows that a count of 0 with no
    // records is a valid request, not a missing parameter.
    const std::vector<Case> cases = {
        {"stream", {file_2, {FileWriteAccessMethod::Stream{-1, {'x', 'y'}}}},
         concat(file_2_wire, {0x0E, 0x31, 0xFF, 0x62, 'x', 'y', 0x0F})},
        {"records", {file_2, {FileWriteAccessMethod::Record{0, 2, {{'a'}, {'b'}}}}}, records(2, 2)},
        {"no records", {file_2, {FileWriteAccessMethod::Record{0, 0, {}}}}, records(0, 0)},
    };
    for (const Case& c : cases) {
        ByteBuffer buffer;
        EXPECT_TRUE(AtomicWriteFileRequest::encode(c.request, buffer).has_value());
        EXPECT_EQ(test::octets_of(buffer), c.wire) << c.name;
        EXPECT_EQ(AtomicWriteFileRequest::decode(c.wire), c.request) << c.name;
    }
}

TEST(AtomicWriteFile, SurplusOctetsAreArgumentsTooMany) {
    const Error too_many = Error::reject(RejectReason::TOO_MANY_ARGUMENTS);
    // After the data inside the access tag, and after the access tag.
    EXPECT_TRUE(test::fails_with(
        AtomicWriteFileRequest::decode(concat(file_2_wire, {0x0E, 0x31, 0x05, 0x61, 'z', 0x21, 0x09, 0x0F})),
        too_many));
    EXPECT_TRUE(test::fails_with(
        AtomicWriteFileRequest::decode(concat(file_2_wire, {0x0E, 0x31, 0x05, 0x61, 'z', 0x0F, 0xC4, 0x00})),
        too_many));
}

// Record access holding `count` empty records, the count written in two octets.
Octets empty_records(std::uint16_t count) {
    // Two octets suit the counts used here: 10000 becomes 0x27, 0x10 and 10001 becomes 0x27, 0x11.
    // A count below 256 would get a leading zero octet.
    Octets wire = concat(file_2_wire, {0x1E, 0x31, 0x00, 0x22, static_cast<std::uint8_t>(count >> 8),
                                       static_cast<std::uint8_t>(count & 0xFF)});
    // Inserts count copies of 0x60, an octet string of length 0, so each record costs one octet.
    wire.insert(wire.end(), count, 0x60);
    wire.push_back(0x1F);
    return wire;
}

TEST(AtomicWriteFile, RequestRefusals) {
    // Exactly 10000 records must be accepted; together with the 10001 row below, this fixes the
    // limit from both sides.
    const auto most = AtomicWriteFileRequest::decode(empty_records(10000));
    ASSERT_TRUE(most.has_value()) << to_debug(most.error());
    EXPECT_EQ(most->access.as<FileWriteAccessMethod::Record>()->file_record_data.size(), 10000u);

    struct Case {
        const char* name;
        Octets wire;
        Error want;
    };
    // Offsets are counted in the whole request up to the access tag at 5, then afresh inside it.
    // In the last row the start fills 0 and 1, the count 2 and 3, the first record 4, and the
    // second record's tag 5, so its contents are found missing at 6. The index in data[1] is
    // zero-based. A shortfall and a surplus of records give different Reject reasons.
    const std::vector<Case> cases = {
        {"fewer records than counted", records(2, 1), Error::reject(RejectReason::MISSING_REQUIRED_PARAMETER)},
        {"more records than counted", records(2, 3), Error::reject(RejectReason::TOO_MANY_ARGUMENTS)},
        {"count above 10000", empty_records(10001), Error::decoding(0, "record count exceeds maximum")},
        {"access in tag 3", concat(file_2_wire, {0x3E, 0x31, 0x00, 0x60, 0x3F}),
         Error::decoding(5, "Unknown file write access method")},
        {"file identifier cut off", {0xC4, 0x02}, Error::buffer_too_short(5, 2)},
        {"count not Unsigned", concat(file_2_wire, {0x1E, 0x31, 0x00, 0x91, 0x01, 0x1F}),
         Error::decoding(2, "AtomicWriteFile record record-count expected application Unsigned")},
        {"stream without data", concat(file_2_wire, {0x0E, 0x31, 0x00, 0x0F}),
         Error::decoding(2, "tag decode: offset beyond buffer length")},
        // Application Booleans announce a length but hold no contents.
        {"stream data cut off", concat(file_2_wire, {0x0E, 0x31, 0x00, 0x11, 0x0F}),
         Error::decoding(3, "AtomicWriteFile stream file-data truncated")},
        {"stream start cut off", concat(file_2_wire, {0x0E, 0x11, 0x0F}),
         Error::decoding(1, "AtomicWriteFile stream file-start-position truncated")},
        {"record start cut off", concat(file_2_wire, {0x1E, 0x11, 0x1F}),
         Error::decoding(1, "AtomicWriteFile record file-start-record truncated")},
        {"second record cut off", concat(file_2_wire, {0x1E, 0x31, 0x00, 0x21, 0x02, 0x60, 0x11, 0x1F}),
         Error::decoding(6, "AtomicWriteFile record data[1] truncated")},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(test::fails_with(AtomicWriteFileRequest::decode(c.wire), c.want)) << c.name;
    }
}

TEST(AtomicWriteFile, AcknowledgementTagFollowsTheAccessMethod) {
    struct Case {
        AtomicWriteFileAck ack;
        Octets wire;
    };
    // Stream positions go in context tag 0 and record positions in tag 1, both as signed numbers
    // in as few octets as fit: -2 is 0xFE, while 1000 needs 0x03, 0xE8.
    const std::vector<Case> cases = {
        {{AtomicWriteFileAck::Record{7}}, {0x19, 0x07}},
        {{AtomicWriteFileAck::Stream{-2}}, {0x09, 0xFE}},
        {{AtomicWriteFileAck::Stream{1000}}, {0x0A, 0x03, 0xE8}},
    };
    for (const Case& c : cases) {
        ByteBuffer buffer;
        AtomicWriteFileAck::encode(c.ack, buffer);
        EXPECT_EQ(test::octets_of(buffer), c.wire);
    }
}

}  // namespace
}  // namespace bacnet::atomic_write_file_test
