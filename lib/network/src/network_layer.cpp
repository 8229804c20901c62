/*
 * Builds outgoing NPDUs and sorts received ones into APDUs, network-layer messages or nothing. On
 * the way out, the sending methods encode a header and hand the result to the transport as a
 * datalink unicast or broadcast. On the way in, decoding and sorting are shared by three routes:
 * the dispatch task begun by `start`, and `accept` and `local_apdu` for a consumer that reads the
 * NPDU queue itself. The ingress counter numbers network-layer messages and is shared between the
 * layer and the dispatch task. A network-control receiver has to be enabled before `start`, which
 * moves its sender into the task.
 */
#include "bacnet/network/network_layer.hpp"

#include "bacnet/log.hpp"
#include "bacnet/runtime/runtime.hpp"

#include <boost/asio/this_coro.hpp>

namespace bacnet {
namespace {

using boost::asio::awaitable;
using Octets = std::span<const std::uint8_t>;

constexpr std::string_view target = "bacnet_network::layer";
// Treated specially in both directions: `apdu_of` accepts it as meant for this device,
// `is_group_delivery` counts it as a group, and `broadcast_to_network` refuses it.
constexpr std::uint16_t global_network = 0xFFFF;

// The APDU behind a header built from `destination`, in one buffer of the
// size the caller reserves.
Result<ByteBuffer> encode_npdu_with(std::optional<NpduAddress> destination, Octets apdu, bool expecting_reply,
                                    std::uint8_t priority, std::size_t reserve) {
    Npdu header;
    header.expecting_reply = expecting_reply;
    // Higher bits are dropped rather than refused: a priority of 5 goes out as 1.
    header.priority = priority & 0x03;
    header.destination = std::move(destination);
    // Set in all cases, though the NPDU has a hop count field only when it has a destination.
    header.hop_count = 255;
    ByteBuffer buffer(reserve);
    // An encoding failure returns before the APDU is appended, so no partial NPDU reaches a
    // sender.
    if (auto encoded = encode_npdu(buffer, header); !encoded) return fail(std::move(encoded.error()));
    buffer.append(apdu);
    return buffer;
}

// Without a destination the header is two octets, version and control, so a 50-octet APDU reserves
// 52.
Result<ByteBuffer> encode_local(Octets apdu, bool expecting_reply, std::uint8_t priority) {
    return encode_npdu_with(std::nullopt, apdu, expecting_reply, priority, apdu.size() + 2);
}

// An empty DADR is what makes this a broadcast on `network`. The header takes 6 octets (version,
// control, two of DNET, a zero DADR length, hop count), which fits in the 8 reserved.
Result<ByteBuffer> encode_remote_broadcast(std::uint16_t network, Octets apdu, bool expecting_reply,
                                           std::uint8_t priority) {
    return encode_npdu_with(NpduAddress{network, {}}, apdu, expecting_reply, priority, apdu.size() + 8);
}

// The APDU of a decoded NPDU that is not a network-layer message, or
// nothing for one routed elsewhere.
std::optional<ReceivedApdu> apdu_of(Npdu& npdu, ReceivedNpdu& frame) {
    // No destination means the local network, and 0xFFFF includes it; any other DNET, say 5, is
    // left for routers to carry.
    if (npdu.destination && npdu.destination->network != global_network) {
        BACNET_LOG(debug, target, "Discarding routed message (non-router)", ("dnet", npdu.destination->network));
        return std::nullopt;
    }
    // The initialisers follow the field order of `ReceivedApdu` and run left to right. Moving
    // `npdu.source` out leaves `npdu.destination` intact for `is_group_delivery` to read last.
    return ReceivedApdu{npdu.payload,
                        std::move(frame.source_mac),
                        std::move(npdu.source),
                        std::move(frame.data_attributes),
                        std::move(frame.reply),
                        frame.is_broadcast,
                        is_group_delivery(npdu, frame.is_broadcast)};
}

// The APDU or the network-layer message of the decoded `npdu`, or nothing
// (logged). Network-layer messages are numbered by `counter`, and dropped
// without one.
ReceivedMessage read_decoded(ReceivedNpdu& frame, Npdu& npdu, std::atomic<std::uint64_t>* counter) {
    if (!npdu.network_message) {
        std::optional<ReceivedApdu> apdu = apdu_of(npdu, frame);
        if (!apdu) return std::monostate{};
        return std::move(*apdu);
    }
    // The check comes before numbering, so a message dropped here takes no number and
    // `ingress_sequence` does not advance for it.
    if (counter == nullptr) {
        BACNET_LOG(debug, target, "Ignoring network layer message (non-router mode)",
                   ("message_type", npdu.message_type.value_or(NetworkMessageType{}).value));
        return std::monostate{};
    }
    // The whole NPDU is moved on, since the consumer decodes the message itself. Numbers follow
    // the order in which frames reach this line.
    return ReceivedNetworkControl{std::move(npdu), std::move(frame.data_attributes), std::move(frame.source_mac),
                                  frame.is_broadcast, next_ingress_sequence(*counter)};
}

// The APDU or the network-layer message in `frame`, or nothing (logged).
ReceivedMessage read_npdu(ReceivedNpdu& frame, std::atomic<std::uint64_t>* counter) {
    Result<Npdu> npdu = decode_npdu(frame.npdu);
    if (!npdu) {
        BACNET_LOG(warn, target, "Failed to decode NPDU", ("error", npdu.error()));
        return std::monostate{};
    }
    return read_decoded(frame, *npdu, counter);
}

// The parameters are taken by value, so the coroutine owns its queue ends and a share of the
// counter. It holds no reference to the `NetworkLayer`, whose destructor aborts it without
// waiting.
awaitable<void> dispatch_task(NpduReceiver npdus, std::optional<runtime::Sender<ReceivedNetworkControl>> control,
                              std::shared_ptr<std::atomic<std::uint64_t>> counter,
                              runtime::Sender<ReceivedApdu> apdus) {
    while (std::optional<ReceivedNpdu> frame = co_await npdus.receive()) {
        // Whether `control` is set is checked anew for each frame: once it has been reset below, a
        // null counter makes `read_npdu` discard network-layer messages.
        ReceivedMessage message = read_npdu(*frame, control ? counter.get() : nullptr);
        // Losing the APDU receiver ends the task, while losing the network-control receiver ends
        // only that branch.
        if (auto* apdu = std::get_if<ReceivedApdu>(&message)) {
            // Waits for room: frames are dropped at the datalink, never here.
            if (!co_await apdus.send(std::move(*apdu))) co_return;
        } else if (auto* network_message = std::get_if<ReceivedNetworkControl>(&message)) {
            // `control` is set here, because a `ReceivedNetworkControl` comes only from a call
            // that was given the counter. One loop feeds both queues, so waiting for room in this
            // one also holds back the APDUs behind it.
            if (!co_await control->send(std::move(*network_message))) {
                // The message that met the closed receiver is lost although it has taken a number;
                // later ones are dropped unnumbered and APDUs go on flowing.
                control.reset();
                BACNET_LOG(debug, target, "Network-control receiver closed; resuming discard behavior");
            }
        }
    }
}

}  // namespace

// The null counter is what drops network-layer messages. No `NetworkLayer` is needed, as nothing
// here touches its state.
std::optional<ReceivedApdu> local_apdu(ReceivedNpdu frame) {
    ReceivedMessage message = read_npdu(frame, nullptr);
    if (auto* apdu = std::get_if<ReceivedApdu>(&message)) return std::move(*apdu);
    return std::nullopt;
}

// A compare-and-exchange loop stands in for a plain atomic add, which would wrap to 0 at the top.
// From 41 the call stores and returns 42; from UINT64_MAX it stores and returns UINT64_MAX again,
// so numbers are distinct only up to that point.
std::uint64_t next_ingress_sequence(std::atomic<std::uint64_t>& counter) noexcept {
    std::uint64_t current = counter.load(std::memory_order_relaxed);
    for (;;) {
        const std::uint64_t next = current == UINT64_MAX ? current : current + 1;
        // A failed exchange reloads `current` with the value now stored, so the next pass computes
        // `next` afresh and two concurrent callers do not both take 42.
        if (counter.compare_exchange_weak(current, next, std::memory_order_relaxed)) return next;
    }
}

// Once there is a destination, the datalink flag no longer counts. DNET 5 with an empty address is
// a group, but DNET 5 with a one-octet address is not, even when it came by local broadcast, as
// `send_apdu_routed_via_local_broadcast` sends it.
bool is_group_delivery(const Npdu& npdu, bool is_broadcast) noexcept {
    if (!npdu.destination) return is_broadcast;
    return npdu.destination->network == global_network || npdu.destination->mac.empty();
}

// An empty `destination_address` gives the same header as a remote broadcast. For a 6-octet
// address and a 100-octet APDU, 114 octets are reserved and 112 used: a 12-octet header, then the
// APDU.
Result<ByteBuffer> encode_routed_npdu_buf(Octets apdu, std::uint16_t destination_network,
                                          Octets destination_address, bool expecting_reply, std::uint8_t priority) {
    NpduAddress destination{destination_network, SmallOctets(destination_address.begin(), destination_address.end())};
    return encode_npdu_with(std::move(destination), apdu, expecting_reply, priority,
                            apdu.size() + destination_address.size() + 8);
}

// The counter lives on the heap with shared ownership because the dispatch task may still hold it
// after the layer is gone.
NetworkLayer::NetworkLayer(std::unique_ptr<TransportPort> transport)
    : transport_(std::move(transport)), ingress_counter_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

// A destructor cannot await, so the task is not joined here; `stop` is the way to wait for it.
// After `stop` the handle is empty and only the transport is aborted.
NetworkLayer::~NetworkLayer() {
    if (dispatch_task_) dispatch_task_->abort();
    transport_->abort();
}

Result<NetworkControlReceiver> NetworkLayer::enable_network_control_receiver() {
    // This check is needed beside the next one: `start` empties `network_control_sender_`, so
    // afterwards the sender alone would not show that it is too late.
    if (dispatch_task_) {
        return fail(Error::encoding("network-control receiver must be enabled before NetworkLayer::start"));
    }
    if (network_control_sender_) return fail(Error::encoding("network-control receiver is already enabled"));
    auto [sender, receiver] = runtime::make_channel<ReceivedNetworkControl>(network_control_queue_capacity);
    network_control_sender_ = std::move(sender);
    // The explicit move is needed because a structured binding is not moved implicitly on return.
    return std::move(receiver);
}

awaitable<Result<ApduReceiver>> NetworkLayer::start() {
    Result<NpduReceiver> npdus = co_await transport_->start();
    // On failure the network-control sender is still in place and no task has been spawned.
    if (!npdus) co_return fail(std::move(npdus.error()));
    std::optional<runtime::Sender<ReceivedNetworkControl>> control = std::move(network_control_sender_);
    // A moved-from optional still counts as holding a value, so without the reset `start_direct`
    // and `enable_network_control_receiver` would take the receiver for still enabled.
    network_control_sender_.reset();
    auto [apdu_sender, apdu_receiver] = runtime::make_channel<ReceivedApdu>(apdu_queue_capacity);
    // The dispatch task runs beside the transport's reader, where the
    // starter runs.
    const runtime::Executor home = runtime::base_executor(co_await boost::asio::this_coro::executor);
    // The counter is copied, not moved, since `ingress_sequence` and `accept` go on reading it
    // through the layer.
    dispatch_task_ = runtime::spawn(home, dispatch_task(std::move(*npdus), std::move(control),
                                                                       ingress_counter_, std::move(apdu_sender)));
    co_return std::move(apdu_receiver);
}

awaitable<Result<NpduReceiver>> NetworkLayer::start_direct() {
    // Only the dispatch task sends into the network-control queue, so without that task its
    // receiver would wait for messages that never come.
    if (network_control_sender_) {
        co_return fail(Error::encoding("network-control receiver needs the dispatch task of NetworkLayer::start"));
    }
    co_return co_await transport_->start();
}

// The counter is passed whether or not a network-control receiver was enabled, so network-layer
// messages are returned and numbered here.
ReceivedMessage NetworkLayer::accept(ReceivedNpdu frame) { return read_npdu(frame, ingress_counter_.get()); }

// `npdu` must be the decoding of this same `frame`: the payload and network source come from the
// one, the MAC, attributes and reply sender from the other.
ReceivedMessage NetworkLayer::accept(ReceivedNpdu frame, Npdu npdu) {
    return read_decoded(frame, npdu, ingress_counter_.get());
}

// The dispatch task is joined first, so it is no longer passing frames up when the transport
// stops. After `start_direct` there is no task and only the transport is stopped.
awaitable<Result<void>> NetworkLayer::stop() {
    co_await end_dispatch();
    co_return co_await transport_->stop();
}

awaitable<Result<void>> NetworkLayer::stop_silently() {
    co_await end_dispatch();
    co_return co_await transport_->stop_silently();
}

awaitable<void> NetworkLayer::end_dispatch() {
    // The handle leaves the member before the first suspension, so a second `stop` made during the
    // join finds none and goes on to the transport. With the member empty, a network-control
    // receiver can be enabled again before another `start`; the earlier one does not carry over.
    if (std::optional<runtime::TaskHandle> task = std::exchange(dispatch_task_, std::nullopt)) {
        // Without the abort, the join would last until the NPDU queue closes or the APDU receiver
        // goes away.
        task->abort();
        co_await task->join();
    }
}

awaitable<Result<void>> NetworkLayer::send_apdu(Octets mac, Octets apdu, bool expecting_reply,
                                                std::uint8_t priority) {
    co_return co_await send_apdu_with_data_attributes(mac, apdu, expecting_reply, priority, {});
}

// `mac`, `apdu` and `attributes` are views, and an awaitable does not run until awaited, so the
// caller must keep the octets alive until the send completes.
awaitable<Result<void>> NetworkLayer::send_apdu_with_data_attributes(Octets mac, Octets apdu, bool expecting_reply,
                                                                     std::uint8_t priority, Attributes attributes) {
    Result<ByteBuffer> npdu = encode_local(apdu, expecting_reply, priority);
    if (!npdu) co_return fail(std::move(npdu.error()));
    // `npdu` lives in the coroutine frame, which keeps the span valid while the transport's send
    // is suspended.
    co_return co_await transport_->send_unicast_with_data_attributes(npdu->span(), mac, attributes);
}

std::optional<Result<void>> NetworkLayer::try_send_apdu(Octets mac, Octets apdu, bool expecting_reply,
                                                        std::uint8_t priority) {
    // The header alone: the APDU leaves from where it lies.
    Result<ByteBuffer> header = encode_npdu_with(std::nullopt, {}, expecting_reply, priority, 2);
    // This returns a filled optional holding an error, not an empty one, so the caller does not
    // take it for a send to be awaited.
    if (!header) return fail(std::move(header.error()));
    return transport_->try_send_unicast(header->span(), apdu, mac);
}

std::optional<Result<void>> NetworkLayer::try_send_apdu_routed(std::uint16_t destination_network,
                                                               Octets destination_address, Octets router_mac,
                                                               Octets apdu, bool expecting_reply,
                                                               std::uint8_t priority) {
    // With an empty APDU the encoder yields the header alone, and the transport gets the APDU as a
    // separate span.
    Result<ByteBuffer> header =
        encode_routed_npdu_buf({}, destination_network, destination_address, expecting_reply, priority);
    if (!header) return fail(std::move(header.error()));
    // The datalink address is the router's; the final device appears only in the header's DNET and
    // DADR.
    return transport_->try_send_unicast(header->span(), apdu, router_mac);
}

awaitable<Result<void>> NetworkLayer::broadcast_apdu(Octets apdu, bool expecting_reply, std::uint8_t priority) {
    co_return co_await broadcast_apdu_with_data_attributes(apdu, expecting_reply, priority, {});
}

// The NPDU is the same as for `send_apdu`; without a destination in it, a receiver can tell the
// broadcast only by the datalink's flag.
awaitable<Result<void>> NetworkLayer::broadcast_apdu_with_data_attributes(Octets apdu, bool expecting_reply,
                                                                          std::uint8_t priority,
                                                                          Attributes attributes) {
    Result<ByteBuffer> npdu = encode_local(apdu, expecting_reply, priority);
    if (!npdu) co_return fail(std::move(npdu.error()));
    co_return co_await transport_->send_broadcast_with_data_attributes(npdu->span(), attributes);
}

awaitable<Result<void>> NetworkLayer::broadcast_global_apdu(Octets apdu, bool expecting_reply,
                                                            std::uint8_t priority) {
    // Encodes directly, since `broadcast_to_network` refuses 0xFFFF.
    Result<ByteBuffer> npdu = encode_remote_broadcast(global_network, apdu, expecting_reply, priority);
    if (!npdu) co_return fail(std::move(npdu.error()));
    co_return co_await transport_->send_broadcast_with_data_attributes(npdu->span(), {});
}

awaitable<Result<void>> NetworkLayer::broadcast_to_network(std::uint16_t destination_network, Octets apdu,
                                                           bool expecting_reply, std::uint8_t priority) {
    co_return co_await broadcast_to_network_with_data_attributes(destination_network, apdu, expecting_reply,
                                                                 priority, {});
}

awaitable<Result<void>> NetworkLayer::broadcast_to_network_with_data_attributes(std::uint16_t destination_network,
                                                                                Octets apdu, bool expecting_reply,
                                                                                std::uint8_t priority,
                                                                                Attributes attributes) {
    // Checked before encoding, so a refused call sends nothing.
    if (destination_network == global_network) {
        co_return fail(Error::encoding(
            "dest_network 0xFFFF is reserved for global broadcasts; use broadcast_global_apdu instead"));
    }
    Result<ByteBuffer> npdu = encode_remote_broadcast(destination_network, apdu, expecting_reply, priority);
    if (!npdu) co_return fail(std::move(npdu.error()));
    // Devices on the local network hear this too; those running this layer drop it in `apdu_of`
    // because the DNET is not theirs.
    co_return co_await transport_->send_broadcast_with_data_attributes(npdu->span(), attributes);
}

awaitable<Result<void>> NetworkLayer::send_apdu_routed(std::uint16_t destination_network, Octets destination_address,
                                                       Octets router_mac, Octets apdu, bool expecting_reply,
                                                       std::uint8_t priority) {
    co_return co_await send_apdu_routed_with_data_attributes(destination_network, destination_address, router_mac,
                                                             apdu, expecting_reply, priority, {});
}

awaitable<Result<void>> NetworkLayer::send_apdu_routed_with_data_attributes(std::uint16_t destination_network,
                                                                            Octets destination_address,
                                                                            Octets router_mac, Octets apdu,
                                                                            bool expecting_reply,
                                                                            std::uint8_t priority,
                                                                            Attributes attributes) {
    Result<ByteBuffer> npdu =
        encode_routed_npdu_buf(apdu, destination_network, destination_address, expecting_reply, priority);
    if (!npdu) co_return fail(std::move(npdu.error()));
    // The unicast goes to the router, which reads DNET and DADR to forward it.
    co_return co_await transport_->send_unicast_with_data_attributes(npdu->span(), router_mac, attributes);
}

awaitable<Result<void>> NetworkLayer::send_apdu_routed_via_local_broadcast(std::uint16_t destination_network,
                                                                           Octets destination_address, Octets apdu,
                                                                           bool expecting_reply,
                                                                           std::uint8_t priority) {
    co_return co_await send_apdu_routed_via_local_broadcast_with_data_attributes(
        destination_network, destination_address, apdu, expecting_reply, priority, {});
}

awaitable<Result<void>> NetworkLayer::send_apdu_routed_via_local_broadcast_with_data_attributes(
    std::uint16_t destination_network, Octets destination_address, Octets apdu, bool expecting_reply,
    std::uint8_t priority, Attributes attributes) {
    Result<ByteBuffer> npdu =
        encode_routed_npdu_buf(apdu, destination_network, destination_address, expecting_reply, priority);
    if (!npdu) co_return fail(std::move(npdu.error()));
    // Differs from the router form only in this last step: the same NPDU goes to the whole local
    // network, and its DADR still names one device.
    co_return co_await transport_->send_broadcast_with_data_attributes(npdu->span(), attributes);
}

}  // namespace bacnet
