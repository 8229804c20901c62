/*
 * Holds two compile-time tables, one row per confirmed or unconfirmed service, that pair a service
 * choice with its handler, its reply kind and how it is advertised. Lookups by choice return a
 * pointer into these tables, and the list of offered services is derived from the same rows, so
 * adding a row changes both. Static assertions check at build time that each table is in strictly
 * ascending choice order and that every row has a supported-services bit, which later code relies
 * on without checking again. The ConfirmedServiceCall members build the reply PDUs, taking the
 * invoke id and service choice from the request and the acknowledgement kind from the row.
 */
#include "service_registry.hpp"

#include "handlers/alarm_queries.hpp"
#include "handlers/audit.hpp"
#include "handlers/file_access.hpp"
#include "handlers/object_management.hpp"
#include "handlers/property_access.hpp"
#include "handlers/read_range.hpp"
#include "handlers/handlers.hpp"

#include <algorithm>
#include <array>
#include <optional>

namespace bacnet {

namespace {

using C = ConfirmedServiceChoice;
using U = UnconfirmedServiceChoice;
constexpr SuccessReply simple_ack = SuccessReply::SimpleAck;
constexpr SuccessReply complex_ack = SuccessReply::ComplexAck;
constexpr Offer offered = Offer::Yes;
constexpr Offer with_clock = Offer::WithClock;
constexpr Offer not_offered = Offer::No;
// A row that names no parameter rule falls back to the Required default of its struct.
constexpr RequestParameters no_parameters = RequestParameters::None;
constexpr RequestParameters optional_parameters = RequestParameters::Optional;
constexpr RequestParameters required_parameters = RequestParameters::Required;
// The last field of a confirmed row, filled by position: a row that sets it must also spell out
// the parameter rule before it, even when that is the default, as DeviceCommunicationControl does.
constexpr bool served_while_disabled = true;

// In the order of the service choices.
constexpr std::array<ConfirmedService, 24> confirmed_rows{{
    {"AcknowledgeAlarm", C::ACKNOWLEDGE_ALARM, simple_ack, offered, ServerHandler{serve_acknowledge_alarm}},
    {"GetAlarmSummary", C::GET_ALARM_SUMMARY, complex_ack, offered, DatabaseReader{read_alarm_summary}, no_parameters},
    {"GetEnrollmentSummary", C::GET_ENROLLMENT_SUMMARY, complex_ack, offered,
     DatabaseReader{handle_get_enrollment_summary}},
    {"SubscribeCOV", C::SUBSCRIBE_COV, simple_ack, offered, ServerHandler{serve_subscribe_cov}},
    {"AtomicReadFile", C::ATOMIC_READ_FILE, complex_ack, offered, DatabaseReader{handle_atomic_read_file}},
    {"AtomicWriteFile", C::ATOMIC_WRITE_FILE, complex_ack, offered, DatabaseWriter{write_atomic_file}},
    {"AddListElement", C::ADD_LIST_ELEMENT, simple_ack, offered, DatabaseWriter{add_list_element}},
    {"RemoveListElement", C::REMOVE_LIST_ELEMENT, simple_ack, offered, DatabaseWriter{remove_list_element}},
    {"CreateObject", C::CREATE_OBJECT, complex_ack, offered, DatabaseWriter{handle_create_object}},
    {"DeleteObject", C::DELETE_OBJECT, simple_ack, offered, ServerHandler{serve_delete_object}},
    {"ReadProperty", C::READ_PROPERTY, complex_ack, offered, DatabaseReader{handle_read_property}},
    {"ReadPropertyMultiple", C::READ_PROPERTY_MULTIPLE, complex_ack, offered,
     DatabaseReader{handle_read_property_multiple}},
    {"WriteProperty", C::WRITE_PROPERTY, simple_ack, offered, ServerHandler{serve_write_property}},
    {"WritePropertyMultiple", C::WRITE_PROPERTY_MULTIPLE, simple_ack, offered,
     ServerHandler{serve_write_property_multiple}},
    {"DeviceCommunicationControl", C::DEVICE_COMMUNICATION_CONTROL, simple_ack, offered,
     ServerHandler{serve_device_communication_control}, required_parameters, served_while_disabled},
    {"ConfirmedTextMessage", C::CONFIRMED_TEXT_MESSAGE, simple_ack, offered,
     ServerHandler{serve_confirmed_text_message}},
    {"ReinitializeDevice", C::REINITIALIZE_DEVICE, simple_ack, offered, ServerHandler{serve_reinitialize_device},
     required_parameters, served_while_disabled},
    {"ReadRange", C::READ_RANGE, complex_ack, offered, DatabaseReader{handle_read_range}},
    {"LifeSafetyOperation", C::LIFE_SAFETY_OPERATION, simple_ack, offered, ServerHandler{serve_life_safety_operation}},
    {"SubscribeCOVProperty", C::SUBSCRIBE_COV_PROPERTY, simple_ack, offered,
     ServerHandler{serve_subscribe_cov_property}},
    {"GetEventInformation", C::GET_EVENT_INFORMATION, complex_ack, offered, ServerHandler{serve_get_event_information},
     optional_parameters},
    {"SubscribeCOVPropertyMultiple", C::SUBSCRIBE_COV_PROPERTY_MULTIPLE, simple_ack, offered,
     ServerHandler{serve_subscribe_cov_property_multiple}},
    {"ConfirmedAuditNotification", C::CONFIRMED_AUDIT_NOTIFICATION, simple_ack, offered,
     ServerHandler{serve_confirmed_audit_notification}},
    {"AuditLogQuery", C::AUDIT_LOG_QUERY, complex_ack, offered, DatabaseReader{handle_audit_log_query}},
}};

// In the order of the service choices. I-Am only teaches the device
// bindings.
constexpr std::array<UnconfirmedService, 7> unconfirmed_rows{{
    {"I-Am", U::I_AM, not_offered, serve_i_am},
    {"UnconfirmedTextMessage", U::UNCONFIRMED_TEXT_MESSAGE, offered, serve_unconfirmed_text_message},
    {"TimeSynchronization", U::TIME_SYNCHRONIZATION, with_clock, serve_time_synchronization},
    {"Who-Has", U::WHO_HAS, offered, serve_who_has},
    {"Who-Is", U::WHO_IS, offered, serve_who_is, optional_parameters},
    {"UTCTimeSynchronization", U::UTC_TIME_SYNCHRONIZATION, with_clock, serve_utc_time_synchronization},
    {"UnconfirmedAuditNotification", U::UNCONFIRMED_AUDIT_NOTIFICATION, offered,
     serve_unconfirmed_audit_notification},
}};

// True when the choices rise strictly. The sort check alone accepts equal neighbours: 12, 12, 14
// passes it, and the search for an adjacent pair then finds the two 12s and fails the table. In a
// sorted table duplicates are always neighbours, so this catches every one.
template <class Row>
constexpr bool in_choice_order(std::span<const Row> rows) {
    return std::ranges::is_sorted(rows, std::ranges::less{}, [](const Row& row) { return row.choice; }) &&
           std::ranges::adjacent_find(rows, {}, &Row::choice) == rows.end();
}
// A row inserted out of place or twice stops the build here.
static_assert(in_choice_order<ConfirmedService>(confirmed_rows));
static_assert(in_choice_order<UnconfirmedService>(unconfirmed_rows));

// A service's bit of Protocol_Services_Supported, which carries the
// service's own name.
#define BACNET_SUPPORTED_BIT_(T, NAME, VALUE) \
    case T::NAME.value:                       \
        return ServiceSupported::NAME;

// The name list expands to one case per known choice, each returning the ServiceSupported member
// of the same name, so a name without such a member does not compile.
constexpr std::optional<ServiceSupported> supported_bit(ConfirmedServiceChoice choice) {
    switch (choice.value) {
        BACNET_CONFIRMED_SERVICE_CHOICE_NAMES(BACNET_SUPPORTED_BIT_, ConfirmedServiceChoice)
        default:
            // A choice can carry a number outside the name list; it has no bit.
            return std::nullopt;
    }
}

constexpr std::optional<ServiceSupported> supported_bit(UnconfirmedServiceChoice choice) {
    switch (choice.value) {
        BACNET_UNCONFIRMED_SERVICE_CHOICE_NAMES(BACNET_SUPPORTED_BIT_, UnconfirmedServiceChoice)
        default:
            return std::nullopt;
    }
}

#undef BACNET_SUPPORTED_BIT_

// Proves for a whole table that the unchecked dereference in `add_offered` has a value.
template <class Row>
constexpr bool all_have_bits(std::span<const Row> rows) {
    return std::ranges::all_of(rows, [](const Row& row) { return supported_bit(row.choice).has_value(); });
}
static_assert(all_have_bits<ConfirmedService>(confirmed_rows));
static_assert(all_have_bits<UnconfirmedService>(unconfirmed_rows));

// Callers name Row explicitly, since it cannot be deduced from a std::array argument. The result
// points into a table of static duration, so it stays valid for the life of the program.
template <class Row>
const Row* find_row(std::span<const Row> rows, decltype(Row::choice) choice) noexcept {
    // A linear scan, which does not depend on the row order; with choices unique, the first match
    // is the only one.
    auto it = std::ranges::find(rows, choice, &Row::choice);
    return it == rows.end() ? nullptr : &*it;
}

template <class Row>
void add_offered(std::vector<OfferedService>& services, std::span<const Row> rows) {
    for (const Row& row : rows) {
        // The flag marks a service shown only with a clock: I-Am adds nothing, Who-Is adds its bit
        // with false, TimeSynchronization adds its bit with true.
        if (row.offer != Offer::No) services.push_back({*supported_bit(row.choice), row.offer == Offer::WithClock});
    }
}

}  // namespace

// The row decides the kind of reply. For a Simple-ACK row, `ack` is neither read nor moved from,
// so anything a handler wrote there is not sent.
Apdu ConfirmedServiceCall::success(ByteBuffer& ack) const {
    if (service.reply == SuccessReply::SimpleAck) return SimpleAck{request.invoke_id, request.service_choice};
    ComplexAck reply;
    reply.invoke_id = request.invoke_id;
    reply.service_choice = request.service_choice;
    // Gives up the caller's buffer to avoid a copy; its content must not be relied on after this
    // call.
    reply.service_ack = std::move(ack).freeze();
    return reply;
}

// For handlers with no acknowledgement data. On a Complex-ACK row this still yields a Complex-ACK,
// with an empty body.
Apdu ConfirmedServiceCall::success() const {
    ByteBuffer empty;
    return success(empty);
}

// Uses the same invoke id and service choice as a success would, so the requester can match the
// refusal to its request.
Apdu ConfirmedServiceCall::refusal(const Error& error) const {
    return error_reply(error, request.invoke_id, request.service_choice);
}

// Both spans view the static tables, so callers may keep them.
std::span<const ConfirmedService> confirmed_services() noexcept { return confirmed_rows; }
std::span<const UnconfirmedService> unconfirmed_services() noexcept { return unconfirmed_rows; }

const ConfirmedService* find_confirmed_service(ConfirmedServiceChoice choice) noexcept {
    return find_row<ConfirmedService>(confirmed_rows, choice);
}

const UnconfirmedService* find_unconfirmed_service(UnconfirmedServiceChoice choice) noexcept {
    return find_row<UnconfirmedService>(unconfirmed_rows, choice);
}

std::vector<OfferedService> offered_services() {
    std::vector<OfferedService> services;
    add_offered<ConfirmedService>(services, confirmed_rows);
    add_offered<UnconfirmedService>(services, unconfirmed_rows);
    // Reorders the combined list by bit number, because the two tables interleave there: the
    // confirmed ReadRange, bit 35, falls between the unconfirmed Who-Is, 34, and
    // UTCTimeSynchronization, 36.
    std::ranges::sort(services, {}, [](const OfferedService& offered) { return offered.service.value; });
    return services;
}

}  // namespace bacnet
