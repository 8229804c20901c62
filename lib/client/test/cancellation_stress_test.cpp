// Requests abandoned at random points leave nothing behind: every invoke
// identifier and transaction is freed once the receive task has tidied up,
// and the client goes on serving requests.
#include "client_test_support.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace bacnet::cancellation_stress_test {
namespace {

using namespace std::chrono_literals;
using test::Background;
using test::Clock;
using test::Octets;
using test::ScriptedPeer;

// On both roads: requests posted to the receive task, and requests that
// start themselves on its state on the I/O thread.
class CancellationStress : public ::testing::TestWithParam<test::Road> {};

TEST_P(CancellationStress, TenThousandAbandonedRequestsFreeEverything) {
    constexpr std::size_t total = 10000;
    constexpr std::size_t batch = 50;
    const runtime::Executor where = test::executor_of(GetParam());
    auto client = test::start_client({}, GetParam());
    ASSERT_TRUE(client);
    // Never answers. Its table entry of 50 octets sends the longer requests
    // in segments, so abandoned Segment-ACK routes are exercised too.
    ScriptedPeer silent(*client);
    const Octets silent_mac = silent.mac();
    test::add_device(*client, silent_mac, 50, PeerSegmentation::advertised(Segmentation::BOTH));
    const Octets short_request = {0x0C, 0x00, 0x00, 0x00, 0x05, 0x19, 0x55};
    const Octets long_request(120, 0x5A);

    const unsigned seed = std::random_device{}();
    SCOPED_TRACE(fmt::format("seed {}", seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delay_us(0, 1500);
    const auto deadline = Clock::now() + 180s;

    for (std::size_t started = 0; started < total && Clock::now() < deadline; started += batch) {
        std::vector<runtime::TaskHandle> requests;
        for (std::size_t i = 0; i < batch; ++i) {
            const Octets& data = random() % 4 == 0 ? long_request : short_request;
            requests.push_back(runtime::spawn(
                where, [](std::shared_ptr<BACnetClient> client, const Octets& mac,
                   const Octets& data) -> boost::asio::awaitable<void> {
                    (void)co_await client->confirmed_request(mac, ConfirmedServiceChoice::READ_PROPERTY, data);
                }(client, silent_mac, data)));
        }
        for (auto& request : requests) {
            std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
            request.abort();
        }
        for (auto& request : requests) request.join_blocking();
    }
    ASSERT_LT(Clock::now(), deadline) << "the requests took too long";

    EXPECT_TRUE(test::eventually([&] { return test::pending_transactions(*client) == 0; }, 10s))
        << test::pending_transactions(*client) << " transactions left";

    // All 256 invoke identifiers are free again: 256 requests go out at once,
    // each under an identifier of its own.
    {
        ScriptedPeer fresh(*client);
        const Octets fresh_mac = fresh.mac();
        std::vector<std::unique_ptr<Background<Result<Bytes>>>> held;
        for (int i = 0; i < 256; ++i) {
            held.push_back(std::make_unique<Background<Result<Bytes>>>(
                client->confirmed_request(fresh_mac, ConfirmedServiceChoice::READ_PROPERTY, short_request), GetParam()));
        }
        std::set<std::uint8_t> ids;
        for (int i = 0; i < 256; ++i) {
            auto sent = fresh.next();
            if (!sent) break;
            ids.insert(sent->apdu[2]);
        }
        EXPECT_EQ(ids.size(), 256u);
        for (const auto& request : held) EXPECT_FALSE(request->finished()) << "none refused";
    }
    EXPECT_TRUE(test::eventually([&] { return test::pending_transactions(*client) == 0; }, 10s));

    ScriptedPeer responding(*client);
    const Octets mac = responding.mac();
    Background request(client->confirmed_request(mac, ConfirmedServiceChoice::READ_PROPERTY, short_request),
                       GetParam());
    auto sent = responding.next();
    ASSERT_TRUE(sent);
    responding.reply(SimpleAck{sent->apdu[2], ConfirmedServiceChoice::READ_PROPERTY});
    EXPECT_EQ(request.get(), Result<Bytes>(Bytes{}));
    EXPECT_EQ(test::pending_transactions(*client), 0u);
}

INSTANTIATE_TEST_SUITE_P(Roads, CancellationStress, ::testing::Values(test::Road::pool, test::Road::one_thread),
                         test::road_name);

}  // namespace
}  // namespace bacnet::cancellation_stress_test
