// What every BACnetClient method shares: the options the constructor stored,
// the slot that holds the started core client, and the steps at the start of
// each operation's task.
#pragma once

#include "binding/bridge.hpp"
#include "binding/classes.hpp"
#include "binding/datalink_options.hpp"
#include "errors.hpp"

#include "bacnet/client/client.hpp"
#include "bacnet/types/bytes.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varno::py {

struct ClientOptions : DatalinkOptions {
    std::uint64_t apdu_timeout_ms = 6000;
    /// What each `cov_notifications()` reader holds; tested at start.
    std::uint32_t cov_channel_capacity = bacnet::ClientOptions{}.cov_channel_capacity;
};

using CoreClient = std::shared_ptr<bacnet::BACnetClient>;

/// Empty until a start succeeds and again after a stop. Its lock is held
/// only to put, take or clone the handle, never across a wait.
class ClientSlot {
public:
    CoreClient get() const {
        std::lock_guard lock(mutex_);
        return client_;
    }
    CoreClient exchange(CoreClient client) {
        std::lock_guard lock(mutex_);
        return std::exchange(client_, std::move(client));
    }

private:
    mutable std::mutex mutex_;
    CoreClient client_;
};
using SlotHandle = std::shared_ptr<ClientSlot>;

/// The Python object: the options and one handle on the slot.
struct PyBACnetClient {
    PyObject_HEAD
    ClientOptions options;
    SlotHandle slot;
};

/// The slot of a BACnetClient object (self of a method).
inline const SlotHandle& slot_of(PyObject* self) { return reinterpret_cast<PyBACnetClient*>(self)->slot; }

/// The started core client, cloned out of the slot, or the RuntimeError
/// "client not started — use 'async with'".
std::expected<CoreClient, PyErr> started_client(const SlotHandle& slot);

/// The MAC of peer address text, or the ValueError naming the fault.
std::expected<bacnet::SmallOctets, PyErr> peer_mac(std::string_view address);

/// The started client and a peer's MAC, the address parsed first so that a
/// bad one is reported even on a client that was never started.
struct Peer {
    CoreClient client;
    bacnet::SmallOctets mac;
};

std::expected<Peer, PyErr> reach(const SlotHandle& slot, std::string_view address);

/// The outcome of an operation that answers nothing: None, or its error.
Outcome sent(const bacnet::Result<void>& result);

/// The outcome of an acknowledgement handed back undecoded: a new bytes object.
Outcome octets_of(bacnet::Bytes data);

/// The task of an operation on the device at `address` that answers nothing:
/// the peer reached, then `call(client, mac)` awaited, its bacnet::Result<void>
/// made the outcome by `sent`.
template <class Call>
boost::asio::awaitable<Outcome> ask(SlotHandle slot, std::string address, Call call) {
    auto peer = reach(slot, address);
    if (!peer) co_return raise(std::move(peer.error()));
    co_return sent(co_await call(*peer->client, peer->mac));
}

/// The same for an operation that answers: its error raised, else the answer
/// made the outcome by `convert`.
template <class Call, class Convert>
boost::asio::awaitable<Outcome> ask(SlotHandle slot, std::string address, Call call, Convert convert) {
    auto peer = reach(slot, address);
    if (!peer) co_return raise(std::move(peer.error()));
    auto answer = co_await call(*peer->client, peer->mac);
    if (!answer) co_return raise(to_py_err(std::move(answer.error())));
    co_return convert(std::move(*answer));
}

/// One method of the class: its Python name, its text signature and doc,
/// and its C function (METH_VARARGS | METH_KEYWORDS), made by `def` (see
/// binding/method.hpp).
using MethodTable = std::span<const PyMethodDef>;

/// The method tables of the families, gathered by the class.
MethodTable lifecycle_methods();
MethodTable property_methods();
MethodTable device_addressed_methods();
MethodTable read_range_methods();
MethodTable discovery_methods();
MethodTable fan_out_methods();
MethodTable cov_methods();
MethodTable object_methods();
MethodTable alarm_methods();
MethodTable device_management_methods();
MethodTable file_methods();
MethodTable message_methods();
MethodTable audit_methods();

}  // namespace varno::py
