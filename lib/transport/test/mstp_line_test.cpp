// MS/TP ports on a real serial line: two pseudo-terminals joined by socat.
// Two of our nodes pass the token and exchange NPDUs over it; a line that
// goes away is reported to senders; the frames a port writes are checked by
// tshark's MS/TP dissector. Skipped, with the reason, without socat (or
// text2pcap and tshark for the capture).
#include "bacnet/transport/mstp_port.hpp"

#include "transport_test_support.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves the declaration of environ to the program. It is handed to posix_spawnp below so
// that socat runs with the same environment as the test.
extern char** environ;

namespace bacnet::mstp_line_test {
namespace {

using namespace std::chrono_literals;
using test::RecordingSink;
using test::run;

// The shell's `command -v` exits with 0 when it can resolve the name, and std::system passes that
// status back. The name goes into the command line unquoted, so pass plain tool names.
bool on_path(const char* tool) {
    return std::system(fmt::format("command -v {} >/dev/null 2>&1", tool).c_str()) == 0;
}

// socat joining two pseudo-terminals; their paths are read from its
// diagnostics. Killed (and reaped) on destruction or by `kill`.
class SocatPair {
public:
    SocatPair() {
        int out[2];
        // Both ends are close-on-exec, so socat inherits just the copy that dup2 puts on its
        // stderr. On failure paths_ stays empty, ready() is false and the test is skipped.
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
        // Two -d options raise socat's verbosity enough to print the PTY names. raw keeps the
        // terminal layer from altering binary octets, and echo=0 keeps written frames from coming
        // back to their sender.
        const char* argv[] = {"socat", "-d", "-d", "pty,raw,echo=0", "pty,raw,echo=0", nullptr};
        // posix_spawnp returns an error number instead of setting errno, hence the comparison with
        // 0 below.
        const int spawned = ::posix_spawnp(&pid_, "socat", &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (spawned != 0) {
            // After a failed spawn the pid is unspecified; -1 turns kill() into a no-op.
            pid_ = -1;
            ::close(out[0]);
            return;
        }
        // "... N PTY is /dev/pts/7", once per end, within a bounded time.
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (paths_.size() < 2 && std::chrono::steady_clock::now() < deadline) {
            pollfd p{out[0], POLLIN, 0};
            // The 100 ms poll lets the loop look at its deadline even when socat prints nothing.
            if (::poll(&p, 1, 100) <= 0) continue;
            char chunk[512];
            const ssize_t n = ::read(out[0], chunk, sizeof chunk);
            // End of file means that socat exited early, for example because it could not open a
            // terminal.
            if (n <= 0) break;
            text.append(chunk, static_cast<std::size_t>(n));
            // A diagnostic line can be split over two reads, so the whole text is scanned again
            // after each one. Without the clear, the first path would be counted twice.
            paths_.clear();
            for (std::size_t at = text.find("PTY is "); at != std::string::npos; at = text.find("PTY is ", at + 1)) {
                const std::size_t end = text.find('\n', at);
                // A path with no newline after it may still be incomplete; it is picked up after a
                // later read.
                if (end == std::string::npos) break;
                // "PTY is " is 7 characters long. For "PTY is /dev/pts/7" with at = 0 and end =
                // 17, this takes 10 characters from position 7: "/dev/pts/7".
                paths_.push_back(text.substr(at + 7, end - at - 7));
            }
        }
        // socat keeps writing diagnostics to the pipe; drain it in the
        // background so it never blocks.
        drain_ = std::thread([fd = out[0]] {
            char chunk[512];
            // The parent has closed its write end, so read returns 0 once socat is gone. That ends
            // the thread, which owns the descriptor and closes it.
            while (::read(fd, chunk, sizeof chunk) > 0) {
            }
            ::close(fd);
        });
    }
    ~SocatPair() {
        // The order matters: the drain thread ends when socat exits, so joining first would block.
        // Leaving it unjoined would terminate the program when drain_ is destroyed.
        kill();
        if (drain_.joinable()) drain_.join();
    }
    SocatPair(const SocatPair&) = delete;
    SocatPair& operator=(const SocatPair&) = delete;

    // a() and b() index paths_ without a check, so call them after this has returned true.
    bool ready() const { return paths_.size() == 2; }
    const std::string& a() const { return paths_[0]; }
    const std::string& b() const { return paths_[1]; }

    void kill() {
        // Besides making a second call harmless, this guards the signal itself: ::kill with 0 or
        // -1 addresses a process group or every process the user may signal.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        // SIGTERM gets up to 200 waits of 10 ms, about 2 s, before SIGKILL. waitpid with WNOHANG
        // returns 0 while socat still runs and its pid once it has been reaped.
        for (int i = 0; i < 200; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(10ms);
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    std::vector<std::string> paths_;
    std::thread drain_;
};

// A macro rather than a function, because GTEST_SKIP returns from the function it stands in and
// that must be the test body. The pair is declared in that scope too, so the line lives until the
// test ends.
#define REQUIRE_SOCAT(pair)                                                         \
    if (!on_path("socat")) GTEST_SKIP() << "socat is not installed";                \
    SocatPair pair;                                                                 \
    if (!pair.ready()) GTEST_SKIP() << "socat did not report two pseudo-terminals"

// Failure is recorded with EXPECT, since ASSERT cannot be used in a function that returns a value.
// The caller gets null and has to assert on it before use.
std::unique_ptr<MstpTransport> open_node(const std::string& path, std::uint8_t station, std::uint8_t max_master) {
    auto port = open_mstp_transport(
        MstpOptions{.serial_port = path, .baud = 38400, .mac = station, .max_master = max_master});
    EXPECT_TRUE(port.has_value()) << (port ? std::string() : port.error().message());
    return port ? std::move(*port) : nullptr;
}

Bytes octets(std::initializer_list<std::uint8_t> list) { return Bytes::copy_from(std::vector<std::uint8_t>(list)); }

TEST(MstpLine, TwoNodesPassTheTokenAndExchangeNpdus) {
    REQUIRE_SOCAT(line);
    // With max_master 2 the address range is 0 to 2, so the two stations need few polls to find
    // each other.
    const auto one_port = open_node(line.a(), 1, 2);
    const auto two_port = open_node(line.b(), 2, 2);
    ASSERT_TRUE(one_port && two_port);
    TransportPort& one = *one_port;
    TransportPort& two = *two_port;
    auto from_one = run(one.start());
    auto from_two = run(two.start());
    ASSERT_TRUE(from_one && from_two);

    // A broadcast and a unicast not expecting a reply, from 1.
    const Bytes broadcast = octets({0x01, 0x00, 0x10, 0x08});
    const Bytes unicast = octets({0x01, 0x00, 0x10, 0x02, 0x01});
    ASSERT_TRUE(run(one.send_broadcast(broadcast)).has_value());
    ASSERT_TRUE(run(one.send_unicast(unicast, std::array<std::uint8_t, 1>{2})).has_value());
    // NPDUs from one sender arrive in the order they were queued, so the broadcast is expected
    // before the unicast.
    auto got = test::receive_within(*from_two);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->npdu.to_vector(), broadcast.to_vector());
    EXPECT_TRUE(got->is_broadcast);
    EXPECT_EQ(got->source_mac, SmallOctets{1});
    got = test::receive_within(*from_two);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->npdu.to_vector(), unicast.to_vector());
    EXPECT_FALSE(got->is_broadcast);

    // A request expecting a reply, from 2, answered by 1 within the window.
    const Bytes request = octets({0x01, 0x04, 0x00, 0x05, 0x01, 0x0C});
    const Bytes answer = octets({0x01, 0x00, 0x30, 0x01, 0x0C});
    ASSERT_TRUE(run(two.send_unicast(request, std::array<std::uint8_t, 1>{1})).has_value());
    auto asked = test::receive_within(*from_one);
    ASSERT_TRUE(asked && asked->reply);
    EXPECT_EQ(asked->npdu.to_vector(), request.to_vector());
    EXPECT_TRUE(asked->reply->send(answer));
    auto answered = test::receive_within(*from_two);
    ASSERT_TRUE(answered.has_value());
    EXPECT_EQ(answered->npdu.to_vector(), answer.to_vector());
    EXPECT_EQ(answered->source_mac, SmallOctets{1});
    // The answer travels as data that expects no reply, so there is nothing to answer in turn.
    EXPECT_FALSE(answered->reply.has_value());

    EXPECT_TRUE(run(one.stop()).has_value());
    EXPECT_TRUE(run(two.stop()).has_value());
}

TEST(MstpLine, LineIsHeldExclusivelyAndStartsOnce) {
    REQUIRE_SOCAT(line);
    auto port = open_node(line.a(), 1, 127);
    ASSERT_TRUE(port);
    // The port has been opened but not started, which shows that the line is claimed on opening.
    auto second = AsyncSerialPort::open(line.a(), 38400);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), Error::encoding("Serial open failed: Device or resource busy"));

    MstpTransport& node = *port;
    EXPECT_EQ(run(node.queue_npdu(2, octets({0x01, 0x00}))).error(),
              Error::transport(std::make_error_code(std::errc::not_connected), "MS/TP transport not started"));
    ASSERT_TRUE(run(node.start()).has_value());
    EXPECT_EQ(run(node.start()).error(), Error::encoding("MS/TP transport already started"));
    // Success means that the NPDU was accepted for sending; no station 2 is present to receive it.
    EXPECT_TRUE(run(node.queue_npdu(2, octets({0x01, 0x00}))).has_value());
    EXPECT_TRUE(run(node.stop()).has_value());
    // A transport can be started once in its lifetime: stopping it does not make start() available
    // again.
    EXPECT_EQ(run(node.start()).error(), Error::encoding("MS/TP transport already started"));

    // Stopped, the port let the line go.
    EXPECT_TRUE(AsyncSerialPort::open(line.a(), 38400).has_value());
}

TEST(MstpLine, FailedLineIsReportedToSendersAndLoggedOnce) {
    REQUIRE_SOCAT(line);
    const RecordingSink sink;
    const auto opened = open_node(line.a(), 1, 127);
    ASSERT_TRUE(opened);
    TransportPort& port = *opened;
    ASSERT_TRUE(run(port.start()).has_value());
    EXPECT_TRUE(run(port.send_broadcast(octets({0x01, 0x00}))).has_value());

    line.kill();
    // The port finds out at its next read; sends then fail.
    Result<void> sent;
    // Sends are still accepted until the port notices the hang-up, so this repeats them until one
    // fails. The last result stays in `sent` for the checks below.
    ASSERT_TRUE(test::eventually([&] {
        sent = run(port.send_broadcast(octets({0x01, 0x00})));
        return !sent.has_value();
    }));
    const auto* failure = sent.error().as<Error::Transport>();
    ASSERT_NE(failure, nullptr) << sent.error().message();
    const std::string prefix = "MS/TP serial line failed: ";
    ASSERT_TRUE(failure->message.starts_with(prefix)) << failure->message;
    // What follows the prefix is the cause as the port saw it. The same text has to appear in the
    // log record looked up below, which ties both reports to one event.
    const std::string reason = failure->message.substr(prefix.size());
    EXPECT_TRUE(reason.starts_with("encoding error: Serial read failed: ")) << reason;

    // Further sends keep failing, yet they must not add log records: the count below stays at 1.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(run(port.send_unicast(octets({0x01, 0x00}), std::array<std::uint8_t, 1>{2})));
    const auto logged = sink.with_message("MS/TP serial read error: " + reason);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, log::Level::warn);
    EXPECT_TRUE(run(port.stop()).has_value());
}

// Raw octets from the far end of the line, for `limit`.
std::vector<std::uint8_t> read_line(const std::string& path, std::chrono::milliseconds limit) {
    std::vector<std::uint8_t> out;
    // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
    // process. When opening fails the result is empty, and the caller's checks for frame types
    // then fail.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return out;
    (void)detail::configure_serial_line(fd, 38400);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // Short waits keep the overrun past `limit` to about 20 ms on a quiet line.
        if (::poll(&p, 1, 20) <= 0) continue;
        std::array<std::uint8_t, 1024> chunk;
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n > 0) out.insert(out.end(), chunk.begin(), chunk.begin() + n);
    }
    ::close(fd);
    return out;
}

TEST(MstpLine, WrittenFramesPassTheDissectorsCrcChecks) {
    if (!on_path("text2pcap") || !on_path("tshark")) GTEST_SKIP() << "text2pcap or tshark is not installed";
    REQUIRE_SOCAT(line);
    // Alone on the line, station 1 (max master 2) polls for masters, then
    // takes itself as sole master and sends its queued NPDUs.
    auto port = open_node(line.a(), 1, 2);
    ASSERT_TRUE(port);
    ASSERT_TRUE(run(port->start()).has_value());
    ASSERT_TRUE(run(port->queue_npdu(0xFF, octets({0x01, 0x00, 0x10, 0x08}))).has_value());
    // A ReadProperty of Object_Name of device 1, expecting a reply.
    ASSERT_TRUE(run(port->queue_npdu(5, octets({0x01, 0x04, 0x00, 0x05, 0x01, 0x0C, 0x0C, 0x02, 0x00, 0x00, 0x01,
                                                0x19, 0x4D})))
                    .has_value());
    // A lone station stays silent for roughly a second before its first poll, so the 2 s have to
    // cover that wait, the polls and both data frames.
    const auto raw = read_line(line.b(), 2s);
    EXPECT_TRUE(run(port->stop()).has_value());

    std::vector<MstpFrame> frames;
    std::vector<std::uint8_t> assembly;
    std::string hex;
    // One capture record per frame, cut the way the port cuts.
    for (std::size_t at = 0; at < raw.size(); ++at) {
        // Octets go in one at a time, so when a frame comes out, `at` is the index of its last
        // octet. `assembly` carries the unfinished part between calls.
        for (const MstpFrame& frame : assemble_host_chunk(assembly, std::span(raw).subspan(at, 1))) {
            frames.push_back(frame);
            // A frame with data has an 8-octet header and a 2-octet CRC around it. A 4-octet NPDU
            // makes 14 octets; if it ends at index 21, the record covers raw[8] to raw[21].
            const std::size_t size = frame.data.empty() ? mstp_header_size : frame.data.size() + 10;
            // An offset of zero tells text2pcap that a new packet begins.
            hex += "000000";
            for (std::size_t i = at + 1 - size; i <= at; ++i) hex += fmt::format(" {:02x}", raw[i]);
            hex += "\n";
        }
    }
    const auto has = [&](MstpFrameType type) {
        return std::ranges::any_of(frames, [&](const MstpFrame& f) { return f.frame_type == type; });
    };
    // These assertions keep the CRC checks from passing on an empty capture and make sure that it
    // holds frames both with and without data.
    ASSERT_TRUE(has(MstpFrameType::PollForMaster));
    ASSERT_TRUE(has(MstpFrameType::BacnetDataNotExpectingReply));
    ASSERT_TRUE(has(MstpFrameType::BacnetDataExpectingReply));

    const std::string base = fmt::format("/tmp/varno_mstp_capture_{}", ::getpid());
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the shell reads it. The process id in the name keeps parallel runs apart.
    std::ofstream(base + ".txt") << hex;
    // -l sets the link type by which tshark picks its dissector, and -V prints the field details
    // counted below. The semicolon before rm removes the files even when a tool fails.
    const std::string command =
        fmt::format("text2pcap -q -l 165 {0}.txt {0}.pcap >/dev/null 2>&1 && tshark -r {0}.pcap -V 2>/dev/null; "
                    "rm -f {0}.txt {0}.pcap",
                    base);
    std::string text;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char chunk[4096];
        while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) text += chunk;
        ::pclose(pipe);
    }
    const auto count = [&](const std::string& pattern) {
        std::size_t n = 0;
        for (std::size_t at = text.find(pattern); at != std::string::npos; at = text.find(pattern, at + 1)) ++n;
        return n;
    };
    const std::size_t header_checks = count("Header CRC: 0x");
    const std::size_t data_checks = count("Data CRC: 0x");
    // One header CRC is expected per frame and one data CRC per frame with data, all marked
    // correct. One poll and two data frames would give 3 + 2 = 5 marks.
    EXPECT_EQ(count("[correct]"), header_checks + data_checks) << text;
    const auto with_data = static_cast<std::size_t>(
        std::ranges::count_if(frames, [](const MstpFrame& f) { return !f.data.empty(); }));
    EXPECT_EQ(header_checks, frames.size()) << text;
    EXPECT_EQ(data_checks, with_data) << text;
    EXPECT_EQ(text.find("Bad Checksum"), std::string::npos) << text;
    EXPECT_EQ(text.find("Malformed"), std::string::npos) << text;
}

}  // namespace
}  // namespace bacnet::mstp_line_test
