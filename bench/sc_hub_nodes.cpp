// Many small BACnet/SC nodes of our own against a hub, for the hub's
// memory and admission figures (bench/sc_hub_bench.py).
//
//     sc_hub_nodes broadcast URL CA CERT KEY NODES ROUNDS SECONDS
//         registers NODES nodes (a few dials at a time), then every node
//         sends ROUNDS broadcast Encapsulated-NPDUs back to back while all
//         of them read; prints "registered N seconds S", then, once every
//         node has read the (NODES - 1) * ROUNDS broadcasts of the others
//         or SECONDS have passed, "delivered D expected E seconds S"; then
//         closes every node and prints "left".
//     sc_hub_nodes silent URL CA CERT KEY SOURCE COUNT SECONDS
//         opens COUNT TCP connections to the hub from the address SOURCE
//         that send nothing, then dials a node from the default source
//         address until it registers or SECONDS pass; prints "silent COUNT
//         refused R registered_after_s T attempts A" (T is -1 when the node
//         never registered).
//
// Every wait is bounded; the process ends by itself.
#include "bacnet/runtime/runtime.hpp"
#include "bacnet/runtime/task.hpp"
#include "bacnet/runtime/timeout.hpp"
#include "bacnet/transport/sc_tls.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace bacnet;
using Clock = std::chrono::steady_clock;
using Octets = std::vector<std::uint8_t>;
using Ws = std::shared_ptr<TlsWebSocket>;

constexpr std::uint64_t dial_timeout_ms = 5'000;
constexpr std::size_t dials_at_once = 4;  // below the hub's per-address bound on handshakes
constexpr std::chrono::milliseconds poll_period{10};

std::shared_ptr<const TlsClientConfig> client_config(const char* ca, const char* cert, const char* key) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(ctx, ca, nullptr) != 1 ||
        SSL_CTX_use_certificate_chain_file(ctx, cert) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) != 1) {
        std::fprintf(stderr, "sc_hub_nodes: cannot load the TLS files\n");
        std::exit(2);
    }
    return TlsClientConfig::adopt(ctx);
}

Octets connect_request(std::uint32_t n) {
    const auto hi = static_cast<std::uint8_t>(n >> 8);
    const auto lo = static_cast<std::uint8_t>(n);
    Octets out{0x06, 0x00, hi, lo, 0x02, 0x00, 0x00, 0x00, hi, lo};
    for (int i = 0; i < 14; ++i) out.push_back(0xB0);
    out.push_back(hi);
    out.push_back(lo);
    out.insert(out.end(), {0x06, 0x40, 0x05, 0xC4});  // Max-BVLC 1600, Max-NPDU 1476
    return out;
}

/// A Who-Is to every device, broadcast through the hub.
Octets broadcast_npdu(std::uint16_t message_id) {
    return {0x01, 0x04, static_cast<std::uint8_t>(message_id >> 8), static_cast<std::uint8_t>(message_id),
            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x20, 0xFF, 0xFF, 0x00, 0xFF, 0x10, 0x08};
}

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

asio::awaitable<void> pause(std::chrono::milliseconds period) {
    asio::steady_timer timer(co_await asio::this_coro::executor, period);
    co_await timer.async_wait(asio::use_awaitable);
}

/// Dials and registers node `n`; null when either fails within its bound.
asio::awaitable<Ws> register_node(std::string url, std::shared_ptr<const TlsClientConfig> tls, std::uint32_t n) {
    auto dialed = co_await TlsWebSocket::connect(url, tls, dial_timeout_ms);
    if (!dialed) co_return nullptr;
    Ws ws = *dialed;
    if (!(co_await ws->send(connect_request(n)))) co_return nullptr;
    auto accepted = co_await runtime::with_timeout(ws->recv(), std::chrono::milliseconds(dial_timeout_ms));
    if (!accepted || !*accepted || (*accepted)->empty() || (**accepted)[0] != 0x07) co_return nullptr;
    co_return ws;
}

asio::awaitable<int> broadcast(std::string url, std::shared_ptr<const TlsClientConfig> tls, std::uint32_t count,
                               std::uint32_t rounds, double seconds) {
    const auto start = Clock::now();
    std::vector<Ws> nodes(count);
    for (std::uint32_t first = 0; first < count; first += dials_at_once) {
        std::vector<runtime::TaskHandle> dials;
        for (std::uint32_t n = first; n < std::min<std::uint32_t>(count, first + dials_at_once); ++n) {
            dials.push_back(runtime::spawn([](std::string u, std::shared_ptr<const TlsClientConfig> t, std::uint32_t i,
                                              Ws& out) -> asio::awaitable<void> {
                out = co_await register_node(u, t, i + 1);
            }(url, tls, n, nodes[n])));
        }
        for (const auto& dial : dials) co_await dial.join();
    }
    std::uint32_t registered = 0;
    for (const Ws& ws : nodes) registered += ws ? 1 : 0;
    std::printf("registered %u seconds %.3f\n", registered, since(start));
    std::fflush(stdout);
    if (registered < 2) co_return 1;

    const std::uint64_t expected_each = std::uint64_t{registered - 1} * rounds;
    auto received = std::make_shared<std::vector<std::atomic<std::uint64_t>>>(count);
    std::vector<runtime::TaskHandle> tasks;
    const auto sending = Clock::now();
    for (std::uint32_t n = 0; n < count; ++n) {
        if (!nodes[n]) continue;
        tasks.push_back(runtime::spawn([](Ws ws, std::shared_ptr<std::vector<std::atomic<std::uint64_t>>> got,
                                          std::uint32_t i, std::uint64_t wanted) -> asio::awaitable<void> {
            while ((*got)[i].load() < wanted) {
                auto frame = co_await ws->recv();
                if (!frame) co_return;
                if (!frame->empty() && (*frame)[0] == 0x01) (*got)[i].fetch_add(1);
            }
        }(nodes[n], received, n, expected_each)));
        tasks.push_back(runtime::spawn([](Ws ws, std::uint32_t r) -> asio::awaitable<void> {
            for (std::uint32_t round = 0; round < r; ++round) {
                if (!(co_await ws->send(broadcast_npdu(static_cast<std::uint16_t>(round))))) co_return;
            }
        }(nodes[n], rounds)));
    }
    const auto limit = sending + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    auto delivered = [&] {
        std::uint64_t sum = 0;
        for (const auto& got : *received) sum += got.load();
        return sum;
    };
    while (Clock::now() < limit && delivered() < expected_each * registered) co_await pause(poll_period);
    std::printf("delivered %llu expected %llu seconds %.3f\n", static_cast<unsigned long long>(delivered()),
                static_cast<unsigned long long>(expected_each * registered), since(sending));
    std::fflush(stdout);
    for (const auto& task : tasks) task.abort();
    for (const auto& task : tasks) co_await task.join();
    for (Ws& ws : nodes) {
        if (ws) co_await runtime::with_timeout(ws->close(), std::chrono::seconds(1));
        ws.reset();
    }
    co_await pause(std::chrono::milliseconds(200));
    std::printf("left\n");
    std::fflush(stdout);
    co_return 0;
}

/// A TCP connection from `source` to the hub that never sends; -1 on failure.
int silent_connection(const sockaddr_in& hub, const char* source) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source, &local.sin_addr);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        connect(fd, reinterpret_cast<const sockaddr*>(&hub), sizeof hub) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

asio::awaitable<int> silent(std::string url, std::shared_ptr<const TlsClientConfig> tls, const char* source,
                            std::uint32_t count, double seconds) {
    auto uri = parse_wss_uri(url);
    if (!uri) co_return 2;
    sockaddr_in hub{};
    hub.sin_family = AF_INET;
    hub.sin_port = htons(uri->port);
    inet_pton(AF_INET, uri->host.c_str(), &hub.sin_addr);
    std::vector<int> fds;
    for (std::uint32_t i = 0; i < count; ++i) {
        const int fd = silent_connection(hub, source);
        if (fd >= 0) fds.push_back(fd);
    }
    co_await pause(std::chrono::milliseconds(300));
    // The hub closes at once what it does not admit: those read as ended.
    std::uint32_t refused = 0;
    for (const int fd : fds) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 0) == 1 && (p.revents & (POLLIN | POLLHUP)) != 0) ++refused;
    }
    const auto start = Clock::now();
    const auto limit = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    double registered_after = -1;
    std::uint32_t attempts = 0;
    while (Clock::now() < limit) {
        ++attempts;
        if (Ws ws = co_await register_node(url, tls, 0x7000 + attempts)) {
            registered_after = since(start);
            co_await runtime::with_timeout(ws->close(), std::chrono::seconds(1));
            break;
        }
        co_await pause(std::chrono::milliseconds(100));
    }
    std::printf("silent %zu refused %u registered_after_s %.3f attempts %u\n", fds.size(), refused,
                registered_after, attempts);
    std::fflush(stdout);
    for (const int fd : fds) close(fd);
    co_return 0;
}

void raise_open_files_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

int usage() {
    std::fprintf(stderr,
                 "usage: sc_hub_nodes broadcast URL CA CERT KEY NODES ROUNDS SECONDS\n"
                 "       sc_hub_nodes silent URL CA CERT KEY SOURCE COUNT SECONDS\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 9) return usage();
    raise_open_files_limit();
    const std::string mode = argv[1];
    const std::string url = argv[2];
    auto tls = client_config(argv[3], argv[4], argv[5]);
    if (mode == "broadcast") {
        const auto count = static_cast<std::uint32_t>(std::strtoul(argv[6], nullptr, 10));
        const auto rounds = static_cast<std::uint32_t>(std::strtoul(argv[7], nullptr, 10));
        if (count < 2 || count > 4096 || rounds < 1) return usage();
        return runtime::block_on(broadcast(url, tls, count, rounds, std::atof(argv[8])));
    }
    if (mode == "silent") {
        const auto count = static_cast<std::uint32_t>(std::strtoul(argv[7], nullptr, 10));
        if (count > 65536) return usage();
        return runtime::block_on(silent(url, tls, argv[6], count, std::atof(argv[8])));
    }
    return usage();
}
