// Shared plumbing for the two text forms of the stack's value types.
//
// Every type with a text form formats through fmt: "{}" gives the display
// form (what a user sees) and "{:?}" the debug form (what diagnostics show).
// Width, fill and radix options are accepted and ignored on purpose: a name
// is written unchanged and a number always in plain decimal.
#pragma once

#include "bacnet/fmt.hpp"

#include <string>

namespace bacnet::detail {

struct TextFormParser {
    bool debug = false;

    constexpr auto parse(fmt::format_parse_context& ctx) {
        auto it = ctx.begin();
        while (it != ctx.end() && *it != '}') {
            if (*it == '?') debug = true;
            ++it;
        }
        return it;
    }
};

}  // namespace bacnet::detail

namespace bacnet {

/// The display form of any value with a text form.
template <class T>
std::string to_display(const T& value) {
    return fmt::format("{}", value);
}

/// The debug form of any value with a text form.
template <class T>
std::string to_debug(const T& value) {
    return fmt::format("{:?}", value);
}

}  // namespace bacnet
