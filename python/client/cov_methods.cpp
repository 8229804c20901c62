// subscribe_cov, unsubscribe_cov, subscribe_cov_property_multiple and
// cov_notifications. The client keeps no record of its subscriptions: every
// COV notification it receives goes out on its COV channel, and each
// iterator reads that channel through a receiver of its own.
#include "binding/args.hpp"
#include "client/client_state.hpp"
#include "types/cov.hpp"
#include "types/enums.hpp"
#include "types/object_identifier.hpp"

#include "bacnet/client/services.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace varno::py {
namespace {

using boost::asio::awaitable;
using Seconds = std::optional<std::uint32_t>;

awaitable<Outcome> run_subscribe(SlotHandle slot, std::string address, std::uint32_t process,
                                 bacnet::ObjectIdentifier object, bool confirmed, Seconds lifetime) {
    return ask(std::move(slot), std::move(address), [=](auto& client, const auto& mac) {
        return bacnet::subscribe_cov(client, mac, process, object, confirmed, lifetime);
    });
}

awaitable<Outcome> run_unsubscribe(SlotHandle slot, std::string address, std::uint32_t process,
                                   bacnet::ObjectIdentifier object) {
    return ask(std::move(slot), std::move(address),
               [=](auto& client, const auto& mac) { return bacnet::unsubscribe_cov(client, mac, process, object); });
}

// The request is checked by its encoder when it is sent: nothing goes out
// when the encoder refuses it.
awaitable<Outcome> run_subscribe_multiple(SlotHandle slot, std::string address,
                                          bacnet::SubscribeCOVPropertyMultipleRequest request) {
    return ask(std::move(slot), std::move(address), [request = std::move(request)](auto& client, const auto& mac) {
        return bacnet::subscribe_cov_property_multiple(client, mac, request);
    });
}

// The receiver is subscribed here, when the awaitable runs: it sees what
// arrives from now on.
awaitable<Outcome> open_notifications(SlotHandle slot) {
    auto client = co_await started_client(std::move(slot));
    if (!client) co_return raise(std::move(client.error()));
    using Receiver = bacnet::runtime::BroadcastReceiver<bacnet::ReceivedCOVNotification>;
    // An outcome must be copyable; the receiver is not, so it is shared.
    auto receiver = std::make_shared<Receiver>((*client)->handles().cov_tx.subscribe());
    co_return [receiver = std::move(receiver)] { return cov_iterator_wrap(std::move(*receiver)); };
}

// `address`, `subscriber_process_identifier` and
// `monitored_object_identifier`, the first three arguments of both SubscribeCOV
// methods.
struct Subscription {
    std::string address;
    std::uint32_t process = 0;
    bacnet::ObjectIdentifier object;
};

std::optional<Subscription> subscription_of(PyObject* address, PyObject* process, PyObject* object) {
    auto text = to_utf8(address, "address");
    if (!text) return std::nullopt;
    auto identifier = to_unsigned<std::uint32_t>(process, "subscriber_process_identifier");
    if (!identifier) return std::nullopt;
    auto monitored = object_identifier_from_py(object, "monitored_object_identifier");
    if (!monitored) return std::nullopt;
    return Subscription{std::move(*text), *identifier, *monitored};
}

PyObject* subscribe_cov(PyObject* self, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        static constexpr std::array<const char*, 5> names{"address", "subscriber_process_identifier",
                                                          "monitored_object_identifier", "confirmed", "lifetime"};
        const auto a = bind_args("subscribe_cov", names, args, kwargs, 4);
        if (!a) return nullptr;
        auto subscription = subscription_of((*a)[0], (*a)[1], (*a)[2]);
        if (!subscription) return nullptr;
        const auto confirmed = to_bool((*a)[3], "confirmed");
        if (!confirmed) return nullptr;
        Seconds lifetime;
        if (!to_optional_unsigned((*a)[4], "lifetime", lifetime)) return nullptr;
        return start_operation(run_subscribe(slot_of(self), std::move(subscription->address), subscription->process,
                                             subscription->object, *confirmed, lifetime));
    });
}

PyObject* unsubscribe_cov(PyObject* self, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        static constexpr std::array<const char*, 3> names{"address", "subscriber_process_identifier",
                                                          "monitored_object_identifier"};
        const auto a = bind_args("unsubscribe_cov", names, args, kwargs);
        if (!a) return nullptr;
        auto subscription = subscription_of((*a)[0], (*a)[1], (*a)[2]);
        if (!subscription) return nullptr;
        return start_operation(run_unsubscribe(slot_of(self), std::move(subscription->address),
                                               subscription->process, subscription->object));
    });
}

constexpr const char* specs_shape =
    "a sequence of (ObjectIdentifier, [(PropertyIdentifier, int | None, float | None, bool)]) tuples";

// The items of a sequence that is not a str, or null with TypeError naming
// `specs` set.
PyRef items_of(PyObject* sequence, PyObject* specs) {
    if (PyUnicode_Check(sequence) || PyBytes_Check(sequence) || !PySequence_Check(sequence)) {
        raise_wrong_type("specs", specs_shape, specs);
        return {};
    }
    PyRef items = PyRef::steal(PySequence_Fast(sequence, "expected a sequence"));
    if (!items) {
        PyErr_Clear();
        raise_wrong_type("specs", specs_shape, specs);
    }
    return items;
}

bool is_tuple_of(PyObject* item, Py_ssize_t size) { return PyTuple_Check(item) && PyTuple_GET_SIZE(item) == size; }

// One (property_id, array_index, cov_increment, timestamped) tuple.
std::optional<bacnet::COVReference> reference_of(PyObject* item, PyObject* specs) {
    if (!is_tuple_of(item, 4) || !PyBool_Check(PyTuple_GET_ITEM(item, 3))) {
        raise_wrong_type("specs", specs_shape, specs);
        return std::nullopt;
    }
    auto property = enum_from_py<bacnet::PropertyIdentifier>(PyTuple_GET_ITEM(item, 0), "specs");
    if (!property) return std::nullopt;
    bacnet::COVReference reference{{*property, std::nullopt}, std::nullopt, PyTuple_GET_ITEM(item, 3) == Py_True};
    if (!to_optional_unsigned(PyTuple_GET_ITEM(item, 1), "specs", reference.monitored_property.array_index)) {
        return std::nullopt;
    }
    if (PyObject* increment = PyTuple_GET_ITEM(item, 2); increment != Py_None) {
        const auto value = to_double(increment, "specs");
        if (!value) return std::nullopt;
        // A finite value beyond the largest 32-bit float has no REAL to go as.
        if (std::isfinite(*value) && std::fabs(*value) > std::numeric_limits<float>::max()) {
            PyErr_SetString(PyExc_OverflowError, "argument 'specs': cov_increment is outside the range of a REAL");
            return std::nullopt;
        }
        reference.cov_increment = static_cast<float>(*value);
    }
    return reference;
}

std::optional<std::vector<bacnet::COVSubscriptionSpecification>> cov_specs_of(PyObject* specs) {
    PyRef outer = items_of(specs, specs);
    if (!outer) return std::nullopt;
    std::vector<bacnet::COVSubscriptionSpecification> converted;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(outer.get()); ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(outer.get(), i);
        if (!is_tuple_of(item, 2)) {
            raise_wrong_type("specs", specs_shape, specs);
            return std::nullopt;
        }
        auto object = object_identifier_from_py(PyTuple_GET_ITEM(item, 0), "specs");
        if (!object) return std::nullopt;
        PyRef references = items_of(PyTuple_GET_ITEM(item, 1), specs);
        if (!references) return std::nullopt;
        bacnet::COVSubscriptionSpecification spec{*object, {}};
        for (Py_ssize_t j = 0; j < PySequence_Fast_GET_SIZE(references.get()); ++j) {
            auto reference = reference_of(PySequence_Fast_GET_ITEM(references.get(), j), specs);
            if (!reference) return std::nullopt;
            spec.cov_references.push_back(*reference);
        }
        converted.push_back(std::move(spec));
    }
    return converted;
}

// Both timing fields or neither (the form of a cancellation); a subscription
// lives a while and is reported within its lifetime and within the hour.
bool check_timing(Seconds lifetime, Seconds max_notification_delay) {
    const char* fault = nullptr;
    if (lifetime.has_value() != max_notification_delay.has_value()) {
        fault = "lifetime and max_notification_delay must be both present or both absent";
    } else if (lifetime && *lifetime == 0) {
        fault = "lifetime must be non-zero";
    } else if (lifetime && (*max_notification_delay > 3600 || *max_notification_delay >= *lifetime)) {
        fault = "max_notification_delay must be <= 3600 and less than lifetime";
    }
    if (fault) PyErr_SetString(PyExc_ValueError, fault);
    return fault == nullptr;
}

PyObject* subscribe_cov_property_multiple(PyObject* self, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        static constexpr std::array<const char*, 6> names{
            "address", "subscriber_process_identifier", "specs", "issue_confirmed_notifications",
            "max_notification_delay", "lifetime"};
        const auto a = bind_args("subscribe_cov_property_multiple", names, args, kwargs, 4);
        if (!a) return nullptr;
        auto address = to_utf8((*a)[0], "address");
        if (!address) return nullptr;
        bacnet::SubscribeCOVPropertyMultipleRequest request;
        auto process = to_unsigned<std::uint32_t>((*a)[1], "subscriber_process_identifier");
        if (!process) return nullptr;
        request.subscriber_process_identifier = *process;
        auto specs = cov_specs_of((*a)[2]);
        if (!specs) return nullptr;
        request.specs = std::move(*specs);
        const auto confirmed = to_bool((*a)[3], "issue_confirmed_notifications");
        if (!confirmed) return nullptr;
        request.issue_confirmed_notifications = *confirmed;
        if (!to_optional_unsigned((*a)[4], "max_notification_delay", request.max_notification_delay)) return nullptr;
        if (!to_optional_unsigned((*a)[5], "lifetime", request.lifetime)) return nullptr;
        if (!check_timing(request.lifetime, request.max_notification_delay)) return nullptr;
        return start_operation(run_subscribe_multiple(slot_of(self), std::move(*address), std::move(request)));
    });
}

PyObject* cov_notifications(PyObject* self, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        static constexpr std::array<const char*, 0> names{};
        if (!bind_args("cov_notifications", names, args, kwargs)) return nullptr;
        return start_operation(open_notifications(slot_of(self)));
    });
}

constexpr int call = method_call;

const PyMethodDef table[] = {
    {"subscribe_cov", method<&subscribe_cov>(), call,
     "subscribe_cov($self, address, subscriber_process_identifier, monitored_object_identifier, confirmed, "
     "lifetime=None)\n--\n\n"
     "Subscribe to COV notifications for an object."},
    {"unsubscribe_cov", method<&unsubscribe_cov>(), call,
     "unsubscribe_cov($self, address, subscriber_process_identifier, monitored_object_identifier)\n--\n\n"
     "Unsubscribe from COV notifications for an object."},
    {"subscribe_cov_property_multiple", method<&subscribe_cov_property_multiple>(), call,
     "subscribe_cov_property_multiple($self, address, subscriber_process_identifier, specs, "
     "issue_confirmed_notifications, max_notification_delay=None, lifetime=None)\n--\n\n"
     "Subscribe to COV notifications for multiple properties on multiple objects.\n\n"
     "`specs` is a list of `(ObjectIdentifier, [(PropertyIdentifier, array_index, cov_increment, timestamped), "
     "...])`.\n"
     "`cov_increment` is an optional float; `timestamped` is a bool.\n"
     "`issue_confirmed_notifications` is required, including for cancellations.\n"
     "For subscriptions and re-subscriptions, `lifetime` and `max_notification_delay` are both required.\n"
     "A whole-context cancellation uses an empty `specs` list and omits both timing fields."},
    {"cov_notifications", method<&cov_notifications>(), call,
     "cov_notifications($self)\n--\n\n"
     "Get an async iterator yielding incoming COV notifications."},
};

}  // namespace

MethodTable cov_methods() { return table; }

}  // namespace varno::py
