/*
 * Leases one-octet invoke IDs per BACnet peer, matches incoming answers to the open leases, and
 * keeps a used identifier back while a late answer could be mistaken for one to a new request. A
 * reservation picks an identifier and files a lease under a fresh generation number; admission
 * finds that lease by peer and identifier; release drops it and, given a time and an ending,
 * records the use that later timed reservations consult. Peers left without leases wait in a
 * deadline queue, which timed calls sweep. One mutex covers all of this state: the public
 * operations take it, and the private helpers expect it to be held already.
 */
#include "bacnet/network/outbound_transaction_coordinator.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <type_traits>

namespace bacnet {

std::string_view ReserveError::message() const noexcept {
    switch (kind_) {
        case Kind::AllLeased:
            return "all invoke IDs for the peer are leased";
        case Kind::GenerationExhausted:
            return "lease generation exhausted";
        case Kind::Poisoned:
            return "coordinator state is poisoned";
        case Kind::Guarded:
            return "every free invoke ID could still get a late answer from this peer";
        case Kind::SharedRouter:
            return "every invoke ID free for the peer is leased to another request to the same MAC";
    }
    return {};
}

std::string_view to_string(ReleaseResult result) noexcept {
    switch (result) {
        case ReleaseResult::Released:
            return "Released";
        case ReleaseResult::AlreadyReleased:
            return "AlreadyReleased";
        case ReleaseResult::NotLeased:
            return "NotLeased";
        case ReleaseResult::Poisoned:
            return "Poisoned";
    }
    return {};
}

// Holds the mutex; if the section is left by an exception the state can no
// longer be trusted, and stays poisoned.
class OutboundTransactionCoordinator::Section {
public:
    // Counts the exceptions already in flight on entry, so that a release made during unwinding
    // does not poison a healthy state: entered at 1 and left at 1 is normal, left at 2 means this
    // section threw.
    explicit Section(OutboundTransactionCoordinator& c)
        : lock_(c.mutex_), poisoned_(c.poisoned_), exceptions_(std::uncaught_exceptions()) {}
    Section(const Section&) = delete;
    Section& operator=(const Section&) = delete;
    ~Section() {
        // The destructor body runs before the members are destroyed, so the flag is written while
        // the mutex is still held.
        if (std::uncaught_exceptions() > exceptions_) poisoned_ = true;
    }

private:
    std::lock_guard<std::mutex> lock_;
    bool& poisoned_;
    int exceptions_;
};

std::shared_ptr<OutboundTransactionCoordinator> OutboundTransactionCoordinator::create() {
    return std::make_shared<OutboundTransactionCoordinator>();
}

// The first lease made gets `counter` + 1. Starting at the largest 64-bit value makes a
// reservation that finds an identifier fail with GenerationExhausted. No lock is needed, as the
// object is not shared yet.
std::shared_ptr<OutboundTransactionCoordinator> OutboundTransactionCoordinator::create_with_generation(
    std::uint64_t counter) {
    auto c = create();
    c->generation_ = counter;
    return c;
}

std::shared_ptr<OutboundTransactionCoordinator> OutboundTransactionCoordinator::create(ReuseGuard guard) {
    auto c = create();
    c->guard_ = guard;
    return c;
}

// Without a time the reuse guard is off for this lease: no earlier use holds an identifier back
// from it, and its release records none.
std::expected<LeaseToken, ReserveError> OutboundTransactionCoordinator::reserve(LeaseMetadata metadata) {
    Section section(*this);
    return reserve_locked(std::move(metadata), std::nullopt);
}

std::expected<LeaseToken, ReserveError> OutboundTransactionCoordinator::reserve(LeaseMetadata metadata,
                                                                                CoordinatorClock::time_point now) {
    Section section(*this);
    return reserve_locked(std::move(metadata), now);
}

namespace {

// What a late answer to a use could be taken for, as bits: a request of the
// same service (a Simple-ACK, an Error, a segment of a Complex-ACK), one of
// the same service whose answers name nothing (an unsegmented Complex-ACK,
// which an answer that names its request tells apart), or any request (a
// Reject, an Abort or a Segment-ACK, which name no service).
constexpr std::uint8_t same_service = 1;
constexpr std::uint8_t same_service_unnamed = 2;
constexpr std::uint8_t any_service = 4;
// The bits add up to 7: what a use endangers when its ending is uncertain.
constexpr std::uint8_t anything = same_service | same_service_unnamed | any_service;

// `wait` after `now`; one past the clock's range never comes.
CoordinatorClock::time_point after(CoordinatorClock::time_point now, CoordinatorClock::duration wait) noexcept {
    // Compares with the room left before the maximum, so that the sum is not computed when it
    // would overflow.
    return wait >= CoordinatorClock::time_point::max() - now ? CoordinatorClock::time_point::max() : now + wait;
}

}  // namespace

std::size_t CanonicalPeerHash::operator()(const CanonicalPeer& peer) const noexcept {
    // FNV-1a over the network number and the MAC.
    std::size_t hash = 14695981039346656037ULL;
    const auto mix = [&hash](std::uint8_t octet) { hash = (hash ^ octet) * 1099511628211ULL; };
    // Network 300 mixes in as 1, 1, 44, high octet first. The leading 1 does not make routed and
    // direct peers hash apart for certain: a direct MAC of 01 00 05 0A hashes like MAC 0A on
    // network 5, and key comparison must tell them apart.
    if (const auto network = peer.network()) {
        mix(1);
        mix(static_cast<std::uint8_t>(*network >> 8));
        mix(static_cast<std::uint8_t>(*network));
    }
    for (const std::uint8_t octet : peer.mac()) mix(octet);
    return hash;
}

// Finds or makes the peer's entry. Leases and the idle queue keep pointers to it, so entries must
// stay put as the map grows, and may be erased only once no lease and no queue entry points at
// them.
OutboundTransactionCoordinator::PeerState& OutboundTransactionCoordinator::peer_state(const CanonicalPeer& peer) {
    auto [it, made] = peers_.try_emplace(peer);
    if (made) {
        it->second.key = &it->first;
        // A peer forgotten and met again goes on round its identifiers
        // rather than back to 0: one used a request at a time takes them in
        // turn, as the generations go.
        it->second.cursor = static_cast<std::uint8_t>(generation_);
    }
    return it->second;
}

// Searches once round the identifiers from the peer's cursor and takes the first that is not
// leased, not held for the same MAC and not held by the guard. Nothing is leased until every
// refusal has been ruled out; a refusal also clears away the entries made for the attempt.
std::expected<LeaseToken, ReserveError> OutboundTransactionCoordinator::reserve_locked(
    LeaseMetadata metadata, std::optional<CoordinatorClock::time_point> now) {
    if (poisoned_) return std::unexpected(ReserveError(ReserveError::Kind::Poisoned));
    const bool guarded = now && guard_.hold > CoordinatorClock::duration::zero();
    // Must come before the peer is looked up: sweeping may forget this very peer, and a reference
    // taken earlier would dangle.
    if (guarded) sweep(*now);
    PeerState& peer = peer_state(metadata.peer);
    bool late = false;
    if (guarded) {
        // `met` stays at the first guarded use and marks how new the peer is; `seen` moves with
        // each reservation and sets how long the peer is remembered.
        if (!peer.met) peer.met = *now;
        peer.seen = *now;
        late = *now < peer.late_until;
    }
    // The identifiers held by requests to the same MAC: routed through the
    // peer, for a router's own device; to its router's own device, for a
    // routed peer.
    const std::bitset<slot_count>* shared = nullptr;
    Router* router = nullptr;
    if (!metadata.peer.is_routed()) {
        if (!routers_.empty()) {
            if (const auto it = routers_.find(metadata.peer); it != routers_.end()) shared = &it->second.held;
        }
    } else if (!metadata.router.empty()) {
        // A routed peer avoids the identifiers of the router's own device, not those of other
        // peers behind the same router, so two of these may hold the same identifier at once.
        const CanonicalPeer own = CanonicalPeer::direct(metadata.router);
        if (const auto it = peers_.find(own); it != peers_.end()) shared = &it->second.leased;
        router = &routers_[own];
    }
    std::optional<std::uint8_t> found;
    // The free identifier the guard holds that comes free first, and when.
    std::optional<CoordinatorClock::time_point> first_ready;
    bool shared_skipped = false;
    if (!peer.leased.all()) {
        for (std::size_t step = 0; step < slot_count; ++step) {
            // The cast wraps the search round: cursor 250 and step 10 give identifier 4.
            const auto id = static_cast<std::uint8_t>(peer.cursor + step);
            if (peer.leased[id]) continue;
            if (shared && (*shared)[id]) {
                shared_skipped = true;
                continue;
            }
            const auto ready = guarded ? held_until(peer, id, metadata, late, *now) : std::nullopt;
            if (!ready) {
                found = id;
                break;
            }
            if (!first_ready || *ready < *first_ready) first_ready = ready;
        }
    }
    std::optional<ReserveError> refused;
    if (!found) {
        // A guarded identifier takes precedence in the refusal because it has a known time to try
        // again; leased ones come free whenever their holders release them.
        if (first_ready) {
            refused = ReserveError::guarded(*first_ready, shared_skipped);
        } else {
            refused = ReserveError(shared_skipped ? ReserveError::Kind::SharedRouter : ReserveError::Kind::AllLeased);
        }
    } else if (generation_ == std::numeric_limits<std::uint64_t>::max()) {
        refused = ReserveError(ReserveError::Kind::GenerationExhausted);
    }
    if (refused) {
        // The lookup above may have just made this router entry; with no leases on it, no release
        // would ever remove it.
        if (router && router->leases == 0) routers_.erase(CanonicalPeer::direct(metadata.router));
        // May erase the peer, so `peer` must not be used after this.
        if (peer.leases.empty()) went_idle(peer);
        return std::unexpected(*refused);
    }
    const std::uint64_t generation = generation_ + 1;
    if (router) {
        ++router->leases;
        // Counts the holders because several routed peers can share the identifier. The bit
        // mirrors a count above zero: it is set by the first holder and cleared by the last.
        if (router->holders[*found]++ == 0) router->held.set(*found);
    }
    // Moves the metadata away, so the router key and the guard checks that read it have to come
    // first.
    leases_.emplace(generation, Lease{std::move(metadata), &peer, router, *found, false, guarded, 0});
    peer.leases.emplace(*found, generation);
    peer.leased.set(*found);
    // The next search starts just past this identifier, so a released one is not taken again at
    // once; after 255 it goes back to 0.
    peer.cursor = static_cast<std::uint8_t>(*found + 1);
    generation_ = generation;
    return LeaseToken{generation, *found};
}

// Gives nothing when the identifier may be used now, otherwise the latest end among the uses that
// endanger this request. A use that left only a Simple-ACK for service 15 holds back another
// request of service 15 but not one of service 12. Expired uses are dropped on the way.
std::optional<CoordinatorClock::time_point> OutboundTransactionCoordinator::held_until(
    PeerState& peer, std::uint8_t id, const LeaseMetadata& metadata, bool late, CoordinatorClock::time_point now) {
    const auto it = peer.uses.find(id);
    if (it == peer.uses.end()) return std::nullopt;
    Uses& of_id = it->second;
    while (!of_id.uses.empty() && of_id.uses.front().until <= now) of_id.uses.pop_front();
    if (of_id.uses.empty() && of_id.held_from_all_until <= now) {
        peer.uses.erase(it);
        return std::nullopt;
    }
    std::optional<CoordinatorClock::time_point> until;
    // A use folded away for lack of room has lost its service, so it holds the identifier back
    // from every request.
    if (now < of_id.held_from_all_until) until = of_id.held_from_all_until;
    const bool unnamed = !metadata.answer_names_request;
    for (const Use& use : of_id.uses) {
        // Expiry is tested again because the pruning above stops at the first use still in force.
        // A use recorded without `holds` counts only while the peer is known to answer late.
        if (now >= use.until || !(use.holds || late)) continue;
        const bool same = use.service == metadata.service_choice;
        const bool endangers = (use.endangers & any_service) != 0 ||
                               (same && (use.endangers & same_service) != 0) ||
                               (same && unnamed && (use.endangers & same_service_unnamed) != 0);
        if (endangers && (!until || *until < use.until)) until = use.until;
    }
    return until;
}

// Records a use of the identifier, in release order. Must run before the lease is released, since
// going idle reads `in_force_until` to decide how long the peer is kept.
void OutboundTransactionCoordinator::remember(PeerState& peer, std::uint8_t id, const Use& use,
                                              CoordinatorClock::time_point now) {
    peer.in_force_until = std::max(peer.in_force_until, use.until);
    Uses& of_id = peer.uses[id];
    boost::circular_buffer<Use>& uses = of_id.uses;
    while (!uses.empty() && uses.front().until <= now) uses.pop_front();
    if (!uses.empty()) {
        // The same service, as the last use: one record for both, as a
        // burst to one peer gives.
        Use& last = uses.back();
        // Merging never shortens a hold: ends at 40 s and 43 s become 43 s, and bits 1 and 4
        // become 5. Uses that differ in `holds` or `owed` stay apart, because those flags are read
        // separately later.
        if (last.service == use.service && last.holds == use.holds && last.owed == use.owed) {
            last.until = std::max(last.until, use.until);
            last.endangers |= use.endangers;
            return;
        }
    }
    if (uses.full()) {
        // Grows on demand, to at least 4 and then by doubling, up to the limit, so identifiers
        // with few uses stay small.
        if (uses.capacity() < uses_per_identifier) {
            uses.set_capacity(std::min(uses_per_identifier, std::max<std::size_t>(4, uses.capacity() * 2)));
        } else {
            const Use& oldest = uses.front();
            // The oldest use gives way at the limit, but its hold survives in coarser form, for
            // all services. One that holds nothing back at present goes without trace.
            if (oldest.holds || now < peer.late_until) {
                of_id.held_from_all_until = std::max(of_id.held_from_all_until, oldest.until);
            }
            uses.pop_front();
        }
    }
    uses.push_back(use);
}

// Called when the peer has no leases left. Without a guard, or if no guarded request ever met it,
// the peer is forgotten at once; otherwise it is queued until its history can no longer matter.
// The caller's reference may be dead afterwards.
void OutboundTransactionCoordinator::went_idle(PeerState& peer) {
    if (guard_.hold <= CoordinatorClock::duration::zero() || !peer.met) {
        if (!peer.queued) forget(peer);
        return;
    }
    if (peer.queued) return;  // its entry comes first, and queues it again
    // A peer met again after this is new: a hold of caution, no more.
    const auto keep = std::max(guard_.hold, guard_.memory);
    // With the peer last seen at 100 s, a hold of 60 s and a memory of 300 s, it is kept until 400
    // s, or longer if a late mark or a use runs past that.
    const auto until = std::max({after(peer.seen, keep), peer.late_until, peer.in_force_until});
    // The flag keeps each peer to one queue entry, so taking that entry out leaves no stale
    // pointer when the peer is erased.
    peer.queued = true;
    idle_.emplace(until, &peer);
}

void OutboundTransactionCoordinator::forget(PeerState& peer) {
    // The key lives inside the entry being erased, so erasure goes by iterator and does not read
    // the key while it is destroyed.
    const auto it = peers_.find(*peer.key);
    if (it != peers_.end()) peers_.erase(it);
}

void OutboundTransactionCoordinator::sweep(CoordinatorClock::time_point now) {
    // A few a call: each call makes at most one peer idle, so the queue
    // never grows for want of sweeping.
    for (int n = 0; n < 8 && !idle_.empty() && idle_.top().first <= now; ++n) {
        PeerState& peer = *idle_.top().second;
        idle_.pop();
        peer.queued = false;
        if (!peer.leases.empty()) continue;  // in use again: queued when next idle
        const auto keep = std::max(guard_.hold, guard_.memory);
        // The deadline is worked out afresh, as the peer may have been used since it was queued:
        // queued for 400 s but seen again at 350 s, with 300 s to keep, it goes back for 650 s.
        const auto until = std::max({after(peer.seen, keep), peer.late_until, peer.in_force_until});
        if (now < until) {
            peer.queued = true;
            idle_.emplace(until, &peer);
        } else {
            forget(peer);
        }
    }
}

// Ties the lease to an object that releases it; this is not the reuse guard, which the untimed
// reservation leaves off. Sharing ownership requires the coordinator to be held by a shared
// pointer, as the create functions arrange.
std::expected<LeaseGuard, ReserveError> OutboundTransactionCoordinator::reserve_guarded(LeaseMetadata metadata) {
    auto token = reserve(std::move(metadata));
    if (!token) return std::unexpected(token.error());
    return LeaseGuard(shared_from_this(), *token);
}

namespace {

using Outcome = AdmitResult::Outcome;

std::uint8_t invoke_id_of(const Apdu& apdu) {
    return std::visit(
        [](const auto& pdu) -> std::uint8_t {
            using P = std::decay_t<decltype(pdu)>;
            if constexpr (std::is_same_v<P, UnconfirmedRequest>) {
                // An unconfirmed request carries no invoke ID. The 0 is a filler that never
                // reaches a lookup, since admission turns such requests away first.
                return 0;
            } else {
                return pdu.invoke_id;
            }
        },
        apdu);
}

// What a copy of `apdu`, come late, could be taken for.
std::uint8_t copy_endangers(const Apdu& apdu) noexcept {
    if (std::holds_alternative<SimpleAck>(apdu) || std::holds_alternative<ErrorPdu>(apdu)) return same_service;
    if (const auto* ack = std::get_if<ComplexAck>(&apdu)) return ack->segmented ? same_service : same_service_unnamed;
    return any_service;
}

// No refusal means the PDU is admitted; `terminal` says that it also completes the lease.
struct Verdict {
    std::optional<Outcome> refusal;
    bool terminal = false;
};

Verdict refuse(Outcome outcome) { return Verdict{std::move(outcome), false}; }

// The checks of step 4, by PDU kind; the lease's peer already matched.
// Every PDU that names a service (a Simple-ACK, a Complex-ACK or each of its
// segments, an Error) must name the lease's.
Verdict judge(const LeaseMetadata& lease, const Apdu& apdu) {
    return std::visit(
        [&](const auto& pdu) -> Verdict {
            using P = std::decay_t<decltype(pdu)>;
            if constexpr (std::is_same_v<P, SimpleAck>) {
                if (pdu.service_choice != lease.service_choice) {
                    return refuse(AdmitResult::ServiceMismatch{lease.service_choice, pdu.service_choice});
                }
                // `accepts_any_ack` lifts the check of the acknowledgement's kind, here and for a
                // Complex-ACK, but not the service check before it.
                if (!lease.accepts_any_ack && lease.expects_complex_ack) return refuse(AdmitResult::WrongAckKind{});
                return Verdict{std::nullopt, true};
            } else if constexpr (std::is_same_v<P, ComplexAck>) {
                if (pdu.service_choice != lease.service_choice) {
                    return refuse(AdmitResult::ServiceMismatch{lease.service_choice, pdu.service_choice});
                }
                // Stands before the kind check so that `accepts_any_ack` cannot let a Complex-ACK
                // through for a local server's lease.
                if (lease.local_server) return refuse(AdmitResult::UnexpectedPdu{});
                if (!lease.accepts_any_ack && !lease.expects_complex_ack) return refuse(AdmitResult::WrongAckKind{});
                // No segment completes the lease, not even the last one; it stays open until a
                // terminal PDU or a release.
                return Verdict{std::nullopt, !pdu.segmented};
            } else if constexpr (std::is_same_v<P, SegmentAck>) {
                if (!pdu.sent_by_server) return refuse(AdmitResult::WrongDirection{});
                if (lease.local_server || !lease.segmented_request) return refuse(AdmitResult::UnexpectedPdu{});
                return Verdict{std::nullopt, false};
            } else if constexpr (std::is_same_v<P, ErrorPdu>) {
                if (pdu.service_choice != lease.service_choice) {
                    return refuse(AdmitResult::ServiceMismatch{lease.service_choice, pdu.service_choice});
                }
                return Verdict{std::nullopt, true};
            } else if constexpr (std::is_same_v<P, Reject>) {
                // Names neither service nor direction here, so a matching peer and identifier are
                // enough.
                return Verdict{std::nullopt, true};
            } else if constexpr (std::is_same_v<P, Abort>) {
                // The peer answers a confirmed request as the server of that
                // transaction, a notification's recipient included.
                if (!pdu.sent_by_server) return refuse(AdmitResult::WrongDirection{});
                return Verdict{std::nullopt, true};
            } else {
                return refuse(AdmitResult::NotAResponse{});
            }
        },
        apdu);
}

}  // namespace

// Matches an answer to the open lease for its peer and identifier and judges it. Even a terminal
// answer leaves the lease in place and its identifier taken until the holder releases it.
AdmitResult OutboundTransactionCoordinator::admit(const CanonicalPeer& peer, const Apdu& apdu) {
    if (std::holds_alternative<ConfirmedRequest>(apdu) || std::holds_alternative<UnconfirmedRequest>(apdu)) {
        return {AdmitResult::NotAResponse{}};
    }
    const std::uint8_t id = invoke_id_of(apdu);
    Section section(*this);
    if (poisoned_) return {AdmitResult::Poisoned{}};
    // Only looks up, so an answer from an unknown peer adds no entry.
    const auto state = peers_.find(peer);
    if (state == peers_.end()) return {AdmitResult::NoLease{}};
    const auto leased = state->second.leases.find(id);
    if (leased == state->second.leases.end()) return {AdmitResult::NoLease{}};
    const std::uint64_t generation = leased->second;
    // The two maps change together under the lock, so the lease should be there; if not, `at`
    // throws and the section poisons the coordinator.
    Lease& lease = leases_.at(generation);
    Verdict verdict = judge(lease.metadata, apdu);
    if (verdict.refusal) return {std::move(*verdict.refusal)};
    if (verdict.terminal) {
        // A second terminal answer, such as a repeated Simple-ACK, is turned away; non-terminal
        // PDUs are still admitted after completion.
        if (lease.completed) return {AdmitResult::AlreadyCompleted{}};
        // Copy before marking: a failed copy leaves the lease as it was (and poisoned).
        AdmitResult result{AdmitResult::Admitted{LeaseToken{generation, id}, lease.metadata, true}};
        lease.completed = true;
        lease.answered |= copy_endangers(apdu);
        return result;
    }
    // The bits gather over the lease's life for its release to read: a segment of a Complex-ACK
    // and then an Abort give 1 | 4 = 5.
    lease.answered |= copy_endangers(apdu);
    return {AdmitResult::Admitted{LeaseToken{generation, id}, lease.metadata, false}};
}

// Records no use, even for a lease reserved with a time, so this use will not hold the identifier
// back.
ReleaseResult OutboundTransactionCoordinator::release_token(LeaseToken token) {
    Section section(*this);
    return release_locked(token);
}

ReleaseResult OutboundTransactionCoordinator::release_token(LeaseToken token, LeaseEnding ending,
                                                            CoordinatorClock::time_point now) {
    Section section(*this);
    if (poisoned_ || guard_.hold <= CoordinatorClock::duration::zero()) return release_locked(token);
    // Cannot remove this lease's peer, since peers with leases are passed over.
    sweep(now);
    const auto it = leases_.find(token.generation);
    // A stale or mismatched token and an unguarded lease have no use to record; the plain release
    // works out the result.
    if (it == leases_.end() || it->second.invoke_id != token.invoke_id || !it->second.guarded) {
        return release_locked(token);
    }
    const Lease& lease = it->second;
    PeerState& peer = *lease.peer;
    // Answered at its only transmission, a copy of what answered it could
    // still come; anything could, otherwise. Answered with nothing admitted
    // (ended before it was sent), nothing.
    const bool owed = ending == LeaseEnding::Uncertain;
    const Use use{
        .until = after(now, guard_.hold),
        .service = lease.metadata.service_choice,
        .endangers = owed ? anything : lease.answered,
        .holds = owed || (guard_.holds_new_peers && now - *peer.met < guard_.hold) || now < peer.late_until,
        .owed = owed,
    };
    if (use.endangers != 0) remember(peer, token.invoke_id, use, now);
    return release_locked(token);
}

ReleaseResult OutboundTransactionCoordinator::release_locked(LeaseToken token) {
    if (poisoned_) return ReleaseResult::Poisoned;
    const auto it = leases_.find(token.generation);
    if (it == leases_.end()) {
        // Every generation up to the counter's was leased once.
        return token.generation != 0 && token.generation <= generation_ ? ReleaseResult::AlreadyReleased
                                                                          : ReleaseResult::NotLeased;
    }
    // The right generation with the wrong identifier leaves the lease alone.
    if (it->second.invoke_id != token.invoke_id) return ReleaseResult::NotLeased;
    if (Router* router = it->second.router) {
        if (--router->holders[token.invoke_id] == 0) router->held.reset(token.invoke_id);
        // Reads the router's MAC from the lease, so it must come before the lease is erased.
        if (--router->leases == 0) routers_.erase(CanonicalPeer::direct(it->second.metadata.router));
    }
    PeerState& peer = *it->second.peer;
    peer.leases.erase(token.invoke_id);
    peer.leased.reset(token.invoke_id);
    leases_.erase(it);
    // Comes last because it may erase the peer.
    if (peer.leases.empty()) went_idle(peer);
    return ReleaseResult::Released;
}

// Marks the peer as one that answers late, for the length of the guard's memory. Until then its
// recorded uses count even without `holds`, and new ones are recorded as holding.
void OutboundTransactionCoordinator::note_late_answer(const CanonicalPeer& peer, std::uint8_t invoke_id,
                                                      CoordinatorClock::time_point now) {
    Section section(*this);
    if (poisoned_ || guard_.hold <= CoordinatorClock::duration::zero()) return;
    sweep(now);
    // A peer nothing was sent to within the memory is new when it is next
    // used, and held as such.
    const auto it = peers_.find(peer);
    if (it == peers_.end() || !it->second.met) return;
    PeerState& state = it->second;
    if (const auto of_id = state.uses.find(invoke_id); of_id != state.uses.end()) {
        const auto& uses = of_id->second.uses;
        // An answer still owed for this identifier explains the arrival, and that use holds the
        // identifier anyway, so the peer is not marked.
        if (std::ranges::any_of(uses, [&](const Use& use) { return use.owed && now < use.until; })) return;
    }
    state.late_until = std::max(state.late_until, after(now, guard_.memory));
}

std::size_t OutboundTransactionCoordinator::leased() const {
    // A plain lock is enough for the queries: they change nothing, so there is nothing to poison,
    // and they still answer once the state is poisoned.
    std::lock_guard lock(mutex_);
    return leases_.size();
}

std::size_t OutboundTransactionCoordinator::leased(const CanonicalPeer& peer) const {
    std::lock_guard lock(mutex_);
    const auto it = peers_.find(peer);
    return it == peers_.end() ? 0 : it->second.leases.size();
}

// Includes peers without leases that are still remembered for the guard.
std::size_t OutboundTransactionCoordinator::peers() const {
    std::lock_guard lock(mutex_);
    return peers_.size();
}

bool OutboundTransactionCoordinator::is_poisoned() const {
    std::lock_guard lock(mutex_);
    return poisoned_;
}

ReleaseResult LeaseGuard::release() noexcept {
    if (!coordinator_) return ReleaseResult::NotLeased;
    // Taking the pointer out first makes a second release return NotLeased. The local copy also
    // keeps the coordinator alive until its mutex is unlocked, even if this was the last owner.
    auto coordinator = std::move(coordinator_);
    coordinator_.reset();
    return coordinator->release_token(token_);
}

}  // namespace bacnet
