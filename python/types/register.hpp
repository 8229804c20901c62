#pragma once

#include "binding/py_ref.hpp"

namespace varno::py {

/// Adds the enumeration classes (each with its constants), then the value
/// classes.
bool register_types(PyObject* module);

}  // namespace varno::py
