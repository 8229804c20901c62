/*
 * Adapts handle_add_list_element to the three-argument handler form, leaving the acknowledgement
 * buffer unused.
 */
#include "handlers/list_elements.hpp"
#include "handlers.hpp"

namespace bacnet {

ElementResult add_list_element(ObjectDatabase& database, std::span<const std::uint8_t> data, ByteBuffer&) {
    return handle_add_list_element(database, data);
}

}  // namespace bacnet
