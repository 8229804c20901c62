// fmt, as the stack includes it.
//
// fmt 9 compiles its whole formatting engine (integers, floats, padding,
// escapes) into every unit that formats to a buffer, though its shared
// library holds that engine already. Declaring the library's instance here
// makes each unit call it instead: a unit with a few formatters emits a third
// less code and compiles a third faster. fmt 10 declares it itself.
//
// Only g++ is given the declaration: clang mangles the instance's dependent
// signature differently from the g++ that built the library, so its units
// would call a symbol the library does not have.
#pragma once

#include <fmt/format.h>

#if FMT_VERSION >= 90000 && FMT_VERSION < 100000 && !defined(FMT_HEADER_ONLY) && !defined(__clang__)
FMT_BEGIN_NAMESPACE
namespace detail {
extern template FMT_API void vformat_to<char>(buffer<char>&, basic_string_view<char>,
                                              basic_format_args<FMT_BUFFER_CONTEXT(type_identity_t<char>)>, locale_ref);
}  // namespace detail
FMT_END_NAMESPACE
#endif
