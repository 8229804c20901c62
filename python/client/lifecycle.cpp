// __aenter__, __aexit__ and stop: the slot's put and take around the core
// client's start and stop.
#include "binding/datalink_options.hpp"
#include "binding/method.hpp"
#include "client/client_state.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace varno::py {
namespace {

using boost::asio::awaitable;

awaitable<Outcome> enter(ClientOptions options, SlotHandle slot, std::shared_ptr<HeldRef> self) {
    // The datalink is opened where the client runs, on the loop's thread
    // (see start_on_loop): its socket, tasks and timers stay there.
    auto transport = co_await open_datalink_transport(options);
    if (!transport) co_return raise(std::move(transport.error()));
    bacnet::ClientBuilder builder;
    builder.transport(std::move(*transport));
    builder.config().apdu_timeout_ms = options.apdu_timeout_ms;
    builder.config().options.cov_channel_capacity = options.cov_channel_capacity;
    auto client = co_await builder.build();
    if (!client) co_return raise(to_py_err(std::move(client.error())));
    // A client entered again starts a second core client while the first
    // still holds its datalink: on an IP datalink its port takes the UDP
    // binding beside the first one's (the ports of one client are a
    // succession) and the unicasts sent to it from then on.
    CoreClient replaced = slot->exchange(std::move(*client));
    // A replaced core client goes without the orderly stop, once no
    // operation holds it.
    replaced.reset();
    co_return [self] { return self->get(); };
}

awaitable<Outcome> leave(SlotHandle slot, bool raise_failure) {
    CoreClient client = slot->exchange(nullptr);
    // Operations in flight keep their clone; the last one releases it.
    if (!client || client.use_count() > 1) co_return none();
    auto stopped = co_await client->stop();
    if (stopped) co_return none();
    if (raise_failure) co_return raise(to_py_err(std::move(stopped.error())));
    std::fputs(fmt::format("BACnetClient stop error in __aexit__: {}\n", stopped.error()).c_str(), stderr);
    co_return none();
}

PyObject* aenter(PyObject* self, NoArgs&) {
    const auto* client = reinterpret_cast<PyBACnetClient*>(self);
    return start_on_loop(enter(client->options, client->slot, std::make_shared<HeldRef>(self)));
}

constexpr auto aenter_method = method("__aenter__", &aenter, "Start the client (called by `async with`).");

// The exception `async with` passes is not looked at.
struct ExitArgs {
    PyObject* exc_type = nullptr;
    PyObject* exc_val = nullptr;
    PyObject* exc_tb = nullptr;
};

PyObject* aexit(PyObject* self, ExitArgs&) { return start_on_loop(leave(slot_of(self), false)); }

constexpr auto aexit_method =
    method("__aexit__", &aexit, "Stop the client (called by `async with` exit).", opt<&ExitArgs::exc_type>("_exc_type"),
           opt<&ExitArgs::exc_val>("_exc_val"), opt<&ExitArgs::exc_tb>("_exc_tb"));

PyObject* stop(PyObject* self, NoArgs&) { return start_on_loop(leave(slot_of(self), true)); }

constexpr auto stop_method = method("stop", &stop, "Explicitly stop the client.");

const PyMethodDef client_lifecycle_table[] = {def<aenter_method>(), def<aexit_method>(), def<stop_method>()};

}  // namespace

MethodTable lifecycle_methods() { return client_lifecycle_table; }

}  // namespace varno::py
