// The enumeration classes: ObjectType, PropertyIdentifier and eleven more,
// each holding one raw number of its core enumeration.
#pragma once

#include "binding/py_ref.hpp"

#include "bacnet/types/enumerations.hpp"

#include <optional>

namespace varno::py {

/// The core enumerations that have a Python class.
template <class E>
concept PythonEnumeration =
    std::same_as<E, bacnet::ObjectType> || std::same_as<E, bacnet::PropertyIdentifier> ||
    std::same_as<E, bacnet::ErrorClass> || std::same_as<E, bacnet::ErrorCode> ||
    std::same_as<E, bacnet::AuditOperation> || std::same_as<E, bacnet::EnableDisable> ||
    std::same_as<E, bacnet::ReinitializedState> || std::same_as<E, bacnet::Segmentation> ||
    std::same_as<E, bacnet::LifeSafetyOperation> || std::same_as<E, bacnet::EventState> ||
    std::same_as<E, bacnet::EnrollmentSummaryEventStateFilter> || std::same_as<E, bacnet::EventType> ||
    std::same_as<E, bacnet::MessagePriority>;

/// A new instance of E's class holding `value`; null with the Python error set.
template <PythonEnumeration E>
PyObject* enum_to_py(E value);

/// The value of an instance of E's class; any other object (a plain int too)
/// raises TypeError naming the parameter.
template <PythonEnumeration E>
std::optional<E> enum_from_py(PyObject* object, const char* name);

/// Adds the thirteen classes, each followed by its constants.
bool register_enums(PyObject* module);

}  // namespace varno::py
