#include "bacnet/services/subscribe_cov_property_multiple.hpp"

#include "bacnet/encoding/field_readers.hpp"
#include "bacnet/encoding/primitives.hpp"
#include "bacnet/encoding/tag.hpp"
#include "bacnet/services/common.hpp"

#include <fmt/format.h>

#include <limits>
#include <utility>

namespace bacnet {

namespace {

using Octets = std::span<const std::uint8_t>;

constexpr std::string_view production = "SubscribeCOVPropertyMultiple";

namespace reason {
constexpr std::uint8_t buffer_overflow = 1;
constexpr std::uint8_t missing_required_parameter = 5;
constexpr std::uint8_t parameter_out_of_range = 6;
constexpr std::uint8_t invalid_data_encoding = 10;
}  // namespace reason

// ALL, REQUIRED and OPTIONAL name groups of properties, never one whose
// value can change.
bool is_property_group(PropertyIdentifier property) noexcept {
    return property.value == 8 || property.value == 80 || property.value == 105;
}

bool is_context_opening(const Tag& tag, std::uint8_t n) noexcept {
    return tag.tag_class == TagClass::Context && tag.is_opening_of(n);
}
bool is_context_closing(const Tag& tag, std::uint8_t n) noexcept {
    return tag.tag_class == TagClass::Context && tag.is_closing_of(n);
}

Result<void> check_request(const SubscribeCOVPropertyMultipleRequest& request) {
    if (request.lifetime.has_value() != request.max_notification_delay.has_value()) {
        return fail(Error::encoding(
            "SubscribeCOVPropertyMultiple lifetime and max-notification-delay must both be present or absent"));
    }
    if (request.lifetime) {
        const std::uint32_t lifetime = *request.lifetime;
        const std::uint32_t delay = *request.max_notification_delay;
        if (!(lifetime != 0 && delay <= 3600 && delay < lifetime)) {
            return fail(Error::encoding("SubscribeCOVPropertyMultiple timing values are out of range"));
        }
    }
    std::size_t total = 0;
    for (const COVSubscriptionSpecification& spec : request.specs) {
        if (spec.cov_references.empty()) {
            return fail(Error::encoding("SubscribeCOVPropertyMultiple COV-reference list must not be empty"));
        }
        total += spec.cov_references.size();
        if (total > max_list_items) {
            return fail(Error::encoding(
                fmt::format("SubscribeCOVPropertyMultiple exceeds {} COV references", max_list_items)));
        }
        for (const COVReference& reference : spec.cov_references) {
            if (is_property_group(reference.monitored_property.property_id)) {
                return fail(Error::encoding(fmt::format("{} cannot be ALL, OPTIONAL, or REQUIRED",
                                                        "SubscribeCOVPropertyMultiple monitored property")));
            }
        }
    }
    return {};
}

// Decodes the tag at `pos`, failing on its error.
Result<Decoded<Tag>> tag_at(Octets data, std::size_t pos) { return decode_tag(data, pos); }

Result<Decoded<COVReference>> decode_reference(Octets data, std::size_t pos) {
    auto reference = PropertyReference::decode(data, pos);
    if (!reference) return fail(std::move(reference.error()));
    if (is_property_group(reference->value.property_id)) return fail(Error::reject(reason::parameter_out_of_range));
    pos = reference->next;

    auto closing = tag_at(data, pos);
    if (!closing) return fail(std::move(closing.error()));
    if (!is_context_closing(closing->value, 0)) {
        return fail(Error::decoding(pos, "SubscribeCOVPropertyMultiple expected closing tag 0"));
    }
    pos = closing->next;

    COVReference result{reference->value, std::nullopt, false};
    auto increment = decode_optional_context(data, pos, 1);
    if (!increment) return fail(std::move(increment.error()));
    if (*increment) {
        auto real = decode_real((*increment)->value);
        if (!real) return fail(std::move(real.error()));
        result.cov_increment = *real;
        pos = (*increment)->next;
    }
    auto timestamped = decode_required_bool(data, pos, 2, "SubscribeCOVPropertyMultiple timestamped");
    if (!timestamped) return fail(std::move(timestamped.error()));
    result.timestamped = timestamped->value;
    return Decoded<COVReference>{result, timestamped->next};
}

}  // namespace

Result<Decoded<bool>> decode_required_bool(Octets data, std::size_t offset, std::uint8_t tag,
                                           std::string_view /*label*/) {
    if (offset >= data.size()) return fail(Error::reject(reason::missing_required_parameter));
    auto header = decode_tag(data, offset);
    if (!header) return fail(Error::reject(reason::invalid_data_encoding));
    if (!header->value.is_context(tag)) return fail(Error::reject(reason::missing_required_parameter));
    const std::size_t start = header->next;
    const std::uint32_t length = header->value.lvt;
    if (length != 1 || start >= data.size() || data[start] > 1) {
        return fail(Error::reject(reason::invalid_data_encoding));
    }
    return Decoded<bool>{data[start] == 1, start + 1};
}

Result<void> SubscribeCOVPropertyMultipleRequest::try_encode(const SubscribeCOVPropertyMultipleRequest& request,
                                                             ByteBuffer& buffer) {
    if (auto checked = check_request(request); !checked) return checked;
    for (const COVSubscriptionSpecification& spec : request.specs) {
        if (auto checked = check_object_identifier(spec.monitored_object_identifier); !checked) return checked;
    }

    encode_ctx_unsigned(buffer, 0, request.subscriber_process_identifier);
    encode_ctx_boolean(buffer, 1, request.issue_confirmed_notifications);
    if (request.lifetime) encode_ctx_unsigned(buffer, 2, *request.lifetime);
    if (request.max_notification_delay) encode_ctx_unsigned(buffer, 3, *request.max_notification_delay);
    encode_opening_tag(buffer, 4);
    for (const COVSubscriptionSpecification& spec : request.specs) {
        if (auto written = encode_ctx_object_id(buffer, 0, spec.monitored_object_identifier); !written) {
            return written;
        }
        encode_opening_tag(buffer, 1);
        for (const COVReference& reference : spec.cov_references) {
            encode_opening_tag(buffer, 0);
            PropertyReference::encode(reference.monitored_property, buffer);
            encode_closing_tag(buffer, 0);
            if (reference.cov_increment) encode_ctx_real(buffer, 1, *reference.cov_increment);
            encode_ctx_boolean(buffer, 2, reference.timestamped);
        }
        encode_closing_tag(buffer, 1);
    }
    encode_closing_tag(buffer, 4);
    return {};
}

Result<SubscribeCOVPropertyMultipleRequest> SubscribeCOVPropertyMultipleRequest::decode(Octets data) {
    SubscribeCOVPropertyMultipleRequest request;
    auto process = decode_context_u32(data, 0, 0, "SubscribeCOVPropertyMultiple process-id");
    if (!process) return fail(std::move(process.error()));
    request.subscriber_process_identifier = process->value;
    auto confirmed =
        decode_required_bool(data, process->next, 1, "SubscribeCOVPropertyMultiple confirmed-notifications");
    if (!confirmed) return fail(std::move(confirmed.error()));
    request.issue_confirmed_notifications = confirmed->value;
    std::size_t pos = confirmed->next;

    const std::pair<std::uint8_t, std::optional<std::uint32_t>*> timing[] = {
        {2, &request.lifetime}, {3, &request.max_notification_delay}};
    const std::string_view timing_labels[] = {"SubscribeCOVPropertyMultiple lifetime",
                                              "SubscribeCOVPropertyMultiple max-notification-delay"};
    for (std::size_t i = 0; i < 2; ++i) {
        if (pos >= data.size()) break;
        auto tag = tag_at(data, pos);
        if (!tag) return fail(std::move(tag.error()));
        if (!tag->value.is_context(timing[i].first)) continue;
        auto value = decode_context_u32(data, pos, timing[i].first, timing_labels[i]);
        if (!value) return fail(std::move(value.error()));
        *timing[i].second = value->value;
        pos = value->next;
    }

    auto opening = tag_at(data, pos);
    if (!opening) return fail(std::move(opening.error()));
    if (!is_context_opening(opening->value, 4)) {
        return fail(Error::decoding(pos, fmt::format("{} expected opening tag 4", production)));
    }
    pos = opening->next;

    std::size_t total_references = 0;
    while (true) {
        if (pos >= data.size()) return fail(Error::decoding(pos, "SubscribeCOVPropertyMultiple missing closing tag 4"));
        auto tag = tag_at(data, pos);
        if (!tag) return fail(std::move(tag.error()));
        if (is_context_closing(tag->value, 4)) {
        if (auto end = expect_end_of_request(data, tag->next); !end) return fail(std::move(end.error()));
            return request;
        }
        if (request.specs.size() >= max_list_items) return fail(Error::reject(reason::buffer_overflow));

        auto object = decode_context(data, pos, 0, "SubscribeCOVPropertyMultiple object-id");
        if (!object) return fail(std::move(object.error()));
        auto id = ObjectIdentifier::decode(object->value);
        if (!id) return fail(std::move(id.error()));
        pos = object->next;
        auto list_opening = tag_at(data, pos);
        if (!list_opening) return fail(std::move(list_opening.error()));
        if (!is_context_opening(list_opening->value, 1)) {
            return fail(Error::decoding(pos, "SubscribeCOVPropertyMultiple expected opening tag 1"));
        }
        pos = list_opening->next;

        COVSubscriptionSpecification spec{*id, {}};
        while (true) {
            if (pos >= data.size()) {
                return fail(Error::decoding(pos, "SubscribeCOVPropertyMultiple missing closing tag 1"));
            }
            auto element = tag_at(data, pos);
            if (!element) return fail(std::move(element.error()));
            if (is_context_closing(element->value, 1)) {
                pos = element->next;
                break;
            }
            if (total_references >= max_list_items) return fail(Error::reject(reason::buffer_overflow));
            if (!is_context_opening(element->value, 0)) {
                return fail(
                    Error::decoding(pos, "SubscribeCOVPropertyMultiple expected opening tag 0 for property ref"));
            }
            auto reference = decode_reference(data, element->next);
            if (!reference) return fail(std::move(reference.error()));
            spec.cov_references.push_back(reference->value);
            ++total_references;
            pos = reference->next;
        }
        if (spec.cov_references.empty()) return fail(Error::reject(reason::parameter_out_of_range));
        request.specs.push_back(std::move(spec));
    }
}

}  // namespace bacnet
