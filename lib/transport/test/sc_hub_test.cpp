/*
 * Drives the hub's state machine with hand-built frames and chosen instants, so that no socket or
 * clock is involved. A connection is opened, octets go in through receive(), and the returned Step
 * tells what to send to whom, what the sending connection does next and which connections to
 * retire. Results of writes go back in through send_outcome(), silence is detected by sweep(), and
 * end() finishes a connection and says how to close it. TestHub shortens the registration that
 * most of the machine's tests start from. The last test covers ScHubAdmission, which shares out
 * places among addresses independently of the machine.
 */
#include "bacnet/transport/sc_hub.hpp"

#include "transport_test_support.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <vector>

namespace bacnet::sc_hub_test {
namespace {

using namespace std::chrono_literals;
using sc_hub::Send;
using sc_hub::SendOutcome;
using sc_hub::SendPurpose;
using sc_hub::SenderAction;
using sc_hub::Step;
using test::Octets;
using Instant = ScHubMachine::Instant;

constexpr ScVmac hub_vmac{0x48, 0x55, 0x42, 0x00, 0x00, 0x01};
// The last octet of each node's VMAC also ends up in its peer name: 0x0A gives "peer-10", which
// the warnings expected in FailedWritesOfRepliesEndTheSender contain.
constexpr ScVmac vmac_a{0x0A, 0x00, 0x00, 0x00, 0x00, 0x0A};
constexpr ScVmac vmac_b{0x0B, 0x00, 0x00, 0x00, 0x00, 0x0B};
constexpr ScVmac vmac_c{0x0C, 0x00, 0x00, 0x00, 0x00, 0x0C};
// Every other instant in these tests is an offset from this one. The tests pass the time in, so a
// wait of a minute or a day costs nothing and boundaries can be hit to the millisecond.
const Instant t0 = Instant{} + 1000h;

// Distinct arguments give distinct UUIDs, because 15 of the 16 octets are n. The fixed first octet
// 0xD0 keeps all 256 of them apart from fresh_uuid, which starts with 0xE0.
ScDeviceUuid uuid_of(std::uint8_t n) {
    ScDeviceUuid uuid{};
    uuid.fill(n);
    uuid[0] = 0xD0;
    return uuid;
}
// The loops that fill the registry also produce this value, at i = 153 (0x99). They expect that
// node to be accepted, so a node's Device UUID may equal the hub's, whereas its VMAC may not.
const ScDeviceUuid hub_uuid = uuid_of(0x99);
/// A Device UUID that no uuid_of() value equals.
const ScDeviceUuid fresh_uuid{0xE0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// The spans own nothing. Temporaries passed as parts live until the end of the full expression,
// and their octets are copied into the result before that, so calls may build their pieces in
// place.
Octets cat(std::initializer_list<std::span<const std::uint8_t>> parts) {
    Octets out;
    for (auto part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Builds a Connect-Request: four octets of head, then a payload of 26 (6 VMAC, 16 UUID, 2 for each
// limit). Numbers go high octet first, so the default max_npdu of 1497 becomes 0x05, 0xD9.
Octets connect_request(const ScVmac& vmac, const ScDeviceUuid& uuid, std::uint16_t id, std::uint16_t max_bvlc = 1600,
                       std::uint16_t max_npdu = 1497) {
    const Octets head{0x06, 0x00, static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)};
    const Octets limits{static_cast<std::uint8_t>(max_bvlc >> 8), static_cast<std::uint8_t>(max_bvlc),
                        static_cast<std::uint8_t>(max_npdu >> 8), static_cast<std::uint8_t>(max_npdu)};
    return cat({head, vmac, uuid, limits});
}

/// An Encapsulated-NPDU to `destination` with message id 0x002A.
Octets npdu_to(const ScVmac& destination, const Octets& npdu) {
    // Flag 0x04 announces the destination VMAC. The head and VMAC take 10 octets, so an NPDU of
    // 1498 octets makes a frame of 1508, far below the frame limit of 5705; size tests with this
    // helper therefore probe the NPDU limits.
    return cat({Octets{0x01, 0x04, 0x00, 0x2A}, destination, npdu});
}

Octets frame_of(const Send& send) { return send.frame.to_vector(); }

// Order and repetition are lost in the set: two sends to one connection look like one. Tests that
// care about the number of sends check step.sends.size() themselves.
std::set<HubConnectionId> targets_of(const Step& step) {
    std::set<HubConnectionId> out;
    for (const Send& send : step.sends) out.insert(send.to);
    return out;
}

/// A machine and the nodes registered on it.
struct TestHub {
    ScHubMachine hub{hub_vmac, hub_uuid};

    // Opens a connection and registers it at the same instant, expecting exactly one
    // Connect-Accept. Calling it again with a known UUID is a takeover of that registration, which
    // several tests use on purpose. The checks are EXPECT_ ones because GoogleTest's fatal ASSERT_
    // macros cannot be used in a function that returns a value.
    HubConnectionId connect(const ScVmac& vmac, const ScDeviceUuid& uuid, Instant at = t0,
                            std::uint16_t max_bvlc = 1600, std::uint16_t max_npdu = 1497) {
        const HubConnectionId id = hub.open(fmt::format("peer-{}", vmac[5]), at);
        const Step step = hub.receive(id, connect_request(vmac, uuid, 1, max_bvlc, max_npdu), at);
        EXPECT_EQ(step.sends.size(), 1u);
        // The size check above does not stop the function, so this guard keeps sends[0] from being
        // read on an empty vector.
        if (!step.sends.empty()) {
            EXPECT_EQ(step.sends[0].purpose, SendPurpose::ConnectAccept);
        }
        EXPECT_EQ(hub.registered_vmac(id), vmac);
        return id;
    }

    // A copied snapshot of which connection holds which VMAC, taken before and after a step to
    // show that the registry did not move. Limits and heartbeat state are left out, so changes to
    // those go unnoticed.
    std::map<ScVmac, HubConnectionId> owners() const {
        std::map<ScVmac, HubConnectionId> out;
        for (const auto& [vmac, entry] : hub.registry()) out.emplace(vmac, entry.connection);
        return out;
    }
};

TEST(ScHubRegistration, ConnectAcceptCarriesTheHubsParameters) {
    TestHub t;
    const HubConnectionId id = t.hub.open("peer", t0);
    // A max_npdu of 1400 instead of the default makes the two directions distinguishable: the
    // entry must store the node's 1400, while the reply must carry the hub's own 1497.
    const Step step = t.hub.receive(id, connect_request(vmac_a, uuid_of(1), 0x1234, 1600, 1400), t0 + 1s);

    ASSERT_EQ(step.sends.size(), 1u);
    EXPECT_EQ(step.sends[0].to, id);
    EXPECT_EQ(step.sends[0].purpose, SendPurpose::ConnectAccept);
    // The message id 0x1234 is echoed. The last four octets are the hub's limits, 0x1649 = 5705
    // for the frame and 0x05D9 = 1497 for the NPDU, whatever the node announced.
    EXPECT_EQ(frame_of(step.sends[0]), cat({Octets{0x07, 0x00, 0x12, 0x34}, hub_vmac, hub_uuid,
                                            Octets{0x16, 0x49, 0x05, 0xD9}}));
    EXPECT_EQ(step.sender, SenderAction::Continue);
    EXPECT_TRUE(step.retire.empty());

    const sc_hub::HubClient& entry = t.hub.registry().at(vmac_a);
    EXPECT_EQ(entry.connection, id);
    EXPECT_EQ(entry.device_uuid, uuid_of(1));
    EXPECT_EQ(entry.max_bvlc, 1600);
    EXPECT_EQ(entry.max_npdu, 1400);
    EXPECT_EQ(entry.heartbeat_generation, 0u);
    EXPECT_FALSE(entry.outstanding_heartbeat);
    EXPECT_FALSE(t.hub.connect_deadline(id)) << "a committed connection has no connect deadline any more";
    // A day of silence does not make should_end() true for a registered connection. Silent nodes
    // are found by sweep(), which is not called here.
    EXPECT_FALSE(t.hub.should_end(id, t0 + 24h));
}

// Each case prepares a registry, then sends a Connect-Request that must be refused. A refusal gets
// one NAK with the request's message id, ends the connection and leaves the entries as they were.
TEST(ScHubRegistration, RefusalsAnswerTheirNakAndLeaveTheRegistryAlone) {
    struct Case {
        const char* name;
        std::function<void(TestHub&)> setup;
        ScVmac vmac;
        Octets nak_payload;
        const char* warning;
    };
    const Case cases[] = {
        {"the hub's own VMAC", [](TestHub&) {}, hub_vmac, {0x06, 0x01, 0x00, 0x00, 0x07, 0x00, 0x97},
         "Hub: VMAC collision for [48, 55, 42, 00, 00, 01] from newcomer"},
        {"a VMAC registered with another Device UUID", [](TestHub& t) { t.connect(vmac_a, uuid_of(1)); }, vmac_a,
         {0x06, 0x01, 0x00, 0x00, 0x07, 0x00, 0x97}, "Hub: VMAC collision for [0a, 00, 00, 00, 00, 0a] from newcomer"},
        {"a full registry",
         [](TestHub& t) {
             // Takes all 256 places with VMACs and UUIDs that differ from the newcomer's, so that
             // lack of room is the one ground for refusal.
             for (int i = 0; i < 256; ++i) {
                 const auto n = static_cast<std::uint8_t>(i);
                 t.connect(ScVmac{0x20, 0, 0, 0, 0, n}, uuid_of(n));
             }
         },
         vmac_c, {0x06, 0x01, 0x00, 0x00, 0x03, 0x00, 0x00}, "SC Hub: max clients reached, rejecting connection"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestHub t;
        c.setup(t);
        const auto before = t.owners();
        // Created after the setup, so that the count covers the refused request and not the
        // registrations before it.
        test::RecordingSink sink;
        const HubConnectionId id = t.hub.open("newcomer", t0);
        // The UUID must be unknown to the hub. With uuid_of(1) the second case would be the same
        // device coming back, which replaces its older connection instead of colliding with it.
        const Step step = t.hub.receive(id, connect_request(c.vmac, fresh_uuid, 0x0102), t0);

        ASSERT_EQ(step.sends.size(), 1u);
        EXPECT_EQ(frame_of(step.sends[0]), cat({Octets{0x00, 0x00, 0x01, 0x02}, c.nak_payload}));
        EXPECT_EQ(step.sends[0].purpose, SendPurpose::Nak) << "a registration NAK's outcome is ignored";
        EXPECT_EQ(step.sender, SenderAction::End);
        EXPECT_EQ(t.owners(), before);
        EXPECT_FALSE(t.hub.registered_vmac(id));
        EXPECT_EQ(sink.count(c.warning), 1u);
    }
}

// The limit applies to new devices. One whose UUID is already registered swaps its entry, so the
// count stays at 256 and there is nothing to refuse.
TEST(ScHubRegistration, FullRegistryStillAdmitsARegisteredDeviceUuid) {
    TestHub t;
    for (int i = 0; i < 256; ++i) {
        t.connect(ScVmac{0x20, 0, 0, 0, 0, static_cast<std::uint8_t>(i)}, uuid_of(static_cast<std::uint8_t>(i)));
    }
    ASSERT_EQ(t.hub.registry().size(), 256u);
    const HubConnectionId replacing = t.connect(vmac_c, uuid_of(7));
    EXPECT_EQ(t.hub.registry().size(), 256u);
    EXPECT_EQ(t.hub.registry().at(vmac_c).connection, replacing);
    // uuid_of(7) was registered under the VMAC ending in 7. The registry is keyed by VMAC but the
    // takeover is decided by UUID, so the entry under the old key has to be removed explicitly.
    EXPECT_FALSE(t.hub.registry().contains(ScVmac{0x20, 0, 0, 0, 0, 7}));
}

// Runs the takeover twice. With the same VMAC the new entry lands on the old key; with another
// VMAC the old key must disappear too. A third node shows that uninvolved entries survive.
TEST(ScHubRegistration, SameDeviceUuidReplacesTheOlderConnection) {
    for (const ScVmac& newer_vmac : {vmac_a, vmac_b}) {
        SCOPED_TRACE(newer_vmac == vmac_a ? "same VMAC" : "other VMAC");
        TestHub t;
        const HubConnectionId older = t.connect(vmac_a, uuid_of(1));
        const HubConnectionId other = t.connect(vmac_c, uuid_of(3));

        // Done by hand and not through connect(), because the Step with its retire list is needed
        // below.
        const HubConnectionId newer = t.hub.open("newer", t0);
        const Step step = t.hub.receive(newer, connect_request(newer_vmac, uuid_of(1), 5), t0);
        ASSERT_EQ(step.sends.size(), 1u);
        EXPECT_EQ(step.sends[0].purpose, SendPurpose::ConnectAccept);
        EXPECT_EQ(step.retire, std::vector<HubConnectionId>{older});
        EXPECT_TRUE(t.hub.is_retired(older));
        EXPECT_EQ(t.owners(), (std::map<ScVmac, HubConnectionId>{{newer_vmac, newer}, {vmac_c, other}}));

        // The older connection takes no frame any more, and its end leaves the newer entry alone.
        EXPECT_EQ(t.hub.receive(older, Octets{0x0A, 0x00, 0x00, 0x01}, t0).sender, SenderAction::End);
        EXPECT_TRUE(t.hub.should_end(older, t0));
        // Its Close tells the older node that another took its registration.
        const sc_hub::ConnectionEnd displaced = t.hub.end(older, t0);
        EXPECT_TRUE(displaced.send_close);
        EXPECT_TRUE(displaced.registration_taken);
        // In the same-VMAC round both connections have used this key. end(older) must therefore
        // look at which connection the entry names; removing by VMAC alone would throw out the
        // newer node.
        EXPECT_EQ(t.hub.registry().at(newer_vmac).connection, newer);

        // The newer one's own end removes its entry, with a plain Close.
        const sc_hub::ConnectionEnd end = t.hub.end(newer, t0);
        EXPECT_TRUE(end.send_close);
        EXPECT_FALSE(end.registration_taken);
        // A registered connection gets 5 s to close, one that missed its connect deadline gets 1
        // s, as ConnectDeadline shows.
        EXPECT_EQ(end.close_limit, 5s);
        EXPECT_FALSE(t.hub.registry().contains(newer_vmac));
    }
}

// An opened connection has 10 s to register, and the boundary is exclusive: at 9.999 s a
// Connect-Request is accepted, at exactly 10 s it is too late.
TEST(ScHubRegistration, ConnectDeadline) {
    TestHub t;
    const HubConnectionId late = t.hub.open("late", t0);
    EXPECT_EQ(t.hub.connect_deadline(late), t0 + 10s);
    EXPECT_FALSE(t.hub.should_end(late, t0 + 9999ms));
    EXPECT_TRUE(t.hub.should_end(late, t0 + 10s));
    const Step step = t.hub.receive(late, connect_request(vmac_a, uuid_of(1), 1), t0 + 10s);
    EXPECT_TRUE(step.sends.empty()) << "a registration after the deadline gets no reply";
    EXPECT_EQ(step.sender, SenderAction::End);
    EXPECT_TRUE(t.hub.registry().empty());
    const sc_hub::ConnectionEnd end = t.hub.end(late, t0 + 10s);
    EXPECT_TRUE(end.send_close);
    EXPECT_EQ(end.close_limit, 1s);

    // Just in time: committed, and never subject to the deadline again.
    const HubConnectionId prompt = t.hub.open("prompt", t0);
    EXPECT_EQ(t.hub.receive(prompt, connect_request(vmac_a, uuid_of(1), 1), t0 + 9999ms).sends.size(), 1u);
    EXPECT_FALSE(t.hub.should_end(prompt, t0 + 1h));

    // An unregistered connection whose deadline has not passed ends without a Close.
    const HubConnectionId quiet = t.hub.open("quiet", t0);
    EXPECT_FALSE(t.hub.end(quiet, t0 + 1s).send_close);
}

// Sends one frame per case, on a registered or a merely opened connection, and checks the exact
// reply, its purpose and the action for the sender. None of these frames may change who owns which
// VMAC.
TEST(ScHubControl, RepliesAndNaksByteForByte) {
    struct Case {
        const char* name;
        bool registered;
        Octets frame;
        // Without a value the frame must be swallowed without any send. The purpose is then not
        // looked at, and those rows just fill in Nak.
        std::optional<Octets> reply;
        SendPurpose purpose;
        SenderAction sender;
    };
    // Replies repeat the request's message id, so 0xAB, 0xCD of the 0xFF frame come back in the
    // same place. An acknowledgement has the request's function plus one (0x0A gives 0x0B); a NAK
    // has function 0x00 and names the rejected function first in its payload. NAKs look alike on
    // the wire but differ in purpose, because the purpose decides what a failed write of them
    // does.
    const Case cases[] = {
        {"Proprietary-Message", true, {0x0C, 0x00, 0x00, 0x07, 0x12, 0x34},
         Octets{0x00, 0x00, 0x00, 0x07, 0x0C, 0x01, 0x00, 0x00, 0x07, 0x00, 0x96},
         SendPurpose::Nak, SenderAction::Continue},
        {"Advertisement, unregistered", false, {0x04, 0x00, 0x00, 0x08, 0x01},
         Octets{0x00, 0x00, 0x00, 0x08, 0x04, 0x01, 0x00, 0x00, 0x07, 0x00, 0x96},
         SendPurpose::Nak, SenderAction::Continue},
        {"unassigned function 0x0D", true, {0x0D, 0x00, 0x00, 0x09},
         Octets{0x00, 0x00, 0x00, 0x09, 0x0D, 0x01, 0x00, 0x00, 0x07, 0x00, 0x8F},
         SendPurpose::Nak, SenderAction::Continue},
        {"unassigned function 0xFF", false, {0xFF, 0x00, 0xAB, 0xCD},
         Octets{0x00, 0x00, 0xAB, 0xCD, 0xFF, 0x01, 0x00, 0x00, 0x07, 0x00, 0x8F},
         SendPurpose::Nak, SenderAction::Continue},
        {"Encapsulated-NPDU before registration", false, npdu_to(vmac_b, {0x01, 0x00}),
         Octets{0x00, 0x00, 0x00, 0x2A, 0x01, 0x01, 0x00, 0x00, 0x07, 0x00, 0x00}, SendPurpose::Nak,
         SenderAction::Continue},
        {"Heartbeat-Request, unregistered", false, {0x0A, 0x00, 0x00, 0x05}, Octets{0x0B, 0x00, 0x00, 0x05},
         SendPurpose::HeartbeatAck, SenderAction::Continue},
        {"Heartbeat-Request", true, {0x0A, 0x00, 0x80, 0x05}, Octets{0x0B, 0x00, 0x80, 0x05}, SendPurpose::HeartbeatAck,
         SenderAction::Continue},
        {"Disconnect-Request", true, {0x08, 0x00, 0x00, 0x06},
         Octets{0x09, 0x00, 0x00, 0x06}, SendPurpose::DisconnectAck,
         SenderAction::End},
        {"Disconnect-Request, unregistered", false, {0x08, 0x00, 0x00, 0x06}, Octets{0x09, 0x00, 0x00, 0x06},
         SendPurpose::DisconnectAck, SenderAction::End},
        {"Heartbeat-Request with a payload", true, {0x0A, 0x00, 0x00, 0x0B, 0x01},
         Octets{0x00, 0x00, 0x00, 0x0B, 0x0A, 0x01, 0x00, 0x00, 0x07, 0x00, 0x07}, SendPurpose::ControlNak,
         SenderAction::Continue},
        {"Connect-Request without payload, unregistered", false, {0x06, 0x00, 0x00, 0x0C},
         Octets{0x00, 0x00, 0x00, 0x0C, 0x06, 0x01, 0x00, 0x00, 0x07, 0x00, 0x95}, SendPurpose::ConnectNak,
         SenderAction::End},
        {"Connect-Request without payload, registered", true, {0x06, 0x00, 0x00, 0x0C},
         Octets{0x00, 0x00, 0x00, 0x0C, 0x06, 0x01, 0x00, 0x00, 0x07, 0x00, 0x95}, SendPurpose::ConnectNak,
         SenderAction::Continue},
        {"second Connect-Request", true, connect_request(vmac_a, uuid_of(1), 2), std::nullopt, SendPurpose::Nak,
         SenderAction::CloseAndEnd},
        {"Heartbeat-ACK, unregistered", false, {0x0B, 0x00, 0x00, 0x01}, std::nullopt, SendPurpose::Nak,
         SenderAction::Continue},
        {"BVLC-Result, unregistered", false, cat({Octets{0x00, 0x04, 0x00, 0x01}, vmac_b, Octets{0x01, 0x00}}),
         std::nullopt, SendPurpose::Nak, SenderAction::Continue},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestHub t;
        // The registered node uses vmac_a and uuid_of(1), the same identity as in the "second
        // Connect-Request" row. Repeated on the same connection it is a violation that closes it,
        // not a takeover as it would be from a new connection.
        const HubConnectionId id = c.registered ? t.connect(vmac_a, uuid_of(1)) : t.hub.open("peer", t0);
        const auto before = t.owners();
        // One second is well within the 10 s connect deadline, so the unregistered cases see the
        // answer to their frame and not the end for lateness.
        const Step step = t.hub.receive(id, c.frame, t0 + 1s);
        if (c.reply) {
            ASSERT_EQ(step.sends.size(), 1u);
            EXPECT_EQ(step.sends[0].to, id);
            EXPECT_EQ(frame_of(step.sends[0]), *c.reply);
            EXPECT_EQ(step.sends[0].purpose, c.purpose);
        } else {
            EXPECT_TRUE(step.sends.empty());
        }
        EXPECT_EQ(step.sender, c.sender);
        // This holds for Disconnect-Request as well: receive() only asks for the end, and the
        // entry goes when end() is called.
        EXPECT_EQ(t.owners(), before);
    }
}

// The reply's purpose decides what a failed write means. Heartbeat-ACK, control NAK and Connect
// NAK end the sender with a warning; a plain NAK, here the answer to 0x0C, is given up and the
// connection goes on.
TEST(ScHubControl, FailedWritesOfRepliesEndTheSender) {
    struct Case {
        Octets frame;
        SenderAction after_failure;
        // Null where no warning is expected; the test then does not look at the log at all.
        const char* warning;
    };
    const Case cases[] = {
        {{0x0A, 0x00, 0x00, 0x01}, SenderAction::End, "Hub: failed to send HeartbeatAck to peer-10: broken pipe"},
        {{0x0A, 0x00, 0x00, 0x02, 0x01}, SenderAction::End, "Hub: failed to send control NAK to peer-10: broken pipe"},
        {{0x06, 0x00, 0x00, 0x03}, SenderAction::End, "Hub: failed to send Connect NAK to peer-10: broken pipe"},
        {{0x0C, 0x00, 0x00, 0x04}, SenderAction::Continue, nullptr},
    };
    for (const Case& c : cases) {
        // The conversion to int makes the trace show a number; an 8-bit integer would be streamed
        // as a character.
        SCOPED_TRACE(int{c.frame[0]});
        TestHub t;
        const HubConnectionId id = t.connect(vmac_a, uuid_of(1));
        const Step step = t.hub.receive(id, c.frame, t0);
        ASSERT_EQ(step.sends.size(), 1u);
        test::RecordingSink sink;
        // The second member marks the error as terminal. It makes no difference to the plain NAK,
        // but it does for relayed frames, see FailedRelayWrites.
        const SendOutcome failed{SendOutcome::Status::Failed, true, "broken pipe"};
        EXPECT_EQ(t.hub.send_outcome(step.sends[0], failed, t0).sender, c.after_failure);
        if (c.warning != nullptr) {
            EXPECT_EQ(sink.count(c.warning), 1u);
        }
        EXPECT_TRUE(t.hub.registry().contains(vmac_a)) << "the entry stays until the connection ends";
    }

    // A Connect-Accept that cannot be written ends the connection; its end removes the entry.
    TestHub t;
    const HubConnectionId id = t.hub.open("peer", t0);
    // receive() already commits the registration, before the accept has been written. If that
    // write fails, end() is what takes the entry out again.
    const Step step = t.hub.receive(id, connect_request(vmac_a, uuid_of(1), 1), t0);
    ASSERT_EQ(step.sends.size(), 1u);
    EXPECT_EQ(t.hub.send_outcome(step.sends[0], {SendOutcome::Status::Failed, true, "reset"}, t0).sender,
              SenderAction::End);
    EXPECT_TRUE(t.hub.end(id, t0).send_close);
    EXPECT_TRUE(t.hub.registry().empty());
}

TEST(ScHubControl, AdmissionLimitsAndStreamEvents) {
    TestHub t;
    const HubConnectionId a = t.connect(vmac_a, uuid_of(1));
    // The larger NPDU relayed below fills B's limit of 1497 exactly, and its frame of 1507 octets
    // (10 of head and VMAC) is well inside the 5705 announced here.
    const HubConnectionId b = t.connect(vmac_b, uuid_of(2), t0, 5705, 1497);

    // A frame of 5705 octets is handled (NAKed here), one of 5706 dropped silently.
    Octets largest{0x0C, 0x00, 0x00, 0x01};
    // Keeps the four octets of the head and pads the payload to 5701. Function 0x0C is one the hub
    // answers with a NAK, so a send proves that the frame was looked at, and no send that it was
    // dropped.
    largest.resize(5705, 0x55);
    EXPECT_EQ(t.hub.receive(a, largest, t0).sends.size(), 1u);
    largest.push_back(0x55);
    EXPECT_TRUE(t.hub.receive(a, largest, t0).sends.empty());
    // An NPDU of 1497 octets is relayed, one of 1498 dropped.
    EXPECT_EQ(targets_of(t.hub.receive(a, npdu_to(vmac_b, Octets(1497, 0x01)), t0)), std::set{b});
    EXPECT_TRUE(t.hub.receive(a, npdu_to(vmac_b, Octets(1498, 0x01)), t0).sends.empty());
    // Undecodable input is dropped and the connection goes on.
    const Step garbage = t.hub.receive(a, Octets{0x01, 0x10, 0x00}, t0);
    EXPECT_TRUE(garbage.sends.empty());
    EXPECT_EQ(garbage.sender, SenderAction::Continue);

    // Stream events carry no frame, so they yield just an action. Ping and pong change nothing,
    // non-binary data needs its own kind of Close, and after the peer's Close there is nothing
    // left but to end.
    EXPECT_EQ(t.hub.receive_event(a, sc_hub::StreamEvent::PingOrPong).sender, SenderAction::Continue);
    EXPECT_EQ(t.hub.receive_event(a, sc_hub::StreamEvent::NonBinary).sender, SenderAction::CloseNonBinaryAndEnd);
    EXPECT_EQ(t.hub.receive_event(a, sc_hub::StreamEvent::Close).sender, SenderAction::End);
}

TEST(ScHubRelay, UnicastCarriesTheSendersVmacAndTheRestUnchanged) {
    TestHub t;
    const HubConnectionId a = t.connect(vmac_a, uuid_of(1));
    const HubConnectionId b = t.connect(vmac_b, uuid_of(2));
    // Destination VMAC and one data option (type 31 with two octets), then the NPDU.
    const Octets received = cat({Octets{0x01, 0x05, 0x00, 0x2A}, vmac_b, Octets{0x3F, 0x00, 0x02, 0xAA, 0xBB},
                                 Octets{0x01, 0x00, 0x10, 0x08}});
    const Step step = t.hub.receive(a, received, t0);
    ASSERT_EQ(step.sends.size(), 1u);
    const Send& send = step.sends[0];
    EXPECT_EQ(send.to, b);
    EXPECT_EQ(send.from, a);
    EXPECT_EQ(send.purpose, SendPurpose::UnicastRelay);
    EXPECT_EQ(send.time_limit, 5s) << "a unicast write is bounded";
    // The flags become 0x09: 0x08 for an originating VMAC replaces 0x04, and 0x01 stays. The
    // sender's VMAC takes the place of the destination, which is why the length does not change,
    // and message id, option and NPDU pass through as received.
    EXPECT_EQ(frame_of(send), cat({Octets{0x01, 0x09, 0x00, 0x2A}, vmac_a, Octets{0x3F, 0x00, 0x02, 0xAA, 0xBB},
                                   Octets{0x01, 0x00, 0x10, 0x08}}));
    EXPECT_EQ(send.frame.size(), received.size());
    EXPECT_EQ(step.sender, SenderAction::Continue);

    // To the sender's own VMAC it comes back to the sender.
    EXPECT_EQ(targets_of(t.hub.receive(a, npdu_to(vmac_a, {0x01, 0x00}), t0)), std::set{a});
    // To a VMAC nobody holds (the hub's own included) it goes nowhere.
    test::RecordingSink sink;
    EXPECT_TRUE(t.hub.receive(a, npdu_to(vmac_c, {0x01, 0x00}), t0).sends.empty());
    EXPECT_TRUE(t.hub.receive(a, npdu_to(hub_vmac, {0x01, 0x00}), t0).sends.empty());
    // The count is 1 although two frames were dropped, because the text names the VMAC and the
    // other drop was for hub_vmac.
    EXPECT_EQ(sink.count("Hub: no client with vmac [0c, 00, 00, 00, 00, 0c] for unicast relay"), 1u);
}

// A broadcast goes to the registered nodes except its sender, with each target's announced limits
// checked separately, so one small node does not cost the others the frame.
TEST(ScHubRelay, BroadcastReachesEveryOtherNodeWithinItsLimits) {
    TestHub t;
    const HubConnectionId a = t.connect(vmac_a, uuid_of(1));
    EXPECT_TRUE(t.hub.receive(a, npdu_to(sc_broadcast_vmac, {0x01, 0x00}), t0).sends.empty())
        << "alone, a broadcast reaches nobody";
    const HubConnectionId b = t.connect(vmac_b, uuid_of(2));
    const HubConnectionId c = t.connect(vmac_c, uuid_of(3), t0, 1600, 1000);

    const Step small = t.hub.receive(a, npdu_to(sc_broadcast_vmac, {0x01, 0x00, 0x10, 0x08}), t0);
    EXPECT_EQ(targets_of(small), (std::set{b, c}));
    for (const Send& send : small.sends) {
        EXPECT_EQ(send.purpose, SendPurpose::BroadcastRelay);
        EXPECT_EQ(send.time_limit, 5s);
        // Unlike a unicast, a broadcast keeps its destination: flags 0x0C are 0x08 plus 0x04, with
        // the originating VMAC first. The relayed frame is thus 6 octets longer than the received
        // one, 20 instead of 14 here.
        EXPECT_EQ(frame_of(send), cat({Octets{0x01, 0x0C, 0x00, 0x2A}, vmac_a, sc_broadcast_vmac,
                                       Octets{0x01, 0x00, 0x10, 0x08}}));
    }

    // C announced Max-NPDU-Length 1000: a 1200-octet NPDU skips it only.
    test::RecordingSink sink;
    // The relayed frame has 1216 octets (4 head, 12 VMACs, 1200 NPDU). That fits B's 1600 and
    // 1497, and of C's limits it breaks only the 1000. The sender gets no NAK, or A would be among
    // the targets.
    EXPECT_EQ(targets_of(t.hub.receive(a, npdu_to(sc_broadcast_vmac, Octets(1200, 0x01)), t0)), std::set{b});
    EXPECT_EQ(sink.count("Hub: broadcast NPDU (1200 bytes) exceeds target max_npdu (1000) for "
                         "[0c, 00, 00, 00, 00, 0c], dropping for target"),
              1u);
}

// Results are relayed only when they answer an NPDU (first payload octet 0x01) and name a single
// destination; NPDUs must carry a destination and no originating VMAC, since the hub fills that
// in. Anything else vanishes without an answer and the connection stays up.
TEST(ScHubRelay, FramesThatCannotBeRelayedAreDroppedWithoutNak) {
    const Octets nak_for_npdu{0x01, 0x01, 0x00, 0x00, 0x07, 0x00, 0x00};
    const struct {
        const char* name;
        Octets frame;
    } cases[] = {
        {"NPDU with an Originating VMAC", cat({Octets{0x01, 0x0C, 0x00, 0x01}, vmac_c, vmac_b, Octets{0x01, 0x00}})},
        {"NPDU without Destination VMAC", Octets{0x01, 0x00, 0x00, 0x01, 0x01, 0x00}},
        {"Result for a Connect-Request", cat({Octets{0x00, 0x04, 0x00, 0x01}, vmac_b, Octets{0x06, 0x00}})},
        {"broadcast Result", cat({Octets{0x00, 0x04, 0x00, 0x01}, sc_broadcast_vmac, nak_for_npdu})},
        {"Result without destination", cat({Octets{0x00, 0x00, 0x00, 0x01}, nak_for_npdu})},
        {"malformed Result", cat({Octets{0x00, 0x04, 0x00, 0x01}, vmac_b, Octets{0x01}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestHub t;
        const HubConnectionId a = t.connect(vmac_a, uuid_of(1));
        // With B registered, vmac_b is a reachable destination, so the drops come from the frames
        // themselves and not from a missing target.
        t.connect(vmac_b, uuid_of(2));
        const Step step = t.hub.receive(a, c.frame, t0);
        EXPECT_TRUE(step.sends.empty());
        EXPECT_EQ(step.sender, SenderAction::Continue);
    }
}

// B rejects an NPDU that A sent, and the hub carries the Result back. The VMAC is swapped as for a
// unicast NPDU: destination A under flag 0x04 becomes originator B under 0x08, with message id and
// payload untouched.
TEST(ScHubRelay, ResultAnsweringAnNpduGoesBackToItsDestination) {
    TestHub t;
    const HubConnectionId a = t.connect(vmac_a, uuid_of(1));
    const HubConnectionId b = t.connect(vmac_b, uuid_of(2));
    const Octets nak{0x01, 0x01, 0x00, 0x00, 0x07, 0x00, 0x92};
    const Step step = t.hub.receive(b, cat({Octets{0x00, 0x04, 0x00, 0x07}, vmac_a, nak}), t0);
    ASSERT_EQ(step.sends.size(), 1u);
    EXPECT_EQ(step.sends[0].to, a);
    EXPECT_EQ(step.sends[0].purpose, SendPurpose::ResultRelay);
    EXPECT_EQ(step.sends[0].time_limit, 5s);
    EXPECT_EQ(frame_of(step.sends[0]), cat({Octets{0x00, 0x08, 0x00, 0x07}, vmac_b, nak}));
}

// A failed relay is held against the target, not the sender. The target is retired when the error
// is terminal or the write timed out; a passing error such as a full buffer loses the frame and
// nothing more.
TEST(ScHubRelay, FailedRelayWrites) {
    enum class Kind { Unicast, Broadcast, Result };
    struct Case {
        const char* name;
        Kind kind;
        SendOutcome outcome;
        bool target_retired;
    };
    // The timed-out rows have the terminal flag off and still expect retirement, so the status
    // alone must be enough.
    const Case cases[] = {
        {"unicast, terminal error", Kind::Unicast, {SendOutcome::Status::Failed, true, "closed"}, true},
        {"unicast, other error", Kind::Unicast, {SendOutcome::Status::Failed, false, "buffer full"}, false},
        {"unicast, stalled past the bound", Kind::Unicast, {SendOutcome::Status::TimedOut, false, {}}, true},
        {"broadcast, terminal error", Kind::Broadcast, {SendOutcome::Status::Failed, true, "closed"}, true},
        {"broadcast, stalled past the bound", Kind::Broadcast, {SendOutcome::Status::TimedOut, false, {}}, true},
        {"broadcast, other error", Kind::Broadcast, {SendOutcome::Status::Failed, false, "buffer full"}, false},
        {"result, terminal error", Kind::Result, {SendOutcome::Status::Failed, true, "closed"}, true},
        {"result, stalled past the bound", Kind::Result, {SendOutcome::Status::TimedOut, false, {}}, true},
    };
    const Octets nak{0x01, 0x01, 0x00, 0x00, 0x07, 0x00, 0x92};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestHub t;
        const HubConnectionId a = t.connect(vmac_a, uuid_of(1));
        const HubConnectionId b = t.connect(vmac_b, uuid_of(2));
        // With just two nodes a broadcast also yields a single send to B, which lets all three
        // kinds share the checks that follow.
        const Step step = t.hub.receive(
            a,
            c.kind == Kind::Result ? cat({Octets{0x00, 0x04, 0x00, 0x07}, vmac_b, nak})
                                   : npdu_to(c.kind == Kind::Unicast ? vmac_b : sc_broadcast_vmac, {0x01, 0x00}),
            t0);
        ASSERT_EQ(step.sends.size(), 1u);
        const Step after = t.hub.send_outcome(step.sends[0], c.outcome, t0);
        EXPECT_EQ(after.sender, SenderAction::Continue) << "the sender goes on";
        EXPECT_EQ(t.hub.is_retired(b), c.target_retired);
        EXPECT_EQ(after.retire, c.target_retired ? std::vector<HubConnectionId>{b} : std::vector<HubConnectionId>{});
        // The entry goes at the moment of retirement, without waiting for end(). A connection
        // whose reply could not be written keeps its entry until then.
        EXPECT_EQ(t.hub.registry().contains(vmac_b), !c.target_retired);
        EXPECT_FALSE(t.hub.is_retired(a));
        if (c.target_retired) {
            // The same stall reported again (the stalled write and a sender
            // that waited for room in its queue) changes and says nothing.
            test::RecordingSink log;
            const Step again = t.hub.send_outcome(step.sends[0], c.outcome, t0);
            EXPECT_EQ(again.sender, SenderAction::Continue);
            EXPECT_TRUE(again.retire.empty());
            EXPECT_EQ(log.size(), 0u);
        }
    }

    // A failure reported after the target's VMAC went to a newer connection
    // retires the old connection only.
    TestHub t;
    const HubConnectionId a = t.connect(vmac_a, uuid_of(1));
    t.connect(vmac_b, uuid_of(2));
    const Step step = t.hub.receive(a, npdu_to(vmac_b, {0x01, 0x00}), t0);
    ASSERT_EQ(step.sends.size(), 1u);
    const HubConnectionId newer = t.connect(vmac_b, uuid_of(2));
    // The send still names the connection it was made for. Retiring by its VMAC would hit the
    // newer connection, which now holds vmac_b.
    t.hub.send_outcome(step.sends[0], {SendOutcome::Status::TimedOut, false, {}}, t0);
    EXPECT_EQ(t.hub.registry().at(vmac_b).connection, newer);
    EXPECT_FALSE(t.hub.is_retired(newer));
}

// The timeline is registration at t0, request at 61 s, still tolerated at 66 s and retired at 67
// s, when the request is 6 s old and so past the 5 s allowed.
TEST(ScHubHeartbeat, SilentNodeIsAskedAfter61sAndRetiredWhenItDoesNotAnswer) {
    TestHub t;
    const HubConnectionId a = t.connect(vmac_a, uuid_of(1));
    EXPECT_TRUE(t.hub.sweep(t0 + 60s).sends.empty());

    const Step ask = t.hub.sweep(t0 + 61s);
    ASSERT_EQ(ask.sends.size(), 1u);
    const Send& request = ask.sends[0];
    EXPECT_EQ(request.to, a);
    // The hub itself is the origin, so there is no sending connection to name.
    EXPECT_FALSE(request.from);
    EXPECT_EQ(request.purpose, SendPurpose::HeartbeatRequest);
    // Relayed frames carry a time_limit, a duration for the write. A heartbeat carries a fixed
    // instant instead, so time spent queued uses up the same 5 s.
    EXPECT_EQ(request.deadline, t0 + 61s + 5s) << "the wait behind other frames counts";
    EXPECT_FALSE(request.time_limit);
    EXPECT_EQ(frame_of(request), (Octets{0x0A, 0x00, 0x80, 0x00}));
    EXPECT_TRUE(t.hub.heartbeat_write_valid(request));
    // A default outcome reports a write that went through; Failed and TimedOut would both retire
    // the node here.
    EXPECT_TRUE(t.hub.send_outcome(request, {}, t0 + 61s).retire.empty());

    EXPECT_TRUE(t.hub.sweep(t0 + 66s).retire.empty()) << "5 s old, not yet overdue";
    EXPECT_TRUE(t.hub.sweep(t0 + 66s).sends.empty()) << "one request at a time";
    test::RecordingSink sink;
    const Step retire = t.hub.sweep(t0 + 67s);
    EXPECT_EQ(retire.retire, std::vector<HubConnectionId>{a});
    EXPECT_TRUE(retire.sends.empty()) << "nothing is sent to a retired node";
    EXPECT_TRUE(t.hub.registry().empty());
    EXPECT_TRUE(t.hub.should_end(a, t0 + 67s));
    const auto events = sink.with_message("Hub: retiring heartbeat client");
    ASSERT_EQ(events.size(), 1u);
    // The structured field prints the octets in decimal, 0x0A as 10, unlike the hexadecimal in the
    // warning texts.
    EXPECT_EQ(events[0].field("vmac"), "[10, 0, 0, 0, 0, 10]");
    EXPECT_EQ(events[0].field("reason"), "AckTimeout");
    // Nobody took its registration: its Close says nothing of one.
    const sc_hub::ConnectionEnd end = t.hub.end(a, t0 + 67s);
    EXPECT_TRUE(end.send_close);
    EXPECT_FALSE(end.registration_taken);
}

// A fresh hub numbers its first request 0x8000, so an acknowledgement with 0x8001 answers nothing
// and leaves the request outstanding.
TEST(ScHubHeartbeat, OnlyTheMatchingAckKeepsTheNode) {
    for (const std::uint16_t ack_id : {std::uint16_t{0x8000}, std::uint16_t{0x8001}}) {
        SCOPED_TRACE(ack_id);
        TestHub t;
        const HubConnectionId a = t.connect(vmac_a, uuid_of(1));
        ASSERT_EQ(t.hub.sweep(t0 + 61s).sends.size(), 1u);
        const Octets ack{0x0B, 0x00, static_cast<std::uint8_t>(ack_id >> 8), static_cast<std::uint8_t>(ack_id)};
        EXPECT_TRUE(t.hub.receive(a, ack, t0 + 62s).sends.empty());
        const bool matching = ack_id == 0x8000;
        // The request is 9 s old by now. The wrong acknowledgement does not save the node, even
        // though it arrived in time.
        EXPECT_EQ(t.hub.sweep(t0 + 70s).retire.empty(), matching);
        if (matching) {
            // The acknowledgement counted as activity: the next request comes 61 s after it.
            EXPECT_TRUE(t.hub.sweep(t0 + 62s + 60s).sends.empty());
            EXPECT_EQ(t.hub.sweep(t0 + 62s + 61s).sends.size(), 1u);
        }
    }
}

TEST(ScHubHeartbeat, OtherTrafficDefersTheRequestAndIdentifiersCount) {
    TestHub t;
    const HubConnectionId a = t.connect(vmac_a, uuid_of(1));
    const HubConnectionId b = t.connect(vmac_b, uuid_of(2));
    const HubConnectionId c = t.connect(vmac_c, uuid_of(3));
    // Shifts B's request to 91 s, 61 s after this frame. What counts is the node's own sending: A,
    // to whom the frame is relayed, is still asked at 61 s.
    t.hub.receive(b, npdu_to(vmac_a, {0x01, 0x00}), t0 + 30s);

    const Step first = t.hub.sweep(t0 + 61s);
    ASSERT_EQ(first.sends.size(), 2u);
    EXPECT_EQ(first.sends[0].to, a);
    EXPECT_EQ(frame_of(first.sends[0]), (Octets{0x0A, 0x00, 0x80, 0x00}));
    EXPECT_EQ(first.sends[1].to, c);
    EXPECT_EQ(frame_of(first.sends[1]), (Octets{0x0A, 0x00, 0x80, 0x01}));
    // A and C have left their requests open for 30 s, well past the limit, and get no second one.
    // The identifiers run on across nodes and sweeps, so B gets 0x8002 after A's 0x8000 and C's
    // 0x8001.
    const Step second = t.hub.sweep(t0 + 91s);
    EXPECT_EQ(targets_of(second), std::set{b});
    EXPECT_EQ(frame_of(second.sends.at(0)), (Octets{0x0A, 0x00, 0x80, 0x02}));
}

TEST(ScHubHeartbeat, FailedRequestRetiresOnlyItsOwnAttempt) {
    for (const auto status : {SendOutcome::Status::Failed, SendOutcome::Status::TimedOut}) {
        TestHub t;
        const HubConnectionId a = t.connect(vmac_a, uuid_of(1));
        const Step ask = t.hub.sweep(t0 + 61s);
        ASSERT_EQ(ask.sends.size(), 1u);
        test::RecordingSink sink;
        // The terminal flag is off, yet a plain Failed retires the node. Relays forgive such an
        // error, but a node that cannot be asked cannot show that it is alive.
        EXPECT_EQ(t.hub.send_outcome(ask.sends[0], {status, false, "stalled"}, t0 + 66s).retire,
                  std::vector<HubConnectionId>{a});
        EXPECT_TRUE(t.hub.registry().empty());
        const auto events = sink.with_message("Hub: retiring heartbeat client");
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].field("reason"), "SendFailed");
    }

    // The node re-registered between the request and its failure: the new connection stays.
    TestHub t;
    t.connect(vmac_a, uuid_of(1));
    const Step ask = t.hub.sweep(t0 + 61s);
    ASSERT_EQ(ask.sends.size(), 1u);
    const HubConnectionId newer = t.connect(vmac_a, uuid_of(1), t0 + 62s);
    // Lets whoever performs the write check a queued request just before sending it: once the node
    // has registered anew, the request belongs to an entry that is gone.
    EXPECT_FALSE(t.hub.heartbeat_write_valid(ask.sends[0]));
    EXPECT_TRUE(t.hub.send_outcome(ask.sends[0], {SendOutcome::Status::TimedOut, false, {}}, t0 + 66s).retire.empty());
    EXPECT_EQ(t.hub.registry().at(vmac_a).connection, newer);
    // The old request would be 9 s old and overdue now, so the takeover must not carry it into the
    // new entry.
    EXPECT_TRUE(t.hub.sweep(t0 + 70s).retire.empty()) << "the new entry starts without an outstanding request";
}

// Walks one admission object with six places through filling up, eviction, refusal and release. A
// place held by an unfinished handshake can be taken away, one held by a registered node cannot.
TEST(ScHubAdmission, OneAddressTakesEveryFreePlaceButGivesItsHandshakesUpToOthers) {
    using Ticket = ScHubAdmission::Ticket;
    ScHubAdmission admission(6);
    // Admits an address that is expected to get in and returns its ticket with the evicted one, if
    // any. On a failed expectation the ticket falls back to 0, so the test goes on without reading
    // an empty optional.
    const auto admit = [&](const char* address) {
        const ScHubAdmission::Verdict verdict = admission.admit(address);
        EXPECT_TRUE(verdict.admitted) << address;
        return std::pair{verdict.admitted.value_or(0), verdict.evicted};
    };
    // While there is room, one address gets every place.
    std::vector<Ticket> burst;
    for (int i = 0; i < 4; ++i) {
        const auto [ticket, evicted] = admit("10.0.0.9");
        EXPECT_FALSE(evicted);
        burst.push_back(ticket);
    }
    EXPECT_EQ(admission.handshakes("10.0.0.9"), 4u);
    const Ticket other = admit("10.0.0.1").first;
    // The last free place. The busy address now holds five handshakes and the other address one.
    const Ticket full = admit("10.0.0.9").first;
    EXPECT_EQ(admission.active(), 6u);

    // Full: a newcomer from anywhere takes the place of the oldest handshake
    // of the address that holds the most.
    const auto [newcomer, evicted] = admit("10.0.0.2");
    EXPECT_EQ(evicted, burst[0]);
    EXPECT_EQ(admission.handshakes("10.0.0.9"), 4u);
    // One handshake of the address goes and one comes, so it stays at four. The new ticket is not
    // kept, and it is the one handshake still unregistered after the loop below.
    EXPECT_EQ(admit("10.0.0.9").second, burst[1]) << "also from that address itself";
    EXPECT_EQ(admission.active(), 6u);

    // A registered node is never given up: once every place is a
    // registered node's, a newcomer is refused.
    for (const Ticket ticket : {burst[2], burst[3], other, full, newcomer}) admission.registered(ticket);
    EXPECT_EQ(admission.handshakes("10.0.0.9"), 1u);
    // A registered ticket stops counting as a handshake but still occupies its place in active().
    EXPECT_EQ(admission.handshakes("10.0.0.1"), 0u);
    const auto last = admit("10.0.0.3");
    EXPECT_EQ(admission.handshakes("10.0.0.9"), 0u) << "its last handshake made room";
    admission.registered(last.first);
    // All six places now belong to registered nodes, so there is no handshake left to evict and
    // both members of the verdict stay empty.
    const ScHubAdmission::Verdict refused = admission.admit("10.0.0.4");
    EXPECT_FALSE(refused.admitted);
    EXPECT_FALSE(refused.evicted);
    EXPECT_EQ(admission.handshakes("10.0.0.4"), 0u) << "a refusal leaves no trace";

    // An evicted connection's own release later changes nothing; a
    // registered one's gives its place back.
    admission.release(burst[0]);
    EXPECT_EQ(admission.active(), 6u);
    admission.release(other);
    EXPECT_EQ(admission.active(), 5u);
    EXPECT_TRUE(admission.admit("10.0.0.4").admitted);
}

}  // namespace
}  // namespace bacnet::sc_hub_test
