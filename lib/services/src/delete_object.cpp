#include "bacnet/services/delete_object.hpp"

#include "bacnet/encoding/primitives.hpp"
#include "bacnet/encoding/tag.hpp"
#include "bacnet/services/common.hpp"

#include <utility>

namespace bacnet {

Result<void> DeleteObjectRequest::encode(const DeleteObjectRequest& request, ByteBuffer& buffer) {
    return encode_app_object_id(buffer, request.object_id);
}

Result<DeleteObjectRequest> DeleteObjectRequest::decode(std::span<const std::uint8_t> data) {
    auto header = decode_tag(data, 0);
    if (!header) return fail(std::move(header.error()));
    const std::size_t start = header->next;
    if (header->value.lvt > data.size() - start) {
        return fail(Error::decoding(start, "DeleteObject truncated at object-id"));
    }
    auto id = ObjectIdentifier::decode(data.subspan(start, header->value.lvt));
    if (!id) return fail(std::move(id.error()));
    if (auto end = expect_end_of_request(data, start + header->value.lvt); !end) return fail(std::move(end.error()));
    return DeleteObjectRequest{*id};
}

}  // namespace bacnet
