// What the peer tests share: the lock of the BACnet/IP port a test's device
// holds while it runs, our server on a loopback address and port, the Python
// of each peer stack and whether it is there, and running a peer script to
// its end for the one JSON document it prints.
//
// The JSON parser's implementation is compiled once for the whole peer test
// program, in server_peer_test.cpp.
#pragma once

#include "bacnet/server/server.hpp"
#include "server_state.hpp"
#include "bacnet/testing/child_process.hpp"
#include "bacnet/testing/port_lock.hpp"
#include "bacnet/transport/bip_transport.hpp"

#include "transport_test_support.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <fmt/format.h>


#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace bacnet::test {

inline constexpr const char* venv_python = BACNET_TEST_VENV_PYTHON;
inline constexpr const char* bacpy_python = BACNET_TEST_BACPY_PYTHON;
inline constexpr const char* peer_broadcast_address = "127.255.255.255";

using bacnet::testing::PortLock;

inline boost::asio::awaitable<bool> stopped(BACnetServer& server) {
    co_await server.stop();
    co_return true;
}

/// The lock of a test's BACnet/IP port and, once started, our server on it.
/// A test's device derives from it and starts the server in its constructor
/// when the lock is held; the server stops at the end.
struct PeerServer {
    explicit PeerServer(std::uint16_t port) : lock(port), port_(port) {
        if (!lock.held()) ADD_FAILURE() << "port " << port << " stayed locked by another test";
    }
    ~PeerServer() { stop(); }
    PeerServer(const PeerServer&) = delete;
    PeerServer& operator=(const PeerServer&) = delete;

    /// Builds the server on `address` and the port, broadcasting to
    /// 127.255.255.255, without event enrollment.
    void start(const char* address, ObjectDatabase database, ServerConfig config) {
        ServerBuilder builder;
        builder
            .transport(std::make_unique<BipTransport>(boost::asio::ip::make_address_v4(address), port_,
                                                 boost::asio::ip::make_address_v4(peer_broadcast_address)))
            .database(std::move(database))
            .config(std::move(config))
            .enable_event_enrollment(false);
        auto built = run(builder.build());
        EXPECT_TRUE(built) << (built ? "" : fmt::format("{}", built.error()));
        if (built) server = std::move(*built);
    }

    /// Stops and drops the server, if it runs.
    void stop() {
        if (!server) return;
        EXPECT_TRUE(run(stopped(*server)));
        server.reset();
    }

    PortLock lock;
    std::unique_ptr<BACnetServer> server;

private:
    std::uint16_t port_;
};

inline bool python_has(const char* python, const char* module) {
    if (::access(python, X_OK) != 0) return false;
    bacnet::testing::ChildProcess probe({python, "-c", fmt::format("import {}", module)});
    return probe.started() && probe.wait_for_exit(std::chrono::seconds(30)) == 0;
}

/// Why a bacpypes3 peer cannot run here, or nothing when it can:
///     if (const auto missing = test::bacpypes3_missing()) GTEST_SKIP() << *missing;
inline std::optional<std::string> bacpypes3_missing() {
    if (!python_has(venv_python, "bacpypes3")) return fmt::format("no bacpypes3 in {}", venv_python);
    return std::nullopt;
}

/// Why a bac-py peer cannot run here, or nothing when it can.
inline std::optional<std::string> bacpy_missing() {
    if (::access(bacpy_python, X_OK) != 0) {
        return fmt::format("no {} (bac-py needs Python 3.13; `make bacpy-venv` makes it)", bacpy_python);
    }
    if (!python_has(bacpy_python, "bac_py")) return fmt::format("no bac_py in {}", bacpy_python);
    return std::nullopt;
}

/// Runs a peer script to its end (at most `limit`) and parses the JSON
/// document it printed.
inline std::optional<boost::json::object> run_peer_script(std::vector<std::string> argv,
                                                          std::chrono::milliseconds limit) {
    bacnet::testing::ChildProcess peer(std::move(argv));
    EXPECT_TRUE(peer.started());
    if (!peer.started()) return std::nullopt;
    const std::string output = peer.read_all(limit);
    EXPECT_EQ(peer.wait_for_exit(std::chrono::seconds(5)), 0) << output;
    boost::system::error_code ec;
    boost::json::value parsed = boost::json::parse(output, ec);
    EXPECT_FALSE(ec) << "not one JSON document: " << output;
    if (ec || !parsed.is_object()) return std::nullopt;
    return parsed.as_object();
}

/// A step's member `name` of a peer's document, as JSON text; "absent" when
/// missing.
inline std::string step_member(const boost::json::object& result, std::string_view step, std::string_view name) {
    const auto* outer = result.if_contains(step);
    if (outer == nullptr || !outer->is_object()) return "absent";
    const auto* inner = outer->as_object().if_contains(name);
    return inner == nullptr ? "absent" : boost::json::serialize(*inner);
}

}  // namespace bacnet::test
