// The road of every confirmed request: sizing against the path to the peer,
// the decision to segment, registration, the first send, the wait and the
// result. Also the two unconfirmed sends.
#include "bacnet/client/confirmed_request.hpp"

#include "bacnet/client/client.hpp"
#include "bacnet/encoding/segmentation.hpp"
#include "bacnet/log.hpp"
#include "segmented_request.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace bacnet {
namespace {

using boost::asio::awaitable;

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
    if (routed->dadr.size() > std::numeric_limits<std::uint16_t>::max()) return 0;
    const std::size_t overhead = routed->dadr.size() + routed_npci_overhead;
    return overhead >= datalink_limit ? std::uint16_t{0} : static_cast<std::uint16_t>(datalink_limit - overhead);
}

// What the device table knows of the destination.
struct PeerLimit {
    LengthBoundedBy::Kind kind = LengthBoundedBy::Kind::ClientConfigured;
    std::uint16_t limit = 0;
    std::optional<std::uint32_t> max_segments_accepted;
    std::optional<PeerSegmentation> segmentation;
};

awaitable<PeerLimit> peer_limit_for(const ClientHandles& handles, const ConfirmedTarget& target,
                                    std::uint16_t configured_max_apdu) {
    std::optional<DiscoveredDevice> device;
    PeerLimit peer;
    {
        auto table = co_await handles.device_table->lock();
        if (const auto* routed = target.as_routed()) {
            device = table->get_by_network_address(routed->dnet, routed->dadr);
            peer.segmentation = table->routed_peer_segmentation(routed->dnet, routed->dadr);
        } else {
            const auto mac = std::get<ConfirmedTarget::Local>(target.destination).mac;
            device = table->get_by_mac(mac);
            peer.segmentation = table->local_peer_segmentation(mac);
        }
    }
    if (!device) {
        peer.limit = configured_max_apdu;
        co_return peer;
    }
    peer.kind = LengthBoundedBy::Kind::PeerAdvertised;
    peer.limit = static_cast<std::uint16_t>(
        std::min<std::uint32_t>(device->max_apdu_length, std::numeric_limits<std::uint16_t>::max()));
    peer.max_segments_accepted = device->max_segments_accepted;
    co_return peer;
}

// A peer that announced it cannot receive segmented requests.
std::optional<Error> refuses_segmented_requests(const std::optional<PeerSegmentation>& segmentation) {
    if (!segmentation) return std::nullopt;
    const auto advertised = segmentation->advertised_value();
    if (!advertised || (*advertised != Segmentation::TRANSMIT && *advertised != Segmentation::NONE)) {
        return std::nullopt;
    }
    return Error::segmentation(fmt::format(
        "request requires segmentation but the peer advertised {:?} and cannot receive segmented requests",
        *advertised));
}

Result<Bytes> encode_unconfirmed(std::uint8_t service_choice, std::span<const std::uint8_t> service_data) {
    ByteBuffer buffer(service_data.size() + 2);
    if (auto encoded = encode_apdu(buffer, Apdu{UnconfirmedRequest{service_choice, Bytes::copy_from(service_data)}});
        !encoded) {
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
    if (datalink_limit < limit) bound = LengthBoundedBy{LengthBoundedBy::Kind::Transport, datalink_limit};
    if (bound.limit >= minimum_message_size) return bound.limit;
    return fail(Error::encoding(
        fmt::format("maximum transmittable length {} is below the {}-octet MinimumMessageSize every BACnet device "
                    "accepts (Clause 5.2.1.2); the binding limit is {}",
                    bound.limit, minimum_message_size, bound)));
}

Error response_channel_closed() { return Error::encoding("TSM response channel closed"); }

awaitable<Result<TransactionRegistration>> register_transaction(const ClientHandles& handles,
                                                               const TransactionPeer& peer,
                                                               std::uint8_t service_choice, bool segmented_request) {
    auto tsm = co_await handles.tsm->lock();
    auto registered = tsm->register_coordinated_transaction_with_progress(peer.peer_key, peer.canonical,
                                                                          service_choice, segmented_request);
    if (!registered) co_return fail(registered.error().to_error());
    co_return std::move(*registered);
}

Result<Bytes> confirmed_result(Result<TsmResponse> outcome) {
    if (!outcome) return fail(std::move(outcome.error()));
    return std::visit(
        [](auto& o) -> Result<Bytes> {
            using O = std::remove_cvref_t<decltype(o)>;
            if constexpr (std::is_same_v<O, TsmResponse::SimpleAck>) {
                return Bytes{};
            } else if constexpr (std::is_same_v<O, TsmResponse::ComplexAck>) {
                return std::move(o.service_ack);
            } else if constexpr (std::is_same_v<O, TsmResponse::Error>) {
                return fail(Error::protocol(o.error_class, o.error_code));
            } else if constexpr (std::is_same_v<O, TsmResponse::Reject>) {
                return fail(Error::reject(o.reason));
            } else if constexpr (std::is_same_v<O, TsmResponse::Abort>) {
                return fail(Error::abort(o.reason));
            } else {
                return fail(Error::RoutedPathTooLong{o.network});
            }
        },
        outcome->outcome);
}

awaitable<Result<Bytes>> BACnetClient::confirmed_request(Octets mac, std::uint8_t service_choice,
                                                         Octets service_data) {
    const ConfirmedTarget target = ConfirmedTarget::local(mac);
    co_return co_await confirmed_request_inner(target, service_choice, service_data);
}

awaitable<Result<Bytes>> BACnetClient::confirmed_request_routed(Octets router_mac, std::uint16_t dnet, Octets dadr,
                                                                std::uint8_t service_choice, Octets service_data) {
    const ConfirmedTarget target = ConfirmedTarget::routed(dnet, router_mac, dadr);
    co_return co_await confirmed_request_inner(target, service_choice, service_data);
}

awaitable<Result<Bytes>> BACnetClient::confirmed_request_inner(const ConfirmedTarget& target,
                                                               std::uint8_t service_choice, Octets service_data) {
    // The path's gate is held from here to the end of the request.
    std::optional<RoutedPathLease> lease;
    std::optional<std::uint16_t> path_max_apdu;
    std::optional<std::uint16_t> forwarded_npci_len;
    const auto* routed = target.as_routed();
    if (routed != nullptr) {
        auto acquired = co_await handles_.routed_path_limits->acquire(routed->router_mac, routed->dnet);
        if (!acquired) co_return fail(std::move(acquired.error()));
        lease.emplace(std::move(*acquired));
        auto max_apdu = lease->max_apdu(routed->dadr.size(), local_mac_.size());
        if (!max_apdu) co_return fail(std::move(max_apdu.error()));
        auto npci_len = lease->forwarded_npci_len(routed->dadr.size(), local_mac_.size());
        if (!npci_len) co_return fail(std::move(npci_len.error()));
        path_max_apdu = *max_apdu;
        forwarded_npci_len = *npci_len;
    }

    const TransactionPeer peer = target.transaction_peer();
    const std::size_t unsegmented_len = unsegmented_header_len + service_data.size();
    const std::uint16_t datalink_limit =
        datalink_limit_for(target, handles_.network->transport().max_apdu_length());
    const PeerLimit peer_limit = co_await peer_limit_for(handles_, target, config_.max_apdu_length);
    auto transmittable = check_transmittable_length(peer_limit.kind, peer_limit.limit, datalink_limit);
    if (!transmittable) co_return fail(std::move(transmittable.error()));
    if (path_max_apdu && *path_max_apdu < minimum_message_size) {
        co_return fail(Error::RoutedPathTooLong{routed->dnet});
    }
    const std::uint16_t limit = std::min(*transmittable, path_max_apdu.value_or(*transmittable));

    if (unsegmented_len > limit) {
        if (auto refused = refuses_segmented_requests(peer_limit.segmentation)) co_return fail(std::move(*refused));
        auto advertised = cap_max_apdu_to_transport(config_.max_apdu_length, datalink_limit);
        if (!advertised) co_return fail(std::move(advertised.error()));
        const std::size_t segment_size = limit - segmented_header_len;
        auto segments = split_payload(service_data, segment_size);
        if (!segments) co_return fail(std::move(segments.error()));
        if (peer_limit.max_segments_accepted && segments->size() > *peer_limit.max_segments_accepted) {
            co_return fail(Error::segmentation(fmt::format("request requires {} segments but remote accepts at most {}",
                                                           segments->size(), *peer_limit.max_segments_accepted)));
        }
        // Named, not a temporary of the co_await: g++ 12 destroys those twice.
        SegmentedRequestInputs inputs{
            .target = target,
            .lease = lease ? &*lease : nullptr,
            .peer = peer,
            .forwarded_npci_len = forwarded_npci_len,
            .service_choice = service_choice,
            .advertised_max_apdu = *advertised,
            .segments = std::move(*segments),
            .max_segment_size = segment_size,
            .service_data_len = service_data.size(),
        };
        co_return co_await segmented_confirmed_request(std::move(inputs));
    }

    auto advertised = advertised_max_apdu_length_for_target(target);
    if (!advertised) co_return fail(std::move(advertised.error()));

    auto registered = co_await register_transaction(handles_, peer, service_choice, false);
    if (!registered) co_return fail(std::move(registered.error()));
    TransactionRegistration& registration = *registered;
    const std::uint8_t invoke_id = registration.invoke_id;
    TransactionGuard guard(handles_.tsm, cleanup_tx_,
                           TransactionCleanup{peer.peer_key, std::nullopt, registration.owner, invoke_id, true});

    ByteBuffer buffer(service_data.size() + segmented_header_len);
    if (auto encoded = encode_apdu(buffer, Apdu{ConfirmedRequest{
                                               .segmented = false,
                                               .more_follows = false,
                                               .segmented_response_accepted = config_.segmented_responses_accepted,
                                               .max_segments = config_.max_segments,
                                               .max_apdu_length = *advertised,
                                               .invoke_id = invoke_id,
                                               .sequence_number = std::nullopt,
                                               .proposed_window_size = std::nullopt,
                                               .service_choice = service_choice,
                                               .service_request = Bytes::copy_from(service_data),
                                           }});
        !encoded) {
        co_return fail(std::move(encoded.error()));
    }
    const Bytes apdu = std::move(buffer).freeze();

    // A request that never went out ends here: cancelled at once, and the
    // receive task only tidies up after it.
    const auto abandon = [&]() -> awaitable<void> {
        guard.mark_completed();
        {
            auto tsm = co_await handles_.tsm->lock();
            tsm->cancel_transaction_for_owner(peer.peer_key, invoke_id, registration.owner);
        }
        enqueue_transaction_cleanup(peer.peer_key, invoke_id, registration.owner, false);
    };

    if (routed != nullptr) {
        handles_.routed_path_limits->install_active(target, peer.peer_key, invoke_id, registration.owner,
                                                    forwarded_npci_len.value_or(0),
                                                    handles_.network->ingress_sequence());
    }
    if (!handles_.routed_path_limits->authorize_attempt(target, peer.peer_key, invoke_id, registration.owner,
                                                        apdu.size())) {
        co_await abandon();
        co_return fail(Error::encoding("routed send lost its active path authorization"));
    }
    if (auto sent = co_await send_confirmed_target_apdu(target, apdu); !sent) {
        co_await abandon();
        co_return fail(std::move(sent.error()));
    }

    ConfirmedWait wait{
        .target = target,
        .peer_key = peer.peer_key,
        .owner = registration.owner,
        .response = std::move(registration.response_rx),
        .progress = std::move(registration.progress_rx),
        .invoke_id = invoke_id,
        .retry_apdu = apdu,
    };
    auto outcome = co_await wait_for_confirmed_response(std::move(wait));
    if (outcome && lease) lease->mark_terminal_observed();
    guard.mark_completed();
    co_return confirmed_result(std::move(outcome));
}

awaitable<Result<void>> BACnetClient::send_confirmed_target_apdu(const ConfirmedTarget& target, Octets apdu) {
    if (const auto* routed = target.as_routed()) {
        co_return co_await handles_.network->send_apdu_routed(routed->dnet, routed->dadr, routed->router_mac, apdu,
                                                              true, 0);
    }
    co_return co_await handles_.network->send_apdu(std::get<ConfirmedTarget::Local>(target.destination).mac, apdu,
                                                   true, 0);
}

awaitable<Result<void>> BACnetClient::unconfirmed_request(Octets mac, std::uint8_t service_choice,
                                                          Octets service_data) {
    auto apdu = encode_unconfirmed(service_choice, service_data);
    if (!apdu) co_return fail(std::move(apdu.error()));
    co_return co_await handles_.network->send_apdu(mac, *apdu, false, 0);
}

awaitable<Result<void>> BACnetClient::broadcast_unconfirmed(std::uint8_t service_choice, Octets service_data) {
    auto apdu = encode_unconfirmed(service_choice, service_data);
    if (!apdu) co_return fail(std::move(apdu.error()));
    co_return co_await handles_.network->broadcast_apdu(*apdu, false, 0);
}

}  // namespace bacnet
