// The confirmed-transaction machines, driven by a clock the test moves: the
// segment sender's windows, time-outs and negative Segment-ACKs; the
// reassembly's Segment-ACKs under either duplicate policy; the requester's
// leases, timers, retransmissions and response admission.
#include "bacnet/network/confirmed_transaction.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <numeric>
#include <set>
#include <string>
#include <vector>

namespace bacnet {
namespace {

using namespace std::chrono_literals;
using Instant = TransactionClock::time_point;
using Range = std::pair<std::size_t, std::size_t>;

const Instant t0 = Instant{} + 1h;

Range range(const SegmentSender::Step& step) { return {step.send_from, step.send_to}; }

// --- SegmentSender ----------------------------------------------------------------

TEST(SegmentSender, WindowsFollowThePeersAcksAndNegativeOnesResendFromTheGap) {
    SegmentSender sender(6, {.segment_timeout = 1s, .retries = 3, .window_size = 4});
    EXPECT_EQ(range(sender.start(t0)), Range(0, 4));
    EXPECT_FALSE(sender.final_segment_sent());
    // Positive up to 1, window 2: segments 2 and 3.
    EXPECT_EQ(range(sender.on_segment_ack(1, false, 2, t0)), Range(2, 4));
    // Outside the window 2-3: ignored.
    const auto outside = sender.on_segment_ack(5, false, 4, t0);
    EXPECT_FALSE(outside.sends() || outside.done || outside.failed);
    // Negative for 2: 3 is missing, and the window is 4 again.
    EXPECT_EQ(range(sender.on_segment_ack(2, true, 4, t0)), Range(3, 6));
    EXPECT_TRUE(sender.final_segment_sent());
    const auto last = sender.on_segment_ack(5, false, 4, t0);
    EXPECT_TRUE(last.done);
    EXPECT_FALSE(last.sends());
    EXPECT_FALSE(sender.active());
    // A late copy of the last Segment-ACK finds nothing to do.
    EXPECT_FALSE(sender.on_segment_ack(5, false, 4, t0).done);
}

TEST(SegmentSender, AnyWindowFromOneTo127CarriesTheWholeMessage) {
    for (const std::uint8_t window : {std::uint8_t{1}, std::uint8_t{2}, std::uint8_t{127}, std::uint8_t{200}}) {
        SCOPED_TRACE(int(window));
        const std::size_t total = 256;
        const std::size_t size = std::min<std::size_t>(window, 127);
        SegmentSender sender(total, {.window_size = window});
        std::vector<bool> sent(total);
        auto step = sender.start(t0);
        for (std::size_t rounds = 0; rounds <= total && !step.done; ++rounds) {
            ASSERT_TRUE(step.sends());
            EXPECT_EQ(step.send_to - step.send_from, std::min(size, total - step.send_from));
            for (std::size_t i = step.send_from; i < step.send_to; ++i) sent[i] = true;
            step = sender.on_segment_ack(static_cast<std::uint8_t>(step.send_to - 1), false, window, t0);
        }
        EXPECT_TRUE(step.done);
        EXPECT_EQ(std::count(sent.begin(), sent.end(), true), 256);
    }
}

TEST(SegmentSender, AWindowWithoutAckIsSentAgainUntilTheRetriesRunOut) {
    SegmentSender sender(3, {.segment_timeout = 1s, .retries = 2, .window_size = 2});
    sender.start(t0);
    EXPECT_FALSE(sender.on_deadline(t0 + 999ms).sends()) << "not yet due";
    EXPECT_EQ(range(sender.on_deadline(t0 + 1s)), Range(0, 2));
    EXPECT_EQ(sender.deadline(), t0 + 2s);
    // An acknowledged window starts the count again.
    EXPECT_EQ(range(sender.on_segment_ack(1, false, 2, t0 + 1500ms)), Range(2, 3));
    EXPECT_EQ(range(sender.on_deadline(t0 + 2500ms)), Range(2, 3));
    EXPECT_EQ(range(sender.on_deadline(t0 + 3500ms)), Range(2, 3));
    const auto end = sender.on_deadline(t0 + 4500ms);
    EXPECT_EQ(end.failed, SegmentSender::Failure::TimedOut);
    EXPECT_FALSE(end.sends());
    EXPECT_FALSE(sender.on_deadline(t0 + 10s).sends()) << "nothing after the end";
}

TEST(SegmentSender, OnlyNegativeAcksThatLeaveTheWindowWhereItIsCountTowardTheLimit) {
    // Each negative Segment-ACK names the window's segment: the peer lacks
    // the next one, and the window moves on all the same. However many in a
    // row, the message goes through.
    for (const auto policy : {NakBeforeWindow::ignored, NakBeforeWindow::resends_window}) {
        SCOPED_TRACE(int(policy));
        SegmentSender sender(30, {.window_size = 1, .max_negative_acks = 3, .nak_before_window = policy});
        auto step = sender.start(t0);
        for (std::uint8_t seq = 0; seq < 30; ++seq) {
            ASSERT_EQ(range(step), Range(seq, seq + 1));
            step = sender.on_segment_ack(seq, true, 1, t0);
        }
        EXPECT_TRUE(step.done);
    }
    // A negative one for the segment before the window sends that window
    // again: three times in a row at most. A Segment-ACK that moves the
    // window on, negative too, starts the count again.
    SegmentSender sender(30, {.window_size = 1, .max_negative_acks = 3,
                              .nak_before_window = NakBeforeWindow::resends_window});
    sender.start(t0);
    ASSERT_EQ(range(sender.on_segment_ack(0, false, 1, t0)), Range(1, 2));
    for (int resend = 0; resend < 3; ++resend) ASSERT_EQ(range(sender.on_segment_ack(0, true, 1, t0)), Range(1, 2));
    ASSERT_EQ(range(sender.on_segment_ack(1, true, 1, t0)), Range(2, 3));
    for (int resend = 0; resend < 3; ++resend) ASSERT_EQ(range(sender.on_segment_ack(1, true, 1, t0)), Range(2, 3));
    EXPECT_EQ(sender.on_segment_ack(1, true, 1, t0).failed, SegmentSender::Failure::TooManyNegativeAcks);
}

TEST(SegmentSender, AStrayAckRestartsTheWaitWhereTheRoleSaysSo) {
    for (const bool restarts : {true, false}) {
        SCOPED_TRACE(restarts);
        SegmentSender sender(6, {.segment_timeout = 2s, .window_size = 2, .stray_ack_restarts_wait = restarts});
        sender.start(t0);
        ASSERT_EQ(range(sender.on_segment_ack(1, false, 2, t0 + 100ms)), Range(2, 4));
        // The copy of the first window's Segment-ACK, and one beyond the window.
        for (const std::uint8_t stray : {std::uint8_t{1}, std::uint8_t{5}}) {
            const auto step = sender.on_segment_ack(stray, false, 2, t0 + 600ms);
            EXPECT_FALSE(step.sends() || step.done || step.failed);
        }
        const Instant due = restarts ? t0 + 2600ms : t0 + 2100ms;
        EXPECT_EQ(sender.deadline(), due);
        EXPECT_FALSE(sender.on_deadline(due - 1ms).sends());
        EXPECT_EQ(range(sender.on_deadline(due)), Range(2, 4));
    }
}

TEST(SegmentSender, ANegativeAckBeforeTheWindowResendsItWhenTheRoleSaysSo) {
    for (const auto policy : {NakBeforeWindow::ignored, NakBeforeWindow::resends_window}) {
        SegmentSender sender(3, {.window_size = 1, .nak_before_window = policy});
        sender.start(t0);
        ASSERT_EQ(range(sender.on_segment_ack(0, false, 1, t0)), Range(1, 2));
        const auto step = sender.on_segment_ack(0, true, 1, t0);
        EXPECT_EQ(step.sends(), policy == NakBeforeWindow::resends_window);
        if (step.sends()) {
            EXPECT_EQ(range(step), Range(1, 2));
        }
    }
}

// --- SegmentReassembly --------------------------------------------------------------

Bytes octets(std::initializer_list<std::uint8_t> list) { return Bytes::copy_from(std::vector<std::uint8_t>(list)); }

using Ack = SegmentReassembly::Ack;

TEST(SegmentReassembly, SegmentsInOrderAreAcknowledgedPerWindowAndJoined) {
    auto opened = SegmentReassembly::open(2, {.acknowledge_first = true}, t0);
    ASSERT_TRUE(opened);
    SegmentReassembly& r = *opened;
    EXPECT_EQ(r.on_segment(0, true, octets({1}), t0).ack, (Ack{0, false, 2})) << "the first at once";
    EXPECT_FALSE(r.on_segment(1, true, octets({2}), t0).ack);
    EXPECT_EQ(r.on_segment(2, true, octets({3}), t0).ack, (Ack{2, false, 2})) << "the window is full";
    const auto last = r.on_segment(3, false, octets({4, 5}), t0);
    EXPECT_EQ(last.ack, (Ack{3, false, 2}));
    ASSERT_TRUE(last.complete);
    EXPECT_EQ(last.complete->to_vector(), (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
    EXPECT_TRUE(r.ended());
}

TEST(SegmentReassembly, CopiesAndGapsFollowTheOwnersDuplicatePolicy) {
    struct Case {
        DuplicateNak policy;
        // After segments 0 and 1 of a window of 3 (no Segment-ACK yet): the
        // answers to five copies of 0. The allowance is the window size.
        std::vector<std::optional<Ack>> answers;
    };
    const Ack nak{1, true, 3};
    for (const Case& c : {Case{DuplicateNak::keeps_window, {std::nullopt, std::nullopt, std::nullopt, nak, std::nullopt}},
                          Case{DuplicateNak::restarts_window, {std::nullopt, std::nullopt, std::nullopt, nak, nak}}}) {
        SCOPED_TRACE(int(c.policy));
        auto r = *SegmentReassembly::open(3, {.duplicate_policy = c.policy}, t0);
        ASSERT_FALSE(r.on_segment(0, true, octets({0}), t0).ack);
        ASSERT_FALSE(r.on_segment(1, true, octets({1}), t0).ack);
        for (std::size_t i = 0; i < c.answers.size(); ++i) {
            EXPECT_EQ(r.on_segment(0, true, octets({0}), t0).ack, c.answers[i]) << "copy " << i;
        }
    }
    // A gap: a negative Segment-ACK naming the last segment received.
    auto r = *SegmentReassembly::open(4, {}, t0);
    r.on_segment(0, true, octets({0}), t0);
    EXPECT_EQ(r.on_segment(2, true, octets({2}), t0).ack, (Ack{0, true, 4}));
    const auto resumed = r.on_segment(1, false, octets({1}), t0);
    ASSERT_TRUE(resumed.complete) << "the resent segment is the next one";
    EXPECT_EQ(resumed.complete->to_vector(), (std::vector<std::uint8_t>{0, 1}));
}

TEST(SegmentReassembly, RefusesWhatItCannotHoldOrAcknowledge) {
    for (const std::uint8_t window : {std::uint8_t{0}, std::uint8_t{128}, std::uint8_t{255}}) {
        const auto opened = SegmentReassembly::open(window, {}, t0);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), AbortReason::WINDOW_SIZE_OUT_OF_RANGE);
    }
    EXPECT_TRUE(SegmentReassembly::open(127, {}, t0));

    auto small = *SegmentReassembly::open(1, {.max_segments = 2}, t0);
    small.on_segment(0, true, octets({0}), t0);
    small.on_segment(1, true, octets({1}), t0);
    EXPECT_EQ(small.on_segment(2, false, octets({2}), t0).abort, AbortReason::BUFFER_OVERFLOW);
    EXPECT_TRUE(small.ended());

    auto big = *SegmentReassembly::open(1, {}, t0);
    EXPECT_EQ(big.on_segment(0, true, Bytes::copy_from(std::vector<std::uint8_t>(max_segment_octets + 1)), t0).abort,
              AbortReason::BUFFER_OVERFLOW);
}

TEST(SegmentReassembly, EverySegmentRestartsTheWait) {
    auto r = *SegmentReassembly::open(1, {.segment_wait = 4s}, t0);
    r.on_segment(0, true, octets({0}), t0 + 3s);
    EXPECT_FALSE(r.on_deadline(t0 + 4s).timed_out);
    r.on_segment(5, true, octets({5}), t0 + 6s);  // out of order, still activity
    EXPECT_EQ(r.deadline(), t0 + 10s);
    EXPECT_FALSE(r.on_deadline(t0 + 9s).timed_out);
    EXPECT_TRUE(r.on_deadline(t0 + 10s).timed_out);
    EXPECT_FALSE(r.on_deadline(t0 + 20s).timed_out) << "once";
}

// --- ConfirmedRequester -------------------------------------------------------------

constexpr ConfirmedServiceChoice read_property = ConfirmedServiceChoice::READ_PROPERTY;
constexpr ConfirmedServiceChoice write_property = ConfirmedServiceChoice::WRITE_PROPERTY;
constexpr AbortReason invalid_apdu = AbortReason::INVALID_APDU_IN_THIS_STATE;
constexpr ErrorClass object_class = ErrorClass::OBJECT;
constexpr ErrorCode unknown_object = ErrorCode::UNKNOWN_OBJECT;
const std::vector<std::uint8_t> peer_mac = {127, 0, 0, 1, 0xBA, 0xC0};
const std::vector<std::uint8_t> other_mac = {127, 0, 0, 2, 0xBA, 0xC0};

struct Requester {
    explicit Requester(RequesterOptions options = {.apdu_timeout = 1s, .segment_timeout = 1s, .retries = 2})
        : coordinator(OutboundTransactionCoordinator::create()), machine(options, coordinator) {}

    ConfirmedRequester::Id start(std::vector<Bytes> segments = {octets({0x0C, 0x00})},
                                 ConfirmedServiceChoice service = read_property, Instant at = t0) {
        last = {};
        auto id = machine.start(RequestSpec{.peer = peer, .service_choice = service, .segments = std::move(segments)},
                                at, last);
        EXPECT_TRUE(id) << (id ? "" : fmt::format("{}", id.error()));
        return id ? *id : ConfirmedRequester::Id{};
    }
    ConfirmedRequester::Step feed(const Apdu& apdu, Instant at = t0, const CanonicalPeer* from = nullptr) {
        return machine.on_apdu(from ? *from : peer, apdu, at);
    }

    std::shared_ptr<OutboundTransactionCoordinator> coordinator;
    ConfirmedRequester machine;
    CanonicalPeer peer = CanonicalPeer::direct(peer_mac);
    ConfirmedRequester::Step last;
};

Apdu decoded(const ConfirmedRequester::Send& send) {
    auto apdu = decode_apdu(send.apdu);
    EXPECT_TRUE(apdu);
    return apdu ? *apdu : Apdu{SimpleAck{}};
}

RequestOutcome outcome_of(const ConfirmedRequester::Step& step) {
    EXPECT_EQ(step.deliver.size(), 1u);
    return step.deliver.empty() ? RequestOutcome(fail(Error::encoding("none"))) : step.deliver.front().outcome;
}

TEST(ConfirmedRequester, ARequestGoesOutOnceAndItsAnswerEndsIt) {
    Requester r;
    const auto id = r.start();
    ASSERT_EQ(r.last.send.size(), 1u);
    const auto request = std::get<ConfirmedRequest>(decoded(r.last.send[0]));
    EXPECT_FALSE(request.segmented);
    EXPECT_EQ(request.invoke_id, id.invoke_id);
    EXPECT_EQ(request.service_choice, read_property);
    EXPECT_TRUE(request.segmented_response_accepted);
    EXPECT_EQ(r.machine.next_deadline(), t0 + 1s);

    const auto step = r.feed(ComplexAck{false, false, id.invoke_id, {}, {}, read_property, octets({0x3E})});
    EXPECT_TRUE(step.send.empty());
    EXPECT_EQ(outcome_of(step), RequestOutcome(ConfirmedResponse{ConfirmedResponse::ComplexAck{octets({0x3E})}}));
    EXPECT_EQ(r.machine.pending(), 0u);
    EXPECT_EQ(r.coordinator->leased(), 0u);
    EXPECT_FALSE(r.machine.next_deadline());
    EXPECT_TRUE(r.feed(SimpleAck{id.invoke_id, read_property}).deliver.empty()) << "a copy finds nothing";
}

TEST(ConfirmedRequester, EachTimeoutRetransmitsTheSameRequestThenTheRequestFailsWithAbortTen) {
    for (const std::uint8_t retries : {std::uint8_t{0}, std::uint8_t{2}, std::uint8_t{3}}) {
        SCOPED_TRACE(int(retries));
        Requester r({.apdu_timeout = 1s, .retries = retries});
        const auto id = r.start();
        const Bytes first = r.last.send[0].apdu;
        Instant now = t0;
        for (std::uint8_t i = 0; i < retries; ++i) {
            EXPECT_TRUE(r.machine.on_deadline(now + 999ms).send.empty());
            now += 1s;
            const auto step = r.machine.on_deadline(now);
            ASSERT_EQ(step.send.size(), 1u);
            EXPECT_EQ(step.send[0].apdu, first);
            EXPECT_EQ(r.machine.next_deadline(), now + 1s);
        }
        now += 1s;
        const auto end = r.machine.on_deadline(now);
        EXPECT_TRUE(end.send.empty());
        EXPECT_EQ(outcome_of(end), RequestOutcome(fail(Error::abort(AbortReason::TSM_TIMEOUT))));
        EXPECT_FALSE(r.machine.is_pending(id));
        EXPECT_EQ(r.coordinator->leased(), 0u);
        // The timer died with the transaction, and a late answer is nobody's.
        EXPECT_TRUE(r.machine.on_deadline(now + 1h).send.empty());
        EXPECT_TRUE(r.feed(SimpleAck{id.invoke_id, read_property}).deliver.empty());
    }
}

TEST(ConfirmedRequester, TheThousandthRequestWrapsTheInvokeIdsAndNoStaleHandleTouchesItsSuccessor) {
    Requester r;
    std::vector<std::uint8_t> ids;
    Instant now = t0;
    for (int i = 0; i < 1000; ++i) {
        const auto id = r.start({octets({0x0C})}, read_property, now);
        ids.push_back(id.invoke_id);
        if (i % 3 == 0) {
            // Answered.
            ASSERT_EQ(r.feed(SimpleAck{id.invoke_id, read_property}, now).deliver.size(), 1u);
        } else if (i % 3 == 1) {
            // Left to expire: three attempts.
            for (int k = 0; k < 3; ++k) r.machine.on_deadline(now += 1s);
            ASSERT_FALSE(r.machine.is_pending(id));
        } else {
            ASSERT_TRUE(r.machine.cancel(id));
            ASSERT_FALSE(r.machine.cancel(id));
        }
        now += 1ms;
    }
    // The identifiers go up one by one, round and round.
    for (std::size_t i = 1; i < ids.size(); ++i) {
        ASSERT_EQ(ids[i], static_cast<std::uint8_t>(ids[i - 1] + 1)) << "request " << i;
    }
    EXPECT_EQ(r.machine.pending(), 0u);
    EXPECT_EQ(r.coordinator->leased(), 0u);

    // An identifier reused: the ended transaction's handle does nothing to
    // the new one, and the old timer does not fire for it.
    const auto old_id = r.start({octets({0x0C})}, read_property, now);
    r.machine.cancel(old_id);
    std::optional<ConfirmedRequester::Id> reused;
    for (int i = 0; i < 256 && !reused; ++i) {
        const auto id = r.start({octets({0x0C})}, read_property, now + 500ms);
        if (id.invoke_id == old_id.invoke_id) {
            reused = id;
        } else {
            r.machine.cancel(id);
        }
    }
    ASSERT_TRUE(reused);
    EXPECT_NE(reused->generation, old_id.generation);
    EXPECT_FALSE(r.machine.cancel(old_id));
    EXPECT_TRUE(r.machine.end_with_error(old_id, Error::abort(AbortReason::BUFFER_OVERFLOW)).deliver.empty());
    EXPECT_TRUE(r.machine.on_deadline(now + 1s).send.empty()) << "the old request's deadline";
    EXPECT_EQ(r.machine.on_deadline(now + 1500ms).send.size(), 1u) << "the new one's";
    EXPECT_TRUE(r.machine.is_pending(*reused));
}

TEST(ConfirmedRequester, AllIdentifiersLeasedRefusesTheNextRequestUntilOneEnds) {
    Requester r;
    std::vector<ConfirmedRequester::Id> ids;
    for (int i = 0; i < 256; ++i) ids.push_back(r.start());
    ConfirmedRequester::Step step;
    const auto refused = r.machine.start(RequestSpec{.peer = r.peer, .segments = {octets({1})}}, t0, step);
    ASSERT_FALSE(refused);
    EXPECT_EQ(fmt::format("{}", refused.error()), fmt::format("{}", Error::encoding("all invoke IDs exhausted for destination")));
    EXPECT_TRUE(step.send.empty());
    r.machine.cancel(ids[17]);
    EXPECT_EQ(r.start().invoke_id, ids[17].invoke_id);
}

TEST(ConfirmedRequester, ResponsesAreAdmittedOnlyFromTheRightPeerForTheRightService) {
    const CanonicalPeer other = CanonicalPeer::direct(other_mac);
    struct Case {
        std::string name;
        Apdu (*response)(std::uint8_t invoke_id);
        bool from_other;
        std::optional<RequestOutcome> outcome;  // absent: still pending
    };
    const std::vector<Case> cases = {
        {"simple ack", [](std::uint8_t id) -> Apdu { return SimpleAck{id, read_property}; }, false,
         RequestOutcome(ConfirmedResponse{ConfirmedResponse::SimpleAck{}})},
        {"another peer's", [](std::uint8_t id) -> Apdu { return SimpleAck{id, read_property}; }, true, std::nullopt},
        {"another service's", [](std::uint8_t id) -> Apdu { return SimpleAck{id, write_property}; }, false,
         std::nullopt},
        {"another service's error",
         [](std::uint8_t id) -> Apdu { return ErrorPdu{id, write_property, object_class, unknown_object, {}}; }, false,
         std::nullopt},
        {"error",
         [](std::uint8_t id) -> Apdu { return ErrorPdu{id, read_property, object_class, unknown_object, {}}; }, false,
         RequestOutcome(ConfirmedResponse{ConfirmedResponse::Error{object_class, unknown_object}})},
        {"reject", [](std::uint8_t id) -> Apdu { return Reject{id, RejectReason::UNRECOGNIZED_SERVICE}; }, false,
         RequestOutcome(ConfirmedResponse{ConfirmedResponse::Reject{RejectReason::UNRECOGNIZED_SERVICE}})},
        {"server abort", [](std::uint8_t id) -> Apdu { return Abort{true, id, AbortReason::SECURITY_ERROR}; }, false,
         RequestOutcome(ConfirmedResponse{ConfirmedResponse::Abort{AbortReason::SECURITY_ERROR}})},
        {"client abort", [](std::uint8_t id) -> Apdu { return Abort{false, id, AbortReason::SECURITY_ERROR}; }, false,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Requester r;
        const auto id = r.start();
        const auto step = r.feed(c.response(id.invoke_id), t0, c.from_other ? &other : nullptr);
        EXPECT_TRUE(step.send.empty());
        if (c.outcome) {
            EXPECT_EQ(outcome_of(step), *c.outcome);
        } else {
            EXPECT_TRUE(step.deliver.empty());
            EXPECT_TRUE(r.machine.is_pending(id));
        }
    }
}

TEST(ConfirmedRequester, ANotificationWaitsInFullFromTheEndOfEachTransmission) {
    Requester r({.apdu_timeout = 1s,
                 .retries = 3,
                 .segmented_responses_accepted = false,
                 .server_notifications = true,
                 .timer_from_sent = true});
    const auto id = r.start({octets({0x09})}, read_property);
    ASSERT_EQ(r.last.send.size(), 1u);
    EXPECT_FALSE(std::get<ConfirmedRequest>(decoded(r.last.send[0])).segmented_response_accepted);
    const Bytes first = r.last.send[0].apdu;
    Instant now = t0;
    for (std::uint8_t attempt = 0; attempt <= 3; ++attempt) {
        SCOPED_TRACE(int(attempt));
        // No timer while the transmission is under way, however long it takes.
        EXPECT_FALSE(r.machine.next_deadline());
        EXPECT_TRUE(r.machine.on_deadline(now + 1h).send.empty());
        now += 700ms;
        r.machine.on_sent(id, now);
        r.machine.on_sent(id, now + 1h);  // a second report moves nothing
        EXPECT_EQ(r.machine.next_deadline(), now + 1s);
        EXPECT_TRUE(r.machine.on_deadline(now + 999ms).send.empty());
        now += 1s;
        const auto step = r.machine.on_deadline(now);
        if (attempt == 3) {
            EXPECT_TRUE(step.send.empty());
            EXPECT_EQ(outcome_of(step), RequestOutcome(fail(Error::abort(AbortReason::TSM_TIMEOUT))));
            break;
        }
        ASSERT_EQ(step.send.size(), 1u);
        EXPECT_EQ(step.send[0].apdu, first);
        EXPECT_EQ(step.send[0].attempt, attempt + 1);
    }
    EXPECT_FALSE(r.machine.is_pending(id));
    EXPECT_EQ(r.coordinator->leased(), 0u);
}

TEST(ConfirmedRequester, OnlyASimpleAckOrARefusalAnswersANotification) {
    struct Case {
        std::string name;
        Apdu (*response)(std::uint8_t invoke_id);
        std::optional<RequestOutcome> outcome;  // absent: still pending
    };
    const std::vector<Case> cases = {
        {"simple ack", [](std::uint8_t id) -> Apdu { return SimpleAck{id, read_property}; },
         RequestOutcome(ConfirmedResponse{ConfirmedResponse::SimpleAck{}})},
        {"complex ack", [](std::uint8_t id) -> Apdu { return ComplexAck{false, false, id, {}, {}, read_property, {}}; },
         std::nullopt},
        {"error", [](std::uint8_t id) -> Apdu { return ErrorPdu{id, read_property, object_class, unknown_object, {}}; },
         RequestOutcome(ConfirmedResponse{ConfirmedResponse::Error{object_class, unknown_object}})},
        {"server abort", [](std::uint8_t id) -> Apdu { return Abort{true, id, AbortReason::SECURITY_ERROR}; },
         RequestOutcome(ConfirmedResponse{ConfirmedResponse::Abort{AbortReason::SECURITY_ERROR}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Requester r({.apdu_timeout = 1s, .server_notifications = true, .timer_from_sent = true});
        const auto id = r.start();
        // Answered before the transmission was reported over: the late
        // report finds nothing.
        const auto step = r.feed(c.response(id.invoke_id));
        r.machine.on_sent(id, t0);
        if (c.outcome) {
            EXPECT_EQ(outcome_of(step), *c.outcome);
            EXPECT_FALSE(r.machine.next_deadline());
        } else {
            EXPECT_TRUE(step.deliver.empty());
            EXPECT_EQ(r.machine.next_deadline(), t0 + 1s);
        }
    }
}

// A segmented Complex-ACK, as a server sends it.
Apdu segment(std::uint8_t id, std::uint8_t seq, bool more, std::uint8_t window, Bytes data,
             ConfirmedServiceChoice service = read_property) {
    return ComplexAck{true, more, id, seq, window, service, std::move(data)};
}

TEST(ConfirmedRequester, ASegmentedResponseIsAcknowledgedAndJoinedWithinFourSegmentTimeouts) {
    Requester r;
    const auto id = r.start();
    auto step = r.feed(segment(id.invoke_id, 0, true, 2, octets({1})), t0 + 500ms);
    ASSERT_EQ(step.send.size(), 1u);
    EXPECT_TRUE(step.send[0].to_source);
    EXPECT_EQ(decoded(step.send[0]), Apdu(SegmentAck{false, false, id.invoke_id, 0, 2}));
    EXPECT_EQ(r.machine.next_deadline(), t0 + 4500ms) << "four segment time-outs, not the APDU timer";
    EXPECT_TRUE(r.machine.on_deadline(t0 + 4s).send.empty());
    step = r.feed(segment(id.invoke_id, 1, true, 2, octets({2})), t0 + 4s);
    EXPECT_TRUE(step.send.empty());
    step = r.feed(segment(id.invoke_id, 2, false, 2, octets({3})), t0 + 7s);
    ASSERT_EQ(step.send.size(), 1u);
    EXPECT_EQ(decoded(step.send[0]), Apdu(SegmentAck{false, false, id.invoke_id, 2, 2}));
    EXPECT_EQ(outcome_of(step), RequestOutcome(ConfirmedResponse{ConfirmedResponse::ComplexAck{octets({1, 2, 3})}}));

    // The same, silent after the first segment: a time-out, said to be the
    // requester's own.
    const auto silent = r.start();
    r.feed(segment(silent.invoke_id, 0, true, 1, octets({1})), t0);
    EXPECT_TRUE(r.machine.on_deadline(t0 + 3999ms).deliver.empty());
    const auto timed_out = r.machine.on_deadline(t0 + 4s);
    EXPECT_EQ(outcome_of(timed_out), RequestOutcome(fail(Error::abort(AbortReason::TSM_TIMEOUT))));
    EXPECT_EQ(timed_out.deliver.front().gave_up, "its next segment did not come in time");
    EXPECT_EQ(r.machine.reassembly_octets(), 0u);
}

TEST(ConfirmedRequester, SegmentedResponsesItCannotTakeAreAbortedToTheirSource) {
    struct Case {
        std::string name;
        RequesterOptions options;
        Apdu (*first)(std::uint8_t id);
        AbortReason abort_sent;
        AbortReason delivered;
    };
    const RequesterOptions plain{.apdu_timeout = 1s};
    RequesterOptions refusing = plain;
    refusing.segmented_responses_accepted = false;
    const std::vector<Case> cases = {
        {"not accepted", refusing, [](std::uint8_t id) { return segment(id, 0, true, 1, octets({1})); },
         AbortReason::SEGMENTATION_NOT_SUPPORTED, invalid_apdu},
        {"not the first segment", plain, [](std::uint8_t id) { return segment(id, 3, true, 1, octets({1})); },
         invalid_apdu, invalid_apdu},
        {"window out of range", plain, [](std::uint8_t id) { return segment(id, 0, true, 128, octets({1})); },
         AbortReason::WINDOW_SIZE_OUT_OF_RANGE, AbortReason::WINDOW_SIZE_OUT_OF_RANGE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Requester r(c.options);
        const auto id = r.start();
        const auto step = r.feed(c.first(id.invoke_id));
        ASSERT_EQ(step.send.size(), 1u);
        EXPECT_TRUE(step.send[0].to_source);
        EXPECT_EQ(decoded(step.send[0]), Apdu(Abort{false, id.invoke_id, c.abort_sent}));
        EXPECT_EQ(outcome_of(step), RequestOutcome(ConfirmedResponse{ConfirmedResponse::Abort{c.delivered}}));
    }

    // A segment for nobody is aborted without a transaction to end.
    Requester r;
    const auto stray = r.feed(segment(99, 0, true, 1, octets({1})));
    ASSERT_EQ(stray.send.size(), 1u);
    EXPECT_EQ(decoded(stray.send[0]), Apdu(Abort{false, 99, invalid_apdu}));
    EXPECT_TRUE(stray.deliver.empty());
}

// The reassemblies share a room in octets. A first segment that finds none
// opens nothing and is left as if lost, for its device to send again; a
// later one ends the reassemblies begun after its own, or waits likewise
// when its own is the latest; one left alone takes what it needs. Each
// one's end gives back what it held.
TEST(ConfirmedRequester, ResponsesShareARoomInOctetsAndTheEarliestAlwaysFinish) {
    // Room for two reassemblies' records, each with its first segments'
    // places, and 10 octets of segments.
    auto probe = SegmentReassembly::open(1, {}, t0);
    probe->on_segment(0, true, Bytes{}, t0);
    const std::size_t record = probe->held();
    Requester r({.apdu_timeout = 1s, .segment_timeout = 1s, .retries = 2, .max_reassembly_octets = 2 * record + 10});
    const auto acknowledges = [](const ConfirmedRequester::Step& step, std::uint8_t id, std::uint8_t seq) {
        return step.send.size() == 1 && decoded(step.send[0]) == Apdu(SegmentAck{false, false, id, seq, 1});
    };
    const auto nothing = [](const ConfirmedRequester::Step& step) { return step.send.empty() && step.deliver.empty(); };
    const auto joined = [](std::uint8_t n) {
        std::vector<std::uint8_t> all(n);
        std::iota(all.begin(), all.end(), std::uint8_t{1});
        return RequestOutcome(ConfirmedResponse{ConfirmedResponse::ComplexAck{Bytes::copy_from(all)}});
    };
    const auto run = [](std::uint8_t from, std::uint8_t to) {
        std::vector<std::uint8_t> octets;
        for (std::uint8_t i = from; i <= to; ++i) octets.push_back(i);
        return Bytes::copy_from(octets);
    };

    const auto a = r.start();
    const auto b = r.start();
    EXPECT_TRUE(acknowledges(r.feed(segment(a.invoke_id, 0, true, 1, run(1, 8))), a.invoke_id, 0));
    EXPECT_EQ(r.machine.reassembly_octets(), record + 8);
    // No room for b's: neither acknowledged nor aborted, and the rest of its
    // window is dropped too.
    EXPECT_TRUE(nothing(r.feed(segment(b.invoke_id, 0, true, 1, run(1, 4)))));
    EXPECT_TRUE(nothing(r.feed(segment(b.invoke_id, 1, true, 1, run(5, 5)))));
    // a, alone, takes segments beyond the room.
    const Bytes full = Bytes::copy_from(std::vector<std::uint8_t>(1400, 7));
    const std::uint8_t beyond = static_cast<std::uint8_t>(record / full.size() + 2);
    for (std::uint8_t seq = 1; seq <= beyond; ++seq) {
        ASSERT_TRUE(acknowledges(r.feed(segment(a.invoke_id, seq, true, 1, full)), a.invoke_id, seq));
    }
    EXPECT_GT(r.machine.reassembly_octets(), 2 * record + 10);
    const auto whole = outcome_of(r.feed(segment(a.invoke_id, beyond + 1, false, 1, run(1, 1)), t0 + 500ms));
    ASSERT_TRUE(whole && whole->as<ConfirmedResponse::ComplexAck>());
    EXPECT_EQ(whole->as<ConfirmedResponse::ComplexAck>()->service_ack.size(), 8 + beyond * full.size() + 1);
    EXPECT_EQ(r.machine.reassembly_octets(), 0u);

    // b's device sends its first segment again: room now.
    EXPECT_TRUE(acknowledges(r.feed(segment(b.invoke_id, 0, true, 1, run(1, 4)), t0 + 2s), b.invoke_id, 0));
    const auto c = r.start();
    EXPECT_TRUE(acknowledges(r.feed(segment(c.invoke_id, 0, true, 1, run(1, 1)), t0 + 2s), c.invoke_id, 0));
    // c, the latest, finds no room for its next segment: held back, and
    // what follows it in the window draws no negative Segment-ACK.
    EXPECT_TRUE(nothing(r.feed(segment(c.invoke_id, 1, true, 1, run(2, 7)), t0 + 2s)));
    EXPECT_TRUE(nothing(r.feed(segment(c.invoke_id, 2, true, 1, run(8, 8)), t0 + 2s)));
    // b, begun earlier, needs room: c's reassembly ends, saying why.
    auto step = r.feed(segment(b.invoke_id, 1, false, 1, run(5, 10)), t0 + 3s);
    ASSERT_EQ(step.deliver.size(), 2u);
    EXPECT_EQ(step.deliver[0].transaction, c);
    EXPECT_EQ(step.deliver[0].outcome,
              RequestOutcome(ConfirmedResponse{ConfirmedResponse::Abort{AbortReason::BUFFER_OVERFLOW}}));
    EXPECT_FALSE(step.deliver[0].gave_up.empty());
    EXPECT_EQ(step.deliver[1].transaction, b);
    EXPECT_EQ(step.deliver[1].outcome, joined(10));
    EXPECT_TRUE(step.deliver[1].gave_up.empty());
    EXPECT_TRUE(acknowledges(step, b.invoke_id, 1));
    EXPECT_EQ(r.machine.reassembly_octets(), 0u);
    // c's device learns of it from its next segment.
    step = r.feed(segment(c.invoke_id, 1, true, 1, run(2, 7)), t0 + 4s);
    ASSERT_EQ(step.send.size(), 1u);
    EXPECT_EQ(decoded(step.send[0]), Apdu(Abort{false, c.invoke_id, invalid_apdu}));

    // A first segment held back that never comes again: the request gives
    // up four segment time-outs later, saying why.
    const auto d = r.start(), e = r.start();
    r.feed(segment(d.invoke_id, 0, true, 1, run(1, 8)), t0 + 10s);
    EXPECT_TRUE(nothing(r.feed(segment(e.invoke_id, 0, true, 1, run(1, 4)), t0 + 10s)));
    r.feed(segment(d.invoke_id, 1, true, 1, run(9, 9)), t0 + 13s);  // d stays open
    EXPECT_TRUE(r.machine.on_deadline(t0 + 13999ms).deliver.empty());
    step = r.machine.on_deadline(t0 + 14s);
    ASSERT_EQ(step.deliver.size(), 1u);
    EXPECT_EQ(step.deliver[0].transaction, e);
    EXPECT_EQ(step.deliver[0].outcome, RequestOutcome(fail(Error::abort(AbortReason::TSM_TIMEOUT))));
    EXPECT_FALSE(step.deliver[0].gave_up.empty());
    EXPECT_TRUE(step.send.empty()) << "no Abort: the device never heard of it";
}

TEST(ConfirmedRequester, PdusThatMeetAnOpenReassemblyEndIt) {
    struct Case {
        std::string name;
        Apdu (*pdu)(std::uint8_t id);
        std::optional<AbortReason> abort_sent;
        ConfirmedResponse outcome;
    };
    const std::vector<Case> cases = {
        {"simple ack", [](std::uint8_t id) -> Apdu { return SimpleAck{id, read_property}; }, invalid_apdu,
         {ConfirmedResponse::Abort{invalid_apdu}}},
        {"unsegmented complex ack",
         [](std::uint8_t id) -> Apdu { return ComplexAck{false, false, id, {}, {}, read_property, {}}; },
         invalid_apdu, {ConfirmedResponse::Abort{invalid_apdu}}},
        {"segment ack", [](std::uint8_t id) -> Apdu { return SegmentAck{false, true, id, 0, 1}; }, invalid_apdu,
         {ConfirmedResponse::Abort{invalid_apdu}}},
        {"server abort", [](std::uint8_t id) -> Apdu { return Abort{true, id, AbortReason::OUT_OF_RESOURCES}; },
         std::nullopt, {ConfirmedResponse::Abort{AbortReason::OUT_OF_RESOURCES}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Requester r;
        const auto id = r.start();
        r.feed(segment(id.invoke_id, 0, true, 1, octets({1})));
        const auto step = r.feed(c.pdu(id.invoke_id));
        ASSERT_EQ(step.send.size(), c.abort_sent ? 1u : 0u);
        if (c.abort_sent) {
            EXPECT_EQ(decoded(step.send[0]), Apdu(Abort{false, id.invoke_id, *c.abort_sent}));
        }
        EXPECT_EQ(outcome_of(step), RequestOutcome(c.outcome));
        EXPECT_EQ(r.coordinator->leased(), 0u);
    }
}

TEST(ConfirmedRequester, SegmentsOfAnotherServiceAreNoPartOfTheRequestsAnswer) {
    Requester r;
    const auto id = r.start();
    // Whatever their sequence numbers, neither starts a reassembly nor ends
    // the request, and neither is acknowledged.
    for (const std::uint8_t sequence : {0, 1}) {
        const auto step = r.feed(segment(id.invoke_id, sequence, true, 1, octets({1}), write_property), t0 + 100ms);
        EXPECT_EQ(step.note, ConfirmedRequester::Note::ServiceMismatch);
        EXPECT_TRUE(step.send.empty());
        EXPECT_TRUE(step.deliver.empty());
    }
    EXPECT_EQ(r.machine.next_deadline(), t0 + 1s) << "still the first APDU timer";
    EXPECT_EQ(outcome_of(r.feed(SimpleAck{id.invoke_id, read_property}, t0 + 200ms)),
              RequestOutcome(ConfirmedResponse{ConfirmedResponse::SimpleAck{}}));
}

TEST(ConfirmedRequester, ASegmentedRequestGoesOutWindowByWindowAndWaitsForItsAnswer) {
    Requester r({.apdu_timeout = 1s, .segment_timeout = 1s, .retries = 1, .proposed_window_size = 2});
    const auto id = r.start({octets({1}), octets({2}), octets({3})}, write_property);
    ASSERT_EQ(r.last.send.size(), 2u);
    for (std::uint8_t i = 0; i < 2; ++i) {
        const auto request = std::get<ConfirmedRequest>(decoded(r.last.send[i]));
        EXPECT_TRUE(request.segmented);
        EXPECT_TRUE(request.more_follows);
        EXPECT_EQ(request.sequence_number, i);
        EXPECT_EQ(request.proposed_window_size, 2);
    }
    // Before the last segment went out, an answer is out of order; a Reject
    // or an Abort ends the request as it stands.
    struct Early {
        std::string name;
        Apdu (*pdu)(std::uint8_t id);
        bool abort_sent;
        ConfirmedResponse outcome;
    };
    const std::vector<Early> early_cases = {
        {"simple ack", [](std::uint8_t id) -> Apdu { return SimpleAck{id, write_property}; }, true,
         {ConfirmedResponse::Abort{invalid_apdu}}},
        {"error",
         [](std::uint8_t id) -> Apdu {
             return ErrorPdu{id, write_property, ErrorClass::PROPERTY, unknown_object, {}};
         },
         true,
         {ConfirmedResponse::Abort{invalid_apdu}}},
        {"reject", [](std::uint8_t id) -> Apdu { return Reject{id, RejectReason::MISSING_REQUIRED_PARAMETER}; }, false,
         {ConfirmedResponse::Reject{RejectReason::MISSING_REQUIRED_PARAMETER}}},
        {"abort", [](std::uint8_t id) -> Apdu { return Abort{true, id, AbortReason::OUT_OF_RESOURCES}; }, false,
         {ConfirmedResponse::Abort{AbortReason::OUT_OF_RESOURCES}}},
    };
    for (const Early& c : early_cases) {
        SCOPED_TRACE(c.name);
        Requester early({.proposed_window_size = 2});
        const auto e = early.start({octets({1}), octets({2}), octets({3})}, write_property);
        const auto step = early.feed(c.pdu(e.invoke_id));
        ASSERT_EQ(step.send.size(), c.abort_sent ? 1u : 0u);
        if (c.abort_sent) {
            EXPECT_EQ(decoded(step.send[0]), Apdu(Abort{false, e.invoke_id, invalid_apdu}));
        }
        EXPECT_EQ(outcome_of(step), RequestOutcome(c.outcome));
    }
    // A window without its Segment-ACK goes out once more, then the next.
    auto step = r.machine.on_deadline(t0 + 1s);
    EXPECT_EQ(step.send.size(), 2u);
    step = r.feed(SegmentAck{false, true, id.invoke_id, 1, 2}, t0 + 1500ms);
    ASSERT_EQ(step.send.size(), 1u);
    EXPECT_FALSE(std::get<ConfirmedRequest>(decoded(step.send[0])).more_follows);
    // The last segment is out: its answer may come before its Segment-ACK.
    step = r.feed(SimpleAck{id.invoke_id, write_property}, t0 + 1600ms);
    EXPECT_EQ(outcome_of(step), RequestOutcome(ConfirmedResponse{ConfirmedResponse::SimpleAck{}}));
    EXPECT_FALSE(r.machine.next_deadline());

    // Acknowledged whole, it waits one APDU time-out without retransmission.
    const auto quiet = r.start({octets({1}), octets({2})}, write_property, t0);
    r.feed(SegmentAck{false, true, quiet.invoke_id, 1, 2}, t0 + 100ms);
    EXPECT_EQ(r.machine.next_deadline(), t0 + 1100ms);
    EXPECT_EQ(outcome_of(r.machine.on_deadline(t0 + 1100ms)), RequestOutcome(fail(Error::abort(AbortReason::TSM_TIMEOUT))));

    // A copy of an earlier Segment-ACK: the peer still answers, so the
    // wait for the window's own starts again.
    const auto later = r.start({octets({1}), octets({2}), octets({3})}, write_property, t0);
    r.feed(SegmentAck{false, true, later.invoke_id, 1, 1}, t0 + 200ms);
    EXPECT_EQ(r.machine.next_deadline(), t0 + 1200ms);
    EXPECT_TRUE(r.feed(SegmentAck{false, true, later.invoke_id, 1, 1}, t0 + 700ms).send.empty());
    EXPECT_EQ(r.machine.next_deadline(), t0 + 1700ms);
    EXPECT_TRUE(r.machine.on_deadline(t0 + 1200ms).send.empty());
    step = r.machine.on_deadline(t0 + 1700ms);
    ASSERT_EQ(step.send.size(), 1u);
    EXPECT_EQ(std::get<ConfirmedRequest>(decoded(step.send[0])).sequence_number, 2);
    r.machine.cancel(later);

    // A Segment-ACK for nobody draws an Abort.
    const auto stray = r.feed(SegmentAck{false, true, 77, 0, 1});
    ASSERT_EQ(stray.send.size(), 1u);
    EXPECT_EQ(decoded(stray.send[0]), Apdu(Abort{false, 77, invalid_apdu}));
}

TEST(ConfirmedRequester, ASegmentedResponseEndsTheSendingOfTheRequest) {
    Requester r({.apdu_timeout = 1s, .segment_timeout = 1s, .retries = 3, .proposed_window_size = 2});
    const auto id = r.start({octets({1}), octets({2})}, write_property);
    auto step = r.feed(segment(id.invoke_id, 0, true, 1, octets({9}), write_property), t0 + 100ms);
    ASSERT_EQ(step.send.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<SegmentAck>(decoded(step.send[0])));
    EXPECT_TRUE(r.machine.on_deadline(t0 + 1100ms).send.empty()) << "no window goes out again";
    step = r.feed(segment(id.invoke_id, 1, false, 1, octets({8}), write_property), t0 + 1200ms);
    EXPECT_EQ(outcome_of(step), RequestOutcome(ConfirmedResponse{ConfirmedResponse::ComplexAck{octets({9, 8})}}));
}

TEST(ConfirmedRequester, FailuresFromOutsideEndTheTransactionWithTheirError) {
    Requester r;
    const auto id = r.start();
    EXPECT_EQ(outcome_of(r.machine.on_send_failed(id, Error::encoding("no route"))),
              RequestOutcome(fail(Error::encoding("no route"))));
    EXPECT_EQ(r.coordinator->leased(), 0u);
    const auto routed = r.start();
    EXPECT_EQ(outcome_of(r.machine.end_with_error(routed, Error::RoutedPathTooLong{5})),
              RequestOutcome(fail(Error::RoutedPathTooLong{5})));
    r.start();
    r.start();
    r.machine.cancel_all();
    EXPECT_EQ(r.machine.pending(), 0u);
    EXPECT_EQ(r.coordinator->leased(), 0u);
}


// --- late answers ------------------------------------------------------------------

// Answers of ReadProperty name their request: here, by starting with it.
const AnswerMatcher prefix_matcher{
    [](ConfirmedServiceChoice service) { return service == ConfirmedServiceChoice::READ_PROPERTY; },
    [](ConfirmedServiceChoice, std::span<const std::uint8_t> request, std::span<const std::uint8_t> ack) {
        return ack.size() >= request.size() && std::equal(request.begin(), request.end(), ack.begin());
    },
    [](ConfirmedServiceChoice, std::span<const std::uint8_t> ack) {
        return ack.size() >= 5 ? fmt::format("object {}", ack[4]) : std::string{};
    },
};

// A requester whose coordinator holds released identifiers for `hold`.
struct GuardedRequester {
    explicit GuardedRequester(std::chrono::milliseconds hold, std::uint8_t retries = 0)
        : coordinator(OutboundTransactionCoordinator::create(ReuseGuard{hold, 10 * hold})),
          machine({.apdu_timeout = 1s, .retries = retries, .answer_matcher = prefix_matcher}, coordinator) {}

    Result<std::optional<ConfirmedRequester::Id>> start(std::uint64_t tag, ConfirmedServiceChoice service,
                                                        Instant at, CanonicalPeer to = CanonicalPeer::direct(peer_mac),
                                                        SmallOctets router = {}) {
        last = {};
        return machine.start_when_safe(RequestSpec{.peer = std::move(to), .router = std::move(router),
                                                   .service_choice = service,
                                                   .segments = {octets({0x0C, 0x00, 0x00, 0x00, std::uint8_t(tag)})}},
                                       tag, at, last);
    }

    std::shared_ptr<OutboundTransactionCoordinator> coordinator;
    ConfirmedRequester machine;
    CanonicalPeer peer = CanonicalPeer::direct(peer_mac);
    ConfirmedRequester::Step last;
};

TEST(ConfirmedRequester, AnAcknowledgementNamingAnotherRequestLeavesTheRequestWaitingForItsOwn) {
    GuardedRequester r(1s);
    const auto id = **r.start(5, read_property, t0);
    const auto late = r.machine.on_apdu(
        r.peer, ComplexAck{false, false, id.invoke_id, {}, {}, read_property, octets({0x0C, 0, 0, 0, 4, 0x3E})},
        t0 + 1ms);
    EXPECT_TRUE(late.deliver.empty());
    EXPECT_EQ(late.note, ConfirmedRequester::Note::AnswersAnotherRequest);
    EXPECT_TRUE(r.machine.is_pending(id));
    const Bytes own = octets({0x0C, 0, 0, 0, 5, 0x3E});
    const auto answered =
        r.machine.on_apdu(r.peer, ComplexAck{false, false, id.invoke_id, {}, {}, read_property, own}, t0 + 2ms);
    EXPECT_EQ(outcome_of(answered), RequestOutcome(ConfirmedResponse{ConfirmedResponse::ComplexAck{own}}));
}

TEST(ConfirmedRequester, ARequestWaitsForAnIdentifierNoLateAnswerCanReachWithinItsOwnTimeout) {
    GuardedRequester r(500ms);
    // Every identifier used with the peer, none answered: all held from t0 + 1 s.
    for (std::uint64_t i = 0; i < 256; ++i) ASSERT_TRUE(*r.start(i, write_property, t0));
    EXPECT_EQ(r.machine.on_deadline(t0 + 1s).deliver.size(), 256u);

    EXPECT_FALSE(*r.start(1000, write_property, t0 + 1s + 100ms)) << "no safe identifier: it waits";
    EXPECT_FALSE(*r.start(1001, write_property, t0 + 1s + 100ms));
    // Any answer could still come to those writes, a Reject or an Abort,
    // which name no service, among them: a read waits too.
    EXPECT_FALSE(*r.start(7, read_property, t0 + 1s + 100ms));
    EXPECT_EQ(r.machine.waiting(), 3u);
    EXPECT_TRUE(r.last.send.empty());
    // A write to another peer goes at once.
    ASSERT_TRUE(r.start(8, write_property, t0 + 1s + 100ms, CanonicalPeer::direct(other_mac)).value());
    EXPECT_EQ(r.last.send.size(), 1u);
    EXPECT_EQ(r.machine.next_deadline(), t0 + 1s + 500ms) << "the first held identifier is safe then";

    // Then the waiting ones go, in order, once their identifiers are safe.
    const auto step = r.machine.on_deadline(t0 + 1s + 500ms);
    ASSERT_EQ(step.started.size(), 3u);
    EXPECT_EQ(step.started[0].tag, 1000u);
    EXPECT_EQ(step.started[1].tag, 1001u);
    EXPECT_EQ(step.started[2].tag, 7u);
    EXPECT_EQ(step.send.size(), 3u);
    EXPECT_EQ(step.send[0].transaction, step.started[0].transaction);
    EXPECT_EQ(r.machine.waiting(), 0u);
}

TEST(ConfirmedRequester, ARequestThatFindsNoSafeIdentifierInTimeGivesUpWithNothingSent) {
    GuardedRequester r(10s);
    for (std::uint64_t i = 0; i < 256; ++i) ASSERT_TRUE(*r.start(i, write_property, t0));
    (void)r.machine.on_deadline(t0 + 1s);
    EXPECT_FALSE(*r.start(1, write_property, t0 + 1s));
    EXPECT_FALSE(*r.start(2, write_property, t0 + 1s));
    EXPECT_TRUE(r.machine.cancel_waiting(2));
    EXPECT_FALSE(r.machine.cancel_waiting(2));
    EXPECT_EQ(r.machine.next_deadline(), t0 + 2s) << "its own time-out: one APDU time-out, no retries";
    const auto step = r.machine.on_deadline(t0 + 2s);
    ASSERT_EQ(step.gave_up.size(), 1u);
    EXPECT_EQ(step.gave_up[0].tag, 1u);
    EXPECT_EQ(step.gave_up[0].error.kind(), ErrorKind::Timeout);
    EXPECT_EQ(step.gave_up[0].error.message(),
              "request timed out after 1s: it was never sent: every invoke ID free for the device could still get "
              "a late answer to an earlier request, which this one would have taken for its own");
    EXPECT_TRUE(step.send.empty());
    EXPECT_EQ(r.machine.waiting(), 0u);
}

TEST(ConfirmedRequester, AnswersAtTheFirstTransmissionKeepIdentifiersGoingRoundUntilAPeerAnswersLate) {
    GuardedRequester r(1s, 3);
    // A peer met two holds ago, answering cleanly since.
    const auto met = r.start(99, write_property, t0 - 2s);
    ASSERT_TRUE(met && *met);
    ASSERT_EQ(r.machine.on_apdu(r.peer, SimpleAck{(*met)->invoke_id, write_property}, t0 - 2s).deliver.size(), 1u);
    Instant now = t0;
    // A clean link: a thousand requests, each answered at once, never wait.
    for (std::uint64_t i = 0; i < 1000; ++i) {
        const auto id = r.start(i, write_property, now);
        ASSERT_TRUE(id && *id) << i;
        ASSERT_EQ(r.machine.on_apdu(r.peer, SimpleAck{(*id)->invoke_id, write_property}, now).deliver.size(), 1u);
        now += 1ms;
    }
    // A copy of an answer already taken: the peer answers twice, and the
    // identifiers it answered lately are held from now on.
    EXPECT_TRUE(r.machine.on_apdu(r.peer, SimpleAck{3, write_property}, now).deliver.empty());
    for (std::uint64_t i = 0; i < 300; ++i) {
        const auto id = r.start(2000 + i, write_property, now);
        ASSERT_TRUE(id);
        if (!*id) break;
        (void)r.machine.on_apdu(r.peer, SimpleAck{(**id).invoke_id, write_property}, now);
    }
    EXPECT_EQ(r.machine.waiting(), 1u) << "every identifier was used with it within the hold";
}

// A peer met two holds before t0, answered then.
void meet(GuardedRequester& r) {
    const auto met = r.start(99, write_property, t0 - 2s);
    ASSERT_TRUE(met && *met);
    ASSERT_EQ(r.machine.on_apdu(r.peer, SimpleAck{(*met)->invoke_id, write_property}, t0 - 2s).deliver.size(), 1u);
}

TEST(ConfirmedRequester, AnAnswerToARequestGivenUpOnIsNoSignOfAPeerAnsweringLate) {
    GuardedRequester r(1s);
    meet(r);
    const auto given_up = **r.start(1, write_property, t0);
    ASSERT_TRUE(r.machine.cancel(given_up, t0 + 10ms));
    // Its answer comes, for nobody.
    EXPECT_TRUE(r.machine.on_apdu(r.peer, SimpleAck{given_up.invoke_id, write_property}, t0 + 50ms).deliver.empty());
    // Hundreds of writes, each answered at once, go round the identifiers
    // as to any known peer; only the one given up stays held for its hold.
    Instant now = t0 + 60ms;
    for (std::uint64_t i = 0; i < 600; ++i, now += 1ms) {
        const auto id = r.start(100 + i, write_property, now);
        ASSERT_TRUE(id && *id) << "write " << i << " waits";
        ASSERT_NE((*id)->invoke_id, given_up.invoke_id) << "write " << i;
        ASSERT_EQ(r.machine.on_apdu(r.peer, SimpleAck{(**id).invoke_id, write_property}, now).deliver.size(), 1u);
    }
}

TEST(ConfirmedRequester, ARequestWhoseOnlyAnswersNamedAnotherTimesOutSayingWhatTheyNamed) {
    GuardedRequester r(1s, 1);
    const auto id = **r.start(5, read_property, t0);
    for (const Instant at : {t0 + 10ms, t0 + 1s + 10ms}) {
        const auto other = r.machine.on_apdu(
            r.peer, ComplexAck{false, false, id.invoke_id, {}, {}, read_property, octets({0x0C, 0, 0, 0, 4, 0x3E})},
            at);
        EXPECT_EQ(other.note, ConfirmedRequester::Note::AnswersAnotherRequest);
        EXPECT_TRUE(other.deliver.empty());
        if (at == t0 + 10ms) {
            EXPECT_EQ(r.machine.on_deadline(t0 + 1s).send.size(), 1u) << "sent again";
        }
    }
    const auto step = r.machine.on_deadline(t0 + 2s);
    ASSERT_EQ(step.deliver.size(), 1u);
    const RequestOutcome& outcome = step.deliver[0].outcome;
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind(), ErrorKind::Timeout);
    EXPECT_EQ(outcome.error().message(),
              "request timed out after 2s: the device answered only for another request (object 4)");
    // Unanswered, a request still ends as the peer's silence: an Abort.
    const auto silent = **r.start(6, read_property, t0 + 3s);
    (void)r.machine.on_deadline(t0 + 4s);
    EXPECT_EQ(outcome_of(r.machine.on_deadline(t0 + 5s)), RequestOutcome(fail(Error::abort(AbortReason::TSM_TIMEOUT))));
    EXPECT_FALSE(r.machine.is_pending(silent));
}

// The time-out of a request counts from its call: one that waited for its
// invoke identifier is sent as many times as what is left of it allows.
TEST(ConfirmedRequester, ARequestThatWaitedForItsIdentifierHasNoSecondTimeout) {
    GuardedRequester r(2500ms, 3);
    for (std::uint64_t i = 0; i < 256; ++i) ASSERT_TRUE(*r.start(i, write_property, t0));
    // Unanswered four times: given up at t0 + 4 s, each held until 6.5 s.
    for (const auto at : {1s, 2s, 3s}) ASSERT_EQ(r.machine.on_deadline(t0 + at).send.size(), 256u);
    ASSERT_EQ(r.machine.on_deadline(t0 + 4s).deliver.size(), 256u);
    // Called at 4 s, its own time-out is over at 8 s: it starts at 6.5 s
    // with 1.5 s left, room for two transmissions.
    ASSERT_FALSE(*r.start(1000, write_property, t0 + 4s));
    const auto started = r.machine.on_deadline(t0 + 6500ms);
    ASSERT_EQ(started.started.size(), 1u);
    std::vector<Instant> sent{t0 + 6500ms};
    std::optional<Instant> ended;
    for (Instant at = t0 + 6500ms; !ended && at < t0 + 20s;) {
        at = *r.machine.next_deadline();
        const auto step = r.machine.on_deadline(at);
        if (!step.send.empty()) sent.push_back(at);
        if (!step.deliver.empty()) ended = at;
    }
    EXPECT_EQ(sent, (std::vector<Instant>{t0 + 6500ms, t0 + 7500ms}));
    EXPECT_EQ(ended, t0 + 8500ms);
}

CanonicalPeer device(std::uint64_t i) {
    return CanonicalPeer::direct(SmallOctets{0x7F, 0, 0, 1, std::uint8_t(i >> 8), std::uint8_t(i)});
}

// A read's answer, naming it as the prefix matcher wants.
Apdu read_answer(const ConfirmedRequester::Id& id, std::uint64_t tag) {
    return ComplexAck{false, false, id.invoke_id, {}, {}, read_property, octets({0x0C, 0, 0, 0, std::uint8_t(tag), 0x3E})};
}

TEST(ConfirmedRequester, ADevicesRequestsBeyondItsIdentifiersWaitForThemAndNoOtherDevicesDo) {
    // 256 reads in flight to one device, no reuse guard in the way: the
    // 257th and 258th to it wait (nothing sent, no error), and each takes
    // an identifier of the device as soon as one is freed, by an answer or
    // a time-out; a read to another device goes at once all along.
    GuardedRequester r(0ms, 3);
    std::vector<ConfirmedRequester::Id> ids;
    for (std::uint64_t i = 0; i < 256; ++i) ids.push_back(**r.start(i, read_property, t0, device(1)));
    for (std::uint64_t tag : {1000, 1001}) {
        const auto waiting = r.start(tag, read_property, t0, device(1));
        ASSERT_TRUE(waiting) << waiting.error().message();
        EXPECT_FALSE(*waiting);
        EXPECT_TRUE(r.last.send.empty());
    }
    EXPECT_EQ(r.machine.waiting(), 2u);
    const auto elsewhere = r.start(2000, read_property, t0, device(2));
    ASSERT_TRUE(elsewhere && *elsewhere) << "another device's identifiers are its own";
    EXPECT_EQ(r.last.send.size(), 1u);
    const auto answered_elsewhere = r.machine.on_apdu(device(2), read_answer(**elsewhere, 2000 & 0xFF), t0 + 5ms);
    EXPECT_EQ(answered_elsewhere.deliver.size(), 1u);
    EXPECT_TRUE(answered_elsewhere.started.empty()) << "its identifier is no use to the first device";

    const auto answered = r.machine.on_apdu(device(1), read_answer(ids[9], 9), t0 + 10ms);
    ASSERT_EQ(answered.started.size(), 1u);
    EXPECT_EQ(answered.started[0].tag, 1000u);
    EXPECT_EQ(answered.started[0].transaction.invoke_id, ids[9].invoke_id);
    EXPECT_EQ(answered.send.size(), 1u);

    // Given up on, one frees its identifier at once.
    const auto freed = r.machine.cancel(ids[20], t0 + 20ms);
    ASSERT_TRUE(freed);
    ASSERT_EQ(freed->started.size(), 1u);
    EXPECT_EQ(freed->started[0].tag, 1001u);
    EXPECT_EQ(r.machine.waiting(), 0u);

    // One that finds none free within its time-out fails, never sent,
    // saying why.
    GuardedRequester full(0ms);
    for (std::uint64_t i = 0; i < 256; ++i) ASSERT_TRUE(*full.start(i, read_property, t0, device(1)));
    ASSERT_FALSE(*full.start(2000, read_property, t0, device(1)));
    const auto given_up = full.machine.on_deadline(t0 + 1s);
    ASSERT_EQ(given_up.gave_up.size(), 1u);
    EXPECT_EQ(given_up.gave_up[0].tag, 2000u);
    const std::string text = fmt::format("{}", given_up.gave_up[0].error);
    EXPECT_NE(text.find("it was never sent: all 256 invoke IDs for the device stayed in use by its other requests"),
              std::string::npos)
        << text;

    // A write held by the guard from every free identifier (its device met
    // just now) takes the one a read to the device frees, answered or ended
    // by a failure found outside, without waiting for the hold.
    for (const bool answered_read : {true, false}) {
        SCOPED_TRACE(answered_read);
        GuardedRequester held(5s);
        const auto read = **held.start(1, read_property, t0, device(2));
        for (std::uint64_t i = 0; i < 255; ++i) {
            const auto id = **held.start(100 + i, write_property, t0, device(2));
            ASSERT_EQ(held.machine.on_apdu(device(2), SimpleAck{id.invoke_id, write_property}, t0).deliver.size(), 1u);
        }
        ASSERT_FALSE(*held.start(3000, write_property, t0 + 1ms, device(2)));
        const ConfirmedRequester::Step step =
            answered_read ? held.machine.on_apdu(device(2), read_answer(read, 1), t0 + 2ms)
                          : held.machine.end_with_error(read, Error::encoding("refused on the way"), t0 + 2ms);
        ASSERT_EQ(step.deliver.size(), 1u);
        ASSERT_EQ(step.started.size(), 1u);
        EXPECT_EQ(step.started[0].tag, 3000u);
        EXPECT_EQ(step.started[0].transaction.invoke_id, read.invoke_id);
    }
}

// A router with a device of its own at peer_mac: the requests to that
// device and those routed through the router never share an identifier in
// force, so one side waits, unsent, for an end of the other's while every
// free identifier of its device is held there; the other devices behind
// the router go on meanwhile.
TEST(ConfirmedRequester, ARoutersOwnDeviceAndTheDevicesRoutedThroughItWaitForOneAnothersIdentifiers) {
    const SmallOctets router(peer_mac.begin(), peer_mac.end());
    const CanonicalPeer own = CanonicalPeer::direct(peer_mac);
    const CanonicalPeer behind = CanonicalPeer::routed(5, SmallOctets{0x0A});
    GuardedRequester r(0ms);
    std::vector<ConfirmedRequester::Id> ids;
    for (std::uint64_t i = 0; i < 256; ++i) ids.push_back(**r.start(i, read_property, t0, behind, router));
    const auto waiting = r.start(1000, read_property, t0, own);
    ASSERT_TRUE(waiting) << waiting.error().message();
    EXPECT_FALSE(*waiting);
    EXPECT_TRUE(r.last.send.empty());
    const auto beside = r.start(1001, read_property, t0, CanonicalPeer::routed(5, SmallOctets{0x0B}), router);
    ASSERT_TRUE(beside && *beside) << "another device behind the router has identifiers of its own";

    // The router answering for the routed device without naming it answers
    // nothing of its own device's.
    EXPECT_TRUE(r.machine.on_apdu(own, read_answer(ids[9], 9), t0 + 1ms).deliver.empty());
    const auto answered = r.machine.on_apdu(behind, read_answer(ids[9], 9), t0 + 2ms);
    ASSERT_EQ(answered.deliver.size(), 1u);
    ASSERT_EQ(answered.started.size(), 1u);
    EXPECT_EQ(answered.started[0].tag, 1000u);
    const ConfirmedRequester::Id router_read = answered.started[0].transaction;
    EXPECT_EQ(router_read.invoke_id, ids[9].invoke_id);

    // The other way round: the routed device's one free identifier is the
    // router device's.
    ASSERT_FALSE(*r.start(1002, read_property, t0 + 3ms, behind, router));
    const auto freed = r.machine.on_apdu(own, read_answer(router_read, 1000), t0 + 4ms);
    ASSERT_EQ(freed.deliver.size(), 1u);
    ASSERT_EQ(freed.started.size(), 1u);
    EXPECT_EQ(freed.started[0].tag, 1002u);
    EXPECT_EQ(freed.started[0].transaction.invoke_id, router_read.invoke_id);

    // Never freed within its time-out, it fails, never sent, saying why.
    ASSERT_FALSE(*r.start(1003, read_property, t0 + 5ms, own));
    const auto given_up = r.machine.on_deadline(t0 + 5ms + 1s);
    ASSERT_EQ(given_up.gave_up.size(), 1u);
    EXPECT_EQ(given_up.gave_up[0].tag, 1003u);
    const std::string text = fmt::format("{}", given_up.gave_up[0].error);
    EXPECT_NE(text.find("stayed in use by its other requests and those to the same MAC"), std::string::npos) << text;
}

// Thousands wait at once, across many devices: an event on one device asks
// the coordinator for its own waiting requests alone, and stops once none
// can start; the earliest timer is at hand whatever waits.
TEST(ConfirmedRequester, AnEventLooksOnlyAtTheWaitingRequestsOfItsOwnDevice) {
    GuardedRequester r(0ms, 3);
    constexpr std::uint64_t devices = 40;
    constexpr std::uint64_t waiting_each = 50;
    std::vector<std::vector<ConfirmedRequester::Id>> in_flight(devices);
    std::uint64_t tag = 0;
    for (std::uint64_t d = 0; d < devices; ++d) {
        for (int i = 0; i < 256; ++i) in_flight[d].push_back(**r.start(tag++, write_property, t0, device(d)));
    }
    std::vector<std::uint64_t> first_waiting(devices);
    for (std::uint64_t k = 0; k < waiting_each; ++k) {
        for (std::uint64_t d = 0; d < devices; ++d) {
            if (k == 0) first_waiting[d] = tag;
            ASSERT_FALSE(*r.start(tag++, write_property, t0 + 1ms, device(d)));
        }
    }
    ASSERT_EQ(r.machine.waiting(), devices * waiting_each);
    EXPECT_EQ(r.machine.next_deadline(), t0 + 1s) << "the first transmissions' answers are due first";

    // Device 7's answers start its waiting requests one by one, in order:
    // one reservation that succeeds and one that finds nothing more free.
    for (std::uint64_t k = 0; k < waiting_each; ++k) {
        const auto before = r.machine.waiting_reserve_attempts();
        const auto step = r.machine.on_apdu(device(7), SimpleAck{in_flight[7][k].invoke_id, write_property},
                                            t0 + 2ms);
        ASSERT_EQ(step.started.size(), 1u) << k;
        EXPECT_EQ(step.started[0].tag, first_waiting[7] + k * devices);
        EXPECT_LE(r.machine.waiting_reserve_attempts() - before, 2u) << k;
    }
    // An answer from a device nobody waits for asks for nothing.
    GuardedRequester quiet(0ms);
    const auto id = **quiet.start(1, write_property, t0, device(1));
    (void)quiet.machine.on_apdu(device(1), SimpleAck{id.invoke_id, write_property}, t0);
    EXPECT_EQ(quiet.machine.waiting_reserve_attempts(), 0u);
    // A time-out on device 8 frees one of its identifiers and starts one
    // of its requests; the other devices' queues are not asked.
    const auto before = r.machine.waiting_reserve_attempts();
    const auto ended = r.machine.end_with_error(in_flight[8][0], Error::encoding("refused on the way"), t0 + 3ms);
    ASSERT_EQ(ended.started.size(), 1u);
    EXPECT_EQ(ended.started[0].tag, first_waiting[8]);
    EXPECT_LE(r.machine.waiting_reserve_attempts() - before, 2u);
    EXPECT_EQ(r.machine.waiting(), devices * waiting_each - waiting_each - 1);
}

TEST(ConfirmedRequester, TimeOutsNearTheLongestDurationDoNotOverflow) {
    const auto longest = TransactionClock::duration::max() / 2;
    auto coordinator = OutboundTransactionCoordinator::create(ReuseGuard{longest, longest});
    ConfirmedRequester machine({.apdu_timeout = longest, .retries = 255}, coordinator);
    const CanonicalPeer peer = CanonicalPeer::direct(peer_mac);
    ConfirmedRequester::Step step;
    RequestSpec spec{.peer = peer, .service_choice = write_property, .segments = {octets({1})}};
    const auto id = machine.start_when_safe(spec, 1, t0, step);
    ASSERT_TRUE(id && *id);
    ASSERT_EQ(machine.on_apdu(peer, SimpleAck{(*id)->invoke_id, write_property}, t0).deliver.size(), 1u);
    // Held from a peer met just now, for a hold that never ends: it waits,
    // for a time-out past the clock's range.
    for (std::uint64_t tag = 2; tag < 258; ++tag) {
        step = {};
        const auto waiting = machine.start_when_safe(spec, tag, t0 + 1ms, step);
        ASSERT_TRUE(waiting);
        if (!*waiting) break;
    }
    EXPECT_EQ(machine.waiting(), 1u);
    EXPECT_GT(machine.next_deadline(), t0 + 1ms);
    EXPECT_TRUE(machine.on_deadline(t0 + 1h).gave_up.empty());
}

}  // namespace
}  // namespace bacnet
