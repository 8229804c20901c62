// Readers of one primitive element with the messages of the alarm and event
// query codecs: the element's contents and the offset after them.
#pragma once

#include "bacnet/encoding/decoded.hpp"
#include "bacnet/encoding/tag.hpp"
#include "bacnet/types/error.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace bacnet::detail {

/// `wrong_tag` at the tag when the element at `offset` is not the expected
/// one (`application` tag or primitive context tag `tag`); `truncated` at
/// the contents start when they run past the end of `data`.
inline Result<Decoded<std::span<const std::uint8_t>>> summary_field(std::span<const std::uint8_t> data,
                                                                    std::size_t offset, bool application,
                                                                    std::uint8_t tag, std::string_view wrong_tag,
                                                                    std::string_view truncated) {
    auto header = decode_tag(data, offset);
    if (!header) return fail(std::move(header.error()));
    const bool expected = application ? header->value.is_application(tag) : header->value.is_context(tag);
    if (!expected) return fail(Error::decoding(offset, std::string(wrong_tag)));
    const std::size_t start = header->next;
    const std::size_t length = header->value.lvt;
    if (length > data.size() - start) return fail(Error::decoding(start, std::string(truncated)));
    return Decoded<std::span<const std::uint8_t>>{data.subspan(start, length), start + length};
}

}  // namespace bacnet::detail
