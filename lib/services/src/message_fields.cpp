#include "message_fields.hpp"

#include "bacnet/encoding/primitives.hpp"
#include "bacnet/encoding/tag.hpp"

#include <string>
#include <utility>

namespace bacnet::detail {

Result<Decoded<std::span<const std::uint8_t>>> message_field(std::span<const std::uint8_t> data,
                                                             std::size_t offset, std::uint8_t tag,
                                                             std::string_view wrong_tag, std::string_view truncated) {
    auto header = decode_tag(data, offset);
    if (!header) return fail(std::move(header.error()));
    if (!header->value.is_context(tag)) return fail(Error::decoding(offset, std::string(wrong_tag)));
    const std::size_t start = header->next;
    const std::uint32_t length = header->value.lvt;
    if (length > data.size() - start) return fail(Error::decoding(start, std::string(truncated)));
    return Decoded<std::span<const std::uint8_t>>{data.subspan(start, length), start + length};
}

}  // namespace bacnet::detail
