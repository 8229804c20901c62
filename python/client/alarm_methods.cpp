// acknowledge_alarm, acknowledge_alarm_request, get_event_information,
// get_alarm_summary, get_enrollment_summary and life_safety_operation: the
// alarms and events of one device named by its address.
#include "binding/args.hpp"
#include "client/client_state.hpp"
#include "types/enums.hpp"
#include "types/object_identifier.hpp"
#include "types/timestamp.hpp"

#include "bacnet/client/services.hpp"

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace varno::py {
namespace {

using boost::asio::awaitable;

// `key` set to `value` (a new reference, stolen); false with the Python
// error set.
bool put(PyObject* dict, const char* key, PyObject* value) {
    const PyRef held = PyRef::steal(value);
    return held && PyDict_SetItemString(dict, key, held.get()) == 0;
}

PyObject* alarm_summaries_to_py(const std::vector<bacnet::AlarmSummaryEntry>& entries) {
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const bacnet::AlarmSummaryEntry& entry : entries) {
        const PyRef item = PyRef::steal(PyDict_New());
        if (!item) return nullptr;
        const PyRef transitions = PyRef::steal(PyDict_New());
        if (!transitions) return nullptr;
        const auto& bits = entry.acknowledged_transitions;
        if (!put(transitions.get(), "unused_bits", PyLong_FromUnsignedLong(bits.unused_bits)) ||
            !put(transitions.get(), "data", octets_to_py(bits.data))) {
            return nullptr;
        }
        if (!put(item.get(), "object_id", object_identifier_to_py(entry.object_id)) ||
            !put(item.get(), "alarm_state", enum_to_py(entry.alarm_state)) ||
            PyDict_SetItemString(item.get(), "acknowledged_transitions", transitions.get()) != 0 ||
            PyList_Append(list.get(), item.get()) != 0) {
            return nullptr;
        }
    }
    return list.release();
}

PyObject* enrollment_summaries_to_py(const std::vector<bacnet::EnrollmentSummaryEntry>& entries) {
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const bacnet::EnrollmentSummaryEntry& entry : entries) {
        const PyRef item = PyRef::steal(PyDict_New());
        if (!item) return nullptr;
        const PyRef notification_class = PyRef::steal(
            entry.notification_class ? PyLong_FromUnsignedLong(*entry.notification_class) : Py_NewRef(Py_None));
        if (!notification_class) return nullptr;
        if (!put(item.get(), "object_id", object_identifier_to_py(entry.object_id)) ||
            !put(item.get(), "event_type", enum_to_py(entry.event_type)) ||
            !put(item.get(), "event_state", enum_to_py(entry.event_state)) ||
            !put(item.get(), "priority", PyLong_FromUnsignedLong(entry.priority)) ||
            PyDict_SetItemString(item.get(), "notification_class", notification_class.get()) != 0 ||
            PyList_Append(list.get(), item.get()) != 0) {
            return nullptr;
        }
    }
    return list.release();
}

awaitable<Outcome> send_acknowledge(SlotHandle slot, std::string address, std::uint32_t process,
                                    bacnet::ObjectIdentifier object, bacnet::EventState state, std::string source) {
    return ask(std::move(slot), std::move(address),
               [=, source = std::move(source)](auto& client, const auto& mac) mutable {
                   return bacnet::acknowledge_alarm(client, mac, process, object, state, std::move(source));
               });
}

// The address was parsed at the call.
awaitable<Outcome> send_acknowledge_request(SlotHandle slot, bacnet::SmallOctets mac,
                                            bacnet::AcknowledgeAlarmRequest request) {
    auto client = co_await started_client(std::move(slot));
    if (!client) co_return raise(std::move(client.error()));
    co_return sent(co_await bacnet::acknowledge_alarm_request(**client, mac, request));
}

awaitable<Outcome> read_event_information(SlotHandle slot, std::string address,
                                          std::optional<bacnet::ObjectIdentifier> last_received) {
    return ask(
        std::move(slot), std::move(address),
        [last_received](auto& client, const auto& mac) {
            return bacnet::get_event_information(client, mac, last_received);
        },
        octets_of);
}

awaitable<Outcome> read_alarm_summary(SlotHandle slot, std::string address) {
    return ask(
        std::move(slot), std::move(address),
        [](auto& client, const auto& mac) { return bacnet::get_alarm_summary(client, mac); },
        [](auto ack) -> Outcome {
            return [entries = std::move(ack.entries)] { return alarm_summaries_to_py(entries); };
        });
}

awaitable<Outcome> read_enrollment_summary(SlotHandle slot, std::string address,
                                           bacnet::GetEnrollmentSummaryRequest request) {
    return ask(
        std::move(slot), std::move(address),
        [request = std::move(request)](auto& client, const auto& mac) {
            return bacnet::get_enrollment_summary(client, mac, request);
        },
        [](auto ack) -> Outcome {
            return [entries = std::move(ack.entries)] { return enrollment_summaries_to_py(entries); };
        });
}

awaitable<Outcome> send_life_safety(SlotHandle slot, std::string address, bacnet::LifeSafetyOperationRequest request) {
    return ask(std::move(slot), std::move(address), [request = std::move(request)](auto& client, const auto& mac) {
        return bacnet::life_safety_operation(client, mac, request);
    });
}

// The arguments both acknowledgements start with: the process, the event
// object and the raw event state.
struct Acknowledgement {
    std::string address;
    std::uint32_t process;
    bacnet::ObjectIdentifier object;
    bacnet::EventState state;
};

std::optional<Acknowledgement> acknowledgement_of(PyObject* address, PyObject* process, PyObject* object,
                                                  PyObject* state) {
    auto text = to_utf8(address, "address");
    if (!text) return std::nullopt;
    const auto process_id = to_unsigned<std::uint32_t>(process, "acknowledging_process_identifier");
    if (!process_id) return std::nullopt;
    const auto id = object_identifier_from_py(object, "event_object_identifier");
    if (!id) return std::nullopt;
    const auto raw_state = to_unsigned<std::uint32_t>(state, "event_state_acknowledged");
    if (!raw_state) return std::nullopt;
    return Acknowledgement{std::move(*text), *process_id, *id, bacnet::EventState{*raw_state}};
}

PyObject* acknowledge_alarm(PyObject* self, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        static constexpr std::array<const char*, 5> names{"address", "acknowledging_process_identifier",
                                                          "event_object_identifier", "event_state_acknowledged",
                                                          "acknowledgment_source"};
        const auto a = bind_args("acknowledge_alarm", names, args, kwargs);
        if (!a) return nullptr;
        auto ack = acknowledgement_of((*a)[0], (*a)[1], (*a)[2], (*a)[3]);
        if (!ack) return nullptr;
        auto source = to_utf8((*a)[4], "acknowledgment_source");
        if (!source) return nullptr;
        if (PyErr_WarnEx(PyExc_DeprecationWarning,
                         "BACnetClient.acknowledge_alarm() is deprecated; use acknowledge_alarm_request() with "
                         "exact event and acknowledgment timestamps",
                         2) != 0) {
            return nullptr;
        }
        return start_operation(send_acknowledge(slot_of(self), std::move(ack->address), ack->process, ack->object,
                                                ack->state, std::move(*source)));
    });
}

PyObject* acknowledge_alarm_request(PyObject* self, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        static constexpr std::array<const char*, 7> names{
            "address",   "acknowledging_process_identifier", "event_object_identifier", "event_state_acknowledged",
            "timestamp", "acknowledgment_source",            "time_of_acknowledgment"};
        const auto a = bind_args("acknowledge_alarm_request", names, args, kwargs);
        if (!a) return nullptr;
        auto ack = acknowledgement_of((*a)[0], (*a)[1], (*a)[2], (*a)[3]);
        if (!ack) return nullptr;
        const bacnet::BACnetTimeStamp* stamp = timestamp_from_py((*a)[4], "timestamp");
        if (!stamp) return nullptr;
        auto source = to_utf8((*a)[5], "acknowledgment_source");
        if (!source) return nullptr;
        const bacnet::BACnetTimeStamp* acknowledged_at = timestamp_from_py((*a)[6], "time_of_acknowledgment");
        if (!acknowledged_at) return nullptr;
        // This method alone reads its address at the call.
        auto mac = peer_mac(ack->address);
        if (!mac) return mac.error().raise();
        bacnet::AcknowledgeAlarmRequest request{ack->process, ack->object,        ack->state,
                                                *stamp,       std::move(*source), *acknowledged_at};
        return start_operation(send_acknowledge_request(slot_of(self), std::move(*mac), std::move(request)));
    });
}

PyObject* get_event_information(PyObject* self, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        static constexpr std::array<const char*, 2> names{"address", "last_received_object_identifier"};
        const auto a = bind_args("get_event_information", names, args, kwargs, 1);
        if (!a) return nullptr;
        auto address = to_utf8((*a)[0], "address");
        if (!address) return nullptr;
        std::optional<bacnet::ObjectIdentifier> last_received;
        if ((*a)[1] && (*a)[1] != Py_None) {
            last_received = object_identifier_from_py((*a)[1], "last_received_object_identifier");
            if (!last_received) return nullptr;
        }
        return start_operation(read_event_information(slot_of(self), std::move(*address), last_received));
    });
}

PyObject* get_alarm_summary(PyObject* self, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        static constexpr std::array<const char*, 1> names{"address"};
        const auto a = bind_args("get_alarm_summary", names, args, kwargs);
        if (!a) return nullptr;
        auto address = to_utf8((*a)[0], "address");
        if (!address) return nullptr;
        return start_operation(read_alarm_summary(slot_of(self), std::move(*address)));
    });
}

// None (or left out) is no filter; anything else must be an instance of E's
// class.
template <PythonEnumeration E>
bool optional_enum(PyObject* object, const char* name, std::optional<E>& out) {
    out.reset();
    if (!object || object == Py_None) return true;
    out = enum_from_py<E>(object, name);
    return out.has_value();
}

PyObject* get_enrollment_summary(PyObject* self, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        static constexpr std::array<const char*, 7> names{"address",      "acknowledgment_filter",
                                                          "event_state_filter", "event_type_filter",
                                                          "min_priority", "max_priority",
                                                          "notification_class_filter"};
        const auto a = bind_args("get_enrollment_summary", names, args, kwargs, 1);
        if (!a) return nullptr;
        auto address = to_utf8((*a)[0], "address");
        if (!address) return nullptr;
        bacnet::GetEnrollmentSummaryRequest request;
        if ((*a)[1]) {
            const auto filter = to_unsigned<std::uint32_t>((*a)[1], "acknowledgment_filter");
            if (!filter) return nullptr;
            request.acknowledgment_filter = *filter;
        }
        if (!optional_enum((*a)[2], "event_state_filter", request.event_state_filter)) return nullptr;
        if (!optional_enum((*a)[3], "event_type_filter", request.event_type_filter)) return nullptr;
        std::optional<std::uint8_t> min_priority;
        if (!to_optional_unsigned((*a)[4], "min_priority", min_priority)) return nullptr;
        std::optional<std::uint8_t> max_priority;
        if (!to_optional_unsigned((*a)[5], "max_priority", max_priority)) return nullptr;
        // A priority filter needs both bounds; a lone one is dropped.
        if (min_priority && max_priority) {
            request.priority_filter = bacnet::GetEnrollmentSummaryRequest::PriorityFilter{*min_priority, *max_priority};
        }
        if (!to_optional_unsigned((*a)[6], "notification_class_filter", request.notification_class_filter)) {
            return nullptr;
        }
        return start_operation(read_enrollment_summary(slot_of(self), std::move(*address), std::move(request)));
    });
}

PyObject* life_safety_operation(PyObject* self, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        static constexpr std::array<const char*, 5> names{"address", "requesting_process_identifier",
                                                          "requesting_source", "operation", "object_identifier"};
        const auto a = bind_args("life_safety_operation", names, args, kwargs, 4);
        if (!a) return nullptr;
        auto address = to_utf8((*a)[0], "address");
        if (!address) return nullptr;
        const auto process = to_unsigned<std::uint32_t>((*a)[1], "requesting_process_identifier");
        if (!process) return nullptr;
        auto source = to_utf8((*a)[2], "requesting_source");
        if (!source) return nullptr;
        const auto operation = enum_from_py<bacnet::LifeSafetyOperation>((*a)[3], "operation");
        if (!operation) return nullptr;
        std::optional<bacnet::ObjectIdentifier> object;
        if ((*a)[4] && (*a)[4] != Py_None) {
            object = object_identifier_from_py((*a)[4], "object_identifier");
            if (!object) return nullptr;
        }
        bacnet::LifeSafetyOperationRequest request{*process, std::move(*source), *operation, object};
        return start_operation(send_life_safety(slot_of(self), std::move(*address), std::move(request)));
    });
}

constexpr int call = method_call;

const PyMethodDef table[] = {
    {"acknowledge_alarm", method<&acknowledge_alarm>(), call,
     "acknowledge_alarm($self, address, acknowledging_process_identifier, event_object_identifier, "
     "event_state_acknowledged, acknowledgment_source)\n--\n\n"
     "Deprecated compatibility helper for acknowledging an alarm.\n\n"
     "This method fabricates SequenceNumber(0) for both timestamps. Use\n"
     "`acknowledge_alarm_request` with exact caller-supplied timestamps."},
    {"acknowledge_alarm_request", method<&acknowledge_alarm_request>(), call,
     "acknowledge_alarm_request($self, address, acknowledging_process_identifier, event_object_identifier, "
     "event_state_acknowledged, timestamp, acknowledgment_source, time_of_acknowledgment)\n--\n\n"
     "Acknowledge an alarm on a remote device with both caller-supplied timestamps.\n\n"
     "`timestamp` must exactly echo the original event-notification timestamp;\n"
     "`time_of_acknowledgment` is the caller-selected acknowledgment time."},
    {"get_event_information", method<&get_event_information>(), call,
     "get_event_information($self, address, last_received_object_identifier=None)\n--\n\n"
     "Get event information from a remote device."},
    {"get_alarm_summary", method<&get_alarm_summary>(), call,
     "get_alarm_summary($self, address)\n--\n\n"
     "Get alarm summary from a remote device (deprecated service).\n\n"
     "Returns a list of dicts with `object_id`, `alarm_state`, `acknowledged_transitions`."},
    {"get_enrollment_summary", method<&get_enrollment_summary>(), call,
     "get_enrollment_summary($self, address, acknowledgment_filter=0, event_state_filter=None, "
     "event_type_filter=None, min_priority=None, max_priority=None, notification_class_filter=None)\n--\n\n"
     "Get enrollment summary from a remote device.\n\n"
     "`acknowledgment_filter`: 0=all, 1=acked, 2=not-acked.\n"
     "Returns a list of dicts with `object_id`, `event_type`, `event_state`, `priority`, `notification_class`."},
    {"life_safety_operation", method<&life_safety_operation>(), call,
     "life_safety_operation($self, address, requesting_process_identifier, requesting_source, operation, "
     "object_identifier=None)\n--\n\n"
     "Send a LifeSafetyOperation request."},
};

}  // namespace

MethodTable alarm_methods() { return table; }

}  // namespace varno::py
