// Readers of single tagged fields and validators of whole tagged sequences,
// the building blocks of the constructed-value and service codecs.
//
// Each reader decodes the tag header at the reader's position (its errors
// pass through), checks the tag and returns the value, the reader just past
// it. A wrong tag is a `Decoding` error at the tag's offset whose message
// begins with `name`, the production being decoded. Contents must lie within
// the data: `BufferTooShort` otherwise.
#pragma once

#include "bacnet/encoding/tag.hpp"
#include "bacnet/types/error.hpp"
#include "bacnet/types/property_value.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace bacnet {

/// The most items a decoder reads from one list, or a validator from one
/// level of a sequence: bounds the work a hostile list can cause.
inline constexpr std::size_t max_list_items = 10000;

/// Opening or closing context tag `tag`; the reader follows it.
Result<void> expect_opening(TagReader& reader, std::uint8_t tag, std::string_view name);
Result<void> expect_closing(TagReader& reader, std::uint8_t tag, std::string_view name);

/// Primitive context tag `tag` of length 4, most significant octet first.
Result<float> decode_ctx_real(TagReader& reader, std::uint8_t tag, std::string_view name);
/// Primitive context tag `tag`, 1 to 8 contents octets.
Result<std::uint64_t> decode_ctx_unsigned(TagReader& reader, std::uint8_t tag, std::string_view name);
Result<PropertyValue::BitString> decode_ctx_bit_string(TagReader& reader, std::uint8_t tag, std::string_view name);

/// Application tag 2, 1 to 8 contents octets.
Result<std::uint64_t> decode_app_unsigned(TagReader& reader, std::string_view name);
Result<PropertyValue::BitString> decode_app_bit_string(TagReader& reader, std::string_view name);
/// Application tag 9; 1 to 8 contents octets whose value fits 32 bits.
Result<std::uint32_t> decode_app_enumerated(TagReader& reader, std::string_view name);
/// Application tag 7, converted to UTF-8 text.
Result<std::string> decode_app_character_string(TagReader& reader, std::string_view name);

/// Succeeds when the whole of `data` is a sequence of well-formed tagged
/// items: application values checked strictly, context primitives whole,
/// constructed items checked level by level. Error offsets count from the
/// start of the level being checked.
Result<void> validate_tlv_sequence(std::span<const std::uint8_t> data, std::string_view name);

/// Succeeds when the whole of `data` is the parameter list of an extended
/// event or fault algorithm: application values and references, each
/// reference a device object property reference enclosed in [0].
Result<void> validate_extended_parameters(std::span<const std::uint8_t> data, std::string_view name);

/// A validator's refusal as the `Encoding` error of the encoder that ran it,
/// carrying the refusal's whole display text.
inline Error encoding_error_from(const Error& refusal) { return Error::encoding(refusal.message()); }


}  // namespace bacnet
