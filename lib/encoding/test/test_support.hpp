// Helpers shared by the encoding tests.
#pragma once

#include "bacnet/encoding/tag.hpp"
#include "bacnet/testing/read_at.hpp"
#include "bacnet/types/bytes.hpp"
#include "bacnet/types/error.hpp"
#include "bacnet/types/property_value.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace bacnet {

inline void PrintTo(const Tag& tag, std::ostream* os) {
    *os << (tag.tag_class == TagClass::Context ? "ctx " : "app ") << int{tag.number} << " lvt " << tag.lvt
        << (tag.is_opening ? " opening" : "") << (tag.is_closing ? " closing" : "");
}

inline void PrintTo(const PropertyValue& value, std::ostream* os) { *os << to_debug(value); }

namespace test {

using Octets = std::vector<std::uint8_t>;

inline Octets octets_of(const ByteBuffer& buffer) { return {buffer.span().begin(), buffer.span().end()}; }

using reading::Read;
using reading::read_at;
using reading::read_enclosed;
using reading::read_optional_context;
using reading::read_tag;
using reading::read_value;
using reading::skip_value;
using reading::validate_value;

/// Where the reader stopped, or the decoder's error.
template <class R>
Result<std::size_t> stopped_at(const Read<R>& read) {
    if (!read) return fail(read.error());
    return read.next;
}

/// Holds when `result` failed with a `Decoding` error at `offset` with exactly `message`.
template <class T>
::testing::AssertionResult is_decoding_error(const Result<T>& result, std::size_t offset, std::string_view message) {
    if (result) return ::testing::AssertionFailure() << "succeeded instead of failing";
    const auto* decoding = result.error().template as<Error::Decoding>();
    if (decoding == nullptr || decoding->offset != offset || decoding->message != message) {
        return ::testing::AssertionFailure() << "got " << to_debug(result.error()) << ", want Decoding at " << offset
                                           << ": \"" << message << '"';
    }
    return ::testing::AssertionSuccess();
}

/// Holds when `result` failed with an error of kind `A` (one that carries only
/// a message: Encoding, Segmentation, InvalidTag, OutOfRange) with exactly `message`.
template <class A, class T>
::testing::AssertionResult is_error(const Result<T>& result, std::string_view message) {
    if (result) return ::testing::AssertionFailure() << "succeeded instead of failing";
    const auto* error = result.error().template as<A>();
    if (error == nullptr || error->message != message) {
        return ::testing::AssertionFailure() << "got " << to_debug(result.error()) << ", want \"" << message << '"';
    }
    return ::testing::AssertionSuccess();
}

/// Holds when `result` failed with exactly `expected` (any kind), for
/// tables that mix `Decoding` and `BufferTooShort` refusals.
template <class T>
::testing::AssertionResult fails_with(const Result<T>& result, const Error& expected) {
    if (result) return ::testing::AssertionFailure() << "succeeded instead of failing";
    if (!(result.error() == expected)) {
        return ::testing::AssertionFailure() << "got " << to_debug(result.error()) << ", want " << to_debug(expected);
    }
    return ::testing::AssertionSuccess();
}

}  // namespace test
}  // namespace bacnet
