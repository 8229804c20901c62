// Our hosted device on BACnet/IPv4 at 127.0.0.106:47826 answers the alarm
// and event queries of clients we did not write: bacpypes3's
// (peers/bacpypes3_alarm_client.py, with the project's Python) and bac-py's
// (peers/bacpy_alarm_client.py, with .venv-bacpy's). Analog Value 1 reports
// out of range above 100 to Notification Class 5 and has gone to HIGH_LIMIT
// (its Present_Value 150 evaluated and the to-offnormal transition
// committed, unacknowledged); Analog Value 3 is the same but notifies as
// EVENT; Analog Value 2 is normal and fully acknowledged. Each client reads
// GetEventInformation (whole, and resuming after AV 1), GetAlarmSummary and
// GetEnrollmentSummary of the unacknowledged objects.
//
// The clients talk to the device's address directly and use a UDP port of
// their own. Both tests share the device's port, so each holds a file lock
// while its device runs. A peer test is skipped when its Python or its stack
// is missing. The JSON parser's implementation is compiled once for the
// whole peer test program, in server_peer_test.cpp.
#include "bacnet/objects/analog.hpp"
#include "bacnet/objects/device.hpp"
#include "bacnet/objects/notification_class.hpp"

#include "peer_test_support.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace bacnet::alarm_peer_test::alarm_peer_test {
namespace {

using namespace std::chrono_literals;
using test::bacpy_python;
using test::step_member;
using test::venv_python;
using P = PropertyIdentifier;
using V = PropertyValue;

constexpr const char* bacpypes3_script = BACNET_TEST_BACPYPES3_ALARM_CLIENT;
constexpr const char* bacpy_script = BACNET_TEST_BACPY_ALARM_CLIENT;

constexpr std::uint32_t device_instance = 596;
const char* const server_address = "127.0.0.106";
const char* const bacpypes3_address = "127.0.0.107";
const char* const bacpy_address = "127.0.0.108";
constexpr std::uint16_t bacnet_port = 47826;
constexpr std::uint16_t peer_port = 47827;

constexpr std::uint32_t notification_class = 5;
// To-offnormal, to-fault, to-normal.
constexpr std::array<std::uint8_t, 3> priorities{77, 110, 120};
constexpr std::uint16_t committed_sequence = 7;

const ObjectIdentifier device_id{ObjectType::DEVICE, device_instance};
const ObjectIdentifier nc5{ObjectType::NOTIFICATION_CLASS, notification_class};
const ObjectIdentifier av1{ObjectType::ANALOG_VALUE, 1};
const ObjectIdentifier av2{ObjectType::ANALOG_VALUE, 2};
const ObjectIdentifier av3{ObjectType::ANALOG_VALUE, 3};

// An Analog Value of class 5 with High_Limit 100 and every transition
// enabled; with `value` above the limit, in HIGH_LIMIT with the transition
// committed and awaiting its acknowledgement.
AnalogValueObject analog_value(std::uint32_t instance, float value, std::uint32_t notify_type) {
    auto av = AnalogValueObject::create(instance, fmt::format("AV-{}", instance));
    EXPECT_TRUE(av);
    const auto set = [&](PropertyIdentifier property, V written) {
        EXPECT_TRUE(av->write_property(property, std::nullopt, std::move(written), std::nullopt)) << property.value;
    };
    set(P::NOTIFICATION_CLASS, V::Unsigned{notification_class});
    set(P::NOTIFY_TYPE, V::Enumerated{notify_type});
    set(P::HIGH_LIMIT, V::Real{100.0f});
    set(P::LIMIT_ENABLE, V::BitString{6, {0x40}});  // high limit only
    set(P::EVENT_ENABLE, V::BitString{5, {0xE0}});  // every transition
    set(P::TIME_DELAY, V::Unsigned{0});
    set(P::PRESENT_VALUE, V::Real{value});
    if (const auto change = av->evaluate_intrinsic_reporting()) {
        EXPECT_EQ(change->to, EventState::HIGH_LIMIT);
        EXPECT_TRUE(av->commit_event_transition({std::nullopt, change->from, change->to,
                                                          committed_sequence, true, EventTransition::ToOffnormal}));
    }
    return std::move(*av);
}

ObjectDatabase peer_database() {
    ObjectDatabase database;
    DeviceConfig config;
    config.object_name = "Alarm Peer Device";
    config.instance = device_instance;
    config.vendor_identifier = 260;
    auto device = DeviceObject::create(config);
    EXPECT_TRUE(device);
    auto nc = NotificationClassObject::create(notification_class, "NC-5", notification_class);
    EXPECT_TRUE(nc);
    nc->set_priorities(priorities);
    EXPECT_TRUE(database.add(std::make_unique<NotificationClassObject>(std::move(*nc))));
    EXPECT_TRUE(database.add(std::make_unique<AnalogValueObject>(analog_value(1, 150.0f, 0))));
    EXPECT_TRUE(database.add(std::make_unique<AnalogValueObject>(analog_value(2, 20.0f, 0))));
    EXPECT_TRUE(database.add(std::make_unique<AnalogValueObject>(analog_value(3, 150.0f, 1))));
    device->set_object_list({device_id, nc5, av1, av2, av3});
    EXPECT_TRUE(database.add(std::make_unique<DeviceObject>(std::move(*device))));
    return database;
}

/// The device on 127.0.0.106:47826 while the port lock is held.
struct HostedDevice : test::PeerServer {
    HostedDevice() : PeerServer(bacnet_port) {
        if (!lock.held()) return;
        ServerConfig config;
        config.vendor_id = 260;
        start(server_address, peer_database(), config);
    }
};

std::vector<std::string> peer_arguments(const char* python, const char* script, std::string address) {
    return {python,
            script,
            "--address",
            std::move(address),
            "--server",
            fmt::format("{}:{}", server_address, bacnet_port),
            "--after",
            fmt::format("{},{}", av1.object_type.value, av1.instance),
            "--timeout",
            "10"};
}

std::string json(const boost::json::value& value) { return boost::json::serialize(value); }

boost::json::array id(ObjectIdentifier object) { return {object.object_type.value, object.instance}; }

/// The summary a peer prints for an Analog Value in HIGH_LIMIT whose
/// to-offnormal transition awaits its acknowledgement.
boost::json::object high_limit_summary(ObjectIdentifier object, std::uint32_t notify_type) {
    return {{"object", id(object)},
            {"event_state", EventState::HIGH_LIMIT.value},
            {"acked", {0, 1, 1}},
            {"stamps", {{{"sequence", committed_sequence}}, {{"sequence", 0}}, {{"sequence", 0}}}},
            {"notify_type", notify_type},
            {"event_enable", {1, 1, 1}},
            {"priorities", {priorities[0], priorities[1], priorities[2]}}};
}

void expect_peer_saw_the_alarms(const boost::json::object& result) {
    SCOPED_TRACE(json(result));
    // AV 2 is normal and fully acknowledged; AV 3 notifies as an event.
    EXPECT_EQ(step_member(result, "event_information", "summaries"),
              json(boost::json::array{high_limit_summary(av1, 0), high_limit_summary(av3, 1)}));
    EXPECT_EQ(step_member(result, "event_information", "more_events"), "false");
    EXPECT_EQ(step_member(result, "event_information_after", "summaries"),
              json(boost::json::array{high_limit_summary(av3, 1)}));
    EXPECT_EQ(step_member(result, "event_information_after", "more_events"), "false");
    const boost::json::object alarm{
        {"object", id(av1)}, {"alarm_state", EventState::HIGH_LIMIT.value}, {"acked", {0, 1, 1}}};
    EXPECT_EQ(step_member(result, "alarm_summary", "entries"), json(boost::json::array{alarm}));
    // Both unacknowledged objects, with the to-offnormal priority; the order
    // is the database's own.
    const auto enrollment = [](ObjectIdentifier object) {
        return boost::json::object{{"object", id(object)},
                                   {"event_type", EventType::OUT_OF_RANGE.value},
                                   {"event_state", EventState::HIGH_LIMIT.value},
                                   {"priority", priorities[0]},
                                   {"notification_class", notification_class}};
    };
    const auto* listed = result.if_contains("enrollment_summary");
    ASSERT_TRUE(listed != nullptr && listed->is_object());
    const auto* entries = listed->as_object().if_contains("entries");
    ASSERT_TRUE(entries != nullptr && entries->is_array()) << json(*listed);
    boost::json::array sorted = entries->as_array();
    std::ranges::sort(sorted, {}, [](const boost::json::value& v) { return json(v); });
    EXPECT_EQ(json(sorted), json(boost::json::array{enrollment(av1), enrollment(av3)}));
}

TEST(AlarmPeers, Bacpypes3ReadsEventInformationAndAlarmSummaryFromOurDevice) {
    if (const auto missing = test::bacpypes3_missing()) GTEST_SKIP() << *missing;
    HostedDevice device;
    ASSERT_TRUE(device.server);
    const auto result = test::run_peer_script(
        peer_arguments(venv_python, bacpypes3_script, fmt::format("{}/8:{}", bacpypes3_address, peer_port)), 90s);
    ASSERT_TRUE(result);
    expect_peer_saw_the_alarms(*result);
}

TEST(AlarmPeers, BacpyReadsEventInformationAndAlarmSummaryFromOurDevice) {
    if (const auto missing = test::bacpy_missing()) GTEST_SKIP() << *missing;
    HostedDevice device;
    ASSERT_TRUE(device.server);
    const auto result = test::run_peer_script(
        peer_arguments(bacpy_python, bacpy_script, fmt::format("{}:{}", bacpy_address, peer_port)), 90s);
    ASSERT_TRUE(result);
    expect_peer_saw_the_alarms(*result);
}

}  // namespace
}  // namespace bacnet::alarm_peer_test::alarm_peer_test
