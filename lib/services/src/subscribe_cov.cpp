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
    std::optional<bool> confirmed;
    std::optional<std::uint32_t> lifetime;
    std::size_t next = 0;
};

Result<SubscriptionHead> decode_head(Octets data, std::string_view production) {
    SubscriptionHead head;
    auto process = decode_context_u32(data, 0, 0, fmt::format("{} process-id", production));
    if (!process) return fail(std::move(process.error()));
    head.process = process->value;

    auto object = decode_context(data, process->next, 1, fmt::format("{} object-id", production));
    if (!object) return fail(std::move(object.error()));
    auto id = ObjectIdentifier::decode(object->value);
    if (!id) return fail(std::move(id.error()));
    head.object = *id;
    std::size_t pos = object->next;

    if (pos < data.size()) {
        auto tag = decode_tag(data, pos);
        if (!tag) return fail(std::move(tag.error()));
        if (tag->value.is_context(2)) {
            auto flag = decode_context_bool(data, pos, 2, fmt::format("{} confirmed-notifications", production));
            if (!flag) return fail(std::move(flag.error()));
            head.confirmed = flag->value;
            pos = flag->next;
        }
    }
    if (pos < data.size()) {
        auto tag = decode_tag(data, pos);
        if (!tag) return fail(std::move(tag.error()));
        if (tag->value.is_context(3)) {
            auto lifetime = decode_context_u32(data, pos, 3, fmt::format("{} lifetime", production));
            if (!lifetime) return fail(std::move(lifetime.error()));
            head.lifetime = lifetime->value;
            pos = lifetime->next;
        }
    }
    head.next = pos;
    return head;
}

}  // namespace

Result<void> SubscribeCOVRequest::encode(const SubscribeCOVRequest& request, ByteBuffer& buffer) {
    if (auto checked = check_object_identifier(request.monitored_object_identifier); !checked) return checked;
    encode_ctx_unsigned(buffer, 0, request.subscriber_process_identifier);
    if (auto written = encode_ctx_object_id(buffer, 1, request.monitored_object_identifier); !written) return written;
    if (request.issue_confirmed_notifications) encode_ctx_boolean(buffer, 2, *request.issue_confirmed_notifications);
    if (request.lifetime) encode_ctx_unsigned(buffer, 3, *request.lifetime);
    return {};
}

Result<SubscribeCOVRequest> SubscribeCOVRequest::decode(Octets data) {
    auto head = decode_head(data, "SubscribeCOV");
    if (!head) return fail(std::move(head.error()));
    if (auto end = expect_end_of_request(data, head->next); !end) return fail(std::move(end.error()));
    return SubscribeCOVRequest{head->process, head->object, head->confirmed, head->lifetime};
}

Result<SubscribeCOVPropertyRequest> SubscribeCOVPropertyRequest::decode(Octets data) {
    auto head = decode_head(data, "SubscribeCOVProperty");
    if (!head) return fail(std::move(head.error()));
    std::size_t pos = head->next;

    auto opening = decode_tag(data, pos);
    if (!opening) return fail(std::move(opening.error()));
    if (!(opening->value.tag_class == TagClass::Context && opening->value.is_opening_of(4))) {
        return fail(Error::decoding(pos, "SubscribeCOVProperty expected opening tag 4"));
    }
    auto reference = PropertyReference::decode(data, opening->next);
    if (!reference) return fail(std::move(reference.error()));
    pos = reference->next;
    auto closing = decode_tag(data, pos);
    if (!closing) return fail(std::move(closing.error()));
    if (!(closing->value.tag_class == TagClass::Context && closing->value.is_closing_of(4))) {
        return fail(Error::decoding(pos, "SubscribeCOVProperty expected closing tag 4"));
    }
    pos = closing->next;

    SubscribeCOVPropertyRequest request{head->process, head->object,          head->confirmed,
                                        head->lifetime, reference->value, std::nullopt};
    if (pos < data.size()) {
        auto tag = decode_tag(data, pos);
        if (!tag) return fail(std::move(tag.error()));
        if (tag->value.is_context(5)) {
            auto contents = decode_context(data, pos, 5, "SubscribeCOVProperty COV increment");
            if (!contents) return fail(std::move(contents.error()));
            auto increment = decode_real(contents->value);
            if (!increment) return fail(std::move(increment.error()));
            request.cov_increment = *increment;
            pos = contents->next;
        }
    }
    if (auto end = expect_end_of_request(data, pos); !end) return fail(std::move(end.error()));
    return request;
}

}  // namespace bacnet
