/*
 * Tracks, per router and destination network, how large a forwarded NPDU may be, and decides which
 * requests must take turns on such a path. After a lease is acquired, the send is installed and
 * its attempts authorized; a reject that can be tied to that send is claimed and lowers the
 * learned limit. Dropping a lease that holds the path hands it to the next waiter and, after an
 * unclear ending, starts a quarantine for late rejects. The state sits behind one mutex, which
 * helpers such as enter and npdu_limit expect the caller to hold.
 */
#include "bacnet/client/routed_path_limits.hpp"

#include "bacnet/log.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/container_hash/hash.hpp>

#include <algorithm>
#include <limits>
#include <tuple>
#include <utility>

namespace bacnet {

namespace {

constexpr std::string_view routed_path_limits_target = "bacnet_client::routed_path_limits";

/// The NPDU size assumed to fit any destination network until a router
/// refuses one.
constexpr std::uint16_t assumed_npdu_limit = 228;

/// The APDU every BACnet device accepts (the minimum message size, Clause
/// 5.2.1.2), and so every network carries behind a forwarded NPCI.
constexpr std::size_t carried_everywhere = 50;

constexpr std::size_t max_mac_len = 255;

// Stops at the type's maximum. A wrap would turn the attempt count to 0, which release reads as
// nothing sent.
template <class T>
T saturating_increment(T value) noexcept {
    return value == std::numeric_limits<T>::max() ? value : static_cast<T>(value + 1);
}

std::uint64_t advance(RoutedPathState& state) noexcept {
    state.use_counter = saturating_increment(state.use_counter);
    return state.use_counter;
}

/// The routed key of a target; nothing for a local one.
std::optional<RoutedPathKey> path_of(const ConfirmedTarget& target) {
    const auto* routed = target.as_routed();
    if (routed == nullptr) return std::nullopt;
    return RoutedPathKey(routed->router_mac, routed->dnet);
}

bool is_send_of(const ActiveRoutedSend& active, const TsmPeerKey& peer_key, std::uint8_t invoke_id,
                const OwnerToken& owner) noexcept {
    return active.invoke_id == invoke_id && active.owner == owner && active.peer_key == peer_key;
}

}  // namespace

std::size_t RoutedPathKeyHash::operator()(const RoutedPathKey& key) const noexcept {
    std::size_t seed = boost::hash_range(key.router_mac.begin(), key.router_mac.end());
    boost::hash_combine(seed, key.dnet);
    return seed;
}

// Covers one full timeout for each transmission of a request: 3000 ms with 3 retries makes 4
// transmissions and 12000 ms.
RoutedPathClock::duration routed_path_quarantine_horizon(std::uint64_t apdu_timeout_ms, std::uint32_t retries) {
    using std::chrono::milliseconds;
    // Widened before the addition, so that the largest 32-bit retry count does not wrap to 0
    // transmissions.
    const std::uint64_t transmissions = std::uint64_t{retries} + 1;
    std::uint64_t total_ms = 0;
    if (__builtin_mul_overflow(apdu_timeout_ms, transmissions, &total_ms)) {
        total_ms = std::numeric_limits<std::uint64_t>::max();
    }
    if (total_ms == 0) total_ms = 1;
    // Beyond this the clock's arithmetic would overflow (about 292 years).
    constexpr auto longest = std::chrono::duration_cast<milliseconds>(RoutedPathClock::duration::max());
    if (total_ms >= static_cast<std::uint64_t>(longest.count())) return RoutedPathClock::duration::max();
    return milliseconds(static_cast<milliseconds::rep>(total_ms));
}

// A 6-octet destination and a 6-octet local MAC give 9 + 6 + 6 = 21. The longest case is 9 + 255 +
// 255 = 519, so the cast loses nothing. The destination MAC may be empty; the local one may not.
Result<std::uint16_t> forwarded_npci_len(std::size_t destination_mac_len, std::size_t local_mac_len) {
    if (destination_mac_len > max_mac_len) {
        return fail(Error::encoding("routed destination MAC address exceeds 255 bytes"));
    }
    if (local_mac_len == 0 || local_mac_len > max_mac_len) {
        return fail(Error::encoding("local source MAC address for routed forwarding must contain 1..=255 bytes"));
    }
    // Version, control, DLEN, SLEN and hop count, DNET and SNET, DADR and SADR.
    return static_cast<std::uint16_t>(9 + destination_mac_len + local_mac_len);
}

std::shared_ptr<RoutedPathLimits> RoutedPathLimits::create(RoutedPathClock::duration quarantine_horizon) {
    return std::make_shared<RoutedPathLimits>(Private{}, quarantine_horizon);
}

RoutedPathLimits::RoutedPathLimits(Private, RoutedPathClock::duration quarantine_horizon) {
    state_.quarantine_horizon = quarantine_horizon;
}

RoutedPathLimits::LockedState RoutedPathLimits::state() { return LockedState(mutex_, state_); }

// Finds or creates the entry and marks it as just used. The caller holds the mutex, and may use
// the returned pointer only while it does, since another request may evict the entry later.
Result<RoutedPathEntry*> RoutedPathLimits::enter(const RoutedPathKey& key) {
    const std::uint64_t use = advance(state_);
    if (auto it = state_.paths.find(key); it != state_.paths.end()) {
        it->second.last_use = use;
        return &it->second;
    }
    if (state_.paths.size() >= RoutedPathState::capacity) {
        const auto now = RoutedPathClock::now();
        // Eviction must not lose a learned limit, an active send, a lease, a queue or a quarantine
        // still in force. A carried size may be lost: the path then counts as unproven again,
        // which only costs a turn.
        const auto idle = [&](const RoutedPathEntry& entry) {
            return !entry.learned && !entry.active && !entry.leased && entry.waiting.empty() &&
                   (!entry.quarantined_since || now - *entry.quarantined_since >= state_.quarantine_horizon);
        };
        auto victim = state_.paths.end();
        for (auto it = state_.paths.begin(); it != state_.paths.end(); ++it) {
            if (!idle(it->second)) continue;
            // The least recently used entry goes first. The key breaks ties, which can occur once
            // the counter has stopped at its maximum, so the choice does not depend on the map's
            // order.
            if (victim == state_.paths.end() ||
                std::tie(it->second.last_use, it->first.router_mac, it->first.dnet) <
                    std::tie(victim->second.last_use, victim->first.router_mac, victim->first.dnet)) {
                victim = it;
            }
        }
        if (victim == state_.paths.end()) return fail(Error::RoutedPathCapacityExceeded{RoutedPathState::capacity});
        state_.paths.erase(victim);
    }
    RoutedPathEntry entry;
    entry.last_use = use;
    return &state_.paths.emplace(key, std::move(entry)).first->second;
}

Result<void> RoutedPathLimits::reserve(const RoutedPathKey& key) {
    std::lock_guard lock(mutex_);
    auto entry = enter(key);
    if (!entry) return fail(std::move(entry).error());
    return {};
}

// Returns true with the path held, or false when the wait is over and drawn says the turn is no
// longer needed. A free path is taken without asking drawn. drawn runs with the mutex held, so it
// must not lock it.
template <class Drawn>
boost::asio::awaitable<Result<bool>> RoutedPathLimits::take_turn(const RoutedPathKey& key, Drawn drawn) {
    std::shared_ptr<RoutedPathWaiter> waiter;
    std::optional<runtime::OneshotReceiver<bool>> turn;
    {
        std::lock_guard lock(mutex_);
        auto entry = enter(key);
        if (!entry) co_return fail(std::move(entry).error());
        // Queued under the same lock that saw the lease, so a release cannot slip in between and
        // leave this waiter without a turn.
        if ((*entry)->leased) {
            auto [tx, rx] = runtime::make_oneshot<bool>();
            waiter = std::make_shared<RoutedPathWaiter>(RoutedPathWaiter{std::move(tx)});
            (*entry)->waiting.push_back(waiter);
            turn.emplace(std::move(rx));
        } else {
            (*entry)->leased = true;
        }
    }
    if (!turn) co_return true;
    // A wait that ends by exception, such as a cancellation, must either leave the queue or pass
    // on a turn already granted; otherwise the path would stay leased for good.
    try {
        (void)co_await turn->receive();
    } catch (...) {
        abandon(key, waiter);
        throw;
    }
    bool needed = false;
    {
        // Asked again because an earlier holder may have lowered the limit or proved a size that
        // covers this request.
        std::lock_guard lock(mutex_);
        needed = drawn();
    }
    if (!needed) release(key);
    co_return needed;
}

boost::asio::awaitable<Result<RoutedPathLease>> RoutedPathLimits::acquire(std::span<const std::uint8_t> router_mac,
                                                                          std::uint16_t dnet) {
    RoutedPathKey key(router_mac, dnet);
    auto taken = co_await take_turn(key, [] { return true; });
    if (!taken) co_return fail(std::move(taken).error());
    // The lease owns the path from here, so a cancelled quarantine wait
    // releases the path as any dropped lease does.
    RoutedPathLease lease(shared_from_this(), std::move(key), true);
    co_await wait_for_quarantine(lease.key());
    co_return std::move(lease);
}

// Holds the path only if this request could be rejected for its size. Otherwise the lease comes
// back without a turn or a quarantine wait, and its marking calls do nothing.
boost::asio::awaitable<Result<RoutedPathLease>> RoutedPathLimits::acquire_for(
    std::span<const std::uint8_t> router_mac, std::uint16_t dnet, std::size_t destination_mac_len,
    std::size_t local_mac_len, std::size_t apdu_len) {
    const auto npci = bacnet::forwarded_npci_len(destination_mac_len, local_mac_len);
    if (!npci) co_return fail(npci.error());
    RoutedPathKey key(router_mac, dnet);
    const auto drawn = [&] { return could_draw_reject(key, *npci, apdu_len); };
    bool holds = false;
    {
        std::lock_guard lock(mutex_);
        holds = drawn();
    }
    if (holds) {
        auto taken = co_await take_turn(key, drawn);
        if (!taken) co_return fail(std::move(taken).error());
        holds = *taken;
    }
    RoutedPathLease lease(shared_from_this(), std::move(key), holds);
    if (holds) co_await wait_for_quarantine(lease.key());
    co_return std::move(lease);
}

// The learned value is exclusive: a refused NPDU of 207 allows 206. A bound of 480 leaves the
// assumed 228 in force, and a bound of 0 is kept from wrapping to 65535.
std::uint16_t RoutedPathLimits::npdu_limit(const RoutedPathKey& key) const {
    std::uint16_t limit = assumed_npdu_limit;
    if (const auto it = state_.paths.find(key); it != state_.paths.end() && it->second.learned) {
        const std::uint16_t bound = it->second.learned->exclusive_max_npdu;
        limit = std::min<std::uint16_t>(limit, bound == 0 ? 0 : bound - 1);
    }
    return limit;
}

bool RoutedPathLimits::could_draw_reject(const RoutedPathKey& key, std::uint16_t npci, std::size_t apdu_len) const {
    // Its longest transmission: the whole APDU, or a segment as long as the
    // path allows.
    const std::uint16_t limit = npdu_limit(key);
    // With a limit of 228 and 21 octets of NPCI, an APDU of 480 counts as 207. An NPCI that alone
    // fills the limit leaves 0.
    const std::size_t longest = std::min<std::size_t>(apdu_len, limit > npci ? limit - npci : 0);
    if (longest <= carried_everywhere) return false;
    const auto it = state_.paths.find(key);
    // An unseen path has proved nothing. On a known one, 21 + 207 = 228 needs a turn until an NPDU
    // of at least 228 has been carried.
    return it == state_.paths.end() || npci + longest > it->second.carried;
}

void RoutedPathLimits::abandon(const RoutedPathKey& key, const std::shared_ptr<RoutedPathWaiter>& waiter) noexcept {
    {
        std::lock_guard lock(mutex_);
        auto it = state_.paths.find(key);
        if (it == state_.paths.end()) return;
        auto& waiting = it->second.waiting;
        // The waiter may be granted the path just as its wait is cancelled. Still being queued
        // shows that this has not happened, and removal is enough.
        if (auto queued = std::ranges::find(waiting, waiter); queued != waiting.end()) {
            waiting.erase(queued);
            return;
        }
    }
    // Taken off the queue already: the path was handed to this request.
    release(key);
}

boost::asio::awaitable<void> RoutedPathLimits::wait_for_quarantine(RoutedPathKey key) {
    // Only a lease drop starts a quarantine, and the caller holds the path, so
    // after one sleep for the remainder the quarantine is over.
    for (;;) {
        // Stays zero when there is no quarantine or it has run out. With a horizon of 12000 ms and
        // 5000 ms elapsed it becomes 7000 ms.
        RoutedPathClock::duration remainder{};
        {
            std::lock_guard lock(mutex_);
            const std::uint64_t use = advance(state_);
            auto it = state_.paths.find(key);
            if (it == state_.paths.end()) co_return;
            RoutedPathEntry& entry = it->second;
            entry.last_use = use;
            if (entry.quarantined_since) {
                const auto elapsed = RoutedPathClock::now() - *entry.quarantined_since;
                if (elapsed < state_.quarantine_horizon) {
                    remainder = state_.quarantine_horizon - elapsed;
                } else {
                    entry.quarantined_since.reset();
                }
            }
            if (remainder == RoutedPathClock::duration::zero()) {
                // Counts start at zero for the new holder, since release judges by them whether a
                // late reject is possible.
                entry.attempts = 0;
                entry.terminal_observed = false;
                entry.longest_attempt = 0;
                co_return;
            }
        }
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, remainder);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
}

Result<std::uint16_t> RoutedPathLimits::max_apdu(const RoutedPathKey& key, std::size_t destination_mac_len,
                                                 std::size_t local_mac_len) {
    const auto npci = forwarded_npci_len(destination_mac_len, local_mac_len);
    if (!npci) return fail(npci.error());
    std::optional<LearnedRoutedLimit> learned;
    std::uint16_t limit = assumed_npdu_limit;
    {
        std::lock_guard lock(mutex_);
        if (auto it = state_.paths.find(key); it != state_.paths.end()) learned = it->second.learned;
        limit = npdu_limit(key);
    }
    if (learned) {
        BACNET_LOG(trace, routed_path_limits_target, "Applying learned routed-path upper bound",
                   ("exclusive_max_npdu", learned->exclusive_max_npdu),
                   ("age", compact_duration(RoutedPathClock::now() - learned->learned_at)));
    }
    return limit > *npci ? static_cast<std::uint16_t>(limit - *npci) : std::uint16_t{0};
}

// Needs an entry that exists already and replaces its active send. The send starts as Installed,
// so it cannot be claimed before authorize_attempt has marked it Attempted.
void RoutedPathLimits::install_active(const ConfirmedTarget& target, const TsmPeerKey& peer_key,
                                      std::uint8_t invoke_id, const OwnerToken& owner,
                                      std::uint16_t forwarded_npci_len, std::uint64_t ingress_sequence) {
    auto key = path_of(target);
    if (!key) return;
    std::lock_guard lock(mutex_);
    auto it = state_.paths.find(*key);
    if (it == state_.paths.end()) return;
    it->second.active = ActiveRoutedSend{.key = std::move(*key),
                                         .peer_key = peer_key,
                                         .ingress_sequence = ingress_sequence,
                                         .owner = owner,
                                         .forwarded_npci_len = forwarded_npci_len,
                                         .state = ActiveRoutedSend::Installed{},
                                         .invoke_id = invoke_id};
}

// A local target is always allowed. A routed one needs its path to still hold this very send; each
// approval records the APDU length and counts the attempt.
bool RoutedPathLimits::authorize_attempt(const ConfirmedTarget& target, const TsmPeerKey& peer_key,
                                         std::uint8_t invoke_id, const OwnerToken& owner, std::size_t apdu_len) {
    auto key = path_of(target);
    if (!key) return true;
    if (apdu_len > std::numeric_limits<std::uint16_t>::max()) return false;
    std::lock_guard lock(mutex_);
    auto it = state_.paths.find(*key);
    if (it == state_.paths.end()) return false;
    RoutedPathEntry& entry = it->second;
    if (!entry.active || !is_send_of(*entry.active, peer_key, invoke_id, owner)) return false;
    entry.active->state = ActiveRoutedSend::Attempted{static_cast<std::uint16_t>(apdu_len)};
    entry.attempts = saturating_increment(entry.attempts);
    const std::size_t npdu = entry.active->forwarded_npci_len + apdu_len;
    entry.longest_attempt = static_cast<std::uint16_t>(
        std::max<std::size_t>(entry.longest_attempt, std::min<std::size_t>(npdu, std::numeric_limits<std::uint16_t>::max())));
    return true;
}

std::optional<RoutedPathClaim> RoutedPathLimits::claim_active(std::span<const std::uint8_t> router_mac,
                                                              std::uint16_t dnet, std::uint64_t ingress_sequence) {
    const RoutedPathKey key(router_mac, dnet);
    std::lock_guard lock(mutex_);
    auto it = state_.paths.find(key);
    if (it == state_.paths.end()) return std::nullopt;
    std::optional<ActiveRoutedSend>& active = it->second.active;
    // A message no newer than the installed send cannot be an answer to it, so it must not be
    // charged to it. With an ingress sequence of 10 at installation, 10 is ignored and 11 counts.
    if (!active || !active->attempted() || ingress_sequence <= active->ingress_sequence) return std::nullopt;
    return std::exchange(active, std::nullopt);
}

void RoutedPathLimits::commit_learned_limit(const RoutedPathClaim& claim) {
    const auto* attempted = claim.attempted();
    if (attempted == nullptr) return;
    // The whole refused NPDU: 21 + 207 = 228 becomes the exclusive bound, so later sends get at
    // most 227.
    const std::uint32_t refused = std::uint32_t{claim.forwarded_npci_len} + attempted->apdu_len;
    if (refused > std::numeric_limits<std::uint16_t>::max()) return;
    const auto bound = static_cast<std::uint16_t>(refused);
    std::lock_guard lock(mutex_);
    auto it = state_.paths.find(claim.key);
    if (it == state_.paths.end()) return;
    std::optional<LearnedRoutedLimit>& learned = it->second.learned;
    const std::uint16_t kept = learned ? std::min(learned->exclusive_max_npdu, bound) : bound;
    learned = LearnedRoutedLimit{kept, RoutedPathClock::now()};
}

void RoutedPathLimits::mark_terminal_observed(const RoutedPathKey& key) {
    std::lock_guard lock(mutex_);
    if (auto it = state_.paths.find(key); it != state_.paths.end()) {
        // After more than one attempt, a response does not show that the other transmissions are
        // settled, so the quarantine still applies.
        it->second.terminal_observed = it->second.attempts == 1;
    }
}

void RoutedPathLimits::mark_carried(const RoutedPathKey& key) {
    std::lock_guard lock(mutex_);
    if (auto it = state_.paths.find(key); it != state_.paths.end()) {
        // release clears longest_attempt, so the lease has to be marked before it is dropped.
        it->second.carried = std::max(it->second.carried, it->second.longest_attempt);
    }
}

void RoutedPathLimits::release(const RoutedPathKey& key) noexcept {
    std::lock_guard lock(mutex_);
    auto it = state_.paths.find(key);
    if (it == state_.paths.end()) return;
    RoutedPathEntry& entry = it->second;
    entry.active.reset();
    // No terminal response, or one only after a retransmission or a further
    // segment: a late reject may still be on its way.
    if (entry.attempts != 0 && !entry.terminal_observed) entry.quarantined_since = RoutedPathClock::now();
    entry.attempts = 0;
    entry.terminal_observed = false;
    entry.longest_attempt = 0;
    // The path goes to the first request still waiting; a waiter whose
    // coroutine is gone refuses it.
    while (!entry.waiting.empty()) {
        const std::shared_ptr<RoutedPathWaiter> next = std::move(entry.waiting.front());
        entry.waiting.pop_front();
        // leased stays set when a waiter accepts, so no newcomer can get ahead between the two
        // holders; it is cleared only when the queue runs out.
        if (next->turn.send(true)) return;
    }
    entry.leased = false;
}

RoutedPathLease& RoutedPathLease::operator=(RoutedPathLease&& other) noexcept {
    // Gives up its own path before taking the other's. Moving limits_ out leaves the source null,
    // so its destructor releases nothing. Self-assignment must be skipped, or the lease would
    // release its own path.
    if (this != &other) {
        release();
        limits_ = std::move(other.limits_);
        key_ = std::move(other.key_);
        holds_path_ = other.holds_path_;
    }
    return *this;
}

RoutedPathLease::~RoutedPathLease() { release(); }

void RoutedPathLease::release() noexcept {
    if (!limits_) return;
    if (holds_path_) limits_->release(key_);
    limits_.reset();
}

Result<std::uint16_t> RoutedPathLease::max_apdu(std::size_t destination_mac_len, std::size_t local_mac_len) const {
    return limits_->max_apdu(key_, destination_mac_len, local_mac_len);
}

void RoutedPathLease::mark_terminal_observed() const {
    // Without the path, the entry's counts belong to another request and must not be touched.
    if (holds_path_) limits_->mark_terminal_observed(key_);
}

void RoutedPathLease::mark_carried() const {
    if (holds_path_) limits_->mark_carried(key_);
}

}  // namespace bacnet
