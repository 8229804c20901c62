/*
 * Turns an audit notification into its context-tagged wire form and back, with fields numbered 0
 * to 16. Decoding passes one TagReader through a FieldReader, which tries the fields in ascending
 * tag order and keeps the first error, so later reads become no-ops. Recipients, timestamps and
 * property references are re-encoded after reading and compared with the octets consumed, which
 * refuses forms the encoder would not produce. Encoding validates first, then writes the fields
 * into a scratch buffer, so the caller's buffer changes only on success. The audit_fields helpers
 * do the shared tag checks and report errors at the tag's offset.
 */
#include "bacnet/encoding/audit_notification.hpp"

#include "bacnet/encoding/field_readers.hpp"
#include "bacnet/encoding/primitives.hpp"
#include "bacnet/encoding/timestamp.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

namespace bacnet {

namespace {

using Span = std::span<const std::uint8_t>;

constexpr std::string_view prefix = "AuditNotification";

// Builds the name used in messages, so "operation" becomes "AuditNotification operation".
std::string qualified(std::string_view field) { return fmt::format("{} {}", prefix, field); }

// The offset of `inner`, a sub-span of `data`.
std::size_t offset_of(Span data, Span inner) noexcept { return static_cast<std::size_t>(inner.data() - data.data()); }

// Compares length as well as content, so a re-encoding that is a mere prefix of the consumed
// octets does not match.
bool same_octets(const ByteBuffer& encoded, Span consumed) { return std::ranges::equal(encoded.span(), consumed); }

// ---- decoding ----

// A canonical Unsigned of at most `max` in primitive context tag `tag`;
// `bits` names the bound in the message.
Result<std::uint64_t> decode_context_bounded(TagReader& reader, std::uint8_t tag, std::string_view field,
                                             std::uint64_t max, unsigned bits) {
    // Taken before the tag is read, so that errors about the value point at the tag rather than at
    // its contents.
    const std::size_t offset = reader.offset();
    auto contents = audit_fields::decode_context(reader, tag, qualified(field));
    if (!contents) return fail(std::move(contents.error()));
    // Empty contents are refused here because the shortest-form check below looks only at values
    // longer than one octet.
    if (contents->empty()) {
        return fail(Error::decoding(offset, fmt::format("{} must contain at least one octet", field)));
    }
    auto value = audit_fields::decode_shortest_unsigned(*contents, offset, field);
    if (!value) return fail(std::move(value.error()));
    // The value is still 64 bits wide here, so an oversized number is refused rather than
    // truncated: 256 for a u8 field gives "exceeds u8".
    if (*value > max) return fail(Error::decoding(offset, fmt::format("{} {} exceeds u{}", prefix, field, bits)));
    return *value;
}

template <class UInt>
Result<UInt> decode_context_uint(TagReader& reader, std::uint8_t tag, std::string_view field) {
    // Both the bound and the width in the message come from UInt: for std::uint8_t they are 255
    // and 8. The bound check is what makes the narrowing cast below lossless.
    auto value = decode_context_bounded(reader, tag, field, std::numeric_limits<UInt>::max(),
                                        std::numeric_limits<UInt>::digits);
    if (!value) return fail(std::move(value.error()));
    return static_cast<UInt>(*value);
}

Result<std::uint8_t> decode_context_u8(TagReader& reader, std::uint8_t tag, std::string_view field) {
    return decode_context_uint<std::uint8_t>(reader, tag, field);
}
Result<std::uint16_t> decode_context_u16(TagReader& reader, std::uint8_t tag, std::string_view field) {
    return decode_context_uint<std::uint16_t>(reader, tag, field);
}
Result<std::uint32_t> decode_context_u32(TagReader& reader, std::uint8_t tag, std::string_view field) {
    return decode_context_uint<std::uint32_t>(reader, tag, field);
}

Result<ObjectIdentifier> decode_object(TagReader& reader, std::uint8_t tag, std::string_view field) {
    auto contents = audit_fields::decode_context(reader, tag, qualified(field));
    if (!contents) return fail(std::move(contents.error()));
    return ObjectIdentifier::decode(*contents);
}

Result<std::string> decode_string(TagReader& reader, std::uint8_t tag, std::string_view field) {
    auto contents = audit_fields::decode_context(reader, tag, qualified(field));
    if (!contents) return fail(std::move(contents.error()));
    return decode_character_string(*contents);
}

// Keeps the value as undecoded octets, without the enclosing tags. The body must be non-empty and
// a well-formed tag sequence, the same two conditions that validate_raw_value sets before
// encoding, so a value read here passes that check when written again.
Result<std::vector<std::uint8_t>> decode_raw_value(TagReader& reader, std::uint8_t tag, std::string_view field) {
    const std::size_t offset = reader.offset();
    const std::string name = qualified(field);
    auto body = audit_fields::decode_constructed_body(reader, tag, name);
    if (!body) return fail(std::move(body.error()));
    if (body->empty()) return fail(Error::decoding(offset, fmt::format("{} must not be empty", name)));
    if (auto valid = validate_tlv_sequence(*body, name); !valid) return fail(std::move(valid.error()));
    // Copies the octets, since the body is a view into the reader's data.
    return std::vector<std::uint8_t>{body->begin(), body->end()};
}

// The contents between opening tag `tag` at the reader and its closing tag,
// and a reader of just them that keeps absolute offsets; the reader follows
// the closing tag.
struct Enclosed {
    Span contents;
    TagReader inside;
};

// Relies on decode_constructed_body to consume both tags. `name` serves only the error messages.
Result<Enclosed> enclosed(TagReader& reader, std::uint8_t tag, std::string_view name) {
    auto body = audit_fields::decode_constructed_body(reader, tag, name);
    if (!body) return fail(std::move(body.error()));
    // The inner reader covers the data from its beginning up to the end of the body and starts at
    // the body. For a 5-octet body at offset 12 it spans the first 17 octets and stands at 12, so
    // at_end() means the end of the body while offsets in errors still count from the start of the
    // whole data.
    const std::size_t start = offset_of(reader.data(), *body);
    return Enclosed{*body, TagReader(reader.data().first(start + body->size()), start)};
}

// Reads a recipient held between an opening and a closing tag. Three things must hold: the
// recipient decodes, it fills the whole body, and encoding it again yields exactly the octets of
// the body.
Result<BACnetRecipient> decode_wrapped_recipient(TagReader& reader, std::uint8_t tag, std::string_view field) {
    const std::size_t offset = reader.offset();
    const std::string name = qualified(field);
    auto body = enclosed(reader, tag, name);
    if (!body) return fail(std::move(body.error()));
    auto recipient = decode_recipient(body->inside);
    if (!recipient) return fail(std::move(recipient.error()));
    if (!body->inside.at_end()) return fail(Error::decoding(offset, fmt::format("{} has trailing fields", name)));
    ByteBuffer again;
    // The comparison covers the contents alone, because encode_recipient is called without the
    // wrapping tags. A recipient that decodes but cannot be encoded again is refused with the same
    // message.
    if (auto written = encode_recipient(again, *recipient); !written || !same_octets(again, body->contents)) {
        return fail(Error::decoding(offset, fmt::format("{} is not canonically encoded", name)));
    }
    return recipient;
}

// Unlike the recipient check, this one includes the enclosing tags: encode_timestamp is given the
// tag number, so its output is compared with everything the reader consumed since `offset`.
Result<BACnetTimeStamp> decode_canonical_timestamp(TagReader& reader, std::uint8_t tag, std::string_view field) {
    const std::size_t offset = reader.offset();
    auto stamp = decode_timestamp(reader, tag);
    if (!stamp) return fail(std::move(stamp.error()));
    ByteBuffer again;
    encode_timestamp(again, tag, *stamp);
    if (!same_octets(again, reader.data().subspan(offset, reader.offset() - offset))) {
        return fail(Error::decoding(offset, fmt::format("{} {} is not canonically encoded", prefix, field)));
    }
    return stamp;
}

// Writes property identifier [0] and, if present, array index [1] inside the outer tag.
// decode_property_reference also calls this for its canonical check, so a change to the layout
// here changes what the decoder accepts.
void encode_property_reference(ByteBuffer& buffer, std::uint8_t tag,
                               const BACnetAuditNotification::TargetProperty& property) {
    encode_opening_tag(buffer, tag);
    encode_ctx_unsigned(buffer, 0, property.property_identifier.value);
    if (property.property_array_index) encode_ctx_unsigned(buffer, 1, *property.property_array_index);
    encode_closing_tag(buffer, tag);
}

Result<BACnetAuditNotification::TargetProperty> decode_property_reference(TagReader& reader, std::uint8_t tag,
                                                                          std::string_view field) {
    const std::size_t offset = reader.offset();
    const std::string name = qualified(field);
    auto body = enclosed(reader, tag, name);
    if (!body) return fail(std::move(body.error()));
    TagReader& inside = body->inside;

    auto identifier = decode_context_u32(inside, 0, "target-property identifier");
    if (!identifier) return fail(std::move(identifier.error()));
    BACnetAuditNotification::TargetProperty property{PropertyIdentifier{*identifier}, std::nullopt};
    // The index is optional. If another tag stands next it is left unread, and the at_end() check
    // below then refuses the whole field.
    if (audit_fields::next_is_context(inside, 1)) {
        // The index may use the full 64-bit range, unlike the identifier, which is limited to 32
        // bits.
        auto index = decode_context_bounded(inside, 1, "target-property array-index",
                                            std::numeric_limits<std::uint64_t>::max(), 64);
        if (!index) return fail(std::move(index.error()));
        property.property_array_index = *index;
    }
    if (!inside.at_end()) return fail(Error::decoding(offset, fmt::format("{} has trailing fields", name)));
    ByteBuffer again;
    // Rebuilds the field with its outer tags and compares it with all octets read since `offset`,
    // so differences that the individual readers tolerate are still refused.
    encode_property_reference(again, tag, property);
    if (!same_octets(again, reader.data().subspan(offset, reader.offset() - offset))) {
        return fail(Error::decoding(offset, fmt::format("{} is not canonically encoded", name)));
    }
    return property;
}

// Counterpart of decode_context_bounded for a value under an application tag, where 9 is the
// BACnet tag number for Enumerated. The tag's length field gives the number of content octets to
// take.
Result<std::uint16_t> decode_app_enumerated_u16(TagReader& reader, std::string_view field) {
    const std::size_t offset = reader.offset();
    auto header = reader.tag();
    if (!header) return fail(std::move(header.error()));
    if (!header->is_application(9)) {
        return fail(Error::decoding(offset, fmt::format("{} {} expected application Enumerated", prefix, field)));
    }
    // A truncated value is reported where its contents should begin, whereas the other errors of
    // this function point at the tag.
    const std::size_t start = reader.offset();
    auto contents = reader.take(header->lvt);
    if (!contents) return fail(Error::decoding(start, fmt::format("{} {} is truncated", prefix, field)));
    if (contents->empty()) {
        return fail(Error::decoding(offset, fmt::format("{} must contain at least one octet", field)));
    }
    auto value = audit_fields::decode_shortest_unsigned(*contents, offset, field);
    if (!value) return fail(std::move(value.error()));
    if (*value > std::numeric_limits<std::uint16_t>::max()) {
        return fail(Error::decoding(offset, fmt::format("{} {} exceeds u16", prefix, field)));
    }
    return static_cast<std::uint16_t>(*value);
}

// The result is a constructed field holding two application-tagged Enumerated values, class before
// code. They carry no field numbers, so their order alone tells them apart.
Result<BACnetAuditNotification::ErrorResult> decode_error(TagReader& reader, std::uint8_t tag,
                                                          std::string_view field) {
    const std::size_t offset = reader.offset();
    auto body = enclosed(reader, tag, qualified(field));
    if (!body) return fail(std::move(body.error()));
    TagReader& inside = body->inside;
    auto error_class = decode_app_enumerated_u16(inside, "result error-class");
    if (!error_class) return fail(std::move(error_class.error()));
    auto error_code = decode_app_enumerated_u16(inside, "result error-code");
    if (!error_code) return fail(std::move(error_code.error()));
    if (!inside.at_end()) return fail(Error::decoding(offset, fmt::format("{} result has trailing fields", prefix)));
    return BACnetAuditNotification::ErrorResult{ErrorClass{*error_class}, ErrorCode{*error_code}};
}

// Reads the fields of one notification in tag order, each with a decoder
// taking (reader, tag, field name); after the first failure it reads
// nothing more.
enum class Presence : std::uint8_t { Context, Opening };

struct FieldReader {
    TagReader& reader;
    std::size_t field_at = 0;  // the tag offset of the field read last
    // Holds the first failure. Once set it blocks further reads and checks, which lets the caller
    // list all fields in a row and test failed() once at the end.
    std::optional<Error> error;

    explicit FieldReader(TagReader& r) : reader(r) {}

    bool failed() const noexcept { return error.has_value(); }

    // Reads a field that must stand next. `value` and `field_at` are updated only on success, so a
    // failed read leaves both as they were.
    template <class T, class Decode>
    bool required(std::uint8_t tag, std::string_view field, T& value, Decode decode) {
        if (failed()) return false;
        // Noted before decoding moves the reader, so that a later check() can point at this
        // field's tag.
        const std::size_t at = reader.offset();
        auto decoded = decode(reader, tag, field);
        if (!decoded) {
            error = std::move(decoded.error());
            return false;
        }
        value = std::move(*decoded);
        field_at = at;
        return true;
    }

    /// Reads the field when its tag stands next; whether it was read.
    template <class T, class Decode>
    bool optional(Presence presence, std::uint8_t tag, std::string_view field, std::optional<T>& value,
                  Decode decode) {
        if (failed()) return false;
        // Primitive fields are recognised by their context tag and constructed ones by their
        // opening tag, so `presence` has to match the form the decoder expects. An absent field
        // leaves the reader in place and is not an error.
        const bool present = presence == Presence::Context ? audit_fields::next_is_context(reader, tag)
                                                           : audit_fields::next_is_opening(reader, tag);
        if (!present) return false;
        // Decodes into a temporary, so `value` stays empty when the field is present but
        // malformed.
        T read{};
        if (!required(tag, field, read, decode)) return false;
        value = std::move(read);
        return true;
    }

    /// Refuses the field read last, at its tag, unless `holds`.
    template <class Message>
    void check(bool holds, Message message) {
        if (!failed() && !holds) error = Error::decoding(field_at, message());
    }
};

// ---- encoding ----

Result<void> validate_raw_value(const std::optional<std::vector<std::uint8_t>>& value, std::string_view field) {
    if (!value) return {};
    const std::string name = qualified(field);
    if (value->empty()) return fail(Error::encoding(fmt::format("{} must contain a BACnet value", name)));
    if (auto valid = validate_tlv_sequence(*value, name); !valid) return fail(encoding_error_from(valid.error()));
    return {};
}

void encode_raw_value(ByteBuffer& buffer, std::uint8_t tag, std::span<const std::uint8_t> octets) {
    encode_opening_tag(buffer, tag);
    buffer.append(octets);
    encode_closing_tag(buffer, tag);
}

// A failure in encode_recipient returns with the opening tag already written and no closing tag.
// That is harmless only because encode_audit_notification passes a scratch buffer and drops it on
// error.
Result<void> encode_wrapped_recipient(ByteBuffer& buffer, std::uint8_t tag, const BACnetRecipient& recipient) {
    encode_opening_tag(buffer, tag);
    if (auto written = encode_recipient(buffer, recipient); !written) return written;
    encode_closing_tag(buffer, tag);
    return {};
}

Result<void> encode_optional_object(ByteBuffer& buffer, std::uint8_t tag, const std::optional<ObjectIdentifier>& id) {
    if (!id) return {};
    return encode_ctx_object_id(buffer, tag, *id);
}

Result<void> encode_optional_string(ByteBuffer& buffer, std::uint8_t tag, const std::optional<std::string>& text) {
    if (!text) return {};
    return encode_ctx_character_string(buffer, tag, *text);
}

template <class UInt>
void encode_optional_unsigned(ByteBuffer& buffer, std::uint8_t tag, const std::optional<UInt>& value) {
    if (value) encode_ctx_unsigned(buffer, tag, *value);
}

// Writes the fields in ascending tag order, which decode_audit_notification depends on: it tries
// each tag once and does not go back. Absent optional fields write nothing. Reserved operations,
// the priority range and the raw values are not checked here, so the caller must do that first.
Result<void> encode_fields(const BACnetAuditNotification& n, ByteBuffer& out) {
    if (n.source_timestamp) encode_timestamp(out, 0, *n.source_timestamp);
    if (n.target_timestamp) encode_timestamp(out, 1, *n.target_timestamp);
    if (auto r = encode_wrapped_recipient(out, 2, n.source_device); !r) return r;
    if (auto r = encode_optional_object(out, 3, n.source_object); !r) return r;
    // Written as Enumerated but read back with decode_context_u32. This works because BACnet
    // encodes the contents of Enumerated and Unsigned alike and a context tag does not name the
    // type.
    encode_ctx_enumerated(out, 4, n.operation.value);
    if (auto r = encode_optional_string(out, 5, n.source_comment); !r) return r;
    if (auto r = encode_optional_string(out, 6, n.target_comment); !r) return r;
    encode_optional_unsigned(out, 7, n.invoke_id);
    encode_optional_unsigned(out, 8, n.source_user_id);
    encode_optional_unsigned(out, 9, n.source_user_role);
    if (auto r = encode_wrapped_recipient(out, 10, n.target_device); !r) return r;
    if (auto r = encode_optional_object(out, 11, n.target_object); !r) return r;
    if (n.target_property) encode_property_reference(out, 12, *n.target_property);
    encode_optional_unsigned(out, 13, n.target_priority);
    if (n.target_value) encode_raw_value(out, 14, *n.target_value);
    if (n.current_value) encode_raw_value(out, 15, *n.current_value);
    if (n.result) {
        encode_opening_tag(out, 16);
        encode_app_enumerated(out, n.result->error_class);
        encode_app_enumerated(out, n.result->error_code);
        encode_closing_tag(out, 16);
    }
    return {};
}

}  // namespace

namespace audit_fields {

// Looks ahead without consuming. Both the end of the data and an unreadable header count as "not
// present", so a broken header is reported by the next required field that tries to read it.
bool next_is_context(const TagReader& reader, std::uint8_t tag) {
    if (reader.at_end()) return false;
    auto header = reader.peek();
    return header && header->is_context(tag);
}

// Tests the tag class as well as the number, so only a context-class opening tag counts.
bool next_is_opening(const TagReader& reader, std::uint8_t tag) {
    if (reader.at_end()) return false;
    auto header = reader.peek();
    return header && header->tag_class == TagClass::Context && header->is_opening_of(tag);
}

// Consumes the header and returns a view of the contents. The header is consumed even when the tag
// is the wrong one, so callers that probe for an optional field use next_is_context first.
Result<Span> decode_context(TagReader& reader, std::uint8_t tag, std::string_view name) {
    const std::size_t offset = reader.offset();
    auto header = reader.tag();
    if (!header) return fail(std::move(header.error()));
    if (!header->is_context(tag)) {
        return fail(Error::decoding(offset, fmt::format("{} expected context tag [{}]", name, tag)));
    }
    return reader.contents(*header);
}

// Returns a view of the octets between the tags; the view points into the reader's data and is not
// a copy.
Result<Span> decode_constructed_body(TagReader& reader, std::uint8_t tag, std::string_view name) {
    const std::size_t offset = reader.offset();
    auto header = reader.tag();
    if (!header) return fail(std::move(header.error()));
    if (!(header->tag_class == TagClass::Context && header->is_opening_of(tag))) {
        return fail(Error::decoding(offset, fmt::format("{} expected opening tag [{}]", name, tag)));
    }
    return reader.enclosed(tag);
}

Result<std::uint64_t> decode_shortest_unsigned(Span contents, std::size_t tag_offset, std::string_view field) {
    // A leading zero octet is redundant in a longer number: 00 05 is refused in favour of 05,
    // while a single 00 remains valid as zero.
    if (contents.size() > 1 && contents[0] == 0x00) {
        return fail(
            Error::decoding(tag_offset, fmt::format("{} must use the shortest Unsigned/Enumerated encoding", field)));
    }
    return decode_unsigned(contents);
}

}  // namespace audit_fields

// Range and content checks come before any field is written. They match those of the decoder: the
// operation must not be reserved, a priority if present lies in 1..=16, and raw values are
// non-empty tag sequences.
Result<void> encode_audit_notification(const BACnetAuditNotification& notification, ByteBuffer& buffer) {
    if (!is_auditable_operation(notification.operation)) {
        return fail(Error::out_of_range(
            fmt::format("{} operation {} is reserved", prefix, notification.operation.value)));
    }
    if (notification.target_priority && (*notification.target_priority < 1 || *notification.target_priority > 16)) {
        return fail(Error::out_of_range(
            fmt::format("{} target priority {} is outside 1..=16", prefix, *notification.target_priority)));
    }
    if (auto valid = validate_raw_value(notification.target_value, "target-value"); !valid) return valid;
    if (auto valid = validate_raw_value(notification.current_value, "current-value"); !valid) return valid;

    // encode_fields can fail half way through, so it writes to a scratch buffer and the caller's
    // buffer receives either the whole notification or nothing.
    ByteBuffer scratch;
    if (auto written = encode_fields(notification, scratch); !written) return written;
    buffer.append(scratch.span());
    return {};
}

// Does not require the data to end after the last field: the reader is left behind the last field
// read, and whatever follows is for the caller to judge. On failure the partly filled notification
// is dropped and the first error returned.
Result<BACnetAuditNotification> decode_audit_notification(TagReader& reader) {
    BACnetAuditNotification n;
    FieldReader r(reader);
    r.optional(Presence::Opening, 0, "source-timestamp", n.source_timestamp, decode_canonical_timestamp);
    r.optional(Presence::Opening, 1, "target-timestamp", n.target_timestamp, decode_canonical_timestamp);
    r.required(2, "source-device", n.source_device, decode_wrapped_recipient);
    r.optional(Presence::Context, 3, "source-object", n.source_object, decode_object);
    // Read into a plain integer because the field reader yields a u32, then wrapped. If the read
    // failed, the zero left here is not judged, since check() does nothing after a failure.
    std::uint32_t operation = 0;
    r.required(4, "operation", operation, decode_context_u32);
    n.operation = AuditOperation{operation};
    r.check(is_auditable_operation(n.operation), [&] { return fmt::format("{} operation {} is reserved", prefix, operation); });
    r.optional(Presence::Context, 5, "source-comment", n.source_comment, decode_string);
    r.optional(Presence::Context, 6, "target-comment", n.target_comment, decode_string);
    r.optional(Presence::Context, 7, "invoke-id", n.invoke_id, decode_context_u8);
    r.optional(Presence::Context, 8, "source-user-id", n.source_user_id, decode_context_u16);
    r.optional(Presence::Context, 9, "source-user-role", n.source_user_role, decode_context_u8);
    r.required(10, "target-device", n.target_device, decode_wrapped_recipient);
    r.optional(Presence::Context, 11, "target-object", n.target_object, decode_object);
    r.optional(Presence::Opening, 12, "target-property", n.target_property, decode_property_reference);
    // The range is checked only if the field was read. Otherwise the optional would be empty, and
    // field_at would belong to an earlier field.
    if (r.optional(Presence::Context, 13, "target-priority", n.target_priority, decode_context_u8)) {
        r.check(*n.target_priority >= 1 && *n.target_priority <= 16, [&] {
            return fmt::format("{} target-priority {} is outside 1..=16", prefix, *n.target_priority);
        });
    }
    r.optional(Presence::Opening, 14, "target-value", n.target_value, decode_raw_value);
    r.optional(Presence::Opening, 15, "current-value", n.current_value, decode_raw_value);
    r.optional(Presence::Opening, 16, "result", n.result, decode_error);
    if (r.failed()) return fail(std::move(*r.error));
    return n;
}

}  // namespace bacnet
