// What the client put on the wire in a retry sequence and in a segmented
// exchange, captured by the scripted peer, as an independent dissector
// reads it.
#include "bacnet/services/read_property.hpp"
#include "bacnet/testing/tshark.hpp"

#include "client_test_support.hpp"

#include <gtest/gtest.h>

namespace bacnet::tshark_client_test {
namespace {

using namespace std::chrono_literals;
using test::Background;
using test::Octets;
using test::ScriptedPeer;
using testing::Frame;

// Encodes an APDU and wraps it as a local NPDU. It is for the frames the scripted peer sends,
// which the client's captured transmissions do not contain.
Bytes local_npdu_of(const Apdu& apdu) { return testing::local_npdu(testing::encode_apdu_octets(apdu)); }

// With 2 retries and a silent peer the client transmits three times, about 100 ms apart, and then
// gives up. The three captured NPDUs must be identical and dissect as the same ReadProperty
// request.
TEST(TsharkClient, RetransmissionsRepeatTheRequestUnderOneInvokeId) {
    if (!testing::tshark_available()) GTEST_SKIP() << "tshark or text2pcap not installed";
    auto client = test::start_client(test::quick_config(100, 2));
    ASSERT_TRUE(client);
    ScriptedPeer peer(*client);
    const Octets mac = peer.mac();
    ByteBuffer buffer;
    ASSERT_TRUE(ReadPropertyRequest::encode(
        {ObjectIdentifier{ObjectType::ANALOG_INPUT, 7}, PropertyIdentifier::PRESENT_VALUE, std::nullopt}, buffer));
    const Octets data = std::move(buffer).take();

    Background request(client->confirmed_request(mac, ConfirmedServiceChoice::READ_PROPERTY, data));
    std::vector<Frame> frames;
    // Three is the first transmission plus the two configured retries.
    for (int i = 0; i < 3; ++i) {
        auto sent = peer.next();
        ASSERT_TRUE(sent);
        frames.push_back({fmt::format("transmission {}", i), sent->npdu_octets(),
                          {"Confirmed-REQ", "readProperty", fmt::format("Invoke ID: {}", sent->apdu[2]),
                           "analog-input, 7", "present-value"}});
    }
    // The peer never answers, so this returns once the time-out after the last retransmission has
    // passed.
    EXPECT_EQ(request.get(), Result<Bytes>(fail(Error::abort(AbortReason::TSM_TIMEOUT))));
    EXPECT_EQ(frames[1].npdu, frames[0].npdu);
    EXPECT_EQ(frames[2].npdu, frames[0].npdu);
    testing::expect_clean_dissections(frames);
}

// Plays one segmented request by hand: two segments fill the first window, an acknowledgement
// opens the next, and the last segment follows. Both directions are kept in wire order for the
// dissector.
TEST(TsharkClient, SegmentsAndTheirAcknowledgementsDissectWithTheirFields) {
    if (!testing::tshark_available()) GTEST_SKIP() << "tshark or text2pcap not installed";
    ClientConfig config;
    config.proposed_window_size = 2;
    auto client = test::start_client(config);
    ASSERT_TRUE(client);
    ScriptedPeer peer(*client);
    const Octets mac = peer.mac();
    // The request is cut to what this entry says of the peer: 50 octets per APDU, less a 6-octet
    // segmented request header, leaves 44 octets of service data.
    test::add_device(*client, mac, 50, PeerSegmentation::advertised(Segmentation::BOTH));
    // WriteProperty of an 88-character string to analog-value 1: 100 octets,
    // three segments of at most 44.
    Octets data = {0x0C, 0x00, 0x80, 0x00, 0x01, 0x19, 0x55, 0x3E, 0x75, 89, 0x00};
    // 11 octets before the string, 88 characters and 1 closing octet make 100, sent as 44 + 44 +
    // 12. The 89 above counts the characters and the octet 0x00 in front of them.
    data.insert(data.end(), 88, 'x');
    data.push_back(0x3F);

    Background request(client->confirmed_request(mac, ConfirmedServiceChoice::WRITE_PROPERTY, data));
    std::vector<Frame> frames;
    std::uint8_t invoke_id = 0;
    // Takes the next transmission and notes its invoke ID, which the acknowledgements and the
    // final reply need, so a segment must be captured before the first ack.
    const auto segment = [&](std::size_t seq, bool more) {
        auto sent = peer.next();
        ASSERT_TRUE(sent);
        invoke_id = sent->apdu[2];
        frames.push_back({fmt::format("segment {}", seq), sent->npdu_octets(),
                          {"Confirmed-REQ", "writeProperty", fmt::format("Invoke ID: {}", invoke_id),
                           fmt::format("Sequence Number: {}", seq), "Proposed Window Size: 2",
                           more ? "= More Segments: More Segments Follow" : "No More Segments Follow",
                           "Segmented Request: Segmented Request"}});
        // The object is looked for in the last segment's dissection, although its octets travel in
        // segment 0: the service data is readable as a whole only once the last segment is in.
        if (!more) frames.back().expected.push_back("analog-value, 1");
    };
    const auto ack = [&](std::uint8_t seq) {
        // Not a negative acknowledgement, sent by the server, with an actual window of 2; the
        // expected strings below repeat these values.
        const SegmentAck ack{false, true, invoke_id, seq, 2};
        peer.reply(ack);
        frames.push_back({fmt::format("Segment-ACK {}", seq), local_npdu_of(ack),
                          // The dissector names the actual window size as the proposed one.
                          {"Segment-ACK", "NAK: False", "SRV: True", fmt::format("Sequence Number: {}", seq),
                           "Window Size: 2"}});
    };
    // With a window of 2 the client sends segments 0 and 1 without waiting. The acknowledgement of
    // 1 covers both and lets segment 2 go.
    segment(0, true);
    segment(1, true);
    ack(1);
    segment(2, false);
    ack(2);
    peer.reply(SimpleAck{invoke_id, ConfirmedServiceChoice::WRITE_PROPERTY});
    // A SimpleAck carries no service data, so success is an empty result.
    EXPECT_EQ(request.get(), Result<Bytes>(Bytes{}));
    testing::expect_clean_dissections(frames);
}

}  // namespace
}  // namespace bacnet::tshark_client_test
