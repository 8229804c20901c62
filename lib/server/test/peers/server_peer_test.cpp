// Our hosted device on BACnet/IPv4 at 127.0.0.90:47808, read and written by
// clients we did not write: bacpypes3's (peers/bacpypes3_client.py, with the
// project's Python) and bac-py's (peers/bacpy_client.py, with .venv-bacpy's),
// and by our own BACnetClient in the same process. Each runs the same five
// exchanges: a directed Who-Is and its I-Am, ReadProperty of Object_Name,
// ReadPropertyMultiple ALL of an object, WriteProperty at a priority read
// back, and the whole Object_List, which needs a segmented Complex-ACK.
// The peers also read the device's Trend Log and Trend Log Multiple with
// ReadRange, and their decoding of each record must be what the logs hold.
// Each client also subscribes to COV of Analog Value 2, gets the first
// notification of each subscription, writes a Present_Value beyond the COV
// increment and gets the next one; a confirmed notification must be
// acknowledged at its first transmission. bacpypes3 also decodes a
// Schedule's Weekly_Schedule, a DateTime Value's Priority_Array and a
// Recipient_List after repeated adds, and hears a Life Safety Point's COV
// notification after a write.
//
// The device answers Who-Is with a local broadcast on its own port, and no
// client here can listen there: the device's socket holds the port on every
// address, bac-py binds without address reuse, and bacpypes3 keeps whatever
// it sends to 127.x.x.x on its own port to itself. So the clients use
// other ports, and a relay plays the broadcast distribution device: it hears
// the device's broadcasts and forwards each to the clients as a
// Forwarded-NPDU naming the device as the origin, octets unchanged.
//
// The tests share port 47808, so each holds a file lock while its device
// runs. A peer test is skipped when its Python or its stack is missing.
#include "bacnet/client/services.hpp"
#include "bacnet/encoding/application_value.hpp"
#include "bacnet/objects/analog.hpp"
#include "bacnet/objects/device.hpp"
#include "bacnet/objects/life_safety.hpp"
#include "bacnet/objects/notification_class.hpp"
#include "bacnet/objects/property_table.hpp"
#include "bacnet/objects/schedule.hpp"
#include "bacnet/objects/trend_log.hpp"
#include "bacnet/objects/value_types.hpp"
#include "bacnet/runtime/timeout.hpp"
#include "transactions/notification_transactions.hpp"
#include "bacnet/server/server.hpp"
#include "server_state.hpp"
#include "bacnet/transport/bip_transport.hpp"

#include "bip_test_support.hpp"
#include "peer_test_support.hpp"
#include "transport_test_support.hpp"

#include <boost/json/src.hpp>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

namespace bacnet::server_peer_test::server_peer_test {
namespace {

using namespace std::chrono_literals;
using test::run;
using P = PropertyIdentifier;
using Kind = PropertyValue::Kind;

using test::bacpy_python;
using test::venv_python;
constexpr const char* bacpypes3_script = BACNET_TEST_BACPYPES3_CLIENT;
constexpr const char* bacpy_script = BACNET_TEST_BACPY_CLIENT;

constexpr std::uint32_t device_instance = 599;
constexpr std::uint16_t vendor_id = 260;
const std::string device_name = "Peer Test Device";
// 403 identifiers of 5 octets: past one 1476-octet APDU.
constexpr std::uint32_t value_objects = 400;
constexpr std::uint32_t listed_objects = value_objects + 3;
const char* const server_address = "127.0.0.90";
const char* const bacpypes3_address = "127.0.0.91";
const char* const bacpy_address = "127.0.0.92";
const char* const client_address = "127.0.0.93";
const char* const broadcast_address = "127.255.255.255";
constexpr std::uint16_t bacnet_port = 47808;
constexpr std::uint16_t peer_port = 47809;
constexpr float written_value = 42.5f;
// Analog Value 2, at 22 degrees, notifies a change of more than 5 degrees.
constexpr float cov_increment = 5.0f;
constexpr float cov_initial_value = 22.0f;
constexpr float cov_written_value = 30.0f;
constexpr std::uint32_t cov_lifetime = 120;

std::string text(const Error& error) { return fmt::format("{}", error); }

sockaddr_in socket_address(const char* address, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &sa.sin_addr);
    return sa;
}

// Analog Value `instance`, named "AV-<instance>", at 20 + instance degrees
// Celsius while no priority commands it.
std::unique_ptr<AnalogValueObject> analog_value(std::uint32_t instance) {
    auto object = AnalogValueObject::create(instance, fmt::format("AV-{}", instance), 62);
    EXPECT_TRUE(object);
    auto value = std::make_unique<AnalogValueObject>(std::move(*object));
    EXPECT_TRUE(value->write_property(P::RELINQUISH_DEFAULT, std::nullopt,
                                      PropertyValue::Real{20.0f + static_cast<float>(instance)}, std::nullopt));
    return value;
}

const ObjectIdentifier device_id{ObjectType::DEVICE, device_instance};
const ObjectIdentifier av1{ObjectType::ANALOG_VALUE, 1};
const ObjectIdentifier av2{ObjectType::ANALOG_VALUE, 2};
const ObjectIdentifier trend_log_id{ObjectType::TREND_LOG, 1};
const ObjectIdentifier trend_log_multiple_id{ObjectType::TREND_LOG_MULTIPLE, 1};

using Record = BACnetLogRecord;

// Friday 2024-03-15 at 09:`minute`.
constexpr DateTime at_nine(std::uint8_t minute, std::uint8_t hundredths = 0) {
    return {{124, 3, 15, 5}, {9, minute, 0, hundredths}};
}

/// The logs' clock: always Friday 2024-03-15 10:00.
class FridayClock final : public ClockReader {
public:
    std::optional<ClockFrame> read_clock() const override { return ClockFrame{124, 3, 15, 5, 10, 0, 0, 0, 0, false}; }
};

// Trend Log 1 holds one record of each datum kind the peers read, with
// status flags on some; the Unsigned needs five octets.
const std::vector<Record> trend_records{
    {at_nine(0), Record::Real{21.5f}, std::nullopt},
    {at_nine(1), Record::Boolean{true}, std::uint8_t{0x08}},  // in alarm
    {at_nine(2, 50), Record::Enumerated{3}, std::nullopt},
    {at_nine(3), Record::Unsigned{5'000'000'000ULL}, std::nullopt},
    {at_nine(4), Record::LogStatus{.buffer_purged = true, .log_interrupted = true}, std::nullopt},
    {at_nine(5, 25), Record::Real{-1.25f}, std::uint8_t{0x05}},  // fault, out of service
    {at_nine(6), Record::Signed{-7}, std::uint8_t{0x00}},
};
// Trend Log Multiple 1: values, a log status and a time change.
const std::vector<Record> trend_multiple_records{
    {at_nine(0), Record::Real{5.5f}, std::nullopt},
    {at_nine(1), Record::Unsigned{17}, std::nullopt},
    {at_nine(2), Record::LogStatus{.log_disabled = true}, std::nullopt},
    {at_nine(3), Record::Boolean{false}, std::nullopt},
    {at_nine(4), Record::TimeChange{-3.5f}, std::nullopt},
};

template <class Log>
std::unique_ptr<Log> log_holding(Result<Log> created, const std::vector<Record>& records) {
    EXPECT_TRUE(created);
    auto log = std::make_unique<Log>(std::move(*created));
    log->bind_clock(std::make_shared<FridayClock>());
    for (const Record& record : records) EXPECT_TRUE(log->try_add_trend_record(record));
    return log;
}

// What the --served-data steps read, outside Object_List: a Schedule with
// one entry on Monday, a DateTime Value, a Life Safety Point and a
// Notification Class with an empty Recipient_List.
void add_served_data_objects(ObjectDatabase& database) {
    ScheduleContents contents;
    contents.weekly_schedule[0] = {{Time{8, 0, 0, 0}, {0x44, 0x41, 0xA8, 0x00, 0x00}}};
    auto schedule = ScheduleObject::create(1, "Schedule-1", PropertyValue::Real{18.0f}, std::move(contents));
    auto commanded = DateTimeValueObject::create(1, "DTV-1");
    auto point = LifeSafetyPointObject::create(1, "LSP-1");
    auto recipients = NotificationClassObject::create(1, "NC-1", 1);
    ASSERT_TRUE(schedule && commanded && point && recipients);
    EXPECT_TRUE(database.add(std::make_unique<ScheduleObject>(std::move(*schedule))));
    EXPECT_TRUE(database.add(std::make_unique<DateTimeValueObject>(std::move(*commanded))));
    EXPECT_TRUE(database.add(std::make_unique<LifeSafetyPointObject>(std::move(*point))));
    EXPECT_TRUE(database.add(std::make_unique<NotificationClassObject>(std::move(*recipients))));
}

ObjectDatabase peer_database() {
    ObjectDatabase database;
    DeviceConfig config;
    config.object_name = device_name;
    config.instance = device_instance;
    config.vendor_identifier = vendor_id;
    config.segmentation_supported = Segmentation::BOTH;
    auto device = DeviceObject::create(config);
    EXPECT_TRUE(device);
    std::vector<ObjectIdentifier> objects{device_id, trend_log_id, trend_log_multiple_id};
    EXPECT_TRUE(database.add(log_holding(TrendLogObject::create(1, "TL-1", 16), trend_records)));
    EXPECT_TRUE(database.add(log_holding(TrendLogMultipleObject::create(1, "TLM-1", 16), trend_multiple_records)));
    for (std::uint32_t i = 1; i <= value_objects; ++i) {
        auto value = analog_value(i);
        if (i == av2.instance) {
            EXPECT_TRUE(value->write_property(P::COV_INCREMENT, std::nullopt, PropertyValue::Real{cov_increment},
                                              std::nullopt));
        }
        EXPECT_TRUE(database.add(std::move(value)));
        objects.push_back({ObjectType::ANALOG_VALUE, i});
    }
    device->set_object_list(std::move(objects));
    EXPECT_TRUE(database.add(std::make_unique<DeviceObject>(std::move(*device))));
    add_served_data_objects(database);
    return database;
}

/// The broadcast distribution stand-in: every Original-Broadcast-NPDU the
/// device sends to the broadcast address goes on, as a Forwarded-NPDU with
/// the device as origin, to each registered client.
class BroadcastRelay {
public:
    BroadcastRelay() {
        listen_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        send_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        const int on = 1;
        ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        const sockaddr_in at = socket_address(broadcast_address, bacnet_port);
        bound_ = ::bind(listen_, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
        thread_ = std::jthread([this](std::stop_token stop) { relay(stop); });
    }
    ~BroadcastRelay() {
        thread_.request_stop();
        thread_.join();
        ::close(listen_);
        ::close(send_);
    }
    BroadcastRelay(const BroadcastRelay&) = delete;
    BroadcastRelay& operator=(const BroadcastRelay&) = delete;

    bool bound() const { return bound_; }
    void forward_to(const char* address, std::uint16_t port) {
        std::lock_guard lock(mutex_);
        targets_.push_back(socket_address(address, port));
    }
    int forwarded() const { return forwarded_.load(); }

private:
    void relay(const std::stop_token& stop) {
        const sockaddr_in device = socket_address(server_address, bacnet_port);
        while (!stop.stop_requested()) {
            pollfd readable{listen_, POLLIN, 0};
            if (::poll(&readable, 1, 50) != 1) continue;
            std::uint8_t frame[2048];
            sockaddr_in from{};
            socklen_t from_length = sizeof from;
            const ssize_t n =
                ::recvfrom(listen_, frame, sizeof frame, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
            // Only the device's Original-Broadcast-NPDUs.
            if (n < 4 || from.sin_addr.s_addr != device.sin_addr.s_addr || from.sin_port != device.sin_port ||
                frame[0] != 0x81 || frame[1] != 0x0B) {
                continue;
            }
            const auto length = static_cast<std::size_t>(n) + 6;
            std::vector<std::uint8_t> forwarded{0x81, 0x04, static_cast<std::uint8_t>(length >> 8),
                                                static_cast<std::uint8_t>(length)};
            const auto origin = test::bip_mac(server_address, bacnet_port);
            forwarded.insert(forwarded.end(), origin.begin(), origin.end());
            forwarded.insert(forwarded.end(), frame + 4, frame + n);
            std::lock_guard lock(mutex_);
            for (const sockaddr_in& target : targets_) {
                ::sendto(send_, forwarded.data(), forwarded.size(), 0, reinterpret_cast<const sockaddr*>(&target),
                         sizeof target);
            }
            ++forwarded_;
        }
    }

    int listen_ = -1;
    int send_ = -1;
    bool bound_ = false;
    std::mutex mutex_;
    std::vector<sockaddr_in> targets_;
    std::atomic<int> forwarded_{0};
    std::jthread thread_;
};

/// The device on 127.0.0.90:47808 with its relay, while the port lock is
/// held.
struct HostedDevice : test::PeerServer {
    HostedDevice() : PeerServer(bacnet_port) {
        if (!lock.held()) return;
        EXPECT_TRUE(relay.bound()) << "the relay could not bind " << broadcast_address << ":" << bacnet_port;
        ServerConfig config;
        config.vendor_id = vendor_id;
        config.segmentation_supported = Segmentation::BOTH;
        start(server_address, peer_database(), config);
    }
    // The server stops before the relay goes.
    ~HostedDevice() { stop(); }

    /// The stored Present_Value of analog-value `instance`.
    std::optional<PropertyValue> present_value(std::uint32_t instance) const {
        const BACnetObject* object = server->state()->database.get({ObjectType::ANALOG_VALUE, instance});
        if (object == nullptr) return std::nullopt;
        auto value = object->read_property(P::PRESENT_VALUE, std::nullopt);
        return value ? std::optional<PropertyValue>(*value) : std::nullopt;
    }

    BroadcastRelay relay;
};

const boost::json::value* member(const boost::json::object& object, std::string_view path0,
                                 std::string_view path1) {
    const auto* outer = object.if_contains(path0);
    if (outer == nullptr || !outer->is_object()) return nullptr;
    return outer->as_object().if_contains(path1);
}

std::optional<std::int64_t> number(const boost::json::value* value) {
    if (value == nullptr) return std::nullopt;
    if (value->is_int64()) return value->as_int64();
    if (value->is_uint64()) return static_cast<std::int64_t>(value->as_uint64());
    return std::nullopt;
}

std::optional<double> real(const boost::json::value* value) {
    if (value == nullptr) return std::nullopt;
    if (value->is_double()) return value->as_double();
    if (auto whole = number(value)) return static_cast<double>(*whole);
    return std::nullopt;
}

std::optional<std::string> string(const boost::json::value* value) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return std::string(value->as_string());
}

/// The checks both peers' documents must pass: what they decoded of the
/// device's answers.
void expect_peer_saw_the_device(const boost::json::object& result, const HostedDevice& device) {
    const std::string whole = boost::json::serialize(result);
    SCOPED_TRACE(whole);
    // Who-Is: the I-Am of device 599, 1476 octets, segmented-both (0).
    EXPECT_EQ(number(member(result, "who_is", "instance")), device_instance);
    EXPECT_EQ(number(member(result, "who_is", "object_type")), ObjectType::DEVICE.value);
    EXPECT_EQ(number(member(result, "who_is", "max_apdu")), 1476);
    EXPECT_EQ(number(member(result, "who_is", "segmentation")), 0);
    EXPECT_EQ(number(member(result, "who_is", "vendor_id")), vendor_id);

    EXPECT_EQ(string(member(result, "object_name", "value")), device_name);

    // ReadPropertyMultiple ALL of analog-value 1: every property it lists,
    // and Property_List.
    const auto* values = member(result, "read_all", "values");
    ASSERT_TRUE(values != nullptr && values->is_object());
    const auto& read = values->as_object();
    std::vector<std::string> properties;
    for (const auto& entry : read) properties.emplace_back(entry.key());
    std::vector<std::string> expected;
    for (const PropertyIdentifier property : analog_value(1)->property_list()) {
        expected.push_back(std::to_string(property.value));
    }
    expected.push_back(std::to_string(P::PROPERTY_LIST.value));
    std::ranges::sort(properties);
    std::ranges::sort(expected);
    EXPECT_EQ(properties, expected);
    const auto at = [&](PropertyIdentifier property) { return read.if_contains(std::to_string(property.value)); };
    EXPECT_EQ(string(at(P::OBJECT_NAME)), "AV-1");
    EXPECT_EQ(number(at(P::OBJECT_TYPE)), ObjectType::ANALOG_VALUE.value);
    EXPECT_EQ(real(at(P::PRESENT_VALUE)), 21.0);
    EXPECT_EQ(number(at(P::UNITS)), 62);
    EXPECT_EQ(number(at(P::EVENT_STATE)), 0);
    ASSERT_TRUE(at(P::OUT_OF_SERVICE) != nullptr);
    EXPECT_TRUE(at(P::OUT_OF_SERVICE)->is_bool() && !at(P::OUT_OF_SERVICE)->as_bool());

    // WriteProperty at priority 8: read back, and stored.
    EXPECT_EQ(real(member(result, "write", "read_back")), written_value);
    EXPECT_EQ(device.present_value(1), PropertyValue(PropertyValue::Real{written_value}));

    // The object list, segmented: the device first.
    EXPECT_EQ(number(member(result, "object_list", "count")), listed_objects);
    const auto* first = member(result, "object_list", "first");
    ASSERT_TRUE(first != nullptr && first->is_array()) << "no first identifier";
    EXPECT_EQ(boost::json::serialize(*first), fmt::format("[{},{}]", ObjectType::DEVICE.value, device_instance));
}

// A datum's value as the peer scripts print it.
boost::json::value datum_value(const LogDatum& datum) {
    return std::visit(
        []<class T>(const T& value) -> boost::json::value {
            if constexpr (std::is_same_v<T, Record::LogStatus>) {
                return {int(value.log_disabled), int(value.buffer_purged), int(value.log_interrupted)};
            } else if constexpr (std::is_same_v<T, Record::Boolean>) {
                return value.value;
            } else if constexpr (std::is_same_v<T, Record::Real> || std::is_same_v<T, Record::TimeChange>) {
                return static_cast<double>(value.value);
            } else if constexpr (std::is_same_v<T, Record::Enumerated> || std::is_same_v<T, Record::Unsigned> ||
                                 std::is_same_v<T, Record::Signed>) {
                return static_cast<std::int64_t>(value.value);
            } else {
                ADD_FAILURE() << "no peer reads this datum";
                return nullptr;
            }
        },
        datum);
}

// The datum choices by their ASN.1 names.
const char* const datum_names[] = {"log-status",     "boolean-value", "real-value",      "enumerated-value",
                                   "unsigned-value", "integer-value", "bitstring-value", "null-value",
                                   "failure",        "time-change",   "any-value"};

// A record as the peer scripts print it: the time stamp as eight numbers
// (the whole year first), the datum's choice and value, and the status
// flags (in-alarm first) of a Trend Log's record.
boost::json::object peer_record(const Record& record, bool multiple) {
    const DateTime& at = record.timestamp;
    boost::json::object out{{"timestamp", {at.date.year + 1900, at.date.month, at.date.day, at.date.day_of_week,
                                           at.time.hour, at.time.minute, at.time.second, at.time.hundredths}}};
    const char* name = datum_names[record.datum.index()];
    if (multiple && !std::holds_alternative<Record::LogStatus>(record.datum) &&
        !std::holds_alternative<Record::TimeChange>(record.datum)) {
        out["datum"] = "log-data";
        out["value"] = boost::json::array{boost::json::object{{"datum", name}, {"value", datum_value(record.datum)}}};
        return out;
    }
    out["datum"] = name;
    out["value"] = datum_value(record.datum);
    if (multiple) return out;
    if (record.status_flags) {
        const std::uint8_t flags = *record.status_flags;
        out["status_flags"] = {int((flags >> 3) & 1), int((flags >> 2) & 1), int((flags >> 1) & 1), int(flags & 1)};
    } else {
        out["status_flags"] = nullptr;
    }
    return out;
}

/// A ReadRange-ACK as the peer scripts print it, of `records`[begin, end).
boost::json::object peer_read(const std::vector<Record>& records, std::size_t begin, std::size_t end,
                              bool multiple, std::array<int, 3> flags, std::optional<std::int64_t> first_sequence) {
    boost::json::array items;
    for (std::size_t i = begin; i < end; ++i) items.push_back(peer_record(records[i], multiple));
    boost::json::value first = nullptr;
    if (first_sequence) first = *first_sequence;
    return {{"flags", {flags[0], flags[1], flags[2]}},
            {"item_count", end - begin},
            {"first_sequence_number", first},
            {"records", std::move(items)}};
}

// The reads of the logs the peers are told to make: all of both by
// position, and the Trend Log's records numbered 4 and 5 by counting two
// back from 5.
const std::vector<std::string> trend_log_arguments{"--trend-log", "--records", "16", "--sequence", "5",
                                                   "--sequence-count", "-2"};

/// The peer reported step `name` exactly as `expected`.
void expect_step(const boost::json::object& result, const char* name, const boost::json::object& expected) {
    SCOPED_TRACE(name);
    const auto* got = result.if_contains(name);
    ASSERT_TRUE(got != nullptr) << "no " << name;
    EXPECT_EQ(boost::json::serialize(*got), boost::json::serialize(expected));
}

/// What the peer decoded of each read is exactly what the logs hold.
void expect_peer_read_the_logs(const boost::json::object& result) {
    const auto expect_read = [&](const char* name, const boost::json::object& expected) {
        expect_step(result, name, expected);
    };
    const std::size_t all = trend_records.size();
    expect_read("trend_log_by_position", peer_read(trend_records, 0, all, false, {1, 1, 0}, std::nullopt));
    expect_read("trend_log_by_sequence", peer_read(trend_records, 3, 5, false, {0, 0, 0}, 4));
    expect_read("trend_log_multiple", peer_read(trend_multiple_records, 0, trend_multiple_records.size(), true,
                                                {1, 1, 0}, std::nullopt));
}

std::vector<std::string> with_trend_log(std::vector<std::string> argv) {
    argv.insert(argv.end(), trend_log_arguments.begin(), trend_log_arguments.end());
    return argv;
}

std::string server_endpoint() { return fmt::format("{}:{}", server_address, bacnet_port); }

// What the server logs of its confirmed COV notifications.
constexpr std::string_view cov_sent = cov_notification_texts.sent;
constexpr std::string_view cov_acknowledged = cov_notification_texts.acknowledged;

/// Every confirmed COV notification the server sent went once and was
/// acknowledged: `confirmed` of them, none retried, rejected or failed.
void expect_confirmed_cov_acknowledged(const test::RecordingSink& log, std::size_t confirmed) {
    EXPECT_TRUE(test::eventually([&] { return log.count(cov_acknowledged) >= confirmed; }, 3s));
    EXPECT_EQ(log.count(cov_acknowledged), confirmed);
    const auto sent = log.with_message(cov_sent);
    EXPECT_EQ(sent.size(), confirmed);
    for (const auto& event : sent) EXPECT_EQ(event.field("attempt"), "0");  // the first transmission
    EXPECT_EQ(log.count(cov_notification_texts.rejected), 0u);
    EXPECT_EQ(log.count(cov_notification_texts.send_failed), 0u);
}

// The peer scripts' subscriptions to Analog Value 2, by their process:
// SubscribeCOV unconfirmed, SubscribeCOV confirmed and SubscribeCOVProperty
// of Present_Value unconfirmed, each for a lifetime of its own. A
// subscription to the object is told Present_Value and Status_Flags, one to
// Present_Value of an Analog Value that property alone.
struct PeerSubscription {
    const char* process;
    bool confirmed;
    std::uint32_t lifetime;
    bool status_flags;
};
const PeerSubscription peer_subscriptions[] = {
    {"1", false, cov_lifetime, true}, {"2", true, cov_lifetime + 60, true}, {"3", false, cov_lifetime + 120, false}};

/// `argv` with the COV step, on Analog Value 2 as the script names it.
std::vector<std::string> with_cov(std::vector<std::string> argv, std::string object) {
    const std::vector<std::string> cov{"--cov", std::move(object), "--cov-value", fmt::format("{}", cov_written_value),
                                       "--cov-lifetime", std::to_string(cov_lifetime)};
    argv.insert(argv.end(), cov.begin(), cov.end());
    return argv;
}

/// Each subscription had two notifications, the first and the one the
/// write set off, and nothing else.
void expect_peer_got_cov(const boost::json::object& result) {
    const auto* cov = result.if_contains("cov");
    ASSERT_TRUE(cov != nullptr && cov->is_object()) << "no cov";
    SCOPED_TRACE(boost::json::serialize(*cov));
    for (const PeerSubscription& subscription : peer_subscriptions) {
        SCOPED_TRACE(subscription.process);
        const auto* heard = cov->as_object().if_contains(subscription.process);
        ASSERT_TRUE(heard != nullptr && heard->is_array());
        ASSERT_EQ(heard->as_array().size(), 2u);
        const float present_values[] = {cov_initial_value, cov_written_value};
        for (std::size_t i = 0; i < 2; ++i) {
            ASSERT_TRUE(heard->as_array()[i].is_object());
            boost::json::object notification = heard->as_array()[i].as_object();
            // Counted down from the lifetime in whole seconds.
            const auto remaining = number(notification.if_contains("time_remaining"));
            ASSERT_TRUE(remaining);
            EXPECT_LE(*remaining, std::int64_t{subscription.lifetime});
            EXPECT_GE(*remaining, std::int64_t{subscription.lifetime} - 10);
            notification.erase("time_remaining");
            boost::json::object values{
                {std::to_string(P::PRESENT_VALUE.value), static_cast<double>(present_values[i])}};
            if (subscription.status_flags) values[std::to_string(P::STATUS_FLAGS.value)] = {0, 0, 0, 0};
            const boost::json::object expected{{"confirmed", subscription.confirmed},
                                               {"device", {ObjectType::DEVICE.value, device_instance}},
                                               {"object", {ObjectType::ANALOG_VALUE.value, av2.instance}},
                                               {"values", std::move(values)}};
            EXPECT_EQ(boost::json::value(notification), boost::json::value(expected));
        }
    }
}

/// What bacpypes3 decoded of the --served-data steps: seven day lists, a
/// sixteen-slot priority array with the command at 8, the plain COV
/// notification a Description write of a Life Safety Point owes, and one
/// destination however often it was added.
void expect_peer_decoded_the_served_data(const boost::json::object& result) {
    expect_step(result, "weekly_schedule", {{"entries", {1, 0, 0, 0, 0, 0, 0}}});
    expect_step(result, "priority_array", {{"length", 16}, {"commanded", {8}}});
    expect_step(result, "life_safety_cov", {{"notifications", 2}});
    expect_step(result, "recipient_list", {{"answers", {"ack", "ack", "ack"}}, {"length", 1}});
}

TEST(ServerPeers, Bacpypes3ClientReadsAndWritesOurDevice) {
    if (const auto missing = test::bacpypes3_missing()) GTEST_SKIP() << *missing;
    const test::RecordingSink log;
    HostedDevice device;
    ASSERT_TRUE(device.server);
    device.relay.forward_to(bacpypes3_address, peer_port);
    const auto result = test::run_peer_script(with_cov(
        with_trend_log({venv_python, bacpypes3_script, "--address",
                        fmt::format("{}/8:{}", bacpypes3_address, peer_port), "--server", server_endpoint(),
                        "--instance", std::to_string(device_instance), "--object", "analog-value,1", "--value",
                        fmt::format("{}", written_value), "--timeout", "10", "--served-data"}),
        "analog-value,2"), 120s);
    ASSERT_TRUE(result);
    expect_peer_saw_the_device(*result, device);
    expect_peer_read_the_logs(*result);
    expect_peer_got_cov(*result);
    expect_peer_decoded_the_served_data(*result);
    expect_confirmed_cov_acknowledged(log, 2);
    EXPECT_GE(device.relay.forwarded(), 1);
}

TEST(ServerPeers, BacpyClientReadsAndWritesOurDevice) {
    if (const auto missing = test::bacpy_missing()) GTEST_SKIP() << *missing;
    const test::RecordingSink log;
    HostedDevice device;
    ASSERT_TRUE(device.server);
    device.relay.forward_to(bacpy_address, peer_port);
    const auto result = test::run_peer_script(with_cov(
        with_trend_log({bacpy_python, bacpy_script, "--address", fmt::format("{}:{}", bacpy_address, peer_port),
                        "--server", server_endpoint(), "--instance", std::to_string(device_instance), "--object",
                        fmt::format("{},1", ObjectType::ANALOG_VALUE.value), "--value",
                        fmt::format("{}", written_value), "--timeout", "10"}),
        fmt::format("{},{}", ObjectType::ANALOG_VALUE.value, av2.instance)), 90s);
    ASSERT_TRUE(result);
    expect_peer_saw_the_device(*result, device);
    expect_peer_read_the_logs(*result);
    expect_peer_got_cov(*result);
    expect_confirmed_cov_acknowledged(log, 2);
    EXPECT_GE(device.relay.forwarded(), 1);
}

PropertyValue value_of(const Result<ReadPropertyACK>& ack) {
    EXPECT_TRUE(ack) << text(ack.error());
    if (!ack) return {};
    auto value = decode_whole_property_value(ack->value);
    EXPECT_TRUE(value) << text(value.error());
    return value ? *value : PropertyValue{};
}

using HeardCOV = std::map<std::uint32_t, std::vector<ReceivedCOVNotification>>;

/// Takes the client's COV notifications into `heard`, by process, until
/// each of `processes` has `count`, for at most `limit`, then those already
/// waiting.
void hear_cov(const runtime::BroadcastReceiver<ReceivedCOVNotification>& notifications, HeardCOV& heard,
              std::span<const std::uint32_t> processes, std::size_t count, std::chrono::milliseconds limit) {
    const auto enough = [&] {
        return std::ranges::all_of(processes, [&](std::uint32_t process) { return heard[process].size() >= count; });
    };
    const auto keep = [&](const runtime::BroadcastResult<ReceivedCOVNotification>& next) {
        if (const auto* received = std::get_if<ReceivedCOVNotification>(&next)) {
            heard[received->notification.subscriber_process_identifier].push_back(*received);
        }
    };
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (int i = 0; i < 64 && !enough() && std::chrono::steady_clock::now() < deadline; ++i) {
        if (auto next = run(runtime::with_timeout(notifications.receive(), 500ms))) keep(*next);
    }
    // And whatever else is waiting already.
    for (int i = 0; i < 64; ++i) {
        auto next = notifications.try_receive();
        if (!next) break;
        keep(*next);
    }
}

std::vector<std::pair<PropertyIdentifier, PropertyValue>> decoded_values(const COVNotificationRequest& notification) {
    std::vector<std::pair<PropertyIdentifier, PropertyValue>> out;
    for (const BACnetPropertyValue& value : notification.values) {
        auto decoded = decode_whole_property_value(value.value);
        EXPECT_TRUE(decoded) << text(decoded.error());
        EXPECT_FALSE(value.array_index);
        out.emplace_back(value.property_id, decoded ? *decoded : PropertyValue{});
    }
    return out;
}

TEST(ServerPeers, OurClientReadsAndWritesOurDevice) {
    const test::RecordingSink log;
    HostedDevice device;
    ASSERT_TRUE(device.server);
    ClientBuilder builder;
    builder.config().apdu_timeout_ms = 3000;
    builder.config().apdu_retries = 1;
    builder.transport(std::make_unique<BipTransport>(boost::asio::ip::make_address_v4(client_address), 0,
                                                boost::asio::ip::make_address_v4(broadcast_address)));
    auto built = run(builder.build());
    ASSERT_TRUE(built) << text(built.error());
    std::shared_ptr<BACnetClient> client = *built;
    // A failed assertion leaves early: the client still stops before the
    // device goes.
    struct StopAtEnd {
        std::shared_ptr<BACnetClient>& client;
        ~StopAtEnd() {
            if (client) (void)run(client->stop());
        }
    } stop_at_end{client};
    device.relay.forward_to(client_address, test::port_of(client->local_mac()));
    const test::Octets mac = test::bip_mac(server_address, bacnet_port);

    std::optional<DiscoveredDevice> found;
    for (int attempt = 0; attempt < 3 && !found; ++attempt) {
        ASSERT_TRUE(run(who_is_directed(*client, mac, device_instance, device_instance)));
        test::eventually([&] { return (found = run(get_device(*client, device_instance))).has_value(); }, 2s);
    }
    ASSERT_TRUE(found) << "no I-Am from our device";
    EXPECT_EQ(found->object_identifier, device_id);
    EXPECT_EQ(test::Octets(found->mac_address.begin(), found->mac_address.end()), mac);
    EXPECT_EQ(found->max_apdu_length, 1476u);
    EXPECT_EQ(found->segmentation_supported, Segmentation::BOTH);
    EXPECT_EQ(found->vendor_id, vendor_id);

    EXPECT_EQ(value_of(run(read_property_from_device(*client, device_instance, device_id, P::OBJECT_NAME,
                                                     std::nullopt))),
              PropertyValue(PropertyValue::CharacterString{device_name}));

    const auto rpm = run(read_property_multiple(*client, mac, {{av1, {{P::ALL, std::nullopt}}}}));
    ASSERT_TRUE(rpm) << text(rpm.error());
    ASSERT_EQ(rpm->read_access_results.size(), 1u);
    EXPECT_EQ(rpm->read_access_results[0].object_id, av1);
    const auto& results = rpm->read_access_results[0].results;
    auto listed = analog_value(1)->property_list();
    listed.push_back(P::PROPERTY_LIST);  // ALL names it as well
    ASSERT_EQ(results.size(), listed.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
        SCOPED_TRACE(results[i].property_id.value);
        EXPECT_EQ(results[i].property_id, listed[i]);
        ASSERT_TRUE(results[i].value);
        if (results[i].property_id == P::PRESENT_VALUE) {
            EXPECT_EQ(decode_whole_property_value(*results[i].value), PropertyValue(PropertyValue::Real{21.0f}));
        }
    }

    ByteBuffer written;
    ASSERT_TRUE(encode_property_value(written, PropertyValue::Real{written_value}));
    const auto write =
        run(write_property(*client, mac, av1, P::PRESENT_VALUE, test::Octets(written.span().begin(),
                                                                              written.span().end()),
                           8, std::nullopt));
    ASSERT_TRUE(write) << text(write.error());
    EXPECT_EQ(value_of(run(read_property(*client, mac, av1, P::PRESENT_VALUE, std::nullopt))),
              PropertyValue(PropertyValue::Real{written_value}));
    EXPECT_EQ(device.present_value(1), PropertyValue(PropertyValue::Real{written_value}));

    // COV of analog-value 2, unconfirmed (process 11) and confirmed
    // (process 12, a minute longer): the first notification of each, then
    // the one a write beyond the increment sets off.
    struct Subscription {
        std::uint32_t process;
        bool confirmed;
        std::uint32_t lifetime;
    };
    const Subscription subscriptions[] = {{11, false, cov_lifetime}, {12, true, cov_lifetime + 60}};
    const std::uint32_t processes[] = {11, 12};
    auto notifications = client->handles().cov_tx.subscribe();
    for (const Subscription& subscription : subscriptions) {
        const auto subscribed = run(
            subscribe_cov(*client, mac, subscription.process, av2, subscription.confirmed, subscription.lifetime));
        ASSERT_TRUE(subscribed) << text(subscribed.error());
    }
    HeardCOV heard;
    hear_cov(notifications, heard, processes, 1, 5s);
    ByteBuffer changed;
    ASSERT_TRUE(encode_property_value(changed, PropertyValue::Real{cov_written_value}));
    ASSERT_TRUE(run(write_property(*client, mac, av2, P::PRESENT_VALUE,
                                   test::Octets(changed.span().begin(), changed.span().end()), 8, std::nullopt)));
    hear_cov(notifications, heard, processes, 2, 5s);
    // Anything the write set off late comes before the cancellations.
    std::this_thread::sleep_for(300ms);
    hear_cov(notifications, heard, processes, 2, 0ms);
    for (const Subscription& subscription : subscriptions) {
        EXPECT_TRUE(run(unsubscribe_cov(*client, mac, subscription.process, av2)));
    }
    const PropertyValue no_flags = PropertyValue::BitString{4, {0x00}};
    for (const Subscription& subscription : subscriptions) {
        SCOPED_TRACE(subscription.process);
        const auto& got = heard[subscription.process];
        ASSERT_EQ(got.size(), 2u);
        const float present_values[] = {cov_initial_value, cov_written_value};
        for (std::size_t i = 0; i < got.size(); ++i) {
            const COVNotificationRequest& notification = got[i].notification;
            EXPECT_EQ(got[i].delivery, subscription.confirmed ? CovDelivery::Confirmed : CovDelivery::Unconfirmed);
            EXPECT_EQ(test::Octets(got[i].source_mac.begin(), got[i].source_mac.end()), mac);
            EXPECT_EQ(notification.initiating_device_identifier, device_id);
            EXPECT_EQ(notification.monitored_object_identifier, av2);
            EXPECT_LE(notification.time_remaining, subscription.lifetime);
            EXPECT_GE(notification.time_remaining, subscription.lifetime - 10);
            const std::vector<std::pair<PropertyIdentifier, PropertyValue>> expected{
                {P::PRESENT_VALUE, PropertyValue::Real{present_values[i]}}, {P::STATUS_FLAGS, no_flags}};
            EXPECT_EQ(decoded_values(notification), expected);
        }
    }
    expect_confirmed_cov_acknowledged(log, 2);

    const auto list = run(read_property(*client, mac, device_id, P::OBJECT_LIST, std::nullopt), 30s);
    ASSERT_TRUE(list) << text(list.error());
    EXPECT_GT(list->value.size(), 1476u);
    const PropertyValue identifiers = value_of(list);
    const auto* items = identifiers.as<PropertyValue::List>();
    ASSERT_TRUE(items);
    ASSERT_EQ(items->items.size(), listed_objects);
    EXPECT_EQ(items->items.front(), PropertyValue(device_id));
    EXPECT_EQ(items->items.back(), PropertyValue(ObjectIdentifier{ObjectType::ANALOG_VALUE, value_objects}));

    EXPECT_TRUE(run(client->stop()));
    client.reset();
}

}  // namespace
}  // namespace bacnet::server_peer_test::server_peer_test
