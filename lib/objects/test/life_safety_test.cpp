/*
 * Covers the life-safety point and zone objects: what they read when fresh, which writes they
 * take, and how operations change them. An operation is accepted when it equals the one currently
 * expected, and success clears that expectation, so tests set it before every operation meant to
 * go through. Silencing is worked out by the object itself, whereas resets are decided by a hook
 * that returns the new values or an error. Refusals must leave the object as it was, which the
 * tests check by comparing snapshots of the listed properties.
 */
#include "bacnet/objects/life_safety.hpp"

#include "object_test_support.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace bacnet::life_safety_test {
namespace {

using namespace test;
using P = PropertyIdentifier;
using V = PropertyValue;
using Op = LifeSafetyOperation;

V boolean(bool value) { return V::Boolean{value}; }
V real(float value) { return V::Real{value}; }

// Refused operations are checked against this error, refused reads and writes against
// property(...).
Error object_code(ErrorCode code) { return object_error(code); }

using PointAnswer = std::expected<LifeSafetyPointResetCommit, LifeSafetyResetError>;
using PointHookFunction = std::function<PointAnswer(const LifeSafetyPointResetContext&)>;

// Wraps the function in a shared pointer to const. An empty function becomes a null pointer and
// not a pointer to an empty function, so the object can tell that it has no hook.
LifeSafetyPointObject make_point(PointHookFunction hook = nullptr) {
    auto point = LifeSafetyPointObject::create(
        4, "Detector", hook ? std::make_shared<const PointHookFunction>(std::move(hook)) : nullptr);
    EXPECT_TRUE(point);
    return std::move(*point);
}

LifeSafetyZoneObject make_zone(LifeSafetyZoneResetHook hook = nullptr) {
    auto zone = LifeSafetyZoneObject::create(5, "Floor 2", std::move(hook));
    EXPECT_TRUE(zone);
    return std::move(*zone);
}

/// Every listed property as read now.
std::vector<Result<PropertyValue>> snapshot(const BACnetObject& object) {
    // Whole results are kept, so a read that fails is compared as well. Coverage is as wide as
    // property_list: a property left out of that list would change unseen.
    std::vector<Result<PropertyValue>> reads;
    for (const auto property : object.property_list()) reads.push_back(object.read_property(property, {}));
    return reads;
}

Result<PropertyValue> read(const BACnetObject& object, PropertyIdentifier property) {
    return object.read_property(property, {});
}

TEST(LifeSafety, FreshReadsAndPropertyLists) {
    const auto point = make_point();
    const auto zone = make_zone();
    // Enumerations are given as plain numbers to pin the values themselves, such as 21 for a point
    // and 22 for a zone. The rows hold pointers to the two objects above, which outlive them.
    const struct {
        const BACnetObject* object;
        PropertyIdentifier property;
        V value;
    } cases[] = {
        {&point, P::OBJECT_IDENTIFIER, *ObjectIdentifier::create(ObjectType::LIFE_SAFETY_POINT, 4)},
        {&point, P::OBJECT_TYPE, enumerated(21)},
        {&point, P::OBJECT_NAME, text("Detector")},
        {&point, P::DESCRIPTION, text("")},
        {&point, P::PRESENT_VALUE, enumerated(0)},
        {&point, P::MODE, enumerated(0)},
        {&point, P::SILENCED, enumerated(0)},
        {&point, P::OPERATION_EXPECTED, enumerated(0)},
        {&point, P::TRACKING_VALUE, enumerated(0)},
        {&point, P::MEMBER_OF, V::List{}},
        {&point, P::DIRECT_READING, real(0.0f)},
        {&point, P::MAINTENANCE_REQUIRED, enumerated(0)},
        {&point, P::EVENT_STATE, enumerated(0)},
        {&point, P::STATUS_FLAGS, V::BitString{4, {0x00}}},
        {&point, P::OUT_OF_SERVICE, boolean(false)},
        {&point, P::RELIABILITY, enumerated(0)},
        {&zone, P::OBJECT_TYPE, enumerated(22)},
        {&zone, P::ZONE_MEMBERS, V::List{}},
        {&zone, P::SILENCED, enumerated(0)},
        {&zone, P::TRACKING_VALUE, enumerated(0)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read(*c.object, c.property), Result<PropertyValue>(c.value)) << c.property.value;
    }
    EXPECT_TRUE(fails_with(read(point, P::ZONE_MEMBERS), property(ErrorCode::UNKNOWN_PROPERTY)));
    // Mode takes any value; Accepted_Modes names the standard modes.
    V::List modes;
    // Fifteen entries, 0 to 14, in ascending order. A mode outside the list can still be written,
    // as the 9999 row of the write test shows.
    for (std::uint32_t mode = 0; mode <= 14; ++mode) modes.items.push_back(enumerated(mode));
    EXPECT_EQ(read(point, P::ACCEPTED_MODES), Result<PropertyValue>(modes));
    EXPECT_EQ(read(zone, P::ACCEPTED_MODES), Result<PropertyValue>(modes));
    // These three exist on points alone. Reading one from a zone gives an unknown property, while
    // writing one is refused as access denied.
    for (const auto absent : {P::DIRECT_READING, P::MAINTENANCE_REQUIRED, P::MEMBER_OF}) {
        EXPECT_TRUE(fails_with(read(zone, absent), property(ErrorCode::UNKNOWN_PROPERTY))) << absent.value;
    }

    // Vector equality checks the order as well as the content. A point lists 17 properties. A zone
    // drops Member_Of, Direct_Reading and Maintenance_Required and gains Zone_Members, which makes
    // 15.
    const std::vector<PropertyIdentifier> point_list = {
        P::OBJECT_IDENTIFIER, P::OBJECT_NAME,  P::OBJECT_TYPE,       P::DESCRIPTION,
        P::PRESENT_VALUE,     P::MODE,         P::SILENCED,          P::OPERATION_EXPECTED,
        P::TRACKING_VALUE,    P::MEMBER_OF,    P::DIRECT_READING,    P::MAINTENANCE_REQUIRED,
        P::EVENT_STATE,       P::STATUS_FLAGS, P::OUT_OF_SERVICE,    P::RELIABILITY,
        P::ACCEPTED_MODES};
    const std::vector<PropertyIdentifier> zone_list = {
        P::OBJECT_IDENTIFIER, P::OBJECT_NAME,    P::OBJECT_TYPE,    P::DESCRIPTION,
        P::PRESENT_VALUE,     P::MODE,           P::SILENCED,       P::OPERATION_EXPECTED,
        P::TRACKING_VALUE,    P::ZONE_MEMBERS,   P::EVENT_STATE,    P::STATUS_FLAGS,
        P::OUT_OF_SERVICE,    P::RELIABILITY,    P::ACCEPTED_MODES};
    EXPECT_EQ(point.property_list(), point_list);
    EXPECT_EQ(zone.property_list(), zone_list);

    EXPECT_NE(point.as<CovReporter>(), nullptr);
    EXPECT_NE(zone.as<CovReporter>(), nullptr);
    for (const auto watched : {P::PRESENT_VALUE, P::STATUS_FLAGS, P::OPERATION_EXPECTED, P::SILENCED}) {
        EXPECT_TRUE(point.supports_cov_property(watched));
        EXPECT_TRUE(zone.supports_cov_property(watched));
    }
    // Tracking_Value can be watched on a point but not on a zone, where it repeats Present_Value.
    EXPECT_TRUE(point.supports_cov_property(P::TRACKING_VALUE));
    EXPECT_FALSE(zone.supports_cov_property(P::TRACKING_VALUE));
    EXPECT_FALSE(point.supports_cov_property(P::MODE));
}

TEST(LifeSafety, WriteRules) {
    const float inf = std::numeric_limits<float>::infinity();
    // Three kinds of refusal are told apart: a wrong type, a value out of range and a property
    // that takes no writes. Maintenance_Required shows the gap in its range: 3 is taken, 4 is not,
    // and 256 is taken again as a proprietary value. For a read-only property the value does not
    // matter, so even writing Reliability the 0 it already holds is denied.
    const struct {
        const char* name;
        bool zone;
        PropertyIdentifier property;
        V value;
        std::optional<ErrorCode> error;  // absent: taken
    } cases[] = {
        {"any mode", false, P::MODE, enumerated(9999), {}},
        {"zone mode", true, P::MODE, enumerated(3), {}},
        {"mode as Unsigned", false, P::MODE, unsigned_value(3), ErrorCode::INVALID_DATA_TYPE},
        {"direct reading", false, P::DIRECT_READING, real(-12.5f), {}},
        {"infinite direct reading", false, P::DIRECT_READING, real(inf), ErrorCode::VALUE_OUT_OF_RANGE},
        {"NaN direct reading", false, P::DIRECT_READING, real(std::numeric_limits<float>::quiet_NaN()),
         ErrorCode::VALUE_OUT_OF_RANGE},
        {"maintenance required", false, P::MAINTENANCE_REQUIRED, enumerated(3), {}},
        {"proprietary maintenance", false, P::MAINTENANCE_REQUIRED, enumerated(256), {}},
        {"maintenance past the standard", false, P::MAINTENANCE_REQUIRED, enumerated(4),
         ErrorCode::VALUE_OUT_OF_RANGE},
        {"maintenance as Boolean", false, P::MAINTENANCE_REQUIRED, boolean(true), ErrorCode::INVALID_DATA_TYPE},
        {"accepted modes", false, P::ACCEPTED_MODES, V::List{}, ErrorCode::WRITE_ACCESS_DENIED},
        {"zone tracking value", true, P::TRACKING_VALUE, enumerated(1), ErrorCode::WRITE_ACCESS_DENIED},
        {"out of service", true, P::OUT_OF_SERVICE, boolean(true), {}},
        {"description", true, P::DESCRIPTION, text("stairs"), {}},
        {"present value", false, P::PRESENT_VALUE, enumerated(1), ErrorCode::WRITE_ACCESS_DENIED},
        {"silenced", true, P::SILENCED, enumerated(1), ErrorCode::WRITE_ACCESS_DENIED},
        {"operation expected", false, P::OPERATION_EXPECTED, enumerated(1), ErrorCode::WRITE_ACCESS_DENIED},
        {"tracking value", false, P::TRACKING_VALUE, enumerated(1), ErrorCode::WRITE_ACCESS_DENIED},
        {"reliability", false, P::RELIABILITY, enumerated(0), ErrorCode::WRITE_ACCESS_DENIED},
        {"object name", false, P::OBJECT_NAME, text("x"), ErrorCode::WRITE_ACCESS_DENIED},
        {"zone direct reading", true, P::DIRECT_READING, real(1.0f), ErrorCode::WRITE_ACCESS_DENIED},
    };
    for (const auto& c : cases) {
        // A new object per row keeps an accepted write from affecting later rows. The first branch
        // is converted to the base pointer by hand because the two concrete unique_ptr types have
        // no common type for the conditional operator.
        std::unique_ptr<BACnetObject> object = c.zone ? std::unique_ptr<BACnetObject>(
                                                            std::make_unique<LifeSafetyZoneObject>(make_zone()))
                                                      : std::make_unique<LifeSafetyPointObject>(make_point());
        const auto before = snapshot(*object);
        // The priority plays no part, not even an invalid one.
        const auto written = object->write_property(c.property, {}, c.value, 0);
        if (!c.error) {
            EXPECT_TRUE(written) << c.name;
            EXPECT_EQ(read(*object, c.property), Result<PropertyValue>(c.value)) << c.name;
            // The writable flag has to agree with what a write does. It is not checked for refused
            // rows, since some of them, such as Mode written as Unsigned, are bad values for a
            // writable property.
            EXPECT_TRUE(object->is_writable_property(c.property)) << c.name;
        } else {
            EXPECT_TRUE(fails_with(written, property(*c.error))) << c.name;
            EXPECT_EQ(snapshot(*object), before) << c.name;
        }
    }
    EXPECT_FALSE(make_point().is_writable_property(P::PRESENT_VALUE));
}

TEST(LifeSafety, OperationsNeedTheExpectedOne) {
    auto point = make_point();
    const auto before = snapshot(point);
    // A fresh point expects no operation, so the nine known codes are all refused because of the
    // state.
    for (std::uint32_t code = 1; code <= 9; ++code) {
        EXPECT_TRUE(fails_with(point.apply_life_safety_operation(Op{code}),
                               object_code(ErrorCode::INVALID_OPERATION_IN_THIS_STATE)))
            << code;
    }
    // Codes outside 1 to 9 are refused for their range instead. That includes 0, even though it
    // equals the "none" a fresh point holds as its expected operation; without the range check it
    // would pass as a match.
    for (const std::uint32_t code : {0u, 10u, 1000u}) {
        EXPECT_TRUE(fails_with(point.apply_life_safety_operation(Op{code}), object_code(ErrorCode::VALUE_OUT_OF_RANGE)))
            << code;
    }
    EXPECT_EQ(snapshot(point), before);

    // Another operation than the expected one is refused and leaves it expected.
    ASSERT_TRUE(point.set_life_safety_operation_expected(Op::SILENCE_AUDIBLE));
    // The match is exact. SILENCE would silence the audible part too, but it is not the operation
    // expected.
    EXPECT_TRUE(fails_with(point.apply_life_safety_operation(Op::SILENCE),
                           object_code(ErrorCode::INVALID_OPERATION_IN_THIS_STATE)));
    EXPECT_EQ(read(point, P::OPERATION_EXPECTED), Result<PropertyValue>(enumerated(Op::SILENCE_AUDIBLE.value)));
}

TEST(LifeSafety, SilencingChangesSilenced) {
    // Each step sets the expected operation, then applies it.
    const struct {
        const char* name;
        std::vector<Op> steps;
        // Two bits: 1 for audible and 2 for visual. SILENCE sets both, giving 3, and
        // UNSILENCE_AUDIBLE then clears bit 1 and leaves 2. Clearing a bit that is not set
        // succeeds and leaves 0.
        std::uint32_t silenced;
    } cases[] = {
        {"silence", {Op::SILENCE}, 3},
        {"audible", {Op::SILENCE_AUDIBLE}, 1},
        {"visual", {Op::SILENCE_VISUAL}, 2},
        {"audible then visual", {Op::SILENCE_AUDIBLE, Op::SILENCE_VISUAL}, 3},
        {"silence, unsilence", {Op::SILENCE, Op::UNSILENCE}, 0},
        {"silence, unsilence audible", {Op::SILENCE, Op::UNSILENCE_AUDIBLE}, 2},
        {"silence, unsilence visual", {Op::SILENCE, Op::UNSILENCE_VISUAL}, 1},
        {"unsilence audible when not silenced", {Op::UNSILENCE_AUDIBLE}, 0},
    };
    for (const auto& c : cases) {
        auto zone = make_zone();
        for (const auto step : c.steps) {
            // Needed before every step, because applying the previous one set the expected
            // operation back to NONE.
            ASSERT_TRUE(zone.set_life_safety_operation_expected(step));
            ASSERT_TRUE(zone.apply_life_safety_operation(step)) << c.name;
            EXPECT_EQ(zone.operation_state().operation_expected, Op::NONE) << c.name;
        }
        EXPECT_EQ(read(zone, P::SILENCED), Result<PropertyValue>(enumerated(c.silenced))) << c.name;
    }

    // The outcome names what changed, in the watched order.
    auto point = make_point();
    ASSERT_TRUE(point.set_life_safety_operation_expected(Op::SILENCE_AUDIBLE));
    ASSERT_TRUE(point.apply_life_safety_operation(Op::SILENCE_AUDIBLE));
    ASSERT_TRUE(point.set_life_safety_operation_expected(Op::SILENCE_VISUAL));
    const auto outcome = point.apply_life_safety_operation_detailed(Op::SILENCE_VISUAL);
    ASSERT_TRUE(outcome);
    // Silenced went from 1 to 3 and the expected operation from SILENCE_VISUAL to NONE, so both
    // are named. The comparison fixes their order too.
    EXPECT_EQ(outcome->changed_properties, (std::vector<PropertyIdentifier>{P::SILENCED, P::OPERATION_EXPECTED}));
    EXPECT_FALSE(outcome->already_applied);
    EXPECT_EQ(read(point, P::SILENCED), Result<PropertyValue>(enumerated(3)));

    // The expectation was used up by the last call, so a further operation is refused although the
    // point is already fully silenced.
    EXPECT_TRUE(fails_with(point.apply_life_safety_operation_detailed(Op::SILENCE),
                           object_code(ErrorCode::INVALID_OPERATION_IN_THIS_STATE)));
}

TEST(LifeSafety, ResetGoesThroughTheHook) {
    // Without a hook.
    auto bare = make_point();
    // With RESET expected, the state check passes and the missing hook is the one reason left for
    // the refusal.
    ASSERT_TRUE(bare.set_life_safety_operation_expected(Op::RESET));
    EXPECT_TRUE(fails_with(bare.apply_life_safety_operation(Op::RESET),
                           object_code(ErrorCode::OPTIONAL_FUNCTIONALITY_NOT_SUPPORTED)));

    // The hook captures both variables by reference. They are declared before the point so that
    // they outlive it, and changing the answer steers the next reset without building a new point.
    std::optional<LifeSafetyPointResetContext> seen;
    PointAnswer answer;
    auto point = make_point([&](const LifeSafetyPointResetContext& context) {
        seen = context;
        return answer;
    });

    // Refusals store nothing and leave the reset expected.
    const struct {
        const char* name;
        // A commit holds present value, tracking value and silenced, in that order, each of which
        // may be absent. State 40 is refused while 300 is taken further down, and 65536 is past
        // the upper end. Silenced has two bits, so 4 is too large. In the "tracking 35" row the
        // present value 1 is acceptable, yet it must not be stored: one bad value rejects the
        // whole commit.
        PointAnswer answer;
        Error error;
    } refusals[] = {
        {"state 40", LifeSafetyPointResetCommit{40, {}, {}}, object_code(ErrorCode::VALUE_OUT_OF_RANGE)},
        {"tracking 35", LifeSafetyPointResetCommit{1, 35, {}}, object_code(ErrorCode::VALUE_OUT_OF_RANGE)},
        {"state 65536", LifeSafetyPointResetCommit{65536, {}, {}}, object_code(ErrorCode::VALUE_OUT_OF_RANGE)},
        {"silenced 4", LifeSafetyPointResetCommit{{}, {}, 4}, object_code(ErrorCode::VALUE_OUT_OF_RANGE)},
        {"hook out of range", std::unexpected(LifeSafetyResetError::ValueOutOfRange),
         object_code(ErrorCode::VALUE_OUT_OF_RANGE)},
        {"hook invalid state", std::unexpected(LifeSafetyResetError::InvalidOperationInThisState),
         object_code(ErrorCode::INVALID_OPERATION_IN_THIS_STATE)},
        {"hook denies", std::unexpected(LifeSafetyResetError::ServiceRequestDenied),
         Error::protocol(ErrorClass::SERVICES, ErrorCode::SERVICE_REQUEST_DENIED)},
    };
    // Set once for all rows. If a refusal cleared it, the next row would fail with the wrong-state
    // error and not its own.
    ASSERT_TRUE(point.set_life_safety_operation_expected(Op::RESET_ALARM));
    const auto before = snapshot(point);
    for (const auto& c : refusals) {
        answer = c.answer;
        EXPECT_TRUE(fails_with(point.apply_life_safety_operation(Op::RESET_ALARM), c.error)) << c.name;
        EXPECT_EQ(snapshot(point), before) << c.name;
    }
    // Holds the context of the last refused call. The hook runs while the operation is still
    // expected, so both fields carry RESET_ALARM.
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->object_identifier, point.object_identifier());
    EXPECT_EQ(seen->operation, Op::RESET_ALARM);
    EXPECT_EQ(seen->operation_expected, Op::RESET_ALARM);

    // A reset that is not the expected one never reaches the hook.
    seen.reset();
    EXPECT_TRUE(fails_with(point.apply_life_safety_operation(Op::RESET),
                           object_code(ErrorCode::INVALID_OPERATION_IN_THIS_STATE)));
    EXPECT_FALSE(seen);

    // A proprietary state is taken; absent values stay.
    answer = LifeSafetyPointResetCommit{300, 2, {}};
    const auto outcome = point.apply_life_safety_operation_detailed(Op::RESET_ALARM);
    ASSERT_TRUE(outcome);
    // Present_Value went from 0 to 300, Tracking_Value from 0 to 2, and the expected operation
    // from RESET_ALARM to none. Silenced was absent from the commit, so it is not named.
    EXPECT_EQ(outcome->changed_properties,
              (std::vector<PropertyIdentifier>{P::PRESENT_VALUE, P::TRACKING_VALUE, P::OPERATION_EXPECTED}));
    EXPECT_EQ(read(point, P::PRESENT_VALUE), Result<PropertyValue>(enumerated(300)));
    EXPECT_EQ(read(point, P::TRACKING_VALUE), Result<PropertyValue>(enumerated(2)));
    EXPECT_EQ(read(point, P::OPERATION_EXPECTED), Result<PropertyValue>(enumerated(0)));

    // The next reset sees the stored values.
    ASSERT_TRUE(point.set_life_safety_operation_expected(Op::RESET));
    answer = LifeSafetyPointResetCommit{{}, {}, 3};
    ASSERT_TRUE(point.apply_life_safety_operation(Op::RESET));
    // The context carries the values held before this reset, here the 300 and 2 stored by the
    // previous one. The absent fields of the new commit leave them in place.
    EXPECT_EQ(seen->present_value, 300u);
    EXPECT_EQ(seen->tracking_value, 2u);
    EXPECT_EQ(read(point, P::SILENCED), Result<PropertyValue>(enumerated(3)));
}

TEST(LifeSafety, ZoneResetAndAThrowingHook) {
    using ZoneAnswer = std::expected<LifeSafetyZoneResetCommit, LifeSafetyResetError>;
    using ZoneFunction = std::function<ZoneAnswer(const LifeSafetyZoneResetContext&)>;
    // One hook plays both parts: it throws for RESET_FAULT and answers any other reset with
    // present value 7. A zone commit has no tracking value to set.
    auto zone = make_zone(std::make_shared<const ZoneFunction>([](const LifeSafetyZoneResetContext& context) {
        if (context.operation == Op::RESET_FAULT) throw std::runtime_error("panel offline");
        return ZoneAnswer(LifeSafetyZoneResetCommit{7, 0});
    }));
    ASSERT_TRUE(zone.set_life_safety_operation_expected(Op::RESET_FAULT));
    // The exception does not reach the caller. It turns into the same error as a hook that denies
    // the request, and the reset stays expected, so it can be tried again.
    EXPECT_TRUE(fails_with(zone.apply_life_safety_operation(Op::RESET_FAULT),
                           Error::protocol(ErrorClass::SERVICES, ErrorCode::SERVICE_REQUEST_DENIED)));
    EXPECT_EQ(read(zone, P::OPERATION_EXPECTED), Result<PropertyValue>(enumerated(Op::RESET_FAULT.value)));

    // Replaces the RESET_FAULT still pending; an expected operation need not be applied before
    // another is set.
    ASSERT_TRUE(zone.set_life_safety_operation_expected(Op::RESET));
    const auto outcome = zone.apply_life_safety_operation_detailed(Op::RESET);
    ASSERT_TRUE(outcome);
    // The second value of the commit, 0, changes nothing on this zone, so it adds no entry to the
    // list.
    EXPECT_EQ(outcome->changed_properties, (std::vector<PropertyIdentifier>{P::PRESENT_VALUE, P::OPERATION_EXPECTED}));
    EXPECT_EQ(read(zone, P::PRESENT_VALUE), Result<PropertyValue>(enumerated(7)));
    // Reads 7 although the commit did not set it and the outcome does not name it: on a zone,
    // Tracking_Value follows Present_Value.
    EXPECT_EQ(read(zone, P::TRACKING_VALUE), Result<PropertyValue>(enumerated(7)));

    // Object types without life-safety operations are no LifeSafetyObject.
    test::PlainObject plain(*ObjectIdentifier::create(ObjectType::ANALOG_VALUE, 1), "AV");
    // Callers find out whether an object takes life-safety operations through this cast, and null
    // is the answer for one that does not.
    EXPECT_EQ(plain.as<LifeSafetyObject>(), nullptr);
}

}  // namespace
}  // namespace bacnet::life_safety_test
