// The one reader of raw octet layouts (datalink frames, BVLL and BVLC
// headers): it walks a message front to back and every position it reports
// is the absolute offset in that message, so a decoder names a fault where
// it is. Reads are unchecked; a decoder asks `has` first and reports its own
// text for a short message.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace bacnet {

class OctetCursor {
public:
    explicit OctetCursor(std::span<const std::uint8_t> octets, std::size_t at = 0) noexcept
        : octets_(octets), at_(at) {}

    std::size_t offset() const noexcept { return at_; }
    /// The whole message the cursor walks.
    std::span<const std::uint8_t> octets() const noexcept { return octets_; }
    std::size_t remaining() const noexcept { return at_ < octets_.size() ? octets_.size() - at_ : 0; }
    bool has(std::size_t count) const noexcept { return remaining() >= count; }
    bool at_end() const noexcept { return remaining() == 0; }

    std::uint8_t peek() const noexcept { return octets_[at_]; }
    std::uint8_t u8() noexcept { return octets_[at_++]; }
    /// Big-endian, as every BACnet header field is.
    std::uint16_t u16() noexcept {
        const auto value = static_cast<std::uint16_t>((octets_[at_] << 8) | octets_[at_ + 1]);
        at_ += 2;
        return value;
    }
    std::uint32_t u24() noexcept {
        const std::uint32_t value = (std::uint32_t{octets_[at_]} << 16) | (std::uint32_t{octets_[at_ + 1]} << 8) |
                                    std::uint32_t{octets_[at_ + 2]};
        at_ += 3;
        return value;
    }
    std::uint32_t u32() noexcept {
        const std::uint32_t value = (std::uint32_t{u16()} << 16);
        return value | u16();
    }
    std::span<const std::uint8_t> take(std::size_t count) noexcept {
        const auto part = octets_.subspan(at_, count);
        at_ += count;
        return part;
    }
    template <std::size_t N>
    std::array<std::uint8_t, N> array() noexcept {
        std::array<std::uint8_t, N> out{};
        std::ranges::copy(take(N), out.begin());
        return out;
    }
    std::span<const std::uint8_t> rest() noexcept { return take(remaining()); }
    void skip(std::size_t count) noexcept { at_ += count; }

private:
    std::span<const std::uint8_t> octets_;
    std::size_t at_;
};

}  // namespace bacnet
