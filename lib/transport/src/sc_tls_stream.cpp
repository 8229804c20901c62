// The TLS WebSocket's message path: the reader that reads ahead of `recv`,
// the writer that sends the messages waiting in one TLS record, the Close.
#include "sc_tls_stream.hpp"

#include "bacnet/log.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <unistd.h>

#include <span>

namespace bacnet {
namespace sc_tls {

// ---------------------------------------------------------------------------
// The TLS layer

struct TlsLayer::WriteOp {
    TlsLayer* layer;
    asio::const_buffer octets;
    int step = 0;

    template <class Self>
    void operator()(Self& self, error_code ec = {}, std::size_t written = 0) {
        switch (step) {
            case 0: {
                if (!layer->holding_ && layer->held_.empty()) {
                    step = 1;
                    layer->tls_.async_write_some(octets, std::move(self));
                    return;
                }
                const std::size_t before = layer->held_.size();
                layer->held_.resize(before + octets.size());
                asio::buffer_copy(asio::buffer(layer->held_.data() + before, octets.size()), octets);
                if (layer->holding_) {
                    step = 1;
                    asio::post(asio::append(std::move(self), error_code{}, octets.size()));
                    return;
                }
                step = 2;
                asio::async_write(layer->tls_, asio::buffer(layer->held_), std::move(self));
                return;
            }
            case 1:
                --layer->writes_;
                self.complete(ec, written);
                return;
            default:
                // The held octets and these went out together.
                written = ec ? 0 : octets.size();
                layer->held_.clear();
                --layer->writes_;
                self.complete(ec, written);
                return;
        }
    }
};

void TlsLayer::read_some(asio::mutable_buffer into, IoHandler handler) {
    starting();
    tls_.async_read_some(into, std::move(handler));
}

void TlsLayer::write_some(asio::const_buffer octets, IoHandler handler) {
    starting();
    ++writes_;
    asio::async_compose<IoHandler, void(error_code, std::size_t)>(WriteOp{this, octets}, handler, tls_);
}

namespace {

struct TeardownWatch {
    // A socket of a driven context's reactor has its timers on the I/O thread.
    explicit TeardownWatch(const TlsLayer::executor_type& ex) : timer(runtime::timer_home(ex)) {}
    asio::steady_timer timer;
    bool ended = false;
    bool expired = false;
};

}  // namespace

void TlsLayer::teardown(beast::role_type role, EndHandler handler) {
    starting();
    auto watch = std::make_shared<TeardownWatch>(tls_.get_executor());
    watch->timer.expires_after(teardown_limit_);
    watch->timer.async_wait([this, watch](const error_code& ec) {
        // Only while the exchange is under way, which keeps the stream alive.
        if (ec || watch->ended) return;
        watch->expired = true;
        starting();
        beast::get_lowest_layer(tls_).close();
    });
    const auto ex = asio::get_associated_executor(handler, tls_.get_executor());
    auto finish = asio::bind_executor(ex, [watch, handler = std::move(handler)](error_code ec) mutable {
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
                      asio::bind_executor(ex, [this, role, pending, finish = std::move(finish)](error_code,
                                                                                               std::size_t) mutable {
                          starting();
                          beast::async_teardown(role, tls_, std::move(finish));
                      }));
}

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

namespace {

/// How far the reader reads ahead of `recv`: messages and their octets.
constexpr std::size_t read_ahead_messages = 16;
constexpr std::size_t read_ahead_octets = 32 * 1024;
/// Waiting messages written in one run at most: about one TLS record.
constexpr std::size_t run_octets = 16 * 1024;
/// Octets waiting in the outbox past which a message sent behind waits for
/// its own write.
constexpr std::size_t behind_octets = 64 * 1024;
/// Turns of the I/O thread's queue without a new message that a writer on
/// it lets pass before it writes (see `gather`).
constexpr std::size_t idle_turns = 3;
/// Messages that wait behind a parked writer at most (see `more_came`):
/// past them the writer writes before the turn ends, so that the next hop
/// starts on them while the turn sends the rest.
constexpr std::size_t parked_messages = 8;

bool inbox_full(const Shared& s) {
    return s.inbox.size() >= read_ahead_messages || s.inbox_octets >= read_ahead_octets;
}

// Until the first failed read, or until the handle is gone. Each message is
// read into the stream's buffer and copied into its inbox record, without a
// coroutine of its own.
asio::awaitable<void> read_ahead(std::shared_ptr<Shared> s) {
    for (;;) {
        while (inbox_full(*s) && !s->closing) (void)co_await s->room.wait();
        if (s->closing) break;
        ReadOutcome outcome;
        s->read_buffer.clear();
        auto [ec, size] = co_await s->ws.async_read(s->read_buffer, tuple_awaitable);
        outcome.ec = ec;
        if (ec == websocket::error::closed) {
            const websocket::close_reason& close = s->ws.reason();
            const std::lock_guard lock(s->peer_close_mutex);
            s->peer_close = ScPeerClose{static_cast<std::uint16_t>(close.code),
                                        std::string(close.reason.data(), close.reason.size())};
        }
        if (!ec) {
            outcome.text = s->ws.got_text();
            const auto data = s->read_buffer.cdata();
            const auto* first = static_cast<const std::uint8_t*>(data.data());
            outcome.payload.assign(first, first + size);
        }
        const bool failed = static_cast<bool>(ec);
        s->inbox_octets += outcome.payload.size();
        s->inbox.push_back(std::move(outcome));
        ++s->read_since_write;
        s->arrived.ring();
        if (s->watcher) s->watcher->ring();
        if (failed) break;
    }
    s->reading = false;
}

// The next message when one waits, on the strand; else the reader is
// started if it is not running.
std::optional<ReadOutcome> try_take_message(const std::shared_ptr<Shared>& s) {
    if (!s->inbox.empty()) {
        ReadOutcome outcome = std::move(s->inbox.front());
        s->inbox.pop_front();
        s->inbox_octets -= outcome.payload.size();
        if (outcome.ec) s->read_ended = outcome.ec;
        s->room.ring();
        return outcome;
    }
    // After a failure every read fails the same way.
    if (s->read_ended) return ReadOutcome{*s->read_ended, false, {}};
    if (!s->reading) {
        s->reading = true;
        asio::co_spawn(s->strand, read_ahead(s), asio::detached);
    }
    return std::nullopt;
}

// The next message, on the strand.
asio::awaitable<ReadOutcome> take_message(std::shared_ptr<Shared> s) {
    for (;;) {
        if (std::optional<ReadOutcome> outcome = try_take_message(s)) co_return std::move(*outcome);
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
asio::awaitable<error_code> write_run(Shared& s, std::span<const asio::const_buffer> run) {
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
    if (!layer.writing()) {
        // Nothing else is being written: the messages are framed into the
        // held octets at once.
        for (std::size_t i = 0; i + 1 < run.size() && !ec; ++i) s.ws.write(run[i], ec);
    } else {
        for (std::size_t i = 0; i + 1 < run.size() && !ec; ++i) ec = co_await write_message(s, run[i]);
    }
    layer.hold(false);
    if (ec) co_return ec;
    ec = co_await write_message(s, run.back());
    release.sent = true;
    co_return ec;
}

// On the I/O thread, lets turns of its queue pass while messages keep
// coming into the outbox, until a few pass without one or a record's
// worth waits: the answers to a burst of messages read together reach the
// outbox a few turns apart, and so leave together.
asio::awaitable<void> gather(Shared& s) {
    if (s.one_thread == nullptr || s.driven != nullptr) co_return;
    std::size_t seen = s.outbox.size();
    for (std::size_t idle = 0; idle < idle_turns && s.outbox_octets < run_octets;) {
        co_await asio::post(asio::bind_executor(s.strand, asio::use_awaitable));
        idle = s.outbox.size() > seen ? 0 : idle + 1;
        seen = s.outbox.size();
    }
}

// Writes what waits in the outbox; `writing` is set. A lone answer goes at
// once; the first run is gathered too when several messages were read
// since the last write (answers to them will follow), and so is every run
// after it.
asio::awaitable<void> drain(std::shared_ptr<Shared> s) {
    std::vector<Outgoing> run;
    std::vector<asio::const_buffer> buffers;
    for (bool first = true; !s->outbox.empty(); first = false) {
        if (!first || s->read_since_write > 1) co_await gather(*s);
        s->read_since_write = 0;
        run.clear();
        buffers.clear();
        std::size_t octets = 0;
        while (!s->outbox.empty() && (run.empty() || octets + s->outbox.front().octets.size() <= run_octets)) {
            octets += s->outbox.front().octets.size();
            run.push_back(std::move(s->outbox.front()));
            s->outbox.pop_front();
            buffers.push_back(asio::buffer(run.back().octets));
        }
        s->outbox_octets -= octets;
        const error_code ec = co_await write_run(*s, buffers);
        if (ec && !s->behind_failed) s->behind_failed = ec;
        for (Outgoing& item : run) item.done.send(ec);
    }
}

// Whether messages came into the outbox while the writer waited for them:
// on an event loop's context, for the rest of the loop's turn, or until
// enough wait that the next hop had better start on them.
asio::awaitable<bool> more_came(std::shared_ptr<Shared> s) {
    if (s->driven == nullptr) co_return false;
    s->parked = true;
    s->driven->at_next_turn([weak = std::weak_ptr<Shared>(s)] {
        if (const auto shared = weak.lock()) shared->unpark.ring();
    });
    (void)co_await s->unpark.wait();
    s->parked = false;
    co_return !s->outbox.empty();
}

// Writes what waits in the outbox and what comes while the writer waits
// for more; `writing` is set.
asio::awaitable<void> drain_and_stop(std::shared_ptr<Shared> s) {
    // (No co_await in the loop's condition: g++ 12 mishandles it.)
    for (;;) {
        co_await drain(s);
        const bool more = co_await more_came(s);
        if (!more) break;
    }
    s->writing = false;
}

// A message joined the outbox behind the writer: a parked writer takes it
// at the end of the loop's turn, or at once when enough wait.
void queued_behind_writer(Shared& s) {
    if (!s.parked) return;
    if (s.outbox.size() >= parked_messages) {
        s.unpark.ring();
    } else {
        s.driven->want_turn();
    }
}

using Messages = std::span<const std::span<const std::uint8_t>>;

// Messages in order, on the strand; the first failure. They stay valid
// until this returns. With nobody writing they go out as one run, else each
// waits in the outbox behind the messages there.
asio::awaitable<error_code> send_messages(std::shared_ptr<Shared> s, Messages messages) {
    if (messages.empty()) co_return error_code{};
    if (s->writing) {
        std::vector<runtime::OneshotReceiver<error_code>> outcomes;
        for (const std::span<const std::uint8_t> octets : messages) {
            auto [tx, rx] = runtime::make_oneshot<error_code>();
            s->outbox.push_back(Outgoing{std::vector<std::uint8_t>(octets.begin(), octets.end()), std::move(tx)});
            s->outbox_octets += octets.size();
            outcomes.push_back(std::move(rx));
        }
        queued_behind_writer(*s);
        error_code first;
        for (const auto& outcome : outcomes) {
            const error_code ec = (co_await outcome.receive()).value_or(asio::error::operation_aborted);
            if (!first) first = ec;
        }
        co_return first;
    }
    s->writing = true;
    error_code ec;
    try {
        if (messages.size() == 1) {
            ec = co_await write_message(*s, asio::buffer(messages.front().data(), messages.front().size()));
        } else {
            std::vector<asio::const_buffer> run;
            run.reserve(messages.size());
            for (const std::span<const std::uint8_t> octets : messages) run.emplace_back(octets.data(), octets.size());
            ec = co_await write_run(*s, run);
        }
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

// One message into the outbox, on the strand, without waiting for its
// write while the outbox has room; a writer is started when none runs.
// Nothing when the outbox is full: the message then waits for its own
// write (`send_message_behind`).
std::optional<error_code> queue_message_behind(const std::shared_ptr<Shared>& s, std::span<const std::uint8_t> octets) {
    if (s->behind_failed) return *s->behind_failed;
    if (s->writing && s->outbox_octets + octets.size() > behind_octets) return std::nullopt;
    s->outbox.push_back(Outgoing{std::vector<std::uint8_t>(octets.begin(), octets.end()), {}});
    s->outbox_octets += octets.size();
    if (!s->writing) {
        s->writing = true;
        asio::co_spawn(s->strand, drain_and_stop(s), asio::detached);
    } else {
        queued_behind_writer(*s);
    }
    return error_code{};
}

asio::awaitable<error_code> send_message_behind(std::shared_ptr<Shared> s, std::span<const std::uint8_t> octets) {
    if (const std::optional<error_code> queued = queue_message_behind(s, octets)) co_return *queued;
    co_return co_await send_messages(std::move(s), std::span(&octets, 1));
}

asio::awaitable<error_code> send_copy_behind(std::shared_ptr<Shared> s, std::vector<std::uint8_t> octets) {
    co_return co_await send_message_behind(std::move(s), octets);
}

// The same from another executor, on copies.
asio::awaitable<error_code> send_copies(std::shared_ptr<Shared> s, std::vector<std::vector<std::uint8_t>> copies) {
    const std::vector<std::span<const std::uint8_t>> messages(copies.begin(), copies.end());
    co_return co_await send_messages(std::move(s), messages);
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

}  // namespace
}  // namespace sc_tls

using namespace sc_tls;

namespace {

Result<void> send_outcome(error_code ec) {
    if (!ec) return {};
    return fail(websocket_error(ScWebSocketErrorKind::Send, fmt::format("WebSocket send failed: {}", ec.message())));
}

}  // namespace

TlsWebSocket::Shared::Shared(runtime::Executor on, beast::tcp_stream tcp, SSL* ssl)
    : strand(std::move(on)),
      one_thread(runtime::single_threaded_context(runtime::base_executor(strand))),
      driven(runtime::driven_context_of(strand)),
      ws(std::move(tcp), ssl),
      arrived(strand),
      room(strand),
      unpark(strand) {
    error_code ec;
    const auto endpoint = beast::get_lowest_layer(ws).socket().remote_endpoint(ec);
    if (!ec) peer = fmt::format("{}", fmt::streamed(endpoint));
}

void TlsWebSocket::Shared::move_to(runtime::DrivenContext& driven) {
    auto& socket = beast::get_lowest_layer(ws).socket();
    error_code ec;
    const auto protocol = socket.local_endpoint(ec).protocol();
    if (ec) return;  // it stays where it is, and fails there
    if (const std::error_code watched = driven.watch_reactor(socket.native_handle())) {
        BACNET_LOG(warn, "bacnet_transport::sc", "The hub connection stays on the I/O thread",
                   ("error", watched.message()));
        return;
    }
    const int fd = socket.release(ec);
    if (ec) return;
    asio::ip::tcp::socket moved(driven.descriptor_home());
    moved.assign(protocol, fd, ec);
    if (ec) {
        // Nothing holds the connection any more: it ends, as a lost one does.
        BACNET_LOG(error, "bacnet_transport::sc", "Cannot move the hub connection to the event loop",
                   ("error", ec.message()));
        ::close(fd);
        return;
    }
    socket = std::move(moved);
    ws.next_layer().moved_to(driven);
}

TlsWebSocket::TlsWebSocket(std::shared_ptr<Shared> shared) noexcept : shared_(std::move(shared)) {}

TlsWebSocket::~TlsWebSocket() {
    // Operations still running hold their own handle on the stream; closing
    // the socket on the strand makes them end, and a reader waiting for
    // room stops.
    auto strand = shared_->strand;
    asio::post(strand, [shared = std::move(shared_)] {
        error_code ignored;
        shared->ws.next_layer().starting();
        beast::get_lowest_layer(shared->ws).socket().close(ignored);
        shared->closing = true;
        shared->room.ring();
    });
}

asio::awaitable<Result<void>> TlsWebSocket::send(std::span<const std::uint8_t> octets) {
    co_return co_await send_all(std::span(&octets, 1));
}

asio::awaitable<Result<void>> TlsWebSocket::send_all(std::span<const std::span<const std::uint8_t>> messages) {
    error_code ec;
    if (shared_->home(co_await asio::this_coro::executor)) {
        ec = co_await send_messages(shared_, messages);
    } else {
        std::vector<std::vector<std::uint8_t>> copies;
        copies.reserve(messages.size());
        for (const std::span<const std::uint8_t> octets : messages) copies.emplace_back(octets.begin(), octets.end());
        ec = co_await on_strand(shared_->strand, send_copies(shared_, std::move(copies)));
    }
    co_return send_outcome(ec);
}

std::optional<Result<void>> TlsWebSocket::try_send_behind(const runtime::Executor& on,
                                                          std::span<const std::uint8_t> octets) {
    if (!shared_->home(on)) return std::nullopt;
    const std::optional<error_code> queued = queue_message_behind(shared_, octets);
    if (!queued) return std::nullopt;
    return send_outcome(*queued);
}

asio::awaitable<Result<void>> TlsWebSocket::send_behind(std::span<const std::uint8_t> octets) {
    error_code ec;
    if (shared_->home(co_await asio::this_coro::executor)) {
        ec = co_await send_message_behind(shared_, octets);
    } else {
        ec = co_await on_strand(shared_->strand,
                                send_copy_behind(shared_, std::vector<std::uint8_t>(octets.begin(), octets.end())));
    }
    co_return send_outcome(ec);
}

namespace {

// What a receive gives for a message the reader took; the kind of a failure
// is recorded. A text frame fails here; the caller answers it with a Close.
Result<Bytes> received(Shared& s, ReadOutcome outcome) {
    const auto failed = [&s](ScWebSocketErrorKind kind, std::string message) {
        s.recv_failure.store(static_cast<int>(kind));
        return fail(websocket_error(kind, std::move(message)));
    };
    if (outcome.ec == websocket::error::closed) return failed(ScWebSocketErrorKind::Closed, "WebSocket closed");
    if (outcome.ec == asio::error::eof || outcome.ec == asio::ssl::error::stream_truncated) {
        return failed(ScWebSocketErrorKind::StreamEnded, "WebSocket stream ended");
    }
    if (outcome.ec) {
        return failed(ScWebSocketErrorKind::Receive, fmt::format("WebSocket recv error: {}", outcome.ec.message()));
    }
    if (outcome.text) return failed(ScWebSocketErrorKind::NonBinaryFrame, "non-binary WebSocket frame received");
    return Bytes::from_vector(std::move(outcome.payload));
}

websocket::close_reason non_binary_close() {
    return websocket::close_reason(websocket::close_code::unknown_data, "BACnet/SC requires binary frames");
}

}  // namespace

asio::awaitable<Result<Bytes>> TlsWebSocket::recv() {
    ReadOutcome outcome;
    if (shared_->home(co_await asio::this_coro::executor)) {
        outcome = co_await take_message(shared_);
    } else {
        outcome = co_await on_strand(shared_->strand, take_message(shared_));
    }
    const bool text = !outcome.ec && outcome.text;
    Result<Bytes> message = received(*shared_, std::move(outcome));
    if (text) co_await close_with(shared_, non_binary_close());
    co_return message;
}

bool TlsWebSocket::ring_on_arrival(const runtime::Executor& on, std::shared_ptr<runtime::Doorbell> bell) {
    if (!bell) {
        if (on && shared_->home(on)) {
            shared_->watcher.reset();
        } else {
            asio::post(shared_->strand, [shared = shared_] { shared->watcher.reset(); });
        }
        return true;
    }
    if (!shared_->home(on)) return false;
    shared_->watcher = std::move(bell);
    // A message read before the bell was hung is not missed.
    if (!shared_->inbox.empty()) shared_->watcher->ring();
    return true;
}

std::optional<Result<Bytes>> TlsWebSocket::poll_recv() {
    std::optional<ReadOutcome> outcome = try_take_message(shared_);
    if (!outcome) return std::nullopt;
    const bool text = !outcome->ec && outcome->text;
    Result<Bytes> message = received(*shared_, std::move(*outcome));
    if (text) asio::co_spawn(shared_->strand, close_with(shared_, non_binary_close()), asio::detached);
    return message;
}

asio::awaitable<void> TlsWebSocket::close() {
    // A Close frame without a status code.
    co_await close_with(shared_, websocket::close_reason());
}

asio::awaitable<void> TlsWebSocket::close(std::uint16_t code, std::string_view reason) {
    co_await close_with(shared_, websocket::close_reason(static_cast<websocket::close_code>(code), reason));
}

std::optional<ScPeerClose> TlsWebSocket::peer_close() const {
    const std::lock_guard lock(shared_->peer_close_mutex);
    return shared_->peer_close;
}

std::optional<runtime::Executor> TlsWebSocket::executor() const { return shared_->strand; }

std::string TlsWebSocket::remote_endpoint() const { return shared_->peer; }

std::optional<ScWebSocketErrorKind> TlsWebSocket::last_recv_failure() const noexcept {
    const int kind = shared_->recv_failure.load();
    if (kind < 0) return std::nullopt;
    return static_cast<ScWebSocketErrorKind>(kind);
}

}  // namespace bacnet
