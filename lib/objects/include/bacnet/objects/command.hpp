// The Command object: a store of action lists.
//
// The object keeps its action lists and Present_Value as plain data and runs
// no action: writing Present_Value stores the number, In_Process stays false
// and All_Writes_Successful stays true.
#pragma once

#include "bacnet/objects/property_table.hpp"

#include <cstdint>
#include <string>

namespace bacnet {

class CommandObject final : public TableObject {
public:
    /// Fails only for an instance above 4194303.
    static Result<CommandObject> create(std::uint32_t instance, std::string name);

protected:
    Result<PropertyValue> read_computed(const PropertySpec& spec, ArrayIndex index) const override;

private:
    CommandObject(ObjectIdentifier identifier, std::string name);
};

}  // namespace bacnet
