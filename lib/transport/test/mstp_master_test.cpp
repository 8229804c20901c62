/*
 * Drives the MS/TP master state machine by hand, with neither a serial port nor a real clock: a
 * test feeds in frames, replies and time-outs and checks the frames and the timer that come back.
 * Node joins a MasterNode to the channel that takes its received NPDUs, and learn_successor brings
 * it to the point where it can pass the token. Queued NPDUs leave when a token arrives; a request
 * from the line surfaces in the channel with a reply sender, and its answer returns through
 * on_reply or is picked up by on_timeout. Line connects several such nodes through the frame codec
 * in virtual time.
 */
#include "bacnet/transport/mstp_master.hpp"

#include "mstp_test_support.hpp"
#include "test_support.hpp"
#include "transport_test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace bacnet::mstp_master_test {
namespace {

using namespace std::chrono_literals;
using test::frame_of;
using test::is_error;
using test::Octets;
using Type = MstpFrameType;
using State = MasterState;

Bytes bytes(Octets octets) { return Bytes::from_vector(std::move(octets)); }

// NPDUs: version 1, then the control octet (0x04: a reply is expected).
const Octets expecting_reply{0x01, 0x04, 0x10, 0x00};
const Octets not_expecting_reply{0x01, 0x00, 0x10, 0x08};

// Renders frames for failure messages as type code, source and destination; a token from 3 to 4
// reads "0:3->4".
std::string describe(const std::vector<MstpFrame>& frames) {
    std::string out;
    for (const auto& f : frames) {
        out += std::to_string(mstp_frame_type_code(f.frame_type)) + ":" + std::to_string(f.source) + "->" +
               std::to_string(f.destination) + " ";
    }
    return out;
}

/// One node with its received-NPDU queue.
struct Node {
    // An invalid configuration makes value() throw, which fails the test. A queue_room of 1 lets a
    // test fill the channel and see what happens to an NPDU that finds no room.
    explicit Node(MasterNodeConfig config, std::size_t queue_room = 64) : node(MasterNode::create(config).value()) {
        auto [tx, rx] = runtime::make_channel<ReceivedNpdu>(queue_room);
        queue = std::move(tx);
        received = std::move(rx);
    }

    // feed returns the complete actions, frames plus the next timer. handle goes one level lower
    // and returns just the immediate response, or nothing.
    MasterActions feed(const MstpFrame& frame) { return node.on_frame(frame, queue); }
    std::optional<MstpFrame> handle(const MstpFrame& frame) { return node.handle_received_frame(frame, queue); }
    std::uint8_t ts() const { return node.this_station(); }

    /// A fresh node learns `successor` the way the line teaches it: a token
    /// with nothing to send makes it poll, `successor` answers, the token is
    /// passed and the successor's next frame ends PASS_TOKEN.
    void learn_successor(std::uint8_t successor) {
        // The node must be fresh: a next station equal to its own address means that no successor
        // is known. The ASSERTs here leave this helper, not the calling test.
        ASSERT_EQ(node.next_station(), ts());
        feed(frame_of(Type::Token, ts(), successor));
        ASSERT_EQ(node.state(), State::POLL_FOR_MASTER);
        // The source of the reply becomes the successor, whichever address was polled. Node 3
        // polls 4 first, yet a reply from 9 makes 9 its successor.
        const auto passed = feed(frame_of(Type::ReplyToPollForMaster, ts(), successor));
        ASSERT_EQ(passed.frames, std::vector{frame_of(Type::Token, successor, ts())});
        // This token is addressed to station 126, so the node sees its successor active without
        // receiving the token itself.
        feed(frame_of(Type::Token, 0x7E, successor));
        ASSERT_EQ(node.state(), State::IDLE);
        ASSERT_EQ(node.next_station(), successor);
    }

    MasterNode node;
    NpduSender queue;
    NpduReceiver received;
};

// The default of one info frame lets a hold send a single data frame, which many of the expected
// frame lists below rely on.
MasterNodeConfig config(std::uint8_t ts, std::uint8_t max_master = 127, std::uint8_t max_info_frames = 1) {
    return MasterNodeConfig{.baud = 38400, .this_station = ts, .max_master = max_master,
                            .max_info_frames = max_info_frames};
}

TEST(MstpMasterNode, ConstructionChecksAndInitialState) {
    EXPECT_TRUE(is_error<Error::Encoding>(MasterNode::create(config(0, 128)),
                                          "MS/TP max_master 128 exceeds MAX_MASTER (127)"));
    EXPECT_TRUE(is_error<Error::Encoding>(MasterNode::create(config(5, 4)),
                                          "MS/TP this_station 5 exceeds configured max_master (4)"));
    // With max_master 0 the address space holds station 0 alone, so the address after it is 0
    // again.
    auto lone = MasterNode::create(config(0, 0));
    ASSERT_TRUE(lone.has_value());
    EXPECT_EQ(lone->next(0), 0);

    const MasterNode node = MasterNode::create(config(3, 7)).value();
    EXPECT_EQ(node.state(), State::IDLE);
    // Next and poll station both start at the node's own address, meaning that neither a successor
    // nor a poll position is known yet.
    EXPECT_EQ(node.next_station(), 3);
    EXPECT_EQ(node.poll_station(), 3);
    // Starting the count at 50 makes the first token lead to a poll at once, rather than after a
    // run of ordinary token passes.
    EXPECT_EQ(node.token_count(), 50);
    EXPECT_FALSE(node.sole_master());
    EXPECT_EQ(node.slot_time_ms(), 10u);
    EXPECT_EQ(node.next(6), 7);
    // Addresses wrap at max_master: after 7 comes 0.
    EXPECT_EQ(node.next(7), 0);
}

TEST(MstpMasterNode, QueueLimits) {
    Node n(config(1));
    EXPECT_TRUE(n.node.queue_npdu(2, bytes(Octets(501, 0x01))).has_value());
    EXPECT_TRUE(is_error<Error::Encoding>(n.node.queue_npdu(2, bytes(Octets(502, 0x01))),
                                          "MS/TP NPDU length 502 exceeds standard-frame maximum 501"));
    // One NPDU is queued already and the refused one took no slot, so 255 more fill the queue to
    // its 256 entries.
    for (int i = 1; i < 256; ++i) ASSERT_TRUE(n.node.queue_npdu(2, bytes(not_expecting_reply)).has_value()) << i;
    const auto full = n.node.queue_npdu(2, bytes(not_expecting_reply));
    ASSERT_FALSE(full.has_value());
    const auto* transport = full.error().as<Error::Transport>();
    ASSERT_NE(transport, nullptr);
    // A full queue is reported as would-block, so a sender can tell this passing condition from an
    // NPDU that is too long at any time.
    EXPECT_EQ(transport->code, std::errc::operation_would_block);
    EXPECT_EQ(transport->message, "MS/TP TX queue full");
    EXPECT_EQ(n.node.queued(), 256u);
}

TEST(MstpMasterNode, DataFrameTypeOfQueuedNpdus) {
    struct Case {
        std::uint8_t destination;
        Octets npdu;
        Type want;
    };
    // The type follows bit 0x04 of the control octet, unless the destination is the broadcast
    // address 255, where no reply can be expected. {0x04} is too short to have a control octet.
    // 0xFB has every bit set but 0x04, and 0x24 has that bit set beside another.
    const Case cases[] = {
        {7, expecting_reply, Type::BacnetDataExpectingReply},
        {255, expecting_reply, Type::BacnetDataNotExpectingReply},
        {7, not_expecting_reply, Type::BacnetDataNotExpectingReply},
        {7, {0x04}, Type::BacnetDataNotExpectingReply},
        {7, {0x01, 0xFB}, Type::BacnetDataNotExpectingReply},
        {7, {0x01, 0x24}, Type::BacnetDataExpectingReply},
    };
    for (const auto& c : cases) {
        // A budget of 4 frames leaves room after the one queued NPDU, so a hold that stops after a
        // request does so because of the request and not because of the budget.
        Node n(config(3, 127, 4));
        // With a known successor the hold can end in a token to 9; a fresh node would have to poll
        // for one first.
        n.learn_successor(9);
        ASSERT_TRUE(n.node.queue_npdu(c.destination, bytes(c.npdu)).has_value());
        const auto actions = n.feed(frame_of(Type::Token, 3, 9));
        ASSERT_FALSE(actions.frames.empty());
        EXPECT_EQ(actions.frames[0], frame_of(c.want, c.destination, 3, c.npdu)) << int{c.destination};
        if (c.want == Type::BacnetDataExpectingReply) {
            // The hold stops at a request: the node waits for the answer.
            EXPECT_EQ(actions.frames.size(), 1u);
            EXPECT_EQ(n.node.state(), State::WAIT_FOR_REPLY);
            EXPECT_TRUE(n.node.awaiting_reply());
            EXPECT_EQ(n.node.reply_station(), c.destination);
            // The asking node waits 255 ms, longer than the 223 ms reply window that an answering
            // node has at 38400 baud.
            EXPECT_EQ(actions.timer, 255ms);
        } else {
            EXPECT_EQ(actions.frames.back(), frame_of(Type::Token, 9, 3));
            EXPECT_FALSE(n.node.awaiting_reply());
        }
    }
}

TEST(MstpMasterNode, TokenHoldSendsUpToMaxInfoFramesThenPasses) {
    Node n(config(3, 127, 1));
    n.learn_successor(4);
    for (std::uint8_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(n.node.queue_npdu(10 + i, bytes({0x01, 0x00, i})).has_value());
    }
    const auto actions = n.feed(frame_of(Type::Token, 3, 4));
    // The budget is 1, so one of the three NPDUs goes out, the token follows in the same set of
    // actions, and two stay queued for later holds.
    EXPECT_EQ(actions.frames, (std::vector{frame_of(Type::BacnetDataNotExpectingReply, 10, 3, {0x01, 0x00, 0}),
                                           frame_of(Type::Token, 4, 3)}))
        << describe(actions.frames);
    EXPECT_EQ(n.node.state(), State::PASS_TOKEN);
    // This is how long the node waits for a sign of life from its successor before it acts on the
    // silence.
    EXPECT_EQ(actions.timer, 20ms);
    EXPECT_EQ(n.node.queued(), 2u);

    // Two frames in a hold with a budget of 2.
    Node wide(config(3, 127, 2));
    wide.learn_successor(4);
    for (std::uint8_t i = 0; i < 3; ++i) ASSERT_TRUE(wide.node.queue_npdu(10 + i, bytes({0x01, 0x00, i})).has_value());
    const auto two = wide.feed(frame_of(Type::Token, 3, 4));
    // Two data frames and the token make three; the third NPDU stays behind.
    EXPECT_EQ(two.frames.size(), 3u) << describe(two.frames);
    EXPECT_EQ(two.frames.back(), frame_of(Type::Token, 4, 3));
}

TEST(MstpMasterNode, FreshNodeFindsItsSuccessorByPolling) {
    Node n(config(3));
    // The sink has to exist before the first frame is fed, because the token's log record is
    // checked too.
    test::RecordingSink sink;
    auto actions = n.feed(frame_of(Type::Token, 3, 1));
    // The search begins at the address after the node's own, here 4, and allows it one slot of 10
    // ms to answer.
    EXPECT_EQ(actions.frames, std::vector{frame_of(Type::PollForMaster, 4, 3)});
    EXPECT_EQ(n.node.state(), State::POLL_FOR_MASTER);
    EXPECT_EQ(actions.timer, 10ms);
    ASSERT_EQ(sink.count("received token"), 1u);
    EXPECT_EQ(sink.with_message("received token")[0].field("src"), "1");

    actions = n.feed(frame_of(Type::ReplyToPollForMaster, 3, 4));
    EXPECT_EQ(actions.frames, std::vector{frame_of(Type::Token, 4, 3)});
    EXPECT_EQ(n.node.state(), State::PASS_TOKEN);
    EXPECT_EQ(n.node.next_station(), 4);
    // Finding a successor restarts the maintenance cycle: the count returns to 0 and the poll
    // position to the node's own address.
    EXPECT_EQ(n.node.token_count(), 0);
    EXPECT_EQ(n.node.poll_station(), 3);
    EXPECT_EQ(sink.count("PFM reply — new successor"), 1u);

    // Any frame on the line, for anyone, means the successor took the token.
    actions = n.feed(frame_of(Type::TestResponse, 90, 44));
    EXPECT_TRUE(actions.frames.empty());
    EXPECT_EQ(n.node.state(), State::IDLE);
    EXPECT_EQ(actions.timer, 500ms);
}

TEST(MstpMasterNode, AnswersPollsAndTestRequestsInEveryState) {
    // Runs the same four probes in whichever state the node is in. A test response returns the
    // request's data unchanged, and a test request sent to the broadcast address stays unanswered.
    auto answers = [](Node& n, const char* where) {
        EXPECT_EQ(n.handle(frame_of(Type::PollForMaster, n.ts(), 6)), frame_of(Type::ReplyToPollForMaster, 6, n.ts()))
            << where;
        EXPECT_EQ(n.handle(frame_of(Type::TestRequest, n.ts(), 6, {0xDE, 0xAD})),
                  frame_of(Type::TestResponse, 6, n.ts(), {0xDE, 0xAD}))
            << where;
        // Polls and tests for other stations are not ours to answer.
        EXPECT_EQ(n.handle(frame_of(Type::PollForMaster, 0x20, 6)), std::nullopt) << where;
        EXPECT_EQ(n.handle(frame_of(Type::TestRequest, 0xFF, 6)), std::nullopt) << where;
    };
    Node idle(config(3));
    answers(idle, "idle");
    EXPECT_EQ(idle.node.state(), State::IDLE);

    Node answering(config(3));
    answering.feed(frame_of(Type::BacnetDataExpectingReply, 3, 8, expecting_reply));
    ASSERT_EQ(answering.node.state(), State::ANSWER_DATA_REQUEST);
    answers(answering, "data request pending");
    // Answering a poll or a test must not disturb the pending request, so the state is compared
    // again after the probes.
    EXPECT_EQ(answering.node.state(), State::ANSWER_DATA_REQUEST);

    Node waiting(config(3));
    waiting.learn_successor(4);
    ASSERT_TRUE(waiting.node.queue_npdu(8, bytes(expecting_reply)).has_value());
    // The token releases the queued request to 8, which is what puts the node into WAIT_FOR_REPLY.
    waiting.feed(frame_of(Type::Token, 3, 4));
    ASSERT_EQ(waiting.node.state(), State::WAIT_FOR_REPLY);
    answers(waiting, "waiting for reply");
    EXPECT_EQ(waiting.node.state(), State::WAIT_FOR_REPLY);
}

TEST(MstpMasterNode, DataExpectingReplyIsDeliveredWithItsReplySender) {
    Node n(config(3));
    const auto actions = n.feed(frame_of(Type::BacnetDataExpectingReply, 3, 8, expecting_reply));
    EXPECT_TRUE(actions.frames.empty());
    EXPECT_EQ(actions.timer, 223ms);  // the reply window at 38400 baud
    EXPECT_EQ(n.node.state(), State::ANSWER_DATA_REQUEST);
    // The request stays pending until on_reply or on_timeout completes it; the requester's address
    // is kept as the destination of the answer.
    EXPECT_TRUE(n.node.data_request_pending());
    EXPECT_EQ(n.node.requester(), 8);

    auto request = n.received.try_receive();
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->npdu, bytes(expecting_reply));
    EXPECT_EQ(request->source_mac, SmallOctets{8});
    EXPECT_FALSE(request->is_broadcast);
    ASSERT_TRUE(request->reply.has_value());

    // While it is pending, further requests and tokens are ignored; a
    // broadcast request is never taken.
    n.feed(frame_of(Type::BacnetDataExpectingReply, 3, 9, expecting_reply));
    n.feed(frame_of(Type::Token, 3, 9));
    EXPECT_FALSE(n.received.try_receive().has_value());
    EXPECT_EQ(n.node.requester(), 8);
    EXPECT_EQ(n.node.state(), State::ANSWER_DATA_REQUEST);

    // The receiving end can be taken once. Whoever takes it then has to bring the answer back
    // through on_reply.
    auto receiver = n.node.take_reply_receiver();
    ASSERT_TRUE(receiver.has_value());
    EXPECT_FALSE(n.node.take_reply_receiver().has_value());
    ASSERT_TRUE(request->reply->send(bytes({0x01, 0x00, 0x30})));
    // try_receive yields the answer or nothing, and on_reply accepts both: a value is sent to the
    // requester, nothing turns into Reply Postponed.
    const auto answered = n.node.on_reply(receiver->try_receive());
    EXPECT_EQ(answered.frames, std::vector{frame_of(Type::BacnetDataNotExpectingReply, 8, 3, {0x01, 0x00, 0x30})});
    EXPECT_EQ(answered.timer, 20ms);
    // The node goes back to IDLE and passes no token, because it answered within another station's
    // hold.
    EXPECT_EQ(n.node.state(), State::IDLE);
    EXPECT_FALSE(n.node.data_request_pending());

    Node broadcast(config(3));
    broadcast.feed(frame_of(Type::BacnetDataExpectingReply, 0xFF, 8, expecting_reply));
    EXPECT_FALSE(broadcast.received.try_receive().has_value());
    EXPECT_FALSE(broadcast.node.data_request_pending());
}

TEST(MstpMasterNode, UnansweredRequestsGetReplyPostponed) {
    // The application dropped the request without answering.
    Node dropped(config(3));
    dropped.feed(frame_of(Type::BacnetDataExpectingReply, 3, 8, expecting_reply));
    auto receiver = dropped.node.take_reply_receiver();
    // Resetting the temporary destroys the NPDU record and the reply sender inside it. That closes
    // the channel, so the node need not sit out the reply window.
    dropped.received.try_receive().reset();
    ASSERT_TRUE(receiver->is_closed());
    EXPECT_EQ(dropped.node.on_reply(receiver->try_receive()).frames,
              std::vector{frame_of(Type::ReplyPostponed, 8, 3)});

    // The NPDU queue was full: the record and its sender are gone at once.
    Node full(config(3), 1);
    // This fills the only place in the channel, so the request fed next cannot be delivered.
    ASSERT_TRUE(full.queue.try_send(ReceivedNpdu{}));
    full.feed(frame_of(Type::BacnetDataExpectingReply, 3, 8, expecting_reply));
    ASSERT_TRUE(full.node.data_request_pending());
    EXPECT_TRUE(full.node.take_reply_receiver()->is_closed());

    // The reply window ran out: an answer already in the channel still goes
    // out, otherwise Reply Postponed.
    Node late(config(3));
    late.feed(frame_of(Type::BacnetDataExpectingReply, 3, 8, expecting_reply));
    // Keeping the record keeps its reply sender alive, so the channel is still open and empty when
    // the window ends. Dropping it here would test the abandoned case again.
    auto kept = late.received.try_receive();
    EXPECT_EQ(late.node.on_timeout().frames, std::vector{frame_of(Type::ReplyPostponed, 8, 3)});
    EXPECT_EQ(late.node.state(), State::IDLE);
    EXPECT_FALSE(kept->reply->send(bytes({0x01, 0x00})));  // too late: the channel is closed

    Node in_time(config(3));
    in_time.feed(frame_of(Type::BacnetDataExpectingReply, 3, 8, expecting_reply));
    // The record is gone after this statement, but the answer is already in the channel, where
    // on_timeout finds it.
    ASSERT_TRUE(in_time.received.try_receive()->reply->send(bytes({0x01, 0x00})));
    EXPECT_EQ(in_time.node.on_timeout().frames,
              std::vector{frame_of(Type::BacnetDataNotExpectingReply, 8, 3, {0x01, 0x00})});
}

TEST(MstpMasterNode, RefusedAnswersSendNothing) {
    Node n(config(3));
    // Without a pending request there is no station to answer, so completing one is refused even
    // when there is no reply to send.
    EXPECT_TRUE(is_error<Error::Encoding>(n.node.finish_data_request(std::nullopt),
                                          "MS/TP has no pending data request to complete"));
    n.feed(frame_of(Type::BacnetDataExpectingReply, 3, 8, expecting_reply));
    // The low-level call returns the error and leaves the request pending, so a shorter answer
    // could still be given.
    EXPECT_TRUE(is_error<Error::Encoding>(n.node.finish_data_request(bytes(Octets(502, 0))),
                                          "MS/TP application reply length 502 exceeds standard-frame maximum 501"));
    EXPECT_TRUE(n.node.data_request_pending());  // unchanged by the refusal

    test::RecordingSink sink;
    // on_reply treats the same refusal differently: it logs the error, sends nothing, not even
    // Reply Postponed, and drops the request so that the node returns to IDLE.
    const auto actions = n.node.on_reply(bytes(Octets(502, 0)));
    EXPECT_TRUE(actions.frames.empty());
    EXPECT_EQ(sink.count("MS/TP application reply rejected: encoding error: MS/TP application reply length 502 "
                         "exceeds standard-frame maximum 501"),
              1u);
    EXPECT_EQ(n.node.state(), State::IDLE);
    EXPECT_FALSE(n.node.data_request_pending());
    EXPECT_TRUE(n.node.on_reply(std::nullopt).frames.empty());  // nothing pending any more
}

TEST(MstpMasterNode, WaitForReplyEnds) {
    // Builds a node that has sent its request to 8 and still has an NPDU for 9 queued. The hold's
    // budget of one frame is spent, so whatever ends the wait should bring the token and not that
    // NPDU. EXPECT is used because the lambda returns a value.
    auto waiting = [] {
        auto n = std::make_unique<Node>(config(3));
        n->learn_successor(4);
        EXPECT_TRUE(n->node.queue_npdu(8, bytes(expecting_reply)).has_value());
        EXPECT_TRUE(n->node.queue_npdu(9, bytes(not_expecting_reply)).has_value());
        n->feed(frame_of(Type::Token, 3, 4));
        EXPECT_EQ(n->node.state(), State::WAIT_FOR_REPLY);
        return n;
    };
    const auto token_to_4 = std::vector{frame_of(Type::Token, 4, 3)};

    auto answered = waiting();
    // The answer comes from 8, the station asked, so it is delivered and ends the wait in one
    // step.
    EXPECT_EQ(answered->feed(frame_of(Type::BacnetDataNotExpectingReply, 3, 8, {0x01, 0x00, 0xAA})).frames,
              token_to_4);
    auto answer = answered->received.try_receive();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->npdu, bytes({0x01, 0x00, 0xAA}));
    EXPECT_FALSE(answered->node.awaiting_reply());

    // An answer from a station not asked is not delivered but ends the wait.
    auto stranger = waiting();
    EXPECT_EQ(stranger->feed(frame_of(Type::BacnetDataNotExpectingReply, 3, 12, {0x01, 0x00})).frames, token_to_4);
    EXPECT_FALSE(stranger->received.try_receive().has_value());

    // A broadcast is delivered and leaves the wait on.
    auto broadcast = waiting();
    EXPECT_TRUE(broadcast->feed(frame_of(Type::BacnetDataNotExpectingReply, 0xFF, 12, {0x01, 0x00})).frames.empty());
    EXPECT_TRUE(broadcast->received.try_receive()->is_broadcast);
    EXPECT_EQ(broadcast->node.state(), State::WAIT_FOR_REPLY);

    auto postponed = waiting();
    // Reply Postponed from the station asked also ends the wait, and the token moves on without an
    // answer.
    EXPECT_EQ(postponed->feed(frame_of(Type::ReplyPostponed, 3, 8)).frames, token_to_4);

    // Time-out: no further data in this hold, the queued frame stays.
    auto silent = waiting();
    const auto timeout = silent->node.on_timeout();
    EXPECT_EQ(timeout.frames, token_to_4);
    EXPECT_EQ(timeout.timer, 20ms);
    // The NPDU for 9 is the one left; the request to 8 was removed when it was sent and is not put
    // back after the time-out.
    EXPECT_EQ(silent->node.queued(), 1u);
    EXPECT_FALSE(silent->node.awaiting_reply());
}

TEST(MstpMasterNode, MaintenancePollsOneAddressPerTokenHold) {
    Node n(config(3));
    // Between station 3 and its successor 6 lie the addresses 4 and 5, the ones that maintenance
    // has to poll for newcomers.
    n.learn_successor(6);
    std::vector<std::pair<int, int>> polls;  // (release, polled station)
    // 102 releases cover two full cycles, enough to show that the polling stops after the gap and
    // begins again.
    for (int release = 1; release <= 102; ++release) {
        const auto actions = n.feed(frame_of(Type::Token, 3, 6));
        ASSERT_EQ(actions.frames.size(), 1u) << release;
        const MstpFrame& f = actions.frames[0];
        if (f.frame_type == Type::PollForMaster) {
            polls.emplace_back(release, f.destination);
            // Nobody answers: the token goes on to the known successor.
            EXPECT_EQ(n.node.on_timeout().frames, std::vector{frame_of(Type::Token, 6, 3)}) << release;
        } else {
            EXPECT_EQ(f, frame_of(Type::Token, 6, 3)) << release;
        }
    }
    // Releases 1 to 49 pass the token, 50 and 51 poll 4 and 5, then 52 to 100 are again 49 plain
    // passes before 101 and 102 poll. One address per hold keeps the delay for the other stations
    // small.
    EXPECT_EQ(polls, (std::vector<std::pair<int, int>>{{50, 4}, {51, 5}, {101, 4}, {102, 5}}));
    EXPECT_EQ(n.node.next_station(), 6);
}

TEST(MstpMasterNode, PassTokenTimeouts) {
    Node n(config(3));
    n.learn_successor(9);
    n.feed(frame_of(Type::Token, 3, 9));
    ASSERT_EQ(n.node.state(), State::PASS_TOKEN);
    auto first = n.node.on_timeout();
    // The first silence is taken as a lost token: the same frame is sent once more and the retry
    // is counted.
    EXPECT_EQ(first.frames, std::vector{frame_of(Type::Token, 9, 3)});
    EXPECT_EQ(n.node.retry_count(), 1);
    auto second = n.node.on_timeout();
    // After a second silence the successor is given up. The search goes on from the address after
    // it, 10, instead of starting over at 4, and next_station falls back to the node's own
    // address, meaning unknown.
    EXPECT_EQ(second.frames, std::vector{frame_of(Type::PollForMaster, 10, 3)});
    EXPECT_EQ(second.timer, 20ms);
    EXPECT_EQ(n.node.next_station(), 3);
    EXPECT_EQ(n.node.state(), State::POLL_FOR_MASTER);
    EXPECT_EQ(n.node.token_count(), 0);

    // The lost successor was the only other address: sole master at once.
    Node top(config(3, 3));
    top.learn_successor(2);
    top.feed(frame_of(Type::Token, 3, 2));
    top.node.on_timeout();
    // The search starts after the lost station 2, and the next address is 3, the node itself, so
    // there is nobody to poll and no frame to send.
    EXPECT_TRUE(top.node.on_timeout().frames.empty());
    EXPECT_TRUE(top.node.sole_master());
    EXPECT_EQ(top.node.state(), State::USE_TOKEN);
}

TEST(MstpMasterNode, SilenceTimeoutsAndTimers) {
    Node n(config(3));
    auto idle = n.node.on_timeout();
    EXPECT_TRUE(idle.frames.empty());
    EXPECT_EQ(n.node.state(), State::NO_TOKEN);
    // The wait grows with the station number, 500 ms plus 3 slots of 10 ms, so that stations
    // noticing the same silence do not all start polling together.
    EXPECT_EQ(idle.timer, 530ms);
    // Frames for others leave NO_TOKEN alone.
    n.feed(frame_of(Type::Token, 7, 5));
    EXPECT_EQ(n.node.state(), State::NO_TOKEN);
    auto no_token = n.node.on_timeout();
    // Silence through this second wait as well makes the node act as if it held the token, and it
    // polls the address after its own.
    EXPECT_EQ(no_token.frames, std::vector{frame_of(Type::PollForMaster, 4, 3)});
    EXPECT_EQ(no_token.timer, 10ms);

    // Each window equals 225 ms less 40 bit times, rounded down. At 9600 baud 40 bits take 4.17
    // ms, so 220.83 becomes 220; at 115200 they take 0.35 ms, so 224.65 becomes 224.
    const std::pair<std::uint32_t, std::int64_t> windows[] = {{9600, 220},  {19200, 222}, {38400, 223},
                                                              {57600, 224}, {76800, 224}, {115200, 224}};
    for (const auto& [baud, window] : windows) EXPECT_EQ(mstp_timings(baud).reply_window.count(), window) << baud;
    // The first value is 40 bit times rounded up to whole microseconds: 40 / 9600 s is 4166.7 us,
    // giving 4167, and 40 / 115200 s is 347.2 us, giving 348.
    EXPECT_EQ(mstp_timings(9600), (MstpTimings{4167us, 632292us, 220ms}));
    EXPECT_EQ(mstp_timings(115200), (MstpTimings{348us, 144358us, 224ms}));
}

// A line with several nodes: every frame a node returns goes through the
// codec and reaches every other node; time jumps to the earliest armed
// timer when the line is quiet. Applications answer requests at once.
class Line {
public:
    explicit Line(std::vector<MasterNodeConfig> configs) {
        for (const auto& c : configs) stations_.push_back(std::make_unique<Station>(c));
    }

    // The index is the position in the constructor's list, not the station number; the same holds
    // for delivered().
    MasterNode& node(std::size_t i) { return stations_[i]->node.node; }
    std::vector<ReceivedNpdu>& delivered(std::size_t i) { return stations_[i]->delivered; }
    const std::vector<std::pair<std::chrono::milliseconds, MstpFrame>>& log() const { return log_; }

    /// Runs until `done()` holds; false when `steps` ran out first.
    template <class F>
    bool run_until(F done, int steps = 20000) {
        // The condition is tested before every step and once more after the last, so a condition
        // met by the final step still counts. The step limit turns a line that makes no progress
        // into a test failure instead of a hang.
        for (int i = 0; i < steps; ++i) {
            if (done()) return true;
            step();
        }
        return done();
    }

private:
    struct Station {
        explicit Station(const MasterNodeConfig& c) : node(c) {}
        Node node;
        // An absolute point in virtual time, not a duration. The initial 500 ms stand for the idle
        // wait of a node that has not yet returned a timer.
        std::chrono::milliseconds deadline{500};
        // Set while this station owes an answer; the step that hands the answer to the node clears
        // it.
        std::optional<runtime::OneshotReceiver<Bytes>> reply;
        std::vector<ReceivedNpdu> delivered;
    };

    void apply(std::size_t from, MasterActions actions) {
        Station& s = *stations_[from];
        // Each new set of actions replaces the old deadline, so a frame heard on the line restarts
        // the timer of every node that hears it.
        s.deadline = now_ + actions.timer;
        for (auto& f : actions.frames) {
            ByteBuffer wire;
            ASSERT_TRUE(encode_frame(wire, f).has_value());
            const auto decoded = decode_frame_stream(wire);
            ASSERT_NE(decoded.frame(), nullptr);
            // The decoder has to use up the whole encoding, which would expose a length mismatch
            // between the two directions.
            ASSERT_EQ(decoded.frame()->consumed, wire.size());
            pending_.push_back({from, decoded.frame()->frame});
        }
    }

    void serve_applications(Station& s) {
        while (auto npdu = s.node.received.try_receive()) {
            // The answer ends in the last octet of the request, so a test can match the two: a
            // request ending in 0x77 is answered with 01 00 AC 77. The reply has to be sent before
            // the record is moved away.
            if (npdu->reply) npdu->reply->send(bytes({0x01, 0x00, 0xAC, npdu->npdu[npdu->npdu.size() - 1]}));
            s.delivered.push_back(std::move(*npdu));
        }
    }

    void step() {
        // Frames on the line go first, one per step, and time stands still for them. Answers come
        // next, and the clock moves when neither is left.
        if (!pending_.empty()) {
            auto [from, frame] = std::move(pending_.front());
            pending_.erase(pending_.begin());
            log_.emplace_back(now_, frame);
            for (std::size_t i = 0; i < stations_.size(); ++i) {
                // A station does not hear its own frame.
                if (i == from) continue;
                Station& s = *stations_[i];
                apply(i, s.node.feed(frame));
                // The receiver can be taken once per request, so it is fetched when the node
                // enters this state and kept in the station until the answer is handed in.
                if (!s.reply && s.node.node.state() == State::ANSWER_DATA_REQUEST) {
                    s.reply = s.node.node.take_reply_receiver();
                }
                serve_applications(s);
            }
            return;
        }
        for (std::size_t i = 0; i < stations_.size(); ++i) {
            Station& s = *stations_[i];
            // Closed means that the application has answered or dropped the request, so the node
            // can act at once instead of waiting for its window to run out.
            if (s.reply && s.reply->is_closed()) {
                auto answer = s.reply->try_receive();
                s.reply.reset();
                apply(i, s.node.node.on_reply(std::move(answer)));
                return;
            }
        }
        std::size_t first = 0;
        for (std::size_t i = 1; i < stations_.size(); ++i) {
            // The strict comparison gives a tie to the station that comes first in the list, which
            // keeps runs repeatable.
            if (stations_[i]->deadline < stations_[first]->deadline) first = i;
        }
        Station& s = *stations_[first];
        now_ = s.deadline;
        // The window ran out with the receiver still held here, so the node cannot look into the
        // channel itself. on_reply gets whatever has arrived, and nothing leads to Reply
        // Postponed.
        if (s.reply) {
            auto answer = s.reply->try_receive();
            s.reply.reset();
            apply(first, s.node.node.on_reply(std::move(answer)));
        } else {
            apply(first, s.node.node.on_timeout());
        }
    }

    std::vector<std::unique_ptr<Station>> stations_;
    // First in, first out, with the sender's index beside each frame so that delivery can leave
    // the sender out.
    std::vector<std::pair<std::size_t, MstpFrame>> pending_;
    // The times are those of delivery; as frames take no virtual time, they are also the times at
    // which the frames were sent.
    std::vector<std::pair<std::chrono::milliseconds, MstpFrame>> log_;
    std::chrono::milliseconds now_{0};
};

TEST(MstpMasterLine, LoneNodePollsEveryAddressThenSendsAsSoleMaster) {
    Line line({config(3, 7)});
    ASSERT_TRUE(line.run_until([&] { return line.node(0).sole_master(); }));
    std::vector<int> polled;
    for (const auto& [at, f] : line.log()) {
        EXPECT_EQ(f.frame_type, Type::PollForMaster);
        polled.push_back(f.destination);
    }
    // The polls run from the address after station 3 up to max_master 7, wrap to 0 and stop before
    // reaching 3 again.
    EXPECT_EQ(polled, (std::vector{4, 5, 6, 7, 0, 1, 2}));
    // IDLE 500 ms, NO_TOKEN 500 + 3 x 10 ms, then one slot per poll.
    EXPECT_EQ(line.log().front().first, 1030ms);
    // Seven polls are six slots apart from first to last: 1030 + 6 x 10 = 1090 ms.
    EXPECT_EQ(line.log().back().first, 1090ms);

    // A sole master sends at the end of its poll and then grants itself
    // a new token hold per queued frame, without polling in between.
    const std::size_t before = line.log().size();
    ASSERT_TRUE(line.node(0).queue_npdu(0xFF, bytes(not_expecting_reply)).has_value());
    ASSERT_TRUE(line.node(0).queue_npdu(5, bytes(not_expecting_reply)).has_value());
    // The wait is on the log and not on the queue, because a frame leaves the queue one step or
    // more before it is delivered and logged.
    ASSERT_TRUE(line.run_until([&] { return line.log().size() == before + 3; }, 50));
    std::vector<MstpFrame> sent;
    for (std::size_t i = before; i < line.log().size(); ++i) sent.push_back(line.log()[i].second);
    EXPECT_EQ(sent, (std::vector{frame_of(Type::PollForMaster, 4, 3),
                                 frame_of(Type::BacnetDataNotExpectingReply, 0xFF, 3, not_expecting_reply),
                                 frame_of(Type::BacnetDataNotExpectingReply, 5, 3, not_expecting_reply)}));
    EXPECT_EQ(line.node(0).queued(), 0u);
}

TEST(MstpMasterLine, TwoNodesPassTheTokenAndAnswerRequests) {
    Line line({config(3, 7), config(5, 7)});
    // Each node naming the other as its successor means that the ring is closed; requests queued
    // from here on travel in ordinary token holds.
    ASSERT_TRUE(line.run_until([&] { return line.node(0).next_station() == 5 && line.node(1).next_station() == 3; }))
        << "NS " << int{line.node(0).next_station()} << " / " << int{line.node(1).next_station()};
    EXPECT_FALSE(line.node(0).sole_master());
    EXPECT_FALSE(line.node(1).sole_master());

    ASSERT_TRUE(line.node(0).queue_npdu(5, bytes({0x01, 0x04, 0x77})).has_value());
    ASSERT_TRUE(line.node(1).queue_npdu(0xFF, bytes({0x01, 0x00, 0x66})).has_value());
    // Station 0 in the list should receive both the answer and the broadcast. Their order depends
    // on who holds the token, so the loop below looks for each of them anywhere in the list.
    ASSERT_TRUE(line.run_until([&] { return line.delivered(0).size() >= 2 && !line.delivered(1).empty(); }, 2000));

    // The reference stays valid because the line takes no further steps in this test, so nothing
    // is added to the vector.
    const ReceivedNpdu& request = line.delivered(1)[0];
    EXPECT_EQ(request.npdu, bytes({0x01, 0x04, 0x77}));
    EXPECT_EQ(request.source_mac, SmallOctets{3});
    bool saw_answer = false;
    bool saw_broadcast = false;
    for (const auto& npdu : line.delivered(0)) {
        saw_answer |= npdu.npdu == bytes({0x01, 0x00, 0xAC, 0x77}) && !npdu.is_broadcast;
        saw_broadcast |= npdu.npdu == bytes({0x01, 0x00, 0x66}) && npdu.is_broadcast;
    }
    EXPECT_TRUE(saw_answer);
    EXPECT_TRUE(saw_broadcast);

    // The answer went out as soon as the application gave it, not after
    // the reply window.
    std::optional<std::chrono::milliseconds> asked;
    std::optional<std::chrono::milliseconds> answered;
    for (const auto& [at, f] : line.log()) {
        if (f.frame_type == Type::BacnetDataExpectingReply) asked = at;
        // Source and destination are both checked, since the broadcast from 5 has the same frame
        // type and would otherwise pass for the answer.
        if (f.frame_type == Type::BacnetDataNotExpectingReply && f.source == 5 && f.destination == 3) answered = at;
        EXPECT_NE(f.frame_type, Type::ReplyPostponed);
    }
    ASSERT_TRUE(asked && answered);
    // Delivering frames and answering take no virtual time, so the two stamps are equal. An answer
    // held back until the window ended would be stamped 223 ms later.
    EXPECT_EQ(*answered, *asked);
}

}  // namespace
}  // namespace bacnet::mstp_master_test
