// The hosted device's communication state as DeviceCommunicationControl sets
// it. Every change opens a new generation; a duration timer reverts the
// state to ENABLE only if no later change came, so an older timer that
// fires late never undoes a newer request. Lock-free.
#pragma once

#include <atomic>
#include <cstdint>

namespace bacnet {

enum class CommunicationState : std::uint8_t {
    Enable = 0,
    Disable = 1,
    DisableInitiation = 2,
};

class CommunicationControl {
public:
    /// The generation a change opened, for its duration timer.
    using Ticket = std::uint64_t;

    CommunicationState state() const noexcept {
        return static_cast<CommunicationState>(word_.load(std::memory_order_acquire) & state_mask);
    }

    Ticket set(CommunicationState state) noexcept;
    /// The timer of `ticket` ran out: back to ENABLE, unless a later change
    /// took over. True when the state reverted.
    bool expire(Ticket ticket) noexcept;

private:
    // The state in the low octet, the generation above it.
    static constexpr std::uint64_t state_mask = 0xFF;
    std::atomic<std::uint64_t> word_{0};
};

}  // namespace bacnet
