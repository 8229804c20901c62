// A running client's device table over a site's life, on a purge clock
// shortened 500 times (every 600 ms for devices unheard for 1.2 s, where a
// client runs it every 300 s for 600 s): devices read by instance all the
// while keep their entries, and a device that never answers goes.
#include "bacnet/client/services.hpp"
#include "bacnet/transport/bip_transport.hpp"

#include "bip_test_support.hpp"
#include "client_test_support.hpp"
#include "transport_test_support.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace bacnet::device_table_purge_test {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using test::Octets;

// Devices on addresses of their own, each answering every ReadProperty
// with its request's object and property and a Real, from one thread.
class Site {
public:
    explicit Site(int count) {
        for (int i = 0; i < count; ++i) {
            const std::string address = fmt::format("127.71.0.{}", i + 1);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
            const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
            socklen_t len = sizeof sa;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
            fds_.push_back({fd, POLLIN, 0});
            macs_.push_back(test::bip_mac(address.c_str(), ntohs(sa.sin_port)));
        }
        // Started last: serve() walks `fds_` without a lock, so the vector must be complete before
        // the thread runs.
        thread_ = std::thread([this] { serve(); });
    }
    // Joins before closing, so that serve() cannot poll or answer on a closed descriptor. The join
    // waits for the current poll, which lasts 20 ms at most when nothing arrives.
    ~Site() {
        stopping_ = true;
        thread_.join();
        for (const pollfd& p : fds_) ::close(p.fd);
    }
    Site(const Site&) = delete;
    Site& operator=(const Site&) = delete;

    const Octets& mac(std::size_t i) const { return macs_[i]; }

private:
    // One thread answers for all the sockets. The 120 s limit ends it even if the destructor is
    // never reached.
    void serve() {
        const auto limit = std::chrono::steady_clock::now() + 120s;
        while (!stopping_ && std::chrono::steady_clock::now() < limit) {
            // A time-out (0) and an error (-1) both go back to the loop condition, which is how
            // `stopping_` is noticed while no requests come.
            if (::poll(fds_.data(), fds_.size(), 20) <= 0) continue;
            for (pollfd& p : fds_) {
                if ((p.revents & POLLIN) == 0) continue;
                Octets frame(2048);
                sockaddr_in from{};
                socklen_t len = sizeof from;
                const ssize_t n = ::recvfrom(p.fd, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&from),
                                             &len);
                // BVLL (4), NPDU expecting a reply (2), an unsegmented
                // ReadProperty: type, sizes, invoke identifier, service.
                if (n < 10 || frame[6] >> 4 != 0 || frame[9] != 12) continue;
                // Cut to the octets received, so that the copy from offset 10 takes the request's
                // service data and none of the buffer's zero filling.
                frame.resize(static_cast<std::size_t>(n));
                // An unsegmented Complex-ACK. It returns the request's invoke identifier from
                // offset 8, by which the client matches the answer to its read.
                Octets ack = {0x30, frame[8], 12};
                ack.insert(ack.end(), frame.begin() + 10, frame.end());
                // The property value: opening tag 3, a Real (0x44) of 0x42280000, which is 42.0,
                // and closing tag 3.
                for (const std::uint8_t octet : {0x3E, 0x44, 0x42, 0x28, 0x00, 0x00, 0x3F}) ack.push_back(octet);
                // NPDU version 1 with an empty control octet: no reply expected and no routing
                // fields, so the APDU follows directly.
                Octets npdu = {0x01, 0x00};
                npdu.insert(npdu.end(), ack.begin(), ack.end());
                const Octets answer = test::bvll(0x0A, npdu);
                ::sendto(p.fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
            }
        }
    }

    std::vector<pollfd> fds_;
    std::vector<Octets> macs_;
    // Atomic because the destructor sets it on one thread while serve() reads it on another.
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// The outcome of one device's reads. Each poller writes its own, and the test reads them only
// after the pollers have ended, so no lock is needed.
struct Tally {
    int answered = 0;
    int failed = 0;
    std::string first_failure;
};

// Reads the device's Present_Value by instance until `until`, a scaled
// second apart.
awaitable<void> poll_device(BACnetClient& client, std::uint32_t instance, std::chrono::steady_clock::time_point until,
                            Tally& tally) {
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
    const ObjectIdentifier object{ObjectType::ANALOG_VALUE, 1};
    // The deadline is checked only between reads: one begun just before `until` still runs to its
    // answer or time-out and is counted.
    while (std::chrono::steady_clock::now() < until) {
        const auto read =
            co_await read_property_from_device(client, instance, object, PropertyIdentifier::PRESENT_VALUE, std::nullopt);
        ++(read ? tally.answered : tally.failed);
        if (!read && tally.first_failure.empty()) tally.first_failure = test::text(read.error());
        pause.expires_after(2ms);
        co_await pause.async_wait(boost::asio::use_awaitable);
    }
}

TEST(DeviceTablePurge, DevicesReadAllTheWhileStayAndTheSilentOneGoes) {
    constexpr int answering = 25;
    Site site(answering);
    test::RawPeer silent("127.71.0.200");  // never answers
    ClientBuilder builder;
    builder.config(test::quick_config(100, 0));
    builder.transport(test::loopback_bip());
    builder.timings({.purge_interval = 600ms, .max_device_age = 1200ms});
    auto built = test::run(builder.build());
    ASSERT_TRUE(built) << test::text(built.error());
    BACnetClient& client = **built;
    // Subscribed before any device is added, so that removals during the run wait here until the
    // test drains them.
    auto events = client.handles().device_event_tx.subscribe();

    for (int i = 0; i < answering; ++i) {
        ASSERT_TRUE(test::run(add_device(client, 700000 + i, site.mac(i))));
    }
    ASSERT_TRUE(test::run(add_device(client, 799999, test::bip_mac("127.71.0.200", silent.port()))));

    // 2.5 s: 1,250 s of a site, four purges and more.
    std::vector<Tally> tallies(answering + 1);
    const auto until = std::chrono::steady_clock::now() + 2500ms;
    std::vector<std::unique_ptr<test::Background<bool>>> pollers;
    for (int i = 0; i <= answering; ++i) {
        const std::uint32_t instance = i < answering ? 700000 + i : 799999;
        // The lambda captures nothing and takes its values as parameters: a coroutine keeps its
        // parameters in its frame, but captures would die with this temporary lambda. The
        // reference to `tallies[i]` stays good because the vector has its full size from the
        // start.
        pollers.push_back(std::make_unique<test::Background<bool>>(
            [](BACnetClient& c, std::uint32_t n, std::chrono::steady_clock::time_point u, Tally& t) -> awaitable<bool> {
                co_await poll_device(c, n, u, t);
                co_return true;
            }(client, instance, until, tallies[i])));
    }
    // Waits for all the pollers before the tallies and events are looked at. The 30 s leaves room
    // beyond the 2.5 s of polling for reads still under way.
    for (auto& poller : pollers) EXPECT_TRUE(poller->get(30s));

    for (int i = 0; i < answering; ++i) {
        SCOPED_TRACE(i);
        EXPECT_GT(tallies[i].answered, 0);
        EXPECT_EQ(tallies[i].failed, 0) << tallies[i].first_failure;
    }
    // The silent device's reads time out; later ones find it gone.
    EXPECT_EQ(tallies[answering].answered, 0);
    std::vector<std::uint32_t> removed;
    while (auto event = events.try_receive()) {
        // Other events are passed over. Comparing the whole list shows that the silent device went
        // exactly once, and would also reveal an answering device that was dropped and later put
        // back, which the final table size alone would miss.
        if (const auto* change = std::get_if<DeviceEvent>(&*event); change && change->kind == DeviceEvent::Kind::Removed) {
            removed.push_back(change->device.instance());
        }
    }
    EXPECT_EQ(removed, std::vector<std::uint32_t>{799999});
    std::size_t kept = 0;
    test::visit(client, [&](ClientCoreView& core) { kept = core.devices.size(); });
    EXPECT_EQ(kept, static_cast<std::size_t>(answering));
    EXPECT_TRUE(test::run(client.stop()));
}

}  // namespace
}  // namespace bacnet::device_table_purge_test
