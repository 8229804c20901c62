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
    TagReader reader(data);
    auto header = reader.tag();
    if (!header) return fail(std::move(header.error()));
    const std::size_t start = reader.offset();
    auto contents = reader.take(header->lvt);
    if (!contents) return fail(Error::decoding(start, "DeleteObject truncated at object-id"));
    auto id = ObjectIdentifier::decode(*contents);
    if (!id) return fail(std::move(id.error()));
    if (auto end = expect_end_of_request(reader); !end) return fail(std::move(end.error()));
    return DeleteObjectRequest{*id};
}

}  // namespace bacnet
