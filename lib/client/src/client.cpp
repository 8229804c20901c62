/*
 * Carries a client's confirmed requests from start to outcome, and handles the traffic it
 * receives, around a ClientCore driven by one receive task. build() starts the network layer,
 * makes the core and the client on shared handles, and spawns the task, which polls commands,
 * timers and NPDUs and passes them to the core. The core gets a step back from its requester:
 * outcomes to deliver, waiting requests to open or give up, and APDUs to send. It sends at once
 * what the datalink will take and awaits the rest. Where one thread runs the context, responses
 * can also enter the core directly, past the queue. Stopping ends the task before the network
 * layer.
 */
#include "bacnet/client/client.hpp"

#include "dispatch.hpp"
#include "client_core.hpp"
#include "bacnet/log.hpp"
#include "bacnet/runtime/driven_context.hpp"
#include "bacnet/runtime/runtime.hpp"

#include "bacnet/runtime/doorbell.hpp"
#include "bacnet/services/answer_matching.hpp"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <chrono>
#include <iterator>
#include <limits>
#include <random>
#include <variant>

namespace bacnet {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;

constexpr std::string_view client_target = "bacnet_client::lifecycle";
// Sizes both the device-event and the device-collision broadcast made in build().
constexpr std::size_t device_event_capacity = 64;

// A debug line for each terminal response, whether it finds its transaction
// or not.
void log_response(const Apdu& apdu) {
    std::visit(
        [](const auto& p) {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, SimpleAck>) {
                BACNET_LOG(debug, client_target, "Received SimpleAck", ("invoke_id", p.invoke_id));
            } else if constexpr (std::is_same_v<P, ComplexAck>) {
                // A segment is only part of an answer, so a segmented ComplexAck gets no line
                // here.
                if (!p.segmented) BACNET_LOG(debug, client_target, "Received ComplexAck", ("invoke_id", p.invoke_id));
            } else if constexpr (std::is_same_v<P, ErrorPdu>) {
                BACNET_LOG(debug, client_target, "Received Error PDU", ("invoke_id", p.invoke_id));
            } else if constexpr (std::is_same_v<P, Reject>) {
                BACNET_LOG(debug, client_target, "Received Reject PDU", ("invoke_id", p.invoke_id));
            } else if constexpr (std::is_same_v<P, Abort>) {
                // An Abort can come from either side of a transaction; only one sent by the server
                // is a response to this client.
                if (p.sent_by_server) BACNET_LOG(debug, client_target,
                                                 "Received Abort PDU", ("invoke_id", p.invoke_id));
            }
        },
        apdu);
}

// What the receive task owns. The core goes with the task, however it ends:
// its waiters then learn that their requests are over.
struct ReceiveTask {
    std::shared_ptr<ClientCore> core;
    runtime::Receiver<ClientCommand> commands_rx;
    NpduReceiver npdu_rx;
    ClientTimings timings;
    // The datalink's queue closed (a BACnet/SC node lost its hub): requests
    // still start, time out and retry, and their sends report why they fail.
    bool datalink_ended = false;
};

// The table drops the stale entries first and hands them back, so by the time a subscriber sees a
// Removed event the device is already gone from the table.
void purge_stale_devices(const ClientHandles& handles, std::chrono::steady_clock::duration max_age) {
    std::vector<DiscoveredDevice> removed =
        handles.device_table->purge_stale_collect(max_age, std::chrono::steady_clock::now());
    for (auto& device : removed) {
        handles.device_event_tx.send(DeviceEvent{DeviceEvent::Kind::Removed, std::move(device)});
    }
}

// One input of the receive task.
struct CommandInput {
    std::optional<ClientCommand> command;  // empty: the queue closed
};
struct TimerInput {};
struct NpduInput {
    // Empty when the datalink's queue has closed, as with CommandInput.
    std::optional<ReceivedNpdu> frame;
};
using Input = std::variant<CommandInput, TimerInput, NpduInput>;

// Takes what is ready without waiting, looking at the sources from `start`
// on, so that none of them can starve the others.
std::optional<Input> poll_inputs(ReceiveTask& task, std::chrono::steady_clock::time_point next_timer,
                                 unsigned start) {
    // Goes round the three sources once. With start = 2 the order is 2, 0, 1: the datalink's
    // queue, then commands, then the timer.
    for (unsigned i = 0; i < 3; ++i) {
        switch ((start + i) % 3) {
        case 0:
            if (auto command = task.commands_rx.try_receive()) return CommandInput{std::move(command)};
            // Asked only after try_receive() found nothing, so commands still queued at closing
            // are handled before the task is told to end.
            if (task.commands_rx.is_closed()) return CommandInput{};
            break;
        case 1:
            if (std::chrono::steady_clock::now() >= next_timer) return TimerInput{};
            break;
        case 2:
            // A closed queue stays closed; without this check each poll would report it again and
            // the task would never sleep.
            if (task.datalink_ended) break;
            if (auto frame = task.npdu_rx.try_receive()) return NpduInput{std::move(frame)};
            if (task.npdu_rx.is_closed()) return NpduInput{};
            break;
        }
    }
    return std::nullopt;
}

// Every source rings one doorbell, so a wait costs one wake-up however many
// sources there are; what is ready is then taken by polling. The bell is
// re-armed only for an earlier time: a later timer wakes the task early
// once, and it arms again then. The task reads the datalink's queue itself,
// each NPDU turned into its APDU or network-layer message on the spot.
awaitable<void> run_receive_task(ReceiveTask task) {
    using Clock = std::chrono::steady_clock;
    auto bell = std::make_shared<runtime::Doorbell>(co_await boost::asio::this_coro::executor);
    auto next_purge = Clock::now() + task.timings.purge_interval;
    std::optional<Clock::time_point> armed;
    std::minstd_rand random(std::random_device{}());
    // The bell is handed to all three sources before the first poll, so that input arriving after
    // a poll found nothing can still wake the task.
    task.commands_rx.set_doorbell(bell);
    task.npdu_rx.set_doorbell(bell);
    task.core->set_doorbell(bell);

    for (;;) {
        // Worked out anew on each turn, since the input just handled may have opened, ended or
        // retried a request. With no deadline in the core, the purge time stands alone.
        const auto next_timer = std::min(next_purge, task.core->next_deadline().value_or(next_purge));
        const unsigned start = static_cast<unsigned>(random() % 3);
        std::optional<Input> input = poll_inputs(task, next_timer, start);
        if (!input) {
            // Say the bell is armed for second 10 and the next timer moves to second 12: nothing
            // is re-armed. The task wakes at 10, finds nothing due, sees that the armed time has
            // passed, and arms for 12.
            if (!armed || next_timer < *armed || *armed <= Clock::now()) {
                armed = next_timer;
                bell->ring_at(next_timer);
            }
            if (!co_await bell->wait()) runtime::detail::throw_cancelled();  // the task is aborted
            continue;
        }
        if (auto* command = std::get_if<CommandInput>(&*input)) {
            // A closed command queue is the normal end of the task; returning releases the core.
            if (!command->command) co_return;
            co_await task.core->on_command(std::move(*command->command));
        } else if (std::holds_alternative<TimerInput>(*input)) {
            const auto now = Clock::now();
            if (now >= next_purge) {
                // Steps from the planned time, not from now, so a late purge does not shift the
                // later ones: with an interval of 60 s, a purge due at 60 and run at 61 is
                // followed by one at 120.
                next_purge += task.timings.purge_interval;
                purge_stale_devices(task.core->handles(), task.timings.max_device_age);
            }
            // Called for a purge wake-up too; on_deadline() checks for itself whether a request is
            // due.
            co_await task.core->on_deadline(now);
        } else {
            auto& npdu = std::get<NpduInput>(*input);
            if (!npdu.frame) {
                BACNET_LOG(warn, client_target, "The datalink stopped delivering; requests go on without replies");
                task.datalink_ended = true;
                // Going on, rather than returning, keeps the core alive, so that open requests
                // still reach their time-outs and new ones still get an outcome.
                continue;
            }
            co_await task.core->on_npdu(std::move(*npdu.frame));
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

// Uses up the transport: once it has moved into the network layer, a further build() fails until
// transport() is called again. If the configuration is refused before that, the transport stays in
// the builder.
awaitable<Result<std::shared_ptr<BACnetClient>>> ClientBuilder::build() {
    if (!transport_) co_return fail(Error::encoding("transport not set on ClientBuilder"));
    // Works on a copy, so the capped APDU length does not find its way back into the builder's own
    // settings.
    ClientConfig config = config_;
    auto capped = validate_client_config(config, transport_->max_apdu_length());
    if (!capped) co_return fail(capped.error());
    config.max_apdu_length = *capped;

    auto network = std::make_shared<NetworkLayer>(std::move(transport_));
    transport_.reset();
    // The receive task reads the datalink's queue itself.
    auto npdu_rx = co_await network->start_direct();
    if (!npdu_rx) co_return fail(npdu_rx.error());
    // The BACnet/SC limit is known only once the node is connected.
    capped = cap_max_apdu_to_transport(config.max_apdu_length, network->transport().max_apdu_length());
    if (!capped) co_return fail(capped.error());
    config.max_apdu_length = *capped;
    // Read after the network layer has started, and kept in the client from then on.
    SmallOctets local_mac = network->local_mac();

    ClientHandles handles;
    handles.network = network;
    handles.device_table = std::make_shared<DeviceTable>();
    handles.cov_tx = make_cov_channel(config.options.cov_channel_capacity);
    handles.device_event_tx = runtime::make_broadcast<DeviceEvent>(device_event_capacity);
    handles.device_collision_tx = runtime::make_broadcast<DeviceCollisionEvent>(device_event_capacity);
    handles.routed_path_limits =
        RoutedPathLimits::create(routed_path_quarantine_horizon(config.apdu_timeout_ms, config.apdu_retries));
    handles.cov_ack_policy = config.options.confirmed_cov_ack_policy;
    auto [commands_tx, commands_rx] = runtime::make_channel<ClientCommand>(std::numeric_limits<std::size_t>::max());

    // The core takes copies of the handles and the configuration, and must be made first because
    // the next statement moves both away. Through the shared pointers inside the handles, core and
    // client work on the same network layer and device table.
    auto core = std::make_shared<ClientCore>(handles, config);
    auto client = std::make_shared<BACnetClient>(BACnetClient::Passkey{}, std::move(config), std::move(handles),
                                                 std::move(commands_tx), std::move(local_mac));
    // The receive task runs where the network layer's tasks run. When one
    // thread runs that context, callers on it start their requests on the
    // core themselves.
    const runtime::Executor home = runtime::base_executor(co_await boost::asio::this_coro::executor);
    client->core_ = core;
    // Null unless a single thread runs the context. It decides below whether responses may skip
    // the queue.
    client->home_ = runtime::single_threaded_context(home);
    core->set_commands(client->commands_);
    // There, a response is also taken as the datalink hands it over.
    if (client->home_ != nullptr) {
        // Holds the core weakly, so the channel does not keep it alive after the receive task has
        // ended; from then on the taker declines frames. It also declines when called from outside
        // the home context, where touching the core would race with the task. It must be installed
        // before npdu_rx is moved into the task.
        npdu_rx->channel()->set_direct_taker([core = std::weak_ptr<ClientCore>(core), home](ReceivedNpdu& frame) {
            if (!runtime::running_in_this_thread(home)) return false;
            const std::shared_ptr<ClientCore> taker = core.lock();
            return taker && taker->take_at_once(frame);
        });
    }
    ReceiveTask task{std::move(core), std::move(commands_rx), std::move(*npdu_rx), timings_};
    // From here the task owns the receivers and the core; the client keeps the handle by which
    // stop() and the destructor end it.
    client->receive_task_.emplace(runtime::spawn(home, run_receive_task(std::move(task))));
    co_return client;
}

RequesterOptions requester_options(const ClientConfig& config) {
    // The cap is about 2.3e12 ms, which counted in nanoseconds is a quarter of the int64 range.
    // That leaves room to add the time-out to a clock reading without overflow.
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
        .answer_matcher = AnswerMatcher{&acknowledgement_names_request, &acknowledgement_answers,
                                        &acknowledgement_names},
    };
}

namespace {

// A late answer to a request comes within its APDU time-out of the request's
// last transmission, so an identifier is held that long after its release;
// a peer seen answering late is remembered for ten of those.
ReuseGuard reuse_guard(const RequesterOptions& options) {
    const auto most = TransactionClock::duration::max();
    // A time-out of 3 s gives a hold of 3 s and a memory of 30 s. The comparison comes before the
    // multiplication because ten times the largest time-out that requester_options() lets through
    // would overflow a nanosecond count.
    return ReuseGuard{options.apdu_timeout, options.apdu_timeout > most / 10 ? most : options.apdu_timeout * 10};
}

}  // namespace

BACnetClient::BACnetClient(Passkey, ClientConfig config, ClientHandles handles, runtime::Sender<ClientCommand> commands,
                           SmallOctets local_mac)
    : config_(std::move(config)),
      handles_(std::move(handles)),
      commands_(std::move(commands)),
      local_mac_(std::move(local_mac)) {}

BACnetClient::~BACnetClient() {
    // A destructor cannot await, so the task is only told to end here. stop() is the way to wait
    // until it has, and to stop the network layer.
    if (receive_task_) receive_task_->abort();
}

awaitable<Result<void>> BACnetClient::stop() {
    // Leaves receive_task_ empty, so a second stop() skips the abort and goes straight to the
    // reference check.
    if (auto task = std::exchange(receive_task_, std::nullopt)) {
        task->abort();
        co_await task->join();  // its transactions end with it
    }
    // The core holds its own copy of the network pointer, so the count can fall to one only after
    // the join above. On refusal the task has already ended; stop() can be called again when the
    // other holders have let go.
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

// Runs the visit inside the receive task, between its other inputs, so it sees the core's state
// without a lock. If the task is gone, the visit runs here instead.
awaitable<void> BACnetClient::visit_core(std::function<void(ClientCoreView&)> visit) const {
    // Shared between the command and this call: the command may be destroyed unvisited, and the
    // function is then still needed below.
    auto shared = std::make_shared<std::function<void(ClientCoreView&)>>(std::move(visit));
    auto [done_tx, done_rx] = runtime::make_oneshot<bool>();
    ClientCommand command{ClientCommand::Visit{[shared](ClientCoreView& view) { (*shared)(view); }, std::move(done_tx)}};
    bool visited = false;
    if (commands_.try_send(std::move(command))) {
        // Empty when the command was dropped before its visit, since the sending end went with it;
        // the task sends true only after the visit has returned.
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
      requester_(requester_options(config),
                 OutboundTransactionCoordinator::create(reuse_guard(requester_options(config)))) {}

// Tickets are keyed by the transaction's generation, and the whole id is compared as well. Returns
// null once the ticket has been taken.
std::shared_ptr<RequestTicket> ClientCore::ticket_of(ConfirmedRequester::Id id) const {
    const auto it = tickets_.find(id.generation);
    return it != tickets_.end() && it->second->id == id ? it->second : nullptr;
}

// Whoever takes the ticket is the one to settle it: a later delivery for the same transaction
// finds nothing, so a waiter gets at most one outcome.
std::shared_ptr<RequestTicket> ClientCore::take_ticket(ConfirmedRequester::Id id) {
    const auto it = tickets_.find(id.generation);
    if (it == tickets_.end() || it->second->id != id) return nullptr;
    std::shared_ptr<RequestTicket> ticket = std::move(it->second);
    tickets_.erase(it);
    // routed_ is keyed by the owner's bare address. The entry must go while the ticket still holds
    // the owner, or a later owner at the same address could be mistaken for this one.
    if (ticket->owner) routed_.erase(ticket->owner.get());
    return ticket;
}

awaitable<void> ClientCore::on_command(ClientCommand command) {
    if (auto* start_request = std::get_if<ClientCommand::Start>(&command.value)) {
        co_await carry_out(start(std::move(start_request->ticket)), nullptr);
    } else if (auto* send = std::get_if<ClientCommand::Send>(&command.value)) {
        // Borrows the MAC from the command, which is a by-value parameter and so lives in the
        // coroutine frame until the sends below are done. An empty MAC means there is no source,
        // and replies to the source are then skipped.
        const ReceivedApduContext source{send->source_mac, send->routed_source, false, std::nullopt};
        co_await carry_out(std::move(send->step), send->source_mac.empty() ? nullptr : &source);
    } else if (auto* cancel = std::get_if<ClientCommand::Cancel>(&command.value)) {
        const auto& ticket = cancel->ticket;
        // A ticket has an id once its transaction is open, and a waiting tag before that;
        // cancelling tries the first, then the second. If both have passed, nothing happens. The
        // cancelled ticket leaves the maps without an outcome being sent to it.
        auto cancelled = ticket->id ? requester_.cancel(*ticket->id, TransactionClock::now()) : std::nullopt;
        if (cancelled) {
            (void)take_ticket(*ticket->id);
            // Its identifier is free: a request waiting for one may take it.
            co_await carry_out(std::move(*cancelled), nullptr);
        } else if (ticket->waiting && requester_.cancel_waiting(*ticket->waiting)) {
            waiting_.erase(*ticket->waiting);
        }
    } else {
        auto& visit = std::get<ClientCommand::Visit>(command.value);
        // The view refers to the live table and is valid only during the visit.
        ClientCoreView view{*handles_.device_table, requester_.pending()};
        visit.visit(view);
        // Sent last: visit_core() takes it as proof that the visit has run, and would otherwise
        // run it a second time.
        visit.done.send(true);
    }
}

namespace {

// Sets the flag for the length of a call.
struct InStep {
    // Guards must not nest: the inner one would clear the flag while the outer step is still under
    // way. That is why carry_out_now() sets none and leaves it to its callers.
    explicit InStep(bool& flag) : flag(flag) { flag = true; }
    ~InStep() { flag = false; }
    InStep(const InStep&) = delete;
    InStep& operator=(const InStep&) = delete;
    bool& flag;
};

// Where an APDU came from; it borrows the APDU's source address.
ReceivedApduContext context_of(ReceivedApdu& received) {
    // Moves the reply handle out of `received`, so this can be done once per APDU, and `received`
    // must outlive the context.
    ReceivedApduContext context{received.source_mac, std::nullopt, received.group_delivery, std::move(received.reply)};
    if (received.source_network) {
        context.routed_source = RoutedSource{received.source_network->network, received.source_network->mac};
    }
    return context;
}

// The peer a response is from, as transactions are keyed.
CanonicalPeer sender_of(const ReceivedApduContext& context) {
    // A routed source without a MAC cannot name a station, so the peer is then the direct sender.
    return context.routed_source && !context.routed_source->mac.empty()
               ? CanonicalPeer::routed(context.routed_source->network, context.routed_source->mac)
               : CanonicalPeer::direct(context.source_mac);
}

// The PDU types that answer a request: Simple-ACK to Abort.
bool is_response_pdu(std::uint8_t first_octet) noexcept {
    // The PDU type is the upper half of the first octet: 0x30 gives 3, a ComplexAck, and is
    // accepted; 0x10 gives 1, an unconfirmed request, and is not.
    const unsigned type = first_octet >> 4;
    return type >= 2 && type <= 7;
}

}  // namespace

// Handles a response within the datalink's own call, without a trip through the queue. It cannot
// await, so requests and network messages are declined. False comes back only while the frame is
// still whole; after accept() has consumed it, the result is true even if the APDU proves
// unreadable.
bool ClientCore::take_at_once(ReceivedNpdu& frame) {
    // A frame handed over while start() or another take_at_once() is running is declined, so that
    // the requester and the ticket maps are not changed in the middle of a step.
    if (in_step_) return false;
    Result<Npdu> npdu = decode_npdu(frame.npdu);
    // The emptiness test must stand before the look at the first octet.
    if (!npdu || npdu->network_message || npdu->payload.empty() || !is_response_pdu(npdu->payload.span()[0])) {
        return false;
    }
    const InStep step_under_way(in_step_);
    ReceivedMessage message = handles_.network->accept(std::move(frame), std::move(*npdu));
    auto* received = std::get_if<ReceivedApdu>(&message);
    if (!received) return true;  // routed to another network: dropped, as the task would
    auto apdu = decode_apdu(received->apdu);
    if (!apdu) {
        BACNET_LOG(warn, client_target, "Failed to decode received APDU", ("error", apdu.error()));
        return true;
    }
    ReceivedApduContext context = context_of(*received);
    log_response(*apdu);
    ConfirmedRequester::Step rest =
        carry_out_now(requester_.on_apdu(sender_of(context), *apdu, TransactionClock::now()), &context);
    // What the datalink could not take at once goes to the receive task, which can await it. The
    // source MAC is copied because the context only borrows it from a frame that ends with this
    // call.
    if (!rest.send.empty()) {
        if (const auto commands = commands_.lock()) {
            (void)commands->try_send(ClientCommand{ClientCommand::Send{
                std::move(rest), SmallOctets(context.source_mac.begin(), context.source_mac.end()),
                context.routed_source}});
        }
    }
    // The response may have set an earlier deadline while the receive task sleeps towards a later
    // one.
    wake_for_deadline();
    return true;
}

// Opens a transaction for the ticket or puts it in line for an identifier, and returns the sends
// that must still be awaited; the caller has to pass them to carry_out(). Failures go to the
// ticket's waiter, with an empty step returned.
ConfirmedRequester::Step ClientCore::start(std::shared_ptr<RequestTicket> ticket) {
    const InStep step_under_way(in_step_);
    auto spec = size_request(config_, handles_.network->transport().max_apdu_length(), *handles_.device_table,
                             *ticket);
    if (!spec) {
        ticket->done.send(fail(std::move(spec.error())));
        return {};
    }
    ConfirmedRequester::Step step;
    // Names the request while it has no transaction id; settle_waiting() finds it again by this
    // tag.
    const std::uint64_t tag = next_tag_++;
    // Three results: an error, an id when the transaction opened now, or an empty value when the
    // request has to wait for an identifier.
    auto id = requester_.start_when_safe(std::move(*spec), tag, TransactionClock::now(), step);
    if (!id) {
        ticket->done.send(fail(std::move(id.error())));
        return {};
    }
    if (*id) {
        opened(std::move(ticket), **id);
    } else {
        ticket->waiting = tag;
        waiting_.emplace(tag, std::move(ticket));
    }
    // Comes after the ticket is registered: destination_of() looks it up by transaction, and a
    // send without a ticket is dropped.
    return carry_out_now(std::move(step), nullptr);
}

void ClientCore::opened(std::shared_ptr<RequestTicket> ticket, ConfirmedRequester::Id id) {
    ticket->id = id;
    ticket->waiting.reset();
    // Only a ticket with an owner is tracked against a routed path. The path record made here is
    // what destination_of() later checks each send against, and what on_network_control() claims
    // when a router refuses the message.
    if (ticket->owner) {
        const ConfirmedTarget target = ticket->target();
        handles_.routed_path_limits->install_active(target, target.transaction_peer().peer_key, id.invoke_id,
                                                    ticket->owner, ticket->forwarded_npci_len.value_or(0),
                                                    handles_.network->ingress_sequence());
    }
    // Stands before the next line, which moves the ticket away.
    if (ticket->owner) routed_[ticket->owner.get()] = id;
    tickets_[id.generation] = std::move(ticket);
}

// Moves waiting tickets on: those now started become open transactions, those given up get their
// error. A tag no longer in waiting_, such as that of a cancelled request, is passed over.
void ClientCore::settle_waiting(ConfirmedRequester::Step& step) {
    for (const ConfirmedRequester::Started& started : step.started) {
        const auto it = waiting_.find(started.tag);
        if (it == waiting_.end()) continue;
        std::shared_ptr<RequestTicket> ticket = std::move(it->second);
        waiting_.erase(it);
        // Must be done before the step's sends go out, since they find their ticket through the
        // maps that opened() fills.
        opened(std::move(ticket), started.transaction);
    }
    step.started.clear();
    for (ConfirmedRequester::GaveUp& gave_up : step.gave_up) {
        const auto it = waiting_.find(gave_up.tag);
        if (it == waiting_.end()) continue;
        it->second->done.send(fail(std::move(gave_up.error)));
        waiting_.erase(it);
    }
    step.gave_up.clear();
}

void ClientCore::wake_for_deadline() {
    const auto next = requester_.next_deadline();
    // There is no bell until the receive task has started running; its first turn reads the
    // deadline by itself.
    if (!bell_ || !next) return;
    // With the bell armed for second 10, a deadline at second 3 rings it so that the task re-arms.
    // One at second 12 does not, because the task wakes at 10 and then arms for 12.
    if (const auto armed = bell_->armed(); !armed || *next < *armed) bell_->ring();
}

void ClientCore::deliver(ConfirmedRequester::Step& step) {
    for (ConfirmedRequester::Delivery& delivery : step.deliver) {
        // Taking the ticket removes it from the maps before its waiter is told. Null means the
        // request was cancelled or already settled.
        const std::shared_ptr<RequestTicket> ticket = take_ticket(delivery.transaction);
        if (!ticket) continue;
        // An answer, which only the request's own peer can have given, is
        // hearing that device; a failure found here (a time-out, a send
        // that failed) is not.
        if (delivery.outcome) heard(*ticket);
        // The log line reads the outcome, so it must come before the outcome is moved to the
        // waiter.
        if (!delivery.gave_up.empty()) log_given_up(*ticket, delivery);
        ticket->done.send(std::move(delivery.outcome));  // a waiter gone away is no failure
    }
    step.deliver.clear();
}

void ClientCore::log_given_up(const RequestTicket& ticket, const ConfirmedRequester::Delivery& delivery) const {
    const TransportPort& datalink = handles_.network->transport();
    const auto text_of = [&](std::span<const std::uint8_t> mac) {
        auto text = datalink.mac_text(mac);
        // Where the datalink has no text form for the address, it is written in hex: the octets 10
        // and 1 become "0a:01".
        return text ? std::move(*text) : fmt::format("{:02x}", fmt::join(mac, ":"));
    };
    const auto device = ticket.dnet ? handles_.device_table->get_by_network_address(*ticket.dnet, ticket.mac)
                                    : handles_.device_table->get_by_mac(ticket.mac);
    const std::string address = ticket.dnet ? fmt::format("{} on network {} through {}", text_of(ticket.mac),
                                                          *ticket.dnet, text_of(ticket.router_mac))
                                            : text_of(ticket.mac);
    const Result<Bytes> result = confirmed_result(delivery.outcome);
    const std::string outcome = result ? std::string("answered") : fmt::format("{}", result.error());
    BACNET_LOG(warn, requests_log_target, "Gave up on a segmented answer",
               ("device", device ? fmt::format("{}", device->instance()) : std::string("unknown")),
               ("address", address), ("invoke_id", delivery.transaction.invoke_id), ("reason", delivery.gave_up),
               ("outcome", outcome));
}

void ClientCore::heard(const RequestTicket& ticket) {
    // A routed device is known by its network and its MAC there, not by the router that passed the
    // answer on.
    const CanonicalPeer address =
        ticket.dnet ? CanonicalPeer::routed(*ticket.dnet, ticket.mac) : CanonicalPeer::direct(ticket.mac);
    handles_.device_table->heard_from(address, DeviceClock::now());
}

// Finds the ticket whose target a send goes to, checked right before sending. Null means do not
// send: `refused` stays empty if the request is already over, or holds the step that ends it if
// its path no longer admits this APDU. Callers carry out `refused` in both cases, and an empty
// step does nothing.
std::shared_ptr<RequestTicket> ClientCore::destination_of(const ConfirmedRequester::Send& send,
                                                          ConfirmedRequester::Step& refused) {
    auto ticket = ticket_of(send.transaction);
    if (!ticket || !requester_.is_pending(send.transaction)) return nullptr;  // ended by an earlier send
    const ConfirmedTarget target = ticket->target();
    if (ticket->owner && !handles_.routed_path_limits->authorize_attempt(target, target.transaction_peer().peer_key,
                                                                        send.transaction.invoke_id, ticket->owner,
                                                                        send.apdu.size())) {
        refused = requester_.end_with_error(send.transaction,
                                            Error::encoding("routed send lost its active path authorization"),
                                            TransactionClock::now());
        return nullptr;
    }
    return ticket;
}

// Does all of a step that needs no waiting and returns the sends that do. Failed or refused sends
// yield further steps, carried out by recursion, whose leftover sends are added to the same
// result.
ConfirmedRequester::Step ClientCore::carry_out_now(ConfirmedRequester::Step step, const ReceivedApduContext* source) {
    // The outcomes first: a waiting request may start on the identifier of
    // one, whose ticket it then takes.
    deliver(step);
    settle_waiting(step);
    ConfirmedRequester::Step rest;
    for (std::size_t i = 0; i < step.send.size(); ++i) {
        ConfirmedRequester::Send& send = step.send[i];
        // Empty: the datalink cannot take it without waiting. Otherwise it was tried, and the
        // inner result says whether it succeeded.
        std::optional<Result<void>> sent;
        if (send.to_source) {
            if (!source) continue;
            sent = try_send_reply_apdu(*handles_.network, send.apdu, source->source_mac, source->routed_source);
            if (sent && !*sent) {
                BACNET_LOG(warn, requests_log_target, "Failed to send a reply", ("error", sent->error()));
            }
        } else {
            ConfirmedRequester::Step refused;
            const std::shared_ptr<RequestTicket> ticket = destination_of(send, refused);
            if (!ticket) {
                auto ended = carry_out_now(std::move(refused), source);
                std::move(ended.send.begin(), ended.send.end(), std::back_inserter(rest.send));
                continue;
            }
            sent = try_send_confirmed_target_apdu(*handles_.network, ticket->target(), send.apdu);
            if (sent && !*sent) {
                // The failure goes back to the requester, which decides what follows; its step may
                // end the request, and destination_of() then stops later sends of the same
                // transaction.
                auto failed = carry_out_now(
                    requester_.on_send_failed(send.transaction, std::move(sent->error()), TransactionClock::now()),
                    source);
                std::move(failed.send.begin(), failed.send.end(), std::back_inserter(rest.send));
            }
        }
        // With five sends and the third one (i = 2) having to wait, the first two have been tried
        // and the last three go to `rest`. Trying the fourth now could put it on the wire ahead of
        // the third.
        if (!sent) {
            // The datalink must be awaited: this send and every one after it
            // go in order.
            std::move(step.send.begin() + static_cast<std::ptrdiff_t>(i), step.send.end(),
                      std::back_inserter(rest.send));
            break;
        }
    }
    return rest;
}

// The awaiting counterpart of carry_out_now(). Other work can reach the core during each await, so
// every confirmed send looks up its ticket afresh instead of relying on the state at the start of
// the step.
awaitable<void> ClientCore::carry_out(ConfirmedRequester::Step step, const ReceivedApduContext* source) {
    deliver(step);
    settle_waiting(step);
    for (ConfirmedRequester::Send& send : step.send) {
        if (send.to_source) {
            if (!source) continue;
            const auto sent =
                co_await send_reply_apdu(*handles_.network, send.apdu, source->source_mac, source->routed_source);
            // A failed reply is only logged; the requester is not told, and its own timers run on.
            if (!sent) BACNET_LOG(warn, requests_log_target, "Failed to send a reply", ("error", sent.error()));
            continue;
        }
        ConfirmedRequester::Step refused;
        // Held across the await below, during which the ticket may be settled and dropped from the
        // maps.
        const std::shared_ptr<RequestTicket> ticket = destination_of(send, refused);
        if (!ticket) {
            co_await carry_out(std::move(refused), source);
            continue;
        }
        const ConfirmedTarget target = ticket->target();
        auto sent = co_await send_confirmed_target_apdu(*handles_.network, target, send.apdu);
        if (!sent) {
            co_await carry_out(
                requester_.on_send_failed(send.transaction, std::move(sent.error()), TransactionClock::now()), source);
        }
    }
}

// The step within this call; only what must wait for the datalink is
// awaited.
awaitable<void> ClientCore::finish(ConfirmedRequester::Step step, const ReceivedApduContext* source) {
    ConfirmedRequester::Step rest = carry_out_now(std::move(step), source);
    if (!rest.send.empty()) co_await carry_out(std::move(rest), source);
}

// A message that is neither an APDU nor network control, such as one routed onward, needs nothing
// more here.
awaitable<void> ClientCore::on_npdu(ReceivedNpdu frame) {
    ReceivedMessage message = handles_.network->accept(std::move(frame));
    if (auto* apdu = std::get_if<ReceivedApdu>(&message)) {
        co_await on_apdu(std::move(*apdu));
    } else if (auto* control = std::get_if<ReceivedNetworkControl>(&message)) {
        co_await on_network_control(*control);
    }
}

awaitable<void> ClientCore::on_apdu(ReceivedApdu received) {
    auto apdu = decode_apdu(received.apdu);
    if (!apdu) {
        BACNET_LOG(warn, client_target, "Failed to decode received APDU", ("error", apdu.error()));
        co_return;
    }
    ReceivedApduContext context = context_of(received);
    // Requests from other devices go to dispatch with the table and the state kept between them;
    // everything else is taken as an answer to a request of our own.
    if (std::holds_alternative<ConfirmedRequest>(*apdu) || std::holds_alternative<UnconfirmedRequest>(*apdu)) {
        co_await dispatch_request(handles_, RequestState{*handles_.device_table, refused_, notifications_}, *apdu,
                                  std::move(context));
        co_return;
    }
    log_response(*apdu);
    // The context borrows from `received`, which stays in this coroutine's frame until the step is
    // finished.
    co_await finish(requester_.on_apdu(sender_of(context), *apdu, TransactionClock::now()), &context);
}

std::optional<ClientCore::Instant> ClientCore::next_deadline() const noexcept {
    const auto requests = requester_.next_deadline();
    const auto report = refused_.due();
    // With only one of the two set, that one is returned; with neither, the result is empty and
    // the receive task goes by its purge time.
    if (!requests || !report) return requests ? requests : report;
    return std::min(*requests, *report);
}

awaitable<void> ClientCore::on_deadline(Instant now) {
    report_refused_announcements(refused_, now);
    // The wake-up may have been for a purge or for the report above, with no request due yet.
    if (const auto next = requester_.next_deadline(); !next || *next > now) co_return;
    co_await finish(requester_.on_deadline(now), nullptr);
}

// A reason-4 Reject-Message-To-Network ends the routed request it is pinned
// on with RoutedPathTooLong, and the path learns the refused size.
awaitable<void> ClientCore::on_network_control(const ReceivedNetworkControl& message) {
    // Messages of other types, and rejects with other reasons, change no request here.
    if (message.npdu.message_type != NetworkMessageType::REJECT_MESSAGE_TO_NETWORK) co_return;
    const auto reject = decode_reject_message_to_network(message.npdu.payload);
    if (!reject || reject->reason != NetworkRejectReason::MESSAGE_TOO_LONG) co_return;
    const auto claim =
        handles_.routed_path_limits->claim_active(message.source_mac, reject->network, message.ingress_sequence);
    if (!claim) co_return;
    // Goes from the claimed path record back to the open transaction, through the map that
    // opened() fills and take_ticket() clears.
    const auto routed = claim->owner ? routed_.find(claim->owner.get()) : routed_.end();
    if (routed == routed_.end()) co_return;
    const std::shared_ptr<RequestTicket> ticket = ticket_of(routed->second);
    // The claim counts only if the ticket still has the same owner and the same invoke id;
    // otherwise the reject belongs to a request that is over.
    if (!ticket || !ticket->id || ticket->owner != claim->owner || ticket->id->invoke_id != claim->invoke_id) {
        co_return;
    }
    auto step =
        requester_.end_with_error(*ticket->id, Error::RoutedPathTooLong{reject->network}, TransactionClock::now());
    // No outcome means the request had already ended, and the path then learns nothing from this
    // reject.
    if (step.deliver.empty()) co_return;
    // Stored before the step is carried out, because finishing it may free an identifier and start
    // a waiting request, whose sends are checked against the path's limits.
    handles_.routed_path_limits->commit_learned_limit(*claim);
    co_await finish(std::move(step), nullptr);
}

}  // namespace bacnet
