// The Python shapes of ReadPropertyMultiple and WritePropertyMultiple: the
// specifications a caller gives, and the results a caller gets.
#pragma once

#include "binding/py_ref.hpp"

#include "bacnet/services/read_property_multiple.hpp"
#include "bacnet/services/write_property_multiple.hpp"
#include "bacnet/types/error.hpp"
#include "bacnet/types/property_value.hpp"

#include <optional>
#include <span>
#include <vector>

namespace varno::py {

/// A sequence of (ObjectIdentifier, sequence of (PropertyIdentifier, index or
/// None)) tuples; anything else raises TypeError naming `name`.
std::optional<std::vector<bacnet::ReadAccessSpecification>> py_to_rpm_specs(PyObject* specs, const char* name);

/// A sequence of (ObjectIdentifier, sequence of (PropertyIdentifier,
/// PropertyValue, priority or None, index or None)) tuples, every value
/// encoded now. A value that cannot be encoded raises the stack's error.
std::optional<std::vector<bacnet::WriteAccessSpecification>> py_to_wpm_specs(PyObject* specs, const char* name);

/// A list of {"object_id", "results": [{"property_id", "array_index",
/// "value", "error"}]} dicts (the lock held); null with the Python error set.
PyObject* rpm_ack_to_py(const std::vector<bacnet::ReadAccessResult>& results);

/// The whole value of an acknowledgement: one element as itself, several
/// (an array or list read whole) or none as a List.
bacnet::Result<bacnet::PropertyValue> whole_value(std::span<const std::uint8_t> octets);

}  // namespace varno::py
