// BVLC-SC messages and their checks from arbitrary octets.
// Invariants: nothing crashes; a refused message fails with a `Decoding`
// error inside the input; an accepted one re-encodes to at most as many
// octets (a zero-length option datum is the only non-canonical form), and
// those decode to the same message; the raw must-understand scan agrees with
// the decoded destination options; admission NAKs are 7-octet BVLC-Results
// answering the checked message; a BVLC-Result decodes to the form its code
// octet names; data options survive the trip through data attributes
// whenever they are acceptable attributes.
#include "bacnet/transport/sc_frame.hpp"

#include <algorithm>
#include <cstdlib>
#include <span>

namespace {

using namespace bacnet;

void check(bool condition) {
    if (!condition) std::abort();
}

void check_nak(const ScAdmission& admission, const ScMessage& checked) {
    if (admission.outcome != ScAdmission::Outcome::Reject) {
        check(admission.nak.empty());
        return;
    }
    auto nak = decode_sc_message(admission.nak);
    check(nak.has_value());
    check(nak->function == ScFunction::Result && nak->message_id == checked.message_id);
    check(nak->destination_vmac == checked.originating_vmac && !nak->originating_vmac);
    check(nak->payload.size() == sc_nak_payload_size);
    auto result = decode_sc_bvlc_result(*nak);
    check(result.has_value() && result->nak() != nullptr);
    check(result->nak()->error_class == ErrorClass::COMMUNICATION);
}

void check_message(std::span<const std::uint8_t> data) {
    const auto marker = first_must_understand_destination_option_marker(data);
    auto message = decode_sc_message(data);
    if (!message) {
        const auto* decoding = message.error().as<Error::Decoding>();
        check(decoding != nullptr && decoding->offset <= data.size());
        return;
    }
    check(message->function.code() == data[0]);
    check(message->destination_options.size() <= sc_max_options && message->data_options.size() <= sc_max_options);

    const Bytes again = encode_sc_message(*message);
    check(again.size() <= data.size());
    auto round = decode_sc_message(again);
    check(round && *round == *message);

    const auto first = std::ranges::find_if(message->destination_options, &ScOption::must_understand);
    if (first == message->destination_options.end()) {
        check(!marker.has_value());
    } else {
        check(marker.has_value() && (*marker & (sc_marker::must_understand | sc_marker::type_mask)) ==
                                        (sc_marker::must_understand | first->option_type));
    }

    check_nak(validate_connect_request(*message, data), *message);
    check_nak(validate_control(*message, data, true), *message);
    check_nak(validate_control(*message, data, false), *message);
    (void)connect_message_error(*message);

    if (message->function == ScFunction::Result) {
        auto result = decode_sc_bvlc_result(*message);
        if (result) {
            check(message->payload.size() >= 2 && result->result_for().code() == message->payload[0]);
            check((result->nak() != nullptr) == (message->payload[1] == static_cast<std::uint8_t>(ScResultCode::Nak)));
        }
    }

    auto options = to_data_options(from_data_options(*message));
    if (options) check(*options == message->data_options);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* octets, std::size_t size) {
    check_message(std::span<const std::uint8_t>(octets, size));
    return 0;
}
