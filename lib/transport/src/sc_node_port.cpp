// The node's port operations: sends and the broadcast rule over its
// Encapsulated-NPDU send path, and the two ways of ending without a wait or
// without a goodbye.
#include "bacnet/transport/sc_node.hpp"

#include <algorithm>

namespace bacnet {

using boost::asio::awaitable;
using Octets = std::span<const std::uint8_t>;

awaitable<Result<void>> ScTransport::send_unicast(Octets npdu, Octets mac) {
    co_return co_await send_unicast_inner(npdu, mac, {});
}

awaitable<Result<void>> ScTransport::send_broadcast(Octets npdu) {
    co_return co_await send_unicast_inner(npdu, sc_broadcast_vmac, {});
}

awaitable<Result<void>> ScTransport::send_unicast_with_data_attributes(Octets npdu, Octets mac,
                                                                       std::span<const DataAttribute> attributes) {
    co_return co_await send_unicast_inner(npdu, mac, attributes);
}

awaitable<Result<void>> ScTransport::send_broadcast_with_data_attributes(Octets npdu,
                                                                         std::span<const DataAttribute> attributes) {
    co_return co_await send_unicast_inner(npdu, sc_broadcast_vmac, attributes);
}

bool ScTransport::is_broadcast_mac(Octets mac) const { return std::ranges::equal(mac, Octets(sc_broadcast_vmac)); }

awaitable<Result<void>> ScTransport::stop_silently() {
    auto [loop, restore] = abort_background_task_and_drop_sockets();
    if (loop) co_await loop->join();
    if (restore) co_await restore->join();
    co_return Result<void>{};
}

// The node has already requested their abort; nothing waits for them.
void ScTransport::abort() { (void)abort_background_task_and_drop_sockets(); }

}  // namespace bacnet
