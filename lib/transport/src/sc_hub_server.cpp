#include "bacnet/transport/sc_hub_server.hpp"

#include "bacnet/log.hpp"
#include "bacnet/runtime/doorbell.hpp"
#include "bacnet/runtime/notify.hpp"
#include "bacnet/runtime/oneshot.hpp"
#include "bacnet/runtime/strand.hpp"
#include "bacnet/runtime/task.hpp"
#include "bacnet/runtime/timeout.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace bacnet {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using sc_hub::SenderAction;
using sc_hub::SendOutcome;

namespace {

constexpr std::string_view sc_hub_server_target = "bacnet_transport::sc_hub";
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
/// Accept errors pause the loop, starting here and doubling up to the cap.
constexpr std::chrono::milliseconds first_accept_backoff{5};
constexpr std::chrono::milliseconds max_accept_backoff{1'000};

std::string endpoint_text(const tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    return address.is_v6() ? fmt::format("[{}]:{}", address.to_string(), endpoint.port())
                           : fmt::format("{}:{}", address.to_string(), endpoint.port());
}

/// The address a connection counts against: an IPv4 peer seen through an
/// IPv6 listener counts as that IPv4 address.
std::string address_text(const tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
    }
    return address.to_string();
}

/// One frame waiting for its connection's writer.
struct Queued {
    sc_hub::Send send;
    /// The handler waiting until its own reply is written.
    runtime::OneshotSender<SenderAction> reply;
};

/// What a counted frame takes of its connection's bound: its octets and
/// its place in the queue. The frames counted against a connection's bound
/// on waiting octets are the relays from other nodes (`sc_hub::is_relay`):
/// the handler's own replies wait one at a time and a sweep asks each node
/// once, so neither can pile up.
std::size_t cost_of(const sc_hub::Send& send) { return send.frame.size() + sizeof(Queued); }

/// One connection's frames to write, drained by its writer; owned by the
/// hub's strand.
struct Outbox {
    explicit Outbox(const runtime::Executor& strand)
        : bell(std::make_shared<runtime::Doorbell>(strand)), watchdog(strand) {}

    /// Whether a counted frame of `cost` may be queued now; the first one
    /// always may, whatever its size.
    bool fits(std::size_t cost, std::size_t bound) const noexcept { return octets == 0 || octets + cost <= bound; }

    std::deque<Queued> items;
    /// What the counted frames in `items` take (`cost_of`).
    std::size_t octets = 0;
    std::shared_ptr<runtime::Doorbell> bell;
    /// Rung when the writer takes a frame, for senders waiting for room.
    runtime::Notify room;
    std::size_t waiting_for_room = 0;
    runtime::TaskHandle writer;
    /// The write under way (in the writer's frame) and its bound.
    const sc_hub::Send* writing = nullptr;
    std::optional<Clock::time_point> write_deadline;
    /// The watchdog found the write under way past its bound and reported it.
    bool write_timed_out = false;
    /// The Heartbeat-Request waiting in `items` (a sweep asks a node once at
    /// a time), whose deadline runs while it waits.
    std::optional<sc_hub::Send> queued_heartbeat;
    /// Fires at the earliest bound, of the write under way or of the waiting
    /// Heartbeat-Request; re-armed lazily, so that a busy connection arms it
    /// about once per bound rather than once per frame. Only the wait of
    /// the latest arming counts.
    asio::steady_timer watchdog;
    std::optional<Clock::time_point> watchdog_at;
    std::uint64_t watchdog_arming = 0;
};

}  // namespace

struct ScHub::Shared {
    Shared(runtime::Executor on, tcp::acceptor listener, std::shared_ptr<const TlsServerConfig> config,
           const ScHubOptions& opts)
        : strand(std::move(on)),
          acceptor(std::move(listener)),
          tls(std::move(config)),
          options(opts),
          admission(opts.max_connections),
          machine(opts.vmac, opts.device_uuid, opts.timings) {}

    struct Link {
        std::shared_ptr<TlsWebSocket> ws;
        std::shared_ptr<Outbox> outbox;
        runtime::TaskHandle handler;
    };
    /// A connection still in its handshake, which a newcomer may take the
    /// place of: its task until it is upgraded, then its handler.
    struct Handshaking {
        std::string peer;
        runtime::TaskHandle serve;
        std::optional<HubConnectionId> connection;
        /// Set when it gave its place up; its end is then not reported.
        std::shared_ptr<bool> evicted = std::make_shared<bool>(false);
    };

    /// Owns everything below; every task of the hub and every connection's
    /// WebSocket run on it, so that a frame read on one connection is queued
    /// and written on another without crossing threads. It lies on the I/O
    /// thread, which is one thread and so a strand already (no strand's
    /// own machinery on every step): relaying is a hot road like a
    /// client's, where handing each frame between the pool's threads would
    /// cost more than the work.
    runtime::Executor strand;
    tcp::acceptor acceptor;
    std::shared_ptr<const TlsServerConfig> tls;
    ScHubOptions options;
    runtime::TaskHandle accept_task;
    ScHubAdmission admission;
    ScHubMachine machine;
    std::unordered_map<HubConnectionId, Link> links;
    std::unordered_map<ScHubAdmission::Ticket, Handshaking> handshaking;
    /// The sweeper and every connection task.
    std::vector<runtime::TaskHandle> tasks;
    bool shutdown = false;

    /// Starts `body` on the strand as a member of the task set; nothing
    /// once shutdown began.
    std::optional<runtime::TaskHandle> spawn_task(asio::awaitable<void> body) {
        if (shutdown) return std::nullopt;
        std::erase_if(tasks, [](const runtime::TaskHandle& task) { return task.finished(); });
        tasks.push_back(runtime::spawn_on(strand, std::move(body)));
        return tasks.back();
    }

    /// Closes a connection still in its handshake whose place `newcomer` took.
    void evict(ScHubAdmission::Ticket ticket, std::string_view newcomer) {
        const auto it = handshaking.find(ticket);
        if (it == handshaking.end()) return;
        BACNET_LOG(warn, sc_hub_server_target,
                   fmt::format("Hub: max active connections ({}) reached \u2014 closing {}, still in its handshake, "
                               "for {}",
                               options.max_connections, it->second.peer, newcomer));
        *it->second.evicted = true;
        if (!it->second.connection) {
            it->second.serve.abort();
        } else if (const auto link = links.find(*it->second.connection); link != links.end()) {
            link->second.handler.abort();
        }  // else its handler has ended and its task is closing it already
        handshaking.erase(it);
    }

    /// Ends the handlers of retired connections wherever they wait; their
    /// connection tasks then run the end-of-connection clean-up.
    void retire(const std::vector<HubConnectionId>& ids) const {
        for (HubConnectionId id : ids) {
            if (auto it = links.find(id); it != links.end()) it->second.handler.abort();
        }
    }

    /// How a write of an earlier step ended, for the machine; returns what
    /// becomes of the connection that caused it.
    SenderAction report(const sc_hub::Send& send, const SendOutcome& outcome) {
        const sc_hub::Step after = machine.send_outcome(send, outcome, Clock::now());
        retire(after.retire);
        return after.sender;
    }

    void abort_all() {
        for (const runtime::TaskHandle& task : tasks) task.abort();
        for (const auto& [id, link] : links) {
            link.handler.abort();
            link.outbox->writer.abort();
        }
    }
};

namespace {

using Shared = ScHub::Shared;

/// One admitted connection's place in the admission, given back however its
/// task ends (on the strand, where the task's frame goes).
class Slot {
public:
    Slot(std::shared_ptr<Shared> hub, ScHubAdmission::Ticket ticket, std::string peer)
        : hub_(std::move(hub)), ticket_(ticket) {
        hub_->handshaking.insert_or_assign(ticket_, Shared::Handshaking{std::move(peer), {}, std::nullopt, evicted_});
    }
    ~Slot() {
        hub_->admission.release(ticket_);
        hub_->handshaking.erase(ticket_);
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    /// The connection was closed to make room for a newcomer.
    bool evicted() const noexcept { return *evicted_; }
    /// Upgraded: from here its handler is what a newcomer ends.
    void upgraded(HubConnectionId connection) {
        if (auto it = hub_->handshaking.find(ticket_); it != hub_->handshaking.end()) {
            it->second.connection = connection;
        }
    }
    bool handshaking() const noexcept { return handshaking_; }
    void registered() noexcept {
        if (!handshaking_) return;
        handshaking_ = false;
        hub_->admission.registered(ticket_);
        hub_->handshaking.erase(ticket_);
    }

private:
    std::shared_ptr<Shared> hub_;
    ScHubAdmission::Ticket ticket_;
    std::shared_ptr<bool> evicted_ = std::make_shared<bool>(false);
    bool handshaking_ = true;
};

/// Waits until `box` has room for `cost`; false when its writer took no
/// frame for a whole `bound`. A target that is retired or gone meanwhile
/// ends the wait at once.
asio::awaitable<bool> wait_for_room(Shared& hub, HubConnectionId to, std::shared_ptr<Outbox> box, std::size_t cost,
                                    Clock::duration bound) {
    for (;;) {
        if (!hub.links.contains(to) || hub.machine.is_retired(to) || box->fits(cost, hub.options.max_queued_octets)) {
            co_return true;
        }
        const runtime::Notify::Ticket ticket = box->room.prepare();
        ++box->waiting_for_room;
        struct Leave {
            Outbox& box;
            ~Leave() { --box.waiting_for_room; }
        } leave{*box};
        if (!co_await runtime::with_timeout(ticket.wait(), bound)) co_return false;
    }
}

void watch(const std::shared_ptr<Shared>& hub, const std::shared_ptr<Outbox>& box);

/// Queues a step's writes on their targets' outboxes, retires what it
/// retires and waits for the replies written on the sender's own
/// connection; returns what becomes of the sender. A target that is retired
/// or gone gets nothing, and that counts as written. A target whose queue is
/// full holds the sender up until its writer takes a frame; a target that
/// takes none for the frame's whole bound has stalled, and the machine
/// retires it. (Each write of the writer is bounded too: see `writer`.)
asio::awaitable<SenderAction> carry_out(std::shared_ptr<Shared> hub, sc_hub::Step step) {
    hub->retire(step.retire);
    SenderAction action = step.sender;
    std::vector<runtime::OneshotReceiver<SenderAction>> replies;
    for (sc_hub::Send& send : step.sends) {
        auto it = hub->links.find(send.to);
        if (it == hub->links.end() || hub->machine.is_retired(send.to)) continue;
        std::shared_ptr<Outbox> box = it->second.outbox;
        if (sc_hub::is_relay(send.purpose)) {
            const std::size_t cost = cost_of(send);
            if (!box->fits(cost, hub->options.max_queued_octets)) {
                if (!co_await wait_for_room(*hub, send.to, box, cost, *send.time_limit)) {
                    hub->report(send, SendOutcome{SendOutcome::Status::TimedOut, false, {}});
                    continue;
                }
                if (!hub->links.contains(send.to) || hub->machine.is_retired(send.to)) continue;
            }
            box->octets += cost;
        }
        const bool heartbeat = send.purpose == sc_hub::SendPurpose::HeartbeatRequest;
        if (heartbeat) box->queued_heartbeat = send;
        runtime::OneshotSender<SenderAction> reply;
        if (send.from == send.to && !send.time_limit) {
            auto [tx, rx] = runtime::make_oneshot<SenderAction>();
            reply = std::move(tx);
            replies.push_back(std::move(rx));
        }
        box->items.push_back(Queued{std::move(send), std::move(reply)});
        box->bell->ring();
        if (heartbeat) watch(hub, box);
    }
    for (const auto& reply : replies) {
        const SenderAction after = (co_await reply.receive()).value_or(SenderAction::End);
        if (action == SenderAction::Continue) action = after;
    }
    co_return action;
}

/// The watchdog's turn: a write still under way past its bound means the
/// connection has stalled, and so does a Heartbeat-Request still waiting
/// past its deadline; the machine retires it (the write is cut off).
void on_watchdog(const std::shared_ptr<Shared>& hub, const std::shared_ptr<Outbox>& box) {
    const Clock::time_point now = Clock::now();
    if (box->queued_heartbeat && now >= *box->queued_heartbeat->deadline) {
        const sc_hub::Send late = std::move(*box->queued_heartbeat);
        box->queued_heartbeat.reset();
        hub->report(late, SendOutcome{SendOutcome::Status::TimedOut, false, {}});
    }
    if (box->writing != nullptr && box->write_deadline && now >= *box->write_deadline) {
        box->write_timed_out = true;
        box->write_deadline.reset();
        hub->report(*box->writing, SendOutcome{SendOutcome::Status::TimedOut, false, {}});
        box->writer.abort();
        return;
    }
    watch(hub, box);
}

/// The earliest bound the watchdog keeps.
std::optional<Clock::time_point> next_bound(const Outbox& box) {
    std::optional<Clock::time_point> due = box.writing != nullptr ? box.write_deadline : std::nullopt;
    if (box.queued_heartbeat && (!due || *box.queued_heartbeat->deadline < *due)) due = box.queued_heartbeat->deadline;
    return due;
}

void watch(const std::shared_ptr<Shared>& hub, const std::shared_ptr<Outbox>& box) {
    const std::optional<Clock::time_point> due = next_bound(*box);
    // An arming that fires no later than needed stands; it looks again then.
    if (!due || (box->watchdog_at && *box->watchdog_at <= *due)) return;
    box->watchdog_at = *due;
    const std::uint64_t arming = ++box->watchdog_arming;
    box->watchdog.expires_at(*due);  // an earlier wait ends as cancelled
    box->watchdog.async_wait([weak_hub = std::weak_ptr<Shared>(hub), weak_box = std::weak_ptr<Outbox>(box),
                              arming](const boost::system::error_code& ec) {
        auto h = weak_hub.lock();
        auto b = weak_box.lock();
        if (!h || !b || b->watchdog_arming != arming) return;
        b->watchdog_at.reset();
        if (!ec) on_watchdog(h, b);
    });
}

/// Frames the writer takes from its outbox for one write at most: about
/// one TLS record.
constexpr std::size_t batch_frames = 64;
constexpr std::size_t batch_octets = 16 * 1024;
/// Turns of the strand the writer lets pass without a new frame before it writes.
constexpr std::size_t idle_turns = 3;

/// Writes one connection's outbox out in order, the frames waiting together
/// in one write, each within the bound the machine gave it, counted from the
/// start of its write: a write that does not finish by then means the
/// target has stalled. (The wait in the queue does not count: it is the
/// time the earlier writes took, each within its own bound; only a
/// Heartbeat-Request's deadline runs from the sweep that asked for it.)
asio::awaitable<void> writer(std::shared_ptr<Shared> hub, HubConnectionId id, std::shared_ptr<TlsWebSocket> ws,
                             std::shared_ptr<Outbox> box) {
    std::vector<Queued> batch;
    std::vector<std::span<const std::uint8_t>> frames;
    for (;;) {
        while (box->items.empty()) {
            if (!co_await box->bell->wait()) runtime::detail::throw_cancelled();
        }
        // Frames read together reach the queue one turn of the strand apart:
        // while the queue grows, the next turn comes first, and the burst
        // goes out in one write.
        for (std::size_t seen = 0, idle = 0; idle < idle_turns && box->items.size() < batch_frames;) {
            idle = box->items.size() > seen ? 0 : idle + 1;
            seen = box->items.size();
            co_await asio::post(asio::bind_executor(hub->strand, asio::use_awaitable));
        }
        batch.clear();
        frames.clear();
        std::size_t octets = 0;
        while (!box->items.empty() && batch.size() < batch_frames &&
               (batch.empty() || octets + box->items.front().send.frame.size() <= batch_octets)) {
            Queued item = std::move(box->items.front());
            box->items.pop_front();
            const sc_hub::Send& send = item.send;
            if (send.purpose == sc_hub::SendPurpose::HeartbeatRequest) box->queued_heartbeat.reset();
            if (sc_hub::is_relay(send.purpose)) {
                box->octets -= cost_of(send);
                if (box->waiting_for_room > 0) box->room.notify_waiters();
            }
            // A retired connection, or a heartbeat attempt overtaken: nothing
            // is written, and that counts as done.
            if (hub->machine.is_retired(id) ||
                (send.purpose == sc_hub::SendPurpose::HeartbeatRequest && !hub->machine.heartbeat_write_valid(send))) {
                item.reply.send(SenderAction::Continue);
                continue;
            }
            octets += send.frame.size();
            batch.push_back(std::move(item));
        }
        if (batch.empty()) continue;
        // The write is bounded by the tightest bound among its frames.
        const sc_hub::Send* bounding = nullptr;
        const Clock::time_point start = Clock::now();
        for (const Queued& item : batch) {
            frames.push_back(item.send.frame.span());
            std::optional<Clock::time_point> bound = item.send.deadline;
            if (!bound && item.send.time_limit) bound = start + *item.send.time_limit;
            if (bound && (!box->write_deadline || *bound < *box->write_deadline)) {
                bounding = &item.send;
                box->write_deadline = bound;
            }
        }
        box->writing = bounding != nullptr ? bounding : &batch.front().send;
        watch(hub, box);
        const Result<void> written = co_await ws->send_all(frames);
        box->writing = nullptr;
        box->write_deadline.reset();
        if (box->write_timed_out) co_return;  // reported by the watchdog, which retired the connection
        if (written) {
            for (Queued& item : batch) item.reply.send(SenderAction::Continue);
            continue;
        }
        // After a failed send the WebSocket is of no further use: every
        // failure is terminal, and each frame fails as it would have alone,
        // until the machine retires the connection.
        const SendOutcome failed{SendOutcome::Status::Failed, true, fmt::format("{}", written.error())};
        for (Queued& item : batch) {
            item.reply.send(hub->machine.is_retired(id) ? SenderAction::Continue : hub->report(item.send, failed));
        }
    }
}

/// What ended a failed receive, for the machine.
sc_hub::StreamEvent stream_event(const TlsWebSocket& ws) {
    switch (ws.last_recv_failure().value_or(ScWebSocketErrorKind::Receive)) {
        case ScWebSocketErrorKind::Closed:
            return sc_hub::StreamEvent::Close;
        case ScWebSocketErrorKind::StreamEnded:
            return sc_hub::StreamEvent::EndOfStream;
        case ScWebSocketErrorKind::NonBinaryFrame:
            return sc_hub::StreamEvent::NonBinary;
        default:
            return sc_hub::StreamEvent::ReceiveError;
    }
}

/// Reads the connection's frames and hands each to the machine; the
/// relays it answers are queued for their targets and the next frame is
/// read without waiting for them to be written.
asio::awaitable<void> handle(std::shared_ptr<Shared> hub, HubConnectionId id, std::shared_ptr<TlsWebSocket> ws,
                             std::shared_ptr<Slot> slot) {
    for (;;) {
        if (hub->machine.should_end(id, Clock::now())) co_return;
        const std::optional<Clock::time_point> deadline = hub->machine.connect_deadline(id);
        Result<Bytes> received;
        if (deadline) {
            const auto left = std::max<Clock::duration>(*deadline - Clock::now(), Clock::duration::zero());
            std::optional<Result<Bytes>> within = co_await runtime::with_timeout(ws->recv(), left);
            if (!within) co_return;  // no registration before the connect deadline
            received = std::move(*within);
        } else {
            received = co_await ws->recv();
        }
        sc_hub::Step step = received ? hub->machine.receive(id, received->span(), Clock::now())
                                     : hub->machine.receive_event(id, stream_event(*ws),
                                                                  fmt::format("{}", received.error()));
        if (slot->handshaking() && hub->machine.registered_vmac(id)) slot->registered();
        const SenderAction action = co_await carry_out(hub, std::move(step));
        if (action == SenderAction::CloseAndEnd || action == SenderAction::CloseNonBinaryAndEnd) {
            co_await ws->close();
            co_return;
        }
        if (action == SenderAction::End) co_return;
    }
}

asio::awaitable<void> serve(std::shared_ptr<Shared> hub, tcp::socket socket, std::string peer,
                            std::shared_ptr<Slot> slot) {
    auto accepted = co_await TlsWebSocket::accept(
        std::move(socket), hub->tls,
        ScAcceptSettings{.max_message_size = sc_hub_max_bvlc_length,
                         .tls_handshake_timeout = hub->options.tls_handshake_timeout,
                         .websocket_upgrade_timeout = hub->options.websocket_upgrade_timeout,
                         .teardown_timeout = hub->options.teardown_timeout},
        hub->strand);
    if (!accepted) {
        if (slot->evicted()) co_return;  // said when its place was taken
        switch (accepted.error().failure) {
            case ScAcceptFailure::TlsHandshake:
                BACNET_LOG(warn, sc_hub_server_target,
                           fmt::format("Hub TLS handshake failed for {}: {}", peer, accepted.error().message));
                break;
            case ScAcceptFailure::TlsHandshakeTimeout:
                BACNET_LOG(debug, sc_hub_server_target, fmt::format("Hub TLS handshake deadline expired for {}", peer));
                break;
            case ScAcceptFailure::UpgradeTimeout:
                BACNET_LOG(debug, sc_hub_server_target,
                           fmt::format("Hub WebSocket upgrade deadline expired for {}", peer));
                break;
            case ScAcceptFailure::UpgradeRead:
            case ScAcceptFailure::UpgradeRefused:
            case ScAcceptFailure::UpgradeWrite:
                BACNET_LOG(warn, sc_hub_server_target,
                           fmt::format("Hub WebSocket upgrade failed for {}: {}", peer, accepted.error().message));
                break;
        }
        co_return;
    }
    // A place taken while the handshake's last step was completing: the
    // connection goes (its handle closes it), as it would have mid-handshake.
    if (hub->shutdown || slot->evicted()) co_return;
    std::shared_ptr<TlsWebSocket> ws = std::move(*accepted);
    const HubConnectionId id = hub->machine.open(peer, Clock::now());
    slot->upgraded(id);
    auto box = std::make_shared<Outbox>(hub->strand);
    box->writer = runtime::spawn_on(hub->strand, writer(hub, id, ws, box));
    const runtime::TaskHandle handler = runtime::spawn_on(hub->strand, handle(hub, id, ws, slot));
    hub->links.emplace(id, Shared::Link{ws, box, handler});
    co_await handler.join();

    const sc_hub::ConnectionEnd end = hub->machine.end(id, Clock::now());
    hub->links.erase(id);
    // What still waits is not written: the replies' handlers are gone, and
    // the relays' target is leaving.
    box->items.clear();
    box->octets = 0;
    box->room.notify_waiters();
    // The Close goes out after the write under way, if any.
    if (end.registration_taken) {
        co_await runtime::with_timeout(ws->close(sc_registration_taken_close_code, sc_registration_taken_close_reason),
                                       end.close_limit);
    } else if (end.send_close) {
        co_await runtime::with_timeout(ws->close(), end.close_limit);
    }
    box->writer.abort();
    co_await box->writer.join();
    box->watchdog.cancel();
}

asio::awaitable<void> sweeper(std::shared_ptr<Shared> hub) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The first sweep runs at once; missed ticks follow back to back.
    Clock::time_point tick = Clock::now();
    for (;;) {
        timer.expires_at(tick);
        co_await timer.async_wait(asio::use_awaitable);
        co_await carry_out(hub, hub->machine.sweep(Clock::now()));
        tick += hub->options.timings.sweep_interval;
    }
}

asio::awaitable<void> accept_loop(std::shared_ptr<Shared> hub) {
    hub->spawn_task(sweeper(hub));
    asio::steady_timer pause(co_await asio::this_coro::executor);
    std::chrono::milliseconds backoff = first_accept_backoff;
    bool in_burst = false;
    for (;;) {
        auto [ec, socket] = co_await hub->acceptor.async_accept(tuple_awaitable);
        if (ec) {
            if (ec == asio::error::operation_aborted || !hub->acceptor.is_open()) co_return;
            // A burst of errors (descriptors exhausted, say) is said once and
            // slows the loop down instead of spinning it.
            if (!in_burst) BACNET_LOG(warn, sc_hub_server_target, fmt::format("Hub accept error: {}", ec.message()));
            in_burst = true;
            pause.expires_after(backoff);
            co_await pause.async_wait(asio::use_awaitable);
            backoff = std::min(backoff * 2, max_accept_backoff);
            continue;
        }
        in_burst = false;
        backoff = first_accept_backoff;
        boost::system::error_code ignored;
        const tcp::endpoint remote = socket.remote_endpoint(ignored);
        const std::string peer = endpoint_text(remote);
        const std::string address = address_text(remote);
        const ScHubAdmission::Verdict verdict = hub->admission.admit(address);
        if (!verdict.admitted) {
            BACNET_LOG(warn, sc_hub_server_target,
                       fmt::format("Hub: rejecting connection from {} \u2014 max active connections ({}) reached",
                                   peer, hub->options.max_connections));
            socket.close(ignored);
            continue;
        }
        if (verdict.evicted) hub->evict(*verdict.evicted, peer);
        auto slot = std::make_shared<Slot>(hub, *verdict.admitted, peer);
        BACNET_LOG(debug, sc_hub_server_target, fmt::format("Hub: new TCP connection from {}", peer));
        // Refused once shutdown has begun: the socket and the slot go with the
        // dropped task. Until the node registers, a newcomer may end the task.
        if (auto task = hub->spawn_task(serve(hub, std::move(socket), peer, std::move(slot)))) {
            if (auto it = hub->handshaking.find(*verdict.admitted); it != hub->handshaking.end()) {
                it->second.serve = std::move(*task);
            }
        }
    }
}

asio::awaitable<void> stop_hub(std::shared_ptr<Shared> hub) {
    hub->shutdown = true;
    boost::system::error_code ignored;
    hub->acceptor.close(ignored);
    hub->accept_task.abort();
    co_await hub->accept_task.join();
    std::vector<runtime::TaskHandle> all = hub->tasks;
    for (const auto& [id, link] : hub->links) {
        all.push_back(link.handler);
        all.push_back(link.outbox->writer);
    }
    hub->abort_all();
    for (const runtime::TaskHandle& task : all) co_await task.join();
    // Writers of connections whose task ended meanwhile.
    for (const auto& [id, link] : hub->links) {
        link.outbox->writer.abort();
        co_await link.outbox->writer.join();
    }
    hub->tasks.clear();
    hub->machine.clear();
    hub->links.clear();
}

Result<tcp::acceptor> bind_listener(std::string_view listen, const runtime::Executor& executor) {
    const auto colon = listen.rfind(':');
    if (colon == std::string_view::npos) {
        return fail(Error::encoding(fmt::format("Hub bind failed: invalid listen address {}", listen)));
    }
    std::string host(listen.substr(0, colon));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const std::string port(listen.substr(colon + 1));
    boost::system::error_code ec;
    tcp::resolver resolver(runtime::executor());
    const auto resolved = resolver.resolve(host, port, ec);
    if (ec) return fail(Error::encoding(fmt::format("Hub bind failed: {}", ec.message())));
    std::string last_error = "could not resolve to any address";
    for (const auto& entry : resolved) {
        tcp::acceptor acceptor(executor);
        acceptor.open(entry.endpoint().protocol(), ec);
        if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acceptor.bind(entry.endpoint(), ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (!ec) return acceptor;
        last_error = ec.message();
    }
    return fail(Error::encoding(fmt::format("Hub bind failed: {}", last_error)));
}

}  // namespace

ScHub::ScHub(std::shared_ptr<Shared> shared, tcp::endpoint local) noexcept
    : shared_(std::move(shared)), local_(std::move(local)) {}

asio::awaitable<Result<std::unique_ptr<ScHub>>> ScHub::start(std::string_view listen,
                                                             std::shared_ptr<const TlsServerConfig> tls,
                                                             ScHubOptions options) {
    runtime::Executor strand = runtime::new_strand(runtime::io_executor());
    Result<tcp::acceptor> listener = bind_listener(listen, strand);
    if (!listener) co_return fail(std::move(listener.error()));
    boost::system::error_code ec;
    const tcp::endpoint local = listener->local_endpoint(ec);
    if (ec) co_return fail(Error::encoding(fmt::format("Hub could not read local address: {}", ec.message())));
    BACNET_LOG(debug, sc_hub_server_target, fmt::format("BACnet/SC hub listening on {}", endpoint_text(local)));
    auto shared = std::make_shared<Shared>(std::move(strand), std::move(*listener), std::move(tls), options);
    // Touched on the strand only by stop and the destructor, which come later.
    shared->accept_task = runtime::spawn_on(shared->strand, accept_loop(shared));
    co_return std::unique_ptr<ScHub>(new ScHub(shared, local));
}

asio::awaitable<Result<std::unique_ptr<ScHub>>> ScHub::start(std::string_view listen, const ScVmac& vmac,
                                                             std::shared_ptr<const TlsServerConfig> tls) {
    ScHubOptions options;
    options.vmac = vmac;
    co_return co_await start(listen, std::move(tls), options);
}

asio::awaitable<void> ScHub::stop() {
    const runtime::TaskHandle stopping = runtime::spawn_on(shared_->strand, stop_hub(shared_));
    co_await stopping.join();
}

ScHub::~ScHub() {
    // Without stop: everything is told to end, nothing is waited for.
    asio::post(shared_->strand, [hub = shared_] {
        hub->shutdown = true;
        boost::system::error_code ignored;
        hub->acceptor.close(ignored);
        hub->accept_task.abort();
        hub->abort_all();
    });
}

}  // namespace bacnet
