// Our BVLC-SC messages, written to a capture as raw link-layer payloads and
// decoded by tshark's BACnet/SC dissector.
#include "bacnet/transport/sc_connection.hpp"
#include "bacnet/transport/sc_frame.hpp"

#include "capture_test_support.hpp"

// After the test support, whose `testing::` means GoogleTest's.
#include "bacnet/testing/tshark.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace bacnet::sc_frame_capture_test {
namespace {

using Octets = std::vector<std::uint8_t>;

// Returns what the command writes to standard output, or an empty string when it cannot be
// started. The exit status is not reported, so callers must judge by the text.
std::string run(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char chunk[4096];
        while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) out += chunk;
        ::pclose(pipe);
    }
    return out;
}

/// The `tshark -V` text of each message, dissected as BVLC-SC on user link type 0.
std::vector<std::string> dissect(const std::vector<Bytes>& messages) {
    // The process ID in the name keeps test processes that run at the same time out of each
    // other's files.
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("bacnet-sc-frames-{}", ::getpid());
    std::filesystem::create_directories(dir);
    {
        // The inner scope closes the file, and so flushes it, before text2pcap reads it.
        std::ofstream dump(dir / "frames.txt");
        for (const Bytes& m : messages) {
            // In a hex dump an offset of zero starts a new packet, so each message becomes a frame
            // of its own.
            dump << "0000";
            for (std::uint8_t octet : m) dump << fmt::format(" {:02x}", octet);
            dump << "\n\n";
        }
    }
    std::vector<std::string> frames;
    const std::string txt = (dir / "frames.txt").string();
    const std::string pcap = (dir / "frames.pcap").string();
    // Link type 147 is the first one reserved for users, and the tshark option below binds it to
    // the BVLC-SC dissector. The two must agree. If the conversion fails, the result stays empty
    // and the caller's count check reports it.
    if (std::system(fmt::format("text2pcap -q -l 147 '{}' '{}' >/dev/null 2>&1", txt, pcap).c_str()) == 0) {
        const std::string text = run(fmt::format(
            "tshark -r '{}' -V -o 'uat:user_dlts:\"User 0 (DLT=147)\",\"bscvlc\",\"0\",\"\",\"0\",\"\"' 2>&1", pcap));
        frames = test::frames_of(text);
    }
    std::filesystem::remove_all(dir);
    return frames;
}

TEST(ScFrameCapture, TsharkDecodesOurMessages) {
    if (!testing::tshark_available()) GTEST_SKIP() << "tshark or text2pcap not installed: frames not cross-checked";
    constexpr ScVmac node{0x42, 0x01, 0x02, 0x03, 0x04, 0x05};
    constexpr ScVmac peer{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};

    ScConnection connection(node);
    const ScMessage connect_request = connection.build_connect_request();

    // A Connect-Accept has the same payload layout as the request, so a copy with another function
    // code will do. It keeps message ID 1.
    ScMessage connect_accept = connect_request;
    connect_accept.function = ScFunction::ConnectAccept;

    ScMessage npdu;
    npdu.function = ScFunction::EncapsulatedNpdu;
    // tshark prints IDs in decimal: 0x1234 is 4660.
    npdu.message_id = 0x1234;
    npdu.originating_vmac = peer;
    npdu.destination_vmac = sc_broadcast_vmac;
    // Type 31 is the proprietary option, shown as 0x1f; its two data octets must come back as
    // `aabb`.
    npdu.destination_options = {ScOption{.option_type = 31, .must_understand = true, .data = {0xAA, 0xBB}}};
    const DataAttribute secure_path[]{{.header_data = {}, .must_understand = true, .option_type = 1}};
    npdu.data_options = *to_data_options(secure_path);
    // An NPDU header of version 1 and control 0, then an unconfirmed Who-Is, so the dissector can
    // follow the message down to the application layer.
    npdu.payload = Bytes::copy_from(Octets{0x01, 0x00, 0x10, 0x08});

    // A heartbeat may not carry a payload. `validate_control` therefore rejects this one and
    // supplies the NAK, already encoded, that goes into the capture.
    ScMessage heartbeat;
    heartbeat.function = ScFunction::HeartbeatRequest;
    heartbeat.message_id = 7;
    heartbeat.payload = Bytes::copy_from(Octets{0x01});
    const ScAdmission refused = validate_control(heartbeat, encode_sc_message(heartbeat), false);
    ASSERT_EQ(refused.outcome, ScAdmission::Outcome::Reject);

    // No handshake runs here, so the state and the hub VMAC are set by hand;
    // `build_disconnect_request` refuses without either. The Connect-Request took ID 1, so this
    // message gets 2.
    connection.state = ScConnectionState::Connected;
    connection.hub_vmac = peer;
    const ScMessage disconnect = *connection.build_disconnect_request();

    // The order matters: the checks below pick frames by their index in this list.
    const std::vector<Bytes> messages{
        encode_sc_message(connect_request),
        encode_sc_message(connect_accept),
        encode_sc_message(npdu),
        encode_sc_message(build_bvlc_result_nak(3, ScFunction::EncapsulatedNpdu, 0xFF, peer, ErrorClass::COMMUNICATION,
                                                ErrorCode::HEADER_NOT_UNDERSTOOD)),
        refused.nak,
        encode_sc_message(disconnect),
    };
    const auto frames = dissect(messages);
    // Stops here when a frame is missing, before the indexing below could run past the end.
    ASSERT_EQ(frames.size(), messages.size());
    EXPECT_TRUE(testing::dissected_cleanly(
        frames[0], {"Function: Connect-Request (0x06)", "Message ID: 1", "Connecting VMAC: 420102030405",
                    "Max. BVLC Length: 5705", "Max. NPDU Length: 1497"}));
    EXPECT_TRUE(testing::dissected_cleanly(frames[1], {"Function: Connect-Accept (0x07)", "Max. BVLC Length: 5705"}));
    // Covers both addresses, the option in each of the two option lists, and the service inside
    // the payload.
    EXPECT_TRUE(testing::dissected_cleanly(
        frames[2], {"Function: Encapsulated-NPDU (0x01)", "Message ID: 4660", "SVMAC: 123456789abc",
                    "DVMAC: ffffffffffff", "Header Type: Proprietary Header Option (0x1f)", "Header Data: aabb",
                    "Header Type: Secure Path (0x01)", "who-Is (8)"}));
    EXPECT_TRUE(testing::dissected_cleanly(
        frames[3], {"Function: BVLC-Result (0x00)", "DVMAC: 123456789abc", "Function: Encapsulated-NPDU (0x01)",
                    "Result: Completion failed (NAK) (0x01)", "Header Error Marker: 0xff",
                    "Error Class: communication (7)", "Error Code: header-not-understood (146)"}));
    // The NAK repeats the heartbeat's ID 7 and names its function, which ties the refusal to the
    // request.
    EXPECT_TRUE(testing::dissected_cleanly(
        frames[4], {"Message ID: 7", "Function: Heartbeat-Request (0x0a)", "Error Code: inconsistent-parameters (7)"}));
    EXPECT_TRUE(testing::dissected_cleanly(frames[5], {"Function: Disconnect-Request (0x08)", "Message ID: 2"}));
}

}  // namespace
}  // namespace bacnet::sc_frame_capture_test
