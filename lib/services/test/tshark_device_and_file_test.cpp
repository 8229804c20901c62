// Device management, object, list and file services as an independent
// dissector sees them: every request and acknowledgement we encode must
// dissect without a malformed mark and show the fields we meant.
#include "bacnet/services/atomic_read_file.hpp"
#include "bacnet/services/atomic_write_file.hpp"
#include "bacnet/services/create_object.hpp"
#include "bacnet/services/delete_object.hpp"
#include "bacnet/services/device_communication_control.hpp"
#include "bacnet/services/element_error.hpp"
#include "bacnet/services/list_element.hpp"
#include "bacnet/services/reinitialize_device.hpp"
#include "bacnet/services/time_synchronization.hpp"

#include "bacnet/encoding/primitives.hpp"
#include "bacnet/testing/tshark.hpp"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

namespace bacnet::tshark_device_and_file_test {
namespace {

using testing::Frame;

// Encodes the record and wraps it as a confirmed request. The invoke id is explicit so that a
// reply built further down can carry the id of the request it answers.
template <class Record>
Bytes confirmed(std::uint8_t service, std::uint8_t invoke_id, const Record& record) {
    return testing::confirmed_request(service, testing::encoded(record), invoke_id);
}

// Takes no invoke id, because an unconfirmed request gets no reply to match.
template <class Record>
Bytes unconfirmed(std::uint8_t service, const Record& record) {
    return testing::unconfirmed_request(service, testing::encoded(record));
}

// Takes encoded octets, not a record, since the CreateObject acknowledgement is a bare object
// identifier without a record type here. The octets are moved through to the frame builder.
Bytes complex_ack(std::uint8_t service, std::uint8_t invoke_id, Bytes data) {
    return testing::complex_ack(service, std::move(data), invoke_id);
}

// Confirmed requests are numbered 1 to 11 in the order they are listed, and each acknowledgement
// or error reuses the id of its request: 8 for the stream read and its ACK, for example. Keep the
// pairs together when adding or moving frames, and keep each service number in step with the
// service name expected.
std::vector<Frame> frames() {
    const ObjectIdentifier file{ObjectType::FILE, 3};
    const ObjectIdentifier analog_value_9{ObjectType::ANALOG_VALUE, 9};
    std::vector<Frame> list;

    list.push_back({"DeviceCommunicationControl",
                    confirmed(17, 1, DeviceCommunicationControlRequest{60, EnableDisable::DISABLE, "letmein"}),
                    {"deviceCommunicationControl", "time Duration: (Unsigned) 60", "disable (1)", "Password: UTF-8"}});
    list.push_back({"ReinitializeDevice",
                    confirmed(20, 2, ReinitializeDeviceRequest{ReinitializedState::WARMSTART, "letmein"}),
                    {"reinitializeDevice", "warmstart (1)", "Password: UTF-8"}});
    // One value feeds both time services, whose bodies are alike; service number 6 or 9 alone
    // tells local time from UTC. Year 124 counts from 1900, hence "December 13, 2024".
    const TimeSynchronizationRequest now{Date{124, 12, 13, 5}, Time{12, 30, 0, 0}};
    list.push_back({"TimeSynchronization", unconfirmed(6, now),
                    {"timeSynchronization", "December 13, 2024", "= 12:30:00.0"}});
    list.push_back({"UTCTimeSynchronization", unconfirmed(9, now),
                    {"utcTimeSynchronization", "UTC-Time", "December 13, 2024", "= 12:30:00.0"}});

    // Initial values are held already encoded. 0x74 marks a character string of four octets: one
    // for the character set, then "abc". The second value adds priority 8, which the first leaves
    // out, so the optional last field is seen both ways.
    const CreateObjectRequest by_type{
        {ObjectSpecifier::ByType{ObjectType::ANALOG_VALUE}},
        {{PropertyIdentifier{77}, std::nullopt, {0x74, 0x00, 'a', 'b', 'c'}, std::nullopt},
         {PropertyIdentifier::PRESENT_VALUE, std::nullopt, {0x44, 0x42, 0x90, 0x00, 0x00}, 8}}};
    list.push_back({"CreateObject by type with values", confirmed(10, 3, by_type),
                    {"createObject", "analog-value (2)", "object-name (77)", "Object Name: abc",
                     "Present Value (real): 72", "Priority: (Unsigned) 8"}});
    // The other way to specify the object: a full identifier instead of a type, with an empty list
    // of initial values.
    list.push_back({"CreateObject by identifier",
                    confirmed(10, 4, CreateObjectRequest{{ObjectSpecifier::ByIdentifier{analog_value_9}}, {}}),
                    {"createObject", "ObjectIdentifier: analog-value, 9"}});
    // The acknowledgement body is a single application-tagged object identifier, so it is written
    // straight into a buffer. Freezing takes the buffer's contents over, which is why it is moved
    // from and not used again.
    ByteBuffer created;
    EXPECT_TRUE(encode_app_object_id(created, analog_value_9).has_value());
    list.push_back({"CreateObject ACK", complex_ack(10, 4, std::move(created).freeze()),
                    {"Complex-ACK", "createObject", "ObjectIdentifier: analog-value, 9"}});
    // Element number 0 must still be written out: the frame below expects "first failed element
    // number: (Unsigned) 0", not a missing field.
    const ElementError unsupported{ErrorClass::OBJECT, ErrorCode::UNSUPPORTED_OBJECT_TYPE, 0};
    // The error already is a whole message with its own invoke id and service, so it needs only
    // the network layer header. Id 3 answers the creation by type above.
    list.push_back({"CreateObject error",
                    testing::local_npdu(testing::encode_apdu_octets(
                        ElementError::to_error_pdu(unsupported, 3, ConfirmedServiceChoice::CREATE_OBJECT).value())),
                    {"Error", "createObject", "Error Class: object (1)", "Error Code: unsupported-object-type (36)",
                     "first failed element number: (Unsigned) 0"}});
    list.push_back({"DeleteObject", confirmed(11, 5, DeleteObjectRequest{analog_value_9}),
                    {"deleteObject", "ObjectIdentifier: analog-value, 9"}});

    // One recipient-list destination: every day, all day, device 7, process 1.
    const ListElementRequest list_element{
        {ObjectType::NOTIFICATION_CLASS, 1},
        PropertyIdentifier{102},
        std::nullopt,
        {0x82, 0x01, 0xFE, 0xB4, 0x00, 0x00, 0x00, 0x00, 0xB4, 0x17, 0x3B, 0x3B,
         0x63, 0x0C, 0x02, 0x00, 0x00, 0x07, 0x21, 0x01, 0x10, 0x82, 0x05, 0xE0}};
    // Texts common to adding and removing, since both requests carry the same body. Each frame
    // takes a copy and then gets its own service name.
    const std::vector<std::string> list_element_texts = {"notification-class, 1", "recipient-list (102)",
                                                         "Monday = TRUE", "DeviceIdentifier: device, 7",
                                                         "to-normal = TRUE"};
    list.push_back({"AddListElement", confirmed(8, 6, list_element), list_element_texts});
    // Must directly follow its push_back: back() is the frame added last, and another frame in
    // between would receive the name instead.
    list.back().expected.push_back("addListElement");
    list.push_back({"RemoveListElement", confirmed(9, 7, list_element), list_element_texts});
    list.back().expected.push_back("removeListElement");
    // Unlike the CreateObject error, this one reports a nonzero element, 2, and answers the
    // AddListElement request with id 6.
    const ElementError undecodable{ErrorClass::PROPERTY, ErrorCode::INVALID_DATA_TYPE, 2};
    list.push_back({"AddListElement error",
                    testing::local_npdu(testing::encode_apdu_octets(
                        ElementError::to_error_pdu(undecodable, 6, ConfirmedServiceChoice::ADD_LIST_ELEMENT).value())),
                    {"Error", "addListElement", "Error Class: property (2)", "Error Code: invalid-data-type (9)",
                     "first failed element number: (Unsigned) 2"}});

    // Stream access counts octets: start at 0, ask for 1024. The start is signed and the count
    // unsigned, as the expected texts show.
    list.push_back({"AtomicReadFile stream",
                    confirmed(6, 8, AtomicReadFileRequest{file, {FileReadAccessMethod::Stream{0, 1024}}}),
                    {"atomicReadFile", "file, 3", "stream access", "File Start Position: (Signed) 0",
                     "Requested Octet Count: (Unsigned) 1024"}});
    // Record access counts records instead: start at record 2, ask for 3.
    list.push_back({"AtomicReadFile record",
                    confirmed(6, 9, AtomicReadFileRequest{file, {FileReadAccessMethod::Record{2, 3}}}),
                    {"atomicReadFile", "record access", "File Start Record: (Signed) 2",
                     "Requested Record Count: (Unsigned) 3"}});
    // The dissector prints file data in hex, so 'h' and 'i' are expected as 6869.
    const AtomicReadFileAck read_stream{true, AtomicReadFileAck::Stream{0, {'h', 'i'}}};
    list.push_back({"AtomicReadFile stream ACK", complex_ack(6, 8, testing::encoded(read_stream)),
                    {"Complex-ACK", "atomicReadFile", "End Of File: TRUE", "stream access", "File Data:  6869"}});
    // The record count is given separately from the list, so the 2 has to agree with the two
    // records that follow. Their lengths differ, one octet and two, and the expected 6263 is the
    // second record, "bc", which is found only if the first was read to its proper end.
    const AtomicReadFileAck read_records{false, AtomicReadFileAck::Record{2, 2, {{'a'}, {'b', 'c'}}}};
    list.push_back({"AtomicReadFile record ACK", complex_ack(6, 9, testing::encoded(read_records)),
                    {"Complex-ACK", "atomicReadFile", "End Of File: FALSE", "record access",
                     "Record Count: (Unsigned) 2", "Record Data:  6263"}});

    // A start of -1 shows that the position is encoded as a signed number; the dissector must give
    // it back as -1.
    list.push_back({"AtomicWriteFile stream",
                    confirmed(7, 10, AtomicWriteFileRequest{file, {FileWriteAccessMethod::Stream{-1, {'x', 'y'}}}}),
                    {"atomicWriteFile", "stream access", "File Start Position: (Signed) -1", "File Data:  7879"}});
    // Here too the count of 2 is stated apart from the records and must match them. The expected
    // 62 is the second record, "b".
    const AtomicWriteFileRequest write_records{file, {FileWriteAccessMethod::Record{4, 2, {{'a'}, {'b'}}}}};
    list.push_back({"AtomicWriteFile record", confirmed(7, 11, write_records),
                    {"atomicWriteFile", "record access", "File Start Record: (Signed) 4",
                     "Record Count: (Unsigned) 2", "Record Data:  62"}});
    // A write acknowledgement carries only the start position, or the start record in the frame
    // below, and no data.
    list.push_back({"AtomicWriteFile stream ACK",
                    complex_ack(7, 10, testing::encoded(AtomicWriteFileAck{AtomicWriteFileAck::Stream{100}})),
                    {"Complex-ACK", "atomicWriteFile", "File Start Position: (Signed) 100"}});
    list.push_back({"AtomicWriteFile record ACK",
                    complex_ack(7, 11, testing::encoded(AtomicWriteFileAck{AtomicWriteFileAck::Record{4}})),
                    {"Complex-ACK", "atomicWriteFile", "File Start Record: (Signed) 4"}});
    return list;
}

TEST(TsharkDeviceAndFile, DissectorAcceptsOurRequestsAndAcks) {
    testing::expect_clean_dissections(frames());
}

}  // namespace
}  // namespace bacnet::tshark_device_and_file_test
