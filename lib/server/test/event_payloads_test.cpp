// The event values a committed transition carries: the strict projections
// of intrinsic and Event Enrollment transitions over real objects and over a
// table-backed probe for values the real objects refuse to hold, the
// property-values list of reliability notifications, and the committed
// history read back from Event_Time_Stamps and Event_Message_Texts.
#include "events/event_payloads.hpp"

#include "bacnet/encoding/application_value.hpp"
#include "bacnet/objects/analog.hpp"
#include "bacnet/objects/binary.hpp"
#include "bacnet/objects/event_enrollment.hpp"
#include "bacnet/objects/multistate.hpp"
#include "bacnet/objects/reference.hpp"
#include "bacnet/services/common.hpp"
#include "bacnet/services/event_notification.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bacnet::event_payloads_test {
namespace {

using P = PropertyIdentifier;
using T = ObjectType;
using V = PropertyValue;
using ES = EventState;
using ET = EventType;
using Octets = std::vector<std::uint8_t>;
using Payload = CommittedNotificationPayload;

// The rows using this need an explicit finite check. NaN compares false with everything, so a
// deadband test that only asks whether the value is below zero would let it through.
constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

// An object answering reads from a table keyed by property and array index;
// every other read is an unknown property.
class Probe final : public BACnetObject {
public:
    // A new probe knows nothing but its identifier, so each read fails until a test calls set().
    // The object type inside the identifier matters, because the intrinsic projection picks the
    // datatype and the permitted event types by it.
    explicit Probe(ObjectIdentifier identifier) : identifier_(identifier) {}

    ObjectIdentifier object_identifier() const override { return identifier_; }
    std::string object_name() const override { return "probe " + std::to_string(identifier_.instance); }
    // The key is the pair of property number and index, so a read of the whole property and a read
    // of its element 2 are different entries and neither answers for the other. The entry found
    // may itself be a failure, which is handed back unchanged; that is how a case produces an
    // error other than UNKNOWN_PROPERTY.
    Result<PropertyValue> read_property(PropertyIdentifier property, ArrayIndex index) const override {
        const auto found = values_.find({property.value, index});
        if (found == values_.end()) return fail(property_error(ErrorCode::UNKNOWN_PROPERTY));
        return found->second;
    }
    // Writes are refused whatever the property, so the table changes through set() and erase()
    // alone.
    Result<void> write_property(PropertyIdentifier, ArrayIndex, PropertyValue, Priority) override {
        return fail(property_error(ErrorCode::WRITE_ACCESS_DENIED));
    }
    std::vector<PropertyIdentifier> property_list() const override { return {}; }

    // Replaces an earlier entry for the same property and index, so a case can start from a sound
    // probe and spoil one property. It returns the probe itself for chaining. A lambda that ends
    // in such a chain on a temporary still returns by value, so the probe is copied out before the
    // temporary goes away.
    Probe& set(PropertyIdentifier property, Result<PropertyValue> value, ArrayIndex index = std::nullopt) {
        values_.insert_or_assign({property.value, index}, std::move(value));
        return *this;
    }
    // Removes the whole-property entry only; elements stored under an array index stay. A later
    // read of the property then fails with UNKNOWN_PROPERTY, which is how the cases make something
    // unreadable.
    Probe& erase(PropertyIdentifier property) {
        values_.erase({property.value, std::nullopt});
        return *this;
    }

private:
    ObjectIdentifier identifier_;
    // Holds results and not bare values, so a failed read can be stored just like a value. An
    // absent index is a key of its own and differs from index 0.
    std::map<std::pair<std::uint32_t, ArrayIndex>, Result<PropertyValue>> values_;
};

// Status flags are four bits at the top of one octet, first flag highest, with the four low bits
// unused. 0x80 is in alarm, 0x40 fault, 0x20 overridden and 0x10 out of service. Another unused
// count, or a bit set in the low half, builds the malformed values that the cases need.
V flags_value(std::uint8_t octet, std::uint8_t unused = 4) { return V::BitString{unused, {octet}}; }
V real(float value) { return V::Real{value}; }
V enumerated(std::uint32_t value) { return V::Enumerated{value}; }
V unsigned_value(std::uint64_t value) { return V::Unsigned{value}; }

// A rejected payload gives no octets at all. A failure to encode is recorded as a test failure
// without ending the test, because a function that returns a value cannot use the ASSERT macros.
Octets encoded(const std::optional<Payload>& payload) {
    if (!payload) return {};
    ByteBuffer buffer;
    EXPECT_TRUE(NotificationParameters::encode(*payload, buffer).has_value());
    return std::move(buffer).take();
}

// Comparing this text instead of the raw octets makes a mismatch readable in the test output: the
// octets 0x91 and 0x01 become "91 01".
std::string hex(const Octets& octets) { return fmt::format("{:02X}", fmt::join(octets, " ")); }

/// Both rejected, or both projected to the same encoded event values.
void expect_payload(const std::optional<Payload>& actual, const std::optional<Payload>& expected) {
    // ASSERT_EQ leaves this function only, so the calling loop goes on with its next case.
    // Payloads are compared by their encoding, which also tells apart what operator== on floats
    // does not: 0.0 and -0.0 are equal as numbers but differ in the sign bit of the encoded Real.
    ASSERT_EQ(actual.has_value(), expected.has_value());
    if (expected) {
        EXPECT_EQ(hex(encoded(actual)), hex(encoded(expected)));
    }
}

/// One element of a property-values list as the notification carries it.
struct ListedValue {
    PropertyIdentifier property;
    // Empty when the element names a whole property, which is not the same as index 0.
    std::optional<std::uint32_t> index;
    PropertyValue value;
    friend bool operator==(const ListedValue&, const ListedValue&) = default;
};

// Serves only as the message of a failed comparison. A whole-property Present_Value starts as "[85
// - ", and one with an index shows the number in place of the dash.
std::string describe(const std::vector<ListedValue>& values) {
    std::string text;
    for (const auto& v : values) {
        text += fmt::format("[{} {} {}] ", v.property.value, v.index ? std::to_string(*v.index) : "-", to_debug(v.value));
    }
    return text;
}

/// Decodes the SEQUENCE OF BACnetPropertyValue back, element by element.
std::vector<ListedValue> decode_values(const Octets& list) {
    Octets framed = list;
    framed.push_back(0x5F);  // a closing tag [5] to end the list on
    std::vector<ListedValue> values;
    TagReader reader(framed);
    // The appended tag is one octet long, so the loop ends when it alone is left. An empty list
    // makes a frame of one octet, 0 + 1 < 1 is false, and the result is an empty vector without a
    // decode.
    while (reader.offset() + 1 < framed.size()) {
        // The decoder is told that context tag 5 closes the list, which is why the frame needs
        // that tag although the payload's own octets leave it out. On a failure the loop has to
        // stop, since the reader's position no longer marks the start of an element.
        auto element = BACnetPropertyValue::decode_in_list(reader, 5);
        if (!element) {
            ADD_FAILURE() << "undecodable list " << hex(list) << ": " << to_debug(element.error());
            return values;
        }
        // The element keeps its value as encoded octets; this turns them back into a property
        // value that can be compared with the expected one.
        auto value = decode_whole_property_value(element->value);
        EXPECT_TRUE(value.has_value());
        EXPECT_FALSE(element->priority.has_value());
        // A value that does not decode has already failed the expectation above. A default value
        // takes its place, so the elements after it keep their positions in the comparison.
        values.push_back({element->property_id, element->array_index, value ? *value : V{}});
    }
    return values;
}

// The pointer refers into the payload passed in, so callers that keep it hold the payload in a
// named variable. It is null both for a rejected payload and for one of another event type.
const notification::ChangeOfReliability* reliability_of(const std::optional<Payload>& payload) {
    return payload ? std::get_if<notification::ChangeOfReliability>(&payload->choice) : nullptr;
}

// Writes the whole property, never an element. Tests pass priority 8 where they command a present
// value and leave the priority out for plain properties such as limits.
Result<void> write(BACnetObject& object, PropertyIdentifier property, PropertyValue value,
                   BACnetObject::Priority priority = std::nullopt) {
    return object.write_property(property, std::nullopt, std::move(value), priority);
}

// Moves the created object to the heap because the database takes over objects as unique pointers.
// A failed creation is reported by EXPECT, as ASSERT would need a function returning void.
template <class Object>
std::unique_ptr<Object> made(Result<Object> object) {
    EXPECT_TRUE(object.has_value());
    return std::make_unique<Object>(std::move(*object));
}

// ---- Helpers ----

TEST(EventPayloadHelpers, StatusFlagsEncodingAndListElements) {
    // The expected number is the high half of the octet shifted down by four: 0xA0 becomes 0x0A.
    // An empty expectation means the helper must give no flags, which covers set bits in the
    // unused half, an unused count other than four, an octet count other than one, another
    // datatype and a failed read.
    struct Case {
        const char* name;
        Result<PropertyValue> status_flags;
        std::optional<std::uint8_t> expected;
    };
    const Case cases[] = {
        {"in-alarm and overridden", flags_value(0xA0), 0x0A},
        {"all four", flags_value(0xF0), 0x0F},
        {"a low bit set", flags_value(0xA1), std::nullopt},
        {"three unused bits", flags_value(0xA0, 3), std::nullopt},
        {"empty", V::BitString{0, {}}, std::nullopt},
        {"two octets", V::BitString{4, {0xA0, 0x00}}, std::nullopt},
        {"not a bit string", enumerated(0), std::nullopt},
        {"unreadable", fail(property_error(ErrorCode::UNKNOWN_PROPERTY)), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Probe probe({T::ANALOG_VALUE, 1});
        probe.set(P::STATUS_FLAGS, c.status_flags);
        EXPECT_EQ(required_status_flags(probe), c.expected);
    }
    // A real object's flags: out of service is the lowest flag.
    auto input = made(AnalogInputObject::create(1, "ai"));
    ASSERT_TRUE(write(*input, P::OUT_OF_SERVICE, V::Boolean{true}));
    EXPECT_EQ(required_status_flags(*input), std::optional<std::uint8_t>(0x01));

    // 0x91 is application tag 9, Enumerated, with one octet of contents, and 0x01 is that octet.
    // In the refused value below, 0x2C announces four octets of contents and only one follows.
    auto abstract = encode_abstract_value(enumerated(1));
    ASSERT_TRUE(abstract);
    EXPECT_EQ(abstract->to_vector(), (Octets{0x91, 0x01}));
    EXPECT_FALSE(encode_abstract_value(V::ApplicationData{{0x2C, 0x01}}));  // contents cut short

    Bytes list;
    // The first element carries no array index, so its property identifier, 0x09 0x55, is followed
    // directly by the opening tag 0x2E of the value. The second has 0x19 0x03 between the two for
    // index 3. Each call appends after what is already in the buffer.
    ASSERT_TRUE(append_property_value(list, P::PRESENT_VALUE, std::nullopt, real(1.0f)));
    ASSERT_TRUE(append_property_value(list, P::PRIORITY_ARRAY, 3, V::Null{}));
    const Octets expected = {0x09, 0x55, 0x2E, 0x44, 0x3F, 0x80, 0x00, 0x00, 0x2F,  // [85] 1.0
                             0x09, 0x57, 0x19, 0x03, 0x2E, 0x00, 0x2F};            // [87][3] Null
    EXPECT_EQ(hex(list.to_vector()), hex(expected));
    // A value that is not a well-formed tag sequence leaves the list as it was.
    EXPECT_FALSE(append_property_value(list, P::PRESENT_VALUE, std::nullopt, V::ApplicationData{{0x2C, 0x01}}));
    // 0x3E opens context tag 3 and nothing closes it. This is a different failure from the
    // cut-short contents above, and after both of them the two earlier elements must still be
    // there, octet for octet.
    EXPECT_FALSE(append_property_value(list, P::PRESENT_VALUE, std::nullopt, V::ApplicationData{{0x3E}}));
    EXPECT_EQ(hex(list.to_vector()), hex(expected));
}

TEST(EventPayloadHelpers, ObjectPropertyReferenceForms) {
    const ObjectIdentifier object{T::ANALOG_INPUT, 4};
    const ObjectIdentifier device{T::DEVICE, 77};
    // Builds the list form of a reference. The positions are object, property, array index and
    // device; the last two may be missing or Null.
    const auto ref = [](std::vector<V> items) { return V(V::List{std::move(items)}); };
    using R = std::expected<ObjectPropertyRef, LocalConfigurationReadError>;
    const auto malformed = R(std::unexpected(LocalConfigurationReadError::Malformed));
    struct Case {
        const char* name;
        Result<PropertyValue> value;
        R expected;
    };
    // The numeric rows sit on both sides of each bound. Property 4194303, which is 2^22 - 1, is
    // accepted and 4194304 refused; index 4294967295 fits in 32 bits and 4294967296 does not. Null
    // in an optional position reads the same as leaving it out, but a fifth element is refused
    // even when it is Null. Of the failed reads only an unknown property of the property class
    // counts as malformed; the same code in the object class means unavailable.
    const Case cases[] = {
        {"two elements", ref({object, unsigned_value(85)}), ObjectPropertyRef{std::nullopt, std::nullopt, object, P{85}}},
        {"as the enrollment reads it", ref({object, unsigned_value(85), V::Null{}, V::Null{}}),
         ObjectPropertyRef{std::nullopt, std::nullopt, object, P{85}}},
        {"index and device", ref({object, unsigned_value(87), unsigned_value(4294967295u), device}),
         ObjectPropertyRef{4294967295u, device, object, P{87}}},
        {"largest property", ref({object, unsigned_value(4194303)}),
         ObjectPropertyRef{std::nullopt, std::nullopt, object, P{4194303}}},
        {"property too large", ref({object, unsigned_value(4194304)}), malformed},
        {"index too large", ref({object, unsigned_value(85), unsigned_value(4294967296u)}), malformed},
        {"one element", ref({object}), malformed},
        {"five elements", ref({object, unsigned_value(85), V::Null{}, V::Null{}, V::Null{}}), malformed},
        {"property first", ref({unsigned_value(85), object}), malformed},
        {"device not an identifier", ref({object, unsigned_value(85), V::Null{}, unsigned_value(77)}), malformed},
        {"index enumerated", ref({object, unsigned_value(85), enumerated(1)}), malformed},
        {"not a list", V::Null{}, malformed},
        {"unknown property", fail(property_error(ErrorCode::UNKNOWN_PROPERTY)), malformed},
        {"other read error", fail(property_error(ErrorCode::READ_ACCESS_DENIED)),
         R(std::unexpected(LocalConfigurationReadError::Unavailable))},
        {"object error with the same code", fail(Error::protocol(ErrorClass::OBJECT, ErrorCode::UNKNOWN_PROPERTY)),
         R(std::unexpected(LocalConfigurationReadError::Unavailable))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Probe enrollment({T::EVENT_ENROLLMENT, 1});
        enrollment.set(P::OBJECT_PROPERTY_REFERENCE, c.value);
        // Compares the complete result, so an error row must match in the kind of error and not
        // merely fail.
        EXPECT_EQ(read_object_property_ref(enrollment), c.expected);
    }
    EXPECT_EQ(to_string(LocalConfigurationReadError::Malformed), "Malformed");
    EXPECT_EQ(to_string(LocalConfigurationReadError::Unavailable), "Unavailable");
}

// ---- Intrinsic transitions ----

TEST(IntrinsicPayload, OutOfRangeReportsTheLimitOfTheTransition) {
    auto value = made(AnalogValueObject::create(1, "av"));
    ASSERT_TRUE(write(*value, P::HIGH_LIMIT, real(100)));
    ASSERT_TRUE(write(*value, P::LOW_LIMIT, real(-10)));
    ASSERT_TRUE(write(*value, P::DEADBAND, real(2.5f)));
    // 120 stays in place for all the rows, even those that go to LOW_LIMIT or NORMAL. The limit in
    // the payload must therefore follow from the two states and not from comparing the value with
    // the limits.
    ASSERT_TRUE(write(*value, P::PRESENT_VALUE, real(120), 8));
    struct Case {
        ES from;
        ES to;
        // Empty where the pair of states names no limit and the projection must be refused.
        std::optional<float> limit;
    };
    // The new state decides if it is a limit state, otherwise the old one does. HIGH_LIMIT to
    // LOW_LIMIT reports -10, the limit just crossed, while HIGH_LIMIT to NORMAL reports 100, the
    // limit the value came back from. With neither end a limit state, as in NORMAL to OFFNORMAL,
    // there is nothing to report.
    const Case cases[] = {
        {ES::NORMAL, ES::HIGH_LIMIT, 100.0f}, {ES::HIGH_LIMIT, ES::NORMAL, 100.0f},
        {ES::LOW_LIMIT, ES::HIGH_LIMIT, 100.0f}, {ES::NORMAL, ES::LOW_LIMIT, -10.0f},
        {ES::LOW_LIMIT, ES::NORMAL, -10.0f}, {ES::HIGH_LIMIT, ES::LOW_LIMIT, -10.0f},
        {ES::NORMAL, ES::OFFNORMAL, std::nullopt}, {ES::OFFNORMAL, ES::NORMAL, std::nullopt},
        {ES::NORMAL, ES::NORMAL, std::nullopt},   {ES::HIGH_LIMIT, ES::HIGH_LIMIT, 100.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} -> {}", c.from.value, c.to.value));
        std::optional<Payload> expected;
        // The members are the value, the status flags, the deadband and the limit. The flags are 0
        // although 120 exceeds 100, because the states are only passed as arguments here and no
        // transition is committed on the object.
        if (c.limit) expected = Payload{notification::OutOfRange{120, 0, 2.5f, *c.limit}};
        expect_payload(project_intrinsic_payload(*value, c.from, c.to, ET::OUT_OF_RANGE), expected);
    }
    // Only the out-of-range type, and a FAULT end only as a reliability change.
    EXPECT_FALSE(project_intrinsic_payload(*value, ES::NORMAL, ES::HIGH_LIMIT, ET::CHANGE_OF_STATE));
    EXPECT_FALSE(project_intrinsic_payload(*value, ES::FAULT, ES::HIGH_LIMIT, ET::OUT_OF_RANGE));
}

TEST(IntrinsicPayload, ValuesMustFitTheObjectType) {
    const ObjectIdentifier ai{T::ANALOG_INPUT, 1};
    const ObjectIdentifier mso{T::MULTI_STATE_OUTPUT, 1};
    // A sound starting point with limits 0 and 50 and the in-alarm flag set, which the payload
    // shows as 0x08. The rows change one property at a time, so a rejection can be put down to
    // that property.
    const auto analog = [&](float present, float deadband) {
        Probe probe(ai);
        probe.set(P::PRESENT_VALUE, real(present))
            .set(P::DEADBAND, real(deadband))
            .set(P::LOW_LIMIT, real(0))
            .set(P::HIGH_LIMIT, real(50))
            .set(P::STATUS_FLAGS, flags_value(0x80));
        return probe;
    };
    struct Case {
        const char* name;
        // A factory rather than a finished probe, so the row can chain set() and erase() in place
        // and the object is built when its case runs.
        std::function<Probe()> object;
        ES from;
        ES to;
        EventType type;
        std::optional<Payload> expected;
    };
    // The deadband rows separate three things: -1 and NaN are refused, while -0.0 is accepted and
    // keeps its sign in the payload. The infinite limit row shows that both limits are checked.
    // LOW_LIMIT is the infinite one, yet the transition to HIGH_LIMIT is refused although its
    // payload would carry only the 50.
    const std::vector<Case> cases = {
        {"negative deadband", [&] { return analog(60, -1.0f); }, ES::NORMAL, ES::HIGH_LIMIT, ET::OUT_OF_RANGE, {}},
        {"negative zero deadband", [&] { return analog(60, -0.0f); }, ES::NORMAL, ES::HIGH_LIMIT, ET::OUT_OF_RANGE,
         Payload{notification::OutOfRange{60, 0x08, -0.0f, 50}}},
        {"NaN deadband", [&] { return analog(60, nan); }, ES::NORMAL, ES::HIGH_LIMIT, ET::OUT_OF_RANGE, {}},
        {"infinite value", [&] { return analog(inf, 1); }, ES::NORMAL, ES::HIGH_LIMIT, ET::OUT_OF_RANGE, {}},
        {"infinite limit", [&] { return analog(60, 1).set(P::LOW_LIMIT, real(-inf)); }, ES::NORMAL, ES::HIGH_LIMIT,
         ET::OUT_OF_RANGE, {}},
        {"Double value", [&] { return analog(60, 1).set(P::PRESENT_VALUE, V::Double{60}); }, ES::NORMAL,
         ES::HIGH_LIMIT, ET::OUT_OF_RANGE, {}},
        {"no deadband", [&] { return analog(60, 1).erase(P::DEADBAND); }, ES::NORMAL, ES::HIGH_LIMIT,
         ET::OUT_OF_RANGE, {}},
        {"flags malformed", [&] { return analog(60, 1).set(P::STATUS_FLAGS, flags_value(0x81)); }, ES::NORMAL,
         ES::HIGH_LIMIT, ET::OUT_OF_RANGE, {}},
        {"flags unreadable", [&] { return analog(60, 1).erase(P::STATUS_FLAGS); }, ES::NORMAL, ES::HIGH_LIMIT,
         ET::OUT_OF_RANGE, {}},
        {"multi-state state 0",
         [] {
             // States of a multi-state object count from 1, so 0 is not a state and cannot be
             // reported.
             Probe probe({T::MULTI_STATE_INPUT, 1});
             probe.set(P::PRESENT_VALUE, unsigned_value(0)).set(P::STATUS_FLAGS, flags_value(0));
             return probe;
         },
         ES::NORMAL, ES::OFFNORMAL, ET::CHANGE_OF_STATE, {}},
        {"multi-state beyond 32 bits",
         [] {
             // 4294967296 is 2^32, one more than the 32-bit state in the payload can hold. Cut to
             // 32 bits it would turn into 0, so the projection must refuse it instead of
             // narrowing.
             Probe probe({T::MULTI_STATE_VALUE, 1});
             probe.set(P::PRESENT_VALUE, unsigned_value(4294967296u)).set(P::STATUS_FLAGS, flags_value(0));
             return probe;
         },
         ES::NORMAL, ES::OFFNORMAL, ET::CHANGE_OF_STATE, {}},
        {"binary 2",
         [] {
             // A binary present value is 0 or 1. The datatype is right here and only the range is
             // wrong.
             Probe probe({T::BINARY_INPUT, 1});
             probe.set(P::PRESENT_VALUE, enumerated(2)).set(P::STATUS_FLAGS, flags_value(0));
             return probe;
         },
         ES::NORMAL, ES::OFFNORMAL, ET::CHANGE_OF_STATE, {}},
        {"command failure with feedback state 0",
         [&] {
             // The commanded state 2 is sound, so the feedback value alone causes the rejection:
             // both values get the same check.
             Probe probe(mso);
             probe.set(P::PRESENT_VALUE, unsigned_value(2))
                 .set(P::FEEDBACK_VALUE, unsigned_value(0))
                 .set(P::STATUS_FLAGS, flags_value(0));
             return probe;
         },
         ES::NORMAL, ES::OFFNORMAL, ET::COMMAND_FAILURE, {}},
        {"reliability with a present state 0",
         [&] {
             // Feedback, reliability and flags are fine here. The reliability payload lists the
             // present value too, and a bad one rejects the whole payload instead of being left
             // out of the list.
             Probe probe(mso);
             probe.set(P::RELIABILITY, enumerated(4))
                 .set(P::PRESENT_VALUE, unsigned_value(0))
                 .set(P::FEEDBACK_VALUE, unsigned_value(1))
                 .set(P::STATUS_FLAGS, flags_value(0));
             return probe;
         },
         ES::NORMAL, ES::FAULT, ET::CHANGE_OF_RELIABILITY, {}},
        {"reliability without feedback",
         [&] {
             // An output has to list its feedback value. If that cannot be read, the projection
             // gives up and does not send a shorter list.
             Probe probe(mso);
             probe.set(P::RELIABILITY, enumerated(4))
                 .set(P::PRESENT_VALUE, unsigned_value(1))
                 .set(P::STATUS_FLAGS, flags_value(0));
             return probe;
         },
         ES::NORMAL, ES::FAULT, ET::CHANGE_OF_RELIABILITY, {}},
        {"reliability not enumerated",
         [&] { return analog(60, 1).set(P::RELIABILITY, unsigned_value(4)); }, ES::NORMAL, ES::FAULT,
         ET::CHANGE_OF_RELIABILITY, {}},
        {"reliability of an unsupported type",
         [] {
             // All three properties are well formed and readable, so the object type is the sole
             // ground for the rejection.
             Probe probe({T::ACCUMULATOR, 1});
             probe.set(P::RELIABILITY, enumerated(4))
                 .set(P::PRESENT_VALUE, unsigned_value(1))
                 .set(P::STATUS_FLAGS, flags_value(0x40));
             return probe;
         },
         ES::FAULT, ES::NORMAL, ET::CHANGE_OF_RELIABILITY, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Probe object = c.object();
        expect_payload(project_intrinsic_payload(object, c.from, c.to, c.type), c.expected);
    }
}

TEST(IntrinsicPayload, StateAndCommandFailureOfRealObjects) {
    auto binary = made(BinaryValueObject::create(1, "bv"));
    // Event type and object type together choose the state's kind: a binary object reports a
    // binary_value state, the multi-state input below an unsigned_value state.
    ASSERT_TRUE(write(*binary, P::PRESENT_VALUE, enumerated(1), 8));
    expect_payload(project_intrinsic_payload(*binary, ES::NORMAL, ES::OFFNORMAL, ET::CHANGE_OF_STATE),
                   Payload{notification::ChangeOfState{
                       {BACnetPropertyStates::Enumerated{PropertyStateTag::binary_value, 1}}, 0}});

    auto multistate = made(MultiStateInputObject::create(1, "msi", 4));
    // The return to NORMAL reports the current state 3 in the same way as a transition to
    // OFFNORMAL would.
    ASSERT_TRUE(multistate->update_present_value(unsigned_value(3)));
    expect_payload(project_intrinsic_payload(*multistate, ES::OFFNORMAL, ES::NORMAL, ET::CHANGE_OF_STATE),
                   Payload{notification::ChangeOfState{
                       {BACnetPropertyStates::Enumerated{PropertyStateTag::unsigned_value, 3}}, 0}});

    auto output = made(BinaryOutputObject::create(1, "bo"));
    // Only the present value is commanded, so the feedback stays at 0 and the two differ. The
    // payload holds the command, the flags and the feedback in that order, with both values as
    // encoded octets: 0x91 0x01 against 0x91 0x00.
    ASSERT_TRUE(write(*output, P::PRESENT_VALUE, enumerated(1), 8));
    expect_payload(project_intrinsic_payload(*output, ES::NORMAL, ES::OFFNORMAL, ET::COMMAND_FAILURE),
                   Payload{notification::CommandFailure{{0x91, 0x01}, 0, {0x91, 0x00}}});
    // Outputs report command failure, not change of state.
    EXPECT_FALSE(project_intrinsic_payload(*output, ES::NORMAL, ES::OFFNORMAL, ET::CHANGE_OF_STATE));

    auto mso = made(MultiStateOutputObject::create(1, "mso", 3));
    // The same with Unsigned states: 0x21 is application tag 2 with one octet. The command is 2
    // and the feedback, never written here, is 1.
    ASSERT_TRUE(write(*mso, P::PRESENT_VALUE, unsigned_value(2), 8));
    expect_payload(project_intrinsic_payload(*mso, ES::NORMAL, ES::OFFNORMAL, ET::COMMAND_FAILURE),
                   Payload{notification::CommandFailure{{0x21, 0x02}, 0, {0x21, 0x01}}});
}

TEST(IntrinsicPayload, ReliabilityListsPresentAndFeedbackValues) {
    auto input = made(AnalogInputObject::create(1, "ai", 62, 21.5f));
    ASSERT_TRUE(input->update_reliability(Reliability::OPEN_LOOP));
    auto output = made(BinaryOutputObject::create(2, "bo"));
    // The present value stays 0 while the feedback becomes 1, so a list with the two values
    // swapped would not compare equal.
    ASSERT_TRUE(write(*output, P::FEEDBACK_VALUE, enumerated(1)));
    ASSERT_TRUE(output->update_reliability(Reliability::SHORTED_LOOP));
    auto mso = made(MultiStateOutputObject::create(3, "mso", 3));
    ASSERT_TRUE(write(*mso, P::PRESENT_VALUE, unsigned_value(3), 8));
    ASSERT_TRUE(mso->update_reliability(Reliability::NO_OUTPUT));

    struct Case {
        // Borrowed from the unique pointers above, which outlive the table.
        const BACnetObject* object;
        ES from;
        ES to;
        Reliability reliability;
        std::vector<ListedValue> values;
    };
    const Case cases[] = {
        {input.get(), ES::NORMAL, ES::FAULT, Reliability::OPEN_LOOP, {{P::PRESENT_VALUE, {}, real(21.5f)}}},
        {output.get(), ES::OFFNORMAL, ES::FAULT, Reliability::SHORTED_LOOP,
         {{P::PRESENT_VALUE, {}, enumerated(0)}, {P::FEEDBACK_VALUE, {}, enumerated(1)}}},
        {mso.get(), ES::FAULT, ES::NORMAL, Reliability::NO_OUTPUT,
         {{P::PRESENT_VALUE, {}, unsigned_value(3)}, {P::FEEDBACK_VALUE, {}, unsigned_value(1)}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.object->object_name());
        // Kept in a variable because the pointer taken on the next line refers into it.
        const auto payload = project_intrinsic_payload(*c.object, c.from, c.to, ET::CHANGE_OF_RELIABILITY);
        const auto* reliability = reliability_of(payload);
        ASSERT_NE(reliability, nullptr);
        EXPECT_EQ(reliability->reliability, c.reliability);
        // The flags in the payload must be the ones the helper reads from the object itself, in
        // the same low-half form.
        EXPECT_EQ(reliability->status_flags, *required_status_flags(*c.object));
        EXPECT_NE(reliability->status_flags & 0x04, 0);  // fault
        const auto values = decode_values(reliability->property_values);
        EXPECT_EQ(values, c.values) << describe(values);
        // A FAULT end is only ever a reliability change.
        EXPECT_FALSE(project_intrinsic_payload(*c.object, c.from, c.to, ET::OUT_OF_RANGE));
    }
}

// ---- Event Enrollment transitions ----

const ObjectIdentifier enrollment_id{T::EVENT_ENROLLMENT, 1};
const ObjectIdentifier analog_id{T::ANALOG_INPUT, 1};
// Used in two roles: as the object that holds the setpoint of the floating limit, and as a
// monitored object that is either binary or not the one the transition fired on.
const ObjectIdentifier binary_id{T::BINARY_VALUE, 2};

// Builds a transition as captured when it fired, with sensible defaults for the rows to edit. The
// referenced object is the monitored one and there is no setpoint. In status_flags the first
// member is 0 when the flags were read, 1 when they were unreadable and 2 when they were
// malformed; the second holds the flags, here in alarm.
FiredTransition fired_on(ObjectIdentifier monitored, BACnetEventParameter parameters, PropertyValue value, ES from,
                         ES to, EventType type) {
    FiredTransition fired{
        .parameters = std::move(parameters),
        .monitored_value = std::move(value),
        .setpoint = std::nullopt,
        .reference_index = std::nullopt,
        .reference_object = monitored,
        .reference_property = P::PRESENT_VALUE,
        .status_flags = {0, 0x08},
        .monitored = monitored,
        .event_type = type,
        .from = from,
        .to = to,
    };
    return fired;
}

BACnetPropertyStates state_of(PropertyStateTag tag, std::uint32_t value) {
    return {BACnetPropertyStates::Enumerated{tag, value}};
}

TEST(EventEnrollmentPayload, FiredTransitionsByEventType) {
    // The database is empty, so each payload expected from this table has to come from the values
    // in the fired transition and not from a fresh read of the monitored object.
    const ObjectDatabase database;
    // Low limit 0, high limit 100 and deadband 5. A transition to HIGH_LIMIT reports 100 and a
    // return from LOW_LIMIT reports 0.
    const BACnetEventParameter out_of_range{EventParameterOutOfRange{0, 0, 100, 5}};
    // The criterion settles which datatype is accepted. With an increment the new value must be a
    // finite Real, with the bitmask below it must be a bit string, and the rows try each one with
    // the other's datatype too.
    const BACnetEventParameter increment{EventParameterChangeOfValue{0, 0.5f}};
    const BACnetEventParameter bitmask{EventParameterChangeOfValue{0, V::BitString{0, {0xF0}}}};
    const BACnetEventParameter bitstrings{EventParameterChangeOfBitstring{0, {0, {0xF0}}, {{0, {0xA0}}}}};
    // The differences are 10 below and 20 above the setpoint. With setpoint 50 the value 80 lies
    // above 70 and the payload reports the 20; the value 30 lies below 40 and the payload reports
    // the 10. The payload carries the difference and the setpoint separately, not their sum.
    BACnetEventParameter floating{EventParameterFloatingLimit{0, {binary_id, P::PRESENT_VALUE, {}, {}}, 10, 20, 1}};
    // Wraps any list of alarm values, not just reliability ones; later rows pass other kinds,
    // mixed kinds and an empty list.
    const auto reliability_states = [](std::vector<BACnetPropertyStates> states) {
        return BACnetEventParameter{EventParameterChangeOfState{0, std::move(states)}};
    };
    // Neither alarm value need equal the monitored value. What the rows rely on is that both are
    // of the reliability kind, which a plain Enumerated then takes over.
    const auto states = reliability_states({state_of(PropertyStateTag::reliability, 4),
                                            state_of(PropertyStateTag::reliability, 7)});

    using Edit = std::function<void(FiredTransition&)>;
    // A function that does nothing, because the loop calls the edit of each row and calling an
    // empty std::function throws.
    const Edit none = [](FiredTransition&) {};
    struct Case {
        const char* name;
        EventType type;
        ES from;
        ES to;
        BACnetEventParameter parameters;
        PropertyValue value;
        Edit edit;
        std::optional<Payload> expected;
        // Last, with a default, so most rows can leave it out. An empty identifier means the
        // caller names no monitored object and the transition is accepted as it is; an identifier
        // that differs from the transition's own gets it refused.
        std::optional<ObjectIdentifier> monitored = analog_id;
    };
    // Unreadable flags do not stop the notification: {1, 0x0F} is sent as 0 and the 0x0F is
    // ignored, while malformed flags reject it. An Enumerated state needs a kind. A binary
    // Present_Value of 0 or 1 gives binary_value; otherwise the alarm values decide, provided they
    // share one kind. With reliability alarm values, 7 becomes reliability 7. An empty list, mixed
    // kinds or extended states leave the kind open and are refused.
    const std::vector<Case> cases = {
        {"out of range high", ET::OUT_OF_RANGE, ES::NORMAL, ES::HIGH_LIMIT, out_of_range, real(120), none,
         Payload{notification::OutOfRange{120, 0x08, 5, 100}}},
        {"out of range back from low", ET::OUT_OF_RANGE, ES::LOW_LIMIT, ES::NORMAL, out_of_range, real(50), none,
         Payload{notification::OutOfRange{50, 0x08, 5, 0}}},
        {"out of range offnormal", ET::OUT_OF_RANGE, ES::NORMAL, ES::OFFNORMAL, out_of_range, real(120), none, {}},
        {"Status_Flags unreadable", ET::OUT_OF_RANGE, ES::NORMAL, ES::HIGH_LIMIT, out_of_range, real(120),
         [](FiredTransition& f) { f.status_flags = {1, 0x0F}; }, Payload{notification::OutOfRange{120, 0, 5, 100}}},
        {"Status_Flags malformed", ET::OUT_OF_RANGE, ES::NORMAL, ES::HIGH_LIMIT, out_of_range, real(120),
         [](FiredTransition& f) { f.status_flags = {2, 0}; }, {}},
        {"no monitored identifier given", ET::OUT_OF_RANGE, ES::NORMAL, ES::HIGH_LIMIT, out_of_range, real(120), none,
         Payload{notification::OutOfRange{120, 0x08, 5, 100}}, std::nullopt},
        {"another monitored object", ET::OUT_OF_RANGE, ES::NORMAL, ES::HIGH_LIMIT, out_of_range, real(120), none, {},
         binary_id},
        {"out of range on an Unsigned", ET::OUT_OF_RANGE, ES::NORMAL, ES::HIGH_LIMIT, out_of_range,
         unsigned_value(120), none, {}},
        {"out of range on a Double", ET::OUT_OF_RANGE, ES::NORMAL, ES::HIGH_LIMIT, out_of_range, V::Double{120}, none,
         {}},
        {"negative deadband", ET::OUT_OF_RANGE, ES::NORMAL, ES::HIGH_LIMIT,
         BACnetEventParameter{EventParameterOutOfRange{0, 0, 100, -0.5f}}, real(120), none, {}},
        {"negative zero deadband", ET::OUT_OF_RANGE, ES::NORMAL, ES::HIGH_LIMIT,
         BACnetEventParameter{EventParameterOutOfRange{0, 0, 100, -0.0f}}, real(120), none,
         Payload{notification::OutOfRange{120, 0x08, -0.0f, 100}}},
        {"parameters of another type", ET::OUT_OF_RANGE, ES::NORMAL, ES::HIGH_LIMIT, increment, real(120), none, {}},
        {"event type NONE", ET::NONE, ES::NORMAL, ES::HIGH_LIMIT, out_of_range, real(120), none, {}},
        {"command failure", ET::COMMAND_FAILURE, ES::NORMAL, ES::OFFNORMAL, out_of_range, real(120), none, {}},
        {"increment on a Real", ET::CHANGE_OF_VALUE, ES::NORMAL, ES::NORMAL, increment, real(3.5f), none,
         Payload{notification::ChangeOfValue{3.5f, 0x08}}},
        {"increment on an Unsigned", ET::CHANGE_OF_VALUE, ES::NORMAL, ES::NORMAL, increment, unsigned_value(3), none,
         {}},
        {"increment on NaN", ET::CHANGE_OF_VALUE, ES::NORMAL, ES::NORMAL, increment, real(nan), none, {}},
        {"bitmask on bits", ET::CHANGE_OF_VALUE, ES::NORMAL, ES::NORMAL, bitmask, V::BitString{4, {0xB0}}, none,
         Payload{notification::ChangeOfValue{V::BitString{4, {0xB0}}, 0x08}}},
        {"bitmask on a Real", ET::CHANGE_OF_VALUE, ES::NORMAL, ES::NORMAL, bitmask, real(1), none, {}},
        {"bit string", ET::CHANGE_OF_BITSTRING, ES::NORMAL, ES::OFFNORMAL, bitstrings, V::BitString{2, {0xAC}}, none,
         Payload{notification::ChangeOfBitstring{{2, {0xAC}}, 0x08}}},
        {"bit string with unused bits set", ET::CHANGE_OF_BITSTRING, ES::NORMAL, ES::OFFNORMAL, bitstrings,
         V::BitString{2, {0xAD}}, none, {}},
        {"empty bit string counting unused bits", ET::CHANGE_OF_BITSTRING, ES::NORMAL, ES::OFFNORMAL, bitstrings,
         V::BitString{1, {}}, none, {}},
        {"floating limit high", ET::FLOATING_LIMIT, ES::NORMAL, ES::HIGH_LIMIT, floating, real(80),
         [](FiredTransition& f) { f.setpoint = 50; }, Payload{notification::FloatingLimit{80, 0x08, 50, 20}}},
        {"floating limit low", ET::FLOATING_LIMIT, ES::NORMAL, ES::LOW_LIMIT, floating, real(30),
         [](FiredTransition& f) { f.setpoint = 50; }, Payload{notification::FloatingLimit{30, 0x08, 50, 10}}},
        {"floating limit without setpoint", ET::FLOATING_LIMIT, ES::NORMAL, ES::HIGH_LIMIT, floating, real(80), none,
         {}},
        {"floating limit with an infinite setpoint", ET::FLOATING_LIMIT, ES::NORMAL, ES::HIGH_LIMIT, floating,
         real(80), [](FiredTransition& f) { f.setpoint = inf; }, {}},
        {"floating limit on a Signed", ET::FLOATING_LIMIT, ES::NORMAL, ES::HIGH_LIMIT, floating, V::Signed{80},
         [](FiredTransition& f) { f.setpoint = 50; }, {}},
        {"floating limit setpoint on another device", ET::FLOATING_LIMIT, ES::NORMAL, ES::HIGH_LIMIT,
         BACnetEventParameter{EventParameterFloatingLimit{
             0, {binary_id, P::PRESENT_VALUE, {}, ObjectIdentifier{T::DEVICE, 9}}, 10, 20, 1}},
         real(80), [](FiredTransition& f) { f.setpoint = 50; }, {}},
        {"state Boolean", ET::CHANGE_OF_STATE, ES::NORMAL, ES::OFFNORMAL, states, V::Boolean{true}, none,
         Payload{notification::ChangeOfState{{BACnetPropertyStates::Boolean{true}}, 0x08}}},
        {"state Unsigned", ET::CHANGE_OF_STATE, ES::NORMAL, ES::OFFNORMAL, states, unsigned_value(7), none,
         Payload{notification::ChangeOfState{state_of(PropertyStateTag::unsigned_value, 7), 0x08}}},
        {"state Unsigned beyond 32 bits", ET::CHANGE_OF_STATE, ES::NORMAL, ES::OFFNORMAL, states,
         unsigned_value(4294967296u), none, {}},
        {"state Signed", ET::CHANGE_OF_STATE, ES::NORMAL, ES::OFFNORMAL, states, V::Signed{-3}, none,
         Payload{notification::ChangeOfState{{BACnetPropertyStates::Integer{-3}}, 0x08}}},
        {"state Real", ET::CHANGE_OF_STATE, ES::NORMAL, ES::OFFNORMAL, states, real(1), none, {}},
        {"state Enumerated of a binary Present_Value", ET::CHANGE_OF_STATE, ES::NORMAL, ES::OFFNORMAL, states,
         enumerated(1), [&](FiredTransition& f) { f.monitored = f.reference_object = binary_id; },
         Payload{notification::ChangeOfState{state_of(PropertyStateTag::binary_value, 1), 0x08}}, binary_id},
        {"state Enumerated of another binary property", ET::CHANGE_OF_STATE, ES::NORMAL, ES::OFFNORMAL, states,
         enumerated(1),
         [&](FiredTransition& f) {
             // Both identifiers move to the binary object, but the property is now Reliability.
             // The binary rule covers Present_Value only, so the value 1 takes the kind of the
             // alarm values.
             f.monitored = f.reference_object = binary_id;
             f.reference_property = P::RELIABILITY;
         },
         Payload{notification::ChangeOfState{state_of(PropertyStateTag::reliability, 1), 0x08}}, binary_id},
        {"state Enumerated 2 of a binary Present_Value", ET::CHANGE_OF_STATE, ES::NORMAL, ES::OFFNORMAL, states,
         enumerated(2), [&](FiredTransition& f) { f.monitored = f.reference_object = binary_id; },
         Payload{notification::ChangeOfState{state_of(PropertyStateTag::reliability, 2), 0x08}}, binary_id},
        {"state Enumerated takes the alarm values' kind", ET::CHANGE_OF_STATE, ES::NORMAL, ES::OFFNORMAL, states,
         enumerated(7), none, Payload{notification::ChangeOfState{state_of(PropertyStateTag::reliability, 7), 0x08}}},
        {"state Enumerated with extended-tag alarm values", ET::CHANGE_OF_STATE, ES::NORMAL, ES::OFFNORMAL,
         reliability_states({state_of(PropertyStateTag::life_safety_operation, 1)}), enumerated(3), none,
         Payload{notification::ChangeOfState{state_of(PropertyStateTag::life_safety_operation, 3), 0x08}}},
        {"state Enumerated with boolean alarm values", ET::CHANGE_OF_STATE, ES::NORMAL, ES::OFFNORMAL,
         reliability_states({{BACnetPropertyStates::Boolean{true}}}), enumerated(1), none,
         Payload{notification::ChangeOfState{{BACnetPropertyStates::Boolean{true}}, 0x08}}},
        {"state Enumerated without alarm values", ET::CHANGE_OF_STATE, ES::NORMAL, ES::OFFNORMAL,
         reliability_states({}), enumerated(7), none, {}},
        {"state Enumerated with mixed alarm values", ET::CHANGE_OF_STATE, ES::NORMAL, ES::OFFNORMAL,
         reliability_states({state_of(PropertyStateTag::reliability, 4), state_of(PropertyStateTag::units, 4)}),
         enumerated(7), none, {}},
        {"state Enumerated with extended alarm values", ET::CHANGE_OF_STATE, ES::NORMAL, ES::OFFNORMAL,
         reliability_states({{*BACnetExtendedPropertyState::create(300, 1)}}), enumerated(7), none, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each transition starts out on the analog input, even where the row passes another
        // monitored identifier. Rows that really monitor the binary object change the transition
        // through their edit; the row that does not is the mismatch which must be refused.
        FiredTransition fired = fired_on(analog_id, c.parameters, c.value, c.from, c.to, c.type);
        c.edit(fired);
        expect_payload(
            project_event_enrollment_payload(database, enrollment_id, c.monitored, c.from, c.to, c.type, &fired, nullptr),
            c.expected);
    }
    // Without a fired transition there is nothing to project.
    EXPECT_FALSE(project_event_enrollment_payload(database, enrollment_id, analog_id, ES::NORMAL, ES::HIGH_LIMIT,
                                                  ET::OUT_OF_RANGE, nullptr, nullptr));
}

// Keeps a database holding one enrollment that monitors analog input 1 and has gone to FAULT
// because of it. The monitored object is left out on purpose of the setup: each test adds its own,
// or none. The enrollment must stay in the database, since the projection reads its reference,
// reliability and flags from there.
class EnrollmentReliabilityPayload : public ::testing::Test {
protected:
    void SetUp() override {
        auto enrollment = made(EventEnrollmentObject::create(1, "ee", ET::OUT_OF_RANGE));
        enrollment->set_object_property_reference(
            BACnetDeviceObjectPropertyReference{analog_id, P::PRESENT_VALUE, std::nullopt, std::nullopt});
        const BACnetTimeStamp stamp(std::uint16_t{3});
        // Commits the reliability and the transition to FAULT together, which is where the fault
        // and in-alarm flags expected later come from. It has to happen before the object is moved
        // into the database, as the local pointer is empty afterwards.
        ASSERT_TRUE(enrollment->commit_event_enrollment_reliability(
            {Reliability::MONITORED_OBJECT_FAULT,
             EventTransitionCommit{{}, ES::NORMAL, ES::FAULT, stamp, false, EventTransition::ToFault}}));
        ASSERT_TRUE(database.add(std::move(enrollment)));
    }

    // Passes no fired transition. With a FAULT end the payload is built from the enrollment, the
    // captured value and the monitored object, and the defaults describe the ordinary step from
    // NORMAL to FAULT.
    std::optional<Payload> project(const CapturedReferencedValue* captured, ES from = ES::NORMAL, ES to = ES::FAULT,
                                   EventType type = ET::CHANGE_OF_RELIABILITY) {
        return project_event_enrollment_payload(database, enrollment_id, analog_id, from, to, type, nullptr, captured);
    }

    ObjectDatabase database;
    // The enrollment's reference in its encoding, [0] object and [1]
    // property, as the decoder splits it into its context-tagged fields.
    const V reference = V::List{{V::ApplicationData{{0x0C, 0x00, 0x00, 0x00, 0x01}}, V::ApplicationData{{0x19, 0x55}}}};
};

TEST_F(EnrollmentReliabilityPayload, ListsTheReferenceAndTheMonitoredObject) {
    auto input = made(AnalogInputObject::create(1, "ai", 62, 21.5f));
    // The monitored object gets a reliability different from the enrollment's own, so the test can
    // tell which of the two ends up in the list and which in the payload itself.
    ASSERT_TRUE(input->update_reliability(Reliability::OPEN_LOOP));
    ASSERT_TRUE(database.add(std::move(input)));

    const ListedValue listed_reference{P::OBJECT_PROPERTY_REFERENCE, {}, reference};
    const ListedValue listed_reliability{P::RELIABILITY, {}, enumerated(Reliability::OPEN_LOOP.value)};
    // Inside the list the monitored object's flags are a bit string, so fault is 0x40. The
    // payload's own flags use the low-half form, where the enrollment's 0x0C is 0x08 for in alarm
    // plus 0x04 for fault.
    const ListedValue listed_flags{P::STATUS_FLAGS, {}, flags_value(0x40)};
    struct Case {
        const char* name;
        // Says what to do about the referenced value. Deferred reads it from the database during
        // the projection and gives 21.5; a captured value is used as it stands, so 7 wins over the
        // 21.5 in the object; Omitted leaves that element out and keeps the rest.
        CapturedReferencedValue captured;
        std::vector<ListedValue> values;
    };
    const Case cases[] = {
        {"read now", {CapturedReferencedValue::Deferred{}},
         {listed_reference, {P::PRESENT_VALUE, {}, real(21.5f)}, listed_reliability, listed_flags}},
        {"as captured", {V(real(7))},
         {listed_reference, {P::PRESENT_VALUE, {}, real(7)}, listed_reliability, listed_flags}},
        {"omitted", {CapturedReferencedValue::Omitted{}}, {listed_reference, listed_reliability, listed_flags}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Entering and leaving FAULT must give the same content, because either end being FAULT
        // selects this kind of payload.
        for (const auto& [from, to] : {std::pair{ES::NORMAL, ES::FAULT}, std::pair{ES::FAULT, ES::NORMAL}}) {
            const auto payload = project(&c.captured, from, to);
            const auto* reliability = reliability_of(payload);
            ASSERT_NE(reliability, nullptr);
            // The enrollment's own Reliability and flags: in alarm and faulty.
            EXPECT_EQ(reliability->reliability, Reliability::MONITORED_OBJECT_FAULT);
            EXPECT_EQ(reliability->status_flags, 0x0C);
            const auto values = decode_values(reliability->property_values);
            EXPECT_EQ(values, c.values) << describe(values);
        }
    }

    const CapturedReferencedValue deferred{CapturedReferencedValue::Deferred{}};
    // The inputs are otherwise good: here the event type is wrong for a FAULT end, and on the next
    // line the captured value is missing altogether, which is not the same as Omitted.
    EXPECT_FALSE(project(&deferred, ES::NORMAL, ES::FAULT, ET::OUT_OF_RANGE));
    EXPECT_FALSE(project(nullptr));
    // A reliability change that stays NORMAL has no FAULT end and no fired
    // transition.
    EXPECT_FALSE(project(&deferred, ES::NORMAL, ES::NORMAL));
}

TEST_F(EnrollmentReliabilityPayload, MonitoredPropertiesAreCheckedWhenReadable) {
    const ListedValue listed_reference{P::OBJECT_PROPERTY_REFERENCE, {}, reference};
    const CapturedReferencedValue deferred{CapturedReferencedValue::Deferred{}};
    struct Case {
        const char* name;
        std::function<void(Probe&)> setup;
        // Empty when the whole payload must be refused, as opposed to a list that is merely short
        // because some properties could not be read.
        std::optional<std::vector<ListedValue>> values;
    };
    // A property that cannot be read is skipped, but one that reads with the wrong form rejects
    // the payload. The referenced value may have any datatype as long as it encodes, hence the
    // Double; Reliability must be Enumerated and the flags must be exactly four bits. An unused
    // count of 5 leaves only three.
    const std::vector<Case> cases = {
        {"nothing readable", [](Probe&) {}, std::vector<ListedValue>{listed_reference}},
        {"flags only",
         [](Probe& p) { p.set(P::STATUS_FLAGS, flags_value(0x10)); },
         std::vector<ListedValue>{listed_reference, {P::STATUS_FLAGS, {}, flags_value(0x10)}}},
        {"value and reliability",
         [](Probe& p) { p.set(P::PRESENT_VALUE, V::Double{2}).set(P::RELIABILITY, enumerated(0)); },
         std::vector<ListedValue>{listed_reference, {P::PRESENT_VALUE, {}, V::Double{2}},
                                  {P::RELIABILITY, {}, enumerated(0)}}},
        {"reliability not enumerated", [](Probe& p) { p.set(P::RELIABILITY, unsigned_value(0)); }, std::nullopt},
        {"flags with a low bit", [](Probe& p) { p.set(P::STATUS_FLAGS, flags_value(0x11)); }, std::nullopt},
        {"flags of three bits", [](Probe& p) { p.set(P::STATUS_FLAGS, flags_value(0x00, 5)); }, std::nullopt},
        {"value that does not encode",
         [](Probe& p) { p.set(P::PRESENT_VALUE, V::ApplicationData{{0x2C, 0x01}}); }, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto probe = std::make_unique<Probe>(analog_id);
        c.setup(*probe);
        (void)database.remove(analog_id);
        // The identifier is the same in each round, so the probe of the previous round is removed
        // first. In the first round there is nothing to remove, which is why that result is
        // ignored.
        ASSERT_TRUE(database.add(std::move(probe)));
        const auto payload = project(&deferred);
        ASSERT_EQ(payload.has_value(), c.values.has_value());
        // A refused payload has no list to decode, and the comparison above has already checked
        // that the refusal was expected.
        if (!c.values) continue;
        const auto values = decode_values(reliability_of(payload)->property_values);
        EXPECT_EQ(values, *c.values) << describe(values);
    }
    // A monitored object that is gone leaves only the reference.
    (void)database.remove(analog_id);
    const auto payload = project(&deferred);
    // Checked before the list is read, since the pointer would be null for a rejected payload.
    ASSERT_NE(reliability_of(payload), nullptr);
    EXPECT_EQ(decode_values(reliability_of(payload)->property_values), std::vector<ListedValue>{listed_reference});
}

TEST(EnrollmentReliabilityPayloadChecks, TheEnrollmentItselfMustBeSound) {
    // With the value omitted and no monitored object in the database, nothing but the enrollment's
    // own properties can decide the outcome.
    const CapturedReferencedValue omitted{CapturedReferencedValue::Omitted{}};
    const V reference = device_reference_read_value({analog_id, P::PRESENT_VALUE, std::nullopt, std::nullopt});
    struct Case {
        const char* name;
        std::function<void(Probe&)> edit;
        bool projected;
    };
    // Unlike the monitored object's properties, the enrollment's own are required: one that is
    // unreadable rejects the payload just as a malformed one does. In the malformed flags row the
    // octet is zero but the unused count is 0, which makes eight flags instead of four.
    const std::vector<Case> cases = {
        {"sound", [](Probe&) {}, true},
        {"reference malformed", [](Probe& p) { p.set(P::OBJECT_PROPERTY_REFERENCE, V::Null{}); }, false},
        {"reference unreadable", [](Probe& p) { p.erase(P::OBJECT_PROPERTY_REFERENCE); }, false},
        {"reliability not enumerated", [](Probe& p) { p.set(P::RELIABILITY, unsigned_value(10)); }, false},
        {"own flags malformed", [](Probe& p) { p.set(P::STATUS_FLAGS, flags_value(0x00, 0)); }, false},
        {"own flags unreadable", [](Probe& p) { p.erase(P::STATUS_FLAGS); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto enrollment = std::make_unique<Probe>(enrollment_id);
        // The sound enrollment. Reliability 10 must come out as CONFIGURATION_ERROR and the flags
        // octet 0x40 as 0x04.
        enrollment->set(P::OBJECT_PROPERTY_REFERENCE, reference)
            .set(P::RELIABILITY, enumerated(10))
            .set(P::STATUS_FLAGS, flags_value(0x40));
        // The edit has to come before the probe is handed over, because the database owns it from
        // then on.
        c.edit(*enrollment);
        ObjectDatabase database;
        ASSERT_TRUE(database.add(std::move(enrollment)));
        const auto payload = project_event_enrollment_payload(database, enrollment_id, std::nullopt, ES::FAULT,
                                                              ES::NORMAL, ET::CHANGE_OF_RELIABILITY, nullptr, &omitted);
        ASSERT_EQ(payload.has_value(), c.projected);
        if (c.projected) {
            EXPECT_EQ(reliability_of(payload)->reliability, Reliability::CONFIGURATION_ERROR);
            EXPECT_EQ(reliability_of(payload)->status_flags, 0x04);
        }
    }
    // An enrollment that is gone.
    const ObjectDatabase empty;
    // The arguments are those of the sound case, so the missing enrollment is the only difference.
    EXPECT_FALSE(project_event_enrollment_payload(empty, enrollment_id, std::nullopt, ES::FAULT, ES::NORMAL,
                                                  ET::CHANGE_OF_RELIABILITY, nullptr, &omitted));
}

// ---- Committed history ----

TEST(CommittedHistorySnapshot, ReadsBackTheCommittedEntry) {
    auto value = made(AnalogValueObject::create(1, "av"));
    const BACnetTimeStamp high_stamp(std::uint16_t{41});
    // The two commits go to different entries, one for the change to off-normal and one for the
    // return to normal. The later commit must leave the time stamp and text of the earlier one
    // readable.
    ASSERT_TRUE(value->commit_event_transition(
        {"too high", ES::NORMAL, ES::HIGH_LIMIT, high_stamp, true, EventTransition::ToOffnormal}));
    const BACnetTimeStamp normal_stamp(std::uint16_t{42});
    ASSERT_TRUE(value->commit_event_transition(
        {"", ES::HIGH_LIMIT, ES::NORMAL, normal_stamp, false, EventTransition::ToNormal}));

    // The last argument says whether to skip the message text. With false it is read along with
    // the time stamp.
    auto offnormal = read_committed_history_snapshot(*value, EventTransition::ToOffnormal, false);
    ASSERT_TRUE(offnormal);
    EXPECT_EQ(offnormal->time_stamp, high_stamp);
    EXPECT_EQ(offnormal->message_text, std::optional<std::string>("too high"));
    // The text is still stored, but skipping makes it absent from the snapshot while the time
    // stamp is delivered all the same.
    offnormal = read_committed_history_snapshot(*value, EventTransition::ToOffnormal, true);
    ASSERT_TRUE(offnormal);
    EXPECT_EQ(offnormal->message_text, std::nullopt);
    // An empty text reads as none.
    const auto normal = read_committed_history_snapshot(*value, EventTransition::ToNormal, false);
    ASSERT_TRUE(normal);
    EXPECT_EQ(normal->time_stamp, normal_stamp);
    EXPECT_EQ(normal->message_text, std::nullopt);

    // An enrollment's reliability commit, read back the way its delivery does.
    auto enrollment = made(EventEnrollmentObject::create(1, "ee", ET::OUT_OF_RANGE));
    const BACnetTimeStamp fault_stamp(std::uint16_t{43});
    ASSERT_TRUE(enrollment->commit_event_enrollment_reliability(
        {Reliability::CONFIGURATION_ERROR,
         EventTransitionCommit{{}, ES::NORMAL, ES::FAULT, fault_stamp, false, EventTransition::ToFault}}));
    // Reads the to-fault entry with the text skipped, so the time stamp is all that is needed from
    // the commit.
    const auto fault = read_committed_history_snapshot(*enrollment, EventTransition::ToFault, true);
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->time_stamp, fault_stamp);
}

TEST(CommittedHistorySnapshot, RejectsMalformedEntries) {
    const Octets stamp = {0x19, 0x07};  // [1] sequence number 7
    struct Case {
        const char* name;
        // Two levels of absence: the outer optional empty means the entry is never put into the
        // probe, so the read fails with UNKNOWN_PROPERTY, while the inner result is what a read
        // returns.
        std::optional<Result<PropertyValue>> stamp;
        std::optional<Result<PropertyValue>> text;
        bool skip;
        // Whether a snapshot is expected at all. One bad part rejects the entry as a whole, and no
        // snapshot with only a time stamp or only a text is returned.
        bool read;
    };
    const V text = V::CharacterString{"x"};
    // The stamp must be ApplicationData holding exactly one time stamp, so a single octet after it
    // is enough to refuse the entry. It is needed even when the text is skipped, as the row
    // without a stamp shows. A bad or missing text counts only when the text is wanted.
    const Case cases[] = {
        {"sound", V::ApplicationData{stamp}, text, false, true},
        {"octets left over", V::ApplicationData{{0x19, 0x07, 0x00}}, text, false, false},
        {"not a time stamp", V::ApplicationData{{0x21, 0x07}}, text, false, false},
        {"not ApplicationData", unsigned_value(7), text, false, false},
        {"no stamp entry", std::nullopt, text, true, false},
        {"text not a CharacterString", V::ApplicationData{stamp}, V::OctetString{{0x78}}, false, false},
        {"text unreadable", V::ApplicationData{stamp}, std::nullopt, false, false},
        {"text unreadable but skipped", V::ApplicationData{stamp}, std::nullopt, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Probe probe({T::BINARY_INPUT, 1});
        // Only the to-fault entry (index 2) is present.
        if (c.stamp) probe.set(P::EVENT_TIME_STAMPS, *c.stamp, 2);
        // Stored under the same index as the time stamp, since both arrays keep one element for
        // each kind of transition.
        if (c.text) probe.set(P::EVENT_MESSAGE_TEXTS, *c.text, 2);
        const auto snapshot = read_committed_history_snapshot(probe, EventTransition::ToFault, c.skip);
        ASSERT_EQ(snapshot.has_value(), c.read);
        if (!c.read) continue;
        EXPECT_EQ(snapshot->time_stamp, BACnetTimeStamp(std::uint16_t{7}));
        EXPECT_EQ(snapshot->message_text, c.skip ? std::nullopt : std::optional<std::string>("x"));
        // The to-normal entry has an index of its own that is not in the table, so the read must
        // fail and not fall back on the to-fault entry.
        EXPECT_FALSE(read_committed_history_snapshot(probe, EventTransition::ToNormal, c.skip));
    }
}

}  // namespace
}  // namespace bacnet::event_payloads_test
