// Where the Devices that event notifications name by identifier are reached.
// A binding is either configured (given at start, never expiring) or
// observed (learned from an I-Am, usable for 600 s after it was heard).
//
//     auto table = DeviceBindingTable::from_configured(std::move(bindings), is_broadcast);
//     table->observe_i_am_at(device, source_mac, routed_source, now, is_broadcast);
//     auto where = table->resolve_at(device, now, is_broadcast);
//
// A plain synchronous structure, owned by the server's strand. Expiry is
// judged against the instant the caller passes in; nothing runs in the
// background.
#pragma once

#include "bacnet/encoding/npdu.hpp"
#include "bacnet/types/bytes.hpp"
#include "bacnet/types/error.hpp"
#include "bacnet/types/object_identifier.hpp"

#include <boost/unordered/unordered_flat_map.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace bacnet {

/// Whether a MAC is a broadcast address of the active datalink.
using BroadcastTest = std::function<bool(std::span<const std::uint8_t>)>;

/// Where a Device is reached.
struct DeviceBindingTarget {
    /// A MAC on the local network.
    struct Local {
        SmallOctets mac;
        friend bool operator==(const Local&, const Local&) = default;
    };
    /// A station on a remote network, through the router at `router_mac`.
    struct Routed {
        std::uint16_t network = 0;
        SmallOctets mac;
        SmallOctets router_mac;
        friend bool operator==(const Routed&, const Routed&) = default;
    };

    std::variant<Local, Routed> choice;

    template <class A>
    const A* as() const noexcept {
        return std::get_if<A>(&choice);
    }

    friend bool operator==(const DeviceBindingTarget&, const DeviceBindingTarget&) = default;
};

/// One configured binding.
struct DeviceBinding {
    ObjectIdentifier device;
    DeviceBindingTarget target;
};

/// What the table keeps per Device.
struct BindingEntry {
    using Instant = std::chrono::steady_clock::time_point;

    DeviceBindingTarget target;
    /// When the I-Am was heard; absent for a configured binding.
    std::optional<Instant> observed_at;
};

/// The answer of `resolve_at`. `expires_at` is absent for a configured
/// binding.
struct BindingResolution {
    using Instant = std::chrono::steady_clock::time_point;

    struct Local {
        SmallOctets mac;
        std::optional<Instant> expires_at;
        friend bool operator==(const Local&, const Local&) = default;
    };
    struct Routed {
        std::uint16_t network = 0;
        SmallOctets mac;
        SmallOctets router_mac;
        std::optional<Instant> expires_at;
        friend bool operator==(const Routed&, const Routed&) = default;
    };
    /// No binding for this Device.
    struct Unknown {
        friend bool operator==(const Unknown&, const Unknown&) = default;
    };
    /// An observed binding past its window.
    struct Stale {
        friend bool operator==(const Stale&, const Stale&) = default;
    };
    /// Not a Device identifier, or a target that cannot be used.
    struct Invalid {
        friend bool operator==(const Invalid&, const Invalid&) = default;
    };

    std::variant<Local, Routed, Unknown, Stale, Invalid> choice;

    template <class A>
    const A* as() const noexcept {
        return std::get_if<A>(&choice);
    }

    friend bool operator==(const BindingResolution&, const BindingResolution&) = default;
};

enum class ObservationOutcome : std::uint8_t {
    /// A new observed binding was stored.
    Inserted,
    /// An observed binding was replaced.
    Refreshed,
    /// The Device has a configured binding; nothing changed.
    ConfiguredKept,
    /// Malformed or unusable; nothing changed.
    Ignored,
    /// No room even after dropping the stale observed bindings.
    Full,
};

/// The `Encoding` error "invalid device binding: {reason}".
Error binding_error(std::string_view reason);

/// Succeeds for a Device identifier.
Result<void> validate_device_identifier(ObjectIdentifier identifier);

class DeviceBindingTable {
public:
    using Instant = std::chrono::steady_clock::time_point;

    /// Configured and observed bindings together.
    static constexpr std::size_t capacity = 4096;
    /// An observed binding is usable while fewer whole seconds than this
    /// have passed since it was heard.
    static constexpr std::chrono::seconds validity{600};

    DeviceBindingTable();

    /// The table of `bindings`, or the error of the first one refused: not a
    /// Device, an unusable target, a repeated Device, or one past capacity.
    static Result<DeviceBindingTable> from_configured(std::vector<DeviceBinding> bindings,
                                                      const BroadcastTest& is_broadcast);

    /// Learns from an I-Am of `device` heard at `at` from the datalink
    /// source `source_mac` (the router's MAC when it came through one,
    /// `routed_source` then carrying the network and MAC behind it).
    /// Configured bindings are never replaced. A new Device meeting a full
    /// table first drops the observed bindings heard 600 s or more before
    /// `at`.
    ObservationOutcome observe_i_am_at(ObjectIdentifier device, std::span<const std::uint8_t> source_mac,
                                       const std::optional<NpduAddress>& routed_source, Instant at,
                                       const BroadcastTest& is_broadcast);

    /// Where `device` is reached as of `now`.
    BindingResolution resolve_at(ObjectIdentifier device, Instant now, const BroadcastTest& is_broadcast) const;

    std::size_t size() const noexcept { return entries_.size(); }

private:
    // Keyed by the whole identifier, hashed with a seed drawn per table.
    struct SeededHash {
        std::size_t seed = 0;
        std::size_t operator()(const ObjectIdentifier& id) const noexcept;
    };

    boost::unordered_flat_map<ObjectIdentifier, BindingEntry, SeededHash> entries_;
};

}  // namespace bacnet
