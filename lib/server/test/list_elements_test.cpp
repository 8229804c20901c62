// AddListElement and RemoveListElement served over the loopback datalink.
#include "bacnet/encoding/recipients.hpp"
#include "bacnet/objects/analog.hpp"
#include "bacnet/objects/file.hpp"
#include "bacnet/objects/group.hpp"
#include "bacnet/objects/multistate.hpp"
#include "bacnet/objects/notification_class.hpp"
#include "bacnet/objects/property_table.hpp"
#include "bacnet/services/list_element.hpp"
#include "handlers/list_elements.hpp"
#include "bacnet/services/read_property.hpp"
#include "bacnet/services/write_property.hpp"

#include "server_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bacnet::list_elements_test {
namespace {

using namespace server_test;
using P = PropertyIdentifier;
using V = PropertyValue;

// The choice octet is the fourth octet of a request, and the server echoes it as the third octet
// of an acknowledgement or error, so the same constant builds the question and the expected
// answer.
constexpr std::uint8_t add_choice = ConfirmedServiceChoice::ADD_LIST_ELEMENT.value;
constexpr std::uint8_t remove_choice = ConfirmedServiceChoice::REMOVE_LIST_ELEMENT.value;

// These identifiers serve twice: their instance numbers create the objects in
// database_with_objects, and the requests address the objects by them. Changing a number here
// keeps both sides in step.
const ObjectIdentifier msi{ObjectType::MULTI_STATE_INPUT, 1};
const ObjectIdentifier full_msi{ObjectType::MULTI_STATE_INPUT, 2};
const ObjectIdentifier nc{ObjectType::NOTIFICATION_CLASS, 5};
const ObjectIdentifier crowded_nc{ObjectType::NOTIFICATION_CLASS, 6};
// Object types from 128 up are left to vendors by BACnet, so 200 does not collide with a standard
// type.
const ObjectIdentifier gadget{ObjectType{200}, 1};
const ObjectIdentifier group{ObjectType::GROUP, 3};
const ObjectIdentifier device{ObjectType::DEVICE, 77};
const ObjectIdentifier ai{ObjectType::ANALOG_INPUT, 4};
const ObjectIdentifier file{ObjectType::FILE, 8};

// A writable array, a writable scalar held as encoded octets and a text:
// none of them a list.
constexpr PropertySpec gadget_properties[] = {
    {P::OBJECT_IDENTIFIER, V::Kind::ObjectIdentifier},
    {P::OBJECT_NAME, V::Kind::CharacterString},
    {P::OBJECT_TYPE, V::Kind::Enumerated},
    {P::DESCRIPTION, V::Kind::CharacterString, PropertyMetadata::writable},
    {P::STAGE_NAMES, V::Kind::CharacterString, PropertyMetadata::writable, PropertyShape::Array},
    {P::EVENT_PARAMETERS, V::Kind::ApplicationData, PropertyMetadata::writable},
};

class Gadget final : public TableObject {
public:
    // The expected octets in PropertyThatIsNoListIsRefusedUnchanged spell out these stored values,
    // so the two places must change together.
    Gadget() : TableObject(gadget, "Gadget-1", gadget_properties) {
        store(P::DESCRIPTION, V::CharacterString{"kept"});
        store(P::STAGE_NAMES, V::List{{V::CharacterString{"low"}, V::CharacterString{"high"}}});
        // Empty octets would pass for an empty recipient list.
        store(P::EVENT_PARAMETERS, V::ApplicationData{});
    }
};

// Everything but the device number is fixed, so two destinations differ exactly when their device
// numbers do. The tests rely on this to decide what counts as present in a list.
BACnetDestination destination(std::uint32_t device) {
    return {days_of_week::all, Time{0, 0, 0, 0}, Time{23, 59, 59, 99},
            BACnetRecipient{BACnetRecipient::Device{ObjectIdentifier{ObjectType::DEVICE, device}}}, 1, false,
            event_transitions::all};
}

// The result serves both as the elements of a request and as the value expected from a read, so
// the order of the arguments matters in a comparison.
Octets destinations(std::initializer_list<BACnetDestination> list) {
    ByteBuffer buffer;
    // EXPECT is used because the ASSERT macros return without a value and so do not compile in a
    // function that returns one.
    EXPECT_TRUE(encode_destination_list(buffer, std::vector<BACnetDestination>(list)));
    return Octets(buffer.span().begin(), buffer.span().end());
}

Octets unsigned_values(std::initializer_list<std::uint8_t> values) {
    Octets out;
    // 0x21 is the application tag for an unsigned integer (tag 2) with one octet of contents. The
    // values {2, 3} become 21 02 21 03.
    for (auto value : values) out.insert(out.end(), {0x21, value});
    return out;
}

// The formal refusal: [0] class and code, [1] the 1-based element refused
// (0 for none).
Octets error_pdu(std::uint8_t invoke_id, std::uint8_t choice, std::uint8_t error_class, std::uint8_t error_code,
                 std::uint8_t element = 0) {
    // 0x50 marks an Error PDU. 0x0E and 0x0F open and close context tag 0 around two one-octet
    // enumerations (0x91), and 0x19 is context tag 1 with one octet. Class 5, code 81, element 2
    // for removal 7 thus ends in 0E 91 05 91 51 0F 19 02. Each number has a single octet here, so
    // a value above 255 would need another form.
    return {0x50, invoke_id, choice, 0x0E, 0x91, error_class, 0x91, error_code, 0x0F, 0x19, element};
}

// Each test gets a new instance, and with it a server over a freshly built database, so edits made
// in one test do not reach another. A test sends encoded requests through edit or write_value,
// compares the raw reply with the octets it expects, and then looks at the resulting list through
// read_value or recipients_of. Within one test the edits accumulate, so the order of its steps
// matters.
class ListElementsServed : public ::testing::Test {
protected:
    ListElementsServed() : fixture(ServerConfig{}, std::nullopt, database_with_objects(), {}) {}

    // This is static because the constructor calls it to initialise the fixture member, before the
    // test object is complete.
    static ObjectDatabase database_with_objects() {
        ObjectDatabase database = device_database();
        // The alarm values are not set here, and tests count on the list starting out empty.
        auto input = MultiStateInputObject::create(msi.instance, "MSI-1", 3);
        EXPECT_TRUE(input);
        EXPECT_TRUE(database.add(std::make_unique<MultiStateInputObject>(std::move(*input))));

        auto full = MultiStateInputObject::create(full_msi.instance, "MSI-2", 3);
        EXPECT_TRUE(full);
        // A direct write keeps copies, unlike an added element. The list is therefore full while
        // holding a single distinct value: adding 3 finds no room, and removing 2 empties it.
        EXPECT_TRUE(full->write_property(P::ALARM_VALUES, std::nullopt,
                                         V::List{std::vector<V>(max_alarm_values, V::Unsigned{2})}, std::nullopt));
        EXPECT_TRUE(database.add(std::make_unique<MultiStateInputObject>(std::move(*full))));

        auto recipients = NotificationClassObject::create(nc.instance, "NC-5", 5);
        EXPECT_TRUE(recipients);
        // Destination 10 is the one recipient at the start; the expected lists for this object
        // build on it.
        recipients->set_recipient_list({destination(10)});
        EXPECT_TRUE(database.add(std::make_unique<NotificationClassObject>(std::move(*recipients))));

        // One destination short of the most a list may reach.
        auto crowded = NotificationClassObject::create(crowded_nc.instance, "NC-6", 6);
        EXPECT_TRUE(crowded);
        std::vector<BACnetDestination> many;
        // The upper limit is exclusive, so this makes max_list_elements - 1 entries; a bound of 4
        // would give devices 1000, 1001 and 1002. Starting at 1000 keeps them apart from devices 1
        // and 2, which the growth test adds as new ones.
        for (std::uint32_t device = 1000; device < 1000 + max_list_elements - 1; ++device) {
            many.push_back(destination(device));
        }
        crowded->set_recipient_list(std::move(many));
        EXPECT_TRUE(database.add(std::make_unique<NotificationClassObject>(std::move(*crowded))));

        EXPECT_TRUE(database.add(std::make_unique<Gadget>()));
        // The value 21.5 is read back as 41 AC 00 00 at the end of the test on properties that are
        // no list.
        auto input_4 = AnalogInputObject::create(ai.instance, "AI-4", 62, 21.5f);
        EXPECT_TRUE(input_4);
        EXPECT_TRUE(database.add(std::make_unique<AnalogInputObject>(std::move(*input_4))));
        auto stream = FileObject::create(file.instance, "File-8", "text/plain");
        EXPECT_TRUE(stream);
        EXPECT_TRUE(database.add(std::make_unique<FileObject>(std::move(*stream))));
        auto members = GroupObject::create(group.instance, "Group-3");
        EXPECT_TRUE(members);
        EXPECT_TRUE(database.add(std::make_unique<GroupObject>(std::move(*members))));
        return database;
    }

    // The elements are passed as raw octets, so a test can send ones that do not decode. A missing
    // reply comes back as an empty optional, which equals no expected PDU and so fails the
    // comparison.
    std::optional<Octets> edit(std::uint8_t invoke_id, std::uint8_t choice, ObjectIdentifier object,
                               PropertyIdentifier property, Octets elements,
                               std::optional<std::uint32_t> index = {}) {
        ByteBuffer request;
        EXPECT_TRUE(ListElementRequest::encode({object, property, index, std::move(elements)}, request));
        // The header is an unsegmented confirmed request (0x00), the largest reply accepted (0x05,
        // up to 1476 octets), the invoke ID and the service choice. The encoded parameters follow
        // directly.
        return fixture.exchange(
            concat({{0x00, 0x05, invoke_id, choice}, Octets(request.span().begin(), request.span().end())}));
    }
    // An empty optional means the read failed, while empty octets mean the property was read and
    // holds nothing. Comparing with Octets{} therefore does not pass on an error reply.
    std::optional<Octets> read_value(std::uint8_t invoke_id, ObjectIdentifier object, PropertyIdentifier property) {
        ByteBuffer request;
        EXPECT_TRUE(ReadPropertyRequest::encode({object, property, {}}, request));
        auto reply = fixture.exchange(
            concat({{0x00, 0x05, invoke_id, 0x0C}, Octets(request.span().begin(), request.span().end())}));
        // 0x30 is an unsegmented ComplexACK. The size check also keeps the begin() + 3 below
        // within the reply, where the three octets of type, invoke ID and choice are dropped
        // before decoding.
        if (!reply || reply->size() < 3 || (*reply)[0] != 0x30) return std::nullopt;
        auto ack = ReadPropertyACK::decode(Octets(reply->begin() + 3, reply->end()));
        if (!ack) return std::nullopt;
        return ack->value;
    }

    // The raw reply is returned, so the caller checks it against an acknowledgement for service 15
    // (0x0F, WriteProperty).
    std::optional<Octets> write_value(std::uint8_t invoke_id, ObjectIdentifier object, PropertyIdentifier property,
                                      Octets value) {
        ByteBuffer request;
        EXPECT_TRUE(WritePropertyRequest::encode({object, property, {}, std::move(value), std::nullopt}, request));
        return fixture.exchange(
            concat({{0x00, 0x05, invoke_id, 0x0F}, Octets(request.span().begin(), request.span().end())}));
    }

    std::size_t recipients_of(ObjectIdentifier object) {
        // The count is taken from the object in the server's own state, so no reply has to carry a
        // list near its bound. An object that is missing or of another type casts to null and
        // counts as 0.
        const auto* found = dynamic_cast<const NotificationClassObject*>(fixture.server->state()->database.get(object));
        return found == nullptr ? 0 : found->recipient_list().size();
    }

    ServerFixture fixture;
};

// 0x20 is a SimpleACK, which carries nothing beyond the invoke ID and the service choice.
Octets simple_ack(std::uint8_t invoke_id, std::uint8_t choice) { return {0x20, invoke_id, choice}; }

TEST_F(ListElementsServed, AddSkipsWhatIsPresentAndRemoveTakesOnlyWhatIsPresent) {
    // The list is empty at this point, so this puts 2 in place for the steps that follow.
    EXPECT_EQ(edit(1, add_choice, msi, P::ALARM_VALUES, unsigned_values({2})), simple_ack(1, add_choice));
    // 2 is there already and 3 is asked for twice: each is held once.
    EXPECT_EQ(edit(2, add_choice, msi, P::ALARM_VALUES, unsigned_values({2, 3, 3})), simple_ack(2, add_choice));
    // A new element goes after those already held, so the order is 2, then 3.
    EXPECT_EQ(read_value(3, msi, P::ALARM_VALUES), unsigned_values({2, 3}));
    // Nothing new, and empty elements: the list stays as it was.
    EXPECT_EQ(edit(4, add_choice, msi, P::ALARM_VALUES, unsigned_values({3, 2})), simple_ack(4, add_choice));
    EXPECT_EQ(edit(5, add_choice, msi, P::ALARM_VALUES, {}), simple_ack(5, add_choice));
    EXPECT_EQ(read_value(6, msi, P::ALARM_VALUES), unsigned_values({2, 3}));
    // An absent element refuses the whole removal: (SERVICES,
    // LIST_ELEMENT_NOT_FOUND) naming it, and nothing is removed.
    EXPECT_EQ(edit(7, remove_choice, msi, P::ALARM_VALUES, unsigned_values({2, 9})),
              error_pdu(7, remove_choice, 5, 81, 2));
    EXPECT_EQ(edit(7, remove_choice, msi, P::ALARM_VALUES, unsigned_values({4})),
              error_pdu(7, remove_choice, 5, 81, 1));
    // The 2 of the first refused request was present, yet it is still here: a removal takes either
    // all its elements or none.
    EXPECT_EQ(read_value(8, msi, P::ALARM_VALUES), unsigned_values({2, 3}));
    // Invoke ID 7 was used by both refused removals, but this request is answered on its own
    // contents.
    EXPECT_EQ(edit(7, remove_choice, msi, P::ALARM_VALUES, unsigned_values({2})), simple_ack(7, remove_choice));
    EXPECT_EQ(read_value(8, msi, P::ALARM_VALUES), unsigned_values({3}));
    // A list written with copies loses every copy.
    EXPECT_EQ(edit(9, remove_choice, full_msi, P::ALARM_VALUES, unsigned_values({2})),
              simple_ack(9, remove_choice));
    // One requested 2 has taken out all max_alarm_values copies.
    EXPECT_EQ(read_value(10, full_msi, P::ALARM_VALUES), Octets{});
}

TEST_F(ListElementsServed, RecipientListIsEditedAsEncodedDestinations) {
    // Destination 10 is already held, so 11 alone is new, although it comes first in the request.
    EXPECT_EQ(edit(1, add_choice, nc, P::RECIPIENT_LIST, destinations({destination(11), destination(10)})),
              simple_ack(1, add_choice));
    // The destination already held keeps its place and the new one follows it, whatever their
    // order in the request.
    EXPECT_EQ(read_value(2, nc, P::RECIPIENT_LIST), destinations({destination(10), destination(11)}));
    // The same destination added again and again leaves the list as it is.
    for (std::uint8_t invoke_id = 3; invoke_id < 6; ++invoke_id) {
        EXPECT_EQ(edit(invoke_id, add_choice, nc, P::RECIPIENT_LIST, destinations({destination(11)})),
                  simple_ack(invoke_id, add_choice));
    }
    EXPECT_EQ(read_value(6, nc, P::RECIPIENT_LIST), destinations({destination(10), destination(11)}));
    // A destination the list does not hold refuses the removal.
    EXPECT_EQ(edit(7, remove_choice, nc, P::RECIPIENT_LIST, destinations({destination(10), destination(12)})),
              error_pdu(7, remove_choice, 5, 81, 2));
    // Destination 10 matched, but the absent 12 at position 2 stopped the whole removal.
    EXPECT_EQ(read_value(8, nc, P::RECIPIENT_LIST), destinations({destination(10), destination(11)}));
    EXPECT_EQ(edit(7, remove_choice, nc, P::RECIPIENT_LIST, destinations({destination(10)})),
              simple_ack(7, remove_choice));
    EXPECT_EQ(read_value(8, nc, P::RECIPIENT_LIST), destinations({destination(11)}));
    // An unsigned integer is well-formed but is no destination: class 2, code 9 (PROPERTY,
    // INVALID_DATA_TYPE), naming element 1.
    EXPECT_EQ(edit(9, add_choice, nc, P::RECIPIENT_LIST, unsigned_values({1})), error_pdu(9, add_choice, 2, 9, 1));
    // The destination after two good ones is refused by its position.
    EXPECT_EQ(edit(10, remove_choice, nc, P::RECIPIENT_LIST,
                   concat({destinations({destination(11), destination(12)}), unsigned_values({1})})),
              error_pdu(10, remove_choice, 2, 9, 3));
    // Destination 12 in the request above is absent as well, at position 2, yet the answer names
    // the undecodable element 3. All elements are decoded before any is looked up in the list.
    EXPECT_EQ(read_value(11, nc, P::RECIPIENT_LIST), destinations({destination(11)}));
}

TEST_F(ListElementsServed, AListGrowsNoFurtherThanItsBound) {
    // The positions and counts below hold only from one short of the bound, so the test stops here
    // if the database was set up differently.
    ASSERT_EQ(recipients_of(crowded_nc), max_list_elements - 1);
    // Room for one: the second new destination is refused by its position,
    // and neither is added.
    EXPECT_EQ(edit(1, add_choice, crowded_nc, P::RECIPIENT_LIST, destinations({destination(1), destination(2)})),
              error_pdu(1, add_choice, 3, 19, 2));
    // Destination 1 would have fitted, but it is not kept once destination 2 is refused.
    EXPECT_EQ(recipients_of(crowded_nc), max_list_elements - 1);
    // One already present and one new: the list is full.
    EXPECT_EQ(edit(2, add_choice, crowded_nc, P::RECIPIENT_LIST, destinations({destination(1000), destination(1)})),
              simple_ack(2, add_choice));
    // Destination 1000 was already held and took up no room, so the last place went to destination
    // 1.
    EXPECT_EQ(recipients_of(crowded_nc), max_list_elements);
    // Class 3, code 19 is (RESOURCES, NO_SPACE_TO_ADD_LIST_ELEMENT). With no place left, the first
    // new element is the one named.
    EXPECT_EQ(edit(3, add_choice, crowded_nc, P::RECIPIENT_LIST, destinations({destination(2)})),
              error_pdu(3, add_choice, 3, 19, 1));
    // What is present may still be added, and taken away.
    EXPECT_EQ(edit(4, add_choice, crowded_nc, P::RECIPIENT_LIST, destinations({destination(1)})),
              simple_ack(4, add_choice));
    EXPECT_EQ(edit(5, remove_choice, crowded_nc, P::RECIPIENT_LIST, destinations({destination(1)})),
              simple_ack(5, remove_choice));
    // The removal frees a place again, which shows that a full list can still shrink.
    EXPECT_EQ(recipients_of(crowded_nc), max_list_elements - 1);
}

TEST_F(ListElementsServed, RefusalsLeaveTheListAsItWas) {
    struct Case {
        const char* name;
        std::uint8_t choice;
        ObjectIdentifier object;
        PropertyIdentifier property;
        Octets elements;
        std::uint8_t error_class;
        std::uint8_t error_code;
        // Rows that leave this out expect 0, meaning that no particular element is blamed.
        std::uint8_t element = 0;
    };
    // Only an element that does not decode is named; the object's refusal
    // of the whole list names none. A list the client may not change is
    // refused so before its elements are looked at.
    const Octets group_member = {0xC4, 0x00, 0x00, 0x00, 0x01};
    // The pairs are 1/31 for an unknown object, 2/32 for an unknown property, 2/9 for a wrong data
    // type, 2/40 for write access denied and 3/19 for no room. The octets 42 00 00 claim a real
    // number of two octets where four are needed, so they do not decode. 91 02 is a valid
    // enumeration and does decode, so the object refuses it and the element stays 0. In the
    // third-element row, 2 and 3 are not in the list either, but the decoding error at position 3
    // is answered first.
    const Case cases[] = {
        {"unknown object", add_choice, ObjectIdentifier{ObjectType::MULTI_STATE_INPUT, 9}, P::ALARM_VALUES,
         unsigned_values({2}), 1, 31},
        {"unknown property", remove_choice, msi, P::FAULT_VALUES, unsigned_values({2}), 2, 32},
        {"undecodable element", add_choice, msi, P::ALARM_VALUES, {0x42, 0x00, 0x00}, 2, 9, 1},
        {"undecodable third element", remove_choice, msi, P::ALARM_VALUES,
         concat({unsigned_values({2, 3}), {0x42, 0x00, 0x00}}), 2, 9, 3},
        {"element of the wrong kind", add_choice, msi, P::ALARM_VALUES, {0x91, 0x02}, 2, 9},
        {"read-only list", add_choice, device, P::DEVICE_ADDRESS_BINDING, {}, 2, 40},
        {"absent member of a read-only list", remove_choice, group, P::LIST_OF_GROUP_MEMBERS, group_member, 2, 40},
        {"member of a read-only list", add_choice, group, P::LIST_OF_GROUP_MEMBERS, group_member, 2, 40},
        {"undecodable member of a read-only list", add_choice, group, P::LIST_OF_GROUP_MEMBERS, {0x42, 0x00, 0x00}, 2,
         40},
        {"the subscriptions, added to", add_choice, device, P::ACTIVE_COV_SUBSCRIPTIONS, unsigned_values({1}), 2, 40},
        {"the subscriptions, taken from", remove_choice, device, P::ACTIVE_COV_SUBSCRIPTIONS, unsigned_values({1}), 2,
         40},
        {"no room for more", add_choice, full_msi, P::ALARM_VALUES, unsigned_values({3}), 3, 19, 1},
    };
    std::uint8_t invoke_id = 1;
    for (const auto& c : cases) {
        // The row's name is printed on a mismatch, since the loop would otherwise not tell which
        // case failed.
        EXPECT_EQ(edit(invoke_id, c.choice, c.object, c.property, c.elements),
                  error_pdu(invoke_id, c.choice, c.error_class, c.error_code, c.element))
            << c.name;
        ++invoke_id;
    }
    // The list was empty before the loop, so anything a refused addition left behind would show up
    // here.
    EXPECT_EQ(read_value(invoke_id, msi, P::ALARM_VALUES), Octets{});
}

// A property that is no list would be replaced by the requested elements
// alone (or, for encoded octets, by a recipient list); it is refused and
// left as it was.
TEST_F(ListElementsServed, PropertyThatIsNoListIsRefusedUnchanged) {
    // Tag 0x74 is a character string of four octets: the character set octet 0, then three
    // letters.
    const Octets one_text{0x74, 0x00, 'm', 'i', 'd'};
    struct Case {
        PropertyIdentifier property;
        Octets elements;
        Octets before;
    };
    // Longer strings show a different header: "high" and "kept" take five octets with the
    // character set, and a length above 4 moves to an octet of its own, giving 75 05.
    const Case cases[] = {
        {P::STAGE_NAMES, one_text, {0x74, 0x00, 'l', 'o', 'w', 0x75, 0x05, 0x00, 'h', 'i', 'g', 'h'}},
        {P::DESCRIPTION, one_text, {0x75, 0x05, 0x00, 'k', 'e', 'p', 't'}},
        {P::EVENT_PARAMETERS, destinations({destination(10)}), {}},
    };
    std::uint8_t invoke_id = 1;
    for (const auto& c : cases) {
        for (std::uint8_t choice : {add_choice, remove_choice}) {
            // Class 5, code 22 is (SERVICES, PROPERTY_IS_NOT_A_LIST). No element is named, because
            // the property itself is refused.
            EXPECT_EQ(edit(invoke_id, choice, gadget, c.property, c.elements), error_pdu(invoke_id, choice, 5, 22))
                << c.property.value;
            ++invoke_id;
        }
        // The read comes after both services, so a change by either one would be seen. It takes an
        // invoke ID too, making three for each row.
        EXPECT_EQ(read_value(invoke_id++, gadget, c.property), c.before) << c.property.value;
    }
}

// Whether a property is a list is answered before whether the client may
// change it: a scalar is no list whatever its access or its object's state,
// and only a list the client may not change is refused for want of access.
TEST_F(ListElementsServed, NotAListWhateverItsAccessAndDeniedOnlyForAList) {
    struct Case {
        const char* name;
        ObjectIdentifier object;
        PropertyIdentifier property;
        // Left empty, nothing is written and the object keeps its state; false still causes a
        // write.
        std::optional<bool> out_of_service;  // written first, when given
        Octets elements;
        std::uint8_t error_class;  // 0: acknowledged
        std::uint8_t error_code = 0;
    };
    // This is 20.0, different from the stored 21.5, so a value that slipped through would be
    // noticed by the last read.
    const Octets real{0x44, 0x41, 0xA0, 0x00, 0x00};
    // The rows share one server and run in order, and an OUT_OF_SERVICE flag stays as written
    // until another row changes it. The last present value row for the analog input puts it back
    // in service before the final read. The read-only list is refused even with no elements to add
    // or remove.
    const Case cases[] = {
        {"present value in service", ai, P::PRESENT_VALUE, false, real, 5, 22},
        {"present value out of service", ai, P::PRESENT_VALUE, true, real, 5, 22},
        {"present value in service again", ai, P::PRESENT_VALUE, false, real, 5, 22},
        {"multi-state present value in service", msi, P::PRESENT_VALUE, false, unsigned_values({2}), 5, 22},
        {"multi-state present value out of service", msi, P::PRESENT_VALUE, true, unsigned_values({2}), 5, 22},
        {"read-only scalar", file, P::FILE_SIZE, {}, unsigned_values({4}), 5, 22},
        {"read-only scalar of the device", device, P::VENDOR_IDENTIFIER, {}, unsigned_values({4}), 5, 22},
        {"read-only array", device, P::OBJECT_LIST, {}, {0xC4, 0x00, 0x00, 0x00, 0x01}, 5, 22},
        {"read-only list", device, P::DEVICE_ADDRESS_BINDING, {}, {}, 2, 40},
        {"writable list in service", msi, P::ALARM_VALUES, false, unsigned_values({2}), 0},
        {"writable list out of service", msi, P::ALARM_VALUES, true, unsigned_values({2}), 0},
    };
    std::uint8_t invoke_id = 1;
    for (const auto& c : cases) {
        if (c.out_of_service) {
            // A BACnet application boolean holds its value in the tag octet itself: 0x11 is true,
            // 0x10 is false.
            const Octets flag{static_cast<std::uint8_t>(*c.out_of_service ? 0x11 : 0x10)};
            // The edits below mean nothing if the object is not in the state the row asks for, so
            // a failed write ends the test.
            ASSERT_EQ(write_value(invoke_id, c.object, P::OUT_OF_SERVICE, flag), simple_ack(invoke_id, 15)) << c.name;
            ++invoke_id;
        }
        // Addition must come first: in the writable rows the removal of 2 is acknowledged because
        // the addition has just put it there. Each such row also leaves the list empty for the
        // next.
        for (std::uint8_t choice : {add_choice, remove_choice}) {
            const Octets answer = c.error_class == 0 ? simple_ack(invoke_id, choice)
                                                     : error_pdu(invoke_id, choice, c.error_class, c.error_code);
            EXPECT_EQ(edit(invoke_id, choice, c.object, c.property, c.elements), answer)
                << c.name << (choice == add_choice ? " (add)" : " (remove)");
            ++invoke_id;
        }
    }
    // 41 AC 00 00 is 21.5, the value given at creation; none of the refused edits stored 20.0.
    EXPECT_EQ(read_value(invoke_id, ai, P::PRESENT_VALUE), (Octets{0x44, 0x41, 0xAC, 0x00, 0x00}));
}

// A destination whose tags do not parse leaves a request that does not
// decode: rejected (INVALID_DATA_ENCODING). Whole destinations of the wrong form are
// elements of the wrong type.
TEST_F(ListElementsServed, MalformedDestinationIsRejectedOrOfTheWrongType) {
    // Destination 12 is not in the list beforehand, so the final read shows whether a valid
    // element was kept from a refused request.
    const Octets good = destinations({destination(12)});
    struct Case {
        const char* name;
        Octets elements;
        Octets answer;
    };
    // The recipient's device identifier claims five octets of four.
    Octets long_tag = good;
    // The search stops at the first 0x0C, which is context tag 0 with four octets, the recipient's
    // device. The weekdays and times encoded before it hold no such octet.
    const auto device_tag = std::ranges::find(long_tag, std::uint8_t{0x0C});
    // The iterator is dereferenced next, so the test must stop here if the tag was not found.
    ASSERT_NE(device_tag, long_tag.end());
    *device_tag = 0x0D;
    // A context tag that opens and never closes inside the list.
    const Octets unclosed = concat({good, {0x0E, 0x21, 0x01}});
    // A Reject PDU is 0x60, the invoke ID and the reason. The answers contain the invoke IDs 1 to
    // 4 as written, matching the counter in the loop, so a row that is moved or inserted needs its
    // number adjusted. In the last row, 82 07 80 is a well-formed bit string, so the request
    // parses, but the destination ends before its recipient and element 1 is refused.
    const Case cases[] = {
        {"tag longer than its contents", long_tag, {0x60, 1, 10}},
        {"opening tag never closed", unclosed, {0x60, 2, 10}},
        {"an unsigned for a destination", concat({good, unsigned_values({1})}), error_pdu(3, add_choice, 2, 9, 2)},
        {"a destination without its recipient", {0x82, 0x07, 0x80}, error_pdu(4, add_choice, 2, 9, 1)},
    };
    std::uint8_t invoke_id = 1;
    for (const auto& c : cases) {
        EXPECT_EQ(edit(invoke_id, add_choice, nc, P::RECIPIENT_LIST, c.elements), c.answer) << c.name;
        ++invoke_id;
    }
    // Destination 12 led the elements in three of the rows and was not added by any of them.
    EXPECT_EQ(read_value(invoke_id, nc, P::RECIPIENT_LIST), destinations({destination(10)}));
}

}  // namespace
}  // namespace bacnet::list_elements_test
