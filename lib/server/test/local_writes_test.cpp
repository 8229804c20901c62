// The host's local writes and the Staging write plans, through a served
// device: start-up plans, plans set off by remote and local writes, stale
// plans, and the refusals of a local write.
#include "server_state.hpp"
#include "bacnet/encoding/application_value.hpp"
#include "bacnet/objects/analog.hpp"
#include "bacnet/objects/binary.hpp"
#include "bacnet/objects/staging.hpp"
#include "bacnet/server/local_writes.hpp"
#include "bacnet/services/subscribe_cov.hpp"
#include "bacnet/services/write_property_multiple.hpp"
#include "served_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace bacnet::server_test::local_writes_test {
namespace {

using P = PropertyIdentifier;
using V = PropertyValue;

// The instance numbers have to match those given to create() in staged_database, because the tests
// address the objects through these constants. missing_id is added to no database, so it serves
// both as a target that cannot be written and as an object that is not found.
const ObjectIdentifier staging_id{ObjectType::STAGING, 1};
const ObjectIdentifier output_id{ObjectType::BINARY_OUTPUT, 2};
const ObjectIdentifier value_id{ObjectType::BINARY_VALUE, 3};
const ObjectIdentifier missing_id{ObjectType::BINARY_OUTPUT, 99};
const ObjectIdentifier input_id{ObjectType::ANALOG_INPUT, 4};
const ObjectIdentifier analog_value_id{ObjectType::ANALOG_VALUE, 5};
// The Staging object writes its targets at this priority, and expect_target reads the same slot of
// their priority arrays.
constexpr std::uint8_t staging_priority = 8;

// Stages at 10, 20 and 30, deadband 1: stage 1 turns nothing on, stage 2 the
// first target, stage 3 both.
StagingObject staging(float present_value, std::vector<ObjectIdentifier> targets) {
    StagingConfig config;
    config.present_value = present_value;
    config.min_pres_value = 0.0F;
    config.priority_for_writing = staging_priority;
    // Each stage holds its upper limit, one value per target in the order of the targets, and its
    // deadband. A present value of 5 lies below 10 and gives stage 1, 15 gives stage 2 with {true,
    // false}, and 25 gives stage 3 with {true, true}. These values lie 5 from the nearest limit,
    // so the deadband of 1 decides none of them.
    config.stages = {{10.0F, {false, false}, 1.0F}, {20.0F, {true, false}, 1.0F}, {30.0F, {true, true}, 1.0F}};
    // The reference carries no device identifier, which makes the target an object of this same
    // device.
    for (const ObjectIdentifier target : targets) config.target_references.push_back({std::nullopt, target});
    auto object = StagingObject::create(staging_id.instance, "Staging 1", std::move(config));
    EXPECT_TRUE(object) << (object ? "" : object.error().message());
    return std::move(*object);
}

// The present value chosen here decides which stage the start-up plan writes. The targets are a
// parameter so that a test can name one that is not added below; there must be two of them, as
// each stage lists two values.
ObjectDatabase staged_database(float present_value, std::vector<ObjectIdentifier> targets = {output_id, value_id}) {
    ObjectDatabase database = device_database();
    EXPECT_TRUE(database.add(std::make_unique<StagingObject>(staging(present_value, std::move(targets)))));
    EXPECT_TRUE(database.add(std::make_unique<BinaryOutputObject>(*BinaryOutputObject::create(2, "BO 2"))));
    EXPECT_TRUE(database.add(std::make_unique<BinaryValueObject>(*BinaryValueObject::create(3, "BV 3"))));
    EXPECT_TRUE(database.add(std::make_unique<AnalogInputObject>(*AnalogInputObject::create(4, "AI 4"))));
    EXPECT_TRUE(database.add(std::make_unique<AnalogValueObject>(*AnalogValueObject::create(5, "AV 5"))));
    return database;
}

// Remote writes carry encoded octets, while local writes take the PropertyValue itself, so this is
// needed for the former alone.
Octets real(float value) { return *encoded_property_value(V::Real{value}); }

class LocalWrites : public ServedTest {
protected:
    // The default arguments give TEST_F the default constructor it needs, and the derived fixtures
    // pass their own present value or targets to start in another stage.
    explicit LocalWrites(float present_value = 5.0F, std::vector<ObjectIdentifier> targets = {output_id, value_id})
        : ServedTest(staged_database(present_value, std::move(targets))) {}

    ServerState& state() { return *fixture.server->state(); }

    Result<PropertyValue> read(ObjectIdentifier object, PropertyIdentifier property,
                               std::optional<std::uint32_t> index = {}) {
        // The lambda takes what it needs as parameters and captures nothing: a coroutine copies
        // its parameters into its frame, whereas captures stay in the closure object, which would
        // have to outlive every suspension.
        return on_server(state(), [](ServerState& state, ObjectIdentifier object, PropertyIdentifier property,
                                     std::optional<std::uint32_t> index) -> boost::asio::awaitable<Result<PropertyValue>> {
            const BACnetObject* found = state.database.get(object);
            // An absent object comes back as an error, so a comparison with an expected value
            // fails in the test instead of dereferencing null.
            if (found == nullptr) co_return fail(object_error(ErrorCode::UNKNOWN_OBJECT));
            co_return found->read_property(property, index);
        }(state(), object, property, index));
    }
    Result<void> write_local(ObjectIdentifier object, LocalWrite write, PropertyValue value) {
        // The call returns when the server's coroutine has finished. The tests read the targets
        // straight afterwards, so they rely on the plan being carried out before the write
        // completes.
        return run(fixture.server->write_local_as(object, write, std::move(value)));
    }
    // Present_Value and the Staging object's slot of the priority array.
    void expect_target(ObjectIdentifier target, std::uint32_t present_value) {
        // Present_Value alone could come from another slot or from Relinquish_Default. Finding the
        // same value in slot 8 shows that the Staging object wrote it, which matters above all for
        // a target that is off, where an empty slot would read Null and not 0.
        EXPECT_EQ(read(target, P::PRESENT_VALUE), Result<PropertyValue>(V::Enumerated{present_value}))
            << to_debug(target);
        EXPECT_EQ(read(target, P::PRIORITY_ARRAY, staging_priority), Result<PropertyValue>(V::Enumerated{present_value}))
            << to_debug(target);
    }
    std::uint32_t reliability(ObjectIdentifier object) {
        auto value = read(object, P::RELIABILITY);
        // A failed read or a value of another type gives 0xFFFFFFFF, which equals none of the
        // reliabilities the tests expect, so the comparison fails.
        return value && value->as<V::Enumerated>() != nullptr ? value->as<V::Enumerated>()->value : 0xFFFFFFFF;
    }
};

// The test writes nothing itself: a present value of 5 is in stage 1, and the zeros in slot 8 can
// come from the start-up plan alone.
TEST_F(LocalWrites, StartUpPlanPutsTheTargetsInThePresentStage) {
    EXPECT_EQ(read(staging_id, P::PRESENT_STAGE), Result<PropertyValue>(V::Unsigned{1}));
    expect_target(output_id, 0);
    expect_target(value_id, 0);
    EXPECT_EQ(reliability(staging_id), Reliability::NO_FAULT_DETECTED.value);
}

class LocalWritesInStageTwo : public LocalWrites {
protected:
    // 15 is above the limit of 10 and below 20, so the device starts in stage 2 and its plan has
    // to turn the first target on.
    LocalWritesInStageTwo() : LocalWrites(15.0F) {}
};

TEST_F(LocalWritesInStageTwo, StartUpPlanPutsTheTargetsInThePresentStage) {
    expect_target(output_id, 1);
    expect_target(value_id, 0);
}

// WriteProperty and WritePropertyMultiple carry their plans out before the
// reply: the targets read changed as soon as it arrives.
TEST_F(LocalWrites, RemoteWritesCarryOutThePlanBeforeTheReply) {
    // Going from 5 to 25 moves the object from stage 1 to stage 3, which changes both targets from
    // 0 to 1. The write names no priority, and the targets are still written at the Staging
    // object's own.
    EXPECT_EQ(write(1, staging_id, P::PRESENT_VALUE, real(25.0F), std::nullopt),
              (Octets{0x20, 1, ConfirmedServiceChoice::WRITE_PROPERTY.value}));
    expect_target(output_id, 1);
    expect_target(value_id, 1);

    ByteBuffer request;
    ASSERT_TRUE(WritePropertyMultipleRequest::encode(
        {{{staging_id, {{P::PRESENT_VALUE, std::nullopt, real(5.0F), std::nullopt}}}}}, request));
    // This takes the object back to stage 1. Both targets have to return to 0, so values left over
    // from the first write cannot satisfy the checks below.
    EXPECT_EQ(fixture.exchange(confirmed(2, ConfirmedServiceChoice::WRITE_PROPERTY_MULTIPLE.value, request)),
              (Octets{0x20, 2, ConfirmedServiceChoice::WRITE_PROPERTY_MULTIPLE.value}));
    expect_target(output_id, 0);
    expect_target(value_id, 0);
}

TEST_F(LocalWrites, LocalWriteOfStagingPresentValueWritesTheTargets) {
    ASSERT_TRUE(write_local(staging_id, LocalPropertyWrite{P::PRESENT_VALUE, {}, {}}, V::Real{15.0F}));
    EXPECT_EQ(read(staging_id, P::PRESENT_STAGE), Result<PropertyValue>(V::Unsigned{2}));
    expect_target(output_id, 1);
    expect_target(value_id, 0);
}

class LocalWritesWithMissingTarget : public LocalWrites {
protected:
    // The missing target stands first, so a plan that gave up at its first failure would not reach
    // value_id. At 25 the stage is 3, whose second value is true, hence the 1 expected there.
    LocalWritesWithMissingTarget() : LocalWrites(25.0F, {missing_id, value_id}) {}
};

TEST_F(LocalWritesWithMissingTarget, PlanCompletesUnreliableAndStillWritesTheOthers) {
    EXPECT_EQ(reliability(staging_id), Reliability::UNRELIABLE_OTHER.value);
    expect_target(value_id, 1);
    // The next plan meets the same missing target.
    ASSERT_TRUE(write_local(staging_id, LocalPropertyWrite{P::PRESENT_VALUE, {}, {}}, V::Real{5.0F}));
    // The local write above succeeded although a target failed: its result speaks for the Staging
    // object's own property, and the target's failure shows in Reliability.
    EXPECT_EQ(reliability(staging_id), Reliability::UNRELIABLE_OTHER.value);
    expect_target(value_id, 0);
}

// A plan whose Staging object has made a newer one writes nothing, and its
// completion leaves Reliability alone.
TEST_F(LocalWrites, StalePlanStopsAtItsFirstWrite) {
    // Both writes go straight to the object and not through the server, so no plan is carried out
    // behind the test's back. The coroutine does not suspend between them, so nothing else on its
    // executor can come in between.
    auto plans = on_server(state(), [](ServerState& state) -> boost::asio::awaitable<std::vector<StagingWritePlan>> {
        BACnetObject* object = state.database.get_mut(staging_id);
        EXPECT_TRUE(object->write_property(P::PRESENT_VALUE, std::nullopt, V::Real{25.0F}, std::nullopt));
        // This plan belongs to stage 3 and would turn both targets on. The write after it moves
        // the object to stage 2, which makes a newer plan and the one held here stale.
        auto stale = take_staging_plans(state.database, std::span(&staging_id, 1));
        EXPECT_TRUE(object->write_property(P::PRESENT_VALUE, std::nullopt, V::Real{15.0F}, std::nullopt));
        co_return stale;
    }(state()));
    ASSERT_EQ(plans.size(), 1u);
    plans.front().writes.push_back({missing_id, true});  // would fail the plan, were it run
    EXPECT_TRUE(run([](BACnetServer& server, std::vector<StagingWritePlan> plans) -> boost::asio::awaitable<bool> {
        co_await server.execute_staging_plans(std::move(plans));
        co_return true;
    }(*fixture.server, std::move(plans))));
    // The zeros are those of the start-up plan. The stale plan would have left 1 in both targets,
    // and its added missing target would have made Reliability UNRELIABLE_OTHER.
    expect_target(output_id, 0);
    expect_target(value_id, 0);
    EXPECT_EQ(reliability(staging_id), Reliability::NO_FAULT_DETECTED.value);
}

TEST_F(LocalWrites, PresentValueSetAndRefusals) {
    // The host supplies the input's measured value this way, without the test setting
    // Out_Of_Service first.
    ASSERT_TRUE(write_local(input_id, LocalPresentValueSet{}, V::Real{21.5F}));
    EXPECT_EQ(read(input_id, P::PRESENT_VALUE), Result<PropertyValue>(V::Real{21.5F}));

    struct Case {
        const char* name;
        ObjectIdentifier object;
        LocalWrite write;
        PropertyValue value;
        Error error;
    };
    // The first case makes the same kind of write that the analog input accepted above. The third
    // asks for the name of analog_value_id while writing to input_id, and the last gives a Real to
    // a Boolean property.
    const Case cases[] = {
        {"analog value takes no input", analog_value_id, LocalPresentValueSet{}, V::Real{1.0F},
         object_error(ErrorCode::OPTIONAL_FUNCTIONALITY_NOT_SUPPORTED)},
        {"unknown object", missing_id, LocalPropertyWrite{P::PRESENT_VALUE, {}, {}}, V::Enumerated{1},
         object_error(ErrorCode::UNKNOWN_OBJECT)},
        {"name another object has", input_id, LocalPropertyWrite{P::OBJECT_NAME, {}, {}},
         V::CharacterString{"AV 5"}, object_error(ErrorCode::DUPLICATE_NAME)},
        {"object refuses the value", input_id, LocalPropertyWrite{P::OUT_OF_SERVICE, {}, {}}, V::Real{1.0F},
         property_error(ErrorCode::INVALID_DATA_TYPE)},
    };
    for (const Case& c : cases) {
        auto written = write_local(c.object, c.write, c.value);
        // The assertion has to come first, since error() may be asked of a failed result only.
        ASSERT_FALSE(written) << c.name;
        EXPECT_EQ(written.error(), c.error) << c.name << ": " << written.error().message();
    }
    // The refused rename must leave the old name in place.
    EXPECT_EQ(read(input_id, P::OBJECT_NAME), Result<PropertyValue>(V::CharacterString{"AI 4"}));
}

TEST_F(LocalWrites, RenameMovesTheNameIndex) {
    ASSERT_TRUE(write_local(input_id, LocalPropertyWrite{P::OBJECT_NAME, {}, {}}, V::CharacterString{"Outdoor"}));
    // The old name is free, the new one taken.
    EXPECT_TRUE(write_local(analog_value_id, LocalPropertyWrite{P::OBJECT_NAME, {}, {}}, V::CharacterString{"AI 4"}));
    // input_id gave up "AI 4" and now holds "Outdoor", so this fails only if the index followed
    // both halves of the first rename.
    auto taken = write_local(value_id, LocalPropertyWrite{P::OBJECT_NAME, {}, {}}, V::CharacterString{"Outdoor"});
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(), object_error(ErrorCode::DUPLICATE_NAME));
}

// A target a plan drives into alarm: its event notification goes out first,
// then its subscriber's COV notification, which already shows the alarm in
// Status_Flags, as after every other write.
class LocalWritesIntoAlarm : public ServedTest {
protected:
    LocalWritesIntoAlarm() : ServedTest(alarming_database()) {}

    // It is static because it runs to build the argument of the base constructor, before there is
    // an object to call a member on.
    static ObjectDatabase alarming_database() {
        ObjectDatabase database = device_database();
        // Starting in stage 1 writes 0 to BV 3, so it is not in alarm until the test moves the
        // stage.
        EXPECT_TRUE(database.add(std::make_unique<StagingObject>(staging(5.0F, {output_id, value_id}))));
        EXPECT_TRUE(database.add(std::make_unique<BinaryOutputObject>(*BinaryOutputObject::create(2, "BO 2"))));
        auto value = BinaryValueObject::create(3, "BV 3");
        EXPECT_TRUE(value);
        // Wrapping each setting in V gives the three pairs one type, which the braced list needs.
        // The bit string has 5 unused bits, so 0xE0 leaves three bits, all set: every event
        // transition is enabled.
        for (auto [property, setting] : {std::pair{P::ALARM_VALUE, V(V::Enumerated{1})},
                                         std::pair{P::EVENT_ENABLE, V(V::BitString{5, {0xE0}})},
                                         std::pair{P::NOTIFICATION_CLASS, V(V::Unsigned{5})}}) {
            EXPECT_TRUE(value->write_property(property, std::nullopt, setting, std::nullopt)) << property.value;
        }
        EXPECT_TRUE(database.add(std::make_unique<BinaryValueObject>(std::move(*value))));
        // Class 5 is the one BV 3 names above. The recipient is the peer at MAC 0x02, the window
        // covers every day in full so the hour of the run does not matter, and the false asks for
        // unconfirmed notifications, which next_unconfirmed can read.
        add_notification_class(database, 5,
                               {{days_of_week::all, {0, 0, 0, 0}, {23, 59, 59, 99},
                                 BACnetRecipient{BACnetRecipient::Address{0, {0x02}}}, 9, false,
                                 event_transitions::all}},
                               {100, 110, 120}, 0);
        return database;
    }

    // The service choice and data of the next unconfirmed request sent.
    std::optional<std::pair<std::uint8_t, Octets>> next_unconfirmed() {
        auto sent = next_decoded(fixture.inbox, 2s);
        if (!sent) return std::nullopt;
        const auto* request = std::get_if<UnconfirmedRequest>(&sent->apdu);
        // A request of another kind ends as nullopt, just as a time-out does. It is taken from the
        // inbox either way, so successive calls check the order of sending.
        if (request == nullptr) return std::nullopt;
        return std::pair{request->service_choice.value, request->service_request.to_vector()};
    }
};

TEST_F(LocalWritesIntoAlarm, EachTargetIsEvaluatedBeforeItsSubscribersAreNotified) {
    ByteBuffer subscribe;
    ASSERT_TRUE(SubscribeCOVRequest::encode({1, value_id, false, 0}, subscribe));
    ASSERT_EQ(fixture.exchange(confirmed(1, ConfirmedServiceChoice::SUBSCRIBE_COV.value, subscribe)),
              (Octets{0x20, 1, ConfirmedServiceChoice::SUBSCRIBE_COV.value}));
    // A new subscription is answered with a first notification. It has to be taken out here, or it
    // would be read as the one that follows the write.
    const auto initial = next_unconfirmed();
    ASSERT_TRUE(initial);
    ASSERT_EQ(initial->first, UnconfirmedServiceChoice::UNCONFIRMED_COV_NOTIFICATION.value);

    // Stage 3 turns both targets on: BV 3 reaches its alarm value.
    ASSERT_TRUE(run(fixture.server->write_local_as(staging_id, LocalPropertyWrite{P::PRESENT_VALUE, {}, {}},
                                                   V::Real{25.0F})));
    const auto event = next_unconfirmed();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->first, UnconfirmedServiceChoice::UNCONFIRMED_EVENT_NOTIFICATION.value);
    const auto cov = next_unconfirmed();
    ASSERT_TRUE(cov);
    EXPECT_EQ(cov->first, UnconfirmedServiceChoice::UNCONFIRMED_COV_NOTIFICATION.value);
    // Its Status_Flags: [0] Status_Flags, [2] IN_ALARM.
    const Octets in_alarm{0x09, 0x6F, 0x2E, 0x82, 0x04, 0x80, 0x2F};
    // The octets are searched for within the encoded list of values, so the place of Status_Flags
    // in it does not matter. The bit string at the end of the pattern has 4 unused bits and 0x80,
    // which is IN_ALARM set and the other three flags clear.
    EXPECT_NE(std::search(cov->second.begin(), cov->second.end(), in_alarm.begin(), in_alarm.end()),
              cov->second.end());
}

}  // namespace
}  // namespace bacnet::server_test::local_writes_test
