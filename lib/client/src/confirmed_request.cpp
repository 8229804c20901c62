// The road of every confirmed request: the caller's half (the routed path's
// gate, the post to the receive task, the wait and the result) and the
// sizing the receive task does against the path and the device table, with
// the decision to segment. Also the two unconfirmed sends.
#include "confirmed_request.hpp"

#include "bacnet/client/client.hpp"
#include "bacnet/encoding/segmentation.hpp"
#include "bacnet/log.hpp"
#include "client_core.hpp"
#include "bacnet/runtime/driven_context.hpp"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace bacnet {
namespace {

using boost::asio::awaitable;

// Limits below this are refused before any segment size is computed, so taking
// segmented_header_len off a limit leaves at least 44 octets and cannot wrap.
constexpr std::uint16_t minimum_message_size = 50;
// PDU type and flags, maximum segments and APDU, invoke identifier, service.
constexpr std::size_t unsegmented_header_len = 4;
// The segmented header adds the sequence number and the proposed window.
constexpr std::size_t segmented_header_len = 6;
// DNET, DLEN and hop count of a routed NPDU, besides the DADR itself.
constexpr std::size_t routed_npci_overhead = 4;

// The datalink's limit on the way to `target`.
std::uint16_t datalink_limit_for(const ConfirmedTarget& target, std::uint16_t datalink_limit) {
    const auto* routed = target.as_routed();
    if (routed == nullptr) return datalink_limit;
    // A limit of 0 is not an error yet: check_transmittable_length turns it into one, since it
    // lies below minimum_message_size.
    if (routed->dadr.size() > std::numeric_limits<std::uint16_t>::max()) return 0;
    const std::size_t overhead = routed->dadr.size() + routed_npci_overhead;
    // A 6-octet DADR costs 10 octets, so a datalink limit of 480 becomes 470. An overhead equal to
    // the limit already leaves nothing.
    return overhead >= datalink_limit ? std::uint16_t{0} : static_cast<std::uint16_t>(datalink_limit - overhead);
}

// What the device table knows of the destination.
struct PeerLimit {
    // The defaults describe a destination the table does not know, for which the client's own
    // configured maximum is the bound.
    LengthBoundedBy::Kind kind = LengthBoundedBy::Kind::ClientConfigured;
    std::uint16_t limit = 0;
    // Empty means no known bound, and size_request then skips its segment count check.
    std::optional<std::uint32_t> max_segments_accepted;
    std::optional<PeerSegmentation> segmentation;
};

// Looks the destination up by network and DADR when routed, by MAC when local. The segmentation
// support is a separate lookup made before the device is tested, so it is kept even when no device
// entry is found.
PeerLimit peer_limit_for(const DeviceTable& table, const ConfirmedTarget& target, std::uint16_t configured_max_apdu) {
    std::optional<DiscoveredDevice> device;
    PeerLimit peer;
    if (const auto* routed = target.as_routed()) {
        device = table.get_by_network_address(routed->dnet, routed->dadr);
        peer.segmentation = table.routed_peer_segmentation(routed->dnet, routed->dadr);
    } else {
        const auto mac = std::get<ConfirmedTarget::Local>(target.destination).mac;
        device = table.get_by_mac(mac);
        peer.segmentation = table.local_peer_segmentation(mac);
    }
    if (!device) {
        peer.limit = configured_max_apdu;
        return peer;
    }
    peer.kind = LengthBoundedBy::Kind::PeerAdvertised;
    // Saturates instead of truncating: a plain cast would turn an advertised 65536 into 0, and the
    // peer would be refused as too small.
    peer.limit = static_cast<std::uint16_t>(
        std::min<std::uint32_t>(device->max_apdu_length, std::numeric_limits<std::uint16_t>::max()));
    peer.max_segments_accepted = device->max_segments_accepted;
    return peer;
}

// A peer that announced it cannot receive segmented requests.
std::optional<Error> refuses_segmented_requests(const std::optional<PeerSegmentation>& segmentation) {
    // Silence is not a refusal: with nothing known, or no advertised value, the request may still
    // go out in segments. Only an explicit TRANSMIT or NONE stops it.
    if (!segmentation) return std::nullopt;
    const auto advertised = segmentation->advertised_value();
    if (!advertised || (*advertised != Segmentation::TRANSMIT && *advertised != Segmentation::NONE)) {
        return std::nullopt;
    }
    return Error::segmentation(fmt::format(
        "request requires segmentation but the peer advertised {:?} and cannot receive segmented requests",
        *advertised));
}

Result<Bytes> encode_unconfirmed(UnconfirmedServiceChoice service_choice, std::span<const std::uint8_t> service_data) {
    // Room for the service data plus the two header octets of an unconfirmed request, PDU type and
    // service choice.
    ByteBuffer buffer(service_data.size() + 2);
    const Apdu apdu{UnconfirmedRequest{service_choice, Bytes::copy_from(service_data)}};
    if (auto encoded = encode_apdu(buffer, apdu); !encoded) {
        return fail(encoded.error());
    }
    return std::move(buffer).freeze();
}

}  // namespace

std::string LengthBoundedBy::text() const {
    switch (kind) {
    case Kind::PeerAdvertised: return fmt::format("the peer's advertised Max APDU Length Accepted of {}", limit);
    case Kind::ClientConfigured: return fmt::format("this client's configured maximum of {}", limit);
    case Kind::Transport: return fmt::format("the transport's limit of {}", limit);
    }
    return {};
}

Result<std::uint16_t> check_transmittable_length(LengthBoundedBy::Kind kind, std::uint16_t limit,
                                                 std::uint16_t datalink_limit) {
    LengthBoundedBy bound{kind, limit};
    // The datalink takes over as the bound only when strictly smaller, so on a tie the error still
    // names the peer or the configuration. A peer limit of 1024 over a datalink limit of 470
    // becomes Transport with 470.
    if (datalink_limit < limit) bound = LengthBoundedBy{LengthBoundedBy::Kind::Transport, datalink_limit};
    if (bound.limit >= minimum_message_size) return bound.limit;
    return fail(Error::encoding(
        fmt::format("maximum transmittable length {} is below the {}-octet MinimumMessageSize every BACnet device "
                    "accepts (Clause 5.2.1.2); the binding limit is {}",
                    bound.limit, minimum_message_size, bound)));
}

Error response_channel_closed() { return Error::encoding("TSM response channel closed"); }

// There are two layers of failure: an outcome without a response carries its own error, while a
// response may itself be an error, reject or abort of the peer, each mapped to its own kind of
// error. The outcome is taken by value so that the service-ACK octets can be moved out of it.
Result<Bytes> confirmed_result(RequestOutcome outcome) {
    if (!outcome) return fail(std::move(outcome.error()));
    return std::visit(
        [](auto& o) -> Result<Bytes> {
            using O = std::remove_cvref_t<decltype(o)>;
            if constexpr (std::is_same_v<O, ConfirmedResponse::SimpleAck>) {
                return Bytes{};
            } else if constexpr (std::is_same_v<O, ConfirmedResponse::ComplexAck>) {
                return std::move(o.service_ack);
            } else if constexpr (std::is_same_v<O, ConfirmedResponse::Error>) {
                return fail(Error::protocol(o.error_class, o.error_code));
            } else if constexpr (std::is_same_v<O, ConfirmedResponse::Reject>) {
                return fail(Error::reject(o.reason));
            } else {
                return fail(Error::abort(o.reason));
            }
        },
        outcome->value);
}

Result<RequestSpec> size_request(const ClientConfig& config, std::uint16_t datalink_max_apdu,
                                 const DeviceTable& devices, const RequestTicket& ticket) {
    const ConfirmedTarget target = ticket.target();
    const std::span<const std::uint8_t> service_data = ticket.service_data.span();
    const std::size_t unsegmented_len = unsegmented_header_len + service_data.size();
    const std::uint16_t datalink_limit = datalink_limit_for(target, datalink_max_apdu);
    const PeerLimit peer_limit = peer_limit_for(devices, target, config.max_apdu_length);
    auto transmittable = check_transmittable_length(peer_limit.kind, peer_limit.limit, datalink_limit);
    if (!transmittable) return fail(std::move(transmittable.error()));
    // path_max_apdu is filled in together with dnet, in the routed branch of
    // confirmed_request_inner; a ticket with the first but not the second would make this
    // dereference invalid.
    if (ticket.path_max_apdu && *ticket.path_max_apdu < minimum_message_size) {
        return fail(Error::RoutedPathTooLong{*ticket.dnet});
    }
    // The smallest of the peer or configured limit, the datalink limit and the path limit. Without
    // a path limit, value_or makes the comparison neutral.
    const std::uint16_t limit = std::min(*transmittable, ticket.path_max_apdu.value_or(*transmittable));

    RequestSpec spec{
        .peer = target.transaction_peer().canonical,
        .router = ticket.router_mac,
        .service_choice = ticket.service_choice,
        .max_apdu_accepted = 0,
        .max_segments_accepted = config.max_segments,
        .segments = {},
    };
    // With a limit of 480, 476 octets of service data make an APDU of exactly 480 and go out
    // whole; 477 octets make 481 and are split into pieces of at most 474, which takes two
    // segments. The peer's refusal is tested first, so no payload is cut for a device that cannot
    // reassemble it.
    if (unsegmented_len > limit) {
        if (auto refused = refuses_segmented_requests(peer_limit.segmentation)) return fail(std::move(*refused));
        // datalink_limit already has the routing overhead taken off, so it goes straight to the
        // cap. It is the whole datalink limit that the unsegmented path below passes on.
        auto advertised = cap_max_apdu_to_transport(config.max_apdu_length, datalink_limit);
        if (!advertised) return fail(std::move(advertised.error()));
        const std::size_t segment_size = limit - segmented_header_len;
        auto segments = split_payload(service_data, segment_size);
        if (!segments) return fail(std::move(segments.error()));
        if (peer_limit.max_segments_accepted && segments->size() > *peer_limit.max_segments_accepted) {
            return fail(Error::segmentation(fmt::format("request requires {} segments but remote accepts at most {}",
                                                        segments->size(), *peer_limit.max_segments_accepted)));
        }
        BACNET_LOG(debug, "bacnet_client::segmented_request", "Starting segmented confirmed request",
                   ("total_segments", segments->size()), ("max_seg_size", segment_size),
                   ("service_data_len", service_data.size()));
        spec.max_apdu_accepted = *advertised;
        spec.segments = std::move(*segments);
        return spec;
    }
    // Takes the full datalink_max_apdu because this function subtracts the routing overhead
    // itself; passing datalink_limit would subtract it twice and could advertise a smaller bucket
    // than needed.
    auto advertised = advertised_max_apdu_length_for_target(config.max_apdu_length, datalink_max_apdu, target);
    if (!advertised) return fail(std::move(advertised.error()));
    spec.max_apdu_accepted = *advertised;
    // Exactly one entry, even for empty service data. The segmented branch yields at least two,
    // since data longer than limit - 4 octets cannot fit in one piece of limit - 6.
    spec.segments.push_back(ticket.service_data);
    return spec;
}

awaitable<Result<Bytes>> BACnetClient::confirmed_request(Octets mac, ConfirmedServiceChoice service_choice,
                                                         Octets service_data) {
    // The inner coroutine takes the target by reference; it stays valid because this frame is
    // suspended, with the target in it, until the inner one ends.
    const ConfirmedTarget target = ConfirmedTarget::local(mac);
    co_return co_await confirmed_request_inner(target, service_choice, service_data);
}

awaitable<Result<Bytes>> BACnetClient::confirmed_request_routed(Octets router_mac, std::uint16_t dnet, Octets dadr,
                                                                ConfirmedServiceChoice service_choice,
                                                                Octets service_data) {
    const ConfirmedTarget target = ConfirmedTarget::routed(dnet, router_mac, dadr);
    co_return co_await confirmed_request_inner(target, service_choice, service_data);
}

namespace {

// Held by a posted request while it waits: dropped armed (the caller was
// cancelled), it tells the receive task to end the transaction. It holds the
// ticket weakly, so that the end of the task closes the waiter's channel.
class CancelOnDrop {
public:
    CancelOnDrop(const runtime::Sender<ClientCommand>& commands, const std::shared_ptr<RequestTicket>& ticket)
        : commands_(commands), ticket_(ticket) {}
    // A copy would post a second Cancel for the same ticket.
    CancelOnDrop(const CancelOnDrop&) = delete;
    CancelOnDrop& operator=(const CancelOnDrop&) = delete;
    ~CancelOnDrop() {
        // Nothing is posted once the guard is disarmed or the ticket is gone, as lock then returns
        // null. A destructor cannot await, so the command is tried once and the result dropped.
        if (auto ticket = ticket_.lock()) (void)commands_.try_send(ClientCommand{ClientCommand::Cancel{std::move(ticket)}});
    }
    void disarm() noexcept { ticket_.reset(); }

private:
    // A reference to the client's own sender, so the client must outlive each request that still
    // holds a guard.
    const runtime::Sender<ClientCommand>& commands_;
    std::weak_ptr<RequestTicket> ticket_;
};

}  // namespace

// Takes a lease on the path if the target is routed, fills a ticket, and starts it directly or
// posts it to the receive task. It then waits for the outcome, records on the lease what that says
// about the path, and converts it to the caller's result. Errors before the ticket is handed over
// return directly, with no transaction to undo.
awaitable<Result<Bytes>> BACnetClient::confirmed_request_inner(const ConfirmedTarget& target,
                                                               ConfirmedServiceChoice service_choice,
                                                               Octets service_data) {
    auto ticket = std::make_shared<RequestTicket>();
    // The path's lease is kept from here to the end of the request; it
    // holds the path only when the request could draw a reject for length.
    std::optional<RoutedPathLease> lease;
    if (const auto* routed = target.as_routed()) {
        auto acquired = co_await handles_.routed_path_limits->acquire_for(
            routed->router_mac, routed->dnet, routed->dadr.size(), local_mac_.size(),
            unsegmented_header_len + service_data.size());
        if (!acquired) co_return fail(std::move(acquired.error()));
        lease.emplace(std::move(*acquired));
        auto max_apdu = lease->max_apdu(routed->dadr.size(), local_mac_.size());
        if (!max_apdu) co_return fail(std::move(max_apdu.error()));
        auto npci_len = lease->forwarded_npci_len(routed->dadr.size(), local_mac_.size());
        if (!npci_len) co_return fail(std::move(npci_len.error()));
        // Setting dnet is what makes RequestTicket::target() rebuild a routed target, with mac
        // holding the DADR. The local branch leaves it empty, and mac is then the peer's own MAC.
        ticket->dnet = routed->dnet;
        ticket->mac.assign(routed->dadr.begin(), routed->dadr.end());
        ticket->router_mac.assign(routed->router_mac.begin(), routed->router_mac.end());
        ticket->path_max_apdu = *max_apdu;
        ticket->forwarded_npci_len = *npci_len;
        if (lease->holds_path()) ticket->owner = make_owner_token();
    } else {
        const auto mac = std::get<ConfirmedTarget::Local>(target.destination).mac;
        ticket->mac.assign(mac.begin(), mac.end());
    }
    ticket->service_choice = service_choice;
    ticket->service_data = Bytes::copy_from(service_data);
    auto [done_tx, done_rx] = runtime::make_oneshot<RequestOutcome>();
    ticket->done = std::move(done_tx);

    const runtime::Executor caller = co_await boost::asio::this_coro::executor;
    // Built before the ticket is handed over because the next statement moves the pointer away,
    // and so that a cancellation during the wait below finds the guard armed.
    CancelOnDrop guard(commands_, ticket);
    // start_here moves the ticket only when it returns true, so after false it is still whole for
    // the Start command. If the queue refuses it as well, nothing was started and the guard is
    // disarmed.
    if (!start_here(ticket, caller) && !commands_.try_send(ClientCommand{ClientCommand::Start{std::move(ticket)}})) {
        guard.disarm();
        co_return fail(response_channel_closed());
    }
    // If the caller is cancelled here, the frame is destroyed with the guard still armed, which
    // posts the Cancel. An empty result means the sender went away without an answer.
    std::optional<RequestOutcome> outcome = co_await done_rx.receive();
    // The wait is over, so there is nothing left to cancel; a guard still armed would post a
    // needless Cancel if the ticket were still alive.
    guard.disarm();
    if (!outcome) co_return fail(response_channel_closed());
    // An answer of the peer, or the router's refusal of the path (a
    // Reject-Message-To-Network that ended the request): the path's terminal
    // answer either way.
    if (lease && (*outcome || outcome->error().kind() == ErrorKind::RoutedPathTooLong)) {
        lease->mark_terminal_observed();
    }
    // Any response counts as carried, even a reject or abort from the peer, since the test asks
    // only whether a response came back. A RoutedPathTooLong error is terminal but not carried,
    // and other errors mark neither. Both marks must precede the move of the outcome below.
    if (lease && *outcome) lease->mark_carried();
    co_return confirmed_result(std::move(*outcome));
}

// True means the ticket was handed over, not that the request succeeded: a failure to start
// reaches the caller through the ticket's one-shot channel like any other outcome. False leaves
// the ticket untouched.
bool BACnetClient::start_here(std::shared_ptr<RequestTicket>& ticket, const runtime::Executor& caller) {
    // The core has no lock, so it may be entered directly only from the single-threaded context it
    // runs on. Without a home context each request goes through the queue.
    if (home_ == nullptr || runtime::single_threaded_context(caller) != home_) return false;
    // The shared pointer keeps the core alive for the whole call, including the wake at the end.
    const std::shared_ptr<ClientCore> core = core_.lock();
    if (!core) return false;  // the task has ended
    ConfirmedRequester::Step rest = core->start(std::move(ticket));
    // Sends the datalink did not take at once go to the task, which can await them. The empty
    // source fields fit a request's start, where no received APDU caused the step.
    if (!rest.send.empty()) (void)commands_.try_send(ClientCommand{ClientCommand::Send{std::move(rest), {}, std::nullopt}});
    // Must follow the start, which may have set a timer earlier than the one the task is waiting
    // for.
    core->wake_for_deadline();
    return true;
}

awaitable<Result<void>> send_confirmed_target_apdu(NetworkLayer& network, const ConfirmedTarget& target,
                                                   std::span<const std::uint8_t> apdu) {
    if (const auto* routed = target.as_routed()) {
        co_return co_await network.send_apdu_routed(routed->dnet, routed->dadr, routed->router_mac, apdu, true, 0);
    }
    co_return co_await network.send_apdu(std::get<ConfirmedTarget::Local>(target.destination).mac, apdu, true, 0);
}

std::optional<Result<void>> try_send_confirmed_target_apdu(NetworkLayer& network, const ConfirmedTarget& target,
                                                           std::span<const std::uint8_t> apdu) {
    // Passes the same arguments as the awaited form above; keep the two in step, so that a send
    // goes out alike whichever road it takes.
    if (const auto* routed = target.as_routed()) {
        return network.try_send_apdu_routed(routed->dnet, routed->dadr, routed->router_mac, apdu, true, 0);
    }
    return network.try_send_apdu(std::get<ConfirmedTarget::Local>(target.destination).mac, apdu, true, 0);
}

// No ticket, lease or transaction is involved, so the result reports on the encoding and the send,
// not on any answer. The encoded APDU stays in this frame until the send completes.
awaitable<Result<void>> BACnetClient::unconfirmed_request(Octets mac, UnconfirmedServiceChoice service_choice,
                                                          Octets service_data) {
    auto apdu = encode_unconfirmed(service_choice, service_data);
    if (!apdu) co_return fail(std::move(apdu.error()));
    co_return co_await handles_.network->send_apdu(mac, *apdu, false, 0);
}

// Differs from the unicast form only in the network call: the same encoding, and likewise no reply
// expected.
awaitable<Result<void>> BACnetClient::broadcast_unconfirmed(UnconfirmedServiceChoice service_choice,
                                                            Octets service_data) {
    auto apdu = encode_unconfirmed(service_choice, service_data);
    if (!apdu) co_return fail(std::move(apdu.error()));
    co_return co_await handles_.network->broadcast_apdu(*apdu, false, 0);
}

}  // namespace bacnet
