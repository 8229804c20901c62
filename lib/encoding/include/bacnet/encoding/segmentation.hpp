// The stateless halves of segmented transfer shared by client and server:
// cutting service data into segments, and collecting received segments by
// sequence number until they can be joined. Windows, acknowledgements and
// time-outs belong to the transaction logic.
#pragma once

#include "bacnet/types/bytes.hpp"
#include "bacnet/types/error.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace bacnet {

/// The largest segment a receiver stores: the largest maximum APDU length.
inline constexpr std::size_t max_segment_octets = 1476;
/// Sequence numbers are 8-bit.
inline constexpr std::size_t max_segments = 256;

/// Segments of one message by sequence number, sharing the received octets.
/// It does not know how many segments to expect. Not synchronised.
class SegmentReceiver {
public:
    SegmentReceiver() = default;

    /// Stores `segment` under `sequence_number`, replacing an earlier one.
    /// A segment longer than `max_segment_octets` is refused and not stored.
    Result<void> receive(std::uint8_t sequence_number, Bytes segment);

    /// Segments 0 to `total_segments` - 1 joined in order; later numbers are
    /// ignored. Leaves the receiver as it was, so a failure can be retried
    /// after more segments arrive.
    Result<Bytes> reassemble(std::size_t total_segments) const;

private:
    std::array<std::optional<Bytes>, max_segments> segments_;
};

/// `payload` in consecutive pieces of `max_segment_size` octets, the last one
/// holding the rest; an empty payload is one empty piece. Each piece owns its
/// octets.
Result<std::vector<Bytes>> split_payload(std::span<const std::uint8_t> payload, std::size_t max_segment_size);

}  // namespace bacnet
