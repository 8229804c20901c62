// The device's confirmed notifications: the retry rule with injected time,
// the adapter's matching of answers without sockets, and the worker over the
// loopback pair, answered through the server's receive path.
#include "bacnet/server/notification_transactions.hpp"

#include "server_test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace bacnet {
namespace {

using namespace std::chrono_literals;
using server_test::Octets;
using Clock = std::chrono::steady_clock;
using R = NotificationRetry;

constexpr std::uint8_t cov = ConfirmedServiceChoice::CONFIRMED_COV_NOTIFICATION.value;
constexpr std::uint8_t event = ConfirmedServiceChoice::CONFIRMED_EVENT_NOTIFICATION.value;

const Octets subscriber_mac{0x02};

// --- The retry rule ---------------------------------------------------------

TEST(NotificationRetry, SilentPeerGetsFourTransmissionsEachWaitedInFull) {
    R retry(3000, notification_retries);
    const Clock::time_point t0{};
    R::Step step = retry.start();
    for (std::uint8_t attempt = 0; attempt <= 3; ++attempt) {
        ASSERT_EQ(step, R::Step(R::Transmit{attempt}));
        // The wait starts when the transmission ends, however long it took.
        const auto sent_at = t0 + attempt * 3100ms;
        ASSERT_EQ(retry.transmitted(true, sent_at), R::Step(R::AwaitReply{sent_at + 3000ms}));
        step = retry.timed_out();
        if (attempt < 3) {
            ASSERT_EQ(step, R::Step(R::Rearm{}));
            step = retry.rearmed(true);
        }
    }
    EXPECT_EQ(step, R::Step(R::Finish{R::Outcome::Failed, R::Ending::Release}));
}

TEST(NotificationRetry, EndingsByEvent) {
    struct Case {
        const char* name;
        std::uint8_t attempts_before;  // transmissions already timed out and rearmed
        bool last_sent;
        std::function<R::Step(R&)> event;
        R::Step want;
    };
    const std::vector<Case> cases = {
        {"acknowledged", 0, true, [](R& r) { return r.answered(CovAckResult::Acknowledged); },
         R::Finish{R::Outcome::Acknowledged, R::Ending::Cancel}},
        {"rejected on a retry", 2, true, [](R& r) { return r.answered(CovAckResult::Rejected); },
         R::Finish{R::Outcome::Rejected, R::Ending::Cancel}},
        {"closed with retries left", 1, true, [](R& r) { return r.channel_closed(); }, R::Rearm{}},
        {"closed after the last", 3, true, [](R& r) { return r.channel_closed(); },
         R::Finish{R::Outcome::Ended, R::Ending::Cancel}},
        {"last send failed", 3, false, [](R& r) { return r.timed_out(); },
         R::Finish{R::Outcome::Failed, R::Ending::Cancel}},
        {"earlier send failed, last sent", 3, true, [](R& r) { return r.timed_out(); },
         R::Finish{R::Outcome::Failed, R::Ending::Release}},
        {"failed send still retried", 0, false, [](R& r) { return r.timed_out(); }, R::Rearm{}},
    };
    for (const Case& c : cases) {
        R retry(100, notification_retries);
        for (std::uint8_t i = 0; i < c.attempts_before; ++i) {
            (void)retry.transmitted(false, Clock::time_point{});
            ASSERT_EQ(retry.timed_out(), R::Step(R::Rearm{})) << c.name;
            ASSERT_EQ(retry.rearmed(true), R::Step(R::Transmit{static_cast<std::uint8_t>(i + 1)})) << c.name;
        }
        (void)retry.transmitted(c.last_sent, Clock::time_point{});
        EXPECT_EQ(c.event(retry), c.want) << c.name;
    }
}

TEST(NotificationRetry, RefusedRearmEndsSilentlyAndHugeTimeoutNeverExpires) {
    R retry(100, notification_retries);
    (void)retry.transmitted(true, Clock::now());
    ASSERT_EQ(retry.timed_out(), R::Step(R::Rearm{}));
    EXPECT_EQ(retry.rearmed(false), R::Step(R::Finish{R::Outcome::Ended, R::Ending::Cancel}));

    R forever(std::numeric_limits<std::uint64_t>::max(), notification_retries);
    EXPECT_EQ(forever.transmitted(true, Clock::now()), R::Step(R::AwaitReply{Clock::time_point::max()}));
}

// --- The adapter ------------------------------------------------------------

struct Reserved {
    NotificationOperation operation;
    NotificationReplyReceiver reply;
};

Reserved reserve(NotificationTransactions& t, const CanonicalPeer& peer, std::uint8_t service = cov) {
    auto r = t.reserve(peer, service);
    EXPECT_TRUE(r) << (r ? "" : std::string(r.error().message()));
    return Reserved{std::move(r.value().first), std::move(r.value().second)};
}

// The answer that went down the channel, or nothing while none has.
std::optional<CovAckResult> answer(const NotificationReplyReceiver& reply) { return reply.try_receive(); }

TEST(NotificationTransactions, MatchesOnlyTheAnswerOfItsOwnLease) {
    const NpduAddress routed{7, SmallOctets{0x0a, 0x0b}};
    const auto routed_peer = canonical_routed_peer(7, routed.mac);
    struct Case {
        const char* name;
        CanonicalPeer peer;
        Octets from_mac;
        std::optional<NpduAddress> from_routed;
        std::function<Apdu(std::uint8_t id)> pdu;
        std::optional<CovAckResult> want;
    };
    const auto simple_ack = [](std::uint8_t service) {
        return [service](std::uint8_t id) { return Apdu(SimpleAck{id, service}); };
    };
    const auto direct = canonical_direct_peer(subscriber_mac);
    const std::vector<Case> cases = {
        {"SimpleAck", direct, subscriber_mac, std::nullopt, simple_ack(cov), CovAckResult::Acknowledged},
        {"SimpleAck of another service", direct, subscriber_mac, std::nullopt, simple_ack(event), std::nullopt},
        {"Error", direct, subscriber_mac, std::nullopt,
         [](std::uint8_t id) { return Apdu(ErrorPdu{id, cov, 2, 0, {}}); }, CovAckResult::Rejected},
        {"Reject", direct, subscriber_mac, std::nullopt, [](std::uint8_t id) { return Apdu(Reject{id, 9}); },
         CovAckResult::Rejected},
        // The recipient aborts as the server of the notification.
        {"Abort", direct, subscriber_mac, std::nullopt, [](std::uint8_t id) { return Apdu(Abort{true, id, 4}); },
         CovAckResult::Rejected},
        {"ComplexAck", direct, subscriber_mac, std::nullopt,
         [](std::uint8_t id) {
             ComplexAck ack;
             ack.invoke_id = id;
             ack.service_choice = cov;
             return Apdu(ack);
         },
         std::nullopt},
        {"SegmentAck", direct, subscriber_mac, std::nullopt,
         [](std::uint8_t id) { return Apdu(SegmentAck{false, true, id, 0, 1}); }, std::nullopt},
        {"another MAC", direct, Octets{0x03}, std::nullopt, simple_ack(cov), std::nullopt},
        {"routed from the subscriber", routed_peer, Octets{0x09}, routed, simple_ack(cov),
         CovAckResult::Acknowledged},
        {"routed from another network", routed_peer, Octets{0x09}, NpduAddress{8, routed.mac}, simple_ack(cov),
         std::nullopt},
        {"direct where routed is leased", routed_peer, Octets{0x0a, 0x0b}, std::nullopt, simple_ack(cov),
         std::nullopt},
    };
    for (const Case& c : cases) {
        auto t = NotificationTransactions::create();
        auto [operation, reply] = reserve(*t, c.peer);
        const bool admitted = t->admit_terminal(c.from_mac, c.from_routed, c.pdu(operation.invoke_id()));
        EXPECT_EQ(admitted, c.want.has_value()) << c.name;
        EXPECT_EQ(answer(reply), c.want) << c.name;
        // An answer frees the identifier at once; anything else leaves the
        // notification waiting.
        EXPECT_EQ(t->leased(), c.want ? 0u : 1u) << c.name;
        EXPECT_EQ(reply.is_closed(), c.want.has_value()) << c.name;
    }
}

TEST(NotificationTransactions, RetransmissionKeepsTheLeaseAndASecondAnswerIsRefused) {
    auto t = NotificationTransactions::create();
    auto [operation, first] = reserve(*t, canonical_direct_peer(subscriber_mac));
    const std::uint8_t id = operation.invoke_id();

    auto second = operation.rearm();
    ASSERT_TRUE(second);
    EXPECT_TRUE(first.is_closed()) << "the first wait's channel goes with the rearm";
    EXPECT_EQ(operation.invoke_id(), id);
    EXPECT_EQ(t->leased(), 1u);

    // An answer to the first transmission completes the current wait.
    EXPECT_TRUE(t->admit_terminal(subscriber_mac, std::nullopt, SimpleAck{id, cov}));
    EXPECT_EQ(answer(*second), CovAckResult::Acknowledged);
    EXPECT_FALSE(t->admit_terminal(subscriber_mac, std::nullopt, SimpleAck{id, cov}));

    // Completed: no further rearm, and the operation's own cancel is harmless
    // to a later lease of the same identifier.
    auto again = operation.rearm();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), NotificationReserveError::Kind::Closed);
    EXPECT_TRUE(operation.active());
    std::vector<Reserved> later;
    for (int i = 0; i < 256; ++i) later.push_back(reserve(*t, canonical_direct_peer(subscriber_mac)));
    operation.cancel();
    EXPECT_EQ(t->leased(), 256u);
}

TEST(NotificationTransactions, CloseEndsWaitingNotificationsAndRefusesNewOnes) {
    auto t = NotificationTransactions::create();
    auto a = reserve(*t, canonical_direct_peer(subscriber_mac));
    auto b = reserve(*t, canonical_direct_peer(Octets{0x03}), event);
    t->close();
    for (const Reserved* r : {&a, &b}) {
        EXPECT_TRUE(r->reply.is_closed());
        EXPECT_FALSE(answer(r->reply));
    }
    EXPECT_EQ(t->leased(), 0u);
    EXPECT_FALSE(t->admit_terminal(subscriber_mac, std::nullopt, SimpleAck{a.operation.invoke_id(), cov}));
    EXPECT_FALSE(a.operation.rearm());

    auto refused = t->reserve(canonical_direct_peer(subscriber_mac), cov);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "notification transaction adapter is closed");
    EXPECT_EQ(t->leased(), 0u) << "the briefly leased identifier is freed again";
    t->close();
    EXPECT_TRUE(t->is_closed());
}

TEST(NotificationTransactions, PermitsCapCovNotificationsButEventsTakeTheLastIdentifier) {
    auto t = NotificationTransactions::create();
    auto permits = runtime::CountingSemaphore::create(cov_notification_permits);
    std::vector<std::pair<runtime::OwnedPermit, Reserved>> cov_in_flight;
    for (std::size_t i = 0; i < cov_notification_permits; ++i) {
        auto permit = permits->try_acquire_owned();
        ASSERT_TRUE(permit);
        cov_in_flight.emplace_back(std::move(*permit), reserve(*t, canonical_direct_peer(subscriber_mac)));
    }
    EXPECT_FALSE(permits->try_acquire_owned()) << "the 256th COV notification is skipped";
    auto last = reserve(*t, canonical_direct_peer(subscriber_mac), event);
    EXPECT_EQ(t->leased(), 256u);
    auto full = t->reserve(canonical_direct_peer(subscriber_mac), event);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().message(), "all invoke IDs are leased");

    // Going away frees both the identifier and the permit.
    cov_in_flight.pop_back();
    EXPECT_EQ(t->leased(), 255u);
    EXPECT_EQ(permits->available(), 1u);
}

// --- The worker over the loopback pair --------------------------------------

boost::asio::awaitable<bool> worked(NotificationWorkerInputs inputs) {
    co_await run_notification_worker(std::move(inputs));
    co_return true;
}

struct WorkerFixture : server_test::ServerFixture {
    explicit WorkerFixture(std::uint64_t apdu_timeout_ms)
        : ServerFixture([&] {
              ServerConfig config;
              config.apdu_timeout_ms = apdu_timeout_ms;
              return config;
          }()) {}

    ServerState& state() { return *server->state(); }

    // Reserves and spawns one ConfirmedCOVNotification to the peer; its
    // invoke identifier.
    std::uint8_t notify() {
        auto permit = state().cov_notification_semaphore->try_acquire_owned();
        EXPECT_TRUE(permit);
        auto reserved = state().notification_transactions->reserve(canonical_direct_peer(subscriber_mac), cov);
        EXPECT_TRUE(reserved);
        const std::uint8_t id = reserved->first.invoke_id();
        // A ConfirmedRequest header and a little service data.
        const Octets apdu{0x00, 0x05, id, cov, 0x09, 0x01};
        auto network = state().network;
        runtime::spawn(run_notification_worker(NotificationWorkerInputs{
            .transmit = [network](std::span<const std::uint8_t> octets) -> boost::asio::awaitable<Result<void>> {
                co_return co_await network->send_apdu(subscriber_mac, octets, true, 0);
            },
            .apdu = Bytes::copy_from(apdu),
            .apdu_timeout_ms = state().config.apdu_timeout_ms,
            .retries = notification_retries,
            .permit = std::move(*permit),
            .operation = std::move(reserved->first),
            .reply = std::move(reserved->second),
            .invoke_id = id,
            .texts = cov_notification_texts}));
        return id;
    }

    // The next notification the peer receives: NPDU with expecting-reply set.
    std::optional<Octets> next_notification(std::chrono::milliseconds limit = 5s) {
        auto npdu = next_npdu(limit);
        if (!npdu) return std::nullopt;
        EXPECT_EQ((Octets{(*npdu)[0], (*npdu)[1]}), (Octets{0x01, 0x04}));
        return Octets(npdu->begin() + 2, npdu->end());
    }

    bool permits_back() {
        return test::eventually([&] { return state().cov_notification_semaphore->available() == cov_notification_permits; });
    }

    test::RecordingSink log;
};

TEST(NotificationWorker, SilentPeerReceivesFourIdenticalTransmissionsThenItFails) {
    WorkerFixture f(150);
    const std::uint8_t id = f.notify();
    std::vector<Octets> seen;
    std::vector<Clock::time_point> at;
    for (int i = 0; i < 4; ++i) {
        auto apdu = f.next_notification();
        ASSERT_TRUE(apdu) << "transmission " << i;
        seen.push_back(*apdu);
        at.push_back(Clock::now());
    }
    EXPECT_FALSE(f.next_notification(400ms)) << "no fifth transmission";
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(seen[i], seen[0]);
        EXPECT_EQ(seen[i][2], id);
        if (i > 0) {
            EXPECT_GE(at[i] - at[i - 1], 140ms) << "retransmitted before the reply timeout";
        }
    }
    ASSERT_TRUE(f.log.wait_for("COV notification failed after 3 retries"));
    EXPECT_EQ(f.log.with_message("COV notification failed after 3 retries")[0].field("invoke_id"),
              std::to_string(id));
    EXPECT_EQ(f.log.count("Confirmed COV notification sent"), 4u);
    EXPECT_TRUE(f.permits_back());
    EXPECT_EQ(f.state().notification_transactions->leased(), 0u);
}

TEST(NotificationWorker, AnswersThroughTheReceivePathEndTheNotification) {
    struct Case {
        const char* name;
        std::function<Octets(std::uint8_t id)> answer;
        const char* outcome;
    };
    const std::vector<Case> cases = {
        {"SimpleAck", [](std::uint8_t id) { return Octets{0x20, id, cov}; }, "COV notification acknowledged"},
        {"Error", [](std::uint8_t id) { return Octets{0x50, id, cov, 0x91, 0x05, 0x91, 0x00}; },
         "COV notification rejected by subscriber"},
        {"Reject", [](std::uint8_t id) { return Octets{0x60, id, 0x09}; }, "COV notification rejected by subscriber"},
        {"Abort", [](std::uint8_t id) { return Octets{0x71, id, 0x04}; }, "COV notification rejected by subscriber"},
    };
    for (const Case& c : cases) {
        WorkerFixture f(2000);
        const std::uint8_t id = f.notify();
        ASSERT_TRUE(f.next_notification()) << c.name;
        f.send(c.answer(id));
        ASSERT_TRUE(f.log.wait_for(c.outcome)) << c.name;
        EXPECT_TRUE(f.permits_back()) << c.name;
        EXPECT_EQ(f.state().notification_transactions->leased(), 0u) << c.name;
        EXPECT_FALSE(f.next_notification(100ms)) << c.name << ": an answered notification is not retransmitted";
    }
}

TEST(NotificationWorker, AckOfAnotherServiceIsIgnoredAndTheRetransmissionAnswered) {
    WorkerFixture f(200);
    const std::uint8_t id = f.notify();
    ASSERT_TRUE(f.next_notification());
    f.send(Octets{0x20, id, event});
    auto retransmitted = f.next_notification();
    ASSERT_TRUE(retransmitted);
    EXPECT_EQ((*retransmitted)[2], id);
    f.send(Octets{0x20, id, cov});
    ASSERT_TRUE(f.log.wait_for("COV notification acknowledged"));
    EXPECT_EQ(f.log.count("Confirmed COV notification sent"), 2u);
    EXPECT_TRUE(f.permits_back());
}

TEST(NotificationWorker, StopEndsWaitingWorkersWithoutAnOutcome) {
    WorkerFixture f(5000);
    f.notify();
    f.notify();
    ASSERT_TRUE(f.next_notification());
    ASSERT_TRUE(f.next_notification());
    server_test::stop(*f.server);
    EXPECT_TRUE(f.permits_back());
    EXPECT_EQ(f.state().notification_transactions->leased(), 0u);
    auto refused = f.state().notification_transactions->reserve(canonical_direct_peer(subscriber_mac), cov);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "notification transaction adapter is closed");
    for (const char* outcome : {"COV notification acknowledged", "COV notification rejected by subscriber",
                                "COV notification failed after 3 retries"}) {
        EXPECT_EQ(f.log.count(outcome), 0u) << outcome;
    }
}

TEST(NotificationWorker, FailingTransmissionsStillWaitInFullEachTime) {
    test::RecordingSink log;
    auto t = NotificationTransactions::create();
    auto permits = runtime::CountingSemaphore::create(1);
    auto reserved = reserve(*t, canonical_direct_peer(subscriber_mac));
    const std::uint8_t id = reserved.operation.invoke_id();
    auto attempts = std::make_shared<std::vector<Clock::time_point>>();
    const auto started = Clock::now();
    test::run(worked(NotificationWorkerInputs{
        .transmit = [attempts](std::span<const std::uint8_t>) -> boost::asio::awaitable<Result<void>> {
            attempts->push_back(Clock::now());
            co_return fail(test::not_started());
        },
        .apdu = Bytes::copy_from(Octets{0x00, 0x05, id, cov}),
        .apdu_timeout_ms = 50,
        .retries = notification_retries,
        .permit = permits->try_acquire_owned(),
        .operation = std::move(reserved.operation),
        .reply = std::move(reserved.reply),
        .invoke_id = id,
        .texts = event_notification_texts}));
    EXPECT_EQ(attempts->size(), 4u);
    EXPECT_GE(Clock::now() - started, 200ms) << "four full waits";
    EXPECT_EQ(log.count("Confirmed EventNotification send failed"), 4u);
    EXPECT_EQ(log.with_message("Confirmed EventNotification send failed")[3].field("attempt"), "3");
    EXPECT_EQ(log.count("EventNotification failed after 3 retries"), 1u);
    EXPECT_EQ(permits->available(), 1u);
    EXPECT_EQ(t->leased(), 0u);
}

}  // namespace
}  // namespace bacnet
