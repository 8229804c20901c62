/*
 * Checks the virtual terminal records octet by octet against literals written by hand. Requests
 * are tested in the encoding direction, through one helper that turns a record into octets;
 * acknowledgements are tested in the decoding direction, for their fields or for the exact error.
 * Most decoder tests walk a table of named cases. The two acknowledgements differ in strictness:
 * the open reply must begin with its session number, while the data reply may lack either field or
 * both. A field that is present but broken is refused in both.
 */
#include "bacnet/services/virtual_terminal.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace bacnet::virtual_terminal_test {
namespace {

using test::Octets;

// Works for any record type with a static encode(record, buffer). It starts from an empty buffer,
// so the result holds that record's octets and nothing else.
template <class Record>
Octets encoded(const Record& record) {
    ByteBuffer buffer;
    Record::encode(record, buffer);
    return test::octets_of(buffer);
}

TEST(VirtualTerminalRequests, EncodeTheirApplicationTaggedFields) {
    // 0x91 is application tag 9, Enumerated, with one octet. The next case, 0x10000, needs three
    // octets, so its tag becomes 0x93.
    EXPECT_EQ(encoded(VTOpenRequest{1}), (Octets{0x91, 0x01}));
    EXPECT_EQ(encoded(VTOpenRequest{0x10000}), (Octets{0x93, 0x01, 0x00, 0x00}));
    // An empty list of sessions encodes to no octets at all. With entries, each one gets its own
    // 0x21 tag in list order, and a zero still takes a content octet.
    EXPECT_EQ(encoded(VTCloseRequest{}), Octets{});
    EXPECT_EQ(encoded(VTCloseRequest{{1, 0, 255}}), (Octets{0x21, 0x01, 0x21, 0x00, 0x21, 0xFF}));
    // 0x62 is an octet string of two octets. An application Boolean keeps its value in the tag
    // itself, so true is 0x11 and false 0x10 with nothing after it. Empty data below still gets
    // its tag, 0x60.
    EXPECT_EQ(encoded(VTDataRequest{5, {'A', 'B'}, true}), (Octets{0x21, 0x05, 0x62, 'A', 'B', 0x11}));
    EXPECT_EQ(encoded(VTDataRequest{0, {}, false}), (Octets{0x21, 0x00, 0x60, 0x10}));
}

TEST(VTOpenAck, DecodesTheSessionAndIgnoresWhatFollows) {
    auto ack = VTOpenAck::decode(Octets{0x21, 0x05});
    ASSERT_TRUE(ack) << to_debug(ack.error());
    EXPECT_EQ(ack->remote_session_id, 5);
    // The limit is on the value, not on its length: 0x22 0x00 0xFF takes two octets but is 255,
    // which fits. The Enumerated after it is ignored.
    ack = VTOpenAck::decode(Octets{0x22, 0x00, 0xFF, 0x91, 0x01});
    ASSERT_TRUE(ack) << to_debug(ack.error());
    EXPECT_EQ(ack->remote_session_id, 255);
}

TEST(VTOpenAck, RefusesAnythingButAnOctetSizedUnsigned) {
    struct Case {
        const char* name;
        Octets data;
        Error error;
    };
    // The number in an expected decoding error is an offset: 0 for a wrong tag, 1 for contents
    // that start after a one-octet tag. 0x29 differs from the valid 0x21 only in the class bit, so
    // a decoder that compared tag numbers alone would wrongly take it.
    const Case cases[] = {
        {"empty", {}, Error::decoding(0, "tag decode: offset beyond buffer length")},
        {"256", {0x22, 0x01, 0x00}, Error::decoding(1, "VTOpenAck session-identifier 256 exceeds u8")},
        {"enumerated", {0x91, 0x05}, Error::decoding(0, "VTOpenAck expected application Unsigned")},
        {"context tag 2", {0x29, 0x05}, Error::decoding(0, "VTOpenAck expected application Unsigned")},
        {"truncated", {0x22, 0x05}, Error::decoding(1, "VTOpenAck truncated at session-identifier")},
        {"no contents", {0x20}, Error::decoding(0, "unsigned requires 1-8 bytes, got 0")},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(test::fails_with(VTOpenAck::decode(c.data), c.error)) << c.name;
    }
}

TEST(VTDataAck, DecodesLeniently) {
    struct Case {
        const char* name;
        Octets data;
        VTDataAck ack;
    };
    // Decoding stops at the first tag it does not know: after 0x29 0x01, the count 0x19 0x0A is
    // not picked up. Likewise the second count, 11, does not replace the 10 already read, and the
    // broken 0xFF behind it does no harm.
    const Case cases[] = {
        {"empty", {}, {std::nullopt, std::nullopt}},
        {"false", {0x09, 0x00}, {false, std::nullopt}},
        {"true", {0x09, 0x01}, {true, std::nullopt}},
        {"any other first octet is true", {0x0A, 0x02, 0x00}, {true, std::nullopt}},
        {"no contents is false", {0x08}, {false, std::nullopt}},
        {"count alone", {0x19, 0x0A}, {std::nullopt, 10u}},
        {"both", {0x09, 0x00, 0x1C, 0xFF, 0xFF, 0xFF, 0xFF}, {false, 0xFFFFFFFFu}},
        {"other tag ignored", {0x29, 0x01, 0x19, 0x0A}, {std::nullopt, std::nullopt}},
        {"octets after the fields ignored", {0x09, 0x01, 0x19, 0x0A, 0x19, 0x0B, 0xFF}, {true, 10u}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ack = VTDataAck::decode(c.data);
        // Guards the dereference below. A failure ends the whole test, so later cases do not run;
        // the trace names the case that stopped it.
        ASSERT_TRUE(ack) << to_debug(ack.error());
        EXPECT_EQ(*ack, c.ack);
    }
}

TEST(VTDataAck, RefusesBrokenFields) {
    struct Case {
        const char* name;
        Octets data;
        Error error;
    };
    // 0x1D 0x05 announces five content octets, and 01 00 00 00 00 is 2^32, one above the u32
    // range; the offset 2 is the count's tag. buffer_too_short takes the octets needed, then those
    // present: 0x0A 0x01 needs a tag and two contents, so 3 against 2.
    const Case cases[] = {
        {"count above u32", {0x09, 0x01, 0x1D, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00},
         Error::decoding(2, "VTDataAck accepted-octet-count 4294967296 exceeds u32")},
        {"count without contents", {0x18}, Error::decoding(0, "unsigned requires 1-8 bytes, got 0")},
        {"first field truncated", {0x0A, 0x01}, Error::buffer_too_short(3, 2)},
        {"count truncated", {0x09, 0x01, 0x1A, 0x0A}, Error::buffer_too_short(5, 4)},
        {"malformed tag", {0x05}, Error::decoding(1, "truncated extended length")},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(test::fails_with(VTDataAck::decode(c.data), c.error)) << c.name;
    }
}

}  // namespace
}  // namespace bacnet::virtual_terminal_test
