/*
 * Sends a long confirmed response as segments and lets the receive task steer the sending. The
 * coroutine send_segmented_complex_ack files a handle under the transaction key, sends a window of
 * segments, then sleeps on a doorbell until an event or the deadline. route_segmented_send_event
 * finds that handle and leaves a Segment-ACK or control event in it, which rings the bell. Both
 * sides use the handle and the table without locks, so they must share one strand. The handle also
 * owns the pending request, and so decides when its invoke identifier is free again.
 */
#include "server_state.hpp"
#include "transactions/segmented_response.hpp"

#include "bacnet/log.hpp"
#include "server_requests.hpp"

#include <boost/asio/this_coro.hpp>

namespace bacnet {
namespace {

using boost::asio::awaitable;

constexpr std::string_view segmented_response_target = "bacnet_server::segmentation";

// Takes the sender's entry out of the map however the task ends.
struct FiledSender {
    SegmentedSenders& senders;
    SegmentedTransactionKey key;
    // Used to compare identity, not to reach the handle. The coroutine's own shared pointer
    // outlives this guard, so the address cannot have been reused by a newer handle.
    const SegmentedSendHandle* handle;
    ~FiledSender() { senders.remove(key, handle); }
};

}  // namespace

bool SegmentedSendHandle::in_window(const SegmentAck& ack) const noexcept {
    return !control_sent_ && segment_ack_in_window(window_, ack);
}

void SegmentedSendHandle::awaiting(SegmentSendWindow window) { window_ = window; }

SegmentedSendHandle::Offer SegmentedSendHandle::offer(const SegmentAck& ack) {
    if (!in_window(ack)) return Offer::outside_window;
    // Tested after the window, so queue_full is reported just for acknowledgements that would have
    // counted.
    if (acks_.size() >= ack_queue_capacity) return Offer::queue_full;
    acks_.push_back(ack);
    // The last segment is through: the request is answered here, in the
    // order the requester's datagrams arrive, so that its next request
    // under this invoke identifier is never taken for a copy.
    if (ack.sequence_number + 1u == total_segments_) transaction_.complete();
    bell_->ring();
    return Offer::queued;
}

void SegmentedSendHandle::send_control(SegmentedSendControlEvent event) {
    // Kept apart from control_, which take_control empties: this flag stays set, so no
    // acknowledgement is queued once the event has been taken.
    control_sent_ = true;
    control_ = event;
    transaction_.complete();
    bell_->ring();
}

std::optional<SegmentAck> SegmentedSendHandle::take_ack() {
    if (acks_.empty()) return std::nullopt;
    SegmentAck ack = acks_.front();
    acks_.pop_front();
    return ack;
}

std::optional<SegmentedSendControlEvent> SegmentedSendHandle::take_control() {
    return std::exchange(control_, std::nullopt);
}

SegmentedSenders::Filing SegmentedSenders::file(const SegmentedTransactionKey& key,
                                                std::shared_ptr<SegmentedSendHandle> handle) {
    // Looked up before the capacity test, because a replacement does not grow the table and must
    // work even with 128 senders filed. The old handle goes back to the caller, which has to end
    // that sender.
    if (auto it = senders_.find(key); it != senders_.end()) {
        return Filing{true, std::exchange(it->second, std::move(handle))};
    }
    if (senders_.size() >= capacity) return Filing{};
    senders_.emplace(key, std::move(handle));
    return Filing{true, nullptr};
}

// A replaced sender still runs its cleanup when it ends. By then the key belongs to the newer
// sender, and the pointer comparison keeps that entry in place.
void SegmentedSenders::remove(const SegmentedTransactionKey& key, const SegmentedSendHandle* handle) {
    if (auto it = senders_.find(key); it != senders_.end() && it->second.get() == handle) senders_.erase(it);
}

std::shared_ptr<SegmentedSendHandle> SegmentedSenders::find(const SegmentedTransactionKey& key) const {
    auto it = senders_.find(key);
    return it == senders_.end() ? nullptr : it->second;
}

std::size_t SegmentedSenders::size() const { return senders_.size(); }

// The parameters are taken by value because the coroutine outlives the call that starts it;
// `state` keeps the network and the sender table alive across its suspensions.
awaitable<void> send_segmented_complex_ack(std::shared_ptr<ServerState> state, Requester requester,
                                           std::uint8_t invoke_id, ConfirmedServiceChoice service_choice,
                                           Bytes service_ack, std::uint16_t max_apdu_length,
                                           std::optional<std::uint8_t> max_segments,
                                           ConfirmedRequestTracker::PendingConfirmedRequest transaction) {
    auto segments = ComplexAckSegments::create(service_ack, invoke_id, service_choice, max_apdu_length, max_segments);
    if (!segments) {
        BACNET_LOG(warn, segmented_response_target,
                   "Response requires too many segments, aborting", ("error", segments.error()));
        // Completed before the co_await, so the request is not held as pending while the Abort is
        // being sent.
        transaction.complete();
        co_await send_server_abort(*state->network, requester, invoke_id, AbortReason::BUFFER_OVERFLOW);
        co_return;
    }
    SegmentSender sender(segments->size(), complex_ack_sender_options());
    auto bell = std::make_shared<runtime::Doorbell>(co_await boost::asio::this_coro::executor);
    auto handle = std::make_shared<SegmentedSendHandle>(bell, segments->size(), std::move(transaction));
    // Has to equal the key under which the receive task looks up events, or the acknowledgements
    // would not reach this sender.
    const auto key = segmented_transaction_key(requester.mac, requester.routed_source, invoke_id);
    auto filing = state->senders.file(key, handle);
    if (!filing.filed) {
        BACNET_LOG(warn, segmented_response_target,
                   "Too many active segmented ComplexAck senders, aborting", ("invoke_id", invoke_id));
        // Drops the last reference to the handle, and with it the pending request, before the
        // Abort suspends this task.
        handle.reset();
        co_await send_server_abort(*state->network, requester, invoke_id, AbortReason::BUFFER_OVERFLOW);
        co_return;
    }
    // Created once filing has succeeded, so each later co_return, and destruction of the suspended
    // coroutine, removes the entry.
    const FiledSender filed{state->senders, key, handle.get()};
    if (filing.replaced) {
        BACNET_LOG(warn, segmented_response_target, "Replacing active segmented ComplexAck sender for peer/invoke-id",
                   ("invoke_id", invoke_id));
        filing.replaced->send_control(CancelledByNewerTransaction{});
    }
    BACNET_LOG(debug, segmented_response_target,
               "Starting segmented ComplexAck send", ("total_segments", segments->size()),
               ("payload_len", service_ack.size()));

    auto step = sender.start(std::chrono::steady_clock::now());
    for (;;) {
        // The window is opened before the first segment leaves. An acknowledgement can arrive
        // while a send is suspended, and offer would drop it if the handle still showed the
        // previous window.
        if (step.sends()) handle->awaiting(sender.window());
        // The range excludes its end: from 2 to 3 sends the segment with index 2 alone.
        for (std::size_t i = step.send_from; i < step.send_to; ++i) {
            // Named, not a temporary inside the co_await expression.
            const Bytes octets = segments->encode(i);
            if (auto sent = co_await send_confirmed_response_apdu(*state->network, octets, requester, true); !sent) {
                BACNET_LOG(warn, segmented_response_target, "Failed to send segment", ("error", sent.error()));
                co_return;
            }
        }
        // Too many negative acknowledgements are answered with an Abort, whereas a requester that
        // stayed silent through the retries is sent nothing more.
        if (step.failed) {
            if (*step.failed == SegmentSender::Failure::TooManyNegativeAcks) {
                BACNET_LOG(warn, segmented_response_target, "Too many negative SegmentAcks, aborting segmented send",
                           ("invoke_id", invoke_id));
                co_await send_server_abort(*state->network, requester, invoke_id, AbortReason::TSM_TIMEOUT);
            } else {
                BACNET_LOG(warn, segmented_response_target, "SegmentAck retry budget exhausted, ending segmented send",
                           ("invoke_id", invoke_id));
            }
        }
        if (!sender.active()) co_return;
        // The next event: the control first, then a Segment-ACK, then the clock.
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            if (auto control = handle->take_control()) {
                if (const auto* abort = std::get_if<ClientAbort>(&*control)) {
                    BACNET_LOG(warn, segmented_response_target, "Client aborted segmented ComplexAck send",
                               ("invoke_id", abort->invoke_id), ("reason", abort->reason.value));
                } else {
                    BACNET_LOG(warn, segmented_response_target,
                               "Segmented ComplexAck send cancelled by newer same-peer transaction",
                               ("invoke_id", invoke_id));
                }
                co_return;
            }
            // Queued acknowledgements are taken before the deadline is tested, so one that arrived
            // in time still counts when this task wakes late. One that neither causes a send nor
            // ends the sender leads straight to the next.
            if (auto ack = handle->take_ack()) {
                step = sender.on_segment_ack(ack->sequence_number, ack->negative_ack, ack->actual_window_size, now);
                if (step.sends() || !sender.active()) break;
                continue;
            }
            if (now >= sender.deadline()) {
                step = sender.on_deadline(now);
                break;
            }
            // The task does not suspend between finding the handle empty and this wait, so on the
            // shared strand no event can slip in between. The wait ends by a ring or at the
            // deadline, and the loop then checks all three sources again.
            bell->ring_at(sender.deadline());
            if (!co_await bell->wait()) co_return;
        }
    }
}

bool route_segmented_send_event(SegmentedSenders& senders, const SegmentedTransactionKey& key,
                                const std::variant<SegmentAck, SegmentedSendControlEvent>& event) {
    auto handle = senders.find(key);
    if (!handle) return false;
    const auto* ack = std::get_if<SegmentAck>(&event);
    if (!ack) {
        handle->send_control(std::get<SegmentedSendControlEvent>(event));
        return true;
    }
    // The result affects logging alone: a dropped acknowledgement still belonged to a filed
    // sender, so the caller is told it was handled.
    switch (handle->offer(*ack)) {
        case SegmentedSendHandle::Offer::queued:
            break;
        case SegmentedSendHandle::Offer::outside_window:
            BACNET_LOG(debug, segmented_response_target, "Ignoring SegmentAck outside current segmented-send window",
                       ("invoke_id", ack->invoke_id), ("seq", ack->sequence_number), ("negative", ack->negative_ack));
            break;
        case SegmentedSendHandle::Offer::queue_full:
            BACNET_LOG(warn, segmented_response_target, "Dropping SegmentAck because segmented-send queue is full",
                       ("invoke_id", ack->invoke_id), ("seq", ack->sequence_number));
            break;
    }
    return true;
}

}  // namespace bacnet
