// The DiscoveredDevice class: one entry of the client's device table.
#pragma once

#include "binding/classes.hpp"

#include "bacnet/client/device_table.hpp"

#include <vector>

namespace varno::py {

using PyDiscoveredDevice = Boxed<bacnet::DiscoveredDevice>;

ClassSlot& discovered_device_class();

/// A new DiscoveredDevice holding a copy of the table entry `device`; null
/// with the Python error set.
PyObject* from_device_entry(bacnet::DiscoveredDevice device);

/// A new list of DiscoveredDevice objects, in the order given; null with the
/// Python error set.
PyObject* discovered_devices_to_py(const std::vector<bacnet::DiscoveredDevice>& devices);

}  // namespace varno::py
