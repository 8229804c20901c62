#include "bacnet/services/private_transfer.hpp"

#include "bacnet/encoding/primitives.hpp"
#include "bacnet/encoding/tag.hpp"
#include "message_fields.hpp"

#include <fmt/format.h>

#include <limits>
#include <utility>

namespace bacnet {

namespace {

using Octets = std::span<const std::uint8_t>;

// One of the two leading Unsigned fields of the acknowledgement; `field`
// names it in the refusals.
Result<Decoded<std::uint32_t>> read_ack_number(Octets data, std::size_t offset, std::uint8_t tag,
                                               std::string_view field) {
    auto contents = detail::message_field(data, offset, tag,
                                          fmt::format("PrivateTransferAck expected context tag {} for {}", tag, field),
                                          fmt::format("PrivateTransferAck truncated at {}", field));
    if (!contents) return fail(std::move(contents.error()));
    auto number = decode_unsigned(contents->value);
    if (!number) return fail(std::move(number.error()));
    if (*number > std::numeric_limits<std::uint32_t>::max()) {
        return fail(Error::decoding(contents->next - contents->value.size(),
                                    fmt::format("PrivateTransferAck {} {} exceeds u32", field, *number)));
    }
    return Decoded<std::uint32_t>{static_cast<std::uint32_t>(*number), contents->next};
}

}  // namespace

void PrivateTransferRequest::encode(const PrivateTransferRequest& request, ByteBuffer& buffer) {
    encode_ctx_unsigned(buffer, 0, request.vendor_id);
    encode_ctx_unsigned(buffer, 1, request.service_number);
    if (request.service_parameters) {
        encode_opening_tag(buffer, 2);
        buffer.append(*request.service_parameters);
        encode_closing_tag(buffer, 2);
    }
}

Result<PrivateTransferAck> PrivateTransferAck::decode(Octets data) {
    auto vendor = read_ack_number(data, 0, 0, "vendorID");
    if (!vendor) return fail(std::move(vendor.error()));
    auto service = read_ack_number(data, vendor->next, 1, "serviceNumber");
    if (!service) return fail(std::move(service.error()));
    PrivateTransferAck ack{vendor->value, service->value, std::nullopt};

    const std::size_t pos = service->next;
    if (pos == data.size()) return ack;
    auto header = decode_tag(data, pos);
    if (!header) return fail(std::move(header.error()));
    if (!header->value.is_opening_of(2)) return ack;
    auto block = extract_context_value(data, header->next, 2);
    if (!block) return fail(std::move(block.error()));
    ack.result_block.emplace(block->value.begin(), block->value.end());
    return ack;
}

}  // namespace bacnet
