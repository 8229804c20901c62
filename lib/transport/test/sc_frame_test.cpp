/*
 * Pins down, octet by octet, how BACnet/SC messages are written, read and admitted. Small builders
 * make an ScMessage, wire() turns it into octets, and the decoders turn octets back into a message
 * or into an error with an octet offset and a text. The admission checks take the decoded message
 * together with its raw octets and answer Admit, Drop or Reject; a Reject carries an encoded NAK,
 * which the tests decode again before comparing it. Most of the cases sit in tables whose name
 * column labels a failing row. The tests share constants and builders but no mutable state, so
 * their order does not matter.
 */
#include "bacnet/transport/sc_frame.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bacnet::sc_frame_test {
namespace {

using test::is_decoding_error;
using test::is_error;
using test::Octets;

// Both addresses are neither all zeros nor all 0xFF, the two values the checks below refuse as a
// node's address. A row that uses them therefore fails for the fault it names and not for its
// address.
constexpr ScVmac node_a{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};
constexpr ScVmac node_b{0x02, 0x00, 0x00, 0x00, 0x00, 0x07};

// Leaves both VMACs and both option lists unset, so the result encodes with control octet 0x00
// until a test adds a field. Tests change one thing at a time from this base.
ScMessage message(ScFunction function, std::uint16_t id, Octets payload = {}) {
    ScMessage m;
    m.function = function;
    m.message_id = id;
    m.payload = Bytes::copy_from(payload);
    return m;
}

ScOption opt(std::uint8_t type, bool must_understand = false, Octets data = {}) {
    return ScOption{.option_type = type, .must_understand = must_understand, .data = std::move(data)};
}

// Designated initializers have to follow the declaration order of the struct, which is why the
// type comes first as a parameter but last here.
DataAttribute attr(std::uint8_t type, bool must_understand = false, Octets data = {}) {
    return DataAttribute{.header_data = std::move(data), .must_understand = must_understand, .option_type = type};
}

// Goes through the real encoder, so a test that feeds the result to a decoder checks the two
// against each other. Tests that must fix the exact format compare with literal octets instead.
Octets wire(const ScMessage& m) { return encode_sc_message(m).to_vector(); }

// Builds a well-formed payload of 26 octets: 6 of VMAC, 16 of UUID and 4 closing ones. The length
// matters, since the checks below treat 25 and 27 octets as two different faults.
Octets connect_payload(const ScVmac& vmac) {
    Octets p(vmac.begin(), vmac.end());
    // The size given is the total and not the number added: the 6 VMAC octets stay and positions 6
    // to 21 are filled.
    p.resize(22, 0xAB);  // Device UUID
    p.insert(p.end(), {0x16, 0x49, 0x05, 0xC4});
    return p;
}

/// A chain of `count` options, each bare (one marker octet) of type 5.
Octets option_chain(std::size_t count) {
    // 0x85 is the more-follows bit 0x80 with type 5; clearing that bit in the last octet ends the
    // chain. The count must be at least 1, because back() on an empty vector is undefined.
    Octets chain(count, 0x85);
    chain.back() = 0x05;
    return chain;
}

// Compares with literal octets, so a mistake made alike in the encoder and the decoder, which a
// round trip would not notice, still shows up here.
TEST(ScFrameEncode, WritesTheWireForm) {
    ScMessage full = message(ScFunction::EncapsulatedNpdu, 0x1234, {0x01, 0x00});
    full.originating_vmac = node_a;
    full.destination_vmac = sc_broadcast_vmac;
    full.destination_options = {ScOption{.option_type = 31, .must_understand = true, .data = {0xAA, 0xBB}},
                                ScOption{.option_type = 2, .must_understand = false, .data = {}}};
    full.data_options = {ScOption{.option_type = 1, .must_understand = true, .data = {}}};
    // The control octet 0x0F is the sum of four presence bits: 0x08 originating VMAC, 0x04
    // destination VMAC, 0x02 destination options and 0x01 data options. In an option marker 0x80
    // says another option follows, 0x40 is must-understand, 0x20 announces a length and data, and
    // the low five bits are the type; type 31 with all three bits gives 0xFF.
    const Octets expected{0x01, 0x0F, 0x12, 0x34,                    // function, control, message ID
                          0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC,        // originating VMAC
                          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,        // destination VMAC
                          0xFF, 0x00, 0x02, 0xAA, 0xBB, 0x02,        // more|must|data|31, length, data; 2
                          0x41,                                      // must|1, no length field
                          0x01, 0x00};                               // payload
    EXPECT_EQ(wire(full), expected);

    // Empty option lists are never flagged, whatever else the message holds.
    ScMessage plain = message(ScFunction::HeartbeatRequest, 0xFFFF);
    plain.destination_vmac = node_b;
    EXPECT_EQ(wire(plain), (Octets{0x0A, 0x04, 0xFF, 0xFF, 0x02, 0x00, 0x00, 0x00, 0x00, 0x07}));

    // An Unknown function writes the octet it kept.
    EXPECT_EQ(wire(message(ScFunction::from_code(0x2A), 7)), (Octets{0x2A, 0x00, 0x00, 0x07}));
}

// Encodes and decodes each message and expects an equal one back. The list mixes known and unknown
// function codes with messages that carry all, some or none of the optional fields.
TEST(ScFrameDecode, EveryFunctionRoundTrips) {
    std::vector<ScMessage> messages;
    // The range ends one past ProprietaryMessage (0x0C). Multiplying by 257 puts the code into
    // both octets of the message ID, so code 0x0D gets ID 0x0D0D.
    for (unsigned code = 0; code <= 0x0D; ++code) {
        messages.push_back(message(ScFunction::from_code(static_cast<std::uint8_t>(code)),
                                   static_cast<std::uint16_t>(code * 257), {0xDE, 0xAD}));
    }
    messages.push_back(message(ScFunction::from_code(0xFF), 0));
    ScMessage connect = message(ScFunction::ConnectRequest, 1, connect_payload(node_a));
    messages.push_back(connect);
    ScMessage full = message(ScFunction::EncapsulatedNpdu, 9, Octets(300, 0x5A));
    full.originating_vmac = node_a;
    full.destination_vmac = node_b;
    // 1000 octets of data are 0x03E8 as a length, so both octets of the length field are in use
    // and a decoder that reads just one of them fails here.
    full.destination_options = {ScOption{.option_type = 7, .must_understand = true, .data = Octets(1000, 1)}};
    full.data_options = {ScOption{.option_type = 1, .must_understand = true, .data = {}},
                         ScOption{.option_type = 31, .must_understand = false, .data = {9, 8, 7}}};
    messages.push_back(full);
    // Data options without destination options or payload: the control octet is 0x01 and the chain
    // must end exactly where the message ends.
    ScMessage only_data = message(ScFunction::ProprietaryMessage, 3);
    only_data.data_options = {ScOption{.option_type = 4, .must_understand = false, .data = {}}};
    messages.push_back(only_data);

    for (const ScMessage& m : messages) {
        SCOPED_TRACE(m.function.text());
        const Octets octets = wire(m);
        auto decoded = decode_sc_message(octets);
        // An assertion that ends the test, because the next lines dereference the result.
        ASSERT_TRUE(decoded) << decoded.error().message();
        EXPECT_EQ(*decoded, m);
        // The code has to survive as a number too, since unknown codes share the single name
        // Unknown and the name alone could not tell 0x0D from 0xFF if both fell there.
        EXPECT_EQ(decoded->function.code(), octets[0]);
    }
    EXPECT_EQ(ScFunction::from_code(0x2A).name(), ScFunction::Unknown);
    // The text shows the code in decimal, so 0x2A appears as 42.
    EXPECT_EQ(ScFunction::from_code(0x2A).text(), "Unknown(42)");
    EXPECT_EQ(ScFunction::from_code(0x0C).text(), "ProprietaryMessage");
}

TEST(ScFrameDecode, AcceptsTheLooserForms) {
    // The shortest message: header only.
    auto bare = decode_sc_message(Octets{0x0B, 0x00, 0x00, 0x01});
    ASSERT_TRUE(bare);
    EXPECT_EQ(*bare, message(ScFunction::HeartbeatAck, 1));

    // Header data flagged with length 0 is an option without data.
    auto zero_length = decode_sc_message(Octets{0x01, 0x02, 0x00, 0x01, 0x63, 0x00, 0x00, 0x77});
    ASSERT_TRUE(zero_length);
    ASSERT_EQ(zero_length->destination_options.size(), 1U);
    // The marker 0x63 is 0x40 (must understand) plus 0x20 (length follows) plus type 3. The length
    // 0x0000 is consumed, which leaves 0x77 as payload. Encoding this option again would give the
    // shorter 0x43, so the decoder accepts a form the encoder does not write.
    EXPECT_EQ(zero_length->destination_options[0], (ScOption{.option_type = 3, .must_understand = true, .data = {}}));
    EXPECT_EQ(zero_length->payload.to_vector(), Octets{0x77});

    // 64 options are the most a chain holds.
    Octets sixty_four{0x01, 0x01, 0x00, 0x01};
    const Octets chain = option_chain(64);
    sixty_four.insert(sixty_four.end(), chain.begin(), chain.end());
    auto many = decode_sc_message(sixty_four);
    ASSERT_TRUE(many);
    // Each option is one bare marker, so the message is 4 + 64 octets long and nothing is left
    // over for the payload.
    EXPECT_EQ(many->data_options.size(), 64U);
    EXPECT_TRUE(many->payload.empty());
}

// One refused message with the exact error expected. The offset counts from the first octet of the
// message and names the place where the missing or wrong field begins, except in the 65-option
// row.
struct MalformedCase {
    const char* name;
    Octets octets;
    std::size_t offset;
    const char* text;
};

// The rows also fix the order of the checks. With marker 0x20 and nothing after it, both the type
// (0) and the length are wrong, and the type is what gets reported. Offsets can be added up: in
// the "data cut" row 4 header octets, 1 marker and 2 length octets put the data at 7.
TEST(ScFrameDecode, RefusesMalformedMessages) {
    // One option more than the limit. Its error offset is 4 + 65 = 69, just past the marker of the
    // 65th option, so that marker has been read before the limit is reported.
    Octets sixty_five{0x01, 0x02, 0x00, 0x01};
    const Octets chain = option_chain(65);
    sixty_five.insert(sixty_five.end(), chain.begin(), chain.end());
    const MalformedCase cases[] = {
        {"3 octets", {0x01, 0x00, 0x00}, 0, "BACnet/SC message too short"},
        {"empty", {}, 0, "BACnet/SC message too short"},
        {"reserved bit 4", {0x01, 0x10, 0x00, 0x01, 0x00}, 1, "reserved BACnet/SC control bits set"},
        {"reserved bit 7", {0x01, 0x80, 0x00, 0x01}, 1, "reserved BACnet/SC control bits set"},
        {"originating VMAC cut", {0x01, 0x08, 0, 1, 1, 2, 3, 4, 5}, 4, "truncated originating VMAC"},
        {"destination VMAC cut after originating", {0x01, 0x0C, 0, 1, 1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5}, 10,
         "truncated destination VMAC"},
        {"destination VMAC cut alone", {0x01, 0x04, 0, 1, 1, 2, 3}, 4, "truncated destination VMAC"},
        {"options flagged, none there", {0x01, 0x02, 0x00, 0x01}, 4, "SC option truncated"},
        {"more-follows on the last octet", {0x01, 0x02, 0x00, 0x01, 0x81}, 5, "SC option truncated"},
        {"type 0 before the length check", {0x01, 0x02, 0x00, 0x01, 0x20}, 4, "invalid SC option type 0"},
        {"type 0 second in chain", {0x01, 0x01, 0x00, 0x01, 0x81, 0x40}, 5, "invalid SC option type 0"},
        {"length cut", {0x01, 0x02, 0x00, 0x01, 0x21, 0x00}, 5, "SC option length truncated"},
        {"data cut", {0x01, 0x02, 0x00, 0x01, 0x21, 0x00, 0x03, 0xAA, 0xBB}, 7, "SC option data truncated"},
        {"data options after destination options", {0x01, 0x03, 0x00, 0x01, 0x01, 0x00}, 5,
         "invalid SC option type 0"},
        {"data options missing after destination options", {0x01, 0x03, 0x00, 0x01, 0x01}, 5, "SC option truncated"},
        {"65 options", sixty_five, 4 + 65, "too many SC options"},
    };
    for (const MalformedCase& c : cases) {
        EXPECT_TRUE(is_decoding_error(decode_sc_message(c.octets), c.offset, c.text)) << c.name;
    }
}

// The offset is both input and output: it says where the chain starts and is moved to the first
// octet after it. Starting at 1 skips 0xEE; the marker 0x81 takes one octet and 0x21 0x00 0x01
// 0x99 four, so it ends at 6 and 0x77 stays unread.
TEST(ScFrameDecode, OptionChainAdvancesItsOffset) {
    const Octets octets{0xEE, 0x81, 0x21, 0x00, 0x01, 0x99, 0x77};
    std::size_t offset = 1;
    auto options = decode_sc_options(octets, offset);
    ASSERT_TRUE(options);
    EXPECT_EQ(offset, 6U);
    EXPECT_EQ(*options, (std::vector<ScOption>{{.option_type = 1, .must_understand = false, .data = {}},
                                               {.option_type = 1, .must_understand = false, .data = {0x99}}}));
    // Starting at the very end finds no marker. The call fails and leaves the caller's offset
    // where it was.
    std::size_t at_end = octets.size();
    EXPECT_TRUE(is_decoding_error(decode_sc_options(octets, at_end), 7, "SC option truncated"));
    EXPECT_EQ(at_end, octets.size());
}

// This scan works on raw octets without a prior decode and answers malformed input with nullopt
// instead of an error. In the 0x61 rows the must-understand bit is set, yet the option is cut
// short, so its marker is not reported: an option has to be complete to count.
TEST(ScFrameScan, FindsTheFirstMustUnderstandDestinationMarker) {
    struct Case {
        const char* name;
        Octets octets;
        // The whole marker octet with its flag bits and not just the type: 0x67 is
        // must-understand, data present and type 7.
        std::optional<std::uint8_t> marker;
    };
    const Case cases[] = {
        {"first option", {0x01, 0x02, 0, 1, 0x45}, 0x45},
        {"after a plain option with data", {0x01, 0x02, 0, 1, 0xA3, 0x00, 0x01, 0x00, 0x67, 0x00, 0x00}, 0x67},
        {"after both VMACs", {0x01, 0x0E, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x41}, 0x41},
        {"none flagged", {0x01, 0x02, 0, 1, 0x85, 0x05}, std::nullopt},
        {"chain ends before it", {0x01, 0x02, 0, 1, 0x05, 0x41}, std::nullopt},
        {"only data options", {0x01, 0x01, 0, 1, 0x41}, std::nullopt},
        {"reserved bit", {0x01, 0x12, 0, 1, 0x41}, std::nullopt},
        {"type 0 ends the scan", {0x01, 0x02, 0, 1, 0x80, 0x41}, std::nullopt},
        {"option runs past the end", {0x01, 0x02, 0, 1, 0x61, 0x00, 0x05, 0xAA}, std::nullopt},
        {"length field cut", {0x01, 0x02, 0, 1, 0x61, 0x00}, std::nullopt},
        {"too short", {0x01, 0x02, 0}, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(first_must_understand_destination_option_marker(c.octets), c.marker) << c.name;
    }
}

// An ACK is two octets: the function answered and 0x00. A NAK has 0x01 in second place, then a
// marker, a two-octet class and a two-octet code, high octet first, and after these seven octets
// optional text. So 0x00 0x07 is the class COMMUNICATION and 0x00 0x97 the code
// NODE_DUPLICATE_VMAC.
TEST(ScBvlcResult, DecodesAckAndNak) {
    auto ack = decode_sc_bvlc_result(message(ScFunction::Result, 1, {0x06, 0x00}));
    ASSERT_TRUE(ack);
    EXPECT_EQ(*ack, (ScBvlcResult{ScBvlcResult::Ack{ScFunction::ConnectRequest}}));

    auto nak = decode_sc_bvlc_result(message(ScFunction::Result, 1, {0x06, 0x01, 0x00, 0x00, 0x07, 0x00, 0x97}));
    ASSERT_TRUE(nak);
    EXPECT_EQ(*nak, (ScBvlcResult{ScBvlcResult::Nak{.result_for = ScFunction::ConnectRequest,
                                                    .error_header_marker = 0,
                                                    .error_class = ErrorClass::COMMUNICATION,
                                                    .error_code = ErrorCode::NODE_DUPLICATE_VMAC,
                                                    .error_details = ""}}));

    ScMessage detailed = message(ScFunction::Result, 1, {0x2A, 0x01, 0x45, 0x01, 0x02, 0x03, 0x04, 'o', 0xC3, 0xA9});
    detailed.originating_vmac = node_a;  // VMACs are not looked at
    auto with_details = decode_sc_bvlc_result(detailed);
    ASSERT_TRUE(with_details);
    const auto* fields = with_details->nak();
    ASSERT_NE(fields, nullptr);
    EXPECT_EQ(fields->result_for, ScFunction::from_code(0x2A));
    EXPECT_EQ(fields->error_header_marker, 0x45);
    // Class and code are open numbers: values without a name here, such as 0x0102, come through
    // unchanged instead of being refused.
    EXPECT_EQ(fields->error_class, ErrorClass{0x0102});
    EXPECT_EQ(fields->error_code, ErrorCode{0x0304});
    // The text is whatever follows the seventh octet, here three octets that form two characters.
    EXPECT_EQ(fields->error_details, "o\xC3\xA9");
}

TEST(ScBvlcResult, RefusesMalformedPayloads) {
    ScMessage with_data_options = message(ScFunction::Result, 1, {0x06, 0x00});
    with_data_options.data_options = {ScOption{.option_type = 2, .must_understand = false, .data = {}}};
    const struct {
        const char* name;
        ScMessage message;
        // For faults in the payload this counts from the start of the payload and not of the
        // message: the error text begins at 7, after 1 + 1 + 1 + 2 + 2 octets. The row with data
        // options reports 4 instead, the length of the fixed header.
        std::size_t offset;
        std::string text;
    } cases[] = {
        {"not a result", message(ScFunction::ConnectAccept, 1, {0x06, 0x00}), 0, "SC message is not BVLC-Result"},
        {"data options", with_data_options, 4, "BVLC-Result shall not convey data options"},
        {"1 octet", message(ScFunction::Result, 1, {0x06}), 0, "BVLC-Result payload too short"},
        {"ACK with more", message(ScFunction::Result, 1, {0x06, 0x00, 0x00}), 2,
         "BVLC-Result ACK has trailing error fields"},
        {"NAK of 6", message(ScFunction::Result, 1, {0x06, 0x01, 0, 0, 7, 0}), 2, "BVLC-Result NAK payload too short"},
        {"details not UTF-8", message(ScFunction::Result, 1, {0x06, 0x01, 0, 0, 7, 0, 7, 'a', 0xC3}), 7,
         "BVLC-Result error details are not UTF-8"},
        {"surrogate in details", message(ScFunction::Result, 1, {0x06, 0x01, 0, 0, 7, 0, 7, 0xED, 0xA0, 0x80}), 7,
         "BVLC-Result error details are not UTF-8"},
        {"code 2", message(ScFunction::Result, 1, {0x06, 0x02}), 1, "unknown BACnet/SC BVLC-Result code 0x02"},
        {"code 0xAB", message(ScFunction::Result, 1, {0x06, 0xAB, 0, 0, 0, 0, 0}), 1,
         "unknown BACnet/SC BVLC-Result code 0xab"},
    };
    // Uses a non-fatal expectation, so one failing row does not hide the rows after it.
    for (const auto& c : cases) {
        EXPECT_TRUE(is_decoding_error(decode_sc_bvlc_result(c.message), c.offset, c.text)) << c.name;
    }
}

/// The NAK an admission check produced, decoded: its destination VMAC and payload.
struct DecodedNak {
    // Empty when the NAK carries no destination VMAC, which the tables expect whenever the refused
    // message had no originating VMAC.
    std::optional<ScVmac> destination;
    Octets payload;
    std::uint16_t message_id;
};

// Returns nullopt unless the outcome is Reject and the reply decodes as a Result without
// originating VMAC and without options. Callers assert on the value, so a wrongly shaped NAK fails
// there before its fields are compared.
std::optional<DecodedNak> nak_of(const ScAdmission& admission) {
    if (admission.outcome != ScAdmission::Outcome::Reject) return std::nullopt;
    auto m = decode_sc_message(admission.nak);
    // The test for a failed decode has to come first, since the conditions after it dereference
    // the result.
    if (!m || m->function != ScFunction::Result || m->originating_vmac || !m->destination_options.empty() ||
        !m->data_options.empty()) {
        return std::nullopt;
    }
    return DecodedNak{m->destination_vmac, m->payload.to_vector(), m->message_id};
}

// Builds the seven octets of a NAK without text; the class is fixed to 0x0007, COMMUNICATION. For
// function 0x06, marker 0x49 and HEADER_NOT_UNDERSTOOD (0x0092) the result is 06 01 49 00 07 00
// 92.
Octets nak_payload(std::uint8_t result_for, std::uint8_t marker, ErrorCode code) {
    return {result_for, 0x01, marker, 0x00, 0x07, static_cast<std::uint8_t>(code.value >> 8),
            static_cast<std::uint8_t>(code.value)};
}

// Checks which code wins as well as which faults are found, and that nullopt means the message
// passes. The 27-octet row is filled with 1, so its VMAC is acceptable and the length is its sole
// fault.
TEST(ScConnectCheck, ReportsTheFirstStructuralFault) {
    // Each call starts from a fresh, valid Connect-Accept and lets the row spoil it, so changes do
    // not leak from one row into the next.
    const auto with = [](auto change) {
        ScMessage m = message(ScFunction::ConnectAccept, 1, connect_payload(node_a));
        change(m);
        return m;
    };
    const struct {
        const char* name;
        ScMessage message;
        std::optional<ErrorCode> code;
    } cases[] = {
        {"good accept", with([](ScMessage&) {}), std::nullopt},
        {"good request", message(ScFunction::ConnectRequest, 1, connect_payload(node_a)), std::nullopt},
        {"other functions are not checked", message(ScFunction::EncapsulatedNpdu, 1), std::nullopt},
        {"originating VMAC before payload", with([](ScMessage& m) {
             // Two faults at once: the empty payload alone would give PAYLOAD_EXPECTED, so the
             // expected PARAMETER_OUT_OF_RANGE shows that the originating VMAC is checked earlier.
             m.originating_vmac = node_b;
             m.payload = {};
         }),
         ErrorCode::PARAMETER_OUT_OF_RANGE},
        {"data options", with([](ScMessage& m) { m.data_options = {opt(2)}; }),
         ErrorCode::PARAMETER_OUT_OF_RANGE},
        {"empty payload", message(ScFunction::ConnectAccept, 1), ErrorCode::PAYLOAD_EXPECTED},
        {"25 octets", with([](ScMessage& m) { m.payload = m.payload.slice(0, 25); }), ErrorCode::MESSAGE_INCOMPLETE},
        {"27 octets", message(ScFunction::ConnectAccept, 1, Octets(27, 1)), ErrorCode::INCONSISTENT_PARAMETERS},
        {"zero VMAC", message(ScFunction::ConnectAccept, 1, connect_payload(sc_zero_vmac)),
         ErrorCode::PARAMETER_OUT_OF_RANGE},
        {"broadcast VMAC", message(ScFunction::ConnectAccept, 1, connect_payload(sc_broadcast_vmac)),
         ErrorCode::PARAMETER_OUT_OF_RANGE},
        {"must-understand destination option",
         with([](ScMessage& m) { m.destination_options = {opt(9, true)}; }),
         ErrorCode::HEADER_NOT_UNDERSTOOD},
        {"plain destination option is fine",
         with([](ScMessage& m) { m.destination_options = {opt(9)}; }), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(connect_message_error(c.message), c.code) << c.name;
}

// Separates the three outcomes. A request to broadcast or from the zero VMAC is dropped without a
// reply, other faults are answered with a NAK, and a function other than Connect-Request is
// admitted because this check does not concern it.
TEST(ScConnectRequestAdmission, DropsRejectsOrAdmits) {
    // The two octets of this message ID differ, so a NAK that echoed them in the wrong order would
    // be noticed.
    const auto request = [](Octets payload) { return message(ScFunction::ConnectRequest, 0x0102, std::move(payload)); };
    struct Case {
        const char* name;
        ScMessage message;
        ScAdmission::Outcome outcome;
        // The defaults let rows that expect Admit or Drop leave out the NAK columns, which are not
        // read for them.
        Octets nak_payload = {};
        std::optional<ScVmac> nak_to = std::nullopt;
    };
    ScMessage to_broadcast = request(connect_payload(node_a));
    to_broadcast.destination_vmac = sc_broadcast_vmac;
    ScMessage from_valid = request(connect_payload(node_a));
    // The NAK goes back to this address, so the row expects node_b as destination, while a request
    // without an originating VMAC expects a NAK without one.
    from_valid.originating_vmac = node_b;
    ScMessage from_zero = request(connect_payload(node_a));
    from_zero.originating_vmac = sc_zero_vmac;
    ScMessage to_unicast = request(connect_payload(node_a));
    to_unicast.destination_vmac = node_b;
    ScMessage data_options = request(connect_payload(node_a));
    data_options.data_options = {opt(3)};
    ScMessage must_understand = request(connect_payload(node_a));
    // The plain option in front shows that the NAK names the option at fault and not the first in
    // the chain: 0x84 is passed over and 0x49, which is 0x40 plus type 9, is reported.
    must_understand.destination_options = {opt(4), opt(9, true)};

    using enum ScAdmission::Outcome;
    const Case cases[] = {
        {"good", request(connect_payload(node_a)), Admit},
        {"not a Connect-Request", message(ScFunction::ConnectAccept, 1), Admit},
        {"to broadcast", to_broadcast, Drop},
        {"from the zero VMAC", from_zero, Drop},
        {"from a valid VMAC", from_valid, Reject, nak_payload(0x06, 0, ErrorCode::PARAMETER_OUT_OF_RANGE), node_b},
        {"to a unicast VMAC", to_unicast, Reject, nak_payload(0x06, 0, ErrorCode::PARAMETER_OUT_OF_RANGE)},
        {"data options", data_options, Reject, nak_payload(0x06, 0, ErrorCode::PARAMETER_OUT_OF_RANGE)},
        {"empty payload", request({}), Reject, nak_payload(0x06, 0, ErrorCode::PAYLOAD_EXPECTED)},
        {"25 octets", request(Octets(25, 1)), Reject, nak_payload(0x06, 0, ErrorCode::MESSAGE_INCOMPLETE)},
        {"27 octets", request(Octets(27, 1)), Reject, nak_payload(0x06, 0, ErrorCode::INCONSISTENT_PARAMETERS)},
        {"zero payload VMAC", request(connect_payload(sc_zero_vmac)), Reject,
         nak_payload(0x06, 0, ErrorCode::PARAMETER_OUT_OF_RANGE)},
        {"must-understand option", must_understand, Reject, nak_payload(0x06, 0x49, ErrorCode::HEADER_NOT_UNDERSTOOD)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The check needs both forms: the decoded message for the faults and the raw octets for
        // the marker that a NAK quotes.
        const ScAdmission admission = validate_connect_request(c.message, wire(c.message));
        ASSERT_EQ(admission.outcome, c.outcome);
        // Only a Reject has a NAK to look at.
        if (c.outcome != Reject) continue;
        const auto nak = nak_of(admission);
        ASSERT_TRUE(nak);
        EXPECT_EQ(nak->payload, c.nak_payload);
        EXPECT_EQ(nak->destination, c.nak_to);
        EXPECT_EQ(nak->message_id, 0x0102);
    }

    // The marker comes from the raw octets; when they hold none the request is dropped.
    EXPECT_EQ(validate_connect_request(must_understand, wire(request(connect_payload(node_a)))).outcome, Drop);
}

// The same fault can have a different outcome on each side: a Disconnect-Request addressed to a
// node is dropped at the node but refused with a NAK at the hub. Faulty ACKs are dropped and not
// answered, even at the hub, and functions that are not control messages are admitted as they are.
TEST(ScControlAdmission, DependsOnTheSideAndTheFault) {
    struct Case {
        const char* name;
        ScMessage message;
        // Passed straight to the check: true when the receiver is the hub, false when it is a
        // node.
        bool hub_side;
        ScAdmission::Outcome outcome;
        Octets nak_payload = {};
        std::optional<ScVmac> nak_to = std::nullopt;
    };
    // Sets the message ID that the loop expects back in each NAK. A row that calls message()
    // directly may use another ID, because it is admitted and its ID is not compared.
    const auto with = [](ScFunction f, auto change) {
        ScMessage m = message(f, 0x0A0B);
        change(m);
        return m;
    };
    const auto payload = [](ScMessage& m) { m.payload = Bytes::copy_from(Octets{1}); };
    const auto to_node = [](ScMessage& m) { m.destination_vmac = node_b; };
    const auto to_all = [](ScMessage& m) { m.destination_vmac = sc_broadcast_vmac; };
    const auto from_node = [](ScMessage& m) { m.originating_vmac = node_a; };
    const auto from_zero = [](ScMessage& m) { m.originating_vmac = sc_zero_vmac; };
    const auto must = [](ScMessage& m) {
        // The option carries data, so its marker has the 0x20 bit as well: 0x40 + 0x20 + 12 is
        // 0x6C, the value expected in the NAK.
        m.destination_options = {ScOption{.option_type = 12, .must_understand = true, .data = {5}}};
    };
    const auto data = [](ScMessage& m) { m.data_options = {opt(12)}; };

    using enum ScAdmission::Outcome;
    using F = ScFunction;
    const Case cases[] = {
        {"bare heartbeat", message(F::HeartbeatRequest, 1), false, Admit},
        {"not a control message", with(F::EncapsulatedNpdu, payload), false, Admit},
        {"Heartbeat-ACK with payload is never answered", with(F::HeartbeatAck, payload), true, Drop},
        {"Disconnect-ACK with origin", with(F::DisconnectAck, from_node), true, Drop},
        {"Heartbeat-Request with payload", with(F::HeartbeatRequest, payload), false, Reject,
         nak_payload(0x0A, 0, ErrorCode::INCONSISTENT_PARAMETERS)},
        {"Disconnect-Request to a node, at the node", with(F::DisconnectRequest, to_node), false, Drop},
        {"Disconnect-Request to a node, at the hub", with(F::DisconnectRequest, to_node), true, Reject,
         nak_payload(0x08, 0, ErrorCode::PARAMETER_OUT_OF_RANGE)},
        {"Disconnect-Request to broadcast, at the hub", with(F::DisconnectRequest, to_all), true, Drop},
        {"from a valid VMAC: NAK addressed back", with(F::HeartbeatRequest, from_node), true, Reject,
         nak_payload(0x0A, 0, ErrorCode::PARAMETER_OUT_OF_RANGE), node_a},
        {"from the zero VMAC", with(F::HeartbeatRequest, from_zero), true, Drop},
        {"data options", with(F::DisconnectRequest, data), false, Reject,
         nak_payload(0x08, 0, ErrorCode::PARAMETER_OUT_OF_RANGE)},
        {"must-understand option", with(F::HeartbeatRequest, must), false, Reject,
         nak_payload(0x0A, 0x6C, ErrorCode::HEADER_NOT_UNDERSTOOD)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ScAdmission admission = validate_control(c.message, wire(c.message), c.hub_side);
        ASSERT_EQ(admission.outcome, c.outcome);
        if (c.outcome != Reject) continue;
        const auto nak = nak_of(admission);
        ASSERT_TRUE(nak);
        EXPECT_EQ(nak->payload, c.nak_payload);
        EXPECT_EQ(nak->destination, c.nak_to);
        EXPECT_EQ(nak->message_id, 0x0A0B);
    }
}

// Attributes become data options, pass through the wire format and must come back equal and in the
// same order. The second half lists what the conversion refuses, with its exact text.
TEST(ScDataOptions, ConvertAttributesBothWays) {
    // Type 1 is the Secure Path option, which is accepted only with must-understand set and
    // without data, so this row has to keep both.
    const std::vector<DataAttribute> attributes{
        {.header_data = {}, .must_understand = true, .option_type = 1},
        {.header_data = {1, 2, 3}, .must_understand = false, .option_type = 31},
        {.header_data = {}, .must_understand = false, .option_type = 17},
    };
    auto options = to_data_options(attributes);
    ASSERT_TRUE(options);
    ScMessage m = message(ScFunction::EncapsulatedNpdu, 1);
    m.data_options = *options;
    // On the wire the three options are C1, then BF 00 03 01 02 03, then 11; the first two have
    // the more-follows bit and the last does not.
    auto decoded = decode_sc_message(wire(m));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(from_data_options(*decoded), attributes);

    // Puts a valid attribute in front of the faulty one, so a conversion that looked at the first
    // entry alone would fail these rows.
    const auto one = [](DataAttribute a) { return std::vector<DataAttribute>{attr(2), std::move(a)}; };
    // The rows fix an order too. A Secure Path attribute that lacks must-understand and also has
    // data is refused for the former. 65536 octets are one more than a 16-bit length can express.
    const struct {
        const char* name;
        std::vector<DataAttribute> attributes;
        std::string text;
    } cases[] = {
        {"65 attributes, even faulty ones", std::vector<DataAttribute>(65), "BACnet/SC Data Options exceed 64 attributes"},
        {"type 0", one(attr(0)), "BACnet/SC Data Option type must be 1..31, got 0"},
        {"type 32", one(attr(32)), "BACnet/SC Data Option type must be 1..31, got 32"},
        {"Secure Path without Must Understand", one(attr(1, false, {1})),
         "BACnet/SC Secure Path Data Option must set Must Understand"},
        {"Secure Path with data", one(attr(1, true, {1})),
         "BACnet/SC Secure Path Data Option must not contain Header Data"},
        {"data too long", one(attr(5, false, Octets(65536, 0))),
         "BACnet/SC Data Option type 5 payload length 65536 exceeds 65535"},
        {"first faulty attribute decides",
         std::vector<DataAttribute>{attr(5, false, Octets(65536, 0)), attr(0)},
         "BACnet/SC Data Option type 5 payload length 65536 exceeds 65535"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(is_error<Error::Encoding>(to_data_options(c.attributes), c.text)) << c.name;
    }
    // Exactly 64 attributes are still accepted, the same limit the decoder sets for a chain.
    EXPECT_TRUE(to_data_options(std::vector<DataAttribute>(64, attr(9))));
}

// The first part fixes the NAK's octets: control 0x04 for the destination VMAC alone, then the
// payload 2A 01 45 00 07 00 92. The second part looks for a must-understand option in the decoded
// message, unlike the scan over raw octets above.
TEST(ScNak, BuildsTheNodeNakAndFindsUnsupportedOptions) {
    const ScMessage nak = build_bvlc_result_nak(0xBEEF, ScFunction::from_code(0x2A), 0x45, node_a,
                                                ErrorClass::COMMUNICATION, ErrorCode::HEADER_NOT_UNDERSTOOD);
    EXPECT_EQ(wire(nak), (Octets{0x00, 0x04, 0xBE, 0xEF, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0x2A, 0x01, 0x45, 0x00,
                                 0x07, 0x00, 0x92}));

    ScMessage npdu = message(ScFunction::EncapsulatedNpdu, 1);
    // Two options qualify, types 4 and 5, so finding 4 shows that the first match is returned.
    npdu.destination_options = {opt(3), opt(4, true),
                                opt(5, true)};
    const ScOption* found = unsupported_must_understand_destination_option(npdu);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->option_type, 4);
    // The options stay the same and just the function changes, so the null result is due to the
    // function: a Heartbeat-Request is not searched.
    npdu.function = ScFunction::HeartbeatRequest;
    EXPECT_EQ(unsupported_must_understand_destination_option(npdu), nullptr);
    npdu.function = ScFunction::EncapsulatedNpdu;
    // Keeps only the plain option of type 3. With the function set back, null now means that no
    // must-understand option is present.
    npdu.destination_options.erase(npdu.destination_options.begin() + 1, npdu.destination_options.end());
    EXPECT_EQ(unsupported_must_understand_destination_option(npdu), nullptr);
}

}  // namespace
}  // namespace bacnet::sc_frame_test
