// Tag headers, primitive contents, time stamps and application values from
// arbitrary octets.
// Invariants: nothing crashes; every accepted tag header is canonical, so
// re-encoding it gives the same octets; a decoded time stamp re-encodes to
// octets that decode to the same time stamp. For each application value
// read one after another from the start: skipping it ends where decoding it
// does; it encodes to octets that decode to the same value (reals compared
// by bit pattern, so NaNs count), and those octets are a fixed point of
// decoding and encoding; an element in the encoder's own form (always so for
// context-tagged and constructed data) encodes to exactly its octets; an
// element that validates also decodes, to the same end, unless it is a
// character string in a set that is only validated (1 to 3).
#include "bacnet/encoding/application_value.hpp"
#include "bacnet/encoding/primitives.hpp"
#include "bacnet/encoding/tag.hpp"
#include "bacnet/encoding/timestamp.hpp"
#include "bacnet/testing/read_at.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <span>

namespace {

using namespace bacnet;

void check(bool condition) {
    if (!condition) std::abort();
}

void decode_contents(const Tag& tag, std::span<const std::uint8_t> contents) {
    switch (tag.number) {
        case 2: (void)decode_unsigned(contents); break;
        case 3:
            if (auto v = decode_signed_canonical(contents)) check(decode_signed(contents) == v);
            break;
        case 4: (void)decode_real(contents); break;
        case 5: (void)decode_double(contents); break;
        case 7: (void)decode_character_string(contents); break;
        case 8: (void)decode_bit_string(contents); break;
        case 10: (void)Date::decode(contents); break;
        case 11: (void)Time::decode(contents); break;
        case 12: (void)ObjectIdentifier::decode(contents); break;
        default: break;
    }
}

void walk_tags(std::span<const std::uint8_t> data) {
    std::size_t offset = 0;
    while (offset < data.size()) {
        auto header = reading::read_at(data, offset, reading::read_tag);
        if (!header) return;
        const Tag& tag = header.value();
        ByteBuffer again;
        if (tag.is_opening) {
            encode_opening_tag(again, tag.number);
        } else if (tag.is_closing) {
            encode_closing_tag(again, tag.number);
        } else {
            encode_tag(again, tag.number, tag.tag_class, tag.lvt);
        }
        check(std::ranges::equal(again.span(), data.subspan(offset, header.next - offset)));

        std::size_t next = header.next;
        const bool has_contents = !tag.is_opening && !tag.is_closing &&
                                  !(tag.tag_class == TagClass::Application && tag.number == 1);
        if (has_contents) {
            if (tag.lvt > data.size() - next) return;
            if (tag.tag_class == TagClass::Application) decode_contents(tag, data.subspan(next, tag.lvt));
            next += tag.lvt;
        }
        offset = next;
    }
}

// Equal values, with reals equal when their bits are.
bool same_value(const PropertyValue& a, const PropertyValue& b) {
    if (const auto* x = a.as<PropertyValue::Real>()) {
        const auto* y = b.as<PropertyValue::Real>();
        return y != nullptr && std::bit_cast<std::uint32_t>(x->value) == std::bit_cast<std::uint32_t>(y->value);
    }
    if (const auto* x = a.as<PropertyValue::Double>()) {
        const auto* y = b.as<PropertyValue::Double>();
        return y != nullptr && std::bit_cast<std::uint64_t>(x->value) == std::bit_cast<std::uint64_t>(y->value);
    }
    return a == b;
}

// Whether the element `octets`, which decoded as `value`, is in the form the
// encoder writes: unsigned and enumerated contents without leading zero
// octets, signed contents without a redundant sign octet, text in UTF-8.
bool canonical_element(std::span<const std::uint8_t> octets, const PropertyValue& value) {
    auto header = reading::read_at(octets, 0, reading::read_tag);
    check(header.has_value());
    const auto contents = octets.subspan(header.next);
    switch (value.kind()) {
        case PropertyValue::Kind::Unsigned:
        case PropertyValue::Kind::Enumerated: return contents.size() == 1 || contents[0] != 0;
        case PropertyValue::Kind::Signed: return decode_signed_canonical(contents).has_value();
        case PropertyValue::Kind::CharacterString: return contents[0] == 0;
        default: return true;
    }
}

void check_value(std::span<const std::uint8_t> data, std::size_t offset,
                 const reading::Read<Result<PropertyValue>>& decoded) {
    const PropertyValue& value = decoded.value();
    const auto element = data.subspan(offset, decoded.next - offset);
    auto skipped = reading::read_at(data, offset, reading::skip_value);
    check(skipped && skipped.next == decoded.next);
    if (const auto* raw = value.as<PropertyValue::ApplicationData>()) check(std::ranges::equal(raw->octets, element));

    ByteBuffer encoded;
    check(encode_property_value(encoded, value).has_value());
    if (canonical_element(element, value)) check(std::ranges::equal(encoded.span(), element));
    auto round = reading::read_at(encoded.span(), 0, reading::read_value);
    check(round && round.next == encoded.size() && same_value(round.value(), value));
    ByteBuffer twice;
    check(encode_property_value(twice, round.value()) && std::ranges::equal(twice.span(), encoded.span()));
}

bool validated_only_charset(std::span<const std::uint8_t> data, std::size_t offset) {
    auto header = reading::read_at(data, offset, reading::read_tag);
    if (!header || !header.value().is_application(7) || header.value().lvt == 0 || header.next >= data.size()) {
        return false;
    }
    const std::uint8_t charset = data[header.next];
    return charset >= 1 && charset <= 3;
}

void walk_values(std::span<const std::uint8_t> data) {
    std::size_t offset = 0;
    while (offset < data.size()) {
        auto decoded = reading::read_at(data, offset, reading::read_value);
        auto validated = reading::read_at(data, offset, reading::validate_value);
        if (validated && !validated_only_charset(data, offset)) check(decoded && decoded.next == validated.next);
        if (!decoded) {
            check(!reading::read_at(data, offset, reading::skip_value));
            return;
        }
        check(decoded.next > offset && decoded.next <= data.size());
        check_value(data, offset, decoded);
        offset = decoded.next;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* octets, std::size_t size) {
    const std::span<const std::uint8_t> data(octets, size);
    walk_tags(data);
    walk_values(data);
    if (size > 0) (void)reading::read_at(data, 0, reading::read_enclosed, data[0] >> 4);
    (void)reading::read_at(data, 0, reading::read_optional_context, 1);

    if (auto stamp = reading::read_at(data, 0, decode_timestamp_choice)) {
        ByteBuffer again;
        encode_timestamp_choice(again, stamp.value());
        auto round = reading::read_at(again.span(), 0, decode_timestamp_choice);
        check(round && round.value() == stamp.value() && round.next == again.size());
    }
    return 0;
}
