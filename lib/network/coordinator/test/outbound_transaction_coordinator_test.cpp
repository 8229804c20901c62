#include "bacnet/network/outbound_transaction_coordinator.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <new>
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
    static const char* const names[] = {"Admitted",       "NotAResponse",    "NoLease",       "PeerMismatch",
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
    EXPECT_EQ(fmt::format("{}", refused.error()), "all invoke IDs are leased");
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
    EXPECT_EQ(last->invoke_id, 0);
    auto refused = c->reserve(write_property());
    ASSERT_FALSE(refused);
    EXPECT_EQ(fmt::format("{}", refused.error()), "lease generation exhausted");
    EXPECT_EQ(c->leased(), 1u);
    EXPECT_TRUE(c->admit(peer_a(), simple_ack(1, 15)).is<AdmitResult::NoLease>());
}

TEST(Coordinator, ReserveErrorTexts) {
    EXPECT_EQ(ReserveError(ReserveError::Kind::AllLeased).message(), "all invoke IDs are leased");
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
        {"other peer", write_property(), peer_b(), simple_ack(0, 15), "PeerMismatch"},
        {"routed vs direct", write_property(CanonicalPeer::routed(5, short_mac)),
         CanonicalPeer::direct(short_mac), simple_ack(0, 15), "PeerMismatch"},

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
         "Admitted(non-terminal)"},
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

        {"error, any service", read_property(), peer_a(), error_pdu(0, 3),
         "Admitted(terminal)"},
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
    EXPECT_TRUE(c->admit(peer_b(), complex_ack(1, 12)).is<AdmitResult::PeerMismatch>());
    // Segments of any service choice, the last included, are non-terminal.
    for (std::uint8_t seq = 0; seq < 3; ++seq) {
        const AdmitResult r = c->admit(peer_a(), segment(1, seq, seq, seq < 2));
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
    EXPECT_EQ(c->release_token(LeaseToken{.generation = 1, .invoke_id = 5}), ReleaseResult::NotLeased);

    // Go once around so that identifier 0 is leased again.
    for (int i = 1; i < 256; ++i) ASSERT_TRUE(c->reserve(write_property()));
    const LeaseToken again = *c->reserve(write_property());
    ASSERT_EQ(again.invoke_id, 0);
    EXPECT_EQ(again.generation, 257u);
    EXPECT_EQ(c->release_token(first), ReleaseResult::NotLeased);
    EXPECT_EQ(outcome_name(c->admit(peer_a(), simple_ack(0, 15))),
              "Admitted(terminal)");
    EXPECT_EQ(c->cancel(again), ReleaseResult::Released);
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
const CoordinatorClock::time_point t0 = CoordinatorClock::time_point{} + 1h;

// Peer A and peer B as peers met two holds before t0, answered then.
void meet_both(Coordinator& c) {
    for (const CanonicalPeer& peer : {peer_a(), peer_b()}) {
        const auto token = c.reserve(write_property(peer), t0 - 2s);
        ASSERT_TRUE(token);
        ASSERT_EQ(c.release_token(*token, LeaseEnding::Answered, t0 - 2s), ReleaseResult::Released);
    }
}

// Every identifier leased to peer A at t0, by invoke identifier.
std::vector<LeaseToken> lease_all(Coordinator& c) {
    std::vector<LeaseToken> tokens(256);
    for (int i = 0; i < 256; ++i) {
        const LeaseToken token = *c.reserve(write_property(), t0);
        tokens[token.invoke_id] = token;
    }
    return tokens;
}

TEST(ReuseGuard, AnUncertainReleaseIsHeldFromItsPeerWhileOthersAreFree) {
    auto c = Coordinator::create(ReuseGuard{1s, 10s});
    meet_both(*c);
    auto tokens = lease_all(*c);
    ASSERT_EQ(c->release_token(tokens[5], LeaseEnding::Uncertain, t0), ReleaseResult::Released);
    ASSERT_EQ(c->release_token(tokens[9], LeaseEnding::Answered, t0), ReleaseResult::Released);
    // From the cursor on, 5 comes first, but is held; 9 was answered.
    EXPECT_EQ(c->reserve(write_property(), t0 + 1ms)->invoke_id, 9);
    // Only 5 is free now: a request whose answer names nothing waits for it...
    const auto held = c->reserve(write_property(), t0 + 1ms);
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().kind(), ReserveError::Kind::Guarded);
    EXPECT_EQ(held.error().ready_at(), t0 + 1s);
    EXPECT_EQ(fmt::format("{}", held.error()), "every free invoke ID could still get a late answer from this peer");
    // ... the old form, which knows no time, does not; another peer need not.
    auto other = c->reserve(write_property(peer_b()), t0 + 1ms);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->invoke_id, 5);
    ASSERT_EQ(c->release_token(*other, LeaseEnding::Uncertain, t0 + 2ms), ReleaseResult::Released);
    // Released by B, it is still held from A until A's own hold is over,
    // and now from B as well.
    const auto still = c->reserve(write_property(), t0 + 3ms);
    ASSERT_FALSE(still);
    EXPECT_EQ(still.error().ready_at(), t0 + 1s);
    EXPECT_EQ(c->reserve(write_property(peer_b()), t0 + 3ms).error().ready_at(), t0 + 1s + 2ms);
    EXPECT_EQ(c->reserve(write_property(), t0 + 1s)->invoke_id, 5);
}

// Two peers take turns, 2 ms apart, through several wraps of the
// identifiers, each request released at once: answered by peers met just
// now, or uncertain by peers met long ago. Neither is ever given an
// identifier its own last use of still holds, whatever the other did with
// it since, and is refused only when its own uses hold them all; once both
// are known, an answered identifier comes straight back.
TEST(ReuseGuard, EachPeersHoldOutlastsTheOtherPeersUseOfTheIdentifier) {
    const auto hold = 1500ms;
    for (const LeaseEnding ending : {LeaseEnding::Answered, LeaseEnding::Uncertain}) {
        SCOPED_TRACE(ending == LeaseEnding::Answered ? "answered, met just now" : "uncertain, met long ago");
        auto c = Coordinator::create(ReuseGuard{hold, 10 * hold});
        if (ending == LeaseEnding::Uncertain) meet_both(*c);
        const CanonicalPeer peers[] = {peer_a(), peer_b()};
        // When each peer's last use of each identifier stops holding it.
        CoordinatorClock::time_point held_until[2][256]{};
        CoordinatorClock::time_point now = t0;
        for (int request = 0; request < 2000; ++request, now += 2ms) {
            const int p = request % 2;
            const auto token = c->reserve(write_property(peers[p]), now);
            if (!token) {
                const auto first_free = *std::min_element(std::begin(held_until[p]), std::end(held_until[p]));
                ASSERT_GT(first_free, now) << "request " << request << " refused with an identifier free";
                ASSERT_EQ(token.error().ready_at(), first_free) << "request " << request;
                continue;
            }
            ASSERT_GE(now, held_until[p][token->invoke_id])
                << "request " << request << " was given " << int(token->invoke_id) << " inside its hold";
            ASSERT_EQ(c->release_token(*token, ending, now), ReleaseResult::Released);
            const bool held = ending == LeaseEnding::Uncertain || now < t0 + hold;
            held_until[p][token->invoke_id] = held ? now + hold : CoordinatorClock::time_point{};
        }
        now += hold;
        auto tokens = std::vector<LeaseToken>(256);
        for (int i = 0; i < 256; ++i) {
            const auto token = c->reserve(write_property(), now);
            ASSERT_TRUE(token);
            tokens[token->invoke_id] = *token;
        }
        ASSERT_EQ(c->release_token(tokens[42], LeaseEnding::Answered, now), ReleaseResult::Released);
        EXPECT_EQ(c->reserve(write_property(), now)->invoke_id, 42);
    }
}

// More peers pass through one identifier, uncertain, than it keeps uses
// of: the use made room for is not forgotten, the identifier is held from
// everyone until that use would have run out.
TEST(ReuseGuard, AUseMadeRoomForStillHoldsTheIdentifier) {
    auto c = Coordinator::create(ReuseGuard{1s, 10s});
    auto tokens = lease_all(*c);
    ASSERT_EQ(c->release_token(tokens[7], LeaseEnding::Uncertain, t0), ReleaseResult::Released);
    std::vector<std::uint8_t> macs(16);
    for (std::uint8_t i = 0; i < 16; ++i) {
        macs[i] = i;
        const auto token = c->reserve(write_property(CanonicalPeer::direct(std::span(&macs[i], 1))), t0 + 1ms);
        if (!token) break;
        ASSERT_EQ(token->invoke_id, 7);
        ASSERT_EQ(c->release_token(*token, LeaseEnding::Uncertain, t0 + 1ms), ReleaseResult::Released);
    }
    const std::uint8_t stranger[] = {0xEE};
    for (const CanonicalPeer& peer : {peer_a(), CanonicalPeer::direct(stranger)}) {
        const auto held = c->reserve(write_property(peer), t0 + 2ms);
        ASSERT_FALSE(held);
        EXPECT_EQ(held.error().ready_at(), t0 + 1s);
    }
    EXPECT_EQ(c->reserve(write_property(), t0 + 1s)->invoke_id, 7);
}

TEST(ReuseGuard, ARequestWhoseAnswerNamesItTakesTheOldestHeldIdentifier) {
    auto c = Coordinator::create(ReuseGuard{1s, 10s});
    auto tokens = lease_all(*c);
    ASSERT_EQ(c->release_token(tokens[7], LeaseEnding::Uncertain, t0 + 5ms), ReleaseResult::Released);
    ASSERT_EQ(c->release_token(tokens[3], LeaseEnding::Uncertain, t0 + 2ms), ReleaseResult::Released);
    auto read = read_property();
    read.answer_names_request = true;
    EXPECT_EQ(c->reserve(read, t0 + 10ms)->invoke_id, 3);
    // Once the hold is over, anything takes it.
    EXPECT_FALSE(c->reserve(write_property(), t0 + 1s));
    EXPECT_EQ(c->reserve(write_property(), t0 + 1s + 5ms)->invoke_id, 7);
}

TEST(ReuseGuard, APeerSeenAnsweringLateHasEveryRecentIdentifierHeld) {
    auto c = Coordinator::create(ReuseGuard{1s, 10s});
    auto tokens = lease_all(*c);
    for (int id : {1, 2}) ASSERT_EQ(c->release_token(tokens[id], LeaseEnding::Answered, t0), ReleaseResult::Released);
    c->note_late_answer(peer_a(), t0 + 1ms);
    const auto held = c->reserve(write_property(), t0 + 2ms);
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().ready_at(), t0 + 1s);
    // Another late peer does not make A clean, nor does A taint B.
    c->note_late_answer(peer_b(), t0 + 3ms);
    EXPECT_FALSE(c->reserve(write_property(), t0 + 4ms));
    EXPECT_EQ(c->reserve(write_property(peer_b()), t0 + 4ms)->invoke_id, 1);
    // Released again after the memory of the late answers is over, an
    // answered identifier is free at once.
    auto again = *c->reserve(write_property(), t0 + 1s);
    ASSERT_EQ(c->release_token(again, LeaseEnding::Answered, t0 + 11s), ReleaseResult::Released);
    EXPECT_EQ(c->reserve(write_property(), t0 + 11s + 1ms)->invoke_id, again.invoke_id);
}

TEST(ReuseGuard, ANewPeersAnsweredIdentifiersAreHeldUntilItHasBeenWatchedForAHold) {
    auto c = Coordinator::create(ReuseGuard{1s, 10s});
    auto tokens = lease_all(*c);
    // Met at t0: its answers may yet come twice for all anyone knows.
    for (int id : {1, 2}) ASSERT_EQ(c->release_token(tokens[id], LeaseEnding::Answered, t0), ReleaseResult::Released);
    const auto held = c->reserve(write_property(), t0 + 1ms);
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().ready_at(), t0 + 1s);
    // A hold later it is known: what it answers then is free at once.
    auto again = *c->reserve(write_property(), t0 + 1s);
    ASSERT_EQ(c->release_token(again, LeaseEnding::Answered, t0 + 1s + 1ms), ReleaseResult::Released);
    ASSERT_TRUE(c->reserve(write_property(), t0 + 1s + 2ms));  // the other one, whose hold is over
    EXPECT_EQ(c->reserve(write_property(), t0 + 1s + 2ms)->invoke_id, again.invoke_id);
}

TEST(ReuseGuard, WithoutAGuardOrATimeNothingIsHeld) {
    for (bool guarded : {false, true}) {
        auto c = guarded ? Coordinator::create(ReuseGuard{1s, 10s}) : Coordinator::create();
        auto tokens = lease_all(*c);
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
