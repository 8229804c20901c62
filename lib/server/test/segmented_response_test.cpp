/*
 * Checks the handle through which incoming events reach the sender of a segmented response.
 * Acknowledgements are routed by transaction key to the filed handle, which queues those that fit
 * the window last given to awaiting and discards the rest. The handle also owns the request's
 * admission in the tracker, so copies of the request are dropped until the last segment is
 * acknowledged, a control event arrives or the handle is destroyed.
 */
#include "transactions/segmented_response.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace bacnet::segmented_response_test {
namespace {

const std::uint8_t peer_mac[] = {127, 0, 0, 1, 0xBA, 0xC0};

SegmentAck client_ack(std::uint8_t sequence, bool negative = false) {
    return SegmentAck{negative, false, 9, sequence, 1};
}

// The invoke identifier 9 matches the key in Senders and the acknowledgements above. Repeated
// calls give identical requests, which is what makes the tracker see a copy.
ConfirmedRequest long_read() {
    ConfirmedRequest request;
    request.invoke_id = 9;
    request.service_choice = ConfirmedServiceChoice::READ_PROPERTY_MULTIPLE;
    request.segmented_response_accepted = true;
    request.service_request = Bytes::copy_from(std::vector<std::uint8_t>{0x0C, 2, 0, 0, 77, 0x1E, 0x09, 8, 0x1F});
    return request;
}

struct Senders {
    boost::asio::io_context io;
    SegmentedSenders senders;
    ConfirmedRequestTracker tracker;
    const SegmentedTransactionKey key = segmented_transaction_key(peer_mac, std::nullopt, 9);

    // A sender of `total` segments filed under `key`, answering the long read.
    std::shared_ptr<SegmentedSendHandle> file(std::size_t total) {
        auto admission = tracker.begin(peer_mac, std::nullopt, long_read());
        EXPECT_TRUE(admission);
        if (!admission) return nullptr;
        auto bell = std::make_shared<runtime::Doorbell>(io.get_executor());
        // The admission moves into the handle, so from here on the request stays admitted for as
        // long as the handle keeps it.
        auto handle = std::make_shared<SegmentedSendHandle>(bell, total, std::move(*admission));
        EXPECT_TRUE(senders.file(key, handle).filed);
        return handle;
    }
    bool route(const SegmentAck& ack) { return route_segmented_send_event(senders, key, ack); }
    // An empty result from begin means the tracker still holds this request and refuses the copy.
    bool copy_dropped() { return !tracker.begin(peer_mac, std::nullopt, long_read()); }
};

TEST(SegmentedSendHandle, StrayAcknowledgementsNeverReachTheQueue) {
    Senders s;
    auto handle = s.file(3);
    ASSERT_TRUE(handle);
    EXPECT_TRUE(s.route(client_ack(0)));  // before the first send: refused, yet taken
    EXPECT_FALSE(handle->take_ack());
    // The window runs from the first segment out up to, but not including, the second number: here
    // segment 1 alone is waiting.
    handle->awaiting(SegmentSendWindow{1, 2});
    // 160 strays are far more than the queue's 16 places, so if they were queued, the valid
    // acknowledgement after them would be lost.
    for (int i = 0; i < 40; ++i) {
        for (const SegmentAck& stray :
             {client_ack(0), client_ack(2), client_ack(7, true), SegmentAck{false, true, 9, 1, 1}}) {
            EXPECT_TRUE(s.route(stray));
        }
    }
    EXPECT_TRUE(s.route(client_ack(1)));
    const auto taken = handle->take_ack();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->sequence_number, 1);
    EXPECT_FALSE(handle->take_ack());

    // Valid ones beyond 16 waiting are dropped; no sender, nothing taken.
    for (int i = 0; i < 17; ++i) {
        // A negative Segment-ACK for 0, the segment just before the window, is valid: it asks for
        // segment 1 again.
        EXPECT_EQ(handle->offer(client_ack(0, true)),
                  i < 16 ? SegmentedSendHandle::Offer::queued : SegmentedSendHandle::Offer::queue_full);
    }
    EXPECT_FALSE(route_segmented_send_event(s.senders, segmented_transaction_key(peer_mac, std::nullopt, 10),
                                            client_ack(1)));
    // After a control event nothing more is queued.
    handle->send_control(ClientAbort{9, AbortReason::SEGMENTATION_NOT_SUPPORTED});
    // The same acknowledgement was accepted for this window earlier; now it is outside the window,
    // not merely turned away by a full queue.
    EXPECT_EQ(handle->offer(client_ack(1)), SegmentedSendHandle::Offer::outside_window);
}

TEST(SegmentedSendHandle, TheRequestStaysAdmittedUntilTheSendIsThrough) {
    Senders s;
    {
        auto handle = s.file(2);
        ASSERT_TRUE(handle);
        handle->awaiting(SegmentSendWindow{0, 1});
        EXPECT_TRUE(s.copy_dropped());
        // Segment 0 is the first of two, so acknowledging it doesn't release the request.
        s.route(client_ack(0));
        EXPECT_TRUE(s.copy_dropped());
        handle->awaiting(SegmentSendWindow{1, 2});
        s.route(client_ack(1, true));  // the last segment, acknowledged as the datagram is routed
        // Negative or not, naming the last segment means the client has them all. The release
        // happens during routing, before the sender takes the acknowledgement from the queue.
        EXPECT_EQ(s.tracker.size(), 0u);
        s.senders.remove(s.key, handle.get());
    }
    // A client Abort, a newer response, or the sender ending by itself.
    for (const int ending : {0, 1, 2}) {
        SCOPED_TRACE(ending);
        auto handle = s.file(2);
        ASSERT_TRUE(handle);
        handle->awaiting(SegmentSendWindow{0, 1});
        EXPECT_TRUE(s.copy_dropped());
        if (ending == 0) handle->send_control(ClientAbort{9, AbortReason::SEGMENTATION_NOT_SUPPORTED});
        if (ending == 1) handle->send_control(CancelledByNewerTransaction{});
        s.senders.remove(s.key, handle.get());
        // In the other two endings the test still holds the handle at the check below, so the
        // control event itself must release the request; here destroying the handle does.
        if (ending == 2) handle.reset();
        EXPECT_EQ(s.tracker.size(), 0u);
    }
}

}  // namespace
}  // namespace bacnet::segmented_response_test
