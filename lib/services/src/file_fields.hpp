// Fields shared by the AtomicReadFile and AtomicWriteFile codecs. Their
// requests are read leniently: the first field's tag is not checked and
// octets after the fields are ignored.
#pragma once

#include "bacnet/encoding/tag.hpp"
#include "bacnet/types/bytes.hpp"
#include "bacnet/types/error.hpp"
#include "bacnet/types/object_identifier.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace bacnet::detail {

using Octets = std::span<const std::uint8_t>;

// Opening tag numbers of the two access methods.
inline constexpr std::uint8_t stream_access = 0;
inline constexpr std::uint8_t record_access = 1;

/// The contents of whatever tag is at the reader; "{label} truncated" at the
/// contents when they run past the end.
Result<Octets> checked_slice(TagReader& reader, std::string_view label);

/// An application Unsigned that fits 32 bits: "{label} expected application
/// Unsigned" at the tag, "{label} truncated" and "{label} {value} exceeds
/// u32" at the contents.
Result<std::uint32_t> checked_unsigned_u32(TagReader& reader, std::string_view label);

/// A Signed in the contents of whatever tag is at the reader.
Result<std::int32_t> checked_signed(TagReader& reader, std::string_view label);

/// The file identifier, from the contents of whatever tag is at the reader;
/// `BufferTooShort` when they run past the end.
Result<ObjectIdentifier> file_identifier(TagReader& reader);

/// The access choice at the reader: the number of its opening tag (0 stream,
/// 1 record) and the contents up to the matching closing tag, which the
/// reader then follows. Any other tag there is `unknown_method` at that tag.
struct FileAccess {
    std::uint8_t method;
    Octets contents;
};
Result<FileAccess> file_access(TagReader& reader, std::string_view unknown_method);

/// [0] with an application Signed start and an application OCTET STRING.
void encode_stream_access(ByteBuffer& buffer, std::int32_t start, Octets file_data);
/// [1] with an application Signed start, an application Unsigned count and
/// each record as an application OCTET STRING; the count is written as held.
void encode_record_access(ByteBuffer& buffer, std::int32_t start, std::uint32_t count,
                          const std::vector<std::vector<std::uint8_t>>& records);

}  // namespace bacnet::detail
