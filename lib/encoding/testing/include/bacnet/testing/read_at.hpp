// Runs a reader-based decoder from an offset of some octets, keeping where
// the reader stopped, so that a test or a fuzz target can check where a
// decoder ends.
#pragma once

#include "bacnet/encoding/application_value.hpp"
#include "bacnet/encoding/tag.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace bacnet::reading {

/// A decoder's result and the offset where its reader stopped.
template <class R>
struct Read : R {
    std::size_t next = 0;
};

/// `decode(reader, args...)` on a reader at `offset` of `data`.
template <class Decode, class... Args>
auto read_at(std::span<const std::uint8_t> data, std::size_t offset, Decode&& decode, Args&&... args) {
    TagReader reader(data, offset);
    auto result = std::forward<Decode>(decode)(reader, std::forward<Args>(args)...);
    return Read<decltype(result)>{std::move(result), reader.offset()};
}

inline constexpr auto read_tag = [](TagReader& reader) { return reader.tag(); };
inline constexpr auto read_value = [](TagReader& reader) { return reader.application_value(); };
inline constexpr auto skip_value = [](TagReader& reader) { return reader.skip_value(); };
inline constexpr auto validate_value = [](TagReader& reader) { return reader.validate_value(); };
inline constexpr auto read_enclosed = [](TagReader& reader, std::uint8_t number) {
    return reader.enclosed(number);
};
inline constexpr auto read_optional_context = [](TagReader& reader, std::uint8_t number) {
    return reader.optional_context(number);
};

}  // namespace bacnet::reading
