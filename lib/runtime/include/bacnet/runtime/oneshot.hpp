// A single reply from one coroutine to another.
//
//     auto [reply_tx, reply_rx] = make_oneshot<Frame>();
//     queue.try_send(Request{frame, std::move(reply_tx)});
//     std::optional<Frame> reply = co_await reply_rx.receive();
//
// Dropping the sender without sending is also an answer: the receiver gets
// nothing.
#pragma once

#include "bacnet/runtime/channel.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <utility>

namespace bacnet::runtime {

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot();

template <class T>
class OneshotSender {
public:
    OneshotSender() = default;
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&&) noexcept = default;
    OneshotSender(const OneshotSender&) = delete;
    OneshotSender& operator=(const OneshotSender&) = delete;

    /// Delivers `value`; false when the receiver is gone or a value was sent
    /// already. The sender is spent either way.
    bool send(T value) {
        if (!tx_) return false;
        const bool delivered = tx_.try_send(std::move(value));
        tx_.reset();
        return delivered;
    }

    /// True when sending can no longer deliver anything.
    bool is_closed() const { return !tx_ || tx_.is_closed(); }

private:
    template <class U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
    explicit OneshotSender(Sender<T> tx) : tx_(std::move(tx)) {}

    Sender<T> tx_;
};

template <class T>
class OneshotReceiver {
public:
    OneshotReceiver() = default;
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&&) noexcept = default;
    OneshotReceiver(const OneshotReceiver&) = delete;
    OneshotReceiver& operator=(const OneshotReceiver&) = delete;

    /// The value, once sent; nothing when the sender was dropped unanswered.
    /// Throws operation_aborted when cancelled; the value, if it comes later,
    /// can still be received.
    boost::asio::awaitable<std::optional<T>> receive() const { return rx_.receive(); }

    /// The value if it has arrived.
    std::optional<T> try_receive() const { return rx_.try_receive(); }

    /// True once the sender has sent or was dropped.
    bool is_closed() const { return rx_.is_closed(); }

    /// Rings `bell` when the value arrives or the sender goes.
    void set_doorbell(std::shared_ptr<Doorbell> bell) const { rx_.set_doorbell(std::move(bell)); }

private:
    template <class U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
    explicit OneshotReceiver(Receiver<T> rx) : rx_(std::move(rx)) {}

    Receiver<T> rx_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
    auto [tx, rx] = make_channel<T>(1);
    return {OneshotSender<T>(std::move(tx)), OneshotReceiver<T>(std::move(rx))};
}

}  // namespace bacnet::runtime
