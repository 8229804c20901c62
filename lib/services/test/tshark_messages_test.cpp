// Private transfer, text message, virtual terminal and WriteGroup as an
// independent dissector sees them: each frame must dissect without a
// malformed mark and show the fields we meant.
#include "bacnet/services/private_transfer.hpp"
#include "bacnet/services/text_message.hpp"
#include "bacnet/services/virtual_terminal.hpp"
#include "bacnet/services/write_group.hpp"
#include "bacnet/testing/tshark.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bacnet::tshark_messages_test {
namespace {

using testing::encoded;
using testing::Frame;

// Pairs each encoded frame with a label and the texts its dissection should show. The function
// returns a value, so its checks have to be EXPECT_ macros: an ASSERT_ expands to a bare return
// and would not compile here.
std::vector<Frame> frames() {
    const ObjectIdentifier device_1{ObjectType::DEVICE, 1};
    std::vector<Frame> list;

    // The parameter octets are already tagged BACnet data: 0x21 0x05 is Unsigned 5, and 0x75 0x03
    // 0x00 'o' 'k' is a character string with an extended length of 3, made of the character set
    // octet 0 and two letters. They give the last two texts below.
    const PrivateTransferRequest transfer{555, 7,
                                          std::vector<std::uint8_t>{0x21, 0x05, 0x75, 0x03, 0x00, 'o', 'k'}};
    const std::vector<std::string> transfer_texts = {"Vendor ID: Reserved for ASHRAE (555)",
                                                     "service Number: (Unsigned) 7", "Abstract Type: (Unsigned) 5",
                                                     "Abstract Type: UTF-8 'ok'"};
    list.push_back({"ConfirmedPrivateTransfer", testing::confirmed_request(18, encoded(transfer)), transfer_texts});
    // The service name differs between the two private transfer frames, so it is appended to the
    // list's own copy of the shared texts. back() must still be the frame just pushed, so keep
    // this line directly after its push_back.
    list.back().expected.push_back("confirmedPrivateTransfer (18)");
    list.push_back({"UnconfirmedPrivateTransfer", testing::unconfirmed_request(4, encoded(transfer)), transfer_texts});
    list.back().expected.push_back("unconfirmedPrivateTransfer (4)");
    list.push_back({"ConfirmedPrivateTransfer without parameters",
                    testing::confirmed_request(18, encoded(PrivateTransferRequest{555, 8, std::nullopt})),
                    {"confirmedPrivateTransfer (18)", "service Number: (Unsigned) 8"}});

    const TextMessageRequest text{device_1, MessageClass{MessageClass::Text{"ops"}}, MessagePriority::URGENT, "hello"};
    list.push_back({"ConfirmedTextMessage", testing::confirmed_request(19, encoded(text)),
                    {"confirmedTextMessage (19)", "DeviceIdentifier: device, 1", "message Class: UTF-8 'ops'",
                     "message Priority:  urgent (1)", "message: UTF-8 'hello'"}});
    // The message class is a choice of text or number. Here it is numeric, so the dissection shows
    // an Unsigned where the frame above shows a string.
    const TextMessageRequest numeric{device_1, MessageClass{MessageClass::Numeric{5}}, MessagePriority::NORMAL, "hi"};
    list.push_back({"UnconfirmedTextMessage", testing::unconfirmed_request(5, encoded(numeric)),
                    {"unconfirmedTextMessage (5)", "message Class: (Unsigned) 5", "message Priority:  normal (0)",
                     "message: UTF-8 'hi'"}});

    list.push_back({"VT-Open", testing::confirmed_request(21, encoded(VTOpenRequest{1})),
                    {"vtOpen (21)", "vtClass:  ansi-x3-64 (1)"}});
    // Both session identifiers are looked for, so an encoder that stopped after the first would be
    // noticed.
    list.push_back({"VT-Close", testing::confirmed_request(22, encoded(VTCloseRequest{{3, 4}})),
                    {"vtClose (22)", "remote VT Session ID: (Unsigned) 3", "remote VT Session ID: (Unsigned) 4"}});
    // The data is shown as hex: 'l' is 0x6C and 's' is 0x73, hence 6c73.
    list.push_back({"VT-Data", testing::confirmed_request(23, encoded(VTDataRequest{3, {'l', 's'}, true})),
                    {"vtData (23)", "VT Session ID: (Unsigned) 3", "VT New Data:  6c73", "VT Data Flag: TRUE"}});

    // Group 7 is written at priority 8. The single channel entry overrides that with priority 3
    // and carries the REAL 72.0 (0x44, then 0x42900000), and the final true is the inhibit delay.
    const WriteGroupRequest group{
        7, 8, {{ObjectIdentifier{ObjectType::CHANNEL, 1}, 3, {0x44, 0x42, 0x90, 0x00, 0x00}}}, true};
    // The dissector reads a channel value in the standard's form, not in
    // ours (channel by object identifier, value inside [2]), so only the
    // fields both forms share are looked for.
    list.push_back({"WriteGroup", testing::unconfirmed_request(10, encoded(group)),
                    {"writeGroup (10)", "Group number: (Unsigned) 7", "Priority: (Unsigned) 8",
                     "Overriding priority: (Unsigned) 3", "Inhibit delay: TRUE"}});

    // We only decode the acknowledgements: the dissector confirms that what
    // our decoders accept is what others send.
    const std::vector<std::uint8_t> transfer_ack = {0x09, 0x07, 0x19, 0x01, 0x2E, 0x21, 0x05, 0x2F};
    // In the octets above, 0x09 0x07 is context tag 0 with the vendor 7, 0x19 0x01 is context tag
    // 1 with the service number 1, and 0x2E to 0x2F encloses the result block, an Unsigned 5. A
    // failed decode is reported, but the frame is still listed for the dissector.
    EXPECT_TRUE(PrivateTransferAck::decode(transfer_ack).has_value());
    list.push_back({"ConfirmedPrivateTransfer ACK", testing::complex_ack(18, Bytes::copy_from(transfer_ack)),
                    {"Complex-ACK", "confirmedPrivateTransfer (18)", "service Number: (Unsigned) 1",
                     "Abstract Type: (Unsigned) 5"}});
    // A single application-tagged Unsigned: session 5.
    const std::vector<std::uint8_t> open_ack = {0x21, 0x05};
    EXPECT_TRUE(VTOpenAck::decode(open_ack).has_value());
    list.push_back({"VT-Open ACK", testing::complex_ack(21, Bytes::copy_from(open_ack)),
                    {"Complex-ACK", "vtOpen (21)", "remote VT Session ID: (Unsigned) 5"}});
    // Context tag 0 holds FALSE for all data accepted, and context tag 1 holds the count, 0x0A,
    // which is 10.
    const std::vector<std::uint8_t> data_ack = {0x09, 0x00, 0x19, 0x0A};
    EXPECT_TRUE(VTDataAck::decode(data_ack).has_value());
    list.push_back({"VT-Data ACK", testing::complex_ack(23, Bytes::copy_from(data_ack)),
                    {"Complex-ACK", "vtData (23)", "all New Data Accepted: FALSE",
                     "accepted Octet Count: (Unsigned) 10"}});
    return list;
}

// The frames are built inside the test body, so a failed decoder check in frames() counts against
// this test too.
TEST(TsharkMessages, DissectorAcceptsOurRequestsAndTheAcksWeDecode) {
    testing::expect_clean_dissections(frames());
}

}  // namespace
}  // namespace bacnet::tshark_messages_test
