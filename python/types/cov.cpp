/*
 * Gives Python a read-only view of received COV notifications and an async iterator that yields
 * them. The iterator boxes a shared CovReader around one broadcast receiver, and its `__anext__`
 * takes one of two paths: straight from the queue at the call, or through a coroutine on the run
 * time. The reader's `waiting` count chooses between them, and it must stay above zero until an
 * operation's outcome is gone, or later calls could overtake earlier ones. Both paths end in an
 * Outcome, a callable that makes the Python object or raises StopAsyncIteration.
 */
#include "types/cov.hpp"

#include "binding/args.hpp"
#include "binding/bridge.hpp"
#include "types/enums.hpp"
#include "types/object_identifier.hpp"
#include "types/property_value.hpp"
#include "types/rpm_wpm.hpp"

#include <fmt/format.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace varno::py {
namespace {

using bacnet::ReceivedCOVNotification;

// The reference points into the Python object, so it is good only while `self` is alive.
const ReceivedCOVNotification& notification_of(PyObject* self) noexcept {
    return unbox<ReceivedCOVNotification>(self);
}

// Any value other than Confirmed reads as "unconfirmed". The views are of string literals and
// never dangle.
std::string_view delivery_text(bacnet::CovDelivery delivery) {
    return delivery == bacnet::CovDelivery::Confirmed ? "confirmed" : "unconfirmed";
}

PyObject* get_subscriber_process_identifier(PyObject* self, void*) {
    return PyLong_FromUnsignedLong(notification_of(self).notification.subscriber_process_identifier);
}

PyObject* get_initiating_device_identifier(PyObject* self, void*) {
    return object_identifier_to_py(notification_of(self).notification.initiating_device_identifier);
}

PyObject* get_monitored_object_identifier(PyObject* self, void*) {
    return object_identifier_to_py(notification_of(self).notification.monitored_object_identifier);
}

PyObject* get_time_remaining(PyObject* self, void*) {
    return PyLong_FromUnsignedLong(notification_of(self).notification.time_remaining);
}

// No octets are no value. Otherwise the value whole: one element as itself,
// several (a list or an array) as a List of them. Octets that do not decode
// come back as they were received.
PyObject* entry_value(const std::vector<std::uint8_t>& octets) {
    if (octets.empty()) Py_RETURN_NONE;
    auto decoded = whole_value(octets);
    if (!decoded) return octets_to_py(octets);
    return property_value_wrap(std::move(*decoded));
}

// Builds a new list of new dicts at each access, so changes made to them in Python do not reach
// the stored notification.
PyObject* get_values(PyObject* self, void*) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        const auto& values = notification_of(self).notification.values;
        PyRef list = PyRef::steal(PyList_New(0));
        if (!list) return nullptr;
        for (const auto& entry : values) {
            PyRef dict = PyRef::steal(PyDict_New());
            PyRef property = PyRef::steal(enum_to_py(entry.property_id));
            // The integer is a new reference and is stolen; None is not ours, so it is borrowed.
            PyRef index = entry.array_index ? PyRef::steal(PyLong_FromUnsignedLong(*entry.array_index))
                                            : PyRef::borrow(Py_None);
            PyRef value = PyRef::steal(entry_value(entry.value));
            if (!dict || !property || !index || !value) return nullptr;
            // Both calls take references of their own, so the PyRefs still drop theirs at the end
            // of each round, on failure too.
            if (PyDict_SetItemString(dict.get(), "property_id", property.get()) < 0 ||
                PyDict_SetItemString(dict.get(), "array_index", index.get()) < 0 ||
                PyDict_SetItemString(dict.get(), "value", value.get()) < 0 ||
                PyList_Append(list.get(), dict.get()) < 0) {
                return nullptr;
            }
        }
        return list.release();
    });
}

PyObject* get_delivery(PyObject* self, void*) { return text_to_py(delivery_text(notification_of(self).delivery)); }

PyObject* get_source_mac(PyObject* self, void*) { return octets_to_py(notification_of(self).source_mac); }

PyObject* get_source_network(PyObject* self, void*) {
    const auto& network = notification_of(self).source_network;
    // Tests presence, not value: a network number of 0 comes back as 0, not None.
    if (!network) Py_RETURN_NONE;
    return PyLong_FromUnsignedLong(*network);
}

PyObject* get_source_address(PyObject* self, void*) {
    const auto& address = notification_of(self).source_address;
    // An address that is present but has no octets is still converted, and is not None.
    if (!address) Py_RETURN_NONE;
    return octets_to_py(*address);
}

PyObject* notification_repr(PyObject* self) {
    return boundary<PyObject*>(nullptr, [&] {
        const ReceivedCOVNotification& received = notification_of(self);
        const auto& n = received.notification;
        return text_to_py(fmt::format("CovNotification(device={}, object={},{}, delivery={}, remaining={})",
                                      n.initiating_device_identifier.instance,
                                      n.monitored_object_identifier.object_type,
                                      n.monitored_object_identifier.instance, delivery_text(received.delivery),
                                      n.time_remaining));
    });
}

// The null setters make the attributes read-only, and the all-null entry ends the table.
PyGetSetDef notification_getset[] = {
    {"subscriber_process_identifier", &get_subscriber_process_identifier, nullptr, nullptr, nullptr},
    {"initiating_device_identifier", &get_initiating_device_identifier, nullptr, nullptr, nullptr},
    {"monitored_object_identifier", &get_monitored_object_identifier, nullptr, nullptr, nullptr},
    {"time_remaining", &get_time_remaining, nullptr, nullptr, nullptr},
    {"values", &get_values, nullptr,
     "List of property values as dicts with `property_id`, `array_index`, `value`.", nullptr},
    {"delivery", &get_delivery, nullptr, nullptr, nullptr},
    {"source_mac", &get_source_mac, nullptr, nullptr, nullptr},
    {"source_network", &get_source_network, nullptr, nullptr, nullptr},
    {"source_address", &get_source_address, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The type given to `boxed_dealloc` must be the one `cov_notification_wrap` boxes and
// `notification_of` unboxes.
PyType_Slot notification_slots[] = {
    {Py_tp_doc, const_cast<char*>("An incoming COV notification from a server.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(&boxed_dealloc<ReceivedCOVNotification>)},
    {Py_tp_repr, reinterpret_cast<void*>(&notification_repr)},
    {Py_tp_getset, notification_getset},
    {0, nullptr},
};

// Python code can neither instantiate nor alter the class, so instances come from
// `cov_notification_wrap` and the getters can unbox without a check.
PyType_Spec notification_spec = {
    "builtins.CovNotification", sizeof(PyCovNotification), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, notification_slots,
};

// Marks an awaitable of a reader as waiting on the run time for as long as
// its operation lives, started or not, and then its outcome.
class WaitingMark {
public:
    explicit WaitingMark(std::shared_ptr<CovReader> reader) : reader_(std::move(reader)) {
        reader_->waiting.fetch_add(1, std::memory_order_relaxed);
    }
    // Moving empties the other's pointer, so its destructor skips the decrement and each operation
    // is counted once however often its mark moves.
    WaitingMark(WaitingMark&& other) noexcept = default;
    WaitingMark& operator=(WaitingMark&&) = delete;
    ~WaitingMark() {
        // Pairs with the acquire load in `iterator_anext`: a call that reads zero also sees what
        // the finished operation did to the receiver.
        if (reader_) reader_->waiting.fetch_sub(1, std::memory_order_release);
    }
    const std::shared_ptr<CovReader>& reader() const noexcept { return reader_; }

private:
    std::shared_ptr<CovReader> reader_;
};

// The captured notification is const inside the lambda, so each call wraps a copy of it.
Outcome notification_outcome(ReceivedCOVNotification notification) {
    return [notification = std::move(notification)] { return cov_notification_wrap(notification); };
}

// A null result with StopAsyncIteration set is what ends an `async for` loop.
Outcome closed_outcome() {
    return [] {
        PyErr_SetString(PyExc_StopAsyncIteration, "channel closed");
        return static_cast<PyObject*>(nullptr);
    };
}

// A notification an awaitable took on the run time, held until it is
// settled on the loop: nothing more is taken meanwhile. An awaitable
// cancelled before then does not deliver it, and it goes back to the front
// of its reader's queue.
class Taken {
public:
    Taken(WaitingMark mark, ReceivedCOVNotification notification)
        : mark_(std::move(mark)), notification_(std::move(notification)) {}
    // A copy would release the same notification a second time.
    Taken(const Taken&) = delete;
    Taken& operator=(const Taken&) = delete;
    // Runs after delivery as well, then with an empty optional. The members are destroyed after
    // this body, so `waiting` drops only once the receiver has been released.
    ~Taken() { mark_.reader()->receiver.release(std::move(notification_)); }

    // To be called once at most, as it empties the optional. The notification leaves before it is
    // wrapped, so one whose wrapping fails does not go back to the queue.
    PyObject* deliver() {
        ReceivedCOVNotification notification = std::move(*notification_);
        // Moving from the value leaves the optional engaged; without the reset the destructor
        // would hand back a moved-from notification.
        notification_.reset();
        return cov_notification_wrap(std::move(notification));
    }

private:
    WaitingMark mark_;
    std::optional<ReceivedCOVNotification> notification_;
};

// The body of one `__anext__` that waits: concurrent calls take successive
// notifications; a cancelled wait takes nothing. A loss the reader learns
// of was logged by the client when it happened.
boost::asio::awaitable<Outcome> next_notification(WaitingMark mark) {
    for (;;) {
        auto received = co_await mark.reader()->receiver.receive_held();
        if (auto* notification = std::get_if<ReceivedCOVNotification>(&received)) {
            // The mark moves along, so the reader still counts as waiting after the coroutine has
            // ended. Taken cannot be copied, so the lambda shares it by pointer.
            auto taken = std::make_shared<Taken>(std::move(mark), std::move(*notification));
            co_return [taken] { return taken->deliver(); };
        }
        if (std::holds_alternative<bacnet::runtime::Lagged>(received)) continue;
        co_return closed_outcome();
    }
}

// A reader catching up takes this many notifications at the call in a row,
// then one through the run time, during which the loop runs its other tasks.
constexpr unsigned handed_over_in_a_row = 64;

// The iterator is its own iterator, so several loops over it share one queue and each notification
// goes to one of them.
PyObject* iterator_aiter(PyObject* self) { return Py_NewRef(self); }

// What is ready is handed over at the call, in a future already settled,
// with no trip through the run time.
PyObject* iterator_anext(PyObject* self) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        const auto& reader = unbox<std::shared_ptr<CovReader>>(self);
        // With an earlier awaitable still waiting, a direct handover would overtake it. The
        // counter rises only when none waits: calls 1 to 63 pass, the 64th makes it 64, fails the
        // test and goes through the run time.
        if (reader->waiting.load(std::memory_order_acquire) == 0 &&
            ++reader->handed_over < handed_over_in_a_row) {
            PyObject* settled = settled_future([&reader]() -> std::optional<Outcome> {
                // Ends at the first notification or at closing; a lag report is dropped and the
                // next item tried.
                while (auto ready = reader->receiver.try_receive()) {
                    if (auto* notification = std::get_if<ReceivedCOVNotification>(&*ready)) {
                        return notification_outcome(std::move(*notification));
                    }
                    if (std::holds_alternative<bacnet::runtime::Closed>(*ready)) return closed_outcome();
                }
                return std::nullopt;
            });
            // Null without a Python error means nothing was ready, and the call goes on to wait.
            if (settled || PyErr_Occurred()) return settled;
        }
        reader->handed_over = 0;
        // The mark is made during this call, so the very next `__anext__` already sees a waiter.
        return start_operation(next_notification(WaitingMark(reader)));
    });
}

PyObject* iterator_repr(PyObject* self) {
    return boundary<PyObject*>(nullptr, [&] {
        const auto& reader = unbox<std::shared_ptr<CovReader>>(self);
        return text_to_py(fmt::format("CovNotificationIterator(reader={})", reader->receiver.number()));
    });
}

// Deallocation drops just the iterator's share of the reader; operations under way keep it alive
// through their marks.
PyType_Slot iterator_slots[] = {
    {Py_tp_doc, const_cast<char*>("Async iterator yielding COV notifications from a broadcast channel.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(&boxed_dealloc<std::shared_ptr<CovReader>>)},
    {Py_tp_repr, reinterpret_cast<void*>(&iterator_repr)},
    {Py_am_aiter, reinterpret_cast<void*>(&iterator_aiter)},
    {Py_am_anext, reinterpret_cast<void*>(&iterator_anext)},
    {0, nullptr},
};

PyType_Spec iterator_spec = {
    "builtins.CovNotificationIterator", sizeof(PyCovNotificationIterator), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, iterator_slots,
};

}  // namespace

ClassSlot& cov_notification_class() {
    static ClassSlot slot{notification_spec};
    return slot;
}

ClassSlot& cov_notification_iterator_class() {
    static ClassSlot slot{iterator_spec};
    return slot;
}

PyObject* cov_notification_wrap(bacnet::ReceivedCOVNotification notification) {
    return boundary<PyObject*>(nullptr,
                               [&] { return box(cov_notification_class().get(), std::move(notification)); });
}

// Each call makes a new CovReader, so the iterators do not share counters.
PyObject* cov_iterator_wrap(bacnet::runtime::BroadcastReceiver<bacnet::ReceivedCOVNotification> receiver) {
    return boundary<PyObject*>(nullptr, [&] {
        return box(cov_notification_iterator_class().get(), std::make_shared<CovReader>(std::move(receiver)));
    });
}

}  // namespace varno::py
