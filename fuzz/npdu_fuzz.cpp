// NPDUs from arbitrary octets.
// Invariants: nothing crashes; the payload of a decoded NPDU is a slice of
// the received buffer; a decoded NPDU encodes again to the input octets with
// only the reserved control bits (6 and 4) cleared, and that encoding decodes
// to the same NPDU; a Reject-Message-To-Network body reads back its three
// octets.
#include "bacnet/encoding/npdu.hpp"

#include <algorithm>
#include <cstdlib>
#include <span>

namespace {

using namespace bacnet;
using Span = std::span<const std::uint8_t>;

constexpr std::uint8_t control_reserved = 0x50;

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* octets, std::size_t size) {
    const Span data(octets, size);
    if (auto body = decode_reject_message_to_network(data)) {
        check(size == 3 && body->reason.value == data[0] && body->network == ((data[1] << 8) | data[2]));
    }

    const Bytes input = Bytes::copy_from(data);
    auto decoded = decode_npdu(input);
    if (!decoded) return 0;
    const Npdu& npdu = *decoded;
    check(npdu.payload.empty() ||
          (npdu.payload.data() >= input.data() && npdu.payload.end() == input.end()));
    check(npdu.destination.has_value() || npdu.hop_count == 255);
    check(npdu.message_type.has_value() == npdu.network_message);
    (void)decode_reject_message_to_network(npdu.payload);

    ByteBuffer encoded;
    check(encode_npdu(encoded, npdu).has_value());
    check(encoded.size() == size && encoded[0] == data[0] && encoded[1] == (data[1] & ~control_reserved) &&
          std::ranges::equal(encoded.span().subspan(2), data.subspan(2)));

    auto round = decode_npdu(std::move(encoded).freeze());
    check(round && *round == npdu);
    return 0;
}
