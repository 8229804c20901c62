/*
 * Exercises the gate that serialises requests over a routed path, which is named by router MAC and
 * destination network. A request takes a lease, installs itself as the active send and has its
 * transmissions authorized; a reject for length may then claim that send and teach the path an
 * upper bound. When the lease ends, the outcome decides between handing the path on at once and a
 * quarantine that the next request waits out. The last tests fill the shared table of paths to see
 * what is evicted and when a new path is refused.
 */
#include "bacnet/client/routed_path_limits.hpp"

#include "bacnet/runtime/task.hpp"
#include "transport_test_support.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace bacnet::routed_path_limits_test {
namespace {

using namespace std::chrono_literals;
using runtime::TaskHandle;
using test::eventually;
using test::run;

constexpr std::array<std::uint8_t, 6> router{10, 0, 0, 1, 0xBA, 0xC0};
constexpr std::array<std::uint8_t, 6> dadr{10, 0, 7, 7, 0xBA, 0xC0};
constexpr std::uint16_t dnet = 0x0203;

RoutedPathLease lease_on(RoutedPathLimits& limits, std::span<const std::uint8_t> mac, std::uint16_t network) {
    auto lease = run(limits.acquire(mac, network));
    EXPECT_TRUE(lease.has_value()) << (lease ? "" : lease.error().message());
    return std::move(lease).value();
}

/// One confirmed request's identity on the test path.
struct Request {
    ConfirmedTarget target = ConfirmedTarget::routed(dnet, router, dadr);
    TsmPeerKey peer = routed_tsm_mac(dnet, dadr);
    std::uint8_t invoke_id = 7;
    // A new token for each Request built, but a copy keeps the token of its source, which the
    // mismatch test uses to alter one field at a time.
    OwnerToken owner = make_owner_token();

    // ingress orders the install against what was received: a reject needs a higher number to be
    // pinned on this send. The default npci is 21, for two 6-octet MACs.
    void install(RoutedPathLimits& limits, std::uint64_t ingress, std::uint16_t npci = 21) const {
        limits.install_active(target, peer, invoke_id, owner, npci, ingress);
    }
    bool authorize(RoutedPathLimits& limits, std::size_t apdu_len) const {
        return limits.authorize_attempt(target, peer, invoke_id, owner, apdu_len);
    }
};

// Returns a copy, so a caller can look at it while the path goes on changing, and polling through
// eventually sees a new one at each call.
RoutedPathEntry entry_of(RoutedPathLimits& limits, std::span<const std::uint8_t> mac, std::uint16_t network) {
    auto state = limits.state();
    auto it = state->paths.find(RoutedPathKey(mac, network));
    EXPECT_NE(it, state->paths.end());
    return it == state->paths.end() ? RoutedPathEntry{} : it->second;
}

TEST(RoutedPathLimits, QuarantineHorizon) {
    // The horizon is the timeout times the transmissions, the first one included: 6000 ms x (3 +
    // 1) = 24000 ms. Zero is raised to 1 ms, the retry count plus one is formed in 64 bits so that
    // it does not wrap to 0, and a product too large for the clock saturates.
    EXPECT_EQ(routed_path_quarantine_horizon(6000, 3), 24000ms);
    EXPECT_EQ(routed_path_quarantine_horizon(0, 3), 1ms);
    EXPECT_EQ(routed_path_quarantine_horizon(5, std::numeric_limits<std::uint32_t>::max()),
              std::chrono::milliseconds(5LL << 32));
    EXPECT_EQ(routed_path_quarantine_horizon(std::numeric_limits<std::uint64_t>::max(), 3),
              RoutedPathClock::duration::max());
}

TEST(RoutedPathLimits, ForwardedNpciAndMaxApdu) {
    auto limits = RoutedPathLimits::create(100ms);
    const RoutedPathLease lease = lease_on(*limits, router, dnet);
    struct Case {
        std::size_t destination, local;
        std::uint16_t npci, max_apdu;
    };
    // The NPCI is both address lengths plus 9 octets, and the APDU gets what is left of 228: 6 + 6
    // + 9 = 21 leaves 207, and 1 + 6 + 9 = 16 leaves 212. At 200 + 19 + 9 = 228 nothing is left,
    // and at 519 the result stays at 0 and does not go negative.
    for (const Case c : {Case{6, 6, 21, 207}, Case{1, 6, 16, 212}, Case{0, 6, 15, 213}, Case{200, 19, 228, 0},
                         Case{255, 255, 519, 0}}) {
        EXPECT_EQ(forwarded_npci_len(c.destination, c.local), c.npci) << c.destination << "+" << c.local;
        EXPECT_EQ(lease.forwarded_npci_len(c.destination, c.local), c.npci);
        EXPECT_EQ(lease.max_apdu(c.destination, c.local), c.max_apdu) << c.destination << "+" << c.local;
    }

    const std::string too_long_destination = "routed destination MAC address exceeds 255 bytes";
    const std::string bad_local = "local source MAC address for routed forwarding must contain 1..=255 bytes";
    struct Bad {
        std::size_t destination, local;
        const std::string& message;
    };
    // With {256, 0} both lengths are out of range, and the destination is the one reported.
    for (const Bad b : {Bad{256, 6, too_long_destination}, Bad{256, 0, too_long_destination}, Bad{6, 0, bad_local},
                        Bad{6, 256, bad_local}}) {
        const auto direct = forwarded_npci_len(b.destination, b.local);
        for (const auto& result : {direct, lease.max_apdu(b.destination, b.local)}) {
            ASSERT_FALSE(result) << b.destination << "+" << b.local;
            EXPECT_EQ(result.error(), Error::encoding(b.message));
        }
    }
}

TEST(RoutedPathLimits, SamePathSerialisedInOrderOtherDnetInParallel) {
    auto limits = RoutedPathLimits::create(100ms);
    std::optional<RoutedPathLease> first = lease_on(*limits, router, dnet);

    std::mutex mutex;
    std::vector<int> order;
    // limits comes in by shared pointer and so lives as long as the coroutine; a capture would
    // live in the lambda object instead. The id is recorded while the lease is still held, so the
    // vector shows the order in which the path was handed out.
    const auto waiter = [](std::shared_ptr<RoutedPathLimits> limits, int id, std::mutex& mutex,
                           std::vector<int>& order) -> boost::asio::awaitable<void> {
        auto lease = co_await limits->acquire(router, dnet);
        EXPECT_TRUE(lease.has_value());
        std::lock_guard lock(mutex);
        order.push_back(id);
    };
    const auto queued = [&] { return entry_of(*limits, router, dnet).waiting.size(); };

    std::vector<TaskHandle> waiters;
    for (std::size_t id = 1; id <= 2; ++id) {
        waiters.push_back(runtime::spawn(waiter(limits, static_cast<int>(id), mutex, order)));
        // The second waiter is spawned once the first is seen in the queue; otherwise their order
        // would be left to the scheduler.
        ASSERT_TRUE(eventually([&] { return queued() == id; }));
    }

    // Another DNET behind the same router is not held up.
    { const RoutedPathLease other = lease_on(*limits, router, dnet + 1); }

    EXPECT_FALSE(waiters[0].finished());
    EXPECT_FALSE(waiters[1].finished());
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(order.empty());
    }
    first.reset();
    for (const auto& w : waiters) {
        ASSERT_TRUE(eventually([&] { return w.finished(); }));
        EXPECT_EQ(w.exception(), nullptr);
    }
    std::lock_guard lock(mutex);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

// A request of a 6-octet MAC, from a 6-octet MAC, whose whole APDU is
// `apdu_len` octets: 21 octets of NPCI go with each transmission.
RoutedPathLease lease_for(RoutedPathLimits& limits, std::size_t apdu_len) {
    auto lease = run(limits.acquire_for(router, dnet, 6, 6, apdu_len));
    EXPECT_TRUE(lease.has_value()) << (lease ? "" : lease.error().message());
    return std::move(lease).value();
}

TEST(RoutedPathLimits, OnlyARequestThatCouldDrawARejectForLengthHoldsThePath) {
    // With an hour's quarantine, a request that should wait cannot slip through by the quarantine
    // running out during the test.
    auto limits = RoutedPathLimits::create(1h);
    // The path is held, and quarantined for an hour behind its holder.
    std::optional<RoutedPathLease> holder = lease_on(*limits, router, dnet);
    const Request request;
    request.install(*limits, 1);
    ASSERT_TRUE(request.authorize(*limits, 100));
    struct Case {
        std::size_t apdu_len;
        bool holds;
    };
    // At most 50 octets every network carries; a longer APDU is cut into
    // segments of at most 207 here.
    for (const Case c : {Case{14, false}, Case{50, false}, Case{51, true}, Case{1000, true}}) {
        SCOPED_TRACE(c.apdu_len);
        if (!c.holds) {
            const RoutedPathLease lease = lease_for(*limits, c.apdu_len);
            EXPECT_FALSE(lease.holds_path());
            EXPECT_EQ(lease.max_apdu(6, 6), 207);
            continue;
        }
        TaskHandle waiter = runtime::spawn(
            [](std::shared_ptr<RoutedPathLimits> limits, std::size_t apdu_len) -> boost::asio::awaitable<void> {
                auto lease = co_await limits->acquire_for(router, dnet, 6, 6, apdu_len);
                ADD_FAILURE() << "it did not wait for the path";
            }(limits, c.apdu_len));
        // Being queued shows that it is really waiting; aborting earlier could end the task before
        // it had asked for the path.
        ASSERT_TRUE(eventually([&] { return entry_of(*limits, router, dnet).waiting.size() == 1; }));
        waiter.abort();
        waiter.join_blocking();
        EXPECT_TRUE(entry_of(*limits, router, dnet).waiting.empty());
    }
    // Holding nothing, they leave nothing behind on the path.
    holder->mark_terminal_observed();
    // With its one transmission answered, the holder leaves no quarantine behind.
    holder.reset();
    EXPECT_FALSE(entry_of(*limits, router, dnet).leased);

    // A learned bound that leaves room for less than 50 octets holds none.
    auto small = RoutedPathLimits::create(1h);
    // reserve creates the entry that the next line reaches with at(), which throws for a missing
    // key.
    ASSERT_TRUE(small->reserve(RoutedPathKey(router, dnet)));
    // The bound is exclusive, so the largest NPDU is 71 octets; less 21 of NPCI that is 50, and a
    // 1000-octet APDU goes out in segments small enough not to need the path.
    small->state()->paths.at(RoutedPathKey(router, dnet)).learned = LearnedRoutedLimit{72, RoutedPathClock::now()};
    const RoutedPathLease capped = lease_for(*small, 1000);
    EXPECT_FALSE(capped.holds_path());
    EXPECT_EQ(capped.max_apdu(6, 6), 50);

    const auto refused = run(limits->acquire_for(router, dnet, 256, 6, 100));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Error::encoding("routed destination MAC address exceeds 255 bytes"));
}

TEST(RoutedPathLimits, WhatThePathCarriedToAnAnsweringDeviceNeedNotHoldItAgain) {
    auto limits = RoutedPathLimits::create(1h);
    {
        // 100 octets of APDU and 21 of NPCI went out and were answered.
        const RoutedPathLease lease = lease_for(*limits, 100);
        ASSERT_TRUE(lease.holds_path());
        const Request request;
        request.install(*limits, 1, 21);
        ASSERT_TRUE(request.authorize(*limits, 100));
        // The two marks do different work: this one settles the outcome and spares the path a
        // quarantine, the next records the size that got through.
        lease.mark_terminal_observed();
        lease.mark_carried();
    }
    EXPECT_EQ(entry_of(*limits, router, dnet).carried, 121);
    // 100 + 21 = 121 octets is just what was carried; the comparison includes equality.
    EXPECT_FALSE(lease_for(*limits, 100).holds_path());
    EXPECT_FALSE(lease_for(*limits, 60).holds_path());

    // One longer holds the path; one that waits for it behind that one and
    // finds, once it is handed the path, that the path carried as much
    // meanwhile goes on without it, and hands it to the next.
    std::optional<RoutedPathLease> longer = lease_for(*limits, 180);
    ASSERT_TRUE(longer->holds_path());
    const auto acquire = [](std::shared_ptr<RoutedPathLimits> limits, std::size_t apdu_len,
                            std::optional<bool>& held) -> boost::asio::awaitable<void> {
        auto lease = co_await limits->acquire_for(router, dnet, 6, 6, apdu_len);
        EXPECT_TRUE(lease.has_value());
        // The optional tells a task that has not got its lease yet from one that got it without
        // the path. The lease ends with the coroutine, which passes the path to the next in line.
        held = lease && lease->holds_path();
    };
    std::optional<bool> shorter_held, longest_held;
    TaskHandle shorter = runtime::spawn(acquire(limits, 150, shorter_held));
    ASSERT_TRUE(eventually([&] { return entry_of(*limits, router, dnet).waiting.size() == 1; }));
    TaskHandle longest = runtime::spawn(acquire(limits, 200, longest_held));
    ASSERT_TRUE(eventually([&] { return entry_of(*limits, router, dnet).waiting.size() == 2; }));
    const Request request{.invoke_id = 8};
    request.install(*limits, 2, 21);
    // 180 + 21 = 201 octets become the carried size. The waiter with 150 needs 171 and lets the
    // path go; the one with 200 needs 221 and keeps it.
    ASSERT_TRUE(request.authorize(*limits, 180));
    // Without this the release would start an hour's quarantine and the waiters would not finish
    // in time.
    longer->mark_terminal_observed();
    longer->mark_carried();
    longer.reset();
    for (const TaskHandle* task : {&shorter, &longest}) {
        ASSERT_TRUE(eventually([&] { return task->finished(); }));
        EXPECT_EQ(task->exception(), nullptr);
    }
    EXPECT_EQ(shorter_held, false);
    EXPECT_EQ(longest_held, true);
    EXPECT_EQ(entry_of(*limits, router, dnet).carried, 201);
    EXPECT_FALSE(entry_of(*limits, router, dnet).leased);

    // A request that was not answered carried nothing the path knows of.
    {
        // 207 + 21 = 228 is more than 201, so this one takes the path.
        const RoutedPathLease lease = lease_for(*limits, 207);
        const Request unanswered{.invoke_id = 9};
        unanswered.install(*limits, 3, 21);
        ASSERT_TRUE(unanswered.authorize(*limits, 207));
    }
    EXPECT_EQ(entry_of(*limits, router, dnet).carried, 201);
}

TEST(RoutedPathLimits, QuarantineFollowsUncertainOutcomes) {
    struct Case {
        const char* name;
        int transmissions;
        bool answered;
        bool quarantined;
    };
    // A quarantine follows unless nothing was sent or a single transmission was answered. From the
    // second transmission on an answer does not help, since another copy or segment may still draw
    // a reject after it.
    const Case cases[] = {
        {"timed out after its retries", 4, false, true},
        {"answered after a retransmission", 2, true, true},
        {"sent in three segments", 3, true, true},
        {"answered at the first transmission", 1, true, false},
        {"never transmitted", 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto limits = RoutedPathLimits::create(10s);
        const Request request;
        {
            const RoutedPathLease lease = lease_on(*limits, router, dnet);
            request.install(*limits, 1);
            for (int i = 0; i < c.transmissions; ++i) EXPECT_TRUE(request.authorize(*limits, 100));
            // The count is read while the lease is held, as releasing sets it back to 0.
            EXPECT_EQ(entry_of(*limits, router, dnet).attempts, static_cast<std::uint32_t>(c.transmissions));
            if (c.answered) lease.mark_terminal_observed();
        }
        const RoutedPathEntry entry = entry_of(*limits, router, dnet);
        EXPECT_EQ(entry.quarantined_since.has_value(), c.quarantined);
        EXPECT_FALSE(entry.active);
        EXPECT_EQ(entry.attempts, 0u);
        EXPECT_FALSE(entry.terminal_observed);
    }
}

TEST(RoutedPathLimits, NextRequestWaitsOutTheQuarantine) {
    constexpr auto horizon = 150ms;
    auto limits = RoutedPathLimits::create(horizon);
    const Request request;
    {
        const RoutedPathLease lease = lease_on(*limits, router, dnet);
        request.install(*limits, 1);
        EXPECT_TRUE(request.authorize(*limits, 100));
    }
    const auto since = entry_of(*limits, router, dnet).quarantined_since;
    ASSERT_TRUE(since);
    {
        const RoutedPathLease lease = lease_on(*limits, router, dnet);
        // Measured from the recorded start of the quarantine and not from the request for the
        // lease, so time spent between the two does not make the check fail.
        EXPECT_GE(RoutedPathClock::now() - *since, horizon);
        // Getting the lease clears the mark; this lease then sends nothing and leaves no new one.
        EXPECT_FALSE(entry_of(*limits, router, dnet).quarantined_since);
    }
    EXPECT_FALSE(entry_of(*limits, router, dnet).quarantined_since);
}

TEST(RoutedPathLimits, CancelledQuarantineWaitReleasesTheGate) {
    auto limits = RoutedPathLimits::create(1h);
    const Request request;
    {
        const RoutedPathLease lease = lease_on(*limits, router, dnet);
        request.install(*limits, 1);
        EXPECT_TRUE(request.authorize(*limits, 100));
    }
    TaskHandle waiter = runtime::spawn([](std::shared_ptr<RoutedPathLimits> limits) -> boost::asio::awaitable<void> {
        auto lease = co_await limits->acquire(router, dnet);
        ADD_FAILURE() << "the quarantine was not waited out";
    }(limits));
    // The path is marked leased before the quarantine has passed: the waiter already has the gate
    // and sits out the time holding it. That is the state in which the abort has to free it.
    ASSERT_TRUE(eventually([&] { return entry_of(*limits, router, dnet).leased; }));
    waiter.abort();
    waiter.join_blocking();
    EXPECT_TRUE(waiter.cancelled());
    EXPECT_FALSE(entry_of(*limits, router, dnet).leased);
}

TEST(RoutedPathLimits, CancelledQueuedRequestGivesUpItsTurn) {
    auto limits = RoutedPathLimits::create(10s);
    std::optional<RoutedPathLease> first = lease_on(*limits, router, dnet);
    const auto queued = [&] { return entry_of(*limits, router, dnet).waiting.size(); };
    const auto acquire = [](std::shared_ptr<RoutedPathLimits> limits) -> boost::asio::awaitable<void> {
        auto lease = co_await limits->acquire(router, dnet);
        EXPECT_TRUE(lease.has_value());
    };
    TaskHandle cancelled = runtime::spawn(acquire(limits));
    ASSERT_TRUE(eventually([&] { return queued() == 1; }));
    TaskHandle next = runtime::spawn(acquire(limits));
    ASSERT_TRUE(eventually([&] { return queued() == 2; }));
    // The task at the head is aborted, so its place must be removed; a dead entry could be handed
    // the path and not pass it on.
    cancelled.abort();
    cancelled.join_blocking();
    EXPECT_TRUE(cancelled.cancelled());
    EXPECT_EQ(queued(), 1u);

    first.reset();
    ASSERT_TRUE(eventually([&] { return next.finished(); }));
    EXPECT_EQ(next.exception(), nullptr);
    const RoutedPathEntry entry = entry_of(*limits, router, dnet);
    EXPECT_FALSE(entry.leased);
    EXPECT_TRUE(entry.waiting.empty());
}

TEST(RoutedPathLimits, RejectTeachesTheRefusedSizeAndKeepsTheSmallest) {
    test::RecordingSink sink;
    auto limits = RoutedPathLimits::create(10s);
    {
        const RoutedPathLease lease = lease_on(*limits, router, dnet);
        ASSERT_EQ(lease.max_apdu(6, 6), 207);
        const Request request;
        request.install(*limits, 40, *lease.forwarded_npci_len(6, 6));
        ASSERT_TRUE(request.authorize(*limits, 150));

        auto claim = limits->claim_active(router, dnet, 41);
        ASSERT_TRUE(claim);
        EXPECT_EQ(claim->key, RoutedPathKey(router, dnet));
        EXPECT_EQ(claim->peer_key, request.peer);
        EXPECT_EQ(claim->invoke_id, request.invoke_id);
        EXPECT_EQ(claim->owner, request.owner);
        // The claimed send is no longer the path's: no retransmission, no second claim.
        EXPECT_FALSE(request.authorize(*limits, 150));
        EXPECT_FALSE(limits->claim_active(router, dnet, 42));

        // The refused NPDU was 150 + 21 = 171 octets, and that size becomes the exclusive bound.
        limits->commit_learned_limit(*claim);
        lease.mark_terminal_observed();
    }
    RoutedPathEntry entry = entry_of(*limits, router, dnet);
    ASSERT_TRUE(entry.learned);
    EXPECT_EQ(entry.learned->exclusive_max_npdu, 171);
    EXPECT_FALSE(entry.quarantined_since);

    {
        const RoutedPathLease lease = lease_on(*limits, router, dnet);
        // 171 is refused, so 170 is the most: 170 - 21 = 149.
        EXPECT_EQ(lease.max_apdu(6, 6), 149);
        const auto events = sink.with_message("Applying learned routed-path upper bound");
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].level, log::Level::trace);
        EXPECT_EQ(events[0].field("exclusive_max_npdu"), "171");
        EXPECT_FALSE(events[0].field("age").empty());

        // A later reject of a larger NPDU leaves the smaller bound.
        const Request request{.invoke_id = 8};
        request.install(*limits, 50);
        ASSERT_TRUE(request.authorize(*limits, 149));
        // The claim stands for this transmission of 190 + 21 = 211 octets. Had it stood for the
        // one before, 149 + 21 = 170 would have lowered the bound of 171.
        ASSERT_TRUE(request.authorize(*limits, 190));
        auto claim = limits->claim_active(router, dnet, 51);
        ASSERT_TRUE(claim);
        limits->commit_learned_limit(*claim);
    }
    entry = entry_of(*limits, router, dnet);
    EXPECT_EQ(entry.learned->exclusive_max_npdu, 171);
    EXPECT_TRUE(entry.quarantined_since);  // two transmissions, no terminal response seen
}

TEST(RoutedPathLimits, ClaimsAndAuthorizationsThatDoNotMatch) {
    auto limits = RoutedPathLimits::create(10s);
    const Request request;
    const RoutedPathLease lease = lease_on(*limits, router, dnet);
    request.install(*limits, 100);

    // Installed but not yet transmitted: nothing to pin a reject on.
    EXPECT_FALSE(limits->claim_active(router, dnet, 101));

    EXPECT_FALSE(request.authorize(*limits, 65536));
    Request stranger = request;
    stranger.owner = make_owner_token();  // same key and invoke id, newer registration
    EXPECT_FALSE(stranger.authorize(*limits, 100));
    Request other_invoke = request;
    other_invoke.invoke_id = 8;
    EXPECT_FALSE(other_invoke.authorize(*limits, 100));
    Request other_peer = request;
    other_peer.peer = routed_tsm_mac(dnet, router);
    EXPECT_FALSE(other_peer.authorize(*limits, 100));
    // None of the refusals above may count as a transmission, or the release would quarantine the
    // path for something that was not sent.
    EXPECT_EQ(entry_of(*limits, router, dnet).attempts, 0u);

    // A local target never touches the table.
    const std::array<std::uint8_t, 1> mac{5};
    EXPECT_TRUE(limits->authorize_attempt(ConfirmedTarget::local(mac), TsmPeerKey(mac.begin(), mac.end()), 1,
                                          make_owner_token(), 100000));

    ASSERT_TRUE(request.authorize(*limits, 65535));
    EXPECT_FALSE(limits->claim_active(router, dnet, 100));     // received before the install
    EXPECT_FALSE(limits->claim_active(router, dnet, 99));      // stale
    EXPECT_FALSE(limits->claim_active(router, dnet + 1, 101));  // another path
    EXPECT_FALSE(limits->claim_active(dadr, dnet, 101));
    // The failed claims before it took nothing away: the right path with a later ingress still
    // gets the send.
    auto claim = limits->claim_active(router, dnet, 101);
    ASSERT_TRUE(claim);

    // 21 + 65535 does not fit an NPDU length: nothing is learned.
    limits->commit_learned_limit(*claim);
    // Neither does a claim that was never transmitted.
    RoutedPathClaim installed = *claim;
    // Altering a copy reaches a state that claim_active itself does not hand out, as the first
    // check of this test shows.
    installed.state = ActiveRoutedSend::Installed{};
    limits->commit_learned_limit(installed);
    EXPECT_FALSE(entry_of(*limits, router, dnet).learned);
}

TEST(RoutedPathLimits, LearnedBoundsOnEveryPathExhaustTheTable) {
    auto limits = RoutedPathLimits::create(10ms);
    for (std::uint16_t network = 0; network < RoutedPathState::capacity; ++network) {
        ASSERT_TRUE(limits->reserve(RoutedPathKey(router, network)));
        // A learned bound keeps an entry resident, so with one on each of the 256 paths there is
        // nothing to evict.
        limits->state()->paths.at(RoutedPathKey(router, network)).learned =
            LearnedRoutedLimit{300, RoutedPathClock::now()};
    }
    const auto refused = run(limits->acquire(router, 999));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::RoutedPathCapacityExceeded);
    EXPECT_EQ(refused.error().message(), "routed path state capacity of 256 entries is exhausted");
    // Known paths are still served.
    EXPECT_TRUE(run(limits->acquire(router, 5)));
    EXPECT_EQ(limits->state()->paths.size(), RoutedPathState::capacity);
}

TEST(RoutedPathLimits, FullTableEvictsTheLeastRecentlyUsedIdleEntry) {
    constexpr auto horizon = 10s;
    auto limits = RoutedPathLimits::create(horizon);
    const auto key = [](std::uint16_t network) { return RoutedPathKey(router, network); };
    for (std::uint16_t network = 0; network < RoutedPathState::capacity; ++network) {
        // The reservations set the order of last use: network 0 is the oldest, 255 the newest.
        ASSERT_TRUE(limits->reserve(key(network)));
    }
    // The oldest entries are in use in every way that keeps them resident,
    // except 4, whose quarantine is over.
    ASSERT_TRUE(limits->reserve(key(1)));
    {
        auto state = limits->state();
        // Network 1 is leased, 0 has a learned bound, 2 is in quarantine and 3 has an active send;
        // each of these protects its entry. Two horizons back is past the end for 4, which becomes
        // an ordinary idle entry.
        state->paths.at(key(1)).leased = true;
        state->paths.at(key(0)).learned = LearnedRoutedLimit{300, RoutedPathClock::now()};
        state->paths.at(key(2)).quarantined_since = RoutedPathClock::now();
        ActiveRoutedSend active;
        active.key = key(3);
        state->paths.at(key(3)).active = active;
        state->paths.at(key(4)).quarantined_since = RoutedPathClock::now() - 2 * horizon;
        // Equal last uses fall back to the router MAC (a prefix first), then the DNET.
        for (std::uint16_t network : {7, 8, 9}) state->paths.erase(key(network));
        const std::array<std::uint8_t, 2> short_mac{1, 2};
        const std::array<std::uint8_t, 3> long_mac{1, 2, 0};
        // Three entries went out and three come in, so the table stays full at 256.
        for (const RoutedPathKey& tied : {RoutedPathKey(long_mac, 1), RoutedPathKey(short_mac, 9),
                                          RoutedPathKey(short_mac, 3)}) {
            // A default entry has not been used through reserve, so these three tie and count as
            // older than the reserved ones.
            state->paths.emplace(tied, RoutedPathEntry{});
        }
    }
    // Finds the victim by comparing: it notes the keys, reserves a new path, and returns the first
    // noted key that is gone. The new keys use dadr as router, so they cannot coincide with a key
    // set up above.
    const auto evicted_by = [&](std::uint16_t network) -> std::optional<RoutedPathKey> {
        std::vector<RoutedPathKey> before;
        for (const auto& [k, e] : limits->state()->paths) before.push_back(k);
        if (!limits->reserve(RoutedPathKey(dadr, network))) return std::nullopt;
        auto state = limits->state();
        for (const RoutedPathKey& k : before) {
            if (!state->paths.contains(k)) return k;
        }
        return std::nullopt;
    };
    const std::array<std::uint8_t, 2> short_mac{1, 2};
    const std::array<std::uint8_t, 3> long_mac{1, 2, 0};
    // {1, 2} is a prefix of {1, 2, 0} and goes first, and within the same MAC network 3 goes
    // before 9.
    EXPECT_EQ(evicted_by(1000), RoutedPathKey(short_mac, 3));
    EXPECT_EQ(evicted_by(1001), RoutedPathKey(short_mac, 9));
    EXPECT_EQ(evicted_by(1002), RoutedPathKey(long_mac, 1));
    // Networks 0 to 3 are protected, so the choice falls on 4 and next on 5.
    EXPECT_EQ(evicted_by(1003), key(4));
    EXPECT_EQ(evicted_by(1004), key(5));
    EXPECT_EQ(limits->state()->paths.size(), RoutedPathState::capacity);
}

}  // namespace
}  // namespace bacnet::routed_path_limits_test
