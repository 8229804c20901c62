#include "varno/core/siphash.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace varno::core {
namespace {

// Keys 0 and 0 over the octets 0, 1, 2, ... of each length: the values that
// CPython's own SipHash-1-3 gives for bytes when its hash seed is 0.
TEST(SipHash13, MatchesAnIndependentImplementation) {
    const std::pair<std::size_t, std::uint64_t> cases[] = {
        {1, 0x68a914128e01e473ULL},  {7, 0x2f098ab0c751325aULL},  {8, 0xead411e67ebe2eeaULL},
        {9, 0x75927f9d95124362ULL},  {15, 0xf30eb725bb91c9eaULL}, {16, 0x8972188433a5c5b7ULL},
        {17, 0x4883c49a2c009c1dULL}, {40, 0x95bc321ab41d8206ULL},
    };
    for (const auto& [length, expected] : cases) {
        std::vector<std::uint8_t> data(length);
        std::iota(data.begin(), data.end(), std::uint8_t{0});
        EXPECT_EQ(siphash13(0, 0, data), expected) << "length " << length;
    }
}

}  // namespace
}  // namespace varno::core
