// start and stop: the registered objects made into a running device and
// the device torn down again.
#include "binding/datalink_options.hpp"
#include "binding/method.hpp"
#include "server/server_state.hpp"

#include "bacnet/objects/database.hpp"
#include "bacnet/objects/device_assembly.hpp"

#include <fmt/format.h>

#include <utility>

namespace varno::py {
namespace {

using boost::asio::awaitable;

PyErr runtime_error(std::string message) { return PyErr(PyErr::Class::Runtime, std::move(message)); }

// The entries a start took: handed back to the pending list, ahead of any
// registered meanwhile, unless the start stored its server; a cancelled
// start hands them back as it is dropped.
class TakenEntries {
public:
    TakenEntries(std::shared_ptr<PendingList> pending, std::vector<PendingEntry> entries)
        : pending_(std::move(pending)), entries_(std::move(entries)) {}
    TakenEntries(const TakenEntries&) = delete;
    TakenEntries& operator=(const TakenEntries&) = delete;
    ~TakenEntries() { finish(false); }

    std::vector<PendingEntry>& entries() noexcept { return entries_; }

    /// Ends the start: the entries are used up when the device runs, else
    /// registered again, each with the object the start handed back or, when
    /// it could not, to be made anew. Only the first call counts.
    void finish(bool running) {
        const std::lock_guard lock(pending_->mutex);
        if (finished_) return;
        finished_ = true;
        if (running) {
            for (const PendingEntry& entry : entries_) pending_->taken.erase(entry.identifier);
        } else {
            pending_->entries.insert(pending_->entries.begin(), std::make_move_iterator(entries_.begin()),
                                     std::make_move_iterator(entries_.end()));
        }
        entries_.clear();
        pending_->start_in_flight = false;
    }

private:
    std::shared_ptr<PendingList> pending_;
    std::vector<PendingEntry> entries_;
    bool finished_ = false;
};

// Puts the objects of a start that failed back into their entries, as the
// host configured them.
void hand_back(bacnet::ObjectDatabase& database, TakenEntries& taken) {
    for (PendingEntry& entry : taken.entries()) {
        if (!entry.object) entry.object = database.remove(entry.identifier);
    }
}

PyErr duplicate_name(const bacnet::Error& error) {
    return PyErr(PyErr::Class::Value, fmt::format("duplicate object name: {}", error));
}

// Builds the device from the taken entries and stores the running server.
awaitable<std::optional<PyErr>> start_steps(const ServerOptions& options, const ServerSlotHandle& inner,
                                            const StartedFlag& started, TakenEntries& taken,
                                            std::unique_ptr<bacnet::TransportPort> prepared) {
    // A start made while a stop runs comes after it: the datalink the stop
    // releases is the one this start opens.
    const bacnet::runtime::TaskHandle stopping = slot_of(inner).stopping;
    co_await stopping.join();

    bacnet::DeviceConfig device_config;
    device_config.object_name = options.device_name;
    device_config.instance = options.device_instance;
    device_config.vendor_identifier = options.vendor_id;
    auto assembly = bacnet::DeviceAssembly::create(std::move(device_config));
    if (!assembly) co_return to_py_err(std::move(assembly.error()));

    for (PendingEntry& entry : taken.entries()) {
        if (!entry.object) {
            auto made = entry.make();
            if (!made) {
                hand_back(assembly->database(), taken);
                co_return to_py_err(std::move(made.error()));
            }
            entry.object = std::move(*made);
        }
        // A refused object stays with its entry.
        if (auto added = assembly->add(entry.object); !added) {
            hand_back(assembly->database(), taken);
            co_return duplicate_name(added.error());
        }
    }
    if (auto finished = assembly->finish(); !finished) {
        hand_back(assembly->database(), taken);
        co_return duplicate_name(finished.error());
    }
    bacnet::ObjectDatabase database = std::move(assembly->database());

    // A datalink that takes a device of the host was opened when start()
    // was called.
    // (No co_await inside the conditional: g++ 12 mishandles its temporaries.)
    std::expected<std::unique_ptr<bacnet::TransportPort>, PyErr> transport = std::move(prepared);
    if (!*transport) {
        DatalinkOptions datalink = options;
        datalink.hosted_device_instance = options.device_instance;
        transport = co_await open_datalink_transport(std::move(datalink));
    }
    if (!transport) {
        hand_back(database, taken);
        co_return std::move(transport.error());
    }

    bacnet::ServerConfig config;
    config.dcc_password = options.dcc_password;
    config.reinit_password = options.reinit_password;
    config.vendor_id = options.vendor_id;
    bacnet::ServerBuilder builder;
    builder.transport(std::move(*transport))
        .database(std::move(database))
        .config(std::move(config))
        .clock_mode(bacnet::ClockMode{.utc_offset_minutes = 0, .daylight_saving = false});
    auto server = co_await builder.build();
    if (!server) {
        auto database_back = builder.take_database();
        hand_back(database_back, taken);
        co_return to_py_err(std::move(server.error()));
    }

    // A cancellation from here on drops the new server, which aborts its
    // tasks.
    ServerSlot& slot = slot_of(inner);
    if (slot.server) {
        // start() refuses a second start, so the slot is empty here; were it
        // not, the running server stays and the new one stops.
        auto refused = std::move(*server);
        co_await refused->stop();
        co_return runtime_error("server already started");
    }
    slot.server = std::move(*server);
    // Set with the server, with no wait between, so that a stop that follows
    // at once finds the flag to clear.
    started->store(true);
    co_return std::nullopt;
}

awaitable<Outcome> start_body(ServerOptions options, ServerSlotHandle inner, StartedFlag started,
                              std::shared_ptr<TakenEntries> taken, std::unique_ptr<bacnet::TransportPort> prepared) {
    auto error = co_await start_steps(options, inner, started, *taken, std::move(prepared));
    // Before the outcome reaches Python: a start awaited to its failure has
    // its registrations back.
    taken->finish(!error);
    if (error) co_return raise(std::move(*error));
    co_return none();
}

// A start is refused while a server runs or another start is under way; a
// stop requested before it is waited for by the start's body.
bool refuses_start(const PyBACnetServer& server, const PendingList& pending) {
    if (!(server.started->load() && pending.stops_requested == 0) && !pending.start_in_flight) return false;
    PyErr_SetString(PyExc_RuntimeError, "server already started");
    return true;
}

PyObject* start(PyObject* self, NoArgs&) {
    PyBACnetServer& server = server_of(self);
    PendingList& pending = *server.pending;
    bool after_a_stop = false;
    {
        const std::lock_guard lock(pending.mutex);
        if (refuses_start(server, pending)) return nullptr;
        after_a_stop = pending.stops_requested > 0;
    }
    // A datalink that takes a device of the host (MS/TP's serial line) is
    // opened now, its options checked, before the registrations are touched;
    // while a stop still holds it, by the body once the stop has ended.
    std::expected<std::unique_ptr<bacnet::TransportPort>, PyErr> prepared;
    if (!after_a_stop) prepared = open_datalink_at_once(server.options);
    if (!prepared) return prepared.error().raise();
    std::vector<PendingEntry> entries;
    {
        const std::lock_guard lock(pending.mutex);
        if (refuses_start(server, pending)) return nullptr;
        pending.start_in_flight = true;
        entries = std::exchange(pending.entries, {});
    }
    // Made after the lock is released: a start that cannot be made
    // hands the entries back at once.
    auto taken = std::make_shared<TakenEntries>(server.pending, std::move(entries));
    return start_operation(
        start_body(server.options, server.inner, server.started, std::move(taken), std::move(*prepared)));
}

constexpr auto start_method =
    noted_method("start", &start, "Start the server. It will begin responding to BACnet requests.");

// One stop() call, counted from the call until its end, so that a start()
// called after it waits for it rather than finding the server running. The
// stop that takes the running server clears the started flag as it ends,
// once the server has stopped (or when the stop is cancelled); only the last
// holder counts, the one in the stop's own body.
class StopRequest {
public:
    StopRequest(StartedFlag started, std::shared_ptr<PendingList> pending)
        : started_(std::move(started)), pending_(std::move(pending)) {
        const std::lock_guard lock(pending_->mutex);
        ++pending_->stops_requested;
    }
    StopRequest(StopRequest&&) noexcept = default;
    StopRequest& operator=(StopRequest&&) = delete;
    ~StopRequest() {
        if (!pending_) return;
        const std::lock_guard lock(pending_->mutex);
        if (took_server_) started_->store(false);
        --pending_->stops_requested;
    }

    void took_server() noexcept { took_server_ = true; }

private:
    StartedFlag started_;
    std::shared_ptr<PendingList> pending_;
    bool took_server_ = false;
};

// The stop of a server taken out of its slot: once the local writes under
// way have ended, so that their notifications go out first.
awaitable<void> stop_server(ServerSlotHandle inner, CoreServer server, StopRequest request) {
    // Ends with the body, before the task counts as ended for those joining it.
    const StopRequest ending = std::move(request);
    while (slot_of(inner).writes > 0) {
        auto [drained, wait] = bacnet::runtime::make_oneshot<bool>();
        slot_of(inner).drained.push_back(std::move(drained));
        (void)co_await wait.receive();
    }
    co_await server->stop();
    // Its datalink is released with it, before a start that waits for this
    // stop opens the datalink again.
    server.reset();
}

// A stop runs as a task of its own, to its end even when the stop that
// started it is cancelled; a stop that finds the slot empty waits for the
// one under way.
awaitable<Outcome> stop_body(ServerSlotHandle inner, StopRequest request) {
    ServerSlot& slot = slot_of(inner);
    if (CoreServer server = std::exchange(slot.server, nullptr)) {
        request.took_server();
        slot.stopping = bacnet::runtime::spawn(bacnet::runtime::io_executor(),
                                               stop_server(inner, std::move(server), std::move(request)));
    }
    const bacnet::runtime::TaskHandle stopping = slot.stopping;
    co_await stopping.join();
    co_return none();
}

PyObject* stop(PyObject* self, NoArgs&) {
    PyBACnetServer& server = server_of(self);
    return start_operation(stop_body(server.inner, StopRequest(server.started, server.pending)));
}

constexpr auto stop_method = noted_method("stop", &stop, "Stop the server.");

const PyMethodDef server_lifecycle_table[] = {def<start_method>(), def<stop_method>()};

}  // namespace

ServerMethodTable server_lifecycle_methods() { return server_lifecycle_table; }

}  // namespace varno::py
