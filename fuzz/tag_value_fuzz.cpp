// Tag headers, primitive contents and time stamps from arbitrary octets.
// Invariants: nothing crashes; every accepted tag header is canonical, so
// re-encoding it gives the same octets; a decoded time stamp re-encodes to
// octets that decode to the same time stamp.
#include "bacnet/encoding/primitives.hpp"
#include "bacnet/encoding/tag.hpp"
#include "bacnet/encoding/timestamp.hpp"

#include <algorithm>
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
        auto header = decode_tag(data, offset);
        if (!header) return;
        const Tag& tag = header->value;
        ByteBuffer again;
        if (tag.is_opening) {
            encode_opening_tag(again, tag.number);
        } else if (tag.is_closing) {
            encode_closing_tag(again, tag.number);
        } else {
            encode_tag(again, tag.number, tag.tag_class, tag.lvt);
        }
        check(std::ranges::equal(again.span(), data.subspan(offset, header->next - offset)));

        std::size_t next = header->next;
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* octets, std::size_t size) {
    const std::span<const std::uint8_t> data(octets, size);
    walk_tags(data);
    if (size > 0) (void)extract_context_value(data, 0, data[0] >> 4);
    (void)decode_optional_context(data, 0, 1);

    if (auto stamp = decode_timestamp_choice(data, 0)) {
        ByteBuffer again;
        encode_timestamp_choice(again, stamp->value);
        auto round = decode_timestamp_choice(again.span(), 0);
        check(round && round->value == stamp->value && round->next == again.size());
    }
    return 0;
}
