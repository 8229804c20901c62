/*
 * Turns an Error into text and compares two Errors. Both text forms visit the variant behind
 * error.data(): format_display writes prose for users, format_debug writes the kind with its
 * fields. The fmt formatter at the end picks one of the two by its debug flag, and
 * Error::message() uses the display form directly. Timeouts in either form go through
 * compact_duration, which is also callable by itself. The functions keep no state between calls;
 * the output iterator is handed from one write to the next.
 */
#include "bacnet/types/error.hpp"

#include "bacnet/types/enumerations.hpp"

#include <fmt/format.h>

namespace bacnet {
namespace {

// Merges several lambdas into one function object, so that std::visit picks the handler by the
// alternative's type. The sets passed below have no catch-all, so an alternative without a handler
// fails to compile instead of being printed wrongly.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};

/// "unknown-property" from UNKNOWN_PROPERTY: the display name lower-cased,
/// underscores turned into hyphens.
std::string protocol_name(std::string_view name) {
    // Works on a copy, since the name is only a view and must stay as it is.
    std::string text(name);
    // Setting bit 0x20 turns an ASCII capital into its small letter ('P' 0x50 becomes 'p' 0x70)
    // and leaves digits as they are. The underscore has to be caught first, because 0x5F | 0x20
    // would give the control character 0x7F.
    for (char& c : text) c = c == '_' ? '-' : static_cast<char>(c | 0x20);
    return text;
}

// The named value as "unknown-property", a value without a name as
// "code=300" (`field` being "code"). A name belongs to the full 32-bit
// value: one wider than the enumeration has none, whatever its low bits.
template <NamedEnumeration E, class Out>
Out format_protocol_field(Out out, std::uint32_t value, std::string_view field) {
    // The range is tested before the cast because narrowing drops the high bits: 65568 would
    // become 32 and be shown as unknown-property. An empty view stands for "no name" both for a
    // value that is too wide and for one the enumeration does not list.
    const std::string_view name =
        value <= 0xFFFF ? E{static_cast<typename E::underlying_type>(value)}.name() : std::string_view{};
    return name.empty() ? fmt::format_to(out, "{}={}", field, value)
                        : fmt::format_to(out, "{}", protocol_name(name));
}

// Class and code are looked up independently, so one can appear as a name and the other as a
// number: "BACnet error: class=9 / unknown-object".
template <class Out>
Out format_protocol(Out out, const Error::Protocol& p) {
    // Each write returns the advanced iterator, and the next one must start from it; an iterator
    // that is not a back inserter would otherwise overwrite earlier text.
    out = fmt::format_to(out, "BACnet error: ");
    out = format_protocol_field<ErrorClass>(out, p.error_class, "class");
    out = fmt::format_to(out, " / ");
    return format_protocol_field<ErrorCode>(out, p.error_code, "code");
}

// Prefers the caller's own message and falls back to the description that the std::error_code
// gives for its value. Both text forms use it, so they agree on the wording.
std::string transport_text(const Error::Transport& t) {
    return t.message.empty() ? t.code.message() : t.message;
}

// The handlers must all return the type Out, as std::visit demands a single result type. Reject
// and abort reasons are printed as numbers here, even when the enumeration has a name for them.
template <class Out>
Out format_display(Out out, const Error& error) {
    return std::visit(
        Overload{
            [&](const Error::Protocol& e) { return format_protocol(out, e); },
            [&](const Error::Reject& e) { return fmt::format_to(out, "BACnet reject: reason={}", e.reason.value); },
            [&](const Error::Abort& e) { return fmt::format_to(out, "BACnet abort: reason={}", e.reason.value); },
            [&](const Error::RoutedPathTooLong& e) {
                return fmt::format_to(out, "message is too long for routed path to DNET {}", e.dnet);
            },
            [&](const Error::RoutedPathCapacityExceeded& e) {
                return fmt::format_to(out, "routed path state capacity of {} entries is exhausted", e.capacity);
            },
            [&](const Error::Encoding& e) { return fmt::format_to(out, "encoding error: {}", e.message); },
            [&](const Error::Decoding& e) {
                return fmt::format_to(out, "decoding error at offset {}: {}", e.offset, e.message);
            },
            [&](const Error::Transport& e) { return fmt::format_to(out, "transport error: {}", transport_text(e)); },
            [&](const Error::Timeout& e) {
                // The reason is optional: without one the text ends after the duration, without a
                // trailing colon.
                out = fmt::format_to(out, "request timed out after {}", compact_duration(e.after));
                return e.reason.empty() ? out : fmt::format_to(out, ": {}", e.reason);
            },
            [&](const Error::Segmentation& e) { return fmt::format_to(out, "segmentation error: {}", e.message); },
            [&](const Error::BufferTooShort& e) {
                return fmt::format_to(out, "buffer too short: need {} bytes, have {}", e.need, e.have);
            },
            [&](const Error::InvalidTag& e) { return fmt::format_to(out, "invalid tag: {}", e.message); },
            [&](const Error::OutOfRange& e) { return fmt::format_to(out, "value out of range: {}", e.message); },
        },
        error.data());
}

// Protocol class and code stay plain numbers in this form, without a name lookup. Doubled braces
// in the format strings yield single ones, and {:?} quotes and escapes a message so that its
// limits are visible in a log.
template <class Out>
Out format_debug(Out out, const Error& error) {
    return std::visit(
        Overload{
            [&](const Error::Protocol& e) {
                return fmt::format_to(out, "Protocol {{ class: {}, code: {} }}", e.error_class, e.error_code);
            },
            [&](const Error::Reject& e) { return fmt::format_to(out, "Reject {{ reason: {} }}", e.reason.value); },
            [&](const Error::Abort& e) { return fmt::format_to(out, "Abort {{ reason: {} }}", e.reason.value); },
            [&](const Error::RoutedPathTooLong& e) {
                return fmt::format_to(out, "RoutedPathTooLong {{ dnet: {} }}", e.dnet);
            },
            [&](const Error::RoutedPathCapacityExceeded& e) {
                return fmt::format_to(out, "RoutedPathCapacityExceeded {{ capacity: {} }}", e.capacity);
            },
            [&](const Error::Encoding& e) { return fmt::format_to(out, "Encoding({:?})", e.message); },
            [&](const Error::Decoding& e) {
                return fmt::format_to(out, "Decoding {{ offset: {}, message: {:?} }}", e.offset, e.message);
            },
            [&](const Error::Transport& e) {
                // Category and number come first because an error value has a meaning only within
                // its category.
                return fmt::format_to(out, "Transport({}:{} {:?})", e.code.category().name(), e.code.value(),
                                      transport_text(e));
            },
            [&](const Error::Timeout& e) {
                return e.reason.empty() ? fmt::format_to(out, "Timeout({})", compact_duration(e.after))
                                        : fmt::format_to(out, "Timeout({}, {:?})", compact_duration(e.after), e.reason);
            },
            [&](const Error::Segmentation& e) { return fmt::format_to(out, "Segmentation({:?})", e.message); },
            [&](const Error::BufferTooShort& e) {
                return fmt::format_to(out, "BufferTooShort {{ need: {}, have: {} }}", e.need, e.have);
            },
            [&](const Error::InvalidTag& e) { return fmt::format_to(out, "InvalidTag({:?})", e.message); },
            [&](const Error::OutOfRange& e) { return fmt::format_to(out, "OutOfRange({:?})", e.message); },
        },
        error.data());
}

}  // namespace

// Gives the same text as formatting the error with "{}", since both end in format_display.
std::string Error::message() const {
    std::string text;
    format_display(std::back_inserter(text), *this);
    return text;
}

// Errors of different kinds are unequal even when their contents match, as with an encoding and a
// segmentation error that both say "a".
bool operator==(const Error& a, const Error& b) noexcept {
    if (a.kind() != b.kind()) return false;
    return std::visit(
        [&]<class A>(const A& x) {
            // The kinds are already known to be equal, so as<A>() finds the alternative and the
            // pointer can be dereferenced. Without the check above it could be null.
            const A& y = *b.as<A>();
            if constexpr (std::is_same_v<A, Error::Protocol>) {
                return x.error_class == y.error_class && x.error_code == y.error_code;
            } else if constexpr (std::is_same_v<A, Error::Reject> || std::is_same_v<A, Error::Abort>) {
                return x.reason == y.reason;
            } else if constexpr (std::is_same_v<A, Error::RoutedPathTooLong>) {
                return x.dnet == y.dnet;
            } else if constexpr (std::is_same_v<A, Error::RoutedPathCapacityExceeded>) {
                return x.capacity == y.capacity;
            } else if constexpr (std::is_same_v<A, Error::Decoding>) {
                return x.offset == y.offset && x.message == y.message;
            } else if constexpr (std::is_same_v<A, Error::Transport>) {
                // Compares the stored message, not the text shown: an empty message differs from
                // one that spells out the system description, though both print alike.
                return x.code == y.code && x.message == y.message;
            } else if constexpr (std::is_same_v<A, Error::Timeout>) {
                return x.after == y.after && x.reason == y.reason;
            } else if constexpr (std::is_same_v<A, Error::BufferTooShort>) {
                return x.need == y.need && x.have == y.have;
            } else {
                // Taken by the kinds that carry just a message: Encoding, Segmentation, InvalidTag
                // and OutOfRange. A new kind with further fields needs its own branch, or those
                // fields would be left out of the comparison.
                return x.message == y.message;
            }
        },
        a.data());
}

// Uses the largest unit that fits at least once and writes the remainder as a decimal fraction,
// losing no precision. For 1500ms the total is 1500000000 ns, the seconds row gives 1 with
// 500000000 left over, and the result is "1.5s".
std::string compact_duration(std::chrono::nanoseconds duration) {
    struct Unit {
        std::int64_t nanos;
        int digits;  // fraction digits below this unit
        std::string_view suffix;
    };
    // The order matters: the loop takes the first row that fits, so the rows must go from large to
    // small. Each digits value is the power of ten of its nanos, which is the width a remainder
    // needs.
    static constexpr Unit units[] = {
        {1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "\u00b5s"}, {1, 0, "ns"}};
    // Negative durations are shown as zero, "0ns".
    const std::int64_t total = duration.count() < 0 ? 0 : duration.count();
    for (const Unit& unit : units) {
        // The nanosecond row is exempt from the size test, so that a total of 0 still finds a
        // unit.
        if (total < unit.nanos && unit.nanos != 1) continue;
        std::string text = fmt::format("{}", total / unit.nanos);
        if (const std::int64_t rest = total % unit.nanos; rest != 0) {
            // The padding keeps the leading zeros of the fraction: for 1s + 1ns the remainder 1
            // becomes "000000001" and the text "1.000000001s"; unpadded it would read "1.1s".
            std::string fraction = fmt::format("{:0{}}", rest, unit.digits);
            // Drops trailing zeros. As the remainder is not zero, at least one digit is left after
            // the point.
            fraction.erase(fraction.find_last_not_of('0') + 1);
            text += '.';
            text += fraction;
        }
        text += unit.suffix;
        return text;
    }
    return "0ns";
}

}  // namespace bacnet

fmt::format_context::iterator fmt::formatter<bacnet::Error>::format(const bacnet::Error& error,
                                                                    fmt::format_context& ctx) const {
    return debug ? bacnet::format_debug(ctx.out(), error) : bacnet::format_display(ctx.out(), error);
}
