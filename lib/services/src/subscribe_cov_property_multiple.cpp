/*
 * Encodes and decodes SubscribeCOVPropertyMultiple requests, which nest a list of property
 * references inside a list of monitored objects. The encoder checks the request before it writes,
 * so these failures leave the buffer untouched. The decoder walks both lists with one reader,
 * using closing tags to find their ends and max_list_items to bound them. Its failures take two
 * forms: decoding errors that carry an offset, and rejects that carry a reason code.
 */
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

// Prefix for the messages that expect_tag builds.
constexpr std::string_view production = "SubscribeCOVPropertyMultiple";

namespace reason {
// Codes passed to Error::reject, which takes a reason where Error::decoding takes an offset and a
// message.
constexpr std::uint8_t buffer_overflow = 1;
constexpr std::uint8_t missing_required_parameter = 5;
constexpr std::uint8_t parameter_out_of_range = 6;
constexpr std::uint8_t invalid_data_encoding = 10;
}  // namespace reason

// ALL, REQUIRED and OPTIONAL name groups of properties, never one whose
// value can change.
bool is_property_group(PropertyIdentifier property) noexcept {
    // The numbers are ALL (8), OPTIONAL (80) and REQUIRED (105).
    return property.value == 8 || property.value == 80 || property.value == 105;
}

// The form matters as well as the number, because tag 0 is used twice: primitive for an object
// identifier and as an opening tag around a property reference.
bool is_context_opening(const Tag& tag, std::uint8_t n) noexcept {
    return tag.tag_class == TagClass::Context && tag.is_opening_of(n);
}
bool is_context_closing(const Tag& tag, std::uint8_t n) noexcept {
    return tag.tag_class == TagClass::Context && tag.is_closing_of(n);
}

// Checks the timing pair, then every reference list. It reads the request only and writes nothing,
// so try_encode can run it first.
Result<void> check_request(const SubscribeCOVPropertyMultipleRequest& request) {
    switch (cov_timing_fault(request.lifetime, request.max_notification_delay)) {
        case COVTimingFault::None: break;
        case COVTimingFault::OneFieldOnly:
            return fail(Error::encoding(
                "SubscribeCOVPropertyMultiple lifetime and max-notification-delay must both be present or absent"));
        case COVTimingFault::ZeroLifetime:
        case COVTimingFault::DelayOutOfRange:
            return fail(Error::encoding("SubscribeCOVPropertyMultiple timing values are out of range"));
    }
    std::size_t total = 0;
    for (const COVSubscriptionSpecification& spec : request.specs) {
        if (spec.cov_references.empty()) {
            return fail(Error::encoding("SubscribeCOVPropertyMultiple COV-reference list must not be empty"));
        }
        // The sum runs over all specifications, so the limit applies to the whole request and not
        // to each list.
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

// The tag at the reader, when `accepts` takes it; else "{production}
// expected {what}" at it.
template <class Accepts>
Result<void> expect_tag(TagReader& reader, Accepts accepts, std::string_view what) {
    // Saved before the tag is consumed, so a mismatch is reported at the tag itself.
    const std::size_t pos = reader.offset();
    auto tag = reader.tag();
    if (!tag) return fail(std::move(tag.error()));
    if (!accepts(*tag)) return fail(Error::decoding(pos, fmt::format("{} expected {}", production, what)));
    return {};
}

// The caller has already consumed opening tag 0. This reads the reference, closing tag 0, the
// optional increment in tag 1 and the mandatory timestamped flag in tag 2, and leaves the reader
// at the next list element.
Result<COVReference> decode_reference(TagReader& reader) {
    auto reference = PropertyReference::decode(reader);
    if (!reference) return fail(std::move(reference.error()));
    if (is_property_group(reference->property_id)) return fail(Error::reject(reason::parameter_out_of_range));

    auto closing = expect_tag(reader, [](const Tag& t) { return is_context_closing(t, 0); }, "closing tag 0");
    if (!closing) return fail(std::move(closing.error()));

    // The false is only a starting value: the flag is mandatory, so it is overwritten before a
    // result is returned.
    COVReference result{*reference, std::nullopt, false};
    auto increment = reader.optional_context(1);
    if (!increment) return fail(std::move(increment.error()));
    if (*increment) {
        auto real = decode_real(**increment);
        if (!real) return fail(std::move(real.error()));
        result.cov_increment = *real;
    }
    auto timestamped = decode_required_bool(reader, 2, "SubscribeCOVPropertyMultiple timestamped");
    if (!timestamped) return fail(std::move(timestamped.error()));
    result.timestamped = *timestamped;
    return result;
}

}  // namespace

// Classifies the two timing fields, which are valid only when both are absent or both are present
// and in range.
COVTimingFault cov_timing_fault(std::optional<std::uint32_t> lifetime,
                                std::optional<std::uint32_t> max_notification_delay) noexcept {
    // After this line and the next, both values are known to be present, which the dereferences
    // below depend on.
    if (lifetime.has_value() != max_notification_delay.has_value()) return COVTimingFault::OneFieldOnly;
    if (!lifetime) return COVTimingFault::None;
    if (*lifetime == 0) return COVTimingFault::ZeroLifetime;
    // The delay may be at most 3600 and must be less than the lifetime. With a lifetime of 300, a
    // delay of 299 passes and 300 fails; with 7200, 3600 passes and 3601 fails.
    if (*max_notification_delay > 3600 || *max_notification_delay >= *lifetime) return COVTimingFault::DelayOutOfRange;
    return COVTimingFault::None;
}

// Failures are rejects with a reason, so the label goes unused. The end of the data or a different
// tag counts as a missing parameter, while an unreadable tag, a wrong length or a wrong value
// counts as invalid encoding.
Result<bool> decode_required_bool(TagReader& reader, std::uint8_t tag, std::string_view /*label*/) {
    if (reader.at_end()) return fail(Error::reject(reason::missing_required_parameter));
    auto header = reader.tag();
    if (!header) return fail(Error::reject(reason::invalid_data_encoding));
    if (!header->is_context(tag)) return fail(Error::reject(reason::missing_required_parameter));
    // A context boolean has exactly one content octet. Any other length gives an empty optional
    // without reading further.
    auto contents = header->lvt == 1 ? reader.take(1) : std::nullopt;
    // The test for contents comes first because the index needs an octet to exist. Values from 2
    // up are refused and not taken as true.
    if (!contents || (*contents)[0] > 1) return fail(Error::reject(reason::invalid_data_encoding));
    return (*contents)[0] == 1;
}

Result<void> SubscribeCOVPropertyMultipleRequest::try_encode(const SubscribeCOVPropertyMultipleRequest& request,
                                                             ByteBuffer& buffer) {
    if (auto checked = check_request(request); !checked) return checked;
    // A separate pass over the identifiers finds a bad one in the last specification before the
    // first octet is written.
    for (const COVSubscriptionSpecification& spec : request.specs) {
        if (auto checked = check_object_identifier(spec.monitored_object_identifier); !checked) return checked;
    }

    encode_ctx_unsigned(buffer, 0, request.subscriber_process_identifier);
    encode_ctx_boolean(buffer, 1, request.issue_confirmed_notifications);
    if (request.lifetime) encode_ctx_unsigned(buffer, 2, *request.lifetime);
    if (request.max_notification_delay) encode_ctx_unsigned(buffer, 3, *request.max_notification_delay);
    // With one object, property 85, no increment and timestamped set, the list becomes 4E, 0C and
    // four identifier octets, then 1E 0E 09 55 0F 29 01 1F 4F.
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
            // Written even when false, since the decoder rejects a reference without it.
            encode_ctx_boolean(buffer, 2, reference.timestamped);
        }
        encode_closing_tag(buffer, 1);
    }
    encode_closing_tag(buffer, 4);
    return {};
}

Result<SubscribeCOVPropertyMultipleRequest> SubscribeCOVPropertyMultipleRequest::decode(Octets data) {
    SubscribeCOVPropertyMultipleRequest request;
    TagReader reader(data);
    auto process = decode_context_u32(reader, 0, "SubscribeCOVPropertyMultiple process-id");
    if (!process) return fail(std::move(process.error()));
    request.subscriber_process_identifier = *process;
    auto confirmed = decode_required_bool(reader, 1, "SubscribeCOVPropertyMultiple confirmed-notifications");
    if (!confirmed) return fail(std::move(confirmed.error()));
    request.issue_confirmed_notifications = *confirmed;

    // Pairs each tag number with the field it fills, so one loop handles both. The pointers lead
    // into the local request, which must stay in place until the loop is done.
    const std::pair<std::uint8_t, std::optional<std::uint32_t>*> timing[] = {
        {2, &request.lifetime}, {3, &request.max_notification_delay}};
    const std::string_view timing_labels[] = {"SubscribeCOVPropertyMultiple lifetime",
                                              "SubscribeCOVPropertyMultiple max-notification-delay"};
    for (std::size_t i = 0; i < 2; ++i) {
        auto present = reader.at_context(timing[i].first);
        if (!present) return fail(std::move(present.error()));
        // A missing field stays empty, and the loop still looks for the next tag.
        if (!*present) continue;
        auto value = decode_context_u32(reader, timing[i].first, timing_labels[i]);
        if (!value) return fail(std::move(value.error()));
        *timing[i].second = *value;
    }

    auto opening = expect_tag(reader, [](const Tag& t) { return is_context_opening(t, 4); }, "opening tag 4");
    if (!opening) return fail(std::move(opening.error()));

    // Declared outside the loop so that it counts the references of all specifications together.
    std::size_t total_references = 0;
    // Ends only through a return: closing tag 4 followed by the end of the data is the success
    // path, and running out of data first is an error.
    while (true) {
        if (reader.at_end()) {
            return fail(Error::decoding(reader.offset(), "SubscribeCOVPropertyMultiple missing closing tag 4"));
        }
        const std::size_t at = reader.offset();
        auto tag = reader.tag();
        if (!tag) return fail(std::move(tag.error()));
        if (is_context_closing(*tag, 4)) {
            if (auto end = expect_end_of_request(reader); !end) return fail(std::move(end.error()));
            return request;
        }
        // The tag was read only to look for the end of the list. Going back lets decode_context
        // read it again as the object identifier.
        reader.seek(at);
        // Tested after the closing tag, so a list of exactly max_list_items is accepted and only a
        // further element is rejected, before it is decoded.
        if (request.specs.size() >= max_list_items) return fail(Error::reject(reason::buffer_overflow));

        auto object = decode_context(reader, 0, "SubscribeCOVPropertyMultiple object-id");
        if (!object) return fail(std::move(object.error()));
        auto id = ObjectIdentifier::decode(*object);
        if (!id) return fail(std::move(id.error()));
        auto list_opening = expect_tag(reader, [](const Tag& t) { return is_context_opening(t, 1); }, "opening tag 1");
        if (!list_opening) return fail(std::move(list_opening.error()));

        COVSubscriptionSpecification spec{*id, {}};
        while (true) {
            const std::size_t pos = reader.offset();
            if (reader.at_end()) {
                return fail(Error::decoding(pos, "SubscribeCOVPropertyMultiple missing closing tag 1"));
            }
            auto element = reader.tag();
            if (!element) return fail(std::move(element.error()));
            // Leaves only the inner loop. The outer loop then stores the specification and looks
            // for another object.
            if (is_context_closing(*element, 1)) break;
            // As with the outer list, reaching the limit is fine as long as no further element
            // follows.
            if (total_references >= max_list_items) return fail(Error::reject(reason::buffer_overflow));
            if (!is_context_opening(*element, 0)) {
                return fail(
                    Error::decoding(pos, "SubscribeCOVPropertyMultiple expected opening tag 0 for property ref"));
            }
            auto reference = decode_reference(reader);
            if (!reference) return fail(std::move(reference.error()));
            spec.cov_references.push_back(*reference);
            ++total_references;
        }
        // Closing tag 1 right after its opening tag ends up here: an object has to name at least
        // one property.
        if (spec.cov_references.empty()) return fail(Error::reject(reason::parameter_out_of_range));
        // Moved to avoid copying the reference list. The next round of the loop builds a new
        // specification.
        request.specs.push_back(std::move(spec));
    }
}

}  // namespace bacnet
