/*
 * Recognises a confirmed request that a peer sends again, so that the caller gets a duplicate
 * instead of a second admission. begin_at sweeps out expired entries, looks for the same request
 * and otherwise stores a new entry, handing back a pending handle. Completing the handle stamps
 * the entry and may keep its reply for later duplicates, while dropping it uncompleted removes the
 * entry. Tracker and handles share one mutex-guarded state.
 */
#include "bacnet/server/confirmed_request_tracker.hpp"

#include <algorithm>
#include <utility>

namespace bacnet {

namespace {
// The routed flag keeps a directly attached peer distinct from a routed one with an equal MAC.
struct Peer {
    bool routed = false;
    std::uint16_t network = 0;
    SmallOctets mac{};

    friend bool operator==(const Peer&, const Peer&) noexcept = default;
};

// A usable routed source replaces the link MAC entirely: network 5 with MAC 0A gives {true, 5, 0A}
// whichever router delivered the request. Network 0, network 0xFFFF or an empty routed MAC falls
// back to the link MAC.
Peer peer_of(std::span<const std::uint8_t> mac, const std::optional<NpduAddress>& routed_source) {
    if (routed_source && routed_source->network != 0 && routed_source->network != 0xFFFF &&
        !routed_source->mac.empty()) {
        return Peer{true, routed_source->network, routed_source->mac};
    }
    return Peer{false, 0, SmallOctets(mac.begin(), mac.end())};
}

// Leaves out the invoke identifier and the service data, which begin_at compares itself.
bool same_header(const ConfirmedRequest& a, const ConfirmedRequest& b) noexcept {
    return a.service_choice == b.service_choice && a.max_apdu_length == b.max_apdu_length &&
           a.max_segments == b.max_segments && a.sequence_number == b.sequence_number &&
           a.proposed_window_size == b.proposed_window_size && a.segmented == b.segmented &&
           a.more_follows == b.more_follows && a.segmented_response_accepted == b.segmented_response_accepted;
}
}  // namespace

// Owned jointly by the tracker and its unfinished handles, so a handle may outlive the tracker.
// The mutex guards both the entries and next_number.
struct ConfirmedRequestTracker::Shared {
    struct Entry {
        Peer peer;
        /// The header and the shared service data; the invoke identifier
        /// sits in it too.
        ConfirmedRequest request;
        // Empty while the request is in progress; such an entry neither expires nor gets evicted.
        std::optional<Instant> completed_at;
        std::optional<Bytes> reply;
        // Handles refer to entries by this number because erasing from the deque invalidates
        // pointers and iterators.
        std::uint64_t number = 0;
    };

    std::mutex mutex;
    std::deque<Entry> entries;
    std::uint64_t next_number = 0;

    // The caller must hold the mutex for as long as it uses the returned pointer.
    Entry* find(std::uint64_t number) {
        auto it = std::ranges::find(entries, number, &Entry::number);
        return it == entries.end() ? nullptr : &*it;
    }
};

ConfirmedRequestTracker::ConfirmedRequestTracker() : shared_(std::make_shared<Shared>()) {}

// Includes expired entries until the next begin_at sweeps them out.
std::size_t ConfirmedRequestTracker::size() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->entries.size();
}

ConfirmedRequestTracker::Admission ConfirmedRequestTracker::begin(std::span<const std::uint8_t> mac,
                                                                  const std::optional<NpduAddress>& routed_source,
                                                                  const ConfirmedRequest& request) {
    return begin_at(std::chrono::steady_clock::now(), mac, routed_source, request);
}

ConfirmedRequestTracker::Admission ConfirmedRequestTracker::begin_at(Instant now, std::span<const std::uint8_t> mac,
                                                                     const std::optional<NpduAddress>& routed_source,
                                                                     const ConfirmedRequest& request) {
    // An empty handle admits the request untracked: completing or destroying it does nothing, and
    // a repeat is admitted again.
    if (request.service_request.size() > max_tracked_octets) return PendingConfirmedRequest{};
    Peer peer = peer_of(mac, routed_source);
    std::lock_guard lock(shared_->mutex);
    auto& entries = shared_->entries;
    // Sweeping comes before the search, so a repeat arriving exactly at completed_at + retention
    // already counts as new.
    std::erase_if(entries, [now](const Shared::Entry& entry) {
        return entry.completed_at && *entry.completed_at + retention <= now;
    });
    for (const Shared::Entry& entry : entries) {
        if (entry.request.invoke_id == request.invoke_id && entry.peer == peer &&
            same_header(entry.request, request) && entry.request.service_request == request.service_request) {
            // No reply means the request is still in progress, or that it finished without a reply
            // that was kept.
            return Duplicate{entry.completed_at ? entry.reply : std::nullopt};
        }
    }
    if (entries.size() >= capacity) {
        // Picks the earliest completion and skips entries in progress: with completions at 30,
        // none and 10, the third entry goes.
        auto oldest = entries.end();
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            if (it->completed_at && (oldest == entries.end() || *it->completed_at < *oldest->completed_at)) oldest = it;
        }
        // Every entry is in progress, so the new request goes untracked rather than displacing
        // one.
        if (oldest == entries.end()) return PendingConfirmedRequest{};
        entries.erase(oldest);
    }
    const std::uint64_t number = shared_->next_number++;
    entries.push_back(Shared::Entry{std::move(peer), request, std::nullopt, std::nullopt, number});
    return PendingConfirmedRequest(shared_, number);
}

ConfirmedRequestTracker::PendingConfirmedRequest::PendingConfirmedRequest(PendingConfirmedRequest&& other) noexcept
    : shared_(std::move(other.shared_)), number_(other.number_) {}

ConfirmedRequestTracker::PendingConfirmedRequest& ConfirmedRequestTracker::PendingConfirmedRequest::operator=(
    PendingConfirmedRequest&& other) noexcept {
    if (this != &other) {
        // The entry held so far must go first; with its handle overwritten, nothing could complete
        // or remove it.
        release();
        shared_ = std::move(other.shared_);
        number_ = other.number_;
    }
    return *this;
}

ConfirmedRequestTracker::PendingConfirmedRequest::~PendingConfirmedRequest() { release(); }

void ConfirmedRequestTracker::PendingConfirmedRequest::complete(std::optional<Bytes> reply) {
    complete_at(std::chrono::steady_clock::now(), std::move(reply));
}

// Detaching at the end makes later calls and the destructor do nothing, which leaves the completed
// entry in place for duplicates.
void ConfirmedRequestTracker::PendingConfirmedRequest::complete_at(Instant now, std::optional<Bytes> reply) {
    if (!shared_) return;
    {
        std::lock_guard lock(shared_->mutex);
        if (Shared::Entry* entry = shared_->find(number_)) {
            entry->completed_at = now;
            if (reply && reply->size() <= max_kept_reply_octets) entry->reply = std::move(reply);
        }
    }
    // Reset only after the lock is gone, since this may be the last owner and would destroy the
    // mutex.
    shared_.reset();
}

// Forgets an uncompleted request, so that its next repeat is admitted as new.
void ConfirmedRequestTracker::PendingConfirmedRequest::release() noexcept {
    if (!shared_) return;
    {
        std::lock_guard lock(shared_->mutex);
        auto& entries = shared_->entries;
        auto it = std::ranges::find(entries, number_, &Shared::Entry::number);
        if (it != entries.end()) entries.erase(it);
    }
    shared_.reset();
}

}  // namespace bacnet
