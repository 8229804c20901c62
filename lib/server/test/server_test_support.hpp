// A hosted device over one end of an in-process loopback pair; the tests
// speak NPDUs on the other end and compare octets.
#pragma once

#include "bacnet/encoding/apdu.hpp"
#include "bacnet/encoding/npdu.hpp"
#include "bacnet/objects/device.hpp"
#include "bacnet/objects/notification_class.hpp"
#include "bacnet/server/server.hpp"
#include "bacnet/transport/loopback_transport.hpp"
#include "server_state.hpp"
#include "transport_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bacnet::server_test {

using namespace std::chrono_literals;
using test::run;
using Octets = std::vector<std::uint8_t>;

// Device 77, named "Test Device".
inline ObjectDatabase device_database() {
    ObjectDatabase database;
    DeviceConfig config;
    config.object_name = "Test Device";
    config.instance = 77;
    auto device = DeviceObject::create(config);
    EXPECT_TRUE(device);
    EXPECT_TRUE(database.add(std::make_unique<DeviceObject>(std::move(*device))));
    return database;
}

// Notification Class `number`, named "NC <number>", sending to `recipients`
// at `priorities` (to-offnormal, to-fault, to-normal) and asking for the
// acknowledgement of the `ack_required` transitions.
inline void add_notification_class(ObjectDatabase& database, std::uint32_t number,
                                   std::vector<BACnetDestination> recipients, std::array<std::uint8_t, 3> priorities,
                                   std::uint8_t ack_required) {
    auto nc = NotificationClassObject::create(number, "NC " + std::to_string(number), number);
    EXPECT_TRUE(nc);
    nc->set_recipient_list(std::move(recipients));
    nc->set_priorities(priorities);
    nc->set_ack_required(ack_required);
    EXPECT_TRUE(database.add(std::make_unique<NotificationClassObject>(std::move(*nc))));
}

/// What ReadPropertyMultiple ALL answers for an object that lists
/// `listed`: those, and Property_List after them unless they name it.
inline std::vector<PropertyIdentifier> all_properties(std::vector<PropertyIdentifier> listed) {
    if (std::ranges::find(listed, PropertyIdentifier::PROPERTY_LIST) == listed.end()) {
        listed.push_back(PropertyIdentifier::PROPERTY_LIST);
    }
    return listed;
}

inline Octets concat(std::initializer_list<Octets> parts) {
    Octets out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Runs `op` on the server's strand, which owns its state, and waits for it.
template <class T>
T on_server(const ServerState& state, boost::asio::awaitable<T> op) {
    return run(on_strand(state, std::move(op)));
}

// Calls `f` on the server's strand and hands back what it returned.
template <class F>
auto on_server_call(const ServerState& state, F f) -> decltype(f()) {
    return on_server(state, [](F g) -> boost::asio::awaitable<decltype(f())> { co_return g(); }(std::move(f)));
}

// Confirmed COV notifications outstanding, read on the strand that owns them.
inline std::size_t cov_notifications_in_flight(const ServerState& state) {
    return on_server_call(state, [&state] { return state.notification_transactions->cov_in_flight(); });
}
// The duplicate filter's and the segmented senders' sizes, likewise.
inline std::size_t tracked_requests(const ServerState& state) {
    return on_server_call(state, [&state] { return state.tracker.size(); });
}
inline std::size_t segmented_senders(const ServerState& state) {
    return on_server_call(state, [&state] { return state.senders.size(); });
}

inline boost::asio::awaitable<bool> stopped(BACnetServer& server) {
    co_await server.stop();
    co_return true;
}
inline void stop(BACnetServer& server) { EXPECT_TRUE(run(stopped(server))); }

// The server's MAC is 0x01, the peer's 0x02.
struct ServerFixture {
    explicit ServerFixture(ServerConfig config = {}, std::optional<ClockMode> clock = std::nullopt)
        : ServerFixture(std::move(config), clock, device_database(), {}) {}
    /// `capacity`: the NPDUs each end's inbox holds before a send waits.
    ServerFixture(ServerConfig config, std::optional<ClockMode> clock, ObjectDatabase database,
                  std::vector<DeviceBinding> bindings, std::size_t capacity = 16) {
        auto [ours, theirs] = LoopbackTransport::pair({0x01}, {0x02}, capacity);
        peer = std::make_unique<LoopbackTransport>(std::move(theirs));
        auto peer_inbox = run(peer->start());
        EXPECT_TRUE(peer_inbox);
        inbox = std::move(*peer_inbox);
        ServerBuilder builder;
        builder.transport(std::make_unique<LoopbackTransport>(std::move(ours)))
            .database(std::move(database))
            .config(std::move(config))
            .clock_mode(clock)
            .device_bindings(std::move(bindings));
        auto built = run(builder.build());
        EXPECT_TRUE(built) << (built ? "" : built.error().message());
        if (built) server = std::move(*built);
    }
    ~ServerFixture() {
        if (server) stop(*server);
    }

    Result<void> inject(const Octets& npdu) { return run(peer->send_unicast(npdu, Octets{0x01})); }
    void send(const Octets& apdu) { ASSERT_TRUE(inject(concat({{0x01, 0x04}, apdu}))); }

    // The next NPDU the server sends, whole.
    std::optional<Octets> next_npdu(std::chrono::milliseconds limit = 5s) {
        auto received = test::receive_within(inbox, limit);
        if (!received) return std::nullopt;
        return received->npdu.to_vector();
    }
    // The APDU of the next reply, checked to be a plain local NPDU.
    std::optional<Octets> next_reply(std::chrono::milliseconds limit = 5s) {
        auto npdu = next_npdu(limit);
        if (!npdu) return std::nullopt;
        EXPECT_GE(npdu->size(), 2u);
        EXPECT_EQ((Octets{(*npdu)[0], (*npdu)[1]}), (Octets{0x01, 0x00}));
        return Octets(npdu->begin() + 2, npdu->end());
    }
    std::optional<Octets> exchange(const Octets& apdu) {
        send(apdu);
        return next_reply();
    }

    std::unique_ptr<LoopbackTransport> peer;
    NpduReceiver inbox;
    std::unique_ptr<BACnetServer> server;
};

// An NPDU the peer received, decoded with its APDU, and whether it came as a
// datalink broadcast.
struct DecodedNpdu {
    Npdu npdu;
    bool datalink_broadcast = false;
    Apdu apdu;
};

// The next NPDU `inbox` receives within `limit`, decoded.
inline std::optional<DecodedNpdu> next_decoded(const NpduReceiver& inbox, std::chrono::milliseconds limit) {
    auto received = test::receive_within(inbox, limit);
    if (!received) return std::nullopt;
    auto npdu = decode_npdu(received->npdu);
    EXPECT_TRUE(npdu);
    if (!npdu) return std::nullopt;
    auto apdu = decode_apdu(npdu->payload);
    EXPECT_TRUE(apdu);
    if (!apdu) return std::nullopt;
    return DecodedNpdu{std::move(*npdu), received->is_broadcast, std::move(*apdu)};
}

}  // namespace bacnet::server_test
