/*
 * Reads and writes the fields that the file access codecs share. Each reader consumes one tag and
 * its contents from the caller's TagReader and leaves it at what follows, so calls must come in
 * wire order. Failures travel back in the Result. Returned slices are spans that own no octets, so
 * the data they view must outlive them. The two writers append straight to the buffer and report
 * no errors.
 */
#include "file_fields.hpp"

#include "bacnet/encoding/field_readers.hpp"
#include "bacnet/encoding/primitives.hpp"
#include "bacnet/encoding/tag.hpp"

#include <fmt/format.h>

#include <limits>
#include <string>
#include <utility>

namespace bacnet::detail {

Result<Octets> checked_slice(TagReader& reader, std::string_view label) {
    auto header = reader.tag();
    if (!header) return fail(std::move(header.error()));
    // Noted before the take, so a truncation error points at the first content octet rather than
    // at the tag.
    const std::size_t start = reader.offset();
    auto contents = reader.take(header->lvt);
    if (!contents) return fail(Error::decoding(start, fmt::format("{} truncated", label)));
    return *contents;
}

Result<std::uint32_t> checked_unsigned_u32(TagReader& reader, std::string_view label) {
    // Noted before the tag is read because a wrong tag is reported here, while length and range
    // errors use the later start.
    const std::size_t offset = reader.offset();
    auto header = reader.tag();
    if (!header) return fail(std::move(header.error()));
    // The tag decoder already refuses application tags with L/V/T 6 or 7.
    if (!header->is_application(2)) {
        return fail(Error::decoding(offset, fmt::format("{} expected application Unsigned", label)));
    }
    const std::size_t start = reader.offset();
    auto contents = reader.take(header->lvt);
    if (!contents) return fail(Error::decoding(start, fmt::format("{} truncated", label)));
    auto value = decode_unsigned(*contents);
    if (!value) return fail(std::move(value.error()));
    // Checked before the narrowing cast: contents 01 00 00 00 00 hold 4294967296, which the cast
    // alone would turn into 0.
    if (*value > std::numeric_limits<std::uint32_t>::max()) {
        return fail(Error::decoding(start, fmt::format("{} {} exceeds u32", label, *value)));
    }
    return static_cast<std::uint32_t>(*value);
}

Result<std::int32_t> checked_signed(TagReader& reader, std::string_view label) {
    // The label only reaches truncation errors; a failure in decode_signed is returned without it.
    auto contents = checked_slice(reader, label);
    if (!contents) return fail(std::move(contents.error()));
    return decode_signed(*contents);
}

Result<ObjectIdentifier> file_identifier(TagReader& reader) {
    auto header = reader.tag();
    if (!header) return fail(std::move(header.error()));
    auto contents = reader.contents(*header);
    if (!contents) return fail(std::move(contents.error()));
    return ObjectIdentifier::decode(*contents);
}

Result<FileAccess> file_access(TagReader& reader, std::string_view unknown_method) {
    const std::size_t offset = reader.offset();
    auto header = reader.tag();
    if (!header) return fail(std::move(header.error()));
    const Tag& tag = *header;
    // Testing for the opening form, not just the number, keeps a primitive context tag 0 or 1 from
    // passing as an access choice.
    if (!tag.is_opening_of(0) && !tag.is_opening_of(1)) {
        return fail(Error::decoding(offset, std::string(unknown_method)));
    }
    auto contents = reader.enclosed(tag.number);
    if (!contents) return fail(std::move(contents.error()));
    return FileAccess{tag.number, *contents};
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
