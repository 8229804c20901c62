// A hosted device of many objects: the cost of each object added to the
// database as a start adds them (its name and identifier checked free, then
// indexed), and of a Who-Has by a name no object holds, at 100 to 80,000
// objects. Both are meant to cost the same whatever the size of the device.
#include "bacnet/objects/analog.hpp"
#include "bacnet/objects/device_assembly.hpp"
#include "handlers/object_management.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace bacnet;

constexpr std::uint32_t device_instance = 4100;

std::vector<ObjectPtr> analog_values(std::uint32_t count) {
    std::vector<ObjectPtr> objects;
    objects.reserve(count);
    for (std::uint32_t instance = 1; instance <= count; ++instance) {
        objects.push_back(std::make_unique<AnalogValueObject>(
            *AnalogValueObject::create(instance, "av-" + std::to_string(instance))));
    }
    return objects;
}

DeviceAssembly assembly() {
    DeviceConfig config;
    config.object_name = "bench-device";
    config.instance = device_instance;
    return std::move(*DeviceAssembly::create(std::move(config)));
}

// The time per object of adding `range(0)` objects to a new device.
void BM_DeviceAssemblyAdd(benchmark::State& state) {
    const auto count = static_cast<std::uint32_t>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<ObjectPtr> objects = analog_values(count);
        DeviceAssembly device = assembly();
        state.ResumeTiming();
        for (ObjectPtr& object : objects) {
            if (!device.add(object)) state.SkipWithError("refused");
        }
        benchmark::DoNotOptimize(device.database().size());
        state.PauseTiming();
        {
            DeviceAssembly dropped = std::move(device);
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_DeviceAssemblyAdd)->Arg(2'500)->Arg(40'000)->Arg(80'000)->Unit(benchmark::kMillisecond);

// Who-Has by a name that no object of a device of `range(0)` objects holds.
void BM_WhoHasAbsentName(benchmark::State& state) {
    DeviceAssembly device = assembly();
    for (ObjectPtr& object : analog_values(static_cast<std::uint32_t>(state.range(0)))) {
        if (!device.add(object)) state.SkipWithError("refused");
    }
    if (!device.finish()) state.SkipWithError("device refused");
    const ObjectDatabase& database = device.database();
    const std::string name = "no such name";
    std::vector<std::uint8_t> request{0x3D, static_cast<std::uint8_t>(name.size() + 1), 0x00};
    request.insert(request.end(), name.begin(), name.end());
    for (auto _ : state) {
        auto answer = handle_who_has(database, request, ObjectType::DEVICE, device_instance);
        if (!answer || *answer) state.SkipWithError("answered");
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_WhoHasAbsentName)->Arg(100)->Arg(50'000);

}  // namespace
