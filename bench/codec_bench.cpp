// Encoding and decoding costs of the APDU codec with the service data of
// common reads, and of the tag and primitive decoders alone.
//
// Every benchmark reports `allocs_per_iter`, the heap allocations per
// iteration, counted by the replaced global operator new only while an
// iteration's work runs.
#include "bacnet/encoding/apdu.hpp"
#include "bacnet/encoding/application_value.hpp"
#include "bacnet/encoding/primitives.hpp"
#include "bacnet/encoding/tag.hpp"
#include "bacnet/testing/allocation_counter.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <span>
#include <type_traits>
#include <variant>
#include <vector>


namespace {

using namespace bacnet;
using Span = std::span<const std::uint8_t>;

constexpr ConfirmedServiceChoice read_property = ConfirmedServiceChoice::READ_PROPERTY;
constexpr ConfirmedServiceChoice read_property_multiple = ConfirmedServiceChoice::READ_PROPERTY_MULTIPLE;
// Also the first of the 50 consecutive property numbers in the multiple ack, 85 to 134. All of
// them stay below 256, so each number takes one content octet.
constexpr std::uint32_t present_value = 85;
// Sets the number of values encoded, the size of the array the walker fills and the item count
// reported. The three must agree, because the walker accepts exactly this many results.
constexpr std::size_t rpm_values = 50;
const ObjectIdentifier analog_input_1{ObjectType{0}, 1};

// Runs `work` once per iteration, counting its allocations, and reports
// their average.
template <class Work>
void measure(benchmark::State& state, Work&& work) {
    // The library may call a benchmark function several times while it settles on an iteration
    // count, so each call has to start from zero.
    bacnet::testing::reset_allocation_count();
    for (auto _ : state) {
        // Counting is switched on inside the loop and off again before the next step, which keeps
        // the library's own allocations and the caller's set-up out of the figure. The two
        // switches are timed with the work, alike in every benchmark here that uses this helper.
        bacnet::testing::count_allocations(true);
        work();
        bacnet::testing::count_allocations(false);
    }
    // The total is divided by the iterations run: 3,000 allocations over 1,000 iterations show as
    // 3.
    state.counters["allocs_per_iter"] = benchmark::Counter(
        static_cast<double>(bacnet::testing::allocation_count()), benchmark::Counter::kAvgIterations);
}

// Marks the run as failed but does not leave the caller, so the rest of the work lambda still
// executes.
void fail(benchmark::State& state, const char* what) { state.SkipWithError(what); }

// [0] object, [1] property.
Bytes read_property_request() {
    // The service data takes 7 octets: 5 for the object identifier with its tag, 2 for the
    // property.
    ByteBuffer service(16);
    (void)encode_ctx_object_id(service, 0, analog_input_1);  // a valid constant
    encode_ctx_enumerated(service, 1, present_value);
    return std::move(service).freeze();
}

// [0] object, [1] property, [3] { REAL }.
Bytes read_property_ack(float value) {
    // 14 octets: the 7 of the request, an opening tag, 5 for the tagged REAL and a closing tag.
    ByteBuffer service(24);
    (void)encode_ctx_object_id(service, 0, analog_input_1);  // a valid constant
    encode_ctx_enumerated(service, 1, present_value);
    // The opening and closing tags must carry the same number, and walk_ack expects 3 for both.
    encode_opening_tag(service, 3);
    (void)encode_property_value(service, PropertyValue::Real{value});
    encode_closing_tag(service, 3);
    return std::move(service).freeze();
}

// [0] object, [1] { 50 x ([2] property, [4] { REAL }) }.
Bytes read_property_multiple_ack(float first) {
    // 457 octets: 5 for the object, 2 for the outer tag pair, and 50 times 9 for a property (2),
    // its tag pair (2) and a REAL (5).
    ByteBuffer service(512);
    (void)encode_ctx_object_id(service, 0, analog_input_1);  // a valid constant
    encode_opening_tag(service, 1);
    // With `first` at 1.0, property 85 carries 1.0 and property 134 carries 50.0.
    for (std::size_t i = 0; i < rpm_values; ++i) {
        encode_ctx_enumerated(service, 2, static_cast<std::uint32_t>(present_value + i));
        encode_opening_tag(service, 4);
        (void)encode_property_value(service, PropertyValue::Real{first + static_cast<float>(i)});
        encode_closing_tag(service, 4);
    }
    encode_closing_tag(service, 1);
    return std::move(service).freeze();
}

// The decode benchmarks call this before measure, so producing their input is neither timed nor
// counted.
Bytes encoded(const Apdu& apdu) {
    ByteBuffer buffer;
    (void)encode_apdu(buffer, apdu);
    return std::move(buffer).freeze();
}

ConfirmedRequest request_apdu(Bytes service) {
    ConfirmedRequest request;
    request.segmented_response_accepted = true;
    // 64 is one of the segment counts that the request header can express exactly.
    request.max_segments = 64;
    request.invoke_id = 7;
    request.service_choice = read_property;
    request.service_request = std::move(service);
    return request;
}

// Serves both acks, so the service choice is a parameter here, while request_apdu fixes it.
ComplexAck ack_apdu(ConfirmedServiceChoice service_choice, Bytes service) {
    ComplexAck ack;
    ack.invoke_id = 7;
    ack.service_choice = service_choice;
    ack.service_ack = std::move(service);
    return ack;
}

// Service-data walkers: the values a client takes out of each service.

struct Cursor {
    // Every step below reads on from where the last one stopped, and none of them rewinds after a
    // failure. A walker therefore gives up at the first false.
    TagReader reader;

    bool tag(Tag& tag) {
        auto header = reader.tag();
        if (!header) return false;
        tag = *header;
        return true;
    }
    // Consumes the header even when it does not match, so it cannot be used to probe for an
    // optional element.
    bool opening(std::uint8_t number) {
        Tag t;
        return tag(t) && t.is_opening_of(number);
    }
    bool closing(std::uint8_t number) {
        Tag t;
        return tag(t) && t.is_closing_of(number);
    }
    bool context(std::uint8_t number, Span& contents) {
        Tag t;
        // The header has to be read and matched first, because its length tells the reader how
        // many content octets follow.
        if (!tag(t) || !t.is_context(number)) return false;
        auto octets = reader.contents(t);
        if (octets) contents = *octets;
        return octets.has_value();
    }
    bool object(std::uint8_t number, ObjectIdentifier& id) {
        Span contents;
        if (!context(number, contents)) return false;
        auto decoded = ObjectIdentifier::decode(contents);
        if (decoded) id = *decoded;
        return decoded.has_value();
    }
    // Also reads property identifiers, which are encoded as enumerated values, since those share
    // the content octets of an unsigned.
    bool unsigned_value(std::uint8_t number, std::uint64_t& value) {
        Span contents;
        if (!context(number, contents)) return false;
        auto decoded = decode_unsigned(contents);
        if (decoded) value = *decoded;
        return decoded.has_value();
    }
    bool real(float& value) {
        auto decoded = reader.application_value();
        if (!decoded) return false;
        // Gives null when the value is of another application type, so an integer in this place
        // fails the walk instead of being converted.
        const auto* r = decoded->as<PropertyValue::Real>();
        if (r == nullptr) return false;
        value = r->value;
        return true;
    }
    bool at_end() const { return reader.at_end(); }
};

// `property` is 64 bits wide because unsigned_value writes that type. `value` stays 0 after
// walk_request, which has no value to read.
struct ReadResult {
    ObjectIdentifier object;
    std::uint64_t property = 0;
    float value = 0;
};

// The && chain follows the order on the wire and stops at the first mismatch. The closing at_end
// rejects trailing octets.
bool walk_request(Span service, ReadResult& out) {
    Cursor c{TagReader(service)};
    return c.object(0, out.object) && c.unsigned_value(1, out.property) && c.at_end();
}

bool walk_ack(Span service, ReadResult& out) {
    Cursor c{TagReader(service)};
    return c.object(0, out.object) && c.unsigned_value(1, out.property) && c.opening(3) && c.real(out.value) &&
           c.closing(3) && c.at_end();
}

// Succeeds only for one object with exactly 50 results. With 49, the outer closing tag turns up
// where property tag 2 is expected; with 51, another property tag turns up where closing(1) is
// expected.
bool walk_multiple_ack(Span service, std::array<ReadResult, rpm_values>& out) {
    Cursor c{TagReader(service)};
    ObjectIdentifier object;
    if (!c.object(0, object) || !c.opening(1)) return false;
    for (auto& result : out) {
        // The object appears once in the ack, ahead of the list, so it is copied into each result.
        result.object = object;
        if (!c.unsigned_value(2, result.property) || !c.opening(4) || !c.real(result.value) || !c.closing(4)) {
            return false;
        }
    }
    return c.closing(1) && c.at_end();
}

// Kind must be the alternative the APDU holds, or std::get throws std::bad_variant_access. The
// span owns nothing, so the APDU must outlive it.
template <class Kind>
Span service_of(const Apdu& apdu) {
    const auto& kind = std::get<Kind>(apdu);
    // Decided at compile time, as each kind has only its own member name and the other branch
    // would not compile.
    if constexpr (std::is_same_v<Kind, ConfirmedRequest>) {
        return kind.service_request;
    } else {
        return kind.service_ack;
    }
}

// (a) ReadProperty request.

void BM_EncodeReadPropertyRequest(benchmark::State& state) {
    measure(state, [&] {
        ByteBuffer out(32);
        // The service data is built anew in each iteration, so its cost and allocations are part
        // of the result, not just those of the APDU header.
        if (!encode_apdu(out, request_apdu(read_property_request()))) fail(state, "encode failed");
        benchmark::DoNotOptimize(out.data());
    });
}
BENCHMARK(BM_EncodeReadPropertyRequest);

void BM_DecodeReadPropertyRequest(benchmark::State& state) {
    // Encoded once, outside measure, so that only decoding and walking are measured.
    const Bytes received = encoded(request_apdu(read_property_request()));
    measure(state, [&] {
        auto apdu = decode_apdu(received);
        ReadResult result;
        if (!apdu || !walk_request(service_of<ConfirmedRequest>(*apdu), result)) fail(state, "decode failed");
        benchmark::DoNotOptimize(result);
    });
}
BENCHMARK(BM_DecodeReadPropertyRequest);

// (b) ReadProperty ComplexAck carrying a REAL.

void BM_EncodeReadPropertyAck(benchmark::State& state) {
    measure(state, [&] {
        ByteBuffer out(32);
        if (!encode_apdu(out, ack_apdu(read_property, read_property_ack(21.5F)))) fail(state, "encode failed");
        benchmark::DoNotOptimize(out.data());
    });
}
BENCHMARK(BM_EncodeReadPropertyAck);

void BM_DecodeReadPropertyAck(benchmark::State& state) {
    const Bytes received = encoded(ack_apdu(read_property, read_property_ack(21.5F)));
    measure(state, [&] {
        auto apdu = decode_apdu(received);
        ReadResult result;
        if (!apdu || !walk_ack(service_of<ComplexAck>(*apdu), result)) fail(state, "decode failed");
        benchmark::DoNotOptimize(result);
    });
}
BENCHMARK(BM_DecodeReadPropertyAck);

// (c) ReadPropertyMultiple ComplexAck of 50 REAL values.

void BM_EncodeReadPropertyMultipleAck50(benchmark::State& state) {
    measure(state, [&] {
        ByteBuffer out(512);
        if (!encode_apdu(out, ack_apdu(read_property_multiple, read_property_multiple_ack(1.0F)))) {
            fail(state, "encode failed");
        }
        benchmark::DoNotOptimize(out.data());
    });
    // Makes the rate one of values rather than of acks: 1,000 iterations count as 50,000 items.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rpm_values));
}
BENCHMARK(BM_EncodeReadPropertyMultipleAck50);

void BM_DecodeReadPropertyMultipleAck50(benchmark::State& state) {
    const Bytes received = encoded(ack_apdu(read_property_multiple, read_property_multiple_ack(1.0F)));
    // Kept outside the lambda and overwritten by each iteration.
    std::array<ReadResult, rpm_values> results;
    measure(state, [&] {
        auto apdu = decode_apdu(received);
        if (!apdu || !walk_multiple_ack(service_of<ComplexAck>(*apdu), results)) fail(state, "decode failed");
        benchmark::DoNotOptimize(results);
    });
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rpm_values));
}
BENCHMARK(BM_DecodeReadPropertyMultipleAck50);

// Tag headers alone: one iteration decodes each of the forms below once.

void BM_DecodeTag(benchmark::State& state) {
    // Built before measure, so the allocations of these vectors are not counted.
    const std::vector<std::vector<std::uint8_t>> headers = {
        {0x09},
        {0x3E},
        {0x11},
        {0xF9, 0x0F},
        {0x65, 0x05},
        {0x65, 0xFE, 0x01, 0x2C},
        {0x65, 0xFF, 0x00, 0x10, 0x00, 0x00},
        {0xFE, 0x20},
    };
    measure(state, [&] {
        for (const auto& header : headers) {
            auto tag = TagReader(header).tag();
            benchmark::DoNotOptimize(tag);
        }
    });
    // Items are single headers, eight to an iteration.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * headers.size()));
}
BENCHMARK(BM_DecodeTag);

// Fixed-size primitive contents, one decoder per benchmark.

const std::array<std::uint8_t, 8> contents = {0x42, 0x28, 0x00, 0x00, 0x3F, 0xF0, 0x00, 0x01};

// The decoder is a template argument, so it is called directly and not through a pointer chosen at
// run time. Length must not exceed the 8 octets of `contents`, of which the decoder sees the first
// Length.
template <auto Decode, std::size_t Length>
void BM_DecodePrimitive(benchmark::State& state) {
    const Span octets = Span(contents).first(Length);
    measure(state, [&] {
        auto value = Decode(octets);
        benchmark::DoNotOptimize(value);
    });
}

// This and the next two wrap static member functions as plain functions of one span, the form in
// which BM_DecodePrimitive calls its decoder.
Result<ObjectIdentifier> decode_object_identifier(Span octets) { return ObjectIdentifier::decode(octets); }
Result<Date> decode_date(Span octets) { return Date::decode(octets); }
Result<Time> decode_time(Span octets) { return Time::decode(octets); }

// Name replaces the template's own name in the report. The /4 is only part of that text, not a
// benchmark argument; the length comes from the template.
BENCHMARK(BM_DecodePrimitive<decode_unsigned, 4>)->Name("BM_DecodeUnsigned/4");
BENCHMARK(BM_DecodePrimitive<decode_unsigned, 8>)->Name("BM_DecodeUnsigned/8");
BENCHMARK(BM_DecodePrimitive<decode_signed, 4>)->Name("BM_DecodeSigned/4");
BENCHMARK(BM_DecodePrimitive<decode_signed_canonical, 4>)->Name("BM_DecodeSignedCanonical/4");
BENCHMARK(BM_DecodePrimitive<decode_real, 4>)->Name("BM_DecodeReal");
BENCHMARK(BM_DecodePrimitive<decode_double, 8>)->Name("BM_DecodeDouble");
BENCHMARK(BM_DecodePrimitive<decode_object_identifier, 4>)->Name("BM_DecodeObjectIdentifier");
BENCHMARK(BM_DecodePrimitive<decode_date, 4>)->Name("BM_DecodeDate");
BENCHMARK(BM_DecodePrimitive<decode_time, 4>)->Name("BM_DecodeTime");

}  // namespace
