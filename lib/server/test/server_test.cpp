#include "bacnet/server/server.hpp"
#include "bacnet/transport/loopback_transport.hpp"
#include "server_state.hpp"

#include "server_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bacnet::server_basics_test {
namespace {

using namespace std::chrono_literals;
using namespace server_test;

// Device 77, named "Test Device".
constexpr std::uint8_t device_id[] = {0x0C, 0x02, 0x00, 0x00, 0x4D};

Octets device_ref() { return Octets(std::begin(device_id), std::end(device_id)); }

// A Confirmed-Request APDU taking replies of up to 1476 octets.
Octets confirmed(std::uint8_t invoke_id, std::uint8_t choice, const Octets& data, std::uint8_t max_apdu_code = 5) {
    return concat({{0x00, max_apdu_code, invoke_id, choice}, data});
}

Octets read_request(std::uint8_t invoke_id, std::uint8_t property) {
    return confirmed(invoke_id, 0x0C, concat({device_ref(), {0x19, property}}));
}

// An application-tagged CharacterString in UTF-8.
Octets character_string(const std::string& text) {
    const auto length = static_cast<std::uint8_t>(text.size() + 1);
    Octets value = length <= 4 ? Octets{static_cast<std::uint8_t>(0x70 | length), 0x00} : Octets{0x75, length, 0x00};
    value.insert(value.end(), text.begin(), text.end());
    return value;
}

Octets write_description(std::uint8_t invoke_id, const std::string& text) {
    const Octets value = character_string(text);
    return confirmed(invoke_id, 0x0F, concat({device_ref(), {0x19, 0x1C, 0x3E}, value, {0x3F}}));
}

Octets read_ack(std::uint8_t invoke_id, std::uint8_t property, const std::string& text) {
    const Octets value = character_string(text);
    return concat({{0x30, invoke_id, 0x0C}, device_ref(), {0x19, property, 0x3E}, value, {0x3F}});
}

TEST(Server, AnswersConfirmedRequestsOnTheWire) {
    ServerFixture f;
    struct Case {
        const char* what;
        Octets request;
        Octets reply;
    };
    const Case cases[] = {
        {"ReadProperty Object_Name", read_request(1, 0x4D), read_ack(1, 0x4D, "Test Device")},
        {"unknown object: (OBJECT, UNKNOWN_OBJECT)",
         confirmed(2, 0x0C, {0x0C, 0x00, 0x00, 0x00, 0x05, 0x19, 0x55}),
         {0x50, 0x02, 0x0C, 0x91, 0x01, 0x91, 0x1F}},
        {"unknown property: (PROPERTY, UNKNOWN_PROPERTY)", read_request(3, 0x55),
         {0x50, 0x03, 0x0C, 0x91, 0x02, 0x91, 0x20}},
        // An index does not make a property the object lacks any less
        // unknown; on one it has that is no array, it is refused as such.
        {"unknown property with an index", confirmed(10, 0x0C, concat({device_ref(), {0x19, 0x55, 0x29, 0x01}})),
         {0x50, 0x0A, 0x0C, 0x91, 0x02, 0x91, 0x20}},
        {"index on no array: (PROPERTY, PROPERTY_IS_NOT_AN_ARRAY)",
         confirmed(11, 0x0C, concat({device_ref(), {0x19, 0x4D, 0x29, 0x01}})),
         {0x50, 0x0B, 0x0C, 0x91, 0x02, 0x91, 0x32}},
        {"ReadPropertyMultiple, unknown property with an index",
         confirmed(12, 0x0E, concat({device_ref(), {0x1E, 0x09, 0x55, 0x19, 0x01, 0x1F}})),
         concat({{0x30, 0x0C, 0x0E}, device_ref(),
                 {0x1E, 0x29, 0x55, 0x39, 0x01, 0x5E, 0x91, 0x02, 0x91, 0x20, 0x5F, 0x1F}})},
        {"ReadPropertyMultiple, index on no array",
         confirmed(13, 0x0E, concat({device_ref(), {0x1E, 0x09, 0x4D, 0x19, 0x01, 0x1F}})),
         concat({{0x30, 0x0D, 0x0E}, device_ref(),
                 {0x1E, 0x29, 0x4D, 0x39, 0x01, 0x5E, 0x91, 0x02, 0x91, 0x32, 0x5F, 0x1F}})},
        {"undecodable service data: (SERVICES, OTHER)", confirmed(4, 0x0C, {0x0C, 0x02}),
         {0x50, 0x04, 0x0C, 0x91, 0x05, 0x91, 0x00}},
        {"unrecognized service 18", confirmed(5, 18, {}), {0x60, 0x05, 0x09}},
        {"service choice above the table", confirmed(6, 200, {}), {0x60, 0x06, 0x09}},
        {"ConfirmedTextMessage without its data: Reject MISSING_REQUIRED_PARAMETER", confirmed(7, 19, {}),
         {0x60, 0x07, 0x05}},
        // Every property of the Device does not fit in 50 octets.
        {"Complex-ACK too long: Abort SEGMENTATION_NOT_SUPPORTED",
         confirmed(8, 0x0E, concat({device_ref(), {0x1E, 0x09, 0x08, 0x1F}}), 0x00), {0x71, 0x08, 0x04}},
        {"segmented request: Abort SEGMENTATION_NOT_SUPPORTED",
         concat({{0x08, 0x05, 0x09, 0x00, 0x01, 0x0C}, device_ref(), {0x19, 0x4D}}), {0x71, 0x09, 0x04}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(f.exchange(c.request), c.reply);
    }
}

// Every served service: a request without the parameters it requires is
// rejected MISSING_REQUIRED_PARAMETER; one with octets after its last
// parameter (or any, for GetAlarmSummary) TOO_MANY_ARGUMENTS. Requests
// whose parameters are all optional are answered.
TEST(Server, RequestsMissingOrExceedingTheirParametersAreRejected) {
    ServerFixture f;
    constexpr std::uint8_t missing = 0x05;
    constexpr std::uint8_t too_many = 0x07;
    const std::uint8_t required[] = {0, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 15, 16, 17, 19, 20, 26, 27, 28, 30, 32, 33};
    std::uint8_t invoke_id = 1;
    for (const std::uint8_t choice : required) {
        SCOPED_TRACE(static_cast<int>(choice));
        EXPECT_EQ(f.exchange(confirmed(invoke_id, choice, {})), (Octets{0x60, invoke_id, missing}));
        ++invoke_id;
    }
    const Octets trailing{0x00};
    struct Case {
        const char* what;
        std::uint8_t choice;
        Octets whole;
    };
    const Case cases[] = {
        {"ReadProperty", 0x0C, concat({device_ref(), {0x19, 0x4D}})},
        {"ReadProperty with an index", 0x0C, concat({device_ref(), {0x19, 0x4C, 0x29, 0x01}})},
        {"WriteProperty at a priority", 0x0F, concat({device_ref(), {0x19, 0x1C, 0x3E, 0x71, 0x00, 0x3F, 0x49, 0x08}})},
        {"DeleteObject", 11, {0xC4, 0x00, 0x00, 0x00, 0x09}},
        {"DeviceCommunicationControl", 17, {0x19, 0x00}},
        {"ReinitializeDevice", 20, {0x09, 0x00}},
        {"AtomicReadFile", 6, {0xC4, 0x02, 0x80, 0x00, 0x01, 0x0E, 0x31, 0x00, 0x21, 0x10, 0x0F}},
        {"SubscribeCOV", 5, {0x09, 0x01, 0x1C, 0x00, 0x00, 0x00, 0x09}},
        {"GetEventInformation", 29, {0x0C, 0x00, 0x00, 0x00, 0x09}},
        {"ReadRange by position", 26, concat({device_ref(), {0x19, 0x4C, 0x3E, 0x21, 0x01, 0x31, 0x01, 0x3F}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(f.exchange(confirmed(invoke_id, c.choice, concat({c.whole, trailing}))),
                  (Octets{0x60, invoke_id, too_many}));
        ++invoke_id;
    }
    // GetAlarmSummary takes nothing; GetEventInformation nothing required.
    EXPECT_EQ(f.exchange(confirmed(invoke_id, 3, {0x00})), (Octets{0x60, invoke_id, too_many}));
    ++invoke_id;
    EXPECT_EQ(f.exchange(confirmed(invoke_id, 3, {})), (Octets{0x30, invoke_id, 0x03}));
    ++invoke_id;
    const auto events = f.exchange(confirmed(invoke_id, 29, {}));
    ASSERT_TRUE(events);
    EXPECT_EQ((Octets(events->begin(), events->begin() + 3)), (Octets{0x30, invoke_id, 29}));
}

TEST(Server, ReadPropertyMultipleAnswersWithOneAck) {
    ServerFixture f;
    const auto reply = f.exchange(confirmed(1, 0x0E, concat({device_ref(), {0x1E, 0x09, 0x4D, 0x1F}})));
    ASSERT_TRUE(reply);
    const Octets name{'T', 'e', 's', 't', ' ', 'D', 'e', 'v', 'i', 'c', 'e'};
    EXPECT_EQ(*reply, concat({{0x30, 0x01, 0x0E}, device_ref(), {0x1E, 0x29, 0x4D, 0x4E, 0x75, 0x0C, 0x00}, name,
                              {0x4F, 0x1F}}));
}

TEST(Server, WritesAreReadBackAndAnAnsweredRequestRepeatedIsHandledAgain) {
    ServerFixture f;
    EXPECT_EQ(f.exchange(write_description(1, "abc")), (Octets{0x20, 0x01, 0x0F}));
    EXPECT_EQ(f.exchange(read_request(2, 0x1C)), read_ack(2, 0x1C, "abc"));
    EXPECT_EQ(f.exchange(write_description(3, "xyz")), (Octets{0x20, 0x03, 0x0F}));
    // Invoke identifiers come back: the first write, repeated after its
    // reply, is a new request and is carried out again.
    EXPECT_EQ(f.exchange(write_description(1, "abc")), (Octets{0x20, 0x01, 0x0F}));
    EXPECT_EQ(f.exchange(read_request(4, 0x1C)), read_ack(4, 0x1C, "abc"));
    // A refused write: the Object_Name is not writable.
    const auto refused = f.exchange(
        confirmed(6, 0x0F, concat({device_ref(), {0x19, 0x4D, 0x3E, 0x72, 0x00, 'x', 0x3F}})));
    EXPECT_EQ(refused, (Octets{0x50, 0x06, 0x0F, 0x91, 0x02, 0x91, 0x28}));
}

TEST(Server, AThousandAlternatingWritesUnderReusedIdentifiersAreAllApplied) {
    ServerFixture f;
    // One identifier for every request, then identifiers that wrap; each
    // write is read back under the same identifier as well.
    for (const bool wrapping : {false, true}) {
        SCOPED_TRACE(wrapping ? "wrapping identifiers" : "one identifier");
        for (int i = 0; i < 1000; ++i) {
            const auto id = static_cast<std::uint8_t>(wrapping ? i % 256 : 7);
            const std::string text = i % 2 == 0 ? "on" : "off";
            ASSERT_EQ(f.exchange(write_description(id, text)), (Octets{0x20, id, 0x0F})) << "write " << i;
            ASSERT_EQ(f.exchange(read_request(id, 0x1C)), read_ack(id, 0x1C, text)) << "read " << i;
        }
    }
    EXPECT_EQ(tracked_requests(*f.server->state()), 0u);
}

TEST(Server, ADuplicateOfARequestStillBeingHandledGetsNoReply) {
    ServerFixture f;
    // The first copy of request 1 is being handled: the test holds its
    // admission, as a handler holds it until the reply goes out.
    auto decoded = decode_apdu(Bytes::copy_from(read_request(1, 0x4D)));
    ASSERT_TRUE(decoded);
    const ServerState& state = *f.server->state();
    auto first = on_server_call(state, [&] {
        return f.server->state()->tracker.begin(SmallOctets{0x02}, std::nullopt, std::get<ConfirmedRequest>(*decoded));
    });
    ASSERT_TRUE(first && first->tracked());
    // Its copy gets no reply (it would come before the next one's).
    f.send(read_request(1, 0x4D));
    f.send(read_request(2, 0x4D));
    EXPECT_EQ(f.next_reply(), read_ack(2, 0x4D, "Test Device"));
    // Once the first copy's reply is out, the same request is a new one.
    on_server_call(state, [&] {
        first.reset();
        return true;
    });
    EXPECT_EQ(f.exchange(read_request(1, 0x4D)), read_ack(1, 0x4D, "Test Device"));
    EXPECT_EQ(f.next_npdu(300ms), std::nullopt);
}

TEST(Server, WritePropertyMultipleAppliesWritesAndNamesTheFailingOne) {
    ServerFixture f;
    // Description := "ok", then Object_Name (not writable).
    const Octets request = confirmed(
        1, 0x10,
        concat({device_ref(), {0x1E, 0x09, 0x1C, 0x2E, 0x73, 0x00, 'o', 'k', 0x2F, 0x09, 0x4D, 0x2E, 0x72, 0x00, 'x',
                               0x2F, 0x1F}}));
    const auto reply = f.exchange(request);
    ASSERT_TRUE(reply);
    ASSERT_GE(reply->size(), 3u);
    EXPECT_EQ((Octets{(*reply)[0], (*reply)[1], (*reply)[2]}), (Octets{0x50, 0x01, 0x10}));
    // The formal body: [0] class and code, [1] the failing reference.
    EXPECT_EQ(Octets(reply->begin() + 3, reply->end()),
              concat({{0x0E, 0x91, 0x02, 0x91, 0x28, 0x0F, 0x1E, 0x0C}, Octets(device_id + 1, device_id + 5),
                      {0x19, 0x4D, 0x1F}}));
    EXPECT_EQ(f.exchange(read_request(2, 0x1C)), read_ack(2, 0x1C, "ok"));
}

TEST(Server, RepliesThroughTheRouterToARoutedRequester) {
    ServerFixture f;
    // SNET 5, SADR 0x33, expecting a reply.
    ASSERT_TRUE(f.inject(concat({{0x01, 0x0C, 0x00, 0x05, 0x01, 0x33}, read_request(1, 0x4D)})));
    EXPECT_EQ(f.next_npdu(), concat({{0x01, 0x20, 0x00, 0x05, 0x01, 0x33, 0xFF}, read_ack(1, 0x4D, "Test Device")}));
}

TEST(Server, DropsWhatItMustNotAnswer) {
    ServerFixture f;
    f.send({0xF0});                    // no APDU type 15
    f.send({0x20, 0x01, 0x0C});        // a Simple-ACK nobody waits for
    f.send({0x10, 0x04});              // UnconfirmedPrivateTransfer: ignored
    EXPECT_EQ(f.exchange(read_request(1, 0x4D)), read_ack(1, 0x4D, "Test Device"));

    f.server->state()->communication->set(CommunicationState::Disable);
    f.send(read_request(2, 0x4D));
    f.send(confirmed(3, 18, {}));
    f.send({0x10, 0x08});
    EXPECT_EQ(f.next_reply(300ms), std::nullopt);
    f.server->state()->communication->set(CommunicationState::DisableInitiation);
    EXPECT_EQ(f.exchange(read_request(4, 0x4D)), read_ack(4, 0x4D, "Test Device"));
}

TEST(Server, ReassemblesSegmentedRequestsWhenConfiguredTo) {
    ServerConfig config;
    config.segmentation_supported = Segmentation::BOTH;
    ServerFixture f(config);
    // ReadProperty Object_Name in two segments, window 2.
    const Octets first{0x0C, 0x05, 0x21, 0x00, 0x02, 0x0C, 0x0C, 0x02, 0x00, 0x00};
    const Octets last{0x08, 0x05, 0x21, 0x01, 0x02, 0x0C, 0x4D, 0x19, 0x4D};
    f.send(first);
    f.send(last);
    EXPECT_EQ(f.next_reply(), (Octets{0x41, 0x21, 0x01, 0x02}));
    EXPECT_EQ(f.next_reply(), read_ack(0x21, 0x4D, "Test Device"));

    // A client Abort ends the reassembly: the later segment has no start.
    f.send(first);
    f.send({0x70, 0x21, 0x00});
    f.send(last);
    EXPECT_EQ(f.next_reply(), (Octets{0x71, 0x21, 0x02}));
}

TEST(Server, SendsALongComplexAckInSegmentsWhenAllowed) {
    ServerConfig config;
    config.segmentation_supported = Segmentation::BOTH;
    ServerFixture f(config);
    const Octets every_property = concat({device_ref(), {0x1E, 0x09, 0x08, 0x1F}});
    const auto whole = f.exchange(confirmed(0x41, 0x0E, every_property));
    ASSERT_TRUE(whole);
    ASSERT_GT(whole->size(), 50u);
    const Octets expected(whole->begin() + 3, whole->end());

    // Segmented replies accepted, at most 50 octets each.
    const Octets request = concat({{0x02, 0x00, 0x40, 0x0E}, every_property});
    // Receives the segments, acknowledging each after a burst of stray
    // Segment-ACKs; the first time, a copy of the request goes out after
    // the first segment.
    const auto receive_segments = [&](bool send_a_copy) {
        Octets joined;
        bool last = false;
        for (unsigned sequence = 0; !last && sequence < 64; ++sequence) {
            const auto segment = f.next_npdu();
            if (!segment) {
                ADD_FAILURE() << "no segment " << sequence;
                return joined;
            }
            // Sent expecting a reply: the Segment-ACK.
            EXPECT_EQ((Octets{(*segment)[0], (*segment)[1]}), (Octets{0x01, 0x04}));
            EXPECT_LE(segment->size() - 2, 50u);
            last = (*segment)[2] == 0x38;
            EXPECT_EQ((Octets(segment->begin() + 2, segment->begin() + 7)),
                      (Octets{static_cast<std::uint8_t>(last ? 0x38 : 0x3C), 0x40,
                              static_cast<std::uint8_t>(sequence), 0x01, 0x0E}));
            joined.insert(joined.end(), segment->begin() + 7, segment->end());
            // A copy of a request whose reply is still being sent is dropped.
            if (send_a_copy && sequence == 0) f.send(request);
            for (int stray = 0; stray < 20; ++stray) {
                f.send({0x40, 0x40, static_cast<std::uint8_t>(sequence + 1 + stray % 3), 0x01});
            }
            f.send({0x40, 0x40, static_cast<std::uint8_t>(sequence), 0x01});
        }
        EXPECT_TRUE(last);
        return joined;
    };
    f.send(request);
    EXPECT_EQ(receive_segments(true), expected);
    EXPECT_TRUE(test::eventually([&] { return segmented_senders(*f.server->state()) == 0; }));
    EXPECT_EQ(f.next_npdu(200ms), std::nullopt);
    // Once the last segment is acknowledged the same request is a new one.
    f.send(request);
    EXPECT_EQ(receive_segments(false), expected);
    EXPECT_TRUE(test::eventually([&] { return tracked_requests(*f.server->state()) == 0; }));

    // A client Abort ends a running send at once.
    f.send(concat({{0x02, 0x00, 0x42, 0x0E}, every_property}));
    ASSERT_TRUE(f.next_npdu());
    ASSERT_EQ(segmented_senders(*f.server->state()), 1u);
    f.send({0x70, 0x42, 0x00});
    EXPECT_TRUE(test::eventually([&] { return segmented_senders(*f.server->state()) == 0; }));
    EXPECT_EQ(f.next_npdu(200ms), std::nullopt);
}

// The client's Segment-ACKs set the window: after the first segment it asks
// for windows of three, and each Segment-ACK, positive or negative, moves it.
TEST(Server, SendsTheWindowTheClientsSegmentAcksAskFor) {
    ServerConfig config;
    config.segmentation_supported = Segmentation::BOTH;
    ServerFixture f(config);
    const Octets every_property = concat({device_ref(), {0x1E, 0x09, 0x08, 0x1F}});
    f.send(concat({{0x02, 0x00, 0x43, 0x0E}, every_property}));
    const auto sequences = [&](std::size_t count) {
        std::vector<unsigned> seen;
        for (std::size_t i = 0; i < count; ++i) {
            const auto segment = f.next_npdu();
            if (!segment) break;
            seen.push_back((*segment)[4]);
        }
        return seen;
    };
    EXPECT_EQ(sequences(1), (std::vector<unsigned>{0}));
    f.send({0x40, 0x43, 0x00, 0x03});
    EXPECT_EQ(sequences(3), (std::vector<unsigned>{1, 2, 3}));
    // Segment 3 went missing: a negative Segment-ACK for 2, window 2.
    f.send({0x42, 0x43, 0x02, 0x02});
    EXPECT_EQ(sequences(2), (std::vector<unsigned>{3, 4}));
    // Acknowledging within the window sends from the segment after it.
    f.send({0x40, 0x43, 0x03, 0x03});
    EXPECT_EQ(sequences(3), (std::vector<unsigned>{4, 5, 6}));
    EXPECT_EQ(f.next_npdu(200ms), std::nullopt);
    f.send({0x70, 0x43, 0x00});
    EXPECT_TRUE(test::eventually([&] { return segmented_senders(*f.server->state()) == 0; }));
}

TEST(Server, AnswersWhoIsWithIAm) {
    ServerConfig config;
    config.vendor_id = 260;
    ServerFixture f(config);
    // Device 77, 1476 octets, no segmentation, vendor 260.
    const Octets i_am = concat({{0x10, 0x00, 0xC4, 0x02, 0x00, 0x00, 0x4D, 0x22, 0x05, 0xC4, 0x91, 0x03, 0x22, 0x01,
                                 0x04}});
    struct Case {
        const char* what;
        Octets who_is;
        bool answered;
    };
    const Case cases[] = {
        {"no limits", {0x10, 0x08}, true},
        {"77 to 77", {0x10, 0x08, 0x09, 0x4D, 0x19, 0x4D}, true},
        {"78 to 96", {0x10, 0x08, 0x09, 0x4E, 0x19, 0x60}, false},
        {"a high limit alone reads as no limits", {0x10, 0x08, 0x19, 0x05}, true},
        {"octets after the limits", {0x10, 0x08, 0x09, 0x4D, 0x19, 0x4D, 0x00}, false},
        {"octets that are no limit", {0x10, 0x08, 0x00}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        f.send(c.who_is);
        auto reply = test::receive_within(f.inbox, c.answered ? 5000ms : 300ms);
        ASSERT_EQ(reply.has_value(), c.answered);
        if (!reply) continue;
        EXPECT_TRUE(reply->is_broadcast);
        EXPECT_EQ(reply->npdu.to_vector(), concat({{0x01, 0x00}, i_am}));
    }
    // Through a router: to the requester alone.
    ASSERT_TRUE(f.inject({0x01, 0x08, 0x00, 0x05, 0x01, 0x33, 0x10, 0x08}));
    auto routed = test::receive_within(f.inbox);
    ASSERT_TRUE(routed);
    EXPECT_FALSE(routed->is_broadcast);
    EXPECT_EQ(routed->npdu.to_vector(), concat({{0x01, 0x20, 0x00, 0x05, 0x01, 0x33, 0xFF}, i_am}));
}

// The Device object states what the server itself announces and uses: the
// vendor of its I-Am, and the time it waits for the answer to each of its
// confirmed notifications.
TEST(Server, TheDeviceStatesTheVendorAndTimeoutTheServerUses) {
    struct Case {
        std::uint16_t vendor_id;
        std::uint64_t apdu_timeout_ms;
        Octets vendor;
        Octets timeout;
    };
    const Case cases[] = {
        {0, 3000, {0x21, 0x00}, {0x22, 0x0B, 0xB8}},
        {260, 5000, {0x22, 0x01, 0x04}, {0x22, 0x13, 0x88}},
    };
    for (const Case& c : cases) {
        ServerConfig config;
        config.vendor_id = c.vendor_id;
        config.apdu_timeout_ms = c.apdu_timeout_ms;
        ServerFixture f(config);
        EXPECT_EQ(f.exchange(read_request(1, 0x78)),
                  concat({{0x30, 1, 0x0C}, device_ref(), {0x19, 0x78, 0x3E}, c.vendor, {0x3F}}));
        EXPECT_EQ(f.exchange(read_request(2, 0x0B)),
                  concat({{0x30, 2, 0x0C}, device_ref(), {0x19, 0x0B, 0x3E}, c.timeout, {0x3F}}));
    }
}

TEST(Server, TimeSynchronizationSetsTheDeviceClockSilently) {
    auto told = std::make_shared<std::atomic<int>>(0);
    ServerConfig config;
    config.time_sync_notice = [told](const TimeSyncData&) { ++*told; };
    // 2024-06-15 (a Saturday) 12:00:00.00.
    const Octets sync{0x10, 0x06, 0xA4, 0x7C, 0x06, 0x0F, 0x06, 0xB4, 0x0C, 0x00, 0x00, 0x00};
    {
        ServerFixture with_clock(config, ClockMode{});
        with_clock.send(sync);
        EXPECT_TRUE(test::eventually([&] { return told->load() == 1; }));
        const ServerState& state = *with_clock.server->state();
        const auto frame = on_server_call(state, [&state] { return state.clock->read_clock(); });
        ASSERT_TRUE(frame);
        EXPECT_EQ((std::array<int, 4>{frame->year, frame->month, frame->day, frame->hour}),
                  (std::array<int, 4>{124, 6, 15, 12}));
        EXPECT_EQ(with_clock.next_reply(100ms), std::nullopt);
    }
    ServerFixture without_clock(config);
    without_clock.send(sync);
    EXPECT_EQ(without_clock.exchange(read_request(1, 0x4D)), read_ack(1, 0x4D, "Test Device"));
    EXPECT_EQ(told->load(), 1);
}

TEST(ServerBuild, ChecksTheConfiguration) {
    ServerBuilder bare;
    bare.database(device_database());
    const auto missing = run(bare.build());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "encoding error: transport not set on ServerBuilder");

    struct Case {
        std::uint32_t configured;
        std::optional<std::uint16_t> built;
    };
    for (const Case c : {Case{1476, 1476}, Case{2000, 1476}, Case{480, 480}, Case{50, 50}, Case{500, std::nullopt}}) {
        SCOPED_TRACE(c.configured);
        auto [ours, theirs] = LoopbackTransport::pair({0x01}, {0x02}, 4);
        ServerConfig config;
        config.max_apdu_length = c.configured;
        ServerBuilder builder;
        builder.transport(std::make_unique<LoopbackTransport>(std::move(ours))).database(device_database()).config(config);
        auto built = run(builder.build());
        ASSERT_EQ(built.has_value(), c.built.has_value());
        if (built) {
            EXPECT_EQ((*built)->config().max_apdu_length, *c.built);
            EXPECT_EQ((*built)->local_mac(), SmallOctets{0x01});
            stop(**built);
        } else {
            EXPECT_EQ(built.error().message(),
                      "encoding error: invalid max-APDU-length 500; expected one of 50, 128, 206, 480, 1024, 1476");
        }
    }
    EXPECT_EQ(event_enrollment_period(0), std::chrono::seconds(1));
    EXPECT_EQ(event_enrollment_period(10), std::chrono::seconds(10));
}

TEST(ServerBuild, AStartThatFailsHandsBackADatabaseOfItsOwn) {
    // A datalink started already cannot start for the server.
    auto [ours, theirs] = LoopbackTransport::pair({0x01}, {0x02}, 4);
    auto taken = std::make_unique<LoopbackTransport>(std::move(ours));
    ASSERT_TRUE(run(taken->start()));
    ServerBuilder builder;
    builder.transport(std::move(taken)).database(device_database());
    const auto built = run(builder.build());
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message(), "encoding error: loopback transport already started");

    // The server's state is gone; the Device reads without it, and holds
    // no subscription.
    const ObjectDatabase database = builder.take_database();
    const BACnetObject* device = database.get({ObjectType::DEVICE, 77});
    ASSERT_NE(device, nullptr);
    const auto subscriptions = device->read_property(PropertyIdentifier::ACTIVE_COV_SUBSCRIPTIONS, std::nullopt);
    ASSERT_TRUE(subscriptions);
    EXPECT_EQ(subscriptions->as<PropertyValue::ApplicationData>()->octets, Octets{});
}

// A task that is gone lets go of the datalink: the peer's sends then fail.
bool datalink_released(ServerFixture& f) {
    return test::eventually([&] { return !f.inject(concat({{0x01, 0x04}, read_request(9, 0x4D)})); });
}

TEST(ServerLifecycle, StopEndsTheTasksAndANewServerAnswers) {
    {
        ServerFixture f;
        EXPECT_EQ(f.exchange(read_request(1, 0x4D)), read_ack(1, 0x4D, "Test Device"));
        const runtime::TaskHandle task = f.server->receive_task();
        stop(*f.server);
        EXPECT_TRUE(task.finished());
        EXPECT_FALSE(f.server->receive_task());
        stop(*f.server);  // a second stop does nothing
        f.server.reset();
        EXPECT_TRUE(datalink_released(f));
    }
    ServerFixture again;
    EXPECT_EQ(again.exchange(read_request(1, 0x4D)), read_ack(1, 0x4D, "Test Device"));
}

TEST(ServerLifecycle, ReleasingWithoutStopLeavesNoTaskRunning) {
    ServerFixture f;
    EXPECT_EQ(f.exchange(read_request(1, 0x4D)), read_ack(1, 0x4D, "Test Device"));
    const runtime::TaskHandle task = f.server->receive_task();
    const std::weak_ptr<ServerState> state = f.server->state();
    f.server.reset();
    EXPECT_TRUE(test::eventually([&] { return task.finished(); }));
    EXPECT_TRUE(test::eventually([&] { return state.expired(); }));
    EXPECT_TRUE(datalink_released(f));
}

}  // namespace
}  // namespace bacnet::server_basics_test
