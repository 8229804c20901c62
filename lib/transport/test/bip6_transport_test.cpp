// The BACnet/IPv6 port: the VMAC table, the ingress checks and the receive
// and probe rules without sockets, then the port itself on ::1.
#include "bacnet/transport/bip6_transport.hpp"

#include "raw_peer_test_support.hpp"
#include "transport_test_support.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace bacnet::bip6_transport_test {
namespace {

using namespace std::chrono_literals;
using test::RecordingSink;
using test::run;
using Octets = std::vector<std::uint8_t>;
namespace ip = boost::asio::ip;
using Endpoint = ip::udp::endpoint;

// Copies the MAC into a vector so that EXPECT_EQ can set it against expected octets held as a
// vector.
Octets octets(const SmallOctets& mac) { return Octets(mac.begin(), mac.end()); }
ip::address_v6 v6(const char* text) { return ip::make_address_v6(text); }
// The scope goes into the address before the endpoint is built, because Asio compares scope ids as
// part of address equality: fe80::1 in scope 2 and fe80::1 in scope 3 are different endpoints.
// Scope 0 means none was given.
Endpoint ep(const char* text, std::uint16_t port, unsigned scope = 0) {
    auto a = v6(text);
    a.scope_id(scope);
    return Endpoint(a, port);
}
// Spreads n over the three octets and sets 0x40 in the first: 7 gives 40 00 07, and 5000 (0x1388)
// gives 40 13 88. Results stay distinct for n below 2^22; beyond that, n's own bits run into the
// 0x40.
Vmac vmac_n(unsigned n) {
    return {static_cast<std::uint8_t>(0x40 | (n >> 16)), static_cast<std::uint8_t>(n >> 8),
            static_cast<std::uint8_t>(n)};
}

TEST(VmacMappings, LearnKeepsOneVmacPerAddressAndABound) {
    VmacMappings table;
    const Vmac a{0x41, 0, 1}, b{0x41, 0, 2};
    table.learn(a, ep("fd00::1", 47808));
    // A known VMAC seen at a new address moves there.
    table.learn(a, ep("fd00::2", 47808));
    // The count shows that the second learn moved the entry instead of adding another one beside
    // it.
    EXPECT_EQ(table.size(), 1u);
    EXPECT_EQ(table.find(a), ep("fd00::2", 47808));
    // A new VMAC at an address another VMAC holds replaces that entry.
    table.learn(b, ep("fd00::2", 47808));
    EXPECT_EQ(table.size(), 1u);
    // a was pushed out when b took over fd00::2, so the table holds one VMAC per address as well
    // as one address per VMAC.
    EXPECT_FALSE(table.find(a));
    EXPECT_EQ(table.resolve_by_addr(v6("fd00::2"), 47808)->first, b);
    // The port is part of the reverse lookup; the right address at 47809 finds nothing.
    EXPECT_FALSE(table.resolve_by_addr(v6("fd00::2"), 47809));

    VmacMappings full;
    // Each entry needs its own VMAC and its own address, since a repeated address would replace an
    // entry and the table would not fill up. The index goes into the last two octets of the
    // address: i = 300 (0x012C) becomes fd00::12c.
    for (unsigned i = 0; i < vmac_table_capacity; ++i) {
        auto address = v6("fd00::");
        auto bytes = address.to_bytes();
        bytes[14] = static_cast<std::uint8_t>(i >> 8);
        bytes[15] = static_cast<std::uint8_t>(i);
        full.learn(vmac_n(i), Endpoint(ip::address_v6(bytes), 47808));
    }
    ASSERT_EQ(full.size(), vmac_table_capacity);
    // 5000 has to lie outside the indices used by the fill loop, or this would be a move of a
    // known VMAC instead of a new entry. A table capacity above 5000 would need a larger number
    // here.
    full.learn(vmac_n(5000), ep("fd01::1", 47808));
    // With the table full, a newcomer is turned away and no older entry is evicted to make room
    // for it.
    EXPECT_EQ(full.size(), vmac_table_capacity);
    EXPECT_FALSE(full.find(vmac_n(5000)));
    // A known VMAC still moves in a full table.
    full.learn(vmac_n(7), ep("fd01::1", 47808));
    EXPECT_EQ(full.find(vmac_n(7)), ep("fd01::1", 47808));
}

// learn keeps both entries because the scopes make the endpoints differ. resolve_by_addr is asked
// here without a scope, so both entries match, and it returns nothing instead of picking one.
TEST(VmacMappings, SameAddressUnderTwoScopesIsAmbiguous) {
    VmacMappings table;
    table.learn({0x41, 0, 1}, ep("fe80::1", 47808, 2));
    table.learn({0x41, 0, 2}, ep("fe80::1", 47808, 3));
    EXPECT_EQ(table.size(), 2u);
    EXPECT_FALSE(table.resolve_by_addr(v6("fe80::1"), 47808));
}

TEST(Bip6Vmac, DeviceInstanceAndRandomForms) {
    // The instance number is written big-endian into three octets: 1234 is 0x04D2. The largest
    // instance, 4194303, is 2^22 - 1, so the top two bits of the first octet stay clear in this
    // form.
    EXPECT_EQ(device_instance_vmac(1234), (Vmac{0x00, 0x04, 0xD2}));
    EXPECT_EQ(device_instance_vmac(4194303), (Vmac{0x3F, 0xFF, 0xFF}));
    // Random VMACs carry 01 in the top two bits of the first octet, which keeps them apart from
    // those made from a Device instance. One draw with an unconstrained first octet would land in
    // 0x40..0x7F a quarter of the time, so a single check proves little; 64 draws make a lucky
    // pass negligible.
    for (int i = 0; i < 64; ++i) {
        const auto random = generate_random_vmac();
        ASSERT_TRUE(random);
        EXPECT_GE((*random)[0], 0x40);
        EXPECT_LE((*random)[0], 0x7F);
    }
}

// The wildcard port's link: global or unique-local before link-local, never
// loopback or an interface that is down; none leaves the port on ::1.
TEST(Bip6Wildcard, ChoosesTheLinkAddress) {
    using Entry = local_addresses::Ipv6InterfaceAddress;
    // The values after the address are the interface index, whether the interface is up and
    // whether it is loopback.
    const Entry lo{ip::address_v6::loopback(), 1, true, true};
    const Entry link_local{v6("fe80::a"), 2, true, false};
    const Entry ula{v6("fd42:6::1"), 2, true, false};
    const Entry global{v6("2001:db8::5"), 3, true, false};
    const Entry down{v6("2001:db8::9"), 4, false, false};
    // This entry is up and global, yet has interface index 0; the cases below expect it to be
    // passed over like the one that is down.
    const Entry unnamed{v6("2001:db8::7"), 0, true, false};
    struct Case {
        std::vector<Entry> addresses;
        std::optional<ip::address_v6> chosen;
        unsigned index = 0;
    };
    // Global and unique-local addresses rank equally, so list order decides between them: the
    // first case takes the unique-local address and the second the global one. In the fourth case
    // the two unusable global addresses come first and the link-local one still wins.
    const Case cases[] = {
        {{lo, link_local, ula, global}, v6("fd42:6::1"), 2},
        {{lo, global, ula}, v6("2001:db8::5"), 3},
        {{lo, link_local}, v6("fe80::a"), 2},
        {{down, unnamed, link_local}, v6("fe80::a"), 2},
        {{lo, down, unnamed}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto chosen = choose_link_ipv6(c.addresses);
        // This must stop the test on a mismatch, because c.chosen is dereferenced below whenever
        // chosen holds a value.
        ASSERT_EQ(chosen.has_value(), c.chosen.has_value()) << c.addresses.size();
        if (!chosen) continue;
        EXPECT_EQ(chosen->address, *c.chosen);
        EXPECT_EQ(chosen->index, c.index);
    }
}

TEST(Bip6Ingress, MulticastGroupsAndForwardedOrigins) {
    EXPECT_TRUE(is_bacnet_ipv6_multicast(v6("ff02::bac0")));
    EXPECT_TRUE(is_bacnet_ipv6_multicast(v6("ff05::bac0")));
    EXPECT_TRUE(is_bacnet_ipv6_multicast(v6("ff08::bac0")));
    // Scopes 2, 5 and 8 are accepted with the BACnet group id; the global scope, e, is not.
    EXPECT_FALSE(is_bacnet_ipv6_multicast(v6("ff0e::bac0")));
    // The whole group id has to match. This address ends in bac0 too, but has a 1 in the sixteen
    // bits before it.
    EXPECT_FALSE(is_bacnet_ipv6_multicast(v6("ff05::1:bac0")));
    EXPECT_EQ(bacnet_ipv6_multicast_group(0), v6("ff02::bac0"));
    EXPECT_EQ(bacnet_ipv6_multicast_group(1), v6("ff05::bac0"));
    EXPECT_EQ(bacnet_ipv6_multicast_group(2), v6("ff08::bac0"));
    // A selector outside 0..2 falls back to the link-local group.
    EXPECT_EQ(bacnet_ipv6_multicast_group(7), v6("ff02::bac0"));

    // The refused origins are port 0 and addresses that are unspecified, multicast, loopback,
    // IPv4-mapped, IPv4-compatible or link-local. The last two rows pin the edge of fe80::/10:
    // febf::1 is still inside it, while fec0::1 is just past it and counts as usable.
    const std::vector<std::pair<Endpoint, bool>> origins{
        {ep("2001:db8::1", 47808), true},  {ep("fd00::1", 47808), true},   {ep("2001:db8::1", 0), false},
        {ep("::", 47808), false},          {ep("ff05::bac0", 47808), false}, {ep("::1", 47808), false},
        {ep("::ffff:192.0.2.1", 47808), false}, {ep("::192.0.2.1", 47808), false}, {ep("fe80::1", 47808), false},
        {ep("febf::1", 47808), false},     {ep("fec0::1", 47808), true},
    };
    for (const auto& [origin, usable] : origins) {
        EXPECT_EQ(forwarded_source_is_usable(origin), usable) << origin;
    }
}

// This node: fd00::10 at 47808, VMAC 41 00 01, bound to its address.
struct NodeFixture : ::testing::Test {
    const Vmac ours{0x41, 0x00, 0x01};
    const Vmac theirs{0x52, 0x00, 0x02};
    const Endpoint peer = ep("fd00::20", 47808);
    // The node starts without a BBMD; a test that needs one sets node.bbmd itself.
    Bip6Node node{Bip6Ingress{v6("fd00::10"), {v6("fd00::10")}, false, 47808},
                  encode_bip6_mac(v6("fd00::10"), 47808), ours, std::nullopt};
    // GoogleTest builds a new fixture for each test, so message counts start from zero. Within one
    // test they add up, which is why some expectations below count two drops.
    RecordingSink log;

    Bvlc6Frame decode(const Octets& datagram) {
        auto frame = decode_bvlc6(datagram);
        EXPECT_TRUE(frame);
        return *frame;
    }
    // The production encoder builds the datagram, and the octets are copied out because the buffer
    // ends with this function.
    Octets unicast(const Vmac& from, const Vmac& to, Octets npdu) {
        ByteBuffer b;
        EXPECT_TRUE(encode_bvlc6_original_unicast(b, from, to, npdu));
        return Octets(b.span().begin(), b.span().end());
    }
    Octets broadcast(const Vmac& from, Octets npdu) {
        ByteBuffer b;
        EXPECT_TRUE(encode_bvlc6_original_broadcast(b, from, npdu));
        return Octets(b.span().begin(), b.span().end());
    }
    // A Forwarded-NPDU carries the originator's 18-octet MAC (16 of address, 2 of port) ahead of
    // the NPDU. The origin is thus part of the payload, separate from the UDP source that a test
    // passes to step, which stands for the forwarder.
    Octets forwarded(const Vmac& from, const Endpoint& origin, Octets npdu) {
        const auto mac = encode_bip6_mac(origin.address().to_v6(), origin.port());
        Octets payload(mac.begin(), mac.end());
        payload.insert(payload.end(), npdu.begin(), npdu.end());
        ByteBuffer b;
        EXPECT_TRUE(encode_bvlc6(b, Bvlc6Function::ForwardedNpdu, from, payload));
        return Octets(b.span().begin(), b.span().end());
    }
    // Runs one datagram through the real decoder and then the receive rules. Nothing is sent or
    // learned here: the returned step only says what to deliver, reply or learn, and the tests
    // inspect that.
    Bip6Step step(const Octets& datagram, const Endpoint& source, const char* destination) {
        return bip6_receive_step(node, decode(datagram), source, ip::address(v6(destination)));
    }
};

TEST_F(NodeFixture, OriginalFramesAreCheckedAgainstTheirDestination) {
    // Unicast to our address for another VMAC, and to a multicast group.
    EXPECT_FALSE(step(unicast(theirs, theirs, {0x01, 0x00}), peer, "fd00::10").deliver);
    EXPECT_EQ(log.count("Dropping BVLC6 message addressed to another VMAC"), 1u);
    // The VMAC is right this time, but an Original-Unicast sent to a group contradicts its own
    // function, so it is dropped under a different message.
    EXPECT_FALSE(step(unicast(theirs, ours, {0x01, 0x00}), peer, "ff05::bac0").deliver);
    EXPECT_EQ(log.count("Dropping BVLC6/IP or Destination-VMAC mismatch"), 1u);
    // Unicast to another host address is not for us either.
    EXPECT_FALSE(step(unicast(theirs, ours, {0x01, 0x00}), peer, "fd00::11").deliver);

    const auto accepted = step(unicast(theirs, ours, {0x01, 0x00}), peer, "fd00::10");
    ASSERT_TRUE(accepted.deliver);
    EXPECT_FALSE(accepted.deliver->is_broadcast);
    // The source handed up is the sender's address and port in MAC form, not the three-octet VMAC
    // from the frame. That is the form a reply has to be addressed to.
    EXPECT_EQ(octets(accepted.deliver->source_mac), [&] {
        const auto m = encode_bip6_mac(v6("fd00::20"), 47808);
        return Octets(m.begin(), m.end());
    }());
    // The VMAC is paired with the UDP source of the datagram, so later unicasts to that address
    // can be given a Destination-VMAC.
    EXPECT_EQ(accepted.learn, std::pair(theirs, peer));

    // A broadcast on ff08::bac0 counts though this port sends on ff05::bac0.
    const auto on_org = step(broadcast(theirs, {0x01, 0x00}), peer, "ff08::bac0");
    ASSERT_TRUE(on_org.deliver);
    EXPECT_TRUE(on_org.deliver->is_broadcast);
    // The reverse mismatch is refused as well: a broadcast function sent to a unicast address.
    EXPECT_FALSE(step(broadcast(theirs, {0x01, 0x00}), peer, "fd00::10").deliver);
}

TEST_F(NodeFixture, OwnFramesLoopedBackAreDropped) {
    // The node's own address and port. Multicast can loop back to its sender, so the node has to
    // recognise its own frames.
    const Endpoint self = ep("fd00::10", 47808);
    const auto own_broadcast = step(broadcast(ours, {0x01, 0x00}), self, "ff05::bac0");
    EXPECT_FALSE(own_broadcast.deliver);
    EXPECT_FALSE(own_broadcast.learn);
    // Our own probe is not answered, and our VMAC is not learned for us.
    const auto probe = encode_address_resolution(ours, ours);
    // A rival with the same VMAC would send exactly these octets. Only the source endpoint tells
    // the two apart, as CollisionProbeRules shows with the same probe coming from peer.
    const auto own_probe = step(Octets(probe.begin(), probe.end()), self, "ff05::bac0");
    EXPECT_FALSE(own_probe.reply);
    EXPECT_FALSE(own_probe.learn);
}

TEST_F(NodeFixture, AddressResolutionAnswers) {
    const auto ar = encode_address_resolution(theirs, ours);
    const auto for_us = step(Octets(ar.begin(), ar.end()), peer, "ff05::bac0");
    ASSERT_TRUE(for_us.reply);
    // The answer names our VMAC as source and the asker's as destination, and goes to the asker
    // alone although the question was multicast.
    EXPECT_EQ(for_us.reply->first, encode_address_resolution_ack(ours, theirs));
    EXPECT_EQ(for_us.reply->second, peer);

    const auto other = encode_address_resolution(theirs, Vmac{0x60, 0, 9});
    const auto ignored = step(Octets(other.begin(), other.end()), peer, "ff02::bac0");
    EXPECT_FALSE(ignored.reply);
    // A question about another node gets no reply, but it still shows where the asker can be
    // reached, so that is learned.
    EXPECT_EQ(ignored.learn, std::pair(theirs, peer));

    // Written out by hand: type 82, function 06, length 7 (4 octets of header and 3 of VMAC), then
    // the asker's VMAC. The request names no target VMAC.
    const Octets var{0x82, 0x06, 0x00, 0x07, theirs[0], theirs[1], theirs[2]};
    const auto answered = step(var, peer, "fd00::10");
    ASSERT_TRUE(answered.reply);
    EXPECT_EQ(answered.reply->first, encode_virtual_address_resolution_ack(ours, theirs));
    // Only the destination address says who is being asked, so the same request sent to a group
    // goes unanswered.
    EXPECT_FALSE(step(var, peer, "ff05::bac0").reply);

    // A rival's Virtual-Address-Resolution-ACK with our VMAC only warns.
    const auto rival_ack = encode_virtual_address_resolution_ack(ours, ours);
    const auto warned = step(Octets(rival_ack.begin(), rival_ack.end()), peer, "fd00::10");
    EXPECT_FALSE(warned.reply);
    EXPECT_FALSE(warned.deliver);
    EXPECT_EQ(log.count("BIP6 VMAC collision detected! Another node responded with our VMAC."), 1u);
}

TEST_F(NodeFixture, ForwardedNpdusNeedATrustedPathAndUsableOrigin) {
    const Endpoint origin = ep("2001:db8::7", 47808);
    // The forwarder is peer and the originator is somewhere else. Both the source MAC and the
    // learned endpoint below must be the originator's, or replies would go to the forwarder.
    const auto trusted = step(forwarded(theirs, origin, {0x01, 0x00}), peer, "ff05::bac0");
    ASSERT_TRUE(trusted.deliver);
    EXPECT_TRUE(trusted.deliver->is_broadcast);
    const auto origin_mac = encode_bip6_mac(origin.address().to_v6(), origin.port());
    EXPECT_EQ(octets(trusted.deliver->source_mac), Octets(origin_mac.begin(), origin_mac.end()));
    EXPECT_EQ(trusted.learn, std::pair(theirs, origin));

    // Without a BBMD, a Forwarded-NPDU is accepted from a multicast group but not when sent to our
    // own address.
    EXPECT_FALSE(step(forwarded(theirs, origin, {0x01, 0x00}), peer, "fd00::10").deliver);
    EXPECT_EQ(log.count("Dropping Forwarded-NPDU from an untrusted path"), 1u);
    EXPECT_FALSE(step(forwarded(theirs, ep("::ffff:192.0.2.1", 47808), {0x01, 0x00}), peer, "ff05::bac0").deliver);
    EXPECT_FALSE(step(forwarded(theirs, ep("fe80::1", 47808), {0x01, 0x00}), peer, "ff05::bac0").deliver);
    // Two drops: the IPv4-mapped origin and the link-local one.
    EXPECT_EQ(log.count("Dropping Forwarded-NPDU with unusable origin"), 2u);
    // The first NPDU octet is the protocol version, which is 1; a 2 makes the NPDU malformed even
    // though the path and the origin are good.
    EXPECT_FALSE(step(forwarded(theirs, origin, {0x02, 0x00}), peer, "ff05::bac0").deliver);
    EXPECT_EQ(log.count("Dropping Forwarded-NPDU with malformed NPDU"), 1u);

    // Registered with a BBMD: only its unicast is trusted.
    node.bbmd = ep("2001:db8::b", 47808);
    // Registration turns the rule round. The datagram must come from the registered BBMD and be
    // sent to our own address, so the BBMD's multicast and another node's unicast both fail below.
    EXPECT_TRUE(step(forwarded(theirs, origin, {0x01, 0x00}), ep("2001:db8::b", 47808), "fd00::10").deliver);
    EXPECT_FALSE(step(forwarded(theirs, origin, {0x01, 0x00}), ep("2001:db8::b", 47808), "ff05::bac0").deliver);
    EXPECT_FALSE(step(forwarded(theirs, origin, {0x01, 0x00}), peer, "fd00::10").deliver);
    node.bbmd = ep("fe80::b", 47808);
    // A link-local BBMD address is not accepted, even though the source matches the registration
    // exactly.
    EXPECT_FALSE(step(forwarded(theirs, origin, {0x01, 0x00}), ep("fe80::b", 47808), "fd00::10").deliver);
}

TEST_F(NodeFixture, CollisionProbeRules) {
    const auto& ingress = node.ingress;
    const auto rival_probe = encode_address_resolution(ours, ours);
    // The probe asks for our VMAC and also carries it as source. Coming from an endpoint that is
    // not ours, it means another node has taken the same VMAC.
    auto probe = collision_probe_step(ingress, ours, decode(Octets(rival_probe.begin(), rival_probe.end())), peer,
                                      ip::address(v6("ff05::bac0")));
    EXPECT_TRUE(probe.collision);
    // The rival still gets an answer, so a collision does not suppress the reply.
    ASSERT_TRUE(probe.reply);
    EXPECT_EQ(probe.reply->second, peer);

    // Our own probe looped back is neither answered nor a collision.
    probe = collision_probe_step(ingress, ours, decode(Octets(rival_probe.begin(), rival_probe.end())),
                                 ep("fd00::10", 47808), ip::address(v6("ff05::bac0")));
    EXPECT_FALSE(probe.collision);
    EXPECT_FALSE(probe.reply);

    // Another node looking for us is answered; that is no collision.
    const auto lookup = encode_address_resolution(theirs, ours);
    probe = collision_probe_step(ingress, ours, decode(Octets(lookup.begin(), lookup.end())), peer,
                                 ip::address(v6("ff02::bac0")));
    EXPECT_FALSE(probe.collision);
    EXPECT_TRUE(probe.reply);

    const auto rival_answer = encode_address_resolution_ack(ours, ours);
    // An answer that carries our VMAC as its source is a collision, but only when it was sent to
    // one of our addresses; the same answer sent to fd00::99 is ignored.
    EXPECT_TRUE(collision_probe_step(ingress, ours, decode(Octets(rival_answer.begin(), rival_answer.end())), peer,
                                     ip::address(v6("fd00::10")))
                    .collision);
    EXPECT_FALSE(collision_probe_step(ingress, ours, decode(Octets(rival_answer.begin(), rival_answer.end())), peer,
                                      ip::address(v6("fd00::99")))
                     .collision);

    // The first argument tells a configured Device instance from a random VMAC, and the second
    // counts retries. A random VMAC gets no error at 0 or 2 retries and fails at 3. A configured
    // one fails at 0, since drawing another would no longer match its Device instance.
    EXPECT_FALSE(collision_verdict(false, 0));
    EXPECT_FALSE(collision_verdict(false, 2));
    EXPECT_EQ(collision_verdict(false, 3),
              Error::transport(std::make_error_code(std::errc::address_in_use),
                               "random BIP6 VMAC collision persists after 3 retries"));
    EXPECT_EQ(collision_verdict(true, 0),
              Error::transport(std::make_error_code(std::errc::address_in_use),
                               "configured BACnet Device instance VMAC is already in use"));
}

// ---- the port on ::1 ----

// A plain socket on ::1 playing the remote node.
struct RawPeer6 : test::RawPeer {
    RawPeer6() : RawPeer("::1") {}
    void send(const Octets& datagram, std::uint16_t port) const { send_to(datagram, "::1", port); }
};

// The last two of the 18 MAC octets are the port, high octet first: BA C0 is 47808.
std::uint16_t port_of(const SmallOctets& mac) { return static_cast<std::uint16_t>((mac[16] << 8) | mac[17]); }

TEST(Bip6Transport, StartRefusalsAndNotStarted) {
    Bip6Transport unstarted(ip::address_v6::loopback(), 0);
    EXPECT_EQ(run(unstarted.send_broadcast(Octets{0x01, 0x00})).error(), test::not_started());
    EXPECT_EQ(run(unstarted.send_unicast(Octets{0x01, 0x00}, Octets(18, 0))).error(), test::not_started());
    // Until the port has started, its MAC has the full length but is all zeros.
    EXPECT_EQ(octets(unstarted.local_mac()), Octets(18, 0));
    // ff02::bac0 with port 1: the group address alone makes this a broadcast MAC, whatever the
    // port, and no start is needed to ask.
    EXPECT_TRUE(unstarted.is_broadcast_mac(Octets{0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xBA, 0xC0, 0, 1}));
    EXPECT_FALSE(unstarted.is_broadcast_mac(Octets(18, 0)));
    // Six octets of FF are the broadcast MAC of BACnet/IPv4; the wrong length rules them out here.
    EXPECT_FALSE(unstarted.is_broadcast_mac(Octets(6, 0xFF)));

    // 4194304 is 2^22, one more than an instance can hold. The constructor takes it and start
    // reports the error.
    Bip6Transport too_big(ip::address_v6::loopback(), 0, 4194304);
    EXPECT_EQ(run(too_big.start()).error(), Error::encoding("BACnet Device instance must be in 0..=4194303"));
    Bip6Transport foreign(ip::address_v6::loopback(), 0);
    // No Device instance was given, so this port would need a random VMAC, and start refuses that
    // for a foreign device.
    foreign.set_foreign_device_registration({v6("2001:db8::b"), 47808, 60});
    EXPECT_EQ(run(foreign.start()).error(),
              Error::transport(std::make_error_code(std::errc::invalid_argument),
                               "BIP6 foreign devices require a configured Device instance until BBMD-assisted "
                               "random-VMAC resolution is implemented"));
    // The refresh period is half the time-to-live with a floor of 30 s: 100 gives 50, while 20
    // would give 10 and is raised to 30.
    EXPECT_EQ(Bip6Transport::foreign_device_refresh_period(100), 50s);
    EXPECT_EQ(Bip6Transport::foreign_device_refresh_period(20), 30s);
}

TEST(Bip6Transport, LearnsPeersAndSendsUnicastOnLoopback) {
    RecordingSink log;
    // Port 0 lets the system choose a free port, so tests can run side by side; the chosen number
    // is read back from local_mac.
    Bip6Transport port(ip::address_v6::loopback(), 0);
    auto npdus = run(port.start());
    ASSERT_TRUE(npdus) << fmt::format("{}", npdus.error());
    // The refused second start leaves the running port alone: the rest of the test goes on using
    // it and the receiver from the first start.
    EXPECT_EQ(run(port.start()).error(),
              Error::transport(std::make_error_code(std::errc::file_exists), "BIP6 transport already started"));
    const std::uint16_t at = port_of(port.local_mac());
    EXPECT_NE(at, 0);
    const auto own = encode_bip6_mac(ip::address_v6::loopback(), at);
    EXPECT_EQ(octets(port.local_mac()), Octets(own.begin(), own.end()));

    RawPeer6 peer;
    const auto peer_mac = encode_bip6_mac(ip::address_v6::loopback(), peer.port());
    const Octets npdu{0x01, 0x00, 0x10, 0x08};
    // The caller gives an address and port, but the frame also needs the peer's VMAC. With nothing
    // learned yet, the send fails instead of going out with a made-up one.
    const auto unknown = run(port.send_unicast(npdu, peer_mac));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(),
              Error::transport(std::make_error_code(std::errc::address_not_available),
                               "BIP6 destination VMAC is unknown; receive a frame from the peer first"));

    // A Virtual-Address-Resolution makes us known to each other.
    const Vmac theirs{0x55, 0x66, 0x77};
    peer.send({0x82, 0x06, 0x00, 0x07, theirs[0], theirs[1], theirs[2]}, at);
    const auto ack = peer.receive();
    ASSERT_TRUE(ack);
    // This port has no Device instance, so its VMAC is random and the expected frames have to be
    // built from the value it reports.
    const Vmac ours = port.vmac();
    // Length 0A is 4 octets of header and two VMACs of 3.
    EXPECT_EQ(*ack, (Octets{0x82, 0x07, 0x00, 0x0A, ours[0], ours[1], ours[2], theirs[0], theirs[1], theirs[2]}));

    ASSERT_TRUE(run(port.send_unicast(npdu, peer_mac)));
    const auto sent = peer.receive();
    ASSERT_TRUE(sent);
    // Length 0E is 14: 4 of header, 6 of VMACs and the 4-octet NPDU.
    Octets expected{0x82, 0x01, 0x00, 0x0E, ours[0], ours[1], ours[2], theirs[0], theirs[1], theirs[2]};
    expected.insert(expected.end(), npdu.begin(), npdu.end());
    EXPECT_EQ(*sent, expected);

    // And its unicast to us arrives with its MAC.
    peer.send({0x82, 0x01, 0x00, 0x0C, theirs[0], theirs[1], theirs[2], ours[0], ours[1], ours[2], 0x01, 0x00}, at);
    const auto received = test::receive_within(*npdus);
    ASSERT_TRUE(received);
    EXPECT_EQ(octets(received->source_mac), Octets(peer_mac.begin(), peer_mac.end()));
    EXPECT_FALSE(received->is_broadcast);

    // Oversized and undecodable datagrams are dropped; the loop goes on.
    peer.send(Octets(2049, 0x82), at);
    // A dropped datagram produces no reply and no NPDU, so the log entry is the only sign that the
    // port has dealt with it.
    EXPECT_TRUE(log.wait_for("Dropping UDP datagram with invalid destination metadata"));
    // Type 81 is the BACnet/IPv4 link layer; this port decodes only type 82.
    peer.send({0x81, 0x0B, 0x00, 0x04}, at);
    EXPECT_TRUE(log.wait_for("Failed to decode BVLC6 frame"));

    EXPECT_TRUE(run(port.stop()));
    EXPECT_EQ(run(port.send_broadcast(npdu)).error(), test::not_started());
    // A stopped port starts again.
    auto again = run(port.start());
    ASSERT_TRUE(again);
    EXPECT_TRUE(run(port.stop()));
}

// Both sockets of a port bound to one address (the port's own and the
// multicast listener) ask for more receive buffer than the system's default.
TEST(Bip6Transport, EverySocketHasALargerReceiveBuffer) {
    // Has to exist before the port starts, because the buffer messages are logged while the
    // sockets are opened.
    RecordingSink log;
    Bip6Transport port(ip::address_v6::loopback(), 0);
    ASSERT_TRUE(run(port.start()));
    const auto granted = log.with_message("UDP receive buffer");
    ASSERT_EQ(granted.size(), 4u) << "the unicast socket and one on each of the three groups";
    // Compared with the system's default instead of a fixed size, because the kernel may cap what
    // a socket asks for.
    for (const auto& event : granted) EXPECT_GT(std::stol(event.field("granted")), test::system_receive_buffer());
    EXPECT_TRUE(run(port.stop()));
}

TEST(Bip6Transport, AbortEndsTheReceiveTaskAndReleasesTheSocket) {
    Bip6Transport port(ip::address_v6::loopback(), 0);
    auto npdus = run(port.start());
    ASSERT_TRUE(npdus);
    // abort is a plain call with nothing to await. Sending is refused at once, while the receive
    // task may take a little longer to end; that is why the queue is polled below.
    port.abort();
    EXPECT_EQ(run(port.send_broadcast(Octets{0x01, 0x00})).error(), test::not_started());
    // The task has gone, and with it the queue's sending side.
    EXPECT_TRUE(test::eventually([&] { return npdus->is_closed(); }));
    // Starting again must not report that the port is already started, so abort has to clear that
    // state too.
    EXPECT_TRUE(run(port.start()));
    EXPECT_TRUE(run(port.stop()));
}

}  // namespace
}  // namespace bacnet::bip6_transport_test
