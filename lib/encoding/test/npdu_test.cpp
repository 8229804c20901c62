/*
 * Checks the network layer header (NPDU) codec against literal octets, in both directions and as a
 * round trip. The control octet decides which fields follow: destination, source, hop count,
 * message type and vendor, then the payload. The decode tests also cover the exact error offsets,
 * the warning for reserved control bits and the sharing of the received buffer by the payload. The
 * encode tests fix which struct fields are left out of the output and what a refused encode leaves
 * in the buffer. A small decoder for the reject message payload is tested last.
 */
#include "bacnet/encoding/npdu.hpp"

#include "bacnet/log.hpp"
#include "test_support.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace bacnet {

// GoogleTest finds this printer by argument-dependent lookup, so it has to sit in the namespace of
// Npdu itself; inside the unnamed namespace below it would not be found. An absent address prints
// as "-", and an absent type or vendor as -1, which no real value can equal.
inline void PrintTo(const Npdu& npdu, std::ostream* os) {
    auto address = [](const std::optional<NpduAddress>& a) {
        // A broadcast address has an empty MAC and prints as the network and a bare slash, which
        // keeps it apart from an absent address.
        return a ? fmt::format("{}/{:02X}", a->network, fmt::join(a->mac, " ")) : std::string("-");
    };
    *os << fmt::format("{{net_msg {} reply {} prio {} dst {} src {} hops {} type {} vendor {} payload {:02X}}}",
                       npdu.network_message, npdu.expecting_reply, npdu.priority, address(npdu.destination),
                       address(npdu.source), npdu.hop_count, npdu.message_type ? int{npdu.message_type->value} : -1,
                       npdu.vendor_id ? int{*npdu.vendor_id} : -1, fmt::join(npdu.payload.span(), " "));
}

namespace {

using test::is_decoding_error;
using test::is_error;
using test::Octets;

Bytes bytes(const Octets& octets) { return Bytes::copy_from(octets); }

// The octets count up from `first` and wrap after 0xFF, so a shifted or shortened address differs
// from the expected one. Lengths above 255 are allowed here on purpose, to build addresses that
// the encoder must refuse.
SmallOctets mac(std::size_t length, std::uint8_t first = 0x10) {
    SmallOctets m;
    for (std::size_t i = 0; i < length; ++i) m.push_back(static_cast<std::uint8_t>(first + i));
    return m;
}

struct DecodeCase {
    const char* name;
    Octets input;
    // Members not named in a case keep the defaults of Npdu, so the comparison also checks that
    // the decoder leaves absent fields alone.
    Npdu want;
};

TEST(NpduDecode, Fields) {
    // In the full case control 0x2F is 0x20 (destination) + 0x08 (source) + 0x04 (reply expected)
    // + priority 3. The hop count 0x10 comes after the source address, although it is present only
    // because there is a destination. Message type 0x80 is the first proprietary one and is
    // followed by a two-octet vendor, 0x0104 = 260; type 3 goes straight on to its payload.
    const DecodeCase cases[] = {
        {"local APDU", {0x01, 0x00, 0x10, 0x08}, Npdu{.payload = bytes({0x10, 0x08})}},
        {"expecting reply, empty payload", {0x01, 0x04}, Npdu{.expecting_reply = true}},
        {"global broadcast",
         {0x01, 0x20, 0xFF, 0xFF, 0x00, 0xFF, 0x10, 0x08},
         Npdu{.destination = NpduAddress{0xFFFF, {}}, .hop_count = 255, .payload = bytes({0x10, 0x08})}},
        {"remote broadcast on network 5",
         {0x01, 0x20, 0x00, 0x05, 0x00, 0xFF},
         Npdu{.destination = NpduAddress{5, {}}, .hop_count = 255}},
        {"source only keeps hop count 255",
         {0x01, 0x08, 0x00, 0x07, 0x01, 0x2A, 0x10, 0x08},
         Npdu{.source = NpduAddress{7, {0x2A}}, .payload = bytes({0x10, 0x08})}},
        {"destination, source, reply, life safety",
         {0x01, 0x2F, 0x00, 0x05, 0x01, 0x0A, 0x00, 0x07, 0x02, 0xC0, 0xA8, 0x10, 0x00, 0x05},
         Npdu{.expecting_reply = true,
              .priority = 3,
              .destination = NpduAddress{5, {0x0A}},
              .source = NpduAddress{7, {0xC0, 0xA8}},
              .hop_count = 0x10,
              .payload = bytes({0x00, 0x05})}},
        {"network message type 3",
         {0x01, 0x80, 0x03, 0x01, 0x00, 0x07},
         Npdu{.network_message = true,
              .message_type = NetworkMessageType::REJECT_MESSAGE_TO_NETWORK,
              .payload = bytes({0x01, 0x00, 0x07})}},
        {"proprietary message with vendor",
         {0x01, 0x80, 0x80, 0x01, 0x04},
         Npdu{.network_message = true, .message_type = NetworkMessageType::FIRST_PROPRIETARY, .vendor_id = 260}},
        {"routed network message",
         {0x01, 0xA0, 0x00, 0x09, 0x00, 0x03, 0x12, 0x44},
         Npdu{.network_message = true,
              .destination = NpduAddress{9, {}},
              .hop_count = 3,
              .message_type = NetworkMessageType::WHAT_IS_NETWORK_NUMBER,
              .payload = bytes({0x44})}},
        {"reserved bits ignored", {0x01, 0x50}, Npdu{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = decode_npdu(bytes(c.input));
        ASSERT_TRUE(got) << to_debug(got.error());
        EXPECT_EQ(*got, c.want);
    }
}

struct DecodeErrorCase {
    Octets input;
    // Position of the field that could not be read or was refused, counted from the version octet.
    std::size_t offset;
    const char* message;
};

TEST(NpduDecode, Errors) {
    // Field groups start at offset 2, after version and control. A destination with a one-octet
    // address ends at 2 + 2 + 1 + 1 = 6, so a source behind it starts there, its length is at 8
    // and its address at 9. Several rows break two rules to fix the order of checks: a zero SLEN
    // is reported before a bad source network, and a truncated address before a zero network.
    const DecodeErrorCase cases[] = {
        {{0x02, 0x00}, 0, "unsupported BACnet protocol version: 2"},
        {{0x01, 0x20, 0x00, 0x05}, 2, "NPDU too short for destination fields"},
        {{0x01, 0x20, 0x00, 0x05, 0x06, 0x01}, 5, "NPDU destination address truncated: DLEN=6"},
        {{0x01, 0x20, 0x00, 0x00, 0x00, 0xFF}, 2, "NPDU destination network 0 is invalid"},
        // Truncation is reported before DNET 0.
        {{0x01, 0x20, 0x00, 0x00, 0x03}, 5, "NPDU destination address truncated: DLEN=3"},
        {{0x01, 0x08, 0x00, 0x05}, 2, "NPDU too short for source fields"},
        {{0x01, 0x08, 0x00, 0x05, 0x00}, 4, "NPDU source SLEN=0 is invalid"},
        {{0x01, 0x08, 0xFF, 0xFF, 0x00}, 4, "NPDU source SLEN=0 is invalid"},
        {{0x01, 0x08, 0x00, 0x05, 0x02, 0x07}, 5, "NPDU source address truncated: SLEN=2"},
        {{0x01, 0x08, 0xFF, 0xFF, 0x01, 0x07}, 2, "NPDU source network 0xFFFF is invalid"},
        {{0x01, 0x08, 0x00, 0x00, 0x01, 0x07}, 2, "NPDU source network 0 is invalid"},
        // Source offsets count from the end of the destination.
        {{0x01, 0x28, 0x00, 0x05, 0x01, 0x0A, 0x00, 0x07}, 6, "NPDU too short for source fields"},
        {{0x01, 0x28, 0x00, 0x05, 0x01, 0x0A, 0x00, 0x07, 0x00}, 8, "NPDU source SLEN=0 is invalid"},
        {{0x01, 0x28, 0x00, 0x05, 0x01, 0x0A, 0x00, 0x07, 0x02, 0x01}, 9, "NPDU source address truncated: SLEN=2"},
        {{0x01, 0x28, 0x00, 0x05, 0x01, 0x0A, 0x00, 0x07, 0x01, 0x01}, 10, "NPDU too short for hop count"},
        {{0x01, 0x20, 0x00, 0x05, 0x01, 0x0A}, 6, "NPDU too short for hop count"},
        {{0x01, 0x80}, 2, "NPDU too short for network message type"},
        {{0x01, 0xA0, 0xFF, 0xFF, 0x00, 0xFF}, 6, "NPDU too short for network message type"},
        {{0x01, 0x80, 0x80, 0x01}, 3, "NPDU too short for proprietary vendor ID"},
        {{0x01, 0x80, 0xFF}, 3, "NPDU too short for proprietary vendor ID"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{:02X}", fmt::join(c.input, " ")));
        EXPECT_TRUE(is_decoding_error(decode_npdu(bytes(c.input)), c.offset, c.message));
    }
}

// With no room for version and control the error is of another kind, giving the octets needed and
// present instead of an offset and a message, so these inputs stay out of the table above.
TEST(NpduDecode, FewerThanTwoOctetsIsBufferTooShort) {
    for (const Octets& input : {Octets{}, Octets{0x01}}) {
        const auto got = decode_npdu(bytes(input));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), Error::buffer_too_short(2, input.size()));
    }
}

TEST(NpduDecode, PayloadSharesTheReceivedBuffer) {
    // Declared outside the block so that it outlives both the received string and the decoded
    // Npdu.
    Bytes payload;
    {
        const Bytes received = bytes({0x01, 0x24, 0x00, 0x05, 0x01, 0x0A, 0x07, 0x10, 0x08, 0x01});
        const auto got = decode_npdu(received);
        ASSERT_TRUE(got);
        // Equal pointers prove that nothing was copied. The payload starts at 7: two octets of
        // version and control, two of DNET, one of DLEN, one address octet and one hop count.
        EXPECT_EQ(got->payload.data(), received.data() + 7);
        payload = got->payload;
    }
    // The slice keeps the buffer alive after the received string is gone.
    EXPECT_EQ(payload.to_vector(), (Octets{0x10, 0x08, 0x01}));
}

// Keeps log events for later inspection. Names and texts are copied into owned strings, so a
// record does not depend on the event after write returns.
struct RecordingSink final : log::Sink {
    struct Record {
        log::Level level;
        std::string target;
        std::string message;
        std::vector<std::pair<std::string, std::string>> fields;
    };
    std::vector<Record> records;

    // Accepting each level and target means that an unexpected message of any severity is recorded
    // too.
    bool enabled(log::Level, std::string_view) const noexcept override { return true; }
    // Since this is noexcept, a failed allocation while recording ends the process instead of
    // failing the test.
    void write(const log::Event& event) noexcept override {
        Record r{event.level, std::string(event.target), std::string(event.message), {}};
        for (const auto& f : event.fields) r.fields.emplace_back(std::string(f.name), f.value);
        records.push_back(std::move(r));
    }
};

// Installs the sink for one scope and removes it even when an ASSERT returns early. It must be
// declared after the sink it points to: locals are destroyed in reverse order, so the logger lets
// go of the sink before the sink is destroyed. It leaves no sink installed and does not bring back
// an earlier one.
struct SinkGuard {
    explicit SinkGuard(log::Sink* sink) { log::set_sink(sink); }
    ~SinkGuard() { log::set_sink(nullptr); }
};

TEST(NpduDecode, ReservedControlBitsWarnOnceAndAreIgnored) {
    struct Case {
        std::uint8_t control;
        std::uint8_t meaning;  // the control octet without reserved bits
    };
    // The reserved bits are 0x10 and 0x40. With both set there is still a single warning, and 0x54
    // shows that a valid bit beside them, 0x04 for reply expected, keeps its effect.
    for (const Case c : {Case{0x10, 0x00}, Case{0x40, 0x00}, Case{0x50, 0x00}, Case{0x54, 0x04}}) {
        SCOPED_TRACE(int{c.control});
        RecordingSink sink;
        SinkGuard guard(&sink);
        const auto got = decode_npdu(bytes({0x01, c.control, 0x10, 0x08}));
        // This second decode runs under the same sink, so the count of one below also shows that
        // the octet without reserved bits logs nothing.
        const auto plain = decode_npdu(bytes({0x01, c.meaning, 0x10, 0x08}));
        ASSERT_TRUE(got && plain);
        EXPECT_EQ(*got, *plain);
        // ASSERT and not EXPECT, because the next line indexes the first record.
        ASSERT_EQ(sink.records.size(), 1u);
        const auto& r = sink.records[0];
        EXPECT_EQ(r.level, log::Level::warn);
        EXPECT_EQ(r.target, "bacnet_encoding::npdu");
        EXPECT_EQ(r.message, "NPDU control byte has reserved bits set (bits 4 or 6)");
        using Field = std::pair<std::string, std::string>;
        // The field holds the whole control octet as received, in decimal: 0x54 is reported as
        // "84".
        EXPECT_EQ(r.fields, (std::vector<Field>{{"control_byte", std::to_string(c.control)}}));
    }
}

// 0xAF is 0x80 + 0x20 + 0x08 + 0x04 + 0x03, which leaves out just 0x40 and 0x10. The octets after
// it must supply each announced field, or the decode would fail before the log could be judged.
TEST(NpduDecode, CleanControlOctetEmitsNothing) {
    RecordingSink sink;
    SinkGuard guard(&sink);
    // Every non-reserved control bit set.
    ASSERT_TRUE(
        decode_npdu(bytes({0x01, 0xAF, 0x00, 0x05, 0x00, 0x00, 0x07, 0x01, 0x2A, 0xFF, 0x03, 0x01, 0x00, 0x07})));
    EXPECT_TRUE(sink.records.empty());
}

struct EncodeCase {
    const char* name;
    Npdu npdu;
    Octets want;
};

TEST(NpduEncode, Octets) {
    // The flags and the presence of a destination decide what is written, not the mere presence of
    // a value. A hop count without destination, a type without network_message and a vendor beside
    // a standard type are silently dropped. A proprietary type needs its vendor octets, so a
    // missing vendor becomes 0 to keep the payload in its place.
    const EncodeCase cases[] = {
        {"global broadcast",
         Npdu{.destination = NpduAddress{0xFFFF, {}}, .hop_count = 255, .payload = bytes({0x10, 0x08})},
         {0x01, 0x20, 0xFF, 0xFF, 0x00, 0xFF, 0x10, 0x08}},
        {"proprietary type without vendor writes vendor 0",
         Npdu{.network_message = true, .message_type = NetworkMessageType::FIRST_PROPRIETARY},
         {0x01, 0x80, 0x80, 0x00, 0x00}},
        {"standard type never writes a vendor",
         Npdu{.network_message = true,
              .message_type = NetworkMessageType::REJECT_MESSAGE_TO_NETWORK,
              .vendor_id = 260,
              .payload = bytes({0x01, 0x00, 0x07})},
         {0x01, 0x80, 0x03, 0x01, 0x00, 0x07}},
        {"network message without type writes no type octet",
         Npdu{.network_message = true, .payload = bytes({0x55})},
         {0x01, 0x80, 0x55}},
        {"message type without network_message is not written",
         Npdu{.message_type = NetworkMessageType::REJECT_MESSAGE_TO_NETWORK, .payload = bytes({0x55})},
         {0x01, 0x00, 0x55}},
        {"hop count without destination is not written", Npdu{.hop_count = 5}, {0x01, 0x00}},
        {"priority keeps its low two bits", Npdu{.expecting_reply = true, .priority = 0x06}, {0x01, 0x06}},
        {"destination, source, reply, life safety",
         Npdu{.expecting_reply = true,
              .priority = 3,
              .destination = NpduAddress{5, {0x0A}},
              .source = NpduAddress{7, {0xC0, 0xA8}},
              .hop_count = 0x10,
              .payload = bytes({0x00, 0x05})},
         {0x01, 0x2F, 0x00, 0x05, 0x01, 0x0A, 0x00, 0x07, 0x02, 0xC0, 0xA8, 0x10, 0x00, 0x05}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ByteBuffer buffer;
        // The marker octet would be lost or moved if the encoder cleared the buffer or wrote from
        // its start.
        buffer.put_u8(0xEE);  // appends after what is already there
        ASSERT_TRUE(encode_npdu(buffer, c.npdu));
        Octets want{0xEE};
        want.insert(want.end(), c.want.begin(), c.want.end());
        EXPECT_EQ(test::octets_of(buffer), want);
    }
}

struct EncodeErrorCase {
    Npdu npdu;
    const char* message;
    // The encoder does not roll back, so a caller that gets an error must discard what was
    // appended.
    Octets written;  // left in the buffer by the refusal
};

TEST(NpduEncode, Errors) {
    // The octets left behind show when each check runs. A zero DNET is refused right after version
    // and control, but an overlong MAC only once its network number is out, because the length has
    // to fit one octet. A bad source is found after the complete destination has been written, as
    // the last row shows with 0x00 0x05 0x00.
    const EncodeErrorCase cases[] = {
        {Npdu{.destination = NpduAddress{0, {0x01}}}, "NPDU DNET must not be 0", {0x01, 0x20}},
        {Npdu{.destination = NpduAddress{5, mac(256)}},
         "NPDU destination MAC address exceeds 255 bytes",
         {0x01, 0x20, 0x00, 0x05}},
        {Npdu{.source = NpduAddress{0xFFFF, {0x01}}}, "NPDU SNET must be 1..65534, got 65535", {0x01, 0x08}},
        {Npdu{.source = NpduAddress{0, {0x01}}}, "NPDU SNET must be 1..65534, got 0", {0x01, 0x08}},
        {Npdu{.source = NpduAddress{7, {}}}, "NPDU SLEN must not be 0", {0x01, 0x08}},
        {Npdu{.source = NpduAddress{7, mac(256)}},
         "NPDU source MAC address exceeds 255 bytes",
         {0x01, 0x08, 0x00, 0x07}},
        {Npdu{.destination = NpduAddress{5, {}}, .source = NpduAddress{7, {}}},
         "NPDU SLEN must not be 0",
         {0x01, 0x28, 0x00, 0x05, 0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        ByteBuffer buffer;
        EXPECT_TRUE(is_error<Error::Encoding>(encode_npdu(buffer, c.npdu), c.message));
        EXPECT_EQ(test::octets_of(buffer), c.written);
    }
}

TEST(Npdu, RoundTrips) {
    // These cases hold only values that the wire format can carry. The network message has no
    // destination and so leaves the hop count at its default, since a different one would not be
    // written and the comparison would fail. The third case uses the limits: addresses of 255
    // octets, 0xFFFE as the highest source network, and hop count 0.
    const Npdu cases[] = {
        // BACnet/IPv6 source MAC.
        Npdu{.destination = NpduAddress{0xFFFF, {}}, .source = NpduAddress{12, mac(18)}, .hop_count = 254,
             .payload = bytes({0x10, 0x08})},
        Npdu{.expecting_reply = true, .priority = 2, .destination = NpduAddress{3, mac(18, 0xA0)}, .hop_count = 1,
             .payload = bytes({0x00, 0x05, 0x01, 0x0C})},
        Npdu{.destination = NpduAddress{0xFFFE, mac(255)}, .source = NpduAddress{0xFFFE, mac(255, 0x01)},
             .hop_count = 0},
        Npdu{.network_message = true,
             .source = NpduAddress{1, {0x7F}},
             .message_type = NetworkMessageType{0xFF},
             .vendor_id = 0xFFFF,
             .payload = bytes({0xDE, 0xAD})},
    };
    for (const auto& npdu : cases) {
        ByteBuffer buffer;
        ASSERT_TRUE(encode_npdu(buffer, npdu));
        // The buffer is given up to freeze here, so it must not be read afterwards.
        const auto got = decode_npdu(std::move(buffer).freeze());
        ASSERT_TRUE(got) << to_debug(got.error());
        EXPECT_EQ(*got, npdu);
    }
}

TEST(RejectMessageToNetwork, DecodesReasonAndNetwork) {
    // Takes the payload from a complete NPDU, which shows that decode_npdu removes the message
    // type 0x03 and leaves just the reason and the network.
    const auto npdu = decode_npdu(bytes({0x01, 0x80, 0x03, 0x01, 0x00, 0x07}));
    ASSERT_TRUE(npdu);
    EXPECT_EQ(decode_reject_message_to_network(npdu->payload),
              (RejectMessageToNetwork{NetworkRejectReason::UNKNOWN_NETWORK, 7}));
    // The network number is read with its high octet first: 0xFF 0xFE is 0xFFFE, not 0xFEFF.
    EXPECT_EQ(decode_reject_message_to_network(Octets{0x04, 0xFF, 0xFE}),
              (RejectMessageToNetwork{NetworkRejectReason::MESSAGE_TOO_LONG, 0xFFFE}));
}

TEST(RejectMessageToNetwork, RefusesOtherLengths) {
    // Both shorter and longer payloads are refused; a fourth octet is not ignored as trailing
    // data.
    for (const Octets& payload : {Octets{}, Octets{0x01, 0x00}, Octets{0x01, 0x00, 0x07, 0x00}}) {
        EXPECT_TRUE(is_decoding_error(
            decode_reject_message_to_network(payload), 0,
            fmt::format("Reject-Message-To-Network payload must be exactly 3 octets, got {}", payload.size())));
    }
}

}  // namespace
}  // namespace bacnet
