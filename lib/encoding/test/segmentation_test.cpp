/*
 * Exercises how a payload is cut into segments and joined again, and how both ends track the
 * window between acknowledgements. split_payload yields at most 256 pieces, which a
 * SegmentReceiver files by 8-bit sequence number until reassemble joins them. SegmentReceiveWindow
 * is driven on its own: is_next is asked first, then accept_next takes the expected segment, while
 * accept_out_of_order classifies the others. SegmentSendWindow turns an acknowledged 8-bit number
 * into the segment index to send from next. No test shares objects with another, so they can run
 * in any order.
 */
#include "bacnet/encoding/segmentation.hpp"

#include "test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace bacnet::segmentation_test {
namespace {

using test::is_error;
using test::Octets;

// The parentheses matter: they ask for `length` copies of `value`, where braces would make a list
// of two octets.
Bytes filled(std::size_t length, std::uint8_t value) { return Bytes::copy_from(Octets(length, value)); }

// Values wrap after 255, so octet 256 is 0 again. Neighbouring octets still differ, and at a piece
// size of 480 the second piece starts at 224 rather than 0, which exposes pieces joined in the
// wrong order.
Octets counting(std::size_t length) {
    Octets octets(length);
    std::iota(octets.begin(), octets.end(), std::uint8_t{0});
    return octets;
}

TEST(SegmentReceiver, RefusesSegmentsAboveTheLargestApdu) {
    SegmentReceiver receiver;
    ASSERT_TRUE(receiver.receive(0, filled(1476, 0xAA)));
    // Number 0 is already held, so this refusal must also leave the stored copy alone; the next
    // one tries a number that is still free.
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
    // Starting with the highest number makes the receiver hold a place for 2 while 0 and 1 are
    // still missing. The segments differ in length, so the join cannot rely on a fixed segment
    // size.
    ASSERT_TRUE(receiver.receive(2, Bytes::copy_from(Octets{0x05})));
    ASSERT_TRUE(receiver.receive(0, Bytes::copy_from(Octets{0x01, 0x02})));
    ASSERT_TRUE(receiver.receive(1, Bytes::copy_from(Octets{0x03, 0x04})));
    EXPECT_EQ(receiver.reassemble(3), Bytes::copy_from(Octets{0x01, 0x02, 0x03, 0x04, 0x05}));
}

TEST(SegmentReceiver, DuplicateKeepsTheNewerCopy) {
    SegmentReceiver receiver;
    // The first copy is the longer one: if the second were merged into it instead of replacing it,
    // 0xA2 would survive in the result.
    ASSERT_TRUE(receiver.receive(0, Bytes::copy_from(Octets{0xA1, 0xA2})));
    ASSERT_TRUE(receiver.receive(0, Bytes::copy_from(Octets{0xB1})));
    EXPECT_EQ(receiver.reassemble(1), Bytes::copy_from(Octets{0xB1}));
}

TEST(SegmentReceiver, EmptySegmentCountsAsReceived) {
    SegmentReceiver receiver;
    // An empty segment adds nothing to the joined payload, yet it must stay distinguishable from
    // one that never arrived, or reassemble(2) would report segment 0 as missing.
    ASSERT_TRUE(receiver.receive(0, Bytes{}));
    ASSERT_TRUE(receiver.receive(1, Bytes::copy_from(Octets{0x07})));
    EXPECT_EQ(receiver.reassemble(2), Bytes::copy_from(Octets{0x07}));
}

TEST(SegmentReceiver, MissingSegmentFailsWithoutChangingTheReceiver) {
    SegmentReceiver receiver;
    ASSERT_TRUE(receiver.receive(0, Bytes::copy_from(Octets{0x01})));
    ASSERT_TRUE(receiver.receive(2, Bytes::copy_from(Octets{0x03})));
    // Two of the three segments are held, so counting them is not enough; the error has to name
    // the gap at 1.
    EXPECT_TRUE(is_error<Error::Segmentation>(receiver.reassemble(3), "missing segment 1 of 3"));
    // Numbers at or above the total are ignored.
    EXPECT_EQ(receiver.reassemble(1), Bytes::copy_from(Octets{0x01}));
    // The failure left everything in place; the late segment completes it.
    ASSERT_TRUE(receiver.receive(1, Bytes::copy_from(Octets{0x02})));
    EXPECT_EQ(receiver.reassemble(3), Bytes::copy_from(Octets{0x01, 0x02, 0x03}));
}

// Its record grows with the highest sequence number received, by what
// record_growth said beforehand, to places for 256 segments at most.
TEST(SegmentReceiver, SaysBeforehandWhatItsRecordGrowsBy) {
    // The first order raises the highest number by one each time. The second jumps to 5, 200 and
    // 255 and fills in lower numbers between, where the highest number does not change.
    for (const std::vector<std::uint8_t>& order : {std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
                                                  std::vector<std::uint8_t>{5, 0, 4, 200, 17, 255, 3}}) {
        SegmentReceiver receiver;
        EXPECT_EQ(receiver.record_octets(), 0u);
        for (const std::uint8_t seq : order) {
            const std::size_t before = receiver.record_octets();
            // Must be asked before receive, which changes the record. It is given only the
            // sequence number, so the announced growth cannot depend on the segment's length.
            const std::size_t growth = receiver.record_growth(seq);
            ASSERT_TRUE(receiver.receive(seq, filled(3, seq)));
            EXPECT_EQ(receiver.record_octets(), before + growth) << "segment " << int{seq};
        }
    }
    SegmentReceiver full;
    // The counter is wider than the sequence number because a std::uint8_t would wrap from 255 to
    // 0 and never reach 256. Empty segments still claim their places.
    for (std::size_t n = 0; n < 256; ++n) ASSERT_TRUE(full.receive(static_cast<std::uint8_t>(n), Bytes{}));
    // The place for 255 exists already, so receiving a duplicate there would cost nothing more.
    EXPECT_EQ(full.record_growth(255), 0u);
    EXPECT_LE(full.record_octets(), 256 * sizeof(std::optional<Bytes>));
    // A short message keeps a short record.
    SegmentReceiver short_one;
    // One segment needs one place; the bound of eight leaves room for some growth in advance but
    // not for reserving all 256 at once.
    ASSERT_TRUE(short_one.receive(0, filled(3, 0)));
    EXPECT_LE(short_one.record_octets(), 8 * sizeof(std::optional<Bytes>));
}

TEST(SegmentReceiver, TotalSegmentLimits) {
    SegmentReceiver empty;
    // A total of zero is a success with an empty payload, even on a receiver that has had no
    // segment.
    const auto none = empty.reassemble(0);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_TRUE(is_error<Error::Segmentation>(empty.reassemble(1), "missing segment 0 of 1"));

    SegmentReceiver full;
    Octets want;
    for (std::size_t n = 0; n < 256; ++n) {
        // The first octet repeats the sequence number, so a misplaced or repeated segment changes
        // the joined result.
        const Octets segment{static_cast<std::uint8_t>(n), 0x5A};
        ASSERT_TRUE(full.receive(static_cast<std::uint8_t>(n), Bytes::copy_from(segment)));
        want.insert(want.end(), segment.begin(), segment.end());
    }
    // 256 is the largest total that 8-bit numbers can tell apart: 0 to 255, each used once.
    const auto all = full.reassemble(256);
    ASSERT_TRUE(all) << to_debug(all.error());
    EXPECT_EQ(all->to_vector(), want);
    // Every possible number is held here, so the refusal has to come from the limit on the total
    // and not from a missing segment.
    EXPECT_TRUE(is_error<Error::Segmentation>(full.reassemble(257),
                                              "total_segments 257 exceeds maximum BACnet value (256)"));
}

TEST(SplitPayload, PieceSizes) {
    struct Case {
        std::size_t payload;
        std::size_t max_segment_size;
        std::vector<std::size_t> sizes;
    };
    // 1000 octets by 480 leave a short third piece of 40, while 960 divide evenly and must not
    // gain an empty piece at the end. An empty payload still gives one empty piece, so there is
    // something to send. The last two rows reach exactly 256 pieces, the most that is allowed.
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
        // Sizes and contents are compared separately: joined octets alone would look right even if
        // the cuts were in the wrong places.
        EXPECT_EQ(sizes, c.sizes);
        EXPECT_EQ(joined, payload);
    }
}

TEST(SplitPayload, PiecesOwnTheirOctets) {
    Octets payload = counting(10);
    const auto pieces = split_payload(payload, 4);
    ASSERT_TRUE(pieces);
    // Overwriting the source after the split shows whether the pieces hold copies; views into
    // `payload` would now read 0xFF. Ten octets by 4 give pieces of 4, 4 and 2, so index 2 is the
    // short last one.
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
    // A segment size of 0 is refused even for an empty payload, which would otherwise fit in one
    // piece. The count rounds up: 1000 octets by 3 fill 333 segments and leave one octet over,
    // hence 334.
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
    // Delivers the last piece first. The condition compares before it decrements, so the unsigned
    // counter visits 2, 1 and 0 and the loop ends without using a wrapped index.
    for (std::size_t n = pieces->size(); n-- > 0;) {
        // The narrowing keeps the number intact because a successful split has at most 256 pieces,
        // so the highest index is 255.
        ASSERT_TRUE(receiver.receive(static_cast<std::uint8_t>(n), (*pieces)[n]));
    }
    const auto joined = receiver.reassemble(pieces->size());
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->to_vector(), payload);
}

TEST(SegmentWindow, WindowSizeRange) {
    // The values sit on both sides of each limit: 0 and 128 are the nearest ones refused, 1 and
    // 127 the outermost ones accepted.
    for (const int size : {0, 1, 2, 126, 127, 128, 255}) {
        EXPECT_EQ(valid_window_size(static_cast<std::uint8_t>(size)), size >= 1 && size <= 127) << size;
    }
}

TEST(SegmentReceiveWindow, SegmentAckDueWhenTheWindowFillsOrTheLastArrives) {
    struct Case {
        const char* name;
        std::uint8_t window;
        bool acknowledge_first;
        std::size_t count;
        std::vector<std::size_t> acked;  // indexes whose acceptance is acknowledged
    };
    // With window 3 and seven segments, 2 and 5 fill a window and 6 is acknowledged because it is
    // the last. Acknowledging segment 0 at once starts a new window after it, so the next ones
    // fill at 3 and 6. A lone segment is acknowledged although 126 places in its window remain
    // free.
    const Case cases[] = {
        {"window 1", 1, false, 3, {0, 1, 2}},
        {"window 3", 3, false, 7, {2, 5, 6}},
        {"window 3, first at once", 3, true, 7, {0, 3, 6}},
        {"window 127, one segment", 127, false, 1, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SegmentReceiveWindow window{.window_size = c.window};
        std::vector<std::size_t> acked;
        for (std::size_t n = 0; n < c.count; ++n) {
            const auto sequence = static_cast<std::uint8_t>(n);
            ASSERT_TRUE(window.is_next(sequence));
            // False only for the final segment, which makes its acknowledgement due however full
            // the window is.
            const bool more = n + 1 < c.count;
            // A true result means that an acknowledgement is due, and the window has by then
            // already recorded it: last_acknowledged has moved up and in_window is back at 0. The
            // caller must not reset them again.
            if (window.accept_next(sequence, more, c.acknowledge_first && n == 0)) {
                acked.push_back(n);
                EXPECT_EQ(window.last_acknowledged, sequence);
                EXPECT_EQ(window.in_window, 0);
            }
            // Moves on with every accepted segment, acknowledged or not; the gap between it and
            // last_acknowledged is what makes later copies recognisable as duplicates.
            EXPECT_EQ(window.last_received, sequence);
        }
        EXPECT_EQ(acked, c.acked);
    }
}

TEST(SegmentReceiveWindow, SequenceNumbersWrapAfter255) {
    SegmentReceiveWindow window{.window_size = 4};
    for (int n = 0; n < 256; ++n) {
        const auto sequence = static_cast<std::uint8_t>(n);
        ASSERT_TRUE(window.is_next(sequence)) << n;
        // With window 4 the acknowledgements fall on 3, 7, 11 and so on up to 255. The 256
        // segments fill whole windows, so the wrap coincides with the start of a new one.
        EXPECT_EQ(window.accept_next(sequence, true), n % 4 == 3) << n;
    }
    // 255 + 1 wraps to 0, so a long transfer carries on with number 0, and 255 has become an old
    // segment.
    EXPECT_EQ(window.expected_sequence, 0);
    EXPECT_TRUE(window.is_next(0));
    EXPECT_FALSE(window.is_next(255));
}

TEST(SegmentReceiveWindow, OutOfOrderSegments) {
    using OutOfOrder = SegmentReceiveWindow::OutOfOrder;
    struct Case {
        const char* name;
        std::uint8_t last_acknowledged;
        std::uint8_t last_received;
        // Copies already dropped since the count was last cleared. Once it equals the window size,
        // the next duplicate is answered with duplicates_exhausted and the count returns to 0.
        std::uint8_t duplicate_count;
        std::uint8_t sequence;
        OutOfOrder answer;
        // Window start afterwards under restarts_window and keeps_window.
        std::uint8_t restarted_start;
        // Differs from restarted_start only for duplicates_exhausted. A gap moves the start up to
        // the last received segment under either rule.
        std::uint8_t kept_start;
        std::uint8_t duplicates_after;
    };
    // Window size 2 throughout: two copies are dropped silently.
    const Case cases[] = {
        {"copy of the window start", 10, 12, 0, 10, OutOfOrder::duplicate, 10, 10, 1},
        {"copy of the last received", 10, 12, 1, 12, OutOfOrder::duplicate, 10, 10, 2},
        {"allowance spent", 10, 12, 2, 11, OutOfOrder::duplicates_exhausted, 12, 10, 0},
        {"ahead of the window", 10, 12, 1, 14, OutOfOrder::gap, 12, 12, 0},
        {"behind the window", 10, 12, 0, 9, OutOfOrder::gap, 12, 12, 0},
        {"all acknowledged", 12, 12, 0, 12, OutOfOrder::gap, 12, 12, 0},
        {"spanning 255 to 0: start", 254, 1, 0, 254, OutOfOrder::duplicate, 254, 254, 1},
        {"spanning 255 to 0: 255", 254, 1, 0, 255, OutOfOrder::duplicate, 254, 254, 1},
        {"spanning 255 to 0: 0", 254, 1, 0, 0, OutOfOrder::duplicate, 254, 254, 1},
        {"spanning 255 to 0: end", 254, 1, 1, 1, OutOfOrder::duplicate, 254, 254, 2},
        {"spanning 255 to 0: ahead", 254, 1, 0, 3, OutOfOrder::gap, 1, 1, 0},
        {"spanning 255 to 0: behind", 254, 1, 0, 253, OutOfOrder::gap, 1, 1, 0},
        {"spanning 255 to 0: spent", 254, 1, 2, 255, OutOfOrder::duplicates_exhausted, 1, 254, 0},
        {"ending at 255: ahead across 0", 250, 255, 0, 1, OutOfOrder::gap, 255, 255, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const DuplicateNak rule : {DuplicateNak::restarts_window, DuplicateNak::keeps_window}) {
            // Built afresh for each rule, because accept_out_of_order changes the window. The cast
            // wraps the expected number, so a last received 255 is followed by 0.
            SegmentReceiveWindow window{.window_size = 2,
                                        .expected_sequence = static_cast<std::uint8_t>(c.last_received + 1),
                                        .last_acknowledged = c.last_acknowledged,
                                        .last_received = c.last_received,
                                        .duplicate_count = c.duplicate_count};
            EXPECT_EQ(window.accept_out_of_order(c.sequence, rule), c.answer);
            EXPECT_EQ(window.last_acknowledged,
                      rule == DuplicateNak::restarts_window ? c.restarted_start : c.kept_start);
            EXPECT_EQ(window.duplicate_count, c.duplicates_after);
            // Whatever the answer, an out-of-order segment is not taken in: the last received and
            // the expected number stay as they were.
            EXPECT_EQ(window.last_received, c.last_received);
            EXPECT_EQ(window.expected_sequence, static_cast<std::uint8_t>(c.last_received + 1));
        }
    }
}

TEST(SegmentReceiveWindow, DuplicateRulesDifferAfterTheAllowance) {
    // Window 2, segments 0 to 2 in with 1 acknowledged: copies of 1 and 2
    // are duplicates. After the allowance, one rule turns the next copy into
    // a gap, the other grants a new allowance.
    for (const DuplicateNak rule : {DuplicateNak::restarts_window, DuplicateNak::keeps_window}) {
        SegmentReceiveWindow window{.window_size = 2};
        ASSERT_FALSE(window.accept_next(0, true));
        ASSERT_TRUE(window.accept_next(1, true));
        ASSERT_FALSE(window.accept_next(2, true));
        using OutOfOrder = SegmentReceiveWindow::OutOfOrder;
        EXPECT_EQ(window.accept_out_of_order(2, rule), OutOfOrder::duplicate);
        EXPECT_EQ(window.accept_out_of_order(1, rule), OutOfOrder::duplicate);
        // Two copies have used up the allowance of window size 2, so the third is no longer
        // dropped silently.
        EXPECT_EQ(window.accept_out_of_order(2, rule), OutOfOrder::duplicates_exhausted);
        // Under restarts_window the start has moved to 2, equal to the last received, which leaves
        // no span for duplicates. Under keeps_window it is still 1 and the count is back at 0, so
        // the copy of 2 is dropped once more.
        EXPECT_EQ(window.accept_out_of_order(2, rule),
                  rule == DuplicateNak::restarts_window ? OutOfOrder::gap : OutOfOrder::duplicate);
        // Either way the transfer resumes with the next segment.
        EXPECT_TRUE(window.is_next(3));
    }
}

TEST(SegmentSendWindow, WhereASegmentAckMovesTheWindow) {
    struct Case {
        const char* name;
        // Segment indexes, the end not included: {2, 5} has segments 2, 3 and 4 outstanding. They
        // are wider than the 8-bit number in the acknowledgement, so an end of 256 can be written.
        SegmentSendWindow window;
        std::uint8_t sequence;
        bool negative;
        std::optional<std::size_t> ignored;         // NakBeforeWindow::ignored
        std::optional<std::size_t> resends_window;  // NakBeforeWindow::resends_window
    };
    // An acknowledgement within the window moves the start to the segment after the one it names,
    // negative or not: 3 in {2, 5} gives 4. Only a negative one for the segment just before the
    // start differs by rule, giving 2 again under resends_window. Segment 255 leads to index 256,
    // not to 0, and a window starting at 0 has no predecessor, so 255 is ignored there.
    const Case cases[] = {
        {"first of the window", {2, 5}, 2, false, 3, 3},
        {"last of the window", {2, 5}, 4, false, 5, 5},
        {"negative within", {2, 5}, 3, true, 4, 4},
        {"one past the window", {2, 5}, 5, false, std::nullopt, std::nullopt},
        {"before, positive", {2, 5}, 1, false, std::nullopt, std::nullopt},
        {"before, negative", {2, 5}, 1, true, std::nullopt, 2},
        {"two before, negative", {2, 5}, 0, true, std::nullopt, std::nullopt},
        {"window at 0, negative 255", {0, 1}, 255, true, std::nullopt, std::nullopt},
        {"segment 255", {255, 256}, 255, false, 256, 256},
        {"nothing sent", {3, 3}, 3, false, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.window.next_start(c.sequence, c.negative, NakBeforeWindow::ignored), c.ignored);
        EXPECT_EQ(c.window.next_start(c.sequence, c.negative, NakBeforeWindow::resends_window), c.resends_window);
    }
}

}  // namespace
}  // namespace bacnet::segmentation_test
