// The add methods: each converts its arguments, builds its object at once
// (so that a refused argument is reported by the call) and appends it to
// the pending list together with the way to build it again.
#include "binding/method.hpp"
#include "server/registration_support.hpp"
#include "server/server_state.hpp"

#include "bacnet/objects/analog.hpp"

#include <fmt/format.h>

#include <iterator>
#include <vector>

namespace varno::py {

bool push_pending(PyObject* self, bacnet::ObjectIdentifier identifier, ObjectMaker make) {
    // Built before the mutex is taken, so the lock is not held while the object is made, and a
    // refused object leaves the list untouched.
    auto built = make();
    if (!built) {
        to_py_err(std::move(built.error())).raise();
        return false;
    }
    PyBACnetServer& server = server_of(self);
    PendingList& pending = *server.pending;
    const std::lock_guard lock(pending.mutex);
    // Tested before the identifier is claimed; the other way round, a refused add would leave its
    // identifier in `taken` with no entry to go with it.
    if (server.started->load()) {
        PyErr_SetString(PyExc_RuntimeError, "cannot add objects after start() \u2014 server is already running");
        return false;
    }
    // The insert both tests and claims. Adding Analog Input 1 twice makes the second insert return
    // false, so ValueError is raised and `entries` still holds one. Identifiers that a start is
    // building from count as duplicates too.
    if (!pending.taken.insert(identifier).second) {
        PyErr_SetString(PyExc_ValueError, fmt::format("duplicate object identifier: {}", identifier).c_str());
        return false;
    }
    pending.entries.push_back(PendingEntry{identifier, std::move(make), std::move(*built)});
    return true;
}

namespace {

struct AnalogInputArgs {
    std::uint32_t instance = 0;
    std::string name;
    std::uint32_t units = bacnet::default_engineering_units;
    float present_value = 0.0f;
};

PyObject* add_analog_input(PyObject* self, AnalogInputArgs& a) {
    // `maker` keeps copies of the four values, so the object can be built again after `a` is gone.
    return register_object(self, bacnet::ObjectType::ANALOG_INPUT, a.instance,
                           maker<bacnet::AnalogInputObject>(a.instance, a.name, a.units, a.present_value));
}

constexpr auto add_analog_input_method =
    noted_method("add_analog_input", &add_analog_input, "Add an Analog Input object to the server (before starting).",
                 arg<&AnalogInputArgs::instance>("instance"), arg<&AnalogInputArgs::name>("name"),
                 opt<&AnalogInputArgs::units>("units"), opt<&AnalogInputArgs::present_value>("present_value"));

const PyMethodDef registration_table[] = {def<add_analog_input_method>()};

}  // namespace

ServerMethodTable server_registration_methods() {
    // Joined once, on the first call. The returned span points into this vector, which therefore
    // has to be static and unchanged afterwards.
    static const std::vector<PyMethodDef> all = [] {
        std::vector<PyMethodDef> gathered(std::begin(registration_table), std::end(registration_table));
        const ServerMethodTable types = server_registration_type_methods();
        gathered.insert(gathered.end(), types.begin(), types.end());
        return gathered;
    }();
    return all;
}

}  // namespace varno::py
