/*
 * Reads and writes one BACnetPropertyStates choice, whose context tag number selects the kind of
 * value. Decoding starts in decode_property_state, which reads the header, handles the constructed
 * form itself and hands primitive contents to primitive_state. Encoding visits the alternative
 * held and appends to the caller's buffer, so a decoded state goes out under the tag it came in
 * with. The factories for extended and proprietary states enforce the tag ranges, and as_u32
 * reduces a state to a plain number.
 */
#include "bacnet/encoding/property_states.hpp"

#include "bacnet/encoding/field_readers.hpp"
#include "bacnet/encoding/primitives.hpp"
#include "bacnet/encoding/tag.hpp"

#include <fmt/format.h>

#include <limits>
#include <type_traits>
#include <utility>

namespace bacnet {

namespace {

using Span = std::span<const std::uint8_t>;

constexpr std::string_view body_name = "proprietary property-state body";
constexpr std::uint8_t integer_tag = 41;
constexpr std::uint8_t extended_tag = 63;
constexpr std::uint8_t first_proprietary_tag = 64;
constexpr std::uint8_t last_proprietary_tag = 254;
// An extended state packs two numbers into one unsigned, tag * 100000 + value, so 25500007 means
// tag 255 and value 7.
constexpr std::uint32_t extended_factor = 100000;

bool is_proprietary_tag(std::uint8_t tag) noexcept {
    return tag >= first_proprietary_tag && tag <= last_proprietary_tag;
}

// Unsigned contents of 1 to 8 octets whose value fits 32 bits; `at` is where
// the contents start.
Result<std::uint32_t> read_u32(Span contents, std::size_t at) {
    auto value = decode_unsigned(contents);
    if (!value) return fail(std::move(value.error()));
    if (*value > std::numeric_limits<std::uint32_t>::max()) {
        return fail(Error::decoding(at, "BACnetPropertyStates: contents exceed u32"));
    }
    return static_cast<std::uint32_t>(*value);
}

// Tests the tag number against each kind in turn. `offset` is the position of the header and `at`
// that of the first contents octet: a boolean of the wrong length or a reserved tag is reported at
// the header, a boolean or unsigned out of range at the contents.
Result<BACnetPropertyStates> primitive_state(std::uint8_t tag, Span contents, std::size_t offset, std::size_t at) {
    using States = BACnetPropertyStates;
    if (tag == 0) {
        // The length is tested before contents[0] is read, because empty contents have no first
        // octet.
        if (contents.size() != 1) {
            return fail(Error::decoding(
                offset, fmt::format("BACnetPropertyStates boolean-value: expected 1 contents octet, got {}",
                                    contents.size())));
        }
        if (contents[0] > 1) {
            return fail(Error::decoding(
                at, fmt::format("BACnetPropertyStates boolean-value must be 0 or 1, got {}", contents[0])));
        }
        return States{States::Boolean{contents[0] == 1}};
    }
    // This test has to precede the cast to PropertyStateTag, which would accept a number of any
    // kind.
    if (is_enumerated_property_state_tag(tag)) {
        auto value = read_u32(contents, at);
        if (!value) return fail(std::move(value.error()));
        return States{States::Enumerated{static_cast<PropertyStateTag>(tag), *value}};
    }
    if (tag == integer_tag) {
        auto value = decode_signed_canonical(contents);
        if (!value) return fail(std::move(value.error()));
        return States{States::Integer{*value}};
    }
    if (tag == extended_tag) {
        auto number = read_u32(contents, at);
        if (!number) return fail(std::move(number.error()));
        // Numbers below 25500000 are refused here, because their tag part would be 254 or less.
        auto extended = BACnetExtendedPropertyState::from_encoded(*number);
        if (!extended) return fail(std::move(extended.error()));
        return States{std::move(*extended)};
    }
    if (is_proprietary_tag(tag)) {
        auto proprietary = BACnetProprietaryPropertyState::primitive(tag, {contents.begin(), contents.end()});
        if (!proprietary) return fail(std::move(proprietary.error()));
        return States{std::move(*proprietary)};
    }
    // The numbers left over are 26, 29, 35, 61, 62 and 255.
    return fail(Error::decoding(offset, fmt::format("BACnetPropertyStates context tag {} is reserved", tag)));
}

// The opening tag, `contents` and the closing tag, once `contents` are a
// well-formed sequence that the closing tag really ends.
Result<ByteBuffer> enclosed(std::uint8_t tag, Span contents) {
    if (auto valid = validate_tlv_sequence(contents, body_name); !valid) return fail(std::move(valid.error()));
    // Tag numbers above 14 need a second octet, so the opening and closing tags take two octets
    // each, the 4 added here.
    ByteBuffer scratch(contents.size() + 4);
    encode_opening_tag(scratch, tag);
    const std::size_t start = scratch.size();
    scratch.append(contents);
    encode_closing_tag(scratch, tag);
    // Reading starts behind the opening tag and looks for the matching closing tag, as the decoder
    // does. If the contents closed the tag themselves, the body would end early and the octets
    // left over would fail the at_end test.
    TagReader reader(scratch.span(), start);
    if (auto extracted = reader.enclosed(tag); !extracted) return fail(std::move(extracted.error()));
    if (!reader.at_end()) {
        return fail(Error::decoding(reader.offset(), std::string(body_name) + " has trailing data"));
    }
    return scratch;
}

}  // namespace

// 41 is left out because its contents are signed and decode as Integer, while 26, 29 and 35 match
// no kind. A number added here is at once accepted by the decoder and cast to PropertyStateTag.
bool is_enumerated_property_state_tag(std::uint8_t tag) noexcept {
    return tag >= 1 && tag <= 60 && tag != 26 && tag != 29 && tag != 35 && tag != integer_tag;
}

// Keeping the value below 100000 makes the packed number unambiguous: division and remainder by
// the factor give back exactly these two parts.
Result<BACnetExtendedPropertyState> BACnetExtendedPropertyState::create(std::uint32_t tag, std::uint32_t value) {
    if (tag <= last_proprietary_tag) return fail(Error::decoding(0, "extended property-state tag must exceed 254"));
    if (value >= extended_factor) {
        return fail(Error::decoding(0, "extended property-state value must be below 100000"));
    }
    // The sum is formed in 64 bits, since a 32-bit product could wrap and pass the test. Tag 42949
    // with value 67295 gives 4294967295 and is the largest pair; value 67296 is refused.
    if (std::uint64_t{tag} * extended_factor + value > std::numeric_limits<std::uint32_t>::max()) {
        return fail(Error::decoding(0, "extended property-state value exceeds u32"));
    }
    return BACnetExtendedPropertyState(tag, value);
}

Result<BACnetExtendedPropertyState> BACnetExtendedPropertyState::from_encoded(std::uint32_t number) {
    return create(number / extended_factor, number % extended_factor);
}

// Checks the tag only. Whether constructed contents are well formed is tested by the decoder
// before it builds the state, and by enclosed when the state is written.
Result<BACnetProprietaryPropertyState> BACnetProprietaryPropertyState::create(std::uint8_t tag,
                                                                              std::vector<std::uint8_t> contents,
                                                                              bool constructed) {
    if (!is_proprietary_tag(tag)) {
        return fail(Error::decoding(0, "proprietary property-state tag must be in 64..=254"));
    }
    return BACnetProprietaryPropertyState(tag, std::move(contents), constructed);
}

Result<BACnetPropertyStates> decode_property_state(TagReader& reader) {
    const std::size_t offset = reader.offset();
    auto header = reader.tag();
    if (!header) return fail(std::move(header.error()));
    const Tag& tag = *header;
    // A closing tag can have context class too, so it is excluded separately; otherwise it would
    // fall through to the primitive branch.
    if (tag.tag_class != TagClass::Context || tag.is_closing) {
        return fail(Error::decoding(offset, "BACnetPropertyStates: expected a context tag"));
    }

    if (tag.is_opening) {
        if (!is_proprietary_tag(tag.number)) {
            return fail(Error::decoding(offset, "BACnetPropertyStates: constructed form requires a proprietary tag"));
        }
        auto body = reader.enclosed(tag.number);
        if (!body) return fail(std::move(body.error()));
        if (auto valid = validate_tlv_sequence(*body, body_name); !valid) return fail(std::move(valid.error()));
        auto proprietary = BACnetProprietaryPropertyState::constructed(tag.number, {body->begin(), body->end()});
        if (!proprietary) return fail(std::move(proprietary.error()));
        return BACnetPropertyStates{std::move(*proprietary)};
    }

    const std::size_t start = reader.offset();
    auto contents = reader.contents(tag);
    if (!contents) return fail(std::move(contents.error()));
    return primitive_state(tag.number, *contents, offset, start);
}

Result<void> encode_property_state(ByteBuffer& buffer, const BACnetPropertyStates& state) {
    using States = BACnetPropertyStates;
    return std::visit(
        [&buffer](const auto& kind) -> Result<void> {
            using Kind = std::remove_cvref_t<decltype(kind)>;
            if constexpr (std::is_same_v<Kind, States::Boolean>) {
                encode_ctx_boolean(buffer, 0, kind.value);
            } else if constexpr (std::is_same_v<Kind, States::Enumerated>) {
                encode_ctx_unsigned(buffer, static_cast<std::uint8_t>(kind.tag), kind.value);
            } else if constexpr (std::is_same_v<Kind, States::Integer>) {
                encode_ctx_signed(buffer, integer_tag, kind.value);
            } else if constexpr (std::is_same_v<Kind, States::Extended>) {
                encode_ctx_unsigned(buffer, extended_tag, kind.encoded());
            } else if (!kind.is_constructed()) {
                encode_tag(buffer, kind.tag(), TagClass::Context, static_cast<std::uint32_t>(kind.contents().size()));
                buffer.append(kind.contents());
            } else {
                // The whole element is built in a scratch buffer first, so refused contents leave
                // the caller's buffer unchanged.
                auto whole = enclosed(kind.tag(), kind.contents());
                if (!whole) return fail(std::move(whole.error()));
                buffer.append(whole->span());
            }
            return {};
        },
        state.choice);
}

// Gives nothing for a negative integer, and for proprietary contents that are constructed, empty
// or too large for 32 bits. The tag is not part of the result, so states of different kinds can
// give the same number.
std::optional<std::uint32_t> as_u32(const BACnetPropertyStates& state) {
    using States = BACnetPropertyStates;
    return std::visit(
        [](const auto& kind) -> std::optional<std::uint32_t> {
            using Kind = std::remove_cvref_t<decltype(kind)>;
            if constexpr (std::is_same_v<Kind, States::Boolean>) {
                return kind.value ? 1U : 0U;
            } else if constexpr (std::is_same_v<Kind, States::Enumerated>) {
                return kind.value;
            } else if constexpr (std::is_same_v<Kind, States::Integer>) {
                if (kind.value < 0) return std::nullopt;
                return static_cast<std::uint32_t>(kind.value);
            } else if constexpr (std::is_same_v<Kind, States::Extended>) {
                return kind.value();
            } else {
                if (kind.is_constructed() || kind.contents().empty()) return std::nullopt;
                std::uint32_t number = 0;
                for (const std::uint8_t octet : kind.contents()) {
                    // Tested before the shift, because above 0x00FFFFFF the top octet would be
                    // lost. Octets 01 02 give 258, and 01 00 00 00 00 is refused at the fifth
                    // octet, while leading zero octets do not count against the limit.
                    if (number > (std::numeric_limits<std::uint32_t>::max() >> 8)) return std::nullopt;
                    number = (number << 8) | octet;
                }
                return number;
            }
        },
        state.choice);
}

}  // namespace bacnet
