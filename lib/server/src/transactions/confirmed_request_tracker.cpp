/*
 * Drops copies of a confirmed request that arrive while the first is still being handled. begin
 * compares a request with the shared list and answers nothing for a copy, a guard holding the new
 * entry's number, or an empty guard when the request goes untracked. Completing or destroying the
 * guard erases the entry by that number. Tracker and guards share ownership of the list, so a
 * guard may outlive the tracker. There is no locking, so all of them must be used from one strand.
 */
#include "bacnet/server/confirmed_request_tracker.hpp"

#include <algorithm>
#include <utility>

namespace bacnet {

namespace {
struct Peer {
    bool routed = false;
    std::uint16_t network = 0;
    SmallOctets mac{};

    friend bool operator==(const Peer&, const Peer&) noexcept = default;
};

Peer peer_of(std::span<const std::uint8_t> mac, const std::optional<NpduAddress>& routed_source) {
    // Devices behind one router share its MAC, so a routed peer is known by its network and own
    // MAC. Network 0, the broadcast network 0xFFFF or an empty MAC names no single source, and the
    // direct sender is used instead.
    if (routed_source && routed_source->network != 0 && routed_source->network != 0xFFFF &&
        !routed_source->mac.empty()) {
        return Peer{true, routed_source->network, routed_source->mac};
    }
    return Peer{false, 0, SmallOctets(mac.begin(), mac.end())};
}

// Leaves out the invoke identifier and the service data, which begin compares before and after it,
// the long octets last.
bool same_header(const ConfirmedRequest& a, const ConfirmedRequest& b) noexcept {
    return a.service_choice == b.service_choice && a.max_apdu_length == b.max_apdu_length &&
           a.max_segments == b.max_segments && a.sequence_number == b.sequence_number &&
           a.proposed_window_size == b.proposed_window_size && a.segmented == b.segmented &&
           a.more_follows == b.more_follows && a.segmented_response_accepted == b.segmented_response_accepted;
}
}  // namespace

struct ConfirmedRequestTracker::Shared {
    struct Entry {
        Peer peer;
        /// The header and the shared service data; the invoke identifier
        /// sits in it too.
        ConfirmedRequest request;
        // Identifies the entry for its guard. Positions shift as older entries are erased, while
        // the counter only grows.
        std::uint64_t number = 0;
    };

    /// The requests being handled, oldest first.
    std::deque<Entry> entries;
    std::uint64_t next_number = 0;
};

ConfirmedRequestTracker::ConfirmedRequestTracker() : shared_(std::make_shared<Shared>()) {}

std::size_t ConfirmedRequestTracker::size() const {
    return shared_->entries.size();
}

std::optional<ConfirmedRequestTracker::PendingConfirmedRequest> ConfirmedRequestTracker::begin(
    std::span<const std::uint8_t> mac, const std::optional<NpduAddress>& routed_source,
    const ConfirmedRequest& request) {
    if (request.service_request.size() > max_tracked_octets) return PendingConfirmedRequest{};
    Peer peer = peer_of(mac, routed_source);
    auto& entries = shared_->entries;
    for (const Shared::Entry& entry : entries) {
        if (entry.request.invoke_id == request.invoke_id && entry.peer == peer &&
            same_header(entry.request, request) && entry.request.service_request == request.service_request) {
            return std::nullopt;
        }
    }
    // Tested after the search, so copies are still caught when the list is full.
    if (entries.size() >= capacity) return PendingConfirmedRequest{};
    const std::uint64_t number = shared_->next_number++;
    entries.push_back(Shared::Entry{std::move(peer), request, number});
    return PendingConfirmedRequest(shared_, number);
}

// The move empties the other guard's pointer, so its destructor erases nothing.
ConfirmedRequestTracker::PendingConfirmedRequest::PendingConfirmedRequest(PendingConfirmedRequest&& other) noexcept
    : shared_(std::move(other.shared_)), number_(other.number_) {}

ConfirmedRequestTracker::PendingConfirmedRequest& ConfirmedRequestTracker::PendingConfirmedRequest::operator=(
    PendingConfirmedRequest&& other) noexcept {
    if (this != &other) {
        // The entry held so far must go first; otherwise no guard would be left to erase it, and
        // later identical requests would be dropped as copies.
        complete();
        shared_ = std::move(other.shared_);
        number_ = other.number_;
    }
    return *this;
}

ConfirmedRequestTracker::PendingConfirmedRequest::~PendingConfirmedRequest() { complete(); }

void ConfirmedRequestTracker::PendingConfirmedRequest::complete() noexcept {
    // Makes a second call, or one on an untracked guard, do nothing.
    if (!shared_) return;
    auto& entries = shared_->entries;
    auto it = std::ranges::find(entries, number_, &Shared::Entry::number);
    if (it != entries.end()) entries.erase(it);
    shared_.reset();
}

}  // namespace bacnet
