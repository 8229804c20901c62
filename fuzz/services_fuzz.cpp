// Every service decoder from arbitrary octets; the first octet picks the
// decoder. Invariants: nothing crashes, and a decoded record re-encodes to
// octets that decode to the same record (the decoders accept some
// non-minimal forms, so the octets themselves may differ).
#include "bacnet/services/acknowledge_alarm.hpp"
#include "bacnet/services/atomic_read_file.hpp"
#include "bacnet/services/atomic_write_file.hpp"
#include "bacnet/services/common.hpp"
#include "bacnet/services/cov_notification.hpp"
#include "bacnet/services/create_object.hpp"
#include "bacnet/services/delete_object.hpp"
#include "bacnet/services/device_communication_control.hpp"
#include "bacnet/services/get_alarm_summary.hpp"
#include "bacnet/services/get_enrollment_summary.hpp"
#include "bacnet/services/get_event_information.hpp"
#include "bacnet/services/life_safety_operation.hpp"
#include "bacnet/services/list_element.hpp"
#include "bacnet/services/read_property.hpp"
#include "bacnet/services/read_property_multiple.hpp"
#include "bacnet/services/read_range.hpp"
#include "bacnet/services/reinitialize_device.hpp"
#include "bacnet/services/subscribe_cov.hpp"
#include "bacnet/services/subscribe_cov_property_multiple.hpp"
#include "bacnet/services/time_synchronization.hpp"
#include "bacnet/services/who_has.hpp"
#include "bacnet/services/who_is.hpp"
#include "bacnet/services/write_property.hpp"
#include "bacnet/services/write_property_multiple.hpp"
#include "bacnet/testing/read_at.hpp"

#include <algorithm>
#include <cstdlib>
#include <span>
#include <type_traits>

namespace {

using namespace bacnet;

// Calling abort directly keeps the invariants active in builds that define NDEBUG, where assert
// would vanish. The fuzzer reports the abort as a crash and keeps the input.
void check(bool condition) {
    if (!condition) std::abort();
}

// Encoders come in two shapes: some return nothing, others return a result that may hold an error.
// For the second kind a refusal aborts, so a record obtained from a decoder must be one its
// encoder accepts.
template <class Record>
ByteBuffer encoded(const Record& record) {
    ByteBuffer buffer;
    // The call inside decltype is never evaluated, so the buffer is still empty when the chosen
    // branch writes to it. The branch has to be if constexpr, since calling has_value on a void
    // result would not compile.
    if constexpr (std::is_same_v<decltype(Record::encode(record, buffer)), void>) {
        Record::encode(record, buffer);
    } else {
        check(Record::encode(record, buffer).has_value());
    }
    return buffer;
}

// Records are compared through their encodings, so that a REAL that is a
// NaN still counts as the same value.
template <class Record>
void round_trip(std::span<const std::uint8_t> data) {
    auto decoded = Record::decode(data);
    // Refusing the input is a valid outcome; the invariants below bind only what the decoder
    // accepted.
    if (!decoded) return;
    const ByteBuffer again = encoded(*decoded);
    auto redecoded = Record::decode(again.span());
    // The second encoding is compared with the first, not with the input: one pass may normalise
    // the octets, but the next must change nothing. The has_value test comes first because the
    // right side dereferences the result.
    check(redecoded.has_value() && std::ranges::equal(encoded(*redecoded).span(), again.span()));
}

void walk_write_property_multiple(std::span<const std::uint8_t> data) {
    WritePropertyMultipleCursor cursor(data);
    // The walk ends on a decoding error or on a step that holds no event. The cap turns a cursor
    // that stops advancing into an abort rather than a hang, so it must stay above the number of
    // events the longest input can yield.
    for (std::size_t steps = 0; steps < 30000; ++steps) {
        auto step = WritePropertyMultipleCursor::next_event(cursor);
        if (!step || !step->has_value()) return;
    }
    std::abort();  // a finite input must end the walk
}

void property_value(std::span<const std::uint8_t> data) {
    const PropertyValueBoundaries boundaries{PropertyValueBoundary::end_of_data(),
                                             PropertyValueBoundary::context_tag(0),
                                             PropertyValueBoundary::closing_tag(1)};
    // The position where this decode stops is not checked, so octets left over after the value are
    // tolerated here.
    auto decoded = reading::read_at(data, 0, BACnetPropertyValue::decode_with_boundaries_detailed, boundaries);
    if (!decoded) return;
    ByteBuffer again;
    BACnetPropertyValue::encode(decoded.value(), again);
    // The boundaries must be the same as in the first decode, or the two results would not be
    // comparable. Unlike the first decode, this one must end exactly at the end of the buffer,
    // which shows that the encoder wrote nothing beyond the value.
    auto redecoded = reading::read_at(again.span(), 0, BACnetPropertyValue::decode_with_boundaries_detailed, boundaries);
    check(redecoded && redecoded.value() == decoded.value() && redecoded.next == again.size());
}

void cov_notification(std::span<const std::uint8_t> data) {
    auto detailed = COVNotificationRequest::decode_detailed(data);
    auto plain = COVNotificationRequest::decode(data);
    // Both entry points must accept and refuse the same inputs, and on refusal the error wrapped
    // in the detailed one must equal the plain one.
    check(detailed.has_value() == plain.has_value());
    if (!detailed) {
        check(detailed.error().error == plain.error());
        return;
    }
    round_trip<COVNotificationRequest>(data);
}

// The decoder leaves the timing fields to the server, so a decoded request
// need not pass the encoder's checks; one that does must come back the same.
void subscribe_cov_property_multiple(std::span<const std::uint8_t> data) {
    auto decoded = SubscribeCOVPropertyMultipleRequest::decode(data);
    if (!decoded) return;
    ByteBuffer again;
    // A refusal by the encoder ends the test without a failure, unlike in the round trips above,
    // where it aborts.
    if (!SubscribeCOVPropertyMultipleRequest::try_encode(*decoded, again)) return;
    auto redecoded = SubscribeCOVPropertyMultipleRequest::decode(again.span());
    ByteBuffer third;
    check(redecoded.has_value() && SubscribeCOVPropertyMultipleRequest::try_encode(*redecoded, third).has_value() &&
          std::ranges::equal(third.span(), again.span()));
}

// A decoded request passes the encoder's checks, and its encoding decodes to
// the same request.
void get_enrollment_summary(std::span<const std::uint8_t> data) {
    auto decoded = GetEnrollmentSummaryRequest::decode(data);
    if (!decoded) return;
    ByteBuffer again;
    // A refusal here is a failure, and the records are then compared directly rather than through
    // a second encoding.
    check(GetEnrollmentSummaryRequest::try_encode(*decoded, again).has_value());
    auto redecoded = GetEnrollmentSummaryRequest::decode(again.span());
    check(redecoded.has_value() && *redecoded == *decoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* octets, std::size_t size) {
    // Without this test, reading the selector would run past the input and size - 1 would wrap
    // around. A single octet is enough: the decoder then gets an empty span.
    if (size == 0) return 0;
    const std::span<const std::uint8_t> data(octets + 1, size - 1);
    // 40 keeps the selector of every existing seed (one starts with 98).
    switch (octets[0] % 40) {
        // The case numbers are part of the seed format: 98 % 40 is 18, so that seed reaches
        // AtomicWriteFileRequest. Renumbering the cases or changing the modulus would send stored
        // inputs to other decoders.
        case 0: round_trip<ReadPropertyRequest>(data); break;
        case 1: round_trip<ReadPropertyACK>(data); break;
        case 2: round_trip<WritePropertyRequest>(data); break;
        case 3: round_trip<WhoIsRequest>(data); break;
        case 4: round_trip<IAmRequest>(data); break;
        case 5: round_trip<WhoHasRequest>(data); break;
        case 6: round_trip<ReadPropertyMultipleRequest>(data); break;
        case 7: round_trip<ReadPropertyMultipleACK>(data); break;
        case 8: walk_write_property_multiple(data); break;
        case 9: round_trip<ReadRangeRequest>(data); break;
        case 10: round_trip<ReadRangeAck>(data); break;
        case 11: round_trip<DeviceCommunicationControlRequest>(data); break;
        case 12: round_trip<ReinitializeDeviceRequest>(data); break;
        case 13: round_trip<TimeSynchronizationRequest>(data); break;
        case 14: round_trip<CreateObjectRequest>(data); break;
        case 15: round_trip<DeleteObjectRequest>(data); break;
        case 16: round_trip<ListElementRequest>(data); break;
        case 17: round_trip<AtomicReadFileRequest>(data); break;
        case 18: round_trip<AtomicWriteFileRequest>(data); break;
        case 20: round_trip<SubscribeCOVRequest>(data); break;
        // Only the decoder is exercised here; its result is dropped and nothing is encoded back.
        case 21: (void)SubscribeCOVPropertyRequest::decode(data); break;
        case 22: cov_notification(data); break;
        case 23: subscribe_cov_property_multiple(data); break;
        case 24: round_trip<AcknowledgeAlarmRequest>(data); break;
        case 25: round_trip<GetAlarmSummaryAck>(data); break;
        case 26: round_trip<GetEventInformationRequest>(data); break;
        case 27: get_enrollment_summary(data); break;
        case 28: round_trip<GetEnrollmentSummaryAck>(data); break;
        case 29: round_trip<LifeSafetyOperationRequest>(data); break;
        // Selectors 19 and 30 to 39 land here, so giving one of them its own case takes its seeds
        // away from these two decoders. Both run on the same octets, even when the first refuses
        // them.
        default: property_value(data); (void)reading::read_at(data, 0, PropertyReference::decode); break;
    }
    return 0;
}
