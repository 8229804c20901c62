/*
 * Reads one context-tagged field and returns a view of its contents, leaving the reader just
 * behind them. The view points into the reader's data and must not outlive it.
 */
#include "message_fields.hpp"

#include "bacnet/encoding/primitives.hpp"
#include "bacnet/encoding/tag.hpp"

#include <string>
#include <utility>

namespace bacnet::detail {

Result<std::span<const std::uint8_t>> message_field(TagReader& reader, std::uint8_t tag, std::string_view wrong_tag,
                                                    std::string_view truncated) {
    const std::size_t offset = reader.offset();
    auto header = reader.tag();
    if (!header) return fail(std::move(header.error()));
    if (!header->is_context(tag)) return fail(Error::decoding(offset, std::string(wrong_tag)));
    // Second position, behind the header: with a one-octet header at offset 4, a wrong tag is
    // reported at 4 and truncated contents at 5.
    const std::size_t start = reader.offset();
    auto contents = reader.take(header->lvt);
    if (!contents) return fail(Error::decoding(start, std::string(truncated)));
    return *contents;
}

}  // namespace bacnet::detail
