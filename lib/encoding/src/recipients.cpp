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
Result<Decoded<std::uint8_t>> decode_flags(Span data, std::size_t offset, std::string_view field,
                                           std::uint8_t unused_bits) {
    auto bits = decode_app_bit_string(data, offset, destination_name);
    if (!bits) return fail(std::move(bits.error()));
    const auto& value = bits->value;
    if (value.data.size() != 1 || value.unused_bits != unused_bits) {
        // Both shape refusals carry offset 0, wherever the bit string lies.
        return fail(Error::decoding(
            0, fmt::format("{}: expected 1 content octet with unused_bits {} (got {} content octet(s), unused_bits {})",
                           field, unused_bits, value.data.size(), value.unused_bits)));
    }
    std::uint8_t set = 0;
    for (int i = 0; i < 8 - unused_bits; ++i) {
        if ((value.data[0] & (0x80u >> i)) != 0) set = static_cast<std::uint8_t>(set | (1u << i));
    }
    return Decoded<std::uint8_t>{set, bits->next};
}

void encode_flags(ByteBuffer& buffer, std::uint8_t set, std::uint8_t unused_bits) {
    std::uint8_t octet = 0;
    for (int i = 0; i < 8 - unused_bits; ++i) {
        if ((set & (1u << i)) != 0) octet = static_cast<std::uint8_t>(octet | (0x80u >> i));
    }
    encode_app_bit_string(buffer, unused_bits, std::span<const std::uint8_t>(&octet, 1));
}

Result<Decoded<Time>> decode_time(Span data, std::size_t offset) {
    auto header = decode_tag(data, offset);
    if (!header) return fail(std::move(header.error()));
    if (!header->value.is_application(11) || header->value.lvt != 4) {
        return fail(Error::decoding(offset, fmt::format("{}: expected application-tagged Time (4 octets)",
                                                        destination_name)));
    }
    auto contents = element_contents(data, *header, destination_name);
    if (!contents) return fail(std::move(contents.error()));
    auto time = Time::decode(*contents);
    if (!time) return fail(std::move(time.error()));
    return Decoded<Time>{*time, header->next + 4};
}

Result<Decoded<BACnetRecipient::Address>> decode_address(Span data, std::size_t offset) {
    const auto name = recipient_name;
    auto network = decode_app_unsigned(data, offset, name);
    if (!network) return fail(std::move(network.error()));
    if (network->value > std::numeric_limits<std::uint16_t>::max()) {
        return fail(Error::decoding(network->next, fmt::format("{}: network-number exceeds Unsigned16", name)));
    }

    auto mac = decode_tag(data, network->next);
    if (!mac) return fail(std::move(mac.error()));
    if (!mac->value.is_application(6)) {
        return fail(
            Error::decoding(network->next, fmt::format("{}: expected application-tagged OCTET STRING", name)));
    }
    auto octets = element_contents(data, *mac, name);
    if (!octets) return fail(std::move(octets.error()));

    const std::size_t closing_at = mac->next + octets->size();
    auto closing = decode_tag(data, closing_at);
    if (!closing) return fail(std::move(closing.error()));
    if (!closing->value.is_closing_of(1)) {
        return fail(Error::decoding(closing_at, fmt::format("{}: missing closing tag [1] for BACnetAddress", name)));
    }
    BACnetRecipient::Address address{static_cast<std::uint16_t>(network->value),
                                     SmallOctets(octets->begin(), octets->end())};
    return Decoded<BACnetRecipient::Address>{std::move(address), closing->next};
}

}  // namespace

Result<Decoded<BACnetRecipient>> decode_recipient(Span data, std::size_t offset) {
    const auto name = recipient_name;
    auto header = decode_tag(data, offset);
    if (!header) return fail(std::move(header.error()));
    const Tag& tag = header->value;

    if (tag.is_context(0)) {
        if (tag.lvt != 4) {
            return fail(Error::decoding(offset, fmt::format("{}: device [0] expects 4 contents octets, got {}", name,
                                                            tag.lvt)));
        }
        auto contents = element_contents(data, *header, name);
        if (!contents) return fail(std::move(contents.error()));
        auto device = ObjectIdentifier::decode(*contents);
        if (!device) return fail(std::move(device.error()));
        return Decoded<BACnetRecipient>{{BACnetRecipient::Device{*device}}, header->next + 4};
    }
    if (tag.is_opening_of(1)) {
        auto address = decode_address(data, header->next);
        if (!address) return fail(std::move(address.error()));
        return Decoded<BACnetRecipient>{{std::move(address->value)}, address->next};
    }
    return fail(Error::decoding(
        offset, fmt::format("{}: expected [0] (device) or [1] (address), got {}", name, describe(tag))));
}

namespace {

Result<void> check_recipient(const BACnetRecipient& recipient) {
    if (const auto* device = recipient.as<BACnetRecipient::Device>()) {
        return check_object_identifier(device->device_identifier);
    }
    return {};
}

Result<void> check_cov_subscription(const BACnetCOVSubscription& subscription) {
    if (auto checked = check_recipient(subscription.recipient); !checked) return checked;
    return check_object_identifier(subscription.monitored_property_reference.object_identifier);
}

}  // namespace

Result<void> encode_recipient(ByteBuffer& buffer, const BACnetRecipient& recipient) {
    if (const auto* device = recipient.as<BACnetRecipient::Device>()) {
        return encode_ctx_object_id(buffer, 0, device->device_identifier);
    }
    const auto& address = std::get<BACnetRecipient::Address>(recipient.choice);
    encode_opening_tag(buffer, 1);
    encode_app_unsigned(buffer, address.network_number);
    encode_app_octet_string(buffer, address.mac_address);
    encode_closing_tag(buffer, 1);
    return {};
}

Result<Decoded<BACnetDestination>> decode_destination(Span data, std::size_t offset) {
    const auto name = destination_name;
    BACnetDestination destination;

    auto days = decode_flags(data, offset, valid_days_field, valid_days_unused_bits);
    if (!days) return fail(std::move(days.error()));
    destination.valid_days = days->value;

    auto from = decode_time(data, days->next);
    if (!from) return fail(std::move(from.error()));
    destination.from_time = from->value;
    auto to = decode_time(data, from->next);
    if (!to) return fail(std::move(to.error()));
    destination.to_time = to->value;

    auto recipient = decode_recipient(data, to->next);
    if (!recipient) return fail(std::move(recipient.error()));
    destination.recipient = std::move(recipient->value);

    auto process = decode_app_unsigned(data, recipient->next, name);
    if (!process) return fail(std::move(process.error()));
    if (process->value > std::numeric_limits<std::uint32_t>::max()) {
        return fail(Error::decoding(process->next, fmt::format("{}: process-identifier exceeds Unsigned32", name)));
    }
    destination.process_identifier = static_cast<std::uint32_t>(process->value);

    auto confirmed = decode_tag(data, process->next);
    if (!confirmed) return fail(std::move(confirmed.error()));
    if (!confirmed->value.is_application(1)) {
        return fail(Error::decoding(confirmed->next, fmt::format("{}: expected application-tagged BOOLEAN", name)));
    }
    destination.issue_confirmed_notifications = confirmed->value.lvt != 0;

    auto transitions = decode_flags(data, confirmed->next, transitions_field, transitions_unused_bits);
    if (!transitions) return fail(std::move(transitions.error()));
    destination.transitions = transitions->value;

    return Decoded<BACnetDestination>{std::move(destination), transitions->next};
}

Result<std::vector<BACnetDestination>> decode_destination_list(Span data) {
    std::vector<BACnetDestination> list;
    std::size_t pos = 0;
    while (pos < data.size()) {
        if (list.size() == max_list_items) {
            return fail(Error::decoding(pos, "Recipient_List: destination count exceeds limit"));
        }
        auto destination = decode_destination(data, pos);
        if (!destination) return fail(std::move(destination.error()));
        list.push_back(std::move(destination->value));
        pos = destination->next;
    }
    return list;
}

Result<void> encode_destination(ByteBuffer& buffer, const BACnetDestination& destination) {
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
        if (auto checked = check_recipient(destination.recipient); !checked) return checked;
    }
    for (const auto& destination : destinations) {
        if (auto written = encode_destination(buffer, destination); !written) return written;
    }
    return {};
}

bool destination_list_contains(std::span<const BACnetDestination> list, const BACnetDestination& destination) {
    return std::ranges::find(list, destination) != list.end();
}

Result<void> encode_cov_subscription(ByteBuffer& buffer, const BACnetCOVSubscription& subscription) {
    if (auto checked = check_cov_subscription(subscription); !checked) return checked;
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
    if (subscription.cov_increment) encode_ctx_real(buffer, 4, *subscription.cov_increment);
    return {};
}

Result<void> encode_cov_subscription_list(ByteBuffer& buffer, std::span<const BACnetCOVSubscription> subscriptions) {
    for (const auto& subscription : subscriptions) {
        if (auto checked = check_cov_subscription(subscription); !checked) return checked;
    }
    for (const auto& subscription : subscriptions) {
        if (auto written = encode_cov_subscription(buffer, subscription); !written) return written;
    }
    return {};
}

}  // namespace bacnet
