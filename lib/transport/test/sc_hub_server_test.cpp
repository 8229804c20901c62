// The hub's shell over real TLS WebSockets on loopback: nodes dial it with
// the node side of TlsWebSocket and speak BVLC-SC octets.
#include "bacnet/transport/sc_hub_server.hpp"

#include "sc_tls_test_support.hpp"
#include "transport_test_support.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <memory>
#include <vector>

namespace bacnet {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::Octets;
using Ws = std::shared_ptr<TlsWebSocket>;

constexpr ScVmac hub_vmac{0x48, 0x55, 0x42, 0x00, 0x00, 0x01};
constexpr ScVmac vmac_a{0x0A, 0x00, 0x00, 0x00, 0x00, 0x0A};
constexpr ScVmac vmac_b{0x0B, 0x00, 0x00, 0x00, 0x00, 0x0B};

Octets connect_request(const ScVmac& vmac, std::uint8_t uuid) {
    Octets out{0x06, 0x00, 0x00, 0x01};
    out.insert(out.end(), vmac.begin(), vmac.end());
    out.insert(out.end(), 16, uuid);
    out.insert(out.end(), {0x06, 0x40, 0x05, 0xC4});
    return out;
}

/// Counts the events whose message starts with a prefix.
class PrefixSink final : public log::Sink {
public:
    explicit PrefixSink(std::string prefix) : prefix_(std::move(prefix)) { log::set_sink(this); }
    ~PrefixSink() override { log::set_sink(nullptr); }
    PrefixSink(const PrefixSink&) = delete;
    PrefixSink& operator=(const PrefixSink&) = delete;
    bool enabled(log::Level, std::string_view) const noexcept override { return true; }
    void write(const log::Event& event) noexcept override {
        if (event.message.starts_with(prefix_)) seen_.fetch_add(1);
    }
    int seen() const noexcept { return seen_.load(); }

private:
    std::string prefix_;
    std::atomic<int> seen_{0};
};

class ScHubServer : public ::testing::Test {
protected:
    void SetUp() override {
        pki_ = test::TestPki::get();
        if (pki_ == nullptr) GTEST_SKIP() << "the openssl command is needed to make the test certificates";
        node_tls_ = test::client_config(pki_->path("ca.pem"), pki_->path("node.pem"), pki_->path("node.key"));
    }
    void TearDown() override {
        if (hub_) {
            test::run([](ScHub& hub) -> asio::awaitable<bool> {
                co_await hub.stop();
                co_return true;
            }(*hub_));
        }
    }

    void start(ScHubOptions options = {}) {
        options.vmac = hub_vmac;
        // TLS 1.3 only, and every node must show a certificate from the CA.
        SSL_CTX* ctx = test::server_context(pki_->path("hub.pem"), pki_->path("hub.key"), TLS1_3_VERSION,
                                            pki_->path("ca.pem"));
        SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
        auto started = test::run(ScHub::start("127.0.0.1:0", TlsServerConfig::adopt(ctx), options));
        ASSERT_TRUE(started.has_value()) << fmt::format("{}", started.error());
        hub_ = std::move(*started);
    }
    std::string url() const { return fmt::format("wss://127.0.0.1:{}/", hub_->local_addr().port()); }

    Ws dial(std::shared_ptr<const TlsClientConfig> tls = {}) {
        auto ws = test::run(TlsWebSocket::connect(url(), tls ? tls : node_tls_, 3000));
        EXPECT_TRUE(ws.has_value()) << (ws ? "" : fmt::format("{}", ws.error()));
        return ws ? *ws : nullptr;
    }
    static Octets exchange(const Ws& ws, const Octets& frame) {
        return test::run([](Ws w, Octets f) -> asio::awaitable<Octets> {
            EXPECT_TRUE((co_await w->send(f)).has_value());
            auto got = co_await w->recv();
            co_return got ? got->to_vector() : Octets{};
        }(ws, frame));
    }
    static Result<Bytes> receive(const Ws& ws) {
        return test::run([](Ws w) -> asio::awaitable<Result<Bytes>> { co_return co_await w->recv(); }(ws));
    }

    const test::TestPki* pki_ = nullptr;
    std::shared_ptr<const TlsClientConfig> node_tls_;
    std::unique_ptr<ScHub> hub_;
};

TEST_F(ScHubServer, NodesRegisterAndRelayToEachOther) {
    start();
    Ws a = dial();
    Ws b = dial();
    ASSERT_TRUE(a && b);
    const Octets accept_a = exchange(a, connect_request(vmac_a, 1));
    ASSERT_EQ(accept_a.size(), 30u);
    EXPECT_EQ(accept_a[0], 0x07);
    EXPECT_EQ(Octets(accept_a.begin() + 4, accept_a.begin() + 10), Octets(hub_vmac.begin(), hub_vmac.end()));
    EXPECT_EQ(exchange(b, connect_request(vmac_b, 2)).at(0), 0x07);

    Octets unicast{0x01, 0x04, 0x00, 0x2A};
    unicast.insert(unicast.end(), vmac_b.begin(), vmac_b.end());
    unicast.insert(unicast.end(), {0x01, 0x00, 0x10, 0x08});
    test::run([](Ws w, Octets f) -> asio::awaitable<bool> { co_return (co_await w->send(f)).has_value(); }(a, unicast));
    auto relayed = receive(b);
    ASSERT_TRUE(relayed.has_value());
    Octets expected{0x01, 0x08, 0x00, 0x2A};
    expected.insert(expected.end(), vmac_a.begin(), vmac_a.end());
    expected.insert(expected.end(), {0x01, 0x00, 0x10, 0x08});
    EXPECT_EQ(relayed->to_vector(), expected);

    // The same VMAC on another connection with another Device UUID is refused with NODE_DUPLICATE_VMAC.
    Ws intruder = dial();
    ASSERT_TRUE(intruder);
    EXPECT_EQ(exchange(intruder, connect_request(vmac_a, 3)),
              (Octets{0x00, 0x00, 0x00, 0x01, 0x06, 0x01, 0x00, 0x00, 0x07, 0x00, 0x97}));
}

TEST_F(ScHubServer, NodesCloseIsToldApartFromAReceiveError) {
    start();
    Ws a = dial();
    ASSERT_TRUE(a);
    ASSERT_EQ(exchange(a, connect_request(vmac_a, 1)).at(0), 0x07);
    // "Hub: client {} sent close", not "Hub: recv error from {}: {}".
    PrefixSink closed("Hub: client 127.0.0.1:");
    test::run([](Ws w) -> asio::awaitable<bool> {
        co_await w->close();
        co_return true;
    }(a));
    EXPECT_TRUE(test::eventually([&] { return closed.seen() > 0; }));
}

TEST_F(ScHubServer, SilentNodeIsAskedThenRetired) {
    ScHubOptions options;
    options.timings.sweep_interval = 50ms;
    options.timings.heartbeat_idle = 100ms;
    options.timings.heartbeat_ack_timeout = 100ms;
    start(options);
    Ws a = dial();
    ASSERT_TRUE(a);
    ASSERT_EQ(exchange(a, connect_request(vmac_a, 1)).at(0), 0x07);
    auto request = receive(a);
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->to_vector(), (Octets{0x0A, 0x00, 0x80, 0x00}));
    // Unanswered: the next sweeps retire the node and its connection is closed.
    EXPECT_FALSE(receive(a).has_value());
}

TEST_F(ScHubServer, ConnectionWithoutConnectRequestIsClosedAtTheDeadline) {
    ScHubOptions options;
    options.timings.connect_timeout = 200ms;
    start(options);
    Ws quiet = dial();
    ASSERT_TRUE(quiet);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(receive(quiet).has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - before, 150ms);
}

TEST_F(ScHubServer, NodeWithoutClientCertificateIsRefused) {
    start();
    PrefixSink sink("Hub TLS handshake failed for 127.0.0.1:");
    auto ws = test::run(TlsWebSocket::connect(url(), test::client_config(pki_->path("ca.pem")), 3000));
    // TLS 1.3 reports the missing certificate after the client's handshake,
    // so the refusal shows either in the dial or in the first receive.
    if (ws) {
        EXPECT_FALSE(receive(*ws).has_value());
    }
    EXPECT_TRUE(test::eventually([&] { return sink.seen() > 0; }));
}

TEST_F(ScHubServer, ConnectionsBeyondTheCapAreClosedUntilOneEnds) {
    ScHubOptions options;
    options.max_connections = 1;
    start(options);
    Ws first = dial();
    ASSERT_TRUE(first);
    {
        PrefixSink sink("Hub: rejecting connection from 127.0.0.1:");
        EXPECT_FALSE(test::run(TlsWebSocket::connect(url(), node_tls_, 3000)).has_value());
        EXPECT_EQ(sink.seen(), 1);
    }
    first.reset();  // the hub's side of it ends and releases its slot
    bool admitted = false;
    for (int attempt = 0; attempt < 50 && !admitted; ++attempt) {
        admitted = test::run(TlsWebSocket::connect(url(), node_tls_, 3000)).has_value();
        if (!admitted) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(admitted);
}

TEST_F(ScHubServer, BindingAPortInUseFails) {
    start();
    SSL_CTX* ctx = test::server_context(pki_->path("hub.pem"), pki_->path("hub.key"));
    auto second = test::run(
        ScHub::start(fmt::format("127.0.0.1:{}", hub_->local_addr().port()), hub_vmac, TlsServerConfig::adopt(ctx)));
    ASSERT_FALSE(second.has_value());
    const auto* encoding = second.error().as<Error::Encoding>();
    ASSERT_NE(encoding, nullptr);
    EXPECT_TRUE(encoding->message.starts_with("Hub bind failed: ")) << encoding->message;
}

}  // namespace
}  // namespace bacnet
