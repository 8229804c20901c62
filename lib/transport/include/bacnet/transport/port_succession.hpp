// The IP ports one owner starts one after the other on one UDP binding.
#pragma once

#include <cstdint>

namespace bacnet {

/// The BACnet/IPv4 or BACnet/IPv6 ports one owner starts one after the other
/// on one UDP binding: a port started again while the tasks it aborted still
/// hold its old socket, or a client entered again, whose second datalink
/// starts while the first is still open. A port refuses to start when
/// another socket holds its binding, but not for a socket of an earlier port
/// of its own succession (nor for one this process has closed and the
/// system not yet let go): it starts beside it and takes the unicasts sent
/// to the binding from then on.
///
/// Every port has a succession of its own unless its owner gives it one to
/// share with its other ports.
class PortSuccession {
public:
    PortSuccession() noexcept;
    PortSuccession(const PortSuccession&) = delete;
    PortSuccession& operator=(const PortSuccession&) = delete;

    /// Its number, unique in the process.
    std::uint64_t id() const noexcept { return id_; }

private:
    std::uint64_t id_;
};

}  // namespace bacnet
