// The invoke identifiers of one endpoint's outgoing confirmed requests, and
// the check that a received response belongs to one of them.
//
// Each peer has 256 invoke identifiers of its own: an identifier names a
// request among the outstanding requests to one peer, so requests to
// different peers never wait for one another, but for one case: an answer
// that names no remote source is known by the MAC it came from, so the
// identifiers in force with a router's own device and those in force with
// the devices routed through it are kept apart, each side passing over the
// other's (the devices behind a router do not pass over one another's). A
// peer's table (its leases, its cursor, the reuse guard's record of it) is
// made when a request is first leased to it and forgotten once nothing of
// it is in force. A lease is named by a generation unique across all peers,
// so a stale token never ends a later lease. Every operation takes one plain
// mutex for a short section, so it may be called from any thread or task,
// including from inside the owner's asynchronous locks.
//
// A late answer (a copy a duplicating link delivers, or a peer's answer to a
// retransmission it did not need) carries the invoke identifier of a request
// already over. With a reuse guard, each use of an identifier with a peer is
// remembered for the guard's hold after its release, and a request is not
// given an identifier while a late answer to such a use could be taken for
// its own: from the same peer, and, but for a Reject or an Abort (which name
// no service), of the same service, unless the request's answers name what
// they answer and the late one could only be such an answer. The guard is
// earned: a use holds when it was retransmitted or ended unanswered, when its
// peer was met less than a hold before, or while its peer is one seen
// answering late or twice; on a clean link to a known peer identifiers go
// round as they always do. What the guard keeps is what is in force: the
// peers it sends to (while they are used, and for a memory after), and the
// uses whose hold runs. Peers no longer in force are found through a queue
// ordered by when they may be forgotten, never by a walk of all of them.
#pragma once

#include "bacnet/encoding/apdu.hpp"
#include "bacnet/types/bytes.hpp"

#include <fmt/format.h>

#include <boost/circular_buffer.hpp>
#include <boost/container/flat_map.hpp>

#include <array>
#include <bitset>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace bacnet {

/// The key of the peer a lease belongs to: its MAC on the local datalink
/// (direct), or a network number and its MAC on that network (routed).
class CanonicalPeer {
public:
    static CanonicalPeer direct(std::span<const std::uint8_t> mac) { return CanonicalPeer(std::nullopt, mac); }
    static CanonicalPeer routed(std::uint16_t network, std::span<const std::uint8_t> mac) {
        return CanonicalPeer(network, mac);
    }

    bool is_routed() const noexcept { return network_.has_value(); }
    /// The network number of a routed peer.
    std::optional<std::uint16_t> network() const noexcept { return network_; }
    const SmallOctets& mac() const noexcept { return mac_; }

    friend bool operator==(const CanonicalPeer&, const CanonicalPeer&) noexcept = default;

private:
    CanonicalPeer(std::optional<std::uint16_t> network, std::span<const std::uint8_t> mac)
        : network_(network), mac_(mac.begin(), mac.end()) {}

    std::optional<std::uint16_t> network_;
    SmallOctets mac_;
};

/// A hash of a peer's key, for tables of peers.
struct CanonicalPeerHash {
    std::size_t operator()(const CanonicalPeer& peer) const noexcept;
};

/// What a requester states when it reserves.
struct LeaseMetadata {
    CanonicalPeer peer = CanonicalPeer::direct({});
    /// Set by the server's notification adapter, clear for client requests.
    bool local_server = false;
    /// The request goes out in segments: SegmentAck PDUs are expected.
    bool segmented_request = false;
    /// The service answers with a ComplexAck rather than a SimpleAck.
    bool expects_complex_ack = false;
    ConfirmedServiceChoice service_choice{};
    /// Either acknowledgement kind may answer: a SimpleAck and a ComplexAck
    /// are both admitted and `expects_complex_ack` is not consulted. Set by
    /// the client, which does not know in advance how a service answers.
    bool accepts_any_ack = false;
    /// The request's Complex-ACKs name what they answer, so that a late one
    /// to an earlier request of the same service is told apart: the reuse
    /// guard does not hold an identifier from it for such an answer.
    bool answer_names_request = false;
    /// For a routed peer, the MAC on the local network of the router its
    /// requests go to: the request is given no identifier that a request in
    /// force to the router's own device holds, nor the reverse. Empty for a
    /// peer on the local network, and for a routed one whose router is not
    /// to be kept apart.
    SmallOctets router{};

    friend bool operator==(const LeaseMetadata&, const LeaseMetadata&) noexcept = default;
};

/// A requester's proof of its lease.
struct LeaseToken {
    std::uint64_t generation = 0;
    std::uint8_t invoke_id = 0;

    friend bool operator==(const LeaseToken&, const LeaseToken&) noexcept = default;
};

using CoordinatorClock = std::chrono::steady_clock;

class ReserveError {
public:
    enum class Kind : std::uint8_t {
        AllLeased,
        GenerationExhausted,
        Poisoned,
        /// Every free identifier could still get a late answer from the
        /// peer that the request would take for its own; the first of them
        /// is safe at `ready_at`.
        Guarded,
        /// Every identifier free for the peer is leased to a request to the
        /// same MAC: the router's own device, or a device routed through it.
        SharedRouter,
    };

    constexpr explicit ReserveError(Kind kind) noexcept : kind_(kind) {}
    static constexpr ReserveError guarded(CoordinatorClock::time_point ready_at, bool shared = false) noexcept {
        ReserveError error(Kind::Guarded);
        error.ready_at_ = ready_at;
        error.shared_ = shared;
        return error;
    }
    constexpr Kind kind() const noexcept { return kind_; }
    /// When a guarded identifier comes free for the peer (`Guarded` only).
    constexpr CoordinatorClock::time_point ready_at() const noexcept { return ready_at_; }
    /// An identifier free for the peer was passed over as leased to a
    /// request to the same MAC (`SharedRouter`, and `Guarded` when one was):
    /// the end of such a request may free one sooner.
    constexpr bool shared() const noexcept { return kind_ == Kind::SharedRouter || shared_; }
    std::string_view message() const noexcept;

    friend constexpr bool operator==(ReserveError, ReserveError) noexcept = default;

private:
    Kind kind_;
    CoordinatorClock::time_point ready_at_{};
    bool shared_ = false;
};

/// How long a use of an identifier is remembered after its release (and
/// holds the identifier when the guard is earned), and how long a peer seen
/// answering late or twice is remembered as one. A zero hold turns the
/// guard off.
struct ReuseGuard {
    CoordinatorClock::duration hold{};
    CoordinatorClock::duration memory{};
    /// A use holds while its peer was met less than a hold before. Off, a
    /// peer is taken for one that answers once until it shows otherwise.
    bool holds_new_peers = true;
};

/// How a lease ended, as the reuse guard sees it.
enum class LeaseEnding : std::uint8_t {
    /// Answered, to its only transmission: nothing more is owed.
    Answered,
    /// Retransmitted, timed out, given up or ended by another failure: an
    /// answer to it may still be on its way.
    Uncertain,
};

/// The outcome of `admit`.
struct AdmitResult {
    /// The PDU belongs to the lease.
    struct Admitted {
        LeaseToken token;
        LeaseMetadata metadata;
        bool terminal = false;
        friend bool operator==(const Admitted&, const Admitted&) noexcept = default;
    };
    /// A ConfirmedRequest or UnconfirmedRequest.
    struct NotAResponse {};
    /// No lease of the peer holds the invoke identifier.
    struct NoLease {};
    /// This kind of PDU cannot answer this lease.
    struct UnexpectedPdu {};
    struct ServiceMismatch {
        ConfirmedServiceChoice lease_service{};
        ConfirmedServiceChoice pdu_service{};
        friend bool operator==(const ServiceMismatch&, const ServiceMismatch&) noexcept = default;
    };
    /// A SimpleAck where a ComplexAck is expected, or the reverse.
    struct WrongAckKind {};
    /// The sent-by-server flag does not fit the lease.
    struct WrongDirection {};
    /// A terminal PDU was already admitted for this lease.
    struct AlreadyCompleted {};
    struct Poisoned {};

    using Outcome = std::variant<Admitted, NotAResponse, NoLease, UnexpectedPdu, ServiceMismatch,
                                 WrongAckKind, WrongDirection, AlreadyCompleted, Poisoned>;

    Outcome outcome;

    template <class A>
    bool is() const noexcept {
        return std::holds_alternative<A>(outcome);
    }
    template <class A>
    const A* as() const noexcept {
        return std::get_if<A>(&outcome);
    }
    /// The admitted outcome, or null.
    const Admitted* admitted() const noexcept { return as<Admitted>(); }
};

/// The outcome of `release_token` and `cancel`.
enum class ReleaseResult : std::uint8_t { Released, AlreadyReleased, NotLeased, Poisoned };

std::string_view to_string(ReleaseResult result) noexcept;

class LeaseGuard;

class OutboundTransactionCoordinator : public std::enable_shared_from_this<OutboundTransactionCoordinator> {
public:
    /// Invoke identifiers of one peer.
    static constexpr std::size_t slot_count = 256;

    /// No peer known, generation counter 0.
    OutboundTransactionCoordinator() = default;
    OutboundTransactionCoordinator(const OutboundTransactionCoordinator&) = delete;
    OutboundTransactionCoordinator& operator=(const OutboundTransactionCoordinator&) = delete;

    /// A new coordinator, to be shared among the owner's tasks.
    static std::shared_ptr<OutboundTransactionCoordinator> create();
    /// A new coordinator whose released identifiers the guard holds.
    static std::shared_ptr<OutboundTransactionCoordinator> create(ReuseGuard guard);

    /// A new coordinator whose generation counter starts at `counter` (the
    /// next lease gets `counter` + 1), for restoring state and for tests.
    static std::shared_ptr<OutboundTransactionCoordinator> create_with_generation(std::uint64_t counter);

    /// Leases the next free invoke identifier of the metadata's peer,
    /// searching upwards from where the last one for that peer was taken,
    /// past those its router or the devices routed through it hold (see
    /// `LeaseMetadata::router`). On failure nothing changes and `metadata` is
    /// dropped.
    std::expected<LeaseToken, ReserveError> reserve(LeaseMetadata metadata);
    /// As `reserve`, at `now`: an identifier the reuse guard holds from the
    /// request (a late answer to one of its uses with the peer could be
    /// taken for the request's own) is skipped; with none other free, the
    /// request is refused with `Guarded`.
    std::expected<LeaseToken, ReserveError> reserve(LeaseMetadata metadata, CoordinatorClock::time_point now);

    /// As `reserve`, with a guard that releases the lease when it goes away.
    /// The coordinator must be owned by a shared_ptr.
    std::expected<LeaseGuard, ReserveError> reserve_guarded(LeaseMetadata metadata);

    /// Whether `apdu`, received from `peer`, answers one of the peer's
    /// leases. Never frees a slot.
    AdmitResult admit(const CanonicalPeer& peer, const Apdu& apdu);

    /// Ends the lease named by `token`; a stale token never ends a later lease
    /// of the same identifier.
    ReleaseResult release_token(LeaseToken token);
    /// As `release_token`, telling the reuse guard how the lease ended.
    ReleaseResult release_token(LeaseToken token, LeaseEnding ending, CoordinatorClock::time_point now);

    /// An answer from `peer` on `invoke_id` found no request waiting for it
    /// (or named another one). Unless it is owed (a use of the identifier
    /// with the peer ended without its answer, given up or sent again), the
    /// peer answers late or twice: every use with it holds from now on, for
    /// the guard's memory.
    void note_late_answer(const CanonicalPeer& peer, std::uint8_t invoke_id, CoordinatorClock::time_point now);

    /// `release_token` under the name requesters use when they give up.
    ReleaseResult cancel(LeaseToken token) { return release_token(token); }

    /// `release_token` under the name requesters use when their answer came.
    ReleaseResult complete(LeaseToken token) { return release_token(token); }

    /// Identifiers leased now, of all peers.
    std::size_t leased() const;
    /// Identifiers leased now to `peer`.
    std::size_t leased(const CanonicalPeer& peer) const;
    /// Peers whose tables are kept: with a lease, or still in force for the
    /// reuse guard.
    std::size_t peers() const;

    bool is_poisoned() const;

private:
    // One use of an identifier with a peer, remembered for the hold after
    // its release.
    struct Use {
        CoordinatorClock::time_point until{};
        ConfirmedServiceChoice service{};
        // What a late answer to it could be taken for (`Endangers` bits).
        std::uint8_t endangers = 0;
        // It holds whether or not its peer answers late now.
        bool holds = false;
        // An answer to it is still owed: one that comes is no sign of a
        // peer answering twice.
        bool owed = false;
    };
    // The uses of one identifier with one peer, oldest first. One beyond
    // these, sized for tens of thousands of requests a second to the peer,
    // makes room by holding the identifier from every request to the peer
    // until the use it drops runs out.
    struct Uses {
        boost::circular_buffer<Use> uses;
        CoordinatorClock::time_point held_from_all_until{};
    };
    static constexpr std::size_t uses_per_identifier = 1024;

    // The table of one peer: its leased identifiers and cursor, and what the
    // reuse guard knows of it.
    struct PeerState {
        const CanonicalPeer* key = nullptr;
        std::bitset<slot_count> leased;
        // The generation of each leased identifier.
        boost::container::flat_map<std::uint8_t, std::uint64_t> leases;
        // Where the search for a free identifier starts; a new table starts
        // where the generation counter stands.
        std::uint8_t cursor = 0;
        // First and last reserved to at a time, guard on.
        std::optional<CoordinatorClock::time_point> met;
        CoordinatorClock::time_point seen{};
        // Seen answering late or twice: every use with it holds until then.
        CoordinatorClock::time_point late_until{};
        // The last of its uses' holds.
        CoordinatorClock::time_point in_force_until{};
        // The identifiers with uses whose hold may still run.
        std::unordered_map<std::uint8_t, Uses> uses;
        // In `idle_`, to be looked at then.
        bool queued = false;
    };
    // The identifiers in force routed through one router, which the router's
    // own device may not be given: how many of its routed peers hold each.
    struct Router {
        std::array<std::uint32_t, slot_count> holders{};
        std::bitset<slot_count> held;
        std::size_t leases = 0;
    };
    struct Lease {
        LeaseMetadata metadata;
        PeerState* peer = nullptr;
        // Its router's entry, for a routed lease kept apart from the router.
        Router* router = nullptr;
        std::uint8_t invoke_id = 0;
        bool completed = false;
        // Reserved at a time, guard on: its release is the guard's to remember.
        bool guarded = false;
        // What a copy of the answers admitted could be taken for.
        std::uint8_t answered = 0;
    };
    using Idle = std::pair<CoordinatorClock::time_point, PeerState*>;
    struct EarliestFirst {
        bool operator()(const Idle& a, const Idle& b) const noexcept { return a.first > b.first; }
    };

    std::expected<LeaseToken, ReserveError> reserve_locked(LeaseMetadata metadata,
                                                           std::optional<CoordinatorClock::time_point> now);
    ReleaseResult release_locked(LeaseToken token);
    PeerState& peer_state(const CanonicalPeer& peer);
    // When identifier `id` comes free for the request `metadata` to `peer`
    // (`late`: seen answering late), or nothing if it is free now.
    std::optional<CoordinatorClock::time_point> held_until(PeerState& peer, std::uint8_t id,
                                                           const LeaseMetadata& metadata, bool late,
                                                           CoordinatorClock::time_point now);
    void remember(PeerState& peer, std::uint8_t id, const Use& use, CoordinatorClock::time_point now);
    // The peer has no lease left: forgotten now when the guard knows
    // nothing of it, else queued for when it may be.
    void went_idle(PeerState& peer);
    void forget(PeerState& peer);
    // Forgets a few of the idle peers whose time has come.
    void sweep(CoordinatorClock::time_point now);

    // Marks the state poisoned when an exception leaves a critical section.
    class Section;

    mutable std::mutex mutex_;
    std::unordered_map<CanonicalPeer, PeerState, CanonicalPeerHash> peers_;
    // By the router's own key as a peer on the local network, while a lease
    // routed through it is in force.
    std::unordered_map<CanonicalPeer, Router, CanonicalPeerHash> routers_;
    // The leases in force, by generation.
    std::unordered_map<std::uint64_t, Lease> leases_;
    std::uint64_t generation_ = 0;
    bool poisoned_ = false;
    ReuseGuard guard_{};
    // Peers with no lease, by when they may be forgotten (earliest first).
    std::priority_queue<Idle, std::vector<Idle>, EarliestFirst> idle_;
};

/// Holds a lease and releases it on destruction, on every path (completion,
/// time-out, cancellation, an exception, shutdown).
class LeaseGuard {
public:
    LeaseGuard(std::shared_ptr<OutboundTransactionCoordinator> coordinator, LeaseToken token) noexcept
        : coordinator_(std::move(coordinator)), token_(token) {}
    LeaseGuard(LeaseGuard&& other) noexcept
        : coordinator_(std::move(other.coordinator_)), token_(other.token_) {}
    LeaseGuard& operator=(LeaseGuard&& other) noexcept {
        if (this != &other) {
            release();
            coordinator_ = std::move(other.coordinator_);
            token_ = other.token_;
        }
        return *this;
    }
    LeaseGuard(const LeaseGuard&) = delete;
    LeaseGuard& operator=(const LeaseGuard&) = delete;
    ~LeaseGuard() { release(); }

    const LeaseToken& token() const noexcept { return token_; }
    bool holds() const noexcept { return coordinator_ != nullptr; }

    /// Releases now; nothing happens later. NotLeased when it held nothing.
    ReleaseResult release() noexcept;

    /// Gives the token up without releasing it; the caller releases it.
    LeaseToken dismiss() noexcept {
        coordinator_.reset();
        return token_;
    }

private:
    std::shared_ptr<OutboundTransactionCoordinator> coordinator_;
    LeaseToken token_;
};

}  // namespace bacnet

template <>
struct std::hash<bacnet::LeaseToken> {
    std::size_t operator()(const bacnet::LeaseToken& token) const noexcept {
        return std::hash<std::uint64_t>{}(token.generation * 257 + token.invoke_id);
    }
};

template <>
struct fmt::formatter<bacnet::ReserveError> : fmt::formatter<std::string_view> {
    auto format(bacnet::ReserveError error, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(error.message(), ctx);
    }
};
