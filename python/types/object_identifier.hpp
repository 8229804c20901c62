// The ObjectIdentifier class: an object type and an instance number.
#pragma once

#include "binding/classes.hpp"

#include "bacnet/types/object_identifier.hpp"

#include <optional>

namespace varno::py {

using PyObjectIdentifier = Boxed<bacnet::ObjectIdentifier>;

ClassSlot& object_identifier_class();

/// A new ObjectIdentifier holding `id`; null with the Python error set.
PyObject* object_identifier_to_py(const bacnet::ObjectIdentifier& id);

/// The identifier an ObjectIdentifier holds; any other object raises
/// TypeError naming the parameter.
std::optional<bacnet::ObjectIdentifier> object_identifier_from_py(PyObject* object, const char* name);

template <>
struct Converter<bacnet::ObjectIdentifier> {
    static std::optional<bacnet::ObjectIdentifier> convert(PyObject* object, const char* name) {
        return object_identifier_from_py(object, name);
    }
};

}  // namespace varno::py
