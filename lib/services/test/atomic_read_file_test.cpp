/*
 * Checks the AtomicReadFile codec against handwritten octets, for both stream and record access.
 * Requests are encoded and decoded against the same table, then the decoder is given unusual tags,
 * surplus octets and malformed input. Acknowledgements are tested in the encoding direction only.
 * Most wires are the shared file identifier joined by concat() to the octets a row is about.
 */
#include "bacnet/services/atomic_read_file.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace bacnet::atomic_read_file_test {
namespace {

// Surplus octets call for a Reject, which carries a reason but no offset, unlike the decoding
// errors in the refusal table.
const Error too_many_arguments = Error::reject(RejectReason::TOO_MANY_ARGUMENTS);

using test::Octets;

const ObjectIdentifier file_1{ObjectType::FILE, 1};

Octets concat(Octets head, const Octets& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// Application tag 12 with length 4. The upper 10 bits of 0x02800001 are type 10, FILE, and the
// rest is instance 1. At 5 octets long, it places the access tag at offset 5.
const Octets file_1_wire = {0xC4, 0x02, 0x80, 0x00, 0x01};

TEST(AtomicReadFile, RequestEncodesWhatDecodesBack) {
    struct Case {
        const char* name;
        AtomicReadFileRequest request;
        Octets wire;
    };
    // 0x31 introduces a Signed start and 0x21 or 0x22 an Unsigned count: 1024 takes two octets,
    // 0x04 and 0x00, while -1 is the single octet 0xFF.
    const std::vector<Case> cases = {
        {"stream", {file_1, {FileReadAccessMethod::Stream{0, 1024}}},
         concat(file_1_wire, {0x0E, 0x31, 0x00, 0x22, 0x04, 0x00, 0x0F})},
        {"record from a negative start", {file_1, {FileReadAccessMethod::Record{-1, 3}}},
         concat(file_1_wire, {0x1E, 0x31, 0xFF, 0x21, 0x03, 0x1F})},
    };
    for (const Case& c : cases) {
        ByteBuffer buffer;
        EXPECT_TRUE(AtomicReadFileRequest::encode(c.request, buffer).has_value());
        EXPECT_EQ(test::octets_of(buffer), c.wire) << c.name;
        EXPECT_EQ(AtomicReadFileRequest::decode(c.wire), c.request) << c.name;
    }
}

// The leniency covers the file identifier and the start. It does not extend to the count: the
// refusal table below has a record count in a context tag (0x29) turned down.
TEST(AtomicReadFile, RequestDecoderIsLenientAboutTagsNotSurplus) {
    const AtomicReadFileRequest stream{file_1, {FileReadAccessMethod::Stream{0, 1024}}};
    // File identifier in a context tag, start in a context tag.
    EXPECT_EQ(AtomicReadFileRequest::decode(
                  Octets{0x0C, 0x02, 0x80, 0x00, 0x01, 0x0E, 0x09, 0x00, 0x22, 0x04, 0x00, 0x0F}),
              stream);
    // Octets after the count or after the access tag are arguments too many.
    for (const Octets& surplus : {Octets{0x0C, 0x02, 0x80, 0x00, 0x01, 0x0E, 0x09, 0x00, 0x22, 0x04, 0x00, 0x21,
                                         0x05, 0x0F},
                                  Octets{0x0C, 0x02, 0x80, 0x00, 0x01, 0x0E, 0x09, 0x00, 0x22, 0x04, 0x00, 0x0F,
                                         0x00}}) {
        EXPECT_TRUE(test::fails_with(AtomicReadFileRequest::decode(surplus), too_many_arguments));
    }
}

TEST(AtomicReadFile, RequestRefusals) {
    struct Case {
        const char* name;
        Octets wire;
        Error want;
    };
    // The cut-off identifier needs 5 octets, its tag plus 4, and has 3. The unclosed access tag is
    // reported at 6, just past the opening tag at 5. In the row above u32, the start fills offsets
    // 0 and 1 and the count's tag and length fill 2 and 3, so its contents begin at 4;
    // 0x0100000000 is 4294967296.
    const std::vector<Case> cases = {
        {"access in tag 2", concat(file_1_wire, {0x2E, 0x31, 0x00, 0x22, 0x04, 0x00, 0x2F}),
         Error::decoding(5, "Unknown file access method")},
        {"access not constructed", concat(file_1_wire, {0x31, 0x00}), Error::decoding(5, "Unknown file access method")},
        {"file identifier cut off", {0xC4, 0x02, 0x80}, Error::buffer_too_short(5, 3)},
        {"access never closed", concat(file_1_wire, {0x0E, 0x31, 0x00}), Error::decoding(6, "missing closing tag 0")},
        // Offsets inside the access tag count from its first contents octet.
        {"stream count not Unsigned", concat(file_1_wire, {0x0E, 0x31, 0x00, 0x31, 0x04, 0x0F}),
         Error::decoding(2, "AtomicReadFile stream requested-octet-count expected application Unsigned")},
        {"record count not Unsigned", concat(file_1_wire, {0x1E, 0x31, 0x00, 0x29, 0x04, 0x1F}),
         Error::decoding(2, "AtomicReadFile record requested-record-count expected application Unsigned")},
        {"record count above u32",
         concat(file_1_wire, {0x1E, 0x31, 0x00, 0x25, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00, 0x1F}),
         Error::decoding(4, "AtomicReadFile record requested-record-count 4294967296 exceeds u32")},
        {"stream count missing", concat(file_1_wire, {0x0E, 0x31, 0x00, 0x0F}),
         Error::decoding(2, "tag decode: offset beyond buffer length")},
        // An application Boolean holds no contents the start could be read from.
        {"record start cut off", concat(file_1_wire, {0x1E, 0x11, 0x1F}),
         Error::decoding(1, "AtomicReadFile record file-start-record truncated")},
        {"stream start of five octets", concat(file_1_wire, {0x0E, 0x35, 0x05, 0, 0, 0, 0, 1, 0x21, 0x01, 0x0F}),
         Error::decoding(0, "signed requires 1-4 bytes, got 5")},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(test::fails_with(AtomicReadFileRequest::decode(c.wire), c.want)) << c.name;
    }
}

TEST(AtomicReadFile, EncodesBothAcknowledgements) {
    struct Case {
        const char* name;
        AtomicReadFileAck ack;
        Octets wire;
    };
    // An application Boolean keeps its value in the tag octet, so 0x11 is true and 0x10 false with
    // no contents after them. The empty second record is still written, as 0x60, which keeps the
    // list in step with its count of 2.
    const std::vector<Case> cases = {
        {"stream", {true, AtomicReadFileAck::Stream{0, {'h', 'i'}}},
         {0x11, 0x0E, 0x31, 0x00, 0x62, 'h', 'i', 0x0F}},
        {"records", {false, AtomicReadFileAck::Record{14, 2, {{'a'}, {}}}},
         {0x10, 0x1E, 0x31, 0x0E, 0x21, 0x02, 0x61, 'a', 0x60, 0x1F}},
    };
    for (const Case& c : cases) {
        ByteBuffer buffer;
        AtomicReadFileAck::encode(c.ack, buffer);
        EXPECT_EQ(test::octets_of(buffer), c.wire) << c.name;
    }
}

}  // namespace
}  // namespace bacnet::atomic_read_file_test
