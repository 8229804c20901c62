// Our hosted device on BACnet/IPv4 at 127.0.0.97:47814 reports an analog
// value going out of range to listeners we did not write: bacpypes3's
// (peers/bacpypes3_event_listener.py, with the project's Python) and bac-py's
// (peers/bacpy_event_listener.py, with .venv-bacpy's). Analog Value 1 has
// High_Limit 100 with no time delay and Notification Class 5, whose one
// recipient is the listener's own address; the listener writes 150 to the
// Present_Value and must decode the UnconfirmedEventNotification that the
// write's evaluation sends: OUT_OF_RANGE to HIGH_LIMIT, the message text
// and the class's to-offnormal priority, with the out-of-range values.
//
// The listeners talk to the device's address directly and use a UDP port of
// their own. Both tests share the device's port, so each holds a file lock
// while its device runs. A peer test is skipped when its Python or its stack
// is missing. The JSON parser's implementation is compiled once for the
// whole peer test program, in server_peer_test.cpp.
#include "bacnet/objects/analog.hpp"
#include "bacnet/objects/device.hpp"
#include "bacnet/objects/notification_class.hpp"

#include "bip_test_support.hpp"
#include "peer_test_support.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace bacnet::intrinsic_event_peer_test::intrinsic_event_peer_test {
namespace {

using namespace std::chrono_literals;
using test::bacpy_python;
using test::venv_python;
using P = PropertyIdentifier;
using V = PropertyValue;

/// A listener script beside the peer clients.
std::string peer_script(const char* name) {
    return (std::filesystem::path(BACNET_TEST_BACPYPES3_CLIENT).parent_path() / name).string();
}

constexpr std::uint32_t device_instance = 597;
const char* const server_address = "127.0.0.97";
const char* const bacpypes3_address = "127.0.0.98";
const char* const bacpy_address = "127.0.0.99";
constexpr std::uint16_t bacnet_port = 47814;
constexpr std::uint16_t peer_port = 47815;

constexpr std::uint32_t notification_class = 5;
constexpr std::uint32_t process = 9;
// To-offnormal, to-fault, to-normal.
constexpr std::array<std::uint8_t, 3> priorities{77, 110, 120};
constexpr float high_limit = 100.0f;
constexpr float written_value = 150.0f;

const ObjectIdentifier device_id{ObjectType::DEVICE, device_instance};
const ObjectIdentifier av1{ObjectType::ANALOG_VALUE, 1};
const ObjectIdentifier nc5{ObjectType::NOTIFICATION_CLASS, notification_class};

// Device 597, AV 1 reporting out of range to class 5, and class 5 sending to
// `listener` (address and port) unconfirmed.
ObjectDatabase peer_database(const char* listener) {
    ObjectDatabase database;
    DeviceConfig config;
    config.object_name = "Intrinsic Event Peer Device";
    config.instance = device_instance;
    config.vendor_identifier = 260;
    auto device = DeviceObject::create(config);
    EXPECT_TRUE(device);

    auto av = AnalogValueObject::create(1, "AV-1");
    EXPECT_TRUE(av);
    const auto set = [&](PropertyIdentifier property, V value) {
        EXPECT_TRUE(av->write_property(property, std::nullopt, std::move(value), std::nullopt)) << property.value;
    };
    set(P::NOTIFICATION_CLASS, V::Unsigned{notification_class});
    set(P::HIGH_LIMIT, V::Real{high_limit});
    set(P::LIMIT_ENABLE, V::BitString{6, {0x40}});  // high limit only
    set(P::EVENT_ENABLE, V::BitString{5, {0xE0}});  // every transition
    set(P::TIME_DELAY, V::Unsigned{0});
    EXPECT_TRUE(database.add(std::make_unique<AnalogValueObject>(std::move(*av))));

    auto nc = NotificationClassObject::create(notification_class, "NC-5", notification_class);
    EXPECT_TRUE(nc);
    const auto mac = test::bip_mac(listener, peer_port);
    nc->set_recipient_list({{days_of_week::all, {0, 0, 0, 0}, {23, 59, 59, 99},
                             BACnetRecipient{BACnetRecipient::Address{0, SmallOctets(mac.begin(), mac.end())}},
                             process, false, event_transitions::all}});
    nc->set_priorities(priorities);
    EXPECT_TRUE(database.add(std::make_unique<NotificationClassObject>(std::move(*nc))));

    device->set_object_list({device_id, av1, nc5});
    EXPECT_TRUE(database.add(std::make_unique<DeviceObject>(std::move(*device))));
    return database;
}

/// The device on 127.0.0.97:47814 while the port lock is held.
struct HostedDevice : test::PeerServer {
    explicit HostedDevice(const char* listener) : PeerServer(bacnet_port) {
        if (!lock.held()) return;
        ServerConfig config;
        config.vendor_id = 260;
        start(server_address, peer_database(listener), config);
    }
};

/// What both listeners must have decoded: one notification, the first
/// transition of AV 1, stamped with the first event sequence number (the
/// device has no clock).
void expect_out_of_range_heard(const boost::json::object& result) {
    SCOPED_TRACE(boost::json::serialize(result));
    ASSERT_TRUE(result.contains("write"));
    EXPECT_EQ(result.at("write"), boost::json::value("ok"));
    const auto* event = result.if_contains("event");
    ASSERT_TRUE(event != nullptr && event->is_object());
    ASSERT_FALSE(event->as_object().contains("error"));
    EXPECT_EQ(event->as_object().at("count"), boost::json::value(1));

    const boost::json::object expected{
        {"process", process},
        {"device", {ObjectType::DEVICE.value, device_instance}},
        {"object", {ObjectType::ANALOG_VALUE.value, 1}},
        {"time_stamp", {{"sequence_number", 0}}},
        {"notification_class", notification_class},
        {"priority", int{priorities[0]}},
        {"event_type", EventType::OUT_OF_RANGE.value},
        {"message_text", "ANALOG_VALUE,1: NORMAL -> HIGH_LIMIT"},
        {"notify_type", 0},  // alarm
        {"ack_required", false},
        {"from_state", EventState::NORMAL.value},
        {"to_state", EventState::HIGH_LIMIT.value},
        {"event_values",
         {{"choice", "out-of-range"},
          {"exceeding_value", written_value},
          {"status_flags", {1, 0, 0, 0}},  // in alarm
          {"deadband", 1.0},
          {"exceeded_limit", high_limit}}},
    };
    EXPECT_EQ(boost::json::serialize(event->as_object().at("first")), boost::json::serialize(expected));
}

std::vector<std::string> listener_argv(const char* python, const char* script, std::string address,
                                       std::string object) {
    return {python,     peer_script(script),
            "--address", std::move(address),
            "--server",  fmt::format("{}:{}", server_address, bacnet_port),
            "--object",  std::move(object),
            "--value",   fmt::format("{}", written_value),
            "--timeout", "10"};
}

TEST(IntrinsicEventPeers, Bacpypes3HearsAnOutOfRangeAlarm) {
    if (const auto missing = test::bacpypes3_missing()) GTEST_SKIP() << *missing;
    HostedDevice device(bacpypes3_address);
    ASSERT_TRUE(device.server);
    const auto result = test::run_peer_script(listener_argv(venv_python, "bacpypes3_event_listener.py",
                                                            fmt::format("{}/8:{}", bacpypes3_address, peer_port),
                                                            "analog-value,1"),
                                              60s);
    ASSERT_TRUE(result);
    expect_out_of_range_heard(*result);
}

TEST(IntrinsicEventPeers, BacpyHearsAnOutOfRangeAlarm) {
    if (const auto missing = test::bacpy_missing()) GTEST_SKIP() << *missing;
    HostedDevice device(bacpy_address);
    ASSERT_TRUE(device.server);
    const auto result = test::run_peer_script(
        listener_argv(bacpy_python, "bacpy_event_listener.py", fmt::format("{}:{}", bacpy_address, peer_port),
                      fmt::format("{},{}", ObjectType::ANALOG_VALUE.value, av1.instance)),
        60s);
    ASSERT_TRUE(result);
    expect_out_of_range_heard(*result);
}

}  // namespace
}  // namespace bacnet::intrinsic_event_peer_test::intrinsic_event_peer_test
