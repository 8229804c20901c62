/*
 * Checks how a Network Port object behaves through property reads, property writes and write
 * rollback. The tests build their ports with one helper, so the expected values below rest on the
 * number and name that helper passes in. Most of the writing tests revolve around the
 * changes-pending flag: which writes raise it, that a refused write leaves it alone, and how a
 * rollback token puts it back. One list of property identifiers gives the expected order of the
 * property list and the basis for the expected Property_List array.
 */
#include "bacnet/objects/network_port.hpp"

#include "object_test_support.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bacnet::network_port_test {
namespace {

using namespace test;
using P = PropertyIdentifier;
using V = PropertyValue;
using Octets = std::vector<std::uint8_t>;

// Instance 5 and the name "IP port" are repeated as expected values in FreshReads, so change them
// together. The port is moved out of the creation result, and the caller owns it.
NetworkPortObject make_port(std::uint32_t network_type = 0) {
    auto port = NetworkPortObject::create(5, "IP port", network_type);
    EXPECT_TRUE(port);
    return std::move(*port);
}

V octets(Octets value) { return V::OctetString{std::move(value)}; }
V boolean(bool value) { return V::Boolean{value}; }

// Reads the flag through the public property interface. The result is dereferenced directly, so
// the read must succeed and hold a Boolean.
bool changes_pending(const NetworkPortObject& port) {
    return port.read_property(P::CHANGES_PENDING, {})->as<V::Boolean>()->value;
}

// Keeps whole results, errors included, in property list order. Two snapshots are therefore equal
// only if each listed property reads the same, whether as a value or as an error.
std::vector<Result<PropertyValue>> snapshot(const BACnetObject& object) {
    std::vector<Result<PropertyValue>> reads;
    for (const auto property : object.property_list()) reads.push_back(object.read_property(property, {}));
    return reads;
}

// Order matters here: the vector is compared element by element, and PropertyListAndCapabilities
// relies on DESCRIPTION being at index 2 and OBJECT_TYPE at index 3. A new property must be added
// at the position where the object reports it.
const std::vector<PropertyIdentifier> listed = {
    P::OBJECT_IDENTIFIER,  P::OBJECT_NAME,     P::DESCRIPTION,        P::OBJECT_TYPE,   P::STATUS_FLAGS,
    P::OUT_OF_SERVICE,     P::RELIABILITY,     P::NETWORK_TYPE,       P::NETWORK_NUMBER, P::MAC_ADDRESS,
    P::APDU_LENGTH,        P::LINK_SPEED,      P::CHANGES_PENDING,    P::COMMAND_NP,    P::IP_ADDRESS,
    P::IP_DEFAULT_GATEWAY, P::IP_SUBNET_MASK,  P::BACNET_IP_UDP_PORT, P::PROTOCOL_LEVEL, P::NETWORK_NUMBER_QUALITY};

// The network type is set to 5 instead of the default 0 to show that the creation argument reaches
// NETWORK_TYPE.
TEST(NetworkPortObject, FreshReads) {
    const auto port = make_port(5);
    // The UDP port shows up twice and must agree: as the number 47808, and as the last two MAC
    // octets, high byte first, since 0xBA * 256 + 0xC0 = 186 * 256 + 192 = 47808.
    const std::pair<PropertyIdentifier, V> cases[] = {
        {P::OBJECT_IDENTIFIER, *ObjectIdentifier::create(ObjectType::NETWORK_PORT, 5)},
        {P::OBJECT_NAME, text("IP port")},
        {P::DESCRIPTION, text("")},
        {P::OBJECT_TYPE, enumerated(56)},
        {P::STATUS_FLAGS, V::BitString{4, {0x00}}},
        {P::OUT_OF_SERVICE, boolean(false)},
        {P::RELIABILITY, enumerated(Reliability::NO_FAULT_DETECTED.value)},
        {P::NETWORK_TYPE, enumerated(5)},
        {P::NETWORK_NUMBER, unsigned_value(0)},
        // The BACnet/IPv4 address: IP address 0.0.0.0, UDP port 47808.
        {P::MAC_ADDRESS, octets({0, 0, 0, 0, 0xBA, 0xC0})},
        {P::APDU_LENGTH, unsigned_value(1476)},
        {P::LINK_SPEED, V::Real{0.0f}},
        {P::CHANGES_PENDING, boolean(false)},
        {P::COMMAND_NP, enumerated(0)},
        {P::IP_ADDRESS, octets({0, 0, 0, 0})},
        {P::IP_DEFAULT_GATEWAY, octets({0, 0, 0, 0})},
        {P::IP_SUBNET_MASK, octets({255, 255, 255, 0})},
        {P::BACNET_IP_UDP_PORT, unsigned_value(47808)},
        {P::PROTOCOL_LEVEL, enumerated(2)},  // bacnet-application
        {P::NETWORK_NUMBER_QUALITY, enumerated(0)},  // unknown
    };
    // The numeric property identifier is printed on failure, because the loop would otherwise not
    // show which row broke.
    for (const auto& [property, value] : cases) {
        EXPECT_EQ(port.read_property(property, {}), Result<PropertyValue>(value)) << property.value;
    }
    // An index is ignored; a property the type lacks is unknown.
    EXPECT_EQ(port.read_property(P::IP_SUBNET_MASK, 1), Result<PropertyValue>(octets({255, 255, 255, 0})));
    // Outside the loop, property names the support helper that builds the expected error, no
    // longer the loop's binding.
    EXPECT_TRUE(fails_with(port.read_property(P::PRESENT_VALUE, {}), property(ErrorCode::UNKNOWN_PROPERTY)));
    EXPECT_TRUE(fails_with(port.read_property(P::IP_DNS_SERVER, {}), property(ErrorCode::UNKNOWN_PROPERTY)));
    // BACnet instance numbers have 22 bits, so 4194304, which is 2^22, is the first that does not
    // fit.
    EXPECT_FALSE(NetworkPortObject::create(4194304, "P", 0));
}

TEST(NetworkPortObject, PropertyListAndCapabilities) {
    const auto port = make_port();
    EXPECT_EQ(port.property_list(), listed);
    // Property_List leaves out the three identity properties.
    std::vector<V> items = {enumerated(P::DESCRIPTION.value)};
    // Starts at 4 because DESCRIPTION is already in items and index 3 is OBJECT_TYPE, an identity
    // property. That gives 1 + 16 = 17 entries from the 20 listed.
    for (std::size_t i = 4; i < listed.size(); ++i) items.push_back(enumerated(listed[i].value));
    EXPECT_EQ(port.read_property(P::PROPERTY_LIST, {}), Result<PropertyValue>(V::List{items}));
    // Index 0 returns the element count and elements count from 1, so 17 is the last entry and 18
    // is past the end.
    EXPECT_EQ(port.read_property(P::PROPERTY_LIST, 0), Result<PropertyValue>(unsigned_value(17)));
    EXPECT_EQ(port.read_property(P::PROPERTY_LIST, 17),
              Result<PropertyValue>(enumerated(P::NETWORK_NUMBER_QUALITY.value)));
    EXPECT_TRUE(fails_with(port.read_property(P::PROPERTY_LIST, 18), property(ErrorCode::INVALID_ARRAY_INDEX)));

    EXPECT_EQ(port.as<CovReporter>(), nullptr);
}

TEST(NetworkPortObject, Writes) {
    // An empty refusal means the write must succeed. The flag expectation is checked just for
    // accepted rows; a refused row spells it out merely to reach the priority field.
    struct Case {
        PropertyIdentifier property;
        V value;
        std::optional<ErrorCode> refusal;
        bool sets_changes_pending = false;
        BACnetObject::Priority priority = std::nullopt;
    };
    constexpr auto denied = ErrorCode::WRITE_ACCESS_DENIED;
    constexpr auto wrong_kind = ErrorCode::INVALID_DATA_TYPE;
    constexpr auto range = ErrorCode::VALUE_OUT_OF_RANGE;
    // Held in 64 bits so that u16_max + 1 is 65536 instead of wrapping to 0.
    const std::uint64_t u16_max = std::numeric_limits<std::uint16_t>::max();
    const Case cases[] = {
        {P::DESCRIPTION, text("uplink"), {}},
        {P::DESCRIPTION, octets({1}), wrong_kind},
        {P::OUT_OF_SERVICE, boolean(true), {}},
        {P::IP_ADDRESS, octets({192, 168, 1, 10}), {}, true},
        // The same value still counts as a change; any length is taken.
        {P::IP_ADDRESS, octets({0, 0, 0, 0}), {}, true},
        {P::IP_ADDRESS, octets({10, 0, 0}), {}, true},
        {P::IP_ADDRESS, octets({10, 0, 0, 1, 2}), {}, true},
        {P::IP_ADDRESS, text("10.0.0.1"), wrong_kind},
        {P::IP_DEFAULT_GATEWAY, octets({10, 0, 0, 254}), {}, true},
        {P::IP_SUBNET_MASK, octets({255, 255, 0, 0}), {}, true},
        {P::IP_SUBNET_MASK, octets({255, 255, 0, 0}), range, false, 0},
        {P::BACNET_IP_UDP_PORT, unsigned_value(65535), {}, true},
        {P::BACNET_IP_UDP_PORT, unsigned_value(0), {}, true},
        {P::BACNET_IP_UDP_PORT, unsigned_value(65536), range},
        {P::BACNET_IP_UDP_PORT, enumerated(47809), wrong_kind},
        {P::MAC_ADDRESS, octets({1, 2, 3, 4, 5, 6}), {}},
        {P::MAC_ADDRESS, octets({}), {}},
        {P::NETWORK_NUMBER, unsigned_value(u16_max), {}},
        {P::NETWORK_NUMBER, unsigned_value(u16_max + 1), range},
        {P::COMMAND_NP, enumerated(4000), {}},
        {P::COMMAND_NP, unsigned_value(1), wrong_kind},
        {P::OBJECT_NAME, text("renamed"), denied},
        {P::NETWORK_TYPE, enumerated(1), denied},
        {P::APDU_LENGTH, unsigned_value(480), denied},
        {P::PROTOCOL_LEVEL, enumerated(1), denied},
        {P::NETWORK_NUMBER_QUALITY, enumerated(3), denied},
        {P::LINK_SPEED, V::Real{10.0f}, denied},
        {P::CHANGES_PENDING, boolean(false), denied},
        {P::RELIABILITY, enumerated(0), denied},
        {P::STATUS_FLAGS, V::BitString{4, {0x00}}, denied},
        {P::PRESENT_VALUE, unsigned_value(1), denied},
    };
    // A new port for each row keeps a flag raised by one write from leaking into the next.
    for (const auto& c : cases) {
        auto port = make_port();
        const auto before = snapshot(port);
        const auto written = port.write_property(c.property, {}, c.value, c.priority);
        const auto label = std::to_string(c.property.value) + " " + to_debug(c.value);
        if (c.refusal) {
            EXPECT_TRUE(fails_with(written, property(*c.refusal))) << label;
            // Compares all listed properties, not just the target, so a refused write with a side
            // effect elsewhere also fails.
            EXPECT_EQ(snapshot(port), before) << label;
            continue;
        }
        EXPECT_TRUE(written) << label;
        EXPECT_EQ(port.read_property(c.property, {}), Result<PropertyValue>(c.value)) << label;
        // Checked in both directions: a write to MAC_ADDRESS that raised the flag fails here just
        // like an IP_ADDRESS write that did not.
        EXPECT_EQ(changes_pending(port), c.sets_changes_pending) << label;
    }

    // Network_Number_Quality follows the number: configured once one is set.
    auto numbered = make_port();
    ASSERT_TRUE(numbered.write_property(P::NETWORK_NUMBER, {}, unsigned_value(12), {}));
    EXPECT_EQ(numbered.read_property(P::NETWORK_NUMBER_QUALITY, {}), Result<PropertyValue>(enumerated(3)));
    // Going back to 0 shows that the quality tracks the current number and does not stay at 3
    // after the first write.
    ASSERT_TRUE(numbered.write_property(P::NETWORK_NUMBER, {}, unsigned_value(0), {}));
    EXPECT_EQ(numbered.read_property(P::NETWORK_NUMBER_QUALITY, {}), Result<PropertyValue>(enumerated(0)));

    // Out_Of_Service shows in Status_Flags.
    auto port = make_port();
    ASSERT_TRUE(port.write_property(P::OUT_OF_SERVICE, {}, boolean(true), {}));
    // Out-of-service is the fourth of the four status flags, and bits are packed from the top of
    // the octet: 0x80 shifted right by 3 is 0x10.
    EXPECT_EQ(port.read_property(P::STATUS_FLAGS, {}), Result<PropertyValue>(V::BitString{4, {0x10}}));
}

// The table in Writes starts each refused row with the flag down, so it could not notice a refusal
// that clears it. Here an accepted write raises the flag first, then 70000 exceeds the 65535
// limit.
TEST(NetworkPortObject, RefusedWriteKeepsRaisedChangesPending) {
    auto port = make_port();
    ASSERT_TRUE(port.write_property(P::IP_ADDRESS, {}, octets({10, 0, 0, 1}), {}));
    EXPECT_TRUE(fails_with(port.write_property(P::BACNET_IP_UDP_PORT, {}, unsigned_value(70000), {}),
                           property(ErrorCode::VALUE_OUT_OF_RANGE)));
    EXPECT_TRUE(changes_pending(port));
    EXPECT_EQ(port.read_property(P::BACNET_IP_UDP_PORT, {}), Result<PropertyValue>(unsigned_value(47808)));
}

// A valid rollback token type that the port did not issue, used to provoke the mismatch error in
// Rollback.
struct ForeignToken final : WritePropertyRollbackOf<ForeignToken> {};

TEST(NetworkPortObject, Rollback) {
    // Capture on a fresh port, write, restore: the flag drops, the mask stays.
    auto port = make_port();
    // The capture has to come before the write, since it is the flag's state at this point, false,
    // that the restore brings back.
    auto token = port.capture_write_property_rollback(P::IP_SUBNET_MASK, {});
    ASSERT_NE(token, nullptr);
    ASSERT_TRUE(port.write_property(P::IP_SUBNET_MASK, {}, octets({255, 0, 0, 0}), {}));
    ASSERT_TRUE(changes_pending(port));
    // The token is handed over by move, so each restore needs its own capture.
    ASSERT_TRUE(port.restore_write_property_rollback(std::move(token)));
    EXPECT_FALSE(changes_pending(port));
    EXPECT_EQ(port.read_property(P::IP_SUBNET_MASK, {}), Result<PropertyValue>(octets({255, 0, 0, 0})));

    // A flag already raised before the capture stays raised.
    ASSERT_TRUE(port.write_property(P::IP_ADDRESS, {}, octets({10, 0, 0, 1}), {}));
    // The IP_ADDRESS write has already raised the flag, so this token stands for a raised one and
    // restoring it must not clear the earlier pending change.
    token = port.capture_write_property_rollback(P::BACNET_IP_UDP_PORT, {});
    ASSERT_NE(token, nullptr);
    ASSERT_TRUE(port.write_property(P::BACNET_IP_UDP_PORT, {}, unsigned_value(47809), {}));
    ASSERT_TRUE(port.restore_write_property_rollback(std::move(token)));
    EXPECT_TRUE(changes_pending(port));

    // Writes to these properties do not raise the flag, as the table in Writes shows, so there is
    // nothing to roll back and the capture yields null.
    for (const auto property : {P::MAC_ADDRESS, P::NETWORK_NUMBER, P::DESCRIPTION, P::COMMAND_NP}) {
        EXPECT_EQ(port.capture_write_property_rollback(property, {}), nullptr) << property.value;
    }
    // Together with the subnet mask and UDP port captured above, these complete the four
    // properties whose writes raise the flag.
    for (const auto property : {P::IP_ADDRESS, P::IP_DEFAULT_GATEWAY}) {
        EXPECT_NE(port.capture_write_property_rollback(property, {}), nullptr) << property.value;
    }

    // A token of another type is refused and changes nothing.
    auto fresh = make_port();
    // Raising the flag first makes an effect visible: if the foreign token were applied and
    // dropped the flag, the last check would fail.
    ASSERT_TRUE(fresh.write_property(P::IP_ADDRESS, {}, octets({10, 0, 0, 2}), {}));
    EXPECT_TRUE(fails_with(fresh.restore_write_property_rollback(std::make_unique<ForeignToken>()),
                           Error::encoding("object received an incompatible write rollback token")));
    EXPECT_TRUE(changes_pending(fresh));
}

}  // namespace
}  // namespace bacnet::network_port_test
