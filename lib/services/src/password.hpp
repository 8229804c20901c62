// The password of DeviceCommunicationControl and ReinitializeDevice.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace bacnet::detail {

inline constexpr std::size_t max_password_characters = 20;

/// Characters, not octets, of UTF-8 text.
inline std::size_t character_count(std::string_view text) noexcept {
    return static_cast<std::size_t>(
        std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace bacnet::detail
