// Our BACnet/IPv4 frames, captured live on the loopback interface and
// decoded by tshark's dissectors.
#include "bip_test_support.hpp"
#include "capture_test_support.hpp"

// After the test support, whose `testing::` means GoogleTest's.
#include "bacnet/testing/tshark.hpp"

#include <gtest/gtest.h>

namespace bacnet::bip_capture_test {
namespace {

using namespace std::chrono_literals;
using test::bvll;
using test::frames_of;
using test::LiveCapture;
using test::Octets;
using test::RawPeer;
using test::run;
using test::StartedBip;

TEST(BipCapture, TsharkDecodesOurFramesOnTheWire) {
    // Without tshark there is nothing to decode the frames with, so the test is skipped, not
    // failed.
    if (!LiveCapture::available()) GTEST_SKIP() << "tshark is not installed";
    StartedBip a;
    StartedBip b;
    RawPeer peer;
    ASSERT_TRUE(a.npdus && b.npdus);

    // The filter is b's UDP port, so each exchange below has b at one end: a to b, b to a, the
    // peer to b, and b's answer. Those are the four packets.
    LiveCapture capture({.udp_port = b.udp_port(), .packets = 4});
    // Nothing may be sent before the capture is running, or the first frames would be missed and
    // the count would fall short.
    if (!capture.wait_until_capturing()) {
        GTEST_SKIP() << "live capture on lo is not permitted here: " << capture.finish();
    }
    const Octets who_is{0x01, 0x00, 0x10, 0x08};
    // A confirmed ReadProperty, invoke id 1. Object identifier 02 00 00 01 is type 8 (device)
    // shifted left by 22 bits plus instance 1, and property 4D is 77, object-name.
    const Octets read_property{0x01, 0x04, 0x00, 0x05, 0x01, 0x0C, 0x0C, 0x02, 0x00, 0x00, 0x01, 0x19, 0x4D};
    ASSERT_TRUE(run(a.port.send_unicast(who_is, b.port.local_mac())));
    // Waiting for each arrival before the next send fixes the order of the frames, which are
    // checked by index below.
    ASSERT_TRUE(test::receive_within(b.npdus));
    ASSERT_TRUE(run(b.port.send_unicast(read_property, a.port.local_mac())));
    ASSERT_TRUE(test::receive_within(a.npdus));
    // Register-Foreign-Device with a time-to-live of 003C, 60 seconds. This port refuses it, which
    // puts a BVLC-Result on the wire as the fourth frame.
    peer.send_to({0x81, 0x05, 0x00, 0x06, 0x00, 0x3C}, "127.0.0.1", b.udp_port());
    ASSERT_TRUE(peer.receive().has_value());

    const std::string text = capture.finish();
    const auto frames = frames_of(text);
    ASSERT_EQ(frames.size(), 4u) << text;
    EXPECT_TRUE(testing::dissected_cleanly(
        frames[0], {"Function: Original-Unicast-NPDU (0x0a)", "BVLC-Length: 4 of 8 bytes",
                    "APDU Type: Unconfirmed-REQ (1)", "who-Is (8)"}));
    EXPECT_TRUE(testing::dissected_cleanly(frames[1], {"Function: Original-Unicast-NPDU (0x0a)",
                                                       "Service Choice: readProperty (12)", "device, 1",
                                                       "object-name (77)"}));
    EXPECT_TRUE(testing::dissected_cleanly(frames[2], {"Function: Register-Foreign-Device (0x05)"}));
    EXPECT_TRUE(testing::dissected_cleanly(frames[3], {"Function: BVLC-Result (0x00)",
                                                       "Result: Register-Foreign-Device NAK (0x0030)"}));
}

}  // namespace
}  // namespace bacnet::bip_capture_test
