/*
 * Checks the APDU codec octet for octet in both directions. Tables pair wire octets with
 * hand-written records and run them through decode_apdu and encode_apdu, or pair malformed input
 * with the offset and message of the error it must give. The octet constants at the top are error
 * bodies and parts of them; concat joins them into whole PDUs, while confirmed and error_pdu build
 * the matching records. Further tests cover the max-APDU and max-segments codes and show that
 * decoded service data points into the received buffer.
 */
#include "bacnet/encoding/apdu.hpp"

#include "test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bacnet::apdu_test {
namespace {

using test::is_decoding_error;
using test::is_error;
using test::Octets;
using test::octets_of;

Bytes bytes(const Octets& octets) { return Bytes::copy_from(octets); }

// Each part may be a named constant or a braced list of octets, so a case can splice literal
// octets between shared bodies.
Octets concat(std::initializer_list<Octets> parts) {
    Octets out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// ReadProperty of analog-input 1, present-value.
const Octets read_property = {0x0C, 0x00, 0x00, 0x00, 0x01, 0x19, 0x55};
// [0] { property, unknown-property } [1] { analog-input 1, present-value }
const Octets wpm_error_type = {0x0E, 0x91, 0x02, 0x91, 0x20, 0x0F};
// Nine octets, so wpm_body is 6 + 9 = 15 octets long; the offsets expected for trailing content
// count on that.
const Octets wpm_failed_write = {0x1E, 0x0C, 0x00, 0x00, 0x00, 0x01, 0x19, 0x55, 0x1F};
// Constants at namespace scope are initialised in the order they are written, so a joined body has
// to stay below its parts. Placed above them, it would read vectors that are not yet constructed.
const Octets wpm_body = concat({wpm_error_type, wpm_failed_write});
// [0] { property, invalid-data-type } [1] element 2: the formal body of
// CreateObject, AddListElement and RemoveListElement errors.
const Octets element_error_type = {0x0E, 0x91, 0x02, 0x91, 0x09, 0x0F};
// 0x19 0x02 is context tag 1 with one contents octet, the element number 2. The whole body is 8
// octets.
const Octets element_body = concat({element_error_type, {0x19, 0x02}});
// ConfirmedPrivateTransfer: [0] { services, optional-functionality-not-supported }
// [1] vendor 999 [2] service 7, then [3] { Unsigned 5 } when it has parameters.
const Octets private_transfer_body = {0x0E, 0x91, 0x05, 0x91, 0x2D, 0x0F, 0x1A, 0x03, 0xE7, 0x29, 0x07};
// Kept apart from the 11-octet body because [3] is optional: tests use the body with and without
// these four octets.
const Octets private_transfer_parameters = {0x3E, 0x21, 0x05, 0x3F};
// VT-Close: [0] { vt, unknown-vt-session }, then [1] { sessions 1 and 2 }.
const Octets vt_close_body = {0x0E, 0x91, 0x06, 0x91, 0x23, 0x0F};
// The list is optional too. Without it the body ends after 6 octets, with it after 12.
const Octets vt_close_sessions = {0x1E, 0x21, 0x01, 0x21, 0x02, 0x1F};
// SubscribeCOVPropertyMultiple: [0] { object, unknown-object } [1] { [0]
// analog-input 1, [1] { present-value }, [2] { object, unknown-object } }.
const Octets cov_multiple_error_type = {0x0E, 0x91, 0x01, 0x91, 0x1F, 0x0F};
// The octet 0x1F has two roles here: it closes [1], and after 0x91 it is the error code 31. A
// reader has to go tag by tag, as a plain search for 0x1F would stop inside the error code.
const Octets cov_multiple_subscription = {0x1E, 0x0C, 0x00, 0x00, 0x00, 0x01, 0x1E, 0x09, 0x55,
                                          0x1F, 0x2E, 0x91, 0x01, 0x91, 0x1F, 0x2F, 0x1F};
const Octets cov_multiple_body = concat({cov_multiple_error_type, cov_multiple_subscription});

// Sets only the invoke ID, the service and its data. The remaining fields keep the defaults of
// ConfirmedRequest, which the expected octets rely on: second octet 0x05, meaning unspecified
// max-segments and a max-APDU length of 1476.
ConfirmedRequest confirmed(std::uint8_t service_choice, Octets request = {}) {
    ConfirmedRequest apdu;
    apdu.invoke_id = 1;
    apdu.service_choice = ConfirmedServiceChoice{service_choice};
    apdu.service_request = bytes(request);
    return apdu;
}

// The invoke ID is fixed at 1. For a classic error data holds what follows the code; for a formal
// one it holds the whole body, [0] with its class and code included, so these appear both in the
// fields and in the data.
ErrorPdu error_pdu(std::uint8_t service_choice, std::uint16_t error_class, std::uint16_t error_code,
                   Octets data = {}) {
    return ErrorPdu{1, ConfirmedServiceChoice{service_choice}, ErrorClass{error_class}, ErrorCode{error_code},
                    bytes(data)};
}

// Each case has to hold in both directions, so the octets must be exactly what the encoder writes.
// Input that is accepted but written back differently belongs in a decode-only test such as the
// next one.
TEST(ApduCodec, DecodesAndReencodesEveryKind) {
    struct Case {
        Octets octets;
        Apdu apdu;
    };
    auto accepts_segments = confirmed(12);
    // Shows up as bit 0x02 of octet 0. In the second octet, 0x75, the upper digit 7 gives 255
    // segments and the lower digit 5 gives 1476 octets.
    accepts_segments.segmented_response_accepted = true;
    accepts_segments.max_segments = 255;

    // Encodes as 0x0C 0x13 0x05 0x02 0x04 0x0F 0xAA: 0x08 for segmented plus 0x04 for
    // more-follows, then code 1 for 2 segments and code 3 for 480 octets, invoke ID, sequence
    // number, window, service and data.
    ConfirmedRequest segmented;
    segmented.segmented = true;
    segmented.more_follows = true;
    segmented.max_segments = 2;
    segmented.max_apdu_length = 480;
    segmented.invoke_id = 5;
    segmented.sequence_number = 2;
    segmented.proposed_window_size = 4;
    segmented.service_choice = ConfirmedServiceChoice::WRITE_PROPERTY;
    segmented.service_request = bytes({0xAA});

    auto segmented_empty = confirmed(12);
    segmented_empty.segmented = true;
    // Sequence number 0 and window 1 are stated because the decoder reports what it read, even
    // where the values equal those the encoder fills in by itself.
    segmented_empty.sequence_number = 0;
    segmented_empty.proposed_window_size = 1;

    // 0x38 is PDU type 3 with the segmented bit 0x08 and no more-follows bit. The window of 127 is
    // the highest one allowed.
    ComplexAck segmented_ack{true, false, 3, 0x10, 127, ConfirmedServiceChoice::READ_PROPERTY, bytes({0x3E, 0x44})};

    // Enumerated values must come out in their shortest form, as the octets are compared: class 2
    // is 0x91 0x02, class 256 needs 0x92 0x01 0x00. In a SegmentAck the first flag is bit 0x02 and
    // the second bit 0x01, so 0x43 sets both.
    const std::vector<Case> cases = {
        {concat({{0x00, 0x05, 0x01, 0x0C}, read_property}), confirmed(12, read_property)},
        {{0x02, 0x75, 0x01, 0x0C}, accepts_segments},
        {{0x0C, 0x13, 0x05, 0x02, 0x04, 0x0F, 0xAA}, segmented},
        {{0x08, 0x05, 0x01, 0x00, 0x01, 0x0C}, segmented_empty},
        {{0x10, 0x08}, UnconfirmedRequest{UnconfirmedServiceChoice::WHO_IS, {}}},
        {{0x10, 0x00, 0xC4, 0x02, 0x00, 0x00, 0x01},
         UnconfirmedRequest{UnconfirmedServiceChoice::I_AM, bytes({0xC4, 0x02, 0x00, 0x00, 0x01})}},
        {{0x20, 0x07, 0x0F}, SimpleAck{7, ConfirmedServiceChoice::WRITE_PROPERTY}},
        {concat({{0x30, 0x01, 0x0C}, read_property}),
         ComplexAck{false, false, 1, {}, {}, ConfirmedServiceChoice::READ_PROPERTY, bytes(read_property)}},
        {{0x30, 0x01, 0x0C}, ComplexAck{false, false, 1, {}, {}, ConfirmedServiceChoice::READ_PROPERTY, {}}},
        {{0x38, 0x03, 0x10, 0x7F, 0x0C, 0x3E, 0x44}, segmented_ack},
        {{0x43, 0x01, 0x05, 0x7F}, SegmentAck{true, true, 1, 5, 127}},
        {{0x40, 0x02, 0x03, 0x01}, SegmentAck{false, false, 2, 3, 1}},
        {{0x50, 0x01, 0x0C, 0x91, 0x02, 0x91, 0x20}, error_pdu(12, 2, 32)},
        {{0x50, 0x01, 0x0C, 0x91, 0x02, 0x91, 0x20, 0x21, 0x07}, error_pdu(12, 2, 32, {0x21, 0x07})},
        {{0x50, 0x01, 0x0C, 0x92, 0x01, 0x00, 0x92, 0xFF, 0xFF}, error_pdu(12, 256, 65535)},
        // WritePropertyMultiple in the classic form, and in the formal one.
        {{0x50, 0x01, 0x10, 0x91, 0x02, 0x91, 0x20}, error_pdu(16, 2, 32)},
        {concat({{0x50, 0x01, 0x10}, wpm_body}), error_pdu(16, 2, 32, wpm_body)},
        // CreateObject (10), AddListElement (8) and RemoveListElement (9):
        // classic, and formal with a first-failed-element-number.
        {{0x50, 0x01, 0x0A, 0x91, 0x01, 0x91, 0x30}, error_pdu(10, 1, 48)},
        {concat({{0x50, 0x01, 0x0A}, element_body}), error_pdu(10, 2, 9, element_body)},
        {concat({{0x50, 0x01, 0x08}, element_body}), error_pdu(8, 2, 9, element_body)},
        {concat({{0x50, 0x01, 0x09}, element_error_type, {0x1A, 0x01, 0x00}}),
         error_pdu(9, 2, 9, concat({element_error_type, {0x1A, 0x01, 0x00}}))},
        {{0x50, 0x01, 0x0A, 0x0E, 0x91, 0x03, 0x91, 0x1E, 0x0F, 0x19, 0x00},
         error_pdu(10, 3, 30, {0x0E, 0x91, 0x03, 0x91, 0x1E, 0x0F, 0x19, 0x00})},
        {{0x60, 0x01, 0x09}, Reject{1, RejectReason::UNRECOGNIZED_SERVICE}},
        {{0x70, 0x02, 0x04}, Abort{false, 2, AbortReason::SEGMENTATION_NOT_SUPPORTED}},
        {{0x71, 0x02, 0x04}, Abort{true, 2, AbortReason::SEGMENTATION_NOT_SUPPORTED}},
        // Choices and reasons without a name are carried as they are.
        {{0x00, 0x05, 0x01, 0xC8}, confirmed(200)},
        {{0x10, 0xFF}, UnconfirmedRequest{UnconfirmedServiceChoice{255}, {}}},
        {{0x20, 0x07, 0x80}, SimpleAck{7, ConfirmedServiceChoice{128}}},
        {{0x60, 0x01, 0x40}, Reject{1, RejectReason{64}}},
        {{0x70, 0x02, 0xFF}, Abort{false, 2, AbortReason{255}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.octets));
        const auto decoded = decode_apdu(bytes(c.octets));
        ASSERT_TRUE(decoded.has_value()) << to_debug(decoded.error());
        EXPECT_EQ(*decoded, c.apdu);
        // The values of PduType are the wire nibbles themselves: 0x71 shifted right by four is 7,
        // an Abort.
        EXPECT_EQ(pdu_type(*decoded), static_cast<PduType>(c.octets[0] >> 4));

        ByteBuffer buffer;
        // Encodes the hand-written record and not the decoded one, so a mistake made alike in both
        // directions cannot cancel itself out.
        ASSERT_TRUE(encode_apdu(buffer, c.apdu).has_value());
        EXPECT_EQ(octets_of(buffer), c.octets);
    }
}

// Decode only: the encoder writes reserved bits as zero and nothing after the fixed fields, so
// these octets would not come back unchanged.
TEST(DecodeApdu, IgnoresReservedBitsAndOctetsAfterFixedFields) {
    struct Case {
        Octets octets;
        Apdu apdu;
    };
    // Bit 0 of a ConfirmedRequest and bit 7 of its octet 1 are reserved.
    auto reserved_bits = confirmed(12);
    // From 0xA5: without the reserved bit 7 it is 0x25, where code 2 means 4 segments and code 5
    // means 1476 octets. If bit 7 were not masked, the segment code would read as 10.
    reserved_bits.max_segments = 4;
    // Low bits that carry no flag must not leak into one: 0x4C leaves both SegmentAck flags false,
    // and 0x7E has bit 0 clear, so the Abort's flag stays false.
    const std::vector<Case> cases = {
        {{0x01, 0xA5, 0x01, 0x0C}, reserved_bits},
        {{0x1F, 0x08}, UnconfirmedRequest{UnconfirmedServiceChoice::WHO_IS, {}}},
        {{0x2F, 0x07, 0x0F, 0xFF}, SimpleAck{7, ConfirmedServiceChoice::WRITE_PROPERTY}},
        {{0x33, 0x01, 0x0C}, ComplexAck{false, false, 1, {}, {}, ConfirmedServiceChoice::READ_PROPERTY, {}}},
        {{0x4C, 0x01, 0x05, 0x10, 0x99}, SegmentAck{false, false, 1, 5, 16}},
        {{0x6F, 0x01, 0x09, 0x00}, Reject{1, RejectReason::UNRECOGNIZED_SERVICE}},
        {{0x7E, 0x02, 0x04, 0x00}, Abort{false, 2, AbortReason::SEGMENTATION_NOT_SUPPORTED}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.octets));
        const auto decoded = decode_apdu(bytes(c.octets));
        ASSERT_TRUE(decoded.has_value()) << to_debug(decoded.error());
        EXPECT_EQ(*decoded, c.apdu);
    }
}

// Too few octets for the fixed part is its own kind of error, holding the needed and the actual
// length. The minimum is that of the unsegmented form; a segmented PDU cut in its extra fields
// passes this check and is refused later with a decoding error.
TEST(DecodeApdu, RefusesApdusBelowTheirMinimumLength) {
    struct Case {
        Octets octets;
        std::size_t need;
    };
    const std::vector<Case> cases = {
        {{0x00, 0x05, 0x01}, 4}, {{0x10}, 2},       {{0x20, 0x01}, 3}, {{0x30, 0x01}, 3},
        {{0x40, 0x01, 0x00}, 4}, {{0x50, 0x01, 0x0C, 0x91}, 5},     {{0x60, 0x01}, 3}, {{0x70, 0x01}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.octets));
        const auto decoded = decode_apdu(bytes(c.octets));
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error(), Error::buffer_too_short(c.need, c.octets.size())) << to_debug(decoded.error());
    }
}

// The offset counts from the start of whatever the decoder was reading at that point: the whole
// PDU for headers and classic errors, the octets after the service choice for a formal body, the
// contents for an enclosed part. Errors from the integer decoder carry offset 0.
struct Refusal {
    Octets octets;
    std::size_t offset;
    std::string message;
};

// Feeds each case to the decoder and hands both the offset and the message to the check, so moving
// a check or rewording a message in the decoder has to be matched in the tables.
void expect_refusals(const std::vector<Refusal>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.octets));
        EXPECT_TRUE(is_decoding_error(decode_apdu(bytes(c.octets)), c.offset, c.message));
    }
}

TEST(DecodeApdu, RefusesMalformedHeaders) {
    // Empty input is a decoding error here, not a too-short buffer. 0x7F fails only for its lower
    // digit 15, as 7 is a valid segment code. The segmented cases are one octet short, and their
    // offset is where the sequence number starts: 3 in a request, 2 in an ack.
    expect_refusals({
        {{}, 0, "APDU data is empty"},
        {{0x80}, 0, "unknown PDU type nibble: 0x8"},
        {{0xF0, 0x01, 0x02}, 0, "unknown PDU type nibble: 0xf"},
        {{0x00, 0x06, 0x01, 0x0C}, 1, "reserved max-APDU-length field value 6"},
        {{0x00, 0x7F, 0x01, 0x0C}, 1, "reserved max-APDU-length field value 15"},
        {{0x08, 0x05, 0x01, 0x00, 0x01}, 3, "segmented ConfirmedRequest too short for sequence/window fields"},
        {{0x38, 0x01, 0x00, 0x01}, 2, "segmented ComplexAck too short for sequence/window fields"},
        {{0x40, 0x01, 0x00, 0x00}, 3, "SegmentACK actual-window-size 0 outside range 1..=127"},
        {{0x40, 0x01, 0x00, 0x80}, 3, "SegmentACK actual-window-size 128 outside range 1..=127"},
    });
}

TEST(DecodeApdu, RefusesMalformedClassicErrorBodies) {
    // With a one-octet class, the class tag is at 3, its contents at 4, the code tag at 5 and its
    // contents at 6. A wrong tag is reported at the tag, truncation and overflow at the contents:
    // 0x93 0x01 0x00 0x00 holds 65536, one more than 16 bits can carry, and is reported at 4.
    expect_refusals({
        {{0x50, 0x01, 0x0C, 0x91, 0x02}, 5, "tag decode: offset beyond buffer length"},
        {{0x50, 0x01, 0x0C, 0x06, 0x02}, 3, "reserved application tag L/V/T"},
        {{0x50, 0x01, 0x0C, 0x09, 0x02}, 3, "ErrorPDU error class: expected application-tagged enumerated"},
        {{0x50, 0x01, 0x0C, 0x92, 0x02}, 4, "ErrorPDU truncated at error class"},
        {{0x50, 0x01, 0x0C, 0x90, 0x91, 0x20}, 0, "unsigned requires 1-8 bytes, got 0"},
        {{0x50, 0x01, 0x0C, 0x93, 0x01, 0x00, 0x00, 0x91, 0x20}, 4, "ErrorPDU error class 65536 exceeds u16"},
        {{0x50, 0x01, 0x0C, 0x91, 0x02, 0x21, 0x20}, 5, "ErrorPDU error code: expected application-tagged enumerated"},
        {{0x50, 0x01, 0x0C, 0x91, 0x02, 0x92, 0x20}, 6, "ErrorPDU truncated at error code"},
        {{0x50, 0x01, 0x0C, 0x91, 0x02, 0x93, 0x01, 0x00, 0x00}, 6, "ErrorPDU error code 65536 exceeds u16"},
        // ReadProperty has no formal form: [0] here is just a wrong tag.
        {concat({{0x50, 0x01, 0x0C}, wpm_body}), 3, "ErrorPDU error class: expected application-tagged enumerated"},
        // For WritePropertyMultiple, data not starting with [0] is read as classic.
        {concat({{0x50, 0x01, 0x10}, wpm_failed_write}), 3,
         "ErrorPDU error class: expected application-tagged enumerated"},
        {{0x50, 0x01, 0x10, 0x06, 0x02}, 3, "reserved application tag L/V/T"},
    });
}

// Offsets count from the first octet after the service choice, and inside
// [0] from its first contents octet.
TEST(DecodeApdu, RefusesMalformedFormalWritePropertyMultipleErrors) {
    // The three octets in front of the body do not count towards the offsets below.
    const Octets head = {0x50, 0x01, 0x10};
    // Inside [0] the class tag is at 0, the code tag at 2, and a further field would be at 4. [1]
    // is expected at 6, behind the six octets of [0], and its contents start at 7. With the code
    // left out the error is at offset 2, the end of the contents, so the reader does not run on
    // into the closing tag. A nine-octet class is refused for its length, although its value would
    // be 2.
    expect_refusals({
        {concat({head, {0x0E, 0x91, 0x02, 0x91, 0x20}}), 1, "missing closing tag 0"},
        {concat({head, {0x0E, 0x21, 0x02, 0x91, 0x20, 0x0F}, wpm_failed_write}), 0,
         "formal WPM Error error-class expected application Enumerated"},
        {concat({head, {0x0E, 0x91, 0x02, 0x19, 0x20, 0x0F}, wpm_failed_write}), 2,
         "formal WPM Error error-code expected application Enumerated"},
        {concat({head, {0x0E, 0x91, 0x02, 0x0F}, wpm_failed_write}), 2, "tag decode: offset beyond buffer length"},
        {concat({head, {0x0E, 0x90, 0x91, 0x20, 0x0F}, wpm_failed_write}), 0, "unsigned requires 1-8 bytes, got 0"},
        {concat({head, {0x0E, 0x95, 0x09, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0x91, 0x20, 0x0F}, wpm_failed_write}), 0,
         "unsigned requires 1-8 bytes, got 9"},
        {concat({head, {0x0E, 0x93, 0x01, 0x00, 0x00, 0x91, 0x20, 0x0F}, wpm_failed_write}), 1,
         "error-class exceeds u16"},
        {concat({head, {0x0E, 0x91, 0x02, 0x93, 0x01, 0x00, 0x00, 0x0F}, wpm_failed_write}), 3,
         "error-code exceeds u16"},
        {concat({head, {0x0E, 0x91, 0x02, 0x91, 0x20, 0x21, 0x01, 0x0F}, wpm_failed_write}), 4,
         "formal WPM Error [0] has extra fields"},
        {concat({head, wpm_error_type}), 6, "formal WPM Error expected opening tag 1"},
        {concat({head, wpm_error_type, {0x2E, 0x2F}}), 6, "formal WPM Error expected opening tag 1"},
        {concat({head, wpm_error_type, {0x1E, 0x0C, 0x00, 0x00, 0x00, 0x01}}), 7, "missing closing tag 1"},
        // The reference reader's own offsets count from the contents of [1].
        {concat({head, wpm_error_type, {0x1E, 0x19, 0x55, 0x1F}}), 0,
         "BACnetObjectPropertyReference: expected [0] object-identifier (4 octets)"},
        {concat({head, wpm_body, {0x00}}), 15, "formal WPM Error has trailing content"},
    });
}

// The same reader with [1] first-failed-element-number, for CreateObject and
// the two list services.
TEST(DecodeApdu, RefusesMalformedFormalElementErrors) {
    // CreateObject is service 10. Services 8 and 9 share one name in the messages, ChangeList.
    const Octets create = {0x50, 0x01, 0x0A};
    const Octets add = {0x50, 0x01, 0x08};
    const Octets remove = {0x50, 0x01, 0x09};
    // [1] has to be a primitive tag here, so the opening tag 0x1E is refused at 6 just like a
    // wrong number. 0x1A 0x02 announces two contents octets and has one, which is reported at 7,
    // where the contents begin. A whole body is 8 octets, so an extra one is found at 8.
    expect_refusals({
        {concat({create, {0x0E, 0x21, 0x02, 0x91, 0x09, 0x0F, 0x19, 0x02}}), 0,
         "formal CreateObject Error error-class expected application Enumerated"},
        {concat({add, {0x0E, 0x91, 0x02, 0x91, 0x09, 0x21, 0x01, 0x0F, 0x19, 0x02}}), 4,
         "formal ChangeList Error [0] has extra fields"},
        {concat({create, element_error_type}), 6, "formal CreateObject Error expected context tag 1"},
        {concat({remove, element_error_type, {0x29, 0x02}}), 6, "formal ChangeList Error expected context tag 1"},
        {concat({add, element_error_type, {0x1E, 0x21, 0x02, 0x1F}}), 6,
         "formal ChangeList Error expected context tag 1"},
        {concat({create, element_error_type, {0x1A, 0x02}}), 7, "first-failed-element-number payload is truncated"},
        {concat({create, element_error_type, {0x18}}), 0, "unsigned requires 1-8 bytes, got 0"},
        {concat({remove, element_body, {0x00}}), 8, "formal ChangeList Error has trailing content"},
        // A failed-write reference is no element number.
        {concat({create, wpm_body}), 6, "formal CreateObject Error expected context tag 1"},
    });
}

// ConfirmedPrivateTransfer (18), VT-Close (22) and SubscribeCOVPropertyMultiple
// (30) answer only in their formal forms: the class and code come from [0]
// and the whole body is kept. Their classic form is still read.
TEST(DecodeApdu, ReadsTheFormalErrorsOfPrivateTransferVtCloseAndCovPropertyMultiple) {
    struct Case {
        std::uint8_t service_choice;
        Octets body;
        std::uint16_t error_class;
        std::uint16_t error_code;
        // Decides what error_data must hold: the whole body for the formal form, nothing for a
        // classic error, as the classic cases have no octets after the code.
        bool formal;
    };
    // The object identifier 0x00800005 has type 2 in its upper ten bits and instance 5 in the
    // lower 22. The optional index 0x19 0x02 sits inside the property reference, before its
    // closing tag 0x1F.
    const Octets cov_multiple_index = {0x0E, 0x91, 0x02, 0x91, 0x20, 0x0F, 0x1E, 0x0C, 0x00, 0x80, 0x00, 0x05,
                                       0x1E, 0x09, 0x55, 0x19, 0x02, 0x1F, 0x2E, 0x91, 0x02, 0x91, 0x20, 0x2F, 0x1F};
    // In the nested parameters, 0x0E 0x0F is an empty [0] and 0x73 a character string of three
    // octets, the character set 0 and "ab". An empty session list, 0x1E 0x1F, is accepted as well.
    const std::vector<Case> cases = {
        {18, private_transfer_body, 5, 45, true},
        {18, concat({private_transfer_body, private_transfer_parameters}), 5, 45, true},
        // [3] holds anything well formed, constructed parts included.
        {18, concat({private_transfer_body, {0x3E, 0x0E, 0x0F, 0x73, 0x00, 0x61, 0x62, 0x3F}}), 5, 45, true},
        {18, {0x91, 0x05, 0x91, 0x2D}, 5, 45, false},
        {22, vt_close_body, 6, 35, true},
        {22, concat({vt_close_body, vt_close_sessions}), 6, 35, true},
        {22, concat({vt_close_body, {0x1E, 0x1F}}), 6, 35, true},
        {22, {0x91, 0x06, 0x91, 0x27}, 6, 39, false},
        {30, cov_multiple_body, 1, 31, true},
        // analog-value 5, priority-array index 2.
        {30, cov_multiple_index, 2, 32, true},
        {30, {0x91, 0x05, 0x91, 0x1D}, 5, 29, false},
    };
    for (const auto& c : cases) {
        const Octets octets = concat({{0x50, 0x01, c.service_choice}, c.body});
        SCOPED_TRACE(testing::PrintToString(octets));
        const auto decoded = decode_apdu(bytes(octets));
        ASSERT_TRUE(decoded.has_value()) << to_debug(decoded.error());
        const Octets data = c.formal ? c.body : Octets{};
        EXPECT_EQ(*decoded, Apdu(error_pdu(c.service_choice, c.error_class, c.error_code, data)));

        // Writes the decoded record back. A formal body must come out alone behind the three
        // header octets, without the class and code being written a second time in front of it.
        ByteBuffer buffer;
        ASSERT_TRUE(encode_apdu(buffer, *decoded).has_value());
        EXPECT_EQ(octets_of(buffer), octets);
    }
}

// Offsets count from the first octet after the service choice; inside an
// enclosed part, from its first contents octet.
TEST(DecodeApdu, RefusesMalformedFormalPrivateTransferVtCloseAndCovPropertyMultipleErrors) {
    // 0x12, 0x16 and 0x1E are the service choices 18, 22 and 30.
    const Octets transfer = {0x50, 0x01, 0x12};
    const Octets vt_close = {0x50, 0x01, 0x16};
    const Octets cov_multiple = {0x50, 0x01, 0x1E};
    // Only the [0] part of private_transfer_body, so that cases can spoil or leave out the vendor
    // and service fields that follow it.
    const Octets transfer_type = {0x0E, 0x91, 0x05, 0x91, 0x2D, 0x0F};
    // [1] { [0] analog-input 1, [1] { present-value } ... } with the rest
    // of the subscription given per case.
    const Octets subscription_head = {0x1E, 0x0C, 0x00, 0x00, 0x00, 0x01, 0x1E, 0x09, 0x55, 0x1F};
    // For private transfer, [1] is at 6, [2] at 9 and the optional [3] at 11. The parameters are
    // not interpreted, yet their tags are still walked: 0x23 wants three octets from offset 13 on,
    // and only two are left. Session numbers must fit one octet, so 0x22 0x01 0x00, which is 256,
    // is refused at its contents.
    expect_refusals({
        {concat({transfer, transfer_type}), 6, "formal ConfirmedPrivateTransfer Error expected context tag 1"},
        {concat({transfer, transfer_type, {0x1A, 0x03}}), 7, "vendor-id payload is truncated"},
        {concat({transfer, transfer_type, {0x1B, 0x01, 0x00, 0x00, 0x29, 0x07}}), 7, "vendor-id exceeds u16"},
        {concat({transfer, transfer_type, {0x1A, 0x03, 0xE7}}), 9,
         "formal ConfirmedPrivateTransfer Error expected context tag 2"},
        {concat({transfer, transfer_type, {0x1A, 0x03, 0xE7, 0x2E, 0x2F}}), 9,
         "formal ConfirmedPrivateTransfer Error expected context tag 2"},
        {concat({transfer, private_transfer_body, {0x3E, 0x21, 0x05}}), 12, "missing closing tag 3"},
        {concat({transfer, private_transfer_body, {0x3E, 0x23, 0x05, 0x3F}}), 13,
         "tag data overflows buffer: need 3 bytes at offset 13"},
        {concat({transfer, private_transfer_body, {0x49, 0x01}}), 11,
         "formal ConfirmedPrivateTransfer Error has trailing content"},
        {concat({transfer, private_transfer_body, private_transfer_parameters, {0x00}}), 15,
         "formal ConfirmedPrivateTransfer Error has trailing content"},

        {concat({vt_close, vt_close_body, {0x1E, 0x21, 0x01}}), 7, "missing closing tag 1"},
        {concat({vt_close, vt_close_body, {0x1E, 0x91, 0x01, 0x1F}}), 0,
         "formal VTClose Error vt-session-identifier expected application Unsigned"},
        {concat({vt_close, vt_close_body, {0x1E, 0x21, 0x01, 0x22, 0x01, 0x00, 0x1F}}), 3,
         "vt-session-identifier exceeds u8"},
        {concat({vt_close, vt_close_body, {0x2E, 0x2F}}), 6, "formal VTClose Error has trailing content"},
        {concat({vt_close, vt_close_body, vt_close_sessions, {0x1E, 0x1F}}), 12,
         "formal VTClose Error has trailing content"},
        {concat({vt_close, {0x0E, 0x91, 0x06, 0x0F}, vt_close_sessions}), 2, "tag decode: offset beyond buffer length"},

        {concat({cov_multiple, cov_multiple_error_type}), 6,
         "formal SubscribeCOVPropertyMultiple Error expected opening tag 1"},
        {concat({cov_multiple, cov_multiple_error_type, {0x1E, 0x0B, 0x00, 0x00, 0x01, 0x1F}}), 0,
         "formal SubscribeCOVPropertyMultiple Error expected [0] monitored-object-identifier (4 octets)"},
        {concat({cov_multiple, cov_multiple_error_type, {0x1E, 0x0C, 0x00, 0x00, 0x00, 0x01, 0x2E, 0x91, 0x01,
                                                         0x91, 0x1F, 0x2F, 0x1F}}),
         5, "formal SubscribeCOVPropertyMultiple Error expected opening tag 1"},
        {concat({cov_multiple, cov_multiple_error_type, {0x1E, 0x0C, 0x00, 0x00, 0x00, 0x01, 0x1E, 0x1F, 0x1F}}), 0,
         "formal SubscribeCOVPropertyMultiple Error expected context tag 0"},
        {concat({cov_multiple, cov_multiple_error_type,
                 {0x1E, 0x0C, 0x00, 0x00, 0x00, 0x01, 0x1E, 0x09, 0x55, 0x19, 0x02, 0x21, 0x00, 0x1F, 0x1F}}),
         4, "formal SubscribeCOVPropertyMultiple Error property reference has extra fields"},
        {concat({cov_multiple, cov_multiple_error_type, subscription_head, {0x1F}}), 9,
         "formal SubscribeCOVPropertyMultiple Error expected opening tag 2"},
        {concat({cov_multiple, cov_multiple_error_type, subscription_head, {0x2E, 0x91, 0x01, 0x2F, 0x1F}}), 2,
         "tag decode: offset beyond buffer length"},
        {concat({cov_multiple, cov_multiple_error_type, subscription_head,
                 {0x2E, 0x91, 0x01, 0x91, 0x1F, 0x21, 0x00, 0x2F, 0x1F}}),
         4, "formal SubscribeCOVPropertyMultiple Error [2] has extra fields"},
        {concat({cov_multiple, cov_multiple_error_type, subscription_head,
                 {0x2E, 0x91, 0x01, 0x91, 0x1F, 0x2F, 0x39, 0x00, 0x1F}}),
         15, "formal SubscribeCOVPropertyMultiple Error [1] has extra fields"},
        {concat({cov_multiple, cov_multiple_body, {0x00}}), 23,
         "formal SubscribeCOVPropertyMultiple Error has trailing content"},
    });
}

// Cut anywhere but where an optional part may end, a formal body is refused
// as a formal body, never read as classic data or read past its end.
TEST(DecodeApdu, RefusesTruncatedFormalBodies) {
    struct Case {
        std::uint8_t service_choice;
        Octets body;
        // These lengths end just before an optional part: 11 of 15 octets for private transfer, 6
        // of 12 for VT-Close. An empty list means that any cut must be refused.
        std::vector<std::size_t> complete;  // lengths that are whole bodies
    };
    const std::vector<Case> cases = {
        {16, wpm_body, {}},
        {10, element_body, {}},
        {18, concat({private_transfer_body, private_transfer_parameters}), {private_transfer_body.size()}},
        {22, concat({vt_close_body, vt_close_sessions}), {vt_close_body.size()}},
        {30, cov_multiple_body, {}},
    };
    for (const auto& c : cases) {
        // Starts at 1 so that the opening tag of [0], which marks the body as formal, is present
        // each time, and stops one short of the full body.
        for (std::size_t length = 1; length < c.body.size(); ++length) {
            const Octets octets = concat({{0x50, 0x01, c.service_choice}, Octets(c.body.begin(), c.body.begin() + length)});
            SCOPED_TRACE(testing::PrintToString(octets));
            const auto decoded = decode_apdu(bytes(octets));
            if (std::ranges::find(c.complete, length) != c.complete.end()) {
                EXPECT_TRUE(decoded.has_value()) << to_debug(decoded.error());
                continue;
            }
            ASSERT_FALSE(decoded.has_value());
            // With three header octets this is the case for length 1 only; from length 2 on the
            // PDU passes the minimum check and the body reader has to find the cut.
            if (octets.size() < 5) {
                EXPECT_EQ(decoded.error(), Error::buffer_too_short(5, octets.size()));
                continue;
            }
            const auto* decoding = decoded.error().as<Error::Decoding>();
            ASSERT_NE(decoding, nullptr) << to_debug(decoded.error());
            // The offset may equal the length, as an error can point at the first octet that is
            // not there, but it must not lie beyond it.
            EXPECT_LE(decoding->offset, length);
            // This text belongs to the classic reader; finding it would mean that the decoder had
            // fallen back to reading a cut formal body as classic.
            EXPECT_EQ(decoding->message.find("ErrorPDU error class"), std::string::npos) << decoding->message;
        }
    }
}

TEST(EncodeApdu, RefusesOutOfRangeFields) {
    struct Case {
        std::string name;
        Apdu apdu;
        std::string message;
        // The encoder does not take back what it wrote before a failed check, so a caller must not
        // send or reuse the buffer as it stands after an error. A bad window is found only after
        // the octets in front of it are written; a bad max-APDU length, segment count or formal
        // body is found before the first octet.
        Octets left_behind;  // after the 0xEE already in the buffer
    };
    auto too_long = confirmed(12);
    too_long.max_apdu_length = 1000;
    auto one_segment = confirmed(12);
    one_segment.max_segments = 1;
    auto no_segment = confirmed(12);
    no_segment.max_segments = 0;
    auto window_zero = confirmed(12);
    window_zero.segmented = true;
    // A value other than the default, so that the 0x09 among the octets left behind can be
    // recognised as the sequence number.
    window_zero.sequence_number = 9;
    window_zero.proposed_window_size = 0;
    auto window_128 = window_zero;
    window_128.proposed_window_size = 128;

    // In the ack case the unset sequence number goes out as 0x00 before the window of 200 is
    // refused. In the formal cases either the class or the code differs from the one inside [0] of
    // the body, and one difference is enough.
    const std::vector<Case> cases = {
        {"max-APDU 1000", too_long, "invalid max-APDU-length 1000; expected one of 50, 128, 206, 480, 1024, 1476", {}},
        {"max-segments 1", one_segment, "invalid max-segments-accepted 1; expected 2..=255 or unspecified", {}},
        {"max-segments 0", no_segment, "invalid max-segments-accepted 0; expected 2..=255 or unspecified", {}},
        {"request window 0", window_zero, "ConfirmedRequest proposed-window-size 0 outside BACnet range 1..=127",
         {0x08, 0x05, 0x01, 0x09}},
        {"request window 128", window_128, "ConfirmedRequest proposed-window-size 128 outside BACnet range 1..=127",
         {0x08, 0x05, 0x01, 0x09}},
        {"ack window 200", ComplexAck{true, true, 3, {}, 200, ConfirmedServiceChoice::READ_PROPERTY, {}},
         "ComplexAck proposed-window-size 200 outside BACnet range 1..=127", {0x3C, 0x03, 0x00}},
        {"segment-ack window 0", SegmentAck{false, true, 3, 7, 0},
         "SegmentACK actual-window-size 0 outside BACnet range 1..=127", {0x41, 0x03, 0x07}},
        {"segment-ack window 128", SegmentAck{false, false, 3, 7, 128},
         "SegmentACK actual-window-size 128 outside BACnet range 1..=127", {0x40, 0x03, 0x07}},
        {"formal class differs", error_pdu(16, 3, 32, wpm_body),
         "formal WPM Error body disagrees with ErrorPdu class/code", {}},
        {"formal code differs", error_pdu(16, 2, 31, wpm_body),
         "formal WPM Error body disagrees with ErrorPdu class/code", {}},
        {"formal CreateObject code differs", error_pdu(10, 2, 32, element_body),
         "formal CreateObject Error body disagrees with ErrorPdu class/code", {}},
        {"formal ChangeList class differs", error_pdu(8, 1, 9, element_body),
         "formal ChangeList Error body disagrees with ErrorPdu class/code", {}},
        {"formal ConfirmedPrivateTransfer code differs", error_pdu(18, 5, 29, private_transfer_body),
         "formal ConfirmedPrivateTransfer Error body disagrees with ErrorPdu class/code", {}},
        {"formal VTClose class differs", error_pdu(22, 5, 35, vt_close_body),
         "formal VTClose Error body disagrees with ErrorPdu class/code", {}},
        {"formal SubscribeCOVPropertyMultiple code differs", error_pdu(30, 1, 32, cov_multiple_body),
         "formal SubscribeCOVPropertyMultiple Error body disagrees with ErrorPdu class/code", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ByteBuffer buffer;
        // Something is already in the buffer, which shows that the encoder appends and that a
        // failure leaves the earlier octets alone.
        buffer.put_u8(0xEE);
        EXPECT_TRUE(is_error<Error::Encoding>(encode_apdu(buffer, c.apdu), c.message));
        EXPECT_EQ(octets_of(buffer), concat({{0xEE}, c.left_behind}));
    }
}

// Without the segmented flag a sequence number and window in the record are dropped silently. With
// the flag but no values, sequence number 0 and window 1 are written.
TEST(EncodeApdu, WritesSegmentFieldsOnlyWhenSegmented) {
    auto unsegmented = confirmed(12);
    unsegmented.sequence_number = 4;
    unsegmented.proposed_window_size = 8;
    auto defaults = confirmed(12);
    defaults.segmented = true;
    const std::vector<std::pair<Apdu, Octets>> cases = {
        {unsegmented, {0x00, 0x05, 0x01, 0x0C}},
        {ComplexAck{false, false, 1, 4, 8, ConfirmedServiceChoice::READ_PROPERTY, {}}, {0x30, 0x01, 0x0C}},
        {defaults, {0x08, 0x05, 0x01, 0x00, 0x01, 0x0C}},
        {ComplexAck{true, false, 1, {}, {}, ConfirmedServiceChoice::READ_PROPERTY, {}}, {0x38, 0x01, 0x00, 0x01, 0x0C}},
    };
    for (const auto& [apdu, octets] : cases) {
        ByteBuffer buffer;
        ASSERT_TRUE(encode_apdu(buffer, apdu).has_value());
        EXPECT_EQ(octets_of(buffer), octets);
    }
}

TEST(EncodeApdu, WritesMalformedFormalBodyAsClassicErrorData) {
    // [0] without its closing tag is not a formal body; the record's class and
    // code go on the wire in front of it.
    const Octets broken = {0x0E, 0x91, 0x02, 0x91, 0x20};
    ByteBuffer buffer;
    // The body names code 32 and the record code 300, yet this is no refusal: class and code are
    // compared only if the data is a complete formal body. Code 300 is 0x012C and takes two
    // octets.
    ASSERT_TRUE(encode_apdu(buffer, error_pdu(16, 1, 300, broken)).has_value());
    EXPECT_EQ(octets_of(buffer), concat({{0x50, 0x01, 0x10, 0x91, 0x01, 0x92, 0x01, 0x2C}, broken}));
    // So is a failed-write body for CreateObject.
    ByteBuffer create;
    // In wpm_body the [1] part is an opening tag and CreateObject wants a primitive element number
    // there, so the body counts as plain data.
    ASSERT_TRUE(encode_apdu(create, error_pdu(10, 2, 32, wpm_body)).has_value());
    EXPECT_EQ(octets_of(create), concat({{0x50, 0x01, 0x0A, 0x91, 0x02, 0x91, 0x20}, wpm_body}));
}

// A classic error whose data is itself a formal body of its service decodes
// as classic; it goes back on the wire in the formal form when the body's
// class and code are the record's, and is refused when they are not, as the
// formal form has no room for a second class and code.
TEST(EncodeApdu, WritesClassicErrorWithFormalDataInTheFormalForm) {
    const Octets classic_property_32 = {0x91, 0x02, 0x91, 0x20};
    const Octets classic_resources_32 = {0x91, 0x03, 0x91, 0x20};
    // [0] { property, unknown-property } [1] element 0x27C091
    const Octets element_body_32 = concat({wpm_error_type, {0x1B, 0x27, 0xC0, 0x91}});
    struct Case {
        std::uint8_t service_choice;
        Octets classic;
        Octets body;
        std::string refusal;  // empty when the body agrees
    };
    const std::vector<Case> cases = {
        {16, classic_property_32, wpm_body, ""},
        {16, classic_resources_32, wpm_body, "formal WPM Error body disagrees with ErrorPdu class/code"},
        {10, classic_property_32, element_body_32, ""},
        {9, classic_property_32, element_body_32, ""},
        {9, classic_resources_32, element_body_32, "formal ChangeList Error body disagrees with ErrorPdu class/code"},
        {8, classic_resources_32, element_body_32, "formal ChangeList Error body disagrees with ErrorPdu class/code"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(concat({{c.service_choice}, c.classic})));
        const Octets head = {0x50, 0x26, c.service_choice};
        const auto decoded = decode_apdu(bytes(concat({head, c.classic, c.body})));
        ASSERT_TRUE(decoded.has_value()) << to_debug(decoded.error());
        const auto& error = std::get<ErrorPdu>(*decoded);
        // Indexes 1 and 3 are the contents of the class and the code, which holds only while both
        // classic lists use one-octet values.
        EXPECT_EQ(error.error_class, ErrorClass{c.classic[1]});
        EXPECT_EQ(error.error_code, ErrorCode{c.classic[3]});
        EXPECT_EQ(Octets(error.error_data.span().begin(), error.error_data.span().end()), c.body);

        ByteBuffer buffer;
        const auto written = encode_apdu(buffer, *decoded);
        if (!c.refusal.empty()) {
            EXPECT_TRUE(is_error<Error::Encoding>(written, c.refusal));
            // The disagreement is found before the header is written, so nothing is left in the
            // buffer.
            EXPECT_TRUE(octets_of(buffer).empty());
            continue;
        }
        ASSERT_TRUE(written.has_value()) << to_debug(written.error());
        EXPECT_EQ(octets_of(buffer), concat({head, c.body}));
        // Must come last, as freezing takes over the buffer's contents. The octets differ from
        // those first decoded, but the record is the same: error_data is the formal body both
        // times, first as the data behind a classic class and code, then as the body itself.
        const auto again = decode_apdu(std::move(buffer).freeze());
        ASSERT_TRUE(again.has_value()) << to_debug(again.error());
        EXPECT_EQ(*again, *decoded);
    }
}

// Runs through all 16 values of the four-bit field. Codes 0 to 5 are indexes into the list of
// lengths, and codes 6 to 15 are reserved.
TEST(MaxApduLength, MapsEveryCode) {
    const std::vector<std::uint16_t> lengths = {50, 128, 206, 480, 1024, 1476};
    for (std::uint8_t code = 0; code < 16; ++code) {
        SCOPED_TRACE(int{code});
        const auto decoded = decode_apdu(bytes({0x00, code, 0x01, 0x0C}));
        if (code < lengths.size()) {
            ASSERT_TRUE(decoded.has_value()) << to_debug(decoded.error());
            EXPECT_EQ(std::get<ConfirmedRequest>(*decoded).max_apdu_length, lengths[code]);
            EXPECT_EQ(max_apdu_length_code(lengths[code]), code);
            EXPECT_TRUE(validate_max_apdu_length(lengths[code]).has_value());

            auto request = confirmed(12);
            request.max_apdu_length = lengths[code];
            ByteBuffer buffer;
            ASSERT_TRUE(encode_apdu(buffer, request).has_value());
            // The octet equals the bare code because an unspecified segment count leaves the upper
            // digit at zero.
            EXPECT_EQ(buffer[1], code);
        } else {
            EXPECT_TRUE(is_decoding_error(decoded, 1, fmt::format("reserved max-APDU-length field value {}", code)));
            EXPECT_EQ(max_apdu_length_from_code(code), std::nullopt);
        }
    }
    // Only the six exact lengths are valid. Neighbours such as 49, 51 and 1477 are refused and not
    // rounded, unlike segment counts.
    for (std::uint16_t length : {0, 49, 51, 1000, 1477, 65535}) {
        SCOPED_TRACE(length);
        EXPECT_EQ(max_apdu_length_code(length), std::nullopt);
        EXPECT_TRUE(is_error<Error::Encoding>(
            validate_max_apdu_length(length),
            fmt::format("invalid max-APDU-length {}; expected one of 50, 128, 206, 480, 1024, 1476", length)));
    }
}

TEST(MaxSegments, DecodesEveryCode) {
    // Indexed by the three-bit code. Code 0 stands for unspecified, and code 7, more than 64
    // segments, is decoded as 255.
    const std::vector<std::optional<std::uint8_t>> counts = {std::nullopt, 2, 4, 8, 16, 32, 64, 255};
    for (std::uint8_t code = 0; code < 8; ++code) {
        SCOPED_TRACE(int{code});
        // Puts the code in bits 4 to 6 above a valid length code 5. The highest value is 0x75, so
        // the reserved bit 7 stays clear.
        const auto decoded = decode_apdu(bytes({0x00, static_cast<std::uint8_t>(code << 4 | 0x05), 0x01, 0x0C}));
        ASSERT_TRUE(decoded.has_value()) << to_debug(decoded.error());
        EXPECT_EQ(std::get<ConfirmedRequest>(*decoded).max_segments, counts[code]);
        EXPECT_EQ(max_segments_from_code(code), counts[code]);
    }
}

TEST(MaxSegments, EncodesCountsRoundedDown) {
    // A count between two codes takes the lower one, so that no more segments are promised than
    // can be taken: 7 becomes code 2, which means 4 segments. Counts above 64 all become code 7.
    const std::vector<std::pair<std::optional<std::uint8_t>, std::uint8_t>> cases = {
        {std::nullopt, 0}, {2, 1},  {3, 1},  {4, 2},  {7, 2},   {8, 3},   {15, 3},  {16, 4},
        {31, 4},           {32, 5}, {63, 5}, {64, 6}, {65, 7}, {100, 7}, {255, 7},
    };
    for (const auto& [count, code] : cases) {
        // A missing count is shown as -1 in the trace, as it has no number to print.
        SCOPED_TRACE(count ? int{*count} : -1);
        EXPECT_TRUE(validate_max_segments(count).has_value());
        auto request = confirmed(12);
        request.max_segments = count;
        ByteBuffer buffer;
        ASSERT_TRUE(encode_apdu(buffer, request).has_value());
        EXPECT_EQ(buffer[1], code << 4 | 0x05);
    }
    // No code stands for 0 or 1 segments, and rounding down has nowhere to go, so these counts are
    // refused.
    for (std::uint8_t count : {0, 1}) {
        EXPECT_TRUE(is_error<Error::Encoding>(
            validate_max_segments(count),
            fmt::format("invalid max-segments-accepted {}; expected 2..=255 or unspecified", count)));
    }
}

TEST(MaxSegments, AdvertisesOnlyCountsTheWireNames) {
    // Gives the count the peer will understand from the code: 40 becomes 32. Counts above 64 give
    // no value, since code 7 names no exact number, and 0 and 1 also give no value here instead of
    // an error.
    const std::vector<std::pair<std::optional<std::uint8_t>, std::optional<std::uint8_t>>> cases = {
        {std::nullopt, std::nullopt}, {0, std::nullopt}, {1, std::nullopt}, {2, 2},   {3, 2},
        {4, 4},                       {7, 4},            {8, 8},            {40, 32}, {63, 32},
        {64, 64},                     {65, std::nullopt}, {255, std::nullopt},
    };
    for (const auto& [count, advertised] : cases) {
        SCOPED_TRACE(count ? int{*count} : -1);
        EXPECT_EQ(advertised_max_segments(count), advertised);
    }
}

TEST(DecodeApdu, ServiceDataSharesTheReceivedBuffer) {
    const Bytes request = bytes(concat({{0x0C, 0x13, 0x05, 0x02, 0x04, 0x0F}, read_property}));
    const auto confirmed_request = decode_apdu(request);
    ASSERT_TRUE(confirmed_request.has_value());
    // Equal addresses prove that nothing was copied: the data starts at 6 behind the header of a
    // segmented request and at 3 behind that of an unsegmented ack.
    EXPECT_EQ(std::get<ConfirmedRequest>(*confirmed_request).service_request.data(), request.data() + 6);

    const Bytes ack = bytes(concat({{0x30, 0x01, 0x0C}, read_property}));
    const auto complex_ack = decode_apdu(ack);
    ASSERT_TRUE(complex_ack.has_value());
    // Copying the record must not copy the octets either; the copy points into the same buffer.
    const ComplexAck copy = std::get<ComplexAck>(*complex_ack);
    EXPECT_EQ(copy.service_ack.data(), ack.data() + 3);

    const Bytes classic = bytes({0x50, 0x01, 0x0C, 0x91, 0x02, 0x91, 0x20, 0x21, 0x07});
    const auto classic_error = decode_apdu(classic);
    ASSERT_TRUE(classic_error.has_value());
    // A classic error keeps only what follows the class and code, hence 3 + 2 + 2 = 7.
    EXPECT_EQ(std::get<ErrorPdu>(*classic_error).error_data.data(), classic.data() + 7);

    const Bytes formal = bytes(concat({{0x50, 0x01, 0x10}, wpm_body}));
    const auto formal_error = decode_apdu(formal);
    ASSERT_TRUE(formal_error.has_value());
    // A formal error keeps its body from the opening tag of [0] on, so the data starts right after
    // the service choice, at 3.
    EXPECT_EQ(std::get<ErrorPdu>(*formal_error).error_data.data(), formal.data() + 3);
}

}  // namespace
}  // namespace bacnet::apdu_test
