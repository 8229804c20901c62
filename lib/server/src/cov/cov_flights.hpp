// The device's confirmed COV notifications in flight: at most one per
// subscription (per subscriber context for COVNotificationMultiple). A change
// while one is in flight is not sent beside it: the subscription is owed a
// notification, which goes out with the values of that moment once the one
// in flight has ended, acknowledged or given up. A subscriber that stops
// answering thus holds one place per subscription of its own however often
// its objects change, and no retransmission of an older notification can
// arrive after a newer one.
//
//     if (!flights.begin(key, owed)) return;  // one in flight: owed
//     ... start the notification; once it has ended:
//     if (flights.end(key)) send(flights.take_owed(key));  // still key's flight
//
// A plain map, owned by the server's strand.
#pragma once

#include "bacnet/encoding/npdu.hpp"
#include "bacnet/types/bytes.hpp"
#include "bacnet/types/enumerations.hpp"
#include "bacnet/types/object_identifier.hpp"
#include "cov/cov_subscriptions.hpp"

#include <boost/unordered/unordered_flat_map.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace bacnet {

/// Whose notifications share one flight: an ordinary subscription, or the
/// confirmed COV-multiple subscriptions of one subscriber context.
struct CovFlightKey {
    SmallOctets subscriber_mac;
    std::optional<NpduAddress> routed_source;
    std::uint32_t subscriber_process_identifier = 0;
    /// The ordinary subscription's object and property; no object for a
    /// context.
    std::optional<ObjectIdentifier> monitored_object;
    std::optional<PropertyIdentifier> monitored_property;

    static CovFlightKey of_subscription(const CovSubscription& subscription);
    static CovFlightKey of_context(const CovSubscription& subscription);

    friend bool operator==(const CovFlightKey&, const CovFlightKey&) = default;
};

class CovFlights {
public:
    /// A notification is due on `key`. True: nothing was in flight, and the
    /// caller's notification is now, until `end`. False: one is in flight,
    /// and the subscriptions `owed` are owed a notification.
    bool begin(const CovFlightKey& key, std::span<const CovSubscriptionKey> owed);

    /// The flight's notification ended, or none could start. True:
    /// notifications are owed, and the flight is the caller's again to send
    /// them (`take_owed`), until the next `end`. False: the flight is over.
    bool end(const CovFlightKey& key);

    /// The subscriptions owed on `key`, in the order they came due, each
    /// once; none are owed afterwards.
    std::vector<CovSubscriptionKey> take_owed(const CovFlightKey& key);

    bool in_flight(const CovFlightKey& key) const { return flights_.contains(key); }
    /// Flights under way.
    std::size_t size() const noexcept { return flights_.size(); }

private:
    struct Hash {
        std::size_t operator()(const CovFlightKey& key) const noexcept;
    };
    struct Flight {
        std::vector<CovSubscriptionKey> owed;
    };

    boost::unordered_flat_map<CovFlightKey, Flight, Hash> flights_;
};

}  // namespace bacnet
