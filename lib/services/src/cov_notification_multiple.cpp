#include "bacnet/services/cov_notification_multiple.hpp"

#include "bacnet/encoding/field_readers.hpp"
#include "bacnet/encoding/primitives.hpp"
#include "bacnet/encoding/tag.hpp"

#include <fmt/format.h>

#include <utility>

namespace bacnet {

namespace {

bool is_property_group(PropertyIdentifier property) noexcept {
    return property.value == 8 || property.value == 80 || property.value == 105;
}

bool is_actual_time(const Time& time) noexcept {
    return time.hour <= 23 && time.minute <= 59 && time.second <= 59 && time.hundredths <= 99;
}

std::uint8_t days_in_month(unsigned year, std::uint8_t month) noexcept {
    static constexpr std::uint8_t days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    return month == 2 && leap ? 29 : days[month - 1];
}

Result<void> check_request(const COVNotificationMultipleRequest& request) {
    if (request.notifications.empty()) {
        return fail(Error::encoding("COVNotificationMultiple notification list must not be empty"));
    }
    if (request.timestamp && !validate_actual_date_time(request.timestamp->date, request.timestamp->time)) {
        return fail(Error::encoding("COVNotificationMultiple requires a specific actual DateTime"));
    }
    std::size_t total = 0;
    bool any_time_of_change = false;
    for (const COVNotificationItem& item : request.notifications) {
        if (item.values.empty()) return fail(Error::encoding("COVNotificationMultiple value list must not be empty"));
        total += item.values.size();
        if (total > max_list_items) {
            return fail(Error::encoding(fmt::format("COVNotificationMultiple exceeds {} values", max_list_items)));
        }
        for (const COVNotificationValue& value : item.values) {
            if (is_property_group(value.property_id)) {
                return fail(Error::encoding(
                    fmt::format("{} cannot be ALL, OPTIONAL, or REQUIRED", "COVNotificationMultiple property")));
            }
            if (auto valid = validate_raw_property_value(value.value); !valid) return valid;
            if (value.time_of_change) {
                if (!is_actual_time(*value.time_of_change)) {
                    return fail(
                        Error::encoding("COVNotificationMultiple time-of-change must be a specific actual Time"));
                }
                any_time_of_change = true;
            }
        }
    }
    if (any_time_of_change != request.timestamp.has_value()) {
        return fail(
            Error::encoding("COVNotificationMultiple timestamp must be present iff a time-of-change is present"));
    }
    if (auto checked = check_object_identifier(request.initiating_device_identifier); !checked) return checked;
    for (const COVNotificationItem& item : request.notifications) {
        if (auto checked = check_object_identifier(item.monitored_object_identifier); !checked) return checked;
    }
    return {};
}

}  // namespace

Result<void> validate_actual_date_time(const Date& date, const Time& time) {
    const bool actual_date = date.year != Date::unspecified && date.month >= 1 && date.month <= 12 &&
                             date.day_of_week >= 1 && date.day_of_week <= 7 && date.day >= 1 &&
                             date.day <= days_in_month(1900u + date.year, date.month);
    if (!actual_date || !is_actual_time(time)) {
        return fail(Error::encoding("COVNotificationMultiple requires a specific actual DateTime"));
    }
    return {};
}

Result<void> validate_raw_property_value(std::span<const std::uint8_t> octets) {
    if (octets.empty()) return fail(Error::encoding("COVNotificationMultiple property value must not be empty"));
    ByteBuffer wrapped(octets.size() + 2);
    encode_opening_tag(wrapped, 2);
    wrapped.append(octets);
    encode_closing_tag(wrapped, 2);
    TagReader reader(wrapped.span(), 1);
    auto extracted = reader.enclosed(2);
    if (!extracted) {
        return fail(Error::encoding(fmt::format("invalid property value: {}", extracted.error().message())));
    }
    if (!reader.at_end()) {
        return fail(Error::encoding("COVNotificationMultiple property value has unbalanced tags"));
    }
    return {};
}

Result<void> COVNotificationMultipleRequest::encode(const COVNotificationMultipleRequest& request,
                                                    ByteBuffer& buffer) {
    if (auto checked = check_request(request); !checked) return checked;

    ByteBuffer scratch;
    encode_ctx_unsigned(scratch, 0, request.subscriber_process_identifier);
    if (auto written = encode_ctx_object_id(scratch, 1, request.initiating_device_identifier); !written) {
        return written;
    }
    encode_ctx_unsigned(scratch, 2, request.time_remaining);
    if (request.timestamp) {
        encode_opening_tag(scratch, 3);
        encode_app_date(scratch, request.timestamp->date);
        encode_app_time(scratch, request.timestamp->time);
        encode_closing_tag(scratch, 3);
    }
    encode_opening_tag(scratch, 4);
    for (const COVNotificationItem& item : request.notifications) {
        if (auto written = encode_ctx_object_id(scratch, 0, item.monitored_object_identifier); !written) {
            return written;
        }
        encode_opening_tag(scratch, 1);
        for (const COVNotificationValue& value : item.values) {
            encode_ctx_unsigned(scratch, 0, value.property_id.value);
            if (value.array_index) encode_ctx_unsigned(scratch, 1, *value.array_index);
            encode_opening_tag(scratch, 2);
            scratch.append(value.value);
            encode_closing_tag(scratch, 2);
            if (value.time_of_change) {
                const Time& t = *value.time_of_change;
                encode_tag(scratch, 3, TagClass::Context, 4);
                scratch.put_u8(t.hour);
                scratch.put_u8(t.minute);
                scratch.put_u8(t.second);
                scratch.put_u8(t.hundredths);
            }
        }
        encode_closing_tag(scratch, 1);
    }
    encode_closing_tag(scratch, 4);
    buffer.append(scratch.span());
    return {};
}

}  // namespace bacnet
