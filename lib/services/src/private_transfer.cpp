/*
 * Encodes private transfer requests and decodes their acknowledgements. Both begin with a vendor
 * identifier and a service number and may end with a block in tag 2, which is passed on as raw
 * octets. The two numbers of an acknowledgement go through one reader that builds its error texts
 * from the field name.
 */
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
Result<std::uint32_t> read_ack_number(TagReader& reader, std::uint8_t tag, std::string_view field) {
    // The formatted texts are temporaries that live until this statement ends. That suffices,
    // because message_field copies the one it needs into the error.
    auto contents = detail::message_field(reader, tag,
                                          fmt::format("PrivateTransferAck expected context tag {} for {}", tag, field),
                                          fmt::format("PrivateTransferAck truncated at {}", field));
    if (!contents) return fail(std::move(contents.error()));
    auto number = decode_unsigned(*contents);
    if (!number) return fail(std::move(number.error()));
    if (*number > std::numeric_limits<std::uint32_t>::max()) {
        // The reader stands just behind the contents, so going back by their size gives their
        // start: five octets ending at offset 7 are reported at 2.
        return fail(Error::decoding(reader.offset() - contents->size(),
                                    fmt::format("PrivateTransferAck {} {} exceeds u32", field, *number)));
    }
    return static_cast<std::uint32_t>(*number);
}

}  // namespace

void PrivateTransferRequest::encode(const PrivateTransferRequest& request, ByteBuffer& buffer) {
    encode_ctx_unsigned(buffer, 0, request.vendor_id);
    encode_ctx_unsigned(buffer, 1, request.service_number);
    // Absent parameters leave out tag 2 altogether, while present but empty ones still write the
    // opening and closing tag.
    if (request.service_parameters) {
        encode_opening_tag(buffer, 2);
        buffer.append(*request.service_parameters);
        encode_closing_tag(buffer, 2);
    }
}

Result<PrivateTransferAck> PrivateTransferAck::decode(Octets data) {
    TagReader reader(data);
    auto vendor = read_ack_number(reader, 0, "vendorID");
    if (!vendor) return fail(std::move(vendor.error()));
    auto service = read_ack_number(reader, 1, "serviceNumber");
    if (!service) return fail(std::move(service.error()));
    PrivateTransferAck ack{*vendor, *service, std::nullopt};

    auto opening = reader.skip_opening(2);
    if (!opening) return fail(std::move(opening.error()));
    // No opening tag 2 means no result block, which is a valid acknowledgement.
    if (!*opening) return ack;
    auto block = reader.enclosed(2);
    if (!block) return fail(std::move(block.error()));
    // Copies the block out of the input. An empty block gives an empty but present value, distinct
    // from having none.
    ack.result_block.emplace(block->begin(), block->end());
    return ack;
}

}  // namespace bacnet
