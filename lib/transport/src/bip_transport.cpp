/*
 * Moves NPDUs over UDP in BVLL frames for a BACnet/IP port. start() binds the sockets, spawns one
 * receive loop per socket and returns the channel on which received NPDUs arrive. Each loop
 * decodes a datagram, checks its IP destination against the BVLC function, then delivers it,
 * answers it, hands it to the BBMD tables or matches it to the pending request. Those loops and
 * the purge task share one strand, which takes the place of a lock for the tables and the pending
 * slot, while the sender that callers use sits behind a mutex. Sends fail until start() has set
 * that sender, and stop() or abort() take it away again.
 */
#include "bacnet/transport/bip_transport.hpp"

#include "bacnet/log.hpp"
#include "bacnet/runtime/oneshot.hpp"
#include "bacnet/runtime/runtime.hpp"
#include "bacnet/runtime/strand.hpp"
#include "bacnet/runtime/task.hpp"
#include "bacnet/transport/bbmd.hpp"
#include "bacnet/transport/bvll.hpp"
#include "destination_receiver.hpp"
#include "bacnet/transport/local_addresses.hpp"
#include "ip_port_shared.hpp"
#include "peer_addresses.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <mutex>
#include <span>
#include <vector>

namespace bacnet {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using asio::awaitable;
using Octets = std::span<const std::uint8_t>;

constexpr std::string_view bip_transport_target = "bacnet_transport::bip";

// An IPv4 address and UDP port as one value, with conversions to the forms needed for sending,
// logging and the upper layers. Equality covers both parts, so two nodes on one host that differ
// only in port count as different peers.
struct Endpoint4 {
    ip::address_v4 address;
    std::uint16_t port = 0;

    friend bool operator==(const Endpoint4&, const Endpoint4&) = default;
    ip::udp::endpoint udp() const { return {address, port}; }
    std::string text() const { return address.to_string() + ":" + std::to_string(port); }
    // The address octets come first, then the port with its high byte first: port 47808 is 0xBAC0
    // and ends the MAC as BA C0. mac_text() reads the same layout back.
    SmallOctets mac() const {
        const auto octets = encode_bip_mac(BipAddress{address.to_bytes(), port});
        return SmallOctets(octets.begin(), octets.end());
    }
};

// What a pending management request accepts besides a BVLC-Result.
enum class ExpectedAnswer { result_only, read_bdt_ack, read_fdt_ack };

// A request waiting for its answer. Only a frame from exactly `peer` can complete it, and unless a
// table read sets `expected`, only a BVLC-Result will do.
struct PendingBvlcResponse {
    runtime::OneshotSender<BvllMessage> reply;
    Endpoint4 peer;
    ExpectedAnswer expected = ExpectedAnswer::result_only;
};

// The one outstanding BVLL management request, owned by the port's strand
// with the receive tasks. This port sends no such request itself, so answers
// find the slot empty and are logged.
struct PendingSlot {
    std::optional<PendingBvlcResponse> request;
};

using Socket = ip::udp::socket;

// The BBMD tables, shared by the receive tasks and the purge task. All of
// them run on the port's strand, which owns the tables: no lock. The tables
// change only for a frame of the unicast receive loop, which answers its
// frames one after the other, so no answer leaves out of order with them.
struct SharedBbmd {
    explicit SharedBbmd(BbmdState built) : state(std::move(built)) {}
    BbmdState state;
};

// All that one receive loop works with. The loop owns it by value and so never reaches back into
// the transport, which may be moved or destroyed while an aborted loop is still ending. What the
// loops have in common is held through shared pointers.
struct RecvContext {
    // Addresses of this host to which a unicast may be sent. Consulted only when `wildcard` is
    // set; otherwise `local_address` alone counts.
    std::vector<ip::address_v4> ingress;
    // Answers and forwards leave through `sender`; the loop reads
    // `receive_socket`, which is the sender's socket or a broadcast socket.
    std::shared_ptr<ip_port::DatagramSender> sender;
    std::shared_ptr<Socket> receive_socket;
    NpduSender npdus;
    std::shared_ptr<PendingSlot> pending;
    ip::address_v4 broadcast_address;
    // Compared with the source of a frame to recognise what this port sent itself.
    Endpoint4 local_mac;
    std::uint16_t port = 0;
    ip::address_v4 local_address;
    DestinationReceiver receiver;
    bool wildcard = false;
    // Present when the port is a BBMD.
    std::shared_ptr<SharedBbmd> bbmd;
};

using ip_port::destination_text;
using ip_port::os_error;
using Sender = ip_port::DatagramSender;

// Sends a four-octet BVLL header and the code, high byte first, so code 0x0030 travels as 00 30.
// Nothing is reported back to the caller, whether encoding or sending fails.
awaitable<void> send_bvlc_result(Sender& sender, Endpoint4 to, BvlcResultCode code) {
    const std::uint8_t payload[2] = {static_cast<std::uint8_t>(code.value >> 8), static_cast<std::uint8_t>(code.value)};
    ByteBuffer frame(6);
    if (auto encoded = encode_bvll(frame, BvlcFunction::BVLC_RESULT, payload); !encoded) {
        BACNET_LOG(warn, bip_transport_target, "Failed to encode BVLC-Result", ("error", encoded.error()));
        co_return;
    }
    // A NAK that cannot be sent changes nothing for us.
    (void)co_await sender.send(frame.span(), to.udp());
}

// The time to live goes out in seconds, high byte first: 300 is 0x012C and travels as 01 2C.
// Failures are only logged, so that start() still succeeds and the refresh task gets its later
// tries. The BBMD's verdict is not awaited here; it reaches the receive loop as a BVLC-Result.
awaitable<void> send_register_foreign_device(Sender& sender, Endpoint4 bbmd, std::uint16_t time_to_live) {
    const std::uint8_t payload[2] = {static_cast<std::uint8_t>(time_to_live >> 8),
                                     static_cast<std::uint8_t>(time_to_live)};
    ByteBuffer frame(6);
    if (auto encoded = encode_bvll(frame, BvlcFunction::REGISTER_FOREIGN_DEVICE, payload); !encoded) {
        BACNET_LOG(warn, bip_transport_target, "Failed to encode Register-Foreign-Device", ("error", encoded.error()));
        co_return;
    }
    if (const auto ec = co_await sender.send(frame.span(), bbmd.udp()); ec) {
        BACNET_LOG(warn, bip_transport_target, "Failed to send Register-Foreign-Device", ("error", os_error(ec)));
    } else {
        BACNET_LOG(debug, bip_transport_target,
                   "Sent Register-Foreign-Device", ("bbmd", bbmd.text()), ("ttl", time_to_live));
    }
}

awaitable<void> bip_foreign_device_refresh_task(std::shared_ptr<Sender> sender, Endpoint4 bbmd,
                                                std::uint16_t time_to_live, std::chrono::seconds period) {
    // The closure holds its own share of the sender, which keeps the socket usable for the refresh
    // even after the transport has dropped its share.
    return ip_port::reregister_every(period, [sender, bbmd, time_to_live] {
        return send_register_foreign_device(*sender, bbmd, time_to_live);
    });
}

// Returns true when the frame was consumed as the answer. A BVLC-Result completes whatever is
// pending, because a peer may refuse a table read with a NAK instead of sending the table. With
// read_bdt_ack expected, a Read-FDT-ACK from the right peer returns false and the request stays in
// the slot.
bool complete_pending_bvlc_response(PendingSlot& slot, const BvllMessage& message, Endpoint4 source) {
    if (!slot.request || slot.request->peer != source) return false;
    const std::uint8_t function = message.function.value;
    const bool expected = function == BvlcFunction::BVLC_RESULT.value ||
                          (function == BvlcFunction::READ_BROADCAST_DISTRIBUTION_TABLE_ACK.value &&
                           slot.request->expected == ExpectedAnswer::read_bdt_ack) ||
                          (function == BvlcFunction::READ_FOREIGN_DEVICE_TABLE_ACK.value &&
                           slot.request->expected == ExpectedAnswer::read_fdt_ack);
    if (!expected) return false;
    // The request leaves the slot before the reply is sent, so that no second frame can answer it.
    PendingBvlcResponse request = std::move(*slot.request);
    slot.request.reset();
    // A requester that gave up is no reason to keep the answer.
    (void)request.reply.send(message);
    return true;
}

// Takes the results that no pending request claimed, among them the answers to our own
// registrations. The two NAKs logged as errors mean that a foreign device is cut off from
// broadcasts; other refusals are warnings.
void log_bvlc_result(const BvllMessage& message) {
    const auto code = decode_bvlc_result_code(message);
    if (!code) {
        BACNET_LOG(warn, bip_transport_target, "Received malformed BVLC-Result", ("error", code.error()));
    } else if (*code == BvlcResultCode::SUCCESSFUL_COMPLETION) {
        BACNET_LOG(debug, bip_transport_target, "Received BVLC-Result: successful");
    } else if (*code == BvlcResultCode::REGISTER_FOREIGN_DEVICE_NAK) {
        BACNET_LOG(error, bip_transport_target, "BVLC-Result NAK: foreign device registration rejected by BBMD");
    } else if (*code == BvlcResultCode::DISTRIBUTE_BROADCAST_TO_NETWORK_NAK) {
        BACNET_LOG(error, bip_transport_target,
                   "BVLC-Result NAK: broadcast distribution rejected - foreign device registration may have "
                   "failed or expired");
    } else {
        BACNET_LOG(warn, bip_transport_target, "Received BVLC-Result NAK", ("code", *code));
    }
}

// Never waits: when the channel is full the frame is dropped and `refusal` is logged, so a slow
// reader cannot stall the receive loop. `source` becomes the MAC the upper layer sees as the
// sender.
void deliver(RecvContext& ctx, const BvllMessage& message, Endpoint4 source, bool broadcast,
             std::string_view refusal) {
    ReceivedNpdu frame{message.payload, source.mac(), {}, broadcast, std::nullopt};
    if (!ctx.npdus.try_send(std::move(frame))) BACNET_LOG(warn, bip_transport_target, refusal);
}

BipAddress bip_address(Endpoint4 endpoint) { return {endpoint.address.to_bytes(), endpoint.port}; }
Endpoint4 endpoint_of(const BipAddress& address) { return {ip::address_v4(address.address), address.port}; }

// Hands one frame to the BBMD tables and carries out what they answer: the
// delivery, then the datagrams in order, yielding now and then so that a
// long forwarding pass does not hold up other tasks.
awaitable<void> handle_with_bbmd(RecvContext& ctx, const BvllMessage& message, Endpoint4 source) {
    // The tables are consulted and changed in this one call, before the first co_await. Tasks that
    // get the strand during the sends below therefore meet finished tables, and the sends work
    // from `actions` alone. The caller must have checked that ctx.bbmd is set.
    BbmdActions actions = ctx.bbmd->state.handle(message, bip_address(source), std::chrono::steady_clock::now());
    if (actions.delivery) {
        // The source is the one the tables name, which need not be the sender of this datagram.
        // Both kinds of delivery carry a broadcast, hence the fixed true.
        ReceivedNpdu frame{actions.delivery->npdu, endpoint_of(actions.delivery->source).mac(), {}, true,
                           std::nullopt};
        if (!ctx.npdus.try_send(std::move(frame))) {
            BACNET_LOG(warn, bip_transport_target,
                       actions.delivery->kind == BbmdDeliveryKind::distributed
                           ? "BIP: NPDU channel full, dropping distributed broadcast frame"
                           : "BIP: NPDU channel full, dropping forwarded frame");
        }
    }
    // One failed forward or local broadcast is enough to set this, yet the loop still tries the
    // remaining destinations. Failed replies do not count.
    bool forwarding_failed = false;
    std::size_t sent = 0;
    for (const BbmdDatagram& datagram : actions.datagrams) {
        const Endpoint4 to = endpoint_of(datagram.destination);
        const auto ec = co_await ctx.sender->send(datagram.frame.span(), to.udp());
        if (ec && datagram.kind == BbmdSendKind::forward) {
            BACNET_LOG(warn, bip_transport_target,
                       "Failed to forward NPDU", ("error", os_error(ec)), ("dest", to.text()));
        } else if (ec && datagram.kind == BbmdSendKind::local_broadcast) {
            BACNET_LOG(warn, bip_transport_target,
                       "Failed to send Forwarded-NPDU", ("error", os_error(ec)), ("dest", to.text()));
        }
        // A reply that cannot be sent is dropped without a word.
        forwarding_failed = forwarding_failed || (ec && datagram.kind != BbmdSendKind::reply);
        // Failed sends count too, so a run of errors also yields. With an interval of 4 the task
        // would step back after the 4th, 8th and 12th datagram; posting to its own executor lets
        // work already queued there run first.
        if (++sent % forward_yield_interval == 0) {
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }
    }
    // The outcome is known only once every datagram has been tried, so the NAK comes last, and a
    // single one however many sends failed.
    if (forwarding_failed && actions.failure_result) {
        co_await send_bvlc_result(*ctx.sender, endpoint_of(actions.failure_result_to), *actions.failure_result);
    }
}

// Removes expired foreign devices once a second, the first time at once.
awaitable<void> bbmd_fdt_purge_task(std::shared_ptr<SharedBbmd> bbmd) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        const std::size_t purged = bbmd->state.purge_expired(std::chrono::steady_clock::now());
        if (purged > 0) BACNET_LOG(debug, bip_transport_target, "Purged expired BBMD FDT entries", ("purged", purged));
        // Counted on from the previous deadline and not from the present time, so the time a purge
        // takes does not add up. A deadline that has already passed makes the wait end at once.
        next += fdt_purge_period;
        timer.expires_at(next);
        // An error from the wait, such as cancellation, is thrown by use_awaitable and is the way
        // out of the endless loop.
        co_await timer.async_wait(asio::use_awaitable);
    }
}

// Dispatches one decoded frame whose destination has already been checked. The receive loop awaits
// it to the end before reading its next datagram, which keeps the answers in the order of the
// requests.
awaitable<void> handle_bvll_message(RecvContext& ctx, const BvllMessage& message, Endpoint4 source) {
    const bool own = source == ctx.local_mac;
    switch (message.function.value) {
        case BvlcFunction::BVLC_RESULT.value:
            if (!complete_pending_bvlc_response(*ctx.pending, message, source)) log_bvlc_result(message);
            break;
        // The table functions belong to a broadcast distribution device; a
        // plain node refuses each with its NAK.
        case BvlcFunction::WRITE_BROADCAST_DISTRIBUTION_TABLE.value:
            // With tables present, BbmdState decides on the request and supplies the reply among
            // its datagrams. The other table functions below branch the same way.
            if (ctx.bbmd) {
                co_await handle_with_bbmd(ctx, message, source);
                break;
            }
            co_await send_bvlc_result(*ctx.sender, source, BvlcResultCode::WRITE_BROADCAST_DISTRIBUTION_TABLE_NAK);
            break;
        case BvlcFunction::READ_BROADCAST_DISTRIBUTION_TABLE.value:
            if (ctx.bbmd) {
                co_await handle_with_bbmd(ctx, message, source);
                break;
            }
            co_await send_bvlc_result(*ctx.sender, source, BvlcResultCode::READ_BROADCAST_DISTRIBUTION_TABLE_NAK);
            break;
        case BvlcFunction::READ_BROADCAST_DISTRIBUTION_TABLE_ACK.value:
            if (!complete_pending_bvlc_response(*ctx.pending, message, source)) {
                BACNET_LOG(debug, bip_transport_target, "Received Read-BDT-ACK with no pending request");
            }
            break;
        case BvlcFunction::FORWARDED_NPDU.value: {
            const Endpoint4 origin{ip::address_v4(message.originating_address.value_or(Ipv4Octets{})),
                                   message.originating_port.value_or(0)};
            // Stops two kinds of echo: a frame this port sent itself, and our own broadcast coming
            // back from a BBMD, where the source is the BBMD but the origin is us. Without the
            // second test the node would receive its own broadcasts.
            if (own || origin == ctx.local_mac) break;
            if (ctx.bbmd) {
                co_await handle_with_bbmd(ctx, message, source);
                break;
            }
            // Passes the origin and not the datagram's source, so that the upper layer answers the
            // node that wrote the NPDU instead of the BBMD that relayed it.
            deliver(ctx, message, origin, true, "BIP: NPDU channel full, dropping forwarded frame");
            break;
        }
        case BvlcFunction::REGISTER_FOREIGN_DEVICE.value:
            if (ctx.bbmd) {
                co_await handle_with_bbmd(ctx, message, source);
                break;
            }
            co_await send_bvlc_result(*ctx.sender, source, BvlcResultCode::REGISTER_FOREIGN_DEVICE_NAK);
            break;
        case BvlcFunction::READ_FOREIGN_DEVICE_TABLE.value:
            if (ctx.bbmd) {
                co_await handle_with_bbmd(ctx, message, source);
                break;
            }
            co_await send_bvlc_result(*ctx.sender, source, BvlcResultCode::READ_FOREIGN_DEVICE_TABLE_NAK);
            break;
        case BvlcFunction::READ_FOREIGN_DEVICE_TABLE_ACK.value:
            if (!complete_pending_bvlc_response(*ctx.pending, message, source)) {
                BACNET_LOG(debug, bip_transport_target, "Received Read-FDT-ACK with no pending request");
            }
            break;
        case BvlcFunction::DELETE_FOREIGN_DEVICE_TABLE_ENTRY.value:
            if (ctx.bbmd) {
                co_await handle_with_bbmd(ctx, message, source);
                break;
            }
            co_await send_bvlc_result(*ctx.sender, source, BvlcResultCode::DELETE_FOREIGN_DEVICE_TABLE_ENTRY_NAK);
            break;
        case BvlcFunction::DISTRIBUTE_BROADCAST_TO_NETWORK.value:
            // Dropped before the NAK below, which would otherwise be sent to ourselves.
            if (own) break;
            if (ctx.bbmd) {
                co_await handle_with_bbmd(ctx, message, source);
                break;
            }
            co_await send_bvlc_result(*ctx.sender, source, BvlcResultCode::DISTRIBUTE_BROADCAST_TO_NETWORK_NAK);
            break;
        case BvlcFunction::ORIGINAL_UNICAST_NPDU.value:
            if (own) break;
            deliver(ctx, message, source, false, "BIP: NPDU channel full, dropping incoming unicast frame");
            break;
        case BvlcFunction::ORIGINAL_BROADCAST_NPDU.value:
            // Our own broadcast, looped back by the host.
            if (own) break;
            deliver(ctx, message, source, true, "BIP: NPDU channel full, dropping incoming broadcast frame");
            // Comes after the local delivery, so the upper layer does not wait for the broadcast
            // to be forwarded to all peers.
            if (ctx.bbmd) co_await handle_with_bbmd(ctx, message, source);
            break;
        default:
            // An unknown function gets no answer, only a debug line.
            BACNET_LOG(debug, bip_transport_target, "Unknown BVLC function", ("function", message.function));
            break;
    }
}

// One loop for one socket, ending when next_datagram returns nothing. A datagram that cannot be
// decoded or went to the wrong address is logged and skipped, so bad input does not end the loop.
// The context is a by-value parameter because it has to live in the coroutine's frame.
awaitable<void> bip_receive_task(RecvContext ctx) {
    std::vector<std::uint8_t> buffer(BipTransport::receive_buffer_size, 0);
    std::size_t taken = 0;
    for (;;) {
        const auto datagram =
            co_await ip_port::next_datagram(ctx.receiver, *ctx.receive_socket, buffer, taken, bip_transport_target,
                                            "UDP recv error");
        if (!datagram) co_return;
        // The buffer is reused, so behind the first `length` octets there may still be the tail of
        // a longer, earlier datagram.
        auto message = decode_bvll(Octets(buffer.data(), datagram->length));
        if (!message) {
            BACNET_LOG(warn, bip_transport_target, "Failed to decode BVLL frame", ("error", message.error()));
            continue;
        }
        // Checked before anything acts on the frame, so a mismatch neither touches the tables nor
        // draws a NAK. An Original-Broadcast-NPDU sent to our unicast address, for example, ends
        // here.
        if (!original_destination_matches(message->function, datagram->destination, ctx.local_address,
                                          ctx.broadcast_address, ctx.ingress, ctx.wildcard)) {
            BACNET_LOG(debug, bip_transport_target,
                       "Dropping BVLL/IP destination mismatch", ("function", message->function),
                       ("destination", destination_text(datagram->destination)));
            continue;
        }
        const ip::address source = datagram->source.address();
        // to_v4() throws for an address of another family, so such a source has to be sorted out
        // first.
        if (!source.is_v4()) continue;
        co_await handle_bvll_message(ctx, *message, Endpoint4{source.to_v4(), datagram->source.port()});
    }
}

}  // namespace

// The state behind BipTransport, kept on the heap so that a move only passes a pointer. Tasks get
// copies or shared pointers of what they need, not a reference to this struct.
struct BipTransport::State {
    std::shared_ptr<PendingSlot> pending = std::make_shared<PendingSlot>();
    // Sends take a share of the socket's sender under this lock; start and
    // stop replace it.
    mutable std::mutex socket_mutex;
    std::shared_ptr<Sender> sender;
    // Given up with the tasks, which may hold the socket a while.
    std::uint64_t socket_inode = 0;
    // Its presence is what makes start() refuse a second call.
    std::optional<runtime::TaskHandle> receive_task;
    // With a bind address other than 0.0.0.0: the receive-only sockets on
    // the broadcast destinations at the port, and their tasks.
    std::vector<std::shared_ptr<Socket>> broadcast_sockets;
    std::vector<runtime::TaskHandle> broadcast_tasks;
    // A BBMD's configuration until the first start takes it, then its
    // tables (kept across stops) and the purge task.
    std::optional<BbmdConfig> bbmd_config;
    std::shared_ptr<SharedBbmd> bbmd;
    std::optional<runtime::TaskHandle> purge_task;
    std::optional<runtime::TaskHandle> refresh_task;
    std::optional<runtime::TaskHandle> watch_task;
    std::shared_ptr<const PortSuccession> succession = std::make_shared<PortSuccession>();
    // The strand of the receive and purge tasks.
    std::optional<runtime::Executor> strand;
    ip::address_v4 bind_address;
    ip::address_v4 broadcast_address;
    std::optional<ForeignDeviceRegistration> foreign_device;
    // The requested port until start() replaces it with the bound one.
    std::uint16_t port = 0;
    Endpoint4 local_mac;

    // Hands out a share and not a reference, so a send already under way keeps its socket when
    // stop() clears the sender.
    Result<std::shared_ptr<Sender>> require_socket() const {
        std::lock_guard lock(socket_mutex);
        if (!sender) {
            return fail(Error::transport(std::make_error_code(std::errc::not_connected), "Transport not started"));
        }
        return sender;
    }

    void set_socket(std::shared_ptr<Sender> s) {
        std::lock_guard lock(socket_mutex);
        sender = std::move(s);
    }

    // Refresh, purge, receive, watch, broadcast receives: the order stop waits in.
    std::vector<runtime::TaskHandle> abort_background_tasks() {
        // Runs on a transport that never started as well, because the destructor and move
        // assignment call it unconditionally. Dropping the sender and the sockets here releases
        // only our shares; a socket closes when the last task or send holding it has ended.
        auto aborted = ip_port::abort_tasks({&refresh_task, &purge_task, &receive_task, &watch_task});
        for (runtime::TaskHandle& task : broadcast_tasks) {
            task.abort();
            aborted.push_back(std::move(task));
        }
        broadcast_tasks.clear();
        set_socket(nullptr);
        broadcast_sockets.clear();
        // The exchange leaves 0 behind, so a second call does not give up the same inode again.
        ip_port::give_up(std::exchange(socket_inode, 0));
        return aborted;
    }
};

// Only records the settings. No socket is opened and no address is checked against the host until
// start().
BipTransport::BipTransport(ip::address_v4 bind_address, std::uint16_t port, ip::address_v4 broadcast_address)
    : state_(std::make_unique<State>()) {
    state_->bind_address = bind_address;
    state_->port = port;
    state_->broadcast_address = broadcast_address;
}

// A moved-from transport has no state. A destructor cannot wait, so the tasks are told to stop and
// end on their own later.
BipTransport::~BipTransport() {
    if (state_) abort();
}

BipTransport::BipTransport(BipTransport&&) noexcept = default;

BipTransport& BipTransport::operator=(BipTransport&& other) noexcept {
    // Self-assignment has to be caught, or the transport would abort its own tasks. For any other
    // source, our tasks are aborted before their handles go away with the old state.
    if (this != &other) {
        if (state_) abort();
        state_ = std::move(other.state_);
    }
    return *this;
}

// Belongs before start(), which alone registers and creates the refresh task. send_broadcast()
// looks at the value on each call, so setting it later would redirect broadcasts without
// registering.
void BipTransport::set_foreign_device_registration(ForeignDeviceRegistration registration) {
    state_->foreign_device = registration;
}

// Taken up by the next start(). If tables exist by then, the newly built ones replace them, along
// with the foreign devices they held.
void BipTransport::set_bbmd_config(BbmdConfig config) { state_->bbmd_config = std::move(config); }

void BipTransport::set_succession(std::shared_ptr<const PortSuccession> succession) {
    // A null pointer keeps the present succession, because start() dereferences it without a
    // check.
    if (succession) state_->succession = std::move(succession);
}

std::chrono::seconds BipTransport::foreign_device_refresh_period(std::uint16_t time_to_live_seconds) noexcept {
    return ip_port::foreign_device_refresh_period(time_to_live_seconds);
}

// Binds first, then settles the local address, builds the tables and only then spawns tasks. Every
// step that can fail comes before the first spawn, so a failed start leaves no task running and
// receive_task empty, and start() may be called again.
awaitable<Result<NpduReceiver>> BipTransport::start() {
    State& s = *state_;
    if (s.receive_task) {
        co_return fail(Error::transport(std::make_error_code(std::errc::file_exists), "BIP transport already started"));
    }

    // The port's tasks and socket live where its starter runs: the pool, or
    // the I/O thread of a client. The receive and purge tasks share one
    // strand, which owns the BBMD tables and the pending request.
    const runtime::Executor home = runtime::base_executor(co_await asio::this_coro::executor);
    // Made once: tasks of an earlier start that were aborted without waiting
    // may still be ending on it.
    if (!s.strand) s.strand = runtime::new_strand(home);
    const runtime::Executor strand = *s.strand;
    boost::system::error_code ec;
    // Each step runs only while no earlier one has failed, and the first error is what the caller
    // sees. The options are set here, ahead of binding, because address reuse has an effect only
    // if it is set before the bind.
    const auto open_socket = [&home](boost::system::error_code& error) {
        auto opened = ip_port::make_socket(home);
        opened->open(ip::udp::v4(), error);
        if (!error) error = ip_port::watch_socket(*opened);
        if (!error) opened->set_option(asio::socket_base::reuse_address(true), error);
        if (!error) opened->set_option(asio::socket_base::broadcast(true), error);
        if (!error) opened->non_blocking(true, error);
        if (!error) ip_port::enlarge_receive_buffer(*opened, bip_transport_target);
        return opened;
    };
    // The socket a start that failed left for sends goes first: its binding
    // is the one this start takes again.
    s.set_socket(nullptr);

    // With 0.0.0.0 one socket listens on every address. With one address the
    // unicast socket is bound to it, so that several nodes on one host and
    // port each get their own unicasts (the host hands a unicast to the most
    // specific socket, and to only one), and receive-only sockets on the
    // broadcast address and on 255.255.255.255 take the broadcasts, which the
    // host hands to every socket bound to their destination or the wildcard.
    const bool wildcard = s.bind_address.is_unspecified();
    std::vector<ip::address> broadcast_destinations{ip::address(s.broadcast_address)};
    // When the configured address already is the limited broadcast, adding it again would open a
    // second listener for the same destination and each broadcast would arrive twice.
    if (s.broadcast_address != ip::address_v4::broadcast()) {
        broadcast_destinations.emplace_back(ip::address_v4::broadcast());
    }
    auto sockets = ip_port::bind_port(open_socket, s.bind_address, s.port, broadcast_destinations, *s.succession,
                                      bip_transport_target);
    if (!sockets) co_return fail(std::move(sockets.error()));
    const std::shared_ptr<Socket> socket = sockets->socket;
    // Recorded at once, so that an abort can give the inode up even if a later step of this start
    // fails.
    s.socket_inode = sockets->inode;

    ip::address_v4 local_address = s.bind_address;
    std::vector<ip::address_v4> ingress{s.bind_address};
    // A wildcard socket has no address of its own. The one that appears in our MAC is that of the
    // outgoing interface, or loopback if none can be found, while unicasts are accepted on all
    // addresses the host has now.
    if (wildcard) {
        local_address = resolve_local_ip().value_or(ip::address_v4::loopback());
        ingress = local_addresses::ipv4();
        // With an empty list the destination check would refuse every unicast, so the start fails
        // instead of leaving a port that hears only broadcasts.
        if (ingress.empty()) {
            co_return fail(Error::transport(std::make_error_code(std::errc::address_not_available),
                                            "could not enumerate local IPv4 addresses for wildcard ingress"));
        }
    }
    const auto bound = socket->local_endpoint(ec);
    if (ec) co_return fail(os_error(ec));
    // Read back from the socket because port 0 lets the system choose. If it picks 50123, then the
    // MAC, the broadcast destination and a later start all use 50123.
    s.port = bound.port();
    s.local_mac = Endpoint4{local_address, s.port};
    const auto sender = std::make_shared<Sender>(socket);
    s.set_socket(sender);

    // The tables are built once; a later start keeps them.
    if (s.bbmd_config) {
        const BbmdConfig config = std::move(*s.bbmd_config);
        s.bbmd_config.reset();
        // Built only after binding, since the tables are given our own address and the broadcast
        // address with the port actually bound.
        auto built = BbmdState::build(config, bip_address(s.local_mac),
                                      bip_address(Endpoint4{s.broadcast_address, s.port}));
        if (!built) {
            const auto* encoding = built.error().as<Error::Encoding>();
            co_return fail(Error::encoding(fmt::format("BDT configuration error: {}",
                                                       encoding ? encoding->message : built.error().message())));
        }
        s.bbmd = std::make_shared<SharedBbmd>(std::move(*built));
    }

    auto [npdu_sender, npdu_receiver] = runtime::make_channel<ReceivedNpdu>(queue_capacity);
    RecvContext context{std::move(ingress), sender,        socket,    std::move(npdu_sender), s.pending,
                        s.broadcast_address, s.local_mac,  s.port,    local_address,          sockets->receiver,
                        wildcard,            s.bbmd};
    for (std::shared_ptr<Socket>& listener : sockets->listeners) {
        // A copy, so this loop feeds the same channel and shares the tables and the pending slot
        // with the unicast loop. Only the socket it reads differs; its answers leave through the
        // unicast socket and carry the port's own address.
        RecvContext broadcasts = context;
        broadcasts.receive_socket = listener;
        s.broadcast_tasks.push_back(runtime::spawn_on(strand, bip_receive_task(std::move(broadcasts))));
        s.broadcast_sockets.push_back(std::move(listener));
    }
    // Moves the context away and so has to follow the loop above, which copies it.
    s.receive_task = runtime::spawn_on(strand, bip_receive_task(std::move(context)));
    // On the pool: the look costs the thread that runs the port nothing.
    s.watch_task = runtime::spawn(ip_port::watch_binding(
        {bound, sockets->inode, s.succession->id(), bip_transport_target}));
    // Tables kept from an earlier start get a fresh purge task, whose immediate first pass removes
    // what expired while the port was stopped.
    if (s.bbmd) s.purge_task = runtime::spawn_on(strand, bbmd_fdt_purge_task(s.bbmd));

    if (s.foreign_device) {
        const Endpoint4 bbmd{s.foreign_device->bbmd_address, s.foreign_device->bbmd_port};
        const std::uint16_t ttl = s.foreign_device->time_to_live_seconds;
        // The receive loop is already spawned, so the BBMD's answer finds a reader. The first
        // registration is sent before start() returns, and the refresh task looks after the later
        // ones.
        co_await send_register_foreign_device(*sender, bbmd, ttl);
        s.refresh_task = runtime::spawn(
            home,
            bip_foreign_device_refresh_task(sender, bbmd, ttl, foreign_device_refresh_period(ttl)));
    }
    co_return std::move(npdu_receiver);
}

// Returns only when all tasks have ended. The tables, the strand and the port number stay, so a
// later start() resumes with them.
awaitable<Result<void>> BipTransport::stop() {
    co_await ip_port::join_all(state_->abort_background_tasks());
    co_return Result<void>{};
}

// Both spans are read inside the coroutine, so the caller has to keep them alive until it
// completes. Success means that the datagram was handed to the system, not that the peer received
// it.
awaitable<Result<void>> BipTransport::send_unicast(Octets npdu, Octets mac) {
    auto socket = state_->require_socket();
    if (!socket) co_return fail(std::move(socket.error()));
    auto destination = decode_bip_mac(mac);
    if (!destination) co_return fail(std::move(destination.error()));
    // The four extra octets hold the BVLL header: an NPDU of 10 octets makes a frame of 14.
    ByteBuffer frame(npdu.size() + 4);
    if (auto encoded = encode_bvll(frame, BvlcFunction::ORIGINAL_UNICAST_NPDU, npdu); !encoded) {
        co_return fail(std::move(encoded.error()));
    }
    const ip::udp::endpoint to(ip::address_v4(destination->address), destination->port);
    const auto ec = co_await (*socket)->send(frame.span(), to);
    if (ec) co_return fail(os_error(ec));
    co_return Result<void>{};
}

// Sends without suspending, with the NPDU in two parts so that they need not be joined first.
// There are three outcomes: success, an error, or nullopt when the sender could not settle the
// send at once and the caller has to choose another way.
std::optional<Result<void>> BipTransport::try_send_unicast(Octets head, Octets tail, Octets mac) {
    auto socket = state_->require_socket();
    if (!socket) return fail(std::move(socket.error()));
    auto destination = decode_bip_mac(mac);
    if (!destination) return fail(std::move(destination.error()));
    // The length field covers the header as well: 6 octets of head and 50 of tail give 60, written
    // as 00 3C.
    const std::size_t length = bvll_header_size + head.size() + tail.size();
    // Has to come before the header is built, where the casts to single octets would silently drop
    // the upper bits of a longer length.
    if (head.size() + tail.size() > bvll_max_payload) {
        return fail(Error::encoding(fmt::format("BVLL frame length {} exceeds 16-bit BVLC length field", length)));
    }
    // The BVLL header and the two parts of the NPDU leave as one datagram,
    // gathered from where they lie.
    const std::array<std::uint8_t, bvll_header_size> header{
        bvlc_type_bip, BvlcFunction::ORIGINAL_UNICAST_NPDU.value,
        static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    const std::array<asio::const_buffer, 3> parts{asio::buffer(header), asio::buffer(head.data(), head.size()),
                                                  asio::buffer(tail.data(), tail.size())};
    const ip::udp::endpoint to(ip::address_v4(destination->address), destination->port);
    const std::optional<boost::system::error_code> ec = (*socket)->try_send(parts, to);
    if (!ec) return std::nullopt;
    if (*ec) return fail(os_error(*ec));
    return Result<void>{};
}

awaitable<Result<void>> BipTransport::send_broadcast(Octets npdu) {
    auto socket = state_->require_socket();
    if (!socket) co_return fail(std::move(socket.error()));
    // A foreign device has no broadcast of its own: its BBMD distributes it,
    // whether or not the registration was accepted.
    const bool foreign = state_->foreign_device.has_value();
    const BvlcFunction function =
        foreign ? BvlcFunction::DISTRIBUTE_BROADCAST_TO_NETWORK : BvlcFunction::ORIGINAL_BROADCAST_NPDU;
    // A local broadcast goes to the port number we are bound to ourselves, so it reaches nodes
    // that listen on the same one. A foreign device sends a single unicast to its BBMD instead.
    const ip::udp::endpoint to = foreign ? ip::udp::endpoint(state_->foreign_device->bbmd_address,
                                                             state_->foreign_device->bbmd_port)
                                         : ip::udp::endpoint(state_->broadcast_address, state_->port);
    ByteBuffer frame(npdu.size() + 4);
    if (auto encoded = encode_bvll(frame, function, npdu); !encoded) co_return fail(std::move(encoded.error()));
    const auto ec = co_await (*socket)->send(frame.span(), to);
    if (ec) co_return fail(os_error(ec));
    co_return Result<void>{};
}

// Six zero octets until a start() has bound the port.
SmallOctets BipTransport::local_mac() const { return state_->local_mac.mac(); }

// The port has to match too, so the broadcast address with another port is not taken for a
// broadcast MAC. Nor is the limited broadcast, unless it is the configured address.
bool BipTransport::is_broadcast_mac(Octets mac) const {
    return mac.size() == 6 && std::ranges::equal(mac, Endpoint4{state_->broadcast_address, state_->port}.mac());
}

// Discards the handles without waiting, so the tasks may still be ending, and holding the sockets,
// when this returns. Use stop() where that matters.
void BipTransport::abort() { (void)state_->abort_background_tasks(); }

// An original broadcast must have gone to a broadcast address, a Forwarded-NPDU may come either
// way, and everything else must be a unicast to us. So a Read-BDT sent to the broadcast address is
// refused, while a Forwarded-NPDU sent there passes. A destination that is unknown or not IPv4
// fails for every function.
bool original_destination_matches(BvlcFunction function, const std::optional<ip::address>& destination,
                                  ip::address_v4 local_address, ip::address_v4 broadcast_address,
                                  std::span<const ip::address_v4> ingress, bool wildcard) {
    if (!destination || !destination->is_v4()) return false;
    const ip::address_v4 d = destination->to_v4();
    const bool broadcast_fit = d == broadcast_address || d == ip::address_v4::broadcast();
    // Under a wildcard bind the address must be in `ingress`, a list taken at start(): an address
    // the host gains later is refused until the next start. Broadcast and multicast addresses are
    // ruled out even if the list contains them.
    const auto unicast_fit = [&] {
        if (!wildcard) return d == local_address;
        return d != broadcast_address && d != ip::address_v4::broadcast() && !d.is_multicast() &&
               std::ranges::find(ingress, d) != ingress.end();
    };
    if (function == BvlcFunction::ORIGINAL_BROADCAST_NPDU) return broadcast_fit;
    if (function == BvlcFunction::FORWARDED_NPDU) return broadcast_fit || unicast_fit();
    return unicast_fit();
}

std::optional<ip::address_v4> resolve_local_ip() {
    // Connecting a UDP socket only picks the outgoing interface; nothing is sent.
    boost::system::error_code ec;
    Socket probe(runtime::executor());
    probe.open(ip::udp::v4(), ec);
    if (!ec) probe.bind(ip::udp::endpoint(ip::address_v4::any(), 0), ec);
    // Connecting makes the system pick a route and with it a source address, which
    // local_endpoint() then reports. Without a route this fails and the caller gets nullopt. On a
    // host with several interfaces the result is just the one facing this destination.
    if (!ec) probe.connect(ip::udp::endpoint(ip::make_address_v4("198.41.0.4"), 80), ec);
    if (ec) return std::nullopt;
    const auto local = probe.local_endpoint(ec);
    if (ec || !local.address().is_v4()) return std::nullopt;
    return local.address().to_v4();
}

// The port is put together from the fifth and sixth octets, high byte first: BA C0 gives 186 * 256
// + 192 = 47808. A shorter MAC is refused before any octet is read.
Result<std::string> BipTransport::mac_text(std::span<const std::uint8_t> mac) const {
    if (mac.size() < bip_mac_size) {
        return fail(Error::encoding(fmt::format("unexpected BIP MAC length: {}", mac.size())));
    }
    return fmt::format("{}.{}.{}.{}:{}", mac[0], mac[1], mac[2], mac[3], (mac[4] << 8) | mac[5]);
}

// A text without a colon gives nullopt, meaning that it is not in this form at all. Once there is
// a colon, a bad address or port is an error.
PeerAddress bip_peer_address(std::string_view text) {
    // Splits at the last colon. In a text with several, the others stay in the host part, which
    // then fails to parse as IPv4.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    // Dotted decimal, as the system reads it: four numbers 0 to 255, none
    // with a leading zero. A NUL would end the text early for it.
    const std::string host(text.substr(0, colon));
    boost::system::error_code error;
    const auto address = ip::make_address_v4(host.c_str(), error);
    if (error || host.find('\0') != std::string::npos) {
        return peer_text::refused("invalid IP address: invalid IPv4 address syntax");
    }
    const auto port = peer_text::udp_port(text.substr(colon + 1));
    if (!port) return fail(port.error());
    return peer_text::ip_mac(address.to_bytes(), *port);
}

Result<std::unique_ptr<BipTransport>> open_bip_transport(const BipOptions& options) {
    boost::system::error_code error;
    const auto interface = ip::make_address_v4(options.interface, error);
    if (error) return fail(Error::encoding("invalid interface: invalid IPv4 address syntax"));
    const auto broadcast = ip::make_address_v4(options.broadcast_address, error);
    if (error) return fail(Error::encoding("invalid broadcast: invalid IPv4 address syntax"));
    auto port = std::make_unique<BipTransport>(interface, options.port, broadcast);
    port->set_succession(options.succession);
    return port;
}

}  // namespace bacnet
