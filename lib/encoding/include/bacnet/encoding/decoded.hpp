#pragma once

#include <cstddef>

namespace bacnet {

/// A decoded item and the offset of the first octet after it.
template <class T>
struct Decoded {
    T value;
    std::size_t next;
};

}  // namespace bacnet
