// The virtual terminal services: VT-Open (confirmed service 21), VT-Close
// (22) and VT-Data (23). The client opens, writes to and closes sessions,
// so the requests have encoders only and the acknowledgements decoders only.
#pragma once

#include "bacnet/types/bytes.hpp"
#include "bacnet/types/error.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace bacnet {

/// The VT class alone, an application ENUMERATED; this system sends no
/// local session identifier.
struct VTOpenRequest {
    std::uint32_t vt_class = 0;

    static void encode(const VTOpenRequest& request, ByteBuffer& buffer);

    friend bool operator==(const VTOpenRequest&, const VTOpenRequest&) noexcept = default;
};

/// The session identifier the peer assigned, an application Unsigned.
struct VTOpenAck {
    std::uint8_t remote_session_id = 0;

    /// Ignores octets after the session identifier.
    static Result<VTOpenAck> decode(std::span<const std::uint8_t> data);

    friend bool operator==(const VTOpenAck&, const VTOpenAck&) noexcept = default;
};

/// The sessions to close, each an application Unsigned.
struct VTCloseRequest {
    std::vector<std::uint8_t> session_ids;

    /// An empty list writes nothing.
    static void encode(const VTCloseRequest& request, ByteBuffer& buffer);

    friend bool operator==(const VTCloseRequest&, const VTCloseRequest&) = default;
};

/// Application Unsigned session, OCTET STRING data and BOOLEAN flag.
struct VTDataRequest {
    std::uint8_t session_id = 0;
    std::vector<std::uint8_t> data;
    bool data_flag = false;

    static void encode(const VTDataRequest& request, ByteBuffer& buffer);

    friend bool operator==(const VTDataRequest&, const VTDataRequest&) = default;
};

/// [0] optional all-new-data-accepted, [1] optional accepted octet count.
struct VTDataAck {
    std::optional<bool> all_new_data_accepted;
    std::optional<std::uint32_t> accepted_octet_count;

    /// Lenient: a [0] with no contents is false, otherwise its first octet
    /// decides; any other tag, and octets after the fields, are ignored.
    static Result<VTDataAck> decode(std::span<const std::uint8_t> data);

    friend bool operator==(const VTDataAck&, const VTDataAck&) noexcept = default;
};

}  // namespace bacnet
