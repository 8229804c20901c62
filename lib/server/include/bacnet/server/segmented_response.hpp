// The running senders of segmented Complex-ACKs, filed by transaction key so
// that the receive task can hand each its Segment-ACKs and the client's
// Abort. A sender is a task of its own around a SegmentedComplexAckSender.
#pragma once

#include "bacnet/encoding/apdu.hpp"
#include "bacnet/runtime/doorbell.hpp"
#include "bacnet/server/segmented_send.hpp"
#include "bacnet/server/transaction_key.hpp"

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace bacnet {

/// What the receive task shares with one sender.
class SegmentedSendHandle {
public:
    static constexpr std::size_t ack_queue_capacity = 16;

    explicit SegmentedSendHandle(std::shared_ptr<runtime::Doorbell> bell) : bell_(std::move(bell)) {}

    /// Queues a Segment-ACK; dropped when 16 wait already.
    void offer(const SegmentAck& ack);
    /// Tells the sender to end; the latest event wins.
    void send_control(SegmentedSendControlEvent event);

    std::optional<SegmentAck> take_ack();
    std::optional<SegmentedSendControlEvent> take_control();

private:
    std::shared_ptr<runtime::Doorbell> bell_;
    std::mutex mutex_;
    std::deque<SegmentAck> acks_;
    std::optional<SegmentedSendControlEvent> control_;
};

/// At most 128 senders at once; the lock is held only to file, find and
/// remove.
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
    mutable std::mutex mutex_;
    std::unordered_map<SegmentedTransactionKey, std::shared_ptr<SegmentedSendHandle>, SegmentedTransactionKeyHash>
        senders_;
};

}  // namespace bacnet
