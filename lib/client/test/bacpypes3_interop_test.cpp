// Our client against an independent BACnet device: a bacpypes3 device on
// 127.0.0.12:47808 (see peers/bacpypes3_device.py), reached over BACnet/IPv4
// on loopback from an ephemeral port (bacpypes3 keeps whatever it sends to a
// loopback address on its own port to itself).
//
// One test runs every exchange against one device. Skipped when the
// project's Python or its bacpypes3 is missing.
#include "bacnet/client/services.hpp"
#include "bacnet/testing/child_process.hpp"
#include "bacnet/testing/port_lock.hpp"
#include "bacnet/transport/bip_transport.hpp"

#include "bacnet/encoding/application_value.hpp"
#include "bacnet/runtime/timeout.hpp"

#include "bip_test_support.hpp"
#include "transport_test_support.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace bacnet::bacpypes3_interop_test {
namespace {

using namespace std::chrono_literals;
using test::Octets;
using test::run;

constexpr const char* venv_python = BACNET_TEST_VENV_PYTHON;
constexpr const char* peer_script = BACNET_TEST_BACPYPES3_PEER;

constexpr std::uint32_t peer_instance = 3913;
constexpr int peer_objects = 200;  // of each kind: an object-list of 401 identifiers
const char* const peer_address = "127.0.0.12";
// The datalink answers only unicasts to its bind address, and the host sends
// from 127.0.0.1.
const char* const client_address = "127.0.0.1";
constexpr std::uint16_t bacnet_port = 47808;

std::string text(const Error& error) { return fmt::format("{}", error); }

using testing::ChildProcess;

/// Keeps what the stack logs at DEBUG and above while installed, to explain
/// a failure.
class StackLog final : public log::Sink {
public:
    StackLog() { log::set_sink(this); }
    ~StackLog() override { log::set_sink(nullptr); }
    StackLog(const StackLog&) = delete;
    StackLog& operator=(const StackLog&) = delete;

    bool enabled(log::Level level, std::string_view) const noexcept override { return level >= log::Level::debug; }
    void write(const log::Event& event) noexcept override {
        std::string line = fmt::format("\n{} {}", event.target, event.message);
        for (const log::Field& field : event.fields) line += fmt::format(" {}={}", field.name, field.value);
        std::lock_guard lock(mutex_);
        text_ += line;
    }
    std::string text() const {
        std::lock_guard lock(mutex_);
        return text_;
    }

private:
    mutable std::mutex mutex_;
    std::string text_;
};

bool bacpypes3_available() {
    if (::access(venv_python, X_OK) != 0) return false;
    ChildProcess probe({venv_python, "-c", "import bacpypes3"});
    return probe.started() && probe.wait_for_exit(30s) == 0;
}

PropertyValue value_of(const Result<ReadPropertyACK>& ack) {
    EXPECT_TRUE(ack) << text(ack.error());
    if (!ack) return {};
    auto value = decode_whole_property_value(ack->value);
    EXPECT_TRUE(value) << text(value.error());
    return value ? *value : PropertyValue{};
}

Octets encoded(const PropertyValue& value) {
    ByteBuffer buffer;
    EXPECT_TRUE(encode_property_value(buffer, value));
    return test::octets_of(buffer);
}

/// The next notification about `object` whose values include `property`
/// equal to `expected`, within `limit`.
bool notified(const runtime::BroadcastReceiver<ReceivedCOVNotification>& notifications, ObjectIdentifier object,
              PropertyIdentifier property, const PropertyValue& expected, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (int i = 0; i < 32 && std::chrono::steady_clock::now() < deadline; ++i) {
        auto next = run(runtime::with_timeout(notifications.receive(), 1s));
        if (!next) continue;
        const auto* received = std::get_if<ReceivedCOVNotification>(&*next);
        if (received == nullptr || received->notification.monitored_object_identifier != object) continue;
        for (const BACnetPropertyValue& value : received->notification.values) {
            if (value.property_id != property) continue;
            auto decoded = decode_whole_property_value(value.value);
            if (decoded && *decoded == expected) return true;
        }
    }
    return false;
}

TEST(Bacpypes3Interop, ClientServicesAgainstABacpypes3Device) {
    if (!bacpypes3_available()) GTEST_SKIP() << "no bacpypes3 in " << venv_python;

    // The server's peer tests bind the port too.
    const testing::PortLock lock(bacnet_port);
    ASSERT_TRUE(lock.held()) << "port " << bacnet_port << " stayed locked by another test";
    ChildProcess peer({venv_python, peer_script, "--address", fmt::format("{}/8:{}", peer_address, bacnet_port),
                       "--instance", std::to_string(peer_instance), "--objects", std::to_string(peer_objects),
                       "--lifetime", "120"});
    ASSERT_TRUE(peer.started()) << "could not start " << peer_script;
    ASSERT_TRUE(peer.wait_for_line("ready", 30s)) << "the bacpypes3 device did not get ready";

    const StackLog stack_log;
    ClientBuilder builder;
    builder.config().apdu_timeout_ms = 3000;
    builder.config().apdu_retries = 1;
    builder.transport(std::make_unique<BipTransport>(boost::asio::ip::make_address_v4(client_address), 0,
                                                boost::asio::ip::make_address_v4("127.255.255.255")));
    auto built = run(builder.build());
    ASSERT_TRUE(built) << text(built.error());
    std::shared_ptr<BACnetClient> client = *built;
    // A failed assertion leaves early: the client still stops before the log
    // and the peer go.
    struct StopAtEnd {
        std::shared_ptr<BACnetClient>& client;
        ~StopAtEnd() {
            if (client) (void)run(client->stop());
        }
    } stop_at_end{client};
    const Octets mac = test::bip_mac(peer_address, bacnet_port);
    const ObjectIdentifier device{ObjectType::DEVICE, peer_instance};
    const ObjectIdentifier av1{ObjectType::ANALOG_VALUE, 1};
    const ObjectIdentifier av2{ObjectType::ANALOG_VALUE, 2};

    // Who-Is for the device's instance; its I-Am fills the device table.
    std::optional<DiscoveredDevice> found;
    for (int attempt = 0; attempt < 5 && !found; ++attempt) {
        ASSERT_TRUE(run(who_is_directed(*client, mac, peer_instance, peer_instance)));
        test::eventually([&] { return (found = run(get_device(*client, peer_instance))).has_value(); }, 1s);
    }
    ASSERT_TRUE(found) << "no I-Am from the bacpypes3 device";
    EXPECT_EQ(test::Octets(found->mac_address.begin(), found->mac_address.end()), mac);
    EXPECT_EQ(found->max_apdu_length, 1476u);
    EXPECT_EQ(found->segmentation_supported, Segmentation::BOTH);
    EXPECT_EQ(found->vendor_id, 999);

    // ReadProperty by instance, through the table.
    EXPECT_EQ(value_of(run(read_property_from_device(*client, peer_instance, device, PropertyIdentifier::OBJECT_NAME,
                                                     std::nullopt))),
              PropertyValue(PropertyValue::CharacterString{fmt::format("bacpypes3 peer {}", peer_instance)}));

    // WriteProperty at priority 8, read back through the present value and
    // the priority array.
    const PropertyValue written = PropertyValue::Real{42.5f};
    const Octets written_octets = encoded(written);
    const auto write = run(write_property(*client, mac, av1, PropertyIdentifier::PRESENT_VALUE, written_octets, 8,
                                          std::nullopt));
    ASSERT_TRUE(write) << text(write.error());
    EXPECT_EQ(value_of(run(read_property(*client, mac, av1, PropertyIdentifier::PRESENT_VALUE, std::nullopt))),
              written);
    EXPECT_EQ(value_of(run(read_property(*client, mac, av1, PropertyIdentifier{87}, 8))), written);

    // ReadPropertyMultiple: two values and one unknown property.
    const auto rpm = run(read_property_multiple(
        *client, mac,
        {{av1,
          {{PropertyIdentifier::PRESENT_VALUE, std::nullopt},
           {PropertyIdentifier::OBJECT_NAME, std::nullopt},
           {PropertyIdentifier{9999}, std::nullopt}}}}));
    ASSERT_TRUE(rpm) << text(rpm.error());
    ASSERT_EQ(rpm->read_access_results.size(), 1u);
    const auto& results = rpm->read_access_results[0].results;
    ASSERT_EQ(results.size(), 3u);
    ASSERT_TRUE(results[0].value);
    EXPECT_EQ(decode_whole_property_value(*results[0].value), written);
    ASSERT_TRUE(results[1].value);
    EXPECT_EQ(decode_whole_property_value(*results[1].value),
              PropertyValue(PropertyValue::CharacterString{"AV1"}));
    EXPECT_EQ(results[2].property_id, PropertyIdentifier{9999});
    ASSERT_TRUE(results[2].error);
    EXPECT_EQ(results[2].error->error_class, ErrorClass{2});  // property
    EXPECT_EQ(results[2].error->error_code, ErrorCode{32});   // unknown-property

    // SubscribeCOV, then a write: the notification reaches the COV channel.
    auto notifications = client->handles().cov_tx.subscribe();
    const auto subscribed = run(subscribe_cov(*client, mac, 77, av2, false, 120));
    ASSERT_TRUE(subscribed) << text(subscribed.error());
    const PropertyValue changed = PropertyValue::Real{10.0f};
    const Octets changed_octets = encoded(changed);
    ASSERT_TRUE(run(write_property(*client, mac, av2, PropertyIdentifier::PRESENT_VALUE, changed_octets, 8,
                                   std::nullopt)));
    EXPECT_TRUE(notified(notifications, av2, PropertyIdentifier::PRESENT_VALUE, changed, 10s))
        << "no COV notification with the written value" << stack_log.text();
    EXPECT_TRUE(run(unsubscribe_cov(*client, mac, 77, av2)));

    // ConfirmedPrivateTransfer is refused in the formal form of its error,
    // [0] class and code then [1] vendor and [2] service number: the caller
    // gets the device's class and code.
    const auto transfer = run(confirmed_private_transfer(*client, mac, {999, 11, std::nullopt}));
    ASSERT_FALSE(transfer);
    EXPECT_EQ(transfer.error(), Error::protocol(ErrorClass::SERVICES, ErrorCode::OPTIONAL_FUNCTIONALITY_NOT_SUPPORTED))
        << text(transfer.error()) << stack_log.text();

    // The object-list does not fit one APDU: it arrives segmented.
    const auto list =
        run(read_property(*client, mac, device, PropertyIdentifier::OBJECT_LIST, std::nullopt), 30s);
    ASSERT_TRUE(list) << text(list.error()) << stack_log.text();
    EXPECT_GT(list->value.size(), 1476u);
    const PropertyValue identifiers = value_of(list);
    const auto* items = identifiers.as<PropertyValue::List>();
    ASSERT_TRUE(items);
    EXPECT_EQ(items->items.size(), static_cast<std::size_t>(2 * peer_objects + 1));
    EXPECT_TRUE(std::ranges::find(items->items, PropertyValue(device)) != items->items.end());

    EXPECT_TRUE(run(client->stop()));
    client.reset();
}

}  // namespace
}  // namespace bacnet::bacpypes3_interop_test
