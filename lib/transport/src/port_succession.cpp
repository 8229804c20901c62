/*
 * Hands out ids from one atomic counter, unique across threads, the first being 1.
 */
#include "bacnet/transport/port_succession.hpp"

#include <atomic>

namespace bacnet {

namespace {
std::atomic<std::uint64_t> last_succession{0};
}  // namespace

PortSuccession::PortSuccession() noexcept : id_(last_succession.fetch_add(1, std::memory_order_relaxed) + 1) {}

}  // namespace bacnet
