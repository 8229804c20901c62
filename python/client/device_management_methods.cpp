// reinitialize_device, device_communication_control, time_synchronization
// and utc_time_synchronization: the management of one device named by its
// address.
#include "binding/method.hpp"
#include "client/client_state.hpp"
#include "types/enums.hpp"

#include "bacnet/client/services.hpp"
#include "bacnet/types/date_time.hpp"

#include <fmt/format.h>

#include <array>
#include <string>
#include <utility>

namespace varno::py {
namespace {

using boost::asio::awaitable;

// Sends management requests to one device given by its address: reinitialize, communication
// control and the two time synchronizations. Each method body moves its bound arguments into a
// send function, which wraps the core service call in a lambda and gives it to `ask` with the slot
// and the address. `ask` calls the lambda with the client and the device's mac, so nothing here
// deals with either lookup. The time methods first check and narrow their date and time tuples,
// and a bad one raises before a request is started.
awaitable<Outcome> send_reinitialize(SlotHandle slot, std::string address, bacnet::ReinitializedState state,
                                     std::optional<std::string> password) {
    // This function is no coroutine: it returns the awaitable of `ask`, and its own parameters end
    // with the call. The lambda therefore owns everything it needs.
    return ask(std::move(slot), std::move(address),
               [state, password = std::move(password)](auto& client, const auto& mac) mutable {
                   // Moving the password out needs the `mutable` above, since a const capture
                   // would be copied instead. It also makes the lambda good for one call only: a
                   // second would send a moved-from password.
                   return bacnet::reinitialize_device(client, mac, state, std::move(password));
               });
}

awaitable<Outcome> send_communication_control(SlotHandle slot, std::string address, bacnet::EnableDisable enable,
                                              std::optional<std::uint16_t> duration,
                                              std::optional<std::string> password) {
    // The same single-use pattern as in send_reinitialize; `enable` and `duration` are plain
    // copies, and only the password is moved on.
    return ask(std::move(slot), std::move(address),
               [enable, duration, password = std::move(password)](auto& client, const auto& mac) mutable {
                   return bacnet::device_communication_control(client, mac, enable, duration, std::move(password));
               });
}

awaitable<Outcome> send_time(SlotHandle slot, std::string address, bool utc, bacnet::Date date, bacnet::Time time) {
    return ask(std::move(slot), std::move(address), [utc, date, time](auto& client, const auto& mac) {
        // `utc` picks the service and nothing else. The date and time go out as the caller gave
        // them, with no conversion between local time and UTC.
        return utc ? bacnet::utc_time_synchronization(client, mac, date, time)
                   : bacnet::time_synchronization(client, mac, date, time);
    });
}

struct ReinitializeCall {
    std::string address;
    bacnet::ReinitializedState reinitialized_state{};
    std::optional<std::string> password;  // sent as it is
};

PyObject* reinitialize_device(PyObject* self, ReinitializeCall& a) {
    return start_on_loop(
        send_reinitialize(slot_of(self), std::move(a.address), a.reinitialized_state, std::move(a.password)));
}

constexpr auto reinitialize_device_method =
    method("reinitialize_device", &reinitialize_device, "Send a ReinitializeDevice request.",
           arg<&ReinitializeCall::address>("address"),
           arg<&ReinitializeCall::reinitialized_state>("reinitialized_state"),
           opt<&ReinitializeCall::password>("password"));

struct CommunicationControlCall {
    std::string address;
    bacnet::EnableDisable enable_disable{};
    // Empty when the caller gives no duration. The 16-bit type caps it at 65535, in minutes by the
    // BACnet standard.
    std::optional<std::uint16_t> time_duration;
    std::optional<std::string> password;
};

PyObject* device_communication_control(PyObject* self, CommunicationControlCall& a) {
    return start_on_loop(send_communication_control(slot_of(self), std::move(a.address), a.enable_disable,
                                                      a.time_duration, std::move(a.password)));
}

// Built by a lambda called on the spot, which gives the short alias C a scope while the result
// stays constexpr.
constexpr auto device_communication_control_method = [] {
    using C = CommunicationControlCall;
    return method("device_communication_control", &device_communication_control,
                  "Send a DeviceCommunicationControl request.", arg<&C::address>("address"),
                  arg<&C::enable_disable>("enable_disable"), opt<&C::time_duration>("time_duration"),
                  opt<&C::password>("password"));
}();

// Exactly a tuple of four ints, the first 0 to `first_max`, the others 0 to
// 255.
std::optional<std::array<std::uint16_t, 4>> four_of(PyObject* object, const char* name, std::uint16_t first_max,
                                                    const char* shape) {
    // A list of four is refused as well, because the macros that follow read tuple storage
    // directly. The length has to be checked here since PyTuple_GET_ITEM checks no bounds.
    if (!PyTuple_Check(object) || PyTuple_GET_SIZE(object) != 4) {
        raise_wrong_type(name, shape, object);
        return std::nullopt;
    }
    std::array<std::uint16_t, 4> fields{};
    for (Py_ssize_t i = 0; i < 4; ++i) {
        // Names the failing item in the error, such as `date[1]` for the month.
        const std::string item = fmt::format("{}[{}]", name, i);
        // Only the first item has its own limit: a date passes 0xFFFF to leave room for a full
        // year, a time passes 0xFF for the hour.
        const auto value = to_unsigned(PyTuple_GET_ITEM(object, i), item.c_str(), i == 0 ? first_max : 0xFF);
        if (!value) return std::nullopt;
        // The limits above keep the value within 16 bits, so the cast loses nothing.
        fields[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(*value);
    }
    return fields;
}

std::optional<std::array<std::uint16_t, 4>> date_of(PyObject* object, const char* name) {
    return four_of(object, name, 0xFFFF, "a tuple (year, month, day, day_of_week)");
}

std::optional<std::array<std::uint16_t, 4>> time_of(PyObject* object, const char* name) {
    return four_of(object, name, 0xFF, "a tuple (hour, minute, second, hundredths)");
}

struct SynchronizeCall {
    std::string address;
    // Holds the full year at index 0, then month, day and day of week. The items are 16 bits wide
    // for the sake of the year alone.
    std::array<std::uint16_t, 4> date{};
    std::array<std::uint16_t, 4> time{};
};

// The flavour is a template parameter because `method` takes a plain function pointer, which has
// no room for a captured flag. Each instantiation is a separate function with the same checks.
template <bool Utc>
PyObject* synchronize(PyObject* self, SynchronizeCall& a) {
    // The protocol stores the year as an offset from 1900 in one octet, so 2026 becomes 126 and
    // 2155 becomes 255, the last that fits. A year such as 1899 passes four_of and is stopped
    // here.
    const auto year = bacnet::Date::year_octet(a.date[0]);
    if (!year) {
        // The braces widen the 16-bit year to the unsigned int that %u reads.
        PyErr_Format(PyExc_ValueError, "year must be 1900..=2155, got %u", unsigned{a.date[0]});
        return nullptr;
    }
    // Narrows without loss, as four_of has already held these items to 255. That is also their
    // only check here, so 255 for an unspecified field passes through.
    const auto octet = [](std::uint16_t value) { return static_cast<std::uint8_t>(value); };
    const bacnet::Date core_date{*year, octet(a.date[1]), octet(a.date[2]), octet(a.date[3])};
    const bacnet::Time core_time{octet(a.time[0]), octet(a.time[1]), octet(a.time[2]), octet(a.time[3])};
    return start_on_loop(send_time(slot_of(self), std::move(a.address), Utc, core_date, core_time));
}

// Declares both methods with one argument list, so that their signatures cannot drift apart.
template <bool Utc>
constexpr auto synchronize_method(const char* name, const char* doc) {
    return method(name, &synchronize<Utc>, doc, arg<&SynchronizeCall::address>("address"),
                  arg<&SynchronizeCall::date, date_of>("date"), arg<&SynchronizeCall::time, time_of>("time"));
}

constexpr auto time_synchronization_method = synchronize_method<false>(
    "time_synchronization",
    "Send a TimeSynchronization request (unconfirmed) to a remote device.\n\n"
    "`date` is `(year, month, day, day_of_week)` where year is the full year\n"
    "(e.g. 2026), month 1-12, day 1-31, day_of_week 1=Monday..7=Sunday\n"
    "(or 255 for unspecified).\n"
    "`time` is `(hour, minute, second, hundredths)`.");

constexpr auto utc_time_synchronization_method = synchronize_method<true>(
    "utc_time_synchronization",
    "Send a UTCTimeSynchronization request (unconfirmed) to a remote device.\n\n"
    "Same argument format as `time_synchronization`.");

// Adding a time service takes an instantiation of synchronize_method and an entry here.
const PyMethodDef device_management_methods_table[] = {
    def<reinitialize_device_method>(),
    def<device_communication_control_method>(),
    def<time_synchronization_method>(),
    def<utc_time_synchronization_method>(),
};

}  // namespace

MethodTable device_management_methods() { return device_management_methods_table; }

}  // namespace varno::py
