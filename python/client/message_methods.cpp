// Text messages, private transfers, virtual terminals and WriteGroup: one
// request to one peer named by its address.
#include "binding/args.hpp"
#include "client/client_state.hpp"
#include "types/enums.hpp"
#include "types/object_identifier.hpp"

#include "bacnet/client/services.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace varno::py {
namespace {

using boost::asio::awaitable;

// ---------------------------------------------------------------------------
// The tasks.

awaitable<Outcome> send_text_message(SlotHandle slot, std::string address, bacnet::TextMessageRequest request,
                                     bool confirmed) {
    return ask(std::move(slot), std::move(address),
               [confirmed, request = std::move(request)](auto& client, const auto& mac) {
                   return confirmed ? bacnet::confirmed_text_message(client, mac, request)
                                    : bacnet::unconfirmed_text_message(client, mac, request);
               });
}

PyObject* private_transfer_ack_to_py(const bacnet::PrivateTransferAck& ack) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    const PyRef vendor = PyRef::steal(PyLong_FromUnsignedLong(ack.vendor_id));
    const PyRef number = PyRef::steal(PyLong_FromUnsignedLong(ack.service_number));
    const PyRef block = ack.result_block ? PyRef::steal(octets_to_py(*ack.result_block)) : PyRef::borrow(Py_None);
    if (!vendor || !number || !block || PyDict_SetItemString(dict.get(), "vendor_id", vendor.get()) < 0 ||
        PyDict_SetItemString(dict.get(), "service_number", number.get()) < 0 ||
        PyDict_SetItemString(dict.get(), "result_block", block.get()) < 0) {
        return nullptr;
    }
    return dict.release();
}

awaitable<Outcome> send_confirmed_private_transfer(SlotHandle slot, std::string address,
                                                   bacnet::PrivateTransferRequest request) {
    return ask(
        std::move(slot), std::move(address),
        [request = std::move(request)](auto& client, const auto& mac) {
            return bacnet::confirmed_private_transfer(client, mac, request);
        },
        [](auto ack) -> Outcome { return [ack = std::move(ack)] { return private_transfer_ack_to_py(ack); }; });
}

awaitable<Outcome> send_unconfirmed_private_transfer(SlotHandle slot, std::string address,
                                                     bacnet::PrivateTransferRequest request) {
    return ask(std::move(slot), std::move(address), [request = std::move(request)](auto& client, const auto& mac) {
        return bacnet::unconfirmed_private_transfer(client, mac, request);
    });
}

awaitable<Outcome> send_vt_open(SlotHandle slot, std::string address, bacnet::VTOpenRequest request) {
    return ask(
        std::move(slot), std::move(address),
        [request = std::move(request)](auto& client, const auto& mac) { return bacnet::vt_open(client, mac, request); },
        [](auto ack) -> Outcome {
            return [session = ack.remote_session_id] { return PyLong_FromUnsignedLong(session); };
        });
}

PyObject* vt_data_ack_to_py(const bacnet::VTDataAck& ack) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    const PyRef accepted = ack.all_new_data_accepted ? PyRef::borrow(*ack.all_new_data_accepted ? Py_True : Py_False)
                                                     : PyRef::borrow(Py_None);
    const PyRef count = ack.accepted_octet_count ? PyRef::steal(PyLong_FromUnsignedLong(*ack.accepted_octet_count))
                                                 : PyRef::borrow(Py_None);
    if (!count || PyDict_SetItemString(dict.get(), "all_new_data_accepted", accepted.get()) < 0 ||
        PyDict_SetItemString(dict.get(), "accepted_octet_count", count.get()) < 0) {
        return nullptr;
    }
    return dict.release();
}

awaitable<Outcome> send_vt_data(SlotHandle slot, std::string address, bacnet::VTDataRequest request) {
    return ask(
        std::move(slot), std::move(address),
        [request = std::move(request)](auto& client, const auto& mac) { return bacnet::vt_data(client, mac, request); },
        [](auto ack) -> Outcome { return [ack = std::move(ack)] { return vt_data_ack_to_py(ack); }; });
}

awaitable<Outcome> send_vt_close(SlotHandle slot, std::string address, bacnet::VTCloseRequest request) {
    return ask(std::move(slot), std::move(address), [request = std::move(request)](auto& client, const auto& mac) {
        return bacnet::vt_close(client, mac, request);
    });
}

awaitable<Outcome> send_write_group(SlotHandle slot, std::string address, bacnet::WriteGroupRequest request) {
    return ask(std::move(slot), std::move(address), [request = std::move(request)](auto& client, const auto& mac) {
        return bacnet::write_group(client, mac, request);
    });
}

// ---------------------------------------------------------------------------
// The calls.

/// The class of a text message into `out`: none, a number or a text; false
/// with the Python error set. The value's conversions raise their own errors,
/// not tied to an argument.
bool build_message_class(const std::optional<std::string>& type, PyObject* value,
                         std::optional<bacnet::MessageClass>& out) {
    out.reset();
    if (!type) return true;
    const bool absent = !value || value == Py_None;
    if (*type == "numeric") {
        if (absent) {
            PyErr_SetString(PyExc_ValueError, "message_class_value required for numeric class");
            return false;
        }
        const PyRef index = PyRef::steal(PyNumber_Index(value));
        if (!index) return false;
        const unsigned long number = PyLong_AsUnsignedLong(index.get());
        if (number == static_cast<unsigned long>(-1) && PyErr_Occurred()) return false;
        if (number > std::numeric_limits<std::uint32_t>::max()) {
            PyErr_SetString(PyExc_OverflowError, "int too big to convert to an unsigned 32-bit integer");
            return false;
        }
        out = bacnet::MessageClass{bacnet::MessageClass::Numeric{static_cast<std::uint32_t>(number)}};
        return true;
    }
    if (*type == "text") {
        if (absent) {
            PyErr_SetString(PyExc_ValueError, "message_class_value required for text class");
            return false;
        }
        if (!PyUnicode_Check(value)) {
            PyErr_Format(PyExc_TypeError, "expected str, not '%s'", Py_TYPE(value)->tp_name);
            return false;
        }
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(value, &size);
        if (!data) return false;
        out = bacnet::MessageClass{bacnet::MessageClass::Text{std::string(data, static_cast<std::size_t>(size))}};
        return true;
    }
    PyErr_SetString(PyExc_ValueError,
                    fmt::format("message_class_type must be 'numeric', 'text', or None, got '{}'", *type).c_str());
    return false;
}

bool optional_text(PyObject* object, const char* name, std::optional<std::string>& out) {
    out.reset();
    if (!object || object == Py_None) return true;
    auto text = to_utf8(object, name);
    if (!text) return false;
    out = std::move(*text);
    return true;
}

PyObject* text_message(PyObject* self, PyObject* args, PyObject* kwargs, const char* function, bool confirmed) {
    static constexpr std::array<const char*, 6> names{"address", "source_device",      "message_priority",
                                                      "message", "message_class_type", "message_class_value"};
    const auto a = bind_args(function, names, args, kwargs, 4);
    if (!a) return nullptr;
    auto address = to_utf8((*a)[0], "address");
    if (!address) return nullptr;
    bacnet::TextMessageRequest request;
    const auto source = object_identifier_from_py((*a)[1], "source_device");
    if (!source) return nullptr;
    request.source_device = *source;
    const auto priority = enum_from_py<bacnet::MessagePriority>((*a)[2], "message_priority");
    if (!priority) return nullptr;
    request.message_priority = *priority;
    auto message = to_utf8((*a)[3], "message");
    if (!message) return nullptr;
    request.message = std::move(*message);
    std::optional<std::string> class_type;
    if (!optional_text((*a)[4], "message_class_type", class_type)) return nullptr;
    if (!build_message_class(class_type, (*a)[5], request.message_class)) return nullptr;
    return start_operation(send_text_message(slot_of(self), std::move(*address), std::move(request), confirmed));
}

PyObject* confirmed_text_message(PyObject* self, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&] { return text_message(self, args, kwargs, "confirmed_text_message", true); });
}

PyObject* unconfirmed_text_message(PyObject* self, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr,
                               [&] { return text_message(self, args, kwargs, "unconfirmed_text_message", false); });
}

struct PrivateTransferCall {
    std::string address;
    bacnet::PrivateTransferRequest request;
};

std::optional<PrivateTransferCall> private_transfer_call(const char* function, PyObject* args, PyObject* kwargs) {
    static constexpr std::array<const char*, 4> names{"address", "vendor_id", "service_number", "service_parameters"};
    const auto a = bind_args(function, names, args, kwargs, 3);
    if (!a) return std::nullopt;
    PrivateTransferCall call;
    auto address = to_utf8((*a)[0], "address");
    if (!address) return std::nullopt;
    call.address = std::move(*address);
    const auto vendor = to_unsigned<std::uint32_t>((*a)[1], "vendor_id");
    if (!vendor) return std::nullopt;
    call.request.vendor_id = *vendor;
    const auto number = to_unsigned<std::uint32_t>((*a)[2], "service_number");
    if (!number) return std::nullopt;
    call.request.service_number = *number;
    if ((*a)[3] && (*a)[3] != Py_None) {
        auto parameters = to_octets((*a)[3], "service_parameters");
        if (!parameters) return std::nullopt;
        call.request.service_parameters = std::move(*parameters);
    }
    return call;
}

PyObject* confirmed_private_transfer(PyObject* self, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        auto call = private_transfer_call("confirmed_private_transfer", args, kwargs);
        if (!call) return nullptr;
        return start_operation(
            send_confirmed_private_transfer(slot_of(self), std::move(call->address), std::move(call->request)));
    });
}

PyObject* unconfirmed_private_transfer(PyObject* self, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        auto call = private_transfer_call("unconfirmed_private_transfer", args, kwargs);
        if (!call) return nullptr;
        return start_operation(
            send_unconfirmed_private_transfer(slot_of(self), std::move(call->address), std::move(call->request)));
    });
}

PyObject* vt_open(PyObject* self, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        static constexpr std::array<const char*, 2> names{"address", "vt_class"};
        const auto a = bind_args("vt_open", names, args, kwargs);
        if (!a) return nullptr;
        auto address = to_utf8((*a)[0], "address");
        if (!address) return nullptr;
        const auto vt_class = to_unsigned<std::uint32_t>((*a)[1], "vt_class");
        if (!vt_class) return nullptr;
        return start_operation(send_vt_open(slot_of(self), std::move(*address), bacnet::VTOpenRequest{*vt_class}));
    });
}

PyObject* vt_data(PyObject* self, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        static constexpr std::array<const char*, 4> names{"address", "session_id", "data", "data_flag"};
        const auto a = bind_args("vt_data", names, args, kwargs);
        if (!a) return nullptr;
        auto address = to_utf8((*a)[0], "address");
        if (!address) return nullptr;
        const auto session = to_unsigned<std::uint8_t>((*a)[1], "session_id");
        if (!session) return nullptr;
        auto data = to_octets((*a)[2], "data");
        if (!data) return nullptr;
        const auto flag = to_bool((*a)[3], "data_flag");
        if (!flag) return nullptr;
        bacnet::VTDataRequest request{*session, std::move(*data), *flag};
        return start_operation(send_vt_data(slot_of(self), std::move(*address), std::move(request)));
    });
}

PyObject* vt_close(PyObject* self, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        static constexpr std::array<const char*, 2> names{"address", "session_ids"};
        const auto a = bind_args("vt_close", names, args, kwargs);
        if (!a) return nullptr;
        auto address = to_utf8((*a)[0], "address");
        if (!address) return nullptr;
        auto sessions = to_octets((*a)[1], "session_ids");
        if (!sessions) return nullptr;
        return start_operation(
            send_vt_close(slot_of(self), std::move(*address), bacnet::VTCloseRequest{std::move(*sessions)}));
    });
}

/// One (channel or None, overriding priority or None, value octets) tuple.
std::optional<bacnet::GroupChannelValue> group_channel_value(PyObject* entry, Py_ssize_t index) {
    const std::string name = fmt::format("change_list[{}]", index);
    if (!PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) != 3) {
        raise_wrong_type(name.c_str(), "a tuple (channel, overriding_priority, value)", entry);
        return std::nullopt;
    }
    bacnet::GroupChannelValue out;
    PyObject* channel = PyTuple_GET_ITEM(entry, 0);
    if (channel != Py_None) {
        const std::string channel_name = name + "[0]";
        const auto id = object_identifier_from_py(channel, channel_name.c_str());
        if (!id) return std::nullopt;
        out.channel = *id;
    }
    const std::string priority_name = name + "[1]";
    if (!to_optional_unsigned(PyTuple_GET_ITEM(entry, 1), priority_name.c_str(), out.overriding_priority)) {
        return std::nullopt;
    }
    const std::string value_name = name + "[2]";
    auto value = to_octets(PyTuple_GET_ITEM(entry, 2), value_name.c_str());
    if (!value) return std::nullopt;
    out.value = std::move(*value);
    return out;
}

std::optional<std::vector<bacnet::GroupChannelValue>> change_list_from_py(PyObject* list) {
    if (PyUnicode_Check(list) || PyBytes_Check(list) || PyByteArray_Check(list) || !PySequence_Check(list)) {
        raise_wrong_type("change_list", "a sequence of (channel, overriding_priority, value) tuples", list);
        return std::nullopt;
    }
    const PyRef items = PyRef::steal(PySequence_Fast(list, "argument 'change_list': expected a sequence"));
    if (!items) return std::nullopt;
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
    std::vector<bacnet::GroupChannelValue> out;
    out.reserve(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        auto entry = group_channel_value(PySequence_Fast_GET_ITEM(items.get(), i), i);
        if (!entry) return std::nullopt;
        out.push_back(std::move(*entry));
    }
    return out;
}

PyObject* write_group(PyObject* self, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        static constexpr std::array<const char*, 5> names{"address", "group_number", "write_priority", "change_list",
                                                          "inhibit_delay"};
        const auto a = bind_args("write_group", names, args, kwargs, 4);
        if (!a) return nullptr;
        auto address = to_utf8((*a)[0], "address");
        if (!address) return nullptr;
        bacnet::WriteGroupRequest request;
        const auto group = to_unsigned<std::uint32_t>((*a)[1], "group_number");
        if (!group) return nullptr;
        request.group_number = *group;
        const auto priority = to_unsigned<std::uint8_t>((*a)[2], "write_priority");
        if (!priority) return nullptr;
        request.write_priority = *priority;
        auto changes = change_list_from_py((*a)[3]);
        if (!changes) return nullptr;
        request.change_list = std::move(*changes);
        if ((*a)[4] && (*a)[4] != Py_None) {
            const auto inhibit = to_bool((*a)[4], "inhibit_delay");
            if (!inhibit) return nullptr;
            request.inhibit_delay = *inhibit;
        }
        if (request.write_priority < 1 || request.write_priority > 16) {
            PyErr_SetString(PyExc_ValueError,
                            fmt::format("write_priority must be 1-16, got {}", request.write_priority).c_str());
            return nullptr;
        }
        return start_operation(send_write_group(slot_of(self), std::move(*address), std::move(request)));
    });
}

constexpr int call = method_call;

const PyMethodDef table[] = {
    {"confirmed_text_message", method<&confirmed_text_message>(), call,
     "confirmed_text_message($self, address, source_device, message_priority, message, message_class_type=None, "
     "message_class_value=None)\n--\n\n"
     "Send a ConfirmedTextMessage request.\n\n"
     "`message_class_type` is `\"numeric\"` or `\"text\"` (or None for no class).\n"
     "`message_class_value` is the numeric value or text string."},
    {"unconfirmed_text_message", method<&unconfirmed_text_message>(), call,
     "unconfirmed_text_message($self, address, source_device, message_priority, message, message_class_type=None, "
     "message_class_value=None)\n--\n\n"
     "Send an UnconfirmedTextMessage request."},
    {"confirmed_private_transfer", method<&confirmed_private_transfer>(), call,
     "confirmed_private_transfer($self, address, vendor_id, service_number, service_parameters=None)\n--\n\n"
     "Send a ConfirmedPrivateTransfer request.\n\n"
     "Returns a dict with `vendor_id`, `service_number`, and optional `result_block` (bytes)."},
    {"unconfirmed_private_transfer", method<&unconfirmed_private_transfer>(), call,
     "unconfirmed_private_transfer($self, address, vendor_id, service_number, service_parameters=None)\n--\n\n"
     "Send an UnconfirmedPrivateTransfer request."},
    {"vt_open", method<&vt_open>(), call,
     "vt_open($self, address, vt_class)\n--\n\n"
     "Open a virtual terminal session. Returns the remote session identifier."},
    {"vt_close", method<&vt_close>(), call,
     "vt_close($self, address, session_ids)\n--\n\n"
     "Close one or more virtual terminal sessions."},
    {"vt_data", method<&vt_data>(), call,
     "vt_data($self, address, session_id, data, data_flag)\n--\n\n"
     "Send data over a virtual terminal session.\n\n"
     "Returns a dict with optional `all_new_data_accepted` and `accepted_octet_count`."},
    {"write_group", method<&write_group>(), call,
     "write_group($self, address, group_number, write_priority, change_list, inhibit_delay=None)\n--\n\n"
     "Send a WriteGroup request (unconfirmed).\n\n"
     "`change_list` is a list of `(channel_oid_or_none, override_priority_or_none, value_bytes)` tuples."},
};

}  // namespace

MethodTable message_methods() { return table; }

}  // namespace varno::py
