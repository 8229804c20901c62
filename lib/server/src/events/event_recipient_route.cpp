/*
 * Turns the answer of a recipient lookup into a list, and each recipient into a route that is
 * either sent or refused. An address recipient goes through resolve_address and a Device recipient
 * through from_binding; both give a RecipientRoute, and the alternative it holds decides every
 * later step. is_deliverable logs and rejects the refusals, then into_confirmed moves the octets
 * into what a confirmed transaction needs. No state is kept between calls, but into_confirmed has
 * to come last because it empties the MACs of the route.
 */
#include "events/event_recipient_route.hpp"

#include "bacnet/log.hpp"
#include "transactions/notification_transactions.hpp"

#include <string_view>
#include <type_traits>
#include <utility>

namespace bacnet {
namespace {

constexpr std::string_view event_recipient_route_target = "bacnet_server::event_notifications";

// Network number 0 is the local network, 65535 all networks at once.
constexpr std::uint16_t local_network = 0;
constexpr std::uint16_t global_network = 0xFFFF;

constexpr std::uint64_t seconds_per_day = 86400;

void log_unusable_binding(std::uint32_t notification_class, std::string_view reason) {
    BACNET_LOG(warn, event_recipient_route_target, "Skipping Device recipient: binding is unusable",
               ("notification_class", notification_class), ("reason", reason));
}

}  // namespace

// Takes the outcome by value so that the list can be moved out. A successful list is handed on
// without a check for emptiness; RecipientListEmpty is an error value of its own.
std::optional<std::vector<NotificationRecipient>> matched_recipients_or_log(RecipientLookupOutcome outcome,
                                                                            std::uint32_t notification_class,
                                                                            EventTransition transition) {
    if (outcome) return std::move(*outcome);
    const unsigned index = static_cast<unsigned>(transition);
    // Missing or unusable configuration warns, while a list that merely selects nobody logs at
    // debug level. There is no default case, so an enumerator added without a case here would
    // suppress delivery with no log entry.
    switch (outcome.error()) {
        case RecipientLookupFailure::NoNotificationClass:
            BACNET_LOG(warn, event_recipient_route_target, "Missing Notification Class; delivery suppressed",
                       ("notification_class", notification_class), ("transition", index));
            break;
        case RecipientLookupFailure::RecipientListUnreadable:
            BACNET_LOG(warn, event_recipient_route_target, "Recipient list unavailable; delivery suppressed",
                       ("notification_class", notification_class), ("transition", index));
            break;
        case RecipientLookupFailure::RecipientListUndecodable:
            BACNET_LOG(warn, event_recipient_route_target, "Recipient list invalid; delivery suppressed",
                       ("notification_class", notification_class), ("transition", index));
            break;
        case RecipientLookupFailure::RecipientListEmpty:
            BACNET_LOG(debug, event_recipient_route_target,
                       "Recipient list empty; no delivery", ("notification_class", notification_class),
                       ("transition", index));
            break;
        case RecipientLookupFailure::NoDestinationPasses:
            BACNET_LOG(debug, event_recipient_route_target,
                       "No eligible recipient; no delivery", ("notification_class", notification_class),
                       ("transition", index));
            break;
    }
    return std::nullopt;
}

// Splits the count into whole days and the rest of the day. For example, 1,000,000,000 seconds is
// day 11574 plus 6400 seconds: 01:46:40, and (11574 + 3) % 7 = 6 gives bit 0x40, Sunday.
RecipientFilterTime system_utc_recipient_filter_time(std::uint64_t seconds, std::uint32_t nanoseconds) noexcept {
    const std::uint64_t days = seconds / seconds_per_day;
    const std::uint64_t of_day = seconds % seconds_per_day;
    // Day 0, 1970-01-01, was a Thursday: bit 3 when Monday is bit 0.
    const auto weekday_bit = static_cast<std::uint8_t>(1u << ((days + 3) % 7));
    // Truncates, so 999,999,999 nanoseconds gives 99 and not 100. A full second or more would
    // leave the range of hundredths.
    const auto hundredths = static_cast<std::uint8_t>(nanoseconds / 10'000'000u);
    return {weekday_bit, Time{static_cast<std::uint8_t>(of_day / 3600), static_cast<std::uint8_t>(of_day % 3600 / 60),
                              static_cast<std::uint8_t>(of_day % 60), hundredths}};
}

// An empty MAC stands for a broadcast on the given network: network 5 without a MAC becomes
// RemoteBroadcast{5}, with one RemoteUnicast.
RecipientRoute RecipientRoute::resolve_address(const BACnetRecipient::Address& address,
                                               const BroadcastTest& is_broadcast) {
    const SmallOctets& mac = address.mac_address;
    switch (address.network_number) {
        case local_network:
            // The empty check comes first, so the datalink's test is not asked about a MAC without
            // octets.
            if (mac.empty() || is_broadcast(mac)) return {LocalBroadcast{}};
            return {LocalUnicast{mac}};
        case global_network:
            if (mac.empty()) return {GlobalBroadcast{}};
            // Kept as a value and not logged here, because the notification class for the log
            // entry is only known to is_deliverable.
            return {GlobalNetworkUnicast{}};
        default:
            // A MAC on another network is never judged by the local broadcast test.
            if (mac.empty()) return {RemoteBroadcast{address.network_number}};
            return {RemoteUnicast{address.network_number, mac}};
    }
}

// Translates the alternatives one to one and passes the expiry on unchanged; whether it has passed
// is not checked here.
RecipientRoute RecipientRoute::from_binding(BindingResolution resolution) {
    return std::visit(
        [](auto&& answer) -> RecipientRoute {
            using A = std::decay_t<decltype(answer)>;
            if constexpr (std::is_same_v<A, BindingResolution::Local>) {
                return {DeviceLocal{std::move(answer.mac), answer.expires_at}};
            } else if constexpr (std::is_same_v<A, BindingResolution::Routed>) {
                return {DeviceRouted{answer.network, std::move(answer.mac), std::move(answer.router_mac),
                                     answer.expires_at}};
            } else if constexpr (std::is_same_v<A, BindingResolution::Unknown>) {
                return {DeviceUnknown{}};
            } else if constexpr (std::is_same_v<A, BindingResolution::Stale>) {
                return {DeviceStale{}};
            } else {
                // Stops the build if BindingResolution gains an alternative, which would otherwise
                // be reported as DeviceInvalid.
                static_assert(std::is_same_v<A, BindingResolution::Invalid>);
                return {DeviceInvalid{}};
            }
        },
        std::move(resolution.choice));
}

// Each call on a refused route writes a log entry, so one call per recipient keeps the log to one
// line per refusal.
bool RecipientRoute::is_deliverable(std::uint32_t notification_class) const {
    return std::visit(
        [notification_class](const auto& route) {
            using R = std::decay_t<decltype(route)>;
            if constexpr (std::is_same_v<R, GlobalNetworkUnicast>) {
                BACNET_LOG(warn, event_recipient_route_target,
                           "Skipping recipient: global broadcast network has a unicast address",
                           ("notification_class", notification_class));
                return false;
            } else if constexpr (std::is_same_v<R, DeviceUnknown>) {
                log_unusable_binding(notification_class, "unknown");
                return false;
            } else if constexpr (std::is_same_v<R, DeviceStale>) {
                log_unusable_binding(notification_class, "stale");
                return false;
            } else if constexpr (std::is_same_v<R, DeviceInvalid>) {
                log_unusable_binding(notification_class, "invalid");
                return false;
            } else {
                // Catches every form not named above without a static_assert, so a new refusal
                // form needs its own branch or it counts as deliverable.
                return true;
            }
        },
        choice);
}

// Callable only on an rvalue, since the MACs are moved out of the route.
std::optional<ConfirmedRoute> RecipientRoute::into_confirmed() && {
    return std::visit(
        [](auto&& route) -> std::optional<ConfirmedRoute> {
            using R = std::decay_t<decltype(route)>;
            if constexpr (std::is_same_v<R, LocalUnicast>) {
                // The key is built while route.mac still holds its octets; the next statement
                // moves them away.
                CanonicalPeer peer = canonical_direct_peer(route.mac);
                // An address recipient does not depend on a Device binding, so its route has no
                // expiry.
                return ConfirmedRoute{std::move(peer), ConfirmedRoute::Direct{std::move(route.mac)}, std::nullopt};
            } else if constexpr (std::is_same_v<R, DeviceLocal>) {
                CanonicalPeer peer = canonical_direct_peer(route.mac);
                return ConfirmedRoute{std::move(peer), ConfirmedRoute::Direct{std::move(route.mac)}, route.expires_at};
            } else if constexpr (std::is_same_v<R, RemoteUnicast>) {
                CanonicalPeer peer = canonical_routed_peer(route.network, route.mac);
                return ConfirmedRoute{std::move(peer),
                                      ConfirmedRoute::Routed{route.network, std::move(route.mac), std::nullopt},
                                      std::nullopt};
            } else if constexpr (std::is_same_v<R, DeviceRouted>) {
                // The key comes from the network and the station's MAC, not the router, so it is
                // built from the same inputs as for a RemoteUnicast to that station.
                CanonicalPeer peer = canonical_routed_peer(route.network, route.mac);
                return ConfirmedRoute{
                    std::move(peer),
                    ConfirmedRoute::Routed{route.network, std::move(route.mac), std::move(route.router_mac)},
                    route.expires_at};
            } else {
                // Returned without logging. After is_deliverable gave true, this result means a
                // broadcast, which has no single peer to acknowledge it.
                return std::nullopt;
            }
        },
        std::move(choice));
}

}  // namespace bacnet
