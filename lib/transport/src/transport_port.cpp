#include "bacnet/transport/transport_port.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace bacnet {

boost::asio::awaitable<Result<void>> TransportPort::stop_silently() { co_return co_await stop(); }

std::optional<Result<void>> TransportPort::try_send_unicast(std::span<const std::uint8_t>, std::span<const std::uint8_t>,
                                                            std::span<const std::uint8_t>) {
    return std::nullopt;
}

boost::asio::awaitable<Result<void>> TransportPort::send_unicast_with_data_attributes(
    std::span<const std::uint8_t> npdu, std::span<const std::uint8_t> mac, std::span<const DataAttribute>) {
    co_return co_await send_unicast(npdu, mac);
}

boost::asio::awaitable<Result<void>> TransportPort::send_broadcast_with_data_attributes(
    std::span<const std::uint8_t> npdu, std::span<const DataAttribute>) {
    co_return co_await send_broadcast(npdu);
}

Result<std::string> TransportPort::mac_text(std::span<const std::uint8_t> mac) const {
    return fmt::format("{:02x}", fmt::join(mac, ":"));
}

std::string DatalinkRefusal::text() const {
    if (const auto* encoding = error.as<Error::Encoding>()) return encoding->message;
    return error.message();
}

}  // namespace bacnet
