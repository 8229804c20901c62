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

std::shared_ptr<asio::ip::udp::socket> make_socket(const runtime::Executor& home) {
    runtime::DrivenContext* driven = runtime::driven_context_of(home);
    if (driven == nullptr) return std::make_shared<asio::ip::udp::socket>(home);
    return std::shared_ptr<asio::ip::udp::socket>(
        new asio::ip::udp::socket(driven->descriptor_home()), [driven, held = home](asio::ip::udp::socket* socket) {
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

boost::system::error_code watch_socket(asio::ip::udp::socket& socket) {
    runtime::DrivenContext* driven = runtime::DrivenContext::of_descriptor_home(socket.get_executor());
    if (driven == nullptr) return {};
    const auto watched = driven->watch(socket.native_handle());
    if (!watched) return boost::system::error_code(watched.error().value(), boost::system::system_category());
    return {};
}

namespace {

// How often, and how many times, a send on a socket of a driven context
// tries again while the system's send buffer is full (rare for datagrams:
// a loopback or network send is handed on, or dropped, at once).
constexpr auto full_buffer_retry = std::chrono::milliseconds(1);
constexpr int full_buffer_tries = 1000;

bool is_full(const boost::system::error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again;
}

}  // namespace

asio::awaitable<boost::system::error_code> send_to(asio::ip::udp::socket& socket,
                                                   std::span<const std::uint8_t> datagram,
                                                   const asio::ip::udp::endpoint& to) {
    // The socket is non-blocking: a datagram it takes at once leaves without
    // a round through the executor, and only a full send buffer is waited on.
    boost::system::error_code ec;
    socket.send_to(asio::buffer(datagram.data(), datagram.size()), to, 0, ec);
    if (!is_full(ec)) co_return ec;
    if (runtime::DrivenContext::of_descriptor_home(socket.get_executor()) != nullptr) {
        // Nobody runs the socket's reactor: the send is tried again a while.
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (int tries = 0; tries < full_buffer_tries && is_full(ec); ++tries) {
            timer.expires_after(full_buffer_retry);
            co_await timer.async_wait(asio::use_awaitable);
            socket.send_to(asio::buffer(datagram.data(), datagram.size()), to, 0, ec);
        }
        co_return ec;
    }
    const auto [waited, sent] = co_await socket.async_send_to(asio::buffer(datagram.data(), datagram.size()), to,
                                                              asio::as_tuple(asio::use_awaitable));
    (void)sent;
    co_return waited;
}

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
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }
        auto datagram = receiver.try_recv_from(socket, buffer);
        if (!datagram && is_would_block(datagram.error())) {
            taken_without_wait = 0;
            datagram = co_await receiver.recv_from(socket, buffer);
        } else {
            ++taken_without_wait;
        }
        if (datagram) co_return *datagram;
        if (is_invalid_data(datagram.error())) {
            BACNET_LOG(debug, target, "Dropping UDP datagram with invalid destination metadata",
                       ("error", datagram.error()));
            continue;
        }
        if (!is_cancellation(datagram.error())) BACNET_LOG(warn, target, error_message, ("error", datagram.error()));
        co_return std::nullopt;
    }
}

std::vector<runtime::TaskHandle> abort_tasks(std::initializer_list<std::optional<runtime::TaskHandle>*> slots) {
    std::vector<runtime::TaskHandle> aborted;
    for (auto* slot : slots) {
        if (!*slot) continue;
        (*slot)->abort();
        aborted.push_back(std::move(**slot));
        slot->reset();
    }
    return aborted;
}

asio::awaitable<void> join_all(std::vector<runtime::TaskHandle> tasks) {
    for (runtime::TaskHandle& task : tasks) co_await task.join();
}

}  // namespace bacnet::ip_port

namespace bacnet::peer_text {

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
        if (value > 0xFFFF) return refused("invalid port: number too large to fit in target type");
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace bacnet::peer_text
