// The TLS WebSocket of BACnet/SC, node side and hub side. The only
// translation unit that pulls in Boost.Beast and asio::ssl.
//
// Every stream operation runs on the connection's strand, and so does the
// state around the stream (the messages read ahead, the sends waiting): a
// caller on another executor has `send` and `recv` run in a coroutine
// spawned on the strand, so that a read and a write in flight together never
// touch the stream from two threads at once.
#include "bacnet/transport/sc_tls.hpp"

#include "bacnet/log.hpp"
#include "bacnet/runtime/deadline.hpp"
#include "bacnet/runtime/oneshot.hpp"
#include "bacnet/runtime/runtime.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

namespace bacnet {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

using SslStream = asio::ssl::stream<beast::tcp_stream>;

// The TLS stream under the WebSocket.
//
// While it holds, what the WebSocket writes is kept back, and the next write
// that does not hold sends it all together with its own octets: several
// messages leave in one TLS record and one system call. Every write comes
// from the WebSocket, which writes one thing at a time, so a held write and
// the write that sends it never overlap.
//
// Its teardown (the TLS close exchange after a failure or a Close) is
// bounded: a peer that never answers it has its socket closed when the bound
// runs out.
class TlsLayer {
public:
    using next_layer_type = SslStream;
    using executor_type = SslStream::executor_type;

    TlsLayer(beast::tcp_stream tcp, SSL* ssl) : tls_(std::move(tcp), ssl) {}

    executor_type get_executor() noexcept { return tls_.get_executor(); }
    SslStream& next_layer() noexcept { return tls_; }
    const SslStream& next_layer() const noexcept { return tls_; }

    void hold(bool on) noexcept { holding_ = on; }
    void drop_held() noexcept { held_.clear(); }
    void set_teardown_limit(std::chrono::milliseconds limit) noexcept { teardown_limit_ = limit; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return tls_.async_read_some(buffers, std::forward<Token>(token));
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return asio::async_compose<Token, void(error_code, std::size_t)>(WriteOp<Buffers>{this, buffers}, token,
                                                                          tls_);
    }

    // The TLS close exchange and the TCP close after it, at most the
    // teardown limit. Octets still held (a Close the WebSocket wrote while
    // a run of messages was being held) go out first.
    template <class Handler>
    void async_teardown(beast::role_type role, Handler&& handler) {
        auto watch = std::make_shared<TeardownWatch>(tls_.get_executor());
        watch->timer.expires_after(teardown_limit_);
        watch->timer.async_wait([this, watch](const error_code& ec) {
            // Only while the exchange is under way, which keeps the stream alive.
            if (ec || watch->ended) return;
            watch->expired = true;
            beast::get_lowest_layer(tls_).close();
        });
        const auto ex = asio::get_associated_executor(handler, tls_.get_executor());
        auto finish = asio::bind_executor(ex, [watch, handler = std::forward<Handler>(handler)](error_code ec) mutable {
            watch->ended = true;
            watch->timer.cancel();
            // Cut short: the closed socket ends the connection as the
            // exchange would have, and the reason for closing stands.
            if (watch->expired) ec = {};
            std::move(handler)(ec);
        });
        if (held_.empty()) {
            beast::async_teardown(role, tls_, std::move(finish));
            return;
        }
        auto pending = std::make_shared<std::vector<std::uint8_t>>(std::move(held_));
        held_.clear();
        asio::async_write(tls_, asio::buffer(*pending),
                          asio::bind_executor(ex, [this, role, pending, finish = std::move(finish)](
                                                      error_code, std::size_t) mutable {
                              beast::async_teardown(role, tls_, std::move(finish));
                          }));
    }

private:
    struct TeardownWatch {
        explicit TeardownWatch(const executor_type& ex) : timer(ex) {}
        asio::steady_timer timer;
        bool ended = false;
        bool expired = false;
    };

    template <class Buffers>
    struct WriteOp {
        TlsLayer* layer;
        Buffers buffers;
        int step = 0;

        template <class Self>
        void operator()(Self& self, error_code ec = {}, std::size_t written = 0) {
            switch (step) {
                case 0: {
                    if (!layer->holding_ && layer->held_.empty()) {
                        step = 1;
                        layer->tls_.async_write_some(buffers, std::move(self));
                        return;
                    }
                    const std::size_t size = asio::buffer_size(buffers);
                    const std::size_t before = layer->held_.size();
                    layer->held_.resize(before + size);
                    asio::buffer_copy(asio::buffer(layer->held_.data() + before, size), buffers);
                    if (layer->holding_) {
                        step = 1;
                        asio::post(asio::append(std::move(self), error_code{}, size));
                        return;
                    }
                    step = 2;
                    asio::async_write(layer->tls_, asio::buffer(layer->held_), std::move(self));
                    return;
                }
                case 1:
                    self.complete(ec, written);
                    return;
                default:
                    // The held octets and these went out together.
                    written = ec ? 0 : asio::buffer_size(buffers);
                    layer->held_.clear();
                    self.complete(ec, written);
                    return;
            }
        }
    };

    SslStream tls_;
    bool holding_ = false;
    std::vector<std::uint8_t> held_;
    std::chrono::milliseconds teardown_limit_{TlsWebSocket::default_teardown_limit_ms};
};

// Found by the WebSocket for its own stream type.
template <class Handler>
void async_teardown(beast::role_type role, TlsLayer& layer, Handler&& handler) {
    layer.async_teardown(role, std::forward<Handler>(handler));
}

using WsStream = websocket::stream<TlsLayer>;

Error websocket_error(ScWebSocketErrorKind kind, std::string message) {
    return into_bacnet_error(ScConnectError::websocket(kind, std::move(message)));
}

Error websocket_error(ScWebSocketErrorKind kind, std::string message, std::error_code io_kind) {
    return into_bacnet_error_with_io_kind(ScConnectError::websocket(kind, std::move(message)), io_kind);
}

bool is_timeout(const error_code& ec) { return ec == beast::error::timeout; }

// An operating-system error as the portable condition callers compare with
// (std::errc), other categories (the resolver's) as they are.
std::error_code io_kind_of(const error_code& ec) {
    if (ec.category() == boost::system::system_category()) return {ec.value(), std::generic_category()};
    return ec;
}

std::string timed_out_text(std::uint64_t ms) { return fmt::format("timed out after {} ms", ms); }

// The TLS library's reason, with the certificate check's verdict when that
// is what failed (a name mismatch, an unknown issuer ...).
std::string tls_error_text(const error_code& ec, SSL* ssl) {
    std::string text = ec.message();
    if (ssl != nullptr) {
        const long verdict = SSL_get_verify_result(ssl);
        if (verdict != X509_V_OK) text += fmt::format(": {}", X509_verify_cert_error_string(verdict));
    }
    return text;
}

bool is_scheme_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

bool is_reg_name_char(char c) {
    // Unreserved, percent-encoded and sub-delimiters, as a URI host allows.
    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           std::string_view("-._~%!$&'()*+,;=").find(c) != std::string_view::npos;
}

bool is_uri_char(char c) { return c > 0x20 && c < 0x7F && c != '"' && c != '<' && c != '>' && c != '\\'; }

std::optional<std::string_view> uri_scheme(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const std::string_view scheme = text.substr(0, colon);
    if (std::isalpha(static_cast<unsigned char>(scheme.front())) == 0) return std::nullopt;
    if (!std::ranges::all_of(scheme, is_scheme_char)) return std::nullopt;
    return scheme;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

Error missing_host() {
    return websocket_error(ScWebSocketErrorKind::MissingHubHost, "BACnet/SC WebSocket URI must include a hub host");
}

Error invalid_url(std::string_view why) {
    return websocket_error(ScWebSocketErrorKind::InvalidUrl, fmt::format("Invalid WebSocket URL: {}", why));
}

bool valid_dns_name(std::string_view name) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name.empty() || name.size() > 253) return false;
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t end = std::min(name.find('.', start), name.size());
        const std::string_view label = name.substr(start, end - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (const char c : label) {
            if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '-' && c != '_') return false;
        }
        start = end + 1;
    }
    return true;
}

std::string unbracketed(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        return std::string(host.substr(1, host.size() - 2));
    }
    return std::string(host);
}

std::optional<asio::ip::address> ip_address(std::string_view text) {
    error_code ec;
    const auto address = asio::ip::make_address(std::string(text), ec);
    if (ec) return std::nullopt;
    return address;
}

// The first value of a Sec-WebSocket-Protocol header, blanks around it trimmed.
std::string_view first_protocol_value(std::string_view header) {
    header = header.substr(0, header.find(','));
    while (!header.empty() && (header.front() == ' ' || header.front() == '\t')) header.remove_prefix(1);
    while (!header.empty() && (header.back() == ' ' || header.back() == '\t')) header.remove_suffix(1);
    return header;
}

bool is_visible_or_tab(char c) { return c == '\t' || (c >= 0x20 && c < 0x7F); }

// Whether the request's first Sec-WebSocket-Protocol value lists the hub
// subprotocol; a value with any octet that is neither a tab nor visible
// ASCII offers nothing.
bool offers_hub_subprotocol(std::string_view header) {
    if (!std::ranges::all_of(header, is_visible_or_tab)) return false;
    std::size_t start = 0;
    while (start <= header.size()) {
        const std::size_t end = std::min(header.find(',', start), header.size());
        if (first_protocol_value(header.substr(start, end - start)) == sc_hub_subprotocol) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Configurations

std::shared_ptr<const TlsClientConfig> TlsClientConfig::adopt(ssl_ctx_st* context) {
    return std::shared_ptr<const TlsClientConfig>(new TlsClientConfig(context));
}

TlsClientConfig::~TlsClientConfig() { SSL_CTX_free(context_); }

std::shared_ptr<const TlsServerConfig> TlsServerConfig::adopt(ssl_ctx_st* context) {
    return std::shared_ptr<const TlsServerConfig>(new TlsServerConfig(context));
}

TlsServerConfig::~TlsServerConfig() { SSL_CTX_free(context_); }

// ---------------------------------------------------------------------------
// URL helpers

Result<WssUri> parse_wss_uri(std::string_view text) {
    if (text.empty()) return fail(invalid_url("empty string"));
    if (auto bad = std::ranges::find_if_not(text, is_uri_char); bad != text.end()) {
        return fail(invalid_url(fmt::format("invalid character at position {}", bad - text.begin())));
    }
    const auto scheme = uri_scheme(text);
    if (!scheme || !equals_ignoring_case(*scheme, "wss")) {
        return fail(websocket_error(ScWebSocketErrorKind::UnsupportedScheme,
                                    "BACnet/SC WebSocket URI must use wss scheme"));
    }
    std::string_view rest = text.substr(scheme->size() + 1);
    if (!rest.starts_with("//")) return fail(missing_host());
    rest.remove_prefix(2);
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    const std::size_t authority_end = std::min(rest.find_first_of("/?"), rest.size());
    std::string_view authority = rest.substr(0, authority_end);
    WssUri uri;
    if (authority_end < rest.size()) {
        uri.target = std::string(rest.substr(authority_end));
        if (uri.target.front() == '?') uri.target.insert(0, "/");
    }
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

    std::string_view host;
    std::string_view port_text;
    if (authority.starts_with("[")) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return fail(invalid_url("invalid IPv6 address"));
        host = authority.substr(0, close + 1);
        const std::string_view inner = host.substr(1, host.size() - 2);
        error_code ec;
        (void)asio::ip::make_address_v6(std::string(inner), ec);
        if (ec) return fail(invalid_url("invalid IPv6 address"));
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return fail(invalid_url("invalid authority"));
            port_text = after.substr(1);
        }
    } else {
        const auto colon = authority.rfind(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
        if (!std::ranges::all_of(host, is_reg_name_char)) return fail(invalid_url("invalid domain character"));
    }
    if (!port_text.empty()) {
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
        if (ec != std::errc() || end != port_text.data() + port_text.size() || value > 65535) {
            return fail(invalid_url("invalid port number"));
        }
        uri.port = static_cast<std::uint16_t>(value);
    }
    if (host.empty()) return fail(missing_host());
    uri.host = std::string(host);
    return uri;
}

Result<std::string> tcp_addr_from_uri(const WssUri& uri) {
    if (uri.host.empty()) return fail(missing_host());
    if (uri.host.find(':') != std::string::npos && !uri.host.starts_with("[")) {
        return fmt::format("[{}]:{}", uri.host, uri.port);
    }
    return fmt::format("{}:{}", uri.host, uri.port);
}

Result<std::string> tls_server_name_from_uri(const WssUri& uri) {
    if (uri.host.empty()) return fail(missing_host());
    std::string name = unbracketed(uri.host);
    if (ip_address(name) || valid_dns_name(name)) return name;
    return fail(websocket_error(ScWebSocketErrorKind::InvalidUrl,
                                fmt::format("Invalid WebSocket TLS server name: invalid dns name: {}", name)));
}

Result<void> verify_hub_subprotocol(const std::string* protocol_header) {
    if (protocol_header != nullptr) {
        const std::string_view first = first_protocol_value(*protocol_header);
        if (std::ranges::all_of(first, is_visible_or_tab) && first == sc_hub_subprotocol) return {};
    }
    return fail(websocket_error(
        ScWebSocketErrorKind::HubSubprotocol,
        fmt::format("BACnet/SC hub WebSocket subprotocol {} was not accepted", sc_hub_subprotocol)));
}

// ---------------------------------------------------------------------------
// The stream

namespace {

struct ReadOutcome {
    error_code ec;
    bool text = false;
    std::vector<std::uint8_t> payload;
};

/// A message waiting for the writer, and the sender waiting for its outcome.
struct Outgoing {
    std::vector<std::uint8_t> octets;
    runtime::OneshotSender<error_code> done;
};

/// How far the reader reads ahead of `recv`: messages and their octets.
constexpr std::size_t read_ahead_messages = 16;
constexpr std::size_t read_ahead_octets = 32 * 1024;
/// Waiting messages written in one run at most: about one TLS record.
constexpr std::size_t run_octets = 16 * 1024;

/// A wake-up for the strand's coroutines that wait for the stream's state
/// to change: a ring ends every wait under way, and each waiter looks again.
/// Rung and waited for on the strand only (or on the one thread it runs
/// on), so no ring falls between a waiter's look and its wait.
class StrandBell {
public:
    explicit StrandBell(const asio::strand<runtime::Executor>& strand) : timer_(strand, Clock::time_point::max()) {}

    void ring() { timer_.cancel(); }

    /// True once rung; false when the waiting coroutine was cancelled.
    asio::awaitable<bool> wait() {
        (void)co_await timer_.async_wait(tuple_awaitable);
        const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        co_return state.cancelled() == asio::cancellation_type::none;
    }

private:
    asio::steady_timer timer_;
};

}  // namespace

struct TlsWebSocket::Shared {
    Shared(asio::strand<runtime::Executor> on, beast::tcp_stream tcp, SSL* ssl)
        : strand(std::move(on)),
          io_thread_strand(runtime::is_io_executor(strand.get_inner_executor())),
          ws(std::move(tcp), ssl),
          arrived(strand),
          room(strand) {
        error_code ec;
        const auto endpoint = beast::get_lowest_layer(ws).socket().remote_endpoint(ec);
        if (!ec) peer = fmt::format("{}", fmt::streamed(endpoint));
    }

    /// Whether a coroutine running on `ex` may touch the stream without
    /// going through the strand: `ex` is the strand, or an executor of the
    /// I/O thread that the strand runs on (one thread, so nothing else runs
    /// meanwhile). Running on the strand's thread is not enough: a coroutine
    /// of the pool resumed inside one of the strand's handlers is there, but
    /// the operations it starts complete on the pool, beside the strand's
    /// own (a Close would then race the reader inside the WebSocket).
    bool home(const runtime::Executor& ex) const {
        return ex == runtime::Executor(strand) ||
               (io_thread_strand && runtime::is_io_executor(runtime::base_executor(ex)));
    }

    asio::strand<runtime::Executor> strand;
    bool io_thread_strand;
    WsStream ws;

    // The reader, on the strand: it reads messages ahead into `inbox` while
    // there is room, so that `recv` mostly finds the next one waiting.
    // Cancelling a `recv` leaves the reader running, so no message is lost
    // and no read is cut short. Receives waiting together each take the
    // next message in turn.
    beast::flat_buffer read_buffer;
    std::deque<ReadOutcome> inbox;
    std::size_t inbox_octets = 0;
    bool reading = false;
    /// The error the reader stopped on, once `recv` has taken it.
    std::optional<error_code> read_ended;
    /// The handle is gone: the reader stops instead of waiting for room.
    bool closing = false;
    StrandBell arrived;
    StrandBell room;

    // The writer, on the strand: the sender that finds nobody writing
    // writes its message, then whatever others queued meanwhile, each run of
    // them in one TLS record.
    bool writing = false;
    std::deque<Outgoing> outbox;
    bool close_started = false;

    std::string peer;
    /// The kind of the last failed `recv`, -1 before any.
    std::atomic<int> recv_failure{-1};
};

namespace {

using Shared = TlsWebSocket::Shared;

// Runs `body` on the connection's strand and waits for it. A cancellation of
// the waiting coroutine reaches the body through a signal both sides share,
// emitted on the strand: co_spawn's own forwarding keeps a pointer into the
// waiter's slot, which the body's completion may free before the emit runs.
template <class T>
asio::awaitable<T> on_strand(const asio::strand<runtime::Executor>& strand, asio::awaitable<T> body) {
    auto signal = std::make_shared<asio::cancellation_signal>();
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    asio::cancellation_slot waiter = state.slot();
    if (waiter.is_connected()) {
        waiter.assign([signal, strand](asio::cancellation_type type) {
            asio::dispatch(strand, [signal, type] { signal->emit(type); });
        });
    }
    struct ClearSlot {
        asio::cancellation_slot slot;
        ~ClearSlot() {
            if (slot.is_connected()) slot.clear();
        }
    } clear{waiter};
    co_return co_await asio::co_spawn(strand, std::move(body),
                                      asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
}

bool inbox_full(const Shared& s) {
    return s.inbox.size() >= read_ahead_messages || s.inbox_octets >= read_ahead_octets;
}

asio::awaitable<ReadOutcome> read_message(Shared& s) {
    ReadOutcome outcome;
    s.read_buffer.clear();
    auto [ec, size] = co_await s.ws.async_read(s.read_buffer, tuple_awaitable);
    outcome.ec = ec;
    if (!ec) {
        outcome.text = s.ws.got_text();
        const auto data = s.read_buffer.cdata();
        const auto* first = static_cast<const std::uint8_t*>(data.data());
        outcome.payload.assign(first, first + size);
        s.read_buffer.consume(size);
    }
    co_return outcome;
}

// Until the first failed read, or until the handle is gone.
asio::awaitable<void> read_ahead(std::shared_ptr<Shared> s) {
    for (;;) {
        while (inbox_full(*s) && !s->closing) (void)co_await s->room.wait();
        if (s->closing) break;
        ReadOutcome outcome = co_await read_message(*s);
        const bool failed = static_cast<bool>(outcome.ec);
        s->inbox_octets += outcome.payload.size();
        s->inbox.push_back(std::move(outcome));
        s->arrived.ring();
        if (failed) break;
    }
    s->reading = false;
}

// The next message, on the strand.
asio::awaitable<ReadOutcome> take_message(std::shared_ptr<Shared> s) {
    for (;;) {
        if (!s->inbox.empty()) {
            ReadOutcome outcome = std::move(s->inbox.front());
            s->inbox.pop_front();
            s->inbox_octets -= outcome.payload.size();
            if (outcome.ec) s->read_ended = outcome.ec;
            s->room.ring();
            co_return outcome;
        }
        // After a failure every read fails the same way.
        if (s->read_ended) co_return ReadOutcome{*s->read_ended, false, {}};
        if (!s->reading) {
            s->reading = true;
            asio::co_spawn(s->strand, read_ahead(s), asio::detached);
        }
        if (!co_await s->arrived.wait()) throw boost::system::system_error(asio::error::operation_aborted);
    }
}

asio::awaitable<error_code> write_message(Shared& s, asio::const_buffer octets) {
    auto [ec, written] = co_await s.ws.async_write(octets, tuple_awaitable);
    (void)written;
    co_return ec;
}

// Writes `run` in order, every message but the last held back by the TLS
// layer and sent with the last.
asio::awaitable<error_code> write_run(Shared& s, std::vector<Outgoing>& run) {
    TlsLayer& layer = s.ws.next_layer();
    struct Release {
        TlsLayer& layer;
        bool sent = false;
        ~Release() {
            layer.hold(false);
            if (!sent) layer.drop_held();
        }
    } release{layer};
    error_code ec;
    layer.hold(true);
    for (std::size_t i = 0; i + 1 < run.size() && !ec; ++i) ec = co_await write_message(s, asio::buffer(run[i].octets));
    layer.hold(false);
    if (ec) co_return ec;
    ec = co_await write_message(s, asio::buffer(run.back().octets));
    release.sent = true;
    co_return ec;
}

// Writes what waits in the outbox; `writing` is set.
asio::awaitable<void> drain(std::shared_ptr<Shared> s) {
    while (!s->outbox.empty()) {
        std::vector<Outgoing> run;
        std::size_t octets = 0;
        while (!s->outbox.empty() && (run.empty() || octets + s->outbox.front().octets.size() <= run_octets)) {
            octets += s->outbox.front().octets.size();
            run.push_back(std::move(s->outbox.front()));
            s->outbox.pop_front();
        }
        const error_code ec = co_await write_run(*s, run);
        for (Outgoing& item : run) item.done.send(ec);
    }
}

asio::awaitable<void> drain_and_stop(std::shared_ptr<Shared> s) {
    co_await drain(s);
    s->writing = false;
}

// One message, on the strand; `octets` stays valid until this returns.
asio::awaitable<error_code> send_message(std::shared_ptr<Shared> s, std::span<const std::uint8_t> octets) {
    if (s->writing) {
        auto [tx, rx] = runtime::make_oneshot<error_code>();
        s->outbox.push_back(Outgoing{std::vector<std::uint8_t>(octets.begin(), octets.end()), std::move(tx)});
        const std::optional<error_code> ec = co_await rx.receive();
        co_return ec.value_or(asio::error::operation_aborted);
    }
    s->writing = true;
    error_code ec;
    try {
        ec = co_await write_message(*s, asio::buffer(octets.data(), octets.size()));
        co_await drain(s);
    } catch (...) {
        // Cancelled: what still waits gets a writer of its own.
        if (s->outbox.empty()) {
            s->writing = false;
        } else {
            asio::co_spawn(s->strand, drain_and_stop(s), asio::detached);
        }
        throw;
    }
    s->writing = false;
    co_return ec;
}

asio::awaitable<error_code> send_copy(std::shared_ptr<Shared> s, std::vector<std::uint8_t> octets) {
    co_return co_await send_message(std::move(s), octets);
}

// One Close at most: a second one, or one after the stream failed, is not
// sent.
asio::awaitable<error_code> close_on_strand(std::shared_ptr<Shared> s, websocket::close_reason reason) {
    if (s->close_started) co_return error_code(asio::error::already_started);
    s->close_started = true;
    auto [ec] = co_await s->ws.async_close(reason, tuple_awaitable);
    co_return ec;
}

asio::awaitable<void> close_with(std::shared_ptr<Shared> s, websocket::close_reason reason) {
    if (s->home(co_await asio::this_coro::executor)) {
        (void)co_await close_on_strand(s, std::move(reason));
    } else {
        const auto strand = s->strand;
        (void)co_await on_strand(strand, close_on_strand(std::move(s), std::move(reason)));
    }
}

// Each message goes out as it is written: a message that waits for the
// acknowledgement of the one before it (Nagle's rule against the peer's
// delayed acknowledgement) stalls an exchange by tens of milliseconds.
void send_without_delay(tcp::socket& socket) {
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
}

void apply_limits(WsStream& ws, std::size_t max_message) {
    ws.read_message_max(max_message);
    ws.write_buffer_bytes(4096);
    ws.auto_fragment(false);
    ws.binary(true);
}

// Resolves `host` for `port`, giving up at `deadline`.
asio::awaitable<std::pair<error_code, tcp::resolver::results_type>> resolve(std::string host, std::uint16_t port,
                                                                           Clock::time_point deadline) {
    const auto ex = co_await asio::this_coro::executor;
    auto resolver = std::make_shared<tcp::resolver>(ex);
    asio::steady_timer timer(ex, deadline);
    if (deadline != Clock::time_point::max()) {
        timer.async_wait([resolver](const error_code& ec) {
            if (!ec) resolver->cancel();
        });
    }
    auto [ec, results] = co_await resolver->async_resolve(host, std::to_string(port),
                                                          tcp::resolver::numeric_service, tuple_awaitable);
    timer.cancel();
    if (ec == asio::error::operation_aborted && Clock::now() >= deadline) ec = beast::error::timeout;
    co_return std::pair{ec, std::move(results)};
}

struct DialRequest {
    WssUri uri;
    std::string address;
    std::string server_name;
    std::shared_ptr<const TlsClientConfig> config;
    std::uint64_t timeout_ms;
};

asio::awaitable<Result<std::shared_ptr<Shared>>> dial_on_strand(asio::strand<runtime::Executor> strand,
                                                                DialRequest request) {
    const Clock::time_point deadline = runtime::deadline_after(Clock::now(), request.timeout_ms);
    const auto dial_failed = [&](std::string reason, std::error_code io_kind) {
        return websocket_error(ScWebSocketErrorKind::TcpDial,
                               fmt::format("WebSocket TCP dial to {} failed: {}", request.address, reason), io_kind);
    };
    const auto timed_out = std::make_error_code(std::errc::timed_out);

    auto [resolve_ec, endpoints] = co_await resolve(unbracketed(request.uri.host), request.uri.port, deadline);
    if (is_timeout(resolve_ec)) co_return fail(dial_failed(timed_out_text(request.timeout_ms), timed_out));
    if (resolve_ec) co_return fail(dial_failed(resolve_ec.message(), io_kind_of(resolve_ec)));
    if (endpoints.empty()) {
        co_return fail(dial_failed("could not resolve to any address",
                                   std::make_error_code(std::errc::invalid_argument)));
    }

    beast::tcp_stream tcp(strand);
    if (deadline != Clock::time_point::max()) tcp.expires_at(deadline);
    auto [connect_ec, endpoint] = co_await tcp.async_connect(endpoints, tuple_awaitable);
    (void)endpoint;
    if (is_timeout(connect_ec)) co_return fail(dial_failed(timed_out_text(request.timeout_ms), timed_out));
    if (connect_ec) co_return fail(dial_failed(connect_ec.message(), io_kind_of(connect_ec)));
    send_without_delay(tcp.socket());

    SSL* ssl = SSL_new(request.config->native_handle());
    if (ssl == nullptr) {
        co_return fail(websocket_error(ScWebSocketErrorKind::TlsHandshake,
                                       fmt::format("WebSocket TLS handshake with {} failed: {}", request.address,
                                                   ERR_reason_error_string(ERR_get_error()))));
    }
    auto shared = std::make_shared<Shared>(strand, std::move(tcp), ssl);
    SSL_set_min_proto_version(ssl, TLS1_3_VERSION);
    SSL_set_max_proto_version(ssl, TLS1_3_VERSION);
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    const bool is_ip = ip_address(request.server_name).has_value();
    // Server name indication carries DNS names only.
    if (!is_ip) SSL_set_tlsext_host_name(ssl, request.server_name.c_str());
    // The certificate must name the host of the URL, whichever roots vouch for it.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const int name_set = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), request.server_name.c_str())
                               : SSL_set1_host(ssl, request.server_name.c_str());
    if (name_set != 1) {
        co_return fail(websocket_error(ScWebSocketErrorKind::TlsHandshake,
                                       fmt::format("WebSocket TLS handshake with {} failed: cannot check the name {}",
                                                   request.address, request.server_name)));
    }

    auto [tls_ec] = co_await shared->ws.next_layer().next_layer().async_handshake(asio::ssl::stream_base::client,
                                                                                   tuple_awaitable);
    if (tls_ec) {
        const std::string reason =
            is_timeout(tls_ec) ? timed_out_text(request.timeout_ms) : tls_error_text(tls_ec, ssl);
        const std::string message = fmt::format("WebSocket TLS handshake with {} failed: {}", request.address, reason);
        if (is_timeout(tls_ec)) co_return fail(websocket_error(ScWebSocketErrorKind::TlsHandshake, message, timed_out));
        co_return fail(websocket_error(ScWebSocketErrorKind::TlsHandshake, message));
    }

    apply_limits(shared->ws, TlsWebSocket::node_max_message_size);
    shared->ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
        req.set(http::field::sec_websocket_protocol, sc_hub_subprotocol);
    }));
    websocket::response_type response;
    auto [ws_ec] = co_await shared->ws.async_handshake(response, request.address, request.uri.target, tuple_awaitable);
    if (ws_ec) {
        const std::string reason = is_timeout(ws_ec) ? timed_out_text(request.timeout_ms) : ws_ec.message();
        const std::string message = fmt::format("WebSocket upgrade failed: {}", reason);
        if (is_timeout(ws_ec)) {
            co_return fail(websocket_error(ScWebSocketErrorKind::WebSocketHandshake, message, timed_out));
        }
        co_return fail(websocket_error(ScWebSocketErrorKind::WebSocketHandshake, message));
    }
    const auto protocol = response.find(http::field::sec_websocket_protocol);
    const std::string protocol_value = protocol == response.end() ? std::string() : std::string(protocol->value());
    if (auto checked = verify_hub_subprotocol(protocol == response.end() ? nullptr : &protocol_value); !checked) {
        co_return fail(checked.error());
    }
    beast::get_lowest_layer(shared->ws).expires_never();
    co_return shared;
}

asio::awaitable<std::expected<std::shared_ptr<Shared>, ScAcceptError>> accept_on_strand(
    asio::strand<runtime::Executor> strand, tcp::socket accepted, std::shared_ptr<const TlsServerConfig> config,
    ScAcceptSettings settings) {
    using Failure = ScAcceptFailure;
    const auto refuse = [](Failure failure, std::string message) {
        return std::unexpected(ScAcceptError{failure, std::move(message)});
    };
    error_code ec;
    const auto protocol = accepted.local_endpoint(ec).protocol();
    const auto handle = accepted.release(ec);
    if (ec) co_return refuse(Failure::TlsHandshake, ec.message());
    tcp::socket socket(strand, protocol, handle);
    send_without_delay(socket);

    SSL* ssl = SSL_new(config->native_handle());
    if (ssl == nullptr) co_return refuse(Failure::TlsHandshake, ERR_reason_error_string(ERR_get_error()));
    auto shared = std::make_shared<Shared>(strand, beast::tcp_stream(std::move(socket)), ssl);
    SSL_set_min_proto_version(ssl, TLS1_3_VERSION);
    SSL_set_max_proto_version(ssl, TLS1_3_VERSION);
    auto& tcp = beast::get_lowest_layer(shared->ws);

    tcp.expires_after(settings.tls_handshake_timeout);
    auto [tls_ec] = co_await shared->ws.next_layer().next_layer().async_handshake(asio::ssl::stream_base::server,
                                                                                   tuple_awaitable);
    if (is_timeout(tls_ec)) co_return refuse(Failure::TlsHandshakeTimeout, "TLS handshake timed out");
    if (tls_ec) co_return refuse(Failure::TlsHandshake, tls_error_text(tls_ec, ssl));

    tcp.expires_after(settings.websocket_upgrade_timeout);
    beast::flat_buffer buffer;
    http::request<http::string_body> upgrade;
    auto [read_ec, read_size] = co_await http::async_read(shared->ws.next_layer(), buffer, upgrade, tuple_awaitable);
    (void)read_size;
    if (is_timeout(read_ec)) co_return refuse(Failure::UpgradeTimeout, "WebSocket upgrade timed out");
    if (read_ec) co_return refuse(Failure::UpgradeRead, read_ec.message());

    const auto offered = upgrade.find(http::field::sec_websocket_protocol);
    const bool hub_offered = offered != upgrade.end() && offers_hub_subprotocol(offered->value());
    if (!websocket::is_upgrade(upgrade) || !hub_offered) {
        http::response<http::string_body> answer{http::status::bad_request, upgrade.version()};
        answer.set(http::field::connection, "close");
        answer.body() = fmt::format("BACnet/SC hub requires WebSocket subprotocol {}", sc_hub_subprotocol);
        answer.prepare_payload();
        auto [write_ec, written] = co_await http::async_write(shared->ws.next_layer(), answer, tuple_awaitable);
        (void)written;
        (void)write_ec;
        tcp.close();
        co_return refuse(Failure::UpgradeRefused, hub_offered ? "not a WebSocket upgrade request"
                                                              : "hub-connection subprotocol not offered");
    }

    apply_limits(shared->ws, settings.max_message_size);
    shared->ws.next_layer().set_teardown_limit(settings.teardown_timeout);
    shared->ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
        res.set(http::field::sec_websocket_protocol, sc_hub_subprotocol);
    }));
    auto [accept_ec] = co_await shared->ws.async_accept(upgrade, tuple_awaitable);
    if (is_timeout(accept_ec)) co_return refuse(Failure::UpgradeTimeout, "WebSocket upgrade timed out");
    if (accept_ec) co_return refuse(Failure::UpgradeWrite, accept_ec.message());
    tcp.expires_never();
    co_return shared;
}

}  // namespace

TlsWebSocket::TlsWebSocket(std::shared_ptr<Shared> shared) noexcept : shared_(std::move(shared)) {}

TlsWebSocket::~TlsWebSocket() {
    // Operations still running hold their own handle on the stream; closing
    // the socket on the strand makes them end, and a reader waiting for
    // room stops.
    auto strand = shared_->strand;
    asio::post(strand, [shared = std::move(shared_)] {
        error_code ignored;
        beast::get_lowest_layer(shared->ws).socket().close(ignored);
        shared->closing = true;
        shared->room.ring();
    });
}

asio::awaitable<Result<std::shared_ptr<TlsWebSocket>>> TlsWebSocket::connect(
    std::string_view url, std::shared_ptr<const TlsClientConfig> config, std::uint64_t connect_timeout_ms) {
    auto uri = parse_wss_uri(url);
    if (!uri) co_return fail(uri.error());
    auto address = tcp_addr_from_uri(*uri);
    if (!address) co_return fail(address.error());
    auto server_name = tls_server_name_from_uri(*uri);
    if (!server_name) co_return fail(server_name.error());

    const auto ex = runtime::base_executor(co_await asio::this_coro::executor);
    auto strand = asio::make_strand(ex);
    DialRequest request{std::move(*uri), std::move(*address), std::move(*server_name), std::move(config),
                        connect_timeout_ms};
    auto shared = co_await on_strand(strand, dial_on_strand(strand, std::move(request)));
    if (!shared) co_return fail(shared.error());
    co_return std::shared_ptr<TlsWebSocket>(new TlsWebSocket(std::move(*shared)));
}

asio::awaitable<std::expected<std::shared_ptr<TlsWebSocket>, ScAcceptError>> TlsWebSocket::accept(
    tcp::socket socket, std::shared_ptr<const TlsServerConfig> config, ScAcceptSettings settings) {
    const auto ex = runtime::base_executor(co_await asio::this_coro::executor);
    co_return co_await accept(std::move(socket), std::move(config), settings, asio::make_strand(ex));
}

asio::awaitable<std::expected<std::shared_ptr<TlsWebSocket>, ScAcceptError>> TlsWebSocket::accept(
    tcp::socket socket, std::shared_ptr<const TlsServerConfig> config, ScAcceptSettings settings,
    asio::strand<runtime::Executor> strand) {
    auto shared = co_await on_strand(strand, accept_on_strand(strand, std::move(socket), std::move(config), settings));
    if (!shared) co_return std::unexpected(std::move(shared.error()));
    co_return std::shared_ptr<TlsWebSocket>(new TlsWebSocket(std::move(*shared)));
}

asio::awaitable<Result<void>> TlsWebSocket::send(std::span<const std::uint8_t> octets) {
    error_code ec;
    if (shared_->home(co_await asio::this_coro::executor)) {
        ec = co_await send_message(shared_, octets);
    } else {
        ec = co_await on_strand(shared_->strand,
                                send_copy(shared_, std::vector<std::uint8_t>(octets.begin(), octets.end())));
    }
    if (ec) {
        co_return fail(
            websocket_error(ScWebSocketErrorKind::Send, fmt::format("WebSocket send failed: {}", ec.message())));
    }
    co_return Result<void>{};
}

asio::awaitable<Result<Bytes>> TlsWebSocket::recv() {
    ReadOutcome outcome;
    if (shared_->home(co_await asio::this_coro::executor)) {
        outcome = co_await take_message(shared_);
    } else {
        outcome = co_await on_strand(shared_->strand, take_message(shared_));
    }
    const auto failed = [this](ScWebSocketErrorKind kind, std::string message) {
        shared_->recv_failure.store(static_cast<int>(kind));
        return fail(websocket_error(kind, std::move(message)));
    };
    if (outcome.ec == websocket::error::closed) {
        co_return failed(ScWebSocketErrorKind::Closed, "WebSocket closed");
    }
    if (outcome.ec == asio::error::eof || outcome.ec == asio::ssl::error::stream_truncated) {
        co_return failed(ScWebSocketErrorKind::StreamEnded, "WebSocket stream ended");
    }
    if (outcome.ec) {
        co_return failed(ScWebSocketErrorKind::Receive, fmt::format("WebSocket recv error: {}", outcome.ec.message()));
    }
    if (outcome.text) {
        co_await close_with(shared_, websocket::close_reason(websocket::close_code::unknown_data,
                                                             "BACnet/SC requires binary frames"));
        co_return failed(ScWebSocketErrorKind::NonBinaryFrame, "non-binary WebSocket frame received");
    }
    co_return Bytes::from_vector(std::move(outcome.payload));
}

asio::awaitable<void> TlsWebSocket::close() {
    // A Close frame without a status code.
    co_await close_with(shared_, websocket::close_reason());
}

std::optional<runtime::Executor> TlsWebSocket::executor() const { return runtime::Executor(shared_->strand); }

std::string TlsWebSocket::remote_endpoint() const { return shared_->peer; }

std::optional<ScWebSocketErrorKind> TlsWebSocket::last_recv_failure() const noexcept {
    const int kind = shared_->recv_failure.load();
    if (kind < 0) return std::nullopt;
    return static_cast<ScWebSocketErrorKind>(kind);
}

}  // namespace bacnet
