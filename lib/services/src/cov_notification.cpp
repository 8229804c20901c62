#include "bacnet/services/cov_notification.hpp"

#include "bacnet/encoding/field_readers.hpp"
#include "bacnet/encoding/primitives.hpp"
#include "bacnet/encoding/tag.hpp"

#include <fmt/format.h>

#include <limits>
#include <string>
#include <utility>

namespace bacnet {

namespace {

using Octets = std::span<const std::uint8_t>;

namespace reason {
constexpr std::uint8_t other = 0;
constexpr std::uint8_t buffer_overflow = 1;
constexpr std::uint8_t invalid_tag = 4;
constexpr std::uint8_t missing_required_parameter = 5;
constexpr std::uint8_t parameter_out_of_range = 6;
constexpr std::uint8_t too_many_arguments = 7;
constexpr std::uint8_t invalid_data_encoding = 10;
}  // namespace reason

std::unexpected<RejectableError> reject(Error error, std::uint8_t reject_reason) {
    return std::unexpected(RejectableError{std::move(error), reject_reason});
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

RejectableResult<Decoded<ObjectIdentifier>> decode_required_object(Octets data, std::size_t offset, std::uint8_t tag,
                                                                   std::string_view label) {
    auto contents = decode_required_context(data, offset, tag, label);
    if (!contents) return std::unexpected(std::move(contents.error()));
    auto id = ObjectIdentifier::decode(contents->value);
    if (!id) return reject(std::move(id.error()), reason::invalid_data_encoding);
    return Decoded<ObjectIdentifier>{*id, contents->next};
}

}  // namespace

RejectableResult<Decoded<Octets>> decode_required_context(Octets data, std::size_t offset, std::uint8_t tag,
                                                          std::string_view label) {
    if (offset >= data.size()) {
        return reject(Error::decoding(offset, fmt::format("{} is missing", label)), reason::missing_required_parameter);
    }
    auto header = decode_tag(data, offset);
    if (!header) return reject(std::move(header.error()), reason::invalid_tag);
    if (!header->value.is_context(tag)) {
        return reject(Error::decoding(offset, fmt::format("{} expected context tag {}", label, tag)),
                      reason::invalid_tag);
    }
    const std::size_t start = header->next;
    const std::uint32_t length = header->value.lvt;
    if (length > std::numeric_limits<std::size_t>::max() - start) {
        return reject(Error::decoding(start, fmt::format("{} length overflow", label)), reason::invalid_data_encoding);
    }
    if (start + length > data.size()) {
        return reject(Error::decoding(start, fmt::format("{} has invalid data encoding", label)),
                      reason::invalid_data_encoding);
    }
    return Decoded<Octets>{data.subspan(start, length), start + length};
}

RejectableResult<Decoded<std::uint32_t>> decode_required_u32(Octets data, std::size_t offset, std::uint8_t tag,
                                                             std::string_view label) {
    auto contents = decode_required_context(data, offset, tag, label);
    if (!contents) return std::unexpected(std::move(contents.error()));
    const Octets octets = contents->value;
    if (octets.size() >= 2 && octets[0] == 0) {
        return reject(Error::decoding(offset, fmt::format("{} is not minimally encoded", label)),
                      reason::invalid_data_encoding);
    }
    auto number = decode_unsigned(octets);
    if (!number) return reject(std::move(number.error()), reason::invalid_data_encoding);
    if (*number > std::numeric_limits<std::uint32_t>::max()) {
        return reject(Error::decoding(offset, fmt::format("{} exceeds u32", label)), reason::parameter_out_of_range);
    }
    return Decoded<std::uint32_t>{static_cast<std::uint32_t>(*number), contents->next};
}

std::uint8_t property_value_reject_reason(const Error& error) {
    switch (error.kind()) {
        case ErrorKind::Decoding: {
            const std::string& m = error.as<Error::Decoding>()->message;
            if (contains(m, "expected context tag") || contains(m, "expected opening tag") ||
                contains(m, "expected closing tag")) {
                return reason::invalid_tag;
            }
            if (contains(m, "out of range")) return reason::parameter_out_of_range;
            return reason::invalid_data_encoding;
        }
        case ErrorKind::BufferTooShort: return reason::invalid_data_encoding;
        case ErrorKind::InvalidTag: return reason::invalid_tag;
        case ErrorKind::OutOfRange: return reason::parameter_out_of_range;
        default: return reason::other;
    }
}

Result<void> COVNotificationRequest::encode(const COVNotificationRequest& request, ByteBuffer& buffer) {
    for (const ObjectIdentifier& id : {request.initiating_device_identifier, request.monitored_object_identifier}) {
        if (auto checked = check_object_identifier(id); !checked) return checked;
    }
    encode_ctx_unsigned(buffer, 0, request.subscriber_process_identifier);
    if (auto written = encode_ctx_object_id(buffer, 1, request.initiating_device_identifier); !written) {
        return written;
    }
    if (auto written = encode_ctx_object_id(buffer, 2, request.monitored_object_identifier); !written) return written;
    encode_ctx_unsigned(buffer, 3, request.time_remaining);
    encode_opening_tag(buffer, 4);
    for (const BACnetPropertyValue& value : request.values) BACnetPropertyValue::encode(value, buffer);
    encode_closing_tag(buffer, 4);
    return {};
}

RejectableResult<COVNotificationRequest> COVNotificationRequest::decode_detailed(Octets data) {
    COVNotificationRequest request;
    auto process = decode_required_u32(data, 0, 0, "COVNotification process-id");
    if (!process) return std::unexpected(std::move(process.error()));
    request.subscriber_process_identifier = process->value;
    auto device = decode_required_object(data, process->next, 1, "COVNotification device-id");
    if (!device) return std::unexpected(std::move(device.error()));
    request.initiating_device_identifier = device->value;
    auto monitored = decode_required_object(data, device->next, 2, "COVNotification monitored-id");
    if (!monitored) return std::unexpected(std::move(monitored.error()));
    request.monitored_object_identifier = monitored->value;
    auto remaining = decode_required_u32(data, monitored->next, 3, "COVNotification time-remaining");
    if (!remaining) return std::unexpected(std::move(remaining.error()));
    request.time_remaining = remaining->value;

    std::size_t pos = remaining->next;
    if (pos >= data.size()) {
        return reject(Error::decoding(pos, "COVNotification list-of-values is missing"),
                      reason::missing_required_parameter);
    }
    auto opening = decode_tag(data, pos);
    if (!opening) return reject(std::move(opening.error()), reason::invalid_tag);
    if (!(opening->value.tag_class == TagClass::Context && opening->value.is_opening_of(4))) {
        return reject(Error::decoding(pos, "COVNotification expected opening tag 4"), reason::invalid_tag);
    }
    pos = opening->next;

    while (true) {
        if (pos >= data.size()) {
            return reject(Error::decoding(pos, "COVNotification missing closing tag 4"), reason::invalid_tag);
        }
        auto tag = decode_tag(data, pos);
        if (!tag) return reject(std::move(tag.error()), reason::invalid_tag);
        if (tag->value.tag_class == TagClass::Context && tag->value.is_closing_of(4)) {
            const std::size_t after = tag->next;
            if (request.values.empty()) {
                return reject(Error::decoding(after, "COVNotification list-of-values must contain at least one value"),
                              reason::parameter_out_of_range);
            }
            if (after != data.size()) {
                // A complete element there is a surplus argument; anything
                // else is a malformed tag.
                auto surplus = decode_tag(data, after);
                const bool primitive = surplus && !surplus->value.is_opening && !surplus->value.is_closing;
                return reject(Error::decoding(after, "COVNotification has trailing data"),
                              primitive ? reason::too_many_arguments : reason::invalid_tag);
            }
            return request;
        }
        if (request.values.size() >= max_list_items) {
            return reject(Error::decoding(pos, "COVNotification values exceeds max"), reason::buffer_overflow);
        }
        auto value = BACnetPropertyValue::decode_in_list(data, pos, 4);
        if (!value) {
            const std::uint8_t why = property_value_reject_reason(value.error());
            return reject(std::move(value.error()), why);
        }
        request.values.push_back(std::move(value->value));
        pos = value->next;
    }
}

Result<COVNotificationRequest> COVNotificationRequest::decode(Octets data) {
    auto decoded = decode_detailed(data);
    if (!decoded) return fail(std::move(decoded.error().error));
    return std::move(*decoded);
}

}  // namespace bacnet
