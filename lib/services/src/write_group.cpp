/*
 * Encodes a WriteGroup request: group number, write priority, the list of channel changes inside
 * constructed tag 2, and an optional inhibit flag. The list is walked twice, first to check the
 * channels and then to write, so a refused channel leaves the buffer untouched.
 */
#include "bacnet/services/write_group.hpp"

#include "bacnet/encoding/primitives.hpp"
#include "bacnet/encoding/tag.hpp"

namespace bacnet {

Result<void> WriteGroupRequest::encode(const WriteGroupRequest& request, ByteBuffer& buffer) {
    for (const GroupChannelValue& change : request.change_list) {
        if (!change.channel) continue;
        if (auto checked = check_object_identifier(*change.channel); !checked) return checked;
    }
    encode_ctx_unsigned(buffer, 0, request.group_number);
    encode_ctx_unsigned(buffer, 1, request.write_priority);
    encode_opening_tag(buffer, 2);
    for (const GroupChannelValue& change : request.change_list) {
        // Checked above, so this cannot fail.
        if (change.channel) (void)encode_ctx_object_id(buffer, 0, *change.channel);
        if (change.overriding_priority) encode_ctx_unsigned(buffer, 1, *change.overriding_priority);
        encode_opening_tag(buffer, 2);
        // The value is appended as it stands, so it must already be encoded.
        buffer.append(change.value);
        encode_closing_tag(buffer, 2);
    }
    encode_closing_tag(buffer, 2);
    if (request.inhibit_delay) encode_ctx_boolean(buffer, 3, *request.inhibit_delay);
    return {};
}

}  // namespace bacnet
