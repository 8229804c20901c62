// The private transfer, text message and virtual terminal decoders from
// arbitrary octets; the first octet picks the decoder. Invariants: nothing
// crashes, and a decoded record re-encodes to octets that decode to the same
// record. The acknowledgements have no encoders of their own: the private
// transfer acknowledgement shares the request's form, and the two VT
// acknowledgements are written here field by field.
#include "bacnet/encoding/primitives.hpp"
#include "bacnet/services/private_transfer.hpp"
#include "bacnet/services/text_message.hpp"
#include "bacnet/services/virtual_terminal.hpp"

#include <cstdlib>
#include <span>

namespace {

using namespace bacnet;

void check(bool condition) {
    if (!condition) std::abort();
}

// `encode` writes a decoded record back; the octets must decode to it.
template <class Record, class Encode>
void round_trip(std::span<const std::uint8_t> data, Encode encode) {
    auto decoded = Record::decode(data);
    if (!decoded) return;
    ByteBuffer again;
    encode(*decoded, again);
    auto redecoded = Record::decode(again.span());
    check(redecoded.has_value() && *redecoded == *decoded);
}

void encode_text_message(const TextMessageRequest& request, ByteBuffer& buffer) {
    check(TextMessageRequest::encode(request, buffer).has_value());
}

void encode_private_transfer_ack(const PrivateTransferAck& ack, ByteBuffer& buffer) {
    PrivateTransferRequest::encode({ack.vendor_id, ack.service_number, ack.result_block}, buffer);
}

void encode_vt_open_ack(const VTOpenAck& ack, ByteBuffer& buffer) {
    encode_app_unsigned(buffer, ack.remote_session_id);
}

void encode_vt_data_ack(const VTDataAck& ack, ByteBuffer& buffer) {
    if (ack.all_new_data_accepted) encode_ctx_boolean(buffer, 0, *ack.all_new_data_accepted);
    if (ack.accepted_octet_count) encode_ctx_unsigned(buffer, 1, *ack.accepted_octet_count);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* octets, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> data(octets + 1, size - 1);
    switch (octets[0] % 4) {
        case 0: round_trip<TextMessageRequest>(data, encode_text_message); break;
        case 1: round_trip<PrivateTransferAck>(data, encode_private_transfer_ack); break;
        case 2: round_trip<VTOpenAck>(data, encode_vt_open_ack); break;
        default: round_trip<VTDataAck>(data, encode_vt_data_ack); break;
    }
    return 0;
}
