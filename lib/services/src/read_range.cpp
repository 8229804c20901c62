/*
 * Converts ReadRange requests and acknowledgements between their structs and tagged octets. Both
 * encoders begin with encode_head, and both decoders move a single TagReader forward through the
 * fields in tag order, so a step works only if the one before it consumed exactly its own field. A
 * request's optional range is chosen by the number of its opening tag, and its contents are then
 * read by a second reader inside decode_range. The first failure ends a decode and comes back as
 * the error of the Result, so a caller gets either a complete struct or none.
 */
#include "bacnet/services/read_range.hpp"

#include "bacnet/encoding/primitives.hpp"
#include "bacnet/encoding/tag.hpp"
#include "bacnet/services/common.hpp"

#include <fmt/format.h>

#include <limits>
#include <utility>

namespace bacnet {

namespace {

using Octets = std::span<const std::uint8_t>;

// The decoded unsigned number is compared with this limit before it is narrowed to 32 bits.
constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();

// The context tag numbers that select the form of a range. Encoder and decoder both use them, so
// changing one changes both directions together.
constexpr std::uint8_t tag_by_position = 3;
constexpr std::uint8_t tag_by_sequence_number = 6;
constexpr std::uint8_t tag_by_time = 7;

// Written as context ENUMERATED, which has the same contents as Unsigned.
Result<void> encode_head(ByteBuffer& buffer, ObjectIdentifier object_id, PropertyIdentifier property_id,
                         const std::optional<std::uint32_t>& array_index) {
    // The object identifier is the one field here whose encoding reports failure, so it is tested
    // before tags 1 and 2 are written.
    if (auto written = encode_ctx_object_id(buffer, 0, object_id); !written) return written;
    encode_ctx_enumerated(buffer, 1, property_id.value);
    if (array_index) encode_ctx_unsigned(buffer, 2, *array_index);
    return {};
}

// Takes the contents of context tag 0 and lets ObjectIdentifier::decode interpret them. The label
// reaches only the tag step, so an error about the identifier itself does not carry it.
Result<ObjectIdentifier> decode_object(TagReader& reader, std::string_view label) {
    auto contents = decode_context(reader, 0, label);
    if (!contents) return fail(std::move(contents.error()));
    return ObjectIdentifier::decode(*contents);
}

// The array index when a primitive context tag 2 stands at the reader; a tag
// that fails to decode there fails the whole decode.
Result<std::optional<std::uint32_t>> decode_optional_index(TagReader& reader, std::string_view label) {
    // Looking at the tag does not consume it, which lets decode_context_u32 read the same tag
    // again below.
    auto present = reader.at_context(2);
    if (!present) return fail(std::move(present.error()));
    // Absence is a success holding an empty optional, so callers have to test the Result first and
    // the optional inside it second.
    if (!*present) return std::nullopt;
    auto index = decode_context_u32(reader, 2, label);
    if (!index) return fail(std::move(index.error()));
    return *index;
}

// The labels of a range with a reference and a count.
struct CountedRangeLabels {
    std::string_view reference;
    std::string_view count;
    std::string_view trailing;
};

// Offsets count from the first octet of `range`, the contents of its tag.
Result<std::pair<std::uint32_t, std::int16_t>> decode_counted_range(Octets range, const CountedRangeLabels& labels) {
    // This reader covers the contents of the range alone, so at_end below means the end of the
    // range and not the end of the request.
    TagReader reader(range);
    auto reference = read_range::decode_application_u32(reader, labels.reference);
    if (!reference) return fail(std::move(reference.error()));
    auto count = read_range::decode_count(reader, labels.count);
    if (!count) return fail(std::move(count.error()));
    if (!reader.at_end()) return fail(Error::decoding(reader.offset(), std::string(labels.trailing)));
    return std::pair{*reference, *count};
}

// Reads date (application tag 10), time (application tag 11) and count, in the order in which
// ReadRangeRequest::encode writes them. Each value is cut out by its tag first and interpreted
// second, so a wrong tag is reported before wrong contents.
Result<RangeByTime> decode_by_time(Octets range) {
    TagReader reader(range);
    auto date_octets = read_range::decode_application(reader, 10, "ReadRange byTime date");
    if (!date_octets) return fail(std::move(date_octets.error()));
    auto date = Date::decode(*date_octets);
    if (!date) return fail(std::move(date.error()));
    auto time_octets = read_range::decode_application(reader, 11, "ReadRange byTime time");
    if (!time_octets) return fail(std::move(time_octets.error()));
    auto time = Time::decode(*time_octets);
    if (!time) return fail(std::move(time.error()));
    auto count = read_range::decode_count(reader, "ReadRange byTime count");
    if (!count) return fail(std::move(count.error()));
    if (!reader.at_end()) return fail(Error::decoding(reader.offset(), "ReadRange byTime has trailing data"));
    return RangeByTime{*date, *time, *count};
}

// The caller must already have limited `tag` to the three known numbers, because whatever is
// neither by time nor by position is read as a sequence number range.
Result<RangeChoice> decode_range(Octets range, std::uint8_t tag) {
    if (tag == tag_by_time) {
        auto by_time = decode_by_time(range);
        if (!by_time) return fail(std::move(by_time.error()));
        return *by_time;
    }
    if (tag == tag_by_position) {
        auto counted = decode_counted_range(range, {"ReadRange byPosition reference-index",
                                                    "ReadRange byPosition count",
                                                    "ReadRange byPosition has trailing data"});
        if (!counted) return fail(std::move(counted.error()));
        return RangeByPosition{counted->first, counted->second};
    }
    // By position and by sequence number have the same layout, an unsigned reference and a signed
    // count, so only the labels and the resulting type differ.
    auto counted =
        decode_counted_range(range, {"ReadRange bySequenceNumber reference-seq", "ReadRange bySequenceNumber count",
                                     "ReadRange bySequenceNumber has trailing data"});
    if (!counted) return fail(std::move(counted.error()));
    return RangeBySequenceNumber{counted->first, counted->second};
}

}  // namespace

namespace read_range {

// Reads one value with the given application tag and returns its contents. A wrong tag is reported
// at the tag, but missing contents at the first content octet: with a one-octet header at offset
// 0, these are offsets 0 and 1.
Result<Octets> decode_application(TagReader& reader, std::uint8_t tag, std::string_view label) {
    const std::size_t offset = reader.offset();
    auto header = reader.tag();
    if (!header) return fail(std::move(header.error()));
    if (!header->is_application(tag)) {
        return fail(Error::decoding(offset, fmt::format("{} expected application tag {}", label, tag)));
    }
    const std::size_t start = reader.offset();
    auto contents = reader.take(header->lvt);
    if (!contents) return fail(Error::decoding(start, fmt::format("{} truncated", label)));
    return *contents;
}

// Reads an application Unsigned (tag 2) that has to fit 32 bits.
Result<std::uint32_t> decode_application_u32(TagReader& reader, std::string_view label) {
    const std::size_t offset = reader.offset();
    auto contents = decode_application(reader, 2, label);
    if (!contents) return fail(std::move(contents.error()));
    auto number = decode_unsigned(*contents);
    if (!number) return fail(std::move(number.error()));
    // The test must come before the cast, which would otherwise wrap: 4294967296 would turn into
    // 0. The offset was saved before reading, so the error points at the tag and not past the
    // value.
    if (*number > u32_max) return fail(Error::decoding(offset, fmt::format("{} exceeds u32", label)));
    return static_cast<std::uint32_t>(*number);
}

// Reads an application Signed (tag 3) as an item count. Negative counts are valid, so -10 is
// accepted, while 0 is refused and 40000 fails because it does not fit 16 bits.
Result<std::int16_t> decode_count(TagReader& reader, std::string_view label) {
    const std::size_t offset = reader.offset();
    auto contents = decode_application(reader, 3, label);
    if (!contents) return fail(std::move(contents.error()));
    auto number = decode_signed(*contents);
    if (!number) return fail(std::move(number.error()));
    // range_count yields an empty optional for a number outside INTEGER16, so it has to be tested
    // before the comparison with zero.
    const auto count = range_count(*number);
    if (!count) return fail(Error::decoding(offset, fmt::format("{} exceeds INTEGER16", label)));
    if (*count == 0) return fail(Error::decoding(offset, fmt::format("{} may not be zero", label)));
    return *count;
}

}  // namespace read_range

Result<void> ReadRangeRequest::encode(const ReadRangeRequest& request, ByteBuffer& buffer) {
    if (auto written = encode_head(buffer, request.object_id, request.property_id, request.array_index); !written) {
        return written;
    }
    // Without a range the request ends after the head, which decode recognises by finding its
    // reader at the end.
    if (!request.range) return {};
    std::visit(
        [&buffer]<class Range>(const Range& range) {
            // The alternative is chosen at compile time, because the three range types have
            // different members and a plain if would not compile for all of them.
            if constexpr (std::is_same_v<Range, RangeByTime>) {
                encode_opening_tag(buffer, tag_by_time);
                encode_app_date(buffer, range.date);
                encode_app_time(buffer, range.time);
                encode_app_signed(buffer, range.count);
                encode_closing_tag(buffer, tag_by_time);
            } else {
                // The two remaining types differ in tag number and in the name of their reference
                // member. By position, reference 1 with count 10 becomes 3E 21 01 31 0A 3F:
                // opening tag 3, Unsigned 1, Signed 10, closing tag 3.
                constexpr bool by_position = std::is_same_v<Range, RangeByPosition>;
                const std::uint8_t tag = by_position ? tag_by_position : tag_by_sequence_number;
                encode_opening_tag(buffer, tag);
                if constexpr (by_position) {
                    encode_app_unsigned(buffer, range.reference_index);
                } else {
                    encode_app_unsigned(buffer, range.reference_seq);
                }
                encode_app_signed(buffer, range.count);
                encode_closing_tag(buffer, tag);
            }
        },
        *request.range);
    return {};
}

// Reads the head, then the optional array index, then the optional range, and accepts nothing
// after them.
Result<ReadRangeRequest> ReadRangeRequest::decode(Octets data) {
    TagReader reader(data);
    auto object = decode_object(reader, "ReadRange request object-id");
    if (!object) return fail(std::move(object.error()));
    // Saved before the read so that a refused property is reported at its own tag.
    const std::size_t property_at = reader.offset();
    auto property = decode_context_u32(reader, 1, "ReadRange request property-id");
    if (!property) return fail(std::move(property.error()));
    const PropertyIdentifier property_id{*property};
    // These three identifiers stand for groups of properties, while a range is read from one
    // property.
    if (property_id == PropertyIdentifier::ALL || property_id == PropertyIdentifier::REQUIRED ||
        property_id == PropertyIdentifier::OPTIONAL) {
        return fail(
            Error::decoding(property_at, "ReadRange request property-id may not be ALL, REQUIRED, or OPTIONAL"));
    }
    ReadRangeRequest request{*object, property_id, std::nullopt, std::nullopt};

    const std::size_t index_at = reader.offset();
    auto index = decode_optional_index(reader, "ReadRange request array-index");
    if (!index) return fail(std::move(index.error()));
    if (*index) {
        // The double dereference passes through the Result and then the optional. An absent index
        // skips this test and leaves array_index empty.
        if (**index == 0) return fail(Error::decoding(index_at, "ReadRange request array-index may not be zero"));
        request.array_index = **index;
    }

    // The range is the last field, so any octets left here must start one, and anything else is
    // reported as an invalid range choice.
    if (!reader.at_end()) {
        const std::size_t pos = reader.offset();
        auto header = reader.tag();
        if (!header) return fail(std::move(header.error()));
        const Tag& tag = *header;
        const bool range_tag =
            tag.number == tag_by_position || tag.number == tag_by_sequence_number || tag.number == tag_by_time;
        // The number alone is not enough, since application tags reuse the same numbers: a Signed
        // value also has tag number 3. Class and opening form must match too.
        if (!(tag.tag_class == TagClass::Context && tag.is_opening && range_tag)) {
            return fail(Error::decoding(pos, "ReadRange request has invalid range choice"));
        }
        // The opening tag is already consumed, so this returns what lies between it and its
        // closing tag.
        auto contents = reader.enclosed(tag.number);
        if (!contents) return fail(std::move(contents.error()));
        auto range = decode_range(*contents, tag.number);
        if (!range) return fail(std::move(range.error()));
        request.range = *range;
    }

    if (auto end = expect_end_of_request(reader); !end) return fail(std::move(end.error()));
    return request;
}

// Writes the head, flags, count, items and optional sequence number in the order in which decode
// expects them.
Result<void> ReadRangeAck::encode(const ReadRangeAck& ack, ByteBuffer& buffer) {
    if (auto written = encode_head(buffer, ack.object_id, ack.property_id, ack.array_index); !written) return written;
    // BACnet bit strings start at the most significant bit, so the three flags fill the top of the
    // octet. First and last set without more gives 0xC0.
    const auto flags = static_cast<std::uint8_t>((ack.result_flags.first_item ? 0x80 : 0) |
                                                 (ack.result_flags.last_item ? 0x40 : 0) |
                                                 (ack.result_flags.more_items ? 0x20 : 0));
    // The 5 is the number of unused low bits in the single octet. Flags of 0xC0 go out as 3A 05
    // C0.
    encode_ctx_bit_string(buffer, 3, 5, std::span<const std::uint8_t>(&flags, 1));
    encode_ctx_unsigned(buffer, 4, ack.item_count);
    encode_opening_tag(buffer, 5);
    // item_data already holds encoded items and is copied unchanged between the tags. The count
    // above is taken from the struct and not worked out from these octets.
    buffer.append(ack.item_data);
    encode_closing_tag(buffer, 5);
    if (ack.first_sequence_number) encode_ctx_unsigned(buffer, 6, *ack.first_sequence_number);
    return {};
}

// Mirrors the encoder field by field and adds checks that tie the item count to the item data and
// to the first sequence number.
Result<ReadRangeAck> ReadRangeAck::decode(Octets data) {
    TagReader reader(data);
    auto object = decode_object(reader, "ReadRange ACK object-id");
    if (!object) return fail(std::move(object.error()));
    auto property = decode_context_u32(reader, 1, "ReadRange ACK property-id");
    if (!property) return fail(std::move(property.error()));
    ReadRangeAck ack;
    ack.object_id = *object;
    ack.property_id = PropertyIdentifier{*property};

    // Unlike the request's, an index of 0 (the array's size) is accepted.
    auto index = decode_optional_index(reader, "ReadRange ACK array-index");
    if (!index) return fail(std::move(index.error()));
    ack.array_index = *index;

    const std::size_t flags_at = reader.offset();
    auto flags_octets = decode_context(reader, 3, "ReadRange ACK result-flags");
    if (!flags_octets) return fail(std::move(flags_octets.error()));
    auto flags = decode_bit_string(*flags_octets);
    if (!flags) return fail(std::move(flags.error()));
    // Exactly one octet with five unused bits is accepted, and those bits must be zero: 0xC0
    // passes and 0xC1 fails. The size test stands before the index, so empty data is never read.
    if (flags->unused_bits != 5 || flags->data.size() != 1 || (flags->data[0] & 0x1F) != 0) {
        return fail(Error::decoding(flags_at, "ReadRange ACK result-flags must contain three bits with zero padding"));
    }
    const std::uint8_t bits = flags->data[0];
    // The initialisers follow the order first, last, more, with the same masks as the encoder, so
    // 0xC0 yields true, true, false.
    ack.result_flags = {(bits & 0x80) != 0, (bits & 0x40) != 0, (bits & 0x20) != 0};

    auto count = decode_context_u32(reader, 4, "ReadRange ACK item-count");
    if (!count) return fail(std::move(count.error()));
    ack.item_count = *count;

    const std::size_t items_at = reader.offset();
    auto opening = reader.tag();
    if (!opening) return fail(std::move(opening.error()));
    if (!(opening->tag_class == TagClass::Context && opening->is_opening_of(5))) {
        return fail(Error::decoding(items_at, "ReadRange ACK item-data expected opening tag 5"));
    }
    auto items = reader.enclosed(5);
    if (!items) return fail(std::move(items.error()));
    // Only emptiness is compared, because the items are not parsed here. A count of 0 with data
    // fails, as does a count of 3 without data, but 3 with any data passes.
    if ((ack.item_count == 0) != items->empty()) {
        return fail(Error::decoding(items_at, "ReadRange ACK item-count contradicts empty item-data"));
    }
    // The octets are copied into the acknowledgement, so it does not depend on the lifetime of the
    // input.
    ack.item_data.assign(items->begin(), items->end());

    if (!reader.at_end()) {
        const std::size_t pos = reader.offset();
        // The tag is peeked at and not consumed, since decode_context_u32 has to read it again
        // with its value.
        auto header = reader.peek();
        if (!header) return fail(std::move(header.error()));
        if (!header->is_context(6)) {
            return fail(Error::decoding(pos, "ReadRange ACK expected context tag 6 for first-sequence-number"));
        }
        // A sequence number belongs to the first returned item, so it is refused when there are no
        // items.
        if (ack.item_count == 0) {
            return fail(Error::decoding(pos, "ReadRange ACK first-sequence-number requires a nonzero item-count"));
        }
        auto first = decode_context_u32(reader, 6, "ReadRange ACK first-sequence-number");
        if (!first) return fail(std::move(first.error()));
        ack.first_sequence_number = *first;
    }

    if (!reader.at_end()) return fail(Error::decoding(reader.offset(), "ReadRange ACK has trailing data"));
    return ack;
}

}  // namespace bacnet
