// The capability of an input object whose Present_Value the application
// feeds (the physical input's reading), asked of it with
// `as<ApplicationInput>()`.
#pragma once

#include "bacnet/types/error.hpp"
#include "bacnet/types/property_value.hpp"

namespace bacnet {

class ApplicationInput {
public:
    virtual ~ApplicationInput() = default;
    /// The application's reading of Present_Value; refused while out of
    /// service, so that a simulated value stays, and when the value is not
    /// one Present_Value takes.
    virtual Result<void> update_present_value(PropertyValue value) = 0;
};

}  // namespace bacnet
