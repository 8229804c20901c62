// The PropertyValue class: one application-layer value of any kind.
#pragma once

#include "binding/classes.hpp"

#include "bacnet/types/property_value.hpp"

#include <optional>

namespace varno::py {

using PyPropertyValue = Boxed<bacnet::PropertyValue>;

ClassSlot& property_value_class();

/// A new PropertyValue holding `value`; null with the Python error set.
PyObject* property_value_wrap(bacnet::PropertyValue value);

/// The value a PropertyValue holds; any other object raises TypeError naming
/// the parameter.
const bacnet::PropertyValue* property_value_from_py(PyObject* object, const char* name);

/// The stored value as a plain Python object (None, bool, int, float, bytes,
/// str, a dict for a bit string, tuples for a date or a time, an
/// ObjectIdentifier, a list); null with the Python error set.
PyObject* property_value_to_py(const bacnet::PropertyValue& value);

}  // namespace varno::py
