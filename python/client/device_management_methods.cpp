// reinitialize_device, device_communication_control, time_synchronization
// and utc_time_synchronization: the management of one device named by its
// address.
#include "binding/args.hpp"
#include "client/client_state.hpp"
#include "types/enums.hpp"

#include "bacnet/client/services.hpp"

#include <fmt/format.h>

#include <array>
#include <string>
#include <utility>

namespace varno::py {
namespace {

using boost::asio::awaitable;

awaitable<Outcome> send_reinitialize(SlotHandle slot, std::string address, bacnet::ReinitializedState state,
                                     std::optional<std::string> password) {
    return ask(std::move(slot), std::move(address),
               [state, password = std::move(password)](auto& client, const auto& mac) mutable {
                   return bacnet::reinitialize_device(client, mac, state, std::move(password));
               });
}

awaitable<Outcome> send_communication_control(SlotHandle slot, std::string address, bacnet::EnableDisable enable,
                                              std::optional<std::uint16_t> duration,
                                              std::optional<std::string> password) {
    return ask(std::move(slot), std::move(address),
               [enable, duration, password = std::move(password)](auto& client, const auto& mac) mutable {
                   return bacnet::device_communication_control(client, mac, enable, duration, std::move(password));
               });
}

awaitable<Outcome> send_time(SlotHandle slot, std::string address, bool utc, bacnet::Date date, bacnet::Time time) {
    return ask(std::move(slot), std::move(address), [utc, date, time](auto& client, const auto& mac) {
        return utc ? bacnet::utc_time_synchronization(client, mac, date, time)
                   : bacnet::time_synchronization(client, mac, date, time);
    });
}

// None (or left out) is no password; else a str, sent as it is.
bool optional_password(PyObject* object, std::optional<std::string>& out) {
    out.reset();
    if (!object || object == Py_None) return true;
    out = to_utf8(object, "password");
    return out.has_value();
}

PyObject* reinitialize_device(PyObject* self, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        static constexpr std::array<const char*, 3> names{"address", "reinitialized_state", "password"};
        const auto a = bind_args("reinitialize_device", names, args, kwargs, 2);
        if (!a) return nullptr;
        auto address = to_utf8((*a)[0], "address");
        if (!address) return nullptr;
        const auto state = enum_from_py<bacnet::ReinitializedState>((*a)[1], "reinitialized_state");
        if (!state) return nullptr;
        std::optional<std::string> password;
        if (!optional_password((*a)[2], password)) return nullptr;
        return start_operation(send_reinitialize(slot_of(self), std::move(*address), *state, std::move(password)));
    });
}

PyObject* device_communication_control(PyObject* self, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        static constexpr std::array<const char*, 4> names{"address", "enable_disable", "time_duration", "password"};
        const auto a = bind_args("device_communication_control", names, args, kwargs, 2);
        if (!a) return nullptr;
        auto address = to_utf8((*a)[0], "address");
        if (!address) return nullptr;
        const auto enable = enum_from_py<bacnet::EnableDisable>((*a)[1], "enable_disable");
        if (!enable) return nullptr;
        std::optional<std::uint16_t> duration;
        if (!to_optional_unsigned((*a)[2], "time_duration", duration)) return nullptr;
        std::optional<std::string> password;
        if (!optional_password((*a)[3], password)) return nullptr;
        return start_operation(
            send_communication_control(slot_of(self), std::move(*address), *enable, duration, std::move(password)));
    });
}

// Exactly a tuple of four ints, the first 0 to `first_max`, the others 0 to
// 255.
std::optional<std::array<std::uint16_t, 4>> four_of(PyObject* object, const char* name, std::uint16_t first_max,
                                                    const char* shape) {
    if (!PyTuple_Check(object) || PyTuple_GET_SIZE(object) != 4) {
        raise_wrong_type(name, shape, object);
        return std::nullopt;
    }
    std::array<std::uint16_t, 4> fields{};
    for (Py_ssize_t i = 0; i < 4; ++i) {
        const std::string item = fmt::format("{}[{}]", name, i);
        const auto value = to_unsigned(PyTuple_GET_ITEM(object, i), item.c_str(), i == 0 ? first_max : 0xFF);
        if (!value) return std::nullopt;
        fields[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(*value);
    }
    return fields;
}

PyObject* synchronize(PyObject* self, PyObject* args, PyObject* kwargs, const char* function, bool utc) {
    static constexpr std::array<const char*, 3> names{"address", "date", "time"};
    const auto a = bind_args(function, names, args, kwargs);
    if (!a) return nullptr;
    auto address = to_utf8((*a)[0], "address");
    if (!address) return nullptr;
    const auto date = four_of((*a)[1], "date", 0xFFFF, "a tuple (year, month, day, day_of_week)");
    if (!date) return nullptr;
    const auto time = four_of((*a)[2], "time", 0xFF, "a tuple (hour, minute, second, hundredths)");
    if (!time) return nullptr;
    // The year octet holds the year minus 1900; 2155 gives 255, the
    // unspecified year. No other year fits it.
    const std::uint16_t year = (*date)[0];
    if (year < 1900 || year > 2155) {
        PyErr_Format(PyExc_ValueError, "year must be 1900..=2155, got %u", unsigned{year});
        return nullptr;
    }
    const auto octet = [](std::uint16_t value) { return static_cast<std::uint8_t>(value); };
    const bacnet::Date core_date{octet(year - 1900), octet((*date)[1]), octet((*date)[2]), octet((*date)[3])};
    const bacnet::Time core_time{octet((*time)[0]), octet((*time)[1]), octet((*time)[2]), octet((*time)[3])};
    return start_operation(send_time(slot_of(self), std::move(*address), utc, core_date, core_time));
}

PyObject* time_synchronization(PyObject* self, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr,
                               [&] { return synchronize(self, args, kwargs, "time_synchronization", false); });
}

PyObject* utc_time_synchronization(PyObject* self, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr,
                               [&] { return synchronize(self, args, kwargs, "utc_time_synchronization", true); });
}

constexpr int call = method_call;

const PyMethodDef table[] = {
    {"reinitialize_device", method<&reinitialize_device>(), call,
     "reinitialize_device($self, address, reinitialized_state, password=None)\n--\n\n"
     "Send a ReinitializeDevice request."},
    {"device_communication_control", method<&device_communication_control>(), call,
     "device_communication_control($self, address, enable_disable, time_duration=None, password=None)\n--\n\n"
     "Send a DeviceCommunicationControl request."},
    {"time_synchronization", method<&time_synchronization>(), call,
     "time_synchronization($self, address, date, time)\n--\n\n"
     "Send a TimeSynchronization request (unconfirmed) to a remote device.\n\n"
     "`date` is `(year, month, day, day_of_week)` where year is the full year\n"
     "(e.g. 2026), month 1-12, day 1-31, day_of_week 1=Monday..7=Sunday\n"
     "(or 255 for unspecified).\n"
     "`time` is `(hour, minute, second, hundredths)`."},
    {"utc_time_synchronization", method<&utc_time_synchronization>(), call,
     "utc_time_synchronization($self, address, date, time)\n--\n\n"
     "Send a UTCTimeSynchronization request (unconfirmed) to a remote device.\n\n"
     "Same argument format as `time_synchronization`."},
};

}  // namespace

MethodTable device_management_methods() { return table; }

}  // namespace varno::py
