/*
 * Serves a Command object from a property table: the constructor stores a starting value for the
 * rows it keeps, and create builds the identifier first and passes on its error. Reads of stored
 * rows need no code here, while Status_Flags is worked out each time it is asked for.
 */
#include "bacnet/objects/command.hpp"

namespace bacnet {

namespace {

using namespace table_notation;

// In the order of Property_List. Action holds one OctetString per action
// list, the list's octets. The standard's Command has no Out_Of_Service, and
// its Status_Flags and Reliability are optional.
constexpr PropertySpec command_properties[] = {
    {P::OBJECT_IDENTIFIER, Kind::ObjectIdentifier},
    {P::OBJECT_NAME, Kind::CharacterString},
    {P::DESCRIPTION, Kind::CharacterString, W, Shape::Scalar, O},
    {P::OBJECT_TYPE, Kind::Enumerated},
    {P::PRESENT_VALUE, Kind::Unsigned, W},
    {P::IN_PROCESS, Kind::Boolean},
    {P::ALL_WRITES_SUCCESSFUL, Kind::Boolean},
    {P::ACTION, Kind::OctetString, R, Shape::Array},
    as_optional(status_flags_row),
    {P::RELIABILITY, Kind::Enumerated, R, Shape::Scalar, O},
    property_list_row,
};

}  // namespace

CommandObject::CommandObject(ObjectIdentifier identifier, std::string name)
    : TableObject(identifier, std::move(name), command_properties) {
    store(P::DESCRIPTION, V::CharacterString{});
    store(P::PRESENT_VALUE, V::Unsigned{0});
    store(P::IN_PROCESS, V::Boolean{false});
    store(P::ALL_WRITES_SUCCESSFUL, V::Boolean{true});
    // An empty list makes Action an array of no elements, so it reads as present with size 0 until
    // action lists are stored.
    store(P::ACTION, V::List{});
    store(P::RELIABILITY, V::Enumerated{Reliability::NO_FAULT_DETECTED.value});
}

Result<CommandObject> CommandObject::create(std::uint32_t instance, std::string name) {
    auto identifier = ObjectIdentifier::create(ObjectType::COMMAND, instance);
    if (!identifier) return fail(identifier.error());
    return CommandObject(*identifier, std::move(name));
}

// Status_Flags is the one row answered here, so no stored copy has to be kept in step with it; any
// other row goes on to the base class.
Result<PropertyValue> CommandObject::read_computed(const PropertySpec& spec, ArrayIndex index) const {
    if (spec.property != P::STATUS_FLAGS) return TableObject::read_computed(spec, index);
    return passive_status_flags();
}

}  // namespace bacnet
