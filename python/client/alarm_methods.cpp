// acknowledge_alarm, acknowledge_alarm_request, get_event_information,
// get_alarm_summary, get_enrollment_summary and life_safety_operation: the
// alarms and events of one device named by its address.
#include "binding/method.hpp"
#include "client/client_state.hpp"
#include "types/enums.hpp"
#include "types/object_identifier.hpp"
#include "types/timestamp.hpp"

#include "bacnet/client/services.hpp"

#include <string>
#include <utility>
#include <vector>

namespace varno::py {
namespace {

using boost::asio::awaitable;

// `key` set to `value` (a new reference, stolen); false with the Python
// error set.
bool put(PyObject* dict, const char* key, PyObject* value) {
    // Ownership is taken before the test, so a maker that failed and returned null can be passed
    // straight in, and its error stands. The dict adds a reference of its own; the one held here
    // is dropped on return.
    const PyRef held = PyRef::steal(value);
    return held && PyDict_SetItemString(dict, key, held.get()) == 0;
}

// Makes Python objects, so the caller must hold the interpreter lock. Every early return leaves
// the Python error set, and the PyRefs drop whatever was built so far. An empty vector gives an
// empty list, not None.
PyObject* alarm_summaries_to_py(const std::vector<bacnet::AlarmSummaryEntry>& entries) {
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const bacnet::AlarmSummaryEntry& entry : entries) {
        const PyRef item = PyRef::steal(PyDict_New());
        if (!item) return nullptr;
        const PyRef transitions = PyRef::steal(PyDict_New());
        if (!transitions) return nullptr;
        const auto& bits = entry.acknowledged_transitions;
        // The bit string is passed on undecoded: its octets and the number of unused bits go side
        // by side, so the caller does the bit arithmetic.
        if (!put(transitions.get(), "unused_bits", PyLong_FromUnsignedLong(bits.unused_bits)) ||
            !put(transitions.get(), "data", octets_to_py(bits.data))) {
            return nullptr;
        }
        // `put` is only for fresh references. `transitions` is already owned by a PyRef, so it is
        // set directly; giving it to `put` would release the same reference twice. The chain stops
        // at the first failure, before a half-filled dict can reach the list.
        if (!put(item.get(), "object_id", object_identifier_to_py(entry.object_id)) ||
            !put(item.get(), "alarm_state", enum_to_py(entry.alarm_state)) ||
            PyDict_SetItemString(item.get(), "acknowledged_transitions", transitions.get()) != 0 ||
            PyList_Append(list.get(), item.get()) != 0) {
            return nullptr;
        }
    }
    return list.release();
}

// Follows the same rules as `alarm_summaries_to_py`: lock held, null with the error set on
// failure, partial results released by their PyRefs.
PyObject* enrollment_summaries_to_py(const std::vector<bacnet::EnrollmentSummaryEntry>& entries) {
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const bacnet::EnrollmentSummaryEntry& entry : entries) {
        const PyRef item = PyRef::steal(PyDict_New());
        if (!item) return nullptr;
        // An absent class becomes None, so the key is present in every dict. Py_NewRef makes the
        // None arm a new reference like the integer arm, which `steal` relies on.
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
    // Gives the list's only reference to the caller; returning `get()` instead would let the
    // destructor free the list first.
    return list.release();
}

// Not a coroutine itself: it returns the awaitable that `ask` makes, so its parameters must be
// moved or copied into the callable, as they are gone once this function returns.
awaitable<Outcome> send_acknowledge(SlotHandle slot, std::string address, std::uint32_t process,
                                    bacnet::ObjectIdentifier object, bacnet::EventState state, std::string source) {
    return ask(std::move(slot), std::move(address),
               [=, source = std::move(source)](auto& client, const auto& mac) mutable {
                   // `mutable` on the lambda lets this move take effect; a const capture would be
                   // copied. The callable is good for one call, since the source is given away
                   // here.
                   return bacnet::acknowledge_alarm(client, mac, process, object, state, std::move(source));
               });
}

// The address was parsed at the call.
awaitable<Outcome> send_acknowledge_request(SlotHandle slot, bacnet::SmallOctets mac,
                                            bacnet::AcknowledgeAlarmRequest request) {
    // This one is a coroutine, and its parameters are taken by value so that they live in its
    // frame across the `co_await` below. A client that is not available ends the task with an
    // error outcome before anything is sent.
    auto client = started_client(slot);
    if (!client) co_return raise(std::move(client.error()));
    co_return sent(co_await bacnet::acknowledge_alarm_request(**client, mac, request));
}

// The last argument to `ask` turns the reply into the outcome. Here it is `octets_of`, so no list
// of dicts is built as for the two summaries. An empty `last_received` is passed on as it is.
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
            // The outcome is a closure that owns the entries; the Python list is made only when
            // the closure is run, which must be with the interpreter lock held. Calling the
            // converter here directly would touch Python objects while the reply is being handled.
            return [entries = std::move(ack.entries)] { return alarm_summaries_to_py(entries); };
        });
}

awaitable<Outcome> read_enrollment_summary(SlotHandle slot, std::string address,
                                           bacnet::GetEnrollmentSummaryRequest request) {
    // The request is moved into the callable, which keeps it as a const member and lends it to the
    // service call, so the filters outlast this function.
    return ask(
        std::move(slot), std::move(address),
        [request = std::move(request)](auto& client, const auto& mac) {
            return bacnet::get_enrollment_summary(client, mac, request);
        },
        [](auto ack) -> Outcome {
            return [entries = std::move(ack.entries)] { return enrollment_summaries_to_py(entries); };
        });
}

// As with `send_acknowledge`, no reply converter is given to `ask`: there is no result to turn
// into Python data.
awaitable<Outcome> send_life_safety(SlotHandle slot, std::string address, bacnet::LifeSafetyOperationRequest request) {
    return ask(std::move(slot), std::move(address), [request = std::move(request)](auto& client, const auto& mac) {
        return bacnet::life_safety_operation(client, mac, request);
    });
}

// The arguments both acknowledgements start with: the process, the event
// object and the raw event state.
struct Acknowledgement {
    // These initial values never reach a request: all four parameters are required, so binding
    // either replaces them or fails before the body runs.
    std::string address;
    std::uint32_t process = 0;
    bacnet::ObjectIdentifier object;
    bacnet::EventState state{};
};

// Takes the state as a plain unsigned number and does not compare it with the known states, so 70
// becomes `EventState{70}` and goes out as such. Naming this function in `state_param` bypasses
// the conversion the field's type would pick.
std::optional<bacnet::EventState> raw_event_state(PyObject* object, const char* name) {
    const auto raw = to_unsigned<std::uint32_t>(object, name);
    if (!raw) return std::nullopt;
    return bacnet::EventState{*raw};
}

// These four point at fields of the base struct and are not yet tied to a call struct. Each
// `method` call below turns them into `Param`s of its own derived struct, so both acknowledgements
// share names, conversions and leading order.
constexpr auto address_param = arg<&Acknowledgement::address>("address");
constexpr auto process_param = arg<&Acknowledgement::process>("acknowledging_process_identifier");
constexpr auto object_param = arg<&Acknowledgement::object>("event_object_identifier");
constexpr auto state_param = arg<&Acknowledgement::state, raw_event_state>("event_state_acknowledged");

struct AcknowledgeCall : Acknowledgement {
    std::string acknowledgment_source;
};

PyObject* acknowledge_alarm(PyObject* self, AcknowledgeCall& a) {
    // The arguments are already converted by now, so a bad one raises without the warning. A
    // nonzero result means the warning filters turned the warning into an exception; returning
    // null then passes it on and nothing is sent.
    if (PyErr_WarnEx(PyExc_DeprecationWarning,
                     "BACnetClient.acknowledge_alarm() is deprecated; use acknowledge_alarm_request() with "
                     "exact event and acknowledgment timestamps",
                     2) != 0) {
        return nullptr;
    }
    // `a` is a local of `Method::call` and ends with it, so the strings are moved into the task
    // instead of being referred to.
    return start_on_loop(send_acknowledge(slot_of(self), std::move(a.address), a.process, a.object, a.state,
                                            std::move(a.acknowledgment_source)));
}

// Must be a namespace-scope object: `def` takes it by reference as a template argument, which
// needs static storage.
constexpr auto acknowledge_alarm_method =
    method("acknowledge_alarm", &acknowledge_alarm,
           "Deprecated compatibility helper for acknowledging an alarm.\n\n"
           "This method fabricates SequenceNumber(0) for both timestamps. Use\n"
           "`acknowledge_alarm_request` with exact caller-supplied timestamps.",
           address_param, process_param, object_param, state_param,
           arg<&AcknowledgeCall::acknowledgment_source>("acknowledgment_source"));

struct AcknowledgeRequestCall : Acknowledgement {
    // Null only until binding. Both timestamps are required and `keep` rejects a null conversion,
    // so the body may dereference them unchecked; making either one optional would break that.
    const bacnet::BACnetTimeStamp* timestamp = nullptr;
    std::string acknowledgment_source;
    const bacnet::BACnetTimeStamp* time_of_acknowledgment = nullptr;
};

PyObject* acknowledge_alarm_request(PyObject* self, AcknowledgeRequestCall& a) {
    // This method alone reads its address at the call.
    auto mac = peer_mac(a.address);
    // A malformed address therefore raises from the call itself, before there is an awaitable.
    if (!mac) return mac.error().raise();
    // Both timestamps are read through their pointers here, while the call still holds its
    // arguments, so the coroutine is not given the pointers.
    bacnet::AcknowledgeAlarmRequest request{a.process,  a.object, a.state, *a.timestamp,
                                            std::move(a.acknowledgment_source), *a.time_of_acknowledgment};
    return start_on_loop(send_acknowledge_request(slot_of(self), std::move(*mac), std::move(request)));
}

constexpr auto acknowledge_alarm_request_method = [] {
    using C = AcknowledgeRequestCall;
    // No parameter is keyword-only, so the order of this list is also the positional order seen by
    // Python callers, and reordering it would break them.
    return method("acknowledge_alarm_request", &acknowledge_alarm_request,
                  "Acknowledge an alarm on a remote device with both caller-supplied timestamps.\n\n"
                  "`timestamp` must exactly echo the original event-notification timestamp;\n"
                  "`time_of_acknowledgment` is the caller-selected acknowledgment time.",
                  address_param, process_param, object_param, state_param,
                  arg<&C::timestamp, timestamp_from_py>("timestamp"),
                  arg<&C::acknowledgment_source>("acknowledgment_source"),
                  arg<&C::time_of_acknowledgment, timestamp_from_py>("time_of_acknowledgment"));
}();

struct EventInformationCall {
    std::string address;
    std::optional<bacnet::ObjectIdentifier> last_received_object_identifier;
};

PyObject* get_event_information(PyObject* self, EventInformationCall& a) {
    // Leaving the identifier out and passing None are the same: either way the optional is empty.
    return start_on_loop(
        read_event_information(slot_of(self), std::move(a.address), a.last_received_object_identifier));
}

// The signature text reads `($self, address, last_received_object_identifier=None)`, and `bind`
// counts one required and two positional parameters.
constexpr auto get_event_information_method =
    method("get_event_information", &get_event_information, "Get event information from a remote device.",
           arg<&EventInformationCall::address>("address"),
           opt<&EventInformationCall::last_received_object_identifier>("last_received_object_identifier"));

struct AddressCall {
    std::string address;
};

PyObject* get_alarm_summary(PyObject* self, AddressCall& a) {
    return start_on_loop(read_alarm_summary(slot_of(self), std::move(a.address)));
}

constexpr auto get_alarm_summary_method =
    method("get_alarm_summary", &get_alarm_summary,
           "Get alarm summary from a remote device (deprecated service).\n\n"
           "Returns a list of dicts with `object_id`, `alarm_state`, `acknowledged_transitions`.",
           arg<&AddressCall::address>("address"));

// The filters are read straight into the request.
struct EnrollmentSummaryCall : bacnet::GetEnrollmentSummaryRequest {
    // The bounds are held apart from the inherited filters because the request stores them as one
    // pair, while Python passes them separately.
    std::string address;
    std::optional<std::uint8_t> min_priority;
    std::optional<std::uint8_t> max_priority;
};

PyObject* get_enrollment_summary(PyObject* self, EnrollmentSummaryCall& a) {
    // Copies just the inherited request part of `a`; the address and the two bounds stay behind.
    bacnet::GetEnrollmentSummaryRequest request = a;
    // A priority filter needs both bounds; a lone one is dropped.
    if (a.min_priority && a.max_priority) {
        // The test is for presence, not value, so 0 is a real bound: 0 and 127 give
        // `PriorityFilter{0, 127}`, while 10 alone leaves the filter as it was. The order of the
        // two bounds is not checked here.
        request.priority_filter = bacnet::GetEnrollmentSummaryRequest::PriorityFilter{*a.min_priority, *a.max_priority};
    }
    return start_on_loop(read_enrollment_summary(slot_of(self), std::move(a.address), std::move(request)));
}

constexpr auto get_enrollment_summary_method = [] {
    using C = EnrollmentSummaryCall;
    // Only the address is required. A filter left out keeps the initial value the request struct
    // gives it, so new defaults there change both the behaviour and the signature text shown.
    return method(
        "get_enrollment_summary", &get_enrollment_summary,
        "Get enrollment summary from a remote device.\n\n"
        "`acknowledgment_filter`: 0=all, 1=acked, 2=not-acked.\n"
        "Returns a list of dicts with `object_id`, `event_type`, `event_state`, `priority`, `notification_class`.",
        arg<&C::address>("address"), opt<&C::acknowledgment_filter>("acknowledgment_filter"),
        opt<&C::event_state_filter>("event_state_filter"), opt<&C::event_type_filter>("event_type_filter"),
        opt<&C::min_priority>("min_priority"), opt<&C::max_priority>("max_priority"),
        opt<&C::notification_class_filter>("notification_class_filter"));
}();

struct LifeSafetyCall {
    std::string address;
    std::uint32_t requesting_process_identifier = 0;
    std::string requesting_source;
    bacnet::LifeSafetyOperation operation{};
    std::optional<bacnet::ObjectIdentifier> object_identifier;
};

PyObject* life_safety_operation(PyObject* self, LifeSafetyCall& a) {
    // The values are matched to the request's fields by position, so this order must follow the
    // struct's declaration.
    bacnet::LifeSafetyOperationRequest request{a.requesting_process_identifier, std::move(a.requesting_source),
                                               a.operation, a.object_identifier};
    return start_on_loop(send_life_safety(slot_of(self), std::move(a.address), std::move(request)));
}

constexpr auto life_safety_operation_method = [] {
    using C = LifeSafetyCall;
    return method("life_safety_operation", &life_safety_operation, "Send a LifeSafetyOperation request.",
                  arg<&C::address>("address"),
                  arg<&C::requesting_process_identifier>("requesting_process_identifier"),
                  arg<&C::requesting_source>("requesting_source"), arg<&C::operation>("operation"),
                  opt<&C::object_identifier>("object_identifier"));
}();

// Filled at run time, since `def` formats the docstrings; `lasting` keeps their text alive for the
// raw pointers held in the entries. A new method needs a line here to be exposed through this
// table.
const PyMethodDef alarm_methods_table[] = {
    def<acknowledge_alarm_method>(),     def<acknowledge_alarm_request_method>(),
    def<get_event_information_method>(), def<get_alarm_summary_method>(),
    def<get_enrollment_summary_method>(), def<life_safety_operation_method>(),
};

}  // namespace

MethodTable alarm_methods() { return alarm_methods_table; }

}  // namespace varno::py
