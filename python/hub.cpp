#include "hub.hpp"

#include "binding/bridge.hpp"
#include "binding/method.hpp"

#include "bacnet/runtime/runtime.hpp"
#include "bacnet/runtime/task.hpp"
#include "bacnet/transport/sc_hub_server.hpp"
#include "bacnet/transport/sc_node.hpp"
#include "bacnet/transport/tls_pem.hpp"

#include <boost/asio/ip/address.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace varno::py {
namespace {

using boost::asio::awaitable;

using CoreHub = std::unique_ptr<bacnet::ScHub>;

/// Where the last started hub listens, and the URL nodes dial it by.
struct Bound {
    std::string address;
    std::string url;
};

/// The running core hub and where the last one started listens. The slot
/// belongs to the run time's I/O thread: every method that reaches it runs
/// there, as an operation (see binding/bridge.hpp), so it takes no lock.
struct HubState {
    CoreHub hub;
    std::optional<Bound> bound;
    /// The stop under way: a start installs its hub, and a further stop
    /// returns, once it has ended.
    bacnet::runtime::TaskHandle stopping;
};
using HubSlot = std::shared_ptr<HubState>;

HubState& hub_slot_of(const HubSlot& slot) {
    assert(bacnet::runtime::on_io_thread());
    return *slot;
}

struct HubOptions {
    std::string listen;
    std::string cert;
    std::string key;
    std::optional<std::string> ca_cert;
    bacnet::ScVmac vmac{};
};

/// The Python object.
struct PyScHub {
    PyObject_HEAD
    HubOptions options;
    HubSlot inner;
};

PyScHub& hub_of(PyObject* self) { return *reinterpret_cast<PyScHub*>(self); }

std::string address_text(const boost::asio::ip::tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    if (address.is_v4()) return fmt::format("{}:{}", address.to_string(), endpoint.port());
    // to_string writes the "%scope" suffix only for a scope other than zero.
    return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
}

/// The URL a node dials: the host the hub was told to listen on, as given
/// (a name stays a name, so that it matches the hub's certificate); for a
/// wildcard bind, which no node can dial, the loopback address of its family.
std::string url_text(std::string_view listen, const boost::asio::ip::tcp::endpoint& endpoint) {
    std::string host(listen.substr(0, std::min(listen.rfind(':'), listen.size())));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    boost::system::error_code ec;
    const auto literal = boost::asio::ip::make_address(host, ec);
    if (host.empty() || endpoint.address().is_unspecified() || (!ec && literal.is_unspecified())) {
        host = endpoint.address().is_v6() ? "::1" : "127.0.0.1";
    } else if (!ec) {
        host = literal.to_string();
    }
    const bool v6 = host.find(':') != std::string::npos;
    return fmt::format("wss://{}{}{}:{}", v6 ? "[" : "", host, v6 ? "]" : "", endpoint.port());
}

awaitable<Outcome> start_body(HubOptions options, HubSlot inner) {
    auto config = bacnet::build_server_tls_config(options.cert, options.key, options.ca_cert);
    if (!config) co_return raise(to_py_err(std::move(config.error())));
    auto started = co_await bacnet::ScHub::start(options.listen, options.vmac, std::move(*config));
    if (!started) co_return raise(to_py_err(std::move(started.error())));
    CoreHub hub = std::move(*started);
    Bound where{address_text(hub->local_addr()), url_text(options.listen, hub->local_addr())};
    hub_slot_of(inner).bound = std::move(where);
    const bacnet::runtime::TaskHandle stopping = hub_slot_of(inner).stopping;
    co_await stopping.join();
    // An earlier hub is told to end and not waited for.
    CoreHub replaced = std::exchange(hub_slot_of(inner).hub, std::move(hub));
    replaced.reset();
    co_return none();
}

awaitable<void> stop_hub(CoreHub hub) {
    co_await hub->stop();
}

// A stop runs as a task of its own, to its end even when the stop that
// started it is cancelled.
awaitable<Outcome> stop_body(HubSlot inner) {
    HubState& slot = hub_slot_of(inner);
    if (CoreHub hub = std::exchange(slot.hub, nullptr)) {
        slot.stopping = bacnet::runtime::spawn(bacnet::runtime::io_executor(), stop_hub(std::move(hub)));
    }
    const bacnet::runtime::TaskHandle stopping = slot.stopping;
    co_await stopping.join();
    co_return none();
}

enum class BoundField { Address, Url };

awaitable<Outcome> bound_body(HubSlot inner, BoundField field) {
    std::optional<std::string> text;
    if (const std::optional<Bound>& bound = hub_slot_of(inner).bound) {
        text = field == BoundField::Address ? bound->address : bound->url;
    }
    co_return [text = std::move(text)]() -> PyObject* {
        if (!text) Py_RETURN_NONE;
        return text_to_py(*text);
    };
}

// The constructor's arguments, before the VMAC's size is checked.
struct HubArgs {
    std::string listen;
    std::string cert;
    std::string key;
    std::vector<std::uint8_t> vmac;
    std::optional<std::string> ca_cert;
};

constexpr auto hub_constructor =
    signature<HubArgs>("ScHub", arg<&HubArgs::listen>("listen"), arg<&HubArgs::cert>("cert"),
                       arg<&HubArgs::key>("key"), arg<&HubArgs::vmac>("vmac"), opt<&HubArgs::ca_cert>("ca_cert"));

PyObject* hub_make(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return noted_boundary([&]() -> PyObject* {
        HubArgs a;
        if (!hub_constructor.bind(args, kwargs, a)) return nullptr;
        HubOptions o;
        o.ca_cert = std::move(a.ca_cert);
        const auto vmac = bacnet::sc_vmac_option(a.vmac, "vmac");
        if (!vmac) return PyErr(PyErr::Class::Runtime, vmac.error().as<bacnet::Error::Encoding>()->message).raise();
        o.vmac = *vmac;
        o.listen = std::move(a.listen);
        o.cert = std::move(a.cert);
        o.key = std::move(a.key);
        PyObject* self = type->tp_alloc(type, 0);
        if (!self) return nullptr;
        auto& hub = hub_of(self);
        std::construct_at(&hub.options, std::move(o));
        std::construct_at(&hub.inner, std::make_shared<HubState>());
        return self;
    });
}

void dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    auto& hub = hub_of(self);
    // A running core hub goes with the last operation holding its slot; its
    // drop tells its tasks to end.
    std::destroy_at(&hub.inner);
    std::destroy_at(&hub.options);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* start(PyObject* self, NoArgs&) {
    const PyScHub& hub = hub_of(self);
    return start_operation(start_body(hub.options, hub.inner));
}

PyObject* stop(PyObject* self, NoArgs&) { return start_operation(stop_body(hub_of(self).inner)); }

PyObject* url(PyObject* self, NoArgs&) { return start_operation(bound_body(hub_of(self).inner, BoundField::Url)); }

PyObject* address(PyObject* self, NoArgs&) {
    return start_operation(bound_body(hub_of(self).inner, BoundField::Address));
}

constexpr auto start_method = noted_method("start", &start, "Start the hub. Returns once the hub is listening.");
constexpr auto stop_method = noted_method("stop", &stop, "Stop the hub.");
constexpr auto url_method =
    noted_method("url", &url, "The wss:// URL for SC clients to connect to, or None before start() is called.");
constexpr auto address_method =
    noted_method("address", &address,
                 "The address the hub is listening on (for example \"127.0.0.1:47809\"), or None "
                 "before start() is called.");

PyMethodDef hub_methods[] = {
    def<start_method>(), def<stop_method>(), def<url_method>(), def<address_method>(), {nullptr, nullptr, 0, nullptr},
};

constexpr const char* hub_doc =
    "BACnet/SC Hub \xe2\x80\x94 relays messages between SC nodes over TLS WebSocket.\n"
    "\n"
    "Usage:\n"
    "\n"
    "    hub = ScHub(\n"
    "        \"127.0.0.1:0\",\n"
    "        \"hub-cert.pem\",\n"
    "        \"hub-key.pem\",\n"
    "        bytes([0x02, 0x00, 0x00, 0x00, 0x00, 0x01]),\n"
    "        ca_cert=\"ca.pem\",  # the trusted issuer CA: enables mutual TLS\n"
    "    )\n"
    "    await hub.start()\n"
    "    print(await hub.url())\n"
    "    await hub.stop()";

PyType_Slot hub_slots[] = {
    {Py_tp_doc, nullptr},  // filled in by hub_class()
    {Py_tp_new, reinterpret_cast<void*>(&hub_make)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)},
    {Py_tp_methods, hub_methods},
    {0, nullptr},
};

PyType_Spec hub_type_spec = {
    "builtins.ScHub", sizeof(PyScHub), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, hub_slots,
};

}  // namespace

ClassSlot& hub_class() {
    static ClassSlot slot = [] {
        fill_slots(hub_slots, class_doc(hub_constructor, hub_doc));
        return ClassSlot{hub_type_spec};
    }();
    return slot;
}

}  // namespace varno::py
