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

// The contents of the primitive element whose header is `header`, or
// `truncated` at their start when they run past the data.
Result<Decoded<Octets>> contents_of(Octets data, const Decoded<Tag>& header, std::string_view truncated) {
    const std::size_t start = header.next;
    const std::uint32_t length = header.value.lvt;
    if (length > data.size() - start) return fail(Error::decoding(start, std::string(truncated)));
    return Decoded<Octets>{data.subspan(start, length), start + length};
}

// A Who-Is limit whose header has been decoded; `field` names it.
Result<Decoded<std::uint32_t>> read_limit(Octets data, const Decoded<Tag>& header, std::string_view field) {
    auto contents = contents_of(data, header, fmt::format("WhoIs truncated at {}", field));
    if (!contents) return fail(std::move(contents.error()));
    auto number = decode_unsigned(contents->value);
    if (!number) return fail(std::move(number.error()));
    if (*number > std::numeric_limits<std::uint32_t>::max()) {
        return fail(Error::decoding(header.next, fmt::format("WhoIs {} {} exceeds u32", field, *number)));
    }
    return Decoded<std::uint32_t>{static_cast<std::uint32_t>(*number), contents->next};
}

// An application element `number` at `pos` and its contents.
Result<Decoded<Octets>> read_application(Octets data, std::size_t pos, std::uint8_t number,
                                         std::string_view wrong_tag, std::string_view truncated) {
    auto header = decode_tag(data, pos);
    if (!header) return fail(std::move(header.error()));
    if (!header->value.is_application(number)) return fail(Error::decoding(pos, std::string(wrong_tag)));
    return contents_of(data, *header, truncated);
}

// An application Unsigned or Enumerated of at most `max`; `range` is the
// message prefix of a value above it.
Result<Decoded<std::uint64_t>> read_bounded(Octets data, std::size_t pos, std::uint8_t number,
                                            std::string_view wrong_tag, std::string_view truncated,
                                            std::string_view range, std::string_view limit, std::uint64_t max) {
    auto contents = read_application(data, pos, number, wrong_tag, truncated);
    if (!contents) return fail(std::move(contents.error()));
    auto value = decode_unsigned(contents->value);
    if (!value) return fail(std::move(value.error()));
    if (*value > max) {
        const std::size_t start = contents->next - contents->value.size();
        return fail(Error::decoding(start, fmt::format("{} {} exceeds {}", range, *value, limit)));
    }
    return Decoded<std::uint64_t>{*value, contents->next};
}

}  // namespace

void WhoIsRequest::encode(const WhoIsRequest& request, ByteBuffer& buffer) {
    if (!request.low_limit || !request.high_limit) return;
    encode_ctx_unsigned(buffer, 0, *request.low_limit);
    encode_ctx_unsigned(buffer, 1, *request.high_limit);
}

Result<WhoIsRequest> WhoIsRequest::decode(Octets data) {
    if (data.empty()) return WhoIsRequest{};

    std::optional<std::uint32_t> low;
    std::optional<std::uint32_t> high;
    // The tag examined for the high limit: the first one, or the one after
    // the low limit.
    auto header = decode_tag(data, 0);
    if (!header) return fail(std::move(header.error()));
    std::optional<Decoded<Tag>> candidate = *header;
    // Where the limits end: what follows them is one argument too many.
    std::size_t end = 0;
    if (header->value.is_context(0)) {
        auto limit = read_limit(data, *header, "low-limit");
        if (!limit) return fail(std::move(limit.error()));
        low = limit->value;
        end = limit->next;
        candidate.reset();
        if (limit->next < data.size()) {
            auto next = decode_tag(data, limit->next);
            if (!next) return fail(std::move(next.error()));
            candidate = *next;
        }
    }
    if (candidate && candidate->value.is_context(1)) {
        auto limit = read_limit(data, *candidate, "high-limit");
        if (!limit) return fail(std::move(limit.error()));
        high = limit->value;
        end = limit->next;
    }
    if (auto whole = expect_end_of_request(data, end); !whole) return fail(std::move(whole.error()));

    if (low && high) {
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
    return WhoIsRequest{};
}

Result<void> IAmRequest::encode(const IAmRequest& request, ByteBuffer& buffer) {
    if (auto written = encode_app_object_id(buffer, request.object_id); !written) return written;
    encode_app_unsigned(buffer, request.max_apdu_length);
    encode_app_enumerated(buffer, request.segmentation_supported.value);
    encode_app_unsigned(buffer, request.vendor_id);
    return {};
}

Result<IAmRequest> IAmRequest::decode(Octets data) {
    auto object = read_application(data, 0, 12,
                                   "IAm object identifier: expected application-tagged object identifier",
                                   "IAm truncated at object-identifier");
    if (!object) return fail(std::move(object.error()));
    auto id = ObjectIdentifier::decode(object->value);
    if (!id) return fail(std::move(id.error()));

    auto max_apdu = read_bounded(data, object->next, 2, "IAm max APDU length: expected application-tagged unsigned",
                                 "IAm truncated at max-apdu-length", "IAm max APDU length", "u32",
                                 std::numeric_limits<std::uint32_t>::max());
    if (!max_apdu) return fail(std::move(max_apdu.error()));
    auto segmentation = read_bounded(data, max_apdu->next, 9,
                                     "IAm segmentation: expected application-tagged enumerated",
                                     "IAm truncated at segmentation", "IAm segmentation", "u8",
                                     std::numeric_limits<std::uint8_t>::max());
    if (!segmentation) return fail(std::move(segmentation.error()));
    auto vendor = read_bounded(data, segmentation->next, 2, "IAm vendor ID: expected application-tagged unsigned",
                               "IAm truncated at vendor-id", "IAm vendor ID", "u16",
                               std::numeric_limits<std::uint16_t>::max());
    if (!vendor) return fail(std::move(vendor.error()));

    return IAmRequest{*id, static_cast<std::uint32_t>(max_apdu->value),
                      Segmentation{static_cast<std::uint8_t>(segmentation->value)},
                      static_cast<std::uint16_t>(vendor->value)};
}

}  // namespace bacnet
