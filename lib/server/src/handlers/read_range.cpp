/*
 * Reads a slice of a list property, chosen by position, sequence number or time, or the whole list
 * when no range is given. The handler reads the full list first, turns the range into a half-open
 * span of zero-based positions, and encodes just those items in list order. Ranges by sequence
 * number and time work only on a log buffer and match against the log's record identities, which
 * must line up one to one with the list items. An empty selection is a successful reply with no
 * items.
 */
#include "handlers/read_range.hpp"

#include "bacnet/encoding/application_value.hpp"

#include <algorithm>
#include <array>
#include <type_traits>
#include <utility>
#include <variant>

namespace bacnet {

namespace {

using P = PropertyIdentifier;

Error not_a_list() { return Error::protocol(ErrorClass::SERVICES, ErrorCode::PROPERTY_IS_NOT_A_LIST); }
Error not_numbered() { return property_error(ErrorCode::LIST_ITEM_NOT_NUMBERED); }
Error not_timestamped() { return property_error(ErrorCode::LIST_ITEM_NOT_TIMESTAMPED); }

// The identities of a log's records; none for an object without a log.
std::optional<std::vector<LogRecordIdentity>> identities_of(const BACnetObject& object) {
    const LogRecords* log = object.as<LogRecords>();
    if (log == nullptr) return std::nullopt;
    return log->log_record_identities();
}

// The start of a backward read ending with the item before `end`.
std::size_t backward_start(std::size_t end, std::int32_t count) noexcept {
    // Widened before negating, because the negative of the lowest 32-bit count does not fit in 32
    // bits.
    const auto wanted = static_cast<std::uint64_t>(-static_cast<std::int64_t>(count));
    // With end 5 and count -3 the start is 2; with end 2 and count -5 it stops at 0 instead of
    // wrapping below zero.
    return wanted > end ? 0 : end - static_cast<std::size_t>(wanted);
}

// `end` is one past the last item taken, so the last-item flag compares it with the count itself.
ReadRangeSelection with_flags(std::size_t item_count, std::size_t start, std::size_t end) noexcept {
    ReadRangeSelection selection{start, end, {}, std::nullopt};
    selection.flags.first_item = start == 0;
    selection.flags.last_item = end == item_count;
    return selection;
}

// A stamp records compare by: year, month, day, hour, minute, second and
// hundredths, the weekday left out. Only fully specified, valid stamps have
// one.
using TimeKey = std::array<int, 7>;

// Arrays compare element by element from the left, so with the year first and hundredths last the
// array order is the time order. The weekday is checked for validity but does not take part.
std::optional<TimeKey> time_key(const DateTime& stamp) noexcept {
    const Date& d = stamp.date;
    const Time& t = stamp.time;
    const bool valid = d.year != Date::unspecified && d.month >= 1 && d.month <= 12 && d.day >= 1 && d.day <= 31 &&
                       d.day_of_week >= 1 && d.day_of_week <= 7 && t.hour <= 23 && t.minute <= 59 &&
                       t.second <= 59 && t.hundredths <= 99;
    if (!valid) return std::nullopt;
    return TimeKey{d.year + 1900, d.month, d.day, t.hour, t.minute, t.second, t.hundredths};
}

Result<ReadRangeSelection> select(const BACnetObject& object, const ReadRangeRequest& request,
                                  std::size_t item_count) {
    if (!request.range) {
        ReadRangeSelection all{0, item_count, {}, std::nullopt};
        // An empty list has neither a first nor a last item, so both flags stay false.
        all.flags.first_item = all.flags.last_item = item_count > 0;
        return all;
    }
    const bool log_buffer = request.property_id == P::LOG_BUFFER;
    return std::visit(
        [&]<class Range>(const Range& range) -> Result<ReadRangeSelection> {
            if constexpr (std::is_same_v<Range, RangeByPosition>) {
                // Requested positions count from 1 and the selection from 0. Position 0 names no
                // item, and testing it first keeps the subtraction from wrapping.
                const bool present = range.reference_index != 0;
                return select_signed_range(item_count, present, present ? range.reference_index - 1 : 0,
                                           range.count);
            } else if constexpr (std::is_same_v<Range, RangeBySequenceNumber>) {
                if (!log_buffer) return fail(not_numbered());
                const auto identities = identities_of(object);
                // An index found among the identities is used as an index into the list, so
                // differing sizes would select the wrong items.
                if (!identities || identities->size() != item_count) return fail(not_numbered());
                const auto found = std::ranges::find(*identities, range.reference_seq,
                                                     &LogRecordIdentity::sequence_number);
                // When nothing matches this equals the item count, and the presence argument below
                // makes the selection empty.
                const auto at = static_cast<std::size_t>(found - identities->begin());
                auto selection = select_signed_range(item_count, found != identities->end(), at, range.count);
                // The start of an empty selection need not be a record, so it is not looked up.
                if (!selection.empty()) {
                    selection.first_sequence_number = (*identities)[selection.start].sequence_number;
                }
                return selection;
            } else {
                if (!log_buffer) return fail(not_timestamped());
                return select_time_range(item_count, identities_of(object),
                                         DateTime{range.date, range.time}, range.count);
            }
        },
        *request.range);
}

}  // namespace

ReadRangeSelection select_signed_range(std::size_t item_count, bool reference_present, std::size_t reference,
                                       std::int32_t count) {
    // Past this line `reference` is below `item_count`, which the subtraction that follows depends
    // on.
    if (!reference_present || reference >= item_count || count == 0) return {};
    if (count > 0) {
        // Comparing what is left with the count avoids overflowing the sum. With 10 items,
        // reference 7 and count 5, three are left, so the end is 10.
        const std::size_t end = item_count - reference > static_cast<std::size_t>(count)
                                    ? reference + static_cast<std::size_t>(count)
                                    : item_count;
        return with_flags(item_count, reference, end);
    }
    // The reference item itself belongs to a backward read: reference 4 with count -3 takes items
    // 2, 3 and 4.
    const std::size_t end = reference + 1;
    return with_flags(item_count, backward_start(end, count), end);
}

Result<ReadRangeSelection> select_time_range(std::size_t item_count,
                                             const std::optional<std::vector<LogRecordIdentity>>& identities,
                                             const DateTime& reference, std::int32_t count) {
    if (!identities || identities->size() != item_count) return fail(not_timestamped());
    // Stamps are checked before the count, so an unusable reference or record time is refused even
    // when the count is zero.
    const auto wanted = time_key(reference);
    if (!wanted) return fail(not_timestamped());
    std::vector<TimeKey> keys;
    keys.reserve(item_count);
    for (const LogRecordIdentity& identity : *identities) {
        const auto key = time_key(identity.timestamp);
        // One record without a comparable stamp refuses the whole request, since it could not be
        // placed before or after the reference.
        if (!key) return fail(not_timestamped());
        keys.push_back(*key);
    }
    if (count == 0) return ReadRangeSelection{};

    ReadRangeSelection selection;
    if (count > 0) {
        // Strictly later: a record stamped exactly at the reference is left out, here and in the
        // backward search.
        const auto later = std::ranges::find_if(keys, [&](const TimeKey& key) { return key > *wanted; });
        if (later == keys.end()) return ReadRangeSelection{};
        const auto start = static_cast<std::size_t>(later - keys.begin());
        const std::size_t end = item_count - start > static_cast<std::size_t>(count)
                                    ? start + static_cast<std::size_t>(count)
                                    : item_count;
        selection = with_flags(item_count, start, end);
    } else {
        // Searched from the back, so the match is the record nearest the list's end that is
        // earlier than the reference.
        const auto earlier =
            std::ranges::find_if(keys.rbegin(), keys.rend(), [&](const TimeKey& key) { return key < *wanted; });
        if (earlier == keys.rend()) return ReadRangeSelection{};
        // The distance from a reverse iterator to `rend` is the forward position plus one, which
        // is the exclusive end needed: a match at position 3 gives 4.
        const auto end = static_cast<std::size_t>(keys.rend() - earlier);
        selection = with_flags(item_count, backward_start(end, count), end);
    }
    // Both branches return early when nothing matches and the count is not zero, so the selection
    // holds at least one record and `start` is a valid index.
    selection.first_sequence_number = (*identities)[selection.start].sequence_number;
    return selection;
}

Result<void> handle_read_range(const ObjectDatabase& database, std::span<const std::uint8_t> request,
                               ByteBuffer& ack) {
    auto decoded = ReadRangeRequest::decode(request);
    if (!decoded) return fail(std::move(decoded.error()));
    const BACnetObject* object = database.get(decoded->object_id);
    if (object == nullptr) return fail(object_error(ErrorCode::UNKNOWN_OBJECT));
    if (decoded->array_index && !object->is_array_property(decoded->property_id)) {
        return fail(property_error(ErrorCode::PROPERTY_IS_NOT_AN_ARRAY));
    }
    auto value = object->read_property(decoded->property_id, decoded->array_index);
    if (!value) return fail(std::move(value.error()));
    const auto* list = value->as<PropertyValue::List>();
    if (list == nullptr) return fail(not_a_list());

    // From here the list's size bounds the selection, so the loop below can index the items
    // directly.
    auto selection = select(*object, *decoded, list->items.size());
    if (!selection) return fail(std::move(selection.error()));

    ByteBuffer items;
    for (std::size_t i = selection->start; i < selection->end; ++i) {
        if (auto encoded = encode_property_value(items, list->items[i]); !encoded) return encoded;
    }
    // The sequence number is present only for a non-empty selection by sequence number or time.
    return ReadRangeAck::encode(ReadRangeAck{decoded->object_id, decoded->property_id, decoded->array_index,
                                             selection->flags,
                                             static_cast<std::uint32_t>(selection->end - selection->start),
                                             std::move(items).take(), selection->first_sequence_number},
                                ack);
}

}  // namespace bacnet
