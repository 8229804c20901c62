// The BACnetTimeStamp class: a time, a sequence number, or a date and time,
// each date and time field checked against its BACnet domain.
#pragma once

#include "binding/classes.hpp"

#include "bacnet/types/timestamp.hpp"

namespace varno::py {

using PyBACnetTimeStamp = Boxed<bacnet::BACnetTimeStamp>;

ClassSlot& timestamp_class();

/// A new BACnetTimeStamp holding `stamp`; null with the Python error set.
PyObject* timestamp_to_py(const bacnet::BACnetTimeStamp& stamp);

/// The time stamp a BACnetTimeStamp holds; any other object raises TypeError
/// naming the parameter.
const bacnet::BACnetTimeStamp* timestamp_from_py(PyObject* object, const char* name);

}  // namespace varno::py
