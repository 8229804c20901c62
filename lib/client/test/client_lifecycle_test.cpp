// A client started over BACnet/IPv4 on loopback, with a plain UDP socket as
// its peer: start, the receive task, stop and drop.
#include "bacnet/client/client.hpp"
#include "bacnet/transport/bip_transport.hpp"

#include "bip_test_support.hpp"
#include "client_test_support.hpp"
#include "transport_test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace bacnet::client_lifecycle_test {
namespace {

using namespace std::chrono_literals;
using test::Octets;
using test::RawPeer;
using test::run;

// Port 0 lets the system pick a free port, so a client here never competes for a fixed one;
// port_of() finds out which it got.
std::unique_ptr<TransportPort> loopback_bip() {
    return std::make_unique<BipTransport>(boost::asio::ip::make_address_v4("127.0.0.1"), 0,
                                     boost::asio::ip::make_address_v4("127.255.255.255"));
}

// Takes the builder by value so a test can preset timings and move it in; the transport is added
// here. A failed build is recorded as a test failure and gives null, which callers must check
// before using the client.
std::shared_ptr<BACnetClient> start_client(ClientBuilder builder = {}) {
    builder.transport(loopback_bip());
    auto client = run(builder.build());
    EXPECT_TRUE(client) << (client ? "" : fmt::format("{}", client.error()));
    return client ? *client : nullptr;
}

std::uint16_t port_of(const BACnetClient& client) { return test::port_of(client.local_mac()); }

// I-Am of device 1234: max APDU 1476, no segmentation, vendor 15.
const Octets i_am_frame = test::bvll(0x0A, {0x01, 0x00, 0x10, 0x00, 0xC4, 0x02, 0x00, 0x04, 0xD2, 0x22, 0x05,
                                            0xC4, 0x91, 0x03, 0x21, 0x0F});

std::string text(const Error& error) { return fmt::format("{}", error); }

// Both refusals come out of build() as error results, before any client exists. The second builder
// has a transport, so the bad length is what stops it.
TEST(ClientLifecycle, BuildRefusesWithoutTransportOrWithABadConfiguration) {
    ClientBuilder none;
    EXPECT_EQ(text(run(none.build()).error()), "encoding error: transport not set on ClientBuilder");

    ClientBuilder bad;
    bad.config().max_apdu_length = 1000;
    bad.transport(loopback_bip());
    EXPECT_EQ(text(run(bad.build()).error()),
              "encoding error: invalid max-APDU-length 1000; expected one of 50, 128, 206, 480, 1024, 1476");
}

TEST(ClientLifecycle, ReceivesAnswersAndStopsWithNothingLeftRunning) {
    auto client = start_client();
    ASSERT_TRUE(client);
    EXPECT_EQ(client->config().max_apdu_length, 1476);
    RawPeer peer;

    // An I-Am reaches the device table through the receive task.
    auto events = client->handles().device_event_tx.subscribe();
    // The subscription above comes before this datagram, so the Added event cannot be published
    // while nobody listens.
    peer.send_to(i_am_frame, "127.0.0.1", port_of(*client));
    auto event = run(events.receive());
    ASSERT_TRUE(std::holds_alternative<DeviceEvent>(event));
    EXPECT_EQ(std::get<DeviceEvent>(event).kind, DeviceEvent::Kind::Added);
    EXPECT_EQ(std::get<DeviceEvent>(event).device.instance(), 1234u);

    // A client serves no ReadProperty: Reject, reason unrecognized-service.
    peer.send_to(test::bvll(0x0A, {0x01, 0x04, 0x00, 0x05, 0x07, 0x0C, 0x0C, 0x02, 0x00, 0x04, 0xD2, 0x19, 0x55}),
                 "127.0.0.1", port_of(*client));
    // The Reject repeats the request's invoke identifier 0x07, which is how a requester matches it
    // to its transaction.
    EXPECT_EQ(peer.receive(), test::bvll(0x0A, {0x01, 0x00, 0x60, 0x07, 0x09}));

    // Read while the client is still running, since the rebinding check after stop() needs the
    // number.
    const std::uint16_t port = port_of(*client);
    ASSERT_TRUE(run(client->stop()));
    // The datalink is closed: its port can be bound again, and nothing answers.
    RawPeer rebound("127.0.0.1", port);
    EXPECT_EQ(rebound.port(), port);
}

TEST(ClientLifecycle, StopRefusesWhileTheNetworkLayerIsShared) {
    auto client = start_client();
    ASSERT_TRUE(client);
    // This copy counts as one more reference to the network layer, which is what stop() refuses to
    // tear down.
    auto extra = client->handles().network;
    EXPECT_EQ(text(run(client->stop()).error()),
              "encoding error: cannot stop BACnetClient while network references remain");
    // The refused stop must leave the client intact: once the extra reference is gone, the same
    // call succeeds.
    extra.reset();
    EXPECT_TRUE(run(client->stop()));
}

TEST(ClientLifecycle, StopEndsEveryWaitingTransaction) {
    auto client = start_client();
    ASSERT_TRUE(client);
    RawPeer silent;
    const Octets mac = test::bip_mac("127.0.0.1", silent.port());
    const Octets request = {0x0C, 0x00, 0x00, 0x00, 0x05, 0x19, 0x55};
    // Shared with the coroutine, so the text has a home for as long as either side holds it.
    auto result = std::make_shared<std::string>();
    // The coroutine gets its data as parameters, which are kept in its frame; captures would live
    // in the lambda object, which is gone after this statement. The client goes by reference and
    // has to outlive the task.
    auto waiting = runtime::spawn([](BACnetClient& client, Octets mac, Octets request,
                                     std::shared_ptr<std::string> out) -> boost::asio::awaitable<void> {
        auto result = co_await client.confirmed_request(mac, ConfirmedServiceChoice::READ_PROPERTY, request);
        *out = result ? std::string("success") : fmt::format("{}", result.error());
    }(*client, mac, request, result));
    // Seeing the datagram proves that the request was already under way, so stop() really meets a
    // waiting transaction rather than one not yet started.
    ASSERT_TRUE(silent.receive(3s)) << "the request went out";
    ASSERT_TRUE(run(client->stop()));
    // Polling with a limit turns a request that never ends into a test failure, where joining
    // straight away would hang.
    ASSERT_TRUE(test::eventually([&] { return waiting.finished(); }, 3s)) << "it ends well before its time-out";
    // Joining first guarantees that the coroutine has finished writing before the string is read.
    waiting.join_blocking();
    EXPECT_EQ(*result, "encoding error: TSM response channel closed");
}

TEST(ClientLifecycle, PurgeRemovesStaleDevicesOnlyAfterTheFirstInterval) {
    ClientBuilder builder;
    builder.timings(ClientTimings{300ms, 100ms});
    // Taken before the client starts, so start-up time can only lengthen the measured span and the
    // 300 ms lower bound below stays valid on a slow machine.
    const auto started = std::chrono::steady_clock::now();
    auto client = start_client(std::move(builder));
    ASSERT_TRUE(client);
    auto events = client->handles().device_event_tx.subscribe();
    RawPeer peer;
    peer.send_to(i_am_frame, "127.0.0.1", port_of(*client));
    ASSERT_EQ(std::get<DeviceEvent>(run(events.receive())).kind, DeviceEvent::Kind::Added);

    // The peer sends nothing more, so the next event on this receiver has to come from the purge.
    auto removed = run(events.receive());
    ASSERT_TRUE(std::holds_alternative<DeviceEvent>(removed));
    EXPECT_EQ(std::get<DeviceEvent>(removed).kind, DeviceEvent::Kind::Removed);
    EXPECT_EQ(std::get<DeviceEvent>(removed).device.instance(), 1234u);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    // Starts at a value the check rejects, so a visit that never ran its function would not pass
    // as an empty table.
    std::size_t size = 1;
    test::visit(*client, [&](ClientCoreView& core) { size = core.devices.size(); });
    EXPECT_EQ(size, 0u);
    EXPECT_TRUE(run(client->stop()));
}

}  // namespace
}  // namespace bacnet::client_lifecycle_test
