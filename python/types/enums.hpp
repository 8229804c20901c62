// The enumeration classes: ObjectType, PropertyIdentifier and eleven more,
// each holding one raw number of its core enumeration.
#pragma once

#include "binding/classes.hpp"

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

/// The instances of each class hold the core value.
template <PythonEnumeration E>
using PyEnumeration = Boxed<E>;
using PyObjectType = PyEnumeration<bacnet::ObjectType>;
using PyPropertyIdentifier = PyEnumeration<bacnet::PropertyIdentifier>;
using PyErrorClass = PyEnumeration<bacnet::ErrorClass>;
using PyErrorCode = PyEnumeration<bacnet::ErrorCode>;
using PyAuditOperation = PyEnumeration<bacnet::AuditOperation>;
using PyEnableDisable = PyEnumeration<bacnet::EnableDisable>;
using PyReinitializedState = PyEnumeration<bacnet::ReinitializedState>;
using PySegmentation = PyEnumeration<bacnet::Segmentation>;
using PyLifeSafetyOperation = PyEnumeration<bacnet::LifeSafetyOperation>;
using PyEventState = PyEnumeration<bacnet::EventState>;
using PyEnrollmentSummaryEventStateFilter = PyEnumeration<bacnet::EnrollmentSummaryEventStateFilter>;
using PyEventType = PyEnumeration<bacnet::EventType>;
using PyMessagePriority = PyEnumeration<bacnet::MessagePriority>;

/// A new instance of E's class holding `value`; null with the Python error set.
template <PythonEnumeration E>
PyObject* enum_to_py(E value);

/// The value of an instance of E's class; any other object (a plain int too)
/// raises TypeError naming the parameter.
template <PythonEnumeration E>
std::optional<E> enum_from_py(PyObject* object, const char* name);

template <PythonEnumeration E>
struct Converter<E> {
    static std::optional<E> convert(PyObject* object, const char* name) { return enum_from_py<E>(object, name); }
};

/// Adds the thirteen classes, each followed by its constants.
bool register_enums(PyObject* module);

}  // namespace varno::py
