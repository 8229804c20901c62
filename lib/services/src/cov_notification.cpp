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

std::unexpected<RejectableError> reject(Error error, RejectReason reject_reason) {
    return std::unexpected(RejectableError{std::move(error), reject_reason});
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

RejectableResult<ObjectIdentifier> decode_required_object(TagReader& reader, std::uint8_t tag,
                                                          std::string_view label) {
    auto contents = decode_required_context(reader, tag, label);
    if (!contents) return std::unexpected(std::move(contents.error()));
    auto id = ObjectIdentifier::decode(*contents);
    if (!id) return reject(std::move(id.error()), RejectReason::INVALID_DATA_ENCODING);
    return *id;
}

}  // namespace

RejectableResult<Octets> decode_required_context(TagReader& reader, std::uint8_t tag, std::string_view label) {
    const std::size_t offset = reader.offset();
    if (reader.at_end()) {
        return reject(Error::decoding(offset, fmt::format("{} is missing", label)),
                      RejectReason::MISSING_REQUIRED_PARAMETER);
    }
    auto header = reader.tag();
    if (!header) return reject(std::move(header.error()), RejectReason::INVALID_TAG);
    if (!header->is_context(tag)) {
        return reject(Error::decoding(offset, fmt::format("{} expected context tag {}", label, tag)),
                      RejectReason::INVALID_TAG);
    }
    const std::size_t start = reader.offset();
    auto contents = reader.take(header->lvt);
    if (!contents) {
        return reject(Error::decoding(start, fmt::format("{} has invalid data encoding", label)),
                      RejectReason::INVALID_DATA_ENCODING);
    }
    return *contents;
}

RejectableResult<std::uint32_t> decode_required_u32(TagReader& reader, std::uint8_t tag, std::string_view label) {
    const std::size_t offset = reader.offset();
    auto contents = decode_required_context(reader, tag, label);
    if (!contents) return std::unexpected(std::move(contents.error()));
    const Octets octets = *contents;
    if (octets.size() >= 2 && octets[0] == 0) {
        return reject(Error::decoding(offset, fmt::format("{} is not minimally encoded", label)),
                      RejectReason::INVALID_DATA_ENCODING);
    }
    auto number = decode_unsigned(octets);
    if (!number) return reject(std::move(number.error()), RejectReason::INVALID_DATA_ENCODING);
    if (*number > std::numeric_limits<std::uint32_t>::max()) {
        return reject(Error::decoding(offset, fmt::format("{} exceeds u32", label)),
                      RejectReason::PARAMETER_OUT_OF_RANGE);
    }
    return static_cast<std::uint32_t>(*number);
}

RejectReason property_value_reject_reason(const Error& error) {
    switch (error.kind()) {
        case ErrorKind::Decoding: {
            const std::string& m = error.as<Error::Decoding>()->message;
            if (contains(m, "expected context tag") || contains(m, "expected opening tag") ||
                contains(m, "expected closing tag")) {
                return RejectReason::INVALID_TAG;
            }
            if (contains(m, "out of range")) return RejectReason::PARAMETER_OUT_OF_RANGE;
            return RejectReason::INVALID_DATA_ENCODING;
        }
        case ErrorKind::BufferTooShort: return RejectReason::INVALID_DATA_ENCODING;
        case ErrorKind::InvalidTag: return RejectReason::INVALID_TAG;
        case ErrorKind::OutOfRange: return RejectReason::PARAMETER_OUT_OF_RANGE;
        default: return RejectReason::OTHER;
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
    TagReader reader(data);
    auto process = decode_required_u32(reader, 0, "COVNotification process-id");
    if (!process) return std::unexpected(std::move(process.error()));
    request.subscriber_process_identifier = *process;
    auto device = decode_required_object(reader, 1, "COVNotification device-id");
    if (!device) return std::unexpected(std::move(device.error()));
    request.initiating_device_identifier = *device;
    auto monitored = decode_required_object(reader, 2, "COVNotification monitored-id");
    if (!monitored) return std::unexpected(std::move(monitored.error()));
    request.monitored_object_identifier = *monitored;
    auto remaining = decode_required_u32(reader, 3, "COVNotification time-remaining");
    if (!remaining) return std::unexpected(std::move(remaining.error()));
    request.time_remaining = *remaining;

    const std::size_t opening_at = reader.offset();
    if (reader.at_end()) {
        return reject(Error::decoding(opening_at, "COVNotification list-of-values is missing"),
                      RejectReason::MISSING_REQUIRED_PARAMETER);
    }
    auto opening = reader.tag();
    if (!opening) return reject(std::move(opening.error()), RejectReason::INVALID_TAG);
    if (!(opening->tag_class == TagClass::Context && opening->is_opening_of(4))) {
        return reject(Error::decoding(opening_at, "COVNotification expected opening tag 4"), RejectReason::INVALID_TAG);
    }

    while (true) {
        const std::size_t pos = reader.offset();
        if (reader.at_end()) {
            return reject(Error::decoding(pos, "COVNotification missing closing tag 4"), RejectReason::INVALID_TAG);
        }
        auto tag = reader.tag();
        if (!tag) return reject(std::move(tag.error()), RejectReason::INVALID_TAG);
        if (tag->tag_class == TagClass::Context && tag->is_closing_of(4)) {
            const std::size_t after = reader.offset();
            if (request.values.empty()) {
                return reject(Error::decoding(after, "COVNotification list-of-values must contain at least one value"),
                              RejectReason::PARAMETER_OUT_OF_RANGE);
            }
            if (!reader.at_end()) {
                // A complete element there is a surplus argument; anything
                // else is a malformed tag.
                auto surplus = reader.peek();
                const bool primitive = surplus && !surplus->is_opening && !surplus->is_closing;
                return reject(Error::decoding(after, "COVNotification has trailing data"),
                              primitive ? RejectReason::TOO_MANY_ARGUMENTS : RejectReason::INVALID_TAG);
            }
            return request;
        }
        if (request.values.size() >= max_list_items) {
            return reject(Error::decoding(pos, "COVNotification values exceeds max"), RejectReason::BUFFER_OVERFLOW);
        }
        reader.seek(pos);
        auto value = BACnetPropertyValue::decode_in_list(reader, 4);
        if (!value) {
            const RejectReason why = property_value_reject_reason(value.error());
            return reject(std::move(value.error()), why);
        }
        request.values.push_back(std::move(*value));
    }
}

Result<COVNotificationRequest> COVNotificationRequest::decode(Octets data) {
    auto decoded = decode_detailed(data);
    if (!decoded) return fail(std::move(decoded.error().error));
    return std::move(*decoded);
}

}  // namespace bacnet
