// The BACnet/SC hub's machine fed arbitrary frames from four connections,
// with sweeps, write failures and time steps chosen by the input.
// Input: records of [connection and flags octet][length, 2 octets][frame].
// Invariants: nothing crashes; every frame the hub writes decodes and is
// within the hub's Max-BVLC-Length plus the 6 octets a broadcast adds; it
// goes to a connection that is open and not retired; every registry entry
// belongs to an open, unretired connection registered under its key; the
// registry never holds more than 256 nodes.
#include "bacnet/transport/sc_hub.hpp"

#include <array>
#include <cstdlib>
#include <span>

namespace {

using namespace bacnet;
using namespace std::chrono_literals;

void check(bool condition) {
    if (!condition) std::abort();
}

struct Harness {
    ScHubMachine hub{ScVmac{0x48, 0x55, 0x42, 0, 0, 1}, ScDeviceUuid{}, {}};
    std::array<HubConnectionId, 4> connections{};
    std::array<bool, 4> open{};
    ScHubMachine::Instant now = ScHubMachine::Instant{} + 1000h;

    void check_step(const sc_hub::Step& step, bool fail_writes) {
        for (const sc_hub::Send& send : step.sends) {
            check(decode_sc_message(send.frame.span()).has_value());
            check(send.frame.size() <= sc_hub_max_bvlc_length + sc_vmac_size);
            check(!hub.is_retired(send.to));
            if (fail_writes) {
                const sc_hub::SendOutcome failed{sc_hub::SendOutcome::Status::Failed, true, "closed"};
                check_step(hub.send_outcome(send, failed, now), false);
            }
        }
        for (HubConnectionId id : step.retire) check(hub.is_retired(id));
    }

    void check_registry() {
        check(hub.registry().size() <= sc_hub_max_clients);
        for (const auto& [vmac, entry] : hub.registry()) {
            check(!hub.is_retired(entry.connection));
            check(hub.registered_vmac(entry.connection) == vmac);
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* octets, std::size_t size) {
    std::span<const std::uint8_t> data(octets, size);
    Harness h;
    for (std::size_t i = 0; i < h.connections.size(); ++i) {
        h.connections[i] = h.hub.open("peer", h.now);
        h.open[i] = true;
    }
    while (data.size() >= 3) {
        const std::uint8_t control = data[0];
        const std::size_t length = std::min<std::size_t>((std::size_t{data[1]} << 8) | data[2], data.size() - 3);
        const std::span<const std::uint8_t> frame = data.subspan(3, length);
        data = data.subspan(3 + length);

        const std::size_t at = control & 0x03;
        h.now += std::chrono::seconds((control >> 4) & 0x07);
        if (!h.open[at]) {
            h.connections[at] = h.hub.open("peer", h.now);
            h.open[at] = true;
        }
        const sc_hub::Step step = h.hub.receive(h.connections[at], frame, h.now);
        h.check_step(step, (control & 0x04) != 0);
        if (step.sender != sc_hub::SenderAction::Continue || h.hub.should_end(h.connections[at], h.now)) {
            h.hub.end(h.connections[at], h.now);
            h.open[at] = false;
        }
        if ((control & 0x08) != 0) h.check_step(h.hub.sweep(h.now), (control & 0x80) != 0);
        h.check_registry();
    }
    return 0;
}
