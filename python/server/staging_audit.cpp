// add_staging and add_audit_log: the two registrations that take more than
// an identity. Staging gets its whole stage configuration from the caller;
// an Audit Log is bound to a snapshot store at the caller's storage path,
// read (and first written) during the call.
#include "binding/args.hpp"
#include "server/server_state.hpp"
#include "types/object_identifier.hpp"

#include "bacnet/objects/audit_log.hpp"
#include "bacnet/objects/audit_log_persistence.hpp"
#include "bacnet/objects/staging.hpp"

#include <array>
#include <memory>
#include <string_view>

namespace varno::py {
namespace {

// The items of a sequence parameter; a str is refused as a text where a
// sequence is expected.
PyRef sequence_items(PyObject* object, const char* name, std::string_view expected) {
    if (PyUnicode_Check(object) || !PySequence_Check(object)) {
        raise_wrong_type(name, expected, object);
        return PyRef();
    }
    PyRef items = PyRef::steal(PySequence_Fast(object, ""));
    if (!items) raise_wrong_type(name, expected, object);
    return items;
}

std::span<PyObject*> items_of(const PyRef& items) {
    return {PySequence_Fast_ITEMS(items.get()), static_cast<std::size_t>(PySequence_Fast_GET_SIZE(items.get()))};
}

std::optional<float> to_float(PyObject* object, const char* name) {
    const auto value = to_double(object, name);
    if (!value) return std::nullopt;
    return static_cast<float>(*value);
}

constexpr std::string_view stages_shape = "a sequence of (limit, values, deadband) tuples";

std::optional<bacnet::BACnetStageLimitValue> stage_from(PyObject* item) {
    if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 3) {
        raise_wrong_type("stages", stages_shape, item);
        return std::nullopt;
    }
    bacnet::BACnetStageLimitValue stage;
    const auto limit = to_float(PyTuple_GET_ITEM(item, 0), "stages");
    if (!limit) return std::nullopt;
    stage.limit = *limit;
    const PyRef values = sequence_items(PyTuple_GET_ITEM(item, 1), "stages", "a sequence of bool as stage values");
    if (!values) return std::nullopt;
    for (PyObject* value : items_of(values)) {
        const auto flag = to_bool(value, "stages");
        if (!flag) return std::nullopt;
        stage.values.push_back(*flag);
    }
    const auto deadband = to_float(PyTuple_GET_ITEM(item, 2), "stages");
    if (!deadband) return std::nullopt;
    stage.deadband = *deadband;
    return stage;
}

std::optional<std::vector<bacnet::BACnetStageLimitValue>> stages_from(PyObject* object) {
    const PyRef items = sequence_items(object, "stages", stages_shape);
    if (!items) return std::nullopt;
    std::vector<bacnet::BACnetStageLimitValue> stages;
    for (PyObject* item : items_of(items)) {
        auto stage = stage_from(item);
        if (!stage) return std::nullopt;
        stages.push_back(std::move(*stage));
    }
    return stages;
}

// Every target is an object of this device: no device identifier.
std::optional<std::vector<bacnet::BACnetDeviceObjectReference>> targets_from(PyObject* object) {
    const PyRef items = sequence_items(object, "target_references", "a sequence of ObjectIdentifier");
    if (!items) return std::nullopt;
    std::vector<bacnet::BACnetDeviceObjectReference> targets;
    for (PyObject* item : items_of(items)) {
        const auto identifier = object_identifier_from_py(item, "target_references");
        if (!identifier) return std::nullopt;
        targets.push_back(bacnet::BACnetDeviceObjectReference{std::nullopt, *identifier});
    }
    return targets;
}

std::optional<std::vector<std::string>> names_from(PyObject* object) {
    const PyRef items = sequence_items(object, "stage_names", "a sequence of str");
    if (!items) return std::nullopt;
    std::vector<std::string> names;
    for (PyObject* item : items_of(items)) {
        auto name = to_utf8(item, "stage_names");
        if (!name) return std::nullopt;
        names.push_back(std::move(*name));
    }
    return names;
}

// Appends the object `make` builds as (type, instance). An instance out of
// range is reported by the build itself, so that the errors the build
// checks first come first.
bool register_made(PyObject* self, bacnet::ObjectType type, std::uint32_t instance, const ObjectMaker& make) {
    auto identifier = bacnet::ObjectIdentifier::create(type, instance);
    if (!identifier) {
        auto made = make();
        to_py_err(made ? std::move(identifier.error()) : std::move(made.error())).raise();
        return false;
    }
    return push_pending(self, *identifier, make);
}

ObjectMaker staging_maker(std::uint32_t instance, std::string name, bacnet::StagingConfig config) {
    return [instance, name = std::move(name), config = std::move(config)]() -> bacnet::Result<bacnet::ObjectPtr> {
        auto object = bacnet::StagingObject::create(instance, name, config);
        if (!object) return std::unexpected(std::move(object.error()));
        return std::make_unique<bacnet::StagingObject>(std::move(*object));
    };
}

// Each build opens a store of its own over the same files: a start that
// fails drops its objects, and with them their lock on the files.
ObjectMaker audit_log_maker(std::uint32_t instance, std::string name, std::string storage_path,
                            std::uint32_t buffer_size) {
    return [instance, name = std::move(name), storage_path = std::move(storage_path),
            buffer_size]() -> bacnet::Result<bacnet::ObjectPtr> {
        auto store = bacnet::FileAuditLogPersistence::create(storage_path);
        if (!store) return std::unexpected(std::move(store.error()));
        auto object = bacnet::AuditLogObject::create(
            instance, name, buffer_size, std::make_shared<bacnet::FileAuditLogPersistence>(std::move(*store)));
        if (!object) return std::unexpected(std::move(object.error()));
        return std::make_unique<bacnet::AuditLogObject>(std::move(*object));
    };
}

PyObject* add_staging(PyObject* self, PyObject* args, PyObject* kwargs) {
    return noted_boundary([&]() -> PyObject* {
        static constexpr std::array<const char*, 9> names{
            "instance", "name",   "present_value",     "min_present_value", "units",
            "priority_for_writing", "stages", "target_references", "stage_names"};
        const auto a = bind_args("add_staging", names, args, kwargs, 8);
        if (!a) return nullptr;
        const auto instance = to_unsigned<std::uint32_t>((*a)[0], "instance");
        if (!instance) return nullptr;
        auto name = to_utf8((*a)[1], "name");
        if (!name) return nullptr;
        bacnet::StagingConfig config;
        const auto present_value = to_float((*a)[2], "present_value");
        if (!present_value) return nullptr;
        config.present_value = *present_value;
        const auto min_present_value = to_float((*a)[3], "min_present_value");
        if (!min_present_value) return nullptr;
        config.min_pres_value = *min_present_value;
        const auto units = to_unsigned<std::uint32_t>((*a)[4], "units");
        if (!units) return nullptr;
        config.units = *units;
        const auto priority = to_unsigned<std::uint8_t>((*a)[5], "priority_for_writing");
        if (!priority) return nullptr;
        config.priority_for_writing = *priority;
        auto stages = stages_from((*a)[6]);
        if (!stages) return nullptr;
        config.stages = std::move(*stages);
        auto targets = targets_from((*a)[7]);
        if (!targets) return nullptr;
        config.target_references = std::move(*targets);
        if (!set_optional((*a)[8], config.stage_names, names_from)) return nullptr;
        if (!register_made(self, bacnet::ObjectType::STAGING, *instance,
                           staging_maker(*instance, std::move(*name), std::move(config)))) {
            return nullptr;
        }
        Py_RETURN_NONE;
    });
}

PyObject* add_audit_log(PyObject* self, PyObject* args, PyObject* kwargs) {
    return noted_boundary([&]() -> PyObject* {
        static constexpr std::array<const char*, 4> names{"instance", "name", "storage_path", "buffer_size"};
        const auto a = bind_args("add_audit_log", names, args, kwargs, 3);
        if (!a) return nullptr;
        const auto instance = to_unsigned<std::uint32_t>((*a)[0], "instance");
        if (!instance) return nullptr;
        auto name = to_utf8((*a)[1], "name");
        if (!name) return nullptr;
        auto storage_path = to_utf8((*a)[2], "storage_path");
        if (!storage_path) return nullptr;
        std::uint32_t buffer_size = 100;
        if (!set_if_given((*a)[3], buffer_size,
                          [](PyObject* x) { return to_unsigned<std::uint32_t>(x, "buffer_size"); })) {
            return nullptr;
        }
        if (!register_made(self, bacnet::ObjectType::AUDIT_LOG, *instance,
                           audit_log_maker(*instance, std::move(*name), std::move(*storage_path), buffer_size))) {
            return nullptr;
        }
        Py_RETURN_NONE;
    });
}

template <auto F>
PyCFunction method() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(F));
}

constexpr int call = METH_VARARGS | METH_KEYWORDS;

const PyMethodDef table[] = {
    {"add_staging", method<&add_staging>(), call,
     "add_staging($self, instance, name, present_value, min_present_value, units, priority_for_writing, stages, "
     "target_references, stage_names=None)\n--\n\n"
     "Add an explicitly configured local-target Staging object before starting."},
    {"add_audit_log", method<&add_audit_log>(), call,
     "add_audit_log($self, instance, name, storage_path, buffer_size=100)\n--\n\n"
     "Add an Audit Log object to the server (before starting)."},
};

}  // namespace

ServerMethodTable server_staging_audit_methods() { return table; }

}  // namespace varno::py
