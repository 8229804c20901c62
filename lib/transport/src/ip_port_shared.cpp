/*
 * Provides what UDP ports share: making sockets, sending in order, receiving in bursts, stopping
 * tasks and reading port numbers. DatagramSender writes straight to the socket while it has room;
 * once it is full, datagrams queue in waiting_ and one drain coroutine empties the queue, with
 * draining_ telling senders to join it. mutex_ guards both and is not held across a suspension. A
 * socket on a driven context has to be registered with watch_socket before wait_readable can wait
 * on it, and its blocked sends are retried on a timer.
 */
#include "ip_port_shared.hpp"

#include "bacnet/runtime/driven_context.hpp"

#include "bacnet/log.hpp"
#include "peer_addresses.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bacnet::ip_port {

namespace asio = boost::asio;

std::string destination_text(const std::optional<asio::ip::address>& destination) {
    return destination ? destination->to_string() : std::string("none");
}

// Best effort: a failure is logged and the socket stays usable. The size is read back because the
// system may grant less than was requested without reporting an error.
void enlarge_receive_buffer(asio::ip::udp::socket& socket, std::string_view target) {
    boost::system::error_code ec;
    socket.set_option(asio::socket_base::receive_buffer_size(receive_buffer_request), ec);
    asio::socket_base::receive_buffer_size granted;
    if (!ec) socket.get_option(granted, ec);
    if (ec) {
        BACNET_LOG(debug, target, "UDP receive buffer left at the system's default", ("error", os_error(ec)));
        return;
    }
    // Linux reports twice what it grants to the datagrams themselves: the
    // other half is its own bookkeeping.
    BACNET_LOG(debug, target, "UDP receive buffer", ("requested", receive_buffer_request),
               ("granted", granted.value()));
}

// On an ordinary executor this is a plain shared socket. On a driven context the socket lives on
// the descriptor home, and the deleter removes its watch.
std::shared_ptr<asio::ip::udp::socket> make_socket(const runtime::Executor& home) {
    runtime::DrivenContext* driven = runtime::driven_context_of(home);
    if (driven == nullptr) return std::make_shared<asio::ip::udp::socket>(home);
    return std::shared_ptr<asio::ip::udp::socket>(
        new asio::ip::udp::socket(driven->descriptor_home()), [driven, held = home](asio::ip::udp::socket* socket) {
            // The watch is found by descriptor number, so it must be removed while the socket is
            // still open; once closed, the number may be reused for something else.
            if (socket->is_open()) {
                if (const auto watch = driven->watch_of(socket->native_handle())) {
                    driven->unwatch(socket->native_handle(), *watch);
                }
            }
            delete socket;
            // The executor held the context, whose reactor the socket was of.
            (void)held;
        });
}

// Does nothing and reports success for a socket outside a driven context. The socket must be open,
// since the watch is registered under its descriptor.
boost::system::error_code watch_socket(asio::ip::udp::socket& socket) {
    runtime::DrivenContext* driven = runtime::DrivenContext::of_descriptor_home(socket.get_executor());
    if (driven == nullptr) return {};
    const auto watched = driven->watch(socket.native_handle());
    if (!watched) return boost::system::error_code(watched.error().value(), boost::system::system_category());
    return {};
}

namespace {

// A datagram that waits while the system is out of buffers, or on a socket
// of a driven context (whose reactor nobody runs), is tried again after a
// pause: at first this one, doubled while the system stays out of buffers
// up to the longest.
constexpr auto first_retry = std::chrono::milliseconds(1);
// While buffers stay short the pauses run 1, 2, 4, 8, 16, 32, 64 ms and then remain at 64. A
// socket that merely would block does not lengthen them.
constexpr auto longest_retry = std::chrono::milliseconds(64);

// These errors mean "try later". Any other outcome, success included, is final for the datagram.
bool is_full(const boost::system::error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::no_buffer_space;
}

}  // namespace

// An empty result means the datagram was neither sent nor queued, and the caller still has it. Any
// other result is the outcome of the send.
std::optional<boost::system::error_code> DatagramSender::try_send(std::span<const asio::const_buffer> parts,
                                                                  const asio::ip::udp::endpoint& to) {
    std::lock_guard lock(mutex_);
    // Sending now would overtake the datagrams already queued.
    if (draining_) return std::nullopt;
    boost::system::error_code ec;
    socket_->send_to(parts, to, 0, ec);
    if (is_full(ec)) return std::nullopt;
    return ec;
}

asio::awaitable<boost::system::error_code> DatagramSender::send(std::span<const std::uint8_t> datagram,
                                                                const asio::ip::udp::endpoint& to) {
    // The socket is non-blocking: a datagram it takes at once leaves without
    // a round through the executor.
    std::optional<runtime::OneshotReceiver<boost::system::error_code>> done;
    bool start_drain = false;
    {
        std::lock_guard lock(mutex_);
        if (!draining_) {
            boost::system::error_code ec;
            socket_->send_to(asio::buffer(datagram.data(), datagram.size()), to, 0, ec);
            if (!is_full(ec)) co_return ec;
            // Set under the same lock as the queueing below, so later senders line up behind this
            // datagram. Only the call that turns draining_ on starts a drain, which keeps it to
            // one at a time.
            draining_ = start_drain = true;
        }
        auto [sent, receiver] = runtime::make_oneshot<boost::system::error_code>();
        // The queue holds its own copy of the octets, so it does not depend on the caller's span.
        waiting_.push_back({{datagram.begin(), datagram.end()}, to, std::move(sent)});
        done.emplace(std::move(receiver));
    }
    if (start_drain) {
        // A socket of a driven context is tried again on the sender's own
        // timers; any other socket is waited on where it lives.
        const runtime::Executor here = co_await asio::this_coro::executor;
        const bool driven = runtime::DrivenContext::of_descriptor_home(socket_->get_executor()) != nullptr;
        const runtime::Executor home = driven ? runtime::base_executor(here) : socket_->get_executor();
        (void)runtime::spawn(home, drain(home));
    }
    const std::optional<boost::system::error_code> sent = co_await done->receive();
    // An empty optional means the sending half went away without a result, which is reported as an
    // abort.
    co_return sent.value_or(asio::error::operation_aborted);
}

asio::awaitable<void> DatagramSender::drain(runtime::Executor timers) {
    // Keeps the sender alive while the coroutine runs. It is declared before ending, so it is
    // destroyed after it, and the destructor below can still use the sender's mutex and queue.
    const std::shared_ptr<DatagramSender> self = shared_from_this();
    // Ended early (its executor gone), the drain fails what still waits, and
    // later sends start one of their own.
    struct Ending {
        DatagramSender& sender;
        // The datagram taken off the queue for the current wait. It is no longer in waiting_, so
        // an early end has to fail it separately.
        std::optional<Waiting> head;
        bool finished = false;
        ~Ending() {
            // After a normal finish a later send may already have started a new drain; without
            // this test the old one would clear its draining_ and empty its queue.
            if (finished) return;
            std::deque<Waiting> left;
            {
                std::lock_guard lock(sender.mutex_);
                if (!sender.draining_) return;
                sender.draining_ = false;
                // The queue is swapped out under the lock and its senders are told after release,
                // so nothing they set off meets a held mutex.
                left.swap(sender.waiting_);
            }
            if (head) head->done.send(asio::error::operation_aborted);
            for (Waiting& waiting : left) waiting.done.send(asio::error::operation_aborted);
        }
    } ending{*this, std::nullopt, false};
    const bool driven = runtime::DrivenContext::of_descriptor_home(socket_->get_executor()) != nullptr;
    asio::steady_timer timer(timers);
    auto pause = first_retry;
    bool out_of_buffers = false;
    // The sends completed by a pass, told once the lock is released.
    std::vector<std::pair<runtime::OneshotSender<boost::system::error_code>, boost::system::error_code>> completed;
    for (;;) {
        bool drained = false;
        {
            // Every datagram that fits now leaves at once, in order.
            std::lock_guard lock(mutex_);
            while (!waiting_.empty()) {
                Waiting& front = waiting_.front();
                boost::system::error_code ec;
                socket_->send_to(asio::buffer(front.datagram), front.to, 0, ec);
                if (is_full(ec)) {
                    out_of_buffers = ec == asio::error::no_buffer_space;
                    break;
                }
                // Errors other than a full socket complete the datagram as well; its sender gets
                // the code and the queue moves on.
                completed.emplace_back(std::move(front.done), ec);
                waiting_.pop_front();
                pause = first_retry;
            }
            if (waiting_.empty()) {
                // Cleared under the lock that saw the queue empty. A send that comes after this
                // either goes straight out or starts a new drain, so no datagram is left behind
                // unnoticed.
                draining_ = false;
                drained = ending.finished = true;
            } else {
                // Moved out so that its octets stay in place during the wait without the lock.
                // draining_ remains set, so new datagrams go behind it and no other send uses the
                // socket meanwhile.
                ending.head.emplace(std::move(waiting_.front()));
                waiting_.pop_front();
            }
        }
        for (auto& [done, ec] : completed) done.send(ec);
        completed.clear();
        if (drained) co_return;
        Waiting& head = *ending.head;
        boost::system::error_code ec;
        // Out of buffers, the timer is used for ordinary sockets too, since the shortage is the
        // system's and not a matter of room in this socket.
        if (driven || out_of_buffers) {
            timer.expires_after(pause);
            (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            // Doubled after the wait, so the longer pause applies to the next attempt.
            if (out_of_buffers) pause = std::min(2 * pause, longest_retry);
            socket_->send_to(asio::buffer(head.datagram), head.to, 0, ec);
        } else {
            // The reactor sends it as soon as the socket has room.
            ec = std::get<0>(co_await socket_->async_send_to(asio::buffer(head.datagram), head.to,
                                                             asio::as_tuple(asio::use_awaitable)));
        }
        if (is_full(ec)) {
            out_of_buffers = ec == asio::error::no_buffer_space;
            std::lock_guard lock(mutex_);
            // Back to the front, because everything now in the queue was sent later.
            waiting_.push_front(std::move(head));
        } else {
            out_of_buffers = false;
            pause = first_retry;
            head.done.send(ec);
        }
        // Emptied before the next pass: the datagram is either completed or back in the queue, and
        // Ending must not complete it again.
        ending.head.reset();
    }
}

// Gives the next valid datagram, or nothing when the caller's loop should end. taken_without_wait
// belongs to the caller and carries the burst count from one call to the next.
asio::awaitable<std::optional<ReceivedDatagram>> next_datagram(const DestinationReceiver& receiver,
                                                               asio::ip::udp::socket& socket,
                                                               std::span<std::uint8_t> buffer,
                                                               std::size_t& taken_without_wait,
                                                               std::string_view target,
                                                               std::string_view error_message) {
    for (;;) {
        // One wake-up of the loop reads every datagram queued by then; the
        // wait (and the reactor's re-arming of the socket) comes only when
        // none is left.
        if (taken_without_wait >= receive_burst_limit) {
            taken_without_wait = 0;
            // Goes once through the executor's queue so that other work gets a turn even when
            // datagrams keep arriving.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }
        auto datagram = receiver.try_recv_from(socket, buffer);
        if (!datagram && is_would_block(datagram.error())) {
            // The real wait below lets other work run, so the burst starts again from zero.
            taken_without_wait = 0;
            datagram = co_await receiver.recv_from(socket, buffer);
        } else {
            // Refused datagrams and errors count too, so a run of malformed datagrams cannot hold
            // the executor either.
            ++taken_without_wait;
        }
        if (datagram) co_return *datagram;
        if (is_invalid_data(datagram.error())) {
            BACNET_LOG(debug, target, "Dropping UDP datagram with invalid destination metadata",
                       ("error", datagram.error()));
            continue;
        }
        // Cancellation is the ordinary way to stop and is not logged; both cases end the loop with
        // an empty result.
        if (!is_cancellation(datagram.error())) BACNET_LOG(warn, target, error_message, ("error", datagram.error()));
        co_return std::nullopt;
    }
}

// Aborts every filled slot before anything is awaited, so the tasks wind down side by side. The
// handles are returned for join_all to wait on.
std::vector<runtime::TaskHandle> abort_tasks(std::initializer_list<std::optional<runtime::TaskHandle>*> slots) {
    std::vector<runtime::TaskHandle> aborted;
    for (auto* slot : slots) {
        if (!*slot) continue;
        (*slot)->abort();
        aborted.push_back(std::move(**slot));
        // Moving from the handle leaves the optional engaged. The reset empties it, so a second
        // call skips the slot.
        slot->reset();
    }
    return aborted;
}

// The handles are taken by value so that they live in the coroutine while it is suspended.
asio::awaitable<void> join_all(std::vector<runtime::TaskHandle> tasks) {
    for (runtime::TaskHandle& task : tasks) co_await task.join();
}

}  // namespace bacnet::ip_port

namespace bacnet::peer_text {

// Accepts one optional '+' and then decimal digits only. Leading zeros are allowed, so "+0080"
// gives 80, and 0 is accepted as a port.
Result<std::uint16_t> udp_port(std::string_view text) {
    if (text.empty()) return refused("invalid port: cannot parse integer from empty string");
    std::string_view digits = text;
    if (digits.front() == '+') {
        digits.remove_prefix(1);
        if (digits.empty()) return refused("invalid port: invalid digit found in string");
    }
    std::uint32_t value = 0;
    for (char c : digits) {
        if (!is_digit(c)) return refused("invalid port: invalid digit found in string");
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Tested after each digit, so value never exceeds 65535 * 10 + 9 and cannot overflow 32
        // bits however long the text is. "65536" passes 6553 and is refused at its last digit.
        if (value > 0xFFFF) return refused("invalid port: number too large to fit in target type");
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace bacnet::peer_text
