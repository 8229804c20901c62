/*
 * Implements the object that says who is told about an event transition, with what priority and
 * whether an acknowledgement is needed, together with the lookups that use it. Most properties sit
 * in the property table, but the recipient list is held decoded and is encoded again for each
 * read. The lookups go through read_property and decode the result, rather than reaching into the
 * object's members. One path picks the destinations that accept a transition at a given day and
 * time, and another projects priority and recipient match for an enrollment summary.
 */
#include "bacnet/objects/notification_class.hpp"

#include "bacnet/objects/common.hpp"

#include <limits>

namespace bacnet {

namespace {

using namespace table_notation;

// In the order of Property_List. The standard's Notification Class has no
// Out_Of_Service, and makes optional all but its class, priorities,
// acknowledgements and recipients.
constexpr PropertySpec notification_class_properties[] = {
    {P::OBJECT_IDENTIFIER, Kind::ObjectIdentifier},
    {P::OBJECT_NAME, Kind::CharacterString},
    {P::DESCRIPTION, Kind::CharacterString, W, Shape::Scalar, O},
    {P::OBJECT_TYPE, Kind::Enumerated},
    {P::STATUS_FLAGS, Kind::BitString, R, Shape::Scalar, O, no_group, computed},
    {P::EVENT_STATE, Kind::Enumerated, R, Shape::Scalar, O, no_group, computed},
    {P::RELIABILITY, Kind::Enumerated, R, Shape::Scalar, O},
    {P::NOTIFICATION_CLASS, Kind::Unsigned, W},
    {P::PRIORITY, Kind::Unsigned, R, Shape::Array},
    {P::ACK_REQUIRED, Kind::BitString},
    {P::RECIPIENT_LIST, Kind::ApplicationData, W, Shape::Scalar, Q, no_group, computed},
    {P::PROPERTY_LIST, Kind::Enumerated, R, Shape::Array, Q, no_group, computed},
};

// Bit 0 is the most significant bit of the first octet, so the mask runs from 0x80 downwards. Only
// that octet is read: the caller must make sure that the data is not empty and that the bit is
// below 8.
bool first_bit(const V::BitString& bits, unsigned bit) { return (bits.data[0] & (0x80u >> bit)) != 0; }

/// The first `count` bits of a BitString of at least one octet, first bit
/// as bit 0.
std::optional<std::uint8_t> leading_bits(const PropertyValue& value, unsigned count) {
    const auto* bits = value.as<V::BitString>();
    if (bits == nullptr || bits->data.empty()) return std::nullopt;
    std::uint8_t flags = 0;
    for (unsigned bit = 0; bit < count; ++bit) {
        // Reverses the bit order, from first bit highest to first bit lowest. With a count of 3,
        // the octet 0xA0 has bits 0 and 2 set and gives 1 + 4 = 5.
        if (first_bit(*bits, bit)) flags |= static_cast<std::uint8_t>(1u << bit);
    }
    return flags;
}

// Tells the two forms of recipient apart by shape: an object identifier alone is a device, and a
// list of exactly two items is a network number followed by a MAC address. The number must fit 16
// bits, which is checked before the narrowing cast, and any other shape gives nullopt.
std::optional<BACnetRecipient> recipient_from_field(const PropertyValue& value) {
    if (const auto* device = value.as<ObjectIdentifier>()) return BACnetRecipient{BACnetRecipient::Device{*device}};
    const auto* list = value.as<V::List>();
    if (list == nullptr || list->items.size() != 2) return std::nullopt;
    const auto* network = list->items[0].as<V::Unsigned>();
    const auto* mac = list->items[1].as<V::OctetString>();
    if (network == nullptr || mac == nullptr || network->value > std::numeric_limits<std::uint16_t>::max()) {
        return std::nullopt;
    }
    return BACnetRecipient{BACnetRecipient::Address{static_cast<std::uint16_t>(network->value),
                                                    SmallOctets(mac->value.begin(), mac->value.end())}};
}

// Turns a time into one number so that times can be compared directly. An unspecified field counts
// as 0. For example, 08:30:00.00 becomes 8 * 360000 + 30 * 6000 = 3060000.
std::uint32_t hundredths_of_day(Time time) {
    const auto field = [](std::uint8_t value) -> std::uint32_t { return value == Time::unspecified ? 0u : value; };
    return field(time.hour) * 360000u + field(time.minute) * 6000u + field(time.second) * 100u + field(time.hundredths);
}

// The enumerator's numeric value is the position in the priority and acknowledgement arrays, so
// the three transitions must keep the values 0 to 2 in the order of those arrays.
std::size_t transition_slot(EventTransition transition) { return static_cast<std::size_t>(transition); }

}  // namespace

NotificationClassObject::NotificationClassObject(ObjectIdentifier identifier, std::string name,
                                                 std::uint32_t notification_class)
    : TableObject(identifier, std::move(name), notification_class_properties) {
    store(P::DESCRIPTION, V::CharacterString{});
    store(P::RELIABILITY, V::Enumerated{Reliability::NO_FAULT_DETECTED.value});
    store(P::NOTIFICATION_CLASS, V::Unsigned{notification_class});
    // One level for each transition; 255 is the least urgent priority in BACnet.
    set_priorities({255, 255, 255});
    set_ack_required(0);
}

Result<NotificationClassObject> NotificationClassObject::create(std::uint32_t instance, std::string name,
                                                                std::uint32_t notification_class) {
    auto identifier = ObjectIdentifier::create(ObjectType::NOTIFICATION_CLASS, instance);
    if (!identifier) return fail(identifier.error());
    return NotificationClassObject(*identifier, std::move(name), notification_class);
}

// Keeps the three levels in transition order, which resolve_transition_priority_ack relies on when
// it reads element slot + 1. The list must have exactly three items, or the enrollment summary
// treats it as malformed.
void NotificationClassObject::set_priorities(std::array<std::uint8_t, 3> priorities) {
    V::List list;
    for (auto priority : priorities) list.items.emplace_back(V::Unsigned{priority});
    store(P::PRIORITY, std::move(list));
}

void NotificationClassObject::set_ack_required(std::uint8_t transitions) {
    std::uint8_t octet = 0;
    for (unsigned bit = 0; bit < 3; ++bit) {
        // The opposite conversion to leading_bits: the lowest bit of the argument becomes the
        // first bit of the string. An argument of 5 sets 0x80 and 0x20, giving 0xA0. Bits above
        // the third are ignored.
        if ((transitions & (1u << bit)) != 0) octet |= static_cast<std::uint8_t>(0x80u >> bit);
    }
    // Three of the eight bits carry a meaning, so five are declared unused.
    store(P::ACK_REQUIRED, V::BitString{5, {octet}});
}

Result<PropertyValue> NotificationClassObject::read_computed(const PropertySpec& spec, ArrayIndex index) const {
    switch (spec.property.value) {
        case P::STATUS_FLAGS.value: {
            return passive_status_flags();
        }
        case P::EVENT_STATE.value:
            return PropertyValue(V::Enumerated{EventState::NORMAL.value});
        case P::RECIPIENT_LIST.value: {
            ByteBuffer buffer;
            // The list is encoded afresh on each read, so a successful write shows up in the next
            // one. An encoding error becomes the read's error.
            if (auto encoded = encode_destination_list(buffer, recipient_list_); !encoded) return fail(encoded.error());
            // The octets are copied into the value because the buffer ends with this scope.
            return PropertyValue(V::ApplicationData{{buffer.span().begin(), buffer.span().end()}});
        }
        default:
            return TableObject::read_computed(spec, index);
    }
}

// Handles each writable property itself and does not pass the write on to TableObject, so each
// case has to make its own checks on the value. A property newly marked writable in the table also
// needs a case here, or it is refused with WRITE_ACCESS_DENIED.
Result<void> NotificationClassObject::write_property(PropertyIdentifier property, ArrayIndex index,
                                                     PropertyValue value, Priority priority) {
    (void)priority;
    switch (property.value) {
        case P::RECIPIENT_LIST.value: {
            if (index) return refused(ErrorCode::PROPERTY_IS_NOT_AN_ARRAY);
            if (value.kind() != Kind::List && value.kind() != Kind::ApplicationData) {
                return refused(ErrorCode::INVALID_DATA_TYPE);
            }
            // Decoding finishes before the member is assigned, so a malformed list is refused and
            // the previous recipients stay in place. Framed application data and the list form are
            // both accepted.
            auto destinations = decode_destination_list_pv(value);
            if (!destinations) return refused(ErrorCode::INVALID_DATA_TYPE);
            recipient_list_ = std::move(*destinations);
            return {};
        }
        case P::NOTIFICATION_CLASS.value: {
            const auto* number = value.as<V::Unsigned>();
            if (number == nullptr) return refused(ErrorCode::INVALID_DATA_TYPE);
            // An Unsigned can hold more than 32 bits, while the lookups take the class number as a
            // 32-bit value. A larger number could never be matched by them.
            if (number->value > std::numeric_limits<std::uint32_t>::max()) return refused(ErrorCode::VALUE_OUT_OF_RANGE);
            store(property, std::move(value));
            return {};
        }
        case P::DESCRIPTION.value:
            if (value.kind() != Kind::CharacterString) return refused(ErrorCode::INVALID_DATA_TYPE);
            store(property, std::move(value));
            return {};
        // Priority and Ack_Required end up here, so a property write can't change them;
        // set_priorities and set_ack_required store them directly.
        default:
            return refused(ErrorCode::WRITE_ACCESS_DENIED);
    }
}

// Reads a destination by position: valid days, from time, to time, recipient, process identifier,
// confirmed flag, transitions. All seven fields must be present and of the right kind, otherwise
// the result is nullopt and no partly filled destination escapes.
std::optional<BACnetDestination> destination_from_flat_fields(std::span<const PropertyValue> fields) {
    if (fields.size() < 7) return std::nullopt;
    const auto valid_days = leading_bits(fields[0], 7);
    const auto* from = fields[1].as<Time>();
    const auto* to = fields[2].as<Time>();
    const auto recipient = recipient_from_field(fields[3]);
    const auto* process = fields[4].as<V::Unsigned>();
    const auto* confirmed = fields[5].as<V::Boolean>();
    const auto transitions = leading_bits(fields[6], 3);
    // The order matters: the null tests come first, so the process identifier is dereferenced only
    // once it is known to exist. Its range test then protects the cast to 32 bits below.
    if (!valid_days || from == nullptr || to == nullptr || !recipient || process == nullptr || confirmed == nullptr ||
        !transitions || process->value > std::numeric_limits<std::uint32_t>::max()) {
        return std::nullopt;
    }
    return BACnetDestination{*valid_days,
                             *from,
                             *to,
                             *recipient,
                             static_cast<std::uint32_t>(process->value),
                             confirmed->value,
                             *transitions};
}

// Accepts both forms a recipient list may arrive in. Application data goes to the framed decoder,
// and a list is read entry by entry. One bad entry fails the whole list, so a caller never works
// with some of the recipients missing, while an empty list is valid and gives an empty vector.
Result<std::vector<BACnetDestination>> decode_destination_list_pv(const PropertyValue& value) {
    if (const auto* data = value.as<V::ApplicationData>()) return decode_destination_list(data->octets);
    const auto* list = value.as<V::List>();
    if (list == nullptr) {
        return fail(Error::decoding(0, "Recipient_List: expected framed application data or a legacy list"));
    }
    std::vector<BACnetDestination> destinations;
    destinations.reserve(list->items.size());
    for (const auto& entry : list->items) {
        const auto* fields = entry.as<V::List>();
        if (fields == nullptr) return fail(Error::decoding(0, "Recipient_List: entry is not a field list"));
        auto destination = destination_from_flat_fields(fields->items);
        if (!destination) return fail(Error::decoding(0, "Recipient_List: malformed legacy entry"));
        destinations.push_back(std::move(*destination));
    }
    return destinations;
}

namespace {

// Goes by the value of the Notification_Class property and not by the instance number. An object
// whose property can't be read, or is not an Unsigned, simply doesn't match.
bool answers_for(const BACnetObject& object, std::uint32_t number) {
    const auto value = object.read_property(P::NOTIFICATION_CLASS, std::nullopt);
    if (!value) return false;
    const auto* unsigned_value = value->as<V::Unsigned>();
    return unsigned_value != nullptr && unsigned_value->value == number;
}

}  // namespace

// Tries the object whose instance equals the number first, which avoids a scan when the two agree.
// The property is still checked, because it can be written separately: if instance 5 has been
// changed to class 9, a search for 5 passes over it and a search for 9 finds it in the scan. If
// several objects carry the same number, the one with the matching instance wins, then the first
// in the scan. Returns null when none answers.
const BACnetObject* find_notification_class(const ObjectDatabase& database, std::uint32_t number) {
    if (auto identifier = ObjectIdentifier::create(ObjectType::NOTIFICATION_CLASS, number)) {
        const auto* object = database.get(*identifier);
        if (object != nullptr && answers_for(*object, number)) return object;
    }
    for (auto identifier : database.find_by_type(ObjectType::NOTIFICATION_CLASS)) {
        const auto* object = database.get(identifier);
        if (object != nullptr && answers_for(*object, number)) return object;
    }
    return nullptr;
}

TransitionPriorityAck resolve_transition_priority_ack(const ObjectDatabase& database, std::uint32_t number,
                                                      EventTransition transition) {
    const auto* object = find_notification_class(database, number);
    if (object == nullptr) return {};
    const auto slot = transition_slot(transition);
    TransitionPriorityAck answer;
    // BACnet arrays count from 1, so slot 0 is element 1; index 0 would ask for the array's
    // length. If the read fails, the answer keeps its default priority and the acknowledgement is
    // still looked up.
    if (const auto priority = object->read_property(P::PRIORITY, static_cast<std::uint32_t>(slot + 1))) {
        if (const auto* value = priority->as<V::Unsigned>()) answer.priority = static_cast<std::uint8_t>(value->value);
    }
    if (const auto ack = object->read_property(P::ACK_REQUIRED, std::nullopt)) {
        if (const auto* bits = ack->as<V::BitString>(); bits != nullptr && !bits->data.empty()) {
            answer.ack_required = first_bit(*bits, static_cast<unsigned>(slot));
        }
    }
    return answer;
}

// A destination must accept the day, the transition and the time of day. The weekday argument is a
// mask, not a day number, and has to use the same bit layout as valid_days, where the first day is
// bit 0.
bool destination_passes(const BACnetDestination& destination, EventTransition transition, std::uint8_t weekday_bit,
                        Time now) noexcept {
    if ((destination.valid_days & weekday_bit) == 0) return false;
    if ((destination.transitions & transition_bit(transition)) == 0) return false;
    // An unspecified hour at either end leaves no usable window, so the destination is open all
    // day.
    if (destination.from_time.hour == Time::unspecified || destination.to_time.hour == Time::unspecified) return true;
    const auto from = hundredths_of_day(destination.from_time);
    const auto to = hundredths_of_day(destination.to_time);
    const auto at = hundredths_of_day(now);
    // Both ends are inclusive. When the end lies before the start, the window runs over midnight:
    // from 22:00 (7920000) to 06:00 (2160000), 23:00 (8280000) passes as it is past the start,
    // while 12:00 (4320000) is neither past the start nor before the end.
    return to >= from ? (from <= at && at <= to) : (at >= from || at <= to);
}

// Each stage that can stop a notification has its own failure value, so a caller can tell a
// missing class from an empty list or from one where no destination applies now. On success the
// vector has at least one recipient, in the order of Recipient_List, and repeated destinations are
// not merged.
std::expected<std::vector<NotificationRecipient>, RecipientLookupFailure> lookup_notification_recipients(
    const ObjectDatabase& database, std::uint32_t number, EventTransition transition, std::uint8_t weekday_bit,
    Time now) {
    using F = RecipientLookupFailure;
    const auto* object = find_notification_class(database, number);
    if (object == nullptr) return std::unexpected(F::NoNotificationClass);
    const auto value = object->read_property(P::RECIPIENT_LIST, std::nullopt);
    if (!value) return std::unexpected(F::RecipientListUnreadable);
    const auto destinations = decode_destination_list_pv(*value);
    if (!destinations) return std::unexpected(F::RecipientListUndecodable);
    if (destinations->empty()) return std::unexpected(F::RecipientListEmpty);
    std::vector<NotificationRecipient> recipients;
    for (const auto& destination : *destinations) {
        if (destination_passes(destination, transition, weekday_bit, now)) {
            recipients.push_back({destination.recipient, destination.process_identifier,
                                  destination.issue_confirmed_notifications});
        }
    }
    if (recipients.empty()) return std::unexpected(F::NoDestinationPasses);
    return recipients;
}

std::string_view projection_error_text(EnrollmentSummaryClassProjectionError error) noexcept {
    using E = EnrollmentSummaryClassProjectionError;
    switch (error) {
        case E::MissingInstance:
            return "Notification Class object instance is missing";
        case E::PriorityUnreadable:
            return "Priority is unreadable";
        case E::PriorityMalformed:
            return "Priority is not three Unsigned8 values";
        case E::RecipientListUnreadable:
            return "Recipient_List is unreadable";
        case E::RecipientListMalformed:
            return "Recipient_List is malformed";
    }
    // Reached only for a value outside the enumerators, so that the function still returns a text.
    return "Notification Class object instance is missing";
}

// Takes the number as an object instance, with no check of the Notification_Class property and no
// scan, unlike find_notification_class. The recipient list is read only when a filter is given, so
// without one an unreadable list causes no error.
std::expected<EnrollmentSummaryClassProjection, EnrollmentSummaryClassProjectionError>
resolve_enrollment_summary_class_internal(const ObjectDatabase& database, std::uint32_t number,
                                          EventTransition transition, const std::optional<RecipientFilter>& filter) {
    using E = EnrollmentSummaryClassProjectionError;
    const auto identifier = ObjectIdentifier::create(ObjectType::NOTIFICATION_CLASS, number);
    // A number that can't form an identifier and an instance absent from the database both lead to
    // MissingInstance.
    const auto* object = identifier ? database.get(*identifier) : nullptr;
    if (object == nullptr) return std::unexpected(E::MissingInstance);

    const auto priority = object->read_property(P::PRIORITY, std::nullopt);
    if (!priority) return std::unexpected(E::PriorityUnreadable);
    const auto* priorities = priority->as<V::List>();
    if (priorities == nullptr || priorities->items.size() != 3) return std::unexpected(E::PriorityMalformed);
    std::array<std::uint8_t, 3> levels{};
    // All three levels are checked although only one is used, so a malformed array is reported
    // whichever transition was asked for.
    for (std::size_t i = 0; i < 3; ++i) {
        const auto* level = priorities->items[i].as<V::Unsigned>();
        if (level == nullptr || level->value > 255) return std::unexpected(E::PriorityMalformed);
        levels[i] = static_cast<std::uint8_t>(level->value);
    }

    // Without a filter every class counts as matching, hence the initial true.
    EnrollmentSummaryClassProjection projection{levels[transition_slot(transition)], true};
    if (filter) {
        const auto value = object->read_property(P::RECIPIENT_LIST, std::nullopt);
        if (!value) return std::unexpected(E::RecipientListUnreadable);
        const auto destinations = decode_destination_list_pv(*value);
        if (!destinations) return std::unexpected(E::RecipientListMalformed);
        // From here a match has to be found, so an empty list yields false and not an error.
        projection.recipient_matches = false;
        for (const auto& destination : *destinations) {
            // Recipient and process identifier must both be equal. Days, times and transitions
            // play no part, so a destination closed at this moment still matches.
            if (destination.recipient == filter->recipient &&
                destination.process_identifier == filter->process_identifier) {
                projection.recipient_matches = true;
                break;
            }
        }
    }
    return projection;
}

}  // namespace bacnet
