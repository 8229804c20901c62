// The broadcast distribution machine fed a run of arbitrary frames.
// Input: repeated records of [sender selector, seconds to advance, length,
// frame octets...]. The BBMD at 10.0.0.1 has two peers and the manager
// 10.9.9.9 on its access list; senders are picked from a small set so that
// peers, managers and registered devices all come up.
// Invariants: nothing crashes; the tables stay within 128 and 512 entries
// and the BDT always holds the own entry; every datagram decodes as a BVLL
// frame; a reply is a BVLC-Result or table Ack addressed to the sender; a
// forward is a Forwarded-NPDU carrying exactly the delivered or received
// NPDU; a delivery only comes with a Forwarded-NPDU from a peer or a
// Distribute-Broadcast-To-Network from a live foreign device.
#include "bacnet/transport/bbmd.hpp"

#include <algorithm>
#include <cstdlib>
#include <span>

namespace {

using namespace bacnet;

void check(bool condition) {
    if (!condition) std::abort();
}

constexpr BipAddress own{{10, 0, 0, 1}, 47808};
constexpr BipAddress senders[] = {{{10, 9, 9, 9}, 47808}, {{10, 1, 0, 5}, 47808}, {{10, 2, 0, 5}, 47808},
                                  {{10, 3, 0, 7}, 47808}, {{10, 3, 0, 8}, 47809}, {{10, 0, 0, 1}, 47808},
                                  {{10, 0, 0, 9}, 47808}, {{10, 9, 9, 9}, 1}};

void check_actions(const BbmdActions& actions, const BvllMessage& message, const BipAddress& sender) {
    const bool distribute = message.function == BvlcFunction::DISTRIBUTE_BROADCAST_TO_NETWORK;
    if (actions.delivery) {
        check(distribute || message.function == BvlcFunction::FORWARDED_NPDU);
        check(actions.delivery->npdu == message.payload);
    }
    for (const BbmdDatagram& datagram : actions.datagrams) {
        auto frame = decode_bvll(datagram.frame);
        check(frame.has_value());
        if (datagram.kind == BbmdSendKind::reply) {
            check(datagram.destination == sender);
            const std::uint8_t f = frame->function.value;
            check(f == BvlcFunction::BVLC_RESULT.value || f == BvlcFunction::READ_BROADCAST_DISTRIBUTION_TABLE_ACK.value ||
                  f == BvlcFunction::READ_FOREIGN_DEVICE_TABLE_ACK.value);
        } else {
            check(frame->function == BvlcFunction::FORWARDED_NPDU);
            check(frame->payload == message.payload);
        }
    }
    check(actions.failure_result.has_value() == (distribute && actions.delivery.has_value()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* octets, std::size_t size) {
    std::span<const std::uint8_t> data(octets, size);
    BbmdState state(own, {{10, 0, 0, 255}, 47808});
    check(state.set_bdt({{{10, 1, 0, 5}, {255, 255, 255, 255}, 47808}, {{10, 2, 0, 5}, {255, 255, 255, 0}, 47808}})
              .has_value());
    state.set_management_acl({{10, 9, 9, 9}});
    auto now = BbmdState::TimePoint{} + std::chrono::hours(1);
    while (data.size() >= 3) {
        const BipAddress sender = senders[data[0] % std::size(senders)];
        now += std::chrono::seconds(data[1]);
        const std::size_t length = std::min<std::size_t>(data[2], data.size() - 3);
        const auto frame = data.subspan(3, length);
        data = data.subspan(3 + length);
        auto message = decode_bvll(frame);
        if (!message) continue;
        const BbmdActions actions = state.handle(*message, sender, now);
        check_actions(actions, *message, sender);
        check(state.bdt().size() <= bdt_max_entries);
        check(std::ranges::any_of(state.bdt(), [](const BdtEntry& e) { return e.endpoint() == own; }));
        check(state.fdt(now).size() <= fdt_max_entries);
        for (const FdtEntry& entry : state.fdt(now)) check(fdt_seconds_remaining(entry, now) <= entry.time_to_live + 30);
    }
    return 0;
}
