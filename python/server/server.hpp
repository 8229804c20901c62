// The BACnetServer class.
#pragma once

#include "binding/classes.hpp"

namespace varno::py {

ClassSlot& server_class();

}  // namespace varno::py
