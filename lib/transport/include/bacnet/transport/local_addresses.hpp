// The host's interface addresses, as the IP ports use them to tell datagrams
// meant for this host from the rest.
#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include <optional>
#include <vector>

namespace bacnet::local_addresses {

struct Collected {
    /// Ascending, without duplicates.
    std::vector<boost::asio::ip::address_v4> ipv4;
    /// Ascending, without duplicates; scope identifiers are not kept.
    std::vector<boost::asio::ip::address_v6> ipv6;
};

/// Every address of every interface, loopback included. Both lists are empty
/// when the host's interface list cannot be read.
Collected collect();
std::vector<boost::asio::ip::address_v4> ipv4();
std::vector<boost::asio::ip::address_v6> ipv6();

/// One IPv6 address of one interface, as the wildcard IPv6 port weighs them
/// when it picks the link it works on.
struct Ipv6InterfaceAddress {
    boost::asio::ip::address_v6 address;
    unsigned index = 0;
    bool up = false;
    bool loopback = false;
};

/// Every IPv6 address of every interface, in the host's order.
std::vector<Ipv6InterfaceAddress> ipv6_interface_addresses();

/// The index of the first interface that carries `address` (compared without
/// scope), or none; an index of 0 counts as none.
std::optional<unsigned> ipv6_interface_index(const boost::asio::ip::address_v6& address);

}  // namespace bacnet::local_addresses
