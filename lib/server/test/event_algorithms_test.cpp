// The event algorithms as tables of (state, value, parameters) cases, the
// legacy packed block, the parameter fingerprint, and the event-algorithm
// step over a few passes: time delays counted in passes, held-back
// transitions dropped when the configuration changes, refusals, and what a
// fired transition carries.
#include "events/event_algorithms.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bacnet::event_algorithms_test {
namespace {

using P = PropertyIdentifier;
using T = ObjectType;
using V = PropertyValue;
using ES = EventState;
using Kind = AlgorithmOutcomeKind;
using Refusal = EventAlgorithmStep::Refusal;
using Octets = std::vector<std::uint8_t>;

constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

const ObjectIdentifier monitored{T::ANALOG_VALUE, 1};
const ObjectIdentifier setpoint_object{T::ANALOG_VALUE, 2};
// Is not added to a database anywhere here, so a reference to it fails to resolve.
const ObjectIdentifier missing_object{T::ANALOG_VALUE, 9};

// An object answering reads from a table; every other property is unknown.
class Probe final : public BACnetObject {
public:
    // `arrays` is the answer is_array_property gives for all properties alike, so one probe is
    // either scalar throughout or array throughout.
    explicit Probe(ObjectIdentifier identifier, bool arrays = false) : identifier_(identifier), arrays_(arrays) {}

    ObjectIdentifier object_identifier() const override { return identifier_; }
    std::string object_name() const override { return "probe " + std::to_string(identifier_.instance); }
    Result<PropertyValue> read_property(PropertyIdentifier property, ArrayIndex index) const override {
        (void)index;
        // The map holds results and not bare values, so a test can store an error under a property
        // and have the read fail with it. A property that is not stored reads as UNKNOWN_PROPERTY.
        // The index is ignored: an indexed read gives the same entry.
        const auto found = values.find(property.value);
        if (found == values.end()) return fail(property_error(ErrorCode::UNKNOWN_PROPERTY));
        return found->second;
    }
    Result<void> write_property(PropertyIdentifier, ArrayIndex, PropertyValue, Priority) override {
        return fail(property_error(ErrorCode::WRITE_ACCESS_DENIED));
    }
    std::vector<PropertyIdentifier> property_list() const override { return {}; }
    bool is_array_property(PropertyIdentifier) const override { return arrays_; }

    std::map<std::uint32_t, Result<PropertyValue>> values;

private:
    ObjectIdentifier identifier_;
    bool arrays_;
};

// `unused` is the number of trailing bits in the last octet that do not belong to the string: four
// flags in one octet have 4.
V bits(Octets data, std::uint8_t unused = 0) { return V::BitString{unused, std::move(data)}; }
V real(float value) { return V::Real{value}; }

// Also used for the unsigned and binary tags: the tag says which kind of value the entry is
// compared with, the number is what has to match.
BACnetPropertyStates enumerated_state(PropertyStateTag tag, std::uint32_t value) {
    return {BACnetPropertyStates::Enumerated{tag, value}};
}

// ---- Limits ----

struct LimitCase {
    ES state;
    float value;
    ES expected;
};

// high 100, low 0, deadband 5.
const LimitCase limit_cases[] = {
    {ES::NORMAL, 50, ES::NORMAL},        {ES::NORMAL, 100, ES::NORMAL},
    {ES::NORMAL, 100.5f, ES::HIGH_LIMIT}, {ES::NORMAL, -0.5f, ES::LOW_LIMIT},
    {ES::NORMAL, nan, ES::NORMAL},        {ES::HIGH_LIMIT, 96, ES::HIGH_LIMIT},
    {ES::HIGH_LIMIT, 95, ES::HIGH_LIMIT}, {ES::HIGH_LIMIT, 94.9f, ES::NORMAL},
    {ES::HIGH_LIMIT, -1, ES::LOW_LIMIT},  {ES::HIGH_LIMIT, nan, ES::HIGH_LIMIT},
    {ES::LOW_LIMIT, 4, ES::LOW_LIMIT},    {ES::LOW_LIMIT, 5, ES::LOW_LIMIT},
    {ES::LOW_LIMIT, 5.1f, ES::NORMAL},    {ES::LOW_LIMIT, 101, ES::HIGH_LIMIT},
    {ES::LOW_LIMIT, nan, ES::LOW_LIMIT},  {ES::OFFNORMAL, 50, ES::NORMAL},
    {ES::OFFNORMAL, 101, ES::HIGH_LIMIT}, {ES::OFFNORMAL, -1, ES::LOW_LIMIT},
};

// A limit counts as crossed only when passed: 100 is still normal, 100.5 is not. The way back
// needs the deadband as well: from HIGH_LIMIT 95 (100 - 5) stays and 94.9 returns, from LOW_LIMIT
// 5 stays and 5.1 returns. NaN keeps the present state, and a value beyond the opposite limit goes
// straight there without passing NORMAL.
TEST(OutOfRangeAlgorithm, FollowsTheLimitsAndDeadband) {
    const EventParameterOutOfRange parameters{.time_delay = 0, .low_limit = 0, .high_limit = 100, .deadband = 5};
    for (const auto& c : limit_cases) {
        SCOPED_TRACE(testing::Message() << c.state.value << " " << c.value);
        const AlgorithmOutcome outcome = eval_out_of_range_struct(c.state, c.value, parameters);
        EXPECT_EQ(outcome.target_state, c.expected);
        // A target equal to the present state has to be reported as no transition, so that a
        // caller can rely on `kind` alone.
        EXPECT_EQ(outcome.kind, c.expected == c.state ? Kind::NoTransition : Kind::Transition);
        EXPECT_EQ(outcome.pending_key, 0u);
    }
}

TEST(FloatingLimitAlgorithm, LimitsFollowTheSetpoint) {
    // Setpoint 60: high 60 + 40 = 100, low 60 - 60 = 0; the same table.
    const EventParameterFloatingLimit parameters{
        .time_delay = 0, .setpoint_reference = {}, .low_diff_limit = 60, .high_diff_limit = 40, .deadband = 5};
    for (const auto& c : limit_cases) {
        SCOPED_TRACE(testing::Message() << c.state.value << " " << c.value);
        EXPECT_EQ(eval_floating_limit_struct(c.state, c.value, 60, parameters).target_state, c.expected);
    }
    // Moving the setpoint moves both limits.
    EXPECT_EQ(eval_floating_limit_struct(ES::NORMAL, 50, 0, parameters).target_state, ES::HIGH_LIMIT);
    // With the setpoint at 120 the low limit is 120 - 60 = 60, so 50 is below it. At setpoint 0,
    // before this, the high limit is 0 + 40 = 40 and the same 50 is above.
    EXPECT_EQ(eval_floating_limit_struct(ES::NORMAL, 50, 120, parameters).target_state, ES::LOW_LIMIT);
    // A NaN setpoint makes both limits NaN, and comparisons with NaN are false, so neither limit
    // is crossed.
    EXPECT_EQ(eval_floating_limit_struct(ES::NORMAL, 50, nan, parameters).target_state, ES::NORMAL);
}

// ---- Change of bitstring ----

TEST(ChangeOfBitstringAlgorithm, MatchesMaskedAlarmStrings) {
    // The second alarm string has one octet while the mask has two. The missing octet counts as 0,
    // so after masking it stands for 50 00.
    const EventParameterChangeOfBitstring parameters{
        .time_delay = 0,
        .bitmask = {0, {0xF0, 0x0F}},
        .list_of_bitstring_values = {{0, {0xA0, 0x01}}, {0, {0x50}}},
    };
    struct Case {
        ES state;
        Octets value;
        ES expected;
    };
    // The value is masked before it is compared: A5 F1 under F0 0F becomes A0 01, the first alarm
    // string, and 5F F0 becomes 50 00, the second. A0 02 keeps its 02 under the mask and matches
    // neither.
    const Case cases[] = {
        {ES::NORMAL, {0xA5, 0xF1}, ES::OFFNORMAL},   // unmasked bits differ
        {ES::NORMAL, {0x5F, 0xF0}, ES::OFFNORMAL},   // the second alarm string, missing octet 0
        {ES::NORMAL, {0x50}, ES::OFFNORMAL},         // value shorter than the mask
        {ES::NORMAL, {0xA0, 0x02}, ES::NORMAL},
        {ES::NORMAL, {}, ES::NORMAL},
        {ES::OFFNORMAL, {0xA0, 0x01, 0xFF}, ES::OFFNORMAL},  // past both: no mask
        {ES::OFFNORMAL, {0x00, 0x00}, ES::NORMAL},
        {ES::HIGH_LIMIT, {0xA0, 0x01}, ES::OFFNORMAL},
        {ES::HIGH_LIMIT, {0x00}, ES::NORMAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.state.value << " " << ::testing::PrintToString(c.value));
        const AlgorithmOutcome outcome = eval_change_of_bitstring_struct(c.state, c.value, parameters);
        EXPECT_EQ(outcome.target_state, c.expected);
        EXPECT_EQ(outcome.kind, c.expected == c.state ? Kind::NoTransition : Kind::Transition);
        // The key is filled only on entry to OFFNORMAL, where it identifies the alarm string that
        // matched. In the other cases it must be 0. The hash itself has its own test below.
        if (c.expected != ES::OFFNORMAL || c.state == ES::OFFNORMAL) {
            EXPECT_EQ(outcome.pending_key, 0u);
        }
    }
}

TEST(ChangeOfBitstringAlgorithm, PendingKeyHashesTheMaskedValue) {
    // A mask of FF passes the octet unchanged, so the key can be compared with the published hash
    // of a single 0x61.
    const EventParameterChangeOfBitstring parameters{
        .time_delay = 0, .bitmask = {0, {0xFF}}, .list_of_bitstring_values = {{0, {0x61}}}};
    // FNV-1a 64 of the single octet 0x61.
    EXPECT_EQ(eval_change_of_bitstring_struct(ES::NORMAL, Octets{0x61}, parameters).pending_key,
              0xaf63dc4c8601ec8cULL);
    // Octets past the mask are not hashed.
    EXPECT_EQ(eval_change_of_bitstring_struct(ES::NORMAL, Octets{0x61, 0x77}, parameters).pending_key,
              0xaf63dc4c8601ec8cULL);

    const EventParameterChangeOfBitstring two{
        .time_delay = 0, .bitmask = {0, {0x0F}}, .list_of_bitstring_values = {{0, {0x01}}, {0, {0x02}}}};
    // F1 and 01 are the same under the mask 0F and must give the same key: a change in bits
    // outside the mask is not a new alarm. 02 is the other alarm string and needs a key of its
    // own.
    const auto first = eval_change_of_bitstring_struct(ES::NORMAL, Octets{0xF1}, two).pending_key;
    EXPECT_EQ(first, eval_change_of_bitstring_struct(ES::NORMAL, Octets{0x01}, two).pending_key);
    EXPECT_NE(first, eval_change_of_bitstring_struct(ES::NORMAL, Octets{0x02}, two).pending_key);
}

// ---- Change of state ----

TEST(ChangeOfStateAlgorithm, ValueKindPicksTheAlarmValues) {
    // One entry for each value kind, so that a match shows that the kind chose the entry and not
    // merely the number.
    const EventParameterChangeOfState parameters{
        .time_delay = 0,
        .list_of_values = {{BACnetPropertyStates::Boolean{true}},
                           enumerated_state(PropertyStateTag::unsigned_value, 5),
                           {BACnetPropertyStates::Integer{-3}},
                           enumerated_state(PropertyStateTag::binary_value, 1)},
    };
    // The key holds the value's kind in the upper 32 bits and the value in the lower 32, so equal
    // numbers of different kinds do not collide. Boolean has kind 0, which is why its key is just
    // 1.
    constexpr std::uint64_t signed_kind = 1ULL << 32, unsigned_kind = 2ULL << 32, enumerated_kind = 3ULL << 32;
    struct Case {
        V value;
        std::optional<std::uint64_t> key;  // none: no match
    };
    // 2^32 + 5 would look like 5 if it were cut to 32 bits, so it must not match. -3 is kept as
    // its 32-bit two's complement, 0xFFFFFFFD, without sign bits running up into the kind.
    const Case cases[] = {
        {V::Boolean{true}, 1},
        {V::Boolean{false}, std::nullopt},
        {V::Unsigned{5}, unsigned_kind | 5},
        {V::Unsigned{(1ULL << 32) + 5}, std::nullopt},
        {V::Unsigned{1}, std::nullopt},  // the binary-value entry takes Enumerated only
        {V::Signed{-3}, signed_kind | 0xFFFFFFFDULL},
        {V::Signed{5}, std::nullopt},
        {V::Enumerated{1}, enumerated_kind | 1},
        {V::Enumerated{5}, std::nullopt},  // the unsigned-value entry takes Unsigned only
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}", c.value));
        const auto outcome = eval_change_of_state_struct(ES::NORMAL, c.value, parameters, std::nullopt);
        ASSERT_TRUE(outcome);
        if (c.key) {
            EXPECT_EQ(outcome->kind, Kind::TransitionWithAlarmValue);
            EXPECT_EQ(outcome->target_state, ES::OFFNORMAL);
            EXPECT_EQ(outcome->alarm_value, *c.key);
            // From NORMAL the key stays 0 although an alarm value is reported; it is set only when
            // one alarm value takes over from another while OFFNORMAL.
            EXPECT_EQ(outcome->pending_key, 0u);
        } else {
            EXPECT_EQ(outcome->kind, Kind::NoTransition);
        }
    }
    // A kind the algorithm cannot take gives an error, which is not the same as no transition: the
    // step below turns it into a refusal.
    EXPECT_FALSE(eval_change_of_state_struct(ES::NORMAL, real(5), parameters, std::nullopt));
    EXPECT_FALSE(eval_change_of_state_struct(ES::NORMAL, bits({1}), parameters, std::nullopt));
}

TEST(ChangeOfStateAlgorithm, OffnormalRealarmsOnlyWithARememberedOtherAlarmValue) {
    const EventParameterChangeOfState parameters{
        .time_delay = 0,
        .list_of_values = {enumerated_state(PropertyStateTag::state, 2),
                           enumerated_state(PropertyStateTag::state, 3)},
    };
    // Both entries are compared with Enumerated values, hence kind 3 in the upper half.
    const std::uint64_t key2 = (3ULL << 32) | 2, key3 = (3ULL << 32) | 3;
    struct Case {
        ES state;
        std::uint32_t value;
        std::optional<std::uint64_t> last_alarm;
        Kind kind;
        ES target;
        std::uint64_t pending_key;
    };
    // The first three rows differ only in the remembered alarm value. Value 3 after a remembered 2
    // is a new alarm; after a remembered 3 it is the same one; with nothing remembered it cannot
    // be told apart from the old one and stays quiet. A value outside the list returns to NORMAL,
    // whatever is remembered.
    const Case cases[] = {
        {ES::OFFNORMAL, 3, key2, Kind::TransitionWithAlarmValue, ES::OFFNORMAL, key3},
        {ES::OFFNORMAL, 3, key3, Kind::NoTransition, ES::OFFNORMAL, 0},
        {ES::OFFNORMAL, 3, std::nullopt, Kind::NoTransition, ES::OFFNORMAL, 0},
        {ES::OFFNORMAL, 7, key2, Kind::Transition, ES::NORMAL, 0},
        {ES::HIGH_LIMIT, 2, std::nullopt, Kind::TransitionWithAlarmValue, ES::OFFNORMAL, 0},
        {ES::HIGH_LIMIT, 7, std::nullopt, Kind::Transition, ES::NORMAL, 0},
        {ES::NORMAL, 7, key2, Kind::NoTransition, ES::NORMAL, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.state.value << " " << c.value);
        const auto outcome = eval_change_of_state_struct(c.state, V::Enumerated{c.value}, parameters, c.last_alarm);
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->kind, c.kind);
        EXPECT_EQ(outcome->target_state, c.target);
        EXPECT_EQ(outcome->pending_key, c.pending_key);
        // The alarm value is meaningful only for this kind, so it is not looked at for the others.
        if (c.kind == Kind::TransitionWithAlarmValue) {
            EXPECT_EQ(outcome->alarm_value, (3ULL << 32) | c.value);
        }
    }
}

// ---- Change of value ----

TEST(ChangeOfValueAlgorithm, IncrementCriterion) {
    struct Case {
        ES state;
        V value;
        std::optional<V> reference;
        float increment;
        Kind kind;
        bool sets_reference;
    };
    // Reaching the increment is enough: 10 to 12 by 2 fires, in either direction, and 11.9 does
    // not. Numeric kinds mix, so Unsigned 13 can be measured against Signed 10. An increment that
    // is zero, negative, infinite or NaN fires nothing, even for a change of 90. A missing or
    // non-numeric reference is replaced by the value without a report. From OFFNORMAL it returns
    // to NORMAL even without a change.
    const Case cases[] = {
        {ES::NORMAL, real(12), real(10), 2, Kind::Transition, false},
        {ES::NORMAL, real(8), real(10), 2, Kind::Transition, false},
        {ES::NORMAL, real(11.9f), real(10), 2, Kind::NoTransition, false},
        {ES::NORMAL, V::Unsigned{13}, V::Signed{10}, 2, Kind::Transition, false},
        {ES::NORMAL, V::Double{100}, real(10), 0, Kind::NoTransition, false},
        {ES::NORMAL, V::Double{100}, real(10), -1, Kind::NoTransition, false},
        {ES::NORMAL, V::Double{100}, real(10), inf, Kind::NoTransition, false},
        {ES::NORMAL, V::Double{100}, real(10), nan, Kind::NoTransition, false},
        {ES::NORMAL, real(nan), real(10), 1, Kind::NoTransition, false},
        {ES::NORMAL, real(50), std::nullopt, 1, Kind::NoTransition, true},
        {ES::NORMAL, real(50), V::CharacterString{"x"}, 1, Kind::NoTransition, true},
        {ES::OFFNORMAL, real(10), real(10), 5, Kind::Transition, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} from {} by {}", c.value, c.reference ? fmt::format("{}", *c.reference) : "-",
                                 c.increment));
        const EventParameterChangeOfValue parameters{.time_delay = 0, .cov_criteria = c.increment};
        const auto outcome = eval_change_of_value_struct(c.state, c.value, parameters, c.reference);
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->kind, c.kind);
        // This algorithm knows no alarm state: it reports NORMAL to NORMAL, so a transition shows
        // in `kind` and not in the target.
        EXPECT_EQ(outcome->target_state, ES::NORMAL);
        // The captured value goes with a transition and the reference value with a first sight, so
        // at most one of the two is set. A quiet evaluation sets neither.
        EXPECT_EQ(outcome->captured_value, c.kind == Kind::Transition ? std::optional(c.value) : std::nullopt);
        EXPECT_EQ(outcome->reference_value, c.sets_reference ? std::optional(c.value) : std::nullopt);
    }
    const EventParameterChangeOfValue increment{.time_delay = 0, .cov_criteria = 1.0f};
    // The reference is a usable number in both calls, so the error comes from the kind of the new
    // value.
    EXPECT_FALSE(eval_change_of_value_struct(ES::NORMAL, V::Enumerated{1}, increment, real(0)));
    EXPECT_FALSE(eval_change_of_value_struct(ES::NORMAL, bits({1}), increment, real(0)));
}

TEST(ChangeOfValueAlgorithm, BitmaskCriterion) {
    // Only bits under the mask count as a change: the low half of the first octet and the top bit
    // of the second.
    const EventParameterChangeOfValue parameters{.time_delay = 0, .cov_criteria = V::BitString{0, {0x0F, 0x80}}};
    struct Case {
        ES state;
        V value;
        std::optional<V> reference;
        Kind kind;
        bool sets_reference;
    };
    // In the first row F1 and 01 both give 01 under 0F, and 00 and 7F both give 0 under 80, so
    // nothing changed. In the third the reference lacks the second octet, which reads as 0 against
    // 80 and makes a change.
    const Case cases[] = {
        {ES::NORMAL, bits({0xF1, 0x00}), bits({0x01, 0x7F}), Kind::NoTransition, false},
        {ES::NORMAL, bits({0x02, 0x00}), bits({0x01, 0x00}), Kind::Transition, false},
        {ES::NORMAL, bits({0x01, 0x80}), bits({0x01}), Kind::Transition, false},  // missing octet 0
        {ES::NORMAL, bits({0x01}), bits({0x01, 0x7F}), Kind::NoTransition, false},
        {ES::NORMAL, bits({0x01}), std::nullopt, Kind::NoTransition, true},
        {ES::NORMAL, bits({0x01}), real(1), Kind::NoTransition, true},
        {ES::OFFNORMAL, bits({0x01}), bits({0x01}), Kind::Transition, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}", c.value));
        const auto outcome = eval_change_of_value_struct(c.state, c.value, parameters, c.reference);
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->kind, c.kind);
        EXPECT_EQ(outcome->captured_value, c.kind == Kind::Transition ? std::optional(c.value) : std::nullopt);
        EXPECT_EQ(outcome->reference_value, c.sets_reference ? std::optional(c.value) : std::nullopt);
    }
    // The criterion decides which kinds are accepted: a Real fits an increment but not a bitmask,
    // and it fails even before a reference exists.
    EXPECT_FALSE(eval_change_of_value_struct(ES::NORMAL, real(1), parameters, std::nullopt));
}

// ---- Legacy packed block ----

class Block {
public:
    // Lowest octet first, whatever the byte order of the machine: u32(2) appends 02 00 00 00.
    // Returning the block lets a layout be written as one chain.
    Block& u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) octets.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
    // Appends the bit pattern of the float, not its value converted to an integer.
    Block& f32(float v) { return u32(std::bit_cast<std::uint32_t>(v)); }
    Block& raw(Octets more) {
        octets.insert(octets.end(), more.begin(), more.end());
        return *this;
    }
    // Cuts off one octet, to make a block that is just too short for its layout.
    Block& drop_last() {
        octets.pop_back();
        return *this;
    }
    Octets octets;
};

TEST(LegacyBlock, EvaluatesByEventType) {
    const auto type = [](std::uint32_t value) { return EventType{value}; };
    struct Case {
        const char* name;
        std::uint32_t event_type;
        ES state;
        V value;
        Octets block;
        ES expected;
    };
    // Broken input is treated by algorithm. A short block sends the bitstring, state and value
    // types to NORMAL, but leaves the two limit types in the state they were in. A value of the
    // wrong kind keeps the state throughout, as do event types without a legacy evaluation. An
    // Unsigned that does not fit 32 bits keeps it too, instead of being cut to 0 and matching.
    const Case cases[] = {
        // n = 2; mask F0 0F; alarm A0 05.
        {"bitstring match", 0, ES::NORMAL, bits({0xAF, 0x75}), Block{}.u32(2).raw({0xF0, 0x0F, 0xA0, 0x05}).octets,
         ES::OFFNORMAL},
        {"bitstring short value", 0, ES::NORMAL, bits({0xA0}), Block{}.u32(2).raw({0xF0, 0x0F, 0xA0, 0x00}).octets,
         ES::OFFNORMAL},
        {"bitstring mismatch", 0, ES::OFFNORMAL, bits({0xB0, 0x05}),
         Block{}.u32(2).raw({0xF0, 0x0F, 0xA0, 0x05}).octets, ES::NORMAL},
        {"bitstring block short", 0, ES::OFFNORMAL, bits({0xA0, 0x05}),
         Block{}.u32(2).raw({0xF0, 0x0F, 0xA0}).octets, ES::NORMAL},
        {"bitstring no count", 0, ES::OFFNORMAL, bits({}), Octets{0, 0, 0}, ES::NORMAL},
        {"bitstring wrong kind", 0, ES::OFFNORMAL, real(1), Octets{}, ES::OFFNORMAL},
        {"state match", 1, ES::NORMAL, V::Enumerated{7}, Block{}.u32(2).u32(3).u32(7).octets, ES::OFFNORMAL},
        {"state unsigned", 1, ES::NORMAL, V::Unsigned{3}, Block{}.u32(2).u32(3).u32(7).octets, ES::OFFNORMAL},
        {"state no match", 1, ES::OFFNORMAL, V::Enumerated{4}, Block{}.u32(2).u32(3).u32(7).octets, ES::NORMAL},
        {"state one octet short", 1, ES::OFFNORMAL, V::Enumerated{7}, Block{}.u32(2).u32(3).u32(7).drop_last().octets,
         ES::NORMAL},
        {"state huge count", 1, ES::OFFNORMAL, V::Enumerated{7}, Block{}.u32(0xFFFFFFFF).u32(7).octets, ES::NORMAL},
        {"state unsigned above 32 bits", 1, ES::OFFNORMAL, V::Unsigned{1ULL << 32}, Block{}.u32(1).u32(0).octets,
         ES::OFFNORMAL},
        {"state wrong kind", 1, ES::NORMAL, V::Boolean{true}, Block{}.u32(1).u32(1).octets, ES::NORMAL},
        {"value above", 2, ES::NORMAL, real(-5), Block{}.f32(5).octets, ES::OFFNORMAL},
        {"value below", 2, ES::OFFNORMAL, V::Unsigned{4}, Block{}.f32(5).octets, ES::NORMAL},
        {"value zero increment", 2, ES::NORMAL, real(100), Block{}.f32(0).octets, ES::NORMAL},
        {"value NaN increment", 2, ES::OFFNORMAL, real(100), Block{}.f32(nan).octets, ES::NORMAL},
        {"value short", 2, ES::OFFNORMAL, real(100), Octets{0, 0, 0xA0}, ES::NORMAL},
        // setpoint 50, high-diff 10, low-diff 20, deadband 2: high 60, low 30.
        {"floating high", 4, ES::NORMAL, real(61), Block{}.f32(50).f32(10).f32(20).f32(2).octets, ES::HIGH_LIMIT},
        {"floating low", 4, ES::NORMAL, real(29), Block{}.f32(50).f32(10).f32(20).f32(2).octets, ES::LOW_LIMIT},
        {"floating deadband", 4, ES::HIGH_LIMIT, real(58.5f), Block{}.f32(50).f32(10).f32(20).f32(2).octets,
         ES::HIGH_LIMIT},
        {"floating short", 4, ES::HIGH_LIMIT, real(45), Block{}.f32(50).f32(10).f32(20).f32(2).drop_last().octets,
         ES::HIGH_LIMIT},
        // high 100, low 0, deadband 5.
        {"range high", 5, ES::NORMAL, real(101), Block{}.f32(100).f32(0).f32(5).octets, ES::HIGH_LIMIT},
        {"range back", 5, ES::HIGH_LIMIT, real(94), Block{}.f32(100).f32(0).f32(5).octets, ES::NORMAL},
        {"range short", 5, ES::HIGH_LIMIT, real(50), Block{}.f32(100).f32(0).f32(5).drop_last().octets,
         ES::HIGH_LIMIT},
        {"range wrong kind", 5, ES::NORMAL, V::Boolean{true}, Block{}.f32(0).f32(0).f32(0).octets, ES::NORMAL},
        {"command failure", 3, ES::OFFNORMAL, real(1), Block{}.u32(1).u32(1).octets, ES::OFFNORMAL},
        {"extended", 9, ES::OFFNORMAL, real(1), Octets{}, ES::OFFNORMAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Takes no parameter structure: the event type alone says how the octets are to be read.
        const AlgorithmOutcome outcome = eval_legacy_le_arm(c.state, type(c.event_type), c.value, c.block);
        EXPECT_EQ(outcome.target_state, c.expected);
        EXPECT_EQ(outcome.kind, c.expected == c.state ? Kind::NoTransition : Kind::Transition);
    }
}

// ---- Fingerprint ----

std::uint64_t fnv1a(const Octets& octets) {
    // FNV-1a written out a second time, so that the expected hash does not come from the code
    // under test. The multiplication is meant to wrap at 64 bits, which is well defined for
    // unsigned integers.
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const std::uint8_t octet : octets) hash = (hash ^ octet) * 0x100000001b3ULL;
    return hash;
}

BACnetEventParameter out_of_range(std::uint32_t time_delay, float low = 0, float high = 100, float deadband = 5) {
    return {EventParameterOutOfRange{.time_delay = time_delay, .low_limit = low, .high_limit = high, .deadband = deadband}};
}

const BACnetDeviceObjectPropertyReference present_value_ref{monitored, P::PRESENT_VALUE, std::nullopt, std::nullopt};

TEST(ParamsFingerprint, HashesTheConfigurationInItsLayout) {
    const BACnetEventParameter parameters = out_of_range(30);
    const BACnetDeviceObjectPropertyReference reference{monitored, P::PRESENT_VALUE, 7u, std::nullopt};
    ByteBuffer encoded;
    ASSERT_TRUE(encode_event_parameter(encoded, parameters));
    // The layout begins with the encoded parameters; the fixed tail follows directly after them,
    // without a length between.
    Octets expected(encoded.span().begin(), encoded.span().end());
    // The integers are little-endian, so 300 (0x012C) starts with 2C 01 and fills eight octets.
    // The object identifier is the exception: (2 << 22) | 1 is 0x00800001, written highest octet
    // first. The 1 before the index says that one is present.
    const Octets tail = {
        0x2C, 0x01, 0, 0, 0, 0, 0, 0,  // Time_Delay_Normal 300
        5, 0, 0, 0,                    // OUT_OF_RANGE
        0x00, 0x80, 0x00, 0x01,        // (ANALOG_VALUE 2 << 22) | 1, big-endian
        85, 0, 0, 0,                   // Present_Value
        1, 7, 0, 0, 0,                 // index 7
    };
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(params_fingerprint(parameters, 300, EventType::OUT_OF_RANGE, reference), fnv1a(expected));
}

TEST(ParamsFingerprint, ChangesWithEveryInputButTheDevice) {
    const auto base = *params_fingerprint(out_of_range(30), 10, EventType::OUT_OF_RANGE, present_value_ref);
    // Starts from the same inputs as `base` on each call and lets the lambda change one, so a
    // differing hash can be laid to that input.
    auto with = [](auto change) {
        BACnetEventParameter parameters = out_of_range(30);
        std::uint32_t tdn = 10;
        EventType type = EventType::OUT_OF_RANGE;
        BACnetDeviceObjectPropertyReference reference = present_value_ref;
        change(parameters, tdn, type, reference);
        return *params_fingerprint(parameters, tdn, type, reference);
    };
    using EP = BACnetEventParameter;
    using Ref = BACnetDeviceObjectPropertyReference;
    EXPECT_NE(base, with([](EP& p, auto&, auto&, Ref&) { p = out_of_range(31); }));
    EXPECT_NE(base, with([](EP& p, auto&, auto&, Ref&) { p = out_of_range(30, 0, 100, 4); }));
    EXPECT_NE(base, with([](EP&, std::uint32_t& tdn, auto&, Ref&) { tdn = 11; }));
    // The event type is hashed for itself, even where it no longer agrees with the kind of the
    // parameters.
    EXPECT_NE(base, with([](EP&, auto&, EventType& type, Ref&) { type = EventType::FLOATING_LIMIT; }));
    EXPECT_NE(base, with([](EP&, auto&, auto&, Ref& r) { r.object_identifier = setpoint_object; }));
    EXPECT_NE(base, with([](EP&, auto&, auto&, Ref& r) { r.property_identifier = P::RELIABILITY; }));
    // Index 0 and no index are different configurations. This is what the presence octet in the
    // layout is for.
    EXPECT_NE(base, with([](EP&, auto&, auto&, Ref& r) { r.property_array_index = 0u; }));
    // The device part of the reference is the one input left out of the hash, so naming a device
    // does not count as a new configuration.
    EXPECT_EQ(base, with([](EP&, auto&, auto&, Ref& r) { r.device_identifier = ObjectIdentifier{T::DEVICE, 5}; }));

    const BACnetEventParameter unencodable{EventParameterOpaque{1, {}}};
    // There is no hash without an encoding, and the failure is passed on instead of some fallback
    // value.
    EXPECT_FALSE(params_fingerprint(unencodable, 10, EventType::OUT_OF_RANGE, present_value_ref));
}

// ---- Setpoint and status flags ----

TEST(ReadSetpoint, ValueInvalidOrGap) {
    ObjectDatabase database;
    auto scalar = std::make_unique<Probe>(setpoint_object);
    scalar->values.emplace(P::PRESENT_VALUE.value, V::Double{21.5});
    scalar->values.emplace(P::OBJECT_NAME.value, V::CharacterString{"sp"});
    // Stores an error other than UNKNOWN_PROPERTY, as the two kinds of read failure are judged
    // differently when an index is given.
    scalar->values.emplace(P::RELIABILITY.value, fail(Error::protocol(ErrorClass::DEVICE, ErrorCode::OTHER)));
    auto array = std::make_unique<Probe>(ObjectIdentifier{T::ANALOG_VALUE, 3}, true);
    // The probe ignores the index, so reading element 1 gives this -4. Signed and Double values
    // both have to arrive as a float.
    array->values.emplace(P::PRESENT_VALUE.value, V::Signed{-4});
    array->values.emplace(P::RELIABILITY.value, fail(Error::protocol(ErrorClass::DEVICE, ErrorCode::OTHER)));
    // The database takes over the probes here, so they have to be filled before this point; both
    // local pointers are empty afterwards.
    ASSERT_TRUE(database.add(std::move(scalar)));
    ASSERT_TRUE(database.add(std::move(array)));

    using S = SetpointReading::Status;
    struct Case {
        const char* name;
        BACnetDeviceObjectPropertyReference reference;
        SetpointReading expected;
    };
    const ObjectIdentifier array_object{T::ANALOG_VALUE, 3};
    const ObjectIdentifier device{T::DEVICE, 1};
    // Invalid means that the reference itself cannot work: not a number, an index into a scalar,
    // or an index into a property the object lacks. A gap means that the value could not be seen
    // this time: object missing, another read error, or an unknown property without an index. A
    // reference naming a device is a gap even though the object exists in this database.
    const Case cases[] = {
        {"real", {setpoint_object, P::PRESENT_VALUE, std::nullopt, std::nullopt}, {S::Value, 21.5f}},
        {"array element", {array_object, P::PRESENT_VALUE, 1u, std::nullopt}, {S::Value, -4}},
        {"any device", {setpoint_object, P::PRESENT_VALUE, std::nullopt, device}, {S::ObservationGap}},
        {"missing object", {missing_object, P::PRESENT_VALUE, std::nullopt, std::nullopt}, {S::ObservationGap}},
        {"not a number", {setpoint_object, P::OBJECT_NAME, std::nullopt, std::nullopt}, {S::Invalid}},
        {"index into a scalar", {setpoint_object, P::PRESENT_VALUE, 1u, std::nullopt}, {S::Invalid}},
        {"unknown property, index", {array_object, P::HIGH_LIMIT, 1u, std::nullopt}, {S::Invalid}},
        {"other error, index", {array_object, P::RELIABILITY, 1u, std::nullopt}, {S::ObservationGap}},
        {"unknown property", {setpoint_object, P::HIGH_LIMIT, std::nullopt, std::nullopt}, {S::ObservationGap}},
        {"other error", {setpoint_object, P::RELIABILITY, std::nullopt, std::nullopt}, {S::ObservationGap}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_setpoint(database, c.reference), c.expected);
    }
}

TEST(CaptureStatusFlags, FourFlagsOrAStatus) {
    struct Case {
        std::optional<V> value;  // none: unreadable
        CapturedStatusFlags expected;
    };
    // The first number is the status: 0 for four proper flags, 1 for unreadable, 2 for malformed.
    // The second is the four flags moved down from the upper half, A0 to A. With a stray bit among
    // the unused ones the flags are still captured, but marked as malformed; with a wrong length
    // or kind they are 0.
    const Case cases[] = {
        {bits({0xA0}, 4), {0, 0xA}},
        {bits({0x00}, 4), {0, 0}},
        {bits({0xF1}, 4), {2, 0xF}},  // a stray low bit
        {bits({0x80}, 3), {2, 0}},
        {bits({}, 0), {2, 0}},
        {bits({0x80, 0x00}, 4), {2, 0}},
        {V::Unsigned{8}, {2, 0}},
        {std::nullopt, {1, 0}},
    };
    for (const auto& c : cases) {
        Probe probe(monitored);
        // Left out for the unreadable case, so the probe answers with UNKNOWN_PROPERTY.
        if (c.value) probe.values.emplace(P::STATUS_FLAGS.value, *c.value);
        EXPECT_EQ(capture_status_flags(probe), c.expected) << (c.value ? fmt::format("{}", *c.value) : "unreadable");
    }
}

TEST(DelayTicks, RoundsUpInPasses) {
    EXPECT_EQ(delay_ticks(10, 10), 1u);
    // 25 s need three passes of 10 s: two would end the delay 5 s early. A shorter delay than one
    // period still costs a whole pass.
    EXPECT_EQ(delay_ticks(25, 10), 3u);
    EXPECT_EQ(delay_ticks(5, 10), 1u);
    // A period of 0 counts as 1, which avoids a division by zero.
    EXPECT_EQ(delay_ticks(7, 0), 7u);
    EXPECT_EQ(delay_ticks(0xFFFFFFFF, 1), 0xFFFFFFFFu);
    // The period is wider than 32 bits; cutting it down would turn 2^40 into 0 and give a huge
    // count instead of 1.
    EXPECT_EQ(delay_ticks(0xFFFFFFFF, 1ULL << 40), 1u);
}

TEST(ReadTimeDelayNormal, UnsignedCappedElseZero) {
    Probe probe(monitored);
    EXPECT_EQ(read_time_delay_normal(probe), 0u);
    // 2^33 does not fit the 32-bit result. It is capped at the largest value, as plain truncation
    // would give 0 and so no delay at all.
    probe.values.emplace(P::TIME_DELAY_NORMAL.value, V::Unsigned{1ULL << 33});
    EXPECT_EQ(read_time_delay_normal(probe), 0xFFFFFFFFu);
    // insert_or_assign is needed from here on, since emplace leaves an existing entry untouched.
    probe.values.insert_or_assign(P::TIME_DELAY_NORMAL.value, V::Unsigned{45});
    EXPECT_EQ(read_time_delay_normal(probe), 45u);
    probe.values.insert_or_assign(P::TIME_DELAY_NORMAL.value, V::Signed{45});
    EXPECT_EQ(read_time_delay_normal(probe), 0u);
}

// ---- The event-algorithm step ----

// One enrollment seen by successive passes, over a database holding the
// monitored object (Status_Flags in-alarm) and a setpoint of 50.
class EventAlgorithmStepTest : public testing::Test {
public:
    EventAlgorithmStepTest() {
        auto object = std::make_unique<Probe>(monitored);
        // 0x80 with four unused bits sets only the first flag, in-alarm; captured, it becomes 8.
        object->values.emplace(P::STATUS_FLAGS.value, bits({0x80}, 4));
        auto setpoint = std::make_unique<Probe>(setpoint_object);
        setpoint->values.emplace(P::PRESENT_VALUE.value, real(50));
        EXPECT_TRUE(database.add(std::move(object)));
        EXPECT_TRUE(database.add(std::move(setpoint)));
    }

    // Builds the input anew from the fixture's fields, so a test changes the configuration by
    // assigning a field between passes. What is carried from pass to pass sits in `eval`. The step
    // does not write event_state: a test has to commit a fired transition itself or use
    // passes_until_fired.
    EventAlgorithmStep pass(const V& value) {
        const EventAlgorithmInput input{parameters, event_type, event_state, event_enable,
                                        time_delay_normal, reference, value, period};
        // The callback stands in for the question whether a transition needs acknowledgement. It
        // says yes to bit 4 (to-normal) only and notes each bit it was asked about.
        return run_event_algorithm_step(eval, has_state, input, database, [this](std::uint8_t bit) {
            asked_ack.push_back(bit);
            return bit == 4;
        });
    }

    // Usable only while the parameters are OUT_OF_RANGE: `as` gives a null pointer for another
    // kind, and it is followed without a test.
    std::uint32_t parameter_delay() const { return parameters.as<EventParameterOutOfRange>()->time_delay; }

    // The first pass (1-based) that fires, committing its target; 0 when
    // none of `limit` passes does.
    int passes_until_fired(const V& value, int limit = 10) {
        for (int n = 1; n <= limit; ++n) {
            const EventAlgorithmStep step = pass(value);
            if (step.fired) {
                // Commits the target as the owner of the enrollment would. Without it a following
                // call would start from the old state and fire the same transition again.
                event_state = step.fired->to;
                return n;
            }
        }
        // Also the answer when the transition would come only after the limit, so a delay that is
        // too long shows as 0 and not as an endless loop.
        return 0;
    }

    ObjectDatabase database;
    BACnetEventParameter parameters = out_of_range(0);
    EventType event_type = EventType::OUT_OF_RANGE;
    ES event_state = ES::NORMAL;
    // With all bits on, a transition is also distributed; tests that care about this set narrower
    // masks.
    std::uint8_t event_enable = all_transition_bits;
    std::uint32_t time_delay_normal = 0;
    BACnetDeviceObjectPropertyReference reference = present_value_ref;
    // Seconds between two passes. It turns the delays, given in seconds, into counts of passes.
    std::uint64_t period = 10;
    bool has_state = true;
    // The working state between passes: the held-back transition, the last reported value and the
    // last alarm value. Assigning {} forgets the three of them.
    EventEnrollmentEvalState eval;
    std::vector<std::uint8_t> asked_ack;
};

TEST_F(EventAlgorithmStepTest, TimeDelaysAreCountedInPasses) {
    struct Case {
        std::uint32_t delay;
        std::uint64_t period;
        int fires_on;
    };
    // The pass that first sees the condition only starts the count, so firing comes one pass after
    // the ticks: 25 s every 10 s is three ticks and fires on pass 4. Without a delay it fires on
    // the first pass. A period of 0 counts as 1 s, so 3 s take four passes.
    const Case cases[] = {{0, 10, 1}, {10, 10, 2}, {25, 10, 4}, {5, 10, 2}, {3, 0, 4}, {1, 1, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.delay << " s every " << c.period << " s");
        parameters = out_of_range(c.delay);
        period = c.period;
        event_state = ES::NORMAL;
        // The case before left a committed state behind, so both the event state and the working
        // state are reset for each row.
        eval = {};
        EXPECT_EQ(passes_until_fired(real(150)), c.fires_on);
        EXPECT_EQ(event_state, ES::HIGH_LIMIT);
        EXPECT_FALSE(eval.pending);
    }
}

TEST_F(EventAlgorithmStepTest, ToNormalWaitsForTimeDelayNormal) {
    parameters = out_of_range(100);
    time_delay_normal = 20;
    event_state = ES::HIGH_LIMIT;
    // 20 s every 10 s are two ticks, hence pass 3. Had the 100 s of the parameters been used, ten
    // passes would not have been enough and the helper would return 0.
    EXPECT_EQ(passes_until_fired(real(50)), 3);
    EXPECT_EQ(event_state, ES::NORMAL);
}

TEST_F(EventAlgorithmStepTest, PendingTransitionIsCountedDownAndDroppedWhenTheConditionGoes) {
    // 30 s at 10 s a pass gives the full count of 3 that the checks below start from.
    parameters = out_of_range(30);
    EventAlgorithmStep step = pass(real(150));
    ASSERT_TRUE(eval.pending);
    EXPECT_EQ(eval.pending->remaining_ticks, 3u);
    EXPECT_EQ(eval.pending->target_state, ES::HIGH_LIMIT.value);
    // Starting and counting down both change the working state, so the step asks to have it stored
    // even though nothing fired.
    EXPECT_TRUE(step.store_state);
    EXPECT_FALSE(step.fired);

    step = pass(real(150));
    EXPECT_EQ(eval.pending->remaining_ticks, 2u);
    EXPECT_TRUE(step.store_state);

    // Another target replaces it and starts over.
    step = pass(real(-10));
    ASSERT_TRUE(eval.pending);
    EXPECT_EQ(eval.pending->target_state, ES::LOW_LIMIT.value);
    // Back to the full 3 instead of going on from 2: the time spent above the high limit does not
    // count towards the low one.
    EXPECT_EQ(eval.pending->remaining_ticks, 3u);

    step = pass(real(50));
    // 50 is within the limits, so the condition is gone and its transition with it. That is an
    // ordinary result and not a refusal, and the change has to be stored.
    EXPECT_FALSE(eval.pending);
    EXPECT_TRUE(step.store_state);
    EXPECT_EQ(step.refusal, Refusal::None);

    // Nothing held back and nothing changed: nothing to store.
    step = pass(real(50));
    EXPECT_FALSE(step.store_state);

    // An object without a state still counts, but asks for no store.
    has_state = false;
    step = pass(real(150));
    // `eval` is changed in place whatever has_state says; only the request to store it depends on
    // that flag.
    EXPECT_TRUE(eval.pending);
    EXPECT_FALSE(step.store_state);
}

TEST_F(EventAlgorithmStepTest, ConfigurationChangeDropsTheHeldBackTransition) {
    struct Change {
        const char* name;
        std::function<void(EventAlgorithmStepTest&)> apply;
        bool drops;
    };
    // Each change still leaves 150 above the high limit, so a transition is pending again after
    // the same pass. What is tested is whether it was continued or started anew.
    const Change changes[] = {
        {"event parameter", [](auto& t) { t.parameters = out_of_range(30, 0, 90, 5); }, true},
        {"time delay", [](auto& t) { t.parameters = out_of_range(40); }, true},
        {"Time_Delay_Normal", [](auto& t) { t.time_delay_normal = 5; }, true},
        {"Event_Type", [](auto& t) { t.event_type = EventType::FLOATING_LIMIT; }, true},
        {"referenced property", [](auto& t) { t.reference.property_identifier = P::HIGH_LIMIT; }, true},
        {"array index", [](auto& t) { t.reference.property_array_index = 1u; }, true},
        {"device", [](auto& t) { t.reference.device_identifier = ObjectIdentifier{T::DEVICE, 1}; }, false},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.name);
        // Each change is applied to the fixture itself, so the base configuration is set again
        // before the next one.
        parameters = out_of_range(30);
        event_type = EventType::OUT_OF_RANGE;
        time_delay_normal = 0;
        reference = present_value_ref;
        eval = {};
        // Two passes bring the count from 3 to 2, so that starting over at 3 and counting on to 1
        // can be told apart.
        pass(real(150));
        pass(real(150));
        ASSERT_EQ(eval.pending->remaining_ticks, 2u);
        const std::uint64_t old_fingerprint = eval.pending->fingerprint;

        change.apply(*this);
        const EventAlgorithmStep step = pass(real(150));
        ASSERT_TRUE(eval.pending);
        EXPECT_FALSE(step.fired);
        EXPECT_TRUE(step.store_state);
        if (change.drops) {
            // Started again from the full delay under the new configuration.
            EXPECT_NE(eval.pending->fingerprint, old_fingerprint);
            // The count is taken from the changed parameters: four ticks for the row with 40 s,
            // three for the others. The pass that drops the old transition already starts the new
            // one.
            EXPECT_EQ(eval.pending->remaining_ticks, delay_ticks(parameter_delay(), period));
        } else {
            EXPECT_EQ(eval.pending->fingerprint, old_fingerprint);
            // The device is not part of the fingerprint, so the count goes on from 2 to 1.
            EXPECT_EQ(eval.pending->remaining_ticks, 1u);
        }
    }
}

TEST_F(EventAlgorithmStepTest, RefusalsLeaveThePendingTransitionToThePass) {
    parameters = out_of_range(30);
    pass(real(150));
    ASSERT_TRUE(eval.pending);
    // A copy to compare with later, since the step works on eval.pending in place.
    const auto held = eval.pending;

    // A value of a kind the algorithm does not take.
    EventAlgorithmStep step = pass(V::CharacterString{"hot"});
    // The refusal only reports that the pending transition should be cancelled. The step leaves it
    // where it is and asks for no store, so the cancelling is up to the caller.
    EXPECT_EQ(step.refusal, Refusal::PendingCancellation);
    EXPECT_FALSE(step.store_state);
    EXPECT_EQ(eval.pending, held);

    // Parameters that do not encode.
    parameters = {EventParameterOpaque{1, {}}};
    step = pass(real(150));
    EXPECT_EQ(step.refusal, Refusal::PendingCancellation);
    // Without a fingerprint it cannot be decided whether the configuration changed, so the
    // held-back transition is left untouched here too.
    EXPECT_EQ(eval.pending, held);

    // Extended and non-legacy opaque parameters: nothing to do, but the
    // changed configuration still drops what was held back.
    parameters = {EventParameterExtended{.vendor_id = 7, .extended_event_type = 1, .parameters = {}}};
    step = pass(real(150));
    EXPECT_EQ(step.refusal, Refusal::None);
    EXPECT_TRUE(step.store_state);
    EXPECT_FALSE(step.fired);
    // These parameters do encode, so their fingerprint differs from the held one. That alone drops
    // the transition, although no algorithm runs.
    EXPECT_FALSE(eval.pending);

    parameters = {EventParameterOpaque{20, {}}};
    step = pass(real(150));
    EXPECT_EQ(step.refusal, Refusal::None);
    // The transition went in the step before, so this time there is nothing to drop and nothing to
    // store.
    EXPECT_FALSE(step.store_state);
    EXPECT_FALSE(step.fired);
}

TEST_F(EventAlgorithmStepTest, FloatingLimitSetpointRefusals) {
    // 10 to either side of the setpoint: with the stored setpoint of 50 the limits are 60 and 40.
    const auto floating = [](BACnetDeviceObjectPropertyReference setpoint) {
        return BACnetEventParameter{EventParameterFloatingLimit{
            .time_delay = 0, .setpoint_reference = setpoint, .low_diff_limit = 10, .high_diff_limit = 10, .deadband = 1}};
    };
    event_type = EventType::FLOATING_LIMIT;
    struct Case {
        const char* name;
        BACnetDeviceObjectPropertyReference setpoint;
        V value;
        Refusal refusal;
    };
    // 70 would be above the high limit of 60 if the setpoint could be read, so only the setpoint
    // holds the first three back. The last has a good setpoint and fails on the value. A gap is
    // kept apart from a cancellation: it says the setpoint was not seen, not that it is wrong.
    const Case cases[] = {
        {"gap: missing object", {missing_object, P::PRESENT_VALUE, std::nullopt, std::nullopt}, real(70),
         Refusal::ObservationGap},
        {"gap: remote", {setpoint_object, P::PRESENT_VALUE, std::nullopt, ObjectIdentifier{T::DEVICE, 1}}, real(70),
         Refusal::ObservationGap},
        {"invalid setpoint", {setpoint_object, P::PRESENT_VALUE, 1u, std::nullopt}, real(70),
         Refusal::PendingCancellation},
        {"value not numeric", {setpoint_object, P::PRESENT_VALUE, std::nullopt, std::nullopt}, V::Boolean{true},
         Refusal::PendingCancellation},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        parameters = floating(c.setpoint);
        const EventAlgorithmStep step = pass(c.value);
        EXPECT_EQ(step.refusal, c.refusal);
        EXPECT_FALSE(step.fired);
    }

    parameters = floating({setpoint_object, P::PRESENT_VALUE, std::nullopt, std::nullopt});
    const EventAlgorithmStep step = pass(V::Unsigned{61});
    ASSERT_TRUE(step.fired);
    EXPECT_EQ(step.fired->to, ES::HIGH_LIMIT);
    // The setpoint used for the decision travels with the transition, so a report need not read it
    // again and perhaps get another value.
    EXPECT_EQ(step.fired->setpoint, 50.0f);
}

TEST_F(EventAlgorithmStepTest, FiredTransitionCarriesTheContext) {
    reference.property_array_index = 3u;
    event_enable = 0x05;  // to-offnormal and to-normal
    EventAlgorithmStep step = pass(real(150));
    ASSERT_TRUE(step.fired);
    // Refers into `step`, so it must not be used once `step` is assigned again further down.
    const FiredTransition& fired = *step.fired;
    EXPECT_EQ(fired.parameters.as<EventParameterOutOfRange>()->high_limit, 100.0f);
    EXPECT_EQ(fired.monitored_value, real(150));
    EXPECT_FALSE(fired.setpoint);
    EXPECT_EQ(fired.reference_object, monitored);
    EXPECT_EQ(fired.reference_property, P::PRESENT_VALUE);
    // The step records the index without reading the monitored property, since the value is handed
    // to it by the pass.
    EXPECT_EQ(fired.reference_index, 3u);
    EXPECT_EQ(fired.monitored, monitored);
    // Status 0 says the flags were read properly; 0x80 moved down by four bits is 8, the in-alarm
    // flag.
    EXPECT_EQ(fired.status_flags, (CapturedStatusFlags{0, 8}));
    EXPECT_EQ(fired.event_type, EventType::OUT_OF_RANGE);
    EXPECT_EQ(fired.from, ES::NORMAL);
    EXPECT_EQ(fired.to, ES::HIGH_LIMIT);
    // The to-offnormal bit, 1, is set in 0x05 and covers HIGH_LIMIT as well. Acknowledgement is
    // decided separately, and the callback says no to bit 1.
    EXPECT_TRUE(fired.distribute);
    EXPECT_FALSE(fired.ack_required);
    EXPECT_FALSE(step.store_state);  // nothing in the working state changed

    event_state = ES::HIGH_LIMIT;
    // The to-normal bit is off now. The transition still fires and its acknowledgement is still
    // asked for; event_enable only decides whether it is distributed.
    event_enable = 0x01;
    step = pass(real(50));
    ASSERT_TRUE(step.fired);
    EXPECT_EQ(step.fired->to, ES::NORMAL);
    EXPECT_FALSE(step.fired->distribute);
    EXPECT_TRUE(step.fired->ack_required);
    // Asked once per fired transition, with the bit of its target: 1 for HIGH_LIMIT, then 4 for
    // NORMAL.
    EXPECT_EQ(asked_ack, (std::vector<std::uint8_t>{1, 4}));
}

TEST_F(EventAlgorithmStepTest, ChangeOfValueMeasuresFromTheLastReportedValue) {
    event_type = EventType::CHANGE_OF_VALUE;
    parameters = {EventParameterChangeOfValue{.time_delay = 0, .cov_criteria = 2.0f}};

    // The first value only sets the reference.
    EventAlgorithmStep step = pass(real(10));
    EXPECT_FALSE(step.fired);
    // Nothing fires, yet the reference has to be stored: otherwise each later pass would again
    // look like the first and no change would be reported.
    EXPECT_TRUE(step.store_state);
    EXPECT_EQ(eval.last_value, real(10));

    step = pass(real(11.5f));
    // 11.5 is 1.5 from the reference, below the increment of 2. The reference stays at 10, so slow
    // drift still adds up: 12 is then a full 2 away.
    EXPECT_FALSE(step.fired);
    EXPECT_FALSE(step.store_state);

    step = pass(real(12));
    ASSERT_TRUE(step.fired);
    EXPECT_EQ(step.fired->from, ES::NORMAL);
    EXPECT_EQ(step.fired->to, ES::NORMAL);
    EXPECT_TRUE(step.store_state);
    // The reported value becomes the new reference, and that is what the step asks to have stored.
    EXPECT_EQ(eval.last_value, real(12));

    // 13.5 is 3.5 from the first value but only 1.5 from the reported one.
    EXPECT_FALSE(pass(real(13.5f)).fired);
    // 14 - 12 = 2 reaches the increment. Had the quiet 13.5 moved the reference, this would be a
    // change of only 0.5.
    EXPECT_TRUE(pass(real(14)).fired);

    // Held back by Time_Delay_Normal (the target is NORMAL): the reference
    // moves only when the transition fires.
    time_delay_normal = 10;
    step = pass(real(20));
    EXPECT_FALSE(step.fired);
    // While the report waits, the reference stays at 14. If it moved to 20 at once, the next pass
    // would see no change and the report would be lost.
    EXPECT_EQ(eval.last_value, real(14));
    step = pass(real(20));
    // 10 s at 10 s a pass is one tick, so the second pass fires, and only now does the reference
    // become 20.
    ASSERT_TRUE(step.fired);
    EXPECT_EQ(eval.last_value, real(20));
}

TEST_F(EventAlgorithmStepTest, ChangeOfStateRemembersTheAlarmValue) {
    event_type = EventType::CHANGE_OF_STATE;
    parameters = {EventParameterChangeOfState{
        .time_delay = 0,
        .list_of_values = {enumerated_state(PropertyStateTag::state, 2), enumerated_state(PropertyStateTag::state, 3)}}};

    EventAlgorithmStep step = pass(V::Enumerated{2});
    ASSERT_TRUE(step.fired);
    EXPECT_EQ(step.fired->to, ES::OFFNORMAL);
    EXPECT_TRUE(step.store_state);
    // The key is remembered with its kind, 3 for Enumerated, so that a later pass can tell another
    // alarm value from the same one.
    EXPECT_EQ(eval.last_alarm_value, (3ULL << 32) | 2);
    // Committed by hand, since pass() leaves the event state alone; the re-alarm below applies
    // only while OFFNORMAL.
    event_state = ES::OFFNORMAL;

    EXPECT_FALSE(pass(V::Enumerated{2}).fired);
    // 3 is also an alarm value but not the remembered one, so OFFNORMAL is reported again although
    // the state itself does not change.
    step = pass(V::Enumerated{3});
    ASSERT_TRUE(step.fired);
    EXPECT_EQ(step.fired->from, ES::OFFNORMAL);
    EXPECT_EQ(step.fired->to, ES::OFFNORMAL);
    EXPECT_EQ(eval.last_alarm_value, (3ULL << 32) | 3);

    // Without a remembered alarm value the move is not reported.
    eval = {};
    // The event state is still OFFNORMAL but the alarm value is forgotten, so 2 cannot be
    // recognised as a move away from 3.
    EXPECT_FALSE(pass(V::Enumerated{2}).fired);
    EXPECT_EQ(pass(V::Real{1}).refusal, Refusal::PendingCancellation);
}

TEST_F(EventAlgorithmStepTest, LegacyBlockFiresAtOnceButToNormalWaits) {
    Block block;
    // High limit, low limit and deadband, in the order in which the legacy range layout is read.
    // There is no place in it for a time delay.
    block.f32(100).f32(0).f32(5);
    // Tag 255 marks opaque octets as a legacy block, to be read by the event type, which is still
    // OUT_OF_RANGE here.
    parameters = {EventParameterOpaque{255, block.octets}};
    time_delay_normal = 10;
    // With no delay in the block, the way into alarm has nothing to wait for and fires on the
    // first pass.
    EXPECT_EQ(passes_until_fired(real(101)), 1);
    EXPECT_EQ(event_state, ES::HIGH_LIMIT);
    // The way back takes its delay from Time_Delay_Normal, outside the block: 10 s at 10 s a pass
    // is one tick, so it fires on the second pass. 50 is well below 100 - 5, so the deadband does
    // not hold it.
    EXPECT_EQ(passes_until_fired(real(50)), 2);
    EXPECT_EQ(event_state, ES::NORMAL);
}

}  // namespace
}  // namespace bacnet::event_algorithms_test
