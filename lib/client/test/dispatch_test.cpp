// The dispatcher of a running client over BACnet/IPv4 on loopback, with a
// plain UDP socket as its peer: how it answers requests, what it publishes,
// and which responses it leaves alone.
#include "bacnet/client/client.hpp"
#include "dispatch.hpp"

#include "client_test_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace bacnet::dispatch_test {
namespace {

using namespace std::chrono_literals;
using test::Octets;
using test::RawPeer;
using test::run;

// The service choice of ReadProperty, the 0x0C in the requests written out below. The client sends
// it as a request and refuses it when it receives one.
constexpr std::uint8_t read_property = 12;

// Takes the head by value and appends to that copy, so the shared constants it is called with stay
// unchanged.
Octets concat(Octets head, const Octets& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// COV notification service data: process 1, device 1, analog-input 0, 0 s
// left, present-value 42.0.
const Octets cov_values = {0x4E, 0x09, 0x55, 0x2E, 0x44, 0x42, 0x28, 0x00, 0x00, 0x2F, 0x4F};
// Kept apart from the values so that it can also be sent alone: a notification that breaks off
// before its list of values, which the decoder has to refuse.
const Octets cov_head = {0x09, 0x01, 0x1C, 0x02, 0x00, 0x00, 0x01, 0x2C, 0x00, 0x00, 0x00, 0x00, 0x39, 0x00};
const Octets cov = concat(cov_head, cov_values);

// I-Am of device 7: max APDU 1476, segmentation both, vendor 15.
const Octets i_am = {0x01, 0x00, 0x10, 0x00, 0xC4, 0x02, 0x00, 0x00, 0x07,
                     0x22, 0x05, 0xC4, 0x91, 0x00, 0x21, 0x0F};

// A ReadProperty the client refuses with Reject 9, sent after the input under
// test: the client handles its input in order, so once this Reject is back,
// anything the earlier input caused has been sent too.
constexpr std::uint8_t probe_id = 0x7F;
const Octets probe = {0x01, 0x04, 0x00, 0x05, probe_id, 0x0C, 0x0C, 0x02, 0x00, 0x04, 0xD2, 0x19, 0x55};
// Compared as a whole NPDU. Tests expect a Reject 9 for other requests too, and the invoke
// identifier 0x7F is what tells this one from theirs.
const Octets probe_reply = {0x01, 0x00, 0x60, probe_id, 0x09};

// One running client, one peer socket and one subscription to the notifications. The subscription
// is a real reader: what it has not taken counts against the channel's room and can hold back
// acknowledgements.
struct Dispatch {
    explicit Dispatch(ConfirmedCovAckPolicy policy = default_confirmed_cov_notification_ack_policy(),
                      std::size_t cov_room = ClientOptions{}.cov_channel_capacity) {
        ClientConfig config;
        config.options.confirmed_cov_ack_policy = std::move(policy);
        config.options.cov_channel_capacity = cov_room;
        client = test::start_client(std::move(config));
        // Subscribed before anything is sent, so published can account for every notification. A
        // constructor cannot use ASSERT, so a failed start leaves client empty and each test
        // checks it first.
        if (client) cov_rx = client->handles().cov_tx.subscribe();
    }
    // Stops the client and waits for that while the peer socket and the receiver still exist,
    // since members are destroyed after this body.
    ~Dispatch() {
        if (client) {
            EXPECT_TRUE(run(client->stop()));
        }
    }

    std::uint16_t port() const { return test::port_of(client->local_mac()); }
    const ClientHandles& handles() const { return client->handles(); }

    // Wraps the NPDU as an Original-Unicast-NPDU, BVLC function 0x0A, which puts four octets in
    // front of it.
    void send(const Octets& npdu, const RawPeer& from) const {
        from.send_to(test::bvll(0x0A, npdu), "127.0.0.1", port());
    }
    void send(const Octets& npdu) const { send(npdu, peer); }

    // The NPDUs the client sent to the peer in answer to everything sent so far.
    std::vector<Octets> replies() const {
        // The probe makes an empty answer provable: instead of waiting for silence, the loop reads
        // until the probe's own reply arrives. That also makes this call the point after which
        // published and the logs can be examined.
        send(probe);
        std::vector<Octets> out;
        // Bounded, so a client that keeps sending without answering the probe cannot hold the test
        // for ever.
        for (int i = 0; i < 16; ++i) {
            auto datagram = peer.receive();
            if (!datagram) {
                ADD_FAILURE() << "the probe was not answered";
                break;
            }
            // Drops the four-octet BVLC header, which leaves the NPDU to compare.
            Octets npdu(datagram->begin() + 4, datagram->end());
            if (npdu == probe_reply) break;
            out.push_back(std::move(npdu));
        }
        return out;
    }

    // The notifications published so far (call after `replies`).
    std::vector<ReceivedCOVNotification> published() {
        std::vector<ReceivedCOVNotification> out;
        // Takes what is queued without waiting, so a second call returns just what came later.
        // Items that are not notifications are passed over, and taking them makes room in the
        // channel.
        while (auto next = cov_rx.try_receive()) {
            if (auto* notification = std::get_if<ReceivedCOVNotification>(&*next)) out.push_back(*notification);
        }
        return out;
    }

    // A request of the client to `with`, out on the wire; its invoke
    // identifier is the fourth octet of the APDU.
    struct Enrolled {
        std::unique_ptr<test::Background<Result<Bytes>>> request;
        std::uint8_t invoke_id = 0;
        Octets apdu;
    };
    // Starts a real request and reads it off the wire before returning. From then on the client
    // has a transaction with this peer, and the test knows the invoke identifier to answer with.
    Enrolled enroll(const RawPeer& with, const Octets& data = {0x0C, 0x00, 0x00, 0x00, 0x05, 0x19, 0x55}) {
        const auto mac = test::bip_mac("127.0.0.1", with.port());
        Enrolled enrolled;
        enrolled.request = std::make_unique<test::Background<Result<Bytes>>>(
            client->confirmed_request(mac, ConfirmedServiceChoice{read_property}, data));
        auto datagram = with.receive();
        EXPECT_TRUE(datagram);
        // Nine octets are four of BVLC header, two of NPDU header and the first three of the APDU,
        // the least that contains the invoke identifier. Anything shorter returns with the
        // identifier still 0.
        if (!datagram || datagram->size() < 9) return enrolled;
        enrolled.apdu.assign(datagram->begin() + 6, datagram->end());
        // A confirmed request starts with its type octet and the octet for accepted sizes, so the
        // invoke identifier is at index 2.
        enrolled.invoke_id = enrolled.apdu[2];
        return enrolled;
    }

    // Declared before the client and so destroyed after it: the client does not outlive the socket
    // it talks to.
    RawPeer peer;
    std::shared_ptr<BACnetClient> client;
    runtime::BroadcastReceiver<ReceivedCOVNotification> cov_rx;
};

// Gives the same answer to every notification, whatever it holds. The answer is captured by value,
// so the policy can outlive this call.
ConfirmedCovAckPolicy policy_answering(ConfirmedCOVNotificationResponse answer) {
    return std::make_shared<const std::function<ConfirmedCOVNotificationResponse(const ReceivedCOVNotification&)>>(
        [answer](const ReceivedCOVNotification&) { return answer; });
}

TEST(Dispatch, AnswersConfirmedRequestsByTheTable) {
    using Response = ConfirmedCOVNotificationResponse;
    struct Case {
        const char* name;
        ConfirmedCovAckPolicy policy;
        Octets request;
        std::vector<Octets> replies;
        bool published;
    };
    const auto simple_ack = default_confirmed_cov_notification_ack_policy();
    // Invoke identifier 0x11 appears in all the cases, and every expected reply has to carry it
    // back.
    const Octets cov_request = concat({0x01, 0x04, 0x00, 0x05, 0x11, 0x01}, cov);
    // The replies are complete NPDUs. In the routed case the sender's network 5 and address 0x33
    // come back as the destination, followed by the hop count 0xFF. Whether a notification is
    // published does not depend on the policy's answer: NoResponse and Reject still publish it,
    // while group-addressed, segmented and undecodable requests are not published.
    const Case cases[] = {
        {"group-addressed: no answer at all", simple_ack,
         concat({0x01, 0x24, 0xFF, 0xFF, 0x00, 0xFF, 0x00, 0x05, 0x11, 0x01}, cov), {}, false},
        {"segmented: server Abort 4", simple_ack, concat({0x01, 0x04, 0x08, 0x05, 0x11, 0x00, 0x04, 0x01}, cov),
         {{0x01, 0x00, 0x71, 0x11, 0x04}}, false},
        {"ReadProperty: Reject 9", simple_ack,
         {0x01, 0x04, 0x00, 0x05, 0x11, 0x0C, 0x0C, 0x02, 0x00, 0x04, 0xD2, 0x19, 0x55},
         {{0x01, 0x00, 0x60, 0x11, 0x09}}, false},
        {"values missing: Reject 5 from the decoder", simple_ack,
         concat({0x01, 0x04, 0x00, 0x05, 0x11, 0x01}, cov_head), {{0x01, 0x00, 0x60, 0x11, 0x05}}, false},
        {"wrong first tag: Reject 4 from the decoder", simple_ack,
         concat({0x01, 0x04, 0x00, 0x05, 0x11, 0x01, 0x19, 0x01}, Octets(cov.begin() + 2, cov.end())),
         {{0x01, 0x00, 0x60, 0x11, 0x04}}, false},
        {"default policy: Simple-ACK for service 1", simple_ack, cov_request, {{0x01, 0x00, 0x20, 0x11, 0x01}}, true},
        {"NoResponse policy: nothing sent", policy_answering(Response::no_response()), cov_request, {}, true},
        {"Reject policy: its reason", policy_answering(Response::reject(RejectReason::PARAMETER_OUT_OF_RANGE)), cov_request,
         {{0x01, 0x00, 0x60, 0x11, 0x06}}, true},
        {"routed sender: answered through its router", simple_ack,
         concat({0x01, 0x0C, 0x00, 0x05, 0x01, 0x33, 0x00, 0x05, 0x11, 0x01}, cov),
         {{0x01, 0x20, 0x00, 0x05, 0x01, 0x33, 0xFF, 0x20, 0x11, 0x01}}, true},
    };
    const auto expected = COVNotificationRequest::decode(cov);
    ASSERT_TRUE(expected);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new client for each case. Several cases send the same notification with the same
        // invoke identifier, which one client could take for a copy of the earlier one.
        Dispatch d(c.policy);
        ASSERT_TRUE(d.client);
        d.send(c.request);
        // Comes before published, because the probe inside it ensures that the client has dealt
        // with the request.
        EXPECT_EQ(d.replies(), c.replies);
        const auto published = d.published();
        ASSERT_EQ(published.size(), c.published ? 1u : 0u);
        if (c.published) {
            EXPECT_EQ(published[0].notification, *expected);
            EXPECT_EQ(published[0].delivery, CovDelivery::Confirmed);
        }
    }
}

TEST(Dispatch, AConfirmedNotificationIsAcknowledgedOnceEveryReaderHoldsIt) {
    // Room for two notifications. The fixture's own receiver is the slow reader, since nothing
    // takes from it until later, while the one subscribed below is emptied after each stage.
    Dispatch d(default_confirmed_cov_notification_ack_policy(), 2);
    ASSERT_TRUE(d.client);
    auto fast = d.handles().cov_tx.subscribe();
    const auto confirmed = [](std::uint8_t invoke_id) { return concat({0x01, 0x04, 0x00, 0x05, invoke_id, 0x01}, cov); };
    const auto ack = [](std::uint8_t invoke_id) { return Octets{0x01, 0x00, 0x20, invoke_id, 0x01}; };
    const auto taken = [](const runtime::BroadcastReceiver<ReceivedCOVNotification>& rx) {
        std::size_t count = 0;
        while (auto next = rx.try_receive()) count += std::holds_alternative<ReceivedCOVNotification>(*next) ? 1 : 0;
        return count;
    };

    d.send(confirmed(1));
    d.send(confirmed(2));
    EXPECT_EQ(d.replies(), (std::vector<Octets>{ack(1), ack(2)}));
    EXPECT_EQ(taken(fast), 2u);

    // The slow reader holds two: no answer, and nothing for the fast one
    // either, so that the device's retry is not a second copy for it.
    d.send(confirmed(3));
    d.send(concat({0x01, 0x00, 0x10, 0x02}, cov));  // unconfirmed: lost for the slow reader only
    // Silence is the refusal here. An acknowledgement would stop the device from retrying, and the
    // slow reader would have lost the notification.
    EXPECT_TRUE(d.replies().empty());
    // The one taken is the unconfirmed notification. Confirmed number 3 was held back from this
    // reader as well.
    EXPECT_EQ(taken(fast), 1u);

    ASSERT_TRUE(d.cov_rx.try_receive());  // room again
    d.send(confirmed(3));
    // Same invoke identifier and same content as the attempt before, yet it is delivered. An
    // attempt that reached no reader must not be remembered as a delivered notification.
    EXPECT_EQ(d.replies(), (std::vector<Octets>{ack(3)}));
    EXPECT_EQ(taken(fast), 1u);
    const auto slow = d.published();
    ASSERT_EQ(slow.size(), 2u);  // 2, then the retry of 3
    EXPECT_EQ(slow[1].delivery, CovDelivery::Confirmed);
}

TEST(Dispatch, ACopyOfADeliveredNotificationIsAnsweredAndNotDeliveredAgain) {
    const auto confirmed = [](std::uint8_t invoke_id, std::uint8_t value) {
        Octets values = cov_values;
        // Changes the value and leaves the length and every tag alone: 0x42 gives 42.0, 0x43 gives
        // 168.0 and 0x44 gives 672.0.
        values[5] = value;  // the Real's first octet
        return concat(concat({0x01, 0x04, 0x00, 0x05, invoke_id, 0x01}, cov_head), values);
    };
    const auto ack = [](std::uint8_t invoke_id) { return Octets{0x01, 0x00, 0x20, invoke_id, 0x01}; };
    // The value is still in its encoded form, so index 0 is the tag octet and index 1 the first
    // octet of the Real.
    const auto first_octet = [](const ReceivedCOVNotification& n) { return n.notification.values[0].value[1]; };

    Dispatch d;
    ASSERT_TRUE(d.client);
    RawPeer other;
    // 64, then 100, then a copy of 64 held back behind it; the same from
    // another device is its own; an invoke id used again with new values
    // is a new notification.
    d.send(confirmed(1, 0x42));
    d.send(confirmed(2, 0x43));
    d.send(confirmed(1, 0x42));
    d.send(confirmed(2, 0x43));
    d.send(confirmed(1, 0x42), other);
    d.send(confirmed(1, 0x44));
    // Five of the six went out from this peer and each is acknowledged, the two copies included,
    // because a device repeats a notification when the acknowledgement got lost.
    EXPECT_EQ(d.replies(), (std::vector<Octets>{ack(1), ack(2), ack(1), ack(2), ack(1)}));
    const auto to_other = other.receive();
    ASSERT_TRUE(to_other);
    EXPECT_EQ(Octets(to_other->begin() + 4, to_other->end()), ack(1));
    std::vector<std::uint8_t> published;
    for (const auto& n : d.published()) published.push_back(first_octet(n));
    // The second 0x42 is from the other device. Sender, invoke identifier and content all count:
    // the two copies are missing here, while the reused identifier 1 with 0x44 appears.
    EXPECT_EQ(published, (std::vector<std::uint8_t>{0x42, 0x43, 0x42, 0x44}));

    // Whatever the policy answers, it answers each copy alike.
    Dispatch silent(policy_answering(ConfirmedCOVNotificationResponse::no_response()));
    ASSERT_TRUE(silent.client);
    silent.send(confirmed(1, 0x42));
    silent.send(confirmed(1, 0x42));
    // A copy must not get an acknowledgement that the first one was denied.
    EXPECT_TRUE(silent.replies().empty());
    EXPECT_EQ(silent.published().size(), 1u);
}

TEST(Dispatch, PublishesUnconfirmedNotificationsWithTheirRoutedSource) {
    Dispatch d;
    ASSERT_TRUE(d.client);
    d.send(concat({0x01, 0x00, 0x10, 0x02}, cov));
    d.send(concat({0x01, 0x08, 0x00, 0x05, 0x01, 0x33, 0x10, 0x02}, cov));
    d.send(concat({0x01, 0x00, 0x10, 0x02}, cov_head));  // malformed: nothing published
    EXPECT_TRUE(d.replies().empty());

    // A source network without a source address names the router itself;
    // the wire cannot carry it, so it is dispatched directly.
    DeviceTable devices;
    // Objects of the test's own stand in for the client's tables, so the running client's state is
    // untouched. The handles are the client's, which is how the result reaches the same
    // subscription.
    RefusedAnnouncements refused;
    DeliveredNotifications notifications;
    const auto peer_mac = test::bip_mac("127.0.0.1", d.peer.port());
    UnconfirmedRequest request{UnconfirmedServiceChoice::UNCONFIRMED_COV_NOTIFICATION, Bytes::copy_from(cov)};
    ReceivedApduContext context{peer_mac, RoutedSource{5, {}}, false, std::nullopt};
    // The coroutine receives everything as parameters, which are kept in its frame. Captures would
    // be kept in the lambda object instead, and the coroutine would depend on that object's
    // lifetime.
    run([](const ClientHandles& h, RequestState state, Apdu apdu,
           ReceivedApduContext ctx) -> boost::asio::awaitable<bool> {
        co_await dispatch_request(h, state, apdu, std::move(ctx));
        co_return true;
    }(d.handles(), RequestState{devices, refused, notifications}, request, std::move(context)));

    const auto published = d.published();
    ASSERT_EQ(published.size(), 3u);
    struct Expected {
        std::optional<std::uint16_t> network;
        std::optional<SmallOctets> address;
    };
    // In the third case network 5 is dropped together with the empty address: both fields are set
    // or neither is.
    const Expected expected[] = {{std::nullopt, std::nullopt}, {5, SmallOctets{0x33}}, {std::nullopt, std::nullopt}};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(published[i].delivery, CovDelivery::Unconfirmed);
        // The same for all three, the routed one included: source_mac is the sender on the local
        // network, not the device behind it.
        EXPECT_EQ(test::octets(published[i].source_mac), peer_mac);
        EXPECT_EQ(published[i].source_network, expected[i].network);
        EXPECT_EQ(published[i].source_address, expected[i].address);
    }
}

TEST(Dispatch, IgnoresResponsesThatMatchNoTransaction) {
    Dispatch d;
    ASSERT_TRUE(d.client);
    RawPeer other;
    // Keeps a transaction open under a known invoke identifier. The responses below carry that
    // identifier but come from d.peer, so they fit in everything except the address.
    const auto elsewhere = d.enroll(other);  // waits for another peer
    const std::uint8_t id = elsewhere.invoke_id;
    const Octets responses[] = {
        {0x01, 0x00, 0x20, id, read_property},
        {0x01, 0x00, 0x30, id, read_property, 0x0C},
        {0x01, 0x00, 0x50, id, read_property, 0x91, 0x02, 0x91, 0x1F},
        {0x01, 0x00, 0x60, id, 0x05},
    };
    // In place before the responses go out, so that it records their log lines.
    test::RecordingSink sink;
    for (const Octets& response : responses) d.send(response);
    EXPECT_TRUE(d.replies().empty());
    EXPECT_FALSE(elsewhere.request->finished());
    // Exactly one line for each kind shows that the responses arrived and were set aside. Without
    // this, datagrams lost on the way would pass the test too.
    for (const char* logged :
         {"Received SimpleAck", "Received ComplexAck", "Received Error PDU", "Received Reject PDU"}) {
        EXPECT_EQ(sink.count(logged), 1u) << logged;
    }

    // A duplicate after the request completed finds nothing either.
    const auto here = d.enroll(d.peer);
    const Octets ack = {0x01, 0x00, 0x20, here.invoke_id, read_property};
    d.send(ack);
    d.send(ack);
    EXPECT_TRUE(d.replies().empty());
    // A Simple-ACK carries no data, so the request completes with empty bytes. The second copy
    // neither changes that nor draws an answer.
    EXPECT_EQ(here.request->get(), Result<Bytes>(Bytes{}));
}

TEST(Dispatch, SegmentAcksDriveTheSegmentedRequestOrAreRefused) {
    Dispatch d;
    ASSERT_TRUE(d.client);
    // The client has to know that the peer accepts segments and takes at most 50 octets per APDU.
    // A segment's header takes 6 of these, leaving 44 at most, so 100 octets go out in three
    // segments.
    test::add_device(*d.client, test::bip_mac("127.0.0.1", d.peer.port()), 50,
                     PeerSegmentation::advertised(Segmentation::BOTH));
    const auto request = d.enroll(d.peer, test::pattern(100));  // three segments, window 1
    const std::uint8_t id = request.invoke_id;
    // In the first octet of a confirmed request, 0x08 marks it as segmented and 0x04 says that
    // more segments follow.
    ASSERT_EQ(request.apdu[0] & 0x0C, 0x0C) << "segmented, more follow";

    // Sent by a client, not a server: neither changes anything.
    d.send({0x01, 0x00, 0x40, id, 0x00, 0x01});
    d.send({0x01, 0x00, 0x70, id, 0x05});
    // The lowest bit of the first APDU octet says whether a Segment-ACK or Abort comes from a
    // server. In 0x40 and 0x70 it is clear, so neither belongs to a request this client has made.
    EXPECT_TRUE(d.replies().empty());
    EXPECT_FALSE(request.request->finished());

    // The server's Segment-ACK of segment 0 draws segment 1.
    d.send({0x01, 0x00, 0x41, id, 0x00, 0x01});
    // With a window of one, each segment waits for its acknowledgement, so exactly one datagram is
    // expected here.
    const auto next = d.replies();
    ASSERT_EQ(next.size(), 1u);
    ASSERT_GE(next[0].size(), 6u);
    // The first 2 is the length of the NPDU header. The size check above covers both indexes, the
    // higher being 5.
    EXPECT_EQ(next[0][2 + 2], id);
    EXPECT_EQ(next[0][2 + 3], 1) << "sequence number";

    // One for no transaction at all: Abort 2 from the client.
    const auto idle = static_cast<std::uint8_t>(id + 1);
    // This client has started one request, so the next identifier is unused; the cast wraps 255 to
    // 0. The Abort goes out as 0x70, without the server bit, because the client plays the
    // requesting side.
    d.send({0x01, 0x00, 0x41, idle, 0x00, 0x01});
    EXPECT_EQ(d.replies(), (std::vector<Octets>{{0x01, 0x00, 0x70, idle, 0x02}}));
}

TEST(Dispatch, IAmFillsTheTableAndPublishesItsEvents) {
    Dispatch d;
    ASSERT_TRUE(d.client);
    RawPeer other;
    // Subscribed before the first I-Am is sent, so that the Added event is not missed.
    auto events = d.handles().device_event_tx.subscribe();
    auto collisions = d.handles().device_collision_tx.subscribe();
    const auto first_mac = test::bip_mac("127.0.0.1", d.peer.port());

    d.send(i_am);
    d.send(i_am);
    d.send(i_am, other);  // the same instance from another address
    // An I-Am gets no answer, so this list is empty. The call is still needed: it waits until all
    // three have been handled.
    EXPECT_TRUE(d.replies().empty());

    for (const auto kind : {DeviceEvent::Kind::Added, DeviceEvent::Kind::Updated}) {
        auto event = events.try_receive();
        ASSERT_TRUE(event && std::holds_alternative<DeviceEvent>(*event));
        EXPECT_EQ(std::get<DeviceEvent>(*event).kind, kind);
        EXPECT_EQ(test::octets(std::get<DeviceEvent>(*event).device.mac_address), first_mac);
    }
    // The collision went to its own channel, so the device events end after Added and Updated.
    EXPECT_FALSE(events.try_receive());
    auto collision = collisions.try_receive();
    ASSERT_TRUE(collision && std::holds_alternative<DeviceCollisionEvent>(*collision));
    const auto& c = std::get<DeviceCollisionEvent>(*collision);
    EXPECT_EQ(test::octets(c.existing.mac_address), first_mac);
    EXPECT_EQ(test::octets(c.incoming.mac_address), test::bip_mac("127.0.0.1", other.port()));
    EXPECT_EQ(c.incoming.instance(), 7u);

    std::optional<DiscoveredDevice> kept;
    // The entry is copied out during the visit, so the checks after it do not touch the client's
    // own state.
    test::visit(*d.client, [&](ClientCoreView& core) { kept = core.devices.get(7); });
    ASSERT_TRUE(kept);
    EXPECT_EQ(test::octets(kept->mac_address), first_mac);
}

}  // namespace
}  // namespace bacnet::dispatch_test
