// A node opened from its options: the checks, the TLS configuration from
// the PEM files and the dial of the hub.
#include "bacnet/transport/sc_node.hpp"
#include "bacnet/transport/sc_tls.hpp"
#include "bacnet/transport/tls_pem.hpp"

#include <fmt/format.h>

#include <utility>

namespace bacnet {
namespace {

using Stage = DatalinkRefusal::Stage;

// The stage tells the caller whether the refusal came from the options or from the dial.
std::unexpected<DatalinkRefusal> refused(Stage stage, Error error) {
    return std::unexpected(DatalinkRefusal{stage, std::move(error)});
}

// The dial is bounded like the node's handshake.
constexpr std::uint64_t connect_timeout_ms = 10000;

}  // namespace

// The option name is used only in the error text, so the message points at the setting to correct.
Result<ScVmac> sc_vmac_option(std::span<const std::uint8_t> octets, std::string_view option) {
    const std::optional<ScVmac> vmac = sc_vmac_from(octets);
    if (!vmac) return fail(Error::encoding(fmt::format("{} must be exactly 6 bytes", option)));
    return *vmac;
}

// Takes the options by value so that the coroutine owns them while it is suspended in the dial.
// Checks that need no network come first, so a bad option is refused before any connection is
// tried.
boost::asio::awaitable<OpenedPort<ScTransport>> open_sc_node(ScNodeOptions options) {
    if (!options.hub) co_return refused(Stage::open, Error::encoding("sc_hub is required for SC transport"));
    if (!options.vmac) co_return refused(Stage::open, Error::encoding("sc_vmac is required for SC transport"));
    const auto vmac = sc_vmac_option(*options.vmac, "sc_vmac");
    if (!vmac) co_return refused(Stage::open, vmac.error());
    auto tls = build_client_tls_config(options.ca_cert, options.client_cert, options.client_key);
    if (!tls) {
        co_return refused(Stage::open, Error::encoding(fmt::format("TLS config error: {}", tls.error().message())));
    }
    // The only step that waits, and the only one refused with the connect stage; failures before
    // it carry the open stage.
    auto websocket = co_await TlsWebSocket::connect(*options.hub, std::move(*tls), connect_timeout_ms);
    if (!websocket) co_return refused(Stage::connect, std::move(websocket.error()));
    auto node = std::make_unique<ScTransport>(std::move(*websocket), *vmac);
    // The TLS configuration has read the certificate already.
    const std::vector<std::uint8_t> subject =
        options.client_cert ? first_certificate_subject(*options.client_cert).value_or(std::vector<std::uint8_t>{})
                            : std::vector<std::uint8_t>{};
    node->set_device_uuid(derive_device_uuid(subject, *vmac, options.device_instance));
    // An interval or timeout that is not given leaves the value the transport was built with. Both
    // are set before the caller receives the node.
    if (options.heartbeat_interval_ms) node->set_heartbeat_interval_ms(*options.heartbeat_interval_ms);
    if (options.heartbeat_timeout_ms) node->set_heartbeat_timeout_ms(*options.heartbeat_timeout_ms);
    co_return node;
}

}  // namespace bacnet
