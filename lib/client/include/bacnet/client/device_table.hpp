// The devices the client knows: every device heard in an I-Am and every
// device added by hand, keyed by device instance.
//
// The table is plain synchronous state. The client keeps it behind an
// asynchronous mutex, holds that lock for one operation at a time and sends
// the events an operation yields only after releasing it. Time is passed in
// by the caller, so nothing here reads a clock.
#pragma once

#include "bacnet/client/peer_key.hpp"
#include "bacnet/services/who_is.hpp"
#include "bacnet/types/bytes.hpp"
#include "bacnet/types/enumerations.hpp"
#include "bacnet/types/error.hpp"
#include "bacnet/types/object_identifier.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <variant>
#include <vector>

namespace bacnet {

using DeviceClock = std::chrono::steady_clock;

/// One device as the client knows it; always copied out of the table.
///
/// `source_network` and `source_address` are both present (a device behind a
/// router, whose `mac_address` is the router's) or both absent (a device on
/// the local network).
struct DiscoveredDevice {
    ObjectIdentifier object_identifier;
    SmallOctets mac_address;
    std::optional<std::uint16_t> source_network;
    std::optional<SmallOctets> source_address;
    std::uint32_t max_apdu_length = 0;
    Segmentation segmentation_supported;
    std::uint16_t vendor_id = 0;
    /// Read by the segmentation decision; neither writer of the table sets it.
    std::optional<std::uint32_t> max_segments_accepted;
    /// When the device was last heard: its entry written by an I-Am or by
    /// hand, or an answer of it to a request taken since.
    DeviceClock::time_point last_seen;

    /// The device an I-Am announced, heard from datalink `source_mac` with the
    /// NPDU source `routed`. A source network with an empty source address
    /// names the router itself, so the device counts as local.
    static DiscoveredDevice from_i_am(const IAmRequest& i_am, std::span<const std::uint8_t> source_mac,
                                      const std::optional<RoutedSource>& routed, DeviceClock::time_point now);

    /// A device added by hand: instance `instance` at local `mac`, with the
    /// defaults of a device that announced nothing (1476 octets, no
    /// segmentation, vendor 0). `OutOfRange` when the instance exceeds
    /// 4194303.
    static Result<DiscoveredDevice> added_by_hand(std::uint32_t instance, std::span<const std::uint8_t> mac,
                                                  DeviceClock::time_point now);

    std::uint32_t instance() const noexcept { return object_identifier.instance; }
    bool is_local() const noexcept { return !source_network && !source_address; }
    bool is_routed() const noexcept { return source_network && source_address; }

    /// Both local with the same MAC, or both routed with the same network and
    /// source address (the router they were heard through does not count).
    bool same_address(const DiscoveredDevice& other) const noexcept;

    friend bool operator==(const DiscoveredDevice&, const DiscoveredDevice&) = default;
};

/// What the table knows about a peer's segmentation support.
struct PeerSegmentation {
    /// The value the peer's I-Am announced.
    struct Advertised {
        Segmentation segmentation;
        friend bool operator==(const Advertised&, const Advertised&) = default;
    };
    /// An entry added by hand: nothing was announced, and the device's
    /// `segmentation_supported` is only the default.
    struct Placeholder {
        friend bool operator==(const Placeholder&, const Placeholder&) = default;
    };

    std::variant<Advertised, Placeholder> value;

    static PeerSegmentation advertised(Segmentation segmentation) { return {Advertised{segmentation}}; }
    static PeerSegmentation placeholder() { return {Placeholder{}}; }

    /// The announced value; nothing for a placeholder.
    std::optional<Segmentation> advertised_value() const noexcept {
        if (const auto* a = std::get_if<Advertised>(&value)) return a->segmentation;
        return std::nullopt;
    }
    bool is_placeholder() const noexcept { return std::holds_alternative<Placeholder>(value); }

    friend bool operator==(const PeerSegmentation&, const PeerSegmentation&) = default;
};

struct TableEntry {
    DiscoveredDevice device;
    PeerSegmentation peer_segmentation;
};

/// The result of writing one entry.
struct UpsertOutcome {
    /// A new instance was added.
    struct Inserted {
        friend bool operator==(const Inserted&, const Inserted&) = default;
    };
    /// The entry of that instance was replaced by the new data.
    struct Refreshed {
        friend bool operator==(const Refreshed&, const Refreshed&) = default;
    };
    /// The instance is held with another address; the table is unchanged.
    struct Collision {
        DiscoveredDevice existing;
        friend bool operator==(const Collision&, const Collision&) = default;
    };
    /// A new instance was refused because the table is full; it is unchanged.
    struct TableFull {
        friend bool operator==(const TableFull&, const TableFull&) = default;
    };

    std::variant<Inserted, Refreshed, Collision, TableFull> value;

    template <class Kind>
    bool is() const noexcept {
        return std::holds_alternative<Kind>(value);
    }

    friend bool operator==(const UpsertOutcome&, const UpsertOutcome&) = default;
};

/// A change of the table, as the client publishes it.
struct DeviceEvent {
    enum class Kind : std::uint8_t {
        /// An I-Am put a new instance into the table.
        Added,
        /// An I-Am replaced the entry of a known instance.
        Updated,
        /// The purge removed the entry.
        Removed,
    };

    Kind kind = Kind::Added;
    DiscoveredDevice device;

    friend bool operator==(const DeviceEvent&, const DeviceEvent&) = default;
};

/// An I-Am announced a known instance from another address.
struct DeviceCollisionEvent {
    /// The entry the table keeps.
    DiscoveredDevice existing;
    /// The device the I-Am announced, which the table does not store.
    DiscoveredDevice incoming;

    friend bool operator==(const DeviceCollisionEvent&, const DeviceCollisionEvent&) = default;
};

/// What writing an I-Am publishes: nothing (a full table), a device event or
/// a collision.
using IAmEvent = std::variant<std::monostate, DeviceEvent, DeviceCollisionEvent>;

/// The event of `outcome`, the result of `upsert_with_result(incoming)`.
IAmEvent i_am_event(const UpsertOutcome& outcome, const DiscoveredDevice& incoming);

class DeviceTable {
public:
    /// The most instances the table holds.
    static constexpr std::size_t capacity = 4096;

    DeviceTable() = default;

    std::optional<DiscoveredDevice> get(std::uint32_t instance) const;

    /// The most recently seen local entry with MAC `mac`. Routed entries never
    /// match: their MAC is the router's.
    std::optional<DiscoveredDevice> get_by_mac(std::span<const std::uint8_t> mac) const;

    /// The most recently seen routed entry with source address `mac` on
    /// `network`.
    std::optional<DiscoveredDevice> get_by_network_address(std::uint16_t network,
                                                           std::span<const std::uint8_t> mac) const;

    /// The segmentation record of the entry `get_by_mac` finds.
    std::optional<PeerSegmentation> local_peer_segmentation(std::span<const std::uint8_t> mac) const;

    /// The segmentation record of the entry `get_by_network_address` finds.
    std::optional<PeerSegmentation> routed_peer_segmentation(std::uint16_t network,
                                                             std::span<const std::uint8_t> mac) const;

    /// Writes the entry of `device`'s instance whole: `Refreshed` when the
    /// instance is held, else `Inserted`, or `TableFull` with 4096 entries.
    UpsertOutcome insert_entry(DiscoveredDevice device, PeerSegmentation peer_segmentation);

    /// Writes a device heard in an I-Am. It replaces a placeholder, or an
    /// entry heard at the same address; an entry heard at another address
    /// stays as it is (`Collision`).
    UpsertOutcome upsert_with_result(DiscoveredDevice device);

    /// Writes a device added by hand, over whatever entry its instance has:
    /// `Inserted` or `Refreshed`, or `TableFull` for a new instance when the
    /// table is full.
    UpsertOutcome upsert_placeholder(DiscoveredDevice device);

    /// An answer to a request came from `address`: the device a request
    /// there is sized for (the entry `get_by_mac` or
    /// `get_by_network_address` finds) was heard at `now`, which keeps it
    /// from the purge as an I-Am does. Looks only at the entries of that
    /// address.
    void heard_from(const CanonicalPeer& address, DeviceClock::time_point now);

    /// Removes every entry older than `max_age` at `now` (an entry exactly
    /// `max_age` old stays) and returns the removed devices in removal order.
    std::vector<DiscoveredDevice> purge_stale_collect(DeviceClock::duration max_age, DeviceClock::time_point now);

    /// Every device, in no particular order.
    std::vector<DiscoveredDevice> all() const;

    std::size_t size() const noexcept { return entries_.size(); }

    void clear() noexcept {
        entries_.clear();
        by_address_.clear();
    }

private:
    // The most recently seen entry of those at the address `key`.
    const TableEntry* latest_at(const CanonicalPeer& key) const;
    TableEntry* latest_at(const CanonicalPeer& key);

    const TableEntry* find_local(std::span<const std::uint8_t> mac) const;
    const TableEntry* find_routed(std::uint16_t network, std::span<const std::uint8_t> mac) const;

    // The index of the entries by address, for the look-up of every request.
    void index(const DiscoveredDevice& device);
    void unindex(const DiscoveredDevice& device);

    std::unordered_map<std::uint32_t, TableEntry> entries_;
    // The instances heard from each peer.
    std::unordered_multimap<CanonicalPeer, std::uint32_t, CanonicalPeerHash> by_address_;
};

/// The report of the I-Ams a full table refused: one WARNING for a burst of
/// them, saying how many, rather than one a frame. A report is due once no
/// refusal has come for `settle`, or `settle_at_most` after the first
/// refusal it reports when they keep coming; and never sooner than
/// `spacing` after the report before. Time is passed in.
class RefusedAnnouncements {
public:
    static constexpr DeviceClock::duration settle = std::chrono::seconds(1);
    static constexpr DeviceClock::duration settle_at_most = std::chrono::seconds(60);
    static constexpr DeviceClock::duration spacing = std::chrono::seconds(60);

    /// An I-Am of a new device found no room at `now`.
    void refused(DeviceClock::time_point now) noexcept;

    /// When the next report is due; nothing while no refusal waits for one.
    std::optional<DeviceClock::time_point> due() const noexcept;

    /// The refusals the report due by `now` tells of, since the report
    /// before; nothing when none is due.
    std::optional<std::uint64_t> take_due(DeviceClock::time_point now) noexcept;

private:
    std::uint64_t pending_ = 0;
    DeviceClock::time_point first_{};
    DeviceClock::time_point last_{};
    std::optional<DeviceClock::time_point> reported_{};
};

}  // namespace bacnet
