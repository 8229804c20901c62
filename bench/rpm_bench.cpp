// The ReadPropertyMultiple records' codecs on their service data alone
// (no APDU header): a request for ten properties of one object, and an
// acknowledgement of fifty REAL values of one object.
#include "bacnet/services/read_property_multiple.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using namespace bacnet;

constexpr std::size_t request_properties = 10;
constexpr std::size_t ack_values = 50;
const ObjectIdentifier analog_input_1{ObjectType::ANALOG_INPUT, 1};

// One specification for one object, holding ten references with identifiers 75 to 84 and no array
// index.
ReadPropertyMultipleRequest ten_property_request() {
    ReadAccessSpecification spec{analog_input_1, {}};
    for (std::uint32_t i = 0; i < request_properties; ++i) {
        spec.property_references.push_back({PropertyIdentifier{75 + i}, std::nullopt});
    }
    return {{spec}};
}

// A REAL as application-tagged octets.
std::vector<std::uint8_t> real_octets(float value) {
    // Copying the bits through memcpy avoids the undefined behaviour of reading a float through an
    // integer pointer.
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    // The shifts put the highest octet first whatever the host's byte order: 1.0 has the bits
    // 0x3F800000 and becomes 44 3F 80 00 00.
    return {0x44, static_cast<std::uint8_t>(bits >> 24), static_cast<std::uint8_t>(bits >> 16),
            static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)};
}

ReadPropertyMultipleACK fifty_real_ack() {
    ReadAccessResult result{analog_input_1, {}};
    for (std::uint32_t i = 0; i < ack_values; ++i) {
        // Identifiers run from 85 to 134 and values from 1.0 to 50.0; each result carries a value
        // and leaves the error empty.
        result.results.push_back(
            {PropertyIdentifier{85 + i}, std::nullopt, real_octets(1.0F + static_cast<float>(i)), std::nullopt});
    }
    return {{result}};
}

template <class Record>
ByteBuffer encoded(const Record& record) {
    ByteBuffer buffer;
    if (!Record::encode(record, buffer)) buffer.clear();  // the decode benchmarks then report the failure
    return buffer;
}

void BM_ReadPropertyMultipleRequest10_Encode(benchmark::State& state) {
    const auto request = ten_property_request();
    for (auto _ : state) {
        // A new buffer each pass keeps encodings from piling up, so its construction is timed too.
        // The request takes 27 octets: 5 for the object, 2 for the list's tags and 2 for each
        // property.
        ByteBuffer out(64);
        if (!ReadPropertyMultipleRequest::encode(request, out)) state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_ReadPropertyMultipleRequest10_Encode);

void BM_ReadPropertyMultipleRequest10_Decode(benchmark::State& state) {
    // Encoded once before the loop, so only decoding is timed.
    const ByteBuffer wire = encoded(ten_property_request());
    for (auto _ : state) {
        auto request = ReadPropertyMultipleRequest::decode(wire.span());
        // The count is compared as well, so a decode that succeeds but loses properties is
        // reported.
        if (!request || request->read_access_specs[0].property_references.size() != request_properties) {
            state.SkipWithError("decode failed");
        }
        benchmark::DoNotOptimize(request);
    }
}
BENCHMARK(BM_ReadPropertyMultipleRequest10_Decode);

void BM_ReadPropertyMultipleAck50Real_Encode(benchmark::State& state) {
    const auto ack = fifty_real_ack();
    for (auto _ : state) {
        // The acknowledgement takes 457 octets: 5 for the object, 2 for the list's tags and 9 for
        // each of the fifty results.
        ByteBuffer out(512);
        if (!ReadPropertyMultipleACK::encode(ack, out)) state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_ReadPropertyMultipleAck50Real_Encode);

void BM_ReadPropertyMultipleAck50Real_Decode(benchmark::State& state) {
    const ByteBuffer wire = encoded(fifty_real_ack());
    for (auto _ : state) {
        auto ack = ReadPropertyMultipleACK::decode(wire.span());
        // The failed-decode test comes first because the count can only be read from a decoded
        // record.
        if (!ack || ack->read_access_results[0].results.size() != ack_values) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(ack);
    }
}
BENCHMARK(BM_ReadPropertyMultipleAck50Real_Decode);

}  // namespace
