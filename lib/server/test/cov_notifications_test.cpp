// The device's COV notifications: the change test and the time remaining
// as plain functions, then the notifications served over the loopback pair,
// compared octet for octet: first notifications after the SimpleAck, writes
// from the network and from the host, confirmed notifications answered by
// the peer, COVNotificationMultiple per subscriber context, and silence while
// initiation is disabled; then confirmed notifications one in flight per
// subscription, a renewal's in place of the one in flight, and a head-end
// that never answers holding no more than its share of the places.
#include "server_state.hpp"
#include "cov/cov_notifications.hpp"
#include "events/event_notifications.hpp"

#include "bacnet/encoding/primitives.hpp"
#include "bacnet/encoding/tag.hpp"
#include "bacnet/objects/analog.hpp"
#include "bacnet/objects/binary.hpp"
#include "bacnet/objects/notification_class.hpp"
#include "bacnet/encoding/recipients.hpp"
#include "bacnet/objects/staging.hpp"
#include "bacnet/services/cov_notification.hpp"
#include "bacnet/services/subscribe_cov.hpp"
#include "bacnet/services/subscribe_cov_property_multiple.hpp"
#include "bacnet/services/write_property.hpp"
#include "served_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace bacnet::server_test::cov_notifications_test {
namespace {

using P = PropertyIdentifier;
using T = ObjectType;
using C = ConfirmedServiceChoice;
using Instant = CovSubscription::Instant;

constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// --- The change test ----------------------------------------------------------

const SmallOctets normal_flags{0x82, 0x04, 0x00};
const SmallOctets out_of_service_flags{0x82, 0x04, 0x10};

TEST(CovChangeTest, DecidesPerSubscription) {
    struct Case {
        const char* name;
        std::optional<float> subscription_increment;
        std::optional<float> last;
        std::optional<SmallOctets> last_flags;
        CovChangeInputs now;
        bool due;
    };
    const std::vector<Case> cases = {
        {"below the increment", {}, 20.0f, normal_flags, {1.0f, 20.5f, normal_flags}, false},
        {"at the increment", {}, 20.0f, normal_flags, {1.0f, 21.0f, normal_flags}, true},
        {"above, downwards", {}, 20.0f, normal_flags, {1.0f, 18.5f, normal_flags}, true},
        {"subscription's increment first", 0.2f, 20.0f, normal_flags, {1.0f, 20.2f, normal_flags}, true},
        {"subscription's increment holds back", 2.0f, 20.0f, normal_flags, {1.0f, 21.5f, normal_flags}, false},
        {"negative zero is zero", {}, 0.0f, normal_flags, {0.5f, -0.0f, normal_flags}, false},
        {"no increment at all", {}, 20.0f, normal_flags, {{}, 20.0f, normal_flags}, true},
        {"not a REAL", {}, 20.0f, normal_flags, {1.0f, {}, normal_flags}, true},
        {"nothing notified yet", {}, {}, {}, {1.0f, 20.0f, normal_flags}, true},
        {"to NaN", {}, 20.0f, normal_flags, {1.0f, nan, normal_flags}, true},
        {"NaN stays NaN", {}, nan, normal_flags, {1.0f, nan, normal_flags}, false},
        {"from NaN", {}, nan, normal_flags, {1.0f, 20.0f, normal_flags}, true},
        {"a NaN increment", nan, 20.0f, normal_flags, {1.0f, 25.0f, normal_flags}, false},
        {"Status_Flags alone", {}, 20.0f, normal_flags, {1.0f, 20.0f, out_of_service_flags}, true},
        {"Status_Flags unreadable now", {}, 20.0f, normal_flags, {1.0f, 20.0f, {}}, false},
    };
    for (const Case& c : cases) {
        CovSubscription subscription;
        subscription.cov_increment = c.subscription_increment;
        subscription.last_notified_value = c.last;
        subscription.last_notified_status_flags = c.last_flags;
        EXPECT_EQ(cov_notification_due(subscription, c.now), c.due) << c.name;
    }
}

TEST(CovTimeRemaining, WholeSecondsUntilExpiry) {
    const Instant now = Instant{} + std::chrono::hours(1);
    EXPECT_EQ(cov_multiple_time_remaining(std::nullopt, now), 0u);
    EXPECT_EQ(cov_multiple_time_remaining(now - 1ms, now), 0u);
    EXPECT_EQ(cov_multiple_time_remaining(now, now), 0u);
    EXPECT_EQ(cov_multiple_time_remaining(now + 59999ms, now), 59u);
    EXPECT_EQ(cov_multiple_time_remaining(now + 60s, now), 60u);
    EXPECT_EQ(cov_multiple_time_remaining(now + std::chrono::hours(24 * 365 * 200), now),
              std::numeric_limits<std::uint32_t>::max());
}

// --- Served -------------------------------------------------------------------

const ObjectIdentifier av1{T::ANALOG_VALUE, 1};
const ObjectIdentifier ai2{T::ANALOG_INPUT, 2};
const ObjectIdentifier bv3{T::BINARY_VALUE, 3};

// Device 77, AV 1 (COV_Increment 1.0 once the test writes it), AI 2 and BV 3.
ObjectDatabase notification_database() {
    ObjectDatabase database = device_database();
    EXPECT_TRUE(database.add(std::make_unique<AnalogValueObject>(*AnalogValueObject::create(1, "AV 1"))));
    EXPECT_TRUE(database.add(std::make_unique<AnalogInputObject>(*AnalogInputObject::create(2, "AI 2"))));
    EXPECT_TRUE(database.add(std::make_unique<BinaryValueObject>(*BinaryValueObject::create(3, "BV 3"))));
    return database;
}

Octets octets(const ByteBuffer& buffer) { return {buffer.span().begin(), buffer.span().end()}; }
Octets real(float value) {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    return {0x44, static_cast<std::uint8_t>(bits >> 24), static_cast<std::uint8_t>(bits >> 16),
            static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)};
}
Octets boolean(bool value) { return value ? Octets{0x11} : Octets{0x10}; }

Octets subscribe_cov(std::uint32_t process, ObjectIdentifier object, bool confirmed, std::uint32_t lifetime) {
    ByteBuffer buffer;
    EXPECT_TRUE(SubscribeCOVRequest::encode({process, object, confirmed, lifetime}, buffer));
    return octets(buffer);
}

Octets subscribe_multiple(bool confirmed, std::vector<COVSubscriptionSpecification> specs) {
    ByteBuffer buffer;
    EXPECT_TRUE(SubscribeCOVPropertyMultipleRequest::try_encode({7, confirmed, 61, 60, std::move(specs)}, buffer));
    return octets(buffer);
}
COVReference ref(PropertyIdentifier property) { return {{property, std::nullopt}, std::nullopt, false}; }

// Encoded pieces of the notifications.
Octets object_id(std::uint8_t tag, ObjectIdentifier object) {
    const std::uint32_t wire = object.to_wire();
    return {static_cast<std::uint8_t>((tag << 4) | 0x0C), static_cast<std::uint8_t>(wire >> 24),
            static_cast<std::uint8_t>(wire >> 16), static_cast<std::uint8_t>(wire >> 8),
            static_cast<std::uint8_t>(wire)};
}
const Octets device_77 = object_id(1, {T::DEVICE, 77});
Octets present_value(float value) { return concat({{0x09, 0x55, 0x2E}, real(value), {0x2F}}); }
Octets status_flags(std::uint8_t flags) { return {0x09, 0x6F, 0x2E, 0x82, 0x04, flags, 0x2F}; }

// COVNotification service data: process 7, device 77, the object, time
// remaining 0, the values.
Octets cov_notification(ObjectIdentifier object, std::initializer_list<Octets> values) {
    Octets out = concat({{0x09, 0x07}, device_77, object_id(2, object), {0x39, 0x00, 0x4E}});
    for (const Octets& value : values) out.insert(out.end(), value.begin(), value.end());
    out.push_back(0x4F);
    return out;
}
Octets unconfirmed_notification(ObjectIdentifier object, std::initializer_list<Octets> values) {
    return concat({{0x01, 0x00, 0x10, 0x02}, cov_notification(object, values)});
}

class CovNotifications : public ServedTest {
protected:
    CovNotifications() : ServedTest(notification_database()) {}

    ServerState& state() { return *fixture.server->state(); }

    std::optional<Octets> request(std::uint8_t invoke_id, std::uint8_t choice, const Octets& data) {
        return fixture.exchange(concat({{0x00, 0x05, invoke_id, choice}, data}));
    }
    void subscribe(std::uint8_t invoke_id, const Octets& data, std::uint8_t choice = C::SUBSCRIBE_COV.value) {
        ASSERT_EQ(request(invoke_id, choice, data), (Octets{0x20, invoke_id, choice}));
    }
    void write_ok(std::uint8_t invoke_id, ObjectIdentifier object, PropertyIdentifier property, Octets value) {
        ASSERT_EQ(write(invoke_id, object, property, std::move(value), std::nullopt),
                  (Octets{0x20, invoke_id, C::WRITE_PROPERTY.value}));
    }
    bool nothing_more() { return !fixture.next_npdu(150ms); }
};

TEST_F(CovNotifications, FirstNotificationFollowsTheSimpleAck) {
    fixture.send(concat({{0x00, 0x05, 1, C::SUBSCRIBE_COV.value}, subscribe_cov(7, av1, false, 0)}));
    EXPECT_EQ(fixture.next_npdu(), (Octets{0x01, 0x00, 0x20, 1, C::SUBSCRIBE_COV.value}));
    EXPECT_EQ(fixture.next_npdu(), unconfirmed_notification(av1, {present_value(0.0f), status_flags(0x00)}));
    EXPECT_TRUE(nothing_more());
}

TEST_F(CovNotifications, ARoutedSubscriberIsReachedThroughItsRouter) {
    // SNET 5, SADR 0x33, through the peer as router.
    ASSERT_TRUE(fixture.inject(concat({{0x01, 0x0C, 0x00, 0x05, 0x01, 0x33}, {0x00, 0x05, 0x01, C::SUBSCRIBE_COV.value},
                                       subscribe_cov(7, av1, false, 0)})));
    const Octets to_subscriber{0x01, 0x20, 0x00, 0x05, 0x01, 0x33, 0xFF};
    EXPECT_EQ(fixture.next_npdu(), concat({to_subscriber, {0x20, 0x01, C::SUBSCRIBE_COV.value}}));
    EXPECT_EQ(fixture.next_npdu(),
              concat({to_subscriber, {0x10, 0x02}, cov_notification(av1, {present_value(0.0f), status_flags(0)})}));
}

TEST_F(CovNotifications, WritesNotifyByIncrementAndByStatusFlags) {
    write_ok(1, av1, P::COV_INCREMENT, real(1.0f));
    subscribe(2, subscribe_cov(7, av1, false, 0));
    ASSERT_TRUE(fixture.next_npdu());  // the first notification, at 0.0

    struct Step {
        const char* name;
        PropertyIdentifier property;
        Octets value;
        std::optional<Octets> notification;
    };
    const std::vector<Step> steps = {
        {"below the increment", P::PRESENT_VALUE, real(0.5f), std::nullopt},
        {"at the increment from the last notified", P::PRESENT_VALUE, real(1.0f),
         unconfirmed_notification(av1, {present_value(1.0f), status_flags(0x00)})},
        // The value stays; going out of service is news of its own.
        {"Status_Flags only", P::OUT_OF_SERVICE, boolean(true),
         unconfirmed_notification(av1, {present_value(1.0f), status_flags(0x10)})},
        {"nothing changed", P::PRESENT_VALUE, real(1.0f), std::nullopt},
    };
    std::uint8_t invoke_id = 2;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        write_ok(++invoke_id, av1, step.property, step.value);
        if (step.notification) {
            EXPECT_EQ(fixture.next_npdu(), step.notification);
        }
        EXPECT_TRUE(nothing_more());
    }
}

TEST_F(CovNotifications, SubscribeCovPropertyGetsItsOneProperty) {
    ByteBuffer data;
    encode_ctx_unsigned(data, 0, 7);
    ASSERT_TRUE(encode_ctx_object_id(data, 1, bv3));
    encode_ctx_boolean(data, 2, false);
    encode_ctx_unsigned(data, 3, 0);
    encode_opening_tag(data, 4);
    PropertyReference::encode({P::PRESENT_VALUE, std::nullopt}, data);
    encode_closing_tag(data, 4);
    subscribe(1, octets(data), C::SUBSCRIBE_COV_PROPERTY.value);
    const Octets inactive{0x09, 0x55, 0x2E, 0x91, 0x00, 0x2F};
    EXPECT_EQ(fixture.next_npdu(), unconfirmed_notification(bv3, {inactive}));
    // A binary value has no increment: every write notifies, changed or not.
    write_ok(2, bv3, P::PRESENT_VALUE, {0x91, 0x00});
    EXPECT_EQ(fixture.next_npdu(), unconfirmed_notification(bv3, {inactive}));
}

TEST_F(CovNotifications, ALocalWriteNotifies) {
    subscribe(1, subscribe_cov(7, ai2, false, 0));
    ASSERT_TRUE(fixture.next_npdu());
    ASSERT_TRUE(run(fixture.server->write_local_as(ai2, LocalPresentValueSet{}, PropertyValue::Real{21.5f})));
    EXPECT_EQ(fixture.next_npdu(), unconfirmed_notification(ai2, {present_value(21.5f), status_flags(0x00)}));
    // A refused write sends nothing.
    EXPECT_FALSE(run(fixture.server->write_local_as(ai2, LocalPresentValueSet{}, PropertyValue::Enumerated{1})));
    EXPECT_TRUE(nothing_more());
}

TEST_F(CovNotifications, ConfirmedNotificationIsAcknowledgedByThePeer) {
    test::RecordingSink log;
    fixture.send(concat({{0x00, 0x05, 1, C::SUBSCRIBE_COV.value}, subscribe_cov(7, av1, true, 60)}));
    EXPECT_EQ(fixture.next_npdu(), (Octets{0x01, 0x00, 0x20, 1, C::SUBSCRIBE_COV.value}));
    auto notification = fixture.next_npdu();
    ASSERT_TRUE(notification);
    ASSERT_GE(notification->size(), 6u);
    // Expecting a reply, the device's own invoke identifier, 1476 octets.
    EXPECT_EQ((Octets(notification->begin(), notification->begin() + 3)), (Octets{0x01, 0x04, 0x00}));
    EXPECT_EQ((*notification)[3], 0x05);
    EXPECT_EQ((*notification)[5], C::CONFIRMED_COV_NOTIFICATION.value);
    const std::uint8_t invoke_id = (*notification)[4];
    auto decoded = COVNotificationRequest::decode(Octets(notification->begin() + 6, notification->end()));
    ASSERT_TRUE(decoded);
    // Whole seconds left of the 60 s lifetime.
    EXPECT_GE(decoded->time_remaining, 58u);
    EXPECT_LE(decoded->time_remaining, 59u);
    EXPECT_EQ(decoded->monitored_object_identifier, av1);
    EXPECT_EQ(decoded->values.size(), 2u);

    fixture.send({0x20, invoke_id, C::CONFIRMED_COV_NOTIFICATION.value});
    EXPECT_TRUE(log.wait_for("COV notification acknowledged"));
    EXPECT_TRUE(test::eventually([&] { return cov_notifications_in_flight(state()) == 0; }));
    EXPECT_TRUE(nothing_more());
}

TEST_F(CovNotifications, MultipleGroupsPerSubscriberContext) {
    fixture.send(concat({{0x00, 0x05, 1, C::SUBSCRIBE_COV_PROPERTY_MULTIPLE.value},
                         subscribe_multiple(false, {{av1, {ref(P::PRESENT_VALUE), ref(P::STATUS_FLAGS)}},
                                                    {ai2, {ref(P::PRESENT_VALUE)}}})}));
    EXPECT_EQ(fixture.next_npdu(), (Octets{0x01, 0x00, 0x20, 1, C::SUBSCRIBE_COV_PROPERTY_MULTIPLE.value}));
    auto initial = fixture.next_npdu();
    ASSERT_TRUE(initial);
    ASSERT_GT(initial->size(), 12u);
    // The time remaining of the 61 s lifetime, in whole seconds.
    EXPECT_EQ((*initial)[11], 0x29);
    EXPECT_GE((*initial)[12], 59);
    const Octets value_pv{0x09, 0x55, 0x2E, 0x44, 0x00, 0x00, 0x00, 0x00, 0x2F};
    const Octets value_sf{0x09, 0x6F, 0x2E, 0x82, 0x04, 0x00, 0x2F};
    const Octets expected = concat({{0x01, 0x00, 0x10, 0x0B, 0x09, 0x07}, device_77, {0x29, (*initial)[12], 0x4E},
                                    object_id(0, av1), {0x1E}, value_pv, value_sf, {0x1F},
                                    object_id(0, ai2), {0x1E}, value_pv, {0x1F}, {0x4F}});
    EXPECT_EQ(initial, expected);

    // The same subscriber's confirmed context is a request of its own.
    subscribe(2, subscribe_multiple(true, {{av1, {ref(P::PRESENT_VALUE)}}}),
              C::SUBSCRIBE_COV_PROPERTY_MULTIPLE.value);
    auto confirmed_initial = fixture.next_npdu();
    ASSERT_TRUE(confirmed_initial);
    EXPECT_EQ((Octets(confirmed_initial->begin(), confirmed_initial->begin() + 4)), (Octets{0x01, 0x04, 0x00, 0x05}));
    EXPECT_EQ((*confirmed_initial)[5], C::CONFIRMED_COV_NOTIFICATION_MULTIPLE.value);
    fixture.send({0x20, (*confirmed_initial)[4], C::CONFIRMED_COV_NOTIFICATION_MULTIPLE.value});

    // A write of AV 1 reaches both contexts, one request each: the confirmed
    // context took over Present_Value (the key has no confirmed flag), the
    // unconfirmed one keeps Status_Flags; AI 2 is not part of it.
    write_ok(3, av1, P::PRESENT_VALUE, real(5.0f));
    std::vector<Octets> seen;
    for (int i = 0; i < 2; ++i) {
        auto next = fixture.next_npdu();
        ASSERT_TRUE(next);
        ASSERT_GT(next->size(), 12u);
        seen.push_back(*next);
    }
    int unconfirmed = 0;
    for (const Octets& npdu : seen) {
        if (npdu[2] != 0x10) {
            EXPECT_EQ(npdu[5], C::CONFIRMED_COV_NOTIFICATION_MULTIPLE.value);
            const Octets items = concat({object_id(0, av1), {0x1E}, present_value(5.0f), {0x1F}, {0x4F}});
            ASSERT_GT(npdu.size(), items.size());
            EXPECT_EQ(Octets(npdu.end() - static_cast<std::ptrdiff_t>(items.size()), npdu.end()), items);
            continue;
        }
        ++unconfirmed;
        EXPECT_EQ(npdu, concat({{0x01, 0x00, 0x10, 0x0B, 0x09, 0x07}, device_77, {0x29, npdu[12], 0x4E},
                                object_id(0, av1), {0x1E}, value_sf, {0x1F}, {0x4F}}));
    }
    EXPECT_EQ(unconfirmed, 1);
}

TEST_F(CovNotifications, DisabledInitiationSilencesEveryNotification) {
    state().communication->set(CommunicationState::DisableInitiation);
    // Subscriptions are still taken and acknowledged.
    subscribe(1, subscribe_cov(7, av1, false, 0));
    subscribe(2, subscribe_multiple(false, {{av1, {ref(P::PRESENT_VALUE)}}}), C::SUBSCRIBE_COV_PROPERTY_MULTIPLE.value);
    write_ok(3, av1, P::PRESENT_VALUE, real(5.0f));
    ASSERT_TRUE(run(fixture.server->write_local_as(av1, LocalPropertyWrite{P::PRESENT_VALUE, {}, {}},
                                                   PropertyValue::Real{9.0f})));
    EXPECT_TRUE(nothing_more());

    state().communication->set(CommunicationState::Enable);
    write_ok(4, av1, P::PRESENT_VALUE, real(6.0f));
    std::size_t notifications = 0;
    while (fixture.next_npdu(150ms)) ++notifications;
    EXPECT_EQ(notifications, 2u) << "one COVNotification and one COVNotificationMultiple";
}

// --- One confirmed notification in flight per subscription ------------------

// A confirmed notification as the peer receives it: for itself, or routed
// through it to network 5, station 0x33.
struct Notified {
    std::uint8_t invoke_id = 0;
    ConfirmedServiceChoice service{};
    bool routed = false;
    float present_value = 0;
    Octets request;
    // The MAC behind the router, when routed.
    Octets routed_to{};
};

const Octets routed_source_5_33{0x00, 0x05, 0x01, 0x33};

// The confirmed notification `received` is, if it is one.
std::optional<Notified> notified_of(const DecodedNpdu& received) {
    const auto* request = std::get_if<ConfirmedRequest>(&received.apdu);
    if (request == nullptr) return std::nullopt;
    const Octets data = request->service_request.to_vector();
    // Present_Value [0] 85, value [2] a REAL: in either notification.
    const Octets tag{0x09, 0x55, 0x2E, 0x44};
    const auto at = std::search(data.begin(), data.end(), tag.begin(), tag.end());
    const bool has_value = data.end() - at >= 8;
    EXPECT_TRUE(has_value) << "no REAL Present_Value in the notification";
    if (!has_value) return std::nullopt;
    const std::uint32_t bits = (std::uint32_t{at[4]} << 24) | (std::uint32_t{at[5]} << 16) |
                               (std::uint32_t{at[6]} << 8) | std::uint32_t{at[7]};
    const auto& destination = received.npdu.destination;
    return Notified{request->invoke_id, request->service_choice, destination.has_value(), std::bit_cast<float>(bits),
                    data, destination ? Octets(destination->mac.begin(), destination->mac.end()) : Octets{}};
}

// The device's confirmed notifications to the peer, the replies to the
// peer's own requests passed over. With a moved clock the notifications'
// time passes only by `advance`: it starts a day ahead of the steady clock,
// so their own timer never fires by itself.
struct ConfirmedSubscriber {
    explicit ConfirmedSubscriber(std::uint64_t apdu_timeout_ms, bool moved_clock = false, std::size_t capacity = 16,
                                 ObjectDatabase database = notification_database())
        : fixture(
              [&] {
                  ServerConfig config;
                  config.apdu_timeout_ms = apdu_timeout_ms;
                  return config;
              }(),
              std::nullopt, std::move(database), {}, capacity) {
        if (!moved_clock) return;
        on_server_call(state(), [this, apdu_timeout_ms] {
            ServerState& served = state();
            served.notification_transactions->close();
            served.notification_transactions = NotificationTransactions::create(
                served.strand,
                NotificationOptions{.apdu_timeout_ms = apdu_timeout_ms, .now = [clock = clock] { return *clock; }});
            return true;
        });
    }

    std::optional<Notified> next(std::chrono::milliseconds limit = 3s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left <= 0ms) return std::nullopt;
            auto received = next_decoded(fixture.inbox, left);
            if (!received) return std::nullopt;
            if (auto notified = notified_of(*received)) return notified;
        }
    }

    void answer(const Notified& notified) {
        const Octets ack{0x20, notified.invoke_id, notified.service.value};
        if (notified.routed) {
            ASSERT_TRUE(fixture.inject(concat({{0x01, 0x08}, routed_source_5_33, ack})));
        } else {
            fixture.send(ack);
        }
    }

    void write_present_value(std::uint8_t invoke_id, float value) {
        ByteBuffer request;
        ASSERT_TRUE(WritePropertyRequest::encode({av1, P::PRESENT_VALUE, {}, real(value), std::nullopt}, request));
        fixture.send(confirmed(invoke_id, C::WRITE_PROPERTY.value, request));
    }

    // AV 1's Present_Value changed on the device itself.
    bool change_locally(float value) {
        return static_cast<bool>(run(fixture.server->write_local_as(av1, LocalPropertyWrite{P::PRESENT_VALUE, {}, {}},
                                                                    PropertyValue::Real{value})));
    }

    // Moves the notifications' clock and carries out what is due.
    void advance(std::chrono::milliseconds by) {
        on_server_call(state(), [&] {
            *clock += by;
            state().notification_transactions->on_deadline();
            return true;
        });
    }

    ServerState& state() { return *fixture.server->state(); }

    ServerFixture fixture;
    std::shared_ptr<TransactionClock::time_point> clock =
        std::make_shared<TransactionClock::time_point>(TransactionClock::now() + 24h);
};

TEST(ConfirmedCovNotifications, OneInFlightHoldsTheNextBackAndTheNextCarriesTheLatestValue) {
    struct Case {
        const char* name;
        std::uint8_t choice;
        Octets subscription;
        ConfirmedServiceChoice notification;
    };
    const std::vector<Case> cases = {
        {"SubscribeCOV", C::SUBSCRIBE_COV.value, subscribe_cov(7, av1, true, 0), C::CONFIRMED_COV_NOTIFICATION},
        {"SubscribeCOVPropertyMultiple", C::SUBSCRIBE_COV_PROPERTY_MULTIPLE.value,
         subscribe_multiple(true, {{av1, {ref(P::PRESENT_VALUE)}}, {ai2, {ref(P::PRESENT_VALUE)}}}),
         C::CONFIRMED_COV_NOTIFICATION_MULTIPLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConfirmedSubscriber s(3000);
        s.fixture.send(concat({{0x00, 0x05, 1, c.choice}, c.subscription}));
        const auto first = s.next();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->service, c.notification);
        EXPECT_EQ(first->present_value, 0.0f);
        for (std::uint8_t i = 1; i <= 3; ++i) s.write_present_value(1 + i, i);
        EXPECT_FALSE(s.next(300ms)) << "sent beside the one in flight";
        s.answer(*first);
        const auto latest = s.next();
        ASSERT_TRUE(latest);
        EXPECT_EQ(latest->present_value, 3.0f);
        s.answer(*latest);
        EXPECT_FALSE(s.next(300ms));
        EXPECT_TRUE(test::eventually([&] { return cov_notifications_in_flight(s.state()) == 0; }));
    }
}

TEST(ConfirmedCovNotifications, AChangeBackToAnAcknowledgedValueGoesAfterAnUnansweredOne) {
    // Only the first notification (0.0) is acknowledged. AV 1 goes to 6.0
    // and back to 0.0 while the 6.0 is out: the subscriber last received
    // 6.0, so once that is given up the 0.0 goes.
    ConfirmedSubscriber s(3000, true);
    s.fixture.send(concat({{0x00, 0x05, 1, C::SUBSCRIBE_COV.value}, subscribe_cov(7, av1, true, 0)}));
    const auto first = s.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->present_value, 0.0f);
    s.answer(*first);
    ASSERT_TRUE(s.change_locally(6.0f));
    const auto six = s.next();
    ASSERT_TRUE(six);
    EXPECT_EQ(six->present_value, 6.0f);
    ASSERT_TRUE(s.change_locally(0.0f));
    for (int retransmission = 1; retransmission <= 3; ++retransmission) {
        s.advance(3000ms);
        const auto again = s.next();
        ASSERT_TRUE(again) << retransmission;
        EXPECT_EQ(again->invoke_id, six->invoke_id);
        EXPECT_EQ(again->present_value, 6.0f);
    }
    s.advance(3000ms);
    const auto back = s.next();
    ASSERT_TRUE(back) << "the subscriber left on 6.0";
    EXPECT_EQ(back->present_value, 0.0f);
    s.answer(*back);
    EXPECT_FALSE(s.next(150ms));
}

TEST(ConfirmedCovNotifications, AGivenUpNotificationIsFollowedByTheLatestValue) {
    ConfirmedSubscriber s(150);
    s.fixture.send(concat({{0x00, 0x05, 1, C::SUBSCRIBE_COV.value}, subscribe_cov(7, av1, true, 0)}));
    const auto first = s.next();
    ASSERT_TRUE(first);
    s.write_present_value(2, 1.0f);
    s.write_present_value(3, 2.0f);
    // Four transmissions in all, then the changes of meanwhile, as they stand.
    for (int retransmission = 1; retransmission <= 3; ++retransmission) {
        const auto again = s.next();
        ASSERT_TRUE(again) << retransmission;
        EXPECT_EQ(again->request, first->request);
        EXPECT_EQ(again->invoke_id, first->invoke_id);
    }
    const auto latest = s.next();
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->present_value, 2.0f);
    s.answer(*latest);
    EXPECT_FALSE(s.next(500ms));
}

TEST(ConfirmedCovNotifications, ASubscriberThatHasAnsweredNothingHoldsItsOwnPlaceOnly) {
    // 32 subscriptions of a subscriber that never answers, and one of a
    // subscriber behind a router that does. No retransmission falls within
    // the test: the silent one's first notification is out all along, and
    // the others wait for its place.
    ConfirmedSubscriber s(60000);
    constexpr std::uint32_t silent = 32;
    for (std::uint32_t process = 1; process <= silent; ++process) {
        s.fixture.send(concat({{0x00, 0x05, static_cast<std::uint8_t>(process), C::SUBSCRIBE_COV.value},
                               subscribe_cov(process, av1, true, 0)}));
    }
    ASSERT_TRUE(s.fixture.inject(concat({{0x01, 0x0C}, routed_source_5_33, {0x00, 0x05, 0x01, C::SUBSCRIBE_COV.value},
                                         subscribe_cov(99, av1, true, 0)})));
    std::size_t to_silent = 0;
    const auto next_routed = [&]() -> std::optional<Notified> {
        for (std::size_t i = 0; i <= silent; ++i) {
            auto notified = s.next();
            if (!notified || notified->routed) return notified;
            ++to_silent;
        }
        return std::nullopt;
    };
    // Each of 40 changes reaches the live subscriber, whatever the silent
    // one holds.
    for (std::uint8_t change = 0; change <= 40; ++change) {
        SCOPED_TRACE(int{change});
        if (change > 0) s.write_present_value(100 + change, change);
        const auto notified = next_routed();
        ASSERT_TRUE(notified);
        EXPECT_EQ(notified->present_value, static_cast<float>(change));
        s.answer(*notified);
    }
    EXPECT_TRUE(test::eventually([&] { return cov_notifications_in_flight(s.state()) == 1; }));
    EXPECT_EQ(to_silent, 1u) << "more than the first notification while it answered none";
}

TEST(ConfirmedCovNotifications, ARenewalsFirstNotificationGoesAtOnceInPlaceOfTheOneInFlight) {
    struct Case {
        const char* name;
        std::uint8_t choice;
        Octets subscription;
    };
    const std::vector<Case> cases = {
        {"SubscribeCOV", C::SUBSCRIBE_COV.value, subscribe_cov(7, av1, true, 0)},
        {"SubscribeCOVPropertyMultiple", C::SUBSCRIBE_COV_PROPERTY_MULTIPLE.value,
         subscribe_multiple(true, {{av1, {ref(P::PRESENT_VALUE)}}, {ai2, {ref(P::PRESENT_VALUE)}}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConfirmedSubscriber s(3000, true);
        s.fixture.send(concat({{0x00, 0x05, 1, c.choice}, c.subscription}));
        const auto first = s.next();
        ASSERT_TRUE(first);
        s.write_present_value(2, 5.0f);
        EXPECT_FALSE(s.next(150ms)) << "sent beside the one in flight";
        // Renewed while the first is unanswered: its first notification
        // comes now, with the value of now, and the first is heard no more.
        s.fixture.send(concat({{0x00, 0x05, 3, c.choice}, c.subscription}));
        const auto renewed = s.next();
        ASSERT_TRUE(renewed);
        EXPECT_NE(renewed->invoke_id, first->invoke_id);
        EXPECT_EQ(renewed->present_value, 5.0f);
        s.advance(3000ms);
        const auto again = s.next();
        ASSERT_TRUE(again);
        EXPECT_EQ(again->invoke_id, renewed->invoke_id);
        EXPECT_EQ(again->request, renewed->request);
        EXPECT_FALSE(s.next(150ms)) << "the superseded notification sent again";
        // Nothing is owed: the renewal carried the change.
        s.answer(*again);
        EXPECT_FALSE(s.next(150ms));
        EXPECT_TRUE(test::eventually([&] { return cov_notifications_in_flight(s.state()) == 0; }));
    }
}

TEST(ConfirmedCovNotifications, AHeadEndThatNeverAnswersLeavesTheOthersTheirPlaces) {
    // A head-end with 300 confirmed subscriptions that answers none of their
    // notifications, and a live subscriber behind a router, while AV 1
    // changes 60 times. The head-end's notifications time out when the test
    // moves the clock, after every twelfth change. Until the first goes
    // again it has only its own place; silent from then on, it takes its
    // share of the free places (127, the live one holding none then), and
    // its notifications are given up the fourth time, notifications that
    // waited taking their places.
    constexpr std::uint32_t silent = 300;
    constexpr std::chrono::milliseconds timeout = 3000ms;
    ConfirmedSubscriber s(timeout.count(), true, 2048);
    const CanonicalPeer head_end = CanonicalPeer::direct(SmallOctets{0x02});
    const CanonicalPeer live = CanonicalPeer::routed(5, SmallOctets{0x33});
    const auto held = [&](const CanonicalPeer& peer) {
        return on_server_call(s.state(), [&] { return s.state().cov_places.held(peer); });
    };
    const auto waiting = [&](const CanonicalPeer& peer) {
        return on_server_call(s.state(), [&] { return s.state().cov_places.waiting(peer); });
    };
    // Every notification the head-end is sent, by invoke identifier and
    // octets: the first transmission and how many came.
    struct Sent {
        Notified first;
        int transmissions = 0;
    };
    std::map<std::pair<std::uint8_t, Octets>, Sent> to_head_end;
    // Reads `count` notifications to the head-end and none to anyone else;
    // returns how many were retransmissions of one already sent.
    const auto head_end_notified = [&](std::size_t count) {
        std::size_t again = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const auto notified = s.next();
            if (!notified) break;
            EXPECT_FALSE(notified->routed) << "the live subscriber notified unasked";
            Sent& sent = to_head_end.try_emplace({notified->invoke_id, notified->request}, Sent{*notified}).first->second;
            if (sent.transmissions++ > 0) ++again;
        }
        return again;
    };

    for (std::uint32_t process = 1; process <= silent; ++process) {
        ByteBuffer request;
        ASSERT_TRUE(SubscribeCOVRequest::encode({process, av1, true, 0}, request));
        s.fixture.send(confirmed(static_cast<std::uint8_t>(process), C::SUBSCRIBE_COV.value, request));
    }
    // Its first notification: the rest wait for its place, once the server
    // has taken every subscription.
    EXPECT_EQ(head_end_notified(1), 0u);
    EXPECT_TRUE(test::eventually([&] { return waiting(head_end) == silent - 1; }, 30s)) << waiting(head_end);
    EXPECT_FALSE(s.next(150ms));
    EXPECT_EQ(held(head_end), 1u);

    // After each twelfth change: the notifications to the head-end, and how
    // many of them went again.
    const std::map<int, std::pair<std::size_t, std::size_t>> timed_out = {
        {12, {128, 1}}, {24, {128, 128}}, {36, {128, 128}}, {48, {128, 127}}, {60, {128, 1}}};
    ASSERT_TRUE(s.fixture.inject(concat({{0x01, 0x0C}, routed_source_5_33, {0x00, 0x05, 0x01, C::SUBSCRIBE_COV.value},
                                         subscribe_cov(99, av1, true, 0)})));
    for (int change = 0; change <= 60; ++change) {
        SCOPED_TRACE(change);
        if (change > 0) {
            ASSERT_TRUE(s.change_locally(static_cast<float>(change)));
        }
        // At once, whatever the head-end holds: nothing else comes first.
        const auto notified = s.next();
        ASSERT_TRUE(notified);
        ASSERT_TRUE(notified->routed);
        EXPECT_EQ(notified->present_value, static_cast<float>(change));
        EXPECT_EQ(waiting(live), 0u);
        s.answer(*notified);
        const auto due = timed_out.find(change);
        if (due == timed_out.end()) continue;

        s.advance(timeout);
        const auto [count, again] = due->second;
        EXPECT_EQ(head_end_notified(count), again);
        EXPECT_LE(held(head_end), 128u);
    }
    EXPECT_FALSE(s.next(150ms));

    // By the value each carried: how many notifications, and how often
    // each went. The first, and those sent as it fell silent, were given up
    // after three retries; those that took their places carry the value of
    // then.
    std::map<float, std::pair<std::size_t, int>> by_value;
    for (const auto& [key, sent] : to_head_end) {
        auto& [count, transmissions] = by_value[sent.first.present_value];
        ++count;
        if (count > 1) {
            EXPECT_EQ(sent.transmissions, transmissions) << sent.first.present_value;
        }
        transmissions = sent.transmissions;
    }
    const std::map<float, std::pair<std::size_t, int>> expected = {
        {0.0f, {1, 4}}, {12.0f, {127, 4}}, {48.0f, {1, 2}}, {60.0f, {127, 1}}};
    EXPECT_EQ(by_value, expected);
    EXPECT_EQ(held(head_end), 128u);
    EXPECT_EQ(held(live), 0u);
    EXPECT_EQ(waiting(head_end), silent - 128);
}

TEST(ConfirmedCovNotifications, SilentHeadEndsLeaveALiveSubscriberEveryChangeAtOnce) {
    // Head-ends behind a router subscribe confirmed and then answer none of
    // their notifications, whose first go out again once: from then on they
    // are silent, and take their shares of the free places. A live
    // subscriber on the local network is notified at once of its first
    // notification and of each of 60 changes; a silent head-end's renewal
    // goes at once too.
    struct Case {
        const char* name;
        std::uint32_t head_ends;
        std::uint32_t each;
        // Their notifications: each in its own place first, and once they
        // are silent those sent again beside their shares.
        std::size_t first;
        std::size_t silent;
        // Confirmed EventNotifications of AI 2 to the first head-end.
        int alarms = 0;
    };
    const Case cases[] = {
        {"300 head-ends of one subscription", 300, 1, 300, 300},
        {"one head-end of 300", 1, 300, 1, 1 + 127},
        {"one head-end of 300 and 140 alarms", 1, 300, 1, 1 + 127, 140},
        {"three head-ends of 300", 3, 300, 3, 3 + 3 * 63},
    };
    const auto mac_of = [](std::uint32_t i) {
        return Octets{static_cast<std::uint8_t>(0x40 + (i >> 8)), static_cast<std::uint8_t>(i)};
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // AI 2 reports to the first head-end, confirmed.
        ObjectDatabase database = notification_database();
        const Octets first_head_end = mac_of(0);
        add_notification_class(database, 5,
                               {{days_of_week::all, {0, 0, 0, 0}, {23, 59, 59, 99},
                                 BACnetRecipient{BACnetRecipient::Address{
                                     5, SmallOctets(first_head_end.begin(), first_head_end.end())}},
                                 9, true, event_transitions::all}},
                               {100, 110, 120}, 0);
        EXPECT_TRUE(database.get_mut(ai2)->write_property(P::NOTIFICATION_CLASS, std::nullopt,
                                                          PropertyValue::Unsigned{5}, std::nullopt));
        ConfirmedSubscriber s(3000, true, 4096, std::move(database));
        std::uint8_t request_id = 0;
        const auto subscribe = [&](std::uint32_t head_end, std::uint32_t process) {
            ByteBuffer request;
            ASSERT_TRUE(SubscribeCOVRequest::encode({process, av1, true, 0}, request));
            const Octets mac = mac_of(head_end);
            ASSERT_TRUE(s.fixture.inject(concat({{0x01, 0x0C, 0x00, 0x05, 0x02}, mac,
                                                 confirmed(++request_id, C::SUBSCRIBE_COV.value, request)})));
        };
        for (std::uint32_t head_end = 0; head_end < c.head_ends; ++head_end) {
            for (std::uint32_t process = 1; process <= c.each; ++process) subscribe(head_end, process);
        }
        const std::size_t subscriptions = std::size_t{c.head_ends} * c.each;
        ASSERT_TRUE(test::eventually(
            [&] { return on_server_call(s.state(), [&] { return s.state().cov_flights.size(); }) == subscriptions; },
            30s));
        for (int alarm = 0; alarm < c.alarms; ++alarm) {
            ASSERT_TRUE(on_server(s.state(), [](ServerState& state) -> boost::asio::awaitable<bool> {
                co_await build_and_send_event_notification_with_bindings(
                    state, ai2,
                    NotificationTransition{std::nullopt, std::nullopt, EventState::NORMAL, EventState::HIGH_LIMIT,
                                           EventType::OUT_OF_RANGE, false, std::nullopt});
                co_return true;
            }(s.state())));
        }
        EXPECT_EQ(on_server_call(s.state(), [&] { return s.state().event_notifications.size(); }),
                  static_cast<std::size_t>(c.alarms)) << "the alarms wait for places, none lost";
        // Those expected, waited for each, then any more until the line is
        // quiet.
        const auto drain = [&](std::size_t expected) {
            std::size_t drained = 0;
            while (auto notified = s.next(drained < expected ? 3000ms : 200ms)) {
                EXPECT_TRUE(notified->routed);
                ++drained;
            }
            return drained;
        };
        EXPECT_EQ(drain(c.first), c.first);
        s.advance(3000ms);
        EXPECT_EQ(drain(c.silent), c.silent) << "each sent again, beside their shares";
        EXPECT_TRUE(on_server_call(s.state(), [&] {
            return s.state().cov_places.silent(CanonicalPeer::routed(5, mac_of(0)));
        }));

        // The next notification to the live subscriber; the silent head-ends'
        // that come first (each place the live one gives back goes to one of
        // theirs) are passed over, a few at most.
        const auto next_live = [&]() -> std::optional<Notified> {
            for (int passed = 0; passed < 4; ++passed) {
                auto notified = s.next();
                if (!notified || !notified->routed) return notified;
            }
            return std::nullopt;
        };
        s.fixture.send(concat({{0x00, 0x05, 1, C::SUBSCRIBE_COV.value}, subscribe_cov(7, av1, true, 0)}));
        for (int change = 0; change <= 60; ++change) {
            SCOPED_TRACE(change);
            if (change > 0) {
                ASSERT_TRUE(s.change_locally(static_cast<float>(change)));
            }
            const auto notified = next_live();
            ASSERT_TRUE(notified);
            EXPECT_EQ(notified->present_value, static_cast<float>(change));
            s.answer(*notified);
        }

        // A silent head-end renews a subscription whose notification waits:
        // its first notification goes at once.
        if (c.each < 200) continue;
        subscribe(0, 100);
        std::optional<Notified> renewed;
        for (int passed = 0; passed < 4 && !renewed; ++passed) {
            auto notified = s.next();
            ASSERT_TRUE(notified);
            if (notified->routed_to == mac_of(0) && notified->request.size() > 1 && notified->request[1] == 100) {
                renewed = notified;
            }
        }
        ASSERT_TRUE(renewed) << "the renewal waited";
        EXPECT_EQ(renewed->present_value, 60.0f);
    }
}

TEST(ConfirmedCovNotifications, AnAcknowledgementOfANotificationThatGaveItsPlaceUpStillCounts) {
    // One shared place, held by a head-end that has answered before; a
    // live subscriber behind a router waits for it beside its own. As the
    // head-end's notifications go again unanswered it falls silent, and
    // the live one's takes its place at once: the head-end's notification
    // ends unanswered. Its acknowledgement then comes after all: its
    // subscription is owed nothing while its value stands, and every
    // subscription is notified again once the value changes.
    ConfirmedSubscriber s(3000, true);
    on_server_call(s.state(), [&] {
        s.state().cov_places = CovPlaces(1);
        return true;
    });
    std::uint8_t request_id = 0;
    const auto subscribe = [&](bool live, std::uint32_t process) {
        const Octets request = concat({{0x00, 0x05, ++request_id, C::SUBSCRIBE_COV.value},
                                       subscribe_cov(process, av1, true, 0)});
        if (live) {
            ASSERT_TRUE(s.fixture.inject(concat({{0x01, 0x0C}, routed_source_5_33, request})));
        } else {
            s.fixture.send(request);
        }
    };
    const auto process_of = [](const Notified& notified) { return notified.request.at(1); };
    subscribe(false, 6);
    const auto answered = s.next();
    ASSERT_TRUE(answered);
    s.answer(*answered);
    subscribe(false, 7);
    subscribe(false, 8);
    const auto first = s.next();
    const auto second = s.next();
    ASSERT_TRUE(first && second);
    subscribe(true, 99);
    const auto live = s.next();
    ASSERT_TRUE(live && live->routed);
    s.answer(*live);
    EXPECT_FALSE(s.next(150ms));

    // A second later the live one's two new subscriptions: the first in its
    // own place, the other waits.
    s.advance(1000ms);
    subscribe(true, 98);
    subscribe(true, 97);
    const auto own = s.next();
    ASSERT_TRUE(own && own->routed);
    EXPECT_FALSE(s.next(150ms)) << "the live subscriber's second beside the head-end's place";
    s.advance(2000ms);
    std::optional<Notified> waited;
    std::size_t again = 0;
    while (auto notified = s.next(300ms)) {
        if (notified->routed) {
            EXPECT_FALSE(waited);
            waited = notified;
        } else {
            ++again;
            EXPECT_TRUE(notified->invoke_id == first->invoke_id || notified->invoke_id == second->invoke_id);
        }
    }
    ASSERT_TRUE(waited) << "the live subscriber waited for a place";
    EXPECT_EQ(process_of(*waited), 97);
    EXPECT_GE(again, 1u);
    EXPECT_LE(again, 2u);
    // The head-end answers all: the one that gave its place up is owed
    // nothing, its value standing.
    for (const auto& notified : {*first, *second}) s.answer(notified);
    s.answer(*own);
    s.answer(*waited);
    EXPECT_FALSE(s.next(300ms)) << "the acknowledged value sent again";

    ASSERT_TRUE(s.change_locally(4.0f));
    std::set<std::pair<bool, int>> changed;
    for (int read = 0; read < 12; ++read) {
        // Each subscriber's notification is waited for in full; then quiet.
        const auto notified = s.next(changed.size() < 6 ? 3000ms : 300ms);
        if (!notified) break;
        EXPECT_EQ(notified->present_value, 4.0f);
        EXPECT_TRUE(changed.emplace(notified->routed, process_of(*notified)).second) << "notified twice";
        s.answer(*notified);
    }
    EXPECT_EQ(changed, (std::set<std::pair<bool, int>>{{false, 6}, {false, 7}, {false, 8}, {true, 97}, {true, 98},
                                                       {true, 99}}));
}

// A Staging object (stages at 10 and 20, the second turning BV 3 on) whose
// plan writes a subscribed target.
ObjectDatabase staging_database() {
    ObjectDatabase database = notification_database();
    StagingConfig config;
    config.present_value = 5.0f;
    config.min_pres_value = 0.0f;
    config.priority_for_writing = 8;
    config.stages = {{10.0f, {false}, 1.0f}, {20.0f, {true}, 1.0f}};
    config.target_references.push_back({std::nullopt, bv3});
    auto staging = StagingObject::create(1, "Staging 1", std::move(config));
    EXPECT_TRUE(staging);
    EXPECT_TRUE(database.add(std::make_unique<StagingObject>(std::move(*staging))));
    return database;
}

class CovNotificationsOfStaging : public ServedTest {
protected:
    CovNotificationsOfStaging() : ServedTest(staging_database()) {}
};

TEST_F(CovNotificationsOfStaging, APlanTargetWriteNotifiesTheTarget) {
    ASSERT_EQ(fixture.exchange(concat({{0x00, 0x05, 1, C::SUBSCRIBE_COV.value}, subscribe_cov(7, bv3, false, 0)})),
              (Octets{0x20, 1, C::SUBSCRIBE_COV.value}));
    const Octets inactive{0x09, 0x55, 0x2E, 0x91, 0x00, 0x2F};
    const Octets active{0x09, 0x55, 0x2E, 0x91, 0x01, 0x2F};
    EXPECT_EQ(fixture.next_npdu(), unconfirmed_notification(bv3, {inactive, status_flags(0)}));
    ASSERT_TRUE(run(fixture.server->write_local_as({T::STAGING, 1}, LocalPropertyWrite{P::PRESENT_VALUE, {}, {}},
                                                   PropertyValue::Real{25.0f})));
    // ACTIVE is BV 3's alarm value: the target is evaluated first, so its
    // notification shows it in alarm, as after any other write.
    EXPECT_EQ(fixture.next_npdu(), unconfirmed_notification(bv3, {active, status_flags(0x80)}));
    EXPECT_FALSE(fixture.next_npdu(150ms));
}

}  // namespace
}  // namespace bacnet::server_test::cov_notifications_test
