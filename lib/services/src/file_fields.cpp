#include "file_fields.hpp"

#include "bacnet/encoding/field_readers.hpp"
#include "bacnet/encoding/primitives.hpp"
#include "bacnet/encoding/tag.hpp"

#include <fmt/format.h>

#include <limits>
#include <string>
#include <utility>

namespace bacnet::detail {

Result<Decoded<Octets>> checked_slice(Octets data, std::size_t offset, std::string_view label) {
    auto header = decode_tag(data, offset);
    if (!header) return fail(std::move(header.error()));
    const std::size_t start = header->next;
    if (header->value.lvt > data.size() - start) {
        return fail(Error::decoding(start, fmt::format("{} truncated", label)));
    }
    return Decoded<Octets>{data.subspan(start, header->value.lvt), start + header->value.lvt};
}

Result<Decoded<std::uint32_t>> checked_unsigned_u32(Octets data, std::size_t offset, std::string_view label) {
    auto header = decode_tag(data, offset);
    if (!header) return fail(std::move(header.error()));
    // The tag decoder already refuses application tags with L/V/T 6 or 7.
    if (!header->value.is_application(2)) {
        return fail(Error::decoding(offset, fmt::format("{} expected application Unsigned", label)));
    }
    const std::size_t start = header->next;
    if (header->value.lvt > data.size() - start) {
        return fail(Error::decoding(start, fmt::format("{} truncated", label)));
    }
    auto value = decode_unsigned(data.subspan(start, header->value.lvt));
    if (!value) return fail(std::move(value.error()));
    if (*value > std::numeric_limits<std::uint32_t>::max()) {
        return fail(Error::decoding(start, fmt::format("{} {} exceeds u32", label, *value)));
    }
    return Decoded<std::uint32_t>{static_cast<std::uint32_t>(*value), start + header->value.lvt};
}

Result<Decoded<std::int32_t>> checked_signed(Octets data, std::size_t offset, std::string_view label) {
    auto contents = checked_slice(data, offset, label);
    if (!contents) return fail(std::move(contents.error()));
    auto value = decode_signed(contents->value);
    if (!value) return fail(std::move(value.error()));
    return Decoded<std::int32_t>{*value, contents->next};
}

Result<Decoded<ObjectIdentifier>> file_identifier(Octets data) {
    auto header = decode_tag(data, 0);
    if (!header) return fail(std::move(header.error()));
    auto contents = element_contents(data, *header, "file-identifier");
    if (!contents) return fail(std::move(contents.error()));
    auto id = ObjectIdentifier::decode(*contents);
    if (!id) return fail(std::move(id.error()));
    return Decoded<ObjectIdentifier>{*id, header->next + contents->size()};
}

Result<Decoded<FileAccess>> file_access(Octets data, std::size_t offset, std::string_view unknown_method) {
    auto header = decode_tag(data, offset);
    if (!header) return fail(std::move(header.error()));
    const Tag& tag = header->value;
    if (!tag.is_opening_of(0) && !tag.is_opening_of(1)) {
        return fail(Error::decoding(offset, std::string(unknown_method)));
    }
    auto contents = extract_context_value(data, header->next, tag.number);
    if (!contents) return fail(std::move(contents.error()));
    return Decoded<FileAccess>{FileAccess{tag.number, contents->value}, contents->next};
}

void encode_stream_access(ByteBuffer& buffer, std::int32_t start, Octets file_data) {
    encode_opening_tag(buffer, stream_access);
    encode_app_signed(buffer, start);
    encode_app_octet_string(buffer, file_data);
    encode_closing_tag(buffer, stream_access);
}

void encode_record_access(ByteBuffer& buffer, std::int32_t start, std::uint32_t count,
                          const std::vector<std::vector<std::uint8_t>>& records) {
    encode_opening_tag(buffer, record_access);
    encode_app_signed(buffer, start);
    encode_app_unsigned(buffer, count);
    for (const auto& octets : records) encode_app_octet_string(buffer, octets);
    encode_closing_tag(buffer, record_access);
}

}  // namespace bacnet::detail
