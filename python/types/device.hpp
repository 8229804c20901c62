// The DiscoveredDevice class: one entry of the client's device table.
#pragma once

#include "binding/classes.hpp"

namespace varno::py {

ClassSlot& discovered_device_class();

}  // namespace varno::py
