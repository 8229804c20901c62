// The pieces between a Notification Class's recipients and the network: the
// lookup's answer as a list or a logged refusal, the filter time taken from
// the system clock, how one recipient is reached, and what a confirmed
// notification needs of that.
//
//     auto recipients = matched_recipients_or_log(lookup, notification_class, transition);
//     RecipientRoute route = address
//         ? RecipientRoute::resolve_address(*address, is_broadcast)
//         : RecipientRoute::from_binding(bindings.resolve_at(device, now, is_broadcast));
//     if (!route.is_deliverable(notification_class)) return;       // logged
//     std::optional<ConfirmedRoute> confirmed = std::move(route).into_confirmed();
//
// Nothing here fails: refusals are values, and the log is the only trace of
// a recipient that was dropped.
#pragma once

#include "bacnet/encoding/recipients.hpp"
#include "bacnet/network/outbound_transaction_coordinator.hpp"
#include "bacnet/objects/event_transition.hpp"
#include "bacnet/objects/notification_class.hpp"
#include "bacnet/server/device_bindings.hpp"
#include "bacnet/types/bytes.hpp"
#include "bacnet/types/date_time.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <variant>
#include <vector>

namespace bacnet {

/// The outcome of `lookup_notification_recipients`.
using RecipientLookupOutcome = std::expected<std::vector<NotificationRecipient>, RecipientLookupFailure>;

/// The recipients of the lookup, or nothing after logging why there are none.
std::optional<std::vector<NotificationRecipient>> matched_recipients_or_log(RecipientLookupOutcome outcome,
                                                                            std::uint32_t notification_class,
                                                                            EventTransition transition);

/// The day and time that recipients are filtered by.
struct RecipientFilterTime {
    /// Monday 0x01 up to Sunday 0x40, as in a destination's valid days.
    std::uint8_t weekday_bit = 0;
    Time time;
    friend constexpr bool operator==(const RecipientFilterTime&, const RecipientFilterTime&) noexcept = default;
};

/// The filter time of a moment counted from 1970-01-01 00:00:00 UTC, taken
/// as it is in UTC (no offset, no daylight saving); `nanoseconds` is the
/// fraction of the second, below 1,000,000,000.
RecipientFilterTime system_utc_recipient_filter_time(std::uint64_t seconds, std::uint32_t nanoseconds) noexcept;

/// How a confirmed notification reaches its recipient.
struct ConfirmedRoute {
    using Instant = std::chrono::steady_clock::time_point;

    /// A MAC on the local network.
    struct Direct {
        SmallOctets mac;
        friend bool operator==(const Direct&, const Direct&) = default;
    };
    /// A station on a remote network, through `router_mac` when known.
    struct Routed {
        std::uint16_t network = 0;
        SmallOctets mac;
        std::optional<SmallOctets> router_mac;
        friend bool operator==(const Routed&, const Routed&) = default;
    };

    /// The transaction's peer key.
    CanonicalPeer peer;
    std::variant<Direct, Routed> target;
    /// When the observed Device binding the route came from runs out.
    std::optional<Instant> expires_at;

    friend bool operator==(const ConfirmedRoute&, const ConfirmedRoute&) = default;
};

/// How one recipient is reached. The first seven forms are deliverable; the
/// last four are refusals. The Device forms carry the binding's expiry:
/// present for an observed binding, absent for a configured one.
struct RecipientRoute {
    using Instant = std::chrono::steady_clock::time_point;

    /// An address recipient on the local network.
    struct LocalUnicast {
        SmallOctets mac;
        friend bool operator==(const LocalUnicast&, const LocalUnicast&) = default;
    };
    /// A Device recipient bound to a MAC on the local network.
    struct DeviceLocal {
        SmallOctets mac;
        std::optional<Instant> expires_at;
        friend bool operator==(const DeviceLocal&, const DeviceLocal&) = default;
    };
    struct LocalBroadcast {
        friend bool operator==(const LocalBroadcast&, const LocalBroadcast&) = default;
    };
    /// A broadcast on one remote network.
    struct RemoteBroadcast {
        std::uint16_t network = 0;
        friend bool operator==(const RemoteBroadcast&, const RemoteBroadcast&) = default;
    };
    struct GlobalBroadcast {
        friend bool operator==(const GlobalBroadcast&, const GlobalBroadcast&) = default;
    };
    /// An address recipient on a remote network; its router is not known.
    struct RemoteUnicast {
        std::uint16_t network = 0;
        SmallOctets mac;
        friend bool operator==(const RemoteUnicast&, const RemoteUnicast&) = default;
    };
    /// A Device recipient bound behind the router at `router_mac`.
    struct DeviceRouted {
        std::uint16_t network = 0;
        SmallOctets mac;
        SmallOctets router_mac;
        std::optional<Instant> expires_at;
        friend bool operator==(const DeviceRouted&, const DeviceRouted&) = default;
    };
    /// Refused: a MAC on the network number that means all networks.
    struct GlobalNetworkUnicast {
        friend bool operator==(const GlobalNetworkUnicast&, const GlobalNetworkUnicast&) = default;
    };
    /// Refused: no binding for the Device.
    struct DeviceUnknown {
        friend bool operator==(const DeviceUnknown&, const DeviceUnknown&) = default;
    };
    /// Refused: the Device's observed binding ran out.
    struct DeviceStale {
        friend bool operator==(const DeviceStale&, const DeviceStale&) = default;
    };
    /// Refused: not a Device identifier, or a binding that cannot be used.
    struct DeviceInvalid {
        friend bool operator==(const DeviceInvalid&, const DeviceInvalid&) = default;
    };

    std::variant<LocalUnicast, DeviceLocal, LocalBroadcast, RemoteBroadcast, GlobalBroadcast, RemoteUnicast,
                 DeviceRouted, GlobalNetworkUnicast, DeviceUnknown, DeviceStale, DeviceInvalid>
        choice;

    template <class A>
    const A* as() const noexcept {
        return std::get_if<A>(&choice);
    }

    /// The route of an address recipient; `is_broadcast` is the active
    /// datalink's test, applied to local MACs only.
    static RecipientRoute resolve_address(const BACnetRecipient::Address& address, const BroadcastTest& is_broadcast);
    /// The route of a Device recipient from the binding table's answer.
    static RecipientRoute from_binding(BindingResolution resolution);

    /// True for the deliverable forms; a refusal is logged and gives false.
    bool is_deliverable(std::uint32_t notification_class) const;
    /// What a confirmed notification to a unicast route needs; nothing for a
    /// broadcast or a refusal.
    std::optional<ConfirmedRoute> into_confirmed() &&;

    friend bool operator==(const RecipientRoute&, const RecipientRoute&) = default;
};

}  // namespace bacnet
