/*
 * Converts BACnet fault parameters between a typed variant, their wire bytes and a generic list of
 * property values. The eight alternatives are numbered 0 to 7, and a number means the same
 * alternative as a wire context tag and as the first item of the list form. Encoding picks an
 * overload by variant type, builds the bytes in a scratch buffer and appends them to the caller's
 * buffer once they validate. Wire decoding reads the choice tag, hands the reader to a helper that
 * must consume everything through the matching closing tag, then validates the whole span. The
 * list form walks a shared cursor over the items after the tag and refuses leftovers.
 */
#include "bacnet/encoding/fault_parameters.hpp"

#include "bacnet/encoding/event_parameters.hpp"
#include "bacnet/encoding/field_readers.hpp"
#include "bacnet/encoding/primitives.hpp"
#include "bacnet/encoding/tag.hpp"
#include "constructed_detail.hpp"

#include <fmt/format.h>

#include <bit>
#include <limits>
#include <string_view>
#include <utility>

namespace bacnet {

namespace {

using detail::at;
using detail::item_at;

using Span = std::span<const std::uint8_t>;
using Items = std::span<const PropertyValue>;
using FP = FaultParameters;

constexpr std::string_view kName = "BACnetFaultParameter";
constexpr std::string_view kExtendedName = "fault-extended";
constexpr std::string_view kNormalName = "fault-out-of-range min/max-normal-value";
// Held in 64 bits so that a decoded value is compared at full width before it is narrowed to 32
// bits.
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// ---------------------------------------------------------------- encoding

void put_app_double(ByteBuffer& out, double value) {
    // A length of 8 does not fit in the tag octet, which holds lengths up to 4 directly, so the
    // header is two octets, 0x55 0x08. The value follows as its raw bit pattern, so infinities and
    // NaN payloads are carried unchanged.
    encode_tag(out, 5, TagClass::Application, 8);
    out.put_u64(std::bit_cast<std::uint64_t>(value));
}

// The one alternative without an opening and closing pair: a context tag [0] of length zero, the
// single octet 0x08. The parameter is there only so that the variant visit can select this
// overload.
Result<void> encode_choice(ByteBuffer& out, const FaultNone&) {
    encode_tag(out, 0, TagClass::Context, 0);
    return {};
}

// The outer pair [1] names the choice and the inner pair [0] encloses the list, so two strings
// become 1E 0E, string, string, 0F 1F. A string that fails to encode leaves both pairs open in the
// output, which is acceptable because the caller passes a scratch buffer and drops it on error.
Result<void> encode_choice(ByteBuffer& out, const FaultCharacterString& p) {
    encode_opening_tag(out, 1);
    encode_opening_tag(out, 0);
    for (const auto& text : p.list_of_fault_values) {
        if (auto written = encode_app_character_string(out, text); !written) return written;
    }
    encode_closing_tag(out, 0);
    encode_closing_tag(out, 1);
    return {};
}

Result<void> encode_choice(ByteBuffer& out, const FaultExtended& p) {
    // The parameters are copied out below as raw octets, so their structure has to be checked
    // first: a stray closing tag among them could end one of the enclosing [2] pairs early. The
    // check runs before anything is written.
    if (auto valid = validate_extended_parameters(p.parameters, kExtendedName); !valid) {
        return fail(encoding_error_from(valid.error()));
    }
    encode_opening_tag(out, 2);
    encode_ctx_unsigned(out, 0, p.vendor_id);
    encode_ctx_unsigned(out, 1, p.extended_fault_type);
    // This inner [2] is the third field of the sequence and only happens to share its number with
    // the choice tag opened above. Both pairs are needed, and the decoder expects both.
    encode_opening_tag(out, 2);
    out.append(p.parameters);
    encode_closing_tag(out, 2);
    encode_closing_tag(out, 2);
    return {};
}

Result<void> encode_choice(ByteBuffer& out, const FaultLifeSafety& p) {
    encode_opening_tag(out, 3);
    encode_opening_tag(out, 0);
    // An empty list is written as an opening tag directly followed by its closing tag, which
    // read_list accepts as zero items.
    for (const auto state : p.list_of_fault_values) encode_app_enumerated(out, state);
    encode_closing_tag(out, 0);
    // The reference sits in [1] here because the list already takes [0]. That is why this
    // alternative cannot go through encode_reference_choice, which always encloses the reference
    // in [0].
    encode_opening_tag(out, 1);
    if (auto written = encode_dopr_body(out, p.mode_property_reference); !written) return written;
    encode_closing_tag(out, 1);
    encode_closing_tag(out, 3);
    return {};
}

Result<void> encode_choice(ByteBuffer& out, const FaultState& p) {
    // The states are encoded into their own buffer first, so a state that fails returns before any
    // tag has reached the output.
    ByteBuffer states;
    for (const auto& state : p.list_of_fault_values) {
        if (auto written = encode_property_state(states, state); !written) return written;
    }
    encode_opening_tag(out, 4);
    encode_opening_tag(out, 0);
    out.append(states.span());
    encode_closing_tag(out, 0);
    encode_closing_tag(out, 4);
    return {};
}

// Shared by the two alternatives whose only field is a property reference. With tag 5 the result
// is 5E 0E, the reference body, 0F 5F; with tag 7 only the outer octets change, to 7E and 7F.
Result<void> encode_reference_choice(ByteBuffer& out, std::uint8_t tag,
                                     const BACnetDeviceObjectPropertyReference& reference) {
    encode_opening_tag(out, tag);
    encode_opening_tag(out, 0);
    if (auto written = encode_dopr_body(out, reference); !written) return written;
    encode_closing_tag(out, 0);
    encode_closing_tag(out, tag);
    return {};
}

Result<void> encode_choice(ByteBuffer& out, const FaultStatusFlags& p) {
    return encode_reference_choice(out, 5, p.status_flags_reference);
}

Result<void> encode_choice(ByteBuffer& out, const FaultListed& p) {
    return encode_reference_choice(out, 7, p.fault_list_reference);
}

// Both limits are written as Double whatever type they were read from. A limit received as
// Unsigned 10 is therefore sent back as Double 10.0, so decoding and encoding again keeps the
// value but not necessarily the bytes.
Result<void> encode_choice(ByteBuffer& out, const FaultOutOfRange& p) {
    encode_opening_tag(out, 6);
    encode_opening_tag(out, 0);
    put_app_double(out, p.min_normal_value);
    encode_closing_tag(out, 0);
    encode_opening_tag(out, 1);
    put_app_double(out, p.max_normal_value);
    encode_closing_tag(out, 1);
    encode_closing_tag(out, 6);
    return {};
}

// ---------------------------------------------------------------- wire decoding

// Reads the items of the list opened by [0] at the reader with `read_item`
// until its closing [0]; the reader follows that closing tag.
template <class T, class Read>
Result<void> read_list(TagReader& reader, std::vector<T>& items, const char* limit_message, Read read_item) {
    if (auto open = expect_opening(reader, 0, kName); !open) return open;
    for (;;) {
        // This only looks ahead: the closing tag stays in the reader for expect_closing after the
        // loop. A failed look-ahead is an error of its own, distinct from the answer that another
        // item follows.
        auto closing = reader.at_closing(0);
        if (!closing) return fail(std::move(closing.error()));
        if (*closing) break;
        // Tested after the closing tag, so a list of exactly max_list_items is accepted, and one
        // item more is refused before it is decoded. This bounds how far wire input can grow the
        // vector.
        if (items.size() >= max_list_items) return fail(Error::decoding(reader.offset(), limit_message));
        auto item = read_item(reader);
        if (!item) return fail(std::move(item.error()));
        items.push_back(std::move(*item));
    }
    return expect_closing(reader, 0, kName);
}

// Like the other choice decoders, this starts just after the choice's opening tag, which
// decode_fault_parameters has consumed, and must itself consume the matching closing tag, here
// [1].
Result<FP> decode_character_string_choice(TagReader& reader) {
    FaultCharacterString p;
    auto list = read_list(reader, p.list_of_fault_values, "fault-characterstring: list-of-fault-values exceeds limit",
                          [](TagReader& r) { return decode_app_character_string(r, kName); });
    if (!list) return fail(std::move(list.error()));
    if (auto end = expect_closing(reader, 1, kName); !end) return fail(std::move(end.error()));
    return FP{std::move(p)};
}

Result<FP> decode_extended_choice(TagReader& reader) {
    FaultExtended p;
    // Taken before the read so that a range error points at the start of the field and not past
    // it. The largest vendor id accepted is 65535; 65536 is refused here, where the cast below
    // would turn it into 0.
    const std::size_t vendor_at = reader.offset();
    auto vendor = decode_ctx_unsigned(reader, 0, kName);
    if (!vendor) return fail(std::move(vendor.error()));
    if (*vendor > std::numeric_limits<std::uint16_t>::max()) {
        return fail(Error::decoding(vendor_at, "fault-extended: vendor-id exceeds u16"));
    }
    p.vendor_id = static_cast<std::uint16_t>(*vendor);
    const std::size_t type_at = reader.offset();
    auto type = decode_ctx_unsigned(reader, 1, kName);
    if (!type) return fail(std::move(type.error()));
    if (*type > kU32Max) return fail(Error::decoding(type_at, "fault-extended: extended-fault-type exceeds u32"));
    p.extended_fault_type = static_cast<std::uint32_t>(*type);
    if (auto open = expect_opening(reader, 2, kName); !open) return fail(std::move(open.error()));
    // Yields the octets between the inner [2] tags without interpreting them. The single closing
    // [2] expected further down belongs to the choice, so this call is relied on to have passed
    // the inner closing tag.
    auto parameters = reader.enclosed(2);
    if (!parameters) return fail(std::move(parameters.error()));
    if (auto valid = validate_extended_parameters(*parameters, kExtendedName); !valid) {
        return fail(std::move(valid.error()));
    }
    // Copied into the result, so the decoded parameters do not depend on the reader's data staying
    // alive.
    p.parameters.assign(parameters->begin(), parameters->end());
    if (auto end = expect_closing(reader, 2, kName); !end) return fail(std::move(end.error()));
    return FP{std::move(p)};
}

Result<FP> decode_life_safety_choice(TagReader& reader) {
    FaultLifeSafety p;
    auto list = read_list(reader, p.list_of_fault_values, "fault-life-safety: list-of-fault-values exceeds limit",
                          [](TagReader& r) { return decode_app_enumerated(r, kName); });
    if (!list) return fail(std::move(list.error()));
    if (auto open = expect_opening(reader, 1, kName); !open) return fail(std::move(open.error()));
    auto reference = decode_dopr_body(reader, kName);
    if (!reference) return fail(std::move(reference.error()));
    p.mode_property_reference = *reference;
    // Two closing tags follow each other: [1] ends the reference field and [3] ends the choice.
    if (auto end = expect_closing(reader, 1, kName); !end) return fail(std::move(end.error()));
    if (auto end = expect_closing(reader, 3, kName); !end) return fail(std::move(end.error()));
    return FP{std::move(p)};
}

Result<FP> decode_state_choice(TagReader& reader) {
    FaultState p;
    auto list = read_list(reader, p.list_of_fault_values, "fault-state: list-of-fault-values exceeds limit",
                          [](TagReader& r) { return decode_property_state(r); });
    if (!list) return fail(std::move(list.error()));
    if (auto end = expect_closing(reader, 4, kName); !end) return fail(std::move(end.error()));
    return FP{std::move(p)};
}

// Opening [0], the reference body, closing [0], closing [tag].
Result<BACnetDeviceObjectPropertyReference> decode_reference_choice(TagReader& reader, std::uint8_t tag) {
    if (auto open = expect_opening(reader, 0, kName); !open) return fail(std::move(open.error()));
    auto reference = decode_dopr_body(reader, kName);
    if (!reference) return fail(std::move(reference.error()));
    if (auto end = expect_closing(reader, 0, kName); !end) return fail(std::move(end.error()));
    if (auto end = expect_closing(reader, tag, kName); !end) return fail(std::move(end.error()));
    return reference;
}

// Opening [tag], a normal value, closing [tag].
Result<double> read_enclosed_normal(TagReader& reader, std::uint8_t tag) {
    if (auto open = expect_opening(reader, tag, kName); !open) return fail(std::move(open.error()));
    auto value = decode_fault_normal_value(reader);
    if (!value) return fail(std::move(value.error()));
    if (auto end = expect_closing(reader, tag, kName); !end) return fail(std::move(end.error()));
    return value;
}

// The minimum is enclosed in [0] and the maximum in [1], in that order. Each may carry a different
// numeric type on the wire, since both go through decode_fault_normal_value and come back as
// double.
Result<FP> decode_out_of_range_choice(TagReader& reader) {
    FaultOutOfRange p;
    auto min = read_enclosed_normal(reader, 0);
    if (!min) return fail(std::move(min.error()));
    auto max = read_enclosed_normal(reader, 1);
    if (!max) return fail(std::move(max.error()));
    p.min_normal_value = *min;
    p.max_normal_value = *max;
    if (auto end = expect_closing(reader, 6, kName); !end) return fail(std::move(end.error()));
    return FP{p};
}

// The offset is that of the choice tag and serves only the unknown-tag error, because the reader
// has already moved past it. A new alternative needs a case here, an encode_choice overload and a
// case in the list form, all with the same number.
Result<FP> decode_constructed(TagReader& reader, std::size_t offset, std::uint8_t number) {
    switch (number) {
        case 1: return decode_character_string_choice(reader);
        case 2: return decode_extended_choice(reader);
        case 3: return decode_life_safety_choice(reader);
        case 4: return decode_state_choice(reader);
        case 5: {
            // The number passed is the closing tag to expect, so it has to match the case label.
            auto reference = decode_reference_choice(reader, 5);
            if (!reference) return fail(std::move(reference.error()));
            return FP{FaultStatusFlags{*reference}};
        }
        case 6: return decode_out_of_range_choice(reader);
        case 7: {
            auto reference = decode_reference_choice(reader, 7);
            if (!reference) return fail(std::move(reference.error()));
            return FP{FaultListed{*reference}};
        }
        default:
            return fail(Error::decoding(offset, fmt::format("BACnetFaultParameter: unknown CHOICE tag [{}]", number)));
    }
}

// ---------------------------------------------------------------- list form

// A Real (widened) or Double at `cursor`; missing is refused at `cursor`, the
// wrong kind at `cursor + 1`, the item's position in the whole list.
Result<double> take_normal(Items fields, std::size_t& cursor, std::string_view refusal) {
    // The cursor counts from the item after the tag and moves only on success. For the list 6,
    // 1.5, "x" the minimum moves it from 0 to 1, and the string is then refused at position 2, its
    // index in the whole list. If the string were absent, the refusal would name position 1.
    const auto* item = item_at(fields, cursor);
    if (item == nullptr) return fail(at(cursor, refusal));
    if (const auto* real = item->as<PropertyValue::Real>()) {
        ++cursor;
        return static_cast<double>(real->value);
    }
    if (const auto* dbl = item->as<PropertyValue::Double>()) {
        ++cursor;
        return dbl->value;
    }
    return fail(at(cursor + 1, refusal));
}

}  // namespace

// ---------------------------------------------------------------- public

Result<void> encode_fault_parameters(ByteBuffer& buffer, const FaultParameters& parameters) {
    // Everything is built and checked here first, so the caller's buffer is unchanged when
    // encoding or validation fails.
    ByteBuffer scratch;
    // The overload is chosen at compile time, so an alternative added to the variant without an
    // encode_choice that accepts it does not compile.
    auto written = std::visit([&](const auto& choice) { return encode_choice(scratch, choice); }, parameters.choice);
    if (!written) return written;
    if (auto valid = validate_tlv_sequence(scratch.span(), "FaultParameters"); !valid) {
        return fail(encoding_error_from(valid.error()));
    }
    buffer.append(scratch.span());
    return {};
}

Result<FaultParameters> decode_fault_parameters(TagReader& reader) {
    // Remembered before the tag is read, because it serves both as the position for tag errors and
    // as the start of the span validated at the end.
    const std::size_t offset = reader.offset();
    auto header = reader.tag();
    if (!header) return fail(std::move(header.error()));
    const Tag& tag = *header;
    // The empty alternative is complete once its tag is read, so it returns before the check for
    // an opening tag, which it would not pass.
    if (tag.is_context(0)) {
        if (tag.lvt != 0) {
            return fail(Error::decoding(offset, "BACnetFaultParameter: none [0] NULL must have no contents"));
        }
        return FP{FaultNone{}};
    }
    if (tag.tag_class != TagClass::Context || !tag.is_opening) {
        return fail(Error::decoding(offset, "BACnetFaultParameter: expected an opening context tag or [0] NULL"));
    }
    auto decoded = decode_constructed(reader, offset, tag.number);
    if (!decoded) return decoded;
    // The span runs from the choice's opening tag through its closing tag, since the helper has
    // left the reader just behind the latter. It is checked as one unit on top of the
    // field-by-field decoding.
    if (auto valid = validate_tlv_sequence(reader.data().subspan(offset, reader.offset() - offset), kName); !valid) {
        return fail(std::move(valid.error()));
    }
    return decoded;
}

Result<double> decode_fault_normal_value(TagReader& reader) {
    const std::size_t offset = reader.offset();
    auto header = reader.tag();
    if (!header) return fail(std::move(header.error()));
    const Tag& tag = *header;
    if (tag.tag_class != TagClass::Application || tag.is_opening || tag.is_closing) {
        return fail(Error::decoding(offset, "fault-out-of-range: min/max-normal-value must be application-tagged"));
    }
    // Refused before the contents are read because an application BOOLEAN keeps its value in the
    // length field and has no content octets. Treating a true value as a length of 1 would take an
    // octet from the next element.
    if (tag.number == 1) {
        return fail(Error::decoding(offset, fmt::format("{}: BOOLEAN is not a valid alternative", kNormalName)));
    }
    auto contents = reader.contents(tag);
    if (!contents) return fail(std::move(contents.error()));
    switch (tag.number) {
        case 2: {
            auto value = decode_unsigned(*contents);
            if (!value) return fail(std::move(value.error()));
            // A double holds whole numbers exactly only up to 2^53, so a larger one may be
            // rounded: 9007199254740993 would become 9007199254740992. The same applies to large
            // signed values below.
            return static_cast<double>(*value);
        }
        case 3: {
            auto value = decode_signed(*contents);
            if (!value) return fail(std::move(value.error()));
            return static_cast<double>(*value);
        }
        case 4: {
            auto value = decode_real(*contents);
            if (!value) return fail(std::move(value.error()));
            return static_cast<double>(*value);
        }
        case 5: return decode_double(*contents);
        default:
            return fail(
                Error::decoding(offset, fmt::format("{}: unexpected application tag {}", kNormalName, tag.number)));
    }
}

// Expects a flat list whose first item is the choice number and whose remaining items are the
// fields, for example 6, 1.5, 2.5 for an out-of-range fault. Lists of fault values are nested as a
// single item. Error positions count from the start of the whole list, so 0 is the tag.
Result<FaultParameters> FaultParameters::decode_property_value(const PropertyValue& value) {
    const auto* list = value.as<PropertyValue::List>();
    if (list == nullptr) return fail(at(0, "Fault_Parameters is not a List"));
    if (list->items.empty()) return fail(at(0, "Fault_Parameters list is empty"));
    const auto* tag_item = list->items.front().as<PropertyValue::Unsigned>();
    if (tag_item == nullptr) return fail(at(0, "Fault_Parameters tag is not Unsigned"));
    // This bound is what lets the default case of the switch below stand for 7 alone.
    if (tag_item->value > 7) return fail(Error::decoding(0, fmt::format("unknown fault tag {}", tag_item->value)));

    // With the tag cut off, index i here is item i + 1 of the list, which is why errors about a
    // field add one to the cursor.
    const Items fields = Items(list->items).subspan(1);
    std::size_t cursor = 0;
    // Wrapped in a lambda so that the returns inside the switch leave only the switch, and every
    // successful alternative still passes through the trailing-value check below.
    auto built = [&]() -> Result<FP> {
        switch (tag_item->value) {
            case 0: return FP{FaultNone{}};
            case 1: {
                const auto* item = item_at(fields, cursor);
                const auto* texts = item != nullptr ? item->as<PropertyValue::List>() : nullptr;
                if (texts == nullptr) return fail(at(0, "fault characterstring values missing"));
                FaultCharacterString p;
                p.list_of_fault_values.reserve(texts->items.size());
                for (const auto& element : texts->items) {
                    const auto* text = element.as<PropertyValue::CharacterString>();
                    // Position 1 is the nested list itself, so a bad element is reported by the
                    // list that holds it and not by its own index.
                    if (text == nullptr) return fail(at(1, "fault value not a string"));
                    p.list_of_fault_values.push_back(text->value);
                }
                // The nested list counts as one field however many strings it holds. Without this
                // step the trailing-value check would refuse a valid list.
                ++cursor;
                return FP{std::move(p)};
            }
            case 2: {
                auto vendor = take_u16(fields, cursor);
                if (!vendor) return fail(std::move(vendor.error()));
                auto type = take_u32(fields, cursor);
                if (!type) return fail(std::move(type.error()));
                const auto* item = item_at(fields, cursor);
                const auto* octets = item != nullptr ? item->as<PropertyValue::OctetString>() : nullptr;
                if (octets == nullptr) return fail(at(cursor, "extended fault params not octets"));
                ++cursor;
                // The octets are taken over as they are; their tag structure is checked when the
                // value is encoded, not here.
                return FP{FaultExtended{*vendor, *type, octets->value}};
            }
            case 3: {
                const auto* item = item_at(fields, cursor);
                const auto* states = item != nullptr ? item->as<PropertyValue::List>() : nullptr;
                if (states == nullptr) return fail(at(0, "life-safety fault values missing"));
                FaultLifeSafety p;
                p.list_of_fault_values.reserve(states->items.size());
                for (const auto& element : states->items) {
                    const auto* number = element.as<PropertyValue::Unsigned>();
                    if (number == nullptr) return fail(at(1, "life-safety value not unsigned"));
                    // Checked before the cast, which would otherwise wrap a value such as
                    // 4294967296 to 0.
                    if (number->value > kU32Max) return fail(at(1, "life-safety value exceeds u32"));
                    p.list_of_fault_values.push_back(static_cast<std::uint32_t>(number->value));
                }
                ++cursor;
                auto reference = take_dopr(fields, cursor);
                if (!reference) return fail(std::move(reference.error()));
                p.mode_property_reference = *reference;
                return FP{std::move(p)};
            }
            case 4: {
                auto states = take_property_state_list(fields, cursor);
                if (!states) return fail(std::move(states.error()));
                return FP{FaultState{std::move(*states)}};
            }
            case 5: {
                auto reference = take_dopr(fields, cursor);
                if (!reference) return fail(std::move(reference.error()));
                return FP{FaultStatusFlags{*reference}};
            }
            case 6: {
                auto min = take_normal(fields, cursor, "min_normal not a double");
                if (!min) return fail(std::move(min.error()));
                auto max = take_normal(fields, cursor, "max_normal not a double");
                if (!max) return fail(std::move(max.error()));
                return FP{FaultOutOfRange{*min, *max}};
            }
            // Reached only for 7, the listed alternative, as larger numbers were refused above.
            default: {
                auto reference = take_dopr(fields, cursor);
                if (!reference) return fail(std::move(reference.error()));
                return FP{FaultListed{*reference}};
            }
        }
    }();
    if (!built) return built;
    // Relies on each case having moved the cursor past the fields it used. For the list 0, 5 the
    // empty alternative uses none, so the cursor is 0 with one field left, and the error names
    // position 1.
    if (cursor < fields.size()) return fail(at(cursor + 1, "Fault_Parameters has trailing values"));
    return built;
}

}  // namespace bacnet
