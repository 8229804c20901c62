// The ScHub class: a BACnet/SC hub.
#pragma once

#include "binding/classes.hpp"

namespace varno::py {

ClassSlot& hub_class();

}  // namespace varno::py
