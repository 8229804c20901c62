// The confirmed request path against a scripted peer on loopback: what goes
// on the wire, how the outcome becomes the result, how the request is sized
// and when it is segmented; and the unconfirmed sends.
#include "confirmed_request.hpp"

#include "client_test_support.hpp"

#include <gtest/gtest.h>

namespace bacnet::confirmed_request_test {
namespace {

using namespace std::chrono_literals;
using test::Background;
using test::Captured;
using test::Octets;
using test::pattern;
using test::ScriptedPeer;

constexpr ConfirmedServiceChoice read_property = ConfirmedServiceChoice::READ_PROPERTY;


TEST(TransmittableLength, IsTheSmallerLimitAndNamesTheOneThatBinds) {
    using Kind = LengthBoundedBy::Kind;
    struct Case {
        Kind kind;
        std::uint16_t limit;
        std::uint16_t datalink;
        std::optional<std::uint16_t> length;
        const char* bound;  // the binding limit's text, for a failure
    };
    const Case cases[] = {
        {Kind::PeerAdvertised, 480, 1476, 480, nullptr},
        {Kind::ClientConfigured, 1476, 480, 480, nullptr},
        {Kind::PeerAdvertised, 50, 50, 50, nullptr},
        {Kind::ClientConfigured, 49, 1476, std::nullopt, "this client's configured maximum of 49"},
        {Kind::PeerAdvertised, 1476, 20, std::nullopt, "the transport's limit of 20"},
        // A tie names the peer's limit, not the datalink's.
        {Kind::PeerAdvertised, 40, 40, std::nullopt, "the peer's advertised Max APDU Length Accepted of 40"},
    };
    for (const auto& c : cases) {
        const auto length = check_transmittable_length(c.kind, c.limit, c.datalink);
        if (c.length) {
            EXPECT_EQ(length, Result<std::uint16_t>(*c.length)) << c.limit << "/" << c.datalink;
            continue;
        }
        ASSERT_FALSE(length) << c.limit << "/" << c.datalink;
        const std::uint16_t binding = std::min(c.limit, c.datalink);
        EXPECT_EQ(test::text(length.error()),
                  fmt::format("encoding error: maximum transmittable length {} is below the 50-octet "
                              "MinimumMessageSize every BACnet device accepts (Clause 5.2.1.2); the binding limit "
                              "is {}",
                              binding, c.bound));
    }
}

// Every confirmed request: a local NPDU expecting a reply at normal priority,
// the unsegmented header with this client's limits, the service data.
void expect_plain_request(const Captured& captured, ConfirmedServiceChoice service, const Octets& data) {
    EXPECT_TRUE(captured.npdu.expecting_reply);
    EXPECT_EQ(captured.npdu.priority, 0);
    EXPECT_FALSE(captured.npdu.destination);
    ASSERT_EQ(captured.apdu.size(), data.size() + 4);
    EXPECT_EQ(captured.apdu[0], 0x02) << "unsegmented, segmented response accepted";
    EXPECT_EQ(captured.apdu[1], 0x05) << "maximum segments unspecified, 1476 octets";
    EXPECT_EQ(captured.apdu[3], service.value);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), captured.apdu.begin() + 4));
}

class ConfirmedRequestRoad : public ::testing::TestWithParam<test::Road> {};

TEST_P(ConfirmedRequestRoad, EachOutcomeBecomesItsResult) {
    auto client = test::start_client({}, GetParam());
    ASSERT_TRUE(client);
    ScriptedPeer peer(*client);
    const Octets mac = peer.mac();
    const Octets data = {0x0C, 0x00, 0x00, 0x00, 0x05, 0x19, 0x55};
    const Octets ack = {0x0C, 0x00, 0x00, 0x00, 0x05, 0x19, 0x55, 0x3E, 0x44, 0x42, 0x28, 0x00, 0x00, 0x3F};

    struct Case {
        const char* name;
        std::function<Apdu(std::uint8_t)> reply;
        Result<Bytes> expected;
    };
    const Case cases[] = {
        {"Simple-ACK", [](std::uint8_t id) { return Apdu{SimpleAck{id, read_property}}; }, Bytes{}},
        {"Complex-ACK",
         [&](std::uint8_t id) { return Apdu{ComplexAck{false, false, id, {}, {}, read_property, Bytes::copy_from(ack)}}; },
         Bytes::copy_from(ack)},
        {"Error",
         [](std::uint8_t id) {
             return Apdu{ErrorPdu{id, read_property, ErrorClass::PROPERTY, ErrorCode::UNKNOWN_PROPERTY, {}}};
         },
         fail(Error::protocol(ErrorClass::PROPERTY, ErrorCode::UNKNOWN_PROPERTY))},
        {"Reject", [](std::uint8_t id) { return Apdu{Reject{id, RejectReason::UNRECOGNIZED_SERVICE}}; },
         fail(Error::reject(RejectReason::UNRECOGNIZED_SERVICE))},
        {"Abort", [](std::uint8_t id) { return Apdu{Abort{true, id, AbortReason::SEGMENTATION_NOT_SUPPORTED}}; },
         fail(Error::abort(AbortReason::SEGMENTATION_NOT_SUPPORTED))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Background request(client->confirmed_request(mac, read_property, data), GetParam());
        auto sent = peer.next();
        ASSERT_TRUE(sent);
        expect_plain_request(*sent, read_property, data);
        peer.reply(c.reply(sent->apdu[2]));
        EXPECT_EQ(request.get(), c.expected);
    }
    EXPECT_EQ(test::pending_transactions(*client), 0u);
}

INSTANTIATE_TEST_SUITE_P(Roads, ConfirmedRequestRoad, ::testing::Values(test::Road::pool, test::Road::one_thread),
                         test::road_name);

TEST(ConfirmedRequest, ThePathLimitDecidesBetweenOneApduAndSegments) {
    auto client = test::start_client();
    ASSERT_TRUE(client);
    ScriptedPeer peer(*client);
    const Octets mac = peer.mac();

    // 4 + 1472 octets fill the 1476 the datalink carries.
    const Octets fits = pattern(1472);
    {
        Background request(client->confirmed_request(mac, read_property, fits));
        auto sent = peer.next();
        ASSERT_TRUE(sent);
        expect_plain_request(*sent, read_property, fits);
        peer.reply(SimpleAck{sent->apdu[2], read_property});
        EXPECT_EQ(request.get(), Result<Bytes>(Bytes{}));
    }

    // One octet more: segments of at most 1476 - 6 octets.
    const Octets too_long = pattern(1473);
    Background request(client->confirmed_request(mac, read_property, too_long));
    auto first = peer.next();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->npdu.expecting_reply);
    ASSERT_EQ(first->apdu.size(), 1476u);
    EXPECT_EQ(first->apdu[0], 0x0E) << "segmented, more follows, segmented response accepted";
    EXPECT_EQ(first->apdu[3], 0) << "sequence number";
    EXPECT_EQ(first->apdu[4], 1) << "proposed window size";
    const auto id = first->apdu[2];
    peer.reply(SegmentAck{false, true, id, 0, 1});
    auto second = peer.next();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->apdu[0], 0x0A) << "segmented, last";
    ASSERT_EQ(second->apdu.size(), 6u + 3u);
    EXPECT_EQ(second->apdu[3], 1);
    Octets joined(first->apdu.begin() + 6, first->apdu.end());
    joined.insert(joined.end(), second->apdu.begin() + 6, second->apdu.end());
    EXPECT_EQ(joined, too_long);
    peer.reply(SegmentAck{false, true, id, 1, 1});
    peer.reply(SimpleAck{id, read_property});
    EXPECT_EQ(request.get(), Result<Bytes>(Bytes{}));
}

TEST(ConfirmedRequest, TheDeviceTableDecidesWhetherSegmentsMayGo) {
    const Octets data = pattern(1473);
    struct Case {
        const char* name;
        std::uint32_t max_apdu;
        std::optional<PeerSegmentation> segmentation;  // none: no entry
        std::optional<std::uint32_t> max_segments;
        const char* error;  // null: the request goes out in segments
    };
    const Case cases[] = {
        {"no entry", 0, std::nullopt, std::nullopt, nullptr},
        {"added by hand", 1476, PeerSegmentation::placeholder(), std::nullopt, nullptr},
        {"receives segments", 1476, PeerSegmentation::advertised(Segmentation::RECEIVE), 2, nullptr},
        {"announced none", 1476, PeerSegmentation::advertised(Segmentation::NONE), std::nullopt,
         "segmentation error: request requires segmentation but the peer advertised Segmentation::NONE and cannot "
         "receive segmented requests"},
        {"transmits only", 1476, PeerSegmentation::advertised(Segmentation::TRANSMIT), std::nullopt,
         "segmentation error: request requires segmentation but the peer advertised Segmentation::TRANSMIT and "
         "cannot receive segmented requests"},
        {"one segment at most", 1476, PeerSegmentation::advertised(Segmentation::BOTH), 1,
         "segmentation error: request requires 2 segments but remote accepts at most 1"},
        {"tiny limit", 40, PeerSegmentation::advertised(Segmentation::BOTH), std::nullopt,
         "encoding error: maximum transmittable length 40 is below the 50-octet MinimumMessageSize every BACnet "
         "device accepts (Clause 5.2.1.2); the binding limit is the peer's advertised Max APDU Length Accepted of "
         "40"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = test::start_client();
        ASSERT_TRUE(client);
        ScriptedPeer peer(*client);
        const Octets mac = peer.mac();
        if (c.segmentation) test::add_device(*client, mac, c.max_apdu, *c.segmentation, c.max_segments);
        Background request(client->confirmed_request(mac, read_property, data));
        if (c.error) {
            EXPECT_EQ(test::error_text(request.get()), c.error);
            EXPECT_TRUE(peer.silent_for(50ms)) << "a refused request sends nothing";
            EXPECT_EQ(test::pending_transactions(*client), 0u);
        } else {
            auto first = peer.next();
            ASSERT_TRUE(first);
            EXPECT_EQ(first->apdu[0] & 0x0C, 0x0C) << "segmented with more to follow";
        }
    }
}

// A ReadProperty Simple-ACK from `remote` on network `dnet`, as its router
// forwards it: the NPDU names the remote source.
Octets routed_simple_ack(std::uint16_t dnet, const Octets& remote, std::uint8_t invoke_id) {
    Octets answer{0x01, 0x08, static_cast<std::uint8_t>(dnet >> 8), static_cast<std::uint8_t>(dnet),
                  static_cast<std::uint8_t>(remote.size())};
    answer.insert(answer.end(), remote.begin(), remote.end());
    answer.insert(answer.end(), {0x20, invoke_id, read_property.value});
    return answer;
}

TEST(ConfirmedRequest, RoutedRequestsGoToTheRouterAndFitThePath) {
    auto client = test::start_client();
    ASSERT_TRUE(client);
    ScriptedPeer router(*client);
    const Octets router_mac = router.mac();
    const Octets remote = {10, 0, 0, 9, 0xBA, 0xC0};
    const std::uint16_t dnet = 5;

    // An unlearned path to a 6-octet MAC from a 6-octet MAC carries 207
    // octets: 203 of service data still go in one APDU.
    const Octets fits = pattern(203);
    {
        Background request(client->confirmed_request_routed(router_mac, dnet, remote, read_property, fits));
        auto sent = router.next();
        ASSERT_TRUE(sent);
        EXPECT_TRUE(sent->npdu.expecting_reply);
        EXPECT_EQ(sent->npdu.priority, 0);
        ASSERT_TRUE(sent->npdu.destination);
        EXPECT_EQ(sent->npdu.destination->network, dnet);
        EXPECT_EQ(Octets(sent->npdu.destination->mac.begin(), sent->npdu.destination->mac.end()), remote);
        EXPECT_EQ(sent->npdu.hop_count, 255);
        ASSERT_EQ(sent->apdu.size(), 207u);
        EXPECT_EQ(sent->apdu[0], 0x02);
        EXPECT_EQ(sent->apdu[1], 0x04) << "1476 - (6 + 4) octets on the datalink: 1024 advertised";
        router.send_npdu(routed_simple_ack(dnet, remote, sent->apdu[2]));
        EXPECT_EQ(request.get(), Result<Bytes>(Bytes{}));
    }

    const Octets too_long = pattern(204);
    Background request(client->confirmed_request_routed(router_mac, dnet, remote, read_property, too_long));
    auto first = router.next();
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->npdu.destination);
    EXPECT_EQ(first->npdu.destination->network, dnet);
    EXPECT_EQ(first->apdu.size(), 207u);
    EXPECT_EQ(first->apdu[0], 0x0E);
}

TEST(ConfirmedRequest, ARoutersRefusalOfTheLengthIsThePathsAnswerAndDoesNotQuarantineIt) {
    // With the default time-outs a quarantine would hold the path for 24 s.
    auto client = test::start_client();
    ASSERT_TRUE(client);
    ScriptedPeer router(*client);
    const Octets router_mac = router.mac();
    const Octets remote = {10, 0, 0, 9, 0xBA, 0xC0};
    const std::uint16_t dnet = 5;

    // The request borrows its service data until it ends.
    const Octets refused = pattern(150);
    const Octets fits = pattern(140);
    {
        Background request(client->confirmed_request_routed(router_mac, dnet, remote, read_property, refused));
        auto sent = router.next();
        ASSERT_TRUE(sent);
        ASSERT_EQ(sent->apdu.size(), 154u);
        // Reject-Message-To-Network, reason 4 (message too long), for DNET 5.
        router.send_npdu({0x01, 0x80, 0x03, 0x04, 0x00, 0x05});
        const auto result = request.get();
        ASSERT_FALSE(result);
        EXPECT_EQ(test::text(result.error()), "message is too long for routed path to DNET 5");
    }
    // The next request on the path goes out at once, sized to what the
    // router refused: 154 octets of APDU were too many, 153 are the most.
    // Quarantined, the path would hold it for the four transmissions of the
    // default APDU time-out, 24 s.
    Background request(client->confirmed_request_routed(router_mac, dnet, remote, read_property, fits));
    auto sent = router.next(std::chrono::seconds(10));
    ASSERT_TRUE(sent) << "the path was quarantined";
    EXPECT_EQ(sent->apdu.size(), 144u);
    EXPECT_EQ(sent->apdu[0], 0x02) << "unsegmented";
    router.send_npdu(routed_simple_ack(dnet, remote, sent->apdu[2]));
    EXPECT_EQ(request.get(), Result<Bytes>(Bytes{}));
}

// Behind one router, reads go at once beside a request long enough to draw
// a reject for length, which holds the path: the router's reject is pinned
// on that one, and a second such request waits for it to end.
TEST(ConfirmedRequest, ALengthRejectIsPinnedOnTheOneRequestThatCouldDrawItWhileReadsGoBeside) {
    auto client = test::start_client();
    ASSERT_TRUE(client);
    ScriptedPeer router(*client);
    const Octets router_mac = router.mac();
    const std::uint16_t dnet = 5;
    const auto remote = [](std::uint8_t i) { return Octets{10, 0, 0, i, 0xBA, 0xC0}; };
    std::vector<Octets> remotes;
    for (std::uint8_t i = 0; i < 6; ++i) remotes.push_back(remote(i));
    const Octets refused = pattern(150);
    const Octets next_long = pattern(140);
    const Octets read = {0x0C, 0x00, 0x80, 0x00, 0x01, 0x19, 0x55};

    Background drew(client->confirmed_request_routed(router_mac, dnet, remotes[0], read_property, refused));
    const auto first = router.next();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->apdu.size(), 154u);
    Background waits(client->confirmed_request_routed(router_mac, dnet, remotes[1], read_property, next_long));
    std::vector<std::unique_ptr<Background<Result<Bytes>>>> reads;
    for (std::size_t i = 2; i < remotes.size(); ++i) {
        reads.push_back(std::make_unique<Background<Result<Bytes>>>(
            client->confirmed_request_routed(router_mac, dnet, remotes[i], read_property, read)));
    }
    std::vector<Captured> sent;
    for (std::size_t i = 0; i < reads.size(); ++i) {
        auto captured = router.next();
        ASSERT_TRUE(captured) << "read " << i << " waited for the path";
        ASSERT_EQ(captured->apdu.size(), read.size() + 4) << "only reads go beside the long request";
        sent.push_back(std::move(*captured));
    }
    EXPECT_TRUE(router.silent_for(200ms)) << "the second long request went beside the first";

    // Reject-Message-To-Network, reason 4 (message too long), for DNET 5.
    router.send_npdu({0x01, 0x80, 0x03, 0x04, 0x00, 0x05});
    const auto result = drew.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(test::text(result.error()), "message is too long for routed path to DNET 5");
    for (std::size_t i = 0; i < reads.size(); ++i) {
        const Octets to(sent[i].npdu.destination->mac.begin(), sent[i].npdu.destination->mac.end());
        router.send_npdu(routed_simple_ack(dnet, to, sent[i].apdu[2]));
    }
    for (const auto& answered : reads) EXPECT_EQ(answered->get(), Result<Bytes>(Bytes{}));

    // The path is the second long request's now, sized to the refused
    // length.
    const auto second = router.next();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->apdu.size(), 144u);
    router.send_npdu(routed_simple_ack(dnet, remotes[1], second->apdu[2]));
    EXPECT_EQ(waits.get(), Result<Bytes>(Bytes{}));
}

TEST(ConfirmedRequest, AFailedFirstSendEndsTheTransactionAtOnce) {
    auto client = test::start_client();
    ASSERT_TRUE(client);
    const Octets bad_mac = {127, 0, 1};
    const auto result = test::run(client->confirmed_request(bad_mac, read_property, Octets{0x01}));
    ASSERT_FALSE(result) << "a MAC of three octets is no BACnet/IPv4 address";
    EXPECT_EQ(test::pending_transactions(*client), 0u) << "cancelled before the request returned";
}

// A write waiting for an invoke identifier that no late answer can reach
// starts on the one that another request's answer frees (a request of
// another service to the same device, whose identifiers are its own), in
// the very step that answer is delivered in: both get their own outcome.
TEST(ConfirmedRequest, ARequestStartedOnTheIdentifierAnAnswerFreesLeavesThatAnswerToItsRequest) {
    constexpr ConfirmedServiceChoice write_property = ConfirmedServiceChoice::WRITE_PROPERTY;
    constexpr ConfirmedServiceChoice subscribe_cov = ConfirmedServiceChoice::SUBSCRIBE_COV;
    const Octets write = {0x0C, 0x00, 0x80, 0x00, 0x01, 0x19, 0x55, 0x3E, 0x44, 0x42, 0x28, 0x00, 0x00, 0x3F};
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(fmt::format("round {}", round));
        // An APDU time-out, and so a hold, longer than the round takes.
        auto client = test::start_client(test::quick_config(20000, 0));
        ASSERT_TRUE(client);
        ScriptedPeer device(*client);
        const Octets device_mac = device.mac();
        // Met just now, the device may yet answer twice: each write it
        // answers holds its identifier from its writes. 255 of them.
        for (int i = 0; i < 255; ++i) {
            Background answered(client->confirmed_request(device_mac, write_property, write));
            const auto sent = device.next();
            ASSERT_TRUE(sent) << "write " << i;
            device.reply(SimpleAck{sent->apdu[2], write_property});
            ASSERT_EQ(answered.get(), Result<Bytes>(Bytes{})) << "write " << i;
        }
        // The last identifier goes to a subscription, which is answered later;
        // a Simple-ACK of its service could not be taken for a write's.
        Background elsewhere(client->confirmed_request(device_mac, subscribe_cov, write));
        const auto to_other = device.next();
        ASSERT_TRUE(to_other);
        Background waiting(client->confirmed_request(device_mac, write_property, write));
        ASSERT_TRUE(device.silent_for(200ms)) << "every free identifier could get a late Simple-ACK";

        device.reply(SimpleAck{to_other->apdu[2], subscribe_cov});
        EXPECT_EQ(elsewhere.get(), Result<Bytes>(Bytes{})) << "the answered request lost its answer";
        const auto started = device.next();
        ASSERT_TRUE(started);
        EXPECT_EQ(started->apdu[2], to_other->apdu[2]) << "it starts on the identifier just freed";
        device.reply(SimpleAck{started->apdu[2], write_property});
        EXPECT_EQ(waiting.get(), Result<Bytes>(Bytes{}));
    }
}

TEST(UnconfirmedRequest, GoesWithoutExpectingAReply) {
    auto client = test::start_client();
    ASSERT_TRUE(client);
    ScriptedPeer peer(*client);
    // A port on the client's UDP port at another loopback address hears the
    // client's broadcasts.
    test::StartedBip listener("127.0.0.2", test::port_of(client->local_mac()));
    const Octets data = {0x09, 0x01, 0x19, 0x0A};

    ASSERT_TRUE(test::run(client->unconfirmed_request(peer.mac(), UnconfirmedServiceChoice::WHO_IS, data)));
    auto unicast = peer.next();
    ASSERT_TRUE(unicast);
    EXPECT_EQ(unicast->datagram[1], 0x0A) << "Original-Unicast-NPDU";
    EXPECT_FALSE(unicast->npdu.expecting_reply);
    EXPECT_EQ(unicast->apdu, (Octets{0x10, 0x08, 0x09, 0x01, 0x19, 0x0A}));

    ASSERT_TRUE(test::run(client->broadcast_unconfirmed(UnconfirmedServiceChoice::WHO_IS, data)));
    auto broadcast = test::receive_within(listener.npdus);
    ASSERT_TRUE(broadcast);
    EXPECT_TRUE(broadcast->is_broadcast);
    const auto npdu = decode_npdu(broadcast->npdu);
    ASSERT_TRUE(npdu);
    EXPECT_FALSE(npdu->expecting_reply);
    EXPECT_FALSE(npdu->destination) << "a local broadcast, never DNET 0xFFFF";
    EXPECT_EQ(npdu->payload.to_vector(), (Octets{0x10, 0x08, 0x09, 0x01, 0x19, 0x0A}));
    EXPECT_TRUE(peer.silent_for(50ms)) << "the broadcast goes to 127.255.255.255 only";
}

}  // namespace
}  // namespace bacnet::confirmed_request_test
