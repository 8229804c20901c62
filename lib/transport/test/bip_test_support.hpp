// Helpers of the BACnet/IPv4 tests: a plain UDP socket playing the remote
// node or BBMD, frame builders and a started port on loopback.
#pragma once

#include "bacnet/transport/bip_transport.hpp"

#include "raw_peer_test_support.hpp"
#include "transport_test_support.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace bacnet::test {

using Octets = std::vector<std::uint8_t>;

// The length field counts the four header octets as well and goes out high octet first: a payload
// of 4 octets gives length 8, written 00 08. A payload above 65531 octets would wrap the field,
// because both casts keep only eight bits.
inline Octets bvll(std::uint8_t function, const Octets& payload) {
    const std::size_t length = payload.size() + 4;
    Octets frame{0x81, function, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

inline Octets bip_mac(const char* address, std::uint16_t port) {
    const auto octets = boost::asio::ip::make_address_v4(address).to_bytes();
    return {octets[0], octets[1], octets[2], octets[3], static_cast<std::uint8_t>(port >> 8),
            static_cast<std::uint8_t>(port)};
}

inline Octets octets(const SmallOctets& mac) { return Octets(mac.begin(), mac.end()); }

// Reads octets 4 and 5 without a size check, so the MAC must have six octets.
inline std::uint16_t port_of(const SmallOctets& mac) { return static_cast<std::uint16_t>((mac[4] << 8) | mac[5]); }

/// A started port; stopped at the end of the scope.
struct StartedBip {
    // Port 0 lets the system pick a free UDP port; read it back with udp_port(). A failed start is
    // recorded but does not end the test, so check npdus before using it.
    explicit StartedBip(const char* bind = "127.0.0.1", std::uint16_t port = 0,
                        const char* broadcast = "127.255.255.255",
                        std::optional<ForeignDeviceRegistration> foreign = std::nullopt)
        : port(boost::asio::ip::make_address_v4(bind), port, boost::asio::ip::make_address_v4(broadcast)) {
        if (foreign) this->port.set_foreign_device_registration(*foreign);
        auto started = run(this->port.start());
        EXPECT_TRUE(started) << (started ? "" : started.error().message());
        if (started) npdus = *started;
    }
    // Runs after a failed start too; a destructor can't hand the result on, so it is discarded.
    ~StartedBip() { (void)run(port.stop()); }
    StartedBip(const StartedBip&) = delete;
    StartedBip& operator=(const StartedBip&) = delete;

    std::uint16_t udp_port() const { return port_of(port.local_mac()); }

    BipTransport port;
    NpduReceiver npdus;
};

}  // namespace bacnet::test
