/*
 * Opens the datalink named by the Python-side options. Both entry points look up its registry row,
 * take the row's options for their variant alternative, fill that from the flat options, and
 * convert the outcome to a port or a Python error.
 */
#include "binding/datalink_options.hpp"

#include "bacnet/transport/datalink_registry.hpp"

#include <utility>

namespace varno::py {
namespace {

using Opened = std::expected<std::unique_ptr<bacnet::TransportPort>, PyErr>;

// Merges the lambdas into one overload set for std::visit; an alternative that none of them
// accepts does not compile.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};

// The arguments that belong to the datalink of `options`' alternative.
bacnet::DatalinkOptions converted(const DatalinkOptions& a, bacnet::DatalinkOptions options) {
    // Each assignment replaces the whole alternative, so only its type survives from the row's
    // options. Values go by position and must keep the order of the target's fields.
    std::visit(Overload{
                   [&](bacnet::BipOptions& o) { o = {a.interface, a.port, a.broadcast_address, a.port_succession}; },
                   [&](bacnet::Bip6Options& o) { o = {a.ipv6_interface, a.port, a.port_succession}; },
                   [&](bacnet::MstpOptions& o) {
                       o = {a.serial_port, a.mstp_baud, a.mstp_mac, a.mstp_max_master, a.mstp_max_info_frames};
                   },
                   [&](bacnet::ScNodeOptions& o) {
                       o = {a.sc_hub, a.sc_vmac, a.sc_ca_cert, a.sc_client_cert, a.sc_client_key,
                            a.sc_heartbeat_interval_ms, a.sc_heartbeat_timeout_ms, a.hosted_device_instance};
                   },
               },
               options);
    return options;
}

// A failed check gives ValueError, a failed connect the stack's own error, and a failed open
// leaves the switch for RuntimeError.
Opened converted(bacnet::OpenedPort<> port) {
    if (port) return std::move(*port);
    bacnet::DatalinkRefusal& refusal = port.error();
    switch (refusal.stage) {
        case bacnet::DatalinkRefusal::Stage::check: return std::unexpected(PyErr(PyErr::Class::Value, refusal.text()));
        case bacnet::DatalinkRefusal::Stage::open: break;
        case bacnet::DatalinkRefusal::Stage::connect: return std::unexpected(to_py_err(std::move(refusal.error)));
    }
    return std::unexpected(PyErr(PyErr::Class::Runtime, refusal.text()));
}

}  // namespace

// Taken by value, so the options live in the coroutine's frame across the wait.
boost::asio::awaitable<Opened> open_datalink_transport(DatalinkOptions options) {
    const bacnet::DatalinkEntry* row = bacnet::find_datalink(options.transport);
    if (!row) co_return std::unexpected(PyErr(PyErr::Class::Runtime, bacnet::unknown_datalink_text(options.transport)));
    co_return converted(co_await row->open(converted(options, row->options())));
}

Opened open_datalink_at_once(const DatalinkOptions& options) {
    const bacnet::DatalinkEntry* row = bacnet::find_datalink(options.transport);
    // This is a success holding a null port, not an error, so callers must test the pointer too.
    // An unknown name also ends here; open_datalink_transport reports it.
    if (!row || !row->open_at_once) return nullptr;
    return converted(row->open_at_once(converted(options, row->options())));
}

}  // namespace varno::py
