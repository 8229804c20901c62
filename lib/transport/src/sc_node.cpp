// The BACnet/SC node's shell: start with its handshake and start-time
// failover, the send path, stop and abort, and the background task that
// reads the hub, feeds `ScNodeLink`, reconnects with back-off, fails over
// to a second hub and returns to the primary one.
//
// The background task never reads the WebSocket itself: a reader task per
// WebSocket keeps one receive in flight and hands the frames over a short
// queue, so that waking for a heartbeat tick never cancels a receive
// half-way through a message. Both run where the WebSocket does its own
// work (a TLS WebSocket's strand), so a frame reaches the node's queue
// without crossing threads, and the reader hands on each frame the
// WebSocket has already read ahead while the task goes through the ones
// before it.
#include "bacnet/transport/sc_node.hpp"

#include "bacnet/log.hpp"
#include "bacnet/runtime/async_locked.hpp"
#include "bacnet/runtime/channel.hpp"
#include "bacnet/runtime/doorbell.hpp"
#include "bacnet/runtime/timeout.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <random>
#include <system_error>

namespace bacnet {

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using Clock = std::chrono::steady_clock;
using Connection = ScTransport::Connection;
using ActiveWs = ScTransport::ActiveWs;
using WsHandle = std::shared_ptr<WebSocketPort>;
using Inbound = runtime::Channel<Result<Bytes>>;

constexpr std::string_view target = "bacnet_transport::sc";
constexpr std::uint16_t default_max_apdu = largest_max_apdu_length;
constexpr auto disconnect_send_limit = std::chrono::seconds(2);
/// Frames the reader may hand on before the task takes them.
constexpr std::size_t reader_queue_frames = 16;

awaitable<void> sleep_for(std::chrono::milliseconds delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
}

awaitable<void> set_disconnected(Connection& connection, const ScStateSender& state_tx) {
    auto locked = co_await connection.lock();
    locked->state = ScConnectionState::Disconnected;
    state_tx.send(ScConnectionState::Disconnected);
}

awaitable<bool> is_eligible(Connection& connection) {
    auto locked = co_await connection.lock();
    co_return locked->retry_eligible;
}

awaitable<void> reset_for_retry(Connection& connection, const ScStateSender& state_tx) {
    auto locked = co_await connection.lock();
    locked->reset_for_connect_retry();
    state_tx.send(locked->state);
}

/// A fresh record for one handshake attempt with the live record's
/// identity and local limits.
awaitable<std::shared_ptr<Connection>> connect_probe_from(Connection& live) {
    auto locked = co_await live.lock();
    ScConnection probe(locked->local_vmac, locked->local_device_uuid);
    probe.local_max_bvlc_length = locked->local_max_bvlc_length;
    probe.local_max_npdu_length = locked->local_max_npdu_length;
    co_return std::make_shared<Connection>(std::move(probe));
}

/// A failed probe hands on only what it learnt of the node's identity: a
/// VMAC redrawn after a duplicate refusal and a lost eligibility.
awaitable<void> absorb_failed_connect_probe(Connection& live, Connection& probe) {
    auto probe_locked = co_await probe.lock();
    auto live_locked = co_await live.lock();
    live_locked->local_vmac = probe_locked->local_vmac;
    if (!probe_locked->retry_eligible) live_locked->retry_eligible = false;
}

/// A second hub's WebSocket: redialled when there is a connector that
/// succeeds, else the second WebSocket (taken, so it serves once).
awaitable<WsHandle> failover_websocket(const ScConnector& connector, WsHandle& second, std::uint64_t timeout_ms) {
    if (connector) {
        auto dialled = co_await dial_connector(connector, timeout_ms);
        if (dialled) co_return std::move(*dialled);
        BACNET_LOG(warn, target, "BACnet/SC failover WebSocket redial failed", ("e", dialled.error()));
    }
    co_return std::exchange(second, nullptr);
}

// One receive always in flight on `ws`; frames go to `inbound` one at a
// time, the first receive error last.
awaitable<void> read_frames(WsHandle ws, std::shared_ptr<Inbound> inbound) {
    for (;;) {
        Result<Bytes> frame = co_await ws->recv();
        const bool failed = !frame;
        if (!co_await inbound->send(std::move(frame)) || failed) co_return;
    }
}

struct Reader {
    std::shared_ptr<Inbound> inbound;
    runtime::ScopedTask task;
};

/// Starts `body` where `ws` does its own work, else on the pool.
runtime::TaskHandle spawn_beside(const WebSocketPort& ws, awaitable<void> body) {
    if (const std::optional<runtime::Executor> home = ws.executor()) return runtime::spawn_on(*home, std::move(body));
    return runtime::spawn(std::move(body));
}

Reader start_reader(const WsHandle& ws, const std::shared_ptr<runtime::Doorbell>& bell) {
    auto inbound = Inbound::create(reader_queue_frames);
    inbound->set_doorbell(bell);
    runtime::ScopedTask task(spawn_beside(*ws, read_frames(ws, inbound)));
    return Reader{std::move(inbound), std::move(task)};
}

/// The restore task: tells the failover hub goodbye, then lets its
/// WebSocket (and the reader still waiting on it) go.
awaitable<void> send_disconnect_request(Result<ScMessage> request, WsHandle old_ws, std::uint64_t timeout_ms,
                                        Reader old_reader) {
    if (request) {
        const Bytes octets = encode_sc_message(*request);
        auto sent = co_await runtime::with_timeout(old_ws->send(octets), std::chrono::milliseconds(timeout_ms));
        if (!sent) {
            BACNET_LOG(warn, target, "BACnet/SC failover disconnect request timed out during primary restore");
        } else if (!*sent) {
            BACNET_LOG(warn, target, "BACnet/SC failover disconnect request failed during primary restore",
                       ("e", sent->error()));
        }
    }
    old_reader.task = runtime::ScopedTask{};
    old_ws.reset();
}

/// What the background task holds.
struct TaskContext {
    std::optional<ScReconnectConfig> reconnect;
    WsHandle current;
    std::shared_ptr<Connection> connection;
    std::shared_ptr<ActiveWs> active_ws;
    std::shared_ptr<ScTransport::RestoreSlot> restore_slot;
    std::shared_ptr<std::atomic<std::uint16_t>> effective_max_apdu;
    std::shared_ptr<ScStateSender> state_tx;
    NpduSender queue;
    WsHandle primary_ws;
    ScConnector primary_connector;
    ScConnector failover_connector;
    WsHandle second_ws;
    std::uint64_t connect_timeout_ms = 0;
    std::uint64_t heartbeat_interval_ms = 0;
    std::uint64_t heartbeat_timeout_ms = 0;
    bool on_failover = false;
};

/// Makes the record of a probe that shook hands the live one, and `ws` the
/// WebSocket of the send path.
awaitable<void> publish_connected_ws(TaskContext& ctx, const WsHandle& ws, Connection& probe) {
    ScConnection fresh = *co_await probe.lock();
    auto slot = co_await ctx.active_ws->lock();
    auto live = co_await ctx.connection->lock();
    *live = std::move(fresh);
    *slot = ws;
    ctx.effective_max_apdu->store(effective_max_apdu_length(*live));
    ctx.state_tx->send(live->state);
}

class BackgroundTask {
public:
    explicit BackgroundTask(TaskContext ctx) : ctx_(std::move(ctx)) {}

    awaitable<void> run() {
        bell_ = std::make_shared<runtime::Doorbell>(co_await asio::this_coro::executor);
        const Clock::time_point start = Clock::now();
        const std::uint64_t restore_ms = ctx_.reconnect ? ctx_.reconnect->initial_delay_ms : 1;
        restore_period_ =
            std::chrono::milliseconds(std::clamp<std::uint64_t>(restore_ms, 1, ScReconnectBackoff::longest_wait_ms));
        next_restore_ = start + restore_period_;
        next_heartbeat_ = start + interval();
        link_.emplace(interval(), std::chrono::milliseconds(ctx_.heartbeat_timeout_ms), start);
        reader_ = start_reader(ctx_.current, bell_);
        for (;;) {
            co_await run_connection();
            reader_ = Reader{};
            if (!ctx_.reconnect) co_return;
            if (!co_await reconnect()) co_return;
            const Clock::time_point now = Clock::now();
            next_heartbeat_ = now + interval();
            link_->restart(now);
            reader_ = start_reader(ctx_.current, bell_);
        }
    }

private:
    std::chrono::milliseconds interval() const { return std::chrono::milliseconds(ctx_.heartbeat_interval_ms); }

    static std::size_t draw_first() {
        thread_local std::minstd_rand rng{std::random_device{}()};
        return rng() % 3;
    }

    // Until the connection ends.
    awaitable<void> run_connection() {
        for (;;) {
            const Clock::time_point now = Clock::now();
            const bool restore_enabled = ctx_.reconnect && ctx_.on_failover;
            const std::size_t first = draw_first();
            bool handled = false;
            for (std::size_t k = 0; k < 3 && !handled; ++k) {
                switch ((first + k) % 3) {
                    case 0:
                        if (auto frame = reader_.inbound->try_receive()) {
                            handled = true;
                            if (co_await on_frame(std::move(*frame))) co_return;
                        }
                        break;
                    case 1:
                        if (restore_enabled && now >= next_restore_) {
                            handled = true;
                            next_restore_ = advance(next_restore_, restore_period_, now);
                            co_await attempt_primary_restore();
                        }
                        break;
                    default:
                        if (now >= next_heartbeat_) {
                            handled = true;
                            next_heartbeat_ = advance(next_heartbeat_, interval(), now);
                            if (co_await on_heartbeat_tick(now)) co_return;
                        }
                        break;
                }
            }
            if (handled) continue;
            bell_->ring_at(restore_enabled ? std::min(next_heartbeat_, next_restore_) : next_heartbeat_);
            if (!co_await bell_->wait()) runtime::detail::throw_cancelled();
        }
    }

    // Missed ticks are skipped, not caught up.
    static Clock::time_point advance(Clock::time_point tick, std::chrono::milliseconds period, Clock::time_point now) {
        tick += period;
        return tick <= now ? now + period : tick;
    }

    // True when the connection is over.
    awaitable<bool> on_frame(Result<Bytes> frame) {
        if (!frame) {
            BACNET_LOG(warn, target, fmt::format("BACnet/SC recv error: {}", frame.error()));
            co_await set_disconnected(*ctx_.connection, *ctx_.state_tx);
            co_return true;
        }
        ScNodeLink::FrameOutcome outcome;
        {
            std::optional<Connection::Guard> locked = ctx_.connection->try_lock();
            if (!locked) locked.emplace(co_await ctx_.connection->lock());
            outcome = link_->on_frame(**locked, *frame, Clock::now());
            if (outcome.published) ctx_.state_tx->send(*outcome.published);
        }
        if (outcome.npdu && !ctx_.queue.try_send(std::move(*outcome.npdu))) {
            BACNET_LOG(warn, target, "SC transport: NPDU channel full, dropping incoming message");
        }
        if (outcome.reply) {
            auto sent = co_await ctx_.current->send(outcome.reply->octets);
            if (!sent) BACNET_LOG(warn, target, fmt::format(fmt::runtime(outcome.reply->failure_text), sent.error()));
        }
        co_return outcome.end;
    }

    awaitable<bool> on_heartbeat_tick(Clock::time_point now) {
        ScNodeLink::TickOutcome tick;
        {
            auto locked = co_await ctx_.connection->lock();
            tick = link_->on_heartbeat_tick(*locked, now);
        }
        if (tick.heartbeat_request) {
            auto sent = co_await ctx_.current->send(tick.heartbeat_request->second);
            if (!sent) {
                BACNET_LOG(warn, target, fmt::format("BACnet/SC heartbeat send error: {}", sent.error()));
                co_await set_disconnected(*ctx_.connection, *ctx_.state_tx);
                co_return true;
            }
            link_->heartbeat_sent(tick.heartbeat_request->first);
        }
        if (tick.disconnect) {
            BACNET_LOG(warn, target, "BACnet/SC heartbeat timeout — disconnecting");
            co_await set_disconnected(*ctx_.connection, *ctx_.state_tx);
            co_return true;
        }
        co_return false;
    }

    // The reconnection procedure; true when a new connection is up.
    awaitable<bool> reconnect() {
        const ScReconnectConfig config = *ctx_.reconnect;
        BACNET_LOG(warn, target, "SC transport disconnected, attempting reconnection");
        ScReconnectBackoff backoff(config);
        while (const std::optional<std::uint32_t> attempt = backoff.next_attempt()) {
            co_await sleep_for(backoff.delay());
            {
                auto locked = co_await ctx_.connection->lock();
                if (!locked->retry_eligible) {
                    locked.unlock();
                    BACNET_LOG(warn, target, "SC reconnection skipped without retry eligibility",
                               ("attempt", *attempt));
                    break;
                }
                locked->reset_for_connect_retry();
                ctx_.state_tx->send(locked->state);
            }
            WsHandle chosen = ctx_.current;
            const ScConnector& connector = ctx_.on_failover ? ctx_.failover_connector : ctx_.primary_connector;
            if (connector) {
                auto dialled = co_await dial_connector(connector, ctx_.connect_timeout_ms);
                if (!dialled) {
                    BACNET_LOG(warn, target, "SC reconnection redial failed", ("e", dialled.error()),
                               ("attempt", *attempt));
                    backoff.on_failure();
                    continue;
                }
                chosen = std::move(*dialled);
            }
            auto probe = co_await connect_probe_from(*ctx_.connection);
            auto shaken = co_await perform_handshake(*chosen, *probe, nullptr, ctx_.connect_timeout_ms);
            if (shaken) {
                co_await publish_connected_ws(ctx_, chosen, *probe);
                ctx_.current = std::move(chosen);
                BACNET_LOG(info, target, "SC reconnected after backoff", ("attempt", *attempt));
                co_return true;
            }
            co_await absorb_failed_connect_probe(*ctx_.connection, *probe);
            if (!co_await is_eligible(*ctx_.connection)) {
                BACNET_LOG(warn, target, "SC reconnection failed without retry eligibility", ("e", shaken.error()),
                           ("attempt", *attempt));
                break;
            }
            const std::chrono::milliseconds next = backoff.on_failure();
            BACNET_LOG(warn, target, fmt::format("SC reconnection failed, retrying in {}", next),
                       ("e", shaken.error()), ("attempt", *attempt));
        }
        if (!ctx_.on_failover && co_await is_eligible(*ctx_.connection) && co_await to_failover_hub()) co_return true;
        BACNET_LOG(warn, target, "SC reconnection: max retries exhausted, giving up",
                   ("max_retries", config.max_retries));
        co_await set_disconnected(*ctx_.connection, *ctx_.state_tx);
        co_return false;
    }

    awaitable<bool> to_failover_hub() {
        WsHandle failover =
            co_await failover_websocket(ctx_.failover_connector, ctx_.second_ws, ctx_.connect_timeout_ms);
        if (!failover) co_return false;
        BACNET_LOG(warn, target, "SC primary reconnection exhausted, attempting failover hub");
        co_await reset_for_retry(*ctx_.connection, *ctx_.state_tx);
        auto probe = co_await connect_probe_from(*ctx_.connection);
        auto shaken = co_await perform_handshake(*failover, *probe, nullptr, ctx_.connect_timeout_ms);
        if (!shaken) {
            co_await absorb_failed_connect_probe(*ctx_.connection, *probe);
            BACNET_LOG(warn, target, "SC failover connection failed", ("e", shaken.error()));
            co_return false;
        }
        co_await publish_connected_ws(ctx_, failover, *probe);
        ctx_.current = std::move(failover);
        ctx_.on_failover = true;
        BACNET_LOG(info, target, "SC connected to failover hub after primary reconnect exhaustion");
        co_return true;
    }

    awaitable<void> attempt_primary_restore() {
        if (!co_await is_eligible(*ctx_.connection)) {
            BACNET_LOG(debug, target, "SC primary restore skipped without retry eligibility");
            co_return;
        }
        WsHandle primary = ctx_.primary_ws;
        if (ctx_.primary_connector) {
            auto dialled = co_await dial_connector(ctx_.primary_connector, ctx_.connect_timeout_ms);
            if (!dialled) {
                BACNET_LOG(debug, target, "SC primary restore attempt failed while failover active",
                           ("e", dialled.error()));
                co_return;
            }
            primary = std::move(*dialled);
        }
        auto probe = co_await connect_probe_from(*ctx_.connection);
        auto shaken = co_await perform_handshake(*primary, *probe, nullptr, ctx_.connect_timeout_ms);
        if (!shaken) {
            co_await absorb_failed_connect_probe(*ctx_.connection, *probe);
            BACNET_LOG(debug, target, "SC primary restore attempt failed while failover active", ("e", shaken.error()));
            co_return;
        }
        Result<ScMessage> goodbye = fail(Error::encoding("no connection"));
        {
            auto live = co_await ctx_.connection->lock();
            ScConnection copy = *live;
            goodbye = copy.build_disconnect_request();
        }
        co_await publish_connected_ws(ctx_, primary, *probe);
        runtime::TaskHandle restore = runtime::spawn(send_disconnect_request(
            std::move(goodbye), std::exchange(ctx_.current, primary), ctx_.connect_timeout_ms, std::move(reader_)));
        {
            const std::lock_guard lock(ctx_.restore_slot->mutex);
            if (ctx_.restore_slot->task) ctx_.restore_slot->task->abort();
            ctx_.restore_slot->task = std::move(restore);
        }
        ctx_.on_failover = false;
        link_->restart(Clock::now());
        reader_ = start_reader(ctx_.current, bell_);
        BACNET_LOG(info, target, "SC restored primary hub while failover was active");
    }

    TaskContext ctx_;
    std::shared_ptr<runtime::Doorbell> bell_;
    std::optional<ScNodeLink> link_;
    Reader reader_;
    Clock::time_point next_heartbeat_;
    Clock::time_point next_restore_;
    std::chrono::milliseconds restore_period_{1};
};

awaitable<void> background_task(TaskContext ctx) {
    BackgroundTask task(std::move(ctx));
    co_await task.run();
}

}  // namespace

ScTransport::ScTransport(std::shared_ptr<WebSocketPort> websocket, ScVmac vmac)
    : primary_ws_(std::move(websocket)),
      device_uuid_(random_device_uuid()),
      vmac_(vmac),
      effective_max_apdu_(std::make_shared<std::atomic<std::uint16_t>>(default_max_apdu)),
      state_tx_(std::make_shared<ScStateSender>(runtime::make_watch(ScConnectionState::Disconnected).first)),
      restore_task_(std::make_shared<RestoreSlot>()) {}

ScTransport::~ScTransport() { (void)abort_background_task_and_drop_sockets(); }

SmallOctets ScTransport::local_mac() const { return SmallOctets(vmac_.begin(), vmac_.end()); }

awaitable<Result<NpduReceiver>> ScTransport::start() {
    if (reconnect_) {
        if (auto valid = reconnect_->validate(); !valid) co_return fail(std::move(valid.error()));
    }
    if (auto valid = validate_heartbeat_timing_ms(heartbeat_interval_ms_, heartbeat_timeout_ms_); !valid) {
        co_return fail(std::move(valid.error()));
    }
    auto [queue_tx, queue_rx] = runtime::make_channel<ReceivedNpdu>(64);
    if (!primary_ws_) co_return fail(Error::encoding("BACnet/SC transport already started"));
    WsHandle ws = std::exchange(primary_ws_, nullptr);
    const WsHandle primary = ws;
    connection_ = std::make_shared<Connection>(ScConnection(vmac_, device_uuid_));
    WsHandle second = std::exchange(failover_ws_, nullptr);
    bool on_failover = false;

    auto shaken = co_await perform_handshake(*ws, *connection_, state_tx_.get(), connect_timeout_ms_);
    if (!shaken) {
        bool recovered = false;
        if (co_await is_eligible(*connection_) && (failover_connector_ || second)) {
            WsHandle failover = co_await failover_websocket(failover_connector_, second, connect_timeout_ms_);
            if (failover) {
                BACNET_LOG(debug, target, "BACnet/SC primary connect failed, attempting failover");
                co_await reset_for_retry(*connection_, *state_tx_);
                if (co_await perform_handshake(*failover, *connection_, state_tx_.get(), connect_timeout_ms_)) {
                    ws = std::move(failover);
                    on_failover = true;
                    recovered = true;
                }
            }
        }
        if (!recovered) {
            vmac_ = (co_await connection_->lock())->local_vmac;
            co_return fail(std::move(shaken.error()));
        }
    }
    {
        auto locked = co_await connection_->lock();
        vmac_ = locked->local_vmac;
        effective_max_apdu_->store(bacnet::effective_max_apdu_length(*locked));
    }
    active_ws_ = std::make_shared<ActiveWs>(ws);

    TaskContext ctx{.reconnect = reconnect_,
                    .current = ws,
                    .connection = connection_,
                    .active_ws = active_ws_,
                    .restore_slot = restore_task_,
                    .effective_max_apdu = effective_max_apdu_,
                    .state_tx = state_tx_,
                    .queue = std::move(queue_tx),
                    .primary_ws = primary,
                    .primary_connector = primary_connector_,
                    .failover_connector = failover_connector_,
                    .second_ws = std::move(second),
                    .connect_timeout_ms = connect_timeout_ms_,
                    .heartbeat_interval_ms = heartbeat_interval_ms_,
                    .heartbeat_timeout_ms = heartbeat_timeout_ms_,
                    .on_failover = on_failover};
    loop_task_ = spawn_beside(*ws, background_task(std::move(ctx)));
    co_return std::move(queue_rx);
}

awaitable<Result<void>> ScTransport::send_unicast_inner(std::span<const std::uint8_t> npdu,
                                                        std::span<const std::uint8_t> vmac,
                                                        std::span<const DataAttribute> attributes) {
    const std::optional<ScVmac> destination = sc_vmac_from(vmac);
    if (!destination) {
        co_return fail(Error::encoding(fmt::format("BACnet/SC VMAC must be 6 bytes, got {}", vmac.size())));
    }
    const std::shared_ptr<ActiveWs> active = active_ws_;
    const std::shared_ptr<Connection> connection = connection_;
    if (!active || !connection) {
        co_return fail(
            Error::transport(std::make_error_code(std::errc::not_connected), "BACnet/SC transport not started"));
    }
    ScMessage message;
    std::uint16_t peer_max_bvlc = 0;
    WsHandle ws;
    {
        // Free at once nearly always; waiting only when another send holds them.
        std::optional<ActiveWs::Guard> slot = active->try_lock();
        if (!slot) slot.emplace(co_await active->lock());
        std::optional<Connection::Guard> held = connection->try_lock();
        if (!held) held.emplace(co_await connection->lock());
        Connection::Guard& locked = *held;
        if (locked->state != ScConnectionState::Connected) {
            co_return fail(Error::encoding("BACnet/SC transport not in Connected state"));
        }
        if (npdu.size() > locked->hub_max_npdu_length) {
            co_return fail(Error::encoding(fmt::format("BACnet/SC NPDU length {} exceeds peer Max-NPDU-Length {}",
                                                       npdu.size(), locked->hub_max_npdu_length)));
        }
        auto built = locked->build_encapsulated_npdu_with_data_attributes(*destination, npdu, attributes);
        if (!built) co_return fail(std::move(built.error()));
        message = std::move(*built);
        peer_max_bvlc = locked->hub_max_bvlc_length;
        ws = **slot;
    }
    const Bytes octets = encode_sc_message(message);
    if (octets.size() > peer_max_bvlc) {
        co_return fail(Error::encoding(fmt::format("BACnet/SC encoded BVLC length {} exceeds peer Max-BVLC-Length {}",
                                                   octets.size(), peer_max_bvlc)));
    }
    co_return co_await ws->send(octets);
}

awaitable<Result<void>> ScTransport::stop() {
    if (active_ws_ && connection_) {
        WsHandle ws;
        Result<ScMessage> request = fail(Error::encoding("no connection"));
        {
            auto slot = co_await active_ws_->lock();
            auto locked = co_await connection_->lock();
            request = locked->build_disconnect_request();
            if (request) state_tx_->send(locked->state);
            ws = *slot;
        }
        if (request && ws) {
            const Bytes octets = encode_sc_message(*request);
            (void)co_await runtime::with_timeout(ws->send(octets), disconnect_send_limit);
        }
    }
    const std::shared_ptr<Connection> connection = connection_;
    auto [loop, restore] = abort_background_task_and_drop_sockets();
    if (loop) co_await loop->join();
    if (restore) co_await restore->join();
    if (connection) co_await set_disconnected(*connection, *state_tx_);
    co_return Result<void>{};
}

std::pair<std::optional<runtime::TaskHandle>, std::optional<runtime::TaskHandle>>
ScTransport::abort_background_task_and_drop_sockets() {
    std::optional<runtime::TaskHandle> loop = std::exchange(loop_task_, std::nullopt);
    if (loop) loop->abort();
    std::optional<runtime::TaskHandle> restore;
    {
        const std::lock_guard lock(restore_task_->mutex);
        restore = std::exchange(restore_task_->task, std::nullopt);
    }
    if (restore) restore->abort();
    if (connection_) {
        if (auto locked = connection_->try_lock()) (*locked)->state = ScConnectionState::Disconnected;
    }
    effective_max_apdu_->store(default_max_apdu);
    state_tx_->send(ScConnectionState::Disconnected);
    active_ws_.reset();
    connection_.reset();
    primary_ws_.reset();
    failover_ws_.reset();
    return {std::move(loop), std::move(restore)};
}

}  // namespace bacnet
