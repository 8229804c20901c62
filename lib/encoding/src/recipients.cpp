/*
 * Converts notification recipients, the destinations that contain them and COV subscriptions to
 * and from BACnet tagged octets. The decoders read from a shared TagReader in a fixed field order,
 * each leaving it where the next field starts, and the first error ends the whole decode. The
 * encoders append to the caller's buffer and check object identifiers before writing, so that a
 * refused identifier does not leave half an element behind. The list functions repeat the
 * single-item functions, with a count limit on decoding and a checking pass before encoding.
 */
#include "bacnet/encoding/recipients.hpp"

#include "bacnet/encoding/field_readers.hpp"
#include "bacnet/encoding/primitives.hpp"
#include "bacnet/encoding/tag.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

namespace bacnet {

namespace {

using Span = std::span<const std::uint8_t>;

constexpr std::string_view recipient_name = "BACnetRecipient";
constexpr std::string_view destination_name = "BACnetDestination";
constexpr std::string_view valid_days_field = "valid-days (BACnetDaysOfWeek: 7 bits)";
constexpr std::string_view transitions_field = "transitions (BACnetEventTransitionBits: 3 bits)";
// Padding in the one contents octet: 8 - 7 = 1 for the days and 8 - 3 = 5 for the transitions.
// Decoding demands exactly this count and encoding writes it.
constexpr std::uint8_t valid_days_unused_bits = 1;
constexpr std::uint8_t transitions_unused_bits = 5;

std::string describe(const Tag& tag) {
    if (tag.tag_class == TagClass::Application) return fmt::format("application tag {}", tag.number);
    if (tag.is_opening) return fmt::format("opening tag [{}]", tag.number);
    if (tag.is_closing) return fmt::format("closing tag [{}]", tag.number);
    return fmt::format("primitive context tag [{}]", tag.number);
}

// A one-octet flag bit string: the set of its first `8 - unused_bits` bits,
// the first bit (most significant) as bit 0. The padding bits are dropped.
Result<std::uint8_t> decode_flags(TagReader& reader, std::string_view field, std::uint8_t unused_bits) {
    auto bits = decode_app_bit_string(reader, destination_name);
    if (!bits) return fail(std::move(bits.error()));
    const auto& value = *bits;
    if (value.data.size() != 1 || value.unused_bits != unused_bits) {
        // Both shape refusals carry offset 0, wherever the bit string lies.
        return fail(Error::decoding(
            0, fmt::format("{}: expected 1 content octet with unused_bits {} (got {} content octet(s), unused_bits {})",
                           field, unused_bits, value.data.size(), value.unused_bits)));
    }
    std::uint8_t set = 0;
    // The bit order is mirrored between wire and result. With 5 unused bits, octet 0xA0 (1010
    // 0000) has its first and third bits set and gives 0x05.
    for (int i = 0; i < 8 - unused_bits; ++i) {
        if ((value.data[0] & (0x80u >> i)) != 0) set = static_cast<std::uint8_t>(set | (1u << i));
    }
    return set;
}

// Inverse of decode_flags: 0x05 with 5 unused bits becomes 0xA0. Bits of `set` beyond the field's
// width are ignored, so the padding is written as zeros.
void encode_flags(ByteBuffer& buffer, std::uint8_t set, std::uint8_t unused_bits) {
    std::uint8_t octet = 0;
    for (int i = 0; i < 8 - unused_bits; ++i) {
        if ((set & (1u << i)) != 0) octet = static_cast<std::uint8_t>(octet | (0x80u >> i));
    }
    encode_app_bit_string(buffer, unused_bits, std::span<const std::uint8_t>(&octet, 1));
}

Result<Time> decode_time(TagReader& reader) {
    const std::size_t offset = reader.offset();
    auto header = reader.tag();
    if (!header) return fail(std::move(header.error()));
    // Both the tag number and the length are settled here, so Time::decode is given contents from
    // a header that announced four octets.
    if (!header->is_application(11) || header->lvt != 4) {
        return fail(Error::decoding(offset, fmt::format("{}: expected application-tagged Time (4 octets)",
                                                        destination_name)));
    }
    auto contents = reader.contents(*header);
    if (!contents) return fail(std::move(contents.error()));
    return Time::decode(*contents);
}

// Reads the members of an address whose opening tag [1] decode_recipient has already consumed, and
// consumes the closing tag as well. Calling it at any other position would misread the opening tag
// as the network number.
Result<BACnetRecipient::Address> decode_address(TagReader& reader) {
    const auto name = recipient_name;
    auto network = decode_app_unsigned(reader, name);
    if (!network) return fail(std::move(network.error()));
    const std::size_t mac_at = reader.offset();
    // The value is tested at its decoded width, because the cast at the end would silently keep
    // only the low 16 bits: 65536 would turn into 0.
    if (*network > std::numeric_limits<std::uint16_t>::max()) {
        return fail(Error::decoding(mac_at, fmt::format("{}: network-number exceeds Unsigned16", name)));
    }

    auto mac = reader.tag();
    if (!mac) return fail(std::move(mac.error()));
    if (!mac->is_application(6)) {
        return fail(Error::decoding(mac_at, fmt::format("{}: expected application-tagged OCTET STRING", name)));
    }
    auto octets = reader.contents(*mac);
    if (!octets) return fail(std::move(octets.error()));

    const std::size_t closing_at = reader.offset();
    auto closing = reader.tag();
    if (!closing) return fail(std::move(closing.error()));
    // Extra members inside the address end up here, since anything other than the closing tag
    // directly after the MAC octets is refused.
    if (!closing->is_closing_of(1)) {
        return fail(Error::decoding(closing_at, fmt::format("{}: missing closing tag [1] for BACnetAddress", name)));
    }
    return BACnetRecipient::Address{static_cast<std::uint16_t>(*network), SmallOctets(octets->begin(), octets->end())};
}

}  // namespace

Result<BACnetRecipient> decode_recipient(TagReader& reader) {
    const auto name = recipient_name;
    const std::size_t offset = reader.offset();
    auto header = reader.tag();
    if (!header) return fail(std::move(header.error()));
    const Tag& tag = *header;

    // The choice is made from the header alone: a primitive [0] is a device, an opening [1] is an
    // address. The length is checked first so that the error can name the number of octets
    // announced.
    if (tag.is_context(0)) {
        if (tag.lvt != 4) {
            return fail(Error::decoding(offset, fmt::format("{}: device [0] expects 4 contents octets, got {}", name,
                                                            tag.lvt)));
        }
        auto contents = reader.contents(tag);
        if (!contents) return fail(std::move(contents.error()));
        auto device = ObjectIdentifier::decode(*contents);
        if (!device) return fail(std::move(device.error()));
        return BACnetRecipient{BACnetRecipient::Device{*device}};
    }
    if (tag.is_opening_of(1)) {
        auto address = decode_address(reader);
        if (!address) return fail(std::move(address.error()));
        return BACnetRecipient{std::move(*address)};
    }
    return fail(Error::decoding(
        offset, fmt::format("{}: expected [0] (device) or [1] (address), got {}", name, describe(tag))));
}

namespace {

// Only the device form holds an object identifier, so an address passes without any check.
Result<void> check_recipient(const BACnetRecipient& recipient) {
    if (const auto* device = recipient.as<BACnetRecipient::Device>()) {
        return check_object_identifier(device->device_identifier);
    }
    return {};
}

// Covers both identifiers a subscription can hold, the recipient's device and the monitored
// object, because they are written deep inside nested tags where a failure would leave those tags
// open.
Result<void> check_cov_subscription(const BACnetCOVSubscription& subscription) {
    if (auto checked = check_recipient(subscription.recipient); !checked) return checked;
    return check_object_identifier(subscription.monitored_property_reference.object_identifier);
}

}  // namespace

Result<void> encode_recipient(ByteBuffer& buffer, const BACnetRecipient& recipient) {
    if (const auto* device = recipient.as<BACnetRecipient::Device>()) {
        return encode_ctx_object_id(buffer, 0, device->device_identifier);
    }
    // A recipient that is not a device must hold an address here; std::get throws for any other
    // alternative.
    const auto& address = std::get<BACnetRecipient::Address>(recipient.choice);
    encode_opening_tag(buffer, 1);
    encode_app_unsigned(buffer, address.network_number);
    encode_app_octet_string(buffer, address.mac_address);
    encode_closing_tag(buffer, 1);
    return {};
}

// Reads the seven members in wire order, with no tag to tell from_time and to_time apart but their
// position. Reordering these steps would swap or reject fields. On failure the partly filled
// destination is dropped, but the reader has already moved on.
Result<BACnetDestination> decode_destination(TagReader& reader) {
    const auto name = destination_name;
    BACnetDestination destination;

    auto days = decode_flags(reader, valid_days_field, valid_days_unused_bits);
    if (!days) return fail(std::move(days.error()));
    destination.valid_days = *days;

    auto from = decode_time(reader);
    if (!from) return fail(std::move(from.error()));
    destination.from_time = *from;
    auto to = decode_time(reader);
    if (!to) return fail(std::move(to.error()));
    destination.to_time = *to;

    auto recipient = decode_recipient(reader);
    if (!recipient) return fail(std::move(recipient.error()));
    destination.recipient = std::move(*recipient);

    auto process = decode_app_unsigned(reader, name);
    if (!process) return fail(std::move(process.error()));
    if (*process > std::numeric_limits<std::uint32_t>::max()) {
        return fail(
            Error::decoding(reader.offset(), fmt::format("{}: process-identifier exceeds Unsigned32", name)));
    }
    destination.process_identifier = static_cast<std::uint32_t>(*process);

    auto confirmed = reader.tag();
    if (!confirmed) return fail(std::move(confirmed.error()));
    if (!confirmed->is_application(1)) {
        return fail(Error::decoding(reader.offset(), fmt::format("{}: expected application-tagged BOOLEAN", name)));
    }
    // An application-tagged BOOLEAN has no contents octets; its value sits in the length field of
    // the header. Reading contents here would therefore eat into the transitions that follow.
    destination.issue_confirmed_notifications = confirmed->lvt != 0;

    auto transitions = decode_flags(reader, transitions_field, transitions_unused_bits);
    if (!transitions) return fail(std::move(transitions.error()));
    destination.transitions = *transitions;

    return destination;
}

Result<std::vector<BACnetDestination>> decode_destination_list(Span data) {
    std::vector<BACnetDestination> list;
    for (TagReader reader(data); !reader.at_end();) {
        // Tested before decoding, so exactly max_list_items destinations are accepted and the next
        // one is refused unread. Empty data gives an empty list, and one bad destination fails the
        // whole list.
        if (list.size() == max_list_items) {
            return fail(Error::decoding(reader.offset(), "Recipient_List: destination count exceeds limit"));
        }
        auto destination = decode_destination(reader);
        if (!destination) return fail(std::move(destination.error()));
        list.push_back(std::move(*destination));
    }
    return list;
}

Result<void> encode_destination(ByteBuffer& buffer, const BACnetDestination& destination) {
    // The recipient is the fourth member written, so its identifier is checked before the flags
    // and times go into the buffer.
    if (auto checked = check_recipient(destination.recipient); !checked) return checked;
    encode_flags(buffer, destination.valid_days, valid_days_unused_bits);
    encode_app_time(buffer, destination.from_time);
    encode_app_time(buffer, destination.to_time);
    if (auto written = encode_recipient(buffer, destination.recipient); !written) return written;
    encode_app_unsigned(buffer, destination.process_identifier);
    encode_app_boolean(buffer, destination.issue_confirmed_notifications);
    encode_flags(buffer, destination.transitions, transitions_unused_bits);
    return {};
}

Result<void> encode_destination_list(ByteBuffer& buffer, std::span<const BACnetDestination> destinations) {
    for (const auto& destination : destinations) {
        // A separate pass over all items: encode_destination checks its own recipient too, but by
        // then the earlier destinations would already be in the buffer.
        if (auto checked = check_recipient(destination.recipient); !checked) return checked;
    }
    for (const auto& destination : destinations) {
        if (auto written = encode_destination(buffer, destination); !written) return written;
    }
    return {};
}

// Searches linearly and compares whole destinations with ==, so an entry that differs in any
// compared member is not a match.
bool destination_list_contains(std::span<const BACnetDestination> list, const BACnetDestination& destination) {
    return std::ranges::find(list, destination) != list.end();
}

Result<void> encode_cov_subscription(ByteBuffer& buffer, const BACnetCOVSubscription& subscription) {
    // Has to come before the first opening tag, as an early return further down would leave the
    // tags unbalanced.
    if (auto checked = check_cov_subscription(subscription); !checked) return checked;
    // The recipient sits two levels deep, both numbered [0]. The octets run 0E 0E, recipient, 0F,
    // then the process identifier under [1], then 0F for the outer level.
    encode_opening_tag(buffer, 0);  // recipient-process
    encode_opening_tag(buffer, 0);  // recipient
    if (auto written = encode_recipient(buffer, subscription.recipient); !written) return written;
    encode_closing_tag(buffer, 0);
    encode_ctx_unsigned(buffer, 1, subscription.process_identifier);
    encode_closing_tag(buffer, 0);
    encode_opening_tag(buffer, 1);
    if (auto written = encode_object_property_reference(buffer, subscription.monitored_property_reference); !written) {
        return written;
    }
    encode_closing_tag(buffer, 1);
    encode_ctx_boolean(buffer, 2, subscription.issue_confirmed_notifications);
    encode_ctx_unsigned(buffer, 3, subscription.time_remaining);
    // The increment is optional and comes last; when it is absent, nothing is written in its
    // place.
    if (subscription.cov_increment) encode_ctx_real(buffer, 4, *subscription.cov_increment);
    return {};
}

Result<void> encode_cov_subscription_list(ByteBuffer& buffer, std::span<const BACnetCOVSubscription> subscriptions) {
    for (const auto& subscription : subscriptions) {
        // As with destinations, every subscription is checked before the first is written, so a
        // bad identifier late in the list adds nothing to the buffer.
        if (auto checked = check_cov_subscription(subscription); !checked) return checked;
    }
    for (const auto& subscription : subscriptions) {
        if (auto written = encode_cov_subscription(buffer, subscription); !written) return written;
    }
    return {};
}

}  // namespace bacnet
