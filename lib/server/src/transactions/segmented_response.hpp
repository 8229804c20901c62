// The running senders of segmented Complex-ACKs, filed by transaction key so
// that the receive task can hand each its Segment-ACKs and the client's
// Abort. A sender is a task of its own around a `SegmentSender` with the
// responding role's policy. The receive task and the senders run on the
// server's strand, which owns these tables.
#pragma once

#include "bacnet/encoding/apdu.hpp"
#include "bacnet/runtime/doorbell.hpp"
#include "transactions/confirmed_request_tracker.hpp"
#include "transactions/segmented_send.hpp"
#include "transactions/transaction_key.hpp"

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <variant>

namespace bacnet {

/// What the receive task shares with one sender: its Segment-ACK queue, its
/// control event, the window it awaits and the admission of the request it
/// answers.
class SegmentedSendHandle {
public:
    static constexpr std::size_t ack_queue_capacity = 16;

    /// `transaction` is forgotten by the duplicate filter once the last
    /// segment's Segment-ACK is queued, a control event ends the sender, or
    /// the handle goes, whichever comes first.
    SegmentedSendHandle(std::shared_ptr<runtime::Doorbell> bell, std::size_t total_segments,
                        ConfirmedRequestTracker::PendingConfirmedRequest transaction = {})
        : bell_(std::move(bell)), total_segments_(total_segments), transaction_(std::move(transaction)) {}

    enum class Offer { queued, outside_window, queue_full };
    /// Queues a Segment-ACK that passes the window test
    /// (`segment_ack_in_window` for the awaited window, and no control
    /// event sent); one outside the window, or any once 16 wait, is dropped.
    Offer offer(const SegmentAck& ack);
    /// Tells the sender to end; the latest event wins, and no Segment-ACK is
    /// queued after it.
    void send_control(SegmentedSendControlEvent event);
    /// The segments of `window` are about to be sent: a Segment-ACK for
    /// them is awaited.
    void awaiting(SegmentSendWindow window);

    std::optional<SegmentAck> take_ack();
    std::optional<SegmentedSendControlEvent> take_control();

private:
    bool in_window(const SegmentAck& ack) const noexcept;

    std::shared_ptr<runtime::Doorbell> bell_;
    const std::size_t total_segments_;
    SegmentSendWindow window_{};
    bool control_sent_ = false;
    std::deque<SegmentAck> acks_;
    std::optional<SegmentedSendControlEvent> control_;
    ConfirmedRequestTracker::PendingConfirmedRequest transaction_;
};

/// At most 128 senders at once.
class SegmentedSenders {
public:
    static constexpr std::size_t capacity = 128;

    /// Files `handle` under `key`, replacing (and returning) the sender that
    /// was there; false in `filed` when 128 run already.
    struct Filing {
        bool filed = false;
        std::shared_ptr<SegmentedSendHandle> replaced;
    };
    Filing file(const SegmentedTransactionKey& key, std::shared_ptr<SegmentedSendHandle> handle);
    /// Removes the entry under `key` when it is still `handle`'s.
    void remove(const SegmentedTransactionKey& key, const SegmentedSendHandle* handle);
    std::shared_ptr<SegmentedSendHandle> find(const SegmentedTransactionKey& key) const;
    std::size_t size() const;

private:
    std::unordered_map<SegmentedTransactionKey, std::shared_ptr<SegmentedSendHandle>, SegmentedTransactionKeyHash>
        senders_;
};

/// Hands a requester's Segment-ACK or Abort to the sender under `key`: true
/// when one is filed there, whether it queued the Segment-ACK or dropped it
/// (outside the window, or the queue full); false when none is.
bool route_segmented_send_event(SegmentedSenders& senders, const SegmentedTransactionKey& key,
                                const std::variant<SegmentAck, SegmentedSendControlEvent>& event);

}  // namespace bacnet
