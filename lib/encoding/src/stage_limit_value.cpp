/*
 * Converts a stage limit value between its struct and three consecutive application-tagged fields:
 * a REAL limit, a BIT STRING of stage values and a REAL deadband. Decoding reads them in that
 * order and stops at the first failure, leaving the reader advanced. Encoding writes the same
 * order, and both directions put the first flag in the highest bit of the first octet.
 */
#include "bacnet/encoding/stage_limit_value.hpp"

#include "bacnet/encoding/application_value.hpp"
#include "bacnet/encoding/tag.hpp"

#include <algorithm>
#include <bit>
#include <utility>

namespace bacnet {

namespace {

using Span = std::span<const std::uint8_t>;

// The refusal text is used only when a well-formed value has the wrong type; reader errors pass
// through unchanged. The reported offset lies after the value, since it has been read by then.
Result<float> decode_real_field(TagReader& reader, const char* refusal) {
    auto value = reader.application_value();
    if (!value) return fail(std::move(value.error()));
    const auto* real = value->as<PropertyValue::Real>();
    if (real == nullptr) return fail(Error::decoding(reader.offset(), refusal));
    return real->value;
}

// One flag per bit, first bit first; `at` is where refusals are reported.
Result<std::vector<bool>> unpack_values(const PropertyValue::BitString& bits, std::size_t at) {
    if (bits.data.empty()) {
        if (bits.unused_bits != 0) {
            return fail(Error::decoding(at, "empty stage values BIT STRING must declare zero unused bits"));
        }
        return std::vector<bool>{};
    }
    // The unused bits are the lowest ones of the last octet: 6 unused bits give mask 0x3F.
    // Requiring them to be zero leaves a list of flags only one accepted spelling.
    const std::uint8_t padding_mask = static_cast<std::uint8_t>((1u << bits.unused_bits) - 1);
    if ((bits.data.back() & padding_mask) != 0) {
        return fail(Error::decoding(at, "stage values BIT STRING has nonzero padding bits"));
    }
    const std::size_t total = bits.data.size() * 8;
    if (bits.unused_bits > total) return fail(Error::decoding(at, "invalid stage values BIT STRING length"));

    // Two octets with 6 unused bits give 16 - 6 = 10 flags; flag 9 is then read from octet 1 at
    // shift 6.
    std::vector<bool> values(total - bits.unused_bits);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = ((bits.data[i / 8] >> (7 - i % 8)) & 1) != 0;
    return values;
}

void put_real(ByteBuffer& buffer, float value) {
    // Application tag 4 with length 4, packed into one header octet; the float's bit pattern
    // follows.
    buffer.put_u8(0x44);
    buffer.put_u32(std::bit_cast<std::uint32_t>(value));
}

}  // namespace

Result<BACnetStageLimitValue> decode_stage_limit_value(TagReader& reader) {
    BACnetStageLimitValue stage;

    auto limit = decode_real_field(reader, "stage limit must be application REAL");
    if (!limit) return fail(std::move(limit.error()));
    stage.limit = *limit;

    auto values = reader.application_value();
    if (!values) return fail(std::move(values.error()));
    const auto* bits = values->as<PropertyValue::BitString>();
    if (bits == nullptr) return fail(Error::decoding(reader.offset(), "stage values must be application BIT STRING"));
    auto unpacked = unpack_values(*bits, reader.offset());
    if (!unpacked) return fail(std::move(unpacked.error()));
    stage.values = std::move(*unpacked);

    auto deadband = decode_real_field(reader, "stage deadband must be application REAL");
    if (!deadband) return fail(std::move(deadband.error()));
    stage.deadband = *deadband;

    return stage;
}

void encode_stage_limit_value(ByteBuffer& buffer, const BACnetStageLimitValue& value) {
    put_real(buffer, value.limit);

    const std::size_t count = value.values.size();
    const std::size_t octets = (count + 7) / 8;
    // The length includes the leading unused-bits octet. Ten flags need 2 octets, so the length is
    // 3 and the unused count is 16 - 10 = 6. No flags give length 1 and a count of 0, which the
    // decoder accepts as empty.
    encode_tag(buffer, 8, TagClass::Application, static_cast<std::uint32_t>(octets + 1));
    buffer.put_u8(static_cast<std::uint8_t>(octets * 8 - count));
    for (std::size_t o = 0; o < octets; ++o) {
        std::uint8_t octet = 0;
        // The second condition stops at the last flag, leaving the padding bits zero as
        // unpack_values demands.
        for (std::size_t b = 0; b < 8 && o * 8 + b < count; ++b) {
            if (value.values[o * 8 + b]) octet = static_cast<std::uint8_t>(octet | (0x80u >> b));
        }
        buffer.put_u8(octet);
    }

    put_real(buffer, value.deadband);
}

// Order matters, and lists of different lengths are unequal. Elements are compared with their own
// equality operator.
bool stage_limit_values_equal(std::span<const BACnetStageLimitValue> a, std::span<const BACnetStageLimitValue> b) {
    return std::ranges::equal(a, b);
}

}  // namespace bacnet
