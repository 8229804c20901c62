/*
 * Cross-checks encoded BACnet frames against Wireshark's command-line tools. The request and
 * acknowledgement builders encode an APDU and wrap it in an NPDU; expect_clean_dissections passes
 * such NPDUs through text2pcap and tshark, then searches each frame's text for error marks and for
 * the expected strings. Intermediate files live in a temporary directory that is removed after the
 * dissection.
 */
#include "bacnet/testing/tshark.hpp"

#include "bacnet/encoding/npdu.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace bacnet::testing {
namespace {

std::string run(const std::string& command) {
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char chunk[4096];
        while (const std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, n);
        ::pclose(pipe);
    }
    return output;
}

}  // namespace

bool tshark_available() {
    // The shell returns 0 only when both tools are found, as dissect_npdus needs the two of them.
    return std::system("command -v tshark >/dev/null 2>&1 && command -v text2pcap >/dev/null 2>&1") == 0;
}

std::vector<std::string> dissect_npdus(const std::vector<Bytes>& npdus) {
    static int sequence = 0;
    // The process id keeps concurrent test processes apart, and the sequence number keeps apart
    // the calls within one process.
    const auto dir = std::filesystem::temp_directory_path() /
                     fmt::format("bacnet-frames-{}-{}", ::getpid(), sequence++);
    std::filesystem::create_directories(dir);
    {
        // The enclosing block closes the stream, which flushes the dump before text2pcap reads it.
        std::ofstream dump(dir / "frames.txt");
        for (const Bytes& npdu : npdus) {
            ByteBuffer bvll;
            bvll.put_u8(0x81);
            bvll.put_u8(0x0A);
            // The length counts the four octets of this header as well: an NPDU of 10 octets gives
            // 14.
            bvll.put_u16(static_cast<std::uint16_t>(npdu.size() + 4));
            bvll.append(npdu.span());
            // An offset of zero tells text2pcap that a new packet starts, so each NPDU becomes a
            // frame of its own.
            dump << "0000";
            for (const std::uint8_t octet : bvll.span()) dump << fmt::format(" {:02x}", octet);
            dump << "\n\n";
        }
    }
    const std::string txt = (dir / "frames.txt").string();
    const std::string pcap = (dir / "frames.pcap").string();
    std::vector<std::string> frames;
    // The -u option adds UDP headers with the BACnet/IP port at both ends, which lets tshark
    // choose its BACnet dissector. If the conversion fails, the result stays empty and the
    // caller's size check reports it.
    if (std::system(fmt::format("text2pcap -q -u 47808,47808 '{}' '{}'", txt, pcap).c_str()) == 0) {
        const std::string dissection = run(fmt::format("tshark -r '{}' -V 2>&1", pcap));
        for (std::size_t at = dissection.find("Frame 1:"); at != std::string::npos;) {
            // Cuts the text where a line starts with "Frame ". If the first frame is at 0 and the
            // next newline match at 900, the first piece has 900 characters and the second starts
            // at 901; the last piece runs to the end.
            const std::size_t next = dissection.find("\nFrame ", at + 1);
            frames.push_back(dissection.substr(at, next == std::string::npos ? next : next - at));
            at = next == std::string::npos ? next : next + 1;
        }
    }
    std::filesystem::remove_all(dir);
    return frames;
}

Bytes encode_apdu_octets(const Apdu& apdu) {
    ByteBuffer buffer;
    // A failed expectation marks the test as failed but does not stop it, so the buffer is still
    // returned.
    EXPECT_TRUE(encode_apdu(buffer, apdu).has_value());
    return std::move(buffer).freeze();
}

Bytes local_npdu(const Bytes& apdu, bool expecting_reply) {
    Npdu npdu;
    npdu.expecting_reply = expecting_reply;
    npdu.payload = apdu;
    ByteBuffer buffer;
    EXPECT_TRUE(encode_npdu(buffer, npdu).has_value());
    return std::move(buffer).freeze();
}

::testing::AssertionResult dissected_cleanly(const std::string& frame, const std::vector<std::string>& expected) {
    // The parentheses stay open because tshark prints a group after the severity; notes and chats
    // do not fail a frame.
    for (const char* mark : {"Malformed", "Expert Info (Error", "Expert Info (Warning"}) {
        if (frame.find(mark) != std::string::npos) {
            return ::testing::AssertionFailure() << "dissector marked the frame (" << mark << "):\n" << frame;
        }
    }
    for (const std::string& text : expected) {
        if (frame.find(text) == std::string::npos) {
            return ::testing::AssertionFailure() << "missing \"" << text << "\" in:\n" << frame;
        }
    }
    return ::testing::AssertionSuccess();
}

void expect_clean_dissections(const std::vector<Frame>& frames) {
    if (!tshark_available()) GTEST_SKIP() << "tshark or text2pcap not installed: frames not cross-checked";
    std::vector<Bytes> npdus;
    for (const Frame& frame : frames) npdus.push_back(frame.npdu);
    const auto dissections = dissect_npdus(npdus);
    // Ends this function on a mismatch, since the loop below indexes both lists by the same
    // position.
    ASSERT_EQ(dissections.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_TRUE(dissected_cleanly(dissections[i], frames[i].expected)) << frames[i].name;
    }
}

Bytes confirmed_request(std::uint8_t service, Bytes service_request, std::uint8_t invoke_id) {
    ConfirmedRequest request;
    request.segmented_response_accepted = true;
    request.max_segments = 16;
    request.invoke_id = invoke_id;
    request.service_choice = ConfirmedServiceChoice{service};
    request.service_request = std::move(service_request);
    // A confirmed request awaits an answer, so the NPDU says so; unconfirmed_request and
    // complex_ack leave that argument at its default.
    return local_npdu(encode_apdu_octets(request), true);
}

Bytes unconfirmed_request(std::uint8_t service, Bytes service_request) {
    return local_npdu(encode_apdu_octets(UnconfirmedRequest{.service_choice = UnconfirmedServiceChoice{service},
                                                            .service_request = std::move(service_request)}));
}

Bytes complex_ack(std::uint8_t service, Bytes service_ack, std::uint8_t invoke_id) {
    ComplexAck ack;
    ack.invoke_id = invoke_id;
    ack.service_choice = ConfirmedServiceChoice{service};
    ack.service_ack = std::move(service_ack);
    return local_npdu(encode_apdu_octets(ack));
}

}  // namespace bacnet::testing
