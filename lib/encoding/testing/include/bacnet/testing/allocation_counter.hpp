// Counting heap allocations in tests and benchmarks. Linking the object
// library `bacnet_allocation_counter` replaces the global operator new and
// delete of the binary; the replacements take precedence over
// AddressSanitizer's and allocate through malloc, which it still checks.
#pragma once

#include <cstddef>

namespace bacnet::testing {

void count_allocations(bool on) noexcept;
void reset_allocation_count() noexcept;
std::size_t allocation_count() noexcept;

/// Counts the allocations made while it is alive.
class AllocationCount {
public:
    AllocationCount() noexcept {
        reset_allocation_count();
        count_allocations(true);
    }
    ~AllocationCount() { count_allocations(false); }
    AllocationCount(const AllocationCount&) = delete;
    AllocationCount& operator=(const AllocationCount&) = delete;

    std::size_t count() const noexcept { return allocation_count(); }
};

}  // namespace bacnet::testing
