/*
 * Holds one of five data-link ports in a variant and passes each call on to it. The switches fetch
 * the port by index, 0 for bip up to 4 for loopback, while local_mac, is_broadcast_mac and abort
 * visit by type. The two plain sends go through the sends with data attributes, giving an empty
 * list, so the addressing rules of each link are written once. The MS/TP, BIP6 and SC ports are
 * owned through a unique_ptr that must not be null; the other two are held by value.
 */
#include "bacnet/transport/any_transport.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <cstdlib>

namespace bacnet {
namespace {

using boost::asio::awaitable;
using Octets = std::span<const std::uint8_t>;

// Joins several lambdas into one callable by inheriting from them and exposing their call
// operators, so that std::visit picks the lambda by the type of the port. An alternative without a
// matching lambda fails to compile.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};

// Used both to address a broadcast and to recognise one, so the two stay in step.
constexpr std::uint8_t mstp_broadcast_station = 0xFF;
constexpr std::uint8_t sc_broadcast_vmac[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

}  // namespace

AnyTransport::AnyTransport(BipTransport port) : port_(std::move(port)) {}
// The caller must pass a non-null pointer: the methods dereference it without a test, and the
// assert vanishes when NDEBUG is defined. The assert looks at port_ because the parameter has
// already been moved from.
AnyTransport::AnyTransport(std::unique_ptr<MstpPort> port) : port_(std::move(port)) { assert(std::get<1>(port_)); }
AnyTransport::AnyTransport(std::unique_ptr<Bip6Port> port) : port_(std::move(port)) { assert(std::get<2>(port_)); }
AnyTransport::AnyTransport(std::unique_ptr<ScNodePort> port) : port_(std::move(port)) { assert(std::get<3>(port_)); }
AnyTransport::AnyTransport(LoopbackTransport port) : port_(std::move(port)) {}

// The enumerators of Datalink must name the same ports as the variant indexes used here. If the
// two orders drift apart, std::get throws std::bad_variant_access at run time.
awaitable<Result<NpduReceiver>> AnyTransport::start() {
    switch (datalink()) {
        case Datalink::bip: co_return co_await std::get<0>(port_).start();
        case Datalink::mstp: co_return co_await std::get<1>(port_)->start();
        case Datalink::bip6: co_return co_await std::get<2>(port_)->start();
        case Datalink::sc: co_return co_await std::get<3>(port_)->start();
        case Datalink::loopback: co_return co_await std::get<4>(port_).start();
    }
    // Reached only if datalink() yields a value outside the listed cases. With no default label,
    // the compiler can warn when a new link is added without a case.
    std::abort();
}

awaitable<Result<void>> AnyTransport::stop() {
    switch (datalink()) {
        case Datalink::bip: co_return co_await std::get<0>(port_).stop();
        case Datalink::mstp: co_return co_await std::get<1>(port_)->stop();
        case Datalink::bip6: co_return co_await std::get<2>(port_)->stop();
        case Datalink::sc: co_return co_await std::get<3>(port_)->stop();
        case Datalink::loopback: co_return co_await std::get<4>(port_).stop();
    }
    std::abort();
}

// Differs from stop() for SC only.
awaitable<Result<void>> AnyTransport::stop_silently() {
    if (datalink() != Datalink::sc) co_return co_await stop();
    // The node's stop less its Disconnect-Request: the hub sees the
    // connection close.
    auto [loop, restore] = std::get<3>(port_)->abort_background_task_and_drop_sockets();
    // Either handle may be empty and is then skipped. Joining them means that neither task is
    // still running when the caller goes on.
    if (loop) co_await loop->join();
    if (restore) co_await restore->join();
    co_return Result<void>{};
}

awaitable<Result<void>> AnyTransport::send_unicast(Octets npdu, Octets mac) {
    co_return co_await send_unicast_with_data_attributes(npdu, mac, {});
}

awaitable<Result<void>> AnyTransport::send_broadcast(Octets npdu) {
    co_return co_await send_broadcast_with_data_attributes(npdu, {});
}

// The attributes reach the SC node only; the other links drop them without an error. All three
// parameters are views, so the caller must keep the octets alive until the awaited send has
// finished.
awaitable<Result<void>> AnyTransport::send_unicast_with_data_attributes(Octets npdu, Octets mac,
                                                                        std::span<const DataAttribute> attributes) {
    switch (datalink()) {
        case Datalink::bip: co_return co_await std::get<0>(port_).send_unicast(npdu, mac);
        case Datalink::mstp:
            // The MAC is checked before the port, so a bad MAC is reported
            // even on a port that never started.
            if (mac.size() != 1) {
                co_return fail(Error::encoding(fmt::format("MS/TP MAC must be 1 byte, got {}", mac.size())));
            }
            // mac[0] exists because of the size check above. The queue gets its own copy of the
            // NPDU, so the frame does not depend on the caller's span.
            co_return co_await std::get<1>(port_)->queue_npdu(mac[0], Bytes::copy_from(npdu));
        case Datalink::bip6: co_return co_await std::get<2>(port_)->send_unicast(npdu, mac);
        case Datalink::sc: co_return co_await std::get<3>(port_)->send_unicast_inner(npdu, mac, attributes);
        case Datalink::loopback: co_return co_await std::get<4>(port_).send_unicast(npdu, mac);
    }
    std::abort();
}

// Answers nullopt for all links but bip, with nothing sent, and the caller can then fall back on
// the awaited send. For bip the port's own answer is handed back.
std::optional<Result<void>> AnyTransport::try_send_unicast(Octets head, Octets tail, Octets mac) {
    if (datalink() != Datalink::bip) return std::nullopt;
    return std::get<0>(port_).try_send_unicast(head, tail, mac);
}

awaitable<Result<void>> AnyTransport::send_broadcast_with_data_attributes(Octets npdu,
                                                                          std::span<const DataAttribute> attributes) {
    switch (datalink()) {
        case Datalink::bip: co_return co_await std::get<0>(port_).send_broadcast(npdu);
        case Datalink::mstp:
            co_return co_await std::get<1>(port_)->queue_npdu(mstp_broadcast_station, Bytes::copy_from(npdu));
        case Datalink::bip6: co_return co_await std::get<2>(port_)->send_broadcast(npdu);
        case Datalink::sc:
            // SC has no separate broadcast call here: the all-ones address goes through the
            // unicast path.
            co_return co_await std::get<3>(port_)->send_unicast_inner(npdu, sc_broadcast_vmac, attributes);
        case Datalink::loopback: co_return co_await std::get<4>(port_).send_broadcast(npdu);
    }
    std::abort();
}

// An MS/TP address is the station number alone, one octet, which is the length
// send_unicast_with_data_attributes demands for that link.
SmallOctets AnyTransport::local_mac() const {
    return std::visit(Overload{
                          [](const BipTransport& p) { return p.local_mac(); },
                          [](const std::unique_ptr<MstpPort>& p) { return SmallOctets{p->this_station()}; },
                          [](const std::unique_ptr<Bip6Port>& p) { return p->local_mac(); },
                          [](const std::unique_ptr<ScNodePort>& p) { return p->local_mac(); },
                          [](const LoopbackTransport& p) { return p.local_mac(); },
                      },
                      port_);
}

// Only the SC figure is asked of the port, on each call; the others are fixed, 480 for MS/TP and
// 1476 for bip, bip6 and loopback.
std::uint16_t AnyTransport::max_apdu_length() const {
    switch (datalink()) {
    case Datalink::mstp: return 480;
    case Datalink::sc: return std::get<std::unique_ptr<ScNodePort>>(port_)->effective_max_apdu_length();
    case Datalink::bip:
    case Datalink::bip6:
    case Datalink::loopback: break;
    }
    return 1476;
}

// Length counts as well as content. On MS/TP a lone FF is the broadcast address but FF FF is not,
// and on SC five octets of FF do not match, since std::ranges::equal also compares the sizes.
bool AnyTransport::is_broadcast_mac(Octets mac) const {
    return std::visit(Overload{
                          [&](const BipTransport& p) { return p.is_broadcast_mac(mac); },
                          [&](const std::unique_ptr<MstpPort>&) {
                              return mac.size() == 1 && mac[0] == mstp_broadcast_station;
                          },
                          [&](const std::unique_ptr<Bip6Port>& p) { return p->is_broadcast_mac(mac); },
                          [&](const std::unique_ptr<ScNodePort>&) {
                              return std::ranges::equal(mac, Octets(sc_broadcast_vmac));
                          },
                          [](const LoopbackTransport&) { return false; },
                      },
                      port_);
}

// Not a coroutine, so it can be called where nothing can be awaited, such as a destructor. It
// therefore cannot wait for the tasks to end, as stop() does.
void AnyTransport::abort() {
    std::visit(Overload{
                   [](BipTransport& p) { p.abort(); },
                   [](std::unique_ptr<MstpPort>& p) { p->abort_receive_task_and_release_state(); },
                   [](std::unique_ptr<Bip6Port>& p) { p->abort(); },
                   // The node has already requested their abort; nothing waits for them.
                   [](std::unique_ptr<ScNodePort>& p) { (void)p->abort_background_task_and_drop_sockets(); },
                   [](LoopbackTransport& p) { p.abort(); },
               },
               port_);
}

}  // namespace bacnet
