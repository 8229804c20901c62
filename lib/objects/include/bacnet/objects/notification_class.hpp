// The Notification Class object: the priorities, acknowledgement rules and
// recipients of one notification class, and the lookups by which event
// delivery turns a class number into them.
//
// The lookups read objects only through `read_property`, so any object that
// answers Notification_Class, Priority, Ack_Required and Recipient_List the
// same way serves the same.
#pragma once

#include "bacnet/encoding/recipients.hpp"
#include "bacnet/objects/database.hpp"
#include "bacnet/objects/event_transition.hpp"
#include "bacnet/objects/property_table.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bacnet {

class NotificationClassObject final : public TableObject {
public:
    /// Fails only for an instance above 4194303.
    static Result<NotificationClassObject> create(std::uint32_t instance, std::string name,
                                                  std::uint32_t notification_class = 0);

    const std::vector<BACnetDestination>& recipient_list() const noexcept { return recipient_list_; }
    void set_recipient_list(std::vector<BACnetDestination> destinations) { recipient_list_ = std::move(destinations); }
    /// To-offnormal, to-fault, to-normal.
    void set_priorities(std::array<std::uint8_t, 3> priorities);
    /// Bit 0 to-offnormal, bit 1 to-fault, bit 2 to-normal.
    void set_ack_required(std::uint8_t transitions);

    /// Recipient_List, Out_Of_Service, Notification_Class and Description;
    /// the priority is not used. Everything else, Object_Name included, is
    /// (PROPERTY, WRITE_ACCESS_DENIED).
    Result<void> write_property(PropertyIdentifier property, ArrayIndex index, PropertyValue value,
                                Priority priority) override;

protected:
    Result<PropertyValue> read_computed(const PropertySpec& spec, ArrayIndex index) const override;

private:
    NotificationClassObject(ObjectIdentifier identifier, std::string name, std::uint32_t notification_class);

    std::vector<BACnetDestination> recipient_list_;
};

/// The Notification Class object answering for class `number`: the one with
/// that instance when it answers for it, else the first in the type index
/// whose Notification_Class reads `number`.
const BACnetObject* find_notification_class(const ObjectDatabase& database, std::uint32_t number);

/// The priority of a transition whose class the device does not have, or
/// whose class does not say: the lowest. The device's own notifications of
/// such an object carry it, and the event and enrollment summaries report
/// the object with it.
inline constexpr std::uint8_t priority_without_class = 255;

/// The priority (255 when unknown) and acknowledgement rule of
/// `transition` in class `number`; (255, false) without the class.
struct TransitionPriorityAck {
    std::uint8_t priority = priority_without_class;
    bool ack_required = false;
    friend constexpr bool operator==(TransitionPriorityAck, TransitionPriorityAck) noexcept = default;
};
TransitionPriorityAck resolve_transition_priority_ack(const ObjectDatabase& database, std::uint32_t number,
                                                      EventTransition transition);

/// One recipient of a notification.
struct NotificationRecipient {
    BACnetRecipient recipient;
    std::uint32_t process_identifier = 0;
    bool issue_confirmed_notifications = false;
    friend bool operator==(const NotificationRecipient&, const NotificationRecipient&) = default;
};

/// Why no recipient was found, in the order the causes are tested.
enum class RecipientLookupFailure : std::uint8_t {
    NoNotificationClass,
    RecipientListUnreadable,
    RecipientListUndecodable,
    RecipientListEmpty,
    NoDestinationPasses,
};

/// The destinations of class `number` that take `transition` on the day
/// `weekday_bit` (Monday 0x01 to Sunday 0x40) at `now`, in list order.
std::expected<std::vector<NotificationRecipient>, RecipientLookupFailure> lookup_notification_recipients(
    const ObjectDatabase& database, std::uint32_t number, EventTransition transition, std::uint8_t weekday_bit,
    Time now);

/// Whether `destination` takes `transition` on `weekday_bit` at `now`.
bool destination_passes(const BACnetDestination& destination, EventTransition transition, std::uint8_t weekday_bit,
                        Time now) noexcept;

/// A Recipient_List value: ApplicationData holding the encoded list, or a
/// List of legacy entries.
Result<std::vector<BACnetDestination>> decode_destination_list_pv(const PropertyValue& value);
/// A legacy entry: valid days, from-time, to-time, recipient, process
/// identifier, issue-confirmed flag and transitions; absent when it is none.
std::optional<BACnetDestination> destination_from_flat_fields(std::span<const PropertyValue> fields);

enum class EnrollmentSummaryClassProjectionError : std::uint8_t {
    MissingInstance,
    PriorityUnreadable,
    PriorityMalformed,
    RecipientListUnreadable,
    RecipientListMalformed,
};
std::string_view projection_error_text(EnrollmentSummaryClassProjectionError error) noexcept;

struct RecipientFilter {
    BACnetRecipient recipient;
    std::uint32_t process_identifier = 0;
};
struct EnrollmentSummaryClassProjection {
    std::uint8_t priority = 255;
    bool recipient_matches = true;
    friend constexpr bool operator==(EnrollmentSummaryClassProjection,
                                     EnrollmentSummaryClassProjection) noexcept = default;
};
/// The priority of `transition` in the object (Notification Class,
/// `number`) and whether a destination matches `filter` (true without one).
std::expected<EnrollmentSummaryClassProjection, EnrollmentSummaryClassProjectionError>
resolve_enrollment_summary_class_internal(const ObjectDatabase& database, std::uint32_t number,
                                          EventTransition transition, const std::optional<RecipientFilter>& filter);

}  // namespace bacnet
