// What every service operation does the same way: encode the request, send
// it, and decode, return or discard the acknowledgement.
#pragma once

#include "bacnet/client/client.hpp"
#include "bacnet/types/bytes.hpp"
#include "bacnet/types/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <concepts>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>

namespace bacnet::services_detail {

// Service choices of the requests the client sends.
/// The service data of `request`, from whichever encoder its record has:
/// `try_encode` or `encode`, failing or not.
template <class Request>
Result<ByteBuffer> encode_request(const Request& request) {
    // Room for the small requests at once (a ReadProperty takes 7 to 17
    // octets), rather than growing by doubling from one.
    ByteBuffer buffer(32);
    if constexpr (requires { Request::try_encode(request, buffer); }) {
        if (auto encoded = Request::try_encode(request, buffer); !encoded) return fail(std::move(encoded.error()));
    } else if constexpr (std::is_void_v<decltype(Request::encode(request, buffer))>) {
        Request::encode(request, buffer);
    } else {
        if (auto encoded = Request::encode(request, buffer); !encoded) return fail(std::move(encoded.error()));
    }
    return buffer;
}

/// Encodes `request` and sends it with `confirmed_request`: the ACK's service
/// data, or the first error. Nothing is sent when the encoder refuses.
template <class Request>
boost::asio::awaitable<Result<Bytes>> confirmed(BACnetClient& client, std::span<const std::uint8_t> mac,
                                                ConfirmedServiceChoice service_choice, const Request& request) {
    Result<ByteBuffer> data = encode_request(request);
    if (!data) co_return fail(std::move(data.error()));
    co_return co_await client.confirmed_request(mac, service_choice, data->span());
}

/// Encodes `request` and sends it with `unconfirmed_request`.
template <class Request>
boost::asio::awaitable<Result<void>> unconfirmed(BACnetClient& client, std::span<const std::uint8_t> mac,
                                                 UnconfirmedServiceChoice service_choice, const Request& request) {
    Result<ByteBuffer> data = encode_request(request);
    if (!data) co_return fail(std::move(data.error()));
    co_return co_await client.unconfirmed_request(mac, service_choice, data->span());
}

/// The acknowledgement decoded from the reply.
template <class Ack>
Result<Ack> decoded(Result<Bytes> reply) {
    if (!reply) return fail(std::move(reply.error()));
    return Ack::decode(reply->span());
}

/// Success for any acknowledgement; its service data is released unread.
inline Result<void> discarded(Result<Bytes> reply) {
    if (!reply) return fail(std::move(reply.error()));
    return {};
}

}  // namespace bacnet::services_detail
