// The broadcast distribution machine without sockets: tables, lifetimes,
// the answers to the BVLL functions and the table file, with injected time.
#include "bacnet/transport/bbmd.hpp"

#include "transport_test_support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address_v4.hpp>

#include <fmt/format.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace bacnet::bbmd_test {
namespace {

using namespace std::chrono_literals;
using Octets = std::vector<std::uint8_t>;
using TimePoint = BbmdState::TimePoint;

// Every lifetime is tested by adding an offset to this fixed point and passing the sum in, so no
// test waits for real time to pass.
const TimePoint t0 = TimePoint{} + 1h;

Ipv4Octets ip4(const char* text) { return boost::asio::ip::make_address_v4(text).to_bytes(); }
BipAddress at(const char* text, std::uint16_t port = 47808) { return {ip4(text), port}; }
// The arguments run address, mask, port, while an encoded entry runs address, port, mask.
BdtEntry peer(const char* address, const char* mask, std::uint16_t port = 47808) {
    return {ip4(address), ip4(mask), port};
}

std::string text(const BipAddress& a) {
    return fmt::format("{}.{}.{}.{}:{}", a.address[0], a.address[1], a.address[2], a.address[3], a.port);
}

Octets frame(BvlcFunction function, const Octets& payload) {
    ByteBuffer out;
    EXPECT_TRUE(encode_bvll(out, function, payload));
    return std::move(out).take();
}

// Encodes and decodes again, so the machine is given what a receiving port would get from the
// wire. The result is dereferenced unchecked: pass only a function and payload that form a
// decodable frame.
BvllMessage message(BvlcFunction function, const Octets& payload = {}) { return *decode_bvll(frame(function, payload)); }

// The origin travels inside the frame and is separate from the sender given to handle(). The tests
// vary the two independently, since the peer that forwards a broadcast is seldom the node that
// first sent it.
BvllMessage forwarded_from(const BipAddress& origin, const Octets& npdu) {
    ByteBuffer out;
    EXPECT_TRUE(encode_bvll_forwarded(out, origin.address, origin.port, npdu));
    return *decode_bvll(out.span());
}

// The table file holds these same octets with nothing around them, so this serves both for
// payloads and for file contents.
Octets wire(std::initializer_list<BdtEntry> entries) {
    ByteBuffer out;
    encode_bdt(out, std::vector<BdtEntry>(entries));
    return std::move(out).take();
}

// One line per datagram: destination, what it carries, and its kind.
std::vector<std::string> describe(const BbmdActions& actions) {
    std::vector<std::string> lines;
    for (const BbmdDatagram& d : actions.datagrams) {
        auto decoded = decode_bvll(d.frame);
        EXPECT_TRUE(decoded);
        // A frame that does not decode has already failed the test above; leaving out its line
        // also makes the comparison in the caller fail.
        if (!decoded) continue;
        const char* kind = d.kind == BbmdSendKind::reply ? "reply"
                           : d.kind == BbmdSendKind::forward ? "forward"
                                                             : "local";
        std::string what;
        if (decoded->function == BvlcFunction::BVLC_RESULT) {
            what = fmt::format("result {:#06x}", decode_bvlc_result_code(*decoded)->value);
        } else if (decoded->function == BvlcFunction::FORWARDED_NPDU) {
            what = "forwarded from " + text({*decoded->originating_address, *decoded->originating_port});
        } else {
            // The count leaves out the BVLL header, so a table answer of three ten-octet entries
            // reads "with 30 octets".
            what = fmt::format("function {:#04x} with {} octets", decoded->function.value, decoded->payload.size());
        }
        lines.push_back(fmt::format("{} {} {}", kind, text(d.destination), what));
    }
    return lines;
}

// The source is the node that first sent the broadcast, also when a peer BBMD handed it over.
std::string delivered(const BbmdActions& actions) {
    if (!actions.delivery) return "none";
    return fmt::format("{} from {}",
                       actions.delivery->kind == BbmdDeliveryKind::distributed ? "distributed" : "forwarded",
                       text(actions.delivery->source));
}

TEST(BbmdTables, DecodeBdtChecksLengthAndCount) {
    EXPECT_TRUE(decode_bdt({})->empty());
    const Octets two = wire({peer("10.1.0.5", "255.255.255.255", 47809), peer("10.2.0.5", "255.255.255.0")});
    // Ten octets an entry. In the first one, 0xBAC1 is port 47809.
    ASSERT_EQ(two.size(), 20u);
    // Address, then port, then mask.
    EXPECT_EQ(Octets(two.begin(), two.begin() + 10), (Octets{10, 1, 0, 5, 0xBA, 0xC1, 255, 255, 255, 255}));
    EXPECT_EQ(*decode_bdt(two),
              (std::vector{peer("10.1.0.5", "255.255.255.255", 47809), peer("10.2.0.5", "255.255.255.0")}));

    struct Case {
        std::size_t length;
        std::string message;
    } cases[] = {{12, "BDT data length 12 not a multiple of 10"},
                 {15, "BDT data length 15 not a multiple of 10"},
                 {1290, "BDT entry count 129 exceeds maximum of 128"}};
    // The length is checked as a multiple of ten and the count against the limit: 1290 passes the
    // first check and fails the second with 129 entries. All errors are reported at offset 0.
    for (const Case& c : cases) {
        auto decoded = decode_bdt(Octets(c.length, 0));
        ASSERT_FALSE(decoded) << c.length;
        EXPECT_EQ(decoded.error(), Error::decoding(0, c.message));
    }
    // Exactly 128 entries is still accepted. The entries are all zeros, so decoding judges the
    // size of the table and not the addresses in it.
    EXPECT_EQ(decode_bdt(Octets(1280, 0))->size(), 128u);
}

TEST(BbmdTables, SetBdtAddsTheOwnEntryWithinTheLimit) {
    const BipAddress own = at("10.0.0.1");
    BbmdState state(own, at("10.0.0.255"));

    ASSERT_TRUE(state.set_bdt({peer("10.1.0.5", "255.255.255.0")}));
    // The missing own entry goes to the end, behind the supplied ones, with an all-ones mask.
    EXPECT_EQ(state.bdt(), (std::vector{peer("10.1.0.5", "255.255.255.0"), peer("10.0.0.1", "255.255.255.255")}));
    // A supplied own entry keeps its place and mask.
    ASSERT_TRUE(state.set_bdt({peer("10.0.0.1", "255.255.0.0"), peer("10.1.0.5", "255.255.255.255")}));
    EXPECT_EQ(state.bdt(), (std::vector{peer("10.0.0.1", "255.255.0.0"), peer("10.1.0.5", "255.255.255.255")}));
    // The own address at another port is somebody else.
    ASSERT_TRUE(state.set_bdt({peer("10.0.0.1", "255.255.255.255", 47809)}));
    // The entry at port 47809 does not count as the own one, so the real own entry is added beside
    // it.
    EXPECT_EQ(state.bdt().size(), 2u);

    std::vector<BdtEntry> full;
    // 128 entries that lack the own one would become 129. The refusal must leave the table in use
    // untouched, which is why it is saved and compared.
    for (int i = 0; i < 128; ++i) full.push_back({{10, 9, 0, static_cast<std::uint8_t>(i)}, ip4("255.255.255.255"), 47808});
    const auto before = state.bdt();
    auto refused = state.set_bdt(full);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Error::encoding("BDT size 129 exceeds maximum of 128 after self-entry insertion"));
    EXPECT_EQ(state.bdt(), before);
    // With the own entry as one of the 128, nothing has to be added and the full table is
    // accepted.
    full.back() = peer("10.0.0.1", "255.255.255.255");
    ASSERT_TRUE(state.set_bdt(full));
    EXPECT_EQ(state.bdt(), full);

    EXPECT_EQ(text(peer("10.2.0.5", "255.255.255.0").broadcast_target()), "10.2.0.255:47808");
    EXPECT_EQ(text(peer("10.2.0.5", "255.255.240.0").broadcast_target()), "10.2.15.255:47808");
    EXPECT_EQ(text(peer("10.2.0.5", "255.255.255.255").broadcast_target()), "10.2.0.5:47808");
}

TEST(BbmdTables, ForeignDevicesLiveForTheirTimeToLivePlusThirtySeconds) {
    BbmdState state(at("10.0.0.1"), at("10.0.0.255"));
    const BipAddress a = at("10.3.0.7"), b = at("10.3.0.8", 47809);
    EXPECT_EQ(state.register_foreign_device(a, 60, t0), BvlcResultCode::SUCCESSFUL_COMPLETION);
    EXPECT_EQ(state.register_foreign_device(b, 65535, t0), BvlcResultCode::SUCCESSFUL_COMPLETION);

    // The reported seconds are rounded up: after 500 ms 89.5 are left and 90 is shown. At exactly
    // 90 s the entry still lives with 0 remaining, and one nanosecond later it is gone.
    struct Probe {
        std::chrono::nanoseconds after;
        bool a_live;
        std::uint16_t a_remaining;
    } probes[] = {{0s, true, 90}, {500ms, true, 90}, {1s, true, 89}, {90s, true, 0}, {90s + 1ns, false, 0}};
    for (const Probe& p : probes) {
        // Each probe works on its own copy, so nothing that one probe's calls may change reaches
        // the next.
        BbmdState copy = state;
        EXPECT_EQ(copy.is_registered_foreign_device(a, t0 + p.after), p.a_live) << p.after.count();
        // Once the first device has expired, front() would be the other one, so the remaining time
        // is read only while the first is live.
        if (p.a_live) { EXPECT_EQ(fdt_seconds_remaining(copy.fdt(t0 + p.after).front(), t0 + p.after), p.a_remaining); }
    }
    // Remaining time is capped at 65535, not 65565.
    EXPECT_EQ(fdt_seconds_remaining(state.fdt(t0)[1], t0), 65535);
    // 65535 + 30 - 40 = 65525, below what the 16-bit field can hold, so the cap no longer shows.
    EXPECT_EQ(fdt_seconds_remaining(state.fdt(t0)[1], t0 + 40s), 65525);

    // A fresh registration restarts the clock and takes the new lifetime.
    EXPECT_EQ(state.register_foreign_device(a, 10, t0 + 80s), BvlcResultCode::SUCCESSFUL_COMPLETION);
    // Renewed at 80 s with 10 s to live and 30 s of grace, the entry lasts up to and including 120
    // s; the old registration would have ended at 90 s.
    EXPECT_TRUE(state.is_registered_foreign_device(a, t0 + 120s));
    // The count is of entries removed. The second device, with its 65535 s, stays.
    EXPECT_EQ(state.purge_expired(t0 + 120s + 1ms), 1u);
    EXPECT_EQ(state.fdt(t0 + 120s).size(), 1u);
    EXPECT_EQ(state.fdt(t0 + 120s).front().endpoint(), b);

    // A table built with a shorter grace, as the namespace test's BBMD is, keeps to it.
    BbmdConfig quick;
    quick.fdt_grace = 2s;
    auto built = BbmdState::build(quick, at("10.0.0.1"), at("10.0.0.255"));
    ASSERT_TRUE(built);
    EXPECT_EQ(built->register_foreign_device(a, 1, t0), BvlcResultCode::SUCCESSFUL_COMPLETION);
    // The grace has to be passed here because the function otherwise reckons with 30 s. One second
    // to live plus two of grace gives 3.
    EXPECT_EQ(fdt_seconds_remaining(built->fdt(t0).front(), t0, quick.fdt_grace), 3);
    EXPECT_TRUE(built->is_registered_foreign_device(a, t0 + 3s));
    EXPECT_FALSE(built->is_registered_foreign_device(a, t0 + 3s + 1ns));
}

TEST(BbmdTables, RegistrationRefusalsAndDeletion) {
    BbmdState state(at("10.0.0.1"), at("10.0.0.255"));
    const BipAddress a = at("10.3.0.7");
    ASSERT_EQ(state.register_foreign_device(a, 60, t0), BvlcResultCode::SUCCESSFUL_COMPLETION);
    // Time-to-live 0 is refused and leaves the entry as it was.
    EXPECT_EQ(state.register_foreign_device(a, 0, t0 + 50s), BvlcResultCode::REGISTER_FOREIGN_DEVICE_NAK);
    // The entry still carries the registration time t0 and the time-to-live 60, so a refused
    // renewal neither extends nor shortens its life.
    EXPECT_EQ(state.fdt(t0 + 50s).front(), (FdtEntry{t0, a.address, a.port, 60}));

    // Entries are told apart by address and port together, so one address with counting ports
    // fills the table. The loop ends on the table's size because the first device already takes a
    // place.
    for (std::uint16_t i = 1; state.fdt(t0).size() < fdt_max_entries; ++i) {
        ASSERT_EQ(state.register_foreign_device(at("10.4.0.1", i), 60, t0), BvlcResultCode::SUCCESSFUL_COMPLETION);
    }
    EXPECT_EQ(state.register_foreign_device(at("10.5.0.1"), 60, t0), BvlcResultCode::REGISTER_FOREIGN_DEVICE_NAK);
    // A device that is already in the full table can still renew, since that takes no new place.
    EXPECT_EQ(state.register_foreign_device(a, 60, t0 + 1s), BvlcResultCode::SUCCESSFUL_COMPLETION);
    EXPECT_EQ(state.fdt(t0 + 1s).size(), fdt_max_entries);
    // Full tables do not purge before refusing: an expired entry still counts.
    EXPECT_EQ(state.register_foreign_device(at("10.5.0.1"), 60, t0 + 100s), BvlcResultCode::REGISTER_FOREIGN_DEVICE_NAK);

    // The first deletion finds the entry and the second does not, so repeating a deletion is
    // answered with a NAK rather than counted as done.
    EXPECT_EQ(state.delete_foreign_device(a), BvlcResultCode::SUCCESSFUL_COMPLETION);
    EXPECT_EQ(state.delete_foreign_device(a), BvlcResultCode::DELETE_FOREIGN_DEVICE_TABLE_ENTRY_NAK);
    EXPECT_EQ(state.fdt(t0 + 1s).size(), fdt_max_entries - 1);
}

// A BBMD at 10.0.0.1 with a two-hop peer 10.1.0.5, a one-hop peer 10.2.0.5,
// the manager 10.9.9.9 on its access list and foreign devices 10.3.0.7 and 10.3.0.8.
class BbmdFrames : public ::testing::Test {
protected:
    // The first device lives until 90 s after t0 and the second until 330 s. The cases at 91 s
    // rely on just one of them having expired. The BBMD's own entry is appended behind the two
    // peers, which makes three in the table.
    BbmdFrames() {
        EXPECT_TRUE(state.set_bdt({peer("10.1.0.5", "255.255.255.255"), peer("10.2.0.5", "255.255.255.0")}));
        state.set_management_acl({ip4("10.9.9.9")});
        EXPECT_EQ(state.register_foreign_device(fd1, 60, t0), BvlcResultCode::SUCCESSFUL_COMPLETION);
        EXPECT_EQ(state.register_foreign_device(fd2, 300, t0), BvlcResultCode::SUCCESSFUL_COMPLETION);
    }

    BbmdState state{at("10.0.0.1"), at("10.0.0.255")};
    const BipAddress fd1 = at("10.3.0.7");
    const BipAddress fd2 = at("10.3.0.8");
    const Octets npdu{0x01, 0x20, 0xFF, 0xFF, 0x00, 0xFF, 0x10, 0x08};
};

TEST_F(BbmdFrames, AnswersAndForwardsByFunction) {
    // Each case is one received frame with the sender, the moment and the complete outcome, so a
    // datagram too many fails as surely as a missing one. An empty list means silence: forwarded
    // broadcasts that are turned away get no NAK, unlike requests.
    struct Case {
        const char* name;
        BvllMessage message;
        BipAddress sender;
        // Seconds after t0. 91 is just past the first device's 60 + 30.
        std::chrono::seconds after;
        // Destinations follow the order of sending: peers in table order, then foreign devices,
        // then the local subnet. The originator never gets its own broadcast back.
        std::vector<std::string> datagrams;
        std::string delivery = "none";
    };
    const std::vector<Case> cases = {
        {"write BDT from outside the access list", message(BvlcFunction::WRITE_BROADCAST_DISTRIBUTION_TABLE),
         at("10.9.9.8"), 0s, {"reply 10.9.9.8:47808 result 0x0010"}},
        {"write BDT not a whole number of entries",
         message(BvlcFunction::WRITE_BROADCAST_DISTRIBUTION_TABLE, Octets(12, 0)), at("10.9.9.9"), 0s,
         {"reply 10.9.9.9:47808 result 0x0010"}},
        {"write BDT of 129 entries once the own entry is added",
         message(BvlcFunction::WRITE_BROADCAST_DISTRIBUTION_TABLE, Octets(1280, 0)), at("10.9.9.9"), 0s,
         {"reply 10.9.9.9:47808 result 0x0010"}},
        {"read BDT from anyone", message(BvlcFunction::READ_BROADCAST_DISTRIBUTION_TABLE), at("10.7.0.1", 5000), 0s,
         {"reply 10.7.0.1:5000 function 0x03 with 30 octets"}},
        {"register with a 3-octet payload", message(BvlcFunction::REGISTER_FOREIGN_DEVICE, {0, 60, 0}),
         at("10.3.0.9"), 0s, {"reply 10.3.0.9:47808 result 0x0030"}},
        {"register with time-to-live 0", message(BvlcFunction::REGISTER_FOREIGN_DEVICE, {0, 0}), fd1, 0s,
         {"reply 10.3.0.7:47808 result 0x0030"}},
        {"register", message(BvlcFunction::REGISTER_FOREIGN_DEVICE, {0, 60}), at("10.3.0.9"), 0s,
         {"reply 10.3.0.9:47808 result 0x0000"}},
        {"read FDT from anyone", message(BvlcFunction::READ_FOREIGN_DEVICE_TABLE), at("10.7.0.1"), 0s,
         {"reply 10.7.0.1:47808 function 0x07 with 20 octets"}},
        {"read FDT after the first device expired", message(BvlcFunction::READ_FOREIGN_DEVICE_TABLE),
         at("10.7.0.1"), 91s, {"reply 10.7.0.1:47808 function 0x07 with 10 octets"}},
        {"delete from outside the access list",
         message(BvlcFunction::DELETE_FOREIGN_DEVICE_TABLE_ENTRY, {10, 3, 0, 7, 0xBA, 0xC0}), fd1, 0s,
         {"reply 10.3.0.7:47808 result 0x0050"}},
        {"delete with a 7-octet payload",
         message(BvlcFunction::DELETE_FOREIGN_DEVICE_TABLE_ENTRY, {10, 3, 0, 7, 0xBA, 0xC0, 0}), at("10.9.9.9"),
         0s, {"reply 10.9.9.9:47808 result 0x0050"}},
        {"delete an unknown entry",
         message(BvlcFunction::DELETE_FOREIGN_DEVICE_TABLE_ENTRY, {10, 3, 0, 7, 0xBA, 0xC1}), at("10.9.9.9"),
         0s, {"reply 10.9.9.9:47808 result 0x0050"}},
        {"delete from a listed address at any port",
         message(BvlcFunction::DELETE_FOREIGN_DEVICE_TABLE_ENTRY, {10, 3, 0, 7, 0xBA, 0xC0}), at("10.9.9.9", 1),
         0s, {"reply 10.9.9.9:1 result 0x0000"}},
        {"distribute from an unregistered sender", message(BvlcFunction::DISTRIBUTE_BROADCAST_TO_NETWORK, npdu),
         at("10.3.0.9"), 0s, {"reply 10.3.0.9:47808 result 0x0060"}},
        {"distribute from an expired device", message(BvlcFunction::DISTRIBUTE_BROADCAST_TO_NETWORK, npdu), fd1,
         91s, {"reply 10.3.0.7:47808 result 0x0060"}},
        {"distribute from a foreign device", message(BvlcFunction::DISTRIBUTE_BROADCAST_TO_NETWORK, npdu), fd1, 0s,
         {"forward 10.1.0.5:47808 forwarded from 10.3.0.7:47808",
          "forward 10.2.0.255:47808 forwarded from 10.3.0.7:47808",
          "forward 10.3.0.8:47808 forwarded from 10.3.0.7:47808",
          "local 10.0.0.255:47808 forwarded from 10.3.0.7:47808"},
         "distributed from 10.3.0.7:47808"},
        {"distribute from the BBMD itself", message(BvlcFunction::DISTRIBUTE_BROADCAST_TO_NETWORK, npdu),
         at("10.0.0.1"), 0s, {}},
        {"two-hop forwarded broadcast", forwarded_from(at("10.1.0.77"), npdu), at("10.1.0.5"), 0s,
         {"forward 10.3.0.7:47808 forwarded from 10.1.0.77:47808",
          "forward 10.3.0.8:47808 forwarded from 10.1.0.77:47808",
          "local 10.0.0.255:47808 forwarded from 10.1.0.77:47808"},
         "forwarded from 10.1.0.77:47808"},
        {"one-hop forwarded broadcast, not to its originator", forwarded_from(fd2, npdu), at("10.2.0.5"), 0s,
         {"forward 10.3.0.7:47808 forwarded from 10.3.0.8:47808"}, "forwarded from 10.3.0.8:47808"},
        {"forwarded broadcast from a peer's address at another port", forwarded_from(at("10.1.0.77"), npdu),
         at("10.1.0.5", 47809), 0s, {}},
        {"forwarded broadcast from a stranger", forwarded_from(at("10.1.0.77"), npdu), at("10.8.0.1"), 0s, {}},
        {"own forwarded broadcast handed back by the host", forwarded_from(at("10.1.0.77"), npdu), at("10.0.0.1"),
         0s, {}},
        {"forwarded broadcast that we originated", forwarded_from(at("10.0.0.1"), npdu), at("10.1.0.5"), 0s, {}},
        {"local broadcast", message(BvlcFunction::ORIGINAL_BROADCAST_NPDU, npdu), at("10.0.0.9"), 0s,
         {"forward 10.1.0.5:47808 forwarded from 10.0.0.9:47808",
          "forward 10.2.0.255:47808 forwarded from 10.0.0.9:47808",
          "forward 10.3.0.7:47808 forwarded from 10.0.0.9:47808",
          "forward 10.3.0.8:47808 forwarded from 10.0.0.9:47808"}},
        {"local broadcast after the first device expired", message(BvlcFunction::ORIGINAL_BROADCAST_NPDU, npdu),
         at("10.0.0.9"), 91s,
         {"forward 10.1.0.5:47808 forwarded from 10.0.0.9:47808",
          "forward 10.2.0.255:47808 forwarded from 10.0.0.9:47808",
          "forward 10.3.0.8:47808 forwarded from 10.0.0.9:47808"}},
        {"unicast is not the BBMD's business", message(BvlcFunction::ORIGINAL_UNICAST_NPDU, npdu), at("10.0.0.9"),
         0s, {}},
    };
    for (const Case& c : cases) {
        // Some cases register or delete devices. Working on a copy keeps the cases independent of
        // their order.
        BbmdState copy = state;
        const BbmdActions actions = copy.handle(c.message, c.sender, t0 + c.after);
        EXPECT_EQ(describe(actions), c.datagrams) << c.name;
        EXPECT_EQ(delivered(actions), c.delivery) << c.name;
        if (actions.delivery) { EXPECT_EQ(actions.delivery->npdu.to_vector(), npdu) << c.name; }
        // A distribution that is carried out sends no reply at once. It leaves a NAK addressed to
        // the sender in failure_result, and in no other case may that be set.
        const bool distributed = c.delivery.starts_with("distributed");
        EXPECT_EQ(actions.failure_result.has_value(), distributed) << c.name;
        if (distributed) {
            EXPECT_EQ(*actions.failure_result, BvlcResultCode::DISTRIBUTE_BROADCAST_TO_NETWORK_NAK);
            EXPECT_EQ(actions.failure_result_to, c.sender);
        }
        // Every datagram of one forwarding pass shares one encoded frame.
        for (const BbmdDatagram& d : actions.datagrams) {
            // The data pointers are compared, not the octets, so an encoding made anew for each
            // destination would fail. No case mixes replies with forwards, so the first datagram
            // belongs to the same pass.
            if (d.kind != BbmdSendKind::reply) { EXPECT_EQ(d.frame.data(), actions.datagrams.front().frame.data()); }
        }
    }
}

TEST_F(BbmdFrames, TableAcksCarryTheEntries) {
    BbmdActions bdt = state.handle(message(BvlcFunction::READ_BROADCAST_DISTRIBUTION_TABLE), at("10.7.0.1"), t0);
    ASSERT_EQ(bdt.datagrams.size(), 1u);
    EXPECT_EQ(decode_bvll(bdt.datagrams[0].frame)->payload.to_vector(),
              wire({peer("10.1.0.5", "255.255.255.255"), peer("10.2.0.5", "255.255.255.0"),
                    peer("10.0.0.1", "255.255.255.255")}));

    // Ten seconds on, the first device has 60 + 30 - 10 = 80 left and the second 300 + 30 - 10 =
    // 320, which is 0x0140. The stored time-to-live stays 300, 0x012C.
    BbmdActions fdt = state.handle(message(BvlcFunction::READ_FOREIGN_DEVICE_TABLE), at("10.7.0.1"), t0 + 10s);
    ASSERT_EQ(fdt.datagrams.size(), 1u);
    // Address, port, time-to-live, seconds remaining.
    EXPECT_EQ(decode_bvll(fdt.datagrams[0].frame)->payload.to_vector(),
              (Octets{10, 3, 0, 7, 0xBA, 0xC0, 0, 60, 0, 80, 10, 3, 0, 8, 0xBA, 0xC0, 0x01, 0x2C, 0x01, 0x40}));
}

TEST_F(BbmdFrames, OnlyListedHostsManageAndAnEmptyListAdmitsNone) {
    test::RecordingSink events;
    const auto write = message(BvlcFunction::WRITE_BROADCAST_DISTRIBUTION_TABLE, wire({peer("10.6.0.1", "255.255.255.255")}));
    const auto erase = message(BvlcFunction::DELETE_FOREIGN_DEVICE_TABLE_ENTRY, {10, 3, 0, 7, 0xBA, 0xC0});

    // The refusals run on a copy, so the original serves afterwards as the reference for unchanged
    // tables and as the state that accepts the write.
    BbmdState open = state;
    open.set_management_acl({});
    EXPECT_EQ(describe(open.handle(write, at("10.9.9.9"), t0)), std::vector<std::string>{"reply 10.9.9.9:47808 result 0x0010"});
    // The request comes from the BBMD's own address: with an empty list not even that is admitted.
    EXPECT_EQ(describe(open.handle(erase, at("10.0.0.1"), t0)), std::vector<std::string>{"reply 10.0.0.1:47808 result 0x0050"});
    EXPECT_EQ(open.bdt(), state.bdt());
    EXPECT_EQ(open.fdt(t0).size(), 2u);
    EXPECT_EQ(events.count("Rejecting Write-BDT from non-ACL sender 10.9.9.9:47808"), 1u);
    EXPECT_EQ(events.count("Rejecting Delete-FDT-Entry from non-ACL sender 10.0.0.1:47808"), 1u);

    // Port 40000 shows that only the sender's address is held against the list; the reply still
    // goes to the port that asked.
    const BbmdActions accepted = state.handle(write, at("10.9.9.9", 40000), t0);
    EXPECT_EQ(describe(accepted), std::vector<std::string>{"reply 10.9.9.9:40000 result 0x0000"});
    // A write replaces the table instead of adding to it: both earlier peers are gone, and the own
    // entry is put back behind the new one.
    EXPECT_EQ(state.bdt(), (std::vector{peer("10.6.0.1", "255.255.255.255"), peer("10.0.0.1", "255.255.255.255")}));

    // The rejections name the sender.
    state.handle(forwarded_from(at("10.1.0.77"), npdu), at("10.8.0.1", 47810), t0);
    state.handle(message(BvlcFunction::DISTRIBUTE_BROADCAST_TO_NETWORK, npdu), at("10.3.0.9"), t0);
    EXPECT_EQ(events.count("Rejecting FORWARDED_NPDU from non-BDT sender 10.8.0.1:47810"), 1u);
    EXPECT_EQ(events.count("Rejecting DISTRIBUTE_BROADCAST_TO_NETWORK from non-registered sender 10.3.0.9:47808"), 1u);
}

// A scratch directory, removed with its contents.
class BbmdTableFile : public ::testing::Test {
protected:
    // The process id keeps test programs that run side by side apart. Removing the directory first
    // clears what an aborted run with the same name may have left.
    BbmdTableFile()
        : dir(std::filesystem::temp_directory_path() /
              fmt::format("varno-bbmd-{}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->random_seed())) {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    ~BbmdTableFile() override { std::filesystem::remove_all(dir); }

    // Opening for output empties an existing file, so earlier contents never remain behind shorter
    // new ones.
    void put(const std::filesystem::path& path, const Octets& data) {
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                    static_cast<std::streamsize>(data.size()));
    }
    // A missing file reads as empty. The tests compare with at least one entry, so a file that was
    // never written cannot pass.
    Octets get(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    std::filesystem::path dir;
    const BipAddress own = at("10.0.0.1");
    const BipAddress broadcast = at("10.0.0.255");
    const BdtEntry configured = peer("10.1.0.5", "255.255.255.255");
    const BdtEntry self = peer("10.0.0.1", "255.255.255.255");
};

TEST_F(BbmdTableFile, StartTakesTheFileWhenItDecodes) {
    test::RecordingSink events;
    struct Case {
        const char* name;
        // No value means that there is no file, which is different from an empty one. An empty
        // file is a valid table of no entries and overrides the configured peer, leaving just the
        // own entry.
        std::optional<Octets> file;
        std::vector<BdtEntry> bdt;
        const char* event;
    } cases[] = {
        {"no file", std::nullopt, {configured, self}, nullptr},
        {"empty file", Octets{}, {self}, "Loaded persisted BDT"},
        {"two entries", wire({peer("10.2.0.5", "255.255.255.0"), self}), {peer("10.2.0.5", "255.255.255.0"), self},
         "Loaded persisted BDT"},
        {"15 octets", Octets(15, 1), {configured, self}, "Failed to decode persisted BDT, using config"},
    };
    for (const Case& c : cases) {
        const auto path = dir / "bdt.bin";
        // Without this the case without a file would depend on its place in the list.
        std::filesystem::remove(path);
        if (c.file) put(path, *c.file);
        // The sink gathers events over all cases and two of them log the same message, so the
        // growth is checked and not the total.
        const std::size_t before = c.event ? events.count(c.event) : 0;
        // A file that decodes wins over the configured table, and one that does not leaves the
        // configured table in force without failing the build. The access list comes from the
        // config in every case.
        auto built = BbmdState::build({{configured}, {ip4("10.9.9.9")}, path}, own, broadcast);
        ASSERT_TRUE(built) << c.name;
        EXPECT_EQ(built->bdt(), c.bdt) << c.name;
        EXPECT_TRUE(built->is_management_allowed(ip4("10.9.9.9")));
        if (c.event) { EXPECT_EQ(events.count(c.event), before + 1) << c.name; }
    }
    const auto loaded = events.with_message("Loaded persisted BDT");
    ASSERT_FALSE(loaded.empty());
    // The last case to load a file is the one with two entries. That file already names the BBMD
    // itself, so no third entry arises.
    EXPECT_EQ(loaded.back().field("entries"), "2");

    std::vector<BdtEntry> many(128, configured);
    for (std::size_t i = 0; i < many.size(); ++i) many[i].address[3] = static_cast<std::uint8_t>(i);
    auto refused = BbmdState::build({many, {}, std::nullopt}, own, broadcast);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Error::encoding("BDT size 129 exceeds maximum of 128 after self-entry insertion"));
}

TEST_F(BbmdTableFile, AcceptedWriteIsOnDiskAndAFailedOneKeepsTheOldTable) {
    test::RecordingSink events;
    const auto path = dir / "bdt.bin";
    auto state = BbmdState::build({{configured}, {ip4("10.9.9.9")}, path}, own, broadcast);
    ASSERT_TRUE(state);
    const BipAddress manager = at("10.9.9.9");

    // An empty table leaves the own entry, and the file holds just that.
    auto actions = state->handle(message(BvlcFunction::WRITE_BROADCAST_DISTRIBUTION_TABLE), manager, t0);
    EXPECT_EQ(describe(actions), std::vector<std::string>{"reply 10.9.9.9:47808 result 0x0000"});
    EXPECT_EQ(state->bdt(), std::vector{self});
    EXPECT_EQ(get(path), wire({self}));
    // The table file is the only thing in the directory, so a write leaves no helper file beside
    // it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);

    // A file that cannot be written is answered with a NAK and changes nothing.
    const Octets two = wire({configured, peer("10.2.0.5", "255.255.255.0")});
    // A regular file stands where the path needs a directory, so the write fails whatever rights
    // the test runs with.
    put(dir / "plain", {1});
    state->set_table_file(dir / "plain" / "bdt.bin");
    actions = state->handle(message(BvlcFunction::WRITE_BROADCAST_DISTRIBUTION_TABLE, two), manager, t0);
    EXPECT_EQ(describe(actions), std::vector<std::string>{"reply 10.9.9.9:47808 result 0x0010"});
    // The request itself was valid, and the table in memory still stays as it was: the table in
    // use and the one saved must not drift apart.
    EXPECT_EQ(state->bdt(), std::vector{self});
    const auto warned = events.with_message("Failed to persist BDT");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("path"), (dir / "plain" / "bdt.bin").string());

    // The same request succeeds once the path is usable again, so the earlier NAK came from the
    // file alone.
    state->set_table_file(path);
    actions = state->handle(message(BvlcFunction::WRITE_BROADCAST_DISTRIBUTION_TABLE, two), manager, t0);
    EXPECT_EQ(describe(actions), std::vector<std::string>{"reply 10.9.9.9:47808 result 0x0000"});
    EXPECT_EQ(get(path), wire({configured, peer("10.2.0.5", "255.255.255.0"), self}));
    // What was written is what the next start loads.
    auto restarted = BbmdState::build({{}, {}, path}, own, broadcast);
    ASSERT_TRUE(restarted);
    // The restart is given an empty config, so the peers can only have come from the file. The own
    // entry is in there too and is not added a second time.
    EXPECT_EQ(restarted->bdt(), state->bdt());
}

}  // namespace
}  // namespace bacnet::bbmd_test
