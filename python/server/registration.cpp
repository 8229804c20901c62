// The add methods: each converts its arguments, builds its object at once
// (so that a refused argument is reported by the call) and appends it to
// the pending list together with the way to build it again.
#include "binding/args.hpp"
#include "server/registration_support.hpp"
#include "server/server_state.hpp"

#include "bacnet/objects/analog.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <vector>

namespace varno::py {

bool push_pending(PyObject* self, bacnet::ObjectIdentifier identifier, ObjectMaker make) {
    auto built = make();
    if (!built) {
        to_py_err(std::move(built.error())).raise();
        return false;
    }
    PyBACnetServer& server = server_of(self);
    PendingList& pending = *server.pending;
    const std::lock_guard lock(pending.mutex);
    if (server.started->load()) {
        PyErr_SetString(PyExc_RuntimeError, "cannot add objects after start() \u2014 server is already running");
        return false;
    }
    const auto same = [identifier](const PendingEntry& entry) { return entry.identifier == identifier; };
    if (std::ranges::any_of(pending.entries, same) || std::ranges::find(pending.starting, identifier) !=
                                                          pending.starting.end()) {
        PyErr_SetString(PyExc_ValueError, fmt::format("duplicate object identifier: {}", identifier).c_str());
        return false;
    }
    pending.entries.push_back(PendingEntry{identifier, std::move(make), std::move(*built)});
    return true;
}

namespace {

std::optional<std::uint32_t> units_of(PyObject* units) { return to_unsigned<std::uint32_t>(units, "units"); }

PyObject* add_analog_input(PyObject* self, PyObject* args, PyObject* kwargs) {
    return noted_boundary([&]() -> PyObject* {
        static constexpr std::array<const char*, 4> names{"instance", "name", "units", "present_value"};
        const auto a = bind_args("add_analog_input", names, args, kwargs, 2);
        if (!a) return nullptr;
        auto object = named((*a)[0], (*a)[1]);
        if (!object) return nullptr;
        std::uint32_t units = bacnet::default_engineering_units;
        if (!set_if_given((*a)[2], units, units_of)) return nullptr;
        float present_value = 0.0f;
        if ((*a)[3]) {
            const auto given = to_double((*a)[3], "present_value");
            if (!given) return nullptr;
            present_value = static_cast<float>(*given);
        }
        return register_object(self, bacnet::ObjectType::ANALOG_INPUT, object->instance,
                               maker<bacnet::AnalogInputObject>(object->instance, object->name, units, present_value));
    });
}

template <auto F>
PyCFunction method() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(F));
}

constexpr int call = METH_VARARGS | METH_KEYWORDS;

const PyMethodDef table[] = {
    {"add_analog_input", method<&add_analog_input>(), call,
     "add_analog_input($self, instance, name, units=62, present_value=0.0)\n--\n\n"
     "Add an Analog Input object to the server (before starting)."},
};

}  // namespace

ServerMethodTable server_registration_methods() {
    static const std::vector<PyMethodDef> all = [] {
        std::vector<PyMethodDef> gathered(std::begin(table), std::end(table));
        const ServerMethodTable types = server_registration_type_methods();
        gathered.insert(gathered.end(), types.begin(), types.end());
        return gathered;
    }();
    return all;
}

}  // namespace varno::py
