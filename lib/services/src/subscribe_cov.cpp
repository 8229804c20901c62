/*
 * Decodes SubscribeCOV and SubscribeCOVProperty requests and encodes the former. Both decoders
 * pass their reader to decode_head for the four shared fields and continue where it stops.
 * SubscribeCOV must end there, while SubscribeCOVProperty goes on with a property reference
 * between tags 4 and an optional increment in tag 5.
 */
#include "bacnet/services/subscribe_cov.hpp"

#include "bacnet/encoding/primitives.hpp"
#include "bacnet/encoding/tag.hpp"
#include "bacnet/services/common.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

namespace bacnet {

namespace {

using Octets = std::span<const std::uint8_t>;

// The fields both subscriptions share, read with labels that begin with
// `production`.
struct SubscriptionHead {
    std::uint32_t process = 0;
    ObjectIdentifier object;
    // An empty optional records that the field was omitted, which stays distinct from a
    // transmitted false or a lifetime of 0.
    std::optional<bool> confirmed;
    std::optional<std::uint32_t> lifetime;
};

// Reads tags 0 to 3 in order and leaves the reader after the last one found. It does not test for
// the end of the data, because one of its callers has more fields to read.
Result<SubscriptionHead> decode_head(TagReader& reader, std::string_view production) {
    SubscriptionHead head;
    // The formatted label is a temporary that lives until this call returns, long enough for the
    // view passed to it.
    auto process = decode_context_u32(reader, 0, fmt::format("{} process-id", production));
    if (!process) return fail(std::move(process.error()));
    head.process = *process;

    auto object = decode_context(reader, 1, fmt::format("{} object-id", production));
    if (!object) return fail(std::move(object.error()));
    auto id = ObjectIdentifier::decode(*object);
    if (!id) return fail(std::move(id.error()));
    head.object = *id;

    // Tags 2 and 3 are each looked at before being read, so either may be missing without the
    // other and the reader stays in place.
    auto confirmed = reader.at_context(2);
    if (!confirmed) return fail(std::move(confirmed.error()));
    if (*confirmed) {
        auto flag = decode_context_bool(reader, 2, fmt::format("{} confirmed-notifications", production));
        if (!flag) return fail(std::move(flag.error()));
        head.confirmed = *flag;
    }
    auto lifetime_next = reader.at_context(3);
    if (!lifetime_next) return fail(std::move(lifetime_next.error()));
    if (*lifetime_next) {
        auto lifetime = decode_context_u32(reader, 3, fmt::format("{} lifetime", production));
        if (!lifetime) return fail(std::move(lifetime.error()));
        head.lifetime = *lifetime;
    }
    return head;
}

}  // namespace

Result<void> SubscribeCOVRequest::encode(const SubscribeCOVRequest& request, ByteBuffer& buffer) {
    // Checked before the first write, so an identifier that fails here leaves the buffer as it
    // was.
    if (auto checked = check_object_identifier(request.monitored_object_identifier); !checked) return checked;
    encode_ctx_unsigned(buffer, 0, request.subscriber_process_identifier);
    if (auto written = encode_ctx_object_id(buffer, 1, request.monitored_object_identifier); !written) return written;
    if (request.issue_confirmed_notifications) encode_ctx_boolean(buffer, 2, *request.issue_confirmed_notifications);
    if (request.lifetime) encode_ctx_unsigned(buffer, 3, *request.lifetime);
    return {};
}

Result<SubscribeCOVRequest> SubscribeCOVRequest::decode(Octets data) {
    TagReader reader(data);
    auto head = decode_head(reader, "SubscribeCOV");
    if (!head) return fail(std::move(head.error()));
    if (auto end = expect_end_of_request(reader); !end) return fail(std::move(end.error()));
    return SubscribeCOVRequest{head->process, head->object, head->confirmed, head->lifetime};
}

Result<SubscribeCOVPropertyRequest> SubscribeCOVPropertyRequest::decode(Octets data) {
    TagReader reader(data);
    auto head = decode_head(reader, "SubscribeCOVProperty");
    if (!head) return fail(std::move(head.error()));

    // The property reference has no length of its own here. The opening tag is consumed first,
    // PropertyReference::decode reads from the same reader, and the next tag must then be closing
    // tag 4, so extra fields inside the pair are an error.
    const std::size_t opening_at = reader.offset();
    auto opening = reader.tag();
    if (!opening) return fail(std::move(opening.error()));
    if (!(opening->tag_class == TagClass::Context && opening->is_opening_of(4))) {
        return fail(Error::decoding(opening_at, "SubscribeCOVProperty expected opening tag 4"));
    }
    auto reference = PropertyReference::decode(reader);
    if (!reference) return fail(std::move(reference.error()));
    const std::size_t closing_at = reader.offset();
    auto closing = reader.tag();
    if (!closing) return fail(std::move(closing.error()));
    if (!(closing->tag_class == TagClass::Context && closing->is_closing_of(4))) {
        return fail(Error::decoding(closing_at, "SubscribeCOVProperty expected closing tag 4"));
    }

    // The increment starts out empty and is filled in below only if tag 5 follows.
    SubscribeCOVPropertyRequest request{head->process, head->object, head->confirmed,
                                        head->lifetime, *reference,   std::nullopt};
    auto increment_next = reader.at_context(5);
    if (!increment_next) return fail(std::move(increment_next.error()));
    if (*increment_next) {
        auto contents = decode_context(reader, 5, "SubscribeCOVProperty COV increment");
        if (!contents) return fail(std::move(contents.error()));
        auto increment = decode_real(*contents);
        if (!increment) return fail(std::move(increment.error()));
        request.cov_increment = *increment;
    }
    // Also catches a field with an unexpected tag after the reference, which the test for tag 5
    // merely passes over.
    if (auto end = expect_end_of_request(reader); !end) return fail(std::move(end.error()));
    return request;
}

}  // namespace bacnet
