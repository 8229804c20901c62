/*
 * Checks the BACnet/SC TLS WebSocket transport from three sides: the URL and subprotocol helpers
 * as plain calls, the dialling side against a scripted Beast hub on loopback, and the accepting
 * side against a dialled node or a bare client. Test bodies are coroutines that `run` or
 * `run_void` drives to an end within a limit, while the peer works on the runtime's executor.
 * Results cross between the two through locals of the test, so a test reads them after a join or
 * after a message that the peer sent later. Two tests dial from a driven context instead and turn
 * it by hand on the test thread. A scripted hub waits in its destructor for its script, so the
 * client has to close or drop its connection before the hub goes out of scope.
 */
#include "bacnet/transport/sc_tls.hpp"

#include "bacnet/runtime/doorbell.hpp"
#include "bacnet/runtime/driven_context.hpp"
#include "bacnet/runtime/task.hpp"
#include "bacnet/runtime/timeout.hpp"
#include "sc_tls_test_support.hpp"
#include "transport_test_support.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <gtest/gtest.h>

#include <openssl/x509.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace bacnet::sc_tls_test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using test::run;

// Runs a coroutine without result from the test thread, bounded like `run`.
void run_void(asio::awaitable<void> op, std::chrono::milliseconds limit = 10s) {
    (void)run([](asio::awaitable<void> inner) -> asio::awaitable<bool> {
        // The operation arrives as a parameter, so the coroutine's frame owns it for as long as it
        // runs. The true below is a mere placeholder, which the caller discards.
        co_await std::move(inner);
        co_return true;
    }(std::move(op)), limit);
}

// The peers below are plain Beast over a plain TLS socket: without
// compression, which no side of these tests offers, and without Beast's
// timed TCP stream, whose timer code would be made again for every TLS and
// WebSocket operation above it.
using RawWs = websocket::stream<asio::ssl::stream<tcp::socket>, false>;

// An error of another kind is recorded as a test failure and answered with a static empty value,
// so callers can read `code` without a null check. Otherwise the reference comes out of `error`,
// which must outlive its use.
const Error::Transport& transport_of(const Error& error) {
    static const Error::Transport none{};
    const auto* t = error.as<Error::Transport>();
    EXPECT_NE(t, nullptr) << error.message();
    return t != nullptr ? *t : none;
}

// Rebuilds the whole message text that the transport gives an error, so a test states just the
// kind and the detail. TlsHandshake, for one, yields "... WebSocket tls-handshake failure: " and
// then the detail.
std::string ws_text(ScWebSocketErrorKind kind, const std::string& message) {
    return fmt::format("transport error: BACnet/SC WebSocket {} failure: {}", to_string(kind), message);
}

// ---------------------------------------------------------------------------
// URL helpers

struct UriCase {
    std::string url;
    std::string address;      // expected dial address, empty for a failure
    std::string server_name;  // expected TLS name
    std::string target;
    // Decides how a row is read: empty means that all three helpers succeed and the address, name
    // and target are compared; set means that just the kind and the message are.
    std::optional<ScWebSocketErrorKind> failure;
    std::string message;
};

// Feeds each URL through parsing, dial address and TLS server name in the order a dial needs them,
// and expects the first step that fails to supply the error.
TEST(ScTlsUri, DialAddressServerNameAndFailures) {
    const std::string scheme = "BACnet/SC WebSocket URI must use wss scheme";
    const std::string host = "BACnet/SC WebSocket URI must include a hub host";
    using K = ScWebSocketErrorKind;
    const std::vector<UriCase> cases = {
        {"wss://hub.example:4443/sc?x=1", "hub.example:4443", "hub.example", "/sc?x=1", {}, {}},
        {"wss://hub.example", "hub.example:443", "hub.example", "/", {}, {}},
        {"WsS://Hub.Example:8443", "Hub.Example:8443", "Hub.Example", "/", {}, {}},
        {"wss://[::1]:4443/", "[::1]:4443", "::1", "/", {}, {}},
        {"wss://127.0.0.1:47808", "127.0.0.1:47808", "127.0.0.1", "/", {}, {}},
        {"https://hub.example", "", "", "", K::UnsupportedScheme, scheme},
        {"ws://hub.example", "", "", "", K::UnsupportedScheme, scheme},
        {"hub.example:4443", "", "", "", K::UnsupportedScheme, scheme},
        {"//hub.example/", "", "", "", K::UnsupportedScheme, scheme},
        {"wss://", "", "", "", K::MissingHubHost, host},
        {"wss:///path", "", "", "", K::MissingHubHost, host},
        {"wss://:4443", "", "", "", K::MissingHubHost, host},
        {"wss://hub example", "", "", "", K::InvalidUrl, "Invalid WebSocket URL: invalid character at position 9"},
        {"wss://hub.example:65536", "", "", "", K::InvalidUrl, "Invalid WebSocket URL: invalid port number"},
        {"wss://[::g]:1", "", "", "", K::InvalidUrl, "Invalid WebSocket URL: invalid IPv6 address"},
        {"wss://a..b/", "", "", "", K::InvalidUrl, "Invalid WebSocket TLS server name: invalid dns name: a..b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto uri = parse_wss_uri(c.url);
        // A failure is handed down the chain instead of being tested at each step, so `name` ends
        // up with the first error. It also makes `*uri` on the next line valid, since an address
        // exists only when the URL was parsed.
        Result<std::string> address = uri ? tcp_addr_from_uri(*uri) : fail(uri.error());
        Result<std::string> name = address ? tls_server_name_from_uri(*uri) : fail(address.error());
        if (!c.failure) {
            ASSERT_TRUE(name.has_value()) << name.error().message();
            EXPECT_EQ(*address, c.address);
            EXPECT_EQ(*name, c.server_name);
            // Reading `uri` needs no check of its own here: `name` has a value only if the parse
            // before it succeeded.
            EXPECT_EQ(uri->target, c.target);
            continue;
        }
        ASSERT_FALSE(name.has_value());
        EXPECT_EQ(name.error().message(), ws_text(*c.failure, c.message));
        // The I/O code is derived from the kind with the transport's own mapping, so this checks
        // that error and mapping agree, not which code a kind maps to.
        EXPECT_EQ(transport_of(name.error()).code, std::make_error_code(io_error_kind(*c.failure)));
    }
}

// The check of the hub's answer is strict: the first entry decides, compared with its case and to
// its full length. A right name in second place is refused here, although the accepting side takes
// it there in a client's offer.
TEST(ScTlsUri, HubSubprotocolMustComeFirstAndExactly) {
    const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
        {"hub.bsc.bacnet.org", true},      {"hub.bsc.bacnet.org, x", true}, {std::nullopt, false},
        {"", false},                       {"Hub.bsc.bacnet.org", false},   {"x, hub.bsc.bacnet.org", false},
        {"hub.bsc.bacnet.org2", false},    {"dc.bsc.bacnet.org", false},
    };
    for (const auto& [header, accepted] : cases) {
        SCOPED_TRACE(header.value_or("<absent>"));
        // A null pointer stands for an absent header, which is a different input from the empty
        // string in the table; both must be refused.
        const auto checked = verify_hub_subprotocol(header ? &*header : nullptr);
        EXPECT_EQ(checked.has_value(), accepted);
        if (!checked) {
            EXPECT_EQ(checked.error().message(),
                      ws_text(ScWebSocketErrorKind::HubSubprotocol,
                              "BACnet/SC hub WebSocket subprotocol hub.bsc.bacnet.org was not accepted"));
        }
    }
}

// ---------------------------------------------------------------------------
// A hub made of plain Beast, whose behaviour each test scripts.

struct RawHubOptions {
    // File names within the test PKI. The certificate and the key must belong together, so a case
    // that swaps one swaps both.
    std::string cert = "hub.pem";
    std::string key = "hub.key";
    // The highest TLS version the hub agrees to; lowering it to 1.2 makes a hub that the dialling
    // side must turn down.
    int max_version = TLS1_3_VERSION;
    /// The subprotocol the upgrade answer names; none when empty.
    std::optional<std::string> answer_protocol = std::string(sc_hub_subprotocol);
};

// Serves a single connection: TCP accept, TLS handshake, upgrade, then the test's script. A test
// that dials several times therefore makes a new hub for each dial.
class RawHub {
public:
    using Script = std::function<asio::awaitable<void>(RawWs&)>;

    // The acceptor is bound and listening once it is constructed, so `url` works at once and a
    // dial may come before `serve` has reached its accept. Port 0 lets the system choose a free
    // port.
    RawHub(const test::TestPki& pki, RawHubOptions options, Script script)
        : context_(test::server_context(pki.path(options.cert), pki.path(options.key), options.max_version)),
          acceptor_(runtime::executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        // An exception out of `serve` is dropped on purpose: a client that refuses the handshake
        // makes it throw, and the tests judge the outcome on the client's side. What matters here
        // is that `done_` is set on either way out.
        asio::co_spawn(runtime::executor(), serve(std::move(options), std::move(script)), [this](std::exception_ptr) {
            done_ = true;
        });
    }
    // `serve` uses the members through `this`, so they must not go away before it has finished.
    // The wait is bounded and a script still running then is reported as a failure.
    ~RawHub() {
        std::atomic<bool> closed{false};
        // The close is posted to the acceptor's executor instead of being made on the test thread.
        // It makes a pending accept fail, which ends `serve` when no client ever came.
        asio::post(acceptor_.get_executor(), [&] {
            boost::system::error_code ignored;
            acceptor_.close(ignored);
            closed = true;
        });
        // Both flags are needed: the posted handler refers to the local `closed`, and the
        // coroutine refers to the members.
        EXPECT_TRUE(test::eventually([&] { return closed.load() && done_.load(); }));
    }

    std::string url() const { return fmt::format("wss://127.0.0.1:{}/hub", acceptor_.local_endpoint().port()); }
    std::string offered_protocol() const {
        std::lock_guard lock(mutex_);
        return offered_;
    }

private:
    // The steps follow the layers from the bottom up. The options and the script are taken by
    // value, so the coroutine's frame keeps them, and with them the script's captures, across
    // every suspension.
    asio::awaitable<void> serve(RawHubOptions options, Script script) {
        auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
        RawWs ws(std::move(socket), context_);
        co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
        beast::flat_buffer buffer;
        websocket::request_type request;
        // The upgrade request is read by hand rather than by the WebSocket accept, so that the
        // offered subprotocol can be recorded before the answer goes out.
        co_await beast::http::async_read(ws.next_layer(), buffer, request, asio::use_awaitable);
        {
            // Stored before the upgrade is answered, so a client whose dial has finished finds the
            // value in place. The block ends the lock before the next suspension.
            std::lock_guard lock(mutex_);
            offered_ = std::string(request[beast::http::field::sec_websocket_protocol]);
        }
        // The decorator has to be set before the accept, which applies it to the response it
        // builds. Without an answer the header is left out entirely.
        ws.set_option(websocket::stream_base::decorator([answer = options.answer_protocol](websocket::response_type& r) {
            if (answer) r.set(beast::http::field::sec_websocket_protocol, *answer);
        }));
        co_await ws.async_accept(request, asio::use_awaitable);
        // The stream is a local of this coroutine, so the connection is dropped as soon as the
        // script returns. Scripts that want an orderly end therefore finish with
        // `read_until_closed`.
        co_await script(ws);
    }

    asio::ssl::context context_;
    tcp::acceptor acceptor_;
    // Set on the runtime's side and polled by the destructor on the test thread, hence atomic.
    std::atomic<bool> done_{false};
    mutable std::mutex mutex_;
    std::string offered_;
};

// Keeps a read pending so that Beast handles the client's control frames, among them the close.
// The error that ends the read is the expected outcome, so it is taken as a value instead of an
// exception. A data message would end the wait as well.
asio::awaitable<void> read_until_closed(RawWs& ws) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)n;
    (void)ec;
}

// Takes the octets by value because the write merely refers to them: the frame holds them until
// the write has completed.
asio::awaitable<void> send_binary(RawWs& ws, std::vector<std::uint8_t> octets) {
    ws.binary(true);
    co_await ws.async_write(asio::buffer(octets), asio::use_awaitable);
}

// Takes the URL by value, so a temporary string may be passed: the coroutine starts later than the
// call, and its frame keeps the text until the connect is over.
asio::awaitable<Result<std::shared_ptr<TlsWebSocket>>> dial(std::string url, std::shared_ptr<const TlsClientConfig> config,
                                                           std::uint64_t timeout_ms = 5000) {
    co_return co_await TlsWebSocket::connect(url, std::move(config), timeout_ms);
}

// The context an event loop of the test drives, which the I/O thread never
// carries: the test's waits between its turns leave it to the test.
runtime::DrivenContext& test_loop() {
    // Deliberately not destroyed, so that work still bound to the context at program exit does not
    // outlive it. The event loop tests share this one instance.
    static auto* loop = new runtime::DrivenContext(false);
    return *loop;
}

// Drives `loop` as an event loop does: a turn whenever its descriptor
// wakes, until `done` (and a few turns more, for the clean-up that
// follows) or 5 s.
template <class Done>
bool turn_until(runtime::DrivenContext& loop, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    int after = 0;
    // Counts twenty passes after `done` first holds, not twenty handlers run. The deadline covers
    // these passes too.
    while (after < 20 && std::chrono::steady_clock::now() < deadline) {
        pollfd waited{loop.descriptor(), POLLIN, 0};
        // While the test waits, the poll sleeps for 20 ms at most, so a condition met by another
        // thread is noticed without a wake of the descriptor. Once done, the timeout is 0 and the
        // extra passes cost no waiting.
        if (::poll(&waited, 1, done() ? 0 : 20) == 1) loop.poll();
        if (done()) ++after;
    }
    // Asked again instead of assumed, so running into the deadline reports false unless the
    // condition holds after all.
    return done();
}

// A receive of `ws` under way on the pool, its outcome into `out`.
runtime::TaskHandle receive_into(std::shared_ptr<TlsWebSocket> ws, std::optional<Result<Bytes>>& out) {
    // The task writes through `out`, so that object must outlive it, and the caller joins the task
    // before reading. The socket is passed as a shared pointer of the task's own.
    return runtime::spawn([](std::shared_ptr<TlsWebSocket> s, std::optional<Result<Bytes>>& into)
                              -> asio::awaitable<void> { into.emplace(co_await s->recv()); }(std::move(ws), out));
}

// Gives the dialling tests their certificates and a client configuration built on the test CA.
class ScTlsDial : public ::testing::Test {
protected:
    void SetUp() override {
        pki_ = test::TestPki::get();
        // The skip returns from `SetUp` and keeps the test body from running, so the bodies may
        // use `pki_` and `trusted_` without a null check.
        if (pki_ == nullptr) GTEST_SKIP() << "the openssl command is needed to make the test certificates";
        trusted_ = test::client_config(pki_->path("ca.pem"));
    }
    const test::TestPki* pki_ = nullptr;
    std::shared_ptr<const TlsClientConfig> trusted_;
};

// The hub sends a ping and then messages of 3 octets, 0 octets and the largest size allowed. Three
// receives must return exactly those, so neither a ping counted as a message nor a lost empty
// message goes unnoticed.
TEST_F(ScTlsDial, HubPingsAreSkippedAndMessagesPassWholeBothWays) {
    std::vector<std::uint8_t> got_at_hub;
    RawHub hub(*pki_, {}, [&](RawWs& ws) -> asio::awaitable<void> {
        beast::flat_buffer buffer;
        co_await ws.async_read(buffer, asio::use_awaitable);
        EXPECT_TRUE(ws.got_binary());
        const auto* p = static_cast<const std::uint8_t*>(buffer.cdata().data());
        // Copied out because the buffer dies with the script. The test may read the copy without a
        // lock at the end: it was made before the hub sent the first message that the client waits
        // for.
        got_at_hub.assign(p, p + buffer.size());
        co_await ws.async_ping({}, asio::use_awaitable);
        const std::vector<std::uint8_t> first{0x01, 0x02, 0x03};
        co_await send_binary(ws, first);
        co_await send_binary(ws, std::vector<std::uint8_t>());
        // The largest size a node takes; the "oversize" ending further down sends one octet more
        // and must fail.
        co_await send_binary(ws, std::vector<std::uint8_t>(TlsWebSocket::node_max_message_size, 0xA5));
        co_await read_until_closed(ws);
    });
    run_void([&]() -> asio::awaitable<void> {
        auto ws = co_await dial(hub.url(), trusted_);
        // EXPECT followed by `co_return` is the pattern inside coroutines, since the ASSERT macros
        // contain a plain `return`, which a coroutine may not have.
        EXPECT_TRUE(ws.has_value()) << ws.error().message();
        if (!ws) co_return;
        const std::vector<std::uint8_t> hello{0x0B, 0x00};
        EXPECT_TRUE((co_await (*ws)->send(hello)).has_value());
        auto first = co_await (*ws)->recv();
        EXPECT_EQ(first->to_vector(), (std::vector<std::uint8_t>{0x01, 0x02, 0x03}));
        auto empty = co_await (*ws)->recv();
        EXPECT_TRUE(empty.has_value() && empty->empty());
        auto largest = co_await (*ws)->recv();
        EXPECT_EQ(largest->size(), TlsWebSocket::node_max_message_size);
        co_await (*ws)->close();
    }());
    EXPECT_EQ(hub.offered_protocol(), sc_hub_subprotocol);
    EXPECT_EQ(got_at_hub, (std::vector<std::uint8_t>{0x0B, 0x00}));
}

// The hub stays silent until it has read a message, so the pending receive can finish only if the
// send gets past it. Were the two to exclude each other, the test would hang until the limit of
// `run_void`.
TEST_F(ScTlsDial, SendGoesOutWhileARecvWaits) {
    RawHub hub(*pki_, {}, [&](RawWs& ws) -> asio::awaitable<void> {
        beast::flat_buffer buffer;
        co_await ws.async_read(buffer, asio::use_awaitable);  // echo one message back
        const auto* p = static_cast<const std::uint8_t*>(buffer.cdata().data());
        co_await send_binary(ws, std::vector<std::uint8_t>(p, p + buffer.size()));
        co_await read_until_closed(ws);
    });
    run_void([&]() -> asio::awaitable<void> {
        auto ws = co_await dial(hub.url(), trusted_);
        EXPECT_TRUE(ws.has_value());
        if (!ws) co_return;
        std::shared_ptr<TlsWebSocket> socket = *ws;
        std::optional<Result<Bytes>> received;
        auto reader = receive_into(socket, received);
        asio::steady_timer pause(co_await asio::this_coro::executor, 20ms);
        co_await pause.async_wait(asio::use_awaitable);  // the reader now holds the read half
        const std::vector<std::uint8_t> one(1, 0x42);
        EXPECT_TRUE((co_await socket->send(one)).has_value());
        // The join orders the task's write to `received` before the read that follows.
        co_await reader.join();
        EXPECT_TRUE(received && *received && (*received)->to_vector() == std::vector<std::uint8_t>{0x42});
    }());
}

// The node answers the hub's pings while it writes runs of messages: the
// pongs and the runs share the stream, and every message still arrives
// whole and in order.
TEST_F(ScTlsDial, RunsOfMessagesAndPongsShareTheStream) {
    constexpr int rounds = 40;
    constexpr int per_round = 5;
    std::vector<std::vector<std::uint8_t>> at_hub;
    RawHub hub(*pki_, {}, [&](RawWs& ws) -> asio::awaitable<void> {
        // The pongs to these pings arrive between the messages; Beast consumes them inside the
        // reads, so the loop sees just the five data messages of a round.
        for (int round = 0; round < rounds; ++round) {
            co_await ws.async_ping({}, asio::use_awaitable);
            for (int i = 0; i < per_round; ++i) {
                beast::flat_buffer buffer;
                co_await ws.async_read(buffer, asio::use_awaitable);
                const auto* p = static_cast<const std::uint8_t*>(buffer.cdata().data());
                at_hub.emplace_back(p, p + buffer.size());
            }
        }
        // Sent after message 200 has been read. The client's receive of this octet thus also tells
        // it that `at_hub` is complete and no longer written.
        std::vector<std::uint8_t> done(1, 0xDD);
        co_await send_binary(ws, std::move(done));
        co_await read_until_closed(ws);
    });
    run_void([&]() -> asio::awaitable<void> {
        auto ws = co_await dial(hub.url(), trusted_);
        EXPECT_TRUE(ws.has_value());
        if (!ws) co_return;
        std::shared_ptr<TlsWebSocket> socket = *ws;
        // A receive under way, so that the pings are read and answered.
        std::optional<Result<Bytes>> received;
        auto reader = receive_into(socket, received);
        for (int round = 0; round < rounds; ++round) {
            std::vector<std::vector<std::uint8_t>> run;
            // Message n = round * 5 + i has 3 + i octets of value n: round 1 with i = 2 gives five
            // octets of 7. The highest n is 199, so the value fits an octet without wrapping.
            for (int i = 0; i < per_round; ++i) run.emplace_back(3 + i, static_cast<std::uint8_t>(round * per_round + i));
            // The spans point into the vectors of `run`, which must stay unchanged until
            // `send_all` has completed.
            const std::vector<std::span<const std::uint8_t>> messages(run.begin(), run.end());
            EXPECT_TRUE((co_await socket->send_all(messages)).has_value());
        }
        co_await reader.join();
        EXPECT_TRUE(received && *received && (*received)->to_vector() == std::vector<std::uint8_t>{0xDD});
        co_await socket->close();
    }());
    ASSERT_EQ(at_hub.size(), static_cast<std::size_t>(rounds * per_round));
    for (int n = 0; n < rounds * per_round; ++n) {
        // Recomputes length and value from the place of arrival, n % 5 giving back i, so a
        // swapped, merged or cut message shows up as a mismatch.
        EXPECT_EQ(at_hub[n], std::vector<std::uint8_t>(3 + n % per_round, static_cast<std::uint8_t>(n)));
    }
}

struct HubEnding {
    std::string name;
    // Plays the hub's part after the upgrade; whatever it captures by reference must outlive the
    // hub that runs it.
    std::function<asio::awaitable<void>(RawWs&)> script;
    ScWebSocketErrorKind kind;
    std::string message;  // prefix of the ScConnectError message
};

// The next message taken the polling way, on the connection's own
// executor, woken by the bell the connection rings.
asio::awaitable<Result<Bytes>> poll_next(std::shared_ptr<TlsWebSocket> ws) {
    const runtime::Executor here = co_await asio::this_coro::executor;
    auto bell = std::make_shared<runtime::Doorbell>(here);
    // The bell is tied to the executor this coroutine runs on and must be accepted there, so the
    // caller has to start this on the connection's own executor.
    EXPECT_TRUE(ws->ring_on_arrival(here, bell));
    for (;;) {
        // Polls before the first wait, so a message that came before the bell was hung is not
        // waited for in vain. A ring is taken as a hint only: the loop polls again and may go back
        // to waiting.
        if (std::optional<Result<Bytes>> message = ws->poll_recv()) {
            (void)ws->ring_on_arrival(here, nullptr);
            co_return std::move(*message);
        }
        (void)co_await bell->wait();
    }
}

// Each ending, taken by `recv` and by `poll_recv`.
TEST_F(ScTlsDial, RecvFailuresByWhatTheHubDid) {
    using K = ScWebSocketErrorKind;
    // Written by the "text" script on the runtime's side, read by the test thread.
    std::atomic<int> close_code{0};
    const std::vector<HubEnding> endings = {
        {"text",
         [&](RawWs& ws) -> asio::awaitable<void> {
             ws.text(true);
             co_await ws.async_write(asio::buffer(std::string("hello")), asio::use_awaitable);
             co_await read_until_closed(ws);
             // The reason is known only after the read above has taken the client's close frame,
             // so the order of these two lines matters.
             close_code = static_cast<int>(ws.reason().code);
         },
         K::NonBinaryFrame, "non-binary WebSocket frame received"},
        {"oversize",
         [](RawWs& ws) -> asio::awaitable<void> {
             co_await send_binary(ws, std::vector<std::uint8_t>(TlsWebSocket::node_max_message_size + 1));
             co_await read_until_closed(ws);
         },
         K::Receive, "WebSocket recv error: "},
        {"close",
         [](RawWs& ws) -> asio::awaitable<void> {
             // An orderly end with a close frame, in contrast to the next ending, which has none;
             // the client must tell them apart as Closed and StreamEnded.
             co_await ws.async_close(websocket::close_code::going_away, asio::use_awaitable);
         },
         K::Closed, "WebSocket closed"},
        {"dropped",
         [](RawWs& ws) -> asio::awaitable<void> {
             // Shuts the TCP socket below TLS and WebSocket, so the client gets neither a close
             // frame nor a TLS closing alert.
             beast::get_lowest_layer(ws).shutdown(tcp::socket::shutdown_both);
             co_return;
         },
         K::StreamEnded, "WebSocket stream ended"},
    };
    for (const bool polled : {false, true}) {
        // Reset for each pass, so the code seen by the `recv` pass cannot satisfy the check of the
        // `poll_recv` pass.
        close_code = 0;
        for (const auto& ending : endings) {
            SCOPED_TRACE(fmt::format("{} by {}", ending.name, polled ? "poll_recv" : "recv"));
            RawHub hub(*pki_, {}, ending.script);
            // The client's connection is a local of this coroutine and goes away with it, which
            // lets the hub's script finish before the hub is destroyed at the end of the
            // iteration.
            const auto error = run([&]() -> asio::awaitable<std::optional<Error>> {
                auto ws = co_await dial(hub.url(), trusted_);
                if (!ws) co_return ws.error();
                // (Not a conditional of two co_awaits: g++ 12 mishandles it.)
                Result<Bytes> received = fail(Error::encoding("not received"));
                if (polled) {
                    // Moves to the connection's executor for the polling and brings the result
                    // back here; `poll_next` relies on running there.
                    received = co_await asio::co_spawn(*(*ws)->executor(), poll_next(*ws), asio::use_awaitable);
                } else {
                    received = co_await (*ws)->recv();
                }
                if (received) co_return std::nullopt;
                co_return received.error();
            }());
            ASSERT_TRUE(error.has_value());
            // Compares a prefix because the "oversize" message goes on with the text of the
            // underlying error.
            EXPECT_TRUE(error->message().starts_with(ws_text(ending.kind, ending.message))) << error->message();
            EXPECT_EQ(transport_of(*error).code, std::make_error_code(std::errc::connection_aborted));
        }
        // Valid only after the inner loop: the destructor of the "text" hub has waited for its
        // script, and so for the store. 1003 is the WebSocket status for a kind of data the
        // endpoint does not accept.
        EXPECT_EQ(close_code.load(), 1003);
    }
}

// The hub completes the upgrade in both cases, so the refusal must come from the client's own look
// at the answer. It also has to let go of the connection, or the hub's script would not end.
TEST_F(ScTlsDial, UpgradeWithoutTheHubSubprotocolIsRefused) {
    for (const std::optional<std::string>& answer : {std::optional<std::string>{}, std::optional<std::string>{"other"}}) {
        SCOPED_TRACE(answer.value_or("<none>"));
        RawHub hub(*pki_, {.answer_protocol = answer}, read_until_closed);
        const auto ws = run(dial(hub.url(), trusted_));
        ASSERT_FALSE(ws.has_value());
        EXPECT_EQ(ws.error().message(),
                  ws_text(ScWebSocketErrorKind::HubSubprotocol,
                          "BACnet/SC hub WebSocket subprotocol hub.bsc.bacnet.org was not accepted"));
    }
}

TEST_F(ScTlsDial, TlsHandshakeRefusals) {
    struct Case {
        std::string name;
        RawHubOptions hub;
        std::string host;  // in the URL
        std::string reason;
    };
    // The first two rows present the same certificate and vary the dialled host, because an IP
    // address and a DNS name are matched by different rules and fail with different reasons.
    const std::vector<Case> cases = {
        {"certificate for another name, by IP", {.cert = "elsewhere.pem", .key = "elsewhere.key"}, "127.0.0.1",
         "IP address mismatch"},
        {"certificate for another name, by DNS", {.cert = "elsewhere.pem", .key = "elsewhere.key"}, "localhost",
         "hostname mismatch"},
        {"certificate from an unknown CA", {.cert = "stranger-ca.pem", .key = "stranger-ca.key"}, "127.0.0.1",
         "self-signed certificate"},
        {"TLS 1.2 only", {.max_version = TLS1_2_VERSION}, "127.0.0.1", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // When the client breaks off, the hub's handshake throws and the script is not reached;
        // the hub still counts as done.
        RawHub hub(*pki_, c.hub, read_until_closed);
        const std::string url = hub.url().replace(6, 9, c.host);
        const auto ws = run(dial(url, trusted_));
        ASSERT_FALSE(ws.has_value());
        const std::string address = url.substr(6, url.find('/', 6) - 6);
        const std::string text = ws.error().message();
        EXPECT_TRUE(text.starts_with(ws_text(ScWebSocketErrorKind::TlsHandshake,
                                             fmt::format("WebSocket TLS handshake with {} failed: ", address))))
            << text;
        EXPECT_NE(text.find(c.reason), std::string::npos) << text;
        EXPECT_EQ(transport_of(ws.error()).code, std::make_error_code(std::errc::bad_message));
    }
}

TEST_F(ScTlsDial, DialFailuresNameTheAddressAndKeepTheIoKind) {
    // A port nobody listens on.
    tcp::acceptor probe(runtime::executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // Asked before the close, since a closed acceptor has no endpoint to report. Binding first
    // yields a port that was free a moment ago.
    const auto closed_port = probe.local_endpoint().port();
    probe.close();
    const auto refused = run(dial(fmt::format("wss://127.0.0.1:{}", closed_port), trusted_));
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().message().starts_with(ws_text(
        ScWebSocketErrorKind::TcpDial, fmt::format("WebSocket TCP dial to 127.0.0.1:{} failed: ", closed_port))));
    EXPECT_EQ(transport_of(refused.error()).code, std::make_error_code(std::errc::connection_refused));

    // A host that takes the TCP connection and then says nothing.
    tcp::acceptor silent(runtime::executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // A listening socket is enough: the system completes TCP connections into the backlog without
    // an accept call. The dial thus gets past TCP and stalls in the TLS handshake, the stage the
    // error must name.
    silent.listen();
    const auto started = std::chrono::steady_clock::now();
    const auto stalled =
        run(dial(fmt::format("wss://127.0.0.1:{}", silent.local_endpoint().port()), trusted_, 150), 5s);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(stalled.has_value());
    EXPECT_NE(stalled.error().message().find("tls-handshake failure"), std::string::npos) << stalled.error().message();
    EXPECT_NE(stalled.error().message().find("timed out after 150 ms"), std::string::npos);
    EXPECT_EQ(transport_of(stalled.error()).code, std::make_error_code(std::errc::timed_out));
    // The lower bound leaves 10 ms for differences between clocks and timers. The upper one lies
    // below the 5000 ms default of `dial`, so it shows that the 150 ms were honoured.
    EXPECT_GE(took, 140ms);
    EXPECT_LT(took, 3s);
}

TEST_F(ScTlsDial, RecvGivesWayToACancellingTimeoutAndLosesNothing) {
    // The handshake and the node bound a recv with a timer or race it with
    // other events: a wait given up must leave the stream usable and the
    // message that then comes must reach the next recv.
    RawHub hub(*pki_, {}, [](RawWs& ws) -> asio::awaitable<void> {
        beast::flat_buffer buffer;
        // Holds the answer back until the client's poke arrives, so the client's first receive has
        // nothing to return and must run into its timeout.
        co_await ws.async_read(buffer, asio::use_awaitable);
        co_await send_binary(ws, std::vector<std::uint8_t>(2, 0x22));
        co_await read_until_closed(ws);
    });
    run_void([&]() -> asio::awaitable<void> {
        auto ws = co_await dial(hub.url(), trusted_);
        EXPECT_TRUE(ws.has_value());
        if (!ws) co_return;
        const auto gave_up = co_await runtime::with_timeout((*ws)->recv(), 50ms);
        EXPECT_FALSE(gave_up.has_value());
        const std::vector<std::uint8_t> poke(1, 0x11);
        EXPECT_TRUE((co_await (*ws)->send(poke)).has_value());
        const auto next = co_await (*ws)->recv();
        // Had the abandoned receive damaged the stream or kept a claim on the next message, these
        // two octets would not come out here.
        EXPECT_TRUE(next.has_value() && next->to_vector() == std::vector<std::uint8_t>(2, 0x22));
        co_await (*ws)->close();
    }(), 5s);
}

// Dials from a coroutine on the driven context and checks two things: the connection's executor
// belongs to that context, and the certificate was verified on a thread other than the one driving
// it.
TEST_F(ScTlsDial, AConnectionDialledFromAnEventLoopLivesThereAndShakesHandsOffItsThread) {
    RawHub hub(*pki_, {}, [](RawWs& ws) -> asio::awaitable<void> {
        beast::flat_buffer buffer;
        co_await ws.async_read(buffer, asio::use_awaitable);  // echo one message back
        const auto* p = static_cast<const std::uint8_t*>(buffer.cdata().data());
        co_await send_binary(ws, std::vector<std::uint8_t>(p, p + buffer.size()));
        co_await read_until_closed(ws);
    });
    // The hub's certificate is checked where the handshake's work runs.
    std::atomic<std::thread::id> checked_on{};
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_load_verify_locations(ctx, pki_->path("ca.pem").c_str(), nullptr);
    // This callback replaces OpenSSL's whole verification step, so it has to call
    // `X509_verify_cert` itself; returning a plain 1 would accept any chain. The pointer passed
    // last comes back as `seen`.
    SSL_CTX_set_cert_verify_callback(
        ctx,
        [](X509_STORE_CTX* store, void* seen) {
            static_cast<std::atomic<std::thread::id>*>(seen)->store(std::this_thread::get_id());
            return X509_verify_cert(store);
        },
        &checked_on);
    const auto config = TlsClientConfig::adopt(ctx);

    // This thread's loop: the test polls its context as an event loop would.
    runtime::DrivenContext& loop = test_loop();
    // Plain variables suffice for these: the coroutine that writes them runs on the loop, which
    // this same thread turns. The thread id above is atomic because it is written from elsewhere.
    bool done = false;
    bool lives_on_loop = false;
    std::vector<std::uint8_t> echoed;
    // The coroutine reaches its captures through the lambda object, which therefore has a name and
    // lives until the test ends.
    const auto client = [&]() -> asio::awaitable<void> {
        auto ws = co_await dial(hub.url(), config);
        EXPECT_TRUE(ws.has_value()) << ws.error().message();
        if (ws) {
            const std::optional<runtime::Executor> home = (*ws)->executor();
            lives_on_loop = home && runtime::driven_context_of(*home) == &loop;
            const std::vector<std::uint8_t> hello{0x0B, 0x01};
            EXPECT_TRUE((co_await (*ws)->send(hello)).has_value());
            auto back = co_await (*ws)->recv();
            if (back) echoed = back->to_vector();
            co_await (*ws)->close();
        }
        // Set after the block that held the connection, so the further turns of `turn_until` can
        // run what its release left behind.
        done = true;
    };
    runtime::spawn_on(loop.executor(), client());
    EXPECT_TRUE(turn_until(loop, [&] { return done; }));
    EXPECT_TRUE(lives_on_loop);
    EXPECT_EQ(echoed, (std::vector<std::uint8_t>{0x0B, 0x01}));
    // A default id would mean that the callback did not run at all, in which case the comparison
    // below would hold without proving anything.
    EXPECT_NE(checked_on.load(), std::thread::id{});
    EXPECT_NE(checked_on.load(), std::this_thread::get_id());
}

// On an event loop, the first message a turn sends goes out at once and
// the rest of the turn's gather behind it: they leave when the writer is
// free again, or when the loop comes round, which the descriptor wakes it
// for; whole and in order, and a send that waits for its write among them
// returns then.
TEST_F(ScTlsDial, MessagesSentOnAnEventLoopLeaveInOrderWithTheLoopsOwnWakes) {
    constexpr std::uint8_t count = 12;
    std::vector<std::vector<std::uint8_t>> at_hub;
    // Lets the test thread watch progress while the hub is still reading. `at_hub` has no such
    // protection and is looked at only after the hub's final message has come.
    std::atomic<std::size_t> arrived{0};
    RawHub hub(*pki_, {}, [&](RawWs& ws) -> asio::awaitable<void> {
        for (std::uint8_t i = 0; i < count; ++i) {
            beast::flat_buffer buffer;
            co_await ws.async_read(buffer, asio::use_awaitable);
            const auto* p = static_cast<const std::uint8_t*>(buffer.cdata().data());
            at_hub.emplace_back(p, p + buffer.size());
            ++arrived;
        }
        std::vector<std::uint8_t> done(1, 0xDD);
        co_await send_binary(ws, std::move(done));
        co_await read_until_closed(ws);
    });
    runtime::DrivenContext& loop = test_loop();
    // Kept outside the coroutine that opens it, since the later calls of the test share it.
    std::shared_ptr<TlsWebSocket> ws;
    const auto open = [&]() -> asio::awaitable<void> {
        auto dialled = co_await dial(hub.url(), trusted_);
        EXPECT_TRUE(dialled.has_value()) << dialled.error().message();
        if (dialled) ws = *dialled;
    };
    runtime::spawn_on(loop.executor(), open());
    ASSERT_TRUE(turn_until(loop, [&] { return ws != nullptr; }));

    // Calls of one turn, each driving the context before it returns, as
    // the module's calls do: eleven sent behind, then one that waits.
    bool waited_send_returned = false;
    // Message i has i + 1 octets of value i, so length and content both give away its place: i = 3
    // is four octets of 3.
    const auto behind = [&](std::uint8_t i) -> asio::awaitable<void> {
        const std::vector<std::uint8_t> octets(i + 1, i);
        EXPECT_TRUE((co_await ws->send_behind(octets)).has_value());
    };
    // Continues the series as its last member: twelve octets of 11, the same rule with i = 11. The
    // hub's check at the end needs no special case for it.
    const auto waiting = [&]() -> asio::awaitable<void> {
        const std::vector<std::uint8_t> octets(count, count - 1);
        EXPECT_TRUE((co_await ws->send(octets)).has_value());
        waited_send_returned = true;
    };
    std::optional<Result<Bytes>> answer;
    const auto receive = [&]() -> asio::awaitable<void> { answer = co_await ws->recv(); };
    const auto call = [&](asio::awaitable<void> body) {
        // The body is moved from inside the call, which refers to it; this works because the call
        // runs the function before it returns.
        loop.call([&] { runtime::spawn_on(loop.executor(), std::move(body)); });
    };
    // The receive is started first, so it is already waiting for the hub's answer while the sends
    // queue up.
    call(receive());
    // Runs i from 0 to 10, which makes eleven messages; the waiting send supplies the twelfth that
    // the hub counts to.
    for (std::uint8_t i = 0; i + 1 < count; ++i) call(behind(i));
    call(waiting());
    // Its message is still gathered behind the earlier ones, and nothing has turned the loop
    // since, so the send cannot have returned yet.
    EXPECT_FALSE(waited_send_returned);
    // The first left within its call.
    EXPECT_TRUE(test::eventually([&] { return arrived.load() >= 1; }));
    // From here on the loop is turned again, which the remaining messages need. The answer arrives
    // only after the hub has read all twelve.
    EXPECT_TRUE(turn_until(loop, [&] { return waited_send_returned && answer.has_value(); }));
    ASSERT_TRUE(answer && *answer);
    EXPECT_EQ((*answer)->to_vector(), std::vector<std::uint8_t>{0xDD});
    ASSERT_EQ(at_hub.size(), count);
    for (std::uint8_t i = 0; i < count; ++i) EXPECT_EQ(at_hub[i], std::vector<std::uint8_t>(i + 1, i));

    bool closed = false;
    const auto close = [&]() -> asio::awaitable<void> {
        co_await ws->close();
        // The test's reference is given up on the loop itself, after the close, so a last release
        // would happen where the connection lives.
        ws.reset();
        closed = true;
    };
    runtime::spawn_on(loop.executor(), close());
    EXPECT_TRUE(turn_until(loop, [&] { return closed; }));
}

// ---------------------------------------------------------------------------
// The hub's side

class ScTlsAccept : public ScTlsDial {
protected:
    struct Accepted {
        // Starts out as a failure, so a test whose accept task broke off early reads an error
        // instead of a connection.
        std::expected<std::shared_ptr<TlsWebSocket>, ScAcceptError> outcome =
            std::unexpected(ScAcceptError{ScAcceptFailure::TlsHandshake, "not run"});
    };

    // Accepts one connection with the accept side; the result lands in `out`.
    runtime::TaskHandle accept_one(tcp::acceptor& acceptor, std::shared_ptr<const TlsServerConfig> config,
                                   Accepted& out, ScAcceptSettings settings = {}) {
        // The acceptor and `out` are taken by reference and must outlive the task; the
        // configuration and the settings travel by value. Callers join the task before they look
        // at the outcome.
        return runtime::spawn([](tcp::acceptor& a, std::shared_ptr<const TlsServerConfig> c, Accepted& o,
                                 ScAcceptSettings s) -> asio::awaitable<void> {
            auto socket = co_await a.async_accept(asio::use_awaitable);
            o.outcome = co_await TlsWebSocket::accept(std::move(socket), std::move(c), s);
        }(acceptor, std::move(config), out, settings));
    }

    // A node dialled to an accept side that takes messages of 5705 octets
    // at most: {node, hub}, both null when either failed.
    std::pair<std::shared_ptr<TlsWebSocket>, std::shared_ptr<TlsWebSocket>> connected_pair() {
        tcp::acceptor acceptor(runtime::executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        Accepted accepted;
        // The accept is started before the dial because the handshake needs both ends at work:
        // `run` below blocks this thread until the node's side is through.
        auto task = accept_one(acceptor, hub_config(), accepted, {.max_message_size = 5705});
        // Dials by name, whereas `RawHub` is dialled by IP address, so the hub certificate has to
        // be valid for both "localhost" and 127.0.0.1.
        auto node = run(dial(fmt::format("wss://localhost:{}", acceptor.local_endpoint().port()), trusted_));
        EXPECT_TRUE(node.has_value()) << node.error().message();
        // The dial can return before the accept task has stored its result, so the outcome is read
        // after the join.
        task.join_blocking();
        EXPECT_TRUE(accepted.outcome.has_value()) << accepted.outcome.error().message;
        if (!node || !accepted.outcome) return {};
        return {*node, *accepted.outcome};
    }

    std::shared_ptr<const TlsServerConfig> hub_config() const {
        return TlsServerConfig::adopt(test::server_context(pki_->path("hub.pem"), pki_->path("hub.key")));
    }
};

// One message each way, then one that breaks the hub's limit, over a pair in which both ends are
// the transport under test.
TEST_F(ScTlsAccept, NodeAndHubSidesTalk) {
    auto [node, hub] = connected_pair();
    ASSERT_TRUE(node && hub);
    EXPECT_NE(hub->remote_endpoint().find("127.0.0.1"), std::string::npos);

    run_void([&]() -> asio::awaitable<void> {
        const std::vector<std::uint8_t> up{1, 2};
        EXPECT_TRUE((co_await node->send(up)).has_value());
        auto at_hub = co_await hub->recv();
        EXPECT_EQ(at_hub->to_vector(), (std::vector<std::uint8_t>{1, 2}));
        const std::vector<std::uint8_t> down(1, 3);
        EXPECT_TRUE((co_await hub->send(down)).has_value());
        auto at_node = co_await node->recv();
        EXPECT_EQ(at_node->to_vector(), (std::vector<std::uint8_t>{3}));
        // The hub's own limit: a node message above 5705 octets ends the
        // connection. The node reads on, as a node does, and so takes part
        // in the closing the hub starts.
        auto node_reader = runtime::spawn([](std::shared_ptr<TlsWebSocket> ws) -> asio::awaitable<void> {
            EXPECT_FALSE((co_await ws->recv()).has_value());
        }(node));
        // One octet above the limit. The send itself succeeds, since it only reports the write;
        // the refusal shows at the hub's receive and in the node's reader, which must both fail.
        EXPECT_TRUE((co_await node->send(std::vector<std::uint8_t>(5706))).has_value());
        auto too_big = co_await hub->recv();
        EXPECT_FALSE(too_big.has_value());
        co_await node_reader.join();
    }());
}

// Sender, sequence number, then a length and filling of its own.
std::vector<std::uint8_t> numbered_message(int sender, int seq) {
    // Lengths run from 3, the room the header needs, to at most 1502, well below the hub's limit
    // of 5705. Sender 2 with seq 41 gives 3 + 1517 % 1500 = 20 octets, filled with 453 mod 256 =
    // 197.
    std::vector<std::uint8_t> m(3 + static_cast<std::size_t>((seq * 37) % 1500),
                                static_cast<std::uint8_t>(seq * 11 + sender));
    m[0] = static_cast<std::uint8_t>(sender);
    // The number takes two octets, high one first, because a sender counts up to 299: that becomes
    // 0x01, 0x2B.
    m[1] = static_cast<std::uint8_t>(seq >> 8);
    m[2] = static_cast<std::uint8_t>(seq);
    return m;
}

// Messages that wait while another is written go out together, and so do
// the messages of one `send_all` and those sent behind one another; whatever
// the batching and the reading ahead do, every message arrives whole, once,
// and each sender's in the order it sent them.
TEST_F(ScTlsAccept, MessagesFromManySendersAtOnceArriveWholeAndInEachSendersOrder) {
    auto [node, hub] = connected_pair();
    ASSERT_TRUE(node && hub);

    // Static because the lambdas below capture nothing, and `std::min` takes `per_sender` by
    // reference, which would otherwise need a capture.
    static constexpr int senders = 4;
    static constexpr int per_sender = 300;
    // Both ways at once: the node's senders from tasks of their own, the
    // hub's side from two, one of them in runs of 1 to 7 messages, the other
    // waiting for every third write only.
    std::vector<runtime::TaskHandle> sending;
    for (int k = 0; k < senders; ++k) {
        sending.push_back(runtime::spawn([](std::shared_ptr<TlsWebSocket> ws, int k) -> asio::awaitable<void> {
            for (int i = 0; i < per_sender; ++i) EXPECT_TRUE((co_await ws->send(numbered_message(k, i))).has_value());
        }(node, k)));
    }
    sending.push_back(runtime::spawn([](std::shared_ptr<TlsWebSocket> ws) -> asio::awaitable<void> {
        for (int i = 0; i < per_sender; ++i) {
            const std::vector<std::uint8_t> message = numbered_message(8, i);
            Result<void> sent;
            if (i % 3 == 0) {
                sent = co_await ws->send(message);
            } else {
                sent = co_await ws->send_behind(message);
            }
            EXPECT_TRUE(sent.has_value());
        }
    }(hub)));
    sending.push_back(runtime::spawn([](std::shared_ptr<TlsWebSocket> ws) -> asio::awaitable<void> {
        // The step uses the old `run` before it is renewed, so runs start at 0, 1, 3, 6 and so on,
        // their lengths going 1 to 7 and then back to 1. The last run starts at 295 with length 6
        // and is cut to five messages by the `std::min`.
        for (int i = 0, run = 1; i < per_sender; i += run, run = run % 7 + 1) {
            std::vector<std::vector<std::uint8_t>> owned;
            for (int j = i; j < std::min(per_sender, i + run); ++j) owned.push_back(numbered_message(9, j));
            const std::vector<std::span<const std::uint8_t>> messages(owned.begin(), owned.end());
            EXPECT_TRUE((co_await ws->send_all(messages)).has_value());
        }
    }(hub)));

    // Expects sender ids from `first` up to `first + count - 1`, and `per_sender` messages from
    // each. Messages of different senders may mix freely; only the order within a sender is fixed.
    const auto in_order = [](std::shared_ptr<TlsWebSocket> ws, int first, int count) -> asio::awaitable<bool> {
        std::vector<int> next(count, 0);
        for (int n = 0; n < count * per_sender; ++n) {
            auto got = co_await ws->recv();
            // The range check comes before the id is used as an index into `next`.
            if (!got || got->size() < 3 || (*got)[0] < first || (*got)[0] >= first + count) co_return false;
            const int k = (*got)[0];
            const int seq = ((*got)[1] << 8) | (*got)[2];
            EXPECT_EQ(seq, next[k - first]) << "sender " << k;
            EXPECT_EQ(got->to_vector(), numbered_message(k, seq));
            // Continues from the number received, not from the one expected, so a single lost
            // message is reported once instead of for the rest of the run.
            next[k - first] = seq + 1;
        }
        co_return true;
    };
    EXPECT_TRUE(run(in_order(hub, 0, senders), 20s));
    // Sender ids 8 and 9 are the hub's two tasks. Their messages are first taken here, after the
    // other direction has been read to its end.
    EXPECT_TRUE(run(in_order(node, 8, 2), 20s));
    for (const auto& sender : sending) sender.join_blocking();
}

// Sent behind, a message does not wait for its write; once such a write has
// failed, the sends after it fail.
TEST_F(ScTlsAccept, AFailedWriteBehindShowsInTheSendsAfterIt) {
    auto [node, hub] = connected_pair();
    ASSERT_TRUE(node && hub);
    const std::vector<std::uint8_t> message(1000, 7);
    EXPECT_TRUE(run(node->send_behind(message)).has_value());
    // Shows that a message sent behind does arrive while the connection is up, before the peer is
    // taken away.
    EXPECT_TRUE(run(hub->recv()).has_value());
    hub.reset();  // its socket closes
    // Repeated because a message sent behind reports success before its write is made: the first
    // sends after the peer has gone may still pass, until a write has failed.
    EXPECT_TRUE(test::eventually([&] { return !run(node->send_behind(message)).has_value(); }))
        << "a write behind fails on the closed connection";
    EXPECT_FALSE(run(node->send(message)).has_value());
    // The same failure where the connection takes the message at once, on
    // its own executor.
    const auto at_once = [&]() -> asio::awaitable<std::optional<Result<void>>> {
        co_return node->try_send_behind(co_await asio::this_coro::executor, message);
    };
    // Run on the connection's own executor, which the at-once path is given as the caller's. The
    // outer optional tells whether the message was dealt with at once, the inner result how; here
    // the answer must be given, and be a failure.
    const std::optional<Result<void>> queued = run(asio::co_spawn(*node->executor(), at_once(), asio::use_awaitable));
    ASSERT_TRUE(queued.has_value());
    EXPECT_FALSE(queued->has_value());
}

// Receives that wait together each get a message of their own, whichever
// executor they wait from: none is lost, none handed out twice.
TEST_F(ScTlsAccept, ReceivesWaitingTogetherEachGetAMessageOfTheirOwn) {
    auto [node, hub] = connected_pair();
    ASSERT_TRUE(node && hub);
    constexpr std::uint8_t receivers = 3;
    // Sized in advance, so the references handed to the tasks stay valid; growing the vector while
    // they run would break them.
    std::vector<std::optional<Result<Bytes>>> got(receivers);
    std::vector<runtime::TaskHandle> waiting;
    for (std::uint8_t k = 0; k < receivers; ++k) {
        auto body = [](std::shared_ptr<TlsWebSocket> ws, std::optional<Result<Bytes>>& out) -> asio::awaitable<void> {
            out.emplace(co_await ws->recv());
        }(node, got[k]);
        // One on the connection's own strand, the others on the pool.
        waiting.push_back(k == 0 ? runtime::spawn_on(*node->executor(), std::move(body))
                                 : runtime::spawn(std::move(body)));
    }
    run_void([&]() -> asio::awaitable<void> {
        for (std::uint8_t k = 0; k < receivers; ++k) {
            EXPECT_TRUE((co_await hub->send(std::vector<std::uint8_t>(1, k))).has_value());
        }
    }());
    for (std::uint8_t k = 0; k < receivers; ++k) {
        // Waits for a receiver with a bound first. The abort after it keeps one that got nothing
        // from blocking the join and with it the whole test.
        EXPECT_TRUE(test::eventually([&] { return waiting[k].finished(); })) << "receiver " << int(k);
        waiting[k].abort();
        waiting[k].join_blocking();
    }
    std::vector<std::uint8_t> seen;
    for (const auto& one : got) {
        if (one && *one && (*one)->size() == 1) seen.push_back((**one)[0]);
    }
    // Which receiver gets which message is left open, so the values are compared sorted. A lost
    // message leaves a gap in the list, one handed out twice appears twice.
    std::ranges::sort(seen);
    EXPECT_EQ(seen, (std::vector<std::uint8_t>{0, 1, 2}));
}

TEST_F(ScTlsAccept, UpgradeWithoutTheSubprotocolIsAnswered400WithTheReason) {
    // Written by hand, so that the offer's octets reach the hub as they are.
    const auto answer_to = [&](std::optional<std::string> offer) {
        tcp::acceptor acceptor(runtime::executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        Accepted accepted;
        auto task = accept_one(acceptor, hub_config(), accepted);
        asio::ssl::context ctx(asio::ssl::context::tls_client);
        // This client is after the HTTP answer alone, so it does not check the hub's certificate.
        ctx.set_verify_mode(asio::ssl::verify_none);
        auto response = run([&]() -> asio::awaitable<beast::http::response<beast::http::string_body>> {
            asio::ssl::stream<tcp::socket> tls(co_await asio::this_coro::executor, ctx);
            co_await beast::get_lowest_layer(tls).async_connect(acceptor.local_endpoint(), asio::use_awaitable);
            co_await tls.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
            std::string request =
                "GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
            // An absent offer leaves the header out instead of sending it empty.
            if (offer) request += "Sec-WebSocket-Protocol: " + *offer + "\r\n";
            request += "\r\n";
            co_await asio::async_write(tls, asio::buffer(request), asio::use_awaitable);
            beast::flat_buffer buffer;
            beast::http::response<beast::http::string_body> answer;
            auto [ec, n] = co_await beast::http::async_read(tls, buffer, answer, asio::as_tuple(asio::use_awaitable));
            (void)n;
            EXPECT_FALSE(ec) << ec.message();
            co_return answer;
        }());
        task.join_blocking();
        // Gives back both views of one attempt: what the client was told, and whether the accept
        // produced a connection.
        return std::pair{std::move(response), accepted.outcome.has_value()};
    };
    // In the last entry the right name follows an entry with an octet outside ASCII, and the offer
    // as a whole is refused. The third shows that case counts here too.
    const std::vector<std::optional<std::string>> refused = {
        std::nullopt, "other", "Hub.bsc.bacnet.org", std::string("x\x80y, hub.bsc.bacnet.org")};
    for (const auto& offer : refused) {
        SCOPED_TRACE(offer.value_or("<none>"));
        const auto [response, accepted] = answer_to(offer);
        EXPECT_FALSE(accepted);
        EXPECT_EQ(response.result_int(), 400U);
        EXPECT_EQ(response.body(), "BACnet/SC hub requires WebSocket subprotocol hub.bsc.bacnet.org");
    }
    // The name may stand anywhere in the offer, with a tab or spaces around it. The answer then
    // names the hub subprotocol by itself, not the list.
    const auto [response, accepted] = answer_to("other,\thub.bsc.bacnet.org ");
    EXPECT_TRUE(accepted);
    EXPECT_EQ(response.result_int(), 101U);
    EXPECT_EQ(response[beast::http::field::sec_websocket_protocol], sc_hub_subprotocol);
}

TEST_F(ScTlsAccept, TheHubClosesWithoutAStatusCode) {
    tcp::acceptor acceptor(runtime::executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    Accepted accepted;
    auto task = accept_one(acceptor, hub_config(), accepted);
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.set_verify_mode(asio::ssl::verify_none);
    run_void([&]() -> asio::awaitable<void> {
        RawWs ws(co_await asio::this_coro::executor, ctx);
        co_await beast::get_lowest_layer(ws).async_connect(acceptor.local_endpoint(), asio::use_awaitable);
        co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
        ws.set_option(websocket::stream_base::decorator([](websocket::request_type& r) {
            r.set(beast::http::field::sec_websocket_protocol, sc_hub_subprotocol);
        }));
        co_await ws.async_handshake("localhost", "/", asio::use_awaitable);
        // `accepted` is written by the accept task, which may still be finishing when the client's
        // handshake returns.
        co_await task.join();
        EXPECT_TRUE(accepted.outcome.has_value());
        if (!accepted.outcome) co_return;
        // Started as a task of its own because a close can wait for the peer's reply, and that
        // reply comes from the read below. Awaiting it here would keep the read from starting.
        auto closing = runtime::spawn((*accepted.outcome)->close());
        beast::flat_buffer buffer;
        auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        (void)n;
        // This error means that a close frame was received; a connection merely dropped would give
        // another one. The code `none` on the next line then stands for a frame without a status.
        EXPECT_EQ(ec, websocket::error::closed);
        EXPECT_EQ(ws.reason().code, websocket::close_code::none);
        co_await closing.join();
    }());
}

TEST_F(ScTlsAccept, SilentClientTimesOutTheTlsHandshake) {
    tcp::acceptor acceptor(runtime::executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    Accepted accepted;
    // Shortens the handshake limit alone, so the test ends quickly and the failure can be put down
    // to this one timer.
    auto task = accept_one(acceptor, hub_config(), accepted, {.tls_handshake_timeout = 100ms});
    tcp::socket silent(runtime::executor());
    // The TCP connection is completed and then left without a single octet, while the socket stays
    // open; a closed one would end the handshake with an error instead of the timeout.
    silent.connect(acceptor.local_endpoint());
    EXPECT_TRUE(test::eventually([&] { return task.finished(); }, 3s));
    task.join_blocking();
    ASSERT_FALSE(accepted.outcome.has_value());
    // The timeout has a failure value of its own, distinct from the TlsHandshake value that
    // `Accepted` starts with, so this also proves that the accept ran.
    EXPECT_EQ(accepted.outcome.error().failure, ScAcceptFailure::TlsHandshakeTimeout);
}

}  // namespace
}  // namespace bacnet::sc_tls_test
