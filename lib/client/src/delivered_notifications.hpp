// The confirmed COV notifications the client delivered lately, so that a
// copy of one is acknowledged again but not delivered again: a device sends
// a notification anew when its Simple-ACK was lost or late, and a link may
// duplicate a datagram or hold a copy back behind later ones.
//
// A notification is named by its sender, its invoke identifier and its
// service data. It is remembered for `window` after it was delivered (as
// long as a device may still send it again) and at most `capacity` are
// remembered, the oldest forgotten first; each is three words, the sender
// and invoke identifier and the service data held as hashes. A notification
// of the same sender and invoke identifier with other service data is a new
// one and takes the place of the one remembered. Time is passed in.
#pragma once

#include "bacnet/network/outbound_transaction_coordinator.hpp"

#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/sequenced_index.hpp>
#include <boost/multi_index_container.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

namespace bacnet {

class DeliveredNotifications {
public:
    using Clock = std::chrono::steady_clock;

    /// Longer than a device's retries of one notification take.
    static constexpr Clock::duration default_window = std::chrono::seconds(60);
    /// Every invoke identifier of 128 devices, each with notifications of
    /// its own in flight.
    static constexpr std::size_t default_capacity = 32768;

    /// One notification as the memory names it.
    struct Name {
        std::uint64_t sender = 0;
        std::uint64_t content = 0;
    };

    explicit DeliveredNotifications(Clock::duration window = default_window,
                                    std::size_t capacity = default_capacity);

    static Name name(const CanonicalPeer& sender, std::uint8_t invoke_id, std::span<const std::uint8_t> service_data);

    /// A copy of a notification delivered within the window before `now`.
    bool is_copy(const Name& notification, Clock::time_point now);
    /// The notification was delivered at `now`.
    void delivered(const Name& notification, Clock::time_point now);

    std::size_t size() const noexcept { return remembered_.size(); }

private:
    struct Entry {
        std::uint64_t sender;
        std::uint64_t content;
        Clock::time_point at;
    };
    using Memory = boost::multi_index_container<
        Entry, boost::multi_index::indexed_by<
                   boost::multi_index::hashed_unique<
                       boost::multi_index::member<Entry, std::uint64_t, &Entry::sender>>,
                   boost::multi_index::sequenced<>>>;

    void forget_before(Clock::time_point now);

    Clock::duration window_;
    std::size_t capacity_;
    // By sender and invoke identifier, and in the order delivered.
    Memory remembered_;
};

}  // namespace bacnet
