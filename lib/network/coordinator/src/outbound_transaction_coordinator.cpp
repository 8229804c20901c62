#include "bacnet/network/outbound_transaction_coordinator.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <type_traits>

namespace bacnet {

std::string_view ReserveError::message() const noexcept {
    switch (kind_) {
        case Kind::AllLeased:
            return "all invoke IDs are leased";
        case Kind::GenerationExhausted:
            return "lease generation exhausted";
        case Kind::Poisoned:
            return "coordinator state is poisoned";
        case Kind::Guarded:
            return "every free invoke ID could still get a late answer from this peer";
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
    explicit Section(OutboundTransactionCoordinator& c)
        : lock_(c.mutex_), poisoned_(c.poisoned_), exceptions_(std::uncaught_exceptions()) {}
    Section(const Section&) = delete;
    Section& operator=(const Section&) = delete;
    ~Section() {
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

std::expected<LeaseToken, ReserveError> OutboundTransactionCoordinator::reserve(LeaseMetadata metadata) {
    Section section(*this);
    return reserve_locked(std::move(metadata), std::nullopt);
}

std::expected<LeaseToken, ReserveError> OutboundTransactionCoordinator::reserve(LeaseMetadata metadata,
                                                                                CoordinatorClock::time_point now) {
    Section section(*this);
    return reserve_locked(std::move(metadata), now);
}

bool OutboundTransactionCoordinator::answers_late(const CanonicalPeer& peer,
                                                  CoordinatorClock::time_point now) const noexcept {
    for (const auto& late : late_peers_) {
        if (late && late->peer == peer && now - late->seen < guard_.memory) return true;
    }
    return false;
}

std::expected<LeaseToken, ReserveError> OutboundTransactionCoordinator::reserve_locked(
    LeaseMetadata metadata, std::optional<CoordinatorClock::time_point> now) {
    if (poisoned_) return std::unexpected(ReserveError(ReserveError::Kind::Poisoned));
    const bool guarded = now && guard_.hold > CoordinatorClock::duration::zero();
    const bool late_peer = guarded && answers_late(metadata.peer, *now);
    std::optional<std::uint8_t> found;
    // The free identifier the guard holds that comes free first, and when.
    std::optional<std::uint8_t> oldest_held;
    CoordinatorClock::time_point oldest_ready{};
    for (std::size_t step = 0; step < slot_count; ++step) {
        const auto id = static_cast<std::uint8_t>(cursor_ + step);
        if (slots_[id]) continue;
        const auto ready = guarded ? held_until(id, metadata.peer, late_peer, *now) : std::nullopt;
        if (!ready) {
            found = id;
            break;
        }
        if (!oldest_held || *ready < oldest_ready) {
            oldest_held = id;
            oldest_ready = *ready;
        }
    }
    if (!found && oldest_held) {
        if (!metadata.answer_names_request) return std::unexpected(ReserveError::guarded(oldest_ready));
        found = oldest_held;
    }
    if (!found) return std::unexpected(ReserveError(ReserveError::Kind::AllLeased));
    if (generation_ == std::numeric_limits<std::uint64_t>::max()) {
        return std::unexpected(ReserveError(ReserveError::Kind::GenerationExhausted));
    }
    const std::uint64_t generation = ++generation_;
    cursor_ = static_cast<std::uint8_t>(*found + 1);
    slots_[*found].emplace(Lease{std::move(metadata), generation, false});
    return LeaseToken{generation, *found};
}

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
                return 0;
            } else {
                return pdu.invoke_id;
            }
        },
        apdu);
}

struct Verdict {
    std::optional<Outcome> refusal;
    bool terminal = false;
};

Verdict refuse(Outcome outcome) { return Verdict{std::move(outcome), false}; }

// The checks of step 4, by PDU kind; the lease's peer already matched.
Verdict judge(const LeaseMetadata& lease, const Apdu& apdu) {
    return std::visit(
        [&](const auto& pdu) -> Verdict {
            using P = std::decay_t<decltype(pdu)>;
            if constexpr (std::is_same_v<P, SimpleAck>) {
                if (pdu.service_choice != lease.service_choice) {
                    return refuse(AdmitResult::ServiceMismatch{lease.service_choice, pdu.service_choice});
                }
                if (!lease.accepts_any_ack && lease.expects_complex_ack) return refuse(AdmitResult::WrongAckKind{});
                return Verdict{std::nullopt, true};
            } else if constexpr (std::is_same_v<P, ComplexAck>) {
                // The service choice of a segment is not compared.
                if (!pdu.segmented && pdu.service_choice != lease.service_choice) {
                    return refuse(AdmitResult::ServiceMismatch{lease.service_choice, pdu.service_choice});
                }
                if (lease.local_server) return refuse(AdmitResult::UnexpectedPdu{});
                if (!lease.accepts_any_ack && !lease.expects_complex_ack) return refuse(AdmitResult::WrongAckKind{});
                return Verdict{std::nullopt, !pdu.segmented};
            } else if constexpr (std::is_same_v<P, SegmentAck>) {
                if (!pdu.sent_by_server) return refuse(AdmitResult::WrongDirection{});
                if (lease.local_server || !lease.segmented_request) return refuse(AdmitResult::UnexpectedPdu{});
                return Verdict{std::nullopt, false};
            } else if constexpr (std::is_same_v<P, ErrorPdu> || std::is_same_v<P, Reject>) {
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

AdmitResult OutboundTransactionCoordinator::admit(const CanonicalPeer& peer, const Apdu& apdu) {
    if (std::holds_alternative<ConfirmedRequest>(apdu) || std::holds_alternative<UnconfirmedRequest>(apdu)) {
        return {AdmitResult::NotAResponse{}};
    }
    const std::uint8_t id = invoke_id_of(apdu);
    Section section(*this);
    if (poisoned_) return {AdmitResult::Poisoned{}};
    std::optional<Lease>& slot = slots_[id];
    if (!slot) return {AdmitResult::NoLease{}};
    if (!(slot->metadata.peer == peer)) return {AdmitResult::PeerMismatch{}};
    Verdict verdict = judge(slot->metadata, apdu);
    if (verdict.refusal) return {std::move(*verdict.refusal)};
    if (verdict.terminal) {
        if (slot->completed) return {AdmitResult::AlreadyCompleted{}};
        // Copy before marking: a failed copy leaves the lease as it was (and poisoned).
        AdmitResult result{AdmitResult::Admitted{LeaseToken{slot->generation, id}, slot->metadata, true}};
        slot->completed = true;
        return result;
    }
    return {AdmitResult::Admitted{LeaseToken{slot->generation, id}, slot->metadata, false}};
}

ReleaseResult OutboundTransactionCoordinator::release_token(LeaseToken token) {
    Section section(*this);
    return release_locked(token);
}

ReleaseResult OutboundTransactionCoordinator::release_token(LeaseToken token, LeaseEnding ending,
                                                            CoordinatorClock::time_point now) {
    Section section(*this);
    std::optional<CanonicalPeer> peer;
    if (!poisoned_ && slots_[token.invoke_id] && slots_[token.invoke_id]->generation == token.generation) {
        peer = slots_[token.invoke_id]->metadata.peer;
    }
    const ReleaseResult result = release_locked(token);
    if (result == ReleaseResult::Released && peer && guard_.hold > CoordinatorClock::duration::zero()) {
        const bool uncertain = ending == LeaseEnding::Uncertain || still_new(*peer, now);
        remember(token.invoke_id, LastUse{std::move(*peer), now, uncertain});
    }
    return result;
}

std::optional<CoordinatorClock::time_point> OutboundTransactionCoordinator::held_until(
    std::uint8_t id, const CanonicalPeer& peer, bool late_peer, CoordinatorClock::time_point now) const noexcept {
    const LastUses& last = last_use_[id];
    std::optional<CoordinatorClock::time_point> until;
    if (now < last.held_from_all_until) until = last.held_from_all_until;
    for (const auto& use : last.uses) {
        if (!use || !(use->peer == peer) || !(use->uncertain || late_peer)) continue;
        const auto end = use->released + guard_.hold;
        if (now < end && (!until || *until < end)) until = end;
    }
    return until;
}

void OutboundTransactionCoordinator::remember(std::uint8_t id, LastUse use) {
    LastUses& last = last_use_[id];
    const auto now = use.released;
    // Whether a use still holds its identifier from its peer, were the peer
    // to ask now: uncertain, or with a peer seen answering late, and within
    // the hold.
    const auto protects = [&](const LastUse& old) {
        return now - old.released < guard_.hold && (old.uncertain || answers_late(old.peer, now));
    };
    // The peer's own entry, else a free one; uses whose hold is over go.
    std::optional<LastUse>* place = nullptr;
    for (auto& old : last.uses) {
        if (old && (old->peer == use.peer || now - old->released >= guard_.hold)) old.reset();
        if (!old && !place) place = &old;
    }
    if (!place) {
        // All taken by other peers still within their hold: the oldest that
        // no longer protects its peer, else the oldest, which then holds
        // the identifier from everyone until it would have run out.
        std::optional<LastUse>* oldest = nullptr;
        for (auto& old : last.uses) {
            if (protects(*old)) {
                if (!oldest || old->released < (*oldest)->released) oldest = &old;
            } else if (!place || old->released < (*place)->released) {
                place = &old;
            }
        }
        if (!place) {
            place = oldest;
            last.held_from_all_until = std::max(last.held_from_all_until, (*place)->released + guard_.hold);
        }
    }
    place->emplace(std::move(use));
}

bool OutboundTransactionCoordinator::still_new(const CanonicalPeer& peer, CoordinatorClock::time_point now) noexcept {
    if (guard_.hold <= CoordinatorClock::duration::zero()) return false;
    // The peer's own entry, else a free one, else the one seen longest ago.
    std::optional<MetPeer>* place = &met_peers_[0];
    for (auto& met : met_peers_) {
        if (met && met->peer == peer) {
            met->seen = now;
            return now - met->met < guard_.hold;
        }
        if (!place->has_value()) continue;
        if (!met || met->seen < (*place)->seen) place = &met;
    }
    place->emplace(MetPeer{peer, now, now});
    return true;
}

ReleaseResult OutboundTransactionCoordinator::release_locked(LeaseToken token) {
    if (poisoned_) return ReleaseResult::Poisoned;
    std::optional<Lease>& slot = slots_[token.invoke_id];
    if (!slot) {
        return last_released_[token.invoke_id] == token.generation ? ReleaseResult::AlreadyReleased
                                                                    : ReleaseResult::NotLeased;
    }
    if (slot->generation != token.generation) return ReleaseResult::NotLeased;
    slot.reset();
    last_released_[token.invoke_id] = token.generation;
    return ReleaseResult::Released;
}

void OutboundTransactionCoordinator::note_late_answer(const CanonicalPeer& peer, CoordinatorClock::time_point now) {
    Section section(*this);
    if (poisoned_ || guard_.hold <= CoordinatorClock::duration::zero()) return;
    // The peer's own entry, else a free one, else the one seen longest ago.
    std::optional<LatePeer>* place = &late_peers_[0];
    for (auto& late : late_peers_) {
        if (late && late->peer == peer) {
            place = &late;
            break;
        }
        if (!place->has_value()) continue;
        if (!late || late->seen < (*place)->seen) place = &late;
    }
    place->emplace(LatePeer{peer, now});
}

std::size_t OutboundTransactionCoordinator::leased() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& slot : slots_) n += slot.has_value() ? 1 : 0;
    return n;
}

bool OutboundTransactionCoordinator::is_poisoned() const {
    std::lock_guard lock(mutex_);
    return poisoned_;
}

ReleaseResult LeaseGuard::release() noexcept {
    if (!coordinator_) return ReleaseResult::NotLeased;
    auto coordinator = std::move(coordinator_);
    coordinator_.reset();
    return coordinator->release_token(token_);
}

}  // namespace bacnet
