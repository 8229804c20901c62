/*
 * Adds the enumerations and then the value classes to the extension module in one chain of &&
 * calls, so the first failure skips the rest and comes back as false.
 */
#include "types/register.hpp"

#include "types/cov.hpp"
#include "types/device.hpp"
#include "types/enums.hpp"
#include "types/object_identifier.hpp"
#include "types/property_value.hpp"
#include "types/timestamp.hpp"

namespace varno::py {

bool register_types(PyObject* module) {
    return register_enums(module) && add_class(module, object_identifier_class()) &&
           add_class(module, property_value_class()) && add_class(module, timestamp_class()) &&
           add_class(module, discovered_device_class()) && add_class(module, cov_notification_class()) &&
           add_class(module, cov_notification_iterator_class());
}

}  // namespace varno::py
