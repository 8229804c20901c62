#include "bacnet/network/outbound_transaction_coordinator.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <new>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

// Allocation failure on demand, to drive an exception out of a critical section.
namespace {
thread_local bool fail_allocations = false;
}

void* operator new(std::size_t size) {
    if (fail_allocations) throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace bacnet {
namespace {

using Coordinator = OutboundTransactionCoordinator;

const std::uint8_t mac_a[] = {0x0A, 0x00, 0x00, 0x05, 0xBA, 0xC0};
const std::uint8_t mac_b[] = {0x0A, 0x00, 0x00, 0x06, 0xBA, 0xC0};

CanonicalPeer peer_a() { return CanonicalPeer::direct(mac_a); }
CanonicalPeer peer_b() { return CanonicalPeer::direct(mac_b); }

// ReadProperty (12) answers with a ComplexAck, WriteProperty (15) with a SimpleAck.
LeaseMetadata read_property(CanonicalPeer peer = peer_a()) {
    return {.peer = std::move(peer),
            .expects_complex_ack = true,
            .service_choice = ConfirmedServiceChoice::READ_PROPERTY};
}
LeaseMetadata write_property(CanonicalPeer peer = peer_a()) {
    return {.peer = std::move(peer), .service_choice = ConfirmedServiceChoice::WRITE_PROPERTY};
}
// The client's leases: either acknowledgement kind may answer.
LeaseMetadata any_ack(bool expects_complex_ack) {
    return {.peer = peer_a(),
            .expects_complex_ack = expects_complex_ack,
            .service_choice = ConfirmedServiceChoice::READ_PROPERTY,
            .accepts_any_ack = true};
}
LeaseMetadata notification() {
    return {.peer = peer_a(),
            .local_server = true,
            .service_choice = ConfirmedServiceChoice::CONFIRMED_COV_NOTIFICATION};
}

// PDU builders: the fields the coordinator looks at, the rest defaulted.
Apdu simple_ack(std::uint8_t id, std::uint8_t service) {
    SimpleAck a;
    a.invoke_id = id;
    a.service_choice = ConfirmedServiceChoice{service};
    return a;
}
Apdu complex_ack(std::uint8_t id, std::uint8_t service) {
    ComplexAck a;
    a.invoke_id = id;
    a.service_choice = ConfirmedServiceChoice{service};
    return a;
}
Apdu segment(std::uint8_t id, std::uint8_t sequence, std::uint8_t service, bool more_follows = true) {
    ComplexAck a;
    a.segmented = true;
    a.more_follows = more_follows;
    a.invoke_id = id;
    a.sequence_number = sequence;
    a.proposed_window_size = 4;
    a.service_choice = ConfirmedServiceChoice{service};
    return a;
}
Apdu segment_ack(std::uint8_t id, bool sent_by_server) {
    SegmentAck a;
    a.sent_by_server = sent_by_server;
    a.invoke_id = id;
    return a;
}
Apdu error_pdu(std::uint8_t id, std::uint8_t service) {
    ErrorPdu e;
    e.invoke_id = id;
    e.service_choice = ConfirmedServiceChoice{service};
    return e;
}
Apdu reject(std::uint8_t id) {
    Reject r;
    r.invoke_id = id;
    r.reject_reason = RejectReason::UNRECOGNIZED_SERVICE;
    return r;
}
Apdu abort_pdu(std::uint8_t id, bool sent_by_server) {
    Abort a;
    a.sent_by_server = sent_by_server;
    a.invoke_id = id;
    return a;
}
Apdu confirmed(std::uint8_t id, std::uint8_t service) {
    ConfirmedRequest r;
    r.invoke_id = id;
    r.service_choice = ConfirmedServiceChoice{service};
    return r;
}
Apdu unconfirmed(std::uint8_t service) {
    UnconfirmedRequest r;
    r.service_choice = UnconfirmedServiceChoice{service};
    return r;
}

std::string outcome_name(const AdmitResult& r) {
    static const char* const names[] = {"Admitted",       "NotAResponse",    "NoLease",
                                        "UnexpectedPdu",  "ServiceMismatch", "WrongAckKind",  "WrongDirection",
                                        "AlreadyCompleted", "Poisoned"};
    std::string name = names[r.outcome.index()];
    if (const auto* a = r.admitted()) name += a->terminal ? "(terminal)" : "(non-terminal)";
    if (const auto* m = r.as<AdmitResult::ServiceMismatch>()) {
        name += fmt::format("({}, {})", m->lease_service.value, m->pdu_service.value);
    }
    return name;
}

TEST(Coordinator, ReservesRisingIdentifiersAndGenerations) {
    auto c = Coordinator::create();
    for (std::uint8_t i = 0; i < 3; ++i) {
        auto token = c->reserve(write_property());
        ASSERT_TRUE(token);
        EXPECT_EQ(*token, (LeaseToken{.generation = i + 1u, .invoke_id = i}));
    }
}

TEST(Coordinator, AllLeasedThenReleasedIdentifierIsReused) {
    auto c = Coordinator::create();
    std::vector<LeaseToken> tokens;
    for (int i = 0; i < 256; ++i) {
        auto token = c->reserve(write_property());
        ASSERT_TRUE(token) << i;
        EXPECT_EQ(token->invoke_id, i);
        tokens.push_back(*token);
    }
    auto refused = c->reserve(write_property());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ReserveError::Kind::AllLeased);
    EXPECT_EQ(fmt::format("{}", refused.error()), "all invoke IDs for the peer are leased");
    EXPECT_EQ(c->leased(), 256u);

    // The cursor stands at 0; the only free identifier is taken wherever it is.
    ASSERT_EQ(c->release_token(tokens[7]), ReleaseResult::Released);
    auto reused = c->reserve(write_property());
    ASSERT_TRUE(reused);
    EXPECT_EQ(reused->invoke_id, 7);
    EXPECT_EQ(reused->generation, 257u);
}

TEST(Coordinator, SearchStartsAtTheCursorNotTheLowestFree) {
    auto c = Coordinator::create();
    std::vector<LeaseToken> tokens;
    for (int i = 0; i < 3; ++i) tokens.push_back(*c->reserve(write_property()));
    ASSERT_EQ(c->release_token(tokens[2]), ReleaseResult::Released);
    EXPECT_EQ(c->reserve(write_property())->invoke_id, 3);
}

TEST(Coordinator, SearchWrapsAroundSkippingLeased) {
    auto c = Coordinator::create();
    std::vector<LeaseToken> tokens;
    for (int i = 0; i < 256; ++i) tokens.push_back(*c->reserve(write_property()));
    ASSERT_EQ(c->release_token(tokens[254]), ReleaseResult::Released);
    ASSERT_EQ(c->release_token(tokens[3]), ReleaseResult::Released);
    // The cursor wrapped to 0: going up from there, 3 comes before 254.
    EXPECT_EQ(c->reserve(write_property())->invoke_id, 3);
    EXPECT_EQ(c->reserve(write_property())->invoke_id, 254);
}

TEST(Coordinator, GenerationExhaustedChangesNothing) {
    auto c = Coordinator::create_with_generation(std::numeric_limits<std::uint64_t>::max() - 1);
    auto last = c->reserve(write_property());
    ASSERT_TRUE(last);
    EXPECT_EQ(last->generation, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(last->invoke_id, 254) << "a new peer's search starts where the counter stands";
    auto refused = c->reserve(write_property());
    ASSERT_FALSE(refused);
    EXPECT_EQ(fmt::format("{}", refused.error()), "lease generation exhausted");
    EXPECT_EQ(c->leased(), 1u);
    EXPECT_TRUE(c->admit(peer_a(), simple_ack(1, 15)).is<AdmitResult::NoLease>());
}

TEST(Coordinator, ReserveErrorTexts) {
    EXPECT_EQ(ReserveError(ReserveError::Kind::AllLeased).message(), "all invoke IDs for the peer are leased");
    EXPECT_EQ(ReserveError(ReserveError::Kind::GenerationExhausted).message(), "lease generation exhausted");
    EXPECT_EQ(fmt::format("{}", ReserveError(ReserveError::Kind::Poisoned)), "coordinator state is poisoned");
}

TEST(Coordinator, CanonicalPeerEquality) {
    const std::uint8_t one[] = {0x0A};
    const std::uint8_t one_zero[] = {0x0A, 0x00};
    EXPECT_EQ(CanonicalPeer::routed(5, one), CanonicalPeer::routed(5, one));
    EXPECT_NE(CanonicalPeer::routed(5, one), CanonicalPeer::direct(one));
    EXPECT_NE(CanonicalPeer::routed(5, one), CanonicalPeer::routed(6, one));
    EXPECT_NE(CanonicalPeer::direct(one), CanonicalPeer::direct(one_zero));
}

struct AdmitCase {
    const char* name;
    LeaseMetadata lease;
    CanonicalPeer from;
    Apdu pdu;
    std::string want;
};

TEST(Coordinator, AdmitByPduKind) {
    const std::uint8_t short_mac[] = {0x0A};
    const AdmitCase cases[] = {
        {"confirmed request", write_property(), peer_a(), confirmed(0, 15),
         "NotAResponse"},
        {"unconfirmed request", write_property(), peer_a(), unconfirmed(8), "NotAResponse"},
        {"free identifier", write_property(), peer_a(), simple_ack(1, 15), "NoLease"},
        {"other peer", write_property(), peer_b(), simple_ack(0, 15), "NoLease"},
        {"routed vs direct", write_property(CanonicalPeer::routed(5, short_mac)),
         CanonicalPeer::direct(short_mac), simple_ack(0, 15), "NoLease"},

        {"simple ack", write_property(), peer_a(), simple_ack(0, 15),
         "Admitted(terminal)"},
        {"simple ack, other service", write_property(), peer_a(), simple_ack(0, 12),
         "ServiceMismatch(15, 12)"},
        {"simple ack where complex expected", read_property(), peer_a(),
         simple_ack(0, 12), "WrongAckKind"},
        {"simple ack for a notification", notification(), peer_a(), simple_ack(0, 1),
         "Admitted(terminal)"},

        {"complex ack", read_property(), peer_a(), complex_ack(0, 12),
         "Admitted(terminal)"},
        {"complex ack, other service", read_property(), peer_a(), complex_ack(0, 14),
         "ServiceMismatch(12, 14)"},
        {"complex ack where simple expected", write_property(), peer_a(),
         complex_ack(0, 15), "WrongAckKind"},
        {"complex ack for a notification, other service", notification(), peer_a(),
         complex_ack(0, 2), "ServiceMismatch(1, 2)"},
        {"complex ack for a notification", notification(), peer_a(), complex_ack(0, 1),
         "UnexpectedPdu"},

        {"segment, other service", read_property(), peer_a(),
         segment(0, 0, 99),
         "ServiceMismatch(12, 99)"},
        {"last segment", read_property(), peer_a(),
         segment(0, 3, 12, false),
         "Admitted(non-terminal)"},
        {"segment for a notification", notification(), peer_a(),
         segment(0, 0, 1), "UnexpectedPdu"},
        {"segment where simple expected", write_property(), peer_a(),
         segment(0, 0, 15), "WrongAckKind"},

        {"any-ack lease, simple ack", any_ack(true), peer_a(), simple_ack(0, 12), "Admitted(terminal)"},
        {"any-ack lease, complex ack", any_ack(false), peer_a(), complex_ack(0, 12), "Admitted(terminal)"},
        {"any-ack lease, segment", any_ack(false), peer_a(), segment(0, 0, 12), "Admitted(non-terminal)"},
        {"any-ack lease, other service", any_ack(false), peer_a(), simple_ack(0, 15), "ServiceMismatch(12, 15)"},

        {"segment ack",
         LeaseMetadata{
             .peer = peer_a(), .segmented_request = true, .service_choice = ConfirmedServiceChoice::WRITE_PROPERTY},
         peer_a(),
         segment_ack(0, true), "Admitted(non-terminal)"},
        {"segment ack from a client", LeaseMetadata{.peer = peer_a(), .segmented_request = true}, peer_a(),
         segment_ack(0, false), "WrongDirection"},
        {"segment ack, unsegmented request", write_property(), peer_a(),
         segment_ack(0, true), "UnexpectedPdu"},
        {"segment ack for a notification", notification(), peer_a(),
         segment_ack(0, true), "UnexpectedPdu"},

        {"error", read_property(), peer_a(), error_pdu(0, 12), "Admitted(terminal)"},
        {"error, other service", read_property(), peer_a(), error_pdu(0, 3), "ServiceMismatch(12, 3)"},
        {"reject", notification(), peer_a(), reject(0), "Admitted(terminal)"},
        {"abort by the server", read_property(), peer_a(), abort_pdu(0, true),
         "Admitted(terminal)"},
        {"abort by a client on a client lease", read_property(), peer_a(),
         abort_pdu(0, false), "WrongDirection"},
        {"abort by the notified device", notification(), peer_a(), abort_pdu(0, true),
         "Admitted(terminal)"},
        {"abort with the client flag on a notification", notification(), peer_a(),
         abort_pdu(0, false), "WrongDirection"},
    };
    for (const auto& c : cases) {
        auto coordinator = Coordinator::create();
        auto token = coordinator->reserve(c.lease);
        ASSERT_TRUE(token);
        const AdmitResult result = coordinator->admit(c.from, c.pdu);
        EXPECT_EQ(outcome_name(result), c.want) << c.name;
        if (const auto* a = result.admitted()) {
            EXPECT_EQ(a->token, *token) << c.name;
            EXPECT_EQ(a->metadata, c.lease) << c.name;
        }
        EXPECT_EQ(coordinator->leased(), 1u) << c.name << ": admit never frees";
    }
}

TEST(Coordinator, TerminalAdmittedOnceAndLeaseSurvivesStrangers) {
    auto c = Coordinator::create();
    ASSERT_TRUE(c->reserve(write_property()));
    const auto token = *c->reserve(read_property());  // invoke identifier 1

    // A stranger's answer leaves the lease open for the right peer.
    EXPECT_TRUE(c->admit(peer_b(), complex_ack(1, 12)).is<AdmitResult::NoLease>());
    // Segments, the last included, are non-terminal.
    for (std::uint8_t seq = 0; seq < 3; ++seq) {
        const AdmitResult r = c->admit(peer_a(), segment(1, seq, 12, seq < 2));
        EXPECT_EQ(outcome_name(r), "Admitted(non-terminal)") << int{seq};
    }
    EXPECT_EQ(outcome_name(c->admit(peer_a(), error_pdu(1, 12))), "Admitted(terminal)");
    EXPECT_EQ(outcome_name(c->admit(peer_a(), error_pdu(1, 12))), "AlreadyCompleted");
    EXPECT_EQ(outcome_name(c->admit(peer_a(), complex_ack(1, 12))), "AlreadyCompleted");
    // Non-terminal PDUs are still admitted after completion.
    EXPECT_EQ(outcome_name(c->admit(peer_a(), segment(1, 0, 12, false))),
              "Admitted(non-terminal)");
    EXPECT_EQ(c->release_token(token), ReleaseResult::Released);
    EXPECT_EQ(outcome_name(c->admit(peer_a(), error_pdu(1, 12))), "NoLease");
}

TEST(Coordinator, StaleTokensNeverReleaseALaterLease) {
    auto c = Coordinator::create();
    const LeaseToken first = *c->reserve(write_property());
    EXPECT_EQ(c->release_token(first), ReleaseResult::Released);
    EXPECT_EQ(c->cancel(first), ReleaseResult::AlreadyReleased);
    EXPECT_EQ(c->release_token(LeaseToken{.generation = 99, .invoke_id = 0}), ReleaseResult::NotLeased);
    // A lease is found by its generation: a released one stays released
    // whatever identifier a token names beside it.
    EXPECT_EQ(c->release_token(LeaseToken{.generation = 1, .invoke_id = 5}), ReleaseResult::AlreadyReleased);

    // Go once around so that identifier 0 is leased again.
    for (int i = 1; i < 256; ++i) ASSERT_TRUE(c->reserve(write_property()));
    const LeaseToken again = *c->reserve(write_property());
    ASSERT_EQ(again.invoke_id, 0);
    EXPECT_EQ(again.generation, 257u);
    EXPECT_EQ(c->release_token(first), ReleaseResult::AlreadyReleased);
    EXPECT_EQ(c->release_token(LeaseToken{.generation = 257, .invoke_id = 5}), ReleaseResult::NotLeased);
    EXPECT_EQ(outcome_name(c->admit(peer_a(), simple_ack(0, 15))),
              "Admitted(terminal)");
    EXPECT_EQ(c->cancel(again), ReleaseResult::Released);
}

// mac_a is a router, with a device of its own: an answer that names no
// remote source comes from mac_a and is known as peer_a's, so the requests
// to peer_a and those routed through mac_a never share an identifier in
// force. The devices behind it (and behind another router) keep theirs
// apart from one another, and from it.
TEST(Coordinator, ARoutersOwnDeviceAndTheDevicesRoutedThroughItNeverShareAnIdentifierInForce) {
    const std::uint8_t station_1[] = {0x01};
    const std::uint8_t station_2[] = {0x02};
    const auto behind = [&](std::span<const std::uint8_t> station, const std::uint8_t* router = mac_a,
                            std::uint16_t network = 5) {
        LeaseMetadata lease = write_property(CanonicalPeer::routed(network, station));
        lease.router.assign(router, router + sizeof mac_a);
        return lease;
    };
    auto c = Coordinator::create();
    std::vector<LeaseToken> routed;
    for (int i = 0; i < 256; ++i) routed.push_back(*c->reserve(behind(station_1)));

    const auto refused = c->reserve(write_property());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ReserveError::Kind::SharedRouter);
    EXPECT_TRUE(refused.error().shared());
    EXPECT_EQ(refused.error().message(),
              "every invoke ID free for the peer is leased to another request to the same MAC");
    // Beside it, another device behind the router, and one behind another
    // router: every identifier of theirs is free.
    const auto beside = c->reserve(behind(station_2));
    ASSERT_TRUE(beside);
    EXPECT_TRUE(c->reserve(behind(station_1, mac_b, 6)));
    EXPECT_TRUE(c->reserve(write_property(peer_b())));

    ASSERT_EQ(c->release_token(routed[7]), ReleaseResult::Released);
    const auto own = c->reserve(write_property());
    ASSERT_TRUE(own);
    EXPECT_EQ(own->invoke_id, 7);
    // An answer from the router naming no remote source is the router
    // device's only on its own identifier.
    EXPECT_TRUE(c->admit(peer_a(), simple_ack(8, 15)).is<AdmitResult::NoLease>());
    EXPECT_EQ(c->admit(peer_a(), simple_ack(7, 15)).admitted()->token, *own);
    EXPECT_TRUE(c->admit(CanonicalPeer::routed(5, station_1), simple_ack(7, 15)).is<AdmitResult::NoLease>());

    // The routed device passes over what the router's device holds.
    ASSERT_EQ(c->release_token(routed[8]), ReleaseResult::Released);
    routed.push_back(*c->reserve(behind(station_1)));
    EXPECT_EQ(routed.back().invoke_id, 8);
    const auto held = c->reserve(behind(station_1));
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().kind(), ReserveError::Kind::SharedRouter) << "7 is free for it, but the router's";
    ASSERT_EQ(c->release_token(routed[9]), ReleaseResult::Released);
    ASSERT_EQ(c->release_token(*own), ReleaseResult::Released);
    // Released, the router device's identifier goes back to the routed
    // device.
    for (const std::uint8_t id : {9, 7}) {
        routed.push_back(*c->reserve(behind(station_1)));
        EXPECT_EQ(routed.back().invoke_id, id);
    }

    // Once nothing routed through it is in force, the router's device has
    // all of its own.
    for (const LeaseToken& token : routed) (void)c->release_token(token);
    ASSERT_EQ(c->release_token(*beside), ReleaseResult::Released);
    for (int i = 0; i < 256; ++i) ASSERT_TRUE(c->reserve(write_property())) << i;
}

TEST(Coordinator, TokensHashAndCompare) {
    std::unordered_set<LeaseToken> table;
    auto c = Coordinator::create();
    for (int i = 0; i < 4; ++i) table.insert(*c->reserve(write_property()));
    EXPECT_EQ(table.size(), 4u);
    EXPECT_TRUE(table.contains(LeaseToken{.generation = 2, .invoke_id = 1}));
    EXPECT_FALSE(table.contains(LeaseToken{.generation = 2, .invoke_id = 2}));
}

TEST(LeaseGuard, ReleasesOnEveryPath) {
    auto c = Coordinator::create();
    {
        auto guard = c->reserve_guarded(write_property());
        ASSERT_TRUE(guard);
        EXPECT_EQ(c->leased(), 1u);
    }
    EXPECT_EQ(c->leased(), 0u);

    EXPECT_THROW(
        {
            auto guard = c->reserve_guarded(write_property());
            throw std::runtime_error("request failed");
        },
        std::runtime_error);
    EXPECT_EQ(c->leased(), 0u);

    std::optional<LeaseGuard> outer;
    {
        auto guard = c->reserve_guarded(write_property());
        outer.emplace(std::move(*guard));
    }
    EXPECT_EQ(c->leased(), 1u) << "moved-from guard released the lease";
    const LeaseToken token = outer->token();
    EXPECT_EQ(outer->release(), ReleaseResult::Released);
    EXPECT_EQ(outer->release(), ReleaseResult::NotLeased);
    outer.reset();
    EXPECT_EQ(c->release_token(token), ReleaseResult::AlreadyReleased);

    LeaseToken kept;
    {
        auto guard = c->reserve_guarded(write_property());
        kept = guard->dismiss();
    }
    EXPECT_EQ(c->leased(), 1u);
    EXPECT_EQ(c->release_token(kept), ReleaseResult::Released);
}

TEST(LeaseGuard, RefusalHoldsNothing) {
    auto c = Coordinator::create();
    std::vector<LeaseGuard> all;
    for (int i = 0; i < 256; ++i) all.push_back(std::move(*c->reserve_guarded(write_property())));
    auto refused = c->reserve_guarded(write_property());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ReserveError::Kind::AllLeased);
    all.clear();
    EXPECT_EQ(c->leased(), 0u);
}

TEST(Coordinator, ConcurrentReservationsAreDistinct) {
    auto c = Coordinator::create();
    constexpr int threads = 8;
    std::vector<std::vector<LeaseToken>> got(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < 32; ++i) got[t].push_back(*c->reserve(write_property()));
        });
    }
    for (auto& w : workers) w.join();
    std::set<int> ids;
    std::set<std::uint64_t> generations;
    for (const auto& tokens : got) {
        for (const auto& token : tokens) {
            ids.insert(token.invoke_id);
            generations.insert(token.generation);
        }
    }
    EXPECT_EQ(ids.size(), 256u);
    EXPECT_EQ(generations.size(), 256u);
    EXPECT_EQ(*generations.rbegin(), 256u);
    EXPECT_FALSE(c->reserve(write_property()));
}

TEST(Coordinator, ExceptionUnderTheLockPoisonsForGood) {
    auto c = Coordinator::create();
    // Eight octets do not fit inline: copying the lease's metadata allocates.
    const std::uint8_t long_mac[] = {1, 2, 3, 4, 5, 6, 7, 8};
    const CanonicalPeer peer = CanonicalPeer::direct(long_mac);
    const LeaseToken token = *c->reserve(write_property(peer));
    const Apdu ack = simple_ack(0, 15);

    fail_allocations = true;
    EXPECT_THROW((void)c->admit(peer, ack), std::bad_alloc);
    fail_allocations = false;

    EXPECT_TRUE(c->is_poisoned());
    auto refused = c->reserve(write_property());
    ASSERT_FALSE(refused);
    EXPECT_EQ(fmt::format("{}", refused.error()), "coordinator state is poisoned");
    EXPECT_TRUE(c->admit(peer, ack).is<AdmitResult::Poisoned>());
    EXPECT_EQ(c->release_token(token), ReleaseResult::Poisoned);
    // Requests are refused before the lock is consulted.
    EXPECT_TRUE(c->admit(peer, confirmed(0, 12)).is<AdmitResult::NotAResponse>());
}


// --- the reuse guard, on a clock the test moves -------------------------------------

using namespace std::chrono_literals;
using Time = CoordinatorClock::time_point;
const Time t0 = Time{} + 1h;

using Answer = Apdu (*)(std::uint8_t id);
Apdu simple_ack_15(std::uint8_t id) { return simple_ack(id, 15); }
Apdu complex_ack_12(std::uint8_t id) { return complex_ack(id, 12); }
Apdu error_12(std::uint8_t id) { return error_pdu(id, 12); }
Apdu reject_any(std::uint8_t id) { return reject(id); }
Apdu last_segment_12(std::uint8_t id) { return segment(id, 0, 12, false); }

// Ends `token` at `at`: answered by `answer` (admitted first), or, with
// none, given up.
void end(Coordinator& c, LeaseToken token, Answer answer, Time at, const CanonicalPeer& from = peer_a()) {
    if (answer != nullptr) {
        const Apdu pdu = answer(token.invoke_id);
        ASSERT_TRUE(c.admit(from, pdu).admitted()) << outcome_name(c.admit(from, pdu));
        ASSERT_EQ(c.release_token(token, LeaseEnding::Answered, at), ReleaseResult::Released);
    } else {
        ASSERT_EQ(c.release_token(token, LeaseEnding::Uncertain, at), ReleaseResult::Released);
    }
}

// Peer A and peer B as peers met two holds before t0, answered then.
void meet_both(Coordinator& c) {
    for (const CanonicalPeer& peer : {peer_a(), peer_b()}) {
        const auto token = c.reserve(write_property(peer), t0 - 2s);
        ASSERT_TRUE(token);
        end(c, *token, simple_ack_15, t0 - 2s, peer);
    }
}

// Every identifier of `peer` leased at `at`, by invoke identifier.
std::vector<LeaseToken> lease_all(Coordinator& c, const CanonicalPeer& peer = peer_a(), Time at = t0) {
    std::vector<LeaseToken> tokens(256);
    for (int i = 0; i < 256; ++i) {
        const LeaseToken token = *c.reserve(write_property(peer), at);
        tokens[token.invoke_id] = token;
    }
    return tokens;
}

LeaseMetadata named(LeaseMetadata metadata) {
    metadata.answer_names_request = true;
    return metadata;
}

TEST(ReuseGuard, AnUncertainReleaseIsHeldFromItsPeerWhileOthersAreFree) {
    auto c = Coordinator::create(ReuseGuard{1s, 10s});
    meet_both(*c);
    auto tokens = lease_all(*c, peer_a());
    ASSERT_EQ(c->release_token(tokens[5], LeaseEnding::Uncertain, t0), ReleaseResult::Released);
    end(*c, tokens[9], simple_ack_15, t0);
    // From the cursor on, 5 comes first, but is held; 9 was answered.
    EXPECT_EQ(c->reserve(write_property(), t0 + 1ms)->invoke_id, 9);
    // Only 5 is free now: the request waits for it...
    const auto held = c->reserve(write_property(), t0 + 1ms);
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().kind(), ReserveError::Kind::Guarded);
    EXPECT_EQ(held.error().ready_at(), t0 + 1s);
    EXPECT_EQ(fmt::format("{}", held.error()), "every free invoke ID could still get a late answer from this peer");
    // ... the old form, which knows no time, does not; another peer, whose
    // identifiers are its own, need not.
    auto other = c->reserve(write_property(peer_b()), t0 + 1ms);
    ASSERT_TRUE(other);
    ASSERT_EQ(c->release_token(*other, LeaseEnding::Uncertain, t0 + 2ms), ReleaseResult::Released);
    // B's release holds B's identifier from B, and nothing of A's.
    EXPECT_EQ(c->reserve(write_property(peer_b()), t0 + 3ms)->invoke_id, other->invoke_id + 1);
    EXPECT_EQ(c->reserve(write_property(), t0 + 3ms).error().ready_at(), t0 + 1s);
    EXPECT_EQ(c->reserve(write_property(), t0 + 1s)->invoke_id, 5);
}

// Identifier 5 is the only one free; peer A, met just now, last used it as
// the case says. The next request to A gets it, or waits for the hold.
TEST(ReuseGuard, AUseHoldsItsIdentifierFromWhatALateAnswerToItCouldBeTakenFor) {
    struct Case {
        const char* name;
        LeaseMetadata earlier;
        Answer answer;  // none: given up
        LeaseMetadata next;
        bool held;
    };
    const Case cases[] = {
        {"a write's Simple-ACK, to a write", write_property(), simple_ack_15, write_property(), true},
        {"a write's Simple-ACK, to a read", write_property(), simple_ack_15, named(read_property()), false},
        {"a read's Complex-ACK, to a write", named(read_property()), complex_ack_12, write_property(), false},
        {"a read's Complex-ACK, to a read it names", named(read_property()), complex_ack_12, named(read_property()),
         false},
        {"a Complex-ACK, to a request of its service that names nothing", read_property(), complex_ack_12,
         read_property(), true},
        {"a read's Error, to a read", named(read_property()), error_12, named(read_property()), true},
        {"a read's Error, to a write", named(read_property()), error_12, write_property(), false},
        {"a segmented answer, to a read", named(read_property()), last_segment_12, named(read_property()), true},
        {"a Reject, which names no service, to a write", named(read_property()), reject_any, write_property(), true},
        {"a write given up: anything, to a read", write_property(), nullptr, named(read_property()), true},
        {"a write, to another peer's write", write_property(), simple_ack_15, write_property(peer_b()), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto coordinator = Coordinator::create(ReuseGuard{1s, 10s});
        auto tokens = lease_all(*coordinator);
        ASSERT_EQ(coordinator->release_token(tokens[5]), ReleaseResult::Released);
        const auto earlier = coordinator->reserve(c.earlier, t0);
        ASSERT_TRUE(earlier);
        ASSERT_EQ(earlier->invoke_id, 5);
        end(*coordinator, *earlier, c.answer, t0);
        const auto next = coordinator->reserve(c.next, t0 + 10ms);
        if (c.held) {
            ASSERT_FALSE(next);
            EXPECT_EQ(next.error().ready_at(), t0 + 1s);
            EXPECT_TRUE(coordinator->reserve(c.next, t0 + 1s));
        } else {
            ASSERT_TRUE(next);
            // Another peer's identifiers are its own.
            if (c.next.peer == peer_a()) {
                EXPECT_EQ(next->invoke_id, 5);
            }
        }
    }
}

// A peer's answered uses hold while it is new (met less than a hold ago)
// and while it is remembered as answering late or twice, but not when an
// answer that comes for nobody was owed (its request given up).
TEST(ReuseGuard, AnAnsweredUseHoldsWhileItsPeerIsNewOrAnswersLate) {
    auto c = Coordinator::create(ReuseGuard{1s, 10s});
    auto tokens = lease_all(*c);
    // Identifiers 1 and 2 are free; everything else stays leased.
    for (int id : {1, 2}) ASSERT_EQ(c->release_token(tokens[id]), ReleaseResult::Released);
    const auto write = [&](Time at) { return c->reserve(write_property(), at); };

    // Met at t0: its answers may yet come twice for all anyone knows.
    end(*c, *write(t0), simple_ack_15, t0);
    const auto second = write(t0 + 1ms);
    ASSERT_EQ(second->invoke_id, 2);
    const auto held = write(t0 + 2ms);
    ASSERT_FALSE(held) << "a new peer's answered write";
    EXPECT_EQ(held.error().ready_at(), t0 + 1s);

    // A hold later it is known: an answered write holds nothing.
    end(*c, *second, simple_ack_15, t0 + 1s);
    const auto k1 = *write(t0 + 1s + 1ms);
    const auto k2 = write(t0 + 1s + 1ms);
    ASSERT_TRUE(k2) << "a known peer's answered write";
    EXPECT_EQ(k1.invoke_id, 1);
    EXPECT_EQ(k2->invoke_id, 2);

    // The answer to a write given up on was owed: no sign of anything.
    ASSERT_EQ(c->release_token(*k2, LeaseEnding::Uncertain, t0 + 1s + 2ms), ReleaseResult::Released);
    c->note_late_answer(peer_a(), 2, t0 + 1s + 3ms);
    end(*c, k1, simple_ack_15, t0 + 1s + 4ms);
    const auto k3 = write(t0 + 1s + 5ms);
    ASSERT_TRUE(k3) << "held after an answer that was owed";
    EXPECT_EQ(k3->invoke_id, 1);

    // An answer twice, on identifier 1 whose write was answered: from now
    // on every use with A within its hold holds, those before included.
    end(*c, *k3, simple_ack_15, t0 + 1s + 6ms);
    c->note_late_answer(peer_a(), 1, t0 + 1s + 7ms);
    const auto late = write(t0 + 1s + 8ms);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().ready_at(), t0 + 2s + 2ms) << "2, given up, first; then 1";
    const auto other = c->reserve(write_property(peer_b()), t0 + 1s + 8ms);
    ASSERT_TRUE(other) << "A taints no other peer";
    ASSERT_EQ(c->release_token(*other), ReleaseResult::Released);

    // Answered after the memory of the late answer is over, an identifier
    // is free at once again.
    end(*c, *write(t0 + 6s), simple_ack_15, t0 + 6s);
    end(*c, *write(t0 + 12s), simple_ack_15, t0 + 12s);
    const auto a1 = write(t0 + 12s + 1ms);
    const auto a2 = write(t0 + 12s + 1ms);
    ASSERT_TRUE(a1 && a2);
    for (const auto& token : {*a1, *a2}) ASSERT_EQ(c->release_token(token), ReleaseResult::Released);

    // A peer unused for the memory is forgotten, and new when met again.
    for (const LeaseToken& token : tokens) (void)c->release_token(token);
    EXPECT_EQ(c->leased(peer_a()), 0u);
    EXPECT_EQ(c->peers(), 1u) << "B, unused for the memory, is forgotten";
    tokens = lease_all(*c, peer_a(), t0 + 30s);
    for (int id : {1, 2}) ASSERT_EQ(c->release_token(tokens[id]), ReleaseResult::Released);
    end(*c, *write(t0 + 30s), simple_ack_15, t0 + 30s);
    ASSERT_TRUE(write(t0 + 30s + 1ms));
    EXPECT_FALSE(write(t0 + 30s + 1ms)) << "met anew: its answered write holds";
}

TEST(ReuseGuard, WithNewPeersTakenAtTheirWordOnlyUncertainOrLateUsesHold) {
    auto c = Coordinator::create(ReuseGuard{.hold = 1s, .memory = 10s, .holds_new_peers = false});
    auto tokens = lease_all(*c);
    for (int id : {1, 2}) ASSERT_EQ(c->release_token(tokens[id]), ReleaseResult::Released);
    const auto write = [&](Time at) { return c->reserve(write_property(), at); };

    // Met at t0, answered at once: nothing holds.
    end(*c, *write(t0), simple_ack_15, t0);
    const auto second = write(t0 + 1ms);
    const auto third = write(t0 + 1ms);
    ASSERT_TRUE(second && third) << "a new peer's answered write";
    // Given up: it holds, new peer or not.
    ASSERT_EQ(c->release_token(*second, LeaseEnding::Uncertain, t0 + 2ms), ReleaseResult::Released);
    const auto held = write(t0 + 3ms);
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().ready_at(), t0 + 1s + 2ms);
    // Seen answering twice: its answered uses hold too.
    end(*c, *third, simple_ack_15, t0 + 4ms);
    c->note_late_answer(peer_a(), third->invoke_id, t0 + 5ms);
    const auto given_up_free = write(t0 + 1s + 3ms);
    ASSERT_TRUE(given_up_free);
    EXPECT_EQ(given_up_free->invoke_id, second->invoke_id);
    const auto late = write(t0 + 1s + 3ms);
    ASSERT_FALSE(late) << "answered, by a peer seen answering twice";
    EXPECT_EQ(late.error().ready_at(), t0 + 1s + 4ms);
}

// Peers pass through identifiers at random, reads whose answers name them
// and writes, answered (Simple-ACK, Complex-ACK, Error, Reject) or given
// up, some seen answering late, on a clock that moves a few milliseconds a
// step. A model that keeps every use decides what the coordinator must do:
// it never hands out an identifier a late answer to one of the peer's uses
// could still land on, and refuses only when every free identifier is so
// held, with the time the first of them comes free. A dozen peers, and a
// site of six hundred, whose known peers' answered uses hold nothing.
TEST(ReuseGuard, NoRequestGetsAnIdentifierALateAnswerCouldLandOnAndNoneWaitsForNothing) {
    const auto hold = 300ms;
    // Peers go in and out of being late; none is forgotten in the run: the
    // few used all the time, the many remembered long.
    const struct {
        int peer_count;
        std::chrono::seconds memory;
    } runs[] = {{2, 3s}, {12, 3s}, {600, 1000s}};
    for (const auto [peer_count, memory] : runs) {
        SCOPED_TRACE(fmt::format("{} peers", peer_count));
        auto c = Coordinator::create(ReuseGuard{hold, memory});
        std::mt19937 random(57 + peer_count);
        std::vector<std::array<std::uint8_t, 2>> macs(peer_count);
        for (int p = 0; p < peer_count; ++p) macs[p] = {static_cast<std::uint8_t>(p >> 8), static_cast<std::uint8_t>(p)};
        const auto peer_of = [&](int p) { return CanonicalPeer::direct(macs[p]); };
        struct Use {
            int peer;
            std::uint8_t id;
            bool read;
            Time until;
            int answer;  // 0 given up, 1 the service's acknowledgement, 2 Error, 3 Reject
            bool holds;
        };
        std::array<std::vector<Use>, 256> uses;  // by identifier
        std::vector<std::optional<Time>> met(peer_count);
        std::vector<Time> late_until(peer_count);
        struct Open {
            LeaseToken token;
            int peer;
            bool read;
        };
        std::vector<Open> open;
        std::vector<std::array<bool, 256>> leased(peer_count);  // by peer, by identifier
        const auto endangered_until = [&](int p, std::uint8_t id, bool read, Time now) {
            std::optional<Time> until;
            for (const Use& u : uses[id]) {
                if (u.peer != p || now >= u.until || !(u.holds || now < late_until[p])) continue;
                // A read's Complex-ACK names it, and reads are told apart.
                const bool same = u.read == read;
                const bool danger = u.answer == 0 || u.answer == 3 || (same && (u.answer == 2 || !u.read));
                if (danger && (!until || *until < u.until)) until = u.until;
            }
            return until;
        };
        Time now = t0;
        int refusals = 0;
        for (int step = 0; step < 40000; ++step) {
            now += std::chrono::microseconds(random() % 4000);
            if (step % 256 == 0) {
                for (auto& of_id : uses) std::erase_if(of_id, [&](const Use& u) { return u.until <= now; });
            }
            const int action = static_cast<int>(random() % 1000);
            if (action < 2) {
                // A duplicate answer from a peer, on an identifier none of
                // its uses still owes an answer on.
                const int p = static_cast<int>(random() % peer_count);
                const auto id = static_cast<std::uint8_t>(random());
                const bool owed = std::ranges::any_of(
                    uses[id], [&](const Use& u) { return u.peer == p && u.answer == 0 && now < u.until; });
                if (met[p] && !owed) late_until[p] = now + memory;
                c->note_late_answer(peer_of(p), id, now);
            } else if (action < 550 || open.empty()) {
                const int p = static_cast<int>(random() % peer_count);
                const bool read = random() % 2 == 0;
                const LeaseMetadata metadata = read ? named(read_property(peer_of(p))) : write_property(peer_of(p));
                if (!met[p]) met[p] = now;
                const auto token = c->reserve(metadata, now);
                if (token) {
                    const auto until = endangered_until(p, token->invoke_id, read, now);
                    ASSERT_FALSE(until) << "step " << step << ": identifier " << int(token->invoke_id)
                                        << " handed out inside a hold";
                    open.push_back(Open{*token, p, read});
                    leased[p][token->invoke_id] = true;
                    continue;
                }
                if (token.error().kind() == ReserveError::Kind::AllLeased) {
                    ASSERT_EQ(std::ranges::count(leased[p], true), 256) << "step " << step;
                    continue;
                }
                ASSERT_EQ(token.error().kind(), ReserveError::Kind::Guarded) << "step " << step;
                ++refusals;
                std::optional<Time> first_free;
                for (int id = 0; id < 256; ++id) {
                    if (leased[p][id]) continue;
                    const auto until = endangered_until(p, static_cast<std::uint8_t>(id), read, now);
                    ASSERT_TRUE(until) << "step " << step << ": refused with " << id << " free";
                    if (!first_free || *until < *first_free) first_free = until;
                }
                ASSERT_EQ(token.error().ready_at(), first_free) << "step " << step;
            } else {
                const std::size_t which = random() % open.size();
                const Open o = open[which];
                open.erase(open.begin() + static_cast<std::ptrdiff_t>(which));
                leased[o.peer][o.token.invoke_id] = false;
                const int answer = static_cast<int>(random() % 4);
                const CanonicalPeer peer = peer_of(o.peer);
                if (answer != 0) {
                    const std::uint8_t id = o.token.invoke_id;
                    const Apdu pdu = answer == 1 ? (o.read ? complex_ack(id, 12) : simple_ack(id, 15))
                                     : answer == 2 ? error_pdu(id, o.read ? 12 : 15)
                                                   : reject(id);
                    ASSERT_TRUE(c->admit(peer, pdu).admitted());
                }
                const auto ending = answer == 0 ? LeaseEnding::Uncertain : LeaseEnding::Answered;
                ASSERT_EQ(c->release_token(o.token, ending, now), ReleaseResult::Released);
                const bool holds = answer == 0 || now - *met[o.peer] < hold || now < late_until[o.peer];
                uses[o.token.invoke_id].push_back(Use{o.peer, o.token.invoke_id, o.read, now + hold, answer, holds});
            }
        }
        if (peer_count <= 12) {
            EXPECT_GT(refusals, 0) << "the run never met a hold";
        }
    }
}

// More uses of one identifier with one peer come within a hold than it
// keeps: the use made room for is not forgotten, the identifier is held
// from every request to the peer until that use would have run out.
TEST(ReuseGuard, AUseMadeRoomForStillHoldsTheIdentifier) {
    auto c = Coordinator::create(ReuseGuard{1s, 10s});
    auto tokens = lease_all(*c);
    ASSERT_EQ(c->release_token(tokens[7]), ReleaseResult::Released);
    // A write answered while the peer is new: it holds 7 from writes alone.
    end(*c, *c->reserve(write_property(), t0), simple_ack_15, t0);
    // Then reads of two services whose answers name them, in turn, so that
    // no two uses in a row are one record: none holds 7 from such a read.
    LeaseMetadata multiple = named(read_property());
    multiple.service_choice = ConfirmedServiceChoice::READ_PROPERTY_MULTIPLE;
    Time now = t0;
    for (int i = 0; i < 1024; ++i) {
        now += 10us;
        const bool first_kind = i % 2 == 0;
        const auto token = c->reserve(first_kind ? named(read_property()) : multiple, now);
        ASSERT_TRUE(token) << i;
        ASSERT_EQ(token->invoke_id, 7);
        ASSERT_TRUE(c->admit(peer_a(), complex_ack(7, first_kind ? 12 : 14)).admitted());
        ASSERT_EQ(c->release_token(*token, LeaseEnding::Answered, now), ReleaseResult::Released);
    }
    // The write's use was dropped for room: 7 is held from every request
    // until the write's hold is over.
    const auto held = c->reserve(named(read_property()), now);
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().ready_at(), t0 + 1s);
    EXPECT_TRUE(c->reserve(named(read_property()), t0 + 1s));
}

// A site's devices go round their identifiers many times, answered, timed
// out, some answering late; hours later nothing of them is kept, and the
// forgetting took a few peers per call, never a walk of them all.
TEST(ReuseGuard, APeersStateGoesOnceNothingOfItIsInForce) {
    auto c = Coordinator::create(ReuseGuard{1s, 10s});
    constexpr int devices = 100;
    std::vector<std::array<std::uint8_t, 2>> macs(devices);
    for (int d = 0; d < devices; ++d) macs[d] = {static_cast<std::uint8_t>(d >> 8), static_cast<std::uint8_t>(d)};
    const auto peer = [&](int d) { return CanonicalPeer::direct(macs[d]); };
    Time now = t0;
    std::vector<LeaseToken> open;
    // Twice round each device's identifiers, and more.
    for (int round = 0; round < 520; ++round, now += 5ms) {
        for (int d = 0; d < devices; ++d) {
            const auto token = c->reserve(write_property(peer(d)), now);
            ASSERT_TRUE(token) << round << " " << d;
            if (d % 10 == 0) {
                open.push_back(*token);  // ends a round later, unanswered
            } else {
                end(*c, *token, simple_ack_15, now, peer(d));
            }
            if (d % 11 == 0) c->note_late_answer(peer(d), token->invoke_id, now);
        }
        for (const LeaseToken& token : std::exchange(open, {})) {
            ASSERT_EQ(c->release_token(token, LeaseEnding::Uncertain, now), ReleaseResult::Released);
        }
    }
    EXPECT_EQ(c->leased(), 0u);
    EXPECT_EQ(c->peers(), static_cast<std::size_t>(devices));
    // Hours later, one device in use: the others go as calls come.
    now += 3h;
    const CanonicalPeer active = CanonicalPeer::direct(std::array<std::uint8_t, 1>{0xEE});
    for (int i = 0; i < devices && c->peers() > 1; ++i, now += 1ms) {
        end(*c, *c->reserve(write_property(active), now), simple_ack_15, now, active);
        // A few a call, never a walk of them all.
        if (i == 0) {
            EXPECT_GE(c->peers(), static_cast<std::size_t>(devices + 1 - 16));
        }
    }
    EXPECT_EQ(c->peers(), 1u);
}

TEST(ReuseGuard, WithoutAGuardOrATimeNothingIsHeld) {
    for (bool guarded : {false, true}) {
        auto c = guarded ? Coordinator::create(ReuseGuard{1s, 10s}) : Coordinator::create();
        auto tokens = lease_all(*c, peer_a());
        ASSERT_EQ(c->release_token(tokens[4], LeaseEnding::Uncertain, t0), ReleaseResult::Released);
        if (guarded) {
            EXPECT_EQ(c->reserve(write_property())->invoke_id, 4) << "the form without a time";
        } else {
            EXPECT_EQ(c->reserve(write_property(), t0)->invoke_id, 4);
        }
    }
}

}  // namespace
}  // namespace bacnet
