/*
 * Lists the addresses of the host's network interfaces, as getifaddrs reports them. Every query
 * takes its own snapshot and keeps no state, so two queries can differ when an interface changes
 * between them. A failed getifaddrs is not reported: the caller gets an empty list or no index, as
 * on a host without addresses.
 */
#include "bacnet/transport/local_addresses.hpp"

#include <algorithm>
#include <cstring>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace bacnet::local_addresses {
namespace {

namespace ip = boost::asio::ip;

// Drops the scope id of the sockaddr, so equal link-local addresses on two interfaces compare
// equal.
ip::address_v6 v6_of(const sockaddr_in6& sa) {
    ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &sa.sin6_addr, bytes.size());
    return ip::address_v6(bytes);
}

// Owns the list getifaddrs hands out.
struct InterfaceList {
    ifaddrs* head = nullptr;
    InterfaceList() {
        // A failed call leaves the pointer unspecified; null makes the loops run zero times and
        // the destructor free nothing.
        if (::getifaddrs(&head) != 0) head = nullptr;
    }
    ~InterfaceList() {
        if (head != nullptr) ::freeifaddrs(head);
    }
    // A copy would free the same list twice.
    InterfaceList(const InterfaceList&) = delete;
    InterfaceList& operator=(const InterfaceList&) = delete;
};

template <class T>
void sort_unique(std::vector<T>& list) {
    // std::unique removes only adjacent duplicates, hence the sort before it.
    std::ranges::sort(list);
    list.erase(std::unique(list.begin(), list.end()), list.end());
}

}  // namespace

// Interface flags are not looked at, so loopback addresses and those of interfaces that are down
// are included.
Collected collect() {
    Collected out;
    const InterfaceList interfaces;
    for (const ifaddrs* entry = interfaces.head; entry != nullptr; entry = entry->ifa_next) {
        // getifaddrs gives a null address for an interface that has none.
        if (entry->ifa_addr == nullptr) continue;
        if (entry->ifa_addr->sa_family == AF_INET) {
            sockaddr_in sa;
            std::memcpy(&sa, entry->ifa_addr, sizeof sa);
            out.ipv4.emplace_back(ntohl(sa.sin_addr.s_addr));
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            sockaddr_in6 sa;
            std::memcpy(&sa, entry->ifa_addr, sizeof sa);
            out.ipv6.push_back(v6_of(sa));
        }
    }
    sort_unique(out.ipv4);
    sort_unique(out.ipv6);
    return out;
}

std::vector<ip::address_v4> ipv4() { return collect().ipv4; }
std::vector<ip::address_v6> ipv6() { return collect().ipv6; }

std::vector<Ipv6InterfaceAddress> ipv6_interface_addresses() {
    std::vector<Ipv6InterfaceAddress> out;
    const InterfaceList interfaces;
    for (const ifaddrs* entry = interfaces.head; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET6) continue;
        sockaddr_in6 sa;
        std::memcpy(&sa, entry->ifa_addr, sizeof sa);
        // Neither sorted nor made unique: one element per interface and address. The index is 0
        // when the name no longer resolves.
        out.push_back({v6_of(sa), ::if_nametoindex(entry->ifa_name), (entry->ifa_flags & IFF_UP) != 0,
                       (entry->ifa_flags & IFF_LOOPBACK) != 0});
    }
    return out;
}

std::optional<unsigned> ipv6_interface_index(const ip::address_v6& address) {
    const InterfaceList interfaces;
    const auto wanted = address.to_bytes();
    for (const ifaddrs* entry = interfaces.head; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET6) continue;
        sockaddr_in6 sa;
        std::memcpy(&sa, entry->ifa_addr, sizeof sa);
        if (v6_of(sa).to_bytes() != wanted) continue;
        const unsigned index = ::if_nametoindex(entry->ifa_name);
        if (index == 0) return std::nullopt;
        return index;
    }
    return std::nullopt;
}

}  // namespace bacnet::local_addresses
