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
using detail::at_closing;
using detail::item_at;

using Span = std::span<const std::uint8_t>;
using Items = std::span<const PropertyValue>;
using FP = FaultParameters;

constexpr std::string_view kName = "BACnetFaultParameter";
constexpr std::string_view kExtendedName = "fault-extended";
constexpr std::string_view kNormalName = "fault-out-of-range min/max-normal-value";
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// ---------------------------------------------------------------- encoding

void put_app_double(ByteBuffer& out, double value) {
    encode_tag(out, 5, TagClass::Application, 8);
    out.put_u64(std::bit_cast<std::uint64_t>(value));
}

Result<void> encode_choice(ByteBuffer& out, const FaultNone&) {
    encode_tag(out, 0, TagClass::Context, 0);
    return {};
}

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
    if (auto valid = validate_extended_parameters(p.parameters, kExtendedName); !valid) {
        return fail(encoding_error_from(valid.error()));
    }
    encode_opening_tag(out, 2);
    encode_ctx_unsigned(out, 0, p.vendor_id);
    encode_ctx_unsigned(out, 1, p.extended_fault_type);
    encode_opening_tag(out, 2);
    out.append(p.parameters);
    encode_closing_tag(out, 2);
    encode_closing_tag(out, 2);
    return {};
}

Result<void> encode_choice(ByteBuffer& out, const FaultLifeSafety& p) {
    encode_opening_tag(out, 3);
    encode_opening_tag(out, 0);
    for (const auto state : p.list_of_fault_values) encode_app_enumerated(out, state);
    encode_closing_tag(out, 0);
    encode_opening_tag(out, 1);
    if (auto written = encode_dopr_body(out, p.mode_property_reference); !written) return written;
    encode_closing_tag(out, 1);
    encode_closing_tag(out, 3);
    return {};
}

Result<void> encode_choice(ByteBuffer& out, const FaultState& p) {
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

// Reads the items of the list opened by [0] at `pos` with `read_item` until
// its closing [0]; returns the offset after that closing tag.
template <class T, class Read>
Result<std::size_t> read_list(Span data, std::size_t pos, std::vector<T>& items, const char* limit_message,
                              Read read_item) {
    auto open = expect_opening(data, pos, 0, kName);
    if (!open) return fail(std::move(open.error()));
    pos = *open;
    for (;;) {
        auto closing = at_closing(data, pos, 0);
        if (!closing) return fail(std::move(closing.error()));
        if (*closing) break;
        if (items.size() >= max_list_items) return fail(Error::decoding(pos, limit_message));
        auto item = read_item(data, pos);
        if (!item) return fail(std::move(item.error()));
        items.push_back(std::move(item->value));
        pos = item->next;
    }
    return expect_closing(data, pos, 0, kName);
}

Result<Decoded<FP>> decode_character_string_choice(Span data, std::size_t pos) {
    FaultCharacterString p;
    auto end = read_list(data, pos, p.list_of_fault_values, "fault-characterstring: list-of-fault-values exceeds limit",
                         [](Span d, std::size_t at) { return decode_app_character_string(d, at, kName); });
    if (!end) return fail(std::move(end.error()));
    end = expect_closing(data, *end, 1, kName);
    if (!end) return fail(std::move(end.error()));
    return Decoded<FP>{FP{std::move(p)}, *end};
}

Result<Decoded<FP>> decode_extended_choice(Span data, std::size_t pos) {
    FaultExtended p;
    auto vendor = decode_ctx_unsigned(data, pos, 0, kName);
    if (!vendor) return fail(std::move(vendor.error()));
    if (vendor->value > std::numeric_limits<std::uint16_t>::max()) {
        return fail(Error::decoding(pos, "fault-extended: vendor-id exceeds u16"));
    }
    p.vendor_id = static_cast<std::uint16_t>(vendor->value);
    auto type = decode_ctx_unsigned(data, vendor->next, 1, kName);
    if (!type) return fail(std::move(type.error()));
    if (type->value > kU32Max) {
        return fail(Error::decoding(vendor->next, "fault-extended: extended-fault-type exceeds u32"));
    }
    p.extended_fault_type = static_cast<std::uint32_t>(type->value);
    auto open = expect_opening(data, type->next, 2, kName);
    if (!open) return fail(std::move(open.error()));
    auto parameters = extract_context_value(data, *open, 2);
    if (!parameters) return fail(std::move(parameters.error()));
    if (auto valid = validate_extended_parameters(parameters->value, kExtendedName); !valid) {
        return fail(std::move(valid.error()));
    }
    p.parameters.assign(parameters->value.begin(), parameters->value.end());
    auto end = expect_closing(data, parameters->next, 2, kName);
    if (!end) return fail(std::move(end.error()));
    return Decoded<FP>{FP{std::move(p)}, *end};
}

Result<Decoded<FP>> decode_life_safety_choice(Span data, std::size_t pos) {
    FaultLifeSafety p;
    auto end = read_list(data, pos, p.list_of_fault_values, "fault-life-safety: list-of-fault-values exceeds limit",
                         [](Span d, std::size_t at) { return decode_app_enumerated(d, at, kName); });
    if (!end) return fail(std::move(end.error()));
    auto open = expect_opening(data, *end, 1, kName);
    if (!open) return fail(std::move(open.error()));
    auto reference = decode_dopr_body(data, *open, kName);
    if (!reference) return fail(std::move(reference.error()));
    p.mode_property_reference = reference->value;
    end = expect_closing(data, reference->next, 1, kName);
    if (!end) return fail(std::move(end.error()));
    end = expect_closing(data, *end, 3, kName);
    if (!end) return fail(std::move(end.error()));
    return Decoded<FP>{FP{std::move(p)}, *end};
}

Result<Decoded<FP>> decode_state_choice(Span data, std::size_t pos) {
    FaultState p;
    auto end = read_list(data, pos, p.list_of_fault_values, "fault-state: list-of-fault-values exceeds limit",
                         [](Span d, std::size_t at) { return decode_property_state(d, at); });
    if (!end) return fail(std::move(end.error()));
    end = expect_closing(data, *end, 4, kName);
    if (!end) return fail(std::move(end.error()));
    return Decoded<FP>{FP{std::move(p)}, *end};
}

// Opening [0], the reference body, closing [0], closing [tag].
Result<Decoded<BACnetDeviceObjectPropertyReference>> decode_reference_choice(Span data, std::size_t pos,
                                                                             std::uint8_t tag) {
    auto open = expect_opening(data, pos, 0, kName);
    if (!open) return fail(std::move(open.error()));
    auto reference = decode_dopr_body(data, *open, kName);
    if (!reference) return fail(std::move(reference.error()));
    auto end = expect_closing(data, reference->next, 0, kName);
    if (!end) return fail(std::move(end.error()));
    end = expect_closing(data, *end, tag, kName);
    if (!end) return fail(std::move(end.error()));
    return Decoded<BACnetDeviceObjectPropertyReference>{reference->value, *end};
}

// Opening [tag], a normal value, closing [tag]; `pos` moves past them.
Result<double> read_enclosed_normal(Span data, std::size_t& pos, std::uint8_t tag) {
    auto open = expect_opening(data, pos, tag, kName);
    if (!open) return fail(std::move(open.error()));
    auto value = decode_fault_normal_value(data, *open);
    if (!value) return fail(std::move(value.error()));
    auto end = expect_closing(data, value->next, tag, kName);
    if (!end) return fail(std::move(end.error()));
    pos = *end;
    return value->value;
}

Result<Decoded<FP>> decode_out_of_range_choice(Span data, std::size_t pos) {
    FaultOutOfRange p;
    auto min = read_enclosed_normal(data, pos, 0);
    if (!min) return fail(std::move(min.error()));
    auto max = read_enclosed_normal(data, pos, 1);
    if (!max) return fail(std::move(max.error()));
    p.min_normal_value = *min;
    p.max_normal_value = *max;
    auto end = expect_closing(data, pos, 6, kName);
    if (!end) return fail(std::move(end.error()));
    return Decoded<FP>{FP{p}, *end};
}

Result<Decoded<FP>> decode_constructed(Span data, std::size_t offset, std::uint8_t number, std::size_t pos) {
    switch (number) {
        case 1: return decode_character_string_choice(data, pos);
        case 2: return decode_extended_choice(data, pos);
        case 3: return decode_life_safety_choice(data, pos);
        case 4: return decode_state_choice(data, pos);
        case 5: {
            auto reference = decode_reference_choice(data, pos, 5);
            if (!reference) return fail(std::move(reference.error()));
            return Decoded<FP>{FP{FaultStatusFlags{reference->value}}, reference->next};
        }
        case 6: return decode_out_of_range_choice(data, pos);
        case 7: {
            auto reference = decode_reference_choice(data, pos, 7);
            if (!reference) return fail(std::move(reference.error()));
            return Decoded<FP>{FP{FaultListed{reference->value}}, reference->next};
        }
        default:
            return fail(Error::decoding(offset, fmt::format("BACnetFaultParameter: unknown CHOICE tag [{}]", number)));
    }
}

// ---------------------------------------------------------------- list form

// A Real (widened) or Double at `cursor`; missing is refused at `cursor`, the
// wrong kind at `cursor + 1`, the item's position in the whole list.
Result<double> take_normal(Items fields, std::size_t& cursor, std::string_view refusal) {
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
    ByteBuffer scratch;
    auto written = std::visit([&](const auto& choice) { return encode_choice(scratch, choice); }, parameters.choice);
    if (!written) return written;
    if (auto valid = validate_tlv_sequence(scratch.span(), "FaultParameters"); !valid) {
        return fail(encoding_error_from(valid.error()));
    }
    buffer.append(scratch.span());
    return {};
}

Result<Decoded<FaultParameters>> decode_fault_parameters(Span data, std::size_t offset) {
    auto header = decode_tag(data, offset);
    if (!header) return fail(std::move(header.error()));
    const Tag& tag = header->value;
    if (tag.is_context(0)) {
        if (tag.lvt != 0) {
            return fail(Error::decoding(offset, "BACnetFaultParameter: none [0] NULL must have no contents"));
        }
        return Decoded<FP>{FP{FaultNone{}}, header->next};
    }
    if (tag.tag_class != TagClass::Context || !tag.is_opening) {
        return fail(Error::decoding(offset, "BACnetFaultParameter: expected an opening context tag or [0] NULL"));
    }
    auto decoded = decode_constructed(data, offset, tag.number, header->next);
    if (!decoded) return decoded;
    if (auto valid = validate_tlv_sequence(data.subspan(offset, decoded->next - offset), kName); !valid) {
        return fail(std::move(valid.error()));
    }
    return decoded;
}

Result<Decoded<double>> decode_fault_normal_value(Span data, std::size_t offset) {
    auto header = decode_tag(data, offset);
    if (!header) return fail(std::move(header.error()));
    const Tag& tag = header->value;
    if (tag.tag_class != TagClass::Application || tag.is_opening || tag.is_closing) {
        return fail(Error::decoding(offset, "fault-out-of-range: min/max-normal-value must be application-tagged"));
    }
    if (tag.number == 1) {
        return fail(Error::decoding(offset, fmt::format("{}: BOOLEAN is not a valid alternative", kNormalName)));
    }
    auto contents = element_contents(data, *header, kNormalName);
    if (!contents) return fail(std::move(contents.error()));
    const std::size_t next = header->next + contents->size();
    switch (tag.number) {
        case 2: {
            auto value = decode_unsigned(*contents);
            if (!value) return fail(std::move(value.error()));
            return Decoded<double>{static_cast<double>(*value), next};
        }
        case 3: {
            auto value = decode_signed(*contents);
            if (!value) return fail(std::move(value.error()));
            return Decoded<double>{static_cast<double>(*value), next};
        }
        case 4: {
            auto value = decode_real(*contents);
            if (!value) return fail(std::move(value.error()));
            return Decoded<double>{static_cast<double>(*value), next};
        }
        case 5: {
            auto value = decode_double(*contents);
            if (!value) return fail(std::move(value.error()));
            return Decoded<double>{*value, next};
        }
        default:
            return fail(
                Error::decoding(offset, fmt::format("{}: unexpected application tag {}", kNormalName, tag.number)));
    }
}

Result<FaultParameters> FaultParameters::decode_property_value(const PropertyValue& value) {
    const auto* list = value.as<PropertyValue::List>();
    if (list == nullptr) return fail(at(0, "Fault_Parameters is not a List"));
    if (list->items.empty()) return fail(at(0, "Fault_Parameters list is empty"));
    const auto* tag_item = list->items.front().as<PropertyValue::Unsigned>();
    if (tag_item == nullptr) return fail(at(0, "Fault_Parameters tag is not Unsigned"));
    if (tag_item->value > 7) return fail(Error::decoding(0, fmt::format("unknown fault tag {}", tag_item->value)));

    const Items fields = Items(list->items).subspan(1);
    std::size_t cursor = 0;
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
                    if (text == nullptr) return fail(at(1, "fault value not a string"));
                    p.list_of_fault_values.push_back(text->value);
                }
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
            default: {
                auto reference = take_dopr(fields, cursor);
                if (!reference) return fail(std::move(reference.error()));
                return FP{FaultListed{*reference}};
            }
        }
    }();
    if (!built) return built;
    if (cursor < fields.size()) return fail(at(cursor + 1, "Fault_Parameters has trailing values"));
    return built;
}

}  // namespace bacnet
