// Who receives notifications: recipients, destinations (a Notification
// Class object's Recipient_List) and COV subscriptions.
#pragma once

#include "bacnet/encoding/references.hpp"
#include "bacnet/encoding/tag.hpp"
#include "bacnet/types/bytes.hpp"
#include "bacnet/types/date_time.hpp"
#include "bacnet/types/error.hpp"
#include "bacnet/types/object_identifier.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace bacnet {

/// A device by its identifier ([0]) or by its network address ([1]).
struct BACnetRecipient {
    struct Device {
        ObjectIdentifier device_identifier;
        friend bool operator==(const Device&, const Device&) noexcept = default;
    };
    struct Address {
        std::uint16_t network_number = 0;
        /// Up to 6 octets (BACnet/IPv4 and virtual MACs) are held inline.
        SmallOctets mac_address;
        friend bool operator==(const Address&, const Address&) noexcept = default;
    };

    std::variant<Device, Address> choice;

    template <class A>
    const A* as() const noexcept {
        return std::get_if<A>(&choice);
    }

    /// Same kind, and the same device, or the same network and MAC octets.
    friend bool operator==(const BACnetRecipient&, const BACnetRecipient&) noexcept = default;
};

struct BACnetDestination {
    /// Bit 0 Monday to bit 6 Sunday.
    std::uint8_t valid_days = 0;
    Time from_time;
    Time to_time;
    BACnetRecipient recipient;
    std::uint32_t process_identifier = 0;
    bool issue_confirmed_notifications = false;
    /// Bit 0 to-offnormal, bit 1 to-fault, bit 2 to-normal.
    std::uint8_t transitions = 0;

    friend bool operator==(const BACnetDestination&, const BACnetDestination&) noexcept = default;
};

namespace days_of_week {
inline constexpr std::uint8_t monday = 1u << 0;
inline constexpr std::uint8_t sunday = 1u << 6;
inline constexpr std::uint8_t all = 0x7F;
}  // namespace days_of_week

namespace event_transitions {
inline constexpr std::uint8_t to_offnormal = 1u << 0;
inline constexpr std::uint8_t to_fault = 1u << 1;
inline constexpr std::uint8_t to_normal = 1u << 2;
inline constexpr std::uint8_t all = 0x07;
}  // namespace event_transitions

/// One entry of a Device object's Active_COV_Subscriptions.
struct BACnetCOVSubscription {
    BACnetRecipient recipient;
    std::uint32_t process_identifier = 0;
    BACnetObjectPropertyReference monitored_property_reference;
    bool issue_confirmed_notifications = false;
    /// Seconds.
    std::uint32_t time_remaining = 0;
    std::optional<float> cov_increment;
};

Result<BACnetRecipient> decode_recipient(TagReader& reader);
/// Encoders of this file refuse an identifier that `check_object_identifier`
/// refuses, before appending anything; a list is checked whole first.
[[nodiscard]] Result<void> encode_recipient(ByteBuffer& buffer, const BACnetRecipient& recipient);

Result<BACnetDestination> decode_destination(TagReader& reader);
/// The whole of `data`, at most `max_list_items` destinations.
Result<std::vector<BACnetDestination>> decode_destination_list(std::span<const std::uint8_t> data);
[[nodiscard]] Result<void> encode_destination(ByteBuffer& buffer, const BACnetDestination& destination);
[[nodiscard]] Result<void> encode_destination_list(ByteBuffer& buffer, std::span<const BACnetDestination> destinations);

/// Some element equals `destination` in every field.
bool destination_list_contains(std::span<const BACnetDestination> list, const BACnetDestination& destination);

[[nodiscard]] Result<void> encode_cov_subscription(ByteBuffer& buffer, const BACnetCOVSubscription& subscription);
[[nodiscard]] Result<void> encode_cov_subscription_list(ByteBuffer& buffer,
                                                       std::span<const BACnetCOVSubscription> subscriptions);

}  // namespace bacnet
