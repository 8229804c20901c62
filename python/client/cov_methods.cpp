// subscribe_cov, unsubscribe_cov, subscribe_cov_property_multiple and
// cov_notifications. The client keeps no record of its subscriptions: every
// COV notification it receives goes out on its COV channel, and each
// iterator reads that channel through a receiver of its own.
#include "binding/method.hpp"
#include "client/client_state.hpp"
#include "types/cov.hpp"
#include "types/enums.hpp"
#include "types/object_identifier.hpp"

#include "bacnet/client/services.hpp"
#include "bacnet/services/subscribe_cov_property_multiple.hpp"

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
    // Captures by copy, since this function has returned by the time the closure runs. An absent
    // `lifetime` is passed on as absent, not as 0.
    return ask(std::move(slot), std::move(address), [=](auto& client, const auto& mac) {
        return bacnet::subscribe_cov(client, mac, process, object, confirmed, lifetime);
    });
}

// A device tells subscriptions apart by process identifier and object together with the
// subscriber's address, so both must repeat what the subscription was made with. Its lifetime and
// whether it was confirmed play no part.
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
    // No peer is involved, so this asks for the started client alone, without `reach`. A client
    // that is not started is reported through the outcome.
    auto client = started_client(slot);
    if (!client) co_return raise(std::move(client.error()));
    using Receiver = bacnet::runtime::BroadcastReceiver<bacnet::ReceivedCOVNotification>;
    // An outcome must be copyable; the receiver is not, so it is shared.
    auto receiver = std::make_shared<Receiver>((*client)->handles().cov_tx.subscribe());
    // Running the outcome moves the receiver out of the shared holder, so it serves one iterator:
    // copies of the outcome share that receiver, and a second run would wrap a moved-from one.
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

// Written against the base struct so that both methods share them; they also fit SubscribeCall
// because it derives from Subscription.
constexpr auto address_param = arg<&Subscription::address>("address");
constexpr auto process_param = arg<&Subscription::process>("subscriber_process_identifier");
constexpr auto object_param = arg<&Subscription::object>("monitored_object_identifier");

struct SubscribeCall : Subscription {
    bool confirmed = false;
    Seconds lifetime;
};

PyObject* subscribe_cov(PyObject* self, SubscribeCall& a) {
    return start_on_loop(
        run_subscribe(slot_of(self), std::move(a.address), a.process, a.object, a.confirmed, a.lifetime));
}

constexpr auto subscribe_cov_method =
    method("subscribe_cov", &subscribe_cov, "Subscribe to COV notifications for an object.", address_param,
           process_param, object_param, arg<&SubscribeCall::confirmed>("confirmed"),
           opt<&SubscribeCall::lifetime>("lifetime"));

PyObject* unsubscribe_cov(PyObject* self, Subscription& a) {
    return start_on_loop(run_unsubscribe(slot_of(self), std::move(a.address), a.process, a.object));
}

constexpr auto unsubscribe_cov_method = method("unsubscribe_cov", &unsubscribe_cov,
                                               "Unsubscribe from COV notifications for an object.", address_param,
                                               process_param, object_param);

constexpr const char* specs_shape =
    "a sequence of (ObjectIdentifier, [(PropertyIdentifier, int | None, float | None, bool)]) tuples";

// The items of a sequence that is not a str, or null with TypeError naming
// `specs` set.
PyRef items_of(PyObject* sequence, PyObject* specs) {
    // Strings and bytes pass PySequence_Check and would be taken apart into characters or
    // integers, so they are refused first. Sets, dicts and generators fail the last test.
    if (PyUnicode_Check(sequence) || PyBytes_Check(sequence) || !PySequence_Check(sequence)) {
        raise_wrong_type("specs", specs_shape, specs);
        return {};
    }
    // A list or tuple comes back as itself with a new reference; another sequence is copied into a
    // list. The result may thus be the caller's own list.
    PyRef items = PyRef::steal(PySequence_Fast(sequence, "expected a sequence"));
    if (!items) {
        // Drops whatever the sequence raised while it was read, so that the caller sees the
        // TypeError that names `specs` and its shape.
        PyErr_Clear();
        raise_wrong_type("specs", specs_shape, specs);
    }
    return items;
}

bool is_tuple_of(PyObject* item, Py_ssize_t size) { return PyTuple_Check(item) && PyTuple_GET_SIZE(item) == size; }

// One (property_id, array_index, cov_increment, timestamped) tuple.
std::optional<bacnet::COVReference> reference_of(PyObject* item, PyObject* specs) {
    // The size test must stay first: PyTuple_GET_ITEM does no bounds check in a release build, and
    // `||` keeps it from running on a shorter tuple. `timestamped` must be a real bool, so 1 or 0
    // is refused.
    if (!is_tuple_of(item, 4) || !PyBool_Check(PyTuple_GET_ITEM(item, 3))) {
        raise_wrong_type("specs", specs_shape, specs);
        return std::nullopt;
    }
    auto property = enum_from_py<bacnet::PropertyIdentifier>(PyTuple_GET_ITEM(item, 0), "specs");
    if (!property) return std::nullopt;
    // Starts with no array index and no increment; the steps below fill them when given. Comparing
    // with Py_True by identity is enough because the item is known to be a bool.
    bacnet::COVReference reference{{*property, std::nullopt}, std::nullopt, PyTuple_GET_ITEM(item, 3) == Py_True};
    if (!to_optional_unsigned(PyTuple_GET_ITEM(item, 1), "specs", reference.monitored_property.array_index)) {
        return std::nullopt;
    }
    if (PyObject* increment = PyTuple_GET_ITEM(item, 2); increment != Py_None) {
        const auto value = to_double(increment, "specs");
        if (!value) return std::nullopt;
        // A finite value beyond the largest 32-bit float has no REAL to go as.
        if (std::isfinite(*value) && std::fabs(*value) > std::numeric_limits<float>::max()) {
            // For example 1e39 is finite and above about 3.4028e38, so it stops here, as does
            // -1e39 through `fabs`. Infinity and NaN are not finite and pass on.
            PyErr_SetString(PyExc_OverflowError, "argument 'specs': cov_increment is outside the range of a REAL");
            return std::nullopt;
        }
        // The range test has to come first, as converting a finite double outside the range of
        // float is undefined behaviour. Within range the value may lose precision: 0.1 goes on as
        // about 0.100000001.
        reference.cov_increment = static_cast<float>(*value);
    }
    return reference;
}

// Turns the nested Python value into C++ values; one bad item at either level drops the whole
// list. For example `[(obj, [(prop, None, 0.5, True), (prop, 2, None, False)])]` gives one
// specification with two references: the first has no index, increment 0.5 and is timestamped, the
// second has index 2, no increment and is not timestamped. An empty list gives an empty vector,
// the form a whole-context cancellation takes.
std::optional<std::vector<bacnet::COVSubscriptionSpecification>> cov_specs_of(PyObject* specs, const char*) {
    PyRef outer = items_of(specs, specs);
    if (!outer) return std::nullopt;
    std::vector<bacnet::COVSubscriptionSpecification> converted;
    // The size is read again on each pass because `outer` may be the caller's own list. The items
    // are borrowed references.
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(outer.get()); ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(outer.get(), i);
        if (!is_tuple_of(item, 2)) {
            raise_wrong_type("specs", specs_shape, specs);
            return std::nullopt;
        }
        auto object = object_identifier_from_py(PyTuple_GET_ITEM(item, 0), "specs");
        if (!object) return std::nullopt;
        // The full `specs` goes along as second argument, so that a wrong inner type is reported
        // against the argument the caller passed. An empty inner list is accepted here and gives a
        // specification without references.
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

// The timing fields as the request's rule takes them; ValueError otherwise.
bool check_timing(Seconds lifetime, Seconds max_notification_delay) {
    const char* fault = nullptr;
    // There is no default branch: each fault listed sets its own text. An enumerator added later
    // needs a case here, or `fault` would still be null when it reaches PyErr_SetString.
    switch (bacnet::cov_timing_fault(lifetime, max_notification_delay)) {
        case bacnet::COVTimingFault::None: return true;
        case bacnet::COVTimingFault::OneFieldOnly:
            fault = "lifetime and max_notification_delay must be both present or both absent";
            break;
        case bacnet::COVTimingFault::ZeroLifetime: fault = "lifetime must be non-zero"; break;
        case bacnet::COVTimingFault::DelayOutOfRange:
            fault = "max_notification_delay must be <= 3600 and less than lifetime";
            break;
    }
    PyErr_SetString(PyExc_ValueError, fault);
    return false;
}

// Does not build on Subscription, because the objects are named inside `specs` and there is no
// single monitored object.
struct SubscribeMultipleCall {
    std::string address;
    std::uint32_t subscriber_process_identifier = 0;
    std::vector<bacnet::COVSubscriptionSpecification> specs;
    bool issue_confirmed_notifications = false;
    Seconds max_notification_delay;
    Seconds lifetime;
};

PyObject* subscribe_cov_property_multiple(PyObject* self, SubscribeMultipleCall& a) {
    // Raises at the call, before a request is built. Both arguments have the same type and their
    // order here is the reverse of the Python signature, so a swap would compile unnoticed.
    // Whether the two fields fit an empty or a filled `specs` is not tested at this step.
    if (!check_timing(a.lifetime, a.max_notification_delay)) return nullptr;
    bacnet::SubscribeCOVPropertyMultipleRequest request;
    request.subscriber_process_identifier = a.subscriber_process_identifier;
    request.specs = std::move(a.specs);
    request.issue_confirmed_notifications = a.issue_confirmed_notifications;
    request.max_notification_delay = a.max_notification_delay;
    request.lifetime = a.lifetime;
    return start_on_loop(run_subscribe_multiple(slot_of(self), std::move(a.address), std::move(request)));
}

constexpr auto subscribe_cov_property_multiple_method = [] {
    using C = SubscribeMultipleCall;
    return method(
        "subscribe_cov_property_multiple", &subscribe_cov_property_multiple,
        "Subscribe to COV notifications for multiple properties on multiple objects.\n\n"
        "`specs` is a list of `(ObjectIdentifier, [(PropertyIdentifier, array_index, cov_increment, timestamped), "
        "...])`.\n"
        "`cov_increment` is an optional float; `timestamped` is a bool.\n"
        "`issue_confirmed_notifications` is required, including for cancellations.\n"
        "For subscriptions and re-subscriptions, `lifetime` and `max_notification_delay` are both required.\n"
        "A whole-context cancellation uses an empty `specs` list and omits both timing fields.",
        arg<&C::address>("address"), arg<&C::subscriber_process_identifier>("subscriber_process_identifier"),
        arg<&C::specs, cov_specs_of>("specs"),
        arg<&C::issue_confirmed_notifications>("issue_confirmed_notifications"),
        opt<&C::max_notification_delay>("max_notification_delay"), opt<&C::lifetime>("lifetime"));
}();

PyObject* cov_notifications(PyObject* self, NoArgs&) { return start_on_loop(open_notifications(slot_of(self))); }

constexpr auto cov_notifications_method =
    method("cov_notifications", &cov_notifications,
           "Get an async iterator yielding incoming COV notifications.\n"
           "\n"
           "Each iterator is a reader of its own: it yields every notification\n"
           "that arrives after it was made and holds up to the client's\n"
           "`cov_channel_capacity` of them (10000 by default) until it takes them.\n"
           "While it is full it loses the unconfirmed notifications that come, and\n"
           "confirmed ones are not acknowledged, so that their devices send them\n"
           "again; a warning on the `varno_bacnet.client` logger names the reader\n"
           "(numbered from 1 in the order they were made, as its repr shows) when\n"
           "it becomes full, and how many it lost once it has room again.");

// Left without a null entry, which `client_methods` adds after joining the tables.
const PyMethodDef cov_methods_table[] = {
    def<subscribe_cov_method>(),
    def<unsubscribe_cov_method>(),
    def<subscribe_cov_property_multiple_method>(),
    def<cov_notifications_method>(),
};

}  // namespace

MethodTable cov_methods() { return cov_methods_table; }

}  // namespace varno::py
