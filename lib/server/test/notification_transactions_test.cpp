// The device's confirmed notifications: the adapter over its requester on an
// executor the test runs by hand, with a clock the test moves; then the
// notifications over the loopback pair, answered through the server's
// receive path.
#include "server_state.hpp"
#include "transactions/notification_transactions.hpp"

#include "server_test_support.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace bacnet::notification_transactions_test {
namespace {

using namespace std::chrono_literals;
using server_test::Octets;
using Instant = TransactionClock::time_point;

constexpr ConfirmedServiceChoice cov = ConfirmedServiceChoice::CONFIRMED_COV_NOTIFICATION;
constexpr ConfirmedServiceChoice event = ConfirmedServiceChoice::CONFIRMED_EVENT_NOTIFICATION;

// This is also the address of the peer on the loopback pair, so the adapter tests and the loopback
// tests share it.
const Octets subscriber_mac{0x02};

// --- The adapter, with a moved clock -----------------------------------------

struct Attempt {
    // The clock when the transmission began, before send_time is added to it.
    Instant at;
    std::uint8_t attempt = 0;
    Octets apdu;
};

// The adapter on an io_context only the test runs. The clock starts a day
// ahead of the steady clock, so the adapter's own timer never fires by
// itself: time passes when the test says so.
struct Adapter {
    // The adapter asks for the time through the lambda at each use, so a change to the clock
    // member is seen at once. The lambda holds this, so an Adapter must stay where it was
    // constructed.
    explicit Adapter(std::uint64_t apdu_timeout_ms = 3000)
        : transactions(NotificationTransactions::create(
              io.get_executor(), NotificationOptions{.apdu_timeout_ms = apdu_timeout_ms, .now = [this] {
                                                         return clock;
                                                     }})) {}
    ~Adapter() {
        // Closing ends what is outstanding, and the poll then runs the handlers this leaves queued
        // while the members they refer to still exist.
        transactions->close();
        io.poll();
    }

    // Starts a notification whose transmissions take `send_time` each and
    // end as `result` says (Sent by default); its invoke identifier, which
    // it must have at once.
    std::uint8_t start(ConfirmedServiceChoice service = cov, bool is_cov = true,
                       std::function<Result<NotificationAttemptOutcome>(std::uint8_t)> result = {},
                       CanonicalPeer peer = canonical_direct_peer(subscriber_mac)) {
        auto started = try_start(service, is_cov, std::move(result), std::move(peer));
        EXPECT_TRUE(started && *started) << (started ? "waits" : started.error().message());
        // The expectation above does not stop the test, so a notification that failed or has to
        // wait gives 0 here and is not dereferenced.
        return started && *started ? **started : 0;
    }

    // The same, where it may wait for its identifier: `told` gets it.
    Result<std::optional<std::uint8_t>> try_start(
        ConfirmedServiceChoice service, bool is_cov,
        std::function<Result<NotificationAttemptOutcome>(std::uint8_t)> result = {},
        CanonicalPeer peer = canonical_direct_peer(subscriber_mac), std::optional<std::uint8_t>* told = nullptr) {
        // The result has two layers: an error means the notification was refused, and an empty
        // optional that it waits for an identifier. The cov flag, and not the service choice,
        // decides whether it counts towards cov_in_flight.
        auto started = transactions->start(ConfirmedNotification{
            .peer = std::move(peer),
            .service_choice = service,
            .service_request = Bytes::copy_from(Octets{0x09, 0x01}),
            .transmit = [this, result = std::move(result)](
                            std::span<const std::uint8_t> apdu,
                            std::uint8_t attempt) -> boost::asio::awaitable<Result<NotificationAttemptOutcome>> {
                // The attempt is recorded before the clock moves, so its time is the start of the
                // transmission. The octets are copied because the span need not outlive the call.
                attempts.push_back({clock, attempt, Octets(apdu.begin(), apdu.end())});
                // Moving the clock inside the transmission makes it last send_time as the adapter
                // sees it, without any real waiting.
                clock += send_time;
                co_return result ? result(attempt) : NotificationAttemptOutcome::Sent;
            },
            .texts = service == event ? event_notification_texts : cov_notification_texts,
            .cov = is_cov,
            .on_started = [told](std::uint8_t id) {
                if (told != nullptr) *told = id;
            },
        });
        // Nothing runs on the io_context by itself. Without this poll the transmission would not
        // have taken place when the caller looks at attempts.
        io.poll();
        return started;
    }

    // Moves the clock and fires what is due.
    void advance(std::chrono::milliseconds by) {
        clock += by;
        // The order matters: the clock moves, what is due is found, and the poll then carries out
        // the transmissions. Deadlines are looked at once per call, so tests that want several
        // retransmissions take several steps.
        transactions->on_deadline();
        io.poll();
    }

    bool answer(const Apdu& apdu, const Octets& from = subscriber_mac,
                const std::optional<NpduAddress>& routed = std::nullopt) {
        // Returns whether a notification took the PDU as its answer. The poll comes afterwards so
        // that a waiting notification given the freed identifier is also sent before the caller
        // checks.
        const bool admitted = transactions->admit_terminal(from, routed, apdu);
        io.poll();
        return admitted;
    }

    // The order of these members counts. They are initialised from top to bottom, so io and clock
    // exist before transactions is created with them, and transactions is the first to be
    // destroyed.
    boost::asio::io_context io;
    Instant clock = TransactionClock::now() + 24h;
    std::chrono::milliseconds send_time = 0ms;
    std::vector<Attempt> attempts;
    std::shared_ptr<NotificationTransactions> transactions;
};

TEST(NotificationAdapter, SilentPeerGetsFourIdenticalTransmissionsEachWaitedInFullFromItsEnd) {
    test::RecordingSink log;
    Adapter a;
    // Each transmission takes 400 ms and is then waited for in full, so they begin 3400 ms apart:
    // at 0, 3400, 6800 and 10200 ms. A wait counted from the start would expire 400 ms early and
    // fail the check at 2999 ms.
    a.send_time = 400ms;
    const std::uint8_t id = a.start();
    for (std::uint8_t attempt = 0; attempt <= 3; ++attempt) {
        SCOPED_TRACE(int(attempt));
        ASSERT_EQ(a.attempts.size(), attempt + 1u);
        EXPECT_EQ(a.attempts.back().attempt, attempt);
        EXPECT_EQ(a.attempts.back().apdu, a.attempts.front().apdu);
        // The full wait counts from the end of the transmission.
        a.advance(2999ms);
        EXPECT_EQ(a.attempts.size(), attempt + 1u) << "retransmitted before the reply timeout";
        // On the first three rounds this last millisecond brings the next transmission; on the
        // fourth it ends the notification, as the three retries are used up.
        a.advance(1ms);
    }
    const Octets& first = a.attempts.front().apdu;
    // An unsegmented request with the device's own identifier, refusing
    // segmented answers.
    EXPECT_EQ((Octets(first.begin(), first.begin() + 4)), (Octets{0x00, 0x05, id, cov.value}));
    EXPECT_EQ(a.attempts.size(), 4u) << "no fifth transmission";
    const auto failed = log.with_message("COV notification failed after 3 retries");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].field("invoke_id"), std::to_string(id));
    // One record is written per transmission, and one for the failure as a whole.
    EXPECT_EQ(log.count("Confirmed COV notification sent"), 4u);
    EXPECT_EQ(a.transactions->cov_in_flight(), 0u);
    EXPECT_EQ(a.transactions->leased(), 0u);
}

TEST(NotificationAdapter, FailedAndWithheldTransmissionsAreWaitedForAndRetriedAlike) {
    test::RecordingSink log;
    Adapter a(50);
    // Attempts 0 and 2 fail to start, and 1 and 3 are withheld, so nothing is sent at any time and
    // both outcomes occur twice.
    a.start(event, false, [](std::uint8_t attempt) -> Result<NotificationAttemptOutcome> {
        if (attempt % 2 == 0) return fail(test::not_started());
        return NotificationAttemptOutcome::Withheld;
    });
    for (int i = 0; i < 4; ++i) {
        a.advance(49ms);
        a.advance(1ms);
    }
    ASSERT_EQ(a.attempts.size(), 4u);
    // A gap of exactly 50 ms shows that a failed transmission is neither retried at once nor
    // waited for longer than one that was sent.
    for (std::size_t i = 1; i < a.attempts.size(); ++i) EXPECT_EQ(a.attempts[i].at - a.attempts[i - 1].at, 50ms);
    const auto failed = log.with_message("Confirmed EventNotification send failed");
    // The two failures are those of attempts 0 and 2, so the second record names attempt 2. The
    // withheld attempts are not logged as failures.
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_EQ(failed[1].field("attempt"), "2");
    EXPECT_EQ(log.count("Confirmed EventNotification sent"), 0u);
    EXPECT_EQ(log.count("EventNotification failed after 3 retries"), 1u);
    EXPECT_EQ(a.transactions->leased(), 0u);
}

TEST(NotificationAdapter, ATimeoutBeyondTheClocksRangeNeverExpires) {
    // This many milliseconds cannot be added to a time point. Were the sum to wrap round, the
    // deadline would lie in the past and the notification would be retransmitted at the first
    // step.
    Adapter a(std::numeric_limits<std::uint64_t>::max());
    a.start();
    // A hundred years is about 3.15e18 ns, which still fits in a signed 64-bit count of
    // nanoseconds, whose limit is about 9.22e18, so the test's own clock does not overflow.
    a.advance(24h * 365 * 100);
    EXPECT_EQ(a.attempts.size(), 1u);
    EXPECT_EQ(a.transactions->pending(), 1u);
}

TEST(NotificationAdapter, OnlyTheAnswerOfItsOwnLeaseEndsANotification) {
    const NpduAddress routed{7, SmallOctets{0x0a, 0x0b}};
    const auto routed_peer = canonical_routed_peer(7, routed.mac);
    const auto direct = canonical_direct_peer(subscriber_mac);
    const auto simple_ack = [](ConfirmedServiceChoice service) {
        // The service is captured by value because the returned function is called after
        // simple_ack has returned.
        return [service](std::uint8_t id) { return Apdu(SimpleAck{id, service}); };
    };
    struct Case {
        const char* name;
        CanonicalPeer peer;
        Octets from_mac;
        std::optional<NpduAddress> from_routed;
        std::function<Apdu(std::uint8_t id)> pdu;
        // It serves both as the message to look for and as the switch between an answer that ends
        // the notification and one that must not.
        const char* outcome;  // null: still waiting
    };
    // An answer has to match in peer, invoke identifier, service and kind of PDU. For a routed
    // peer the network and address in the NPDU count, while 0x09 is merely the MAC it arrived
    // from. The last case has the routed peer's own octets as a direct MAC, and that is a
    // different peer.
    const std::vector<Case> cases = {
        {"SimpleAck", direct, subscriber_mac, std::nullopt, simple_ack(cov), "COV notification acknowledged"},
        {"SimpleAck of another service", direct, subscriber_mac, std::nullopt, simple_ack(event), nullptr},
        {"Error", direct, subscriber_mac, std::nullopt,
         [](std::uint8_t id) { return Apdu(ErrorPdu{id, cov, ErrorClass::PROPERTY, ErrorCode::OTHER, {}}); },
         "COV notification rejected by subscriber"},
        {"Reject", direct, subscriber_mac, std::nullopt,
         [](std::uint8_t id) { return Apdu(Reject{id, RejectReason::UNRECOGNIZED_SERVICE}); },
         "COV notification rejected by subscriber"},
        // The recipient aborts as the server of the notification.
        {"Abort", direct, subscriber_mac, std::nullopt,
         [](std::uint8_t id) { return Apdu(Abort{true, id, AbortReason::SEGMENTATION_NOT_SUPPORTED}); },
         "COV notification rejected by subscriber"},
        {"Abort of a client", direct, subscriber_mac, std::nullopt,
         [](std::uint8_t id) { return Apdu(Abort{false, id, AbortReason::SEGMENTATION_NOT_SUPPORTED}); }, nullptr},
        {"ComplexAck", direct, subscriber_mac, std::nullopt,
         [](std::uint8_t id) {
             // The notification services are acknowledged by a SimpleAck, so a ComplexAck does not
             // end one even with the right identifier and service.
             ComplexAck ack;
             ack.invoke_id = id;
             ack.service_choice = cov;
             return Apdu(ack);
         },
         nullptr},
        {"SegmentAck", direct, subscriber_mac, std::nullopt,
         [](std::uint8_t id) { return Apdu(SegmentAck{false, true, id, 0, 1}); }, nullptr},
        {"another MAC", direct, Octets{0x03}, std::nullopt, simple_ack(cov), nullptr},
        {"routed from the subscriber", routed_peer, Octets{0x09}, routed, simple_ack(cov),
         "COV notification acknowledged"},
        {"routed from another network", routed_peer, Octets{0x09}, NpduAddress{8, routed.mac}, simple_ack(cov),
         nullptr},
        {"direct where routed is leased", routed_peer, Octets{0x0a, 0x0b}, std::nullopt, simple_ack(cov), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::RecordingSink log;
        Adapter a;
        const std::uint8_t id = a.start(cov, true, {}, c.peer);
        // The return value must agree with the outcome, since it tells the receive path whether
        // the PDU was taken.
        EXPECT_EQ(a.answer(c.pdu(id), c.from_mac, c.from_routed), c.outcome != nullptr);
        if (c.outcome) {
            EXPECT_EQ(log.count(c.outcome), 1u);
        }
        // An answer frees the identifier and the permit at once and stops
        // the retransmissions; anything else leaves the notification waiting.
        EXPECT_EQ(a.transactions->leased(), c.outcome ? 0u : 1u);
        // The permit is checked beside the lease because they are counted separately: losing one
        // on some path would lower the cap on COV notifications for good.
        EXPECT_EQ(a.transactions->cov_in_flight(), c.outcome ? 0u : 1u);
        a.advance(3s);
        // After a full time-out an ended notification still has its one transmission, and one that
        // is waiting has been sent again.
        EXPECT_EQ(a.attempts.size(), c.outcome ? 1u : 2u);
    }
}

TEST(NotificationAdapter, AnAnswerToAnyTransmissionCountsOnceAndLateReportsAreHarmless) {
    test::RecordingSink log;
    Adapter a;
    const std::uint8_t id = a.start();
    a.advance(3s);
    ASSERT_EQ(a.attempts.size(), 2u);
    EXPECT_EQ(a.attempts[1].apdu[2], id) << "the retransmission keeps the identifier";
    // The answer comes after the second transmission and carries the identifier both share, so it
    // does not matter which of the two it answers.
    EXPECT_TRUE(a.answer(SimpleAck{id, cov}));
    EXPECT_FALSE(a.answer(SimpleAck{id, cov})) << "a copy finds nothing";
    EXPECT_EQ(log.count("COV notification acknowledged"), 1u);

    // Answered while its transmission is under way: the end of the
    // transmission arms nothing.
    a.transactions->start(ConfirmedNotification{
        .peer = canonical_direct_peer(subscriber_mac),
        .service_choice = cov,
        .transmit = [&a](std::span<const std::uint8_t> apdu,
                         std::uint8_t) -> boost::asio::awaitable<Result<NotificationAttemptOutcome>> {
            // The answer is handed to the adapter directly, because a.answer would poll the
            // io_context from within a handler it is running. apdu[2] is the invoke identifier,
            // which start has not yet returned at this point.
            EXPECT_TRUE(a.transactions->admit_terminal(subscriber_mac, std::nullopt, SimpleAck{apdu[2], cov}));
            co_return NotificationAttemptOutcome::Sent;
        },
    });
    // This notification bypasses Adapter::start, so the poll that runs its transmission has to be
    // made here.
    a.io.poll();
    EXPECT_EQ(log.count("COV notification acknowledged"), 2u);
    EXPECT_EQ(a.transactions->pending(), 0u);
    a.advance(1h);
    // The two attempts are those of the first notification; the transmit function above records
    // none. An hour later neither the answer nor the end of the transmission has set off another.
    EXPECT_EQ(a.attempts.size(), 2u);
}

TEST(NotificationAdapter, CloseEndsOutstandingNotificationsWithoutAnOutcomeAndRefusesNewOnes) {
    test::RecordingSink log;
    Adapter a;
    const std::uint8_t id = a.start();
    // The second notification goes to another peer and does not count as COV, so closing has to
    // release leases of both kinds.
    a.start(event, false, {}, canonical_direct_peer(Octets{0x03}));
    a.transactions->close();
    // Closing a second time must do nothing more.
    a.transactions->close();
    EXPECT_TRUE(a.transactions->is_closed());
    EXPECT_EQ(a.transactions->leased(), 0u);
    EXPECT_EQ(a.transactions->cov_in_flight(), 0u);
    EXPECT_FALSE(a.answer(SimpleAck{id, cov}));
    // The deadlines of both notifications have long passed, yet on_deadline finds nothing to send
    // after close.
    a.advance(1h);
    EXPECT_EQ(a.attempts.size(), 2u) << "no retransmission after close";
    // The peer is all that is filled in: the refusal has to come before the empty transmit
    // function would be called.
    auto refused = a.transactions->start(ConfirmedNotification{.peer = canonical_direct_peer(subscriber_mac)});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Error::encoding("notification transactions are closed"));
    EXPECT_EQ(a.transactions->leased(), 0u);
    // Close is not an answer and not a time-out, so none of these may be logged for the two it
    // ended.
    for (const char* outcome : {"COV notification acknowledged", "COV notification failed after 3 retries",
                                "EventNotification failed after 3 retries"}) {
        EXPECT_EQ(log.count(outcome), 0u) << outcome;
    }
}

TEST(NotificationAdapter, TheCapCountsCovNotificationsAndOneFindingEveryIdentifierLeasedWaits) {
    Adapter a;
    std::vector<std::uint8_t> ids;
    // The permits come to 255, as the 256 leases checked below are these and one event
    // notification. The cap therefore leaves one of the peer's identifiers free when COV
    // notifications have used up theirs.
    for (std::size_t i = 0; i < cov_notification_permits; ++i) {
        ASSERT_FALSE(a.transactions->cov_limit_reached()) << i;
        ids.push_back(a.start());
    }
    EXPECT_TRUE(a.transactions->cov_limit_reached());
    // An event notification goes out although the COV limit is reached, because its cov flag is
    // false.
    a.start(event, false);
    EXPECT_EQ(a.transactions->leased(), 256u);
    std::optional<std::uint8_t> told;
    // This is the 257th to one peer, whose invoke identifiers are a single octet. It is accepted
    // and queued; told stays empty until an identifier is found for it.
    auto waits = a.try_start(event, false, {}, canonical_direct_peer(subscriber_mac), &told);
    ASSERT_TRUE(waits);
    EXPECT_FALSE(*waits) << "every identifier is leased";
    EXPECT_EQ(a.transactions->waiting(), 1u);
    EXPECT_EQ(a.attempts.size(), 256u);

    // An answer frees both the identifier and the place under the cap; the
    // waiting notification takes the identifier and goes.
    EXPECT_TRUE(a.answer(SimpleAck{ids.back(), cov}));
    EXPECT_FALSE(a.transactions->cov_limit_reached());
    // The freed identifier is the one place open, so the waiting notification must get exactly
    // that one, and the number leased returns to 256.
    EXPECT_EQ(told, ids.back());
    EXPECT_EQ(a.transactions->waiting(), 0u);
    EXPECT_EQ(a.transactions->leased(), 256u);
    ASSERT_EQ(a.attempts.size(), 257u);
    EXPECT_EQ(a.attempts.back().apdu[2], ids.back());
}

TEST(NotificationAdapter, OneThatFindsNoIdentifierWithinItsTimeOutEndsGivenUpUnsent) {
    // Every identifier outstanding for 12 s, then held for 3 s more, as no
    // answer came: one that waits from the first second gives up at 13 s.
    test::RecordingSink log;
    Adapter a;
    // These take every identifier of the peer at 0 s, so the notification started at 1 s has
    // nothing to take.
    for (std::size_t i = 0; i < OutboundTransactionCoordinator::slot_count; ++i) a.start(event, false);
    a.advance(1s);
    std::optional<NotificationEnd> ended;
    bool told = false;
    auto waits = a.transactions->start(ConfirmedNotification{
        .peer = canonical_direct_peer(subscriber_mac),
        .service_choice = cov,
        .cov = true,
        .on_end = [&ended](NotificationEnd end) { ended = end; },
        .on_started = [&told](std::uint8_t) { told = true; },
    });
    ASSERT_TRUE(waits);
    ASSERT_FALSE(*waits);
    // The steps end at 4, 7 and 10 s, and each brings one retransmission. With the first
    // transmission at 0 s that makes four for every notification holding an identifier. Their last
    // wait runs until 13 s, so none is freed earlier.
    for (int i = 0; i < 3; ++i) a.advance(3s);
    // The clock now stands at 12.999 s. The waiting notification began at 1 s and may wait for
    // four time-outs of 3 s, which is until 13 s.
    a.advance(2999ms);
    EXPECT_FALSE(ended) << "waited less than its time-out";
    // A waiting COV notification already counts as in flight, so that a queue for one peer cannot
    // go round the cap.
    EXPECT_EQ(a.transactions->cov_in_flight(), 1u);
    a.advance(1ms);
    EXPECT_EQ(ended, NotificationEnd::GivenUp);
    // It was given no identifier, so on_started must not have been called, although on_end was.
    EXPECT_FALSE(told);
    EXPECT_EQ(a.transactions->waiting(), 0u);
    EXPECT_EQ(a.transactions->cov_in_flight(), 0u);
    EXPECT_EQ(log.count("Confirmed notification given up unsent"), 1u);
    // Four transmissions for each identifier account for all that was sent.
    EXPECT_EQ(a.attempts.size(), 4 * OutboundTransactionCoordinator::slot_count) << "nothing of it sent";
}

TEST(NotificationAdapter, AnIdentifierIsHeldFromTheDestinationOnlyWhileALateAnswerCouldComeForIt) {
    // A notification ends one way or another; then the destination's other
    // 255 identifiers are taken, and one more notification comes. It gets
    // the first one's identifier at once, or waits until an APDU time-out
    // after the first ended.
    struct Case {
        const char* name;
        std::function<void(Adapter&, std::uint8_t id)> end;
        // Whether the identifier stays out of use for one APDU time-out after the end. An answer
        // to an earlier transmission may still arrive then, and if the identifier were in use
        // again it would be taken for the answer to the new notification.
        bool held;
    };
    const auto answer = [](Adapter& a, std::uint8_t id) { EXPECT_TRUE(a.answer(SimpleAck{id, cov})); };
    const std::vector<Case> cases = {
        {"answered at once", answer, false},
        {"answered after a retransmission",
         [&](Adapter& a, std::uint8_t id) {
             a.advance(3s);
             answer(a, id);
         },
         true},
        {"given up",
         [](Adapter& a, std::uint8_t) {
             // Three of the steps bring retransmissions, and the fourth ends the notification.
             for (int i = 0; i < 4; ++i) a.advance(3s);
         },
         true},
        {"answered at once, and then once more",
         [&](Adapter& a, std::uint8_t id) {
             answer(a, id);
             // The copy finds nothing, and shows a destination answering
             // twice.
             EXPECT_FALSE(a.answer(SimpleAck{id, cov}));
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Adapter a;
        const std::uint8_t first = a.start();
        c.end(a, first);
        ASSERT_EQ(a.transactions->pending(), 0u);
        // An identifier that is held back does not count as leased, so this is 0 in all the cases,
        // held or not.
        ASSERT_EQ(a.transactions->leased(), 0u);
        // The others, all outstanding.
        std::vector<std::uint8_t> others;
        while (others.size() < 255) others.push_back(a.start(event, false));
        // With 255 others leased and the first not among them, the first is the sole identifier
        // the next notification could get.
        EXPECT_EQ(std::ranges::count(others, first), 0);
        std::optional<std::uint8_t> told;
        auto next = a.try_start(cov, true, {}, canonical_direct_peer(subscriber_mac), &told);
        ASSERT_TRUE(next);
        if (!c.held) {
            // Nothing follows the first transmission here that could be answered late, so the
            // identifier can be used again at once.
            EXPECT_EQ(*next, first);
            EXPECT_EQ(told, first);
            continue;
        }
        EXPECT_FALSE(*next);
        EXPECT_FALSE(told);
        // A late answer to the first one now finds no notification under
        // its identifier.
        EXPECT_FALSE(a.answer(SimpleAck{first, cov}));
        // The clock has not moved since the first notification ended, so the two steps together
        // make exactly one time-out of 3 s after that end. The 255 others are retransmitted then
        // but keep their identifiers.
        a.advance(2999ms);
        EXPECT_FALSE(told);
        a.advance(1ms);
        EXPECT_EQ(told, first) << "free an APDU time-out after the first ended";
        EXPECT_EQ(a.attempts.back().apdu[2], first);
        EXPECT_EQ(a.transactions->waiting(), 0u);
    }
}

TEST(NotificationAdapter, ADestinationSeenAnsweringTwiceDoesNotHoldAnother) {
    Adapter a;
    const std::uint8_t earlier = a.start();
    EXPECT_TRUE(a.answer(SimpleAck{earlier, cov}));
    // The second answer marks this destination as one that may answer twice, which holds back its
    // identifiers from then on.
    EXPECT_FALSE(a.answer(SimpleAck{earlier, cov}));
    // Another destination goes round its identifiers as ever: 300
    // notifications answered at once never wait.
    const CanonicalPeer other = canonical_direct_peer(Octets{0x03});
    // 300 is more than the 256 identifiers, so some have to be used again, and the clock stands
    // still throughout. If the other peer's mark applied here, identifiers would stay held and
    // start() would find none at once.
    for (int i = 0; i < 300; ++i) {
        const std::uint8_t id = a.start(cov, true, {}, other);
        ASSERT_TRUE(a.answer(SimpleAck{id, cov}, Octets{0x03})) << i;
    }
    EXPECT_EQ(a.transactions->waiting(), 0u);
}

// --- Over the loopback pair --------------------------------------------------

struct LoopbackFixture : server_test::ServerFixture {
    // The configuration is built by a lambda called on the spot, because the base class needs it
    // before the constructor's body runs.
    explicit LoopbackFixture(std::uint64_t apdu_timeout_ms)
        : ServerFixture([&] {
              ServerConfig config;
              config.apdu_timeout_ms = apdu_timeout_ms;
              return config;
          }()) {}

    ServerState& state() { return *server->state(); }

    // The transactions belong to the running server, so they are started from a coroutine that
    // notify() runs on its executor and not from the test's thread.
    boost::asio::awaitable<std::uint8_t> start_on_strand() {
        // A copy is taken so that the transmit function, which also runs for later
        // retransmissions, holds what it needs after this coroutine has ended.
        auto network = state().network;
        auto started = state().notification_transactions->start(ConfirmedNotification{
            .peer = canonical_direct_peer(subscriber_mac),
            .service_choice = cov,
            .service_request = Bytes::copy_from(Octets{0x09, 0x01}),
            .transmit = [network](std::span<const std::uint8_t> octets,
                                  std::uint8_t) -> boost::asio::awaitable<Result<NotificationAttemptOutcome>> {
                auto sent = co_await network->send_apdu(subscriber_mac, octets, true, 0);
                // A failed send is reported as an error and not as Sent, so it is logged as a
                // failure and retried after the usual wait.
                if (!sent) co_return fail(sent.error());
                co_return NotificationAttemptOutcome::Sent;
            },
            .texts = cov_notification_texts,
            .cov = true,
        });
        EXPECT_TRUE(started && *started);
        co_return started && *started ? **started : 0;
    }

    // Starts one ConfirmedCOVNotification to the peer; its invoke identifier.
    std::uint8_t notify() { return server_test::on_server(state(), start_on_strand()); }

    bool permits_back() {
        // The permit is given back on the server's side after the outcome is logged or the answer
        // taken, so the count is polled for and not read once.
        return test::eventually([&] { return server_test::cov_notifications_in_flight(state()) == 0; });
    }

    // The next notification the peer receives: NPDU with expecting-reply set.
    std::optional<Octets> next_notification(std::chrono::milliseconds limit = 5s) {
        auto npdu = next_npdu(limit);
        if (!npdu) return std::nullopt;
        EXPECT_EQ((Octets{(*npdu)[0], (*npdu)[1]}), (Octets{0x01, 0x04}));
        // The NPDU header is the two octets checked above, version 1 and a control octet with no
        // addresses, so the APDU starts at the third.
        return Octets(npdu->begin() + 2, npdu->end());
    }

    test::RecordingSink log;
};

TEST(LoopbackNotification, SilentPeerReceivesFourTransmissionsOnTheServersOwnTimer) {
    // Here the real timer runs. The transmissions fall at about 0, 150, 300 and 450 ms, and the
    // failure follows at about 600 ms.
    LoopbackFixture f(150);
    const std::uint8_t id = f.notify();
    for (int i = 0; i < 4; ++i) {
        auto apdu = f.next_notification();
        ASSERT_TRUE(apdu) << "transmission " << i;
        EXPECT_EQ((*apdu)[2], id);
    }
    ASSERT_TRUE(f.log.wait_for("COV notification failed after 3 retries"));
    // 300 ms is twice the time-out, long enough for another transmission to arrive if there were
    // one.
    EXPECT_FALSE(f.next_notification(300ms)) << "no fifth transmission";
    EXPECT_TRUE(f.permits_back());
    EXPECT_EQ(f.state().notification_transactions->leased(), 0u);
}

TEST(LoopbackNotification, AnswersThroughTheReceivePathEndTheNotification) {
    struct Case {
        const char* name;
        std::function<Octets(std::uint8_t id)> answer;
        const char* outcome;
    };
    // The answers are given as octets so that they pass through the server's decoder. 0x71 is an
    // Abort with the server bit set, which the adapter requires of a recipient.
    const std::vector<Case> cases = {
        {"SimpleAck", [](std::uint8_t id) { return Octets{0x20, id, cov.value}; }, "COV notification acknowledged"},
        {"Error", [](std::uint8_t id) { return Octets{0x50, id, cov.value, 0x91, 0x05, 0x91, 0x00}; },
         "COV notification rejected by subscriber"},
        {"Reject", [](std::uint8_t id) { return Octets{0x60, id, 0x09}; }, "COV notification rejected by subscriber"},
        {"Abort", [](std::uint8_t id) { return Octets{0x71, id, 0x04}; }, "COV notification rejected by subscriber"},
    };
    for (const Case& c : cases) {
        // The time-out of 2 s leaves room to answer the first transmission before a second is due.
        // A new fixture for each case keeps the log and the counts apart.
        LoopbackFixture f(2000);
        const std::uint8_t id = f.notify();
        ASSERT_TRUE(f.next_notification()) << c.name;
        f.send(c.answer(id));
        ASSERT_TRUE(f.log.wait_for(c.outcome)) << c.name;
        EXPECT_TRUE(f.permits_back()) << c.name;
        EXPECT_EQ(f.state().notification_transactions->leased(), 0u) << c.name;
    }
}

TEST(LoopbackNotification, StopEndsOutstandingNotificationsWithoutAnOutcome) {
    // With a time-out of 5 s neither notification should be retransmitted or fail before the
    // server is stopped.
    LoopbackFixture f(5000);
    f.notify();
    f.notify();
    // Receiving both first makes sure that they are under way, each waiting for its answer, when
    // the server stops.
    ASSERT_TRUE(f.next_notification());
    ASSERT_TRUE(f.next_notification());
    server_test::stop(*f.server);
    EXPECT_EQ(f.state().notification_transactions->leased(), 0u);
    EXPECT_TRUE(f.state().notification_transactions->is_closed());
    // Stopping releases the leases in silence: it must not be logged as an answer, a refusal or a
    // failure of the subscriber.
    for (const char* outcome : {"COV notification acknowledged", "COV notification rejected by subscriber",
                                "COV notification failed after 3 retries"}) {
        EXPECT_EQ(f.log.count(outcome), 0u) << outcome;
    }
}

}  // namespace
}  // namespace bacnet::notification_transactions_test
