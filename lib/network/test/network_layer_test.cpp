/*
 * Exercises `NetworkLayer` against an in-memory loopback pair, with the test playing the remote
 * device. Frames injected through `peer` travel up to an APDU queue, a network-control queue or
 * the raw NPDU queue, while what the layer sends comes back through `sent` and is compared octet
 * by octet. `Fixture` builds both ends and starts the peer, but leaves the layer unstarted,
 * because the road is chosen by what a test calls first: `enable_network_control_receiver`, then
 * `start`, or else `start_direct`. Discards leave nothing in a queue, so they are checked through
 * the recorded log lines.
 */
#include "bacnet/network/network_layer.hpp"
#include "bacnet/transport/loopback_transport.hpp"

#include "transport_test_support.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace bacnet {
namespace {

using namespace std::chrono_literals;
using test::run;
using Octets = std::vector<std::uint8_t>;

constexpr std::string_view layer_target = "bacnet_network::layer";

// Uses EXPECT rather than ASSERT because a fatal assertion returns without a value and so compiles
// only in functions returning void. `take` is called on an rvalue, so the buffer is given up to
// the caller.
Octets npdu_octets(const Npdu& npdu) {
    ByteBuffer buffer;
    EXPECT_TRUE(encode_npdu(buffer, npdu));
    return std::move(buffer).take();
}

// The marker is the last payload octet and tells otherwise equal frames apart. With no destination
// set, the NPDU counts as addressed to this device; tests add a destination or source before
// injecting it.
Npdu apdu_npdu(std::uint8_t marker) {
    Npdu npdu;
    npdu.payload = Bytes::copy_from(Octets{0x10, 0x08, marker});
    return npdu;
}

Npdu network_message(NetworkMessageType type) {
    Npdu npdu;
    npdu.network_message = true;
    npdu.message_type = type;
    return npdu;
}

// A layer over one end of a loopback pair; the test drives the other end.
struct Fixture {
    // `ours` has MAC 0x0A and `theirs` 0x0B, so received frames show 0x0B as their source and
    // `local_mac` gives 0x0A. `capacity` bounds how many frames can wait: a send into a full queue
    // suspends, so a test that injects everything before reading must stay within it.
    explicit Fixture(std::size_t capacity = 16) {
        auto [ours, theirs] = LoopbackTransport::pair({0x0A}, {0x0B}, capacity);
        layer = std::make_unique<NetworkLayer>(std::make_unique<LoopbackTransport>(std::move(ours)));
        peer = std::make_unique<LoopbackTransport>(std::move(theirs));
        auto inbox = run(peer->start());
        EXPECT_TRUE(inbox);
        sent = *inbox;
    }

    ApduReceiver start() {
        auto apdus = run(layer->start());
        EXPECT_TRUE(apdus) << (apdus ? "" : apdus.error().message());
        return apdus ? *apdus : ApduReceiver{};
    }

    // The unicast carries an empty destination MAC, which is enough here because a pair has a
    // single other end. A failed ASSERT leaves this function but not the calling test, which then
    // runs on with the failure recorded.
    void inject(const Octets& octets, bool broadcast = false) {
        auto done = broadcast ? run(peer->send_broadcast(octets)) : run(peer->send_unicast(octets, Octets{}));
        ASSERT_TRUE(done);
    }
    void inject(const Npdu& npdu, bool broadcast = false) { inject(npdu_octets(npdu), broadcast); }

    std::unique_ptr<NetworkLayer> layer;
    std::unique_ptr<LoopbackTransport> peer;
    NpduReceiver sent;  // what the layer transmits
};

// The same rules on both roads: the dispatch task's APDU queue (false), and
// the NPDU queue of start_direct read through local_apdu (true).
class DeliveryRoad : public ::testing::TestWithParam<bool> {};

TEST_P(DeliveryRoad, DeliversLocalApdusAndDiscardsOtherNetworks) {
    // Declared before the fixture, so it is already recording when the layer is built and is
    // destroyed after it.
    test::RecordingSink sink;
    Fixture f;
    const bool direct = GetParam();
    std::optional<ApduReceiver> queued;
    std::optional<NpduReceiver> npdus;
    if (direct) {
        auto started = run(f.layer->start_direct());
        ASSERT_TRUE(started);
        npdus = std::move(*started);
    } else {
        queued = f.start();
    }
    // The next APDU for this device; what is not one is passed over.
    const auto next_apdu = [&]() -> std::optional<ReceivedApdu> {
        if (!direct) return test::receive_within(*queued);
        // On the direct road the raw queue also holds the frames that are to be discarded, so one
        // call may read several. The bound of 16 exceeds the nine frames injected below, and
        // `local_apdu` giving nothing means moving on to the next frame.
        for (int frames = 0; frames < 16; ++frames) {
            auto frame = test::receive_within(*npdus);
            if (!frame) return std::nullopt;
            if (auto apdu = local_apdu(std::move(*frame))) return apdu;
        }
        return std::nullopt;
    };

    // The four addressed frames cover the destination and source cases: network 0xFFFF is the
    // global broadcast and is accepted, a source network alone does not stop local delivery, and
    // network 5 is foreign whether it names a station or, with an empty address, all stations
    // there.
    Npdu global = apdu_npdu(4);
    global.destination = NpduAddress{0xFFFF, {}};
    Npdu routed_here = apdu_npdu(5);
    routed_here.source = NpduAddress{7, {0x33}};
    Npdu for_network_5 = apdu_npdu(3);
    for_network_5.destination = NpduAddress{5, {0x01}};
    Npdu broadcast_on_5 = apdu_npdu(8);
    broadcast_on_5.destination = NpduAddress{5, {}};

    f.inject(apdu_npdu(1));
    f.inject(apdu_npdu(2), true);
    f.inject(for_network_5);
    f.inject(global);
    f.inject(routed_here);
    f.inject(Octets{0x01});  // truncated
    f.inject(network_message(NetworkMessageType::I_AM_ROUTER_TO_NETWORK));
    f.inject(broadcast_on_5, true);
    // A deliverable frame goes last on purpose. Once marker 9 has been read, the discards before
    // it have been handled too, so the log checks below need no waiting.
    f.inject(apdu_npdu(9));

    struct Expected {
        std::uint8_t marker;
        bool is_broadcast;
        bool group_delivery;
        std::optional<NpduAddress> source_network;
    };
    // Marker 4 shows why the two flags are separate: it arrives as a link unicast, so
    // `is_broadcast` is false, yet its destination 0xFFFF makes it a group delivery. Markers 3 and
    // 8 are absent because network 5 is not local.
    const Expected expected[] = {
        {1, false, false, std::nullopt},
        {2, true, true, std::nullopt},
        {4, false, true, std::nullopt},
        {5, false, false, NpduAddress{7, {0x33}}},
        {9, false, false, std::nullopt},
    };
    for (const Expected& e : expected) {
        auto apdu = next_apdu();
        ASSERT_TRUE(apdu) << "APDU " << int(e.marker) << " never came";
        EXPECT_EQ(apdu->apdu.to_vector(), (Octets{0x10, 0x08, e.marker}));
        EXPECT_EQ(apdu->is_broadcast, e.is_broadcast) << int(e.marker);
        EXPECT_EQ(apdu->group_delivery, e.group_delivery) << int(e.marker);
        EXPECT_EQ(apdu->source_network, e.source_network) << int(e.marker);
        // The link source stays the peer's MAC even for marker 5, whose originating station 0x33
        // on network 7 appears in `source_network` instead.
        EXPECT_EQ(apdu->source_mac, SmallOctets{0x0B});
        EXPECT_FALSE(apdu->reply.has_value());
    }
    EXPECT_FALSE(direct ? npdus->try_receive().has_value() : queued->try_receive().has_value());

    const auto discarded = sink.with_message("Discarding routed message (non-router)");
    // Both frames for network 5 count, the one to a station and the broadcast one.
    ASSERT_EQ(discarded.size(), 2u);
    EXPECT_EQ(discarded[0].field("dnet"), "5");
    EXPECT_EQ(discarded[0].target, layer_target);
    EXPECT_EQ(discarded[0].level, log::Level::debug);
    const auto undecodable = sink.with_message("Failed to decode NPDU");
    ASSERT_EQ(undecodable.size(), 1u);
    EXPECT_EQ(undecodable[0].level, log::Level::warn);
    EXPECT_FALSE(undecodable[0].field("error").empty());
    const auto ignored = sink.with_message("Ignoring network layer message (non-router mode)");
    ASSERT_EQ(ignored.size(), 1u);
    // The field holds the numeric message type as text; I_AM_ROUTER_TO_NETWORK is 1.
    EXPECT_EQ(ignored[0].field("message_type"), "1");
}

// `Bool()` runs the test twice, once per road, against the same expectations.
INSTANTIATE_TEST_SUITE_P(NetworkLayer, DeliveryRoad, ::testing::Bool());

TEST(NetworkLayer, NetworkMessagesReachTheirQueueOnlyWhenEnabled) {
    test::RecordingSink sink;
    Fixture f;
    // The order of calls is the subject here. A second enable is refused while the first holds,
    // `start_direct` is refused because nothing would feed the control queue, and neither refusal
    // keeps the later `start` from succeeding. After that, enabling fails with a different
    // message.
    auto control = f.layer->enable_network_control_receiver();
    ASSERT_TRUE(control);
    EXPECT_TRUE(test::is_error<Error::Encoding>(f.layer->enable_network_control_receiver(),
                                                "network-control receiver is already enabled"));
    EXPECT_TRUE(test::is_error<Error::Encoding>(run(f.layer->start_direct()),
                                                "network-control receiver needs the dispatch task of NetworkLayer::start"));
    ApduReceiver apdus = f.start();
    EXPECT_TRUE(test::is_error<Error::Encoding>(f.layer->enable_network_control_receiver(),
                                                "network-control receiver must be enabled before NetworkLayer::start"));

    Npdu reject = network_message(NetworkMessageType::REJECT_MESSAGE_TO_NETWORK);
    reject.payload = Bytes::copy_from(Octets{0x01, 0x00, 0x05});
    f.inject(network_message(NetworkMessageType::I_AM_ROUTER_TO_NETWORK), true);
    f.inject(reject);
    f.inject(apdu_npdu(1));

    auto first = test::receive_within(*control);
    auto second = test::receive_within(*control);
    ASSERT_TRUE(first && second);
    // Numbering begins at 1 and follows arrival order. The reject's payload comes through
    // unchanged, and the APDU injected after it goes to the other queue.
    EXPECT_EQ(first->ingress_sequence, 1u);
    EXPECT_EQ(first->npdu.message_type, NetworkMessageType::I_AM_ROUTER_TO_NETWORK);
    EXPECT_TRUE(first->is_broadcast);
    EXPECT_EQ(first->source_mac, SmallOctets{0x0B});
    EXPECT_EQ(second->ingress_sequence, 2u);
    EXPECT_EQ(second->npdu.payload.to_vector(), (Octets{0x01, 0x00, 0x05}));
    ASSERT_TRUE(test::receive_within(apdus));

    // A consumer that goes away only turns network messages back into discards.
    control->reset();
    // Two messages are needed to see both log lines: one reports the closed receiver, a single
    // time, and the other gets the ordinary discard message. Receiving the APDU sent behind them
    // shows that both were processed before the counts are read.
    f.inject(network_message(NetworkMessageType::I_AM_ROUTER_TO_NETWORK));
    f.inject(network_message(NetworkMessageType::I_COULD_BE_ROUTER_TO_NETWORK));
    f.inject(apdu_npdu(2));
    ASSERT_TRUE(test::receive_within(apdus));
    EXPECT_EQ(sink.count("Network-control receiver closed; resuming discard behavior"), 1u);
    EXPECT_EQ(sink.count("Ignoring network layer message (non-router mode)"), 1u);
}

// A consumer of the direct road that takes network-layer messages too reads
// each NPDU through `accept`: messages numbered as the dispatch task numbers
// them, what is for no one dropped.
TEST(NetworkLayer, AcceptReadsEachNpduOfTheDirectRoad) {
    Fixture f;
    auto started = run(f.layer->start_direct());
    ASSERT_TRUE(started);
    Npdu for_network_5 = apdu_npdu(3);
    for_network_5.destination = NpduAddress{5, {0x01}};
    f.inject(network_message(NetworkMessageType::I_AM_ROUTER_TO_NETWORK), true);
    f.inject(apdu_npdu(7));
    f.inject(Octets{0x09});  // not an NPDU
    f.inject(for_network_5);
    f.inject(network_message(NetworkMessageType::REJECT_MESSAGE_TO_NETWORK));

    std::vector<ReceivedMessage> read;
    // Five frames in, five results out: `accept` answers even for a frame it drops, with
    // `std::monostate`, so indexes in `read` match the order of injection.
    for (int i = 0; i < 5; ++i) {
        auto frame = test::receive_within(*started);
        ASSERT_TRUE(frame);
        read.push_back(f.layer->accept(std::move(*frame)));
    }
    // The pointers from `get_if` point into `read`, which must not grow from here on.
    const auto* first = std::get_if<ReceivedNetworkControl>(&read[0]);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->ingress_sequence, 1u);
    EXPECT_TRUE(first->is_broadcast);
    EXPECT_EQ(first->source_mac, SmallOctets{0x0B});
    const auto* apdu = std::get_if<ReceivedApdu>(&read[1]);
    ASSERT_TRUE(apdu);
    EXPECT_EQ(apdu->apdu.to_vector(), (Octets{0x10, 0x08, 7}));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(read[2]));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(read[3]));
    const auto* last = std::get_if<ReceivedNetworkControl>(&read[4]);
    ASSERT_TRUE(last);
    // The last frame is the fifth to arrive but gets number 2, since APDUs and dropped frames use
    // up no sequence numbers. `ingress_sequence()` reports the latest number given out.
    EXPECT_EQ(last->ingress_sequence, 2u);
    EXPECT_EQ(f.layer->ingress_sequence(), 2u);
}

TEST(NetworkLayer, SendsWrapApdusInTheRightNpdu) {
    Fixture f;
    f.start();
    NetworkLayer& layer = *f.layer;
    const Octets apdu{0x10, 0x08};
    const Octets router{0x0B};
    const Octets dadr{0x21, 0x22};
    const Octets one_octet_dadr{0x21};

    struct Case {
        const char* name;
        // A factory rather than a ready awaitable: an asio coroutine is lazy and can be awaited
        // once, so each send is created when its case is reached. The lambdas capture locals by
        // reference, which outlive the loop.
        std::function<boost::asio::awaitable<Result<void>>()> send;
        Octets npdu;
        bool broadcast;
    };
    // The second octet combines 0x20 for a destination, 0x04 for an expected reply and the
    // priority in the low two bits: `true, 1` with a destination gives 0x25, and `true, 3` without
    // one gives 0x07. A destination adds the network in two octets, the address length, the
    // address and, after it, hop count 0xFF. Length 0 means a broadcast on that network, so
    // network 5 with address 0x21 becomes 00 05 01 21 FF.
    const Case cases[] = {
        {"send_apdu", [&] { return layer.send_apdu(router, apdu, true, 3); }, {0x01, 0x07, 0x10, 0x08}, false},
        {"broadcast_apdu", [&] { return layer.broadcast_apdu(apdu, false, 0); }, {0x01, 0x00, 0x10, 0x08}, true},
        {"broadcast_global_apdu",
         [&] { return layer.broadcast_global_apdu(apdu, true, 1); },
         {0x01, 0x25, 0xFF, 0xFF, 0x00, 0xFF, 0x10, 0x08},
         true},
        {"broadcast_to_network",
         [&] { return layer.broadcast_to_network(5, apdu, false, 0); },
         {0x01, 0x20, 0x00, 0x05, 0x00, 0xFF, 0x10, 0x08},
         true},
        {"send_apdu_routed",
         [&] { return layer.send_apdu_routed(5, dadr, router, apdu, false, 2); },
         {0x01, 0x22, 0x00, 0x05, 0x02, 0x21, 0x22, 0xFF, 0x10, 0x08},
         false},
        {"send_apdu_routed_via_local_broadcast",
         [&] { return layer.send_apdu_routed_via_local_broadcast(5, one_octet_dadr, apdu, false, 0); },
         {0x01, 0x20, 0x00, 0x05, 0x01, 0x21, 0xFF, 0x10, 0x08},
         true},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(run(c.send())) << c.name;
        auto sent = test::receive_within(f.sent);
        ASSERT_TRUE(sent) << c.name;
        EXPECT_EQ(sent->npdu.to_vector(), c.npdu) << c.name;
        // This is the link-level flag. A routed send goes to the router's MAC as a unicast, while
        // the local-broadcast variant needs no router address and reaches the router by link
        // broadcast.
        EXPECT_EQ(sent->is_broadcast, c.broadcast) << c.name;
    }

    EXPECT_TRUE(test::is_error<Error::Encoding>(
        run(layer.broadcast_to_network(0xFFFF, apdu, false, 0)),
        "dest_network 0xFFFF is reserved for global broadcasts; use broadcast_global_apdu instead"));
    EXPECT_TRUE(test::is_error<Error::Encoding>(run(layer.broadcast_to_network(0, apdu, false, 0)),
                                                "NPDU DNET must not be 0"));
    EXPECT_TRUE(test::is_error<Error::Encoding>(run(layer.send_apdu_routed(0, dadr, router, apdu, false, 0)),
                                                "NPDU DNET must not be 0"));
    // The loop took one frame per case, so anything still queued would come from a refused call.
    EXPECT_FALSE(f.sent.try_receive().has_value()) << "a refused send must transmit nothing";
}

TEST(NetworkLayer, FullApduQueueHoldsTheDispatchInsteadOfDropping) {
    constexpr std::size_t inbox = 4;
    Fixture f(inbox);
    ApduReceiver apdus = f.start();

    // 256 queued upward, one held by the dispatch task, the datalink queue full.
    constexpr std::size_t fits = NetworkLayer::apdu_queue_capacity + 1 + inbox;
    std::vector<Octets> frames;
    // The bound is inclusive: with 256 + 1 + 4 = 261 places there are 262 frames, one more than
    // fits. The index takes two octets because it passes 255; the last frame, 261, carries 0x01
    // 0x05.
    for (std::size_t i = 0; i <= fits; ++i) {
        Npdu npdu;
        npdu.payload = Bytes::copy_from(Octets{static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)});
        frames.push_back(npdu_octets(npdu));
    }
    auto send_range = [&](std::size_t from, std::size_t to) {
        // The coroutine lambda captures nothing and gets its data as parameters, because the
        // lambda object is a temporary that is gone once the task runs on its own. `peer` and
        // `all` remain references, so the fixture and `frames` must outlive the task.
        return runtime::spawn([](LoopbackTransport& peer, const std::vector<Octets>& all, std::size_t from,
                                 std::size_t to) -> boost::asio::awaitable<void> {
            for (std::size_t i = from; i < to; ++i) EXPECT_TRUE(co_await peer.send_unicast(all[i], Octets{}));
        }(*f.peer, frames, from, to));
    };
    runtime::TaskHandle filling = send_range(0, fits);
    ASSERT_TRUE(test::eventually([&] { return filling.finished(); }, 10s));
    // The frame held by the dispatch task is not counted in the channel, so the size settles at
    // exactly the capacity.
    EXPECT_TRUE(test::eventually([&] { return apdus.channel()->size() == NetworkLayer::apdu_queue_capacity; }));

    runtime::TaskHandle one_more = send_range(fits, fits + 1);
    // Waiting can't be observed directly, so the send is given time in which it would have
    // finished had there been room.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(one_more.finished()) << "every queue on the way is full, so this send must wait";

    // Draining frees places along the way and lets the suspended send through. Checking the index
    // of each frame proves order as well as completeness.
    for (std::size_t i = 0; i <= fits; ++i) {
        auto apdu = test::receive_within(apdus);
        ASSERT_TRUE(apdu) << "APDU " << i << " was lost";
        ASSERT_EQ(apdu->apdu.to_vector(), (Octets{static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}));
    }
    // The last frame can be received slightly before its sending task is marked finished, hence
    // the polling.
    EXPECT_TRUE(test::eventually([&] { return one_more.finished(); }));
}

TEST(NetworkLayer, StartPassesTransportErrorsAndStopEndsTheQueues) {
    {
        auto [ours, theirs] = LoopbackTransport::pair({1}, {2}, 4);
        // Starting the transport before the layer owns it makes the layer's own start fail, and
        // the transport's error text must come through unchanged.
        ASSERT_TRUE(run(ours.start()));
        NetworkLayer layer{std::make_unique<LoopbackTransport>(std::move(ours))};
        ASSERT_TRUE(layer.enable_network_control_receiver());
        EXPECT_TRUE(test::is_error<Error::Encoding>(run(layer.start()), "loopback transport already started"));
        // Nothing was started, so the receiver stays enabled for the next try.
        EXPECT_TRUE(test::is_error<Error::Encoding>(layer.enable_network_control_receiver(),
                                                    "network-control receiver is already enabled"));
    }
    Fixture f;
    auto control = f.layer->enable_network_control_receiver();
    ASSERT_TRUE(control);
    ApduReceiver apdus = f.start();
    EXPECT_EQ(f.layer->local_mac(), SmallOctets{0x0A});
    ASSERT_TRUE(run(f.layer->stop()));
    // Nothing was injected, so an empty result means that the queue has ended. Both queues must
    // end, or their consumers would wait for good.
    EXPECT_FALSE(run(apdus.receive()).has_value());
    EXPECT_FALSE(run(control->receive()).has_value());
}

TEST(NetworkLayer, GroupDeliveryAndIngressSequenceRules) {
    Npdu plain;
    Npdu global;
    global.destination = NpduAddress{0xFFFF, {}};
    Npdu remote_broadcast;
    remote_broadcast.destination = NpduAddress{9, {}};
    Npdu remote_station;
    remote_station.destination = NpduAddress{9, {0x01}};
    // A destination in the NPDU decides over the link flag: an empty address or network 0xFFFF
    // makes a group, a station address does not, even when the frame came as a link broadcast.
    // Without a destination the link flag decides.
    EXPECT_FALSE(is_group_delivery(plain, false));
    EXPECT_TRUE(is_group_delivery(plain, true));
    EXPECT_TRUE(is_group_delivery(global, false));
    EXPECT_TRUE(is_group_delivery(remote_broadcast, false));
    EXPECT_FALSE(is_group_delivery(remote_station, true));

    std::atomic<std::uint64_t> counter{0};
    EXPECT_EQ(next_ingress_sequence(counter), 1u);
    EXPECT_EQ(next_ingress_sequence(counter), 2u);
    // Set one below the maximum so that the first call reaches UINT64_MAX and the second would
    // overflow. Staying there keeps the numbers from running backwards, at the price of repeating
    // the last one.
    counter = UINT64_MAX - 1;
    EXPECT_EQ(next_ingress_sequence(counter), UINT64_MAX);
    EXPECT_EQ(next_ingress_sequence(counter), UINT64_MAX) << "the counter saturates rather than wrapping to 0";
}

}  // namespace
}  // namespace bacnet
