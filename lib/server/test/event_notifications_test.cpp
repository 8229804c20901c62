// EventNotification delivery over the loopback pair: the notification each
// transition form builds, the recipient filter, the network priority, the
// route of each recipient kind, silence while initiation is disabled, and
// confirmed notifications answered, retried through a remote network's
// router, and held back once an observed binding ran out. The router cache
// comes first, as a plain structure.
#include "server_state.hpp"
#include "events/event_notifications.hpp"

#include "bacnet/encoding/apdu.hpp"
#include "bacnet/encoding/npdu.hpp"
#include "bacnet/objects/analog.hpp"
#include "bacnet/objects/binary.hpp"
#include "bacnet/objects/notification_class.hpp"
#include "transactions/router_cache.hpp"
#include "server_test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace bacnet::server_test::event_notifications_test {
namespace {

using P = PropertyIdentifier;
using T = ObjectType;

// --- The router cache -----------------------------------------------------------

TEST(RouterCache, LearnsUpToItsCapacityAndOnlyFromRoutedReplies) {
    RouterCache cache;
    cache.learn_router(5, Octets{});
    EXPECT_EQ(cache.cached_router(5), std::nullopt);

    for (std::uint16_t network = 1; network <= RouterCache::capacity; ++network) {
        cache.learn_router(network, Octets{0x01});
    }
    // Full: a new network is ignored, a known one takes its new router.
    cache.learn_router(1000, Octets{0x02});
    cache.learn_router(7, Octets{0x03, 0x04});
    EXPECT_EQ(cache.size(), RouterCache::capacity);
    EXPECT_EQ(cache.cached_router(1000), std::nullopt);
    EXPECT_EQ(cache.cached_router(7), (SmallOctets{0x03, 0x04}));
    EXPECT_EQ(cache.cached_router(8), (SmallOctets{0x01}));

    RouterCache replies;
    replies.learn_from_reply(Octets{0x09}, std::nullopt);
    replies.learn_from_reply(Octets{0x09}, NpduAddress{6, {}});
    EXPECT_EQ(replies.size(), 0u);
    replies.learn_from_reply(Octets{0x09}, NpduAddress{6, {0x44}});
    EXPECT_EQ(replies.cached_router(6), (SmallOctets{0x09}));
}

TEST(EventNetworkPriority, FollowsTheEventPriorityBands) {
    const std::vector<std::pair<int, int>> cases = {{0, 3},   {63, 3},  {64, 2},  {127, 2},
                                                    {128, 1}, {191, 1}, {192, 0}, {255, 0}};
    for (const auto& [priority, network] : cases) {
        EXPECT_EQ(event_network_priority(static_cast<std::uint8_t>(priority)), network) << priority;
    }
}

// --- Served ---------------------------------------------------------------------

const ObjectIdentifier ai1{T::ANALOG_INPUT, 1};
const ObjectIdentifier bv2{T::BINARY_VALUE, 2};
const ObjectIdentifier device_77{T::DEVICE, 77};

// Monday 2024-06-03 12:30:15.00.
constexpr ClockFrame monday_half_past_noon{124, 6, 3, 1, 12, 30, 15, 0, 0, false};
const BACnetTimeStamp monday_stamp = DateTime{monday_half_past_noon.date(), monday_half_past_noon.time()};

EventStamp valid_stamp(std::optional<std::string> text = std::nullopt) {
    return {std::move(text), monday_stamp, {EventClockState::Valid{monday_half_past_noon}}};
}

const BACnetRecipient peer_address{BACnetRecipient::Address{0, {0x02}}};

BACnetDestination destination(BACnetRecipient recipient, bool confirmed, std::uint32_t process = 9) {
    return {days_of_week::all,     {0, 0, 0, 0}, {23, 59, 59, 99}, std::move(recipient), process, confirmed,
            event_transitions::all};
}

struct ClassSetup {
    std::uint32_t number = 5;
    std::vector<BACnetDestination> recipients;
    /// To-offnormal, to-fault, to-normal.
    std::array<std::uint8_t, 3> priorities{100, 110, 120};
    std::uint8_t ack_required = 0;
};

// Device 77 (unless left out), AI 1 in class 5 with Notify_Type EVENT, BV 2
// without a Notification_Class, and the classes.
ObjectDatabase event_database(std::vector<ClassSetup> classes, bool with_device = true) {
    ObjectDatabase database = with_device ? device_database() : ObjectDatabase{};
    auto ai = AnalogInputObject::create(1, "AI 1");
    EXPECT_TRUE(ai);
    EXPECT_TRUE(ai->write_property(P::NOTIFICATION_CLASS, std::nullopt, PropertyValue::Unsigned{5}, std::nullopt));
    EXPECT_TRUE(ai->write_property(P::NOTIFY_TYPE, std::nullopt, PropertyValue::Enumerated{notify_type_event},
                                   std::nullopt));
    EXPECT_TRUE(database.add(std::make_unique<AnalogInputObject>(std::move(*ai))));
    EXPECT_TRUE(database.add(std::make_unique<BinaryValueObject>(*BinaryValueObject::create(2, "BV 2"))));
    for (ClassSetup& setup : classes) {
        add_notification_class(database, setup.number, std::move(setup.recipients), setup.priorities,
                               setup.ack_required);
    }
    return database;
}

NotificationTransition to_high_limit(std::optional<EventStamp> stamp = valid_stamp()) {
    return {std::move(stamp), std::nullopt, EventState::NORMAL, EventState::HIGH_LIMIT, EventType::OUT_OF_RANGE,
            false, std::nullopt};
}

const NotificationParameters out_of_range{notification::OutOfRange{25.0f, 0x08, 1.0f, 20.0f}};

Octets encoded(const EventNotificationRequest& request) {
    ByteBuffer buffer;
    EXPECT_TRUE(EventNotificationRequest::encode(request, buffer));
    return {buffer.span().begin(), buffer.span().end()};
}

// What the peer received: the NPDU, whether it came as a datalink
// broadcast, and its APDU.
struct Sent {
    Npdu npdu;
    bool datalink_broadcast = false;
    Apdu apdu;

    Octets service_data() const {
        if (const auto* request = std::get_if<UnconfirmedRequest>(&apdu)) return request->service_request.to_vector();
        if (const auto* request = std::get_if<ConfirmedRequest>(&apdu)) return request->service_request.to_vector();
        return {};
    }
    std::uint32_t process_identifier() const {
        const Octets data = service_data();
        EXPECT_GE(data.size(), 2u);
        EXPECT_EQ(data[0], 0x09) << "one-octet process identifier";
        return data.size() >= 2 ? data[1] : 0xFFFFFFFF;
    }
};

class EventNotifications : public ::testing::Test {
protected:
    void start(std::vector<ClassSetup> classes, ServerConfig config = {}, std::vector<DeviceBinding> bindings = {},
               bool with_device = true) {
        fixture.emplace(std::move(config), std::nullopt, event_database(std::move(classes), with_device),
                        std::move(bindings));
        ASSERT_TRUE(fixture->server);
    }
    ServerState& state() { return *fixture->server->state(); }

    void deliver(ObjectIdentifier object, EventDeliveryTransition transition) {
        EXPECT_TRUE(on_server(state(), [](ServerState& state, ObjectIdentifier object,
                                          EventDeliveryTransition transition) -> boost::asio::awaitable<bool> {
            co_await build_and_send_event_notification_with_bindings(state, object, std::move(transition));
            co_return true;
        }(state(), object, std::move(transition))));
    }

    std::optional<Sent> next_sent(std::chrono::milliseconds limit = 2s) {
        auto sent = next_decoded(fixture->inbox, limit);
        if (!sent) return std::nullopt;
        return Sent{std::move(sent->npdu), sent->datalink_broadcast, std::move(sent->apdu)};
    }
    bool nothing_more(std::chrono::milliseconds limit = 150ms) { return !test::receive_within(fixture->inbox, limit); }

    // The peer answers a confirmed notification, optionally as a station
    // behind itself on network `network` at `mac`.
    void answer(const Octets& apdu, std::optional<NpduAddress> through = std::nullopt) {
        Octets npdu{0x01, 0x00};
        if (through) {
            npdu[1] = 0x08;
            npdu.insert(npdu.end(), {static_cast<std::uint8_t>(through->network >> 8),
                                     static_cast<std::uint8_t>(through->network),
                                     static_cast<std::uint8_t>(through->mac.size())});
            npdu.insert(npdu.end(), through->mac.begin(), through->mac.end());
        }
        npdu.insert(npdu.end(), apdu.begin(), apdu.end());
        ASSERT_TRUE(fixture->inject(npdu));
    }

    std::optional<ServerFixture> fixture;
};

// The request AI 1's transition builds for process 9 before the form's own
// differences.
EventNotificationRequest base_request() {
    EventNotificationRequest request;
    request.process_identifier = 9;
    request.initiating_device_identifier = device_77;
    request.event_object_identifier = ai1;
    request.time_stamp = monday_stamp;
    request.notification_class = 5;
    request.priority = 100;
    request.event_type = EventType::OUT_OF_RANGE;
    request.notify_type = notify_type_event;
    request.ack_required = true;
    request.from_state = EventState::NORMAL;
    request.to_state = EventState::HIGH_LIMIT;
    return request;
}

TEST_F(EventNotifications, EachTransitionFormBuildsItsNotification) {
    // Class 5 wants to-offnormal acknowledged.
    start({{5, {destination(peer_address, false)}, {100, 110, 120}, event_transitions::to_offnormal}});

    struct Case {
        const char* name;
        EventDeliveryTransition transition;
        EventNotificationRequest expected;
    };
    std::vector<Case> cases;
    {
        NotificationTransition transition = to_high_limit(valid_stamp("over the limit"));
        transition.event_values = out_of_range;
        EventNotificationRequest expected = base_request();
        expected.message_text = "over the limit";
        expected.event_values = out_of_range;
        cases.push_back({"enrollment transition, Ack_Required from the class", transition, expected});
    }
    {
        ResolvedIntrinsicTransition::Committed committed{valid_stamp("hot"), out_of_range, EventState::NORMAL,
                                                         EventState::HIGH_LIMIT, EventType::OUT_OF_RANGE, false};
        EventNotificationRequest expected = base_request();
        expected.message_text = "hot";
        expected.event_values = out_of_range;
        expected.ack_required = false;
        cases.push_back({"committed intrinsic, Ack_Required resolved at commit",
                         ResolvedIntrinsicTransition{committed}, expected});
    }
    {
        // No device clock: the database's sequence counter stamps it.
        ResolvedIntrinsicTransition::Plain plain{EventState::NORMAL, EventState::HIGH_LIMIT, EventType::OUT_OF_RANGE};
        EventNotificationRequest expected = base_request();
        expected.time_stamp = std::uint16_t{0};
        cases.push_back({"plain intrinsic, stamped at delivery", ResolvedIntrinsicTransition{plain}, expected});
    }
    {
        // Acknowledgment of the to-offnormal transition.
        NotificationTransition transition = to_high_limit();
        transition.event_values = out_of_range;
        transition.is_ack_notification = true;
        transition.ack_required = true;
        EventNotificationRequest expected = base_request();
        expected.notify_type = notify_type_ack_notification;
        expected.ack_required = false;
        cases.push_back({"acknowledgment notification", transition, expected});
    }

    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::RecordingSink log;
        deliver(ai1, std::move(c.transition));
        auto sent = next_sent();
        ASSERT_TRUE(sent);
        EXPECT_FALSE(sent->datalink_broadcast);
        EXPECT_FALSE(sent->npdu.expecting_reply);
        EXPECT_EQ(sent->npdu.priority, 2) << "priority 100 is a critical equipment message";
        EXPECT_FALSE(sent->npdu.destination);
        const auto* request = std::get_if<UnconfirmedRequest>(&sent->apdu);
        ASSERT_TRUE(request);
        EXPECT_EQ(request->service_choice, UnconfirmedServiceChoice::UNCONFIRMED_EVENT_NOTIFICATION);
        EXPECT_EQ(sent->service_data(), encoded(c.expected));
        EXPECT_TRUE(nothing_more(50ms));
        const bool sampled = c.expected.time_stamp.index() == 1;
        EXPECT_EQ(log.count("Using system UTC to filter recipients without a Device clock"), sampled ? 1u : 0u);
    }
}

TEST_F(EventNotifications, FallbacksForClassAndInitiatingDevice) {
    // No Device object; BV 2 has no Notification_Class and goes to class 0.
    start({{0, {destination(peer_address, false, 4)}}}, {}, {}, false);
    deliver(bv2, NotificationTransition{valid_stamp(), std::nullopt, EventState::NORMAL, EventState::OFFNORMAL,
                                        EventType::CHANGE_OF_STATE, false, std::nullopt});
    auto sent = next_sent();
    ASSERT_TRUE(sent);
    EventNotificationRequest expected;
    expected.process_identifier = 4;
    expected.initiating_device_identifier = {T::DEVICE, 0};
    expected.event_object_identifier = bv2;
    expected.time_stamp = monday_stamp;
    expected.notification_class = 0;
    expected.priority = 100;
    expected.event_type = EventType::CHANGE_OF_STATE;
    expected.notify_type = notify_type_alarm;
    expected.from_state = EventState::NORMAL;
    expected.to_state = EventState::OFFNORMAL;
    EXPECT_EQ(sent->service_data(), encoded(expected));

    // An object the database does not hold sends nothing.
    deliver({T::ANALOG_VALUE, 9}, to_high_limit());
    EXPECT_TRUE(nothing_more());
}

TEST_F(EventNotifications, NetworkPriorityComesFromTheTransitionsClassPriority) {
    start({{5, {destination(peer_address, false)}, {63, 64, 192}}});
    struct Case {
        EventState to;
        std::uint8_t network_priority;
    };
    for (const Case& c : {Case{EventState::HIGH_LIMIT, 3}, Case{EventState::FAULT, 2}, Case{EventState::NORMAL, 0}}) {
        SCOPED_TRACE(c.to.value);
        deliver(ai1, NotificationTransition{valid_stamp(), std::nullopt, EventState::LOW_LIMIT, c.to,
                                            EventType::OUT_OF_RANGE, false, std::nullopt});
        auto received = test::receive_within(fixture->inbox, 2s);
        ASSERT_TRUE(received);
        ASSERT_GE(received->npdu.size(), 2u);
        // The control octet: no destination, no reply expected, the priority.
        EXPECT_EQ(received->npdu.span()[1], c.network_priority);
    }
}

TEST_F(EventNotifications, RecipientsAreFilteredByWeekdayTimeAndTransition) {
    auto window = [](std::uint8_t days, Time from, Time to, std::uint32_t process,
                     std::uint8_t transitions = event_transitions::all) {
        return BACnetDestination{days, from, to, peer_address, process, false, transitions};
    };
    constexpr std::uint8_t tuesday = 1u << 1;
    start({{5,
            {
                window(days_of_week::monday, {12, 0, 0, 0}, {13, 0, 0, 0}, 1),
                window(tuesday, {0, 0, 0, 0}, {23, 59, 59, 99}, 2),
                window(days_of_week::all, {13, 0, 0, 0}, {14, 0, 0, 0}, 3),
                window(days_of_week::all, {12, 30, 15, 0}, {12, 30, 15, 0}, 4),
                window(days_of_week::all, {0, 0, 0, 0}, {23, 59, 59, 99}, 5, event_transitions::to_normal),
            }}});
    deliver(ai1, to_high_limit());
    std::vector<std::uint32_t> processes;
    for (int i = 0; i < 2; ++i) {
        if (auto sent = next_sent()) processes.push_back(sent->process_identifier());
    }
    EXPECT_TRUE(nothing_more());
    EXPECT_EQ(processes, (std::vector<std::uint32_t>{1, 4}));

    // An invalid clock frame filters by the system clock's UTC instead.
    test::RecordingSink log;
    ClockFrame invalid = monday_half_past_noon;
    invalid.month = 13;
    deliver(ai1, to_high_limit(EventStamp{std::nullopt, monday_stamp, {EventClockState::InvalidFrame{invalid}}}));
    EXPECT_EQ(log.count("Using system UTC to filter recipients with an invalid Device clock frame"), 1u);
    while (next_sent(150ms)) {
    }
}

TEST_F(EventNotifications, EachRouteHasItsNetworkOperation) {
    struct Case {
        const char* name;
        BACnetRecipient recipient;
        bool confirmed;
        /// The destination of the NPDU and whether it left as a datalink
        /// broadcast; nothing when the recipient is skipped.
        std::optional<std::pair<std::optional<NpduAddress>, bool>> expected;
    };
    using Address = BACnetRecipient::Address;
    using Device = BACnetRecipient::Device;
    const std::vector<Case> cases = {
        {"confirmed at the global broadcast", {Address{0xFFFF, {}}}, true, std::nullopt},
        {"global broadcast", {Address{0xFFFF, {}}}, false, {{NpduAddress{0xFFFF, {}}, true}}},
        {"confirmed at a local broadcast", {Address{0, {}}}, true, std::nullopt},
        {"local broadcast", {Address{0, {}}}, false, {{std::nullopt, true}}},
        {"confirmed at a remote broadcast", {Address{7, {}}}, true, std::nullopt},
        {"remote broadcast", {Address{7, {}}}, false, {{NpduAddress{7, {}}, true}}},
        {"remote station, router unknown", {Address{5, {0x44}}}, false, {{NpduAddress{5, {0x44}}, true}}},
        {"unicast on the network for all", {Address{0xFFFF, {0x44}}}, false, std::nullopt},
        {"Device bound locally", {Device{{T::DEVICE, 100}}}, false, {{std::nullopt, false}}},
        {"Device bound behind a router", {Device{{T::DEVICE, 101}}}, false, {{NpduAddress{9, {0x33}}, false}}},
        {"Device without a binding", {Device{{T::DEVICE, 102}}}, false, std::nullopt},
    };
    std::vector<BACnetDestination> recipients;
    for (const Case& c : cases) recipients.push_back(destination(c.recipient, c.confirmed));
    start({{5, std::move(recipients)}}, {},
          {{{T::DEVICE, 100}, {DeviceBindingTarget::Local{{0x02}}}},
           {{T::DEVICE, 101}, {DeviceBindingTarget::Routed{9, {0x33}, {0x02}}}}});

    test::RecordingSink log;
    deliver(ai1, to_high_limit());
    for (const Case& c : cases) {
        if (!c.expected) continue;
        SCOPED_TRACE(c.name);
        auto sent = next_sent();
        ASSERT_TRUE(sent);
        EXPECT_EQ(sent->npdu.destination, c.expected->first);
        EXPECT_EQ(sent->datalink_broadcast, c.expected->second);
        EXPECT_TRUE(std::holds_alternative<UnconfirmedRequest>(sent->apdu));
    }
    EXPECT_TRUE(nothing_more());
    const auto skipped = log.with_message(
        "Recipient requests confirmed notifications at a broadcast address; Clause 6.3 permits only unconfirmed "
        "PDUs there, skipping");
    ASSERT_EQ(skipped.size(), 3u);
    EXPECT_EQ(skipped[0].field("notification_class"), "5");
    EXPECT_EQ(log.count("Skipping Device recipient: binding is unusable"), 1u);
}

TEST_F(EventNotifications, DisabledCommunicationSendsAndLogsNothing) {
    start({{5, {destination(peer_address, false), destination(peer_address, true)}}});
    for (const CommunicationState silenced : {CommunicationState::DisableInitiation, CommunicationState::Disable}) {
        state().communication->set(silenced);
        test::RecordingSink log;
        // Without a stamp and without a device clock, a delivery that went
        // on would take a sequence number and log its filter time.
        deliver(ai1, to_high_limit(std::nullopt));
        EXPECT_TRUE(nothing_more());
        EXPECT_EQ(state().notification_transactions->leased(), 0u);
        EXPECT_EQ(state().database.event_sequence_counter(), 0u);
        EXPECT_EQ(log.count("Using system UTC to filter recipients without a Device clock"), 0u);
    }
    state().communication->set(CommunicationState::Enable);
    deliver(ai1, to_high_limit(std::nullopt));
    EXPECT_TRUE(next_sent());
    EXPECT_EQ(state().database.event_sequence_counter(), 1u);
}

// A confirmed notification's header, checked; its invoke identifier.
std::optional<std::uint8_t> confirmed_invoke_id(const Sent& sent) {
    EXPECT_TRUE(sent.npdu.expecting_reply);
    const auto* request = std::get_if<ConfirmedRequest>(&sent.apdu);
    EXPECT_TRUE(request);
    if (!request) return std::nullopt;
    EXPECT_EQ(request->service_choice, ConfirmedServiceChoice::CONFIRMED_EVENT_NOTIFICATION);
    EXPECT_EQ(request->max_apdu_length, 1476);
    EXPECT_FALSE(request->segmented);
    EXPECT_FALSE(request->segmented_response_accepted);
    EXPECT_EQ(request->max_segments, std::nullopt);
    return request->invoke_id;
}

TEST_F(EventNotifications, AConfirmedNotificationIsAcknowledged) {
    ServerConfig config;
    config.apdu_timeout_ms = 100;
    // A smaller maximum of the server's own does not change the header.
    config.max_apdu_length = 480;
    start({{5, {destination(peer_address, true)}}}, config);
    test::RecordingSink log;
    deliver(ai1, to_high_limit());
    auto sent = next_sent();
    ASSERT_TRUE(sent);
    EXPECT_FALSE(sent->datalink_broadcast);
    EXPECT_FALSE(sent->npdu.destination);
    const auto invoke_id = confirmed_invoke_id(*sent);
    ASSERT_TRUE(invoke_id);
    EXPECT_EQ(sent->process_identifier(), 9u);
    answer({0x20, *invoke_id, ConfirmedServiceChoice::CONFIRMED_EVENT_NOTIFICATION.value});
    EXPECT_TRUE(log.wait_for("EventNotification acknowledged"));
    EXPECT_TRUE(nothing_more(300ms)) << "no retransmission after the SimpleAck";
    EXPECT_TRUE(test::eventually([&] { return state().notification_transactions->leased() == 0; }));
    EXPECT_EQ(cov_notifications_in_flight(state()), 0u);
}

// The message text of transition `i`, and that of a notification sent.
std::string transition_name(int i) { return fmt::format("transition {:03}", i); }
std::string transition_text(const Sent& sent) {
    const Octets data = sent.service_data();
    const std::string all(data.begin(), data.end());
    const auto at = all.find("transition ");
    return at == std::string::npos ? std::string{} : all.substr(at, 14);
}

TEST_F(EventNotifications, ConfirmedNotificationsBeyondThePlacesWaitAndGoInOrder) {
    // 300 transitions to a recipient that has answered none yet: the first
    // goes at once in its own place, and the rest wait. Once it answered,
    // its own place and its share of the others (127, alone) go, and the
    // rest, in order, as the first are acknowledged; none is lost.
    ServerConfig config;
    config.apdu_timeout_ms = 60000;
    fixture.emplace(config, std::nullopt, event_database({{5, {destination(peer_address, true)}}}),
                    std::vector<DeviceBinding>{}, 512);
    for (int i = 0; i < 300; ++i) deliver(ai1, to_high_limit(valid_stamp(transition_name(i))));
    std::vector<std::uint8_t> invoke_ids;
    constexpr int places = 1 + 127;
    const auto acknowledge = [&](int i) {
        answer({0x20, invoke_ids[i], ConfirmedServiceChoice::CONFIRMED_EVENT_NOTIFICATION.value});
    };
    for (int i = 0; i < 300; ++i) {
        if (i == 1) {
            EXPECT_TRUE(nothing_more()) << "beside the first before it was answered";
            acknowledge(0);
        }
        if (i == 1 + places) {
            EXPECT_TRUE(nothing_more()) << "beyond the share";
        }
        // Past the share, each acknowledgement lets the next one go.
        if (i > places) acknowledge(i - places);
        const auto sent = next_sent();
        ASSERT_TRUE(sent) << i;
        EXPECT_EQ(transition_text(*sent), transition_name(i));
        const auto invoke_id = confirmed_invoke_id(*sent);
        ASSERT_TRUE(invoke_id);
        invoke_ids.push_back(*invoke_id);
    }
    EXPECT_TRUE(nothing_more());
}

TEST_F(EventNotifications, WhatARecipientThatDoesNotAnswerIsOwedGivesWayOldestFirst) {
    // Class 5 sends every transition confirmed to the peer, which answers
    // none, and to a station behind it, which answers each at once. The
    // notifications' clock moves only when the test moves it.
    const NpduAddress live{5, {0x44}};
    ServerConfig config;
    config.apdu_timeout_ms = 3000;
    fixture.emplace(config, std::nullopt,
                    event_database({{5,
                                     {destination(peer_address, true),
                                      destination({BACnetRecipient::Address{live.network, live.mac}}, true)}}}),
                    std::vector<DeviceBinding>{}, 4096);
    auto clock = std::make_shared<TransactionClock::time_point>(TransactionClock::now() + 24h);
    on_server_call(state(), [&] {
        state().notification_transactions->close();
        state().notification_transactions = NotificationTransactions::create(
            state().strand, NotificationOptions{.apdu_timeout_ms = 3000, .now = [clock] { return *clock; }});
        return true;
    });
    test::RecordingSink log;
    const auto advance = [&] {
        on_server_call(state(), [&] {
            *clock += 3000ms;
            state().notification_transactions->on_deadline();
            return true;
        });
    };
    // What reaches the silent recipient, by transition, and the invoke
    // identifiers of its notifications out; the live one's are answered.
    std::map<std::string, int> to_silent;
    std::vector<std::uint8_t> silent_out;
    std::size_t to_live = 0;
    const auto drain = [&] {
        while (auto sent = next_sent(300ms)) {
            const auto invoke_id = confirmed_invoke_id(*sent);
            ASSERT_TRUE(invoke_id);
            if (sent->npdu.destination) {
                ++to_live;
                answer({0x20, *invoke_id, ConfirmedServiceChoice::CONFIRMED_EVENT_NOTIFICATION.value}, live);
            } else if (to_silent[transition_text(*sent)]++ == 0) {
                silent_out.push_back(*invoke_id);
            }
        }
    };
    const auto waiting = [&] { return on_server_call(state(), [&] { return state().event_notifications.size(); }); };

    // 300 transitions: the silent one has its first out, the others wait.
    int transitions = 0;
    for (; transitions < 300; ++transitions) deliver(ai1, to_high_limit(valid_stamp(transition_name(transitions))));
    drain();
    EXPECT_EQ(to_silent.size(), 1u);
    EXPECT_EQ(to_live, 300u);
    EXPECT_EQ(waiting(), 300u);
    // It falls silent: beyond the 256 latest waiting the oldest give way,
    // and it takes its share of the free places, 127, for the oldest left.
    advance();
    drain();
    EXPECT_EQ(to_silent.size(), 1u + 127u);
    EXPECT_EQ(waiting(), 1u + 256u);
    ASSERT_TRUE(log.wait_for("Confirmed EventNotifications to a recipient that does not answer give way, oldest first"));
    // 200 more: each beyond the 256 gives way, none of the live one's does.
    for (; transitions < 500; ++transitions) deliver(ai1, to_high_limit(valid_stamp(transition_name(transitions))));
    drain();
    EXPECT_EQ(to_live, 500u);
    EXPECT_EQ(waiting(), 1u + 127u + 256u);
    const auto warnings = log.with_message(
        "Confirmed EventNotifications to a recipient that does not answer give way, oldest first");
    ASSERT_FALSE(warnings.empty());
    EXPECT_EQ(warnings.back().level, log::Level::warn);
    EXPECT_EQ(warnings.back().field("given_way"), "64");

    // It answers again: it gets the latest 256, and nothing is left.
    for (std::size_t i = 0; i < silent_out.size(); ++i) {
        answer({0x20, silent_out[i], ConfirmedServiceChoice::CONFIRMED_EVENT_NOTIFICATION.value});
    }
    silent_out.clear();
    for (int round = 0; round < 5 && waiting() > 0; ++round) {
        drain();
        for (const std::uint8_t invoke_id : std::exchange(silent_out, {})) {
            answer({0x20, invoke_id, ConfirmedServiceChoice::CONFIRMED_EVENT_NOTIFICATION.value});
        }
    }
    EXPECT_TRUE(test::eventually([&] { return waiting() == 0; }));
    // The first, those that took places as it fell silent, and the latest
    // 256: the others gave way, the oldest first.
    std::vector<std::string> expected{transition_name(0)};
    for (int i = 44; i <= 170; ++i) expected.push_back(transition_name(i));
    for (int i = 244; i < 500; ++i) expected.push_back(transition_name(i));
    std::vector<std::string> received;
    for (const auto& [text, times] : to_silent) received.push_back(text);
    EXPECT_EQ(received, expected);
}

TEST_F(EventNotifications, ARemoteRecipientGoesThroughTheRouterThatAnswered) {
    ServerConfig config;
    config.apdu_timeout_ms = 40;
    const NpduAddress station{5, {0x44}};
    start({{5, {destination({BACnetRecipient::Address{station.network, station.mac}}, true)}}}, config);
    test::RecordingSink log;

    // No router known: the first transmission is a routed local broadcast.
    deliver(ai1, to_high_limit());
    auto first = next_sent();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->datalink_broadcast);
    EXPECT_EQ(first->npdu.destination, station);
    auto invoke_id = confirmed_invoke_id(*first);
    ASSERT_TRUE(invoke_id);
    // The peer answers as the router of network 5.
    answer({0x20, *invoke_id, ConfirmedServiceChoice::CONFIRMED_EVENT_NOTIFICATION.value}, station);
    ASSERT_TRUE(log.wait_for("EventNotification acknowledged"));
    EXPECT_EQ(on_server(state(),
                        [](const RouterCache& routers) -> boost::asio::awaitable<std::optional<SmallOctets>> {
                            co_return routers.cached_router(5);
                        }(*state().router_cache)),
              (SmallOctets{0x02}));
    while (next_sent(100ms)) {
    }

    // Now the first transmission goes to the router, the retries as local
    // broadcasts, and without an answer the notification fails.
    deliver(ai1, to_high_limit());
    std::vector<bool> broadcasts;
    for (int attempt = 0; attempt < 4; ++attempt) {
        auto sent = next_sent();
        ASSERT_TRUE(sent) << attempt;
        EXPECT_EQ(sent->npdu.destination, station);
        EXPECT_TRUE(confirmed_invoke_id(*sent));
        broadcasts.push_back(sent->datalink_broadcast);
    }
    EXPECT_EQ(broadcasts, (std::vector<bool>{false, true, true, true}));
    EXPECT_TRUE(log.wait_for("EventNotification failed after 3 retries"));
    EXPECT_TRUE(nothing_more());
}

TEST_F(EventNotifications, AnExpiredObservedBindingWithholdsTheRemainingAttempts) {
    ServerConfig config;
    config.apdu_timeout_ms = 150;
    const ObjectIdentifier device_100{T::DEVICE, 100};
    start({{5, {destination({BACnetRecipient::Device{device_100}}, true)}}}, config);
    // An I-Am heard so long ago that its binding runs out 250 ms from now.
    const auto heard = std::chrono::steady_clock::now() - DeviceBindingTable::validity + 250ms;
    EXPECT_TRUE(on_server(state(), [](ServerState& state, ObjectIdentifier device,
                                      DeviceBindingTable::Instant at) -> boost::asio::awaitable<bool> {
        co_return state.device_bindings.observe_i_am_at(device, Octets{0x02}, std::nullopt, at,
                                                        [](std::span<const std::uint8_t>) { return false; }) ==
            ObservationOutcome::Inserted;
    }(state(), device_100, heard)));

    test::RecordingSink log;
    deliver(ai1, to_high_limit());
    ASSERT_TRUE(log.wait_for("EventNotification failed after 3 retries"));
    // Every attempt has ended; those sent are on their way to the peer.
    std::size_t transmitted = 0;
    for (std::size_t sent_count = log.count("Confirmed EventNotification sent"); transmitted < sent_count;) {
        auto sent = next_sent();
        if (!sent) break;
        EXPECT_TRUE(confirmed_invoke_id(*sent));
        EXPECT_FALSE(sent->datalink_broadcast);
        ++transmitted;
    }
    EXPECT_TRUE(nothing_more(50ms));
    // The first attempt went out; from the first withheld one on, every
    // attempt was withheld.
    const auto withheld = log.with_message("Observed Device binding expired before notification attempt");
    EXPECT_GE(transmitted, 1u);
    EXPECT_GE(withheld.size(), 1u);
    EXPECT_EQ(transmitted + withheld.size(), 4u);
    for (std::size_t i = 0; i < withheld.size(); ++i) {
        EXPECT_EQ(withheld[i].field("attempt"), std::to_string(transmitted + i));
        EXPECT_FALSE(withheld[i].field("invoke_id").empty());
    }
    EXPECT_EQ(log.count("Confirmed EventNotification sent"), transmitted);
    EXPECT_EQ(log.count("Confirmed EventNotification send failed"), 0u);
}

TEST_F(EventNotifications, NoneWaitingForAPlaceGoesWhileCommunicationIsDisabled) {
    // 130 transitions to a recipient that has answered nothing: some go at
    // once, the others wait for places. The recipient answers the first
    // only after a DeviceCommunicationControl that disabled initiation (or
    // all communication) was acknowledged: the places that come free send
    // nothing until communication is enabled again, by another request or
    // as a duration runs out, and then the others go, in order.
    ServerConfig config;
    config.apdu_timeout_ms = 60000;
    constexpr std::uint8_t dcc = ConfirmedServiceChoice::DEVICE_COMMUNICATION_CONTROL.value;
    constexpr int transitions = 130;
    // Enable-disable [1]: 0 enable, 1 disable, 2 disable-initiation.
    const Octets disable{0x19, 0x01};
    const Octets disable_initiation{0x19, 0x02};
    const Octets enable{0x19, 0x00};
    // A duration [0] of 0 minutes: enabled again at once, by its timer.
    const Octets disable_initiation_for_no_time{0x09, 0x00, 0x19, 0x02};
    struct Case {
        Octets disabling;
        Octets enabling;
    };
    const std::vector<Case> cases = {{disable_initiation, enable}, {disable, disable_initiation_for_no_time}};
    // The notifications the device sent, in order, the SimpleAcks of its
    // DeviceCommunicationControl passed over.
    std::vector<Sent> notified;
    const auto control = [&](std::uint8_t invoke_id, const Octets& request) {
        fixture->send(concat({{0x00, 0x05, invoke_id, dcc}, request}));
        for (int i = 0; i <= transitions; ++i) {
            auto sent = next_sent();
            if (!sent) break;
            if (const auto* ack = std::get_if<SimpleAck>(&sent->apdu); ack && ack->invoke_id == invoke_id) return true;
            notified.push_back(std::move(*sent));
        }
        return false;
    };
    const auto acknowledge = [&](const Sent& sent) {
        answer({0x20, confirmed_invoke_id(sent).value_or(0), ConfirmedServiceChoice::CONFIRMED_EVENT_NOTIFICATION.value});
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int{c.disabling.back()});
        notified.clear();
        fixture.emplace(config, std::nullopt, event_database({{5, {destination(peer_address, true)}}}),
                        std::vector<DeviceBinding>{}, 512);
        for (int i = 0; i < transitions; ++i) deliver(ai1, to_high_limit(valid_stamp(transition_name(i))));
        while (auto sent = next_sent(150ms)) notified.push_back(std::move(*sent));
        const std::size_t at_once = notified.size();
        ASSERT_GT(at_once, 0u);
        ASSERT_LT(at_once, std::size_t{transitions}) << "none waits";
        ASSERT_TRUE(control(1, c.disabling));
        EXPECT_EQ(notified.size(), at_once);
        for (const Sent& sent : notified) acknowledge(sent);
        EXPECT_TRUE(test::eventually([&] { return state().notification_transactions->pending() == 0; }));
        EXPECT_TRUE(nothing_more(300ms)) << "sent while communication was disabled";
        ASSERT_TRUE(control(2, c.enabling));
        // Each answered as it comes, so that the rest find places.
        for (std::size_t i = at_once; i < notified.size(); ++i) acknowledge(notified[i]);
        while (notified.size() < std::size_t{transitions}) {
            auto sent = next_sent();
            ASSERT_TRUE(sent) << notified.size();
            acknowledge(*sent);
            notified.push_back(std::move(*sent));
        }
        for (int i = 0; i < transitions; ++i) EXPECT_EQ(transition_text(notified[i]), transition_name(i));
        EXPECT_TRUE(nothing_more());
    }
}

}  // namespace
}  // namespace bacnet::server_test::event_notifications_test
