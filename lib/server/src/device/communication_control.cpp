/*
 * Packs the state into the low eight bits of one atomic word and a generation above them, so that
 * expire restores ENABLE only while no later set has replaced the one its ticket came from.
 */
#include "bacnet/server/communication_control.hpp"

namespace bacnet {

CommunicationControl::Ticket CommunicationControl::set(CommunicationState state) noexcept {
    std::uint64_t current = word_.load(std::memory_order_relaxed);
    std::uint64_t next = 0;
    do {
        next = ((current >> 8) + 1) << 8 | static_cast<std::uint64_t>(state);
    } while (!word_.compare_exchange_weak(current, next, std::memory_order_acq_rel, std::memory_order_relaxed));
    return next >> 8;
}

bool CommunicationControl::expire(Ticket ticket) noexcept {
    std::uint64_t current = word_.load(std::memory_order_relaxed);
    // A failed exchange reloads current, so the ticket is compared again.
    while ((current >> 8) == ticket) {
        const std::uint64_t reverted = current & ~state_mask;  // ENABLE, same generation
        if (word_.compare_exchange_weak(current, reverted, std::memory_order_acq_rel, std::memory_order_relaxed)) {
            return true;
        }
    }
    return false;
}

}  // namespace bacnet
