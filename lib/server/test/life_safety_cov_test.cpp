// Life-safety change of value: the snapshots a write path takes and the
// changes they show after the write, over a database; then the
// notifications a served Life Safety Point sends after writes from the
// network and from the host.
#include "bacnet/encoding/primitives.hpp"
#include "bacnet/encoding/tag.hpp"
#include "bacnet/objects/binary.hpp"
#include "bacnet/objects/life_safety.hpp"
#include "bacnet/objects/property_table.hpp"
#include "bacnet/server/life_safety_cov.hpp"
#include "bacnet/services/cov_notification.hpp"
#include "bacnet/services/subscribe_cov.hpp"
#include "bacnet/services/write_property.hpp"
#include "bacnet/services/write_property_multiple.hpp"
#include "served_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace bacnet::server_test::life_safety_cov_test {
namespace {

using P = PropertyIdentifier;
using T = ObjectType;
using V = PropertyValue;
using Op = LifeSafetyOperation;
using Changes = std::vector<LifeSafetyCovChange>;

const ObjectIdentifier point{T::LIFE_SAFETY_POINT, 1};
const ObjectIdentifier zone{T::LIFE_SAFETY_ZONE, 1};
const ObjectIdentifier binary_value{T::BINARY_VALUE, 1};
const ObjectIdentifier missing_point{T::LIFE_SAFETY_POINT, 9};

// A reset moves the point to ALARM (2) with Tracking_Value ALARM.
LifeSafetyPointResetHook alarm_on_reset() {
    // The hook is a shared pointer to a const function, which the point calls when a reset is
    // applied. It ignores its context and always returns the same outcome, so the reset case has a
    // fixed result to compare with.
    return std::make_shared<const std::function<std::expected<LifeSafetyPointResetCommit, LifeSafetyResetError>(
        const LifeSafetyPointResetContext&)>>(
        [](const LifeSafetyPointResetContext&) { return LifeSafetyPointResetCommit{2, 2, std::nullopt}; });
}

// The point, the zone and Binary Value 1.
ObjectDatabase life_safety_database() {
    ObjectDatabase database = device_database();
    // Only the point gets a reset hook. The zone is created without one, which is enough as no
    // test resets it.
    EXPECT_TRUE(database.add(
        std::make_unique<LifeSafetyPointObject>(*LifeSafetyPointObject::create(1, "Point 1", alarm_on_reset()))));
    EXPECT_TRUE(database.add(std::make_unique<LifeSafetyZoneObject>(*LifeSafetyZoneObject::create(1, "Zone 1"))));
    EXPECT_TRUE(database.add(std::make_unique<BinaryValueObject>(*BinaryValueObject::create(1, "BV 1"))));
    return database;
}

Result<void> write_value(ObjectDatabase& database, ObjectIdentifier object, PropertyIdentifier property,
                        PropertyValue value) {
    // The object must exist, as the pointer is used directly. The result goes back to the caller,
    // which asserts on it.
    return database.get_mut(object)->write_property(property, std::nullopt, std::move(value), std::nullopt);
}

std::vector<PropertyIdentifier> captured_properties(const LifeSafetyCovSnapshots& snapshots) {
    std::vector<PropertyIdentifier> properties;
    // Flattens the snapshots into a list of property names and drops the values. The order of
    // capture is kept, so the tests can check it as well.
    for (const auto& snapshot : snapshots.snapshots()) {
        for (const auto& [property, value] : snapshot.values) properties.push_back(property);
    }
    return properties;
}

TEST(LifeSafetyCovSnapshots, CaptureTheReportedPropertiesOfPointsAndZonesOnly) {
    const ObjectDatabase database = life_safety_database();
    const auto point_snapshot = LifeSafetyCovSnapshots::capture_oid(database, point);
    ASSERT_EQ(point_snapshot.snapshots().size(), 1u);
    EXPECT_EQ(point_snapshot.snapshots()[0].object, point);
    // Points and zones differ in one property: a zone has no Tracking_Value, so its list below has
    // four entries where this one has five.
    EXPECT_EQ(captured_properties(point_snapshot),
              (std::vector{P::PRESENT_VALUE, P::TRACKING_VALUE, P::SILENCED, P::OPERATION_EXPECTED, P::STATUS_FLAGS}));
    EXPECT_EQ(captured_properties(LifeSafetyCovSnapshots::capture_oid(database, zone)),
              (std::vector{P::PRESENT_VALUE, P::SILENCED, P::OPERATION_EXPECTED, P::STATUS_FLAGS}));
    // An object of another type and an object that does not exist give the same answer, an empty
    // set. A write path can therefore capture any target without checking its type first.
    EXPECT_TRUE(LifeSafetyCovSnapshots::capture_oid(database, binary_value).empty());
    EXPECT_TRUE(LifeSafetyCovSnapshots::capture_oid(database, missing_point).empty());
}

struct ChangeCase {
    std::string name;
    ObjectIdentifier object;
    /// Brings the object into the state the write starts from.
    std::function<void(BACnetObject&)> prepare;
    // Has to succeed, or the test stops there; refused writes are not covered by these cases.
    std::function<Result<void>(BACnetObject&)> write;
    // In the order in which the snapshot lists its properties, as the comparison is exact. Empty
    // means that the object must not appear among the changes at all.
    std::vector<PropertyIdentifier> changed;
};

class LifeSafetyCovChanges : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(LifeSafetyCovChanges, ListTheReportedPropertiesTheWriteChanged) {
    const ChangeCase& c = GetParam();
    ObjectDatabase database = life_safety_database();
    if (c.prepare) c.prepare(*database.get_mut(c.object));
    // Taken after the preparation and before the write. Whatever prepare changed is part of the
    // starting state and must not be listed.
    const auto snapshots = LifeSafetyCovSnapshots::capture_oid(database, c.object);
    ASSERT_TRUE(c.write(*database.get_mut(c.object)));
    // An object without changes gives an empty list, not an entry for the object with no
    // properties in it.
    const Changes expected = c.changed.empty() ? Changes{} : Changes{{c.object, c.changed}};
    EXPECT_EQ(snapshots.changes(database, std::span(&c.object, 1)), expected);
}

// Works for every object type in the table, since it goes through the general write_property. It
// serves the Binary Value case too, where the write succeeds but there is nothing to compare.
const auto out_of_service = [](BACnetObject& object) {
    return object.write_property(P::OUT_OF_SERVICE, std::nullopt, V::Boolean{true}, std::nullopt);
};
// For points and zones only: the cast gives null for any other object, and the result is
// dereferenced here.
LifeSafetyObject& life_safety(BACnetObject& object) { return *object.as<LifeSafetyObject>(); }
// Returns a preparation step that makes the object wait for the given operation. Applying that
// operation later clears the expectation, which is why Operation_Expected is among the changes of
// those cases.
auto expecting(LifeSafetyOperation operation) {
    return [operation](BACnetObject& object) {
        (void)life_safety(object).set_life_safety_operation_expected(operation);
    };
}
auto applying(LifeSafetyOperation operation) {
    return [operation](BACnetObject& object) { return life_safety(object).apply_life_safety_operation(operation); };
}

// Two cases show several properties at once. Silencing the zone changes Silenced and ends the
// expectation. Resetting the point takes Present_Value and Tracking_Value to the hook's 2 and also
// ends the expectation, while Status_Flags stays equal and is not listed.
INSTANTIATE_TEST_SUITE_P(
    Writes, LifeSafetyCovChanges,
    ::testing::Values(
        // Out_Of_Service shows only through Status_Flags.
        ChangeCase{"PointOutOfService", point, {}, out_of_service, {P::STATUS_FLAGS}},
        ChangeCase{"ZoneOutOfService", zone, {}, out_of_service, {P::STATUS_FLAGS}},
        ChangeCase{"PointDescription",
                   point,
                   {},
                   [](BACnetObject& object) {
                       // Description does change, but it is not one of the captured properties, so
                       // the expected list is empty.
                       return object.write_property(P::DESCRIPTION, std::nullopt, V::CharacterString{"lobby"},
                                                    std::nullopt);
                   },
                   {}},
        ChangeCase{"PointExpectsSilence",
                   point,
                   {},
                   [](BACnetObject& object) {
                       return life_safety(object).set_life_safety_operation_expected(Op::SILENCE);
                   },
                   {P::OPERATION_EXPECTED}},
        ChangeCase{"ZoneSilenced", zone, expecting(Op::SILENCE), applying(Op::SILENCE),
                   {P::SILENCED, P::OPERATION_EXPECTED}},
        ChangeCase{"PointReset", point, expecting(Op::RESET), applying(Op::RESET),
                   {P::PRESENT_VALUE, P::TRACKING_VALUE, P::OPERATION_EXPECTED}},
        ChangeCase{"BinaryValueIsNeverSnapshotted", binary_value, {}, out_of_service, {}}),
    [](const ::testing::TestParamInfo<ChangeCase>& info) { return info.param.name; });

TEST(LifeSafetyCovSnapshots, ChangesCoverOnlyWrittenObjectsStillPresentInSnapshotOrder) {
    ObjectDatabase database = life_safety_database();
    auto snapshots = LifeSafetyCovSnapshots::capture_oid(database, point);
    // Adds the zone to the set that already holds the point. The capture order, point then zone,
    // is the one the results below must follow.
    snapshots.capture_before_write(database, zone);
    ASSERT_TRUE(write_value(database, point, P::OUT_OF_SERVICE, V::Boolean{true}));
    ASSERT_TRUE(write_value(database, zone, P::OUT_OF_SERVICE, V::Boolean{true}));

    // Deliberately the reverse of the capture order, to show that the list of written objects
    // selects entries but does not order them.
    const std::vector written{zone, point};
    EXPECT_EQ(snapshots.changes(database, written),
              (Changes{{point, {P::STATUS_FLAGS}}, {zone, {P::STATUS_FLAGS}}}));
    // A snapshot of an object whose write failed reports nothing, even
    // though the object changed meanwhile.
    EXPECT_EQ(snapshots.changes(database, std::span(&zone, 1)), (Changes{{zone, {P::STATUS_FLAGS}}}));
    // With no object written there is nothing to report, whatever the snapshots hold.
    EXPECT_EQ(snapshots.changes(database, {}), Changes{});
    // The point is still in the snapshots and in the written list. Since it has no current values
    // to compare with any more, it is left out, and the zone is still reported.
    ASSERT_NE(database.remove(point), nullptr);
    EXPECT_EQ(snapshots.changes(database, written), (Changes{{zone, {P::STATUS_FLAGS}}}));
}

TEST(LifeSafetyCovSnapshots, FirstCaptureOfAnObjectWins) {
    ObjectDatabase database = life_safety_database();
    LifeSafetyCovSnapshots snapshots;
    snapshots.capture_before_write(database, zone);
    ASSERT_TRUE(write_value(database, zone, P::OUT_OF_SERVICE, V::Boolean{true}));
    // The second write of the same request finds the zone already taken.
    snapshots.capture_before_write(database, zone);
    snapshots.capture_before_write(database, binary_value);
    ASSERT_TRUE(database.get_mut(zone)->as<LifeSafetyObject>()->set_life_safety_operation_expected(Op::SILENCE));
    EXPECT_EQ(snapshots.snapshots().size(), 1u);
    // Both changes are seen because the comparison goes back to the first capture. Had the second
    // one replaced it, the zone would already have been out of service there and only
    // Operation_Expected would be listed.
    EXPECT_EQ(snapshots.changes(database, std::span(&zone, 1)),
              (Changes{{zone, {P::OPERATION_EXPECTED, P::STATUS_FLAGS}}}));

    // Holds the zone twice, a type that is not captured and an object that does not exist. Two
    // snapshots remain, in the order in which their objects first appear.
    const std::vector objects{zone, binary_value, point, zone, missing_point};
    const auto many = LifeSafetyCovSnapshots::capture_oids(database, objects);
    ASSERT_EQ(many.snapshots().size(), 2u);
    EXPECT_EQ(many.snapshots()[0].object, zone);
    EXPECT_EQ(many.snapshots()[1].object, point);
}

TEST(LifeSafetyCovSnapshots, CaptureWritePropertySnapshotsTheRequestTarget) {
    const ObjectDatabase database = life_safety_database();
    const auto request = [](ObjectIdentifier object) {
        ByteBuffer buffer;
        // Encodes a complete WriteProperty request, with 0x11 (Boolean true) as its value and
        // neither an array index nor a priority.
        EXPECT_TRUE(WritePropertyRequest::encode({object, P::OUT_OF_SERVICE, {}, {0x11}, {}}, buffer));
        return Octets(buffer.span().begin(), buffer.span().end());
    };
    const Octets to_point = request(point);
    const auto captured = LifeSafetyCovSnapshots::capture_write_property(database, to_point);
    ASSERT_EQ(captured.snapshots().size(), 1u);
    // The outcome must equal a direct capture of the same object: the request is used to find the
    // target and is not carried out.
    EXPECT_EQ(captured.snapshots()[0], LifeSafetyCovSnapshots::capture_oid(database, point).snapshots()[0]);
    EXPECT_TRUE(LifeSafetyCovSnapshots::capture_write_property(database, request(binary_value)).empty());
    // Cut inside the value: the request does not decode.
    const Octets truncated(to_point.begin(), to_point.end() - 2);
    // The last two octets are the Boolean and the closing tag around it, so the cut request ends
    // right after the opening tag. Nothing is captured, and no error is raised here.
    EXPECT_TRUE(LifeSafetyCovSnapshots::capture_write_property(database, truncated).empty());
}

// --- Served -------------------------------------------------------------------

using C = ConfirmedServiceChoice;

const ObjectIdentifier sounder{T::LIFE_SAFETY_POINT, 5};

// A Life Safety Point whose Silenced and Out_Of_Service take writes, so that
// one write changes Silenced alone and another Status_Flags alone.
class Sounder final : public BACnetObject, public CovReporter {
public:
    ObjectIdentifier object_identifier() const override { return sounder; }
    std::string object_name() const override { return "Sounder 5"; }
    std::vector<PropertyIdentifier> property_list() const override {
        return {P::OBJECT_NAME, P::DESCRIPTION, P::PRESENT_VALUE, P::SILENCED, P::STATUS_FLAGS, P::OUT_OF_SERVICE};
    }
    Result<PropertyValue> read_property(PropertyIdentifier property, ArrayIndex index) const override {
        // None of the properties is an array, so an index is refused before the property is even
        // looked at.
        if (index) return fail(property_error(ErrorCode::PROPERTY_IS_NOT_AN_ARRAY));
        switch (property.value) {
            case P::OBJECT_NAME.value:
                return PropertyValue(V::CharacterString{object_name()});
            case P::DESCRIPTION.value:
                return PropertyValue(V::CharacterString{description_});
            case P::PRESENT_VALUE.value:
                return PropertyValue(V::Enumerated{0});
            case P::SILENCED.value:
                return PropertyValue(V::Enumerated{silenced_});
            case P::STATUS_FLAGS.value:
                // The first three flags are fixed at false. Only the fourth, out-of-service, can
                // change, which gives 0x00 or 0x10 on the wire.
                return status_flags_value(false, false, false, out_of_service_);
            case P::OUT_OF_SERVICE.value:
                return PropertyValue(V::Boolean{out_of_service_});
            default:
                return fail(property_error(ErrorCode::UNKNOWN_PROPERTY));
        }
    }
    Result<void> write_property(PropertyIdentifier property, ArrayIndex, PropertyValue value, Priority) override {
        // A write is taken when both the property and the type of its value match. Anything else,
        // including a wrong type for a writable property, ends in WRITE_ACCESS_DENIED and leaves
        // the members alone.
        if (property == P::SILENCED && value.as<V::Enumerated>() != nullptr) {
            silenced_ = value.as<V::Enumerated>()->value;
        } else if (property == P::OUT_OF_SERVICE && value.as<V::Boolean>() != nullptr) {
            out_of_service_ = value.as<V::Boolean>()->value;
        } else if (property == P::DESCRIPTION && value.as<V::CharacterString>() != nullptr) {
            description_ = value.as<V::CharacterString>()->value;
        } else {
            return fail(property_error(ErrorCode::WRITE_ACCESS_DENIED));
        }
        return {};
    }
    bool is_writable_property(PropertyIdentifier property) const override {
        // Must name the same three properties that write_property accepts; the two lists are kept
        // in step by hand.
        return property == P::SILENCED || property == P::OUT_OF_SERVICE || property == P::DESCRIPTION;
    }
    bool supports_cov_property(PropertyIdentifier property) const override {
        // Silenced has to be listed for the property subscription of process 8. Description is
        // left out, so a write to it is one that changes nothing reported.
        return property == P::PRESENT_VALUE || property == P::SILENCED || property == P::STATUS_FLAGS;
    }

private:
    std::uint32_t silenced_ = 0;
    bool out_of_service_ = false;
    std::string description_;
};

ObjectDatabase sounder_database() {
    ObjectDatabase database = device_database();
    EXPECT_TRUE(database.add(std::make_unique<Sounder>()));
    return database;
}

Octets octets(const ByteBuffer& buffer) { return {buffer.span().begin(), buffer.span().end()}; }
Octets enumerated(std::uint8_t value) { return {0x91, value}; }
// An application-tagged Boolean has no content octets: the value is in the low bits of the tag
// itself, 0x11 for true and 0x10 for false.
Octets boolean(bool value) { return {value ? std::uint8_t{0x11} : std::uint8_t{0x10}}; }
// A bit string of two octets: 0x04 says that four bits are unused, and the flags sit in the upper
// half of the last octet. Out of service alone is the fourth flag, 0001 0000, or 0x10.
Octets status_flags(std::uint8_t flags) { return {0x82, 0x04, flags}; }

// What one UnconfirmedCOVNotification told a process: its values, property
// by property.
using Told = std::map<PropertyIdentifier, Octets>;
// The notifications one write set off, by process, in process order.
using Heard = std::vector<std::pair<std::uint32_t, Told>>;

class LifeSafetyCovServed : public ServedTest {
protected:
    LifeSafetyCovServed() : ServedTest(sounder_database()) {}

    // Process 7 by SubscribeCOV, process 8 by SubscribeCOVProperty on
    // Silenced; both unconfirmed, both first notifications consumed.
    void SetUp() override {
        ByteBuffer cov;
        // false asks for unconfirmed notifications, which need no answer from the test. The
        // lifetime 0 keeps the subscription from expiring while the test runs.
        ASSERT_TRUE(SubscribeCOVRequest::encode({7, sounder, false, 0}, cov));
        subscribe(1, C::SUBSCRIBE_COV.value, octets(cov));
        ByteBuffer property;
        // The request is written field by field under its context tags: process 8, the object,
        // unconfirmed, lifetime 0, then the property reference between the opening and closing
        // tags 4. No COV increment follows.
        encode_ctx_unsigned(property, 0, 8);
        ASSERT_TRUE(encode_ctx_object_id(property, 1, sounder));
        encode_ctx_boolean(property, 2, false);
        encode_ctx_unsigned(property, 3, 0);
        encode_opening_tag(property, 4);
        PropertyReference::encode({P::SILENCED, std::nullopt}, property);
        encode_closing_tag(property, 4);
        subscribe(2, C::SUBSCRIBE_COV_PROPERTY.value, octets(property));
    }

    void subscribe(std::uint8_t invoke_id, std::uint8_t choice, const Octets& data) {
        fixture.send(concat({{0x00, 0x05, invoke_id, choice}, data}));
        ASSERT_EQ(fixture.next_reply(), (Octets{0x20, invoke_id, choice}));
        // A new subscription is answered by the acknowledgment and then by a first notification
        // with the current values. It is taken off the line here, otherwise each test would count
        // it among the results of its first write.
        ASSERT_TRUE(fixture.next_npdu());
    }
    void write_ok(std::uint8_t invoke_id, PropertyIdentifier property, Octets value) {
        ASSERT_EQ(write(invoke_id, sounder, property, std::move(value), std::nullopt),
                  (Octets{0x20, invoke_id, C::WRITE_PROPERTY.value}));
    }
    void write_multiple_ok(std::uint8_t invoke_id, std::vector<BACnetPropertyValue> values) {
        ByteBuffer data;
        // All values go into one request for the one object, in the given order, so the server
        // handles them as a single WritePropertyMultiple.
        ASSERT_TRUE(WritePropertyMultipleRequest::encode({{{sounder, std::move(values)}}}, data));
        ASSERT_EQ(fixture.exchange(confirmed(invoke_id, C::WRITE_PROPERTY_MULTIPLE.value, data)),
                  (Octets{0x20, invoke_id, C::WRITE_PROPERTY_MULTIPLE.value}));
    }

    // The `count` notifications awaited, and any more that arrive until the
    // line stays quiet, sorted by process.
    Heard notifications(std::size_t count) {
        Heard seen;
        // The extra eight rounds give room for notifications nobody expected, so that they show up
        // in the comparison, and still put an end to the loop if messages keep coming.
        for (std::size_t i = 0; i < count + 8; ++i) {
            // Expected messages get a generous 5 s each. Beyond them a quiet 250 ms ends the
            // collection, and that is also the whole cost of a call with count 0.
            auto npdu = fixture.next_npdu(i < count ? 5000ms : 250ms);
            if (!npdu) break;
            EXPECT_GE(npdu->size(), 4u);
            // Leaves the loop after the failed expectation above, because the slices below need
            // four octets to be there.
            if (npdu->size() < 4) break;
            // The fixed start of each message: protocol version 1, no network options, then an
            // unconfirmed request (0x10) with service 2, the unconfirmed COV notification.
            EXPECT_EQ((Octets(npdu->begin(), npdu->begin() + 4)), (Octets{0x01, 0x00, 0x10, 0x02}));
            auto request = COVNotificationRequest::decode(Octets(npdu->begin() + 4, npdu->end()));
            EXPECT_TRUE(request);
            if (!request) break;
            EXPECT_EQ(request->monitored_object_identifier, sounder);
            Told told;
            for (const auto& value : request->values) told[value.property_id] = value.value;
            seen.emplace_back(request->subscriber_process_identifier, std::move(told));
        }
        // Sorts by process and then by values, so the tests do not depend on the order in which
        // the subscribers are served.
        std::ranges::sort(seen);
        return seen;
    }
};

// What each subscriber is told: process 7 the point, process 8 Silenced,
// both with Status_Flags.
Told point_told(std::uint8_t flags) {
    return {{P::PRESENT_VALUE, enumerated(0)}, {P::STATUS_FLAGS, status_flags(flags)}};
}
Told silenced_told(std::uint8_t silenced, std::uint8_t flags) {
    return {{P::SILENCED, enumerated(silenced)}, {P::STATUS_FLAGS, status_flags(flags)}};
}

// Every write notifies each subscriber as any object's write would; a
// reported property that changed notifies its own subscribers once more.
TEST_F(LifeSafetyCovServed, WritesNotifyEverySubscriberAndThoseOfWhatChanged) {
    // Silenced alone: its subscriber twice.
    write_ok(3, P::SILENCED, enumerated(1));
    // Three messages: one to each subscriber for the write itself, and a second to process 8
    // because Silenced went from 0 to 1. Process 7 watches the point as a whole, and its reported
    // values did not change.
    EXPECT_EQ(notifications(3), (Heard{{7, point_told(0)}, {8, silenced_told(1, 0)}, {8, silenced_told(1, 0)}}));
    // Nothing reported changed: each subscriber once.
    write_ok(4, P::DESCRIPTION, character_string("lobby"));
    EXPECT_EQ(notifications(2), (Heard{{7, point_told(0)}, {8, silenced_told(1, 0)}}));
    // Status_Flags: every subscriber of the point twice.
    write_ok(5, P::OUT_OF_SERVICE, boolean(true));
    // Status_Flags is part of what both subscribers are told, so each gets the write's own message
    // and one more for the change, four in all.
    EXPECT_EQ(notifications(4), (Heard{{7, point_told(0x10)},
                                      {7, point_told(0x10)},
                                      {8, silenced_told(1, 0x10)},
                                      {8, silenced_told(1, 0x10)}}));
}

TEST_F(LifeSafetyCovServed, WritePropertyMultipleComparesWithThePointBeforeItsFirstWrite) {
    // A single value in a WritePropertyMultiple behaves like a WriteProperty: Silenced goes from 0
    // to 2, which process 8 hears twice. It also sets the 2 that the next request starts from.
    write_multiple_ok(3, {{P::SILENCED, std::nullopt, enumerated(2), std::nullopt}});
    EXPECT_EQ(notifications(3), (Heard{{7, point_told(0)}, {8, silenced_told(2, 0)}, {8, silenced_told(2, 0)}}));
    // Silenced goes to 3 and back to 2 within one request: against the point
    // before the request nothing changed, so only the write's own.
    write_multiple_ok(4, {{P::SILENCED, std::nullopt, enumerated(3), std::nullopt},
                          {P::SILENCED, std::nullopt, enumerated(2), std::nullopt}});
    EXPECT_EQ(notifications(2), (Heard{{7, point_told(0)}, {8, silenced_told(2, 0)}}));
}

TEST_F(LifeSafetyCovServed, LocalWritesNotifyUnlessInitiationIsDisabled) {
    // A write from the host takes the same course as one from the network, with the same three
    // notifications.
    ASSERT_TRUE(run(fixture.server->write_local_as(sounder, LocalPropertyWrite{P::SILENCED, {}, {}},
                                                   PropertyValue::Enumerated{3})));
    EXPECT_EQ(notifications(3), (Heard{{7, point_told(0)}, {8, silenced_told(3, 0)}, {8, silenced_told(3, 0)}}));
    // A refused write sends nothing.
    EXPECT_FALSE(run(fixture.server->write_local_as(sounder, LocalPropertyWrite{P::PRESENT_VALUE, {}, {}},
                                                    PropertyValue::Enumerated{1})));
    // Present_Value is not writable on this object. The refusal must not send even the message
    // that every successful write brings.
    EXPECT_TRUE(notifications(0).empty());

    fixture.server->state()->communication->set(CommunicationState::DisableInitiation);
    // The write still succeeds with initiation disabled; what stops is the sending of
    // notifications. It changes Status_Flags, which would otherwise have brought four of them.
    ASSERT_TRUE(run(fixture.server->write_local_as(sounder, LocalPropertyWrite{P::OUT_OF_SERVICE, {}, {}},
                                                   PropertyValue::Boolean{true})));
    // A write from the network is still carried out and acknowledged, since an acknowledgment is a
    // reply and not a message the device initiates. The one check that follows covers both writes.
    write_ok(3, P::SILENCED, enumerated(0));
    EXPECT_TRUE(notifications(0).empty());
}

}  // namespace
}  // namespace bacnet::server_test::life_safety_cov_test
