// The BACnet/SC node: its frame and heartbeat rules fed injected time, the
// reconnection back-off, and the whole node over in-process fake hubs (a
// WebSocketPort whose far end the test plays) and once over real TLS.
#include "bacnet/transport/sc_node.hpp"

#include "bacnet/runtime/channel.hpp"
#include "sc_tls_test_support.hpp"
#include "transport_test_support.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

namespace bacnet::sc_node_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::run;
using Octets = std::vector<std::uint8_t>;

// This address appears in text form, 12:34:56:78:9a:bc, in the log line expected by the
// registration test further down, so a change here must be made there too.
constexpr ScVmac node_vmac{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};
constexpr ScVmac hub_vmac{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr ScVmac peer_vmac{0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};

// Leaves both VMACs, the options and the payload as ScMessage sets them by default, so a caller
// adds only what its case is about.
ScMessage bare(ScFunction function, std::uint16_t id) {
    ScMessage m;
    m.function = function;
    m.message_id = id;
    return m;
}

// The two addresses tell the cases apart: a frame relayed by the hub carries the sender in `from`,
// and an absent `to` means the node at the other end of the connection. The header costs 4 octets
// plus 6 for each VMAC present.
ScMessage npdu_message(std::optional<ScVmac> from, std::optional<ScVmac> to, Octets npdu, std::uint16_t id = 9) {
    ScMessage m = bare(ScFunction::EncapsulatedNpdu, id);
    m.originating_vmac = from;
    m.destination_vmac = to;
    m.payload = Bytes::from_vector(std::move(npdu));
    return m;
}

// Builds the 26 octets of a Connect-Accept: 6 of VMAC, 16 of Device UUID, then two 16-bit lengths,
// high octet first. The ID must be the one from the Connect-Request, as that is how a reply is
// matched to its request.
Bytes connect_accept(std::uint16_t id, std::uint16_t max_bvlc, std::uint16_t max_npdu) {
    ByteBuffer payload(sc_connect_payload_size);
    payload.append(hub_vmac);
    payload.append(ScDeviceUuid{0xAB});
    payload.put_u16(max_bvlc);
    payload.put_u16(max_npdu);
    ScMessage m = bare(ScFunction::ConnectAccept, id);
    m.payload = std::move(payload).freeze();
    return encode_sc_message(m);
}

ScBvlcResult::Nak nak_of(const ScMessage& m) {
    auto result = decode_sc_bvlc_result(m);
    EXPECT_TRUE(result.has_value());
    EXPECT_NE(result->nak(), nullptr);
    return result && result->nak() ? *result->nak() : ScBvlcResult::Nak{};
}

/// The node's WebSocket; the test plays the hub at its far end. A
/// Connect-Request is answered at once as `answer` says; everything the
/// node sends is kept for the test to read.
class FakeHub final : public WebSocketPort {
public:
    // Accept and Refuse each push one reply from inside send(). Silent matches neither branch
    // there, so the request is only recorded.
    enum class Answer : std::uint8_t { Accept, Refuse, Silent };
    // Atomic, like the two flags below, because a test may change it while the node's tasks are
    // sending on other threads. The plain limits further down have no such protection and must be
    // set before the node starts.
    std::atomic<Answer> answer{Answer::Accept};
    std::atomic<bool> hang_sends{false};
    std::atomic<bool> fail_sends{false};
    // Goes out in the Connect-Accept, so a change after the handshake has no effect on the node.
    std::uint16_t max_bvlc = 1476;
    std::uint16_t max_npdu = 1476;
    std::uint16_t refuse_code = ErrorCode::PARAMETER_OUT_OF_RANGE.value;

    // The reply is queued before the request is recorded. A test that sees a Connect-Request
    // through next_sent therefore knows the answer is already waiting for the node. Frames that do
    // not decode are recorded as well, and next_sent skips them.
    asio::awaitable<Result<void>> send(std::span<const std::uint8_t> octets) override {
        if (hang_sends) {
            // An hour is far beyond the limits the tests wait for, so this send ends only when its
            // caller abandons it.
            asio::steady_timer never(co_await asio::this_coro::executor, 1h);
            co_await never.async_wait(asio::use_awaitable);
        }
        if (fail_sends) co_return fail(Error::transport(std::make_error_code(std::errc::connection_aborted), "gone"));
        auto message = decode_sc_message(octets);
        if (message && message->function == ScFunction::ConnectRequest) {
            if (answer == Answer::Accept) push(connect_accept(message->message_id, max_bvlc, max_npdu));
            if (answer == Answer::Refuse) {
                push(build_bvlc_result_nak(message->message_id, ScFunction::ConnectRequest, 0, std::nullopt,
                                           ErrorClass::COMMUNICATION, ErrorCode(refuse_code)));
            }
        }
        sent_->try_send(Bytes::copy_from(octets));
        co_return Result<void>{};
    }

    asio::awaitable<Result<Bytes>> recv() override {
        // Each queued item is itself a Result. A frame or an error pushed by the test is handed on
        // unchanged, while an empty receive, which follows close(), is turned into a StreamEnded
        // error.
        auto next = co_await inbound_->receive();
        if (!next) {
            co_return fail(into_bacnet_error(ScConnectError::websocket(ScWebSocketErrorKind::StreamEnded, "ended")));
        }
        co_return std::move(*next);
    }

    // Only queues the frame and does not wait for the node to read it, so a test that needs its
    // effect must wait for something visible, such as a reply, a log line or a delivered NPDU.
    void push(Bytes frame) { inbound_->try_send(std::move(frame)); }
    void push(const ScMessage& m) { push(encode_sc_message(m)); }
    void push_error(Error e) { inbound_->try_send(fail(std::move(e))); }
    /// The hub goes away: the node's receive fails.
    void close() { inbound_->close(); }
    /// The same with a Close frame.
    void close(ScPeerClose with) {
        {
            // The reason has to be stored before the channel closes: the node can ask for
            // peer_close() from another thread as soon as its receive fails, and would otherwise
            // take this for a plain drop.
            const std::lock_guard lock(close_mutex_);
            close_ = std::move(with);
        }
        inbound_->close();
    }
    // Empty after the plain close(), which is how a connection that vanished differs from one
    // ended by a Close frame, even a Close frame without a status code.
    std::optional<ScPeerClose> peer_close() const override {
        const std::lock_guard lock(close_mutex_);
        return close_;
    }

    /// The next message the node sent of `function` (others skipped).
    std::optional<ScMessage> next_sent(ScFunction function, std::chrono::milliseconds limit = 3s) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            if (auto octets = sent_->try_receive()) {
                auto m = decode_sc_message(*octets);
                if (m && m->function == function) return std::move(*m);
                // Goes straight to the next message without sleeping, so a backlog is drained at
                // once. The deadline is still checked on each round.
                continue;
            }
            std::this_thread::sleep_for(1ms);
        }
        return std::nullopt;
    }

private:
    mutable std::mutex close_mutex_;
    std::optional<ScPeerClose> close_;
    // Must hold more than the node's own queue of 64, so that the overflow test, which pushes 65
    // frames in a row, fills the node's queue and not this one.
    std::shared_ptr<runtime::Channel<Result<Bytes>>> inbound_ = runtime::Channel<Result<Bytes>>::create(256);
    std::shared_ptr<runtime::Channel<Bytes>> sent_ = runtime::Channel<Bytes>::create(1024);
};


// ---------------------------------------------------------------------------
// The frame rules, without sockets

class ScNodeLinkTest : public ::testing::Test {
protected:
    // Heartbeat interval 30 s, time-out 60 s, with the silence counted from t0_. The connection is
    // put into Connected by hand, as no handshake takes place here.
    ScNodeLinkTest() : link_(30s, 60s, t0_) {
        connection_.state = ScConnectionState::Connected;
        connection_.hub_vmac = hub_vmac;
    }

    // Encodes the message and feeds the octets, so that decoding is part of what is tested. State
    // changes stay in connection_ from one call to the next.
    ScNodeLink::FrameOutcome feed(const ScMessage& m, Clock::time_point at) {
        return link_.on_frame(connection_, encode_sc_message(m), at);
    }
    // For octets that no valid message would encode to. The time is fixed at t0_, as the
    // malformed-frame rules do not depend on it.
    ScNodeLink::FrameOutcome feed(Octets raw) {
        return link_.on_frame(connection_, Bytes::from_vector(std::move(raw)), t0_);
    }

    // Has to be declared before link_: members are initialised in the order of declaration, and
    // the constructor passes this value to link_.
    Clock::time_point t0_ = Clock::time_point{} + 1h;
    ScConnection connection_{node_vmac};
    ScNodeLink link_;
};

// None of these frames may deliver an NPDU or end the connection. They differ in whether the
// sender is told, and a frame sent to the broadcast VMAC gets no refusal, since one bad broadcast
// would otherwise draw a reply from each receiver.
TEST_F(ScNodeLinkTest, AdmissionOfReceivedFrames) {
    ScMessage option_npdu = npdu_message(peer_vmac, node_vmac, {1, 0});
    // An option type the node does not know, marked must-understand, which obliges it to refuse
    // the whole message and not just skip the option.
    option_npdu.destination_options.push_back(ScOption{.option_type = 5, .must_understand = true, .data = {}});
    ScMessage option_broadcast = option_npdu;
    option_broadcast.destination_vmac = sc_broadcast_vmac;

    // `reply` is the function of the expected answer, empty when the frame is dropped silently.
    // The three nak fields count only when that function is Result, and the other rows fill them
    // with zeros.
    struct Case {
        const char* name;
        ScMessage message;
        std::optional<ScFunction> reply;
        ErrorCode nak_code;
        std::uint8_t nak_marker;
        std::optional<ScVmac> nak_to;
    };
    // The marker 0x45 is the refused option's header octet: type 5 in the low bits plus the
    // must-understand bit 0x40. With no source there is nobody to address, so that refusal carries
    // no destination and goes to the hub itself.
    const std::vector<Case> cases{
        {"no source, unicast", npdu_message(std::nullopt, std::nullopt, {1, 0}, 33), ScFunction::Result,
         ErrorCode::PARAMETER_OUT_OF_RANGE, 0, std::nullopt},
        {"no source, broadcast", npdu_message(std::nullopt, sc_broadcast_vmac, {1, 0}), std::nullopt, ErrorCode{0}, 0,
         std::nullopt},
        {"all-zero source", npdu_message(sc_zero_vmac, node_vmac, {1, 0}), std::nullopt, ErrorCode{0}, 0, std::nullopt},
        {"broadcast source", npdu_message(sc_broadcast_vmac, node_vmac, {1, 0}), std::nullopt, ErrorCode{0}, 0,
         std::nullopt},
        {"must-understand option", option_npdu, ScFunction::Result, ErrorCode::HEADER_NOT_UNDERSTOOD, 0x45,
         peer_vmac},
        {"must-understand option, broadcast", option_broadcast, std::nullopt, ErrorCode{0}, 0, std::nullopt},
        {"heartbeat request", bare(ScFunction::HeartbeatRequest, 0x4242), ScFunction::HeartbeatAck, ErrorCode{0}, 0,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = feed(c.message, t0_);
        EXPECT_FALSE(outcome.npdu.has_value());
        EXPECT_FALSE(outcome.end);
        // Must be an ASSERT, because the lines below dereference the reply whenever the case
        // expects one.
        ASSERT_EQ(outcome.reply.has_value(), c.reply.has_value());
        if (!c.reply) continue;
        auto reply = decode_sc_message(outcome.reply->octets);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->function, *c.reply);
        EXPECT_EQ(reply->message_id, c.message.message_id);
        EXPECT_FALSE(reply->originating_vmac.has_value());
        // The heartbeat case ends here: its acknowledgement has no BVLC-Result payload to decode.
        if (*c.reply != ScFunction::Result) continue;
        EXPECT_EQ(reply->destination_vmac, c.nak_to);
        const auto nak = nak_of(*reply);
        EXPECT_EQ(nak.result_for, ScFunction::EncapsulatedNpdu);
        EXPECT_EQ(nak.error_class, ErrorClass::COMMUNICATION);
        EXPECT_EQ(nak.error_code, c.nak_code);
        EXPECT_EQ(nak.error_header_marker, c.nak_marker);
    }
    EXPECT_EQ(connection_.state, ScConnectionState::Connected);
}

// The originating VMAC becomes the source MAC, the broadcast VMAC as destination sets the flag,
// and each data option turns into a data attribute of the delivered NPDU.
TEST_F(ScNodeLinkTest, DeliveredNpduCarriesSourceBroadcastFlagAndAttributes) {
    ScMessage m = npdu_message(peer_vmac, sc_broadcast_vmac, {1, 0, 0x10, 0x08});
    m.data_options.push_back(ScOption{.option_type = 31, .must_understand = false, .data = {7, 7}});
    auto outcome = feed(m, t0_);
    ASSERT_TRUE(outcome.npdu.has_value());
    EXPECT_EQ(outcome.npdu->npdu.to_vector(), (Octets{1, 0, 0x10, 0x08}));
    const SmallOctets& source = outcome.npdu->source_mac;
    EXPECT_EQ(Octets(source.begin(), source.end()), Octets(peer_vmac.begin(), peer_vmac.end()));
    EXPECT_TRUE(outcome.npdu->is_broadcast);
    ASSERT_EQ(outcome.npdu->data_attributes.size(), 1U);
    EXPECT_EQ(outcome.npdu->data_attributes[0].option_type, 31);
    EXPECT_FALSE(outcome.reply.has_value());

    EXPECT_FALSE(feed(npdu_message(peer_vmac, std::nullopt, Octets(1498, 0)), t0_).npdu.has_value())
        << "longer than 1497";
    // An absent destination means the frame is for this node, so it is delivered as a unicast.
    EXPECT_FALSE(feed(npdu_message(peer_vmac, std::nullopt, {1, 0}), t0_).npdu->is_broadcast);
}

// The first octet is the function code, and it decides how an undecodable frame is treated: code
// 0x01, an NPDU, is dropped, while code 0x00, a BVLC-Result, is fatal. The harmless frames come
// first because the fatal one leaves connection_ Disconnected.
TEST_F(ScNodeLinkTest, MalformedAndOversizedFrames) {
    Octets oversized = encode_sc_message(npdu_message(peer_vmac, node_vmac, Octets(5990, 1))).to_vector();
    EXPECT_FALSE(feed(oversized).end) << "6000 octets: dropped";
    EXPECT_FALSE(feed({0x01, 0x00}).end) << "undecodable Encapsulated-NPDU: dropped";
    EXPECT_EQ(connection_.state, ScConnectionState::Connected);
    const auto fatal = feed({0x00, 0x00});
    EXPECT_TRUE(fatal.end) << "undecodable BVLC-Result ends the connection";
    // The outcome reports the new state as well as setting it on the connection, so the node can
    // announce the change to others.
    EXPECT_EQ(fatal.published, ScConnectionState::Disconnected);
    EXPECT_EQ(connection_.state, ScConnectionState::Disconnected);
}

// The same BVLC-Result is judged by the connection's state and by the function it answers, so the
// order of the steps matters: each one starts from the state the previous one left.
TEST_F(ScNodeLinkTest, BvlcResultsAndDisconnectRequest) {
    const auto npdu_nak = build_bvlc_result_nak(5, ScFunction::EncapsulatedNpdu, 0, std::nullopt,
                                                ErrorClass::COMMUNICATION, ErrorCode::PARAMETER_OUT_OF_RANGE);
    EXPECT_FALSE(feed(npdu_nak, t0_).end) << "a refused NPDU leaves the connection up";

    // Leaves the connection Disconnected without ending the receive loop. The acknowledgement must
    // still go out, and the next check relies on the state set here.
    const auto disconnect = feed(bare(ScFunction::DisconnectRequest, 77), t0_);
    EXPECT_FALSE(disconnect.end) << "keeps receiving until the hub closes";
    EXPECT_EQ(disconnect.published, ScConnectionState::Disconnected);
    ASSERT_TRUE(disconnect.reply.has_value());
    auto ack = decode_sc_message(disconnect.reply->octets);
    EXPECT_EQ(ack->function, ScFunction::DisconnectAck);
    EXPECT_EQ(ack->message_id, 77);

    // A positive BVLC-Result is two octets: the function being answered and result code 0. Even
    // this success is fatal below, as the connection is no longer up.
    ByteBuffer ack_payload;
    ack_payload.put_u8(ScFunction(ScFunction::HeartbeatRequest).code());
    ack_payload.put_u8(0);
    ScMessage result_ack = bare(ScFunction::Result, 6);
    result_ack.payload = std::move(ack_payload).freeze();
    EXPECT_TRUE(feed(result_ack, t0_).end) << "any BVLC-Result once disconnected is fatal";

    // Put back by hand so that the next refusal is judged in the Connected state. It must be fatal
    // for the function it names, the Heartbeat-Request, and not because of the earlier disconnect.
    connection_.state = ScConnectionState::Connected;
    const auto other_nak = build_bvlc_result_nak(7, ScFunction::HeartbeatRequest, 0, std::nullopt,
                                                 ErrorClass::COMMUNICATION, ErrorCode::PARAMETER_OUT_OF_RANGE);
    EXPECT_TRUE(feed(other_nak, t0_).end);
}

// Walks one silence from t0_ past both limits. The interval is reached at exactly 30 s, but the
// time-out only once more than 60 s have passed.
TEST_F(ScNodeLinkTest, SilentHubGetsHeartbeatThenIsDeclaredDead) {
    EXPECT_FALSE(link_.on_heartbeat_tick(connection_, t0_ + 29'999ms).heartbeat_request.has_value());
    // The highest 16-bit ID, so the request takes 65535 and the counter must go on at 0.
    connection_.next_message_id = 0xFFFF;
    const auto due = link_.on_heartbeat_tick(connection_, t0_ + 30s);
    ASSERT_TRUE(due.heartbeat_request.has_value());
    EXPECT_EQ(due.heartbeat_request->first, 0xFFFF);
    EXPECT_EQ(connection_.next_message_id, 0) << "the NPDU counter, wrapping";
    auto request = decode_sc_message(due.heartbeat_request->second);
    EXPECT_EQ(request->function, ScFunction::HeartbeatRequest);
    // The tick only builds the request. The caller has to report it as sent, and it is this call
    // that makes it outstanding and holds back a second one.
    link_.heartbeat_sent(0xFFFF);

    // Unexpected acknowledgements are no sign of life.
    feed(bare(ScFunction::HeartbeatAck, 0x1234), t0_ + 40s);
    // Had the stray acknowledgement at 40 s counted as life, the silence would be 20 s here and
    // the check at 60.001 s would not disconnect.
    const auto at_limit = link_.on_heartbeat_tick(connection_, t0_ + 60s);
    EXPECT_FALSE(at_limit.heartbeat_request.has_value()) << "one request outstanding at a time";
    EXPECT_FALSE(at_limit.disconnect) << "the time-out is exceeded only strictly";
    EXPECT_TRUE(link_.on_heartbeat_tick(connection_, t0_ + 60'001ms).disconnect);
}

// Two things end a silence: the acknowledgement with the expected ID, and a frame that passes
// admission. Both also clear the outstanding request.
TEST_F(ScNodeLinkTest, LifeFromTheHubRestartsTheCount) {
    link_.heartbeat_sent(1);
    feed(bare(ScFunction::HeartbeatAck, 1), t0_ + 50s);
    // 50 s after the acknowledgement, within the 60 s allowed, although 100 s have passed since
    // t0_. The request this tick may hand back is not reported through heartbeat_sent, so nothing
    // is outstanding afterwards.
    EXPECT_FALSE(link_.on_heartbeat_tick(connection_, t0_ + 100s).disconnect);
    EXPECT_FALSE(link_.heartbeat().outstanding().has_value());

    link_.heartbeat_sent(2);
    feed(npdu_message(peer_vmac, std::nullopt, {1, 0}), t0_ + 90s);  // any admitted frame counts
    EXPECT_FALSE(link_.heartbeat().outstanding().has_value());
    // Counted from the NPDU at 90 s: 150 s is exactly 60 s of silence and still allowed, 151 s is
    // one second too many.
    EXPECT_FALSE(link_.on_heartbeat_tick(connection_, t0_ + 150s).disconnect);
    EXPECT_TRUE(link_.on_heartbeat_tick(connection_, t0_ + 151s).disconnect);
}

// ---------------------------------------------------------------------------
// Settings, back-off and limits

TEST(ScNodeRules, ReconnectConfigValidation) {
    // The rows also fix the order of the checks. {0, 0, 1} names the initial delay first, and {10,
    // 0, 1} is reported as a zero maximum although the initial delay exceeds the maximum as well.
    // Equal delays and zero retries are valid, marked by a null error.
    const struct {
        ScReconnectConfig config;
        const char* error;
    } cases[] = {
        {{0, 0, 1}, "BACnet/SC reconnect initial_delay_ms must be greater than zero"},
        {{10, 0, 1}, "BACnet/SC reconnect max_delay_ms must be greater than zero"},
        {{500, 100, 1},
         "BACnet/SC reconnect initial_delay_ms must not exceed max_delay_ms, got initial_delay_ms=500 "
         "max_delay_ms=100"},
        {{100, 100, 0}, nullptr},
    };
    for (const auto& c : cases) {
        const auto valid = c.config.validate();
        if (c.error == nullptr) {
            EXPECT_TRUE(valid.has_value());
            continue;
        }
        ASSERT_FALSE(valid.has_value());
        ASSERT_NE(valid.error().as<Error::OutOfRange>(), nullptr);
        EXPECT_EQ(valid.error().as<Error::OutOfRange>()->message, c.error);
    }
}

TEST(ScNodeRules, BackoffDoublesUpToTheCapForMaxRetriesAttempts) {
    ScReconnectBackoff backoff({.initial_delay_ms = 100, .max_delay_ms = 350, .max_retries = 4});
    std::vector<std::pair<std::uint32_t, std::int64_t>> seen;
    // The order within a round is attempt, wait, failure: delay() is the wait before the current
    // attempt, and on_failure() doubles it for the next. From 100 this gives 100, 200, then 400
    // cut to the cap of 350, and 350 again.
    while (auto attempt = backoff.next_attempt()) {
        seen.emplace_back(*attempt, backoff.delay().count());
        backoff.on_failure();
    }
    EXPECT_EQ(seen, (std::vector<std::pair<std::uint32_t, std::int64_t>>{{1, 100}, {2, 200}, {3, 350}, {4, 350}}));

    // With zero retries there is not even a first attempt, which is how redialling is switched
    // off.
    ScReconnectBackoff none({.initial_delay_ms = 1, .max_delay_ms = 1, .max_retries = 0});
    EXPECT_FALSE(none.next_attempt().has_value());

    // Delays near the top of the range neither wrap nor turn negative.
    ScReconnectBackoff huge({.initial_delay_ms = ~0ULL - 1, .max_delay_ms = ~0ULL, .max_retries = 2});
    // The initial delay here is 2^64 - 2, which a signed 64-bit count of milliseconds would read
    // as -2. The wait is therefore held at longest_wait_ms, whatever the configured cap allows.
    EXPECT_EQ(huge.on_failure(), std::chrono::milliseconds(ScReconnectBackoff::longest_wait_ms));
}

// Both limits of the hub apply. The BVLC limit loses 10 octets, 4 of header and 6 of destination
// VMAC; the smaller of that and the NPDU limit then loses the 2 octets of the shortest NPDU
// header. So 600 and 1476 give 590, then 588, and 5705 and 1497 give 1497, then 1495.
TEST(ScNodeRules, EffectiveMaxApduFromHubLimits) {
    const struct {
        // Lengths too small for the headers must give 0: a limit of 5 would go below zero in the
        // subtraction and come out as a huge unsigned number.
        std::uint16_t bvlc, npdu, apdu;
    } cases[] = {{1476, 1476, 1464}, {600, 1476, 588}, {5, 1476, 0}, {5705, 1497, 1495}, {12, 1476, 0}};
    for (const auto& c : cases) {
        ScConnection connection(node_vmac);
        connection.hub_max_bvlc_length = c.bvlc;
        connection.hub_max_npdu_length = c.npdu;
        EXPECT_EQ(effective_max_apdu_length(connection), c.apdu) << c.bvlc << "/" << c.npdu;
    }
}

// The same device gets the same Device UUID every time; a change of any of
// what identifies it gives another. (Its certificate's subject is what a
// renewal keeps: see the TLS configuration's tests.)
TEST(ScNodeRules, DeviceUuidIsDerivedFromWhatIdentifiesTheDevice) {
    // The DER of the names "CN=node" and "CN=hub".
    const Octets subject{0x30, 0x0F, 0x31, 0x0D, 0x30, 0x0B, 0x06, 0x03, 0x55,
                         0x04, 0x03, 0x0C, 0x04, 0x6E, 0x6F, 0x64, 0x65};
    const Octets another_subject{0x30, 0x0E, 0x31, 0x0C, 0x30, 0x0A, 0x06, 0x03,
                                 0x55, 0x04, 0x03, 0x0C, 0x03, 0x68, 0x75, 0x62};
    const ScVmac other_vmac{0x02, 0x00, 0x00, 0x00, 0x00, 0x43};
    const ScDeviceUuid device = derive_device_uuid(subject, node_vmac, 4400);
    EXPECT_EQ(derive_device_uuid(subject, node_vmac, 4400), device) << "stable";
    EXPECT_EQ(device[6] >> 4, 5) << "name-based, SHA-1";
    // The top two bits of octet 8 are the UUID variant, and binary 10 is the one under which the
    // version in octet 6 has its usual meaning.
    EXPECT_EQ(device[8] & 0xC0, 0x80);
    // Each entry changes a single input and keeps the other two, so an input left out of the
    // derivation shows up under its own name.
    const std::vector<std::pair<const char*, ScDeviceUuid>> others{
        {"another subject", derive_device_uuid(another_subject, node_vmac, 4400)},
        {"no certificate", derive_device_uuid({}, node_vmac, 4400)},
        {"another VMAC", derive_device_uuid(subject, other_vmac, 4400)},
        {"another instance", derive_device_uuid(subject, node_vmac, 4401)},
        {"no instance", derive_device_uuid(subject, node_vmac, std::nullopt)},
        {"instance 0", derive_device_uuid(subject, node_vmac, 0)},
    };
    for (const auto& [name, uuid] : others) EXPECT_NE(uuid, device) << name;
    // An absent instance must not be treated as 0, since 0 is a valid device instance.
    EXPECT_NE(derive_device_uuid(subject, node_vmac, std::nullopt), derive_device_uuid(subject, node_vmac, 0));
    // A node built over a WebSocket alone is known by its VMAC.
    ScTransport node(std::make_shared<FakeHub>(), node_vmac);
    EXPECT_EQ(node.device_uuid(), derive_device_uuid({}, node_vmac, std::nullopt));
}

// ---------------------------------------------------------------------------
// The node over fake hubs

class ScNodeTest : public ::testing::Test {
protected:
    // The node shares ownership of the hub, so the test can go on pushing frames and reading what
    // was sent while the node runs. Nothing is sent until start().
    std::unique_ptr<ScTransport> make_node(std::shared_ptr<FakeHub> hub) {
        return std::make_unique<ScTransport>(std::move(hub), node_vmac);
    }

    // On failure the test is marked failed and an empty receiver returned, so the caller goes on.
    // The receiver is the queue on which the node delivers NPDUs, and it stays valid across
    // reconnections.
    NpduReceiver start(ScTransport& node) {
        auto rx = run(node.start());
        EXPECT_TRUE(rx.has_value()) << rx.error().message();
        return rx ? std::move(*rx) : NpduReceiver{};
    }

    // Ends the node's background tasks while the test's log sink stands:
    // one that outlived the test (a restore attempt, a redial) would log
    // into the sink once it is gone.
    void stop(ScTransport& node) { EXPECT_TRUE(run(node.stop_silently()).has_value()); }

    std::shared_ptr<FakeHub> hub_ = std::make_shared<FakeHub>();
};

TEST_F(ScNodeTest, StartShakesHandsAndPublishesHubLimits) {
    // Has to precede start(), as the fake puts the value into its Connect-Accept during the
    // handshake.
    hub_->max_bvlc = 600;
    auto node = make_node(hub_);
    // With no hub limits yet the node reports its default. The same value returns after the abort
    // below.
    EXPECT_EQ(node->effective_max_apdu_length(), 1476);
    auto rx = start(*node);
    auto request = hub_->next_sent(ScFunction::ConnectRequest);
    ASSERT_TRUE(request.has_value());
    const auto payload = request->payload.to_vector();
    // The Connect-Request has the layout of the Connect-Accept: VMAC at offset 0, Device UUID at
    // 6, Max-BVLC-Length at 22 and Max-NPDU-Length at 24, which makes 26 octets.
    ASSERT_EQ(payload.size(), 26U);
    EXPECT_EQ(Octets(payload.begin(), payload.begin() + 6), Octets(node_vmac.begin(), node_vmac.end()));
    const Octets uuid(payload.begin() + 6, payload.begin() + 22);
    EXPECT_EQ(uuid, Octets(node->device_uuid().begin(), node->device_uuid().end()));
    EXPECT_NE(uuid, Octets(16, 0)) << "each node has its own Device UUID";
    // The node's own limits, high octet first: 0x16 and 0x49 make 5705. They are independent of
    // what the hub answers.
    EXPECT_EQ((payload[22] << 8) | payload[23], 5705);
    EXPECT_EQ((payload[24] << 8) | payload[25], 1497);
    EXPECT_EQ(node->state(), ScConnectionState::Connected);
    // From the hub's 600: less 10 octets of BVLC header and 2 of NPDU header.
    EXPECT_EQ(node->effective_max_apdu_length(), 588);
    const SmallOctets mac = node->local_mac();
    EXPECT_EQ(Octets(mac.begin(), mac.end()), Octets(node_vmac.begin(), node_vmac.end()));

    // A refused second start must not disturb the running connection, which the send below
    // confirms.
    auto again = run(node->start());
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message(), "encoding error: BACnet/SC transport already started");
    const Octets npdu{1, 0};
    EXPECT_TRUE(run(node->send_unicast_inner(npdu, peer_vmac, {})).has_value()) << "still running";

    node->abort_background_task_and_drop_sockets();
    EXPECT_EQ(node->effective_max_apdu_length(), 1476);
    EXPECT_EQ(node->state(), ScConnectionState::Disconnected);
    // The abort drops the connection but does not make the node startable again: a new start is
    // refused just as while it was running.
    EXPECT_EQ(run(node->start()).error().message(), "encoding error: BACnet/SC transport already started");
}

// Settings are accepted by the setters and checked in start(), before the socket is used. The hub
// must therefore see no Connect-Request.
TEST_F(ScNodeTest, InvalidHeartbeatSettingsFailStartBeforeAnythingIsSent) {
    const struct {
        std::uint64_t interval, timeout;
    } cases[] = {{2999, 60000}, {300001, 400000}, {30000, 30000}};
    for (const auto& c : cases) {
        auto hub = std::make_shared<FakeHub>();
        auto node = make_node(hub);
        node->set_heartbeat_interval_ms(c.interval);
        node->set_heartbeat_timeout_ms(c.timeout);
        auto started = run(node->start());
        ASSERT_FALSE(started.has_value());
        EXPECT_NE(started.error().as<Error::OutOfRange>(), nullptr);
        EXPECT_FALSE(hub->next_sent(ScFunction::ConnectRequest, 20ms).has_value());
    }
    auto node = make_node(hub_);
    // The reconnect settings are checked even though no connector is set, so a node cannot run
    // with values that would fail only at the first drop.
    node->set_reconnect({.initial_delay_ms = 0, .max_delay_ms = 0, .max_retries = 1});
    EXPECT_EQ(run(node->start()).error().message(),
              "value out of range: BACnet/SC reconnect initial_delay_ms must be greater than zero");
}

TEST_F(ScNodeTest, SendPathChecksAndFrames) {
    auto node = make_node(hub_);
    const Octets npdu{1, 0, 0x10, 0x08};
    const auto before_start = run(node->send_unicast_inner(npdu, peer_vmac, {}));
    ASSERT_FALSE(before_start.has_value());
    const auto* transport = before_start.error().as<Error::Transport>();
    ASSERT_NE(transport, nullptr);
    EXPECT_EQ(transport->code, std::make_error_code(std::errc::not_connected));
    EXPECT_EQ(before_start.error().message(), "transport error: BACnet/SC transport not started");
    // The node is still not started here, yet the answer is about the address: the VMAC's length
    // is checked before the state.
    EXPECT_EQ(run(node->send_unicast_inner(npdu, Octets(5, 1), {})).error().message(),
              "encoding error: BACnet/SC VMAC must be 6 bytes, got 5");

    hub_->max_bvlc = 600;
    auto rx = start(*node);
    // Takes the handshake's message off the record, so that what is read next comes from the sends
    // below.
    ASSERT_TRUE(hub_->next_sent(ScFunction::ConnectRequest).has_value());
    // From here on the sends go through the general interface, the way a caller that knows nothing
    // of BACnet/SC would use the node.
    TransportPort& any = *node;

    const std::vector<DataAttribute> attributes{{.header_data = {9}, .must_understand = false, .option_type = 31}};
    ASSERT_TRUE(run(any.send_unicast_with_data_attributes(npdu, peer_vmac, attributes)).has_value());
    auto unicast = hub_->next_sent(ScFunction::EncapsulatedNpdu);
    ASSERT_TRUE(unicast.has_value());
    EXPECT_EQ(unicast->destination_vmac, peer_vmac);
    // The node leaves its own address out of what it sends: the hub knows which connection a frame
    // came from.
    EXPECT_FALSE(unicast->originating_vmac.has_value());
    EXPECT_EQ(unicast->payload.to_vector(), npdu);
    ASSERT_EQ(unicast->data_options.size(), 1U);
    EXPECT_EQ(unicast->data_options[0].data, Octets{9});

    ASSERT_TRUE(run(any.send_broadcast_with_data_attributes(npdu, attributes)).has_value());
    auto broadcast = hub_->next_sent(ScFunction::EncapsulatedNpdu);
    ASSERT_TRUE(broadcast.has_value());
    EXPECT_EQ(broadcast->destination_vmac, sc_broadcast_vmac);
    EXPECT_EQ(broadcast->data_options.size(), 1U) << "a broadcast carries its attributes too";
    EXPECT_EQ(broadcast->message_id, unicast->message_id + 1);

    // Fits Max-NPDU-Length (1476) but not Max-BVLC-Length (600): the ID is used.
    EXPECT_EQ(run(any.send_unicast(Octets(591, 0), peer_vmac)).error().message(),
              "encoding error: BACnet/SC encoded BVLC length 601 exceeds peer Max-BVLC-Length 600");
    // This NPDU breaks both limits, as 1477 octets plus 10 also exceed 600. The message names the
    // NPDU limit, so that check comes first, before a message ID is taken.
    EXPECT_EQ(run(any.send_unicast(Octets(1477, 0), peer_vmac)).error().message(),
              "encoding error: BACnet/SC NPDU length 1477 exceeds peer Max-NPDU-Length 1476");
    ASSERT_TRUE(run(any.send_unicast(npdu, peer_vmac)).has_value());
    EXPECT_EQ(hub_->next_sent(ScFunction::EncapsulatedNpdu)->message_id, broadcast->message_id + 2)
        << "the BVLC-length refusal used an ID, the NPDU-length one did not";
    EXPECT_EQ(any.max_apdu_length(), 588);
    // Only the broadcast VMAC itself is a broadcast address.
    EXPECT_TRUE(any.is_broadcast_mac(Octets(6, 0xFF)));
    // Wrong lengths must be refused even when each octet is 0xFF, so a comparison over a common
    // prefix would not do.
    for (const Octets& mac : {Octets(5, 0xFF), Octets(7, 0xFF), Octets{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}}) {
        EXPECT_FALSE(any.is_broadcast_mac(mac)) << mac.size() << " octets";
    }
}

TEST_F(ScNodeTest, ReceivedNpdusReachTheQueueAndOverflowIsDropped) {
    // Declared before the node so that it outlives it. The test must still stop the node before
    // returning, because background tasks log into this sink.
    test::RecordingSink sink;
    auto node = make_node(hub_);
    auto rx = start(*node);
    hub_->push(npdu_message(peer_vmac, std::nullopt, {1, 0, 7}));
    auto got = test::receive_within(rx);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->npdu.to_vector(), (Octets{1, 0, 7}));
    EXPECT_FALSE(got->is_broadcast);
    EXPECT_FALSE(got->reply.has_value());

    // The queue was emptied by the receive above, so 64 of these 65 fit. The log line is awaited
    // first because the pushes return before the node has read the frames.
    for (int i = 0; i < 65; ++i) {
        hub_->push(npdu_message(peer_vmac, std::nullopt, {1, 0, static_cast<std::uint8_t>(i)}));
    }
    ASSERT_TRUE(sink.wait_for("SC transport: NPDU channel full, dropping incoming message"));
    EXPECT_EQ(rx.channel()->size(), 64U);
    // The first frame is still at the head: on overflow the newest message is lost and those
    // already queued keep their order.
    EXPECT_EQ(rx.try_receive()->npdu.to_vector(), (Octets{1, 0, 0}));
    stop(*node);
}

TEST_F(ScNodeTest, HubDisconnectRequestIsAcknowledgedAndEndsSending) {
    auto node = make_node(hub_);
    auto rx = start(*node);
    hub_->push(bare(ScFunction::DisconnectRequest, 0x0707));
    auto ack = hub_->next_sent(ScFunction::DisconnectAck);
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(ack->message_id, 0x0707);
    // Runs as soon as the acknowledgement is seen, so it relies on the node leaving the Connected
    // state before that acknowledgement goes out. The wording differs from that of a stopped node,
    // as this one is still started.
    EXPECT_EQ(run(node->send_unicast_inner(Octets{1, 0}, peer_vmac, {})).error().message(),
              "encoding error: BACnet/SC transport not in Connected state");
    // Until now the node's task was still receiving, although sends were refused. Only the failed
    // receive ends it.
    hub_->close();
    EXPECT_TRUE(test::eventually([&] { return rx.is_closed(); })) << "the task ends, closing the queue";
}

TEST_F(ScNodeTest, StopSendsDisconnectRequestAndGivesUpAfterTwoSeconds) {
    auto node = make_node(hub_);
    auto rx = start(*node);
    // The fake does not answer a Disconnect-Request, so stop() has to succeed without an
    // acknowledgement.
    ASSERT_TRUE(run(node->stop()).has_value());
    EXPECT_TRUE(hub_->next_sent(ScFunction::DisconnectRequest).has_value());
    EXPECT_EQ(node->state(), ScConnectionState::Disconnected);
    EXPECT_EQ(run(node->send_unicast_inner(Octets{1, 0}, peer_vmac, {})).error().message(),
              "transport error: BACnet/SC transport not started");

    // The silent stop leaves the hub to see the connection close.
    auto quiet_hub = std::make_shared<FakeHub>();
    auto quiet = make_node(quiet_hub);
    auto rx_quiet = start(*quiet);
    ASSERT_TRUE(run(quiet->stop_silently()).has_value());
    EXPECT_FALSE(quiet_hub->next_sent(ScFunction::DisconnectRequest, 50ms).has_value());
    EXPECT_EQ(quiet->state(), ScConnectionState::Disconnected);

    auto silent = std::make_shared<FakeHub>();
    auto stuck = make_node(silent);
    auto rx2 = start(*stuck);
    // Set only after the handshake, as the Connect-Request would hang too. The Disconnect-Request
    // then never completes and stop() must leave it after its own limit.
    silent->hang_sends = true;
    const auto began = Clock::now();
    ASSERT_TRUE(run(stuck->stop(), 5s).has_value());
    const auto took = Clock::now() - began;
    // Brackets the two-second limit: the lower bound shows that the goodbye was given its time,
    // the upper one leaves room for a slow machine. The 5 s given to run() must stay above both.
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 3500ms);
    EXPECT_EQ(stuck->state(), ScConnectionState::Disconnected);
}

/// Hands out prepared hubs one per dial; an empty slot fails the dial.
struct Dialer : std::enable_shared_from_this<Dialer> {
    std::mutex mutex;
    std::deque<std::shared_ptr<FakeHub>> hubs;
    std::vector<Clock::time_point> dialled_at;

    ScConnector connector() {
        // The node's task may outlive the test's scope by a moment.
        return [self = shared_from_this()]() -> asio::awaitable<Result<std::shared_ptr<WebSocketPort>>> {
            std::shared_ptr<FakeHub> next;
            {
                const std::lock_guard lock(self->mutex);
                // Recorded before the outcome is known, so refused dials count too and the gaps
                // between entries are the back-off as it really happened.
                self->dialled_at.push_back(Clock::now());
                if (!self->hubs.empty()) {
                    next = self->hubs.front();
                    self->hubs.pop_front();
                }
            }
            if (!next) co_return fail(Error::transport(std::make_error_code(std::errc::connection_refused), "refused"));
            co_return std::shared_ptr<WebSocketPort>(next);
        };
    }
    std::size_t dials() {
        const std::lock_guard lock(mutex);
        return dialled_at.size();
    }
};

TEST_F(ScNodeTest, DroppedConnectionReconnectsWithBackoffKeepingTheQueue) {
    test::RecordingSink sink;
    auto dialer = std::make_shared<Dialer>();
    auto second = std::make_shared<FakeHub>();
    // Two refusals, then a hub that accepts: attempts 1 and 2 fail and attempt 3 succeeds. The
    // waits are 20, then 40 cut to 30, then 30 ms.
    dialer->hubs = {nullptr, nullptr, second};
    auto node = make_node(hub_);
    node->set_reconnect({.initial_delay_ms = 20, .max_delay_ms = 30, .max_retries = 5});
    node->set_primary_connector(dialer->connector());
    auto rx = start(*node);
    // Read before the close, so the gap to the first dial can only come out longer than the node's
    // real wait, never shorter.
    const auto dropped = Clock::now();
    hub_->close();

    ASSERT_TRUE(second->next_sent(ScFunction::ConnectRequest).has_value());
    // The Connect-Request appears before the handshake is over, so the state and the send below
    // must wait for this line.
    ASSERT_TRUE(sink.wait_for("SC reconnected after backoff"));
    EXPECT_EQ(sink.with_message("SC reconnected after backoff")[0].field("attempt"), "3");
    EXPECT_EQ(sink.count("SC reconnection redial failed"), 2U);
    // Must be an ASSERT, as the next lines index the first three dials. A dial too many would mean
    // that the node went on after succeeding.
    ASSERT_EQ(dialer->dials(), 3U);
    EXPECT_GE(dialer->dialled_at[0] - dropped, 20ms);
    EXPECT_GE(dialer->dialled_at[1] - dialer->dialled_at[0], 30ms) << "doubled, capped at 30";
    EXPECT_GE(dialer->dialled_at[2] - dialer->dialled_at[1], 30ms);

    EXPECT_EQ(node->state(), ScConnectionState::Connected);
    ASSERT_TRUE(run(node->send_unicast_inner(Octets{1, 0}, peer_vmac, {})).has_value());
    EXPECT_TRUE(second->next_sent(ScFunction::EncapsulatedNpdu).has_value()) << "sends go to the new hub";
    second->push(npdu_message(peer_vmac, std::nullopt, {1, 0, 3}));
    // Read from the receiver returned by the first start(): a user of the node needs no new queue
    // after a reconnection.
    auto got = test::receive_within(rx);
    ASSERT_TRUE(got.has_value()) << "the same queue goes on";
    EXPECT_EQ(got->npdu.to_vector(), (Octets{1, 0, 3}));
    stop(*node);
}

TEST_F(ScNodeTest, NoRetriesAndNoFailoverGivesUp) {
    test::RecordingSink sink;
    auto node = make_node(hub_);
    // Zero retries is a valid setting that goes straight to giving up, so neither a failed nor a
    // successful redial may be logged. The closed queue is how the user learns that the node has
    // stopped for good.
    node->set_reconnect({.initial_delay_ms = 10, .max_delay_ms = 10, .max_retries = 0});
    auto rx = start(*node);
    hub_->close();
    ASSERT_TRUE(sink.wait_for("SC reconnection: max retries exhausted, giving up"));
    EXPECT_EQ(sink.count("SC reconnection redial failed") + sink.count("SC reconnected after backoff"), 0U);
    EXPECT_TRUE(test::eventually([&] { return rx.is_closed(); }));
    EXPECT_EQ(node->state(), ScConnectionState::Disconnected);
    stop(*node);
}

// A hub that gave the node's registration to another connection with its
// Device UUID says so in its Close: the node says so too, once, and does not
// take the registration back (two nodes of one configuration would take it
// from each other for ever). Any other Close is a dropped connection.
TEST_F(ScNodeTest, NodeWhoseRegistrationAnotherTookSaysSoAndStaysOff) {
    const std::string taken_text =
        "BACnet/SC node 12:34:56:78:9a:bc: another node took its registration on the hub (the same VMAC and Device "
        "UUID: a copy of this node's configuration?); this node stays disconnected";
    // Code and reason have to match together. The second row shares only the code and the third
    // has neither, and both must lead to an ordinary reconnection.
    const struct {
        const char* name;
        ScPeerClose close;
        bool taken;
    } cases[] = {
        {"registration taken",
         {sc_registration_taken_close_code, std::string(sc_registration_taken_close_reason)}, true},
        {"the same code, another reason", {sc_registration_taken_close_code, "policy"}, false},
        {"no status code", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::RecordingSink sink;
        auto hub = std::make_shared<FakeHub>();
        auto dialer = std::make_shared<Dialer>();
        // One working hub is ready in each case. Where the registration was taken, zero dials
        // therefore shows that the node chose to stay off, not that it had nowhere to go.
        dialer->hubs = {std::make_shared<FakeHub>()};
        auto node = make_node(hub);
        node->set_reconnect({.initial_delay_ms = 5, .max_delay_ms = 5, .max_retries = 3});
        node->set_primary_connector(dialer->connector());
        auto rx = start(*node);
        hub->close(c.close);
        if (c.taken) {
            ASSERT_TRUE(sink.wait_for(taken_text));
            EXPECT_TRUE(test::eventually([&] { return rx.is_closed(); })) << "the background task ended";
            const auto said = sink.with_message(taken_text);
            // Checked after the queue has closed, when the task is over and cannot log the line
            // again.
            ASSERT_EQ(said.size(), 1u);
            EXPECT_EQ(said[0].level, log::Level::error);
            EXPECT_EQ(sink.count("SC transport disconnected, attempting reconnection"), 0u);
            EXPECT_EQ(dialer->dials(), 0u);
            EXPECT_EQ(node->state(), ScConnectionState::Disconnected);
            // The node refuses as a disconnected one, not as one that was not started: giving up
            // leaves it started until it is stopped.
            EXPECT_EQ(run(node->send_unicast_inner(Octets{1, 0}, peer_vmac, {})).error().message(),
                      "encoding error: BACnet/SC transport not in Connected state");
        } else {
            ASSERT_TRUE(sink.wait_for("SC reconnected after backoff"));
            EXPECT_EQ(sink.count(taken_text), 0u);
            EXPECT_EQ(node->state(), ScConnectionState::Connected);
        }
        stop(*node);
    }
}

TEST_F(ScNodeTest, ExhaustedReconnectionFailsOverToTheSecondHub) {
    test::RecordingSink sink;
    auto dialer = std::make_shared<Dialer>();  // every redial of the primary fails
    auto failover = std::make_shared<FakeHub>();
    auto node = make_node(hub_);
    node->set_reconnect({.initial_delay_ms = 5, .max_delay_ms = 10, .max_retries = 2});
    node->set_primary_connector(dialer->connector());
    node->set_failover_websocket(failover);
    auto rx = start(*node);
    hub_->close();

    ASSERT_TRUE(failover->next_sent(ScFunction::ConnectRequest).has_value());
    ASSERT_TRUE(sink.wait_for("SC connected to failover hub after primary reconnect exhaustion"));
    // Restore attempts go on failing while the failover is active, but under a message of their
    // own, so this count stays at the two retries.
    EXPECT_EQ(sink.count("SC reconnection redial failed"), 2U);
    EXPECT_EQ(sink.count("SC primary reconnection exhausted, attempting failover hub"), 1U);
    // On the failover hub the node keeps trying to return to the primary.
    EXPECT_TRUE(sink.wait_for("SC primary restore attempt failed while failover active"));
    ASSERT_TRUE(run(node->send_unicast_inner(Octets{1, 0}, peer_vmac, {})).has_value());
    EXPECT_TRUE(failover->next_sent(ScFunction::EncapsulatedNpdu).has_value());
    // Needed before the sink goes: the restore attempts would otherwise continue in the background
    // and log into it.
    stop(*node);
}

// A connector that hangs must not block reconnection. dial_connector abandons it after the 50 ms
// given and reports that limit in the error.
TEST(ScNodeRules, ConnectorThatNeverCompletesTimesOut) {
    const ScConnector never = []() -> asio::awaitable<Result<std::shared_ptr<WebSocketPort>>> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
        co_await timer.async_wait(asio::use_awaitable);
        co_return fail(Error::encoding("unreachable"));
    };
    const auto began = Clock::now();
    auto dialled = run(dial_connector(never, 50));
    ASSERT_FALSE(dialled.has_value());
    ASSERT_NE(dialled.error().as<Error::Timeout>(), nullptr);
    EXPECT_EQ(dialled.error().as<Error::Timeout>()->after, 50ms);
    EXPECT_LT(Clock::now() - began, 2s);
}

TEST_F(ScNodeTest, StartFailsOverWhenThePrimaryRefuses) {
    hub_->answer = FakeHub::Answer::Refuse;
    auto failover = std::make_shared<FakeHub>();
    auto node = make_node(hub_);
    node->set_failover_websocket(failover);
    // Succeeds although the primary refuses, because the failover hub is tried within the same
    // start().
    auto rx = start(*node);
    ASSERT_TRUE(failover->next_sent(ScFunction::ConnectRequest).has_value());
    ASSERT_TRUE(run(node->send_unicast_inner(Octets{1, 0}, peer_vmac, {})).has_value());
    EXPECT_TRUE(failover->next_sent(ScFunction::EncapsulatedNpdu).has_value());

    // Both refuse: the primary's error is the answer.
    auto primary = std::make_shared<FakeHub>();
    primary->answer = FakeHub::Answer::Refuse;
    auto other = std::make_shared<FakeHub>();
    other->answer = FakeHub::Answer::Refuse;
    // Differs from the primary's refusal code, so the text of the error shows which hub it came
    // from. The expected 80 is PARAMETER_OUT_OF_RANGE, the fake's default.
    other->refuse_code = ErrorCode::INCONSISTENT_PARAMETERS.value;
    auto refused = make_node(primary);
    refused->set_failover_websocket(other);
    auto outcome = run(refused->start());
    ASSERT_FALSE(outcome.has_value());
    EXPECT_NE(outcome.error().message().find("error_code=80"), std::string::npos) << outcome.error().message();
    EXPECT_TRUE(other->next_sent(ScFunction::ConnectRequest).has_value()) << "the failover was tried";
    // A start that failed on both hubs leaves the node as it was before, not started.
    EXPECT_EQ(run(refused->send_unicast_inner(Octets{1, 0}, peer_vmac, {})).error().message(),
              "transport error: BACnet/SC transport not started");
}

TEST_F(ScNodeTest, PrimaryRestoreSwitchesBackAndSaysGoodbyeToTheFailoverHub) {
    test::RecordingSink sink;
    // Forces the start onto the failover hub. The dialer then stands for the primary coming back,
    // with a single hub to hand out.
    hub_->answer = FakeHub::Answer::Refuse;
    auto failover = std::make_shared<FakeHub>();
    auto restored = std::make_shared<FakeHub>();
    auto dialer = std::make_shared<Dialer>();
    dialer->hubs = {restored};
    auto node = make_node(hub_);
    node->set_failover_websocket(failover);
    node->set_reconnect({.initial_delay_ms = 30, .max_delay_ms = 60, .max_retries = 1});
    node->set_primary_connector(dialer->connector());
    auto rx = start(*node);

    ASSERT_TRUE(restored->next_sent(ScFunction::ConnectRequest).has_value());
    // The goodbye lets the failover hub drop the node at once. Each fake keeps its own record, so
    // this does not show which of the two messages was sent first.
    ASSERT_TRUE(failover->next_sent(ScFunction::DisconnectRequest).has_value());
    ASSERT_TRUE(sink.wait_for("SC restored primary hub while failover was active"));
    ASSERT_TRUE(run(node->send_unicast_inner(Octets{1, 0}, peer_vmac, {})).has_value());
    EXPECT_TRUE(restored->next_sent(ScFunction::EncapsulatedNpdu).has_value());
    // The NPDU above must go to the restored hub alone, or it would be sent twice.
    EXPECT_FALSE(failover->next_sent(ScFunction::EncapsulatedNpdu, 50ms).has_value());
    // Longer than the 60 ms cap on the delay, so a restore loop still running would have dialled
    // again by now.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(dialer->dials(), 1U) << "no more restore attempts once back";
    stop(*node);
}

// ---------------------------------------------------------------------------
// Over real TLS, against a hub played by the test

/// A hub the test plays over real TLS on loopback: its listener and
/// configuration, and the task that plays it, aborted and awaited at the end.
struct PlayedHub {
    explicit PlayedHub(const test::TestPki& pki)
        : acceptor(runtime::executor(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          config(TlsServerConfig::adopt(test::server_context(pki.path("hub.pem"), pki.path("hub.key")))) {}
    // The task uses the acceptor by reference, so it has to be over before the members are
    // destroyed. Aborting only asks it to end, hence the join.
    ~PlayedHub() {
        task.abort();
        task.join_blocking();
    }
    PlayedHub(const PlayedHub&) = delete;
    PlayedHub& operator=(const PlayedHub&) = delete;

    /// The connected WebSocket of a node dialling it.
    Result<std::shared_ptr<TlsWebSocket>> dial(const test::TestPki& pki) {
        // The acceptor was bound to port 0, which lets the system pick a free port, so the real
        // one is read back here.
        const std::string url = fmt::format("wss://127.0.0.1:{}/hub", acceptor.local_endpoint().port());
        return run(TlsWebSocket::connect(url, test::client_config(pki.path("ca.pem")), 5000));
    }

    /// Accepts one node and answers its Connect-Request with a Connect-Accept
    /// (5705 and 1497): the WebSocket and that request, or nothing.
    static asio::awaitable<std::optional<std::pair<std::shared_ptr<TlsWebSocket>, ScMessage>>> accept_node(
        asio::ip::tcp::acceptor& acceptor, std::shared_ptr<const TlsServerConfig> config) {
        // Each step that fails gives an empty result, and the caller's task simply ends. The first
        // frame is taken for the Connect-Request without looking at its function, so a test that
        // cares must check it.
        auto socket = co_await acceptor.async_accept(asio::use_awaitable);
        auto ws = co_await TlsWebSocket::accept(std::move(socket), std::move(config), {});
        if (!ws) co_return std::nullopt;
        auto first = co_await (*ws)->recv();
        if (!first) co_return std::nullopt;
        auto request = decode_sc_message(*first);
        if (!request) co_return std::nullopt;
        (void)co_await (*ws)->send(connect_accept(request->message_id, 5705, 1497));
        co_return std::pair{*ws, std::move(*request)};
    }

    // Declared before the task that uses it, and kept in this object so that the listener is open
    // from construction: a node can connect before the task reaches its accept.
    asio::ip::tcp::acceptor acceptor;
    std::shared_ptr<const TlsServerConfig> config;
    runtime::TaskHandle task;
};

TEST(ScNodeTls, FirstConnectRequestAndHeartbeatsOverTls) {
    VARNO_REQUIRE_PKI(pki);
    using asio::ip::tcp;
    PlayedHub played(*pki);

    struct Seen {
        std::optional<ScMessage> connect_request;
        std::optional<ScMessage> heartbeat;
        Clock::time_point accepted_at;
        Clock::time_point heartbeat_at;
        std::shared_ptr<TlsWebSocket> ws;
    } seen;
    // The lambda captures nothing and takes all it needs as parameters. A coroutine lambda's
    // captures live in the lambda object, a temporary here that is gone after this statement,
    // while parameters are kept in the coroutine's own frame.
    played.task = runtime::spawn([](tcp::acceptor& a, std::shared_ptr<const TlsServerConfig> config,
                                    Seen& out) -> asio::awaitable<void> {
        auto node = co_await PlayedHub::accept_node(a, std::move(config));
        if (!node) co_return;
        // Also kept in `seen`, so that the WebSocket survives the end of this task and the node
        // still has a hub to say goodbye to in stop().
        const std::shared_ptr<TlsWebSocket> ws = out.ws = node->first;
        out.connect_request = std::move(node->second);
        out.accepted_at = Clock::now();
        // The bound keeps a node that sends other frames without end from holding the task for
        // ever.
        for (int i = 0; i < 8; ++i) {
            auto frame = co_await ws->recv();
            if (!frame) co_return;
            auto m = decode_sc_message(*frame);
            if (m && m->function == ScFunction::HeartbeatRequest) {
                out.heartbeat_at = Clock::now();
                out.heartbeat = *m;
                (void)co_await ws->send(encode_sc_message(bare(ScFunction::HeartbeatAck, m->message_id)));
                co_return;
            }
        }
    }(played.acceptor, played.config, seen));

    auto ws = played.dial(*pki);
    ASSERT_TRUE(ws.has_value()) << ws.error().message();
    ScTransport node(*ws, node_vmac);
    node.set_heartbeat_interval_ms(3000);
    node.set_heartbeat_timeout_ms(6000);
    auto rx = run(node.start());
    ASSERT_TRUE(rx.has_value()) << rx.error().message();
    EXPECT_EQ(node.effective_max_apdu_length(), 1495);

    // Once the task has finished nothing writes to `seen` any more, so it can be read without a
    // lock. The 8 s leave ample room for a heartbeat due after 3 s.
    ASSERT_TRUE(test::eventually([&] { return played.task.finished(); }, 8s));
    ASSERT_TRUE(seen.connect_request.has_value());
    EXPECT_EQ(seen.connect_request->function, ScFunction::ConnectRequest);
    EXPECT_EQ(seen.connect_request->message_id, 1);
    EXPECT_EQ(seen.connect_request->payload.to_vector().size(), 26U);
    ASSERT_TRUE(seen.heartbeat.has_value()) << "no Heartbeat-Request within the bound";
    EXPECT_EQ(seen.heartbeat->message_id, 2) << "the counter after the Connect-Request";
    EXPECT_FALSE(seen.heartbeat->originating_vmac.has_value());
    EXPECT_TRUE(seen.heartbeat->payload.empty());
    const auto idle = seen.heartbeat_at - seen.accepted_at;
    // A little under the 3 s interval, because the hub notes its time after sending the
    // Connect-Accept, when the node may already be counting.
    EXPECT_GE(idle, 2900ms);
    EXPECT_LT(idle, 4500ms);
    EXPECT_TRUE(run(node.stop()).has_value());
}

// A hub that takes the Connect-Request and then says nothing: the node asks
// once, gives up after its time-out and closes the TCP connection, which the
// hub sees end, rather than keeping it open.
TEST(ScNodeTls, SilentHubIsGivenUpAndItsConnectionClosed) {
    VARNO_REQUIRE_PKI(pki);
    using asio::ip::tcp;
    PlayedHub played(*pki);
    struct Seen {
        int heartbeats = 0;
        std::optional<Clock::time_point> accepted_at;
        std::optional<Clock::time_point> ended_at;
    } seen;
    played.task = runtime::spawn([](tcp::acceptor& a, std::shared_ptr<const TlsServerConfig> config,
                                    Seen& out) -> asio::awaitable<void> {
        auto node = co_await PlayedHub::accept_node(a, std::move(config));
        if (!node) co_return;
        const std::shared_ptr<TlsWebSocket> ws = node->first;
        out.accepted_at = Clock::now();
        // The hub reads without answering, so this loop normally ends when the receive fails,
        // which is the moment the node closes the connection.
        for (int i = 0; i < 8; ++i) {
            auto frame = co_await ws->recv();
            if (!frame) break;
            auto m = decode_sc_message(*frame);
            if (m && m->function == ScFunction::HeartbeatRequest) ++out.heartbeats;
        }
        out.ended_at = Clock::now();
    }(played.acceptor, played.config, seen));

    auto ws = played.dial(*pki);
    ASSERT_TRUE(ws.has_value()) << ws.error().message();
    ScTransport node(*ws, node_vmac);
    // Gives up the test's own share of the WebSocket. The node must be the one to close the
    // connection, without a second holder that could keep it open.
    ws->reset();
    node.set_heartbeat_interval_ms(3000);
    // The smallest time-out allowed for this interval, as it must exceed 3000, so the test takes
    // as little real time as possible.
    node.set_heartbeat_timeout_ms(3001);
    ASSERT_TRUE(run(node.start()).has_value());

    // Asked at the first tick, 3 s on, and given up at that tick or the next.
    ASSERT_TRUE(test::eventually([&] { return played.task.finished(); }, 10s));
    // Both are set only if the handshake succeeded and the hub's loop came to its end. They are
    // dereferenced below, hence the ASSERT.
    ASSERT_TRUE(seen.accepted_at && seen.ended_at);
    EXPECT_EQ(seen.heartbeats, 1);
    EXPECT_LT(*seen.ended_at - *seen.accepted_at, 8s);
    EXPECT_EQ(node.state(), ScConnectionState::Disconnected);
    auto refused = run(node.send_unicast(Octets{0x01, 0x00}, Octets(hub_vmac.begin(), hub_vmac.end())));
    ASSERT_FALSE(refused);
    // No connector was given, so the node does not come back. It remains started but disconnected,
    // and stop() must still succeed on it.
    EXPECT_EQ(refused.error(), Error::encoding("BACnet/SC transport not in Connected state"));
    EXPECT_TRUE(run(node.stop()).has_value());
}

}  // namespace
}  // namespace bacnet::sc_node_test
