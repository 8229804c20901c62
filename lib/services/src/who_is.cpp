/*
 * Encodes and decodes Who-Is requests and the I-Am announcements that answer them. A Who-Is has
 * either both limits or none in its decoded form, and the decoder reduces a lone limit to none. An
 * I-Am is a fixed run of four application elements. Small helpers split the reading into layers:
 * contents after a header, an application element with its tag checked, and a number held to a
 * maximum, each passing the first error up.
 */
#include "bacnet/services/who_is.hpp"

#include "bacnet/encoding/primitives.hpp"
#include "bacnet/encoding/tag.hpp"
#include "bacnet/log.hpp"
#include "bacnet/services/common.hpp"

#include <fmt/format.h>

#include <limits>

namespace bacnet {

namespace {

using Octets = std::span<const std::uint8_t>;

// The contents of the primitive element whose header `header` was just read,
// or `truncated` at their start when they run past the data.
Result<Octets> contents_of(TagReader& reader, const Tag& header, std::string_view truncated) {
    const std::size_t start = reader.offset();
    auto contents = reader.take(header.lvt);
    // The message is copied into a string here, so callers may pass a view of a temporary.
    if (!contents) return fail(Error::decoding(start, std::string(truncated)));
    return *contents;
}

// A Who-Is limit whose header `header` was just read; `field` names it.
Result<std::uint32_t> read_limit(TagReader& reader, const Tag& header, std::string_view field) {
    // The offset of the contents, not of the tag: the header was already read by the caller, and
    // reading the contents moves the reader on.
    const std::size_t start = reader.offset();
    // The formatted text is a temporary that lives until this statement ends, which is long enough
    // for the view handed to contents_of.
    auto contents = contents_of(reader, header, fmt::format("WhoIs truncated at {}", field));
    if (!contents) return fail(std::move(contents.error()));
    auto number = decode_unsigned(*contents);
    if (!number) return fail(std::move(number.error()));
    if (*number > std::numeric_limits<std::uint32_t>::max()) {
        return fail(Error::decoding(start, fmt::format("WhoIs {} {} exceeds u32", field, *number)));
    }
    return static_cast<std::uint32_t>(*number);
}

// An application element `number` at the reader and its contents.
Result<Octets> read_application(TagReader& reader, std::uint8_t number, std::string_view wrong_tag,
                                std::string_view truncated) {
    const std::size_t pos = reader.offset();
    auto header = reader.tag();
    if (!header) return fail(std::move(header.error()));
    if (!header->is_application(number)) return fail(Error::decoding(pos, std::string(wrong_tag)));
    // The reader stands right behind the header here, as contents_of requires.
    return contents_of(reader, *header, truncated);
}

// An application Unsigned or Enumerated of at most `max`; `range` is the
// message prefix of a value above it.
Result<std::uint64_t> read_bounded(TagReader& reader, std::uint8_t number, std::string_view wrong_tag,
                                   std::string_view truncated, std::string_view range, std::string_view limit,
                                   std::uint64_t max) {
    auto contents = read_application(reader, number, wrong_tag, truncated);
    if (!contents) return fail(std::move(contents.error()));
    auto value = decode_unsigned(*contents);
    if (!value) return fail(std::move(value.error()));
    if (*value > max) {
        // The reader is now just behind the contents, so going back by their size gives their
        // start: two octets ending at offset 10 began at 8.
        const std::size_t start = reader.offset() - contents->size();
        return fail(Error::decoding(start, fmt::format("{} {} exceeds {}", range, *value, limit)));
    }
    return *value;
}

}  // namespace

void WhoIsRequest::encode(const WhoIsRequest& request, ByteBuffer& buffer) {
    // The limits are written as a pair or not at all. A request with one limit set becomes an
    // empty, unbounded Who-Is, which matches how decode reads a lone limit.
    if (!request.low_limit || !request.high_limit) return;
    encode_ctx_unsigned(buffer, 0, *request.low_limit);
    encode_ctx_unsigned(buffer, 1, *request.high_limit);
}

Result<WhoIsRequest> WhoIsRequest::decode(Octets data) {
    // No service data is the ordinary unbounded Who-Is.
    if (data.empty()) return WhoIsRequest{};

    std::optional<std::uint32_t> low;
    std::optional<std::uint32_t> high;
    // What follows the limits is one argument too many.
    TagReader reader(data);
    auto low_header = reader.context_header(0);
    if (!low_header) return fail(std::move(low_header.error()));
    // A header is present only when the next element has context tag 0. Otherwise the reader has
    // not moved, and the same element is tried as the high limit, so a request with a high limit
    // alone gets through to the check below.
    if (*low_header) {
        auto limit = read_limit(reader, **low_header, "low-limit");
        if (!limit) return fail(std::move(limit.error()));
        low = *limit;
    }
    auto high_header = reader.context_header(1);
    if (!high_header) return fail(std::move(high_header.error()));
    if (*high_header) {
        auto limit = read_limit(reader, **high_header, "high-limit");
        if (!limit) return fail(std::move(limit.error()));
        high = *limit;
    }
    // Tested before the limits are compared, so surplus data is an error even when the limits
    // would be dropped or are in the wrong order.
    if (auto whole = expect_end_of_request(reader); !whole) return fail(std::move(whole.error()));

    if (low && high) {
        // Equal limits are valid and name a single instance, such as 5 to 5; 6 to 5 is refused.
        // The offset is 0 because the error concerns the pair, not one element.
        if (*low > *high) return fail(Error::decoding(0, "WhoIs low_limit exceeds high_limit"));
        return WhoIsRequest{low, high};
    }
    if (low || high) {
        // Some devices send one limit; answering as to an unbounded Who-Is is
        // the lenient reading, but it is worth a trace.
        BACNET_LOG(warn, "bacnet_services::who_is",
                   "WhoIs: only one of low/high limit present — treating as unbounded per lenient decode policy",
                   ("low_limit", low ? fmt::format("{}", *low) : "none"),
                   ("high_limit", high ? fmt::format("{}", *high) : "none"));
    }
    // Reached with no limit or just one; a lone limit is logged above and not passed on to the
    // caller.
    return WhoIsRequest{};
}

Result<void> IAmRequest::encode(const IAmRequest& request, ByteBuffer& buffer) {
    // The one step that can fail comes first; the elements after it are written without a result
    // to check.
    if (auto written = encode_app_object_id(buffer, request.object_id); !written) return written;
    encode_app_unsigned(buffer, request.max_apdu_length);
    encode_app_enumerated(buffer, request.segmentation_supported.value);
    encode_app_unsigned(buffer, request.vendor_id);
    return {};
}

Result<IAmRequest> IAmRequest::decode(Octets data) {
    TagReader reader(data);
    auto object = read_application(reader, 12, "IAm object identifier: expected application-tagged object identifier",
                                   "IAm truncated at object-identifier");
    if (!object) return fail(std::move(object.error()));
    auto id = ObjectIdentifier::decode(*object);
    if (!id) return fail(std::move(id.error()));

    // The maximum given to read_bounded is that of the field's type, here and for the two values
    // below. This keeps the narrowing casts at the end from losing bits: a vendor identifier of
    // 65535 passes, while 65536 fails with an error that names u16.
    auto max_apdu = read_bounded(reader, 2, "IAm max APDU length: expected application-tagged unsigned",
                                 "IAm truncated at max-apdu-length", "IAm max APDU length", "u32",
                                 std::numeric_limits<std::uint32_t>::max());
    if (!max_apdu) return fail(std::move(max_apdu.error()));
    auto segmentation = read_bounded(reader, 9, "IAm segmentation: expected application-tagged enumerated",
                                     "IAm truncated at segmentation", "IAm segmentation", "u8",
                                     std::numeric_limits<std::uint8_t>::max());
    if (!segmentation) return fail(std::move(segmentation.error()));
    auto vendor = read_bounded(reader, 2, "IAm vendor ID: expected application-tagged unsigned",
                               "IAm truncated at vendor-id", "IAm vendor ID", "u16",
                               std::numeric_limits<std::uint16_t>::max());
    if (!vendor) return fail(std::move(vendor.error()));

    return IAmRequest{*id, static_cast<std::uint32_t>(*max_apdu), Segmentation{static_cast<std::uint8_t>(*segmentation)},
                      static_cast<std::uint16_t>(*vendor)};
}

}  // namespace bacnet
