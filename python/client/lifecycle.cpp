// __aenter__, __aexit__ and stop: the slot's put and take around the core
// client's start and stop.
#include "binding/args.hpp"
#include "binding/datalink_options.hpp"
#include "client/client_state.hpp"



#include <fmt/format.h>

#include <array>
#include <cstdio>

namespace varno::py {
namespace {

using boost::asio::awaitable;

awaitable<Outcome> enter(ClientOptions options, SlotHandle slot, std::shared_ptr<HeldRef> self) {
    auto transport = co_await open_datalink_transport(options);
    if (!transport) co_return raise(std::move(transport.error()));
    bacnet::ClientBuilder builder;
    builder.transport(std::move(*transport));
    builder.config().apdu_timeout_ms = options.apdu_timeout_ms;
    auto client = co_await builder.build();
    if (!client) co_return raise(to_py_err(std::move(client.error())));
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

PyObject* aenter(PyObject* self, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        static constexpr std::array<const char*, 0> names{};
        if (!bind_args("__aenter__", names, args, kwargs)) return nullptr;
        const auto* client = reinterpret_cast<PyBACnetClient*>(self);
        return start_operation(enter(client->options, client->slot, std::make_shared<HeldRef>(self)));
    });
}

PyObject* aexit(PyObject* self, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        static constexpr std::array<const char*, 3> names{"_exc_type", "_exc_val", "_exc_tb"};
        if (!bind_args("__aexit__", names, args, kwargs, 0)) return nullptr;
        return start_operation(leave(slot_of(self), false));
    });
}

PyObject* stop(PyObject* self, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        static constexpr std::array<const char*, 0> names{};
        if (!bind_args("stop", names, args, kwargs)) return nullptr;
        return start_operation(leave(slot_of(self), true));
    });
}

constexpr int call = method_call;

const PyMethodDef table[] = {
    {"__aenter__", method<&aenter>(), call, "__aenter__($self)\n--\n\nStart the client (called by `async with`)."},
    {"__aexit__", method<&aexit>(), call,
     "__aexit__($self, _exc_type=None, _exc_val=None, _exc_tb=None)\n--\n\n"
     "Stop the client (called by `async with` exit)."},
    {"stop", method<&stop>(), call, "stop($self)\n--\n\nExplicitly stop the client."},
};

}  // namespace

MethodTable lifecycle_methods() { return table; }

}  // namespace varno::py
