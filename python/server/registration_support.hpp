// What every add method shares: the object identifier made from the
// instance, and the maker that builds the object (again, at a later start)
// from the converted arguments.
#pragma once

#include "binding/args.hpp"
#include "server/server_state.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace varno::py {

template <class Object, class... Args>
ObjectMaker maker(Args... args) {
    return [args...]() -> bacnet::Result<bacnet::ObjectPtr> {
        auto object = Object::create(args...);
        if (!object) return std::unexpected(std::move(object.error()));
        return std::make_unique<Object>(std::move(*object));
    };
}

/// The identifier of `type` and `instance`, or the stack's refusal raised.
inline std::optional<bacnet::ObjectIdentifier> identifier_of(bacnet::ObjectType type, std::uint32_t instance) {
    auto identifier = bacnet::ObjectIdentifier::create(type, instance);
    if (!identifier) {
        to_py_err(std::move(identifier.error())).raise();
        return std::nullopt;
    }
    return *identifier;
}

/// Makes the identifier of `type` and `instance` and appends the object
/// `make` builds: None, or null with the Python error set.
inline PyObject* register_object(PyObject* self, bacnet::ObjectType type, std::uint32_t instance, ObjectMaker make) {
    const auto identifier = identifier_of(type, instance);
    if (!identifier) return nullptr;
    if (!push_pending(self, *identifier, std::move(make))) return nullptr;
    Py_RETURN_NONE;
}

/// The add methods of the object types that take no more than instance,
/// name and one further parameter, gathered with the others by
/// `server_registration_methods`.
ServerMethodTable server_registration_type_methods();

}  // namespace varno::py
