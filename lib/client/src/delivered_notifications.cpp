/*
 * Keeps hashed notification names in one container with two views, one by sender key and one in
 * order of delivery. The caller builds a name, asks whether it is a copy, and records it only
 * after delivery.
 */
#include "delivered_notifications.hpp"

#include <boost/container_hash/hash.hpp>

#include <functional>
#include <string_view>

namespace bacnet {

// At capacity 0 the trim in delivered would drop the entry just added, so at least one is kept.
DeliveredNotifications::DeliveredNotifications(Clock::duration window, std::size_t capacity)
    : window_(window), capacity_(capacity == 0 ? 1 : capacity) {}

DeliveredNotifications::Name DeliveredNotifications::name(const CanonicalPeer& sender, std::uint8_t invoke_id,
                                                          std::span<const std::uint8_t> service_data) {
    Name name;
    name.sender = CanonicalPeerHash{}(sender);
    boost::hash_combine(name.sender, invoke_id);
    name.content = std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(service_data.data()), service_data.size()));
    return name;
}

// Stops at the first entry still young enough, so the front must be the oldest. An age of exactly
// the window is kept.
void DeliveredNotifications::forget_before(Clock::time_point now) {
    auto& in_order = remembered_.get<1>();
    while (!in_order.empty() && now - in_order.front().at > window_) in_order.pop_front();
}

bool DeliveredNotifications::is_copy(const Name& notification, Clock::time_point now) {
    forget_before(now);
    const auto it = remembered_.find(notification.sender);
    return it != remembered_.end() && it->content == notification.content;
}

void DeliveredNotifications::delivered(const Name& notification, Clock::time_point now) {
    forget_before(now);
    auto& in_order = remembered_.get<1>();
    if (const auto it = remembered_.find(notification.sender); it != remembered_.end()) {
        remembered_.modify(it, [&](Entry& entry) {
            entry.content = notification.content;
            entry.at = now;
        });
        // Modifying leaves the entry's place unchanged. Left there, its new time would stop
        // forget_before ahead of older entries.
        in_order.relocate(in_order.end(), remembered_.project<1>(it));
        return;
    }
    in_order.push_back(Entry{notification.sender, notification.content, now});
    while (remembered_.size() > capacity_) in_order.pop_front();
}

}  // namespace bacnet
