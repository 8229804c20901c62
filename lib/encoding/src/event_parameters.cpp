/*
 * Converts event parameters between three forms: tagged octets, the typed choices of
 * BACnetEventParameter, and a list of property values whose first item is the choice number.
 * Encoding picks an encode_choice overload by the type held, writes to a scratch buffer and
 * validates it before appending. Wire decoding reads the outer tag and hands over to a decoder by
 * number, keeping alternatives without a type of their own as raw octets in Opaque. List decoding
 * passes one cursor through the take_ helpers, which advance it past each item they accept, and
 * refuses leftover items.
 */
#include "bacnet/encoding/event_parameters.hpp"

#include "bacnet/encoding/field_readers.hpp"
#include "bacnet/encoding/primitives.hpp"
#include "bacnet/encoding/tag.hpp"
#include "constructed_detail.hpp"

#include <fmt/format.h>

#include <limits>
#include <string_view>
#include <type_traits>
#include <utility>

namespace bacnet {

namespace {

using detail::at;
using detail::item_at;

using Span = std::span<const std::uint8_t>;
using Items = std::span<const PropertyValue>;
using EP = BACnetEventParameter;

constexpr std::string_view kName = "BACnetEventParameter";
// Kept as 64 bits so that decoded values are compared at full width before they are narrowed.
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// ---------------------------------------------------------------- encoding

void put_bit_string_ctx(ByteBuffer& buffer, std::uint8_t number, const PropertyValue::BitString& bits) {
    encode_ctx_bit_string(buffer, number, bits.unused_bits, bits.data);
}

// The encode_choice overloads share one layout: the outer tag is the number of the choice, and
// field numbers start again at 0 inside it. An overload may return an error with tags still open
// in `out`, so they must be given a buffer that is discarded on failure, as encode_event_parameter
// does.
Result<void> encode_choice(ByteBuffer& out, const EP::ChangeOfBitstring& p) {
    encode_opening_tag(out, 0);
    encode_ctx_unsigned(out, 0, p.time_delay);
    put_bit_string_ctx(out, 1, p.bitmask);
    encode_opening_tag(out, 2);
    // List elements have no field number, so they carry application tags, which is what the
    // reading side expects between the tags of field [2].
    for (const auto& bits : p.list_of_bitstring_values) encode_app_bit_string(out, bits.unused_bits, bits.data);
    encode_closing_tag(out, 2);
    encode_closing_tag(out, 0);
    return {};
}

Result<void> encode_choice(ByteBuffer& out, const EP::ChangeOfState& p) {
    // The states are encoded on their own first, so a state that cannot be encoded is reported
    // before anything reaches `out`.
    ByteBuffer states;
    for (const auto& state : p.list_of_values) {
        if (auto written = encode_property_state(states, state); !written) return written;
    }
    encode_opening_tag(out, 1);
    encode_ctx_unsigned(out, 0, p.time_delay);
    // Two opening tags numbered 1 are intended: the first is the choice, this one the list field
    // inside it. The two closing tags below end them in reverse order.
    encode_opening_tag(out, 1);
    out.append(states.span());
    encode_closing_tag(out, 1);
    encode_closing_tag(out, 1);
    return {};
}

Result<void> encode_choice(ByteBuffer& out, const EP::ChangeOfValue& p) {
    encode_opening_tag(out, 2);
    encode_ctx_unsigned(out, 0, p.time_delay);
    encode_opening_tag(out, 1);
    // The criterion is itself a choice inside field [1]: [0] carries a bit mask and [1] a REAL
    // increment. std::get would throw if the variant held neither a bit string nor a float.
    if (const auto* bits = std::get_if<PropertyValue::BitString>(&p.cov_criteria)) {
        put_bit_string_ctx(out, 0, *bits);
    } else {
        encode_ctx_real(out, 1, std::get<float>(p.cov_criteria));
    }
    encode_closing_tag(out, 1);
    encode_closing_tag(out, 2);
    return {};
}

Result<void> encode_choice(ByteBuffer& out, const EP::FloatingLimit& p) {
    encode_opening_tag(out, 4);
    encode_ctx_unsigned(out, 0, p.time_delay);
    encode_opening_tag(out, 1);
    // The reference is written as a bare body, so the tags of field [1] are added around it here.
    if (auto written = encode_dopr_body(out, p.setpoint_reference); !written) return written;
    encode_closing_tag(out, 1);
    encode_ctx_real(out, 2, p.low_diff_limit);
    encode_ctx_real(out, 3, p.high_diff_limit);
    encode_ctx_real(out, 4, p.deadband);
    encode_closing_tag(out, 4);
    return {};
}

Result<void> encode_choice(ByteBuffer& out, const EP::OutOfRange& p) {
    encode_opening_tag(out, 5);
    encode_ctx_unsigned(out, 0, p.time_delay);
    encode_ctx_real(out, 1, p.low_limit);
    encode_ctx_real(out, 2, p.high_limit);
    encode_ctx_real(out, 3, p.deadband);
    encode_closing_tag(out, 5);
    return {};
}

Result<void> encode_choice(ByteBuffer& out, const EP::Extended& p) {
    // The parameters are copied to the output as they are, so they are validated first; the error
    // is converted because it arises while writing.
    if (auto valid = validate_extended_parameters(p.parameters, "extended"); !valid) {
        return fail(encoding_error_from(valid.error()));
    }
    encode_opening_tag(out, 9);
    encode_ctx_unsigned(out, 0, p.vendor_id);
    encode_ctx_unsigned(out, 1, p.extended_event_type);
    encode_opening_tag(out, 2);
    out.append(p.parameters);
    encode_closing_tag(out, 2);
    encode_closing_tag(out, 9);
    return {};
}

// Tells which numbers may carry raw contents between an opening and a closing tag. It leaves out
// 0, 1, 2, 4, 5 and 9, which have typed choices, and 6, 7, 12 and 19, which decode_event_parameter
// refuses. Giving one of the remaining numbers a typed choice means changing this list together
// with decode_constructed and the list form.
bool opaque_constructed_tag(std::uint8_t tag) noexcept {
    switch (tag) {
        case 3: case 8: case 10: case 11: return true;
        default: return (tag >= 13 && tag <= 18) || tag >= 20;
    }
}

// Opaque covers three wire forms: number 20 with an empty body becomes a primitive context tag of
// length zero, 255 becomes an application-tagged octet string without a context tag, and other
// permitted numbers enclose the body in their own tags. The tests for 20 and 255 must stay ahead
// of opaque_constructed_tag, which accepts both numbers.
Result<void> encode_choice(ByteBuffer& out, const EP::Opaque& p) {
    if (p.tag == 20 && p.body.empty()) {
        encode_tag(out, 20, TagClass::Context, 0);
        return {};
    }
    if (p.tag == 255) {
        encode_app_octet_string(out, p.body);
        return {};
    }
    if (!opaque_constructed_tag(p.tag)) {
        return fail(Error::encoding(
            fmt::format("BACnetEventParameter: tag [{}] cannot use an opaque constructed body", p.tag)));
    }
    // The body goes between the tags unchanged. Unbalanced tags inside it could otherwise end the
    // enclosing field early.
    if (auto valid = validate_tlv_sequence(p.body, "opaque event parameters"); !valid) {
        return fail(encoding_error_from(valid.error()));
    }
    encode_opening_tag(out, p.tag);
    out.append(p.body);
    encode_closing_tag(out, p.tag);
    return {};
}

// ---------------------------------------------------------------- wire decoding

Result<std::uint32_t> read_u32(TagReader& reader, std::uint8_t tag, const char* refusal) {
    // Saved before reading so that a value too large, such as 4294967296, is reported at its tag.
    const std::size_t offset = reader.offset();
    auto value = decode_ctx_unsigned(reader, tag, kName);
    if (!value) return fail(std::move(value.error()));
    if (*value > kU32Max) return fail(Error::decoding(offset, refusal));
    return static_cast<std::uint32_t>(*value);
}

// Reads a REAL [tag] into `target`.
Result<void> read_real(TagReader& reader, std::uint8_t tag, float& target) {
    auto value = decode_ctx_real(reader, tag, kName);
    if (!value) return fail(std::move(value.error()));
    target = *value;
    return {};
}

// Items read by `read_item` up to closing tag `tag`, which stays unread;
// `limit_message` refuses one item too many.
template <class T, class Read>
Result<void> read_until_closing(TagReader& reader, std::uint8_t tag, std::vector<T>& items,
                                const char* limit_message, Read read_item) {
    for (;;) {
        auto closing = reader.at_closing(tag);
        if (!closing) return fail(std::move(closing.error()));
        if (*closing) return {};
        // Tested after the closing tag and before the next item, so a list of exactly
        // max_list_items is accepted and one more item is refused without being decoded.
        if (items.size() >= max_list_items) return fail(Error::decoding(reader.offset(), limit_message));
        auto item = read_item(reader);
        if (!item) return fail(std::move(item.error()));
        items.push_back(std::move(*item));
    }
}

// Closing tag `inner`, then closing tag `outer`.
Result<void> expect_closings(TagReader& reader, std::uint8_t inner, std::uint8_t outer) {
    if (auto end = expect_closing(reader, inner, kName); !end) return end;
    return expect_closing(reader, outer, kName);
}

// Like the other decoders for a single choice, this starts behind the outer opening tag, already
// consumed by decode_event_parameter, and must consume the matching closing tag itself.
Result<EP> decode_change_of_bitstring(TagReader& reader) {
    EP::ChangeOfBitstring p;
    auto delay = read_u32(reader, 0, "change-of-bitstring: time-delay exceeds u32");
    if (!delay) return fail(std::move(delay.error()));
    p.time_delay = *delay;
    auto mask = decode_ctx_bit_string(reader, 1, kName);
    if (!mask) return fail(std::move(mask.error()));
    p.bitmask = std::move(*mask);
    if (auto list = expect_opening(reader, 2, kName); !list) return fail(std::move(list.error()));
    auto values = read_until_closing(reader, 2, p.list_of_bitstring_values,
                                     "change-of-bitstring: list-of-bitstring-values exceeds limit",
                                     [](TagReader& r) { return decode_app_bit_string(r, kName); });
    if (!values) return fail(std::move(values.error()));
    // read_until_closing leaves the list's closing tag unread, so both it and the closing tag of
    // the choice are consumed here.
    if (auto end = expect_closings(reader, 2, 0); !end) return fail(std::move(end.error()));
    return EP{std::move(p)};
}

Result<EP> decode_change_of_state(TagReader& reader) {
    EP::ChangeOfState p;
    auto delay = read_u32(reader, 0, "change-of-state: time-delay exceeds u32");
    if (!delay) return fail(std::move(delay.error()));
    p.time_delay = *delay;
    if (auto list = expect_opening(reader, 1, kName); !list) return fail(std::move(list.error()));
    auto values = read_until_closing(reader, 1, p.list_of_values, "change-of-state: list-of-values exceeds limit",
                                     [](TagReader& r) { return decode_property_state(r); });
    if (!values) return fail(std::move(values.error()));
    // The first closing tag 1 ends the list, the second ends the choice, which has the same
    // number.
    if (auto end = expect_closings(reader, 1, 1); !end) return fail(std::move(end.error()));
    return EP{std::move(p)};
}

Result<EP> decode_change_of_value(TagReader& reader) {
    EP::ChangeOfValue p;
    auto delay = read_u32(reader, 0, "change-of-value: time-delay exceeds u32");
    if (!delay) return fail(std::move(delay.error()));
    p.time_delay = *delay;
    if (auto criteria = expect_opening(reader, 1, kName); !criteria) return fail(std::move(criteria.error()));
    // Peeks only, because the decoders below read the tag themselves. The reader therefore still
    // stands at the criterion when an unexpected tag is reported.
    auto header = reader.peek();
    if (!header) return fail(std::move(header.error()));
    if (header->is_context(0)) {
        auto bits = decode_ctx_bit_string(reader, 0, kName);
        if (!bits) return fail(std::move(bits.error()));
        p.cov_criteria = std::move(*bits);
    } else if (header->is_context(1)) {
        auto increment = decode_ctx_real(reader, 1, kName);
        if (!increment) return fail(std::move(increment.error()));
        p.cov_criteria = *increment;
    } else {
        return fail(Error::decoding(
            reader.offset(), fmt::format("change-of-value: unexpected cov-criteria tag [{}]", header->number)));
    }
    if (auto end = expect_closings(reader, 1, 2); !end) return fail(std::move(end.error()));
    return EP{std::move(p)};
}

Result<EP> decode_floating_limit(TagReader& reader) {
    EP::FloatingLimit p;
    auto delay = read_u32(reader, 0, "floating-limit: time-delay exceeds u32");
    if (!delay) return fail(std::move(delay.error()));
    p.time_delay = *delay;
    if (auto open = expect_opening(reader, 1, kName); !open) return fail(std::move(open.error()));
    // Reads only the body of the reference; the opening tag before it and the closing tag after it
    // belong to field [1] and are consumed here.
    auto reference = decode_dopr_body(reader, kName);
    if (!reference) return fail(std::move(reference.error()));
    p.setpoint_reference = *reference;
    if (auto close = expect_closing(reader, 1, kName); !close) return fail(std::move(close.error()));
    if (auto r = read_real(reader, 2, p.low_diff_limit); !r) return fail(std::move(r.error()));
    if (auto r = read_real(reader, 3, p.high_diff_limit); !r) return fail(std::move(r.error()));
    if (auto r = read_real(reader, 4, p.deadband); !r) return fail(std::move(r.error()));
    // This 4 closes the choice. The deadband just before it is also numbered 4, but as a primitive
    // field inside the choice.
    if (auto end = expect_closing(reader, 4, kName); !end) return fail(std::move(end.error()));
    return EP{std::move(p)};
}

Result<EP> decode_out_of_range(TagReader& reader) {
    EP::OutOfRange p;
    auto delay = read_u32(reader, 0, "out-of-range: time-delay exceeds u32");
    if (!delay) return fail(std::move(delay.error()));
    p.time_delay = *delay;
    if (auto r = read_real(reader, 1, p.low_limit); !r) return fail(std::move(r.error()));
    if (auto r = read_real(reader, 2, p.high_limit); !r) return fail(std::move(r.error()));
    if (auto r = read_real(reader, 3, p.deadband); !r) return fail(std::move(r.error()));
    if (auto end = expect_closing(reader, 5, kName); !end) return fail(std::move(end.error()));
    return EP{std::move(p)};
}

Result<EP> decode_extended(TagReader& reader) {
    EP::Extended p;
    // The vendor id is limited to 16 bits, so read_u32 does not fit and the offset and range check
    // are done here.
    const std::size_t vendor_at = reader.offset();
    auto vendor = decode_ctx_unsigned(reader, 0, kName);
    if (!vendor) return fail(std::move(vendor.error()));
    if (*vendor > std::numeric_limits<std::uint16_t>::max()) {
        return fail(Error::decoding(vendor_at, "extended: vendor-id exceeds u16"));
    }
    p.vendor_id = static_cast<std::uint16_t>(*vendor);
    auto type = read_u32(reader, 1, "extended: extended-event-type exceeds u32");
    if (!type) return fail(std::move(type.error()));
    p.extended_event_type = *type;
    if (auto open = expect_opening(reader, 2, kName); !open) return fail(std::move(open.error()));
    // enclosed() also consumes closing tag 2, so only the closing tag of the choice remains to be
    // expected below.
    auto parameters = reader.enclosed(2);
    if (!parameters) return fail(std::move(parameters.error()));
    if (auto valid = validate_extended_parameters(*parameters, "extended"); !valid) {
        return fail(std::move(valid.error()));
    }
    // Copies the octets out of the reader's data, so the result does not depend on the input
    // staying alive.
    p.parameters.assign(parameters->begin(), parameters->end());
    if (auto end = expect_closing(reader, 9, kName); !end) return fail(std::move(end.error()));
    return EP{std::move(p)};
}

// Expects the opening tag `number` to be consumed already; `offset` is where that tag stood and is
// used for errors. Numbers with a typed decoder are dispatched, and the others fall through to the
// opaque form.
Result<EP> decode_constructed(TagReader& reader, std::size_t offset, std::uint8_t number) {
    switch (number) {
        case 0: return decode_change_of_bitstring(reader);
        case 1: return decode_change_of_state(reader);
        case 2: return decode_change_of_value(reader);
        case 4: return decode_floating_limit(reader);
        case 5: return decode_out_of_range(reader);
        case 9: return decode_extended(reader);
        // Number 20 has no constructed form on the wire. Its primitive form is handled by
        // decode_event_parameter before this function is reached.
        case 20: return fail(Error::decoding(offset, "BACnetEventParameter: none [20] must use primitive NULL form"));
        default: break;
    }
    // Takes everything up to the matching closing tag and consumes that tag too. The number is
    // stored beside the octets so that encode_choice can write the same tags around them again.
    auto contents = reader.enclosed(number);
    if (!contents) return fail(std::move(contents.error()));
    if (auto valid = validate_tlv_sequence(*contents, "opaque event parameters"); !valid) {
        return fail(std::move(valid.error()));
    }
    return EP{EP::Opaque{number, {contents->begin(), contents->end()}}};
}

// ---------------------------------------------------------------- list form

Result<std::uint64_t> take_unsigned(Items items, std::size_t& cursor) {
    const auto* item = item_at(items, cursor);
    const auto* value = item != nullptr ? item->as<PropertyValue::Unsigned>() : nullptr;
    if (value == nullptr) return fail(at(cursor, "expected Unsigned"));
    return value->value;
}

// Builds the state from a number already assembled to 32 bits. Tag 63 goes through
// BACnetExtendedPropertyState, which may refuse the number; a signed value is reinterpreted bit
// for bit, so 0xFFFFFFFF becomes -1; the rest are stored as enumerated under their tag.
Result<BACnetPropertyStates> numbered_state(std::uint8_t tag, std::uint32_t number, bool signed_value) {
    using States = BACnetPropertyStates;
    if (tag == 63) {
        auto extended = BACnetExtendedPropertyState::from_encoded(number);
        if (!extended) return fail(std::move(extended.error()));
        return States{*extended};
    }
    if (signed_value) return States{States::Integer{static_cast<std::int32_t>(number)}};
    return States{States::Enumerated{static_cast<PropertyStateTag>(tag), number}};
}

}  // namespace

// ---------------------------------------------------------------- public

Result<void> encode_event_parameter(ByteBuffer& buffer, const BACnetEventParameter& parameter) {
    // The overloads can fail with unclosed tags in their output, and the finished octets are
    // validated once more as a whole. Only a complete and valid encoding reaches the caller's
    // buffer.
    ByteBuffer scratch;
    auto written = std::visit([&](const auto& choice) { return encode_choice(scratch, choice); }, parameter.choice);
    if (!written) return written;
    if (auto valid = validate_tlv_sequence(scratch.span(), kName); !valid) return fail(encoding_error_from(valid.error()));
    buffer.append(scratch.span());
    return {};
}

// Accepts the legacy form between marker octets, an application-tagged octet string, the primitive
// form of number 20, and constructed choices. The tests go in that order, each one relying on
// those before it having ruled out their form.
Result<BACnetEventParameter> decode_event_parameter(TagReader& reader) {
    const Span data = reader.data();
    const std::size_t offset = reader.offset();
    // Must run before reader.tag(), which would take the marker octets for a tag header. The test
    // of `offset` against the size comes first because the subtraction after it is unsigned and
    // would wrap.
    if (offset <= data.size() && data.size() - offset >= 2 && data[offset] == 0xFE && data[offset + 1] == 0xFF) {
        const std::size_t size = data.size();
        // Requires room for both markers, so they cannot overlap: FE FF FF is refused although its
        // last two octets look like the end marker.
        if (size < offset + 4 || data[size - 2] != 0xFF || data[size - 1] != 0xFF) {
            return fail(Error::decoding(offset, "BACnetEventParameter: missing legacy closing tag"));
        }
        // Takes what lies between the markers: for FE FF 01 02 03 FF FF at offset 0 this is 3
        // octets starting at 2. The end marker is looked for at the end of the data, not searched
        // for, so this form uses up everything that remains.
        auto body = data.subspan(offset + 2, size - 2 - (offset + 2));
        reader.seek(size);
        return EP{EP::Opaque{255, {body.begin(), body.end()}}};
    }

    auto header = reader.tag();
    if (!header) return fail(std::move(header.error()));
    const Tag& tag = *header;

    // Application tag 6 is Octet String in BACnet. It maps to Opaque with number 255, the same
    // number the encoder turns back into an application-tagged octet string.
    if (tag.tag_class == TagClass::Application) {
        if (!tag.is_application(6)) {
            return fail(Error::decoding(offset, "BACnetEventParameter: expected a context tag"));
        }
        auto contents = reader.contents(tag);
        if (!contents) return fail(std::move(contents.error()));
        return EP{EP::Opaque{255, {contents->begin(), contents->end()}}};
    }

    if (tag.number == 6 || tag.number == 7 || tag.number == 12 || tag.number == 19) {
        return fail(Error::decoding(
            offset, fmt::format("BACnetEventParameter: context tag [{}] is omitted/deprecated/reserved in Clause 21",
                                tag.number)));
    }
    if (tag.is_closing) return fail(Error::decoding(offset, "BACnetEventParameter: unexpected closing tag"));
    // With closing tags ruled out above, a tag that is not an opening one is primitive. Number 20
    // with length zero is the only primitive accepted here.
    if (!tag.is_opening) {
        if (tag.number == 20 && tag.lvt == 0) return EP{EP::Opaque{20, {}}};
        return fail(Error::decoding(offset, "BACnetEventParameter: invalid primitive alternative"));
    }

    auto decoded = decode_constructed(reader, offset, tag.number);
    if (!decoded) return decoded;
    // Validates the whole choice including its outer tags, from the saved offset to where the
    // decoder stopped, in addition to the checks on individual fields.
    if (auto valid = validate_tlv_sequence(data.subspan(offset, reader.offset() - offset), kName); !valid) {
        return fail(std::move(valid.error()));
    }
    return decoded;
}

// Reads the list form: item 0 is the choice number and the rest are its fields in a fixed order,
// with nested lists for list-valued fields. For example, number 5 is followed by a delay and three
// reals: low limit, high limit, deadband.
Result<BACnetEventParameter> BACnetEventParameter::decode(const PropertyValue& value) {
    const auto* list = value.as<PropertyValue::List>();
    if (list == nullptr) return fail(at(0, "Event_Parameters is not a List"));
    if (list->items.empty()) return fail(at(0, "Event_Parameters list is empty"));
    const auto* tag_item = list->items.front().as<PropertyValue::Unsigned>();
    if (tag_item == nullptr) return fail(at(0, "Event_Parameters tag is not Unsigned"));
    // Checked before the cast, which would otherwise turn 256 into 0 and select the wrong choice.
    if (tag_item->value > 255) return fail(at(0, "Event_Parameters tag exceeds 255"));
    const auto tag = static_cast<std::uint8_t>(tag_item->value);

    // The number is cut off, so cursor 0 refers to item 1 of the full list.
    const Items fields = Items(list->items).subspan(1);
    std::size_t cursor = 0;
    // Wrapped in a lambda so that each case can return directly and still pass through the common
    // check for leftover items below. The cursor is captured by reference and tells that check how
    // much was consumed.
    auto built = [&]() -> Result<EP> {
        switch (tag) {
            case 0: {
                ChangeOfBitstring p;
                auto delay = take_u32(fields, cursor);
                if (!delay) return fail(std::move(delay.error()));
                auto mask = take_bitstring(fields, cursor);
                if (!mask) return fail(std::move(mask.error()));
                auto values = take_bitstring_list(fields, cursor);
                if (!values) return fail(std::move(values.error()));
                p.time_delay = *delay;
                p.bitmask = std::move(*mask);
                p.list_of_bitstring_values = std::move(*values);
                return EP{std::move(p)};
            }
            case 1: {
                ChangeOfState p;
                auto delay = take_u32(fields, cursor);
                if (!delay) return fail(std::move(delay.error()));
                auto states = take_property_state_list(fields, cursor);
                if (!states) return fail(std::move(states.error()));
                p.time_delay = *delay;
                p.list_of_values = std::move(*states);
                return EP{std::move(p)};
            }
            case 2: {
                ChangeOfValue p;
                auto delay = take_u32(fields, cursor);
                if (!delay) return fail(std::move(delay.error()));
                p.time_delay = *delay;
                // The type of the item selects the criterion, since the list form has no inner tag
                // for it. Conversions are not offered here: an Unsigned, which take_real would
                // accept, is refused.
                const auto* item = item_at(fields, cursor);
                if (const auto* real = item != nullptr ? item->as<PropertyValue::Real>() : nullptr) {
                    p.cov_criteria = real->value;
                } else if (const auto* bits = item != nullptr ? item->as<PropertyValue::BitString>() : nullptr) {
                    p.cov_criteria = *bits;
                } else {
                    return fail(at(cursor, "invalid cov-criteria"));
                }
                // Advanced by hand because the item was inspected directly and not through a take_
                // helper.
                ++cursor;
                return EP{std::move(p)};
            }
            case 4: {
                FloatingLimit p;
                auto delay = take_u32(fields, cursor);
                if (!delay) return fail(std::move(delay.error()));
                auto reference = take_dopr(fields, cursor);
                if (!reference) return fail(std::move(reference.error()));
                p.time_delay = *delay;
                p.setpoint_reference = *reference;
                // The order of these pointers is the order of the items in the list: low, high,
                // deadband.
                for (float* target : {&p.low_diff_limit, &p.high_diff_limit, &p.deadband}) {
                    auto real = take_real(fields, cursor);
                    if (!real) return fail(std::move(real.error()));
                    *target = *real;
                }
                return EP{std::move(p)};
            }
            case 5: {
                OutOfRange p;
                auto delay = take_u32(fields, cursor);
                if (!delay) return fail(std::move(delay.error()));
                p.time_delay = *delay;
                for (float* target : {&p.low_limit, &p.high_limit, &p.deadband}) {
                    auto real = take_real(fields, cursor);
                    if (!real) return fail(std::move(real.error()));
                    *target = *real;
                }
                return EP{std::move(p)};
            }
            case 9: {
                Extended p;
                auto vendor = take_u16(fields, cursor);
                if (!vendor) return fail(std::move(vendor.error()));
                auto type = take_u32(fields, cursor);
                if (!type) return fail(std::move(type.error()));
                const auto* item = item_at(fields, cursor);
                const auto* octets = item != nullptr ? item->as<PropertyValue::OctetString>() : nullptr;
                if (octets == nullptr) return fail(at(cursor, "extended parameters not octets"));
                ++cursor;
                p.vendor_id = *vendor;
                p.extended_event_type = *type;
                // Taken without validating the contents; encode_choice checks them when the
                // parameters are written.
                p.parameters = octets->value;
                return EP{std::move(p)};
            }
            // Any other number up to 255 becomes Opaque, with an optional octet string as payload;
            // without one the body stays empty, as for number 20. The number is not judged here,
            // so 6, for example, is accepted now and refused by encode_choice.
            default: {
                Opaque p{tag, {}};
                if (const auto* item = item_at(fields, cursor)) {
                    const auto* octets = item->as<PropertyValue::OctetString>();
                    if (octets == nullptr) return fail(at(1, "opaque payload not octets"));
                    p.body = octets->value;
                    ++cursor;
                }
                return EP{std::move(p)};
            }
        }
    }();
    if (!built) return built;
    // Each case moves the cursor past what it used, so anything left is surplus and refused rather
    // than ignored.
    if (cursor < fields.size()) return fail(at(cursor, "Event_Parameters has trailing values"));
    return built;
}

// Moves the cursor only on success, as the other take_ helpers do, so after a failure it still
// marks the item that was refused.
Result<std::uint32_t> take_u32(Items items, std::size_t& cursor) {
    auto value = take_unsigned(items, cursor);
    if (!value) return fail(std::move(value.error()));
    if (*value > kU32Max) return fail(at(cursor + 1, "Unsigned exceeds u32"));
    ++cursor;
    return static_cast<std::uint32_t>(*value);
}

Result<std::uint16_t> take_u16(Items items, std::size_t& cursor) {
    auto value = take_unsigned(items, cursor);
    if (!value) return fail(std::move(value.error()));
    if (*value > std::numeric_limits<std::uint16_t>::max()) return fail(at(cursor + 1, "Unsigned exceeds u16"));
    ++cursor;
    return static_cast<std::uint16_t>(*value);
}

// Accepts Real, Double and Unsigned, converting the last two to float. The conversion can round:
// Unsigned 16777217 becomes 16777216, as a float has 24 significant bits. Other types and a
// missing item are refused.
Result<float> take_real(Items items, std::size_t& cursor) {
    const auto* item = item_at(items, cursor);
    if (item != nullptr) {
        if (const auto* real = item->as<PropertyValue::Real>()) {
            ++cursor;
            return real->value;
        }
        if (const auto* dbl = item->as<PropertyValue::Double>()) {
            ++cursor;
            return static_cast<float>(dbl->value);
        }
        if (const auto* number = item->as<PropertyValue::Unsigned>()) {
            ++cursor;
            return static_cast<float>(number->value);
        }
    }
    return fail(at(cursor, "expected Real"));
}

Result<PropertyValue::BitString> take_bitstring(Items items, std::size_t& cursor) {
    const auto* item = item_at(items, cursor);
    const auto* bits = item != nullptr ? item->as<PropertyValue::BitString>() : nullptr;
    if (bits == nullptr) return fail(at(cursor, "expected BitString"));
    ++cursor;
    return *bits;
}

// The whole nested list counts as one item, so the cursor moves by one however many bit strings it
// holds. One element of another type refuses the list; an empty list gives an empty result.
Result<std::vector<PropertyValue::BitString>> take_bitstring_list(Items items, std::size_t& cursor) {
    const auto* item = item_at(items, cursor);
    const auto* list = item != nullptr ? item->as<PropertyValue::List>() : nullptr;
    if (list == nullptr) return fail(at(cursor, "expected list of bitstrings"));
    std::vector<PropertyValue::BitString> values;
    values.reserve(list->items.size());
    for (const auto& element : list->items) {
        const auto* bits = element.as<PropertyValue::BitString>();
        if (bits == nullptr) return fail(at(0, "expected BitString"));
        values.push_back(*bits);
    }
    ++cursor;
    return values;
}

// Expects one nested list of exactly four values: object identifier, property number, array index,
// device identifier. The last two may be Null but must still be present, so a reference without
// them is written as object, number, Null, Null.
Result<BACnetDeviceObjectPropertyReference> take_dopr(Items items, std::size_t& cursor) {
    const auto* item = item_at(items, cursor);
    const auto* list = item != nullptr ? item->as<PropertyValue::List>() : nullptr;
    if (list == nullptr) return fail(at(cursor, "expected device object property reference"));
    if (list->items.size() != 4) {
        return fail(at(cursor + 1, "device object property reference must contain exactly four values"));
    }
    const auto& parts = list->items;
    BACnetDeviceObjectPropertyReference reference;

    const auto* object = parts[0].as<ObjectIdentifier>();
    if (object == nullptr) return fail(at(0, "reference object id missing"));
    reference.object_identifier = *object;

    const auto* property = parts[1].as<PropertyValue::Unsigned>();
    if (property == nullptr) return fail(at(1, "reference property id missing"));
    if (property->value > kU32Max) return fail(at(1, "reference property id exceeds u32"));
    reference.property_identifier = PropertyIdentifier{static_cast<std::uint32_t>(property->value)};

    // Three outcomes: an Unsigned sets the index, Null leaves it unset, and another type is
    // refused. The device identifier below follows the same pattern.
    if (const auto* index = parts[2].as<PropertyValue::Unsigned>()) {
        if (index->value > kU32Max) return fail(at(2, "reference array index exceeds u32"));
        reference.property_array_index = static_cast<std::uint32_t>(index->value);
    } else if (parts[2].as<PropertyValue::Null>() == nullptr) {
        return fail(at(2, "reference array index invalid"));
    }

    if (const auto* device = parts[3].as<ObjectIdentifier>()) {
        reference.device_identifier = *device;
    } else if (parts[3].as<PropertyValue::Null>() == nullptr) {
        return fail(at(3, "reference device id invalid"));
    }
    ++cursor;
    return reference;
}

// Like take_bitstring_list, but each element is itself a list that property_state_from_pv decodes.
// The cursor moves once, after all elements have been accepted.
Result<std::vector<BACnetPropertyStates>> take_property_state_list(Items items, std::size_t& cursor) {
    const auto* item = item_at(items, cursor);
    const auto* list = item != nullptr ? item->as<PropertyValue::List>() : nullptr;
    if (list == nullptr) return fail(at(cursor, "expected list of property states"));
    std::vector<BACnetPropertyStates> states;
    states.reserve(list->items.size());
    for (const auto& element : list->items) {
        auto state = property_state_from_pv(element);
        if (!state) return fail(std::move(state.error()));
        states.push_back(std::move(*state));
    }
    ++cursor;
    return states;
}

// Decodes a state given as tag and octets, with an optional Boolean as third item. A true flag
// marks a constructed proprietary value; a false one marks a standard state whose number is stored
// as four little-endian octets. Without the flag, the tag alone decides how the octets are read.
Result<BACnetPropertyStates> property_state_from_pv(const PropertyValue& value) {
    using States = BACnetPropertyStates;
    const auto* list = value.as<PropertyValue::List>();
    if (list == nullptr) return fail(at(0, "property state is not a List"));
    const auto& parts = list->items;
    if (parts.empty()) return fail(at(0, "property state list empty"));
    const auto* tag_item = parts[0].as<PropertyValue::Unsigned>();
    if (tag_item == nullptr) return fail(at(0, "property state tag not Unsigned"));
    // Stays null for a list of the wrong length as well as for a second item of the wrong type, so
    // the single test below covers both.
    const PropertyValue::OctetString* data =
        parts.size() == 2 || parts.size() == 3 ? parts[1].as<PropertyValue::OctetString>() : nullptr;
    const PropertyValue::Boolean* flag = parts.size() == 3 ? parts[2].as<PropertyValue::Boolean>() : nullptr;
    if (data == nullptr || (parts.size() == 3 && flag == nullptr)) {
        return fail(at(1, "property state data not octets"));
    }
    if (tag_item->value > 255) return fail(at(0, "property state tag exceeds u8"));
    const auto tag = static_cast<std::uint8_t>(tag_item->value);
    const bool three_items = flag != nullptr;
    const bool constructed = three_items && flag->value;

    // The two flag values go with separate tag ranges: false needs a tag below 64, true needs 64
    // to 254. A primitive proprietary state is therefore given with two items only.
    if (three_items && !constructed && tag >= 64) return fail(at(1, "unexpected typed property state marker"));
    if (constructed && (tag < 64 || tag == 255)) {
        return fail(at(0, "constructed property state requires a proprietary tag"));
    }
    if (tag == 26 || tag == 29 || tag == 35 || tag == 61 || tag == 62 || tag == 255) {
        return fail(Error::decoding(0, fmt::format("property state tag {} is reserved", tag)));
    }

    const auto& octets = data->value;
    if (tag == 0) {
        if (octets.size() != 1 || octets[0] > 1) return fail(at(1, "property state Boolean must be 0 or 1"));
        return States{States::Boolean{octets[0] == 1}};
    }
    // Has to come before the number is assembled, because proprietary contents are passed on as
    // octets and are not bound to the four-octet limit below.
    if (tag >= 64) {
        auto proprietary = BACnetProprietaryPropertyState::create(tag, octets, constructed);
        if (!proprietary) return fail(std::move(proprietary.error()));
        return States{std::move(*proprietary)};
    }

    // Selects the byte order. A third item at this point is a false flag, which implies four
    // little-endian octets; the listed tags use that layout in the two-item form too. The
    // remaining tags hold one to four octets, most significant first.
    const bool little_endian_four =
        three_items || tag <= 18 || tag == 38 || tag == 39 || tag == 40 || tag == 42;
    std::uint32_t number = 0;
    if (little_endian_four) {
        if (octets.size() != 4) return fail(at(1, "property state data wrong length"));
        // Runs from the last octet to the first, so the highest is shifted in first: 2A 00 00 00
        // gives 42. The condition decrements `i` after testing it, which lets the unsigned index
        // cover 3 down to 0 without wrapping.
        for (std::size_t i = 4; i-- > 0;) number = (number << 8) | octets[i];
    } else {
        if (octets.empty() || octets.size() > 4) return fail(at(1, "property state data wrong length"));
        // Tag 41 is signed and must use its shortest form. A first octet that only repeats the
        // sign of the next is redundant: 00 05 and FF 80 are refused, while 00 80 (128) and FF 7F
        // (-129) need both octets.
        if (tag == 41 && octets.size() > 1 &&
            ((octets[0] == 0x00 && octets[1] < 0x80) || (octets[0] == 0xFF && octets[1] >= 0x80))) {
            return fail(at(1, "property state signed data is not canonical"));
        }
        for (const auto octet : octets) number = (number << 8) | octet;
        // Fills the upper octets of a short negative number: FF 7F is first assembled as
        // 0x0000FF7F and becomes 0xFFFFFF7F, which is -129. Four octets are excluded because they
        // are already complete and shifting a 32-bit value by 32 is undefined.
        if (tag == 41 && octets.size() < 4 && (octets[0] & 0x80) != 0) {
            number |= ~std::uint32_t{0} << (8 * octets.size());  // sign extension
        }
    }
    return numbered_state(tag, number, tag == 41);
}

}  // namespace bacnet
