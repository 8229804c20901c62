// Change-of-value subscriptions.
#include "bacnet/client/services.hpp"

#include "services_support.hpp"

#include <utility>

namespace bacnet {

using boost::asio::awaitable;
using namespace services_detail;

// Asks a device to report changes of an object's value, ends such a subscription, or subscribes to
// several properties at once. The first two build the same request type and share
// send_subscribe_cov_request; the last goes through the general confirmed helper. Each reports
// only success or an error, as the acknowledgement's octets are dropped.
awaitable<Result<void>> subscribe_cov(BACnetClient& client, ServiceOctets mac,
                                      std::uint32_t subscriber_process_identifier, ObjectIdentifier monitored_object,
                                      bool issue_confirmed, std::optional<std::uint32_t> lifetime) {
    const SubscribeCOVRequest request{subscriber_process_identifier, monitored_object, issue_confirmed, lifetime};
    const ConfirmedTarget target = ConfirmedTarget::local(mac);
    co_return co_await send_subscribe_cov_request(client, target, request);
}

// Leaving out both the confirmation flag and the lifetime is what makes a SubscribeCOV request a
// cancellation. The process identifier and object must be those of the subscription to end.
awaitable<Result<void>> unsubscribe_cov(BACnetClient& client, ServiceOctets mac,
                                        std::uint32_t subscriber_process_identifier,
                                        ObjectIdentifier monitored_object) {
    const SubscribeCOVRequest request{subscriber_process_identifier, monitored_object, std::nullopt, std::nullopt};
    const ConfirmedTarget target = ConfirmedTarget::local(mac);
    co_return co_await send_subscribe_cov_request(client, target, request);
}

// An encoding failure returns before anything is sent. The buffer stays in this coroutine's frame,
// so the span passed on remains valid until the request has finished.
awaitable<Result<void>> send_subscribe_cov_request(BACnetClient& client, const ConfirmedTarget& target,
                                                   const SubscribeCOVRequest& request) {
    Result<ByteBuffer> data = encode_request(request);
    if (!data) co_return fail(std::move(data.error()));
    co_return discarded(
        co_await client.confirmed_request_inner(target, ConfirmedServiceChoice::SUBSCRIBE_COV, data->span()));
}

awaitable<Result<void>> subscribe_cov_property_multiple(BACnetClient& client, ServiceOctets mac,
                                                        const SubscribeCOVPropertyMultipleRequest& request) {
    co_return discarded(
        co_await confirmed(client, mac, ConfirmedServiceChoice::SUBSCRIBE_COV_PROPERTY_MULTIPLE, request));
}

}  // namespace bacnet
