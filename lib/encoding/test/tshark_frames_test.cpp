// Our APDUs and NPDUs as an independent dissector sees them. A frame passes
// when the dissector raises no malformed or error mark and names what we meant.
#include "bacnet/encoding/apdu.hpp"
#include "bacnet/encoding/npdu.hpp"
#include "bacnet/encoding/primitives.hpp"
#include "bacnet/encoding/tag.hpp"
#include "bacnet/testing/tshark.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bacnet::tshark_frames_test {
namespace {

// A message still in structured form, so that the test itself runs encode_npdu on it. The name
// only labels failures.
struct Frame {
    std::string name;
    Npdu npdu;
    std::vector<std::string> expected;  // texts the dissection must contain
};

Bytes apdu_octets(const Apdu& apdu) { return testing::encode_apdu_octets(apdu); }

// Runs `write` on a fresh buffer and returns what it wrote. The parameter is a plain function
// pointer, so a lambda passed here cannot capture anything. freeze() is called on an rvalue, which
// gives the buffer up.
Bytes service_data(void (*write)(ByteBuffer&)) {
    ByteBuffer buffer;
    write(buffer);
    return std::move(buffer).freeze();
}

// Leaves the addresses at their defaults; callers that need routing set them on the returned NPDU.
// `expecting_reply` is passed as true for the confirmed requests, whose sender waits for an
// answer.
Npdu local(Bytes apdu, bool expecting_reply = false) {
    Npdu npdu;
    npdu.expecting_reply = expecting_reply;
    npdu.payload = std::move(apdu);
    return npdu;
}

// Builds the messages one by one, each with texts that show the dissector read the fields as
// meant. A new frame needs only another push_back, since the test pairs dissections with this list
// by position.
std::vector<Frame> frames() {
    std::vector<Frame> list;

    // An empty service request leaves out the optional device instance range, so the Who-Is asks
    // every device.
    Npdu who_is = local(
        apdu_octets(UnconfirmedRequest{.service_choice = UnconfirmedServiceChoice::WHO_IS, .service_request = {}}));
    // Network 0xFFFF is the global broadcast, shown by the dissector in decimal as 65535. The
    // empty MAC means broadcast there too.
    who_is.destination = NpduAddress{.network = 0xFFFF, .mac = {}};
    list.push_back({"global Who-Is", who_is, {"who-Is", "Destination Network Address: 65535"}});

    list.push_back({"I-Am",
                    local(apdu_octets(UnconfirmedRequest{
                        .service_choice = UnconfirmedServiceChoice::I_AM,
                        .service_request = service_data([](ByteBuffer& b) {
                            // I-Am has four application-tagged fields without context tags, so
                            // only their order tells them apart: device identifier, maximum APDU
                            // length, segmentation support and vendor identifier.
                            const ObjectIdentifier device_1234{ObjectType::DEVICE, 1234};
                            EXPECT_TRUE(encode_app_object_id(b, device_1234).has_value());
                            encode_app_unsigned(b, 1476);
                            encode_app_enumerated(b, 3);
                            encode_app_unsigned(b, 999);
                        })})),
                    {"i-Am", "device, 1234"}});

    // This request is encoded twice, here as a local frame and further down as the routed one, so
    // a change to it affects both.
    ConfirmedRequest read;
    read.segmented_response_accepted = true;
    read.max_segments = 16;
    read.invoke_id = 7;
    read.service_choice = ConfirmedServiceChoice::READ_PROPERTY;
    // Context tag 0 is the object and 1 the property. The optional array index, tag 2, is left
    // out, so the whole property is read.
    read.service_request = service_data([](ByteBuffer& b) {
        EXPECT_TRUE(encode_ctx_object_id(b, 0, ObjectIdentifier{ObjectType::ANALOG_INPUT, 1}).has_value());
        encode_ctx_enumerated(b, 1, PropertyIdentifier::PRESENT_VALUE.value);
    });
    list.push_back({"ReadProperty request", local(apdu_octets(read), true),
                    {"readProperty", "analog-input, 1", "present-value", "Invoke ID: 7"}});

    // Answers the request above: the same invoke ID, and the object and property repeated ahead of
    // the value.
    ComplexAck ack;
    ack.invoke_id = 7;
    ack.service_choice = ConfirmedServiceChoice::READ_PROPERTY;
    ack.service_ack = service_data([](ByteBuffer& b) {
        EXPECT_TRUE(encode_ctx_object_id(b, 0, ObjectIdentifier{ObjectType::ANALOG_INPUT, 1}).has_value());
        encode_ctx_enumerated(b, 1, PropertyIdentifier::PRESENT_VALUE.value);
        // The value can be of any type, so it keeps its own application tag and sits between an
        // opening and a closing tag 3. Without this pair the dissector could not tell where it
        // starts and ends. In the octets, 0x44 is application tag 4 with length 4, and 0x42280000
        // has exponent 5 and mantissa 1.3125, which gives 32 * 1.3125 = 42.
        encode_opening_tag(b, 3);
        b.append(std::vector<std::uint8_t>{0x44, 0x42, 0x28, 0x00, 0x00});  // REAL 42.0
        encode_closing_tag(b, 3);
    });
    list.push_back({"ReadProperty ACK", local(apdu_octets(ack)), {"Complex-ACK", "readProperty", "42"}});

    list.push_back({"SimpleAck",
                    local(apdu_octets(
                        SimpleAck{.invoke_id = 8, .service_choice = ConfirmedServiceChoice::WRITE_PROPERTY})),
                    {"Simple-ACK", "writeProperty"}});

    ErrorPdu error;
    error.invoke_id = 9;
    error.service_choice = ConfirmedServiceChoice::READ_PROPERTY;
    error.error_class = ErrorClass::PROPERTY;
    error.error_code = ErrorCode::UNKNOWN_PROPERTY;
    // Carries the same pair as the two fields above in encoded form: 2 is the class property and
    // 32 the code unknown-property. Nothing here derives one from the other, so they have to be
    // changed together.
    error.error_data = service_data([](ByteBuffer& b) {
        encode_app_enumerated(b, 2);
        encode_app_enumerated(b, 32);
    });
    list.push_back({"Error", local(apdu_octets(error)), {"Error", "property", "unknown-property"}});

    // Errors of the services that answer in a formal form: [0] class and
    // code, then what the service adds.
    const auto formal_error = [](std::uint8_t service_choice, std::uint16_t error_class, std::uint16_t error_code,
                                 std::vector<std::uint8_t> body) {
        // The class and code are given twice, as numbers and inside `body`, and nothing checks
        // that they agree. In the first call below, 5 and 45 reappear as 0x91 0x05 and 0x91 0x2D
        // between 0x0E and 0x0F. The body is copied, so the result does not depend on the lambda's
        // parameter.
        return ErrorPdu{.invoke_id = 13,
                        .service_choice = ConfirmedServiceChoice{service_choice},
                        .error_class = ErrorClass{error_class},
                        .error_code = ErrorCode{error_code},
                        .error_data = Bytes::copy_from(body)};
    };
    // [1] vendor 999, [2] service 7, [3] { Unsigned 5 }.
    list.push_back({"ConfirmedPrivateTransfer formal Error",
                    local(apdu_octets(formal_error(18, 5, 45,
                                                   {0x0E, 0x91, 0x05, 0x91, 0x2D, 0x0F, 0x1A, 0x03, 0xE7, 0x29, 0x07,
                                                    0x3E, 0x21, 0x05, 0x3F}))),
                    {"confirmedPrivateTransfer", "Error Class: services (5)",
                     "Error Code: optional-functionality-not-supported (45)", "(999)", "service Number: (Unsigned) 7",
                     "Abstract Type: (Unsigned) 5"}});
    // [1] { sessions 1 and 2 }. The dissector also wants the list when it is
    // absent, which the standard allows: that form is checked by the codec's
    // own tests only.
    list.push_back({"VT-Close formal Error",
                    local(apdu_octets(formal_error(
                        22, 6, 35, {0x0E, 0x91, 0x06, 0x91, 0x23, 0x0F, 0x1E, 0x21, 0x01, 0x21, 0x02, 0x1F}))),
                    {"vtClose", "Error Class: vt (6)", "Error Code: unknown-vt-session (35)",
                     "remote VT Session ID: (Unsigned) 2"}});
    // [1] { [0] analog-input 1, [1] { present-value }, [2] { object, unknown-object } }.
    list.push_back({"SubscribeCOVPropertyMultiple formal Error",
                    local(apdu_octets(formal_error(30, 1, 31,
                                                   {0x0E, 0x91, 0x01, 0x91, 0x1F, 0x0F, 0x1E, 0x0C, 0x00, 0x00, 0x00,
                                                    0x01, 0x1E, 0x09, 0x55, 0x1F, 0x2E, 0x91, 0x01, 0x91, 0x1F, 0x2F,
                                                    0x1F}))),
                    {"subscribeCovPropertyMultiple", "Error Class: object (1)", "Error Code: unknown-object (31)",
                     "analog-input, 1", "present-value"}});

    list.push_back({"Reject",
                    local(apdu_octets(Reject{.invoke_id = 10, .reject_reason = RejectReason::UNRECOGNIZED_SERVICE})),
                    {"Reject", "unrecognized-service"}});
    // `sent_by_server` tells which side of the transaction gave up, as an Abort can come from
    // either one.
    list.push_back({"Abort",
                    local(apdu_octets(Abort{.sent_by_server = true,
                                            .invoke_id = 11,
                                            .abort_reason = AbortReason::SEGMENTATION_NOT_SUPPORTED})),
                    {"Abort", "segmentation-not-supported"}});
    // A positive acknowledgement of segments up to number 3, granting a window of 4. The two
    // numbers differ so that swapped fields would show up in the expected texts.
    list.push_back({"SegmentAck",
                    local(apdu_octets(SegmentAck{.negative_ack = false,
                                                 .sent_by_server = true,
                                                 .invoke_id = 12,
                                                 .sequence_number = 3,
                                                 .actual_window_size = 4})),
                    {"Segment-ACK", "Sequence Number: 3", "Window Size: 4"}});

    // Routed: a request for a device behind a router, with the source
    // address a router adds on the way back.
    Npdu routed = local(apdu_octets(read), true);
    // The destination uses a one-octet MAC and the source a six-octet one, so both length fields
    // are exercised. The six octets have the BACnet/IP form, four of IPv4 address and two of port,
    // where 0xBAC0 is 47808.
    routed.destination = NpduAddress{.network = 5, .mac = {0x0A}};
    // The hop count is a single octet that goes with a destination, and 255 is its largest value.
    // Routers count it down so that a message cannot circle forever.
    routed.hop_count = 255;
    routed.source = NpduAddress{.network = 7, .mac = {127, 0, 0, 2, 0xBA, 0xC0}};
    list.push_back({"routed request", routed,
                    {"Destination Network Address: 5", "Source Network Address: 7", "Hop Count: 255"}});

    // A network layer message carries no APDU, so this one does not go through local(). The
    // payload stays empty, which leaves out the optional network number and asks about all
    // reachable networks.
    Npdu who_is_router;
    who_is_router.network_message = true;
    who_is_router.message_type = NetworkMessageType::WHO_IS_ROUTER_TO_NETWORK;
    list.push_back({"Who-Is-Router-To-Network", who_is_router, {"Who-Is-Router-To-Network"}});

    // Proprietary message types are followed by a vendor identifier, which the standard types do
    // not have. 260 is 0x0104, so both of its octets are nonzero and a swapped byte order would be
    // noticed. The payload is opaque to the dissector.
    Npdu proprietary;
    proprietary.network_message = true;
    proprietary.message_type = NetworkMessageType::FIRST_PROPRIETARY;
    proprietary.vendor_id = 260;
    proprietary.payload = Bytes::copy_from(std::vector<std::uint8_t>{0x01, 0x02});
    list.push_back({"proprietary network message", proprietary, {"Vendor ID", "260"}});
    return list;
}

// Encodes the whole list first and dissects it in one batch, then judges each frame separately.
TEST(TsharkFrames, DissectorAcceptsOurApdusAndNpdus) {
    // Skipping ends the test here, so a machine without the tools reports a skip and not a
    // failure.
    if (!testing::tshark_available()) GTEST_SKIP() << "tshark or text2pcap not installed: frames not cross-checked";

    const auto list = frames();
    std::vector<Bytes> npdus;
    for (const Frame& frame : list) {
        ByteBuffer npdu;
        // A frame that cannot be encoded stops the test, since leaving it out would shift the
        // later dissections against the list.
        ASSERT_TRUE(encode_npdu(npdu, frame.npdu).has_value()) << frame.name;
        npdus.push_back(std::move(npdu).freeze());
    }
    const auto dissections = testing::dissect_npdus(npdus);
    // dissect_npdus returns an empty vector when the tools fail, so this check turns such a run
    // into a failure. It also has to come before the loop, which indexes both vectors with the
    // same `i`.
    ASSERT_EQ(dissections.size(), list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        // An expectation, not an assertion, so one bad frame does not hide the results of those
        // after it.
        EXPECT_TRUE(testing::dissected_cleanly(dissections[i], list[i].expected)) << list[i].name;
    }
}

}  // namespace
}  // namespace bacnet::tshark_frames_test
