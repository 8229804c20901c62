// APDU headers from arbitrary octets.
// Invariants: nothing crashes; the octet fields of a decoded APDU are slices
// of the received buffer; a decoded APDU encodes again (unless it carries a
// proposed window size outside 1..127, which decoding lets through and
// encoding refuses, or is a classic error whose data is a formal body of
// another class or code, see below), and the encoding decodes to the same
// APDU. When the input is in the one form the encoder writes (reserved bits
// clear, no octets after the fixed fields of the short PDUs, minimal error
// class and code), re-encoding gives back exactly the input octets.
//
// Which services have a formal error body is the codec's to say: the target
// asks the decoder instead of keeping a list of its own. An error decoded in
// the formal form keeps everything after the service choice as its data,
// where the classic form spends at least four octets on class and code.
#include "bacnet/encoding/apdu.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <span>
#include <variant>

namespace {

using namespace bacnet;
using Span = std::span<const std::uint8_t>;

void check(bool condition) {
    if (!condition) std::abort();
}

bool inside(const Bytes& slice, const Bytes& whole) {
    return slice.empty() || (slice.data() >= whole.data() && slice.end() <= whole.end());
}

bool valid_window(std::optional<std::uint8_t> window) { return !window || (*window >= 1 && *window <= 127); }

// An application Enumerated element at `at` written the way the encoder
// writes one: a one-octet header and one contents octet, or two with a
// non-zero first octet. Sets `next` past it.
bool minimal_enumerated(Span in, std::size_t at, std::size_t& next) {
    if (at >= in.size()) return false;
    const std::size_t length = in[at] & 0x07;
    if (length < 1 || length > 2 || at + 1 + length > in.size()) return false;
    next = at + 1 + length;
    return length == 1 || in[at + 1] != 0;
}

// Whether `error` was read in the formal form from the `size` octets of its
// Error PDU.
bool formal(const ErrorPdu& error, std::size_t size) { return error.error_data.size() == size - 3; }

// The error that `data`, right after an Error PDU header of `service_choice`,
// reads as when it is a formal body of that service.
std::optional<ErrorPdu> formal_body(ConfirmedServiceChoice service_choice, const Bytes& data) {
    ByteBuffer probe;
    probe.put_u8(0x50);
    probe.put_u8(0);
    probe.put_u8(service_choice.value);
    probe.append(data);
    const Bytes octets = std::move(probe).freeze();
    auto decoded = decode_apdu(octets);
    if (!decoded) return std::nullopt;
    const auto* error = std::get_if<ErrorPdu>(&*decoded);
    if (error == nullptr || !formal(*error, octets.size())) return std::nullopt;
    return *error;
}

// Whether `in`, which decoded as `apdu`, is in the encoder's form.
bool canonical(Span in, const Apdu& apdu) {
    const std::uint8_t first = in[0];
    switch (pdu_type(apdu)) {
        case PduType::ConfirmedRequest: return (first & 0x01) == 0 && (in[1] & 0x80) == 0;
        case PduType::UnconfirmedRequest: return first == 0x10;
        case PduType::SimpleAck: return first == 0x20 && in.size() == 3;
        case PduType::ComplexAck: return (first & 0x03) == 0;
        case PduType::SegmentAck: return (first & 0x0C) == 0 && in.size() == 4;
        case PduType::Error: {
            if (first != 0x50) return false;
            const auto& error = std::get<ErrorPdu>(apdu);
            // The formal form keeps its body verbatim.
            if (formal(error, in.size())) return true;
            std::size_t after_class = 0;
            std::size_t after_code = 0;
            return minimal_enumerated(in, 3, after_class) && minimal_enumerated(in, after_class, after_code);
        }
        case PduType::Reject: return first == 0x60 && in.size() == 3;
        case PduType::Abort: return (first & 0x0E) == 0 && in.size() == 3;
    }
    return false;
}

void check_slices(const Apdu& apdu, const Bytes& input) {
    if (const auto* r = std::get_if<ConfirmedRequest>(&apdu)) check(inside(r->service_request, input));
    if (const auto* r = std::get_if<UnconfirmedRequest>(&apdu)) check(inside(r->service_request, input));
    if (const auto* a = std::get_if<ComplexAck>(&apdu)) check(inside(a->service_ack, input));
    if (const auto* e = std::get_if<ErrorPdu>(&apdu)) check(inside(e->error_data, input));
}

// Where the encoder stops when it refuses the window of `apdu`, or 0 when it
// should accept it.
std::size_t refused_window_at(const Apdu& apdu) {
    if (const auto* r = std::get_if<ConfirmedRequest>(&apdu)) {
        return r->segmented && !valid_window(r->proposed_window_size) ? 4 : 0;
    }
    if (const auto* a = std::get_if<ComplexAck>(&apdu)) {
        return a->segmented && !valid_window(a->proposed_window_size) ? 3 : 0;
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* octets, std::size_t size) {
    const Bytes input = Bytes::copy_from(Span(octets, size));
    auto decoded = decode_apdu(input);
    if (!decoded) return 0;
    const Apdu& apdu = *decoded;
    check(static_cast<std::uint8_t>(pdu_type(apdu)) == input[0] >> 4);
    check_slices(apdu, input);

    ByteBuffer encoded;
    auto written = encode_apdu(encoded, apdu);
    if (const std::size_t stop = refused_window_at(apdu)) {
        check(!written && written.error().kind() == ErrorKind::Encoding && encoded.size() == stop);
        return 0;
    }
    const auto* error = std::get_if<ErrorPdu>(&apdu);
    if (const auto body = error != nullptr && !formal(*error, input.size())
                              ? formal_body(error->service_choice, error->error_data)
                              : std::nullopt) {
        // A classic error whose data happens to be a formal body of its
        // service is written in the formal form, which has no room for the
        // classic class and code: it is refused exactly when they disagree.
        const bool agrees = body->error_class == error->error_class && body->error_code == error->error_code;
        check(written.has_value() == agrees);
        if (!written) {
            check(written.error().kind() == ErrorKind::Encoding && encoded.empty());
            return 0;
        }
    } else {
        check(written.has_value());
        if (canonical(input, apdu)) check(std::ranges::equal(encoded.span(), input.span()));
    }

    const Bytes again = std::move(encoded).freeze();
    auto round = decode_apdu(again);
    check(round && *round == apdu);
    ByteBuffer twice;
    check(encode_apdu(twice, *round) && std::ranges::equal(twice.span(), again.span()));
    return 0;
}
