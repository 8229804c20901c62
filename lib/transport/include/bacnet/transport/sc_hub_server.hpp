// The running BACnet/SC hub: the TLS listener and its accept loop, one task
// per admitted connection (TLS handshake and WebSocket upgrade through
// `TlsWebSocket::accept`, then the receive loop that feeds the hub's
// machine), one writer per connection, the heartbeat sweeper, and stop.
// Every rule lives in `ScHubMachine` and `ScHubAdmission`; this is the shell
// that carries out their steps.
//
// One strand owns the machine, the admission and every connection's queue
// of frames to write; the hub's tasks all run on it, and only the TLS
// WebSockets (each on a strand of its own) run beside it. A connection's
// reader hands each relayed frame to its targets' queues and reads on; each
// target's writer writes its queue out in order, every frame shared by all
// the targets of a broadcast rather than copied for each.
#pragma once

#include "bacnet/transport/sc_hub.hpp"
#include "bacnet/transport/sc_tls.hpp"
#include "bacnet/types/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

namespace bacnet {

struct ScHubOptions {
    ScVmac vmac{};
    ScDeviceUuid device_uuid{};
    ScHubTimings timings{};
    std::chrono::milliseconds tls_handshake_timeout{10'000};
    std::chrono::milliseconds websocket_upgrade_timeout{10'000};
    /// Bounds the TLS close exchange that ends a connection; a node that
    /// does not answer it within this has its socket closed.
    std::chrono::milliseconds teardown_timeout{5'000};
    /// Admitted connections at most. With every place taken, a newcomer
    /// takes the place of the oldest connection still in its handshake of
    /// the address that holds the most of them (`ScHubAdmission`), and is
    /// closed unserved only when every place belongs to a registered node.
    std::size_t max_connections = 512;
    /// Octets of relayed frames waiting for one connection's writer at most,
    /// each counted with its place in the queue (the WebSocket's largest
    /// write buffer). A relay that does not fit holds its sender up until it
    /// does, within the relay's time bound; a target that takes nothing for
    /// that long is retired.
    std::size_t max_queued_octets = 131098;
};

class ScHub {
public:
    /// Binds `listen` ("host:port") and starts the accept loop and the
    /// sweeper. Fails with the `Encoding` error "Hub bind failed: {}".
    static boost::asio::awaitable<Result<std::unique_ptr<ScHub>>> start(
        std::string_view listen, std::shared_ptr<const TlsServerConfig> tls, ScHubOptions options);
    /// With the default times, an all-zero Device UUID and the VMAC given.
    static boost::asio::awaitable<Result<std::unique_ptr<ScHub>>> start(
        std::string_view listen, const ScVmac& vmac, std::shared_ptr<const TlsServerConfig> tls);

    ~ScHub();
    ScHub(const ScHub&) = delete;
    ScHub& operator=(const ScHub&) = delete;

    const boost::asio::ip::tcp::endpoint& local_addr() const noexcept { return local_; }

    /// Ends the accept loop, every connection task and the sweeper, and waits
    /// for all of them; the registry is empty afterwards.
    boost::asio::awaitable<void> stop();

    struct Shared;

private:
    ScHub(std::shared_ptr<Shared> shared, boost::asio::ip::tcp::endpoint local) noexcept;

    std::shared_ptr<Shared> shared_;
    boost::asio::ip::tcp::endpoint local_;
};

}  // namespace bacnet
