// The device's confirmed COV notifications in flight: at most one per
// subscription (per subscriber context for COVNotificationMultiple). A change
// while one is in flight, or while the flight waits for a place
// (`CovPlaces`), is not sent beside it: the subscription is owed a
// notification, which goes out with the values of that moment once the one
// in flight has ended, acknowledged or given up. A subscriber that stops
// answering thus holds one place per subscription of its own however often
// its objects change, and no retransmission of an older notification can
// arrive after a newer one. A renewed subscription's first notification
// supersedes the one in flight: that one ends at once, unanswered, and what
// it carried is owed; so does one whose place another destination reclaims
// (`CovPlaces`), which then waits for a place again.
//
//     if (!flights.begin(key, owed)) return;  // one in flight: owed
//     ... start the notification (`sent`); once it has ended:
//     if (flights.end(key)) send(flights.take_owed(key));  // still key's flight
//
// A plain map, owned by the server's strand.
#pragma once

#include "bacnet/encoding/npdu.hpp"
#include "bacnet/network/outbound_transaction_coordinator.hpp"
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

/// Whose notifications share one flight: an ordinary subscription, the
/// confirmed COV-multiple subscriptions of one subscriber context, or one
/// confirmed EventNotification.
struct CovFlightKey {
    SmallOctets subscriber_mac;
    std::optional<NpduAddress> routed_source;
    std::uint32_t subscriber_process_identifier = 0;
    /// The ordinary subscription's object and property; no object for a
    /// context.
    std::optional<ObjectIdentifier> monitored_object;
    std::optional<PropertyIdentifier> monitored_property;
    /// An EventNotification's own number; 0 for COV.
    std::uint64_t event = 0;

    static CovFlightKey of_subscription(const CovSubscription& subscription);
    static CovFlightKey of_context(const CovSubscription& subscription);
    static CovFlightKey of_event(const CanonicalPeer& destination, std::uint64_t number);

    /// Where the flight's notifications go: the subscriber on the local
    /// network, or its network and MAC behind a router.
    CanonicalPeer destination() const;

    friend bool operator==(const CovFlightKey&, const CovFlightKey&) = default;
};

class CovFlights {
public:
    /// Who has a flight: a sender that builds its notification (or is about
    /// to send what is owed), the queue for a place, or its notification in
    /// flight.
    enum class Phase : std::uint8_t { Held, Waiting, Out };

    /// A notification is due on `key`. True: nothing was in flight, and the
    /// flight is the caller's (held) until `wait`, `sent` or `end`. False:
    /// the flight is under way, and the subscriptions `owed` are owed a
    /// notification.
    bool begin(const CovFlightKey& key, std::span<const CovSubscriptionKey> owed);

    /// The caller's flight waits for a place, owing `owed`.
    void wait(const CovFlightKey& key, std::span<const CovSubscriptionKey> owed);
    /// The waiting flight has its place: it is held again, by the sender of
    /// what it owes.
    void resume(const CovFlightKey& key);
    /// The caller's notification went out under `invoke_id`, carrying the
    /// values of `carried`.
    void sent(const CovFlightKey& key, std::uint8_t invoke_id, std::vector<CovSubscriptionKey> carried);

    /// The flight's notification ended, or none could start. True:
    /// notifications are owed, and the flight is the caller's again to send
    /// them (`take_owed`), until the next `end`. False: the flight is over.
    bool end(const CovFlightKey& key);

    /// The subscriptions owed on `key`, in the order they came due, each
    /// once; none are owed afterwards.
    std::vector<CovSubscriptionKey> take_owed(const CovFlightKey& key);

    /// What `supersede` found.
    struct Takeover {
        enum class From : std::uint8_t {
            /// No flight: it is the caller's, as after `begin`.
            Nothing,
            /// Another sender holds it and sends what is owed next, the
            /// renewed subscriptions among it: the caller sends nothing.
            Sender,
            /// It waited for a place: the caller withdraws it from the queue.
            Queue,
            /// Its notification was out under `invoke_id`: the caller ends
            /// it, unanswered, and its place is the caller's.
            Notification,
        };
        From from = From::Nothing;
        std::uint8_t invoke_id = 0;
    };
    /// The notification out on `key` ends unanswered, its place taken by
    /// another destination's: the flight waits for a place again, owing
    /// what the notification carried. Its invoke identifier, for the caller
    /// to end it; nothing when no notification is out on `key`.
    std::optional<std::uint8_t> requeue(const CovFlightKey& key);

    /// The first notification of the subscriptions `renewed` is due at once
    /// on `key`. Unless another sender holds the flight, the flight is the
    /// caller's (held) from now; the renewed subscriptions are owed nothing
    /// more, and those the superseded notification carried are owed instead.
    Takeover supersede(const CovFlightKey& key, std::span<const CovSubscriptionKey> renewed);

    bool in_flight(const CovFlightKey& key) const { return flights_.contains(key); }
    std::optional<Phase> phase(const CovFlightKey& key) const;
    /// Flights under way.
    std::size_t size() const noexcept { return flights_.size(); }

private:
    struct Hash {
        std::size_t operator()(const CovFlightKey& key) const noexcept;
    };
    struct Flight {
        Phase phase = Phase::Held;
        std::vector<CovSubscriptionKey> owed;
        // While out: the notification's invoke identifier and whose values
        // it carries.
        std::uint8_t invoke_id = 0;
        std::vector<CovSubscriptionKey> carried;
    };

    static void owe(Flight& flight, std::span<const CovSubscriptionKey> owed);

    boost::unordered_flat_map<CovFlightKey, Flight, Hash> flights_;
};

}  // namespace bacnet
