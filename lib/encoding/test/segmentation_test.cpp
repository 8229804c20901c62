#include "bacnet/encoding/segmentation.hpp"

#include "test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace bacnet {
namespace {

using test::is_error;
using test::Octets;

Bytes filled(std::size_t length, std::uint8_t value) { return Bytes::copy_from(Octets(length, value)); }

Octets counting(std::size_t length) {
    Octets octets(length);
    std::iota(octets.begin(), octets.end(), std::uint8_t{0});
    return octets;
}

TEST(SegmentReceiver, RefusesSegmentsAboveTheLargestApdu) {
    SegmentReceiver receiver;
    ASSERT_TRUE(receiver.receive(0, filled(1476, 0xAA)));
    EXPECT_TRUE(is_error<Error::Segmentation>(receiver.receive(0, filled(1477, 0xBB)),
                                              "segment size 1477 exceeds maximum 1476"));
    EXPECT_TRUE(is_error<Error::Segmentation>(receiver.receive(1, filled(1477, 0xBB)),
                                              "segment size 1477 exceeds maximum 1476"));
    // Neither refusal stored anything: segment 0 is still the first one.
    EXPECT_EQ(receiver.reassemble(1), filled(1476, 0xAA));
    EXPECT_TRUE(is_error<Error::Segmentation>(receiver.reassemble(2), "missing segment 1 of 2"));
}

TEST(SegmentReceiver, JoinsInSequenceOrderWhateverTheArrivalOrder) {
    SegmentReceiver receiver;
    ASSERT_TRUE(receiver.receive(2, Bytes::copy_from(Octets{0x05})));
    ASSERT_TRUE(receiver.receive(0, Bytes::copy_from(Octets{0x01, 0x02})));
    ASSERT_TRUE(receiver.receive(1, Bytes::copy_from(Octets{0x03, 0x04})));
    EXPECT_EQ(receiver.reassemble(3), Bytes::copy_from(Octets{0x01, 0x02, 0x03, 0x04, 0x05}));
}

TEST(SegmentReceiver, DuplicateKeepsTheNewerCopy) {
    SegmentReceiver receiver;
    ASSERT_TRUE(receiver.receive(0, Bytes::copy_from(Octets{0xA1, 0xA2})));
    ASSERT_TRUE(receiver.receive(0, Bytes::copy_from(Octets{0xB1})));
    EXPECT_EQ(receiver.reassemble(1), Bytes::copy_from(Octets{0xB1}));
}

TEST(SegmentReceiver, EmptySegmentCountsAsReceived) {
    SegmentReceiver receiver;
    ASSERT_TRUE(receiver.receive(0, Bytes{}));
    ASSERT_TRUE(receiver.receive(1, Bytes::copy_from(Octets{0x07})));
    EXPECT_EQ(receiver.reassemble(2), Bytes::copy_from(Octets{0x07}));
}

TEST(SegmentReceiver, MissingSegmentFailsWithoutChangingTheReceiver) {
    SegmentReceiver receiver;
    ASSERT_TRUE(receiver.receive(0, Bytes::copy_from(Octets{0x01})));
    ASSERT_TRUE(receiver.receive(2, Bytes::copy_from(Octets{0x03})));
    EXPECT_TRUE(is_error<Error::Segmentation>(receiver.reassemble(3), "missing segment 1 of 3"));
    // Numbers at or above the total are ignored.
    EXPECT_EQ(receiver.reassemble(1), Bytes::copy_from(Octets{0x01}));
    // The failure left everything in place; the late segment completes it.
    ASSERT_TRUE(receiver.receive(1, Bytes::copy_from(Octets{0x02})));
    EXPECT_EQ(receiver.reassemble(3), Bytes::copy_from(Octets{0x01, 0x02, 0x03}));
}

TEST(SegmentReceiver, TotalSegmentLimits) {
    SegmentReceiver empty;
    const auto none = empty.reassemble(0);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_TRUE(is_error<Error::Segmentation>(empty.reassemble(1), "missing segment 0 of 1"));

    SegmentReceiver full;
    Octets want;
    for (std::size_t n = 0; n < 256; ++n) {
        const Octets segment{static_cast<std::uint8_t>(n), 0x5A};
        ASSERT_TRUE(full.receive(static_cast<std::uint8_t>(n), Bytes::copy_from(segment)));
        want.insert(want.end(), segment.begin(), segment.end());
    }
    const auto all = full.reassemble(256);
    ASSERT_TRUE(all) << to_debug(all.error());
    EXPECT_EQ(all->to_vector(), want);
    EXPECT_TRUE(is_error<Error::Segmentation>(full.reassemble(257),
                                              "total_segments 257 exceeds maximum BACnet value (256)"));
}

TEST(SplitPayload, PieceSizes) {
    struct Case {
        std::size_t payload;
        std::size_t max_segment_size;
        std::vector<std::size_t> sizes;
    };
    const Case cases[] = {
        {1000, 480, {480, 480, 40}},
        {960, 480, {480, 480}},
        {480, 480, {480}},
        {5, 1476, {5}},
        {0, 480, {0}},
        {256, 1, std::vector<std::size_t>(256, 1)},
        {1024, 4, std::vector<std::size_t>(256, 4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} octets by {}", c.payload, c.max_segment_size));
        const Octets payload = counting(c.payload);
        const auto pieces = split_payload(payload, c.max_segment_size);
        ASSERT_TRUE(pieces) << to_debug(pieces.error());
        std::vector<std::size_t> sizes;
        Octets joined;
        for (const auto& piece : *pieces) {
            sizes.push_back(piece.size());
            joined.insert(joined.end(), piece.begin(), piece.end());
        }
        EXPECT_EQ(sizes, c.sizes);
        EXPECT_EQ(joined, payload);
    }
}

TEST(SplitPayload, PiecesOwnTheirOctets) {
    Octets payload = counting(10);
    const auto pieces = split_payload(payload, 4);
    ASSERT_TRUE(pieces);
    std::ranges::fill(payload, 0xFF);
    EXPECT_EQ((*pieces)[0].to_vector(), (Octets{0, 1, 2, 3}));
    EXPECT_EQ((*pieces)[2].to_vector(), (Octets{8, 9}));
}

TEST(SplitPayload, Refusals) {
    struct Case {
        std::size_t payload;
        std::size_t max_segment_size;
        const char* message;
    };
    const Case cases[] = {
        {100, 0, "payload cannot be segmented with max segment size 0"},
        {0, 0, "payload cannot be segmented with max segment size 0"},
        {257, 1, "payload requires 257 segments, maximum is 256"},
        {1000, 3, "payload requires 334 segments, maximum is 256"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(is_error<Error::Segmentation>(split_payload(counting(c.payload), c.max_segment_size), c.message));
    }
}

TEST(Segmentation, SplitThenReassembleRestoresThePayload) {
    const Octets payload = counting(1000);
    const auto pieces = split_payload(payload, 480);
    ASSERT_TRUE(pieces);
    SegmentReceiver receiver;
    for (std::size_t n = pieces->size(); n-- > 0;) {
        ASSERT_TRUE(receiver.receive(static_cast<std::uint8_t>(n), (*pieces)[n]));
    }
    const auto joined = receiver.reassemble(pieces->size());
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->to_vector(), payload);
}

}  // namespace
}  // namespace bacnet
