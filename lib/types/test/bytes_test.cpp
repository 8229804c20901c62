/*
 * Checks who owns the octets in Bytes, ByteBuffer and SmallOctets. The tests compare data pointers
 * as well as contents, because equal contents alone would not reveal a copy.
 */
#include "bacnet/types/bytes.hpp"

#include <gtest/gtest.h>

namespace bacnet {
namespace {

TEST(Bytes, SlicesShareTheBuffer) {
    std::vector<std::uint8_t> octets{1, 2, 3, 4, 5};
    const std::uint8_t* storage = octets.data();
    const Bytes whole = Bytes::from_vector(std::move(octets));
    EXPECT_EQ(whole.data(), storage);  // taken over, not copied

    // The end index is exclusive: 1 to 4 covers three octets.
    const Bytes middle = whole.slice(1, 4);
    EXPECT_EQ(middle.data(), storage + 1);
    EXPECT_EQ(middle.to_vector(), (std::vector<std::uint8_t>{2, 3, 4}));
    // Offsets count from the slice, not from the original buffer: 1 + 2 lands on the fourth octet,
    // which is the only one left.
    const Bytes tail = middle.slice_from(2);
    EXPECT_EQ(tail.data(), storage + 3);
    EXPECT_EQ(tail.size(), 1u);
    // An empty slice at the very end is valid.
    EXPECT_TRUE(whole.slice(5, 5).empty());
    // Finds the slice that a span into the same buffer denotes; the span starts at 1 + 1 = 2.
    EXPECT_EQ(whole.slice_of(middle.span().subspan(1)).data(), storage + 2);
}

TEST(Bytes, SliceOutlivesTheOriginal) {
    Bytes slice;
    {
        // The original is gone when this block ends, so the slice has to keep the storage alive.
        const Bytes whole = Bytes::copy_from(std::vector<std::uint8_t>{9, 8, 7});
        slice = whole.slice(1, 3);
    }
    EXPECT_EQ(slice.to_vector(), (std::vector<std::uint8_t>{8, 7}));
    EXPECT_EQ(slice, Bytes::copy_from(std::vector<std::uint8_t>{8, 7}));
}

TEST(ByteBuffer, AppendsBigEndianAndFreezesWithoutCopy) {
    ByteBuffer buffer;
    buffer.put_u8(0x81);
    buffer.put_u16(0x0A0B);
    buffer.put_u24(0x010203);
    buffer.put_u32(0xDEADBEEF);
    buffer.append(std::vector<std::uint8_t>{0xAA});
    // Has to be read before the move, as freeze takes the storage out of the buffer.
    const std::uint8_t* storage = buffer.data();
    const Bytes frozen = std::move(buffer).freeze();
    EXPECT_EQ(frozen.data(), storage);
    EXPECT_EQ(frozen.to_vector(),
              (std::vector<std::uint8_t>{0x81, 0x0A, 0x0B, 0x01, 0x02, 0x03, 0xDE, 0xAD, 0xBE, 0xEF, 0xAA}));
}

TEST(SmallOctets, HoldsSixInlineAndGrowsBeyond) {
    SmallOctets mac{127, 0, 0, 1, 0xBA, 0xC0};
    EXPECT_EQ(mac.size(), 6u);
    const std::uint8_t* inline_storage = mac.data();
    // An address within the object's own bytes shows that six octets need no separate allocation.
    EXPECT_GE(reinterpret_cast<const char*>(inline_storage), reinterpret_cast<const char*>(&mac));
    EXPECT_LT(reinterpret_cast<const char*>(inline_storage), reinterpret_cast<const char*>(&mac + 1));
    // 6 + 249 makes 255 octets, far past the inline room.
    for (int i = 0; i < 249; ++i) mac.push_back(static_cast<std::uint8_t>(i));
    EXPECT_EQ(mac.size(), 255u);
}

}  // namespace
}  // namespace bacnet
