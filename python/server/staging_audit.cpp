// add_staging and add_audit_log: the two registrations that take more than
// an identity. Staging gets its whole stage configuration from the caller;
// an Audit Log is bound to a snapshot store at the caller's storage path,
// read (and first written) during the call.
#include "binding/method.hpp"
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
    // PySequence_Check accepts a str, so without the first test "on" would be walked as the two
    // items "o" and "n" and fail later, on an item, with a less fitting message.
    if (PyUnicode_Check(object) || !PySequence_Check(object)) {
        raise_wrong_type(name, expected, object);
        return PyRef();
    }
    // A list or tuple comes back as itself with a new reference; another sequence is copied into a
    // list. Either way items_of can read its item array directly.
    PyRef items = PyRef::steal(PySequence_Fast(object, ""));
    if (!items) raise_wrong_type(name, expected, object);
    return items;
}

// The span looks into the array that `items` keeps alive: the PyRef must be non-null and outlive
// the span. The pointers are borrowed, so the loops below must not release them.
std::span<PyObject*> items_of(const PyRef& items) {
    return {PySequence_Fast_ITEMS(items.get()), static_cast<std::size_t>(PySequence_Fast_GET_SIZE(items.get()))};
}

// Reads a double and narrows it to the nearest float, so 0.1 is stored as about 0.100000001. A
// failed read is passed on as nullopt.
std::optional<float> to_float(PyObject* object, const char* name) {
    const auto value = to_double(object, name);
    if (!value) return std::nullopt;
    return static_cast<float>(*value);
}

constexpr std::string_view stages_shape = "a sequence of (limit, values, deadband) tuples";

// One stage from one tuple, read in tuple order: (10.0, [True, False], 0.5) gives limit 10, values
// {true, false} and deadband 0.5. The first item that fails ends the conversion, and the
// half-filled stage is dropped.
std::optional<bacnet::BACnetStageLimitValue> stage_from(PyObject* item) {
    // This has to come before the PyTuple_GET_ITEM calls, which check neither type nor bounds. A
    // list of three items is refused; a subclass of tuple passes.
    if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 3) {
        raise_wrong_type("stages", stages_shape, item);
        return std::nullopt;
    }
    bacnet::BACnetStageLimitValue stage;
    const auto limit = to_float(PyTuple_GET_ITEM(item, 0), "stages");
    if (!limit) return std::nullopt;
    stage.limit = *limit;
    // Held in a local for the whole loop, since the span from items_of owns nothing.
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

// The unnamed second parameter keeps the (object, name) shape of the other converters; the name in
// the messages is fixed here. The result is all or nothing: one bad stage discards those already
// read. An empty sequence is no failure and gives an empty vector.
std::optional<std::vector<bacnet::BACnetStageLimitValue>> stages_from(PyObject* object, const char*) {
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
std::optional<std::vector<bacnet::BACnetDeviceObjectReference>> targets_from(PyObject* object, const char*) {
    const PyRef items = sequence_items(object, "target_references", "a sequence of ObjectIdentifier");
    if (!items) return std::nullopt;
    std::vector<bacnet::BACnetDeviceObjectReference> targets;
    for (PyObject* item : items_of(items)) {
        const auto identifier = object_identifier_from_py(item, "target_references");
        if (!identifier) return std::nullopt;
        // The nullopt stands for the device part of the reference, so a caller has no way to name
        // another device here.
        targets.push_back(bacnet::BACnetDeviceObjectReference{std::nullopt, *identifier});
    }
    return targets;
}

// Here nullopt means that a name could not be converted; an empty sequence gives an empty vector
// instead.
std::optional<std::vector<std::string>> names_from(PyObject* object, const char*) {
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
        // A failed build supplies the error. If the build succeeds although the identifier could
        // not be made, the identifier's own error is raised, so this branch fails in both cases
        // and nothing is queued.
        to_py_err(made ? std::move(identifier.error()) : std::move(made.error())).raise();
        return false;
    }
    // The maker is handed over, not a finished object, so an object can be built from the same
    // settings again.
    return push_pending(self, *identifier, make);
}

// The returned function owns its copies of the settings. They are const inside the call and are
// passed to create unmoved, so calling it again starts from the same values.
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
        // The store is opened before the log object is made, so a storage path that fails is
        // reported ahead of a bad name or buffer size.
        auto store = bacnet::FileAuditLogPersistence::create(storage_path);
        if (!store) return std::unexpected(std::move(store.error()));
        auto object = bacnet::AuditLogObject::create(
            instance, name, buffer_size, std::make_shared<bacnet::FileAuditLogPersistence>(std::move(*store)));
        if (!object) return std::unexpected(std::move(object.error()));
        return std::make_unique<bacnet::AuditLogObject>(std::move(*object));
    };
}

// Derives from the configuration so that the argument table below can fill the configuration's
// fields and the two extra ones through a single type.
struct StagingCall : bacnet::StagingConfig {
    std::uint32_t instance = 0;
    std::string name;
};

PyObject* add_staging(PyObject* self, StagingCall& a) {
    // The cast moves the configuration part alone; `instance` and `name` belong to the derived
    // struct and are still intact for the next statement.
    bacnet::StagingConfig config = std::move(static_cast<bacnet::StagingConfig&>(a));
    if (!register_made(self, bacnet::ObjectType::STAGING, a.instance,
                       staging_maker(a.instance, std::move(a.name), std::move(config)))) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

// The Python names follow the fields except for min_present_value, which fills min_pres_value. The
// three sequence parameters name their converter as a second template argument. stage_names is the
// one parameter that may be left out.
constexpr auto add_staging_method = [] {
    using C = StagingCall;
    return noted_method("add_staging", &add_staging,
                        "Add an explicitly configured local-target Staging object before starting.",
                        arg<&C::instance>("instance"), arg<&C::name>("name"), arg<&C::present_value>("present_value"),
                        arg<&C::min_pres_value>("min_present_value"), arg<&C::units>("units"),
                        arg<&C::priority_for_writing>("priority_for_writing"), arg<&C::stages, stages_from>("stages"),
                        arg<&C::target_references, targets_from>("target_references"),
                        opt<&C::stage_names, names_from>("stage_names"));
}();

// The initial value of buffer_size is what a caller who leaves the parameter out gets: 100.
struct AuditLogCall {
    std::uint32_t instance = 0;
    std::string name;
    std::string storage_path;
    std::uint32_t buffer_size = 100;
};

// Name and path are moved into the maker and are empty-handed afterwards, so `a` must not be read
// for them again. On failure the null return tells the interpreter that an error is set.
PyObject* add_audit_log(PyObject* self, AuditLogCall& a) {
    if (!register_made(self, bacnet::ObjectType::AUDIT_LOG, a.instance,
                       audit_log_maker(a.instance, std::move(a.name), std::move(a.storage_path), a.buffer_size))) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

constexpr auto add_audit_log_method =
    noted_method("add_audit_log", &add_audit_log, "Add an Audit Log object to the server (before starting).",
                 arg<&AuditLogCall::instance>("instance"), arg<&AuditLogCall::name>("name"),
                 arg<&AuditLogCall::storage_path>("storage_path"), opt<&AuditLogCall::buffer_size>("buffer_size"));

const PyMethodDef staging_audit_table[] = {def<add_staging_method>(), def<add_audit_log_method>()};

}  // namespace

ServerMethodTable server_staging_audit_methods() { return staging_audit_table; }

}  // namespace varno::py
