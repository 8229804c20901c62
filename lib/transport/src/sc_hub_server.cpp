#include "bacnet/transport/sc_hub_server.hpp"

#include "bacnet/log.hpp"
#include "bacnet/runtime/task.hpp"
#include "bacnet/runtime/timeout.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>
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

constexpr std::string_view target = "bacnet_transport::sc_hub";
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
/// Accept errors pause the loop, starting here and doubling up to the cap.
constexpr std::chrono::milliseconds first_accept_backoff{5};
constexpr std::chrono::milliseconds max_accept_backoff{1'000};

std::string endpoint_text(const tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    return address.is_v6() ? fmt::format("[{}]:{}", address.to_string(), endpoint.port())
                           : fmt::format("{}:{}", address.to_string(), endpoint.port());
}

/// One slot of the active-connection count, released however the connection task ends.
class Admission {
public:
    explicit Admission(std::atomic<std::size_t>& active) noexcept : active_(&active) { active_->fetch_add(1); }
    Admission(Admission&& other) noexcept : active_(std::exchange(other.active_, nullptr)) {}
    Admission& operator=(Admission&&) = delete;
    ~Admission() {
        if (active_ != nullptr) active_->fetch_sub(1);
    }

private:
    std::atomic<std::size_t>* active_;
};

}  // namespace

struct ScHub::Shared {
    Shared(tcp::acceptor listener, std::shared_ptr<const TlsServerConfig> config, const ScHubOptions& opts)
        : acceptor(std::move(listener)),
          tls(std::move(config)),
          options(opts),
          machine(opts.vmac, opts.device_uuid, opts.timings) {}

    struct Link {
        std::shared_ptr<TlsWebSocket> ws;
        runtime::TaskHandle handler;
    };

    tcp::acceptor acceptor;
    std::shared_ptr<const TlsServerConfig> tls;
    ScHubOptions options;
    std::atomic<std::size_t> active{0};
    runtime::TaskHandle accept_task;

    std::mutex mutex;
    // Under `mutex`, never held across a wait:
    ScHubMachine machine;
    std::unordered_map<HubConnectionId, Link> links;
    /// The sweeper and every connection task.
    std::vector<runtime::TaskHandle> tasks;
    bool shutdown = false;

    /// Starts `body` as a member of the task set; false once shutdown began.
    /// (A spawn may start the body at once on this thread, so it never
    /// happens under `mutex`.)
    bool spawn_task(asio::awaitable<void> body) {
        {
            std::lock_guard lock(mutex);
            if (shutdown) return false;
            std::erase_if(tasks, [](const runtime::TaskHandle& task) { return task.finished(); });
        }
        runtime::TaskHandle task = runtime::spawn(std::move(body));
        std::lock_guard lock(mutex);
        // Shutdown may have begun meanwhile and missed this task.
        if (shutdown) {
            task.abort();
            return false;
        }
        tasks.push_back(std::move(task));
        return true;
    }

    /// Ends the handlers of retired connections wherever they wait; their
    /// connection tasks then run the end-of-connection clean-up.
    void retire(const std::vector<HubConnectionId>& ids) {
        if (ids.empty()) return;
        std::vector<runtime::TaskHandle> handlers;
        {
            std::lock_guard lock(mutex);
            for (HubConnectionId id : ids) {
                if (auto it = links.find(id); it != links.end()) handlers.push_back(it->second.handler);
            }
        }
        for (const runtime::TaskHandle& handler : handlers) handler.abort();
    }
};

namespace {

using Shared = ScHub::Shared;

asio::awaitable<SendOutcome> write(std::shared_ptr<Shared> self, const sc_hub::Send& send) {
    std::shared_ptr<TlsWebSocket> ws;
    {
        std::lock_guard lock(self->mutex);
        // A retired target, a heartbeat attempt overtaken, or a connection
        // already gone: nothing is written, and that counts as done.
        if (self->machine.is_retired(send.to)) co_return SendOutcome{};
        if (send.purpose == sc_hub::SendPurpose::HeartbeatRequest && !self->machine.heartbeat_write_valid(send)) {
            co_return SendOutcome{};
        }
        auto it = self->links.find(send.to);
        if (it == self->links.end()) co_return SendOutcome{};
        ws = it->second.ws;
    }
    Result<void> written;
    if (send.time_limit) {
        std::optional<Result<void>> within =
            co_await runtime::with_timeout(ws->send(send.frame.span()), *send.time_limit);
        if (!within) co_return SendOutcome{SendOutcome::Status::TimedOut, false, {}};
        written = std::move(*within);
    } else {
        written = co_await ws->send(send.frame.span());
    }
    // After a failed send the WebSocket is of no further use: every failure is terminal.
    if (!written) co_return SendOutcome{SendOutcome::Status::Failed, true, fmt::format("{}", written.error())};
    co_return SendOutcome{};
}

/// Writes a step's frames (at once, each bounded as the machine says),
/// feeds the outcomes back and applies the retirements. Returns what becomes
/// of the sender.
asio::awaitable<SenderAction> carry_out(std::shared_ptr<Shared> self, sc_hub::Step step) {
    self->retire(step.retire);
    SenderAction action = step.sender;
    struct Batch {
        std::vector<sc_hub::Send> sends;
        std::vector<SendOutcome> outcomes;
    };
    auto batch = std::make_shared<Batch>();
    batch->sends = std::move(step.sends);
    batch->outcomes.resize(batch->sends.size());
    if (batch->sends.size() == 1) {
        batch->outcomes[0] = co_await write(self, batch->sends[0]);
    } else if (!batch->sends.empty()) {
        std::vector<runtime::TaskHandle> writers;
        for (std::size_t i = 0; i < batch->sends.size(); ++i) {
            writers.push_back(runtime::spawn(
                [](std::shared_ptr<Shared> s, std::shared_ptr<Batch> b, std::size_t at) -> asio::awaitable<void> {
                    b->outcomes[at] = co_await write(s, b->sends[at]);
                }(self, batch, i)));
        }
        for (const runtime::TaskHandle& writer : writers) co_await writer.join();
    }
    for (std::size_t i = 0; i < batch->sends.size(); ++i) {
        sc_hub::Step after;
        {
            std::lock_guard lock(self->mutex);
            after = self->machine.send_outcome(batch->sends[i], batch->outcomes[i], Clock::now());
        }
        self->retire(after.retire);
        if (after.sender != SenderAction::Continue && action == SenderAction::Continue) action = after.sender;
    }
    co_return action;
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

asio::awaitable<void> handle(std::shared_ptr<Shared> self, HubConnectionId id, std::shared_ptr<TlsWebSocket> ws) {
    for (;;) {
        std::optional<Clock::time_point> deadline;
        {
            std::lock_guard lock(self->mutex);
            if (self->machine.should_end(id, Clock::now())) co_return;
            deadline = self->machine.connect_deadline(id);
        }
        Result<Bytes> received;
        if (deadline) {
            const auto left = std::max<Clock::duration>(*deadline - Clock::now(), Clock::duration::zero());
            std::optional<Result<Bytes>> within = co_await runtime::with_timeout(ws->recv(), left);
            if (!within) co_return;  // no registration before the connect deadline
            received = std::move(*within);
        } else {
            received = co_await ws->recv();
        }
        sc_hub::Step step;
        {
            std::lock_guard lock(self->mutex);
            step = received ? self->machine.receive(id, received->span(), Clock::now())
                            : self->machine.receive_event(id, stream_event(*ws), fmt::format("{}", received.error()));
        }
        const SenderAction action = co_await carry_out(self, std::move(step));
        if (action == SenderAction::CloseAndEnd || action == SenderAction::CloseNonBinaryAndEnd) {
            co_await ws->close();
            co_return;
        }
        if (action == SenderAction::End) co_return;
    }
}

asio::awaitable<void> serve(std::shared_ptr<Shared> self, tcp::socket socket, std::string peer, Admission admission) {
    (void)admission;
    auto accepted = co_await TlsWebSocket::accept(
        std::move(socket), self->tls,
        ScAcceptSettings{.max_message_size = sc_hub_max_bvlc_length,
                         .tls_handshake_timeout = self->options.tls_handshake_timeout,
                         .websocket_upgrade_timeout = self->options.websocket_upgrade_timeout});
    if (!accepted) {
        switch (accepted.error().failure) {
            case ScAcceptFailure::TlsHandshake:
                BACNET_LOG(warn, target,
                           fmt::format("Hub TLS handshake failed for {}: {}", peer, accepted.error().message));
                break;
            case ScAcceptFailure::TlsHandshakeTimeout:
                BACNET_LOG(debug, target, fmt::format("Hub TLS handshake deadline expired for {}", peer));
                break;
            case ScAcceptFailure::UpgradeTimeout:
                BACNET_LOG(debug, target, fmt::format("Hub WebSocket upgrade deadline expired for {}", peer));
                break;
            case ScAcceptFailure::UpgradeRead:
            case ScAcceptFailure::UpgradeRefused:
            case ScAcceptFailure::UpgradeWrite:
                BACNET_LOG(warn, target,
                           fmt::format("Hub WebSocket upgrade failed for {}: {}", peer, accepted.error().message));
                break;
        }
        co_return;
    }
    std::shared_ptr<TlsWebSocket> ws = std::move(*accepted);
    HubConnectionId id = 0;
    runtime::TaskHandle handler;
    {
        std::lock_guard lock(self->mutex);
        if (self->shutdown) co_return;
        id = self->machine.open(peer, Clock::now());
    }
    handler = runtime::spawn(handle(self, id, ws));
    {
        std::lock_guard lock(self->mutex);
        self->links.emplace(id, Shared::Link{ws, handler});
        // A retirement before the link existed found no handler to end.
        if (self->machine.is_retired(id) || self->shutdown) handler.abort();
    }
    co_await handler.join();
    sc_hub::ConnectionEnd end;
    {
        std::lock_guard lock(self->mutex);
        end = self->machine.end(id, Clock::now());
        self->links.erase(id);
    }
    if (end.send_close) co_await runtime::with_timeout(ws->close(), end.close_limit);
}

asio::awaitable<void> sweeper(std::shared_ptr<Shared> self) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The first sweep runs at once; missed ticks follow back to back.
    Clock::time_point tick = Clock::now();
    for (;;) {
        timer.expires_at(tick);
        co_await timer.async_wait(asio::use_awaitable);
        sc_hub::Step step;
        {
            std::lock_guard lock(self->mutex);
            step = self->machine.sweep(Clock::now());
        }
        co_await carry_out(self, std::move(step));
        tick += self->options.timings.sweep_interval;
    }
}

asio::awaitable<void> accept_loop(std::shared_ptr<Shared> self) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    std::chrono::milliseconds backoff = first_accept_backoff;
    bool in_burst = false;
    for (;;) {
        auto [ec, socket] = co_await self->acceptor.async_accept(tuple_awaitable);
        if (ec) {
            if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) co_return;
            // A burst of errors (descriptors exhausted, say) is said once and
            // slows the loop down instead of spinning it.
            if (!in_burst) BACNET_LOG(warn, target, fmt::format("Hub accept error: {}", ec.message()));
            in_burst = true;
            pause.expires_after(backoff);
            co_await pause.async_wait(asio::use_awaitable);
            backoff = std::min(backoff * 2, max_accept_backoff);
            continue;
        }
        in_burst = false;
        backoff = first_accept_backoff;
        boost::system::error_code ignored;
        const std::string peer = endpoint_text(socket.remote_endpoint(ignored));
        if (self->active.load() >= self->options.max_connections) {
            BACNET_LOG(warn, target,
                       fmt::format("Hub: rejecting connection from {} \u2014 max active connections ({}) reached",
                                   peer, self->options.max_connections));
            socket.close(ignored);
            continue;
        }
        Admission admission(self->active);
        BACNET_LOG(debug, target, fmt::format("Hub: new TCP connection from {}", peer));
        // Refused once shutdown has begun: the socket and the slot go with the dropped task.
        self->spawn_task(serve(self, std::move(socket), peer, std::move(admission)));
    }
}

Result<tcp::acceptor> bind_listener(std::string_view listen) {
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
        tcp::acceptor acceptor(runtime::executor());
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
    Result<tcp::acceptor> listener = bind_listener(listen);
    if (!listener) co_return fail(std::move(listener.error()));
    boost::system::error_code ec;
    const tcp::endpoint local = listener->local_endpoint(ec);
    if (ec) co_return fail(Error::encoding(fmt::format("Hub could not read local address: {}", ec.message())));
    BACNET_LOG(debug, target, fmt::format("BACnet/SC hub listening on {}", endpoint_text(local)));
    auto shared = std::make_shared<Shared>(std::move(*listener), std::move(tls), options);
    shared->spawn_task(sweeper(shared));
    shared->accept_task = runtime::spawn(accept_loop(shared));
    co_return std::unique_ptr<ScHub>(new ScHub(shared, local));
}

asio::awaitable<Result<std::unique_ptr<ScHub>>> ScHub::start(std::string_view listen, const ScVmac& vmac,
                                                             std::shared_ptr<const TlsServerConfig> tls) {
    ScHubOptions options;
    options.vmac = vmac;
    co_return co_await start(listen, std::move(tls), options);
}

asio::awaitable<void> ScHub::stop() {
    std::vector<runtime::TaskHandle> all;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->shutdown = true;
    }
    shared_->accept_task.abort();
    co_await shared_->accept_task.join();
    {
        std::lock_guard lock(shared_->mutex);
        all = std::move(shared_->tasks);
        shared_->tasks.clear();
        for (const auto& [id, link] : shared_->links) all.push_back(link.handler);
    }
    for (const runtime::TaskHandle& task : all) task.abort();
    for (const runtime::TaskHandle& task : all) co_await task.join();
    std::lock_guard lock(shared_->mutex);
    shared_->machine.clear();
    shared_->links.clear();
    boost::system::error_code ignored;
    shared_->acceptor.close(ignored);
}

ScHub::~ScHub() {
    // Without stop: everything is told to end, nothing is waited for.
    std::vector<runtime::TaskHandle> all;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->shutdown = true;
        all = shared_->tasks;
        for (const auto& [id, link] : shared_->links) all.push_back(link.handler);
    }
    shared_->accept_task.abort();
    for (const runtime::TaskHandle& task : all) task.abort();
}

}  // namespace bacnet
