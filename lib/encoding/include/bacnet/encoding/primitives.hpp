// Primitive contents: their decoders (given exactly the contents octets of
// one element, errors at offset 0) and their application- and
// context-tagged encoders.
#pragma once

#include "bacnet/types/bytes.hpp"
#include "bacnet/types/date_time.hpp"
#include "bacnet/types/error.hpp"
#include "bacnet/types/object_identifier.hpp"
#include "bacnet/types/open_enum.hpp"
#include "bacnet/types/property_value.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace bacnet {

// Character sets, the first contents octet of a CharacterString.
enum class CharacterSet : std::uint8_t {
    Utf8 = 0,
    IbmMicrosoftDbcs = 1,
    JisX0208 = 2,
    Ucs4 = 3,
    Ucs2 = 4,
    Iso8859_1 = 5,
};

// Contents decoders.
Result<std::uint64_t> decode_unsigned(std::span<const std::uint8_t> contents);
Result<std::int32_t> decode_signed(std::span<const std::uint8_t> contents);
/// As decode_signed, but refuses a redundant sign octet.
Result<std::int32_t> decode_signed_canonical(std::span<const std::uint8_t> contents);
Result<float> decode_real(std::span<const std::uint8_t> contents);
Result<double> decode_double(std::span<const std::uint8_t> contents);
Result<PropertyValue::BitString> decode_bit_string(std::span<const std::uint8_t> contents);
/// UTF-8 text from character sets 0 (UTF-8), 4 (UCS-2) and 5 (ISO 8859-1).
Result<std::string> decode_character_string(std::span<const std::uint8_t> contents);

// Encoders. Context tag numbers above 14 are written in the extended form.
/// The minimal 1 to 8 contents octets, no tag.
void encode_unsigned(ByteBuffer& buffer, std::uint64_t value);
void encode_app_boolean(ByteBuffer& buffer, bool value);
void encode_ctx_boolean(ByteBuffer& buffer, std::uint8_t number, bool value);
void encode_app_unsigned(ByteBuffer& buffer, std::uint64_t value);
void encode_ctx_unsigned(ByteBuffer& buffer, std::uint8_t number, std::uint64_t value);
void encode_app_signed(ByteBuffer& buffer, std::int32_t value);
void encode_ctx_signed(ByteBuffer& buffer, std::uint8_t number, std::int32_t value);
void encode_ctx_real(ByteBuffer& buffer, std::uint8_t number, float value);
void encode_ctx_double(ByteBuffer& buffer, std::uint8_t number, double value);
void encode_app_octet_string(ByteBuffer& buffer, std::span<const std::uint8_t> octets);
void encode_ctx_octet_string(ByteBuffer& buffer, std::uint8_t number, std::span<const std::uint8_t> octets);
/// Character set 0 and the text's octets; refuses texts of 2^32 - 1 octets
/// or more before appending anything.
Result<void> encode_app_character_string(ByteBuffer& buffer, std::string_view text);
Result<void> encode_ctx_character_string(ByteBuffer& buffer, std::uint8_t number, std::string_view text);
void encode_app_bit_string(ByteBuffer& buffer, std::uint8_t unused_bits, std::span<const std::uint8_t> octets);
void encode_ctx_bit_string(ByteBuffer& buffer, std::uint8_t number, std::uint8_t unused_bits,
                           std::span<const std::uint8_t> octets);
void encode_app_enumerated(ByteBuffer& buffer, std::uint32_t value);
template <OpenEnumeration E>
void encode_app_enumerated(ByteBuffer& buffer, E value) {
    encode_app_enumerated(buffer, std::uint32_t{value.value});
}
void encode_ctx_enumerated(ByteBuffer& buffer, std::uint8_t number, std::uint32_t value);
void encode_app_date(ByteBuffer& buffer, const Date& date);
void encode_app_time(ByteBuffer& buffer, const Time& time);
/// Whether `id` fits the encoded form: an `Encoding` error when its type
/// exceeds the 10-bit maximum 1023 or its instance exceeds 4194303.
[[nodiscard]] Result<void> check_object_identifier(const ObjectIdentifier& id);
/// Refuse an identifier that `check_object_identifier` refuses, before
/// appending anything.
[[nodiscard]] Result<void> encode_app_object_id(ByteBuffer& buffer, const ObjectIdentifier& id);
[[nodiscard]] Result<void> encode_ctx_object_id(ByteBuffer& buffer, std::uint8_t number, const ObjectIdentifier& id);

}  // namespace bacnet
