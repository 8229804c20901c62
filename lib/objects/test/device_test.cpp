/*
 * Checks what DeviceObject reports for a configuration, which properties come and go with the
 * clock and with segmentation, what may be written, and how the object behaves inside an
 * ObjectDatabase. Devices from make_device share one identity and one object list, so expected
 * values are the defaults unless a test sets something else. Clock, services and segmentation can
 * change after creation, so several tests read the same device again after a change. A conditional
 * property has to agree in two places, the direct read and the property list.
 */
#include "bacnet/objects/device.hpp"

#include "bacnet/objects/database.hpp"
#include "object_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace bacnet::device_test {
namespace {

using P = PropertyIdentifier;
using test::enumerated;
using test::fails_with;
using test::property;
using test::text;
using test::unsigned_value;

// The other two identifiers have no objects behind them here: they fill the object list, and ai1
// also serves as the asker in a name check.
const ObjectIdentifier device_id{ObjectType::DEVICE, 1234};
const ObjectIdentifier ai1{ObjectType::ANALOG_INPUT, 1};
const ObjectIdentifier bv2{ObjectType::BINARY_VALUE, 2};

class FixedClock final : public ClockReader {
public:
    std::optional<ClockFrame> read_clock() const override { return frame; }
    // 29 February 2024, a Thursday, at 13:45:30.12, with a UTC offset of -60 minutes and daylight
    // saving on. The numbers all differ, so swapped fields would show. The frame is optional so
    // that a test can empty it and leave a bound clock that gives no time.
    std::optional<ClockFrame> frame = ClockFrame{124, 2, 29, 4, 13, 45, 30, 12, -60, true};
};

// Overwrites the instance and the name, so callers can vary just the other settings. The object
// list is set by hand, Device first, because no database supplies it here.
DeviceObject make_device(DeviceConfig config = {}) {
    config.instance = 1234;
    config.object_name = "plant";
    auto device = DeviceObject::create(std::move(config));
    EXPECT_TRUE(device);
    device->set_object_list({device_id, ai1, bv2});
    return std::move(*device);
}

// BACnet numbers bits from the most significant end of the first octet: bit 12 is in octet 1 under
// the mask 0x80 >> 4, which is 0x08. A bit past the end counts as clear, so a short string is not
// read out of bounds. The value must hold a bit string, as the pointer is dereferenced unchecked.
bool has_bit(const PropertyValue& value, unsigned bit) {
    const auto& bits = *value.as<PropertyValue::BitString>();
    return bit / 8 < bits.data.size() && (bits.data[bit / 8] & (0x80u >> (bit % 8))) != 0;
}

TEST(DeviceObject, ReadsEveryStoredProperty) {
    const DeviceObject device = make_device();
    // No index means a read of the whole property. The expected result is either a value or an
    // error, so both kinds fit in one table.
    struct Case {
        PropertyIdentifier property;
        std::optional<std::uint32_t> index;
        Result<PropertyValue> want;
    };
    // Expected for properties the device does not have in this state: the segment limit because
    // segmentation reads 3, which is none, and the four clock properties because no clock is
    // bound.
    const auto unknown = fail(test::property(ErrorCode::UNKNOWN_PROPERTY));
    const auto bad_index = fail(test::property(ErrorCode::INVALID_ARRAY_INDEX));
    // For an array, index 0 gives the count, so the object list answers 3 there, elements at 1 to
    // 3 and an error at 4. The property list counts 21 because it leaves out the identifier, name,
    // type and itself, which makes 22 the first bad index. It ascends by property number, so its
    // first entry is 11, the APDU timeout.
    const std::vector<Case> cases = {
        {P::OBJECT_IDENTIFIER, std::nullopt, device_id},
        {P::OBJECT_NAME, std::nullopt, text("plant")},
        {P::OBJECT_TYPE, std::nullopt, enumerated(8)},
        {P::SYSTEM_STATUS, std::nullopt, enumerated(0)},
        {P::VENDOR_NAME, std::nullopt, text("Varno BACnet")},
        {P::VENDOR_IDENTIFIER, std::nullopt, unsigned_value(0)},
        {P::MODEL_NAME, std::nullopt, text("varno-bacnet")},
        {P::FIRMWARE_REVISION, std::nullopt, text("0.1.0")},
        {P::APPLICATION_SOFTWARE_VERSION, std::nullopt, text("0.1.0")},
        {P::PROTOCOL_VERSION, std::nullopt, unsigned_value(1)},
        {P::PROTOCOL_REVISION, std::nullopt, unsigned_value(22)},
        {P::MAX_APDU_LENGTH_ACCEPTED, std::nullopt, unsigned_value(1476)},
        {P::SEGMENTATION_SUPPORTED, std::nullopt, enumerated(3)},
        {P::APDU_TIMEOUT, std::nullopt, unsigned_value(6000)},
        {P::NUMBER_OF_APDU_RETRIES, std::nullopt, unsigned_value(3)},
        {P::DATABASE_REVISION, std::nullopt, unsigned_value(0)},
        {P::DESCRIPTION, std::nullopt, text("")},
        {P::DEVICE_ADDRESS_BINDING, std::nullopt, PropertyValue::List{}},
        {P::LAST_RESTART_REASON, std::nullopt, enumerated(0)},
        {P::DEVICE_UUID, std::nullopt, PropertyValue::OctetString{std::vector<std::uint8_t>(16, 0)}},
        {P::ACTIVE_COV_SUBSCRIPTIONS, std::nullopt, PropertyValue::ApplicationData{}},
        {P::APDU_TIMEOUT, 1, unsigned_value(6000)},  // the index is not used
        {P::OBJECT_LIST, std::nullopt, PropertyValue::List{{device_id, ai1, bv2}}},
        {P::OBJECT_LIST, 0, unsigned_value(3)},
        {P::OBJECT_LIST, 1, device_id},
        {P::OBJECT_LIST, 3, bv2},
        {P::OBJECT_LIST, 4, bad_index},
        {P::PROPERTY_LIST, 0, unsigned_value(21)},
        {P::PROPERTY_LIST, 1, enumerated(11)},
        {P::PROPERTY_LIST, 22, bad_index},
        {P::MAX_SEGMENTS_ACCEPTED, std::nullopt, unknown},
        {P::LOCAL_TIME, std::nullopt, unknown},
        {P::LOCAL_DATE, std::nullopt, unknown},
        {P::UTC_OFFSET, std::nullopt, unknown},
        {P::DAYLIGHT_SAVINGS_STATUS, std::nullopt, unknown},
        {P::PRESENT_VALUE, std::nullopt, unknown},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(device.read_property(c.property, c.index), c.want)
            << to_debug(c.property) << (c.index ? " [" + std::to_string(*c.index) + "]" : "");
    }
}

TEST(DeviceObject, SupportedObjectTypesAndServices) {
    DeviceObject device = make_device();
    const auto types = *device.read_property(P::PROTOCOL_OBJECT_TYPES_SUPPORTED, std::nullopt);
    const auto& type_bits = *types.as<PropertyValue::BitString>();
    // Types 0 to 64 are 65 bits, which need nine octets. Those hold 72 bits, so 7 are unused.
    EXPECT_EQ(type_bits.data.size(), 9u);
    EXPECT_EQ(type_bits.unused_bits, 7);
    for (unsigned type = 0; type <= 64; ++type) {
        // Checks each number in the range, so a type gained by mistake shows as well as one lost.
        EXPECT_EQ(has_bit(types, type), type != 38 && type != 51 && type != 53) << "type " << type;
    }

    // No service until the server offers its own; one that needs a clock
    // waits for one.
    const auto shown = [&device] {
        const auto services = *device.read_property(P::PROTOCOL_SERVICES_SUPPORTED, std::nullopt);
        const auto& bits = *services.as<PropertyValue::BitString>();
        EXPECT_EQ(bits.data.size(), 7u);
        EXPECT_EQ(bits.unused_bits, 7);
        std::vector<unsigned> set;
        for (unsigned bit = 0; bit < 49; ++bit) {
            if (has_bit(services, bit)) set.push_back(bit);
        }
        return set;
    };
    EXPECT_EQ(shown(), std::vector<unsigned>{});
    // The true marks a service that needs a clock. None is bound, so time synchronization stays
    // out and bits 12 and 46 remain.
    device.offer_services_internal({{ServiceSupported::READ_PROPERTY},
                                    {ServiceSupported::TIME_SYNCHRONIZATION, true},
                                    {ServiceSupported::UNCONFIRMED_AUDIT_NOTIFICATION}});
    EXPECT_EQ(shown(), (std::vector<unsigned>{12, 46}));
}

TEST(DeviceObject, ClockPropertiesFollowTheBoundClock) {
    DeviceObject device = make_device();
    device.offer_services_internal(
        {{ServiceSupported::TIME_SYNCHRONIZATION, true}, {ServiceSupported::UTC_TIME_SYNCHRONIZATION, true}});
    // Kept for the end of the test, where the device must return to exactly this list.
    const auto without = device.property_list();
    EXPECT_EQ(std::ranges::count(without, P::LOCAL_TIME), 0);
    // The list ascends by property number, so the clock properties must be slotted into place when
    // they appear, not appended. The same check is repeated once a clock is bound.
    EXPECT_TRUE(std::ranges::is_sorted(without, {}, [](PropertyIdentifier p) { return p.value; }));

    // The test keeps its own reference so that it can change the frame after binding.
    auto clock = std::make_shared<FixedClock>();
    device.bind_clock(clock);
    EXPECT_EQ(device.read_property(P::LOCAL_DATE, std::nullopt), PropertyValue(Date{124, 2, 29, 4}));
    EXPECT_EQ(device.read_property(P::LOCAL_TIME, std::nullopt), PropertyValue(Time{13, 45, 30, 12}));
    EXPECT_EQ(device.read_property(P::UTC_OFFSET, std::nullopt), PropertyValue(PropertyValue::Signed{-60}));
    EXPECT_EQ(device.read_property(P::DAYLIGHT_SAVINGS_STATUS, std::nullopt),
              PropertyValue(PropertyValue::Boolean{true}));
    const auto with = device.property_list();
    EXPECT_EQ(with.size(), without.size() + 4);
    EXPECT_TRUE(std::ranges::is_sorted(with, {}, [](PropertyIdentifier p) { return p.value; }));
    // The 21 properties of a device without a clock plus the four that the clock brings.
    EXPECT_EQ(device.read_property(P::PROPERTY_LIST, 0), unsigned_value(25));
    const auto services = *device.read_property(P::PROTOCOL_SERVICES_SUPPORTED, std::nullopt);
    // Both services were offered before the clock was bound and appear now without being offered
    // again.
    EXPECT_TRUE(has_bit(services, 32));
    EXPECT_TRUE(has_bit(services, 36));

    // A clock that cannot say counts as none.
    clock->frame.reset();
    // Emptying the frame takes effect without another bind, so the device must consult the clock
    // at each read. The property list and the service bits have to follow as well.
    EXPECT_TRUE(test::fails_with(device.read_property(P::LOCAL_TIME, std::nullopt),
                                 test::property(ErrorCode::UNKNOWN_PROPERTY)));
    EXPECT_EQ(device.property_list(), without);
    EXPECT_FALSE(has_bit(*device.read_property(P::PROTOCOL_SERVICES_SUPPORTED, std::nullopt), 32));
}

TEST(DeviceObject, OnlyDescriptionIsWritable) {
    struct Case {
        const char* name;
        PropertyIdentifier property;
        PropertyValue value;
        std::optional<std::uint8_t> priority;
        std::optional<ErrorCode> refusal;
    };
    // Unknown and absent properties are refused with write access denied, not unknown property, so
    // a writer gets the same answer whether or not the property exists. The priority is checked
    // even for the description, which keeps no priorities: 0 lies outside the BACnet range of 1 to
    // 16 and is refused, while 8 is accepted.
    const std::vector<Case> cases = {
        {"object name", P::OBJECT_NAME, text("other"), std::nullopt, ErrorCode::WRITE_ACCESS_DENIED},
        {"vendor name", P::VENDOR_NAME, text("x"), std::nullopt, ErrorCode::WRITE_ACCESS_DENIED},
        {"object list", P::OBJECT_LIST, PropertyValue::List{}, std::nullopt, ErrorCode::WRITE_ACCESS_DENIED},
        {"unknown property", P::PRESENT_VALUE, unsigned_value(1), std::nullopt, ErrorCode::WRITE_ACCESS_DENIED},
        {"absent property", P::MAX_SEGMENTS_ACCEPTED, unsigned_value(1), std::nullopt,
         ErrorCode::WRITE_ACCESS_DENIED},
        {"description as unsigned", P::DESCRIPTION, unsigned_value(5), std::nullopt, ErrorCode::INVALID_DATA_TYPE},
        {"description at priority 0", P::DESCRIPTION, text("x"), 0, ErrorCode::VALUE_OUT_OF_RANGE},
        {"description", P::DESCRIPTION, text("boiler room"), std::nullopt, std::nullopt},
        {"empty description", P::DESCRIPTION, text(""), 8, std::nullopt},
    };
    for (const auto& c : cases) {
        // A fresh device for each case, so that after a refusal the description can be compared
        // with its initial empty text.
        DeviceObject device = make_device();
        const auto result = device.write_property(c.property, std::nullopt, c.value, c.priority);
        if (c.refusal) {
            EXPECT_TRUE(test::fails_with(result, test::property(*c.refusal))) << c.name;
            EXPECT_EQ(device.read_property(P::DESCRIPTION, std::nullopt), text("")) << c.name;
            EXPECT_EQ(device.object_name(), "plant") << c.name;
        } else {
            EXPECT_TRUE(result) << c.name;
            EXPECT_EQ(device.read_property(c.property, std::nullopt), c.value) << c.name;
        }
    }
}

TEST(DeviceObject, ConfigurationShapesIdentityAndSegments) {
    // Instance numbers have 22 bits, so the largest is 4194303, which is 2^22 - 1. The first value
    // above it is refused, and the message names both numbers.
    EXPECT_TRUE(test::fails_with(DeviceObject::create(DeviceConfig{.instance = 4194304}),
                                 Error::out_of_range("instance number 4194304 exceeds max 4194303")));
    const auto top = DeviceObject::create(DeviceConfig{.instance = 4194303});
    ASSERT_TRUE(top);
    // With no list set from outside, the device lists just itself, and with no name configured it
    // takes a default one.
    EXPECT_EQ(top->object_list(), std::vector{ObjectIdentifier(ObjectType::DEVICE, 4194303)});
    EXPECT_EQ(top->object_name(), "BACnet Device");
    // The Device does not offer this interface, and asking for it yields null.
    EXPECT_EQ(top->as<CovReporter>(), nullptr);

    struct Case {
        // An empty max_segments means that the segment properties must be absent. A device that
        // can only transmit segments still has them and accepts 1, since the limit concerns what
        // it can receive.
        Segmentation segmentation;
        std::optional<std::uint64_t> max_segments;
    };
    for (const auto& c : {Case{Segmentation::BOTH, 65}, Case{Segmentation::TRANSMIT, 1},
                          Case{Segmentation::RECEIVE, 65}, Case{Segmentation::NONE, std::nullopt}}) {
        // As configured, and as the server announces it later on a device
        // configured otherwise.
        const DeviceObject configured = make_device({.segmentation_supported = c.segmentation});
        // Starts from the opposite state: no segmentation where the properties are expected, and
        // both directions where they are not. The announcement then has to add or remove them and
        // cannot pass by finding them already right.
        DeviceObject announced = make_device({.segmentation_supported = c.max_segments ? Segmentation::NONE
                                                                                       : Segmentation::BOTH});
        announced.set_advertised_identity_internal(1476, c.segmentation, 0, 3000);
        // Both devices go through the same checks, since it must not matter how the segmentation
        // was set.
        const DeviceObject* const devices[] = {&configured, &announced};
        for (const DeviceObject* device : devices) {
            const auto max_segments = device->read_property(P::MAX_SEGMENTS_ACCEPTED, std::nullopt);
            const auto segment_timeout = device->read_property(P::APDU_SEGMENT_TIMEOUT, std::nullopt);
            const auto& listed = device->property_list();
            // Counting to exactly one also catches a property listed twice after the change.
            const bool lists_both = std::ranges::count(listed, P::MAX_SEGMENTS_ACCEPTED) == 1 &&
                                    std::ranges::count(listed, P::APDU_SEGMENT_TIMEOUT) == 1;
            if (c.max_segments) {
                EXPECT_EQ(max_segments, unsigned_value(*c.max_segments)) << to_debug(c.segmentation);
                EXPECT_EQ(segment_timeout, unsigned_value(5000)) << to_debug(c.segmentation);
                EXPECT_TRUE(lists_both) << to_debug(c.segmentation);
            } else {
                EXPECT_TRUE(fails_with(max_segments, property(ErrorCode::UNKNOWN_PROPERTY)));
                EXPECT_TRUE(fails_with(segment_timeout, property(ErrorCode::UNKNOWN_PROPERTY)));
                EXPECT_EQ(std::ranges::count(listed, P::MAX_SEGMENTS_ACCEPTED), 0);
            }
            EXPECT_EQ(device->read_property(P::SEGMENTATION_SUPPORTED, std::nullopt),
                      enumerated(c.segmentation.value));
        }
    }
}

TEST(DeviceObject, LivesInTheDatabaseUnderItsName) {
    ObjectDatabase db;
    ASSERT_TRUE(db.add(std::make_unique<DeviceObject>(make_device())));
    auto clock = std::make_shared<FixedClock>();
    // Set on the database after the add, so the time read below shows that the clock reached the
    // device through the database, not through a direct bind_clock.
    db.set_clock_reader(clock);
    const BACnetObject* device = db.get(device_id);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->read_property(P::LOCAL_TIME, std::nullopt), PropertyValue(Time{13, 45, 30, 12}));
    // ai1 is not in this database. A name can be checked for an object still to be added, and here
    // it clashes with the Device's own.
    EXPECT_TRUE(test::fails_with(db.check_name_available(ai1, "plant"), object_error(ErrorCode::DUPLICATE_NAME)));
    EXPECT_EQ(db.find_by_type(ObjectType::DEVICE), std::vector{device_id});
}

}  // namespace
}  // namespace bacnet::device_test
