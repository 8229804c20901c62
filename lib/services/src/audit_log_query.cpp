/*
 * Encodes and decodes the AuditLogQuery request and its acknowledgement. Decoding walks one reader
 * through the fields in ascending tag order, and an optional field is recognised by looking at the
 * next tag before it is read. The query parameters are a choice nested in two pairs of tags, so
 * the by-target or by-source fields get a reader that ends where the choice ends. Encoders write
 * the same order into a scratch buffer and append it to the caller's buffer at the end, so a
 * failed encode adds nothing to it.
 */
#include "bacnet/services/audit_log_query.hpp"

#include "bacnet/encoding/primitives.hpp"
#include "bacnet/encoding/tag.hpp"
#include "bacnet/services/common.hpp"
#include "bacnet/services/read_range.hpp"  // read_range::decode_application

#include <fmt/format.h>

#include <limits>
#include <string>
#include <utility>

namespace bacnet {

namespace {

using Span = std::span<const std::uint8_t>;

// Shared by the encoder and the decoder, so both refuse a priority with the same words.
constexpr std::string_view priority_refusal = "AuditLogQuery target-priority must be in 1..=16";

// Both ends are included: 1 and 16 pass, 0 and 17 do not.
bool valid_priority(std::uint8_t priority) noexcept { return priority >= 1 && priority <= 16; }

// The offset of `inner`, a sub-span of `data`.
std::size_t offset_of(Span data, Span inner) noexcept { return static_cast<std::size_t>(inner.data() - data.data()); }

// ---- field readers ----

Result<ObjectIdentifier> read_object(TagReader& reader, std::uint8_t tag, std::string_view label) {
    // The tag number and the length are checked here under the caller's label; what the contents
    // mean is left to ObjectIdentifier.
    auto contents = decode_context(reader, tag, label);
    if (!contents) return fail(std::move(contents.error()));
    return ObjectIdentifier::decode(*contents);
}

// A minimal Unsigned that fits `UInt`; the 64-bit reader has no bound.
template <class UInt>
Result<UInt> read_unsigned(TagReader& reader, std::uint8_t tag, std::string_view label) {
    // Taken before the tag is read, so the errors raised below point at the field's tag and not
    // past it.
    const std::size_t pos = reader.offset();
    auto contents = decode_context(reader, tag, label);
    if (!contents) return fail(std::move(contents.error()));
    auto value = audit_fields::decode_shortest_unsigned(*contents, pos, label);
    if (!value) return fail(std::move(value.error()));
    // The bound is checked on the wide value before the cast. For an 8-bit type, 256 fails with
    // "exceeds u8" where the cast would have turned it into 0; for a 64-bit type the test can
    // never hold.
    if (*value > std::numeric_limits<UInt>::max()) {
        return fail(Error::decoding(pos, fmt::format("{} exceeds u{}", label, std::numeric_limits<UInt>::digits)));
    }
    return static_cast<UInt>(*value);
}

// The count of unused bits travels with the data octets, because the octets alone do not tell
// where the bit string ends.
Result<AuditOperationFlags> read_operations(TagReader& reader, std::uint8_t tag, std::string_view label) {
    auto contents = decode_context(reader, tag, label);
    if (!contents) return fail(std::move(contents.error()));
    auto bits = decode_bit_string(*contents);
    if (!bits) return fail(std::move(bits.error()));
    return AuditOperationFlags::from_bacnet(bits->unused_bits, bits->data);
}

// Reads the address inside context tag 1 as two application-tagged elements, the network number
// and then the MAC address. Both must be present, in that order, with nothing after them.
Result<BACnetAddress> read_address(TagReader& reader, std::string_view label) {
    const std::size_t pos = reader.offset();
    auto opening = reader.tag();
    if (!opening) return fail(std::move(opening.error()));
    if (!(opening->tag_class == TagClass::Context && opening->is_opening_of(1))) {
        return fail(Error::decoding(pos, fmt::format("{} expected opening tag {}", label, 1)));
    }
    // Position of the first content octet, needed to place the inner reader because the span from
    // enclosed() carries no offset.
    const std::size_t start = reader.offset();
    auto contents = reader.enclosed(1);
    if (!contents) return fail(std::move(contents.error()));
    // The inner reader keeps the outer data from its beginning and is only cut at the end. With
    // contents of 7 octets starting at 10 it sees the first 17 octets and starts at 10, so its
    // offsets agree with the outer reader's and it cannot run into the closing tag.
    TagReader inside(reader.data().first(start + contents->size()), start);
    const std::string network_label = fmt::format("{} network-number", label);
    // Application tag 2 is BACnet's Unsigned Integer, and tag 6 below is its Octet String.
    auto network = read_range::decode_application(inside, 2, network_label);
    if (!network) return fail(std::move(network.error()));
    auto number = audit_fields::decode_shortest_unsigned(*network, start, network_label);
    if (!number) return fail(std::move(number.error()));
    // 65535 is the largest network number accepted; 65536 would become 0 in the cast to 16 bits
    // below.
    if (*number > std::numeric_limits<std::uint16_t>::max()) {
        return fail(Error::decoding(start, fmt::format("{} network-number exceeds u16", label)));
    }
    auto mac = read_range::decode_application(inside, 6, fmt::format("{} mac-address", label));
    if (!mac) return fail(std::move(mac.error()));
    if (!inside.at_end()) return fail(Error::decoding(inside.offset(), fmt::format("{} has trailing data", label)));
    return BACnetAddress{static_cast<std::uint16_t>(*number), SmallOctets(mac->begin(), mac->end())};
}

// Reads the optional field when `present` holds at the reader, storing it.
template <class T, class Present, class Read>
Result<void> optional_field(TagReader& reader, std::optional<T>& field, Present present, Read read) {
    // The test gets a const reader and so consumes nothing. When the field is absent the reader
    // stays on the same tag for the next field, and the optional keeps the value it had.
    auto here = present(reader);
    if (!here) return fail(std::move(here.error()));
    if (!*here) return {};
    auto value = read(reader);
    if (!value) return fail(std::move(value.error()));
    field = std::move(*value);
    return {};
}

// The tag is captured by value because the returned lambda is used after this call has ended.
auto context_tag(std::uint8_t tag) {
    return [tag](const TagReader& reader) { return reader.at_context(tag); };
}

// Counterpart of context_tag for constructed fields. The return type is spelled out because the
// lambda returns both plain booleans and failures.
auto opening_tag(std::uint8_t tag) {
    return [tag](const TagReader& reader) -> Result<bool> {
        // The end of the data means the field is absent, which is not an error for an optional
        // field; a tag that is there but cannot be read is one.
        if (reader.at_end()) return false;
        auto header = reader.peek();
        if (!header) return fail(std::move(header.error()));
        return header->tag_class == TagClass::Context && header->is_opening_of(tag);
    };
}

// Reads the fields in ascending tag order, each looked for once. If tag 2 comes after tag 3, the
// test for 2 fails while the reader is on 3, tag 3 is read, and the leftover tag 2 then makes the
// required tag 7 fail.
Result<BACnetAuditLogQueryParameters::ByTarget> decode_by_target(Span k) {
    BACnetAuditLogQueryParameters::ByTarget query;
    TagReader reader(k);
    auto device = read_object(reader, 0, "AuditLogQuery by-target target-device-identifier");
    if (!device) return fail(std::move(device.error()));
    query.target_device_identifier = *device;

    // The address is constructed, so its presence shows as an opening tag and not as a primitive
    // context tag.
    if (auto r = optional_field(reader, query.target_device_address, opening_tag(1),
                                [](TagReader& d) { return read_address(d, "AuditLogQuery by-target address"); });
        !r) {
        return fail(std::move(r.error()));
    }
    if (auto r = optional_field(reader, query.target_object_identifier, context_tag(2), [](TagReader& d) {
            return read_object(d, 2, "AuditLogQuery by-target target-object-identifier");
        });
        !r) {
        return fail(std::move(r.error()));
    }
    if (auto r = optional_field(reader, query.target_property_identifier, context_tag(3), [](TagReader& d) {
            return read_unsigned<std::uint32_t>(d, 3, "AuditLogQuery by-target target-property-identifier");
        });
        !r) {
        return fail(std::move(r.error()));
    }
    // The array index is kept in 64 bits, unlike the 32-bit property identifier before it.
    if (auto r = optional_field(reader, query.target_array_index, context_tag(4), [](TagReader& d) {
            return read_unsigned<std::uint64_t>(d, 4, "AuditLogQuery by-target target-array-index");
        });
        !r) {
        return fail(std::move(r.error()));
    }
    // Remembered now because the reader has moved past the field by the time the range is checked.
    const std::size_t priority_at = reader.offset();
    if (auto r = optional_field(reader, query.target_priority, context_tag(5), [](TagReader& d) {
            return read_unsigned<std::uint8_t>(d, 5, "AuditLogQuery by-target target-priority");
        });
        !r) {
        return fail(std::move(r.error()));
    }
    // read_unsigned admits anything up to 255, so the narrower range is enforced here: 17 is read
    // without error and then refused.
    if (query.target_priority && !valid_priority(*query.target_priority)) {
        return fail(Error::decoding(priority_at, std::string(priority_refusal)));
    }
    if (auto r = optional_field(reader, query.operations, context_tag(6), [](TagReader& d) {
            return read_operations(d, 6, "AuditLogQuery by-target operations");
        });
        !r) {
        return fail(std::move(r.error()));
    }
    // This field is required, so it is read without a presence test and its absence is an error.
    auto successful = decode_context_bool(reader, 7, "AuditLogQuery by-target successful-actions-only");
    if (!successful) return fail(std::move(successful.error()));
    query.successful_actions_only = *successful;
    // Catches repeated, unknown or misplaced fields that follow the last one.
    if (!reader.at_end()) return fail(Error::decoding(reader.offset(), "AuditLogQuery by-target has trailing data"));
    return query;
}

// Follows the same scheme as decode_by_target with fewer fields: there is no property, array index
// or priority, so the operations move to tag 3 and the flag to tag 4.
Result<BACnetAuditLogQueryParameters::BySource> decode_by_source(Span k) {
    BACnetAuditLogQueryParameters::BySource query;
    TagReader reader(k);
    auto device = read_object(reader, 0, "AuditLogQuery by-source source-device-identifier");
    if (!device) return fail(std::move(device.error()));
    query.source_device_identifier = *device;

    if (auto r = optional_field(reader, query.source_device_address, opening_tag(1),
                                [](TagReader& d) { return read_address(d, "AuditLogQuery by-source address"); });
        !r) {
        return fail(std::move(r.error()));
    }
    if (auto r = optional_field(reader, query.source_object_identifier, context_tag(2), [](TagReader& d) {
            return read_object(d, 2, "AuditLogQuery by-source source-object-identifier");
        });
        !r) {
        return fail(std::move(r.error()));
    }
    if (auto r = optional_field(reader, query.operations, context_tag(3), [](TagReader& d) {
            return read_operations(d, 3, "AuditLogQuery by-source operations");
        });
        !r) {
        return fail(std::move(r.error()));
    }
    auto successful = decode_context_bool(reader, 4, "AuditLogQuery by-source successful-actions-only");
    if (!successful) return fail(std::move(successful.error()));
    query.successful_actions_only = *successful;
    if (!reader.at_end()) return fail(Error::decoding(reader.offset(), "AuditLogQuery by-source has trailing data"));
    return query;
}

// ---- encoding ----

Result<void> encode_optional_object(ByteBuffer& out, std::uint8_t tag, const std::optional<ObjectIdentifier>& id) {
    // An absent value writes nothing and counts as success, so callers need no test of their own.
    if (!id) return {};
    return encode_ctx_object_id(out, tag, *id);
}

Result<void> encode_optional_address(ByteBuffer& out, const std::optional<BACnetAddress>& address) {
    if (!address) return {};
    // The address choice of a recipient is [1] BACnetAddress.
    return encode_recipient(out, BACnetRecipient{*address});
}

void encode_optional_operations(ByteBuffer& out, std::uint8_t tag, const std::optional<AuditOperationFlags>& flags) {
    if (!flags) return;
    const PropertyValue::BitString bits = AuditOperationFlags::to_bacnet(*flags);
    encode_ctx_bit_string(out, tag, bits.unused_bits, bits.data);
}

// Writes the choice with its own tag 0 around the fields. The order must stay that of
// decode_by_target, which looks for each tag only once.
Result<void> encode_by_target(ByteBuffer& out, const BACnetAuditLogQueryParameters::ByTarget& query) {
    encode_opening_tag(out, 0);
    if (auto r = encode_ctx_object_id(out, 0, query.target_device_identifier); !r) return r;
    if (auto r = encode_optional_address(out, query.target_device_address); !r) return r;
    if (auto r = encode_optional_object(out, 2, query.target_object_identifier); !r) return r;
    // Written as an Enumerated but read back with the Unsigned reader; BACnet encodes the contents
    // of both types the same way, and the context tag does not name the type.
    if (query.target_property_identifier) encode_ctx_enumerated(out, 3, *query.target_property_identifier);
    if (query.target_array_index) encode_ctx_unsigned(out, 4, *query.target_array_index);
    if (query.target_priority) encode_ctx_unsigned(out, 5, *query.target_priority);
    encode_optional_operations(out, 6, query.operations);
    encode_ctx_boolean(out, 7, query.successful_actions_only);
    encode_closing_tag(out, 0);
    return {};
}

// Tag 1 here selects by-source. The address inside it also uses tag 1, and only the nesting keeps
// the two apart.
Result<void> encode_by_source(ByteBuffer& out, const BACnetAuditLogQueryParameters::BySource& query) {
    encode_opening_tag(out, 1);
    if (auto r = encode_ctx_object_id(out, 0, query.source_device_identifier); !r) return r;
    if (auto r = encode_optional_address(out, query.source_device_address); !r) return r;
    if (auto r = encode_optional_object(out, 2, query.source_object_identifier); !r) return r;
    encode_optional_operations(out, 3, query.operations);
    encode_ctx_boolean(out, 4, query.successful_actions_only);
    encode_closing_tag(out, 1);
    return {};
}

}  // namespace

Result<void> AuditLogQueryRequest::try_encode(const AuditLogQueryRequest& request, ByteBuffer& buffer) {
    const auto* by_target = std::get_if<BACnetAuditLogQueryParameters::ByTarget>(&request.query_parameters.choice);
    // Only by-target has a priority. It is tested before anything is encoded.
    if (by_target != nullptr && by_target->target_priority && !valid_priority(*by_target->target_priority)) {
        return fail(Error::encoding(std::string(priority_refusal)));
    }
    ByteBuffer scratch;
    if (auto r = encode_ctx_object_id(scratch, 0, request.audit_log); !r) return r;
    encode_opening_tag(scratch, 1);
    // The outer tag 1 marks the query parameters, and the helper adds the choice's own tag inside
    // it, so a by-target query opens with tag 1 and then tag 0.
    auto written = by_target != nullptr
                       ? encode_by_target(scratch, *by_target)
                       : encode_by_source(scratch,
                                          std::get<BACnetAuditLogQueryParameters::BySource>(request.query_parameters.choice));
    // A failed helper may leave its tags unclosed in the scratch buffer, which is then dropped.
    if (!written) return written;
    encode_closing_tag(scratch, 1);
    if (request.start_at_sequence_number) encode_ctx_unsigned(scratch, 2, *request.start_at_sequence_number);
    encode_ctx_unsigned(scratch, 3, request.requested_count);
    // The only write to the caller's buffer, reached when each part has been encoded.
    buffer.append(scratch.span());
    return {};
}

// Works from the outside in: the enclosed parameters are delimited first, then the choice within
// them, then the fields of that choice. The outer reader is already past the parameters when the
// inner ones are read, so it goes on with tag 2.
Result<AuditLogQueryRequest> AuditLogQueryRequest::decode(Span data) {
    AuditLogQueryRequest request;
    TagReader reader(data);
    auto audit_log = read_object(reader, 0, "AuditLogQuery audit-log");
    if (!audit_log) return fail(std::move(audit_log.error()));
    request.audit_log = *audit_log;

    const std::size_t parameters_at = reader.offset();
    auto opening = reader.tag();
    if (!opening) return fail(std::move(opening.error()));
    if (!(opening->tag_class == TagClass::Context && opening->is_opening_of(1))) {
        return fail(Error::decoding(parameters_at, "AuditLogQuery query-parameters expected opening tag 1"));
    }
    // Serves both as the start of the parameters' contents and as the offset of the choice's tag,
    // which is the first thing in them.
    const std::size_t kind_at = reader.offset();
    auto parameters = reader.enclosed(1);
    if (!parameters) return fail(std::move(parameters.error()));
    // Cut after the last content octet but still counted from the start of the service data, so
    // errors give offsets in the whole request.
    TagReader inside(data.first(kind_at + parameters->size()), kind_at);

    auto kind = inside.tag();
    if (!kind) return fail(std::move(kind.error()));
    const bool by_target = kind->tag_class == TagClass::Context && kind->is_opening_of(0);
    const bool by_source = kind->tag_class == TagClass::Context && kind->is_opening_of(1);
    if (!by_target && !by_source) {
        return fail(Error::decoding(kind_at, "AuditLogQuery query-parameters expected by-target [0] or by-source [1]"));
    }
    // The number is 0 or 1 here, as other tags were refused above, so it also names the closing
    // tag to look for.
    auto kind_contents = inside.enclosed(kind->number);
    if (!kind_contents) return fail(std::move(kind_contents.error()));
    // The parameters hold exactly one alternative; a by-source query placed after a by-target one
    // fails here.
    if (!inside.at_end()) {
        return fail(Error::decoding(inside.offset(), "AuditLogQuery query-parameters has trailing data"));
    }
    if (by_target) {
        auto query = decode_by_target(*kind_contents);
        if (!query) return fail(std::move(query.error()));
        request.query_parameters.choice = std::move(*query);
    } else {
        auto query = decode_by_source(*kind_contents);
        if (!query) return fail(std::move(query.error()));
        request.query_parameters.choice = std::move(*query);
    }

    // When the start sequence number is left out, the reader is still on tag 3, the required
    // count.
    if (auto r = optional_field(reader, request.start_at_sequence_number, context_tag(2), [](TagReader& d) {
            return read_unsigned<std::uint32_t>(d, 2, "AuditLogQuery start-at-sequence-number");
        });
        !r) {
        return fail(std::move(r.error()));
    }
    // The count must fit 16 bits, so 65535 is the largest that is accepted.
    auto count = read_unsigned<std::uint16_t>(reader, 3, "AuditLogQuery requested-count");
    if (!count) return fail(std::move(count.error()));
    request.requested_count = *count;
    if (auto end = expect_end_of_request(reader); !end) return fail(std::move(end.error()));
    return request;
}

Result<void> AuditLogQueryAck::try_encode(const AuditLogQueryAck& ack, ByteBuffer& buffer) {
    // Checked up front, so an oversized acknowledgement is refused without encoding a single
    // record. The decoder applies the same maximum.
    if (ack.records.size() > max_audit_log_query_records) {
        return fail(Error::out_of_range(fmt::format("AuditLogQuery-ACK record count {} exceeds {}", ack.records.size(),
                                                    max_audit_log_query_records)));
    }
    ByteBuffer scratch;
    if (auto r = encode_ctx_object_id(scratch, 0, ack.audit_log); !r) return r;
    // With no records the opening tag is followed directly by the closing tag, which the decoder
    // reads as an empty list.
    encode_opening_tag(scratch, 1);
    for (const BACnetAuditLogRecordResult& record : ack.records) {
        if (auto r = encode_audit_log_record_result(record, scratch); !r) return r;
    }
    encode_closing_tag(scratch, 1);
    encode_ctx_boolean(scratch, 2, ack.no_more_items);
    buffer.append(scratch.span());
    return {};
}

Result<AuditLogQueryAck> AuditLogQueryAck::decode(Span data) {
    AuditLogQueryAck ack;
    TagReader reader(data);
    auto audit_log = read_object(reader, 0, "AuditLogQuery-ACK audit-log");
    if (!audit_log) return fail(std::move(audit_log.error()));
    ack.audit_log = *audit_log;

    auto list = audit_fields::decode_constructed_body(reader, 1, "AuditLogQuery-ACK record list");
    if (!list) return fail(std::move(list.error()));
    // The helper returns only the list's contents, so their offset is recovered from the pointers.
    // This needs the list to be a view into the same data and not a copy.
    const std::size_t start = offset_of(data, *list);
    // The reader stops at the end of the list, so the closing tag is never taken for a record, and
    // offsets stay those of the service data.
    for (TagReader inside(data.first(start + list->size()), start); !inside.at_end();) {
        const std::size_t pos = inside.offset();
        // Tested before the next record is decoded: a list of exactly the maximum passes, and one
        // record more fails at that record's offset.
        if (ack.records.size() == max_audit_log_query_records) {
            return fail(Error::decoding(
                pos, fmt::format("AuditLogQuery-ACK record count exceeds {}", max_audit_log_query_records)));
        }
        auto record = decode_audit_log_record_result(inside);
        if (!record) return fail(std::move(record.error()));
        // A record decoder that succeeded without moving the reader would make this loop run for
        // ever.
        if (inside.offset() <= pos) {
            return fail(Error::decoding(pos, "AuditLogQuery-ACK record decoder made no progress"));
        }
        ack.records.push_back(std::move(*record));
    }

    auto no_more = decode_context_bool(reader, 2, "AuditLogQuery-ACK no-more-items");
    if (!no_more) return fail(std::move(no_more.error()));
    ack.no_more_items = *no_more;
    // Leftover octets give a decoding error located at their offset, while the request decoder
    // leaves this check to expect_end_of_request.
    if (!reader.at_end()) {
        return fail(Error::decoding(reader.offset(), "AuditLogQuery-ACK has trailing service data"));
    }
    return ack;
}

}  // namespace bacnet
