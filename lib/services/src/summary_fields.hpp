// Readers of one primitive element with the messages of the alarm and event
// query codecs: the element's contents, the reader then following them.
#pragma once

#include "bacnet/encoding/tag.hpp"
#include "bacnet/types/error.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace bacnet::detail {

/// `wrong_tag` at the tag when the element at the reader is not the expected
/// one (`application` tag or primitive context tag `tag`); `truncated` at
/// the contents start when they run past the end of the data.
inline Result<std::span<const std::uint8_t>> summary_field(TagReader& reader, bool application, std::uint8_t tag,
                                                           std::string_view wrong_tag, std::string_view truncated) {
    const std::size_t offset = reader.offset();
    auto header = reader.tag();
    if (!header) return fail(std::move(header.error()));
    const bool expected = application ? header->is_application(tag) : header->is_context(tag);
    if (!expected) return fail(Error::decoding(offset, std::string(wrong_tag)));
    const std::size_t start = reader.offset();
    auto contents = reader.take(header->lvt);
    if (!contents) return fail(Error::decoding(start, std::string(truncated)));
    return *contents;
}

}  // namespace bacnet::detail
