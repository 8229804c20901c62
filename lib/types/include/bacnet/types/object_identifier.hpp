// An object's identity: its type and a 22-bit instance number.
#pragma once

#include "bacnet/types/enumerations.hpp"
#include "bacnet/types/error.hpp"

#include <cstdint>
#include <functional>
#include <span>

namespace bacnet {

class ObjectIdentifier {
public:
    static constexpr std::uint32_t max_instance = 0x3FFFFF;  // 4194303

    ObjectType object_type{};
    std::uint32_t instance{};

    constexpr ObjectIdentifier() noexcept = default;
    /// Unchecked: `instance` must be at most `max_instance`; use `create` for
    /// numbers from outside.
    constexpr ObjectIdentifier(ObjectType type, std::uint32_t instance_number) noexcept
        : object_type(type), instance(instance_number) {}

    /// The identifier, or `OutOfRange` when the instance exceeds 4194303.
    static Result<ObjectIdentifier> create(ObjectType type, std::uint32_t instance);

    /// From the four contents octets of an encoded identifier.
    static Result<ObjectIdentifier> decode(std::span<const std::uint8_t> contents);

    /// The 32-bit wire value: type in the top 10 bits, instance in the low 22.
    /// Requires a valid identifier (type at most 1023, instance at most
    /// `max_instance`), such as a decoded one; encoders check first.
    constexpr std::uint32_t to_wire() const noexcept {
        return (object_type.value << 22) | (instance & max_instance);
    }
    static constexpr ObjectIdentifier from_wire(std::uint32_t wire) noexcept {
        return {ObjectType{wire >> 22}, wire & max_instance};
    }

    friend constexpr bool operator==(const ObjectIdentifier&, const ObjectIdentifier&) noexcept = default;
    friend constexpr auto operator<=>(const ObjectIdentifier&, const ObjectIdentifier&) noexcept = default;
};

}  // namespace bacnet

template <>
struct std::hash<bacnet::ObjectIdentifier> {
    std::size_t operator()(const bacnet::ObjectIdentifier& id) const noexcept {
        return std::hash<std::uint64_t>{}((std::uint64_t{id.object_type.value} << 32) | id.instance);
    }
};

/// Display "ANALOG_INPUT,1"; debug "ObjectIdentifier(ObjectType::ANALOG_INPUT, 1)".
template <>
struct fmt::formatter<bacnet::ObjectIdentifier> : bacnet::detail::TextFormParser {
    template <class Context>
    auto format(const bacnet::ObjectIdentifier& id, Context& ctx) const {
        return debug ? fmt::format_to(ctx.out(), "ObjectIdentifier({:?}, {})", id.object_type, id.instance)
                     : fmt::format_to(ctx.out(), "{},{}", id.object_type, id.instance);
    }
};
