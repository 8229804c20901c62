/*
 * Exercises how a staging object turns an analog present value into one of several stages, and
 * that stage into on/off values for a list of binary targets. A property write or an explicit
 * evaluation picks the stage. If the targets then need writing, the object holds a plan that the
 * caller takes once, carries out and reports back under the plan's generation number. That number
 * ties the steps together, because a report for an older generation must be ignored. The tests
 * start from one valid three-stage configuration and change a single part of it, so the expected
 * stages and errors can be worked out from its limits and deadbands.
 */
#include "bacnet/objects/staging.hpp"

#include "object_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace bacnet::staging_test {
namespace {

using namespace test;
using P = PropertyIdentifier;
using V = PropertyValue;

// NaN compares false with everything, so a plain range test written as "refuse if below or above"
// would let it through. The tests feed it to several float fields to make sure that it is refused
// explicitly.
constexpr float nan_value = std::numeric_limits<float>::quiet_NaN();
constexpr float inf_value = std::numeric_limits<float>::infinity();

ObjectIdentifier binary_output(std::uint32_t instance) { return {ObjectType::BINARY_OUTPUT, instance}; }
ObjectIdentifier binary_value(std::uint32_t instance) { return {ObjectType::BINARY_VALUE, instance}; }
// An empty device identifier means the object lives in the same device as the stager, which is the
// form the accepted configurations here use.
BACnetDeviceObjectReference local(ObjectIdentifier object) { return {std::nullopt, object}; }

// Limits 10, 20, 30, deadband 1 each, Min_Pres_Value 0, two targets.
StagingConfig three_stages() {
    StagingConfig config;
    config.present_value = 5.0F;
    config.min_pres_value = 0.0F;
    config.units = 98;
    config.priority_for_writing = 10;
    // Each stage holds its limit, one value per target and its deadband. A stage is held from 1
    // below the previous limit to 1 above its own, so stage 1 holds 0 to 11, stage 2 holds 9 to 21
    // and stage 3 holds 19 to 31. The ranges overlap by 2 around each inner limit, which keeps a
    // value hovering there from switching back and forth.
    config.stages = {{10.0F, {false, false}, 1.0F}, {20.0F, {true, false}, 1.0F}, {30.0F, {true, true}, 1.0F}};
    // The order matters: the first value of each stage belongs to the first target and the second
    // value to the second. Changing the number of targets means changing every stage's value list
    // as well.
    config.target_references = {local(binary_output(1)), local(binary_value(2))};
    return config;
}

// Creation stores the configuration without choosing a stage, so a test that needs a settled
// object must first write Present_Value or take a plan.
StagingObject make(StagingConfig config = three_stages()) {
    auto object = StagingObject::create(7, "stager", std::move(config));
    EXPECT_TRUE(object) << (object ? "" : to_debug(object.error()));
    return std::move(*object);
}

V real(float value) { return V::Real{value}; }

// Elements of the Stages array travel as encoded octets, not as a structured value. Tests
// therefore build both their input and their expected reads through this encoder and compare
// octets.
V encoded(const BACnetStageLimitValue& stage) {
    ByteBuffer buffer;
    encode_stage_limit_value(buffer, stage);
    return V::ApplicationData{std::move(buffer).take()};
}

// Unlike the stage encoder, this one returns a result that has to be checked, otherwise a failed
// encoding would go on as an incomplete value.
V encoded(const BACnetDeviceObjectReference& reference) {
    ByteBuffer buffer;
    EXPECT_TRUE(encode_device_object_reference(buffer, reference));
    return V::ApplicationData{std::move(buffer).take()};
}

// Returns the result instead of asserting on it, so the same helper serves accepted and refused
// writes. No index addresses the whole property, and no write priority is passed.
Result<void> write(StagingObject& object, P property, V value, BACnetObject::ArrayIndex index = std::nullopt) {
    return object.write_property(property, index, std::move(value), std::nullopt);
}

// The counter goes up when an evaluation calls for new target writes and stays put when the stage
// is held, so comparing it before and after a write shows whether that write had any effect on the
// targets.
std::uint64_t generation(const StagingObject& object) { return object.staging_generation(); }

TEST(StagingSelection, HoldBandsAndForcedEvaluation) {
    const auto config = three_stages();
    // The expected pair is the chosen stage and whether a plan must be made. The two are
    // independent: a forced evaluation can ask for a plan while the stage number stays the same.
    struct Case {
        std::uint32_t present;
        float x;
        bool forced;
        StageSelection expected;
    };
    const Case cases[] = {
        {0, 15.0F, false, {2, true}},   // no stage yet: the plain rule
        {2, 20.5F, false, {2, false}},  // inside stage 2's band (9 to 21)
        {2, 21.0F, false, {2, false}},  // band ends are included
        {2, 9.0F, false, {2, false}},
        {2, 21.5F, false, {3, true}},
        {2, 8.5F, false, {1, true}},
        {3, 19.5F, false, {3, false}},  // stage 3's band is 19 to 31
        {3, 18.5F, false, {2, true}},
        {1, 0.0F, false, {1, false}},   // stage 1's band starts at Min_Pres_Value
        {2, 20.5F, true, {3, true}},    // forced: the plain rule inside the band
        {2, 15.0F, true, {2, true}},    // forced on the same stage still plans
        {0, 35.0F, false, {3, true}},   // above every limit: the last stage
        {9, 15.0F, false, {2, true}},   // a stage beyond the count holds nothing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "from " << c.present << " at " << c.x << (c.forced ? " forced" : ""));
        // The function works on plain arguments and needs no object. Stage numbers start at 1,
        // which leaves 0 free to mean that no stage has been chosen. At 20.5 from stage 2 the held
        // range ends at 21, so the stage stays 2; forced, 20.5 is above the limit 20 and gives 3.
        EXPECT_EQ(select_stage(config.stages, config.min_pres_value, c.present, c.x, c.forced), c.expected);
    }
}

TEST(StagingObject, PresentValueWritesMakePlansOnlyOnStageChanges) {
    auto object = make();
    // The configured 5.0 would fall in stage 1, but nothing has been evaluated since creation. The
    // read has to report an uninitialized value rather than a made-up stage.
    EXPECT_TRUE(fails_with(object.read_property(P::PRESENT_STAGE, {}), property(ErrorCode::VALUE_NOT_INITIALIZED)));
    EXPECT_EQ(generation(object), 0u);

    ASSERT_TRUE(write(object, P::PRESENT_VALUE, real(15.0F)));
    EXPECT_EQ(object.read_property(P::PRESENT_STAGE, {}), unsigned_value(2));
    // The plan carries the target writes, the identifier of the stager as their source, generation
    // 1 and the configured priority 10. The values are those of stage 2, in target order.
    const StagingWritePlan stage_two{
        {{binary_output(1), true}, {binary_value(2), false}}, object.object_identifier(), 1, 10};
    EXPECT_EQ(object.take_staging_write_plan(), stage_two);
    // Taking a plan removes it, so a caller that polls does not repeat the writes.
    EXPECT_EQ(object.take_staging_write_plan(), std::nullopt);

    // Inside the hold band: nothing moves, the priority of the write is ignored.
    ASSERT_TRUE(object.write_property(P::PRESENT_VALUE, std::nullopt, real(20.5F), std::uint8_t{0}));
    EXPECT_EQ(object.take_staging_write_plan(), std::nullopt);
    EXPECT_EQ(generation(object), 1u);

    // 21.5 is past the upper end 21 of stage 2's range, so the stage moves to 3 and the generation
    // goes from 1 to 2.
    ASSERT_TRUE(write(object, P::PRESENT_VALUE, real(21.5F)));
    const auto plan = object.take_staging_write_plan();
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->generation, 2u);
    EXPECT_EQ(plan->writes, (std::vector<StagingTargetWrite>{{binary_output(1), true}, {binary_value(2), true}}));

    // A forced evaluation inside the band re-applies the plain rule.
    ASSERT_TRUE(write(object, P::PRESENT_VALUE, real(19.5F)));
    // 19.5 is below the limit 20 but still inside stage 3's range of 19 to 31, so the write alone
    // leaves the stage at 3.
    EXPECT_EQ(object.read_property(P::PRESENT_STAGE, {}), unsigned_value(3));
    // Forcing drops the hold, and by the plain rule 19.5 lies between the limits 10 and 20, hence
    // stage 2 and generation 3.
    object.evaluate(true);
    EXPECT_EQ(object.read_property(P::PRESENT_STAGE, {}), unsigned_value(2));
    EXPECT_EQ(object.take_staging_write_plan()->generation, 3u);
}

TEST(StagingObject, FirstTakeEstablishesTheStage) {
    auto config = three_stages();
    config.present_value = 25.0F;
    auto object = make(config);
    // No property has been written yet, so the take itself must run the first evaluation. Without
    // that, a newly created object would leave its targets untouched until someone wrote to it. 25
    // lies between 20 and 30, which gives stage 3.
    const auto plan = object.take_staging_write_plan();
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->generation, 1u);
    EXPECT_EQ(plan->writes, (std::vector<StagingTargetWrite>{{binary_output(1), true}, {binary_value(2), true}}));
    EXPECT_EQ(object.read_property(P::PRESENT_STAGE, {}), unsigned_value(3));
    EXPECT_EQ(object.take_staging_write_plan(), std::nullopt);
}

TEST(StagingObject, PresentValueIsClampedToTheStageRange) {
    auto config = three_stages();
    config.present_value = 99.0F;
    auto object = make(config);
    // The configured 99 does not make creation fail; it is pulled down to the last limit, 30.
    EXPECT_EQ(object.read_property(P::PRESENT_VALUE, {}), real(30.0F));

    struct Case {
        float written;
        float read;
    };
    // The order of the cases matters: the last one leaves 12.5 in the object, and the check after
    // the refused writes relies on that value.
    for (const auto& c : {Case{100.0F, 30.0F}, Case{-5.0F, 0.0F}, Case{12.5F, 12.5F}}) {
        ASSERT_TRUE(write(object, P::PRESENT_VALUE, real(c.written)));
        EXPECT_EQ(object.read_property(P::PRESENT_VALUE, {}), real(c.read)) << c.written;
    }
    // Finite values outside the range are clamped, but infinity is refused, and a Double is
    // refused even when its number would fit. Neither may disturb the stored value.
    EXPECT_TRUE(fails_with(write(object, P::PRESENT_VALUE, real(inf_value)), property(ErrorCode::VALUE_OUT_OF_RANGE)));
    EXPECT_TRUE(fails_with(write(object, P::PRESENT_VALUE, V::Double{15.0}), property(ErrorCode::INVALID_DATA_TYPE)));
    EXPECT_EQ(object.read_property(P::PRESENT_VALUE, {}), real(12.5F));

    // Raising Min_Pres_Value above Present_Value pulls it up and re-evaluates.
    ASSERT_TRUE(write(object, P::PRESENT_VALUE, real(2.0F)));
    const auto before = generation(object);
    ASSERT_TRUE(write(object, P::MIN_PRES_VALUE, real(5.0F)));
    EXPECT_EQ(object.read_property(P::PRESENT_VALUE, {}), real(5.0F));
    EXPECT_EQ(object.read_property(P::MIN_PRES_VALUE, {}), real(5.0F));
    // Stage 1 was already present at 2.0 and is still right at 5.0, yet the generation rises.
    // Changing the minimum evaluates afresh instead of holding the stage, so the targets get stage
    // 1's values again.
    EXPECT_EQ(generation(object), before + 1);
    EXPECT_EQ(object.take_staging_write_plan()->writes,
              (std::vector<StagingTargetWrite>{{binary_output(1), false}, {binary_value(2), false}}));
    // The same value again changes nothing; a value inside stage 1's band is refused.
    ASSERT_TRUE(write(object, P::MIN_PRES_VALUE, real(5.0F)));
    EXPECT_EQ(generation(object), before + 1);
    // The minimum must lie strictly below the first limit less its deadband, here 10 - 1 = 9. So
    // 9.0 itself is refused as well as 9.5.
    for (float refused : {9.0F, 9.5F, nan_value}) {
        EXPECT_TRUE(
            fails_with(write(object, P::MIN_PRES_VALUE, real(refused)), property(ErrorCode::VALUE_OUT_OF_RANGE)))
            << refused;
    }
    EXPECT_EQ(object.read_property(P::MIN_PRES_VALUE, {}), real(5.0F));
}

TEST(StagingObject, ConfigurationRefusals) {
    using Edit = void (*)(StagingConfig&);
    const Error out_of_range = property(ErrorCode::VALUE_OUT_OF_RANGE);
    const Error remote_target = property(ErrorCode::OPTIONAL_FUNCTIONALITY_NOT_SUPPORTED);
    struct Case {
        const char* name;
        // A lambda without captures converts to this plain function pointer, so each case can hold
        // its own edit in a constant table.
        Edit edit;
        Error expected;
    };
    // Each edit breaks a valid configuration, so the expected error can be traced to that edit. In
    // the overlap case the first deadband reaches up to 10 + 3 = 13 while the second starts at 12
    // - 0 = 12.
    const Case cases[] = {
        {"present value NaN", [](StagingConfig& c) { c.present_value = nan_value; }, out_of_range},
        {"priority 0", [](StagingConfig& c) { c.priority_for_writing = 0; }, out_of_range},
        {"priority 17", [](StagingConfig& c) { c.priority_for_writing = 17; }, out_of_range},
        {"two names for three stages",
         [](StagingConfig& c) { c.stage_names = std::vector<std::string>{"low", "high"}; }, out_of_range},
        {"target in another device",
         [](StagingConfig& c) {
             c.target_references[1].device_identifier = ObjectIdentifier{ObjectType::DEVICE, 9};
         },
         remote_target},
        {"analog target",
         [](StagingConfig& c) { c.target_references[0].object_identifier = {ObjectType::ANALOG_OUTPUT, 1}; },
         out_of_range},
        {"one stage", [](StagingConfig& c) { c.stages.resize(1); }, out_of_range},
        {"infinite limit", [](StagingConfig& c) { c.stages[2].limit = inf_value; }, out_of_range},
        {"NaN deadband", [](StagingConfig& c) { c.stages[1].deadband = nan_value; }, out_of_range},
        {"negative deadband", [](StagingConfig& c) { c.stages[0].deadband = -0.5F; }, out_of_range},
        {"a value missing", [](StagingConfig& c) { c.stages[1].values.pop_back(); }, out_of_range},
        {"limits not rising", [](StagingConfig& c) { c.stages[1].limit = 10.0F; }, out_of_range},
        {"overlapping bands",
         [](StagingConfig& c) {
             c.stages[0] = {10.0F, {false, false}, 3.0F};
             c.stages[1] = {12.0F, {true, false}, 0.0F};
         },
         out_of_range},
        {"min inside the first band", [](StagingConfig& c) { c.min_pres_value = 9.5F; }, out_of_range},
        {"min at the first band's edge", [](StagingConfig& c) { c.min_pres_value = 9.0F; }, out_of_range},
        {"min NaN", [](StagingConfig& c) { c.min_pres_value = nan_value; }, out_of_range},
        // The checks run in order: the target check comes before the stage list.
        {"remote target and one stage",
         [](StagingConfig& c) {
             c.stages.resize(1);
             c.target_references[0].device_identifier = ObjectIdentifier{ObjectType::DEVICE, 9};
         },
         remote_target},
    };
    for (const auto& c : cases) {
        auto config = three_stages();
        c.edit(config);
        EXPECT_TRUE(fails_with(StagingObject::validate_config(config), c.expected)) << c.name;
        // Creation must refuse with the same error as the validator, so that a caller can check a
        // configuration beforehand and rely on the answer.
        EXPECT_TRUE(fails_with(StagingObject::create(1, "s", config), c.expected)) << c.name;
    }

    auto touching = three_stages();
    // Negative zero is a legal deadband: it compares equal to zero, so a check for values below
    // zero accepts it, while a test of the sign bit would not.
    touching.stages[0] = {10.0F, {false, false}, -0.0F};
    // Deadbands that only touch are allowed between neighboring stages, unlike the minimum, which
    // has to stay strictly below the first one.
    touching.stages[1] = {11.0F, {true, false}, 1.0F};  // 10 + 0 <= 11 - 1
    touching.stage_names = std::vector<std::string>{"a", "b", "c"};
    EXPECT_TRUE(StagingObject::validate_config(touching));

    // Instance numbers have 22 bits, so 4194304 is one more than the field can hold. This failure
    // comes back as an error kind, not as a property error.
    const auto too_high = StagingObject::create(4194304, "s", three_stages());
    ASSERT_FALSE(too_high);
    EXPECT_EQ(too_high.error().kind(), ErrorKind::OutOfRange);
    auto broken = three_stages();
    broken.stages.resize(1);
    // With both the configuration and the instance number wrong, the configuration error is the
    // one reported, so it is checked first.
    EXPECT_TRUE(fails_with(StagingObject::create(4194304, "s", broken), out_of_range));
}

TEST(StagingObject, WildcardTargetGetsNoWrite) {
    auto config = three_stages();
    // The highest instance number marks a reference that points to no object. It is a valid array
    // element and keeps its place in the list.
    config.target_references = {local(binary_output(1)), local(binary_value(ObjectIdentifier::max_instance)),
                                local({ObjectType::BINARY_LIGHTING_OUTPUT, 3})};
    config.stages = {{10.0F, {false, false, false}, 1.0F}, {20.0F, {true, true, false}, 1.0F},
                     {30.0F, {false, true, true}, 1.0F}};
    config.present_value = 25.0F;
    auto object = make(config);
    // 25 selects stage 3 with the values false, true, true. The middle value is dropped together
    // with its target and the third still goes to the third target; values must be matched by
    // position before the empty reference is skipped.
    EXPECT_EQ(object.take_staging_write_plan()->writes,
              (std::vector<StagingTargetWrite>{{binary_output(1), false},
                                               {{ObjectType::BINARY_LIGHTING_OUTPUT, 3}, true}}));
}

TEST(StagingObject, CompletionSetsReliabilityOnlyForTheCurrentPlan) {
    auto object = make();
    // The first take evaluates the configured 5.0 and yields a plan for stage 1, which gives the
    // test a generation to report on.
    auto plan = object.take_staging_write_plan();
    ASSERT_TRUE(plan);

    // Out of service after the plan was taken: its completion is stale.
    ASSERT_TRUE(write(object, P::OUT_OF_SERVICE, V::Boolean{true}));
    EXPECT_FALSE(object.complete_staging_write_plan(plan->generation, false));
    EXPECT_EQ(object.read_property(P::RELIABILITY, {}), enumerated(Reliability::NO_FAULT_DETECTED.value));
    EXPECT_FALSE(object.complete_staging_write_plan(generation(object), false));  // out of service

    // While out of service stage changes make no plan.
    ASSERT_TRUE(write(object, P::PRESENT_VALUE, real(25.0F)));
    // The stage keeps following Present_Value while out of service; only the plan for the targets
    // is withheld.
    EXPECT_EQ(object.read_property(P::PRESENT_STAGE, {}), unsigned_value(3));
    EXPECT_EQ(object.take_staging_write_plan(), std::nullopt);

    // Back in service: a fresh plan for the present stage.
    ASSERT_TRUE(write(object, P::OUT_OF_SERVICE, V::Boolean{false}));
    // The stage moved from 1 to 3 while no plans were made, so the targets are behind. Returning
    // to service has to produce a plan even though Present_Value does not change at that moment.
    plan = object.take_staging_write_plan();
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->generation, generation(object));
    EXPECT_EQ(plan->writes, (std::vector<StagingTargetWrite>{{binary_output(1), true}, {binary_value(2), true}}));

    EXPECT_TRUE(object.complete_staging_write_plan(plan->generation, false));
    EXPECT_EQ(object.read_property(P::RELIABILITY, {}), enumerated(Reliability::UNRELIABLE_OTHER.value));
    // The first flag takes the highest bit, so 0x40 is the second of the four, the fault flag. It
    // follows from the reliability set by the failed completion.
    EXPECT_EQ(object.read_property(P::STATUS_FLAGS, {}), V(V::BitString{4, {0x40}}));
    // The same failure reported twice returns false because reliability does not change the second
    // time. The generation is still current, though, so a later success is accepted and clears the
    // fault.
    EXPECT_FALSE(object.complete_staging_write_plan(plan->generation, false));
    EXPECT_TRUE(object.complete_staging_write_plan(plan->generation, true));
    EXPECT_EQ(object.read_property(P::RELIABILITY, {}), enumerated(Reliability::NO_FAULT_DETECTED.value));

    // A later stage change makes the old generation stale.
    ASSERT_TRUE(write(object, P::PRESENT_VALUE, real(5.0F)));
    // The stage change to 1 is enough to outdate the old plan; the new one need not have been
    // taken. Otherwise a late failure would be blamed on writes that are no longer wanted.
    EXPECT_FALSE(object.complete_staging_write_plan(plan->generation, false));
}

TEST(StagingObject, StagesWrites) {
    auto object = make();
    ASSERT_TRUE(write(object, P::PRESENT_VALUE, real(15.0F)));
    ASSERT_TRUE(object.take_staging_write_plan());
    const auto config = three_stages();
    const auto original = object.read_property(P::STAGES, {});

    std::vector<V> longer;
    for (const auto& stage : config.stages) longer.push_back(encoded(stage));
    // Built before the fourth element is added, so it holds exactly the stored stages and can
    // serve later as the write that changes nothing.
    const auto same = V(V::List{longer});
    longer.push_back(encoded(BACnetStageLimitValue{40.0F, {true, true}, 1.0F}));
    // The octets are a valid stage with one more octet behind them. A decoder that stops after the
    // first complete element would accept this, so the write must also check that the input is
    // used up.
    auto leftover = std::get<V::ApplicationData>(encoded(config.stages[1]).storage());
    leftover.octets.push_back(0x10);

    // It collides on the lower side too: 20 - 9.5 = 10.5 is below the first stage's 10 + 1 = 11.
    const BACnetStageLimitValue overlapping{20.0F, {true, false}, 9.5F};  // 20 + 9.5 > 30 - 1
    struct Case {
        const char* name;
        BACnetObject::ArrayIndex index;
        V value;
        Error expected;
    };
    // The list covers whole-array writes, which have no index, and single elements counted from 1.
    // Index 0 is the element count, which can be read but not written, so the array keeps its
    // size.
    const Case cases[] = {
        {"one element too many", std::nullopt, V::List{longer}, property(ErrorCode::VALUE_OUT_OF_RANGE)},
        {"not a list", std::nullopt, encoded(config.stages[0]), property(ErrorCode::INVALID_DATA_TYPE)},
        {"index 0", 0, unsigned_value(3), property(ErrorCode::WRITE_ACCESS_DENIED)},
        {"index beyond the count", 4, encoded(config.stages[0]), property(ErrorCode::INVALID_ARRAY_INDEX)},
        {"element not ApplicationData", 2, real(20.0F), property(ErrorCode::INVALID_DATA_TYPE)},
        {"octets left over", 2, leftover, property(ErrorCode::INVALID_DATA_ENCODING)},
        {"undecodable", 2, V::ApplicationData{{0x91, 0x00}}, property(ErrorCode::INVALID_DATA_ENCODING)},
        {"bands overlap", 2, encoded(overlapping), property(ErrorCode::VALUE_OUT_OF_RANGE)},
        {"wrong value count", 2, encoded(BACnetStageLimitValue{20.0F, {true}, 1.0F}),
         property(ErrorCode::VALUE_OUT_OF_RANGE)},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(fails_with(write(object, P::STAGES, c.value, c.index), c.expected)) << c.name;
        // Checked after every refusal, because a write must be fully decoded and validated before
        // any of it is stored.
        EXPECT_EQ(object.read_property(P::STAGES, {}), original) << c.name;
    }
    EXPECT_EQ(object.take_staging_write_plan(), std::nullopt);

    // The stored list again: nothing changes.
    const auto before = generation(object);
    // Writing the stored stages back succeeds without a new generation, so a client that rewrites
    // the same configuration does not cause target writes.
    ASSERT_TRUE(write(object, P::STAGES, same));
    EXPECT_EQ(generation(object), before);

    // A new second stage: the object is reset and re-evaluated (15 now in stage 2 with new values).
    const BACnetStageLimitValue replacement{18.0F, {false, true}, 2.0F};
    // The new deadband fits between its neighbors, as 10 + 1 <= 18 - 2 and 18 + 2 <= 30 - 1. The
    // stage number stays 2 for 15, but its values are now false and true, so a plan is needed
    // although the stage did not move.
    ASSERT_TRUE(write(object, P::STAGES, encoded(replacement), 2));
    EXPECT_EQ(object.read_property(P::STAGES, 2), encoded(replacement));
    EXPECT_EQ(object.read_property(P::MAX_PRES_VALUE, {}), real(30.0F));
    const auto plan = object.take_staging_write_plan();
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->generation, before + 1);
    EXPECT_EQ(plan->writes, (std::vector<StagingTargetWrite>{{binary_output(1), false}, {binary_value(2), true}}));

    // Lowering the last limit clamps Present_Value.
    ASSERT_TRUE(write(object, P::PRESENT_VALUE, real(30.0F)));
    // The maximum is not stored on its own terms; it follows the last limit. Going from 30 to 25
    // therefore lowers Max_Pres_Value, and Present_Value at 30 has to come down with it.
    ASSERT_TRUE(write(object, P::STAGES, encoded(BACnetStageLimitValue{25.0F, {true, true}, 1.0F}), 3));
    EXPECT_EQ(object.read_property(P::PRESENT_VALUE, {}), real(25.0F));
    EXPECT_EQ(object.read_property(P::MAX_PRES_VALUE, {}), real(25.0F));
}

TEST(StagingObject, TargetReferencesWrites) {
    auto object = make();
    ASSERT_TRUE(write(object, P::PRESENT_VALUE, real(25.0F)));
    ASSERT_TRUE(object.take_staging_write_plan());
    struct Case {
        const char* name;
        BACnetObject::ArrayIndex index;
        V value;
        Error expected;
    };
    // The single-element list is refused because each stage still holds two values, and targets
    // and values must match in number. A plain object identifier is refused as well: an element
    // has to arrive as an encoded reference.
    const Case cases[] = {
        {"remote target", 1,
         encoded(BACnetDeviceObjectReference{ObjectIdentifier{ObjectType::DEVICE, 5}, binary_output(9)}),
         property(ErrorCode::OPTIONAL_FUNCTIONALITY_NOT_SUPPORTED)},
        {"analog target", 1, encoded(local({ObjectType::ANALOG_VALUE, 9})), property(ErrorCode::VALUE_OUT_OF_RANGE)},
        {"one element", std::nullopt, V::List{{encoded(local(binary_output(9)))}},
         property(ErrorCode::VALUE_OUT_OF_RANGE)},
        {"index 0", 0, unsigned_value(2), property(ErrorCode::WRITE_ACCESS_DENIED)},
        {"index beyond the count", 3, encoded(local(binary_output(9))), property(ErrorCode::INVALID_ARRAY_INDEX)},
        {"plain identifier", 1, V(binary_output(9)), property(ErrorCode::INVALID_DATA_TYPE)},
        {"undecodable", 1, V::ApplicationData{{0x0C, 0x00}}, property(ErrorCode::INVALID_DATA_ENCODING)},
    };
    const auto original = object.read_property(P::TARGET_REFERENCES, {});
    for (const auto& c : cases) {
        EXPECT_TRUE(fails_with(write(object, P::TARGET_REFERENCES, c.value, c.index), c.expected)) << c.name;
        EXPECT_EQ(object.read_property(P::TARGET_REFERENCES, {}), original) << c.name;
    }

    const auto before = generation(object);
    // Comparing with the stored reference first avoids a new generation when nothing changes.
    ASSERT_TRUE(write(object, P::TARGET_REFERENCES, encoded(local(binary_value(2))), 2));  // unchanged
    EXPECT_EQ(generation(object), before);

    ASSERT_TRUE(write(object, P::TARGET_REFERENCES,
                      V::List{{encoded(local(binary_output(1))), encoded(local(binary_output(8)))}}));
    EXPECT_EQ(object.read_property(P::TARGET_REFERENCES, 2), encoded(local(binary_output(8))));
    // The plan covers both targets, including the first, which did not change. Stage 3 still
    // applies at 25, so the new second target receives that stage's value.
    EXPECT_EQ(object.take_staging_write_plan()->writes,
              (std::vector<StagingTargetWrite>{{binary_output(1), true}, {binary_output(8), true}}));
}

TEST(StagingObject, ScalarWriteRules) {
    auto object = make();
    struct Case {
        const char* name;
        P property;
        BACnetObject::ArrayIndex index;
        V value;
        Error expected;
    };
    // Several refusals depend on state, not just on the property: reliability can be written only
    // while out of service, and stage names only when configured. Properties the object does not
    // have also give a write access error here, whereas reading them gives an unknown property
    // error.
    const Case cases[] = {
        {"index with a scalar", P::PRESENT_VALUE, 1, real(15.0F), property(ErrorCode::PROPERTY_IS_NOT_AN_ARRAY)},
        {"reliability in service", P::RELIABILITY, std::nullopt, enumerated(7),
         property(ErrorCode::WRITE_ACCESS_DENIED)},
        {"priority 0", P::PRIORITY_FOR_WRITING, std::nullopt, unsigned_value(0),
         property(ErrorCode::VALUE_OUT_OF_RANGE)},
        {"priority 17", P::PRIORITY_FOR_WRITING, std::nullopt, unsigned_value(17),
         property(ErrorCode::VALUE_OUT_OF_RANGE)},
        {"priority as Enumerated", P::PRIORITY_FOR_WRITING, std::nullopt, enumerated(8),
         property(ErrorCode::INVALID_DATA_TYPE)},
        {"out of service as Unsigned", P::OUT_OF_SERVICE, std::nullopt, unsigned_value(1),
         property(ErrorCode::INVALID_DATA_TYPE)},
        {"empty name", P::OBJECT_NAME, std::nullopt, text(""), property(ErrorCode::VALUE_OUT_OF_RANGE)},
        {"units", P::UNITS, std::nullopt, enumerated(62), property(ErrorCode::WRITE_ACCESS_DENIED)},
        {"present stage", P::PRESENT_STAGE, std::nullopt, unsigned_value(1), property(ErrorCode::WRITE_ACCESS_DENIED)},
        {"max pres value", P::MAX_PRES_VALUE, std::nullopt, real(40.0F), property(ErrorCode::WRITE_ACCESS_DENIED)},
        {"unknown property", P::PRIORITY_ARRAY, std::nullopt, real(1.0F), property(ErrorCode::WRITE_ACCESS_DENIED)},
        {"stage names not configured", P::STAGE_NAMES, 1, text("a"), property(ErrorCode::WRITE_ACCESS_DENIED)},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(fails_with(write(object, c.property, c.value, c.index), c.expected)) << c.name;
    }

    ASSERT_TRUE(write(object, P::OBJECT_NAME, text("renamed")));
    ASSERT_TRUE(write(object, P::DESCRIPTION, text("boiler stages")));
    EXPECT_EQ(object.object_name(), "renamed");
    EXPECT_EQ(object.read_property(P::DESCRIPTION, {}), text("boiler stages"));

    // Written before the first plan is taken, so the plan must carry 8 and not the configured 10.
    ASSERT_TRUE(write(object, P::PRIORITY_FOR_WRITING, unsigned_value(8)));
    const auto plan = object.take_staging_write_plan();
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->priority, 8u);
    EXPECT_EQ(object.read_property(P::PRIORITY_FOR_WRITING, {}), unsigned_value(8));

    // Opens reliability for writing. The value is still checked: 11 is refused, 64 is accepted,
    // and an Unsigned is refused for its type.
    ASSERT_TRUE(write(object, P::OUT_OF_SERVICE, V::Boolean{true}));
    EXPECT_TRUE(fails_with(write(object, P::RELIABILITY, enumerated(11)), property(ErrorCode::VALUE_OUT_OF_RANGE)));
    EXPECT_TRUE(fails_with(write(object, P::RELIABILITY, unsigned_value(7)), property(ErrorCode::INVALID_DATA_TYPE)));
    ASSERT_TRUE(write(object, P::RELIABILITY, enumerated(64)));
    EXPECT_EQ(object.read_property(P::RELIABILITY, {}), enumerated(64));
    // 0x50 is 0x40 for the fault plus 0x10 for out of service, so a reliability written by hand
    // raises the fault flag just as a failed plan does.
    EXPECT_EQ(object.read_property(P::STATUS_FLAGS, {}), V(V::BitString{4, {0x50}}));
}

TEST(StagingObject, StageNames) {
    auto config = three_stages();
    config.stage_names = std::vector<std::string>{"off", "low", "high"};
    auto object = make(config);
    // Uses up the first evaluation, so that any later rise in the generation could only come from
    // the name writes below.
    ASSERT_TRUE(object.take_staging_write_plan());
    const auto before = generation(object);

    EXPECT_EQ(object.read_property(P::STAGE_NAMES, 2), text("low"));
    EXPECT_TRUE(fails_with(write(object, P::STAGE_NAMES, text("x"), 0), property(ErrorCode::WRITE_ACCESS_DENIED)));
    EXPECT_TRUE(fails_with(write(object, P::STAGE_NAMES, text("x"), 4), property(ErrorCode::INVALID_ARRAY_INDEX)));
    EXPECT_TRUE(
        fails_with(write(object, P::STAGE_NAMES, unsigned_value(1), 1), property(ErrorCode::INVALID_DATA_TYPE)));
    // The list must have one name per stage, so two names for three stages are refused. The next
    // check has the right count but one element of the wrong type, and gets a different error.
    EXPECT_TRUE(fails_with(write(object, P::STAGE_NAMES, V::List{{text("a"), text("b")}}),
                           property(ErrorCode::VALUE_OUT_OF_RANGE)));
    EXPECT_TRUE(fails_with(write(object, P::STAGE_NAMES, V::List{{text("a"), text("b"), real(1.0F)}}),
                           property(ErrorCode::INVALID_DATA_TYPE)));

    ASSERT_TRUE(write(object, P::STAGE_NAMES, text("medium"), 2));
    ASSERT_TRUE(write(object, P::STAGE_NAMES, V::List{{text("0"), text("1"), text("2")}}));
    EXPECT_EQ(object.read_property(P::STAGE_NAMES, {}), V(V::List{{text("0"), text("1"), text("2")}}));
    EXPECT_EQ(generation(object), before);  // names never re-evaluate
    const auto listed = object.property_list();
    EXPECT_NE(std::ranges::find(listed, P::STAGE_NAMES), listed.end());
    // One row more than the 17 of an object without stage names, because the optional property
    // appears in the metadata only when it is configured.
    EXPECT_EQ(object.property_metadata().size(), 18u);
}

TEST(StagingObject, ReadsAndMetadata) {
    auto object = make();
    const auto config = three_stages();
    EXPECT_EQ(object.object_identifier(), (ObjectIdentifier{ObjectType::STAGING, 7}));
    EXPECT_EQ(object.read_property(P::OBJECT_TYPE, {}), enumerated(60));
    EXPECT_EQ(object.read_property(P::DESCRIPTION, {}), text(""));
    EXPECT_EQ(object.read_property(P::PRESENT_VALUE, {}), real(5.0F));
    EXPECT_EQ(object.read_property(P::MAX_PRES_VALUE, {}), real(30.0F));
    EXPECT_EQ(object.read_property(P::UNITS, {}), enumerated(98));
    EXPECT_EQ(object.read_property(P::PRIORITY_FOR_WRITING, {}), unsigned_value(10));
    EXPECT_EQ(object.read_property(P::EVENT_STATE, {}), enumerated(0));
    EXPECT_EQ(object.read_property(P::OUT_OF_SERVICE, {}), V(V::Boolean{false}));
    EXPECT_EQ(object.read_property(P::STATUS_FLAGS, {}), V(V::BitString{4, {0x00}}));
    EXPECT_TRUE(fails_with(object.read_property(P::STAGE_NAMES, {}), property(ErrorCode::UNKNOWN_PROPERTY)));
    EXPECT_TRUE(fails_with(object.read_property(P::PRIORITY_ARRAY, {}), property(ErrorCode::UNKNOWN_PROPERTY)));

    // Arrays of encoded elements.
    EXPECT_EQ(object.read_property(P::STAGES, 0), unsigned_value(3));
    EXPECT_EQ(object.read_property(P::STAGES, 3), encoded(config.stages[2]));
    EXPECT_EQ(object.read_property(P::STAGES, {}),
              V(V::List{{encoded(config.stages[0]), encoded(config.stages[1]), encoded(config.stages[2])}}));
    EXPECT_TRUE(fails_with(object.read_property(P::STAGES, 4), property(ErrorCode::INVALID_ARRAY_INDEX)));
    EXPECT_EQ(object.read_property(P::TARGET_REFERENCES, 0), unsigned_value(2));
    const auto reference = object.read_property(P::TARGET_REFERENCES, 2);
    ASSERT_TRUE(reference);
    // This refers into the read result, so the result is kept in a named variable for as long as
    // the octets are used.
    const auto& octets = reference->as<V::ApplicationData>()->octets;
    EXPECT_EQ(decode_exactly(octets, decode_device_object_reference), local(binary_value(2)));

    const std::vector<PropertyIdentifier> listed = {
        P::OBJECT_IDENTIFIER, P::OBJECT_NAME,  P::DESCRIPTION,    P::OBJECT_TYPE,
        P::PRESENT_VALUE,     P::PRESENT_STAGE, P::STAGES,        P::TARGET_REFERENCES,
        P::STATUS_FLAGS,      P::EVENT_STATE,   P::RELIABILITY,   P::OUT_OF_SERVICE,
        P::UNITS,             P::PRIORITY_FOR_WRITING, P::MIN_PRES_VALUE, P::MAX_PRES_VALUE};
    EXPECT_EQ(object.property_list(), listed);
    // The readable list leaves out the object's identifier, name and type, so its count is 16 - 3
    // = 13 and its first element is the description. The method above returns all 16.
    EXPECT_EQ(object.read_property(P::PROPERTY_LIST, 0), unsigned_value(listed.size() - 3));
    EXPECT_EQ(object.read_property(P::PROPERTY_LIST, 1), enumerated(P::DESCRIPTION.value));

    const auto rows = object.property_metadata();
    // The 16 listed properties plus the property list itself, which is the last row and does not
    // appear in its own listing.
    ASSERT_EQ(rows.size(), 17u);
    EXPECT_EQ(rows.back().property, P::PROPERTY_LIST);
    for (const auto& row : rows) EXPECT_EQ(row.group, PropertyMetadata::no_group) << row.property.value;
    auto required = listed;
    // Description is the only listed property that is not required here, so a new optional
    // property would have to be erased at this point too.
    std::erase(required, P::DESCRIPTION);
    required.push_back(P::PROPERTY_LIST);
    EXPECT_EQ(object.required_properties(), required);

    for (auto property : {P::PRESENT_VALUE, P::STAGES, P::RELIABILITY, P::OBJECT_NAME, P::MIN_PRES_VALUE}) {
        EXPECT_TRUE(object.is_writable_property(property)) << property.value;
    }
    for (auto property : {P::PRESENT_STAGE, P::MAX_PRES_VALUE, P::UNITS, P::STAGE_NAMES, P::OBJECT_IDENTIFIER}) {
        EXPECT_FALSE(object.is_writable_property(property)) << property.value;
    }
    // The object does not offer the change-of-value reporting interface, so asking for it gives a
    // null pointer that callers must expect.
    EXPECT_EQ(object.as<CovReporter>(), nullptr);
}

}  // namespace
}  // namespace bacnet::staging_test
