// ReadRange (confirmed service 26): a slice of a list property or a log
// buffer by position, by sequence number or by time. The acknowledgement's
// items stay verbatim octets.
#pragma once

#include "bacnet/encoding/tag.hpp"
#include "bacnet/types/bytes.hpp"
#include "bacnet/types/date_time.hpp"
#include "bacnet/types/enumerations.hpp"
#include "bacnet/types/error.hpp"
#include "bacnet/types/object_identifier.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace bacnet {

// A negative count reads backwards from the reference; the codec carries it
// as it is.

/// The count of a range from a wider number: nothing when its 16 bits
/// cannot hold it.
constexpr std::optional<std::int16_t> range_count(std::int64_t count) noexcept {
    if (count < std::numeric_limits<std::int16_t>::min() || count > std::numeric_limits<std::int16_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::int16_t>(count);
}

/// Inside [3]: application Unsigned, application Signed.
struct RangeByPosition {
    std::uint32_t reference_index = 0;
    std::int16_t count = 0;

    friend bool operator==(const RangeByPosition&, const RangeByPosition&) noexcept = default;
};

/// Inside [6]: application Unsigned, application Signed.
struct RangeBySequenceNumber {
    std::uint32_t reference_seq = 0;
    std::int16_t count = 0;

    friend bool operator==(const RangeBySequenceNumber&, const RangeBySequenceNumber&) noexcept = default;
};

/// Inside [7]: application Date, application Time, application Signed. The
/// date and time are kept as sent, unspecified fields included: a reference
/// that names no instant is the server's to refuse, with the error of the
/// list it was asked of.
struct RangeByTime {
    Date date;
    Time time;
    std::int16_t count = 0;

    friend bool operator==(const RangeByTime&, const RangeByTime&) noexcept = default;
};

using RangeChoice = std::variant<RangeByPosition, RangeBySequenceNumber, RangeByTime>;

/// [0] object, [1] property (ENUMERATED), [2] optional array index, then an
/// optional range. Absent range: the whole list.
struct ReadRangeRequest {
    ObjectIdentifier object_id;
    PropertyIdentifier property_id;
    std::optional<std::uint32_t> array_index;
    std::optional<RangeChoice> range;

    /// Refuses an object identifier that `check_object_identifier` refuses,
    /// appending nothing.
    [[nodiscard]] static Result<void> encode(const ReadRangeRequest& request, ByteBuffer& buffer);
    /// The whole service data; refuses ALL, REQUIRED and OPTIONAL, an index
    /// of 0, a count of 0 and trailing octets.
    static Result<ReadRangeRequest> decode(std::span<const std::uint8_t> data);

    friend bool operator==(const ReadRangeRequest&, const ReadRangeRequest&) noexcept = default;
};

/// The three bits of the acknowledgement's [3].
struct ReadRangeResultFlags {
    bool first_item = false;
    bool last_item = false;
    bool more_items = false;

    friend bool operator==(const ReadRangeResultFlags&, const ReadRangeResultFlags&) noexcept = default;
};

/// [0] object, [1] property, [2] optional index, [3] flags, [4] item count,
/// [5] the items verbatim, [6] optional first sequence number.
struct ReadRangeAck {
    ObjectIdentifier object_id;
    PropertyIdentifier property_id;
    std::optional<std::uint32_t> array_index;
    ReadRangeResultFlags result_flags;
    std::uint32_t item_count = 0;
    std::vector<std::uint8_t> item_data;
    std::optional<std::uint32_t> first_sequence_number;

    /// Refuses an object identifier that `check_object_identifier` refuses,
    /// appending nothing.
    [[nodiscard]] static Result<void> encode(const ReadRangeAck& ack, ByteBuffer& buffer);
    /// The whole service data; the item count must agree with whether the
    /// items are empty (it is not checked against the number of items).
    static Result<ReadRangeAck> decode(std::span<const std::uint8_t> data);

    friend bool operator==(const ReadRangeAck&, const ReadRangeAck&) = default;
};

// The readers of the application-tagged fields inside a range; `label`
// begins every message. Tag decoder and primitive errors pass through.
namespace read_range {

/// The contents of an application tag `tag` at the reader. "{label}
/// expected application tag {n}" at the tag; "{label} truncated" at the
/// contents.
Result<std::span<const std::uint8_t>> decode_application(TagReader& reader, std::uint8_t tag, std::string_view label);
/// An application Unsigned at the reader that fits 32 bits, else "{label}
/// exceeds u32" at its tag.
Result<std::uint32_t> decode_application_u32(TagReader& reader, std::string_view label);
/// An application Signed at the reader that fits 16 bits and is not 0:
/// "{label} exceeds INTEGER16" or "{label} may not be zero" at the tag.
Result<std::int16_t> decode_count(TagReader& reader, std::string_view label);

}  // namespace read_range

}  // namespace bacnet
