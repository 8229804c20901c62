// ReadProperty, WriteProperty and the discovery services as an independent
// dissector sees them: each must dissect without a malformed mark and show
// the fields we meant.
#include "bacnet/services/read_property.hpp"
#include "bacnet/services/who_has.hpp"
#include "bacnet/services/who_is.hpp"
#include "bacnet/services/write_property.hpp"
#include "bacnet/testing/tshark.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bacnet::tshark_property_access_test {
namespace {

using testing::Frame;

// Gives an encoder a fresh buffer and returns what it wrote as service data. The callback's result
// is not looked at, so a callback whose encoder can fail has to check that itself, as most of
// those below do.
template <class Encode>
Bytes service_data(Encode&& encode) {
    ByteBuffer buffer;
    encode(buffer);
    // Freezing consumes the buffer, which is why it is moved from and not touched again.
    return std::move(buffer).freeze();
}

// Collects one frame per service form, with the texts to look for. Failures inside the encoding
// callbacks do not stop the list: the frame is still built from whatever reached the buffer.
std::vector<Frame> frames() {
    const ObjectIdentifier analog_input_7{ObjectType::ANALOG_INPUT, 7};
    const ObjectIdentifier device_1234{ObjectType::DEVICE, 1234};
    // Application tag 4 with four octets, then 0x42280000, which is the float 42.0: 1.3125 times
    // 32. The read reply and the write request share it.
    const std::vector<std::uint8_t> real_42 = {0x44, 0x42, 0x28, 0x00, 0x00};
    std::vector<Frame> list;

    list.push_back({"ReadProperty request with index",
                    testing::confirmed_request(12, service_data([&](ByteBuffer& b) {
                                  // The third field is the array index; 2 must come out as
                                  // "property Array Index (Unsigned) 2".
                                  const ReadPropertyRequest request{analog_input_7, PropertyIdentifier::PRESENT_VALUE,
                                                                    2u};
                                  EXPECT_TRUE(ReadPropertyRequest::encode(request, b).has_value());
                              })),
                    {"readProperty", "analog-input, 7", "present-value", "property Array Index (Unsigned) 2"}});

    // Assembled field by field here and turned into octets by encode_apdu_octets and local_npdu.
    // Fields not set below keep what default construction gives them.
    ComplexAck ack;
    ack.invoke_id = 3;
    ack.service_choice = ConfirmedServiceChoice::READ_PROPERTY;
    ack.service_ack = service_data([&](ByteBuffer& b) {
        const ReadPropertyACK read_ack{analog_input_7, PropertyIdentifier::PRESENT_VALUE, std::nullopt, real_42};
        EXPECT_TRUE(ReadPropertyACK::encode(read_ack, b).has_value());
    });
    list.push_back({"ReadProperty ACK", testing::local_npdu(testing::encode_apdu_octets(ack)),
                    {"Complex-ACK", "readProperty", "analog-input, 7", "42"}});

    list.push_back({"WriteProperty request with priority",
                    testing::confirmed_request(15, service_data([&](ByteBuffer& b) {
                                  // No array index, and priority 8 as the last field. The two are
                                  // both optional numbers, so the expected text names the priority
                                  // in full to tell them apart.
                                  const WritePropertyRequest request{analog_input_7, PropertyIdentifier::PRESENT_VALUE,
                                                                     std::nullopt, real_42, std::uint8_t{8}};
                                  EXPECT_TRUE(WritePropertyRequest::encode(request, b).has_value());
                              })),
                    {"writeProperty", "analog-input, 7", "present-value", "Priority: (Unsigned) 8"}});

    // 4194303 is 2^22 - 1, the largest instance number an object identifier can hold, so the high
    // limit takes three octets.
    list.push_back({"Who-Is with limits", testing::unconfirmed_request(8, service_data([](ByteBuffer& b) {
                                                          WhoIsRequest::encode({10u, 4194303u}, b);
                                                      })),
                    {"who-Is", "10", "4194303"}});
    // A Who-Is without limits has no parameters, so empty service data is the whole request and no
    // encoder is called.
    list.push_back({"unbounded Who-Is", testing::unconfirmed_request(8, {}), {"who-Is"}});

    // After the device come the largest APDU accepted, 1476, the segmentation value 3 and the
    // vendor 260. Segmentation is the one field the expected texts leave out.
    list.push_back({"I-Am", testing::unconfirmed_request(0, service_data([&](ByteBuffer& b) {
                                            const IAmRequest i_am{device_1234, 1476, Segmentation{3}, 260};
                                            EXPECT_TRUE(IAmRequest::encode(i_am, b).has_value());
                                        })),
                    {"i-Am", "device, 1234", "1476", "260"}});

    // The object is a choice between an identifier and a name, and this frame and the next take
    // one each. The limits 0 and 100 are encoded but not looked for.
    const WhoHasRequest by_identifier{0u, 100u, {WhoHasObject::Identifier{analog_input_7}}};
    list.push_back({"Who-Has by identifier",
                    testing::unconfirmed_request(7, service_data([&](ByteBuffer& b) {
                                    // ASSERT_ is allowed here because the lambda returns void. A
                                    // failure leaves just the lambda, and frames() carries on.
                                    ASSERT_TRUE(WhoHasRequest::encode(by_identifier, b));
                                })),
                    {"who-Has", "analog-input, 7"}});
    const WhoHasRequest by_name{std::nullopt, std::nullopt, {WhoHasObject::Name{"Zone-Temp"}}};
    list.push_back({"Who-Has by name",
                    testing::unconfirmed_request(7, service_data([&](ByteBuffer& b) {
                                    ASSERT_TRUE(WhoHasRequest::encode(by_name, b));
                                })),
                    {"who-Has", "Zone-Temp"}});

    // The device that answers comes first, then the object it holds, then that object's name. Both
    // identifiers have the same type, so swapping them would still compile; the texts for device
    // 1234 and analog-input 7 tell whether both arrived.
    const IHaveRequest i_have{device_1234, analog_input_7, "Zone-Temp"};
    list.push_back({"I-Have",
                    testing::unconfirmed_request(1, service_data([&](ByteBuffer& b) { ASSERT_TRUE(IHaveRequest::encode(i_have, b)); })),
                    {"i-Have", "device, 1234", "analog-input, 7", "Zone-Temp"}});
    return list;
}

// Building and dissecting both happen in this body, so encoder failures recorded in frames() are
// reported here.
TEST(TsharkPropertyAccess, DissectorAcceptsOurRequestsAndAcknowledgements) {
    testing::expect_clean_dissections(frames());
}

}  // namespace
}  // namespace bacnet::tshark_property_access_test
