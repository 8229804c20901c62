// Responses to the client's confirmed requests: reassembly of segmented
// Complex-ACKs and what the client sends while doing it, and terminal PDUs
// that meet an open reassembly or a segmented request still being sent.
// The client's handles sit on one end of a loopback pair; the test plays the
// server at the other end and reads every APDU the client sends.
#include "bacnet/client/dispatch.hpp"
#include "bacnet/client/response_admission.hpp"
#include "bacnet/encoding/npdu.hpp"
#include "bacnet/transport/loopback_transport.hpp"

#include "transport_test_support.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>
#include <thread>
#include <vector>

namespace bacnet {
namespace {

using namespace std::chrono_literals;
using test::run;
using Octets = std::vector<std::uint8_t>;

constexpr std::uint8_t read_property = 12;
constexpr std::uint8_t read_property_multiple = 14;
// Every test's first transaction gets this invoke identifier (see Client).
constexpr std::uint8_t first_id = 5;
// Matches the far end of the loopback pair. enroll derives the transaction's key from it and
// dispatch passes it as the source, so the two have to be the same for a response to find its
// request.
const std::uint8_t server_mac[] = {0x0B};

// What a request's waiter holds, without waiting: "waiting", "closed" or the
// outcome, a Complex-ACK with its octets in hex.
std::string outcome(const TransactionRegistration& registration) {
    const auto response = registration.response_rx.try_receive();
    if (!response) return registration.response_rx.is_closed() ? "closed" : "waiting";
    return std::visit(
        [](const auto& o) -> std::string {
            using O = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<O, TsmResponse::SimpleAck>) return "SimpleAck";
            if constexpr (std::is_same_v<O, TsmResponse::ComplexAck>) {
                // Two digits an octet with no separator, so the segments A0 and A1 come out as
                // a0a1.
                return fmt::format("ComplexAck({:02x})", fmt::join(o.service_ack.to_vector(), ""));
            }
            if constexpr (std::is_same_v<O, TsmResponse::Error>) return "Error";
            if constexpr (std::is_same_v<O, TsmResponse::Reject>) return fmt::format("Reject({})", o.reason);
            if constexpr (std::is_same_v<O, TsmResponse::Abort>) return fmt::format("Abort({})", o.reason);
            return "RoutedPathTooLong";
        },
        response->outcome);
}

// One segment of a response: its payload is `size` octets of A0 + seq.
struct Seg {
    // The payload names its segment, so the hex in an outcome shows both which segments were kept
    // and in which order. {4, false} is a final segment holding the single octet A4.
    std::uint8_t seq = 0;
    bool more = true;
    std::size_t size = 1;
};

ComplexAck segment(std::uint8_t id, Seg seg, std::optional<std::uint8_t> window,
                   std::uint8_t service = read_property) {
    ComplexAck ack;
    ack.segmented = true;
    ack.more_follows = seg.more;
    ack.invoke_id = id;
    ack.sequence_number = seg.seq;
    ack.proposed_window_size = window;
    ack.service_choice = service;
    ack.service_ack = Bytes::copy_from(Octets(seg.size, static_cast<std::uint8_t>(0xA0 + seg.seq)));
    return ack;
}

// A client whose far end is in the test's hands. Responses do not travel through the server
// transport: they are handed to dispatch_apdu as if they had come from server_mac. The client's
// own output does cross the loopback, and the receiver named sent collects it.
struct Client {
    explicit Client(ResponseLimits limits = {}) : limits(limits) {
        auto [ours, theirs] = LoopbackTransport::pair({0x0A}, {0x0B}, 512);
        server = std::make_unique<LoopbackTransport>(std::move(theirs));
        sent = *run(server->start());
        auto network = std::make_shared<NetworkLayer>(AnyTransport(std::move(ours)));
        apdus = *run(network->start());
        // Lease and release a few identifiers so that invoke identifiers in
        // the expected octets are not 0.
        for (int i = 0; i < first_id; ++i) {
            // The identifier is given back at once, yet the next reservation takes a new one, so
            // five passes use up 0 to 4 and the first enrolment gets 5.
            coordinator->release_token(*coordinator->reserve({.peer = CanonicalPeer::direct({})}));
        }
        // Filled in after start because the network pointer is moved away here. The Tsm gets the
        // same coordinator that was advanced above; with a fresh one the identifiers would not go
        // on from there.
        handles = ClientHandles{
            .network = std::move(network),
            .tsm = std::make_shared<runtime::AsyncLocked<Tsm>>(TsmConfig{}, coordinator),
            .device_table = std::make_shared<runtime::AsyncLocked<DeviceTable>>(),
            .cov_tx = runtime::make_broadcast<ReceivedCOVNotification>(4),
            .device_event_tx = runtime::make_broadcast<DeviceEvent>(4),
            .device_collision_tx = runtime::make_broadcast<DeviceCollisionEvent>(4),
            .segment_ack_routes = std::make_shared<runtime::AsyncLocked<SegmentAckRouteMap>>(),
            .routed_path_limits = RoutedPathLimits::create(60s),
            .cov_ack_policy = default_confirmed_cov_notification_ack_policy(),
        };
    }
    ~Client() { (void)run(handles.network->stop()); }

    // Takes the lock without waiting, since nothing should hold it between two deliveries. Used as
    // tsm()->call(), the guard is a temporary and frees the lock at the end of that statement;
    // keeping it longer would block a dispatch that needs the Tsm.
    runtime::AsyncLocked<Tsm>::Guard tsm() {
        auto guard = handles.tsm->try_lock();
        EXPECT_TRUE(guard) << "the Tsm is locked";
        return std::move(*guard);
    }

    // Registers a request as if it had just been sent, under the key that dispatch's context leads
    // to. With segmented_request set, the transaction counts as still sending its segments until
    // the final one is marked issued.
    TransactionRegistration enroll(std::uint8_t service = read_property, bool segmented_request = false) {
        const TransactionPeer peer = response_transaction_peer(server_mac, std::nullopt);
        auto registration = tsm()->register_coordinated_transaction_with_progress(peer.peer_key, peer.canonical,
                                                                                  service, segmented_request);
        EXPECT_TRUE(registration);
        return std::move(*registration);
    }

    // The APDU is taken by value so that the coroutine frame owns it while suspended; the Client
    // itself must outlive the coroutine.
    boost::asio::awaitable<void> dispatch(Apdu apdu) {
        ReceivedApduContext context{server_mac, std::nullopt, false, std::nullopt};
        co_await dispatch_apdu(handles, limits, reassemblies, apdu, std::move(context));
    }
    void deliver(Apdu apdu) {
        run([](Client& client, Apdu pdu) -> boost::asio::awaitable<bool> {
            co_await client.dispatch(std::move(pdu));
            co_return true;
        }(*this, std::move(apdu)));
    }

    // Every APDU the client has sent so far, oldest first. The loopback send
    // completes before the dispatch returns, so nothing is still on its way.
    std::vector<Octets> sent_apdus() {
        std::vector<Octets> out;
        // Reading empties the receiver, so a bare call to this method discards what was sent
        // before, and the next call shows just the later APDUs.
        while (auto npdu = sent.try_receive()) {
            auto decoded = decode_npdu(npdu->npdu);
            EXPECT_TRUE(decoded);
            EXPECT_FALSE(decoded->expecting_reply);
            out.push_back(decoded->payload.to_vector());
        }
        return out;
    }

    std::shared_ptr<OutboundTransactionCoordinator> coordinator = OutboundTransactionCoordinator::create();
    ResponseLimits limits;
    ReassemblyMap reassemblies;
    ClientHandles handles;
    std::unique_ptr<LoopbackTransport> server;
    NpduReceiver sent;
    ApduReceiver apdus;
};

TEST(ResponseAdmission, ReassemblesWithWindowedAcknowledgementsOrAborts) {
    constexpr std::uint8_t id = first_id;
    const ResponseLimits two_segments{.max_segments = 2, .segmented_responses_accepted = true};
    const ResponseLimits refusing{.max_segments = 256, .segmented_responses_accepted = false};
    struct Case {
        const char* name;
        ResponseLimits limits;
        std::optional<std::uint8_t> window;
        std::vector<Seg> segments;
        // A Segment-ACK reads type, invoke identifier, last sequence number accepted, window; its
        // type is 0x40, or 0x42 when negative. An Abort reads 0x70, invoke identifier, reason.
        std::vector<Octets> sent;
        std::string outcome;
        const char* event;  // logged at least once, when set
    };
    // Window 2 with segments 0 to 4: segment 0 is acknowledged alone, 1 and 2 fill a window and
    // give the acknowledgement of 2, and 3 and 4 do the same for 4. In the case of repeated
    // copies, segment 1 comes five times at window 3: the first is accepted, three copies are
    // dropped, and the fourth copy draws the negative acknowledgement. Window 128 shows two
    // Aborts, as the second segment arrives after the first Abort ended the request.
    const Case cases[] = {
        {"window 1 acknowledges every segment", {}, 1, {{0}, {1, false}},
         {{0x40, id, 0, 1}, {0x40, id, 1, 1}}, "ComplexAck(a0a1)", "Reassembled segmented ComplexAck"},
        // The first segment is acknowledged at once; the windows follow it.
        {"window 4 acknowledges the first segment and the last", {}, 4, {{0}, {1}, {2}, {3, false}},
         {{0x40, id, 0, 4}, {0x40, id, 3, 4}}, "ComplexAck(a0a1a2a3)", nullptr},
        {"window 2 acknowledges the first segment, each full window and the last", {}, 2,
         {{0}, {1}, {2}, {3}, {4, false}}, {{0x40, id, 0, 2}, {0x40, id, 2, 2}, {0x40, id, 4, 2}},
         "ComplexAck(a0a1a2a3a4)", nullptr},
        {"a gap asks again after the last segment accepted", {}, 4, {{0}, {2}, {1}, {2}, {3, false}},
         {{0x40, id, 0, 4}, {0x42, id, 0, 4}, {0x40, id, 3, 4}}, "ComplexAck(a0a1a2a3)",
         "Segment gap detected, sending negative SegmentAck"},
        {"copies inside the window are dropped up to the window size", {}, 3,
         {{0}, {1}, {1}, {1}, {1}, {1}, {2, false}}, {{0x40, id, 0, 3}, {0x42, id, 1, 3}, {0x40, id, 2, 3}},
         "ComplexAck(a0a1a2)", "Duplicate allowance exhausted, sending negative SegmentAck"},
        {"a copy of an acknowledged segment counts as a gap", {}, 2, {{0}, {1}, {2}, {2}, {3, false}},
         {{0x40, id, 0, 2}, {0x40, id, 2, 2}, {0x42, id, 2, 2}, {0x40, id, 3, 2}}, "ComplexAck(a0a1a2a3)",
         "Segment gap detected, sending negative SegmentAck"},
        {"a segment beyond max_segments aborts with buffer overflow", two_segments, 4, {{0}, {1}, {2}},
         {{0x40, id, 0, 4}, {0x70, id, 1}}, "Abort(1)", "Segmented response exceeds reassembly capacity, aborting"},
        {"an oversized segment aborts with buffer overflow", {}, 4, {{0, true, 1477}}, {{0x70, id, 1}}, "Abort(1)",
         "Rejecting oversized segment"},
        {"segmented responses refused: Abort 4 to the peer, 2 to the caller", refusing, 4, {{0}},
         {{0x70, id, 4}}, "Abort(2)", nullptr},
        {"a first segment other than 0 is out of place", {}, 4, {{1}}, {{0x70, id, 2}}, "Abort(2)", nullptr},
        {"window 0 opens no reassembly", {}, 0, {{0}}, {{0x70, id, 7}}, "Abort(7)",
         "Rejecting segmented ComplexAck with invalid proposed window size"},
        {"window 128 opens no reassembly", {}, 128, {{0}, {1, false}}, {{0x70, id, 7}, {0x70, id, 2}}, "Abort(7)",
         "Rejecting segmented ComplexAck with invalid proposed window size"},
        {"an unfinished response keeps the request waiting", {}, 4, {{0}, {1}}, {{0x40, id, 0, 4}}, "waiting",
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::RecordingSink sink;
        // A new client per case brings back identifier 5, which the expected octets contain, and
        // an empty reassembly map.
        Client client(c.limits);
        const auto request = client.enroll();
        ASSERT_EQ(request.invoke_id, id);
        for (const Seg& seg : c.segments) client.deliver(segment(id, seg, c.window));
        EXPECT_EQ(client.sent_apdus(), c.sent);
        EXPECT_EQ(outcome(request), c.outcome);
        // An outcome other than waiting must have removed the reassembly; a leftover would hold
        // one of the limited places.
        EXPECT_EQ(client.reassemblies.empty(), c.outcome != "waiting");
        if (c.event) {
            EXPECT_GE(sink.count(c.event), 1u) << c.event;
        }
    }
}

TEST(ResponseAdmission, ProgressFollowsTheReassembly) {
    Client client;
    auto request = client.enroll();
    client.deliver(segment(first_id, {0}, 2));
    // Taken after the opening segment, so the comparison below counts just the two that follow: 1,
    // which is in order, and 5, which leaves a gap.
    const auto begun = request.progress_rx.get().segmented_activity();
    ASSERT_TRUE(begun);
    client.deliver(segment(first_id, {1}, 2));
    // In order or not, every segment counts as activity.
    client.deliver(segment(first_id, {5}, 2));
    EXPECT_EQ(request.progress_rx.get().segmented_activity(), *begun + 2);
    EXPECT_EQ(outcome(request), "waiting");
}

TEST(ResponseAdmission, SixtyFifthConcurrentReassemblyIsAborted) {
    test::RecordingSink sink;
    Client client;
    std::vector<TransactionRegistration> requests;
    // With <= the loop makes 65 requests, one more than may be reassembled at a time.
    for (std::size_t i = 0; i <= max_concurrent_reassemblies; ++i) requests.push_back(client.enroll());
    for (const auto& request : requests) {
        // Emptied just before the last request's segment goes in, so what is read afterwards is
        // the answer to that segment alone.
        if (request.invoke_id == requests.back().invoke_id) client.sent_apdus();  // the 64 opening acknowledgements
        client.deliver(segment(request.invoke_id, {0}, 4));
    }

    const auto newcomer = requests.back().invoke_id;
    EXPECT_EQ(client.sent_apdus(), (std::vector<Octets>{{0x70, newcomer, 1}}));
    EXPECT_EQ(outcome(requests.back()), "Abort(1)");
    // The newcomer pays for the full table; the 64 older reassemblies keep running untouched.
    for (std::size_t i = 0; i < max_concurrent_reassemblies; ++i) EXPECT_EQ(outcome(requests[i]), "waiting");
    EXPECT_EQ(client.reassemblies.size(), max_concurrent_reassemblies);
    const auto warned = sink.with_message("Max concurrent segmented sessions reached, aborting newcomer");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("sessions"), "64");
}

TEST(ResponseAdmission, ResponseLabelledForAnotherServiceIsDiscardedAndTheRequestWaits) {
    test::RecordingSink sink;
    Client client;
    auto request = client.enroll(read_property);
    // The label is compared when the response is complete, so both segments are acknowledged as
    // usual and no Abort goes out.
    client.deliver(segment(first_id, {0}, 2, read_property_multiple));
    client.deliver(segment(first_id, {1, false}, 2, read_property_multiple));

    EXPECT_EQ(client.sent_apdus(), (std::vector<Octets>{{0x40, first_id, 0, 2}, {0x40, first_id, 1, 2}}));
    EXPECT_EQ(outcome(request), "waiting");
    EXPECT_EQ(request.progress_rx.get(), TransactionProgress::waiting());  // back to the APDU timer
    const auto warned = sink.with_message("Discarding reassembled ComplexAck labelled for a different service");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("expected"), "12");
    EXPECT_EQ(warned[0].field("observed"), "14");

    // A correct response that follows still completes the request.
    ComplexAck ack;
    ack.invoke_id = first_id;
    ack.service_choice = read_property;
    ack.service_ack = Bytes::copy_from(Octets{0xC4});
    client.deliver(ack);
    EXPECT_EQ(outcome(request), "ComplexAck(c4)");
}

TEST(ResponseAdmission, PdusThatMeetAnOpenReassemblyEndIt) {
    constexpr std::uint8_t id = first_id;
    ComplexAck unsegmented;
    unsegmented.invoke_id = id;
    unsegmented.service_choice = read_property;
    struct Case {
        const char* name;
        Apdu pdu;
        std::vector<Octets> sent;
        std::string outcome;
    };
    // While a reassembly is open, the server may send further segments or an Abort. The other PDUs
    // contradict that state, so the client aborts with reason 2 towards the server and gives its
    // caller the same reason; what the PDU itself said, such as Reject reason 9, is not passed on.
    // An Abort from the server closes the exchange by itself and is not answered.
    const Case cases[] = {
        {"Simple-ACK", SimpleAck{id, read_property}, {{0x70, id, 2}}, "Abort(2)"},
        {"unsegmented Complex-ACK", unsegmented, {{0x70, id, 2}}, "Abort(2)"},
        {"Error", ErrorPdu{id, read_property, 2, 31, {}}, {{0x70, id, 2}}, "Abort(2)"},
        {"Reject", Reject{id, 9}, {{0x70, id, 2}}, "Abort(2)"},
        {"Segment-ACK from the server", SegmentAck{false, true, id, 0, 1}, {{0x70, id, 2}}, "Abort(2)"},
        {"server Abort ends the request with its reason", Abort{true, id, 9}, {}, "Abort(9)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Client client;
        auto request = client.enroll();
        client.deliver(segment(id, {0}, 2));
        client.sent_apdus();  // the opening segment's acknowledgement
        client.deliver(c.pdu);
        EXPECT_EQ(client.sent_apdus(), c.sent);
        EXPECT_EQ(outcome(request), c.outcome);
        EXPECT_TRUE(client.reassemblies.empty());
        // The request is over: a late Simple-ACK finds nothing.
        client.deliver(SimpleAck{id, read_property});
        EXPECT_TRUE(client.sent_apdus().empty());
    }
}

TEST(ResponseAdmission, SegmentAfterItsTransactionEndedIsAborted) {
    Client client;
    auto request = client.enroll();
    client.deliver(segment(first_id, {0}, 2));
    client.sent_apdus();  // the opening segment's acknowledgement
    // Cancelling ends the transaction in the Tsm but leaves the map entry open. It is the next
    // segment that finds no transaction, draws the Abort and removes the entry.
    EXPECT_TRUE(client.tsm()->cancel_transaction_for_owner(response_transaction_peer(server_mac, std::nullopt).peer_key,
                                                           first_id, request.owner));
    client.deliver(segment(first_id, {1}, 2));
    EXPECT_EQ(client.sent_apdus(), (std::vector<Octets>{{0x70, first_id, 2}}));
    EXPECT_TRUE(client.reassemblies.empty());
}

TEST(ResponseAdmission, ResponsesToASegmentedRequestBeforeItsFinalSegmentIsIssued) {
    constexpr std::uint8_t id = first_id;
    struct Case {
        const char* name;
        // Whether the send of the last request segment has begun. Before that the server cannot
        // have the entire request, so an acknowledgement or Error is out of place and is aborted;
        // a Reject is accepted either way.
        bool final_segment_sending;
        Apdu pdu;
        // A success that arrives during the send is held back until the segment is marked issued,
        // and then delivered instead of refused.
        bool waits_for_the_final_segment;
        std::vector<Octets> sent;
        std::string outcome;
    };
    const Case cases[] = {
        {"Simple-ACK too early", false, SimpleAck{id, read_property}, false, {{0x70, id, 2}}, "Abort(2)"},
        {"Error too early", false, ErrorPdu{id, read_property, 2, 31, {}}, false, {{0x70, id, 2}}, "Abort(2)"},
        {"Reject too early", false, Reject{id, 5}, false, {}, "Reject(5)"},
        {"Reject while sending", true, Reject{id, 5}, false, {}, "Reject(5)"},
        {"Abort while sending", true, Abort{true, id, 9}, false, {}, "Abort(9)"},
        {"Simple-ACK while sending", true, SimpleAck{id, read_property}, true, {}, "SimpleAck"},
        {"segmented Complex-ACK while sending", true, segment(id, {0, false}, 1), true, {{0x40, id, 0, 1}},
         "ComplexAck(a0)"},
    };
    const TsmPeerKey peer_key = response_transaction_peer(server_mac, std::nullopt).peer_key;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Client client;
        auto request = client.enroll(read_property, true);
        std::optional<FinalSegmentSendToken> token;
        // The token ties the later mark_final_segment_issued to this very send.
        if (c.final_segment_sending) token = client.tsm()->begin_final_segment_send(peer_key, id, request.owner);

        // Spawned and not delivered, since deliver would block the test while the dispatch waits
        // for the mark made below.
        runtime::TaskHandle dispatch = runtime::spawn(client.dispatch(c.pdu));
        if (c.waits_for_the_final_segment) {
            // It stays suspended until the final segment is marked issued.
            std::this_thread::sleep_for(50ms);
            EXPECT_FALSE(dispatch.finished());
            EXPECT_EQ(outcome(request), "waiting");
            // The guard lives to the end of this block. It must be gone before the wait below,
            // because the resumed dispatch needs the Tsm to complete the transaction.
            std::optional<runtime::AsyncLocked<Tsm>::Guard> tsm;
            // Polled, as the dispatch may still hold the lock for a moment; that it can be had at
            // all shows the dispatch does not keep it while suspended.
            ASSERT_TRUE(test::eventually([&] { return (tsm = client.handles.tsm->try_lock()).has_value(); }));
            EXPECT_TRUE((*tsm)->mark_final_segment_issued(peer_key, id, request.owner, *token));
        }
        // Checked with a deadline first, so that a dispatch that hangs is reported before
        // join_blocking would wait for it.
        EXPECT_TRUE(test::eventually([&] { return dispatch.finished(); }));
        dispatch.join_blocking();
        EXPECT_EQ(client.sent_apdus(), c.sent);
        EXPECT_EQ(outcome(request), c.outcome);
    }
}

}  // namespace
}  // namespace bacnet
