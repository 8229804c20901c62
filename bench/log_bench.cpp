// The cost of a log event: one nobody wants (no sink installed, or a sink
// whose threshold is above the event's level) against the bare loop; one
// past the threshold that the sink's own filter refuses (for its target);
// and one the sink takes, for scale. The field is an integer the loop
// changes, so that formatting it is not folded away.
#include "bacnet/log.hpp"

#include <benchmark/benchmark.h>

#include <cstddef>
#include <optional>

namespace {

using bacnet::log::Level;

struct CountingSink final : bacnet::log::Sink {
    std::size_t written = 0;
    bool taking = true;
    bool enabled(Level, std::string_view) const noexcept override { return taking; }
    void write(const bacnet::log::Event& event) noexcept override { written += event.fields.size(); }
};

CountingSink sink;

template <class Setup>
void run_events(benchmark::State& state, Setup setup) {
    setup();
    std::size_t length = 0;
    for (auto _ : state) {
        BACNET_LOG(debug, "bacnet_transport::bip", "Dropping datagram", ("length", length));
        benchmark::DoNotOptimize(++length);
    }
    bacnet::log::set_sink(nullptr);
}

void BM_BareLoop(benchmark::State& state) {
    std::size_t length = 0;
    for (auto _ : state) benchmark::DoNotOptimize(++length);
}

void BM_LogWithoutSink(benchmark::State& state) {
    run_events(state, [] { bacnet::log::set_sink(nullptr); });
}

void BM_LogBelowTheSinksThreshold(benchmark::State& state) {
    run_events(state, [] {
        bacnet::log::set_sink(&sink);
        bacnet::log::set_threshold(Level::warn);
    });
}

void BM_LogRefusedBySinksFilter(benchmark::State& state) {
    run_events(state, [] {
        bacnet::log::set_sink(&sink);
        sink.taking = false;
    });
    sink.taking = true;
}

void BM_LogTakenBySink(benchmark::State& state) {
    run_events(state, [] { bacnet::log::set_sink(&sink); });
}

}  // namespace

BENCHMARK(BM_BareLoop);
BENCHMARK(BM_LogWithoutSink);
BENCHMARK(BM_LogBelowTheSinksThreshold);
BENCHMARK(BM_LogRefusedBySinksFilter);
BENCHMARK(BM_LogTakenBySink);
