// Small helpers shared by the constructed-value codecs of this library.
#pragma once

#include "bacnet/encoding/tag.hpp"
#include "bacnet/types/error.hpp"
#include "bacnet/types/property_value.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace bacnet::detail {

/// A refusal of the list form at `position`.
inline Error at(std::size_t position, std::string_view message) {
    return Error::decoding(position, std::string(message));
}

/// The item at `cursor` of a list form, or null past its end.
inline const PropertyValue* item_at(std::span<const PropertyValue> items, std::size_t cursor) {
    return cursor < items.size() ? &items[cursor] : nullptr;
}

}  // namespace bacnet::detail
