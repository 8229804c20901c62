/*
 * Builds object identifiers, dates and times from raw octets or numbers, and names the log levels.
 * Each decode checks the length before it touches an octet and reports failure through Result
 * instead of throwing.
 */
#include "bacnet/log.hpp"
#include "bacnet/types/date_time.hpp"
#include "bacnet/types/object_identifier.hpp"

#include <fmt/format.h>

namespace bacnet {

Result<ObjectIdentifier> ObjectIdentifier::create(ObjectType type, std::uint32_t instance) {
    // The maximum itself is accepted; only a larger number is refused, with both numbers in the
    // message.
    if (instance > max_instance) {
        return fail(Error::out_of_range(fmt::format("instance number {} exceeds max {}", instance, max_instance)));
    }
    return ObjectIdentifier{type, instance};
}

Result<ObjectIdentifier> ObjectIdentifier::decode(std::span<const std::uint8_t> contents) {
    if (contents.size() != 4) {
        return fail(Error::decoding(0, fmt::format("ObjectIdentifier expects exactly 4 bytes, got {}", contents.size())));
    }
    // The wire order is most significant octet first: 02 00 00 08 gives 0x02000008. Octets are
    // widened before the shift, because a plain octet would be promoted to signed int, where 0xFF
    // << 24 does not fit.
    const std::uint32_t wire = (std::uint32_t{contents[0]} << 24) | (std::uint32_t{contents[1]} << 16) |
                               (std::uint32_t{contents[2]} << 8) | contents[3];
    return from_wire(wire);
}

Result<Date> Date::decode(std::span<const std::uint8_t> contents) {
    if (contents.size() != 4) {
        return fail(Error::decoding(0, fmt::format("Date expects exactly 4 bytes, got {}", contents.size())));
    }
    // The octets are handed over in wire order, with no check of their ranges here.
    return Date{contents[0], contents[1], contents[2], contents[3]};
}

Result<Time> Time::decode(std::span<const std::uint8_t> contents) {
    if (contents.size() != 4) {
        return fail(Error::decoding(0, fmt::format("Time expects exactly 4 bytes, got {}", contents.size())));
    }
    return Time{contents[0], contents[1], contents[2], contents[3]};
}

namespace log {
std::string_view to_string(Level level) noexcept {
    switch (level) {
        case Level::trace: return "TRACE";
        case Level::debug: return "DEBUG";
        case Level::info: return "INFO";
        case Level::warn: return "WARN";
        case Level::error: return "ERROR";
    }
    // Reached only for a value outside the enumerators. With no default label, compilers can warn
    // about a level that was added but not named above.
    return "?";
}
}  // namespace log

}  // namespace bacnet
