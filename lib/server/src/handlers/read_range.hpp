// ReadRange over the object database: a slice of a list-valued property,
// chosen by position, by sequence number or by time. Sequence numbers and
// time stamps exist only for the Log_Buffer of the log objects, which give
// them as `LogRecords`. The caller holds the
// database's shared lock and turns errors into reply PDUs.
#pragma once

#include "bacnet/objects/database.hpp"
#include "bacnet/objects/log_buffer.hpp"
#include "bacnet/objects/object.hpp"
#include "bacnet/services/read_range.hpp"
#include "bacnet/types/bytes.hpp"
#include "bacnet/types/error.hpp"
#include "bacnet/types/timestamp.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace bacnet {

/// The items [start, end) of a list, with the result flags of the reply and,
/// for a selection by sequence number or time that is not empty, the
/// sequence number of the first selected item.
struct ReadRangeSelection {
    std::size_t start = 0;
    std::size_t end = 0;
    ReadRangeResultFlags flags;
    std::optional<std::uint32_t> first_sequence_number;

    bool empty() const noexcept { return start >= end; }
    friend bool operator==(const ReadRangeSelection&, const ReadRangeSelection&) noexcept = default;
};

/// `count` items from the 0-based `reference` on (count > 0), or up to and
/// including it (count < 0). An absent reference, one past the list or a
/// count of 0 selects nothing. MORE_ITEMS stays clear: every selected item
/// is returned.
ReadRangeSelection select_signed_range(std::size_t item_count, bool reference_present, std::size_t reference,
                                       std::int32_t count);

/// `count` items stamped after `reference` (count > 0) or the |count| items
/// stamped last before it (count < 0); an item stamped exactly at the
/// reference is never selected. Identities that are absent or not one per
/// item, and a reference or record stamp that is not a fully specified,
/// valid date and time, are (PROPERTY, LIST_ITEM_NOT_TIMESTAMPED).
Result<ReadRangeSelection> select_time_range(std::size_t item_count,
                                             const std::optional<std::vector<LogRecordIdentity>>& identities,
                                             const DateTime& reference, std::int32_t count);

/// On success `ack` holds the encoded ReadRange-ACK.
Result<void> handle_read_range(const ObjectDatabase& database, std::span<const std::uint8_t> request,
                               ByteBuffer& ack);

}  // namespace bacnet
