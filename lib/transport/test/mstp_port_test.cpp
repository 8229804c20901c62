// The MS/TP port without a line: its option checks, the cutting of frames out
// of received octets, and the port task's state fed frames, answers and time.
#include "bacnet/transport/mstp_port.hpp"

#include "transport_test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bacnet::mstp_port_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::RecordingSink;

// The destination comes before the source, as in the frame itself: control(Token, 9, 8) is a token
// that station 8 passes to station 9.
MstpFrame control(MstpFrameType type, std::uint8_t destination, std::uint8_t source) {
    return MstpFrame{type, destination, source, {}};
}

// The checks here and in decoded() are EXPECT, not ASSERT: gtest's fatal checks need a function
// returning void. A failed encode is therefore recorded and the caller carries on with whatever
// the buffer holds.
std::vector<std::uint8_t> encoded(const MstpFrame& frame) {
    ByteBuffer buffer;
    EXPECT_TRUE(encode_frame(buffer, frame).has_value());
    return std::move(buffer).take();
}

std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Octets that hold no frame are recorded as a failure and give a default frame, so the caller's
// comparison still runs and no null pointer is followed.
MstpFrame decoded(std::span<const std::uint8_t> octets) {
    const MstpDecodeOutcome outcome = decode_frame_stream(octets);
    EXPECT_NE(outcome.frame(), nullptr);
    return outcome.frame() ? outcome.frame()->frame : MstpFrame{};
}

TEST(MstpOptions, ChecksInOrder) {
    // Starts from options with only a port set, so each case differs from the defaults just by
    // what its lambda changes, and the expected problem can be put down to that change.
    const auto with = [](auto change) {
        MstpOptions options{.serial_port = "/dev/ttyUSB0"};
        change(options);
        return options;
    };
    // `problem` is the exact text expected, or nullopt where the options must be accepted.
    struct Case {
        const char* name;
        MstpOptions options;
        std::optional<std::string_view> problem;
    };
    // Cases with several faults fix the order of the checks, since only the first is reported: the
    // missing port wins over baud 1 and mac 200, and mac 128 over max master 200. With mac 10 and
    // max master 5 both values are in range, so only their relation can fail. The accepted cases
    // sit on the limits 0, 127 and 255.
    const std::vector<Case> cases{
        {"defaults without a port, whatever else is wrong",
         with([](MstpOptions& o) { o.serial_port.reset(), o.baud = 1, o.mac = 200; }),
         "serial_port is required for transport='mstp'"},
        {"baud 4800", with([](MstpOptions& o) { o.baud = 4800; }),
         "mstp_baud must be one of 9600, 19200, 38400, 57600, 76800, or 115200"},
        {"mac 128 before max master 200", with([](MstpOptions& o) { o.mac = 128, o.max_master = 200; }),
         "mstp_mac must be in 0..=127"},
        {"max master 128", with([](MstpOptions& o) { o.mac = 0, o.max_master = 128; }),
         "mstp_max_master must be in 0..=127"},
        {"mac 10 above max master 5", with([](MstpOptions& o) { o.mac = 10, o.max_master = 5; }),
         "mstp_mac must be <= mstp_max_master"},
        {"max info frames 0", with([](MstpOptions& o) { o.max_info_frames = 0; }),
         "mstp_max_info_frames must be in 1..=255"},
        {"mac 127, max master 127", with([](MstpOptions& o) { o.mac = 127, o.max_master = 127; }), std::nullopt},
        {"mac 0, max master 0", with([](MstpOptions& o) { o.mac = 0, o.max_master = 0; }), std::nullopt},
        {"max info frames 255", with([](MstpOptions& o) { o.max_info_frames = 255; }), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(mstp_option_problem(c.options), c.problem) << c.name;
    for (const std::uint32_t baud : {9600u, 19200u, 38400u, 57600u, 76800u, 115200u}) {
        EXPECT_EQ(mstp_option_problem(with([&](MstpOptions& o) { o.baud = baud; })), std::nullopt) << baud;
    }
}

TEST(MstpOptions, OpeningRefusesBadOptionsBeforeTheDeviceAndReportsOpenFailures) {
    // /dev/null would be refused as a device too, as the last case below shows. Getting the baud
    // message instead proves that the options are checked before anything is opened.
    auto refused = open_mstp_transport(MstpOptions{.serial_port = "/dev/null", .baud = 4800});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), Error::encoding("mstp_baud must be one of 9600, 19200, 38400, 57600, 76800, or 115200"));

    auto missing = open_mstp_transport(MstpOptions{.serial_port = "/nonexistent/ttyMSTP"});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), Error::encoding("Serial open failed: No such file or directory"));

    // A device that is not a serial line is refused too.
    auto not_a_tty = open_mstp_transport(MstpOptions{.serial_port = "/dev/null"});
    ASSERT_FALSE(not_a_tty.has_value());
    // Only the start is compared, which leaves the system's own reason open. message() puts
    // "encoding error: " ahead of the text given to Error::encoding.
    EXPECT_TRUE(not_a_tty.error().message().starts_with("encoding error: Serial open failed: "));
}

TEST(MstpAssembly, CutsFramesOutOfChunks) {
    const auto token = encoded(control(MstpFrameType::Token, 1, 0));
    const auto data = encoded({.frame_type = MstpFrameType::BacnetDataNotExpectingReply,
                               .destination = 0xFF,
                               .source = 3,
                               .data = Bytes::copy_from(std::vector<std::uint8_t>{0x01, 0x00})});
    // Changes one bit in the last octet, which belongs to the data CRC. The header and its length
    // stay valid, so the assembler still knows where the damaged frame ends and can find the token
    // behind it.
    auto bad_crc = data;
    bad_crc.back() ^= 0x01;

    // `frames` is the total over all chunks of a case; `left` is what must still be in the
    // assembly after the last one, waiting for more octets.
    struct Case {
        const char* name;
        std::vector<std::vector<std::uint8_t>> chunks;
        std::size_t frames;
        std::vector<std::uint8_t> left;
    };
    // What is kept is what could still begin a frame. A final 0x55 may be the first half of the
    // preamble 0x55 0xFF, so it stays, and the split preamble case depends on that. In 0x01 0x55
    // 0x02 the octet after 0x55 rules a preamble out, so all three go.
    const std::vector<Case> cases{
        {"leading noise dropped", {concat({{0x00}, token})}, 1, {}},
        {"frame split across reads", {{token.begin(), token.begin() + 5}, {token.begin() + 5, token.end()}}, 1, {}},
        {"preamble split across reads", {{0x00, 0x55}, {token.begin() + 1, token.end()}}, 1, {}},
        {"lone trailing 0x55 kept", {{0x01, 0x02, 0x55}}, 0, {0x55}},
        {"other trailing octet dropped", {{0x01, 0x55, 0x02}}, 0, {}},
        {"bad data CRC skipped whole, the frame behind it kept", {concat({bad_crc, token})}, 1, {}},
        {"two frames and the start of a third", {concat({token, data, {0x55, 0xFF, 0x00}})}, 2, {0x55, 0xFF, 0x00}},
    };
    for (const Case& c : cases) {
        // One assembly serves all chunks of a case, because the octets carried from one read to
        // the next live there and not in assemble_host_chunk.
        std::vector<std::uint8_t> assembly;
        std::size_t frames = 0;
        for (const auto& chunk : c.chunks) frames += assemble_host_chunk(assembly, chunk).size();
        EXPECT_EQ(frames, c.frames) << c.name;
        EXPECT_EQ(assembly, c.left) << c.name;
    }

    // The table only counts frames; this checks that their contents are right and that they come
    // out in the order received.
    std::vector<std::uint8_t> assembly;
    const auto frames = assemble_host_chunk(assembly, concat({token, data}));
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], decoded(token));
    EXPECT_EQ(frames[1], decoded(data));
}

// A node with station 3 and the port task's state at 38400 baud, fed frames
// from station 7 at an injected time.
class MstpLinkTest : public ::testing::Test {
protected:
    static constexpr std::uint8_t ts = 3;
    static constexpr std::uint8_t peer = 7;

    // The timer is already armed when the link is built, from the time passed in. Nothing here
    // reads the clock again, so the tests move time just by passing later values.
    MstpLinkTest()
        : node_(*MasterNode::create({.baud = 38400, .this_station = ts, .max_master = 127, .max_info_frames = 1})),
          link_(node_.timings(), t0_) {
        auto [tx, rx] = runtime::make_channel<ReceivedNpdu>(mstp_queue_capacity);
        queue_tx_ = std::move(tx);
        queue_rx_ = std::move(rx);
    }

    // The octets of `frame` arrive at `at`; each frame cut is handed on.
    void arrive(const MstpFrame& frame, Clock::time_point at) {
        // Plays the port task's part for one read: cut frames, hand each to the node, and rearm
        // the timer only if on_frame asks for it. The timer counts from `at`, the arrival, and not
        // from the time of the call.
        const auto octets = encoded(frame);
        for (const MstpFrame& cut : link_.take_octets(octets, at)) {
            if (link_.on_frame(node_, cut, queue_tx_)) link_.arm_timer(at);
        }
    }

    MstpFrame request(Bytes npdu = Bytes::copy_from(std::vector<std::uint8_t>{0x01, 0x04, 0xAA})) const {
        return {.frame_type = MstpFrameType::BacnetDataExpectingReply, .destination = ts, .source = peer, .data = npdu};
    }

    // Decodes the batch back into frames, in the order they would be written, so tests compare
    // frames and not raw octets.
    std::vector<MstpFrame> written() const {
        std::vector<MstpFrame> out;
        for (std::size_t i = 0; i < link_.batch().size(); ++i) out.push_back(decoded(link_.batch().frame(i)));
        return out;
    }

    // The order of these members matters: link_ is built from node_.timings() and t0_, and members
    // are initialised in the order they are declared. Moving link_ up would have it read values
    // not yet set.
    const Clock::time_point t0_ = Clock::now();
    MasterNode node_;
    MstpLink link_;
    NpduSender queue_tx_;
    NpduReceiver queue_rx_;
};

TEST_F(MstpLinkTest, StalePartialFrameIsDiscarded) {
    const RecordingSink sink;
    const auto token = encoded(control(MstpFrameType::Token, 9, 8));
    const auto limit = link_.timings().stale_assembly_limit;

    // Within the limit the rest completes the frame.
    EXPECT_TRUE(link_.take_octets(std::span(token).first(4), t0_).empty());
    // A gap of exactly the limit is still accepted; the second half of the test goes 1 ms beyond
    // it.
    EXPECT_EQ(link_.take_octets(std::span(token).subspan(4), t0_ + limit).size(), 1u);

    // Later, the first part goes and the rest, holding no preamble, too.
    EXPECT_TRUE(link_.take_octets(std::span(token).first(4), t0_ + 1s).empty());
    EXPECT_TRUE(link_.take_octets(std::span(token).subspan(4), t0_ + 1s + limit + 1ms).empty());
    EXPECT_TRUE(link_.assembly().empty());
    // The message gives the gap measured between the two reads, limit + 1 ms, and not the limit.
    const auto discarded = sink.with_message(fmt::format(
        "MS/TP: host stale partial frame timeout ({}), discarding partial assembly", compact_duration(limit + 1ms)));
    ASSERT_EQ(discarded.size(), 1u);
    EXPECT_EQ(discarded[0].level, log::Level::debug);
}

TEST_F(MstpLinkTest, OctetsThatCompleteNoFrameLeaveTheTimerAlone) {
    const auto first = link_.timer_deadline();
    EXPECT_EQ(first, t0_ + 500ms);
    // Six of the token's eight octets are fed first, so no frame is cut and the deadline stays at
    // 500 ms. The whole token at 200 ms is then found in spite of them and moves the deadline to
    // 200 + 500 = 700 ms.
    const auto token = encoded(control(MstpFrameType::Token, 9, 8));
    (void)link_.take_octets(std::span(token).first(6), t0_ + 100ms);
    EXPECT_EQ(link_.timer_deadline(), first);

    // A frame for another station does rearm it (IDLE: 500 ms).
    arrive(control(MstpFrameType::Token, 9, 8), t0_ + 200ms);
    EXPECT_EQ(link_.timer_deadline(), t0_ + 700ms);
}

// A Data-Expecting-Reply for this station is answered with what the
// application does with the reply sender, before or at the deadline.
TEST_F(MstpLinkTest, DataExpectingReplyIsAnsweredOrPostponed) {
    const auto answer = Bytes::copy_from(std::vector<std::uint8_t>{0x01, 0x00, 0x30, 0x01});
    // The three things an application can do with the reply sender: use it, destroy it unused, or
    // hold it until the deadline passes.
    enum class App { answers, drops_the_sender, stays_silent };
    for (const App app : {App::answers, App::drops_the_sender, App::stays_silent}) {
        // Each pass has its own node, link and queue, so no state or timer is carried over from
        // the pass before.
        MasterNode node = *MasterNode::create({.baud = 38400, .this_station = ts, .max_master = 127});
        MstpLink link(node.timings(), t0_);
        auto [tx, rx] = runtime::make_channel<ReceivedNpdu>(4);
        // Later than t0_, so that a deadline wrongly counted from the link's creation would show:
        // the right one is 50 + 223 = 273 ms after t0_.
        const auto at = t0_ + 50ms;

        for (const MstpFrame& cut : link.take_octets(encoded(request()), at)) {
            ASSERT_TRUE(link.on_frame(node, cut, tx));
            link.arm_timer(at);
        }
        ASSERT_TRUE(link.reply_receiver().has_value());
        // The deadline counts from the octets that completed the request.
        ASSERT_EQ(link.reply_deadline(), at + 223ms);
        // While an answer is awaited the timer runs to the reply deadline, which is how a silent
        // application ends up in on_timer.
        EXPECT_EQ(link.timer_deadline(), at + 223ms);
        auto delivered = rx.try_receive();
        ASSERT_TRUE(delivered && delivered->reply);
        EXPECT_EQ(delivered->source_mac, SmallOctets{peer});

        const auto later = at + 10ms;
        if (app == App::stays_silent) {
            // on_timer takes no time and is simply told that the timer ran out, so the test need
            // not wait or move `later` to the deadline.
            link.on_timer(node);
        } else {
            if (app == App::answers) {
                EXPECT_TRUE(delivered->reply->send(answer));
            }
            // Destroys the record and its sender. The channel is closed in both cases, but closed
            // does not mean empty: try_receive still gives the answer if one was sent, and
            // otherwise nothing, which on_reply turns into Reply Postponed.
            delivered.reset();
            ASSERT_TRUE(link.reply_receiver()->is_closed());
            link.on_reply(node, link.reply_receiver()->try_receive());
        }
        // Neither on_reply nor on_timer is given the time, so the caller must arm the timer
        // afterwards.
        link.arm_timer(later);

        std::vector<MstpFrame> frames;
        for (std::size_t i = 0; i < link.batch().size(); ++i) frames.push_back(decoded(link.batch().frame(i)));
        const MstpFrame expected = app == App::answers
                                       ? MstpFrame{MstpFrameType::BacnetDataNotExpectingReply, peer, ts, answer}
                                       : MstpFrame{MstpFrameType::ReplyPostponed, peer, ts, {}};
        EXPECT_EQ(frames, std::vector{expected}) << static_cast<int>(app);
        // Receiver and deadline are cleared together once the request is settled, so the next pass
        // has no answer left to wait for.
        EXPECT_FALSE(link.reply_receiver().has_value());
        EXPECT_EQ(link.reply_deadline(), std::nullopt);
        EXPECT_EQ(node.state(), MasterState::IDLE);
        // The state is IDLE, as after an overheard token, yet the wait here is 20 ms and not 500
        // ms.
        EXPECT_EQ(link.timer_deadline(), later + 20ms);

        // With no traffic the node then loses the token: NO_TOKEN for 500 + TS x 10 ms.
        link.on_timer(node);
        link.arm_timer(later + 20ms);
        EXPECT_TRUE(link.batch().empty());
        EXPECT_EQ(node.state(), MasterState::NO_TOKEN);
        // With station 3 the wait is 500 + 3 x 10 = 530 ms. Counted from t0_, the timer ran out at
        // 50 + 10 + 20 = 80 ms, so the new deadline is at 610 ms.
        EXPECT_EQ(link.timer_deadline(), later + 20ms + 530ms);
    }
}

TEST_F(MstpLinkTest, ReplyTooLongForAFrameIsRejectedAndNothingIsSent) {
    const RecordingSink sink;
    arrive(request(), t0_ + 10ms);
    auto delivered = queue_rx_.try_receive();
    ASSERT_TRUE(delivered && delivered->reply);
    // One octet over the maximum of 501. The channel accepts it; the length is only refused when
    // on_reply hands it to the node.
    ASSERT_TRUE(delivered->reply->send(Bytes::copy_from(std::vector<std::uint8_t>(502, 0x01))));
    link_.on_reply(node_, link_.reply_receiver()->try_receive());
    // Not even a Reply Postponed goes out. The node must still return to IDLE with no request
    // pending, or it would go on waiting for an answer already used up.
    EXPECT_TRUE(written().empty());
    EXPECT_EQ(node_.state(), MasterState::IDLE);
    EXPECT_FALSE(node_.data_request_pending());
    EXPECT_EQ(sink.count("MS/TP application reply rejected: encoding error: MS/TP application reply length 502 "
                         "exceeds standard-frame maximum 501"),
              1u);
}

TEST_F(MstpLinkTest, FullQueueAnswersTheRequestWithReplyPostponedAtOnce) {
    auto [tx, rx] = runtime::make_channel<ReceivedNpdu>(1);
    // The empty record takes the only slot, and `rx` is kept but never read, so the queue stays
    // full when the request arrives.
    ASSERT_TRUE(tx.try_send(ReceivedNpdu{}));
    for (const MstpFrame& cut : link_.take_octets(encoded(request()), t0_)) ASSERT_TRUE(link_.on_frame(node_, cut, tx));
    // The record and its reply sender were dropped: the port finds the
    // channel closed on its next pass.
    ASSERT_TRUE(link_.reply_receiver() && link_.reply_receiver()->is_closed());
    // The answer goes out on this pass, without waiting for the reply deadline.
    link_.on_reply(node_, link_.reply_receiver()->try_receive());
    EXPECT_EQ(written(), (std::vector{MstpFrame{MstpFrameType::ReplyPostponed, peer, ts, {}}}));
}

TEST_F(MstpLinkTest, TokenUseIsWrittenAsOneBatch) {
    // A token with two broadcasts queued and max_info_frames 1: one data
    // frame, then the poll for a successor (none known yet), in one batch.
    ASSERT_TRUE(node_.queue_npdu(0xFF, Bytes::copy_from(std::vector<std::uint8_t>{0x01, 0x00})).has_value());
    ASSERT_TRUE(node_.queue_npdu(0xFF, Bytes::copy_from(std::vector<std::uint8_t>{0x01, 0x00})).has_value());
    arrive(control(MstpFrameType::Token, ts, peer), t0_ + 5ms);
    const auto frames = written();
    // The second broadcast stays queued, since one data frame uses up max_info_frames.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].frame_type, MstpFrameType::BacnetDataNotExpectingReply);
    // The search for a successor begins at the next address, here 3 + 1 = 4.
    EXPECT_EQ(frames[1], (MstpFrame{MstpFrameType::PollForMaster, ts + 1, ts, {}}));
    // After the poll the node waits one slot time for a reply, counted from the token's arrival at
    // 5 ms.
    EXPECT_EQ(link_.timer_deadline(), t0_ + 5ms + mstp_slot_time);
}

}  // namespace
}  // namespace bacnet::mstp_port_test
