// Limits of the routed paths the client sends confirmed requests over.
//
// A path is a router MAC and the destination network (DNET) it forwards to.
// A router that cannot forward a message onto its DNET because it is too long
// answers with a Reject-Message-To-Network of reason 4, which names neither
// the request nor its device. Only a request whose NPDUs are longer both
// than every BACnet network carries (the 50-octet minimum message every
// device accepts, behind the forwarded NPCI) and than the longest the path
// has carried to a device that answered can draw one. To pin such a reject
// on the request that caused it, those requests of one path run one at a
// time: each holds the path (a lease) from its sizing to its end, and those
// that ask meanwhile queue in the path's entry, in order. Every other
// request takes a lease that holds nothing and goes at once, as a local one
// does, however many are in flight and whatever holds the path. The refused
// NPDU size is remembered as an exclusive upper bound for later requests on
// the path, and a path whose holding request ended uncertainly (no answer,
// or an answer only after a retransmission or a further segment) is
// quarantined for the horizon, so that a late reject is never pinned on the
// next request that holds the path.
//
// The table, queues included, is behind one plain mutex, held for one table
// operation only, never across a wait: a queued request waits on a oneshot
// of its own, which the lease's drop completes to hand the path on.
#pragma once

#include "bacnet/client/peer_key.hpp"
#include "bacnet/runtime/oneshot.hpp"
#include "bacnet/types/bytes.hpp"
#include "bacnet/types/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <variant>

namespace bacnet {

using RoutedPathClock = std::chrono::steady_clock;

/// One routed path: the router's datalink MAC and the network behind it.
struct RoutedPathKey {
    SmallOctets router_mac;
    std::uint16_t dnet = 0;

    RoutedPathKey() = default;
    RoutedPathKey(std::span<const std::uint8_t> router_mac, std::uint16_t dnet)
        : router_mac(router_mac.begin(), router_mac.end()), dnet(dnet) {}

    friend bool operator==(const RoutedPathKey&, const RoutedPathKey&) = default;
};

struct RoutedPathKeyHash {
    std::size_t operator()(const RoutedPathKey& key) const noexcept;
};

/// A bound learned from a reject: NPDUs forwarded onto the DNET must be
/// shorter than `exclusive_max_npdu`.
struct LearnedRoutedLimit {
    std::uint16_t exclusive_max_npdu = 0;
    RoutedPathClock::time_point learned_at;
};

/// The request currently installed on a path.
struct ActiveRoutedSend {
    /// Installed, nothing transmitted yet.
    struct Installed {};
    /// At least one transmission authorized; the APDU length of the last.
    struct Attempted {
        std::uint16_t apdu_len = 0;
    };

    RoutedPathKey key;
    TsmPeerKey peer_key;
    /// The network layer's ingress counter when the send was installed: a
    /// reject received up to then is not this send's.
    std::uint64_t ingress_sequence = 0;
    OwnerToken owner;
    std::uint16_t forwarded_npci_len = 0;
    std::variant<Installed, Attempted> state = Installed{};
    std::uint8_t invoke_id = 0;

    const Attempted* attempted() const noexcept { return std::get_if<Attempted>(&state); }
};

/// The send a reject took out of its path, handed from `claim_active` to
/// `commit_learned_limit`. The receive task completes the transaction it
/// names (`peer_key`, `invoke_id`, `owner`) in between.
using RoutedPathClaim = ActiveRoutedSend;

/// A request queued for a path; the path is handed to it through `turn`.
struct RoutedPathWaiter {
    runtime::OneshotSender<bool> turn;
};

struct RoutedPathEntry {
    /// A request holds the path, from `acquire` until its lease is dropped.
    bool leased = false;
    /// The requests waiting for the path, first come first.
    std::deque<std::shared_ptr<RoutedPathWaiter>> waiting;
    std::optional<LearnedRoutedLimit> learned;
    std::optional<ActiveRoutedSend> active;
    std::optional<RoutedPathClock::time_point> quarantined_since;
    /// Transmissions authorized under the current lease (saturating).
    std::uint32_t attempts = 0;
    /// The current lease's request got its terminal response after exactly
    /// one transmission.
    bool terminal_observed = false;
    /// The longest NPDU (APDU and forwarded NPCI) authorized under the
    /// current lease.
    std::uint16_t longest_attempt = 0;
    /// The longest NPDU forwarded onto the DNET that a device answered (its
    /// APDU and the forwarded NPCI): no request this long or shorter can
    /// draw a reject for length.
    std::uint16_t carried = 0;
    /// The use counter at the path's last reservation or quarantine check.
    std::uint64_t last_use = 0;
};

struct RoutedPathState {
    static constexpr std::size_t capacity = 256;

    std::unordered_map<RoutedPathKey, RoutedPathEntry, RoutedPathKeyHash> paths;
    /// Saturating.
    std::uint64_t use_counter = 0;
    RoutedPathClock::duration quarantine_horizon{};
};

/// How long a path stays quarantined: the APDU timeout times every
/// transmission a request may make (retries + 1), at least 1 ms. Saturates at
/// the longest duration the monotonic clock can represent.
RoutedPathClock::duration routed_path_quarantine_horizon(std::uint64_t apdu_timeout_ms, std::uint32_t retries);

/// The NPCI length of a request as a router forwards it, with both a
/// destination and a source specifier: 9 + `destination_mac_len` +
/// `local_mac_len`. An empty destination MAC is accepted.
Result<std::uint16_t> forwarded_npci_len(std::size_t destination_mac_len, std::size_t local_mac_len);

class RoutedPathLease;

/// The path table of one client, shared by its requests and its receive task.
/// Always owned through a shared pointer (see `create`): a lease keeps it alive.
class RoutedPathLimits : public std::enable_shared_from_this<RoutedPathLimits> {
    struct Private {
        explicit Private() = default;
    };

public:
    /// The table locked for the lifetime of this view; no other operation of
    /// the limits may be called while it is held.
    class LockedState {
    public:
        RoutedPathState& operator*() const noexcept { return *state_; }
        RoutedPathState* operator->() const noexcept { return state_; }

    private:
        friend class RoutedPathLimits;
        LockedState(std::mutex& mutex, RoutedPathState& state) : lock_(mutex), state_(&state) {}
        std::unique_lock<std::mutex> lock_;
        RoutedPathState* state_;
    };

    static std::shared_ptr<RoutedPathLimits> create(RoutedPathClock::duration quarantine_horizon);
    RoutedPathLimits(Private, RoutedPathClock::duration quarantine_horizon);
    RoutedPathLimits(const RoutedPathLimits&) = delete;
    RoutedPathLimits& operator=(const RoutedPathLimits&) = delete;

    /// Waits for the path (in the order requests asked for it) and then out
    /// any quarantine of the path. Fails with `RoutedPathCapacityExceeded`
    /// when the table is full and no entry idle.
    boost::asio::awaitable<Result<RoutedPathLease>> acquire(std::span<const std::uint8_t> router_mac,
                                                            std::uint16_t dnet);
    /// The lease of a request to a MAC of `destination_mac_len` octets, from
    /// a local MAC of `local_mac_len`, whose APDU is `apdu_len` octets whole
    /// (it is cut into segments no longer than the path's `max_apdu`): one
    /// that holds nothing, at once, when the request cannot draw a reject
    /// for length; otherwise as `acquire`, unless, once the path is handed
    /// to it, what the path has carried meanwhile says it can no longer
    /// draw one. The errors of `forwarded_npci_len`, and of `acquire`.
    boost::asio::awaitable<Result<RoutedPathLease>> acquire_for(std::span<const std::uint8_t> router_mac,
                                                                std::uint16_t dnet, std::size_t destination_mac_len,
                                                                std::size_t local_mac_len, std::size_t apdu_len);

    /// Enters the path in the table (evicting the least recently used idle
    /// entry when the table is full) without taking it.
    Result<void> reserve(const RoutedPathKey& key);

    /// Returns once the path is not quarantined, sleeping on the current
    /// executor for the remainder; resets the path's per-lease counters.
    /// For the holder of the path.
    boost::asio::awaitable<void> wait_for_quarantine(RoutedPathKey key);

    /// Records the request as its path's active send (routed targets only).
    void install_active(const ConfirmedTarget& target, const TsmPeerKey& peer_key, std::uint8_t invoke_id,
                        const OwnerToken& owner, std::uint16_t forwarded_npci_len,
                        std::uint64_t ingress_sequence);

    /// True when a transmission of `apdu_len` octets may go out: always for a
    /// local target, else only while the request is still its path's active
    /// send. Counts the transmission.
    bool authorize_attempt(const ConfirmedTarget& target, const TsmPeerKey& peer_key, std::uint8_t invoke_id,
                           const OwnerToken& owner, std::size_t apdu_len);

    /// Takes the path's attempted send out for a reason-4 reject from
    /// `router_mac` about `dnet`, received as NPDU `ingress_sequence`.
    std::optional<RoutedPathClaim> claim_active(std::span<const std::uint8_t> router_mac, std::uint16_t dnet,
                                                std::uint64_t ingress_sequence);

    /// Learns the size the router refused. Call only when the claimed
    /// transaction was found and ended by the reject.
    void commit_learned_limit(const RoutedPathClaim& claim);

    LockedState state();

private:
    friend class RoutedPathLease;

    // With the mutex held: the path's entry, entered when missing.
    Result<RoutedPathEntry*> enter(const RoutedPathKey& key);
    // With the mutex held: whether a request with `npci` octets of
    // forwarded NPCI and an APDU of `apdu_len` whole can draw a reject for
    // length on the path.
    bool could_draw_reject(const RoutedPathKey& key, std::uint16_t npci, std::size_t apdu_len) const;
    // Waits for the path, in turn; false when `drawn` (with the mutex held)
    // says, once the path is handed on, that the path is not needed after
    // all, and the path has gone on to the next request.
    template <class Drawn>
    boost::asio::awaitable<Result<bool>> take_turn(const RoutedPathKey& key, Drawn drawn);
    // With the mutex held: the NPDU limit of the path.
    std::uint16_t npdu_limit(const RoutedPathKey& key) const;
    // Takes a waiter that was cancelled out of its path's queue, or hands on
    // the path it was given in the same instant.
    void abandon(const RoutedPathKey& key, const std::shared_ptr<RoutedPathWaiter>& waiter) noexcept;
    Result<std::uint16_t> max_apdu(const RoutedPathKey& key, std::size_t destination_mac_len,
                                   std::size_t local_mac_len);
    void mark_terminal_observed(const RoutedPathKey& key);
    void mark_carried(const RoutedPathKey& key);
    void release(const RoutedPathKey& key) noexcept;

    std::mutex mutex_;
    RoutedPathState state_;
};

/// One request's hold on its path. Dropping it releases the path: the active
/// send is removed, the path is quarantined after an uncertain outcome, and
/// the next request waiting for the path proceeds. A moved-from lease holds
/// nothing and may only be destroyed or assigned to.
class RoutedPathLease {
public:
    RoutedPathLease(RoutedPathLease&&) noexcept = default;
    RoutedPathLease& operator=(RoutedPathLease&& other) noexcept;
    RoutedPathLease(const RoutedPathLease&) = delete;
    RoutedPathLease& operator=(const RoutedPathLease&) = delete;
    ~RoutedPathLease();

    const RoutedPathKey& key() const noexcept { return key_; }

    /// The largest APDU the path accepts for a request to a MAC of
    /// `destination_mac_len` octets from a local MAC of `local_mac_len`.
    Result<std::uint16_t> max_apdu(std::size_t destination_mac_len, std::size_t local_mac_len) const;

    Result<std::uint16_t> forwarded_npci_len(std::size_t destination_mac_len, std::size_t local_mac_len) const {
        return bacnet::forwarded_npci_len(destination_mac_len, local_mac_len);
    }

    /// The request saw its terminal response from the peer (or the reject
    /// that ended it). Certain only after exactly one transmission.
    void mark_terminal_observed() const;
    /// The peer answered the request: the path carries its longest
    /// transmission.
    void mark_carried() const;

    /// The lease holds the path: its request may draw a reject for length,
    /// which is then pinned on it.
    bool holds_path() const noexcept { return holds_path_; }

private:
    friend class RoutedPathLimits;
    RoutedPathLease(std::shared_ptr<RoutedPathLimits> limits, RoutedPathKey key, bool holds_path) noexcept
        : limits_(std::move(limits)), key_(std::move(key)), holds_path_(holds_path) {}

    void release() noexcept;

    std::shared_ptr<RoutedPathLimits> limits_;  // null once moved from
    RoutedPathKey key_;
    bool holds_path_ = true;
};

}  // namespace bacnet
