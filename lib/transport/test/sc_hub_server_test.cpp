// The hub's shell over real TLS WebSockets on loopback: nodes dial it with
// the node side of TlsWebSocket and speak BVLC-SC octets.
#include "bacnet/transport/sc_hub_server.hpp"

#include "sc_tls_test_support.hpp"
#include "transport_test_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <map>
#include <chrono>
#include <string>
#include <thread>
#include <memory>
#include <vector>

namespace bacnet::sc_hub_server_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::Octets;
using Ws = std::shared_ptr<TlsWebSocket>;

constexpr ScVmac hub_vmac{0x48, 0x55, 0x42, 0x00, 0x00, 0x01};
constexpr ScVmac vmac_a{0x0A, 0x00, 0x00, 0x00, 0x00, 0x0A};
constexpr ScVmac vmac_b{0x0B, 0x00, 0x00, 0x00, 0x00, 0x0B};
constexpr ScVmac vmac_c{0x0C, 0x00, 0x00, 0x00, 0x00, 0x0C};

ScVmac numbered_vmac(std::uint8_t n) { return ScVmac{0x02, 0x00, 0x00, 0x00, 0x00, n}; }

/// An Encapsulated-NPDU to `destination` with message id `id` and an NPDU of `npdu_size` octets.
Octets npdu_to(const ScVmac& destination, std::uint16_t id, std::size_t npdu_size = 2) {
    Octets out{0x01, 0x04, static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)};
    out.insert(out.end(), destination.begin(), destination.end());
    out.push_back(0x01);
    out.resize(out.size() + npdu_size - 1, 0x00);
    return out;
}

/// A TCP connection from `source` that never sends anything.
class SilentSocket {
public:
    SilentSocket(const char* source, std::uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, source, &local.sin_addr);
        sockaddr_in hub{};
        hub.sin_family = AF_INET;
        hub.sin_port = htons(port);
        inet_pton(AF_INET, "127.0.0.1", &hub.sin_addr);
        connected_ = fd_ >= 0 && bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 &&
                     connect(fd_, reinterpret_cast<const sockaddr*>(&hub), sizeof hub) == 0;
    }
    ~SilentSocket() {
        if (fd_ >= 0) close(fd_);
    }
    SilentSocket(const SilentSocket&) = delete;
    SilentSocket& operator=(const SilentSocket&) = delete;
    bool connected() const noexcept { return connected_; }

private:
    int fd_;
    bool connected_ = false;
};

/// A node that speaks TLS and the WebSocket framing by hand over a blocking
/// socket, so that it can send what no well-behaved node sends and then
/// stop reading. Every read gives up after a few seconds.
class RawTlsNode {
public:
    RawTlsNode(std::uint16_t port, SSL_CTX* context) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        const timeval limit{.tv_sec = 5, .tv_usec = 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in hub{};
        hub.sin_family = AF_INET;
        hub.sin_port = htons(port);
        inet_pton(AF_INET, "127.0.0.1", &hub.sin_addr);
        if (connect(fd_, reinterpret_cast<const sockaddr*>(&hub), sizeof hub) != 0) return;
        ssl_ = SSL_new(context);
        SSL_set_fd(ssl_, fd_);
        if (SSL_connect(ssl_) != 1) return;
        const std::string upgrade =
            "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
            "Sec-WebSocket-Protocol: hub.bsc.bacnet.org\r\n\r\n";
        if (!write(Octets(upgrade.begin(), upgrade.end()))) return;
        std::string response;
        while (!response.ends_with("\r\n\r\n") && response.size() < 4096) {
            char c = 0;
            if (SSL_read(ssl_, &c, 1) != 1) return;
            response.push_back(c);
        }
        upgraded_ = response.starts_with("HTTP/1.1 101");
    }
    ~RawTlsNode() {
        if (ssl_ != nullptr) SSL_free(ssl_);
        if (fd_ >= 0) close(fd_);
    }
    RawTlsNode(const RawTlsNode&) = delete;
    RawTlsNode& operator=(const RawTlsNode&) = delete;

    bool upgraded() const noexcept { return upgraded_; }

    /// One masked binary message.
    bool send_message(const Octets& payload) {
        Octets frame{0x82};
        if (payload.size() < 126) {
            frame.push_back(static_cast<std::uint8_t>(0x80 | payload.size()));
        } else {
            frame.insert(frame.end(), {0x80 | 126, static_cast<std::uint8_t>(payload.size() >> 8),
                                       static_cast<std::uint8_t>(payload.size())});
        }
        const std::uint8_t mask[4] = {0x11, 0x22, 0x33, 0x44};
        frame.insert(frame.end(), std::begin(mask), std::end(mask));
        for (std::size_t i = 0; i < payload.size(); ++i) frame.push_back(payload[i] ^ mask[i % 4]);
        return write(frame);
    }
    /// The payload of the hub's next message (unmasked, shorter than 126
    /// octets); empty when none comes.
    Octets receive_message() {
        Octets header = read(2);
        if (header.size() != 2 || (header[1] & 0x7F) >= 126) return {};
        return read(header[1] & 0x7F);
    }

private:
    bool write(const Octets& octets) {
        return SSL_write(ssl_, octets.data(), static_cast<int>(octets.size())) == static_cast<int>(octets.size());
    }
    Octets read(std::size_t size) {
        Octets out(size);
        std::size_t got = 0;
        while (got < size) {
            const int n = SSL_read(ssl_, out.data() + got, static_cast<int>(size - got));
            if (n <= 0) return {};
            got += static_cast<std::size_t>(n);
        }
        return out;
    }

    int fd_;
    SSL* ssl_ = nullptr;
    bool upgraded_ = false;
};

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
    explicit PrefixSink(std::string prefix) : prefix_(std::move(prefix)) { test::SinkGate::instance().attach(this); }
    ~PrefixSink() override { test::SinkGate::instance().detach(this); }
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
            hub_.reset();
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
    static void send(const Ws& ws, const Octets& frame) {
        EXPECT_TRUE(test::run([](Ws w, Octets f) -> asio::awaitable<bool> {
            co_return (co_await w->send(f)).has_value();
        }(ws, frame)));
    }
    /// A node dialed and registered under `vmac` with a Device UUID of `uuid` octets.
    Ws registered(const ScVmac& vmac, std::uint8_t uuid) {
        Ws ws = dial();
        if (!ws) return nullptr;
        const Octets accept = exchange(ws, connect_request(vmac, uuid));
        EXPECT_EQ(accept.empty() ? 0 : accept[0], 0x07) << "Connect-Accept";
        return ws;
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
    // A registered node holds its place.
    Ws first = registered(vmac_a, 1);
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

// Too large a message fails the connection, and the TLS close exchange
// that follows is bounded: a peer that never answers it (it sent the
// message and stopped reading) gives its slot back within the bound, not
// when the heartbeat sweep retires it a minute later.
TEST_F(ScHubServer, PeerThatSendsTooLargeAMessageAndGoesSilentGivesItsSlotBackWithinTheBound) {
    ScHubOptions options;
    options.max_connections = 1;
    options.teardown_timeout = 300ms;
    start(options);
    RawTlsNode hostile(hub_->local_addr().port(), node_tls_->native_handle());
    ASSERT_TRUE(hostile.upgraded());
    ASSERT_TRUE(hostile.send_message(connect_request(vmac_a, 1)));
    const Octets accept = hostile.receive_message();
    ASSERT_FALSE(accept.empty());
    EXPECT_EQ(accept[0], 0x07);

    ASSERT_TRUE(hostile.send_message(npdu_to(vmac_b, 1, sc_hub_max_bvlc_length)));
    const auto sent = std::chrono::steady_clock::now();
    bool admitted = false;
    for (int attempt = 0; attempt < 200 && !admitted; ++attempt) {
        admitted = test::run(TlsWebSocket::connect(url(), node_tls_, 3000)).has_value();
        if (!admitted) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(admitted);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 3s);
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

// Many nodes behind one address start together: while the hub has room it
// admits every one of them, however many are in their handshake at once.
TEST_F(ScHubServer, NodesOfOneHostDiallingInBurstsAllRegister) {
    start();
    constexpr int bursts = 8;
    constexpr int burst = 32;
    std::vector<Ws> nodes;
    for (int b = 0; b < bursts; ++b) {
        auto joined = test::run(
            [](std::string to, std::shared_ptr<const TlsClientConfig> tls, int first) -> asio::awaitable<std::vector<Ws>> {
                std::vector<Ws> out(burst);
                std::vector<runtime::TaskHandle> dials;
                for (int i = 0; i < burst; ++i) {
                    dials.push_back(runtime::spawn([](std::string url, std::shared_ptr<const TlsClientConfig> config,
                                                      int n, Ws& slot) -> asio::awaitable<void> {
                        auto ws = co_await TlsWebSocket::connect(url, config, 10'000);
                        if (!ws) co_return;
                        const ScVmac vmac{0x02, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(n >> 8),
                                          static_cast<std::uint8_t>(n)};
                        if (!co_await (*ws)->send(connect_request(vmac, static_cast<std::uint8_t>(n)))) co_return;
                        auto accept = co_await (*ws)->recv();
                        if (accept && !accept->empty() && (*accept)[0] == 0x07) slot = *ws;
                    }(to, tls, first + i, out[i])));
                }
                for (const runtime::TaskHandle& dial : dials) co_await dial.join();
                co_return out;
            }(url(), node_tls_, b * burst + 1),
            30s);
        for (Ws& ws : joined) {
            EXPECT_TRUE(ws) << "a node of burst " << b << " did not register";
            nodes.push_back(std::move(ws));
        }
    }
    EXPECT_EQ(nodes.size(), std::size_t{bursts * burst});
}

// One host's connections that send nothing fill every place, and still a
// node of another host gets in at once: it takes the place of the oldest
// of them, as each of them beyond the cap did.
TEST_F(ScHubServer, SilentSocketsOfOneHostGiveTheirPlacesUpToANodeOfAnother) {
    constexpr int silent_count = 520;
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 4096));
    setrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 2 * silent_count + 256) GTEST_SKIP() << "too few file descriptors for the silent sockets";
    start();
    PrefixSink evicted("Hub: max active connections (512) reached \u2014 closing 127.0.0.2:");
    std::vector<std::unique_ptr<SilentSocket>> silent;
    for (int i = 0; i < silent_count; ++i) {
        silent.push_back(std::make_unique<SilentSocket>("127.0.0.2", hub_->local_addr().port()));
        ASSERT_TRUE(silent.back()->connected());
    }
    EXPECT_TRUE(test::eventually([&] { return evicted.seen() == silent_count - 512; })) << evicted.seen();
    Ws node = registered(vmac_a, 1);
    EXPECT_TRUE(node);
    EXPECT_EQ(evicted.seen(), silent_count - 512 + 1);
}

TEST_F(ScHubServer, BroadcastsOfManyNodesReachEveryOtherNodeInTheirOrder) {
    start();
    constexpr std::uint8_t node_count = 12;
    constexpr std::uint16_t rounds = 20;
    std::vector<Ws> nodes;
    for (std::uint8_t n = 1; n <= node_count; ++n) {
        nodes.push_back(registered(numbered_vmac(n), n));
        ASSERT_TRUE(nodes.back());
    }
    // Every node sends all its broadcasts before any node reads one.
    EXPECT_TRUE(test::run([](std::vector<Ws> all) -> asio::awaitable<bool> {
        bool sent = true;
        for (std::uint16_t round = 0; round < rounds; ++round) {
            for (const Ws& ws : all) sent = (co_await ws->send(npdu_to(sc_broadcast_vmac, round))).has_value() && sent;
        }
        co_return sent;
    }(nodes)));
    for (std::uint8_t n = 1; n <= node_count; ++n) {
        SCOPED_TRACE(int{n});
        // The next message id expected from each sender, by its VMAC's last octet.
        std::map<std::uint8_t, std::uint16_t> next;
        for (int i = 0; i < (node_count - 1) * rounds; ++i) {
            auto frame = receive(nodes[n - 1]);
            ASSERT_TRUE(frame.has_value());
            ASSERT_EQ(frame->size(), 4u + 6 + 6 + 2);
            const std::uint8_t from = (*frame)[9];
            EXPECT_NE(from, n) << "not back to the sender";
            EXPECT_EQ(((*frame)[2] << 8) | (*frame)[3], next[from]++) << "from " << int{from};
        }
    }
}

TEST_F(ScHubServer, StalledTargetIsRetiredWithinItsBoundAndItsSenderGoesOn) {
    const struct {
        const char* name;
        std::size_t max_queued_octets;
        /// With room for everything, the sender is never held up: C has its
        /// frames before B's bound runs out. With the default bound, the
        /// sender waits for room in B's queue (nothing is lost) until B is
        /// retired.
        bool c_first;
    } cases[] = {{"a queue with room for everything", 64u << 20, true},
                 {"the default queue", ScHubOptions{}.max_queued_octets, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (hub_) TearDown();
        ScHubOptions options;
        options.timings.relay_timeout = 2s;
        options.max_queued_octets = c.max_queued_octets;
        start(options);
        Ws a = registered(vmac_a, 1);
        Ws b = registered(vmac_b, 2);  // reads nothing from here on
        Ws to_c = registered(vmac_c, 3);
        ASSERT_TRUE(a && b && to_c);
        test::RecordingSink sink;
        // Far more than the socket buffers toward B hold, with a frame for C
        // after every hundredth of them.
        constexpr int to_b = 3000;
        EXPECT_TRUE(test::run([](Ws sender) -> asio::awaitable<bool> {
            bool sent = true;
            for (int i = 0; i < to_b; ++i) {
                const auto id = static_cast<std::uint16_t>(i);
                sent = (co_await sender->send(npdu_to(vmac_b, id, 1400))).has_value() && sent;
                if (i % 100 == 99) sent = (co_await sender->send(npdu_to(vmac_c, id))).has_value() && sent;
            }
            co_return sent;
        }(a), 20s));
        for (int i = 0; i < to_b / 100; ++i) {
            auto frame = receive(to_c);
            ASSERT_TRUE(frame.has_value());
            EXPECT_EQ(((*frame)[2] << 8) | (*frame)[3], i * 100 + 99);
        }
        const std::string stalled =
            "Hub: unicast relay to [0b, 00, 00, 00, 00, 0b] timed out, retiring the stalled client";
        if (c.c_first) {
            EXPECT_EQ(sink.count(stalled), 0u);
        }
        EXPECT_TRUE(test::eventually([&] { return sink.count(stalled) == 1; }, 10s)) << sink.count(stalled);
        EXPECT_EQ(exchange(a, Octets{0x0A, 0x00, 0x00, 0x33}), (Octets{0x0B, 0x00, 0x00, 0x33}));
    }
}

// A Heartbeat-Request that waits behind a write the target does not take is
// bounded from the sweep that asked for it, not from the start of its own
// write: the node is retired at that bound, long before the write's own.
TEST_F(ScHubServer, HeartbeatRequestBoundIncludesItsWaitBehindOtherFrames) {
    ScHubOptions options;
    options.timings.sweep_interval = 50ms;
    options.timings.heartbeat_idle = 2s;
    options.timings.heartbeat_write_timeout = 500ms;
    options.timings.heartbeat_ack_timeout = 120s;  // A and C do not answer theirs
    options.timings.relay_timeout = 120s;
    options.max_queued_octets = std::size_t{64} << 20;  // the sender is never held up
    start(options);
    Ws a = registered(vmac_a, 1);
    Ws c = registered(vmac_c, 3);
    // B registers and then reads nothing.
    RawTlsNode b(hub_->local_addr().port(), node_tls_->native_handle());
    ASSERT_TRUE(a && c && b.upgraded());
    ASSERT_TRUE(b.send_message(connect_request(vmac_b, 2)));
    ASSERT_EQ(b.receive_message().at(0), 0x07);
    test::RecordingSink sink;
    // B keeps itself from being asked, sending a frame to A now and then,
    // until the hub holds frames for it that its socket cannot take: asked
    // sooner, while the hub could still write to it, it would take the
    // request and leave it unanswered.
    std::atomic<bool> keep_b_busy = true;
    std::thread busy_b([&] {
        for (std::uint16_t i = 0; i < 2000 && keep_b_busy; ++i) {
            if (!b.send_message(npdu_to(vmac_a, i))) return;
            std::this_thread::sleep_for(50ms);
        }
    });
    // Far more than the socket buffers toward B hold, then a frame to C: the
    // hub reads A's frames in order, so once C has it every frame for B is
    // in B's queue.
    constexpr std::uint16_t marker = 0xFFFF;
    EXPECT_TRUE(test::run([](Ws sender) -> asio::awaitable<bool> {
        bool sent = true;
        for (int i = 0; i < 6000; ++i) {
            sent = (co_await sender->send(npdu_to(vmac_b, static_cast<std::uint16_t>(i), 1400))).has_value() && sent;
        }
        co_return (co_await sender->send(npdu_to(vmac_c, marker))).has_value() && sent;
    }(a), 60s));
    bool marked = false;
    for (int frames = 0; frames < 100 && !marked; ++frames) {
        auto frame = receive(c);  // C may be asked for a heartbeat meanwhile
        if (!frame) break;
        marked = frame->size() > 3 && (*frame)[0] == 0x01 && (((*frame)[2] << 8) | (*frame)[3]) == marker;
    }
    keep_b_busy = false;
    busy_b.join();
    ASSERT_TRUE(marked);
    const auto silent = std::chrono::steady_clock::now();
    const auto retired = [&] {
        for (const auto& event : sink.with_message("Hub: retiring heartbeat client")) {
            if (event.field("vmac") == "[11, 0, 0, 0, 0, 11]" && event.field("reason") == "SendFailed") return true;
        }
        return false;
    };
    EXPECT_TRUE(test::eventually(retired, 30s));
    EXPECT_LT(std::chrono::steady_clock::now() - silent, 30s) << "long before the write's own bound of 120 s";
}

}  // namespace
}  // namespace bacnet::sc_hub_server_test
