/*
 * Writes schedule data as BACnet-tagged octets, appending to the caller's buffer. A special event
 * is assembled from the other encoders: first its period, as a calendar reference or an inline
 * entry, then its time-value list, then its priority. Only the special event can report failure.
 */
#include "bacnet/encoding/schedule_values.hpp"

#include "bacnet/encoding/primitives.hpp"
#include "bacnet/encoding/tag.hpp"

#include <type_traits>

namespace bacnet {

namespace {

constexpr std::uint8_t tag_calendar_entry = 0;
constexpr std::uint8_t tag_calendar_reference = 1;
constexpr std::uint8_t tag_time_values = 2;
constexpr std::uint8_t tag_priority = 3;

// Choice numbers inside a calendar entry, a level below the special-event fields above, so 0 means
// something different in each group.
constexpr std::uint8_t tag_entry_date = 0;
constexpr std::uint8_t tag_entry_date_range = 1;
constexpr std::uint8_t tag_entry_week_n_day = 2;

// An empty list still yields the opening and closing pair: tag 2 without entries becomes 0x2E
// 0x2F.
void encode_time_values(ByteBuffer& buffer, std::uint8_t tag, std::span<const BACnetTimeValue> entries) {
    encode_opening_tag(buffer, tag);
    for (const BACnetTimeValue& entry : entries) encode_time_value(buffer, entry);
    encode_closing_tag(buffer, tag);
}

}  // namespace

void encode_time_value(ByteBuffer& buffer, const BACnetTimeValue& entry) {
    encode_app_time(buffer, entry.time);
    // The value goes in verbatim, so it must already carry its own tag.
    buffer.append(entry.value);
}

void encode_daily_schedule(ByteBuffer& buffer, std::span<const BACnetTimeValue> entries) {
    encode_time_values(buffer, 0, entries);
}

void encode_calendar_entry(ByteBuffer& buffer, const BACnetCalendarEntry& entry) {
    std::visit(
        [&buffer]<class Entry>(const Entry& period) {
            if constexpr (std::is_same_v<Entry, Date>) {
                // A single date is four raw octets directly under the context tag, whereas a range
                // encloses two application-tagged dates between opening and closing tags.
                encode_tag(buffer, tag_entry_date, TagClass::Context, 4);
                for (const std::uint8_t octet : {period.year, period.month, period.day, period.day_of_week}) {
                    buffer.put_u8(octet);
                }
            } else if constexpr (std::is_same_v<Entry, BACnetDateRange>) {
                encode_opening_tag(buffer, tag_entry_date_range);
                encode_app_date(buffer, period.start_date);
                encode_app_date(buffer, period.end_date);
                encode_closing_tag(buffer, tag_entry_date_range);
            } else {
                encode_ctx_octet_string(buffer, tag_entry_week_n_day, BACnetWeekNDay::encode(period));
            }
        },
        entry.entry);
}

Result<void> encode_special_event(ByteBuffer& buffer, const BACnetSpecialEvent& event) {
    // Encoding the calendar reference can fail, so the event is built in scratch and the caller's
    // buffer never keeps half of one.
    ByteBuffer scratch;
    if (const auto* calendar = std::get_if<ObjectIdentifier>(&event.period)) {
        if (auto written = encode_ctx_object_id(scratch, tag_calendar_reference, *calendar); !written) {
            return written;
        }
    } else {
        encode_opening_tag(scratch, tag_calendar_entry);
        encode_calendar_entry(scratch, std::get<BACnetCalendarEntry>(event.period));
        encode_closing_tag(scratch, tag_calendar_entry);
    }
    encode_time_values(scratch, tag_time_values, event.list_of_time_values);
    encode_ctx_unsigned(scratch, tag_priority, event.event_priority);
    buffer.append(scratch.span());
    return {};
}

}  // namespace bacnet
