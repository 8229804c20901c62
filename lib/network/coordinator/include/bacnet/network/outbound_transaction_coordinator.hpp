// The invoke identifiers of one endpoint's outgoing confirmed requests, and
// the check that a received response belongs to one of them.
//
// A table of 256 leases, one per invoke identifier; the peer and the kind of
// answer allowed are properties of the lease. Identifiers are unique across
// all peers of one coordinator. Every operation takes one plain mutex for a
// short section, so it may be called from any thread or task, including
// from inside the owner's asynchronous locks.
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
// uses whose hold runs.
#pragma once

#include "bacnet/encoding/apdu.hpp"
#include "bacnet/types/bytes.hpp"

#include <fmt/format.h>

#include <boost/circular_buffer.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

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
    };

    constexpr explicit ReserveError(Kind kind) noexcept : kind_(kind) {}
    static constexpr ReserveError guarded(CoordinatorClock::time_point ready_at) noexcept {
        ReserveError error(Kind::Guarded);
        error.ready_at_ = ready_at;
        return error;
    }
    constexpr Kind kind() const noexcept { return kind_; }
    /// When a guarded identifier comes free for the peer (`Guarded` only).
    constexpr CoordinatorClock::time_point ready_at() const noexcept { return ready_at_; }
    std::string_view message() const noexcept;

    friend constexpr bool operator==(ReserveError, ReserveError) noexcept = default;

private:
    Kind kind_;
    CoordinatorClock::time_point ready_at_{};
};

/// How long a use of an identifier is remembered after its release (and
/// holds the identifier when the guard is earned), and how long a peer seen
/// answering late or twice is remembered as one. A zero hold turns the
/// guard off.
struct ReuseGuard {
    CoordinatorClock::duration hold{};
    CoordinatorClock::duration memory{};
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
    /// No lease holds the invoke identifier.
    struct NoLease {};
    /// The lease belongs to another peer.
    struct PeerMismatch {};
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

    using Outcome = std::variant<Admitted, NotAResponse, NoLease, PeerMismatch, UnexpectedPdu, ServiceMismatch,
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
    static constexpr std::size_t slot_count = 256;

    /// All slots free, no released generations, cursor 0, generation counter 0.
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

    /// Leases the next free invoke identifier, searching upwards from where the
    /// last one was taken. On failure nothing changes and `metadata` is dropped.
    std::expected<LeaseToken, ReserveError> reserve(LeaseMetadata metadata);
    /// As `reserve`, at `now`: an identifier the reuse guard holds from the
    /// request (a late answer to one of its uses with the peer could be
    /// taken for the request's own) is skipped; with none other free, the
    /// request is refused with `Guarded`.
    std::expected<LeaseToken, ReserveError> reserve(LeaseMetadata metadata, CoordinatorClock::time_point now);

    /// As `reserve`, with a guard that releases the lease when it goes away.
    /// The coordinator must be owned by a shared_ptr.
    std::expected<LeaseGuard, ReserveError> reserve_guarded(LeaseMetadata metadata);

    /// Whether `apdu`, received from `peer`, answers one of the leases. Never
    /// frees a slot.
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

    /// Identifiers leased now.
    std::size_t leased() const;

    bool is_poisoned() const;

private:
    // What the reuse guard knows of a peer it sends to. Kept while a lease
    // or a use names it, and for the guard's memory after it was last used.
    struct PeerState {
        CoordinatorClock::time_point met{};
        CoordinatorClock::time_point seen{};
        // Seen answering late or twice: every use with it holds until then.
        CoordinatorClock::time_point late_until{};
        std::size_t references = 0;
    };
    struct Lease {
        LeaseMetadata metadata;
        std::uint64_t generation = 0;
        bool completed = false;
        // The guard's record of the peer (reserved at a time, guard on).
        PeerState* peer = nullptr;
        // What a copy of the answers admitted could be taken for.
        std::uint8_t answered = 0;
    };
    // One use of an identifier, remembered for the hold after its release.
    struct Use {
        PeerState* peer = nullptr;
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
    // The uses of one identifier, oldest first. One beyond these, sized for
    // tens of thousands of requests a second, makes room by holding the
    // identifier from every request until the use it drops runs out.
    static constexpr std::size_t uses_per_identifier = 1024;

    std::expected<LeaseToken, ReserveError> reserve_locked(LeaseMetadata metadata,
                                                           std::optional<CoordinatorClock::time_point> now);
    ReleaseResult release_locked(LeaseToken token);
    PeerState& peer_state(const CanonicalPeer& peer, CoordinatorClock::time_point now);
    // When identifier `id` comes free for the request `metadata` to the peer
    // `peer` (`late`: seen answering late), or nothing if it is free now.
    std::optional<CoordinatorClock::time_point> held_until(std::uint8_t id, const PeerState& peer,
                                                           const LeaseMetadata& metadata, bool late,
                                                           CoordinatorClock::time_point now);
    void remember(std::uint8_t id, const Use& use, CoordinatorClock::time_point now);
    // Forgets the uses of `id` whose hold is over.
    void prune(std::uint8_t id, CoordinatorClock::time_point now) noexcept;
    void drop_oldest(std::uint8_t id) noexcept;
    // Once a hold: every identifier pruned, the peers no longer in force
    // forgotten.
    void sweep(CoordinatorClock::time_point now);

    // Marks the state poisoned when an exception leaves a critical section.
    class Section;

    mutable std::mutex mutex_;
    std::array<std::optional<Lease>, slot_count> slots_{};
    std::array<std::optional<std::uint64_t>, slot_count> last_released_{};
    std::uint8_t cursor_ = 0;
    std::uint64_t generation_ = 0;
    bool poisoned_ = false;
    ReuseGuard guard_{};
    struct PeerHash {
        std::size_t operator()(const CanonicalPeer& peer) const noexcept;
    };
    std::unordered_map<CanonicalPeer, PeerState, PeerHash> peers_;
    std::array<boost::circular_buffer<Use>, slot_count> uses_;
    std::array<CoordinatorClock::time_point, slot_count> held_from_all_until_{};
    CoordinatorClock::time_point next_sweep_{};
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
