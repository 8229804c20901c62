#include "bacnet/server/server.hpp"
#include "server_state.hpp"

#include "bacnet/log.hpp"
#include "bacnet/objects/device.hpp"
#include "bacnet/runtime/runtime.hpp"
#include "bacnet/server/local_writes.hpp"
#include "transactions/segmented_receive.hpp"
#include "server_requests.hpp"
#include "service_registry.hpp"
#include "transactions/transaction_key.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

namespace bacnet {
namespace {

using boost::asio::awaitable;

constexpr std::string_view server_target = "bacnet_server::lifecycle";
// NPDUs the receive task takes from its queue one after the other.
constexpr std::size_t receive_burst = 32;

awaitable<void> send_segment_ack(NetworkLayer& network, const Requester& requester, const SegmentAck& ack) {
    ByteBuffer buffer(4);
    if (!encode_apdu(buffer, ack)) co_return;
    if (auto sent = co_await send_confirmed_response_apdu(network, buffer.span(), requester); !sent) {
        BACNET_LOG(warn, server_target, "Failed to send SegmentAck for segmented request", ("error", sent.error()));
    }
}

// What the receive task holds: the datalink's queue of received NPDUs,
// each turned into its APDU here (no task between the datalink and the
// server), the state it shares with the request tasks and the reassemblies
// of segmented requests.
awaitable<void> run_receive_task(std::shared_ptr<ServerState> state, NpduReceiver npdu_rx) {
    SegmentedRequestReassembly reassembly(state->config.segmentation_supported);
    std::size_t taken_without_wait = 0;
    for (;;) {
        // What is queued is taken without a wait; the other tasks of the
        // strand get their turn every `receive_burst` NPDUs.
        std::optional<ReceivedNpdu> frame = npdu_rx.try_receive();
        if (frame && ++taken_without_wait >= receive_burst) {
            taken_without_wait = 0;
            co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
        }
        if (!frame) {
            taken_without_wait = 0;
            frame = co_await npdu_rx.receive();
            if (!frame) break;
        }
        std::optional<ReceivedApdu> received = local_apdu(std::move(*frame));
        if (!received) continue;
        const auto now = std::chrono::steady_clock::now();
        reassembly.expire_segmented_requests(now);
        auto apdu = decode_apdu(received->apdu);
        if (!apdu) {
            BACNET_LOG(warn, server_target, "Server failed to decode received APDU", ("error", apdu.error()));
            continue;
        }
        if (const auto* abort = std::get_if<Abort>(&*apdu); abort != nullptr && !abort->sent_by_server) {
            reassembly.on_client_abort(
                segmented_transaction_key(received->source_mac, received->source_network, abort->invoke_id));
        }
        const auto* segment = std::get_if<ConfirmedRequest>(&*apdu);
        if (segment == nullptr || !segment->segmented) {
            ServedAtOnce at_once = serve_read_at_once(state, *apdu, *received);
            if (at_once.owed) co_await send_owed_reply(*state, std::move(*at_once.owed));
            if (at_once.served) continue;
            co_await dispatch_apdu(state, std::move(*apdu), std::move(*received));
            continue;
        }
        const Requester requester{received->source_mac, received->source_network};
        auto outcome = reassembly.on_segment(
            segmented_transaction_key(received->source_mac, received->source_network, segment->invoke_id), *segment,
            now);
        if (outcome.segment_ack) co_await send_segment_ack(*state->network, requester, *outcome.segment_ack);
        if (outcome.abort) {
            co_await send_server_abort(*state->network, requester, segment->invoke_id, *outcome.abort);
        }
        if (outcome.complete) {
            BACNET_LOG(debug, server_target, "Reassembled segmented ConfirmedRequest",
                       ("invoke_id", outcome.complete->invoke_id),
                       ("payload_len", outcome.complete->service_request.size()));
            // The joined request carries the reply slot of its last segment.
            co_await dispatch_apdu(state, std::move(*outcome.complete), std::move(*received));
        }
    }
}

// The Device object shows what I-Am carries, so that a peer reading it
// learns the same limits and vendor, the time the server waits for the
// answer to each confirmed notification, and the services the registry
// offers.
void show_advertised_identity(ObjectDatabase& database, const ServerConfig& config) {
    const auto apdu_timeout_ms =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(config.apdu_timeout_ms, UINT32_MAX));
    for (const ObjectIdentifier id : database.find_by_type(ObjectType::DEVICE)) {
        if (auto* device = dynamic_cast<DeviceObject*>(database.get_mut(id))) {
            device->set_advertised_identity_internal(config.max_apdu_length, config.segmentation_supported,
                                                     config.vendor_id, apdu_timeout_ms);
            device->offer_services_internal(offered_services());
        }
    }
}

// Each Device object lists the subscriptions the server holds, as they stand
// when it is read (on the strand, which owns both).
void show_cov_subscriptions(ServerState& state) {
    for (const ObjectIdentifier id : state.database.find_by_type(ObjectType::DEVICE)) {
        if (auto* device = dynamic_cast<DeviceObject*>(state.database.get_mut(id))) {
            device->set_cov_subscription_source_internal([table = &state.cov_subscriptions] {
                return table->active_subscriptions(std::chrono::steady_clock::now());
            });
        }
    }
}

// Each Staging object's targets start out in its present stage; on the
// strand, beside the tasks already running.
awaitable<void> close_notifications(std::shared_ptr<NotificationTransactions> notifications) {
    notifications->close();
    co_return;
}

awaitable<void> execute_start_up_staging_plans(std::shared_ptr<ServerState> state) {
    const std::vector<ObjectIdentifier> staging = state->database.find_by_type(ObjectType::STAGING);
    std::vector<StagingWritePlan> plans = take_staging_plans(state->database, staging);
    co_await execute_staging_plans(*state, std::move(plans));
}

}  // namespace

std::chrono::seconds event_enrollment_period(std::uint64_t secs) {
    if (secs == 0) {
        BACNET_LOG(warn, server_target,
                   "event_enrollment_interval_secs is 0; clamping to 1s. Use enable_event_enrollment(false) to "
                   "disable Event Enrollment evaluation");
        return std::chrono::seconds(1);
    }
    return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(
        std::min<std::uint64_t>(secs, static_cast<std::uint64_t>(std::chrono::seconds::max().count()))));
}

Result<std::uint16_t> server_max_apdu_length(std::uint32_t configured, std::uint16_t datalink_limit) {
    const std::uint32_t lowered = std::min<std::uint32_t>(configured, datalink_limit);
    const auto length = static_cast<std::uint16_t>(lowered);
    if (!validate_max_apdu_length(length)) {
        return fail(Error::encoding(
            fmt::format("invalid max-APDU-length {}; expected one of 50, 128, 206, 480, 1024, 1476", lowered)));
    }
    return length;
}

ServerBuilder& ServerBuilder::transport(std::unique_ptr<TransportPort> transport) {
    transport_ = std::move(transport);
    return *this;
}

ServerBuilder& ServerBuilder::database(ObjectDatabase database) {
    database_ = std::move(database);
    return *this;
}

ServerBuilder& ServerBuilder::config(ServerConfig config) {
    config_ = std::move(config);
    return *this;
}

ServerBuilder& ServerBuilder::clock_mode(std::optional<ClockMode> mode) {
    clock_mode_ = mode;
    return *this;
}

ServerBuilder& ServerBuilder::enable_event_enrollment(bool enabled) {
    config_.enable_event_enrollment = enabled;
    return *this;
}

ServerBuilder& ServerBuilder::device_bindings(std::vector<DeviceBinding> bindings) {
    device_bindings_ = std::move(bindings);
    return *this;
}

ServerBuilder& ServerBuilder::monotonic_time(std::shared_ptr<MonotonicTimeSource> time) {
    monotonic_time_ = std::move(time);
    return *this;
}

awaitable<Result<std::unique_ptr<BACnetServer>>> ServerBuilder::build() {
    if (!transport_) co_return fail(Error::encoding("transport not set on ServerBuilder"));
    const TransportPort& datalink = *transport_;
    auto bindings = DeviceBindingTable::from_configured(
        std::move(device_bindings_),
        [&datalink](std::span<const std::uint8_t> mac) { return datalink.is_broadcast_mac(mac); });
    if (!bindings) co_return fail(bindings.error());
    auto state = std::make_shared<ServerState>();
    state->device_bindings = std::move(*bindings);
    state->config = std::move(config_);
    auto max_apdu = server_max_apdu_length(state->config.max_apdu_length, transport_->max_apdu_length());
    if (!max_apdu) co_return fail(max_apdu.error());
    state->config.max_apdu_length = *max_apdu;
    if (state->config.vendor_id == 0) {
        BACNET_LOG(warn, server_target, "vendor_id is 0 (ASHRAE reserved); set a valid vendor ID for production use");
    }

    state->database = std::move(database_);
    show_advertised_identity(state->database, state->config);
    if (clock_mode_) {
        state->clock = std::make_shared<ServerClock>(clock_mode_->utc_offset_minutes, clock_mode_->daylight_saving);
        state->database.set_clock_reader(state->clock);
    }
    state->monotonic_time =
        monotonic_time_ ? std::move(monotonic_time_) : steady_monotonic_time(std::chrono::steady_clock::now());
    state->database.set_monotonic_clock_internal(
        std::make_shared<const MonotonicClock>([time = state->monotonic_time] { return time->now(); }));

    state->network = std::make_shared<NetworkLayer>(std::move(transport_));
    transport_.reset();
    auto npdu_rx = co_await state->network->start_direct();
    if (!npdu_rx) {
        database_ = std::move(state->database);
        co_return fail(npdu_rx.error());
    }
    // Only now: a database handed back refers to no table of a server that
    // never ran.
    show_cov_subscriptions(*state);

    auto server = std::make_unique<BACnetServer>(BACnetServer::Passkey{}, state, state->network->local_mac());
    // Every task runs on one strand of the starter's executor: a strand of
    // the pool, or the I/O thread itself, which is one thread already.
    const runtime::Executor base = runtime::base_executor(co_await boost::asio::this_coro::executor);
    state->strand = runtime::is_io_executor(base) ? base : boost::asio::make_strand(base);
    const runtime::Executor& strand = state->strand;
    state->notification_transactions =
        NotificationTransactions::create(strand, NotificationOptions{.apdu_timeout_ms = state->config.apdu_timeout_ms});
    server->tasks_[static_cast<std::size_t>(ServerTask::Receive)] =
        runtime::spawn_on(strand, run_receive_task(state, std::move(*npdu_rx)));
    for (const PeriodicTaskSpec& spec : periodic_tasks()) {
        if (!spec.enabled(state->config)) continue;
        const auto period = spec.period(state->config);
        if (spec.run != nullptr) {
            server->tasks_[static_cast<std::size_t>(spec.task)] = runtime::spawn_on(strand, spec.run(state, period));
            continue;
        }
        if (spec.tick == nullptr) continue;
        server->tasks_[static_cast<std::size_t>(spec.task)] =
            runtime::spawn_on(strand, run_periodic(period, [state, tick = spec.tick] { return tick(*state); }));
    }
    co_await on_strand(*state, execute_start_up_staging_plans(state));
    co_return server;
}

BACnetServer::BACnetServer(Passkey, std::shared_ptr<ServerState> state, SmallOctets local_mac)
    : state_(std::move(state)), local_mac_(std::move(local_mac)) {}

Result<std::string> BACnetServer::local_mac_text() const { return state_->network->transport().mac_text(local_mac_); }

BACnetServer::~BACnetServer() {
    // Gone with the server: outstanding notifications end (on the strand,
    // their owner), each task ends at its current wait; the network layer
    // goes with the last request task.
    if (auto notifications = state_->notification_transactions) {
        boost::asio::post(state_->strand, [notifications = std::move(notifications)] { notifications->close(); });
    }
    for (const runtime::TaskHandle& task : tasks_) task.abort();
}

awaitable<void> BACnetServer::stop() {
    if (stopped_) co_return;
    stopped_ = true;
    // Outstanding confirmed notifications end first, without an outcome.
    co_await on_strand(*state_, close_notifications(state_->notification_transactions));
    for (runtime::TaskHandle& slot : tasks_) {
        runtime::TaskHandle task = std::exchange(slot, runtime::TaskHandle{});
        if (!task) continue;
        task.abort();
        co_await task.join();
    }
    // The layer's stop needs it alone: while request tasks still send, it
    // goes with the last of them instead. A hosted device leaves without a
    // word (no BACnet/SC Disconnect-Request); datalink stop failures are
    // not reported.
    if (state_.use_count() == 1) (void)co_await state_->network->stop_silently();
}

const ServerConfig& BACnetServer::config() const noexcept { return state_->config; }

awaitable<std::optional<Result<PropertyValue>>> read_local_property(std::shared_ptr<ServerState> state,
                                                                    ObjectIdentifier object,
                                                                    PropertyIdentifier property,
                                                                    std::optional<std::uint32_t> index) {
    auto read = [](std::shared_ptr<ServerState> state, ObjectIdentifier object, PropertyIdentifier property,
                   std::optional<std::uint32_t> index) -> awaitable<std::optional<Result<PropertyValue>>> {
        const BACnetObject* found = state->database.get(object);
        if (!found) co_return std::nullopt;
        co_return found->read_property(property, index);
    };
    const ServerState& owner = *state;
    co_return co_await on_strand(owner, read(std::move(state), object, property, index));
}

CommunicationState communication_state(const ServerState& state) noexcept { return state.communication->state(); }

}  // namespace bacnet
