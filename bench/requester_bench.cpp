// One confirmed request's road through the client's requester and its
// invoke-identifier coordinator, with the reuse guard the client sets (a
// hold of the APDU time-out, 6 s): 32 ReadProperty requests in flight,
// round robin over a number of devices (the argument), each answered in
// turn, the oldest first; the clock moves 50 µs a request, a client doing
// 20,000 reads a second. No network and no encoding beyond the request's
// APDU.
//
// And a gather's burst: a number of reads (the first argument) started at
// once, round robin over a number of devices (the second), those beyond a
// device's identifiers waiting for them, then every read answered in the
// order it went out, one each 20 µs; a waiting read goes out as its
// device's identifiers free. Per read, from the first start to the last
// answer.
#include "bacnet/network/confirmed_transaction.hpp"
#include "bacnet/services/answer_matching.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <deque>
#include <unordered_map>
#include <vector>

namespace {

using namespace bacnet;
using namespace std::chrono_literals;

constexpr std::size_t in_flight = 32;
constexpr auto step_time = 50us;

struct Device {
    CanonicalPeer peer;
    Bytes request;
    Bytes ack;
};

// Device `i` at 10.0.i/256.i%256 port 47808, read for analog-value `i`.
Device device(std::uint32_t i) {
    const std::uint8_t mac[] = {10, 0, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i), 0xBA, 0xC0};
    const std::uint8_t object[] = {0x00, 0x80, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
    std::vector<std::uint8_t> request = {0x0C, object[0], object[1], object[2], object[3], 0x19, 0x55};
    std::vector<std::uint8_t> ack = request;
    ack.insert(ack.end(), {0x3E, 0x44, 0x42, 0x28, 0x00, 0x00, 0x3F});
    return Device{CanonicalPeer::direct(mac), Bytes::copy_from(request), Bytes::copy_from(ack)};
}

std::vector<Device> devices_of(std::uint32_t count) {
    std::vector<Device> devices;
    for (std::uint32_t i = 0; i < count; ++i) devices.push_back(device(i));
    return devices;
}

// The client's: the APDU time-out, the reuse guard's hold, and the check of
// each acknowledgement against its request.
ConfirmedRequester client_requester() {
    const RequesterOptions options{
        .apdu_timeout = 6s,
        .answer_matcher = AnswerMatcher{&acknowledgement_names_request, &acknowledgement_answers},
    };
    return ConfirmedRequester(options, OutboundTransactionCoordinator::create(ReuseGuard{6s, 60s}));
}

void BM_ReadThroughTheRequester(benchmark::State& state) {
    const auto devices_count = static_cast<std::uint32_t>(state.range(0));
    const std::vector<Device> devices = devices_of(devices_count);
    ConfirmedRequester requester = client_requester();
    struct Open {
        ConfirmedRequester::Id id;
        std::uint32_t device = 0;
    };
    std::deque<Open> open;
    TransactionClock::time_point now = TransactionClock::time_point{} + 1h;
    std::uint32_t next = 0;
    std::uint64_t tag = 0;
    const auto start_one = [&] {
        const Device& d = devices[next];
        ConfirmedRequester::Step step;
        auto id = requester.start_when_safe(
            RequestSpec{.peer = d.peer, .service_choice = ConfirmedServiceChoice::READ_PROPERTY, .segments = {d.request}},
            tag++, now, step);
        if (!id || !*id) {
            state.SkipWithError("a read was held or refused");
            return false;
        }
        open.push_back(Open{**id, next});
        next = (next + 1) % devices_count;
        return true;
    };
    for (std::size_t i = 0; i < in_flight; ++i) {
        if (!start_one()) return;
    }
    for (auto _ : state) {
        const Open oldest = open.front();
        open.pop_front();
        const Device& d = devices[oldest.device];
        now += step_time;
        ConfirmedRequester::Step answered = requester.on_apdu(
            d.peer,
            ComplexAck{false, false, oldest.id.invoke_id, {}, {}, ConfirmedServiceChoice::READ_PROPERTY, d.ack},
            now);
        benchmark::DoNotOptimize(answered);
        if (answered.deliver.size() != 1) {
            state.SkipWithError("an answer was not delivered");
            return;
        }
        if (!start_one()) return;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadThroughTheRequester)->Arg(1)->Arg(100)->Arg(500)->Arg(5000);

void BM_GatherThroughTheRequester(benchmark::State& state) {
    const auto reads = static_cast<std::uint32_t>(state.range(0));
    const auto devices_count = static_cast<std::uint32_t>(state.range(1));
    const std::vector<Device> devices = devices_of(devices_count);
    struct Open {
        ConfirmedRequester::Id id;
        std::uint32_t device = 0;
    };
    for (auto _ : state) {
        ConfirmedRequester requester = client_requester();
        TransactionClock::time_point now = TransactionClock::time_point{} + 1h;
        std::deque<Open> open;
        std::unordered_map<std::uint64_t, std::uint32_t> waiting;
        for (std::uint32_t i = 0; i < reads; ++i) {
            const std::uint32_t d = i % devices_count;
            ConfirmedRequester::Step step;
            auto id = requester.start_when_safe(RequestSpec{.peer = devices[d].peer,
                                                            .service_choice = ConfirmedServiceChoice::READ_PROPERTY,
                                                            .segments = {devices[d].request}},
                                                i, now, step);
            if (!id) {
                state.SkipWithError("a read was refused");
                return;
            }
            if (*id) {
                open.push_back(Open{**id, d});
            } else {
                waiting.emplace(i, d);
            }
        }
        std::uint32_t answered = 0;
        while (!open.empty()) {
            const Open oldest = open.front();
            open.pop_front();
            const Device& d = devices[oldest.device];
            now += 20us;
            ConfirmedRequester::Step step = requester.on_apdu(
                d.peer,
                ComplexAck{false, false, oldest.id.invoke_id, {}, {}, ConfirmedServiceChoice::READ_PROPERTY, d.ack},
                now);
            answered += static_cast<std::uint32_t>(step.deliver.size());
            for (const ConfirmedRequester::Started& started : step.started) {
                open.push_back(Open{started.transaction, waiting.at(started.tag)});
            }
        }
        if (answered != reads) {
            state.SkipWithError("a read was not answered");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * reads);
}
BENCHMARK(BM_GatherThroughTheRequester)
    ->Args({3000, 3000})
    ->Args({10000, 1000})
    ->Args({3000, 3})
    ->Unit(benchmark::kMillisecond);

}  // namespace
