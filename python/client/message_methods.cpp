// Text messages, private transfers, virtual terminals and WriteGroup: one
// request to one peer named by its address.
#include "binding/method.hpp"
#include "client/client_state.hpp"
#include "types/enums.hpp"
#include "types/object_identifier.hpp"

#include "bacnet/client/services.hpp"
#include "bacnet/services/common.hpp"

#include <fmt/format.h>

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
    // One lambda serves both services and picks at run time, so the conditional needs a common
    // type for the two calls. No reply converter is passed, unlike in the tasks below that hand
    // data from an ack back to Python.
    return ask(std::move(slot), std::move(address),
               [confirmed, request = std::move(request)](auto& client, const auto& mac) {
                   return confirmed ? bacnet::confirmed_text_message(client, mac, request)
                                    : bacnet::unconfirmed_text_message(client, mac, request);
               });
}

// Returns a new reference, or null as soon as one step fails. It creates Python objects, so the
// thread that runs it must hold the GIL.
PyObject* private_transfer_ack_to_py(const bacnet::PrivateTransferAck& ack) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    // Each PyRef keeps its own reference. PyDict_SetItemString takes another one for the dict, so
    // these can be dropped on return.
    const PyRef vendor = PyRef::steal(PyLong_FromUnsignedLong(ack.vendor_id));
    const PyRef number = PyRef::steal(PyLong_FromUnsignedLong(ack.service_number));
    // A missing result block becomes None, so the key is in the dict either way and a null block
    // can only mean that the conversion failed.
    const PyRef block = ack.result_block ? PyRef::steal(octets_to_py(*ack.result_block)) : PyRef::borrow(Py_None);
    // The null tests stand before the insertions because PyDict_SetItemString must not be given a
    // null value. On failure the half-filled dict is freed by its PyRef.
    if (!vendor || !number || !block || PyDict_SetItemString(dict.get(), "vendor_id", vendor.get()) < 0 ||
        PyDict_SetItemString(dict.get(), "service_number", number.get()) < 0 ||
        PyDict_SetItemString(dict.get(), "result_block", block.get()) < 0) {
        return nullptr;
    }
    // release gives the reference to the caller; returning dict.get() would hand out an object
    // that the PyRef drops on the way out.
    return dict.release();
}

awaitable<Outcome> send_confirmed_private_transfer(SlotHandle slot, std::string address,
                                                   bacnet::PrivateTransferRequest request) {
    // The reply is converted in two stages: the converter only moves the ack into a callable
    // without parameters, and the dict is built when that callable runs. No Python object is
    // therefore made at the point where the ack arrives.
    return ask(
        std::move(slot), std::move(address),
        [request = std::move(request)](auto& client, const auto& mac) {
            return bacnet::confirmed_private_transfer(client, mac, request);
        },
        [](auto ack) -> Outcome { return [ack = std::move(ack)] { return private_transfer_ack_to_py(ack); }; });
}

awaitable<Outcome> send_unconfirmed_private_transfer(SlotHandle slot, std::string address,
                                                     bacnet::PrivateTransferRequest request) {
    // An unconfirmed service has no ack, so there is nothing to convert and no converter is given.
    return ask(std::move(slot), std::move(address), [request = std::move(request)](auto& client, const auto& mac) {
        return bacnet::unconfirmed_private_transfer(client, mac, request);
    });
}

awaitable<Outcome> send_vt_open(SlotHandle slot, std::string address, bacnet::VTOpenRequest request) {
    return ask(
        std::move(slot), std::move(address),
        [request = std::move(request)](auto& client, const auto& mac) { return bacnet::vt_open(client, mac, request); },
        [](auto ack) -> Outcome {
            // Only the session number is copied out of the ack. The Python int is made later, when
            // this callable runs.
            return [session = ack.remote_session_id] { return PyLong_FromUnsignedLong(session); };
        });
}

// Both fields of the ack are optional. A missing one becomes None, so a successful result has both
// keys and the caller tests values, not keys.
PyObject* vt_data_ack_to_py(const bacnet::VTDataAck& ack) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    // There are three outcomes: a missing flag gives None, otherwise the inner conditional reads
    // the bool itself. An ack that carries false thus gives False, not None.
    const PyRef accepted = ack.all_new_data_accepted ? PyRef::borrow(*ack.all_new_data_accepted ? Py_True : Py_False)
                                                     : PyRef::borrow(Py_None);
    const PyRef count = ack.accepted_octet_count ? PyRef::steal(PyLong_FromUnsignedLong(*ack.accepted_octet_count))
                                                 : PyRef::borrow(Py_None);
    // accepted needs no null test, as it is one of the singletons True, False or None. count can
    // be null, because creating the int can fail.
    if (!count || PyDict_SetItemString(dict.get(), "all_new_data_accepted", accepted.get()) < 0 ||
        PyDict_SetItemString(dict.get(), "accepted_octet_count", count.get()) < 0) {
        return nullptr;
    }
    return dict.release();
}

awaitable<Outcome> send_vt_data(SlotHandle slot, std::string address, bacnet::VTDataRequest request) {
    // The inner callable must own the ack: the converter's parameter is gone by the time the
    // callable runs, so a capture by reference would dangle.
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
    // Cleared first, so that a missing type and each error path leave out without a class.
    out.reset();
    // The type alone decides. A message_class_value of 5 without a type is not looked at and the
    // message goes out with no class.
    if (!type) return true;
    // An argument left out is the null pointer the field starts with, while None is a real object;
    // both count as absent.
    const bool absent = !value || value == Py_None;
    if (*type == "numeric") {
        if (absent) {
            PyErr_SetString(PyExc_ValueError, "message_class_value required for numeric class");
            return false;
        }
        // PyNumber_Index takes ints and objects with __index__ and raises TypeError for a float,
        // so 3.0 is refused instead of being cut to 3.
        const PyRef index = PyRef::steal(PyNumber_Index(value));
        if (!index) return false;
        const unsigned long number = PyLong_AsUnsignedLong(index.get());
        // The all-ones value is the error mark of PyLong_AsUnsignedLong but can also be a real
        // result: with a 32-bit unsigned long it is 4294967295. PyErr_Occurred tells the two
        // apart. A negative int leaves here with the OverflowError already set.
        if (number == static_cast<unsigned long>(-1) && PyErr_Occurred()) return false;
        // Needed where unsigned long has 64 bits: there 4294967296 converts without an error, and
        // the cast below would turn it into 0. Where it has 32 bits, the conversion above has
        // already raised.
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
        // data points into a buffer owned by the str, so the text is copied into a std::string
        // that can outlive the call. Passing the size keeps embedded NUL characters. A str with
        // lone surrogates has no UTF-8 form and gives null with the error set.
        const char* data = PyUnicode_AsUTF8AndSize(value, &size);
        if (!data) return false;
        out = bacnet::MessageClass{bacnet::MessageClass::Text{std::string(data, static_cast<std::size_t>(size))}};
        return true;
    }
    PyErr_SetString(PyExc_ValueError,
                    fmt::format("message_class_type must be 'numeric', 'text', or None, got '{}'", *type).c_str());
    return false;
}

struct TextMessageCall {
    std::string address;
    bacnet::ObjectIdentifier source_device;
    bacnet::MessagePriority message_priority{};
    std::string message;
    std::optional<std::string> message_class_type;
    // This pointer owns no reference, so it must be used up while the Python call is still
    // running. text_message does so by turning it into a MessageClass before it starts the task.
    PyObject* message_class_value = nullptr;  // read as message_class_type says
};

// Confirmed is a template parameter, not an argument, so that both variants keep the plain
// signature of a method body and can be passed to method as function pointers.
template <bool Confirmed>
PyObject* text_message(PyObject* self, TextMessageCall& a) {
    bacnet::TextMessageRequest request;
    request.source_device = a.source_device;
    request.message_priority = a.message_priority;
    request.message = std::move(a.message);
    // Done here and not in the coroutine, because it calls into Python and its errors should be
    // raised by the call itself. On failure nothing has been started.
    if (!build_message_class(a.message_class_type, a.message_class_value, request.message_class)) return nullptr;
    return start_on_loop(send_text_message(slot_of(self), std::move(a.address), std::move(request), Confirmed));
}

template <bool Confirmed>
constexpr auto text_message_method(const char* name, const char* doc) {
    using C = TextMessageCall;
    // The two message_class arguments are optional each on its own; build_message_class checks
    // whether they fit together.
    return method(name, &text_message<Confirmed>, doc, arg<&C::address>("address"),
                  arg<&C::source_device>("source_device"), arg<&C::message_priority>("message_priority"),
                  arg<&C::message>("message"), opt<&C::message_class_type>("message_class_type"),
                  opt<&C::message_class_value>("message_class_value"));
}

// The template argument selects the service. The name string is only what Python sees, so the two
// have to be kept in step by hand.
constexpr auto confirmed_text_message_method = text_message_method<true>(
    "confirmed_text_message",
    "Send a ConfirmedTextMessage request.\n\n"
    "`message_class_type` is `\"numeric\"` or `\"text\"` (or None for no class).\n"
    "`message_class_value` is the numeric value or text string.");
constexpr auto unconfirmed_text_message_method =
    text_message_method<false>("unconfirmed_text_message", "Send an UnconfirmedTextMessage request.");

struct PrivateTransferCall {
    std::string address;
    std::uint32_t vendor_id = 0;
    std::uint32_t service_number = 0;
    // Optional, to keep "no parameters" apart from an empty octet string.
    std::optional<std::vector<std::uint8_t>> service_parameters;
};

// Moves the parameters out of a, so it can be used once per call. When they are left out, the
// field of the request keeps its default.
bacnet::PrivateTransferRequest private_transfer_request(PrivateTransferCall& a) {
    bacnet::PrivateTransferRequest request;
    request.vendor_id = a.vendor_id;
    request.service_number = a.service_number;
    if (a.service_parameters) request.service_parameters = std::move(*a.service_parameters);
    return request;
}

PyObject* confirmed_private_transfer(PyObject* self, PrivateTransferCall& a) {
    // The order in which these arguments are evaluated is unspecified. That does no harm, because
    // private_transfer_request does not touch the address being moved beside it. Keep it so if the
    // builder ever needs more fields.
    return start_on_loop(
        send_confirmed_private_transfer(slot_of(self), std::move(a.address), private_transfer_request(a)));
}

PyObject* unconfirmed_private_transfer(PyObject* self, PrivateTransferCall& a) {
    return start_on_loop(
        send_unconfirmed_private_transfer(slot_of(self), std::move(a.address), private_transfer_request(a)));
}

// The shared parameter list for both private transfers. The body comes in as a pointer, as the two
// differ in the task they start and not just in a flag.
constexpr auto private_transfer_method(const char* name, PyObject* (*body)(PyObject*, PrivateTransferCall&),
                                       const char* doc) {
    using C = PrivateTransferCall;
    return method(name, body, doc, arg<&C::address>("address"), arg<&C::vendor_id>("vendor_id"),
                  arg<&C::service_number>("service_number"), opt<&C::service_parameters>("service_parameters"));
}

constexpr auto confirmed_private_transfer_method = private_transfer_method(
    "confirmed_private_transfer", &confirmed_private_transfer,
    "Send a ConfirmedPrivateTransfer request.\n\n"
    "Returns a dict with `vendor_id`, `service_number`, and optional `result_block` (bytes).");
constexpr auto unconfirmed_private_transfer_method = private_transfer_method(
    "unconfirmed_private_transfer", &unconfirmed_private_transfer, "Send an UnconfirmedPrivateTransfer request.");

struct VtOpenCall {
    std::string address;
    std::uint32_t vt_class = 0;
};

PyObject* vt_open(PyObject* self, VtOpenCall& a) {
    return start_on_loop(send_vt_open(slot_of(self), std::move(a.address), bacnet::VTOpenRequest{a.vt_class}));
}

constexpr auto vt_open_method =
    method("vt_open", &vt_open, "Open a virtual terminal session. Returns the remote session identifier.",
           arg<&VtOpenCall::address>("address"), arg<&VtOpenCall::vt_class>("vt_class"));

struct VtDataCall {
    std::string address;
    std::uint8_t session_id = 0;
    std::vector<std::uint8_t> data;
    bool data_flag = false;
};

PyObject* vt_data(PyObject* self, VtDataCall& a) {
    // The values are matched by position, so their order must follow VTDataRequest: session,
    // octets, flag.
    bacnet::VTDataRequest request{a.session_id, std::move(a.data), a.data_flag};
    return start_on_loop(send_vt_data(slot_of(self), std::move(a.address), std::move(request)));
}

constexpr auto vt_data_method =
    method("vt_data", &vt_data,
           "Send data over a virtual terminal session.\n\n"
           "Returns a dict with optional `all_new_data_accepted` and `accepted_octet_count`.",
           arg<&VtDataCall::address>("address"), arg<&VtDataCall::session_id>("session_id"),
           arg<&VtDataCall::data>("data"), arg<&VtDataCall::data_flag>("data_flag"));

struct VtCloseCall {
    std::string address;
    // One octet per session: closing sessions 1 and 2 means the two octets 1 and 2 in a single
    // request.
    std::vector<std::uint8_t> session_ids;
};

PyObject* vt_close(PyObject* self, VtCloseCall& a) {
    return start_on_loop(
        send_vt_close(slot_of(self), std::move(a.address), bacnet::VTCloseRequest{std::move(a.session_ids)}));
}

constexpr auto vt_close_method =
    method("vt_close", &vt_close, "Close one or more virtual terminal sessions.",
           arg<&VtCloseCall::address>("address"), arg<&VtCloseCall::session_ids>("session_ids"));

/// One (channel or None, overriding priority or None, value octets) tuple.
std::optional<bacnet::GroupChannelValue> group_channel_value(PyObject* entry, Py_ssize_t index) {
    // The index becomes part of the names used in errors: the priority of the third entry is
    // called change_list[2][1].
    const std::string name = fmt::format("change_list[{}]", index);
    // PyTuple_GET_SIZE does not check its argument, so the type test must come first. The size
    // test in turn makes the three unchecked item reads below valid. A list of three items is
    // refused.
    if (!PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) != 3) {
        raise_wrong_type(name.c_str(), "a tuple (channel, overriding_priority, value)", entry);
        return std::nullopt;
    }
    bacnet::GroupChannelValue out;
    // A borrowed reference: the tuple keeps the item alive, so no PyRef is needed.
    PyObject* channel = PyTuple_GET_ITEM(entry, 0);
    // None skips the conversion and leaves the channel of the entry at its default.
    if (channel != Py_None) {
        const std::string channel_name = name + "[0]";
        const auto id = object_identifier_from_py(channel, channel_name.c_str());
        if (!id) return std::nullopt;
        out.channel = *id;
    }
    const std::string priority_name = name + "[1]";
    // Unlike for the channel, there is no None branch here: None is left to to_optional_unsigned,
    // which writes straight into the entry.
    if (!to_optional_unsigned(PyTuple_GET_ITEM(entry, 1), priority_name.c_str(), out.overriding_priority)) {
        return std::nullopt;
    }
    const std::string value_name = name + "[2]";
    auto value = to_octets(PyTuple_GET_ITEM(entry, 2), value_name.c_str());
    if (!value) return std::nullopt;
    out.value = std::move(*value);
    return out;
}

// Converts entry by entry and gives up at the first bad one, without a partial list. An empty
// sequence yields an empty list, which is not an error. The argument name passed in is unused,
// because the messages spell out change_list themselves.
std::optional<std::vector<bacnet::GroupChannelValue>> change_list_from_py(PyObject* list, const char*) {
    // str, bytes and bytearray are sequences too and are ruled out by type. Otherwise b"ab" would
    // fail later with a confusing message about change_list[0], and an empty one would pass as an
    // empty change list.
    if (PyUnicode_Check(list) || PyBytes_Check(list) || PyByteArray_Check(list) || !PySequence_Check(list)) {
        raise_wrong_type("change_list", "a sequence of (channel, overriding_priority, value) tuples", list);
        return std::nullopt;
    }
    // This can still fail after the checks above, for example when iterating over a user-defined
    // sequence raises.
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

struct WriteGroupCall {
    std::string address;
    std::uint32_t group_number = 0;
    std::uint8_t write_priority = 0;
    std::vector<bacnet::GroupChannelValue> change_list;
    // Left out is not the same as False: write_group sets the field of the request only when a
    // value was given.
    std::optional<bool> inhibit_delay;
};

PyObject* write_group(PyObject* self, WriteGroupCall& a) {
    // Tested before anything is moved out of a or started, so the ValueError comes from the call
    // itself and not from awaiting its result.
    if (!bacnet::is_write_priority(a.write_priority)) {
        // fmt prints a std::uint8_t as a number, not as a character, so the message shows the
        // priority as the caller wrote it.
        PyErr_SetString(PyExc_ValueError, fmt::format("write_priority must be 1-16, got {}", a.write_priority).c_str());
        return nullptr;
    }
    bacnet::WriteGroupRequest request;
    request.group_number = a.group_number;
    request.write_priority = a.write_priority;
    request.change_list = std::move(a.change_list);
    if (a.inhibit_delay) request.inhibit_delay = *a.inhibit_delay;
    return start_on_loop(send_write_group(slot_of(self), std::move(a.address), std::move(request)));
}

// change_list names its own converter, which runs while the arguments are parsed. A malformed
// entry is therefore reported before a bad write_priority, which is tested in the body.
constexpr auto write_group_method = method(
    "write_group", &write_group,
    "Send a WriteGroup request (unconfirmed).\n\n"
    "`change_list` is a list of `(channel_oid_or_none, override_priority_or_none, value_bytes)` tuples.",
    arg<&WriteGroupCall::address>("address"), arg<&WriteGroupCall::group_number>("group_number"),
    arg<&WriteGroupCall::write_priority>("write_priority"),
    arg<&WriteGroupCall::change_list, change_list_from_py>("change_list"),
    opt<&WriteGroupCall::inhibit_delay>("inhibit_delay"));

// Defining a method object above does not expose it; it also needs its entry in this table.
const PyMethodDef message_methods_table[] = {
    def<confirmed_text_message_method>(),
    def<unconfirmed_text_message_method>(),
    def<confirmed_private_transfer_method>(),
    def<unconfirmed_private_transfer_method>(),
    def<vt_open_method>(),
    def<vt_close_method>(),
    def<vt_data_method>(),
    def<write_group_method>(),
};

}  // namespace

MethodTable message_methods() { return message_methods_table; }

}  // namespace varno::py
