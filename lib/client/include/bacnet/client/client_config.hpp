// What a client is built from, the checks it passes at start, and the
// notification records the client publishes.
#pragma once

#include "bacnet/client/peer_key.hpp"
#include "bacnet/services/cov_notification.hpp"
#include "bacnet/types/error.hpp"

#include <boost/asio/ip/address_v4.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace bacnet {

/// How a change-of-value notification came.
enum class CovDelivery : std::uint8_t { Confirmed = 0, Unconfirmed = 1 };

/// One received change-of-value notification, as the client publishes it.
struct ReceivedCOVNotification {
    COVNotificationRequest notification;
    CovDelivery delivery = CovDelivery::Unconfirmed;
    SmallOctets source_mac;
    /// Present together, and only for a sender behind a router.
    std::optional<std::uint16_t> source_network;
    std::optional<SmallOctets> source_address;

    /// Fills the routed source only when `routed` names a non-empty address.
    static ReceivedCOVNotification make(COVNotificationRequest notification, std::span<const std::uint8_t> source_mac,
                                        const std::optional<RoutedSource>& routed, CovDelivery delivery);
};

/// The answer to one ConfirmedCOVNotification.
struct ConfirmedCOVNotificationResponse {
    enum class Kind : std::uint8_t { SimpleAck, Reject, NoResponse };
    Kind kind = Kind::SimpleAck;
    /// The reject reason, for `Reject`.
    RejectReason reject_reason = RejectReason::OTHER;

    static ConfirmedCOVNotificationResponse simple_ack() { return {Kind::SimpleAck, RejectReason::OTHER}; }
    static ConfirmedCOVNotificationResponse reject(RejectReason reason) { return {Kind::Reject, reason}; }
    static ConfirmedCOVNotificationResponse no_response() { return {Kind::NoResponse, RejectReason::OTHER}; }
};

using ConfirmedCovAckPolicy =
    std::shared_ptr<const std::function<ConfirmedCOVNotificationResponse(const ReceivedCOVNotification&)>>;

/// Always answers with a Simple-ACK.
ConfirmedCovAckPolicy default_confirmed_cov_notification_ack_policy();

struct ClientOptions {
    static constexpr std::size_t max_cov_channel_capacity = 65536;

    ConfirmedCovAckPolicy confirmed_cov_ack_policy = default_confirmed_cov_notification_ack_policy();
    /// The notifications each reader of the COV channel holds: room for a
    /// site's burst. Past it a reader loses unconfirmed notifications, and a
    /// confirmed one is acknowledged only once every reader has room for it.
    std::size_t cov_channel_capacity = 10000;

    /// "invalid cov-channel-capacity {}; expected 1..=65536" outside 1 to 65536.
    Result<void> validate() const;
};

struct ClientConfig {
    /// One attempt of a confirmed request.
    std::uint64_t apdu_timeout_ms = 6000;
    /// Defaults for an application that builds a BACnet/IPv4 datalink from
    /// this configuration; the client itself does not read them.
    boost::asio::ip::address_v4 interface = boost::asio::ip::address_v4::any();
    boost::asio::ip::address_v4 broadcast_address = boost::asio::ip::address_v4::broadcast();
    std::uint16_t port = 47808;
    /// One of 50, 128, 206, 480, 1024, 1476; lowered at start to what the
    /// datalink carries.
    std::uint16_t max_apdu_length = 1476;
    /// Retransmissions after a time-out.
    std::uint8_t apdu_retries = 3;
    /// Proposed in segmented requests: 1 to 127.
    std::uint8_t proposed_window_size = 1;
    /// Segments accepted in one response: absent is unlimited, else 2 or more.
    std::optional<std::uint8_t> max_segments;
    bool segmented_responses_accepted = true;
    ClientOptions options;
};

/// What the client admits of segmented responses.
struct ResponseLimits {
    /// The advertised count (2, 4, 8, 16, 32, 64, or 255 above 64); 256 when
    /// no limit is configured.
    std::size_t max_segments = 256;
    bool segmented_responses_accepted = true;

    static ResponseLimits from_config(const ClientConfig& config);
};

/// The smaller of the two lengths, rounded down to 1476, 1024, 480, 206, 128
/// or 50. Below 50: "transport max-APDU-length {} leaves no valid BACnet APDU
/// bucket" with the datalink's limit.
Result<std::uint16_t> cap_max_apdu_to_transport(std::uint16_t configured, std::uint16_t datalink_limit);

/// The checks of a build, in their order, against the datalink's limit;
/// returns the maximum APDU length capped to the datalink.
Result<std::uint16_t> validate_client_config(const ClientConfig& config, std::uint16_t datalink_limit);

/// The Max-APDU-Length-Accepted a request to `target` advertises: the
/// datalink's limit, less the destination MAC length plus 4 for a routed
/// target (not below 0), then capped as above.
Result<std::uint16_t> advertised_max_apdu_length_for_target(std::uint16_t configured, std::uint16_t datalink_limit,
                                                            const ConfirmedTarget& target);

}  // namespace bacnet
