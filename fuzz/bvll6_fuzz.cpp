// BACnet/IPv6 frames, forwarded payloads and B/IPv6 MACs from arbitrary
// octets. Invariants: nothing crashes; a refused frame fails at offset 0, 2
// or 7; an accepted frame spans the whole datagram, carries a destination
// VMAC exactly when its function has one, and re-encodes to exactly the
// datagram; a forwarded payload decodes exactly when it has 20 octets or
// more; a MAC decodes exactly when it has 18 octets and encodes back to itself.
#include "bacnet/transport/bvll6.hpp"

#include <algorithm>
#include <cstdlib>
#include <span>

namespace {

using namespace bacnet;

void check(bool condition) {
    if (!condition) std::abort();
}

void check_frame(std::span<const std::uint8_t> data) {
    auto frame = decode_bvlc6(data);
    if (!frame) {
        const auto* decoding = frame.error().as<Error::Decoding>();
        check(decoding != nullptr && (decoding->offset == 0 || decoding->offset == 2 || decoding->offset == 7));
        return;
    }
    check(frame->function_code == data[1]);
    check(frame->function.code() == data[1]);
    check(frame->destination_vmac.has_value() == frame->function.has_destination_vmac());
    check(!frame->function.fixed_length() || *frame->function.fixed_length() == data.size());

    ByteBuffer payload;
    if (frame->destination_vmac) payload.append(*frame->destination_vmac);
    payload.append(frame->payload);
    ByteBuffer again;
    check(encode_bvlc6(again, frame->function, frame->source_vmac, payload.span()).has_value());
    check(std::ranges::equal(again.span(), data));

    if (frame->function == Bvlc6Function::ForwardedNpdu) {
        auto forwarded = decode_forwarded_npdu_payload(frame->payload);
        check(forwarded.has_value() == (frame->payload.size() >= bip6_mac_size + 2));
        if (forwarded) check(forwarded->npdu.size() == frame->payload.size() - bip6_mac_size);
    }
}

void check_mac(std::span<const std::uint8_t> data) {
    auto address = decode_bip6_mac(data);
    check(address.has_value() == (data.size() == bip6_mac_size));
    if (address) check(std::ranges::equal(encode_bip6_mac(address->first, address->second), data));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* octets, std::size_t size) {
    const std::span<const std::uint8_t> data(octets, size);
    check_frame(data);
    check_mac(data.first(std::min<std::size_t>(size, 19)));
    if (size > 1) check_mac(data.subspan(1, std::min<std::size_t>(size - 1, 18)));
    return 0;
}
