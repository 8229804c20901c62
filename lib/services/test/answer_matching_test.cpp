// Which request an acknowledgement answers: a table of requests and
// acknowledgements, each encoded by the services' own encoders.
#include "bacnet/services/answer_matching.hpp"

#include "bacnet/services/atomic_write_file.hpp"
#include "bacnet/services/create_object.hpp"
#include "bacnet/services/read_property.hpp"
#include "bacnet/services/read_property_multiple.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace bacnet {
namespace {

using Octets = std::vector<std::uint8_t>;
constexpr auto read_property = ConfirmedServiceChoice::READ_PROPERTY;
constexpr auto read_multiple = ConfirmedServiceChoice::READ_PROPERTY_MULTIPLE;
constexpr auto pv = PropertyIdentifier::PRESENT_VALUE;
constexpr auto name = PropertyIdentifier::OBJECT_NAME;
const ObjectIdentifier av1{ObjectType::ANALOG_VALUE, 1};
const ObjectIdentifier av2{ObjectType::ANALOG_VALUE, 2};
const ObjectIdentifier device7{ObjectType::DEVICE, 7};
// 4194303 is 2^22 - 1, the highest number the 22-bit instance field can hold. A request uses it to
// address a Device whose instance is not known, so the answer comes back under another instance.
const ObjectIdentifier any_device{ObjectType::DEVICE, 4194303};
const ObjectIdentifier any_port{ObjectType::NETWORK_PORT, 4194303};
const ObjectIdentifier port1{ObjectType::NETWORK_PORT, 1};

// Turns a record into octets with its own encoder, whether that encoder returns nothing or a
// result to check. The condition depends on Record, so the branch not taken is never instantiated;
// with a plain if, EXPECT_TRUE on a void call would not compile.
template <class Record>
Octets encoded(const Record& record) {
    ByteBuffer buffer;
    if constexpr (std::is_void_v<decltype(Record::encode(record, buffer))>) {
        Record::encode(record, buffer);
    } else {
        // Non-fatal on purpose of the return type: ASSERT_TRUE needs a function returning void.
        // After a refusal the row therefore carries on with whatever the buffer holds.
        EXPECT_TRUE(Record::encode(record, buffer));
    }
    return std::move(buffer).take();
}

Octets rp(ObjectIdentifier object, PropertyIdentifier property, std::optional<std::uint32_t> index = {}) {
    return encoded(ReadPropertyRequest{object, property, index});
}
// The value is the application-tagged Real 42.0 (0x42280000). It is the same in each
// acknowledgement built here, so the outcome of a row turns on the object, property and index
// alone.
Octets rp_ack(ObjectIdentifier object, PropertyIdentifier property, std::optional<std::uint32_t> index = {}) {
    return encoded(ReadPropertyACK{object, property, index, {0x44, 0x42, 0x28, 0x00, 0x00}});
}

// Keeps the properties in the order given and asks for each without an array index. The rows about
// order and missing entries depend on that order being preserved.
ReadAccessSpecification spec(ObjectIdentifier object, std::vector<PropertyIdentifier> properties) {
    ReadAccessSpecification s{object, {}};
    for (auto p : properties) s.property_references.push_back(PropertyReference{p, std::nullopt});
    return s;
}
// Counterpart of spec(): the same object and properties passed to both make a matching pair. Each
// property gets the placeholder value Unsigned 1 (0x21, 0x01), which plays no part in the
// matching.
ReadAccessResult result(ObjectIdentifier object, std::vector<PropertyIdentifier> properties) {
    ReadAccessResult r{object, {}};
    for (auto p : properties) r.results.push_back(ReadResultElement{p, std::nullopt, Octets{0x21, 0x01}, std::nullopt});
    return r;
}
Octets rpm(std::vector<ReadAccessSpecification> specs) { return encoded(ReadPropertyMultipleRequest{std::move(specs)}); }
Octets rpm_ack(std::vector<ReadAccessResult> results) {
    return encoded(ReadPropertyMultipleACK{std::move(results)});
}

TEST(AnswerMatching, AnAcknowledgementAnswersOnlyTheRequestItNames) {
    struct Case {
        // Inside Case this member hides the constant of the same name. The rows below lie outside
        // the struct's scope, so there the bare word still means OBJECT_NAME.
        const char* name;
        ConfirmedServiceChoice service;
        // Request and acknowledgement have the same type, so a row with the two swapped still
        // compiles. Keep the request first.
        Octets request;
        Octets ack;
        bool answers;
    };
    // An absent index matches only an absent index. The wildcard instance opens the match for
    // Device and Network Port, but the object type must still agree. In the handwritten creation
    // answers, 0xC4 introduces an object identifier whose upper 10 bits are the type: 0x00800009
    // is type 2, ANALOG_VALUE, instance 9, while 0x00000009 is type 0, ANALOG_INPUT. A stream
    // start of -1 requests an append, whose position the requester cannot know, so an answer of 20
    // is accepted; a request for 10 answered by 20 is not.
    const Case cases[] = {
        {"same read", read_property, rp(av1, pv), rp_ack(av1, pv), true},
        {"another object", read_property, rp(av1, pv), rp_ack(av2, pv), false},
        {"another property", read_property, rp(av1, pv), rp_ack(av1, name), false},
        {"an index not asked for", read_property, rp(av1, pv), rp_ack(av1, pv, 3), false},
        {"another index", read_property, rp(av1, pv, 2), rp_ack(av1, pv, 3), false},
        {"the same index", read_property, rp(av1, pv, 3), rp_ack(av1, pv, 3), true},
        {"the wildcard Device under its own instance", read_property, rp(any_device, name), rp_ack(device7, name),
         true},
        {"a Device other than asked", read_property, rp(device7, name), rp_ack({ObjectType::DEVICE, 8}, name), false},
        {"the wildcard Network Port under the port's own instance", read_property, rp(any_port, pv),
         rp_ack(port1, pv), true},
        {"a Network Port other than asked", read_property, rp(port1, pv), rp_ack({ObjectType::NETWORK_PORT, 2}, pv),
         false},
        {"the wildcard instance of a type that has none", read_property, rp({ObjectType::ANALOG_VALUE, 4194303}, pv),
         rp_ack(av1, pv), false},
        {"the wildcard Network Port answered by a Device", read_property, rp(any_port, name), rp_ack(device7, name),
         false},
        {"the wildcard Device in a ReadPropertyMultiple", read_multiple, rpm({spec(any_device, {name})}),
         rpm_ack({result(device7, {name})}), true},
        {"an undecodable acknowledgement is the decoder's to refuse", read_property, rp(av1, pv), Octets{0xFF},
         true},
        {"objects and properties in order", read_multiple, rpm({spec(av1, {pv, name}), spec(av2, {pv})}),
         rpm_ack({result(av1, {pv, name}), result(av2, {pv})}), true},
        {"objects out of order", read_multiple, rpm({spec(av1, {pv}), spec(av2, {pv})}),
         rpm_ack({result(av2, {pv}), result(av1, {pv})}), false},
        {"a property missing", read_multiple, rpm({spec(av1, {pv, name})}), rpm_ack({result(av1, {pv})}), false},
        {"an object missing", read_multiple, rpm({spec(av1, {pv}), spec(av2, {pv})}), rpm_ack({result(av1, {pv})}),
         false},
        {"ALL expands into the object's properties", read_multiple, rpm({spec(av1, {PropertyIdentifier::ALL})}),
         rpm_ack({result(av1, {pv, name, PropertyIdentifier::OBJECT_TYPE})}), true},
        {"ALL of another object", read_multiple, rpm({spec(av1, {PropertyIdentifier::ALL})}),
         rpm_ack({result(av2, {pv})}), false},
        {"the object created by type", ConfirmedServiceChoice::CREATE_OBJECT,
         encoded(CreateObjectRequest{ObjectSpecifier{ObjectSpecifier::ByType{ObjectType::ANALOG_VALUE}}, {}}),
         Octets{0xC4, 0x00, 0x80, 0x00, 0x09}, true},
        {"an object of another type created", ConfirmedServiceChoice::CREATE_OBJECT,
         encoded(CreateObjectRequest{ObjectSpecifier{ObjectSpecifier::ByType{ObjectType::ANALOG_VALUE}}, {}}),
         Octets{0xC4, 0x00, 0x00, 0x00, 0x09}, false},
        {"a stream write where asked", ConfirmedServiceChoice::ATOMIC_WRITE_FILE,
         encoded(AtomicWriteFileRequest{{ObjectType::FILE, 1}, FileWriteAccessMethod{FileWriteAccessMethod::Stream{
                                                                    10, {1, 2}}}}),
         encoded(AtomicWriteFileAck{AtomicWriteFileAck::Stream{10}}), true},
        {"a stream write elsewhere", ConfirmedServiceChoice::ATOMIC_WRITE_FILE,
         encoded(AtomicWriteFileRequest{{ObjectType::FILE, 1}, FileWriteAccessMethod{FileWriteAccessMethod::Stream{
                                                                    10, {1, 2}}}}),
         encoded(AtomicWriteFileAck{AtomicWriteFileAck::Stream{20}}), false},
        {"an append goes where the file ends", ConfirmedServiceChoice::ATOMIC_WRITE_FILE,
         encoded(AtomicWriteFileRequest{{ObjectType::FILE, 1}, FileWriteAccessMethod{FileWriteAccessMethod::Stream{
                                                                    -1, {1, 2}}}}),
         encoded(AtomicWriteFileAck{AtomicWriteFileAck::Stream{20}}), true},
        {"the vendor's service", ConfirmedServiceChoice::CONFIRMED_PRIVATE_TRANSFER, Octets{0x09, 0x07, 0x19, 0x01},
         Octets{0x09, 0x07, 0x19, 0x01}, true},
        {"another vendor service", ConfirmedServiceChoice::CONFIRMED_PRIVATE_TRANSFER, Octets{0x09, 0x07, 0x19, 0x01},
         Octets{0x09, 0x07, 0x19, 0x02}, false},
        {"a service whose answers name nothing", ConfirmedServiceChoice::GET_ALARM_SUMMARY, Octets{}, Octets{0x01},
         true},
    };
    // A mismatch does not stop the loop, so one run reports each failing row, identified by its
    // streamed label.
    for (const Case& c : cases) {
        EXPECT_EQ(acknowledgement_answers(c.service, c.request, c.ack), c.answers) << c.name;
    }
    // ReadProperty and ReadRange acknowledgements repeat the object and property, which gives
    // something to compare. WriteProperty is answered by a simple acknowledgement without
    // contents, and a GetEventInformation answer lists events without echoing what was asked.
    EXPECT_TRUE(acknowledgement_names_request(read_property));
    EXPECT_TRUE(acknowledgement_names_request(ConfirmedServiceChoice::READ_RANGE));
    EXPECT_FALSE(acknowledgement_names_request(ConfirmedServiceChoice::WRITE_PROPERTY));
    EXPECT_FALSE(acknowledgement_names_request(ConfirmedServiceChoice::GET_EVENT_INFORMATION));
}

// Here the text comes from the acknowledgement alone, with no request to compare. Octets that do
// not decode, and a service whose answers name nothing, both give empty text rather than an error.
TEST(AnswerMatching, AnAcknowledgementSaysWhatItNames) {
    struct Case {
        ConfirmedServiceChoice service;
        Octets ack;
        const char* names;
    };
    // The READ_RANGE row is fed ReadProperty octets. That works because both acknowledgements open
    // with object, property and optional index in context tags 0, 1 and 2, and the name needs
    // nothing after them. The object list stops after three entries: five results print the first
    // three, then "and 2 more objects". Repeats are not merged, so ANALOG_VALUE,1 appears twice.
    const Case cases[] = {
        {read_property, rp_ack(av2, pv), "ANALOG_VALUE,2 PRESENT_VALUE"},
        {ConfirmedServiceChoice::READ_RANGE, rp_ack(av1, name, 3), "ANALOG_VALUE,1 OBJECT_NAME[3]"},
        {read_multiple, rpm_ack({result(av1, {pv}), result(av2, {pv})}), "ANALOG_VALUE,1, ANALOG_VALUE,2"},
        {read_multiple,
         rpm_ack({result(av1, {pv}), result(av2, {pv}), result(av1, {name}), result(av2, {name}), result(av1, {pv})}),
         "ANALOG_VALUE,1, ANALOG_VALUE,2, ANALOG_VALUE,1 and 2 more objects"},
        {ConfirmedServiceChoice::CREATE_OBJECT, Octets{0xC4, 0x00, 0x80, 0x00, 0x09}, "the creation of ANALOG_VALUE,9"},
        {ConfirmedServiceChoice::ATOMIC_WRITE_FILE, encoded(AtomicWriteFileAck{AtomicWriteFileAck::Stream{20}}),
         "file stream from 20"},
        {ConfirmedServiceChoice::CONFIRMED_PRIVATE_TRANSFER, Octets{0x09, 0x07, 0x19, 0x02}, "vendor 7 service 2"},
        {read_property, Octets{0xFF}, ""},
        {ConfirmedServiceChoice::GET_ALARM_SUMMARY, Octets{0x01}, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(acknowledgement_names(c.service, c.ack), c.names);
}

}  // namespace
}  // namespace bacnet
