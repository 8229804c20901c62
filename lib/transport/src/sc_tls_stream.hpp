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

#include "bacnet/runtime/doorbell.hpp"
#include "bacnet/runtime/driven_context.hpp"
#include "bacnet/runtime/wait_signal.hpp"
#include "bacnet/runtime/oneshot.hpp"
#include "bacnet/runtime/strand.hpp"
#include "bacnet/runtime/runtime.hpp"
#include "bacnet/transport/sc_tls.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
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

// A completion handler with its type erased, that completes on the executor
// the handler it holds asked for (asio's own erased handler offers an
// executor that Beast's and the TLS stream's operations cannot post to).
template <class Signature>
class ErasedHandler {
public:
    using executor_type = runtime::Executor;
    using cancellation_slot_type = asio::cancellation_slot;

    template <class Handler>
    ErasedHandler(Handler&& handler, const runtime::Executor& fallback)
        : executor_(asio::get_associated_executor(handler, fallback)), handler_(std::forward<Handler>(handler)) {}

    executor_type get_executor() const noexcept { return executor_; }
    cancellation_slot_type get_cancellation_slot() const noexcept { return handler_.get_cancellation_slot(); }

    template <class... Args>
    void operator()(Args&&... args) {
        std::move(handler_)(std::forward<Args>(args)...);
    }

private:
    runtime::Executor executor_;
    asio::any_completion_handler<Signature> handler_;
};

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
//
// Whatever operation of the WebSocket or of HTTP reads or writes through it,
// the layer's own operations take one buffer and a type-erased handler, so
// that the TLS and TCP operations under them are made once
// (sc_tls_stream.cpp), not once for every operation above.
class TlsLayer {
public:
    using next_layer_type = SslStream;
    using executor_type = SslStream::executor_type;
    using IoHandler = ErasedHandler<void(error_code, std::size_t)>;
    using EndHandler = ErasedHandler<void(error_code)>;

    TlsLayer(beast::tcp_stream tcp, ssl_st* ssl) : tls_(std::move(tcp), ssl) {}

    executor_type get_executor() noexcept { return tls_.get_executor(); }
    SslStream& next_layer() noexcept { return tls_; }
    const SslStream& next_layer() const noexcept { return tls_; }

    /// The socket moved to the reactor of `driven` (see
    /// DrivenContext::watch_reactor): every operation the layer starts, and
    /// the socket's close, tell it that its reactor has work.
    void moved_to(runtime::DrivenContext& driven) noexcept { driven_ = &driven; }
    /// Before an operation on the socket starts, or the socket closes.
    void starting() noexcept {
        if (driven_ != nullptr) driven_->reactor_wanted();
    }

    void hold(bool on) noexcept { holding_ = on; }
    void drop_held() noexcept { held_.clear(); }
    /// A write of the stream above is under way (its own, or one of its
    /// control frames).
    bool writing() const noexcept { return writes_ > 0; }
    void set_teardown_limit(std::chrono::milliseconds limit) noexcept { teardown_limit_ = limit; }

    /// Reads into the first buffer with room, as the TLS stream does.
    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        asio::mutable_buffer into;
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            into = asio::mutable_buffer(*it);
            if (into.size() != 0) break;
        }
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, asio::mutable_buffer b) {
                read_some(b, IoHandler(std::move(handler), tls_.get_executor()));
            },
            token, into);
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, asio::const_buffer b) {
                write_some(b, IoHandler(std::move(handler), tls_.get_executor()));
            },
            token, linearise(buffers));
    }

    /// While holding, and while no write is under way, the WebSocket may
    /// write synchronously: its octets join the held ones at once, without
    /// a wait. Nothing else is written synchronously, and nothing is read.
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers, error_code& ec) {
        if (!holding_ || writing()) {
            ec = asio::error::operation_not_supported;
            return 0;
        }
        ec = {};
        std::size_t added = 0;
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            const asio::const_buffer b(*it);
            const auto* first = static_cast<const std::uint8_t*>(b.data());
            held_.insert(held_.end(), first, first + b.size());
            added += b.size();
        }
        return added;
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers) {
        error_code ec;
        const std::size_t n = write_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }
    template <class Buffers>
    std::size_t read_some(const Buffers&, error_code& ec) {
        ec = asio::error::operation_not_supported;
        return 0;
    }
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers) {
        error_code ec;
        (void)read_some(buffers, ec);
        throw boost::system::system_error(ec);
    }

    // The TLS close exchange and the TCP close after it, at most the
    // teardown limit. Octets still held (a Close the WebSocket wrote while
    // a run of messages was being held) go out first.
    template <class Handler>
    void async_teardown(beast::role_type role, Handler&& handler) {
        teardown(role, EndHandler(std::forward<Handler>(handler), tls_.get_executor()));
    }

private:
    /// Octets a write gathers from several buffers at most, as the TLS
    /// stream does: the frame header and the start of its payload go out in
    /// one record.
    static constexpr std::size_t gather_limit = 8192;

    // The first buffer when it is the only one or holds a gathering's worth,
    // else the first octets of the sequence, copied together.
    template <class Buffers>
    asio::const_buffer linearise(const Buffers& buffers) {
        const auto end = asio::buffer_sequence_end(buffers);
        std::size_t used = 0;
        for (auto it = asio::buffer_sequence_begin(buffers); it != end && used < gather_limit; ++it) {
            const asio::const_buffer b(*it);
            if (b.size() == 0) continue;
            if (used == 0 && (std::next(it) == end || b.size() >= gather_limit)) return b;
            gathered_.resize(gather_limit);
            used += asio::buffer_copy(asio::buffer(gathered_.data() + used, gather_limit - used), b);
        }
        return asio::const_buffer(gathered_.data(), used);
    }

    void read_some(asio::mutable_buffer into, IoHandler handler);
    void write_some(asio::const_buffer octets, IoHandler handler);
    void teardown(beast::role_type role, EndHandler handler);

    struct WriteOp;

    SslStream tls_;
    runtime::DrivenContext* driven_ = nullptr;
    bool holding_ = false;
    std::size_t writes_ = 0;
    std::vector<std::uint8_t> held_;
    std::vector<std::uint8_t> gathered_;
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
/// on), so no ring falls between a waiter's look and its wait. A ring wakes
/// its waiters where they run, without a round through a reactor.
class StrandBell {
public:
    explicit StrandBell(const runtime::Executor& strand) : strand_(strand) {}

    void ring() {
        for (const auto& waiter : std::exchange(waiters_, {})) waiter->notify();
    }

    /// True once rung; false when the waiting coroutine was cancelled
    /// meanwhile. A coroutine cancelled already is not let wait again.
    asio::awaitable<bool> wait() {
        const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) runtime::detail::throw_cancelled();
        auto waiter = std::make_shared<runtime::detail::WaitSignal>(strand_);
        waiters_.push_back(waiter);
        const bool rung = co_await waiter->wait();
        if (!rung) std::erase(waiters_, waiter);
        co_return rung;
    }

private:
    runtime::Executor strand_;
    std::vector<std::shared_ptr<runtime::detail::WaitSignal>> waiters_;
};

}  // namespace bacnet::sc_tls

namespace bacnet {

struct TlsWebSocket::Shared {
    Shared(runtime::Executor on, boost::beast::tcp_stream tcp, ssl_st* ssl);

    /// After the handshakes, with no operation under way: the socket moves
    /// to the reactor of the driven context the connection lives on, whose
    /// driver then reads and writes it on its own thread.
    void move_to(runtime::DrivenContext& driven);

    /// Whether a coroutine running on `ex` may touch the stream without
    /// going through the strand: `ex` is the strand, or an executor of the
    /// one thread the strand runs on (the I/O thread, or an event loop's
    /// thread that drives its own context), so that nothing else runs
    /// meanwhile. Running on the strand's thread is not enough where the
    /// strand lies on the pool: a coroutine of the pool resumed inside one
    /// of the strand's handlers is there, but the operations it starts
    /// complete on the pool, beside the strand's own (a Close would then
    /// race the reader inside the WebSocket).
    bool home(const runtime::Executor& ex) const {
        if (ex == strand) return true;
        return one_thread != nullptr && runtime::single_threaded_context(runtime::base_executor(ex)) == one_thread;
    }

    /// Where every operation of the connection runs: a strand of the pool,
    /// or the context of the one thread that runs it (one thread is a
    /// strand already: see runtime::new_strand).
    runtime::Executor strand;
    /// The context under the strand when one thread runs it, else null.
    const void* one_thread;
    /// The context under the strand when an event loop drives it, else null.
    runtime::DrivenContext* driven;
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
    /// Rung with `arrived`, for the caller that polls (`poll_recv`).
    std::shared_ptr<runtime::Doorbell> watcher;

    // The writer, on the strand: the sender that finds nobody writing
    // writes its message, then whatever others queued meanwhile, each run of
    // them in one TLS record. On an event loop's context the writer then
    // stays until the loop's next turn, so that the messages the rest of
    // the turn sends leave together at its end, or a few at a time
    // (`parked`).
    bool writing = false;
    bool parked = false;
    /// Messages the reader read since the writer last wrote a run (taken
    /// or still waiting in `inbox`).
    std::size_t read_since_write = 0;
    /// Wakes the parked writer: the loop's turn came, or enough waits.
    sc_tls::StrandBell unpark;
    std::deque<sc_tls::Outgoing> outbox;
    /// The octets of the messages in `outbox`.
    std::size_t outbox_octets = 0;
    /// The first failed write of messages sent behind (`send_behind`), whose
    /// senders no longer wait for it.
    std::optional<boost::system::error_code> behind_failed;
    bool close_started = false;

    std::string peer;
    /// The kind of the last failed `recv`, -1 before any.
    std::atomic<int> recv_failure{-1};
    /// The peer's Close, once the reader met it; read from any thread.
    mutable std::mutex peer_close_mutex;
    std::optional<ScPeerClose> peer_close;
};

namespace sc_tls {

using Shared = TlsWebSocket::Shared;

// Runs `body` on the connection's strand and waits for it. A cancellation of
// the waiting coroutine reaches the body through a signal both sides share,
// emitted on the strand: co_spawn's own forwarding keeps a pointer into the
// waiter's slot, which the body's completion may free before the emit runs.
template <class T>
asio::awaitable<T> on_strand(const runtime::Executor& strand, asio::awaitable<T> body) {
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
