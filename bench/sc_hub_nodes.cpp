// Small BACnet/SC nodes of our own against a hub, for the hub's memory and
// admission figures and the datalink's own rate (bench/sc_hub_bench.py).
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
//     sc_hub_nodes echo URL CA CERT KEY VMAC SECONDS
//         one node (the node's whole shell, ScTransport) under VMAC (12 hex
//         digits) that sends every NPDU it receives back to its source;
//         prints "ready" once registered, ends when its standard input
//         closes or after SECONDS. The nodes of
//         echo and load run on the I/O thread, as the Python module's do.
//     sc_hub_nodes load URL CA CERT KEY PEER IN_FLIGHT SECONDS PIDS
//         one node that sends IN_FLIGHT NPDUs of the size of a ReadProperty
//         request to the echo node PEER and waits for all of them to come
//         back, over and over for SECONDS (after a warm-up; its VMAC is
//         PEER's with the last bit flipped); prints
//         "exchanges N seconds S cpu_s C" and, for every process in PIDS
//         (comma-separated), "cpu PID SECONDS" over the same window.
//
// Every wait is bounded; the process ends by itself.
#include "bacnet/runtime/runtime.hpp"
#include "bacnet/runtime/task.hpp"
#include "bacnet/runtime/timeout.hpp"
#include "bacnet/transport/sc_node.hpp"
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
#include <fstream>
#include <sstream>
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

/// A ReadProperty request's NPDU: what the client sends the server.
const Octets exchange_npdu{0x01, 0x04, 0x02, 0x75, 0x01, 0x0C, 0x0C, 0x00, 0x80, 0x00, 0x01, 0x19, 0x55};
constexpr std::chrono::milliseconds warm_up{500};
constexpr std::uint64_t max_exchanges = 100'000'000;  // bound of the timed loop, besides its time

std::optional<ScVmac> vmac_of(const std::string& hex) {
    if (hex.size() != 12) return std::nullopt;
    ScVmac vmac{};
    for (std::size_t i = 0; i < vmac.size(); ++i) {
        vmac[i] = static_cast<std::uint8_t>(std::strtoul(hex.substr(2 * i, 2).c_str(), nullptr, 16));
    }
    return vmac;
}

/// User and system time of process `pid` in seconds (0 when unreadable).
double cpu_seconds(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto paren = text.rfind(')');
    if (paren == std::string::npos) return 0;
    std::istringstream fields(text.substr(paren + 2));
    std::string field;
    double ticks = 0;
    for (int i = 0; i < 13 && fields >> field; ++i) {
        if (i >= 11) ticks += std::strtod(field.c_str(), nullptr);  // utime, stime
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

/// A node of our own, registered with the hub; null on failure.
asio::awaitable<std::pair<std::shared_ptr<ScTransport>, NpduReceiver>> start_node(
    std::string url, std::shared_ptr<const TlsClientConfig> tls, ScVmac vmac) {
    auto dialed = co_await TlsWebSocket::connect(url, tls, dial_timeout_ms);
    if (!dialed) co_return std::pair{nullptr, NpduReceiver{}};
    auto node = std::make_shared<ScTransport>(*dialed, vmac);
    auto queue = co_await node->start();
    if (!queue) co_return std::pair{nullptr, NpduReceiver{}};
    co_return std::pair{node, std::move(*queue)};
}

asio::awaitable<int> echo(std::string url, std::shared_ptr<const TlsClientConfig> tls, ScVmac vmac) {
    auto [node, queue] = co_await start_node(url, tls, vmac);
    if (!node) co_return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    for (std::uint64_t n = 0; n < max_exchanges; ++n) {
        const std::optional<ReceivedNpdu> npdu = co_await queue.receive();
        if (!npdu) break;
        (void)co_await node->send_unicast_inner(npdu->npdu.span(), npdu->source_mac, {});
    }
    co_return 0;
}

asio::awaitable<int> load(std::string url, std::shared_ptr<const TlsClientConfig> tls, ScVmac peer,
                          std::uint32_t in_flight, double seconds, std::vector<long> pids) {
    ScVmac own = peer;
    own[5] ^= 0x01;
    auto [node, queue] = co_await start_node(url, tls, own);
    if (!node) co_return 1;
    // One round: every NPDU sent, then every one back (each within a bound).
    auto round = [&]() -> asio::awaitable<bool> {
        for (std::uint32_t i = 0; i < in_flight; ++i) {
            if (!co_await node->send_unicast_inner(exchange_npdu, peer, {})) co_return false;
        }
        for (std::uint32_t i = 0; i < in_flight; ++i) {
            if (!co_await queue.receive()) co_return false;
        }
        co_return true;
    };
    const auto warm = Clock::now() + warm_up;
    while (Clock::now() < warm) {
        if (!co_await round()) co_return 1;
    }
    std::vector<double> before;
    for (const long pid : pids) before.push_back(cpu_seconds(pid));
    const double own_before = cpu_seconds(getpid());
    const auto start = Clock::now();
    const auto limit = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::uint64_t exchanges = 0;
    while (Clock::now() < limit && exchanges < max_exchanges) {
        if (!co_await round()) co_return 1;
        exchanges += in_flight;
    }
    const double elapsed = since(start);
    std::printf("exchanges %llu seconds %.3f cpu_s %.4f\n", static_cast<unsigned long long>(exchanges), elapsed,
                cpu_seconds(getpid()) - own_before);
    for (std::size_t i = 0; i < pids.size(); ++i) std::printf("cpu %ld %.4f\n", pids[i], cpu_seconds(pids[i]) - before[i]);
    std::fflush(stdout);
    (void)co_await node->stop();
    co_return 0;
}

/// Runs `body` on the I/O thread, where the Python module's stacks run too,
/// and waits for its result.
int run_on_io_thread(asio::awaitable<int> body) {
    int result = 1;
    const runtime::TaskHandle task = runtime::spawn(
        runtime::io_executor(), [](asio::awaitable<int> inner, int& out) -> asio::awaitable<void> {
            out = co_await std::move(inner);
        }(std::move(body), result));
    task.join_blocking();
    return result;
}

/// Ends the process after `seconds` whatever it waits for.
void end_after(double seconds) {
    std::thread([seconds] {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        std::_Exit(3);
    }).detach();
}

/// Ends the process when its standard input closes.
void end_with_stdin() {
    std::thread([] {
        char octets[256];
        while (read(STDIN_FILENO, octets, sizeof octets) > 0) {
        }
        std::_Exit(0);
    }).detach();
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
                 "       sc_hub_nodes silent URL CA CERT KEY SOURCE COUNT SECONDS\n"
                 "       sc_hub_nodes echo URL CA CERT KEY VMAC SECONDS\n"
                 "       sc_hub_nodes load URL CA CERT KEY PEER IN_FLIGHT SECONDS PIDS\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 8) return usage();
    raise_open_files_limit();
    const std::string mode = argv[1];
    const std::string url = argv[2];
    auto tls = client_config(argv[3], argv[4], argv[5]);
    if (mode == "echo" && argc == 8) {
        const std::optional<ScVmac> vmac = vmac_of(argv[6]);
        if (!vmac) return usage();
        end_after(std::atof(argv[7]));
        end_with_stdin();
        return run_on_io_thread(echo(url, tls, *vmac));
    }
    if (mode == "load" && argc == 10) {
        const std::optional<ScVmac> peer = vmac_of(argv[6]);
        const auto in_flight = static_cast<std::uint32_t>(std::strtoul(argv[7], nullptr, 10));
        if (!peer || in_flight < 1 || in_flight > 1024) return usage();
        std::vector<long> pids;
        std::istringstream list(argv[9]);
        for (std::string pid; std::getline(list, pid, ',');) pids.push_back(std::strtol(pid.c_str(), nullptr, 10));
        const double seconds = std::atof(argv[8]);
        end_after(seconds + 60);
        return run_on_io_thread(load(url, tls, *peer, in_flight, seconds, std::move(pids)));
    }
    if (argc != 9) return usage();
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
