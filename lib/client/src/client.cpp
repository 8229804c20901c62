#include "bacnet/client/client.hpp"

#include "dispatch.hpp"
#include "client_core.hpp"
#include "bacnet/log.hpp"
#include "bacnet/runtime/runtime.hpp"

#include "bacnet/runtime/doorbell.hpp"

#include <boost/asio/this_coro.hpp>

#include <array>
#include <chrono>
#include <limits>
#include <random>
#include <variant>

namespace bacnet {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;

constexpr std::string_view client_target = "bacnet_client::lifecycle";
constexpr std::size_t device_event_capacity = 64;
constexpr std::uint8_t reject_message_to_network = 0x03;
constexpr std::uint8_t reject_reason_message_too_long = 4;

// A debug line for each terminal response, whether it finds its transaction
// or not.
void log_response(const Apdu& apdu) {
    std::visit(
        [](const auto& p) {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, SimpleAck>) {
                BACNET_LOG(debug, client_target, "Received SimpleAck", ("invoke_id", p.invoke_id));
            } else if constexpr (std::is_same_v<P, ComplexAck>) {
                if (!p.segmented) BACNET_LOG(debug, client_target, "Received ComplexAck", ("invoke_id", p.invoke_id));
            } else if constexpr (std::is_same_v<P, ErrorPdu>) {
                BACNET_LOG(debug, client_target, "Received Error PDU", ("invoke_id", p.invoke_id));
            } else if constexpr (std::is_same_v<P, Reject>) {
                BACNET_LOG(debug, client_target, "Received Reject PDU", ("invoke_id", p.invoke_id));
            } else if constexpr (std::is_same_v<P, Abort>) {
                if (p.sent_by_server) BACNET_LOG(debug, client_target,
                                                 "Received Abort PDU", ("invoke_id", p.invoke_id));
            }
        },
        apdu);
}

// What the receive task owns.
struct ReceiveTask {
    std::unique_ptr<ClientCore> core;
    NetworkControlReceiver control_rx;
    runtime::Receiver<ClientCommand> commands_rx;
    ApduReceiver apdu_rx;
    ClientTimings timings;
};

void purge_stale_devices(const ClientHandles& handles, std::chrono::steady_clock::duration max_age) {
    std::vector<DiscoveredDevice> removed =
        handles.device_table->purge_stale_collect(max_age, std::chrono::steady_clock::now());
    for (auto& device : removed) {
        handles.device_event_tx.send(DeviceEvent{DeviceEvent::Kind::Removed, std::move(device)});
    }
}

// One input of the receive task.
struct ControlInput {
    std::optional<ReceivedNetworkControl> message;  // empty: the queue closed
};
struct CommandInput {
    std::optional<ClientCommand> command;
};
struct TimerInput {};
struct ApduInput {
    std::optional<ReceivedApdu> apdu;
};
using Input = std::variant<ControlInput, CommandInput, TimerInput, ApduInput>;

// Takes what is ready without waiting, looking at the sources from `start`
// on, so that none of them can starve the others.
std::optional<Input> poll_inputs(ReceiveTask& task, bool control_open, std::chrono::steady_clock::time_point next_timer,
                                 unsigned start) {
    for (unsigned i = 0; i < 4; ++i) {
        switch ((start + i) % 4) {
        case 0:
            if (!control_open) break;
            if (auto message = task.control_rx.try_receive()) return ControlInput{std::move(message)};
            if (task.control_rx.is_closed()) return ControlInput{};
            break;
        case 1:
            if (auto command = task.commands_rx.try_receive()) return CommandInput{std::move(command)};
            if (task.commands_rx.is_closed()) return CommandInput{};
            break;
        case 2:
            if (std::chrono::steady_clock::now() >= next_timer) return TimerInput{};
            break;
        case 3:
            if (auto apdu = task.apdu_rx.try_receive()) return ApduInput{std::move(apdu)};
            if (task.apdu_rx.is_closed()) return ApduInput{};
            break;
        }
    }
    return std::nullopt;
}

// Every source rings one doorbell, so a wait costs one wake-up however many
// sources there are; what is ready is then taken by polling. The bell is
// re-armed only for an earlier time: a later timer wakes the task early
// once, and it arms again then.
awaitable<void> run_receive_task(ReceiveTask task) {
    using Clock = std::chrono::steady_clock;
    auto bell = std::make_shared<runtime::Doorbell>(co_await boost::asio::this_coro::executor);
    auto next_purge = Clock::now() + task.timings.purge_interval;
    std::optional<Clock::time_point> armed;
    std::minstd_rand random(std::random_device{}());
    bool control_open = static_cast<bool>(task.control_rx);
    if (control_open) task.control_rx.set_doorbell(bell);
    task.commands_rx.set_doorbell(bell);
    task.apdu_rx.set_doorbell(bell);

    for (;;) {
        const auto next_timer = std::min(next_purge, task.core->next_deadline().value_or(next_purge));
        const unsigned start = static_cast<unsigned>(random() % 4);
        std::optional<Input> input = poll_inputs(task, control_open, next_timer, start);
        if (!input) {
            if (!armed || next_timer < *armed || *armed <= Clock::now()) {
                armed = next_timer;
                bell->ring_at(next_timer);
            }
            if (!co_await bell->wait()) runtime::detail::throw_cancelled();  // the task is aborted
            continue;
        }
        if (auto* control = std::get_if<ControlInput>(&*input)) {
            if (!control->message) {
                control_open = false;
                continue;
            }
            co_await task.core->on_network_control(*control->message);
        } else if (auto* command = std::get_if<CommandInput>(&*input)) {
            if (!command->command) co_return;
            co_await task.core->on_command(std::move(*command->command));
        } else if (std::holds_alternative<TimerInput>(*input)) {
            const auto now = Clock::now();
            if (now >= next_purge) {
                next_purge += task.timings.purge_interval;
                purge_stale_devices(task.core->handles(), task.timings.max_device_age);
            }
            co_await task.core->on_deadline(now);
        } else {
            auto& apdu = std::get<ApduInput>(*input);
            if (!apdu.apdu) co_return;
            co_await task.core->on_apdu(std::move(*apdu.apdu));
        }
    }
}

}  // namespace

ClientBuilder& ClientBuilder::transport(std::unique_ptr<TransportPort> transport) {
    transport_ = std::move(transport);
    return *this;
}

ClientBuilder& ClientBuilder::timings(ClientTimings timings) {
    timings_ = timings;
    return *this;
}

ClientBuilder& ClientBuilder::config(ClientConfig config) {
    config_ = std::move(config);
    return *this;
}

awaitable<Result<std::shared_ptr<BACnetClient>>> ClientBuilder::build() {
    if (!transport_) co_return fail(Error::encoding("transport not set on ClientBuilder"));
    ClientConfig config = config_;
    auto capped = validate_client_config(config, transport_->max_apdu_length());
    if (!capped) co_return fail(capped.error());
    config.max_apdu_length = *capped;

    auto network = std::make_shared<NetworkLayer>(std::move(transport_));
    transport_.reset();
    auto control_rx = network->enable_network_control_receiver();
    if (!control_rx) co_return fail(control_rx.error());
    auto apdu_rx = co_await network->start();
    if (!apdu_rx) co_return fail(apdu_rx.error());
    // The BACnet/SC limit is known only once the node is connected.
    capped = cap_max_apdu_to_transport(config.max_apdu_length, network->transport().max_apdu_length());
    if (!capped) co_return fail(capped.error());
    config.max_apdu_length = *capped;
    SmallOctets local_mac = network->local_mac();

    ClientHandles handles;
    handles.network = network;
    handles.device_table = std::make_shared<DeviceTable>();
    handles.cov_tx = runtime::make_broadcast<ReceivedCOVNotification>(config.options.cov_channel_capacity);
    handles.device_event_tx = runtime::make_broadcast<DeviceEvent>(device_event_capacity);
    handles.device_collision_tx = runtime::make_broadcast<DeviceCollisionEvent>(device_event_capacity);
    handles.routed_path_limits =
        RoutedPathLimits::create(routed_path_quarantine_horizon(config.apdu_timeout_ms, config.apdu_retries));
    handles.cov_ack_policy = config.options.confirmed_cov_ack_policy;
    auto [commands_tx, commands_rx] = runtime::make_channel<ClientCommand>(std::numeric_limits<std::size_t>::max());

    ReceiveTask task{std::make_unique<ClientCore>(handles, config), std::move(*control_rx), std::move(commands_rx), std::move(*apdu_rx),
                     timings_};
    auto client = std::make_shared<BACnetClient>(BACnetClient::Passkey{}, std::move(config), std::move(handles),
                                                 std::move(commands_tx), std::move(local_mac));
    // The receive task runs where the network layer's tasks run.
    client->receive_task_.emplace(runtime::spawn(runtime::base_executor(co_await boost::asio::this_coro::executor),
                                                 run_receive_task(std::move(task))));
    co_return client;
}

RequesterOptions requester_options(const ClientConfig& config) {
    const auto timeout = std::chrono::milliseconds(
        std::min<std::uint64_t>(config.apdu_timeout_ms, std::numeric_limits<std::int64_t>::max() / 4'000'000));
    const ResponseLimits limits = ResponseLimits::from_config(config);
    return RequesterOptions{
        .apdu_timeout = timeout,
        .segment_timeout = timeout,
        .retries = config.apdu_retries,
        .proposed_window_size = config.proposed_window_size,
        .segmented_responses_accepted = limits.segmented_responses_accepted,
        .max_response_segments = limits.max_segments,
    };
}

BACnetClient::BACnetClient(Passkey, ClientConfig config, ClientHandles handles, runtime::Sender<ClientCommand> commands,
                           SmallOctets local_mac)
    : config_(std::move(config)),
      handles_(std::move(handles)),
      commands_(std::move(commands)),
      local_mac_(std::move(local_mac)) {}

BACnetClient::~BACnetClient() {
    if (receive_task_) receive_task_->abort();
}

awaitable<Result<void>> BACnetClient::stop() {
    if (auto task = std::exchange(receive_task_, std::nullopt)) {
        task->abort();
        co_await task->join();  // its transactions end with it
    }
    if (handles_.network.use_count() != 1) {
        co_return fail(Error::encoding("cannot stop BACnetClient while network references remain"));
    }
    (void)co_await handles_.network->stop();  // datalink stop failures are not reported
    co_return Result<void>{};
}

Result<std::uint16_t> BACnetClient::advertised_max_apdu_length_for_target(const ConfirmedTarget& target) const {
    return bacnet::advertised_max_apdu_length_for_target(config_.max_apdu_length,
                                                         handles_.network->transport().max_apdu_length(), target);
}

awaitable<void> BACnetClient::visit_core(std::function<void(ClientCoreView&)> visit) const {
    auto shared = std::make_shared<std::function<void(ClientCoreView&)>>(std::move(visit));
    auto [done_tx, done_rx] = runtime::make_oneshot<bool>();
    ClientCommand command{ClientCommand::Visit{[shared](ClientCoreView& view) { (*shared)(view); }, std::move(done_tx)}};
    bool visited = false;
    if (commands_.try_send(std::move(command))) {
        const std::optional<bool> done = co_await done_rx.receive();
        visited = done.has_value();
    }
    if (visited) co_return;
    // The task has ended (or ended before it got to the visit): the table
    // is nobody else's now.
    ClientCoreView view{*handles_.device_table, 0};
    (*shared)(view);
}

// --- the receive task's state ------------------------------------------------------

ClientCore::ClientCore(ClientHandles handles, const ClientConfig& config)
    : handles_(std::move(handles)),
      config_(config),
      requester_(requester_options(config), OutboundTransactionCoordinator::create()) {}

std::shared_ptr<RequestTicket> ClientCore::ticket_of(ConfirmedRequester::Id id) const {
    const auto& ticket = tickets_[id.invoke_id];
    return ticket && ticket->id == id ? ticket : nullptr;
}

awaitable<void> ClientCore::on_command(ClientCommand command) {
    if (auto* start_request = std::get_if<ClientCommand::Start>(&command.value)) {
        co_await start(std::move(start_request->ticket));
    } else if (auto* cancel = std::get_if<ClientCommand::Cancel>(&command.value)) {
        const auto& ticket = cancel->ticket;
        if (ticket->id && requester_.cancel(*ticket->id)) tickets_[ticket->id->invoke_id].reset();
    } else {
        auto& visit = std::get<ClientCommand::Visit>(command.value);
        ClientCoreView view{*handles_.device_table, requester_.pending()};
        visit.visit(view);
        visit.done.send(true);
    }
}

awaitable<void> ClientCore::start(std::shared_ptr<RequestTicket> ticket) {
    auto spec = size_request(config_, handles_.network->transport().max_apdu_length(), *handles_.device_table,
                             *ticket);
    if (!spec) {
        ticket->done.send(fail(std::move(spec.error())));
        co_return;
    }
    ConfirmedRequester::Step step;
    auto id = requester_.start(std::move(*spec), TransactionClock::now(), step);
    if (!id) {
        ticket->done.send(fail(std::move(id.error())));
        co_return;
    }
    ticket->id = *id;
    if (ticket->dnet) {
        const ConfirmedTarget target = ticket->target();
        handles_.routed_path_limits->install_active(target, target.transaction_peer().peer_key, id->invoke_id,
                                                    ticket->owner, ticket->forwarded_npci_len.value_or(0),
                                                    handles_.network->ingress_sequence());
    }
    tickets_[id->invoke_id] = std::move(ticket);
    co_await carry_out(std::move(step), nullptr);
}

awaitable<void> ClientCore::carry_out(ConfirmedRequester::Step step, const ReceivedApduContext* source) {
    for (ConfirmedRequester::Send& send : step.send) {
        if (send.to_source) {
            if (!source) continue;
            const auto sent =
                co_await send_reply_apdu(*handles_.network, send.apdu, source->source_mac, source->routed_source);
            if (!sent) BACNET_LOG(warn, requests_log_target, "Failed to send a reply", ("error", sent.error()));
            continue;
        }
        const auto ticket = ticket_of(send.transaction);
        if (!ticket || !requester_.is_pending(send.transaction)) continue;  // ended by an earlier send
        const ConfirmedTarget target = ticket->target();
        if (ticket->dnet && !handles_.routed_path_limits->authorize_attempt(target, target.transaction_peer().peer_key,
                                                                            send.transaction.invoke_id, ticket->owner,
                                                                            send.apdu.size())) {
            co_await carry_out(requester_.end_with_error(
                                   send.transaction, Error::encoding("routed send lost its active path authorization")),
                               source);
            continue;
        }
        auto sent = co_await send_confirmed_target_apdu(*handles_.network, target, send.apdu);
        if (!sent) co_await carry_out(requester_.on_send_failed(send.transaction, std::move(sent.error())), source);
    }
    for (ConfirmedRequester::Delivery& delivery : step.deliver) {
        auto& slot = tickets_[delivery.transaction.invoke_id];
        if (!slot || slot->id != delivery.transaction) continue;
        std::shared_ptr<RequestTicket> ticket = std::move(slot);
        ticket->done.send(std::move(delivery.outcome));  // a waiter gone away is no failure
    }
}

awaitable<void> ClientCore::on_apdu(ReceivedApdu received) {
    auto apdu = decode_apdu(received.apdu);
    if (!apdu) {
        BACNET_LOG(warn, client_target, "Failed to decode received APDU", ("error", apdu.error()));
        co_return;
    }
    ReceivedApduContext context{received.source_mac, std::nullopt, received.group_delivery,
                                std::move(received.reply)};
    if (received.source_network) {
        context.routed_source = RoutedSource{received.source_network->network, received.source_network->mac};
    }
    if (std::holds_alternative<ConfirmedRequest>(*apdu) || std::holds_alternative<UnconfirmedRequest>(*apdu)) {
        co_await dispatch_request(handles_, *handles_.device_table, *apdu, std::move(context));
        co_return;
    }
    log_response(*apdu);
    const CanonicalPeer from = context.routed_source && !context.routed_source->mac.empty()
                                   ? CanonicalPeer::routed(context.routed_source->network, context.routed_source->mac)
                                   : CanonicalPeer::direct(context.source_mac);
    co_await carry_out(requester_.on_apdu(from, *apdu, TransactionClock::now()), &context);
}

awaitable<void> ClientCore::on_deadline(Instant now) {
    if (const auto next = requester_.next_deadline(); !next || *next > now) co_return;
    co_await carry_out(requester_.on_deadline(now), nullptr);
}

// A reason-4 Reject-Message-To-Network ends the routed request it is pinned
// on with RoutedPathTooLong, and the path learns the refused size.
awaitable<void> ClientCore::on_network_control(const ReceivedNetworkControl& message) {
    if (message.npdu.message_type != reject_message_to_network) co_return;
    const auto reject = decode_reject_message_to_network(message.npdu.payload);
    if (!reject || reject->reason != reject_reason_message_too_long) co_return;
    const auto claim =
        handles_.routed_path_limits->claim_active(message.source_mac, reject->network, message.ingress_sequence);
    if (!claim) co_return;
    const auto& ticket = tickets_[claim->invoke_id];
    if (!ticket || !ticket->id || ticket->owner != claim->owner) co_return;
    auto step = requester_.end_with_error(*ticket->id, Error::RoutedPathTooLong{reject->network});
    if (step.deliver.empty()) co_return;
    handles_.routed_path_limits->commit_learned_limit(*claim);
    co_await carry_out(std::move(step), nullptr);
}

}  // namespace bacnet
