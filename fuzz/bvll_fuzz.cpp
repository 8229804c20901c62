// BVLL frames, B/IP MACs and BVLC-Result codes from arbitrary octets.
// Invariants: nothing crashes; a refused frame fails at offset 0 or 2; an
// accepted frame re-encodes to exactly its first BVLC-length octets (every
// frame is canonical: its length field says where it ends) and those decode
// to the same message; the originating address is there exactly for a
// Forwarded-NPDU; a MAC decodes exactly when it has 6 octets and encodes
// back to itself; a BVLC-Result code decodes exactly from a 2-octet payload.
#include "bacnet/transport/bvll.hpp"

#include <algorithm>
#include <cstdlib>
#include <span>

namespace {

using namespace bacnet;

void check(bool condition) {
    if (!condition) std::abort();
}

void check_frame(std::span<const std::uint8_t> data) {
    auto message = decode_bvll(data);
    if (!message) {
        const auto* decoding = message.error().as<Error::Decoding>();
        check(decoding != nullptr && (decoding->offset == 0 || decoding->offset == 2));
        return;
    }
    const std::size_t length = (std::size_t{data[2]} << 8) | data[3];
    const bool forwarded = message->function == BvlcFunction::FORWARDED_NPDU;
    check(message->function.value == data[1]);
    check(message->originating_address.has_value() == forwarded);
    check(message->originating_port.has_value() == forwarded);
    check(message->payload.size() == length - (forwarded ? bvll_forwarded_header_size : bvll_header_size));

    ByteBuffer again;
    check(encode_bvll(again, *message).has_value());
    check(std::ranges::equal(again.span(), data.first(length)));
    auto round = decode_bvll(again.span());
    check(round && *round == *message);

    auto code = decode_bvlc_result_code(*message);
    check(code.has_value() == (message->function == BvlcFunction::BVLC_RESULT && message->payload.size() == 2));
}

void check_mac(std::span<const std::uint8_t> data) {
    auto address = decode_bip_mac(data);
    check(address.has_value() == (data.size() == bip_mac_size));
    if (address) {
        const auto mac = encode_bip_mac(*address);
        check(std::ranges::equal(mac, data));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* octets, std::size_t size) {
    const std::span<const std::uint8_t> data(octets, size);
    check_frame(data);
    check_mac(data.first(std::min<std::size_t>(size, 8)));
    return 0;
}
