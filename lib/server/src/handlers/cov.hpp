// SubscribeCOV, SubscribeCOVProperty and SubscribeCOVPropertyMultiple: the
// request is checked against the object database, then the subscription
// table is changed. Each handler answers the subscriptions it stored (copies)
// for their first notification, an empty list after a cancellation. The
// caller holds the database's shared lock and then the table's write lock,
// and passes the current instant of the monotonic clock.
#pragma once

#include "bacnet/encoding/npdu.hpp"
#include "bacnet/objects/database.hpp"
#include "bacnet/server/cov_subscriptions.hpp"
#include "bacnet/services/subscribe_cov_property_multiple.hpp"
#include "bacnet/types/error.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace bacnet {

/// Every subscriber and every service together.
inline constexpr std::size_t max_cov_subscriptions = 1024;

/// The first notification owed to what one request subscribed: a single
/// subscription (SubscribeCOV, SubscribeCOVProperty) or the whole list of a
/// SubscribeCOVPropertyMultiple, notified together.
struct InitialCovNotification {
    std::vector<CovSubscription> subscriptions;
    bool multiple = false;
};

/// Neither the confirmation flag nor the lifetime cancels SubscribeCOV's
/// subscription (the object is not looked up; a missing one is no error).
/// Otherwise the object must exist (OBJECT, UNKNOWN_OBJECT) and report COV
/// (OBJECT, OPTIONAL_FUNCTIONALITY_NOT_SUPPORTED); a new key meeting a full
/// table is (RESOURCES, NO_SPACE_TO_ADD_LIST_ELEMENT). Lifetime 0 or none
/// never expires. A request that does not decode fails with its decoding
/// error.
Result<std::vector<CovSubscription>> handle_subscribe_cov_with_initial_endpoint(
    CovSubscriptionTable& table, const ObjectDatabase& database, std::span<const std::uint8_t> subscriber_mac,
    const std::optional<NpduAddress>& routed_source, std::span<const std::uint8_t> request,
    CovSubscriptionTable::Instant now);

/// As SubscribeCOV for one property: it must read (PROPERTY,
/// UNKNOWN_PROPERTY; a Life Safety Zone's Tracking_Value is (PROPERTY,
/// NOT_COV_PROPERTY)) and be a COV property of the object (PROPERTY,
/// NOT_COV_PROPERTY). The array index plays no part in a cancellation.
Result<std::vector<CovSubscription>> handle_subscribe_cov_property_with_initial_endpoint(
    CovSubscriptionTable& table, const ObjectDatabase& database, std::span<const std::uint8_t> subscriber_mac,
    const std::optional<NpduAddress>& routed_source, std::span<const std::uint8_t> request,
    CovSubscriptionTable::Instant now);

/// Lifetime and delay both present subscribe, both absent cancel (the whole
/// context when no specification is given), one alone is a Reject
/// (INCONSISTENT_PARAMETERS). A subscription is checked whole before the
/// table changes: a timestamped reference needs a valid device clock
/// (SERVICES, OPTIONAL_FUNCTIONALITY_NOT_SUPPORTED), the lifetime must be
/// non-zero and above the delay, the delay at most 3600 (SERVICES,
/// VALUE_OUT_OF_RANGE), each reference as for SubscribeCOVProperty, and the
/// new keys must fit. The context's other entries get the new expiry.
Result<std::vector<CovSubscription>> handle_subscribe_cov_property_multiple_request_endpoint(
    CovSubscriptionTable& table, const ObjectDatabase& database, std::span<const std::uint8_t> subscriber_mac,
    const std::optional<NpduAddress>& routed_source, const SubscribeCOVPropertyMultipleRequest& request,
    CovSubscriptionTable::Instant now);

}  // namespace bacnet
