/*
 * Checks a client's configuration, settles the APDU length it can advertise, and builds the values
 * that go with received COV notifications and segmented responses. validate_client_config runs its
 * checks in a fixed order, returns the first failure, and otherwise yields the configured length
 * cut down to what the transport carries. That cut is made by cap_max_apdu_to_transport, which
 * also serves the per-target calculation once the routing overhead is taken off. The functions
 * share no mutable state.
 */
#include "bacnet/client/client_config.hpp"

#include "bacnet/encoding/apdu.hpp"
#include "bacnet/encoding/segmentation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace bacnet {

ReceivedCOVNotification ReceivedCOVNotification::make(COVNotificationRequest notification,
                                                      std::span<const std::uint8_t> source_mac,
                                                      const std::optional<RoutedSource>& routed,
                                                      CovDelivery delivery) {
    ReceivedCOVNotification received{std::move(notification), delivery,
                                     SmallOctets(source_mac.begin(), source_mac.end()), std::nullopt, std::nullopt};
    // A routed source with an empty MAC is treated as absent, so source_network and source_address
    // are either both set or both empty.
    if (routed && !routed->mac.empty()) {
        received.source_network = routed->network;
        received.source_address = routed->mac;
    }
    return received;
}

ConfirmedCovAckPolicy default_confirmed_cov_notification_ack_policy() {
    // Built on the first call; later calls hand out the same callable through the shared pointer.
    static const ConfirmedCovAckPolicy policy = std::make_shared<
        const std::function<ConfirmedCOVNotificationResponse(const ReceivedCOVNotification&)>>(
        [](const ReceivedCOVNotification&) { return ConfirmedCOVNotificationResponse::simple_ack(); });
    return policy;
}

Result<void> ClientOptions::validate() const {
    if (cov_channel_capacity == 0 || cov_channel_capacity > max_cov_channel_capacity) {
        return fail(Error::encoding(fmt::format("invalid cov-channel-capacity {}; expected 1..={}",
                                                cov_channel_capacity, max_cov_channel_capacity)));
    }
    return {};
}

ResponseLimits ResponseLimits::from_config(const ClientConfig& config) {
    ResponseLimits limits;
    limits.segmented_responses_accepted = config.segmented_responses_accepted;
    // A configured 65 becomes 255, while 64 or less goes through advertised_max_segments, with 0
    // if that gives nothing. Without a configured count the field keeps its default.
    if (config.max_segments) {
        // The wire has no count between 64 and "more than 64".
        limits.max_segments = *config.max_segments > 64 ? 255 : advertised_max_segments(config.max_segments).value_or(0);
    }
    return limits;
}

Result<std::uint16_t> cap_max_apdu_to_transport(std::uint16_t configured, std::uint16_t datalink_limit) {
    // The first bucket that fits wins, so the order must stay descending. Configured 1024 over a
    // datalink of 1000 gives 480; anything below 50 fails.
    static constexpr std::array<std::uint16_t, 6> buckets{largest_max_apdu_length, 1024, 480, 206, 128, 50};
    const std::uint16_t smaller = std::min(configured, datalink_limit);
    for (std::uint16_t bucket : buckets) {
        if (bucket <= smaller) return bucket;
    }
    return fail(Error::encoding(
        fmt::format("transport max-APDU-length {} leaves no valid BACnet APDU bucket", datalink_limit)));
}

Result<std::uint16_t> validate_client_config(const ClientConfig& config, std::uint16_t datalink_limit) {
    if (auto valid = validate_max_apdu_length(config.max_apdu_length); !valid) return fail(valid.error());
    if (auto valid = validate_max_segments(config.max_segments); !valid) return fail(valid.error());
    auto capped = cap_max_apdu_to_transport(config.max_apdu_length, datalink_limit);
    if (!capped) return capped;
    if (!valid_window_size(config.proposed_window_size)) {
        return fail(Error::encoding(
            fmt::format("invalid proposed-window-size {}; expected 1..=127", config.proposed_window_size)));
    }
    if (auto valid = config.options.validate(); !valid) return fail(valid.error());
    return capped;
}

Result<std::uint16_t> advertised_max_apdu_length_for_target(std::uint16_t configured, std::uint16_t datalink_limit,
                                                            const ConfirmedTarget& target) {
    std::uint16_t limit = datalink_limit;
    if (const auto* routed = target.as_routed()) {
        const std::size_t overhead = routed->dadr.size() + 4;
        // Comparing before subtracting keeps the unsigned value from wrapping. A 6-octet DADR on a
        // datalink of 480 leaves 470, hence bucket 206; a limit of 0 fails in the cap below.
        limit = overhead >= limit ? 0 : static_cast<std::uint16_t>(limit - overhead);
    }
    return cap_max_apdu_to_transport(configured, limit);
}

}  // namespace bacnet
