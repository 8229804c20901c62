// SipHash-1-3 (one compression round, three finalization rounds), 64-bit.
#pragma once

#include <cstdint>
#include <span>

namespace varno::core {

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data) noexcept;

}  // namespace varno::core
