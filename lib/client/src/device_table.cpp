/*
 * Keeps the devices the client knows, keyed by instance, with a second index from peer address to
 * instance. Announcements and hand-made entries become devices, pass through an upsert into both
 * maps, and come back as an outcome that i_am_event turns into something to publish. Look-ups by
 * address go through the index and pick the entry heard from last. Whatever changes an entry's
 * address or removes it must update the index in the same step. A small counter at the end gathers
 * announcements refused by a full table, so that they are reported in batches.
 */
#include "bacnet/client/device_table.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <variant>

namespace bacnet {

namespace {

// What a device added by hand is assumed to accept until it announces itself.
constexpr std::uint32_t added_device_max_apdu_length = 1476;

bool equal_octets(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
    return std::ranges::equal(a, b);
}

// The peer an entry was heard from; none for one that is neither local
// nor routed.
std::optional<CanonicalPeer> address_key(const DiscoveredDevice& device) {
    if (device.is_local()) return CanonicalPeer::direct(device.mac_address);
    if (device.is_routed()) return CanonicalPeer::routed(*device.source_network, *device.source_address);
    return std::nullopt;
}

// A copy of one field of `entry`, if there is an entry.
template <class Field>
std::optional<Field> copy_of(const TableEntry* entry, Field TableEntry::*field) {
    // The result is a copy, so a caller holds no pointer into the table that a later upsert or
    // purge could invalidate.
    if (!entry) return std::nullopt;
    return entry->*field;
}

}  // namespace

DiscoveredDevice DiscoveredDevice::from_i_am(const IAmRequest& i_am, std::span<const std::uint8_t> source_mac,
                                             const std::optional<RoutedSource>& routed,
                                             DeviceClock::time_point now) {
    DiscoveredDevice device;
    device.object_identifier = i_am.object_id;
    device.mac_address.assign(source_mac.begin(), source_mac.end());
    // A routed source with an empty MAC is not recorded, so the device is then known by its
    // data-link MAC alone. sender_of and the reply functions in the dispatcher apply the same
    // test.
    if (routed && !routed->mac.empty()) {
        device.source_network = routed->network;
        device.source_address = routed->mac;
    }
    device.max_apdu_length = i_am.max_apdu_length;
    device.segmentation_supported = i_am.segmentation_supported;
    device.vendor_id = i_am.vendor_id;
    device.last_seen = now;
    return device;
}

Result<DiscoveredDevice> DiscoveredDevice::added_by_hand(std::uint32_t instance, std::span<const std::uint8_t> mac,
                                                         DeviceClock::time_point now) {
    auto id = ObjectIdentifier::create(ObjectType::DEVICE, instance);
    // An instance that does not form a valid object identifier is returned as an error before any
    // device is built.
    if (!id) return fail(std::move(id.error()));
    DiscoveredDevice device;
    device.object_identifier = *id;
    device.mac_address.assign(mac.begin(), mac.end());
    device.max_apdu_length = added_device_max_apdu_length;
    device.segmentation_supported = Segmentation::NONE;
    device.vendor_id = 0;
    device.last_seen = now;
    return device;
}

bool DiscoveredDevice::same_address(const DiscoveredDevice& other) const noexcept {
    if (is_local() && other.is_local()) return equal_octets(mac_address, other.mac_address);
    // For routed devices mac_address is left out of the comparison. A device that is now reached
    // through another router, but with the same network and address, still counts as the same.
    if (is_routed() && other.is_routed()) {
        return *source_network == *other.source_network && equal_octets(*source_address, *other.source_address);
    }
    return false;
}

IAmEvent i_am_event(const UpsertOutcome& outcome, const DiscoveredDevice& incoming) {
    // The outcome does not carry the new device, so `incoming` must be the one given to the
    // upsert. A collision adds the entry already held, and a full table gives monostate, meaning
    // nothing to publish.
    return std::visit(
        [&](const auto& result) -> IAmEvent {
            using R = std::decay_t<decltype(result)>;
            if constexpr (std::is_same_v<R, UpsertOutcome::Inserted>) {
                return DeviceEvent{DeviceEvent::Kind::Added, incoming};
            } else if constexpr (std::is_same_v<R, UpsertOutcome::Refreshed>) {
                return DeviceEvent{DeviceEvent::Kind::Updated, incoming};
            } else if constexpr (std::is_same_v<R, UpsertOutcome::Collision>) {
                return DeviceCollisionEvent{result.existing, incoming};
            } else {
                return std::monostate{};
            }
        },
        outcome.value);
}

std::optional<DiscoveredDevice> DeviceTable::get(std::uint32_t instance) const {
    const auto it = entries_.find(instance);
    if (it == entries_.end()) return std::nullopt;
    return it->second.device;
}

// Several instances may share one address, so the whole range is scanned for the greatest
// last_seen, and a tie keeps the first one met. The call to at() throws if the index names an
// instance the table lacks, so the two maps must agree.
const TableEntry* DeviceTable::latest_at(const CanonicalPeer& key) const {
    const TableEntry* best = nullptr;
    const auto [first, last] = by_address_.equal_range(key);
    for (auto it = first; it != last; ++it) {
        const TableEntry& entry = entries_.at(it->second);
        if (!best || entry.device.last_seen > best->device.last_seen) best = &entry;
    }
    return best;
}

TableEntry* DeviceTable::latest_at(const CanonicalPeer& key) {
    return const_cast<TableEntry*>(std::as_const(*this).latest_at(key));
}

// Only one entry is refreshed, because an address does not tell which instance spoke. With A last
// seen at 10 and B at 20 on one address, hearing from it at 30 moves B to 30, while A stays at 10
// and can still go stale.
void DeviceTable::heard_from(const CanonicalPeer& address, DeviceClock::time_point now) {
    // The latest there stays the latest: what the look-ups find is unchanged.
    if (TableEntry* entry = latest_at(address)) entry->device.last_seen = std::max(entry->device.last_seen, now);
}

const TableEntry* DeviceTable::find_local(std::span<const std::uint8_t> mac) const {
    return latest_at(CanonicalPeer::direct(mac));
}

const TableEntry* DeviceTable::find_routed(std::uint16_t network, std::span<const std::uint8_t> mac) const {
    return latest_at(CanonicalPeer::routed(network, mac));
}

void DeviceTable::index(const DiscoveredDevice& device) {
    if (auto key = address_key(device)) by_address_.emplace(std::move(*key), device.instance());
}

// Must be given the device as it was indexed, with its old address. Only the pair with its
// instance goes, so others sharing the address stay reachable.
void DeviceTable::unindex(const DiscoveredDevice& device) {
    const auto key = address_key(device);
    if (!key) return;
    const auto [first, last] = by_address_.equal_range(*key);
    for (auto it = first; it != last; ++it) {
        if (it->second == device.instance()) {
            by_address_.erase(it);
            return;
        }
    }
}

std::optional<DiscoveredDevice> DeviceTable::get_by_mac(std::span<const std::uint8_t> mac) const {
    return copy_of(find_local(mac), &TableEntry::device);
}

std::optional<DiscoveredDevice> DeviceTable::get_by_network_address(std::uint16_t network,
                                                                    std::span<const std::uint8_t> mac) const {
    return copy_of(find_routed(network, mac), &TableEntry::device);
}

std::optional<PeerSegmentation> DeviceTable::local_peer_segmentation(std::span<const std::uint8_t> mac) const {
    return copy_of(find_local(mac), &TableEntry::peer_segmentation);
}

std::optional<PeerSegmentation> DeviceTable::routed_peer_segmentation(std::uint16_t network,
                                                                      std::span<const std::uint8_t> mac) const {
    return copy_of(find_routed(network, mac), &TableEntry::peer_segmentation);
}

UpsertOutcome DeviceTable::insert_entry(DiscoveredDevice device, PeerSegmentation peer_segmentation) {
    const std::uint32_t key = device.instance();
    if (const auto it = entries_.find(key); it != entries_.end()) {
        // The old address is unindexed while the entry still holds it. With an unchanged address
        // the index is already right, and a second index call would add a duplicate pair.
        if (!it->second.device.same_address(device)) {
            unindex(it->second.device);
            index(device);
        }
        it->second = TableEntry{std::move(device), peer_segmentation};
        return {UpsertOutcome::Refreshed{}};
    }
    // The limit applies to new instances only, so a full table still refreshes the devices it
    // holds.
    if (entries_.size() >= capacity) return {UpsertOutcome::TableFull{}};
    // Indexed first, because the next line moves the device away.
    index(device);
    entries_.emplace(key, TableEntry{std::move(device), peer_segmentation});
    return {UpsertOutcome::Inserted{}};
}

UpsertOutcome DeviceTable::upsert_with_result(DiscoveredDevice device) {
    const auto it = entries_.find(device.instance());
    // A known instance announced from another address is a collision, and the stored entry stays
    // as it was. A placeholder gives way instead, since its address was never confirmed by an
    // announcement.
    if (it != entries_.end() && !it->second.peer_segmentation.is_placeholder() &&
        !it->second.device.same_address(device)) {
        return {UpsertOutcome::Collision{it->second.device}};
    }
    // Read in a statement of its own, because the order in which arguments are evaluated is not
    // fixed and the device is moved in the next call.
    const auto advertised = PeerSegmentation::advertised(device.segmentation_supported);
    return insert_entry(std::move(device), advertised);
}

// Skips the collision check, so an instance already in the table takes the given address and
// becomes a placeholder again.
UpsertOutcome DeviceTable::upsert_placeholder(DiscoveredDevice device) {
    return insert_entry(std::move(device), PeerSegmentation::placeholder());
}

std::vector<DiscoveredDevice> DeviceTable::purge_stale_collect(DeviceClock::duration max_age,
                                                               DeviceClock::time_point now) {
    // Instances are gathered first, since extracting one inside the loop would invalidate the
    // iterator in use. An age equal to max_age is not stale.
    std::vector<std::uint32_t> stale;
    for (const auto& [instance, entry] : entries_) {
        if (now - entry.device.last_seen > max_age) stale.push_back(instance);
    }
    std::vector<DiscoveredDevice> removed;
    removed.reserve(stale.size());
    for (const std::uint32_t instance : stale) {
        auto node = entries_.extract(instance);
        // The extracted node still owns the device, whose address is needed here before it is
        // moved out.
        unindex(node.mapped().device);
        removed.push_back(std::move(node.mapped().device));
    }
    return removed;
}

std::vector<DiscoveredDevice> DeviceTable::all() const {
    std::vector<DiscoveredDevice> devices;
    devices.reserve(entries_.size());
    for (const auto& [instance, entry] : entries_) devices.push_back(entry.device);
    return devices;
}

void RefusedAnnouncements::refused(DeviceClock::time_point now) noexcept {
    if (pending_++ == 0) first_ = now;
    last_ = now;
}

// Each refusal pushes the time back by `settle`, but no further than `settle_at_most` after the
// first. If those were 5 and 30 seconds, refusals at 0 and 3 would be due at 8, and an unbroken
// stream at 30. After an earlier report, `spacing` must have passed as well.
std::optional<DeviceClock::time_point> RefusedAnnouncements::due() const noexcept {
    if (pending_ == 0) return std::nullopt;
    const DeviceClock::time_point settled = std::min(last_ + settle, first_ + settle_at_most);
    return reported_ ? std::max(settled, *reported_ + spacing) : settled;
}

std::optional<std::uint64_t> RefusedAnnouncements::take_due(DeviceClock::time_point now) noexcept {
    const auto at = due();
    if (!at || now < *at) return std::nullopt;
    reported_ = now;
    // Zeroing the count makes the next refusal start a new batch with its own first_.
    return std::exchange(pending_, 0);
}

}  // namespace bacnet
