// SubscribeCOV, SubscribeCOVProperty and SubscribeCOVPropertyMultiple: the
// handlers against a database and a table with injected instants, and the
// replies served over the loopback datalink, DeleteObject's cleanup
// included.
#include "server_state.hpp"
#include "bacnet/encoding/primitives.hpp"
#include "bacnet/encoding/tag.hpp"
#include "bacnet/objects/analog.hpp"
#include "handlers/cov.hpp"
#include "bacnet/services/delete_object.hpp"
#include "bacnet/services/subscribe_cov.hpp"
#include "served_test_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace bacnet::server_test::cov_services_test {
namespace {

using P = PropertyIdentifier;
using T = ObjectType;
using C = ConfirmedServiceChoice;
using Instant = CovSubscriptionTable::Instant;
using Subscriptions = std::vector<CovSubscription>;

// The fixtures' handler calls take their time as an argument, so expiries can be compared exactly,
// such as t0 + 60s for a lifetime of 60.
const Instant t0 = Instant{} + std::chrono::hours(1);
const ObjectIdentifier device_id{T::DEVICE, 77};
const ObjectIdentifier ai1{T::ANALOG_INPUT, 1};
const ObjectIdentifier ai2{T::ANALOG_INPUT, 2};
// cov_database() adds no such object, so a subscription naming it must be refused, while a
// cancellation naming it must still succeed.
const ObjectIdentifier missing{T::ANALOG_INPUT, 9};
const ObjectIdentifier zone{T::LIFE_SAFETY_ZONE, 1};
// The handler tests pass this address in by hand. The loopback peer has the same one, so the
// served tests can compare stored subscribers with it too.
const SmallOctets mac{0x02};

// A Life Safety Zone with a Present_Value and a name, no arrays and no
// readable Tracking_Value.
class Zone final : public BACnetObject, public CovReporter {
public:
    ObjectIdentifier object_identifier() const override { return zone; }
    std::string object_name() const override { return "Zone 1"; }
    std::vector<PropertyIdentifier> property_list() const override { return {P::PRESENT_VALUE, P::OBJECT_NAME}; }
    // The index is judged before the property, so an index on any property gives
    // PROPERTY_IS_NOT_AN_ARRAY here. SubscribeCOVProperty does not pass that code on: the refusal
    // cases below expect UNKNOWN_PROPERTY for Present_Value with index 2.
    Result<PropertyValue> read_property(PropertyIdentifier property, ArrayIndex index) const override {
        if (index) return fail(property_error(ErrorCode::PROPERTY_IS_NOT_AN_ARRAY));
        if (property == P::PRESENT_VALUE) return PropertyValue(PropertyValue::Enumerated{0});
        if (property == P::OBJECT_NAME) return PropertyValue(PropertyValue::CharacterString{"Zone 1"});
        // Tracking_Value ends up here. The subscription tests nevertheless expect NOT_COV_PROPERTY
        // for it on the zone, whereas the same property on an Analog Input gives UNKNOWN_PROPERTY.
        return fail(property_error(ErrorCode::UNKNOWN_PROPERTY));
    }
    Result<void> write_property(PropertyIdentifier, ArrayIndex, PropertyValue, Priority) override {
        return fail(property_error(ErrorCode::WRITE_ACCESS_DENIED));
    }
    // The decision is left to the library's rule for the object type, not to what read_property
    // can deliver. Object_Name shows the difference: it reads, but a subscription to it is
    // refused.
    bool supports_cov_property(PropertyIdentifier property) const override {
        return standard_supports_cov_property(zone.object_type, property);
    }
};

// Monday 2024-06-03 12:00.
const ClockFrame valid_frame{124, 6, 3, 1, 12, 0, 0, 0, 0, false};

class FixedClock final : public ClockReader {
public:
    explicit FixedClock(ClockFrame frame) : frame_(frame) {}
    // A reading is present whatever the frame holds, so when a timestamped request is refused with
    // this clock, the cause is the frame's content and not a lack of a reading.
    std::optional<ClockFrame> read_clock() const override { return frame_; }

private:
    ClockFrame frame_;
};

// Device 77 (no COV), AI 1, AI 2 and the zone.
ObjectDatabase cov_database() {
    // The helpers that return a value check with EXPECT, since gtest's ASSERT macros return from
    // the function without a value and compile only where the return type is void.
    ObjectDatabase database = device_database();
    EXPECT_TRUE(database.add(std::make_unique<AnalogInputObject>(*AnalogInputObject::create(1, "AI 1"))));
    EXPECT_TRUE(database.add(std::make_unique<AnalogInputObject>(*AnalogInputObject::create(2, "AI 2"))));
    EXPECT_TRUE(database.add(std::make_unique<Zone>()));
    return database;
}

// Copies the bytes out, so that the request builders can return them after their local buffer is
// gone.
Octets octets(const ByteBuffer& buffer) { return {buffer.span().begin(), buffer.span().end()}; }

// Leaving out both `confirmed` and `lifetime` makes the request a cancellation. A lifetime of 0
// with a flag is still a subscription, one without end.
Octets cov_request(std::uint32_t process, ObjectIdentifier object, std::optional<bool> confirmed,
                   std::optional<std::uint32_t> lifetime) {
    ByteBuffer buffer;
    EXPECT_TRUE(SubscribeCOVRequest::encode({process, object, confirmed, lifetime}, buffer));
    return octets(buffer);
}

// Written field by field in ascending context tags 0 to 5. As with cov_request, leaving out both
// optionals makes a cancellation. An absent field writes nothing at all, so the decoder has to
// recognise what follows by its tag number.
Octets cov_property_request(std::uint32_t process, ObjectIdentifier object, std::optional<bool> confirmed,
                            std::optional<std::uint32_t> lifetime, PropertyReference reference,
                            std::optional<float> increment = {}) {
    ByteBuffer buffer;
    encode_ctx_unsigned(buffer, 0, process);
    EXPECT_TRUE(encode_ctx_object_id(buffer, 1, object));
    if (confirmed) encode_ctx_boolean(buffer, 2, *confirmed);
    if (lifetime) encode_ctx_unsigned(buffer, 3, *lifetime);
    // The property reference is a constructed value with tagged fields of its own, so it needs an
    // opening and a closing tag 4 around it to keep its tags apart from those of the request.
    encode_opening_tag(buffer, 4);
    PropertyReference::encode(reference, buffer);
    encode_closing_tag(buffer, 4);
    if (increment) encode_ctx_real(buffer, 5, *increment);
    return octets(buffer);
}

COVSubscriptionSpecification spec(ObjectIdentifier object, std::vector<COVReference> references) {
    return {object, std::move(references)};
}
// The array index is left unset. A test that needs one spells out the aggregate itself, as the
// cancellation of Status_Flags with index 3 does.
COVReference ref(PropertyIdentifier property, std::optional<float> increment = {}, bool timestamped = false) {
    return {{property, std::nullopt}, increment, timestamped};
}

// The process identifier is fixed at 7, so two requests belong to different contexts only through
// `confirmed`. Lifetime and delay go together: both absent cancels, and one without the other is
// rejected.
SubscribeCOVPropertyMultipleRequest multiple_request(std::optional<std::uint32_t> lifetime,
                                                     std::optional<std::uint32_t> delay,
                                                     std::vector<COVSubscriptionSpecification> specs,
                                                     bool confirmed = true) {
    return {7, confirmed, lifetime, delay, std::move(specs)};
}

// The service data, the timing fields written as given.
Octets multiple_octets(const SubscribeCOVPropertyMultipleRequest& request) {
    ByteBuffer buffer;
    encode_ctx_unsigned(buffer, 0, request.subscriber_process_identifier);
    encode_ctx_boolean(buffer, 1, request.issue_confirmed_notifications);
    if (request.lifetime) encode_ctx_unsigned(buffer, 2, *request.lifetime);
    if (request.max_notification_delay) encode_ctx_unsigned(buffer, 3, *request.max_notification_delay);
    // Tag numbers start again at each level: 0 and 1 for an object and its list of references,
    // then 0, 1 and 2 for a reference's property, increment and timestamp flag. An empty list of
    // specifications leaves just the opening and closing tag 4.
    encode_opening_tag(buffer, 4);
    for (const auto& s : request.specs) {
        EXPECT_TRUE(encode_ctx_object_id(buffer, 0, s.monitored_object_identifier));
        encode_opening_tag(buffer, 1);
        for (const auto& r : s.cov_references) {
            encode_opening_tag(buffer, 0);
            PropertyReference::encode(r.monitored_property, buffer);
            encode_closing_tag(buffer, 0);
            if (r.cov_increment) encode_ctx_real(buffer, 1, *r.cov_increment);
            // Written even when false, unlike the increment, which is left out when unset.
            encode_ctx_boolean(buffer, 2, r.timestamped);
        }
        encode_closing_tag(buffer, 1);
    }
    encode_closing_tag(buffer, 4);
    return octets(buffer);
}

using ClassAndCode = std::pair<ErrorClass, ErrorCode>;

// Gives no value for an error of another kind, such as a Reject or a decoding failure. Comparing
// the result with an expected pair then fails the test instead of dereferencing a null pointer.
std::optional<ClassAndCode> protocol_of(const Error& error) {
    if (const auto* protocol = error.as<Error::Protocol>()) return protocol->enumerations();
    return std::nullopt;
}
ClassAndCode code(ErrorClass error_class, ErrorCode error_code) { return {error_class, error_code}; }

// The handlers on their own, with a table the test owns.
class CovHandlers : public ::testing::Test {
protected:
    // On success the result holds the subscriptions the request stored, and it is empty for a
    // cancellation. `now` is the instant from which the lifetime runs.
    Result<Subscriptions> subscribe_cov(const Octets& request, Instant now = t0) {
        return handle_subscribe_cov_with_initial_endpoint(table, database, mac, std::nullopt, request, now);
    }
    Result<Subscriptions> subscribe_property(const Octets& request, Instant now = t0) {
        return handle_subscribe_cov_property_with_initial_endpoint(table, database, mac, std::nullopt, request, now);
    }
    // Takes the request as a struct, so the tests of this fixture skip decoding for this service.
    // Its encoded form is exercised by the served tests through multiple_octets.
    Result<Subscriptions> subscribe_multiple(const SubscribeCOVPropertyMultipleRequest& request, Instant now = t0) {
        return handle_subscribe_cov_property_multiple_request_endpoint(table, database, mac, std::nullopt, request,
                                                                        now);
    }
    // The table hands out pointers to its own entries, so they are copied before a later request
    // can change it. The lookup is made as of t0 even if the subscription was made at a later
    // injected instant.
    Subscriptions stored(ObjectIdentifier object) {
        Subscriptions out;
        for (const CovSubscription* entry : table.subscriptions_for(object, t0)) out.push_back(*entry);
        return out;
    }
    // Filler subscriptions of another subscriber, lapsing at `expires_at`,
    // each a key of its own.
    void fill(std::size_t count, Instant expires_at = t0 + 1h) {
        // `count` is the table size to reach, not the number to add. The process identifier
        // carries on from call to call, so a second call makes new keys instead of renewing old
        // ones: on an empty table fill(512) uses 0 to 511, and fill(1024) after it uses 512 to
        // 1023.
        for (std::uint32_t i = fillers_; table.size() < count; i = ++fillers_) {
            CovSubscription filler;
            // An address other than `mac` keeps the fillers from sharing a key with a subscription
            // made through the handlers, even where process and object are the same.
            filler.subscriber_mac = {0x09};
            filler.subscriber_process_identifier = i;
            filler.monitored_object = ai2;
            filler.expires_at = expires_at;
            // Goes straight into the table and not through a handler, so a filler can be stored
            // with an expiry that has already been reached.
            table.subscribe(filler);
        }
    }

    // gtest builds a new fixture for each test, so objects, subscriptions and a clock set by one
    // test do not reach the next. Loops inside a test share them and have to reset the table
    // themselves.
    ObjectDatabase database = cov_database();
    CovSubscriptionTable table;
    std::uint32_t fillers_ = 0;
};

TEST_F(CovHandlers, SubscribeCovLifetimesAndConfirmation) {
    struct Case {
        std::string name;
        std::optional<bool> confirmed;
        std::optional<std::uint32_t> lifetime;
        bool stored_confirmed;
        std::optional<Instant> expires_at;
    };
    // The last case guards against overflow: 4294967295 seconds are about 4.29e18 nanoseconds,
    // which still fits a signed 64-bit count (up to about 9.22e18) but would be lost in 32-bit
    // arithmetic.
    const std::vector<Case> cases = {
        {"lifetime 0 never expires", true, 0, true, std::nullopt},
        {"no lifetime never expires", true, std::nullopt, true, std::nullopt},
        {"no flag is unconfirmed", std::nullopt, 60, false, t0 + 60s},
        {"largest lifetime", false, UINT32_MAX, false, t0 + std::chrono::seconds(UINT32_MAX)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share process 7 and AI 1. Without a new table, each case after the first would
        // be a renewal of the one before it.
        table = CovSubscriptionTable{};
        auto result = subscribe_cov(cov_request(7, ai1, c.confirmed, c.lifetime));
        // The message is streamed only when the assertion fails, so error() is not called on a
        // successful result.
        ASSERT_TRUE(result) << result.error().message();
        ASSERT_EQ(result->size(), 1u);
        const CovSubscription& s = result->front();
        EXPECT_EQ(s.subscriber_mac, mac);
        EXPECT_EQ(s.subscriber_process_identifier, 7u);
        EXPECT_EQ(s.monitored_object, ai1);
        // No monitored property is what tells a SubscribeCOV subscription from one made with
        // SubscribeCOVProperty.
        EXPECT_FALSE(s.monitored_property);
        EXPECT_EQ(s.issue_confirmed_notifications, c.stored_confirmed);
        EXPECT_EQ(s.expires_at, c.expires_at);
        EXPECT_FALSE(s.cov_multiple);
        // The returned subscription must equal the stored one in full, which also covers the
        // fields not compared one by one above.
        EXPECT_EQ(stored(ai1), *result);
    }
}

TEST_F(CovHandlers, CancellationsNeedNoObjectAndKeepOtherServices) {
    ASSERT_TRUE(subscribe_cov(cov_request(7, ai1, true, 300)));
    ASSERT_TRUE(subscribe_property(cov_property_request(7, ai1, false, 300, {P::PRESENT_VALUE, std::nullopt})));
    // Same subscriber, process and object, yet two entries: the service used, or the property
    // named, is part of what identifies a subscription.
    ASSERT_EQ(table.size(), 2u);

    // A subscription that never was, on an object that does not exist.
    auto none = subscribe_cov(cov_request(7, missing, std::nullopt, std::nullopt));
    // The same object in a subscribing request gives UNKNOWN_OBJECT. A cancellation succeeds
    // because it has nothing to look up in the database.
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    // The array index plays no part in a cancellation.
    auto cancelled =
        subscribe_property(cov_property_request(7, ai1, std::nullopt, std::nullopt, {P::PRESENT_VALUE, 4}));
    ASSERT_TRUE(cancelled);
    EXPECT_TRUE(cancelled->empty());
    // The entry that is left has no monitored property, so it is the one from SubscribeCOV and
    // only the property subscription was cancelled.
    ASSERT_EQ(stored(ai1).size(), 1u);
    EXPECT_FALSE(stored(ai1)[0].monitored_property);

    ASSERT_TRUE(subscribe_cov(cov_request(7, ai1, std::nullopt, std::nullopt)));
    EXPECT_EQ(table.size(), 0u);
}

TEST_F(CovHandlers, SubscribeCovPropertyStoresTheReference) {
    auto result = subscribe_property(cov_property_request(8, ai1, true, 30, {P::PRESENT_VALUE, std::nullopt}, 0.5f));
    ASSERT_TRUE(result) << result.error().message();
    ASSERT_EQ(result->size(), 1u);
    const CovSubscription& s = result->front();
    EXPECT_EQ(s.monitored_property, P::PRESENT_VALUE);
    EXPECT_EQ(s.array_index, std::nullopt);
    // 0.5 has an exact binary form, so it survives encoding and decoding unchanged and can be
    // compared for equality.
    EXPECT_EQ(s.cov_increment, 0.5f);
    EXPECT_EQ(s.expires_at, t0 + 30s);
    EXPECT_TRUE(s.issue_confirmed_notifications);
    EXPECT_FALSE(s.cov_multiple);
    EXPECT_EQ(stored(ai1), *result);
}

TEST_F(CovHandlers, RefusalsLeaveTheTableAlone) {
    // `property` chooses the service that receives the octets: true for SubscribeCOVProperty,
    // false for SubscribeCOV.
    struct Case {
        std::string name;
        Octets request;
        bool property;
        ClassAndCode expected;
    };
    const std::vector<Case> cases = {
        {"unknown object", cov_request(7, missing, true, 60), false,
         code(ErrorClass::OBJECT, ErrorCode::UNKNOWN_OBJECT)},
        {"object without COV", cov_request(7, device_id, true, 60), false,
         code(ErrorClass::OBJECT, ErrorCode::OPTIONAL_FUNCTIONALITY_NOT_SUPPORTED)},
        {"property of an unknown object", cov_property_request(7, missing, true, 60, {P::PRESENT_VALUE, {}}), true,
         code(ErrorClass::OBJECT, ErrorCode::UNKNOWN_OBJECT)},
        {"property the object lacks", cov_property_request(7, ai1, true, 60, {P::TRACKING_VALUE, {}}), true,
         code(ErrorClass::PROPERTY, ErrorCode::UNKNOWN_PROPERTY)},
        {"index into a property that is no array", cov_property_request(7, zone, true, 60, {P::PRESENT_VALUE, 2}),
         true, code(ErrorClass::PROPERTY, ErrorCode::UNKNOWN_PROPERTY)},
        {"zone tracking value", cov_property_request(7, zone, true, 60, {P::TRACKING_VALUE, {}}), true,
         code(ErrorClass::PROPERTY, ErrorCode::NOT_COV_PROPERTY)},
        {"zone property that reads but is no COV property",
         cov_property_request(7, zone, true, 60, {P::OBJECT_NAME, {}}),
         true, code(ErrorClass::PROPERTY, ErrorCode::NOT_COV_PROPERTY)},
    };
    // One endless subscription of another process is there beforehand. A size of 1 after each case
    // shows that the refusal neither added an entry nor removed this one.
    ASSERT_TRUE(subscribe_cov(cov_request(1, ai1, false, 0)));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = c.property ? subscribe_property(c.request) : subscribe_cov(c.request);
        ASSERT_FALSE(result);
        EXPECT_EQ(protocol_of(result.error()), c.expected);
        EXPECT_EQ(table.size(), 1u);
    }
    // A request that does not decode fails with its decoding error.
    auto truncated = subscribe_cov({0x09, 0x07});
    // The two octets are the process identifier 7 alone. The data ends where the object identifier
    // has to follow.
    ASSERT_FALSE(truncated);
    // This is not a protocol error, so protocol_of would give no value for it. The class and code
    // that the peer sees are checked in the served "undecodable" case.
    EXPECT_EQ(truncated.error().kind(), ErrorKind::Decoding);
}

TEST_F(CovHandlers, AFullTableTakesOnlyRenewals) {
    const auto full = code(ErrorClass::RESOURCES, ErrorCode::NO_SPACE_TO_ADD_LIST_ELEMENT);
    ASSERT_TRUE(subscribe_cov(cov_request(7, ai1, false, 60)));
    ASSERT_TRUE(subscribe_property(cov_property_request(7, ai1, false, 60, {P::PRESENT_VALUE, {}})));
    ASSERT_TRUE(subscribe_multiple(multiple_request(60, 10, {spec(ai1, {ref(P::STATUS_FLAGS)})})));
    // Three keys are in the table by now, one from each service, so this adds 1021 fillers to
    // reach 1024.
    fill(max_cov_subscriptions);

    auto renewed = subscribe_cov(cov_request(7, ai1, true, 120));
    ASSERT_TRUE(renewed);
    // A renewal replaces the settings as well as the expiry: the flag was false when this
    // subscription was first made.
    EXPECT_TRUE(renewed->front().issue_confirmed_notifications);
    EXPECT_TRUE(subscribe_property(cov_property_request(7, ai1, true, 120, {P::PRESENT_VALUE, {}})));
    EXPECT_TRUE(subscribe_multiple(multiple_request(90, 10, {spec(ai1, {ref(P::STATUS_FLAGS)})})));

    // Process 8 has no subscription yet, so this is a new key although the object is already
    // monitored.
    auto refused = subscribe_cov(cov_request(8, ai1, false, 60));
    ASSERT_FALSE(refused);
    EXPECT_EQ(protocol_of(refused.error()), full);
    // Process 7 already monitors AI 1, but not this property, so the request needs a place of its
    // own.
    refused = subscribe_property(cov_property_request(7, ai1, false, 60, {P::OUT_OF_SERVICE, {}}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(protocol_of(refused.error()), full);
    // One new key among renewals is one too many.
    refused = subscribe_multiple(
        multiple_request(90, 10, {spec(ai1, {ref(P::STATUS_FLAGS)}), spec(ai2, {ref(P::PRESENT_VALUE)})}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(protocol_of(refused.error()), full);
    // Neither the renewals nor the refusals changed the number of entries.
    EXPECT_EQ(table.size(), max_cov_subscriptions);

    // With one place free, the 1024th goes in and the 1025th does not.
    table = CovSubscriptionTable{};
    // The table is new, but the filler numbering goes on, so these 1023 have identifiers not used
    // before.
    fill(max_cov_subscriptions - 1);
    EXPECT_TRUE(subscribe_cov(cov_request(8, ai1, false, 60)));
    EXPECT_FALSE(subscribe_cov(cov_request(9, ai1, false, 60)));
    EXPECT_EQ(table.size(), max_cov_subscriptions);
}

TEST_F(CovHandlers, LapsedSubscriptionsHoldNoRoom) {
    // A table full of subscriptions, half of them lapsed and not yet
    // purged: each service's new subscription takes the lapsed ones' room
    // rather than be refused; full of live ones, it is still refused.
    const std::vector<std::pair<std::string, std::function<Result<Subscriptions>()>>> services = {
        {"SubscribeCOV", [this] { return subscribe_cov(cov_request(8, ai1, false, 60)); }},
        {"SubscribeCOVProperty",
         [this] { return subscribe_property(cov_property_request(8, ai1, false, 60, {P::PRESENT_VALUE, {}})); }},
        {"SubscribeCOVPropertyMultiple",
         [this] {
             // Two new keys in one request, so this service needs two of the lapsed places where
             // the others need one.
             return subscribe_multiple(
                 multiple_request(60, 10, {spec(ai1, {ref(P::PRESENT_VALUE)}), spec(ai2, {ref(P::PRESENT_VALUE)})}));
         }},
    };
    const auto full = code(ErrorClass::RESOURCES, ErrorCode::NO_SPACE_TO_ADD_LIST_ELEMENT);
    for (const auto& [name, subscribe] : services) {
        SCOPED_TRACE(name);
        table = CovSubscriptionTable{};
        // 512 live fillers first, then 512 that expire at t0. The handlers run at t0, and an
        // expiry equal to the current instant already counts as lapsed.
        fill(max_cov_subscriptions / 2);
        fill(max_cov_subscriptions, t0);
        auto subscribed = subscribe();
        ASSERT_TRUE(subscribed) << subscribed.error().message();
        // Expected are 513 entries for the two single services and 514 for the multiple one. A
        // larger number would mean that lapsed entries were still held.
        EXPECT_EQ(table.size(), max_cov_subscriptions / 2 + subscribed->size()) << "the lapsed ones gone, the rest kept";
        // Fills the freed places with live subscriptions. Process 9 is used next because process 8
        // may already have an entry, and renewing that would be allowed.
        fill(max_cov_subscriptions);
        auto refused = subscribe_cov(cov_request(9, ai1, false, 60));
        ASSERT_FALSE(refused);
        EXPECT_EQ(protocol_of(refused.error()), full);
    }
}

TEST_F(CovHandlers, MultipleTimingChecks) {
    struct Case {
        std::string name;
        std::optional<std::uint32_t> lifetime;
        std::optional<std::uint32_t> delay;
        bool timestamped;
        std::optional<ClassAndCode> refused;  // none: accepted
    };
    const auto range = code(ErrorClass::SERVICES, ErrorCode::VALUE_OUT_OF_RANGE);
    const auto clock = code(ErrorClass::SERVICES, ErrorCode::OPTIONAL_FUNCTIONALITY_NOT_SUPPORTED);
    // A delay has to be below the lifetime and no more than 3600. Lifetime 0 therefore cannot mean
    // "without end" as it does for SubscribeCOV: no delay is below 0. In the last case both checks
    // would fail, and the clock's error is the one expected.
    const std::vector<Case> cases = {
        {"delay equal to lifetime", 60, 60, false, range},
        {"delay just below lifetime", 61, 60, false, std::nullopt},
        {"delay above 3600", 5000, 3601, false, range},
        {"delay 3600", 5000, 3600, false, std::nullopt},
        {"lifetime 0", 0, 0, false, range},
        {"timestamped without a clock", 60, 10, true, clock},
        {"the clock is checked first", 60, 60, true, clock},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        table = CovSubscriptionTable{};
        auto result = subscribe_multiple(multiple_request(c.lifetime, c.delay, {spec(ai1, {ref(P::PRESENT_VALUE, {},
                                                                                                   c.timestamped)})}));
        if (c.refused) {
            ASSERT_FALSE(result);
            EXPECT_EQ(protocol_of(result.error()), *c.refused);
            // A refused request must not leave an entry behind. The table was emptied at the start
            // of the case, so anything found here came from this request.
            EXPECT_EQ(table.size(), 0u);
        } else {
            ASSERT_TRUE(result) << result.error().message();
            ASSERT_EQ(result->size(), 1u);
            // Each accepted case has a lifetime, so the optional can be dereferenced here.
            EXPECT_EQ(result->front().expires_at, t0 + std::chrono::seconds(*c.lifetime));
        }
    }
    // Exactly one of the two is a Reject, INCONSISTENT_PARAMETERS.
    for (const auto& request : {multiple_request(60, std::nullopt, {}), multiple_request(std::nullopt, 10, {})}) {
        // With both timing fields absent, the same empty list would be a cancellation of the
        // context. Giving just one of them makes it neither that nor a subscription.
        auto result = subscribe_multiple(request);
        ASSERT_FALSE(result);
        const auto* reject = result.error().as<Error::Reject>();
        ASSERT_NE(reject, nullptr);
        EXPECT_EQ(reject->reason, RejectReason::INCONSISTENT_PARAMETERS);
    }
}

TEST_F(CovHandlers, TimestampedReferencesNeedAValidClock) {
    // One request serves for both attempts, so the clock alone decides between refusal and
    // success.
    const auto request = multiple_request(60, 10, {spec(ai1, {ref(P::PRESENT_VALUE, {}, true)})});
    database.set_clock_reader(std::make_shared<FixedClock>(ClockFrame{}));  // year unspecified
    EXPECT_FALSE(subscribe_multiple(request));
    database.set_clock_reader(std::make_shared<FixedClock>(valid_frame));
    auto result = subscribe_multiple(request);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_TRUE(result->front().timestamped);
}

TEST_F(CovHandlers, MultipleStoresTheLastOfRepeatedReferencesInRequestOrder) {
    database.set_clock_reader(std::make_shared<FixedClock>(valid_frame));
    auto result = subscribe_multiple(multiple_request(
        300, 5,
        {spec(ai1, {ref(P::PRESENT_VALUE, 1.0f, false), ref(P::STATUS_FLAGS)}),
         spec(ai2, {ref(P::PRESENT_VALUE)}), spec(ai1, {ref(P::PRESENT_VALUE, 2.0f, true)})}));
    ASSERT_TRUE(result) << result.error().message();
    // Four references give three entries, because AI 1's Present_Value is named twice. The first
    // mention is dropped together with its increment of 1.0, and the later one keeps its own
    // place, so the order is Status_Flags, AI 2, then Present_Value of AI 1.
    ASSERT_EQ(result->size(), 3u);
    EXPECT_EQ((*result)[0].monitored_property, P::STATUS_FLAGS);
    EXPECT_EQ((*result)[1].monitored_object, ai2);
    const CovSubscription& last = (*result)[2];
    EXPECT_EQ(last.monitored_object, ai1);
    EXPECT_EQ(last.monitored_property, P::PRESENT_VALUE);
    EXPECT_EQ(last.cov_increment, 2.0f);
    EXPECT_TRUE(last.timestamped);
    for (const auto& s : *result) {
        // This flag sets the entries apart from those of SubscribeCOVProperty, which can name the
        // same object and property.
        EXPECT_TRUE(s.cov_multiple);
        EXPECT_TRUE(s.issue_confirmed_notifications);
        EXPECT_EQ(s.expires_at, t0 + 300s);
    }
    EXPECT_EQ(table.size(), 3u);
}

TEST_F(CovHandlers, MultipleIsAllOrNothing) {
    // The subscription to be left untouched, expiring at t0 + 60s. It belongs to the same context
    // as the refused requests below.
    ASSERT_TRUE(subscribe_multiple(multiple_request(60, 5, {spec(ai1, {ref(P::PRESENT_VALUE)})})));
    struct Case {
        std::string name;
        std::vector<COVSubscriptionSpecification> specs;
        ClassAndCode expected;
    };
    // Several cases put valid references ahead of the bad one, so storing while checking would
    // leave entries behind. In the second case AI 2's missing property comes before the device, so
    // its error is the answer.
    const std::vector<Case> cases = {
        {"second object unknown", {spec(ai2, {ref(P::PRESENT_VALUE)}), spec(missing, {ref(P::PRESENT_VALUE)})},
         code(ErrorClass::OBJECT, ErrorCode::UNKNOWN_OBJECT)},
        {"the first failure answers",
         {spec(ai2, {ref(P::PRESENT_VALUE), ref(P::TRACKING_VALUE)}), spec(device_id, {ref(P::PRESENT_VALUE)})},
         code(ErrorClass::PROPERTY, ErrorCode::UNKNOWN_PROPERTY)},
        {"object without COV", {spec(device_id, {ref(P::PRESENT_VALUE)})},
         code(ErrorClass::OBJECT, ErrorCode::OPTIONAL_FUNCTIONALITY_NOT_SUPPORTED)},
        {"zone tracking value", {spec(zone, {ref(P::TRACKING_VALUE)})},
         code(ErrorClass::PROPERTY, ErrorCode::NOT_COV_PROPERTY)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Had the context been refreshed before the refusal, the kept entry would expire at t0 +
        // 610s (10 + 600) and not at t0 + 60s.
        auto result = subscribe_multiple(multiple_request(600, 5, c.specs), t0 + 10s);
        ASSERT_FALSE(result);
        EXPECT_EQ(protocol_of(result.error()), c.expected);
        // Not even the context's lifetime was refreshed.
        const auto kept = stored(ai1);
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(kept[0].expires_at, t0 + 60s);
        EXPECT_EQ(table.size(), 1u);
    }
}

TEST_F(CovHandlers, MultipleRefreshesAndCancelsOneContext) {
    ASSERT_TRUE(
        subscribe_multiple(multiple_request(60, 5, {spec(ai1, {ref(P::PRESENT_VALUE), ref(P::STATUS_FLAGS)})})));
    // The same process, but unconfirmed, which makes it a context separate from the one above.
    // With the SubscribeCOV entry that follows, the table holds four subscriptions.
    ASSERT_TRUE(subscribe_multiple(multiple_request(60, 5, {spec(ai2, {ref(P::PRESENT_VALUE)})}, false)));
    ASSERT_TRUE(subscribe_cov(cov_request(7, ai2, true, 60)));

    // A request naming one entry gives the whole context its expiry.
    ASSERT_TRUE(subscribe_multiple(multiple_request(600, 5, {spec(ai1, {ref(P::STATUS_FLAGS)})}), t0 + 30s));
    // 30 + 600 = 630. This holds for Present_Value as well, which the request did not name.
    for (const auto& s : stored(ai1)) EXPECT_EQ(s.expires_at, t0 + 630s);
    // The unconfirmed context and the SubscribeCOV entry both have process 7 too, and neither is
    // renewed.
    for (const auto& s : stored(ai2)) EXPECT_EQ(s.expires_at, t0 + 60s);

    // Cancelling by reference ignores array indices and unknown objects.
    auto by_reference =
        multiple_request(std::nullopt, std::nullopt,
                         {spec(ai1, {{{P::STATUS_FLAGS, 3}, {}, false}}), spec(missing, {ref(P::PRESENT_VALUE)})});
    auto cancelled = subscribe_multiple(by_reference);
    ASSERT_TRUE(cancelled);
    EXPECT_TRUE(cancelled->empty());
    // Four less the one for Status_Flags. The reference to the unknown object matched nothing and
    // did not make the request fail.
    EXPECT_EQ(table.size(), 3u);

    // An empty list cancels the context and nothing of the other one.
    ASSERT_TRUE(subscribe_multiple(multiple_request(std::nullopt, std::nullopt, {})));
    EXPECT_TRUE(stored(ai1).empty());
    // What remains on AI 2 is the unconfirmed context's entry and the SubscribeCOV one.
    EXPECT_EQ(stored(ai2).size(), 2u);
}

// The same over the loopback datalink: the peer is at 0x02.
class CovServed : public ServedTest {
protected:
    // The replies alone: the first notifications of new subscriptions are
    // held back (their own tests are beside the senders).
    CovServed() : ServedTest(cov_database()) {
        // In this state the server still answers requests but starts none of its own, so the frame
        // a test receives next is the reply and not a notification.
        fixture.server->state()->communication->set(CommunicationState::DisableInitiation);
    }

    // The table belongs to the running server, so the lookup is passed to on_server as a coroutine
    // and comes back as copies.
    Subscriptions stored(ObjectIdentifier object) {
        ServerState& state = *fixture.server->state();
        return on_server(state, stored_in(state, object));
    }
    // `state` is held by reference across the coroutine, so the server has to outlive it. Here the
    // fixture keeps the server. Expiry is judged by the real clock, as these subscriptions are
    // made at real instants and not at t0.
    static boost::asio::awaitable<Subscriptions> stored_in(ServerState& state, ObjectIdentifier object) {
        Subscriptions out;
        for (const CovSubscription* entry :
             state.cov_subscriptions.subscriptions_for(object, std::chrono::steady_clock::now())) {
            out.push_back(*entry);
        }
        co_return out;
    }
    std::optional<Octets> request(std::uint8_t invoke_id, std::uint8_t choice, const Octets& data) {
        // The header of an unsegmented confirmed request: PDU type 0, the largest APDU the peer
        // accepts (0x05, up to 1476 octets), the invoke id and the service choice.
        return fixture.exchange(concat({{0x00, 0x05, invoke_id, choice}, data}));
    }
};

TEST_F(CovServed, RepliesCarryTheExactOutcome) {
    constexpr auto cov = static_cast<std::uint8_t>(C::SUBSCRIBE_COV.value);
    constexpr auto property = static_cast<std::uint8_t>(C::SUBSCRIBE_COV_PROPERTY.value);
    constexpr auto multiple = static_cast<std::uint8_t>(C::SUBSCRIBE_COV_PROPERTY_MULTIPLE.value);
    struct Case {
        std::string name;
        std::uint8_t choice;
        Octets data;
        Octets reply;
    };
    // Replies start with 0x20 for a simple acknowledgement, 0x50 for an error and 0x60 for a
    // reject. An error carries class and code as enumerated values, each behind a 0x91 tag: 0x01
    // and 0x1F are class 1, code 31, unknown object. A reject has no service choice, just the
    // invoke id and the reason.
    const std::vector<Case> cases = {
        {"SubscribeCOV", cov, cov_request(7, ai1, false, 60), {0x20, 1, cov}},
        {"unknown object", cov, cov_request(7, missing, false, 60), {0x50, 2, cov, 0x91, 0x01, 0x91, 0x1F}},
        {"no COV", cov, cov_request(7, device_id, false, 60), {0x50, 3, cov, 0x91, 0x01, 0x91, 0x2D}},
        {"undecodable", cov, {0x09}, {0x50, 4, cov, 0x91, 0x05, 0x91, 0x00}},
        {"SubscribeCOVProperty", property, cov_property_request(7, ai1, true, 60, {P::PRESENT_VALUE, {}}, 1.0f),
         {0x20, 5, property}},
        {"unknown property", property, cov_property_request(7, ai1, true, 60, {P::TRACKING_VALUE, {}}),
         {0x50, 6, property, 0x91, 0x02, 0x91, 0x20}},
        {"zone tracking value", property, cov_property_request(7, zone, true, 60, {P::TRACKING_VALUE, {}}),
         {0x50, 7, property, 0x91, 0x02, 0x91, 0x2C}},
        {"SubscribeCOVPropertyMultiple", multiple,
         multiple_octets(multiple_request(61, 60, {spec(ai2, {ref(P::PRESENT_VALUE)})})), {0x20, 8, multiple}},
        {"delay not below lifetime", multiple,
         multiple_octets(multiple_request(60, 60, {spec(ai2, {ref(P::PRESENT_VALUE)})})),
         {0x50, 9, multiple, 0x91, 0x05, 0x91, 0x25}},
        {"lifetime without delay", multiple,
         multiple_octets(multiple_request(60, std::nullopt, {spec(ai2, {ref(P::PRESENT_VALUE)})})),
         {0x60, 10, 0x02}},
        {"timestamped without a clock", multiple,
         multiple_octets(multiple_request(60, 10, {spec(ai2, {ref(P::PRESENT_VALUE, {}, true)})})),
         {0x50, 11, multiple, 0x91, 0x05, 0x91, 0x2D}},
    };
    std::uint8_t invoke_id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The invoke id is written into each expected reply, so the cases have to be numbered 1,
        // 2, 3 and so on in table order. A case put in the middle means renumbering those after
        // it.
        ASSERT_EQ(c.reply[1], ++invoke_id);
        EXPECT_EQ(request(invoke_id, c.choice, c.data), c.reply);
    }
    // The requester's address and process identify the subscriptions.
    const auto on_ai1 = stored(ai1);
    // Of all the cases on AI 1, only the plain SubscribeCOV and the Present_Value one were
    // accepted. On AI 2 it was only the request with lifetime 61 and delay 60.
    ASSERT_EQ(on_ai1.size(), 2u);
    for (const auto& s : on_ai1) {
        EXPECT_EQ(s.subscriber_mac, mac);
        // The peer sent these without a source network in the header, so the MAC address alone
        // says where the subscriber is.
        EXPECT_EQ(s.routed_source, std::nullopt);
    }
    ASSERT_EQ(stored(ai2).size(), 1u);
    EXPECT_TRUE(stored(ai2)[0].cov_multiple);
}

// The Device object's Active_COV_Subscriptions lists what the peer subscribed
// with SubscribeCOV and SubscribeCOVProperty, as it stands at each read.
TEST_F(CovServed, TheDeviceListsTheLiveSubscriptions) {
    constexpr auto cov = static_cast<std::uint8_t>(C::SUBSCRIBE_COV.value);
    constexpr auto property = static_cast<std::uint8_t>(C::SUBSCRIBE_COV_PROPERTY.value);
    constexpr auto multiple = static_cast<std::uint8_t>(C::SUBSCRIBE_COV_PROPERTY_MULTIPLE.value);
    // A ReadProperty request: the object identifier (type 8 in the upper ten bits, instance 0x4D =
    // 77) and property 0x98 = 152.
    const Octets read_active{0x0C, 0x02, 0x00, 0x00, 0x4D, 0x19, 0x98};
    // Returns the encoded list alone. The acknowledgement repeats the request's object and
    // property and then has the value between the tags 0x3E and 0x3F, so the head can be built
    // from read_active.
    const auto listed = [&](std::uint8_t invoke_id) -> std::optional<Octets> {
        auto reply = request(invoke_id, 0x0C, read_active);
        const Octets head = concat({{0x30, invoke_id, 0x0C}, read_active, {0x3E}});
        // The size is checked first: std::equal reads as many octets from the reply as the head
        // has, and one more is needed for the closing tag.
        if (!reply || reply->size() < head.size() + 1 || !std::equal(head.begin(), head.end(), reply->begin()) ||
            reply->back() != 0x3F) {
            ADD_FAILURE() << "not the ReadProperty-ACK of Active_COV_Subscriptions";
            return std::nullopt;
        }
        return Octets(reply->begin() + static_cast<std::ptrdiff_t>(head.size()), reply->end() - 1);
    };
    // An empty list is still a valid value, with nothing between the two tags. It differs from
    // nullopt, which stands for an unexpected reply.
    EXPECT_EQ(listed(1), Octets{});

    ASSERT_EQ(request(2, cov, cov_request(7, ai1, false, 0)), (Octets{0x20, 2, cov}));
    ASSERT_EQ(request(3, property, cov_property_request(8, ai2, true, 600, {P::PRESENT_VALUE, {}}, 1.0f)),
              (Octets{0x20, 3, property}));
    ASSERT_EQ(request(4, multiple, multiple_octets(multiple_request(61, 60, {spec(ai2, {ref(P::PRESENT_VALUE)})}))),
              (Octets{0x20, 4, multiple}));
    // Process 7 on AI 1, unconfirmed and without end; process 8 on AI 2's
    // Present_Value, confirmed, 600 s (599 once a second has gone by) and
    // increment 1.0; both at the peer's MAC on the local network. The
    // COV-multiple subscription is not among them.
    const Octets on_ai1{0x0E, 0x0E, 0x1E, 0x21, 0x00, 0x61, 0x02, 0x1F, 0x0F, 0x19, 0x07, 0x0F,
                        0x1E, 0x0C, 0x00, 0x00, 0x00, 0x01, 0x19, 0x55, 0x1F, 0x29, 0x00, 0x39, 0x00};
    // 600 is 0x0258, so the low octet is 0x58, or 0x57 after one second. The high octet stays 0x02
    // in both. A subscription without end, as on AI 1, shows 0 as its time remaining.
    // Present_Value (0x55) is listed there as well, although SubscribeCOV names no property.
    const auto on_ai2 = [](std::uint8_t seconds_low) {
        return Octets{0x0E, 0x0E, 0x1E, 0x21, 0x00, 0x61, 0x02, 0x1F, 0x0F, 0x19, 0x08, 0x0F, 0x1E, 0x0C, 0x00,
                      0x00, 0x00, 0x02, 0x19, 0x55, 0x1F, 0x29, 0x01, 0x3A, 0x02, seconds_low, 0x4C, 0x3F, 0x80,
                      0x00, 0x00};
    };
    const auto both = listed(5);
    ASSERT_TRUE(both);
    // The server counts down in real time, so the test accepts both values instead of relying on
    // all the requests falling within one second.
    EXPECT_TRUE(*both == concat({on_ai1, on_ai2(0x58)}) || *both == concat({on_ai1, on_ai2(0x57)}));

    // SubscribeCOV without lifetime and confirmation cancels: one is left.
    ASSERT_EQ(request(6, cov, cov_request(7, ai1, std::nullopt, std::nullopt)), (Octets{0x20, 6, cov}));
    const auto one = listed(7);
    ASSERT_TRUE(one);
    EXPECT_TRUE(*one == on_ai2(0x58) || *one == on_ai2(0x57));
}

TEST_F(CovServed, ARoutedRequesterIsItsOwnSubscriber) {
    // SNET 5, SADR 0x33, through the peer as router, expecting a reply.
    ASSERT_TRUE(fixture.inject(concat({{0x01, 0x0C, 0x00, 0x05, 0x01, 0x33}, {0x00, 0x05, 0x01, 0x05},
                                       cov_request(7, ai1, true, 60)})));
    // The reply goes back through the same router: control 0x20 marks a destination, here network
    // 5 and address 0x33, followed by the hop count 0xFF. The last three octets are the simple
    // acknowledgement of invoke id 1.
    EXPECT_EQ(fixture.next_npdu(), (Octets{0x01, 0x20, 0x00, 0x05, 0x01, 0x33, 0xFF, 0x20, 0x01, 0x05}));
    EXPECT_EQ(request(2, static_cast<std::uint8_t>(C::SUBSCRIBE_COV.value), cov_request(7, ai1, true, 60)),
              (Octets{0x20, 0x02, 0x05}));
    const auto on_ai1 = stored(ai1);
    // MAC address, process and object are the same for both requests. If the routed source were
    // not part of the key, the second would have renewed the first and left one entry.
    ASSERT_EQ(on_ai1.size(), 2u);
    EXPECT_NE(on_ai1[0].routed_source, on_ai1[1].routed_source);
    for (const auto& s : on_ai1) {
        EXPECT_EQ(s.subscriber_mac, mac);
        // Which of the two comes first is not assumed. They differ in their source, so at least
        // one has it set, and that one must be the station on network 5.
        if (s.routed_source) {
            EXPECT_EQ(*s.routed_source, (NpduAddress{5, {0x33}}));
        }
    }
}

TEST_F(CovServed, DeleteObjectTakesItsSubscriptions) {
    constexpr auto cov = static_cast<std::uint8_t>(C::SUBSCRIBE_COV.value);
    constexpr auto del = static_cast<std::uint8_t>(C::DELETE_OBJECT.value);
    // Lifetime 0 here and in the next two requests, so an entry missing later was removed by the
    // deletion and did not lapse.
    ASSERT_EQ(request(1, cov, cov_request(7, ai1, false, 0)), (Octets{0x20, 1, cov}));
    ASSERT_EQ(request(2, static_cast<std::uint8_t>(C::SUBSCRIBE_COV_PROPERTY.value),
                      cov_property_request(8, ai1, false, 0, {P::PRESENT_VALUE, {}})),
              (Octets{0x20, 2, 0x1C}));
    ASSERT_EQ(request(3, cov, cov_request(7, ai2, false, 0)), (Octets{0x20, 3, cov}));

    ByteBuffer data;
    ASSERT_TRUE(DeleteObjectRequest::encode({missing}, data));
    // A refused deletion leaves every subscription.
    EXPECT_EQ(request(4, del, octets(data)), (Octets{0x50, 4, del, 0x91, 0x01, 0x91, 0x1F}));
    EXPECT_EQ(stored(ai1).size(), 2u);

    ByteBuffer deletion;
    ASSERT_TRUE(DeleteObjectRequest::encode({ai1}, deletion));
    EXPECT_EQ(request(5, del, octets(deletion)), (Octets{0x20, 5, del}));
    // Both kinds are gone, the subscription to the object and the one to its property, while AI 2
    // keeps its own even though it has the same subscriber and process.
    EXPECT_TRUE(stored(ai1).empty());
    EXPECT_EQ(stored(ai2).size(), 1u);
}

}  // namespace
}  // namespace bacnet::server_test::cov_services_test
