/*
 * Writes and reads the TimeSynchronization request, an application Date followed by an application
 * Time. The decoder takes the two elements in that order through one shared helper, hands their
 * octets to the Date and Time decoders, and then requires the end of the data.
 */
#include "bacnet/services/time_synchronization.hpp"

#include "bacnet/encoding/primitives.hpp"
#include "bacnet/encoding/tag.hpp"
#include "bacnet/services/common.hpp"

#include <string>
#include <string_view>
#include <utility>

namespace bacnet {

namespace {

constexpr std::uint8_t date_tag = 10;
constexpr std::uint8_t time_tag = 11;

// The four contents octets of an application Date or Time at the reader.
Result<std::span<const std::uint8_t>> four_octets(TagReader& reader, std::uint8_t tag, std::string_view wrong_tag,
                                                  std::string_view truncated) {
    const std::size_t offset = reader.offset();
    auto header = reader.tag();
    if (!header) return fail(std::move(header.error()));
    // The length is tested together with the tag, so a Date header announcing 3 octets gives the
    // wrong-tag error at the header. Past this line the take of 4 can fail only because the data
    // ends early.
    if (!header->is_application(tag) || header->lvt != 4) return fail(Error::decoding(offset, std::string(wrong_tag)));
    const std::size_t start = reader.offset();
    auto contents = reader.take(4);
    if (!contents) return fail(Error::decoding(start, std::string(truncated)));
    return *contents;
}

}  // namespace

void TimeSynchronizationRequest::encode(const TimeSynchronizationRequest& request, ByteBuffer& buffer) {
    encode_app_date(buffer, request.date);
    encode_app_time(buffer, request.time);
}

Result<TimeSynchronizationRequest> TimeSynchronizationRequest::decode(std::span<const std::uint8_t> data) {
    TagReader reader(data);
    auto date_octets = four_octets(reader, date_tag, "TimeSync expected application Date", "TimeSync truncated at date");
    if (!date_octets) return fail(std::move(date_octets.error()));
    auto date = Date::decode(*date_octets);
    if (!date) return fail(std::move(date.error()));
    auto time_octets = four_octets(reader, time_tag, "TimeSync expected application Time", "TimeSync truncated at time");
    if (!time_octets) return fail(std::move(time_octets.error()));
    auto time = Time::decode(*time_octets);
    if (!time) return fail(std::move(time.error()));
    // A request with octets after the time is refused, even when both values decoded well.
    if (auto end = expect_end_of_request(reader); !end) return fail(std::move(end.error()));
    return TimeSynchronizationRequest{*date, *time};
}

}  // namespace bacnet
