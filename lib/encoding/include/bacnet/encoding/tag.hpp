// Tag headers: the header in front of every encoded element, and the
// opening and closing tags of constructed elements.
#pragma once

#include "bacnet/encoding/decoded.hpp"
#include "bacnet/types/bytes.hpp"
#include "bacnet/types/error.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace bacnet {

enum class TagClass : std::uint8_t { Application, Context };

/// The largest contents length a tag may announce (1 MiB).
inline constexpr std::uint32_t max_tag_length = 1048576;

struct Tag {
    std::uint8_t number = 0;
    TagClass tag_class = TagClass::Application;
    /// Contents length in octets; for an application Boolean the value
    /// itself (0 or 1); 0 for opening and closing tags.
    std::uint32_t lvt = 0;
    bool is_opening = false;
    bool is_closing = false;

    bool is_context(std::uint8_t n) const noexcept {
        return tag_class == TagClass::Context && number == n && !is_opening && !is_closing;
    }
    bool is_application(std::uint8_t n) const noexcept {
        return tag_class == TagClass::Application && number == n;
    }
    bool is_opening_of(std::uint8_t n) const noexcept { return is_opening && number == n; }
    bool is_closing_of(std::uint8_t n) const noexcept { return is_closing && number == n; }

    friend bool operator==(const Tag&, const Tag&) noexcept = default;
};

/// The tag header at `offset`; refuses non-canonical headers. It does not
/// check that the contents fit in `data`.
Result<Decoded<Tag>> decode_tag(std::span<const std::uint8_t> data, std::size_t offset);

/// Appends a header in its shortest form.
void encode_tag(ByteBuffer& buffer, std::uint8_t number, TagClass tag_class, std::uint32_t length);
void encode_opening_tag(ByteBuffer& buffer, std::uint8_t number);
void encode_closing_tag(ByteBuffer& buffer, std::uint8_t number);

/// `offset` is the first octet after an opening tag `number`: the octets up
/// to (not including) the matching closing tag, and the offset after it.
/// Nested constructed elements are skipped whole.
Result<Decoded<std::span<const std::uint8_t>>> extract_context_value(std::span<const std::uint8_t> data,
                                                                     std::size_t offset, std::uint8_t number);

/// The contents of a context-tagged primitive `number` at `offset`, or
/// nothing (offset unchanged) when another element or the end is there.
Result<std::optional<Decoded<std::span<const std::uint8_t>>>> decode_optional_context(
    std::span<const std::uint8_t> data, std::size_t offset, std::uint8_t number);

}  // namespace bacnet
