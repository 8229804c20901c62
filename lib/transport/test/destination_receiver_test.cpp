/*
 * Sends real datagrams over loopback and checks that the receiver reports the address each was
 * sent to, refuses those that are cut short or lack that address, and can read two sockets as one.
 * Each receive is a coroutine spawned on the test's `io_context`, which runs only inside a bounded
 * `run_for` on the test's own thread; its future is then polled. A receiver is configured from one
 * socket, but the socket to read is passed to each call. The last test checks the host's address
 * list and needs no datagrams.
 */
#include "destination_receiver.hpp"
#include "bacnet/transport/local_addresses.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace bacnet::destination_receiver_test {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;

// Receives one datagram with a bounded wait; an empty optional means nothing came.
std::optional<Result<ReceivedDatagram>> receive_one(asio::io_context& io, ip::udp::socket& socket,
                                                    const DestinationReceiver& receiver,
                                                    std::span<std::uint8_t> buffer) {
    // Only queues the coroutine; it makes progress inside `run_for` below.
    auto future = asio::co_spawn(io, receiver.recv_from(socket, buffer), asio::use_future);
    // An `io_context` that ran out of work stays stopped, so without this the second receive of a
    // test would return at once without running.
    io.restart();
    io.run_for(std::chrono::seconds(5));
    // Polls without waiting, since nothing would run `io` during a blocking `get()`. After a
    // timeout the coroutine still refers to the socket and buffer, so callers end the test instead
    // of receiving again.
    if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return std::nullopt;
    return future.get();
}

// One parameter set. `any` serves both to open the socket and to bind it to the wildcard address,
// while `destination` is the loopback address the datagrams are sent to. As the socket is bound to
// no specific address, `destination` can't be read back from its local endpoint and has to come
// with the datagram.
struct Family {
    const char* name;
    bool ipv6;
    ip::udp any;
    ip::address destination;
};

class DestinationReceiverTest : public ::testing::TestWithParam<Family> {};

TEST_P(DestinationReceiverTest, ReportsDestinationAndRefusesOversizedDatagrams) {
    const Family& family = GetParam();
    asio::io_context io;
    ip::udp::socket socket(io);
    boost::system::error_code ec;
    socket.open(family.any, ec);
    // Each step runs only if the one before left `ec` clear, so one check covers all three. The
    // v6-only option has to be set before the bind.
    if (!ec && family.ipv6) socket.set_option(ip::v6_only(true), ec);
    // Port 0 lets the system choose a free port; `target` reads the chosen one back.
    if (!ec) socket.bind(ip::udp::endpoint(family.any, 0), ec);
    if (ec) GTEST_SKIP() << family.name << " sockets unavailable here: " << ec.message();
    auto receiver = DestinationReceiver::configure(socket, family.ipv6);
    ASSERT_TRUE(receiver.has_value());
    EXPECT_EQ(receiver->ipv6(), family.ipv6);

    ip::udp::socket sender(io, ip::udp::endpoint(family.any, 0));
    const ip::udp::endpoint target(family.destination, socket.local_endpoint().port());
    const std::vector<std::uint8_t> small{1, 2, 3};
    // The family may open and bind yet have no loopback address to send to, which skips the test
    // instead of failing it.
    if (sender.send_to(asio::buffer(small), target, 0, ec); ec) {
        GTEST_SKIP() << family.name << " loopback unavailable here: " << ec.message();
    }

    // This size is the limit that the oversized datagram below exceeds by one octet.
    std::vector<std::uint8_t> buffer(2048);
    auto first = receive_one(io, socket, *receiver, buffer);
    ASSERT_TRUE(first.has_value());
    // Two layers: the optional tells that the receive ended in time, the `Result` inside it that
    // the datagram was accepted.
    ASSERT_TRUE(first->has_value()) << (*first).error().message();
    EXPECT_EQ((*first)->length, 3u);
    EXPECT_EQ((*first)->destination, family.destination);
    // Only the port is compared, because the sender is bound to the wildcard address and its local
    // endpoint names no concrete source address.
    EXPECT_EQ((*first)->source.port(), sender.local_endpoint().port());

    // One octet more than the buffer holds must be refused, not cut short.
    sender.send_to(asio::buffer(std::vector<std::uint8_t>(2049, 0x81)), target);
    auto oversized = receive_one(io, socket, *receiver, buffer);
    ASSERT_TRUE(oversized.has_value());
    ASSERT_FALSE(oversized->has_value());
    // The kind lets a caller tell a bad datagram from a failing socket.
    EXPECT_TRUE(is_invalid_data(oversized->error()));
    EXPECT_EQ(oversized->error().message(), "transport error: truncated UDP payload or packet metadata");
}

// The last argument names the instances after the family, so a failure reads IPv4 or IPv6 instead
// of an index.
INSTANTIATE_TEST_SUITE_P(Families, DestinationReceiverTest,
                         ::testing::Values(Family{"IPv4", false, ip::udp::v4(), ip::make_address("127.0.0.2")},
                                           Family{"IPv6", true, ip::udp::v6(), ip::make_address("::1")}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DestinationReceiver, MissingPacketInfoIsInvalidData) {
    // A socket whose packet-info option was never switched on delivers no
    // destination, which must be refused rather than guessed. The receiver
    // comes from a second, configured socket.
    asio::io_context io;
    ip::udp::socket socket(io, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
    // Despite its name, `plain` is the socket that gets configured, and `socket` is the one left
    // without the option.
    ip::udp::socket plain(io, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
    auto receiver = DestinationReceiver::configure(plain, false);
    ASSERT_TRUE(receiver.has_value());
    ip::udp::socket sender(io, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
    const std::vector<std::uint8_t> octets{9};
    sender.send_to(asio::buffer(octets), socket.local_endpoint());
    std::vector<std::uint8_t> buffer(64);
    auto result = receive_one(io, socket, *receiver, buffer);
    ASSERT_TRUE(result.has_value());
    // The single octet fits the buffer easily, so the missing destination is the only ground for
    // refusal.
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().message(), "transport error: missing UDP destination metadata");
}

// Two sockets read as one: whichever has a datagram gives it (the first
// when both have), and a wait on both ends when either becomes readable.
TEST(DestinationReceiver, EitherOfTwoSocketsGivesTheNextDatagram) {
    asio::io_context io;
    ip::udp::socket first(io, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
    ip::udp::socket second(io, ip::udp::endpoint(ip::make_address("127.0.0.2"), 0));
    // Non-blocking, so that trying an empty socket returns at once instead of holding up the
    // thread that must also serve the other one.
    first.non_blocking(true);
    second.non_blocking(true);
    auto receiver = DestinationReceiver::configure(first, false);
    // The second call is made for its effect on the socket; the one receiver from `first` then
    // serves both.
    ASSERT_TRUE(receiver && DestinationReceiver::configure(second, false));
    ip::udp::socket sender(io, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
    std::vector<std::uint8_t> buffer(64);
    const auto next = [&] {
        auto future = asio::co_spawn(io, receiver->recv_from_either(first, second, buffer), asio::use_future);
        io.restart();
        io.run_for(std::chrono::seconds(5));
        std::optional<ip::address> destination;
        if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return destination;
        const auto received = future.get();
        // The streamed part is evaluated only when the check fails, so `error()` is not called on
        // a good result.
        EXPECT_TRUE(received) << received.error().message();
        if (received) destination = received->destination;
        return destination;
    };

    sender.send_to(asio::buffer(std::vector<std::uint8_t>{2}), second.local_endpoint());
    EXPECT_EQ(next(), ip::make_address("127.0.0.2"));
    sender.send_to(asio::buffer(std::vector<std::uint8_t>{2}), second.local_endpoint());
    sender.send_to(asio::buffer(std::vector<std::uint8_t>{1}), first.local_endpoint());
    // Both datagrams are queued before the next receive: the first socket wins.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The datagram for `second` was sent earlier, so this shows that the order of the sockets
    // decides, not that of arrival. The other one stays queued for the next call.
    EXPECT_EQ(next(), ip::make_address("127.0.0.1"));
    EXPECT_EQ(next(), ip::make_address("127.0.0.2"));

    // Nothing queued: the receive waits on both and the later datagram ends it.
    auto waiting = asio::co_spawn(io, receiver->recv_from_either(first, second, buffer), asio::use_future);
    io.restart();
    // Long enough for the coroutine to start, find both sockets empty and suspend.
    io.run_for(std::chrono::milliseconds(50));
    EXPECT_NE(waiting.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    sender.send_to(asio::buffer(std::vector<std::uint8_t>{2}), second.local_endpoint());
    // Needs no `restart`: the previous run ended on its time limit with the wait still
    // outstanding, so the context did not stop.
    io.run_for(std::chrono::seconds(5));
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    const auto woken = waiting.get();
    ASSERT_TRUE(woken);
    EXPECT_EQ(woken->destination, ip::make_address("127.0.0.2"));
}

TEST(LocalAddresses, ListsLoopbackSortedWithoutDuplicates) {
    const auto collected = local_addresses::collect();
    EXPECT_NE(std::ranges::find(collected.ipv4, ip::make_address_v4("127.0.0.1")), collected.ipv4.end());
    EXPECT_TRUE(std::ranges::is_sorted(collected.ipv4));
    // `adjacent_find` sees only equal neighbours, so it rules out duplicates only together with
    // the sorted order checked above.
    EXPECT_EQ(std::ranges::adjacent_find(collected.ipv4), collected.ipv4.end());
    EXPECT_TRUE(std::ranges::is_sorted(collected.ipv6));
    EXPECT_EQ(std::ranges::adjacent_find(collected.ipv6), collected.ipv6.end());
    // A host may have IPv6 switched off, so its loopback is looked up only if it was listed.
    if (std::ranges::find(collected.ipv6, ip::address_v6::loopback()) != collected.ipv6.end()) {
        EXPECT_TRUE(local_addresses::ipv6_interface_index(ip::address_v6::loopback()).has_value());
    }
    // 2001:db8::/32 is reserved for documentation, so no interface is expected to hold this
    // address.
    EXPECT_FALSE(local_addresses::ipv6_interface_index(ip::make_address_v6("2001:db8::7")).has_value());
}

}  // namespace
}  // namespace bacnet::destination_receiver_test
