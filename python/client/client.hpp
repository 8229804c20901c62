// The BACnetClient class.
#pragma once

#include "binding/classes.hpp"

namespace varno::py {

ClassSlot& client_class();

}  // namespace varno::py
