/*
 * Exercises the client's configuration arithmetic as plain function calls, with no socket or
 * receive task. A ClientConfig and the datalink's APDU limit go in, and a capped length, a segment
 * limit or an exact error text comes out. The per-target calculation then shrinks the length for a
 * destination behind a router. Last come the source fields of a received COV notification and the
 * default answer to it. The tests share no state and can run in any order.
 */
#include "bacnet/client/client_config.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bacnet::client_config_test {
namespace {

std::string error_text(const Error& error) { return fmt::format("{}", error); }

TEST(ClientConfig, BuildChecksInTheirOrder) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas below capture nothing.
        void (*edit)(ClientConfig&);
        std::uint16_t datalink;
        std::string outcome;  // the capped length, or the error text
    };
    // A success is the smaller of the configured length and the datalink limit: 1024 over a
    // 480-octet datalink gives 480, while 206 over 1476 stays 206. The window and capacity cases
    // sit in pairs on either side of each upper bound.
    const std::vector<Case> cases{
        {"defaults over BACnet/IPv4", [](ClientConfig&) {}, 1476, "1476"},
        {"defaults over MS/TP", [](ClientConfig&) {}, 480, "480"},
        {"1024 over MS/TP", [](ClientConfig& c) { c.max_apdu_length = 1024; }, 480, "480"},
        {"206 over BACnet/IPv4", [](ClientConfig& c) { c.max_apdu_length = 206; }, 1476, "206"},
        {"1000 is not a size", [](ClientConfig& c) { c.max_apdu_length = 1000; }, 1476,
         "encoding error: invalid max-APDU-length 1000; expected one of 50, 128, 206, 480, 1024, 1476"},
        {"one segment", [](ClientConfig& c) { c.max_segments = 1; }, 1476,
         "encoding error: invalid max-segments-accepted 1; expected 2..=255 or unspecified"},
        {"datalink below 50", [](ClientConfig&) {}, 49,
         "encoding error: transport max-APDU-length 49 leaves no valid BACnet APDU bucket"},
        {"window 127", [](ClientConfig& c) { c.proposed_window_size = 127; }, 1476, "1476"},
        {"window 128", [](ClientConfig& c) { c.proposed_window_size = 128; }, 1476,
         "encoding error: invalid proposed-window-size 128; expected 1..=127"},
        {"window 0", [](ClientConfig& c) { c.proposed_window_size = 0; }, 1476,
         "encoding error: invalid proposed-window-size 0; expected 1..=127"},
        {"capacity 65536", [](ClientConfig& c) { c.options.cov_channel_capacity = 65536; }, 1476, "1476"},
        {"capacity 65537", [](ClientConfig& c) { c.options.cov_channel_capacity = 65537; }, 1476,
         "encoding error: invalid cov-channel-capacity 65537; expected 1..=65536"},
        {"capacity 0", [](ClientConfig& c) { c.options.cov_channel_capacity = 0; }, 1476,
         "encoding error: invalid cov-channel-capacity 0; expected 1..=65536"},
        // The first failing check wins.
        {"bad size and bad window", [](ClientConfig& c) { c.max_apdu_length = 7; c.proposed_window_size = 0; }, 1476,
         "encoding error: invalid max-APDU-length 7; expected one of 50, 128, 206, 480, 1024, 1476"},
    };
    for (const Case& c : cases) {
        ClientConfig config;
        c.edit(config);
        const auto result = validate_client_config(config, c.datalink);
        EXPECT_EQ(result ? std::to_string(*result) : error_text(result.error()), c.outcome) << c.name;
    }
}

TEST(ClientConfig, ResponseLimitsAdvertiseTheWireCount) {
    // Configured count, then the limit derived from it. The wire has codes only for 2, 4, 8, 16,
    // 32, 64 and "more than 64", so 3 falls back to 2, while 65 and 100 share the last code and
    // allow 255.
    const std::pair<std::optional<std::uint8_t>, std::size_t> cases[] = {
        {std::nullopt, 256}, {2, 2}, {3, 2}, {64, 64}, {65, 255}, {100, 255}, {255, 255},
    };
    for (const auto& [configured, limit] : cases) {
        ClientConfig config;
        config.max_segments = configured;
        EXPECT_EQ(ResponseLimits::from_config(config).max_segments, limit) << int(configured.value_or(0));
    }
    ClientConfig refusing;
    refusing.segmented_responses_accepted = false;
    EXPECT_FALSE(ResponseLimits::from_config(refusing).segmented_responses_accepted);
}

TEST(ClientConfig, AdvertisedLengthLeavesRoomForTheRoutedHeader) {
    const std::uint8_t mac6[6] = {1, 2, 3, 4, 5, 6};
    // The address length travels in one octet, so 255 is the longest MAC a routed header can
    // carry.
    const std::vector<std::uint8_t> mac255(255, 7);
    const std::uint8_t router[6] = {127, 0, 0, 1, 0xBA, 0xC0};
    EXPECT_EQ(*advertised_max_apdu_length_for_target(1476, 1476, ConfirmedTarget::local(mac6)), 1476);
    // A routed header adds network number (2), address length (1), the MAC and hop count (1). Six
    // MAC octets cost 10, so 1476 leaves 1466 and the next valid size down is 1024; 255 octets
    // cost 259, and the remaining 1217 still gives 1024.
    EXPECT_EQ(*advertised_max_apdu_length_for_target(1476, 1476, ConfirmedTarget::routed(5, router, mac6)), 1024);
    EXPECT_EQ(*advertised_max_apdu_length_for_target(1476, 1476, ConfirmedTarget::routed(5, router, mac255)), 1024);
    // 480 less 10 is 470, which no longer holds the 480 size, so the result drops to 206.
    EXPECT_EQ(*advertised_max_apdu_length_for_target(480, 480, ConfirmedTarget::routed(5, router, mac6)), 206);
    // Nothing left on the path: the bucket check names the reduced limit.
    EXPECT_EQ(error_text(advertised_max_apdu_length_for_target(1476, 50, ConfirmedTarget::routed(5, router, mac6))
                             .error()),
              "encoding error: transport max-APDU-length 40 leaves no valid BACnet APDU bucket");
}

TEST(ClientConfig, CovNotificationKeepsOnlyANamedRoutedSource) {
    const std::uint8_t router[6] = {127, 0, 0, 1, 0xBA, 0xC0};
    // With an empty source address the network number 7 is dropped too: both fields are set
    // together or not at all.
    const auto local = ReceivedCOVNotification::make({}, router, RoutedSource{7, {}}, CovDelivery::Confirmed);
    EXPECT_FALSE(local.source_network);
    EXPECT_FALSE(local.source_address);
    const auto routed = ReceivedCOVNotification::make({}, router, RoutedSource{7, {0x0A}}, CovDelivery::Unconfirmed);
    EXPECT_EQ(routed.source_network, 7);
    EXPECT_EQ(routed.source_address, SmallOctets{0x0A});
    EXPECT_EQ(default_confirmed_cov_notification_ack_policy()->operator()(routed).kind,
              ConfirmedCOVNotificationResponse::Kind::SimpleAck);
}

}  // namespace
}  // namespace bacnet::client_config_test
