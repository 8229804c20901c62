// Discovery (Who-Is, Who-Has, Who-Am-I) and the device table.
#include "client_core.hpp"
#include "bacnet/client/services.hpp"

#include "bacnet/encoding/apdu.hpp"
#include "services_support.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <utility>

namespace bacnet {

namespace asio = boost::asio;
using asio::awaitable;
using namespace services_detail;

// The meaning of `mac` depends on the route. Without one it is the device's own address; with one
// it is the router on the local network, and route->mac is the device's address on route->network.
// Swapping the two would send the request to the wrong station.
ConfirmedTarget ResolvedDeviceAddress::target() const {
    if (route) return ConfirmedTarget::routed(route->network, mac, route->mac);
    return ConfirmedTarget::local(mac);
}

awaitable<Result<void>> who_is(BACnetClient& client, std::optional<std::uint32_t> low_limit,
                               std::optional<std::uint32_t> high_limit) {
    ByteBuffer data;
    WhoIsRequest::encode(WhoIsRequest{low_limit, high_limit}, data);
    // The two extra octets hold the unconfirmed request header: the PDU type and the service
    // choice. With no limits the service data is empty and the buffer starts at 2. The size has to
    // be read before the next line moves `data` away.
    ByteBuffer apdu(data.size() + 2);
    const Apdu request = UnconfirmedRequest{UnconfirmedServiceChoice::WHO_IS, std::move(data).freeze()};
    if (Result<void> encoded = encode_apdu(apdu, request); !encoded) co_return encoded;
    // Unlike who_has and who_am_i, this builds the whole APDU itself, because
    // broadcast_global_apdu on the network layer takes encoded octets and not a service choice.
    co_return co_await client.network().broadcast_global_apdu(apdu.span(), false, 0);
}

awaitable<Result<void>> who_is_directed(BACnetClient& client, ServiceOctets mac,
                                        std::optional<std::uint32_t> low_limit,
                                        std::optional<std::uint32_t> high_limit) {
    const WhoIsRequest request{low_limit, high_limit};
    // Success means that the question was sent. An answer is not returned here; look for it in the
    // device table.
    co_return co_await unconfirmed(client, mac, UnconfirmedServiceChoice::WHO_IS, request);
}

awaitable<Result<void>> who_has(BACnetClient& client, std::optional<std::uint32_t> low_limit,
                                std::optional<std::uint32_t> high_limit, WhoHasObject object) {
    Result<ByteBuffer> data = encode_request(WhoHasRequest{low_limit, high_limit, std::move(object)});
    // A refused encoding ends the call before anything is broadcast.
    if (!data) co_return fail(std::move(data.error()));
    co_return co_await client.broadcast_unconfirmed(UnconfirmedServiceChoice::WHO_HAS, data->span());
}

awaitable<Result<void>> who_am_i(BACnetClient& client) {
    co_return co_await client.broadcast_unconfirmed(UnconfirmedServiceChoice::WHO_AM_I, {});
}

awaitable<Result<std::vector<DiscoveredDevice>>> discover(BACnetClient& client, std::optional<std::uint32_t> low_limit,
                                                          std::optional<std::uint32_t> high_limit,
                                                          std::chrono::milliseconds timeout) {
    // A failed send returns at once, without sitting through the timeout.
    if (Result<void> sent = co_await who_is(client, low_limit, high_limit); !sent) {
        co_return fail(std::move(sent.error()));
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
    // The wait lasts for the full timeout even if answers arrive early, since the number of
    // devices that will answer is unknown.
    co_await timer.async_wait(asio::use_awaitable);
    // This returns the whole table, not just the answers to this request: devices learned earlier,
    // added by hand or outside low_limit to high_limit are included. Call clear_devices first, or
    // filter the result, if that matters.
    co_return co_await discovered_devices(client);
}

awaitable<std::vector<DiscoveredDevice>> discovered_devices(BACnetClient& client) {
    std::vector<DiscoveredDevice> all;
    // The table is read inside the visitor and the caller gets its own vector, a snapshot that
    // later table changes do not alter. Capturing `all` by reference works because the visit is
    // awaited before the frame goes away.
    co_await client.visit_core([&all](ClientCoreView& core) { all = core.devices.all(); });
    co_return all;
}

awaitable<std::optional<DiscoveredDevice>> get_device(BACnetClient& client, std::uint32_t device_instance) {
    std::optional<DiscoveredDevice> device;
    co_await client.visit_core([&](ClientCoreView& core) { device = core.devices.get(device_instance); });
    co_return device;
}

awaitable<void> clear_devices(BACnetClient& client) {
    co_await client.visit_core([](ClientCoreView& core) { core.devices.clear(); });
}

awaitable<Result<void>> add_device(BACnetClient& client, std::uint32_t device_instance, ServiceOctets mac) {
    // The entry is built and checked before the table is visited, so a rejected address leaves the
    // table untouched.
    Result<DiscoveredDevice> device = DiscoveredDevice::added_by_hand(device_instance, mac, DeviceClock::now());
    if (!device) co_return fail(std::move(device.error()));
    bool full = false;
    co_await client.visit_core([&](ClientCoreView& core) {
        // TableFull is the one outcome reported as an error; any other counts as success. The flag
        // carries it out of the visitor, as `device` has been moved from by then.
        full = core.devices.upsert_placeholder(std::move(*device)).is<UpsertOutcome::TableFull>();
    });
    if (full) {
        co_return fail(Error::out_of_range(fmt::format("the device table is full ({} devices): device {} not added",
                                                       DeviceTable::capacity, device_instance)));
    }
    co_return Result<void>{};
}

awaitable<Result<ResolvedDeviceAddress>> resolve_device(BACnetClient& client, std::uint32_t device_instance) {
    // The lookup uses the table alone and sends no Who-Is. An instance neither discovered nor
    // added by hand fails here, so run discover or add_device first.
    std::optional<DiscoveredDevice> device = co_await get_device(client, device_instance);
    if (!device) co_return fail(Error::encoding(fmt::format("device {} not in device table", device_instance)));
    ResolvedDeviceAddress resolved{std::move(device->mac_address), std::nullopt};
    // is_routed() guards both dereferences. For a device on network 5 behind a router, `mac` holds
    // the router's address and `route` holds 5 with the device's own address there; a local device
    // keeps an empty route.
    if (device->is_routed()) resolved.route = RoutedSource{*device->source_network, std::move(*device->source_address)};
    co_return resolved;
}

}  // namespace bacnet
