// The stream under a TLS WebSocket and the state around it, shared by the
// units that make up the TLS WebSocket: its message path (sc_tls_stream.cpp),
// the node's dial (sc_tls_dial.cpp) and the hub's accept (sc_tls_accept.cpp).
// Private to the library, and the only header that pulls in Boost.Beast and
// asio::ssl; each Beast operation is used in one of those units only, so
// that its code is made once.
//
// Every stream operation runs on the connection's strand, and so does the
// state around the stream (the messages read ahead, the sends waiting): a
// caller on another executor has `send` and `recv` run in a coroutine
// spawned on the strand, so that a read and a write in flight together never
// touch the stream from two threads at once.
#pragma once

#include "sc_tls_support.hpp"

#include "bacnet/runtime/oneshot.hpp"
#include "bacnet/runtime/runtime.hpp"
#include "bacnet/transport/sc_tls.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bacnet::sc_tls {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

inline constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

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

// BACnet/SC negotiates no permessage-deflate: the stream is made without it.
using WsStream = websocket::stream<TlsLayer, false>;

inline bool is_timeout(const error_code& ec) { return ec == beast::error::timeout; }

// Each message goes out as it is written: a message that waits for the
// acknowledgement of the one before it (Nagle's rule against the peer's
// delayed acknowledgement) stalls an exchange by tens of milliseconds.
void send_without_delay(tcp::socket& socket);

void apply_limits(WsStream& ws, std::size_t max_message);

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

}  // namespace bacnet::sc_tls

namespace bacnet {

struct TlsWebSocket::Shared {
    Shared(boost::asio::strand<runtime::Executor> on, boost::beast::tcp_stream tcp, ssl_st* ssl);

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

    boost::asio::strand<runtime::Executor> strand;
    bool io_thread_strand;
    sc_tls::WsStream ws;

    // The reader, on the strand: it reads messages ahead into `inbox` while
    // there is room, so that `recv` mostly finds the next one waiting.
    // Cancelling a `recv` leaves the reader running, so no message is lost
    // and no read is cut short. Receives waiting together each take the
    // next message in turn.
    boost::beast::flat_buffer read_buffer;
    std::deque<sc_tls::ReadOutcome> inbox;
    std::size_t inbox_octets = 0;
    bool reading = false;
    /// The error the reader stopped on, once `recv` has taken it.
    std::optional<boost::system::error_code> read_ended;
    /// The handle is gone: the reader stops instead of waiting for room.
    bool closing = false;
    sc_tls::StrandBell arrived;
    sc_tls::StrandBell room;

    // The writer, on the strand: the sender that finds nobody writing
    // writes its message, then whatever others queued meanwhile, each run of
    // them in one TLS record.
    bool writing = false;
    std::deque<sc_tls::Outgoing> outbox;
    bool close_started = false;

    std::string peer;
    /// The kind of the last failed `recv`, -1 before any.
    std::atomic<int> recv_failure{-1};
};

namespace sc_tls {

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

}  // namespace sc_tls
}  // namespace bacnet
