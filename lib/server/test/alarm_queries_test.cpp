// GetEventInformation, GetAlarmSummary and GetEnrollmentSummary: the replies
// the device serves over the loopback datalink (listing, continuation,
// trimming to the requester's maximum APDU, the filters, and inconsistent
// data refused with DEVICE / OPERATIONAL_PROBLEM), and the trimming rules
// of the handler itself for budgets around one summary.
#include "bacnet/encoding/timestamp.hpp"
#include "bacnet/objects/analog.hpp"
#include "bacnet/objects/event_reporter.hpp"
#include "bacnet/objects/notification_class.hpp"
#include "handlers/alarm_queries.hpp"
#include "bacnet/services/get_alarm_summary.hpp"
#include "bacnet/services/get_enrollment_summary.hpp"
#include "bacnet/services/get_event_information.hpp"
#include "server_test_support.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bacnet::server_test::alarm_queries_test {
namespace {

using P = PropertyIdentifier;
using T = ObjectType;
using V = PropertyValue;
using ES = EventState;
using C = ConfirmedServiceChoice;

// The class number that probes and analog values carry unless a test changes it. The priorities
// below are indexed by transition, so a class 5 object whose last transition was to-fault is
// summarized with priority 20.
constexpr std::uint32_t class_number = 5;
// To-offnormal, to-fault, to-normal.
constexpr std::array<std::uint8_t, 3> class_priorities{10, 20, 30};

// Builds a three-bit string in one octet with five unused bits. The first transition is the top
// bit: 0xE0 sets all three, 0x60 (011) clears to-offnormal and 0xA0 (101) clears to-fault. The
// summaries use the opposite order, with to-offnormal as bit 0, so 0x60 is expected back as 0x06
// and 0xA0 as 0x05.
V bits(std::uint8_t octet) { return V::BitString{5, {octet}}; }
// Encodes the timestamp with its choice tag and hands over the finished octets as the property
// value. The result is one item of Event_Time_Stamps.
V stamp(BACnetTimeStamp timestamp) {
    ByteBuffer buffer;
    encode_timestamp_choice(buffer, timestamp);
    return V::ApplicationData{std::move(buffer).take()};
}
// The argument order is to-offnormal, to-fault, to-normal, and errors refer to that position: a
// bad second item is reported as the TO_FAULT timestamp.
V stamps(V a, V b, V c) { return V::List{{std::move(a), std::move(b), std::move(c)}}; }

// An object answering whole-property reads from a table; its property list
// is the table's properties, so erasing a property takes it out of the list
// too. By default it is a normal, fully acknowledged alarm-reporting object
// of class 5 with every transition enabled and sequence-number stamps 0.
class EventProbe final : public BACnetObject, public EventReporter {
public:
    // The defaults describe an object that GetEventInformation has no reason to list. A test
    // changes just the property it is about, and with state() or acked() makes the object worth
    // listing.
    explicit EventProbe(ObjectIdentifier identifier) : identifier_(identifier) {
        set(P::EVENT_STATE, V::Enumerated{ES::NORMAL.value});
        set(P::ACKED_TRANSITIONS, bits(0xE0));
        set(P::EVENT_TIME_STAMPS, stamps(stamp(std::uint16_t{0}), stamp(std::uint16_t{0}), stamp(std::uint16_t{0})));
        set(P::NOTIFY_TYPE, V::Enumerated{0});
        set(P::EVENT_ENABLE, bits(0xE0));
        set(P::NOTIFICATION_CLASS, V::Unsigned{class_number});
    }

    ObjectIdentifier object_identifier() const override { return identifier_; }
    std::string object_name() const override { return fmt::format("probe {}", identifier_); }
    // An indexed read is refused with the same UNKNOWN_PROPERTY as an absent property, so the code
    // under test has to read Event_Time_Stamps and Priority whole. A stored error is returned as
    // it is, which lets a test make one property unreadable.
    Result<PropertyValue> read_property(PropertyIdentifier property, ArrayIndex index) const override {
        const auto found = values_.find(property.value);
        if (index || found == values_.end()) return fail(property_error(ErrorCode::UNKNOWN_PROPERTY));
        return found->second;
    }
    // Writes through the object interface are refused, so the values a test prepared with set()
    // cannot be altered by way of a service.
    Result<void> write_property(PropertyIdentifier, ArrayIndex, PropertyValue, Priority) override {
        return fail(property_error(ErrorCode::WRITE_ACCESS_DENIED));
    }
    // The map is keyed by the numeric property identifier, so the list comes out in ascending
    // numeric order whatever the order of the set() calls.
    std::vector<PropertyIdentifier> property_list() const override {
        std::vector<PropertyIdentifier> listed;
        for (const auto& [property, value] : values_) listed.emplace_back(property);
        return listed;
    }
    // Stays empty until capability() is called. A probe without a capability is left out of
    // GetEnrollmentSummary even when it is in alarm, as AV 2 is in enrollment_database.
    std::optional<EnrollmentSummaryCapability> enrollment_summary() const override {
        return capability_;
    }
    // Transitions cannot be committed on a probe. Its state, acknowledgements and stamps are set
    // one by one, so combinations that a real object would not reach by itself can be built.
    EventCommitResult commit_event_transition(EventTransitionCommit) override {
        return std::unexpected(EventTransitionCommitError{EventTransitionCommitError::Unsupported{}});
    }
    Result<AlarmAcknowledgement> acknowledge(EventState, const BACnetTimeStamp&) override {
        return fail(object_error(ErrorCode::NO_ALARM_CONFIGURED));
    }

    // Replaces a default or adds a property. The value is a Result so that a failing read can be
    // stored too. Returning the probe allows chains such as EventProbe(id).state(...).acked(...);
    // on a temporary, the reference is good until the end of the full expression, long enough for
    // add() to copy it.
    EventProbe& set(PropertyIdentifier property, Result<PropertyValue> value) {
        values_.insert_or_assign(property.value, std::move(value));
        return *this;
    }
    // Later reads of the property answer UNKNOWN_PROPERTY. This differs from storing an error with
    // set(): there the property stays in the property list and its read fails with the stored
    // error.
    EventProbe& erase(PropertyIdentifier property) {
        values_.erase(property.value);
        return *this;
    }
    // Changes Event_State alone. Acknowledgements, stamps and the last transition of the
    // capability keep their values, so a test that needs them to agree sets them as well.
    EventProbe& state(ES event_state) { return set(P::EVENT_STATE, V::Enumerated{event_state.value}); }
    EventProbe& acked(std::uint8_t octet) { return set(P::ACKED_TRANSITIONS, bits(octet)); }
    EventProbe& notification_class(std::uint32_t number) { return set(P::NOTIFICATION_CLASS, V::Unsigned{number}); }
    // Makes the probe take part in GetEnrollmentSummary. `last_transition` is 0, 1 or 2 for
    // to-offnormal, to-fault and to-normal, or no_transition; it selects which of the class's
    // three priorities the entry carries.
    EventProbe& capability(EventType type, std::uint8_t last_transition) {
        capability_ = EnrollmentSummaryCapability{type, last_transition};
        return *this;
    }

private:
    ObjectIdentifier identifier_;
    // Keyed by the property's number. Holding a Result instead of a bare value is what lets a
    // property be listed and still fail to read.
    std::map<std::uint32_t, Result<PropertyValue>> values_;
    std::optional<EnrollmentSummaryCapability> capability_;
};

// Instance and class number are separate arguments, so that two objects can be given one number,
// or a number that differs from the instance. Without recipients no enrollment filter can match
// the class.
std::unique_ptr<NotificationClassObject> notification_class_object(std::uint32_t instance, std::uint32_t number,
                                                                   std::array<std::uint8_t, 3> priorities,
                                                                   std::vector<BACnetDestination> recipients = {}) {
    auto nc = NotificationClassObject::create(instance, fmt::format("NC {}", instance), number);
    // EXPECT is used here and in the other helpers that return a value, because the fatal ASSERT
    // macros contain a plain return and compile only in functions returning void.
    EXPECT_TRUE(nc);
    nc->set_priorities(priorities);
    nc->set_recipient_list(std::move(recipients));
    return std::make_unique<NotificationClassObject>(std::move(*nc));
}

// Analog Value `instance` of class 5 reporting out of range above 100, with
// Present_Value 150 and the to-offnormal transition committed (stamp
// sequence number 7, acknowledgement required).
std::unique_ptr<AnalogValueObject> analog_value_in_high_limit(std::uint32_t instance) {
    // Takes a real Analog Value through the same steps as a running device: configure, evaluate,
    // then commit. Its summary therefore comes from genuine object state and not from a table as
    // with EventProbe.
    auto av = AnalogValueObject::create(instance, fmt::format("AV {}", instance));
    EXPECT_TRUE(av);
    // Writes one whole property with neither array index nor priority, and names the property
    // number on failure. Limit_Enable is a two-bit string whose second bit enables the high limit,
    // hence 0x40 with six unused bits. A Time_Delay of 0 lets the first evaluation report the
    // change at once.
    const auto set = [&](PropertyIdentifier property, V value) {
        EXPECT_TRUE(av->write_property(property, std::nullopt, std::move(value), std::nullopt)) << property.value;
    };
    set(P::NOTIFICATION_CLASS, V::Unsigned{class_number});
    set(P::HIGH_LIMIT, V::Real{100.0f});
    set(P::LIMIT_ENABLE, V::BitString{6, {0x40}});
    set(P::EVENT_ENABLE, bits(0xE0));
    set(P::TIME_DELAY, V::Unsigned{0});
    set(P::PRESENT_VALUE, V::Real{150.0f});
    // Evaluation only proposes the change; the state and the stamp are taken over by the commit
    // that follows. Checking the proposal first separates a wrong limit configuration from a
    // failing commit.
    const auto change = av->evaluate_intrinsic_reporting();
    EXPECT_TRUE(change && change->to == ES::HIGH_LIMIT);
    // The commit names the state it leaves as well as the one it enters. With acknowledgement
    // required, it clears the to-offnormal bit of Acked_Transitions, so av1_summary expects 0x06
    // and the stamps 7, 0, 0.
    EXPECT_TRUE(av->commit_event_transition(
        {std::nullopt, ES::NORMAL, ES::HIGH_LIMIT, std::uint16_t{7}, true, EventTransition::ToOffnormal}));
    return std::make_unique<AnalogValueObject>(std::move(*av));
}

// Two overloads: this one hands over a finished object, the other copies a probe. Both return void
// so that ASSERT_TRUE can be used; a failure ends the helper and is recorded, but the calling test
// runs on.
template <class Object>
void add(ObjectDatabase& database, std::unique_ptr<Object> object) {
    ASSERT_TRUE(database.add(std::move(object)));
}
// Copies the probe, so a chained temporary can be passed directly. Changes made to the caller's
// probe afterwards do not reach the database, which is why the tests finish editing before they
// add.
void add(ObjectDatabase& database, const EventProbe& probe) {
    ASSERT_TRUE(database.add(std::make_unique<EventProbe>(probe)));
}

// The class object has instance 1 but number 5. The summaries expected from this database carry
// its priorities 10, 20, 30, so finding the class by instance alone would not satisfy them.
ObjectDatabase database_with_class() {
    ObjectDatabase database = device_database();
    add(database, notification_class_object(1, class_number, class_priorities));
    return database;
}

// A summary as the device builds it from an EventProbe of the defaults.
EventSummary probe_summary(ObjectIdentifier object, ES state, std::uint8_t acked_set) {
    return {object,  state, acked_set, {std::uint16_t{0}, std::uint16_t{0}, std::uint16_t{0}}, 0,
            0x07,    {class_priorities[0], class_priorities[1], class_priorities[2]}};
}

// Encodes the service-ACK expected from the device. Comparing octets covers the order of the
// summaries, every field and the more-events flag in one step. It also supplies the encoded size
// used for the budget cases.
Octets event_information(std::vector<EventSummary> summaries, bool more) {
    ByteBuffer buffer;
    EXPECT_TRUE(GetEventInformationAck::encode({std::move(summaries), more}, buffer));
    return std::move(buffer).take();
}

// Without a last received identifier the optional parameter is left out and the service data is
// empty, which is why some tests simply pass {} as the request.
Octets event_information_request(std::optional<ObjectIdentifier> last_received) {
    ByteBuffer buffer;
    EXPECT_TRUE(GetEventInformationRequest::encode({last_received}, buffer));
    return std::move(buffer).take();
}

Octets enrollment_request(const GetEnrollmentSummaryRequest& request) {
    ByteBuffer buffer;
    EXPECT_TRUE(GetEnrollmentSummaryRequest::try_encode(request, buffer));
    return std::move(buffer).take();
}

// Replies are compared as hex text so that a failing expectation prints readable octets.
std::string hex(const Octets& octets) { return fmt::format("{:02X}", fmt::join(octets, " ")); }

// A hosted device holding `database`, asked over the loopback pair.
struct AlarmQueries {
    // The database moves into the device, so a test has to fill it completely before creating this
    // object.
    explicit AlarmQueries(ObjectDatabase database, ServerConfig config = {})
        : fixture(std::move(config), std::nullopt, std::move(database), {}) {}

    // The reply APDU to a request of `choice`; `max_apdu_code` is the
    // header's maximum-APDU field (0 for 50 octets .. 5 for 1476).
    std::optional<Octets> ask(std::uint8_t choice, const Octets& data, std::uint8_t max_apdu_code = 5,
                              bool segmented_accepted = false) {
        // The first octet holds the Confirmed-Request type 0 in its upper half; 0x02 is the flag
        // saying that a segmented response is accepted. With the flag clear, the reply has to fit
        // into one APDU of the size given by `max_apdu_code`.
        const std::uint8_t first = segmented_accepted ? 0x02 : 0x00;
        return fixture.exchange(concat({{first, max_apdu_code, invoke_id, choice}, data}));
    }
    // The service-ACK of the Complex-ACK answering; absent for another reply.
    std::optional<Octets> ack(std::uint8_t choice, const Octets& data, std::uint8_t max_apdu_code = 5) {
        // An unsegmented Complex-ACK starts with exactly 0x30, followed by the invoke id and the
        // service choice. A segmented one has further flags set and is reported as a failure here.
        // The three header octets are cut off, and they are the same three that the budget
        // subtracts from the maximum APDU.
        auto reply = ask(choice, data, max_apdu_code);
        if (!reply || reply->size() < 3 || (*reply)[0] != 0x30 || (*reply)[1] != invoke_id || (*reply)[2] != choice) {
            ADD_FAILURE() << "not a Complex-ACK: " << (reply ? hex(*reply) : "no reply");
            return std::nullopt;
        }
        return Octets(reply->begin() + 3, reply->end());
    }

    // The same id is used for every exchange; tests read it when they build the Error or Reject
    // they expect.
    std::uint8_t invoke_id = 9;
    ServerFixture fixture;
};

// The Error PDU DEVICE / OPERATIONAL_PROBLEM for `choice`.
Octets operational_problem_reply(std::uint8_t invoke_id, std::uint8_t choice) {
    // 0x50 is an Error PDU. Each 0x91 is an Enumerated of one octet: class 0 is DEVICE and code
    // 0x19, or 25, is OPERATIONAL_PROBLEM.
    return {0x50, invoke_id, choice, 0x91, 0x00, 0x91, 0x19};
}

// --- GetEventInformation ---------------------------------------------------

const ObjectIdentifier ai9{T::ANALOG_INPUT, 9};
// Identifiers sort by object type first and then by instance. The types here number AI 0, AO 1, AV
// 2, BI 3 and BV 5, so AI 9 precedes AO 5 in spite of its higher instance.
const ObjectIdentifier ao5{T::ANALOG_OUTPUT, 5};
const ObjectIdentifier av1{T::ANALOG_VALUE, 1};
const ObjectIdentifier av2{T::ANALOG_VALUE, 2};
const ObjectIdentifier bi3{T::BINARY_INPUT, 3};
const ObjectIdentifier bi4{T::BINARY_INPUT, 4};
const ObjectIdentifier bv2{T::BINARY_VALUE, 2};

// AI 9 offnormal and acknowledged, AO 5 normal with to-fault unacknowledged,
// AV 1 in HIGH_LIMIT unacknowledged, AV 2 normal; BI 3 in alarm but lacking
// Event_Enable, BI 4 in alarm with event detection off, BV 2 normal with
// detection on.
ObjectDatabase listing_database() {
    // Objects are added out of identifier order, AV 1 before AO 5 and AI 9, so the expected order
    // AI, AO, AV cannot come from insertion.
    ObjectDatabase database = database_with_class();
    add(database, analog_value_in_high_limit(1));
    auto normal = AnalogValueObject::create(2, "AV 2");
    EXPECT_TRUE(normal);
    EXPECT_TRUE(normal->write_property(P::NOTIFICATION_CLASS, std::nullopt, V::Unsigned{class_number}, std::nullopt));
    add(database, std::make_unique<AnalogValueObject>(std::move(*normal)));
    // 0xA0 leaves only to-fault unacknowledged. That is enough for listing an object whose state
    // is NORMAL.
    add(database, EventProbe(ao5).acked(0xA0));
    add(database, EventProbe(ai9).state(ES::OFFNORMAL));
    // By state and acknowledgements both BI 3 and BI 4 would qualify, so what keeps each of them
    // out is the single property changed at the end of its chain. A missing Event_Enable means the
    // object is skipped, whereas a malformed one fails the request.
    add(database, EventProbe(bi3).state(ES::OFFNORMAL).acked(0x00).erase(P::EVENT_ENABLE));
    add(database,
        EventProbe(bi4).state(ES::OFFNORMAL).acked(0x00).set(P::EVENT_DETECTION_ENABLE, V::Boolean{false}));
    add(database, EventProbe(bv2).set(P::EVENT_DETECTION_ENABLE, V::Boolean{true}));
    return database;
}

EventSummary av1_summary() {
    // The expected result of analog_value_in_high_limit(1): to-offnormal carries sequence number 7
    // and is unacknowledged, while the other two transitions keep stamp 0 and count as
    // acknowledged.
    return {av1,  ES::HIGH_LIMIT, 0x06, {std::uint16_t{7}, std::uint16_t{0}, std::uint16_t{0}}, 0,
            0x07, {class_priorities[0], class_priorities[1], class_priorities[2]}};
}

// Continuation compares identifiers and does not look the last one up: ANALOG_OUTPUT 4 does not
// exist, yet the list resumes at AO 5. After AV 1 only AV 2 and the later objects remain, none of
// which needs attention, so the reply is a valid empty list with more-events false.
TEST(GetEventInformationServed, ListsWhatNeedsAttentionInIdentifierOrderAndResumesAfterTheLastReceived) {
    AlarmQueries device(listing_database());
    const EventSummary ai = probe_summary(ai9, ES::OFFNORMAL, 0x07);
    const EventSummary ao = probe_summary(ao5, ES::NORMAL, 0x05);
    const EventSummary av = av1_summary();
    struct Case {
        const char* name;
        std::optional<ObjectIdentifier> last_received;
        std::vector<EventSummary> expected;
    };
    const std::vector<Case> cases{
        {"from the start", std::nullopt, {ai, ao, av}},
        {"after the first listed", ai9, {ao, av}},
        {"after an identifier naming no object", ObjectIdentifier{T::ANALOG_OUTPUT, 4}, {ao, av}},
        {"after the last listed", av1, {}},
        {"after every object", ObjectIdentifier{T::DEVICE, 78}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One device answers all cases; the position in the list comes solely from the identifier
        // in each request.
        const auto ack = device.ack(C::GET_EVENT_INFORMATION.value, event_information_request(c.last_received));
        ASSERT_TRUE(ack);
        EXPECT_EQ(hex(*ack), hex(event_information(c.expected, false)));
    }
}

TEST(GetEventInformationServed, TrimsToTheRequestersMaximumApduWithMoreEvents) {
    // Seven alarm-reporting Binary Values in alarm: each summary takes 31
    // octets, so a reply of 128 carries three (97 of the 125 left after the
    // header) and one of 50 carries one.
    ObjectDatabase database = database_with_class();
    // Filled in step with the database, so all[i] is Binary Value i + 1 and the cases can take
    // both pages and continuation identifiers from it.
    std::vector<EventSummary> all;
    for (std::uint32_t instance = 1; instance <= 7; ++instance) {
        const ObjectIdentifier id{T::BINARY_VALUE, instance};
        add(database, EventProbe(id).state(ES::OFFNORMAL).acked(0x60));
        // 0x06 is the summary's form of the 0x60 set on the probe: to-offnormal unacknowledged,
        // the other two acknowledged.
        all.push_back(probe_summary(id, ES::OFFNORMAL, 0x06));
    }
    AlarmQueries device(std::move(database));
    // The slice of `count` summaries starting at index `first`. For example page(3, 3) is BV 4 to
    // BV 6, the page expected after all[2], which is BV 3.
    const auto page = [&](std::size_t first, std::size_t count) {
        return std::vector<EventSummary>(all.begin() + static_cast<std::ptrdiff_t>(first),
                                         all.begin() + static_cast<std::ptrdiff_t>(first + count));
    };
    struct Case {
        std::uint8_t max_apdu_code;
        std::optional<ObjectIdentifier> last_received;
        std::vector<EventSummary> expected;
        // True while qualifying objects remain after the page. The list and the flag add 4 octets
        // around the summaries: three give 3 * 31 + 4 = 97, a fourth would give 128 and exceed
        // 125. All seven need 221, which fits under 1476.
        bool more;
    };
    const std::vector<Case> cases{
        {1, std::nullopt, page(0, 3), true},
        {1, all[2].object_id, page(3, 3), true},
        {1, all[5].object_id, page(6, 1), false},
        {0, std::nullopt, page(0, 1), true},
        {0, all[5].object_id, page(6, 1), false},
        {5, std::nullopt, all, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("max APDU code {}, after {}", c.max_apdu_code,
                                 c.last_received ? fmt::format("{}", *c.last_received) : "none"));
        const auto ack =
            device.ack(C::GET_EVENT_INFORMATION.value, event_information_request(c.last_received), c.max_apdu_code);
        ASSERT_TRUE(ack);
        EXPECT_EQ(hex(*ack), hex(event_information(c.expected, c.more)));
    }
}

// A reply can be segmented only if the device can transmit segments and the requester accepts
// them; then there is no budget. Otherwise the budget is the smaller of the two maximum APDU
// lengths less the 3 header octets, for example min(1476, 480) - 3 = 477.
TEST(GetEventInformationBudget, OnlyAnUnsegmentableReplyGetsOneLeftAfterTheHeader) {
    ConfirmedRequest request;
    request.invoke_id = 3;
    request.service_choice = C::GET_EVENT_INFORMATION;
    struct Case {
        Segmentation configured;
        bool accepted;
        std::uint16_t requester_max;
        std::uint32_t configured_max;
        // No value means unlimited, which is different from 0. A maximum of 2 is shorter than the
        // header and has to give 0; an unsigned subtraction that wrapped round would give a huge
        // budget instead.
        std::optional<std::size_t> budget;
    };
    const std::vector<Case> cases{
        {Segmentation::NONE, true, 1476, 1476, 1473},
        {Segmentation::RECEIVE, true, 480, 1476, 477},
        {Segmentation::BOTH, false, 1476, 480, 477},
        {Segmentation::TRANSMIT, false, 50, 1476, 47},
        {Segmentation::BOTH, true, 50, 1476, std::nullopt},
        {Segmentation::TRANSMIT, true, 50, 1476, std::nullopt},
        {Segmentation::NONE, false, 2, 1476, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} accepted={} {} {}", c.configured.value, c.accepted, c.requester_max,
                                 c.configured_max));
        // The request is reused, so both fields that vary are set anew for every case before the
        // budget is computed.
        request.segmented_response_accepted = c.accepted;
        request.max_apdu_length = c.requester_max;
        EXPECT_EQ(get_event_information_budget(c.configured, c.configured_max, request), c.budget);
    }
}

// Calls the handler directly, because budgets such as 5 or 65 octets cannot be asked for through
// the maximum-APDU code. At least one summary is returned even if it exceeds the budget; a
// requester that continues from the last identifier could not advance past an empty page.
TEST(GetEventInformationBudget, NeverAnswersFewerThanOneSummary) {
    // The probes are in FAULT with everything acknowledged, so the state alone gets them listed.
    const auto database_of = [](std::uint32_t count) {
        ObjectDatabase database = database_with_class();
        for (std::uint32_t instance = 1; instance <= count; ++instance) {
            add(database, EventProbe(ObjectIdentifier{T::BINARY_VALUE, instance}).state(ES::FAULT));
        }
        return database;
    };
    const auto summary = [](std::uint32_t instance) {
        return probe_summary({T::BINARY_VALUE, instance}, ES::FAULT, 0x07);
    };
    // The exact size of a reply with both summaries, 2 * 31 + 4 = 66 octets. The boundary cases
    // use this value, which still has to fit, and one less, which has to drop the second summary
    // and set more-events.
    const std::size_t two_whole = event_information({summary(1), summary(2)}, false).size();
    struct Case {
        const char* name;
        std::uint32_t objects;
        // With no objects even a budget of 0 gives the encoded empty list. With a single object
        // over budget, more-events stays false because nothing was left out.
        std::optional<std::size_t> budget;
        std::vector<EventSummary> expected;
        bool more;
    };
    const std::vector<Case> cases{
        {"empty under a budget", 0, 0, {}, false},
        {"one summary over a tiny budget", 1, 5, {summary(1)}, false},
        {"two over a tiny budget", 2, 5, {summary(1)}, true},
        {"two fitting exactly", 2, two_whole, {summary(1), summary(2)}, false},
        {"two one octet short", 2, two_whole - 1, {summary(1)}, true},
        {"no budget", 2, std::nullopt, {summary(1), summary(2)}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ObjectDatabase database = database_of(c.objects);
        ByteBuffer ack;
        ack.put_u8(0xAA);  // appended after what the buffer holds
        // The empty request means from the start. The budget applies to what the handler appends
        // and not to the whole buffer: in the exact-fit case the buffer ends at 67 octets, one of
        // them the 0xAA, and both summaries are still expected.
        ASSERT_TRUE(handle_get_event_information_with_budget(database, {}, ack, c.budget));
        EXPECT_EQ(hex(std::move(ack).take()), hex(concat({{0xAA}, event_information(c.expected, c.more)})));
    }
}

TEST(GetEventInformationServed, InconsistentDataFailsTheWholeRequest) {
    using Edit = void (*)(ObjectDatabase&, EventProbe&);
    struct Case {
        const char* name;
        // A plain function pointer is enough because the edits capture nothing. The database is
        // passed along for the case that adds further class objects.
        Edit edit;
        // Text expected in the logged warning. An empty string means that the text is not
        // compared, only the warning's presence and the object it names.
        std::string reason;
    };
    const std::vector<Case> cases{
        {"two classes answer for the number",
         [](ObjectDatabase& d, EventProbe& p) {
             // Instances 2 and 3 both carry number 8. They are refused as ambiguous although their
             // priorities agree.
             p.notification_class(8);
             add(d, notification_class_object(2, 8, {1, 2, 3}));
             add(d, notification_class_object(3, 8, {1, 2, 3}));
         },
         "multiple Notification Class objects match 8"},
        {"second stamp beyond a sequence number",
         [](ObjectDatabase&, EventProbe& p) {
             // A plain Unsigned is taken as a sequence number, whose range ends at 65535. The
             // first item sits on that limit and passes; the second is one above it, so the reason
             // names TO_FAULT.
             p.set(P::EVENT_TIME_STAMPS, stamps(V::Unsigned{65535}, V::Unsigned{65536}, stamp(std::uint16_t{0})));
         },
         "invalid TO_FAULT event timestamp"},
        {"two stamps", [](ObjectDatabase&, EventProbe& p) {
             p.set(P::EVENT_TIME_STAMPS, V::List{{stamp(std::uint16_t{0}), stamp(std::uint16_t{0})}});
         },
         "Event_Time_Stamps does not contain exactly three items"},
        {"event detection not Boolean",
         [](ObjectDatabase&, EventProbe& p) { p.set(P::EVENT_DETECTION_ENABLE, V::Unsigned{1}); },
         "Event_Detection_Enable is not Boolean"},
        {"Event_Enable with a stray bit", [](ObjectDatabase&, EventProbe& p) { p.set(P::EVENT_ENABLE, bits(0xE1)); },
         "required property EVENT_ENABLE is not a canonical three-bit BitString"},
        {"Notify_Type unreadable",
         [](ObjectDatabase&, EventProbe& p) { p.set(P::NOTIFY_TYPE, fail(property_error(ErrorCode::OTHER))); },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The broken object is normal and fully acknowledged, so it would
        // not have been listed; the object listed before it is dropped too.
        ObjectDatabase database = database_with_class();
        // AI 9 is in FAULT and sorts before BV 2, so a partial reply would have something to show.
        // The Error expected below means that nothing already collected is sent.
        add(database, EventProbe(ai9).state(ES::FAULT));
        EventProbe broken(bv2);
        // The edit comes before add(), which copies the probe. It also receives the database,
        // which moves into the device only afterwards.
        c.edit(database, broken);
        add(database, broken);
        test::RecordingSink sink;
        AlarmQueries device(std::move(database));
        const auto reply = device.ask(C::GET_EVENT_INFORMATION.value, {});
        ASSERT_TRUE(reply);
        EXPECT_EQ(hex(*reply), hex(operational_problem_reply(device.invoke_id, C::GET_EVENT_INFORMATION.value)));
        // Exactly one warning, naming the object at fault. The requester sees only the general
        // error, so the log is where the cause can be found.
        const auto warnings = sink.with_message("GetEventInformation projection failed");
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].field("object_identifier"), "BINARY_VALUE,2");
        if (!c.reason.empty()) {
            EXPECT_EQ(warnings[0].field("reason"), c.reason);
        }
    }
}

// An object whose Notification_Class names no Notification Class object is
// reported with the lowest priority, what its own notifications carry; it
// hides neither its own events nor the others'.
TEST(GetEventInformationServed, AnObjectWithoutItsClassIsListedAtTheLowestPriority) {
    ObjectDatabase database = device_database();
    add(database, analog_value_in_high_limit(1));  // class 5, which the device lacks
    // No class object exists in this database, so classes 5, 0 and 6 are all unresolved. BV 2
    // stays unlisted since it is normal and acknowledged; a missing class is no reason for listing
    // it, nor for failing the request.
    add(database, EventProbe(ai9).state(ES::FAULT).notification_class(0));
    add(database, EventProbe(bv2).notification_class(6));  // normal and acknowledged
    AlarmQueries device(std::move(database));
    EventSummary ai = probe_summary(ai9, ES::FAULT, 0x07);
    EventSummary av = av1_summary();
    // A larger number is a lower priority, so 255 is the lowest. All three transitions get it, in
    // place of the 10, 20, 30 that the two helpers fill in.
    ai.event_priorities = av.event_priorities = {255, 255, 255};
    const auto ack = device.ack(C::GET_EVENT_INFORMATION.value, {});
    ASSERT_TRUE(ack);
    // The expected octets come from the encoder as well, so the literal octets checked next tie
    // the priorities to the wire form independently of it.
    EXPECT_EQ(hex(*ack), hex(event_information({ai, av}, false)));
    // The event priorities as the wire carries them: [6] 255, 255, 255.
    EXPECT_NE(hex(*ack).find("6E 21 FF 21 FF 21 FF 6F"), std::string::npos) << hex(*ack);
}

TEST(GetEventInformationServed, UndecodableRequestIsAnsweredAsTheDispatchAnswersDecodingErrors) {
    // The tag 0x0C announces four octets of object identifier. With only three following, the
    // answer is an Error PDU of class SERVICES (5), code OTHER (0). With a complete identifier and
    // one octet left over it is a Reject PDU, 0x60, with reason 7, too many arguments.
    AlarmQueries device(database_with_class());
    // An object identifier cut short, and one followed by a stray octet,
    // an argument too many.
    auto reply = device.ask(C::GET_EVENT_INFORMATION.value, {0x0C, 0x00, 0x00, 0x00});
    ASSERT_TRUE(reply);
    EXPECT_EQ(hex(*reply), hex({0x50, device.invoke_id, C::GET_EVENT_INFORMATION.value, 0x91, 0x05, 0x91, 0x00}));
    reply = device.ask(C::GET_EVENT_INFORMATION.value, {0x0C, 0x00, 0x00, 0x00, 0x01, 0x00});
    ASSERT_TRUE(reply);
    EXPECT_EQ(hex(*reply), hex({0x60, device.invoke_id, 0x07}));
}

// --- GetAlarmSummary -------------------------------------------------------

std::vector<AlarmSummaryEntry> alarm_entries(const Octets& ack) {
    // The entries are decoded instead of compared as octets because the test does not depend on
    // their order. A decoding failure is recorded and gives an empty list, so the comparison that
    // follows still runs.
    auto decoded = GetAlarmSummaryAck::decode(ack);
    EXPECT_TRUE(decoded) << hex(ack);
    return decoded ? decoded->entries : std::vector<AlarmSummaryEntry>{};
}

std::string describe(const std::vector<AlarmSummaryEntry>& entries) {
    std::string text;
    for (const auto& e : entries) {
        // The unused-bit count is printed beside the data, so a bit string of the wrong length
        // does not pass for one with the same octet.
        text += fmt::format("[{} {} {} {:02X}] ", e.object_id, e.alarm_state.value,
                            e.acknowledged_transitions.unused_bits, fmt::join(e.acknowledged_transitions.data, ""));
    }
    return text;
}

TEST(GetAlarmSummaryServed, ListsObjectsInAlarmThatReportByAlarm) {
    ObjectDatabase database = database_with_class();
    add(database, analog_value_in_high_limit(1));
    // Listed: AV 1 and a fault with Notify_Type ALARM (acknowledged or not).
    add(database, EventProbe(bi3).state(ES::FAULT).acked(0xA0));
    // Not listed: an event reporter, a normal object with a malformed
    // Acked_Transitions, one lacking Acked_Transitions and one with
    // detection off.
    add(database, EventProbe(ai9).state(ES::OFFNORMAL).set(P::NOTIFY_TYPE, V::Enumerated{1}));
    // The malformed Acked_Transitions does no harm because the object is normal. The same property
    // on an object in alarm fails the request in the next test, while one that is absent only
    // keeps the object off the list.
    add(database, EventProbe(ao5).set(P::ACKED_TRANSITIONS, V::Unsigned{3}));
    add(database, EventProbe(bi4).state(ES::OFFNORMAL).erase(P::ACKED_TRANSITIONS));
    add(database,
        EventProbe(bv2).state(ES::OFFNORMAL).set(P::EVENT_DETECTION_ENABLE, V::Boolean{false}));
    AlarmQueries device(std::move(database));

    const auto ack = device.ack(C::GET_ALARM_SUMMARY.value, {});
    ASSERT_TRUE(ack);
    auto entries = alarm_entries(*ack);
    // Sorting by the wire form of the identifier, type and then instance, puts AV 1 before BI 3 as
    // in the expected list.
    std::ranges::sort(entries, {}, [](const AlarmSummaryEntry& e) { return e.object_id.to_wire(); });
    const std::vector<AlarmSummaryEntry> expected{
        {av1, ES::HIGH_LIMIT, {5, {0x60}}},
        {bi3, ES::FAULT, {5, {0xA0}}},
    };
    EXPECT_EQ(describe(entries), describe(expected));
}

// Each case spoils one property and leaves the other valid, so the reason can only come from the
// spoiled one. Two octets with five unused bits make 11 bits instead of 3. Unsigned 0 has the
// number of a valid Notify_Type but the wrong datatype.
TEST(GetAlarmSummaryServed, InconsistentDataInAnAlarmFailsTheRequest) {
    struct Case {
        const char* name;
        V acked;
        V notify_type;
        std::string reason;
    };
    const std::vector<Case> cases{
        {"Acked_Transitions of two octets", V::BitString{5, {0x00, 0x00}}, V::Enumerated{0},
         "Acked_Transitions is not a canonical three-bit BitString"},
        {"Notify_Type not Enumerated", bits(0x00), V::Unsigned{0},
         "required property NOTIFY_TYPE is not Enumerated"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ObjectDatabase database = database_with_class();
        // OFFNORMAL is needed here, since for an object in NORMAL these properties would not be
        // what decides the reply.
        add(database,
            EventProbe(bi3).state(ES::OFFNORMAL).set(P::ACKED_TRANSITIONS, c.acked).set(P::NOTIFY_TYPE, c.notify_type));
        test::RecordingSink sink;
        AlarmQueries device(std::move(database));
        const auto reply = device.ask(C::GET_ALARM_SUMMARY.value, {});
        ASSERT_TRUE(reply);
        EXPECT_EQ(hex(*reply), hex(operational_problem_reply(device.invoke_id, C::GET_ALARM_SUMMARY.value)));
        const auto warnings = sink.with_message("GetAlarmSummary projection failed");
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].field("reason"), c.reason);
    }
}

// --- GetEnrollmentSummary --------------------------------------------------

constexpr std::uint8_t to_offnormal = 0;
// These values are positions in a class's priority array: transition 1 in class 6 would give 50.
// `none_yet` lies outside them and is resolved with the to-normal priority.
constexpr std::uint8_t to_fault = 1;
constexpr std::uint8_t to_normal = 2;
constexpr std::uint8_t none_yet = EnrollmentSummaryCapability::no_transition;

const BACnetRecipient listener{BACnetRecipient::Device{{T::DEVICE, 500}}};
const BACnetRecipient other_listener{BACnetRecipient::Device{{T::DEVICE, 501}}};
constexpr std::uint32_t listener_process = 9;

// Valid on all days from 00:00:00.00 to 23:59:59.99 and for all transitions, so an enrollment
// filter is decided by recipient and process alone.
BACnetDestination destination(BACnetRecipient recipient, std::uint32_t process) {
    return {days_of_week::all, {0, 0, 0, 0}, {23, 59, 59, 99}, std::move(recipient), process, false,
            event_transitions::all};
}

// Class 5 (priorities 10, 20, 30) sends to Device 500 process 9, class 6
// (priorities 40, 50, 60) to Device 501 process 9. Enrolled:
//   AI 9: class 5, OUT_OF_RANGE, HIGH_LIMIT after to-offnormal, unacked;
//   AO 5: class 5, OUT_OF_RANGE, FAULT after to-fault, acknowledged;
//   BI 3: class 6, CHANGE_OF_STATE, OFFNORMAL after to-offnormal, unacked;
//   BI 4: class 6, CHANGE_OF_STATE, NORMAL, nothing committed yet;
//   BV 2: class 5, CHANGE_OF_STATE, detection off (never listed);
// and AV 2 reports like the others but takes no part in summaries.
ObjectDatabase enrollment_database() {
    // Starts from the plain device because class 5 needs a recipient here, which the class object
    // of database_with_class does not have.
    ObjectDatabase database = device_database();
    add(database, notification_class_object(class_number, class_number, class_priorities,
                                            {destination(listener, listener_process)}));
    add(database, notification_class_object(6, 6, {40, 50, 60}, {destination(other_listener, listener_process)}));
    add(database, EventProbe(ai9).state(ES::HIGH_LIMIT).acked(0x60).capability(EventType::OUT_OF_RANGE,
                                                                                      to_offnormal));
    add(database, EventProbe(ao5).state(ES::FAULT).capability(EventType::OUT_OF_RANGE, to_fault));
    add(database, EventProbe(bi3).state(ES::OFFNORMAL).acked(0x60).notification_class(6).capability(
                      EventType::CHANGE_OF_STATE, to_offnormal));
    // NORMAL with all transitions acknowledged is the only initial condition shown to go with
    // `none_yet`; an unacknowledged transition beside it is refused as inconsistent in the last
    // test.
    add(database, EventProbe(bi4).notification_class(6).capability(EventType::CHANGE_OF_STATE, none_yet));
    add(database, EventProbe(bv2).state(ES::OFFNORMAL)
                                .set(P::EVENT_DETECTION_ENABLE, V::Boolean{false})
                                .capability(EventType::CHANGE_OF_STATE, to_offnormal));
    // OFFNORMAL and otherwise complete, but without a call to capability(), which is what leaves
    // it out.
    add(database, EventProbe(av2).state(ES::OFFNORMAL));
    return database;
}

// Lines are sorted, so expected and received lists compare equal in whatever order they come. A
// missing notification class prints as 999, a number no class in these tests has, so it shows up
// as a difference.
std::string describe(const std::vector<EnrollmentSummaryEntry>& entries) {
    std::vector<std::string> lines;
    for (const auto& e : entries) {
        lines.push_back(fmt::format("{} type {} state {} priority {} class {}", e.object_id, e.event_type.value,
                                    e.event_state.value, e.priority, e.notification_class.value_or(999)));
    }
    std::ranges::sort(lines);
    return fmt::format("{}", fmt::join(lines, "; "));
}

// The entries the device answers `request` with, described.
std::string enrollment_entries(AlarmQueries& device, const GetEnrollmentSummaryRequest& request) {
    // Failures return texts that no list of entries produces. An empty list is described by the
    // empty string, so a case expecting no entries cannot be satisfied by a missing or undecodable
    // answer.
    const auto ack = device.ack(C::GET_ENROLLMENT_SUMMARY.value, enrollment_request(request));
    if (!ack) return "no answer";
    const auto decoded = GetEnrollmentSummaryAck::decode(*ack);
    EXPECT_TRUE(decoded) << hex(*ack);
    return decoded ? describe(decoded->entries) : "undecodable";
}

TEST(GetEnrollmentSummaryServed, AppliesEveryFilter) {
    using R = GetEnrollmentSummaryRequest;
    using F = EnrollmentSummaryEventStateFilter;
    // Each priority follows from class and last transition: AI 9 takes the first of class 5, 10;
    // AO 5 the second, 20; BI 3 the first of class 6, 40.
    const EnrollmentSummaryEntry ai{ai9, EventType::OUT_OF_RANGE, ES::HIGH_LIMIT, 10, class_number};
    const EnrollmentSummaryEntry ao{ao5, EventType::OUT_OF_RANGE, ES::FAULT, 20, class_number};
    const EnrollmentSummaryEntry bi{bi3, EventType::CHANGE_OF_STATE, ES::OFFNORMAL, 40, 6};
    // Nothing committed: resolved with the to-normal priority.
    const EnrollmentSummaryEntry bi_normal{bi4, EventType::CHANGE_OF_STATE, ES::NORMAL, 60, 6};
    struct Case {
        const char* name;
        R request;
        std::vector<EnrollmentSummaryEntry> expected;
    };
    // Applies one edit to a request without filters, so each case states only the filter it sets.
    // It is generic because every lambda passed to it has its own type.
    const auto with = [](auto edit) {
        R request;
        edit(request);
        return request;
    };
    const std::vector<Case> cases{
        {"no filter", R{}, {ai, ao, bi, bi_normal}},
        {"acked", with([](R& r) { r.acknowledgment_filter = 1; }), {ao, bi_normal}},
        {"not acked", with([](R& r) { r.acknowledgment_filter = 2; }), {ai, bi}},
        {"offnormal leaves HIGH_LIMIT out", with([](R& r) { r.event_state_filter = F::OFFNORMAL; }), {bi}},
        {"fault", with([](R& r) { r.event_state_filter = F::FAULT; }), {ao}},
        {"normal", with([](R& r) { r.event_state_filter = F::NORMAL; }), {bi_normal}},
        {"active", with([](R& r) { r.event_state_filter = F::ACTIVE; }), {ai, ao, bi}},
        {"all", with([](R& r) { r.event_state_filter = F::ALL; }), {ai, ao, bi, bi_normal}},
        {"event type", with([](R& r) { r.event_type_filter = EventType::CHANGE_OF_STATE; }), {bi, bi_normal}},
        {"priority exactly 20", with([](R& r) { r.priority_filter = R::PriorityFilter{20, 20}; }), {ao}},
        {"priority 10 to 40", with([](R& r) { r.priority_filter = R::PriorityFilter{10, 40}; }), {ai, ao, bi}},
        {"notification class", with([](R& r) { r.notification_class_filter = 6; }), {bi, bi_normal}},
        {"recipient and process",
         with([](R& r) { r.enrollment_filter = R::EnrollmentFilter{listener, listener_process}; }), {ai, ao}},
        {"recipient with another process",
         with([](R& r) { r.enrollment_filter = R::EnrollmentFilter{listener, listener_process + 1}; }), {}},
        {"filters together", with([](R& r) {
             // The filters combine as a conjunction: not acknowledged leaves AI 9 and BI 3, the
             // other recipient leaves BI 3 and BI 4, and ACTIVE drops the normal BI 4. Only BI 3
             // meets all three.
             r.acknowledgment_filter = 2;
             r.enrollment_filter = R::EnrollmentFilter{other_listener, listener_process};
             r.event_state_filter = F::ACTIVE;
         }),
         {bi}},
    };
    AlarmQueries device(enrollment_database());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // HIGH_LIMIT passes ACTIVE, which takes every state but NORMAL, yet not OFFNORMAL, which
        // matches that one state. Both ends of a priority range are included: 10 to 40 admits AI 9
        // at 10 and BI 3 at 40.
        EXPECT_EQ(enrollment_entries(device, c.request), describe(c.expected));
    }
}

// An object whose class the device does not have is listed with the lowest
// priority and enrolled with no recipient; the others are listed as ever.
TEST(GetEnrollmentSummaryServed, AnObjectWithoutItsClassIsListedAtTheLowestPriority) {
    using R = GetEnrollmentSummaryRequest;
    ObjectDatabase database = enrollment_database();
    const ObjectIdentifier msv1{T::MULTI_STATE_VALUE, 1};
    // Class 7 is in neither the base database nor added here, so this object is the only one
    // without its class.
    add(database, EventProbe(msv1).state(ES::OFFNORMAL).acked(0x60).notification_class(7).capability(
                      EventType::CHANGE_OF_STATE, to_offnormal));
    // The entry still reports class number 7 as the object holds it; only the priority is
    // replaced, by 255.
    const EnrollmentSummaryEntry orphan{msv1, EventType::CHANGE_OF_STATE, ES::OFFNORMAL, 255, 7};
    const EnrollmentSummaryEntry bi{bi3, EventType::CHANGE_OF_STATE, ES::OFFNORMAL, 40, 6};
    const EnrollmentSummaryEntry ai{ai9, EventType::OUT_OF_RANGE, ES::HIGH_LIMIT, 10, class_number};
    const EnrollmentSummaryEntry ao{ao5, EventType::OUT_OF_RANGE, ES::FAULT, 20, class_number};
    const EnrollmentSummaryEntry bi_normal{bi4, EventType::CHANGE_OF_STATE, ES::NORMAL, 60, 6};
    R lowest;
    // A range with equal ends selects a single priority. It catches the orphan alone, since the
    // highest number among the existing classes is 60.
    lowest.priority_filter = R::PriorityFilter{255, 255};
    R offnormal;
    offnormal.event_state_filter = EnrollmentSummaryEventStateFilter::OFFNORMAL;
    R enrolled;
    // Without a class object there is no recipient list to match, so the orphan drops out although
    // its state is active.
    enrolled.enrollment_filter = R::EnrollmentFilter{listener, listener_process};
    const struct {
        const char* name;
        R request;
        std::vector<EnrollmentSummaryEntry> expected;
    } cases[] = {
        {"no filter", R{}, {ai, ao, bi, bi_normal, orphan}},
        {"the lowest priority", lowest, {orphan}},
        {"offnormal", offnormal, {bi, orphan}},
        {"enrolled with a recipient", enrolled, {ai, ao}},
    };
    AlarmQueries device(std::move(database));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(enrollment_entries(device, c.request), describe(c.expected));
    }
    // The orphan's entry on the wire: its identifier, CHANGE_OF_STATE,
    // OFFNORMAL, priority 255 and class 7.
    const auto ack = device.ack(C::GET_ENROLLMENT_SUMMARY.value, enrollment_request(lowest));
    ASSERT_TRUE(ack);
    // The identifier is the type in the upper 10 bits and the instance in the lower 22: type 19
    // shifted by 22 gives 04 C0 00 00, and instance 1 makes it 04 C0 00 01. This literal checks
    // the reply without the decoder used above.
    EXPECT_EQ(hex(*ack), "C4 04 C0 00 01 91 01 91 02 21 FF 21 07");
}

TEST(GetEnrollmentSummaryServed, InconsistentDataFailsWhateverTheFilters) {
    using R = GetEnrollmentSummaryRequest;
    struct Case {
        const char* name;
        void (*edit)(EventProbe&);
        std::string reason;
    };
    const std::vector<Case> cases{
        {"Priority of the class malformed", [](EventProbe& p) { p.notification_class(8); },
         "Notification Class 8 projection failed: Priority is not three Unsigned8 values"},
        {"nothing committed yet but unacknowledged",
         [](EventProbe& p) { p.acked(0xC0).capability(EventType::CHANGE_OF_STATE, none_yet); },
         "no committed transition and initial event invariants are inconsistent"},
        {"Event_State not Enumerated", [](EventProbe& p) { p.set(P::EVENT_STATE, V::Unsigned{0}); },
         "Event_State is not Enumerated"},
        {"Notification_Class not Unsigned", [](EventProbe& p) { p.set(P::NOTIFICATION_CLASS, V::Enumerated{5}); },
         "Notification_Class is not Unsigned32"},
    };
    // A notification class filter that would leave the broken object out.
    R request;
    // The broken object carries class 5 or 8, so the filter would exclude it. Its data is checked
    // all the same, and the request fails instead of returning the class 6 entries.
    request.notification_class_filter = 6;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ObjectDatabase database = enrollment_database();
        // A probe takes the place of the class object because set_priorities accepts only octets,
        // while this case needs 256, one more than an Unsigned8 can hold.
        add(database, EventProbe(ObjectIdentifier{T::NOTIFICATION_CLASS, 8})
                          .set(P::PRIORITY, V::List{{V::Unsigned{1}, V::Unsigned{256}, V::Unsigned{3}}}));
        EventProbe broken(ObjectIdentifier{T::MULTI_STATE_VALUE, 1});
        // Set before the edit, because the edit for nothing committed yet replaces it with
        // `none_yet`. In the other cases to-normal agrees with the probe's NORMAL state, so only
        // the edited property is at odds.
        broken.capability(EventType::CHANGE_OF_STATE, to_normal);
        c.edit(broken);
        add(database, broken);
        test::RecordingSink sink;
        AlarmQueries device(std::move(database));
        const auto reply = device.ask(C::GET_ENROLLMENT_SUMMARY.value, enrollment_request(request));
        ASSERT_TRUE(reply);
        EXPECT_EQ(hex(*reply), hex(operational_problem_reply(device.invoke_id, C::GET_ENROLLMENT_SUMMARY.value)));
        const auto warnings = sink.with_message("GetEnrollmentSummary projection failed");
        // One warning for the whole request, naming the probe and not the class object, even where
        // the cause lies in the Priority of class 8.
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].field("object_identifier"), "MULTI_STATE_VALUE,1");
        EXPECT_EQ(warnings[0].field("reason"), c.reason);
    }
}

}  // namespace
}  // namespace bacnet::server_test::alarm_queries_test
