// Tag headers: the header in front of every encoded element, and the
// opening and closing tags of constructed elements.
#pragma once

#include "bacnet/encoding/octet_cursor.hpp"
#include "bacnet/types/bytes.hpp"
#include "bacnet/types/error.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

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

class PropertyValue;

/// Reads tagged elements front to back on one octet cursor. Every offset it
/// reports, in its position and in its errors, is absolute in the message.
/// A read that fails leaves the position unspecified: a decoder that fails
/// stops there. A read that finds something other than what it looks for
/// and says so without failing (`optional_context`, `take`) does not move.
class TagReader {
public:
    using Octets = std::span<const std::uint8_t>;

    explicit TagReader(Octets data, std::size_t at = 0) noexcept : cursor_(data, at) {}

    Octets data() const noexcept { return cursor_.octets(); }
    std::size_t offset() const noexcept { return cursor_.offset(); }
    std::size_t remaining() const noexcept { return cursor_.remaining(); }
    bool at_end() const noexcept { return cursor_.at_end(); }
    void seek(std::size_t at) noexcept { cursor_ = OctetCursor(data(), at); }

    /// The tag header at the position, which then follows it; refuses
    /// non-canonical headers. It does not check that the contents fit.
    Result<Tag> tag();
    /// The header `tag` would read, without moving.
    Result<Tag> peek() const;
    /// Whether closing tag `number` is at the position; a tag that does not
    /// decode is an error.
    Result<bool> at_closing(std::uint8_t number) const;
    /// Whether a context-tagged primitive `number` is at the position; false
    /// at the end. A tag that does not decode is an error.
    Result<bool> at_context(std::uint8_t number) const;
    /// The header of a context-tagged primitive `number` at the position,
    /// which then follows it; nothing (not moving) when another element or
    /// the end is there. A tag that does not decode is an error.
    Result<std::optional<Tag>> context_header(std::uint8_t number);
    /// Moves past an opening tag `number` at the position, and says whether
    /// one was there; the end or another element leaves it where it is.
    Result<bool> skip_opening(std::uint8_t number);

    /// The next `length` octets, or nothing (not moving) when fewer remain.
    std::optional<Octets> take(std::size_t length) noexcept;
    /// The contents of the primitive whose header `header` was just read;
    /// `BufferTooShort` when they run past the end.
    Result<Octets> contents(const Tag& header);

    /// The contents of a context-tagged primitive `number` at the position,
    /// or nothing (not moving) when another element or the end is there.
    Result<std::optional<Octets>> optional_context(std::uint8_t number);
    /// Just after an opening tag `number`: the octets up to (not including)
    /// the matching closing tag; the position follows that closing tag.
    /// Nested constructed elements are skipped whole.
    Result<Octets> enclosed(std::uint8_t number);

    /// The element at the position: an application primitive as its kind, a
    /// context primitive or a whole constructed element as `ApplicationData`.
    Result<PropertyValue> application_value();
    /// Moves past the element `application_value` would read, with every
    /// check but without building the value.
    Result<void> skip_value();
    /// Moves past the application-tagged element at the position, checked
    /// strictly: signed integers canonical, character strings of every
    /// character set well formed.
    Result<void> validate_value();

private:
    OctetCursor cursor_;
};

/// What `decode(reader, args...)` reads from the whole of `data`; nothing
/// when it fails or stops short of the end.
template <class Decode, class... Args>
auto decode_exactly(std::span<const std::uint8_t> data, Decode&& decode, Args&&... args)
    -> std::optional<typename std::invoke_result_t<Decode, TagReader&, Args...>::value_type> {
    TagReader reader(data);
    auto decoded = std::forward<Decode>(decode)(reader, std::forward<Args>(args)...);
    if (!decoded || !reader.at_end()) return std::nullopt;
    return std::move(*decoded);
}

/// Appends a header in its shortest form.
void encode_tag(ByteBuffer& buffer, std::uint8_t number, TagClass tag_class, std::uint32_t length);
void encode_opening_tag(ByteBuffer& buffer, std::uint8_t number);
void encode_closing_tag(ByteBuffer& buffer, std::uint8_t number);

}  // namespace bacnet
