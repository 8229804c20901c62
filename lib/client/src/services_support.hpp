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
namespace confirmed_choice {
inline constexpr std::uint8_t acknowledge_alarm = 0;
inline constexpr std::uint8_t get_alarm_summary = 3;
inline constexpr std::uint8_t get_enrollment_summary = 4;
inline constexpr std::uint8_t subscribe_cov = 5;
inline constexpr std::uint8_t atomic_read_file = 6;
inline constexpr std::uint8_t atomic_write_file = 7;
inline constexpr std::uint8_t add_list_element = 8;
inline constexpr std::uint8_t remove_list_element = 9;
inline constexpr std::uint8_t create_object = 10;
inline constexpr std::uint8_t delete_object = 11;
inline constexpr std::uint8_t read_property = 12;
inline constexpr std::uint8_t read_property_multiple = 14;
inline constexpr std::uint8_t write_property = 15;
inline constexpr std::uint8_t write_property_multiple = 16;
inline constexpr std::uint8_t device_communication_control = 17;
inline constexpr std::uint8_t private_transfer = 18;
inline constexpr std::uint8_t text_message = 19;
inline constexpr std::uint8_t reinitialize_device = 20;
inline constexpr std::uint8_t vt_open = 21;
inline constexpr std::uint8_t vt_close = 22;
inline constexpr std::uint8_t vt_data = 23;
inline constexpr std::uint8_t read_range = 26;
inline constexpr std::uint8_t life_safety_operation = 27;
inline constexpr std::uint8_t get_event_information = 29;
inline constexpr std::uint8_t subscribe_cov_property_multiple = 30;
}  // namespace confirmed_choice

namespace unconfirmed_choice {
inline constexpr std::uint8_t private_transfer = 4;
inline constexpr std::uint8_t text_message = 5;
inline constexpr std::uint8_t time_synchronization = 6;
inline constexpr std::uint8_t who_has = 7;
inline constexpr std::uint8_t who_is = 8;
inline constexpr std::uint8_t utc_time_synchronization = 9;
inline constexpr std::uint8_t write_group = 10;
inline constexpr std::uint8_t who_am_i = 13;
}  // namespace unconfirmed_choice

/// The service data of `request`, from whichever encoder its record has:
/// `try_encode` or `encode`, failing or not.
template <class Request>
Result<ByteBuffer> encode_request(const Request& request) {
    ByteBuffer buffer;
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
                                                std::uint8_t service_choice, const Request& request) {
    Result<ByteBuffer> data = encode_request(request);
    if (!data) co_return fail(std::move(data.error()));
    co_return co_await client.confirmed_request(mac, service_choice, data->span());
}

/// Encodes `request` and sends it with `unconfirmed_request`.
template <class Request>
boost::asio::awaitable<Result<void>> unconfirmed(BACnetClient& client, std::span<const std::uint8_t> mac,
                                                 std::uint8_t service_choice, const Request& request) {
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
