#include "bacnet/client/client.hpp"

#include "bacnet/client/dispatch.hpp"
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

constexpr std::string_view target = "bacnet_client::lifecycle";
constexpr std::size_t device_event_capacity = 64;
constexpr std::uint8_t reject_message_to_network = 0x03;
constexpr std::uint8_t reject_reason_message_too_long = 4;

// What the receive task owns besides the client's shared handles.
struct ReceiveTask {
    ClientHandles handles;
    ResponseLimits limits;
    NetworkControlReceiver control_rx;
    CleanupReceiver cleanup_rx;
    ApduReceiver apdu_rx;
    ClientTimings timings;
};

// A reason-4 Reject-Message-To-Network ends the routed request it is pinned
// on with RoutedPathTooLong, and the path learns the refused size.
awaitable<void> handle_network_control(const ClientHandles& handles, const ReceivedNetworkControl& message) {
    if (message.npdu.message_type != reject_message_to_network) co_return;
    const auto reject = decode_reject_message_to_network(message.npdu.payload);
    if (!reject || reject->reason != reject_reason_message_too_long) co_return;
    const auto claim =
        handles.routed_path_limits->claim_active(message.source_mac, reject->network, message.ingress_sequence);
    if (!claim) co_return;
    bool completed = false;
    {
        auto tsm = co_await handles.tsm->lock();
        completed = tsm->complete_network_path_too_long_for_owner(claim->peer_key, claim->invoke_id, claim->owner,
                                                                   reject->network).kind == CompletionResult::Kind::Completed;
    }
    if (completed) handles.routed_path_limits->commit_learned_limit(*claim);
}

awaitable<void> handle_cleanup(const ClientHandles& handles, ReassemblyMap& reassemblies,
                               TransactionCleanup cleanup) {
    if (cleanup.cancel_in_tsm) {
        auto tsm = co_await handles.tsm->lock();
        tsm->cancel_transaction_for_owner(cleanup.peer_key, cleanup.invoke_id, cleanup.owner);
    }
    const TsmKey key{cleanup.peer_key, cleanup.invoke_id};
    if (auto it = reassemblies.find(key); it != reassemblies.end() && it->second.owner == cleanup.owner) {
        reassemblies.erase(it);
    }
    if (cleanup.segment_ack_route) {
        auto routes = co_await handles.segment_ack_routes->lock();
        if (auto it = routes->find(key); it != routes->end() && it->second.owner == cleanup.owner &&
                                          it->second.tx.channel() == cleanup.segment_ack_route->channel()) {
            routes->erase(it);
        }
    }
}

awaitable<void> purge_stale_devices(const ClientHandles& handles, std::chrono::steady_clock::duration max_age) {
    std::vector<DiscoveredDevice> removed;
    {
        auto table = co_await handles.device_table->lock();
        removed = table->purge_stale_collect(max_age, std::chrono::steady_clock::now());
    }
    for (auto& device : removed) {
        handles.device_event_tx.send(DeviceEvent{DeviceEvent::Kind::Removed, std::move(device)});
    }
}

awaitable<void> handle_apdu(const ClientHandles& handles, const ResponseLimits& limits, ReassemblyMap& reassemblies,
                            ReceivedApdu received) {
    auto apdu = decode_apdu(received.apdu);
    if (!apdu) {
        BACNET_LOG(warn, target, "Failed to decode received APDU", ("error", apdu.error()));
        co_return;
    }
    ReceivedApduContext context{received.source_mac, std::nullopt, received.group_delivery,
                                std::move(received.reply)};
    if (received.source_network) {
        context.routed_source = RoutedSource{received.source_network->network, received.source_network->mac};
    }
    co_await dispatch_apdu(handles, limits, reassemblies, *apdu, std::move(context));
}

// One input of the receive task.
struct ControlInput {
    std::optional<ReceivedNetworkControl> message;  // empty: the queue closed
};
struct CleanupInput {
    std::optional<TransactionCleanup> cleanup;
};
struct PurgeInput {};
struct ApduInput {
    std::optional<ReceivedApdu> apdu;
};
using Input = std::variant<ControlInput, CleanupInput, PurgeInput, ApduInput>;

// Takes what is ready without waiting, looking at the sources from `start`
// on, so that none of them can starve the others.
std::optional<Input> poll_inputs(ReceiveTask& task, bool control_open,
                                 std::chrono::steady_clock::time_point next_purge, unsigned start) {
    for (unsigned i = 0; i < 4; ++i) {
        switch ((start + i) % 4) {
        case 0:
            if (!control_open) break;
            if (auto message = task.control_rx.try_receive()) return ControlInput{std::move(message)};
            if (task.control_rx.is_closed()) return ControlInput{};
            break;
        case 1:
            if (auto cleanup = task.cleanup_rx.try_receive()) return CleanupInput{std::move(cleanup)};
            if (task.cleanup_rx.is_closed()) return CleanupInput{};
            break;
        case 2:
            if (std::chrono::steady_clock::now() >= next_purge) return PurgeInput{};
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
// sources there are; what is ready is then taken by polling.
awaitable<void> run_receive_task(ReceiveTask task) {
    ReassemblyMap reassemblies;
    auto bell = std::make_shared<runtime::Doorbell>(co_await boost::asio::this_coro::executor);
    auto next_purge = std::chrono::steady_clock::now() + task.timings.purge_interval;
    std::minstd_rand random(std::random_device{}());
    bool control_open = static_cast<bool>(task.control_rx);
    if (control_open) task.control_rx.set_doorbell(bell);
    task.cleanup_rx.set_doorbell(bell);
    task.apdu_rx.set_doorbell(bell);

    for (;;) {
        const unsigned start = static_cast<unsigned>(random() % 4);
        std::optional<Input> input = poll_inputs(task, control_open, next_purge, start);
        if (!input) {
            bell->ring_at(next_purge);
            if (!co_await bell->wait()) runtime::detail::throw_cancelled();  // the task is aborted
            continue;
        }
        if (auto* control = std::get_if<ControlInput>(&*input)) {
            if (!control->message) {
                control_open = false;
                continue;
            }
            co_await handle_network_control(task.handles, *control->message);
        } else if (auto* cleanup = std::get_if<CleanupInput>(&*input)) {
            if (!cleanup->cleanup) co_return;
            co_await handle_cleanup(task.handles, reassemblies, std::move(*cleanup->cleanup));
        } else if (std::holds_alternative<PurgeInput>(*input)) {
            if (std::chrono::steady_clock::now() < next_purge) continue;  // woken early
            next_purge += task.timings.purge_interval;
            co_await purge_stale_devices(task.handles, task.timings.max_device_age);
        } else {
            auto& apdu = std::get<ApduInput>(*input);
            if (!apdu.apdu) co_return;
            co_await handle_apdu(task.handles, task.limits, reassemblies, std::move(*apdu.apdu));
        }
    }
}

}  // namespace

ClientBuilder& ClientBuilder::transport(AnyTransport transport) {
    transport_.emplace(std::move(transport));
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

    auto network = std::make_shared<NetworkLayer>(std::move(*transport_));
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

    auto coordinator = OutboundTransactionCoordinator::create();
    ClientHandles handles;
    handles.network = network;
    handles.tsm = std::make_shared<runtime::AsyncLocked<Tsm>>(new_coordinated_tsm(config, coordinator));
    handles.device_table = std::make_shared<runtime::AsyncLocked<DeviceTable>>();
    handles.cov_tx = runtime::make_broadcast<ReceivedCOVNotification>(config.options.cov_channel_capacity);
    handles.device_event_tx = runtime::make_broadcast<DeviceEvent>(device_event_capacity);
    handles.device_collision_tx = runtime::make_broadcast<DeviceCollisionEvent>(device_event_capacity);
    handles.segment_ack_routes = std::make_shared<runtime::AsyncLocked<SegmentAckRouteMap>>();
    handles.routed_path_limits =
        RoutedPathLimits::create(routed_path_quarantine_horizon(config.apdu_timeout_ms, config.apdu_retries));
    handles.cov_ack_policy = config.options.confirmed_cov_ack_policy;
    auto [cleanup_tx, cleanup_rx] = runtime::make_channel<TransactionCleanup>(std::numeric_limits<std::size_t>::max());

    ReceiveTask task{handles, ResponseLimits::from_config(config), std::move(*control_rx), std::move(cleanup_rx),
                     std::move(*apdu_rx), timings_};
    auto client = std::make_shared<BACnetClient>(BACnetClient::Passkey{}, std::move(config), std::move(handles),
                                                 std::move(cleanup_tx), std::move(local_mac));
    // The receive task runs where the network layer's tasks run.
    client->receive_task_.emplace(runtime::spawn(runtime::base_executor(co_await boost::asio::this_coro::executor),
                                                 run_receive_task(std::move(task))));
    co_return client;
}

Tsm new_coordinated_tsm(const ClientConfig& config, std::shared_ptr<OutboundTransactionCoordinator> coordinator) {
    return Tsm(TsmConfig{config.apdu_timeout_ms, config.apdu_timeout_ms, config.apdu_retries}, std::move(coordinator));
}

BACnetClient::BACnetClient(Passkey, ClientConfig config, ClientHandles handles, CleanupSender cleanup_tx,
                           SmallOctets local_mac)
    : config_(std::move(config)),
      handles_(std::move(handles)),
      cleanup_tx_(std::move(cleanup_tx)),
      local_mac_(std::move(local_mac)) {}

BACnetClient::~BACnetClient() {
    if (receive_task_) receive_task_->abort();
    if (auto tsm = handles_.tsm->try_lock()) (*tsm)->cancel_all_transactions();
}

awaitable<Result<void>> BACnetClient::stop() {
    if (auto task = std::exchange(receive_task_, std::nullopt)) {
        task->abort();
        co_await task->join();
    }
    {
        auto tsm = co_await handles_.tsm->lock();
        tsm->cancel_all_transactions();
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

void BACnetClient::enqueue_transaction_cleanup(const TsmPeerKey& peer_key, std::uint8_t invoke_id,
                                               const OwnerToken& owner, bool cancel_in_tsm,
                                               std::optional<runtime::Sender<SegmentAck>> segment_ack_route) {
    // Discarded when the receive task has ended: the callers have cancelled
    // already, or the transaction table has removed the transaction.
    (void)cleanup_tx_.try_send(TransactionCleanup{peer_key, std::move(segment_ack_route), owner, invoke_id,
                                                  cancel_in_tsm});
}

TransactionGuard::TransactionGuard(std::shared_ptr<runtime::AsyncLocked<Tsm>> tsm, CleanupSender cleanup_tx,
                                   TransactionCleanup cleanup)
    : tsm_(std::move(tsm)), cleanup_tx_(std::move(cleanup_tx)), cleanup_(std::move(cleanup)) {}

TransactionGuard::~TransactionGuard() {
    if (!cleanup_) return;
    TransactionCleanup cleanup = std::move(*cleanup_);
    cleanup_.reset();
    const TsmPeerKey peer_key = cleanup.peer_key;
    const OwnerToken owner = cleanup.owner;
    const std::uint8_t invoke_id = cleanup.invoke_id;
    if (cleanup_tx_ && cleanup_tx_.try_send(std::move(cleanup))) return;
    // The receive task is gone: cancel here if nobody holds the table now;
    // otherwise the client's stop cancels every transaction.
    if (auto tsm = tsm_->try_lock()) (*tsm)->cancel_transaction_for_owner(peer_key, invoke_id, owner);
}

}  // namespace bacnet
