// Helpers of the request tests: a client on BACnet/IPv4 loopback, a scripted
// UDP peer that captures what the client sends and answers with the APDUs a
// test gives it, and requests run in the background while the test plays
// the peer.
#pragma once

#include "bacnet/client/client.hpp"
#include "bacnet/encoding/apdu.hpp"
#include "bacnet/encoding/npdu.hpp"
#include "bacnet/transport/bip_transport.hpp"

#include "bip_test_support.hpp"
#include "transport_test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace bacnet::test {

using Clock = std::chrono::steady_clock;

inline std::unique_ptr<TransportPort> loopback_bip() {
    return std::make_unique<BipTransport>(boost::asio::ip::make_address_v4("127.0.0.1"), 0,
                                     boost::asio::ip::make_address_v4("127.255.255.255"));
}

/// Where a client and the requests of a test run: on the pool, where a
/// request posts itself to the client's receive task, or on the I/O thread,
/// where it starts itself on the task's state within its own call.
enum class Road { pool, one_thread };

inline runtime::Executor executor_of(Road road) {
    return road == Road::pool ? runtime::executor() : runtime::io_executor();
}

inline const char* road_name(const ::testing::TestParamInfo<Road>& info) {
    return info.param == Road::pool ? "Pool" : "OneThread";
}

/// A started client; its configuration with short time-outs when a test
/// wants them.
inline std::shared_ptr<BACnetClient> start_client(ClientConfig config = {}, Road road = Road::pool) {
    ClientBuilder builder;
    builder.config(std::move(config));
    builder.transport(loopback_bip());
    auto client = run_on(executor_of(road), builder.build());
    EXPECT_TRUE(client) << (client ? "" : fmt::format("{}", client.error()));
    return client ? *client : nullptr;
}

inline ClientConfig quick_config(std::uint64_t apdu_timeout_ms, std::uint8_t retries) {
    ClientConfig config;
    config.apdu_timeout_ms = apdu_timeout_ms;
    config.apdu_retries = retries;
    return config;
}

/// `n` octets that differ from their neighbours, so that a misplaced or
/// lost octet shows.
inline Octets pattern(std::size_t n) {
    Octets data(n);
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return data;
}

inline Octets apdu_octets(const Apdu& apdu) {
    ByteBuffer buffer;
    EXPECT_TRUE(encode_apdu(buffer, apdu).has_value());
    return std::move(buffer).take();
}

/// One datagram the peer received from the client.
struct Captured {
    Octets datagram;
    Npdu npdu;
    Octets apdu;
    Clock::time_point at;

    /// The NPDU, without the BVLL header.
    Bytes npdu_octets() const { return Bytes::copy_from(std::span(datagram).subspan(4)); }
    Apdu decoded() const {
        auto apdu = decode_apdu(Bytes::copy_from(this->apdu));
        EXPECT_TRUE(apdu) << (apdu ? "" : fmt::format("{}", apdu.error()));
        return apdu ? *apdu : Apdu{SimpleAck{}};
    }
    ConfirmedRequest request() const {
        const Apdu apdu = decoded();
        EXPECT_TRUE(std::holds_alternative<ConfirmedRequest>(apdu));
        return std::holds_alternative<ConfirmedRequest>(apdu) ? std::get<ConfirmedRequest>(apdu) : ConfirmedRequest{};
    }
};

/// A UDP socket on 127.0.0.1 playing the client's peer.
class ScriptedPeer {
public:
    explicit ScriptedPeer(const BACnetClient& client, const char* address = "127.0.0.1", std::uint16_t port = 0)
        : socket_(address, port), client_port_(port_of(client.local_mac())), address_(address) {}

    Octets mac() const { return bip_mac(address_, socket_.port()); }

    /// The next datagram from the client, or nothing within `limit`.
    std::optional<Captured> next(std::chrono::milliseconds limit = std::chrono::seconds(3)) const {
        auto datagram = socket_.receive(limit);
        if (!datagram) return std::nullopt;
        const auto at = socket_.arrived_at();
        EXPECT_GE(datagram->size(), 4u);
        if (datagram->size() < 4) return std::nullopt;
        auto npdu = decode_npdu(Bytes::copy_from(std::span(*datagram).subspan(4)));
        EXPECT_TRUE(npdu) << (npdu ? "" : fmt::format("{}", npdu.error()));
        if (!npdu) return std::nullopt;
        Octets apdu = npdu->payload.to_vector();
        return Captured{std::move(*datagram), std::move(*npdu), std::move(apdu), at};
    }

    /// Nothing arrives within `limit`.
    bool silent_for(std::chrono::milliseconds limit) const { return !socket_.receive(limit).has_value(); }

    /// An APDU to the client in a local NPDU.
    void reply(const Apdu& apdu) const {
        Octets npdu{0x01, 0x00};
        const Octets octets = apdu_octets(apdu);
        npdu.insert(npdu.end(), octets.begin(), octets.end());
        send_npdu(npdu);
    }
    void send_npdu(const Octets& npdu) const { socket_.send_to(bvll(0x0A, npdu), "127.0.0.1", client_port_); }

private:
    RawPeer socket_;
    std::uint16_t client_port_;
    const char* address_;
};

/// An operation running on the pool (or where `road` says) while the test
/// thread plays the peer.
template <class T>
class Background {
public:
    explicit Background(boost::asio::awaitable<T> op, Road road = Road::pool)
        : result_(std::make_shared<std::optional<T>>()) {
        task_ = runtime::spawn(
            executor_of(road),
            [](boost::asio::awaitable<T> inner, std::shared_ptr<std::optional<T>> out) -> boost::asio::awaitable<void> {
                auto value = co_await std::move(inner);
                out->emplace(std::move(value));
            }(std::move(op), result_));
    }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    ~Background() {
        task_.abort();
        task_.join_blocking();
    }

    /// The result, waiting at most `limit` (the operation is aborted then).
    T get(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        if (!eventually([&] { return task_.finished(); }, limit)) {
            ADD_FAILURE() << "operation did not finish within " << limit.count() << " ms";
            task_.abort();
        }
        task_.join_blocking();
        if (std::exception_ptr e = task_.exception()) std::rethrow_exception(e);
        return std::move(**result_);
    }
    bool finished() const { return task_.finished(); }
    void abort() const { task_.abort(); }
    const runtime::TaskHandle& task() const { return task_; }

private:
    std::shared_ptr<std::optional<T>> result_;
    runtime::TaskHandle task_;
};

/// Runs `f(ClientCoreView&)` in the client's receive task.
template <class F>
void visit(const BACnetClient& client, F f) {
    run([&]() -> boost::asio::awaitable<bool> {
        co_await client.visit_core(f);
        co_return true;
    }());
}

/// The client's open transactions, as its receive task counts them.
inline std::size_t pending_transactions(const BACnetClient& client) {
    std::size_t pending = 0;
    visit(client, [&](ClientCoreView& core) { pending = core.pending_transactions; });
    return pending;
}

/// Puts a device with `mac` into the client's table.
inline void add_device(const BACnetClient& client, const Octets& mac, std::uint32_t max_apdu,
                       PeerSegmentation segmentation, std::optional<std::uint32_t> max_segments = std::nullopt,
                       std::uint32_t instance = 1234) {
    auto device = DiscoveredDevice::added_by_hand(instance, mac, DeviceClock::now());
    ASSERT_TRUE(device);
    device->max_apdu_length = max_apdu;
    device->max_segments_accepted = max_segments;
    std::optional<UpsertOutcome> outcome;
    visit(client, [&](ClientCoreView& core) { outcome = core.devices.insert_entry(*device, segmentation); });
    EXPECT_TRUE(outcome && outcome->is<UpsertOutcome::Inserted>());
}

inline std::string text(const Error& error) { return fmt::format("{}", error); }

template <class T>
std::string error_text(const Result<T>& result) {
    return result ? std::string("success") : text(result.error());
}

}  // namespace bacnet::test

namespace bacnet {

// Readable results in failure messages.
inline void PrintTo(const Result<Bytes>& result, std::ostream* out) {
    if (!result) {
        *out << "error: " << fmt::format("{}", result.error());
        return;
    }
    *out << "octets:";
    for (const std::uint8_t octet : *result) *out << fmt::format(" {:02X}", octet);
}

}  // namespace bacnet
