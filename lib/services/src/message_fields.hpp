// The field reader shared by the private transfer and text message
// decoders, whose refusals name the field in their own words.
#pragma once

#include "bacnet/encoding/tag.hpp"
#include "bacnet/types/error.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace bacnet::detail {

/// The contents of the primitive context tag `tag` at the reader: `wrong_tag`
/// at the tag when another element stands there, `truncated` at the
/// contents when they run past the end. Tag decoder errors pass through.
Result<std::span<const std::uint8_t>> message_field(TagReader& reader, std::uint8_t tag, std::string_view wrong_tag,
                                                    std::string_view truncated);

}  // namespace bacnet::detail
