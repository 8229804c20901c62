// The BACnet/SC node's shell: start with its handshake and start-time
// failover, the send path, stop and abort, and the background task that
// reads the hub, feeds `ScNodeLink`, reconnects with back-off, fails over
// to a second hub and returns to the primary one.
//
// The background task never waits in a receive itself, so that waking for a
// heartbeat tick never cancels one half-way through a message. Where the
// WebSocket does its own work on the task's executor (a TLS WebSocket's
// strand or event loop), the task takes the frames the WebSocket has read
// ahead straight from it, woken by its bell when one comes; elsewhere a
// reader task per WebSocket keeps one receive in flight and hands the
// frames over a short queue.
#include "bacnet/transport/sc_node.hpp"

#include "bacnet/log.hpp"
#include "bacnet/runtime/channel.hpp"
#include "bacnet/runtime/doorbell.hpp"
#include "bacnet/runtime/timeout.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <random>
#include <system_error>

namespace bacnet {

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using Clock = std::chrono::steady_clock;
using Live = ScTransport::Live;
using WsHandle = std::shared_ptr<WebSocketPort>;
using Inbound = runtime::Channel<Result<Bytes>>;

constexpr std::string_view sc_node_target = "bacnet_transport::sc";
// This is the APDU limit reported while no hub connection has set one: the constructor starts from
// it and an abort puts it back.
constexpr std::uint16_t default_max_apdu = largest_max_apdu_length;
// Bounds the goodbye in `stop`, so a hub that no longer reads can hold up a shutdown by two
// seconds at most.
constexpr auto disconnect_send_limit = std::chrono::seconds(2);
/// Frames the reader may hand on before the task takes them.
constexpr std::size_t reader_queue_frames = 16;

// The timer runs on the caller's own executor. A cancelled wait comes out as an exception, so an
// aborted back-off unwinds the coroutine instead of going on to the next attempt.
awaitable<void> sleep_for(std::chrono::milliseconds delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
}

// Takes the lock itself, so callers must have released it. The state is sent while the lock is
// held, which keeps the order seen by watchers the same as the order of changes to the record.
void set_disconnected(Live& live, const ScStateSender& state_tx) {
    const std::lock_guard lock(live.mutex);
    live.connection.state = ScConnectionState::Disconnected;
    state_tx.send(ScConnectionState::Disconnected);
}

// The answer is a snapshot: the lock is gone when it returns, so nothing may be held to it across
// a later wait.
bool is_eligible(Live& live) {
    const std::lock_guard lock(live.mutex);
    return live.connection.retry_eligible;
}

// Does not lock: for the live record the caller holds `live.mutex`, while `start` passes a record
// that nobody else can see yet.
void reset_for_retry(ScConnection& connection, const ScStateSender& state_tx) {
    connection.reset_for_connect_retry();
    state_tx.send(connection.state);
}

/// A fresh record for one handshake attempt with the live record's
/// identity and local limits; the attempt has it to itself.
ScConnection connect_probe_from(Live& live) {
    // The live record is only read here, so sends over a failover connection go on undisturbed
    // while a probe tries the primary hub.
    const std::lock_guard lock(live.mutex);
    ScConnection probe(live.connection.local_vmac, live.connection.local_device_uuid);
    probe.local_max_bvlc_length = live.connection.local_max_bvlc_length;
    probe.local_max_npdu_length = live.connection.local_max_npdu_length;
    return probe;
}

/// A failed probe hands on only what it learnt of the node's identity: a
/// VMAC redrawn after a duplicate refusal and a lost eligibility.
void absorb_failed_connect_probe(Live& live, const ScConnection& probe) {
    const std::lock_guard lock(live.mutex);
    live.connection.local_vmac = probe.local_vmac;
    // Eligibility only ever goes from true to false here; a probe that is still eligible does not
    // give it back to a live record that has lost it.
    if (!probe.retry_eligible) live.connection.retry_eligible = false;
}

/// A second hub's WebSocket: redialled when there is a connector that
/// succeeds, else the second WebSocket (taken, so it serves once).
awaitable<WsHandle> failover_websocket(const ScConnector& connector, WsHandle& second, std::uint64_t timeout_ms) {
    // A failed redial is not final: it is logged and the second WebSocket, if still there, is
    // tried instead. Null comes back when neither source has anything.
    if (connector) {
        auto dialled = co_await dial_connector(connector, timeout_ms);
        if (dialled) co_return std::move(*dialled);
        BACNET_LOG(warn, sc_node_target, "BACnet/SC failover WebSocket redial failed", ("e", dialled.error()));
    }
    // The exchange empties the caller's handle, so a second call without a working connector
    // yields null rather than a WebSocket that was already used.
    co_return std::exchange(second, nullptr);
}

// One receive always in flight on `ws`; frames go to `inbound` one at a
// time, the first receive error last.
awaitable<void> read_frames(WsHandle ws, std::shared_ptr<Inbound> inbound) {
    // Sending waits while the queue is full, so a slow background task stops the reading instead
    // of letting frames pile up. The loop ends when the queue takes no more or after the error
    // itself was handed on.
    for (;;) {
        Result<Bytes> frame = co_await ws->recv();
        // Noted before the frame is moved into the queue, because the moved-from result can no
        // longer be asked.
        const bool failed = !frame;
        if (!co_await inbound->send(std::move(frame)) || failed) co_return;
    }
}

/// Where the background task takes the frames of one WebSocket from: the
/// WebSocket itself where it can be polled from the task's executor (it
/// reads ahead and rings the task's bell), else a reader task's queue.
class Reader {
public:
    // An empty reader has neither a WebSocket nor a queue and yields no frames; assigning one is
    // how the background task lets go of its source.
    Reader() = default;
    Reader(Reader&& other) noexcept = default;
    Reader& operator=(Reader&& other) noexcept {
        if (this != &other) {
            // The old WebSocket must be told before its handle is overwritten, or it would keep
            // ringing the bell with nobody left to stop it. The source's handle is null after the
            // move, so its destructor does not silence the WebSocket that this reader took over.
            stop_ringing();
            polled_ = std::move(other.polled_);
            here_ = std::move(other.here_);
            inbound = std::move(other.inbound);
            task = std::move(other.task);
        }
        return *this;
    }
    ~Reader() { stop_ringing(); }

    /// `ws` rings where the background task runs, `here`.
    static Reader polling(WsHandle ws, runtime::Executor here) {
        Reader reader;
        reader.polled_ = std::move(ws);
        reader.here_ = std::move(here);
        return reader;
    }

    /// Before the reader leaves the background task: the WebSocket no
    /// longer rings the task's bell.
    void stop_ringing() {
        // The exchange makes a repeated call harmless and leaves the reader without a source. A
        // reader that uses a queue has no polled WebSocket, so for it this does nothing.
        if (const WsHandle ws = std::exchange(polled_, nullptr)) (void)ws->ring_on_arrival(here_, nullptr);
    }

    // Does not wait. An empty optional means there is no frame now, while an optional that holds a
    // failed result means the connection's receive side has ended.
    std::optional<Result<Bytes>> try_receive() {
        if (polled_) return polled_->poll_recv();
        if (inbound) return inbound->try_receive();
        return std::nullopt;
    }

    // These two are set only in queue mode, where the task fills the queue; a polling reader
    // leaves both empty.
    std::shared_ptr<Inbound> inbound;
    runtime::ScopedTask task;

private:
    WsHandle polled_;
    runtime::Executor here_;
};

/// Starts `body` where `ws` does its own work, else on the pool.
runtime::TaskHandle spawn_beside(const WebSocketPort& ws, awaitable<void> body) {
    if (const std::optional<runtime::Executor> home = ws.executor()) return runtime::spawn_on(*home, std::move(body));
    return runtime::spawn(std::move(body));
}

/// `here` is the background task's executor, where `bell` rings.
Reader start_reader(const WsHandle& ws, const std::shared_ptr<runtime::Doorbell>& bell,
                    const runtime::Executor& here) {
    // The WebSocket decides: when it accepts the bell for this executor it is polled directly, and
    // no reader task is started that would compete for its frames.
    if (ws->ring_on_arrival(here, bell)) return Reader::polling(ws, here);
    Reader reader;
    reader.inbound = Inbound::create(reader_queue_frames);
    // The bell is attached before the reader task starts, so that even the first frame queued
    // finds it in place.
    reader.inbound->set_doorbell(bell);
    reader.task = runtime::ScopedTask(spawn_beside(*ws, read_frames(ws, reader.inbound)));
    return reader;
}

/// The restore task: tells the failover hub goodbye, then lets its
/// WebSocket (and the reader still waiting on it) go.
awaitable<void> send_disconnect_request(Result<ScMessage> request, WsHandle old_ws, std::uint64_t timeout_ms,
                                        Reader old_reader) {
    if (request) {
        const Bytes octets = encode_sc_message(*request);
        // There are two layers of result: the outer one is empty-handed when the time ran out, the
        // inner one tells whether the send itself worked.
        auto sent = co_await runtime::with_timeout(old_ws->send(octets), std::chrono::milliseconds(timeout_ms));
        if (!sent) {
            BACNET_LOG(warn, sc_node_target, "BACnet/SC failover disconnect request timed out during primary restore");
        } else if (!*sent) {
            BACNET_LOG(warn, sc_node_target, "BACnet/SC failover disconnect request failed during primary restore",
                       ("e", sent->error()));
        }
    }
    old_reader = Reader{};
    old_ws.reset();
}

/// What the background task holds.
struct TaskContext {
    // When empty, a lost connection is final and no return to the primary hub is tried.
    std::optional<ScReconnectConfig> reconnect;
    // The WebSocket the background task reads and answers on. The send path uses `live->ws`
    // instead, so a change of connection must set both.
    WsHandle current;
    std::shared_ptr<Live> live;
    std::shared_ptr<ScTransport::RestoreSlot> restore_slot;
    std::shared_ptr<std::atomic<std::uint16_t>> effective_max_apdu;
    std::shared_ptr<ScStateSender> state_tx;
    NpduSender queue;
    // The WebSocket the node was given for the primary hub, kept even when the start ended on the
    // failover hub; a restore without a connector shakes hands on it again.
    WsHandle primary_ws;
    ScConnector primary_connector;
    ScConnector failover_connector;
    // Serves for one failover at most, since `failover_websocket` takes it out.
    WsHandle second_ws;
    std::uint64_t connect_timeout_ms = 0;
    std::uint64_t heartbeat_interval_ms = 0;
    std::uint64_t heartbeat_timeout_ms = 0;
    // Selects which connector a reconnection redials and whether the restore timer counts.
    bool on_failover = false;
};

/// Makes the record of a probe that shook hands the live one, and `ws` the
/// WebSocket of the send path.
void publish_connected_ws(TaskContext& ctx, const WsHandle& ws, ScConnection probe) {
    const std::lock_guard lock(ctx.live->mutex);
    ctx.live->connection = std::move(probe);
    ctx.live->ws = ws;
    ctx.effective_max_apdu->store(effective_max_apdu_length(ctx.live->connection));
    ctx.state_tx->send(ctx.live->connection.state);
}

// One coroutine runs all of this, so its own members need no lock; only what hangs off `ctx_.live`
// and the restore slot is shared with the transport and is locked.
class BackgroundTask {
public:
    explicit BackgroundTask(TaskContext ctx) : ctx_(std::move(ctx)) {}

    awaitable<void> run() {
        // The executor is known only once the coroutine runs, which is why the bell, the link and
        // the first reader are made here and not in the constructor.
        here_ = co_await asio::this_coro::executor;
        bell_ = std::make_shared<runtime::Doorbell>(here_);
        const Clock::time_point start = Clock::now();
        // The first reconnect delay doubles as the period for trying the primary hub again. The
        // clamp turns a delay of 0 into 1 ms, as a period of zero would make the restore due on
        // every pass.
        const std::uint64_t restore_ms = ctx_.reconnect ? ctx_.reconnect->initial_delay_ms : 1;
        restore_period_ =
            std::chrono::milliseconds(std::clamp<std::uint64_t>(restore_ms, 1, ScReconnectBackoff::longest_wait_ms));
        next_restore_ = start + restore_period_;
        next_heartbeat_ = start + interval();
        link_.emplace(interval(), std::chrono::milliseconds(ctx_.heartbeat_timeout_ms), start);
        reader_ = start_reader(ctx_.current, bell_, here_);
        // Each round is one connection's life followed by one reconnection. `reconnect` reads the
        // configuration without checking it, so the test for a configuration has to come first in
        // the condition below.
        for (;;) {
            co_await run_connection();
            // The reader goes before any reconnection because, without a connector, the new
            // handshake runs on this same WebSocket and must not share its frames with a reader.
            reader_ = Reader{};
            // A node whose registration another took does not take it back:
            // two nodes of one configuration would take it from each other
            // for ever.
            if (!ctx_.reconnect || registration_taken_ || !co_await reconnect()) {
                close_connection();
                co_return;
            }
            const Clock::time_point now = Clock::now();
            // Time spent reconnecting must not count against the new connection, so both the next
            // tick and the link's own timing start again from now.
            next_heartbeat_ = now + interval();
            link_->restart(now);
            reader_ = start_reader(ctx_.current, bell_, here_);
        }
    }

private:
    std::chrono::milliseconds interval() const { return std::chrono::milliseconds(ctx_.heartbeat_interval_ms); }

    // The connection is over and none follows (no reconnection is configured,
    // or it gave up): the send path, which finds it Disconnected, lets go of
    // its WebSocket, and so do we, so that the TCP connection closes (a hub
    // that went silent is not left holding one).
    void close_connection() {
        {
            const std::lock_guard lock(ctx_.live->mutex);
            // Checked under the lock so that only the WebSocket this task was using is taken from
            // the send path.
            if (ctx_.live->ws == ctx_.current) ctx_.live->ws.reset();
        }
        // These handles may all point to the same WebSocket, and any one left behind would keep it
        // open, so all of them are dropped.
        ctx_.current.reset();
        ctx_.primary_ws.reset();
        ctx_.second_ws.reset();
    }

    // Picks which of the three sources a pass asks first. With a fixed order that begins with
    // frames, a hub that sends without pause could keep heartbeats and restores from ever having a
    // turn. The generator is per thread, so it needs no lock.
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
            // The order wraps around from the drawn start: with `first` = 2 the heartbeat is asked
            // first, then frames, then the restore.
            for (std::size_t k = 0; k < 3 && !handled; ++k) {
                switch ((first + k) % 3) {
                    case 0:
                        if (auto frame = reader_.try_receive()) {
                            handled = true;
                            if (co_await on_frame(std::move(*frame))) co_return;
                        }
                        break;
                    case 1:
                        if (restore_enabled && now >= next_restore_) {
                            handled = true;
                            // The next due time is set before the attempt, so a failed attempt
                            // waits for its next tick.
                            next_restore_ = advance(next_restore_, restore_period_, now);
                            // Awaited inside the loop, so no frame is taken and no heartbeat tick
                            // runs until the attempt returns; frames arriving meanwhile wait at
                            // the reader.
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
            // The restore time counts only while a restore is possible. On the primary hub it lies
            // in the past sooner or later, and ringing at it would wake the loop over and over
            // with nothing to do.
            bell_->ring_at(restore_enabled ? std::min(next_heartbeat_, next_restore_) : next_heartbeat_);
            // A wait that returns false is treated as cancellation and leaves by exception, past
            // `run` and its reconnection.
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
            // The close reason is asked of the WebSocket whose receive just failed. The flag set
            // here makes `run` end the task without a reconnection.
            if (is_registration_taken(ctx_.current->peer_close())) {
                registration_taken_ = true;
                ScVmac vmac{};
                {
                    // The address is copied out so that formatting and logging happen without the
                    // lock that sends need.
                    const std::lock_guard lock(ctx_.live->mutex);
                    vmac = ctx_.live->connection.local_vmac;
                }
                BACNET_LOG(error, sc_node_target,
                           fmt::format("BACnet/SC node {:02x}: another node took its registration on the hub (the "
                                       "same VMAC and Device UUID: a copy of this node's configuration?); this node "
                                       "stays disconnected",
                                       fmt::join(vmac, ":")));
            } else {
                BACNET_LOG(warn, sc_node_target, fmt::format("BACnet/SC recv error: {}", frame.error()));
            }
            set_disconnected(*ctx_.live, *ctx_.state_tx);
            co_return true;
        }
        ScNodeLink::FrameOutcome outcome;
        {
            // The link reads and changes the live record, which sends use too, hence the lock.
            // Replies are sent only after it is released, because no wait may happen while a mutex
            // is held.
            const std::lock_guard lock(ctx_.live->mutex);
            outcome = link_->on_frame(ctx_.live->connection, *frame, Clock::now());
            if (outcome.published) ctx_.state_tx->send(*outcome.published);
        }
        // Does not wait for room: a consumer that falls behind loses NPDUs, but it cannot hold up
        // replies and heartbeats.
        if (outcome.npdu && !ctx_.queue.try_send(std::move(*outcome.npdu))) {
            BACNET_LOG(warn, sc_node_target, "SC transport: NPDU channel full, dropping incoming message");
        }
        if (outcome.reply) {
            auto sent = co_await ctx_.current->send(outcome.reply->octets);
            // The text is chosen by the link at run time, so fmt cannot check it when compiling;
            // it must not ask for more than the one argument given here. A failed reply is only
            // logged, and `outcome.end` alone decides whether the connection is over.
            if (!sent) BACNET_LOG(warn, sc_node_target,
                                  fmt::format(fmt::runtime(outcome.reply->failure_text), sent.error()));
        }
        co_return outcome.end;
    }

    awaitable<bool> on_heartbeat_tick(Clock::time_point now) {
        ScNodeLink::TickOutcome tick;
        {
            // The link only decides here; the request is sent below, without the lock.
            const std::lock_guard lock(ctx_.live->mutex);
            tick = link_->on_heartbeat_tick(ctx_.live->connection, now);
        }
        if (tick.heartbeat_request) {
            auto sent = co_await ctx_.current->send(tick.heartbeat_request->second);
            if (!sent) {
                BACNET_LOG(warn, sc_node_target, fmt::format("BACnet/SC heartbeat send error: {}", sent.error()));
                set_disconnected(*ctx_.live, *ctx_.state_tx);
                co_return true;
            }
            // Reported only after the send succeeded, so the link does not wait for an answer to a
            // request that never left.
            link_->heartbeat_sent(tick.heartbeat_request->first);
        }
        if (tick.disconnect) {
            BACNET_LOG(warn, sc_node_target, "BACnet/SC heartbeat timeout — disconnecting");
            set_disconnected(*ctx_.live, *ctx_.state_tx);
            co_return true;
        }
        co_return false;
    }

    // The reconnection procedure; true when a new connection is up.
    awaitable<bool> reconnect() {
        const ScReconnectConfig config = *ctx_.reconnect;
        BACNET_LOG(warn, sc_node_target, "SC transport disconnected, attempting reconnection");
        ScReconnectBackoff backoff(config);
        while (const std::optional<std::uint32_t> attempt = backoff.next_attempt()) {
            // The wait comes before every attempt, the first included, so a hub that drops its
            // nodes is not called back at once.
            co_await sleep_for(backoff.delay());
            {
                // A `unique_lock` is used because the refusal branch must unlock before it logs.
                std::unique_lock lock(ctx_.live->mutex);
                if (!ctx_.live->connection.retry_eligible) {
                    lock.unlock();
                    BACNET_LOG(warn, sc_node_target, "SC reconnection skipped without retry eligibility",
                               ("attempt", *attempt));
                    // Leaving the loop rather than the method leads to the shared ending; the
                    // failover test there asks for eligibility as well, so it is refused too.
                    break;
                }
                reset_for_retry(ctx_.live->connection, *ctx_.state_tx);
            }
            // Without a connector the handshake is repeated on the WebSocket already held.
            WsHandle chosen = ctx_.current;
            const ScConnector& connector = ctx_.on_failover ? ctx_.failover_connector : ctx_.primary_connector;
            if (connector) {
                auto dialled = co_await dial_connector(connector, ctx_.connect_timeout_ms);
                if (!dialled) {
                    BACNET_LOG(warn, sc_node_target, "SC reconnection redial failed", ("e", dialled.error()),
                               ("attempt", *attempt));
                    // A failed dial counts like a failed handshake, so both lengthen the back-off
                    // and use up attempts.
                    backoff.on_failure();
                    continue;
                }
                chosen = std::move(*dialled);
            }
            ScConnection probe = connect_probe_from(*ctx_.live);
            // The null sender keeps the handshake's intermediate states from the watchers; they
            // hear of a success through `publish_connected_ws`.
            auto shaken = co_await perform_handshake(*chosen, probe, nullptr, ctx_.connect_timeout_ms);
            if (shaken) {
                // Publishing comes before the move below, which leaves `chosen` null.
                publish_connected_ws(ctx_, chosen, std::move(probe));
                ctx_.current = std::move(chosen);
                BACNET_LOG(info, sc_node_target, "SC reconnected after backoff", ("attempt", *attempt));
                co_return true;
            }
            absorb_failed_connect_probe(*ctx_.live, probe);
            if (!is_eligible(*ctx_.live)) {
                BACNET_LOG(warn, sc_node_target,
                           "SC reconnection failed without retry eligibility", ("e", shaken.error()),
                           ("attempt", *attempt));
                break;
            }
            // The delay returned is only for the log line; the waiting is done at the head of the
            // loop.
            const std::chrono::milliseconds next = backoff.on_failure();
            BACNET_LOG(warn, sc_node_target, fmt::format("SC reconnection failed, retrying in {}", next),
                       ("e", shaken.error()), ("attempt", *attempt));
        }
        if (!ctx_.on_failover && is_eligible(*ctx_.live) && co_await to_failover_hub()) co_return true;
        BACNET_LOG(warn, sc_node_target, "SC reconnection: max retries exhausted, giving up",
                   ("max_retries", config.max_retries));
        set_disconnected(*ctx_.live, *ctx_.state_tx);
        co_return false;
    }

    // A single attempt without back-off. A second WebSocket taken for it is used up even when the
    // handshake fails.
    awaitable<bool> to_failover_hub() {
        WsHandle failover =
            co_await failover_websocket(ctx_.failover_connector, ctx_.second_ws, ctx_.connect_timeout_ms);
        if (!failover) co_return false;
        BACNET_LOG(warn, sc_node_target, "SC primary reconnection exhausted, attempting failover hub");
        {
            const std::lock_guard lock(ctx_.live->mutex);
            reset_for_retry(ctx_.live->connection, *ctx_.state_tx);
        }
        ScConnection probe = connect_probe_from(*ctx_.live);
        auto shaken = co_await perform_handshake(*failover, probe, nullptr, ctx_.connect_timeout_ms);
        if (!shaken) {
            absorb_failed_connect_probe(*ctx_.live, probe);
            BACNET_LOG(warn, sc_node_target, "SC failover connection failed", ("e", shaken.error()));
            co_return false;
        }
        publish_connected_ws(ctx_, failover, std::move(probe));
        ctx_.current = std::move(failover);
        // Set only after a successful handshake: from here on the restore timer counts, and a
        // later loss redials the failover hub instead of the primary one.
        ctx_.on_failover = true;
        BACNET_LOG(info, sc_node_target, "SC connected to failover hub after primary reconnect exhaustion");
        co_return true;
    }

    // Dials and shakes hands with the primary hub while the failover connection stays the live
    // one, so a failure at any step leaves the node where it was until the next restore tick.
    awaitable<void> attempt_primary_restore() {
        if (!is_eligible(*ctx_.live)) {
            BACNET_LOG(debug, sc_node_target, "SC primary restore skipped without retry eligibility");
            co_return;
        }
        WsHandle primary = ctx_.primary_ws;
        if (ctx_.primary_connector) {
            auto dialled = co_await dial_connector(ctx_.primary_connector, ctx_.connect_timeout_ms);
            if (!dialled) {
                BACNET_LOG(debug, sc_node_target, "SC primary restore attempt failed while failover active",
                           ("e", dialled.error()));
                co_return;
            }
            primary = std::move(*dialled);
        }
        ScConnection probe = connect_probe_from(*ctx_.live);
        auto shaken = co_await perform_handshake(*primary, probe, nullptr, ctx_.connect_timeout_ms);
        if (!shaken) {
            absorb_failed_connect_probe(*ctx_.live, probe);
            BACNET_LOG(debug, sc_node_target,
                       "SC primary restore attempt failed while failover active", ("e", shaken.error()));
            co_return;
        }
        Result<ScMessage> goodbye = fail(Error::encoding("no connection"));
        {
            const std::lock_guard lock(ctx_.live->mutex);
            // Built on a copy, so whatever the builder changes in the record stays out of sight of
            // sends. It must happen before the publish below, which overwrites the failover hub's
            // record.
            ScConnection copy = ctx_.live->connection;
            goodbye = copy.build_disconnect_request();
        }
        publish_connected_ws(ctx_, primary, std::move(probe));
        // Done here, on the executor the bell was registered for, before the reader moves to a
        // task on the pool.
        reader_.stop_ringing();
        // The exchange hands the old WebSocket to the goodbye task and makes the primary one
        // current in one step. The goodbye runs apart so that a slow failover hub does not delay
        // traffic with the primary.
        runtime::TaskHandle restore = runtime::spawn(send_disconnect_request(
            std::move(goodbye), std::exchange(ctx_.current, primary), ctx_.connect_timeout_ms, std::move(reader_)));
        {
            const std::lock_guard lock(ctx_.restore_slot->mutex);
            // The slot holds one goodbye at a time; an earlier one still under way is aborted. The
            // transport shares the slot and aborts its task when it stops.
            if (ctx_.restore_slot->task) ctx_.restore_slot->task->abort();
            ctx_.restore_slot->task = std::move(restore);
        }
        ctx_.on_failover = false;
        // The link forgets the failover hub's timing before the first frame of the primary hub is
        // read.
        link_->restart(Clock::now());
        reader_ = start_reader(ctx_.current, bell_, here_);
        BACNET_LOG(info, sc_node_target, "SC restored primary hub while failover was active");
    }

    TaskContext ctx_;
    runtime::Executor here_;
    std::shared_ptr<runtime::Doorbell> bell_;
    std::optional<ScNodeLink> link_;
    Reader reader_;
    Clock::time_point next_heartbeat_;
    Clock::time_point next_restore_;
    std::chrono::milliseconds restore_period_{1};
    // Once set it stays set, and it ends the task at the next check in `run`.
    bool registration_taken_ = false;
};

// Keeps the task object in this coroutine's frame, so its members outlive every wait inside `run`.
awaitable<void> background_task(TaskContext ctx) {
    BackgroundTask task(std::move(ctx));
    co_await task.run();
}

}  // namespace

// No connection is made here. The limit, the state sender and the restore slot are shared objects
// because the background task holds them too and may outlast the transport.
ScTransport::ScTransport(std::shared_ptr<WebSocketPort> websocket, ScVmac vmac)
    : primary_ws_(std::move(websocket)),
      device_uuid_(derive_device_uuid({}, vmac, std::nullopt)),
      vmac_(vmac),
      effective_max_apdu_(std::make_shared<std::atomic<std::uint16_t>>(default_max_apdu)),
      state_tx_(std::make_shared<ScStateSender>(runtime::make_watch(ScConnectionState::Disconnected).first)),
      restore_task_(std::make_shared<RestoreSlot>()) {}

// A destructor cannot wait, so no goodbye is sent and the handles are dropped without a join. The
// aborted tasks own shares of what they use and can finish unwinding after this object is gone.
ScTransport::~ScTransport() { (void)abort_background_task_and_drop_sockets(); }

SmallOctets ScTransport::local_mac() const { return SmallOctets(vmac_.begin(), vmac_.end()); }

// The settings are checked before the WebSockets are taken, so a rejected configuration can be
// corrected and started again. A start that fails in the handshake has used its WebSockets up.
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
    // A second handle is kept because `ws` may change to the failover hub's, and a later restore
    // needs the primary one.
    const WsHandle primary = ws;
    WsHandle second = std::exchange(failover_ws_, nullptr);
    bool on_failover = false;

    // The record is the start's alone until the node is up; then it becomes
    // the live one the sends and the background task share.
    ScConnection record(vmac_, device_uuid_);
    auto shaken = co_await perform_handshake(*ws, record, state_tx_.get(), connect_timeout_ms_);
    if (!shaken) {
        bool recovered = false;
        // An ineligible record is not offered to the failover hub either.
        if (record.retry_eligible && (failover_connector_ || second)) {
            WsHandle failover = co_await failover_websocket(failover_connector_, second, connect_timeout_ms_);
            if (failover) {
                BACNET_LOG(debug, sc_node_target, "BACnet/SC primary connect failed, attempting failover");
                reset_for_retry(record, *state_tx_);
                // The same record goes on to the second hub, so an address redrawn during the
                // first handshake is the one used here. Its error is not kept: the caller gets the
                // primary hub's.
                if (co_await perform_handshake(*failover, record, state_tx_.get(), connect_timeout_ms_)) {
                    ws = std::move(failover);
                    on_failover = true;
                    recovered = true;
                }
            }
        }
        if (!recovered) {
            // Kept on failure as well, so that `local_mac` shows an address redrawn during the
            // handshake.
            vmac_ = record.local_vmac;
            co_return fail(std::move(shaken.error()));
        }
    }
    vmac_ = record.local_vmac;
    // Must come before the record is moved into the live one on the next line.
    effective_max_apdu_->store(bacnet::effective_max_apdu_length(record));
    live_ = std::make_shared<Live>(std::move(record), ws);

    TaskContext ctx{.reconnect = reconnect_,
                    .current = ws,
                    .live = live_,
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
    // Started last, when the live record and the context are complete, because the task may run at
    // once on another thread.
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
    // This copy keeps the record alive through the waits below even if `stop` drops the
    // transport's own share meanwhile.
    const std::shared_ptr<Live> live = live_;
    if (!live) {
        co_return fail(
            Error::transport(std::make_error_code(std::errc::not_connected), "BACnet/SC transport not started"));
    }
    ScMessage message;
    std::uint16_t peer_max_bvlc = 0;
    WsHandle ws;
    {
        // The state check, the message and the choice of WebSocket share one lock, so a message
        // built to one hub's limits is not sent to another.
        const std::lock_guard lock(live->mutex);
        const ScConnection& connection = live->connection;
        // A connection that ended has let go of its WebSocket.
        if (connection.state != ScConnectionState::Connected || !live->ws) {
            co_return fail(Error::encoding("BACnet/SC transport not in Connected state"));
        }
        // The limit is inclusive: with a peer limit of 1497, 1497 octets pass and 1498 are
        // refused.
        if (npdu.size() > connection.hub_max_npdu_length) {
            co_return fail(Error::encoding(fmt::format("BACnet/SC NPDU length {} exceeds peer Max-NPDU-Length {}",
                                                       npdu.size(), connection.hub_max_npdu_length)));
        }
        auto built = live->connection.build_encapsulated_npdu_with_data_attributes(*destination, npdu, attributes);
        if (!built) co_return fail(std::move(built.error()));
        message = std::move(*built);
        peer_max_bvlc = connection.hub_max_bvlc_length;
        ws = live->ws;
    }
    const Bytes octets = encode_sc_message(message);
    // A separate check because the header and data attributes add to the NPDU: one that meets the
    // first limit can still be too long once encoded. The limit was copied, so no lock is needed.
    if (octets.size() > peer_max_bvlc) {
        co_return fail(Error::encoding(fmt::format("BACnet/SC encoded BVLC length {} exceeds peer Max-BVLC-Length {}",
                                                   octets.size(), peer_max_bvlc)));
    }
    // The NPDU's fate lies with the network from here: its write goes on
    // behind the caller, together with the NPDUs sent meanwhile.
    if (std::optional<Result<void>> queued = ws->try_send_behind(co_await asio::this_coro::executor, octets)) {
        co_return std::move(*queued);
    }
    co_return co_await ws->send_behind(octets);
}

// Says goodbye if the record allows it, then aborts both tasks and waits for them. A repeated call
// finds nothing left to end and succeeds as well.
awaitable<Result<void>> ScTransport::stop() {
    if (live_) {
        WsHandle ws;
        Result<ScMessage> request = fail(Error::encoding("no connection"));
        {
            const std::lock_guard lock(live_->mutex);
            request = live_->connection.build_disconnect_request();
            // Building the request may change the record's state, so watchers are told before the
            // lock goes.
            if (request) state_tx_->send(live_->connection.state);
            ws = live_->ws;
        }
        if (request && ws) {
            const Bytes octets = encode_sc_message(*request);
            (void)co_await runtime::with_timeout(ws->send(octets), disconnect_send_limit);
        }
    }
    // Kept because the abort below drops the transport's share, and the record is needed once more
    // at the end.
    const std::shared_ptr<Live> live = live_;
    auto [loop, restore] = abort_background_task_and_drop_sockets();
    // Both tasks have been aborted before either is awaited, so they unwind side by side.
    if (loop) co_await loop->join();
    if (restore) co_await restore->join();
    // Repeated after the joins because the background task could still publish a state between its
    // abort and its end; now nothing is left to overwrite this one.
    if (live) set_disconnected(*live, *state_tx_);
    co_return Result<void>{};
}

std::pair<std::optional<runtime::TaskHandle>, std::optional<runtime::TaskHandle>>
ScTransport::abort_background_task_and_drop_sockets() {
    // Emptying the member makes a second call, such as the destructor's after `stop`, find no task
    // to abort.
    std::optional<runtime::TaskHandle> loop = std::exchange(loop_task_, std::nullopt);
    if (loop) loop->abort();
    std::optional<runtime::TaskHandle> restore;
    {
        // The background task fills this slot under the same lock. The task is only taken out here
        // and is aborted after the lock is released.
        const std::lock_guard lock(restore_task_->mutex);
        restore = std::exchange(restore_task_->task, std::nullopt);
    }
    if (restore) restore->abort();
    if (live_) {
        const std::lock_guard lock(live_->mutex);
        live_->connection.state = ScConnectionState::Disconnected;
    }
    effective_max_apdu_->store(default_max_apdu);
    state_tx_->send(ScConnectionState::Disconnected);
    live_.reset();
    primary_ws_.reset();
    failover_ws_.reset();
    // The handles go back to the caller because only `stop` can wait for the tasks; the destructor
    // discards them.
    return {std::move(loop), std::move(restore)};
}

}  // namespace bacnet
