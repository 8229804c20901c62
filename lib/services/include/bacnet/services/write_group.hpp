// WriteGroup (unconfirmed service 10): values for the channels of a control
// group. Only sent, so the request has no decoder.
#pragma once

#include "bacnet/types/bytes.hpp"
#include "bacnet/types/error.hpp"
#include "bacnet/types/object_identifier.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace bacnet {

/// One channel's value: [0] optional channel, named by its object
/// identifier, [1] optional overriding priority, [2] the value verbatim.
struct GroupChannelValue {
    std::optional<ObjectIdentifier> channel;
    std::optional<std::uint8_t> overriding_priority;
    std::vector<std::uint8_t> value;

    friend bool operator==(const GroupChannelValue&, const GroupChannelValue&) = default;
};

/// [0] group, [1] write priority, [2] the change list, [3] optional
/// inhibit delay.
struct WriteGroupRequest {
    std::uint32_t group_number = 0;
    std::uint8_t write_priority = 0;
    std::vector<GroupChannelValue> change_list;
    std::optional<bool> inhibit_delay;

    /// Writes the fields as held (no priority range check, values
    /// verbatim). Refuses a channel that `check_object_identifier` refuses,
    /// appending nothing.
    [[nodiscard]] static Result<void> encode(const WriteGroupRequest& request, ByteBuffer& buffer);

    friend bool operator==(const WriteGroupRequest&, const WriteGroupRequest&) = default;
};

}  // namespace bacnet
